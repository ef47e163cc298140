// What the chart draws over the bars besides indicators and drawings: positions with their stop and
// target, pending orders, the planned order, trade marks, a challenge's other trader, news flags,
// session shading, bid and ask lines and day separators; and which trade line lies under the
// pointer. Every function takes the chart and reads the fields other modules set on it.
import { t, writesInOrder } from './i18n.js';
import * as news from './news.js';
import * as log from './log.js';

export const SESSIONS = Object.freeze([
  Object.freeze({ id: 'sydney', label: 'Sydney', flag: '🇦🇺', from: 22, to: 7, colour: '#35c4a7' }),
  Object.freeze({ id: 'tokyo', label: 'Tokyo', flag: '🇯🇵', from: 0, to: 9, colour: '#c77dff' }),
  Object.freeze({ id: 'london', label: 'London', flag: '🇬🇧', from: 7, to: 16, colour: '#59a5ff' }),
  Object.freeze({ id: 'newyork', label: 'New York', flag: '🇺🇸', from: 12, to: 21, colour: '#f0b429' }),
]);
export const SHADE_DEFAULT = 0.06, SHADE_MIN = 0.01, SHADE_MAX = 0.25, SESSION_SHADE_MAX = 14400;
export const GRAB = 5, TRADE_REACH = 12, DRAG_SLOP = 4;

export function inSession(h, s) {
  return s.from < s.to ? h >= s.from && h < s.to : h >= s.from || h < s.to;
}

export function shadeColour(hex, alpha) {
  let a = Number(alpha);
  if (!Number.isFinite(a)) a = SHADE_DEFAULT;
  a = Math.min(SHADE_MAX, Math.max(SHADE_MIN, a));
  let r = 89, g = 165, b = 255;
  const m = /^#?([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(String(hex ?? '').trim());
  if (m) {
    const x = m[1].length === 3 ? m[1].replace(/./g, (ch) => ch + ch) : m[1];
    const n = parseInt(x, 16);
    r = (n >> 16) & 255; g = (n >> 8) & 255; b = n & 255;
  }
  return `rgba(${r},${g},${b},${a})`;
}

const DASH = {
  d44: Object.freeze([4, 4]), d25: Object.freeze([2, 5]), d24: Object.freeze([2, 4]), d54: Object.freeze([5, 4]),
  d43: Object.freeze([4, 3]), d33: Object.freeze([3, 3]), none: Object.freeze([]),
};

export function levelOf(ch, p, what) {
  let lv = null;
  if (ch.levelsOf) { try { lv = ch.levelsOf(p); } catch { lv = null; } }
  if (lv && typeof lv === 'object' && Number.isFinite(lv[what])) return lv[what];
  const own = Number(p && p[what]);
  return Number.isFinite(own) ? own : 0;
}

function typicalRange(ch) {
  const c = ch.columns();
  let sum = 0, k = 0;
  for (let i = c.n - 1; i >= 0 && k < 100; i--) {
    const r = c.h[i] - c.l[i];
    if (r > 0) { sum += r; k++; }
  }
  return k ? sum / k : 0;
}

// The gap of a position's ghost levels is taken once and kept for the life of the page, so the
// ghost line does not creep as new bars change the typical range.
const ghostGaps = new WeakMap();
export function ghostLevel(ch, p, what) {
  let gap = ghostGaps.get(p);
  if (gap === undefined) {
    gap = 3 * typicalRange(ch);
    if (!gap) gap = 200 * ch.point;
    if (p && typeof p === 'object') ghostGaps.set(p, gap);
  }
  const entry = Number(p.open);
  const buy = !!p.isBuy;
  const below = (what === 'sl') === buy;
  return Math.round(below ? entry - gap : entry + gap);
}

const isDragged = (ch, item, what) => { const g = ch._drag; return !!(g && g.kind === 'line' && g.item === item && (what == null || g.what === what)); };
const isHover = (ch, item, what) => { const l = ch._hoverLine; return !!(l && l.item === item && l.what === what); };

// The plan's rows at their drawn values: entry, stop, target, liquidation.
export function planRows(ch) {
  const plan = ch.plan;
  const rows = [];
  if (!plan) return rows;
  const g = ch._drag && ch._drag.kind === 'line' && ch._drag.item === plan ? ch._drag : null;
  const entry = Number(plan.entry) || 0;
  const movedEntry = g && g.what === 'planEntry' ? g.value - entry : 0;
  const at = (what, v) => (g && g.what === what ? g.value : v + movedEntry);
  if (plan.showEntry && entry) rows.push({ what: 'planEntry', value: g && g.what === 'planEntry' ? g.value : entry, colour: '--text', say: plan.sayEntry });
  const e = g && g.what === 'planEntry' ? g.value : entry;
  if (plan.sl) rows.push({ what: 'planSL', value: at('planSL', plan.sl), colour: '--down', say: plan.sayStop, dist: true, entry: e });
  if (plan.tp && plan.sayTarget) rows.push({ what: 'planTP', value: at('planTP', plan.tp), colour: '--up', say: plan.sayTarget, dist: true, entry: e });
  if (plan.liq && plan.sayLiq) rows.push({ what: 'planLiq', value: (Number(plan.liq) || 0) + movedEntry, colour: '--down', say: plan.sayLiq, solid: true, fixed: true });
  return rows;
}

// The trade line under a pixel, in the order a press takes them; null off the plot.
export function lineAt(ch, x, y) {
  if (x > ch.plotW || y >= ch.mainLimit || !ch.plotW) return null;
  const near = (v) => v && Math.abs(ch.yOfPrice(v) - y) <= GRAB;
  for (const p of ch.positions || []) {
    for (const what of ['sl', 'tp']) { const v = levelOf(ch, p, what); if (v && near(v)) return { item: p, what, value: v, ghost: false }; }
  }
  for (const o of ch.orders || []) { const v = Number(o.price); if (near(v)) return { item: o, what: 'price', value: v, ghost: false }; }
  for (const p of ch.positions || []) {
    for (const what of ['sl', 'tp']) {
      if (levelOf(ch, p, what)) continue;
      const v = ghostLevel(ch, p, what);
      if (near(v)) return { item: p, what, value: v, ghost: true };
    }
  }
  for (const r of planRows(ch)) if (!r.fixed && near(r.value)) return { item: ch.plan, what: r.what, value: r.value, ghost: false };
  return null;
}

export function tradeUnder(ch, x, y) {
  if (x > ch.plotW) return null;
  let best = null;
  const take = (v, item, kind) => {
    if (!v) return;
    const d = Math.abs(ch.yOfPrice(v) - y);
    if (d <= TRADE_REACH && (!best || d < best.d)) best = { d, item, kind };
  };
  for (const p of ch.positions || []) { take(Number(p.open), p, 'entry'); take(levelOf(ch, p, 'sl'), p, 'sl'); take(levelOf(ch, p, 'tp'), p, 'tp'); }
  for (const o of ch.orders || []) take(Number(o.price), o, 'order');
  return best;
}

export function tradeValues(ch, out) {
  for (const p of ch.positions || []) out.push(Number(p.open), levelOf(ch, p, 'sl'), levelOf(ch, p, 'tp'));
  for (const o of ch.orders || []) out.push(Number(o.price), Number(o.sl), Number(o.tp));
  const plan = ch.plan;
  if (plan) { if (plan.showEntry) out.push(Number(plan.entry)); if (plan.liq) out.push(Number(plan.liq)); }
}

export function newsFlagAt(ch, x, y) {
  for (const f of ch._flags) if (x >= f.x0 && x <= f.x1 && y >= f.y0 && y <= f.y1) return f;
  return null;
}

// ---- painting ----

function hasDigit(text) { return /[1-9\u06f1-\u06f9\u0661-\u0669]/.test(String(text)); }
const figures = (s) => '\u2066' + s + '\u2069';
const iso = (s) => '\u2068' + s + '\u2069';

// Labels of the lines at the plot's left edge, each slid right past the ones already placed at its
// height and past the page's boxes over the chart (its head, read-out and indicator legend), which
// are {x0, x1, y0, y1} in the chart's pixels. Slid past its own kind a label stays in the left part
// of the plot; slid past a box it may go as far as the plot's edge, so a line never loses its label
// to the legend.
class Labels {
  constructor(limit, blocked = [], edge = limit, queue = []) { this.placed = []; this.limit = limit; this.blocked = blocked; this.edge = edge; this.queue = queue; }
  place(y, width) {
    let x = 4, pushed = false;
    for (let guard = 0; guard < 100; guard++) {
      let right = -Infinity;
      for (const p of this.placed) {
        if (Math.abs(p.y - y) >= 15) continue;
        if (x - 3 < p.x1 && x + width + 3 > p.x0) right = Math.max(right, p.x1);
      }
      let past = false;
      for (const b of this.blocked) {
        if (!(y - 9 < b.y1 && y + 9 > b.y0)) continue;
        if (x - 3 < b.x1 && x + width + 3 > b.x0 && b.x1 > right) { right = b.x1; past = true; }
      }
      if (right === -Infinity) break;
      if (past) pushed = true;
      x = right + 6;
    }
    if (x + width > (pushed ? Math.max(this.limit, this.edge) : this.limit)) return null;
    this.placed.push({ x0: x, x1: x + width, y });
    return x;
  }
}

// Dashed rows across the plot as one pattern-filled rectangle in device pixels: a software canvas
// dashes a stroke segment by segment, and twenty positions carry sixty such rows. Patterns are kept
// per colour, dash, width and pixel ratio for the life of the chart.
function dashPattern(ctx, ch, colour, width, dash, dpr) {
  const key = colour + '|' + dash.join(',') + '|' + width + '|' + dpr;
  const cache = ch._patterns || (ch._patterns = new Map());
  let p = cache.get(key);
  if (p !== undefined) return p;
  p = null;
  try {
    const period = dash.reduce((a, b) => a + b, 0);
    const w = Math.max(1, Math.round(period * dpr)), h = Math.max(1, Math.round(width * dpr));
    const cv = typeof OffscreenCanvas !== 'undefined' ? new OffscreenCanvas(w, h) : null;
    const g = cv && writesInOrder(cv.getContext('2d'));
    if (g && ctx.createPattern) {
      g.fillStyle = colour;
      let x = 0;
      for (let i = 0; i < dash.length; i += 2) {
        const on = Math.round(dash[i] * dpr);
        g.fillRect(Math.round(x * dpr), 0, on, h);
        x += dash[i] + (dash[i + 1] || 0);
      }
      p = { pattern: ctx.createPattern(cv, 'repeat'), h };
    }
  } catch { p = null; }
  if (cache.size > 200) cache.clear();
  cache.set(key, p);
  return p;
}

function hline(ctx, ch, y, colour, width, dash, alpha) {
  const dpr = ch.dpr || 1;
  if (dash.length) {
    const pat = dashPattern(ctx, ch, colour, width, dash, dpr);
    if (pat) {
      ctx.save();
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.globalAlpha = alpha;
      ctx.fillStyle = pat.pattern;
      ctx.fillRect(0, Math.round(y * dpr - pat.h / 2), Math.round(ch.plotW * dpr), pat.h);
      ch.restoreCtx(ctx);
      return;
    }
  }
  const yr = width % 2 ? Math.round(y) + 0.5 : Math.round(y);
  ctx.globalAlpha = alpha;
  ctx.strokeStyle = colour;
  ctx.lineWidth = width;
  ctx.setLineDash(dash);
  ctx.beginPath(); ctx.moveTo(0, yr); ctx.lineTo(ch.plotW, yr); ctx.stroke();
  ctx.setLineDash(DASH.none);
  ctx.globalAlpha = 1;
}

// A label's parts (a word, a signed figure, a size), each a run of one direction: the runs between
// isolate marks, and the text outside them, in the order they are written, the marks dropped.
export function labelParts(text) {
  const out = [];
  let part = '', depth = 0;
  const cut = () => { if (part) out.push(part); part = ''; };
  for (const c of String(text ?? '')) {
    if (c === '\u2066' || c === '\u2067' || c === '\u2068') { if (depth++ === 0) cut(); continue; }
    if (c === '\u2069') { if (depth > 0 && --depth === 0) cut(); continue; }
    part += c;
  }
  cut();
  return out;
}

// A label is placed when its line is drawn but painted later (`paintTradeLabels`), after the price,
// bid and ask lines, so no line crosses out the words of a trade near the price.
function labelBox(ctx, ch, labels, y, text, { fill, ink, edge, pad = 8, alpha = 1, inkAlpha = 1 }) {
  ch.font(ctx, 10, 'mono');
  const parts = labelParts(text);
  let tw = 0;
  for (const p of parts) tw += ch.textWidth(ctx, p);
  const bw = tw + pad;
  const x = labels.place(y, bw);
  if (x == null) return;
  labels.queue.push({ x, y, bw, parts, fill, ink, edge, pad, alpha, inkAlpha });
}

// Each part is written on its own, left to right, in a left-to-right context: a text engine that
// lays the whole label out as one right-to-left line (the native window's ignores the isolate
// marks) would move the word to the far end and the minus behind its number.
export function paintTradeLabels(ch, ctx) {
  const list = ch._labelQueue;
  if (!list || !list.length) return;
  ch.font(ctx, 10, 'mono');
  ctx.textAlign = 'left'; ctx.textBaseline = 'middle';
  const dir = ctx.direction;
  ctx.direction = 'ltr';
  for (const l of list) {
    const top = Math.round(l.y - 7);
    ctx.globalAlpha = l.alpha;
    ctx.fillStyle = l.fill;
    ctx.fillRect(l.x, top, l.bw, 14);
    if (l.edge) { ctx.strokeStyle = l.edge; ctx.lineWidth = 1; ctx.strokeRect(l.x + 0.5, top + 0.5, l.bw - 1, 13); }
    ctx.globalAlpha = l.inkAlpha;
    ctx.fillStyle = l.ink;
    let x = l.x + l.pad / 2;
    for (const p of l.parts) {
      if (p.trim()) ctx.fillText(p, x, l.y);
      x += ch.textWidth(ctx, p);
    }
  }
  if (dir !== undefined) ctx.direction = dir;
  ctx.globalAlpha = 1;
  list.length = 0;
}

const rowVisible = (ch, y) => y >= 0 && y <= ch.main.bottom + 10;

function cornerBoxes(ch) {
  if (typeof ch.overlayBoxes !== 'function') return [];
  try {
    const list = ch.overlayBoxes();
    return Array.isArray(list) ? list : [];
  } catch (err) {
    log.failedOnce('chart', 'the boxes over the chart could not be read', err);
    return [];
  }
}

export function paintTrades(ch, ctx) {
  const queue = ch._labelQueue || (ch._labelQueue = []);
  queue.length = 0;
  const labels = new Labels(0.42 * ch.plotW, cornerBoxes(ch), ch.plotW - 4, queue);
  // what was placed, for a reader of the frame (and the tests): {x0, x1, y} per label
  ch._tradeLabels = labels.placed;
  const col = (n, fb) => ch.colour(n) || fb;
  const up = col('--up', '#26a67b'), down = col('--down', '#e04f5f'), buy = col('--buy', up), sell = col('--sell', down);
  // pending orders
  for (const o of ch.orders || []) {
    const dragged = isDragged(ch, o, 'price');
    const v = dragged ? ch._drag.value : Number(o.price);
    const y = ch.yOfPrice(v);
    if (!v || !rowVisible(ch, y)) continue;
    const c = o.isBuy ? buy : sell;
    hline(ctx, ch, y, c, dragged || isHover(ch, o, 'price') ? 2 : 1, DASH.d24, 1);
    let word = t(String(o.type ?? ''));
    if (/[A-Za-z]/.test(word)) word = word.toUpperCase();
    labelBox(ctx, ch, labels, y, iso(word) + ' ' + figures(ch.sizeOf(o.lots)), { fill: col('--bg', '#000'), ink: c, edge: c, pad: 10 });
  }
  paintGhostTrades(ch, ctx);
  // positions
  for (const p of ch.positions || []) {
    const c = p.isBuy ? buy : sell;
    const anyDrag = isDragged(ch, p);
    const size = figures(ch.sizeOf(p.lots));
    const entry = Number(p.open);
    const ye = ch.yOfPrice(entry);
    if (entry && rowVisible(ch, ye)) {
      hline(ctx, ch, ye, c, anyDrag ? 2 : 1, DASH.none, 1);
      let text = iso(t(p.isBuy ? 'BUY' : 'SELL'));
      let profit = null;
      if (ch.profitOf) { try { profit = ch.profitOf(p); } catch { profit = null; } }
      if (typeof profit === 'number' && Number.isFinite(profit)) {
        const money = ch.moneyOf(profit);
        const sign = hasDigit(money) ? (profit < 0 ? '-' : '+') : '';
        text += '  ' + figures(sign + money);
      }
      text += ' ' + size;
      labelBox(ctx, ch, labels, ye, text, { fill: c, ink: '#ffffff' });
    }
    for (const what of ['sl', 'tp']) {
      const dragged = isDragged(ch, p, what);
      const v = dragged ? ch._drag.value : levelOf(ch, p, what);
      const c2 = what === 'sl' ? down : up;
      if (v) {
        const y = ch.yOfPrice(v);
        if (!rowVisible(ch, y)) continue;
        hline(ctx, ch, y, c2, anyDrag || isHover(ch, p, what) ? 2 : 1, DASH.d44, 1);
        labelBox(ctx, ch, labels, y, iso(t(what === 'sl' ? 'SL' : 'TP')) + ' ' + size + '  ' + figures(ch.fmt(v)), { fill: c2, ink: '#ffffff' });
      } else if (!anyDrag) {
        const g = ghostLevel(ch, p, what);
        const y = ch.yOfPrice(g);
        if (!rowVisible(ch, y)) continue;
        const hov = isHover(ch, p, what);
        hline(ctx, ch, y, c2, 1, DASH.d25, hov ? 0.75 : 0.32);
        labelBox(ctx, ch, labels, y, iso(t(what === 'sl' ? 'SL' : 'TP')) + ' ⇕ ' + iso(t('drag to set')), { fill: c2, ink: col('--text', '#ddd'), alpha: hov ? 0.75 : 0.32 });
      }
    }
  }
  // the plan
  const taken = [];
  for (const p of ch.positions || []) taken.push(Number(p.open), levelOf(ch, p, 'sl'), levelOf(ch, p, 'tp'));
  for (const o of ch.orders || []) taken.push(Number(o.price));
  const plan = ch.plan;
  for (const r of planRows(ch)) {
    const y = ch.yOfPrice(r.value);
    if (!rowVisible(ch, y)) continue;
    if (taken.some((v) => v && Math.abs(ch.yOfPrice(v) - y) <= GRAB)) continue;
    const c = col(r.colour, r.colour === '--text' ? '#ddd' : r.colour === '--up' ? up : down);
    const strong = isDragged(ch, plan, r.what) || isHover(ch, plan, r.what);
    hline(ctx, ch, y, c, strong ? 2 : 1, r.solid ? DASH.none : DASH.d54, strong ? 1 : 0.7);
    let text = '';
    try { text = r.say ? String(r.say(r.dist ? Math.abs(r.value - r.entry) : r.value)) : ''; } catch { text = ''; }
    if (text) labelBox(ctx, ch, labels, y, text, { fill: c, ink: readable(c), pad: 10 });
  }
  paintMarkers(ch, ctx, buy, sell, up, down);
}

function readable(c) {
  const m = /^#?([0-9a-f]{6})$/i.exec(String(c));
  if (!m) return '#1a1206';
  const n = parseInt(m[1], 16);
  return 0.2126 * ((n >> 16) & 255) + 0.7152 * ((n >> 8) & 255) + 0.0722 * (n & 255) > 140 ? '#14100a' : '#f6f2ea';
}

function paintMarkers(ch, ctx, buy, sell, up, down) {
  const list = ch.markers || [];
  if (!list.length) return;
  for (const mk of list) {
    const x = ch.xOfIndex(ch.slotOf(mk.t));
    if (x < -10 || x > ch.plotW + 10) continue;
    const y = ch.yOfPrice(mk.price);
    if (mk.kind === 'in') {
      const upward = mk.side > 0;
      ctx.fillStyle = upward ? buy : sell;
      ctx.beginPath();
      if (upward) { ctx.moveTo(x, y - 4.5); ctx.lineTo(x + 4.5, y + 4.5); ctx.lineTo(x - 4.5, y + 4.5); } else { ctx.moveTo(x, y + 4.5); ctx.lineTo(x + 4.5, y - 4.5); ctx.lineTo(x - 4.5, y - 4.5); }
      ctx.closePath(); ctx.fill();
    } else {
      const loss = Number(mk.profit) < 0 && hasDigit(ch.moneyOf(mk.profit));
      ctx.fillStyle = loss ? down : up;
      ctx.beginPath(); ctx.arc(x, y, 3.2, 0, Math.PI * 2); ctx.fill();
    }
  }
}

function paintGhostTrades(ch, ctx) {
  const list = ch.ghosts;
  if (!list || !list.length) { if (ch.ghostName) ghostCaption(ch, ctx); return; }
  const up = ch.colour('--up') || '#26a67b', down = ch.colour('--down') || '#e04f5f';
  for (const g of list) {
    const x0 = ch.xOfIndex(ch.indexOfTime(g.openTime)), x1 = ch.xOfIndex(ch.indexOfTime(g.closeTime));
    if ((x0 < 0 && x1 < 0) || (x0 > ch.plotW && x1 > ch.plotW)) continue;
    const sign = g.isBuy ? 1 : -1;
    const win = typeof g.profit === 'number' ? g.profit > 0 : (g.close - g.open) * sign > 0;
    const c = win ? up : down;
    const y0 = ch.yOfPrice(g.open), y1 = ch.yOfPrice(g.close);
    ctx.globalAlpha = 0.75;
    ctx.strokeStyle = c; ctx.lineWidth = 1; ctx.setLineDash(DASH.d43);
    ctx.beginPath(); ctx.moveTo(x0, y0); ctx.lineTo(x1, y1); ctx.stroke();
    ctx.setLineDash(DASH.none);
    ctx.globalAlpha = 1;
    ctx.fillStyle = c;
    ctx.beginPath();
    if (g.isBuy) { ctx.moveTo(x0, y0 + 6); ctx.lineTo(x0 - 4.5, y0 + 6 + 9); ctx.lineTo(x0 + 4.5, y0 + 6 + 9); } else { ctx.moveTo(x0, y0 - 6); ctx.lineTo(x0 - 4.5, y0 - 15); ctx.lineTo(x0 + 4.5, y0 - 15); }
    ctx.closePath(); ctx.fill();
    ctx.strokeStyle = c;
    ctx.strokeRect(Math.round(x1 - 3) + 0.5, Math.round(y1 - 3) + 0.5, 6, 6);
  }
  if (ch.ghostName) ghostCaption(ch, ctx);
}

function ghostCaption(ch, ctx) {
  ch.font(ctx, 10, 'ui');
  ctx.globalAlpha = 0.95;
  ctx.fillStyle = ch.colour('--faint') || '#777';
  ctx.textAlign = 'left'; ctx.textBaseline = 'middle';
  ctx.fillText(String(ch.ghostName), 8, ch.main.bottom - 2);
  ctx.globalAlpha = 1;
}

function sessionSetting(ch, s) {
  const set = ch.sessions;
  if (!set) return null;
  let v = null;
  if (Array.isArray(set)) v = set.find((r) => r && r.id === s.id) || null;
  else if (typeof set === 'object') v = set[s.id] || null;
  if (!v || v.on !== true) return null;
  return typeof v.colour === 'string' && v.colour ? v.colour : s.colour;
}

export function paintSessions(ch, ctx) {
  if (!ch.sessions || !(ch.period <= SESSION_SHADE_MAX)) return;
  const c = ch.columns();
  const from = ch.vStart, to = ch.vEnd;
  const H = ch.main.bottom, pb = ch.perBar;
  const light = !!(ch.opts && ch.opts.sessionLight);
  for (const s of SESSIONS) {
    const colour = sessionSetting(ch, s);
    if (!colour) continue;
    if (!light) {
      ctx.fillStyle = shadeColour(colour, 0.55 * ch.shadeAlpha);
      let run = -1;
      for (let i = from; i <= to; i++) {
        const inside = i < to && inSession(Math.floor((((c.t[i] % 86400) + 86400) % 86400) / 3600), s);
        if (inside && run < 0) run = i;
        if (!inside && run >= 0) {
          const x0 = (run - from) * pb, x1 = (i - from) * pb;
          ctx.fillRect(x0, 0, Math.max(1, x1 - x0), H);
          run = -1;
        }
      }
    } else {
      const span = (s.to - s.from + 24) % 24 || 24;
      const lt = globalThis.document?.documentElement?.classList.contains('light');
      const a = (lt ? 1.3 : 2.6) * ch.shadeAlpha;
      const grad = ctx.createLinearGradient(0, 0.2 * H, 0, H);
      grad.addColorStop(0, shadeColour(colour, a));
      grad.addColorStop(1, shadeColour(colour, SHADE_MIN).replace(/,[^,]*\)$/, ',0)'));
      ctx.fillStyle = grad;
      ctx.beginPath();
      ctx.moveTo(0.5 * pb, H);
      for (let i = from; i < to; i++) {
        const sec = ((c.t[i] % 86400) + 86400) % 86400;
        const hr = sec / 3600;
        const d = (((hr - s.from) % 24) + 24) % 24;
        const depth = inSession(Math.floor(hr), s) ? 0.5 - 0.5 * Math.cos((2 * Math.PI * d) / span) : 0;
        ctx.lineTo((i - from + 0.5) * pb, 0.62 * H - depth * 0.34 * H);
      }
      ctx.lineTo((to - from - 0.5) * pb, H);
      ctx.closePath();
      ctx.fill();
    }
  }
}

export function paintDaySeps(ch, ctx) {
  if (!(ch.period < 86400)) return;
  const c = ch.columns();
  const p = {};
  const bottom = ch.h - 22;
  ctx.globalAlpha = 0.5;
  ctx.strokeStyle = ch.colour('--dim') || '#888';
  ctx.lineWidth = 1;
  ctx.setLineDash(DASH.d24);
  ctx.beginPath();
  let prev = ch.vStart > 0 ? ch._clock.parts(c.t[ch.vStart - 1], false, p).day : NaN;
  for (let i = ch.vStart; i < ch.vEnd; i++) {
    ch._clock.parts(c.t[i], false, p);
    if (!Number.isNaN(prev) && p.day !== prev) {
      const x = Math.round((i - ch.vStart) * ch.perBar) + 0.5;
      ctx.moveTo(x, 0); ctx.lineTo(x, bottom);
    }
    prev = p.day;
  }
  ctx.stroke();
  ctx.setLineDash(DASH.none);
  ctx.globalAlpha = 1;
}

export function paintBidAsk(ch, ctx) {
  if (!ch.opts.bidask || !ch.priceLine) return;
  const rows = [[ch.priceLine, '--down', 'bid']];
  if (ch.askLine) rows.push([ch.askLine, '--up', 'ask']);
  ch.font(ctx, 9, 'mono');
  for (const [v, name, word] of rows) {
    const y = ch.yOfPrice(v);
    if (y < 0 || y > ch.mainLimit) continue;
    const c = ch.colour(name) || (name === '--up' ? '#26a67b' : '#e04f5f');
    hline(ctx, ch, y, c, 1, DASH.none, 0.28);
    ctx.globalAlpha = 0.5;
    ctx.fillStyle = c;
    ctx.textAlign = 'left'; ctx.textBaseline = 'bottom';
    ctx.fillText(t(word), 4, Math.round(y) - 1);
    ctx.globalAlpha = 1;
  }
}

let newsMemo = { from: NaN, to: NaN, list: [] };
export function paintNews(ch, ctx) {
  const c = ch.columns();
  if (ch.vEnd <= ch.vStart) return;
  const from = c.t[ch.vStart], to = c.t[ch.vEnd - 1];
  if (newsMemo.from !== from || newsMemo.to !== to) {
    let list = [];
    try { list = news.between(from, to) || []; } catch { list = []; }
    newsMemo = { from, to, list };
  }
  if (!newsMemo.list.length) return;
  const flagC = ch.colour('--news') || ch.colour('--accent') || '#e0b03a';
  const bottom = ch.h - 22;
  let end = -Infinity;
  for (const ev of newsMemo.list) {
    if (!ev || !Number.isFinite(ev.time)) continue;
    const x = ch.xOfIndex(ch.slotOf(ev.time));
    if (x < 0 || x > ch.plotW) continue;
    const xr = Math.round(x) + 0.5;
    ctx.globalAlpha = 0.5; ctx.strokeStyle = flagC; ctx.lineWidth = 1; ctx.setLineDash(DASH.d33);
    ctx.beginPath(); ctx.moveTo(xr, 0); ctx.lineTo(xr, bottom); ctx.stroke();
    ctx.setLineDash(DASH.none); ctx.globalAlpha = 1;
    if (x < end) continue;
    ch.font(ctx, 9, 'ui');
    const title = String(ev.title ?? '');
    const bw = ch.textWidth(ctx, title) + 8;
    const top = bottom - 14;
    ctx.fillStyle = flagC;
    ctx.fillRect(x, top, bw, 12);
    ctx.fillStyle = readable(flagC);
    ctx.textAlign = 'left'; ctx.textBaseline = 'middle';
    ctx.fillText(title, x + 4, top + 6);
    ch._flags.push({ x0: x - 2, x1: x + bw + 2, y0: bottom - 16, y1: bottom, event: ev });
    end = x + bw + 2;
  }
}
