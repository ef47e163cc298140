// The library's own rules as tables: the building blocks on small hand-made series, reading typed
// settings, stored settings and saved indicators, colours, and the rounding of fractional lengths.
import test from 'node:test';
import assert from 'node:assert/strict';
import * as I from '../../web/indicators.js';
import { setCut } from '../../web/replay.js';

const bar = (h, l, c = (h + l) / 2, extra = {}) => ({ t: 0, o: c, h, l, c, sp: 0, v: 1, ...extra });
const flatBars = (n, price = 100) => Array.from({ length: n }, () => bar(price, price, price));
const rising = (n) => Array.from({ length: n }, (_, i) => 100 + i);

test('building blocks on small series', () => {
  const cases = [
    ['sma over 2', I.sma([1, 2, 3, 4], 2), [null, 1.5, 2.5, 3.5]],
    ['sma skips a gap rather than averaging it as 0', I.sma([1, null, 3, 5], 2), [null, null, 2, 4]],
    ['sma of a list shorter than its window', I.sma([1, 2], 3), [null, null]],
    ['ema of 4 values over 5', I.ema([1, 2, 3, 4], 5), [null, null, null, null]],
    ['ema over 2', I.ema([2, 4, 6], 2), [null, 3, 5]],
    ['smma seeds like ema, then Wilder', I.smma([2, 4, 6, 8], 2), [null, 3, 4.5, 6.25]],
    ['wma weights the newest most', I.wma([1, 2, 3], 3), [null, null, (1 + 4 + 9) / 6]],
    ['wma skips gaps', I.wma([1, undefined, 2, NaN, 3], 3), [null, null, null, null, (1 + 4 + 9) / 6]],
    ['rsi of a close that only rises', I.rsi(rising(6), 3), [null, null, null, 100, 100, 100]],
    ['rsi of a flat close', I.rsi([5, 5, 5, 5, 5], 2), [null, null, 100, 100, 100]],
    ['stochastic where the high equals the low', I.stochastic(flatBars(4), 2, 1, 1).k, [null, 50, 50, 50]],
    ['williams %R where the high equals the low', I.williamsR(flatBars(4), 2), [null, null, null, null]],
    ['cumulative repeats the sum over a gap', I.cumulative([null, 1, null, 2]), [null, 1, 1, 3]],
    ['percentrank counts the earlier values at or below', I.percentrank([1, 2, 2, 0], 2), [null, null, 100, 0]],
    ['momentum is a ratio around 100', I.momentum([100, 110, 121], 1), [null, 110, 110]],
    ['roc has no value after a zero price', I.roc([0, 5, 10], 1), [null, null, 100]],
    ['linreg of a straight line is the line', I.linreg([1, 3, 5, 7], 3), [null, null, 5, 7]],
    ['linreg with an offset reads the line earlier', I.linreg([1, 3, 5, 7], 3, 1), [null, null, 3, 5]],
    ['linreg over one bar draws nothing', I.linreg([1, 2], 1), [null, null]],
    ['correlation of a constant is undefined', I.correlation([1, 2, 3], [4, 4, 4], 3), [null, null, null]],
    ['trueRange takes the previous close into account', I.trueRange([bar(10, 8, 9), bar(12, 11, 11)]), [2, 3]],
    ['psar of one bar', I.psar([bar(2, 1)]), [null]],
  ];
  for (const [name, got, want] of cases) assert.deepEqual(got, want, name);
  assert.ok(Math.abs(I.correlation([1, 2, 3, 5], [2, 4, 6, 10], 3)[3] - 1) < 1e-12, 'correlation of proportional lists');
});

test('aroon counts from the later of two equal highs; fractals never mark the last two bars', () => {
  const bars = [bar(5, 1), bar(9, 1), bar(6, 1), bar(9, 1), bar(7, 1)];
  assert.equal(I.aroon(bars, 4).up[4], 100 * (4 - 1) / 4);
  const peaks = [1, 2, 5, 2, 1, 2, 6, 2].map((h) => bar(h, 0.5));
  const { up } = I.fractals(peaks);
  assert.equal(up[2], 5);
  assert.equal(up[6], null, 'the bar two from the end is not marked even when it is the highest');
  assert.deepEqual(I.fractals(peaks.slice(0, 3)).up, [null, null, null]);
});

test('highest and lowest take bars and a picker; numbers give NaN, which is not a gap', () => {
  const bars = [bar(3, 1), bar(5, 2), bar(4, 0)];
  assert.deepEqual(I.highest(bars, 2), [null, 5, 5]);
  assert.deepEqual(I.lowest(bars, 2), [null, 1, 0]);
  assert.deepEqual(I.highest(bars, 2, (b) => b.c), [null, 3.5, 3.5]);
  const wrong = I.highest([1, 2, 3], 2);
  assert.equal(wrong[0], null);
  assert.ok(Number.isNaN(wrong[1]) && Number.isNaN(wrong[2]));
});

test('a fractional length rounds to the nearest whole bar, halves up, at least 1', () => {
  const v = [1, 2, 3, 4, 5, 6];
  const lengths = [[2.4, 2], [2.5, 3], [2.6, 3], [0.4, 1], [0, 1], [-3, 1], ['3', 3]];
  for (const [given, whole] of lengths) {
    assert.deepEqual(I.sma(v, given), I.sma(v, whole), `sma length ${given}`);
    assert.deepEqual(I.ema(v, given), I.ema(v, whole), `ema length ${given}`);
    assert.deepEqual(I.rsi(v, given), I.rsi(v, whole), `rsi length ${given}`);
    assert.deepEqual(I.highest(v.map((c) => bar(c, c)), given), I.highest(v.map((c) => bar(c, c)), whole), `highest length ${given}`);
  }
  const built = I.CATALOGUE.sma.build(v.map((c) => bar(c, c, c)), { period: 2.5 }).lines[0].values;
  assert.deepEqual(built, I.sma(v, 3), 'a typed 2.5 in the catalogue draws over 3 bars');
  assert.throws(() => I.sma(v, 'abc'), /length/);
});

test('reading a typed setting', () => {
  const p = { key: 'period', min: 2, max: 500 };
  const cases = [['1000', 500], ['1', 2], ['', 14], ['   ', 14], ['abc', 14], [true, 14], [null, 14], [undefined, 14],
    [14.5, 14.5], [' 20 ', 20], [NaN, 14], [Infinity, 14], ['1e400', 14], [-7, 2]];
  for (const [raw, want] of cases) assert.equal(I.settingValue(p, raw, 14), want, JSON.stringify(raw));
  assert.equal(I.settingValue({ key: 'x' }, 5e9, 1), I.PARAM_MOST, 'a missing bound is the widest');
  assert.equal(I.settingValue({ key: 'x', min: NaN }, -5e9, 1), -I.PARAM_MOST);
});

test('stored settings made safe', () => {
  assert.deepEqual(I.paramsFor('rsi', { period: 'x' }), { period: 14 });
  assert.deepEqual(I.paramsFor('rsi', { period: '30', extra: 5 }), { period: 30 });
  assert.deepEqual(I.paramsFor('rsi', [1, 2]), { period: 14 });
  assert.deepEqual(I.paramsFor('rsi', Object.create({ period: 50 })), { period: 14 }, 'an inherited key is not read');
  assert.deepEqual(I.paramsFor('not_loaded_yet', { a: '3', b: true, c: null, d: 2e9, e: '' }), { a: 3 });
  const many = Object.fromEntries(Array.from({ length: 40 }, (_, i) => ['k' + i, i]));
  assert.equal(Object.keys(I.paramsFor('mine', many)).length, 32);
  const poisoned = JSON.parse('{"__proto__": 1, "constructor": 2, "prototype": 3, "ok": 4}');
  assert.deepEqual(I.paramsFor('mine', poisoned), { ok: 4 });
  assert.deepEqual(I.paramsFor('mine', { ['x'.repeat(65)]: 1, ['y'.repeat(64)]: 2 }), { ['y'.repeat(64)]: 2 });
  assert.deepEqual(I.defaultsFor('macd'), { fast: 12, slow: 26, signal: 9 });
  assert.deepEqual(I.defaultsFor('constructor'), {});
});

test('catalogued answers only own entries', () => {
  assert.equal(I.catalogued('rsi'), I.CATALOGUE.rsi);
  for (const k of ['constructor', 'toString', '__proto__', '', null, 5, undefined]) assert.equal(I.catalogued(k), null, String(k));
});

test('safe colours', () => {
  const good = ['#fff', '#12345', '#12345678', 'rgba(1, 2, 3, .5)', 'rgb(1,2,3)', 'rgba(255, 255, 255, 0.25)', 'rgba(1,2,3,1.00)', 'rgba( 1 , 2 , 3 , 0 )'];
  const bad = ['red', 'rgb(1,2)', '#ff', '#123456789', 'rgba(1,2,3,0.12345)', 'rgba(1,2,3,2)', 'rgb(1234,2,3)', 'url(x)', 'rgb(1,2,3);x', '#fff ', 5, null,
    'rgba(1, 2, 3, 0.5' + ' '.repeat(30) + ')'];
  for (const c of good) assert.equal(I.safeColour(c), c, c);
  for (const c of bad) assert.equal(I.safeColour(c), null, String(c));
});

test('restoring the indicators of a saved run', () => {
  const good = Array.from({ length: 105 }, () => ({ kind: 'rsi', params: { period: 20 } }));
  const r = I.restorableIndicators(good);
  assert.equal(r.rows.length, 100);
  assert.equal(r.left, 5);
  assert.deepEqual(I.restorableIndicators({ kind: 'rsi' }), { rows: [], left: 0 });
  const long = I.restorableIndicators([{ kind: 'x'.repeat(65) }, ...good.slice(0, 100)]);
  assert.equal(long.rows.length, 100, 'a kind too long is dropped before the count');
  assert.equal(long.left, 0);
  const dropped = I.restorableIndicators([null, 'rsi', { kind: 7 }, { kind: 'ema' }]);
  assert.deepEqual(dropped.rows.map((x) => x.kind), ['ema']);

  const row = I.cleanSavedIndicator({
    kind: 'rsi', params: { period: 1000 }, colour: 'javascript:1', width: 7,
    styles: JSON.parse('{"#0": {"colour": "#abc", "width": 2, "dash": "dashed", "x": 1}, "__proto__": {"colour": "#fff"}, "bad": 5, "Band": {"colour": "red", "width": 0, "dash": "wavy"}}'),
  });
  assert.deepEqual(row, { kind: 'rsi', params: { period: 200 }, colour: null, width: null, styles: { '#0': { colour: '#abc', width: 2, dash: 'dashed' }, Band: {} } });
  assert.equal(I.cleanSavedIndicator({ kind: 'rsi', styles: [{ colour: '#fff' }] }).styles, null, 'styles as a list');
  assert.equal(I.cleanSavedIndicator({ kind: 'rsi', styles: { bad: 1 } }).styles, null, 'no key left');
  assert.equal(I.cleanSavedIndicator({ kind: 'rsi', width: 6, colour: '#fff' }).width, 6);
});

test('ribbon lines: the count rounds, names are lengths, colours cycle through the swatches', () => {
  const bars = Array.from({ length: 300 }, (_, i) => bar(101 + i, 99 + i, 100 + i));
  const ribbon = I.CATALOGUE.ribbon;
  assert.equal(ribbon.build(bars, { start: 20, step: 20, count: 6.4 }).lines.length, 6);
  const seven = ribbon.build(bars, { start: 20, step: 20, count: 6.6 }).lines;
  assert.equal(seven.length, 7);
  assert.deepEqual(seven.map((l) => l.name), ['20', '40', '60', '80', '100', '120', '140']);
  assert.equal(seven[6].colour, seven[0].colour);
  assert.equal(seven[6].colour, ribbon.swatches[0]);
  const kept = ribbon.swatches;
  try {
    ribbon.swatches = ['#010101', '#020202'];
    assert.deepEqual(ribbon.build(bars, { start: 5, step: 1, count: 3 }).lines.map((l) => l.colour), ['#010101', '#020202', '#010101']);
  } finally { ribbon.swatches = kept; }
});

test('pivots restart at a day and a week of the chart clock, or every n days from 1970', () => {
  // Hourly bars from Thursday 1 January 2026 00:00 UTC over three weeks.
  const start = Date.UTC(2026, 0, 1) / 1000;
  const bars = Array.from({ length: 24 * 21 }, (_, i) => bar(100 + (i % 24), 90 + (i % 7), 95, { t: start + i * 3600 }));
  // The bar index at which each new level set appears.
  const changes = (values) => values.flatMap((v, i) => (i > 0 && v !== values[i - 1] ? [i] : []));
  const pv = I.CATALOGUE.pivots;
  setCut('');
  try {
    const daily = pv.build(bars, { days: 1 }).lines[2].values;
    assert.equal(daily[23], null, 'the first day shows none');
    assert.ok(daily[24] !== null);
    const dayStarts = bars.flatMap((b, i) => (i > 0 && b.t % 86400 === 0 ? [i] : []));
    for (const i of changes(daily)) assert.ok(dayStarts.includes(i), 'a daily change at a day start');
    const weekly = pv.build(bars, { days: 7 }).lines[2].values;
    // Weeks start on Sunday in the chart clock: 4 January 2026.
    assert.equal(bars[changes(weekly)[0]].t, Date.UTC(2026, 0, 4) / 1000);
    const twoDays = pv.build(bars, { days: 2 }).lines[2].values;
    for (const i of changes(twoDays)) assert.equal(bars[i].t % (2 * 86400), 0, 'every second day counted from 1970');
    // A chart clock two hours ahead of UTC starts its days at 22:00 UTC.
    setCut('120');
    const ny = pv.build(bars, { days: 1 }).lines[2].values;
    for (const i of changes(ny)) assert.equal(new Date(bars[i].t * 1000).getUTCHours(), 22);
  } finally { setCut(''); }
});

test('a bar without volume leaves a gap in the market facilitation index', () => {
  const bars = [bar(10, 8, 9, { v: 2 }), bar(10, 8, 9, { v: 0 })];
  assert.deepEqual(I.CATALOGUE.mfindex.build(bars, {}).bars.values, [1, null]);
});

test('supertrend never draws rising and falling on the same bar', () => {
  let c = 100;
  const bars = Array.from({ length: 400 }, (_, i) => { c += Math.sin(i / 9) * 3 + (i % 5) - 2; return bar(c + 2, c - 2, c); });
  const [up, down] = I.CATALOGUE.supertrend.build(bars, { period: 10, mult: 3 }).lines;
  let both = 0, either = 0;
  for (let i = 0; i < bars.length; i++) { if (up.values[i] !== null && down.values[i] !== null) both++; if (up.values[i] !== null || down.values[i] !== null) either++; }
  assert.equal(both, 0);
  assert.ok(either > 300);
  assert.ok(up.values.some((v) => v !== null) && down.values.some((v) => v !== null), 'both directions occur');
});

test('zigzag turns at moves of the threshold and ends at the last close', () => {
  const closes = [100, 103, 101, 99, 104, 102];
  const bars = closes.map((c) => bar(c, c, c));
  const z = I.zigzag(bars, 2);
  // Turns: bar 0 (low 100), bar 1 (high 103), bar 3 (low 99), bar 4 (high 104), then the last close.
  assert.deepEqual(z, [100, 103, 101, 99, 104, 102]);
  assert.deepEqual(I.zigzag([bar(5, 5)], 1), [5]);
  assert.deepEqual(I.zigzag([], 1), []);
});

// A person's indicator files import these names from /indicators.js: a rename breaks their files.
test('the library exports exactly its public names', () => {
  const blocks = ['sma', 'ema', 'smma', 'wma', 'stdev', 'trueRange', 'rsi', 'stochastic', 'cci', 'vwma', 'linreg', 'cumulative', 'percentrank',
    'correlation', 'dema', 'tema', 'hull', 'kama', 'highest', 'lowest', 'adx', 'psar', 'obv', 'accumDist', 'mfi', 'momentum', 'roc',
    'williamsR', 'demarker', 'trix', 'aroon', 'ultimate', 'rvi', 'alligator', 'awesome', 'accelerator', 'fractals', 'vwap', 'supertrend',
    'ichimoku', 'alma', 'zlema', 'cmf', 'vortex', 'choppiness', 'fisher', 'easeOfMovement', 'pivotPoints', 'tsi', 'dpo', 'cmo', 'kst',
    'coppock', 'klinger', 'ppo', 'connorsRsi', 'balanceOfPower', 'massIndex', 'pvt', 'relativeVolatility', 'chaikinVolatility',
    'volatilityStop', 'zigzag', 'volumeOscillator', 'standardErrorBands', 'percentB', 'bandwidth', 'anchoredVwap', 'chandelier', 'smi',
    'historicalVolatility', 'elderImpulse', 'maRibbon'];
  const records = ['catalogued', 'defaultsFor', 'settingValue', 'paramsFor', 'safeColour', 'cleanSavedIndicator', 'restorableIndicators',
    'MOST_RESTORED_INDICATORS', 'PARAM_MOST', 'SAFE_COLOUR', 'CATALOGUE', 'GROUPS', 'ungrouped'];
  assert.deepEqual(Object.keys(I).sort(), [...blocks, ...records].sort());
  for (const name of blocks) assert.equal(typeof I[name], 'function', name);
  assert.equal(I.MOST_RESTORED_INDICATORS, 100);
  assert.equal(I.PARAM_MOST, 1e9);
});

test('gaps inside chains: each step skips them and keeps its results at their bars', () => {
  const v = [1, 2, null, 3, 4, undefined, 5, 6, NaN, 7];
  const present = [1, 2, 3, 4, 5, 6, 7], at = [0, 1, 3, 4, 6, 7, 9];
  const back = (dense) => { const out = new Array(v.length).fill(null); dense.forEach((x, k) => { out[at[k]] = x; }); return out; };
  for (const [name, fn] of [['sma', I.sma], ['ema', I.ema], ['smma', I.smma], ['wma', I.wma], ['dema', I.dema], ['tema', I.tema], ['hull', I.hull]]) {
    assert.deepEqual(fn(v, 2), back(fn(present, 2)), name);
  }
  // An ema of an ema starts where the first one starts.
  const e1 = I.ema([null, null, 1, 2, 3, 4, 5], 2);
  assert.deepEqual(e1, [null, null, null, 1.5, 2.5, 3.5, 4.5]);
  assert.deepEqual(I.ema(e1, 2), [null, null, null, null, 2, 3, 4]);
  // A change next to a missing close is missing; the averages then skip it.
  const r = I.rsi([1, 2, null, 3, 4, 5], 2);
  assert.deepEqual(r, [null, null, null, null, 100, 100]);
  assert.deepEqual(I.stdev([1, null, 3, 5, 5, 5], 2), [null, null, null, 1, 0, 0], 'a window with a gap has no deviation');
  assert.deepEqual(I.highest([{ h: 1 }, { h: 3 }, { h: 2 }], 2), [null, 3, 3]);
});
