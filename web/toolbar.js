// The chart's controls around the canvas: the timeframes and their menu with the person's own, the
// top bar's chart chips and the "more" menu, the shortcuts rail, the drawing-tool rail with its
// groups, favourites and switches, the headers of the big windows, and the one floating menu of the
// page (also the chart menu's). Icons are constants of this file; no outside text becomes markup.
import { S, chart, ctxChart, drawings } from './state.js';
import { TF_LIST, tfSeconds, canonicalTf } from './replay.js';
import { TOOLS, TOOL_GROUPS } from './drawings.js';
import * as keep from './keep.js';
import { t, tf, language } from './i18n.js';
import { escapeHtml } from './fmt.js';
import { toast, retranslate } from './dom.js';
import { registerShellTexts } from './shell_fa.js';
import * as tz from './tz.js';
import * as clock from './clock.js';
import * as context from './context.js';
import * as chartsettings from './chartsettings.js';
import * as challengeui from './challenge_hooks.js';
import * as drawui from './drawui.js';
import * as ask from './ask.js';
import * as repaint from './repaint.js';
import { quietly, noted } from './windows.js';

registerShellTexts();

const doc = globalThis.document;
export const TF_KEY = 'chart.tf.v1', MINE_KEY = 'chart.tf.mine.v1', LAST_KEY = 'tools.last.v1', FAV_KEY = 'tools.fav.v1';
export const MINE_MOST = 12;
// The big windows' shortcuts on the rail: [button, its name, what it opens in a sentence (the
// tooltip) where the name alone says too little].
export const RAIL_MOVES = [['btnJournal', 'Journal', 'Every trade you have taken, the plain record'],
  ['btnAnalysis', 'Trade Analysis', 'What the record means — statistics, luck, what a different exit would have done'],
  ['btnLab', 'Lab'], ['btnSessions', 'Keep this moment', 'Keep this moment, to come back to'],
  ['btnChallenge', 'Challenge'], ['btnProp', 'Prop challenge'], ['btnBlind', 'Blind']];
const svg = (body, w = 16) => `<svg viewBox="0 0 20 20" width="${w}" height="${w}" aria-hidden="true">${body}</svg>`;
const stroke = 'fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"';

export const ICONS = Object.freeze({
  zoomIn: svg(`<circle cx="8.5" cy="8.5" r="5" ${stroke}/><path d="M12.3 12.3L17 17M6.3 8.5h4.4M8.5 6.3v4.4" ${stroke}/>`),
  zoomOut: svg(`<circle cx="8.5" cy="8.5" r="5" ${stroke}/><path d="M12.3 12.3L17 17M6.3 8.5h4.4" ${stroke}/>`),
  autoscroll: svg(`<path d="M3 14l4-4 3 2 5-6M12 6h3v3" ${stroke}/><path d="M17 3v14" ${stroke}/>`),
  shift: svg(`<path d="M3 15l3-4 3 2 4-6" ${stroke}/><path d="M16 4v12" stroke="currentColor" stroke-width="1.5" stroke-dasharray="2 2"/>`),
  more: svg('<circle cx="4.5" cy="10" r="1.5" fill="currentColor"/><circle cx="10" cy="10" r="1.5" fill="currentColor"/><circle cx="15.5" cy="10" r="1.5" fill="currentColor"/>'),
  caret: '<span class="caret" aria-hidden="true">▾</span>',
  pen: svg(`<path d="M4 16l1-4 8-8 3 3-8 8z M12 5l3 3" ${stroke}/>`, 18),
  gear: '⚙',
});

// The "more" menu draws every foldable control with an icon of its own from here, never with
// markup taken from the page.
export const FOLD_ICONS = Object.freeze({
  btnCross: svg('<path d="M10 2v16M2 10h16" stroke="currentColor" stroke-width="1.4"/>'),
  btnContext: svg(`<rect x="2.5" y="3.5" width="15" height="13" rx="2" ${stroke}/><path d="M11 3.5v13" ${stroke}/>`),
  btnZoomOut: ICONS.zoomOut, btnZoomIn: ICONS.zoomIn, btnAutoscroll: ICONS.autoscroll, btnShift: ICONS.shift,
  btnJump: svg(`<rect x="3" y="4.5" width="14" height="12" rx="2" ${stroke}/><path d="M3 8.5h14M7 2.5v4M13 2.5v4" ${stroke}/>`),
});

export const TOOL_ICONS = Object.freeze({
  cursor: '⌖', trend: '╱', ray: '➚', extended: '⟷', arrow: '↗', hline: '─', hray: '⊢', vline: '│', channel: '▤', pitchfork: 'Ψ',
  fib: '≡', fibext: '≣', fibfan: '◹', fibtime: '⋮', rect: '▭', ellipse: '◯', triangle: '△', measure: '↔', longpos: '▲', shortpos: '▼',
  prange: '↕', drange: '↔', note: 'pen', markup: '▲', markdown: '▼',
});
export const GROUP_ICONS = Object.freeze({ lines: '╱', fib: '≡', shapes: '▭', analysis: '⌗', notes: 'pen' });
export const TOOL_TIPS = Object.freeze({
  cursor: 'Select and move a drawing; click empty space to pan the chart.',
  trend: 'Click two points to draw a straight line between them.',
  ray: 'A line from the first point through the second, extended forward only.',
  extended: 'A line through two points, extended both directions to the edges.',
  arrow: 'A straight arrow from the first point to the second.',
  hline: 'A price level drawn straight across the whole chart.',
  hray: 'A level from where you put it, carried forward only.',
  vline: 'A time marker drawn straight down the whole chart.',
  channel: 'Two parallel trend lines; the third click sets the width.',
  pitchfork: 'Three clicks: a pivot, then the swing after it. The median runs through the middle of the two, with a parallel on each.',
  fib: 'The common pullback levels (0.382, 0.5, 0.618…) between two points.',
  fibext: 'Projected targets beyond a move — where an extension may reach.',
  fibfan: 'Fibonacci levels drawn as trend lines fanning out from a pivot.',
  fibtime: 'Vertical Fibonacci spacings in time, for turning points.',
  rect: 'Drag a box to mark a zone (supply/demand, a range).',
  ellipse: 'Drag to mark a rounded area on the chart.',
  triangle: 'A three-point shape — patterns, flags, wedges.',
  measure: 'Drag to read the move in points, in price and in time.',
  longpos: 'Draw a buy: click the entry, drag to the stop. The target lands at twice the risk.',
  shortpos: 'Draw a sell: click the entry, drag to the stop. The target lands at twice the risk.',
  prange: 'Measure the distance between two prices.',
  drange: 'Count the bars and time between two dates.',
  note: 'Write something on the chart at the bar it is about.',
  markup: 'A mark under a bar, for the ones worth finding again.',
  markdown: 'A mark above a bar, for the ones worth finding again.',
});
export const GROUP_TIPS = Object.freeze({
  lines: 'Trend lines, rays, channels — the freehand lines.',
  fib: 'Fibonacci retracements, extensions, fans and time zones.',
  shapes: 'Rectangles, ellipses and triangles to mark areas.',
  analysis: 'Measure, long/short position tools, and price/date ranges.',
  notes: 'Write on the chart, and mark the bars worth finding again.',
});
// Marks the page fonts may lack are drawn as lines instead.
const DRAWN = Object.freeze({
  pen: ICONS.pen,
  '⌖': svg(`<circle cx="10" cy="10" r="5" ${stroke}/><path d="M10 2v4M10 14v4M2 10h4M14 10h4" ${stroke}/>`, 18),
  '⌗': svg(`<path d="M7 3L5.5 17M14.5 3L13 17M3.5 7.5h14M2.5 12.5h14" ${stroke}/>`, 18),
});
const iconOf = (ch) => DRAWN[ch] || `<span class="ti-ch" aria-hidden="true">${escapeHtml(ch)}</span>`;

// ---- the menu builder ----

let menu = null; // {el, opener, anchor, chartMenu}

export function topMenuOpen() { return !!menu; }

export function closeMenu(refocus = true) {
  if (!menu) return false;
  const m = menu;
  menu = null;
  m.el.remove();
  doc.removeEventListener('pointerdown', m.outside, true);
  if (refocus && m.opener && m.opener.focus) m.opener.focus({ preventScroll: true });
  return true;
}

export function escapeTopMenu() { return closeMenu(true); }

function entryHtml(e, i) {
  if (e === null) return '<div class="mn-div" role="separator"></div>';
  if (e.price !== undefined) {
    return `<div class="mn-price"><b class="mono" data-raw>${escapeHtml(e.price)}</b><span class="mono ${escapeHtml(e.tone || '')}" data-raw>${escapeHtml(e.pts || '')}</span>`
      + (e.note ? `<small data-raw>${escapeHtml(e.note)}</small>` : '') + '</div>';
  }
  if (e.cap !== undefined) return `<div class="mn-cap" data-raw>${escapeHtml(e.cap)}</div>`;
  if (e.said !== undefined) return `<div class="mn-said" data-raw>${escapeHtml(e.said)}</div>`;
  if (e.card) {
    const bar = e.bar ? `<div class="mn-track"><i style="left:${Number(e.bar.mark) || 0}%;width:${Number(e.bar.fill) || 0}%"></i></div>` : `<div class="mn-none" data-raw>${escapeHtml(e.none || '')}</div>`;
    return `<div class="mn-card ${escapeHtml(e.side || '')}"><div class="mn-cardrow"><b data-raw>${escapeHtml(e.sideLabel || '')}</b><span class="mono" data-raw>${escapeHtml(e.at || '')}</span>`
      + `<span class="mono ${escapeHtml(e.tone || '')}" data-raw>${escapeHtml(e.pl || '')}</span></div>${bar}</div>`;
  }
  if (e.row) {
    return `<div class="mn-row">${e.row.map((b, j) => `<button class="mn-btn ${escapeHtml(b.tone || '')}" data-i="${i}" data-j="${j}"${b.hint ? ` title="${escapeHtml(b.hint)}"` : ''}><span data-raw>${escapeHtml(b.label)}</span></button>`).join('')}</div>`;
  }
  if (e.head !== undefined) {
    return `<div class="mn-head ${escapeHtml(e.tone || '')}"><b data-raw>${escapeHtml(e.head)}</b>${e.note ? `<small data-raw>${escapeHtml(e.note)}</small>` : ''}</div>`;
  }
  const icon = e.iconHtml ? `<span class="mn-ic" aria-hidden="true">${e.iconHtml}</span>` : `<span class="mn-ic" aria-hidden="true">${escapeHtml(e.icon || '')}</span>`;
  return `<button class="mn-item ${escapeHtml(e.tone || '')}${e.on ? ' on' : ''}" data-i="${i}"${e.disabled ? ' disabled' : ''}>${icon}`
    + `<span class="mn-lbl" data-raw>${escapeHtml(e.label)}</span>${e.hint ? `<span class="mn-hint" data-raw>${escapeHtml(e.hint)}</span>` : ''}${e.on ? '<span class="mn-tick" aria-hidden="true">✓</span>' : ''}</button>`;
}

function buttonsOf(el) { return [...el.querySelectorAll('button:not([disabled])')].filter((b) => b.offsetParent !== null); }

function build(entries, { chartMenu = false, className = '' } = {}) {
  const el = doc.createElement('div');
  el.className = 'cvmenu' + (chartMenu ? ' chartmenu' : '') + (className ? ' ' + className : '');
  el.setAttribute('role', 'menu');
  el.tabIndex = -1;
  el.innerHTML = entries.map(entryHtml).join('');
  el.addEventListener('click', (e) => {
    const b = e.target.closest('button[data-i]');
    if (!b || !el.contains(b)) return;
    const item = entries[Number(b.dataset.i)];
    const act = b.dataset.j !== undefined ? item.row[Number(b.dataset.j)] : item;
    closeMenu(true);
    if (act && act.onClick) act.onClick();
  });
  el.addEventListener('keydown', (e) => {
    if (typingTarget(e.target)) {
      if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); closeMenu(true); }
      return;
    }
    const list = buttonsOf(el);
    const at = list.indexOf(doc.activeElement);
    let handled = true;
    if (e.key === 'ArrowDown') list[(at + 1) % list.length]?.focus();
    else if (e.key === 'ArrowUp') list[(at - 1 + list.length) % list.length]?.focus();
    else if (e.key === 'Home') list[0]?.focus();
    else if (e.key === 'End') list[list.length - 1]?.focus();
    else if (e.key === 'Escape' || e.key === 'Tab') closeMenu(true);
    else if (e.key === 'Enter' || e.key === ' ') { if (!(e.key === ' ' && chartMenu) && at >= 0) list[at].click(); }
    else if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') { /* swallowed */ }
    else handled = false;
    if (handled) { e.preventDefault(); e.stopPropagation(); }
  });
  return el;
}

function typingTarget(el) { return el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT'); }

function show(el, opener, anchor, chartMenu) {
  doc.body.appendChild(el);
  if (language() !== 'en') retranslate(el);
  const outside = (e) => {
    if (!menu || menu.el !== el) return;
    if (el.contains(e.target)) return;
    if (e.target.closest && e.target.closest('[data-menu-chip]')) return;
    closeMenu(false);
  };
  menu = { el, opener, anchor, chartMenu, outside };
  setTimeout(() => { if (menu && menu.el === el) doc.addEventListener('pointerdown', outside, true); }, 0);
}

function focusFirst(el, chartMenu) {
  if (chartMenu) { el.focus({ preventScroll: true }); return; }
  const b = el.querySelector('button.on:not([disabled])') || buttonsOf(el)[0];
  (b || el).focus({ preventScroll: true });
}

export function openMenuAt(x, y, entries) {
  closeMenu(false);
  const opener = doc.activeElement;
  const el = build(entries, { chartMenu: true });
  el.style.left = '0px'; el.style.top = '0px';
  show(el, opener, null, true);
  const w = el.offsetWidth, h = el.offsetHeight;
  el.style.left = Math.max(6, Math.min(x, innerWidth - 8 - w)) + 'px';
  el.style.top = Math.max(6, Math.min(y, innerHeight - 8 - h)) + 'px';
  focusFirst(el, true);
  return el;
}

export function openMenuUnder(anchor, entries, { className = '', gap = 4 } = {}) {
  if (menu && menu.anchor === anchor) { closeMenu(true); return null; }
  closeMenu(false);
  anchor.setAttribute('data-menu-chip', '');
  const el = build(entries, { className });
  el.style.left = '0px'; el.style.top = '0px';
  show(el, anchor, anchor, false);
  placeUnder(el, anchor, gap);
  focusFirst(el, false);
  return el;
}

function placeUnder(el, anchor, gap) {
  const r = anchor.getBoundingClientRect();
  const w = el.offsetWidth;
  const rtl = language() === 'fa';
  let left = rtl ? r.right - w : r.left;
  left = Math.max(8, Math.min(left, innerWidth - 8 - w));
  el.style.left = left + 'px';
  el.style.top = r.bottom + gap + 'px';
  el.style.maxHeight = Math.max(96, innerHeight - r.bottom - gap - 8) + 'px';
}

// ---- timeframes ----

export function lastTimeframe() {
  const raw = keep.get(TF_KEY) || '';
  const v = canonicalTf(raw);
  return v && raw === v ? v : 'M15';
}

export function readMine(v) {
  if (!Array.isArray(v)) return [];
  const out = [];
  for (const x of v) {
    if (typeof x !== 'string' || canonicalTf(x) !== x || TF_LIST.includes(x) || out.includes(x)) continue;
    out.push(x);
  }
  return out.slice(0, MINE_MOST);
}

export function myTimeframes() { return readMine(keep.getJson(MINE_KEY, [])); }

export function byLength(list) { return [...list].sort((a, b) => tfSeconds(a) - tfSeconds(b)); }

// Reads the adding card's figures: 1 to 4 digits (Persian and Arabic-Indic digits too), else 0.
export function readCount(text) {
  const s = String(text ?? '').trim().replace(/[\u06f0-\u06f9]/g, (d) => String(d.charCodeAt(0) - 0x6f0)).replace(/[\u0660-\u0669]/g, (d) => String(d.charCodeAt(0) - 0x660));
  return /^\d{1,4}$/.test(s) ? Number(s) : 0;
}

// Adds an own timeframe: answers {error} or {tf, list} (the list to keep, or null when unchanged).
export function addOwn(n, unit, mine) {
  if (unit === 'hours' ? !(n >= 1 && n <= 23) : !(n >= 1 && n <= 1439)) {
    return { error: unit === 'hours' ? 'Hours go from 1 to 23; a day is D1.' : 'Minutes go from 1 to 1439; a day is D1.' };
  }
  const name = canonicalTf((unit === 'hours' ? 'H' : 'M') + n);
  if (TF_LIST.includes(name)) return { tf: name, list: null };
  const rest = mine.filter((x) => x !== name);
  if (rest.length >= MINE_MOST) return { error: 'There is room for {n} of your own. Take one off the list first.', n: MINE_MOST };
  return { tf: name, list: [...rest, name] };
}

export function wearTimeframe(name) {
  S.tf = name;
  keep.set(TF_KEY, name);
  chart.period = tfSeconds(name);
  if (!doc) return;
  for (const b of doc.querySelectorAll('#tfs button[data-tf]')) b.classList.toggle('active', b.dataset.tf === name);
  const label = doc.getElementById('tfLabel');
  if (label) label.textContent = name;
  // The context chart offers only timeframes longer than the main one, so its list follows it.
  if (S.context) context.buildContextPicker();
}

export async function switchTo(name) {
  if (name === S.tf) return;
  const was = S.tf;
  const zoneWas = S.histZone;
  wearTimeframe(name);
  clock.rebuildForming();
  const chip = doc?.getElementById('btnTf');
  chip?.classList.add('busy');
  try {
    if (S.inst && S.inst.bars > 0) {
      try {
        await clock.reloadHistory();
      } catch (err) {
        quietly('timeframe', 'the candles of ' + name + ' did not arrive')(err);
        if (S.tf !== name) return;
        wearTimeframe(was);
        if (zoneWas && tz.zone() !== zoneWas) { tz.setZone(zoneWas); if (S.inst) tz.applyCut(S.inst); }
        clock.rebuildForming();
        toast(tf('Those candles did not arrive, so the chart is still on {was}.', { was }), 6000);
        return;
      }
    }
    repaint.panel();
  } finally {
    chip?.classList.remove('busy');
  }
}

export function buildTimeframes() {
  const box = doc?.getElementById('tfs');
  if (!box) return;
  box.textContent = '';
  for (const name of TF_LIST) {
    const b = doc.createElement('button');
    b.type = 'button';
    b.className = 'tf' + (name === S.tf ? ' active' : '');
    b.dataset.tf = name;
    b.textContent = name;
    b.setAttribute('data-raw', '');
    b.addEventListener('click', () => switchTo(name));
    box.appendChild(b);
  }
}

let cardOpen = false;

function timeframeMenu(anchor, keepScroll) {
  const mine = myTimeframes();
  const all = byLength([...TF_LIST, ...mine]);
  const entries = [];
  for (const name of all) {
    const own = mine.includes(name);
    entries.push({ label: name, hint: own ? t('your own') : '', on: name === S.tf, onClick: () => switchTo(name), own });
  }
  entries.push(null);
  entries.push({ label: t('A timeframe of your own'), icon: cardOpen ? '⌄' : language() === 'fa' ? '‹' : '›', onClick: () => { cardOpen = !cardOpen; timeframeMenu(anchor); } });
  const el = openMenuUnder(anchor, entries, { className: 'tfmenu' });
  if (!el) { cardOpen = false; return; }
  // Own lines carry a remove cross.
  entries.forEach((e, i) => {
    if (!e || !e.own) return;
    const b = el.querySelector(`button[data-i="${i}"]`);
    const x = doc.createElement('button');
    x.className = 'mn-x';
    x.title = tf('Remove {tf}', { tf: e.label });
    x.setAttribute('aria-label', x.title);
    x.textContent = '✕';
    x.addEventListener('click', (ev) => {
      ev.stopPropagation();
      const scroll = el.scrollTop;
      keep.setJson(MINE_KEY, myTimeframes().filter((m) => m !== e.label));
      closeMenu(false);
      timeframeMenu(anchor, scroll);
    });
    const line = doc.createElement('div');
    line.className = 'mn-line' + (b.classList.contains('on') ? ' on' : '');
    b.before(line);
    line.append(b, x);
  });
  if (keepScroll) el.scrollTop = keepScroll;
  if (cardOpen) ownCard(el);
}

function ownCard(menuEl) {
  const card = doc.createElement('div');
  card.className = 'tfcard';
  card.innerHTML = `<b>${escapeHtml(t('A timeframe of your own'))}</b>`
    + `<p>${escapeHtml(t('Any number of minutes or hours: 3 minutes, 2 hours. It goes on the list above, beside the others.'))}</p>`
    + `<label class="tfc-n"><span>${escapeHtml(t('How many'))}</span><input type="text" inputmode="numeric" id="tfcN" value="3" data-nospin aria-label="${escapeHtml(t('How many'))}"></label>`
    + `<div class="tfc-units" role="radiogroup"><label><input type="radio" name="tfcU" value="minutes" checked> ${escapeHtml(t('minutes'))}</label><label><input type="radio" name="tfcU" value="hours"> ${escapeHtml(t('hours'))}</label></div>`
    + '<div class="tfc-err" role="alert"></div>'
    + `<button class="primary" id="tfcAdd">${escapeHtml(t('Add it and show it'))}</button>`;
  menuEl.appendChild(card);
  const field = card.querySelector('#tfcN');
  const err = card.querySelector('.tfc-err');
  const add = () => {
    const unit = card.querySelector('input[name="tfcU"]:checked')?.value === 'hours' ? 'hours' : 'minutes';
    const r = addOwn(readCount(field.value), unit, myTimeframes());
    if (r.error) { err.textContent = tf(r.error, { n: String(r.n ?? '') }); field.focus(); return; }
    if (r.list) keep.setJson(MINE_KEY, r.list);
    cardOpen = false;
    closeMenu(true);
    switchTo(r.tf);
  };
  card.querySelector('#tfcAdd').addEventListener('click', (e) => { e.stopPropagation(); add(); });
  field.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); add(); } });
  retranslate(card);
  field.focus();
}

// ---- the top bar ----

function chipButton(id, title, html, cls = 'iconbtn') {
  const b = doc.createElement('button');
  b.type = 'button';
  b.id = id;
  b.className = cls;
  b.title = title;
  b.setAttribute('aria-label', title);
  b.innerHTML = html;
  return b;
}

const TYPE_NAMES = [['candle', 'Candles'], ['bar', 'Bars'], ['line', 'Line'], ['heikin', 'Heikin Ashi']];

let consolidated = false;
export function consolidateTopbar() {
  if (!doc || consolidated) return;
  const tfs = doc.getElementById('tfs');
  if (!tfs) return;
  consolidated = true;
  tfs.classList.add('hidden');
  const tfChip = chipButton('btnTf', t('Timeframe'), `<span id="tfLabel" class="mono" data-raw>${escapeHtml(S.tf)}</span>${ICONS.caret}`, 'chip tfchip');
  tfChip.setAttribute('data-menu-chip', '');
  tfChip.addEventListener('click', () => timeframeMenu(tfChip));
  tfs.after(tfChip);

  const after = doc.getElementById('btnContext') || tfChip;
  const typeChip = chipButton('btnType', t('Chart type'), `<span id="typeIcon" aria-hidden="true"></span>${ICONS.caret}`, 'chip typechip');
  typeChip.setAttribute('data-menu-chip', '');
  const zoomOut = chipButton('btnZoomOut', t('Zoom out'), ICONS.zoomOut, 'iconbtn canfold');
  const zoomIn = chipButton('btnZoomIn', t('Zoom in'), ICONS.zoomIn, 'iconbtn canfold');
  const auto = chipButton('btnAutoscroll', t('Auto scroll'), ICONS.autoscroll, 'iconbtn canfold');
  const shift = chipButton('btnShift', t('Chart shift'), ICONS.shift, 'iconbtn canfold');
  const more = chipButton('btnMore', t('More chart controls'), ICONS.more, 'iconbtn foldmore');
  more.setAttribute('data-menu-chip', '');
  after.after(typeChip, zoomOut, zoomIn, auto, shift, more);

  {
    const cs = chartsettings;
    const icon = doc.getElementById('typeIcon');
    if (icon) icon.innerHTML = cs.TYPE_ICONS[chart.type] || cs.TYPE_ICONS.candle;
    typeChip.addEventListener('click', () => openMenuUnder(typeChip, TYPE_NAMES.map(([id, label]) => ({
      label: t(label), iconHtml: cs.TYPE_ICONS[id], on: chart.type === id, onClick: () => cs.setChartType(id),
    }))));
    zoomOut.addEventListener('click', () => cs.zoomChart(1.25));
    zoomIn.addEventListener('click', () => cs.zoomChart(1 / 1.25));
  }
  const flip = (b, key) => {
    b.classList.toggle('on', !!chart.opts[key]);
    b.addEventListener('click', async () => {
      const on = !chart.opts[key];
      chart.opts[key] = on; ctxChart.opts[key] = on;
      keep.setJson('chart.opts.v1', chart.opts);
      b.classList.toggle('on', on);
      repaint.charts();
      repaint.panel();
    });
  };
  flip(auto, 'autoscroll');
  flip(shift, 'shift');
  for (const id of ['btnCross', 'btnContext', 'btnJump']) doc.getElementById(id)?.classList.add('canfold');
  more.addEventListener('click', () => {
    const items = [...doc.querySelectorAll('#topbar .canfold')].filter((b) => b.id !== 'btnMore');
    openMenuUnder(more, items.map((b) => ({
      label: b.getAttribute('aria-label') || b.title || b.getAttribute('data-tip') || '',
      iconHtml: FOLD_ICONS[b.id] || '', on: b.classList.contains('on'), onClick: () => b.click(),
    })));
  });

  // Shortcuts to the big windows move to the start of the rail.
  const rail = doc.getElementById('rail');
  if (rail) {
    let first = rail.firstElementChild;
    for (const [id, name, tip] of RAIL_MOVES) {
      const b = doc.getElementById(id);
      if (!b) continue;
      b.classList.remove('canfold', 'iconbtn');
      b.classList.add('railbtn');
      // English here: the translation pass below keeps the source and follows a change of language.
      b.title = tip || name;
      b.setAttribute('aria-label', name);
      b.removeAttribute('data-en-title');
      b.removeAttribute('data-en-aria');
      rail.insertBefore(b, first);
    }
    const sep = doc.createElement('div');
    sep.className = 'sep';
    rail.insertBefore(sep, first);
    void first;
    first = null;
    doc.getElementById('btnChallenge')?.addEventListener('click', () => challengeui.openChallengeMake());
  }
  const jump = doc.getElementById('btnJump');
  const clockBox = doc.getElementById('clockBox');
  if (jump && clockBox) { jump.className = 'iconbtn canfold'; jump.querySelector('.lbl')?.remove(); clockBox.after(jump); }
  retranslate(doc.getElementById('topbar'));
  if (rail) retranslate(rail);
}

// ---- the drawing-tool rail ----

function lastTools() { const v = keep.getJson(LAST_KEY, {}); return v && typeof v === 'object' && !Array.isArray(v) ? v : {}; }
function favourites() { const v = keep.getJson(FAV_KEY, []); return Array.isArray(v) ? v.filter((k) => Object.prototype.hasOwnProperty.call(TOOLS, k) && k !== 'cursor') : []; }

export function toolTitle(kind) { return t(TOOLS[kind].label) + ' — ' + t(TOOL_TIPS[kind]); }

export function groupTitle(group, last) {
  if (!last) return t(TOOL_GROUPS.find((g) => g.id === group)?.label || group) + ' — ' + t(GROUP_TIPS[group]);
  return toolTitle(last) + (language() === 'fa' ? ' ' : ' — ') + t('press the arrow for the rest');
}

function toolsOf(group) { return Object.keys(TOOLS).filter((k) => TOOLS[k].group === group); }

let flyout = null, flyGroup = '';

function closeFlyout() { if (flyout) { flyout.remove(); flyout = null; flyGroup = ''; } }

function openFlyout(btn, group) {
  if (flyout && flyGroup === group) { closeFlyout(); return; }
  closeFlyout();
  const list = group === '__fav' ? favourites() : toolsOf(group);
  const fav = new Set(favourites());
  const el = doc.createElement('div');
  el.id = 'toolFlyout';
  el.className = 'toolflyout';
  el.innerHTML = list.length ? list.map((k) => `<div class="tf-line"><button class="tf-pick${drawings.tool === k ? ' on' : ''}" data-kind="${k}">${iconOf(TOOL_ICONS[k])}<span>${escapeHtml(t(TOOLS[k].label))}</span></button>`
    + `<button class="tf-star${fav.has(k) ? ' on' : ''}" data-fav="${k}" title="${escapeHtml(t('Favourite'))}">${fav.has(k) ? '★' : '☆'}</button></div>`).join('')
    : `<div class="tf-empty">${escapeHtml(t('No starred tools yet. Press the star beside any tool'))}</div>`;
  doc.body.appendChild(el);
  const r = btn.getBoundingClientRect();
  el.style.top = r.top + 'px';
  el.style.left = (language() === 'fa' ? Math.max(8, r.left - 4 - el.offsetWidth) : r.right + 4) + 'px';
  flyout = el; flyGroup = group;
  el.addEventListener('click', (e) => {
    const s = e.target.closest('[data-fav]');
    if (s) {
      const k = s.dataset.fav;
      const now = favourites();
      keep.setJson(FAV_KEY, now.includes(k) ? now.filter((x) => x !== k) : [...now, k]);
      closeFlyout();
      openFlyout(btn, group);
      drawFavPanel();
      return;
    }
    const p = e.target.closest('[data-kind]');
    if (p) pickTool(p.dataset.kind);
  });
  if (language() !== 'en') retranslate(el);
}

export function pickTool(kind) {
  if (kind !== 'cursor' && drawings.hidden) {
    drawings.hidden = false;
    doc.getElementById('toolHide')?.classList.remove('on');
    toast(t('Your drawings are shown again, so you can see what you place.'), 4000);
  }
  drawings.begin(kind);
  const group = TOOLS[kind]?.group;
  if (kind !== 'cursor' && group) {
    const last = lastTools();
    last[group] = kind;
    keep.setJson(LAST_KEY, last);
    const gb = doc.querySelector(`#tools [data-group="${group}"]`);
    if (gb) { gb.querySelector('.tg-face').innerHTML = iconOf(TOOL_ICONS[kind]); gb.title = groupTitle(group, kind); }
  }
  drawFavPanel();
  showTool();
  closeFlyout();
  repaint.chart();
}

// Lights the rail's button of the tool in hand; placing a drawing or Escape hands the cursor back
// without passing through pickTool, so the chart's drawing callback calls this too.
export function showTool() {
  const kind = drawings.tool || 'cursor';
  const group = TOOLS[kind]?.group;
  for (const b of doc.querySelectorAll('#tools .tool')) {
    const own = b.dataset.tool === kind || (b.dataset.group && b.dataset.group === group && kind !== 'cursor') || (kind === 'cursor' && b.dataset.tool === 'cursor');
    b.classList.toggle('active', !!own);
  }
  for (const b of doc.querySelectorAll('#favPopup .fav-tool, .tf-pick')) b.classList.toggle('on', b.dataset.kind === kind);
}

function favPanelOpen() { const p = doc.getElementById('favPopup'); return !!(p && !p.classList.contains('hidden')); }

function drawFavPanel() {
  const p = doc.getElementById('favPopup');
  if (!p || p.classList.contains('hidden')) return;
  const list = favourites();
  p.querySelector('.fav-body').innerHTML = list.length
    ? list.map((k) => `<button class="fav-tool${drawings.tool === k ? ' on' : ''}" data-kind="${k}" title="${escapeHtml(toolTitle(k))}">${iconOf(TOOL_ICONS[k])}</button>`).join('')
    : `<div class="fav-empty">${escapeHtml(t('Star a tool to keep it here'))}</div>`;
}

function toggleFavPanel() {
  let p = doc.getElementById('favPopup');
  if (p && !p.classList.contains('hidden')) { p.classList.add('hidden'); return; }
  const main = doc.getElementById('main');
  if (!p) {
    p = doc.createElement('div');
    p.id = 'favPopup';
    p.className = 'favpopup';
    p.innerHTML = `<div class="fav-head"><span>★</span><b>${escapeHtml(t('Favourites'))}</b><button class="x" title="${escapeHtml(t('Close'))}">✕</button></div><div class="fav-body"></div><div class="fav-foot">${escapeHtml(t('Drag the bar to move this'))}</div>`;
    main.appendChild(p);
    p.querySelector('.x').addEventListener('click', () => p.classList.add('hidden'));
    p.querySelector('.fav-body').addEventListener('click', (e) => { const b = e.target.closest('[data-kind]'); if (b) pickTool(b.dataset.kind); });
    const wrap = doc.getElementById('chartWrap').getBoundingClientRect(), m = main.getBoundingClientRect();
    p.classList.remove('hidden');
    p.style.top = wrap.top - m.top + 12 + 'px';
    p.style.left = Math.max(8, wrap.right - m.left - 74 - p.offsetWidth) + 'px';
    dragBy(p.querySelector('.fav-head'), p);
    retranslate(p);
  }
  p.classList.remove('hidden');
  drawFavPanel();
}

export function buildTools() {
  const box = doc?.getElementById('tools');
  if (!box) return;
  box.textContent = '';
  const add = (html, attrs, onClick) => {
    const b = doc.createElement('button');
    b.type = 'button';
    b.className = 'tool';
    for (const [k, v] of Object.entries(attrs)) b.setAttribute(k, v);
    b.innerHTML = html;
    if (onClick) b.addEventListener('click', (e) => onClick(e, b));
    box.appendChild(b);
    return b;
  };
  const sep = () => { const s = doc.createElement('div'); s.className = 'sep'; box.appendChild(s); };
  add(`<span class="ti-ch">${ICONS.gear}</span>`, { title: t('Chart settings — background, candle colours, grid, time zone'), 'data-tool': '__settings' },
    () => chartsettings.openChartSettings({ tab: 'candle' }));
  sep();
  add(iconOf(TOOL_ICONS.cursor), { title: toolTitle('cursor'), 'data-tool': 'cursor', class: 'tool active' }, () => pickTool('cursor'));
  add('<span class="ti-ch">★</span>', { title: t('Favourites — your starred drawing tools'), 'data-tool': '__fav' }, () => toggleFavPanel());
  const last = lastTools();
  for (const g of TOOL_GROUPS) {
    const kind = last[g.id] && TOOLS[last[g.id]]?.group === g.id ? last[g.id] : '';
    add(`<span class="tg-face">${iconOf(kind ? TOOL_ICONS[kind] : GROUP_ICONS[g.id])}</span><span class="tg-caret" aria-hidden="true"></span>`,
      { title: groupTitle(g.id, kind), 'data-group': g.id },
      (e, b) => {
        const lastKind = lastTools()[g.id];
        if (e.target.closest('.tg-caret') || !lastKind) { openFlyout(b, g.id); return; }
        if (b.classList.contains('active')) { pickTool('cursor'); return; }
        pickTool(lastKind);
      });
  }
  sep();
  add(svg(`<path d="M6 3v7a4 4 0 0 0 8 0V3M6 6h3M11 6h3" ${stroke}/>`, 18), { title: t('Magnet — Snap a drawing to the nearest open, high, low or close.'), 'data-tool': '__magnet', id: 'toolMagnet' }, (e, b) => {
    chart.magnet = b.classList.toggle('on');
  });
  add(svg(`<rect x="4.5" y="9" width="11" height="8" rx="1.5" ${stroke}/><path d="M7 9V6.5a3 3 0 0 1 6 0V9" ${stroke}/>`, 18), { title: t('Lock the drawings — Keep them where they are, so a pan cannot drag one.'), 'data-tool': '__lock', id: 'toolLock' }, (e, b) => {
    drawings.locked = b.classList.toggle('on');
    drawui.showStyleBar(null);
    repaint.chart();
  });
  add(svg(`<path d="M2 10s3-5 8-5 8 5 8 5-3 5-8 5-8-5-8-5z" ${stroke}/><circle cx="10" cy="10" r="2.2" ${stroke}/>`, 18), { title: t('Hide the drawings — Take them off the chart without deleting them.'), 'data-tool': '__hide', id: 'toolHide' }, (e, b) => {
    drawings.hidden = b.classList.toggle('on');
    if (drawings.hidden) pickTool('cursor');
    drawui.showStyleBar(null);
    repaint.chart();
  });
  add('🗑', { title: t('Remove all drawings from the chart'), 'data-tool': '__clear' }, () => removeAll());
  if (!box.dataset.wired) {
    box.dataset.wired = '1';
    doc.addEventListener('pointerdown', (e) => {
      if (!flyout) return;
      if (flyout.contains(e.target) || e.target.closest('#tools [data-group]')) return;
      closeFlyout();
    }, true);
  }
  if (language() !== 'en') retranslate(box);
}

async function removeAll() {
  if (drawings.locked) { toast(t('The drawings are locked. Unlock them first.'), 0, 'refuse'); return; }
  const n = drawings.items.length;
  if (!n) { toast(t('There is no drawing on this chart to remove.'), 0, 'refuse'); return; }
  const yes = await ask.confirm({
    title: t('Remove every drawing?'),
    body: n === 1 ? t('The drawing on this chart is removed. This cannot be undone.') : tf('{n} drawings on this chart are removed. This cannot be undone.', { n }),
    ok: t('Remove them'), cancel: t('Keep them'), danger: true,
  });
  if (yes !== true) return;
  drawings.clear();
  if (chart.onDrawingChange) chart.onDrawingChange();
  repaint.chart();
}

// ---- the headers of the big windows ----

export const WINDOW_LINES = Object.freeze({
  settings: 'The account you practise against: the money, the leverage and the costs.',
  chartSettings: 'Customise the look of your chart and the behaviour of the candles.',
  journal: 'Every trade you have taken, in the order you took them.',
  analysis: 'What the record means: the statistics, the luck, and the exits you did not take.',
  indicators: 'What is drawn over the price, and what each one is set to.',
  sessions: 'Runs you have saved, and what each one takes up.',
  lab: 'Write a rule, run it over the history, and try to disprove it.',
  picker: 'Every market this can practise on, and what history each one has',
  indSetup: 'How it is drawn on the chart',
  jump: 'Move the replay to a moment, without trading the way there.',
  pine: 'Paste a TradingView script and it is turned into one of ours.',
  chalMake: 'Seal the stretch you just traded and hand it to somebody else.',
  chalJoin: 'Somebody sent you a code. This is where it goes.',
  chalResult: 'What the chart was, who won, and by how much.',
  chalShelf: 'Everything you have made and everything you have played.',
});

const WINDOW_ICONS = Object.freeze({
  settings: `<circle cx="10" cy="10" r="2.6" ${stroke}/><path d="M10 2.5v2.2M10 15.3v2.2M2.5 10h2.2M15.3 10h2.2M4.7 4.7l1.6 1.6M13.7 13.7l1.6 1.6M4.7 15.3l1.6-1.6M13.7 6.3l1.6-1.6" ${stroke}/>`,
  chartSettings: `<path d="M6 3v14M14 5v12" ${stroke}/><rect x="4" y="6" width="4" height="7" rx="1" ${stroke}/><rect x="12" y="8" width="4" height="6" rx="1" ${stroke}/>`,
  journal: `<rect x="4" y="2.5" width="12" height="15" rx="2" ${stroke}/><path d="M7 7h6M7 10h6M7 13h4" ${stroke}/>`,
  analysis: `<path d="M4 16V9M8 16V5M12 16v-5M16 16V3" ${stroke}/>`,
  indicators: `<path d="M2 15l4.5-5 3.5 3 6-8" ${stroke}/>`,
  sessions: `<path d="M5 3h10v14l-5-3.5L5 17z" ${stroke}/>`,
  lab: `<path d="M8 2.5v5L3.5 16a1 1 0 0 0 .9 1.5h11.2a1 1 0 0 0 .9-1.5L12 7.5v-5M7 2.5h6" ${stroke}/>`,
  picker: `<circle cx="8.5" cy="8.5" r="5" ${stroke}/><path d="M12.3 12.3L17 17" ${stroke}/>`,
  indSetup: `<path d="M3 6h8M14 6h3M3 14h3M9 14h8" ${stroke}/><circle cx="12.5" cy="6" r="1.8" ${stroke}/><circle cx="7.5" cy="14" r="1.8" ${stroke}/>`,
  jump: `<rect x="3" y="4.5" width="14" height="12" rx="2" ${stroke}/><path d="M3 8.5h14M7 2.5v4M13 2.5v4" ${stroke}/>`,
});

export function dressWindows() {
  if (!doc) return;
  for (const [id, line] of Object.entries(WINDOW_LINES)) {
    const m = doc.getElementById(id);
    const head = m && m.querySelector('.sheet > header');
    const title = head && head.querySelector('b');
    if (!title || head.dataset.dressed || head.querySelector('.wh-ic, .wh-title')) continue;
    head.dataset.dressed = '1';
    const ic = doc.createElement('span');
    ic.className = 'wh-ic';
    ic.setAttribute('aria-hidden', 'true');
    ic.innerHTML = svg(WINDOW_ICONS[id] || WINDOW_ICONS.settings, 18);
    const block = doc.createElement('div');
    block.className = 'wh-title';
    title.before(block);
    block.appendChild(title);
    const sub = doc.createElement('small');
    sub.textContent = line;
    block.appendChild(sub);
    head.insertBefore(ic, block);
  }
  retranslate();
}

// ---- moving panels ----

export function dragBy(handle, panel) {
  if (!handle || !panel || handle.dataset.drags) return;
  handle.dataset.drags = '1';
  handle.style.cursor = 'move';
  handle.addEventListener('pointerdown', (e) => {
    if (e.target.closest('button')) return;
    const area = panel.parentElement;
    if (!area) return;
    const a = area.getBoundingClientRect();
    const start = { x: e.clientX, y: e.clientY, left: panel.offsetLeft, top: panel.offsetTop };
    try { handle.setPointerCapture(e.pointerId); } catch (err) { noted('drag', 'a synthetic press has no pointer to capture')(err); }
    const move = (ev) => {
      const left = Math.max(0, Math.min(start.left + ev.clientX - start.x, a.width - 40));
      const top = Math.max(0, Math.min(start.top + ev.clientY - start.y, a.height - 20));
      panel.style.left = left + 'px';
      panel.style.top = top + 'px';
    };
    const up = () => { handle.removeEventListener('pointermove', move); handle.removeEventListener('pointerup', up); handle.removeEventListener('pointercancel', up); };
    handle.addEventListener('pointermove', move);
    handle.addEventListener('pointerup', up);
    handle.addEventListener('pointercancel', up);
    e.preventDefault();
  });
}

void favPanelOpen;
