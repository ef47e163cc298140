// The crypto ticket's sums, the slowness record and its report, and the merge of kept drawings.
import test from 'node:test';
import assert from 'node:assert/strict';
import { lotsFrom, exitPrice, nextLeverage, _levDir, fundingTile, denomFor, coinOf, has, openingSize } from '../../web/ticket.js';
import * as diag from '../../web/diag.js';
import * as keep from '../../web/keep.js';
import { mergeLines, canonical, stamp, makeKeeper, readEntries, KEY } from '../../web/keptdrawings.js';

test('the crypto size in coins, in the quote and as a share', () => {
  const d = { base: 'BTC', quote: 'USDT', contract: 1 };
  assert.equal(lotsFrom(0.5, 'BTC', d, 25000, 0), 0.5);
  assert.ok(Math.abs(lotsFrom(50, 'USDT', d, 25000, 0) - 0.002) < 1e-12, 'a size of 50 in the quote at 25000 is 0.002 coins');
  const spendable = (1000 * 10) / (1 + 10 * 0.0005);
  assert.ok(Math.abs(lotsFrom(100, '%', d, 25000, spendable) * 25000 - 1000 * 10 / 1.005) < 1e-6);
  assert.equal(lotsFrom(0, 'BTC', d, 25000, 0), 0);
  assert.equal(lotsFrom(1, 'BTC', d, 0, 0), 0);
});

test('exits as prices, percentages and returns', () => {
  assert.equal(exitPrice(2, 'roi', 100000, 1, 'sl', 10, 0.01), 99800, 'a 2% return stop at 10x lies 0.2% away');
  assert.equal(exitPrice(1, 'pct', 100000, -1, 'sl', 10, 0.01), 101000);
  assert.equal(exitPrice(1, 'pct', 100000, -1, 'tp', 10, 0.01), 99000);
  assert.equal(exitPrice(990.5, 'price', 100000, 1, 'sl', 10, 0.01), 99050);
  assert.equal(exitPrice(0, 'price', 100000, 1, 'sl', 10, 0.01), 0);
});

test('the leverage button turns at either end of the list', () => {
  _levDir(1);
  assert.equal(nextLeverage(125), 100);
  let v = 100;
  while (v !== 1) v = nextLeverage(v);
  assert.equal(nextLeverage(1), 2);
});

test('the funding tile', () => {
  assert.deepEqual(fundingTile(0.00001), { text: '+0.0010%', tone: 'down' });
  assert.deepEqual(fundingTile(-0.0001), { text: '-0.0100%', tone: 'up' });
  assert.deepEqual(fundingTile(0.0000001), { text: '0.0000%', tone: '' });
});

test('denominations and forms', () => {
  assert.equal(coinOf('BTCUSDT.P', 'USDT'), 'BTC');
  assert.equal(coinOf('ETHBTC', 'BTC'), 'ETH');
  const d = denomFor({ symbol: 'SOLUSDT', group: 'crypto', quote: 'usdt', point: 0.001, digits: 3 }, null);
  assert.equal(d.kind, 'spot'); assert.equal(d.base, 'SOL'); assert.equal(d.quote, 'USDT'); assert.deepEqual(d.sizeUnits, ['SOL', 'USDT', '%']);
  assert.equal(denomFor({ symbol: 'EURUSD', group: 'forex' }, null).kind, 'forex');
  assert.equal(denomFor({ symbol: 'X', group: 'crypto', market: 'perp' }, { currency: '<b>' }).settle, '&lt;B&gt;');
  assert.equal(has('perp', 'reduce'), true);
  assert.equal(has('spot', 'reduce'), false);
});

test('the slow record keeps 100 entries and says nothing slow when empty', () => {
  diag._forgetForTests();
  diag.clearSlow();
  for (let i = 0; i < 101; i++) diag.diagRecord('op', 'work ' + i, 50);
  const list = diag.slowRecord();
  assert.equal(list.length, 100);
  assert.equal(list[0].label, 'work 1');
  diag._forgetForTests();
  assert.equal(diag.slowRecord().length, 100, 'read back from storage');
  keep.set(diag.SLOW_KEY, '{not json');
  diag._forgetForTests();
  assert.deepEqual(diag.slowRecord(), []);
  const text = diag.reportText({ facts: { version: '1.0' }, events: [{ level: 'info', area: 'x', message: 'y' }], slowList: [] });
  assert.match(text, /Nothing went wrong in this run\./);
  assert.doesNotMatch(text, /What was happening just before/);
  assert.match(text, /Nothing slow was recorded\./);
  assert.match(text, /^Pelorin diagnostics\nversion {3}1\.0/);
});

test('stalls and freezes', () => {
  assert.equal(diag.stallOf(1999, false, 'x'), null);
  assert.equal(diag.stallOf(5000, true, 'x'), null, 'a hidden page records no stall');
  assert.equal(diag.stallOf(5200, false, 'play').label, 'nothing answered for 5s, last doing: play');
  assert.equal(diag.freezeOf(449), 0);
  assert.equal(diag.freezeOf(450), 200);
});

test('perfMarkA records slow work, also when it fails', async () => {
  diag._forgetForTests();
  diag.clearSlow();
  const realNow = performance.now.bind(performance);
  let t = 0;
  performance.now = () => t;
  try {
    await assert.rejects(diag.perfMarkA('load', async () => { t += 50; throw new Error('x'); }));
    await diag.perfMarkA('quick', async () => { t += 10; });
  } finally { performance.now = realNow; }
  assert.deepEqual(diag.slowRecord().map((e) => [e.kind, e.label, e.ms]), [['op', 'load', 50]]);
});

const L = (id, x, at) => ({ id, kind: 'hline', points: [{ time: 1, price: x }], at });

test('merging two copies of a market\u2019s lines', () => {
  const base = [L('a', 1), L('b', 2)];
  // two windows edit different lines
  assert.deepEqual(mergeLines(base, [L('a', 5, 10), L('b', 2)], [L('a', 1), L('b', 7, 11)]).map((l) => l.points[0].price), [5, 7]);
  // deleted here and moved there: the move survives; deleted here, untouched there: it goes
  assert.deepEqual(mergeLines(base, [L('b', 2)], [L('a', 9, 5), L('b', 2)]).map((l) => l.id), ['a', 'b']);
  assert.deepEqual(mergeLines(base, [L('b', 2)], [L('a', 1), L('b', 2)]).map((l) => l.id), ['b']);
  // the same line moved in both: the later at wins, a tie keeps this side
  assert.equal(mergeLines(base, [L('a', 5, 10)], [L('a', 6, 20)])[0].points[0].price, 6);
  assert.equal(mergeLines(base, [L('a', 5, 20)], [L('a', 6, 10)])[0].points[0].price, 5);
  assert.equal(mergeLines(base, [L('a', 5, 10)], [L('a', 6, 10)])[0].points[0].price, 5);
  // a line without a name: this page's copy wins whole
  const mine = [{ kind: 'hline', points: [] }];
  assert.deepEqual(mergeLines(base, mine, [L('z', 1)]), mine);
  assert.equal(canonical({ b: 1, a: [1, { at: 5, c: undefined }] }), '{"a":[1,{"c":null}],"b":1}');
  assert.equal(stamp([L('a', 1), L('c', 3)], [L('a', 1)], 99)[1].at, 99);
  assert.equal(stamp([L('a', 1)], [L('a', 1)], 99)[0].at, undefined);
  assert.deepEqual(readEntries('{"X":[1],"Y":{"items":[2],"at":5},"Z":3}'), { X: { items: [1], at: 0 }, Y: { items: [2], at: 5 } });
  assert.deepEqual(readEntries('[1]'), {});
});

function fakeTimers() {
  const list = [];
  return { list, setTimeout: (fn, ms) => { list.push({ fn, ms }); return list.length; }, clearTimeout: (i) => { if (list[i - 1]) list[i - 1].fn = null; }, run() { const l = list.splice(0); for (const x of l) if (x.fn) x.fn(); } };
}

test('kept drawings: two windows on one store and a server keep both edits', async () => {
  const mem = new Map();
  const store = { get: (k) => (mem.has(k) ? mem.get(k) : null), set: (k, v) => mem.set(k, v) };
  let server = {};
  let writes = 0;
  const srv = { read: async () => JSON.parse(JSON.stringify(server)), write: async (v) => { writes++; for (const [k, e] of Object.entries(v)) server[k] = { items: e.items, at: e.at }; } };
  let clockNow = 1000;
  const now = () => clockNow;
  const tA = fakeTimers(), tB = fakeTimers();
  const A = makeKeeper({ store, server: srv, now, timers: tA });
  const B = makeKeeper({ store, server: srv, now, timers: tB });
  await A.pull(); await B.pull();
  A.keepFor('EURUSD', [L('a', 1)]);
  clockNow += 5;
  B.keepFor('EURUSD', B.keptFor('EURUSD'));
  B.keepFor('EURUSD', [L('a', 1), L('b', 2)]);
  clockNow += 5;
  A.keepFor('EURUSD', [L('a', 3)]);
  const local = readEntries(store.get(KEY)).EURUSD.items;
  assert.deepEqual(local.map((l) => [l.id, l.points[0].price]).sort(), [['a', 3], ['b', 2]]);
  await A.sendNow(); await B.sendNow();
  assert.ok(writes >= 1);
  assert.deepEqual(server.EURUSD.items.map((l) => [l.id, l.points[0].price]).sort(), [['a', 3], ['b', 2]]);
});

test('nothing is sent before the first pull; a failed pull retries in a minute', async () => {
  const mem = new Map();
  const store = { get: (k) => mem.get(k) ?? null, set: (k, v) => mem.set(k, v) };
  let fail = true;
  let wrote = 0;
  const timers = fakeTimers();
  const K = makeKeeper({ store, server: { read: async () => { if (fail) throw new Error('down'); return {}; }, write: async () => { wrote++; } }, timers });
  await K.pull();
  assert.equal(timers.list.at(-1).ms, 60000);
  K.keepFor('X', [L('a', 1)]);
  await K.sendNow();
  assert.equal(wrote, 0);
  fail = false;
  await K.pull();
  assert.equal(wrote, 1, 'the unsent market goes after the pull');
});

test('a server whose kept drawings are not in this version is not asked again', async () => {
  const mem = new Map();
  const store = { get: (k) => mem.get(k) ?? null, set: (k, v) => mem.set(k, v) };
  const timers = fakeTimers();
  const refused = Object.assign(new Error('400 {"error":"That is not available in this version yet."}'), { notInVersion: true });
  const K = makeKeeper({ store, server: { read: async () => { throw refused; }, write: async () => {} }, timers });
  assert.equal(await K.pull(), false);
  assert.equal(timers.list.length, 0, 'no retry is planned');
  assert.deepEqual(K.keepFor('X', [L('a', 1)]).map((l) => l.id), ['a'], 'the lines are still kept on this page');
});

test('the crypto ticket opens at a size the account can pay for', () => {
  const cases = [
    ['0.1 BTC fits 10,000 USD at 60,000', 10000 / 1.001, 60000, '0.1'],
    ['0.1 BTC at 100,000 does not fit 10,000 USD with its fee', 10000 / 1.001, 100000, '0.01'],
    ['a perpetual spends its leverage', 10000 * 10 / 1.005, 100000, '0.1'],
    ['a thin account', 25, 100000, '0.0001'],
    ['no price yet', 10000, 0, '0.1'],
    ['nothing to spend', 0, 100000, '0.1'],
  ];
  for (const [name, spendable, px, want] of cases) assert.equal(openingSize(spendable, px), want, name);
});
