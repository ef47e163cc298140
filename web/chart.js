// Stand-in for the chart until the chart issue lands: a plain candle view with price and time
// scales, drawn from the theme's tokens, with the fields and callbacks other modules set.
import { t } from './i18n.js';
export { pathNoise, drawnPath } from './replay.js';

export const DEFAULT_OPTS = { grid: true, bidask: false, news: true, magnet: false, volume: false, hollowUp: false, hollowDown: false };
export const indicatorSwatches = [];

export function figures(s) { return '\u2066' + s + '\u2069'; }

export function readableOn(hex) {
  const m = /^#?([0-9a-f]{6})$/i.exec(String(hex ?? ''));
  if (!m) return '#1a1206';
  const n = parseInt(m[1], 16);
  const luma = 0.2126 * ((n >> 16) & 255) + 0.7152 * ((n >> 8) & 255) + 0.0722 * (n & 255);
  return luma > 140 ? '#14100a' : '#f6f2ea';
}

export function inkOnGround(hex) {
  if (!globalThis.document?.documentElement.classList.contains('light')) return hex;
  const m = /^#([0-9a-f]{6})$/i.exec(String(hex ?? ''));
  if (!m) return hex;
  const n = parseInt(m[1], 16);
  const ch = [(n >> 16) & 255, (n >> 8) & 255, n & 255];
  const luma = 0.2126 * ch[0] + 0.7152 * ch[1] + 0.0722 * ch[2];
  if (luma <= 150) return hex;
  return '#' + ch.map((c) => Math.round((c * 110) / luma).toString(16).padStart(2, '0')).join('');
}

export function candleStyle() { return {}; }
export function paintCandle() {}

const AXIS_W = 62, AXIS_H = 22;

export class Chart {
  constructor(canvas) {
    this.canvas = canvas;
    this.ctx = canvas && canvas.getContext ? canvas.getContext('2d') : null;
    this.bars = [];
    this.tail = null;
    this.all = null;
    this.period = 900;
    this.type = 'candle';
    this.opts = { ...DEFAULT_OPTS };
    this.sessions = [];
    this.shadeAlpha = 0.06;
    this.digits = 5;
    this.point = 0.00001;
    this.offset = 0;
    this.count = 140;
    this.waiting = false;
    this.blind = false;
    this.indicators = [];
    this.drawings = null;
    this.crosshair = true;
    for (const k of ['onZoom', 'onPan', 'onHover', 'onContextMenu', 'onCrosshairKey', 'onNews', 'onLineMoved', 'onDrawingChange', 'onDrawingSelect', 'onIndicatorsBuilt', 'onDrew']) this[k] = null;
    this._w = 0; this._h = 0;
    if (canvas && typeof ResizeObserver !== 'undefined') {
      new ResizeObserver(() => this.draw()).observe(canvas);
      canvas.addEventListener('wheel', (e) => { e.preventDefault(); this.zoomAt(e.deltaY > 0 ? 1.15 : 1 / 1.15); }, { passive: false });
    }
  }

  setData(bars, tail) {
    this.bars = Array.isArray(bars) ? bars : [];
    this.tail = tail && (!Array.isArray(tail) || tail.length) ? tail : null;
    this.all = null;
    if (bars) this.waiting = false;
  }

  allBars() {
    if (!this.all) {
      const tail = this.tail ? (Array.isArray(this.tail) ? this.tail : [this.tail]) : [];
      this.all = this.bars.concat(tail);
    }
    return this.all;
  }

  zoomAt(factor) {
    this.count = Math.max(20, Math.min(2000, Math.round(this.count * factor)));
    if (this.onZoom) this.onZoom(this.count);
    this.draw();
  }

  fmt(v) { return (v * this.point).toFixed(this.digits); }
  maxOffset() { return Math.max(0, this.allBars().length - 1); }
  clampOffset(v) { return Math.min(this.maxOffset(), Math.max(0, Math.round(v))); }

  _colour(cs, name) {
    const own = cs.getPropertyValue(name.replace(/^--/, '--chart-')).trim();
    return own || cs.getPropertyValue(name).trim() || '#888';
  }

  draw() {
    const c = this.canvas, ctx = this.ctx;
    if (!c || !ctx) return;
    const w = c.clientWidth, h = c.clientHeight;
    if (!w || !h) return;
    const dpr = globalThis.devicePixelRatio || 1;
    if (this._w !== w || this._h !== h || c.width !== Math.round(w * dpr)) {
      c.width = Math.round(w * dpr); c.height = Math.round(h * dpr);
      this._w = w; this._h = h;
    }
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    const cs = getComputedStyle(document.documentElement);
    const col = (n) => this._colour(cs, n);
    const mono = cs.getPropertyValue('--mono').trim() || 'sans-serif';
    const ui = cs.getPropertyValue('--ui').trim() || 'sans-serif';
    ctx.fillStyle = col('--bg');
    ctx.fillRect(0, 0, w, h);
    const plotW = w - AXIS_W, plotH = h - AXIS_H;
    if (plotW < 24) return;
    const all = this.allBars();
    if (!all.length) {
      if (this.waiting) {
        ctx.fillStyle = col('--dim');
        ctx.font = `12px ${ui}`;
        ctx.textAlign = 'center';
        ctx.fillText(t('Fetching the candles'), plotW / 2, plotH / 2);
      }
      if (this.onDrew) this.onDrew();
      return;
    }
    const off = this.clampOffset(this.offset);
    const end = all.length - off;
    const start = Math.max(0, end - this.count);
    const shown = all.slice(start, end);
    const perBar = plotW / Math.max(this.count, shown.length) ;
    let lo = Infinity, hi = -Infinity;
    for (const b of shown) { if (b.l < lo) lo = b.l; if (b.h > hi) hi = b.h; }
    if (!(hi > lo)) { hi = lo + 10; lo -= 10; }
    const pad = (hi - lo) * 0.08;
    lo -= pad; hi += pad;
    const top = 8, bottom = plotH - 8;
    const y = (v) => top + ((hi - v) / (hi - lo)) * (bottom - top);
    const x0 = plotW - shown.length * perBar;

    // grid and price scale
    const lineCol = col('--line');
    ctx.font = `11px ${mono}`;
    ctx.textBaseline = 'middle';
    const span = (hi - lo) * this.point;
    const rough = span / 8;
    const mag = 10 ** Math.floor(Math.log10(rough));
    const step = [1, 2, 2.5, 5, 10].map((k) => k * mag).find((s) => s >= rough) / this.point;
    ctx.strokeStyle = lineCol;
    ctx.globalAlpha = 0.35;
    ctx.lineWidth = 1;
    for (let v = Math.ceil(lo / step) * step; v <= hi; v += step) {
      const yy = Math.round(y(v)) + 0.5;
      ctx.beginPath(); ctx.moveTo(0, yy); ctx.lineTo(plotW, yy); ctx.stroke();
    }
    ctx.globalAlpha = 1;
    ctx.fillStyle = col('--dim');
    ctx.textAlign = 'left';
    for (let v = Math.ceil(lo / step) * step; v <= hi; v += step) ctx.fillText(this.fmt(v), plotW + 6, y(v));

    // time scale
    const every = Math.max(1, Math.ceil(90 / perBar));
    ctx.textAlign = 'center';
    ctx.textBaseline = 'alphabetic';
    for (let i = 0; i < shown.length; i += every) {
      const xx = x0 + (i + 0.5) * perBar;
      ctx.strokeStyle = lineCol;
      ctx.globalAlpha = 0.25;
      ctx.beginPath(); ctx.moveTo(Math.round(xx) + 0.5, 0); ctx.lineTo(Math.round(xx) + 0.5, plotH); ctx.stroke();
      ctx.globalAlpha = 1;
      const d = new Date(shown[i].t * 1000);
      const two = (n) => String(n).padStart(2, '0');
      const label = this.period >= 86400 ? `${d.getUTCFullYear()}-${two(d.getUTCMonth() + 1)}-${two(d.getUTCDate())}` : `${two(d.getUTCMonth() + 1)}-${two(d.getUTCDate())} ${two(d.getUTCHours())}:${two(d.getUTCMinutes())}`;
      if (!this.blind) { ctx.fillStyle = col('--faint'); ctx.fillText(label, xx, h - 6); }
    }
    ctx.strokeStyle = lineCol;
    ctx.beginPath(); ctx.moveTo(plotW + 0.5, 0); ctx.lineTo(plotW + 0.5, h); ctx.moveTo(0, plotH + 0.5); ctx.lineTo(w, plotH + 0.5); ctx.stroke();

    // candles
    const up = col('--up'), down = col('--down');
    const body = Math.max(1, Math.floor(perBar * 0.7));
    shown.forEach((b, i) => {
      const xx = Math.round(x0 + (i + 0.5) * perBar);
      const rising = b.c >= b.o;
      ctx.strokeStyle = ctx.fillStyle = rising ? up : down;
      ctx.beginPath(); ctx.moveTo(xx + 0.5, Math.round(y(b.h))); ctx.lineTo(xx + 0.5, Math.round(y(b.l))); ctx.stroke();
      const y1 = Math.round(y(Math.max(b.o, b.c))), y2 = Math.round(y(Math.min(b.o, b.c)));
      ctx.fillRect(xx - Math.floor(body / 2), y1, body, Math.max(1, y2 - y1));
    });

    // last price tag
    const last = shown[shown.length - 1];
    const ly = Math.round(y(last.c)) + 0.5;
    const tag = last.c >= last.o ? up : down;
    ctx.setLineDash([3, 3]);
    ctx.strokeStyle = tag;
    ctx.beginPath(); ctx.moveTo(0, ly); ctx.lineTo(plotW, ly); ctx.stroke();
    ctx.setLineDash([]);
    ctx.fillStyle = tag;
    ctx.fillRect(plotW + 1, ly - 9, AXIS_W - 1, 18);
    ctx.fillStyle = readableOn(/^#/.test(tag) ? tag : '#27aa7e');
    ctx.textAlign = 'left';
    ctx.textBaseline = 'middle';
    ctx.fillText(this.fmt(last.c), plotW + 6, ly);
    if (this.onDrew) this.onDrew();
  }
}
