// The replay clock against a stubbed local server: jumps, candle steps, steps back, the play turn's
// cap, chunk extension and the stop at a time of day.
import test from 'node:test';
import assert from 'node:assert/strict';
import { S } from '../../web/state.js';
import { api } from '../../web/data.js';
import * as R from '../../web/replay.js';
import * as clock from '../../web/clock.js';
import { Account } from '../../web/sim.js';

const T0 = Date.UTC(2024, 0, 8, 0, 0) / 1000; // a Monday

// Minutes Monday to Friday, the weekend left out, a gentle walk.
function makeMinutes(days) {
  const t = [];
  for (let d = 0; d < days; d++) {
    const day = T0 + d * 86400;
    const wd = new Date(day * 1000).getUTCDay();
    if (wd === 0 || wd === 6) continue;
    for (let m = 0; m < 1440; m++) t.push(day + m * 60);
  }
  const n = t.length;
  const o = new Int32Array(n), h = new Int32Array(n), l = new Int32Array(n), c = new Int32Array(n), sp = new Int32Array(n), v = new Int32Array(n);
  for (let i = 0; i < n; i++) {
    const p = 100000 + Math.round(200 * Math.sin(i / 50));
    o[i] = p; c[i] = p + 3; h[i] = p + 8; l[i] = p - 5; sp[i] = 0; v[i] = 1;
  }
  return { n, t: Float64Array.from(t), o, h, l, c, sp, v };
}

function slice(m, a, b) {
  const out = { n: Math.max(0, b - a) };
  for (const k of ['t', 'o', 'h', 'l', 'c', 'sp', 'v']) out[k] = m[k].slice(a, b);
  return out;
}
const lower = (arr, v) => { let lo = 0, hi = arr.length; while (lo < hi) { const mid = (lo + hi) >> 1; if (arr[mid] < v) lo = mid + 1; else hi = mid; } return lo; };

function stub(m, calls = []) {
  api.bars = async (symbol, tf, { from, to, limit = 5000 } = {}) => {
    calls.push({ tf, from, to, limit });
    if (tf === 'M1') {
      if (from != null) { const a = lower(m.t, from); return slice(m, a, Math.min(m.n, a + limit)); }
      const b = lower(m.t, to);
      return slice(m, Math.max(0, b - limit), b);
    }
    const rows = R.aggregate(m, tf).filter((r) => to == null || r.t < to).slice(-limit);
    const out = { n: rows.length };
    for (const k of ['t', 'o', 'h', 'l', 'c', 'sp', 'v']) out[k] = rows.map((r) => r[k]);
    return out;
  };
  api.rate = async () => ({ rate: 1, exact: true });
  api.ticks = async () => ({ rows: [] });
  return calls;
}

function openMarket(m) {
  clock.newMarket();
  clock.forgetMarket();
  S.instruments = [{ symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, digits: 5, first: m.t[0], last: m.t[m.n - 1], bars: m.n }];
  S.inst = S.instruments[0];
  S.acc = new Account(S.inst, { balance: 10000, leverage: 100 });
  S.tf = 'H1';
  S.context = false;
  S.live = null;
  S.useTicks = false;
  S.pauseAt = null;
  S.now = 0;
}

const M = makeMinutes(21);

test('a jump into a weekend lands on the first minute after it, and the account starts over', async () => {
  stub(M);
  openMarket(M);
  await clock.seek(T0 + 5 * 86400 + 12 * 3600); // Saturday noon
  const monday = T0 + 7 * 86400;
  assert.equal(S.now, monday);
  assert.equal(S.m1.t[S.m1i], monday);
  assert.equal(S.startedAt, monday);
  assert.ok(S.acc.bid > 0, 'the account is quoted at the landing minute');
  assert.equal(S.forming.t, R.periodStart(monday, 'H1'));
  assert.ok(S.hist.length > 0 && S.hist[S.hist.length - 1].t < S.forming.t, 'history ends before the forming candle');
});

test('the history joins the candles formed from held minutes without a gap or a repeat', async () => {
  stub(M);
  openMarket(M);
  const at = T0 + 2 * 86400 + 10 * 3600 + 37 * 60;
  await clock.seek(at);
  for (let i = 1; i < S.hist.length; i++) assert.ok(S.hist[i].t > S.hist[i - 1].t);
  assert.equal(S.hist[S.hist.length - 1].t, R.periodStart(at, 'H1') - 3600);
  assert.equal(S.forming.t, R.periodStart(at, 'H1'));
});

test('a candle step on H1 from 10:59 ends at 11:59, showing one more finished candle', async () => {
  stub(M);
  openMarket(M);
  await clock.seek(T0 + 86400 + 10 * 3600 + 59 * 60);
  const before = S.hist.length;
  await clock.stepCandle();
  assert.equal(S.now, T0 + 86400 + 11 * 3600 + 59 * 60);
  assert.equal(S.hist.length, before + 1);
  assert.equal(S.hist[S.hist.length - 1].t, T0 + 86400 + 10 * 3600);
});

test('a step back from the first minute of a candle goes to the last minute of the one before; trades stay', async () => {
  stub(M);
  openMarket(M);
  await clock.seek(T0 + 86400 + 11 * 3600);
  const p = S.acc.market(1, 0.1);
  assert.ok(p && !p.error);
  await clock.stepOnce();
  await clock.stepBack();
  assert.equal(S.now, T0 + 86400 + 11 * 3600 - 60);
  assert.equal(S.acc.open.length, 1, 'the account is not started over');
  assert.equal(S.forming.t, T0 + 86400 + 10 * 3600);
  assert.ok(S.hist.every((c) => c.t < T0 + 86400 + 10 * 3600));
});

test('one play turn plays at most 4000 minutes and keeps the rest for the next turns', async () => {
  stub(M);
  openMarket(M);
  await clock.seek(T0 + 86400);
  const start = S.m1i;
  S.playing = true;
  clock._owed(4500 * 60);
  const n1 = await clock.playTurn();
  assert.equal(n1, 4000);
  assert.equal(S.m1i, start + 4000);
  S.playing = true;
  const n2 = await clock.playTurn();
  assert.equal(n2, 500);
  assert.equal(S.m1i, start + 4500);
  clock.pause();
});

test('a chunk of 45000 minutes that is extended drops its oldest 20000', async () => {
  const big = makeMinutes(80);
  stub(big);
  openMarket(big);
  S.m1 = slice(big, 0, 45000);
  S.m1i = 44999;
  S.now = big.t[44999];
  const ok = await clock.extendM1();
  assert.equal(ok, true);
  assert.equal(S.m1.n, 25000 + Math.min(20000, big.n - 45000));
  assert.equal(S.m1i, 24999);
  assert.equal(S.m1.t[S.m1i], big.t[44999]);
  assert.equal(S.m1.t[25000], big.t[45000]);
});

test('a refused extension is not asked again at the same market and cursor', async () => {
  const calls = stub(M);
  openMarket(M);
  await clock.seek(T0 + 86400);
  const real = api.bars;
  api.bars = async () => { const e = new Error('refused'); e.refused = true; throw e; };
  assert.equal(await clock.extendM1(), false);
  api.bars = real;
  const n = calls.length;
  assert.equal(await clock.extendM1(), false);
  assert.equal(calls.length, n);
});

test('the stop at a time of day across a shut market', () => {
  const day = 19730 * 86400;
  // asked for 13:30, the market shut 13:00 to 14:00: the first minute after is 14:00
  const due = clock.pauseDue(810, day + 14 * 3600, day + 13 * 3600 - 60, null);
  assert.deepEqual(due, { day: 19730, exact: false });
  assert.equal(clock.pauseDue(810, day + 14 * 3600 + 60, day + 14 * 3600, 19730), null, 'not again that day');
  assert.deepEqual(clock.pauseDue(810, day + 13 * 3600 + 30 * 60, day + 13 * 3600 + 29 * 60, null), { day: 19730, exact: true });
  assert.equal(clock.pauseDue(810, day + 13 * 3600, day + 13 * 3600 - 60, null), null, 'before 13:30 only the day before counts, and it has passed');
  assert.equal(clock.pauseDue(null, day, day - 60, null), null);
});

test('an exchange rate that is not exact keeps the old one only while trades are held', () => {
  const acc = new Account({ symbol: 'EURGBP', group: 'forex', quote: 'GBP', point: 0.00001 }, {});
  assert.equal(clock.keptRate(acc, { rate: 1.27, exact: true }, 0, 'cross'), 1.27);
  assert.equal(clock.keptRate(acc, { rate: 1.3, exact: false }, 1.27, 'cross'), 0);
  acc.bid = 90000; acc.ask = 90010;
  acc.open.push({ side: 1 });
  assert.equal(clock.keptRate(acc, { rate: 1.3, exact: false }, 1.27, 'cross'), 1.27);
  assert.equal(acc.staleCross, true);
});

test('trade marks: one entry per distinct open, one exit per closed trade, none after the account time', () => {
  const acc = { open: [{ openTime: 100, open: 5, side: 1 }], closed: [{ openTime: 100, open: 5, side: 1, closeTime: 200, close: 7, profit: 2 }, { openTime: 300, open: 6, side: -1, closeTime: 400, close: 4, profit: 2 }], time: 1000 };
  const all = clock.markersOf(acc);
  assert.equal(all.filter((x) => x.kind === 'in').length, 2);
  assert.equal(all.filter((x) => x.kind === 'out').length, 2);
  acc.time = 250;
  const early = clock.markersOf(acc);
  assert.deepEqual(early.map((x) => x.t).sort((a, b) => a - b), [100, 200]);
});

test('minutes held before a moment reach the start of its candle and the context candle', () => {
  const at = T0 + 3 * 86400 + 20 * 3600;
  assert.equal(clock.minutesBefore(at, 'M15', ''), 4000);
  assert.equal(clock.minutesBefore(T0 + 6 * 86400, 'W1', ''), Math.max(4000, (T0 + 6 * 86400 - R.periodStart(T0 + 6 * 86400, 'W1')) / 60 + 60));
  assert.ok(clock.minutesBefore(at, 'M15', 'D1') >= 4000);
});

test('a third tick request while two are in flight aborts the oldest; a cached hour is not asked again', async () => {
  stub(M);
  openMarket(M);
  await clock.seek(T0 + 86400 + 10 * 3600);
  S.useTicks = true;
  const asked = [];
  api.ticks = (symbol, hour, signal) => new Promise((resolve, reject) => {
    asked.push({ hour, signal });
    signal.addEventListener('abort', () => { const e = new Error('aborted'); e.name = 'AbortError'; reject(e); });
  });
  for (const h of [0, 1, 2]) { S.now = T0 + 86400 + (10 + h) * 3600; clock.primeTicks(true); }
  assert.equal(asked.length, 3);
  assert.equal(asked[0].signal.aborted, true, 'the oldest gave way');
  assert.equal(asked[1].signal.aborted, false);
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(S.tickNote === 'ticks unavailable', false, 'an aborted fetch is no failure');
  S.useTicks = false;
});

test('ticks of a cached hour drive the minute and its quote', async () => {
  stub(M);
  openMarket(M);
  S.useTicks = true;
  const hour = T0 + 86400 + 10 * 3600;
  api.ticks = async () => ({ rows: [{ t: hour + 5, bid: 100001, ask: 100011 }, { t: hour + 30, bid: 100004, ask: 100020 }, { t: hour + 65, bid: 1, ask: 2 }] });
  await clock.seek(hour);
  await new Promise((r) => setTimeout(r, 0));
  const path = clock.tickPathFor(clock.barAt(S.m1i));
  assert.deepEqual(path.map((x) => x.t), [hour + 5, hour + 30]);
  assert.equal(S.tickNote, '');
  S.useTicks = false;
});
