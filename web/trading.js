// The trading panel: the account pane, the dock with its Open, Orders, History and Report tabs, the
// modify window, the closing actions, and the one render() the page calls whenever the replay moved
// or the account changed. Every text that came from a run or a person (tags, notes, reasons) is
// written as text or escaped.
import { S, chart, ctxChart } from './state.js';
import { t, tf, writesInOrder } from './i18n.js';
import { $, $$, toast } from './dom.js';
import { escapeHtml, faNum, fixed, heldSpan, ltr } from './fmt.js';
import * as keep from './keep.js';
import * as tz from './tz.js';
import * as clock from './clock.js';
import * as ticketui from './ticketui.js';
import * as ticket from './ticket.js';
import * as sessions from './sessions.js';
import * as ask from './ask.js';
import * as picker from './picker.js';
import * as context from './context.js';
import * as clockcard from './clockcard.js';
import * as journalui from './journalui.js';
import * as repaint from './repaint.js';
import { quietly, aloud } from './windows.js';
import { moneyOf, shownMoney, priceOf, halfOf, sizeTextOf, unitOf, grouped } from './money.js';
import { drawPane, floatingShown, levelLosing } from './accountpane.js';
import { updateBlindBar } from './challenge_hooks.js';
import { cutChars } from './sim_saved.js';

const MOVING = 'The replay is still moving. Trade once it has landed.';
const LATER = 'This trade opens later than the moment on the chart. Step forward to it, then close it.';
const MOST_HISTORY = 300;
const TAG_MOST = 24;

const money = (v) => shownMoney(v, S.acc);
const price = (v) => priceOf(v, S.inst);
const crypto = () => !!S.inst && String(S.inst.group || '').toLowerCase() === 'crypto';

export function sizeText(lots) { return sizeTextOf(lots, S.acc, S.inst); }

export function stored(word) {
  const w = t(String(word ?? '').toLowerCase());
  return escapeHtml(/[A-Za-z]/.test(w) ? w.toUpperCase() : w);
}
// The words a close reason is shown in: the levels' own names for a stop or a target, else the
// stored word as the dictionary has it.
const REASONS = {
  sl: 'Stop loss', tp: 'Take profit', manual: 'Manual', partial: 'Partial', stopout: 'Stop-out', liquidated: 'Liquidated',
  prop: 'Prop rule', 'prop daily': 'Prop daily loss line', 'prop maxloss': 'Prop overall loss line', 'prop floating': 'Prop open-risk cap',
  'prop time': 'Prop phase time ran out', 'prop weekend': 'Prop weekend hold', 'prop consistency': 'Prop consistency rule',
};
export function reasonWord(word) {
  const w = String(word ?? '').toLowerCase();
  return Object.prototype.hasOwnProperty.call(REASONS, w) ? t(REASONS[w]) : storedSaid(word);
}

export function storedSaid(word) {
  const w = t(String(word ?? '').toLowerCase());
  return escapeHtml(w.charAt(0).toUpperCase() + w.slice(1));
}

export function _put(el, markup, tone) {
  if (!el) return;
  if (el.__put !== markup) { el.innerHTML = markup; el.__put = markup; }
  el.classList.toggle('over', tone === 'over');
}

function text(el, s) { if (el && el.textContent !== s) el.textContent = s; }
// A figure, date or multiple inside a line of words: its own run, so a Persian line keeps "+1.5R"
// whole and the date in its order.
function fig(s) { return `<span class="fig">${escapeHtml(s)}</span>`; }
function toneClass(v) { const s = moneyOf(v, S.acc); return s.startsWith('-') ? 'down' : /[1-9]/.test(s) ? 'up' : ''; }

export function wireSwatch(cell, { name, get, set } = {}) {
  if (!cell) return;
  const show = () => { cell.style.boxShadow = `0 0 0 2px ${get ? get() : ''}`; };
  const open = () => picker.openPicker(cell, { name, value: get && get(), onPick: (c) => { if (c && set) { set(c); show(); } } });
  cell.tabIndex = 0;
  cell.addEventListener('click', open);
  cell.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); open(); } });
  show();
}

export function tradeFolded() { return document.body.classList.contains('tradeshut'); }
export function unfoldTrade() { document.body.classList.remove('tradeshut'); }
export function planChanged() { ticketui.ticketChanged(); }

function sideWord(side) {
  if (crypto()) return side > 0 ? t('LONG') : t('SHORT');
  return side > 0 ? t('BUY') : t('SELL');
}

// A moment as the clock at the top writes it, in the clock's own digits in either language, as
// prices keep theirs: the cell or span carries `data-clock`.
function whenText(ts) {
  if (S.blind) return '—';
  return tz.clockTime(ts) + ' ' + tz.clockDate(ts);
}

// ---- render ----

let tab = 'open';
let sigs = { open: '', orders: '', history: '' };
let openBefore = new Set();
let lastOpenCount = -1;

export function render() {
  const inst = S.inst;
  if (!inst) { repaint.chart(); return; }
  const t0 = globalThis.performance ? performance.now() : Date.now();
  clock.diagAction('render');
  const acc = S.acc;
  const head = $('#chartHead');
  if (head) {
    text(head.querySelector('.headsym'), inst.symbol + ' · ' + S.tf);
    text(head.querySelector('.headname'), inst.name || '');
  }
  let bid = acc ? acc.bid : 0, ask = acc ? acc.ask : 0;
  let lineBid = bid, lineAsk = ask;
  if (S.playing && Array.isArray(S.liveTail) && S.liveTail.length && acc) {
    lineBid = S.liveTail[S.liveTail.length - 1].c;
    lineAsk = lineBid + Math.max(0, ask - bid);
  }
  const modal = $('#modify');
  if (S.editing && acc && !acc.open.includes(S.editing)) {
    S.editing = null;
    modal?.classList.add('hidden');
    toast(t('This trade has already closed.'));
  }
  const bars = S.hist || [];
  const tail = S.liveTail && S.liveTail.length ? S.liveTail : S.forming;
  chart.setData(bars, tail);
  if (acc) {
    const now = acc.time;
    chart.positions = acc.open.filter((p) => !(p.openTime > now));
    chart.markers = S.review ? [] : clock.markersOf(acc);
    chart.profitOf = (p) => acc.profitOf(p);
    chart.levelsOf = (p) => acc.levelsNow(p);
    chart.orders = acc.pending.filter((o) => !(o.placed > now));
  } else {
    chart.positions = []; chart.markers = []; chart.orders = [];
  }
  chart.sizeOf = (lots) => sizeText(lots);
  chart.moneyOf = (v) => moneyOf(Math.abs(v), S.acc);
  try { chart.plan = ticketui.chartPlan(); } catch { chart.plan = null; }
  chart.priceLine = lineBid; chart.askLine = lineAsk;
  chart.blind = !!S.blind;
  ticketui.renderChartTrade();
  if (crypto()) ticket.renderTicket();
  repaint.chart();
  fillDataWindow(S.lastHover || (tail && !Array.isArray(tail) ? tail : Array.isArray(tail) ? tail[tail.length - 1] : bars[bars.length - 1]));
  if (S.context) context.reloadContext(false).catch(quietly('panel', 'the context chart could not follow'));

  // Neither candles nor minutes of the open market held (they are on their way, or did not come):
  // the moment kept is the market before's, and no moment of this one is shown.
  const noMoment = S.blind || (!S.hist.length && !(S.m1 && S.m1.n > 0));
  text($('#clockDate'), noMoment ? '—' : tz.clockDate(S.now));
  text($('#clockTime'), noMoment ? '—' : tz.clockTime(S.now));
  clockcard.drawZoneChip();
  clockcard.maybeTell();
  const tick = $('#tickMark');
  if (tick) {
    if (!S.useTicks) tick.classList.add('hidden');
    else {
      tick.classList.remove('hidden');
      const used = !!(acc && acc.usedTicks);
      text(tick, used ? t('ticks') : t('four prices'));
      tick.classList.toggle('on', used);
      tick.title = !used && S.tickNote ? t('Real ticks are not available for this minute, so it is walked as four prices.') : t('Replaying real ticks');
    }
  }
  // a pending kind shows the order's price on both big buttons
  const px = ticketui.sidePrices();
  text($('#bidPx'), px.sell);
  text($('#askPx'), px.buy);
  text($('#spreadPx'), bid > 0 ? String(Math.round(ask - bid)) : '—');
  if (acc) {
    drawPane(acc, inst);
    drawDockLine(acc, acc.equity, floatingShown(acc));
  }
  drawCounters(acc);
  drawTab(acc);
  updateBlindBar();
  const ms = (globalThis.performance ? performance.now() : Date.now()) - t0;
  if (ms >= 40) clock.diagRecord('op', 'render', ms);
}

function drawDockLine(acc, eq, fl) {
  const lvl = acc.marginLevel;
  const shown = acc.margin > 0 && Number.isFinite(lvl);
  const lv = shown ? faNum(Math.round(lvl) + '%') : '—';
  const cls = toneClass(fl);
  const m = [
    [t('Balance'), money(acc.balanceNow)], [t('Equity'), money(eq)], [t('Margin'), money(acc.margin)],
    [t('Free margin'), money(acc.freeMargin)], [t('Margin level'), lv, shown && levelLosing(lvl) ? 'down' : ''],
  ].map(([k, v, c]) => `<span>${escapeHtml(k)} <b${c ? ` class="${c}"` : ''}>${escapeHtml(v)}</b></span>`).join(' ');
  _put($('#dockLine'), m + ` <span>${escapeHtml(t('Profit'))} <b class="${cls}">${escapeHtml(money(fl))}</b></span>`);
}

function drawCounters(acc) {
  const n = acc ? acc.open.length : 0;
  const acts = $('.dockacts');
  for (const id of ['#btnCloseWin', '#btnCloseLose', '#btnCloseAll']) $(id)?.classList.toggle('hidden', !n);
  for (const b of $$('#dock .tab')) {
    const k = b.dataset.tab;
    const c = !acc ? 0 : k === 'open' ? acc.open.length : k === 'orders' ? acc.pending.length : k === 'history' ? tradesIn(acc.closed) : -1;
    if (c < 0) continue;
    let badge = b.querySelector('.count');
    if (!badge) { badge = document.createElement('span'); badge.className = 'count mono'; b.appendChild(badge); }
    text(badge, c ? ' ' + faNum(c) : '');
    if (k === 'open' && c !== lastOpenCount) {
      if (lastOpenCount >= 0) { badge.classList.add('ticked'); setTimeout(() => badge.classList.remove('ticked'), 460); }
      lastOpenCount = c;
    }
  }
  void acts;
}

// Trades as the Report counts them: the pieces of one position closed in parts are one trade, so
// the History's count, its notes and the Report's total agree.
export function tradesIn(rows) {
  const seen = new Set();
  for (const p of rows) seen.add(p.ticket);
  return seen.size;
}

// Of ROWS, the trades wholly among the last MOST rows (none of their pieces left out).
export function tradesListed(rows, most) {
  const left = new Set();
  for (let i = 0; i < rows.length - most; i++) left.add(rows[i].ticket);
  const listed = new Set();
  for (let i = Math.max(0, rows.length - most); i < rows.length; i++) if (!left.has(rows[i].ticket)) listed.add(rows[i].ticket);
  return listed.size;
}

// How far a closed trade went against the person and their way, in R when it had a risk, else in
// points; a figure that shows as zero carries no sign. Null when it never moved.
export function heatAndReach(p) {
  if (!(p.mae || p.mfe)) return null;
  if (p.risk > 0) return { heat: fixed(-p.mae / p.risk, 1) + 'R', reach: fixed(p.mfe / p.risk, 1, '+') + 'R' };
  return { heat: fixed(-p.mae, 0) + 'p', reach: fixed(p.mfe, 0, '+') + 'p' };
}

function emptyBox(mark, title, said) {
  return `<div class="dockempty"><div class="mark">${escapeHtml(mark)}</div><b>${escapeHtml(t(title))}</b><p>${escapeHtml(t(said))}</p></div>`;
}

function body() { return $('#dockBody'); }

function drawTab(acc) {
  const b = body();
  if (!b) return;
  if (tab === 'open') drawOpen(acc, b);
  else if (tab === 'orders') drawOrders(acc, b);
  else if (tab === 'history') drawHistory(acc, b);
  else if (tab === 'report' && reportSig !== reportSigOf(acc)) renderStats();
}

// What the Report's figures are made of: the account itself (a market switch, a challenge, an
// opened run or a blind start puts a new one on the chart) and its closed rows. It is rebuilt only
// when that changes, as render() runs after every replayed minute.
// A reset account keeps its object and starts a new list of closed rows, so both are named.
const seenIds = new WeakMap();
let seenCount = 0;
let reportSig = '';
function idOf(o) {
  let id = seenIds.get(o);
  if (id === undefined) { id = ++seenCount; seenIds.set(o, id); }
  return id;
}
function reportSigOf(acc) {
  if (!acc) return '-';
  return idOf(acc) + ':' + idOf(acc.closed) + ':' + acc.closed.length + ':' + (acc.approxFx ? 1 : 0) + ':' + (S.crossVia || '');
}

function drawOpen(acc, b) {
  const list = acc ? acc.open : [];
  const sig = 'o' + (S.blind ? 'b' : '') + list.map((p) => p.ticket + ':' + p.lots).join(',');
  if (!list.length) {
    if (sigs.open !== sig) { b.innerHTML = emptyBox('▤', 'No position open', 'Buy or sell and it appears here, with what it is doing.'); sigs.open = sig; }
    openBefore = new Set();
    return;
  }
  const cx = crypto();
  if (sigs.open !== sig) {
    const cols = ['Symbol', cx ? 'Size' : 'Volume', 'Entry time', 'Entry price'];
    if (cx) cols.push('Liq ≈');
    cols.push(cx ? 'Mark' : 'Current price', 'SL', 'TP', cx ? 'ROE' : '%');
    const swap = !(cx && acc.isSpot);
    if (swap) cols.push(cx ? 'Funding' : 'Swap');
    cols.push(cx ? 'uPnL' : 'Profit', '');
    let h = '<table class="grid trades"><thead><tr>' + cols.map((c) => `<th>${escapeHtml(t(c))}</th>`).join('') + '</tr></thead><tbody>';
    for (const p of list) {
      const fresh = !openBefore.has(p.ticket) && openBefore.size + 1 > 0 && sigs.open !== '' ? ' fresh' : '';
      h += `<tr data-ticket="${p.ticket}" class="${p.side > 0 ? 'buy' : 'sell'}${fresh}">`
        + `<td>${escapeHtml(p.symbol)}</td>`
        + `<td><span class="pill ${p.side > 0 ? 'buy' : 'sell'}">${escapeHtml(sideWord(p.side))} ${escapeHtml(faNum(sizeText(p.lots)))}</span></td>`
        + `<td class="mono" data-clock>${escapeHtml(whenText(p.openTime))}</td><td class="mono" data-price>${escapeHtml(price(p.open))}</td>`
        + (cx ? '<td class="mono f-liq" data-price></td>' : '')
        + '<td class="mono f-px" data-price></td><td class="mono f-sl" data-price></td><td class="mono f-tp" data-price></td><td class="mono f-pct"></td>'
        + (swap ? '<td class="mono f-swap"></td>' : '')
        + '<td class="mono f-pl"></td>'
        + `<td class="acts"><button class="iconbtn" data-act="modify" title="${escapeHtml(t('Modify, partial close, break even'))}">⋯</button>`
        + `<button class="iconbtn" data-act="half" title="${escapeHtml(t('Close half'))}">½</button>`
        + `<button class="iconbtn" data-act="close" title="${escapeHtml(t('Close'))}">✕</button></td></tr>`;
    }
    b.innerHTML = h + '</tbody></table>';
    sigs.open = sig;
    sigs.orders = sigs.history = '';
  }
  for (const row of b.querySelectorAll('tr[data-ticket]')) {
    const p = list.find((x) => String(x.ticket) === row.dataset.ticket);
    if (!p) continue;
    const later = p.openTime > acc.time;
    const lv = acc.levelsNow(p);
    const pl = acc.profitOf(p);
    const put = (cls, s, tone) => { const c = row.querySelector(cls); if (c) { text(c, s); if (tone !== undefined) { c.classList.toggle('down', tone === 'down'); c.classList.toggle('up', tone === 'up'); } } };
    put('.f-px', price(p.side > 0 ? acc.bid : acc.ask));
    put('.f-sl', lv.sl > 0 ? price(lv.sl) : '—');
    put('.f-tp', lv.tp > 0 ? price(lv.tp) : '—');
    let base = acc.balanceNow;
    if (cx) base = p.spot ? p.lots * acc.contract * p.open * acc.point : p.margin;
    put('.f-pct', later || !(base > 0) ? '—' : faNum((pl >= 0 ? '+' : '') + ((pl / base) * 100).toFixed(2)), later ? undefined : toneClass(pl));
    put('.f-swap', money(p.swap));
    put('.f-pl', later ? t('opens later') : money(pl), later ? '' : toneClass(pl));
    if (cx) { const lq = acc.liqPriceOf ? acc.liqPriceOf(p) : 0; put('.f-liq', lq > 0 ? price(lq) : '—'); }
  }
  openBefore = new Set(list.map((p) => p.ticket));
}

function drawOrders(acc, b) {
  const list = acc ? acc.pending : [];
  const sig = 'p' + list.map((o) => [o.ticket, o.price, o.sl, o.tp, o.lots].join(':')).join(',');
  if (sigs.orders === sig) return;
  sigs.orders = sig;
  sigs.open = sigs.history = '';
  if (!list.length) { b.innerHTML = emptyBox('▤', 'No order waiting', 'An order placed away from the market waits here until its price.'); return; }
  let h = '<div class="orders">';
  for (const o of list) {
    h += `<div class="orow" data-order="${o.ticket}"><div><b>${stored(o.type)}</b> ${escapeHtml(faNum(sizeText(o.lots)))} <span class="mono" data-price>${escapeHtml(price(o.price))}</span>`
      + ` <button class="iconbtn" data-act="cancel" title="${escapeHtml(t('Cancel'))}">✕</button></div><small>`
      + (S.blind ? '' : `${escapeHtml(t('placed'))} <span data-clock>${escapeHtml(whenText(o.placed))}</span>`)
      + (o.sl > 0 ? ` · SL <span data-price>${escapeHtml(price(o.sl))}</span>` : '') + (o.tp > 0 ? ` · TP <span data-price>${escapeHtml(price(o.tp))}</span>` : '')
      + (o.reduceOnly ? ` · ${escapeHtml(t('Reduce position only'))}` : '') + '</small></div>';
  }
  b.innerHTML = h + '</div>';
}

function drawHistory(acc, b) {
  const all = acc ? acc.closed : [];
  const after = acc ? tradesIn(all.filter((p) => p.closeTime > acc.time)) : 0;
  const newest = all.length ? all[all.length - 1].ticket : 0;
  const sig = 'h' + all.length + ':' + newest + ':' + after + ':' + (S.jClosedOpen ?? '') + ':' + all.map((p) => (p.tag || '') + (p.note || '')).join('|').length;
  if (sigs.history === sig) return;
  sigs.history = sig;
  sigs.open = sigs.orders = '';
  if (!all.length) { b.innerHTML = emptyBox('↺', 'Nothing closed yet', 'Every trade you close lands here, with its picture and its reason.'); return; }
  let h = '<div class="history">';
  if (after) h += `<p class="note">${escapeHtml(after === 1 ? t('One of these trades closed after the moment on the chart. Going back moves the chart, not the account.') : tf('{n} of these trades closed after the moment on the chart. Going back moves the chart, not the account.', { n: faNum(after) }))}</p>`;
  const rows = all.slice(-MOST_HISTORY).reverse();
  for (const p of rows) {
    const open = S.jClosedOpen === p.ticket;
    const ran = heatAndReach(p);
    const heat = !ran ? ''
      : ` · <span title="${escapeHtml(t('How far it went against you, and how far your way'))}">${escapeHtml(t('Heat'))} ${fig(faNum(ran.heat))} · ${escapeHtml(t('Reach'))} ${fig(faNum(ran.reach))}</span>`;
    h += `<div class="hrow" data-closed="${p.ticket}"><div><span class="pill ${p.side > 0 ? 'buy' : 'sell'}">${escapeHtml(sideWord(p.side))} ${escapeHtml(faNum(sizeText(p.lots)))}</span>`
      + ` <b class="mono ${toneClass(p.profit)}">${escapeHtml(money(p.profit))}</b>`
      + ` <button class="iconbtn" data-act="detail" title="${escapeHtml(t('Full trade detail'))}">${open ? '▾' : '▸'}</button>`
      + `<button class="iconbtn" data-act="watch" title="${escapeHtml(t('Watch this trade again'))}">↺</button>`
      + `<button class="iconbtn" data-act="tag" title="${escapeHtml(t('Tag this setup'))}">#</button>`
      + `<button class="iconbtn" data-act="note" title="${escapeHtml(t('Note'))}">✎</button></div>`
      + `<small class="mono"><span class="fig" data-price>${escapeHtml(price(p.open) + ' → ' + price(p.close))}</span> · ${escapeHtml(reasonWord(p.reason))} · ${S.blind ? fig('—') : `<span class="fig" data-clock>${escapeHtml(tz.clockDate(p.closeTime))}</span>`}${heat}</small>`
      + (p.tag ? `<span class="tag">${escapeHtml(p.tag)} <button class="x" data-act="untag" title="${escapeHtml(t('Remove tag'))}">✕</button></span>` : '')
      + (p.note ? `<span class="tnote">${escapeHtml(p.note)} <button class="x" data-act="unnote" title="${escapeHtml(t('Remove note'))}">✕</button></span>` : '')
      + (open ? detailGrid(acc, p) : '') + '</div>';
  }
  if (all.length > MOST_HISTORY) h += `<p class="note">${escapeHtml(tf('The newest {n} of {all} closed trades are here. The journal has every one.', { n: faNum(tradesListed(all, MOST_HISTORY)), all: faNum(grouped(tradesIn(all))) }))}</p>`;
  b.innerHTML = h + '</div>';
}

function detailGrid(acc, p) {
  const cx = crypto();
  const held = Math.max(0, p.closeTime - p.openTime);
  const dur = heldSpan(held / 60);
  const rows = [
    ['Ticket', '#' + faNum(p.ticket)], ['Symbol', p.symbol], ['Side', cx ? (p.side > 0 ? t('Long') : t('Short')) : (p.side > 0 ? t('Buy') : t('Sell'))],
    [cx ? 'Quantity' : 'Volume', cx ? faNum(sizeText(p.lots)) : faNum(p.lots.toFixed(2)) + ' ' + t('lots')], ['Entry price', price(p.open), 'price'], ['Exit price', price(p.close), 'price'],
    ['Stop loss', p.sl > 0 ? price(p.sl) : '—', 'price'], ['Take profit', p.tp > 0 ? price(p.tp) : '—', 'price'],
    ['Opened', whenText(p.openTime), 'clock'], ['Closed', whenText(p.closeTime), 'clock'], ['Held for', dur], ['Closed by', reasonWord(p.reason)],
    ['Commission', money(-Math.abs(p.commission))], ['Swap', money(p.swap)], ['Net P/L', money(p.profit)],
  ];
  if (p.risk > 0) rows.push(['R multiple', faNum(fixed(p.gross / (p.risk * acc.pointValue * p.lots || 1), 2, '+'))]);
  rows.push(['Against you', faNum(Math.round(p.mae))], ['In favour', faNum(Math.round(p.mfe))]);
  return '<dl class="detail">' + rows.map(([k, v, kind]) => `<dt>${escapeHtml(t(k))}</dt><dd class="mono"${kind === 'price' ? ' data-price' : kind === 'clock' ? ' data-clock' : ''}>${escapeHtml(v)}</dd>`).join('') + '</dl>';
}

// ---- the data window ----

export function showDataWindow(on) {
  const box = $('#dataWin');
  if (!box) return;
  box.classList.toggle('hidden', !on);
  keep.set('datawin', on ? '1' : '0');
  if (on) render();
}

export function fillDataWindow(bar) {
  const box = $('#dataWin');
  if (!box || box.classList.contains('hidden')) return;
  if (!bar || !S.inst) { _put(box, ''); return; }
  let h = `<button class="x" data-dw="close" title="${escapeHtml(t('Close'))}">✕</button>`;
  for (const [k, v] of [['O', bar.o], ['H', bar.h], ['L', bar.l], ['C', bar.c]]) h += `<div class="srow"><span>${k}</span><b class="mono">${escapeHtml(price(v))}</b></div>`;
  if (bar.v) h += `<div class="srow"><span>${escapeHtml(t('Vol'))}</span><b class="mono">${Math.round(bar.v)}</b></div>`;
  _put(box, h);
}

// ---- the report ----

// The card "How far trades ran": the heat and reach are the statistics' means over the trades
// that had a risk, and the capture is a per cent already.
export function ranRows(s) {
  const ran = [['Against, on winners', Math.round(s.maeOfWins || 0) + ' ' + t('pts')], ['In favour, on losers', Math.round(s.mfeOfLosses || 0) + ' ' + t('pts')]];
  if (s.maeR != null) ran.push(['Worst heat', (s.maeR || 0).toFixed(2) + 'R'], ['Best reach', (s.mfeR || 0).toFixed(2) + 'R']);
  if (s.capture != null) ran.push(['Captured of the best price', Math.round(s.capture) + '%']);
  return ran;
}

export function renderStats() {
  const b = body();
  const acc = S.acc;
  if (!b || tab !== 'report') return;
  sigs = { open: '', orders: '', history: '' };
  reportSig = reportSigOf(acc);
  if (!acc || !acc.closed.length) {
    b.innerHTML = emptyBox('≡', 'No report yet', 'Close a few trades and the figures and the equity curve fill in here.') + '<canvas class="eqcurve" height="140"></canvas>';
    drawCurve(b.querySelector('canvas'), acc);
    return;
  }
  const s = acc.stats();
  const pf = Number.isFinite(s.profitFactor) ? s.profitFactor.toFixed(2) : '∞';
  const card = (title, rows, said) => `<div class="card"><b>${escapeHtml(t(title))}</b>` + rows.map(([k, v]) => `<div class="srow"><span>${escapeHtml(said ? k : t(k))}</span><b class="mono">${escapeHtml(faNum(v))}</b></div>`).join('') + '</div>';
  let h = '<div class="report">';
  h += card('Result', [
    ['Net profit', `${money(s.net)} (${(s.netPct ?? 0).toFixed(1)}%)`], ['Gross profit', money(s.grossProfit)], ['Gross loss', money(-Math.abs(s.grossLoss))],
    ['Profit factor', pf], ['Max drawdown', `${((s.maxDrawdown || 0) * 100).toFixed(1)}% (${money(s.maxDrawdownAbs || 0)})`],
  ]);
  const hold = heldSpan(s.avgHoldMinutes);
  h += card('Trades', [
    ['Total', String(s.trades)], ['Won / lost', `${s.wins} / ${s.losses}`], ['Win rate', (s.winRate || 0).toFixed(1) + '%'],
    ['Expectancy', money(s.expectancy)], ['Average win', money(s.avgWin)], ['Average loss', money(s.avgLoss)],
    ['Payoff ratio', s.payoff ? s.payoff.toFixed(2) : '—'], ['Best / worst', `${money(s.best)} / ${money(s.worst)}`],
    ['Longest run won / lost', `${s.bestRun} / ${s.worstRun}`], ['Average hold', hold],
  ]);
  const pctOf = (w, n) => (n ? Math.round((w / n) * 100) : 0);
  h += card('Direction', [['Long', `${s.longs} (${pctOf(s.longWins, s.longs)}% ${t('won')})`], ['Short', `${s.shorts} (${pctOf(s.shortWins, s.shorts)}% ${t('won')})`]]);
  const reasons = Object.entries(s.byReason || {}).sort((a, b2) => b2[1] - a[1]);
  const top = reasons.slice(0, 10).map(([k, v]) => [reasonWord(k), String(v)]);
  const rest = reasons.slice(10).reduce((a, [, v]) => a + v, 0);
  if (rest) top.push([t('Other'), String(rest)]);
  h += card('Closed by', top, true);
  if (s.commission || s.swap) h += card('Costs', [['Commission', money(-Math.abs(s.commission))], ['Swap', money(s.swap)]]);
  h += card('How far trades ran', ranRows(s));
  if (Array.isArray(s.byTag) && s.byTag.length > 1) {
    h += `<div class="card"><b>${escapeHtml(t('By tag'))}</b><table class="grid"><tr>` + ['Tag', 'Trades', 'Win', 'Net', 'Expectancy'].map((c) => `<th>${escapeHtml(t(c))}</th>`).join('') + '</tr>'
      + s.byTag.map((g) => `<tr><td>${escapeHtml(g.tag || '—')}</td><td>${faNum(g.trades)}</td><td>${faNum(Math.round(g.winRate) + '%')}</td><td class="mono">${escapeHtml(money(g.net))}</td><td class="mono">${escapeHtml(money(g.expectancy))}</td></tr>`).join('') + '</table></div>';
  }
  h += '</div>';
  let conv = '';
  if (acc.approxFx) conv = tf('These figures are not converted yet. Until the rate for this day is here, {sym}’s money is counted one for one as the account’s.', { sym: S.inst.symbol });
  else if (S.crossVia) conv = acc.inCoin ? tf('Converted to {unit} at the rates of the day being replayed.', { unit: unitOf(acc, S.inst) }) : tf('Converted to US dollars at the {pair} rate of the day being replayed.', { pair: S.crossVia });
  if (conv) h += `<p class="note">${escapeHtml(conv)}</p>`;
  h += '<canvas class="eqcurve" height="140"></canvas>';
  b.innerHTML = h;
  drawCurve(b.querySelector('canvas'), acc);
}

export function drawCurve(canvas, acc) {
  if (!canvas || !canvas.getContext) return;
  const dpr = globalThis.devicePixelRatio || 1;
  const w = canvas.clientWidth || 400, hgt = canvas.clientHeight || 140;
  canvas.width = Math.round(w * dpr); canvas.height = Math.round(hgt * dpr);
  const ctx = writesInOrder(canvas.getContext('2d'));
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, w, hgt);
  const css = getComputedStyle(document.documentElement);
  const ink = css.getPropertyValue('--text').trim() || '#8a93a5';
  const pts = acc ? acc.equityCurve : [];
  ctx.font = '12px sans-serif';
  ctx.fillStyle = ink;
  if (!pts || pts.length < 2) {
    ctx.textAlign = 'center';
    ctx.fillText(t('The curve appears once you trade, or the replay runs'), w / 2, hgt / 2);
    return;
  }
  let lo = Infinity, hi = -Infinity;
  for (const p of pts) { if (p[1] < lo) lo = p[1]; if (p[1] > hi) hi = p[1]; }
  if (hi === lo) { hi += 1; lo -= 1; }
  const y = (v) => 10 + ((hi - v) / (hi - lo)) * (hgt - 18);
  const x = (i) => (i / (pts.length - 1)) * w;
  const start = acc.startBalance;
  if (start >= lo && start <= hi) {
    ctx.setLineDash([3, 3]); ctx.strokeStyle = ink; ctx.lineWidth = 1;
    ctx.beginPath(); ctx.moveTo(0, y(start)); ctx.lineTo(w, y(start)); ctx.stroke(); ctx.setLineDash([]);
  }
  const up = pts[pts.length - 1][1] >= start;
  ctx.strokeStyle = up ? (css.getPropertyValue('--up').trim() || '#26a67b') : (css.getPropertyValue('--down').trim() || '#e04f5f');
  ctx.lineWidth = 1.6;
  ctx.beginPath();
  pts.forEach((p, i) => (i ? ctx.lineTo(x(i), y(p[1])) : ctx.moveTo(x(i), y(p[1]))));
  ctx.stroke();
  ctx.textAlign = 'left';
  ctx.fillText(money(hi), 4, 12);
  ctx.fillText(money(lo), 4, hgt - 2);
}

// ---- closing ----

function afterClose(list) {
  for (const p of list) journalui.captureTradeShot(p, 'exit');
  try { sessions.autosave(); } catch (err) { quietly('panel', 'the run could not be kept after a close')(err); }
}

export function closeOne(ticket) {
  const acc = S.acc;
  if (!acc) { toast(t('Open an instrument before trading.'), 0, 'refuse'); return false; }
  if (clock.handsBusy()) { toast(t(MOVING), 0, 'refuse'); return false; }
  const p = acc.open.find((x) => x.ticket === ticket);
  if (!p) return false;
  if (acc.opensLater(p)) { toast(t(LATER), 0, 'refuse'); return false; }
  const r = acc.closePosition(p);
  render();
  if (r) afterClose([r]);
  return !!r;
}

// `none` is said when nothing was there to close, so a pressed button never stays silent.
export function closeAll(filter, { none = 'No open trade to close.' } = {}) {
  const acc = S.acc;
  if (!acc) { toast(t('Open an instrument before trading.'), 0, 'refuse'); return []; }
  if (clock.handsBusy()) { toast(t(MOVING), 0, 'refuse'); return []; }
  let later = 0;
  const out = [];
  for (const p of acc.open.slice()) {
    const pl = acc.profitOf(p);
    if (typeof filter === 'function' && !filter(p, pl)) continue;
    if (acc.opensLater(p)) { later++; continue; }
    const r = acc.closePosition(p);
    if (r) out.push(r);
  }
  if (later) toast(t(LATER), 0, 'refuse');
  else if (!out.length) toast(t(none), 0, 'refuse');
  render();
  if (out.length) afterClose(out);
  return out;
}

export function closeHalf(ticket) {
  const acc = S.acc;
  if (!acc) { toast(t('Open an instrument before trading.'), 0, 'refuse'); return false; }
  if (clock.handsBusy()) { toast(t(MOVING), 0, 'refuse'); return false; }
  const p = acc.open.find((x) => x.ticket === ticket);
  if (!p) return false;
  if (acc.opensLater(p)) { toast(t(LATER), 0, 'refuse'); return false; }
  const half = halfOf(p.lots, crypto());
  if (!(half < p.lots)) { toast(t('This trade is the smallest size, so it has no half to close.'), 0, 'refuse'); return false; }
  const r = acc.partialClose(p, half);
  if (r && r.error) { toast(t(r.error), 0, 'refuse'); return false; }
  render();
  if (r) afterClose([r]);
  return !!r;
}

// ---- the modify window ----

export function openModify(ticket) {
  const acc = S.acc;
  const p = acc && acc.open.find((x) => x.ticket === ticket);
  const box = $('#modifyBody'), modal = $('#modify');
  if (!p || !box || !modal) return;
  const lv = acc.levelsNow(p);
  S.editing = p;
  S.editingWas = { sl: lv.sl > 0 ? price(lv.sl) : '', tp: lv.tp > 0 ? price(lv.tp) : '' };
  const cx = crypto();
  const half = Math.min(p.lots, halfOf(p.lots, cx));
  const step = cx ? 'any' : '0.01';
  const head = modal.querySelector('header b');
  if (head) head.textContent = tf('{type} at {price}', { type: sideWord(p.side) + ' ' + sizeText(p.lots), price: price(p.open) });
  box.innerHTML = `<label class="fieldrow"><span>${escapeHtml(t('Stop loss'))}</span><input id="mdSL" type="number" step="${chart.point}" class="mono"></label>`
    + `<label class="fieldrow"><span>${escapeHtml(t('Take profit'))}</span><input id="mdTP" type="number" step="${chart.point}" class="mono"></label>`
    + `<label class="fieldrow"><span>${escapeHtml(t('Trailing stop (pts)'))}</span><input id="mdTrail" type="number" min="0" step="1" class="mono"></label>`
    + `<p id="mdFloat"></p>`
    + `<div class="row"><button id="mdSave" class="primary">${escapeHtml(t('Save the changes'))}</button><button id="mdBE" class="chip">${escapeHtml(t('Move stop to entry'))}</button></div>`
    + `<label class="fieldrow"><span>${escapeHtml(t('Volume'))}</span><input id="mdSize" type="number" step="${step}" min="${cx ? 0 : 0.01}" max="${p.lots}" class="mono"></label>`
    + `<div class="row"><button id="mdPart" class="chip">${escapeHtml(t('Close that volume'))}</button></div>`;
  $('#mdSL').value = S.editingWas.sl;
  $('#mdTP').value = S.editingWas.tp;
  $('#mdTrail').value = String(lv.trail || 0);
  $('#mdSize').value = String(half);
  text($('#mdFloat'), tf('Floating {pl} · opened {when}', { pl: money(acc.profitOf(p)), when: ltr(whenText(p.openTime)) }));
  const gone = () => { if (acc.open.includes(p)) return false; modal.classList.add('hidden'); S.editing = null; toast(t('This trade has already closed.')); render(); return true; };
  $('#mdSave').onclick = () => {
    if (gone()) return;
    const ch = {};
    const sl = $('#mdSL').value.trim(), tp = $('#mdTP').value.trim();
    if (sl !== S.editingWas.sl) ch.sl = sl === '' ? 0 : Math.round(Number(sl) / S.inst.point);
    if (tp !== S.editingWas.tp) ch.tp = tp === '' ? 0 : Math.round(Number(tp) / S.inst.point);
    const tr = Math.max(0, Math.round(Number($('#mdTrail').value) || 0));
    if (tr !== (lv.trail || 0)) ch.trail = tr;
    const r = acc.modify(p, ch);
    if (r && r.error) { toast(t(r.error), 0, 'refuse'); return; }
    modal.classList.add('hidden'); S.editing = null; render();
  };
  $('#mdBE').onclick = () => {
    if (gone()) return;
    const r = acc.breakEven(p, 0);
    if (r && r.error) { toast(t(r.error), 0, 'refuse'); return; }
    modal.classList.add('hidden'); S.editing = null; render(); toast(t('Stop moved to entry'));
  };
  $('#mdPart').onclick = () => {
    if (clock.handsBusy()) { toast(t(MOVING), 0, 'refuse'); return; }
    if (gone()) return;
    if (acc.opensLater(p)) { toast(t(LATER), 0, 'refuse'); return; }
    const r = acc.partialClose(p, Number($('#mdSize').value));
    if (r && r.error) { toast(t(r.error), 0, 'refuse'); return; }
    if (!r) { toast(t('Set a volume to close, no smaller than the smallest size.'), 0, 'refuse'); return; }
    modal.classList.add('hidden'); S.editing = null; render(); afterClose([r]);
  };
  modal.classList.remove('hidden');
}

// ---- tag and note ----

async function askText(title, said, okText, value, chips = []) {
  try {
    return await ask.text({ title, body: said, ok: okText, cancel: 'Never mind', value, chips, chipsSay: 'Used so far:' });
  } catch (err) {
    // Fall back to the browser's prompt.
    quietly('panel', 'the question kit could not ask')(err);
  }
  const v = globalThis.prompt ? globalThis.prompt(t(title), value || '') : null;
  return v;
}

// The autosave turns again only the closed rows whose ticket is logged here.
function edited(acc, ticket) { (acc._rowsEdited || (acc._rowsEdited = [])).push(ticket); }
function rowsOf(acc, ticket) { return acc.closed.concat(acc.open).filter((p) => p.ticket === ticket); }

async function tagTrade(ticket) {
  const acc = S.acc;
  if (!acc) return;
  const v = await askText('Which setup was this?', 'Leave it empty to remove the setup.', 'Keep the setup', rowsOf(acc, ticket)[0]?.tag || '', [...new Set(acc.closed.concat(acc.open).map((p) => p.tag).filter(Boolean))]);
  if (v == null) return;
  const tag = cutChars(String(v).trim(), TAG_MOST);
  for (const p of rowsOf(acc, ticket)) p.tag = tag;
  edited(acc, ticket);
  sigs.history = '';
  render();
}

async function noteTrade(ticket) {
  const acc = S.acc;
  if (!acc) return;
  const v = await askText('Note for this trade', 'Leave it empty to remove the note.', 'Keep the note', rowsOf(acc, ticket)[0]?.note || '');
  if (v == null) return;
  for (const p of rowsOf(acc, ticket)) p.note = String(v).trim();
  edited(acc, ticket);
  sigs.history = '';
  render();
}

export function setTag(ticket, tag) { const acc = S.acc; if (!acc) return; for (const p of rowsOf(acc, ticket)) p.tag = cutChars(String(tag ?? '').trim(), TAG_MOST); edited(acc, ticket); sigs.history = ''; }

// ---- wiring ----

export function chooseTab(name) {
  tab = name;
  for (const b of $$('#dock .tab')) { const on = b.dataset.tab === name; b.classList.toggle('on', on); b.setAttribute('aria-selected', on ? 'true' : 'false'); }
  sigs = { open: '', orders: '', history: '' };
  if (name === 'report') renderStats(); else render();
}

// The few looks the panel, the tickets and the pop-up cards need beyond the shared style sheets.
const LOOKS = `
.clockcard, .similar, .diagnote { background: var(--panel-2, #1b2030); color: var(--text); border: 1px solid var(--line, #2a3142); border-radius: 10px; padding: 12px 14px; box-shadow: 0 12px 32px -12px #000a; max-width: 420px; }
.clockcard .tiles { display: flex; gap: 10px; margin: 8px 0; }
.clockcard .tile { flex: 1; padding: 8px; border-radius: 8px; background: var(--panel-3, #232a3b); display: flex; flex-direction: column; }
.clockcard .tile.lit { outline: 1px solid var(--accent); }
.clockcard .row, .similar .row { display: flex; gap: 8px; margin: 8px 0; }
.similar .simrow { display: grid; grid-template-columns: auto auto 96px auto auto; gap: 8px; align-items: center; margin: 4px 0; }
.up { color: var(--up, #26a67b); } .down { color: var(--down, #e04f5f); }
.pill { padding: 1px 6px; border-radius: 9px; font-size: 11px; }
.pill.buy { background: color-mix(in srgb, var(--buy, #26a67b) 22%, transparent); }
.pill.sell { background: color-mix(in srgb, var(--sell, #e04f5f) 22%, transparent); }
#dockBody .dockempty { text-align: center; padding: 18px; opacity: .85; }
#dockBody .dockempty .mark { font-size: 20px; }
#dockBody table.trades { width: 100%; }
#dockBody tr.fresh { animation: fresh 1.2s ease-out; }
@keyframes fresh { from { background: color-mix(in srgb, var(--accent) 25%, transparent); } }
#dockBody .hrow, #dockBody .orow { padding: 6px 10px; border-bottom: 1px solid var(--line, #2a3142); }
#dockBody .hrow small, #dockBody .orow small { display: block; opacity: .8; }
#dockBody .tag, #dockBody .tnote { margin-inline-start: 8px; font-size: 11px; opacity: .9; }
#dockBody .detail { display: grid; grid-template-columns: auto 1fr auto 1fr; gap: 2px 10px; margin: 6px 0; }
#dockBody .report { display: flex; flex-wrap: wrap; gap: 10px; padding: 8px; }
#dockBody .report .card { min-width: 200px; padding: 8px 10px; border-radius: 8px; background: var(--panel-2, #1b2030); }
#dockBody .srow, #cxTicket .srow { display: flex; justify-content: space-between; gap: 10px; }
#dockBody .eqcurve { width: calc(100% - 16px); height: 140px; margin: 8px; display: block; }
#dockBody .note { padding: 4px 10px; opacity: .85; }
.riskline { min-height: 1.2em; font-size: 12px; margin: 6px 0; }
.riskline.over { color: var(--down, #e04f5f); }
body:not(.crypto) .cx-only { display: none !important; }
body.crypto #paneTrade .ticket, body.crypto #paneTrade .quote { display: none; }
#cxTicket { display: flex; flex-direction: column; gap: 6px; padding: 6px 0; }
#cxTicket .cxstrip { display: flex; gap: 10px; flex-wrap: wrap; font-size: 12px; }
#cxTicket .rail-marks { display: flex; justify-content: space-between; font-size: 10px; opacity: .7; }
.diagnote { cursor: pointer; }
#diagOverlay:not(.hidden) { display: flex; }
.modal.diag .sheet { max-height: 85vh; overflow: auto; }
#chartTrade:not(.hidden) { position: absolute; top: 34px; right: 72px; z-index: 5; display: flex; align-items: center; gap: 6px; padding: 4px 6px; border-radius: 8px; background: color-mix(in srgb, var(--panel-2, #1b2030) 88%, transparent); }
#chartTrade .ct-grip { cursor: grab; opacity: .6; user-select: none; }
#chartTrade .sidebtn { display: flex; flex-direction: column; width: 84px; overflow: hidden; padding: 2px 6px; }
#chartTrade .ct-lots { width: 56px; }
#chartTrade { flex-wrap: wrap; max-width: 560px; }
#chartTrade .ct-adv { flex-basis: 100%; display: flex; flex-direction: column; gap: 6px; }
#chartTrade .ct-row { display: flex; gap: 6px; align-items: center; flex-wrap: wrap; }
#chartTrade .ct-tile { display: flex; flex-direction: column; padding: 4px 6px; border-radius: 6px; background: var(--panel-3, #232a3b); min-width: 96px; }
#chartTrade .ct-tile.over { outline: 1px solid var(--down, #e04f5f); }
#chartTrade .ct-tile input { width: 70px; }
#chartTrade .off { opacity: .4; cursor: not-allowed; }
#chartTrade .ct-say { margin: 0; font-size: 12px; opacity: .85; }
.dialbox { display: flex; flex-direction: column; align-items: center; gap: 4px; }
#dialSessions .sess { margin: 0 4px; }
`;

function wire() {
  if (!globalThis.document) return;
  if (!document.getElementById('replayLooks')) {
    const st = document.createElement('style');
    st.id = 'replayLooks';
    st.textContent = LOOKS;
    document.head.appendChild(st);
  }
  for (const b of $$('#dock .tab')) b.addEventListener('click', () => chooseTab(b.dataset.tab));
  body()?.addEventListener('click', (e) => {
    const btn = e.target.closest('[data-act]');
    if (!btn) return;
    const acc = S.acc;
    const row = btn.closest('[data-ticket],[data-order],[data-closed]');
    if (!row || !acc) return;
    const n = Number(row.dataset.ticket ?? row.dataset.order ?? row.dataset.closed);
    const act = btn.dataset.act;
    if (act === 'close') closeOne(n);
    else if (act === 'half') closeHalf(n);
    else if (act === 'modify') openModify(n);
    else if (act === 'cancel') { const o = acc.pending.find((x) => x.ticket === n); if (o) acc.cancelOrder(o); render(); }
    else if (act === 'detail') { S.jClosedOpen = S.jClosedOpen === n ? null : n; render(); }
    else if (act === 'tag') tagTrade(n);
    else if (act === 'note') noteTrade(n);
    else if (act === 'untag') { for (const p of rowsOf(acc, n)) p.tag = ''; edited(acc, n); sigs.history = ''; render(); }
    else if (act === 'unnote') { for (const p of rowsOf(acc, n)) p.note = ''; edited(acc, n); sigs.history = ''; render(); }
    else if (act === 'watch') { const p = rowsOf(acc, n)[0]; if (p) journalui.replayTrade({ ...p, symbol: S.inst && S.inst.symbol }).catch(aloud('trading', 'the trade was not replayed')); }
  });
  const dw = keep.get('datawin');
  if (dw === '1') $('#dataWin')?.classList.remove('hidden');
  $('#dataWin')?.addEventListener('click', (e) => { if (e.target.closest('[data-dw="close"]')) showDataWindow(false); });
  void ctxChart;
}
wire();
