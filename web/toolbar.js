// The timeframe buttons, the drawing tools and the top bar's dressing. The timeframe menu and the
// own timeframes arrive with the shell issue; the boot's calls are here.
import { S, chart } from './state.js';
import { TF_LIST, tfSeconds, canonicalTf } from './replay.js';
import * as keep from './keep.js';
import * as clock from './clock.js';
import { t } from './i18n.js';

const KEY = 'chart.tf.v1';
const doc = globalThis.document;

export function lastTimeframe() {
  const v = canonicalTf(keep.get(KEY) || '');
  return v && keep.get(KEY) === v ? v : 'M15';
}

export function myTimeframes() { return []; }

export function wearTimeframe(tf) {
  S.tf = tf;
  keep.set(KEY, tf);
  chart.period = tfSeconds(tf);
  if (!doc) return;
  for (const b of doc.querySelectorAll('#tfs button')) b.classList.toggle('active', b.dataset.tf === tf);
  const label = doc.getElementById('tfLabel');
  if (label) label.textContent = tf;
}

async function switchTo(tf) {
  if (tf === S.tf) return;
  const was = S.tf;
  wearTimeframe(tf);
  if (S.inst && S.inst.bars > 0) {
    try { await clock.reloadHistory(); } catch { wearTimeframe(was); }
  }
}

export function buildTimeframes() {
  const box = doc?.getElementById('tfs');
  if (!box) return;
  box.textContent = '';
  for (const tf of TF_LIST) {
    const b = doc.createElement('button');
    b.type = 'button';
    b.className = 'tf' + (tf === S.tf ? ' active' : '');
    b.dataset.tf = tf;
    b.textContent = tf;
    b.setAttribute('data-raw', '');
    b.addEventListener('click', () => switchTo(tf));
    box.appendChild(b);
  }
}

const TOOLS = [
  ['cursor', 'Cursor', '<path d="M5 3l10 6-4.5 1.2L13 16l-2 1-2.5-5.8L5 14z" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linejoin="round"/>'],
  ['trend', 'Trend line', '<path d="M3 16L17 4" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/><circle cx="3.5" cy="15.5" r="1.6" fill="currentColor"/><circle cx="16.5" cy="4.5" r="1.6" fill="currentColor"/>'],
  ['hline', 'Horizontal line', '<path d="M2 10h16" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/>'],
  ['ray', 'Horizontal ray', '<path d="M5 10h13" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/><circle cx="5" cy="10" r="1.8" fill="currentColor"/>'],
  ['rect', 'Rectangle', '<rect x="3.5" y="5.5" width="13" height="9" rx="1" fill="none" stroke="currentColor" stroke-width="1.4"/>'],
  ['fib', 'Fibonacci retracement', '<path d="M3 4h14M3 8h14M3 12h14M3 16h14" stroke="currentColor" stroke-width="1.2"/>'],
  ['long', 'Long position', '<rect x="4" y="3.5" width="12" height="6" fill="none" stroke="var(--up)" stroke-width="1.4"/><rect x="4" y="10.5" width="12" height="6" fill="none" stroke="var(--down)" stroke-width="1.4"/>'],
  ['text', 'Note', '<path d="M5 5h10M10 5v11" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/>'],
  ['measure', 'Measure', '<path d="M3 15L15 3M6 15l-3 0 0-3M12 3h3v3" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round"/>'],
];

export function buildTools() {
  const box = doc?.getElementById('tools');
  if (!box) return;
  box.textContent = '';
  for (const [id, title, icon] of TOOLS) {
    const b = doc.createElement('button');
    b.type = 'button';
    b.className = 'tool' + (id === 'cursor' ? ' on' : '');
    b.dataset.tool = id;
    b.title = title;
    b.innerHTML = `<svg viewBox="0 0 20 20" width="18" height="18" aria-hidden="true">${icon}</svg>`;
    b.addEventListener('click', () => {
      for (const x of box.querySelectorAll('.tool')) x.classList.toggle('on', x === b);
      if (chart.drawings) chart.drawings.begin(id);
    });
    box.appendChild(b);
  }
  const clear = doc.createElement('button');
  clear.type = 'button';
  clear.className = 'tool';
  clear.dataset.tool = '__clear';
  clear.title = 'Remove every drawing';
  clear.textContent = t('Clear');
  clear.addEventListener('click', () => { if (chart.drawings) chart.drawings.clear(); chart.draw(); });
  box.appendChild(clear);
}

export function consolidateTopbar() {}
export function dressWindows() {}
export function dragBy() {}
export function openMenuAt() {}
export function topMenuOpen() { return false; }
export function escapeTopMenu() { return false; }
