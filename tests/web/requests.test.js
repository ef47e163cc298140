// Every request of the page to the program takes one road: json(), the candles, the ticks and the
// journal worker's own request read an answer's status by one rule. The worker runs here on its
// own copy of the request module, as in a browser, and the page reaches it through a stand-in
// Worker that hands the messages across.
import test from 'node:test';
import assert from 'node:assert/strict';

let inWorker = null;
globalThis.self = {
  addEventListener: (type, f) => { if (type === 'message') inWorker = f; },
  postMessage: (m) => { const copy = structuredClone(m); queueMicrotask(() => { for (const f of onPage) f({ data: copy }); }); },
  location: { href: 'http://127.0.0.1/journal-worker.js' },
};
const onPage = [];
globalThis.Worker = class {
  constructor() { onPage.length = 0; }
  postMessage(m) { const copy = structuredClone(m); queueMicrotask(() => inWorker({ data: copy })); }
  addEventListener(type, f) { if (type === 'message') onPage.push(f); }
  terminate() {}
};
await import('../../web/journal-worker.js');
// the page's own copy of the module, apart from the worker's
const data = await import('../../web/data.js?page');

const BUSY = 'The program is busy sending other large answers. Try again in a moment.';
const NO_MARKET = 'unknown instrument \'XXX\'';
const TOO_LARGE = 'That is too large to send.';

const bar = () => { const b = new ArrayBuffer(28); new DataView(b).setUint32(0, 1700000000, true); return b; };
const tick = () => { const b = new ArrayBuffer(12); new DataView(b).setUint32(0, 7200, true); return b; };
// What the program answers each kind when all is well.
const fine = {
  json: () => new Response('{"language":"en"}', { status: 200, headers: { 'Content-Type': 'application/json' } }),
  bars: () => new Response(bar(), { status: 200 }),
  ticks: () => new Response(tick(), { status: 200, headers: { 'X-Tick-Count': '1', 'X-Tick-Hour': '7200' } }),
  worker: () => new Response(JSON.stringify({ trades: [{ symbol: 'EURUSD', side: 1, lots: 0.1, openTime: 1, closeTime: 2, profit: 1 }], sessions: 1, unreadable: 0 }), { status: 200 }),
};
const calls = {
  json: () => data.api.config(),
  bars: () => data.api.bars('EURUSD', 'M1', { wait: 60000 }),
  ticks: () => data.api.ticks('EURUSD', 7300),
  worker: () => data.api.journalScope([], 'USD'),
};
const worked = {
  json: (r) => r.language === 'en',
  bars: (r) => r.n === 1 && r.t[0] === 1700000000,
  ticks: (r) => r.ticks === 1 && r.rows[0].t === 7200,
  worker: (r) => r.trades.length === 1 && r.sessions === 1,
};
const said = (status, error, headers = {}) => () => new Response(JSON.stringify({ error }), { status, headers: { 'Content-Type': 'application/json', ...headers } });
const busy = said(503, BUSY, { 'Retry-After': '0' });
const down = () => { throw new TypeError('Failed to fetch'); };
// The sentence a failure carries, whether as its message or inside "<status> <body>".
const sentence = (e) => { const m = /^\d{3} (\{.*\})$/.exec(e.message); return m ? JSON.parse(m[1]).error : e.message; };

const cases = [
  { name: '200', steps: (kind) => [fine[kind]], asks: 1, works: true },
  { name: 'busy once, then 200', steps: (kind) => [busy, fine[kind]], asks: 2, works: true, busyTold: 1 },
  { name: 'busy every time', steps: () => Array(data.BUSY_TRIES).fill(busy), asks: data.BUSY_TRIES, busyTold: data.BUSY_TRIES - 1, fails: { status: 503, sentence: BUSY } },
  { name: 'a refused key', steps: () => [said(401, "this program's window only")], asks: 1, keyRefused: 1, fails: { status: 401, sentence: data.KEY_REFUSED, keyRefused: true }, ticks: 'answer' },
  { name: '404 with a sentence', steps: () => [said(404, NO_MARKET)], asks: 1, fails: { status: 404, sentence: NO_MARKET }, ticks: 'answer' },
  { name: '413', steps: () => [said(413, TOO_LARGE)], asks: 1, fails: { status: 413, sentence: TOO_LARGE }, ticks: 'answer' },
  { name: 'no answer', steps: () => [down], asks: 1, fails: { unanswered: true } },
];

test('one rule reads every answer of the program, through json, the candles, the ticks and the journal worker', async () => {
  for (const c of cases) {
    for (const kind of Object.keys(calls)) {
      const name = `${c.name}, ${kind}`;
      data._resetForTests();
      const told = [];
      let refused = 0;
      data.whenBusy((s, ms) => told.push([s, ms]));
      data.whenKeyRefused(() => { refused++; });
      const steps = c.steps(kind);
      let asked = 0;
      globalThis.fetch = async (url) => {
        asked++;
        const step = steps.shift();
        if (!step) throw new Error('unexpected request ' + url);
        return step();
      };
      let result, error;
      try { result = await calls[kind](); } catch (e) { error = e; }
      assert.equal(asked, c.asks, name + ': requests sent');
      assert.equal(told.length, c.busyTold || 0, name + ': busy told');
      for (const [s] of told) assert.equal(s, BUSY, name);
      assert.equal(refused, c.keyRefused || 0, name + ': the refused key said');
      if (c.works) { assert.ok(!error, name + ': ' + (error && error.message)); assert.ok(worked[kind](result), name); continue; }
      if (kind === 'ticks' && c.ticks === 'answer') {
        // an hour without ticks is an answer the replay lives with
        assert.deepEqual(result, { ticks: 0, how: 'the request failed' }, name);
        continue;
      }
      assert.ok(error, name + ': fails');
      if (c.fails.unanswered) {
        assert.equal(error.answered, undefined, name);
        assert.equal(data.missedInARow(), kind === 'bars' || kind === 'ticks' ? 0 : 1, name + ': counted toward the lost server');
        continue;
      }
      assert.equal(error.answered, true, name);
      assert.equal(error.status, c.fails.status, name);
      assert.equal(sentence(error), c.fails.sentence, name);
      assert.equal(!!error.keyRefused, !!c.fails.keyRefused, name);
    }
  }
});

test('the refused key is said once in the page\'s life, whichever requests meet it', async () => {
  data._resetForTests();
  let refused = 0;
  globalThis.fetch = async () => said(401, "this program's window only")();
  await assert.rejects(data.api.config());
  // a handler installed after the refusal still hears of it, once
  data.whenKeyRefused(() => { refused++; });
  assert.equal(refused, 1);
  await assert.rejects(data.api.bars('EURUSD', 'M1'));
  await assert.rejects(data.api.journalScope([], 'USD'));
  assert.equal((await data.api.account()).status, 401);
  assert.equal(refused, 1);
  assert.equal(data.keyWasRefused(), true);
  // a host's refusal passed on is not the program refusing the page
  data._resetForTests();
  data.whenKeyRefused(() => { refused++; });
  globalThis.fetch = async () => new Response('{"error":"Sign in again.","refused":true}', { status: 401 });
  await assert.rejects(data.api.bars('BTCUSDT', 'M1'), (e) => e.refused === true && e.message === 'Sign in again.');
  assert.equal(refused, 1);
});

test('a body too large to send is known before it is sent, by its bytes of UTF-8', () => {
  const most = 12;
  const cases = [
    { name: 'ASCII at the bound', text: 'a'.repeat(12), over: false },
    { name: 'ASCII one past', text: 'a'.repeat(13), over: true },
    { name: 'a third of the bound, not counted', text: 'ی'.repeat(4), over: false },
    { name: 'two-byte letters past it', text: 'ی'.repeat(7), over: true },
    { name: 'two-byte letters at it', text: 'ی'.repeat(6), over: false },
    { name: 'three-byte signs past it', text: '€'.repeat(5), over: true },
    { name: 'a surrogate pair is four bytes', text: 'aaaa' + '😀'.repeat(2), over: false },
    { name: 'three pairs and one more', text: 'a' + '😀'.repeat(3), over: true },
  ];
  for (const c of cases) assert.equal(data.tooLargeToSend(c.text, most), c.over, c.name);
  assert.equal(data.tooLargeToSend('x'.repeat(data.SEND_MOST)), false);
  assert.equal(data.tooLargeToSend('x'.repeat(data.SEND_MOST + 1)), true);
});
