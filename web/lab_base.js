// The laboratory's shared state and the small helpers every page of it uses: the figures, the
// notice boxes, the one-run guard, the tables and the two small canvases.
import { t, tf, writesInOrder } from './i18n.js';
import { $, $$ } from './dom.js';
import { escapeHtml, faNum, stampDate, signed, toneOf } from './fmt.js';
import { grouped } from './money.js';
import * as log from './log.js';
import * as builder from './builder.js';

export const STOPPED = 'Stopped. Nothing after this point was worked out.';

export const L = {
  strategies: [], chosen: null, rows: null, inst: null, rates: null, coin: false, loadedFor: '',
  last: null, opt: null, wf: null, busy: false, stop: false, balanceSet: '10000', found: false,
  lastGood: new Map(), failed: new Map(), tab: 'run', spec: builder.blankSpec(),
};
// What the button that opened the laboratory handed in (null until attached).
export let shared = null;
export function share(s) { shared = s || {}; }

// ---- small helpers

export const e = escapeHtml;
export const setText = (el, text) => { if (el) el.textContent = text; };
export function frame() {
  return new Promise((resolve) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => { ch.port1.close(); resolve(); };
    ch.port2.postMessage(0);
  });
}
export const num = (el) => {
  const s = String(el?.value ?? '').trim().replace(/[\u06f0-\u06f9]/g, (d) => String(d.charCodeAt(0) - 0x6f0)).replace(/[\u0660-\u0669]/g, (d) => String(d.charCodeAt(0) - 0x660));
  return s === '' ? null : Number(s);
};
export const orDefault = (el, d) => { const n = num(el); return n ? n : d; };

export const valid = (v) => v !== null && v !== undefined && Number.isFinite(v);
export function figText(v, d) {
  const [w, f] = Math.abs(v).toFixed(d).split('.');
  return signed(v, grouped(w) + (f ? '.' + f : ''), '', '−');
}
// The sign and the percent sign go into faNum with the digits, so a negative share stays one figure.
export const fig = (v, d) => (valid(v) ? faNum(figText(v, d)) : '—');
export const whole = (v) => fig(v, 0);
export const two = (v) => fig(v, 2);
export const perCent = (v) => (valid(v) ? faNum(figText(v, 1) + '%') : '—');
export const moneyIn = (coin) => (v) => (coin ? fig(v, Math.abs(v) >= 1 ? 4 : 6) : whole(v));
export const perTradeIn = (coin) => (v) => (coin ? moneyIn(true)(v) : two(v));
export const toned = (v, shown) => `<span class="${toneOf(v, shown)}">${e(shown)}</span>`;
export const dateOf = (t) => faNum(stampDate(t));
export const counted = (n) => faNum(grouped(String(Math.round(n))));

export function say(out, html, kind = 'note') {
  if (!out) return;
  out.className = 'lab-out ' + kind;
  out.innerHTML = html;
}
export const sayText = (out, text, kind = 'note') => say(out, e(text), kind);

export async function guarded(out, fn, { stoppable = false } = {}) {
  if (L.busy) return;
  L.busy = true;
  L.stop = false;
  const buttons = $$('#labBody button.primary');
  for (const b of buttons) b.disabled = true;
  $('#labStop')?.classList.toggle('hidden', !stoppable);
  try {
    await fn();
  } catch (err) {
    const msg = err && err.message ? err.message : String(err);
    if (msg === STOPPED) sayText(out, t(STOPPED), 'note');
    else {
      log.failed('lab', 'a lab run failed', err);
      // a refusal carrying its sentence's key is said in the page's language with its values set in
      sayText(out, typeof err?.key === 'string' ? tf(err.key, err.values || {}) : t(msg), 'error');
    }
  } finally {
    L.busy = false;
    for (const b of buttons) b.disabled = false;
    $('#labStop')?.classList.add('hidden');
  }
}
export function checkStop() { if (L.stop) throw new Error(STOPPED); }
export const refuse = (text) => { throw new Error(text); };

export function table(heads, rows) {
  return '<table class="lab-table"><tr>' + heads.map((h) => `<th>${e(t(h))}</th>`).join('') + '</tr>'
    + rows.map((r) => '<tr>' + r.map((c) => `<td>${c}</td>`).join('') + '</tr>').join('') + '</table>';
}

export function copied(button, text, select) {
  const was = button.textContent;
  const done = () => { button.textContent = t('Copied'); setTimeout(() => { button.textContent = was; }, 1600); };
  if (!navigator.clipboard) {
    if (select) { select.select(); document.execCommand('copy'); }
    return;
  }
  navigator.clipboard.writeText(text).then(done, (err) => {
    log.noted('lab', 'the clipboard refused the text', err);
    if (select) select.select();
  });
}

// ---- drawing

function canvasSized(cv) {
  const w = cv.clientWidth || 560, h = cv.clientHeight || 120, dpr = globalThis.devicePixelRatio || 1;
  cv.width = Math.round(w * dpr);
  cv.height = Math.round(h * dpr);
  const g = writesInOrder(cv.getContext('2d'));
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.clearRect(0, 0, w, h);
  return { g, w, h };
}

export function drawCurve(cv, curve, balance) {
  if (!cv) return;
  const { g, w, h } = canvasSized(cv);
  if (!curve || curve.length < 2) return;
  const ys = curve.map((p) => p.equity);
  const lo = Math.min(balance, ...ys), hi = Math.max(balance, ...ys);
  const span = hi - lo || 1, pad = 6;
  const x = (i) => pad + (i * (w - 2 * pad)) / (curve.length - 1);
  const y = (v) => h - pad - ((v - lo) * (h - 2 * pad)) / span;
  let peak = -Infinity, peakAt = 0, from = 0, to = 0, deepest = 0;
  ys.forEach((v, i) => {
    if (v > peak) { peak = v; peakAt = i; }
    if (peak - v > deepest) { deepest = peak - v; from = peakAt; to = i; }
  });
  if (deepest > 0) {
    g.fillStyle = 'rgba(224,79,95,0.15)';
    g.fillRect(x(from), pad, x(to) - x(from), h - 2 * pad);
  }
  g.strokeStyle = 'rgba(138,147,165,0.6)';
  g.setLineDash([4, 4]);
  g.beginPath(); g.moveTo(pad, y(balance)); g.lineTo(w - pad, y(balance)); g.stroke();
  g.setLineDash([]);
  g.strokeStyle = ys[ys.length - 1] >= balance ? '#26a67b' : '#e04f5f';
  g.lineWidth = 1.5;
  g.beginPath();
  ys.forEach((v, i) => (i ? g.lineTo(x(i), y(v)) : g.moveTo(x(i), y(v))));
  g.stroke();
}

export function drawHistogram(cv, dist) {
  if (!cv) return;
  const { g, w, h } = canvasSized(cv);
  const bins = dist && Array.isArray(dist.bins) ? dist.bins : [];
  if (!bins.length) return;
  const most = Math.max(1, ...bins.map((b) => b.count));
  const pad = 6, foot = 16, bw = (w - 2 * pad) / bins.length;
  bins.forEach((b, i) => {
    g.fillStyle = b.to <= 0 ? '#e04f5f' : b.from >= 0 ? '#26a67b' : '#8a93a5';
    const bh = ((h - pad - foot) * b.count) / most;
    g.fillRect(pad + i * bw + 1, h - foot - bh, Math.max(1, bw - 2), bh);
  });
  const lo = bins[0].from, hi = bins[bins.length - 1].to;
  if (lo < 0 && hi > 0) {
    const x0 = pad + ((0 - lo) / (hi - lo)) * (w - 2 * pad);
    g.strokeStyle = '#dfe5ee';
    g.beginPath(); g.moveTo(x0, pad); g.lineTo(x0, h - foot); g.stroke();
  }
  g.fillStyle = '#8a93a5';
  g.font = '11px system-ui, sans-serif';
  const unit = dist.unit === 'R' ? 'R' : '';
  g.textAlign = 'left';
  g.fillText(faNum(fig(lo, 2)) + unit, pad, h - 3);
  g.textAlign = 'right';
  g.fillText(faNum(fig(hi, 2)) + unit, w - pad, h - 3);
}
