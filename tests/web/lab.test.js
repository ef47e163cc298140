import test from 'node:test';
import assert from 'node:assert/strict';
import * as lab from '../../web/lab.js';
import * as expert from '../../web/expert.js';
import { setLanguage } from '../../web/i18n.js';

const H = 3600;
const EURGBP = { symbol: 'EURGBP', group: 'forex', quote: 'GBP', point: 0.00001, contract: 100000, has_spread: false };
const EURUSD = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, contract: 100000, has_spread: false };

// Bars as the client's bars call answers them, from `from` on, at most `limit`.
function fakeBars(times, calls) {
  return async (symbol, tf, { from, to, limit }) => {
    calls.push({ symbol, tf, from, to, limit });
    const ts = times.filter((t) => t >= from && t <= to).slice(0, limit);
    const col = (v) => ts.map(() => v);
    return { n: ts.length, t: ts, o: col(100), h: col(110), l: col(90), c: col(105), sp: col(2), v: col(1) };
  };
}

test('loading history in blocks until a short answer', async () => {
  const times = Array.from({ length: 450000 }, (_, i) => i * 60 + 60);
  const calls = [];
  const rows = await lab.loadBars('X', 'M1', 0, 1e9, fakeBars(times, calls));
  assert.equal(rows.length, 450000);
  assert.deepEqual(calls.map((c) => c.from), [0, times[199999] + 1, times[399999] + 1]);
  const own = [];
  await lab.loadBars('X', 'M7', 0, 1e9, fakeBars(times.slice(0, 10), own));
  assert.equal(own.length, 2, "a person's own timeframe reads on until an empty answer");
});

test('loaded rows come with their columns; a row not after the one before is dropped, a failed request fails the load', async () => {
  const { columnsOf } = await import('../../web/lab_rule.js');
  const { rowColumns } = await import('../../web/backtest.js');
  // a time twice and one going back, across the answers' seam
  const times = Array.from({ length: 260000 }, (_, i) => i * 60 + 60);
  times.splice(199999, 0, times[199998]);
  times.splice(200010, 0, times[200005] - 30);
  const calls = [];
  const fake = fakeBars(times, calls);
  const rows = await lab.loadBars('X', 'M1', 0, 1e9, async (...a) => {
    const b = await fake(...a);
    // prices that differ row by row, so that a column out of step shows
    return { ...b, o: b.t.map((t) => t % 997), h: b.t.map((t) => (t % 997) + 9), l: b.t.map((t) => (t % 997) - 9), c: b.t.map((t) => t % 991) };
  });
  assert.equal(rows.length, 260000, "the two extra times dropped");
  assert.ok(rows.every((r, i) => i === 0 || r.t > rows[i - 1].t));
  const cols = columnsOf(rows), want = rowColumns(rows);
  for (const k of ['t', 'o', 'h', 'l', 'c', 'sp', 'lo', 'hi']) assert.deepEqual(cols[k], want[k], k);
  assert.equal(cols.rows, rows);
  let asked = 0;
  await assert.rejects(lab.loadBars('X', 'M1', 0, 1e9, async (...a) => { if (++asked === 2) throw new Error('the server went away'); return fake(...a); }), { message: 'the server went away' });
});

test('cross rates: found from the quote pair, or the run is refused', async () => {
  const rows = [{ t: 10 * 86400 }, { t: 40 * 86400 }];
  const days = Array.from({ length: 40 }, (_, i) => i * 86400);
  const calls = [];
  const rates = await lab.crossRates(EURGBP, rows, [{ symbol: 'GBPUSD', point: 0.00001, last: 1e9 }], fakeBars(days, calls));
  assert.equal(calls[0].tf, 'D1');
  assert.equal(calls[0].from, 10 * 86400 - 14 * 86400);
  assert.equal(rates[0].t, days.find((d) => d >= calls[0].from) + 86400, 'a day counts from its end');
  assert.ok(Math.abs(rates[0].rate - 105 * 0.00001) < 1e-12);
  await assert.rejects(lab.crossRates(EURGBP, rows, [{ symbol: 'EURUSD', last: 1e9 }], fakeBars(days, [])),
    { message: 'EURGBP is priced in GBP, and turning that into dollars needs GBPUSD over the same dates. That history is not here.' });
  await assert.rejects(lab.crossRates(EURGBP, rows, [{ symbol: 'USDGBP', last: 0 }], fakeBars(days, [])), /needs USDGBP over/);
  assert.equal(await lab.crossRates(EURUSD, rows, [], fakeBars(days, [])), null, 'a dollar-quoted instrument needs none');
});

test('the grid is narrowed to the cap, and sized without making it', () => {
  const s = lab.narrowed({ a: { from: 1, to: 100, step: 1 }, b: { from: 1, to: 50, step: 1 } }, 3000);
  assert.equal(s.a.to, 60);
  assert.equal(s.b.to, 50);
  assert.equal(lab.gridSize(s), 3000);
});

test('against your trading: the run\'s own account, its most used size and its spread', () => {
  const trades = [0.1, 0.2, 0.2, 0.3, 0.3].map((lots) => ({ lots }));
  const cases = [
    ['a saved 20-point spread on bars without spreads trades 8 extra', { spread: 20, balance: 5000 }, EURUSD, { spread: 8, balance: 5000, lots: 0.3 }],
    ['no spread saved: the typical one, no extra', {}, EURUSD, { spread: 0, balance: 10000, leverage: 100 }],
    ['bars with their own spread take no extra', { spread: 20 }, { ...EURUSD, has_spread: true }, { spread: 0 }],
    ['unusable numbers are left out', { balance: -5, leverage: 1e16, commission: Infinity, currency: 'x'.repeat(40) }, EURUSD, { balance: 10000, leverage: 100, commission: 0 }],
  ];
  for (const [name, settings, inst, want] of cases) {
    const { opts } = lab.againstOptions(settings, trades, inst, { maxOpen: 2, reverse: false });
    for (const [k, v] of Object.entries(want)) assert.equal(opts[k], v, `${name}: ${k}`);
    assert.equal(opts.maxOpen, 2);
    assert.equal(opts.currency, undefined);
  }
});

test('a run spanning 21 years is too long to compare', () => {
  const year = 365 * 86400;
  const span = (years) => { const s = lab.spanOf([{ openTime: 1e9, closeTime: 1e9 + 10 }, { openTime: 1e9 + 5, closeTime: 1e9 + years * year }]); return s.last - s.first; };
  assert.ok(span(21) > lab.MOST_AGAINST_SPAN);
  assert.ok(span(20) <= lab.MOST_AGAINST_SPAN);
});

test('a saved run\'s trades: partial closes joined, the unreadable left out', () => {
  const row = (o) => ({ ticket: 1, side: 1, lots: 0.1, open: 100, close: 110, openTime: 1000, closeTime: 2000, profit: 1, ...o });
  const data = { account: { closed: [row({}), row({ closeTime: 2500, profit: 2 }), row({ ticket: 2, closeTime: 500 }), row({ ticket: 3, openTime: 0 }), 'junk'] } };
  const got = lab.tradesOfRun(data);
  assert.equal(got.length, 1);
  assert.equal(got[0].profit, 3);
  assert.ok(Math.abs(got[0].lots - 0.2) < 1e-9);
  assert.deepEqual(lab.tradesOfRun({}), []);
});

test('a pasted module: its key, and the names Windows keeps', () => {
  const mod = (key) => `export const STRATEGY = { key: '${key}', params: [], build: (rows) => ({ entries: [] }) };`;
  assert.deepEqual(lab.moduleKey(mod('my-rule')), { key: 'my-rule' });
  assert.deepEqual(lab.moduleKey(mod('com10')), { key: 'com10' });
  assert.match(lab.moduleKey(mod('COM1')).error, /Windows keeps/);
  assert.match(lab.moduleKey('export const X = 1').error, /exports STRATEGY/);
  assert.match(lab.moduleKey('export const STRATEGY = { build: () => 1 }').error, /give STRATEGY a key/);
  assert.deepEqual(lab.moduleKey("export  const STRATEGY = { params: [{ key: 'len' }], key: 'late', build: (r) => 1 }"), { key: 'len' },
    'the first key in the text names the file');
});

test('the report file: names escaped, the file name cleaned', () => {
  assert.equal(lab.fileNameFor('!!!', Date.UTC(2025, 0, 5) ), 'backtest-2025-01-05.html');
  assert.equal(lab.fileNameFor('My  rule/<b>', Date.UTC(2025, 0, 5)), 'My-rule-b-2025-01-05.html');
  assert.equal(lab.fileNameFor('گزارش‌های من', Date.UTC(2025, 0, 5)), 'گزارش‌های-من-2025-01-05.html');
  assert.equal(lab.fileNameFor('بِسمِ', Date.UTC(2025, 0, 5)), 'بِسمِ-2025-01-05.html');
  const hostile = '<img src=x onerror=alert(1)>';
  const r = {
    inst: { symbol: 'EURUSD', point: 0.00001, digits: 5 }, tf: 'H1', from: 0, to: 86400, balanceAt: 10000, leverage: 100, coin: false,
    params: { [hostile]: 3 }, ran: { strategy: { label: hostile, key: 'k' } },
    stats: { net: 12.5, trades: 1, winRate: 100, profitFactor: Infinity, expectancy: 12.5, maxDrawdown: 0 },
    trades: [{ openTime: 0, closeTime: 3600, side: 1, lots: 0.1, open: 108000, close: 108125, profit: 12.5 }],
  };
  for (const lang of ['en', 'fa']) {
    setLanguage(lang);
    try {
      const html = lab.reportHtml(r, hostile, Date.UTC(2025, 0, 5, 9, 7));
      assert.ok(!html.includes('<img'), lang);
      assert.equal(html.split('&lt;img src=x onerror=alert(1)&gt;').length - 1, 4, 'the title, the heading, the strategy and the setting key');
      assert.match(html, lang === 'fa' ? /dir="rtl"/ : /dir="ltr"/);
      assert.match(html, lang === 'fa' ? /۱\.۰۸۱۲۵/ : /1\.08125/);
    } finally { setLanguage('en'); }
  }
});

test('the prompt takes the idea typed', () => {
  assert.match(lab.PROMPT, /Now write the strategy for this idea:\n<<<[^>]+>>>\n$/);
  assert.ok(lab.promptFor('buy the dip').endsWith('<<<buy the dip>>>\n'));
  assert.equal(lab.promptFor('   '), lab.PROMPT);
});

test('the expert run: its limits, its orders and its context', () => {
  assert.equal(expert.stepCap(300, 60), 300 * 60 * 6 + 500, 'H1');
  assert.equal(expert.stepCap(300, 1), 300 * 2 * 6 + 500, 'M1');
  assert.deepEqual([0, '', 40, 12345, 77].map(expert.candlesWanted), [300, 300, 50, 5000, 77]);
  assert.deepEqual(expert.orderOf(0), { lots: 0.01, sl: 0, tp: 0, trail: 0 });
  assert.deepEqual(expert.orderOf('x', { slPts: 99.9, tpPts: 'a', trailPts: 20.5 }), { lots: 0.01, sl: 99, tp: 0, trail: 20 });
  const candles = [1, 2, 3, 4, 5].map((k) => ({ t: k, o: k, h: k + 10, l: k - 10, c: k + 1 }));
  const asked = [], logs = [];
  const ctx = expert.contextOf(candles, 7, { count: 1, long: 1, short: 0 }, (kind, a) => { asked.push([kind, a]); return { ok: 1 }; }, logs);
  assert.deepEqual([ctx.i, ctx.c, ctx.price, ctx.C(1), ctx.O(2.7), ctx.H(99)], [7, 6, 6, 5, 3, 15]);
  assert.equal(ctx.highest(2), 14, 'the two candles before the closed one');
  assert.equal(ctx.lowest(3, 0), -7);
  assert.deepEqual(ctx.buy(2, { slPts: 5 }), { ok: 1 });
  ctx.closeAll();
  assert.deepEqual(asked, [['buy', { lots: 2, sl: 5, tp: 0, trail: 0 }], ['closeAll', {}]]);
  for (let i = 0; i < 250; i++) ctx.log(i);
  assert.equal(logs.length, expert.MOST_LOGS);
  assert.equal(logs[199], '199', 'the 201st message is not kept');
});

test('what a converted strategy set that the laboratory does not take is said only when it was set', async () => {
  const { convert } = await import('../../web/pine.js');
  const { toPine, blankSpec } = await import('../../web/builder.js');
  setLanguage('en');
  const SIZE = 'The script sets its own position size.';
  const strategy = (head) => `//@version=5\n${head}\nif close > open\n    strategy.entry("L", strategy.long)\n`;
  const rows = [
    ['the builder\'s own rule', toPine(blankSpec()), []],
    ['a bare strategy()', strategy('strategy("S")'), []],
    ['a position size', strategy('strategy("S", default_qty_type=strategy.percent_of_equity, default_qty_value=10)'), [SIZE]],
    ['capital and pyramiding', strategy('strategy("S", initial_capital=5000, pyramiding=2)'), ['It also sets initial_capital, pyramiding.']],
    ['a quantity on the entry', '//@version=5\nstrategy("S")\nif close > open\n    strategy.entry("L", strategy.long, qty=2)\n', [SIZE]],
  ];
  for (const [what, src, want] of rows) {
    const c = convert(src);
    assert.equal(c.ok, true, `${what}: ${JSON.stringify(c.problems)}`);
    const notes = lab.conversionNotes(c);
    for (const bit of want) assert.ok(notes.includes(bit), `${what}: ${notes}`);
    if (!want.includes(SIZE)) assert.ok(!notes.includes(SIZE), `${what}: ${notes}`);
    if (!want.some((w) => w.startsWith('It also sets'))) assert.ok(!notes.includes('It also sets'), `${what}: ${notes}`);
  }
});

test('the grid table always shows the figure its rows are ranked by', () => {
  const cell = (i, o = {}) => ({ params: { fast: i }, trades: 40, net: 100 - i, expectancy: 2.5 - i, profitFactor: 1.5, winRate: 50, sharpe: 1, maxDrawdown: 20, maxLossStreak: 3, recovery: 5 - i, score: 5 - i, ...o });
  const results = [cell(0), cell(1, { recovery: Infinity }), cell(2, { score: -Infinity })];
  const heads = (html) => [...html.matchAll(/<th>([^<]*)<\/th>/g)].map((m) => m[1]);
  const cases = [
    ['recovery', 'Recovery factor', ['5.00', '∞']],
    ['expectancy', 'Expectancy per trade', ['3', '2']],
    ['profitFactor', null, null],
    ['sharpe', null, null],
    ['net', null, null],
  ];
  for (const [score, own, shown] of cases) {
    const html = lab.gridTable(results, score);
    const h = heads(html);
    assert.deepEqual(h.filter((x) => !['Settings', 'Net', 'Trades', 'Win', 'PF', 'Sharpe', 'Drawdown', 'Lose run'].includes(x)), own ? [own] : [], score);
    assert.equal((html.match(/<tr><td>/g) || []).length, 2, 'unscored cells are left out: ' + score);
    if (shown) {
      const col = [...html.matchAll(/<tr><td>.*?<\/td><td>(.*?)<\/td>/g)].map((m) => m[1].replace(/<[^>]+>/g, ''));
      assert.deepEqual(col, shown, score);
    }
  }
});

test('in Persian a loss in the lab keeps its minus in front, in an isolate', () => {
  const r = {
    inst: { symbol: 'EURUSD', point: 0.00001, digits: 5 }, tf: 'H1', from: 0, to: 86400, balanceAt: 10000, leverage: 100, coin: false,
    params: {}, ran: { strategy: { label: 'Cross', key: 'k' } },
    stats: { net: -144, trades: 1, winRate: 0, profitFactor: 0, expectancy: -144, maxDrawdown: 144 },
    trades: [{ openTime: 0, closeTime: 3600, side: 1, lots: 1, open: 108000, close: 107856, profit: -144 }],
  };
  setLanguage('fa');
  try {
    const html = lab.reportHtml(r, 'run', Date.UTC(2025, 0, 5, 9, 7));
    assert.ok(html.includes('<td>\u2066\u2212۱۴۴.۰۰\u2069</td>'), 'the net and the trade\'s profit');
    assert.ok(!/<td>[\u06f0-\u06f9,.]+\u2212/.test(html) && !/<td>\u2212[\u06f0-\u06f9]/.test(html), 'no bare signed figure');
  } finally { setLanguage('en'); }
});
