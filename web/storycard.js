// Share cards drawn on a canvas: 1080 by 1920, a phone story's size, in the page's theme colours,
// left to right or right to left. Sizes below are pixels of that canvas. The drawing takes its
// data whole (cardui makes it in the card's language); nothing here reads the page's state.
import { writesInOrder } from './i18n.js';
export const WIDTH = 1080;
export const HEIGHT = 1920;
export const WEB_MARK = 'pelorin.app';
const PAD = 56;
// font lists, one family a name
const BODY_FACE = ['Vazirmatn', '"Segoe UI"', 'Inter', 'system-ui', 'sans-serif'].join(', ');
const TEXT_FACE = ['Vazirmatn', '"Segoe UI"', 'system-ui', 'sans-serif'].join(', ');
const FIGURE_FALLBACK = ['Bahnschrift', '"DIN Alternate"', '"Segoe UI"', 'system-ui', 'sans-serif'].join(', ');
const PDI = '\u2069';

const FALLBACK = {
  bg: '#0c0d0f', panel: '#1b1d20', 'panel-2': '#2d3036', text: '#ebebec', dim: '#aeb0b3', faint: '#94979b',
  up: '#27aa7e', down: '#f1866b', accent: '#3278bd', gold: '#b89728', line: '#464b54',
};
const HEX = /^#[0-9a-fA-F]{6}$/;

export function faDigits(s) { return String(s).replace(/[0-9]/g, (d) => '۰۱۲۳۴۵۶۷۸۹'[d]); }

// The theme's colours; `read(name)` gives a token's value ('' when missing).
export function palette(read) {
  const out = {};
  for (const [k, v] of Object.entries(FALLBACK)) { const got = String(read(k) || '').trim(); out[k] = HEX.test(got) ? got : v; }
  out.soft = out.line + '66';
  out.ring = out.text + '18';
  out.mono = String(read('mono') || '').trim();
  return out;
}

function themeReader() {
  const doc = globalThis.document;
  if (!doc || !globalThis.getComputedStyle) return () => '';
  const style = getComputedStyle(doc.documentElement);
  return (name) => style.getPropertyValue('--' + name);
}

// ---- text

function makePen(ctx, rtl, pal) {
  const figureFace = rtl ? BODY_FACE : (pal.mono || FIGURE_FALLBACK);
  const font = (size, bold, figure) => `${bold ? '700' : '400'} ${size}px ${figure ? figureFace : TEXT_FACE}`;
  const place = (x, align) => {
    if (align === 'center') return ['center', x];
    const left = (align === 'start') !== rtl;
    return [left ? 'left' : 'right', x];
  };
  const width = (text, size, bold, figure) => { ctx.font = font(size, bold, figure); return ctx.measureText(String(text)).width; };
  // A text no wider than ROOM, its words kept whatever a count's words make of its length: at its
  // size when it fits, else smaller down to FLOOR of it, else (with WRAP) in two lines about its
  // baseline, and smaller again only as far as the widest of them needs.
  const fitted = (text, size, bold, figure, room, wrap) => {
    const wide = (s, at) => width(s, at, bold, figure) > room;
    if (!(room < Infinity) || !wide(text, size)) return { lines: [text], size };
    const floor = Math.max(12, Math.round(size * FLOOR));
    let at = size;
    while (at > floor && wide(text, at)) at--;
    let lines = [text];
    if (wide(text, at) && wrap) {
      const two = halves(text, (s) => width(s, at, bold, figure));
      if (two) { lines = two; at = size; while (at > floor && lines.some((l) => wide(l, at))) at--; }
    }
    while (at > 6 && lines.some((l) => wide(l, at))) at--;
    return { lines, size: at };
  };
  const line = (text, x, y, { size = 26, bold = false, colour = pal.text, align = 'start', ltr = false, figure = false, room = Infinity, wrap = false } = {}) => {
    const fit = fitted(String(text), size, bold, figure, room, wrap);
    ctx.font = font(fit.size, bold, figure);
    ctx.direction = rtl && !ltr ? 'rtl' : 'ltr';
    const [a, at] = place(x, align);
    ctx.textAlign = a;
    ctx.textBaseline = 'alphabetic';
    ctx.fillStyle = colour;
    const lead = fit.size * 1.2;
    let most = 0;
    fit.lines.forEach((l, k) => {
      ctx.fillText(l, at, y + (k - (fit.lines.length - 1) / 2) * lead);
      most = Math.max(most, ctx.measureText(l).width);
    });
    return most;
  };
  return { line, width, font };
}

// How far a text that does not fit its box may shrink before it takes two lines.
const FLOOR = 0.8;

// TEXT in two lines split at the blank that leaves the wider of them narrowest (never inside an
// isolate, whose marks must open and close on one line); null without such a blank.
export function halves(text, measure) {
  let depth = 0, best = null, bestW = Infinity;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c >= 0x2066 && c <= 0x2068) depth++;
    else if (c === 0x2069) depth = Math.max(0, depth - 1);
    else if (c === 0x20 && depth === 0) {
      const a = text.slice(0, i).trimEnd(), b = text.slice(i + 1).trimStart();
      if (!a || !b) continue;
      const w = Math.max(measure(a), measure(b));
      if (w < bestW) { bestW = w; best = [a, b]; }
    }
  }
  return best;
}

// Greedy wrapping: answers the last line's baseline; with `dry` it only measures.
export function paragraph(ctx, text, x, y, maxWidth, { size, lead = 1.4, dry = false, draw }) {
  const words = String(text).split(/\s+/).filter(Boolean);
  const lines = [];
  let cur = '';
  for (const w of words) {
    const next = cur ? cur + ' ' + w : w;
    if (cur && ctx.measureText(next).width > maxWidth) { lines.push(cur); cur = w; } else cur = next;
  }
  if (cur) lines.push(cur);
  let at = y;
  lines.forEach((l, i) => { at = y + i * size * lead; if (!dry) draw(l, x, at); });
  return lines.length ? at : y;
}

// A text wider than the room loses characters from its end until it and "…" fit; a closing
// isolate mark stays at the very end.
export function fitWidth(measure, text, room) {
  let s = String(text);
  if (measure(s) <= room) return s;
  const closes = s.endsWith(PDI);
  if (closes) s = s.slice(0, -1);
  const tail = '…' + (closes ? PDI : '');
  while (s.length && measure(s + tail) > room) s = s.slice(0, -1);
  return s + tail;
}

// ---- shapes

function rounded(ctx, x, y, w, h, r) {
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.arcTo(x + w, y, x + w, y + h, r);
  ctx.arcTo(x + w, y + h, x, y + h, r);
  ctx.arcTo(x, y + h, x, y, r);
  ctx.arcTo(x, y, x + w, y, r);
  ctx.closePath();
}

function panel(ctx, pal, x, y, w, h, r = 34) {
  rounded(ctx, x, y, w, h, r);
  ctx.fillStyle = pal.panel;
  ctx.fill();
  ctx.strokeStyle = pal.soft;
  ctx.lineWidth = 2;
  ctx.stroke();
}

// x of a point `d` in from the starting edge.
const fromStart = (rtl, d) => (rtl ? WIDTH - d : d);

function head(ctx, pen, pal, d, rtl) {
  const w = pen.line(d.symbol, fromStart(rtl, PAD), 108, { size: 46, bold: true, ltr: true, figure: true });
  const room = WIDTH - 2 * PAD - w - 22;
  ctx.font = pen.font(26, false, false);
  const when = fitWidth((s) => ctx.measureText(s).width, d.when, room);
  pen.line(when, fromStart(rtl, PAD + w + 22), 108, { size: 26, colour: pal.faint });
}

function foot(ctx, pen, pal, d, rtl) {
  const w = pen.line(WEB_MARK, fromStart(rtl, PAD), 1862, { size: 26, bold: true, colour: pal.gold, ltr: true });
  pen.line(d.madeIn, fromStart(rtl, PAD + w + 18), 1862, { size: 24, colour: pal.faint, room: WIDTH - 2 * PAD - w - 18 });
}

function chipRow(ctx, pen, pal, chips, edge, y, room, colour, rtl) {
  let at = 0;
  for (const c of chips || []) {
    const left = room - at;
    if (left < 84) break;
    ctx.font = pen.font(24, false, false);
    const text = fitWidth((s) => ctx.measureText(s).width, c, Math.min(380, left - 44));
    const w = ctx.measureText(text).width + 44;
    if (w > left) break;
    const x = rtl ? edge - at - w : edge + at;
    rounded(ctx, x, y, w, 46, 23);
    ctx.fillStyle = pal['panel-2'];
    ctx.fill();
    pen.line(text, x + w / 2, y + 32, { size: 24, colour, align: 'center' });
    at += w + 14;
  }
}

async function begin(canvas, rtl) {
  const doc = globalThis.document;
  if (doc && doc.fonts && doc.fonts.ready) await doc.fonts.ready;
  canvas.width = WIDTH;
  canvas.height = HEIGHT;
  const ctx = writesInOrder(canvas.getContext('2d'));
  const pal = palette(themeReader());
  ctx.fillStyle = pal.bg;
  ctx.fillRect(0, 0, WIDTH, HEIGHT);
  return { ctx, pal, pen: makePen(ctx, rtl, pal) };
}

// ---- the analysis card

export async function draw(canvas, d, rtl) {
  const { ctx, pal, pen } = await begin(canvas, rtl);
  head(ctx, pen, pal, d, rtl);
  // the verdict panel grows with its text
  const inner = 100, room = 880;
  ctx.font = pen.font(56, true, false);
  const headEnd = paragraph(ctx, d.head, 0, 300, room, { size: 56, lead: 1.28, dry: true });
  ctx.font = pen.font(29, false, false);
  const bodyEnd = paragraph(ctx, d.body, 0, headEnd + 80, room, { size: 29, lead: 1.55, dry: true });
  const top = 150, vh = Math.max(470, bodyEnd + 150 - top);
  panel(ctx, pal, PAD, top, WIDTH - 2 * PAD, vh);
  ctx.save();
  rounded(ctx, PAD, top, WIDTH - 2 * PAD, vh, 34);
  ctx.clip();
  curveIn(ctx, pal, d.curve, PAD, top + vh - 250, WIDTH - 2 * PAD, 250);
  ctx.restore();
  const edge = fromStart(rtl, inner);
  pen.line(d.eyebrow, edge, 228, { size: 25, colour: pal.faint, room });
  ctx.font = pen.font(56, true, false);
  paragraph(ctx, d.head, edge, 300, room, { size: 56, lead: 1.28, draw: (l, x, y) => pen.line(l, x, y, { size: 56, bold: true }) });
  ctx.font = pen.font(29, false, false);
  paragraph(ctx, d.body, edge, headEnd + 80, room, { size: 29, lead: 1.55, draw: (l, x, y) => pen.line(l, x, y, { size: 29, colour: pal.dim }) });
  chipRow(ctx, pen, pal, d.chips, edge, top + vh - 84, room, pal.dim, rtl);
  // the shape of the trader, between the verdict and the dials
  const dialsTop = HEIGHT - 96 - 474;
  const rTop = top + vh + 26;
  const rh = Math.max(360, dialsTop - 26 - rTop);
  panel(ctx, pal, PAD, rTop, WIDTH - 2 * PAD, rh);
  const subW = Math.min(room / 2, pen.width(d.shapeSub, 24, false, false));
  pen.line(d.shapeTitle, fromStart(rtl, inner), rTop + 66, { size: 34, bold: true, room: room - subW - 24 });
  pen.line(d.shapeSub, fromStart(rtl, WIDTH - inner), rTop + 66, { size: 24, colour: pal.faint, align: 'end', room: room / 2 });
  const half = (rh - 192) / 2;
  radar(ctx, pen, pal, d.shape, WIDTH / 2, rTop + 96 + half, Math.max(10, Math.min(200, half - 52)));
  pen.line(d.shapeSay, WIDTH / 2, rTop + rh - 44, { size: 28, colour: pal.dim, align: 'center', room, wrap: true });
  // four dials, two by two, the first of each row at the starting edge
  (d.dials || []).forEach((dial, i) => {
    const col = i % 2, row = Math.floor(i / 2);
    const x = rtl ? WIDTH - PAD - 471 - col * (471 + 26) : PAD + col * (471 + 26);
    dialAt(ctx, pen, pal, dial, x, dialsTop + row * (224 + 26), rtl);
  });
  foot(ctx, pen, pal, d, rtl);
}

function curveIn(ctx, pal, curve, x, y, w, h) {
  const pts = curve && curve.length > 1 ? curve : [0, 0];
  let lo = Infinity, hi = -Infinity;
  for (const v of pts) { if (v < lo) lo = v; if (v > hi) hi = v; }
  const span = hi - lo || 1;
  const px = (i) => x + i / (pts.length - 1) * w, py = (v) => y + h - 20 - (v - lo) / span * (h - 40);
  ctx.globalAlpha = 0.55;
  const g = ctx.createLinearGradient(0, y, 0, y + h);
  g.addColorStop(0, pal.accent + '55');
  g.addColorStop(1, pal.accent + '00');
  ctx.beginPath();
  ctx.moveTo(px(0), y + h);
  pts.forEach((v, i) => ctx.lineTo(px(i), py(v)));
  ctx.lineTo(px(pts.length - 1), y + h);
  ctx.closePath();
  ctx.fillStyle = g;
  ctx.fill();
  ctx.beginPath();
  pts.forEach((v, i) => (i ? ctx.lineTo(px(i), py(v)) : ctx.moveTo(px(i), py(v))));
  ctx.lineWidth = 5;
  ctx.lineJoin = 'round';
  ctx.lineCap = 'round';
  ctx.strokeStyle = pal.accent;
  ctx.stroke();
  ctx.globalAlpha = 1;
}

function radar(ctx, pen, pal, shape, cx, cy, r) {
  const axes = shape || [];
  const n = axes.length || 6;
  const at = (i, k) => { const a = -Math.PI / 2 + i * 2 * Math.PI / n; return [cx + Math.cos(a) * r * k, cy + Math.sin(a) * r * k]; };
  ctx.strokeStyle = pal.ring;
  ctx.lineWidth = 2;
  for (const k of [0.25, 0.5, 0.75, 1]) {
    ctx.beginPath();
    for (let i = 0; i < n; i++) { const [x, y] = at(i, k); if (i) ctx.lineTo(x, y); else ctx.moveTo(x, y); }
    ctx.closePath();
    ctx.stroke();
  }
  for (let i = 0; i < n; i++) { const [x, y] = at(i, 1); ctx.beginPath(); ctx.moveTo(cx, cy); ctx.lineTo(x, y); ctx.stroke(); }
  if (!axes.length) return;
  const g = ctx.createLinearGradient(cx - r, cy - r, cx + r, cy + r);
  g.addColorStop(0, pal.accent + 'cc');
  g.addColorStop(1, pal.up + 'cc');
  ctx.beginPath();
  axes.forEach((a, i) => { const [x, y] = at(i, Math.max(0.05, a.v)); if (i) ctx.lineTo(x, y); else ctx.moveTo(x, y); });
  ctx.closePath();
  ctx.fillStyle = g;
  ctx.fill();
  ctx.strokeStyle = pal.up;
  ctx.lineWidth = 3;
  ctx.stroke();
  ctx.fillStyle = '#ffffff';
  axes.forEach((a, i) => { const [x, y] = at(i, Math.max(0.05, a.v)); ctx.beginPath(); ctx.arc(x, y, 8, 0, 2 * Math.PI); ctx.fill(); });
  axes.forEach((a, i) => {
    const angle = i * 2 * Math.PI / n;
    const [x, y] = at(i, (r + 46) / r);
    ctx.font = pen.font(26, false, false);
    ctx.direction = 'ltr';
    ctx.textAlign = Math.abs(Math.sin(angle)) < 0.3 ? 'center' : x < cx ? 'right' : 'left';
    ctx.fillStyle = pal.faint;
    ctx.fillText(String(a.label), x, y + 10);
  });
}

function dialAt(ctx, pen, pal, dial, x, y, rtl) {
  const w = 471, h = 224;
  const tone = HEX.test(dial.tone || '') ? dial.tone : '#888888';
  rounded(ctx, x, y, w, h, 30);
  ctx.fillStyle = pal['panel-2'];
  ctx.fill();
  const g = ctx.createLinearGradient(x, y + h, x + w * 0.7, y);
  g.addColorStop(0, tone + '30');
  g.addColorStop(1, tone + '00');
  ctx.fillStyle = g;
  ctx.fill();
  ctx.strokeStyle = pal.soft;
  ctx.lineWidth = 2;
  ctx.stroke();
  ctx.save();
  rounded(ctx, x, y, w, h, 30);
  ctx.clip();
  const bar = ctx.createLinearGradient(x, 0, x + w, 0);
  bar.addColorStop(0, tone + '00');
  bar.addColorStop(1, tone);
  ctx.fillStyle = bar;
  ctx.fillRect(x, y + h - 4, w, 4);
  ctx.restore();
  // the texts stand between the starting side and the ring
  const side = rtl ? x + w - 38 : x + 38, room = w - 38 - 90 - 40 - 24;
  pen.line(dial.label, side, y + 62, { size: 26, colour: pal.faint, room });
  pen.line(dial.value, side, y + 128, { size: 62, bold: true, colour: tone, ltr: true, figure: true, room });
  pen.line(dial.note, side, y + 176, { size: 24, colour: pal.faint, room, wrap: true });
  const rx = rtl ? x + 90 : x + w - 90, ry = y + h / 2;
  ctx.lineWidth = 11;
  ctx.lineCap = 'round';
  ctx.strokeStyle = pal.ring;
  ctx.beginPath(); ctx.arc(rx, ry, 40, 0, 2 * Math.PI); ctx.stroke();
  const f = Math.max(0, Math.min(1, Number(dial.frac) || 0));
  if (f > 0) { ctx.strokeStyle = tone; ctx.beginPath(); ctx.arc(rx, ry, 40, -Math.PI / 2, -Math.PI / 2 + f * 2 * Math.PI); ctx.stroke(); }
}

// ---- the journal card

export function monthSize(days, startDow) {
  const cell = (888 - 60) / 7;
  const cellH = Math.round(cell * 1.28);
  const rows = Math.ceil((days + startDow) / 7);
  return { cell, cellH, rows, height: 52 + rows * cellH + (rows - 1) * 10 };
}

const hex2 = (n) => Math.max(0, Math.min(255, Math.round(n))).toString(16).padStart(2, '0');

export async function drawJournal(canvas, d, rtl) {
  const { ctx, pal, pen } = await begin(canvas, rtl);
  head(ctx, pen, pal, d, rtl);
  chipRow(ctx, pen, pal, d.chips, fromStart(rtl, PAD), 152, WIDTH - 2 * PAD, pal.text, rtl);
  const inner = 96;
  const days = (d.cal && d.cal.days) || [];
  const dow = (d.cal && d.cal.startDow) || 0;
  const size = monthSize(days.length, dow);
  const mh = 106 + size.height + 34;
  const top = 200 + Math.max(0, Math.round((1272 - mh) / 2));
  panel(ctx, pal, PAD, top, WIDTH - 2 * PAD, mh);
  const room = WIDTH - 2 * inner;
  const netW = Math.min(room / 2, pen.width(d.monthNet, 30, true, true));
  pen.line(d.month, fromStart(rtl, inner), top + 66, { size: 34, bold: true, room: room - netW - 24 });
  pen.line(d.monthNet, fromStart(rtl, WIDTH - inner), top + 66, { size: 30, bold: true, align: 'end', ltr: true, figure: true, colour: d.monthUp ? pal.up : pal.down, room: room / 2 });
  const calTop = top + 106;
  const colX = (c) => { const k = rtl ? 6 - c : c; return inner + k * (size.cell + 10); };
  const inCell = size.cell - 12;
  ((d.cal && d.cal.weekdays) || []).forEach((w, c) => pen.line(w, colX(c) + size.cell / 2, calTop + 26, { size: 24, colour: pal.faint, align: 'center', room: inCell }));
  days.forEach((day, i) => {
    const row = Math.floor((i + dow) / 7), col = (i + dow) % 7;
    const x = colX(col), y = calTop + 52 + row * (size.cellH + 10);
    rounded(ctx, x, y, size.cell, size.cellH, 16);
    const traded = day.value != null;
    if (traded) {
      // decided with the figure, never read back from its text (a Persian card's digits are not 1-9)
      const loss = !!day.down;
      const deep = Math.max(0.22, Math.min(1, Number(day.deep) || 0));
      ctx.fillStyle = (loss ? pal.down : pal.up) + hex2(deep * 200 + 40);
    } else ctx.fillStyle = pal['panel-2'] + '55';
    ctx.fill();
    pen.line(rtl ? faDigits(day.n) : String(day.n), x + size.cell / 2, y + 44, { size: 27, colour: traded ? pal.text : pal.faint, align: 'center', room: inCell });
    if (traded) pen.line(day.said, x + size.cell / 2, y + size.cellH - 26, { size: 23, bold: true, align: 'center', ltr: true, room: inCell });
  });
  // the rest in a task of its own: a Persian calendar's shaping alone nears a long task
  await new Promise((r) => setTimeout(r, 0));
  pen.line(d.say, WIDTH / 2, 1546, { size: 28, colour: pal.dim, align: 'center', room: WIDTH - 2 * PAD, wrap: true });
  const fw = (WIDTH - 2 * PAD - 2 * 26) / 3;
  (d.figures || []).forEach((f, i) => {
    const k = rtl ? 2 - i : i;
    const x = PAD + k * (fw + 26), y = 1592;
    panel(ctx, pal, x, y, fw, 200);
    const colour = f.tone === 'up' ? pal.up : f.tone === 'down' ? pal.down : pal.text;
    const inPanel = fw - 32;
    pen.line(f.label, x + fw / 2, y + 52, { size: 24, colour: pal.faint, align: 'center', room: inPanel });
    pen.line(f.value, x + fw / 2, y + 118, { size: 46, bold: true, colour, align: 'center', ltr: true, figure: true, room: inPanel });
    pen.line(f.sub, x + fw / 2, y + 162, { size: 23, colour: pal.dim, align: 'center', room: inPanel, wrap: true });
  });
  foot(ctx, pen, pal, d, rtl);
}
