// Money, sizes, margin, refusals and the trading operations of the simulated account.
// Expected figures are worked out by hand in the comments, never taken from the code.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as sim from '../../web/sim.js';

// EURUSD: one point (0.00001) on one lot (100000) is exactly 1 USD.
const EURUSD = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, contract: 100000, has_spread: false };
const USDJPY = { symbol: 'USDJPY', group: 'forex', quote: 'JPY', point: 0.001, contract: 100000, has_spread: false };
const EURGBP = { symbol: 'EURGBP', group: 'forex', quote: 'GBP', point: 0.00001, contract: 100000, has_spread: false };
const BTCUSDT = { symbol: 'BTCUSDT', group: 'crypto', quote: 'USDT', point: 0.01, contract: 1, has_spread: false };
const BTCPERP = { ...BTCUSDT, market: 'perp' };
const T0 = Date.UTC(2024, 5, 11, 12, 0) / 1000; // a Tuesday noon

function at(acc, bid, ask = bid, t = T0) {
  acc.quoteFrom({ t, o: bid, h: bid, l: bid, c: bid, sp: ask - bid });
  acc.ask = ask;
  return acc;
}

test('sizes snap down to the lot step; crypto keeps every step of large sizes', () => {
  const fx = new sim.Account(EURUSD);
  const cr = new sim.Account(BTCUSDT);
  const rows = [
    [fx, 0.015, 0.01], [fx, 0.29, 0.29], [fx, 1.999, 1.99], [fx, 0.005, 0], [fx, -1, 0], [fx, NaN, 0], [fx, '1', 0],
    [cr, 0.123456789, 0.12345678], [cr, 1101.328157, 1101.328157], [cr, 250.00000001, 250.00000001],
    [cr, 99999.99999999, 99999.99999999], [cr, 0.000000001, 0],
    // sizes in the millions: the allowance stays a few units in the last place, far below a step
    [cr, 5000000, 5000000], [cr, 12000000, 12000000], [cr, 50000000, 50000000],
    [cr, 5000000.00000001, 5000000.00000001], [cr, 12000000.12345678, 12000000.12345678], [cr, 4999999.99999999, 4999999.99999999],
  ];
  for (const [acc, n, want] of rows) assert.equal(acc.snapLots(n), want, `snapLots(${n})`);
  assert.equal(fx.lotStep, 0.01);
  assert.equal(cr.lotStep, 0.00000001);
});

test('risk sizing floors to the exact decimal size, never past the risk asked', () => {
  // one point on one lot is 1 USD, so the size in hundredths is balance x risk / stop exactly;
  // worked in whole numbers: balance in cents x risk in tenths / (1000 x stop)
  const balances = ['1000', '2500', '5000', '10000', '12345.67', '100000'];
  const stops = [5, 7, 10, 13, 25, 33, 50, 77, 100, 150, 250, 333, 500, 1000];
  const wrong = [];
  for (const b of balances) {
    const acc = at(new sim.Account(EURUSD, { balance: Number(b) }), 110000, 110010);
    const cents = BigInt(Math.round(Number(b) * 100));
    for (let tenths = 1; tenths <= 50; tenths++) {
      for (const stop of stops) {
        const exact = (cents * BigInt(tenths)) / (1000n * BigInt(stop));
        const want = exact < 1n ? 1 : Number(exact);
        const got = Math.round(acc.lotsForRisk(tenths / 10, stop) * 100);
        if (got !== want) wrong.push(`${b} x ${tenths / 10}% over ${stop}: ${got} not ${want}`);
      }
    }
  }
  assert.deepEqual(wrong.slice(0, 5), [], `${wrong.length} sizes differ`);
  const acc = at(new sim.Account(EURUSD, { balance: 1000 }), 110000, 110010);
  assert.equal(acc.lotsForRisk(2.9, 100), 0.29, '1000 x 2.9% over 100 points');
});

test('risk sizing: per-lot loss is stop x point value + commission', () => {
  const acc = at(new sim.Account(EURUSD, { balance: 10000 }), 110000, 110010);
  // 1% of 10000 = 100; 100 points x 1 USD = 100 per lot -> 1 lot
  assert.equal(acc.lotsForRisk(1, 100), 1);
  // 2% = 200 over 150 points -> 1.333 -> 1.33
  assert.equal(acc.lotsForRisk(2, 150), 1.33);
  // commission 7 per lot: 100 / 107 = 0.934 -> 0.93
  acc.configure({ commission: 7 });
  assert.equal(acc.lotsForRisk(1, 100), 0.93);
  assert.ok(Math.abs(acc.riskLotsExact(1, 100) - 100 / 107) < 1e-12);
  // never below the smallest size; nothing without a stop or a share
  assert.equal(acc.lotsForRisk(0.01, 5000), 0.01);
  assert.equal(acc.lotsForRisk(0, 100), 0);
  assert.equal(acc.lotsForRisk(1, 0), 0);
});

test('margin, equity and margin level on a forex buy', () => {
  const acc = at(new sim.Account(EURUSD, { balance: 10000, leverage: 100, commission: 10 }), 110000, 110010);
  const p = acc.market(1, 1);
  // fill at the ask 1.10010; half the round-trip commission (5) is paid now
  assert.equal(p.open, 110010);
  assert.equal(p.commission, 5);
  assert.equal(acc.balance, 9995);
  // margin at the bid: 100000 x 1.10000 / 100 = 1100
  assert.ok(Math.abs(acc.margin - 1100) < 1e-9);
  // profit at the bid: -10 points = -10, less 2 x 5 commission = -20; equity = 9995 + (-20 + 5) = 9980
  assert.ok(Math.abs(acc.profitOf(p) - -20) < 1e-9);
  assert.ok(Math.abs(acc.equity - 9980) < 1e-9);
  assert.ok(Math.abs(acc.freeMargin - 8880) < 1e-9);
  assert.ok(Math.abs(acc.marginLevel - (9980 / 1100) * 100) < 1e-9);
  // closing at the bid pays the other half: balance 9995 - 5 - 10 = 9980
  acc.closePosition(p);
  assert.equal(acc.balance, 9980);
  assert.equal(p.profit, -20);
  assert.equal(p.entryFee, 5);
  assert.equal(p.commission, 10);
});

test('conversion: a yen pair converts at the exit price, a cross through the cross rate', () => {
  const jp = at(new sim.Account(USDJPY), 150000, 150000);
  const p = jp.market(1, 1);
  // +1000 points = 1 yen x 100000 = 100000 JPY, at 151.000 that is 662.25 USD
  at(jp, 151000, 151000, T0 + 60);
  assert.ok(Math.abs(jp.closePosition(p).gross - 100000 / 151) < 1e-6);
  // USD-based forex margin: 100000 / 100 = 1000 USD whatever the price
  assert.equal(jp.marginFor(1), 1000);

  const x = at(new sim.Account(EURGBP), 85000, 85000);
  assert.equal(x.approxFx, true); // no cross rate yet: one for one
  x.crossRate = 1.25;
  assert.equal(x.approxFx, false);
  const q = x.market(1, 1);
  at(x, 85100, 85100, T0 + 60);
  // +100 points = 100 GBP = 125 USD
  assert.ok(Math.abs(x.closePosition(q).gross - 125) < 1e-9);
  x.refuseUnconverted = true;
  x.staleCross = true;
  assert.equal(x.rateStale, true);
  assert.deepEqual(x.market(1, 1), { error: 'no conversion rate', why: 'no conversion rate', vals: {} });
  // a reduce-only order is still taken
  assert.ok(x.placeOrder(sim.PENDING.SELL_LIMIT, 1, 86000, 0, 0, 0, { reduceOnly: true }) instanceof sim.PendingOrder);
});

test('market orders: refusals and exits on the wrong side', () => {
  const acc = at(new sim.Account(EURUSD, { balance: 1000, leverage: 100 }), 110000, 110020);
  assert.equal(acc.market(1, 0), null);
  assert.deepEqual(acc.market(1, 0.004), { error: 'That size is smaller than the smallest this market trades.' });
  // a stop 10 points from a buy's fill with a 20-point spread sits above the bid
  assert.equal(acc.market(1, 0.1, 10).error, 'That stop is inside the spread. Set it further from the price than the spread is wide.');
  assert.ok(acc.market(1, 0.1) instanceof sim.Position);
  // free margin ~ 1000 - 110 = 890; 1 lot needs 1100
  const no = acc.market(1, 1);
  assert.equal(no.why, 'not enough free margin');
  acc.locked = 'locked for a reason';
  assert.deepEqual(acc.market(1, 0.1), { error: 'locked for a reason' });
});

test('pending orders: side rules, exit rules and the ticket counter', () => {
  const acc = at(new sim.Account(EURUSD), 110000, 110010);
  const before = sim.ticketCounter();
  assert.equal(acc.placeOrder(sim.PENDING.BUY_STOP, 1, 110010).error, 'A buy stop or a sell limit has to sit above the market.');
  assert.equal(acc.placeOrder(sim.PENDING.SELL_STOP, 1, 110001).error, 'A sell stop or a buy limit has to sit below the market.');
  assert.equal(acc.placeOrder(sim.PENDING.BUY_LIMIT, 1, 0).error, 'invalid order');
  // a buy limit at 1.09900: its stop is checked against 1.09900 - spread 10 = 1.09890
  assert.equal(acc.placeOrder(sim.PENDING.BUY_LIMIT, 1, 109900, 109895).error, 'A stop cannot sit on that side of the price');
  assert.equal(acc.placeOrder(sim.PENDING.BUY_LIMIT, 1, 109900, 0, 109800).error, 'A target cannot sit on that side of the price');
  assert.equal(sim.ticketCounter(), before, 'refusals draw no ticket');
  const lim = acc.placeOrder(sim.PENDING.BUY_LIMIT, 1, 110010);
  assert.ok(lim instanceof sim.PendingOrder, 'a buy limit exactly at the ask is taken');
  assert.equal(lim.ticket, before);
  assert.equal(sim.ticketCounter(), before + 1);
  assert.equal(lim.side, 1);
  assert.equal(acc.moveOrder(lim, 110100).error, 'A sell stop or a buy limit has to sit below the market.');
  assert.equal(acc.moveOrder(lim, 109000), lim);
  assert.equal(lim.price, 109000);
  assert.equal(acc.cancelOrder(lim), true);
  assert.equal(acc.moveOrder(lim, 109000).error, 'no such order');
});

test('partial closes: a piece keeps the ticket, tiny amounts do nothing, the whole size is a plain close', () => {
  const acc = at(new sim.Account(EURUSD, { commission: 10 }), 110000, 110000);
  const p = acc.market(1, 1);
  const counter = sim.ticketCounter();
  assert.equal(acc.partialClose(p, 0.005), null);
  at(acc, 110100, 110100, T0 + 60);
  const piece = acc.partialClose(p, 0.3);
  assert.equal(piece.ticket, p.ticket);
  assert.equal(piece.comment, 'partial');
  assert.equal(piece.reason, 'partial');
  assert.equal(sim.ticketCounter(), counter + 1, 'the piece drew a number');
  assert.equal(p.lots, 0.7);
  // piece: 30 USD gross; entry fee 0.3 x 5 = 1.5, exit 1.5 -> profit 27
  assert.ok(Math.abs(piece.profit - 27) < 1e-9);
  assert.ok(Math.abs(p.commission - 3.5) < 1e-9);
  const last = acc.partialClose(p, 5);
  assert.equal(last.reason, 'manual');
  assert.equal(last.comment, '');
  assert.equal(acc.open.length, 0);
  assert.equal(acc.partialClose(p, 1).error, 'This trade has already closed.');
  // the two pieces merge into one trade: 30 + 70 = 100 gross, 10 commission, 90 profit
  const merged = acc.closedPositions();
  assert.equal(merged.length, 1);
  assert.ok(Math.abs(merged[0].profit - 90) < 1e-9);
  assert.equal(merged[0].lots, 1);

  const cr = at(new sim.Account(BTCUSDT, { balance: 1e9, feeTaker: 0, feeMaker: 0 }), 100, 100);
  const big = cr.market(1, 2000);
  const part = cr.partialClose(big, 1101.328157);
  assert.equal(part.lots, 1101.328157);
  assert.equal(big.lots, 898.671843);
});

test('cash market: coins held, selling more than held, selling them all', () => {
  const acc = at(new sim.Account(BTCUSDT, { balance: 100000 }), 5000000, 5000000);
  assert.equal(acc.isSpot, true);
  const a = acc.market(1, 0.5);
  const b = acc.market(1, 0.25);
  // cost 0.75 x 50000 = 37500, fees 0.1%: 25 + 12.5
  assert.ok(Math.abs(acc.balance - (100000 - 37500 - 37.5)) < 1e-9);
  assert.equal(acc.held('BTC'), 0.75);
  const no = acc.market(-1, 1);
  assert.equal(no.why, 'you do not hold enough');
  assert.equal(no.vals.have, 0.75);
  assert.equal(no.vals.coin, 'BTC');
  const last = acc.market(-1, 0.75);
  assert.equal(last, b);
  assert.equal(a.reason, 'manual');
  assert.equal(acc.open.length, 0);
  assert.equal(acc.held('BTC'), 0);
  // sold at the same price: 37500 back less 37.5 fee -> 100000 - 75
  assert.ok(Math.abs(acc.balance - 99925) < 1e-9);
  const broke = acc.market(1, 10);
  assert.equal(broke.why, 'not enough money');
});

test('cash market: five million coins bought are five million held, and all of them sell', () => {
  const DOGE = { symbol: 'DOGEUSDT', group: 'crypto', quote: 'USDT', point: 0.00001, contract: 1, has_spread: false };
  const acc = at(new sim.Account(DOGE, { balance: 10000000 }), 10000, 10000);
  const p = acc.market(1, 5000000);
  assert.equal(p.lots, 5000000);
  assert.equal(acc.held('DOGE'), 5000000);
  const sold = acc.market(-1, 5000000);
  assert.ok(sold && !sold.error, JSON.stringify(sold && sold.error));
  assert.equal(acc.open.length, 0);
  assert.equal(acc.held('DOGE'), 0);
  // a partial close of a large size keeps every step and adds none
  const q = acc.market(1, 12000000);
  assert.equal(acc.partialClose(q, 5000000).lots, 5000000);
  assert.equal(q.lots, 7000000);
});

test('modify: a trail equal to the one in force writes nothing; stops set risk and widen', () => {
  const acc = at(new sim.Account(EURUSD), 110000, 110000);
  const p = acc.market(1, 1, 0, 0, 50);
  const rows = p.hist.length;
  assert.equal(acc.modify(p, { trail: 50 }), p);
  assert.equal(p.hist.length, rows);
  acc.modify(p, { sl: 109900 });
  assert.equal(p.risk, 100);
  acc.modify(p, { sl: 109850 });
  assert.equal(p.stopWidened, 1);
  assert.equal(p.widenedBy, 50);
  assert.equal(p.risk, 100, 'risk is the first stop');
  assert.equal(acc.modify(p, { sl: 110050 }).error, 'A stop cannot sit on that side of the price');
  assert.equal(acc.modify(p, { tp: 109990 }).error, 'A target cannot sit on that side of the price');
  assert.equal(acc.breakEven(p).error, 'The trade has to be in profit before its stop can go to the entry.');
  at(acc, 110200, 110200, T0 + 60);
  assert.equal(acc.breakEven(p), p);
  assert.equal(p.sl, 110000);
  assert.equal(acc.breakEven(p).error, 'The stop is already at the entry or past it, on the winning side.');
});

test('perpetual isolated margin and the liquidation price', () => {
  const acc = at(new sim.Account(BTCPERP, { balance: 20000, leverage: 10, marginMode: 'isolated' }), 5000000, 5000000);
  const p = acc.market(1, 1);
  // margin 50000 / 10 = 5000; taker fee 0.0005 x 50000 = 25
  assert.equal(p.margin, 5000);
  assert.equal(p.commission, 25);
  assert.equal(p.isolated, true);
  // cushion 50000 x 0.004 = 200; room 4800; liq = 5000000 - 4800 / 0.01 = 4520000
  assert.equal(acc.liqPriceOf(p), 4520000);
  const s = acc.market(-1, 1);
  assert.equal(acc.liqPriceOf(s), 5480000);
});

test('the ticket counter is page-wide and never passes the largest ticket', () => {
  sim.setTicketCounter(40);
  assert.equal(sim.ticketCounter(), 40);
  sim.setTicketCounter('x');
  assert.equal(sim.ticketCounter(), 1);
  sim.setTicketCounter(sim.MOST_TICKET + 50);
  assert.equal(sim.ticketCounter(), sim.MOST_TICKET);
  const acc = at(new sim.Account(EURUSD), 110000, 110000);
  const a = acc.market(1, 0.1);
  const b = acc.market(1, 0.1);
  assert.equal(a.ticket, sim.MOST_TICKET);
  assert.equal(b.ticket, sim.MOST_TICKET);
  // both come back from a saved run
  const again = new sim.Account(EURUSD).restore(acc.serialise());
  assert.equal(again.open.length, 2);
  sim.resetTickets();
  assert.equal(sim.ticketCounter(), 1);
});

test('cash market after a step back: a later purchase keeps its money and its coins', () => {
  const acc = new sim.Account(BTCUSDT, { balance: 100000, feeTaker: 0, feeMaker: 0 });
  const bar = (t) => ({ t, o: 5000000, h: 5000000, l: 5000000, c: 5000000, sp: 0 });
  acc.step(bar(T0));
  acc.step(bar(T0 + 60));
  acc.market(1, 1); // 50000 at T0 + 1 min
  acc.quoteFrom(bar(T0));
  assert.equal(acc.balance, 50000);
  assert.equal(acc.balanceNow, 100000);
  // spending more than 50000 now would leave the later purchase short
  assert.equal(acc.cashNow(), 50000);
  assert.equal(acc.market(1, 1.5).why, 'not enough money');
  assert.equal(acc.heldNow('BTC'), 0);
  assert.equal(acc.market(-1, 0.5).why, 'you do not hold enough');
  assert.ok(acc.market(1, 1) instanceof sim.Position);
  assert.equal(acc.cashNow(), 0);
});

test('live quotes fill and close at once, without waiting for the next minute', () => {
  const acc = at(new sim.Account(EURUSD), 110000, 110000);
  const p = acc.market(1, 1, 100);
  const o = acc.placeOrder(sim.PENDING.BUY_LIMIT, 0.5, 109900);
  assert.equal(acc.liveQuote(109850, 109850), 0, 'nothing while live is not ahead of the replay');
  acc.liveAt = T0 + 120;
  let guard = '';
  acc.liveGuard = () => guard;
  guard = 'The live price has not arrived yet. Trade once it is showing.';
  assert.deepEqual(acc.market(1, 0.1), { error: guard, why: guard });
  guard = '';
  assert.equal(acc.liveQuote(109850, 109850), 2);
  assert.equal(p.reason, 'sl');
  assert.equal(p.close, 109900);
  assert.equal(acc.pending.includes(o), false);
  assert.equal(acc.open.length, 1);
  assert.equal(acc.open[0].open, 109900);
  assert.equal(acc.open[0].liveFrom, T0 + 120);
  const m = acc.market(-1, 0.1);
  assert.equal(m.liveFrom, T0 + 120);
  acc.modify(m, { tp: 109000 });
  assert.equal(m.liveTp, T0 + 120);
});

test('closing by filter: profitable and losing trades', () => {
  const acc = at(new sim.Account(EURUSD), 110000, 110000);
  const a = acc.market(1, 0.1);
  const b = acc.market(-1, 0.1);
  at(acc, 110100, 110100, T0 + 60);
  assert.deepEqual(acc.closeLosing(), [b]);
  assert.deepEqual(acc.closeProfitable(), [a]);
  assert.equal(acc.open.length, 0);
});
