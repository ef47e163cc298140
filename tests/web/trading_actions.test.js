// The panel's closing actions and the trade action, on a real account without a page around them.
import test from 'node:test';
import assert from 'node:assert/strict';
import { S } from '../../web/state.js';
import * as trading from '../../web/trading.js';
import * as ticketui from '../../web/ticketui.js';
import { Account } from '../../web/sim.js';

const EURUSD = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, digits: 5, contract: 100000, first: 0, last: 1e10, bars: 1 };
const BTC = { symbol: 'BTCUSDT', group: 'crypto', quote: 'USDT', point: 0.01, digits: 2, market: 'spot', first: 0, last: 1e10, bars: 1 };

function account(inst = EURUSD, time = 1000000) {
  S.inst = inst;
  S.instruments = [inst];
  const a = new Account(inst, { balance: 10000, leverage: 100 });
  a.quoteFrom({ t: time, o: 100000, h: 100010, l: 99990, c: 100000, sp: 10 });
  S.acc = a;
  S.orderKind = 'market'; S.linesOn = false; S.plan = null; S.sizeMode = 'lots';
  ticketui._forgetPress();
  return a;
}

test('close half: the smallest size has no half, a larger one halves', () => {
  const a = account();
  const small = a.market(1, 0.01);
  assert.equal(trading.closeHalf(small.ticket), false);
  assert.equal(a.open.length, 1);
  const big = a.market(1, 0.07);
  assert.equal(trading.closeHalf(big.ticket), true);
  assert.equal(a.open.find((p) => p.ticket === big.ticket).lots, 0.04);
  assert.equal(a.closed[0].lots, 0.03);
});

test('a coin position of 2202.656314 closes exactly half', () => {
  const a = account(BTC);
  a.configure({ balance: 1e12 }); a.reset();
  a.quoteFrom({ t: 1000000, o: 100000, h: 100010, l: 99990, c: 100000, sp: 1 });
  const p = a.market(1, 2202.656314);
  assert.ok(p && !p.error, JSON.stringify(p && p.error));
  assert.equal(trading.closeHalf(p.ticket), true);
  assert.equal(a.closed[0].lots, 1101.328157);
});

test('close losers leaves a losing trade that opens later and closes the other', () => {
  const a = account();
  const now = a.market(1, 0.1);
  a.quoteFrom({ t: 2000000, o: 100000, h: 100010, l: 99990, c: 100000, sp: 10 });
  const later = a.market(1, 0.1);
  a.quoteFrom({ t: 1500000, o: 99000, h: 99010, l: 98990, c: 99000, sp: 10 });
  const out = trading.closeAll((p, profit) => profit < 0);
  assert.deepEqual(out.map((p) => p.ticket), [now.ticket]);
  assert.deepEqual(a.open.map((p) => p.ticket), [later.ticket]);
  assert.equal(trading.closeOne(later.ticket), false, 'a trade opening later is refused');
});

test('a tag is cut to 24 characters and lands on the open rest of the ticket too', () => {
  const a = account();
  const p = a.market(1, 0.1);
  a.partialClose(p, 0.04);
  trading.setTag(p.ticket, '  ' + 'x'.repeat(30) + '  ');
  assert.equal(a.closed[0].tag, 'x'.repeat(24));
  assert.equal(a.open[0].tag, 'x'.repeat(24));
});

test('two presses of Buy 300 ms apart open one trade; 600 ms apart, two', () => {
  const a = account();
  const real = Date.now;
  let t = 5000000;
  Date.now = () => t;
  try {
    assert.equal(ticketui.trade(1, { lots: 0.1 }), true);
    t += 300;
    assert.equal(ticketui.trade(1, { lots: 0.1 }), false);
    assert.equal(a.open.length, 1);
    t += 600;
    assert.equal(ticketui.trade(1, { lots: 0.1 }), true);
    assert.equal(a.open.length, 2);
  } finally { Date.now = real; }
});

test('with lines placed as a sell, Buy is refused', () => {
  account();
  S.linesOn = true;
  S.plan = { sl: 100500, tp: 99000, entry: 0, at: 100000, pts: 500 };
  S.planSide = -1;
  assert.equal(ticketui.trade(1, { lots: 0.1 }), false);
  assert.equal(S.acc.open.length, 0);
  assert.equal(ticketui.trade(-1, { lots: 0.1 }), true);
  S.linesOn = false; S.plan = null;
});

test('the planned lines: a target for R, the stop moving the side, a target on the stop side refused', () => {
  const a = account();
  S.planR = 2;
  S.planSide = 1;
  S.linesOn = true;
  S.plan = { sl: a.ask - 100, tp: 0, entry: 0, at: a.ask, pts: 100 };
  assert.equal(ticketui.planTargetForR(S.plan), a.ask + 200);
  ticketui.planMoved('sl', a.ask + 300);
  assert.equal(S.planSide, -1, 'a stop above the ask makes a sell');
  assert.equal(S.plan.tp, a.bid - 2 * Math.abs(a.bid - (a.ask + 300)));
  const tpWas = S.plan.tp;
  assert.equal(ticketui.planMoved('tp', a.bid + 50), false);
  assert.equal(S.plan.tp, tpWas);
  S.linesOn = false; S.plan = null; S.planSide = 1;
});

test('a trade needs an account, a price and a size', () => {
  S.acc = null;
  assert.equal(ticketui.trade(1, { lots: 0.1 }), false);
  const a = account();
  a.bid = 0;
  ticketui._forgetPress();
  assert.equal(ticketui.trade(1, { lots: 0.1 }), false);
  account();
  assert.equal(ticketui.trade(1, { lots: 0 }), false);
});

test('a second press of the same order at once is the same press; on another market it is an order of its own', () => {
  const a = account();
  assert.equal(ticketui.trade(1, { lots: 0.1 }), true);
  assert.equal(ticketui.trade(1, { lots: 0.1 }), false);
  assert.equal(a.open.length, 1);
  assert.equal(ticketui.trade(-1, { lots: 0.1 }), true, 'the other side is a press of its own');
  const GBPUSD = { ...EURUSD, symbol: 'GBPUSD' };
  S.inst = GBPUSD; S.instruments = [GBPUSD];
  const b = new Account(GBPUSD, { balance: 10000, leverage: 100 });
  b.quoteFrom({ t: 1000000, o: 100000, h: 100010, l: 99990, c: 100000, sp: 10 });
  S.acc = b;
  assert.equal(ticketui.trade(-1, { lots: 0.1 }), true);
  assert.equal(b.open.length, 1);
});

test('the report: the capture of the best price in whole per cent, reach as the mean in R, reasons in words', async () => {
  const a = account();
  // a buy that ran 296 points in favour and kept 264 (89%), with a 200-point risk; a second one with no reach
  const p = a.market(1, 0.1, 200);
  a.quoteFrom({ t: 1000060, o: 100296, h: 100296, l: 100296, c: 100296, sp: 10 });
  a.step({ t: 1000120, o: 100296, h: 100296, l: 100264, c: 100264, sp: 10 });
  a.closePosition(p);
  const q = a.market(1, 0.1, 200);
  a.closePosition(q, q.open - 200, 'sl');
  const s = a.stats();
  const rows = Object.fromEntries(trading.ranRows(s));
  assert.equal(rows['Captured of the best price'], Math.round(s.capture) + '%');
  assert.ok(s.capture > 80 && s.capture < 100, String(s.capture));
  assert.equal(rows['Best reach'], ((p.mfe / 200 + q.mfe / 200) / 2).toFixed(2) + 'R', 'the mean over the trades with a risk');
  assert.equal(trading.reasonWord('sl'), 'Stop loss');
  assert.equal(trading.reasonWord('manual'), 'Manual');
  assert.equal(trading.reasonWord('stopout'), 'Stop-out');
  assert.equal(trading.reasonWord('lab exit'), 'Lab exit', 'another caller\'s own word as it is stored');
  const i18n = await import('../../web/i18n.js');
  await import('../../web/fa.js');
  i18n.setLanguage('fa');
  try { assert.equal(trading.reasonWord('sl'), 'حد ضرر'); assert.equal(trading.reasonWord('liquidated'), 'لیکوئید شد'); } finally { i18n.setLanguage('en'); }
});

test('in limit and stop mode the big buttons show the order\'s price', () => {
  const a = account();
  assert.deepEqual(ticketui.sidePrices(), { sell: '1.00000', buy: '1.00010' });
  S.orderKind = 'limit';
  // without a page there is no price field: the buttons keep the market's prices
  assert.deepEqual(ticketui.sidePrices(), { sell: '1.00000', buy: '1.00010' });
  void a;
});

test('the History row\'s heat and reach: a figure that shows as zero has no sign', () => {
  const cases = [
    { name: 'in R', p: { mae: 100, mfe: 300, risk: 200 }, want: { heat: '-0.5R', reach: '+1.5R' } },
    { name: 'a reach under a twentieth of R', p: { mae: 100, mfe: 4, risk: 200 }, want: { heat: '-0.5R', reach: '0.0R' } },
    { name: 'a heat under a twentieth of R', p: { mae: 4, mfe: 300, risk: 200 }, want: { heat: '0.0R', reach: '+1.5R' } },
    { name: 'in points, no risk', p: { mae: 12.4, mfe: 0.3, risk: 0 }, want: { heat: '-12p', reach: '0p' } },
    { name: 'never moved', p: { mae: 0, mfe: 0, risk: 200 }, want: null },
  ];
  for (const c of cases) assert.deepEqual(trading.heatAndReach(c.p), c.want, c.name);
});
