// The account pane's dials and bars, and the crypto ticket's "What this order makes", worked out on
// real accounts of each kind: forex, a cash market and a perpetual, cross and isolated, counted in
// USDT and in a coin.
import test from 'node:test';
import assert from 'node:assert/strict';
import { S } from '../../web/state.js';
import { Account } from '../../web/sim.js';
import { paneFigures, floatingShown, levelLosing } from '../../web/accountpane.js';
import { whatRows, exitEcho, fundingFor, liqFor, denomFor } from '../../web/ticket.js';

const EURUSD = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, digits: 5, contract: 100000 };
const BTC = { symbol: 'BTCUSDT', group: 'crypto', quote: 'USDT', point: 0.01, digits: 2, contract: 1 };
const BTCP = { ...BTC, symbol: 'BTCUSDT.P', market: 'perp' };
const ETHBTC = { symbol: 'ETHBTC', group: 'crypto', quote: 'BTC', point: 0.000001, digits: 6, contract: 1 };
const T0 = Date.UTC(2024, 2, 12, 10, 0) / 1000;
const quote = (a, bid, ask = bid, t = T0) => { a.quoteFrom({ t, o: bid, h: bid, l: bid, c: bid, sp: ask - bid }); a.ask = ask; return a; };

test('the margin level turns to the losing colour under 100, not at exactly 100', () => {
  assert.equal(levelLosing(100), false);
  assert.equal(levelLosing(99.999), true);
  assert.equal(levelLosing(Infinity), false);
  // 1000 USD at 1:100; one lot at 1.00000 needs 1000 margin, so the level is equity / 1000 x 100
  // (margin is worked at the bid: bid / 100, equity 1000 + bid - 100000)
  for (const [bid, losing] of [[100000, false], [99990, true], [100010, false]]) {
    const level = ((1000 + bid - 100000) / (bid / 100)) * 100;
    const a = quote(new Account({ ...EURUSD, symbol: 'EURUSD' }, { balance: 1000, leverage: 100 }), 100000);
    a.market(1, 1);
    quote(a, bid, bid, T0 + 60);
    const f = paneFigures(a, EURUSD);
    assert.equal(f.kind, 'forex');
    assert.ok(Math.abs(f.level - level) < 1e-6, `${bid}: ${f.level}`);
    assert.equal(f.secondLosing, losing, `level ${level}`);
    assert.ok(Math.abs(f.used - Math.min(1, 100 / level)) < 1e-9);
  }
});

test('the equity dial and the floating bar', () => {
  const a = quote(new Account(EURUSD, { balance: 10000, leverage: 100 }), 100000);
  a.market(1, 1);
  quote(a, 100250, 100250, T0 + 60); // +250 USD: 2.5% of the start
  const f = paneFigures(a, EURUSD);
  assert.ok(Math.abs(f.move - 2.5) < 1e-9);
  assert.ok(Math.abs(f.equityRing - 0.25) < 1e-9, 'full at ten per cent');
  assert.equal(f.equityUp, true);
  assert.ok(Math.abs(f.floatBar - 0.5) < 1e-9, '250 of the 500 that fill half the bar');
  quote(a, 99000, 99000, T0 + 120); // -1000: past five per cent, the bar is full to the left
  const g = paneFigures(a, EURUSD);
  assert.equal(g.floatBar, 1);
  assert.equal(g.floatUp, false);
  assert.equal(g.equityUp, false);
  const empty = paneFigures(new Account(EURUSD, { balance: 10000 }), EURUSD);
  assert.equal(empty.level, null, 'no margin in use: no level, a full ring of room');
  assert.equal(empty.used, 0);
});

test('a perpetual: leverage, ROE and the margin ratio turning at the call level', () => {
  // stop-out 20%: the call level is 10000 / 20 = 500 per cent of margin over equity
  const a = quote(new Account(BTCP, { balance: 6000, leverage: 10, stopOut: 20, feeTaker: 0, feeMaker: 0 }), 5000000);
  a.market(1, 1); // 50000 of value: margin 5000 on 6000 of equity
  let f = paneFigures(a, BTCP);
  assert.equal(f.kind, 'perp');
  assert.equal(f.leverage, 10);
  assert.equal(f.call, 500);
  assert.ok(Math.abs(f.ratio - (5000 / 6000) * 100) < 1e-9);
  assert.equal(f.secondLosing, false);
  assert.equal(f.roe, 0);
  // at 46000 the margin is 4600 on 2000 of equity: 230%, under the call; ROE -4000 / 4600
  quote(a, 4600000, 4600000, T0 + 60);
  f = paneFigures(a, BTCP);
  assert.ok(Math.abs(f.ratio - 230) < 1e-9);
  assert.equal(f.secondLosing, false);
  assert.ok(Math.abs(f.roe - (-4000 / 4600) * 100) < 1e-9);
  assert.ok(Math.abs(f.used - 230 / 500) < 1e-9);
  // at 44800: 4480 on 800 is 560%, past the call level
  quote(a, 4480000, 4480000, T0 + 120);
  f = paneFigures(a, BTCP);
  assert.ok(Math.abs(f.ratio - 560) < 1e-9);
  assert.equal(f.secondLosing, true);
  assert.equal(f.used, 1);
  assert.equal(paneFigures(new Account(BTCP, { balance: 1000 }), BTCP).ratio, null);
});

test('a cash market: the floating result is the rows\' unrealised result, and the coins held are worth their bid', () => {
  const a = quote(new Account(BTC, { balance: 10000 }), 5000000, 5000100);
  const p = a.market(1, 0.1);
  quote(a, 4990000, 4990100, T0 + 60);
  const row = a.profitOf(p);
  assert.ok(row < 0);
  assert.equal(floatingShown(a), row);
  const f = paneFigures(a, BTC);
  assert.equal(f.kind, 'spot');
  assert.equal(f.floating, row);
  assert.ok(Math.abs(f.worth - 0.1 * 49900) < 1e-9);
  assert.equal(f.held, 0.1);
  assert.equal(f.coin, 'BTC');
  assert.equal(f.ring, false);
});

test('what an order makes: isolated and cross, USDT and coin-counted, cash market and perpetual', () => {
  const cases = [
    { name: 'perpetual, isolated, USDT', inst: BTCP, o: { balance: 10000, leverage: 10, marginMode: 'isolated' } },
    { name: 'perpetual, cross, USDT', inst: BTCP, o: { balance: 10000, leverage: 10 } },
    { name: 'perpetual, isolated, counted in BTC', inst: BTCP, o: { balance: 1, leverage: 10, marginMode: 'isolated', currency: 'BTC' }, coin: 50000 },
    { name: 'perpetual, cross, counted in BTC', inst: BTCP, o: { balance: 1, leverage: 10, currency: 'BTC' }, coin: 50000 },
    { name: 'cash market, USDT', inst: BTC, o: { balance: 10000 } },
    { name: 'cash market, kept in BTC', inst: ETHBTC, o: { balance: 1 } },
  ];
  for (const c of cases) {
    const a = new Account(c.inst, c.o);
    if (c.coin) a.coinRate = c.coin;
    const bid = c.inst === ETHBTC ? 50000 : 5000000;
    quote(a, bid, bid + 100);
    const d = denomFor(c.inst, a);
    S.denom = d;
    const ref = a.ask;
    const lots = 0.01;
    const w = whatRows(a, d, lots, ref, 1, 'market', T0);
    const row = (k) => w.rows.find((r) => r.k === k);
    if (d.kind === 'perp') {
      const liq = row('Liquidation price');
      assert.ok(row('Funding every 8 hours'), c.name);
      assert.equal(row('Funding every 8 hours').v, 'not downloaded', c.name);
      if (a.isolated) {
        // the same price a position of this size filled at the reference gets
        const p = a.market(1, lots);
        assert.equal(p.open, ref);
        const want = a.liqPriceOf(p);
        assert.ok(want > 0 && want < ref, c.name);
        assert.equal(w.liq, want, c.name);
        assert.equal(liq.v, (want * a.point).toFixed(2), c.name);
        assert.equal(liq.chip, `${((ref - want) / ref * 100).toFixed(1)}% below`, c.name);
        assert.match(w.sum, new RegExp(`· ${(want * a.point).toFixed(2)}$`), c.name);
        assert.equal(liqFor(a, -1, lots, ref) > ref, true, 'a short liquidates above');
      } else {
        assert.equal(liq.v, 'the whole account, not this trade', c.name);
        assert.match(w.sum, / · the whole account, not this trade$/, c.name);
        assert.equal(w.liq, 0);
      }
      if (a.countsInCoin) assert.match(row('Margin').v, /^0\.\d{6} BTC$/, c.name);
      else assert.match(row('Margin').v, /^\d[\d,]*\.\d{2} USDT$/, c.name);
    } else {
      assert.deepEqual(w.rows.map((r) => r.k).slice(2), [`${d.base} you get`, 'Left after it'], c.name);
      assert.equal(w.sum, (lots * ref * a.point).toFixed(2) + ' ' + d.quote, c.name);
      assert.equal(row('Liquidation price'), undefined);
    }
    assert.deepEqual(whatRows(a, d, 0, ref, 1, 'market', T0).rows.map((r) => r.k), ['Set a size'], c.name);
  }
});

test('funding of the next stamp: a cost to longs on a positive rate, a gain to shorts', () => {
  const a = quote(new Account(BTCP, { balance: 10000, leverage: 10 }), 5000000);
  S.denom = denomFor(BTCP, a);
  a.setFunding([[T0 - 3600, 0.0002], [T0 + 3600, 0.0001]]);
  assert.deepEqual(fundingFor(a, 10000, 1, T0), { text: '-1.00 USDT', tone: 'down' });
  assert.deepEqual(fundingFor(a, 10000, -1, T0), { text: '+1.00 USDT', tone: 'up' });
  assert.deepEqual(fundingFor(a, 10000, 1, T0 + 7200), { text: '—', tone: '' });
});

test('the stop and target echoes: the move in per cent or the price, and the money at that price', () => {
  const a = quote(new Account(BTCP, { balance: 10000, leverage: 10 }), 5000000);
  const d = denomFor(BTCP, a);
  // a long of 0.5 from 50000: a stop at 49000 is -2.0% and -500 USDT, a target at 52000 +4.0% and +1000
  assert.deepEqual(exitEcho(a, d, 4900000, 5000000, 1, 0.5, 'price'), { other: '-2.0%', money: '-500.00 USDT', tone: 'down' });
  assert.deepEqual(exitEcho(a, d, 5200000, 5000000, 1, 0.5, 'price'), { other: '+4.0%', money: '+1,000.00 USDT', tone: 'up' });
  assert.deepEqual(exitEcho(a, d, 4900000, 5000000, 1, 0.5, 'pct'), { other: '49000.00', money: '-500.00 USDT', tone: 'down' });
  assert.equal(exitEcho(a, d, 4900000, 5000000, 1, 0, 'price'), null, 'nothing without a size');
});
