// The native window's own title bar: drag, double-press to maximise, edge grips, the three buttons.
import { t } from './i18n.js';

const doc = globalThis.document;
let lastPress = 0;

export function native() { return !!doc && doc.documentElement.classList.contains('native'); }

function bridge() {
  const w = globalThis.window;
  try { return (w && w.chrome && w.chrome.webview && w.chrome.webview.hostObjects && w.chrome.webview.hostObjects.sync && w.chrome.webview.hostObjects.sync.Controls) || (w && w.Controls) || null; } catch { return null; }
}

export function setUpTitlebar() {
  if (!native()) return;
  const bar = doc.getElementById('titlebar'), drag = doc.getElementById('tbdrag');
  if (!bar || !drag) return;
  drag.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.target.closest('button')) return;
    const b = bridge();
    if (!b) return;
    const now = Date.now();
    if (now - lastPress < 400) { lastPress = 0; b.command('max'); } else { lastPress = now; b.drag(); }
  });
  const grips = doc.getElementById('tbgrips');
  if (grips) grips.addEventListener('mousedown', (e) => {
    const edge = e.target.getAttribute && e.target.getAttribute('data-edge');
    const b = bridge();
    if (edge && b && e.button === 0) b.resize(Number(edge));
  });
  for (const [id, what] of [['tbmin', 'min'], ['tbmax', 'max'], ['tbclose', 'close']]) {
    const btn = doc.getElementById(id);
    if (btn) btn.addEventListener('click', () => { const b = bridge(); if (b) b.command(what); });
  }
  window.__windowState = (zoomed) => {
    doc.documentElement.classList.toggle('zoomed', zoomed === true);
    const max = doc.getElementById('tbmax');
    if (max) max.title = t(zoomed === true ? 'Restore' : 'Maximise');
  };
}
