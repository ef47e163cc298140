// The challenge model: what a body from somebody else is cut down to, the one score, the
// conditions, and the checks of another player's run against the minutes this player saw.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import * as C from '../../web/challenge.js';
import * as sim from '../../web/sim.js';

const NAMES = new URL('../data/folded_names.json', import.meta.url);
const FOLD_ORACLE = new URL('../data/fold_names.py', import.meta.url);

test('names fold as the table says, and as Python folds them', () => {
  const rows = JSON.parse(readFileSync(NAMES, 'utf8'));
  const python = execFileSync('python3', [FOLD_ORACLE.pathname, NAMES.pathname], { encoding: 'utf8' })
    .trim().split('\n').map((l) => JSON.parse(l));
  assert.equal(python.length, rows.length);
  rows.forEach((row, i) => {
    assert.equal(C.foldName(row.name), row.folded, row.why);
    assert.equal(python[i], row.folded, `python: ${row.why}`);
  });
  assert.equal(C.foldName(undefined), '');
  assert.ok(C.sameName('  MONA', 'm\u043Ena'));
  assert.ok(!C.sameName('', ''));
  assert.ok(!C.sameName('\u3164', '\u2800'));
});

test('words cut texts to their limits and keep the joiners', () => {
  assert.equal(C.words('x'.repeat(60), C.TITLE_MAX).length, 48);
  assert.equal(C.words('a\u200Db\u200Cc', 24), 'a\u200Db\u200Cc');
  assert.equal(C.words('a\u0000b\u2060c\u202Ed\uE000e\u2028f', 24), 'abcdef');
  assert.equal(C.words('🚀'.repeat(30), 24), '🚀'.repeat(24));
  assert.equal(C.words(5, 24), '');
  assert.equal(C.foldName('a\u200Db'), 'ab');
});

test('bodies from outside are taken in within their limits', () => {
  const cases = [
    ['.EURUSD', ''], ['A'.repeat(33), ''], ['A'.repeat(32), 'A'.repeat(32)], ['BTC/USDT', 'BTC/USDT'],
    ['XAU^#+-!_.', 'XAU^#+-!_.'], ['EUR USD', ''], [5, ''], ['<b>', ''],
  ];
  for (const [symbol, kept] of cases) assert.equal(C.adopt({ symbol }).symbol, kept, String(symbol));
  const b = C.adopt({
    symbol: 'EURUSD', from: '5', to: Infinity, seen: { x: 1 }, judge: {}, title: 'x'.repeat(60),
    settings: { leverage: 5000, balance: '1000', spread: -4, currency: 'USD', marginMode: 7, unknown: 1 },
    rules: { maxLots: 0, maxTrades: -2, targetPct: '10', maxDrawdownPct: null },
    runs: [...Array(250)].map((_, i) => ({ who: `p${i}`, trades: [[1, 2, 3, 4, 1, 1]] })),
  });
  assert.equal(b.from, null);
  assert.equal(b.to, null);
  assert.ok(!('seen' in b) && !('judge' in b));
  assert.equal(b.title.length, 48);
  assert.deepEqual(b.settings, { leverage: 3000, spread: 0, currency: 'USD' });
  assert.deepEqual(b.rules, { targetPct: 10 });
  assert.equal(b.runs.length, 200);
  assert.equal(C.cleanRules({ maxLots: 0, maxTrades: -1 }), null);
  assert.equal(C.cleanRules([1]), null);
  // The older shape: the maker's figures on the body.
  const old = C.adopt({ symbol: 'EURUSD', author: 'Ann', result: { net: 5, junk: 'x' } });
  assert.deepEqual(old.runs, [{ who: 'Ann', trades: [], summary: { net: 5 } }]);
});

test('runs keep only what they may carry', () => {
  assert.equal(C.runOf([1, 2]), null);
  assert.equal(C.runOf(null), null);
  const r = C.runOf({ who: 'x'.repeat(30), trades: [...Array(600)].map(() => [1, 2, 3, 4, 1, 1]), at: 4102444801,
    maker: 'yes', you: false, stats: { net: 10, netPct: '5', bogus: 1 } });
  assert.equal(r.who.length, 24);
  assert.equal(r.trades.length, 500);
  assert.ok(!('at' in r) && !('maker' in r));
  assert.equal(r.you, false);
  assert.deepEqual(r.summary, { net: 10 });
  assert.equal(C.runOf({ at: 4102444800 }).at, 4102444800);
  assert.deepEqual(C.runOf({ summary: [1], stats: { trades: 3 } }).summary, { trades: 3 });
});

test('trade rows pack and unpack', () => {
  const rows = C.packTrades([{ openTime: 60.9, closeTime: 120.2, open: 100, close: 110, side: -1, lots: 0.123456789 }]);
  assert.deepEqual(rows, [[60, 120, 100, 110, -1, 0.12345679]]);
  assert.deepEqual(C.unpackTrades(rows), [{ ticket: 1, openTime: 60, closeTime: 120, open: 100, close: 110, side: -1, isBuy: false, lots: 0.12345679 }]);
  assert.deepEqual(C.unpackTrades('x'), []);
  assert.equal(C.unpackTrades([5])[0].openTime, undefined);
});

const T = 1700000040; // a minute start, a Tuesday
const trade = (o) => ({ ticket: 1, openTime: T, closeTime: T + 600, open: 1000, close: 1010, side: 1, isBuy: true, lots: 1, ...o });

test('score: every figure of a small run', () => {
  const trades = [
    trade({ close: 1020 }),                                          // +20
    trade({ openTime: T + 60, closeTime: T + 660, close: 990 }),     // -10
    trade({ openTime: T + 60, closeTime: T + 660, side: -1, close: 995 }), // +5, closes with the loss
    trade({ closeTime: T + 900, close: 1000 }),                      // 0: neither won nor lost
  ];
  const s = C.score(trades, { value: 1, balance: 1000 });
  assert.equal(s.trades, 4);
  assert.equal(s.wins, 2);
  assert.equal(s.losses, 1);
  assert.equal(s.winRate, 50);
  assert.equal(s.net, 15);
  assert.equal(s.netPct, 1.5);
  assert.equal(s.profitFactor, 2.5);
  assert.equal(s.best, 20);
  assert.equal(s.worst, -10);
  // +20 at T+600, then -10 and +5 at T+660 in the order given: the fall is 10, not 5.
  assert.equal(s.maxDrawdownAbs, 10);
  assert.equal(s.maxDrawdown, 1);
  assert.equal(s.avgHoldMinutes, (10 + 10 + 10 + 15) / 4);
  assert.equal(s.longs, 3);
  assert.equal(s.shorts, 1);
  const costly = C.score([trade({})], { value: 2, commissionPerLot: 3, feeRate: 0.001, balance: 0, swapLong: -1 });
  const p = costly.priced[0];
  assert.equal(p.gross, 20);
  assert.equal(p.commission, 3 + 0.001 * 2010 * 2);
  assert.equal(p.swap, 0); // the same evening: no night held
  assert.equal(costly.netPct, 0);
  const none = C.score([], { balance: 1000 });
  assert.equal(none.best, 0);
  assert.equal(none.profitFactor, 0);
  assert.equal(C.score([trade({})], {}).profitFactor, Infinity);
});

test('conditions while playing, the first hit winning', () => {
  const acc = (o) => ({ open: [], closed: [], startBalance: 1000, maxDrawdown: 0, worstDrawdown: 0, equity: 1000, ...o });
  const rules = { maxLots: 1, maxTrades: 2, maxDrawdownPct: 10, targetPct: 5 };
  assert.equal(C.checkRules(rules, acc({ open: [{ ticket: 1, lots: 1.000000001 }] })), null);
  assert.deepEqual(C.checkRules(rules, acc({ open: [{ ticket: 1, lots: 1.01 }], equity: 2000 })), { end: 'over', why: 'maxLots', at: 1.01, limit: 1 });
  assert.equal(C.checkRules(rules, acc({ open: [{ ticket: 1, lots: 1 }], closed: [{ ticket: 1 }, { ticket: 2 }] })), null);
  assert.equal(C.checkRules(rules, acc({ open: [{ ticket: 3, lots: 1 }], closed: [{ ticket: 1 }, { ticket: 2 }] })).why, 'maxTrades');
  assert.deepEqual(C.checkRules(rules, acc({ maxDrawdown: 0.05, worstDrawdown: 0.1 })), { end: 'over', why: 'maxDrawdownPct', at: 10, limit: 10 });
  assert.deepEqual(C.checkRules(rules, acc({ equity: 1050 })), { end: 'done', why: 'targetPct', at: 5, limit: 5 });
  assert.equal(C.checkRules(rules, acc({ equity: 1050, startBalance: 0 })), null);
  assert.equal(C.checkRules(null, acc({})), null);
});

test('conditions after the fact group rows into positions', () => {
  const rows = [trade({ lots: 0.6 }), trade({ lots: 0.6, closeTime: T + 700 })];
  // Opened together, closed apart: one position of 1.2 lots.
  assert.equal(C.brokeRules({ maxLots: 1 }, rows), 'maxLots');
  assert.equal(C.brokeRules({ maxTrades: 1 }, rows), null);
  // Opened and closed together: two positions.
  const twins = [trade({ lots: 0.6 }), trade({ lots: 0.6 })];
  assert.equal(C.brokeRules({ maxLots: 1 }, twins), null);
  assert.equal(C.brokeRules({ maxTrades: 1 }, twins), 'maxTrades');
  assert.equal(C.brokeRules({ maxLots: 1, maxTrades: 1 }, rows.concat(twins)), 'maxLots');
  assert.equal(C.brokeRules({ maxLots: 1 }, [trade({ ticket: 1, lots: 0.6 }), trade({ ticket: 1, lots: 0.6 })], { byTicket: true }), 'maxLots');
  assert.equal(C.brokeRules(null, rows), null);
});

test('a run is implausible at the first test it fails', () => {
  const bars = new Map([[T, [995, 1005]], [T + 600, [1005, 1015]]]);
  const seen = { from: T, to: T + 3600, until: T + 3600, bars };
  const cases = [
    ['fits its minutes', [trade({})], seen, false],
    ['side 2', [trade({ side: 2 })], seen, true],
    ['no lots', [trade({ lots: 0 })], seen, true],
    ['a price of 0', [trade({ close: 0 })], seen, true],
    ['closes before it opens', [trade({ closeTime: T - 60 })], seen, true],
    ['opens before the challenge', [trade({ openTime: T - 60 })], seen, true],
    ['closes after the challenge', [trade({ closeTime: T + 3660 })], { ...seen, bars: new Map() }, true],
    ['a minute never seen', [trade({ closeTime: T + 1200 })], seen, true],
    ['outside the minute by more than the room', [trade({ close: 1016.1 })], seen, true],
    ['within the room', [trade({ close: 1015.9 })], seen, false],
    ['after the last seen moment, unchecked', [trade({ closeTime: T + 1200 })], { ...seen, until: T + 1199 }, false],
    ['outside the whole range without minutes', [trade({ close: 1040 })], { ...seen, bars: new Map(), low: 990, high: 1015 }, true],
    ['inside the whole range without minutes', [trade({ close: 1017 })], { ...seen, bars: new Map(), low: 990, high: 1015 }, false],
  ];
  for (const [why, trades, opts, bad] of cases) assert.equal(C.implausible(trades, opts), bad, why);
  // The book's sides on coin markets: a buy cannot open below the lowest ask.
  const sides = new Map([[T, [1003, 997]]]);
  assert.equal(C.implausible([trade({ open: 1001, close: 1012 })], { ...seen, sides }), true);
  assert.equal(C.implausible([trade({ open: 1003, close: 1012 })], { ...seen, sides }), false);
  assert.equal(C.implausible([trade({ side: -1, isBuy: false, open: 999, close: 1012 })], { ...seen, sides }), true);
});

test('a seen record read as columns judges every minute as the record itself does', () => {
  // Whole minutes of numbers are read from columns; a record with any other key is asked as it is.
  // Both must answer alike, also for a minute held with no prices and one skipped within the span.
  const entries = [[T, [995, 1005]], [T + 60, [1000, 1010]], [T + 180, [NaN, NaN]], [T + 240, null], [T + 300, [990, 1000]]];
  const columns = new Map(entries);
  const asked = new Map([...entries, ['odd key', [0, 0]]]);
  const at = (k, price) => trade({ openTime: T + k * 60, closeTime: T + k * 60 + 30, open: price, close: price });
  const cases = [[0, 1000], [0, 1006.5], [1, 1011], [1, 998.9], [2, 1000], [2, 0.5], [3, 1000], [4, 0.5], [5, 995], [7, 1000], [-1, 1000]];
  for (const [k, price] of cases) {
    const opts = { from: T - 600, to: T + 3600, until: T + 3600 };
    assert.equal(C.implausible([at(k, price)], { ...opts, bars: columns }), C.implausible([at(k, price)], { ...opts, bars: asked }), `minute ${k} at ${price}`);
  }
  // a record that gains a minute is read again
  const growing = new Map([[T, [995, 1005]]]);
  const later = [trade({ openTime: T + 60, closeTime: T + 90, open: 1000, close: 1000 })];
  const opts = { from: T, to: T + 3600, until: T + 3600, bars: growing };
  assert.equal(C.implausible(later, opts), true);
  growing.set(T + 60, [995, 1005]);
  assert.equal(C.implausible(later, opts), false);
});

test('the margin walk refuses what the account could not carry', () => {
  const margin = (lots) => lots * 100; // 100 a lot, whatever the price
  const opts = { from: T, to: T + 3600, margin, balance: 1000, value: 1 };
  assert.equal(C.implausible([trade({ lots: 10 })], opts), false);
  assert.equal(C.implausible([trade({ lots: 11.5 })], opts), true);
  // Held positions take their margin too: 6 lots, then 6 more while the first is open.
  const two = [trade({ lots: 6, closeTime: T + 1200 }), trade({ openTime: T + 60, lots: 6 })];
  assert.equal(C.implausible(two, opts), true);
  // A trade closed before the next opens pays back: its profit widens the room.
  const after = [trade({ lots: 10, close: 1050 }), trade({ openTime: T + 660, closeTime: T + 700, lots: 14 })];
  assert.equal(C.implausible(after, opts), false);
  assert.equal(C.implausible([trade({})], { ...opts, margin: () => Infinity }), true);
});

test('the floor of a run and a target it went past', () => {
  const down = [trade({ close: 900 }), trade({ openTime: T + 700, closeTime: T + 800, close: 1100 })];
  assert.equal(C.drawdownFloor(down, { balance: 1000, value: 1 }), 10);
  // A fall while a trade is still open is not measured.
  const overlapped = [trade({ closeTime: T + 600, close: 900 }), trade({ openTime: T + 300, closeTime: T + 900, close: 1100 })];
  assert.equal(C.drawdownFloor(overlapped, { balance: 1000, value: 1 }), 0);
  assert.equal(C.drawdownFloor(down, { balance: NaN, value: 1 }), 0);
  const priced = C.score([trade({ close: 1101 }), trade({ openTime: T + 720, closeTime: T + 800 })], { balance: 1000 }).priced;
  assert.equal(C.pastTarget(priced, { balance: 1000, targetPct: 10 }), true);
  const soon = C.score([trade({ close: 1101 }), trade({ openTime: T + 700, closeTime: T + 800 })], { balance: 1000 }).priced;
  assert.equal(C.pastTarget(soon, { balance: 1000, targetPct: 10 }), false);
  assert.equal(C.pastTarget(priced, { balance: 1000, targetPct: 10.2 }), false);
});

test('ranking puts clean runs first, then net, then drawdown', () => {
  const run = (name, net, maxDrawdown, more = {}) => ({ who: name, stats: { net, maxDrawdown }, ...more });
  const ranked = C.rank([
    run('broke', 500, 1, { broke: 'maxLots' }), run('b', 100, 5), run('a', 100, 2), run('nostats', 0, 0, { stats: undefined }),
    run('summary', 900, 0, { stats: { net: 900, unverified: true } }), run('c', 200, 9), run('odd', 50, 0, { implausible: true }),
    run('d', undefined, 1),
  ]);
  assert.deepEqual(ranked.map((r) => r.who), ['c', 'a', 'b', 'd', 'summary', 'broke', 'odd']);
  assert.deepEqual(ranked.map((r) => r.place), [1, 2, 3, 4, 5, 6, 7]);
});

// An honest run: trades made through the practice account over bars it watched, then packed and
// judged as another player's would be.
test('an honest run played through the account is never implausible', () => {
  const inst = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, contract: 100000, has_spread: true };
  for (let seed = 1; seed <= 12; seed++) {
    sim.resetTickets();
    let s = seed;
    const r = () => ((s = (Math.imul(s, 1664525) + 1013904223) >>> 0) / 4294967296);
    const acc = new sim.Account(inst, { balance: 10000, leverage: 100 });
    acc.lowWatch = true;
    acc.seenBars = new Map();
    let c = 110000;
    const first = T;
    const bars = [];
    for (let i = 0; i < 600; i++) {
      const o = c;
      c = Math.max(1000, o + Math.round((r() - 0.5) * 80));
      bars.push({ t: first + i * 60, o, h: Math.max(o, c) + Math.round(r() * 20), l: Math.min(o, c) - Math.round(r() * 20), c, sp: 3 + Math.round(r() * 8), v: 1 });
    }
    acc.quoteFrom(bars[0]);
    for (let i = 1; i < bars.length; i++) {
      acc.step(bars[i]);
      const x = r();
      if (x < 0.05) acc.market(r() < 0.5 ? 1 : -1, 0.1 + Math.floor(r() * 60) / 10, 0, 0, 0);
      else if (x < 0.09 && acc.open.length) acc.closePosition(acc.open[Math.floor(r() * acc.open.length)]);
    }
    for (const p of acc.open.slice()) acc.closePosition(p);
    assert.ok(acc.closed.length > 5, `seed ${seed} made trades`);
    const trades = C.unpackTrades(C.packTrades(acc.closed));
    const verdict = C.implausible(trades, {
      from: first, to: bars.at(-1).t + 60, low: acc.lowBid, high: acc.highAsk, until: bars.at(-1).t + 59,
      bars: acc.seenBars, margin: (lots, price) => acc.marginFor(lots, price), balance: acc.startBalance, value: acc.pointValue,
    });
    assert.equal(verdict, false, `seed ${seed}`);
  }
});

// An account as the scoring reads it, with nothing of the page behind it.
function judgeAccount(over = {}) {
  return {
    point: 0.00001, unitValue: 100000, quoteToAccount: 1, contract: 100000, group: 'forex', commissionPerLot: 0, feeTaker: 0,
    isSpot: false, isPerp: false, approxFx: false, swapLong: 0, swapShort: 0, startBalance: 10000,
    marginFor: (lots, price) => (lots * 100000 * price * 0.00001) / 100, ...over,
  };
}

test('the costs a run is scored with follow the account: fees for coins, commission and swaps otherwise', () => {
  for (const [what, acc, want] of [
    ['forex with commission', judgeAccount({ commissionPerLot: 7 }), { commissionPerLot: 7, feeRate: 0 }],
    ['forex with swaps', judgeAccount({ swapLong: -2, swapShort: 1 }), { commissionPerLot: 0, feeRate: 0, swapLong: -2, swapShort: 1 }],
    ['a coin on the spot market: a fee, no swap', judgeAccount({ group: 'crypto', feeTaker: 0.001, isSpot: true, swapLong: -2 }), { commissionPerLot: 0, feeRate: 0.001 }],
  ]) assert.deepEqual(C.costs(acc), want, what);
  assert.equal(C.pointValue(judgeAccount({ quoteToAccount: 1.25 })), 1.25);
});

test("another run is scored on the judge's account, and a target is judged only where the terms are exact", () => {
  const T = 1700000000;
  const bars = new Map([[T, [109990, 110015]], [T + 60, [110000, 110050]], [T + 240, [109990, 110015]], [T + 300, [109990, 110015]]]);
  const challenge = { from: T, to: T + 3600, rules: { targetPct: 0.1 }, seen: { until: T + 3600, bars } };
  // 20 made by the first trade is past a 0.1% target; the second opens after it.
  const run = { who: 'Ann', trades: [[T, T + 60, 110000, 110040, 1, 0.5], [T + 240, T + 300, 110000, 110000, 1, 0.5]] };
  const exact = C.reScore(run, challenge, { acc: judgeAccount(), inst: { group: 'forex' } });
  assert.equal(Math.round(exact.stats.net * 100) / 100, 20, '40 points at $1 a point for a lot, half a lot');
  assert.equal(exact.broke, 'targetPct', 'a run that went past the target should have stopped there');
  const converted = C.reScore(run, challenge, { acc: judgeAccount({ quoteToAccount: 1.25 }), inst: { group: 'forex' } });
  assert.equal(Math.round(converted.stats.net * 100) / 100, 25);
  assert.equal(converted.broke, undefined, 'a converted quote cannot say exactly when the target was reached');
  assert.equal(C.reScore(run, challenge, {}).stats, undefined, 'no account to score on: no figures');
  assert.deepEqual(C.reScore({ who: 'Bo', summary: { net: 3 } }, challenge, {}).stats, { net: 3, unverified: true });
});
