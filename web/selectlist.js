// Drop-down lists drawn by the page over the real select, with a search line for long lists.
import { t, tf } from './i18n.js';
import { escapeHtml } from './fmt.js';

let sheet = null;
let owner = null; // the select whose list is open
let filter = '';
let typed = '', typedAt = 0;
let started = false;

// Folding for the search line: case, Arabic letter forms, marks and digits.
export function fold(text) {
  return String(text ?? '').toLowerCase()
    .replace(/[\u064a\u0649]/g, '\u06cc')
    .replace(/\u0643/g, '\u06a9')
    .replace(/[\u0629\u06c0]/g, '\u0647')
    .replace(/[\u0623\u0625\u0622]/g, '\u0627')
    .replace(/[\u200c\u200e\u200f\u061c\u064b-\u0652]/g, '')
    .replace(/[\u06f0-\u06f9]/g, (d) => String(d.charCodeAt(0) - 0x6f0))
    .replace(/[\u0660-\u0669]/g, (d) => String(d.charCodeAt(0) - 0x660))
    .trim();
}

// Shared placement of option and date sheets under (or over) their field. The field's place is kept
// so that a scroll can tell whether it moved the field away from its sheet.
export function placeSheet(el, field, least) {
  const r = field.getBoundingClientRect();
  el.dataset.at = `${r.left},${r.top}`;
  const rtl = getComputedStyle(field).direction === 'rtl';
  el.style.maxHeight = '';
  const natural = el.scrollHeight;
  const below = innerHeight - r.bottom - 4 - 8, above = r.top - 4 - 8;
  const under = natural <= below || below >= above;
  const room = Math.max(least, under ? below : above);
  const h = Math.min(natural, room);
  el.style.maxHeight = room + 'px';
  el.style.top = (under ? r.bottom + 4 : Math.max(8, r.top - 4 - h)) + 'px';
  const w = el.offsetWidth;
  let left = rtl ? r.right - w : r.left;
  left = Math.min(Math.max(8, left), Math.max(8, innerWidth - w - 8));
  el.style.left = left + 'px';
  el.dir = rtl ? 'rtl' : 'ltr';
}

// A scroll event can arrive a frame late, after the sheet opened: only one that moved the field counts.
export function fieldMoved(el, field) {
  const r = field.getBoundingClientRect();
  return el.dataset.at !== `${r.left},${r.top}`;
}

function rows() { return sheet ? Array.from(sheet.querySelectorAll('.opt')) : []; }
function shownRows() { return rows().filter((r) => !r.hidden && !r.classList.contains('off')); }

function mark(row) {
  for (const r of rows()) r.classList.toggle('mark', r === row);
  if (row) row.scrollIntoView({ block: 'nearest' });
}

function close(refocus) {
  if (!sheet || !owner) return;
  const was = owner;
  sheet.classList.add('hidden');
  owner = null;
  filter = '';
  if (refocus) was.focus();
}

function choose(row) {
  const sel = owner;
  if (!sel || !row) return;
  const i = Number(row.dataset.i);
  close(true);
  if (sel.selectedIndex !== i) {
    sel.selectedIndex = i;
    sel.dispatchEvent(new Event('input', { bubbles: true }));
    sel.dispatchEvent(new Event('change', { bubbles: true }));
  }
}

function applyFilter() {
  const q = fold(filter);
  const line = sheet.querySelector('.optsearch');
  if (line) line.textContent = filter || t('Type to search');
  line?.classList.toggle('empty', !filter);
  let any = false;
  for (const r of rows()) { r.hidden = !!q && !fold(r.textContent).includes(q); any = any || !r.hidden; }
  for (const g of sheet.querySelectorAll('.optgroup')) {
    let n = g.nextElementSibling, has = false;
    while (n && !n.classList.contains('optgroup')) { if (n.classList.contains('opt') && !n.hidden) has = true; n = n.nextElementSibling; }
    g.hidden = !has;
  }
  let none = sheet.querySelector('.optnone');
  if (!any) {
    if (!none) { none = document.createElement('div'); none.className = 'optnone'; sheet.appendChild(none); }
    none.textContent = tf('Nothing here matches {q}', { q: filter });
  } else if (none) none.remove();
  mark(shownRows()[0] || null);
}

function open(sel) {
  if (!sheet) {
    sheet = document.createElement('div');
    sheet.className = 'optlist hidden';
    sheet.setAttribute('role', 'listbox');
    document.body.appendChild(sheet);
    sheet.addEventListener('pointermove', (e) => { const r = e.target.closest('.opt'); if (r && !r.classList.contains('off')) mark(r); });
    sheet.addEventListener('click', (e) => { const r = e.target.closest('.opt'); if (r && !r.classList.contains('off')) choose(r); });
    sheet.addEventListener('pointerdown', (e) => e.preventDefault());
  }
  owner = sel;
  filter = '';
  const opts = Array.from(sel.options);
  let html = opts.length >= 12 ? '<div class="optsearch empty"></div>' : '';
  let group = null;
  opts.forEach((o, i) => {
    const g = o.parentElement && o.parentElement.tagName === 'OPTGROUP' ? o.parentElement : null;
    if (g && g !== group) html += `<div class="optgroup">${escapeHtml(g.label)}</div>`;
    group = g;
    html += `<div class="opt${o.disabled ? ' off' : ''}${i === sel.selectedIndex ? ' on' : ''}" role="option" data-i="${i}"${sel.hasAttribute('data-raw') ? ' data-raw' : ''}><span class="tick">${i === sel.selectedIndex ? '✓' : ''}</span>${escapeHtml(o.textContent)}</div>`;
  });
  if (!opts.length) html += `<div class="optnone">${escapeHtml(t('Nothing to choose from'))}</div>`;
  sheet.innerHTML = html;
  sheet.style.minWidth = sel.getBoundingClientRect().width + 'px';
  sheet.classList.remove('hidden');
  if (opts.length >= 12) applyFilter();
  placeSheet(sheet, sel, 96);
  mark(rows()[sel.selectedIndex] || shownRows()[0] || null);
}

function onKey(e) {
  const sel = e.target;
  if (!(sel instanceof HTMLSelectElement) || !wants(sel)) return;
  const isOpen = owner === sel;
  if (!isOpen) {
    if ((e.altKey && e.key === 'ArrowDown') || e.key === 'F4' || e.key === 'Enter' || e.key === ' ') { e.preventDefault(); open(sel); }
    return;
  }
  const list = shownRows();
  const at = list.indexOf(sheet.querySelector('.opt.mark'));
  const go = (i) => { e.preventDefault(); mark(list[Math.max(0, Math.min(list.length - 1, i))] || null); };
  switch (e.key) {
    case 'ArrowDown': return go(at + 1);
    case 'ArrowUp': return go(at - 1);
    case 'Home': return go(0);
    case 'End': return go(list.length - 1);
    case 'PageDown': return go(at + 8);
    case 'PageUp': return go(at - 8);
    case 'Enter': case ' ': e.preventDefault(); return choose(list[at]);
    case 'Tab': return close(false);
    case 'Escape':
      e.preventDefault();
      if (filter) { filter = ''; applyFilter(); } else close(true);
      return;
    case 'Backspace':
      if (sheet.querySelector('.optsearch')) { e.preventDefault(); filter = filter.slice(0, -1); applyFilter(); }
      return;
    default:
      if (e.key.length !== 1 || e.ctrlKey || e.altKey || e.metaKey) return;
      e.preventDefault();
      if (sheet.querySelector('.optsearch')) { filter += e.key; applyFilter(); return; }
      {
        const now = Date.now();
        const first = now - typedAt >= 900;
        typed = first ? e.key : typed + e.key;
        typedAt = now;
        const all = rows().filter((r) => !r.classList.contains('off'));
        const p = fold(typed);
        const start = Math.max(0, all.indexOf(sheet.querySelector('.opt.mark')) + (first ? 1 : 0));
        const hit = all.slice(start).find((r) => fold(r.textContent).startsWith(p)) || all.find((r) => fold(r.textContent).startsWith(p));
        if (hit) mark(hit);
      }
  }
}

function wants(sel) { return !sel.multiple && !sel.disabled && !sel.hasAttribute('data-native') && !sel.hasAttribute('data-seg') && sel.size <= 1; }

export function attach() {
  if (started || !globalThis.document) return;
  started = true;
  document.addEventListener('mousedown', (e) => {
    const sel = e.target.closest && e.target.closest('select');
    if (sel && wants(sel)) {
      e.preventDefault();
      sel.focus();
      if (owner === sel) close(false); else open(sel);
      return;
    }
    if (owner && sheet && !sheet.contains(e.target)) close(false);
  }, true);
  document.addEventListener('keydown', onKey, true);
  addEventListener('resize', () => close(false));
  addEventListener('blur', () => close(false));
  document.addEventListener('scroll', (e) => { if (owner && !sheet.contains(e.target) && fieldMoved(sheet, owner)) close(false); }, true);
  document.addEventListener('wheel', (e) => { if (owner && !sheet.contains(e.target)) close(false); }, { capture: true, passive: true });
}
