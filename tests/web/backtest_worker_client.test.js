// Back-tests walked and figured in the back-test worker, against the ones walked on the page: the
// real worker module behind a stand-in for the browser's Worker, every message cloned (and what is
// moved, moved) as the browser does it.
import test from 'node:test';
import assert from 'node:assert/strict';
import * as bt from '../../web/backtest.js';
import { walkAway, giveRows } from '../../web/backtest_worker_client.js';

const EURUSD = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, contract: 100000, has_spread: true };

// the worker's side: its `self`, whose messages reach the stand-in's page listener
const heard = [];
let toPage = null;
globalThis.self = {
  addEventListener: (kind, fn) => { if (kind === 'message') heard.push(fn); },
  postMessage: (m) => { const c = structuredClone(m); setTimeout(() => toPage({ data: c }), 0); },
};
await import('../../web/backtest-worker.js');
const { TRADES_A_TASK } = await import('../../web/backtest_trades.js');

class Stand {
  static all = [];
  constructor() { this.ended = false; this.pieces = 0; this.ops = []; Stand.all.push(this); }
  addEventListener(kind, fn) {
    if (kind === 'error') this.fail = fn;
    if (kind !== 'message') return;
    toPage = (e) => { if (Array.isArray(e.data.trades)) this.pieces++; if (!this.ended) fn(e); };
  }
  terminate() { this.ended = true; }
  postMessage(m, moved = []) {
    const c = structuredClone(m, { transfer: moved });
    this.ops.push(c.op);
    setTimeout(() => { for (const fn of heard) fn({ data: c }); }, 0);
  }
}

function minutes(n) {
  let c = 110000;
  return Array.from({ length: n }, (_, i) => { const o = c; c += ((i * 7919) % 301) - 150; return { t: 1704067200 + i * 60, o, h: Math.max(o, c) + 5, l: Math.min(o, c) - 5, c, sp: 8, v: 1 }; });
}
const plain = (x) => JSON.parse(JSON.stringify(x, (k, v) => (k === 'run' ? undefined : v === Infinity ? 'Infinity' : v)));
const strategy = {
  build: (rs, p) => ({
    entries: [{ id: 'L', dir: 1, when: Float64Array.from(rs, (_, i) => (i % p.every === 0 ? 1 : 0)) }, { id: 'S', dir: -1, when: rs.map((_, i) => (i % 29 === 5 ? 1 : 0)) }],
    exits: [{ id: 'X', from: '*', when: 1, loss: 60, profit: 120 }],
  }),
};

// Field by field, in order, each value the same (a list by its contents); the random name aside.
function sameRecords(got, want) {
  assert.equal(got.length, want.length);
  for (let i = 0; i < want.length; i++) {
    assert.deepEqual(Object.keys(got[i]), Object.keys(want[i]), `trade ${i}: its fields`);
    for (const k of Object.keys(want[i])) {
      if (k === 'run') continue;
      const a = got[i][k], b = want[i][k];
      if (Array.isArray(b)) assert.deepEqual(a, b, `trade ${i}: ${k}`);
      else assert.ok(Object.is(a, b), `trade ${i}: ${k} ${a} against ${b}`);
    }
  }
}

test('trades as columns are made again exactly; a list of another shape is not put in columns', async () => {
  const { tradeColumns, tradesFrom } = await import('../../web/backtest_trades.js');
  const { Position } = await import('../../web/sim_records.js');
  const { ticketCounter, setTicketCounter } = await import('../../web/sim.js');
  const kept = ticketCounter();
  const ps = [0, 1, 2].map(() => new Position({ symbol: 'EURUSD', side: -1, lots: 0.1, open: 110000, openTime: 60 }));
  setTicketCounter(kept);
  // values of every kind a field holds: a negative zero, a NaN, a flag, a list, a field set on one only
  Object.assign(ps[0], { close: -0, profit: NaN, after: false, charges: [{ t: 1, money: -2 }], walkedTo: 120, reason: 'sl' });
  Object.assign(ps[1], { isolated: true, entryFee: 0.5, comment: 'L', note: 'a note' });
  ps[2].swap = -1.25;
  const tc = tradeColumns(ps);
  const back = tradesFrom(structuredClone(tc), 0, 3, Position.prototype);
  sameRecords(back, ps);
  assert.equal(back[0].isBuy, false, 'made on the prototype given');
  assert.deepEqual(tradesFrom(tc, 1, 3, Position.prototype).map((t) => t.ticket), [ps[1].ticket, ps[2].ticket]);
  assert.equal(tradeColumns([...ps, { ...ps[0], extra: 1 }]), null);
  assert.equal(tradeColumns([{ ...ps[0] }].map(({ hist, ...rest }) => rest)), null);
});

test('back-tests walked and figured in the worker are the ones walked on the page', async () => {
  globalThis.Worker = Stand;
  Stand.all.length = 0;
  try {
    const rows = minutes(30000);
    const cols = bt.rowColumns(rows);
    const opts = { balance: 1e6 };
    for (const every of [5, 7]) {
      const here = await bt.runBacktest(strategy, { every }, rows, EURUSD, opts);
      const there = await bt.runBacktest(strategy, { every }, rows, EURUSD, opts, (signals, rs, inst, o, params) => walkAway(signals, cols, inst, o, params));
      assert.ok(here.trades.length > TRADES_A_TASK * 2, 'the trades are made in several tasks');
      assert.ok(here.trades.some((t) => t.reason === 'sl') && here.trades.some((t) => t.reason === 'tp'));
      assert.deepEqual(plain(there), plain(here), `every ${every}`);
      assert.equal(Object.getPrototypeOf(there.trades[0]), Object.getPrototypeOf(here.trades[0]), 'positions again');
      sameRecords(there.trades, here.trades);
    }
    assert.equal(Stand.all.length, 1, 'one worker for both');
    assert.deepEqual(Stand.all[0].ops, ['rows', 'run', 'run'], 'the rows are given once');
    assert.equal(cols.t.length, rows.length, 'the page\'s columns stay whole');
    // the columns the lab keeps from the bars' answer are those of the rows
    const maker = bt.columnMaker();
    const bars = { n: rows.length, t: rows.map((r) => r.t), o: rows.map((r) => r.o), h: rows.map((r) => r.h), l: rows.map((r) => r.l), c: rows.map((r) => r.c), sp: rows.map((r) => r.sp), v: rows.map((r) => r.v) };
    // in answers of 7000 rows, the last one short
    const again = rows.map((_, i) => { if (i % 7000 === 0) maker.room(7000); maker.add(bars, i); return bt.rowOf(bars, i); });
    const kept = await maker.made(again), made = bt.rowColumns(again);
    for (const k of ['t', 'o', 'h', 'l', 'c', 'sp', 'lo', 'hi']) assert.deepEqual(kept[k], made[k], k);
    assert.ok(giveRows(kept));
    const third = await walkAway(strategy.build(again, { every: 5 }), kept, EURUSD, opts, { every: 5 });
    assert.deepEqual(plain(third), plain(await bt.runBacktest(strategy, { every: 5 }, rows, EURUSD, opts)));
    assert.deepEqual(Stand.all[0].ops, ['rows', 'run', 'run', 'rows', 'run'], 'other columns are given again');
  } finally {
    delete globalThis.Worker;
  }
});

test('a failed walk answers its error; a worker that fails is let go and the next run starts another', async () => {
  globalThis.Worker = Stand;
  const rows = minutes(3000);
  const cols = bt.rowColumns(rows);
  const signals = () => ({ entries: [{ id: 'L', dir: 1, when: rows.map((_, i) => (i % 10 === 0 ? 1 : 0)) }], closes: [{ id: '*', dir: 0, when: rows.map((_, i) => (i % 10 === 5 ? 1 : 0)) }] });
  const was = bt.setWalkLimits({ mostTrades: 3 });
  try {
    await assert.rejects(walkAway(signals(), cols, EURUSD, {}, {}), { message: bt.WALK_TOO_MANY });
  } finally {
    bt.setWalkLimits(was);
  }
  try {
    const n = Stand.all.length, w = Stand.all[n - 1];
    assert.ok(!w.ended, 'a walk\'s error leaves the worker');
    // the worker dies while a walk is on its way
    const lost = walkAway(signals(), cols, EURUSD, {}, {});
    const runs = w.ops.length;
    while (w.ops.length === runs) await new Promise((resolve) => { setImmediate(resolve); });
    w.fail({ message: 'out of memory', preventDefault() {} });
    await assert.rejects(lost, { message: 'out of memory' });
    assert.ok(w.ended);
    const r = await walkAway(signals(), cols, EURUSD, {}, {});
    assert.ok(r.trades.length > 3);
    assert.equal(Stand.all.length, n + 1);
    assert.deepEqual(Stand.all[n].ops, ['rows', 'run'], 'the new worker is given the rows');
  } finally {
    delete globalThis.Worker;
  }
});
