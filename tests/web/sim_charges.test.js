// Swap by night, funding at its stamps, the New York rollover, and the statistics over closed trades.
// Expected amounts are worked out by hand in the comments.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as sim from '../../web/sim.js';

const EURUSD = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, contract: 100000, has_spread: false };
const BTCPERP = { symbol: 'BTCUSDT', group: 'crypto', market: 'perp', quote: 'USDT', point: 0.01, contract: 1, has_spread: false };
const utc = (y, mo, d, h = 0, mi = 0) => Date.UTC(y, mo - 1, d, h, mi) / 1000;
const flat = (t, c) => ({ t, o: c, h: c, l: c, c, sp: 0, v: 1 });
const H = 3600;

function heldFrom(t, opts, side = 1, lots = 2) {
  const acc = new sim.Account(EURUSD, opts);
  acc.quoteFrom(flat(t, 110000));
  return [acc, acc.market(side, lots)];
}

test('a long from Wednesday 16:00 to Thursday 18:00 New York pays four nights', () => {
  // June 2024: New York is UTC-4, so 17:00 there is 21:00 UTC
  const open = utc(2024, 6, 12, 20); // Wednesday 16:00 New York
  const [acc, p] = heldFrom(open, { swapLong: -2.5 });
  acc.step(flat(open + 59 * 60, 110000)); // 16:59: still Wednesday
  assert.equal(p.swap, 0);
  acc.step(flat(utc(2024, 6, 12, 21), 110000)); // entering Thursday: 3 nights x 2.5 x 2 lots
  assert.equal(p.swap, -15);
  for (let h = 22; h < 24 + 21; h++) acc.step(flat(utc(2024, 6, 12, 0) + h * H, 110000));
  assert.equal(p.swap, -15);
  acc.step(flat(utc(2024, 6, 13, 21), 110000)); // entering Friday: 1 night
  acc.step(flat(utc(2024, 6, 13, 22), 110000)); // Thursday 18:00 New York
  assert.equal(p.swap, -20);
  assert.deepEqual(p.charges, [[utc(2024, 6, 12, 21), -15], [utc(2024, 6, 13, 21), -5]]);
  // paid into the balance at the close: 10000 - 20
  acc.closePosition(p);
  assert.equal(p.profit, -20);
  assert.equal(acc.balance, 9980);
});

test('the rollover follows New York summer time in every year', () => {
  const rows = [
    // name, open, first check (no charge), charge time (1 night)
    ['2024 spring, after the change on 10 March', utc(2024, 3, 11, 20), utc(2024, 3, 11, 20, 59), utc(2024, 3, 11, 21)],
    ['2024 spring, before it', utc(2024, 3, 8, 21), utc(2024, 3, 8, 21, 59), utc(2024, 3, 8, 22)],
    ['2006: summer time began on 2 April', utc(2006, 3, 13, 20), utc(2006, 3, 13, 21), utc(2006, 3, 13, 22)],
    ['2006: and ended on 29 October', utc(2006, 10, 30, 20), utc(2006, 10, 30, 21), utc(2006, 10, 30, 22)],
    ['2006 summer', utc(2006, 4, 3, 20), utc(2006, 4, 3, 20, 59), utc(2006, 4, 3, 21)],
    ['1980: last Sunday of April', utc(1980, 4, 28, 20), utc(1980, 4, 28, 20, 59), utc(1980, 4, 28, 21)],
    ['1980: the week before', utc(1980, 4, 21, 20), utc(1980, 4, 21, 21), utc(1980, 4, 21, 22)],
  ];
  for (const [name, open, quiet, charge] of rows) {
    const [acc, p] = heldFrom(open, { swapLong: -1 }, 1, 1);
    acc.step(flat(quiet, 110000));
    assert.equal(p.swap, 0, name);
    acc.step(flat(charge, 110000));
    // each of these opens on a Monday or Friday evening: entering Tuesday counts 1, Saturday 1
    assert.equal(p.swap, -1, name);
  }
  const summer = [
    [utc(2006, 4, 2, 6, 59), false], [utc(2006, 4, 2, 7), true], [utc(2006, 10, 29, 5, 59), true], [utc(2006, 10, 29, 6), false],
    [utc(2024, 3, 10, 6, 59), false], [utc(2024, 3, 10, 7), true], [utc(2024, 11, 3, 5, 59), true], [utc(2024, 11, 3, 6), false],
    [utc(1974, 1, 6, 7), true], [utc(1975, 2, 23, 7), true], [utc(1975, 2, 23, 6, 59), false], [utc(2006, 3, 20), false],
  ];
  for (const [t, want] of summer) assert.equal(sim.newYorkSummer(t), want, new Date(t * 1000).toISOString());
});

test('nights: the weekday table, whole weeks and refused times', () => {
  // entering Sunday..Saturday counts 0, 0, 1, 1, 3, 1, 1
  const monday = utc(2024, 6, 10, 20); // 16:00 New York
  const want = [1, 1, 3, 1, 1, 0, 0]; // held one day from Monday .. Sunday
  for (let d = 0; d < 7; d++) {
    const t = monday + d * 86400;
    assert.equal(sim.nightsHeld(t, t + 86400), want[d], `from day ${d}`);
    assert.equal(sim.nightsHeld(t, t + 7 * 86400), 7, `a week from day ${d}`);
    assert.equal(sim.nightsHeld(t, t + 14 * 86400 + 1800), 14);
  }
  assert.equal(sim.nightsHeld(monday, monday), 0);
  assert.equal(sim.nightsHeld(monday + 86400, monday), 0);
  for (const bad of [[-1, monday], [monday, 4102444801], ['1', monday], [NaN, monday]]) assert.equal(sim.nightsHeld(...bad), 0);
});

test('with both swap rates at 0 nothing is charged', () => {
  const [acc, p] = heldFrom(utc(2024, 6, 12, 20), {});
  for (let h = 1; h < 72; h++) acc.step(flat(utc(2024, 6, 12, 20) + h * H, 110000));
  assert.equal(p.swap, 0);
  assert.deepEqual(p.charges, []);
});

test('funding at its stamps: a long pays, a short receives, the stamp at the open is not charged', () => {
  const T = utc(2024, 6, 12, 0);
  const acc = new sim.Account(BTCPERP, { balance: 100000, leverage: 10 });
  assert.equal(acc.setFunding([[T + 8 * H, 0.0001], [T, 0.01], ['x'], [T + 16 * H, 'y'], 5]), 2);
  acc.quoteFrom(flat(T, 5000000));
  // 0.2 coins at 50000: a notional of 10000; 0.0001 of it is 1
  const long = acc.market(1, 0.2);
  const short = acc.market(-1, 0.2);
  acc.step(flat(T + 8 * H - 60, 5000000));
  assert.equal(long.swap, 0);
  acc.step(flat(T + 8 * H, 5000000));
  assert.ok(Math.abs(long.swap - -1) < 1e-9);
  assert.ok(Math.abs(short.swap - 1) < 1e-9);
  assert.equal(long.charges.length, 1);
  assert.equal(long.charges[0][0], T + 8 * H);
  acc.step(flat(T + 8 * H + 60, 5000000));
  assert.equal(long.charges.length, 1);

  // standing before the stamp, the figures leave it out; walking on does not charge it twice
  acc.quoteFrom(flat(T + 8 * H - 60, 5000000));
  assert.equal(acc.swapAt(long), 0);
  acc.step(flat(T + 8 * H, 5000000));
  acc.step(flat(T + 8 * H + 60, 5000000));
  assert.equal(long.charges.length, 1);
  // a change made before the stamp takes the charge back out; the walk charges it again
  acc.quoteFrom(flat(T + 8 * H - 60, 5000000));
  acc.modify(long, { tp: 6000000 });
  assert.deepEqual(long.charges, []);
  assert.equal(long.swap, 0);
  acc.step(flat(T + 8 * H, 5000000));
  assert.ok(Math.abs(long.swap - -1) < 1e-9);
  assert.equal(long.charges.length, 1);
});

test('funding is priced at the bid when it is charged, not at the entry', () => {
  const T = utc(2024, 6, 12, 0);
  // 0.2 coins bought or sold at 50000; the bid at the stamp: a notional of 0.2 x bid, 0.0001 of it
  const cases = [
    { name: 'long, bid risen to 60000', side: 1, bid: 6000000, swap: -1.2 },
    { name: 'short, bid risen to 60000', side: -1, bid: 6000000, swap: 1.2 },
    { name: 'long, bid fallen to 40000', side: 1, bid: 4000000, swap: -0.8 },
    { name: 'long, bid unchanged', side: 1, bid: 5000000, swap: -1 },
  ];
  for (const c of cases) {
    const acc = new sim.Account(BTCPERP, { balance: 100000, leverage: 10 });
    acc.setFunding([[T + 8 * H, 0.0001]]);
    acc.quoteFrom(flat(T, 5000000));
    const p = acc.market(c.side, 0.2);
    acc.step(flat(T + 8 * H - 60, c.bid));
    acc.step(flat(T + 8 * H, c.bid));
    assert.ok(Math.abs(p.swap - c.swap) < 1e-9, `${c.name}: ${p.swap}`);
  }
});

test('charge lists are folded: oldest pairs become one with their sum', () => {
  const list = [[1, 1], [2, 2], [3, 3], [4, 4], [5, 5]];
  assert.deepEqual(sim.foldCharges(list, 3), [[3, 6], [4, 4], [5, 5]]);
  assert.deepEqual(sim.foldCharges([[1, 1]], 3), [[1, 1]]);
});

test('statistics: partial pieces merge by ticket; a zero trade neither breaks nor extends a run', () => {
  const acc = new sim.Account(EURUSD);
  const at = (c) => acc.quoteFrom(flat(utc(2024, 6, 11, 10), c));
  at(110000);
  const p = acc.market(1, 1);
  p.tag = 'breakout';
  at(110100); acc.partialClose(p, 0.3); // +30
  at(110200); acc.partialClose(p, 0.2); // +40
  at(109900); acc.closePosition(p, undefined, 'sl'); // -50
  const merged = acc.closedPositions();
  assert.equal(merged.length, 1);
  assert.ok(Math.abs(merged[0].profit - 20) < 1e-9);
  // (0.3 x 110100 + 0.2 x 110200 + 0.5 x 109900) / 1 = 110020
  assert.ok(Math.abs(merged[0].close - 110020) < 1e-6);
  assert.equal(merged[0].reason, 'sl');
  assert.equal(merged[0].lots, 1);

  const b = new sim.Account(EURUSD);
  const trade = (entry, exit, side = 1) => {
    b.quoteFrom(flat(utc(2024, 6, 11, 10), entry));
    const q = b.market(side, 0.1);
    b.quoteFrom(flat(utc(2024, 6, 11, 11), exit));
    return b.closePosition(q);
  };
  trade(110000, 110100).tag = 'A'; // +10
  trade(110000, 110000); // 0
  trade(110000, 110200).tag = 'A'; // +20
  trade(110000, 110050, -1); // -5
  const s = b.stats();
  assert.equal(s.trades, 4);
  assert.equal(s.wins, 2);
  assert.equal(s.losses, 1);
  assert.equal(s.bestRun, 2);
  assert.equal(s.worstRun, 1);
  assert.equal(s.winRate, 50);
  assert.ok(Math.abs(s.net - 25) < 1e-9);
  assert.ok(Math.abs(s.netPct - 0.25) < 1e-9);
  assert.ok(Math.abs(s.profitFactor - 6) < 1e-9);
  assert.ok(Math.abs(s.expectancy - 6.25) < 1e-9);
  assert.ok(Math.abs(s.payoff - 3) < 1e-9);
  assert.ok(Math.abs(s.best - 20) < 1e-9);
  assert.ok(Math.abs(s.worst - -5) < 1e-9);
  assert.equal(s.longs, 3);
  assert.equal(s.shorts, 1);
  assert.equal(s.avgHoldMinutes, 60);
  assert.deepEqual(s.byReason, { manual: 4 });
  assert.equal(s.byTag[0].tag, 'A');
  assert.equal(s.byTag[0].trades, 2);
  assert.equal(s.byTag[0].profitFactor, Infinity);
  assert.equal(s.byTag[1].tag, '—');
});
