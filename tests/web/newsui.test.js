import test from 'node:test';
import assert from 'node:assert/strict';
import { setLanguage } from '../../web/i18n.js';
import { api } from '../../web/data.js';
import * as ui from '../../web/newsui.js';

const FX = { symbol: 'EURUSD', digits: 5, point: 0.00001 };
const GOLD = { symbol: 'XAUUSD', digits: 2, point: 0.01 };
const I = (x) => '\u2066' + x + '\u2069';

test('amounts in pips or in price, signed with a true minus', () => {
  assert.equal(ui.signed(123, FX), '+12.3');
  assert.equal(ui.signed(-250, GOLD), '\u22122.50');
  assert.equal(ui.signed(0, GOLD), '0.00');
  assert.equal(ui.said(-7, FX), '0.7');
  assert.equal(ui.unit(FX), 'pips');
  assert.equal(ui.unit(GOLD), '');
  setLanguage('fa');
  try { assert.equal(ui.signed(123, FX), '+۱۲.۳'); } finally { setLanguage('en'); }
});

test('time until a release', () => {
  const cases = [[90 * 60, '1 hour and 30 minutes'], [30, '1 minute'], [0, '1 minute'], [5 * 60 + 59, '5 minutes'], [3600 + 60, '1 hour and 1 minute'],
    [2 * 86400 + 3 * 3600 + 59, '2 days and 3 hours'], [86400 + 3600, '1 day and 1 hour'], [2 * 3600, '2 hours and 0 minutes']];
  for (const [sec, want] of cases) assert.equal(ui.until(sec), want, String(sec));
  setLanguage('fa');
  try {
    assert.equal(ui.until(86400 + 3600), '۱ روز و ۱ ساعت');
    assert.equal(ui.until(2 * 3600 + 5 * 60), '۲ ساعت و ۵ دقیقه');
  } finally { setLanguage('en'); }
});

test('a release measured from the minutes around it', async () => {
  const at = 1700000000 - 1700000000 % 60;
  const bars = (rows) => ({ n: rows.length, t: rows.map((r) => r[0]), o: rows.map((r) => r[1]), h: rows.map((r) => r[2]), l: rows.map((r) => r[3]), c: rows.map((r) => r[4]) });
  const keep = api.bars;
  const cases = [
    ['base from the last minute before', [[at - 60, 100, 101, 99, 100], [at, 100, 120, 95, 110], [at + 840, 110, 112, 108, 111], [at + 900, 111, 130, 90, 125], [at + 3600, 0, 999, 0, 999]],
      { m15: 11, m60: 25, range: 40 }],
    ['no minute before: the first open', [[at, 100, 104, 98, 103]], { m15: 3, m60: 3, range: 6 }],
    ['no 15-minute close: the base', [[at - 60, 1, 1, 1, 50], [at + 1200, 50, 60, 40, 55]], { m15: 0, m60: 5, range: 20 }],
    ['nothing in the hour', [[at - 60, 1, 1, 1, 1], [at + 3600, 1, 1, 1, 1]], null],
    ['no bars', [], null],
  ];
  try {
    for (const [name, rows, want] of cases) {
      let asked;
      api.bars = async (symbol, tf, o) => { asked = [symbol, tf, o]; return bars(rows); };
      assert.deepEqual(await ui.measure('EURUSD', at), want, name);
      assert.deepEqual(asked, ['EURUSD', 'M1', { from: at - 300, limit: 70 }]);
    }
  } finally { api.bars = keep; }
});

test('the summary counts only what was measured', () => {
  assert.equal(ui.summary([null, { m15: 1, m60: 2, range: 10 }], FX), '');
  assert.equal(ui.summary([{ m15: 1, m60: 2, range: 10 }, null, { m15: 1, m60: -2, range: 30 }], FX),
    `In the first hour the price moved <b>${I('2.0')}</b> pips on average, and ended higher <b>1</b> time out of <b>2</b>.`);
});
