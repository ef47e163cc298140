// The one question sheet: confirm and text questions, one at a time, keyboard kept inside.
import { t } from './i18n.js';

let sheet = null;
let current = null; // { resolve, kind, danger, returnTo }
const whenClearQueue = [];
const ABOVE = '#crash, #stopped, #toast, #tooltip, .optlist, #deployOffer';

function build() {
  if (sheet) return sheet;
  const wrap = document.createElement('div');
  wrap.id = 'ask';
  wrap.className = 'askwrap hidden';
  wrap.innerHTML = '<div class="sheet ask" role="alertdialog" aria-modal="true">'
    + '<header><b class="ask-title"></b><button class="x" type="button" title="Close">✕</button></header>'
    + '<div class="ask-body"></div><div class="ask-field"></div><div class="ask-chips"></div>'
    + '<div class="ask-foot"><button class="chip ask-cancel" type="button"></button><button class="primary ask-ok" type="button"></button></div>'
    + '</div>';
  document.body.appendChild(wrap);
  sheet = wrap;
  wrap.addEventListener('pointerdown', (e) => {
    if (e.target === wrap) { e.preventDefault(); answer(null); return; }
    const focusable = e.target.closest('button, input, select, textarea, a[href]');
    if (!focusable) e.preventDefault();
  });
  wrap.querySelector('.x').addEventListener('click', () => answer(null));
  wrap.querySelector('.ask-cancel').addEventListener('click', () => answer(null));
  wrap.querySelector('.ask-ok').addEventListener('click', () => answer(true));
  document.addEventListener('keydown', onKey, true);
  return wrap;
}

function focusHome() {
  if (!current) return;
  const field = sheet.querySelector('.ask-field input');
  if (current.kind === 'text' && field) { field.focus(); return; }
  (current.danger ? sheet.querySelector('.ask-cancel') : sheet.querySelector('.ask-ok')).focus();
}

function onKey(e) {
  if (!current) return;
  const inSheet = sheet.contains(e.target);
  if (!inSheet) {
    if (e.target && e.target.closest && e.target.closest(ABOVE)) {
      if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); answer(null); }
      else focusHome();
      return;
    }
    e.preventDefault();
    e.stopPropagation();
    if (e.key === 'Escape') answer(null);
    return;
  }
  e.stopPropagation();
  if (e.key === 'Escape') { e.preventDefault(); answer(null); return; }
  if (e.key === 'Tab') {
    const items = Array.from(sheet.querySelectorAll('button, input')).filter((el) => !el.disabled && el.offsetParent !== null);
    if (!items.length) return;
    e.preventDefault();
    const i = items.indexOf(document.activeElement);
    const next = e.shiftKey ? (i <= 0 ? items.length - 1 : i - 1) : (i + 1) % items.length;
    items[next].focus();
    return;
  }
  if (e.key === 'Enter' && e.target.matches('.ask-field input')) { e.preventDefault(); answer(true); }
}

function answer(ok) {
  if (!current) return;
  const q = current;
  current = null;
  const field = sheet.querySelector('.ask-field input');
  const value = q.kind === 'text' ? (ok ? (field ? field.value : '') : null) : ok === true;
  sheet.classList.add('hidden');
  if (q.returnTo && q.returnTo.isConnected) {
    let top = q.returnTo;
    while (top.parentElement && top.parentElement !== document.body) top = top.parentElement;
    top.inert = false;
    q.returnTo.focus();
  }
  q.resolve(value);
  while (!current && whenClearQueue.length) {
    const fn = whenClearQueue.shift();
    try { fn(); } catch (err) { console.error(err); }
  }
}

function open(kind, o = {}) {
  build();
  if (current) answer(null);
  return new Promise((resolve) => {
    current = { resolve, kind, danger: !!o.danger, returnTo: document.activeElement };
    sheet.querySelector('.ask-title').textContent = t(o.title ?? '');
    const body = sheet.querySelector('.ask-body');
    body.textContent = '';
    if (o.body instanceof Node) body.appendChild(o.body);
    else if (o.body != null) body.append(t(String(o.body)));
    if (o.strong != null) { body.append(' '); const b = document.createElement('b'); b.textContent = o.strong; body.appendChild(b); }
    if (o.after != null) body.append(' ' + t(String(o.after)));
    const fieldBox = sheet.querySelector('.ask-field');
    fieldBox.textContent = '';
    const chipBox = sheet.querySelector('.ask-chips');
    chipBox.textContent = '';
    if (kind === 'text') {
      const input = document.createElement('input');
      input.type = 'text';
      input.value = o.value ?? '';
      if (o.placeholder) input.placeholder = t(o.placeholder);
      if (o.code) { input.style.textAlign = 'left'; input.classList.add('code'); }
      fieldBox.appendChild(input);
      if (Array.isArray(o.chips) && o.chips.length) {
        if (o.chipsSay) { const s = document.createElement('span'); s.textContent = t(o.chipsSay); chipBox.appendChild(s); }
        for (const c of o.chips) {
          const b = document.createElement('button');
          b.type = 'button';
          b.className = 'chip small';
          b.textContent = c;
          b.addEventListener('click', () => { input.value = c; input.focus(); });
          chipBox.appendChild(b);
        }
      }
    }
    sheet.querySelector('.ask-ok').textContent = t(o.ok ?? 'Yes');
    sheet.querySelector('.ask-ok').classList.toggle('danger', !!o.danger);
    sheet.querySelector('.ask-cancel').textContent = t(o.cancel ?? 'Never mind');
    sheet.classList.remove('hidden');
    const field = fieldBox.querySelector('input');
    if (field) { field.focus(); field.select(); } else focusHome();
  });
}

export const confirm = (options) => open('confirm', options);
export const text = (options) => open('text', options);
export const isUp = () => !!current;

export function whenClear(fn) {
  if (!current) { fn(); return; }
  whenClearQueue.push(fn);
}

export function dismiss(drop) {
  if (drop) whenClearQueue.length = 0;
  answer(null);
}
