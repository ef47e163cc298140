// Bitmaps the chart keeps of its slow parts (the main series, the indicator panes): painted again
// only when what they were painted from changed, and otherwise laid on the frame as they are, so a
// frame that moves nothing else (a position line, a drawing, the bid and ask) costs a copy of them.
// Where no canvas can be made (no document), the part is painted straight onto the frame.
import { writesInOrder } from './i18n.js';

// Device pixels a shiftable bitmap reaches beyond the frame on either side: the bars may move that
// far before the bitmap is painted afresh around the frame again.
const SLACK = 128;

export class Layer {
  constructor() { this.canvas = null; this.ctx = null; this.key = ''; this.view = null; this.tx = 0; }

  // Lays the rows FROM to TO (CSS pixels) of the part on CTX: painted by PAINT(layerCtx, a, b) first
  // when KEY is not the key it was last painted for. CH gives the size and the device pixel ratio.
  // VIEW, when given, says which bars the part shows and where: {start, end} the bars, org the
  // device pixel where global bar 0's slot would start minus that of the view, pb the device pixels
  // of a slot, reach how far a bar's ink may stand from its slot's centre, sig the values a bar is
  // painted from (stride per bar) and fixed the device columns of ink that does not move with the
  // bars. The key then leaves the window out: a bitmap of the same key, wider than the frame, is
  // laid from the whole pixels the bars moved further along, and only the columns of new, changed
  // and exposed bars are painted again. While it paints, ch._layerTx is the device pixel of the
  // frame's left edge in the bitmap, for painters that set their own transform.
  lay(ch, ctx, key, from, to, paint, direction = 'ltr', view = null) {
    const made = this._made(ch);
    if (!made) { paint(ctx, view ? view.start : undefined, view ? view.end : undefined); return; }
    const dpr = ch.dpr, W = ch._sized.w;
    const wide = W + (view ? 2 * SLACK : 0);
    const sized = this.canvas.width === wide && this.canvas.height === ch._sized.h;
    const bands = key === this.key && sized && view ? this._bands(view, W) : null;
    if (bands) { if (bands.length) this._mend(ch, view, bands, paint, dpr); }
    else if (key !== this.key || !sized || view) {
      const c = this.canvas, lc = this.ctx;
      if (!sized) { c.width = wide; c.height = ch._sized.h; }
      this._reset(lc, direction);
      this.tx = view ? SLACK : 0;
      lc.clearRect(0, 0, c.width, c.height);
      lc.setTransform(dpr, 0, 0, dpr, this.tx, 0);
      this.key = ''; this.view = null;
      ch._layerTx = this.tx;
      try { paint(lc, view ? view.start : undefined, view ? view.end : undefined); this.key = key; } finally { lc.setTransform(1, 0, 0, 1, 0, 0); ch._layerTx = 0; }
    }
    if (view) this._keep(view);
    const c = this.canvas;
    const y0 = Math.max(0, Math.floor(from * dpr)), y1 = Math.min(c.height, Math.ceil(to * dpr));
    if (y1 <= y0) return;
    ctx.save();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.globalAlpha = 1;
    ctx.drawImage(c, this.tx, y0, W, y1 - y0, 0, y0, W, y1 - y0);
    ctx.restore();
  }

  // Remembers what the bitmap now shows, in a buffer of its own kept from frame to frame.
  _keep(view) {
    const n = (view.end - view.start) * view.stride;
    const v = this.view || (this.view = { sig: null });
    if (!v.sig || v.sig.length < n) v.sig = new Float64Array(Math.max(n, 64) * 2);
    v.sig.set(view.sig.subarray(0, n));
    v.start = view.start; v.end = view.end; v.org = view.org; v.pb = view.pb; v.stride = view.stride;
  }

  _reset(lc, direction) {
    lc.setTransform(1, 0, 0, 1, 0, 0);
    lc.globalAlpha = 1;
    lc.__font = '';
    // a canvas out of the page has no direction to inherit: it takes the chart's
    lc.direction = direction;
  }

  // The device columns to paint again when the kept bitmap is shifted to VIEW, or null when a
  // repaint is as cheap or the old bitmap cannot be kept.
  _bands(view, width) {
    const old = this.view;
    if (!old || old.start === undefined || old.pb !== view.pb || old.stride !== view.stride) return null;
    const tx = this.tx - (old.org - view.org);
    if (tx < 0 || tx > 2 * SLACK) return null;
    const cs = Math.max(old.start, view.start), ce = Math.min(old.end, view.end);
    if (ce - cs < 2) return null;
    const pb = view.pb, org = view.org, reach = view.reach, st = view.stride;
    const left = (i) => Math.floor((i + 0.5) * pb - org) - reach, right = (i) => Math.ceil((i + 0.5) * pb - org) + reach;
    const out = [];
    if (old.start !== view.start || old.org !== view.org) out.push([0, right(cs)]);
    if (old.end !== view.end || old.org !== view.org) out.push([left(ce - 1), width]);
    // ink that stands still is painted again where it is, and cleared where the shift took it
    const d = old.org - view.org;
    if (d) for (const f of view.fixed || []) out.push(f, [f[0] + d, f[1] + d]);
    const a = old.sig, b = view.sig;
    for (let i = cs; i < ce; i++) {
      const p = (i - old.start) * st, q = (i - view.start) * st;
      for (let k = 0; k < st; k++) {
        const x = a[p + k], y = b[q + k];
        if (x !== y && !(x !== x && y !== y)) { out.push([left(i), right(i)]); break; }
      }
    }
    out.sort((u, v) => u[0] - v[0]);
    const merged = [];
    let sum = 0;
    for (const [u0, u1] of out) {
      const x0 = Math.max(0, u0), x1 = Math.min(width, u1);
      if (x1 <= x0) continue;
      const last = merged[merged.length - 1];
      if (last && x0 <= last[1]) { if (x1 > last[1]) { sum += x1 - last[1]; last[1] = x1; } continue; }
      merged.push([x0, x1]); sum += x1 - x0;
    }
    return sum > 0.6 * width ? null : merged;
  }

  // Moves the frame's place in the bitmap by the whole pixels the bars moved and paints the BANDS
  // (frame device columns) again, each clipped to its columns.
  _mend(ch, view, bands, paint, dpr) {
    this.tx -= this.view.org - view.org;
    const lc = this.ctx, tx = this.tx;
    const pb = view.pb, org = view.org, reach = view.reach, h = this.canvas.height;
    const key = this.key;
    this.key = '';
    ch._layerTx = tx;
    try {
      for (const [x0, x1] of bands) {
        lc.save();
        try {
          lc.setTransform(1, 0, 0, 1, 0, 0);
          lc.beginPath(); lc.rect(x0 + tx, 0, x1 - x0, h); lc.clip();
          lc.clearRect(x0 + tx, 0, x1 - x0, h);
          lc.setTransform(dpr, 0, 0, dpr, tx, 0);
          lc.globalAlpha = 1;
          lc.__font = '';
          const a = Math.max(view.start, Math.floor((x0 - reach + org) / pb) - 2);
          const b = Math.min(view.end, Math.ceil((x1 + reach + org) / pb) + 2);
          if (b > a) paint(lc, a, b);
        } finally { lc.restore(); lc.__font = ''; lc.setTransform(1, 0, 0, 1, 0, 0); }
      }
    } finally { ch._layerTx = 0; }
    this.key = key;
  }

  // Forgets the bitmap, so the next frame paints the part again.
  drop() { this.key = ''; this.view = null; }

  _made(ch) {
    if (this.ctx) return true;
    const doc = globalThis.document;
    if (!doc || typeof doc.createElement !== 'function' || !ch._sized.w || !ch._sized.h) return false;
    const c = doc.createElement('canvas');
    const lc = c && c.getContext ? writesInOrder(c.getContext('2d')) : null;
    if (!lc || typeof lc.drawImage !== 'function') return false;
    this.canvas = c; this.ctx = lc;
    return true;
  }
}

// Counts the web fonts that finished loading, so text painted in a stand-in font is painted again.
let fontsLoaded = 0;
globalThis.document?.fonts?.addEventListener?.('loadingdone', () => { fontsLoaded++; });
export function fontsKey() { return fontsLoaded; }

// Identities for objects that go into a layer's key (an indicator's drawn look): a new object, a
// new number.
const ids = new WeakMap();
let lastId = 0;
export function idOf(o) {
  if (!o || typeof o !== 'object') return 0;
  let id = ids.get(o);
  if (id === undefined) { id = ++lastId; ids.set(o, id); }
  return id;
}
