// Live mode in the page: the poll against scripted answers of the local server with fake timers,
// joining minutes to the window, the forming candle and the trade guard.
import test, { mock } from 'node:test';
import assert from 'node:assert/strict';
import { S } from '../../web/state.js';
import * as live from '../../web/live.js';
import { fill } from '../../web/hooks.js';

const T0 = 1767000000 - 1767000000 % 60;
const NOT_NOW = 'Live prices are not available right now.';
const STAYS = 'Live stays on and asks again every second. Your trades stay open.';
const STOPPED = 'The live prices stopped coming. Trying again...';

const flush = async () => { for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r)); };
const reply = (status, body) => ({ ok: status >= 200 && status < 300, status, json: async () => body });
const good = (extra = {}) => reply(200, { filled: true, bid: 100, ask: 102, age: 1, bars: [], ...extra });

function window1(n, from = T0 - n * 60) {
  const t = new Float64Array(n), v = new Float64Array(n);
  const o = new Int32Array(n), h = new Int32Array(n), l = new Int32Array(n), c = new Int32Array(n), sp = new Int32Array(n);
  for (let i = 0; i < n; i++) { t[i] = from + i * 60; o[i] = h[i] = l[i] = c[i] = 100 + (i % 7); sp[i] = 2; v[i] = 1; }
  return { t, o, h, l, c, sp, v, n };
}

// One scene: a market that may go Live, an account, and the server's answers in turn (the last repeats).
async function scene({ open = 0, answers }) {
  live._resetForTests();
  const said = [], asked = [];
  const steps = [];
  let k = 0;
  globalThis.fetch = async (url) => {
    asked.push(url);
    if (url.includes('/api/live/which')) return reply(200, { symbols: ['eurusd'], remote: {} });
    const a = answers[Math.min(k++, answers.length - 1)];
    if (a === 'down') throw new TypeError('fetch failed');
    return a;
  };
  S.inst = { symbol: 'EURUSD', first: T0 - 86400, last: T0, bars: 10 };
  S.instruments = [S.inst];
  S.tf = 'M5';
  S.m1 = window1(10, T0 - 540);
  S.m1i = 9;
  S.now = T0;
  S.forming = null;
  S.acc = {
    open: Array.from({ length: open }, () => ({})), pending: [], closed: [], bid: 0, ask: 0, liveAt: 0, liveGuard: null, time: T0,
    liveQuote() { return 0; },
  };
  fill('live', {
    seek: async () => true, pause: () => {}, gen: () => 1, holds: () => false,
    stepOnce: async () => { if (S.m1i + 1 >= S.m1.n) return false; S.m1i++; S.now = S.m1.t[S.m1i]; steps.push(S.now); return true; },
  });
  live.sayThrough((text, ms, kind) => said.push([text, ms, kind]));
  await live.learnLive();
  const polls = () => asked.filter((u) => u.includes('/api/live?')).length;
  return { said, asked, steps, polls, texts: () => said.map((s) => s[0]) };
}

async function goLive(sc) {
  assert.equal(await live.goLive({ seeked: true }), true);
  await flush();
  return sc;
}
async function second() { mock.timers.tick(1000); await flush(); }

test('the failure matrix of the poll', async (t) => {
  mock.timers.enable({ apis: ['setInterval', 'Date'], now: T0 * 1000 });
  t.after(() => { mock.timers.reset(); live._resetForTests(); });
  const r404 = reply(404, { error: NOT_NOW });
  const r503 = reply(503, { error: NOT_NOW });
  const cases = [
    { name: 'nothing held, 404: Live ends at the first poll', open: 0, answers: [r404], polls: 1, on: false, last: [NOT_NOW, 8000, 'refuse'] },
    { name: 'an open trade, 404: told once, asks every second', open: 1, answers: [r404], polls: 4, on: true, told: [`${NOT_NOW} ${STAYS}`], tellings: 1 },
    { name: 'nothing held, four 503 then a good answer: the count starts over', open: 0, answers: [r503, r503, r503, r503, good(), r503, r503, r503, r503, good()], polls: 10, on: true },
    { name: 'nothing held, five 503 in a row: Live ends', open: 0, answers: [r503], polls: 5, on: false, last: [NOT_NOW, 8000, 'refuse'] },
    { name: 'an open trade, five 503: stays on and says the prices stopped', open: 1, answers: [r503], polls: 7, on: true, told: [STOPPED], tellings: 1 },
    { name: 'nothing held, the network down: only counted', open: 0, answers: ['down'], polls: 7, on: true, told: [STOPPED], tellings: 1 },
    { name: 'nothing held, filled as text five times: malformed, Live ends', open: 0, answers: [reply(200, { filled: 'yes' })], polls: 5, on: false, last: [NOT_NOW, 8000, 'refuse'] },
  ];
  for (const c of cases) {
    const sc = await goLive(await scene(c));
    for (let i = 1; i < c.polls; i++) await second();
    await second();
    await second();
    assert.equal(!!S.live, c.on, c.name);
    const polled = sc.polls();
    if (!c.on) assert.equal(polled, c.polls, c.name + ': no poll after Live ended');
    else assert.ok(polled >= c.polls + 2, c.name + ': still asking');
    const texts = sc.texts().filter((s) => !s.startsWith('Live: real') && !s.startsWith('Connecting'));
    if (c.last) assert.deepEqual(sc.said[sc.said.length - 1], c.last, c.name);
    if (c.told) for (const s of c.told) assert.equal(texts.filter((x) => x === s).length, c.tellings, c.name + ': ' + s);
    if (c.on && !c.told) assert.deepEqual(texts, [], c.name);
    live.stopLive();
  }
});

test('live minutes join the window, step the replay and price the account; leaving puts things back', async (t) => {
  mock.timers.enable({ apis: ['setInterval', 'Date'], now: T0 * 1000 });
  t.after(() => { mock.timers.reset(); live._resetForTests(); });
  const rows = [[T0 + 60, 101, 105, 99, 104, 3, -1], [T0 + 120, 104, 108, 103, 107, 4, 5], [T0, 1, 1, 1, 1, 1, 1]];
  const sc = await scene({ answers: [good({ bars: rows, forming: [T0 + 180, 107, 109, 106, 108, 2] }), good({ bars: rows })] });
  const from = S.now;
  await goLive(sc);
  assert.equal(S.m1.n, 12);
  assert.ok(S.m1.t instanceof Float64Array && S.m1.o instanceof Int32Array && S.m1.sp instanceof Int32Array);
  assert.deepEqual([S.m1.t[10], S.m1.c[10], S.m1.v[10], S.m1.sp[10], S.m1.sp[11]], [T0 + 60, 104, 3, 0, 5]);
  assert.deepEqual(sc.steps, [T0 + 60, T0 + 120]);
  assert.equal(S.inst.last, T0 + 120);
  assert.deepEqual([S.acc.bid, S.acc.ask], [100, 102]);
  assert.equal(S.acc.liveAt, T0 + 180);
  assert.equal(S.liveTail.length, 1);
  assert.deepEqual([S.liveTail[0].t, S.liveTail[0].c, S.liveTail[0].forming], [T0 + 180 - (T0 + 180) % 300, 108, true]);
  await second();
  assert.equal(S.m1.n, 12, 'the same answer twice adds nothing');
  const got = window1(3, T0 - 120);
  const joined = S.live.join(got);
  assert.deepEqual(Array.from(joined.t), [T0 - 120, T0 - 60, T0, T0 + 60, T0 + 120]);
  assert.equal(S.live.join(window1(0)).n, 2);
  let back = null;
  fill('live', { seek: async (time, o) => { back = [time, o]; return true; } });
  live.leaveLive();
  await flush();
  assert.equal(S.live, null);
  assert.equal(S.inst.last, T0);
  assert.deepEqual(back, [from, { quiet: true }]);
  assert.deepEqual([S.acc.liveAt, S.acc.liveGuard], [0, null]);
});

test('the trade guard in its order', async (t) => {
  mock.timers.enable({ apis: ['setInterval', 'Date'], now: T0 * 1000 });
  t.after(() => { mock.timers.reset(); live._resetForTests(); });
  const cases = [
    ['no price yet', reply(200, { filled: false }), 'The live price has not arrived yet. Trade once it is showing.', 'The live price has not arrived yet. Trade once it is showing.'],
    ['catching up', good({ more: true }), 'Live is still catching up with the market. Trade once it says you are live.', 'Live is still catching up with the market. Trade once it says you are live.'],
    ['closed, fresh book, any age', good({ state: 'closed', age: 99 }), 'The market is closed now. Buy and Sell open again when it opens.', ''],
    ['age too high', good({ age: 11 }), 'The live price is not coming through right now. Trading waits until it is back.', 'The live price is not coming through right now. Trading waits until it is back.'],
    ['age missing', good({ age: undefined }), 'The live price is not coming through right now. Trading waits until it is back.', 'The live price is not coming through right now. Trading waits until it is back.'],
    ['fresh', good(), '', ''],
  ];
  for (const [name, answer, market, pending] of cases) {
    await goLive(await scene({ answers: [answer, reply(503, {})] }));
    assert.equal(S.acc.liveGuard(true), market, name + ' (market)');
    assert.equal(S.acc.liveGuard(false), pending, name + ' (pending)');
    live.stopLive();
  }
  await goLive(await scene({ answers: [good(), reply(200, { filled: false })] }));
  mock.timers.tick(5001);
  assert.equal(S.acc.liveGuard(true), 'The live price is not coming through right now. Trading waits until it is back.', 'a stale book');
});

test('a full window is cut back to three quarters and the cursor moves with it', () => {
  S.m1 = window1(40001);
  S.m1i = 40000;
  assert.equal(live.trim(), 10001);
  assert.equal(S.m1.n, 30000);
  assert.equal(S.m1i, 29999);
  assert.equal(S.m1.t[0], T0 - 40001 * 60 + 10001 * 60);
  S.m1 = window1(40000);
  assert.equal(live.trim(), 0);
});

test('the forming candle joins the replay candle or follows it', () => {
  S.tf = 'M5';
  S.now = T0 + 60;
  const p = T0 - T0 % 300;
  S.forming = { t: p, o: 50, h: 60, l: 40, c: 55, v: 10 };
  live.tail([p + 120, 55, 70, 45, 66, 3]);
  assert.deepEqual(S.liveTail, [{ t: p, o: 50, h: 70, l: 40, c: 66, v: 13, forming: true }]);
  live.tail([p + 300, 66, 67, 30, 31, 2]);
  assert.deepEqual(S.liveTail.map((c) => [c.t, c.o, c.l, c.forming]), [[p, 50, 40, false], [p + 300, 66, 30, true]]);
  live.tail([S.now, 1, 1, 1, 1, 1]);
  assert.equal(S.liveTail, null);
});

test('time left in the candle', () => {
  const d = 1767225600;
  const cases = [[d + 10, 'M1', '0:50'], [d + 59.5, 'M1', '0:01'], [d, 'H4', '4:00:00'], [d + 3599, 'H1', '0:01'], [d + 61, 'H1', '58:59'], [d, 'nope', '']];
  for (const [now, tfName, want] of cases) assert.equal(live.candleLeft(now, tfName), want, `${tfName} ${now}`);
});
