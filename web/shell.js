// Stand-in for the panes and the watch list until the shell issue lands: the layout's classes,
// the rail and the dock buttons, and the empty watch list.
import * as keep from './keep.js';
import { t } from './i18n.js';
import { nothingYet, retranslate } from './dom.js';

const LAYOUT = 'shell.layout.v1', WATCH = 'shell.watch.v1';
const DEFAULTS = { tools: 1, watch: 1, trade: 1, dock: 1, dockH: 210, watchH: 240 };
let layout = { ...DEFAULTS };
let services = null;
let seen = '';
const doc = globalThis.document;

export function readLayout() {
  const v = keep.getJson(LAYOUT, null);
  const out = { ...DEFAULTS, ...(v && typeof v === 'object' ? v : {}) };
  if (out.watch && out.trade) out.watch = 0;
  return out;
}

function applyLayout() {
  const b = doc.body;
  b.classList.toggle('no-tools', !layout.tools);
  b.classList.toggle('no-watch', !layout.watch);
  b.classList.toggle('no-trade', !layout.trade);
  b.classList.toggle('no-dock', !layout.dock);
  const dockH = Math.min(layout.dockH, Math.max(90, innerHeight - 240));
  const watchH = Math.min(layout.watchH, Math.max(104, innerHeight - 571));
  doc.documentElement.style.setProperty('--dock', dockH + 'px');
  doc.documentElement.style.setProperty('--watch', watchH + 'px');
  for (const r of doc.querySelectorAll('#rail [data-pane]')) r.classList.toggle('on', !!layout[r.dataset.pane]);
}

function store() { keep.setJson(LAYOUT, layout); }

export function showPane(pane, on) { layout[pane] = on ? 1 : 0; applyLayout(); store(); }

export function watched() { const v = keep.getJson(WATCH, []); return Array.isArray(v) ? v.filter((s) => typeof s === 'string') : []; }
export function isWatched(symbol) { return watched().includes(symbol); }
export function toggleWatch(symbol) {
  const list = watched();
  const next = list.includes(symbol) ? list.filter((s) => s !== symbol) : [symbol, ...list];
  keep.setJson(WATCH, next);
  drawWatch();
}
export function noteDownloaded(symbol) { if (!isWatched(symbol)) toggleWatch(symbol); }

function drawWatch() {
  const box = doc?.getElementById('watchList');
  if (!box || !services) return;
  const list = services.list() || [];
  const mine = watched().map((s) => list.find((r) => r.symbol === s)).filter(Boolean);
  if (!mine.length) {
    box.innerHTML = nothingYet({ mark: '★', title: 'Your instruments live here', said: 'Open the list and star the ones you trade.', tone: 'gold', action: 'Open the instrument list', does: 'watchOpenList' });
    box.querySelector('#watchOpenList')?.addEventListener('click', () => services.add());
  } else {
    box.textContent = '';
    for (const r of mine) {
      const row = doc.createElement('button');
      row.className = 'wrow' + (r.symbol === services.current() ? ' on' : '');
      row.setAttribute('data-raw', '');
      row.textContent = r.symbol;
      row.addEventListener('click', () => services.select(r.symbol));
      box.appendChild(row);
    }
  }
  retranslate(box);
}

export function sync() {
  if (!services) return;
  const list = services.list() || [];
  const sig = services.current() + '|' + list.length + '|' + list.filter((r) => r.bars > 0).length;
  if (sig === seen) return;
  seen = sig;
  drawWatch();
}

function dressClear() {
  const tools = doc.getElementById('tools');
  const clear = tools && tools.querySelector('[data-tool="__clear"]');
  if (!clear || clear.dataset.dressed) return;
  clear.dataset.dressed = '1';
  clear.innerHTML = '<svg viewBox="0 0 18 18" width="18" height="18" aria-hidden="true"><path d="M3 5h12M7 5V3.5h4V5M5 5l.8 10h6.4L13 5M7.5 8v4.5M10.5 8v4.5" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"/></svg>';
  const prev = clear.previousElementSibling;
  if (!prev || !prev.classList.contains('sep')) { const s = doc.createElement('div'); s.className = 'sep'; clear.before(s); }
}

export function mount(s) {
  try {
    services = s;
    layout = readLayout();
    applyLayout();
    dressClear();
    new MutationObserver(dressClear).observe(doc.getElementById('tools'), { childList: true });
    for (const r of doc.querySelectorAll('#rail [data-pane]')) {
      r.addEventListener('click', () => {
        const p = r.dataset.pane;
        layout[p] = layout[p] ? 0 : 1;
        if (layout[p] && p === 'watch') layout.trade = 0;
        if (layout[p] && p === 'trade') layout.watch = 0;
        applyLayout();
        store();
      });
    }
    doc.getElementById('dockToggle')?.addEventListener('click', () => { doc.body.classList.remove('dock-full'); doc.body.classList.toggle('dock-shut'); });
    doc.getElementById('dockFull')?.addEventListener('click', (e) => {
      doc.body.classList.remove('dock-shut');
      const on = doc.body.classList.toggle('dock-full');
      e.currentTarget.classList.toggle('on', on);
      e.currentTarget.title = t(on ? 'Back to the chart' : 'Fill the window');
    });
    doc.getElementById('watchAdd')?.addEventListener('click', () => services.add());
    doc.getElementById('watchFilter')?.addEventListener('input', drawWatch);
    new ResizeObserver(applyLayout).observe(doc.body);
    seen = '';
    sync();
  } catch (err) {
    console.warn('shell: ' + (err && err.message));
  }
}
