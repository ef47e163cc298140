// Tooltips drawn by the page (the browser's own never show) and accessible names from titles.
import { t } from './i18n.js';

const STEP_NAMES = {
  price: ['Lower price', 'Higher price'],
  lots: ['Less volume', 'More volume'],
  risk: ['Less risk', 'More risk'],
  sl: ['Less stop loss', 'More stop loss'],
  tp: ['Less take profit', 'More take profit'],
  trail: ['Less trailing stop', 'More trailing stop'],
};
const NAMEABLE = 'button, a[href], select, summary, [role=button], [role=tab], [role=menuitem]';

let tip = null;
let currentEl = null;
let showTimer = 0;

function titleOf(el) { return el.getAttribute('title') ?? el.getAttribute('data-tip'); }

// The English of an element's title: a title set since the last translation is the new English.
function englishTitle(el) {
  const title = el.getAttribute('title');
  const kept = el.getAttribute('data-en-title');
  if (title == null) return el.getAttribute('data-tip-en') || el.getAttribute('data-tip');
  return kept && title === el.getAttribute('data-fa-title') ? kept : title;
}
const wordy = (el) => /[\p{L}\p{N}]{2,}/u.test(el.textContent || '');

export function nameOne(el) {
  if (!el.matches || !el.matches(NAMEABLE)) return;
  const own = el.hasAttribute('aria-label') && !el.hasAttribute('data-named');
  if (own) return;
  const title = englishTitle(el);
  if (title && !wordy(el)) {
    el.setAttribute('aria-label', t(title));
    el.setAttribute('data-named', '');
    return;
  }
  if (!title && el.matches('button.x') && !el.hasAttribute('aria-label')) {
    el.setAttribute('aria-label', t('Close'));
    el.setAttribute('data-named', '');
    return;
  }
  if (el.matches('button[data-step]') && !el.hasAttribute('aria-label') && !wordy(el)) {
    const pair = STEP_NAMES[el.dataset.step] || ['Less', 'More'];
    el.setAttribute('aria-label', t(Number(el.dataset.dir) < 0 ? pair[0] : pair[1]));
    el.setAttribute('data-named', '');
  }
}

function nameAll(root) {
  if (root.nodeType !== 1) return;
  nameOne(root);
  root.querySelectorAll(NAMEABLE).forEach(nameOne);
}

function hide() {
  clearTimeout(showTimer);
  currentEl = null;
  if (tip) tip.classList.add('hidden');
}

function show(el) {
  const text = t(el.getAttribute('data-tip-en') || el.getAttribute('data-tip') || '');
  if (!text) return;
  tip.textContent = text;
  tip.dir = /^[^\p{L}]*[\u0590-\u08ff]/u.test(text) ? 'rtl' : 'ltr';
  tip.classList.remove('hidden');
  const r = el.getBoundingClientRect();
  const w = tip.offsetWidth, h = tip.offsetHeight;
  let left = r.left + r.width / 2 - w / 2;
  left = Math.min(Math.max(6, left), innerWidth - w - 6);
  let top = r.bottom + 8;
  if (top + h > innerHeight - 6) top = Math.max(6, r.top - 8 - h);
  tip.style.left = left + 'px';
  tip.style.top = top + 'px';
}

function holder(start) {
  for (let el = start; el && el !== document.body && el.nodeType === 1; el = el.parentElement) {
    if (el.hasAttribute('title') || el.hasAttribute('data-tip')) return el;
  }
  return null;
}

function enter(target) {
  const el = holder(target);
  if (!el) { if (currentEl && !currentEl.contains(target)) hide(); return; }
  if (el.hasAttribute('title')) {
    nameOne(el);
    // The English stays the source: the translated title is shown through t() again.
    el.setAttribute('data-tip-en', englishTitle(el));
    el.setAttribute('data-tip', el.getAttribute('title'));
    el.removeAttribute('title');
  }
  if (el === currentEl) return;
  hide();
  currentEl = el;
  showTimer = setTimeout(() => { if (currentEl === el && el.isConnected) show(el); }, 320);
}

export function attach() {
  if (tip) return;
  tip = document.createElement('div');
  tip.id = 'tooltip';
  tip.className = 'hidden';
  tip.setAttribute('role', 'tooltip');
  document.body.appendChild(tip);
  nameAll(document.body);
  new MutationObserver((list) => {
    for (const m of list) {
      if (m.type === 'attributes') {
        const el = m.target;
        if (el.hasAttribute('title') && el.hasAttribute('data-named')) {
          el.setAttribute('aria-label', t(englishTitle(el)));
        } else nameOne(el);
      } else m.addedNodes.forEach(nameAll);
    }
  }).observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['title'] });
  document.addEventListener('pointerover', (e) => enter(e.target));
  document.addEventListener('focusin', (e) => { if (e.target.matches && e.target.matches(':focus-visible')) enter(e.target); });
  document.addEventListener('focusout', (e) => { if (currentEl && currentEl.contains(e.target)) hide(); });
  document.addEventListener('pointerdown', hide, true);
  addEventListener('blur', hide);
  document.addEventListener('pointerout', (e) => {
    if (currentEl && (!e.relatedTarget || !currentEl.contains(e.relatedTarget))) hide();
  });
}

export { titleOf };
