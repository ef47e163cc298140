// The grid's workers on the page's side, against stand-in workers that walk with the real walk:
// the cells spread over several, each answered by its own id, and all let go when the search ends.
import test from 'node:test';
import assert from 'node:assert/strict';
import * as bt from '../../web/backtest.js';
import { walkCells, walkOne, workersFor, MOST_WORKERS, openPool, closePool } from '../../web/gridwalk.js';

const EURUSD = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, contract: 100000, has_spread: true };

class Stand {
  static all = [];
  constructor() { this.heard = []; this.cells = 0; this.ended = false; Stand.all.push(this); }
  addEventListener(kind, fn) { if (kind === 'message') this.say = fn; }
  terminate() { this.ended = true; }
  postMessage(m) {
    const c = structuredClone(m);
    if (c.op === 'rows') {
      this.rows = Array.from(c.cols.t, (t, i) => ({ t, o: c.cols.o[i], h: c.cols.h[i], l: c.cols.l[i], c: c.cols.c[i], sp: c.cols.sp[i] }));
      this.opts = c.opts;
      this.given = (this.given || 0) + 1;
      return;
    }
    if (c.op === 'terms') {
      this.opts = c.opts;
      return;
    }
    this.cells++;
    // answered later and out of order: the slower the smaller the id
    setTimeout(() => {
      const row = bt.cellRow(c.signals, this.rows, EURUSD, this.opts, c.params, c.minTrades, bt.SCORES[c.score].of);
      this.say({ data: { id: c.id, row } });
    }, 20 - (c.id % 5) * 4);
  }
}

test('a search spread over several grid workers ranks its cells as one walked here', async () => {
  assert.deepEqual([1, 2, 3, 8, 15, 64].map(workersFor), [1, 1, 1, MOST_WORKERS, MOST_WORKERS, MOST_WORKERS]);
  assert.equal(workersFor(undefined), 1);
  globalThis.Worker = Stand;
  try {
    let s = 9;
    const rnd = () => ((s = (Math.imul(s, 1103515245) + 12345) >>> 0) / 4294967296);
    let c = 110000;
    const rows = Array.from({ length: 3000 }, (_, i) => { const o = c; c += Math.round((rnd() - 0.5) * 150); return { t: 1704067200 + i * 60, o, h: Math.max(o, c) + 5, l: Math.min(o, c) - 5, c, sp: 8 }; });
    const strategy = {
      build: (rs, p) => ({
        entries: [{ id: 'L', dir: 1, when: Float64Array.from(rs, (r, i) => (i % p.every === 0 ? 1 : 0)) }],
        exits: [{ id: 'X', from: 'L', when: 1, loss: p.loss, profit: 2 * p.loss }],
      }),
    };
    const sweeps = { every: { from: 50, to: 90, step: 10 }, loss: { from: 100, to: 300, step: 100 } };
    const here = await bt.optimise(strategy, {}, sweeps, rows, EURUSD, {}, { minTrades: 1 });
    let steps = 0;
    const there = await bt.optimise(strategy, {}, sweeps, rows, EURUSD, {}, {
      minTrades: 1, onStep: (i, n) => { steps++; assert.ok(i <= n); },
      walkCells: (...a) => walkCells(...a, 8),
    });
    assert.deepEqual(there.results, here.results);
    assert.equal(steps, 15);
    assert.equal(Stand.all.length, 6, 'as many workers as the cores allow');
    assert.ok(Stand.all.filter((w) => w.cells > 0).length > 1, 'the cells are spread');
    assert.ok(Stand.all.every((w) => w.ended), 'every worker is let go');
  } finally {
    delete globalThis.Worker;
  }
});

test('one back-test walked in a worker of its own makes the figures and positions of one walked here', async () => {
  class Once extends Stand {
    postMessage(m) {
      const c = structuredClone(m);
      if (c.op !== 'walk') return super.postMessage(m);
      setTimeout(() => this.say({ data: { id: c.id, row: structuredClone(bt.quickWalk(c.signals, this.rows, EURUSD, this.opts) || bt.walk(c.signals, this.rows, EURUSD, this.opts)) } }), 1);
    }
  }
  Stand.all.length = 0;
  globalThis.Worker = Once;
  try {
    let c = 110000;
    const rows = Array.from({ length: 3000 }, (_, i) => { const o = c; c += ((i * 7919) % 301) - 150; return { t: 1704067200 + i * 60, o, h: Math.max(o, c) + 5, l: Math.min(o, c) - 5, c, sp: 8 }; });
    const strategy = { build: (rs) => ({ entries: [{ id: 'L', dir: 1, when: Float64Array.from(rs, (_, i) => (i % 40 === 0 ? 1 : 0)) }], exits: [{ id: 'X', from: 'L', when: 1, loss: 200, profit: 400 }] }) };
    const here = await bt.runBacktest(strategy, {}, rows, EURUSD, {});
    const there = await bt.runBacktest(strategy, {}, rows, EURUSD, {}, (signals, rs, inst, opts) => walkOne(signals, rs, inst, opts, bt.rowColumns(rs)));
    assert.ok(here.trades.length > 10);
    // `run` is each account's own random name
    const plain = (x) => JSON.parse(JSON.stringify(x, (k, v) => (k === 'run' ? undefined : v)));
    assert.deepEqual(plain(there), plain(here));
    assert.equal(Object.getPrototypeOf(there.trades[0]), Object.getPrototypeOf(here.trades[0]), 'positions again');
    assert.equal(there.trades[0].isBuy, true);
    assert.ok(Stand.all.length === 1 && Stand.all[0].ended, 'the worker is let go');
  } finally {
    delete globalThis.Worker;
  }
});

test('the workers kept while the lab is open serve search after search, given the rows once', async () => {
  Stand.all.length = 0;
  globalThis.Worker = Stand;
  try {
    let c = 110000;
    const rows = Array.from({ length: 3000 }, (_, i) => { const o = c; c += ((i * 4973) % 241) - 120; return { t: 1704067200 + i * 60, o, h: Math.max(o, c) + 5, l: Math.min(o, c) - 5, c, sp: 8 }; });
    const strategy = {
      build: (rs, p) => ({
        entries: [{ id: 'L', dir: 1, when: Float64Array.from(rs, (r, i) => (i % p.every === 0 ? 1 : 0)) }],
        exits: [{ id: 'X', from: 'L', when: 1, loss: p.loss, profit: 2 * p.loss }],
      }),
    };
    const sweeps = { every: { from: 40, to: 100, step: 15 }, loss: { from: 100, to: 300, step: 100 } };
    await openPool(8);
    assert.equal(Stand.all.length, 6);
    const there = (opts, more = {}) => bt.optimise(strategy, {}, sweeps, rows, EURUSD, opts, { minTrades: 1, walkCells: (...a) => walkCells(...a, 8), ...more });
    // a search stopped after its third cell: its cells still under way answer nobody
    await assert.rejects(there({}, { onStep: (i) => { if (i === 3) throw new Error('stopped'); } }), { message: 'stopped' });
    for (const opts of [{}, { lots: 0.3, balance: 5000 }]) {
      const here = await bt.optimise(strategy, {}, sweeps, rows, EURUSD, opts, { minTrades: 1 });
      assert.deepEqual((await there(opts)).results, here.results, JSON.stringify(opts));
    }
    assert.equal(Stand.all.length, 6, 'no worker started by a search');
    assert.ok(Stand.all.every((w) => w.given === 1 && !w.ended), 'each given the rows once, and kept');
    const other = rows.slice(0, 2000);
    assert.deepEqual((await there({}, {})).results.length, 15);
    await bt.optimise(strategy, {}, sweeps, other, EURUSD, {}, { minTrades: 1, walkCells: (...a) => walkCells(...a, 8) });
    assert.ok(Stand.all.every((w) => w.given === 2), 'other rows are given again');
    closePool();
    assert.ok(Stand.all.every((w) => w.ended), 'let go with the lab');
  } finally {
    closePool();
    delete globalThis.Worker;
  }
});

test('a search over rows changed since the last search walks the rows as they are now', async () => {
  let c = 110000;
  const rows = Array.from({ length: 2000 }, (_, i) => { const o = c; c += ((i * 7919) % 201) - 100; return { t: 1704067200 + i * 60, o, h: Math.max(o, c) + 5, l: Math.min(o, c) - 5, c, sp: 8 }; });
  const strategy = { build: (rs, p) => ({ entries: [{ id: 'L', dir: 1, when: Float64Array.from(rs, (r, i) => (i % p.every === 0 ? 1 : 0)) }], exits: [{ id: 'X', from: 'L', when: 1, loss: 150, profit: 300 }] }) };
  const sweeps = { every: { from: 30, to: 60, step: 10 } };
  const search = (rs) => bt.optimise(strategy, {}, sweeps, rs, EURUSD, {}, { minTrades: 1 });
  await search(rows);
  for (const change of [(rs) => rs.push({ ...rs[rs.length - 1], t: rs[rs.length - 1].t + 60 }), (rs) => { rs[901] = { ...rs[901], o: rs[901].o + 400, h: rs[901].h + 400 }; }]) {
    change(rows);
    assert.deepEqual((await search(rows)).results, (await search(rows.slice())).results);
  }
});
