// The main window's keyboard: one listener on the document decides, key by key, whether the key is
// the page's or belongs to whatever has the focus. Keys are read by their physical place when the
// layout types something other than a Latin letter, so a Persian layout drives the same shortcuts.
import { S, chart, ctxChart, drawings } from './state.js';
import * as keep from './keep.js';
import * as clock from './clock.js';
import * as trading from './trading.js';
import * as ticketui from './ticketui.js';
import * as chartsettings from './chartsettings.js';
import * as chartmenu from './chartmenu.js';
import * as drawui from './drawui.js';
import * as toolbar from './toolbar.js';
import * as repaint from './repaint.js';
import { closeModals, aloud } from './windows.js';

const doc = globalThis.document;
const NAMED = /^[A-Z][A-Za-z0-9]+$/;

export function pressedKey(e) {
  const k = String(e.key ?? '');
  if (k.length > 1 && NAMED.test(k)) return k.toLowerCase();
  if (k === ' ') return 'space';
  if (/^[A-Za-z]$/.test(k)) return k.toLowerCase();
  const code = String(e.code ?? '');
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1].toLowerCase();
  m = /^(?:Digit|Numpad)([0-9])$/.exec(code);
  if (m) return m[1];
  if (code === 'Space') return 'space';
  return k.toLowerCase();
}

export function typingInto(el) {
  if (!el || el.nodeType !== 1) return false;
  const tag = el.tagName;
  if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') return true;
  return !!el.isContentEditable || el.getAttribute?.('contenteditable') === 'true';
}

function shown(el) {
  for (let n = el; n && n.nodeType === 1; n = n.parentElement) {
    if (n.classList.contains('hidden') || n.hidden) return false;
    const cs = globalThis.getComputedStyle ? getComputedStyle(n) : null;
    if (cs && (cs.display === 'none' || cs.visibility === 'hidden')) return false;
  }
  return true;
}

export function dialogHoldsKeys() {
  if (!doc) return false;
  for (const d of doc.querySelectorAll('[aria-modal="true"]')) if (shown(d)) return true;
  const f = doc.activeElement;
  const box = f && f.closest ? f.closest('[role="dialog"]') : null;
  return !!(box && shown(f));
}

function modalOpen() {
  for (const m of doc.querySelectorAll('.modal')) if (!m.classList.contains('hidden')) return true;
  return false;
}


// The table of keys; `keepDefault` lists those whose browser action stays.
function run(key, e) {
  switch (key) {
    case 'space': clock.togglePlay(); return true;
    case 'arrowright':
      clock.stepByHand().catch(aloud('keys', 'the replay could not step'));
      return true;
    case 'arrowleft': clock.stepBack(); return true;
    case 'b': case 'l':
      if (!e.repeat) ticketui.trade(1);
      return 'keep';
    case 's':
      if (!e.repeat) ticketui.trade(-1);
      return 'keep';
    case 'c':
      if (!e.repeat) trading.closeAll(() => true);
      return 'keep';
    case 'f9': ticketui.openOrderTicket(); return true;
    case 'f8': chartsettings.openChartSettings({ tab: 'candle' }); return true;
    case 'f11': chartmenu.toggleFull(); return true;
    case 'home': scrollTo(Infinity); return true;
    case 'end': scrollTo(0); return true;
    case 'pageup': scrollBy(+1); return true;
    case 'pagedown': scrollBy(-1); return true;
    case 'delete': case 'backspace': {
      const d = drawings.selected;
      if (!d) return 'keep';
      drawings.remove(d);
      drawui.showStyleBar(null);
      if (chart.onDrawingChange) chart.onDrawingChange();
      repaint.chart();
      return true;
    }
    default: return false;
  }
}

function runCtrl(key) {
  if (key === 'g') {
    const on = !chart.opts.grid;
    chart.opts.grid = on;
    ctxChart.opts.grid = on;
    keep.setJson('chart.opts.v1', chart.opts);
    repaint.charts();
    return true;
  }
  if (key === 'i') { doc.getElementById('btnIndicators')?.click(); return true; }
  if (key === 'd') {
    const w = doc.getElementById('dataWin');
    if (w) { const on = w.classList.toggle('hidden') === false; keep.set('datawin', on ? '1' : '0'); }
    return true;
  }
  return false;
}

function drawnCount() { return Math.max(1, (chart.vEnd || 0) - (chart.vStart || 0) || chart.count || 1); }
function held() { return (chart.bars && chart.bars.length) || 0; }

function scrollTo(offset) {
  chart.offset = Math.max(0, Math.min(offset, Math.max(0, held() - 1)));
  panned();
}

function scrollBy(screens) {
  const next = chart.offset + screens * drawnCount();
  chart.offset = Math.max(0, Math.min(next, Math.max(0, held() - 1)));
  panned();
}

function panned() {
  if (chart.onPan) chart.onPan(chart.offset); else repaint.chart();
}

async function escapeOut() {
  const f = doc.activeElement;
  if (typingInto(f)) f.blur();
  const jr = doc.getElementById('jrSetup');
  if (jr && shown(jr)) { (jr.querySelector('[data-close], .x') || jr).click(); return; }
  if (drawings.pending || drawings.tool !== 'cursor') drawings.cancel();
  if (drawings.selected) { drawings.select(null); drawui.showStyleBar(null); }
  if (doc.body.classList.contains('chart-full')) chartmenu.toggleFull();
  if (chart.onDrawingChange) chart.onDrawingChange();
  closeModals();
  repaint.chart();
}

const menuOpen = () => toolbar.topMenuOpen(), menuEscape = () => toolbar.escapeTopMenu();

export function onKey(e) {
  if (e.key === 'Escape') {
    if (e.defaultPrevented || e.ctrlKey || e.altKey || e.metaKey) return;
    if (menuEscape()) return;
    escapeOut();
    return;
  }
  if (typingInto(e.target) || typingInto(doc.activeElement)) return;
  if (modalOpen() || menuOpen() || doc.getElementById('stopped') || dialogHoldsKeys()) return;
  const key = pressedKey(e);
  if (e.ctrlKey || e.altKey || e.metaKey) {
    if (!e.ctrlKey || e.altKey || e.metaKey) return;
    if (!['g', 'i', 'd'].includes(key)) return;
    if (runCtrl(key)) e.preventDefault();
    return;
  }
  const done = run(key, e);
  if (done === true) e.preventDefault();
}

export function attach() {
  if (!doc || doc.__cvKeys) return;
  doc.__cvKeys = true;
  doc.addEventListener('keydown', onKey);
}

attach();
void S;
