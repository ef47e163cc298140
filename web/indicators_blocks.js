// The building blocks of the indicator library: functions that turn bar rows ({t, o, h, l, c, sp, v},
// prices in points, oldest first) or value lists into value lists with one entry per input entry.
// null is "no value here" (not warmed up, or undefined) and is drawn as a gap; zero never stands in
// for it. An input entry is missing when it is null, undefined or NaN.
//
// A person's own indicator files import these by name from /indicators.js, so names, arguments,
// results and warm-up are a public interface: changing what one returns changes their drawings.
// Everything here is pure and synchronous and touches neither the page nor the network.
import { periodStart, periodStartOf } from './replay.js';

const missing = (v) => v == null || v !== v;

// Lengths are whole bars: a fractional one is rounded to the nearest bar, halves up, and is at least 1.
export function wholeLength(n) {
  const x = Number(n);
  if (Number.isNaN(x)) throw new RangeError('a length has to be a number of bars, not ' + String(n));
  const r = Math.floor(x + 0.5);
  return r >= 1 ? Math.min(r, 2147483647) : 1;
}

const nulls = (n) => new Array(n).fill(null);
const asList = (values) => (Array.isArray(values) ? values : values && typeof values.length === 'number' ? Array.from(values) : []);

// Inside, value lists are Float64Array with NaN for a gap: chained steps (an ema of an ema) then
// cost no boxed number per bar. Only what a block hands back becomes a list with null for the gaps.
function f64(values) {
  const n = values.length, out = new Float64Array(n);
  for (let i = 0; i < n; i++) { const v = values[i]; out[i] = v == null ? NaN : +v; }
  return out;
}
function list(f) {
  const n = f.length, out = new Array(n);
  for (let i = 0; i < n; i++) { const v = f[i]; out[i] = v === v ? v : null; }
  return out;
}
const blank = (n) => new Float64Array(n).fill(NaN);

// ---- results kept for the next build
// A grid search builds its rule once per cell over the same bars, and most cells ask for an average
// some other cell asked for. A frozen list cannot change, so a block's result over one, asked a
// second time with the same arguments (or at all, over a list marked reused), is kept with the list
// and handed out again frozen, with its numbers beside it for the run-time's loops. What is asked
// only once (a chart redrawn as it steps, each time over new bars) keeps nothing, and a result goes
// with its list. Bounded by the values kept, the least recently used dropped first.
export const MOST_KEPT_VALUES = 4000000;
// frozen list -> { asked: keys asked once, kept: key -> result, f: its values as numbers, numbers: the
// same, for a kept result only }
const marks = new WeakMap();
const keptOrder = new Map(); // one entry per kept result, least recently used first
let keptValues = 0, nextKept = 1;

const markOf = (values) => {
  let m = marks.get(values);
  if (!m) marks.set(values, (m = { asked: new Set(), kept: new Map(), f: null, reused: false }));
  return m;
};

function kept(block, values, args, make) {
  if (!Array.isArray(values) || !Object.isFrozen(values)) return list(make(f64(values)));
  const m = markOf(values), key = block + '|' + args;
  const had = m.kept.get(key);
  if (had) {
    keptOrder.delete(had.order);
    keptOrder.set(had.order, had.entry);
    return had.out;
  }
  if (!m.reused && !m.asked.has(key)) {
    m.asked.add(key);
    return list(make(m.f || f64(values)));
  }
  m.asked.delete(key);
  if (!m.f) m.f = f64(values);
  const f = make(m.f), out = Object.freeze(list(f));
  marks.set(out, { asked: new Set(), kept: new Map(), f, numbers: f, reused: true });
  const entry = { list: new WeakRef(values), key, size: out.length };
  const order = nextKept++;
  m.kept.set(key, { out, order, entry });
  keptOrder.set(order, entry);
  keptValues += out.length;
  for (const [k, e] of keptOrder) {
    if (keptValues <= MOST_KEPT_VALUES || k === order) break;
    keptOrder.delete(k);
    keptValues -= e.size;
    const owner = e.list.deref();
    if (owner) marks.get(owner)?.kept.delete(e.key);
  }
  return out;
}

// A frozen list that builds ask for again and again (the columns of bars built over before): what
// is made of it is kept from the first time it is asked for.
export function reused(values) {
  if (Array.isArray(values) && Object.isFrozen(values)) markOf(values).reused = true;
}

// The numbers of a kept result, NaN for its gaps; undefined for any other list.
export function keptNumbers(values) {
  const m = values && typeof values === 'object' ? marks.get(values) : undefined;
  return m ? m.numbers : undefined;
}

const hasGap = (f) => { for (let i = 0; i < f.length; i++) if (f[i] !== f[i]) return true; return false; };

// Runs core over the present entries packed together and writes each result back at its entry's
// position; the positions of missing entries stay gaps. With no gap core sees the list itself, and
// a chained average thus starts where its input starts, with no help.
function packed(f, core) {
  if (!hasGap(f)) return core(f);
  let count = 0;
  for (let i = 0; i < f.length; i++) if (f[i] === f[i]) count++;
  const dense = new Float64Array(count), at = new Int32Array(count);
  for (let i = 0, k = 0; i < f.length; i++) if (f[i] === f[i]) { dense[k] = f[i]; at[k++] = i; }
  const res = core(dense), out = blank(f.length);
  for (let k = 0; k < count; k++) out[at[k]] = res[k];
  return out;
}

const column = (bars, pick) => { const n = bars.length, out = new Float64Array(n); for (let i = 0; i < n; i++) out[i] = pick(bars[i]); return out; };
const closesF = (bars) => column(bars, (b) => b.c);
const highsF = (bars) => column(bars, (b) => b.h);
const lowsF = (bars) => column(bars, (b) => b.l);
const medianF = (bars) => column(bars, (b) => (b.h + b.l) / 2);
const typicalF = (bars) => column(bars, (b) => (b.h + b.l + b.c) / 3);
const volumeOf = (b) => { const v = +b.v; return v === v ? v : 0; };
const volumesF = (bars) => column(bars, volumeOf);
const rangesF = (bars) => column(bars, (b) => b.h - b.l);
const minus = (a, b) => { const out = new Float64Array(a.length); for (let i = 0; i < a.length; i++) out[i] = a[i] - b[i]; return out; };
const shifted = (f, by) => { const out = blank(f.length); for (let i = by; i < f.length; i++) out[i] = f[i - by]; return out; };

// ---- the four averages ----

function smaF(f, n) {
  return packed(f, (v) => {
    const len = v.length, out = blank(len);
    if (len < n) return out;
    // The newest value other than 0 is noted: a window that does not reach back to it holds only
    // zeros and reads 0 exactly, not what adding and taking away the floats left over (a volume that
    // stops). The sum itself runs on as before, so every other window reads what it always read.
    let sum = 0, seen = -1;
    for (let i = 0; i < n; i++) { sum += v[i]; if (v[i] !== 0) seen = i; }
    out[n - 1] = sum / n;
    for (let i = n; i < len; i++) {
      sum += v[i] - v[i - n];
      if (v[i] !== 0) seen = i;
      out[i] = seen <= i - n ? 0 : sum / n;
    }
    return out;
  });
}
function emaF(f, n) {
  const k = 2 / (n + 1);
  return packed(f, (v) => {
    const len = v.length, out = blank(len);
    if (len < n) return out;
    let prev = 0;
    for (let i = 0; i < n; i++) prev += v[i];
    prev /= n;
    out[n - 1] = prev;
    for (let i = n; i < len; i++) { prev = v[i] * k + prev * (1 - k); out[i] = prev; }
    return out;
  });
}
function smmaF(f, n) {
  return packed(f, (v) => {
    const len = v.length, out = blank(len);
    if (len < n) return out;
    let prev = 0;
    for (let i = 0; i < n; i++) prev += v[i];
    prev /= n;
    out[n - 1] = prev;
    for (let i = n; i < len; i++) { prev = (prev * (n - 1) + v[i]) / n; out[i] = prev; }
    return out;
  });
}
function wmaF(f, n) {
  return packed(f, (v) => {
    const len = v.length, out = blank(len);
    if (len < n) return out;
    const denom = n * (n + 1) / 2;
    let sum = 0, num = 0, seen = -1;
    for (let i = 0; i < n; i++) { sum += v[i]; num += (i + 1) * v[i]; if (v[i] !== 0) seen = i; }
    out[n - 1] = num / denom;
    for (let i = n; i < len; i++) {
      // Each older value loses one weight; the new one enters with weight n.
      num += n * v[i] - sum;
      sum += v[i] - v[i - n];
      // a window of zeros reads exactly 0, as in sma
      if (v[i] !== 0) seen = i;
      out[i] = seen <= i - n ? 0 : num / denom;
    }
    return out;
  });
}
export function sma(values, period) { const n = wholeLength(period); return kept('sma', asList(values), n, (v) => smaF(v, n)); }
export function ema(values, period) { const n = wholeLength(period); return kept('ema', asList(values), n, (v) => emaF(v, n)); }
export function smma(values, period) { const n = wholeLength(period); return kept('smma', asList(values), n, (v) => smmaF(v, n)); }
export function wma(values, period) { const n = wholeLength(period); return kept('wma', asList(values), n, (v) => wmaF(v, n)); }

// ---- windows ----

// fn(i) at every position whose window of the last n entries holds no gap; the window's gaps are
// counted as they enter and leave, so the check costs nothing per bar.
function windowed(f, n, fn) {
  const len = f.length, out = blank(len);
  let gaps = 0;
  for (let i = 0; i < len; i++) {
    if (f[i] !== f[i]) gaps++;
    if (i >= n && f[i - n] !== f[i - n]) gaps--;
    if (i >= n - 1 && gaps === 0) out[i] = fn(i);
  }
  return out;
}

// The population deviation around the given means, from sums over the window of the values less a
// reference (the first value): integer prices keep those sums exact, so a flat window is exactly 0.
function stdevF(v, n, m) {
  let ref = 0;
  for (let i = 0; i < v.length; i++) if (v[i] === v[i]) { ref = v[i]; break; }
  const len = v.length, out = blank(len);
  // The newest value other than 0 is noted as in sma: a window of zeros lies exactly |mean| from
  // its mean, whatever the sums left over.
  let gaps = 0, s1 = 0, s2 = 0, seen = -1;
  for (let i = 0; i < len; i++) {
    const x = v[i];
    if (x !== x) gaps++; else { const d = x - ref; s1 += d; s2 += d * d; if (x !== 0) seen = i; }
    if (i >= n) { const o = v[i - n]; if (o !== o) gaps--; else { const d = o - ref; s1 -= d; s2 -= d * d; } }
    if (i < n - 1 || gaps) continue;
    const mean = m[i];
    if (mean !== mean) continue;
    if (seen <= i - n) { out[i] = Math.abs(mean); continue; }
    const c = mean - ref;
    const ss = s2 - 2 * c * s1 + n * c * c;
    out[i] = ss > 0 ? Math.sqrt(ss / n) : 0;
  }
  return out;
}
export function stdev(values, period, means) {
  const n = wholeLength(period);
  if (Array.isArray(means) || ArrayBuffer.isView(means)) return list(stdevF(f64(asList(values)), n, f64(means)));
  return kept('stdev', asList(values), n, (v) => stdevF(v, n, smaF(v, n)));
}

function trueRangeF(bars) {
  const len = bars.length, out = new Float64Array(len);
  for (let i = 0; i < len; i++) {
    const b = bars[i];
    if (i === 0) { out[i] = b.h - b.l; continue; }
    const pc = bars[i - 1].c;
    out[i] = Math.max(b.h - b.l, Math.abs(b.h - pc), Math.abs(b.l - pc));
  }
  return out;
}
export function trueRange(bars) { return list(trueRangeF(asList(bars))); }

// Sliding highest or lowest through a queue of candidates (O(1) a bar); a gap in the window gives
// a gap (NaN) there.
function extremeF(val, n, higher) {
  const len = val.length, out = blank(len), q = new Int32Array(len);
  let head = 0, tail = 0, bad = -1;
  for (let i = 0; i < len; i++) {
    const x = val[i];
    if (x !== x) bad = i;
    else if (higher) { while (tail > head && val[q[tail - 1]] <= x) tail--; q[tail++] = i; }
    else { while (tail > head && val[q[tail - 1]] >= x) tail--; q[tail++] = i; }
    while (tail > head && q[head] <= i - n) head++;
    if (i >= n - 1 && bad <= i - n) out[i] = val[q[head]];
  }
  return out;
}
// A pick that is not a number makes every window holding it NaN, as a plain Math.max over the
// window would; only the warm-up is null.
function extreme(bars, period, pick, higher) {
  const n = wholeLength(period), len = bars.length;
  const val = column(bars, (b) => { const x = pick(b); return typeof x === 'number' ? x : NaN; });
  const f = extremeF(val, n, higher), out = new Array(len);
  for (let i = 0; i < len; i++) out[i] = i < n - 1 ? null : f[i];
  return out;
}
const pickHigh = (b) => b.h, pickLow = (b) => b.l;
export function highest(bars, period, pick = pickHigh) { return extreme(asList(bars), period, typeof pick === 'function' ? pick : pickHigh, true); }
export function lowest(bars, period, pick = pickLow) { return extreme(asList(bars), period, typeof pick === 'function' ? pick : pickLow, false); }

// ---- oscillators ----

function rsiF(c, n) {
  const len = c.length, gain = blank(len), loss = blank(len);
  for (let i = 1; i < len; i++) {
    const d = c[i] - c[i - 1];
    if (d !== d) continue;
    gain[i] = d > 0 ? d : 0; loss[i] = d < 0 ? -d : 0;
  }
  const g = smmaF(gain, n), l = smmaF(loss, n), out = blank(len);
  for (let i = 0; i < len; i++) {
    if (g[i] !== g[i] || l[i] !== l[i]) continue;
    out[i] = l[i] === 0 ? 100 : 100 - 100 / (1 + g[i] / l[i]);
  }
  return out;
}
export function rsi(closes, period) { const n = wholeLength(period); return kept('rsi', asList(closes), n, (v) => rsiF(v, n)); }

function stochasticF(b, n, slowing, dPeriod) {
  const len = b.length, hh = extremeF(highsF(b), n, true), ll = extremeF(lowsF(b), n, false), raw = blank(len);
  for (let i = n - 1; i < len; i++) {
    const span = hh[i] - ll[i];
    raw[i] = span === 0 ? 50 : 100 * (b[i].c - ll[i]) / span;
  }
  const k = smaF(raw, slowing);
  return { k, d: smaF(k, dPeriod) };
}
export function stochastic(bars, kPeriod, slowing, dPeriod) {
  const x = stochasticF(asList(bars), wholeLength(kPeriod), wholeLength(slowing), wholeLength(dPeriod));
  return { k: list(x.k), d: list(x.d) };
}

function cciF(x, n) {
  const mean = smaF(x, n);
  return windowed(x, n, (i) => {
    const m = mean[i];
    if (m !== m) return NaN;
    let dev = 0;
    for (let j = i - n + 1; j <= i; j++) dev += Math.abs(x[j] - m);
    dev /= n;
    return dev === 0 ? 0 : (x[i] - m) / (0.015 * dev);
  });
}
export function cci(bars, period, src) {
  const b = asList(bars);
  return list(cciF(Array.isArray(src) ? f64(src) : typicalF(b), wholeLength(period)));
}

export function vwma(values, volume, n) {
  const v = f64(asList(values)), vol = f64(asList(volume)), p = wholeLength(n), len = v.length;
  const both = new Float64Array(len);
  for (let i = 0; i < len; i++) both[i] = v[i] * (i < vol.length ? vol[i] : NaN);
  return list(windowed(both, p, (i) => {
    let num = 0, den = 0;
    for (let j = i - p + 1; j <= i; j++) { num += both[j]; den += vol[j]; }
    return den === 0 ? NaN : num / den;
  }));
}

// The least-squares line over each window (x = 0 for the oldest), read at x = n - 1 - offset.
function linregF(v, n, off) {
  if (n === 1) return blank(v.length);
  const sx = n * (n - 1) / 2, sxx = (n - 1) * n * (2 * n - 1) / 6, den = n * sxx - sx * sx;
  return windowed(v, n, (i) => {
    let sy = 0, sxy = 0;
    for (let j = 0; j < n; j++) { const y = v[i - n + 1 + j]; sy += y; sxy += j * y; }
    const slope = (n * sxy - sx * sy) / den;
    return (sy - slope * sx) / n + slope * (n - 1 - off);
  });
}
export function linreg(values, period, offset = 0) {
  return list(linregF(f64(asList(values)), wholeLength(period), Number(offset) || 0));
}

export function cumulative(values) {
  const v = asList(values), out = nulls(v.length);
  let sum = null;
  for (let i = 0; i < v.length; i++) {
    if (!missing(v[i])) sum = (sum ?? 0) + v[i];
    out[i] = sum;
  }
  return out;
}

function percentrankF(v, n) {
  // The window here is the current entry and the n before it.
  return windowed(v, n + 1, (i) => {
    let le = 0;
    for (let j = i - n; j < i; j++) if (v[j] <= v[i]) le++;
    return 100 * le / n;
  });
}
export function percentrank(values, period) { return list(percentrankF(f64(asList(values)), wholeLength(period))); }

export function correlation(a, b, period) {
  const x = f64(asList(a)), yy = asList(b), n = wholeLength(period), y = new Float64Array(x.length);
  for (let i = 0; i < x.length; i++) { const v = yy[i]; y[i] = v == null ? NaN : +v; }
  const both = new Float64Array(x.length);
  for (let i = 0; i < x.length; i++) both[i] = x[i] + y[i];
  return list(windowed(both, n, (i) => {
    let sx = 0, sy = 0, xSame = true, ySame = true;
    const x0 = x[i - n + 1], y0 = y[i - n + 1];
    for (let j = i - n + 1; j <= i; j++) { sx += x[j]; sy += y[j]; if (x[j] !== x0) xSame = false; if (y[j] !== y0) ySame = false; }
    if (xSame || ySame) return NaN;
    const mx = sx / n, my = sy / n;
    let cov = 0, vx = 0, vy = 0;
    for (let j = i - n + 1; j <= i; j++) { const dx = x[j] - mx, dy = y[j] - my; cov += dx * dy; vx += dx * dx; vy += dy * dy; }
    return vx > 0 && vy > 0 ? cov / Math.sqrt(vx * vy) : NaN;
  }));
}

export function dema(values, period) {
  const n = wholeLength(period), e1 = emaF(f64(asList(values)), n), e2 = emaF(e1, n), out = new Float64Array(e1.length);
  for (let i = 0; i < e1.length; i++) out[i] = 2 * e1[i] - e2[i];
  return list(out);
}
export function tema(values, period) {
  const n = wholeLength(period), e1 = emaF(f64(asList(values)), n), e2 = emaF(e1, n), e3 = emaF(e2, n), out = new Float64Array(e1.length);
  for (let i = 0; i < e1.length; i++) out[i] = 3 * e1[i] - 3 * e2[i] + e3[i];
  return list(out);
}
export function hull(values, period) {
  const n = wholeLength(period);
  const half = Math.max(1, Math.floor(n / 2)), s = Math.max(1, Math.floor(Math.sqrt(n)));
  return kept('hull', asList(values), n, (v) => {
    const a = wmaF(v, half), b = wmaF(v, n), raw = new Float64Array(v.length);
    for (let i = 0; i < v.length; i++) raw[i] = 2 * a[i] - b[i];
    return wmaF(raw, s);
  });
}

// Over each run of present values on its own: the average needs every value it moves through.
export function kama(values, period, fast = 2, slow = 30) {
  const v = f64(asList(values)), n = wholeLength(period), len = v.length, out = blank(len);
  const fk = 2 / (wholeLength(fast) + 1), sk = 2 / (wholeLength(slow) + 1);
  let start = 0;
  while (start < len) {
    while (start < len && v[start] !== v[start]) start++;
    let end = start;
    while (end < len && v[end] === v[end]) end++;
    if (end - start > n) {
      let avg = v[start + n - 1], noise = 0;
      for (let j = start + 1; j < start + n; j++) noise += Math.abs(v[j] - v[j - 1]);
      for (let i = start + n; i < end; i++) {
        noise += Math.abs(v[i] - v[i - 1]);
        if (i - n > start) noise -= Math.abs(v[i - n] - v[i - n - 1]);
        const eff = noise <= 0 ? 0 : Math.abs(v[i] - v[i - n]) / noise;
        const sc = (eff * (fk - sk) + sk) ** 2;
        avg += sc * (v[i] - avg);
        out[i] = avg;
      }
    }
    start = end;
  }
  return list(out);
}

export function adx(bars, period, smooth = period) {
  const b = asList(bars), n = wholeLength(period), len = b.length;
  const tr = trueRangeF(b), pdm = blank(len), mdm = blank(len);
  tr[0] = NaN;
  for (let i = 1; i < len; i++) {
    const up = b[i].h - b[i - 1].h, down = b[i - 1].l - b[i].l;
    pdm[i] = up > down && up > 0 ? up : 0;
    mdm[i] = down > up && down > 0 ? down : 0;
  }
  const st = smmaF(tr, n), sp = smmaF(pdm, n), sm = smmaF(mdm, n);
  const plusDI = blank(len), minusDI = blank(len), dx = blank(len);
  for (let i = 0; i < len; i++) {
    if (!(st[i] !== 0 && st[i] === st[i])) continue;
    const p = 100 * sp[i] / st[i], m = 100 * sm[i] / st[i];
    plusDI[i] = p; minusDI[i] = m;
    dx[i] = p + m === 0 ? 0 : 100 * Math.abs(p - m) / (p + m);
  }
  return { plusDI: list(plusDI), minusDI: list(minusDI), adx: list(smmaF(dx, wholeLength(smooth))) };
}

export function psar(bars, step = 0.02, max = 0.2) {
  const b = asList(bars), len = b.length, out = nulls(len);
  if (len < 2) return out;
  let long = b[1].c >= b[0].c;
  let sar = long ? b[0].l : b[0].h, ep = long ? b[0].h : b[0].l, af = step;
  for (let i = 1; i < len; i++) {
    const cur = b[i], p1 = b[i - 1], p2 = b[i >= 2 ? i - 2 : 0];
    sar += af * (ep - sar);
    if (long) {
      sar = Math.min(sar, p1.l, p2.l);
      if (cur.l < sar) { long = false; sar = ep; ep = cur.l; af = step; }
      else if (cur.h > ep) { ep = cur.h; af = Math.min(af + step, max); }
    } else {
      sar = Math.max(sar, p1.h, p2.h);
      if (cur.h > sar) { long = true; sar = ep; ep = cur.h; af = step; }
      else if (cur.l < ep) { ep = cur.l; af = Math.min(af + step, max); }
    }
    out[i] = sar;
  }
  return out;
}

// ---- volume ----

export function obv(bars) {
  const b = asList(bars), out = new Array(b.length);
  let sum = 0;
  for (let i = 0; i < b.length; i++) {
    if (i > 0) { const d = b[i].c - b[i - 1].c; if (d > 0) sum += volumeOf(b[i]); else if (d < 0) sum -= volumeOf(b[i]); }
    out[i] = sum;
  }
  return out;
}

const moneyFlowMultiplier = (x) => (x.h === x.l ? 0 : ((x.c - x.l) - (x.h - x.c)) / (x.h - x.l));
function accumDistF(b) {
  const out = new Float64Array(b.length);
  let sum = 0;
  for (let i = 0; i < b.length; i++) { sum += moneyFlowMultiplier(b[i]) * volumeOf(b[i]); out[i] = sum; }
  return out;
}
export function accumDist(bars) { return list(accumDistF(asList(bars))); }

export function mfi(bars, period, src) {
  const b = asList(bars), n = wholeLength(period), len = b.length;
  const x = Array.isArray(src) ? f64(src) : typicalF(b), vol = volumesF(b);
  // Each bar's flow goes to one side by the move of x from the bar before; a gap there is a gap.
  const pf = blank(len), nf = blank(len);
  for (let j = 1; j < len; j++) {
    const d = x[j] - x[j - 1];
    if (d !== d) continue;
    pf[j] = d > 0 ? x[j] * vol[j] : 0; nf[j] = d < 0 ? x[j] * vol[j] : 0;
  }
  const out = blank(len);
  // Running sums, with the newest flow other than 0 of each side noted: a side with none in the
  // window is exactly 0 (no float compare, no residue of flows gone), so a stretch without volume
  // reads 100 as any window without negative flow does, and one without positive flow 0.
  let gaps = 0, pos = 0, neg = 0, up = -1, down = -1;
  for (let i = 0; i < len; i++) {
    if (pf[i] !== pf[i]) gaps++;
    else { pos += pf[i]; neg += nf[i]; if (pf[i] !== 0) up = i; if (nf[i] !== 0) down = i; }
    if (i >= n) { const o = i - n; if (pf[o] !== pf[o]) gaps--; else { pos -= pf[o]; neg -= nf[o]; } }
    if (i < n || gaps) continue;
    out[i] = down <= i - n ? 100 : up <= i - n ? 0 : 100 - 100 / (1 + pos / neg);
  }
  return list(out);
}

function rocF(c, n) {
  const out = blank(c.length);
  for (let i = n; i < c.length; i++) if (c[i - n] !== 0) out[i] = 100 * (c[i] - c[i - n]) / c[i - n];
  return out;
}
export function momentum(closes, period) {
  const c = f64(asList(closes)), n = wholeLength(period), out = blank(c.length);
  for (let i = n; i < c.length; i++) out[i] = 100 * c[i] / c[i - n];
  return list(out);
}
export function roc(closes, period) { const n = wholeLength(period); return kept('roc', asList(closes), n, (v) => rocF(v, n)); }

export function williamsR(bars, period) {
  const b = asList(bars), n = wholeLength(period);
  const hh = extremeF(highsF(b), n, true), ll = extremeF(lowsF(b), n, false), out = blank(b.length);
  for (let i = n - 1; i < b.length; i++) if (hh[i] !== ll[i]) out[i] = -100 * (hh[i] - b[i].c) / (hh[i] - ll[i]);
  return list(out);
}

export function demarker(bars, period) {
  const b = asList(bars), len = b.length, up = blank(len), down = blank(len), n = wholeLength(period);
  for (let i = 1; i < len; i++) { up[i] = Math.max(0, b[i].h - b[i - 1].h); down[i] = Math.max(0, b[i - 1].l - b[i].l); }
  const su = smaF(up, n), sd = smaF(down, n), out = blank(len);
  for (let i = 0; i < len; i++) if (su[i] === su[i]) out[i] = su[i] + sd[i] === 0 ? 0.5 : su[i] / (su[i] + sd[i]);
  return list(out);
}

export function trix(closes, period) {
  const n = wholeLength(period), e3 = emaF(emaF(emaF(f64(asList(closes)), n), n), n), out = blank(e3.length);
  for (let i = 1; i < e3.length; i++) if (e3[i - 1] !== 0) out[i] = 10000 * (e3[i] - e3[i - 1]) / e3[i - 1];
  return list(out);
}

export function aroon(bars, period) {
  const b = asList(bars), n = wholeLength(period), len = b.length;
  const up = nulls(len), down = nulls(len);
  for (let i = n; i < len; i++) {
    let hi = i - n, lo = i - n;
    for (let j = i - n + 1; j <= i; j++) { if (b[j].h >= b[hi].h) hi = j; if (b[j].l <= b[lo].l) lo = j; }
    up[i] = 100 * (n - (i - hi)) / n;
    down[i] = 100 * (n - (i - lo)) / n;
  }
  return { up, down };
}

export function ultimate(bars, p1 = 7, p2 = 14, p3 = 28) {
  const b = asList(bars), len = b.length;
  const per = [wholeLength(p1), wholeLength(p2), wholeLength(p3)];
  const bp = new Float64Array(len), tr = new Float64Array(len);
  for (let i = 1; i < len; i++) {
    const pc = b[i - 1].c, lo = Math.min(b[i].l, pc);
    bp[i] = b[i].c - lo; tr[i] = Math.max(b[i].h, pc) - lo;
  }
  // Running sums over each length; integer prices keep them exact.
  // The newest bar with a range is noted: a window without one (pressure is never above the range)
  // has a share of exactly 0, whatever prices that are not whole left over in the sums.
  const sb = [0, 0, 0], st = [0, 0, 0], out = blank(len);
  let seen = -1;
  // Every window lies after bar 0, whose pressure and range are nothing.
  const from = Math.max(per[0], per[1], per[2]);
  for (let i = 0; i < len; i++) {
    const share = [0, 0, 0];
    if (tr[i] !== 0) seen = i;
    for (let k = 0; k < 3; k++) {
      sb[k] += bp[i]; st[k] += tr[i];
      if (i >= per[k]) { sb[k] -= bp[i - per[k]]; st[k] -= tr[i - per[k]]; }
      share[k] = seen <= i - per[k] || st[k] === 0 ? 0 : sb[k] / st[k];
    }
    if (i >= from) out[i] = 100 * (4 * share[0] + 2 * share[1] + share[2]) / 7;
  }
  return list(out);
}

const swma = (v, i) => (v[i] + 2 * v[i - 1] + 2 * v[i - 2] + v[i - 3]) / 6;
export function rvi(bars, period) {
  const b = asList(bars), len = b.length, n = wholeLength(period);
  const co = column(b, (x) => x.c - x.o), hl = rangesF(b);
  const num = new Float64Array(len), den = new Float64Array(len);
  for (let i = 3; i < len; i++) { num[i] = swma(co, i); den[i] = swma(hl, i); }
  const sn = smaF(num, n), sd = smaF(den, n), line = blank(len), signal = blank(len);
  for (let i = 0; i < len; i++) if (sd[i] !== 0) line[i] = sn[i] / sd[i];
  for (let i = 3; i < len; i++) signal[i] = swma(line, i);
  return { line: list(line), signal: list(signal) };
}

export function alligator(bars) {
  const med = medianF(asList(bars));
  return { jaw: list(shifted(smmaF(med, 13), 8)), teeth: list(shifted(smmaF(med, 8), 5)), lips: list(shifted(smmaF(med, 5), 3)) };
}
function awesomeF(b) { const med = medianF(b); return minus(smaF(med, 5), smaF(med, 34)); }
export function awesome(bars) { return list(awesomeF(asList(bars))); }
export function accelerator(bars) {
  const ao = awesomeF(asList(bars));
  return list(minus(ao, smaF(ao, 5)));
}

export function fractals(bars) {
  const b = asList(bars), len = b.length, up = nulls(len), down = nulls(len);
  for (let i = 2; i < len - 2; i++) {
    const h = b[i].h, l = b[i].l;
    if (h > b[i - 1].h && h > b[i - 2].h && h > b[i + 1].h && h > b[i + 2].h) up[i] = h;
    if (l < b[i - 1].l && l < b[i - 2].l && l < b[i + 1].l && l < b[i + 2].l) down[i] = l;
  }
  return { up, down };
}

export function vwap(bars) {
  const b = asList(bars), out = new Array(b.length);
  let day = NaN, dayEnd = -Infinity, pv = 0, vol = 0;
  for (let i = 0; i < b.length; i++) {
    // A day is asked of the chart clock only when a bar may have left the last one.
    if (!(b[i].t >= day && b[i].t < dayEnd)) {
      const d = periodStart(b[i].t, 'D1');
      if (d !== day) { day = d; pv = 0; vol = 0; }
      dayEnd = d + 3600;
    }
    const tp = (b[i].h + b[i].l + b[i].c) / 3, v = volumeOf(b[i]);
    pv += tp * v; vol += v;
    out[i] = vol === 0 ? tp : pv / vol;
  }
  return out;
}

export function supertrend(bars, period, mult) {
  const b = asList(bars), len = b.length;
  const atr = smmaF(trueRangeF(b), wholeLength(period));
  const line = nulls(len), dir = nulls(len);
  let prevLower = null, prevUpper = null, prevLine = null;
  for (let i = 0; i < len; i++) {
    const x = b[i], a = atr[i], have = a === a;
    let lower = null, upper = null;
    if (have) {
      const mid = (x.h + x.l) / 2;
      lower = mid - mult * a; upper = mid + mult * a;
      const pl = prevLower ?? 0, pu = prevUpper ?? 0, pc = i > 0 ? b[i - 1].c : NaN;
      if (!(lower > pl || pc < pl)) lower = pl;
      if (!(upper < pu || pc > pu)) upper = pu;
    }
    let direction;
    if (i === 0 || atr[i - 1] !== atr[i - 1]) direction = 1;
    else if (prevLine === prevUpper) direction = upper != null && x.c > upper ? -1 : 1;
    else direction = lower != null && x.c < lower ? 1 : -1;
    const value = have ? (direction === -1 ? lower : upper) : null;
    line[i] = value; dir[i] = -direction;
    prevLower = lower; prevUpper = upper; prevLine = value;
  }
  return { line, dir };
}

function midpointF(b, p) {
  const hh = extremeF(highsF(b), p, true), ll = extremeF(lowsF(b), p, false), out = new Float64Array(b.length);
  for (let i = 0; i < b.length; i++) out[i] = (hh[i] + ll[i]) / 2;
  return out;
}
export function ichimoku(bars, tenkan, kijun, senkou) {
  const b = asList(bars), len = b.length, k = wholeLength(kijun);
  const t = midpointF(b, wholeLength(tenkan)), kj = midpointF(b, k), sb = midpointF(b, wholeLength(senkou));
  const a = new Float64Array(len);
  for (let i = 0; i < len; i++) a[i] = (t[i] + kj[i]) / 2;
  const chikou = blank(len);
  for (let i = 0; i + k < len; i++) chikou[i] = b[i + k].c;
  return { tenkan: list(t), kijun: list(kj), spanA: list(shifted(a, k)), spanB: list(shifted(sb, k)), chikou: list(chikou) };
}

export function alma(values, period, offset = 0.85, sigma = 6) {
  const v = f64(asList(values)), n = wholeLength(period);
  const m = offset * (n - 1), s = n / sigma, w = new Float64Array(n);
  let wsum = 0;
  for (let j = 0; j < n; j++) { w[j] = Math.exp(-((j - m) ** 2) / (2 * s * s)); wsum += w[j]; }
  return list(windowed(v, n, (i) => {
    let acc = 0;
    for (let j = 0; j < n; j++) acc += v[i - n + 1 + j] * w[j];
    return acc / wsum;
  }));
}

export function zlema(values, period) {
  const v = f64(asList(values)), n = wholeLength(period), lag = Math.floor((n - 1) / 2), x = blank(v.length);
  for (let i = lag; i < v.length; i++) x[i] = v[i] + (v[i] - v[i - lag]);
  return list(emaF(x, n));
}

export function cmf(bars, period) {
  const b = asList(bars), n = wholeLength(period), len = b.length, out = blank(len);
  const mv = new Float64Array(len), vol = volumesF(b);
  for (let i = 0; i < len; i++) mv[i] = moneyFlowMultiplier(b[i]) * vol[i];
  for (let i = n - 1; i < len; i++) {
    let num = 0, den = 0;
    for (let j = i - n + 1; j <= i; j++) { num += mv[j]; den += vol[j]; }
    if (den !== 0) out[i] = num / den;
  }
  return list(out);
}

export function vortex(bars, period) {
  const b = asList(bars), n = wholeLength(period), len = b.length, tr = trueRangeF(b);
  const plus = blank(len), minusVi = blank(len);
  for (let i = n; i < len; i++) {
    let vp = 0, vm = 0, st = 0;
    for (let j = i - n + 1; j <= i; j++) { vp += Math.abs(b[j].h - b[j - 1].l); vm += Math.abs(b[j].l - b[j - 1].h); st += tr[j]; }
    if (st !== 0) { plus[i] = vp / st; minusVi[i] = vm / st; }
  }
  return { plus: list(plus), minus: list(minusVi) };
}

export function choppiness(bars, period) {
  const b = asList(bars), n = wholeLength(period), len = b.length, out = blank(len);
  if (n === 1) return list(out);
  const tr = trueRangeF(b), hh = extremeF(highsF(b), n, true), ll = extremeF(lowsF(b), n, false), scale = Math.log10(n);
  let sum = 0;
  for (let i = 0; i < len; i++) {
    sum += tr[i];
    if (i >= n) sum -= tr[i - n];
    if (i >= n && hh[i] !== ll[i]) out[i] = 100 * Math.log10(sum / (hh[i] - ll[i])) / scale;
  }
  return list(out);
}

export function fisher(bars, period) {
  const med = medianF(asList(bars)), n = wholeLength(period), len = med.length;
  const hh = extremeF(med, n, true), ll = extremeF(med, n, false);
  const fish = blank(len), trigger = blank(len);
  let x = 0, f = 0;
  for (let i = 0; i < len; i++) {
    if (hh[i] !== hh[i]) { x = 0; f = 0; continue; }
    const raw = (med[i] - ll[i]) / Math.max(hh[i] - ll[i], 0.001) - 0.5;
    x = 0.66 * raw + 0.67 * x;
    if (x > 0.99) x = 0.999; else if (x < -0.99) x = -0.999;
    f = 0.5 * Math.log((1 + x) / (1 - x)) + 0.5 * f;
    fish[i] = f;
    if (i > 0) trigger[i] = fish[i - 1];
  }
  return { fisher: list(fish), trigger: list(trigger) };
}

export function easeOfMovement(bars, period) {
  const b = asList(bars), len = b.length, raw = blank(len);
  for (let i = 1; i < len; i++) {
    const v = volumeOf(b[i]), span = b[i].h - b[i].l;
    const move = (b[i].h + b[i].l) / 2 - (b[i - 1].h + b[i - 1].l) / 2;
    raw[i] = v === 0 || span === 0 ? 0 : move / ((v / 100000000) / span);
  }
  return list(smaF(raw, wholeLength(period)));
}

export function pivotPoints(bars, seconds) {
  const b = asList(bars), len = b.length;
  const p = nulls(len), r1 = nulls(len), s1 = nulls(len), r2 = nulls(len), s2 = nulls(len);
  let group = NaN, H = 0, L = 0, C = 0, have = false, levels = null;
  for (let i = 0; i < len; i++) {
    const g = periodStartOf(b[i].t, seconds);
    if (g !== group) {
      if (have) {
        const P = (H + L + C) / 3;
        levels = [P, 2 * P - L, 2 * P - H, P + (H - L), P - (H - L)];
      }
      group = g; H = b[i].h; L = b[i].l; have = true;
    } else { if (b[i].h > H) H = b[i].h; if (b[i].l < L) L = b[i].l; }
    C = b[i].c;
    if (levels) { p[i] = levels[0]; r1[i] = levels[1]; s1[i] = levels[2]; r2[i] = levels[3]; s2[i] = levels[4]; }
  }
  return { p, r1, s1, r2, s2 };
}

export function tsi(bars, slow, fast, signalPeriod) {
  const b = asList(bars), len = b.length, d = blank(len), ad = blank(len);
  const sl = wholeLength(slow), fa = wholeLength(fast);
  for (let i = 1; i < len; i++) { d[i] = b[i].c - b[i - 1].c; ad[i] = Math.abs(d[i]); }
  const num = emaF(emaF(d, sl), fa), den = emaF(emaF(ad, sl), fa), line = blank(len);
  for (let i = 0; i < len; i++) if (den[i] !== 0) line[i] = 100 * num[i] / den[i];
  return { line: list(line), signal: list(emaF(line, wholeLength(signalPeriod))) };
}

export function dpo(bars, period) {
  const b = asList(bars), n = wholeLength(period), back = Math.floor(n / 2) + 1;
  const avg = smaF(closesF(b), n), out = blank(b.length);
  for (let i = back; i < b.length; i++) out[i] = b[i].c - avg[i - back];
  return list(out);
}

export function cmo(bars, period) {
  const b = asList(bars), n = wholeLength(period), len = b.length, out = blank(len);
  // The newest change of each side is noted, so that a side without one in the window reads
  // exactly 0 (a flat stretch).
  let up = 0, down = 0, rose = -1, fell = -1;
  for (let i = 1; i < len; i++) {
    const d = b[i].c - b[i - 1].c;
    if (d > 0) { up += d; rose = i; } else if (d < 0) { down -= d; fell = i; }
    if (i > n) { const o = b[i - n].c - b[i - n - 1].c; if (o > 0) up -= o; else down += o; }
    if (i < n) continue;
    const u = rose > i - n ? up : 0, w = fell > i - n ? down : 0;
    out[i] = u + w === 0 ? 0 : 100 * (u - w) / (u + w);
  }
  return list(out);
}

export function kst(bars, r1, r2, r3, r4, s1, s2, s3, s4, signalPeriod) {
  const c = closesF(asList(bars)), len = c.length;
  const parts = [[r1, s1], [r2, s2], [r3, s3], [r4, s4]].map(([r, s]) => smaF(rocF(c, wholeLength(r)), wholeLength(s)));
  const line = new Float64Array(len);
  for (let i = 0; i < len; i++) line[i] = parts[0][i] + 2 * parts[1][i] + 3 * parts[2][i] + 4 * parts[3][i];
  return { line: list(line), signal: list(smaF(line, wholeLength(signalPeriod))) };
}

export function coppock(bars, longRoc, shortRoc, period) {
  const c = closesF(asList(bars)), a = rocF(c, wholeLength(longRoc)), s = rocF(c, wholeLength(shortRoc)), sum = new Float64Array(c.length);
  for (let i = 0; i < c.length; i++) sum[i] = a[i] + s[i];
  return list(wmaF(sum, wholeLength(period)));
}

export function klinger(bars, fast, slow, signalPeriod) {
  const b = asList(bars), len = b.length, sv = new Float64Array(len);
  let prev = NaN;
  for (let i = 0; i < len; i++) {
    const tp = (b[i].h + b[i].l + b[i].c) / 3;
    sv[i] = i > 0 && tp >= prev ? volumeOf(b[i]) : -volumeOf(b[i]);
    prev = tp;
  }
  const line = minus(emaF(sv, wholeLength(fast)), emaF(sv, wholeLength(slow)));
  return { line: list(line), signal: list(emaF(line, wholeLength(signalPeriod))) };
}

export function ppo(bars, fast, slow, signalPeriod) {
  const c = closesF(asList(bars)), f = emaF(c, wholeLength(fast)), s = emaF(c, wholeLength(slow)), line = blank(c.length);
  for (let i = 0; i < c.length; i++) if (s[i] !== 0) line[i] = 100 * (f[i] - s[i]) / s[i];
  const signal = emaF(line, wholeLength(signalPeriod));
  return { line: list(line), signal: list(signal), hist: list(minus(line, signal)) };
}

export function connorsRsi(bars, rsiPeriod, streakPeriod, rankPeriod) {
  const c = closesF(asList(bars)), len = c.length;
  const streak = new Float64Array(len), change = new Float64Array(len);
  for (let i = 1; i < len; i++) {
    const d = c[i] - c[i - 1], s = streak[i - 1];
    streak[i] = d > 0 ? (s > 0 ? s + 1 : 1) : d < 0 ? (s < 0 ? s - 1 : -1) : 0;
    change[i] = c[i - 1] === 0 ? 0 : d / c[i - 1];
  }
  const a = rsiF(c, wholeLength(rsiPeriod)), s = rsiF(streak, wholeLength(streakPeriod)), r = percentrankF(change, wholeLength(rankPeriod));
  const out = new Float64Array(len);
  for (let i = 0; i < len; i++) out[i] = (a[i] + s[i] + r[i]) / 3;
  return list(out);
}

export function balanceOfPower(bars, period) {
  const raw = column(asList(bars), (x) => (x.h === x.l ? 0 : (x.c - x.o) / (x.h - x.l))), n = wholeLength(period);
  return list(n > 1 ? smaF(raw, n) : raw);
}

export function massIndex(bars, emaPeriod, sumPeriod) {
  const p = wholeLength(emaPeriod), e1 = emaF(rangesF(asList(bars)), p), e2 = emaF(e1, p), n = wholeLength(sumPeriod);
  const r = blank(e1.length);
  for (let i = 0; i < r.length; i++) if (e2[i] !== 0) r[i] = e1[i] / e2[i];
  const out = blank(r.length);
  let gaps = 0, sum = 0;
  for (let i = 0; i < r.length; i++) {
    if (r[i] !== r[i]) gaps++; else sum += r[i];
    if (i >= n) { if (r[i - n] !== r[i - n]) gaps--; else sum -= r[i - n]; }
    if (i >= n - 1 && !gaps) out[i] = sum;
  }
  return list(out);
}

export function pvt(bars) {
  const b = asList(bars), out = new Array(b.length);
  let sum = 0;
  for (let i = 0; i < b.length; i++) {
    if (i > 0 && b[i - 1].c !== 0) sum += (b[i].c - b[i - 1].c) / b[i - 1].c * volumeOf(b[i]);
    out[i] = sum;
  }
  return out;
}

export function relativeVolatility(bars, period, stdevPeriod) {
  const c = closesF(asList(bars)), len = c.length, sp = wholeLength(stdevPeriod), n = wholeLength(period);
  const sd = stdevF(c, sp, smaF(c, sp));
  const up = new Float64Array(len), down = new Float64Array(len);
  for (let i = 1; i < len; i++) {
    if (sd[i] !== sd[i]) continue;
    if (c[i] > c[i - 1]) up[i] = sd[i]; else if (c[i] < c[i - 1]) down[i] = sd[i];
  }
  const su = smmaF(up, n), sdn = smmaF(down, n), out = blank(len);
  for (let i = 0; i < len; i++) if (su[i] + sdn[i] !== 0) out[i] = 100 * su[i] / (su[i] + sdn[i]);
  return list(out);
}

export function chaikinVolatility(bars, period, rocPeriod) {
  const e = emaF(rangesF(asList(bars)), wholeLength(period)), r = wholeLength(rocPeriod), out = blank(e.length);
  for (let i = r; i < e.length; i++) if (e[i - r] !== 0) out[i] = 100 * (e[i] - e[i - r]) / e[i - r];
  return list(out);
}

export function volatilityStop(bars, period, mult) {
  const b = asList(bars), len = b.length, atr = smmaF(trueRangeF(b), wholeLength(period));
  const below = blank(len), above = blank(len);
  let stop = NaN, rising = true;
  for (let i = 0; i < len; i++) {
    if (atr[i] !== atr[i]) continue;
    const band = mult * atr[i], c = b[i].c;
    if (stop !== stop) { stop = c - band; rising = true; }
    else if (rising) {
      stop = Math.max(stop, c - band);
      if (c < stop) { rising = false; stop = c + band; }
    } else {
      stop = Math.min(stop, c + band);
      if (c > stop) { rising = true; stop = c - band; }
    }
    if (rising) below[i] = stop; else above[i] = stop;
  }
  return { below: list(below), above: list(above) };
}

export function zigzag(bars, percent) {
  const b = asList(bars), len = b.length, out = nulls(len);
  if (!len) return out;
  const m = percent / 100, turns = [];
  let pivot = 0, dir = 0;
  const nz = (x) => (x === 0 ? 1 : x);
  for (let i = 1; i < len; i++) {
    const from = b[pivot];
    const rise = (b[i].h - from.l) / nz(from.l), fall = (from.h - b[i].l) / nz(from.h);
    if (dir !== -1 && fall >= m) { turns.push([pivot, from.h]); pivot = i; dir = -1; }
    else if (dir !== 1 && rise >= m) { turns.push([pivot, from.l]); pivot = i; dir = 1; }
    else if (dir === 1 && b[i].h > b[pivot].h) pivot = i;
    else if (dir === -1 && b[i].l < b[pivot].l) pivot = i;
  }
  turns.push([pivot, dir === 1 ? b[pivot].h : b[pivot].l]);
  if (pivot !== len - 1) turns.push([len - 1, b[len - 1].c]);
  out[turns[0][0]] = turns[0][1];
  for (let k = 1; k < turns.length; k++) {
    const [i0, v0] = turns[k - 1], [i1, v1] = turns[k];
    for (let i = i0 + 1; i <= i1; i++) out[i] = v0 + (v1 - v0) * (i - i0) / (i1 - i0);
  }
  return out;
}

export function volumeOscillator(bars, fast, slow) {
  const v = volumesF(asList(bars)), f = smaF(v, wholeLength(fast)), s = smaF(v, wholeLength(slow)), out = blank(v.length);
  for (let i = 0; i < v.length; i++) if (s[i] !== 0) out[i] = 100 * (f[i] - s[i]) / s[i];
  return list(out);
}

export function standardErrorBands(bars, period, mult) {
  const c = closesF(asList(bars)), n = wholeLength(period), len = c.length;
  const mid = linregF(c, n, 0), upper = blank(len), lower = blank(len);
  if (n > 1) {
    const sx = n * (n - 1) / 2, sxx = (n - 1) * n * (2 * n - 1) / 6, den = n * sxx - sx * sx;
    for (let i = n - 1; i < len; i++) {
      if (mid[i] !== mid[i]) continue;
      let sy = 0, sxy = 0;
      for (let j = 0; j < n; j++) { const y = c[i - n + 1 + j]; sy += y; sxy += j * y; }
      const slope = (n * sxy - sx * sy) / den, icpt = (sy - slope * sx) / n;
      let ss = 0;
      for (let j = 0; j < n; j++) { const r = c[i - n + 1 + j] - (icpt + slope * j); ss += r * r; }
      const se = Math.sqrt(ss / Math.max(1, n - 2));
      upper[i] = mid[i] + mult * se; lower[i] = mid[i] - mult * se;
    }
  }
  return { mid: list(mid), upper: list(upper), lower: list(lower) };
}

function bollingerF(c, period) {
  const n = wholeLength(period), mid = smaF(c, n);
  return { mid, sd: stdevF(c, n, mid) };
}
export function percentB(bars, period, mult) {
  const c = closesF(asList(bars)), { mid, sd } = bollingerF(c, period), out = blank(c.length);
  for (let i = 0; i < c.length; i++) {
    const up = mid[i] + mult * sd[i], lo = mid[i] - mult * sd[i];
    if (up !== lo) out[i] = (c[i] - lo) / (up - lo);
  }
  return list(out);
}
export function bandwidth(bars, period, mult) {
  const c = closesF(asList(bars)), { mid, sd } = bollingerF(c, period), out = blank(c.length);
  for (let i = 0; i < c.length; i++) if (mid[i] !== 0) out[i] = 100 * (2 * mult * sd[i]) / mid[i];
  return list(out);
}

export function anchoredVwap(bars, backBars) {
  const b = asList(bars), len = b.length, out = nulls(len);
  const from = Math.max(0, len - wholeLength(backBars));
  let pv = 0, vol = 0;
  for (let i = from; i < len; i++) {
    const v = volumeOf(b[i]) || 1;
    pv += (b[i].h + b[i].l + b[i].c) / 3 * v; vol += v;
    out[i] = pv / vol;
  }
  return out;
}

export function chandelier(bars, period, mult) {
  const b = asList(bars), n = wholeLength(period), atr = smmaF(trueRangeF(b), n);
  const hh = extremeF(highsF(b), n, true), ll = extremeF(lowsF(b), n, false);
  const long = new Float64Array(b.length), short = new Float64Array(b.length);
  for (let i = 0; i < b.length; i++) { long[i] = hh[i] - mult * atr[i]; short[i] = ll[i] + mult * atr[i]; }
  return { long: list(long), short: list(short) };
}

export function smi(bars, period, smoothA, smoothB, signalPeriod) {
  const b = asList(bars), n = wholeLength(period), len = b.length;
  const hh = extremeF(highsF(b), n, true), ll = extremeF(lowsF(b), n, false);
  const rel = new Float64Array(len), span = new Float64Array(len);
  for (let i = 0; i < len; i++) { rel[i] = b[i].c - (hh[i] + ll[i]) / 2; span[i] = hh[i] - ll[i]; }
  const a = wholeLength(smoothA), s = wholeLength(smoothB);
  const er = emaF(emaF(rel, a), s), es = emaF(emaF(span, a), s), line = blank(len);
  for (let i = 0; i < len; i++) if (es[i] !== 0) line[i] = 100 * er[i] / (es[i] / 2);
  return { line: list(line), signal: list(emaF(line, wholeLength(signalPeriod))) };
}

export function historicalVolatility(bars, period, barsPerYear) {
  const c = closesF(asList(bars)), len = c.length, r = new Float64Array(len), n = wholeLength(period);
  for (let i = 1; i < len; i++) r[i] = c[i] > 0 && c[i - 1] > 0 ? Math.log(c[i] / c[i - 1]) : 0;
  const scale = 100 * Math.sqrt(barsPerYear), sd = stdevF(r, n, smaF(r, n));
  for (let i = 0; i < len; i++) sd[i] *= scale;
  return list(sd);
}

function macdF(c, fast, slow, signal) {
  const line = minus(emaF(c, wholeLength(fast)), emaF(c, wholeLength(slow)));
  const sig = emaF(line, wholeLength(signal));
  return { line, signal: sig, hist: minus(line, sig) };
}
export function elderImpulse(bars, emaPeriod, fast, slow, signalPeriod) {
  const c = closesF(asList(bars)), e = emaF(c, wholeLength(emaPeriod)), h = macdF(c, fast, slow, signalPeriod).hist, out = new Array(c.length);
  for (let i = 0; i < c.length; i++) {
    // A comparison with a gap is false, so a missing value on either bar gives 0.
    const a = e[i] > e[i - 1], m = h[i] > h[i - 1];
    const known = i > 0 && e[i] === e[i] && e[i - 1] === e[i - 1] && h[i] === h[i] && h[i - 1] === h[i - 1];
    out[i] = !known ? 0 : a && m ? 1 : !a && !m ? -1 : 0;
  }
  return out;
}

export function maRibbon(bars, start, step, count) {
  const c = closesF(asList(bars)), k = Math.max(0, Math.floor(Number(count) + 0.5) || 0), out = [];
  for (let i = 0; i < k; i++) out.push(list(emaF(c, wholeLength(start + step * i))));
  return out;
}

// Shared with the catalogue, which draws these without exporting them as building blocks.
export const _inner = { list, f64, closesF, highsF, lowsF, volumesF, trueRangeF, smaF, emaF, smmaF, stdevF, extremeF, rsiF, macdF, minus };
