// The script's own functions and the names of built-in calls: tuples inside a body, lengths made of
// a function's arguments and the fixed values its callers must pass for them, the text a refusal in
// a body quotes, the limit on calls of one another, and the bare version 4 names read in every
// version. Accepted scripts draw what the same numbers worked out by hand give, in column mode and
// walked bar by bar.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { convert, MAX_CALLS } from '../../web/pine.js';
import { load, randomBars } from './pine_load.mjs';
import { setLanguage, tf } from '../../web/i18n.js';
import { registerPineTexts } from '../../web/pine_fa.js';

const v5 = (body, version = 5) => `//@version=${version}\nindicator("T")\n${body}\n`;
const ENV = { point: 0.00001 };
const BARS = randomBars(300, 53);
const VARYING = (name, arg) => `gives ${name}() a "${arg}" that changes from bar to bar, which this cannot translate`;
const COUNT = (n, name, count) => `takes ${n} value${n === 1 ? '' : 's'} from ${name}(), which hands back ${count}`;
const AGAIN = (name) => `declares "${name}" a second time, which this cannot translate`;

// ---- the same numbers, by hand ----
const col = (k) => BARS.map((b) => b[k]);
const windowed = (s, n, fn) => s.map((_, i) => (i < n - 1 ? null : fn(s.slice(i - n + 1, i + 1))));
const sma = (s, n) => windowed(s, n, (w) => w.reduce((a, b) => a + b, 0) / n);
// seeded with the mean of the first n values, then each value weighs 2 / (n + 1)
const ema = (s, n) => { let e = null; return s.map((v, i) => (i < n - 1 ? null : (e = e === null ? sma(s.slice(0, n), n)[n - 1] : e + (2 / (n + 1)) * (v - e)))); };
const population = (w) => { const m = w.reduce((a, b) => a + b, 0) / w.length; return Math.sqrt(w.reduce((a, x) => a + (x - m) ** 2, 0) / w.length); };
const C = col('c'), O = col('o'), H = col('h'), L = col('l');

// The first line a script draws; walked bar by bar too unless `columnOnly`.
async function drawn(src, columnOnly) {
  const out = [];
  for (const walk of columnOnly ? [false] : [false, true]) {
    const c = convert(src, { walk });
    assert.equal(c.ok, true, `${src}\n${JSON.stringify(c.problems)}`);
    const p = Object.fromEntries(c.params.map((q) => [q.key, q.value]));
    const d = (await load(c.code)).INDICATORS[c.key].build(BARS, p, ENV);
    assert.deepEqual(d.notes || [], [], src);
    out.push(d.lines[0].values);
  }
  if (out[1]) near(out[1], out[0], `walked and column mode differ: ${src}`);
  return out[0];
}
function near(got, want, what) {
  assert.equal(got.length, want.length, what);
  got.forEach((v, i) => {
    if (want[i] === null) assert.equal(v, null, `${what} at ${i}: ${v}`);
    else assert.ok(v !== null && Math.abs(v - want[i]) <= 1e-9 * Math.max(1, Math.abs(want[i])), `${what} at ${i}: ${v} against ${want[i]}`);
  });
}
function refusal(src, why, line, text) {
  const c = convert(src);
  assert.equal(c.ok, false, src);
  assert.equal(c.reason, why, src);
  assert.equal(c.problems[0].line, line, src);
  if (text !== undefined) assert.equal(c.problems[0].text, text, src);
}

// n functions, each calling the one before twice; the first doubles its argument.
const doubling = (n) => ['f1(x) => x * 2', ...Array.from({ length: n - 1 }, (_, k) => `f${k + 2}(x) => f${k + 1}(x) + f${k + 1}(x)`)].join('\n');

// Rows: what, script body, then either the values drawn (an array, or a script whose first line
// draws the same) or a refusal [sentence, line, text quoted]. `column` marks a row drawn in column
// mode alone.
const FUNCTIONS = [
  ['a body takes two series from a built-in tuple',
    'h2(n) =>\n    [a, b] = ta.supertrend(3, n)\n    a + b\nplot(h2(10))', v5('[a, b] = ta.supertrend(3, 10)\nplot(a + b)')],
  ['the same function called by a line walked bar by bar',
    'h2(n) =>\n    [a, b] = ta.supertrend(3, n)\n    a + b\nx = 0.0\nx := nz(x[1]) + h2(10)\nplot(x)',
    v5('[a, b] = ta.supertrend(3, 10)\nx = 0.0\nx := nz(x[1]) + a + b\nplot(x)')],
  ['the same function called on some bars only',
    'h2(n) =>\n    [a, b] = ta.supertrend(3, n)\n    a + b\nx = 0.0\nx := close > open ? nz(x[1]) + h2(10) : 0\nplot(x)',
    ['calls ta.supertrend() only on some bars (inside an if, a ?: or an and/or), which this cannot translate', 7]],
  ['a body takes one series of the script\'s own two-value function and skips the other',
    'g(n) =>\n    [ta.sma(close, n), ta.highest(high, n)]\nh(n) =>\n    [a, _] = g(n)\n    a * 2\nplot(h(4))', sma(C, 4).map((v) => (v === null ? null : v * 2))],
  ['a body takes three series, the width of the bands four deviations',
    'w(x, n) =>\n    [m, u, l] = ta.bb(x, n, 2)\n    u - l\nplot(w(close, 5))', windowed(C, 5, (s) => 4 * population(s))],
  ['a tuple taking a parameter', 'h2(n) =>\n    [n, b] = ta.supertrend(3, 10)\n    b\nplot(h2(10))',
    ['has a line inside "h2" this cannot translate', 4, '[n, b] = ta.supertrend(3, 10)']],
  ['a tuple taking a local already there', 'h2(n) =>\n    a = close\n    [a, b] = ta.supertrend(3, n)\n    b\nplot(h2(10))',
    ['declares "a" a second time, which this cannot translate', 5, '[a, b] = ta.supertrend(3, n)']],
  ['a tuple taking one name twice', 'h2(n) =>\n    [a, a] = ta.supertrend(3, n)\n    a\nplot(h2(10))',
    ['takes "a" twice from one call', 4, '[a, a] = ta.supertrend(3, n)']],
  ['a tuple of a call that hands back one series', 'h2(n) =>\n    [a, b] = ta.sma(close, n)\n    a\nplot(h2(10))',
    ['takes several values from ta.sma(), which this cannot translate', 4, '[a, b] = ta.sma(close, n)']],
  ['a tuple as the last line', 'h2(n) =>\n    [a, b] = ta.supertrend(3, n)\nplot(h2(10))',
    ['has a line inside "h2" this cannot translate', 4, '[a, b] = ta.supertrend(3, n)']],
  // Pine refuses names that do not match the call's values in number; here the names left over
  // would draw nothing and the values left over would vanish
  ['a body takes fewer series than the bands hand back', 'w(x, n) =>\n    [m, u] = ta.bb(x, n, 2)\n    u - m\nplot(w(close, 5))',
    [COUNT(2, 'ta.bb', 3), 4, '[m, u] = ta.bb(x, n, 2)']],
  ['a body takes more series than the script\'s own function hands back',
    'g(n) =>\n    [ta.sma(close, n), ta.highest(high, n)]\nh(n) =>\n    [a, b, c] = g(n)\n    c\nplot(h(4))', [COUNT(3, 'g', 2), 6, '[a, b, c] = g(n)']],
  ['a line takes four series of the three of ta.dmi', '[p, q, r, z] = ta.dmi(14, 14)\nplot(z)', [COUNT(4, 'ta.dmi', 3), 3]],
  ['a line takes two series of the three of ta.macd', '[m, s] = ta.macd(close, 12, 26, 9)\nplot(m - s)', [COUNT(2, 'ta.macd', 3), 3]],
  ['a line takes one series of the three of ta.macd', '[m] = ta.macd(close, 12, 26, 9)\nplot(m)', ['takes 1 value from ta.macd(), which hands back 3', 3]],
  ['a body takes one series of the bands', 'w(x, n) =>\n    [m] = ta.bb(x, n, 2)\n    m\nplot(w(close, 5))', [COUNT(1, 'ta.bb', 3), 4, '[m] = ta.bb(x, n, 2)']],
  ['a line takes two series of a one-value list of the script', 'h(n) => [close * n]\n[a, b] = h(3)\nplot(a)', [COUNT(2, 'h', 1), 4, '[a, b] = h(3)']],
  ['skipped slots count as names', '[a, _, _] = ta.supertrend(3, 10)\nplot(a)', [COUNT(3, 'ta.supertrend', 2), 3]],
  ['a line takes three series of a two-value function of the script', 'h(n) => [close * n, open * n]\n[a, b, c] = h(3)\nplot(c)',
    [COUNT(3, 'h', 2), 4, '[a, b, c] = h(3)']],
  ['a function named as a function above it', 'f(x) => x * 2\nf(x) =>\n    x * 3\nplot(f(close))', [AGAIN('f'), 4, 'f(x) =>']],
  ['a function named as a variable above it', 'ma = ta.sma(close, 5)\nma(x, n) => ta.ema(x, n)\nplot(ma(close, 3))',
    [AGAIN('ma'), 4, 'ma(x, n) => ta.ema(x, n)']],
  ['a function named as a setting above it', 'len = input.int(5)\nlen(x) =>\n    x * 2\nplot(len(close))', [AGAIN('len'), 4, 'len(x) =>']],
  ['a length argument left at its default', 'f(x, n = 14) => ta.sma(x, n)\nplot(f(close))', sma(C, 14)],
  ['a length argument given a written number and a setting',
    'f(x, n = 14) => ta.sma(x, n)\nlen = input.int(7)\nplot(f(close, 5) + f(open, len))', sma(C, 5).map((v, i) => (v === null || i < 6 ? null : v + sma(O, 7)[i]))],
  ['a length argument given a value that changes from bar to bar',
    'f(x, n = 14) => ta.sma(x, n)\nk = close > open ? 5 : 10\nplot(f(close, k))', [VARYING('f', 'n'), 5, 'plot(f(close, k))']],
  ['a length argument given the volume', 'f(x, n = 14) => ta.sma(x, n)\nplot(f(close, volume))', [VARYING('f', 'n'), 4, 'plot(f(close, volume))']],
  ['a length argument passed on through another function',
    'f(x, n = 14) => ta.sma(x, n)\ng(x, m) => f(x, m) - x\nplot(g(close, ta.cum(1)))', [VARYING('g', 'm'), 5]],
  ['a length argument of a tuple in a body given the volume',
    'h2(n) =>\n    [a, b] = ta.supertrend(3, n)\n    a + b\nplot(h2(volume))', [VARYING('h2', 'n'), 6, 'plot(h2(volume))']],
  ['a choice between remembering calls by an argument given a fixed value',
    'f(c, x) => c ? ta.sma(x, 3) : x\nk = input.bool(true)\nplot(f(k, close) + f(false, close))', sma(C, 3).map((v, i) => (v === null ? null : v + C[i]))],
  ['the same choice given a value that changes from bar to bar', 'f(c, x) => c ? ta.sma(x, 3) : x\nplot(f(close > open, close))',
    [VARYING('f', 'c'), 4, 'plot(f(close > open, close))']],
  ['a refusal in a body quotes its own line', 'f(x) =>\n    y = x * 2\n    foo(y)\nplot(f(close))',
    ['uses foo(), which this cannot translate', 5, 'foo(y)']],
  ['a refusal of the head quotes the head', 'f(x, x) =>\n    x * 2\nplot(f(close, close))',
    ['has a function "f" that names the argument "x" twice', 3, 'f(x, x) =>']],
  [`functions calling one another up to ${MAX_CALLS} times for one value`, `${doubling(10)}\nplot(f10(close))`, C.map((c) => c * 1024)],
  ['functions calling one another more times than that', `${doubling(20)}\nplot(f20(close))`,
    [`has functions that call one another more than ${MAX_CALLS} times for one value, which would freeze the window`, 13, 'f11(x) => f10(x) + f10(x)']],
  ['one line calling functions more times than that', `${doubling(10)}\nplot(f10(close) + f10(open))`,
    [`has functions that call one another more than ${MAX_CALLS} times for one value, which would freeze the window`, 13, 'plot(f10(close) + f10(open))']],
];

const CALLS = [
  ['a length made of a function\'s argument in a local', 'f(x, t) =>\n    w = t * 2 - 1\n    ta.ema(x, w)\nplot(f(close, 10))', ema(C, 19)],
  ['the same length written in the call', 'f(x, t) => ta.ema(x, t * 2 - 1)\nplot(f(close, 10))', ema(C, 19)],
  ['a local made of a local made of an argument', 'f(x, t) =>\n    w = t + 1\n    v = w * 2\n    ta.sma(x, v)\nplot(f(close, 2))', sma(C, 6)],
  ['such a length given a value that changes from bar to bar', 'f(x, t) =>\n    w = t * 2 - 1\n    ta.ema(x, w)\nplot(f(close, volume))',
    [VARYING('f', 't'), 6, 'plot(f(close, volume))']],
  ['a local assigned again from the bars', 'f(x, t) =>\n    w = t * 2\n    w := w + close\n    ta.ema(x, w)\nplot(f(close, 10))',
    [VARYING('ta.ema', 'length'), 6, '    ta.ema(x, w)'.trim()]],
  ['version 5 reads sma', 'plot(sma(close, 5))', sma(C, 5)],
  ['version 5 reads abs', 'plot(abs(close - open))', C.map((c, i) => Math.abs(c - O[i]))],
  ['version 5 reads highest, with and without its source', 'plot(highest(5) - highest(low, 5))',
    windowed(H, 5, (w) => Math.max(...w)).map((v, i) => (v === null ? null : v - Math.max(...L.slice(i - 4, i + 1))))],
  ['version 5 reads iff', 'plot(iff(close > open, high, low))', BARS.map((b) => (b.c > b.o ? b.h : b.l))],
  ['version 5 reads rsi as ta.rsi', 'plot(rsi(close, 7))', v5('plot(ta.rsi(close, 7))')],
  ['version 5 reads crossover as ta.crossover', 'plot(crossover(close, sma(close, 3)) ? 1 : 0)', v5('plot(ta.crossover(close, ta.sma(close, 3)) ? 1 : 0)')],
  ['version 5 reads security as request.security', 'plot(security(syminfo.tickerid, "5", close))', v5('plot(request.security(syminfo.tickerid, "5", close))')],
  ['version 5 reads tr, as a value and called', 'plot(tr + tr(true))', v5('plot(ta.tr + ta.tr(true))')],
  ['version 5 reads supertrend in a tuple', '[a, b] = supertrend(3, 10)\nplot(a * b)', v5('[a, b] = ta.supertrend(3, 10)\nplot(a * b)')],
  ['version 6 reads sma', 'plot(sma(close, 5))', sma(C, 5), null, 6],
  ['a function of the script named sma comes first', 'sma(x, n) => x * n\nplot(sma(close, 3))', C.map((c) => c * 3)],
  ['a version 4 function of the script named median comes first', 'median(x, n) => x * n\nplot(median(close, 3))', C.map((c) => c * 3), null, 4],
  ['iff without its else', 'plot(iff(close > open, high))', ['calls iff() without its argument "_else"', 3, 'plot(iff(close > open, high))']],
];

async function rows(t, table) {
  for (const [what, body, want, column, version] of table) {
    await t.test(what, async () => {
      const src = v5(body, version);
      if (Array.isArray(want) && typeof want[0] === 'string') return refusal(src, ...want);
      const got = await drawn(src, column === 'column');
      near(got, typeof want === 'string' ? await drawn(want, column === 'column') : want, what);
    });
  }
}

test('the script\'s own functions: tuples in a body, fixed arguments, refusals and calls', (t) => rows(t, FUNCTIONS));
test('built-in calls: lengths made of arguments, and the bare names of version 4', (t) => rows(t, CALLS));

test('a tuple\'s count of names takes the singular at one, and reads the same in Persian', () => {
  const said = (body) => { const p = convert(v5(body)).problems[0]; return [p.why, tf(p.key, p.values)]; };
  registerPineTexts();
  setLanguage('fa');
  try {
    assert.deepEqual(said('[m] = ta.macd(close, 12, 26, 9)\nplot(m)'),
      ['takes 1 value from ta.macd(), which hands back 3', '۱ مقدار از \u2066ta.macd\u2069() می‌گیره، که ۳ تا برمی‌گردونه']);
    assert.deepEqual(said('[m, s] = ta.macd(close, 12, 26, 9)\nplot(m)'),
      ['takes 2 values from ta.macd(), which hands back 3', '۲ مقدار از \u2066ta.macd\u2069() می‌گیره، که ۳ تا برمی‌گردونه']);
  } finally { setLanguage('en'); }
});
