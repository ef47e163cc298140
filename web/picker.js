// The colour picker for drawing and indicator colours: 30 swatches and a typed code.
import { t } from './i18n.js';
import { escapeHtml } from './fmt.js';

export function hslHex(h, s, l) {
  s /= 100; l /= 100;
  const k = (n) => (n + h / 30) % 12;
  const a = s * Math.min(l, 1 - l);
  const f = (n) => l - a * Math.max(-1, Math.min(k(n) - 3, Math.min(9 - k(n), 1)));
  return '#' + [f(0), f(8), f(4)].map((x) => Math.round(x * 255).toString(16).padStart(2, '0')).join('');
}

export const SWATCHES = (() => {
  const out = [];
  for (const [l, s] of [[70, 80], [58, 66], [46, 52], [34, 40]]) for (const h of [212, 158, 42, 20, 352, 288]) out.push(hslHex(h, s, l));
  for (const l of [97, 80, 62, 44, 27, 12]) out.push(hslHex(220, 8, l));
  return out;
})();

export function readHex(text) {
  let s = String(text ?? '').trim().replace(/^#/, '');
  if (/^[0-9a-f]{3}$/i.test(s)) s = s.replace(/./g, (c) => c + c);
  return /^[0-9a-f]{6}$/i.test(s) ? '#' + s.toLowerCase() : null;
}

let pop = null;
let anchorEl = null;

export function closePicker() {
  if (pop) pop.remove();
  document.removeEventListener('pointerdown', outside, true);
  document.removeEventListener('scroll', onScroll, true);
  pop = null;
  anchorEl = null;
}

function onScroll(e) { if (pop && !pop.contains(e.target)) closePicker(); }

function outside(e) {
  if (pop && !pop.contains(e.target) && !(anchorEl && anchorEl.contains(e.target))) closePicker();
}

export function openPicker(anchor, { name = '', value = '', onPick } = {}) {
  closePicker();
  anchorEl = anchor;
  let code = readHex(value) || '#000000';
  pop = document.createElement('div');
  pop.className = 'colorpop';
  pop.tabIndex = -1;
  const draw = () => {
    pop.innerHTML = `<div class="cphead"><span class="cpsw" style="background:${code}"></span><b>${escapeHtml(name)}</b><span class="mono" data-raw>${code.toUpperCase()}</span></div>`
      + '<div class="cpgrid">' + SWATCHES.map((c) => `<button type="button" class="cpc${c === code ? ' on' : ''}" data-c="${c}" style="background:${c}" title="${c}"></button>`).join('') + '</div>'
      + `<label class="cptype"><span>${escapeHtml(t('or type a code'))}</span><input class="mono" spellcheck="false" value="${code}"></label>`;
  };
  draw();
  document.body.appendChild(pop);
  const set = (c, keepField) => {
    code = c;
    pop.querySelector('.cpsw').style.background = c;
    pop.querySelector('.cphead .mono').textContent = c.toUpperCase();
    for (const b of pop.querySelectorAll('.cpc')) b.classList.toggle('on', b.dataset.c === c);
    if (!keepField) pop.querySelector('input').value = c;
    if (onPick) onPick(c);
  };
  pop.addEventListener('click', (e) => {
    const b = e.target.closest('.cpc');
    if (b) { set(b.dataset.c); closePicker(); }
  });
  const field = pop.querySelector('input');
  field.addEventListener('input', () => {
    const c = readHex(field.value);
    field.classList.toggle('bad', !c && field.value.trim() !== '');
    if (c) set(c, true);
  });
  pop.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === 'Escape') { e.preventDefault(); closePicker(); anchor.focus?.(); } });
  const r = anchor.getBoundingClientRect();
  const h = pop.offsetHeight, w = pop.offsetWidth;
  let top = r.bottom + 8;
  if (top + h > innerHeight - 8) top = Math.max(8, r.top - 8 - h);
  const rtl = getComputedStyle(anchor).direction === 'rtl';
  let left = rtl ? r.right - w : r.left;
  left = Math.min(Math.max(8, left), Math.max(8, innerWidth - w - 8));
  pop.style.top = top + 'px';
  pop.style.left = left + 'px';
  pop.focus();
  setTimeout(() => {
    if (!pop) return;
    document.addEventListener('pointerdown', outside, true);
    document.addEventListener('scroll', onScroll, true);
    addEventListener('resize', closePicker, { once: true });
  }, 0);
}
