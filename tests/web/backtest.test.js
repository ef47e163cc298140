import test from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import * as bt from '../../web/backtest.js';
import { ticketCounter, setTicketCounter } from '../../web/sim.js';

const EURUSD = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, contract: 100000, has_spread: false };
const H = 3600, T0 = 1735689600; // 2025-01-01 00:00 UTC, a Wednesday

// Flat bars at 1000 with a 10-point spread, changed where a case needs a path.
function rows(n, change = {}) {
  const out = [];
  for (let i = 0; i < n; i++) out.push({ t: T0 + i * H, o: 1000, h: 1005, l: 995, c: 1000, sp: 10, v: 1, ...(change[i] || {}) });
  return out;
}
const on = (n, at) => Array.from({ length: n }, (_, i) => (at.includes(i) ? 1 : 0));
const run = (signals, rs, opts = {}) => bt.walk(signals, rs, EURUSD, { spread: 0, ...opts });

test('the walk on hand-made bars', async (t) => {
  await t.test('an entry signalled on the last row is never made', () => {
    const r = run({ entries: [{ id: 'L', dir: 1, when: on(12, [11]) }] }, rows(12));
    assert.equal(r.trades.length, 0);
    assert.equal(r.bars, 12);
  });

  await t.test('a stop is filled at the next open and can be hit within that same bar', () => {
    const rs = rows(12, { 3: { o: 1000, h: 1020, l: 900, c: 950 } });
    const r = run({ entries: [{ id: 'L', dir: 1, when: on(12, [2]) }], exits: [{ id: 'x', from: 'L', loss: 100 }] }, rs);
    assert.equal(r.trades.length, 1);
    const p = r.trades[0];
    assert.equal(p.open, 1010, 'bought at the ask of the next open');
    assert.equal(p.openTime, rs[3].t);
    assert.equal(p.sl, 910);
    assert.equal(p.closeTime, rs[3].t, 'stopped within the bar it was filled in');
    assert.equal(p.close, 910);
    assert.equal(p.risk, 100);
    assert.equal(p.comment, 'L');
  });

  await t.test('reverse closes the long and opens the short at one open', () => {
    const r = run({ entries: [{ id: 'L', dir: 1, when: on(12, [1]) }, { id: 'S', dir: -1, when: on(12, [4]) }] }, rows(12));
    const [long, short] = r.trades;
    assert.equal(long.reason, 'reverse');
    assert.equal(long.closeTime, T0 + 5 * H);
    assert.equal(short.openTime, T0 + 5 * H);
    assert.equal(short.side, -1);
    assert.equal(short.reason, 'end of test');
    assert.equal(short.close, 1010, 'a short ends at the last close plus the spread');
  });

  await t.test('a third long under maxOpen 2 is skipped and not counted as blocked', () => {
    const r = run({ entries: [{ id: 'L', dir: 1, when: on(12, [1, 3, 5]) }] }, rows(12), { reverse: false, maxOpen: 2 });
    assert.equal(r.trades.length, 2);
    assert.equal(r.blocked, 0);
  });

  await t.test('risk sizing without a stop trades the fixed size and counts it unsized', () => {
    const r = run({ entries: [{ id: 'L', dir: 1, when: on(12, [1]) }] }, rows(12), { sizing: 'risk', lots: 0.3 });
    assert.equal(r.trades[0].lots, 0.3);
    assert.equal(r.unsized, 1);
    const sized = run({ entries: [{ id: 'L', dir: 1, when: on(12, [1]) }], exits: [{ from: '*', loss: 100 }] }, rows(12), { sizing: 'risk', riskPct: 1 });
    assert.equal(sized.trades[0].lots, 1, '1% of 10000 over 100 points of a 1-dollar point');
    assert.equal(sized.unsized, 0);
  });

  await t.test("a close with id '*' and dir -1 closes only the shorts", () => {
    const sig = { entries: [{ id: 'L', dir: 1, when: on(12, [1]) }, { id: 'S', dir: -1, when: on(12, [1]) }], closes: [{ id: '*', dir: -1, when: on(12, [4]) }] };
    const r = run(sig, rows(12), { reverse: false });
    const short = r.trades.find((p) => p.side === -1), long = r.trades.find((p) => p.side === 1);
    assert.equal(short.reason, 'signal');
    assert.equal(short.closeTime, T0 + 5 * H);
    assert.equal(long.reason, 'end of test');
  });

  await t.test('an exit without when sets only the entry it rides with; one on every bar moves every open stop', () => {
    const sig = (when) => ({ entries: [{ id: 'L', dir: 1, when: on(14, [1, 5]) }], exits: [{ from: 'L', loss: 50 }, { from: 'L', stop: 700, when }] });
    const fixed = run(sig(undefined), rows(14), { reverse: false, maxOpen: 2 });
    assert.deepEqual(fixed.trades.map((p) => p.sl), [960, 960]);
    const moving = run(sig(1), rows(14), { reverse: false, maxOpen: 2 });
    assert.deepEqual(moving.trades.map((p) => p.sl), [700, 700]);
  });

  await t.test('a refused entry is blocked under its reason', () => {
    const r = run({ entries: [{ id: 'L', dir: 1, when: on(12, [1]) }] }, rows(12), { lots: 5000 });
    assert.equal(r.trades.length, 0);
    assert.equal(r.blocked, 1);
    assert.deepEqual(r.refused, { 'not enough free margin': 1 });
  });
});

test('the ticket counter is the same after a walk, also one that raised', () => {
  setTicketCounter(77);
  const many = { entries: [{ id: 'L', dir: 1, when: 1 }], closes: [{ id: 'L', when: on(20, [2, 4, 6, 8]) }] };
  const was = bt.setWalkLimits({ mostTrades: 1 });
  try {
    assert.throws(() => run(many, rows(20), { reverse: false }), { message: bt.WALK_TOO_MANY });
    assert.equal(ticketCounter(), 77);
    let clock = 0;
    bt.setWalkLimits({ mostTrades: bt.WALK_MOST_TRADES, mostMs: 1000, now: () => (clock += 600) });
    assert.throws(() => run(many, rows(600)), { message: bt.WALK_TOO_LONG });
    assert.equal(ticketCounter(), 77);
  } finally {
    bt.setWalkLimits(was);
  }
  const r = run(many, rows(20), { reverse: false });
  assert.equal(r.trades[0].ticket, 1, 'the walk numbers its own positions from 1');
  assert.equal(ticketCounter(), 77);
});

test('backtest adds the statistics, the curve and the deepest fall', () => {
  const rs = rows(12, { 4: { o: 1000, h: 1000, l: 800, c: 900 }, 5: { o: 900, h: 1200, l: 900, c: 1150 }, 6: { o: 1150, h: 1160, l: 1140, c: 1150 } });
  const strat = { build: (r, p) => ({ entries: [{ id: 'L', dir: 1, when: on(r.length, [p.at]) }], closes: [{ id: 'L', when: on(r.length, [5]) }] }) };
  const r = bt.backtest(strat, { at: 2 }, rs, EURUSD, { spread: 0, lots: 1 });
  assert.equal(r.stats.trades, 1);
  assert.ok(Math.abs(r.stats.net - 140) < 1e-6, 'bought at 1010, sold at the next open 1150, 1 dollar a point');
  assert.ok(r.worstFall >= 210 - 1e-6, 'the fall inside an open position counts');
  assert.equal(r.stats.maxDrawdown, r.worstFall);
  assert.deepEqual(r.curve.map((p) => Math.round(p.equity)), [10000, 10140]);
  assert.deepEqual(r.params, { at: 2 });
});

test('a back-test\'s summary is the one of its positions as the account keeps them', async () => {
  const { summarise } = await import('../../web/journal.js');
  // wins, losses, stops and targets, both sides, with commission: every figure of the summary moves
  let c = 100000, s = 7;
  const rnd = () => ((s = (Math.imul(s, 1103515245) + 12345) >>> 0) / 4294967296);
  const rs = Array.from({ length: 3000 }, (_, i) => { const o = c; c += Math.round((rnd() - 0.5) * 60); return { t: T0 + i * 60, o, h: Math.max(o, c) + 4, l: Math.min(o, c) - 4, c, sp: 3, v: 1 }; });
  const strat = { build: () => ({ entries: [{ id: 'L', dir: 1, when: on(rs.length, rs.map((_, i) => i).filter((i) => i % 37 === 0)) }, { id: 'S', dir: -1, when: on(rs.length, rs.map((_, i) => i).filter((i) => i % 53 === 9)) }], exits: [{ id: 'x', from: '*', loss: 40, profit: 70 }] }) };
  const opts = { spread: 0, commission: 5, reverse: false, maxOpen: 2 };
  const r = bt.backtest(strat, {}, rs, EURUSD, opts);
  assert.ok(r.trades.length > 50 && r.trades.some((t) => t.reason === 'sl') && r.trades.some((t) => t.reason === 'tp'));
  assert.ok(!Object.prototype.hasOwnProperty.call(Object.getPrototypeOf(r.trades[0]), 'profit') && Object.getPrototypeOf(r.trades[0]) !== Object.prototype, 'the account\'s own records');
  const want = summarise(r.trades, 10000);
  for (const [k, v] of Object.entries(want)) if (!['maxDrawdown', 'maxDrawdownPct', 'recovery'].includes(k)) assert.deepEqual(r.stats[k], v, k);
});

test('the grid', () => {
  const cells = (s) => bt.grid(s, { k: 99 }).map((c) => c.k);
  assert.deepEqual(cells({ k: { from: 10, to: 12, step: 0.5 } }), [10, 10.5, 11, 11.5, 12]);
  assert.deepEqual(cells({ k: { from: 1, to: 3, step: 0 } }), [1, 2, 3], 'a step of 0 counts as 1');
  assert.deepEqual(cells({ k: { from: 5, to: 4, step: 1 } }), [99], 'a range backwards keeps the base');
  const two = bt.grid({ a: { from: 1, to: 3, step: 1 }, b: { from: 1, to: 4, step: 1 } }, {});
  assert.equal(two.length, 12);
  assert.deepEqual(two.slice(0, 5).map((c) => [c.a, c.b]), [[1, 1], [1, 2], [1, 3], [1, 4], [2, 1]]);
  assert.equal(bt.gridSize({ a: { from: 1, to: 3, step: 1 }, b: { from: 1, to: 4, step: 1 } }), 12);
  assert.equal(bt.gridSize({ k: { from: 10, to: 12, step: 0.5 } }), 5);
});

test('narrowed cuts the earlier settings first', () => {
  const cases = [
    [{ a: { from: 1, to: 100, step: 1 }, b: { from: 1, to: 50, step: 1 } }, [60, 50]],
    [{ a: { from: 1, to: 20, step: 1 }, b: { from: 1, to: 20, step: 1 }, c: { from: 1, to: 20, step: 1 } }, [7, 20, 20]],
    [{ a: { from: 1, to: 1, step: 1 }, b: { from: 0, to: 9999, step: 1 }, c: { from: 1, to: 3, step: 1 } }, [1, 1000, 3]],
    [{ a: { from: 1, to: 10, step: 1 } }, [10]],
  ];
  for (const [sweeps, want] of cases) {
    const n = bt.narrowed(sweeps, bt.CAP);
    assert.deepEqual(Object.values(n).map((s) => bt.gridSize({ s })), want, JSON.stringify(want));
    assert.ok(bt.gridSize(n) <= bt.CAP);
  }
});

const nothing = { build: () => ({ entries: [] }) };
const everyOther = { build: (r) => ({ entries: [{ id: 'L', dir: 1, when: r.map((_, i) => i % 2) }, { id: 'S', dir: -1, when: r.map((_, i) => 1 - (i % 2)) }] }) };

test('optimise: the cap, the best and the plateau note', async () => {
  const steps = [];
  const big = await bt.optimise(nothing, {}, { k: { from: 1, to: 3001, step: 1 } }, rows(12), EURUSD, {}, { onStep: (d, n) => { if (d === 1 || d === n) steps.push([d, n]); } });
  assert.equal(big.tested, 3000);
  assert.equal(big.truncated, true);
  assert.equal(big.dropped, 1);
  assert.deepEqual(steps, [[1, 3000], [3000, 3000]]);
  assert.equal(big.best, null, 'with minTrades 30 nothing scores');
  assert.equal(big.plateau, null);
  for (const [cells, top] of [[25, 3], [15, 3], [100, 10]]) {
    const r = await bt.optimise(everyOther, {}, { k: { from: 1, to: cells, step: 1 } }, rows(12), EURUSD, {}, { minTrades: 0, score: 'net' });
    assert.equal(r.plateau.inTop, top, String(cells));
    assert.equal(r.best, r.results[0]);
  }
  await assert.rejects(bt.optimise(nothing, {}, { k: { from: 1, to: 5, step: 1 } }, rows(12), EURUSD, {}, { onStep: () => { throw new Error('stop'); } }), { message: 'stop' });
});

test('walk forward: its windows and its refusal', async () => {
  await assert.rejects(bt.walkForward(everyOther, {}, { k: { from: 1, to: 2, step: 1 } }, rows(999), EURUSD, {}, {}), { message: bt.TOO_FEW_TO_WALK });
  let lets = 0;
  const r = await bt.walkForward(everyOther, {}, { k: { from: 1, to: 2, step: 1 } }, rows(1000), EURUSD, {}, { minTrades: 1, onLet: () => { lets++; } });
  assert.equal(r.windows, 5);
  assert.deepEqual(r.legs.map((l) => [l.trainBars, l.testBars]), Array(5).fill([140, 60]));
  assert.equal(lets, 10, 'onLet after every cell of every grid');
  for (const l of r.legs) assert.ok(r.trades.filter((t) => t.session === 'window ' + l.window).every((t) => t.openTime >= l.testFrom));
  assert.ok(r.trades.some((t) => t.carried), 'the position open across each split is carried');
  assert.equal(r.stats.trades, r.trades.length, 'trades of different windows are never joined');
});

test('Mulberry32 from seed 1 gives the public algorithm\'s first outputs', () => {
  const r = bt.mulberry32(1);
  assert.deepEqual([r(), r(), r()].map((x) => x * 4294967296), [2693262067, 11749833, 2265367787]);
});

test('shuffled history keeps the first row, the times, and repeats for one seed', () => {
  const rs = rows(50, Object.fromEntries(Array.from({ length: 50 }, (_, i) => [i, { o: 1000 + i * 3, h: 1010 + i * 3, l: 990 + i * 3, c: 1002 + i * 3 }])));
  const a = bt.shuffleBars(rs, 5), b = bt.shuffleBars(rs, 5), c = bt.shuffleBars(rs, 6);
  assert.deepEqual(a, b);
  assert.notDeepEqual(a, c);
  assert.deepEqual(a[0], rs[0]);
  assert.deepEqual(a.map((r) => r.t), rs.map((r) => r.t));
  for (const r of a) assert.ok(r.h >= Math.max(r.o, r.c) && r.l <= Math.min(r.o, r.c) && r.l > 0);
});

test('the noise control measures the real run against shuffled ones', async () => {
  const rs = rows(60, Object.fromEntries(Array.from({ length: 60 }, (_, i) => [i, { o: 1000 + (i % 7) * 9, h: 1080, l: 950, c: 1000 + ((i * 3) % 11) * 7 }])));
  const r = await bt.nullControl(everyOther, {}, rs, EURUSD, {}, { runs: 5 });
  assert.equal(r.runs.length, 5);
  assert.ok(r.percentile >= 0 && r.percentile <= 100);
  assert.equal(r.real.trades, (await bt.runBacktest(everyOther, {}, rs, EURUSD, {})).stats.trades);
});

test('market states against pandas rolling means', () => {
  const py = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
  const rs = [];
  let c = 10000;
  const random = bt.mulberry32(9);
  for (let i = 0; i < 400; i++) {
    const o = c + Math.round((random() - 0.5) * 20);
    c = o + Math.round((random() - 0.5) * 80);
    rs.push({ t: T0 + i * H, o, h: Math.max(o, c) + Math.round(random() * 30), l: Math.min(o, c) - Math.round(random() * 30), c, sp: 1, v: 0 });
  }
  const script = `
import json, sys
import pandas as pd
r = pd.DataFrame(json.load(sys.stdin))
pc = r.c.shift(1)
tr = pd.concat([r.h, pc], axis=1).max(axis=1, skipna=False) - pd.concat([r.l, pc], axis=1).min(axis=1, skipna=False)
atr = tr.rolling(14).mean()
trend = r.c.rolling(200).mean()
out = lambda s: [None if pd.isna(x) else float(x) for x in s]
print(json.dumps({'atr': out(atr), 'trend': out(trend)}))`;
  const p = spawnSync(py, ['-c', script], { input: JSON.stringify(rs), encoding: 'utf8' });
  assert.equal(p.status, 0, p.stderr);
  const want = JSON.parse(p.stdout);
  const got = bt.stateLines(rs);
  for (const k of ['atr', 'trend']) {
    assert.equal(got[k].length, want[k].length);
    got[k].forEach((v, i) => {
      if (want[k][i] === null) assert.equal(v, null, `${k} ${i}`);
      else assert.ok(Math.abs(v - want[k][i]) < 1e-6, `${k} ${i}: ${v} vs ${want[k][i]}`);
    });
  }
  const marks = bt.regimes(rs);
  assert.ok(marks.slice(0, 14).every((m) => m.volatility === '—'));
  assert.ok(marks[14].volatility !== '—');
  assert.ok(marks.slice(0, 199).every((m) => m.trend === '—'));
  assert.equal(marks[199].trend, rs[199].c > want.trend[199] ? 'above trend' : 'below trend');
  assert.deepEqual([marks[0].day, marks[0].session, marks[8].session, marks[13].session], ['Wed', 'Asia', 'London', 'Overlap']);
});

test('dna files each trade by the state known when it was taken', () => {
  const rs = rows(30);
  const trades = [
    { side: 1, openTime: T0, closeTime: T0 + H, profit: 5, lots: 0.1, ticket: 1 },
    { side: -1, openTime: T0 + 20 * H + 60, closeTime: T0 + 21 * H, profit: -3, lots: 0.1, ticket: 2 },
  ];
  const d = bt.dna(trades, rs);
  const name = (axis) => d.axes[axis].map((g) => g.name);
  assert.ok(name('volatility').includes('—'), 'the trade on the first row has no volatility');
  assert.ok(name('trend').includes('—'));
  assert.deepEqual(name('direction'), ['long', 'short']);
  assert.deepEqual(name('hour').sort(), ['00:00', '20:00']);
  assert.equal(d.total.trades, 2);
  assert.deepEqual(d.best, [], 'no group has the 8 trades a ranking needs');
});
