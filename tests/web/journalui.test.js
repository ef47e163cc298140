// The journal window's arithmetic that needs no page: scope merging, the filter, durations, sizes,
// prices and row keys.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { S } from '../../web/state.js';
import * as JU from '../../web/journalui.js';

const row = (o) => ({ symbol: 'EURUSD', side: 1, lots: 1, open: 100, close: 110, openTime: 10, closeTime: 20, profit: 10, ...o });

test('saved rows merged with the running account: once each, home run, other money left out', () => {
  const mine = [row({ ticket: 1, run: 'r', session: 'this one', closeTime: 50 })];
  const saved = [
    row({ ticket: 1, run: 'r', session: 'A', closeTime: 50, currency: 'USD' }), // the running account's, saved
    row({ ticket: 2, run: 'q', session: 'A', closeTime: 30, currency: 'USDT' }),
    row({ ticket: 2, run: 'q', session: 'B', closeTime: 30, currency: 'usdc' }),
    row({ ticket: 2, run: 'q', session: 'B', closeTime: 31, comment: 'partial', currency: '' }),
    row({ ticket: 3, run: 'z', session: 'A', closeTime: 40 }),
    row({ ticket: 3, run: 'z', session: 'C', closeTime: 40 }),
    row({ ticket: 4, session: 'A', closeTime: 5, currency: 'BTC' }),
    row({ ticket: 5, session: 'A', closeTime: 60 }),
    row({ ticket: 5, session: 'C', closeTime: 60 }),
  ];
  const { rows, other } = JU.mergeScope(saved, mine, 'USD');
  assert.equal(other, 1);
  // ticket 2 lives in B (two rows there against one in A); ticket 3 in A, the first of the answer
  assert.deepEqual(rows.map((r) => `${r.ticket}${r.session}`), ['2B', '2B', '3A', '1this one', '5A', '5C']);
});

test('the filter judges wins and losses on the whole position', () => {
  S.jrFilter = { symbol: '', result: 'win', tag: '', text: '' };
  const rows = [row({ ticket: 7, profit: 50, comment: 'partial' }), row({ ticket: 7, profit: -20 }), row({ ticket: 8, profit: -5, tag: 'Breakout', note: 'late entry' })];
  assert.equal(JU.applyJrFilter(rows).length, 2);
  S.jrFilter.result = 'loss';
  assert.deepEqual(JU.applyJrFilter(rows).map((r) => r.ticket), [8]);
  S.jrFilter = { symbol: '', result: 'all', tag: '', text: '  LATE ' };
  assert.deepEqual(JU.applyJrFilter(rows).map((r) => r.ticket), [8]);
  S.jrFilter = { symbol: 'GBPUSD', result: 'all', tag: '', text: '' };
  assert.equal(JU.applyJrFilter(rows).length, 0);
  S.jrFilter = null;
});

test('durations, sizes, prices and keys', () => {
  assert.deepEqual([59, 90, 3599, 3600 + 120, 90000, 86400 * 2, -5].map(JU.durationText), ['59 sec', '2 min', '1 h', '1 h 2 min', '1 d 1 h', '2 d', '0 sec']);
  S.instruments = [
    { symbol: 'BTCUSDT', group: 'crypto', quote: 'USDT', contract: 1, point: 0.01, digits: 2 },
    { symbol: 'ETHBTC.P', group: 'crypto', quote: 'BTC', contract: 10, point: 0.00001, digits: 5 },
    { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, digits: 5 },
  ];
  assert.deepEqual(['BTCUSDT', 'ETHBTC.P', 'EURUSD', 'XYZ'].map((symbol) => JU.coinOf({ symbol })), ['BTC', 'ETH', '', '']);
  assert.equal(JU.coinOf({ symbol: 'BTCUSDT', real: true }), '');
  assert.equal(JU.rowSize({ symbol: 'ETHBTC.P', lots: 0.25 }), '2.5 ETH');
  assert.equal(JU.rowSize({ symbol: 'EURUSD', lots: 0.5 }), '0.50');
  assert.deepEqual([JU.fmtTradePrice(110025, 'EURUSD'), JU.fmtTradePrice(1.1, 'EURUSD', true), JU.fmtTradePrice(null, 'EURUSD'), JU.fmtTradePrice(3, 'NOPE')], ['1.10025', '1.10000', '—', '3.00000']);
  S.instruments = [];
  const a = row({}), b = row({}), c = row({ ticket: 3 });
  JU.giveKeys([a, b, c]);
  assert.equal(JSON.stringify([a, b, c]).includes('#2'), false);
  assert.deepEqual([JU.scopeLabel('now'), JU.unreadRuns(1), JU.unreadRuns(2)], ['this session', '1 saved run could not be read', '2 saved runs could not be read']);
});

test('the report: every row, escaped, with the missing start balance said for a statement', () => {
  const evil = '<img src=x onerror=alert(1)>';
  const rows = ['AAA', 'BBB', 'CCC', 'DDD'].map((symbol, i) => row({ symbol, ticket: i + 1, tag: i ? 'x' : evil, profit: i % 2 ? -5 : 9, closeTime: 100 + i, real: true, session: 'statement', open: 1.1, close: 1.2 }));
  const html = JU.reportHtml(rows, Date.UTC(2024, 4, 6, 7, 8));
  assert.ok(!html.includes('<img'));
  assert.ok(html.includes('&lt;img src=x onerror=alert(1)&gt;'));
  assert.match(html, /AAA, BBB, CCC and others/);
  assert.match(html, /written 2024-05-06 07:08 UTC/);
  assert.match(html, /the per cent is of 10,000\./);
  assert.equal((html.match(/<tr><td>1970/g) || []).length, 4);
  const one = JU.reportHtml([row({ ticket: 1, session: 'this one', startBalance: 5000 })]);
  assert.ok(!one.includes('Monte Carlo'));
  assert.deepEqual(JU.statRows({ trades: 2, winRate: 50, net: 4, expectancy: 2, expectancyR: -0.5, profitFactor: Infinity, avgWin: 3, avgLoss: 1, maeRWins: null, maeOfWins: 2.6, mfeRLosses: 0.25 }).map((p) => p.join('=')),
    ['Trades=2', 'Win rate=50%', 'Net=4.00', 'Expectancy=2.00', 'Expectancy in R=-0.50', 'Profit factor=∞', 'Average win=3.00', 'Average loss=-1.00', 'Against, on winners=3 pts', 'In favour, on losers=0.25R']);
});

test('the curve over many trades keeps, on each tenth of its width, the first, lowest, highest and last point', () => {
  // the line with every point, as the picture would have it
  const full = (rows) => {
    const pts = [0];
    for (const r of rows) pts.push(pts.at(-1) + r.profit);
    const lo = Math.min(...pts), hi = Math.max(...pts), pad = Math.max(1, (hi - lo) * 0.22), n = rows.length;
    return pts.map((v, i) => [(32 + i / Math.max(1, n) * 936).toFixed(1), (104 - (v - (lo - pad)) / (hi - lo + 2 * pad) * 70).toFixed(1)]);
  };
  const byX = (points) => {
    const m = new Map();
    for (const [x, y] of points) { const ys = m.get(x) || []; ys.push(Number(y)); m.set(x, ys); }
    return m;
  };
  let s = 7;
  const draw = () => ((s = (s * 1103515245 + 12345) % 2147483648) / 2147483648);
  for (const n of [5, 900, 100000]) {
    const rows = Array.from({ length: n }, (_, i) => row({ ticket: i + 1, closeTime: 100 + i, profit: Math.round((draw() - 0.48) * 400) / 10 }));
    const want = full(rows), got = JU.curveLine(rows).map((p) => p.split(','));
    if (n < 9000) { assert.deepEqual(got, want, `${n} trades: every point`); continue; }
    assert.deepEqual(got[0], want[0]);
    assert.deepEqual(got.at(-1), want.at(-1));
    const a = byX(want), b = byX(got);
    assert.deepEqual([...b.keys()], [...a.keys()], 'every tenth has its points');
    assert.ok(got.length <= 4 * a.size, 'at most four points a tenth');
    for (const [x, ys] of a) {
      const kept = b.get(x);
      assert.deepEqual([kept[0], Math.min(...kept), Math.max(...kept), kept.at(-1)], [ys[0], Math.min(...ys), Math.max(...ys), ys.at(-1)], `at ${x}`);
    }
  }
});

test('row keys follow a list that grew in place, and a list made anew', () => {
  const part = (o) => row({ ticket: 9, comment: 'partial', ...o });
  const rows = [part({ closeTime: 30 }), part({ closeTime: 30 })];
  JU.giveKeys(rows);
  assert.deepEqual(rows.map(JU.partNumber), [0, 1]);
  // the live session's list grows as trades close
  rows.push(part({ closeTime: 30 }));
  JU.giveKeys(rows);
  assert.deepEqual(rows.map(JU.partNumber), [0, 1, 2]);
  const again = [rows[2], rows[0]];
  JU.giveKeys(again);
  assert.deepEqual(again.map(JU.partNumber), [0, 1]);
});

test('what is worth knowing counts in English with one plural rule', () => {
  const group = (name) => ({ name, trades: 3, wins: 0, net: -30 });
  const tags = (n) => ({ groups: Array.from({ length: n }, (_, i) => group(`t${i}`)), wins: 0, losses: 0, winHeld: 0, lossHeld: 0 });
  const cases = [
    { name: 'one more tag, a run of one', tags: tags(JU.MOST_TAG_SAYINGS + 1), worst: 1, said: ['1 more tag loses as well.', '1 loss in a row is your worst run so far.'] },
    { name: 'two more tags, a run of two', tags: tags(JU.MOST_TAG_SAYINGS + 2), worst: 2, said: ['2 more tags lose as well.', '2 losses in a row is your worst run so far.'] },
  ];
  for (const c of cases) {
    const html = JU.saysPane(c.tags, c.worst);
    for (const s of c.said) assert.ok(html.includes(s), `${c.name}: ${s}`);
  }
});
