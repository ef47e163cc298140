// Indicators hosted by the chart: built over all loaded bars and kept until their key changes, then
// drawn over the price (widening its range) or in a pane of their own with its own scale. The
// definitions and their sandbox live elsewhere; this is the contract and the drawing of answers.
// Answers are not copied per frame: drawing reads the whole arrays from the first visible index.
import { t } from './i18n.js';
import { cutFor } from './replay.js';
import { dashOf } from './drawings.js';
import * as log from './log.js';

const FSI = '\u2068', PDI = '\u2069';
const SOLID = Object.freeze([]);
const LEVEL_DASH = Object.freeze([3, 3]);

export function compact(v) {
  const a = Math.abs(v);
  if (a >= 1e6) return (v / 1e6).toFixed(1) + 'M';
  if (a >= 1e4) return (v / 1e3).toFixed(0) + 'k';
  if (a >= 100) return v.toFixed(0);
  if (a >= 1) return v.toFixed(1);
  return v.toFixed(3);
}

export function checkSpec(a) {
  if (!a || typeof a !== 'object') throw new Error('no drawing given');
  const out = { ...a };
  if (Array.isArray(a.lines)) out.lines = a.lines.filter((l) => l && Array.isArray(l.values)).map((l) => (l.dash === undefined || Array.isArray(l.dash) ? l : { ...l, dash: [] }));
  if (Array.isArray(a.dots)) out.dots = a.dots.filter((d) => d && Array.isArray(d.values));
  if (Array.isArray(a.levels)) out.levels = a.levels.filter((l) => l && typeof l === 'object');
  if (a.bars !== undefined && !(a.bars && Array.isArray(a.bars.values))) delete out.bars;
  if (a.band !== undefined && !(a.band && Array.isArray(a.band.upper) && Array.isArray(a.band.lower))) delete out.band;
  return out;
}

function paramValues(inst) {
  const def = inst.def || {};
  const params = inst.params || {};
  return (Array.isArray(def.params) ? def.params : []).map((p) => params[p && p.key]);
}

function keyOf(inst, all, point) {
  const n = all.length;
  const first = n ? all[0] : null, last = n ? all[n - 1] : null;
  return [inst.kind, cutFor('D1'), paramValues(inst).join(','), n, first ? first.t : '', last ? [last.t, last.o, last.h, last.l, last.c, last.v].join(',') : '', point].join('|');
}
function signatureOf(all, point) {
  const b = all[0];
  return b ? [b.t, b.o, b.h, b.l, b.c, point].join('|') : '|' + point;
}

function warn(kind, e) { log.failedOnce('indicator', 'the indicator ' + String(kind) + ' could not be built', e); }

function styleFor(inst, thing, n) {
  const s = inst.styles;
  if (!s || typeof s !== 'object') return null;
  const key = thing && thing.name ? thing.name : '#' + n;
  const v = s[key];
  return v && typeof v === 'object' ? v : null;
}

// The drawn look of an answer: own styles laid over it (colour, width, dash), values left whole.
function dressed(inst, answer) {
  const lines = (answer.lines || []).map((l, n) => {
    const st = styleFor(inst, l, n);
    return {
      values: l.values,
      colour: (st && st.colour) || inst.colour || l.colour,
      width: (st && st.width) || inst.width || l.width || 1.2,
      dash: st && st.dash ? dashOf(st.dash) : l.dash || SOLID,
    };
  });
  const dots = (answer.dots || []).map((d, n) => {
    const st = styleFor(inst, d, n);
    return { values: d.values, colour: (st && st.colour) || inst.colour || d.colour, size: d.size };
  });
  let band = answer.band || null;
  if (band) {
    const st = inst.styles && inst.styles[band.name || 'Band'];
    band = { ...band, colour: (st && st.colour) || band.colour };
  }
  return { lines, dots, band, levels: answer.levels || [], bars: answer.bars || null, range: answer.range };
}

export function build(ch) {
  const all = ch.all;
  const overlays = [], panesOut = [];
  for (const inst of ch.indicators || []) {
    const def = inst && inst.def;
    if (!def || typeof def.build !== 'function') continue;
    const key = keyOf(inst, all, ch.point);
    if (key !== inst._key) {
      if (!def.sandboxed) {
        let ans = null;
        try { ans = checkSpec(def.build(all, inst.params || {}, { point: ch.point })); ans.separate = !!def.separate; } catch (e) { warn(inst.kind, e); ans = null; }
        inst._key = key; inst._answer = ans;
      } else {
        const sig = signatureOf(all, ch.point);
        if (inst._sig !== sig) inst._answer = null;
        inst._key = key;
        Promise.resolve().then(() => def.build(all, inst.params || {}, { point: ch.point, slot: inst })).then((res) => {
          if (inst._key !== key) return;
          let ans = null;
          try { ans = checkSpec(res); ans.separate = !!def.separate; } catch (e) { warn(inst.kind, e); }
          inst._answer = ans; inst._sig = sig; inst._look = null;
          ch.draw();
        }, (e) => {
          if (inst._key !== key) return;
          warn(inst.kind, e);
          inst._answer = null; inst._sig = sig;
          ch.draw();
        });
      }
      inst._look = null;
    }
    const ans = inst._answer;
    inst.full = ans || null;
    if (!ans || inst.off) continue;
    // The dressed copy is kept until the answer or the styles object changes.
    if (!inst._look || inst._lookOf !== ans || inst._lookStyles !== inst.styles || inst._lookColour !== inst.colour || inst._lookWidth !== inst.width) {
      inst._look = dressed(inst, ans); inst._lookOf = ans; inst._lookStyles = inst.styles; inst._lookColour = inst.colour; inst._lookWidth = inst.width;
    }
    const entry = { inst, answer: ans, look: inst._look, noVolume: !!def.needsVolume && !ch.hasVolume };
    if (ans.separate) panesOut.push(entry);
    else if (!entry.noVolume) overlays.push(entry);
  }
  return { overlays, panes: panesOut };
}

export function overlayValues(ch, out) {
  const from = ch.vStart, to = ch.vEnd;
  for (const e of ch._built.overlays) {
    for (const l of e.look.lines) for (let i = from; i < to && i < l.values.length; i++) out.push(l.values[i]);
    for (const d of e.look.dots) for (let i = from; i < to && i < d.values.length; i++) out.push(d.values[i]);
  }
}

export function paneRangeOf(look, from, to) {
  if (Array.isArray(look.range) && look.range.length >= 2 && Number.isFinite(look.range[0]) && Number.isFinite(look.range[1]) && look.range[0] !== look.range[1]) {
    return { lo: Math.min(look.range[0], look.range[1]), hi: Math.max(look.range[0], look.range[1]) };
  }
  let lo = Infinity, hi = -Infinity;
  const scan = (vals) => {
    for (let i = from; i < to && i < vals.length; i++) {
      const v = vals[i];
      if (v == null || !Number.isFinite(v)) continue;
      if (v < lo) lo = v; if (v > hi) hi = v;
    }
  };
  for (const l of look.lines) scan(l.values);
  for (const d of look.dots) scan(d.values);
  if (look.bars) scan(look.bars.values);
  if (!Number.isFinite(lo) || !Number.isFinite(hi) || lo === hi) { lo = 0; hi = 1; }
  const pad = (hi - lo) * 0.1;
  return { lo: lo - pad, hi: hi + pad };
}

export function labelOf(inst) {
  const def = inst.def || {};
  const vals = paramValues(inst);
  return t(String(def.label ?? inst.kind ?? '')) + '  ' + (vals.length ? FSI + vals.join(', ') + PDI : '');
}

export function fitPane(ch, pane, entry) {
  pane.entry = entry;
  const r = paneRangeOf(entry.look, ch.vStart, ch.vEnd);
  pane.lo = r.lo; pane.hi = r.hi;
  pane.label = labelOf(entry.inst);
}

function clipTo(ctx, ch, pane) {
  ctx.save();
  ctx.beginPath();
  ctx.rect(0, pane.top - 14, ch.plotW, pane.bottom - pane.top + 24);
  ctx.clip();
}

export function paintInMain(ch, ctx, entry) {
  clipTo(ctx, ch, ch.main);
  try { paintAnswer(ch, ctx, entry.look, ch.main); } catch (e) { warn(entry.inst.kind, e); }
  ch.restoreCtx(ctx);
}

export function paintPane(ch, ctx, pane, from = ch.vStart, to = ch.vEnd) {
  const e = pane.entry;
  ctx.strokeStyle = ch.colour('--line') || '#333';
  ctx.lineWidth = 1;
  ctx.beginPath(); ctx.moveTo(0, Math.round(pane.slotTop) + 0.5); ctx.lineTo(ch.plotW, Math.round(pane.slotTop) + 0.5); ctx.stroke();
  clipTo(ctx, ch, pane);
  if (e.noVolume) {
    ch.font(ctx, 11, 'ui');
    ctx.fillStyle = ch.colour('--dim') || '#888';
    ctx.textAlign = 'center'; ctx.textBaseline = 'middle';
    ctx.fillText(t('This instrument has no volume over this stretch'), ch.plotW / 2, (pane.top + pane.bottom) / 2);
  } else {
    try { paintAnswer(ch, ctx, e.look, pane, from, to); } catch (err) { warn(e.inst.kind, err); }
  }
  ch.restoreCtx(ctx);
  ch.font(ctx, 10, 'mono');
  ctx.fillStyle = ch.colour('--faint') || '#777';
  ctx.textAlign = 'left'; ctx.textBaseline = 'top';
  ctx.fillText(pane.label, 6, pane.slotTop + 4);
}

// The value lists a dense pane's series are painted from, or null when one of them is not drawn as
// whole-pixel rectangles (a dashed or many-coloured line, dots, a band) or the pane holds the
// no-volume note.
export function paneSeries(pane, out) {
  const e = pane.entry, look = e && e.look;
  if (!look || e.noVolume || look.dots.length || look.band) return null;
  for (const l of look.lines) { if (Array.isArray(l.colour) || (l.dash && l.dash.length)) return null; out.push(l.values); }
  if (look.bars) out.push(look.bars.values);
  return out;
}

// The look of a dense pane's answer apart from its values, which its window compares bar by bar.
export function lookKey(look) {
  const parts = [];
  for (const l of look.lines) parts.push(l.colour, l.width);
  if (look.bars) parts.push('bars');
  for (const lv of look.levels) parts.push(lv.value, lv.colour);
  return parts.join(',');
}

export function paintPaneScale(ch, ctx, pane) {
  const span = pane.hi - pane.lo;
  const raw = span / 2;
  if (!(raw > 0)) return;
  const mag = 10 ** Math.floor(Math.log10(raw));
  let step = 10 * mag;
  for (const k of [1, 2, 2.5, 5, 10]) if (k * mag >= raw) { step = k * mag; break; }
  ch.font(ctx, 10, 'mono');
  ctx.fillStyle = ch.colour('--dim') || '#999';
  ctx.textAlign = 'left'; ctx.textBaseline = 'middle';
  for (let k = Math.ceil(pane.lo / step); k * step <= pane.hi; k++) {
    const v = k * step;
    ctx.fillText(compact(Math.abs(v) < step * 1e-9 ? 0 : v), ch.plotW + 6, ch.yOfPrice(v, pane));
  }
}

// A polyline through the slot centres of vals[from, to), the pen lifted at empty values. Above one
// bar per device pixel, each pixel column is drawn as its first, lowest, highest and last value, so
// the stroke costs the width of the plot rather than the number of bars. Bar i's centre stands at
// device pixel (i + 0.5) × pb × dpr − org (org: from's slot start unless given).
export function tracePath(ctx, vals, from, to, pb, dpr, Y, org = from * pb * dpr) {
  const pbd = pb * dpr, dense = pbd < 1;
  let pen = false, col = NaN, cx = 0, lo = 0, hi = 0, last = 0;
  const flush = () => {
    if (Number.isNaN(col)) return;
    if (lo !== hi) { ctx.lineTo(cx, lo); ctx.lineTo(cx, hi); }
    ctx.lineTo(cx, last);
    col = NaN;
  };
  for (let i = from; i < to && i < vals.length; i++) {
    const v = vals[i];
    if (v == null || !Number.isFinite(v)) { flush(); pen = false; continue; }
    const xd = (i + 0.5) * pbd - org, x = xd / dpr, y = Y(v);
    if (!dense) { if (pen) ctx.lineTo(x, y); else { ctx.moveTo(x, y); pen = true; } continue; }
    const c = Math.floor(xd);
    if (c === col) { if (y < lo) lo = y; if (y > hi) hi = y; last = y; continue; }
    flush();
    if (pen) ctx.lineTo(x, y); else { ctx.moveTo(x, y); pen = true; }
    col = c; cx = x; lo = hi = last = y;
  }
  flush();
}

// Dense and solid: one device pixel column per filled rectangle from the column's lowest to highest
// value, stretched to meet the previous column's last value and widened by the line width. Stroking
// thousands of tiny joined segments is what a software canvas is slowest at; rectangles are not.
export function fillDenseLine(ctx, vals, from, to, pb, dpr, Y, width, org = from * pb * dpr) {
  const half = width / 2, px = 1 / dpr, pbd = pb * dpr;
  let col = NaN, lo = 0, hi = 0, last = NaN, prev = NaN;
  const flush = () => {
    if (Number.isNaN(col)) return;
    let a = lo, b = hi;
    if (!Number.isNaN(prev)) { if (prev < a) a = prev; if (prev > b) b = prev; }
    // whole device pixels: an edge between pixels is blended, and blending is what costs here
    const top = Math.round((a - half) * dpr), bottom = Math.max(top + 1, Math.round((b + half) * dpr));
    ctx.fillRect(col * px, top * px, px, (bottom - top) * px);
    prev = last;
    col = NaN;
  };
  for (let i = from; i < to && i < vals.length; i++) {
    const v = vals[i];
    if (v == null || !Number.isFinite(v)) { flush(); prev = NaN; continue; }
    const y = Y(v);
    const c = Math.floor((i + 0.5) * pbd - org);
    if (c === col) { if (y < lo) lo = y; if (y > hi) hi = y; last = y; continue; }
    flush();
    col = c; lo = hi = last = y;
  }
  flush();
}

const colourAt = (c, i) => (Array.isArray(c) ? c[i] : c);
const empty = (v) => v == null || !Number.isFinite(v);

// Paints the answer's bars FROM to TO (the view's unless given) at the chart's anchored places.
export function paintAnswer(ch, ctx, look, pane, from = ch.vStart, to = ch.vEnd) {
  const pb = ch.perBar;
  const k = (pane.bottom - pane.top) / (pane.hi - pane.lo);
  if (!Number.isFinite(k)) return;
  const Y = (v) => pane.top + (pane.hi - v) * k;
  const dpr = ch.dpr || 1, pbd = pb * dpr;
  const org = ch._org === undefined ? from * pbd : ch._org;
  const X = (i) => ((i + 0.5) * pbd - org) / dpr;
  const band = look.band;
  if (band) {
    ctx.fillStyle = band.colour || 'rgba(127,176,255,0.12)';
    ctx.beginPath();
    let started = false;
    for (let i = from; i < to; i++) { const v = band.upper[i]; if (empty(v)) continue; if (!started) { ctx.moveTo(X(i), Y(v)); started = true; } else ctx.lineTo(X(i), Y(v)); }
    for (let i = to - 1; i >= from; i--) { const v = band.lower[i]; if (empty(v)) continue; if (started) ctx.lineTo(X(i), Y(v)); }
    if (started) { ctx.closePath(); ctx.fill(); }
  }
  if (look.levels.length) {
    ctx.setLineDash(LEVEL_DASH);
    // the dashes stand still against the bars, so a window moved by whole pixels moves them alike
    ctx.lineDashOffset = (org / dpr) % 6;
    ctx.lineWidth = 1;
    for (const lv of look.levels) {
      if (empty(lv.value)) continue;
      ctx.strokeStyle = lv.colour || '#888';
      const y = Math.round(Y(lv.value)) + 0.5;
      ctx.beginPath(); ctx.moveTo(0, y); ctx.lineTo(ch.plotW, y); ctx.stroke();
    }
    ctx.setLineDash(SOLID);
    ctx.lineDashOffset = 0;
  }
  if (look.bars) {
    const vals = look.bars.values;
    const bw = Math.max(1, 0.6 * pb);
    const y0 = Y(0);
    const dense = pbd < 1;
    for (let side = 0; side < 2; side++) {
      ctx.fillStyle = side ? 'rgba(224,79,95,0.55)' : 'rgba(38,166,123,0.55)';
      // Dense histograms keep the tallest bar of each device pixel column: one rectangle per column.
      let col = NaN, far = 0, fx = 0;
      const flush = () => {
        if (Number.isNaN(col)) return;
        const top = Math.round(Math.min(far, y0) * dpr), bottom = Math.max(top + 1, Math.round(Math.max(far, y0) * dpr));
        ctx.fillRect(fx, top / dpr, bw, (bottom - top) / dpr);
        col = NaN;
      };
      for (let i = from; i < to && i < vals.length; i++) {
        const v = vals[i];
        if (empty(v) || (v < 0) !== (side === 1)) continue;
        const y = Y(v);
        if (!dense) { ctx.fillRect(X(i) - bw / 2, Math.min(y, y0), bw, Math.max(1, Math.abs(y - y0))); continue; }
        const c = Math.floor((i + 0.5) * pbd - org);
        if (c === col) { if (Math.abs(y - y0) > Math.abs(far - y0)) far = y; continue; }
        flush();
        col = c; far = y; fx = Math.round((X(i) - bw / 2) * dpr) / dpr;
      }
      flush();
    }
  }
  for (const l of look.lines) {
    const vals = l.values;
    ctx.lineWidth = l.width;
    ctx.setLineDash(l.dash || SOLID);
    ctx.lineJoin = 'round';
    if (!Array.isArray(l.colour)) {
      if (pbd < 1 && !(l.dash && l.dash.length)) {
        ctx.fillStyle = l.colour || '#7fb0ff';
        fillDenseLine(ctx, vals, from, to, pb, dpr, Y, l.width, org);
      } else {
        ctx.strokeStyle = l.colour || '#7fb0ff';
        ctx.lineJoin = 'bevel';
        ctx.beginPath();
        tracePath(ctx, vals, from, to, pb, dpr, Y, org);
        ctx.stroke();
      }
    } else {
      let runColour = null, prevOk = false;
      for (let i = from; i < to && i < vals.length; i++) {
        const v = vals[i];
        const c = colourAt(l.colour, i);
        if (empty(v) || !c) {
          if (runColour) { ctx.stroke(); runColour = null; }
          prevOk = false;
          continue;
        }
        if (prevOk) {
          if (c !== runColour) {
            if (runColour) ctx.stroke();
            ctx.strokeStyle = c; runColour = c;
            ctx.beginPath(); ctx.moveTo(X(i - 1), Y(vals[i - 1]));
          }
          ctx.lineTo(X(i), Y(v));
        } else if (runColour) { ctx.stroke(); runColour = null; }
        prevOk = true;
      }
      if (runColour) ctx.stroke();
    }
    ctx.setLineDash(SOLID);
  }
  for (const d of look.dots) {
    const vals = d.values;
    const r = Math.max(1, Math.min(d.size ?? 1.6, 0.3 * pb));
    let cur = null;
    for (let i = from; i < to && i < vals.length; i++) {
      const v = vals[i];
      const c = colourAt(d.colour, i);
      if (empty(v) || !c) continue;
      if (c !== cur) { if (cur) ctx.fill(); ctx.fillStyle = c; cur = c; ctx.beginPath(); }
      ctx.moveTo(X(i) + r, Y(v));
      ctx.arc(X(i), Y(v), r, 0, Math.PI * 2);
    }
    if (cur) ctx.fill();
  }
}

export function indicatorSwatches(inst) {
  const out = [];
  const add = (c) => { if (typeof c === 'string' && c && !out.includes(c)) out.push(c); };
  const full = inst && inst.full;
  const own = (c) => (Array.isArray(c) ? [...c].reverse().find((x) => typeof x === 'string' && x) : c);
  if (full) {
    (full.lines || []).forEach((l, n) => { const st = styleFor(inst, l, n); add((st && st.colour) || inst.colour || own(l.colour)); });
    (full.dots || []).forEach((d, n) => { const st = styleFor(inst, d, n); add((st && st.colour) || inst.colour || own(d.colour)); });
  }
  if (out.length) return out;
  const sw = inst && inst.def && inst.def.swatches;
  if (Array.isArray(sw) && sw.length) return sw.slice();
  return [(inst && inst.colour) || '#7fb0ff'];
}
