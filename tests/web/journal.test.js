// The arithmetic of closed trades. Expected figures are worked by hand in the comments, or taken from
// an outside computation (numpy) where the figure has an outside definition.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import * as J from '../../web/journal.js';

const DAY = 86400;
const MON = Date.UTC(2024, 0, 1) / 1000; // Monday 1 January 2024
const row = (o) => ({ symbol: 'EURUSD', side: 1, lots: 1, open: 100, close: 110, openTime: MON, closeTime: MON + 60, profit: 10, session: 's', ...o });

test('rows of one ticket join into one position; others stay apart', () => {
  const a = row({ ticket: 7, lots: 1, close: 110, profit: 10, gross: 10, comment: 'partial', closeTime: MON + 100, mae: 3, tag: 'brk' });
  const b = row({ ticket: 7, lots: 3, close: 130, profit: 90, gross: 90, closeTime: MON + 50, mfe: 9, note: 'rest' });
  const ps = J.positions([a, b]);
  assert.equal(ps.length, 1);
  const p = ps[0];
  // lot-weighted exit: (110×1 + 130×3) ÷ 4 = 125
  assert.deepEqual([p.lots, p.profit, p.gross, p.close, p.comment, p.rows, p.closeTime, p.mae, p.mfe, p.tag, p.note],
    [4, 100, 100, 125, '', 2, MON + 100, 3, 9, 'brk', 'rest']);
  assert.deepEqual(J.moneyRows(ps), [a, b]);
  // the rows behind a position are not a field: copies and JSON carry none
  assert.equal(JSON.stringify(p).includes('partial'), false);
  assert.deepEqual(J.moneyRows([{ ...p }]), [{ ...p }]);
  // joining positions again keeps their rows
  assert.deepEqual(J.moneyRows(J.positions(ps)), [a, b]);
  const cases = [
    ['same ticket, other run', [row({ ticket: 1, session: 'a' }), row({ ticket: 1, session: 'b' })], 2],
    ['no ticket, equal in every keyed field', [row({}), row({})], 1],
    ['no ticket, another profit', [row({}), row({ profit: 11 })], 2],
    ['run token is not in the key', [row({ ticket: 2, run: 'x' }), row({ ticket: 2, run: 'y' })], 1],
  ];
  for (const [name, rows, n] of cases) assert.equal(J.positions(rows).length, n, name);
  // positions stand where their last rows stood
  const order = J.positions([row({ ticket: 1 }), row({ ticket: 2 }), row({ ticket: 1, profit: 5 })]).map((q) => q.ticket);
  assert.deepEqual(order, [2, 1]);
  assert.deepEqual(J.moneyRows(undefined), []);
});

test('side, R multiple and start balance', () => {
  assert.equal(J.tradeSide({ isBuy: false, side: 1 }), -1);
  assert.equal(J.tradeSide({}), 1);
  assert.equal(J.rMultiple({ side: -1, open: 100, close: 80, risk: 10 }), 2);
  assert.equal(J.rMultiple({ open: 100, close: 80, risk: 0 }), 0);
  const cases = [
    // rows, the account's start, what the rows show, the start used
    [[{ startBalance: 500 }, { startBalance: '2000' }, { startBalance: 2e15 }], 7000, 2000, 2000],
    [[{ session: 'this one' }], 7000, 7000, 7000],
    [[{ session: 'this one' }], 0, 10000, 10000],
    [[], undefined, 10000, 10000],
    [[{ session: 'statement' }], 7000, 0, 10000],
  ];
  for (const [rows, live, known, start] of cases) {
    assert.equal(J.startKnown(rows, live), known, JSON.stringify(rows));
    assert.equal(J.startOf(rows, live), start, JSON.stringify(rows));
  }
});

test('summaries worked by hand', () => {
  assert.deepEqual(J.summarise([]), { trades: 0 });
  const even = J.summarise([row({ profit: 0 })]);
  assert.deepEqual([even.wins, even.losses, even.profitFactor, even.winRate], [0, 0, 0, 0]);
  const winsOnly = J.summarise([row({ profit: 5, closeTime: MON + 1 }), row({ profit: 15, closeTime: MON + 2 })]);
  assert.equal(winsOnly.profitFactor, Infinity);
  assert.equal(winsOnly.recovery, Infinity);
  assert.equal(winsOnly.avgLoss, 0);
  // +30 (R 3 on risk 10), −10 (R −1, mfe 4), +20 in two parts (R 1 and R 3 on 1 and 1 lots → 2), break-even
  const rows = [
    row({ ticket: 1, profit: 30, close: 130, risk: 10, mae: 2, closeTime: MON + 10 }),
    row({ ticket: 2, profit: -10, close: 90, risk: 10, mfe: 4, closeTime: MON + 20 }),
    row({ ticket: 3, profit: 5, close: 110, risk: 10, closeTime: MON + 30, comment: 'partial' }),
    row({ ticket: 3, profit: 15, close: 130, risk: 10, closeTime: MON + 40 }),
    row({ ticket: 4, profit: 'x', close: 100, closeTime: MON + 50 }),
  ];
  const s = J.summarise(rows);
  assert.equal(s.trades, 4);
  assert.deepEqual([s.wins, s.losses, s.winRate, s.net, s.expectancy], [2, 1, 50, 40, 10]);
  assert.deepEqual([s.profitFactor, s.avgWin, s.avgLoss, s.maeOfWins, s.mfeOfLosses], [5, 25, 10, 1, 4]);
  // R per position: 3, −1, 2 → mean 4/3
  assert.ok(Math.abs(s.expectancyR - 4 / 3) < 1e-12);
  // mae ÷ risk over the three with a stop: 0.2, 0, 0; mfe: 0, 0.4, 0
  assert.ok(Math.abs(s.maeR - 0.2 / 3) < 1e-12 && Math.abs(s.mfeR - 0.4 / 3) < 1e-12);
  assert.deepEqual([s.maeRWins, s.mfeRLosses, s.maeRof], [0.1, 0.4, 3]);
  // equity 10000 → 10030 → 10020 → 10025 → 10040: deepest fall 10
  assert.equal(s.maxDrawdown, 10);
  assert.equal(s.recovery, 4);
  assert.equal(J.summarise([row({ risk: 0 })]).expectancyR, null);
});

test('rows that are instances of a class summarise as their plain copies do', () => {
  class Row { constructor(o) { Object.assign(this, o); } }
  const rows = [
    row({ ticket: 1, profit: 30, risk: 10, mae: 2, closeTime: MON + 10 }),
    row({ ticket: 2, profit: -10, risk: 10, mfe: 4, closeTime: MON + 20 }),
    row({ ticket: 3, profit: 5, risk: 10, closeTime: MON + 40, comment: 'partial' }),
    row({ ticket: 3, profit: 15, risk: 10, closeTime: MON + 30 }),
    row({ ticket: 4, profit: 'x', closeTime: MON + 5 }),
    row({ ticket: 5, profit: -3, closeTime: MON + 50 }),
  ];
  const made = rows.map((r) => new Row(r));
  assert.deepEqual(J.summarise(made, 5000), J.summarise(rows, 5000));
  assert.equal(J.summarise(made).trades, 5);
});

test('streaks: a break-even trade neither breaks nor extends one', () => {
  const seq = (ps) => ps.map((v, i) => ({ profit: v, closeTime: 100 - i * 0 + i }));
  const cases = [
    [[1, 0, 1], 2, 0, 2], [[1, 1, 0], 2, 0, 0], [[-1, -1, 1, -1], 1, 2, -1], [[], 0, 0, 0],
  ];
  for (const [ps, w, l, c] of cases) assert.deepEqual(J.streaks(seq(ps)), { maxWinStreak: w, maxLossStreak: l, currentStreak: c }, JSON.stringify(ps));
  // ordered by close time, else `time`
  assert.equal(J.streaks([{ profit: 1, closeTime: 30 }, { profit: -1, time: 20 }, { profit: 1, closeTime: 10 }]).currentStreak, 1);
});

test('drawdown is the largest fall from a running peak, as a share of that peak', () => {
  // 100 → 50 (50 % of 100) → 1000 → 800 (20 % of 1000): 50 %, money 200
  const r = J.risk([-50, 950, -200].map((v, i) => ({ profit: v, closeTime: MON + i })), 100);
  assert.equal(r.maxDrawdownPct, 50);
  assert.equal(r.maxDrawdown, 200);
  assert.deepEqual(J.risk([{ profit: 1 }]), { sharpe: null, maxDrawdown: 0, maxDrawdownPct: 0, recovery: 0 });
});

function numpySharpe(returns) {
  const py = 'import json,sys,numpy as np\nr=np.array(json.load(sys.stdin))\nprint(json.dumps([float(np.std(r, ddof=1)), float(np.mean(r)/np.std(r, ddof=1)*np.sqrt(252))]))';
  return JSON.parse(execFileSync('/usr/bin/python3', ['-c', py], { input: JSON.stringify(returns) }).toString());
}

test('daily Sharpe ratio against numpy on the same daily returns; weekends without trades skipped', () => {
  // 20 weekdays Mon 1 Jan to Fri 26 Jan, trades on some, one trade on Saturday 13 Jan
  const trades = [];
  const profits = { 0: 50, 1: -20, 3: 35, 7: -10, 8: 80, 12: 15, 14: -40, 15: 60, 21: 5, 25: 22 };
  for (const [d, v] of Object.entries(profits)) trades.push({ profit: v, closeTime: MON + Number(d) * DAY + 3600 });
  const r = J.risk(trades, 10000);
  // the returns as written by hand: every day from the first to the last, weekend days only when traded
  const returns = [];
  let bal = 10000;
  for (let d = 0; d <= 25; d++) {
    const wd = (d + 1) % 7; // Monday 1 Jan → 1
    const v = profits[d] || 0;
    if (!(d in profits) && (wd === 0 || wd === 6)) continue;
    returns.push(v / bal);
    bal += v;
  }
  assert.equal(r.sharpeDays, returns.length);
  assert.equal(returns.length, 21); // 20 weekdays + Saturday 13th
  assert.equal(r.spanDays, 26);
  const [, sharpe] = numpySharpe(returns);
  assert.ok(Math.abs(r.sharpe - sharpe) < 1e-9, `${r.sharpe} vs ${sharpe}`);
  // 19 returns give none
  const short = J.risk(trades.filter((t) => t.closeTime < MON + 22 * DAY).concat([{ profit: 1, closeTime: MON + 22 * DAY }]), 10000);
  assert.equal(short.sharpeDays, 18);
  assert.equal(short.sharpe, null);
});

test('distributions: unit, bins, quantiles by the rounded index, tail share', () => {
  const five = J.distribution([1, 2, 3, 4, 5].map(() => ({ profit: 7 })));
  assert.equal(five.bins.filter((b) => b.count).length, 1);
  assert.equal(five.bins[0].from, 6.5);
  assert.equal(five.bins.at(-1).to, 7.5);
  const stops = (k) => [0, 1, 2, 3, 4].map((i) => ({ profit: 1, risk: i < k ? 1 : 0, open: 0, close: 1 }));
  assert.equal(J.distribution(stops(4)).unit, 'R');
  assert.equal(J.distribution(stops(3)).unit, 'money');
  assert.deepEqual(J.distribution([]), { unit: 'money', bins: [], values: [] });
  // 21 values 0..20: median index round(10) = 10; p05 round(1) = 1; p95 round(19) = 19
  const d = J.distribution(Array.from({ length: 21 }, (_, i) => ({ profit: 20 - i })), 4);
  assert.deepEqual([d.median, d.p05, d.p95, d.worst, d.best], [10, 1, 19, 0, 20]);
  assert.equal(d.bins.at(-1).count, 6); // 15..20 with the largest in the last bin
  // best max(1, round(1.05)) = 1 value: 20 of 210
  assert.ok(Math.abs(d.tailShare - 20 / 210 * 100) < 1e-12);
  assert.equal(J.distribution([{ profit: 'no' }, { profit: 1e20 }]).best, 1e12);
});

test('choices, groups and the rules broken', () => {
  const tags = Array.from({ length: 201 }, (_, i) => `t${String(i).padStart(3, '0')}`);
  const many = [...tags, ...tags.slice(0, 200), '', null];
  assert.equal(J.mostUsed(many).length, 200);
  const kept = J.mostUsed(many, 't200');
  assert.equal(kept.length, 201);
  assert.ok(kept.includes('t200'));
  assert.deepEqual(J.mostUsed(['b', 'a', 'B']), ['B', 'a', 'b']);
  const g = J.groupBy([row({ tag: 'x', profit: -5 }), row({ tag: '', profit: 3, open: 1 }), row({ tag: 'y', profit: 9, open: 2 })], 'tag');
  assert.deepEqual(g.map((x) => [x.name, x.net]), [['y', 9], ['—', 3], ['x', -5]]);
  const at = (h) => MON + h * 3600;
  const ts = [
    row({ openTime: at(23), tag: 'a', risk: 5, profit: 4 }),
    row({ openTime: at(12), tag: '', risk: 0, profit: -2, stopWidened: 1 }),
    row({ openTime: at(3), tag: 'b', risk: 5, profit: 6 }),
  ];
  const d = J.departures(ts, { sessionFrom: 22, sessionTo: 6 });
  assert.equal(d.total, 3);
  assert.deepEqual(d.kinds.map((k) => [k.key, k.count, k.net, k.winRate]), [['widened', 1, -2, 0], ['untagged', 1, -2, 0], ['noStop', 1, -2, 0], ['outside', 1, -2, 0]]);
  assert.deepEqual(d.kinds[3].labelVals, { from: '22:00', to: '06:00' });
  assert.equal(d.clean.trades, 2);
  assert.equal(J.departures(ts, { sessionFrom: 9, sessionTo: 9 }).kinds.find((k) => k.key === 'outside').count, 3);
  assert.equal(J.departures(ts).kinds.some((k) => k.key === 'outside'), false);
});

// A statement made from the columns of a MetaTrader 4 account statement.
const STATEMENT = `<html><body><table>
<tr><td colspan=13><b>Closed Transactions:</b></td></tr>
<tr><td>Ticket</td><td>Open Time</td><td>Type</td><td>Size</td><td>Item</td><td>Price</td><td>S / L</td><td>T / P</td><td>Close Time</td><td>Price</td><td>Commission</td><td>Taxes</td><td>Swap</td><td>Profit</td></tr>
<TR><td>12345</td><td>2024.01.03 10:05:30</td><td>sell</td><td>0.50</td><td>gbpusd</td><td>1.27000</td><td>1.27200</td><td>0</td><td>2024.01.03&nbsp;12:00</td><td>1.26800</td><td>-3.50</td><td>0.00</td><td>-1.20</td><td>1&nbsp;000.00</td></TR>
<tr><td>A1</td><td>2024.01.02 09:00</td><td>Buy</td><td>1</td><td>eurusd</td><td>1.10000</td><td>0</td><td>0</td><td>2024.01.02 09:30</td><td>n/a</td><td>0</td><td>0</td><td>2,5</td></tr>
<tr><td>99</td><td>2024.01.02 09:00</td><td>buy limit</td><td>1</td><td>eurusd</td><td>1.1</td><td>0</td><td>0</td><td>2024.01.02 09:30</td><td>1.1</td><td>0</td><td>0</td><td>0</td><td>0</td></tr>
<tr><td>98</td><td>2024.01.02 09:00</td><td>balance</td><td colspan=10>Deposit</td><td>5000</td></tr>
<tr><td>97</td><td>2024.01.02</td><td>buy</td><td>1</td><td>x</td><td>1</td><td>0</td><td>0</td><td>2024.01.02 09:30</td><td>1</td><td>0</td><td>0</td><td>5</td></tr>
<tr><td>1</td><td>2</td><td>buy</td></tr>
<tr><td colspan=10>Open Trades:</td></tr>
<tr><td>55</td><td>2024.01.04 09:00</td><td>buy</td><td>1</td><td>eurusd</td><td>1.1</td><td>0</td><td>0</td><td>2024.01.04 09:30</td><td>1.1</td><td>0</td><td>0</td><td>0</td><td>7</td></tr>
</table></body></html>`;

test('a broker statement read into rows', () => {
  const rows = J.parseStatement(STATEMENT);
  assert.equal(rows.length, 2);
  const [buy, sell] = rows;
  // the 13-cell buy: no commission, close missing → open, swap 0, profit "2,5" → 25, no ticket (letters)
  assert.deepEqual([buy.symbol, buy.side, buy.lots, buy.open, buy.close, buy.commission, buy.swap, buy.profit, buy.risk, 'ticket' in buy],
    ['EURUSD', 1, 1, 1.1, 1.1, 0, 0, 25, 0, false]);
  assert.equal(buy.openTime, Date.UTC(2024, 0, 2, 9, 0) / 1000);
  // the sell: commission −(−3.50 + 0) = 3.5, profit 1000 − 1.2 − 3.5
  assert.equal(sell.ticket, 12345);
  assert.equal(sell.openTime, Date.UTC(2024, 0, 3, 10, 5) / 1000);
  assert.equal(sell.closeTime, Date.UTC(2024, 0, 3, 12, 0) / 1000);
  assert.deepEqual([sell.side, sell.gross, sell.commission, sell.swap], [-1, 1000, 3.5, -1.2]);
  assert.ok(Math.abs(sell.profit - 995.3) < 1e-9);
  assert.ok(Math.abs(sell.risk - 0.002) < 1e-12);
  assert.deepEqual([sell.reason, sell.session, sell.real, sell.tag, sell.mae], ['real', 'statement', true, '', 0]);
  assert.deepEqual(J.parseStatement('nothing here'), []);
});

test('an exit re-run with a moved stop or a target, and its value', () => {
  // a buy from 100 with risk 10, stopped out at 90 at t=20
  const stopped = { side: 1, open: 100, close: 90, risk: 10, openTime: 10, closeTime: 20, reason: 'sl', gross: -100, profit: -100 };
  const bars = [
    { t: 5, h: 200, l: 0, c: 100 },
    { t: 20, h: 101, l: 90, c: 91 },
    { t: 30, h: 95, l: 85, c: 86 },
    { t: 40, h: 90, l: 79, c: 80 },
    { t: 50, h: 120, l: 100, c: 115 },
  ];
  const cases = [
    ['wider stop walks past the real close', stopped, { stopMult: 2 }, { exit: 80, at: 40, why: 'stop' }],
    ['wider stop never reached', stopped, { stopMult: 3 }, { exit: 115, at: 50, why: 'window ended' }],
    ['as it was', { ...stopped, close: 95, reason: '' }, { stopMult: 1.5 }, { exit: 95, at: 20, why: 'as it was' }],
    ['stop wins a bar that touches both', stopped, { targetR: 0.05 }, { exit: 90, at: 20, why: 'stop' }],
    ['no bars after the open', stopped, { stopMult: 2, bars: [bars[0]] }, { exit: 90, at: 20, why: 'no bars' }],
  ];
  for (const [name, trade, opts, want] of cases) assert.deepEqual(J.rerun(trade, opts.bars || bars, opts), want, name);
  // 10 money a point: exit 80 is −20 points → −200, less swap and commission
  assert.equal(J.valueOf({ ...stopped, swap: -1, commission: 2 }, 80), -203);
  assert.equal(J.valueOf({ ...stopped, close: 100 }, 80), null);
  assert.equal(J.inPoints({ real: true, open: 1.1, close: 1.10025, risk: 0.001 }, { point: 0.00001 }).close, 110025);
  assert.equal(J.inPoints({ real: true }, { point: 0 }), null);
  const mine = { open: 1 };
  assert.equal(J.inPoints(mine, null), mine);
});

test('the Monte Carlo generator and shuffle', () => {
  const g = J.generator(1);
  // the arithmetic right shift of the kept generator, not the published xorshift32
  assert.deepEqual([g(), g(), g()].map((x) => x * 4294967296), [270369, 67601921, 1815334946]);
  const z = J.generator(0);
  assert.equal(z(), 0);
  assert.equal(J.shuffle([{ profit: 5 }]), null);
  assert.equal(J.shuffle([{ profit: 5 }, { profit: 'x' }]), null);
  const ps = [300, -200, 150, -400, 500, -100, 250].map((profit) => ({ profit }));
  const a = J.shuffle(ps, { runs: 200 }), b = J.shuffle(ps, { runs: 200 });
  assert.deepEqual(a, b);
  assert.equal(a.actual, 10500);
  assert.equal(a.curves.length, 40);
  assert.deepEqual(a.curves[0].at(-1), 10500); // a reshuffle ends where the record ends
  assert.equal(a.ruinRate, 0);
  const ruin = J.shuffle([-600, 700, -600, 50].map((profit) => ({ profit })), { runs: 300, balance: 1000 });
  assert.ok(ruin.ruinRate > 0);
  assert.ok(ruin.curves.some((c) => c.at(-1) === 0));
});

test('the trade before each trade, per saved run', () => {
  const p = (id, o, c, session = 's') => row({ ticket: id, openTime: o, closeTime: c, session });
  const list = [p(1, 100, 200), p(2, 150, 300), p(3, 250, 400), p(4, 200, 200), p(5, 500, 600, 'other'), p(6, 0, 50)];
  const got = J.afterClosed(list).map((x) => [x.t.ticket, x.prev.ticket]);
  // 3 opens at 250: closed by then are 1 (200) and 4 (200); 4 opened at 200 < 250 and closed last → 4
  // 4 opens at 200: 1 closed at 200 and opened before → 1; 2 opens at 150: nothing closed by then
  assert.deepEqual(got, [[4, 1], [3, 4]]);
  // thousands at one instant: none has a trade before it
  const same = Array.from({ length: 5000 }, (_, i) => p(i + 10, 1000, 1000));
  assert.deepEqual(J.afterClosed(same), []);
});
