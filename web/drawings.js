// The person's drawings on the main chart: the tool table, the kept styles and Fibonacci levels, and
// the model `Drawings` (the list of the open market, the tool in hand, the drawing being placed, the
// selection, hit-testing in pixels and the kept form). Drawings are anchored in time (Unix seconds)
// and price (points), never in pixels, so zoom, pan, timeframe changes and reloads leave them put.
// The chart draws them (chart_draw.js) and feeds the model with the pointer; nothing here touches
// the DOM, so node tests load it as it is.
import * as keep from './keep.js';

const tool = (label, group, clicks, anchors) => Object.freeze({ label, group, clicks, anchors });

export const TOOLS = Object.freeze({
  cursor: tool('Cursor', 'cursor', 0, 0),
  trend: tool('Trend line', 'lines', 2, 2),
  ray: tool('Ray', 'lines', 2, 2),
  extended: tool('Extended line', 'lines', 2, 2),
  arrow: tool('Arrow', 'lines', 2, 2),
  hline: tool('Horizontal line', 'lines', 1, 1),
  hray: tool('Horizontal ray', 'lines', 1, 1),
  vline: tool('Vertical line', 'lines', 1, 1),
  channel: tool('Parallel channel', 'lines', 3, 3),
  pitchfork: tool('Pitchfork', 'lines', 3, 3),
  fib: tool('Fibonacci retracement', 'fib', 2, 2),
  fibext: tool('Fibonacci extension', 'fib', 2, 2),
  fibfan: tool('Fibonacci fan', 'fib', 2, 2),
  fibtime: tool('Fibonacci time zones', 'fib', 2, 2),
  rect: tool('Rectangle', 'shapes', 2, 2),
  ellipse: tool('Ellipse', 'shapes', 2, 2),
  triangle: tool('Triangle', 'shapes', 3, 3),
  measure: tool('Measure', 'analysis', 2, 2),
  longpos: tool('Long position', 'analysis', 2, 3),
  shortpos: tool('Short position', 'analysis', 2, 3),
  prange: tool('Price range', 'analysis', 2, 2),
  drange: tool('Date range', 'analysis', 2, 2),
  note: tool('Note', 'notes', 1, 1),
  markup: tool('Mark up', 'notes', 1, 1),
  markdown: tool('Mark down', 'notes', 1, 1),
});

export const TOOL_GROUPS = Object.freeze([
  Object.freeze({ id: 'lines', label: 'Lines' }),
  Object.freeze({ id: 'fib', label: 'Fibonacci' }),
  Object.freeze({ id: 'shapes', label: 'Shapes' }),
  Object.freeze({ id: 'analysis', label: 'Analysis' }),
  Object.freeze({ id: 'notes', label: 'Notes' }),
]);

const ownKind = (kind) => typeof kind === 'string' && Object.prototype.hasOwnProperty.call(TOOLS, kind);
export function anchorsOf(kind) { return ownKind(kind) ? TOOLS[kind].anchors : 0; }
export function clicksOf(kind) { return ownKind(kind) ? TOOLS[kind].clicks : 0; }

export const COLOURS = Object.freeze(['#7fb0ff', '#4c8dff', '#2f6bff', '#26a67b', '#e0b03a', '#e0663a', '#e04f5f', '#c65ad0', '#8a93a5', '#e8edf4']);
export const WIDTHS = Object.freeze([1, 1.5, 2, 3]);
export const DASHES = Object.freeze({ solid: Object.freeze([]), dashed: Object.freeze([6, 4]), dotted: Object.freeze([2, 3]) });
export const DEFAULT_STYLE = Object.freeze({ colour: '#7fb0ff', width: 1.5, dash: 'solid' });
export const MOST_RESTORED_DRAWINGS = 2000;
export const NOTE_PLACEHOLDER = 'Write here';
export const FIB_KINDS = Object.freeze(['fib', 'fibext', 'fibfan', 'fibtime']);

const STYLE_KEY = 'cv.draw.v1';
const FIB_KEY = 'cv.fib.v1';
const HEX6 = /^#[0-9a-fA-F]{6}$/;

export function cleanStyle(s) {
  const out = { colour: DEFAULT_STYLE.colour, width: DEFAULT_STYLE.width, dash: DEFAULT_STYLE.dash };
  if (!s || typeof s !== 'object') return out;
  if (typeof s.colour === 'string' && HEX6.test(s.colour)) out.colour = s.colour;
  if (typeof s.width === 'number' && Number.isFinite(s.width) && s.width > 0 && s.width <= 6) out.width = s.width;
  if (typeof s.dash === 'string' && Object.prototype.hasOwnProperty.call(DASHES, s.dash)) out.dash = s.dash;
  return out;
}

export function dashOf(name) {
  return typeof name === 'string' && Object.prototype.hasOwnProperty.call(DASHES, name) ? DASHES[name] : DASHES.solid;
}

function readObject(key) {
  try {
    const v = keep.getJson(key, null);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch { return {}; }
}
// A refused write keeps the page's own copy (the store falls back to memory and never throws).
function writeObject(key, v) { keep.setJson(key, v); }

export function keptStyle(kind) {
  const all = readObject(STYLE_KEY);
  return cleanStyle(Object.prototype.hasOwnProperty.call(all, kind) ? all[kind] : null);
}
export function keepStyle(kind, style) {
  if (!ownKind(kind)) return;
  const all = readObject(STYLE_KEY);
  all[kind] = cleanStyle(style);
  writeObject(STYLE_KEY, all);
}

// ---- Fibonacci levels, one setting per kind shared by every drawing of it ----

export const FIB_DEFAULTS = Object.freeze({
  fib: Object.freeze([0, 0.236, 0.382, 0.5, 0.618, 0.786, 1, 1.618]),
  fibext: Object.freeze([0, 0.618, 1, 1.272, 1.618, 2, 2.618]),
  fibfan: Object.freeze([0.382, 0.5, 0.618, 1]),
  fibtime: Object.freeze([1, 2, 3, 5, 8, 13, 21]),
});
const SHOW_DEFAULT = Object.freeze({ percent: true, price: true, extend: true });

// The chart asks for the levels of every Fibonacci drawing in every frame; reading local storage
// and parsing JSON each time would dominate a frame with many drawings. Cached per kind until a
// setter here writes (the only writer of these keys on the page).
let fibCache = null;
function fibStore() {
  if (!fibCache) fibCache = { raw: readObject(FIB_KEY), levels: new Map(), drawn: new Map(), show: new Map() };
  return fibCache;
}
export function _forgetFibCache() { fibCache = null; }

export function fibLevels(kind) {
  const c = fibStore();
  if (c.levels.has(kind)) return c.levels.get(kind).map((r) => ({ at: r.at, on: r.on }));
  let rows = [];
  const kept = Object.prototype.hasOwnProperty.call(c.raw, kind) ? c.raw[kind] : null;
  if (Array.isArray(kept)) {
    for (const r of kept) {
      if (typeof r === 'number') { if (Number.isFinite(r)) rows.push({ at: r, on: true }); continue; }
      if (r && typeof r === 'object' && typeof r.at === 'number' && Number.isFinite(r.at)) rows.push({ at: r.at, on: r.on !== false });
    }
  }
  if (!rows.length) rows = (FIB_DEFAULTS[kind] || []).map((at) => ({ at, on: true }));
  c.levels.set(kind, rows);
  return rows.map((r) => ({ at: r.at, on: r.on }));
}

export function fibDrawn(kind) {
  const c = fibStore();
  let d = c.drawn.get(kind);
  if (!d) { d = fibLevels(kind).filter((r) => r.on).map((r) => r.at); c.drawn.set(kind, d); }
  return d;
}

export function fibShow(kind) {
  const c = fibStore();
  let s = c.show.get(kind);
  if (!s) {
    s = { ...SHOW_DEFAULT };
    const kept = c.raw[kind + ':show'];
    if (kept && typeof kept === 'object') for (const k of Object.keys(SHOW_DEFAULT)) if (typeof kept[k] === 'boolean') s[k] = kept[k];
    c.show.set(kind, s);
  }
  return { ...s };
}

export function setFibLevels(kind, rows) {
  const raw = readObject(FIB_KEY);
  if (rows == null) delete raw[kind];
  else raw[kind] = rows.filter((r) => r && Number.isFinite(Number(r.at))).map((r) => ({ at: Number(r.at), on: r.on !== false }));
  writeObject(FIB_KEY, raw);
  fibCache = null;
}

export function setFibShow(kind, switches) {
  const raw = readObject(FIB_KEY);
  const was = raw[kind + ':show'] && typeof raw[kind + ':show'] === 'object' ? raw[kind + ':show'] : {};
  raw[kind + ':show'] = { ...was, ...switches };
  writeObject(FIB_KEY, raw);
  fibCache = null;
}

// ---- ids ----

const MARK = (() => {
  let s = '';
  for (let i = 0; i < 6; i++) s += Math.floor(Math.random() * 36).toString(36);
  return s;
})();
let counter = 0;
export function newId() { counter += 1; return MARK + '.' + counter; }

// ---- geometry in pixels ----

function segDist(px, py, ax, ay, bx, by) {
  const dx = bx - ax, dy = by - ay;
  const len2 = dx * dx + dy * dy;
  let u = len2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / len2 : 0;
  if (u < 0) u = 0; else if (u > 1) u = 1;
  return Math.hypot(px - (ax + u * dx), py - (ay + u * dy));
}
// Half-line from a through b (forwards), or the whole line when both ways.
function lineDist(px, py, ax, ay, bx, by, both) {
  const dx = bx - ax, dy = by - ay;
  const len2 = dx * dx + dy * dy;
  if (!(len2 > 0)) return Math.hypot(px - ax, py - ay);
  let u = ((px - ax) * dx + (py - ay) * dy) / len2;
  if (!both && u < 0) u = 0;
  return Math.hypot(px - (ax + u * dx), py - (ay + u * dy));
}
function boxDist(px, py, x0, y0, x1, y1) {
  const l = Math.min(x0, x1), r = Math.max(x0, x1), t = Math.min(y0, y1), b = Math.max(y0, y1);
  const dx = px < l ? l - px : px > r ? px - r : 0;
  const dy = py < t ? t - py : py > b ? py - b : 0;
  return Math.hypot(dx, dy);
}
function polyline(px, py, p) {
  let best = Infinity;
  if (p.length === 1) return Math.hypot(px - p[0].x, py - p[0].y);
  for (let i = 1; i < p.length; i++) best = Math.min(best, segDist(px, py, p[i - 1].x, p[i - 1].y, p[i].x, p[i].y));
  return best;
}
const cross = (ax, ay, bx, by, px, py) => (bx - ax) * (py - ay) - (by - ay) * (px - ax);

// The channel's second rail: p0-p1 shifted by p2's height above or below p1, in pixels.
export function channelShift(p) { return p[2].y - p[1].y; }

// Distance in pixels from (x, y) to the drawing whose anchors are at pixels p, by its kind.
export function distanceTo(d, p, x, y, box) {
  const need = anchorsOf(d.kind);
  const full = p.length >= need;
  switch (d.kind) {
    case 'hline': return Math.abs(y - p[0].y);
    case 'vline': return Math.abs(x - p[0].x);
    case 'hray': return x < p[0].x ? Math.hypot(x - p[0].x, y - p[0].y) : Math.abs(y - p[0].y);
    case 'note': {
      const a = Math.max(0, Math.hypot(x - p[0].x, y - p[0].y) - 9);
      return box ? Math.min(boxDist(x, y, box.x0, box.y0, box.x1, box.y1), a) : a;
    }
    case 'markup': return Math.max(0, segDist(x, y, p[0].x, p[0].y + 4, p[0].x, p[0].y + 19) - 5);
    case 'markdown': return Math.max(0, segDist(x, y, p[0].x, p[0].y - 4, p[0].x, p[0].y - 19) - 5);
    case 'channel': if (full) {
      const s = channelShift(p);
      const a0 = { x: p[0].x, y: p[0].y + s }, a1 = { x: p[1].x, y: p[1].y + s };
      const c1 = cross(p[0].x, p[0].y, p[1].x, p[1].y, x, y), c2 = cross(a0.x, a0.y, a1.x, a1.y, x, y);
      const lx = Math.min(p[0].x, p[1].x), rx = Math.max(p[0].x, p[1].x);
      if (x >= lx && x <= rx && c1 * c2 <= 0) return 0;
      return Math.min(segDist(x, y, p[0].x, p[0].y, p[1].x, p[1].y), segDist(x, y, a0.x, a0.y, a1.x, a1.y));
    } break;
    case 'ray': if (full) return lineDist(x, y, p[0].x, p[0].y, p[1].x, p[1].y, false); break;
    case 'extended': if (full) return lineDist(x, y, p[0].x, p[0].y, p[1].x, p[1].y, true); break;
    case 'pitchfork': if (full) {
      const mx = (p[1].x + p[2].x) / 2, my = (p[1].y + p[2].y) / 2;
      const dx = mx - p[0].x, dy = my - p[0].y;
      return Math.min(lineDist(x, y, p[0].x, p[0].y, mx, my, false),
        lineDist(x, y, p[1].x, p[1].y, p[1].x + dx, p[1].y + dy, false),
        lineDist(x, y, p[2].x, p[2].y, p[2].x + dx, p[2].y + dy, false),
        segDist(x, y, p[1].x, p[1].y, p[2].x, p[2].y));
    } break;
    case 'fib': case 'fibext': if (full) {
      const ext = fibShow(d.kind).extend;
      const l = Math.min(p[0].x, p[1].x), r = ext ? Infinity : Math.max(p[0].x, p[1].x);
      let best = Infinity;
      for (const lv of fibDrawn(d.kind)) {
        const ly = p[0].y + (p[1].y - p[0].y) * lv;
        const dx = x < l ? l - x : x > r ? x - r : 0;
        best = Math.min(best, Math.hypot(dx, y - ly));
      }
      return best;
    } break;
    case 'fibfan': if (full) {
      const ext = fibShow(d.kind).extend;
      let best = Infinity;
      for (const lv of fibDrawn(d.kind)) {
        const ty = p[0].y + (p[1].y - p[0].y) * lv;
        best = Math.min(best, ext ? lineDist(x, y, p[0].x, p[0].y, p[1].x, ty, false) : segDist(x, y, p[0].x, p[0].y, p[1].x, ty));
      }
      return best;
    } break;
    case 'fibtime': if (full) {
      let best = Infinity;
      for (const st of fibDrawn(d.kind)) best = Math.min(best, Math.abs(x - (p[0].x + (p[1].x - p[0].x) * st)));
      return best;
    } break;
    case 'prange': if (full) {
      const cx = p[1].x;
      return Math.min(segDist(x, y, cx, p[0].y, cx, p[1].y),
        segDist(x, y, cx - 5, p[0].y, cx + 5, p[0].y), segDist(x, y, cx - 5, p[1].y, cx + 5, p[1].y));
    } break;
    case 'drange': if (full) return segDist(x, y, p[0].x, p[1].y, p[1].x, p[1].y); break;
    case 'ellipse': if (full) {
      const cx = (p[0].x + p[1].x) / 2, cy = (p[0].y + p[1].y) / 2;
      const rx = Math.max(1, Math.abs(p[1].x - p[0].x) / 2), ry = Math.max(1, Math.abs(p[1].y - p[0].y) / 2);
      const r = Math.hypot((x - cx) / rx, (y - cy) / ry);
      return r <= 1 ? 0 : Math.hypot(x - cx, y - cy) * (1 - 1 / r);
    } break;
    case 'rect': if (full) return boxDist(x, y, p[0].x, p[0].y, p[1].x, p[1].y); break;
    case 'longpos': case 'shortpos': {
      const b = positionBox(p);
      return boxDist(x, y, b.x0, b.y0, b.x1, b.y1);
    }
    case 'triangle': if (full) {
      const c1 = cross(p[0].x, p[0].y, p[1].x, p[1].y, x, y);
      const c2 = cross(p[1].x, p[1].y, p[2].x, p[2].y, x, y);
      const c3 = cross(p[2].x, p[2].y, p[0].x, p[0].y, x, y);
      if ((c1 >= 0 && c2 >= 0 && c3 >= 0) || (c1 <= 0 && c2 <= 0 && c3 <= 0)) return 0;
      return Math.min(segDist(x, y, p[0].x, p[0].y, p[1].x, p[1].y), segDist(x, y, p[1].x, p[1].y, p[2].x, p[2].y), segDist(x, y, p[2].x, p[2].y, p[0].x, p[0].y));
    } break;
    default: break;
  }
  return polyline(x, y, p);
}

// A long's stop lies below its entry and its target above, a short's the other way round. A stop or
// target placed or dragged to the wrong side of the entry is taken as the same distance on its own
// side, so the target never sits beside the stop of a "LONG R:R 2.00". Nothing for other kinds.
export function settlePosition(d) {
  if (!d || (d.kind !== 'longpos' && d.kind !== 'shortpos')) return d;
  const [entry, ...rest] = d.points;
  if (!entry) return d;
  const up = d.kind === 'longpos' ? 1 : -1;
  rest.forEach((q, i) => {
    const want = i === 0 ? -up : up;
    if (q && (q.price - entry.price) * want < 0) q.price = 2 * entry.price - q.price;
  });
  return d;
}

// The box of a long or short position: from the leftmost anchor, at least 40 pixels wide, over the
// heights of all its anchors.
export function positionBox(p) {
  let l = Infinity, r = -Infinity, t = Infinity, b = -Infinity;
  for (const q of p) { l = Math.min(l, q.x); r = Math.max(r, q.x); t = Math.min(t, q.y); b = Math.max(b, q.y); }
  return { x0: l, x1: l + Math.max(40, r - l), y0: t, y1: b };
}

const MAX_TIME = 4102444800;
const MAX_PRICE = 1e12;
const goodPoint = (q) => q && typeof q === 'object' && typeof q.time === 'number' && Number.isFinite(q.time) && Math.abs(q.time) <= MAX_TIME
  && typeof q.price === 'number' && Number.isFinite(q.price) && Math.abs(q.price) <= MAX_PRICE;

function copyDrawing(d) {
  const out = { id: d.id, kind: d.kind, points: d.points.map((q) => ({ time: q.time, price: q.price })), style: { ...d.style } };
  if (d.text !== undefined) out.text = d.text;
  if (d.at !== undefined) out.at = d.at;
  return out;
}

export class Drawings {
  constructor() {
    this.items = [];
    this.tool = 'cursor';
    this.pending = null;
    this.selected = null;
    this.locked = false;
    this.hidden = false;
    this.boxes = new Map();
    this.onSelected = null;
  }

  begin(kind) {
    this.pending = null;
    this.tool = ownKind(kind) ? kind : 'cursor';
  }

  click(time, price) {
    if (this.tool === 'cursor') return false;
    const kind = this.tool;
    if (!this.pending) {
      const d = { id: newId(), kind, points: [{ time, price }], style: keptStyle(kind) };
      if (kind === 'note') d.text = NOTE_PLACEHOLDER;
      this.pending = d;
    } else {
      delete this.pending.preview;
      this.pending.points.push({ time, price });
    }
    if (this.pending.points.length >= clicksOf(kind)) this.finish();
    return true;
  }

  hover(time, price) {
    if (this.pending && this.pending.points.length === 1) this.pending.preview = { time, price };
  }

  finish() {
    const d = this.pending;
    this.pending = null;
    this.tool = 'cursor';
    if (!d) return;
    delete d.preview;
    if ((d.kind === 'longpos' || d.kind === 'shortpos') && d.points.length === 2) {
      settlePosition(d);
      const [entry, stop] = d.points;
      d.points.push({ time: stop.time, price: entry.price - 2 * (stop.price - entry.price) });
    }
    this.items.push(d);
    if (d.kind === 'note') this.select(d);
  }

  cancel() { this.pending = null; this.tool = 'cursor'; }

  // One anchor of a drawing dragged to a new place.
  moveAnchor(d, i, time, price) {
    if (!d || !d.points[i]) return;
    d.points[i] = { time, price };
    settlePosition(d);
  }

  remove(d) {
    const i = this.items.indexOf(d);
    if (i >= 0) this.items.splice(i, 1);
    if (d) this.boxes.delete(d.id);
    if (this.selected === d) this.select(null);
  }

  removeSelected() { if (this.selected) this.remove(this.selected); }

  clear() {
    this.items = [];
    this.pending = null;
    this.boxes.clear();
    this.select(null);
  }

  select(d) {
    const want = d || null;
    if (this.selected === want) return;
    this.selected = want;
    if (this.onSelected) this.onSelected(want);
  }

  restyle(patch) {
    const d = this.selected;
    if (!d || !patch) return;
    d.style = cleanStyle({ ...d.style, ...patch });
    keepStyle(d.kind, d.style);
  }

  setLocked(on) { this.locked = !!on; if (on) this.select(null); }
  setHidden(on) { this.hidden = !!on; if (on) this.select(null); }

  // toPixel(point) -> {x, y} or null. The selected drawing wins among candidates, then the topmost.
  hit(x, y, toPixel, tolerance = 6) {
    if (this.locked || this.hidden) return null;
    let found = null;
    for (const d of this.items) {
      const p = [];
      let ok = true;
      for (const q of d.points) {
        const px = toPixel(q);
        if (!px || !Number.isFinite(px.x) || !Number.isFinite(px.y)) { ok = false; break; }
        p.push(px);
      }
      if (!ok || !p.length) continue;
      let near = false;
      if (d === this.selected) near = p.some((q) => Math.abs(q.x - x) <= tolerance && Math.abs(q.y - y) <= tolerance);
      if (!near) {
        let dist;
        try { dist = distanceTo(d, p, x, y, d.kind === 'note' ? this.boxes.get(d.id) : null); } catch { dist = Infinity; }
        near = dist < tolerance;
      }
      if (!near) continue;
      if (d === this.selected) return d;
      found = d;
    }
    return found;
  }

  serialise() { return this.items.map(copyDrawing); }

  restore(list, { keep: keepPlacing = false } = {}) {
    const kept = [];
    let over = 0;
    const seen = new Set();
    for (const e of Array.isArray(list) ? list : []) {
      if (!e || typeof e !== 'object' || !Array.isArray(e.points) || !e.points.length) continue;
      if (e.points.length !== anchorsOf(e.kind) || !e.points.every(goodPoint)) continue;
      if (kept.length >= MOST_RESTORED_DRAWINGS) { over += 1; continue; }
      let id = e.id;
      const goodId = (typeof id === 'string' && id.length > 0 && id.length <= 64) || (typeof id === 'number' && Number.isSafeInteger(id));
      if (!goodId || seen.has(id)) id = newId();
      seen.add(id);
      const d = { id, kind: e.kind, points: e.points.map((q) => ({ time: q.time, price: q.price })), style: cleanStyle(e.style) };
      if (e.kind === 'note') {
        const txt = typeof e.text === 'string' ? e.text : typeof e.text === 'number' ? String(e.text) : NOTE_PLACEHOLDER;
        d.text = txt.slice(0, 500);
      }
      if (typeof e.at === 'number' && Number.isFinite(e.at)) d.at = e.at;
      kept.push(d);
    }
    this.items = kept;
    this.boxes.clear();
    if (keepPlacing) {
      const was = this.selected;
      const again = was ? kept.find((d) => d.id === was.id) || null : null;
      if (again !== was) { this.selected = again; if (this.onSelected) this.onSelected(again); }
    } else {
      this.pending = null;
      this.select(null);
    }
    return over;
  }

  static restore(drawings, list) { return drawings.restore(list); }
}
