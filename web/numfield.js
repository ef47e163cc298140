// Number fields: spin buttons, an optional slider rail and readable validity hints, over the real input.
import { t, tf, language } from './i18n.js';
import { faNum } from './fmt.js';

let hint = null;
let hintFor = null;
let started = false;

export function decimalsOf(step) {
  const s = String(step);
  if (/e-(\d+)$/.test(s)) return Number(/e-(\d+)$/.exec(s)[1]);
  const i = s.indexOf('.');
  return i < 0 ? 0 : s.length - i - 1;
}

// One step of a field's value, as text; null when nothing should change. Pure, for tests.
export function stepValue(value, { step, min, max, dir }) {
  const size = Number(step) > 0 ? Number(step) : 1;
  const lo = min === '' || min == null ? null : Number(min);
  const hi = max === '' || max == null ? null : Number(max);
  let v = value === '' || value == null ? (lo != null && Number.isFinite(lo) ? lo : 0) : Number(value);
  if (!Number.isFinite(v)) return null;
  v += dir * size;
  if (lo != null && Number.isFinite(lo) && v < lo) v = lo;
  if (hi != null && Number.isFinite(hi) && v > hi) v = hi;
  return v.toFixed(decimalsOf(size));
}

function stepOf(input) {
  const d = Number(input.dataset.step);
  if (d > 0) return d;
  const s = Number(input.step);
  return s > 0 ? s : 1;
}

function announce(input, type) { input.dispatchEvent(new Event(type, { bubbles: true })); }

function stepOnce(input, dir) {
  if (input.disabled || input.readOnly) return;
  input.dispatchEvent(new CustomEvent('numstep', { bubbles: true, detail: { dir } }));
  const next = stepValue(input.value, { step: stepOf(input), min: input.min, max: input.max, dir });
  if (next == null) return;
  input.value = next;
  announce(input, 'input');
  announce(input, 'change');
}

export function paintSlider(slider) {
  const lo = Number(slider.min) || 0, hi = Number(slider.max) || 100;
  const at = hi > lo ? (Number(slider.value) - lo) / (hi - lo) : 0;
  slider.style.setProperty('--at', String(Math.min(1, Math.max(0, at))));
}

function spinButton(input, dir, label) {
  const b = document.createElement('button');
  b.type = 'button';
  b.tabIndex = -1;
  b.className = 'spin ' + (dir > 0 ? 'up' : 'down');
  b.title = label;
  b.setAttribute('aria-label', t(label));
  b.textContent = dir > 0 ? '▴' : '▾';
  let hold = 0, repeat = 0;
  const stop = () => { clearTimeout(hold); clearInterval(repeat); hold = repeat = 0; };
  b.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    stepOnce(input, dir);
    hold = setTimeout(() => { repeat = setInterval(() => stepOnce(input, dir), 60); }, 380);
  });
  for (const ev of ['pointerup', 'pointerleave', 'pointercancel']) b.addEventListener(ev, stop);
  addEventListener('blur', stop);
  return b;
}

// The sentence for a field's failed check. A field without a step of its own goes up in steps of 1,
// the number input's default, so that is the step named.
export function why(input) {
  const v = input.validity;
  const num = (x) => (language() === 'fa' ? faNum(x) : String(x));
  if (v.valueMissing) return 'This one needs filling in.';
  if (v.badInput) return input.type === 'number' ? 'That needs to be a number.' : 'That is not something this field can read.';
  if (v.patternMismatch || v.typeMismatch) return 'That is not written the way this field expects.';
  if (v.tooLong || v.tooShort) return 'That is the wrong length.';
  if (v.rangeUnderflow) return tf('It cannot be less than {min}.', { min: num(input.min) });
  if (v.rangeOverflow) return tf('It cannot be more than {max}.', { max: num(input.max) });
  if (v.stepMismatch) return tf('It has to go up in steps of {step}.', { step: num(input.step && input.step !== 'any' ? input.step : 1) });
  return 'That is not a number this field can take.';
}

function hideHint() {
  if (hint) hint.classList.add('hidden');
  if (hintFor) hintFor.classList.remove('numbad');
  hintFor = null;
}

function showHint(input) {
  if (input.validity.valid) { if (hintFor === input) hideHint(); return; }
  if (!hint) {
    hint = document.createElement('div');
    hint.id = 'numhint';
    hint.className = 'hidden';
    document.body.appendChild(hint);
  }
  const text = t(why(input));
  hint.textContent = text;
  hint.dir = /^[^A-Za-z]*[\u0590-\u08ff]/.test(text) ? 'rtl' : 'ltr';
  hint.classList.remove('hidden');
  input.classList.add('numbad');
  hintFor = input;
  const r = input.getBoundingClientRect();
  const h = hint.offsetHeight, w = hint.offsetWidth;
  let top = r.bottom + 8;
  if (top + h > innerHeight - 6) top = Math.max(6, r.top - 8 - h);
  const left = Math.min(Math.max(6, r.left), Math.max(6, innerWidth - w - 6));
  hint.style.top = top + 'px';
  hint.style.left = left + 'px';
}

export function dress(input) {
  if (input.dataset.nf || input.hasAttribute('data-nospin') || input.closest('.stepper') || !input.isConnected) return;
  input.dataset.nf = '1';
  const wrap = document.createElement('span');
  wrap.className = 'numfield';
  if (input.style.width) { wrap.style.width = input.style.width; input.style.width = ''; }
  input.parentNode.insertBefore(wrap, input);
  if (input.hasAttribute('data-rail') && Number(input.min) < Number(input.max)) {
    const slider = document.createElement('input');
    slider.type = 'range';
    slider.className = 'rail';
    slider.min = input.min; slider.max = input.max; slider.step = input.step || '1';
    slider.value = input.value || input.min;
    slider.tabIndex = -1;
    paintSlider(slider);
    slider.addEventListener('input', () => { input.value = slider.value; paintSlider(slider); announce(input, 'input'); announce(input, 'change'); });
    input.addEventListener('input', () => { if (input.value !== '') { slider.value = input.value; paintSlider(slider); } });
    wrap.appendChild(slider);
  }
  wrap.appendChild(input);
  const spins = document.createElement('span');
  spins.className = 'spins';
  spins.appendChild(spinButton(input, 1, 'More'));
  spins.appendChild(spinButton(input, -1, 'Less'));
  wrap.appendChild(spins);
  input.addEventListener('invalid', (e) => { e.preventDefault(); showHint(input); });
  input.addEventListener('input', () => showHint(input));
  input.addEventListener('blur', () => { if (hintFor === input) hideHint(); });
}

export function init() {
  if (started || !globalThis.document) return;
  started = true;
  const scan = (root) => {
    if (root.nodeType !== 1) return;
    if (root.matches('input[type=number]')) dress(root);
    root.querySelectorAll('input[type=number]').forEach(dress);
  };
  scan(document.body);
  new MutationObserver((list) => { for (const m of list) m.addedNodes.forEach(scan); }).observe(document.body, { childList: true, subtree: true });
  addEventListener('pointerdown', (e) => { if (hintFor && e.target !== hintFor) hideHint(); }, true);
  addEventListener('resize', hideHint);
}
