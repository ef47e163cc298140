import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as R from '../../web/pine-runtime.js';
import { convert } from '../../web/pine.js';
import { load, randomBars } from './pine_load.mjs';

test('series arithmetic follows the missing-value rules', () => {
  assert.deepEqual(R.add([1, null, 3], 1), [2, null, 4]);
  assert.equal(R.div(4, 0), null);
  assert.equal(R.and(null, 1), 0);
  assert.deepEqual(R.prev(5, 3, 6), [null, null, null, 5, 5, 5]);
  assert.deepEqual(R.prev([1, 2, 3], 1), [null, 1, 2]);
  assert.deepEqual([R.round(-2.5), R.round(2.5), R.round(1.2345, 2)], [-3, 3, 1.23]);
  assert.deepEqual(R.sum([1, 2, null, 4, 5], 2), [null, 3, null, null, 9]);
  assert.deepEqual(R.pivothigh([1, 3, 2, 5, 4, 1], 1, 1), [null, null, 3, null, 5, null]);
  assert.deepEqual(R.nz([null, 2], 7), [7, 2]);
  assert.deepEqual(R.crossover([1, 3, 3, 1], [2, 2, 2, 2]), [0, 1, 0, 0]);
  assert.deepEqual(R.barssince([0, 1, 0, 0, 1]), [null, 0, 1, 2, 0]);
  assert.deepEqual(R.valuewhen([1, 0, 1, 0], [10, 20, 30, 40], 1), [null, null, 10, 10]);
  assert.deepEqual(R.carry(R.assign([0, 1, 0, 1], [5, 6, 7, 8], undefined, 4), null), [null, 6, 6, 8]);
  assert.equal(R.points(1.1, 100000), 110000);
});

test('loop budgets', () => {
  assert.equal([...R.steps(0, 10, null, null)].length, 11);
  assert.deepEqual([...R.steps(3, 0, null, null)], [3, 2, 1, 0]);
  assert.equal([...R.steps(0, 0.3, 0.1, null)].length, 4);
  assert.throws(() => [...R.steps(0, 1, 0, null)], /step is 0/);
  assert.throws(() => [...R.steps(0, 10, -1, null)], /goes away from its end/);
  assert.throws(() => [...R.steps(0, NaN, 1, null)], /start or end is not a number/);
  const b = R.budget(100000);
  assert.equal(b.max, 100);
  assert.throws(() => [...R.steps(1, 101, 1, b)], /more than 100 times/);
});

test('timeframes and the higher series', () => {
  assert.equal(R.timeframeSeconds(' 4h '), 14400);
  assert.equal(R.timeframeSeconds('15'), 900);
  assert.equal(R.timeframeSeconds('D'), 86400);
  assert.equal(R.timeframeSeconds('M'), 0);
  const t0 = Date.UTC(2024, 0, 2, 10, 0) / 1000;
  const bars = Array.from({ length: 180 }, (_, i) => ({ t: t0 + i * 60, o: i, h: i + 1, l: i - 1, c: i, v: 1 }));
  const hour = R.higher(bars, '60', (hb) => hb.map((b) => b.t));
  assert.equal(hour[59], t0); // 10:59 closes the 10:00 hour
  assert.equal(hour[60], t0);
  assert.equal(hour[118], t0);
  assert.equal(hour[119], t0 + 3600);
  assert.equal(hour[0], null);
  const hourly = bars.filter((b, i) => i % 60 === 0).map((b, k) => ({ ...b, t: t0 + k * 3600 }));
  assert.throws(() => R.higher(hourly, '1', (x) => x), /below the chart/);
  assert.throws(() => R.higher(hourly, 'M', (x) => x), /not a timeframe this can read/);
});

test('request.security "D" over minute bars matches a daily series built here', async () => {
  const c = convert('//@version=5\nindicator("D")\nd = request.security(syminfo.tickerid, "D", ta.sma(close, 3))\nplot(d)');
  assert.equal(c.ok, true, JSON.stringify(c.problems));
  const m = await load(c.code);
  const bars = randomBars(1440 * 6, 11, 110000, Date.UTC(2024, 0, 1) / 1000);
  const got = m.INDICATORS[c.key].build(bars, {}, {}).lines[0].values;
  const closes = [];
  for (let d = 0; d < 6; d++) closes.push(bars[d * 1440 + 1439].c);
  const sma = closes.map((x, i) => (i < 2 ? null : (closes[i] + closes[i - 1] + closes[i - 2]) / 3));
  for (let i = 0; i < bars.length; i++) {
    const day = Math.floor(i / 1440), closesDay = i % 1440 === 1439;
    const want = closesDay ? sma[day] : day > 0 ? sma[day - 1] : null;
    assert.ok(want === null ? got[i] === null : Math.abs(got[i] - want) < 1e-6, `bar ${i}: ${got[i]} vs ${want}`);
  }
});

test('ta.* of a converted script against TA-Lib', async () => {
  globalThis.fetch = undefined;
  const talib = (await import('talib.js')).default;
  await talib.init();
  const c = convert('//@version=5\nindicator("TA")\nplot(ta.sma(close, 14))\nplot(ta.ema(close, 10))\nplot(ta.rsi(close, 14))\nplot(ta.stdev(close, 20))\nplot(ta.wma(close, 9))\nplot(ta.roc(close, 10))\nplot(ta.cci(hlc3, 20))\nplot(ta.mfi(hlc3, 14))\nplot(ta.wpr(14))\nplot(ta.hma(close, 16))');
  assert.equal(c.ok, true, JSON.stringify(c.problems));
  const m = await load(c.code);
  const bars = randomBars(600, 5);
  const close = bars.map((b) => b.c), high = bars.map((b) => b.h), low = bars.map((b) => b.l), volume = bars.map((b) => b.v);
  const lines = m.INDICATORS[c.key].build(bars, {}, {}).lines.map((l) => l.values);
  const theirs = [
    [talib.SMA({ inReal: close, timePeriod: 14 }).output, 13],
    [talib.EMA({ inReal: close, timePeriod: 10 }).output, 9],
    [talib.RSI({ inReal: close, timePeriod: 14 }).output, 14],
    [talib.VAR({ inReal: close, timePeriod: 20, nbDev: 1 }).output.map(Math.sqrt), 19],
    [talib.WMA({ inReal: close, timePeriod: 9 }).output, 8],
    [talib.ROC({ inReal: close, timePeriod: 10 }).output, 10],
    [talib.CCI({ high, low, close, timePeriod: 20 }).output, 19],
    [talib.MFI({ high, low, close, volume, timePeriod: 14 }).output, 14],
    [talib.WILLR({ high, low, close, timePeriod: 14 }).output, 13],
  ];
  theirs.forEach(([values, lookback], k) => {
    for (let i = 0; i < bars.length; i++) {
      const want = i < lookback ? null : values[i - lookback];
      if (want === null) { assert.equal(lines[k][i], null, `line ${k} bar ${i}`); continue; }
      assert.ok(Math.abs(lines[k][i] - want) <= 1e-6 * Math.max(1, Math.abs(want)), `line ${k} bar ${i}: ${lines[k][i]} vs ${want}`);
    }
  });
});

test('on a flat first pair the converter\'s SAR starts falling and the library\'s psar rising', async () => {
  const I = await import('../../web/indicators.js');
  const flat = [{ t: 0, o: 10, h: 12, l: 8, c: 10 }, { t: 60, o: 10, h: 11, l: 9, c: 10 }, { t: 120, o: 10, h: 10.5, l: 9.5, c: 10 }];
  const c = convert('//@version=5\nindicator("S", overlay=true)\nplot(ta.sar(0.02, 0.02, 0.2))');
  assert.equal(c.ok, true, JSON.stringify(c.problems));
  const ours = (await load(c.code)).INDICATORS[c.key].build(flat, {}, {}).lines[0].values;
  assert.equal(ours[0], null);
  assert.equal(ours[1], 12); // falling: the stop at bar 0's high
  const lib = I.psar(flat, 0.02, 0.2);
  assert.ok(lib[1] <= flat[1].l, `psar is long, below the lows: ${lib[1]}`);
});

test('window built-ins of converted scripts', async () => {
  const c = convert('//@version=5\nindicator("W")\nplot(ta.median(close, 3))\nplot(ta.highestbars(close, 3))\nplot(ta.rising(close, 2) ? 1 : 0)\nplot(ta.dev(close, 2))\nplot(ta.variance(close, 2))');
  assert.equal(c.ok, true, JSON.stringify(c.problems));
  const bars = [5, 1, 3, 4, 6, 2].map((c, i) => ({ t: i * 60, o: c, h: c, l: c, c, v: 1 }));
  const [med, hb, rise, dev, vari] = (await load(c.code)).INDICATORS[c.key].build(bars, {}, {}).lines.map((l) => l.values);
  assert.deepEqual(med, [null, null, 3, 3, 4, 4]);
  assert.deepEqual(hb, [null, null, -2, 0, 0, -1]);
  assert.deepEqual(rise, [0, 0, 0, 1, 1, 0]);
  assert.deepEqual(dev, [null, 2, 1, 0.5, 1, 2]);
  assert.deepEqual(vari, [null, 4, 1, 0.25, 1, 4]);
});
