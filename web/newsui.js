// The news card: opened from a release's flag on the chart, it tells when the release is, how the
// market moved after the last releases of its kind, and moves the replay to just before it.
// Calendar texts are set as text, never as markup.
import { S, chart } from './state.js';
import { api } from './data.js';
import { t, tf, plural, language } from './i18n.js';
import { toast, retranslate } from './dom.js';
import { faNum, ltr, stampDate, stampTime } from './fmt.js';
import * as news from './news.js';
import * as clock from './clock.js';
import * as live from './live.js';
import * as log from './log.js';
import { registerNewsTexts } from './news_fa.js';

export const BEFORE = 1800;
export const HOUR = 3600;
const OUTSIDE = "That moment is outside this market's history.";
const MINUS = '\u2212';

let card = null;
let asking = 0;
let openWidth = 0;

registerNewsTexts();
chart.onNews = (e, x, y) => openNewsCard(e, x, y);

const hasPips = (inst) => inst.digits === 3 || inst.digits === 5;

export function said(points, inst) {
  const v = hasPips(inst) ? Math.abs(points) * inst.point / (inst.point * 10) : Math.abs(points) * inst.point;
  return faNum(v.toFixed(hasPips(inst) ? 1 : Math.min(inst.digits, 2)));
}
export function signed(points, inst) {
  const a = said(points, inst);
  return (points > 0 ? '+' : points < 0 ? MINUS : '') + a;
}
export function unit(inst) { return hasPips(inst) ? t('pips') : ''; }

export function until(sec) {
  const d = Math.floor(sec / 86400), h = Math.floor((sec % 86400) / 3600), m = Math.floor((sec % 3600) / 60);
  // each count by the one plural rule, the two joined
  const days = () => plural(d, '{d} day', '{d} days', { d: faNum(d) });
  const hours = () => plural(h, '{h} hour', '{h} hours', { h: faNum(h) });
  const minutes = (k) => plural(k, '{m} minute', '{m} minutes', { m: faNum(k) });
  if (d) return tf('{a} and {b}', { a: days(), b: hours() });
  if (h) return tf('{a} and {b}', { a: hours(), b: minutes(m) });
  return minutes(Math.max(1, m));
}

// How the market moved after one release, in points; null when the minutes do not show it.
export async function measure(symbol, at) {
  const b = await api.bars(symbol, 'M1', { from: at - 300, limit: 70 });
  const n = b ? (b.n ?? (b.t ? b.t.length : 0)) : 0;
  if (!n) return null;
  let base = null, c15 = null, c60 = null, hi = -Infinity, lo = Infinity;
  for (let i = 0; i < n; i++) {
    const bt = b.t[i];
    if (bt < at) { base = b.c[i]; continue; }
    if (bt >= at + HOUR) break;
    if (base === null) base = b.o[i];
    hi = Math.max(hi, b.h[i]);
    lo = Math.min(lo, b.l[i]);
    if (bt < at + 900) c15 = b.c[i];
    c60 = b.c[i];
  }
  if (base === null || c60 === null) return null;
  return { m15: (c15 ?? base) - base, m60: c60 - base, range: hi - lo };
}

function el(tag, cls, text) {
  const x = document.createElement(tag);
  if (cls) x.className = cls;
  if (text !== undefined) x.textContent = text;
  return x;
}

function dateCell(e) { return el('td', 'figs', ltr(faNum(stampDate(e.time)))); }

function waitingRow(e, text) {
  const tr = el('tr');
  tr.appendChild(dateCell(e));
  const td = el('td', 'nc-wait', text);
  td.colSpan = 3;
  tr.appendChild(td);
  return tr;
}

function finishedRow(e, r, inst) {
  if (!r) return waitingRow(e, t('No minutes for that day'));
  const tr = el('tr');
  tr.appendChild(dateCell(e));
  for (const v of [r.m15, r.m60]) tr.appendChild(el('td', 'figs ' + (v > 0 ? 'up' : v < 0 ? 'down' : ''), ltr(signed(v, inst))));
  tr.appendChild(el('td', 'figs', ltr(said(r.range, inst))));
  return tr;
}

export function summary(results, inst) {
  const got = results.filter(Boolean);
  if (got.length < 2) return '';
  const avg = got.reduce((s, r) => s + r.range, 0) / got.length;
  const up = got.filter((r) => r.m60 > 0).length;
  return plural(up, 'In the first hour the price moved {avg} {unit} on average, and ended higher {up} time out of {n}.', 'In the first hour the price moved {avg} {unit} on average, and ended higher {up} times out of {n}.', {
    avg: '<b>' + ltr(said(avg, inst)) + '</b>', unit: unit(inst), up: '<b>' + faNum(up) + '</b>', n: '<b>' + faNum(got.length) + '</b>',
  });
}

async function fill(past, inst) {
  const gen = ++asking;
  const here = card;
  const rows = here.querySelectorAll('.nc-table tbody tr');
  const results = [];
  for (let i = 0; i < past.length; i++) {
    let r = null;
    try { r = await measure(inst.symbol, past[i].time); } catch (err) { log.failed('news', 'the minutes after a release could not be read', err); }
    if (gen !== asking || card !== here) return;
    results.push(r);
    rows[i].replaceWith(finishedRow(past[i], r, inst));
  }
  const sum = here.querySelector('.nc-sum');
  if (sum) sum.innerHTML = summary(results, inst);
}

function outside(ev) { if (card && !card.contains(ev.target)) closeNewsCard(); }
function onKey(ev) {
  if (card && ev.key === 'Escape') { ev.preventDefault(); ev.stopPropagation(); closeNewsCard(); }
}
function onResize() { if (card && globalThis.innerWidth !== openWidth) closeNewsCard(); }

export function closeNewsCard() {
  asking++;
  if (card) card.remove();
  card = null;
  document.removeEventListener('pointerdown', outside, true);
  document.removeEventListener('keydown', onKey, true);
  globalThis.removeEventListener('resize', onResize);
}

export function openNewsCard(e, x, y) {
  closeNewsCard();
  const inst = S.inst;
  if (!inst || !e) return;
  const now = S.live ? Date.now() / 1000 : S.now;
  const ahead = e.time > now;
  const past = news.previous(e, 6);

  const c = el('div', 'clockcard newscard card pop');
  c.id = 'newsCard';
  c.setAttribute('role', 'dialog');
  c.setAttribute('aria-modal', 'true');
  c.style.position = 'fixed';
  c.style.zIndex = '60';
  c.appendChild(el('h4', '', e.full || e.title || ''));
  const when = el('div', 'nc-when');
  when.appendChild(el('span', 'figs', ltr(faNum(stampDate(e.time) + '  ' + stampTime(e.time)))));
  if (e.country) { when.appendChild(document.createTextNode(' · ')); when.appendChild(el('span', '', ltr(String(e.country)))); }
  if (ahead) when.appendChild(document.createTextNode(' · ' + tf('in {left}', { left: until(e.time - now) })));
  c.appendChild(when);
  if (past.length) {
    c.appendChild(el('div', 'nc-label', tf('The last times on {symbol}', { symbol: ltr(inst.symbol) })));
    const table = el('table', 'nc-table');
    const head = el('tr');
    for (const h of ['Date', '15 min', '1 hour', 'Hour range']) head.appendChild(el('th', '', t(h)));
    table.appendChild(el('thead')).appendChild(head);
    const body = table.appendChild(el('tbody'));
    for (const p of past) body.appendChild(waitingRow(p, t('Reading…')));
    c.appendChild(table);
    if (hasPips(inst)) c.appendChild(el('p', 'cz-note', t('Moves in pips, from the last price before the release.')));
    c.appendChild(el('p', 'nc-sum'));
  } else {
    c.appendChild(el('p', 'nc-wait', t('No earlier release of this kind in the calendar yet.')));
  }
  let button = null;
  const start = e.time - BEFORE;
  if (start >= inst.first && start <= inst.last) {
    const row = el('div', 'cz-row row');
    button = el('button', 'primary', t('Practise this moment'));
    button.type = 'button';
    button.addEventListener('click', () => practise(e.time));
    row.appendChild(button);
    c.appendChild(row);
  }
  document.body.appendChild(c);
  card = c;
  openWidth = globalThis.innerWidth;
  const r = c.getBoundingClientRect();
  c.style.left = Math.max(8, Math.min(x - r.width / 2, innerWidth - r.width - 8)) + 'px';
  c.style.top = Math.max(8, Math.min(y - r.height - 14, innerHeight - r.height - 8)) + 'px';
  document.addEventListener('pointerdown', outside, true);
  document.addEventListener('keydown', onKey, true);
  globalThis.addEventListener('resize', onResize);
  if (language() !== 'en') retranslate(c);
  if (button) button.focus();
  if (past.length) fill(past, inst).catch((err) => log.failed('news', 'the earlier releases could not be shown', err));
}

export function practise(at) {
  const inst = S.inst;
  if (!inst) return;
  if (clock.challengeHoldsTime({ held: true })) return;
  const target = at - BEFORE;
  if (target < inst.first || target > inst.last) { toast(t(OUTSIDE), 5000); return; }
  closeNewsCard();
  if (S.live) live.stopLive();
  clock.pause();
  clock.seek(target).catch((err) => log.failed('news', 'the replay could not move to the release', err));
}

export function _cardForTests() { return card; }
