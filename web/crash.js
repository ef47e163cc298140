// The fault card, the lost-server handler, uncaught failures after start-up, and keeping the
// keyboard inside whichever window is in front.
import { t } from './i18n.js';
import * as log from './log.js';
import { toast } from './dom.js';
import { serverPhrase } from './account.js';

const FALLBACK = 'That did not go through. Check your connection and try again — nothing here has changed.';
let shownOnce = false;
let leaving = false;

const doc = globalThis.document;

function started() { return !!doc && doc.documentElement.hasAttribute('data-started'); }
const noise = (detail) => /ResizeObserver loop/.test(String(detail ?? ''));

export function showCrash(detail, already) {
  if (noise(detail)) return;
  if (!already) log.error('crash', String(detail ?? 'a fault'), detail instanceof Error ? detail : null);
  log.flush();
  if (leaving || shownOnce || !doc || doc.getElementById('crash')) return;
  shownOnce = true;
  const card = doc.createElement('div');
  card.id = 'crash';
  card.setAttribute('role', 'alertdialog');
  card.setAttribute('aria-modal', 'true');
  card.innerHTML = '<div class="crashcard"><div class="crashmark" aria-hidden="true">!</div><b></b><p></p><pre class="mono" data-raw></pre><div class="crashbtns"><button class="primary crash-reload"></button><button class="chip crash-stay"></button></div></div>';
  card.querySelector('b').textContent = t('Sorry — something went wrong');
  card.querySelector('p').textContent = t('Nothing you did is lost. Reloading usually puts it right.');
  card.querySelector('pre').textContent = String(detail instanceof Error ? detail.message : detail ?? '').slice(0, 400);
  card.querySelector('.crash-reload').textContent = t('Try reloading first');
  card.querySelector('.crash-stay').textContent = t('Keep looking around');
  card.querySelector('.crash-reload').addEventListener('click', () => { window.__cvReloading = true; location.reload(); });
  card.querySelector('.crash-stay').addEventListener('click', () => { card.remove(); });
  doc.body.appendChild(card);
  card.querySelector('.crash-reload').focus();
}

function uncaught(err) {
  if (noise(err && err.message ? err.message : err)) return;
  if (!started()) return; // before start-up the boot-failure screen of index.html speaks
  if (err && err.answered) {
    const said = serverPhrase(err);
    toast(said || FALLBACK, 7000, 'refuse');
    return;
  }
  log.error('uncaught', err && err.message ? err.message : String(err), err instanceof Error ? err : null);
  showCrash(err && err.message ? err.message : String(err ?? 'a fault'), true);
}

// ---- focus inside the front window ----

const FRONT = '.modal:not(.hidden), #ask:not(.hidden), #crash, #stopped, #pickLang:not(.hidden)';
const inertByUs = new Set();

function zOf(el) { const z = Number(getComputedStyle(el).zIndex); return Number.isFinite(z) ? z : 0; }

function front() {
  let best = null, bz = -Infinity;
  for (const el of doc.querySelectorAll(FRONT)) {
    if (el.offsetParent === null && getComputedStyle(el).position !== 'fixed') continue;
    const z = zOf(el);
    if (z >= bz) { best = el; bz = z; }
  }
  return best;
}

function topOf(el) {
  while (el.parentElement && el.parentElement !== doc.body) el = el.parentElement;
  return el;
}

// Pressable whatever window is in front: the notice line, the title bar, the late-fault note and
// the web deployment's and a restarted program's offers to reload (a person must be able to take
// them with a window open).
const ALWAYS_LIVE = new Set(['toast', 'tooltip', 'titlebar', 'tbgrips', 'lateFault', 'numhint', 'deployMoved', 'keyRefused']);
const LIVE_FOCUS = '.optlist, .colorpop, #toast, #deployMoved, #keyRefused';

function settle() {
  const f = front();
  const keepLive = f ? topOf(f) : null;
  for (const el of Array.from(doc.body.children)) {
    const shouldBeInert = !!f && el !== keepLive && !ALWAYS_LIVE.has(el.id) && !el.classList.contains('optlist') && !el.classList.contains('colorpop');
    if (shouldBeInert && !el.inert) { el.inert = true; inertByUs.add(el); }
    else if (!shouldBeInert && inertByUs.has(el)) { el.inert = false; inertByUs.delete(el); }
  }
  if (f && !f.contains(doc.activeElement) && !doc.activeElement?.closest?.(LIVE_FOCUS)) {
    const first = f.querySelector('input:not([type=hidden]):not([disabled]), button:not([disabled]), select, textarea, [tabindex]:not([tabindex="-1"])');
    if (first) first.focus({ preventScroll: true });
  }
}

let queued = false;
function later() { if (queued) return; queued = true; queueMicrotask(() => { queued = false; settle(); }); }

export function watchFocus() {
  if (!doc) return;
  new MutationObserver(later).observe(doc.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['class'] });
  doc.addEventListener('focusin', (e) => { const f = front(); if (f && !f.contains(e.target) && !e.target.closest?.(LIVE_FOCUS)) later(); });
}

if (doc) {
  addEventListener('pagehide', () => { leaving = true; });
  addEventListener('beforeunload', () => { leaving = true; });
  addEventListener('error', (e) => { if (e.error || e.message) uncaught(e.error || new Error(e.message)); });
  addEventListener('unhandledrejection', (e) => uncaught(e.reason));
  if (doc.body) watchFocus();
  else addEventListener('DOMContentLoaded', watchFocus);
}
