// Bitmaps the chart keeps of its slow parts (the main series, the indicator panes): painted again
// only when what they were painted from changed, and otherwise laid on the frame as they are, so a
// frame that moves nothing else (a position line, a drawing, the bid and ask) costs a copy of them.
// Where no canvas can be made (no document), the part is painted straight onto the frame.

export class Layer {
  constructor() { this.canvas = null; this.ctx = null; this.key = ''; }

  // Lays the rows FROM to TO (CSS pixels) of the part on CTX: painted by PAINT(layerCtx) first when
  // KEY is not the key it was last painted for. CH gives the size and the device pixel ratio.
  lay(ch, ctx, key, from, to, paint, direction = 'ltr') {
    const made = this._made(ch);
    if (!made) { paint(ctx); return; }
    const c = this.canvas, lc = this.ctx, dpr = ch.dpr;
    if (key !== this.key || c.width !== ch._sized.w || c.height !== ch._sized.h) {
      if (c.width !== ch._sized.w || c.height !== ch._sized.h) { c.width = ch._sized.w; c.height = ch._sized.h; }
      lc.setTransform(1, 0, 0, 1, 0, 0);
      lc.clearRect(0, 0, c.width, c.height);
      lc.globalAlpha = 1;
      lc.__font = '';
      // a canvas out of the page has no direction to inherit: it takes the chart's
      lc.direction = direction;
      lc.setTransform(dpr, 0, 0, dpr, 0, 0);
      this.key = '';
      try { paint(lc); this.key = key; } finally { lc.setTransform(1, 0, 0, 1, 0, 0); }
    }
    const y0 = Math.max(0, Math.floor(from * dpr)), y1 = Math.min(c.height, Math.ceil(to * dpr));
    if (y1 <= y0) return;
    ctx.save();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.globalAlpha = 1;
    ctx.drawImage(c, 0, y0, c.width, y1 - y0, 0, y0, c.width, y1 - y0);
    ctx.restore();
  }

  // Forgets the bitmap, so the next frame paints the part again.
  drop() { this.key = ''; }

  _made(ch) {
    if (this.ctx) return true;
    const doc = globalThis.document;
    if (!doc || typeof doc.createElement !== 'function' || !ch._sized.w || !ch._sized.h) return false;
    const c = doc.createElement('canvas');
    const lc = c && c.getContext ? c.getContext('2d') : null;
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
