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

// Runs fn over the present entries packed together and writes each result back at its entry's
// position; the positions of missing entries stay null. With no entry missing fn sees the list itself.
// A chained average (an ema of an ema) thus starts where its input starts, with no help.
function packed(values, fn) {
  const n = values.length;
  let gaps = 0;
  for (let i = 0; i < n; i++) if (missing(values[i])) gaps++;
  if (!gaps) return fn(values);
  const dense = new Array(n - gaps), at = new Array(n - gaps);
  for (let i = 0, k = 0; i < n; i++) if (!missing(values[i])) { dense[k] = values[i]; at[k++] = i; }
  const res = fn(dense);
  const out = nulls(n);
  for (let k = 0; k < res.length; k++) out[at[k]] = res[k];
  return out;
}

const closesOf = (bars) => { const out = new Array(bars.length); for (let i = 0; i < bars.length; i++) out[i] = bars[i].c; return out; };
const medianOf = (bars) => { const out = new Array(bars.length); for (let i = 0; i < bars.length; i++) out[i] = (bars[i].h + bars[i].l) / 2; return out; };
const typicalOf = (bars) => { const out = new Array(bars.length); for (let i = 0; i < bars.length; i++) { const b = bars[i]; out[i] = (b.h + b.l + b.c) / 3; } return out; };
const volumeOf = (b) => { const v = +b.v; return v === v ? v : 0; };
const volumesOf = (bars) => { const out = new Array(bars.length); for (let i = 0; i < bars.length; i++) out[i] = volumeOf(bars[i]); return out; };
const rangesOf = (bars) => { const out = new Array(bars.length); for (let i = 0; i < bars.length; i++) out[i] = bars[i].h - bars[i].l; return out; };
const diff = (a, b) => { const out = new Array(a.length); for (let i = 0; i < a.length; i++) out[i] = a[i] == null || b[i] == null ? null : a[i] - b[i]; return out; };
const shifted = (values, by) => { const out = nulls(values.length); for (let i = by; i < values.length; i++) out[i] = values[i - by]; return out; };

// ---- the four averages ----

function smaDense(v, n) {
  const len = v.length, out = nulls(len);
  if (len < n) return out;
  let sum = 0;
  for (let i = 0; i < n; i++) sum += v[i];
  out[n - 1] = sum / n;
  for (let i = n; i < len; i++) { sum += v[i] - v[i - n]; out[i] = sum / n; }
  return out;
}
export function sma(values, period) {
  const n = wholeLength(period);
  return packed(asList(values), (v) => smaDense(v, n));
}

function seeded(v, n, next) {
  const len = v.length, out = nulls(len);
  if (len < n) return out;
  let sum = 0;
  for (let i = 0; i < n; i++) sum += v[i];
  let prev = sum / n;
  out[n - 1] = prev;
  for (let i = n; i < len; i++) { prev = next(prev, v[i]); out[i] = prev; }
  return out;
}
export function ema(values, period) {
  const n = wholeLength(period), k = 2 / (n + 1);
  return packed(asList(values), (v) => seeded(v, n, (prev, x) => x * k + prev * (1 - k)));
}
export function smma(values, period) {
  const n = wholeLength(period);
  return packed(asList(values), (v) => seeded(v, n, (prev, x) => (prev * (n - 1) + x) / n));
}

function wmaDense(v, n) {
  const len = v.length, out = nulls(len);
  if (len < n) return out;
  const denom = n * (n + 1) / 2;
  let sum = 0, num = 0;
  for (let i = 0; i < n; i++) { sum += v[i]; num += (i + 1) * v[i]; }
  out[n - 1] = num / denom;
  for (let i = n; i < len; i++) {
    // Each older value loses one weight; the new one enters with weight n.
    num += n * v[i] - sum;
    sum += v[i] - v[i - n];
    out[i] = num / denom;
  }
  return out;
}
export function wma(values, period) {
  const n = wholeLength(period);
  return packed(asList(values), (v) => wmaDense(v, n));
}

// ---- windows ----

// The window's missing entries are counted as they enter and leave, so a check costs nothing per bar.
function windowed(values, n, fn) {
  const len = values.length, out = nulls(len);
  let gaps = 0;
  for (let i = 0; i < len; i++) {
    if (missing(values[i])) gaps++;
    if (i >= n && missing(values[i - n])) gaps--;
    if (i >= n - 1 && gaps === 0) out[i] = fn(i);
  }
  return out;
}

export function stdev(values, period, means) {
  const v = asList(values), n = wholeLength(period);
  const m = Array.isArray(means) ? means : sma(v, n);
  return windowed(v, n, (i) => {
    const mean = m[i];
    if (missing(mean)) return null;
    let s = 0;
    for (let j = i - n + 1; j <= i; j++) { const d = v[j] - mean; s += d * d; }
    return Math.sqrt(s / n);
  });
}

export function trueRange(bars) {
  const len = bars.length, out = new Array(len);
  for (let i = 0; i < len; i++) {
    const b = bars[i];
    if (i === 0) { out[i] = b.h - b.l; continue; }
    const pc = bars[i - 1].c;
    out[i] = Math.max(b.h - b.l, Math.abs(b.h - pc), Math.abs(b.l - pc));
  }
  return out;
}

// Sliding highest or lowest of picked values through a queue of candidates (O(1) a bar). A pick that
// is not a number makes every window holding it NaN, as a plain Math.max over the window would.
function extreme(bars, period, pick, higher) {
  const n = wholeLength(period), len = bars.length, out = nulls(len);
  const val = new Float64Array(len);
  const q = new Int32Array(len);
  let head = 0, tail = 0, bad = -1;
  for (let i = 0; i < len; i++) {
    const raw = pick(bars[i]);
    const x = typeof raw === 'number' ? raw : NaN;
    val[i] = x;
    if (x !== x) bad = i;
    else {
      if (higher) while (tail > head && val[q[tail - 1]] <= x) tail--;
      else while (tail > head && val[q[tail - 1]] >= x) tail--;
      q[tail++] = i;
    }
    while (tail > head && q[head] <= i - n) head++;
    if (i >= n - 1) out[i] = bad > i - n ? NaN : val[q[head]];
  }
  return out;
}
const pickHigh = (b) => b.h, pickLow = (b) => b.l;
export function highest(bars, period, pick = pickHigh) { return extreme(asList(bars), period, typeof pick === 'function' ? pick : pickHigh, true); }
export function lowest(bars, period, pick = pickLow) { return extreme(asList(bars), period, typeof pick === 'function' ? pick : pickLow, false); }
// The same over a value list (no picker), for the blocks here.
const highOf = (values, n) => extreme(values, n, (x) => x, true);
const lowOf = (values, n) => extreme(values, n, (x) => x, false);

// ---- oscillators ----

export function rsi(closes, period) {
  const c = asList(closes), n = wholeLength(period), len = c.length;
  const gain = nulls(len), loss = nulls(len);
  for (let i = 1; i < len; i++) {
    if (missing(c[i]) || missing(c[i - 1])) continue;
    const d = c[i] - c[i - 1];
    gain[i] = d > 0 ? d : 0; loss[i] = d < 0 ? -d : 0;
  }
  const g = smma(gain, n), l = smma(loss, n), out = nulls(len);
  for (let i = 0; i < len; i++) {
    if (g[i] == null || l[i] == null) continue;
    out[i] = l[i] === 0 ? 100 : 100 - 100 / (1 + g[i] / l[i]);
  }
  return out;
}

export function stochastic(bars, kPeriod, slowing, dPeriod) {
  const b = asList(bars), n = wholeLength(kPeriod), len = b.length;
  const hh = highest(b, n), ll = lowest(b, n), raw = nulls(len);
  for (let i = n - 1; i < len; i++) {
    const span = hh[i] - ll[i];
    raw[i] = span === 0 ? 50 : 100 * (b[i].c - ll[i]) / span;
  }
  const k = sma(raw, slowing);
  return { k, d: sma(k, dPeriod) };
}

export function cci(bars, period, src) {
  const b = asList(bars), n = wholeLength(period);
  const x = Array.isArray(src) ? src : typicalOf(b);
  const mean = sma(x, n);
  return windowed(x, n, (i) => {
    const m = mean[i];
    if (m == null) return null;
    let dev = 0;
    for (let j = i - n + 1; j <= i; j++) dev += Math.abs(x[j] - m);
    dev /= n;
    return dev === 0 ? 0 : (x[i] - m) / (0.015 * dev);
  });
}

export function vwma(values, volume, n) {
  const v = asList(values), vol = asList(volume), p = wholeLength(n), len = v.length;
  const both = new Array(len);
  for (let i = 0; i < len; i++) both[i] = missing(v[i]) || missing(vol[i]) ? null : v[i] * vol[i];
  return windowed(both, p, (i) => {
    let num = 0, den = 0;
    for (let j = i - p + 1; j <= i; j++) { num += both[j]; den += vol[j]; }
    return den === 0 ? null : num / den;
  });
}

export function linreg(values, period, offset = 0) {
  const v = asList(values), n = wholeLength(period), len = v.length;
  if (n === 1) return nulls(len);
  const off = Number(offset) || 0;
  const sx = n * (n - 1) / 2, sxx = (n - 1) * n * (2 * n - 1) / 6, den = n * sxx - sx * sx;
  return windowed(v, n, (i) => {
    let sy = 0, sxy = 0;
    for (let j = 0; j < n; j++) { const y = v[i - n + 1 + j]; sy += y; sxy += j * y; }
    const slope = (n * sxy - sx * sy) / den;
    const icpt = (sy - slope * sx) / n;
    return icpt + slope * (n - 1 - off);
  });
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

export function percentrank(values, period) {
  const v = asList(values), n = wholeLength(period);
  // The window here is the current entry and the n before it.
  return windowed(v, n + 1, (i) => {
    let le = 0;
    for (let j = i - n; j < i; j++) if (v[j] <= v[i]) le++;
    return 100 * le / n;
  });
}

export function correlation(a, b, period) {
  const x = asList(a), y = asList(b), n = wholeLength(period), len = Math.min(x.length, y.length);
  const both = new Array(x.length);
  for (let i = 0; i < x.length; i++) both[i] = i < len && !missing(x[i]) && !missing(y[i]) ? 0 : null;
  return windowed(both, n, (i) => {
    let sx = 0, sy = 0, xSame = true, ySame = true;
    const x0 = x[i - n + 1], y0 = y[i - n + 1];
    for (let j = i - n + 1; j <= i; j++) { sx += x[j]; sy += y[j]; if (x[j] !== x0) xSame = false; if (y[j] !== y0) ySame = false; }
    if (xSame || ySame) return null;
    const mx = sx / n, my = sy / n;
    let cov = 0, vx = 0, vy = 0;
    for (let j = i - n + 1; j <= i; j++) { const dx = x[j] - mx, dy = y[j] - my; cov += dx * dy; vx += dx * dx; vy += dy * dy; }
    return vx > 0 && vy > 0 ? cov / Math.sqrt(vx * vy) : null;
  });
}

export function dema(values, period) {
  const e1 = ema(values, period), e2 = ema(e1, period);
  return e1.map((v, i) => (v == null || e2[i] == null ? null : 2 * v - e2[i]));
}
export function tema(values, period) {
  const e1 = ema(values, period), e2 = ema(e1, period), e3 = ema(e2, period);
  return e1.map((v, i) => (v == null || e2[i] == null || e3[i] == null ? null : 3 * v - 3 * e2[i] + e3[i]));
}
export function hull(values, period) {
  const n = wholeLength(period);
  const half = Math.max(1, Math.floor(n / 2)), s = Math.max(1, Math.floor(Math.sqrt(n)));
  const a = wma(values, half), b = wma(values, n);
  const raw = a.map((v, i) => (v == null || b[i] == null ? null : 2 * v - b[i]));
  return wma(raw, s);
}

// Over each run of present values on its own: the average needs every value it moves through.
export function kama(values, period, fast = 2, slow = 30) {
  const v = asList(values), n = wholeLength(period), len = v.length, out = nulls(len);
  const fk = 2 / (wholeLength(fast) + 1), sk = 2 / (wholeLength(slow) + 1);
  let start = 0;
  while (start < len) {
    while (start < len && missing(v[start])) start++;
    let end = start;
    while (end < len && !missing(v[end])) end++;
    if (end - start > n) {
      let avg = v[start + n - 1];
      for (let i = start + n; i < end; i++) {
        let noise = 0;
        for (let j = i - n + 1; j <= i; j++) noise += Math.abs(v[j] - v[j - 1]);
        const eff = noise === 0 ? 0 : Math.abs(v[i] - v[i - n]) / noise;
        const sc = (eff * (fk - sk) + sk) ** 2;
        avg += sc * (v[i] - avg);
        out[i] = avg;
      }
    }
    start = end;
  }
  return out;
}

export function adx(bars, period, smooth = period) {
  const b = asList(bars), n = wholeLength(period), len = b.length;
  const tr = trueRange(b), trs = nulls(len), pdm = nulls(len), mdm = nulls(len);
  for (let i = 1; i < len; i++) {
    const up = b[i].h - b[i - 1].h, down = b[i - 1].l - b[i].l;
    pdm[i] = up > down && up > 0 ? up : 0;
    mdm[i] = down > up && down > 0 ? down : 0;
    trs[i] = tr[i];
  }
  const st = smma(trs, n), sp = smma(pdm, n), sm = smma(mdm, n);
  const plusDI = nulls(len), minusDI = nulls(len), dx = nulls(len);
  for (let i = 0; i < len; i++) {
    if (st[i] == null || st[i] === 0) continue;
    const p = 100 * sp[i] / st[i], m = 100 * sm[i] / st[i];
    plusDI[i] = p; minusDI[i] = m;
    dx[i] = p + m === 0 ? 0 : 100 * Math.abs(p - m) / (p + m);
  }
  return { plusDI, minusDI, adx: smma(dx, smooth) };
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
export function accumDist(bars) {
  const b = asList(bars), out = new Array(b.length);
  let sum = 0;
  for (let i = 0; i < b.length; i++) { sum += moneyFlowMultiplier(b[i]) * volumeOf(b[i]); out[i] = sum; }
  return out;
}

export function mfi(bars, period, src) {
  const b = asList(bars), n = wholeLength(period), len = b.length;
  const x = Array.isArray(src) ? src : typicalOf(b);
  const out = nulls(len);
  let gaps = 0;
  for (let i = 0; i < len; i++) {
    if (missing(x[i])) gaps++;
    if (i > n && missing(x[i - n - 1])) gaps--;
    if (i < n || gaps) continue;
    let pos = 0, neg = 0;
    for (let j = i - n + 1; j <= i; j++) {
      const f = x[j] * volumeOf(b[j]);
      if (x[j] > x[j - 1]) pos += f; else if (x[j] < x[j - 1]) neg += f;
    }
    out[i] = neg === 0 ? 100 : 100 - 100 / (1 + pos / neg);
  }
  return out;
}

export function momentum(closes, period) {
  const c = asList(closes), n = wholeLength(period), out = nulls(c.length);
  for (let i = n; i < c.length; i++) if (!missing(c[i]) && !missing(c[i - n])) out[i] = 100 * c[i] / c[i - n];
  return out;
}
export function roc(closes, period) {
  const c = asList(closes), n = wholeLength(period), out = nulls(c.length);
  for (let i = n; i < c.length; i++) if (!missing(c[i]) && !missing(c[i - n]) && c[i - n] !== 0) out[i] = 100 * (c[i] - c[i - n]) / c[i - n];
  return out;
}

export function williamsR(bars, period) {
  const b = asList(bars), n = wholeLength(period);
  const hh = highest(b, n), ll = lowest(b, n), out = nulls(b.length);
  for (let i = n - 1; i < b.length; i++) if (hh[i] !== ll[i]) out[i] = -100 * (hh[i] - b[i].c) / (hh[i] - ll[i]);
  return out;
}

export function demarker(bars, period) {
  const b = asList(bars), len = b.length, up = nulls(len), down = nulls(len);
  for (let i = 1; i < len; i++) { up[i] = Math.max(0, b[i].h - b[i - 1].h); down[i] = Math.max(0, b[i - 1].l - b[i].l); }
  const su = sma(up, period), sd = sma(down, period), out = nulls(len);
  for (let i = 0; i < len; i++) if (su[i] != null) out[i] = su[i] + sd[i] === 0 ? 0.5 : su[i] / (su[i] + sd[i]);
  return out;
}

export function trix(closes, period) {
  const e3 = ema(ema(ema(closes, period), period), period), out = nulls(e3.length);
  for (let i = 1; i < e3.length; i++) if (e3[i] != null && e3[i - 1] != null && e3[i - 1] !== 0) out[i] = 10000 * (e3[i] - e3[i - 1]) / e3[i - 1];
  return out;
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
  const a = wholeLength(p1), m = wholeLength(p2), s = wholeLength(p3);
  const bp = new Float64Array(len), tr = new Float64Array(len);
  for (let i = 1; i < len; i++) {
    const pc = b[i - 1].c, lo = Math.min(b[i].l, pc);
    bp[i] = b[i].c - lo; tr[i] = Math.max(b[i].h, pc) - lo;
  }
  const share = (i, p) => {
    let sb = 0, st = 0;
    for (let j = i - p + 1; j <= i; j++) { sb += bp[j]; st += tr[j]; }
    return st === 0 ? 0 : sb / st;
  };
  // Every window lies after bar 0, whose pressure and range are nothing.
  const from = Math.max(a, m, s), out = nulls(len);
  for (let i = from; i < len; i++) out[i] = 100 * (4 * share(i, a) + 2 * share(i, m) + share(i, s)) / 7;
  return out;
}

const swma = (v, i) => (v[i] + 2 * v[i - 1] + 2 * v[i - 2] + v[i - 3]) / 6;
export function rvi(bars, period) {
  const b = asList(bars), len = b.length;
  const co = b.map((x) => x.c - x.o), hl = b.map((x) => x.h - x.l);
  const num = new Array(len).fill(0), den = new Array(len).fill(0);
  for (let i = 3; i < len; i++) { num[i] = swma(co, i); den[i] = swma(hl, i); }
  const sn = sma(num, period), sd = sma(den, period), line = nulls(len), signal = nulls(len);
  for (let i = 0; i < len; i++) if (sn[i] != null && sd[i] !== 0) line[i] = sn[i] / sd[i];
  for (let i = 3; i < len; i++) if (line[i] != null && line[i - 1] != null && line[i - 2] != null && line[i - 3] != null) signal[i] = swma(line, i);
  return { line, signal };
}

export function alligator(bars) {
  const med = medianOf(asList(bars));
  return { jaw: shifted(smma(med, 13), 8), teeth: shifted(smma(med, 8), 5), lips: shifted(smma(med, 5), 3) };
}
export function awesome(bars) {
  const med = medianOf(asList(bars));
  return diff(sma(med, 5), sma(med, 34));
}
export function accelerator(bars) {
  const ao = awesome(bars);
  return diff(ao, sma(ao, 5));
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
  let day = NaN, pv = 0, vol = 0;
  for (let i = 0; i < b.length; i++) {
    const d = periodStart(b[i].t, 'D1');
    if (d !== day) { day = d; pv = 0; vol = 0; }
    const tp = (b[i].h + b[i].l + b[i].c) / 3, v = volumeOf(b[i]);
    pv += tp * v; vol += v;
    out[i] = vol === 0 ? tp : pv / vol;
  }
  return out;
}

export function supertrend(bars, period, mult) {
  const b = asList(bars), len = b.length;
  const atr = smma(trueRange(b), period);
  const line = nulls(len), dir = nulls(len);
  let prevLower = null, prevUpper = null, prevLine = null;
  for (let i = 0; i < len; i++) {
    const x = b[i];
    let lower = null, upper = null;
    if (atr[i] != null) {
      const mid = (x.h + x.l) / 2;
      lower = mid - mult * atr[i]; upper = mid + mult * atr[i];
      const pl = prevLower ?? 0, pu = prevUpper ?? 0, pc = i > 0 ? b[i - 1].c : NaN;
      if (!(lower > pl || pc < pl)) lower = pl;
      if (!(upper < pu || pc > pu)) upper = pu;
    }
    let direction;
    if (i === 0 || atr[i - 1] == null) direction = 1;
    else if (prevLine === prevUpper) direction = upper != null && x.c > upper ? -1 : 1;
    else direction = lower != null && x.c < lower ? 1 : -1;
    const value = atr[i] == null ? null : direction === -1 ? lower : upper;
    line[i] = value; dir[i] = -direction;
    prevLower = lower; prevUpper = upper; prevLine = value;
  }
  return { line, dir };
}

function midpoint(bars, p) {
  const hh = highest(bars, p), ll = lowest(bars, p);
  return hh.map((h, i) => (h == null ? null : (h + ll[i]) / 2));
}
export function ichimoku(bars, tenkan, kijun, senkou) {
  const b = asList(bars), len = b.length, k = wholeLength(kijun);
  const t = midpoint(b, tenkan), kj = midpoint(b, kijun), sb = midpoint(b, senkou);
  const a = t.map((v, i) => (v == null || kj[i] == null ? null : (v + kj[i]) / 2));
  const chikou = nulls(len);
  for (let i = 0; i + k < len; i++) chikou[i] = b[i + k].c;
  return { tenkan: t, kijun: kj, spanA: shifted(a, k), spanB: shifted(sb, k), chikou };
}

export function alma(values, period, offset = 0.85, sigma = 6) {
  const v = asList(values), n = wholeLength(period);
  const m = offset * (n - 1), s = n / sigma, w = new Float64Array(n);
  let wsum = 0;
  for (let j = 0; j < n; j++) { w[j] = Math.exp(-((j - m) ** 2) / (2 * s * s)); wsum += w[j]; }
  return windowed(v, n, (i) => {
    let acc = 0;
    for (let j = 0; j < n; j++) acc += v[i - n + 1 + j] * w[j];
    return acc / wsum;
  });
}

export function zlema(values, period) {
  const v = asList(values), n = wholeLength(period), lag = Math.floor((n - 1) / 2), x = nulls(v.length);
  for (let i = lag; i < v.length; i++) if (!missing(v[i]) && !missing(v[i - lag])) x[i] = v[i] + (v[i] - v[i - lag]);
  return ema(x, n);
}

export function cmf(bars, period) {
  const b = asList(bars), n = wholeLength(period), len = b.length, out = nulls(len);
  const mv = new Float64Array(len), vol = new Float64Array(len);
  for (let i = 0; i < len; i++) { vol[i] = volumeOf(b[i]); mv[i] = moneyFlowMultiplier(b[i]) * vol[i]; }
  for (let i = n - 1; i < len; i++) {
    let num = 0, den = 0;
    for (let j = i - n + 1; j <= i; j++) { num += mv[j]; den += vol[j]; }
    if (den !== 0) out[i] = num / den;
  }
  return out;
}

export function vortex(bars, period) {
  const b = asList(bars), n = wholeLength(period), len = b.length, tr = trueRange(b);
  const plus = nulls(len), minus = nulls(len);
  for (let i = n; i < len; i++) {
    let vp = 0, vm = 0, st = 0;
    for (let j = i - n + 1; j <= i; j++) { vp += Math.abs(b[j].h - b[j - 1].l); vm += Math.abs(b[j].l - b[j - 1].h); st += tr[j]; }
    if (st !== 0) { plus[i] = vp / st; minus[i] = vm / st; }
  }
  return { plus, minus };
}

export function choppiness(bars, period) {
  const b = asList(bars), n = wholeLength(period), len = b.length, out = nulls(len);
  if (n === 1) return out;
  const tr = trueRange(b), hh = highest(b, n), ll = lowest(b, n), scale = Math.log10(n);
  let sum = 0;
  for (let i = 0; i < len; i++) {
    sum += tr[i];
    if (i >= n) sum -= tr[i - n];
    if (i >= n && hh[i] !== ll[i]) out[i] = 100 * Math.log10(sum / (hh[i] - ll[i])) / scale;
  }
  return out;
}

export function fisher(bars, period) {
  const med = medianOf(asList(bars)), n = wholeLength(period), len = med.length;
  const hh = highOf(med, n), ll = lowOf(med, n);
  const fish = nulls(len), trigger = nulls(len);
  let x = 0, f = 0;
  for (let i = 0; i < len; i++) {
    if (hh[i] == null) { x = 0; f = 0; continue; }
    const raw = (med[i] - ll[i]) / Math.max(hh[i] - ll[i], 0.001) - 0.5;
    x = 0.66 * raw + 0.67 * x;
    if (x > 0.99) x = 0.999; else if (x < -0.99) x = -0.999;
    f = 0.5 * Math.log((1 + x) / (1 - x)) + 0.5 * f;
    fish[i] = f;
    if (i > 0) trigger[i] = fish[i - 1];
  }
  return { fisher: fish, trigger };
}

export function easeOfMovement(bars, period) {
  const b = asList(bars), len = b.length, raw = nulls(len);
  for (let i = 1; i < len; i++) {
    const v = volumeOf(b[i]), span = b[i].h - b[i].l;
    const move = (b[i].h + b[i].l) / 2 - (b[i - 1].h + b[i - 1].l) / 2;
    raw[i] = v === 0 || span === 0 ? 0 : move / ((v / 100000000) / span);
  }
  return sma(raw, period);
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
  const b = asList(bars), len = b.length, d = nulls(len), ad = nulls(len);
  for (let i = 1; i < len; i++) { d[i] = b[i].c - b[i - 1].c; ad[i] = Math.abs(d[i]); }
  const num = ema(ema(d, slow), fast), den = ema(ema(ad, slow), fast), line = nulls(len);
  for (let i = 0; i < len; i++) if (num[i] != null && den[i] != null && den[i] !== 0) line[i] = 100 * num[i] / den[i];
  return { line, signal: ema(line, signalPeriod) };
}

export function dpo(bars, period) {
  const b = asList(bars), n = wholeLength(period), back = Math.floor(n / 2) + 1;
  const avg = sma(closesOf(b), n), out = nulls(b.length);
  for (let i = back; i < b.length; i++) if (avg[i - back] != null) out[i] = b[i].c - avg[i - back];
  return out;
}

export function cmo(bars, period) {
  const b = asList(bars), n = wholeLength(period), len = b.length, out = nulls(len);
  let up = 0, down = 0;
  for (let i = 1; i < len; i++) {
    const d = b[i].c - b[i - 1].c;
    if (d > 0) up += d; else down -= d;
    if (i > n) { const o = b[i - n].c - b[i - n - 1].c; if (o > 0) up -= o; else down += o; }
    if (i >= n) out[i] = up + down === 0 ? 0 : 100 * (up - down) / (up + down);
  }
  return out;
}

export function kst(bars, r1, r2, r3, r4, s1, s2, s3, s4, signalPeriod) {
  const c = closesOf(asList(bars));
  const parts = [[r1, s1], [r2, s2], [r3, s3], [r4, s4]].map(([r, s]) => sma(roc(c, r), s));
  const line = c.map((_, i) => {
    let sum = 0;
    for (let k = 0; k < 4; k++) { const v = parts[k][i]; if (v == null) return null; sum += (k + 1) * v; }
    return sum;
  });
  return { line, signal: sma(line, signalPeriod) };
}

export function coppock(bars, longRoc, shortRoc, period) {
  const c = closesOf(asList(bars)), a = roc(c, longRoc), s = roc(c, shortRoc);
  return wma(a.map((v, i) => (v == null || s[i] == null ? null : v + s[i])), period);
}

export function klinger(bars, fast, slow, signalPeriod) {
  const b = asList(bars), len = b.length, sv = new Array(len);
  for (let i = 0; i < len; i++) {
    const tp = (b[i].h + b[i].l + b[i].c) / 3;
    const rose = i > 0 && tp >= (b[i - 1].h + b[i - 1].l + b[i - 1].c) / 3;
    sv[i] = rose ? volumeOf(b[i]) : -volumeOf(b[i]);
  }
  const line = diff(ema(sv, fast), ema(sv, slow));
  return { line, signal: ema(line, signalPeriod) };
}

export function ppo(bars, fast, slow, signalPeriod) {
  const c = closesOf(asList(bars)), f = ema(c, fast), s = ema(c, slow);
  const line = f.map((v, i) => (v == null || s[i] == null || s[i] === 0 ? null : 100 * (v - s[i]) / s[i]));
  const signal = ema(line, signalPeriod);
  return { line, signal, hist: diff(line, signal) };
}

export function connorsRsi(bars, rsiPeriod, streakPeriod, rankPeriod) {
  const c = closesOf(asList(bars)), len = c.length;
  const streak = new Array(len), change = new Array(len);
  for (let i = 0; i < len; i++) {
    if (i === 0) { streak[i] = 0; change[i] = 0; continue; }
    const d = c[i] - c[i - 1], s = streak[i - 1];
    streak[i] = d > 0 ? (s > 0 ? s + 1 : 1) : d < 0 ? (s < 0 ? s - 1 : -1) : 0;
    change[i] = c[i - 1] === 0 ? 0 : d / c[i - 1];
  }
  const a = rsi(c, rsiPeriod), s = rsi(streak, streakPeriod), r = percentrank(change, rankPeriod);
  return a.map((v, i) => (v == null || s[i] == null || r[i] == null ? null : (v + s[i] + r[i]) / 3));
}

export function balanceOfPower(bars, period) {
  const b = asList(bars), raw = b.map((x) => (x.h === x.l ? 0 : (x.c - x.o) / (x.h - x.l)));
  return wholeLength(period) > 1 ? sma(raw, period) : raw;
}

export function massIndex(bars, emaPeriod, sumPeriod) {
  const e1 = ema(rangesOf(asList(bars)), emaPeriod), e2 = ema(e1, emaPeriod), n = wholeLength(sumPeriod);
  const r = e1.map((v, i) => (v == null || e2[i] == null || e2[i] === 0 ? null : v / e2[i]));
  return windowed(r, n, (i) => { let s = 0; for (let j = i - n + 1; j <= i; j++) s += r[j]; return s; });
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
  const b = asList(bars), c = closesOf(b), len = c.length;
  const sd = stdev(c, stdevPeriod, sma(c, stdevPeriod));
  const up = new Array(len).fill(0), down = new Array(len).fill(0);
  for (let i = 1; i < len; i++) {
    if (sd[i] == null) continue;
    if (c[i] > c[i - 1]) up[i] = sd[i]; else if (c[i] < c[i - 1]) down[i] = sd[i];
  }
  const su = smma(up, period), sdn = smma(down, period);
  return su.map((u, i) => (u == null || u + sdn[i] === 0 ? null : 100 * u / (u + sdn[i])));
}

export function chaikinVolatility(bars, period, rocPeriod) {
  const e = ema(rangesOf(asList(bars)), period), r = wholeLength(rocPeriod), out = nulls(e.length);
  for (let i = r; i < e.length; i++) if (e[i] != null && e[i - r] != null && e[i - r] !== 0) out[i] = 100 * (e[i] - e[i - r]) / e[i - r];
  return out;
}

export function volatilityStop(bars, period, mult) {
  const b = asList(bars), len = b.length, atr = smma(trueRange(b), period);
  const below = nulls(len), above = nulls(len);
  let stop = null, rising = true;
  for (let i = 0; i < len; i++) {
    if (atr[i] == null) continue;
    const band = mult * atr[i], c = b[i].c;
    if (stop == null) { stop = c - band; rising = true; }
    else if (rising) {
      stop = Math.max(stop, c - band);
      if (c < stop) { rising = false; stop = c + band; }
    } else {
      stop = Math.min(stop, c + band);
      if (c > stop) { rising = true; stop = c - band; }
    }
    if (rising) below[i] = stop; else above[i] = stop;
  }
  return { below, above };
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
  const v = volumesOf(asList(bars)), f = sma(v, fast), s = sma(v, slow);
  return f.map((x, i) => (x == null || s[i] == null || s[i] === 0 ? null : 100 * (x - s[i]) / s[i]));
}

export function standardErrorBands(bars, period, mult) {
  const c = closesOf(asList(bars)), n = wholeLength(period), len = c.length;
  const mid = linreg(c, n), upper = nulls(len), lower = nulls(len);
  if (n > 1) {
    const sx = n * (n - 1) / 2, sxx = (n - 1) * n * (2 * n - 1) / 6, den = n * sxx - sx * sx;
    for (let i = n - 1; i < len; i++) {
      if (mid[i] == null) continue;
      let sy = 0, sxy = 0;
      for (let j = 0; j < n; j++) { const y = c[i - n + 1 + j]; sy += y; sxy += j * y; }
      const slope = (n * sxy - sx * sy) / den, icpt = (sy - slope * sx) / n;
      let ss = 0;
      for (let j = 0; j < n; j++) { const r = c[i - n + 1 + j] - (icpt + slope * j); ss += r * r; }
      const se = Math.sqrt(ss / Math.max(1, n - 2));
      upper[i] = mid[i] + mult * se; lower[i] = mid[i] - mult * se;
    }
  }
  return { mid, upper, lower };
}

function bollinger(c, period) {
  const mid = sma(c, period);
  return { mid, sd: stdev(c, period, mid) };
}
export function percentB(bars, period, mult) {
  const b = asList(bars), c = closesOf(b), { mid, sd } = bollinger(c, period);
  return mid.map((m, i) => {
    if (m == null || sd[i] == null) return null;
    const up = m + mult * sd[i], lo = m - mult * sd[i];
    return up === lo ? null : (c[i] - lo) / (up - lo);
  });
}
export function bandwidth(bars, period, mult) {
  const { mid, sd } = bollinger(closesOf(asList(bars)), period);
  return mid.map((m, i) => (m == null || sd[i] == null || m === 0 ? null : 100 * (2 * mult * sd[i]) / m));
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
  const b = asList(bars), n = wholeLength(period), atr = smma(trueRange(b), n), hh = highest(b, n), ll = lowest(b, n);
  const long = nulls(b.length), short = nulls(b.length);
  for (let i = 0; i < b.length; i++) if (atr[i] != null && hh[i] != null) { long[i] = hh[i] - mult * atr[i]; short[i] = ll[i] + mult * atr[i]; }
  return { long, short };
}

export function smi(bars, period, smoothA, smoothB, signalPeriod) {
  const b = asList(bars), n = wholeLength(period), len = b.length, hh = highest(b, n), ll = lowest(b, n);
  const rel = nulls(len), span = nulls(len);
  for (let i = n - 1; i < len; i++) { rel[i] = b[i].c - (hh[i] + ll[i]) / 2; span[i] = hh[i] - ll[i]; }
  const er = ema(ema(rel, smoothA), smoothB), es = ema(ema(span, smoothA), smoothB);
  const line = er.map((v, i) => (v == null || es[i] == null || es[i] === 0 ? null : 100 * v / (es[i] / 2)));
  return { line, signal: ema(line, signalPeriod) };
}

export function historicalVolatility(bars, period, barsPerYear) {
  const c = closesOf(asList(bars)), len = c.length, r = new Array(len);
  for (let i = 0; i < len; i++) r[i] = i > 0 && c[i] > 0 && c[i - 1] > 0 ? Math.log(c[i] / c[i - 1]) : 0;
  const scale = 100 * Math.sqrt(barsPerYear);
  return stdev(r, period, sma(r, period)).map((v) => (v == null ? null : scale * v));
}

function macdOf(c, fast, slow, signal) {
  const line = diff(ema(c, fast), ema(c, slow));
  const sig = ema(line, signal);
  return { line, signal: sig, hist: diff(line, sig) };
}
export function elderImpulse(bars, emaPeriod, fast, slow, signalPeriod) {
  const c = closesOf(asList(bars)), e = ema(c, emaPeriod), h = macdOf(c, fast, slow, signalPeriod).hist;
  return c.map((_, i) => {
    if (i === 0 || e[i] == null || e[i - 1] == null || h[i] == null || h[i - 1] == null) return 0;
    const a = e[i] > e[i - 1], m = h[i] > h[i - 1];
    return a && m ? 1 : !a && !m ? -1 : 0;
  });
}

export function maRibbon(bars, start, step, count) {
  const c = closesOf(asList(bars)), k = Math.max(0, Math.floor(Number(count) + 0.5) || 0), out = [];
  for (let i = 0; i < k; i++) out.push(ema(c, start + step * i));
  return out;
}

// Shared with the catalogue, which draws these without exporting them as building blocks.
export const _inner = { closesOf, medianOf, typicalOf, volumesOf, macdOf, diff, missing };
