// Money and price text, close half, coin amounts and the carry-over of an account between markets.
import test from 'node:test';
import assert from 'node:assert/strict';
import { moneyOf, shownMoney, lostOf, unitOf, priceOf, storedOf, spreadFor, halfOf, trimCoin, sizeTextOf } from '../../web/money.js';
import { accountFor, carriedCurrency, levelRefused } from '../../web/market.js';
import { Account } from '../../web/sim.js';
import { setLanguage } from '../../web/i18n.js';

const EURUSD = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, digits: 5, contract: 100000 };
const GBPJPY = { symbol: 'GBPJPY', group: 'forex', quote: 'JPY', point: 0.001, digits: 3, contract: 100000 };
const BTC = { symbol: 'BTCUSDT', group: 'crypto', quote: 'USDT', point: 0.01, digits: 2, market: 'spot' };
const BTCP = { symbol: 'BTCUSDT.P', group: 'crypto', quote: 'USDT', point: 0.01, digits: 2, market: 'perp' };
const ETHBTC = { symbol: 'ETHBTC', group: 'crypto', quote: 'BTC', point: 0.000001, digits: 6, market: 'spot' };

test('money text', () => {
  const coin = { countsInCoin: true };
  for (const [v, acc, want] of [[-0.004, null, '0.00'], [1234.5, null, '1,234.50'], [-1234567.891, null, '-1,234,567.89'], [0.5, coin, '0.500000'], [2, coin, '2.0000'], [-0.0000001, coin, '0.000000'], [NaN, null, '0.00']]) {
    assert.equal(moneyOf(v, acc), want, String(v));
  }
  assert.equal(lostOf(-0.004, null), false);
  assert.equal(lostOf(-0.01, null), true);
});

test('money as shown: Persian digits in Persian, a loss kept whole; English as written', () => {
  const cases = [
    [1234.5, '1,234.50', '۱,۲۳۴.۵۰'],
    [-3, '-3.00', '\u2066-۳.۰۰\u2069'],
    [-0.004, '0.00', '۰.۰۰'],
  ];
  try {
    for (const [v, en, fa] of cases) {
      setLanguage('en');
      assert.equal(shownMoney(v, null), en, String(v));
      setLanguage('fa');
      assert.equal(shownMoney(v, null), fa, String(v));
      // whether it is a loss is read from the figure, not from what is shown
      assert.equal(lostOf(v, null), en.startsWith('-'));
    }
  } finally { setLanguage('en'); }
});

test('prices, stored points and the account unit', () => {
  assert.equal(priceOf(108512, EURUSD), '1.08512');
  assert.equal(storedOf(1.08512, EURUSD), 108512);
  assert.equal(storedOf(191.2345, GBPJPY), 191235);
  assert.equal(unitOf(null, EURUSD), '');
  assert.equal(unitOf(new Account(EURUSD, {}), EURUSD), 'USD');
  assert.equal(unitOf(new Account(ETHBTC, {}), ETHBTC), 'BTC');
  assert.equal(spreadFor({ group: 'forex' }), 10);
  assert.equal(spreadFor({ group: 'forex', has_spread: true }), 0);
});

test('close half: two decimals on forex, a relative tolerance on coins, never under one step', () => {
  assert.equal(halfOf(0.01, false), 0.01, 'the smallest size has no smaller half');
  assert.equal(halfOf(0.03, false), 0.01);
  assert.equal(halfOf(1, false), 0.5);
  assert.equal(halfOf(2202.656314, true), 1101.328157, 'a half of 2202.656314 coins is not a step short');
  assert.equal(halfOf(0.00000003, true), 0.00000001);
  assert.equal(halfOf(0.29, false), 0.14);
  for (const [size, half] of [[10000000, 5000000], [24000000, 12000000], [100000000, 50000000], [10000000.00000002, 5000000.00000001]]) {
    assert.equal(halfOf(size, true), half, `half of ${size} coins`);
  }
});

test('coin amounts and sizes', () => {
  assert.equal(trimCoin(0), '0');
  assert.equal(trimCoin(1.23456789), '1.2346');
  assert.equal(trimCoin(0.00012300), '0.000123');
  const acc = new Account(BTC, {});
  assert.equal(sizeTextOf(0.5, acc, BTC), '0.5 BTC');
  assert.equal(sizeTextOf(0.5, null, EURUSD), '0.50');
});

test('what carries from one market to the next', () => {
  const old = new Account(EURUSD, { balance: 25000, leverage: 50, commission: 7, stopOut: 30 });
  const a = accountFor(GBPJPY, old, EURUSD);
  assert.equal(a.carried, true);
  assert.equal(a.acc.startBalance, 25000);
  assert.equal(a.acc.leverage, 50);
  assert.equal(a.acc.commissionPerLot, 7);
  assert.equal(a.acc.stopOutLevel, 30);
  assert.equal(a.acc.defaultSpreadPoints, 10);
  const b = accountFor(BTC, old, EURUSD);
  assert.equal(b.carried, false, 'another book starts afresh');
  assert.equal(b.acc.startBalance, 10000);
  assert.equal(b.acc.leverage, 10);
  assert.equal(b.acc.commissionPerLot, 0);
  const fresh = accountFor(EURUSD, null, null);
  assert.equal(fresh.acc.startBalance, 10000);
  assert.equal(fresh.acc.leverage, 100);
});

test('a coin account does not carry onto a cash market; fees carry between markets of one kind', () => {
  const perp = new Account(BTCP, { balance: 2, feeMaker: 0.0001, feeTaker: 0.0003 });
  perp.currency = 'BTC';
  assert.equal(carriedCurrency(perp, BTCP, BTC), '');
  assert.equal(carriedCurrency(perp, BTCP, { ...BTCP, symbol: 'ETHUSDT.P' }), 'BTC');
  const e = accountFor({ ...BTCP, symbol: 'ETHUSDT.P' }, perp, BTCP);
  assert.equal(e.acc.feeTaker, 0.0003);
  assert.equal(e.acc.feeMaker, 0.0001);
  const s = accountFor(BTC, perp, BTCP);
  assert.notEqual(s.acc.feeTaker, 0.0003, 'spot and perpetual fees do not mix');
});

test('a position line dragged to the wrong side is refused', () => {
  const buy = { side: 1 }, sell = { side: -1 };
  assert.equal(levelRefused(buy, 'sl', 100, 100, 102), 'A stop cannot sit on that side of the price');
  assert.equal(levelRefused(buy, 'sl', 99, 100, 102), '');
  assert.equal(levelRefused(sell, 'sl', 102, 100, 102), 'A stop cannot sit on that side of the price');
  assert.equal(levelRefused(buy, 'tp', 100, 100, 102), 'A target cannot sit on that side of the price');
  assert.equal(levelRefused(sell, 'tp', 101, 100, 102), '');
  assert.equal(levelRefused(sell, 'tp', 102, 100, 102), 'A target cannot sit on that side of the price');
});

import { cleanPaste, typeKey, commit } from '../../web/numtyping.js';

test('pasting figures into a number field', () => {
  for (const [text, want] of [['1.234.567', '1234567'], ['1,5', '1.5'], ['1,500', '1500'], ['(12.5)', '-12.5'], ['۱۲٫۵', '12.5'], ['٠٫٥', '0.5'],
    ['0,500', '0.500'], ['1,234,567.89', '1234567.89'], ['−3.25', '-3.25'], [' 4\u200f5 ', '45'], ['+1.5e3', '1.5e3'], ['12/5', '12.5'], ['abc', null], ['5.', '5'], ['1.2.3', '1.23']]) {
    assert.equal(cleanPaste(text), want, text);
  }
});

test('typing Persian digits and separators', () => {
  assert.deepEqual(typeKey('1', '۲', false), { value: '12', marked: false });
  assert.deepEqual(typeKey('12', '٫', false), { value: '12.', marked: false });
  assert.deepEqual(typeKey('1', ',', false), { value: '1.', marked: true });
  assert.deepEqual(typeKey('0', ',', false), { value: '0.', marked: false }, 'a figure of zeros keeps its point');
  assert.equal(commit('1.500', true), '1500', 'a comma followed by three digits was a thousands mark');
  assert.equal(commit('1.50', true), '1.50');
  assert.equal(commit('1.500', false), '1.500');
  assert.deepEqual(typeKey('1.500', ',', true), { value: '1500.', marked: false });
  assert.equal(typeKey('1', 'a', false), null);
});
