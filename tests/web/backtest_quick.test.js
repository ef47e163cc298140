// The grid's quick walk against the full walk, which stays the reference: the same trades (every
// field), balance, refusals and deepest fall, or no answer at all where the full walk must decide.
import test from 'node:test';
import assert from 'node:assert/strict';
import * as bt from '../../web/backtest.js';
import { summarise } from '../../web/journal.js';

const EURUSD = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, contract: 100000, has_spread: true };
const USDJPY = { symbol: 'USDJPY', group: 'forex', base: 'USD', quote: 'JPY', point: 0.001, contract: 100000, has_spread: true };
const EURGBP = { symbol: 'EURGBP', group: 'forex', base: 'EUR', quote: 'GBP', point: 0.00001, contract: 100000, has_spread: false };
const T0 = Date.UTC(2024, 0, 1) / 1000;

// A seeded random walk of minutes in whole points; integer arithmetic keeps every bit of the seed.
function minutes(n, { seed = 7, start = 110000, move = 40, sp = 8, spEvery = 0 } = {}) {
  let s = seed >>> 0;
  const rnd = () => ((s = (Math.imul(s, 1103515245) + 12345) >>> 0) / 4294967296);
  const out = [];
  let c = start;
  for (let i = 0; i < n; i++) {
    const o = c;
    c = Math.max(1000, o + Math.round((rnd() - 0.5) * move));
    const row = { t: T0 + i * 60, o, h: Math.max(o, c) + Math.round(rnd() * 10), l: Math.min(o, c) - Math.round(rnd() * 10), c, sp, v: 1 };
    if (spEvery) row.sp = i % spEvery === 0 ? 0 : 5 + (i % 7);
    out.push(row);
  }
  return out;
}

function sma(rows, n) {
  const out = new Array(rows.length).fill(NaN);
  let sum = 0;
  for (let i = 0; i < rows.length; i++) {
    sum += rows[i].c;
    if (i >= n) sum -= rows[i - n].c;
    if (i >= n - 1) out[i] = sum / n;
  }
  return out;
}

// A moving-average cross: long entries where fast crosses above, short where it crosses below.
function cross(rows, fast, slow, { also = [] } = {}) {
  const f = sma(rows, fast), s = sma(rows, slow);
  const up = new Array(rows.length).fill(0), down = new Array(rows.length).fill(0);
  for (let i = 1; i < rows.length; i++) {
    if (f[i - 1] <= s[i - 1] && f[i] > s[i]) up[i] = 1;
    else if (f[i - 1] >= s[i - 1] && f[i] < s[i]) down[i] = 1;
  }
  for (const i of also) up[i] = 1;
  return { entries: [{ id: 'L', dir: 1, when: up }, { id: 'S', dir: -1, when: down }] };
}

// A long entry on at every row whose close lies `gap` below the average (above it for a negative
// gap): on for many rows running, as a condition made in the form often is.
function below(rows, n, gap) {
  const m = sma(rows, n);
  return { entries: [{ id: 'L', dir: 1, when: rows.map((r, i) => (gap > 0 ? r.c < m[i] - gap : r.c > m[i] - gap) ? 1 : 0) }] };
}

// Trades compared field by field; `run` is the account's own random name.
const plain = (ts) => JSON.parse(JSON.stringify(ts, (k, v) => (k === 'run' ? undefined : v)));

function same(name, signals, rows, inst, opts) {
  const full = bt.walk(signals, rows, inst, opts);
  const quick = bt.quickWalk(signals, rows, inst, opts);
  assert.ok(quick, `${name}: the quick walk answered`);
  // a search's columns, walked before: the held spans are read from the quotes' index
  const cols = bt.rowColumns(rows);
  cols.walked = true;
  const indexed = bt.quickWalk(signals, rows, inst, opts, cols);
  assert.deepEqual(plain(indexed.trades), plain(quick.trades), `${name}: trades through the index`);
  for (const k of ['balance', 'worstFall', 'worstFallPct']) assert.equal(indexed[k], quick[k], `${name}: ${k} through the index`);
  assert.ok(full.trades.length > 0 || name.includes('no trade'), `${name}: the case trades`);
  assert.deepEqual(plain(quick.trades), plain(full.trades), `${name}: trades`);
  for (const k of ['balance', 'blocked', 'unsized', 'worstFall', 'worstFallPct', 'from', 'to', 'bars'])
    assert.equal(quick[k], full[k], `${name}: ${k}`);
  assert.deepEqual(quick.refused, full.refused, `${name}: refused`);
  return full;
}

test('the quick walk makes the full walk\'s trades, balance and deepest fall', () => {
  const rs = minutes(6000);
  const last = rs.length - 1;
  const cases = [
    { name: 'a cross, reversing', signals: cross(rs, 12, 40), opts: {} },
    { name: 'an entry signalled on the last row', signals: cross(rs, 12, 40, { also: [last] }), opts: {} },
    { name: 'an entry on the row before the last, closed at the end', signals: cross(rs, 12, 40, { also: [last - 1] }), opts: {} },
    { name: 'no reversal, two at once', signals: cross(rs, 5, 30), opts: { reverse: false, maxOpen: 2 } },
    { name: 'no reversal, one at once', signals: cross(rs, 5, 30), opts: { reverse: false, maxOpen: 1 } },
    { name: 'maxOpen 3 with reversal', signals: cross(rs, 3, 20), opts: { maxOpen: 3 } },
    { name: 'commission and a wider spread', signals: cross(rs, 8, 30), opts: { commission: 7, spread: 5 } },
    { name: 'a negative extra spread that leaves none', signals: cross(rs, 8, 30), opts: { spread: -20 } },
    { name: 'margin refusals: a small account trading large', signals: cross(rs, 5, 30), opts: { balance: 2000, lots: 1.5, leverage: 100, reverse: false, maxOpen: 3 } },
    { name: 'the fall measured from a later time', signals: cross(rs, 12, 40), opts: { fallFrom: rs[2500].t } },
    { name: 'a rule that closes on its own signal', signals: { ...cross(rs, 12, 40), closes: [{ id: '*', dir: 0, when: sma(rs, 7).map((v, i) => (i % 97 === 0 ? 1 : 0)) }] }, opts: { reverse: false } },
    { name: 'no trade at all', signals: { entries: [{ id: 'L', dir: 1, when: new Array(rs.length).fill(0) }] }, opts: {} },
  ];
  for (const c of cases) same(c.name, c.signals, rs, EURUSD, c.opts);
  const refused = bt.walk(cases[8].signals, rs, EURUSD, cases[8].opts);
  assert.ok(refused.blocked > 0, 'the margin case refuses some entries');
});

test('the quick walk with spreads per row, a quote-priced account and cross rates', () => {
  const rs = minutes(4000, { spEvery: 13 });
  same('spread per row, some rows without one', cross(rs, 6, 25), rs, EURUSD, {});
  const jpy = minutes(4000, { start: 150000, seed: 3 });
  same('a pair priced in yen', cross(jpy, 6, 25), jpy, USDJPY, {});
  const gbp = minutes(4000, { start: 86000, seed: 5, sp: 0 });
  const rates = [{ t: gbp[0].t, rate: 1.25 }, { t: gbp[1500].t, rate: 1.3 }, { t: gbp[3000].t, rate: 1.21 }];
  same('cross rates that change', cross(gbp, 6, 25), gbp, EURGBP, { rates });
});

test('positions held across many minutes measured at once: the full walk\'s excursions and falls', () => {
  const rs = minutes(6000);
  // prices on a coarse grid, so that many quotes tie the highest and lowest so far
  const coarse = rs.map((r) => ({ ...r, o: Math.round(r.o / 60) * 60, h: Math.round(r.h / 60) * 60, l: Math.round(r.l / 60) * 60, c: Math.round(r.c / 60) * 60 }));
  // a steady decline: the start balance stays the peak, and the fall runs through every trade
  const falling = rs.map((r, i) => ({ ...r, o: r.o - i * 3, h: r.h - i * 3, l: r.l - i * 3, c: r.c - i * 3 }));
  const every = (n, dir) => rs.map((_, i) => (i % n === n - 1 ? 1 : 0) * (dir || 1));
  const longsEvery = { entries: [{ id: 'L', dir: 1, when: every(97) }], closes: [{ id: '*', dir: 0, when: rs.map((_, i) => (i % 97 === 60 ? 1 : 0)) }] };
  const both = { entries: [{ id: 'L', dir: 1, when: every(61) }, { id: 'S', dir: -1, when: rs.map((_, i) => (i % 61 === 60 || i % 89 === 88 ? 1 : 0)) }] };
  const ownSpread = minutes(6000, { seed: 11 }).map((r, i) => ({ ...r, sp: 3 + ((i * 7) % 23) }));
  // opens apart from the close before, and a gap of 3000 points down at row 1500
  const gapped = rs.map((r, i) => {
    const d = (i >= 1500 ? -3000 : 0), g = i === 1500 ? 0 : ((i % 5) - 2) * 9;
    const o = r.o + d + g;
    return { ...r, o, h: Math.max(r.h + d, o), l: Math.min(r.l + d, o), c: r.c + d };
  });
  // a still market but for one wide minute: the deepest fall lies inside it, in the order the
  // minute is walked (a close above the open: the low before the high; below: the high first)
  const still = (up) => rs.map((r, i) => (i === 3000
    ? { ...r, o: 110000, h: 110600, l: 109400, c: up ? 110100 : 109900 }
    : { ...r, o: 110000, h: 110000, l: 110000, c: 110000 }));
  const at = (row, dir) => ({ entries: [{ id: 'x', dir, when: rs.map((_, i) => (i === row ? 1 : 0)) }] });
  const cases = [
    { name: 'opens apart from the close before', rows: gapped, signals: cross(gapped, 9, 35) },
    { name: 'the fall measured from a gap, the close before it the peak', rows: gapped, signals: at(100, 1), opts: { fallFrom: rs[1500].t } },
    { name: 'a wide minute closing up, a buy held', rows: still(true), signals: at(100, 1) },
    { name: 'a wide minute closing up, a sell held', rows: still(true), signals: at(100, -1) },
    { name: 'a wide minute closing down, a buy held', rows: still(false), signals: at(100, 1) },
    { name: 'a wide minute closing down, a sell held', rows: still(false), signals: at(100, -1) },
    { name: 'a still market: the fall is the entry\'s cost alone', rows: still(true).map((r) => ({ ...r, o: 110000, h: 110000, l: 110000, c: 110000 })), signals: at(100, 1), opts: { commission: 7 } },
    { name: 'a still market, then only rising: the fall is at the entry', rows: rs.map((r, i) => { const p = 110000 + Math.max(0, i - 200) * 5; return { ...r, o: i > 200 ? p - 5 : p, h: p, l: p, c: p }; }), signals: at(100, 1), opts: { commission: 7 } },
    { name: 'ties of equal prices', rows: coarse, signals: cross(coarse, 9, 35) },
    { name: 'ties, sells only held', rows: coarse, signals: { entries: [{ id: 'S', dir: -1, when: every(113) }] }, opts: { reverse: false } },
    { name: 'a peak before the first trade, the fall through every trade', rows: falling, signals: longsEvery, opts: { commission: 3 } },
    { name: 'a fall through several reversing trades', rows: falling, signals: both },
    { name: 'a spread of each row\'s own', rows: ownSpread, signals: cross(ownSpread, 7, 33) },
    { name: 'some rows left no spread by a negative extra one', rows: ownSpread, signals: cross(ownSpread, 7, 33), opts: { spread: -6 } },
    { name: 'a long and a short signalled at the same open', rows: rs, signals: both },
    { name: 'the fall measured from inside a held position', rows: rs, signals: longsEvery, opts: { fallFrom: rs[1234].t } },
    { name: 'the fall measured from the minute after an open', rows: rs, signals: longsEvery, opts: { fallFrom: rs[97].t } },
    { name: 'the fall measured from between two rows', rows: rs, signals: both, opts: { fallFrom: rs[3000].t - 30 } },
    { name: 'held to the end', rows: rs, signals: { entries: [{ id: 'L', dir: 1, when: rs.map((_, i) => (i === 10 ? 1 : 0)) }] } },
  ];
  for (const c of cases) {
    const full = same(c.name, c.signals, c.rows, EURUSD, c.opts || {});
    assert.ok(full.worstFall > 0, `${c.name}: the case falls`);
  }
  // the decline's fall is deeper than any one trade's loss: it is measured across trades
  const w = bt.walk(longsEvery, falling, EURUSD, { commission: 3 });
  assert.ok(w.trades.length > 50 && w.worstFall > Math.max(...w.trades.map((t) => -t.profit)) * 2);
});

test('the quick walk leaves to the full walk what it cannot take', () => {
  const rs = minutes(3000);
  const s = cross(rs, 10, 30);
  const cases = [
    { name: 'sizing by risk', signals: s, opts: { sizing: 'risk' } },
    { name: 'a trailing stop', signals: { ...s, exits: [{ id: 'x', from: '*', trail: 150 }] }, opts: {} },
    { name: 'swaps', signals: s, opts: { swapLong: -3, swapShort: 1 } },
    { name: 'funding', signals: s, opts: { funding: [{ t: rs[10].t, rate: 0.0001 }] } },
    { name: 'a history that goes back', signals: s, rows: [...rs.slice(0, 100), ...rs.slice(50)], opts: {} },
  ];
  for (const c of cases) assert.equal(bt.quickWalk(c.signals, c.rows || rs, EURUSD, c.opts), null, c.name);
});

// Rules with a fixed stop and target, each case reaching one of the places the account walks a
// minute itself: a stop or target reached, both in one minute, a gap through a level, levels moved
// by an exit rule, several positions, and the fall measured across it all.
test('the quick walk with stops and targets makes the full walk\'s trades, balance and deepest fall', () => {
  const rs = minutes(8000, { move: 150 });
  const withExits = (signals, exit) => ({ ...signals, exits: [{ id: 'XL', from: 'L', ...exit }, { id: 'XS', from: 'S', ...exit }] });
  // opens that jump away from the close before, far enough to pass over a stop or target of 150
  const gapped = rs.map((r, i) => {
    const g = i % 37 === 0 ? ((i % 74) ? 400 : -400) : 0;
    const o = r.o + g;
    return { ...r, o, h: Math.max(r.h, o), l: Math.min(r.l, o) };
  });
  // minutes wider than the stop and target together, so that both are reached in one minute
  const wide = rs.map((r, i) => (i % 5 ? r : { ...r, h: r.h + 500, l: r.l - 500 }));
  const ownSpread = rs.map((r, i) => ({ ...r, sp: i % 11 === 0 ? 0 : 3 + ((i * 7) % 23) }));
  const jpy = minutes(6000, { start: 150000, seed: 3, move: 150 });
  const gbp = minutes(6000, { start: 86000, seed: 5, sp: 0, move: 150 });
  const rates = [{ t: gbp[0].t, rate: 1.25 }, { t: gbp[2000].t, rate: 1.3 }, { t: gbp[4000].t, rate: 1.21 }];
  const every = (n, k = n - 1) => rs.map((_, i) => (i % n === k ? 1 : 0));
  const cases = [
    { name: 'the form\'s stop of 300 and target of 600', rows: rs, signals: withExits(cross(rs, 12, 40), { loss: 300, profit: 600 }), kinds: ['sl', 'tp'] },
    { name: 'a stop alone', rows: rs, signals: withExits(cross(rs, 12, 40), { loss: 200 }), kinds: ['sl'] },
    { name: 'a target alone', rows: rs, signals: withExits(cross(rs, 12, 40), { profit: 250 }), kinds: ['tp'] },
    { name: 'both levels inside one minute', rows: wide, signals: withExits(cross(wide, 5, 20), { loss: 150, profit: 150 }), kinds: ['sl'] },
    { name: 'a gap over the stop or the target', rows: gapped, signals: withExits(cross(gapped, 5, 20), { loss: 150, profit: 150 }), kinds: ['sl', 'tp'] },
    { name: 'levels near the entry, reached in the minute it opens', rows: rs, signals: withExits(cross(rs, 5, 20), { loss: 25, profit: 25 }), kinds: ['sl', 'tp'] },
    { name: 'several at once, no reversal', rows: rs, signals: withExits(cross(rs, 3, 20), { loss: 400, profit: 300 }), opts: { reverse: false, maxOpen: 3 }, kinds: ['sl', 'tp'] },
    { name: 'an exit rule that moves the stop later', rows: rs, signals: { ...withExits(cross(rs, 12, 40), { loss: 500, profit: 900 }), exits: [{ id: 'X', from: '*', loss: 500, profit: 900 }, { id: 'Y', from: '*', when: every(50), loss: 120 }] }, kinds: ['sl'] },
    { name: 'commission and a wider spread', rows: rs, signals: withExits(cross(rs, 8, 30), { loss: 300, profit: 600 }), opts: { commission: 7, spread: 5 }, kinds: ['sl', 'tp'] },
    { name: 'a spread of each row\'s own, some rows none', rows: ownSpread, signals: withExits(cross(ownSpread, 8, 30), { loss: 300, profit: 600 }), kinds: ['sl', 'tp'] },
    { name: 'the fall measured from a later time', rows: rs, signals: withExits(cross(rs, 12, 40), { loss: 300, profit: 600 }), opts: { fallFrom: rs[3100].t }, kinds: ['sl', 'tp'] },
    { name: 'a rule that also closes on its own signal', rows: rs, signals: { ...withExits(cross(rs, 12, 40), { loss: 300, profit: 600 }), closes: [{ id: '*', dir: 0, when: every(131) }] }, opts: { reverse: false }, kinds: ['sl', 'tp', 'signal'] },
    { name: 'an entry on for many rows running while one is held', rows: rs, signals: withExits(below(rs, 14, 30), { loss: 300, profit: 600 }), kinds: ['sl', 'tp'] },
    { name: 'both sides on for rows running, two at once, no reversal', rows: rs, signals: withExits({ entries: [below(rs, 14, 30).entries[0], { id: 'S', dir: -1, when: below(rs, 20, -30).entries[0].when }] }, { loss: 300, profit: 600 }), opts: { reverse: false, maxOpen: 2 }, kinds: ['sl', 'tp'] },
    { name: 'both sides on for rows running, reversing', rows: rs, signals: withExits({ entries: [below(rs, 14, 30).entries[0], { id: 'S', dir: -1, when: below(rs, 20, -30).entries[0].when }] }, { loss: 300, profit: 600 }), kinds: ['sl', 'reverse'] },
    { name: 'an exit rule on at every row, as a converted script makes it', rows: rs, signals: { ...below(rs, 14, 30), exits: [{ id: 'XL', from: 'L', dir: 1, when: 1, loss: 300, profit: 600 }] }, kinds: ['sl', 'tp'] },
    { name: 'two exit rules on at every row, the later one wider', rows: rs, signals: { ...below(rs, 14, 30), exits: [{ id: 'X', from: '*', when: 1, loss: 200, profit: 600 }, { id: 'Y', from: 'L', when: 1, loss: 350 }] }, kinds: ['sl', 'tp'] },
    { name: 'an exit rule on at every row, its stop set row by row', rows: rs, signals: { ...below(rs, 14, 30), exits: [{ id: 'XL', from: 'L', when: 1, loss: rs.map((_, i) => 200 + (i % 3) * 50), profit: 600 }] }, kinds: ['sl', 'tp'] },
    { name: 'a pair priced in yen', rows: jpy, inst: USDJPY, signals: withExits(cross(jpy, 8, 30), { loss: 300, profit: 600 }), kinds: ['sl', 'tp'] },
    { name: 'cross rates that change', rows: gbp, inst: EURGBP, signals: withExits(cross(gbp, 8, 30), { loss: 300, profit: 600 }), opts: { rates }, kinds: ['sl', 'tp'] },
  ];
  for (const c of cases) {
    const full = same(c.name, c.signals, c.rows, c.inst || EURUSD, c.opts || {});
    const why = new Set(full.trades.map((t) => t.reason));
    for (const k of c.kinds) assert.ok(why.has(k), `${c.name}: some trades end by ${k}`);
    assert.ok(full.worstFall > 0, `${c.name}: the case falls`);
  }
});

// What the quick walk declines is walked in full, and the cell's row is the full back-test's.
test('a cell with a stop and target the quick walk declines is the full back-test\'s', () => {
  const rs = minutes(4000, { move: 150 });
  const s = { ...cross(rs, 10, 30), exits: [{ id: 'x', from: '*', loss: 300, profit: 600 }] };
  const cases = [
    { name: 'a trailing stop', signals: { ...s, exits: [{ id: 'x', from: '*', loss: 300, trail: 150 }] }, opts: {} },
    { name: 'a trail set row by row', signals: { ...s, exits: [{ id: 'x', from: '*', loss: 300, trail: rs.map((_, i) => (i > 2000 ? 90 : 0)) }] }, opts: {} },
    { name: 'sizing by risk', signals: s, opts: { sizing: 'risk', riskPct: 2 } },
    { name: 'swaps', signals: s, opts: { swapLong: -3, swapShort: 1 } },
    { name: 'funding', signals: s, opts: { funding: [{ t: rs[10].t, rate: 0.0001 }] } },
    { name: 'near the stop-out', signals: { entries: [{ id: 'L', dir: 1, when: rs.map((_, i) => (i === 3 ? 1 : 0)) }], exits: [{ id: 'x', from: '*', loss: 30000, profit: 30000 }] }, opts: { balance: 500, lots: 0.45, leverage: 100 }, reason: 'stopout' },
  ];
  const scorer = bt.SCORES.net.of;
  for (const c of cases) {
    if (c.reason) assert.ok(bt.walk(c.signals, rs, EURUSD, c.opts).trades.some((t) => t.reason === c.reason), `${c.name}: some trades end by ${c.reason}`);
    else assert.equal(bt.quickWalk(c.signals, rs, EURUSD, c.opts), null, `${c.name}: walked in full`);
    const row = bt.cellRow(c.signals, rs, EURUSD, c.opts, {}, 1, scorer);
    const want = bt.backtest({ build: () => c.signals }, {}, rs, EURUSD, c.opts).stats;
    assert.ok(want.trades > 0, `${c.name}: the case trades`);
    for (const k of ['trades', 'net', 'maxDrawdown']) assert.equal(row[k], want[k] || 0, `${c.name}: ${k}`);
  }
});

test('an account near its stop-out is left to the full walk', () => {
  // a drift against every position, traded far beyond the balance
  const rs = minutes(3000, { move: 200 });
  const s = { entries: [{ id: 'L', dir: 1, when: rs.map((_, i) => (i === 3 ? 1 : 0)) }] };
  const opts = { balance: 500, lots: 0.45, leverage: 100 };
  const full = bt.walk(s, rs, EURUSD, opts);
  assert.equal(full.trades[0].reason, 'stopout', 'the case is stopped out');
  assert.equal(bt.quickWalk(s, rs, EURUSD, opts), null);
});

test('a grid row\'s figures are the summary\'s, with the deepest fall', async () => {
  const rs = minutes(20000, { move: 30 });
  for (const [fast, slow, opts] of [[5, 30, {}], [12, 40, { commission: 7 }], [3, 90, { reverse: false, maxOpen: 2 }]]) {
    const w = bt.walk(cross(rs, fast, slow), rs, EURUSD, opts);
    const want = bt.backtest({ build: () => cross(rs, fast, slow) }, {}, rs, EURUSD, opts).stats;
    const got = bt.cellFigures(w, 10000);
    for (const k of ['trades', 'net', 'expectancy', 'profitFactor', 'winRate', 'sharpe', 'maxDrawdown', 'maxDrawdownPct', 'maxLossStreak', 'recovery'])
      assert.equal(got[k], want[k], `${fast}/${slow}: ${k}`);
  }
  const none = bt.cellFigures({ trades: [], worstFall: 0, worstFallPct: 0 }, 10000);
  assert.deepEqual({ trades: none.trades, recovery: none.recovery }, { trades: 0, recovery: 0 });
  // a list the walk never makes (a ticket twice) is summarised the long way
  const w = bt.walk(cross(rs, 5, 30), rs, EURUSD, {});
  const twice = [...w.trades, w.trades[0]];
  assert.equal(bt.cellFigures({ ...w, trades: twice }, 10000).trades, summarise(twice, 10000).trades);
});

test('optimise ranks the cells the full back-test would', async () => {
  const rs = minutes(5000);
  const strategy = {
    build: (rows, p, env) => {
      assert.equal(typeof env.shared.column, 'function', 'the cells share their columns');
      return cross(rows, p.fast, p.slow);
    },
  };
  const sweeps = { fast: { from: 4, to: 10, step: 3 }, slow: { from: 20, to: 40, step: 10 } };
  const got = await bt.optimise(strategy, { fast: 4, slow: 20 }, sweeps, rs, EURUSD, {}, { minTrades: 1, score: 'net' });
  const want = [];
  for (const cell of bt.grid(sweeps, { fast: 4, slow: 20 })) {
    const r = bt.backtest({ build: () => cross(rs, cell.fast, cell.slow) }, cell, rs, EURUSD, {});
    want.push({ params: cell, net: r.stats.net, maxDrawdown: r.stats.maxDrawdown, recovery: r.stats.recovery });
  }
  want.sort((a, b) => b.net - a.net);
  assert.deepEqual(got.results.map((r) => ({ params: r.params, net: r.net, maxDrawdown: r.maxDrawdown, recovery: r.recovery })), want);
});

test('cells walked elsewhere from the rows\' columns rank as cells walked here', async () => {
  // what the grid worker does: rows rebuilt from the columns it is sent, signals copied
  const rs = minutes(4000, { spEvery: 11 });
  const strategy = { build: (rows, p) => ({ ...cross(rows, p.fast, p.slow), exits: p.fast > 6 ? [{ id: 'x', from: '*', loss: 150 }] : [] }) };
  const sweeps = { fast: { from: 4, to: 10, step: 3 }, slow: { from: 20, to: 30, step: 10 } };
  let finished = 0;
  const walkCells = async (rows, cols, inst, opts, { score, minTrades }) => {
    const copy = structuredClone({ t: cols.t, o: cols.o, h: cols.h, l: cols.l, c: cols.c, sp: cols.sp });
    const again = Array.from(copy.t, (t, i) => ({ t, o: copy.o[i], h: copy.h[i], l: copy.l[i], c: copy.c[i], ...(Number.isNaN(copy.sp[i]) ? {} : { sp: copy.sp[i] }) }));
    const scorer = bt.SCORES[score].of;
    return {
      walk: async (signals, params) => bt.cellRow(structuredClone(signals), again, inst, opts, params, minTrades, scorer, bt.rowColumns(again)),
      done: () => { finished++; },
    };
  };
  const here = await bt.optimise(strategy, { fast: 4, slow: 20 }, sweeps, rs, EURUSD, {}, { minTrades: 1 });
  const there = await bt.optimise(strategy, { fast: 4, slow: 20 }, sweeps, rs, EURUSD, {}, { minTrades: 1, walkCells });
  assert.deepEqual(there.results, here.results);
  assert.equal(finished, 1, 'the worker is let go once the search ends');
  // a cell the worker could not walk ends the search with its error, and the worker is let go
  let asked = 0;
  const failing = async () => ({
    walk: async () => { if (++asked === 2) throw new Error(bt.WALK_TOO_LONG); return here.results[0]; },
    done: () => { finished++; },
  });
  await assert.rejects(bt.optimise(strategy, { fast: 4, slow: 20 }, sweeps, rs, EURUSD, {}, { minTrades: 1, walkCells: failing }), { message: bt.WALK_TOO_LONG });
  assert.equal(finished, 2);
});

test('the quick walk stops where the full walk stops', () => {
  const rs = minutes(3000);
  const s = cross(rs, 3, 12);
  const trades = bt.walk(s, rs, EURUSD, {}).trades.length;
  const cases = [
    { name: 'more trades than can be read', limits: { mostTrades: Math.floor(trades / 2) } },
    { name: 'one trade over, made by the last signal', limits: { mostTrades: trades - 2 } },
    { name: 'too long', limits: { mostMs: -1 } },
  ];
  for (const c of cases) {
    const was = bt.setWalkLimits(c.limits);
    try {
      let full = null, quick = null;
      try { bt.walk(s, rs, EURUSD, {}); } catch (e) { full = e.message; }
      try { bt.quickWalk(s, rs, EURUSD, {}); } catch (e) { quick = e.message; }
      assert.equal(quick, full, c.name);
    } finally {
      bt.setWalkLimits(was);
    }
  }
});

// The sandbox sends a rule's lists of plain values as blocks of numbers (true 1, false 0, nothing
// NaN): both walks read them as they read the lists.
test('rules whose lists come as blocks of numbers walk as the lists do', () => {
  const rs = minutes(6000, { move: 150 });
  const m = sma(rs, 14);
  const when = rs.map((r, i) => (i < 20 ? null : r.c < m[i] - 30));
  const closes = rs.map((_, i) => (i % 97 === 0 ? true : i % 5 ? false : undefined));
  const loss = rs.map((_, i) => (i % 7 ? 250 : null));
  const lists = { entries: [{ id: 'L', dir: 1, when }, { id: 'S', dir: rs.map(() => -1), when: rs.map((_, i) => i % 173 === 0) }],
    closes: [{ id: '*', dir: 0, when: closes }], exits: [{ id: 'X', from: '*', when: 1, loss, profit: 600 }] };
  const block = (xs) => Float64Array.from(xs, (v) => (v === true ? 1 : v === false ? 0 : v === null || v === undefined ? NaN : v));
  const blocks = {
    entries: lists.entries.map((r) => ({ ...r, when: block(r.when), ...(Array.isArray(r.dir) ? { dir: block(r.dir) } : {}) })),
    closes: [{ id: '*', dir: 0, when: block(closes) }], exits: [{ ...lists.exits[0], loss: block(loss) }],
  };
  for (const opts of [{}, { reverse: false, maxOpen: 2 }]) {
    const want = same('lists', lists, rs, EURUSD, opts);
    assert.ok(want.trades.length > 20);
    assert.deepEqual(plain(bt.walk(blocks, rs, EURUSD, opts).trades), plain(want.trades), 'the full walk of blocks');
    assert.deepEqual(plain(bt.quickWalk(blocks, rs, EURUSD, opts).trades), plain(want.trades), 'the quick walk of blocks');
  }
});

// One back-test, the walk forward and the shuffled-history control take the quick walk where it
// holds: every figure is the one the full walk makes.
test('a back-test, a walk forward and the noise control make the full walk\'s figures', async () => {
  const rs = minutes(6000, { move: 150 });
  const withExits = (s) => ({ ...s, exits: [{ id: 'XL', from: 'L', when: 1, loss: 300, profit: 600 }] });
  const strategy = { build: (rows, p) => withExits(below(rows, p.len, 30)) };
  const sweeps = { len: { from: 10, to: 20, step: 5 } };
  const both = async (fn) => {
    bt._setPlainWalks(true);
    let full;
    try { full = await fn(); } finally { bt._setPlainWalks(false); }
    return [await fn(), full];
  };
  for (const opts of [{}, { commission: 7, reverse: false, maxOpen: 2 }]) {
    const [quick, full] = await both(() => bt.backtest(strategy, { len: 14 }, rs, EURUSD, opts));
    assert.ok(full.trades.some((t) => t.reason === 'tp') && full.trades.some((t) => t.reason === 'sl'));
    assert.deepEqual(plain(quick.trades), plain(full.trades));
    for (const k of ['stats', 'curve', 'distribution', 'balance', 'worstFall', 'worstFallPct', 'blocked', 'refused'])
      assert.deepEqual(quick[k], full[k], k);
    const [wq, wf] = await both(() => bt.walkForward(strategy, { len: 14 }, sweeps, rs, EURUSD, opts, { windows: 3, minTrades: 1 }));
    assert.deepEqual(plain(wq.trades), plain(wf.trades));
    assert.deepEqual({ ...wq, trades: null }, { ...wf, trades: null });
    const [nq, nf] = await both(() => bt.nullControl(strategy, { len: 14 }, rs, EURUSD, opts, { runs: 3 }));
    assert.deepEqual(nq, nf);
  }
});

// A signal of a side already held in full makes a plan that skips its entry, yet carrying it out
// sets the quote at the next open, which the account watches in place of the close before: a
// quote off the minute's path where a negative extra spread leaves the minute none, and the close
// left unmeasured where the fall starts at that minute.
const XAUUSD = { symbol: 'XAUUSD', group: 'metals', quote: 'USD', point: 0.01, contract: 100, digits: 2, has_spread: true };
const seededRng = (seed) => { let s = seed >>> 0; return () => ((s = (Math.imul(s, 1103515245) + 12345) >>> 0) / 4294967296); };
function gold(n, seed) {
  const rnd = seededRng(seed);
  const out = [];
  let c = 200000;
  for (let i = 0; i < n; i++) {
    const o = c;
    c = Math.max(1000, o + Math.round((rnd() - 0.5) * 80));
    out.push({ t: T0 + i * 60, o, h: Math.max(o, c) + Math.round(rnd() * 20), l: Math.min(o, c) - Math.round(rnd() * 20), c, sp: 1 + Math.floor(rnd() * 12) });
  }
  return out;
}

test('a skipped signal of a side held in full leaves the deepest fall the full walk\'s', () => {
  const rs = gold(3000, 1);
  const at = (...ks) => rs.map((_, i) => (ks.includes(i) ? 1 : 0));
  const held = { entries: [{ id: 'L', dir: 1, when: at(397) }, { id: 'S', dir: -1, when: at(1407, 2368) }] };
  const cases = [
    { name: 'a negative extra spread, the fall from a start time', opts: { spread: -5, fallFrom: rs[1500].t } },
    { name: 'the fall starting at the open after the skipped signal', opts: { fallFrom: rs[2369].t } },
    { name: 'both, with a stop and target', signals: { ...held, exits: [{ id: 'X', from: '*', loss: 5000, profit: 9000 }] }, opts: { spread: -5, fallFrom: rs[2369].t } },
  ];
  for (const c of cases) {
    const full = same(c.name, c.signals || held, rs, XAUUSD, { lots: 0.1, maxOpen: 1, reverse: false, ...c.opts });
    assert.equal(full.trades.length, 2, `${c.name}: the second short is skipped`);
  }
  // in a still market the quote at that open decides the fall alone
  const still = rs.map((r, i) => ({ ...r, o: 200000, h: 200010, l: 199990, c: 200000, sp: i === 2368 ? 2 : 10 }));
  for (const fallFrom of [still[2369].t, still[2370].t]) {
    const full = same('still', held, still, XAUUSD, { maxOpen: 1, reverse: false, fallFrom });
    assert.equal(full.worstFall, 0, 'from the open after the skipped signal nothing falls');
  }
});

test('seeded rules with held sides, negative spreads and falls from a start: the quick walk is the full walk', () => {
  for (let seed = 1; seed <= 240; seed++) {
    const rnd = seededRng(seed * 7919);
    const n = 3000, rs = gold(n, seed);
    const pick = (k) => { const w = new Array(n).fill(0); for (let j = 0; j < k; j++) w[Math.floor(rnd() * n)] = 1; return w; };
    const signals = { entries: [{ id: 'L', dir: 1, when: pick(1 + Math.floor(rnd() * 4)) }, { id: 'S', dir: -1, when: pick(1 + Math.floor(rnd() * 4)) }] };
    if (rnd() < 0.5) signals.exits = [{ id: 'X', from: '*', loss: 300 + Math.floor(rnd() * 3000), profit: 300 + Math.floor(rnd() * 3000) }];
    const opts = { spread: [-5, -8, 0, 3][Math.floor(rnd() * 4)], reverse: rnd() < 0.3, maxOpen: 1 + Math.floor(rnd() * 2), fallFrom: rnd() < 0.7 ? rs[Math.floor(rnd() * n)].t : 0 };
    same(`seed ${seed} ${JSON.stringify(opts)}`, signals, rs, XAUUSD, opts);
  }
});

test('a walk forward of a rule that skips signals of a held side makes the full walk\'s falls', async () => {
  const rs = gold(12000, 5);
  const strategy = {
    build: (rows, p) => ({
      entries: [{ id: 'L', dir: 1, when: rows.map((_, i) => (i % p.every === 7 ? 1 : 0)) }, { id: 'S', dir: -1, when: rows.map((_, i) => (i % 211 === 3 || i % 173 === 0 ? 1 : 0)) }],
    }),
  };
  const sweeps = { every: { from: 150, to: 350, step: 100 } };
  const opts = { lots: 0.1, spread: -5, maxOpen: 1, reverse: false };
  const run = () => bt.walkForward(strategy, { every: 250 }, sweeps, rs, XAUUSD, opts, { windows: 20, minTrades: 1 });
  bt._setPlainWalks(true);
  let full;
  try { full = await run(); } finally { bt._setPlainWalks(false); }
  const quick = await run();
  assert.equal(full.windows, 20);
  assert.deepEqual(quick.legs, full.legs);
  assert.deepEqual(quick.stats, full.stats);
  assert.deepEqual(plain(quick.trades), plain(full.trades));
});
