// The walk through replayed minutes: fills, stops and targets, trailing stops, liquidation, stop-out,
// and stepping back and forward without losing trades. Expected prices are worked out by hand.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as sim from '../../web/sim.js';

// One point on one lot is 1 USD; no recorded spreads, spread setting 0 unless a test sets it.
const EURUSD = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, contract: 100000, has_spread: false };
const BTCPERP = { symbol: 'BTCUSDT', group: 'crypto', market: 'perp', quote: 'USDT', point: 0.01, contract: 1, has_spread: false };
const T0 = Date.UTC(2024, 5, 11, 10, 0) / 1000; // Tuesday 10:00 UTC
const M = 60;

const bar = (t, o, h, l, c, sp = 0) => ({ t, o, h, l, c, sp, v: 1 });
function standAt(acc, t, price) { acc.quoteFrom(bar(t, price, price, price, price)); return acc; }

test('a stop and a target in one minute: the stop is taken first', () => {
  const cases = [
    // name, side, stop/target distances, bar (o, h, l, c), expected exit, reason, and the excursions
    // taken no further than the exit on the quote that closed it
    { name: 'buy, rising minute (O L H C)', side: 1, sl: 100, tp: 250, b: [110000, 110300, 109800, 110200], x: 109900, why: 'sl', mae: 100, mfe: 0 },
    { name: 'buy, falling minute: target at the high, stop at the low', side: 1, sl: 100, tp: 250, b: [110000, 110300, 109800, 109900], x: 109900, why: 'sl', mae: 100, mfe: 0 },
    { name: 'sell, rising minute: target at the low, stop at the high', side: -1, sl: 250, tp: 150, b: [110000, 110300, 109800, 110200], x: 110250, why: 'sl', mae: 250, mfe: 0 },
    { name: 'buy, only the target touched', side: 1, sl: 500, tp: 250, b: [110000, 110300, 109800, 110200], x: 110250, why: 'tp', mae: 200, mfe: 250 },
    { name: 'buy, minute opens under the stop', side: 1, sl: 100, tp: 250, b: [109800, 109850, 109700, 109750], x: 109800, why: 'sl', mae: 200, mfe: 0 },
    { name: 'buy, minute opens over the target', side: 1, sl: 100, tp: 250, b: [110400, 110500, 110350, 110450], x: 110400, why: 'tp', mae: 0, mfe: 400 },
  ];
  for (const c of cases) {
    const acc = standAt(new sim.Account(EURUSD), T0, 110000);
    const p = acc.market(c.side, 1, c.sl, c.tp);
    const [o, h, l, cl] = c.b;
    acc.step(bar(T0 + M, o, h, l, cl));
    assert.equal(p.reason, c.why, c.name);
    assert.equal(p.close, c.x, c.name);
    assert.equal(p.closeTime, T0 + M, c.name);
    assert.deepEqual({ mae: p.mae, mfe: p.mfe }, { mae: c.mae, mfe: c.mfe }, c.name);
  }
});

test('on ticks a stop closes at the tick through it, a target at the target', () => {
  const ticks = (bids) => bids.map((b, i) => ({ t: T0 + M + i, bid: b, ask: b }));
  let acc = standAt(new sim.Account(EURUSD), T0, 110000);
  let p = acc.market(1, 1, 100, 250);
  acc.step(bar(T0 + M, 110000, 110000, 109880, 110000), ticks([110000, 109950, 109880, 110000]));
  assert.equal(p.reason, 'sl');
  assert.equal(p.close, 109880);
  assert.equal(acc.usedTicks, true);

  acc = standAt(new sim.Account(EURUSD), T0, 110000);
  p = acc.market(1, 1, 100, 250);
  acc.step(bar(T0 + M, 110000, 110300, 110000, 110300), ticks([110000, 110100, 110300]));
  assert.equal(p.reason, 'tp');
  assert.equal(p.close, 110250);
});

test('pending fills: at the price when touched, at the open quote as a taker when the minute opens past it', () => {
  let acc = standAt(new sim.Account(BTCPERP, { balance: 100000 }), T0, 5000000);
  acc.placeOrder(sim.PENDING.BUY_LIMIT, 1, 4990000);
  acc.step(bar(T0 + M, 5000000, 5010000, 4985000, 5005000)); // rising: O L H C
  let p = acc.open[0];
  assert.equal(p.open, 4990000);
  assert.equal(p.feeRate, 0.0002, 'maker');
  assert.equal(p.after, false);

  acc = standAt(new sim.Account(BTCPERP, { balance: 100000 }), T0, 5000000);
  acc.placeOrder(sim.PENDING.BUY_LIMIT, 1, 4990000);
  acc.step(bar(T0 + M, 4980000, 4995000, 4975000, 4990000)); // opens under the limit
  p = acc.open[0];
  assert.equal(p.open, 4980000);
  assert.equal(p.feeRate, 0.0005, 'taker');

  // a buy stop and its stop inside the same minute: filled at 5010000 at the high of a falling
  // minute, then the low 4995000 reaches its stop 5000000: closed at the stop
  acc = standAt(new sim.Account(BTCPERP, { balance: 100000 }), T0, 5000000);
  acc.placeOrder(sim.PENDING.BUY_STOP, 1, 5010000, 5000000);
  acc.step(bar(T0 + M, 5005000, 5020000, 4995000, 4998000)); // falling: O H L C
  assert.equal(acc.open.length, 0);
  assert.equal(acc.closed[0].open, 5010000);
  assert.equal(acc.closed[0].reason, 'sl');
  assert.equal(acc.closed[0].close, 5000000);
});

test('an order placed at the minute the account stands at waits for the next minute, also after a step back', () => {
  const acc = new sim.Account(EURUSD);
  acc.step(bar(T0 - M, 110000, 110000, 110000, 110000));
  acc.step(bar(T0, 110000, 110000, 110000, 110000));
  const o = acc.placeOrder(sim.PENDING.BUY_LIMIT, 1, 109900);
  assert.equal(o.placed, T0);
  acc.quoteFrom(bar(T0 - M, 110000, 110000, 110000, 110000));
  acc.step(bar(T0, 110000, 110000, 109800, 109950));
  assert.equal(acc.open.length, 0, 'not in the walk of the minute it was placed in');
  acc.step(bar(T0 + M, 110000, 110000, 109800, 109950));
  assert.equal(acc.open.length, 1);
  assert.equal(acc.open[0].open, 109900);
});

test('a trailing stop follows the best price, never before it locks in a gain', () => {
  const acc = standAt(new sim.Account(EURUSD), T0, 110000);
  const p = acc.market(1, 1, 0, 0, 100);
  acc.step(bar(T0 + M, 110000, 110050, 109950, 110020)); // best 110050: 109950 would not lock a gain
  assert.equal(p.sl, 0);
  acc.step(bar(T0 + 2 * M, 110020, 110300, 110000, 110250)); // best 110300 -> stop 110200
  assert.equal(p.best, 110300);
  assert.equal(p.sl, 110200);
  acc.step(bar(T0 + 3 * M, 110250, 110260, 110100, 110150)); // falling through 110200
  assert.equal(p.reason, 'sl');
  assert.equal(p.close, 110200);
  assert.equal(p.profit, 200);
});

test('an isolated perpetual is liquidated at its price and loses its margin and entry fee', () => {
  const acc = standAt(new sim.Account(BTCPERP, { balance: 10000, leverage: 10, marginMode: 'isolated' }), T0, 5000000);
  const p = acc.market(1, 1);
  // margin 5000, fee 25; liquidation 4520000 (see the money tests)
  const ev = acc.step(bar(T0 + M, 5000000, 5000000, 4500000, 4510000));
  assert.equal(ev, 'liquidated');
  assert.equal(p.reason, 'liquidated');
  assert.equal(p.close, 4520000);
  // gross -4800; exit fee max(0, 5000 - 4800) = 200; profit -(5000 + 25)
  assert.ok(Math.abs(p.profit - -5025) < 1e-9);
  assert.ok(Math.abs(acc.balance - 4975) < 1e-9);

  // a stop above the liquidation price is hit first
  const b = standAt(new sim.Account(BTCPERP, { balance: 10000, leverage: 10, marginMode: 'isolated' }), T0, 5000000);
  const q = b.market(1, 1);
  b.modify(q, { sl: 4600000 });
  assert.equal(b.step(bar(T0 + M, 5000000, 5000000, 4500000, 4510000)), null);
  assert.equal(q.reason, 'sl');
  assert.equal(q.close, 4600000);
});

test('an isolated liquidation counts the funding charged so far', () => {
  const acc = standAt(new sim.Account(BTCPERP, { balance: 10000, leverage: 10, marginMode: 'isolated' }), T0, 5000000);
  const p = acc.market(1, 1);
  // a stamp of 0.006 inside the next minute charges the long 50000 x 0.006 = 300 before its walk
  acc.setFunding([[T0 + 30, 0.006]]);
  // room 4800 less the 300 paid: liquidation 5000000 - 4500 / 0.01 = 4550000, above the bar's low
  const ev = acc.step(bar(T0 + M, 5000000, 5000000, 4540000, 4545000));
  assert.equal(ev, 'liquidated');
  assert.equal(p.close, 4550000);
  assert.ok(Math.abs(p.swap - -300) < 1e-9);
  // gross -4500, swap -300: the exit fee max(0, 5000 - 4500 - 300) = 200 leaves a loss of margin + fee
  assert.ok(Math.abs(p.profit - -5025) < 1e-9, String(p.profit));
  assert.ok(Math.abs(acc.balance - 4975) < 1e-9, String(acc.balance));
});

test('a short is stopped out by the ask: the bid plus the spread', () => {
  const acc = standAt(new sim.Account(EURUSD, { spread: 10 }), T0, 110000);
  assert.equal(acc.ask, 110010);
  const p = acc.market(-1, 1, 100); // filled at the bid 110000, stop 110100
  assert.equal(p.sl, 110100);
  acc.step(bar(T0 + M, 110000, 110089, 109990, 110050));
  assert.equal(acc.open.length, 1, 'a high bid of 110089 is an ask of 110099, under the stop');
  acc.step(bar(T0 + 2 * M, 110050, 110090, 110000, 110060));
  assert.equal(p.reason, 'sl');
  assert.equal(p.close, 110100);
  assert.equal(p.profit, -100);
  // a minute that opens over the stop closes at its opening ask
  const b = standAt(new sim.Account(EURUSD, { spread: 10 }), T0, 110000);
  const q = b.market(-1, 1, 100);
  b.step(bar(T0 + M, 110150, 110200, 110140, 110180));
  assert.equal(q.close, 110160);
  assert.equal(q.profit, -160);
});

test('a minute that closes at its open is walked open, low, high, close', () => {
  const walk = (c) => {
    const acc = standAt(new sim.Account(EURUSD), T0, 110000);
    const o = acc.placeOrder(sim.PENDING.BUY_LIMIT, 1, 109900, 0, 110100);
    assert.ok(!o.error, o.error);
    acc.step(bar(T0 + M, 110000, 110200, 109900, c));
    return acc;
  };
  const flat = walk(110000);
  assert.equal(flat.closed.length, 1, 'filled at the low, then the high reaches the target');
  assert.equal(flat.closed[0].reason, 'tp');
  assert.equal(flat.closed[0].close, 110100);
  const falling = walk(109999);
  assert.equal(falling.closed.length, 0, 'a falling minute reaches its high before the low');
  assert.equal(falling.open.length, 1);
});

test('stop-out closes where the margin level crosses the setting, or at the first quote', () => {
  // balance 1000, leverage 200, one lot bought at 110000: level(b) = (b - 109000) x 20000 / b,
  // which crosses the setting s at b = 2180000000 / (20000 - s), rounded to the nearest point
  const cases = [
    // falling minutes (O H L C): the crossing lies between the high 110000 and the low 109000
    { name: 'at 50%: 109273.18', stopOut: 50, b: [110000, 110000, 109000, 109100], x: 109273, balance: 273 },
    { name: 'at 30%: 109163.74 rounds up', stopOut: 30, b: [110000, 110000, 109000, 109100], x: 109164, balance: 164 },
    // the minute opens at a level of 18%: closed at that first quote
    { name: 'first quote', stopOut: 50, b: [109100, 109200, 109000, 109150], x: 109100, balance: 100 },
  ];
  for (const c of cases) {
    const acc = standAt(new sim.Account(EURUSD, { balance: 1000, leverage: 200, stopOut: c.stopOut }), T0, 110000);
    const p = acc.market(1, 1);
    const [o, h, l, cl] = c.b;
    const ev = acc.step(bar(T0 + M, o, h, l, cl));
    assert.equal(ev, 'margin call', c.name);
    assert.equal(p.reason, 'stopout', c.name);
    assert.equal(p.close, c.x, c.name);
    assert.ok(Math.abs(acc.balance - c.balance) < 1e-9, `${c.name}: ${acc.balance}`);
  }
});

test('a trade made at a minute and a step back: gone from the figures, left alone by that minute again', () => {
  const acc = new sim.Account(EURUSD, { commission: 10 });
  acc.step(bar(T0 - M, 110000, 110000, 110000, 110000));
  acc.step(bar(T0, 110000, 110000, 110000, 110000));
  const p = acc.market(1, 1, 100);
  assert.equal(acc.balance, 9995);
  acc.quoteFrom(bar(T0 - M, 110000, 110000, 110000, 110000));
  assert.equal(acc.opensLater(p), true);
  assert.equal(acc.balanceNow, 10000);
  assert.equal(acc.equity, 10000);
  assert.equal(acc.margin, 0);
  const rows = p.hist.length;
  acc.step(bar(T0, 110000, 110000, 109000, 109500)); // would hit its stop
  assert.equal(acc.replayed, true);
  assert.equal(acc.open.length, 1);
  assert.equal(p.mae, 0);
  assert.equal(p.hist.length, rows);
  acc.step(bar(T0 + M, 110000, 110000, 109000, 109500));
  assert.equal(acc.replayed, false);
  assert.equal(p.reason, 'sl');
  assert.equal(p.close, 109900);
});

test('stepping back across a close and forward again loses nothing', () => {
  const acc = standAt(new sim.Account(EURUSD), T0, 110000);
  const a = acc.market(1, 1, 0, 300);
  const b = acc.market(-1, 0.5);
  const path = [
    bar(T0 + M, 110000, 110100, 109950, 110050),
    bar(T0 + 2 * M, 110050, 110200, 110000, 110150),
    bar(T0 + 3 * M, 110150, 110350, 110100, 110300), // a's target 110300 at the high
    bar(T0 + 4 * M, 110300, 110310, 110250, 110280),
  ];
  for (const x of path) acc.step(x);
  assert.equal(a.reason, 'tp');
  assert.equal(acc.balance, 10300);
  const kept = JSON.stringify({ open: acc.open, closed: acc.closed });

  acc.quoteFrom(path[1]); // back to T0 + 2 min, bid 110150
  assert.equal(acc.closedAfter().length, 1);
  assert.equal(acc.balanceNow, 10000);
  // a worth +150, b (sell 0.5 from 110000 at 110150) -75
  assert.ok(Math.abs(acc.floatingNowAt() - 75) < 1e-9);
  assert.ok(Math.abs(acc.equity - 10075) < 1e-9);
  // margins at 1.10150: 1101.5 + 550.75
  assert.ok(Math.abs(acc.margin - 1652.25) < 1e-9);

  acc.step(path[2]);
  acc.step(path[3]);
  assert.equal(acc.replayed, true);
  assert.equal(JSON.stringify({ open: acc.open, closed: acc.closed }), kept);
  assert.equal(acc.balance, 10300);
  acc.step(bar(T0 + 5 * M, 110280, 110290, 110270, 110275));
  assert.equal(acc.replayed, false);
  assert.equal(b.walkedTo, T0 + 5 * M);
  assert.equal(acc.closed.length, 1);
});

test('changing a stop in the past rewrites the future and replays a later hand change', () => {
  const acc = standAt(new sim.Account(EURUSD), T0, 110000);
  const p = acc.market(1, 1);
  const up = (k) => bar(T0 + k * M, 110000 + 10 * k, 110000 + 10 * k + 5, 110000 + 10 * k - 5, 110000 + 10 * k);
  for (let k = 1; k <= 4; k++) acc.step(up(k));
  acc.modify(p, { tp: 111000 }); // by hand at T0 + 4 min
  acc.step(up(5));
  assert.equal(p.mfe, 55);

  acc.quoteFrom(up(2)); // three minutes before the furthest minute
  assert.equal(acc.levelsNow(p).tp, 0, 'the target came later');
  acc.modify(p, { sl: 109900 });
  assert.equal(p.sl, 109900);
  assert.equal(p.tp, 0);
  assert.equal(p.mfe, 25, 'excursions as they stood at T0 + 2 min');
  assert.equal(p.walkedTo, T0 + 2 * M);
  assert.deepEqual(p.replay, [[T0 + 4 * M, { tp: 111000 }]]);
  assert.ok(p.hist.rows().every((r) => r[0] <= T0 + 2 * M));

  acc.step(up(3));
  acc.step(up(4));
  assert.equal(p.tp, 0);
  acc.step(up(5));
  assert.equal(p.tp, 111000, 'applied again once the walk passed it');
  assert.equal(p.replay, undefined);
  assert.equal(p.sl, 109900);
});

test('closing in the past closes at that minute and is remembered', () => {
  const acc = standAt(new sim.Account(EURUSD), T0, 110000);
  const p = acc.market(1, 1);
  for (let k = 1; k <= 3; k++) acc.step(bar(T0 + k * M, 110000 + 100 * k, 110000 + 100 * k, 110000 + 100 * k, 110000 + 100 * k));
  acc.quoteFrom(bar(T0 + M, 110100, 110100, 110100, 110100));
  acc.closePosition(p);
  assert.equal(p.close, 110100);
  assert.equal(p.closeTime, T0 + M);
  assert.equal(p.profit, 100);
  assert.equal(acc.editedAt, T0 + M);
  assert.equal(acc.serialise().editedAt, T0 + M);
});

test('the spread of a bar: its own, else the last seen, else the typical one', () => {
  const acc = new sim.Account({ ...EURUSD, has_spread: true, digits: 5 }, { spread: 3 });
  acc.step(bar(T0, 110000, 110000, 110000, 110000, 0));
  assert.equal(acc.ask - acc.bid, 12);
  acc.step(bar(T0 + M, 110000, 110000, 110000, 110000, 20));
  assert.equal(acc.ask - acc.bid, 20);
  acc.step(bar(T0 + 2 * M, 110000, 110000, 110000, 110000, 0));
  assert.equal(acc.ask - acc.bid, 20);
  const plain = new sim.Account(EURUSD, { spread: 3 });
  plain.step(bar(T0, 110000, 110000, 110000, 110000, 0));
  assert.equal(plain.ask - plain.bid, 3);
});

test('long walks keep their bounds: level history rows and the equity curve', () => {
  const acc = standAt(new sim.Account(EURUSD, { balance: 1e9, leverage: 500 }), T0, 100000);
  const p = acc.market(1, 1, 0, 0, 0);
  acc.modify(p, { tp: 900000 }); // a hand change that must survive every cut
  let most = 0;
  for (let k = 1; k <= 30000; k++) {
    const c = 100000 + k; // a new best every minute: one walk row per minute
    acc.step(bar(T0 + k * M, c, c, c, c));
    if (p.hist.length > most) most = p.hist.length;
  }
  assert.ok(most <= 4001, `history held ${most} rows`);
  assert.ok(p.hist.rows().some((r) => r[10] && r[10].tp === 900000), 'the hand change is kept');
  assert.ok(p.histFrom > T0);
  assert.ok(acc.equityCurve.length <= sim.MOST_EQUITY_POINTS);
  // 30000 minutes sampled every 15 minutes: 2000 points
  assert.ok(acc.equityCurve.length >= 1999 && acc.equityCurve.length <= 2001);
});

// The level history's ring against a plain list of rows doing the same pushes, cuts and
// truncations: the same rows, in the same order, through many turns of the ring and a growth.
test('the level history ring keeps the rows a plain list keeps', () => {
  let seed = 7;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
  const p = { sl: 0, tp: 5, trail: 0, best: 0, mae: 0, mfe: 0, risk: 0, stopWidened: 0, widenedBy: 0 };
  const ring = new sim.LevelHistory();
  let list = [];
  const full = (t, change) => [t, p.sl, p.tp, p.trail, p.best, p.mae, p.mfe, p.risk, p.stopWidened, p.widenedBy, change];
  // the plain list's cut, as the rows are defined: changed rows kept, the oldest plain row made full
  const fullOf = (j) => {
    const r = list[j];
    if (r.length >= 10) return r.slice(0, 10).concat([r[10] || 0]);
    let base = null;
    for (let k = j - 1; k >= 0 && !base; k--) if (list[k].length >= 10) base = list[k];
    const b = base || full(0, 0);
    return [r[0], r[1], b[2], b[3], r[2], r[3], r[4], b[7], b[8], b[9], 0];
  };
  const cutList = (keep) => {
    let from = list.length, plain = 0;
    while (from > 0 && plain < keep) { from--; if (!(list[from][10])) plain++; }
    if (from === 0) return;
    const head = fullOf(from); head[10] = 0;
    list = list.slice(0, from).filter((r) => r[10]).concat([head], list.slice(from + 1));
  };
  for (let t = 1; t <= 30000; t++) {
    const x = rnd();
    p.mfe = t;
    if (x < 0.002) { p.tp = t; const c = { tp: t }; ring.pushFull(t, p, c); list.push(full(t, c)); }
    else if (x < 0.003) { ring.pushFull(t, p, 0); list.push(full(t, 0)); }
    else { ring.pushWalk(t, p.sl, p.best, p.mae, p.mfe); list.push([t, p.sl, p.best, p.mae, p.mfe]); }
    if (ring.n > 4000 && ring.n - ring.changed > 4000) { ring.cut(p, 3000, true); cutList(3000); }
    if (x > 0.9995 && list.length > 10) { const k = list.length - 5; ring.truncate(k); list.length = k; }
    if (t % 2500 === 0) assert.deepEqual(ring.rows(), list, `after ${t} rows`);
  }
  assert.deepEqual(ring.rows(), list);
  assert.equal(ring.changed, list.filter((r) => r[10]).length);
  const at = list[Math.floor(list.length / 2)][0];
  assert.equal(ring.timeAt(ring.lastAtOrBefore(at)), at);
  assert.equal(ring.lastAtOrBefore(-1), -1);
});

test('a stop already reached at the quote where an order fills', () => {
  // The account stands with no spread; the walked minute carries its own spread of 30 (0 for the
  // first row). name, the order (type, price, stop), the bar (o, h, l, c, spread), ticks as
  // [bid, ask] or none, the fill and the exit.
  const T = sim.PENDING;
  const cases = [
    // the minute opens under the limit: filled at the open quote, already under the stop, so it
    // closes at that quote and not at the stop above it
    { name: 'first quote', type: T.BUY_LIMIT, price: 109950, sl: 109900, b: [109800, 109850, 109700, 109750, 0], fill: 109800, x: 109800 },
    // on ticks the stop order fills at the second tick's ask, whose bid is already through the stop
    { name: 'ticks', type: T.BUY_STOP, price: 110040, sl: 110030, b: [110000, 110020, 110000, 110020, 30],
      ticks: [[110000, 110030], [110020, 110050]], fill: 110050, x: 110020 },
    // a limit on ticks fills at its own price, so the fill moment's bid (110000 - 30) is above the
    // stop; the tick's bid 109960 went through it and the close takes that tick, not the stop
    { name: 'ticks, limit', type: T.BUY_LIMIT, price: 110000, sl: 109965, b: [110000, 110000, 109960, 109960, 30],
      ticks: [[110000, 110030], [109960, 109990]], fill: 110000, x: 109960 },
    // four prices, the stop inside the spread of the fill: the fill moment's bid (110000 - 30) is
    // already under the stop, so it closes there, not at the stop
    { name: 'inside the fill spread', type: T.BUY_LIMIT, price: 110000, sl: 109990, b: [110100, 110200, 109950, 110150, 30], fill: 110000, x: 109970 },
    // four prices, the stop under the fill moment's bid: it closes at the stop itself
    { name: 'under the fill spread', type: T.BUY_LIMIT, price: 110000, sl: 109960, b: [110100, 110200, 109950, 110150, 30], fill: 110000, x: 109960 },
  ];
  for (const c of cases) {
    const acc = standAt(new sim.Account(EURUSD), T0, 110000);
    const o = acc.placeOrder(c.type, 1, c.price, c.sl);
    assert.ok(!o.error, `${c.name}: ${o.error}`);
    const [op, h, l, cl, sp] = c.b;
    const ticks = c.ticks && c.ticks.map(([bid, ask], i) => ({ t: T0 + M + i, bid, ask }));
    acc.step(bar(T0 + M, op, h, l, cl, sp), ticks);
    assert.equal(acc.closed.length, 1, c.name);
    const p = acc.closed[0];
    assert.deepEqual({ open: p.open, close: p.close, reason: p.reason }, { open: c.fill, close: c.x, reason: 'sl' }, c.name);
  }
});

test('a stop exactly at the liquidation price: the liquidation comes first', () => {
  // 1 coin at 50000, leverage 10, isolated: margin 5000, cushion 200, liquidation 50000 -+ 4800
  const cases = [
    { name: 'buy, stop at the liquidation price', side: 1, sl: 4520000, b: [5000000, 5000000, 4500000, 4510000], x: 4520000, why: 'liquidated' },
    { name: 'buy, stop under the liquidation price', side: 1, sl: 4510000, b: [5000000, 5000000, 4500000, 4510000], x: 4520000, why: 'liquidated' },
    { name: 'buy, stop above the liquidation price', side: 1, sl: 4530000, b: [5000000, 5000000, 4500000, 4510000], x: 4530000, why: 'sl' },
    { name: 'sell, stop at the liquidation price', side: -1, sl: 5480000, b: [5000000, 5500000, 5000000, 5490000], x: 5480000, why: 'liquidated' },
    { name: 'sell, stop under the liquidation price', side: -1, sl: 5470000, b: [5000000, 5500000, 5000000, 5490000], x: 5470000, why: 'sl' },
  ];
  for (const c of cases) {
    const acc = standAt(new sim.Account(BTCPERP, { balance: 10000, leverage: 10, marginMode: 'isolated' }), T0, 5000000);
    const p = acc.market(c.side, 1);
    assert.equal(acc.liqPriceOf(p), c.side > 0 ? 4520000 : 5480000, c.name);
    acc.modify(p, { sl: c.sl });
    assert.equal(p.sl, c.sl, c.name);
    const [o, h, l, cl] = c.b;
    const ev = acc.step(bar(T0 + M, o, h, l, cl));
    assert.deepEqual({ close: p.close, reason: p.reason, ev }, { close: c.x, reason: c.why, ev: c.why === 'liquidated' ? 'liquidated' : null }, c.name);
  }
});
