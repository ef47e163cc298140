// What the library and the converters' run-time keep between builds over the same frozen bars (the
// sandbox's): the same figures as made afresh, made once per list and setting, and nothing kept of
// a list that can still change.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as I from '../../web/indicators.js';
import * as R from '../../web/pine-runtime.js';
import { convert } from '../../web/pine.js';
import { load, randomBars } from './pine_load.mjs';

const frozen = (rows) => Object.freeze(rows.map((r) => Object.freeze({ ...r })));

test('a block over a frozen list answers what it answers over a loose copy, and the same list again', () => {
  const bars = randomBars(400, 3);
  // a gap in the middle and at the start: the blocks pack the present values together
  const values = bars.map((b, i) => (i < 5 || (i > 200 && i < 210) ? null : b.c));
  const list = Object.freeze(values.slice());
  const blocks = [['sma', 20], ['ema', 20], ['smma', 14], ['wma', 9], ['hull', 16], ['rsi', 14], ['roc', 9], ['stdev', 20]];
  for (const [name, n] of blocks) {
    const loose = I[name](values.slice(), n);
    const first = I[name](list, n), second = I[name](list, n), third = I[name](list, n);
    assert.deepEqual(first, loose, name + ' on first sight');
    assert.deepEqual(second, loose, name + ' kept');
    assert.equal(third, second, name + ' the kept list is handed again');
    assert.ok(Object.isFrozen(second), name + ' a kept list cannot be changed by a build');
    assert.notEqual(I[name](list, n + 1), second, name + ' another length is another list');
    assert.notEqual(I[name](values, n), I[name](values, n), name + ' a loose list is made afresh each time');
    // a chart's step: new bars, each average asked for once, nothing kept
    assert.equal(Object.isFrozen(I[name](Object.freeze(values.slice()), n)), false, name + ' asked once');
  }
});

test('a cross of two kept averages is the cross of the same lists made afresh, gaps and ties included', () => {
  // ties where the fast touches the slow and parts again, and a gap in the middle of both
  const c = [10, 10, 10, 12, 12, 8, 8, 9, 10, 10, 14, 15, null, null, 15, 9, 8, 8, 12, 13, 14, 7, 7, 7, 7, 20, 1, 1, 30, 2];
  const list = Object.freeze(c.slice());
  for (const k of [0, 1]) I.sma(list, 2 + k), I.sma(list, 4 + k);
  const fast = I.sma(list, 2), slow = I.sma(list, 4);
  const fastLoose = I.sma(c, 2), slowLoose = I.sma(c, 4);
  assert.ok(Object.isFrozen(fast) && Object.isFrozen(slow));
  assert.deepEqual(R.crossover(fast, slow), R.crossover(fastLoose, slowLoose));
  assert.deepEqual(R.crossunder(fast, slow), R.crossunder(fastLoose, slowLoose));
  assert.ok(R.crossover(fast, slow).some((x) => x === 1) && R.crossunder(fast, slow).some((x) => x === 1));
});

test('the columns of frozen bars are made once; bars that can change are read again', () => {
  const rows = randomBars(50, 5);
  const held = frozen(rows);
  const a = R.columns(held, ['C']), b = R.columns(held, ['C', 'H']);
  assert.equal(b.C, a.C);
  assert.ok(Object.isFrozen(a.C) && Object.isFrozen(b.H));
  assert.deepEqual(b.H, rows.map((r) => r.h));
  assert.equal(R.columns(held).HL2, R.columns(held).HL2);
  const loose = rows.map((r) => ({ ...r }));
  const c = R.columns(loose, ['C']);
  loose[3] = { ...loose[3], c: 1 };
  assert.equal(R.columns(loose, ['C']).C[3], 1);
  assert.notEqual(c.C[3], 1);
  // a second build over the same bars: what it asks of their columns is kept from the first ask;
  // a chart's steps, each over new bars, keep nothing
  const once = R.columns(frozen(rows), ['C']).C;
  assert.equal(Object.isFrozen(I.ema(once, 7)), false);
  assert.equal(Object.isFrozen(I.ema(R.columns(held, ['C']).C, 9)), true);
  // a frozen list of rows that can still change is not kept
  const half = Object.freeze(rows.map((r) => ({ ...r })));
  R.columns(half, ['C']);
  half[7].c = 2;
  assert.equal(R.columns(half, ['C']).C[7], 2);
});

test('a converted rule built cell after cell over frozen bars signals as it does over loose ones', async () => {
  const c = convert(`//@version=5
strategy("Cross", overlay=true)
fast = input.int(5, "Fast")
slow = input.int(12, "Slow")
f = ta.ema(close, fast)
s = ta.sma(close, slow)
if ta.crossover(f, s)
    strategy.entry("L", strategy.long)
if ta.crossunder(f, s)
    strategy.entry("S", strategy.short)
`);
  assert.ok(c.ok, c.reason);
  const { STRATEGY } = await load(c.code);
  const rows = randomBars(3000, 11);
  const held = frozen(rows);
  let crosses = 0;
  for (const fast of [5, 6, 5]) {
    for (const slow of [12, 20, 12]) {
      const p = { fast, slow };
      const there = STRATEGY.build(held, p, { point: 0.00001 }), here = STRATEGY.build(rows.map((r) => ({ ...r })), p, { point: 0.00001 });
      assert.deepEqual(there.entries, here.entries, `${fast}/${slow}`);
      crosses += here.entries[0].when.filter((x) => x === 1).length;
    }
  }
  assert.ok(crosses > 50);
});
