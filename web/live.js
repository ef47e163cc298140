// Live mode: the practice account trades real prices as they trade. The page asks the local server,
// which asks the maker's web host; new minutes join the minute window and the replay clock steps
// through them, the account is priced from the live book, and trading waits while the price is not
// fresh. The replay clock sits above this module, so the start-up hands it the clock's moves.
import { S } from './state.js';
import { api } from './data.js';
import { t, tf } from './i18n.js';
import { $, toast } from './dom.js';
import * as R from './replay.js';
import * as repaint from './repaint.js';
import * as log from './log.js';
import { declare } from './hooks.js';
import { captureTradeShot } from './journalui_shots.js';
import * as ask from './ask.js';
import { faNum } from './fmt.js';
import { registerLiveTexts } from './live_fa.js';

registerLiveTexts();

export const EVERY = 1000, STALE_MS = 5000, AGE_MOST = 10, HOLD = 40000, LEARN_EVERY = 600000;
const KEEP = HOLD * 3 / 4;
export const NOT_NOW = 'Live prices are not available right now.';
const STAYS = 'Live stays on and asks again every second. Your trades stay open.';
const STOPPED = 'The live prices stopped coming. Trying again...';
const NO_PRICE = 'The live price has not arrived yet. Trade once it is showing.';
const CATCHING = 'Live is still catching up with the market. Trade once it says you are live.';
const NOT_COMING = 'The live price is not coming through right now. Trading waits until it is back.';
const SHUT_BUY = 'The market is closed now. Buy and Sell open again when it opens.';
const SHUT_SAID = 'The market is closed now. Live picks up again when it opens.';
const BEHIND_SAID = "This copy's history ends before the live minutes start. Update the data first to fill the days between.";
const OFF_TITLE = 'Live: real prices as they trade, with paper money';
const ON_TITLE = 'Leave Live and go back to the replay';

// The clock's moves, handed in by the start-up.
const up = declare('live', {
  seek: async () => false, stepOnce: async () => false, pause: () => {}, gen: () => 0,
  holds: () => false,
});
// Where its sentences go: the notice line (tests listen instead).
const seams = { say: (text, ms, kind) => toast(text, ms, kind) };
export function sayThrough(say) { seams.say = say; }

let run = null;
let learnt = null;
let remote = {};
let asked = 0;
let learnTimer = 0;
const own = new WeakMap();

const plain = (x) => !!x && typeof x === 'object' && !Array.isArray(x);
const held = (acc) => (acc ? acc.open.length + acc.pending.length : 0);
const count = (m) => (m && m.n) || 0;

export function liveOnly(inst) { return !!(inst && inst.live_only === true); }
export function canGoLive() { return !!(S.inst && learnt && learnt.has(String(S.inst.symbol).toUpperCase())); }
export async function openOnLive() {}

// ---- which markets may go Live ----

export async function learnLive(opts = {}) {
  if (!learnTimer && typeof setInterval === 'function') learnTimer = setInterval(() => { learnLive(); }, LEARN_EVERY);
  const mine = ++asked;
  if (opts.fresh) { learnt = null; remote = {}; patchRows(); }
  let body = null;
  try {
    const r = await api.liveWhich(!!opts.fresh);
    if (r.ok) body = await r.json();
  } catch (err) {
    log.noted('live', 'the markets with live quotes were not learnt', err);
  }
  if (mine !== asked) return;
  if (plain(body) && Array.isArray(body.symbols)) {
    learnt = new Set(body.symbols.map((s) => String(s).toUpperCase()));
    remote = plain(body.remote) ? body.remote : {};
    patchRows();
  }
  drawLive();
}

export function patchRows() {
  if (!Array.isArray(S.instruments)) return;
  for (const row of S.instruments) {
    if (!row) continue;
    const sym = String(row.symbol || '').toUpperCase();
    const r = Object.prototype.hasOwnProperty.call(remote, sym) ? remote[sym] : null;
    if (!r) {
      if (row.live_only === true) {
        const was = own.get(row);
        if (was) Object.assign(row, was); else { row.bars = 0; row.counts = {}; }
        row.live_only = false;
      }
      continue;
    }
    if (row.bars > 0 && row.live_only !== true) continue;
    if (!own.has(row)) own.set(row, { bars: row.bars, first: row.first, last: row.last, counts: row.counts });
    row.bars = r.bars; row.first = r.first; row.last = r.last;
    row.counts = plain(r.counts) ? r.counts : {};
    row.live_only = true;
  }
}

if (typeof window !== 'undefined' && window.addEventListener) {
  window.addEventListener('cv-instruments', () => { patchRows(); drawLive(); });
}

// ---- drawing ----

function clockText(secs) {
  const h = Math.floor(secs / 3600), m = Math.floor((secs % 3600) / 60), s = secs % 60;
  const two = (x) => String(x).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

export function candleLeft(now, tfName) {
  const len = R.tfSeconds(tfName);
  if (!(len > 0)) return '';
  const start = R.periodStart(Math.floor(now), tfName);
  return clockText(Math.max(0, Math.ceil(start + len - now)));
}

function drawBadge() {
  const badge = $('#liveBadge');
  if (!badge) return;
  const on = !!run;
  badge.classList.toggle('hidden', !(on || canGoLive()));
  badge.classList.toggle('on', on);
  badge.classList.toggle('shut', on && !!run.shut);
  badge.setAttribute('aria-disabled', on ? 'true' : 'false');
  badge.title = t(on ? OFF_TITLE : 'Go Live');
  const span = badge.querySelector('span') || badge;
  if (!on) { span.textContent = t('Go Live'); span.removeAttribute('title'); return; }
  if (run.shut) { span.textContent = t('Market closed'); span.removeAttribute('title'); return; }
  span.textContent = t('Live') + ' \u2066' + faNum(candleLeft(Date.now() / 1000, S.tf)) + '\u2069';
  span.title = t('Time left in this candle');
}

export function drawLive() {
  const on = !!run;
  const phone = typeof matchMedia === 'function' && matchMedia('(max-width: 640px)').matches;
  const btn = $('#btnLive');
  if (btn) {
    btn.classList.toggle('hidden', !(on || canGoLive()));
    btn.classList.toggle('on', on);
    btn.setAttribute('aria-pressed', on ? 'true' : 'false');
    btn.title = t(on ? ON_TITLE : OFF_TITLE);
    const lbl = btn.querySelector('.lbl') || btn;
    lbl.textContent = t(on ? (phone ? 'Practise on the past' : 'Back to practice') : 'Live');
  }
  globalThis.document?.documentElement.classList.toggle('live', on);
  const cta = $('#practiceCta');
  if (cta) { cta.classList.toggle('hidden', !on || phone); cta.textContent = t('Practise on the past'); cta.title = t(ON_TITLE); }
  const sim = $('#similarCta');
  if (sim) { sim.classList.toggle('hidden', !on || phone); sim.textContent = t('Similar moments in the past'); sim.title = t('Find the times the last candles moved like this before'); }
  drawBadge();
}

function render() { repaint.panel(); repaint.charts(); }

// ---- the minute window ----

export function append(m, rows) {
  const k = count(m), n = k + rows.length;
  const t = new Float64Array(n), v = new Float64Array(n);
  const o = new Int32Array(n), h = new Int32Array(n), l = new Int32Array(n), c = new Int32Array(n), sp = new Int32Array(n);
  if (k) {
    t.set(m.t.subarray(0, k)); v.set(m.v.subarray(0, k)); o.set(m.o.subarray(0, k)); h.set(m.h.subarray(0, k));
    l.set(m.l.subarray(0, k)); c.set(m.c.subarray(0, k)); sp.set(m.sp.subarray(0, k));
  }
  for (let i = 0; i < rows.length; i++) {
    const r = rows[i], j = k + i;
    t[j] = r[0]; o[j] = r[1]; h[j] = r[2]; l[j] = r[3]; c[j] = r[4]; v[j] = r[5];
    sp[j] = r[6] > 0 ? r[6] : 0;
  }
  return { t, o, h, l, c, sp, v, n };
}

function join(got) {
  const me = this;
  if (me !== run || !me.rows.length) return got;
  const n = count(got);
  const last = n ? got.t[n - 1] : -Infinity;
  let i = 0;
  while (i < me.rows.length && me.rows[i][0] <= last) i++;
  return i >= me.rows.length ? got : append(got, i ? me.rows.slice(i) : me.rows);
}

export function trim() {
  const m = S.m1, n = count(m);
  if (n <= HOLD) return 0;
  const drop = n - KEEP;
  S.m1 = {
    t: m.t.slice(drop, n), o: m.o.slice(drop, n), h: m.h.slice(drop, n), l: m.l.slice(drop, n),
    c: m.c.slice(drop, n), sp: m.sp.slice(drop, n), v: m.v.slice(drop, n), n: KEEP,
  };
  S.m1i = Math.max(0, S.m1i - drop);
  return drop;
}

export function tail(forming) {
  S.liveTail = null;
  if (!Array.isArray(forming) || !(forming[0] > S.now)) return;
  const [ft, fo, fh, fl, fc, fv] = forming.map(Number);
  const p = R.periodStart(ft, S.tf);
  const b = S.forming;
  if (b && b.t === p) {
    S.liveTail = [{ ...b, h: Math.max(b.h, fh), l: Math.min(b.l, fl), c: fc, v: (b.v || 0) + (fv || 0), forming: true }];
    return;
  }
  const mine = { t: p, o: fo, h: fh, l: fl, c: fc, sp: 0, v: fv || 0, forming: true };
  S.liveTail = b ? [{ ...b, forming: false }, mine] : [mine];
}

// ---- the trade guard and the quote ----

function guard(me, market) {
  if (me !== run) return '';
  if (!me.book) return NO_PRICE;
  if (me.again) return CATCHING;
  if (Date.now() - me.bookAt > STALE_MS) return NOT_COMING;
  if (me.shut) return market ? SHUT_BUY : '';
  if (typeof me.age !== 'number' || me.age > AGE_MOST) return NOT_COMING;
  return '';
}

function bind(me) {
  const acc = S.acc;
  if (acc && me === run) acc.liveGuard = (market) => guard(me, market);
}

function quote(me) {
  const acc = S.acc;
  if (!acc || me !== run || !me.book || !(me.book.bid > 0)) return;
  const { bid } = me.book;
  const a = me.book.ask > 0 ? me.book.ask : bid;
  acc.bid = bid;
  acc.ask = Math.max(a, bid);
}

// ---- going Live and leaving ----

export async function goLive(opts = {}) {
  if (run || !canGoLive()) return false;
  if (up.holds({ held: true })) return false;
  if (!opts.seeked) {
    const n = held(S.acc);
    if (n > 0) {
      const yes = await ask.confirm({
        title: t('Go Live?'),
        body: n === 1 ? t('Live starts the account over at the market\'s latest minute. The open trade or order here is dropped. It is not kept anywhere.')
          : tf('Live starts the account over at the market\'s latest minute. The {n} open trades and orders here are dropped. They are not kept anywhere.', { n: faNum(n) }),
        danger: true, ok: t(n === 1 ? 'Drop it and go Live' : 'Drop them and go Live'), cancel: t(n === 1 ? 'Keep it' : 'Keep them'),
      });
      if (!yes) return false;
    }
  }
  if (run || !canGoLive()) return false;
  up.pause();
  const inst = S.inst;
  const me = {
    symbol: inst.symbol, market: up.gen(), end: inst.last, from: S.now, since: inst.last, rows: [],
    timer: 0, clock: 0, busy: false, missed: 0, refused: false, book: null, bookAt: 0, age: null,
    skew: null, shut: false, behind: false, again: false, caught: false, inst,
  };
  if (!opts.seeked) {
    let ok;
    try {
      ok = await up.seek(inst.last);
    } catch (err) {
      log.failed('live', 'the replay did not move to the latest minute', err);
      seams.say(err && err.message ? err.message : NOT_NOW, 8000, 'refuse');
      return false;
    }
    if (ok === false) return false;
  }
  if (run || S.inst !== inst || up.gen() !== me.market) return false;
  run = me;
  S.live = {
    join: join.bind(me), stop: () => stopLive(), end: me.end, quote: () => quote(me),
  };
  bind(me);
  drawLive();
  seams.say('Live: real prices, paper money. Your trades here are practice.', 6000);
  seams.say('Connecting to the live market...', 4000);
  me.timer = setInterval(() => { tick(); }, EVERY);
  me.clock = setInterval(() => { if (me === run) { bind(me); drawBadge(); } }, 1000);
  tick();
  return true;
}

export function stopLive() {
  const me = run;
  if (!me) return;
  clearInterval(me.timer);
  clearInterval(me.clock);
  run = null;
  S.live = null;
  if (S.acc) { S.acc.liveAt = 0; S.acc.liveGuard = null; }
  me.inst.last = me.end;
  S.liveTail = null;
  drawLive();
  render();
}

export function leaveLive() {
  const me = run;
  if (!me) return;
  stopLive();
  if (S.inst === me.inst && up.gen() === me.market) {
    Promise.resolve(up.seek(me.from, { quiet: true }))
      .catch((err) => { log.failed('live', 'the replay did not go back to where Live began', err); seams.say(err && err.message ? err.message : NOT_NOW, 8000, 'refuse'); });
  }
}

export function toggleLive() {
  if (run) { leaveLive(); return; }
  if (!canGoLive()) { seams.say(NOT_NOW, 6000, 'refuse'); return; }
  goLive().catch((err) => { log.failed('live', 'Live did not start', err); seams.say(NOT_NOW, 8000, 'refuse'); });
}

export function badgeClick() {
  if (run) return;
  goLive().catch((err) => { log.failed('live', 'Live did not start', err); seams.say(NOT_NOW, 8000, 'refuse'); });
}

// ---- one poll ----

function lateMinute(me) {
  if (me.skew == null || !S.acc) return;
  const m = Math.floor((Date.now() / 1000 + me.skew) / 60) * 60;
  if (m > S.acc.liveAt) S.acc.liveAt = m;
}

function failedOnce(me) {
  me.missed += 1;
  if (me.missed === 5 && !me.refused) seams.say(STOPPED, 6000);
  lateMinute(me);
}

export async function tick() {
  const me = run;
  if (!me || me.busy) return;
  if (up.gen() !== me.market || S.inst !== me.inst) { stopLive(); return; }
  me.busy = true;
  me.more = false;
  try {
    await poll(me);
  } finally {
    me.busy = false;
  }
  // Only an answer that itself said more asks again at once: a held `again` with empty answers
  // would otherwise ask the server as fast as it answers.
  if (me.again && me.more && me === run && me.missed === 0) tick();
}

async function poll(me) {
  const same = () => me === run && up.gen() === me.market;
  let r, body = {};
  try {
    r = await api.live(me.symbol, me.since);
    try { body = await r.json(); } catch (err) { log.noted('live', 'a live answer did not read as JSON', err); }
  } catch (err) {
    log.noted('live', 'the live prices did not arrive', err);
    if (me === run) failedOnce(me);
    return;
  }
  if (!plain(body)) body = {};
  if (!r.ok) {
    if (me !== run) return;
    const said = typeof body.error === 'string' && body.error ? body.error : NOT_NOW;
    if (!held(S.acc)) {
      if (r.status < 500 || me.missed + 1 >= 5) { stopLive(); seams.say(said, 8000, 'refuse'); return; }
    } else if (r.status < 500 && !me.refused) {
      me.refused = true;
      seams.say(t(said) + ' ' + t(STAYS), 10000, 'refuse');
    }
    failedOnce(me);
    return;
  }
  if (!same()) return;
  const gap = me.missed > 0 || !me.book || Date.now() - me.bookAt > STALE_MS;
  if (typeof body.filled !== 'boolean') {
    if (!held(S.acc) && me.missed + 1 >= 5) { stopLive(); seams.say(NOT_NOW, 8000, 'refuse'); return; }
    failedOnce(me);
    return;
  }
  me.missed = 0; me.refused = false;
  if (typeof body.now === 'number' && body.now > 0) me.skew = body.now - Date.now() / 1000;
  if (!body.filled) return;
  const shut = body.state === 'closed';
  if (shut && !me.shut) seams.say(SHUT_SAID, 8000);
  const behind = body.behind === true;
  if (behind && !me.behind) seams.say(BEHIND_SAID, 10000);
  me.shut = shut; me.behind = behind;
  const rows = Array.isArray(body.bars) ? body.bars.filter((b) => Array.isArray(b) && Number(b[0]) > me.since) : [];
  if (rows.length) {
    for (const b of rows) me.rows.push(b);
    if (me.rows.length > HOLD) me.rows.splice(0, me.rows.length - HOLD);
    S.m1 = append(S.m1, rows);
    me.since = Number(rows[rows.length - 1][0]);
  }
  me.inst.last = me.since;
  if (typeof body.bid === 'number' && body.bid > 0) {
    me.book = { bid: body.bid, ask: Number(body.ask) || 0 };
    me.bookAt = Date.now();
    me.age = typeof body.age === 'number' ? body.age : null;
  }
  if (body.more === true) { me.again = true; me.more = true; }
  const acc = S.acc;
  if (acc) {
    let la = me.since + 60;
    const f = body.forming;
    if (Array.isArray(f) && f[0] > 0) la = Math.max(la, Number(f[0]));
    if (typeof body.now === 'number' && body.now > 0) la = Math.max(la, Math.floor(body.now / 60) * 60);
    acc.liveAt = la;
  }
  bind(me);
  while (me === run && S.m1i + 1 < count(S.m1)) {
    const was = S.m1i;
    if (!(await up.stepOnce()) || S.m1i === was) break;
    quote(me);
  }
  if (me !== run) return;
  trim();
  quote(me);
  if (body.more === true) {
    if (!me.caught) { me.caught = true; seams.say('Catching up with the market...', 6000); }
    return;
  }
  me.again = false;
  if (me.caught) { me.caught = false; seams.say('You are live.', 3000); }
  if (S.acc && !me.shut && typeof me.age === 'number' && me.age <= AGE_MOST && me.book && Date.now() - me.bookAt <= STALE_MS) {
    const before = S.acc.closed.length;
    const did = S.acc.liveQuote(me.book.bid, me.book.ask, gap);
    if (did) for (const p of S.acc.closed.slice(before)) captureTradeShot(p, 'exit');
    quote(me);
  }
  tail(body.forming);
  render();
}

// For the tests: the current run and the learnt set.
export function _state() { return { run, learnt, remote, asked }; }
export function _resetForTests() {
  if (run) { clearInterval(run.timer); clearInterval(run.clock); }
  run = null; learnt = null; remote = {}; asked = 0;
  if (learnTimer) clearInterval(learnTimer);
  learnTimer = 0;
  S.live = null;
}
