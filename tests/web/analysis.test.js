// The analysis measures, with answers worked by hand or taken from numpy where a figure has an
// outside definition.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import * as A from '../../web/analysis.js';
import * as J from '../../web/journal.js';

const MON = Date.UTC(2024, 0, 1) / 1000;
let ticket = 0;
const pos = (o) => ({ symbol: 'EURUSD', side: 1, lots: 1, open: 100, close: 110, openTime: MON, closeTime: MON + 60, profit: 10, session: 's', ticket: ++ticket, ...o });

test('Kelly from the textbook, and where it has none', () => {
  const cases = [
    ['W 0.6, R 1', { winRate: 60, avgWin: 10, avgLoss: 10 }, 20],
    ['W 0.5, R 2', { winRate: 50, avgWin: 20, avgLoss: 10 }, 25],
    ['wins only', { winRate: 100, avgWin: 20, avgLoss: 0 }, null],
    ['losses only', { winRate: 0, avgWin: 0, avgLoss: 10 }, null],
  ];
  for (const [name, s, want] of cases) {
    const got = A.kellyPct(s);
    if (want === null) assert.equal(got, null, name); else assert.ok(Math.abs(got - want) < 1e-9, name);
  }
  const few = Array.from({ length: 99 }, () => pos({}));
  assert.equal(A.kellyShown(few, { winRate: 60, avgWin: 10, avgLoss: 10 }), null);
});

test('SQN against numpy, the square root counting at most 100 trades', () => {
  const rs = Array.from({ length: 150 }, (_, i) => ((i * 37) % 11) / 3 - 1);
  const trades = rs.map((r) => pos({ risk: 30, close: 100 + r * 30 }));
  const py = 'import json,sys,numpy as np\nr=np.array(json.load(sys.stdin))\nprint(float(np.mean(r)/np.std(r, ddof=1)*np.sqrt(min(len(r),100))))';
  const want = Number(execFileSync('/usr/bin/python3', ['-c', py], { input: JSON.stringify(trades.map(J.rMultiple)) }).toString());
  assert.ok(Math.abs(A.sqn(trades) - want) < 1e-9);
  assert.equal(A.sqn([pos({ risk: 10 })]), null);
  assert.equal(A.sqn([pos({ risk: 10 }), pos({ risk: 10 })]), null); // no deviation
});

test('sessions, buckets and the timeless record', () => {
  const at = (h) => MON + h * 3600;
  assert.deepEqual([0, 6, 7, 12, 16, 20, 21, 23].map((h) => A.sessionAt(at(h))),
    ['Asia (0–7)', 'Asia (0–7)', 'London (7–12)', 'London/NY (12–16)', 'New York (16–21)', 'New York (16–21)', 'Late (21–24)', 'Late (21–24)']);
  assert.equal(A.sessionName('London/NY (12–16)'), 'London/NY');
  assert.equal(A.sessionName('لندن (۷ تا ۱۲)'), 'لندن');
  assert.deepEqual([0, 0.09, 0.1, 0.49, 0.5, 1, undefined].map(A.lotBucket), ['< 0.10', '< 0.10', '0.10–0.49', '0.10–0.49', '0.50–0.99', '≥ 1.00', '< 0.10']);
  assert.deepEqual([14, 15, 239, 240].map((m) => A.durBucket({ openTime: MON, closeTime: MON + m * 60 })), ['Scalp (<15m)', 'Intraday (<4h)', 'Intraday (<4h)', 'Swing (>4h)']);
  const timeless = [pos({ openTime: 0, closeTime: 0 }), pos({ openTime: 0, closeTime: 0, profit: -5 })];
  assert.ok(A.netByWeekday(timeless).every((d) => d.dim));
  assert.deepEqual([A.sessionOf(timeless[0]), A.monthKey(timeless[0]), A.durBucket(timeless[0])], ['—', '—', '—']);
  assert.deepEqual(A.underwater(timeless).dd, [0]);
  assert.equal(A.recentVsBefore(timeless), null);
  assert.equal(A.monthKey(pos({ openTime: Date.UTC(2024, 8, 3) / 1000 })), '2024-09');
  const grid = A.dayHourGrid([pos({ openTime: at(13), profit: 4 }), pos({ openTime: at(13), profit: 2 })]);
  assert.equal(grid[1 * 24 + 13], 6);
  assert.equal(grid[0], undefined);
});

test('recent against before: halves of the timed record', () => {
  const rec = (n) => Array.from({ length: n }, (_, i) => pos({ openTime: MON + i, closeTime: MON + i, profit: i }));
  assert.equal(A.recentVsBefore(rec(39)), null);
  assert.equal(A.recentVsBefore(rec(40)).n, 20);
  const odd = A.recentVsBefore(rec(41));
  // 0 stays out; before 1..20 (net 210), recent 21..40 (net 610)
  assert.deepEqual([odd.n, odd.before.net, odd.recent.net], [20, 210, 610]);
});

test('too few trades are counted in the singular for one', () => {
  assert.deepEqual([A.thinPlain(1, 20), A.thinPlain(2, 20), A.thinPlain(20, 20)], ['Standing on 1 trade.', 'Standing on 2 trades.', '']);
});

test('time under water counts positions and ends on the old peak', () => {
  const rows = [
    pos({ ticket: 1, profit: 10, closeTime: MON + 1 }),
    pos({ ticket: 2, profit: -3, closeTime: MON + 2, comment: 'partial' }),
    pos({ ticket: 2, profit: -3, closeTime: MON + 3, comment: 'partial' }),
    pos({ ticket: 2, profit: -4, closeTime: MON + 4 }),
    pos({ ticket: 3, profit: 10, closeTime: MON + 5 }),
    pos({ ticket: 4, profit: -1, closeTime: MON + 6 }),
  ];
  const u = A.underwater(J.positions(rows));
  // the three parts of ticket 2 count once; ticket 3 brings equity back to the old peak exactly
  assert.equal(u.longest, 1);
  assert.deepEqual(u.dd, [0, 0, -3, -6, -10, 0, -1]);
});

test('tilt, revenge, overtrading, exits, give-back and heat', () => {
  // each follower opens 10 s after a losing trade closes
  const rv = (nets) => {
    const list = [];
    let at = MON;
    for (const n of nets) { list.push(pos({ profit: -1, openTime: at, closeTime: at + 10 })); list.push(pos({ profit: n, openTime: at + 20, closeTime: at + 30 })); at += 1000; }
    return list;
  };
  const leak = A.revenge(rv([0, 0, -0.01]));
  assert.equal(leak.count, 3);
  const verdictOf = (list) => A.analysisVerdict(list, J.summarise(list));
  assert.ok(verdictOf(rv([0, 0, -0.01])).chips.some((c) => c.hot));
  assert.ok(!verdictOf(rv([0, 0, 0])).chips.some((c) => c.hot));
  const tl = A.tilt(rv([5, -5]));
  assert.deepEqual([tl.afterLoss.trades, tl.afterWin.trades], [2, 1]);
  // overtrading: counts 1, 1, 3 per day → med 1; busy day net 30, calm days 10 each
  const day = (d, n) => Array.from({ length: n }, () => pos({ openTime: MON + d * 86400 }));
  assert.deepEqual(A.overtrading([...day(0, 1), ...day(1, 1), ...day(2, 3)]), { med: 1, busyAvg: 30, calmAvg: 10 });
  assert.equal(A.overtrading([...day(0, 2), ...day(1, 2), ...day(2, 2)]), null);
  // exits: a winner gaining 10 of mfe 20 keeps 50 %; left = 10 + a loser's 5
  const q = A.quality([pos({ mfe: 20, gross: 11, commission: 1 }), pos({ close: 95, profit: -5, mfe: 0 })]);
  assert.deepEqual([q.cap, q.left, q.comm, q.gross], [50, 15, 1, 6]);
  const gb = A.giveBack([pos({ risk: 10, mfe: 30 }), pos({ risk: 10, mfe: 20 }), pos({ risk: 10, mfe: 10 }), pos({ risk: 10, mfe: 60 })]);
  assert.deepEqual(gb, { median: 1.5, most: 5, of: 4 });
  const heat = (n, mae) => Array.from({ length: n }, (_, i) => pos({ risk: 10, mae: i < 4 ? mae : 0 }));
  assert.equal(A.afterHeat(heat(9, 6)), null);
  const h = A.afterHeat(heat(12, 6));
  // 4 reached 0.25 and 0.5, none 0.75 or 1
  assert.deepEqual(h.rows.map((r) => [r.mark, r.reached, r.faint]), [[0.25, 4, true], [0.5, 4, true]]);
  assert.equal(h.of, 12);
  assert.deepEqual(A.openHeatNow([{ risk: 0 }]), { noStop: true, n: 1 });
  assert.deepEqual(A.openHeatNow([{ risk: 10, mae: 2, symbol: 'A' }, { risk: 10, mae: 5, symbol: 'B' }]), { r: 0.5, symbol: 'B', n: 2, noStop: false });
});

test('the verdict: heads, leaks and their edges', () => {
  const inLondon = (n, profit, o = {}) => Array.from({ length: n }, (_, i) => pos({ openTime: MON + 8 * 3600 + i, closeTime: MON + 8 * 3600 + i + 60, profit, ...o }));
  const inAsia = (n, profit) => Array.from({ length: n }, (_, i) => pos({ openTime: MON + 3600 + i, closeTime: MON + 3600 + i + 60, profit }));
  const v = (list) => A.analysisVerdict(list, J.summarise(list));
  assert.equal(v([pos({ profit: -1 })]).head, 'This 1 trade did not make money.');
  assert.equal(v(inLondon(29, 5)).head, 'Too few trades yet to say whether you have an edge.');
  // London nets 55 of 100 → exactly 0.55 names it
  const split = [...inLondon(11, 5), ...inAsia(9, 5), ...inAsia(10, 0)];
  assert.equal(v(split).head, 'Your edge is real, and it lives in <em>London</em>.');
  const spread = [...inLondon(10, 5), ...inAsia(10, 5), ...inAsia(10, 0)];
  assert.equal(v(spread).head, 'Your edge is real, and it is spread across the whole day.');
  // exits: a cap of exactly 55 is no leak
  const capped = (gain) => [pos({ close: 100 + gain, mfe: 100, profit: 10 }), pos({ profit: -1, close: 99 })];
  assert.equal(v(capped(55)).body, 'Nothing here is leaking badly. The record is as good as the entries are.');
  assert.match(v(capped(54)).body, /^You keep 54%/);
  // sizing: losses 1, 2 and x with a cv of exactly 55 %
  const cvOf = (xs) => { const m = xs.reduce((a, b) => a + b, 0) / xs.length; return Math.sqrt(xs.reduce((a, b) => a + (b - m) ** 2, 0) / (xs.length - 1)) / m * 100; };
  let lo = 2, hi = 100;
  for (let i = 0; i < 200; i++) { const mid = (lo + hi) / 2; if (cvOf([1, 1, mid]) < 55) lo = mid; else hi = mid; }
  const rc = A.riskConsistency([{ profit: -1 }, { profit: -1 }, { profit: -hi }]);
  assert.ok(rc.cv >= 55);
  assert.equal(A.riskConsistency([{ profit: -1 }, { profit: -2 }]), null);
  assert.equal(A.riskConsistency([{ profit: 1 }, { profit: 2 }, { profit: 3 }]), null);
  assert.deepEqual(v(spread).chips.map((c) => c.html), ['expectancy <span class="mono">3.33</span>', 'profit factor <span class="mono">∞</span>']);
});

test('the shape and its sentence', () => {
  const axes = (vs) => ['Edge', 'Timing', 'Exits', 'Patience', 'Discipline', 'Sizing'].map((key, i) => ({ key, v: vs[i] }));
  assert.equal(A.shapeSay(axes([0.62, 0.9, 0.62, 0.9, 0.9, 0.9])), 'edge and exits are the two dents.');
  assert.equal(A.shapeSay(axes([0.63, 0.9, 0.7, 0.9, 0.9, 0.9])), 'No reading stands out as weak.');
  const wins = [pos({ profit: 5 }), pos({ profit: 6 })];
  const shape = A.traderShape(wins, J.summarise(wins));
  assert.equal(shape[0].v, 1); // infinite profit factor scores as 3
  assert.equal(shape[5].v, 0.5); // no risk consistency
  assert.deepEqual(shape.map((a) => a.key), ['Edge', 'Timing', 'Exits', 'Patience', 'Discipline', 'Sizing']);
});

test('figure rows and their bands', () => {
  const list = [pos({ profit: 30, risk: 10, close: 130 }), pos({ profit: -10, risk: 10, close: 90 })];
  const rows = A.figureRows(list, J.summarise(list));
  const by = Object.fromEntries(rows.map((r) => [r.label, r]));
  assert.deepEqual([by['Win rate'].shown, by['Win rate'].bar, by['Win rate'].tone], ['50%', 0.5, 'b']);
  assert.deepEqual([by['Profit factor'].shown, by['Profit factor'].bar, by['Profit factor'].tone], ['3.00', 1, 'good']);
  assert.deepEqual([by['Max drawdown'].tone, by['Longest losing streak'].tone], ['good', 'good']);
  assert.equal(by['Average loss'].tone, 'down');
  assert.equal(by.Kelly, undefined);
});

test('hindsight replays and the exit re-run budget', async () => {
  const list = [pos({ tag: 'a', profit: 5, closeTime: MON + 1 }), pos({ tag: 'b', profit: -8, closeTime: MON + 2 }), pos({ tag: '', profit: 2, closeTime: MON + 3 })];
  const w = A.simRemoveWorstSetup(list);
  assert.deepEqual([w.name, w.traded, w.without, w.curves.a, w.curves.b], ['b', -1, 7, [0, 5, -3, -1], [0, 5, 5, 7]]);
  assert.equal(A.simRemoveWorstSetup([pos({ tag: 'a' })]), null);
  assert.equal(A.simFixedRisk(list, 10000), null);
  const flat = A.simFixedRisk(Array.from({ length: 5 }, () => pos({ risk: 10, close: 120 })), 10000);
  assert.equal(flat.flat, 5 * 2 * 100);
  assert.deepEqual(A.ruleWindow(22 * 60 + 30), { sessionFrom: 22, sessionTo: 6 });
  assert.deepEqual(A.ruleWindow(null), {});
  // 200 trades with a budget already spent by the first: each still gets a day of bars
  const asked = [];
  const fake = async (sym, tf, from, limit) => { asked.push(limit); return Array.from({ length: limit }, (_, i) => ({ t: from + 60 * (i + 1), h: 0, l: 0, c: 0 })); };
  const trades = Array.from({ length: 200 }, (_, i) => pos({ risk: 10, openTime: MON + i * 86400 * 400, closeTime: MON + i * 86400 * 400 + 86400 * 300 }));
  const got = await A.barsFor(trades, fake);
  assert.equal(got.length, 200);
  assert.ok(asked.every((n) => n >= 1440), String(Math.min(...asked)));
  assert.equal(asked[0], 10000);
  const failed = [];
  const none = await A.barsFor([pos({})], async () => { throw new Error('down'); }, { onFail: (p, e) => failed.push(e.message) });
  assert.deepEqual([none, failed], [[[]], ['down']]);
  const ex = A.exitVariants([pos({ risk: 10, close: 90, profit: -10, gross: -10, reason: 'sl' })], [[{ t: MON + 60, h: 100, l: 85, c: 86 }]], () => ({ point: 1 }));
  assert.deepEqual(ex.rows.map((r) => r.label), ['0.5×', '1×', '1.5×', '2×', '3×', '1R', '2R', '3R', '5R']);
  assert.equal(ex.rows[0].net, -5); // stopped at 95: −5 points at 1 a point
  assert.equal(ex.leftOut, 0);
});
