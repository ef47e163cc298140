// A rule's values as the rule hands them over: a typed array of any kind reads as the list it
// holds, in a signal, a level and a side, in the full walk, the quick walk and the grid's workers;
// a value that is neither a number nor a list is refused with a sentence naming the rule.
import test from 'node:test';
import assert from 'node:assert/strict';
import * as bt from '../../web/backtest.js';
import { walkCells } from '../../web/gridwalk.js';

const EURUSD = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, contract: 100000, has_spread: true };
const KINDS = [Uint8Array, Int8Array, Uint16Array, Int16Array, Uint32Array, Int32Array, Float32Array, Float64Array];

let s = 3;
const rnd = () => ((s = (Math.imul(s, 1103515245) + 12345) >>> 0) / 4294967296);
let price = 110000;
const ROWS = Array.from({ length: 4000 }, (_, i) => {
  const o = price;
  price += Math.round((rnd() - 0.5) * 120);
  return { t: 1704067200 + i * 60, o, h: Math.max(o, price) + 6, l: Math.min(o, price) - 6, c: price, sp: 8 };
});

// The signals as plain lists, or as the given kind: every value fits each kind (0 or 1, and levels
// within an Int8Array), so the two must walk alike.
function signals(kind = null, every = 37) {
  const as = (xs) => (kind ? kind.from(xs) : xs);
  const n = ROWS.length;
  const when = Array.from({ length: n }, (_, i) => (i % every === 0 ? 1 : 0));
  const dir = Array.from({ length: n }, (_, i) => (i % (3 * every) === 0 ? 0 : 1));
  const out = Array.from({ length: n }, (_, i) => (i % every === 20 ? 1 : 0));
  return {
    entries: [{ id: 'L', dir: as(dir), when: as(when) }],
    closes: [{ id: '*', dir: 0, when: as(out) }],
    exits: [{ id: 'x', from: 'L', loss: as(Array(n).fill(100)), profit: as(Array(n).fill(120)) }],
  };
}

// A walk's result without the mark of the account it was walked on.
const walked = (w) => w && { ...w, trades: w.trades.map(({ run, ...t }) => t) };

test('every typed kind walks as the same signals in plain lists', () => {
  const listed = signals();
  const full = walked(bt.walk(listed, ROWS, EURUSD)), quick = walked(bt.quickWalk(listed, ROWS, EURUSD));
  assert.ok(full.trades.length > 50 && full.trades.length < 200, `a few trades, not one a bar: ${full.trades.length}`);
  assert.ok(quick, 'the quick walk takes these signals');
  for (const kind of KINDS) {
    const typed = signals(kind);
    assert.deepEqual(walked(bt.walk(typed, ROWS, EURUSD)), full, `${kind.name}, the full walk`);
    assert.deepEqual(walked(bt.quickWalk(typed, ROWS, EURUSD)), quick, `${kind.name}, the quick walk`);
  }
  const none = signals(Uint8Array);
  none.entries[0].when = new Uint8Array(ROWS.length);
  assert.equal(bt.walk(none, ROWS, EURUSD).trades.length, 0, 'an all-zero Uint8Array is never on');
  assert.equal(bt.quickWalk(none, ROWS, EURUSD).trades.length, 0);
});

// Stand-in grid workers: what the page posts is cloned as a browser clones it, and walked with the
// real walk.
class Stand {
  addEventListener(kind, fn) { if (kind === 'message') this.say = fn; }
  terminate() {}
  postMessage(m, moved = []) {
    const c = structuredClone(m, { transfer: moved });
    if (c.op === 'rows') {
      this.rows = Array.from(c.cols.t, (t, i) => ({ t, o: c.cols.o[i], h: c.cols.h[i], l: c.cols.l[i], c: c.cols.c[i], sp: c.cols.sp[i] }));
      this.opts = c.opts;
      return;
    }
    if (c.op !== 'cell') return;
    setTimeout(() => {
      try {
        this.say({ data: { id: c.id, row: bt.cellRow(c.signals, this.rows, EURUSD, this.opts, c.params, c.minTrades, bt.SCORES[c.score].of) } });
      } catch (e) {
        this.say({ data: { id: c.id, error: e.message } });
      }
    }, 0);
  }
}

test('a grid search over typed signals ranks its cells as over plain lists, here and in workers', async () => {
  const sweeps = { every: { from: 30, to: 50, step: 10 } };
  const strategy = (kind) => ({ build: (rs, p) => signals(kind, p.every) });
  const want = await bt.optimise(strategy(null), {}, sweeps, ROWS, EURUSD, {}, { minTrades: 1 });
  assert.equal(want.results.length, 3);
  globalThis.Worker = Stand;
  try {
    for (const kind of KINDS) {
      const here = await bt.optimise(strategy(kind), {}, sweeps, ROWS, EURUSD, {}, { minTrades: 1 });
      assert.deepEqual(here.results, want.results, `${kind.name}, walked here`);
      const there = await bt.optimise(strategy(kind), {}, sweeps, ROWS, EURUSD, {}, { minTrades: 1, walkCells: (...a) => walkCells(...a, 4) });
      assert.deepEqual(there.results, want.results, `${kind.name}, walked in the grid's workers`);
    }
  } finally {
    delete globalThis.Worker;
  }
});

test('a value that is neither a number nor a list is refused, naming the rule and the value', async () => {
  const n = ROWS.length;
  const VALUES = [['a text', 'yes'], ['an object', { 0: 1 }], ['a truth', true], ['a function', () => 1],
    ['a block of BigInts', new BigInt64Array(4)], ['a DataView', new DataView(new ArrayBuffer(8))],
    ['a Map', new Map([[0, 1]])], ['a Set', new Set([0])], ['a Date', new Date(0)],
    ['an object of a class', new (class Signals { constructor() { this.length = n; this[0] = 1; } })()],
    // a list of 0n read every bar as on, 0n not being 0
    ['a list of 0n', Array(n).fill(0n)], ['a list of BigInts', Array.from({ length: n }, (_, i) => BigInt(i % 2))],
    ['a list holding a text', Array.from({ length: n }, (_, i) => (i === 7 ? '0' : 0))],
    ['a list holding an object', Array.from({ length: n }, (_, i) => (i === 7 ? {} : 1))]];
  const PLACES = [
    ['entries', 'when', /The entry rule "L" has a when that is neither a number nor a list/],
    ['closes', 'dir', /The close rule "\*" has a dir that is neither a number nor a list/],
    ['exits', 'loss', /The exit rule "x" has a loss that is neither a number nor a list/],
  ];
  for (const [what, value] of VALUES) {
    for (const [list, field, said] of PLACES) {
      const sig = signals();
      sig[list][0][field] = value;
      const how = `${what} as the ${field} of ${list}`;
      assert.throws(() => bt.walk(sig, ROWS, EURUSD), said, `${how}, the full walk`);
      assert.throws(() => bt.quickWalk(sig, ROWS, EURUSD), said, `${how}, the quick walk`);
      assert.throws(() => bt.backtest({ build: () => sig }, {}, ROWS, EURUSD), said, `${how}, a back-test`);
    }
  }
  // a rule without an id is named by its place; the refusal carries its sentence for the page's language
  const sig = signals();
  sig.closes = [{ dir: 0, when: 1 }, { dir: 'both', when: 1 }];
  const err = (() => { try { bt.walk(sig, ROWS, EURUSD); } catch (e) { return e; } })();
  assert.equal(err.message, 'The close rule #2 has a dir that is neither a number nor a list with one value per bar.');
  assert.equal(err.key, bt.CLOSE_NOT_READ);
  assert.deepEqual(err.values, { rule: '#2', field: 'dir' });
  // refused on the page before a worker gets it, with its key kept
  globalThis.Worker = Stand;
  try {
    for (const [what, value] of VALUES) {
      const bad = { build: () => ({ entries: [{ id: 'L', dir: 1, when: value }] }) };
      await assert.rejects(bt.optimise(bad, {}, { every: { from: 30, to: 40, step: 10 } }, ROWS, EURUSD, {}, { walkCells: (...a) => walkCells(...a, 4) }),
        (e) => e.key === bt.ENTRY_NOT_READ && e.values.rule === '"L"' && e.values.field === 'when', `${what}, a grid in workers`);
      await assert.rejects(bt.runBacktest(bad, {}, ROWS, EURUSD, {}, async () => assert.fail('walked elsewhere')), (e) => e.key === bt.ENTRY_NOT_READ, what);
    }
  } finally {
    delete globalThis.Worker;
  }
  // absent values and plain numbers stay what they were
  const fine = signals();
  Object.assign(fine.exits[0], { stop: null, limit: undefined, trail: 0, when: undefined });
  assert.doesNotThrow(() => bt.walk(fine, ROWS, EURUSD));
});

test('a list of numbers, truths and nothings, or a block of any kind, reads as the plain list it holds', () => {
  const n = ROWS.length;
  const READ = [['a copy', (xs) => xs.slice()], ['a Float64Array', (xs) => Float64Array.from(xs)], ['an Int16Array', (xs) => Int16Array.from(xs)],
    ['a list with nothing for 0', (xs) => xs.map((x) => (x === 0 ? null : x))], ['a list with a hole for 0', (xs) => xs.map((x) => (x === 0 ? undefined : x))],
    // what lies past the bars is never read
    ['a list with a BigInt past the bars', (xs) => [...xs, 0n]]];
  for (const [list, field] of [['entries', 'when'], ['entries', 'dir'], ['closes', 'when'], ['closes', 'dir'], ['exits', 'loss']]) {
    const sig = signals();
    const v = sig[list][0][field];
    sig[list][0][field] = Array.isArray(v) ? v : Array(n).fill(v);
    const base = sig[list][0][field], full = walked(bt.walk(sig, ROWS, EURUSD)), quick = walked(bt.quickWalk(sig, ROWS, EURUSD));
    for (const [what, made] of READ) {
      sig[list][0][field] = made(base);
      assert.deepEqual(walked(bt.walk(sig, ROWS, EURUSD)), full, `${what} as the ${field} of ${list}, the full walk`);
      assert.deepEqual(walked(bt.quickWalk(sig, ROWS, EURUSD)), quick, `${what} as the ${field} of ${list}, the quick walk`);
    }
  }
  // a condition's truths are its ones and zeros
  const sig = signals();
  const full = walked(bt.walk(sig, ROWS, EURUSD));
  sig.entries[0].when = sig.entries[0].when.map(Boolean);
  assert.deepEqual(walked(bt.walk(sig, ROWS, EURUSD)), full);
});
