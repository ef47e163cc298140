// One market's bars on one canvas: candles, bars, a line or Heikin Ashi, the fitted price scale and the
// time scale, the crosshair, indicator panes, trading overlays and the person's drawings; pointer,
// wheel and touch turn into panning, zooming, drawing and dragging trade lines. The chart owns no
// data: the replay engine and the trading panel hand it bars and overlays and ask it to draw, and it
// reports what the person does through callback fields others set.
//
// Two layers: the canvas given (bars, grid, overlays, drawings, scales) and a sibling canvas laid
// over it that holds only the crosshair and its read-outs, so a plain pointer move repaints just the
// top layer. Bars are also kept as typed-array columns; frame loops run over the visible range only
// and write into reused scratch arrays. Prices are whole points, times Unix seconds.
import { t, writesInOrder } from './i18n.js';
import { cutFor, daysCut } from './replay.js';
import { DayClock, markCandidates, dateForm, monthForm, timeForm } from './chart_time.js';
import * as ov from './chart_overlays.js';
import * as panes from './chart_panes.js';
import { tracePath, fillDenseLine } from './chart_panes.js';
import { paintDrawings, paintMagnet, drawingBox } from './chart_draw.js';
import { registerChartTexts } from './chart_fa.js';
import * as log from './log.js';
import { Layer, idOf, fontsKey } from './chart_layers.js';
export { pathNoise, drawnPath } from './replay.js';
export { SESSIONS, SHADE_DEFAULT, SHADE_MIN, SHADE_MAX, SESSION_SHADE_MAX, shadeColour, inSession } from './chart_overlays.js';
export { indicatorSwatches, compact } from './chart_panes.js';

registerChartTexts();

export const DEFAULT_OPTS = Object.freeze({ grid: true, daySep: false, bidask: false, autoscroll: true, shift: false, news: true, sessionLight: false });

export const RIGHT_AXIS = 62, BOTTOM_AXIS = 22, PAD_TOP = 14, PAD_BOTTOM = 10, PANE_HEIGHT = 104;
export const GRAB = 5, DRAG_SLOP = 4, MAGNET_REACH = 20;
export const MIN_COUNT = 20, MAX_COUNT = 2000;

export function figures(s) { return '\u2066' + s + '\u2069'; }

export { readableOn, inkOnGround } from './chart_colour.js';

const clamp = (v, a, b) => (v < a ? a : v > b ? b : v);

// The candle look from the options and the theme; colour(name) reads a theme variable.
export function candleStyle(opts = {}, colour = () => '') {
  const side = (name, hollow) => {
    const body = colour('--' + name) || (name === 'up' ? '#26a67b' : '#e04f5f');
    return { body, wick: colour('--' + name + '-wick') || body, edge: colour('--' + name + '-edge') || body, hollow: !!hollow };
  };
  const ww = opts.wickWidth === undefined ? 1 : Math.round(Number(opts.wickWidth));
  const bw = opts.bodyWidth === undefined ? 0.72 : Number(opts.bodyWidth);
  return {
    up: side('up', opts.hollowUp), down: side('down', opts.hollowDown),
    wickWidth: Number.isFinite(ww) ? clamp(ww, 1, 3) : 1,
    bodyFraction: Number.isFinite(bw) ? clamp(bw, 0.3, 0.95) : 0.72,
  };
}

export function bodyWidthOf(perBar, fraction) { return Math.max(1, Math.min(perBar - 1.6, perBar * fraction)); }

// One candle in CSS pixels: x its centre, the four prices as y, side the style of its side.
export function paintCandle(ctx, x, yOpen, yHigh, yLow, yClose, width, side, wickWidth = 1) {
  ctx.strokeStyle = side.wick;
  ctx.lineWidth = wickWidth;
  const wx = wickWidth % 2 ? Math.round(x) + 0.5 : Math.round(x);
  ctx.beginPath(); ctx.moveTo(wx, yHigh); ctx.lineTo(wx, yLow); ctx.stroke();
  if (width < 2.5) return;
  const left = Math.round(x - width / 2), top = Math.round(Math.min(yOpen, yClose));
  const bw = Math.max(1, Math.round(width)), bh = Math.max(1, Math.round(Math.abs(yClose - yOpen)));
  if (!side.hollow) { ctx.fillStyle = side.body; ctx.fillRect(left, top, bw, bh); }
  if (side.hollow || side.edge !== side.body) {
    ctx.strokeStyle = side.edge; ctx.lineWidth = 1;
    ctx.strokeRect(left + 0.5, top + 0.5, bw - 1, bh - 1);
  }
}

// Heikin Ashi over the columns, into the given arrays (the textbook rules).
export function heikinAshi(o, h, l, c, n, ho, hh, hl, hc) {
  for (let i = 0; i < n; i++) {
    const close = (o[i] + h[i] + l[i] + c[i]) / 4;
    const open = i === 0 ? (o[i] + c[i]) / 2 : (ho[i - 1] + hc[i - 1]) / 2;
    ho[i] = open; hc[i] = close;
    hh[i] = Math.max(h[i], open, close);
    hl[i] = Math.min(l[i], open, close);
  }
}

// Nice steps: the marks of a range for about `wanted` marks, a whole multiple of `least` when given.
export function niceStep(lo, hi, wanted, least) {
  const raw = Math.max((hi - lo) / Math.max(1, wanted), least || 0);
  if (!(raw > 0) || !Number.isFinite(raw)) return 0;
  const mag = 10 ** Math.floor(Math.log10(raw));
  for (const k of [1, 2, 2.5, 5, 10]) {
    const s = k * mag;
    if (s < raw) continue;
    if (least) { const r = s / least; if (Math.abs(r - Math.round(r)) > 1e-9) continue; }
    return s;
  }
  return 10 * mag;
}
export function niceSteps(lo, hi, wanted, least) {
  const step = niceStep(lo, hi, wanted, least);
  const out = [];
  if (!step) return out;
  for (let k = Math.ceil(lo / step); k * step <= hi && out.length < 1000; k++) out.push(k * step);
  return out;
}

// Fitting the main pane's range. extra is a list of values that widen it (overlays, indicators).
export function fitRange(barLo, barHi, extra, priceZoom, priceLine, point) {
  let lo = barLo, hi = barHi;
  const finiteBars = Number.isFinite(barLo) && Number.isFinite(barHi);
  if (finiteBars) {
    let room = barHi - barLo;
    if (!(room > 0)) room = barHi !== 0 ? 0.001 * Math.abs(barHi) : 1;
    const floor = barLo - 3 * room, ceil = barHi + 3 * room;
    for (let i = 0; i < extra.length; i++) {
      const v = extra[i];
      if (!v || !Number.isFinite(v)) continue;
      if (v < lo) lo = Math.max(v, floor);
      if (v > hi) hi = Math.min(v, ceil);
    }
  }
  if (!Number.isFinite(lo) || !Number.isFinite(hi) || hi <= lo) {
    const mid = finiteBars ? (barLo + barHi) / 2 : priceLine || 0;
    const half = Math.max(0.001 * Math.abs(mid), 100 * (point || 0), 1);
    lo = mid - half; hi = mid + half;
  }
  const pad = (hi - lo) * 0.08;
  lo -= pad; hi += pad;
  if (priceZoom !== 1 && priceZoom > 0) {
    const mid = (lo + hi) / 2, half = (hi - lo) / 2 / priceZoom;
    lo = mid - half; hi = mid + half;
  }
  return { lo, hi };
}

function spacingBefore(tc, n, period) {
  if (n < 2) return period;
  const avg = (tc[n - 1] - tc[0]) / (n - 1);
  return avg > period ? avg : period;
}

const EMPTY = Object.freeze([]);
// The least blank between two time-scale labels, in pixels.
const LABEL_GAP = 4;

function growF64(a, n) { return a && a.length >= n ? a : new Float64Array(Math.max(n, 64, a ? a.length * 2 : 0)); }
function growI32(a, n) { return a && a.length >= n ? a : new Int32Array(Math.max(n, 64, a ? a.length * 2 : 0)); }

export class Chart {
  constructor(canvas) {
    this.canvas = canvas || null;
    this.ctx = canvas && canvas.getContext ? writesInOrder(canvas.getContext('2d')) : null;
    this.bars = [];
    this.forming = null;
    this.count = 160;
    this.offset = 0;
    this.digits = 5;
    this.point = 0.00001;
    this.period = 900;
    this.type = 'candle';
    this.opts = { ...DEFAULT_OPTS };
    this.priceZoom = 1;
    this.priceLine = 0;
    this.askLine = 0;
    this.waiting = false;
    this.blind = false;
    this.crosshair = true;
    this.magnet = false;
    this.sessions = null;
    this.shadeAlpha = 0.06;
    this.positions = [];
    this.orders = [];
    this.plan = null;
    this.markers = [];
    this.ghosts = null;
    this.ghostName = '';
    this.profitOf = null;
    this.levelsOf = null;
    this.sizeOf = (lots) => Number(lots).toFixed(2);
    this.moneyOf = (v) => Math.abs(Number(v)).toFixed(2);
    this.indicators = [];
    this.drawings = null;
    for (const k of ['onZoom', 'onPan', 'onHover', 'onContextMenu', 'onCrosshairKey', 'onNews', 'onLineMoved', 'onDrawingChange', 'onDrawingSelect', 'onIndicatorsBuilt', 'onDrew']) this[k] = null;

    // frame geometry (CSS pixels), refreshed by every full frame
    this.w = 0; this.h = 0; this.dpr = 1;
    this.plotW = 0; this.perBar = 1; this.vStart = 0; this.vEnd = 0; this.margin = 0;
    this.main = { top: PAD_TOP, bottom: 0, lo: 0, hi: 1 };
    this.panes = [];
    this.mainLimit = 0;
    this.slotTop = 0;
    this.hasVolume = false;

    this._all = null;
    this._cols = null; // {n, t, o, h, l, c, v, f}
    this._ha = null;
    this._colsFor = null;
    this._colour = new Map();
    this._cs = null;
    this._textW = new Map();
    this._font = '';
    this._clock = new DayClock();
    this._scratch = { wl: null, wt: null, wh: null, bl: null, bt: null, bh: null, side: null, mi: null, mk: null, kept: null };
    this._ptr = null; // {x, y} CSS pixels over the canvas, or null
    this._drag = null;
    this._hoverLine = null;
    this._frozen = null; // the range before a line drag
    this._bank = 0;
    this._remembered = null;
    this._touches = new Map();
    this._pinch = null;
    this._rect = null;
    this._queued = 0; // 1 top layer, 2 everything
    this._raf = 0;
    this._flags = [];
    this._built = { overlays: [], panes: [] };
    this._overlayValues = [];
    this._top = null;
    this._topCtx = null;
    this._sized = { w: 0, h: 0, dpr: 0 };
    // the main series and the panes, kept as bitmaps while their window, data and look stand
    this._layers = { bars: new Layer(), panes: new Layer() };
    this._dataVer = 0;
    this._layerTx = 0;
    this._install();
  }

  // ---- data ----

  setData(bars, tail) {
    this.bars = Array.isArray(bars) ? bars : [];
    this.forming = tail == null || (Array.isArray(tail) && tail.length === 0) ? null : tail;
    this._all = null;
    this._dataVer++;
    if (bars) this.waiting = false;
  }

  get all() {
    if (!this._all) {
      const tail = this.forming;
      if (!tail) this._all = this.bars;
      else {
        const out = this.bars.slice();
        if (Array.isArray(tail)) for (const b of tail) out.push({ ...b, forming: b.forming !== false });
        else out.push({ ...tail, forming: true });
        this._all = out;
      }
    }
    return this._all;
  }

  // Typed columns of `all`: rebuilt only when `all` changed; a growing history with the same closed
  // bars rewrites only the rows past those already copied.
  columns() {
    const all = this.all;
    let c = this._cols;
    if (c && this._colsFor === all) return c;
    const n = all.length;
    const prev = c;
    if (!c || c.t.length < n) {
      const cap = Math.max(64, n + (n >> 2));
      c = { n: 0, t: new Float64Array(cap), o: new Float64Array(cap), h: new Float64Array(cap), l: new Float64Array(cap), c: new Float64Array(cap), v: new Float64Array(cap), f: new Uint8Array(cap), src: null, closed: 0 };
    }
    let from = 0;
    // Only when the same closed list merely grew: its first and last copied rows still match.
    if (prev && prev === c && prev.src === this.bars && this.bars.length >= prev.closed && prev.closed > 0
      && this.bars[0].t === c.t[0] && this.bars[prev.closed - 1].t === c.t[prev.closed - 1] && this.bars[prev.closed - 1].c === c.c[prev.closed - 1]) from = Math.min(prev.closed, n);
    for (let i = from; i < n; i++) {
      const b = all[i];
      c.t[i] = b.t; c.o[i] = b.o; c.h[i] = b.h; c.l[i] = b.l; c.c[i] = b.c; c.v[i] = b.v || 0; c.f[i] = b.forming ? 1 : 0;
    }
    c.n = n;
    c.src = this.bars;
    c.closed = Math.min(this.bars.length, n);
    this._cols = c;
    this._colsFor = all;
    return c;
  }

  heikin() {
    const c = this.columns();
    if (this._ha && this._ha.of === this._all && this._ha.n === c.n) return this._ha;
    const cap = c.t.length;
    const ha = this._ha && this._ha.o.length >= cap ? this._ha : { o: new Float64Array(cap), h: new Float64Array(cap), l: new Float64Array(cap), c: new Float64Array(cap) };
    heikinAshi(c.o, c.h, c.l, c.c, c.n, ha.o, ha.h, ha.l, ha.c);
    ha.n = c.n; ha.of = this._all;
    this._ha = ha;
    return ha;
  }

  maxOffset() { return Math.max(0, this.all.length - 1); }
  clampOffset(v) { const r = Math.round(Number(v)); return clamp(Number.isFinite(r) ? r : 0, 0, this.maxOffset()); }
  marginFor(count) { return this.opts && this.opts.shift ? Math.round(0.1 * count) : 0; }

  // ---- coordinates ----

  xOfIndex(i) { return (i - this.vStart + 0.5) * this.perBar; }
  indexOfX(x) { return this.vStart + x / this.perBar - 0.5; }
  yOfPrice(v, pane = this.main) { return pane.top + ((pane.hi - v) / (pane.hi - pane.lo)) * (pane.bottom - pane.top); }
  priceOfY(y, pane = this.main) { return pane.hi - ((y - pane.top) / (pane.bottom - pane.top)) * (pane.hi - pane.lo); }

  indexOfTime(time) {
    const c = this.columns(), n = c.n, tc = c.t;
    if (!n) return 0;
    if (time < tc[0]) return (time - tc[0]) / spacingBefore(tc, n, this.period);
    if (time >= tc[n - 1]) return n - 1 + (time - tc[n - 1]) / this.period;
    let lo = 0, hi = n - 1;
    while (hi - lo > 1) { const mid = (lo + hi) >> 1; if (tc[mid] <= time) lo = mid; else hi = mid; }
    const gap = tc[hi] - tc[lo];
    return lo + (time - tc[lo]) / (gap || this.period);
  }

  timeOfIndex(i) {
    const c = this.columns(), n = c.n, tc = c.t;
    if (!n) return 0;
    if (i < 0) return tc[0] + i * spacingBefore(tc, n, this.period);
    if (i >= n - 1) return tc[n - 1] + (i - (n - 1)) * this.period;
    const lo = Math.floor(i);
    return tc[lo] + (tc[lo + 1] - tc[lo]) * (i - lo);
  }

  slotOf(time) { return Math.floor(this.indexOfTime(time) + 1e-9); }

  paneAt(y) {
    for (const p of this.panes) if (y >= p.top - 14 && y <= p.bottom + 10) return p;
    return this.main;
  }

  fmt(v) { return (v * this.point).toFixed(this.digits); }

  pointAt(x, y) {
    const fi = this.indexOfX(x);
    const pt = { time: this.timeOfIndex(fi), price: this.priceOfY(y) };
    if (this.magnet) {
      const c = this.columns();
      const i = Math.round(fi);
      if (i >= 0 && i < c.n) {
        let best = NaN, bd = Infinity;
        for (const v of [c.o[i], c.h[i], c.l[i], c.c[i]]) {
          const d = Math.abs(this.yOfPrice(v) - y);
          if (d <= MAGNET_REACH && d < bd) { bd = d; best = v; }
        }
        if (!Number.isNaN(best)) { pt.price = best; pt.time = c.t[i]; pt.snapped = true; pt.bar = this.all[i]; }
      }
    }
    return pt;
  }

  toPixel(q) { return { x: this.xOfIndex(this.indexOfTime(q.time)), y: this.yOfPrice(q.price) }; }

  boxOf(d) { return drawingBox(this, d); }
  tradeUnder(x, y) { return ov.tradeUnder(this, x, y); }
  newsFlagAt(x, y) { return ov.newsFlagAt(this, x, y); }
  levelOf(p, what) { return ov.levelOf(this, p, what); }

  // ---- colours and text ----

  colour(name) {
    let v = this._colour.get(name);
    if (v !== undefined) return v;
    v = '';
    const cs = this._cs;
    if (cs) {
      try { v = cs.getPropertyValue('--chart-' + name.slice(2)).trim() || cs.getPropertyValue(name).trim(); } catch { v = ''; }
    }
    this._colour.set(name, v);
    return v;
  }

  // Reading ctx.font back serialises the font on every call, so each context keeps the font last
  // set on it; a ctx.restore() can put an older font back and a resize resets the context, so both
  // forget it (restoreCtx, _forgetFonts), as does every full paint.
  font(ctx, px, family) {
    const f = px + 'px ' + (this.colour(family === 'ui' ? '--ui' : '--mono') || (family === 'ui' ? 'sans-serif' : 'monospace'));
    if (ctx.__font !== f) { ctx.font = f; ctx.__font = f; }
    this._font = f;
    return f;
  }

  restoreCtx(ctx) { ctx.restore(); ctx.__font = ''; }
  _forgetFonts() { this._font = ''; if (this.ctx) this.ctx.__font = ''; if (this._topCtx) this._topCtx.__font = ''; }

  // Text widths cached per font; digits share one width in the mono font, so numbers are measured
  // once per length rather than once per value.
  textWidth(ctx, text) {
    const f = this._font;
    const key = f + '\u0000' + (f.includes('px ' + this.colour('--mono')) ? String(text).replace(/[0-9]/g, '0') : text);
    let w = this._textW.get(key);
    if (w === undefined) {
      w = ctx.measureText(String(text)).width || 0;
      if (this._textW.size > 4000) this._textW.clear();
      this._textW.set(key, w);
    }
    return w;
  }

  // ---- zoom and pan ----

  zoomAt(factor, x) {
    const dir = factor > 1 ? 1 : -1;
    if (this._bank !== 0 && Math.sign(this._bank) !== dir) { this._bank += dir; return; }
    const count = this.count;
    let after = clamp(Math.round(count * factor), MIN_COUNT, MAX_COUNT);
    if (after === count) { this._bank += dir; return; }
    const atLimit = (v) => v === MIN_COUNT || v === MAX_COUNT;
    if (atLimit(after) && !atLimit(count)) this._remembered = count;
    else if (atLimit(count) && this._remembered != null) { after = this._remembered; this._remembered = null; }
    const n = this.all.length;
    this.offset = this.clampOffset(this.offset);
    const fi = x == null ? NaN : this.indexOfX(x);
    if (x != null && x >= 0 && x <= this.plotW && this.plotW > 0 && fi >= -0.5 && fi < n - 0.5 && this.offset !== 0) {
      const u = x / this.plotW;
      const first = fi + 0.5 - u * (after + this.marginFor(after));
      this.count = after;
      this.offset = this.clampOffset(n - (first + after));
    } else {
      this.count = after;
    }
    if (this.onZoom) this.onZoom(this.count);
    if (this.onPan) this.onPan(this.offset);
    this.draw();
  }

  // ---- the frame ----

  invalidate(level = 2) {
    if (level > this._queued) this._queued = level;
    if (this._raf) return;
    const raf = globalThis.requestAnimationFrame;
    if (!raf) { this._flush(); return; }
    this._raf = raf(() => this._flush());
  }

  // Paints now what was asked for the next frame: the repaint hub, inside its own frame, lets a
  // chart asked by the panel it just drew paint in that same frame rather than the one after.
  flush() {
    if (!this._queued) return;
    if (this._raf && globalThis.cancelAnimationFrame) globalThis.cancelAnimationFrame(this._raf);
    this._flush();
  }

  _flush() {
    this._raf = 0;
    const q = this._queued;
    this._queued = 0;
    if (q >= 2) this.draw();
    else if (q === 1) { if (this._topCtx) this._paintTop(); else this.draw(); }
  }

  _resize() {
    const c = this.canvas;
    const w = c.clientWidth || 0, h = c.clientHeight || 0;
    const dpr = globalThis.devicePixelRatio || 1;
    this.w = w; this.h = h; this.dpr = dpr;
    if (!w || !h) return false;
    const bw = Math.round(w * dpr), bh = Math.round(h * dpr);
    const s = this._sized;
    if (s.w !== bw || s.h !== bh || c.width !== bw || c.height !== bh || s.dpr !== dpr) {
      c.width = bw; c.height = bh;
      s.w = bw; s.h = bh; s.dpr = dpr;
      this._forgetFonts();
      this._textW.clear();
      this._rect = null;
      const top = this._top;
      if (top) {
        top.width = bw; top.height = bh;
        this._topInked = false;
        top.style.left = c.offsetLeft + 'px'; top.style.top = c.offsetTop + 'px';
        top.style.width = w + 'px'; top.style.height = h + 'px';
      }
    }
    return true;
  }

  draw() {
    if (this._raf && globalThis.cancelAnimationFrame) { globalThis.cancelAnimationFrame(this._raf); this._raf = 0; this._queued = 0; }
    const ctx = this.ctx;
    if (!this.canvas || !ctx) return;
    if (!this._resize()) return;
    if (!this._cs && globalThis.getComputedStyle && globalThis.document) this._cs = globalThis.getComputedStyle(globalThis.document.documentElement);
    this._colour.clear();
    this._forgetFonts();
    try {
      this._paintBase(ctx);
    } finally {
      ctx.setTransform(1, 0, 0, 1, 0, 0);
    }
    this._paintTop();
    if (this.onDrew) this.onDrew();
  }

  _layout() {
    const c = this.columns();
    const n = c.n;
    this.offset = this.clampOffset(this.offset);
    this.count = clamp(Math.round(this.count) || 160, MIN_COUNT, MAX_COUNT);
    this.vEnd = Math.max(1, n - this.offset);
    if (this.vEnd > n) this.vEnd = n;
    this.vStart = Math.max(0, this.vEnd - this.count);
    this.margin = this.marginFor(this.count);
    this.perBar = this.plotW / (this.count + this.margin);
    // The series are placed from global bar 0 and moved by whole device pixels, so a window moved
    // by some bars moves every bar's pixels alike and a kept bitmap of them can be shifted.
    this._pbDev = this.perBar * this.dpr;
    this._org = Math.round(this.vStart * this._pbDev);
    let vol = false;
    for (let i = this.vStart; i < this.vEnd; i++) if (c.v[i] > 0) { vol = true; break; }
    this.hasVolume = vol;
  }

  _layoutPanes(nPanes) {
    const h = this.h;
    const avail = h - BOTTOM_AXIS;
    // The price pane keeps at least half the chart's height: the panes share what is left above
    // the time scale, however many there are.
    const total = nPanes ? Math.min(nPanes * PANE_HEIGHT, Math.max(0, h / 2 - BOTTOM_AXIS)) : 0;
    const slot = nPanes ? total / nPanes : 0;
    this.slotTop = avail - total;
    this.main.top = PAD_TOP;
    this.main.bottom = (nPanes ? this.slotTop : avail) - PAD_BOTTOM;
    const list = [];
    for (let k = 0; k < nPanes; k++) {
      const st = this.slotTop + k * slot, sb = st + slot;
      list.push({ top: st + 8, bottom: sb - 8, slotTop: st, slotBottom: sb, lo: 0, hi: 1, label: '', entry: null });
    }
    this.panes = list;
    this.mainLimit = nPanes ? list[0].top - 14 : avail;
  }

  _fitMain() {
    const c = this.columns();
    const o = this.type === 'heikin' ? this.heikin() : c;
    let lo = Infinity, hi = -Infinity;
    const L = o.l, H = o.h;
    for (let i = this.vStart; i < this.vEnd; i++) { if (L[i] < lo) lo = L[i]; if (H[i] > hi) hi = H[i]; }
    if (this._drag && this._drag.kind === 'line' && this._frozen) {
      this.main.lo = this._frozen.lo; this.main.hi = this._frozen.hi;
      return;
    }
    const extra = this._overlayValues;
    extra.length = 0;
    ov.tradeValues(this, extra);
    panes.overlayValues(this, extra);
    const r = fitRange(lo, hi, extra, this.priceZoom, this.priceLine, this.point);
    this.main.lo = r.lo; this.main.hi = r.hi;
    this._frozen = { lo: r.lo, hi: r.hi };
  }

  _paintBase(ctx) {
    const w = this.w, h = this.h, dpr = this.dpr;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.globalAlpha = 1;
    ctx.setLineDash(EMPTY);
    ctx.fillStyle = this.colour('--bg') || '#0d0f12';
    ctx.fillRect(0, 0, w, h);
    this.plotW = Math.max(0, w - RIGHT_AXIS);
    this._flags.length = 0;
    if (this.plotW < 24) { this._empty = true; return; }
    const all = this.all;
    if (!all.length) {
      this._empty = true;
      this._layoutPanes(0);
      if (this.waiting) {
        this.font(ctx, 12, 'ui');
        ctx.fillStyle = this.colour('--dim') || '#888';
        ctx.textAlign = 'center'; ctx.textBaseline = 'middle';
        ctx.fillText(t('Fetching the candles'), (w - RIGHT_AXIS) / 2, (h - BOTTOM_AXIS) / 2);
      }
      return;
    }
    this._empty = false;
    this._layout();
    this._built = panes.build(this);
    if (this.onIndicatorsBuilt) this.onIndicatorsBuilt();
    this._layoutPanes(this._built.panes.length);
    for (let k = 0; k < this.panes.length; k++) panes.fitPane(this, this.panes[k], this._built.panes[k]);
    this._fitMain();

    ov.paintSessions(this, ctx);
    this._paintGrid(ctx);
    for (const e of this._built.overlays) panes.paintInMain(this, ctx, e);

    const clipH = this.panes.length ? this.slotTop : h - BOTTOM_AXIS;
    ctx.save();
    ctx.beginPath(); ctx.rect(0, 0, w, clipH); ctx.clip();
    const barsView = this._barsView();
    this._layers.bars.lay(this, ctx, this._barsKey(clipH, !barsView), 0, clipH, (lc, a, b) => {
      lc.save();
      lc.beginPath(); lc.rect(0, 0, w, clipH); lc.clip();
      try { this._paintBars(lc, a, b); } finally { lc.restore(); }
    }, 'ltr', barsView);
    ov.paintTrades(this, ctx);
    this.restoreCtx(ctx);

    // a pane's clip reaches a few pixels above its slot and below the last one
    if (this.panes.length) {
      // as the frame's own context would write the labels: its direction once set, else the page's
      const dir = ctx.direction && ctx.direction !== 'inherit' ? ctx.direction : this._direction();
      const view = this._panesView(ctx);
      this._layers.panes.lay(this, ctx, this._panesKey(!view) + '|' + dir, this.slotTop - 8, h, (lc, a, b) => { for (const p of this.panes) panes.paintPane(this, lc, p, a, b); }, dir, view);
    }
    ov.paintBidAsk(this, ctx);
    if (this.opts.news && !this.blind) ov.paintNews(this, ctx);
    if (this.drawings) { paintDrawings(this, ctx); paintMagnet(this, ctx); }
    this._paintPriceScale(ctx);
    ctx.save();
    ctx.beginPath(); ctx.rect(0, 0, this.plotW, clipH); ctx.clip();
    ov.paintTradeLabels(this, ctx);
    this.restoreCtx(ctx);
    this._paintTimeScale(ctx);
  }

  // What the main series' bitmap was painted from: the data, the window, the scale, the look.
  _barsKey(clipH, withWindow) {
    const m = this.main;
    const look = this.type === 'line' ? this.colour('--accent') : JSON.stringify(candleStyle(this.opts, (n) => this.colour(n)));
    return [withWindow ? this._dataVer : '', withWindow ? this.vStart : '', withWindow ? this.vEnd : '', this.type, this.perBar, this.dpr, this.w, this.h, m.top, m.bottom, m.lo, m.hi, clipH, look].join('|');
  }

  // The window of the main series and the values each of its bars is painted from; null when the
  // series is a smoothed stroke, whose pixels a shift by whole pixels does not keep exactly.
  _barsView() {
    if (this.type === 'line' && this._pbDev >= 1) return null;
    const c = this.columns();
    const src = this.type === 'heikin' ? this.heikin() : c;
    const from = this.vStart, to = this.vEnd, n = to - from;
    const s = this._scratch;
    if (!s.sig || s.sig.length < n * 5) s.sig = new Float64Array(Math.max(64, n * 10));
    const sig = s.sig, O = src.o, H = src.h, L = src.l, C = src.c, F = c.f;
    for (let j = 0, i = from; i < to; i++, j += 5) { sig[j] = O[i]; sig[j + 1] = H[i]; sig[j + 2] = L[i]; sig[j + 3] = C[i]; sig[j + 4] = F[i]; }
    const dpr = this.dpr;
    // a bar's ink: its body or ticks, a wick, a line's segments to its neighbours
    const reach = Math.ceil(this._pbDev + 12 * dpr) + 2;
    return { start: from, end: to, org: this._org, pb: this._pbDev, reach, sig, stride: 5, fixed: null };
  }

  // What the panes' bitmap was painted from: per pane its drawn look, place, range and label.
  _panesKey(withWindow) {
    const parts = [withWindow ? this._dataVer : '', withWindow ? this.vStart : '', withWindow ? this.vEnd : '', this.perBar, this.dpr, this.w, this.h, this.plotW,
      this.colour('--line'), this.colour('--dim'), this.colour('--faint'), this.colour('--ui'), this.colour('--mono'), fontsKey()];
    for (const p of this.panes) {
      const e = p.entry;
      parts.push(withWindow ? idOf(e.look) : panes.lookKey(e.look), e.noVolume ? t('This instrument has no volume over this stretch') : '', p.top, p.bottom, p.slotTop, p.lo, p.hi, p.label);
    }
    return parts.join('|');
  }

  // The panes' window: the values every bar is painted from, and the labels, which stand still. Only
  // dense panes keep their bitmap across a move: there every series is whole-pixel rectangles, while
  // a smoothed stroke's pixels are not kept exactly by a shift.
  _panesView(ctx) {
    const lists = [];
    if (this._pbDev >= 1) return null;
    for (const p of this.panes) if (!panes.paneSeries(p, lists)) return null;
    const from = this.vStart, to = this.vEnd, n = to - from, st = lists.length;
    if (!st) return null;
    const s = this._scratch;
    if (!s.psig || s.psig.length < n * st) s.psig = new Float64Array(Math.max(64, n * st * 2));
    const sig = s.psig;
    for (let k = 0; k < st; k++) {
      const vals = lists[k];
      for (let i = from, q = k; i < to; i++, q += st) { const v = vals[i]; sig[q] = v == null ? NaN : +v; }
    }
    const dpr = this.dpr;
    this.font(ctx, 10, 'mono');
    let labels = 0;
    for (const p of this.panes) labels = Math.max(labels, this.textWidth(ctx, p.label));
    const fixed = [[0, Math.ceil((6 + labels + 4) * dpr)]];
    const reach = Math.ceil(this._pbDev + 12 * dpr) + 2;
    return { start: from, end: to, org: this._org, pb: this._pbDev, reach, sig, stride: st, fixed };
  }

  _direction() {
    try { return (globalThis.getComputedStyle && this.canvas && globalThis.getComputedStyle(this.canvas).direction) || 'ltr'; } catch { return 'ltr'; }
  }

  _paintGrid(ctx) {
    const plotW = this.plotW, h = this.h;
    const m = this.main;
    const c = this.columns();
    if (this.opts.grid) {
      ctx.strokeStyle = this.colour('--line') || '#222';
      ctx.lineWidth = 1;
      ctx.beginPath();
      const step = niceStep(m.lo, m.hi, Math.max(2, (m.bottom - m.top) / 46), 1);
      if (step) for (let k = Math.ceil(m.lo / step); k * step <= m.hi; k++) {
        const y = Math.round(this.yOfPrice(k * step)) + 0.5;
        if (y > m.bottom + PAD_BOTTOM) continue;
        ctx.moveTo(0, y); ctx.lineTo(plotW, y);
      }
      const byMonth = this.perBar < 9;
      const utc = this._utcParts();
      const p = GRID_P;
      let prevKey = NaN, lastX = -Infinity;
      const bottom = h - BOTTOM_AXIS;
      for (let i = this.vStart; i < this.vEnd; i++) {
        if (byMonth) this._clock.parts(c.t[i], utc, p); else this._clock.dayParts(c.t[i], utc, p);
        const key = byMonth ? p.month : p.day;
        if (i === this.vStart || key !== prevKey) {
          const x = this.xOfIndex(i);
          if (i === this.vStart || x - lastX >= 52) {
            const xr = Math.round(x) + 0.5;
            ctx.moveTo(xr, 0); ctx.lineTo(xr, bottom);
            lastX = x;
          }
        }
        prevKey = key;
      }
      ctx.stroke();
    }
    if (this.opts.daySep) ov.paintDaySeps(this, ctx);
  }

  _utcParts() { return this.period >= 86400 && !daysCut(); }

  // Paints the bars FROM to TO of the view (all of it when not given) at their anchored places.
  _paintBars(ctx, from = this.vStart, to = this.vEnd) {
    const c = this.columns();
    if (to <= from) return;
    const org = this._org;
    const m = this.main;
    const k = (m.bottom - m.top) / (m.hi - m.lo);
    if (!Number.isFinite(k)) return;
    if (this.type === 'line') {
      const ink = this.colour('--accent') || '#4c8dff';
      const Y = (v) => m.top + (m.hi - v) * k;
      if (this.perBar * this.dpr < 1) { ctx.fillStyle = ink; fillDenseLine(ctx, c.c, from, to, this.perBar, this.dpr, Y, 1.5, org); return; }
      ctx.strokeStyle = ink;
      ctx.lineWidth = 1.5;
      ctx.lineJoin = this.perBar * this.dpr < 2 ? 'bevel' : 'round';
      ctx.beginPath();
      tracePath(ctx, c.c, from, to, this.perBar, this.dpr, Y, org);
      ctx.stroke();
      return;
    }
    const src = this.type === 'heikin' ? this.heikin() : c;
    const dpr = this.dpr;
    // Bitmap pixels from here: integer rectangles, wick and body widths of one parity so the wick
    // sits in the body's middle at every device pixel ratio.
    const tx = this._layerTx || 0;
    ctx.setTransform(1, 0, 0, 1, tx, 0);
    const kb = k * dpr, yb0 = (m.top + m.hi * k) * dpr;
    const pb = this.perBar * dpr;
    const O = src.o, H = src.h, L = src.l, C = src.c, F = c.f;
    const st = candleStyle(this.opts, (n) => this.colour(n));
    if (this.type === 'bar') {
      const tick = Math.max(1, Math.round(Math.max(1, Math.min(0.34 * this.perBar, 5)) * dpr));
      const lw = Math.max(1, Math.round(dpr));
      // Below three device pixels a slot has no room for ticks beside its bar (they would land on
      // the neighbours), and bars sharing a pixel column merge into one rectangle per side.
      const ticks = pb >= 3;
      for (let side = 0; side < 2; side++) {
        ctx.fillStyle = side ? st.down.body : st.up.body;
        let cl = NaN, ct = 0, cb = 0;
        for (let i = from; i < to; i++) {
          const down = C[i] < O[i];
          if (down !== (side === 1)) continue;
          const xl = Math.round((i + 0.5) * pb - org - lw / 2);
          const yh = Math.round(yb0 - H[i] * kb), yl = Math.max(yh + lw, Math.round(yb0 - L[i] * kb));
          if (ticks) {
            ctx.fillRect(xl, yh, lw, yl - yh);
            const yo = Math.round(yb0 - O[i] * kb - lw / 2), yc = Math.round(yb0 - C[i] * kb - lw / 2);
            ctx.fillRect(xl - tick, yo, tick, lw);
            ctx.fillRect(xl + lw, yc, tick, lw);
            continue;
          }
          if (xl === cl) { if (yh < ct) ct = yh; if (yl > cb) cb = yl; continue; }
          if (!Number.isNaN(cl)) ctx.fillRect(cl, ct, lw, cb - ct);
          cl = xl; ct = yh; cb = yl;
        }
        if (!Number.isNaN(cl)) ctx.fillRect(cl, ct, lw, cb - ct);
      }
      ctx.setTransform(dpr, 0, 0, dpr, tx, 0);
      return;
    }
    const n = to - from;
    const s = this._scratch;
    s.wl = growI32(s.wl, n); s.wt = growI32(s.wt, n); s.wh = growI32(s.wh, n);
    s.bl = growI32(s.bl, n); s.bt = growI32(s.bt, n); s.bh = growI32(s.bh, n); s.bw = growI32(s.bw, n);
    s.side = s.side && s.side.length >= n ? s.side : new Uint8Array(Math.max(64, n * 2));
    const ww = Math.max(1, Math.round(st.wickWidth * dpr));
    const bodyCss = bodyWidthOf(this.perBar, st.bodyFraction);
    const withBody = bodyCss >= 2.5;
    let bwb = Math.max(1, Math.round(bodyCss * dpr));
    if ((bwb - ww) & 1) bwb += bwb > ww ? -1 : 1;
    const half = (bwb - ww) / 2;
    for (let j = 0; j < n; j++) {
      const i = from + j;
      const wl = Math.round((i + 0.5) * pb - org - ww / 2);
      const yh = Math.round(yb0 - H[i] * kb), yl = Math.round(yb0 - L[i] * kb);
      s.wl[j] = wl; s.wt[j] = yh; s.wh[j] = Math.max(1, yl - yh);
      const up = C[i] >= O[i];
      s.side[j] = (up ? 0 : 1) | (F[i] ? 2 : 0);
      if (withBody) {
        const y1 = Math.round(yb0 - (up ? C[i] : O[i]) * kb), y2 = Math.round(yb0 - (up ? O[i] : C[i]) * kb);
        s.bl[j] = wl - half; s.bt[j] = y1; s.bh[j] = Math.max(1, y2 - y1);
      }
    }
    const edgePx = Math.max(1, Math.round(dpr));
    const paintSide = (sd, alpha, only) => {
      const look = sd ? st.down : st.up;
      ctx.globalAlpha = alpha;
      ctx.fillStyle = look.wick;
      // Wicks of one side sharing a device pixel column are merged into one rectangle: above one
      // bar per pixel this keeps the rectangles to the plot's width.
      let cl = NaN, ct = 0, cb = 0;
      for (let j = 0; j < n; j++) {
        if ((s.side[j] & 1) !== sd || (only < 0 ? s.side[j] & 2 : j !== only)) continue;
        const l = s.wl[j], tp = s.wt[j], bt = tp + s.wh[j];
        if (l === cl) { if (tp < ct) ct = tp; if (bt > cb) cb = bt; continue; }
        if (!Number.isNaN(cl)) ctx.fillRect(cl, ct, ww, cb - ct);
        cl = l; ct = tp; cb = bt;
      }
      if (!Number.isNaN(cl)) ctx.fillRect(cl, ct, ww, cb - ct);
      if (!withBody) return;
      if (!look.hollow) {
        ctx.fillStyle = look.body;
        for (let j = 0; j < n; j++) if ((s.side[j] & 1) === sd && (only < 0 ? !(s.side[j] & 2) : j === only)) ctx.fillRect(s.bl[j], s.bt[j], bwb, s.bh[j]);
      }
      if (look.hollow || look.edge !== look.body) {
        ctx.strokeStyle = look.edge;
        ctx.lineWidth = edgePx;
        ctx.beginPath();
        const inset = edgePx / 2;
        for (let j = 0; j < n; j++) if ((s.side[j] & 1) === sd && (only < 0 ? !(s.side[j] & 2) : j === only)) ctx.rect(s.bl[j] + inset, s.bt[j] + inset, Math.max(0, bwb - edgePx), Math.max(0, s.bh[j] - edgePx));
        ctx.stroke();
      }
    };
    paintSide(0, 1, -1);
    paintSide(1, 1, -1);
    // A forming bar is painted apart at 0.75 so it reads as not yet closed; only one bar can be under way
    // per slot, but a tail array may hold several.
    for (let j = 0; j < n; j++) if (s.side[j] & 2) paintSide(s.side[j] & 1, 0.75, j);
    ctx.globalAlpha = 1;
    ctx.setTransform(dpr, 0, 0, dpr, tx, 0);
  }

  _paintPriceScale(ctx) {
    const w = this.w, h = this.h, plotW = this.plotW, m = this.main;
    ctx.globalAlpha = 1;
    ctx.setLineDash(EMPTY);
    ctx.fillStyle = this.colour('--panel') || '#15181d';
    ctx.fillRect(plotW, 0, w - plotW, h);
    ctx.strokeStyle = this.colour('--line') || '#333';
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(Math.round(plotW) + 0.5, 0); ctx.lineTo(Math.round(plotW) + 0.5, h);
    ctx.moveTo(0, Math.round(h - BOTTOM_AXIS) + 0.5); ctx.lineTo(w, Math.round(h - BOTTOM_AXIS) + 0.5);
    ctx.stroke();
    this.font(ctx, 10, 'mono');
    ctx.fillStyle = this.colour('--dim') || '#999';
    ctx.textAlign = 'left'; ctx.textBaseline = 'middle';
    const step = niceStep(m.lo, m.hi, Math.max(2, (m.bottom - m.top) / 46), 1);
    const lim = this.panes.length ? this.slotTop : h - BOTTOM_AXIS;
    if (step) for (let k = Math.ceil(m.lo / step); k * step <= m.hi; k++) {
      const y = this.yOfPrice(k * step);
      if (y < 4 || y > lim - 4) continue;
      ctx.fillText(this.fmt(k * step), plotW + 6, y);
    }
    for (const p of this.panes) panes.paintPaneScale(this, ctx, p);
    const pl = this.priceLine;
    if (pl) {
      const y = this.yOfPrice(pl);
      if (y >= 0 && y <= this.mainLimit) {
        const acc = this.colour('--accent') || '#4c8dff';
        const yr = Math.round(y) + 0.5;
        ctx.strokeStyle = acc; ctx.setLineDash(DASH_2_3);
        ctx.beginPath(); ctx.moveTo(0, yr); ctx.lineTo(plotW, yr); ctx.stroke();
        ctx.setLineDash(EMPTY);
        ctx.fillStyle = acc;
        ctx.fillRect(plotW + 1, Math.round(y - 8), w - plotW - 1, 16);
        ctx.fillStyle = '#1a1206';
        ctx.fillText(this.fmt(pl), plotW + 6, y);
      }
    }
  }

  _paintTimeScale(ctx) {
    const h = this.h, plotW = this.plotW;
    const top = h - BOTTOM_AXIS + 5;
    ctx.textAlign = 'center'; ctx.textBaseline = 'top';
    if (this.blind) {
      const ui = this.colour('--ui') || 'sans-serif';
      ctx.font = '10px Vazirmatn, ' + ui; this._font = ctx.font; ctx.__font = '';
      ctx.fillStyle = this.colour('--faint') || '#777';
      ctx.fillText(t('— dates hidden —'), plotW / 2, top);
      return;
    }
    this.font(ctx, 10, 'mono');
    const c = this.columns();
    const from = this.vStart, to = this.vEnd, n = to - from;
    const s = this._scratch;
    s.mi = growI32(s.mi, n * 2); s.mk = s.mk && s.mk.length >= n * 2 ? s.mk : new Uint8Array(Math.max(128, n * 4));
    const utc = this._utcParts();
    const cand = markCandidates(c.t, from, to, this.period, this.perBar, this._clock, utc, s.mi, s.mk);
    s.kept = s.kept && s.kept.length >= cand * 3 ? s.kept : new Float64Array(Math.max(192, cand * 6));
    let kept = 0;
    const dim = this.colour('--dim') || '#aaa', faint = this.colour('--faint') || '#777';
    const rtl = document_rtl();
    if (rtl) ctx.direction = 'rtl';
    const p = TIME_P;
    for (let k = 0; k < cand; k++) {
      const i = s.mi[k];
      const x = this.xOfIndex(i);
      let ok = true;
      for (let q = 0; q < kept; q += 3) if (Math.abs(s.kept[q] - x) < 46) { ok = false; break; }
      if (!ok) continue;
      this._clock.parts(c.t[i], utc, p);
      const kind = s.mk[k];
      const text = kind === 2 ? timeForm(p) : kind === 3 ? monthForm(p) : dateForm(p);
      const tw = this.textWidth(ctx, text);
      // 46 px between centres is too little for a month and its year, so a mark also keeps its
      // whole text clear of every kept one.
      const a = x - tw / 2 - LABEL_GAP, b = x + tw / 2 + LABEL_GAP;
      for (let q = 0; q < kept; q += 3) if (a < s.kept[q + 2] && b > s.kept[q + 1]) { ok = false; break; }
      if (!ok) continue;
      s.kept[kept++] = x; s.kept[kept++] = a; s.kept[kept++] = b;
      if (x - tw / 2 < 0 || x + tw / 2 > plotW) continue;
      ctx.fillStyle = kind === 1 && this.period < 86400 ? dim : faint;
      ctx.fillText(text, x, top);
    }
    if (rtl) ctx.direction = 'ltr';
  }

  // ---- the top layer: crosshair and read-outs ----

  _paintTop() {
    const top = this._topCtx;
    const ctx = top || this.ctx;
    if (!ctx) return;
    const dpr = this.dpr;
    // An untouched top layer is left alone: clearing it would make the compositor take it again.
    if (top && this._topInked) { top.setTransform(1, 0, 0, 1, 0, 0); top.clearRect(0, 0, this._top.width, this._top.height); this._topInked = false; }
    if (this._empty || !this.w) { if (this.onHover) this.onHover(null); return; }
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    try { this._topInked = this._paintCrosshair(ctx) || this._topInked; } finally { ctx.setTransform(1, 0, 0, 1, 0, 0); }
  }

  hoverBar() {
    const ptr = this._ptr;
    if (!ptr || ptr.x > this.plotW || ptr.x < 0 || ptr.y > this.h - BOTTOM_AXIS || ptr.y < 0) return null;
    const n = this.vEnd - this.vStart;
    if (n <= 0) return null;
    const slot = clamp(Math.floor(ptr.x / this.perBar), 0, n - 1);
    return { index: this.vStart + slot, bar: this.all[this.vStart + slot] };
  }

  _paintCrosshair(ctx) {
    const hb = this.hoverBar();
    if (!hb) { if (this.onHover) this.onHover(null); return false; }
    if (!this.crosshair) { if (this.onHover) this.onHover(hb.bar); return false; }
    const ptr = this._ptr, plotW = this.plotW, h = this.h, w = this.w;
    const x = Math.round(this.xOfIndex(hb.index)) + 0.5, y = Math.round(ptr.y) + 0.5;
    ctx.globalAlpha = 1;
    ctx.strokeStyle = this.colour('--faint') || '#777';
    ctx.lineWidth = 1;
    ctx.setLineDash(DASH_3_3);
    ctx.beginPath();
    ctx.moveTo(x, 0); ctx.lineTo(x, h - BOTTOM_AXIS);
    ctx.moveTo(0, y); ctx.lineTo(plotW, y);
    ctx.stroke();
    ctx.setLineDash(EMPTY);
    const pane = this.paneAt(ptr.y);
    const v = this.priceOfY(ptr.y, pane);
    const text = pane === this.main ? this.fmt(v) : panes.compact(v);
    ctx.fillStyle = this.colour('--panel-2') || '#222';
    ctx.fillRect(plotW + 1, Math.round(ptr.y - 8), w - plotW - 1, 16);
    this.font(ctx, 10, 'mono');
    ctx.fillStyle = this.colour('--text') || '#ddd';
    ctx.textAlign = 'left'; ctx.textBaseline = 'middle';
    ctx.fillText(text, plotW + 6, ptr.y);
    if (!this.blind) {
      const p = this._clock.parts(this.columns().t[hb.index], this._utcParts(), CROSS_P);
      const label = this.period < 86400 ? dateForm(p) + '  ' + timeForm(p) : dateForm(p) + ' ' + String(p.y).padStart(4, '0');
      const bw = this.textWidth(ctx, label) + 12;
      const bx = clamp(x - bw / 2, 0, Math.max(0, plotW - bw));
      ctx.fillStyle = this.colour('--panel-2') || '#222';
      ctx.fillRect(bx, h - BOTTOM_AXIS + 1, bw, 20);
      ctx.fillStyle = this.colour('--text') || '#ddd';
      ctx.textAlign = 'center';
      const rtl = document_rtl();
      if (rtl) ctx.direction = 'rtl';
      ctx.fillText(label, bx + bw / 2, h - BOTTOM_AXIS + 11);
      if (rtl) ctx.direction = 'ltr';
    }
    if (this.onHover) this.onHover(hb.bar);
    return true;
  }

  // ---- input ----

  _install() {
    const c = this.canvas;
    if (!c || typeof c.addEventListener !== 'function') return;
    const doc = globalThis.document;
    if (doc && c.parentNode && doc.createElement) {
      const top = doc.createElement('canvas');
      top.className = 'chart-top';
      top.setAttribute('aria-hidden', 'true');
      top.style.position = 'absolute';
      top.style.pointerEvents = 'none';
      c.parentNode.insertBefore(top, c.nextSibling);
      this._top = top;
      this._topCtx = writesInOrder(top.getContext('2d'));
    }
    if (typeof ResizeObserver !== 'undefined') {
      const ro = new ResizeObserver(() => this.draw());
      try { ro.observe(c, { box: 'device-pixel-content-box' }); } catch { ro.observe(c); }
    }
    if (globalThis.matchMedia) {
      // A move to a screen of another pixel ratio changes no CSS size, so no resize is observed.
      const watch = () => {
        const mq = globalThis.matchMedia(`(resolution: ${globalThis.devicePixelRatio || 1}dppx)`);
        const again = () => { mq.removeEventListener?.('change', again); watch(); this.draw(); };
        mq.addEventListener?.('change', again);
      };
      watch();
    }
    c.style.touchAction = 'none';
    c.addEventListener('wheel', (e) => {
      e.preventDefault();
      const p = this._local(e);
      this.zoomAt(e.deltaY > 0 ? 1.15 : 1 / 1.15, p.x);
    }, { passive: false });
    c.addEventListener('pointerdown', (e) => this._down(e));
    c.addEventListener('pointermove', (e) => { if (!this._drag && !this._pinch) this._move(e); });
    c.addEventListener('pointerleave', (e) => {
      if (e.pointerType !== 'mouse' || this._drag) return;
      this._ptr = null; this._setCursor('');
      this.invalidate(this._needsFull() ? 2 : 1);
    });
    c.addEventListener('contextmenu', (e) => this._contextMenu(e));
    c.addEventListener('auxclick', (e) => { if (e.button === 1) { e.preventDefault(); if (this.onCrosshairKey) this.onCrosshairKey(true); } });
    c.addEventListener('dblclick', (e) => {
      const p = this._local(e);
      if (p.x > this.plotW && p.y < this.h - BOTTOM_AXIS && this.priceZoom !== 1) { this.priceZoom = 1; this.draw(); }
    });
    const win = globalThis.window || globalThis;
    win.addEventListener?.('pointermove', (e) => { if (this._drag || this._pinch) this._move(e); });
    win.addEventListener?.('pointerup', (e) => this._up(e));
    win.addEventListener?.('pointercancel', (e) => this._up(e));
    win.addEventListener?.('scroll', () => { this._rect = null; }, true);
    win.addEventListener?.('resize', () => { this._rect = null; });
  }

  _contextMenu(e) {
    e.preventDefault();
    const d = this.drawings;
    if (d && d.pending) { d.cancel(); if (this.onDrawingChange) this.onDrawingChange(); this.draw(); return; }
    if (this.onContextMenu) this.onContextMenu(e);
  }

  _local(e) {
    if (!this._rect) this._rect = this.canvas.getBoundingClientRect();
    return { x: e.clientX - this._rect.left, y: e.clientY - this._rect.top };
  }

  _setCursor(cur) {
    if (this._cursor === cur || !this.canvas.style) return;
    this._cursor = cur;
    this.canvas.style.cursor = cur;
  }

  _cursorAt(x, y) {
    const d = this.drawings;
    if (d && d.tool !== 'cursor') return 'crosshair';
    if (x > this.plotW || y > this.h - BOTTOM_AXIS) return x > this.plotW && y < this.h - BOTTOM_AXIS ? 'ns-resize' : y > this.h - BOTTOM_AXIS && x <= this.plotW ? 'ew-resize' : 'default';
    if (ov.lineAt(this, x, y)) return 'ns-resize';
    if (ov.newsFlagAt(this, x, y)) return 'pointer';
    if (d && y < this.mainLimit && d.hit(x, y, (q) => this.toPixel(q))) return 'move';
    return 'grab';
  }

  _needsFull() { return this._toolFollows() || !!this._hoverLine; }

  // A drawing tool in hand paints at the pointer (its preview, the magnet) in the base.
  _toolFollows() {
    const d = this.drawings;
    return !!(d && (d.tool !== 'cursor' || d.pending));
  }

  _down(e) {
    if (e.button === 1) { e.preventDefault(); return; }
    if (e.button !== 0 && e.pointerType === 'mouse') return;
    const p = this._local(e);
    if (e.pointerType !== 'mouse') {
      try { this.canvas.setPointerCapture(e.pointerId); } catch (err) { log.noted('chart', 'a synthetic touch has no pointer to capture', err); }
      this._touches.set(e.pointerId, p);
      if (this._touches.size >= 2) {
        const [a, b] = [...this._touches.values()];
        this._drag = null;
        this._pinch = { d0: Math.hypot(a.x - b.x, a.y - b.y) || 1, c0: this.count };
        return;
      }
    }
    if (this._empty) return;
    this._ptr = p;
    const x = p.x, y = p.y, h = this.h, plotW = this.plotW;
    if (x > plotW && y < h - BOTTOM_AXIS) { this._drag = { kind: 'yzoom', y0: y, z0: this.priceZoom }; this._setCursor('ns-resize'); return; }
    if (y >= h - BOTTOM_AXIS) {
      if (x > plotW) return;
      this._bank = 0;
      this._drag = { kind: 'xzoom', x0: x, c0: this.count };
      this._setCursor('ew-resize');
      return;
    }
    const d = this.drawings;
    if (d && d.tool !== 'cursor') {
      if (y >= this.mainLimit) return;
      const pt = this.pointAt(x, y);
      d.click(pt.time, pt.price);
      this._drag = { kind: 'place', x0: x, y0: y };
      if (this.onDrawingChange) this.onDrawingChange();
      if (d.selected && this.onDrawingSelect) this.onDrawingSelect(d.selected);
      this.draw();
      return;
    }
    const flag = ov.newsFlagAt(this, x, y);
    if (flag) { if (this.onNews) this.onNews(flag.event, e.clientX, e.clientY); return; }
    const line = ov.lineAt(this, x, y);
    if (line) {
      this._drag = { kind: 'line', ...line, y0: y, value: line.value };
      this._setCursor('ns-resize');
      this.draw();
      return;
    }
    if (d && y < this.mainLimit) {
      const toPx = (q) => this.toPixel(q);
      const hit = d.hit(x, y, toPx);
      if (hit && hit !== d.selected) {
        d.select(hit);
        if (this.onDrawingSelect) this.onDrawingSelect(hit);
        this.draw();
        return;
      }
      if (hit) {
        let anchor = -1;
        hit.points.forEach((q, i) => { const px = toPx(q); if (anchor < 0 && Math.abs(px.x - x) <= 6 && Math.abs(px.y - y) <= 6) anchor = i; });
        this._drag = { kind: 'shape', d: hit, anchor, x0: x, y0: y, started: false };
        return;
      }
      if (d.selected) { d.select(null); if (this.onDrawingSelect) this.onDrawingSelect(null); }
    }
    this._drag = { kind: 'pan', x0: x, o0: this.offset };
    this._setCursor('grabbing');
    this.draw();
  }

  _move(e) {
    const p = this._local(e);
    if (e.pointerType !== 'mouse' && this._touches.has(e.pointerId)) this._touches.set(e.pointerId, p);
    if (this._pinch) {
      if (this._touches.size < 2) return;
      const [a, b] = [...this._touches.values()];
      const dist = Math.hypot(a.x - b.x, a.y - b.y) || 1;
      const want = (this._pinch.c0 * this._pinch.d0) / dist;
      this._bank = 0; this._remembered = null;
      if (want < MIN_COUNT || want > MAX_COUNT) { this._pinch = { d0: dist, c0: this.count }; return; }
      const f = want / this.count;
      if (Math.abs(f - 1) > 0.03) this.zoomAt(f, (a.x + b.x) / 2);
      return;
    }
    this._ptr = p;
    const x = p.x, y = p.y;
    const g = this._drag;
    if (!g) {
      const d = this.drawings;
      if (d && d.pending) { const pt = this.pointAt(x, y); d.hover(pt.time, pt.price); }
      const was = this._hoverLine;
      const line = x <= this.plotW && y < this.mainLimit ? ov.lineAt(this, x, y) : null;
      this._hoverLine = line;
      this._setCursor(this._cursorAt(x, y));
      const changed = (was && was.item) !== (line && line.item) || (was && was.what) !== (line && line.what);
      // the line under the pointer is drawn bolder: only a change of that line repaints the base
      this.invalidate(changed || this._toolFollows() ? 2 : 1);
      return;
    }
    switch (g.kind) {
      case 'yzoom': this.priceZoom = clamp(g.z0 * Math.exp((g.y0 - y) / 180), 0.15, 12); break;
      case 'xzoom': {
        const c = clamp(Math.round(g.c0 * Math.exp(-(x - g.x0) / 180)), MIN_COUNT, MAX_COUNT);
        if (c !== this.count) { this.count = c; if (this.onZoom) this.onZoom(c); }
        break;
      }
      case 'pan': {
        const moved = Math.round((g.x0 - x) / this.perBar);
        if (moved !== 0) {
          const off = this.clampOffset(g.o0 - moved);
          if (off !== this.offset) { this.offset = off; if (this.onPan) this.onPan(off); }
        }
        break;
      }
      case 'line': g.value = Math.round(this.priceOfY(y)); break;
      case 'place': {
        const d = this.drawings;
        if (d && d.pending) { const pt = this.pointAt(x, y); d.hover(pt.time, pt.price); }
        break;
      }
      case 'shape': {
        if (!g.started) {
          if (Math.hypot(x - g.x0, y - g.y0) <= DRAG_SLOP) return;
          g.started = true;
          g.fi = this.indexOfX(x); g.price = this.priceOfY(y);
          g.orig = g.d.points.map((q) => ({ i: this.indexOfTime(q.time), price: q.price }));
        }
        if (g.anchor >= 0) {
          const pt = this.pointAt(x, y);
          this.drawings.moveAnchor(g.d, g.anchor, pt.time, pt.price);
        } else {
          const di = this.indexOfX(x) - g.fi, dp = this.priceOfY(y) - g.price;
          g.d.points = g.orig.map((q) => ({ time: this.timeOfIndex(q.i + di), price: q.price + dp }));
        }
        break;
      }
      default: break;
    }
    this.invalidate(2);
  }

  _up(e) {
    if (e && e.pointerType !== 'mouse' && this._touches.has(e.pointerId)) {
      this._touches.delete(e.pointerId);
      if (this._pinch) {
        if (this._touches.size < 2) { this._pinch = null; this._drag = null; }
        return;
      }
    }
    const g = this._drag;
    if (!g) {
      if (e && e.pointerType && e.pointerType !== 'mouse' && this._touches.size === 0 && this._ptr) { this._ptr = null; this.draw(); }
      return;
    }
    this._drag = null;
    const p = e && e.clientX != null ? this._local(e) : this._ptr;
    if (g.kind === 'line') {
      const moved = p ? Math.abs(p.y - g.y0) : 0;
      if (!(g.ghost && moved <= DRAG_SLOP) && this.onLineMoved) this.onLineMoved(g.item, g.what, g.value);
    } else if (g.kind === 'place') {
      const d = this.drawings;
      if (d && d.pending && d.pending.points.length === 1 && p && Math.hypot(p.x - g.x0, p.y - g.y0) > 3 * DRAG_SLOP) {
        const pt = this.pointAt(p.x, p.y);
        d.click(pt.time, pt.price);
        if (this.onDrawingChange) this.onDrawingChange();
        if (d.selected && this.onDrawingSelect) this.onDrawingSelect(d.selected);
      }
    } else if (g.kind === 'shape' && g.started) {
      if (this.onDrawingChange) this.onDrawingChange();
    }
    if (e && e.pointerType && e.pointerType !== 'mouse' && this._touches.size === 0) this._ptr = null;
    this._setCursor(this._ptr ? this._cursorAt(this._ptr.x, this._ptr.y) : 'crosshair');
    this.draw();
  }
}

const DASH_2_3 = Object.freeze([2, 3]);
const DASH_3_3 = Object.freeze([3, 3]);
const GRID_P = {}, TIME_P = {}, CROSS_P = {};
function document_rtl() {
  const doc = globalThis.document;
  return !!(doc && doc.documentElement && doc.documentElement.getAttribute('lang') === 'fa');
}
