import test from 'node:test';
import assert from 'node:assert/strict';
import * as data from '../../web/data.js';
import * as R from '../../web/replay.js';

function records(rows) {
  const buf = new ArrayBuffer(rows.length * 28);
  const dv = new DataView(buf);
  rows.forEach((r, i) => r.forEach((w, k) => dv.setUint32(i * 28 + k * 4, w >>> 0, true)));
  return buf;
}

// A scripted fetch: each call takes the next step, a function of (url, init).
function script(steps) {
  const calls = [];
  globalThis.fetch = async (url, init) => {
    calls.push({ url: String(url), init });
    const step = steps.shift();
    if (!step) throw new Error('unexpected request ' + url);
    return step(url, init);
  };
  return calls;
}
const down = () => { throw new TypeError('Failed to fetch'); };
const answer = (status, body, headers = {}) => () => new Response(body, { status, headers });

test('bars decode from packed records', () => {
  assert.equal(data.decodeBars(new ArrayBuffer(0)).n, 0);
  const one = new Uint8Array(32);
  new DataView(one.buffer).setUint32(0, 1700000000, true);
  assert.equal(data.decodeBars(one.buffer).n, 1);
  const b = data.decodeBars(records([[0x90000000, -5, 10, -20, 3, 7, 0xffffffff], [1700000060, 1, 2, 3, 4, 5, 6]]));
  assert.equal(b.n, 2);
  assert.equal(b.t[0], 0x90000000, 'time reads unsigned');
  assert.equal(b.v[0], 0xffffffff, 'volume reads unsigned');
  assert.deepEqual([b.o[0], b.l[0]], [-5, -20]);
  assert.deepEqual(data.rowOf(b, 1), { t: 1700000060, o: 1, h: 2, l: 3, c: 4, sp: 5, v: 6 });
  const sorted = data.decodeBars(records([[100, 1, 1, 1, 1, 0, 0], [160, 2, 2, 2, 2, 0, 0], [220, 3, 3, 3, 3, 0, 0]]));
  assert.deepEqual(data.toRows(sorted, 160).map((r) => r.t), [160, 220]);
  assert.deepEqual(data.toRows(sorted, 100, 160).map((r) => r.t), [100, 160]);
  assert.deepEqual(data.toRows(b, 0, 1800000000).length, 0, 'stops at the first bar past to');
  assert.deepEqual(data.toRows({ length: 1, t: [5], o: [1], h: [1], l: [1], c: [1] }).length, 1);
  const view = new Uint8Array(records([[5, 1, 2, 3, 4, 0, 0]]));
  assert.equal(data.decodeBars(view.subarray(0)).t[0], 5, 'a typed view decodes too');
});

test('ticks decode, never past the body', () => {
  const buf = new ArrayBuffer(24);
  const dv = new DataView(buf);
  dv.setUint32(0, 100, true); dv.setInt32(4, -3, true); dv.setInt32(8, 9, true);
  dv.setUint32(12, 101, true); dv.setInt32(16, 4, true); dv.setInt32(20, 5, true);
  assert.deepEqual(data.decodeTicks(buf, 5), [{ t: 100, bid: -3, ask: 9 }, { t: 101, bid: 4, ask: 5 }]);
  assert.deepEqual(data.decodeTicks(buf, 1).length, 1);
});

test('three unanswered requests in a row call the lost-server handler once', async () => {
  data._resetForTests();
  let lost = 0;
  data.whenServerLost(() => { lost++; });
  script([down, down, answer(500, 'oops'), down, down, down, down]);
  for (let i = 0; i < 2; i++) await assert.rejects(data.api.config());
  await assert.rejects(data.api.config(), (e) => e.answered === true && e.status === 500 && e.message === '500 oops');
  for (let i = 0; i < 4; i++) await assert.rejects(data.api.jobs(), /Failed to fetch/);
  assert.equal(lost, 1);
  assert.equal(data.missedInARow(), 4);
});

test('the calls whose answer the caller reads itself count toward the lost server and keep their request', async () => {
  const body = { do: 'in', username: 'a' };
  for (const [name, call, url, init] of [
    ['account', () => data.api.account(), '/api/account', { cache: 'no-store' }],
    ['account action', () => data.api.accountDo(body), '/api/account', { method: 'POST', body: JSON.stringify(body) }],
    ['live markets', () => data.api.liveWhich(true), '/api/live/which?fresh=1', { cache: 'no-store' }],
    ['live prices', () => data.api.live('BTC/USDT', 1700000000), '/api/live?symbol=BTC%2FUSDT&since=1700000000', { cache: 'no-store' }],
    ['news', () => data.api.news(), '/news.json', {}],
    ['sealed file', () => data.api.sealedFile('sandbox-worker.js'), '/sandbox-worker.js', { cache: 'no-store' }],
  ]) {
    data._resetForTests();
    let lost = 0;
    data.whenServerLost(() => { lost++; });
    const calls = script([down, down, down, answer(404, 'not here'), down]);
    for (let i = 0; i < 3; i++) await assert.rejects(call(), /Failed to fetch/, name);
    assert.equal(lost, 1, name + ': the third unanswered call says the server is lost');
    const res = await call();
    assert.equal(res.status, 404, name + ': the answer comes back as it came, a refusal too');
    assert.equal(await res.text(), 'not here');
    assert.equal(data.missedInARow(), 0, name + ': an answer ends the run of misses');
    await assert.rejects(call());
    assert.equal(data.missedInARow(), 1);
    assert.equal(calls[0].url, url, name);
    for (const [k, v] of Object.entries(init)) assert.equal(calls[0].init[k], v, name + ' ' + k);
  }
});

test('a failed answer leaves a breadcrumb and carries status and body', async () => {
  data._resetForTests();
  const crumbs = [];
  data.recordWith((...a) => crumbs.push(a));
  script([answer(400, '{"error":"unknown theme blue"}')]);
  await assert.rejects(data.api.setTheme('blue'), (e) => e.message === '400 {"error":"unknown theme blue"}' && e.status === 400);
  assert.deepEqual(crumbs, [['api', '400 /api/config', '{"error":"unknown theme blue"}']]);
});

test('a route that answers "not in this version" is asked once in the page\'s life', async () => {
  data._resetForTests();
  const crumbs = [];
  data.recordWith((...a) => crumbs.push(a));
  const calls = script([answer(400, '{"error":"That is not available in this version yet."}'), answer(400, '{"error":"unknown theme blue"}'), answer(400, '{"error":"unknown theme blue"}')]);
  const notYet = (e) => e.notInVersion === true && e.status === 400 && e.answered === true;
  await assert.rejects(data.api.update(false, true), notYet);
  await assert.rejects(data.api.update(true), (e) => notYet(e) && e.repeated === true, 'the same route with another query is not asked');
  assert.equal(calls.length, 1);
  assert.equal(crumbs.length, 1, 'one line in the log');
  for (let i = 0; i < 2; i++) await assert.rejects(data.api.setTheme('blue'), (e) => !e.notInVersion);
  assert.equal(calls.length, 3, 'another refusal is asked every time');
});

test('requests with a body send JSON without undefined fields', async () => {
  data._resetForTests();
  const calls = script([answer(200, '{"ok":true}'), answer(200, '{}')]);
  await data.api.download('EURUSD');
  assert.equal(calls[0].init.method, 'POST');
  assert.equal(calls[0].init.headers['Content-Type'], 'application/json');
  assert.equal(calls[0].init.body, '{"symbol":"EURUSD"}');
  await data.api.loadSession('my run/1');
  assert.match(calls[1].url, /\/api\/sessions\/my%20run%2F1$/);
});

test('bars: the query, the cut, refusals and failures', async () => {
  data._resetForTests();
  R.setCut('120:eu');
  const calls = script([
    answer(200, records([[1, 2, 3, 4, 5, 6, 7]])),
    answer(200, new ArrayBuffer(0)),
    answer(404, '{"error":"no such instrument","what":"XXX"}'),
    answer(503, '{"error":"The web host is busy.","refused":true}'),
    answer(502, '  <html>bad gateway</html>'),
    answer(429, '{"refused":true}'),
  ]);
  const b = await data.api.bars('EURUSD', 'H4', { to: 1700000000.7, limit: 10 });
  assert.equal(b.n, 1);
  assert.match(calls[0].url, /\/api\/bars\?symbol=EURUSD&tf=H4&to=1700000000&limit=10&cut=120%3Aeu$/);
  await data.api.bars('EURUSD', 'M1', { from: 5 });
  assert.doesNotMatch(calls[1].url, /cut=/);
  await assert.rejects(data.api.bars('XXX', 'M1'), (e) => e.message === '404 {"error":"no such instrument","what":"XXX"}' && e.status === 404 && e.answered);
  await assert.rejects(data.api.bars('EURUSD', 'M1'), (e) => e.refused === true && e.answered && e.status === 503 && e.message === 'The web host is busy.');
  await assert.rejects(data.api.bars('EURUSD', 'M1'), (e) => e.answered && e.status === 502);
  await assert.rejects(data.api.bars('EURUSD', 'M1'), (e) => e.refused && e.message.length > 0);
  assert.equal(data.missedInARow(), 0, 'bars never count toward the lost server');
  R.setCut('');
});

test('the program busy: a read is asked again after the wait it names, said meanwhile, and its sentence is the failure once the page stops waiting', async () => {
  data._resetForTests();
  const said = [];
  data.whenBusy((sentence, ms) => said.push([sentence, ms]));
  const sentence = 'The program is busy sending other large answers. Try again in a moment.';
  const busy = answer(503, JSON.stringify({ error: sentence }), { 'Retry-After': '0' });
  let calls = script([busy, busy, answer(200, records([[1, 2, 3, 4, 5, 6, 7]]))]);
  assert.equal((await data.api.bars('EURUSD', 'M1', { wait: 20000 })).n, 1);
  assert.equal(calls.length, 3);
  assert.equal(said.length, 2);
  assert.equal(said[0][0], sentence);
  // The page's own wait ends while it waits to ask again: the program's sentence, not "did not answer".
  calls = script([busy]);
  await assert.rejects(data.api.bars('EURUSD', 'M1', { wait: 50 }), (e) => e.busy === true && e.answered && e.status === 503 && e.message === sentence);
  // A JSON read the same way; a write is never sent twice.
  calls = script([busy, answer(200, '{"ok": 1}')]);
  assert.deepEqual(await data.api.config(), { ok: 1 });
  assert.equal(calls.length, 2);
  calls = script([busy]);
  await assert.rejects(data.api.setDoc('diary', {}), (e) => e.status === 503 && !e.busy);
  assert.equal(calls.length, 1);
  // Told busy every time, the read gives up with the sentence.
  calls = script(Array(data.BUSY_TRIES).fill(busy));
  await assert.rejects(data.api.config(), (e) => e.busy === true && e.message === sentence);
  assert.equal(calls.length, data.BUSY_TRIES);
});

test('bars: the answer head is timed, the body is not', async () => {
  data._resetForTests();
  globalThis.fetch = (url, init) => new Promise((resolve, reject) => {
    init.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
  });
  await assert.rejects(data.api.bars('EURUSD', 'M1', { wait: 20 }), (e) => e.message === 'The program did not answer');
  globalThis.fetch = async () => {
    const body = new ReadableStream({
      async start(c) { await new Promise((r) => setTimeout(r, 60)); c.enqueue(new Uint8Array(28)); c.close(); },
    });
    return new Response(body, { status: 200 });
  };
  assert.equal((await data.api.bars('EURUSD', 'M1', { wait: 20 })).n, 1);
  assert.equal(data.missedInARow(), 0);
});

test('ticks: records, the no-ticks answer, and a failure', async () => {
  data._resetForTests();
  const buf = new ArrayBuffer(12);
  new DataView(buf).setUint32(0, 7200, true);
  script([
    answer(200, buf, { 'X-Tick-Count': '3', 'X-Tick-Hour': '7200', 'Content-Type': 'application/octet-stream' }),
    answer(200, '{"symbol":"EURUSD","hour":7200,"ticks":0,"how":"not available","bytes":0}', { 'Content-Type': 'application/json' }),
    answer(500, 'x'),
  ]);
  const r = await data.api.ticks('EURUSD', 7300);
  assert.deepEqual([r.ticks, r.how, r.hour, r.rows.length], [1, 'fetched', 7200, 1]);
  assert.deepEqual(await data.api.ticks('EURUSD', 7300), { symbol: 'EURUSD', hour: 7200, ticks: 0, how: 'not available', bytes: 0 });
  assert.deepEqual(await data.api.ticks('EURUSD', 7300), { ticks: 0, how: 'the request failed' });
});

test('the client passes the timeframe helpers on', () => {
  assert.equal(data.tfSeconds('H4'), 14400);
  assert.equal(data.canonicalTf('m60'), 'H1');
  assert.deepEqual(data.TF_LIST, R.TF_LIST);
  assert.equal(data.BASE, '', 'served from the root unless under a sub-path');
  assert.equal(data.at('/api/x'), '/api/x');
});

// Which keys no saved run holds is asked of the program with the keys alone: neither the journal
// nor the saved-run list is read for it.
test('which keys no saved run holds, asked with the keys', async () => {
  data._resetForTests();
  const heldAs = (held) => answer(200, JSON.stringify({ held }));
  const cases = [
    { name: 'two of three held', steps: [heldAs([true, true, false])], keys: ['a', 'b', 'c'], lacks: 1 },
    { name: 'none held', steps: [heldAs([false])], keys: ['z'], lacks: 1 },
    { name: 'no keys: nothing asked', steps: [], keys: [], lacks: 0 },
    { name: 'a program that cannot look', steps: [answer(500, '{"error":"no"}')], keys: ['a'], error: /^Error: 500 / },
    { name: 'an answer of another length', steps: [heldAs([true])], keys: ['a', 'b'], error: /did not say which/ },
    { name: 'an answer without its list', steps: [answer(200, '{}')], keys: ['a'], error: /did not say which/ },
  ];
  for (const c of cases) {
    const calls = script(c.steps.slice());
    if (c.error) await assert.rejects(data.api.journalLacks(c.keys), c.error, c.name);
    else assert.equal(await data.api.journalLacks(c.keys), c.lacks, c.name);
    assert.equal(calls.length, c.steps.length, c.name);
    for (const call of calls) {
      assert.equal(call.url, '/api/journal', c.name);
      assert.equal(call.init.method, 'POST', c.name);
      assert.deepEqual(JSON.parse(call.init.body), { keys: c.keys }, c.name);
    }
  }
});

// Without a worker (as here) the journal is read by the page as any answer, and nothing else is
// asked before it.
test('the journal without its worker: its rows in one request', async () => {
  data._resetForTests();
  const row = (ticket) => ({ symbol: 'EURUSD', side: 1, lots: 0.1, open: 1, close: 2, openTime: 100 + ticket, closeTime: 200 + ticket, profit: 1, ticket, run: 'r' });
  // the rows of every session come unmerged and without keys: the page merges them itself
  const calls = script([answer(200, JSON.stringify({ trades: [row(1), row(2)], sessions: 1, unreadable: 0 }))]);
  const j = await data.api.journalScope([row(3)], 'USD', { filter: {}, live: 10000, most: 500 });
  assert.deepEqual([j.trades.length, j.sessions, j.unreadable, j.keys, j.view], [2, 1, 0, undefined, undefined]);
  assert.deepEqual(calls.map((c) => c.url), ['/api/journal']);
});
