// The native window's own title bar: a press on the bar moves the window, a second press within
// 400 ms toggles maximised, the rim grips pull an edge, and the three buttons minimise, maximise or
// restore, and close. Moving and sizing are the window manager's: the page only says which press
// it was, through the bridge the window puts under `window.pelorinWindow` (absent in a browser).
// The window tells the page its maximised state through `window.__windowState(zoomed)`.
import { t } from './i18n.js';
import * as log from './log.js';

const doc = globalThis.document;
const DOUBLE_PRESS_MS = 400;
let lastPress = 0;

// The bar as the page draws it; the same ids as the markup in index.html, which it replaces only
// where that markup lacks the button row.
const MARK = '<svg class="tbmark" viewBox="0 0 32 32" aria-hidden="true"><rect width="32" height="32" rx="7" fill="#2f81f7"/>'
  + '<g transform="scale(0.9412)"><path d="M24.5 12.5a9 9 0 1 0 1.4 7.2" fill="none" stroke="#fff" stroke-width="2.4" stroke-linecap="round"/>'
  + '<path d="M25.6 7.6v5.4h-5.4" fill="none" stroke="#fff" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round"/>'
  + '<rect x="15" y="12.5" width="4" height="9" rx="1" fill="#fff"/><path d="M17 10v2.5M17 21.5V24" stroke="#fff" stroke-width="1.6" stroke-linecap="round"/></g></svg>';
const BUTTONS = '<div id="tbbtns">'
  + '<button id="tbmin" type="button" title="Minimise"><svg viewBox="0 0 10 10" aria-hidden="true"><path d="M0 5.5h10"/></svg></button>'
  + '<button id="tbmax" type="button" title="Maximise"><svg viewBox="0 0 10 10" aria-hidden="true">'
  + '<rect class="tbsquare" x="0.5" y="0.5" width="9" height="9" rx="1"/>'
  + '<g class="tbstack"><rect x="0.5" y="2.5" width="7" height="7" rx="1"/><path d="M2.5 2.5v-1a1 1 0 0 1 1-1h5a1 1 0 0 1 1 1v5a1 1 0 0 1-1 1h-1"/></g>'
  + '</svg></button>'
  + '<button id="tbclose" type="button" title="Close"><svg viewBox="0 0 10 10" aria-hidden="true"><path d="M0 0l10 10M10 0L0 10"/></svg></button>'
  + '</div>';
export const MARKUP = '<div id="tbdrag">' + MARK + '<span class="tbname">Pelorin</span><span class="tbver" id="tbVer"></span></div>' + BUTTONS;
export const GRIPS = [3, 6, 1, 2, 4, 5, 7, 8].map((e) => `<i data-edge="${e}"></i>`).join('');

export function native() { return !!doc && doc.documentElement.classList.contains('native'); }

function bridge() {
  try {
    const b = globalThis.window && globalThis.window.pelorinWindow;
    return b && typeof b.drag === 'function' && typeof b.resize === 'function' && typeof b.command === 'function' ? b : null;
  } catch { return null; }
}

function ensureStyle() {
  if (doc.querySelector('link[href$="titlebar.css"]')) return;
  const link = doc.createElement('link');
  link.rel = 'stylesheet';
  link.href = 'titlebar.css';
  doc.head.appendChild(link);
}

// An older markup (without #tbbtns) is brought to the bar's own, keeping the version already shown.
function ensureMarkup(bar) {
  if (!doc.getElementById('tbbtns')) {
    const ver = doc.getElementById('tbVer');
    const shown = ver ? ver.textContent : '';
    bar.innerHTML = MARKUP;
    if (shown) doc.getElementById('tbVer').textContent = shown;
  }
  let grips = doc.getElementById('tbgrips');
  if (!grips) {
    grips = doc.createElement('div');
    grips.id = 'tbgrips';
    bar.after(grips);
  }
  grips.setAttribute('aria-hidden', 'true');
  if (grips.querySelectorAll('i[data-edge]').length !== 8) grips.innerHTML = GRIPS;
  return grips;
}

function titles(zoomed) {
  for (const [id, text] of [['tbmin', 'Minimise'], ['tbmax', zoomed ? 'Restore' : 'Maximise'], ['tbclose', 'Close']]) {
    const b = doc.getElementById(id);
    if (b) b.title = t(text);
  }
}

export function setUpTitlebar() {
  if (!doc || !native()) return;
  const bar = doc.getElementById('titlebar');
  if (!bar || !doc.getElementById('tbdrag')) return;
  ensureStyle();
  const grips = ensureMarkup(bar);
  const drag = doc.getElementById('tbdrag');
  titles(false);
  drag.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || (e.target && e.target.closest && e.target.closest('button'))) return;
    const b = bridge();
    if (!b) return;
    const now = Date.now();
    if (lastPress && now - lastPress < DOUBLE_PRESS_MS) {
      lastPress = 0;
      b.command('max');
    } else {
      lastPress = now;
      b.drag();
    }
  });
  grips.addEventListener('mousedown', (e) => {
    const edge = e.target && e.target.getAttribute && e.target.getAttribute('data-edge');
    const b = bridge();
    if (edge && b && e.button === 0) b.resize(Number(edge));
  });
  for (const [id, what] of [['tbmin', 'min'], ['tbmax', 'max'], ['tbclose', 'close']]) {
    const btn = doc.getElementById(id);
    if (btn) btn.addEventListener('click', () => { const b = bridge(); if (b) b.command(what); });
  }
  const state = (zoomed) => {
    doc.documentElement.classList.toggle('zoomed', zoomed === true);
    const max = doc.getElementById('tbmax');
    if (max) max.title = t(zoomed === true ? 'Restore' : 'Maximise');
  };
  globalThis.window.__windowState = state;
  // The window's follower tells only changes, and its first word may come before this page was
  // listening (a window opened maximised, or a page that reloaded itself): ask once now.
  const b = bridge();
  if (b && typeof b.maximized === 'function') {
    const unknown = (err) => log.noted('titlebar', 'the window did not say whether it is maximised', err);
    try { Promise.resolve(b.maximized()).then((z) => { if (typeof z === 'boolean') state(z); }, unknown); } catch (err) { unknown(err); }
  }
}
