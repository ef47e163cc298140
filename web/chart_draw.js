// Painting the person's drawings on the chart, kind by kind, plus the selected drawing's handles and
// the magnet's mark. Anchors are turned into pixels once per drawing per frame; a drawing that throws
// is skipped so one bad record never stops a frame.
import { t, tf } from './i18n.js';
import { inkOnGround, readableOn } from './chart_colour.js';
import * as log from './log.js';
import { dashOf, fibDrawn, fibShow, NOTE_PLACEHOLDER, positionBox, channelShift } from './drawings.js';

const figures = (s) => '\u2066' + s + '\u2069';
// Each part of a mixed label keeps its own direction while the parts stay in order, left to right.
const iso = (s) => '\u2068' + s + '\u2069';
const SOLID = Object.freeze([]);
const ARABIC = /[\u0600-\u06ff\u0750-\u077f\ufb50-\ufdff\ufe70-\ufeff]/;

export function duration(seconds) {
  const s = Math.abs(Math.round(seconds));
  const d = Math.floor(s / 86400), h = Math.floor((s % 86400) / 3600), m = Math.floor((s % 3600) / 60);
  if (d >= 1) return tf('{d}d {h}h', { d: figures(d), h: figures(h) });
  if (s >= 3600) return tf('{h}h {m}m', { h: figures(Math.floor(s / 3600)), m: figures(m) });
  return tf('{m}m', { m: figures(m) });
}

function signedPoints(dp) {
  const r = Math.round(dp);
  return (r > 0 ? '+' : r < 0 ? '-' : '') + Math.abs(r);
}

export function drawingBox(ch, d) {
  if (!d || !Array.isArray(d.points)) return null;
  let x0 = Infinity, x1 = -Infinity, y0 = Infinity, y1 = -Infinity, any = false;
  for (const q of d.points) {
    const p = ch.toPixel(q);
    if (!Number.isFinite(p.x) || !Number.isFinite(p.y)) continue;
    any = true;
    x0 = Math.min(x0, p.x); x1 = Math.max(x1, p.x); y0 = Math.min(y0, p.y); y1 = Math.max(y1, p.y);
  }
  if (!any) return null;
  if (d.kind === 'hline') { x0 = 0; x1 = ch.plotW; }
  if (d.kind === 'hray') x1 = ch.plotW;
  if (d.kind === 'vline') { y0 = 0; y1 = ch.h - 22; }
  return { x0, y0, x1, y1 };
}

function line(ctx, ax, ay, bx, by) { ctx.beginPath(); ctx.moveTo(ax, ay); ctx.lineTo(bx, by); ctx.stroke(); }

// A point far along a->b (or backwards), far enough to pass every edge; the clip trims it.
function far(ch, ax, ay, bx, by, sign) {
  const dx = bx - ax, dy = by - ay;
  const len = Math.hypot(dx, dy);
  if (!(len > 0)) return { x: bx, y: by };
  const k = (sign * (ch.plotW + ch.h) * 4) / len;
  return { x: ax + dx * k, y: ay + dy * k };
}

function tag(ch, ctx, x, y, text) {
  ch.font(ctx, 10, 'mono');
  const w = ch.textWidth(ctx, text) + 10;
  const left = x - 2;
  ctx.globalAlpha = 1;
  ctx.fillStyle = ch.colour('--panel-2') || '#222';
  ctx.fillRect(left, y - 9, w, 18);
  ctx.strokeStyle = ch.colour('--line') || '#444';
  ctx.lineWidth = 1; ctx.setLineDash(SOLID);
  ctx.strokeRect(Math.round(left) + 0.5, Math.round(y - 9) + 0.5, Math.round(w) - 1, 17);
  ctx.fillStyle = ch.colour('--text') || '#ddd';
  ctx.textAlign = 'left'; ctx.textBaseline = 'middle';
  ctx.fillText(text, left + 5, y);
}

function roundRect(ctx, x, y, w, h, r) {
  ctx.beginPath();
  if (ctx.roundRect) ctx.roundRect(x, y, w, h, r);
  else ctx.rect(x, y, w, h);
}

// Liang-Barsky: the visible part of a segment inside [0, W] x [0, H], or null.
function clipSegment(ax, ay, bx, by, W, H) {
  let t0 = 0, t1 = 1;
  const dx = bx - ax, dy = by - ay;
  const edges = [[-dx, ax], [dx, W - ax], [-dy, ay], [dy, H - ay]];
  for (const [p, q] of edges) {
    if (p === 0) { if (q < 0) return null; continue; }
    const r = q / p;
    if (p < 0) { if (r > t1) return null; if (r > t0) t0 = r; } else { if (r < t0) return null; if (r < t1) t1 = r; }
  }
  return { ax: ax + t0 * dx, ay: ay + t0 * dy, bx: ax + t1 * dx, by: ay + t1 * dy };
}

function drawOne(ch, ctx, d, p) {
  const kind = d.kind;
  const style = d.style || {};
  const colour = kind === 'measure' ? ch.colour('--accent') || '#4c8dff' : inkOnGround(style.colour) || '#7fb0ff';
  const width = kind === 'measure' ? 1.3 : style.width || 1.5;
  ctx.globalAlpha = 1;
  ctx.strokeStyle = colour; ctx.fillStyle = colour;
  ctx.lineWidth = width;
  ctx.setLineDash(dashOf(style.dash));
  ctx.lineCap = 'butt';
  const W = ch.plotW, B = ch.h - 22;
  const fill = (a) => { ctx.globalAlpha = a; ctx.fill(); ctx.globalAlpha = 1; };
  const text = (s, x, y, alpha = 1) => {
    ch.font(ctx, 10, 'mono');
    ctx.globalAlpha = alpha; ctx.fillStyle = colour; ctx.textAlign = 'left'; ctx.textBaseline = 'alphabetic';
    ctx.fillText(s, x, y);
    ctx.globalAlpha = 1;
  };
  const p0 = p[0], p1 = p[1], p2 = p[2];
  switch (kind) {
    case 'hline':
      line(ctx, 0, p0.y, W, p0.y);
      text(figures(ch.fmt(d.points[0].price)), 6, p0.y - 8);
      return;
    case 'vline': line(ctx, p0.x, 0, p0.x, B); return;
    case 'hray':
      line(ctx, p0.x, p0.y, W, p0.y);
      text(figures(ch.fmt(d.points[0].price)), p0.x + 5, p0.y - 8, 0.85);
      return;
    case 'markup': case 'markdown': {
      const s = kind === 'markup' ? 1 : -1;
      const tip = p0.y + 4 * s;
      ctx.setLineDash(SOLID);
      ctx.beginPath(); ctx.moveTo(p0.x, tip); ctx.lineTo(p0.x + 5, tip + 7 * s); ctx.lineTo(p0.x - 5, tip + 7 * s); ctx.closePath(); ctx.fill();
      line(ctx, p0.x, tip + 7 * s, p0.x, tip + 15 * s);
      return;
    }
    case 'note': {
      if (p0.x < 0 || p0.x > W || p0.y < 0 || p0.y > ch.mainLimit) { ch.drawings.boxes.delete(d.id); return; }
      const raw = d.text == null || d.text === NOTE_PLACEHOLDER ? t(NOTE_PLACEHOLDER) : String(d.text);
      const rtl = ARABIC.test(raw);
      ch.font(ctx, 11, 'ui');
      const tw = ch.textWidth(ctx, raw);
      const bw = tw + 12, bh = 18;
      let x = rtl ? p0.x - 6 - bw : p0.x + 6;
      let y = p0.y - bh / 2;
      x = Math.max(2, Math.min(W - 2 - bw, x));
      y = Math.max(2, Math.min(B - 2 - bh, y));
      ctx.setLineDash(SOLID);
      ctx.lineWidth = 1;
      roundRect(ctx, x, y, bw, bh, 5);
      fill(0.14);
      ctx.globalAlpha = 0.55; ctx.stroke(); ctx.globalAlpha = 1;
      const nx = rtl ? x + bw : x;
      ctx.globalAlpha = 0.5; line(ctx, p0.x, p0.y, nx, y + bh / 2); ctx.globalAlpha = 1;
      ctx.fillStyle = colour; ctx.textBaseline = 'middle';
      if (rtl) { ctx.direction = 'rtl'; ctx.textAlign = 'right'; ctx.fillText(raw, x + bw - 6, y + bh / 2); ctx.direction = 'ltr'; } else { ctx.textAlign = 'left'; ctx.fillText(raw, x + 6, y + bh / 2); }
      ch.drawings.boxes.set(d.id, { x0: x, y0: y, x1: x + bw, y1: y + bh });
      return;
    }
    default: break;
  }
  if (p.length < 2) return;
  switch (kind) {
    case 'ray': { const f = far(ch, p0.x, p0.y, p1.x, p1.y, 1); line(ctx, p0.x, p0.y, f.x, f.y); return; }
    case 'extended': {
      const f = far(ch, p0.x, p0.y, p1.x, p1.y, 1), b = far(ch, p0.x, p0.y, p1.x, p1.y, -1);
      line(ctx, b.x, b.y, f.x, f.y);
      return;
    }
    case 'arrow': {
      line(ctx, p0.x, p0.y, p1.x, p1.y);
      const a = Math.atan2(p1.y - p0.y, p1.x - p0.x);
      ctx.setLineDash(SOLID);
      ctx.beginPath(); ctx.moveTo(p1.x, p1.y);
      ctx.lineTo(p1.x - 9 * Math.cos(a - 0.4), p1.y - 9 * Math.sin(a - 0.4));
      ctx.lineTo(p1.x - 9 * Math.cos(a + 0.4), p1.y - 9 * Math.sin(a + 0.4));
      ctx.closePath(); ctx.fill();
      return;
    }
    case 'channel': {
      line(ctx, p0.x, p0.y, p1.x, p1.y);
      if (!p2) return;
      const s = channelShift(p);
      line(ctx, p0.x, p0.y + s, p1.x, p1.y + s);
      ctx.beginPath(); ctx.moveTo(p0.x, p0.y); ctx.lineTo(p1.x, p1.y); ctx.lineTo(p1.x, p1.y + s); ctx.lineTo(p0.x, p0.y + s); ctx.closePath();
      fill(0.07);
      return;
    }
    case 'pitchfork': {
      if (!p2) { line(ctx, p0.x, p0.y, p1.x, p1.y); return; }
      const mx = (p1.x + p2.x) / 2, my = (p1.y + p2.y) / 2;
      const f = far(ch, p0.x, p0.y, mx, my, 1);
      line(ctx, p0.x, p0.y, f.x, f.y);
      ctx.globalAlpha = 0.5; line(ctx, p1.x, p1.y, p2.x, p2.y); ctx.globalAlpha = 1;
      const dx = f.x - p0.x, dy = f.y - p0.y;
      line(ctx, p1.x, p1.y, p1.x + dx, p1.y + dy);
      line(ctx, p2.x, p2.y, p2.x + dx, p2.y + dy);
      return;
    }
    case 'fib': case 'fibext': {
      const show = fibShow(kind);
      const left = Math.min(p0.x, p1.x), right = show.extend ? W : Math.max(p0.x, p1.x);
      const a = d.points[0].price, b = d.points[1].price;
      for (const lv of fibDrawn(kind)) {
        const price = a + (b - a) * lv;
        const y = p0.y + (p1.y - p0.y) * lv;
        ctx.globalAlpha = lv === 0 || lv === 1 ? 1 : 0.45;
        line(ctx, left, y, right, y);
        ctx.globalAlpha = 1;
        const parts = [];
        if (show.percent) parts.push(figures((lv * 100).toFixed(1) + '%'));
        if (show.price) parts.push(figures(ch.fmt(price)));
        if (parts.length) text(parts.join('  '), left + 4, y - 7, 0.85);
      }
      return;
    }
    case 'fibfan': {
      const show = fibShow(kind);
      for (const lv of fibDrawn(kind)) {
        const ty = p0.y + (p1.y - p0.y) * lv;
        const end = show.extend ? far(ch, p0.x, p0.y, p1.x, ty, 1) : { x: p1.x, y: ty };
        ctx.globalAlpha = lv === 1 ? 1 : 0.5;
        line(ctx, p0.x, p0.y, end.x, end.y);
      }
      ctx.globalAlpha = 1;
      return;
    }
    case 'fibtime': {
      const i0 = ch.indexOfTime(d.points[0].time), i1 = ch.indexOfTime(d.points[1].time);
      for (const st of fibDrawn(kind)) {
        const x = ch.xOfIndex(i0 + (i1 - i0) * st);
        if (x < 0 || x > W) continue;
        ctx.globalAlpha = st === 1 ? 1 : 0.5;
        line(ctx, x, 0, x, B);
      }
      ctx.globalAlpha = 1;
      return;
    }
    case 'rect': case 'ellipse': {
      const x = Math.min(p0.x, p1.x), y = Math.min(p0.y, p1.y), w = Math.abs(p1.x - p0.x), h = Math.abs(p1.y - p0.y);
      ctx.beginPath();
      if (kind === 'rect') ctx.rect(x, y, w, h);
      else ctx.ellipse(x + w / 2, y + h / 2, Math.max(1, w / 2), Math.max(1, h / 2), 0, 0, Math.PI * 2);
      fill(0.08); ctx.stroke();
      return;
    }
    case 'triangle': {
      if (!p2) { line(ctx, p0.x, p0.y, p1.x, p1.y); return; }
      ctx.beginPath(); ctx.moveTo(p0.x, p0.y); ctx.lineTo(p1.x, p1.y); ctx.lineTo(p2.x, p2.y); ctx.closePath();
      fill(0.08); ctx.stroke();
      return;
    }
    case 'measure': {
      line(ctx, p0.x, p0.y, p1.x, p1.y);
      const vis = clipSegment(p0.x, p0.y, p1.x, p1.y, W, ch.mainLimit);
      if (!vis) return;
      const dp = d.points[1].price - d.points[0].price;
      const s = iso(figures(signedPoints(dp)) + ' ' + t('pts')) + '   ' + figures(ch.fmt(Math.abs(dp))) + '   ' + iso(duration(d.points[1].time - d.points[0].time));
      ch.font(ctx, 10, 'mono');
      const bw = ch.textWidth(ctx, s) + 10, bh = 18;
      const cx = (vis.ax + vis.bx) / 2, cy = (vis.ay + vis.by) / 2;
      const x = Math.max(2, Math.min(W - 2 - bw, cx - bw / 2)), y = Math.max(2, Math.min(ch.mainLimit - 2 - bh, cy - bh / 2));
      ctx.setLineDash(SOLID);
      ctx.fillStyle = ch.colour('--panel-2') || '#222';
      ctx.fillRect(x, y, bw, bh);
      ctx.lineWidth = 1; ctx.strokeStyle = colour;
      ctx.strokeRect(Math.round(x) + 0.5, Math.round(y) + 0.5, Math.round(bw) - 1, bh - 1);
      ctx.fillStyle = colour; ctx.textAlign = 'left'; ctx.textBaseline = 'middle';
      ctx.fillText(s, x + 5, y + bh / 2);
      return;
    }
    case 'longpos': case 'shortpos': {
      const box = positionBox(p);
      const up = ch.colour('--up') || '#26a67b', down = ch.colour('--down') || '#e04f5f', ink = ch.colour('--text') || '#ddd';
      const zone = (ya, yb, c) => { ctx.globalAlpha = 0.16; ctx.fillStyle = c; ctx.fillRect(box.x0, Math.min(ya, yb), box.x1 - box.x0, Math.abs(yb - ya)); ctx.globalAlpha = 1; };
      const rule = (y, c) => { ctx.strokeStyle = c; ctx.lineWidth = 1; ctx.setLineDash(SOLID); line(ctx, box.x0, Math.round(y) + 0.5, box.x1, Math.round(y) + 0.5); };
      zone(p0.y, p1.y, down);
      if (p2) zone(p0.y, p2.y, up);
      if (p2) rule(p2.y, up);
      rule(p1.y, down);
      rule(p0.y, ink);
      if (!p2) return;
      const entry = d.points[0].price, stop = d.points[1].price, target = d.points[2].price;
      const risk = Math.abs(entry - stop), reward = Math.abs(target - entry);
      const rr = risk === 0 ? '∞' : (reward / risk).toFixed(2);
      const pct = entry === 0 ? '0' : ((reward / Math.abs(entry)) * 100).toFixed(2);
      const s = iso(t(kind === 'longpos' ? 'LONG' : 'SHORT')) + '   ' + 'R:R ' + figures(rr) + '   ' + figures(pct + '%');
      tag(ch, ctx, box.x0, box.y0 - 11, s);
      return;
    }
    case 'prange': {
      const x = p1.x;
      line(ctx, x, p0.y, x, p1.y);
      line(ctx, x - 5, p0.y, x + 5, p0.y);
      line(ctx, x - 5, p1.y, x + 5, p1.y);
      const dp = d.points[1].price - d.points[0].price;
      tag(ch, ctx, x + 8, (p0.y + p1.y) / 2, iso(figures(signedPoints(dp)) + ' ' + t('pts')) + '  ' + figures(ch.fmt(Math.abs(dp))));
      return;
    }
    case 'drange': {
      line(ctx, p0.x, p1.y, p1.x, p1.y);
      const bars = Math.round(ch.indexOfTime(d.points[1].time) - ch.indexOfTime(d.points[0].time));
      const s = iso(figures(bars) + ' ' + t('bars')) + '  ' + iso(duration(d.points[1].time - d.points[0].time));
      ch.font(ctx, 10, 'mono');
      const w = ch.textWidth(ctx, s) + 10;
      tag(ch, ctx, (p0.x + p1.x) / 2 - w / 2 + 2, p1.y - 12, s);
      return;
    }
    default: {
      ctx.beginPath();
      ctx.moveTo(p0.x, p0.y);
      for (let i = 1; i < p.length; i++) ctx.lineTo(p[i].x, p[i].y);
      ctx.stroke();
    }
  }
}

export function paintDrawings(ch, ctx) {
  const model = ch.drawings;
  if (!model) return;
  if (model.hidden) { model.boxes.clear(); return; }
  ctx.save();
  ctx.beginPath(); ctx.rect(0, 0, ch.plotW, ch.mainLimit); ctx.clip();
  const pix = (q) => ch.toPixel(q);
  const one = (d, extra) => {
    try {
      const p = d.points.map(pix);
      if (extra) p.push(pix(extra));
      drawOne(ch, ctx, d, p);
    } catch (err) {
      // A drawing that cannot be drawn is skipped, so the rest of the chart still draws.
      log.failedOnce('chart', 'a ' + String(d && d.type) + ' drawing could not be drawn', err);
    }
    ctx.globalAlpha = 1; ctx.setLineDash(SOLID);
  };
  for (const d of model.items) one(d, null);
  if (model.pending) one(model.pending, model.pending.preview || null);
  const sel = model.selected;
  if (sel && model.items.includes(sel)) {
    ctx.setLineDash(SOLID);
    ctx.lineWidth = 1;
    ctx.fillStyle = ch.colour('--bg') || '#000';
    ctx.strokeStyle = ch.colour('--accent') || '#4c8dff';
    for (const q of sel.points) {
      const p = pix(q);
      const x = Math.round(p.x - 4.5), y = Math.round(p.y - 4.5);
      ctx.fillRect(x, y, 9, 9);
      ctx.strokeRect(x + 0.5, y + 0.5, 8, 8);
    }
  }
  ch.restoreCtx(ctx);
}

export function paintMagnet(ch, ctx) {
  const model = ch.drawings;
  const ptr = ch._ptr;
  if (!ch.magnet || !model || model.hidden || !ptr || ptr.x < 0 || ptr.x > ch.plotW || ptr.y < 0 || ptr.y > ch.mainLimit) return;
  const g = ch._drag;
  const handle = g && g.kind === 'shape' && g.anchor >= 0;
  if (model.tool === 'cursor' && !handle) return;
  const pt = ch.pointAt(ptr.x, ptr.y);
  if (!pt.snapped) return;
  const p = ch.toPixel(pt);
  const acc = ch.colour('--accent') || '#4c8dff';
  ctx.globalAlpha = 0.45; ctx.strokeStyle = acc; ctx.lineWidth = 1.4; ctx.setLineDash(SOLID);
  line(ctx, p.x, p.y, ptr.x, ptr.y);
  ctx.globalAlpha = 1;
  ctx.beginPath(); ctx.arc(p.x, p.y, 4.5, 0, Math.PI * 2); ctx.stroke();
  ctx.fillStyle = ch.colour('--bg') || '#000';
  ctx.beginPath(); ctx.arc(p.x, p.y, 2, 0, Math.PI * 2); ctx.fill();
}

export { readableOn };
