// Which block a name written with `=` belongs to: a new name inside an if or a loop while the block
// it was declared in is still open (refused, since Pine makes a new one there), and otherwise the
// same name, assigned as with :=. Accepted scripts draw what the same rules give worked out by hand.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { convert } from '../../web/pine.js';
import { load, randomBars } from './pine_load.mjs';

const v5 = (body, head = 'indicator("T")') => `//@version=5\n${head}\n${body}\n`;
const BARS = randomBars(500, 41);
const up = (b) => b.c > b.o, down = (b) => b.c < b.o;
const SHADOW = (name) => `declares "${name}" again inside an if or a loop, which in Pine is a new name there and not the one outside; write := to change that one`;
const AGAIN = (name) => `declares "${name}" a second time, which this cannot translate`;

// Each accepted row: the script and the value it draws on each bar, given the bar and what the
// bar before drew.
const ACCEPTED = [
  ['declared outside every block and written again there',
    'x = close\nx = open\nplot(x)', (b) => b.o],
  ['declared in an open block and written again in the same block',
    'if close > open\n    x = high\n    x = low\nplot(x)', (b) => (up(b) ? b.l : null)],
  ['declared in a closed block, written in a later one',
    'if close > open\n    x = low - 0.0001\nif close < open\n    x = high\nplot(x)', (b) => (down(b) ? b.h : up(b) ? b.l - 10 : null)],
  ['declared in an if, written in its else',
    'if close > open\n    x = low\nelse\n    x = high\nplot(x)', (b) => (up(b) ? b.l : b.h)],
  ['declared in an inner block that closed, written in the outer one still open',
    'if close > 0\n    if close > open\n        x = low\n    x = high\nplot(x)', (b) => b.h],
  ['declared in a closed block, written outside every block',
    'if close > open\n    x = low\nx = high\nplot(x)', (b) => b.h],
  ['declared in a loop and written again in that loop',
    's = 0.0\nfor i = 1 to 3\n    y = i\n    y = i * 2\n    s := s + y\nplot(s)', () => 12],
  ['a var declared in a closed block, written in a later one',
    'if close > open\n    var float v = close\nif close < open\n    v = open\nplot(v)',
    // the var takes its first value the first time its block runs, and the later block sets it
    (b, before, i, first) => (i === first ? b.c : down(b) ? b.o : before)],
];

const REFUSED = [
  ['declared outside every block, written inside an if',
    'x = close\nif close > open\n    x = open\nplot(x)', SHADOW('x'), 5],
  ['declared outside every block, written inside an else',
    'x = close\nif close > open\n    x := open\nelse\n    x = high\nplot(x)', SHADOW('x'), 7],
  ['declared outside every block, written inside a loop',
    'x = 0.0\nfor i = 0 to 3\n    x = i\nplot(x)', SHADOW('x'), 5],
  ['declared in an open block, written in a block nested in it',
    'if close > 0\n    x = low\n    if close > open\n        x = high\nplot(x)', SHADOW('x'), 6],
  ['declared in a loop, written in an if inside that loop',
    's = 0.0\nfor i = 0 to 3\n    y = i\n    if close > open\n        y = 2\n    s := s + y\nplot(s)', SHADOW('y'), 7],
  ['a var declared outside every block, written inside an if',
    'var float v = close\nif close > open\n    v = open\nplot(v)', SHADOW('v'), 5],
  ['a var declared twice',
    'var float v = close\nvar float v = open\nplot(v)', AGAIN('v'), 4],
  ['a name of one of the script\'s own functions',
    'f(a) => a * 2\nf = close\nplot(f)', AGAIN('f'), 4],
];

test('a name written again with =', async (t) => {
  for (const [what, body, value] of ACCEPTED) {
    await t.test(what, async () => {
      const c = convert(v5(body));
      assert.equal(c.ok, true, JSON.stringify(c.problems));
      const got = (await load(c.code)).INDICATORS[c.key].build(BARS, {}, { point: 0.00001 }).lines[0].values;
      const first = BARS.findIndex(up);
      let before = null;
      const want = BARS.map((b, i) => (before = value(b, before, i, first)));
      assert.deepEqual(got, want);
    });
  }
  for (const [what, body, why, line] of REFUSED) {
    await t.test(what, () => {
      const c = convert(v5(body));
      assert.equal(c.ok, false, body);
      assert.equal(c.reason, why);
      assert.equal(c.problems[0].line, line);
    });
  }
});

test('a strategy that sets its stop in one if block and again in a later one', async () => {
  const c = convert(v5([
    'atr = ta.atr(14)',
    'longCondition = ta.crossover(ta.sma(close, 5), ta.sma(close, 20))',
    'shortCondition = ta.crossunder(ta.sma(close, 5), ta.sma(close, 20))',
    'if (longCondition)',
    '    strategy.entry("long", strategy.long)',
    '    stopLoss = low - atr * 3',
    '    strategy.exit("exit", "long", stop=stopLoss)',
    'if (shortCondition)',
    '    strategy.entry("short", strategy.short)',
    '    stopLoss = high + atr * 2',
    '    strategy.exit("exit", "short", stop=stopLoss)',
  ].join('\n'), 'strategy("S", overlay=true)'));
  assert.equal(c.ok, true, JSON.stringify(c.problems));
  assert.equal(c.exits, 2);
  const m = await load(c.code);
  const s = m.STRATEGY.build(BARS, {}, { point: 0.00001 });
  // the true range's average by hand: Wilder's smoothing seeded with the first 14 bars' mean
  const tr = BARS.map((b, i) => (i === 0 ? b.h - b.l : Math.max(b.h - b.l, Math.abs(b.h - BARS[i - 1].c), Math.abs(b.l - BARS[i - 1].c))));
  const atr = tr.map(() => null);
  for (let i = 13, a = null; i < tr.length; i++) atr[i] = a = a === null ? tr.slice(0, 14).reduce((x, y) => x + y, 0) / 14 : (a * 13 + tr[i]) / 14;
  const [long, short] = s.exits;
  BARS.forEach((b, i) => {
    if (long.when[i] && atr[i] !== null) assert.ok(Math.abs(long.stop[i] - (b.l - atr[i] * 3)) < 1e-6, `long stop at ${i}`);
    if (short.when[i] && atr[i] !== null) assert.ok(Math.abs(short.stop[i] - (b.h + atr[i] * 2)) < 1e-6, `short stop at ${i}`);
  });
  assert.ok(long.when.some(Boolean) && short.when.some(Boolean), 'both exits are placed somewhere on these bars');
});

test('a var of a written number is fixed while nothing assigns it again', async (t) => {
  const VARYING = 'gives ta.sma() a "length" that changes from bar to bar, which this cannot translate';
  const drawn = async (body) => {
    const c = convert(v5(body));
    assert.equal(c.ok, true, JSON.stringify(c.problems));
    return (await load(c.code)).INDICATORS[c.key].build(BARS, {}, { point: 0.00001 }).lines[0].values;
  };
  const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
  await t.test('as a length', async () => {
    const got = await drawn('var k = 5\nplot(ta.sma(close, k))');
    assert.deepEqual(got, BARS.map((b, i) => (i < 4 ? null : mean(BARS.slice(i - 4, i + 1).map((x) => x.c)))));
  });
  await t.test('used as a length and assigned again below, refused where it was used', () => {
    const c = convert(v5('var k = 5\ns = ta.sma(close, k)\nif close > open\n    k := 6\nplot(s)'));
    assert.equal(c.ok, false);
    assert.deepEqual(c.problems.map((p) => [p.why, p.line, p.text]), [[VARYING, 4, 's = ta.sma(close, k)']]);
  });
  // n is the bar's number here, so the average runs on even bars only and takes their closes
  await t.test('read in a condition and assigned again below, it changes from bar to bar there', async () => {
    const got = await drawn('var int n = 0\nc = n % 2 == 0 ? ta.sma(close, 2) : na\nn := n + 1\nplot(c)');
    assert.deepEqual(got, BARS.map((b, i) => (i % 2 || i < 2 ? null : (BARS[i - 2].c + b.c) / 2)));
  });
});
