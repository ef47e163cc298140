// The journal window (#journal): every closed trade of this run, of every saved run, or of a read
// statement, with its result, the equity picture, four figures and the tabs (trades with the detail
// of one, the calendar of days, tags, insights); the setup dialog; and a closed trade replayed on the
// chart. Every text of the person's or of a file is escaped before it enters markup.
//
// Modules that call here sit above it in the page's imports, so what this window needs of them (the
// replay's seek, the challenge checks) is handed over by the start-up through `wire`.
import { S } from './state.js';
import { api } from './data.js';
import { t, tf, plural, counted, language } from './i18n.js';
import { escapeHtml, faNum, fixed, fixedTone, shortMoney, stampDate, stampTime, trimNum, ltr } from './fmt.js';
import { $, toast, retranslate } from './dom.js';
import * as keep from './keep.js';
import * as log from './log.js';
import { declare } from './hooks.js';
import * as tz from './tz.js';
import * as clock from './clock.js';
import { diagRecord } from './diag.js';
import { moneyOf, signedMoneyOf, lostOf, unitOf } from './money.js';
import { closeModals } from './windows.js';
import * as repaint from './repaint.js';
import { tfSeconds } from './replay.js';
import * as J from './journal.js';
import * as Scope from './journal_scope.js';
import { registerJournalTexts } from './journal_fa.js';
import * as shots from './journalui_shots.js';
import * as diaryKeep from './journalui_diary.js';
import { saveFile } from './savefile.js';

export { captureTradeShot, shotStop, shedShotThumbs, openShots, showShot, shotPlay } from './journalui_shots.js';
export { pullDiary } from './journalui_diary.js';

registerJournalTexts();

const doc = globalThis.document;

export const JR_ROWS = 500;
export const HERO_DOTS = 400;
export const MOST_TAG_SAYINGS = 10;
export const MOST_TAG_ROWS = 30;
export const MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December'];
export const JR_TABS = [['trades', 'Your trades'], ['calendar', 'Calendar'], ['tags', 'Tags'], ['says', 'Insights'], ['diary', 'Day note']];
const FELL_BACK = 'Your saved runs could not be read just now, so this is this session only.';
const CHALLENGE_PLAYED = 'A shared challenge is being played. Play it to its end first.';
const SLOW_MS = 30;
const DAY_HEADS = ['Su', 'Mo', 'Tu', 'We', 'Th', 'Fr', 'Sa'];
const SECTIONS_KEY = 'journal.sections.v2';
const SETUP_KEY = 'journal.setup.done';
const SHOTS_KEY = shots.SHOTS_KEY;

// The share card sits above this window; the start-up fills it in.
const hooks = declare('journalui', { card: () => notAvailable() });
// The pictures window redraws this one when it shows them.
export function shotsChanged() { if (!$('#journal')?.classList.contains('hidden')) drawBody(); }

const view = { tab: 'trades', selected: '', all: false, month: '', sheet: false, filterSheet: false, unread: 0, left: 0, answered: 0, request: 0, press: 0, typing: null, day: '' };

const FSI = '\u2068', PDI = '\u2069';
const iso = (s) => FSI + s + PDI;
const esc = escapeHtml;
const num = (v) => { const n = Number(v); return Number.isFinite(n) ? n : 0; };

// ---- the trade's own forms

export const tradeSide = J.tradeSide;

// The instruments by symbol, rebuilt when the page's list is replaced.
let bySymbolOf = null, bySymbol = new Map();
function instOf(symbol) {
  if (bySymbolOf !== S.instruments) {
    bySymbolOf = S.instruments;
    bySymbol = new Map((S.instruments || []).map((i) => [String(i.symbol).toUpperCase(), i]));
  }
  return bySymbol.get(String(symbol || '').toUpperCase()) || null;
}

export function coinOf(row) {
  if (!row || row.real) return '';
  const inst = instOf(row.symbol);
  if (!inst || String(inst.group || '').toLowerCase() !== 'crypto') return '';
  const sym = String(row.symbol).replace(/\.[A-Za-z]+$/, '');
  const quote = String(inst.quote || '');
  if (quote && sym.toUpperCase().endsWith(quote.toUpperCase()) && sym.length > quote.length) return sym.slice(0, sym.length - quote.length);
  const cut = sym.replace(/USDT?$/i, '');
  return cut || sym;
}

export function rowSize(row) {
  const coin = coinOf(row);
  if (coin) {
    const inst = instOf(row.symbol);
    return `${trimNum(num(row.lots) * (Number(inst && inst.contract) || 1))} ${coin}`;
  }
  return num(row.lots).toFixed(2);
}

export function fmtTradePrice(stored, symbol, real) {
  if (stored == null || stored === '' || !Number.isFinite(Number(stored))) return '—';
  const inst = instOf(symbol);
  const digits = inst && Number.isInteger(inst.digits) ? inst.digits : 5;
  const v = Number(stored);
  if (!real && inst && Number.isInteger(v) && Number(inst.point) > 0) return (v * Number(inst.point)).toFixed(digits);
  return v.toFixed(digits);
}

export function durationText(seconds) {
  const s = Math.max(0, Math.round(num(seconds)));
  if (s < 60) return tf('{n} sec', { n: faNum(s) });
  const m = Math.round(s / 60);
  if (m < 60) return tf('{n} min', { n: faNum(m) });
  const h = Math.floor(m / 60), mm = m % 60;
  if (h < 24) return mm ? tf('{h} h {m} min', { h: faNum(h), m: faNum(mm) }) : tf('{h} h', { h: faNum(h) });
  const d = Math.floor(h / 24), hh = h % 24;
  return hh ? tf('{d} d {h} h', { d: faNum(d), h: faNum(hh) }) : tf('{d} d', { d: faNum(d) });
}

const money = (v) => moneyOf(v, S.acc);
const signedMoney = (v) => signedMoneyOf(v, S.acc);
const toneOfMoney = (v) => (lostOf(v, S.acc) ? 'down' : 'up');

// ---- the rows of a scope

// Saved rows merged with the running account's (see journal_scope.js).
export function mergeScope(saved, mine, unit) { return Scope.run(Scope.mergeSteps(saved, mine, unit)); }

function ownRows() {
  const acc = S.acc, inst = S.inst;
  if (!acc || !inst) return [];
  return (acc.closed || []).map((p) => ({ ...p, symbol: inst.symbol, session: 'this one', startBalance: acc.startBalance }));
}

// The figures the worker made for the first draw of the rows it handed over: { rows, live, view }.
let viewHeld = null;

// DRAWING: the rows are for this window's draw, so the worker makes its figures too.
export async function tradesForScope(scope, drawing = false) {
  if (scope === 'imported') return S.imported ? S.imported.slice() : [];
  const mine = ownRows();
  if (scope !== 'all') return mine;
  const live = S.acc && S.acc.startBalance;
  const answer = await api.journalScope(mine, unitOf(S.acc, S.inst), drawing ? { filter: { ...filterOf() }, live, most: JR_ROWS } : null);
  S.journalSessions = num(answer && answer.sessions);
  view.unread = num(answer && answer.unreadable);
  // the program answers the newest of the saved rows past its bound and counts the older ones
  view.left = num(answer && answer.left);
  view.answered = answer && answer.answered != null ? num(answer.answered) : ((answer && answer.trades) || []).length;
  // the worker merged the rows and made their keys where it read them
  if (answer && Array.isArray(answer.keys) && answer.keys.length === answer.trades.length) {
    S.journalOtherMoney = num(answer.other);
    await inSlices(keysTaken(answer.trades, answer.keys, answer.parts));
    viewHeld = answer.view ? { rows: answer.trades, live, view: answer.view } : null;
    return answer.trades;
  }
  const merged = await inSlices(Scope.mergeSteps((answer && answer.trades) || [], mine, unitOf(S.acc, S.inst)));
  S.journalOtherMoney = merged.other;
  return merged.rows;
}

export async function scopeOrLive(select, mine, newest, drawing = false) {
  try {
    return await tradesForScope(select.value, drawing);
  } catch (e) {
    log.failed('journal', 'the saved runs were not read', e);
    if (newest() !== mine) return [];
    if (select.value !== 'now') {
      select.value = 'now';
      // refused for its key, no saved run can be read until the page is reloaded: said so
      toast(e && e.keyRefused ? t(e.message) : t(FELL_BACK), 7000, 'refuse');
      select.dispatchEvent(new Event('change'));
    }
    return tradesForScope('now');
  }
}

export function scopeLabel(scope) {
  if (scope === 'now') return t('this session');
  if (scope === 'imported') return t('a real account, read from a statement and not saved');
  const n = S.journalSessions || 0;
  return tf(n === 1 ? '{n} saved session' : '{n} saved sessions', { n: counted(n) });
}

export function unreadRuns(n) { return tf(n === 1 ? '{n} saved run could not be read' : '{n} saved runs could not be read', { n: counted(n) }); }

// ---- the filter

function filterOf() {
  if (!S.jrFilter) S.jrFilter = { symbol: '', result: 'all', tag: '', text: '' };
  return S.jrFilter;
}

// The figures follow the filter, so the labels say when one is on.
function filterOn() {
  const f = filterOf();
  return !!(f.symbol || f.tag || String(f.text || '').trim() || f.result === 'win' || f.result === 'loss');
}

export function applyJrFilter(rows) { return Scope.filtered(rows, filterOf()); }

// ---- row keys, held beside the rows

// What is made of a list of rows keeps the list's stamp (the list, its length and its last row):
// it is taken again only for the same list, with no row added or taken since.
const rowsStamp = (rows) => ({ rows, length: rows.length, last: rows[rows.length - 1] });
const sameRows = (held, rows) => !!held && held.rows === rows && held.length === rows.length && held.last === rows[rows.length - 1];

let keys = new WeakMap();
let partOf = new WeakMap();
// the list the keys were given for, as it was then: the same list, not grown since, keeps them
let keyed = null;
const keyedFor = (rows) => sameRows(keyed, rows);

export function giveKeys(rows) {
  if (keyedFor(rows)) return;
  const steps = keySteps(rows);
  while (!steps.next().done);
}

// The keys made in steps, taken on only when all are made.
function* keySteps(rows) {
  const made = yield* Scope.keySteps(rows);
  return yield* keysTaken(rows, made.keys, made.parts);
}

// KEYS and PARTS (in the rows' order) held beside ROWS.
function* keysTaken(rows, given, parts) {
  const made = new WeakMap(), parted = new WeakMap();
  for (let i = 0; i < rows.length; i++) {
    if (i % CURVE_STEP === CURVE_STEP - 1) yield;
    made.set(rows[i], given[i]);
    if (parts[i]) parted.set(rows[i], parts[i]);
  }
  keys = made; partOf = parted;
  keyed = rowsStamp(rows);
  return true;
}
const keyOf = (r) => keys.get(r) || '';
export const partNumber = (r) => partOf.get(r) || 0;

// ---- the sections

function sections() {
  let v = null;
  try { v = JSON.parse(keep.get(SECTIONS_KEY) || 'null'); } catch (e) { log.noted('journal', 'the journal sections were unreadable', e); }
  const on = (k) => !(v && typeof v === 'object' && v[k] === false);
  return { filter: on('filter'), table: true, calendar: on('calendar'), diary: on('diary') };
}

// ---- drawing

// A moment in the clock's digits, as the clock at the top writes it (cells carry `data-clock`).
function when(r, at) {
  if (!num(at)) return '—';
  return r.real || r.session === 'statement' ? `${stampDate(at)} ${stampTime(at)}` : `${tz.clockDate(at)} ${tz.clockTime(at)}`;
}
const figure = (s) => esc(faNum(s));

// Saved trades past the program's bound: only the newest KEPT are in the figures.
export function leftOut(kept, left) {
  return plural(left, 'Only the newest {n} saved trades are counted here; {left} older one is left out.',
    'Only the newest {n} saved trades are counted here; {left} older ones are left out.', { n: counted(kept), left: counted(left) });
}

function netBlock(scope, s) {
  const net = num(s.net);
  const label = filterOn() ? t(scope === 'all' ? 'Result of every saved session, filtered' : 'Result of this session, filtered')
    : t(scope === 'all' ? 'Result of every saved session' : 'Result of this session');
  return `<div class="jrnet"><span class="jrlabel">${esc(label)}</span><b class="jrbig ${toneOfMoney(net)}">${esc(iso(faNum(signedMoney(net))))}</b>`
    + `<div class="jrcounts"><span>${esc(tf(s.trades === 1 ? '{n} trade' : '{n} trades', { n: counted(s.trades || 0) }))}</span>`
    + `<span>${esc(tf('{n} won', { n: counted(s.wins || 0) }))}</span><span>${esc(tf('{n} lost', { n: counted(s.losses || 0) }))}</span></div>`
    + (s.trades ? `<p class="jrsay">${esc(tf('Each trade brought {v} on average.', { v: iso(faNum(signedMoney(s.expectancy))) }))}</p>` : '')
    + (scope === 'all' && view.left > 0 ? `<p class="jrsay jrleft">${esc(leftOut(view.answered, view.left))}</p>` : '')
    + '</div>';
}

function figures(s) {
  const card = (title, value, under, tone = '') => `<div class="jrfig ${tone}"><span>${esc(t(title))}</span><b>${esc(iso(value))}</b><small>${esc(under)}</small></div>`;
  if (!s.trades) return `<div class="jrfigs">${card('Win rate', '—', '')}${card('Profit factor', '—', t('wins against losses'))}${card('Expectancy', '—', t('per trade'))}${card('Worst run', '—', t('losses in a row'))}</div>`;
  const ex = s.expectancyR != null
    ? { text: faNum(fixed(s.expectancyR, 2, '+')) + 'R', down: fixedTone(s.expectancyR, 2) === 'down' }
    : { text: faNum(signedMoney(s.expectancy)), down: lostOf(s.expectancy, S.acc) };
  return `<div class="jrfigs">${card('Win rate', faNum(Math.round(s.winRate) + '%'), tf('{w} of {n}', { w: faNum(s.wins), n: faNum(s.trades) }))}`
    + card('Profit factor', s.profitFactor === Infinity ? '—' : faNum(s.profitFactor.toFixed(2)), t('wins against losses'))
    + card('Expectancy', ex.text, t('per trade'), ex.down ? 'down' : 'up')
    + card('Worst run', faNum(s.maxLossStreak), t('losses in a row'), s.maxLossStreak >= 3 ? 'marked' : '')
    + '</div>';
}

// The curve's line over ROWS, which a selection does not move: made in steps, kept for the rows.
function* curveSteps(rows) {
  const c = yield* Scope.curveSteps(rows);
  return curveHeld(rows, c);
}
function curveHeld(rows, c) {
  return { ...rowsStamp(rows), ...c, ...Scope.curveScale(c.n, c.lo, c.hi) };
}
const CURVE_STEP = 1024;

let curveKept = null;
function curveOf(rows) {
  // the same list, not grown since (the live session's rows grow in place)
  if (!sameRows(curveKept, rows)) {
    const steps = curveSteps(rows);
    let s;
    while (!(s = steps.next()).done);
    curveKept = s.value;
  }
  return curveKept;
}

// The points of the curve's line, "x,y" each, for the tests.
export function curveLine(rows) { return curveOf(rows).line.split(' '); }

// The curve's time marks, written as page text under the picture (the picture is stretched to the
// window, and text inside it would be squeezed with it), in the clock's digits: clock times over a
// day or less, dates over a longer span, months and years past half a year.
function axisLabel(r, at, span) {
  const p = r.real || r.session === 'statement' ? tz.parts(at, 'UTC') : tz.parts(at);
  const two = (v) => String(v).padStart(2, '0');
  if (span <= 86400) return `${two(p.h)}:${two(p.mi)}`;
  const month = language() === 'fa' ? t(MONTHS[p.mo]) : MONTHS[p.mo].slice(0, 3);
  return span <= 183 * 86400 ? `${p.d} ${month}` : `${month} ${p.y}`;
}

// Once the row knows its width: a mark at either end is kept inside the picture's box, and marks
// that would run into the one before them, or say what it says, are left out.
function thinAxis(root) {
  for (const axis of root.querySelectorAll('.jraxis')) {
    let end = -Infinity, said = '';
    const edge = axis.getBoundingClientRect();
    for (const mark of axis.children) {
      let b = mark.getBoundingClientRect();
      if (b.right > edge.right) { mark.style.transform = 'translateX(-100%)'; b = mark.getBoundingClientRect(); }
      else if (b.left < edge.left) { mark.style.transform = 'none'; b = mark.getBoundingClientRect(); }
      if (b.left < end + 6 || mark.textContent === said) { mark.hidden = true; continue; }
      end = b.right;
      said = mark.textContent;
    }
  }
}

function curve(rows, selected, scope) {
  const { list, pts, n, x, y, line } = curveOf(rows);
  const sel = selected ? list.indexOf(selected) : n - 1;
  let dots = '';
  const k = Math.max(1, Math.ceil(n / HERO_DOTS));
  for (let i = 0; i < n; i++) {
    if (i % k && i !== sel && i !== n - 1) continue;
    const r = list[i];
    const rr = Number(r.risk) > 0 ? Math.abs(J.rMultiple(r)) : 1;
    const rad = 3.4 + Math.min(3.2, 1.4 * rr);
    const cls = num(r.profit) >= 0 ? 'up' : 'down';
    dots += `<g class="jrdot ${cls}${i === sel ? ' sel' : ''}" data-key="${esc(keyOf(r))}"><title>${esc(`${r.symbol || ''}  ${faNum(signedMoney(r.profit))}`)}</title><circle class="halo" cx="${x(i + 1)}" cy="${y(pts[i + 1])}" r="${(rad + 5).toFixed(1)}"/><circle cx="${x(i + 1)}" cy="${y(pts[i + 1])}" r="${rad.toFixed(1)}"/></g>`;
  }
  let labels = '';
  const j = Math.max(1, Math.ceil(n / 9));
  const span = n ? num(list[n - 1].closeTime) - num(list[0].closeTime) : 0;
  for (let i = 0; i < n; i += j) {
    const r = list[i], at = num(r.closeTime);
    if (!at) continue;
    labels += `<span data-clock style="left:${(x(i + 1) / 10).toFixed(2)}%">${esc(axisLabel(r, at, span))}</span>`;
  }
  const guide = sel >= 0 && n ? `<line class="jrsel" x1="${x(sel + 1)}" x2="${x(sel + 1)}" y1="${y(pts[sel + 1])}" y2="114"/>` : '';
  let head;
  if (scope === 'all') {
    head = S.journalSessions ? tf(S.journalSessions === 1 ? 'You have {n} saved session' : 'You have {n} saved sessions', { n: counted(S.journalSessions) }) : t('You have no saved sessions yet');
    if (S.journalOtherMoney) head += ' · ' + plural(S.journalOtherMoney, '{n} trade in another currency left out', '{n} trades in another currency left out', { n: counted(S.journalOtherMoney) });
    if (view.unread) head += ' · ' + unreadRuns(view.unread);
  } else head = scopeLabel(scope);
  return `<div class="jrcurve"><div class="jrcap"><b>${esc(t('How it went'))}</b><span>${esc(head)}</span></div>`
    + `<svg viewBox="0 0 1000 132" preserveAspectRatio="none" class="jrsvg"><defs><linearGradient id="jrFill" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="var(--accent)" stop-opacity="0.35"/><stop offset="1" stop-color="var(--accent)" stop-opacity="0"/></linearGradient></defs>`
    + `<line class="jrlevel" x1="32" x2="968" y1="${(104 - 70 * 0.33).toFixed(1)}" y2="${(104 - 70 * 0.33).toFixed(1)}"/><line class="jrlevel" x1="32" x2="968" y1="${(104 - 70 * 0.66).toFixed(1)}" y2="${(104 - 70 * 0.66).toFixed(1)}"/>`
    + `<polygon fill="url(#jrFill)" points="${x(0)},114 ${line} ${x(n)},114"/><polyline class="jrline" points="${line}"/>${guide}${dots}</svg><div class="jraxis">${labels}</div></div>`;
}

// The tallies of symbols and tags the filter offers, over ROWS: made in steps, kept for the rows.
function* tallySteps(rows) {
  const { symbols, tags } = yield* Scope.tallySteps(rows);
  return { ...rowsStamp(rows), symbols, tags };
}

// Made ahead for the first draw of freshly read rows and used by it alone: a tag given since
// changes the rows in place, so every later draw counts again.
let tallyKept = null;
function tallyOf(rows) {
  const kept = tallyKept;
  tallyKept = null;
  if (sameRows(kept, rows)) return kept;
  const steps = tallySteps(rows);
  let s;
  while (!(s = steps.next()).done);
  return s.value;
}

function filterBar(all) {
  const f = filterOf();
  const opt = (v, text, on) => `<option value="${esc(v)}"${on ? ' selected' : ''}>${esc(text)}</option>`;
  const tally = tallyOf(all);
  const symbols = J.choicesOf(tally.symbols, f.symbol);
  const tags = J.choicesOf(tally.tags, f.tag);
  const picked = (f.symbol ? 1 : 0) + (f.tag ? 1 : 0);
  // on a phone the two selects move into a sheet of their own
  return `<div class="jrfilter"><input id="jrText" type="search" placeholder="${esc(t('Search notes, tags, symbols…'))}" value="${esc(f.text)}">`
    + `<div class="seg" id="jrResult">${[['all', 'All'], ['win', 'Wins'], ['loss', 'Losses']].map(([v, text]) => `<button data-v="${v}" class="${f.result === v ? 'on' : ''}">${esc(t(text))}</button>`).join('')}</div>`
    + `<button id="jrFilterOpen" class="jrphone">${esc(t('Filter trades'))}${picked ? ` <small>${faNum(picked)}</small>` : ''}</button>`
    + `<div class="jrfsheet${view.filterSheet ? ' open' : ''}"><div class="jrfsheetin"><b class="jrphone">${esc(t('Filter trades'))}</b>`
    + `<select id="jrSymbol">${opt('', t('All symbols'), !f.symbol)}${symbols.map((s) => opt(s, s, s === f.symbol)).join('')}</select>`
    + `<select id="jrTag" data-raw>${opt('', t('All tags'), !f.tag)}${tags.map((s) => opt(s, s, s === f.tag)).join('')}</select>`
    + `<button id="jrFilterDone" class="jrphone primary">${esc(t('Done'))}</button></div></div></div>`;
}

// The table lays out its first TABLE_FIRST rows with the draw, and the rest TABLE_PIECE at a time
// as the person scrolls down to them: laying out 500 rows at once holds the page for a tenth of a
// second and more, and a table's rows laid out in pieces behind the person's back each lay out the
// whole table again. A new draw drops the rest of the old one.
const TABLE_FIRST = 60;
const TABLE_PIECE = 100;
let tableRest = null;

function tableRow(r, selected) {
  const side = J.tradeSide(r) > 0 ? 'BUY' : 'SELL';
  const dur = num(r.openTime) && num(r.closeTime) ? durationText(num(r.closeTime) - num(r.openTime)) : '—';
  return `<tr data-key="${esc(keyOf(r))}"${r === selected ? ' class="sel"' : ''}><td data-clock>${esc(when(r, r.openTime))}</td>`
    + `<td><span class="side ${side === 'BUY' ? 'up' : 'down'}">${esc(t(side))}</span> <bdi data-raw>${esc(r.symbol || '')}</bdi> <small>${figure(rowSize(r))}</small></td>`
    + `<td data-price>${esc(ltr(`${fmtTradePrice(r.open, r.symbol, r.real)} → ${fmtTradePrice(r.close, r.symbol, r.real)}`))}</td><td>${esc(dur)}</td>`
    + `<td><bdi data-raw>${esc(r.tag || '')}</bdi>${r.note ? ` <i class="jrnote" title="${esc(t('Has a note'))}">✎</i>` : ''}</td>`
    + `<td class="${toneOfMoney(r.profit)}">${esc(iso(faNum(signedMoney(r.profit))))}</td></tr>`;
}

// TRADES: how many positions ROWS hold; LISTED: how many of them have every row among those listed.
function table(rows, selected, trades, listed) {
  tableRest = null;
  if (!rows.length) return `<p class="jrnone">${esc(t('No trades yet. As you close trades they list here, newest first, and each one opens for its detail.'))}</p>`;
  // only the rows listed are turned newest first
  const shown = (view.all ? rows.slice() : rows.slice(-JR_ROWS)).reverse();
  const statement = shown.some((r) => r.real);
  const clockName = !statement && tz.zone() !== 'UTC' ? ' ' + t(tz.shortName()) : '';
  let out = '';
  if (shown.length < rows.length) {
    // Counted in trades, as the tab above and the net block count them: a trade closed in parts
    // is listed once all its rows are.
    out += `<div class="jrmore"><span>${esc(tf('The newest {n} of {all} are listed.', { n: counted(listed), all: counted(trades) }))}</span><button id="jrAll">${esc(t('List them all'))}</button></div>`;
  }
  out += `<table class="jrtable"><thead><tr><th>${esc(t('Entry time') + clockName)}</th><th>${esc(t('Trade'))}</th><th>${esc(t('Entry → Exit'))}</th><th>${esc(t('Duration'))}</th><th>${esc(t('Tag'))}</th><th>${esc(t('Profit'))}</th></tr></thead><tbody>`;
  // The selected row is laid out with the first ones wherever it stands, so the draw shows it.
  const at = selected ? shown.indexOf(selected) : -1;
  const first = Math.max(TABLE_FIRST, at + 1);
  for (let i = 0; i < Math.min(first, shown.length); i++) out += tableRow(shown[i], selected);
  if (shown.length > first) tableRest = { rows: shown, from: first, selected };
  return out + '</tbody></table>';
}

// Lays out the rest of the table the last draw left, a piece each time its last row comes near
// the view; where nothing tells when it does, all at once.
function fillTable() {
  const rest = tableRest;
  if (!rest) return;
  const body = $('#journalBody .jrtable tbody');
  if (!body) { tableRest = null; return; }
  const more = (to) => {
    let html = '';
    for (let i = rest.from; i < to; i++) html += tableRow(rest.rows[i], rest.selected);
    const piece = doc.createElement('tbody');
    piece.innerHTML = html;
    retranslate(piece);
    body.append(...piece.childNodes);
    rest.from = to;
  };
  if (typeof IntersectionObserver !== 'function') { more(rest.rows.length); tableRest = null; return; }
  const near = new IntersectionObserver((seen) => {
    if (tableRest !== rest || !body.isConnected) { near.disconnect(); return; }
    if (!seen.some((e) => e.isIntersecting)) return;
    near.disconnect();
    more(Math.min(rest.rows.length, rest.from + TABLE_PIECE));
    if (rest.from < rest.rows.length) near.observe(body.lastElementChild);
    else tableRest = null;
  }, { root: $('#journalBody'), rootMargin: '0px 0px 600px 0px' });
  near.observe(body.lastElementChild);
}

function detail(r) {
  if (!r) return `<p class="jrnone">${esc(t('Pick a trade to see it here'))}</p>`;
  const side = J.tradeSide(r) > 0 ? 'BUY' : 'SELL';
  const mae = Math.round(num(r.mae)), mfe = Math.round(num(r.mfe));
  const most = Math.max(mae, mfe, 1);
  const fact = (k, v, cls = '') => `<div class="jrfact"><span>${esc(t(k))}</span><b class="${cls}">${v}</b></div>`;
  return `<div class="jrdetail"><div class="jrdhead"><span class="side ${side === 'BUY' ? 'up' : 'down'}">${esc(t(side))}</span> <bdi data-raw>${esc(r.symbol || '')}</bdi> <span data-clock>${esc(when(r, r.openTime))}</span>`
    + `<b class="${toneOfMoney(r.profit)}">${esc(iso(faNum(signedMoney(r.profit))))}</b><button class="jrdclose" title="${esc(t('Close'))}">✕</button></div>`
    + shots.picturesHtml(shots.rowPictures(r, partNumber(r)))
    + `<div class="jrexc"><span>${esc(tf('Against you {n} pts', { n: faNum(mae) }))}</span><span>${esc(tf('In favour {n} pts', { n: faNum(mfe) }))}</span>`
    + `<div class="jrtrack"><span><i class="down" style="width:${(mae / most * 100).toFixed(1)}%"></i></span><span><i class="up" style="width:${(mfe / most * 100).toFixed(1)}%"></i></span></div></div>`
    + fact('Entry → Exit', `<span data-price>${esc(ltr(`${fmtTradePrice(r.open, r.symbol, r.real)} → ${fmtTradePrice(r.close, r.symbol, r.real)}`))}</span>`)
    + fact('Profit', esc(iso(faNum(signedMoney(r.profit)))), toneOfMoney(r.profit))
    + (Number(r.risk) > 0 ? fact('R multiple', esc(iso(faNum(fixed(J.rMultiple(r), 2, '+'))))) : '')
    + fact('Commission / swap', esc(iso(`${faNum(money(-num(r.commission)))} / ${faNum(money(num(r.swap)))}`)))
    + fact('Tags', r.tag ? `<bdi data-raw>${esc(r.tag)}</bdi>` : esc(t('no tag')))
    + `<p class="jrnotetext">${r.note ? `<bdi data-raw>${esc(r.note)}</bdi>` : esc(t('No note on this trade.'))}</p></div>`;
}

// DAYS: the sums of the filtered rows by UTC day (journal_scope.js daySteps).
function calendar(days) {
  if (!days.size) return `<p class="jrnone">${esc(t('No dated trades to place on a calendar.'))}</p>`;
  const months = monthsOf(days);
  if (!months.includes(view.month)) view.month = months[months.length - 1];
  const at = months.indexOf(view.month);
  const [yy, mm] = view.month.split('-').map(Number);
  const first = new Date(Date.UTC(yy, mm - 1, 1)).getUTCDay();
  const count = new Date(Date.UTC(yy, mm, 0)).getUTCDate();
  let most = 1;
  for (const v of days.values()) most = Math.max(most, Math.abs(v));
  const fa = language() === 'fa';
  let cells = DAY_HEADS.map((h) => `<b class="jrhead">${esc(t(h))}</b>`).join('') + '<i></i>'.repeat(first);
  for (let d = 1; d <= count; d++) {
    const key = `${view.month}-${String(d).padStart(2, '0')}`;
    if (!days.has(key)) { cells += `<div class="jrday"><span>${faNum(d)}</span></div>`; continue; }
    const v = days.get(key);
    const m = shortMoney(v);
    const won = !(v < 0 && /[1-9]/.test(m));
    cells += `<div class="jrday ${won ? 'win' : 'loss'}" style="--depth:${Math.min(1, Math.abs(v) / most).toFixed(2)}"><span>${faNum(d)}</span><b>${esc(iso(faNum((v > 0 && /[1-9]/.test(m) ? '+' : '') + m)))}</b></div>`;
  }
  const back = `<button id="jrEarlier" title="${esc(t('Earlier month'))}"${at <= 0 ? ' disabled' : ''}>${fa ? '▸' : '◂'}</button>`;
  const on = `<button id="jrLater" title="${esc(t('Later month'))}"${at >= months.length - 1 ? ' disabled' : ''}>${fa ? '◂' : '▸'}</button>`;
  return `<div class="jrcal"><div class="jrcalhead">${back}<b>${esc(t(MONTHS[mm - 1]))} ${faNum(yy)}</b>${on}<small>${esc(t('Days in UTC'))}</small></div><div class="jrgrid">${cells}</div></div>`;
}

const monthsOf = (days) => [...new Set([...days.keys()].map((d) => d.slice(0, 7)))].sort();

// TAGS: the tag groups and holding times of the filtered rows' positions (journal_scope.js tagSteps).
function tagsPane(tags) {
  let groups = tags.groups;
  if (!groups.length) return `<h4>${esc(t('Your tags, by what they made'))}</h4><p class="jrnone">${esc(t('No tags yet.'))}</p>`;
  if (groups.length > MOST_TAG_ROWS) groups = groups.slice(0, 15).concat(groups.slice(-15));
  const most = Math.max(1, ...groups.map((g) => Math.abs(g.net)));
  return `<h4>${esc(t('Your tags, by what they made'))}</h4>` + groups.map((g) => `<div class="jrtag"><bdi data-raw>${esc(g.name)}</bdi><span class="jrbar"><i class="${toneOfMoney(g.net)}" style="width:${(Math.abs(g.net) / most * 100).toFixed(1)}%"></i></span><b class="${toneOfMoney(g.net)}">${esc(iso(faNum(signedMoney(g.net))))}</b></div>`).join('');
}

// WORST: the longest run of losses of the same positions.
export function saysPane(tags, worst) {
  const says = [];
  const named = (tag) => `<b>${esc(iso(tag))}</b>`;
  const losing = tags.groups.filter((g) => g.trades >= 3 && (g.wins === 0 || lostOf(g.net, S.acc)));
  const said = losing.slice(-MOST_TAG_SAYINGS);
  for (const g of said) {
    if (g.wins === 0) says.push(['down', esc(t('Every trade tagged {tag} has lost. {n} of {n}.')).replace('{tag}', named(g.name)).replaceAll('{n}', esc(counted(g.trades)))]);
    else says.push(['down', esc(t('You lose on {tag}. Net {v} across {n}.')).replace('{tag}', named(g.name)).replace('{v}', esc(iso(faNum(signedMoney(g.net))))).replace('{n}', esc(counted(g.trades)))]);
  }
  if (losing.length > said.length) says.push(['', esc(plural(losing.length - said.length, '{n} more tag loses as well.', '{n} more tags lose as well.', { n: counted(losing.length - said.length) }))]);
  if (tags.wins >= 3 && tags.losses >= 3 && tags.lossHeld / tags.losses > 0) {
    const ratio = (tags.winHeld / tags.wins) / (tags.lossHeld / tags.losses);
    if (ratio >= 1.5) says.push(['up', esc(tf('Your winners run {x} longer than your losers.', { x: faNum(ratio.toFixed(1)) + '×' }))]);
    else if (ratio <= 0.7) says.push(['down', esc(tf('You hold losers {x} longer than winners.', { x: faNum((1 / ratio).toFixed(1)) + '×' }))]);
  }
  if (worst) says.push(['', esc(plural(worst, '{n} loss in a row is your worst run so far.', '{n} losses in a row is your worst run so far.', { n: counted(worst) }))]);
  return `<h4>${esc(t('What is worth knowing'))}</h4>` + (says.length ? says.map(([tone, html]) => `<p class="jrsays ${tone}">${html}</p>`).join('') : `<p class="jrnone">${esc(t('Tag a few trades and this fills in.'))}</p>`);
}

function timed(name, make) {
  const t0 = performance.now();
  const html = make();
  const ms = performance.now() - t0;
  if (ms >= SLOW_MS) diagRecord('slow', 'journal:' + name, Math.round(ms));
  return html;
}

function scopeOf() { const sel = $('#jrScope'); return sel ? sel.value : 'now'; }

// What the last draw made of the rows: the filtered rows, their position keys, the figures of
// their positions and, once a tab asked for them, the tags, insights and calendar days. A redraw
// for the same rows under the same filter (a click, a tab, a sheet) takes them as they are.
let drawn = null;
// The markup of the net block and the picture as last drawn.
let topDrawn = '';

const filterKeyOf = (f) => [f.symbol, f.result, f.tag, f.text].map(String).join('\u0000');

function filterFor(rows) {
  giveKeys(rows);
  const f = filterOf();
  if (f.symbol && !rows.some((r) => r.symbol === f.symbol)) f.symbol = '';
  if (f.tag && !rows.some((r) => (r.tag || '') === f.tag)) f.tag = '';
  return { f, filterKey: filterKeyOf(f) };
}

const inSlices = Scope.inSlices;
// Steps run through at once, for a draw that finds something not made ahead.
const atOnce = (steps) => Scope.run(steps);

// The rows' position keys and their positions' numbers, made once for each list of rows: every
// filter, tab and figure of the window groups the rows by them.
let pkeysHeld = null;
function* positionKeys(rows) {
  if (!sameRows(pkeysHeld, rows)) {
    const keys = yield* Scope.positionKeySteps(rows);
    pkeysHeld = { ...rowsStamp(rows), keys, ids: yield* Scope.positionIdSteps(keys) };
  }
  return pkeysHeld;
}

// The UTC days the rows closed on, for the day note's list: made once for each list of rows.
let tradeDaysHeld = null;
function* tradeDays(rows) {
  if (!sameRows(tradeDaysHeld, rows)) tradeDaysHeld = { ...rowsStamp(rows), days: yield* Scope.tradeDaySteps(rows, stampDate) };
  return tradeDaysHeld.days;
}

// The figures of ROWS under the filter, as `drawn` keeps them.
function* figureSteps(rows, filterKey, live) {
  const { keys, ids } = yield* positionKeys(rows);
  const v = yield* Scope.viewOfSteps(rows, filterOf(), live, JR_ROWS, keys, ids);
  return { ...rowsStamp(rows), filterKey, live, shown: v.shown, keys: v.keys, trades: v.trades, listed: v.listed, sum: v.sum, curve: v.curve, tally: v.tally, tags: null, days: null };
}

const drawnFor = (rows, filterKey, live) => (drawn && sameRows(drawn, rows) && drawn.filterKey === filterKey && drawn.live === live ? drawn : null);

function takeFigures(d) {
  drawn = d;
  curveKept = curveHeld(d.shown, d.curve);
  tallyKept = { rows: d.rows, length: d.length, last: d.last, ...d.tally };
}

// What a draw of ROWS needs for the tab shown, made in slices where it is not made yet, so that a
// press on a filter or a tab never holds the page; false when STILL says it is no longer wanted.
async function prepare(rows, still) {
  const { filterKey } = filterFor(rows);
  const live = S.acc && S.acc.startBalance;
  if (!drawnFor(rows, filterKey, live)) {
    const d = await inSlices(figureSteps(rows, filterKey, live), still);
    if (d === null) return false;
    takeFigures(d);
  } else if (view.tab === 'trades' && sections().filter) {
    // the tallies are counted again for every draw (a tag given changes the rows in place)
    const tally = await inSlices(tallySteps(rows), still);
    if (tally === null) return false;
    tallyKept = tally;
  }
  const d = drawn;
  if ((view.tab === 'tags' || view.tab === 'says') && !d.tags) {
    const tags = await inSlices(Scope.tagSteps(d.shown, d.keys), still);
    if (tags === null) return false;
    d.tags = tags;
  }
  if (view.tab === 'calendar' && !d.days) {
    const days = await inSlices(Scope.daySteps(d.shown, stampDate), still);
    if (days === null) return false;
    d.days = days;
  }
  if (view.tab === 'diary' && sections().diary && (await inSlices(tradeDays(rows), still)) === null) return false;
  return true;
}

// A press inside the window draws once what it needs is made; a newer press or reading of the
// scope drops it. AFTER runs once it has drawn (the focus back on the control pressed). A short
// journal is made and drawn at once, in the press's own task.
const AT_ONCE_ROWS = 2000;
function redraw(after = null) {
  const rows = S.journal || [];
  if (rows.length < AT_ONCE_ROWS) { drawBody(); if (after) after(); return; }
  const mine = ++view.press, request = view.request;
  const still = () => mine === view.press && request === view.request;
  // the draw is a task of its own, not the tail of the last slice
  prepare(rows, still).then((ok) => ok && new Promise((r) => setTimeout(() => r(true), 0))).then((ok) => {
    if (!ok || !still()) return;
    drawBody();
    if (after) after();
  }).catch((err) => log.failed('journal', 'the journal was not drawn', err));
}

// The figures of freshly read rows, made before the first draw, which then takes them as a redraw
// does: from the worker where it made them for these rows, else in slices here.
async function drawAhead(rows, mine) {
  const still = () => mine === view.request;
  if (!keyedFor(rows) && await inSlices(keySteps(rows), still) === null) return;
  const { filterKey } = filterFor(rows);
  const live = S.acc && S.acc.startBalance;
  const held = viewHeld;
  viewHeld = null;
  if (held && held.rows === rows && held.live === live && filterKeyOf(held.view.filter) === filterKey) {
    // made where the rows were read
    const v = held.view;
    const made = await inSlices(Scope.filteredSteps(rows, filterOf()), still);
    if (made === null) return;
    const shown = made.shown;
    takeFigures({ ...rowsStamp(rows), filterKey, live, shown, keys: null, trades: v.trades, listed: v.listed, sum: v.sum, curve: { list: shown, ...v.curve }, tally: v.tally, tags: null, days: null });
    // the draw, a task of its own
    await new Promise((r) => setTimeout(r, 0));
    return;
  }
  await prepare(rows, still);
}

// The selected row: keys are unique within the rows, and the one chosen is most often among the
// newest, so the search runs from the newest back.
function selectedOf(shown) {
  if (view.selected) for (let i = shown.length - 1; i >= 0; i--) if (keyOf(shown[i]) === view.selected) return shown[i];
  return shown[shown.length - 1] || null;
}

export function drawBody() {
  const body = $('#journalBody');
  if (!body) return;
  const scroll = body.scrollTop;
  const focused = doc.activeElement && doc.activeElement.id === 'jrText' ? doc.activeElement.selectionStart : null;
  const rows = S.journal || [];
  const { filterKey } = filterFor(rows);
  const live = S.acc && S.acc.startBalance;
  if (!drawnFor(rows, filterKey, live)) takeFigures(atOnce(figureSteps(rows, filterKey, live)));
  const d = drawn;
  const { shown, trades, sum } = d;
  const selected = selectedOf(shown);
  const sec = sections();
  const tabs = JR_TABS.filter(([k]) => (k !== 'calendar' || sec.calendar) && (k !== 'diary' || sec.diary));
  if (!tabs.some(([k]) => k === view.tab)) view.tab = 'trades';
  const scope = scopeOf();
  // one summary serves the net block, the figures and the title line; it is timed with the net block
  const top = `<div class="jrtop">${timed('net', () => netBlock(scope, sum))}${timed('curve', () => curve(shown, selected, scope))}</div>`;
  const figs = timed('figures', () => figures(sum));
  // The trades tab counts positions, as the net block above it does: a partial close is a row of the
  // table but not another trade.
  const tabBar = `<div class="jrbar"><div class="jrtabs" role="tablist">${tabs.map(([k, text]) => `<button role="tab" data-tab="${k}" class="${view.tab === k ? 'on' : ''}">${esc(t(text))}${k === 'trades' ? ` <small>${faNum(trades)}</small>` : ''}</button>`).join('')}</div>`
    + (view.tab === 'trades' && sec.filter ? timed('filter', () => filterBar(rows)) : '') + '</div>';
  const tagsOf = () => d.tags || (d.tags = atOnce(Scope.tagSteps(shown, d.keys)));
  let pane;
  if (view.tab === 'trades') pane = `<div class="jrpane jrtrades">${timed('table', () => `<div class="jrlist">${table(shown, selected, trades, d.listed)}</div>`)}<div class="jrside${view.sheet ? ' open' : ''}">${detail(selected)}</div></div>`;
  else if (view.tab === 'calendar') pane = `<div class="jrpane">${timed('calendar', () => calendar(d.days || (d.days = atOnce(Scope.daySteps(shown, stampDate)))))}</div>`;
  else if (view.tab === 'tags') pane = `<div class="jrpane">${timed('tags', () => tagsPane(tagsOf()))}</div>`;
  else if (view.tab === 'says') pane = `<div class="jrpane">${timed('says', () => saysPane(tagsOf(), sum.maxLossStreak))}</div>`;
  else pane = `<div class="jrpane">${timed('diary', () => diaryKeep.diaryPane(rows, view.day, atOnce(tradeDays(rows))))}</div>`;
  const head = $('#journal .sheet header');
  const fig = head && head.querySelector('.jrshort');
  if (fig) fig.textContent = rows.length ? `${faNum(signedMoney(sum.net || 0))} · ${tf(trades === 1 ? '{n} trade' : '{n} trades', { n: counted(trades) })}` : '';
  const inner = body.querySelector('.jrbody');
  const kept = inner.firstElementChild;
  if (kept && kept.classList.contains('jrtop') && topDrawn === top) {
    // The net block and the picture would be drawn as they stand (a tab, a sheet, a month): they
    // are kept, and only what follows them is laid out again, the picture's thousands of points
    // not read and laid out anew.
    while (kept.nextSibling) kept.nextSibling.remove();
    kept.insertAdjacentHTML('afterend', figs + tabBar + pane);
    for (let e = kept.nextElementSibling; e; e = e.nextElementSibling) retranslate(e);
    fillTable();
  } else {
    inner.innerHTML = top + figs + tabBar + pane;
    retranslate(body);
    fillTable();
    // Measured in the frame that lays the window out anyway, before it is painted: measured here,
    // the layout would be made in this task besides.
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => thinAxis(body)); else thinAxis(body);
  }
  topDrawn = top;
  body.scrollTop = scroll;
  if (focused != null) { const inp = $('#jrText'); if (inp) { inp.focus(); inp.setSelectionRange(focused, focused); } }
  if (sec.diary) diaryKeep.pullDiary().then(diaryTaken).catch((e) => log.failed('journal', 'the kept diary was not read', e));
}

// A day taken from the kept diary shows in the note field, unless the person is typing there.
function diaryTaken(changed) {
  const field = $('#jrDiaryText'), day = $('#jrDay');
  if (changed && field && day && doc.activeElement !== field) field.value = diaryKeep.noteOf(day.value);
  $('#journal .jrnotkept')?.classList.toggle('hidden', !diaryKeep.notKept);
}

// Sends the diary's unsent days and the waiting picture records at once.
export function sendJournalNow() { return Promise.all([diaryKeep.sendDiary(), shots.sendShotsNow()]).then(() => undefined); }

function wireBody(body) {
  body.addEventListener('click', (e) => {
    const tab = e.target.closest('[data-tab]');
    if (tab) { view.tab = tab.dataset.tab; view.sheet = false; view.filterSheet = false; redraw(() => $(`#journalBody [data-tab="${view.tab}"]`)?.focus()); return; }
    const row = e.target.closest('tr[data-key], g.jrdot');
    if (row) { view.selected = row.dataset.key; view.sheet = true; drawBody(); return; }
    if (e.target.closest('.jrdclose') || e.target.classList.contains('jrside')) { view.sheet = false; drawBody(); return; }
    if (e.target.closest('#jrFilterOpen')) { view.filterSheet = true; drawBody(); $('#jrSymbol')?.focus(); return; }
    if (e.target.closest('#jrFilterDone') || e.target.classList.contains('jrfsheet')) { view.filterSheet = false; drawBody(); $('#jrFilterOpen')?.focus(); return; }
    const open = e.target.closest('[data-open]');
    if (open) { shots.openPicture(open.dataset.open); return; }
    if (e.target.closest('.jrshots [data-folder]')) { shots.openShotFolder(); return; }
    const gone = e.target.closest('[data-remove]');
    if (gone) { shots.removeShots(gone.dataset.remove).catch((err) => { log.failed('journal', 'the pictures were not removed', err); toast(t('Could not remove the pictures'), 0, 'refuse'); }); return; }
    const seg = e.target.closest('#jrResult [data-v]');
    if (seg) { filterOf().result = seg.dataset.v; redraw(() => $(`#jrResult [data-v="${seg.dataset.v}"]`)?.focus()); return; }
    if (e.target.closest('#jrAll')) { view.all = true; drawBody(); return; }
    if (e.target.closest('#jrEarlier') || e.target.closest('#jrLater')) {
      // the months of the days the calendar shows
      const days = drawn && drawn.days;
      if (!days) { redraw(); return; }
      const months = monthsOf(days);
      const i = months.indexOf(view.month) + (e.target.closest('#jrEarlier') ? -1 : 1);
      if (i >= 0 && i < months.length) view.month = months[i];
      redraw();
      return;
    }
    const item = e.target.closest('#jrMenu [data-act]');
    if (item) {
      moreMenu(false);
      if (item.dataset.act === 'setup') { closeModals(); journalSetup(true); } else if (item.dataset.act === 'shots') shots.openShots(); else if (item.dataset.act === 'card') hooks.card(); else if (item.dataset.act === 'report') saveReport().catch((err) => log.failed('journal', 'the report could not be saved', err)); else if (item.dataset.act === 'import') chooseStatement(); else notAvailable();
      return;
    }
    if (e.target.closest('#jrMore')) { moreMenu(!$('#jrMenu')); return; }
    moreMenu(false);
  });
  body.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    if ($('#jrMenu')) { e.stopPropagation(); moreMenu(false); $('#jrMore')?.focus(); } else if (view.sheet || view.filterSheet) { e.stopPropagation(); view.sheet = false; view.filterSheet = false; drawBody(); }
  });
  // past 160 pixels the window counts as scrolled: on a phone its title line then shows the short figure
  body.addEventListener('scroll', () => { $('#journal')?.classList.toggle('scrolled', body.scrollTop > 160); }, { passive: true });
  body.addEventListener('change', (e) => {
    if (e.target.id === 'jrSymbol') { filterOf().symbol = e.target.value; redraw(); }
    else if (e.target.id === 'jrTag') { filterOf().tag = e.target.value; redraw(); }
    else if (e.target.id === 'jrScope') renderJournal().catch((err) => log.failed('journal', 'the journal was not drawn', err));
    else if (e.target.id === 'jrDay') { view.day = e.target.value; const f = $('#jrDiaryText'); if (f) f.value = diaryKeep.noteOf(view.day); daysLimit(); }
  });
  body.addEventListener('input', (e) => {
    if (e.target.id === 'jrDiaryText') {
      const day = $('#jrDay')?.value;
      if (day) { view.day = day; diaryKeep.typeNote(day, e.target.value); }
      daysLimit();
      return;
    }
    if (e.target.id !== 'jrText') return;
    filterOf().text = e.target.value;
    clearTimeout(view.typing);
    view.typing = setTimeout(() => redraw(), 250);
  });
}

function daysLimit() {
  const f = $('#jrDiaryText');
  $('#journal .jrdaymost')?.classList.toggle('hidden', !f || f.value.length < diaryKeep.DAY_MOST);
}

const MORE = [['shots', 'See every screenshot'], ['card', 'Picture to share'], ['report', 'Save as a report'], ['import', 'Import a statement'], ['setup', 'Journal setup…']];

function moreMenu(open) {
  $('#jrMenu')?.remove();
  if (!open) return;
  const menu = doc.createElement('div');
  menu.id = 'jrMenu';
  menu.className = 'jrmenu';
  menu.setAttribute('role', 'menu');
  menu.innerHTML = MORE.map(([act, text]) => `<button role="menuitem" data-act="${act}">${esc(t(text))}</button>`).join('');
  $('#jrMore').after(menu);
  menu.querySelector('button').focus();
}

function notAvailable() { toast(t('That is not available in this version yet.'), 0, 'refuse'); }

function shell() {
  const body = $('#journalBody');
  if (!body || body.querySelector('.jrbody')) return body;
  const scope = `<div class="jrscope"><select id="jrScope" class="segmented"><option value="now">${esc(t('This session'))}</option><option value="all">${esc(t('Every session'))}</option>${S.imported ? `<option value="imported">${esc(importedLabel(S.imported.length))}</option>` : ''}</select><button id="jrMore">${esc(t('More'))}</button></div>`;
  body.innerHTML = scope + '<div class="jrbody"></div>';
  const head = $('#journal .sheet header');
  if (head && !head.querySelector('.jrshort')) { const s = doc.createElement('span'); s.className = 'jrshort'; head.querySelector('b')?.after(s); }
  wireBody(body);
  return body;
}

export async function renderJournal() {
  const body = shell();
  if (!body) return;
  filterOf();
  body.querySelector('.jrbody').textContent = t('Reading…');
  const mine = ++view.request;
  view.all = false;
  view.sheet = false;
  view.filterSheet = false;
  view.month = '';
  const rows = await scopeOrLive($('#jrScope'), mine, () => view.request, true);
  if (mine !== view.request) return;
  S.journal = rows;
  drawn = null;
  await drawAhead(rows, mine);
  if (mine !== view.request) return;
  drawBody();
  const changed = await shots.pullShots();
  if (changed && mine === view.request) drawBody();
}

export async function openJournal() {
  if (S.challenge) { toast(t(CHALLENGE_PLAYED), 6000, 'refuse'); return; }
  clock.pause();
  $('#journal')?.classList.remove('hidden');
  const t0 = performance.now();
  await renderJournal();
  const ms = performance.now() - t0;
  if (ms >= 40) diagRecord('slow', 'open journal', Math.round(ms));
}

// ---- replaying a trade

export async function replayTrade(position) {
  if (!position || clock.challengeHoldsTime({ held: true })) return;
  const acc = S.acc;
  if (!acc) return;
  closeModals();
  const kept = acc.serialise();
  let moved = false;
  try {
    moved = await clock.seek(num(position.openTime) - 40 * (tfSeconds(S.tf) || 60));
  } finally {
    const back = S.acc && S.acc.restore(kept);
    if (back === false) moved = false;
  }
  if (moved === false) return;
  repaint.charts();
  repaint.panel();
  const price = fmtTradePrice(position.open, position.symbol || (S.inst && S.inst.symbol), position.real);
  toast(tf('{side} at {price} — step forward to watch it', { side: t(J.tradeSide(position) > 0 ? 'Buy' : 'Sell'), price: ltr(faNum(price)) }), 5000);
}

// ---- the setup dialog

export function journalSetup(force) {
  if (!force && keep.get(SETUP_KEY) === '1') return false;
  doc.getElementById('jrSetup')?.remove();
  const sec = sections();
  const shots = keep.get(SHOTS_KEY) === '1';
  const row = (id, title, line, on, locked) => `<label class="jrswitch"><input type="checkbox" id="${id}"${on ? ' checked' : ''}${locked ? ' disabled' : ''}><span><b>${esc(t(title))}</b><small>${esc(t(line))}</small></span></label>`;
  const box = doc.createElement('div');
  box.className = 'modal';
  box.id = 'jrSetup';
  box.innerHTML = `<div class="sheet"><header><b>${esc(t('Set up your journal'))}</b><button class="x" title="${esc(t('Close'))}">✕</button></header><div class="body">`
    + `<p>${esc(t('Choose what this backtest’s journal keeps. The sections are on to begin with and the screenshots are off — switch what you like. You can change any of these later, in the journal.'))}</p>`
    + row('jsTable', 'Trades table', 'Every trade, newest first — the core record.', true, true)
    + row('jsFilter', 'Search & filter', 'Find trades by symbol, tag, result or text.', sec.filter)
    + row('jsCalendar', 'Calendar', 'Profit and loss laid out day by day.', sec.calendar)
    + row('jsDiary', 'Daily diary', 'A free-text note per day for your review.', sec.diary)
    + row('jsShots', 'Screenshots', 'Save a small chart snapshot at each entry and exit.', shots)
    + `<div data-folder="shots"></div><button class="primary" id="jsStart">${esc(t('Start trading'))}</button></div></div>`;
  doc.body.appendChild(box);
  retranslate(box);
  const finish = () => {
    const on = (id) => !!box.querySelector('#' + id)?.checked;
    keep.set(SECTIONS_KEY, JSON.stringify({ filter: on('jsFilter'), table: true, calendar: on('jsCalendar'), diary: on('jsDiary') }));
    if (!on('jsFilter')) S.jrFilter = { symbol: '', result: 'all', tag: '', text: '' };
    keep.set(SHOTS_KEY, on('jsShots') ? '1' : '0');
    keep.set(SETUP_KEY, '1');
    box.remove();
    if (!$('#journal')?.classList.contains('hidden')) redraw();
  };
  box.querySelector('#jsStart').addEventListener('click', finish);
  box.querySelector('.x').addEventListener('click', finish);
  box.addEventListener('click', (e) => { if (e.target === box) finish(); });
  return true;
}

// ---- an imported statement and the report

const IMPORT_NONE = 'No closed trades found in that file. Only a MetaTrader 4 statement saved as HTML can be read.';

function importedLabel(n) { return tf(n === 1 ? 'Imported statement ({n} trade)' : 'Imported statement ({n} trades)', { n: counted(n) }); }

// Takes the text of a chosen file: the rows become the imported scope of the journal and the
// analysis window, kept in this page only.
export async function takeStatement(text) {
  let rows = [];
  try { rows = J.parseStatement(text); } catch (e) { log.failed('journal', 'the statement was not read', e); rows = []; }
  if (!rows.length) { toast(t(IMPORT_NONE), 7000, 'refuse'); return false; }
  S.imported = rows.map((r) => ({ ...r, real: true }));
  for (const id of ['#jrScope', '#anScope']) {
    const sel = $(id);
    if (!sel) continue;
    sel.querySelector('option[value="imported"]')?.remove();
    const o = doc.createElement('option');
    o.value = 'imported';
    o.textContent = importedLabel(rows.length);
    sel.appendChild(o);
  }
  const scope = $('#jrScope');
  if (scope) scope.value = 'imported';
  await renderJournal();
  toast(plural(rows.length, '{n} real trade read. It is not saved anywhere.', '{n} real trades read. They are not saved anywhere.', { n: rows.length }), 6000);
  return true;
}

function chooseStatement() {
  let input = $('#jrFile');
  if (!input) {
    input = doc.createElement('input');
    input.type = 'file';
    input.id = 'jrFile';
    input.accept = '.htm,.html';
    input.hidden = true;
    doc.body.appendChild(input);
    input.addEventListener('change', () => {
      const file = input.files && input.files[0];
      if (!file) return;
      file.text().then((text) => { input.value = ''; return takeStatement(text); })
        .catch((e) => { input.value = ''; log.failed('journal', 'the statement was not read', e); toast(t(IMPORT_NONE), 7000, 'refuse'); });
    });
  }
  input.click();
}

const money2 = (v) => money(v);
const pctText = (v, d) => num(v).toFixed(d) + '%';

export function statRows(s) {
  const out = [['Trades', String(s.trades)], ['Win rate', pctText(s.winRate, 0)], ['Net', money2(s.net)], ['Expectancy', money2(s.expectancy)]];
  if (s.expectancyR != null) out.push(['Expectancy in R', s.expectancyR.toFixed(2)]);
  out.push(['Profit factor', s.profitFactor === Infinity ? '∞' : num(s.profitFactor).toFixed(2)]);
  out.push(['Average win', money2(s.avgWin)], ['Average loss', money2(-num(s.avgLoss))]);
  out.push(['Against, on winners', s.maeRWins != null ? s.maeRWins.toFixed(2) + 'R' : tf('{n} pts', { n: Math.round(num(s.maeOfWins)) })]);
  out.push(['In favour, on losers', s.mfeRLosses != null ? s.mfeRLosses.toFixed(2) + 'R' : tf('{n} pts', { n: Math.round(num(s.mfeOfLosses)) })]);
  return out;
}

// The report as one self-contained document; every value escaped, the person's tags included.
export function reportHtml(rows, now = Date.now()) {
  const s = J.summarise(rows);
  const ps = J.positions(rows);
  const balance = J.startOf(rows, S.acc && S.acc.startBalance);
  const mc = J.shuffle(ps, { balance });
  const fa = language() === 'fa';
  const pair = ([k, v]) => `<div class="k">${esc(t(k))}</div><div class="v">${esc(v)}</div>`;
  const eq = [balance];
  for (const r of rows) eq.push(eq[eq.length - 1] + num(r.profit));
  const lo = Math.min(...eq), hi = Math.max(...eq), span = hi - lo || 1;
  const line = eq.map((v, i) => `${(i / (eq.length - 1) * 700).toFixed(1)},${(160 - (v - lo) / span * 150).toFixed(1)}`).join(' ');
  const symbols = [...new Set(rows.map((r) => r.symbol || ''))];
  const syms = symbols.length <= 3 ? symbols.join(', ') : tf('{sym} and others', { sym: symbols.slice(0, 3).join(', ') });
  const when = `${stampDate(now / 1000)} ${stampTime(now / 1000)}`;
  const head = [tf(ps.length === 1 ? '{n} trade' : '{n} trades', { n: counted(ps.length) }), syms, tf('written {when} UTC', { when })].join(' · ');
  const group = (label, groups) => `<h2>${esc(t(label))}</h2><table><tr><th>${esc(t(label))}</th><th>${esc(t('Trades'))}</th><th>${esc(t('Win'))}</th><th>${esc(t('Net'))}</th><th>${esc(t('Expectancy'))}</th><th>${esc(t('PF'))}</th></tr>`
    + groups.map((g) => `<tr><td>${esc(g.name)}</td><td>${esc(g.trades)}</td><td>${esc(pctText(g.winRate, 0))}</td><td class="${num(g.net) < 0 ? 'dn' : 'up'}">${esc(money2(g.net))}</td><td>${esc(money2(g.expectancy))}</td><td>${esc(g.profitFactor === Infinity ? '∞' : num(g.profitFactor).toFixed(2))}</td></tr>`).join('') + '</table>';
  let monte = '';
  if (mc) {
    const runs = mc.runs.toLocaleString('en-US');
    let say = tf('The end result cannot change; the road there can. Same trades, {n} sequences.', { n: runs });
    if (!J.startKnown(rows, S.acc && S.acc.startBalance)) say += ' ' + tf('A statement does not give the starting balance, so the per cent is of {n}.', { n: (10000).toLocaleString('en-US') });
    monte = `<h2>${esc(t('Monte Carlo: dealt in another order'))}</h2><p>${esc(say)}</p><div class="grid">${[['It ended at', mc.actual.toFixed(2)], ['Median worst drawdown', pctText(mc.medianDrawdown, 1)], ['Bad case drawdown (1 in 20)', pctText(mc.worstDrawdown, 1)], ['Account emptied', tf('{pct}% of orders', { pct: mc.ruinRate.toFixed(1) })]].map(pair).join('')}</div>`
      + `<h2>${esc(t('Monte Carlo: another run of the same trading'))}</h2><p>${esc(tf('{n} trades drawn from these at random with repeats. This is the one that says whether it would happen again.', { n: mc.trades }))}</p><div class="grid">${[['Median', mc.median.toFixed(2)], ['Bad case (1 in 20)', mc.worstCase.toFixed(2)], ['Good case (1 in 20)', mc.bestCase.toFixed(2)], ['Ended ahead', tf('{pct}% of runs', { pct: mc.profitable.toFixed(0) })], ['Account emptied', tf('{pct}% of runs', { pct: mc.sampleRuin.toFixed(1) })]].map(pair).join('')}</div>`;
  }
  const every = rows.slice().reverse().map((r) => `<tr><td>${esc(num(r.closeTime) ? `${stampDate(num(r.closeTime))} ${stampTime(num(r.closeTime))}` : '')}</td><td>${esc(r.symbol || '')}</td><td>${esc(t(J.tradeSide(r) > 0 ? 'Buy' : 'Sell'))}</td><td>${esc(rowSize(r))}</td><td>${esc(fmtTradePrice(r.open, r.symbol, r.real))}</td><td>${esc(fmtTradePrice(r.close, r.symbol, r.real))}</td><td class="${num(r.profit) < 0 ? 'dn' : 'up'}">${esc(money2(r.profit))}</td><td>${esc(r.tag || '')}</td></tr>`).join('');
  return `<!doctype html><html lang="${fa ? 'fa' : 'en'}" dir="${fa ? 'rtl' : 'ltr'}"><head><meta charset="utf-8"><title>${esc(t('Practice report'))}</title><style>`
    + 'body{background:#0e1219;color:#dfe5ee;font:14px/1.5 system-ui,sans-serif;margin:32px;}main{max-width:820px;margin:0 auto;}h1{margin:0 0 4px;}h2{color:#8a93a5;font-variant:small-caps;font-size:15px;margin:26px 0 8px;}.sub,.k,th{color:#8a93a5;}'
    + '.panel{background:#161c27;border-radius:8px;padding:10px;}.grid{display:grid;grid-template-columns:1fr auto;gap:4px 16px;}.v,td{font-family:ui-monospace,monospace;text-align:end;}td:first-child,th:first-child{text-align:start;font-family:inherit;}'
    + 'table{width:100%;border-collapse:collapse;}td,th{padding:4px 6px;border-bottom:1px solid #222a38;}.up{color:#26a67b;}.dn{color:#e04f5f;}'
    + `</style></head><body><main><h1>${esc(t('Practice report'))}</h1><p class="sub">${esc(head)}</p>`
    + `<h2>${esc(t('Equity'))}</h2><div class="panel"><svg viewBox="0 0 700 170" width="100%" height="170" preserveAspectRatio="none"><polyline fill="none" stroke="#f0b429" stroke-width="2" points="${line}"/></svg></div>`
    + `<h2>${esc(t('Overall'))}</h2><div class="grid">${statRows(s).map(pair).join('')}</div>`
    + group('By setup', J.groupBy(rows, 'tag')) + group('By instrument', J.groupBy(rows, 'symbol')) + monte
    + `<h2>${esc(t('Every trade'))}</h2><table><tr>${['Closed (UTC)', 'Instrument', 'Side', 'Lots', 'Entry', 'Exit', 'Result', 'Tag'].map((h) => `<th>${esc(t(h))}</th>`).join('')}</tr>${every}</table></main></body></html>`;
}

async function saveReport() {
  const rows = S.journal || [];
  if (!rows.length) { toast(t('Nothing to report yet')); return; }
  const now = Date.now();
  try {
    const got = await saveFile(`practice-report-${stampDate(now / 1000)}.html`, reportHtml(rows, now));
    toast(got.said, 9000);
  } catch (err) {
    log.failed('journal', 'the report could not be saved', err);
    toast(tf('The report could not be saved: {why}', { why: t(String(err && err.message || err)) }), 0, 'refuse');
  }
}

// What the last drawing of the body made of the filtered rows, for the share card, so that it
// pictures them without joining them into positions again: { shown (the rows), trades (their
// positions' count), sum (the positions' summary) }; null once the rows or the filter changed.
export function drawnFigures() {
  const rows = S.journal || [];
  if (!drawn || !drawn.sum || drawn.rows !== rows || drawn.length !== rows.length || drawn.filterKey !== filterKeyOf(filterOf())) return null;
  return { shown: drawn.shown, trades: drawn.trades, sum: drawn.sum };
}
