// The blind review, driven from the analysis window: moments of the person's own history are shown
// on the main chart with the dates hidden, the person says what they would do, and at the end
// their market, replay time and simulated account come back and the review card says how often the
// answers repeated what they did then. Every wait is followed by a check that the same review is
// still running, so a stop or a new review makes an older step give up.
import { S } from './state.js';
import { api, periodStart, tfSeconds } from './data.js';
import { t, tf } from './i18n.js';
import { escapeHtml as esc, faNum, ltr } from './fmt.js';
import { $, toast, retranslate } from './dom.js';
import * as log from './log.js';
import { declare } from './hooks.js';
import * as clock from './clock.js';
import * as market from './market.js';
import * as repaint from './repaint.js';
import { closeModals } from './windows.js';
import { signedMoneyOf } from './money.js';
import * as R from './review.js';

const LAST_OPEN = 4102444800;
const MOST_POOL = 1000;
const NOT_KEPT = 'This review could not be kept for next time.';

// The analysis window hands in its reopening and the positions of its scope before the tag filter.
const hooks = declare('analysisui_review', { reopen: async () => {}, scopeAll: () => [] });

let preparing = false;
const num = (v) => { const n = Number(v); return Number.isFinite(n) ? n : 0; };
const instOf = (symbol) => (S.instruments || []).find((i) => i.symbol === symbol) || null;

// The spans the person held something, per symbol: no moment without a trade may fall in or near one.
function heldSpans() {
  const out = [];
  const take = (p, symbol) => { if (symbol && num(p.openTime) > 0) out.push({ symbol, open: num(p.openTime), close: num(p.closeTime) > 0 ? num(p.closeTime) : null }); };
  for (const p of hooks.scopeAll() || []) take(p, p.symbol);
  for (const p of S.journal || []) take(p, p.symbol);
  const here = S.inst && S.inst.symbol;
  if (S.acc) for (const p of [...(S.acc.closed || []), ...(S.acc.open || [])]) take(p, p.symbol || here);
  return out;
}

async function barThere(symbol, at) {
  try {
    const bars = await api.bars(symbol, 'M1', { from: at, limit: 1 });
    return !!bars && bars.n > 0 && bars.t[0] === at;
  } catch (e) {
    log.noted('review', 'a moment could not be checked', e);
    return false;
  }
}

export async function startReview({ rand = Math.random } = {}) {
  const known = new Set((S.instruments || []).map((i) => i.symbol));
  const pool = (S.analysisTrades || []).filter((p) => num(p.openTime) >= 1 && num(p.openTime) <= LAST_OPEN && known.has(p.symbol)).slice(-MOST_POOL);
  if (!pool.length) { toast(t('No trades to review'), 0, 'refuse'); return false; }
  if (clock.challengeHoldsTime({ held: true })) return false;
  if (preparing) return false;
  preparing = true;
  try {
    const frame = S.tf, period = tfSeconds(frame);
    const held = heldSpans();
    const moments = pool.map((p) => ({ symbol: p.symbol, time: num(p.openTime), trade: p }));
    const symbols = [...new Set(pool.map((p) => p.symbol))];
    let found = 0;
    for (const symbol of symbols) {
      const inst = instOf(symbol);
      const times = await R.noTradeMoments({
        entries: pool.filter((p) => p.symbol === symbol).map((p) => ({ openTime: num(p.openTime), closeTime: num(p.closeTime) })),
        held: held.filter((h) => h.symbol === symbol),
        period, start: (x) => periodStart(x, frame), always: String(inst && inst.group || '').toLowerCase() === 'crypto',
        has: (at) => barThere(symbol, at), rand,
      });
      for (const at of times) moments.push({ symbol, time: at, trade: null });
      found += times.length;
    }
    S.review = {
      queue: R.shuffle(moments, rand), answers: [], current: null, tf: frame, symbols, wanted: pool.length, found, left: false,
      from: { symbol: S.inst ? S.inst.symbol : '', now: S.now, reopen: 'analysis', account: S.acc ? S.acc.serialise() : null },
    };
  } finally {
    preparing = false;
  }
  closeModals();
  await nextReview();
  return true;
}

function bar(show) {
  const el = $('#reviewBar');
  if (!el) return;
  if (!show) { el.classList.add('hidden'); return; }
  el.innerHTML = `<span id="reviewAsk">${esc(t('What do you do here?'))}</span><button id="revBuy" class="up">${esc(t('I buy'))}</button><button id="revSell" class="down">${esc(t('I sell'))}</button><button id="revOut">${esc(t('I stay out'))}</button><button id="revStop">${esc(t('Stop review'))}</button>`;
  el.classList.remove('hidden');
  retranslate(el);
}

export async function nextReview() {
  const r = S.review;
  if (!r) return;
  for (;;) {
    if (S.review !== r) return;
    if (!r.queue.length) { await endReview(); return; }
    const m = r.queue.shift();
    r.current = null;
    const inst = instOf(m.symbol);
    if (!inst || !(num(inst.bars) > 0)) continue;
    if (!S.inst || S.inst.symbol !== m.symbol) {
      bar(false);
      await market.selectSymbol(m.symbol, { quiet: true });
      r.left = true;
      if (S.review !== r) return;
      if (!S.inst || S.inst.symbol !== m.symbol) continue;
    }
    const account = r.left && m.symbol === r.from.symbol ? r.from.account : S.acc && S.acc.serialise();
    S.blind = true;
    try {
      await clock.seek(m.time, { quiet: true });
    } catch (e) {
      log.failed('review', 'a moment could not be shown', e);
      continue;
    }
    if (S.review !== r) return;
    if (account && S.acc && (!account.symbol || account.symbol === S.inst.symbol)) S.acc.restore(account);
    if (!m.trade && num(S.now) >= m.time + tfSeconds(r.tf)) { r.found -= 1; continue; }
    r.current = m;
    repaint.charts();
    repaint.panel();
    bar(true);
    return;
  }
}

function truth(m, answer) {
  if (!m.trade) {
    if (answer === 'out') return t('You had not traded here. Same as your answer.');
    return t(answer === 'buy' ? 'You had not traded here, but now you said you would buy.' : 'You had not traded here, but now you said you would sell.');
  }
  const money = ltr(faNum(signedMoneyOf(num(m.trade.profit), S.acc)));
  const same = R.same(m.trade, answer);
  if (R.sideOf(m.trade) === 'buy') return tf(same ? 'You bought here, and the trade closed at {money}. Same as your answer.' : 'You bought here, and the trade closed at {money}. Your answer was different.', { money });
  return tf(same ? 'You sold here, and the trade closed at {money}. Same as your answer.' : 'You sold here, and the trade closed at {money}. Your answer was different.', { money });
}

export async function answerReview(answer) {
  const r = S.review;
  if (!r || !r.current) return;
  const m = r.current;
  r.current = null;
  r.answers.push({ entry: !!m.trade, side: m.trade ? R.sideOf(m.trade) : null, answer, tag: m.trade ? String(m.trade.tag || '') : '' });
  toast(truth(m, answer), 3500);
  await nextReview();
}

export async function endReview() {
  const r = S.review;
  if (!r) return;
  S.review = null;
  S.blind = false;
  bar(false);
  try {
    if (r.from.symbol) {
      if (!S.inst || S.inst.symbol !== r.from.symbol) { await market.selectSymbol(r.from.symbol, { quiet: true }); r.left = true; }
      const account = r.left ? r.from.account : S.acc && S.acc.serialise();
      await clock.seek(r.from.now, { quiet: true });
      if (account && S.acc) S.acc.restore(account);
    }
  } catch (e) {
    log.failed('review', 'the market and time before the review were not put back', e);
  }
  repaint.charts();
  repaint.panel();
  await hooks.reopen();
  if (r.answers.length) await reportReview(r);
}

export function stopReview() {
  const r = S.review;
  if (!r) return Promise.resolve();
  r.queue = [];
  return endReview();
}

const newKey = (when) => when.toString(36) + '-' + Math.random().toString(36).slice(2, 8);

export async function reportReview(r) {
  const res = R.tally(r.answers);
  res.wanted = r.wanted;
  res.found = r.found;
  const when = Date.now();
  const rec = R.record(res, { when, symbols: r.symbols, tf: r.tf, wanted: r.wanted, found: r.found });
  let value = {};
  try {
    const answer = await api.doc('reviews');
    if (answer && answer.value && typeof answer.value === 'object') value = answer.value;
  } catch (e) { log.failed('review', 'the earlier reviews were not read', e); }
  const key = newKey(when);
  try {
    await api.setDoc('reviews', { [key]: { ...rec, ed: true } });
  } catch (e) {
    log.failed('review', 'the review was not kept', e);
    toast(t(NOT_KEPT), 0, 'refuse');
  }
  const list = R.kept({ ...value, [key]: rec });
  R.showReviewCard(res, list, list.indexOf(rec));
  $('#rcAgain')?.addEventListener('click', () => { startReview().catch((e) => log.failed('review', 'the review did not start', e)); }, { once: true });
}

// The review bar's buttons, wired once.
let wired = false;
export function wireReviewBar() {
  if (wired) return;
  wired = true;
  $('#reviewBar')?.addEventListener('click', (e) => {
    const b = e.target.closest('button');
    if (!b) return;
    const fail = (err) => log.failed('review', 'the review did not go on', err);
    if (b.id === 'revBuy') answerReview('buy').catch(fail);
    else if (b.id === 'revSell') answerReview('sell').catch(fail);
    else if (b.id === 'revOut') answerReview('out').catch(fail);
    else if (b.id === 'revStop') stopReview().catch(fail);
  });
}
