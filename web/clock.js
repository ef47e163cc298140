// The replay clock: moves the moment through an instrument's history a minute at a time, holds a
// chunk of minutes around it, joins the server's candles with those formed since, walks the practice
// account through every minute, and plays at a chosen speed. Everything runs on the page's one
// thread; answers that arrive after the market or the moment moved on are dropped by generations.
import { S, chart, ctxChart } from './state.js';
import { api, toRows } from './data.js';
import * as R from './replay.js';
import { t, tf } from './i18n.js';
import { $, toast } from './dom.js';
import * as keep from './keep.js';
import * as tz from './tz.js';
import * as live from './live.js';
import * as account from './account.js';
import * as repaint from './repaint.js';
import * as journalui from './journalui_shots.js';
import * as log from './log.js';
import { quietly } from './windows.js';
import * as diag from './diag.js';
import * as challengeui from './challenge_hooks.js';
import { declare } from './hooks.js';
import * as proprun from './proprun.js';
import { faNum } from './fmt.js';
import { tradesAndOrders } from './sessions_names.js';

export { diagAction, lastDiagAction, diagRecord, perfMarkA } from './diag.js';

export const M1_CHUNK = 20000, M1_BACK = 4000, HIST_BARS = 900, HIST_MARGIN = 300, EXTEND_AT = 600;
export const RATE_RETRY = 5000, TURN_MS = 33, PLAY_CAP = 4000, LIVE_TAIL_MAX = 120, CANDLE_GUARD = 100000;
const KEEP_MOST = 40000, DROP = 20000;

const LIVE_SAID = 'This is Live. Leave Live to replay, step or jump.';

export let marketGen = 0;
export let loop = null;
let cursorGen = 0;
let dataPos = 0;
let committedBars = 0;
let hands = 0;
let handChain = Promise.resolve();
let playWanted = false;
let hush = 0;
// A move by hand starts the account over, so the run is kept at once, not at the next tick of the
// autosave: a reload or a crash right after must not bring back the run that was dropped.
const up = declare('clock', { runMoved: () => {} });
let extending = null;
let refusedAt = '';
let histReq = 0;
let stretching = false;
const ticks = { cache: new Map(), asked: new Set(), flight: [], waitQuote: null };
const rates = { cross: { acc: null, day: null, flight: null, failedAt: -Infinity, failed: false }, coin: { acc: null, day: null, flight: null, failedAt: -Infinity, failed: false } };

const count = (m) => (m ? (m.n ?? (m.t ? m.t.length : 0)) : 0);
export function cursor() { return cursorGen; }
export function _resetForTests() { marketGen = 0; cursorGen = 0; dataPos = 0; hands = 0; handChain = Promise.resolve(); playWanted = false; extending = null; refusedAt = ''; }

function redraw() { repaint.panel(); }
const settledWell = () => true;
const settledBadly = () => false;

function speed() {
  const v = Number($('#speed')?.value);
  return v > 0 ? v : 20;
}

function markPlay(on) {
  const b = $('#btnPlay');
  if (b) { b.classList.toggle('on', !!on); b.classList.toggle('playing', !!on); b.setAttribute('aria-pressed', on ? 'true' : 'false'); }
}

// ---- markets and cursors ----

export function newMarket() { marketGen += 1; extending = null; ticks.flight.forEach((f) => f.ctl.abort()); ticks.flight = []; }
export function newCursor() { cursorGen += 1; dataPos = 0; }

export function forgetMarket() {
  newCursor();
  if (S.plan && S.plan.pts > 0) {
    const sl = $('#tkSL');
    if (sl) sl.value = String(Math.round(S.plan.pts));
    const tp = $('#tkTP');
    if (tp && S.planR > 0) tp.value = String(Math.round(S.plan.pts * S.planR));
  }
  S.plan = null; S.linesOn = false;
  chart.plan = null;
  chart.waiting = true;
  S.m1 = null; S.hist = []; S.forming = null; S.liveTail = null;
  S.m1i = 0; dataPos = 0; chart.offset = 0;
  committedBars = 0;
  chart.setData([], null);
  chart.waiting = true;
}

function clampMinute(time, inst) {
  let v = Math.floor(Number(time) / 60) * 60;
  if (inst) {
    if (Number.isFinite(inst.first) && v < inst.first) v = Math.floor(inst.first / 60) * 60;
    if (Number.isFinite(inst.last) && v > inst.last) v = Math.floor(inst.last / 60) * 60;
  }
  return v;
}

function lowerBound(arr, n, v) {
  let lo = 0, hi = n;
  while (lo < hi) { const mid = (lo + hi) >> 1; if (arr[mid] < v) lo = mid + 1; else hi = mid; }
  return lo;
}

export function barAt(i) {
  const m = S.m1;
  if (!m || !(i >= 0) || i >= count(m)) return null;
  return R.minute(m, i);
}

// Joins two chunks of minutes, dropping `drop` from the front of the first.
export function joinBars(a, drop, b) {
  const na = count(a), nb = count(b);
  const keepA = Math.max(0, na - drop);
  const n = keepA + nb;
  const out = { n };
  for (const k of ['t', 'o', 'h', 'l', 'c', 'sp', 'v']) {
    const A = a && a[k], B = b && b[k];
    const Ctor = (A && A.constructor) || (B && B.constructor) || Float64Array;
    const arr = new Ctor(n);
    for (let i = 0; i < keepA; i++) arr[i] = A ? A[drop + i] : 0;
    for (let i = 0; i < nb; i++) arr[keepA + i] = B ? B[i] : 0;
    out[k] = arr;
  }
  return out;
}

// Minutes held before a moment: back to the start of its candle (and the context candle) plus an
// hour, never fewer than M1_BACK.
export function minutesBefore(from, tfName, ctxTf) {
  let n = (from - R.periodStart(from, tfName)) / 60 + 60;
  if (ctxTf) n = Math.max(n, (from - R.periodStart(from, ctxTf)) / 60 + 60);
  return Math.max(M1_BACK, Math.ceil(n));
}

export async function loadM1(from) {
  const inst = S.inst;
  if (!inst) return false;
  const mg = marketGen, cg = cursorGen;
  const before = minutesBefore(from, S.tf, S.context ? S.contextTf : '');
  let first = from - before * 60;
  if (S.live && Number.isFinite(S.live.end)) first = Math.min(first, S.live.end - M1_BACK * 60);
  if (Number.isFinite(inst.first)) first = Math.max(first, inst.first);
  const answer = await api.bars(inst.symbol, 'M1', { from: first, limit: M1_CHUNK + before });
  if (mg !== marketGen || cg !== cursorGen) return false;
  S.m1 = S.live && typeof S.live.join === 'function' ? S.live.join(answer) : answer;
  const n = count(S.m1);
  if (!n) { S.m1i = 0; return true; }
  let i = lowerBound(S.m1.t, n, Math.max(from, S.now));
  if (i >= n) i = n - 1;
  S.m1i = i;
  if (S.m1.t[i] > S.now) S.now = S.m1.t[i];
  return true;
}

export async function reachTheCandle() {
  const m = S.m1, inst = S.inst;
  if (!inst || !count(m)) return;
  let start = R.periodStart(S.now, S.tf);
  if (S.context) start = Math.min(start, R.periodStart(S.now, S.contextTf));
  if (m.t[0] > start && inst.first < start) await loadM1(S.now);
}

export async function reloadHistory() {
  const inst = S.inst;
  if (!inst) return false;
  await reachTheCandle();
  const req = ++histReq, mg = marketGen, tfName = S.tf, zone = tz.zone();
  S.liveTail = null;
  const start = R.periodStart(S.now, tfName);
  const answer = await api.bars(inst.symbol, tfName, { to: start, limit: HIST_BARS });
  if (req !== histReq || mg !== marketGen) return false;
  const hist = toRows(answer);
  S.histZone = zone;
  const nowStart = R.periodStart(S.now, tfName);
  let fold = start;
  const m = S.m1;
  if (S.live && Number.isFinite(S.live.end) && count(m)) {
    const ls = R.periodStart(S.live.end, tfName);
    if (ls < start && m.t[0] <= ls) fold = ls;
  }
  const cut = fold < start ? Math.min(fold, nowStart) : nowStart;
  while (hist.length && hist[hist.length - 1].t >= cut) hist.pop();
  if (nowStart > fold && count(m)) {
    const a = lowerBound(m.t, count(m), fold);
    const b = lowerBound(m.t, count(m), nowStart) - 1;
    if (a <= b) for (const c of R.aggregate(m, tfName, b, a)) hist.push(c);
  }
  S.hist = hist;
  rebuildForming();
  return true;
}

export function rebuildForming() {
  S.forming = count(S.m1) ? R.formingAt(S.m1, S.m1i, S.tf, S.now) : null;
}

export function stretchHistory() {
  const inst = S.inst;
  if (stretching || !inst || !S.hist.length) return;
  if (chart.offset + chart.count + HIST_MARGIN < S.hist.length) return;
  stretching = true;
  const mg = marketGen, tfName = S.tf, req = histReq, cg = cursorGen;
  const oldest = S.hist[0].t;
  api.bars(inst.symbol, tfName, { to: oldest, limit: HIST_BARS }).then((answer) => {
    if (mg !== marketGen || tfName !== S.tf || req !== histReq || cg !== cursorGen) return;
    const older = toRows(answer).filter((r) => r.t < S.hist[0].t);
    if (!older.length) return;
    S.hist = older.concat(S.hist);
    redraw();
  }).catch(quietly('replay', 'older candles did not arrive')).finally(() => { stretching = false; });
}

// ---- the hand queue ----

export function handsBusy() { return hands; }

export function byHand(work) {
  hands++;
  const done = (failed) => {
    hands--;
    if (failed && playWanted) { playWanted = false; markPlay(false); }
    if (!hands && playWanted) { playWanted = false; play(); }
  };
  const p = handChain.then(() => work()).then((v) => { done(false); return v; }, (e) => { done(true); throw e; });
  // The caller of `p` hears its failure; the chain only waits for it to settle.
  handChain = p.then(settledWell, settledBadly);
  return p;
}

function stopLoop() {
  if (loop) clearInterval(loop);
  loop = null;
  S.playing = false;
}

// ---- jumping ----

function accountHeld(acc) { return acc ? acc.open.length + acc.pending.length + acc.closed.length : 0; }

export function seek(time, { carried = false, quiet = false } = {}) {
  if (S.live) {
    if (!carried && !quiet) { toast(t(LIVE_SAID), 6000, 'refuse'); return Promise.resolve(false); }
    live.stopLive();
  }
  if (!carried && challengeHoldsTime()) return Promise.resolve(false);
  const hushed = carried || quiet;
  if (hushed) hush++;
  const p = byHand(() => jumpTo(time));
  if (hushed) p.then(() => setTimeout(() => { hush--; }, 0), () => setTimeout(() => { hush--; }, 0));
  return p;
}

async function jumpTo(time) {
  const inst = S.inst;
  if (!inst) return undefined;
  stopLoop();
  const cg = ++cursorGen;
  const was = S.now;
  S.now = clampMinute(time, inst);
  dataPos = 0; chart.offset = 0; S.liveTail = null;
  let ok;
  try {
    ok = await loadM1(S.now);
  } catch (err) {
    if (cg === cursorGen) S.now = was;
    throw err;
  }
  if (!ok) return undefined;
  try {
    ok = await reloadHistory();
  } catch (err) {
    if (cg === cursorGen) {
      S.now = was;
      await loadM1(was).catch(quietly('replay', 'the minutes of the moment before could not be laid back'));
    }
    throw err;
  }
  if (cg !== cursorGen || !ok) return undefined;
  const acc = S.acc;
  const held = tradesAndOrders(acc);
  if (acc) acc.reset();
  S.startedAt = S.now;
  if (acc) {
    await Promise.all([rates.cross.flight, rates.coin.flight].filter(Boolean)).catch(quietly('replay', 'a conversion rate did not arrive'));
    if (cg !== cursorGen) return undefined;
    S.crossDay = null; S.coinDay = null;
    acc.crossRate = 0; acc.coinRate = 0;
    await Promise.all([refreshCrossRate(true), refreshCoinRate(true)]).catch(quietly('replay', 'a conversion rate did not arrive'));
    if (cg !== cursorGen) return undefined;
  }
  if (count(S.m1)) {
    const bar = barAt(S.m1i);
    if (acc) acc.quoteFrom(bar, tickPathFor(bar));
    waitQuoteFor(bar);
    rebuildForming();
  }
  primeTicks(true);
  redraw();
  linesForThisMoment();
  // A hushed move belongs to a caller that puts an account back after it and keeps the run itself.
  if (!hush) {
    try { up.runMoved(); } catch (err) { log.failed('replay', 'the run could not be kept after the move', err); }
  }
  if (held && acc) {
    setTimeout(() => {
      if (S.acc !== acc || hush || accountHeld(acc)) return;
      if (held === 1) toast(t('The account started over at this moment. The trade or order it held is gone.'), 7000);
      else toast(tf('The account started over at this moment. The {n} trades and orders it held are gone.', { n: faNum(held) }), 7000);
    }, 0);
  }
  return undefined;
}

// ---- playing a minute ----

export function extendM1() {
  if (extending) return extending;
  const m = S.m1, inst = S.inst;
  const n = count(m);
  if (!n || !inst) return Promise.resolve(false);
  const lastT = m.t[n - 1];
  if (lastT >= inst.last) return Promise.resolve(false);
  const mark = marketGen + ':' + cursorGen;
  if (refusedAt === mark) return Promise.resolve(false);
  const mg = marketGen, cg = cursorGen;
  extending = api.bars(inst.symbol, 'M1', { from: lastT + 60, limit: M1_CHUNK }).then((answer) => {
    if (mg !== marketGen || cg !== cursorGen || S.m1 !== m || !count(answer)) return false;
    const drop = n > KEEP_MOST ? DROP : 0;
    S.m1 = joinBars(m, drop, answer);
    S.m1i -= drop;
    return true;
  }, (err) => {
    if (err && err.refused) refusedAt = mark;
    return false;
  }).finally(() => { extending = null; });
  return extending;
}

function endOfHistory() {
  pause();
  toast(t('End of history'));
  return false;
}

const two = (n) => String(n).padStart(2, '0');
const hhmm = (secOfDay) => `${two(Math.floor(secOfDay / 3600))}:${two(Math.floor((secOfDay % 3600) / 60))}`;

// The stop at a time of day: the moment asked for on now's UTC day (or the day before).
export function pauseDue(pauseAt, now, before, pausedOn) {
  if (pauseAt == null) return null;
  const day = Math.floor(now / 86400);
  let at = day * 86400 + pauseAt * 60;
  if (at > now) at -= 86400;
  const atDay = Math.floor(at / 86400);
  if (!(at > before) || atDay === pausedOn) return null;
  return { day: atDay, exact: now % 86400 === pauseAt * 60 };
}

export async function stepOnce() {
  const inst = S.inst;
  if (!count(S.m1) || !inst) return false;
  const mg = marketGen, cg = cursorGen;
  const changed = () => mg !== marketGen || cg !== cursorGen;
  if (S.m1i + EXTEND_AT >= count(S.m1) && S.m1.t[count(S.m1) - 1] < inst.last) extendM1();
  S.liveTail = null;
  const before = S.now;
  const acc = S.acc;
  if (acc) {
    if (S.crossDay == null) refreshCrossRate();
    if (S.coinDay == null) refreshCoinRate();
    const waits = [];
    for (const k of ['cross', 'coin']) if (rates[k].flight && rates[k].acc === acc && !rates[k].failed) waits.push(rates[k].flight);
    if (waits.length) {
      await Promise.all(waits).catch(quietly('replay', 'a conversion rate did not arrive'));
      if (changed()) return false;
    }
  }
  if (S.m1i + 1 >= count(S.m1)) {
    if (extending) {
      await extending;
      if (changed()) return false;
    }
    if (S.m1i + 1 < count(S.m1)) S.m1i++;
    else {
      const lastT = S.m1.t[count(S.m1) - 1];
      if (lastT >= inst.last) return endOfHistory();
      const ok = await loadM1(lastT + 60);
      if (!ok) return false;
      if (!count(S.m1) || S.m1.t[S.m1i] <= before) return endOfHistory();
    }
  } else S.m1i++;
  const bar = barAt(S.m1i);
  S.now = bar.t;
  if (acc) {
    const closedBefore = acc.closed.length;
    const said = acc.step(bar, tickPathFor(bar));
    if (typeof said === 'string' && said) toast(t(said));
    if (acc.closed.length > closedBefore) afterCloses(acc.closed.slice(closedBefore));
    const p = proprun.current();
    if (p && !acc.replayed) p.onBar(S.now);
  }
  refreshCrossRate();
  refreshCoinRate();
  primeTicks(false);
  if (S.challenge) {
    if (acc && !acc.replayed && challengeui.watchChallengeRules()) return true;
    if (S.challenge && S.now >= S.challenge.to) { challengeui.finishChallenge(); return true; }
  }
  const due = pauseDue(S.pauseAt, S.now, before, S.pausedOn);
  if (due && S.playing) {
    S.pausedOn = due.day;
    pause();
    const at = hhmm(S.now % 86400);
    if (due.exact) toast(tf('Paused at {time} UTC', { time: at }));
    else toast(tf('Asked to stop at {asked} UTC. The market was shut, so it stopped at {time}.', { asked: hhmm(S.pauseAt * 60), time: at }));
  }
  const start = R.periodStart(S.now, S.tf);
  if (S.forming && S.forming.t !== start) {
    committedBars++;
    S.hist.push(S.forming);
    if (S.hist.length > HIST_BARS * 2) {
      const keepN = Math.max(HIST_BARS, chart.offset + chart.count + 200);
      if (S.hist.length > keepN + HIST_BARS) S.hist.splice(0, S.hist.length - keepN);
    }
    S.forming = null;
  }
  S.forming = R.advanceForming(S.forming, bar, S.tf);
  return true;
}

function afterCloses(list) {
  for (const p of list) journalui.captureTradeShot(p, 'exit');
}

// One step pressed by the person: the play stops, the replay moves one candle and the panel follows.
export function stepByHand() {
  pause();
  return stepCandle().then((moved) => { repaint.panel(); return moved; });
}

export function stepCandle() {
  if (S.live) { toast(t(LIVE_SAID), 6000, 'refuse'); return Promise.resolve(false); }
  return byHand(async () => {
    stopLoop();
    const cg = cursorGen;
    const playing = S.challenge;
    let ok = await stepOnce();
    let n = 1;
    while (ok && n < CANDLE_GUARD) {
      if (playing && S.challenge !== playing) break;
      if (S.m1i + 1 >= count(S.m1)) {
        if (S.inst && S.m1.t[count(S.m1) - 1] < S.inst.last) {
          await extendM1();
          if (cg !== cursorGen) break;
        }
        if (S.m1i + 1 >= count(S.m1)) break;
      }
      if (R.periodStart(S.m1.t[S.m1i + 1], S.tf) !== R.periodStart(S.now, S.tf)) break;
      ok = await stepOnce();
      n++;
    }
    redraw();
    return ok;
  });
}

function forgetOtherDayRates() {
  const day = Math.floor(S.now / 86400);
  const acc = S.acc;
  if (S.crossDay != null && S.crossDay !== day) {
    S.crossDay = null;
    if (acc && acc.crossRate > 0) { acc.staleCross = true; refreshCrossRate(); }
  }
  if (S.coinDay != null && S.coinDay !== day) {
    S.coinDay = null;
    if (acc && acc.coinRate > 0) { acc.staleCoin = true; refreshCoinRate(); }
  }
}

export function stepBack() {
  if (S.live) { toast(t(LIVE_SAID), 6000, 'refuse'); return Promise.resolve(false); }
  return byHand(async () => {
    stopLoop();
    if (challengeHoldsTime()) return false;
    const inst = S.inst;
    const m = S.m1;
    if (!inst || !count(m)) return false;
    const cg = ++cursorGen;
    dataPos = 0;
    const start = R.periodStart(S.now, S.tf);
    const j = R.indexBefore(m, S.m1i, start);
    if (j >= 0) {
      S.liveTail = null;
      S.m1i = j;
      S.now = m.t[j];
      forgetOtherDayRates();
      const cs = R.periodStart(S.now, S.tf);
      while (S.hist.length && S.hist[S.hist.length - 1].t >= cs) S.hist.pop();
      chart.offset = 0;
      await reachTheCandle();
      if (cg !== cursorGen) return false;
      requoteHere();
      rebuildForming();
      redraw();
      if (S.hist.length < HIST_MARGIN) reloadHistory().catch(quietly('replay', 'the candles before could not be read'));
      return true;
    }
    let target = start - 1;
    try {
      const b = await api.bars(inst.symbol, 'M1', { to: start - 1, limit: 1 });
      if (count(b)) target = b.t[count(b) - 1];
    } catch (err) {
      // Rewind to the second before the candle.
      quietly('replay', 'the minute before the candle could not be read')(err);
    }
    if (cg !== cursorGen) return false;
    const was = S.now;
    const cg2 = ++cursorGen;
    S.now = clampMinute(target, inst);
    dataPos = 0; S.liveTail = null; chart.offset = 0;
    try {
      if (!(await loadM1(S.now))) return false;
    } catch (err) {
      if (cg2 === cursorGen) S.now = was;
      throw err;
    }
    forgetOtherDayRates();
    await reloadHistory();
    if (cg2 !== cursorGen) return false;
    requoteHere();
    rebuildForming();
    redraw();
    return true;
  });
}

function requoteHere() {
  const bar = barAt(S.m1i);
  if (!bar) return;
  if (S.acc) S.acc.quoteFrom(bar, tickPathFor(bar));
  waitQuoteFor(bar);
}

// ---- the play loop ----

export function play() {
  const inst = S.inst;
  if (S.playing || !inst || !(inst.bars > 0)) return;
  if (S.live) { toast(t(LIVE_SAID), 6000, 'refuse'); return; }
  if (hands) { playWanted = true; markPlay(true); return; }
  S.playing = true;
  markPlay(true);
  const mg = marketGen;
  const now = () => (globalThis.performance ? performance.now() : Date.now());
  let last = now();
  let busy = false;
  const timer = setInterval(async () => {
    if (busy || loop !== timer) return;
    if (mg !== marketGen) { stopLoop(); markPlay(false); return; }
    busy = true;
    try {
      const n = now();
      dataPos += ((n - last) / 1000) * speed();
      last = n;
      await playTurn();
    } catch (err) {
      pause();
      if (err && err.refused) toast(account.serverPhrase(err), 8000, 'refuse');
      else throw err;
    } finally {
      busy = false;
    }
  }, TURN_MS);
  loop = timer;
}

// One turn of the loop: the minutes owed by the real time passed, at most PLAY_CAP of them.
export async function playTurn() {
  const commits = Math.min(PLAY_CAP, Math.floor(dataPos / 60));
  dataPos -= commits * 60;
  const candles = committedBars;
  let ok = true;
  for (let k = 0; k < commits && S.playing; k++) {
    ok = await stepOnce();
    if (!ok) break;
  }
  if (chart.opts && chart.opts.autoscroll === false) chart.offset += committedBars - candles;
  if (ok && speed() <= LIVE_TAIL_MAX && S.m1i + 1 < count(S.m1)) S.liveTail = liveTailNow(Math.min(1, dataPos / 60));
  else S.liveTail = null;
  redraw();
  if (!ok) pause();
  return commits;
}

export function _owed(seconds) { dataPos += seconds; return dataPos; }

export function pause() {
  playWanted = false;
  stopLoop();
  markPlay(false);
  redraw();
}

export function togglePlay() {
  if (!S.playing && !playWanted) play();
  else pause();
}

export function liveTailNow(progress) {
  const m = S.m1;
  if (!count(m)) return null;
  const next = barAt(S.m1i + 1);
  return R.liveTail(m, S.m1i, S.tf, progress, S.forming, next ? tickPathFor(next) : null);
}

// ---- ticks ----

const hourOf = (t) => Math.floor(t / 3600) * 3600;
const tickKey = (sym, h) => sym + '@' + h;

export function tickPathFor(bar) {
  if (!bar || !S.useTicks || !S.inst) return null;
  const list = ticks.cache.get(tickKey(S.inst.symbol, hourOf(bar.t)));
  if (!list || !list.length) return null;
  const out = list.filter((x) => x.t >= bar.t && x.t < bar.t + 60);
  return out.length ? out : null;
}

function waitQuoteFor(bar) {
  if (!S.useTicks || !bar || !S.inst) { ticks.waitQuote = null; return; }
  if (ticks.cache.has(tickKey(S.inst.symbol, hourOf(bar.t)))) { ticks.waitQuote = null; return; }
  ticks.waitQuote = { cg: cursorGen, sym: S.inst.symbol, t: bar.t };
}

function tryWaitingQuote() {
  const w = ticks.waitQuote;
  if (!w) return;
  const acc = S.acc;
  if (w.cg !== cursorGen || !S.inst || S.inst.symbol !== w.sym || S.now !== w.t || !acc || acc.time !== w.t) { ticks.waitQuote = null; return; }
  const bar = barAt(S.m1i);
  const path = tickPathFor(bar);
  if (!path) return;
  ticks.waitQuote = null;
  acc.quoteFrom(bar, path);
  redraw();
}

export function primeTicks(force) {
  if (!S.useTicks || !S.inst) return;
  const sym = S.inst.symbol;
  const h = hourOf(S.now);
  const wanted = [h];
  if (S.now - h > 3000) wanted.push(h + 3600);
  if (ticks.flight.some((f) => f.sym === sym && wanted.includes(f.hour))) return;
  if (ticks.flight.length && !force) return;
  const hour = wanted.find((x) => !ticks.cache.has(tickKey(sym, x)) && (force || !ticks.asked.has(tickKey(sym, x))));
  if (hour === undefined) return;
  while (ticks.flight.length >= 2) {
    const old = ticks.flight.shift();
    old.ctl.abort();
    ticks.asked.delete(tickKey(old.sym, old.hour));
  }
  const key = tickKey(sym, hour);
  ticks.asked.add(key);
  const ctl = new AbortController();
  const f = { sym, hour, ctl };
  ticks.flight.push(f);
  api.ticks(sym, hour, ctl.signal).then((answer) => {
    const rows = Array.isArray(answer && answer.rows) ? answer.rows : [];
    ticks.cache.set(key, rows);
    while (ticks.cache.size > 3) ticks.cache.delete(ticks.cache.keys().next().value);
    if (S.inst && S.inst.symbol === sym && hourOf(S.now) === hour) S.tickNote = rows.length ? '' : String((answer && answer.how) || 'no ticks');
    tryWaitingQuote();
  }, (err) => {
    ticks.asked.delete(key);
    if (!(err && err.name === 'AbortError') && !ctl.signal.aborted) S.tickNote = 'ticks unavailable';
  }).finally(() => {
    const i = ticks.flight.indexOf(f);
    if (i >= 0) ticks.flight.splice(i, 1);
  });
}

// ---- exchange rates ----

export function keptRate(acc, answer, was, which) {
  if (answer && answer.exact !== false && Number(answer.rate) > 0) {
    if (which === 'coin') acc.staleCoin = false; else acc.staleCross = false;
    return Number(answer.rate);
  }
  if (acc && (acc.open.length || acc.pending.length) && was > 0) {
    if (which === 'coin') acc.staleCoin = true; else acc.staleCross = true;
    return was;
  }
  return 0;
}

function askRate(kind, currency, force) {
  const acc = S.acc;
  const r = rates[kind];
  const dayKey = kind === 'cross' ? 'crossDay' : 'coinDay';
  const day = Math.floor(S.now / 86400);
  const nowMs = Date.now();
  if (!force) {
    if (S[dayKey] === day) return Promise.resolve();
    if (r.flight && r.acc === acc && r.day === day) return r.flight;
    if (nowMs - r.failedAt < RATE_RETRY) return Promise.resolve();
  }
  S[dayKey] = day;
  r.acc = acc; r.day = day;
  const p = api.rate(currency, S.now).then((answer) => {
    if (r.acc !== acc || r.day !== day) return;
    r.failedAt = -Infinity; r.failed = false;
    if (kind === 'cross') {
      acc.crossRate = keptRate(acc, answer, acc.crossRate, 'cross');
      S.crossVia = answer && answer.exact !== false ? String(answer.via || '') : '';
      S.crossNeeds = String((answer && answer.needs) || '');
    } else {
      acc.coinRate = keptRate(acc, answer, acc.coinRate, 'coin');
      S.coinNeeds = String((answer && answer.needs) || '');
    }
  }, () => {
    if (S[dayKey] === day) S[dayKey] = null;
    r.failedAt = Date.now(); r.failed = true;
  }).finally(() => { if (r.flight === p) r.flight = null; });
  r.flight = p;
  return p;
}

export function refreshCrossRate(force) {
  const acc = S.acc, inst = S.inst;
  if (!acc || !inst) return Promise.resolve();
  const sym = String(inst.symbol || '').toUpperCase();
  const q = String(inst.quote || acc.quote || '').toUpperCase();
  if (!q || q === 'USD' || sym.startsWith('USD') || sym.endsWith('USD')) return Promise.resolve();
  if (acc.quotedInDollars || acc.keptInQuote) { S.crossVia = ''; S.crossNeeds = ''; return Promise.resolve(); }
  return askRate('cross', q, force);
}

export function refreshCoinRate(force) {
  const acc = S.acc;
  if (!acc || !acc.inCoin) return Promise.resolve();
  if (acc.pricesOwnCoin) { acc.coinRate = 0; return Promise.resolve(); }
  if (acc.keptInQuote) { S.coinNeeds = ''; return Promise.resolve(); }
  return askRate('coin', acc.currency, force);
}

// ---- the trade plan at a new moment ----

export function linesForThisMoment() {
  const had = !!S.plan;
  S.plan = null;
  S.linesOn = false;
  if (had) {
    const sl = $('#tkSL'), tp = $('#tkTP');
    if (sl) sl.value = '';
    if (tp) tp.value = '';
  }
  const acc = S.acc;
  if (acc && acc.bid > 0 && S.inst) {
    const d = S.inst.digits ?? 5;
    const text = (acc.bid * (S.inst.point || 1)).toFixed(d);
    for (const id of ['#tkPrice', '#cxPrice']) { const f = $(id); if (f) f.value = text; }
  }
  repaint.ticket();
}

// ---- marks on the chart ----

let markCache = { acc: null, open: null, closed: null, no: -1, nc: -1, list: [], time: NaN, shown: [] };

export function markersOf(acc) {
  if (!acc) return [];
  const c = markCache;
  if (c.acc !== acc || c.open !== acc.open || c.closed !== acc.closed || c.no !== acc.open.length || c.nc !== acc.closed.length) {
    const list = [];
    const seen = new Set();
    for (const p of acc.open.concat(acc.closed)) {
      const k = p.openTime + ':' + p.open + ':' + p.side;
      if (seen.has(k)) continue;
      seen.add(k);
      list.push({ t: p.openTime, price: p.open, kind: 'in', side: p.side, profit: 0 });
    }
    for (const p of acc.closed) if (p.closeTime) list.push({ t: p.closeTime, price: p.close, kind: 'out', side: p.side, profit: p.profit });
    markCache = { acc, open: acc.open, closed: acc.closed, no: acc.open.length, nc: acc.closed.length, list, time: NaN, shown: list };
  }
  const m = markCache;
  if (m.time !== acc.time) {
    m.time = acc.time;
    m.shown = m.list.some((x) => x.t > acc.time) ? m.list.filter((x) => x.t <= acc.time) : m.list;
  }
  return m.shown;
}

// ---- challenges ----

const propRun = () => proprun.current();
export function challengeRunning() {
  const p = propRun();
  return !!S.challenge || !!(p && p.running && p.running());
}
export function challengePresent() {
  const p = propRun();
  return challengeRunning() || !!(p && p.present && p.present());
}
export function challengeHoldsTime({ held = false } = {}) {
  if (challengeRunning()) {
    toast(S.challenge ? t('A shared challenge is being played. Play it to its end first.') : t('A challenge is running. End it first, then move the replay to another moment.'), 6000, 'refuse');
    return true;
  }
  return !!held && challengeui.sessionNotBack();
}

// ---- the watch on slowness ----

function facts() {
  const n = globalThis.navigator || {};
  const acc = S.acc;
  return {
    version: S.version || '?',
    when: new Date().toISOString(),
    memory: n.deviceMemory ? n.deviceMemory + ' GB (approx)' : 'not reported',
    cores: n.hardwareConcurrency || 'not reported',
    screen: globalThis.screen ? `${screen.width} x ${screen.height} at ${globalThis.devicePixelRatio || 1}x` : '?',
    window: `${globalThis.innerWidth || 0} x ${globalThis.innerHeight || 0}`,
    language: n.language || '?',
    browser: n.userAgent || '?',
    chart: S.inst ? `${S.inst.symbol} ${S.tf}, ${chart.all.length} candles, ${(chart.indicators || []).length} indicators` : 'none open',
    trades: acc ? `${acc.closed.length} closed, ${acc.open.length} open` : 'no account',
  };
}

export function openDiagnostics() {
  return diag.openOverlay({
    api,
    flush: log.flush,
    facts,
    heldEvents: log.held || log.events,
  });
}

if (globalThis.document) {
  diag.watch();
  globalThis.document.addEventListener('keydown', (e) => {
    if (!(e.ctrlKey && e.shiftKey)) return;
    const k = String(e.code === 'KeyD' ? 'd' : e.key || '').toLowerCase();
    if (k !== 'd') return;
    e.preventDefault();
    openDiagnostics();
  });
  void keep; void ctxChart;
}
