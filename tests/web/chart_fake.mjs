// A recording stand-in for a canvas and its 2D context: every call and property write is kept in
// order, so tests check what a frame drew without a browser.
export class FakeCtx {
  constructor() {
    this.calls = [];
    this.state = { fillStyle: '#000', strokeStyle: '#000', lineWidth: 1, globalAlpha: 1, font: '10px sans-serif', textAlign: 'start', textBaseline: 'alphabetic', direction: 'ltr', lineJoin: 'miter', lineCap: 'butt' };
    this.stack = [];
    this.dash = [];
    for (const k of Object.keys(this.state)) {
      Object.defineProperty(this, k, {
        get: () => this.state[k],
        set: (v) => { this.state[k] = v; this.calls.push({ op: 'set', k, v }); },
      });
    }
  }
  _rec(op, args) { this.calls.push({ op, args, fillStyle: this.state.fillStyle, strokeStyle: this.state.strokeStyle, globalAlpha: this.state.globalAlpha, dash: this.dash }); }
  save() { this.stack.push({ ...this.state }); this._rec('save', []); }
  restore() { const s = this.stack.pop(); if (s) this.state = s; this._rec('restore', []); }
  setLineDash(d) { this.dash = [...d]; this._rec('setLineDash', [[...d]]); }
  getLineDash() { return this.dash; }
  measureText(s) { return { width: String(s).length * 6 }; }
  createLinearGradient() { return { addColorStop() {} }; }
}
for (const op of ['setTransform', 'fillRect', 'strokeRect', 'clearRect', 'beginPath', 'closePath', 'moveTo', 'lineTo', 'rect', 'arc', 'ellipse', 'roundRect', 'fill', 'stroke', 'clip', 'fillText', 'strokeText']) {
  FakeCtx.prototype[op] = function (...args) { this._rec(op, args); };
}

export class FakeCanvas {
  constructor(w = 800, h = 400) {
    this.clientWidth = w; this.clientHeight = h; this.width = 0; this.height = 0; this.style = {};
    this.ctx = new FakeCtx();
  }
  getContext() { return this.ctx; }
  getBoundingClientRect() { return { left: 0, top: 0, width: this.clientWidth, height: this.clientHeight }; }
}

// Bars every `step` seconds from t0, a gentle walk in points.
export function makeBars(n, { t0 = 1700006400, step = 900, start = 110000, seed = 7 } = {}) {
  let s = seed, price = start;
  const rnd = () => { s = (s * 1103515245 + 12345) % 2147483648; return s / 2147483648; };
  const out = [];
  for (let i = 0; i < n; i++) {
    const o = price;
    const c = Math.round(o + (rnd() - 0.5) * 40);
    const h = Math.max(o, c) + Math.round(rnd() * 15);
    const l = Math.min(o, c) - Math.round(rnd() * 15);
    out.push({ t: t0 + i * step, o, h, l, c, v: 0 });
    price = c;
  }
  return out;
}
