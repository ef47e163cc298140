// Date and time fields: a small button and a sheet of days or of hours and minutes.
import { t, language } from './i18n.js';
import { faNum, MONTHS_FA, escapeHtml } from './fmt.js';
import { placeSheet, fieldMoved } from './selectlist.js';

const MONTHS_EN = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December'];
const DAYS_EN = ['S', 'M', 'T', 'W', 'T', 'F', 'S'];
const DAYS_FA = ['ی', 'د', 'س', 'چ', 'پ', 'ج', 'ش'];
const two = (n) => String(n).padStart(2, '0');

let sheet = null;
let owner = null;
let view = null; // {y, m}
let started = false;

function isDate(f) { return f.type === 'date' || f.hasAttribute('data-date'); }
function isTime(f) { return f.type === 'time' || f.hasAttribute('data-time'); }
function ymd(y, m, d) { return `${String(y).padStart(4, '0')}-${two(m + 1)}-${two(d)}`; }
function num(n) { return language() === 'fa' ? faNum(n) : String(n); }

function announce(f) { f.dispatchEvent(new Event('input', { bubbles: true })); f.dispatchEvent(new Event('change', { bubbles: true })); }

function close() { if (sheet) sheet.classList.add('hidden'); owner = null; }

function drawDays() {
  const f = owner;
  const today = new Date();
  const todayS = ymd(today.getFullYear(), today.getMonth(), today.getDate());
  const first = new Date(Date.UTC(view.y, view.m, 1)).getUTCDay();
  const days = new Date(Date.UTC(view.y, view.m + 1, 0)).getUTCDate();
  const month = language() === 'fa' ? MONTHS_FA[view.m] : MONTHS_EN[view.m];
  const heads = language() === 'fa' ? DAYS_FA : DAYS_EN;
  let html = `<div class="dshead"><button type="button" class="dsprev" title="${escapeHtml(t('Previous month'))}">‹</button><b>${month} ${num(view.y)}</b><button type="button" class="dsnext" title="${escapeHtml(t('Next month'))}">›</button></div><div class="dsgrid">`;
  for (const h of heads) html += `<span class="dsh">${h}</span>`;
  for (let i = 0; i < first; i++) html += '<span></span>';
  for (let d = 1; d <= days; d++) {
    const s = ymd(view.y, view.m, d);
    const off = (f.min && s < f.min) || (f.max && s > f.max);
    const cls = ['dsday', s === f.value ? 'on' : '', s === todayS ? 'today' : ''].join(' ');
    html += `<button type="button" class="${cls}" data-day="${s}"${off ? ' disabled' : ''}>${num(d)}</button>`;
  }
  html += `</div><div class="dsfoot"><button type="button" class="chip small dstoday">${escapeHtml(t('Today'))}</button></div>`;
  sheet.innerHTML = html;
}

function drawTime() {
  const [h, m] = (owner.value || '').split(':');
  let html = `<div class="tscols"><div class="tscol"><b>${escapeHtml(t('Hour'))}</b>`;
  for (let i = 0; i < 24; i++) html += `<button type="button" class="tsh${two(i) === h ? ' on' : ''}" data-h="${two(i)}">${num(two(i))}</button>`;
  html += `</div><div class="tscol"><b>${escapeHtml(t('Minute'))}</b>`;
  for (let i = 0; i < 60; i += 5) html += `<button type="button" class="tsm${two(i) === m ? ' on' : ''}" data-m="${two(i)}">${num(two(i))}</button>`;
  sheet.innerHTML = html + '</div></div>';
}

function open(f) {
  if (owner === f) { close(); return; }
  if (!sheet) {
    sheet = document.createElement('div');
    sheet.className = 'optlist datesheet hidden';
    document.body.appendChild(sheet);
    sheet.addEventListener('pointerdown', (e) => e.preventDefault());
    sheet.addEventListener('click', onClick);
  }
  owner = f;
  if (isDate(f)) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(f.value || '');
    const now = new Date();
    view = m ? { y: Number(m[1]), m: Number(m[2]) - 1 } : { y: now.getFullYear(), m: now.getMonth() };
    drawDays();
  } else drawTime();
  sheet.classList.remove('hidden');
  placeSheet(sheet, f, 140);
  sheet.querySelector('.on')?.scrollIntoView({ block: 'nearest' });
}

function onClick(e) {
  const f = owner;
  if (!f) return;
  const b = e.target.closest('button');
  if (!b || b.disabled) return;
  if (b.classList.contains('dsprev') || b.classList.contains('dsnext')) {
    view.m += b.classList.contains('dsprev') ? -1 : 1;
    if (view.m < 0) { view.m = 11; view.y--; } else if (view.m > 11) { view.m = 0; view.y++; }
    drawDays();
    return;
  }
  if (b.dataset.day || b.classList.contains('dstoday')) {
    const d = new Date();
    f.value = b.dataset.day || ymd(d.getFullYear(), d.getMonth(), d.getDate());
    announce(f);
    close();
    f.focus();
    return;
  }
  const [h, m] = (f.value && /^\d{2}:\d{2}/.test(f.value) ? f.value : '00:00').split(':');
  f.value = (b.dataset.h ?? h) + ':' + (b.dataset.m ?? m.slice(0, 2));
  announce(f);
  drawTime();
}

function dress(f) {
  if (f.dataset.df || f.disabled || f.readOnly || !(isDate(f) || isTime(f))) return;
  f.dataset.df = '1';
  const b = document.createElement('button');
  b.type = 'button';
  b.tabIndex = -1;
  b.className = 'datebtn';
  b.title = isDate(f) ? 'Pick a date' : 'Pick a time';
  b.textContent = isDate(f) ? '📅' : '⏱';
  b.addEventListener('mousedown', (e) => e.preventDefault());
  b.addEventListener('click', () => { f.focus(); open(f); });
  f.after(b);
  f.addEventListener('keydown', (e) => {
    if ((e.altKey && e.key === 'ArrowDown') || e.key === 'F4') { e.preventDefault(); open(f); }
    else if (e.key === 'Escape' && owner === f) { e.preventDefault(); close(); }
  });
}

export function attach() {
  if (started || !globalThis.document) return;
  started = true;
  const scan = (root) => {
    if (root.nodeType !== 1) return;
    const sel = 'input[type=date], input[type=time], input[data-date], input[data-time]';
    if (root.matches(sel)) dress(root);
    root.querySelectorAll(sel).forEach(dress);
  };
  scan(document.body);
  new MutationObserver((list) => { for (const m of list) m.addedNodes.forEach(scan); }).observe(document.body, { childList: true, subtree: true });
  document.addEventListener('pointerdown', (e) => {
    if (owner && sheet && !sheet.contains(e.target) && !e.target.closest('.datebtn')) close();
  }, true);
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape' && owner) close(); }, true);
  addEventListener('resize', close);
  addEventListener('blur', close);
  document.addEventListener('scroll', (e) => { if (owner && !sheet.contains(e.target) && fieldMoved(sheet, owner)) close(); }, true);
}
