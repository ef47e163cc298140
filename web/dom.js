// Element lookup, the one toast line, prompts that wait their turn, and re-translation.
import { t, language, apply } from './i18n.js';
import { escapeHtml } from './fmt.js';

export const $ = (sel) => globalThis.document?.querySelector(sel) ?? null;
export const $$ = (sel) => (globalThis.document ? Array.from(document.querySelectorAll(sel)) : []);

// A new element of a class, holding a text as it is.
export function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text != null) e.textContent = text;
  return e;
}

// ---- toast ----

export function toastTime(text, ms, kind = 'say') {
  const n = String(text ?? '').length;
  const base = kind === 'refuse' ? Math.min(14000, Math.max(4500, n * 80)) : Math.min(9000, Math.max(2400, n * 55));
  return Math.max(base, Number(ms) || 0);
}

let toastTimer = 0;
let toastLeft = 0;
let toastStarted = 0;
let toastWired = false;

function hideToast() {
  const el = $('#toast');
  if (el) el.classList.remove('show');
  toastTimer = 0;
}

function arm(ms) {
  clearTimeout(toastTimer);
  toastLeft = ms;
  toastStarted = Date.now();
  toastTimer = setTimeout(hideToast, ms);
}

function placeToast(el) {
  el.style.left = ''; el.style.maxWidth = ''; el.style.bottom = '';
  const side = $('#side');
  if (side && side.offsetParent !== null) {
    const r = side.getBoundingClientRect();
    if (r.left > 200 && r.top < innerHeight / 2) {
      el.style.left = r.left / 2 + 'px';
      el.style.maxWidth = Math.max(120, r.left - 24) + 'px';
    }
  }
  const guards = ['#btnBuy', '#btnSell', '#phSell', '#phBuy', '#phTabs', '.phsheet:not(.hidden) .buy', '.phsheet:not(.hidden) .sell'];
  for (let round = 0; round < 4; round++) {
    const tr = el.getBoundingClientRect();
    let top = Infinity;
    for (const g of guards) {
      for (const b of $$(g)) {
        if (b.offsetParent === null) continue;
        const br = b.getBoundingClientRect();
        if (br.right > tr.left && br.left < tr.right && br.bottom > tr.top && br.top < tr.bottom) top = Math.min(top, br.top);
      }
    }
    if (top === Infinity) break;
    const bottom = Math.max(40 + tr.height, top - 8);
    el.style.bottom = innerHeight - bottom + 'px';
  }
}

// What a control of a feature this version does not have answers, in the toast line.
export const NOT_YET = 'That is not available in this version yet.';
export function notYet() { toast(NOT_YET, 0, 'refuse'); }
// The controls (by id) of such a feature: each press answers the sentence.
export function answerNotYet(...ids) {
  if (!globalThis.document) return;
  for (const id of ids) document.getElementById(id)?.addEventListener('click', notYet);
}

export function toast(message, ms, kind = 'say') {
  const el = $('#toast');
  const text = t(String(message ?? ''));
  if (!el) return;
  if (!toastWired) {
    toastWired = true;
    el.addEventListener('pointerenter', () => {
      if (!toastTimer) return;
      clearTimeout(toastTimer);
      toastLeft = Math.max(0, toastLeft - (Date.now() - toastStarted));
      toastTimer = -1;
    });
    el.addEventListener('pointerleave', () => { if (toastTimer === -1) arm(Math.max(1500, toastLeft)); });
  }
  el.textContent = text;
  el.classList.toggle('refuse', kind === 'refuse');
  el.classList.add('show');
  placeToast(el);
  arm(toastTime(text, ms, kind));
}

// ---- prompts in turn ----

const ORDER = ['signin', 'picker', 'journal', 'clock'];
const waiting = new Map();
const holds = new Set();
let pumpTimer = 0;

export function promptUp() {
  if (!globalThis.document) return false;
  const visible = (el) => el && !el.classList.contains('hidden') && el.offsetParent !== null;
  return $$('.modal').some((m) => !m.classList.contains('hidden')) || visible($('#clockCard')) || !!$('#stopped');
}

function nextName() {
  const named = ORDER.filter((n) => waiting.has(n));
  if (named.length) return named[0];
  for (const n of waiting.keys()) return n;
  return null;
}

function pump() {
  clearTimeout(pumpTimer);
  pumpTimer = 0;
  if (!waiting.size) return;
  if (!holds.size && !promptUp()) {
    const name = nextName();
    const open = waiting.get(name);
    waiting.delete(name);
    try { open(); } catch (err) { console.error('prompt ' + name + ' failed', err); }
  }
  if (waiting.size) pumpTimer = setTimeout(pump, 400);
}

export function promptInTurn(name, open) {
  waiting.delete(name);
  waiting.set(name, open);
  pump();
}

export function holdPrompts(name, ms = 15000) {
  holds.add(name);
  let done = false;
  const release = () => {
    if (done) return;
    done = true;
    clearTimeout(timer);
    holds.delete(name);
    pump();
  };
  const timer = setTimeout(release, ms);
  return release;
}

export function _promptsForTests() { return { waiting, holds }; }

// ---- texts and tokens ----

export function retranslate(root) {
  if (language() === 'en') return;
  apply(root || globalThis.document?.body);
}

export function token(name) {
  if (!globalThis.document) return '';
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

export function nothingYet({ mark = '', title = '', said = '', tone = 'accent', action = '', does = '' } = {}) {
  return `<div class="nowt ${escapeHtml(tone)}"><div class="nowt-mark">${escapeHtml(mark)}</div>`
    + `<b>${escapeHtml(t(title))}</b>`
    + (said ? `<p>${escapeHtml(t(said))}</p>` : '')
    + (action ? `<button class="chip" id="${escapeHtml(does)}">${escapeHtml(t(action))}</button>` : '')
    + '</div>';
}
