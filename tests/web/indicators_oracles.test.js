// The library's values against two outside references over one fixed series: TA-Lib (its
// WebAssembly build) and pandas with the averages seeded by hand. Where TA-Lib defines an indicator
// differently, the difference is a case of its own, and the two must still meet once it has faded.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as I from '../../web/indicators.js';
import { fixtureBars } from './indicators_fixture.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const bars = fixtureBars();
const N = bars.length;
const close = bars.map((b) => b.c), high = bars.map((b) => b.h), low = bars.map((b) => b.l);

// Its loader fetches talib.wasm when fetch exists; without it, node reads the file beside the module.
globalThis.fetch = undefined;
const talib = (await import('talib.js')).default;
await talib.init();

// TA-Lib answers the values from its first defined bar on, packed at the front; put them back at their bars.
function ta(values, lookback) {
  const out = new Array(N).fill(null);
  for (let i = lookback; i < N; i++) out[i] = values[i - lookback];
  return out;
}

function pandas() {
  const py = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
  const run = spawnSync(py, [path.join(HERE, 'indicators_pandas.py')], { input: JSON.stringify(bars), encoding: 'utf8', maxBuffer: 64 << 20 });
  assert.equal(run.status, 0, 'pandas reference failed: ' + run.stderr);
  return JSON.parse(run.stdout);
}
const PD = pandas();

// Same gaps, and every present value within a relative tolerance, from bar `from` on.
function near(ours, theirs, name, { tol = 1e-9, from = 0 } = {}) {
  assert.equal(ours.length, N, name + ': length');
  let compared = 0;
  for (let i = from; i < N; i++) {
    const a = ours[i], b = theirs[i];
    if (from === 0) assert.equal(a === null, b === null, `${name}: gap differs at bar ${i} (${a} against ${b})`);
    if (a === null || b === null) continue;
    const scale = Math.max(1, Math.abs(a), Math.abs(b));
    assert.ok(Math.abs(a - b) <= tol * scale, `${name}: bar ${i}: ${a} against ${b}`);
    compared++;
  }
  assert.ok(compared > 50, name + ': too few values compared');
}

test('values agree with pandas', () => {
  const d = I.CATALOGUE;
  const build = (kind) => d[kind].build(bars, I.defaultsFor(kind));
  const cases = [
    ['sma', I.sma(close, 20), PD.sma20],
    ['ema', I.ema(close, 50), PD.ema50],
    ['rsi', I.rsi(close, 14), PD.rsi14],
    ['macd line', build('macd').lines[0].values, PD.macd],
    ['macd signal', build('macd').lines[1].values, PD.macd_signal],
    ['macd histogram', build('macd').bars.values, PD.macd_hist],
    ['bollinger middle', build('bollinger').lines[1].values, PD.bb_mid],
    ['bollinger upper', build('bollinger').lines[0].values, PD.bb_up],
    ['bollinger lower', build('bollinger').lines[2].values, PD.bb_lo],
    ['atr', build('atr').lines[0].values, PD.atr14],
    ['stochastic %K', I.stochastic(bars, 5, 3, 3).k, PD.stoch_k],
    ['stochastic %D', I.stochastic(bars, 5, 3, 3).d, PD.stoch_d],
    ['cci', I.cci(bars, 14), PD.cci14],
    ['adx +DI', I.adx(bars, 14).plusDI, PD.plus_di],
    ['adx -DI', I.adx(bars, 14).minusDI, PD.minus_di],
    ['adx', I.adx(bars, 14).adx, PD.adx14],
    ['williams %R', I.williamsR(bars, 14), PD.willr14],
  ];
  for (const [name, ours, theirs] of cases) near(ours, theirs, name);
});

test('values agree with TA-Lib where it defines them alike', () => {
  // The bands from TA-Lib's average and variance: this WebAssembly build's BBANDS and STDDEV hand
  // back broken values past their first window (its wrapper frees the answer before reading it).
  const taMid = ta(talib.SMA({ inReal: close, timePeriod: 20 }).output, 19);
  const taSd = ta(talib.VAR({ inReal: close, timePeriod: 20, nbDev: 1 }).output.map(Math.sqrt), 19);
  const mid = I.sma(close, 20), sd = I.stdev(close, 20, mid);
  // The slowed %K is STOCHF's %D, its last answer (the earlier answers of a call are the broken ones).
  const taK = talib.STOCHF({ high, low, close, fastK_Period: 5, fastD_Period: 3, fastD_MAType: 0 }).fastD.slice(0, N - 6);
  const taD = talib.SMA({ inReal: taK, timePeriod: 3 }).output;
  const ours = I.stochastic(bars, 5, 3, 3);
  const cases = [
    ['SMA', I.sma(close, 20), ta(talib.SMA({ inReal: close, timePeriod: 20 }).output, 19)],
    ['EMA', I.ema(close, 50), ta(talib.EMA({ inReal: close, timePeriod: 50 }).output, 49)],
    ['RSI', I.rsi(close, 14), ta(talib.RSI({ inReal: close, timePeriod: 14 }).output, 14)],
    ['Bollinger upper', mid.map((m, i) => (m === null ? null : m + 2 * sd[i])), taMid.map((m, i) => (m === null ? null : m + 2 * taSd[i]))],
    ['Bollinger lower', mid.map((m, i) => (m === null ? null : m - 2 * sd[i])), taMid.map((m, i) => (m === null ? null : m - 2 * taSd[i]))],
    ['CCI', I.cci(bars, 14), ta(talib.CCI({ high, low, close, timePeriod: 14 }).output, 13)],
    ['WILLR', I.williamsR(bars, 14), ta(talib.WILLR({ high, low, close, timePeriod: 14 }).output, 13)],
    ['MFI', I.mfi(bars, 14), ta(talib.MFI({ high, low, close, volume: bars.map((b) => b.v), timePeriod: 14 }).output, 14)],
  ];
  for (const [name, o, t] of cases) near(o, t, name, { tol: 1e-8 });
  near(ours.k, ta(taK, 6), 'Stochastic %K', { tol: 1e-8 });
  near(ours.d, ta(taD, 8), 'Stochastic %D', { tol: 1e-8 });
});

// Documented differences from TA-Lib, each shown and then seen to fade.
test('TA-Lib leaves bar 0 out of the first ATR; the rest is the same Wilder average', () => {
  const theirs = ta(talib.ATR({ high, low, close, timePeriod: 14 }).output, 14);
  const ours = I.CATALOGUE.atr.build(bars, { period: 14 }).lines[0].values;
  assert.equal(ours[13] !== null && theirs[13] === null, true, 'ours starts a bar earlier');
  assert.ok(Math.abs(ours[14] - theirs[14]) > 1e-6, 'the first averages differ');
  // Without bar 0 the library's own blocks give TA-Lib's values exactly.
  const tr = I.trueRange(bars);
  const skipped = [null, ...I.smma(tr.slice(1), 14)];
  near(skipped, theirs, 'ATR without bar 0', { tol: 1e-9 });
  near(ours, theirs, 'ATR once the seed has faded', { tol: 1e-7, from: 300 });
});

test('TA-Lib starts the fast MACD average at the slow one\'s first bar; the lines meet later', () => {
  const t = talib.MACD({ inReal: close, fastPeriod: 12, slowPeriod: 26, signalPeriod: 9 });
  const theirs = ta(t.MACD, 33), theirSignal = ta(t.MACDSignal, 33);
  const built = I.CATALOGUE.macd.build(bars, { fast: 12, slow: 26, signal: 9 });
  const line = built.lines[0].values, signal = built.lines[1].values;
  assert.ok(line[25] !== null && theirs[25] === null, 'ours draws the line from the slow average on');
  assert.ok(Math.abs(line[33] - theirs[33]) > 1e-6, 'the early values differ');
  // TA-Lib's fast average seeded over the 12 closes before bar 25 gives its values exactly.
  const fast = [...new Array(14).fill(null), ...I.ema(close.slice(14), 12)];
  const slow = I.ema(close, 26);
  const theirLine = fast.map((f, i) => (f === null || slow[i] === null ? null : f - slow[i]));
  const theirSig = I.ema(theirLine, 9);
  near(theirLine.map((v, i) => (i < 33 ? null : v)), theirs, 'MACD with TA-Lib\'s seed', { tol: 1e-8 });
  near(theirSig, theirSignal, 'MACD signal with TA-Lib\'s seed', { tol: 1e-8 });
  near(line, theirs, 'MACD once the seed has faded', { tol: 1e-6, from: 300 });
  near(signal, theirSignal, 'MACD signal once the seed has faded', { tol: 1e-6, from: 300 });
});

test('TA-Lib seeds the ADX sums over one bar fewer; the values meet later', () => {
  const theirs = ta(talib.ADX({ high, low, close, timePeriod: 14 }).output, 27);
  const ours = I.adx(bars, 14).adx;
  assert.ok(ours[27] !== null && theirs[27] !== null, 'both start at bar 2n-1');
  assert.ok(Math.abs(ours[27] - theirs[27]) > 1e-6, 'the first values differ');
  near(ours, theirs, 'ADX once the seed has faded', { tol: 1e-6, from: 400 });
});

test('flat windows: where the library and TA-Lib answer differently', () => {
  const flat = new Array(30).fill(100);
  const flatBars = flat.map((c, i) => ({ t: i * 60, o: c, h: c, l: c, c, sp: 0, v: 1 }));
  const h = flatBars.map((b) => b.h), l = flatBars.map((b) => b.l);
  const cases = [
    // [what, ours at the last bar, TA-Lib's at the last bar]
    ['RSI of a flat close: 100 here, 0 in TA-Lib', I.rsi(flat, 14).at(-1), 100, talib.RSI({ inReal: flat, timePeriod: 14 }).output[30 - 14 - 1], 0],
    ['Williams %R with the high equal to the low: a gap here, 0 in TA-Lib', I.williamsR(flatBars, 14).at(-1), null,
      talib.WILLR({ high: h, low: l, close: flat, timePeriod: 14 }).output[30 - 13 - 1], 0],
    ['Stochastic with the high equal to the low: 50 here, 0 in TA-Lib', I.stochastic(flatBars, 5, 3, 3).k.at(-1), 50,
      talib.STOCHF({ high: h, low: l, close: flat, fastK_Period: 5, fastD_Period: 3, fastD_MAType: 0 }).fastD[30 - 6 - 1], 0],
    ['CCI of a flat price: 0 in both', I.cci(flatBars, 14).at(-1), 0, talib.CCI({ high: h, low: l, close: flat, timePeriod: 14 }).output[30 - 13 - 1], 0],
  ];
  for (const [what, ours, wantOurs, theirs, wantTheirs] of cases) {
    assert.equal(ours, wantOurs, what + ' (ours)');
    assert.equal(theirs, wantTheirs, what + ' (TA-Lib)');
  }
});
