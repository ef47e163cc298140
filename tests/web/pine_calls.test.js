// Built-in calls of converted scripts: how their arguments are placed and checked at conversion,
// and what they draw on seeded bars against the same numbers worked out here by hand.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { convert } from '../../web/pine.js';
import { load, randomBars } from './pine_load.mjs';

const v5 = (body, head = 'indicator("T")') => `//@version=5\n${head}\n${body}\n`;
const ENV = { point: 0.00001 };
const BARS = randomBars(400, 29);

// The first line a script draws, converted as it is and walked bar by bar.
async function drawn(src, bars = BARS) {
  const out = [];
  for (const walk of [false, true]) {
    const c = convert(src, { walk });
    assert.equal(c.ok, true, `${src}\n${JSON.stringify(c.problems)}`);
    const p = Object.fromEntries(c.params.map((q) => [q.key, q.value]));
    const d = (await load(c.code)).INDICATORS[c.key].build(bars, p, ENV);
    out.push({ values: d.lines[0].values, colour: d.lines[0].colour });
  }
  assert.deepEqual(out[1].values, out[0].values, `walked and column mode differ: ${src}`);
  return out[0];
}
const near = (got, want, what) => {
  assert.equal(got.length, want.length, what);
  got.forEach((v, i) => {
    if (want[i] === null) assert.equal(v, null, `${what} at ${i}: ${v}`);
    else assert.ok(v !== null && Math.abs(v - want[i]) <= 1e-9 * Math.max(1, Math.abs(want[i])), `${what} at ${i}: ${v} against ${want[i]}`);
  });
};

// ---- the same numbers, by hand ----
const col = (k, bars = BARS) => bars.map((b) => b[k]);
const windowed = (s, n, fn) => s.map((_, i) => (i < n - 1 ? null : fn(s.slice(i - n + 1, i + 1))));
const best = (w, better) => w.reduce((k, v, j) => (better(v, w[k]) ? j : k), 0);
const pivots = (s, left, right, above) => s.map((_, i) => {
  const c = i - right;
  if (c - left < 0) return null;
  for (let j = c - left; j <= i; j++) if (j !== c && !(above ? s[c] > s[j] : s[c] < s[j])) return null;
  return s[c];
});
const population = (w) => { const m = w.reduce((a, b) => a + b, 0) / w.length; return Math.sqrt(w.reduce((a, x) => a + (x - m) ** 2, 0) / w.length); };
const sample = (w) => (w.length < 2 ? null : population(w) * Math.sqrt(w.length / (w.length - 1)));
const median = (w) => { const o = w.slice().sort((a, b) => a - b), h = o.length >> 1; return o.length % 2 ? o[h] : (o[h - 1] + o[h]) / 2; };
const trueRange = (bars, first) => bars.map((b, i) => (i === 0 ? first(b)
  : Math.max(b.h - b.l, Math.abs(b.h - bars[i - 1].c), Math.abs(b.l - bars[i - 1].c))));

test('a call that leaves its source out reads the bar series, by place or by name', async (t) => {
  const H = col('h'), L = col('l');
  const rows = [
    ['ta.highest(length=10)', windowed(H, 10, (w) => Math.max(...w))],
    ['ta.highest(10)', windowed(H, 10, (w) => Math.max(...w))],
    ['ta.highest(low, 10)', windowed(L, 10, (w) => Math.max(...w))],
    ['ta.lowest(length=7)', windowed(L, 7, (w) => Math.min(...w))],
    ['ta.lowest(source=high, length=7)', windowed(H, 7, (w) => Math.min(...w))],
    ['ta.highestbars(length=5)', windowed(H, 5, (w) => best(w, (a, b) => a > b) - 4)],
    ['ta.lowestbars(length=5)', windowed(L, 5, (w) => best(w, (a, b) => a < b) - 4)],
    ['ta.pivothigh(leftbars=2, rightbars=2)', pivots(H, 2, 2, true)],
    ['ta.pivothigh(2, rightbars=3)', pivots(H, 2, 3, true)],
    ['ta.pivotlow(leftbars=3, rightbars=1)', pivots(L, 3, 1, false)],
  ];
  for (const [call, want] of rows) {
    await t.test(call, async () => near((await drawn(v5(`plot(${call})`))).values, want, call));
  }
});

test('ta.stdev with and without biased', async (t) => {
  const C = col('c');
  const rows = [
    ['ta.stdev(close, 5)', windowed(C, 5, population)],
    ['ta.stdev(close, 5, true)', windowed(C, 5, population)],
    ['ta.stdev(close, 5, false)', windowed(C, 5, sample)],
    ['ta.stdev(close, length=8, biased=false)', windowed(C, 8, sample)],
    ['ta.stdev(close, 1, false)', C.map(() => null)],
  ];
  for (const [call, want] of rows) {
    await t.test(call, async () => near((await drawn(v5(`plot(${call})`))).values, want, call));
  }
});

test('window built-ins on small bars: ties, the first true range and the median', async (t) => {
  const bars = (hs, cs = hs) => hs.map((h, i) => ({ t: 60 * i, o: cs[i], h, l: Math.min(h, cs[i]) - 1, c: cs[i], sp: 0, v: 1 }));
  const four = bars([1, 9, 2, 9]);
  const seeded = BARS;
  const rows = [
    ['ta.highestbars(high, 4)', four, [null, null, null, -2]],
    ['ta.lowestbars(low, 4)', bars([5, 1, 7, 1], [5, 1, 7, 1]), [null, null, null, -2]],
    ['ta.tr', seeded, trueRange(seeded, () => null)],
    ['ta.tr(false)', seeded, trueRange(seeded, () => null)],
    ['ta.tr(true)', seeded, trueRange(seeded, (b) => b.h - b.l)],
    ['ta.atr(1)', seeded, trueRange(seeded, (b) => b.h - b.l)],
    ['ta.median(close, 4)', bars([1, 2, 3, 4]), [null, null, null, 2.5]],
    ['ta.median(close, 5)', seeded, windowed(col('c'), 5, median)],
    ['ta.median(close, 6)', seeded, windowed(col('c'), 6, median)],
    ['ta.median(close > open ? close : na, 3)', seeded,
      windowed(seeded.map((b) => (b.c > b.o ? b.c : null)), 3, (w) => (w.includes(null) ? null : median(w)))],
  ];
  for (const [call, on, want] of rows) {
    await t.test(call, async () => near((await drawn(v5(`plot(${call})`), on)).values, want, call));
  }
});

// The true range reads the bar and the one before it, whichever branch a walked script takes.
test('the true range on one side of ?: in a script walked bar by bar', async () => {
  const tr = trueRange(BARS, () => null);
  let x = 0;
  const want = BARS.map((b, i) => (x = b.c > b.o ? (tr[i] === null ? null : (x ?? 0) + tr[i]) : 0));
  near((await drawn(v5('x = 0.0\nx := close > open ? nz(x[1]) + ta.tr : 0\nplot(x)'))).values, want, 'walked sum of true ranges');
});

test('colours written as numbers', async (t) => {
  const rows = [
    ['color.rgb(300, 0, 12)', '#ff000c'],
    ['color.rgb(10.4, 20.6, -3, 50)', '#0a1500'],
    ['color.rgb(close > open ? 255 : 0, 0, 0)', '#f0b429'],
    ['color.new(#7E57C2, 40)', '#7E57C2'],
    ['color.new(color.red, 40)', '#e04f5f'],
    ['color.from_gradient(close, 0, 1, color.red, color.blue)', '#f0b429'],
  ];
  for (const [colour, want] of rows) {
    await t.test(colour, async () => assert.equal((await drawn(v5(`plot(close, color=${colour})`))).colour, want));
  }
});

// Scripts refused at conversion, with the sentence and where it is told.
const REFUSED = [
  // lengths that cannot be one
  [v5('plot(ta.sma(close, 0))'), 'gives ta.sma() a "length" of 0, and a length has to be a whole number of at least 1', 3],
  [v5('plot(ta.sma(close, 2.5))'), 'gives ta.sma() a "length" of 2.5, and a length has to be a whole number of at least 1', 3],
  [v5('n = 0\nplot(ta.ema(close, n))'), 'gives ta.ema() a "length" of 0, and a length has to be a whole number of at least 1', 4],
  [v5('plot(ta.atr(-3))'), 'gives ta.atr() a "length" of -3, and a length has to be a whole number of at least 1', 3],
  [v5('[m, s, h] = ta.macd(close, 0, 26, 9)\nplot(m)'), 'gives ta.macd() a "fastlen" of 0, and a length has to be a whole number of at least 1', 3],
  ['//@version=6\nindicator("T")\nlen = 9\nplot(ta.wma(close, len / 2))', 'gives ta.wma() a "length" of 4.5, and a length has to be a whole number of at least 1', 4],
  [v5('len = 9.0\nplot(ta.wma(close, len / 2))'), 'gives ta.wma() a "length" of 4.5, and a length has to be a whole number of at least 1', 4],
  // too many arguments, or one by a name the call does not have
  [v5('plot(ta.stdev(close, 5, false, 1))'), 'gives ta.stdev() more arguments than it takes', 3],
  [v5('plot(ta.sma(close, 5, 3))'), 'gives ta.sma() more arguments than it takes', 3],
  [v5('plot(ta.highest(length=5, length2=3))'), 'gives ta.highest() an argument called "length2", which this cannot translate', 3],
  [v5('plot(ta.sma(close, 5, length=3))'), 'gives ta.sma() an argument called "length", which this cannot translate', 3],
  // several series used as one
  [v5('m = ta.macd(close, 12, 26, 9)\nplot(m)'), 'calls ta.macd(), which returns several series \u2014 write it as [a, b, c] = ta.macd(\u2026)', 3],
  [v5('plot(ta.supertrend(3, 10))'), 'calls ta.supertrend(), which returns several series \u2014 write it as [a, b] = ta.supertrend(\u2026)', 3],
  [v5('plot(ta.bb(close, 20, 2) + 1)'), 'calls ta.bb(), which returns several series \u2014 write it as [a, b, c] = ta.bb(\u2026)', 3],
  // request.security
  [v5('d = request.security(syminfo.tickerid, "D", close, lookahead=barmerge.lookahead_on)\nplot(d)'), 'asks for lookahead, which would let it read a bar that has not finished', 3],
  [v5('d = request.security(syminfo.tickerid, "D", close, barmerge.gaps_off, barmerge.lookahead_on)\nplot(d)'), 'asks for lookahead, which would let it read a bar that has not finished', 3],
  [v5('d = request.security(syminfo.tickerid, "D", close, gaps=barmerge.gaps_on)\nplot(d)'), 'gives request.security() an argument called "gaps", which this cannot translate', 3],
  [v5('d = request.security(syminfo.tickerid, "D", close, barmerge.gaps_on)\nplot(d)'), 'gives request.security() an argument called "gaps", which this cannot translate', 3],
  [v5('d = request.security(syminfo.tickerid, "D", close, currency=currency.USD)\nplot(d)'), 'gives request.security() an argument called "currency", which this cannot translate', 3],
  [v5('d = request.security(syminfo.tickerid, "D", close, false, false, false, "USD")\nplot(d)'), 'gives request.security() an argument called "currency", which this cannot translate', 3],
  [v5('d = request.security(syminfo.tickerid, timeframe="D", close)\nplot(d)'), 'gives request.security() an argument called "timeframe", which this cannot translate', 3],
  [v5('d = request.security(syminfo.tickerid, "M", close)\nplot(d)'), '"M" is not a timeframe this can read', 3],
  [v5('d = request.security(syminfo.tickerid, "12M", close)\nplot(d)'), '"12M" is not a timeframe this can read', 3],
  [v5('tf = "0"\nd = request.security(syminfo.tickerid, tf, close)\nplot(d)'), '"0" is not a timeframe this can read', 4],
  [v5('d = request.security("EURUSD", "D", close)\nplot(d)'), 'reads a different symbol, which is not downloaded here', 3],
  [v5('d = request.security(syminfo.tickerid, "D")\nplot(d)'), 'has a request.security with nothing to work out', 3],
];

test('calls refused at conversion', async (t) => {
  for (const [src, why, line] of REFUSED) {
    await t.test(why, () => {
      const c = convert(src);
      assert.equal(c.ok, false, src);
      assert.equal(c.reason, why, src);
      assert.equal(c.problems[0].line, line);
    });
  }
});

test('what converts beside those refusals', async (t) => {
  const C = col('c');
  const rows = [
    // a length that works out whole, and a setting of 0, which can only be known when it runs
    [v5('len = 9\nplot(ta.sma(close, len / 2))'), windowed(C, 4, (w) => w.reduce((a, b) => a + b, 0) / 4)],
    [v5('plot(ta.sma(close, 2.0))'), windowed(C, 2, (w) => (w[0] + w[1]) / 2)],
    [v5('n = input.int(0)\nplot(ta.sma(close, n))'), C.map(() => null)],
    // lookahead and gaps left off, by name or by place, change nothing
    [v5('plot(request.security(syminfo.tickerid, "60", close, barmerge.gaps_off, barmerge.lookahead_off, true))'),
      (await drawn(v5('plot(request.security(syminfo.tickerid, "60", close))'))).values],
    [v5('plot(request.security(syminfo.tickerid, "60", close, lookahead=false, ignore_invalid_symbol=true))'),
      (await drawn(v5('plot(request.security(syminfo.tickerid, "60", close))'))).values],
  ];
  for (const [src, want] of rows) {
    await t.test(src.split('\n').slice(2).join(' / '), async () => near((await drawn(src)).values, want, src));
  }
});
