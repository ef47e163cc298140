// Converted scripts' built-in calls against outside references over the library's fixed bars:
// TA-Lib (its WebAssembly build) and numpy/pandas. Where TA-Lib defines a value differently, the
// difference is a case of its own.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { convert } from '../../web/pine.js';
import { load } from './pine_load.mjs';
import { fixtureBars, POINT } from './indicators_fixture.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const bars = fixtureBars();
const N = bars.length;
const close = bars.map((b) => b.c), high = bars.map((b) => b.h), low = bars.map((b) => b.l), volume = bars.map((b) => b.v);

globalThis.fetch = undefined;
const talib = (await import('talib.js')).default;
await talib.init();
const ta = (values, lookback) => { const out = new Array(N).fill(null); for (let i = lookback; i < N; i++) out[i] = values[i - lookback]; return out; };

const py = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
const run = spawnSync(py, [path.join(HERE, 'pine_oracles.py')], { input: JSON.stringify(bars), encoding: 'utf8', maxBuffer: 64 << 20 });
assert.equal(run.status, 0, 'reference failed: ' + run.stderr);
const PD = JSON.parse(run.stdout);

function near(ours, theirs, name, { tol = 1e-9, from = 0 } = {}) {
  assert.equal(ours.length, N, name + ': length');
  let compared = 0;
  for (let i = from; i < N; i++) {
    const a = ours[i], b = theirs[i];
    if (from === 0) assert.equal(a === null, b === null, `${name}: gap differs at bar ${i} (${a} against ${b})`);
    if (a === null || b === null) continue;
    assert.ok(Math.abs(a - b) <= tol * Math.max(1, Math.abs(a), Math.abs(b)), `${name}: bar ${i}: ${a} against ${b}`);
    compared++;
  }
  assert.ok(compared > 50, name + ': too few values compared');
}

// The lines a converted script plots, in order.
async function plotted(body) {
  const c = convert(`//@version=5\nindicator("T", overlay=true)\n${body}\n`);
  assert.equal(c.ok, true, JSON.stringify(c.problems));
  return (await load(c.code)).INDICATORS[c.key].build(bars, {}, { point: POINT }).lines.map((l) => l.values);
}

test('ta.kc, ta.alma and ta.vwap agree with numpy and pandas', async () => {
  const [mid, up, lo, upHl] = await plotted('[m, u, l] = ta.kc(close, 20, 2)\n[m2, u2, l2] = ta.kc(close, 20, 2, false)\nplot(m)\nplot(u)\nplot(l)\nplot(u2)');
  near(mid, PD.kc_mid, 'kc middle');
  near(up, PD.kc_up, 'kc upper');
  near(lo, PD.kc_lo, 'kc lower');
  near(upHl, PD.kc_up_hl, 'kc upper over high minus low');
  const [alma] = await plotted('plot(ta.alma(close, 9, 0.85, 6))');
  near(alma, PD.alma, 'alma');
  const [typical, closes] = await plotted('plot(ta.vwap)\nplot(ta.vwap(close))');
  near(typical, PD.vwap_hlc3, 'vwap of the typical price');
  near(closes, PD.vwap_close, 'vwap of the close');
});

test('ta.kc agrees with TA-Lib\'s averages of the close and of the true range', async () => {
  const [mid, up] = await plotted('[m, u, l] = ta.kc(close, 20, 2)\nplot(m)\nplot(u)');
  const m = ta(talib.EMA({ inReal: close, timePeriod: 20 }).output, 19);
  const tr = talib.TRANGE({ high, low, close }).output;
  const w = ta(talib.EMA({ inReal: tr, timePeriod: 20 }).output, 20);
  near(mid, m, 'kc middle', { tol: 1e-8 });
  near(up, m.map((x, i) => (x === null || w[i] === null ? null : x + 2 * w[i])), 'kc upper', { tol: 1e-8, from: 20 });
});

// Documented differences from TA-Lib, each shown and then seen to fade or stay fixed.
test('ta.dmi: TA-Lib seeds its sums over one bar fewer; the values meet later', async () => {
  const [plus, minus, adx] = await plotted('[p, m, a] = ta.dmi(14, 14)\nplot(p)\nplot(m)\nplot(a)');
  const tp = ta(talib.PLUS_DI({ high, low, close, timePeriod: 14 }).output, 14);
  const tm = ta(talib.MINUS_DI({ high, low, close, timePeriod: 14 }).output, 14);
  const tx = ta(talib.ADX({ high, low, close, timePeriod: 14 }).output, 27);
  assert.ok(Math.abs(plus[14] - tp[14]) > 1e-6, 'the first +DI differs');
  near(plus, tp, '+DI once the seed has faded', { tol: 1e-6, from: 300 });
  near(minus, tm, '-DI once the seed has faded', { tol: 1e-6, from: 300 });
  near(adx, tx, 'ADX once the seed has faded', { tol: 1e-6, from: 400 });
});

test('ta.obv: TA-Lib starts from the first bar\'s volume, Pine and this from 0', async () => {
  const [obv] = await plotted('plot(ta.obv)');
  const theirs = talib.OBV({ inReal: close, volume }).output;
  assert.equal(obv[0], 0);
  near(obv, theirs.map((x) => x - volume[0]), 'OBV less the first volume', { tol: 1e-12 });
});

test('the other averages and oscillators of converted scripts agree with TA-Lib', async () => {
  const [sma, ema, rsi, cci, wpr, mfi, roc] = await plotted('plot(ta.sma(close, 20))\nplot(ta.ema(close, 30))\nplot(ta.rsi(close, 14))\n'
    + 'plot(ta.cci(hlc3, 14))\nplot(ta.wpr(14))\nplot(ta.mfi(hlc3, 14))\nplot(ta.roc(close, 9))');
  const cases = [
    ['ta.sma', sma, ta(talib.SMA({ inReal: close, timePeriod: 20 }).output, 19)],
    ['ta.ema', ema, ta(talib.EMA({ inReal: close, timePeriod: 30 }).output, 29)],
    ['ta.rsi', rsi, ta(talib.RSI({ inReal: close, timePeriod: 14 }).output, 14)],
    ['ta.cci', cci, ta(talib.CCI({ high, low, close, timePeriod: 14 }).output, 13)],
    ['ta.wpr', wpr, ta(talib.WILLR({ high, low, close, timePeriod: 14 }).output, 13)],
    ['ta.mfi', mfi, ta(talib.MFI({ high, low, close, volume, timePeriod: 14 }).output, 14)],
    ['ta.roc', roc, ta(talib.ROC({ inReal: close, timePeriod: 9 }).output, 9)],
  ];
  for (const [name, ours, theirs] of cases) near(ours, theirs, name, { tol: 1e-8 });
});
