// The share-card window (#cardMake): a phone story's picture of the analysis or of the journal,
// in English or Persian, copied, saved beside the screenshots or handed to Telegram. The card's
// data is made here in the card's language; storycard draws it.
import { S } from './state.js';
import { api } from './data.js';
import { t, tf, plural, counted, language, inLanguage } from './i18n.js';
import { escapeHtml, shortMoney, stampDate, pct as pctText } from './fmt.js';
import { $, toast, retranslate } from './dom.js';
import { serverSaid } from './account.js';
import * as log from './log.js';
import { moneyOf, lostOf, grouped } from './money.js';
import * as J from './journal.js';
import * as A from './analysis.js';
import * as journalui from './journalui.js';
import * as Scope from './journal_scope.js';
import { draw, drawJournal, faDigits } from './storycard.js';

export { faDigits } from './storycard.js';

const esc = escapeHtml;
const LRI = '\u2066', PDI = '\u2069', FSI = '\u2068';
const MINUS = '\u2212';
const CLIP_WAIT_MS = 3000;
const num = (v) => { const n = Number(v); return Number.isFinite(n) ? n : 0; };
const DAY = /^\d{4}-\d{2}-\d{2}$/;
const WEEKDAYS = ['Su', 'Mo', 'Tu', 'We', 'Th', 'Fr', 'Sa'];
const MADE_IN = 'Made with Pelorin, the backtesting and practice app';

export const CARD = { trades: [], count: 0, from: 'analysis', lang: 'en', url: '', saved: '' };
let apps = null, drawing = 0;

// A figure as the card writes it: Persian digits and the Persian per cent sign, kept left to right
// in a Persian card, as the page writes them.
const fig = (s) => (language() === 'fa' ? LRI + faDigits(s).replace(/%/g, '\u066a') + PDI : String(s));
// A count as a figure, its thousands grouped as the card's money is.
const countFig = (n) => fig(Number.isInteger(n) ? grouped(n) : n);
const strip = (html) => String(html).replace(/<[^>]*>/g, '').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&amp;/g, '&');
const money = (v) => moneyOf(v, S.acc);
const minus = (s) => String(s).replace(/^-/, MINUS);

function theme(name) {
  const doc = globalThis.document;
  const v = doc && globalThis.getComputedStyle ? getComputedStyle(doc.documentElement).getPropertyValue('--' + name).trim() : '';
  return /^#[0-9a-fA-F]{6}$/.test(v) ? v : '#888888';
}

function symbolOf(trades) { return symbolNamed([...new Set(trades.map((p) => p.symbol).filter(Boolean))]); }

function symbolNamed(all) {
  if (all.length === 1) return all[0];
  return all.length ? tf('{n} instruments', { n: countFig(all.length) }) : t('Practice');
}

export function cardData(trades, { tag = '' } = {}) {
  const n = trades.length;
  const s = J.summarise(trades, J.startOf(trades, S.acc && S.acc.startBalance));
  const v = A.analysisVerdict(trades, s, { money });
  const shape = A.traderShape(trades, s);
  const pf = s.profitFactor === Infinity ? 3 : num(s.profitFactor);
  const q = A.sqn(trades), k = A.kellyPct(s);
  const net = num(s.net);
  let kelly = t('needs stops');
  if (k != null) kelly = t('Kelly {pct}%').replace(/\{pct\}\s*([%\u066a])/, (m, sign) => LRI + (language() === 'fa' ? faDigits(k.toFixed(1)) : k.toFixed(1)) + sign + PDI);
  const curve = A.equityCurve(trades);
  const clamp = (x) => Math.max(0, Math.min(1, Number.isFinite(x) ? x : 0));
  return {
    symbol: symbolOf(trades),
    when: plural(n, '{n} trade', '{n} trades', { n: countFig(n) }) + (tag ? ' · ' + FSI + tag + PDI : ''),
    eyebrow: n === 1 ? t('what this one trade says') : tf('what these {n} trades say', { n: counted(n) }),
    head: strip(v.head), body: strip(v.body),
    chips: v.chips.slice(0, 2).map((c) => strip(c.html)),
    curve,
    shapeTitle: t('What kind of trader this record makes you'), shapeSub: t('six things it measured'), shapeSay: strip(A.shapeSay(shape)),
    shape: shape.map((a) => ({ label: t(a.key), v: a.v })),
    dials: [
      { label: t('Net'), value: fig(money(net)), tone: lostOf(net, S.acc) ? theme('down') : theme('up'), note: plural(n, 'over {n} trade', 'over {n} trades', { n: counted(n) }), frac: clamp((pf - 1) / 2) },
      { label: t('Win rate'), value: fig(Math.round(num(s.winRate)) + '%'), tone: theme('accent'), note: tf('{a} of {b}', { a: countFig(s.wins || 0), b: countFig(n) }), frac: clamp(num(s.winRate) / 100) },
      { label: t('Max drawdown'), value: fig(num(s.maxDrawdownPct).toFixed(1) + '%'), tone: theme('down'), note: plural(A.underwater(trades).longest, '{n} trade under water', '{n} trades under water', { n: countFig(A.underwater(trades).longest) }), frac: clamp(Math.min(1, num(s.maxDrawdownPct) / 25)) },
      { label: t('Quality'), value: q == null ? '—' : fig(q.toFixed(2)), tone: theme('gold'), note: kelly, frac: q == null ? 0 : clamp(Math.min(1, q / 4)) },
    ],
    madeIn: t(MADE_IN),
  };
}

// A day is green unless it lost and its short figure shows it.
const green = (v) => !(v < 0 && /[1-9]/.test(shortMoney(v)));
const signedShort = (v) => { const m = shortMoney(Math.abs(v)); return /[1-9]/.test(m) ? (v < 0 ? MINUS : '+') + m : m; };

// What the journal card pictures of its positions: { n (how many), symbols, sum (their summary),
// byDay (each UTC day's net of their rows) }. The days add the rows in the order the positions hold
// them, so a day's net is the same to the last digit however the facts were made.
export function journalFacts(ps) {
  const byDay = new Map(), day = dayOf();
  for (const r of J.moneyRows(ps)) addDay(byDay, day, r);
  return { n: ps.length, symbols: [...new Set(ps.map((p) => p.symbol).filter(Boolean))], sum: J.summarise(ps), byDay };
}

// The same facts of ROWS (the filtered rows of the journal, ascending by close time) whose
// positions number TRADES and sum up to SUM, without joining them: rows of one position are added
// where its last row stands, oldest first, as `positions` holds them. Steps, for a slice at a time.
export function* journalFactSteps(rows, trades, sum) {
  const STEP = 4096;
  // Only a row whose ticket stands more than once (or that has none) can share its position with
  // another row; the others are positions of their own, and need no key made.
  const tickets = new Map(), symbols = new Set();
  for (let i = 0; i < rows.length; i++) {
    if (i % STEP === STEP - 1) yield;
    const r = rows[i];
    if (r.ticket != null && r.ticket !== '') { const k = ticketKey(r.ticket); tickets.set(k, (tickets.get(k) || 0) + 1); }
    if (r.symbol) symbols.add(r.symbol);
  }
  const keys = new Array(rows.length), last = new Map();
  for (let i = 0; i < rows.length; i++) {
    if (i % STEP === STEP - 1) yield;
    const r = rows[i];
    if (r.ticket != null && r.ticket !== '' && tickets.get(ticketKey(r.ticket)) === 1) continue;
    const k = J.positionKey(r);
    keys[i] = k;
    last.set(k, i);
  }
  // the earlier rows of positions closed in parts, waiting for their last row
  const before = new Map();
  for (const [k, i] of last) before.set(k, i);
  for (let i = 0; i < rows.length; i++) {
    const k = keys[i];
    if (k === undefined || last.get(k) === i) continue;
    const list = before.get(k);
    if (typeof list === 'number') before.set(k, [i]); else list.push(i);
  }
  yield;
  const byDay = new Map(), day = dayOf();
  for (let i = 0; i < rows.length; i++) {
    if (i % STEP === STEP - 1) yield;
    const k = keys[i];
    if (k !== undefined) {
      if (last.get(k) !== i) continue;
      const earlier = before.get(k);
      if (typeof earlier !== 'number') for (const j of earlier) addDay(byDay, day, rows[j]);
    }
    addDay(byDay, day, rows[i]);
  }
  return { n: trades, symbols: [...symbols], sum, byDay };
}

// A ticket as a position key reads it (its text), kept a number where the text is a number's, so
// that counting them makes no text.
const ticketKey = (v) => (typeof v === 'number' ? v : String(Number(v)) === String(v) ? Number(v) : String(v));

// The UTC date of a close time, written once per day.
function dayOf() {
  const seen = new Map();
  return (t) => {
    const k = Math.floor(t / 86400);
    let d = seen.get(k);
    if (d === undefined) { d = stampDate(t); seen.set(k, d); }
    return d;
  };
}

function addDay(byDay, day, r) {
  const t = num(r.closeTime);
  if (!(t > 0)) return;
  const d = day(t);
  if (!DAY.test(d)) return;
  byDay.set(d, (byDay.get(d) || 0) + num(r.profit));
}

// TRADES: the positions pictured, or their facts (journalFacts, journalFactSteps).
export function journalCardData(trades, filter = {}, now = Date.now()) {
  const facts = Array.isArray(trades) ? journalFacts(trades) : trades;
  const byDay = facts.byDay;
  const dayKeys = [...byDay.keys()].sort();
  const perMonth = new Map();
  for (const d of dayKeys) perMonth.set(d.slice(0, 7), (perMonth.get(d.slice(0, 7)) || 0) + 1);
  let month = stampDate(now / 1000).slice(0, 7), best = 0;
  for (const [m, c] of [...perMonth].sort((a, b) => (a[0] < b[0] ? -1 : 1))) if (c >= best) { best = c; month = m; }
  const [yy, mm] = month.split('-').map(Number);
  const count = new Date(Date.UTC(yy, mm, 0)).getUTCDate();
  const startDow = new Date(Date.UTC(yy, mm - 1, 1)).getUTCDay();
  let most = 1, monthNet = 0;
  for (const d of dayKeys) if (d.startsWith(month)) { most = Math.max(most, Math.abs(byDay.get(d))); monthNet += byDay.get(d); }
  const days = [];
  for (let i = 1; i <= count; i++) {
    const key = `${month}-${String(i).padStart(2, '0')}`;
    const v = byDay.has(key) ? byDay.get(key) : null;
    days.push({ n: i, value: v, deep: v == null ? 0 : Math.abs(v) / most, said: v == null ? '' : fig(signedShort(v)), down: v != null && !green(v) });
  }
  let run = 0, longest = 0, greens = 0;
  for (const d of dayKeys) { if (green(byDay.get(d))) { greens++; run++; longest = Math.max(longest, run); } else run = 0; }
  const s = facts.sum;
  const n = facts.n;
  const net = num(s.net);
  const chips = [];
  if (filter.symbol) chips.push(filter.symbol);
  if (filter.tag) chips.push(FSI + filter.tag + PDI);
  if (filter.result === 'win') chips.push(t('Wins only'));
  else if (filter.result === 'loss') chips.push(t('Losses only'));
  if (String(filter.text || '').trim()) chips.push('“' + String(filter.text).trim() + '”');
  if (!chips.length) chips.push(t('Every trade'));
  const shownNet = money(monthNet);
  return {
    kind: 'journal',
    symbol: symbolNamed(facts.symbols),
    when: plural(n, '{n} trade', '{n} trades', { n: countFig(n) }),
    chips,
    month: t(journalui.MONTHS[mm - 1]) + ' ' + fig(yy),
    monthNet: fig(/[1-9]/.test(shownNet) ? (monthNet < 0 ? MINUS + shownNet.replace(/^-/, '') : '+' + shownNet) : shownNet),
    monthUp: !lostOf(monthNet, S.acc),
    cal: { weekdays: WEEKDAYS.map((w) => t(w)), startDow, days },
    say: longest >= 2 ? tf('{n} green days in a row, at the best of it', { n: counted(longest) }) : plural(dayKeys.length, '{g} of {n} day ended green', '{g} of {n} days ended green', { g: counted(greens), n: counted(dayKeys.length) }),
    figures: [
      { label: t('Net'), value: fig(minus(money(net))), sub: plural(n, 'over {n} trade', 'over {n} trades', { n: counted(n) }), tone: lostOf(net, S.acc) ? 'down' : 'up' },
      { label: t('Days traded'), value: countFig(dayKeys.length), sub: tf('{n} of them green', { n: counted(greens) }), tone: '' },
      { label: t('Win rate'), value: pctText(language() === 'fa' ? faDigits(Math.round(num(s.winRate))) : Math.round(num(s.winRate))), sub: tf('{w} of {n}', { w: countFig(s.wins || 0), n: countFig(n) }), tone: '' },
    ],
    madeIn: t(MADE_IN),
  };
}

function analysisTag() {
  const sel = $('#anTag');
  return sel && !sel.classList.contains('hidden') ? sel.value : '';
}

// The card's data in the card's language: the texts are made in it with no wait between, so nothing
// else of the page is said in the card's language.
export async function makeCard(trades, lang, from) {
  if (from === 'journal' && typeof trades === 'function') trades = await trades();
  const data = inLanguage(lang, () => (from === 'journal' ? journalCardData(trades, S.jrFilter || {}) : cardData(trades, { tag: analysisTag() })));
  const canvas = globalThis.document.createElement('canvas');
  await (from === 'journal' ? drawJournal : draw)(canvas, data, lang === 'fa');
  return pngOf(canvas);
}

// The picture as a PNG data URL, encoded off the page's thread where the canvas can (toBlob), so
// that the encoding is not another long task after the drawing.
async function pngOf(canvas) {
  if (typeof canvas.toBlob !== 'function' || typeof FileReader !== 'function') return canvas.toDataURL('image/png');
  const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
  if (!blob) throw new Error('the picture could not be encoded');
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error || new Error('the picture could not be read back'));
    reader.readAsDataURL(blob);
  });
}

// ---- the window

function say(text, tone = '') {
  const el = $('#cardSay');
  if (!el) return;
  el.textContent = text;
  el.className = 'cardsay' + (tone ? ' ' + tone : '');
}

function shell() {
  const body = $('#cardBody');
  if (!body) return null;
  if (!body.querySelector('#cardPreview')) {
    body.innerHTML = `<p id="cardWhat"></p><div class="cardlang"><span>${esc(t('Language of the picture'))}</span><button data-cardlang="fa">فارسی</button><button data-cardlang="en">English</button></div>`
      + '<div class="cardprev"><img id="cardPreview" alt=""></div>'
      + `<div class="cardfoot"><span id="cardSay" class="cardsay"></span><span id="cardNoTg" class="cardnote hidden" title="${esc(t('Telegram is not installed on this computer, so there is no button for it; copy the picture and paste it wherever you send it from.'))}">${esc(t('No Telegram on this computer'))}</span>`
      + `<button id="cardTg" class="hidden">${esc(t('Send to Telegram'))}</button><button id="cardCopy">${esc(t('Copy the picture'))}</button><button id="cardSave" class="primary">${esc(t('Save the picture'))}</button><button id="cardShow">${esc(t('Open the folder'))}</button></div>`;
    body.addEventListener('click', (e) => {
      const fail = (what) => (err) => { log.failed('card', what, err); say(serverSaid(err), 'warn'); };
      const lang = e.target.closest('[data-cardlang]');
      if (lang) { CARD.lang = lang.dataset.cardlang; drawCardPreview().catch(fail('the card was not drawn')); return; }
      if (e.target.closest('#cardSave')) saveCard().catch(fail('the card was not saved'));
      else if (e.target.closest('#cardShow')) showFolder().catch(fail('the folder was not opened'));
      else if (e.target.closest('#cardCopy')) copyCard(e.target.closest('button')).catch(fail('the card was not copied'));
      else if (e.target.closest('#cardTg')) telegram(e.target.closest('button')).catch(fail('the card was not sent to Telegram'));
    });
  }
  const head = $('#cardMake header b');
  if (head) head.textContent = t('Picture to share');
  return body;
}

// TRADES: the positions pictured, or (the journal's) a function answering their facts; COUNT: how
// many positions.
function openCardMaker(trades, from, count = trades ? trades.length : 0) {
  if (!trades || !count) { toast(t('Nothing to make a picture of yet'), 0, 'refuse'); return; }
  const body = shell();
  if (!body) return;
  Object.assign(CARD, { trades, count, from, lang: language(), url: '', saved: '' });
  $('#cardWhat').textContent = plural(count, '{n} trade. The picture is 1080 by 1920, which is the size a story wants.', '{n} trades. The picture is 1080 by 1920, which is the size a story wants.', { n: counted(count) });
  say('');
  $('#cardMake').classList.remove('hidden');
  drawCardPreview().catch((e) => { log.failed('card', 'the card was not drawn', e); say(serverSaid(e), 'warn'); });
  retranslate(body);
}

export function openAnalysisCard() { openCardMaker(S.analysisTrades || [], 'analysis'); }
// The journal's drawing already summed up its filtered rows: the card takes that summary and adds
// up its days a slice at a time, made once for both languages, rather than joining every row into
// positions again in one long task.
export function openJournalCard() {
  const held = journalui.drawnFigures();
  if (!held) { openCardMaker(J.positions(journalui.applyJrFilter(S.journal || [])), 'journal'); return; }
  let facts = null;
  const made = () => (facts = facts || inSlices(journalFactSteps(held.shown, held.trades, held.sum)));
  openCardMaker(made, 'journal', held.trades);
}

// Steps run a slice at a time from the task after the press (the press's own task shows the window).
async function inSlices(steps) {
  await new Promise((r) => setTimeout(r, 0));
  return Scope.inSlices(steps);
}

async function knownApps() {
  if (apps) return apps;
  try { apps = (await api.apps()) || {}; } catch (e) { log.noted('card', 'the chat programs were not asked', e); apps = {}; }
  return apps;
}

export async function drawCardPreview() {
  const img = $('#cardPreview');
  if (!img) return;
  const mine = ++drawing;
  if (!CARD.count) { img.removeAttribute('src'); return; }
  for (const b of document.querySelectorAll('#cardBody [data-cardlang]')) b.classList.toggle('on', b.dataset.cardlang === CARD.lang);
  // The picture of the language before must not be saved or copied under this one's name.
  CARD.url = '';
  ready(false);
  say('');
  let url;
  try {
    url = await makeCard(CARD.trades, CARD.lang, CARD.from);
  } catch (e) {
    if (mine !== drawing) return;
    img.removeAttribute('src');
    CARD.url = '';
    throw e;
  }
  // only the drawing of the language chosen last is shown
  if (mine !== drawing) return;
  CARD.url = url;
  img.src = url;
  ready(true);
  const a = await knownApps();
  $('#cardTg')?.classList.toggle('hidden', !a.telegram);
  $('#cardNoTg')?.classList.toggle('hidden', !!a.telegram || !Object.keys(a).length);
}

// Save, copy and Telegram wait for the picture shown.
function ready(on) {
  for (const id of ['#cardSave', '#cardCopy', '#cardTg']) { const b = $(id); if (b) b.disabled = !on; }
}

async function busy(button, work) {
  if (button) button.disabled = true;
  try { return await work(); } finally { if (button) button.disabled = !CARD.url; }
}

async function saveCard() {
  if (!CARD.url) return;
  await busy($('#cardSave'), async () => {
    try {
      const a = await api.saveCard(CARD.from, CARD.lang, CARD.url);
      CARD.saved = String(a.path || '');
      say(tf('Saved in {where}.', { where: LRI + CARD.saved + PDI }), 'good');
    } catch (e) { log.failed('card', 'the card was not saved', e); say(serverSaid(e), 'warn'); }
  });
}

async function showFolder() {
  try { await api.reveal(CARD.saved || ''); } catch (e) { log.failed('card', 'the folder was not opened', e); say(serverSaid(e), 'warn'); }
}

async function throughServer() {
  const a = await api.cardToClipboard(CARD.from, CARD.lang, CARD.url);
  if (!a || !a.ok) throw new Error(String(a && a.error || 'not copied'));
}

async function throughBrowser() {
  const clip = globalThis.navigator && navigator.clipboard;
  if (!clip || typeof clip.write !== 'function' || typeof ClipboardItem !== 'function') throw new Error('no clipboard');
  const blob = await (await fetch(CARD.url)).blob();
  let timer;
  const late = new Promise((_, no) => { timer = setTimeout(() => no(new Error('the clipboard did not answer')), CLIP_WAIT_MS); });
  try { await Promise.race([clip.write([new ClipboardItem({ 'image/png': blob })]), late]); } finally { clearTimeout(timer); }
}

const native = () => !!(globalThis.window && window.pelorinWindow);

async function copied(first, second) {
  try { await first(); return true; } catch (e) { log.noted('card', 'the first way of copying failed', e); }
  try { await second(); return true; } catch (e) { log.noted('card', 'the second way of copying failed', e); }
  return false;
}

async function copyCard(button) {
  if (!CARD.url) return;
  await busy(button, async () => {
    const ok = native() ? await copied(throughServer, () => Promise.reject(new Error('no other way'))) : await copied(throughBrowser, throughServer);
    if (ok) say(t('Copied. Paste it wherever you like.'), 'good');
    else say(t('It could not be copied. Press it again with this window in front.'), 'warn');
  });
}

async function telegram(button) {
  if (!CARD.url) return;
  await busy(button, async () => {
    if (!(await copied(throughServer, throughBrowser))) { say(t('It could not be copied. Press it again with this window in front.'), 'warn'); return; }
    let a = null;
    try { a = await api.openApp('telegram'); } catch (e) { log.failed('card', 'Telegram was not opened', e); }
    if (a && a.ok) say(t('Telegram is open and the picture is copied. Choose a chat and paste it.'), 'good');
    else say(t('The picture is copied, but Telegram did not open. Open it yourself and paste.'), 'warn');
  });
}
