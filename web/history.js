// Stand-in for the instrument picker and downloads until the shell issue lands: a plain list of
// every market to open, and the stopped screen.
import { S } from './state.js';
import { t, tf } from './i18n.js';
import { escapeHtml, ltr, countOf } from './fmt.js';
import { toast, retranslate } from './dom.js';

const doc = globalThis.document;

function years(r) {
  const a = r.bars > 0 ? r.first : r.offered_first, b = r.bars > 0 ? r.last : r.offered_last;
  if (!a || !b) return '—';
  const y1 = new Date(a * 1000).getUTCFullYear(), y2 = new Date(b * 1000).getUTCFullYear();
  return (r.bars > 0 ? '' : '↓ ') + (y1 === y2 ? String(y1) : `${y1}–${y2}`);
}

export function buildPicker(filter = '') {
  const box = doc?.getElementById('pickList');
  if (!box) return;
  const q = String(filter).trim().toLowerCase();
  const rows = (S.instruments || []).filter((r) => !q || r.symbol.toLowerCase().includes(q) || String(r.name || '').toLowerCase().includes(q));
  if (!rows.length) { box.innerHTML = `<div class="pickempty">${escapeHtml(t('Nothing matches'))}</div>`; return; }
  const groups = new Map();
  for (const r of rows) { const g = r.group || 'other'; if (!groups.has(g)) groups.set(g, []); groups.get(g).push(r); }
  let html = '';
  for (const [g, list] of groups) {
    list.sort((a, b) => (b.bars > 0) - (a.bars > 0));
    html += `<div class="pickgroup"><b>${escapeHtml(t(g))}</b><span>${escapeHtml(countOf(list.length, '{n} instrument', '{n} instruments'))}</span></div>`;
    for (const r of list.slice(0, 60)) {
      html += `<div class="pickrow${S.inst && S.inst.symbol === r.symbol ? ' on' : ''}" data-sym="${escapeHtml(r.symbol)}">`
        + `<b class="mono" data-raw>${escapeHtml(r.symbol)}</b><span class="pname" data-raw>${escapeHtml(r.name || '')}</span>`
        + `<span class="mono cov" data-raw>${escapeHtml(years(r))}</span>`
        + (r.bars > 0 ? `<button class="chip small" data-open="${escapeHtml(r.symbol)}">${escapeHtml(t('Open'))}</button>` : `<button class="chip small" disabled>—</button>`)
        + '</div>';
    }
  }
  box.innerHTML = html;
  retranslate(box);
}

export function openPicker() {
  const m = doc?.getElementById('picker');
  if (!m) return;
  m.classList.remove('hidden');
  const field = doc.getElementById('pickSearch');
  if (field) { field.value = ''; field.focus(); }
  buildPicker('');
  const list = doc.getElementById('pickList');
  if (list && !list.dataset.wired) {
    list.dataset.wired = '1';
    list.addEventListener('click', (e) => {
      const row = e.target.closest('.pickrow');
      if (!row) return;
      const r = (S.instruments || []).find((x) => x.symbol === row.dataset.sym);
      if (r && r.bars > 0) pickMarket(r.symbol); else if (r) askDownload(r.symbol);
    });
  }
}

export async function pickMarket(symbol) {
  const app = await import('./app.js');
  if (S.inst && S.inst.symbol === symbol && S.hist.length) { app.closeModals(); return; }
  await app.selectSymbol(symbol);
}

export function askDownload(symbol) {
  toast(tf('{symbol} is not available yet', { symbol: ltr(symbol || '') }), 0, 'refuse');
}

export async function startDownload(symbol) { askDownload(symbol); }
export async function settleOffered() { return true; }

export function showStopped(standing) {
  if (!doc || doc.getElementById('stopped')) return;
  const el = doc.createElement('div');
  el.id = 'stopped';
  el.innerHTML = `<div class="stopcard"><b>${escapeHtml(t('This version has been withdrawn'))}</b><p>${escapeHtml(t('Install the newest version to keep practising.'))}</p></div>`;
  void standing;
  doc.body.appendChild(el);
}
