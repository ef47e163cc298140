// The blind review's counting and its choice of moments: how often the person's answers at moments
// of their own history (dates hidden) repeat what they did then, entries and places without a trade
// alike, and what that says. The review card's markup is made here too; the driving lives in the
// analysis window.
import { t, tf, plural, language } from './i18n.js';
import { escapeHtml, faNum, pct as pctText } from './fmt.js';
import { $, retranslate } from './dom.js';
import { registerJournalTexts } from './journal_fa.js';

registerJournalTexts();

export const ENOUGH = 10;
export const SETUP_ENOUGH = 5;
export const HIGH = 70;
export const CLEAR_BARS = 20;
export const SHOWN = 5;
const DAY = 86400;

export function pct(p) { return p && p.n ? Math.round(p.m * 100 / p.n) : 0; }
export function sideOf(trade) { return trade.side > 0 ? 'buy' : 'sell'; }
export function same(trade, answer) { return trade ? answer === sideOf(trade) : answer === 'out'; }

export function shuffle(list, rand = Math.random) {
  const out = list.slice();
  for (let i = out.length - 1; i > 0; i--) {
    const j = Math.floor(rand() * (i + 1));
    const x = out[i]; out[i] = out[j]; out[j] = x;
  }
  return out;
}

export function tally(answers) {
  const entries = { n: 0, m: 0, opposite: 0, out: 0 }, notrade = { n: 0, m: 0, buy: 0, sell: 0 };
  const setups = new Map();
  for (const a of answers || []) {
    if (a.entry) {
      const hit = a.answer === a.side;
      entries.n++;
      if (hit) entries.m++; else if (a.answer === 'out') entries.out++; else entries.opposite++;
      const tag = a.tag || '';
      const row = setups.get(tag) || { tag, n: 0, m: 0 };
      row.n++;
      if (hit) row.m++;
      setups.set(tag, row);
    } else {
      notrade.n++;
      if (a.answer === 'out') notrade.m++; else if (a.answer === 'buy') notrade.buy++; else notrade.sell++;
    }
  }
  // one locale for the order, so it is the same on every machine
  const rows = [...setups.values()].sort((a, b) => (a.tag === '') - (b.tag === '') || b.n - a.n || a.tag.localeCompare(b.tag, 'en'));
  return { entries, notrade, all: { n: entries.n + notrade.n, m: entries.m + notrade.m }, setups: rows };
}

export function reading(r) {
  if (r.entries.n < ENOUGH || r.notrade.n < ENOUGH) return 'few';
  const e = pct(r.entries) >= HIGH, o = pct(r.notrade) >= HIGH;
  return e && o ? 'both' : e ? 'entries' : o ? 'notrade' : 'neither';
}

export function gap(r) { return Math.abs(pct(r.entries) - pct(r.notrade)); }

export function record(r, { when, symbols, tf: frame, wanted, found }) {
  return {
    when, symbols: [...(symbols || [])], tf: frame,
    all: { n: r.all.n, m: r.all.m },
    entries: { n: r.entries.n, m: r.entries.m, opposite: r.entries.opposite, out: r.entries.out },
    notrade: { n: r.notrade.n, m: r.notrade.m, buy: r.notrade.buy, sell: r.notrade.sell, wanted, found },
    setups: r.setups.map((s) => ({ tag: s.tag, n: s.n, m: s.m })),
  };
}

export function kept(doc) {
  const out = [];
  if (!doc || typeof doc !== 'object') return out;
  for (const v of Object.values(doc)) {
    if (v && typeof v === 'object' && Number.isFinite(v.when) && v.all && v.entries && v.notrade) out.push(v);
  }
  return out.map((v, i) => [v, i]).sort((a, b) => a[0].when - b[0].when || a[1] - b[1]).map((x) => x[0]);
}

export function change(list, now) {
  const i = list.indexOf(now);
  if (i <= 0) return null;
  return pct(now.all) - pct(list[i - 1].all);
}

// ---- moments without a trade

const weekend = (t) => { const d = new Date(t * 1000).getUTCDay(); return d === 0 || d === 6; };

// Seconds of open market between two times: the weekend days wholly between them do not count.
export function openSeconds(a, b, always) {
  const lo = Math.min(a, b), hi = Math.max(a, b);
  let span = hi - lo;
  if (always) return span;
  const first = Math.floor(lo / DAY) + 1, last = Math.floor(hi / DAY) - 1;
  for (let d = first; d <= last; d++) { const w = ((d + 4) % 7 + 7) % 7; if (w === 0 || w === 6) span -= DAY; }
  return span;
}

export async function noTradeMoments({ entries, held, period, start, always = false, has, rand = Math.random, tries }) {
  const want = (entries || []).length;
  if (!want || !(period > 0)) return [];
  const from = Math.min(...entries.map((e) => e.openTime));
  const to = Math.max(...entries.map((e) => e.closeTime || e.openTime));
  const offsets = entries.map((e) => Math.max(0, Math.min(period - 60, Math.floor((e.openTime - start(e.openTime)) / 60) * 60)));
  const clear = CLEAR_BARS * period;
  const budget = tries != null ? tries : want * 12 + 24;
  const spans = (held || []).map((h) => ({ open: h.open, close: h.close == null ? Infinity : h.close })).sort((a, b) => a.open - b.open);
  const opens = spans.map((s) => s.open);
  const reachMax = [];
  for (let i = 0; i < spans.length; i++) reachMax.push(Math.max(i ? reachMax[i - 1] : -Infinity, spans[i].close));
  const upTo = (x) => { let lo = 0, hi = opens.length; while (lo < hi) { const m = (lo + hi) >> 1; if (opens[m] <= x) lo = m + 1; else hi = m; } return lo; };
  const inside = (x) => { const k = upTo(x) - 1; return k >= 0 && reachMax[k] >= x; };
  const reach = 2 * clear + 4 * DAY;
  const near = (x) => {
    for (let k = upTo(x - reach - 1); k < opens.length && opens[k] <= x + reach; k++) {
      if (openSeconds(opens[k], x, always) < clear) return true;
    }
    return false;
  };
  const claimed = new Set(), out = [];
  for (let i = 0; i < budget && out.length < want; i++) {
    const bar = start(from + rand() * (to - from));
    const at = bar + offsets[Math.floor(rand() * offsets.length)];
    if (at < from || at > to || claimed.has(bar)) continue;
    if (!always && weekend(at)) continue;
    if (inside(at) || near(at)) continue;
    claimed.add(bar);
    if (await has(at)) out.push(at);
  }
  return out;
}

// ---- the review card

const SAYS = {
  both: 'Your entries follow a rule: you found the places you had entered again, and where you had not traded, you stayed out this time too.',
  entries: 'You found your entries again, but at many places where you had not traded, this time you said you would enter. So your entries may be less deliberate than you think.',
  notrade: 'You recognised the places where you had not traded, but did not recognise many of your own entries. The rule you think you follow may not be what you actually do.',
  neither: 'You found neither your entries nor the places where you had not traded. For now you enter more by feel than by a steady rule.',
};

const n = (v) => faNum(v);
const esc = escapeHtml;

function dayOf(when, today) {
  const d = new Date(when);
  if (!Number.isFinite(d.getTime())) return '—';
  if (Math.floor(when / 86400000) === Math.floor(today / 86400000)) return t('Today');
  return d.toLocaleDateString(language() === 'fa' ? 'fa-IR-u-ca-gregory' : 'en-GB', { day: 'numeric', month: 'short', timeZone: 'UTC' });
}

function dots(list) { return `<div class="rcdots">${list.map(([cls, k]) => `<i class="${cls}"></i>`.repeat(k)).join('')}</div>`; }
function legend(list) { return `<div class="rclegend">${list.map(([cls, k, text]) => `<span><i class="${cls}"></i>${esc(t(text))} <b>${n(k)}</b></span>`).join('')}</div>`; }

export function reviewCardHtml(res, list, at, today = Date.now()) {
  const read = reading(res);
  const few = read === 'few';
  const e = res.entries, o = res.notrade;
  const verdict = few
    ? `<p class="rcsay">${esc(t('Too early to draw a conclusion.'))}</p><p class="rchint">${esc(tf('A conclusion you can rely on needs at least {min} entries and {min} places without a trade. This time there were {a} entries and {b} places without a trade.', { min: n(ENOUGH), a: n(e.n), b: n(o.n) }))}</p>`
    : `<p class="rcsay">${esc(t(SAYS[read]))}</p>`;
  const sub = plural(res.all.n, 'You saw {n} moment without dates: {a} where you had entered, {b} where you had not traded.', 'You saw {n} moments without dates: {a} where you had entered, {b} where you had not traded.', { n: n(res.all.n), a: n(e.n), b: n(o.n) });
  const setups = res.setups.map((s) => {
    const faint = s.n < SETUP_ENOUGH;
    const name = s.tag ? `<bdi data-raw>${esc(s.tag)}</bdi>` : esc(t('No tag'));
    const count = esc(tf(s.n === 1 ? '{n} entry' : '{n} entries', { n: n(s.n) }));
    return `<div class="rcsetup${faint ? ' faint' : ''}"><span class="rcname">${name}</span>`
      + (faint ? `<span class="rcfew">${esc(t('Too few yet'))}</span>` : `<span class="rcbar"><i style="width:${pct(s)}%"></i></span><b>${esc(pctText(n(pct(s))))}</b>`)
      + `<span class="rccount">${count}</span></div>`;
  }).join('');
  const now = list[at];
  const d = now ? change(list, now) : null;
  const since = d == null ? '' : d > 0 ? plural(d, '{d} point better than last time', '{d} points better than last time', { d: n(d) }) : d < 0 ? plural(-d, '{d} point lower than last time', '{d} points lower than last time', { d: n(-d) }) : t('The same as last time');
  const shown = at >= 0 ? list.slice(Math.max(0, at - SHOWN + 1), at + 1) : [];
  const history = shown.length > 1
    ? `<div class="rchist">${shown.map((r) => `<div class="rccell${r === now ? ' now' : ''}"><span>${esc(dayOf(r.when, today))}</span><b>${esc(pctText(n(pct(r.all))))}</b><small>${esc(pctText(n(pct(r.entries))))} · ${esc(pctText(n(pct(r.notrade))))}</small></div>`).join('')}</div>`
    : `<p class="rchint">${esc(t('This is your first review. From the next one on, the results line up here so you can see whether you are getting more consistent.'))}</p>`;
  const html = `<div class="rctop"><div class="rcall"><span>${esc(t('In all'))}</span><b>${esc(pctText(n(pct(res.all))))}</b><small>${esc(plural(res.all.n, '{k} of your {n} answer matched what you had done.', '{k} of your {n} answers matched what you had done.', { k: n(res.all.m), n: n(res.all.n) }))}</small></div><div class="rcverdict">${verdict}</div></div>`
    + `<div class="rccols"><div class="rccol"><h4>${esc(t('Where you had entered'))}</h4><b>${esc(pctText(n(pct(e))))}</b><small>${esc(tf('At {k} of {a}, you named the side you had taken then.', { k: n(e.m), a: n(e.n) }))}</small>`
    + dots([['on', e.m], ['ring', e.opposite], ['dim', e.out]])
    + legend([['on', e.m, 'Same side as before'], ['ring', e.opposite, 'The other side'], ['dim', e.out, 'You said you would stay out']])
    + `<h5>${esc(t('Each setup on its own'))}</h5>${setups}<p class="rchint">${esc(tf('A setup with fewer than {min} entries cannot be judged yet.', { min: n(SETUP_ENOUGH) }))}</p></div>`
    + `<div class="rcgap">${esc(tf('{d}% apart', { d: n(gap(res)) }))}</div>`
    + `<div class="rccol"><h4>${esc(t('Where you had not traded'))}</h4><b>${esc(pctText(n(pct(o))))}</b><small>${esc(tf('At {k} of {b}, you said you would stay out.', { k: n(o.m), b: n(o.n) }))}</small>`
    + dots([['on', o.m], ['ring', o.buy], ['dim', o.sell]])
    + legend([['on', o.m, 'You said you would stay out'], ['ring', o.buy, 'You said you would buy'], ['dim', o.sell, 'You said you would sell']])
    + (res.found != null && res.wanted != null && res.found < res.wanted ? `<p class="rchint">${esc(plural(res.found, 'Only {b} place without a trade could be found, not {a}.', 'Only {b} places without a trade could be found, not {a}.', { b: n(res.found), a: n(res.wanted) }))}</p>` : '')
    + `<p class="rchint">${esc(t('Every “I buy” or “I sell” in this column is a place where you had not traded then, but now say you would enter.'))}</p></div></div>`
    + `<h4>${esc(t('Earlier reviews'))}</h4>${since ? `<p class="rcsince">${esc(since)}</p>` : ''}${history}`
    + `<p class="rchint">${esc(t('“Matched” means: where you had entered, you named the same side; and where you had not traded, you said you would stay out.'))}</p>`;
  return { few, sub, html };
}

export function showReviewCard(res, list, at) {
  const box = $('#reviewCard'), body = $('#reviewBody');
  if (!box || !body) return;
  const { few, sub, html } = reviewCardHtml(res, list, at);
  box.querySelector('.sheet')?.classList.toggle('isfew', few);
  const head = box.querySelector('header b');
  if (head) head.textContent = t('Blind review report');
  body.innerHTML = `<p id="rcSub" class="rcsub"></p><div class="rcbody">${html}</div><div class="rcfoot"><button class="primary" id="rcAgain">${esc(t('Start another review'))}</button></div>`;
  body.querySelector('#rcSub').textContent = sub;
  box.classList.remove('hidden');
  retranslate(body);
  body.scrollTop = 0;
}
