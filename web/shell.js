// The panes of the main window (shown, hidden, resized and remembered), the grouped top bar, the
// dressed clear button of the tool column, and the watch list. It knows nothing of markets: the page
// hands it its services at mount. The pure parts load under node.
import * as keep from './keep.js';
import * as log from './log.js';
import { t } from './i18n.js';
import { escapeHtml } from './fmt.js';
import { retranslate } from './dom.js';
import { registerShellTexts } from './shell_fa.js';

registerShellTexts();

export const LAYOUT = 'shell.layout.v1', WATCH = 'shell.watch.v1', SEEDED = 'shell.watch.seeded.v1';
export const DEFAULTS = Object.freeze({ tools: 1, watch: 1, trade: 1, dock: 1, dockH: 210, watchH: 240 });
export const OLD_SEED = ['EURUSD', 'GBPUSD', 'USDJPY', 'XAUUSD', 'US30', 'BTCUSD'];
export const SEARCH_MOST = 40;
const MIN_PANE = 90;

let layout = { ...DEFAULTS };
let services = null;
let seen = '';
let mounted = false;
const doc = globalThis.document;

// ---- pure parts ----

export function readLayout() {
  const v = keep.getJson(LAYOUT, null);
  const out = { ...DEFAULTS, ...(v && typeof v === 'object' && !Array.isArray(v) ? v : {}) };
  if (out.watch && out.trade) out.watch = 0;
  return out;
}

export function caps(height) {
  return { dock: Math.max(90, height - 240), watch: Math.max(104, height - 571) };
}

export function category(group) {
  const g = String(group || '').toLowerCase();
  // "رمزارز" (crypto) holds "ارز" (currency), so the coin word is looked for first.
  if (g.includes('crypto') || g.includes('رمز')) return 'crypto';
  if (g.includes('forex') || g.includes('ارز')) return 'forex';
  if (g.includes('metal') || g.includes('فلز')) return 'metal';
  if (g.includes('ind') || g.includes('شاخص')) return 'index';
  if (g.includes('energy') || g.includes('انرژی')) return 'energy';
  return 'other';
}

export function yearsText(a, b) {
  const y1 = new Date(a * 1000).getUTCFullYear(), y2 = new Date(b * 1000).getUTCFullYear();
  return y1 === y2 ? String(y1) : `${y1}–${y2}`;
}

export function span(r) {
  if (r.bars > 0) return r.first && r.last ? [r.first, r.last] : null;
  return r.offered_first && r.offered_last ? [r.offered_first, r.offered_last] : null;
}

export function coverageText(r) {
  if (r.bars > 0) return r.first && r.last ? yearsText(r.first, r.last) : '—';
  if (r.offered_first && r.offered_last) return '↓ ' + yearsText(r.offered_first, r.offered_last);
  if (r.offered) return '↓';
  return '—';
}

export function catalogueSpan(list) {
  let lo = Infinity, hi = -Infinity;
  for (const r of list) {
    for (const [a, b] of [[r.first, r.last], [r.offered_first, r.offered_last]]) {
      if (a > 0 && b > 0) { lo = Math.min(lo, a); hi = Math.max(hi, b); }
    }
  }
  return hi > lo ? [lo, hi] : null;
}

export function barPlace(r, whole) {
  const s = span(r);
  if (!whole || !s) return null;
  const w = whole[1] - whole[0];
  const from = (s[0] - whole[0]) / w, to = (s[1] - whole[0]) / w;
  return { left: (from * 100).toFixed(1), width: (Math.max(0.02, to - from) * 100).toFixed(1) };
}

export function watchRows(list, starred, filter) {
  const q = String(filter || '').trim().toLowerCase();
  if (q) return list.filter((r) => String(r.symbol).toLowerCase().includes(q) || String(r.name || '').toLowerCase().includes(q)).slice(0, SEARCH_MOST);
  const by = new Map(list.map((r) => [r.symbol, r]));
  return starred.map((s) => by.get(s)).filter(Boolean);
}

// ---- the watch list's storage ----

function readWatch() {
  const v = keep.getJson(WATCH, []);
  return Array.isArray(v) ? v.filter((s) => typeof s === 'string') : [];
}

export function checkOldSeed() {
  if (keep.get(SEEDED) === '1') return;
  const list = readWatch();
  if (list.length === OLD_SEED.length && OLD_SEED.every((s) => list.includes(s))) keep.setJson(WATCH, []);
  keep.set(SEEDED, '1');
}

export function watched() { return readWatch(); }
export function isWatched(symbol) { return readWatch().includes(symbol); }

function star(symbol) {
  const list = readWatch().filter((s) => s !== symbol);
  keep.setJson(WATCH, [symbol, ...list]);
}

export function toggleWatch(symbol) {
  const list = readWatch();
  if (list.includes(symbol)) keep.setJson(WATCH, list.filter((s) => s !== symbol));
  else star(symbol);
  drawWatch();
}

export function noteDownloaded(symbol) {
  if (isWatched(symbol)) return;
  star(symbol);
  drawWatch();
}

// ---- the panes ----

function applyLayout() {
  if (!doc || !doc.body) return;
  const b = doc.body;
  b.classList.toggle('no-tools', !layout.tools);
  b.classList.toggle('no-watch', !layout.watch);
  b.classList.toggle('no-trade', !layout.trade);
  b.classList.toggle('no-dock', !layout.dock);
  const c = caps(globalThis.innerHeight || 800);
  doc.documentElement.style.setProperty('--dock', Math.min(layout.dockH, c.dock) + 'px');
  doc.documentElement.style.setProperty('--watch', Math.min(layout.watchH, c.watch) + 'px');
  for (const r of doc.querySelectorAll('#rail [data-pane]')) {
    const on = !!layout[r.dataset.pane];
    r.classList.toggle('on', on);
    r.setAttribute('aria-pressed', on ? 'true' : 'false');
  }
}

function store() { keep.setJson(LAYOUT, layout); }

export function showPane(pane, on) {
  if (!(pane in DEFAULTS)) return;
  layout[pane] = on ? 1 : 0;
  applyLayout();
  store();
}

export function _layout() { return layout; }

export function flipPane(pane) {
  if (pane === 'trade' && layout.trade && services && services.tradeFolded && services.tradeFolded()) { services.unfoldTrade(); return; }
  layout[pane] = layout[pane] ? 0 : 1;
  if (layout[pane] && pane === 'watch') layout.trade = 0;
  if (layout[pane] && pane === 'trade') layout.watch = 0;
  applyLayout();
  store();
}

function wireGrip(grip, which) {
  if (!grip) return;
  let start = null;
  grip.addEventListener('pointerdown', (e) => {
    start = { y: e.clientY, size: which === 'dock' ? layout.dockH : layout.watchH };
    try { grip.setPointerCapture(e.pointerId); } catch (err) { log.noted('panes', 'a synthetic press has no pointer to capture', err); }
    e.preventDefault();
  });
  grip.addEventListener('pointermove', (e) => {
    if (!start) return;
    const moved = e.clientY - start.y;
    if (which === 'dock') layout.dockH = Math.max(MIN_PANE, Math.round(start.size - moved));
    else layout.watchH = Math.max(MIN_PANE, Math.round(start.size + moved));
    applyLayout();
  });
  const end = () => { if (start) { start = null; store(); } };
  grip.addEventListener('pointerup', end);
  grip.addEventListener('pointercancel', end);
}

function groupTopbar() {
  const bar = doc.getElementById('topbar');
  if (!bar || bar.dataset.grouped) return;
  bar.dataset.grouped = '1';
  const box = (ids) => {
    const els = ids.map((id) => doc.getElementById(id)).filter(Boolean);
    if (!els.length) return;
    const g = doc.createElement('div');
    g.className = 'grp';
    els[0].before(g);
    for (const el of els) g.appendChild(el);
  };
  box(['symbolBtn', 'tfs', 'btnIndicators', 'btnContext']);
  box(['btnJump']);
  box(['btnSettings', 'btnUpdate']);
}

const BIN = '<svg viewBox="0 0 18 18" width="18" height="18" aria-hidden="true"><path d="M3 5h12M7 5V3.5h4V5M5 5l.8 10h6.4L13 5M7.5 8v4.5M10.5 8v4.5" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"/></svg>';

function dressClear() {
  const tools = doc.getElementById('tools');
  const clear = tools && tools.querySelector('[data-tool="__clear"]');
  if (!clear || clear.dataset.dressed) return;
  clear.dataset.dressed = '1';
  clear.innerHTML = BIN;
  const prev = clear.previousElementSibling;
  if (!prev || !prev.classList.contains('sep')) { const s = doc.createElement('div'); s.className = 'sep'; clear.before(s); }
}

// ---- the watch list ----

function notice(box, h, filtered) {
  const title = filtered ? 'Nothing matches' : 'Your instruments live here';
  const said = filtered ? 'Try a shorter piece of the name.' : 'Open the list and star the ones you trade.';
  box.innerHTML = `<div class="nowt ${filtered ? 'accent' : 'gold'}">`
    + (h > 140 ? `<div class="nowt-mark">${filtered ? '⌕' : '★'}</div>` : '')
    + (h > 74 ? `<b>${escapeHtml(t(title))}</b>` : '')
    + (h > 190 ? `<p>${escapeHtml(t(said))}</p>` : '')
    + (filtered ? '' : `<button class="chip" id="watchOpenList">${escapeHtml(t('Open the instrument list'))}</button>`)
    + '</div>';
  box.querySelector('#watchOpenList')?.addEventListener('click', () => services.add());
}

function drawWatch() {
  const box = doc?.getElementById('watchList');
  if (!box || !services) return;
  const filter = doc.getElementById('watchFilter')?.value || '';
  const list = services.list() || [];
  const starred = readWatch();
  const rows = watchRows(list, starred, filter);
  if (!rows.length) {
    notice(box, doc.getElementById('paneWatch')?.clientHeight || 240, !!filter.trim());
    retranslate(box);
    return;
  }
  const whole = catalogueSpan(list);
  const current = services.current();
  const groups = new Map();
  for (const r of rows) {
    const g = r.group || 'other';
    if (!groups.has(g)) groups.set(g, []);
    groups.get(g).push(r);
  }
  const starSet = new Set(starred);
  let html = '';
  for (const [g, items] of groups) {
    const cat = category(g);
    html += `<div class="wgroup" data-cat="${cat}"><i class="catdot ${cat}"></i><span data-raw>${escapeHtml(t(g))}</span></div>`;
    for (const r of items) {
      const on = starSet.has(r.symbol);
      const place = barPlace(r, whole);
      const bell = on && services.canAlert && services.canAlert(r.symbol)
        ? `<button class="wbell" data-bell="${escapeHtml(r.symbol)}" title="${escapeHtml(t('Price alert in Telegram'))}" aria-label="${escapeHtml(t('Price alert in Telegram'))}">🔔</button>` : '';
      html += `<div class="wrow ${cat}${r.symbol === current ? ' on' : ''}${r.bars > 0 ? '' : ' empty'}" data-sym="${escapeHtml(r.symbol)}" role="button" tabindex="0">`
        + `<i class="catdot ${cat}"></i><b class="wsym mono" data-raw>${escapeHtml(r.symbol)}</b>`
        + `<span class="wcov mono" data-raw>${escapeHtml(coverageText(r))}</span>`
        + `<button class="wstar${on ? ' on' : ''}" data-star="${escapeHtml(r.symbol)}" title="${escapeHtml(t(on ? 'Remove from watchlist' : 'Add to watchlist'))}">${on ? '★' : '☆'}</button>${bell}`
        + `<span class="wname" data-raw>${escapeHtml(r.name || '')}</span>`
        + `<span class="wbar">${place ? `<i style="left:${place.left}%;width:${place.width}%"></i>` : ''}</span></div>`;
    }
  }
  box.innerHTML = html;
  if (services.translate) services.translate(); else retranslate(box);
}

function wireWatch() {
  const box = doc.getElementById('watchList');
  if (!box || box.dataset.wired) return;
  box.dataset.wired = '1';
  box.addEventListener('click', (e) => {
    const b = e.target.closest('[data-star],[data-bell],.wrow');
    if (!b) return;
    if (b.dataset.star) { e.stopPropagation(); toggleWatch(b.dataset.star); return; }
    if (b.dataset.bell) { e.stopPropagation(); services.alert(b.dataset.bell); return; }
    const sym = b.dataset.sym;
    const r = (services.list() || []).find((x) => x.symbol === sym);
    if (!r) return;
    if ((doc.getElementById('watchFilter')?.value || '').trim() && !isWatched(sym)) star(sym);
    if (r.bars > 0) services.select(sym); else services.add(sym);
    drawWatch();
  });
  box.addEventListener('keydown', (e) => {
    if ((e.key === 'Enter' || e.key === ' ') && e.target.classList.contains('wrow')) { e.preventDefault(); e.target.click(); }
  });
}

export function sync() {
  if (!services) return;
  const list = services.list() || [];
  let withBars = 0;
  for (const r of list) if (r.bars > 0) withBars++;
  const sig = services.current() + '|' + list.length + '|' + withBars;
  if (sig === seen) return;
  seen = sig;
  drawWatch();
}

export function mount(s) {
  try {
    services = s;
    layout = readLayout();
    checkOldSeed();
    applyLayout();
    groupTopbar();
    dressClear();
    const tools = doc.getElementById('tools');
    if (tools) new MutationObserver(dressClear).observe(tools, { childList: true });
    if (!mounted) {
      mounted = true;
      doc.getElementById('watchFilter')?.addEventListener('input', drawWatch);
      doc.getElementById('watchAdd')?.addEventListener('click', () => services.add());
      doc.getElementById('dockToggle')?.addEventListener('click', () => {
        doc.body.classList.remove('dock-full');
        const full = doc.getElementById('dockFull');
        if (full) { full.classList.remove('on'); full.title = t('Fill the window'); }
        doc.body.classList.toggle('dock-shut');
      });
      doc.getElementById('dockFull')?.addEventListener('click', (e) => {
        doc.body.classList.remove('dock-shut');
        const on = doc.body.classList.toggle('dock-full');
        e.currentTarget.classList.toggle('on', on);
        e.currentTarget.title = t(on ? 'Back to the chart' : 'Fill the window');
      });
      for (const r of doc.querySelectorAll('#rail [data-pane]')) r.addEventListener('click', () => flipPane(r.dataset.pane));
      wireGrip(doc.getElementById('dockGrip'), 'dock');
      wireGrip(doc.getElementById('watchGrip'), 'watch');
      wireWatch();
      if (typeof ResizeObserver !== 'undefined') new ResizeObserver(() => applyLayout()).observe(doc.body);
    }
    seen = '';
    sync();
  } catch (err) {
    console.warn('shell: ' + (err && err.message));
  }
}
