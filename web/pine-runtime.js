// The run-time of converted Pine Script modules: series arithmetic with Pine's rules for missing
// values, history reads, the carrying of kept variables, length checks, crossings and the running
// window functions, the periods of a higher timeframe and where marks are drawn. A value is one
// number for every bar or a list with one element per bar, oldest first; missing is null.
import { t, tf } from './i18n.js';
import { periodStartOf } from './replay.js';
import { keptNumbers, reused } from './indicators_blocks.js';

const isList = Array.isArray;
const miss = (x) => x === null || x === undefined || Number.isNaN(x);
const truth = (x) => !(miss(x) || x === 0 || x === false);
const clean = (x) => (miss(x) || (typeof x === 'number' && !Number.isFinite(x)) ? null : x);

// Applies fn element by element; with no list among the arguments the answer is one value.
// Unless `keepMissing`, a missing argument makes the answer missing.
function over(fn, args, keepMissing) {
  if (args.length === 2) return over2(fn, args[0], args[1], keepMissing);
  if (args.length === 1) return over1(fn, args[0], keepMissing);
  if (args.length === 3) return over3(fn, args[0], args[1], args[2], keepMissing);
  let n = -1;
  for (const a of args) if (isList(a) && a.length > n) n = a.length;
  if (n < 0) {
    if (!keepMissing) for (const a of args) if (miss(a)) return null;
    return clean(fn(...args));
  }
  const out = new Array(n), row = new Array(args.length);
  for (let i = 0; i < n; i++) {
    let gap = false;
    for (let k = 0; k < args.length; k++) {
      const a = args[k];
      const v = isList(a) ? a[i] : a;
      row[k] = v;
      if (miss(v)) gap = true;
    }
    out[i] = gap && !keepMissing ? null : clean(fn(...row));
  }
  return out;
}

function over1(fn, a, keepMissing) {
  if (!isList(a)) return !keepMissing && miss(a) ? null : clean(fn(a));
  const n = a.length, out = new Array(n);
  for (let i = 0; i < n; i++) { const x = a[i]; out[i] = !keepMissing && miss(x) ? null : clean(fn(x)); }
  return out;
}
function over3(fn, a, b, c, keepMissing) {
  const la = isList(a), lb = isList(b), lc = isList(c);
  if (!la && !lb && !lc) return !keepMissing && (miss(a) || miss(b) || miss(c)) ? null : clean(fn(a, b, c));
  const n = Math.max(la ? a.length : 0, lb ? b.length : 0, lc ? c.length : 0), out = new Array(n);
  for (let i = 0; i < n; i++) {
    const x = la ? a[i] : a, y = lb ? b[i] : b, z = lc ? c[i] : c;
    out[i] = !keepMissing && (miss(x) || miss(y) || miss(z)) ? null : clean(fn(x, y, z));
  }
  return out;
}

// The common case of two arguments, without the spread of a row per bar.
function over2(fn, a, b, keepMissing) {
  const la = isList(a), lb = isList(b);
  if (!la && !lb) return !keepMissing && (miss(a) || miss(b)) ? null : clean(fn(a, b));
  const n = Math.max(la ? a.length : 0, lb ? b.length : 0), out = new Array(n);
  for (let i = 0; i < n; i++) {
    const x = la ? a[i] : a, y = lb ? b[i] : b;
    out[i] = !keepMissing && (miss(x) || miss(y)) ? null : clean(fn(x, y));
  }
  return out;
}

export const lift = (fn) => (...args) => over(fn, args, false);
const liftAll = (fn) => (...args) => over(fn, args, true);

// The common operations over two lists of the same length have loops of their own: the general
// form calls its operation through one shared loop, which the engine cannot inline.
const both = (a, b) => isList(a) && isList(b) && a.length === b.length;
const num = (x) => typeof x === 'number' && x === x;
const fin = (v) => (v === v && v !== Infinity && v !== -Infinity ? v : null);
const liftedAdd = lift((a, b) => a + b), liftedSub = lift((a, b) => a - b), liftedMul = lift((a, b) => a * b);
export function add(a, b) {
  if (arguments.length !== 2 || !both(a, b)) return liftedAdd(...arguments);
  const n = a.length, out = new Array(n);
  for (let i = 0; i < n; i++) { const x = a[i], y = b[i]; out[i] = num(x) && num(y) ? fin(x + y) : liftedAdd(x, y); }
  return out;
}
export function sub(a, b) {
  if (arguments.length !== 2 || !both(a, b)) return liftedSub(...arguments);
  const n = a.length, out = new Array(n);
  for (let i = 0; i < n; i++) { const x = a[i], y = b[i]; out[i] = num(x) && num(y) ? fin(x - y) : liftedSub(x, y); }
  return out;
}
export function mul(a, b) {
  if (arguments.length !== 2 || !both(a, b)) return liftedMul(...arguments);
  const n = a.length, out = new Array(n);
  for (let i = 0; i < n; i++) { const x = a[i], y = b[i]; out[i] = num(x) && num(y) ? fin(x * y) : liftedMul(x, y); }
  return out;
}
export const neg = lift((a) => -a);
export const div = lift((a, b) => (b === 0 ? null : a / b));
export const mod = lift((a, b) => (b === 0 ? null : a % b));
const liftedGt = lift((a, b) => (a > b ? 1 : 0)), liftedLt = lift((a, b) => (a < b ? 1 : 0));
const liftedGe = lift((a, b) => (a >= b ? 1 : 0)), liftedLe = lift((a, b) => (a <= b ? 1 : 0));
export function gt(a, b) {
  if (arguments.length !== 2 || !both(a, b)) return liftedGt(...arguments);
  const n = a.length, out = new Array(n);
  for (let i = 0; i < n; i++) { const x = a[i], y = b[i]; out[i] = num(x) && num(y) ? (x > y ? 1 : 0) : liftedGt(x, y); }
  return out;
}
export function lt(a, b) {
  if (arguments.length !== 2 || !both(a, b)) return liftedLt(...arguments);
  const n = a.length, out = new Array(n);
  for (let i = 0; i < n; i++) { const x = a[i], y = b[i]; out[i] = num(x) && num(y) ? (x < y ? 1 : 0) : liftedLt(x, y); }
  return out;
}
export function ge(a, b) {
  if (arguments.length !== 2 || !both(a, b)) return liftedGe(...arguments);
  const n = a.length, out = new Array(n);
  for (let i = 0; i < n; i++) { const x = a[i], y = b[i]; out[i] = num(x) && num(y) ? (x >= y ? 1 : 0) : liftedGe(x, y); }
  return out;
}
export function le(a, b) {
  if (arguments.length !== 2 || !both(a, b)) return liftedLe(...arguments);
  const n = a.length, out = new Array(n);
  for (let i = 0; i < n; i++) { const x = a[i], y = b[i]; out[i] = num(x) && num(y) ? (x <= y ? 1 : 0) : liftedLe(x, y); }
  return out;
}
export const eq = lift((a, b) => (a === b ? 1 : 0));
export const ne = lift((a, b) => (a !== b ? 1 : 0));
export const and = liftAll((a, b) => (truth(a) && truth(b) ? 1 : 0));
export const or = liftAll((a, b) => (truth(a) || truth(b) ? 1 : 0));
const liftedNot = liftAll((a) => (truth(a) ? 0 : 1));
export function not(a) {
  if (arguments.length !== 1 || !isList(a)) return liftedNot(...arguments);
  const n = a.length, out = new Array(n);
  for (let i = 0; i < n; i++) out[i] = truth(a[i]) ? 0 : 1;
  return out;
}
export const bool = liftAll((a) => (truth(a) ? 1 : 0));
export const iff = liftAll((c, a, b) => (truth(c) ? clean(a) : clean(b)));
// The lazy choice of a walked script; over whole columns it is the same as iff.
export const cond = iff;
// Version 6's and/or that work their right side out only where the left decides nothing.
export const andThen = and;
export const orElse = or;
export const nz = liftAll((x, alt) => (miss(x) ? (miss(alt) ? 0 : alt) : x));
export const isna = liftAll((x) => (miss(x) ? 1 : 0));
export const abs = lift(Math.abs);
export const floor = lift(Math.floor);
export const ceil = lift(Math.ceil);
export const sign = lift(Math.sign);
export const trunc = lift(Math.trunc);
export const sqrt = lift(Math.sqrt);
export const log = lift(Math.log);
export const exp = lift(Math.exp);
export const pow = lift(Math.pow);
export const halfAway = (x) => Math.sign(x) * Math.round(Math.abs(x));
export function round(x, digits) {
  if (digits === undefined) return lift(halfAway)(x);
  return lift((v, d) => { const k = 10 ** halfAway(d); return halfAway(v * k) / k; })(x, digits);
}
export const max = (...a) => lift((...v) => Math.max(...v))(...a);
export const min = (...a) => lift((...v) => Math.min(...v))(...a);
export const avg = (...a) => lift((...v) => v.reduce((s, x) => s + x, 0) / v.length)(...a);
export const points = (x, px) => (px === 1 ? x : lift((v) => Math.round(v * px * 1e6) / 1e6)(x));

export function spread(v, length) {
  if (isList(v) || !(length >= 0)) return v;
  return new Array(length).fill(miss(v) ? null : v);
}

export function prev(s, n, length) {
  if (isList(n)) {
    const src = isList(s) ? s : spread(s, n.length), out = new Array(n.length);
    for (let i = 0; i < n.length; i++) {
      const k = miss(n[i]) ? null : Math.max(0, Math.round(n[i]));
      out[i] = k === null || i - k < 0 ? null : clean(src[i - k]);
    }
    return out;
  }
  const k = miss(n) ? null : Math.max(0, Math.round(n));
  const src = isList(s) ? s : length === undefined ? null : spread(s, length);
  if (src === null) return s;
  const out = new Array(src.length);
  for (let i = 0; i < src.length; i++) out[i] = k === null || i - k < 0 ? null : clean(src[i - k]);
  return out;
}

export function shift(s, k) {
  const by = miss(k) ? 0 : Math.round(k);
  if (!isList(s) || by === 0) return s;
  const out = new Array(s.length);
  for (let i = 0; i < s.length; i++) { const j = i - by; out[i] = j < 0 || j >= s.length ? null : clean(s[j]); }
  return out;
}

export const change = (s, n = 1) => sub(s, prev(s, n));
export const mom = (s, n) => sub(s, prev(s, n));
export const first = (v) => (isList(v) ? (v.length ? clean(v[0]) : null) : v);

export function assign(cond, value, before, length) {
  if (!isList(cond) && !isList(value) && !isList(before)) return truth(cond) ? value : before;
  if (isList(cond) && cond.length === length && before === undefined) {
    const out = new Array(length);
    if (isList(value)) for (let i = 0; i < length; i++) out[i] = truth(cond[i]) ? clean(value[i]) : undefined;
    else { const v = clean(value); for (let i = 0; i < length; i++) out[i] = truth(cond[i]) ? v : undefined; }
    return out;
  }
  const out = new Array(length), lc = isList(cond), lv = isList(value), lb = isList(before);
  for (let i = 0; i < length; i++) {
    const c = lc ? cond[i] : cond;
    out[i] = truth(c) ? clean(lv ? value[i] : value) : lb ? before[i] : before;
  }
  return out;
}

// Each bar holds the last value assigned up to it; `undefined` marks a bar with no assignment.
// A kept variable assigned in one place: the assignment and the carrying in one pass.
export function keep(cond, value, start, length) {
  if (!isList(cond) || cond.length !== length || isList(start)) return carry(assign(cond, value, undefined, length), start);
  const out = new Array(length), lv = isList(value);
  let last = start;
  for (let i = 0; i < length; i++) { if (truth(cond[i])) last = clean(lv ? value[i] : value); out[i] = last; }
  return out;
}

export function carry(set, start) {
  if (!isList(set)) return set === undefined ? start : set;
  if (!isList(start)) {
    const n = set.length, out = new Array(n);
    let last = start;
    for (let i = 0; i < n; i++) { const v = set[i]; if (v !== undefined) last = v; out[i] = last; }
    return out;
  }
  const out = new Array(set.length);
  let last = start;
  for (let i = 0; i < set.length; i++) {
    if (set[i] !== undefined) last = set[i];
    out[i] = isList(last) ? clean(last[i]) : last;
    if (isList(last)) last = out[i];
  }
  return out;
}

function pairs(a, b, fn) {
  const la = isList(a), lb = isList(b), n = Math.max(la ? a.length : 0, lb ? b.length : 0), out = new Array(n).fill(0);
  for (let i = 1; i < n; i++) {
    const a0 = la ? a[i - 1] : a, b0 = lb ? b[i - 1] : b, a1 = la ? a[i] : a, b1 = lb ? b[i] : b;
    if (miss(a0) || miss(b0) || miss(a1) || miss(b1)) continue;
    out[i] = fn(a0, b0, a1, b1) ? 1 : 0;
  }
  return out;
}
// Over two kept results, their numbers: a gap is NaN there, which no comparison passes.
function crossed(fa, fb, up) {
  const n = fa.length, out = new Array(n).fill(0);
  let a0 = fa[0], b0 = fb[0];
  for (let i = 1; i < n; i++) {
    const a1 = fa[i], b1 = fb[i];
    if (up ? a1 > b1 && a0 <= b0 : a1 < b1 && a0 >= b0) out[i] = 1;
    a0 = a1; b0 = b1;
  }
  return out;
}
export function crossover(a, b) {
  if (!both(a, b)) return pairs(a, b, (a0, b0, a1, b1) => a1 > b1 && a0 <= b0);
  const fa = keptNumbers(a), fb = fa && keptNumbers(b);
  if (fb) return crossed(fa, fb, true);
  const n = a.length, out = new Array(n).fill(0);
  for (let i = 1; i < n; i++) {
    const a0 = a[i - 1], b0 = b[i - 1], a1 = a[i], b1 = b[i];
    if (num(a0) && num(b0) && num(a1) && num(b1) && a1 > b1 && a0 <= b0) out[i] = 1;
  }
  return out;
}
export function crossunder(a, b) {
  if (!both(a, b)) return pairs(a, b, (a0, b0, a1, b1) => a1 < b1 && a0 >= b0);
  const fa = keptNumbers(a), fb = fa && keptNumbers(b);
  if (fb) return crossed(fa, fb, false);
  const n = a.length, out = new Array(n).fill(0);
  for (let i = 1; i < n; i++) {
    const a0 = a[i - 1], b0 = b[i - 1], a1 = a[i], b1 = b[i];
    if (num(a0) && num(b0) && num(a1) && num(b1) && a1 < b1 && a0 >= b0) out[i] = 1;
  }
  return out;
}
export const cross = (a, b) => or(crossover(a, b), crossunder(a, b));

export function sum(s, n) {
  if (!isList(s)) return s;
  const p = Math.max(1, Math.round(n)), out = new Array(s.length).fill(null);
  // the newest value other than 0 is noted: a window that does not reach it sums to exactly 0
  let total = 0, count = 0, seen = -1;
  for (let i = 0; i < s.length; i++) {
    if (miss(s[i])) { total = 0; count = 0; continue; }
    total += s[i]; count++;
    if (s[i] !== 0) seen = i;
    if (count > p) { total -= s[i - p]; count = p; }
    if (count === p) out[i] = seen <= i - p ? 0 : total;
  }
  return out;
}

export function barssince(c) {
  if (!isList(c)) return truth(c) ? 0 : null;
  const out = new Array(c.length);
  let last = -1;
  for (let i = 0; i < c.length; i++) { if (truth(c[i])) last = i; out[i] = last < 0 ? null : i - last; }
  return out;
}

export function valuewhen(c, s, occurrence = 0) {
  const n = isList(c) ? c.length : isList(s) ? s.length : 0, k = Math.max(0, Math.round(occurrence || 0));
  const seen = [], out = new Array(n);
  for (let i = 0; i < n; i++) {
    if (truth(isList(c) ? c[i] : c)) seen.push(clean(isList(s) ? s[i] : s));
    out[i] = seen.length > k ? seen[seen.length - 1 - k] : null;
  }
  return out;
}

function pivot(s, left, right, above) {
  const L = Math.max(1, Math.round(left)), Rr = Math.max(1, Math.round(right)), out = new Array(s.length).fill(null);
  for (let i = L; i + Rr < s.length; i++) {
    const v = s[i];
    if (miss(v)) continue;
    let ok = true;
    for (let j = i - L; j <= i + Rr && ok; j++) {
      if (j === i) continue;
      if (miss(s[j]) || (above ? !(v > s[j]) : !(v < s[j]))) ok = false;
    }
    if (ok) out[i + Rr] = v;
  }
  return out;
}
export const pivothigh = (s, l, r) => pivot(s, l, r, true);
export const pivotlow = (s, l, r) => pivot(s, l, r, false);

export function marks(cond, high, low, where, at) {
  const n = isList(cond) ? cond.length : isList(at) ? at.length : high ? high.length : 0, out = new Array(n).fill(null);
  const half = high && high.length && !miss(high[0]) && !miss(low[0]) ? (high[0] - low[0]) / 2 : 0;
  for (let i = 0; i < n; i++) {
    if (!truth(isList(cond) ? cond[i] : cond)) continue;
    if (where === 'location.absolute') out[i] = clean(isList(at) ? at[i] : at);
    else if (where === 'location.belowbar') out[i] = low[i] - half;
    else out[i] = high[i] + half;
  }
  return out;
}

// ---- lengths and loops ----

export function perPoint(env) {
  const p = env && env.point;
  return typeof p === 'number' && p > 0 && Number.isFinite(p) ? Math.round(1000000 / p) / 1000000 : 1;
}
export const lengths = () => ({ bad: null });
export function len(n, record) {
  const v = isList(n) ? n[n.length - 1] : n;
  if (miss(v)) return n;
  if (Number.isInteger(v) && v >= 1) return v;
  if (record && record.bad === null) record.bad = v;
  return 1;
}

const noted = new Set();
const LENGTH_NOTE = 'a length came to {value}, and a length has to be a whole number of at least 1, so nothing is drawn';
export function guarded(record, out) {
  if (!record || record.bad === null) return out;
  const note = tf(LENGTH_NOTE, { value: String(record.bad) });
  if (!noted.has(note)) { noted.add(note); console.warn(note); }
  const blankOut = (rows) => (isList(rows) ? rows.map((r) => ({ ...r, values: isList(r.values) ? r.values.map(() => null) : r.values })) : rows);
  const res = { ...out, notes: [note], lines: blankOut(out.lines) };
  if (out.dots) res.dots = blankOut(out.dots);
  if (out.entries) res.entries = [];
  if (out.closes) res.closes = [];
  if (out.exits) res.exits = [];
  return res;
}

export const LOOP_BAD_BOUND = 'has a loop whose start or end is not a number';
export const LOOP_ZERO = 'has a loop whose step is 0, so it would never end';
export const LOOP_AWAY = 'has a loop whose step goes away from its end, so it would never end';
export const LOOP_MANY = 'has loops that would run more than {n} times over these bars, which would freeze the window';
export const LOOP_LONG = 'has loops that run too long over these bars, which would freeze the window';

export function budget(bars) {
  const n = Math.max(1, isList(bars) ? bars.length : Number(bars) || 1);
  const max = Math.max(100, Math.floor(10000000 / n));
  return { left: max, max, spent: 0, depth: 0, mark: 0, timed: true };
}
export const walkBudget = () => ({ left: 10000000, max: 10000000, spent: 0, depth: 0, mark: 0, timed: true });

export function* steps(from, to, by, bud) {
  if (!Number.isFinite(from) || !Number.isFinite(to)) throw new Error(t(LOOP_BAD_BOUND));
  const step = by === undefined || by === null ? (to < from ? -1 : 1) : by;
  if (!Number.isFinite(step) || step === 0) throw new Error(t(LOOP_ZERO));
  if (to !== from && Math.sign(to - from) !== Math.sign(step)) throw new Error(t(LOOP_AWAY));
  const count = Math.floor(Math.abs(to - from) / Math.abs(step) + 1e-9) + 1;
  if (bud) {
    bud.left -= count;
    if (bud.left < 0) throw new Error(tf(LOOP_MANY, { n: String(bud.max) }));
  }
  const outer = bud && bud.timed && bud.depth === 0;
  if (bud) { bud.depth++; if (outer) bud.mark = Date.now(); }
  try {
    for (let k = 0; k < count; k++) {
      if (bud && bud.timed && bud.spent + (Date.now() - bud.mark) > 3000) throw new Error(t(LOOP_LONG));
      yield from + k * step;
    }
  } finally {
    if (bud) { bud.depth--; if (outer) bud.spent += Date.now() - bud.mark; }
  }
}

export function charge(bud, windows, bars) {
  let cost = 0;
  for (const w of windows) if (typeof w === 'number' && w > 0 && Number.isFinite(w)) cost += Math.min(w, bars);
  bud.left -= Math.ceil(cost / 50);
  if (bud.left < 0) throw new Error(tf(LOOP_MANY, { n: String(bud.max) }));
}

// ---- higher timeframes ----

export const TF_UNREADABLE = '"{timeframe}" is not a timeframe this can read';
export const TF_BELOW = 'asks for a timeframe below the chart\u2019s, which is not in the data';

export function timeframeSeconds(text) {
  const s = String(text ?? '').trim().toUpperCase();
  if (!s) return 0;
  const m = /^(\d*)\s*([SMDWH]?)$/.exec(s);
  if (!m) return 0;
  const n = m[1] === '' ? 1 : Number(m[1]);
  switch (m[2]) {
    case '': return n * 60;
    case 'S': return n;
    case 'H': return n * 3600;
    case 'D': return n * 86400;
    case 'W': return n * 604800;
    default: return 0;
  }
}

export function barLength(bars) {
  const counts = new Map();
  let best = 0, most = 0;
  for (let i = 1; i < Math.min(bars.length, 400); i++) {
    const d = bars[i].t - bars[i - 1].t;
    if (!(d > 0)) continue;
    const c = (counts.get(d) || 0) + 1;
    counts.set(d, c);
    if (c > most) { most = c; best = d; }
  }
  return best;
}

// The bars of a block, by the chart's bars they were made of and the block's bar each chart bar
// fell in, so a block inside it can ask for a timeframe at or below its own.
const MADE_OF = new WeakMap();

export function higher(bars, timeframe, fn) {
  const secs = timeframeSeconds(timeframe);
  if (!secs) throw new Error(tf(TF_UNREADABLE, { timeframe: String(timeframe) }));
  // a block's own timeframe is known, where its few or uneven bars could not tell it
  const from = MADE_OF.get(bars), own = from ? from.secs : barLength(bars);
  if (own && secs < own) {
    if (!from || secs < barLength(from.bars)) throw new Error(t(TF_BELOW));
    return within(bars, from, secs, fn);
  }
  if (secs === own) return fn(bars);
  const n = bars.length, big = [], home = new Int32Array(n);
  // A period of an hour or longer holds at least the hour after its start, so the chart clock is
  // asked again only once a bar leaves that hour.
  const reuse = secs >= 3600 ? 3600 : 0;
  let known = NaN, cur = null;
  for (let i = 0; i < n; i++) {
    const b = bars[i], t0 = b.t;
    if (!(reuse && t0 >= known && t0 < known + reuse)) known = periodStartOf(t0, secs);
    const v = b.v, vol = v == null || v !== v ? 0 : v;
    if (cur !== null && cur.t === known) {
      const h = b.h, l = b.l;
      if (h > cur.h) cur.h = h;
      if (l < cur.l) cur.l = l;
      cur.c = b.c; cur.v += vol;
    } else { cur = { t: known, o: b.o, h: b.h, l: b.l, c: b.c, sp: b.sp, v: vol }; big.push(cur); }
    home[i] = big.length - 1;
  }
  if (!from) MADE_OF.set(big, { bars, home, secs });
  else { const up = from.home, down = new Int32Array(up.length); for (let i = 0; i < up.length; i++) down[i] = home[up[i]]; MADE_OF.set(big, { bars: from.bars, home: down, secs }); }
  let vals = fn(big);
  if (!isList(vals)) vals = spread(vals, big.length);
  const out = new Array(n), at = new Array(vals.length);
  for (let k = 0; k < vals.length; k++) at[k] = clean(vals[k]);
  for (let i = 0; i < n; i++) {
    // A bar closes its period when it is the last bar of it and its end reaches the next period.
    const closes = own > 0 && (i + 1 === n ? periodStartOf(bars[i].t + own, secs) !== periodStartOf(bars[i].t, secs) : home[i + 1] !== home[i]);
    const k = closes ? home[i] : home[i] - 1;
    out[i] = k >= 0 && k < at.length ? at[k] : null;
  }
  return out;
}

// A block's request of a timeframe at or below its own, as Pine answers it: the chart's bars the
// block was made of are made again into that timeframe's bars, each cut at the block's bar it
// falls in, the expression is worked out over them, and each of the block's bars takes the value
// of its last bar within it. A cut keeps a period that does not divide the block's from reading
// past the block's bar.
function within(bars, from, secs, fn) {
  const src = from.bars, up = from.home, n = src.length, small = [], home = new Int32Array(n);
  const last = new Int32Array(bars.length).fill(-1);
  let cur = null, curUp = -1;
  for (let i = 0; i < n; i++) {
    const b = src[i], k = up[i], start = Math.max(periodStartOf(b.t, secs), bars[k].t);
    const v = b.v, vol = v == null || v !== v ? 0 : v;
    if (cur !== null && curUp === k && cur.t === start) {
      if (b.h > cur.h) cur.h = b.h;
      if (b.l < cur.l) cur.l = b.l;
      cur.c = b.c; cur.v += vol;
    } else { cur = { t: start, o: b.o, h: b.h, l: b.l, c: b.c, sp: b.sp, v: vol }; curUp = k; small.push(cur); }
    home[i] = small.length - 1;
    last[k] = small.length - 1;
  }
  MADE_OF.set(small, { bars: src, home, secs });
  let vals = fn(small);
  if (!isList(vals)) vals = spread(vals, small.length);
  const out = new Array(bars.length);
  for (let k = 0; k < bars.length; k++) { const j = last[k]; out[k] = j >= 0 && j < vals.length ? clean(vals[j]) : null; }
  return out;
}

// The average of the source weighted by volume since the start of each chart day.
export function vwap(bars, source) {
  const out = new Array(bars.length);
  let day = null, pv = 0, vol = 0;
  for (let i = 0; i < bars.length; i++) {
    const d = periodStartOf(bars[i].t, 86400), x = isList(source) ? source[i] : source, v = miss(bars[i].v) ? 0 : +bars[i].v;
    if (d !== day) { day = d; pv = 0; vol = 0; }
    if (miss(x)) { out[i] = vol === 0 ? null : pv / vol; continue; }
    pv += x * v; vol += v;
    out[i] = vol === 0 ? x : pv / vol;
  }
  return out;
}

// The columns of the bars, in points; each made the first time it is read. Each column has its
// own loop, so reading a field stays one shape for the engine.
const COLUMN_OF = {
  C: (b, n) => { const out = new Array(n); for (let i = 0; i < n; i++) { const v = b[i].c; out[i] = miss(v) ? null : v; } return out; },
  O: (b, n) => { const out = new Array(n); for (let i = 0; i < n; i++) { const v = b[i].o; out[i] = miss(v) ? null : v; } return out; },
  H: (b, n) => { const out = new Array(n); for (let i = 0; i < n; i++) { const v = b[i].h; out[i] = miss(v) ? null : v; } return out; },
  L: (b, n) => { const out = new Array(n); for (let i = 0; i < n; i++) { const v = b[i].l; out[i] = miss(v) ? null : v; } return out; },
  V: (b, n) => { const out = new Array(n); for (let i = 0; i < n; i++) { const v = b[i].v; out[i] = miss(v) ? null : v; } return out; },
  HL2: (b, n) => { const out = new Array(n); for (let i = 0; i < n; i++) { const x = b[i], v = (x.h + x.l) / 2; out[i] = miss(v) ? null : v; } return out; },
  HLC3: (b, n) => { const out = new Array(n); for (let i = 0; i < n; i++) { const x = b[i], v = (x.h + x.l + x.c) / 3; out[i] = miss(v) ? null : v; } return out; },
  OHLC4: (b, n) => { const out = new Array(n); for (let i = 0; i < n; i++) { const x = b[i], v = (x.o + x.h + x.l + x.c) / 4; out[i] = miss(v) ? null : v; } return out; },
  HLCC4: (b, n) => { const out = new Array(n); for (let i = 0; i < n; i++) { const x = b[i], v = (x.h + x.l + 2 * x.c) / 4; out[i] = miss(v) ? null : v; } return out; },
};
// Frozen bars of frozen rows (the sandbox's) cannot change, so their columns are made once and
// handed to every build over them, frozen too: the library keeps what it makes of a frozen list.
const frozenColumns = new WeakMap();
// A second build over the same bars marks their columns reused, so that the library keeps what it
// makes of them from then on.
function keptColumnsOf(bars) {
  let made = frozenColumns.get(bars);
  if (made) made.builds++;
  else if (Array.isArray(bars) && Object.isFrozen(bars) && bars.every((b) => Object.isFrozen(b))) frozenColumns.set(bars, (made = { builds: 1, cols: {} }));
  return made || null;
}
function keptColumn(made, k, make) {
  let col = made.cols[k];
  if (!col) made.cols[k] = col = Object.freeze(make());
  if (made.builds > 1) reused(col);
  return col;
}
export function columns(bars, names) {
  const n = bars.length, kept = keptColumnsOf(bars);
  if (Array.isArray(names) && names.every((k) => k === 'C' || k === 'O' || k === 'H' || k === 'L')) {
    if (!kept) return fourColumns(bars, names);
    const want = names.filter((k) => !kept.cols[k]);
    const four = want.length ? fourColumns(bars, want) : null;
    const out = { C: null, O: null, H: null, L: null };
    for (const k of names) out[k] = keptColumn(kept, k, () => four[k]);
    return out;
  }
  const made = {}, cols = {};
  const make = kept ? (k) => keptColumn(kept, k, () => COLUMN_OF[k](bars, n)) : (k) => COLUMN_OF[k](bars, n);
  for (const k of Object.keys(COLUMN_OF)) Object.defineProperty(cols, k, { get: () => made[k] || (made[k] = make(k)), enumerable: true });
  return cols;
}

// The plain price columns asked for, in one pass over the bars.
function fourColumns(bars, names) {
  const n = bars.length, want = new Set(names);
  const C = want.has('C') ? new Array(n) : null, O = want.has('O') ? new Array(n) : null;
  const H = want.has('H') ? new Array(n) : null, L = want.has('L') ? new Array(n) : null;
  for (let i = 0; i < n; i++) {
    const b = bars[i];
    if (C) { const v = b.c; C[i] = miss(v) ? null : v; }
    if (O) { const v = b.o; O[i] = miss(v) ? null : v; }
    if (H) { const v = b.h; H[i] = miss(v) ? null : v; }
    if (L) { const v = b.l; L[i] = miss(v) ? null : v; }
  }
  return { C, O, H, L };
}

// ---- walk support ----

// The one-value operations of a walked script: the same rules as the series forms, for one bar.
const m2 = (fn) => (a, b) => (miss(a) || miss(b) ? null : clean(fn(a, b)));
export const one = {
  add: m2((a, b) => a + b), sub: m2((a, b) => a - b), mul: m2((a, b) => a * b), div: m2((a, b) => (b === 0 ? null : a / b)),
  mod: m2((a, b) => (b === 0 ? null : a % b)), gt: m2((a, b) => (a > b ? 1 : 0)), lt: m2((a, b) => (a < b ? 1 : 0)),
  ge: m2((a, b) => (a >= b ? 1 : 0)), le: m2((a, b) => (a <= b ? 1 : 0)), eq: m2((a, b) => (a === b ? 1 : 0)), ne: m2((a, b) => (a !== b ? 1 : 0)),
  and: (a, b) => (truth(a) && truth(b) ? 1 : 0), or: (a, b) => (truth(a) || truth(b) ? 1 : 0), not: (a) => (truth(a) ? 0 : 1),
  neg: (a) => (miss(a) ? null : -a), iff: (c, a, b) => (truth(c) ? clean(a) : clean(b)),
  nz: (x, alt) => (miss(x) ? (miss(alt) ? 0 : alt) : x),
  same: (x) => clean(x), points: (x, px) => (miss(x) ? null : px === 1 ? x : Math.round(x * px * 1e6) / 1e6),
  isna: (x) => (miss(x) ? 1 : 0), bool: (x) => (truth(x) ? 1 : 0),
};

export { truth };
export const at = (v, i) => (isList(v) ? clean(v[i]) : v);
export function back(series, i, n, now) {
  if (miss(n)) return null;
  const k = Math.max(0, Math.round(n));
  if (k === 0) return now !== undefined ? now : at(series, i);
  if (!isList(series)) return i - k >= 0 ? series : null;
  return i - k >= 0 ? clean(series[i - k]) : null;
}

// ---- stepping forms of a walked script ----
// Each is a maker: a call site makes one instance per call within a bar, and an instance is handed
// one value per call and answers what its column form answers at that bar, with the same sums in
// the same order, so a walked script and its columns agree to the last digit.

// The last `size` values handed to it, oldest first, in a fixed ring.
class Ring {
  constructor(size) { this.size = Math.max(1, size); this.buf = new Array(this.size); this.n = 0; }
  push(v) { this.buf[this.n % this.size] = v; this.n++; }
  // the value k pushes ago (0 is the last one); undefined when there is none
  ago(k) { return k < this.n && k < this.size ? this.buf[(this.n - 1 - k) % this.size] : undefined; }
  window(w) { const m = Math.min(w, this.n, this.size), out = new Array(m); for (let j = 0; j < m; j++) out[j] = this.ago(m - 1 - j); return out; }
}
const whole = (n) => { const x = Number(n); const r = Math.floor(x + 0.5); return r >= 1 ? r : 1; };

function averager(kind) {
  // seen: the count at the newest value other than 0, noted as the library's sma and wma note it
  let n = 0, count = 0, sum = 0, prev = 0, num = 0, seen = 0, ring = null;
  return (v, len) => {
    if (miss(v)) return null;
    if (!n) { n = whole(len); ring = new Ring(n + 1); }
    ring.push(v);
    count++;
    if (v !== 0) seen = count;
    if (kind === 'sma') {
      if (count <= n) { sum += v; return count === n ? sum / n : null; }
      sum += v - ring.ago(n);
      return seen <= count - n ? 0 : sum / n;
    }
    if (kind === 'wma') {
      const denom = n * (n + 1) / 2;
      if (count <= n) { sum += v; num += count * v; return count === n ? num / denom : null; }
      num += n * v - sum;
      sum += v - ring.ago(n);
      return seen <= count - n ? 0 : num / denom;
    }
    if (count < n) { prev += v; return null; }
    if (count === n) { prev = (prev + v) / n; return prev; }
    if (kind === 'ema') { const k = 2 / (n + 1); prev = v * k + prev * (1 - k); } else prev = (prev * (n - 1) + v) / n;
    return prev;
  };
}

const sub1 = (a, b) => (miss(a) || miss(b) ? null : a - b);

// The population deviation with the library's running sums around a reference value, the first
// value present, and its running means.
function deviation() {
  const mean = averager('sma');
  let n = 0, ring = null, ref = 0, have = false, gaps = 0, s1 = 0, s2 = 0, seen = 0;
  return (i, v, len) => {
    if (!n) { n = whole(len); ring = new Ring(n + 1); }
    const m = mean(v, n), x = miss(v) ? NaN : v;
    if (!have && x === x) { ref = x; have = true; }
    ring.push(x);
    if (x !== x) gaps++; else { const d = x - ref; s1 += d; s2 += d * d; if (x !== 0) seen = ring.n; }
    if (ring.n > n) { const o = ring.ago(n); if (o !== o) gaps--; else { const d = o - ref; s1 -= d; s2 -= d * d; } }
    if (ring.n < n || gaps || miss(m)) return null;
    if (seen <= ring.n - n) return Math.abs(m);
    const c = m - ref, ss = s2 - 2 * c * s1 + n * c * c;
    return ss > 0 ? Math.sqrt(ss / n) : 0;
  };
}

// The stepping forms of the first walked modules: one instance per call site, handed one value per
// call. Modules converted then and saved in the indicators folder still call it.
export function stepper(kind, column) {
  const seen = [];
  let seed = null, count = 0, sum = 0, last = null, prevV = null, up = null, down = null, fixed = null;
  const ma = (v, n, alpha) => {
    if (miss(v)) return null;
    if (fixed === null) fixed = n;
    count++;
    if (seed === null) { sum += v; if (count < fixed) return null; seed = sum / fixed; last = seed; return last; }
    last = alpha(fixed) * v + (1 - alpha(fixed)) * last;
    return last;
  };
  switch (kind) {
    case 'ema': return (v, n) => ma(v, n, (k) => 2 / (k + 1));
    case 'rma': return (v, n) => ma(v, n, (k) => 1 / k);
    case 'rsi': {
      const g = stepper('rma'), d = stepper('rma');
      return (v, n) => {
        const before = prevV;
        if (!miss(v)) prevV = v;
        if (miss(v) || miss(before)) return null;
        up = g(Math.max(v - before, 0), n); down = d(Math.max(before - v, 0), n);
        if (up === null || down === null) return null;
        return down === 0 ? 100 : 100 - 100 / (1 + up / down);
      };
    }
    default:
      // Any window function: the last values handed to it, worked out as a column, its last element.
      return (v, n, ...rest) => {
        seen.push(miss(v) ? null : v);
        const width = kind === 'change' ? (miss(n) ? 1 : n) + 1 : Math.max(1, Math.round(Number.isFinite(n) ? n : 1));
        const out = column(seen.slice(-width), n, ...rest);
        return isList(out) ? clean(out[out.length - 1]) : clean(out);
      };
  }
}

export const step = {
  sma: () => { const a = averager('sma'); return (i, v, n) => a(v, n); },
  ema: () => { const a = averager('ema'); return (i, v, n) => a(v, n); },
  rma: () => { const a = averager('rma'); return (i, v, n) => a(v, n); },
  wma: () => { const a = averager('wma'); return (i, v, n) => a(v, n); },
  hma: () => {
    const a = averager('wma'), b = averager('wma'), c = averager('wma');
    return (i, v, n) => {
      const p = whole(n), half = Math.max(1, Math.floor(p / 2)), s = Math.max(1, Math.floor(Math.sqrt(p)));
      const x = a(v, half), y = b(v, p);
      return c(miss(x) || miss(y) ? null : 2 * x - y, s);
    };
  },
  rsi: () => {
    const g = averager('rma'), l = averager('rma');
    let before, first = true;
    return (i, v, n) => {
      const d = first ? null : sub1(v, before);
      first = false; before = v;
      if (d === null) return null;
      const up = g(d > 0 ? d : 0, n), down = l(d < 0 ? -d : 0, n);
      if (up === null || down === null) return null;
      return down === 0 ? 100 : 100 - 100 / (1 + up / down);
    };
  },
  cci: () => {
    const mean = averager('sma');
    let ring = null, gaps = 0, n = 0;
    return (i, v, len) => {
      if (!n) { n = whole(len); ring = new Ring(n + 1); }
      const m = mean(v, n);
      ring.push(miss(v) ? null : v);
      if (miss(v)) gaps++;
      const out = ring.ago(n);
      if (out !== undefined && out === null) gaps--;
      if (ring.n < n || gaps > 0 || miss(m)) return null;
      let dev = 0;
      for (let j = n - 1; j >= 0; j--) dev += Math.abs(ring.ago(j) - m);
      dev /= n;
      return dev === 0 ? 0 : (v - m) / (0.015 * dev);
    };
  },
  cum: () => { let sum = null; return (i, v) => { if (!miss(v)) sum = (sum ?? 0) + v; return sum; }; },
  fixnan: () => { let last = null; return (i, v) => (miss(v) ? last : (last = v)); },
  barssince: () => { let k = -1, last = -1; return (i, c) => { k++; if (truth(c)) last = k; return last < 0 ? null : k - last; }; },
  valuewhen: () => {
    let ring = null;
    return (i, c, s, occurrence) => {
      const k = Math.max(0, Math.round(occurrence || 0));
      if (!ring) ring = new Ring(k + 1);
      if (truth(c)) ring.push(clean(s));
      const v = ring.ago(k);
      return v === undefined ? null : v;
    };
  },
  stdev: () => {
    const dev = deviation();
    // biased false scales the population deviation to the sample one, which one bar has not
    return (i, v, n, biased) => {
      const d = dev(i, v, n);
      if (biased === undefined || d === null || truth(biased)) return d;
      const p = whole(n);
      return p > 1 ? d * Math.sqrt(p / (p - 1)) : null;
    };
  },
  bb: () => {
    const mid = averager('sma'), dev = deviation();
    return (i, v, n, mult) => {
      const m = mid(v, n), d = dev(i, v, n);
      return [m, add(m, mul(d, mult)), sub(m, mul(d, mult))];
    };
  },
  // The last n products of value and volume and the last n volumes, summed oldest first as the
  // column form sums its window; a gap among the n makes the answer missing, as it does there.
  vwma: () => {
    let n = 0, pv = null, vol = null, gaps = 0;
    return (i, v, volume, len) => {
      if (!n) { n = whole(len); pv = new Ring(n + 1); vol = new Ring(n + 1); }
      const w = miss(volume) ? NaN : +volume, x = miss(v) ? NaN : v * w;
      pv.push(x); vol.push(w);
      if (x !== x) gaps++;
      if (pv.n > n) { const o = pv.ago(n); if (o !== o) gaps--; }
      if (pv.n < n || gaps) return null;
      let num = 0, den = 0;
      for (let j = n - 1; j >= 0; j--) { num += pv.ago(j); den += vol.ago(j); }
      return den === 0 ? null : num / den;
    };
  },
  macd: () => {
    const fast = averager('ema'), slow = averager('ema'), sig = averager('ema');
    return (i, v, f, sl, sg) => {
      const line = sub1(fast(v, f), slow(v, sl)), signal = sig(line, sg);
      return [line, signal, sub1(line, signal)];
    };
  },
};

// A column function handed the last values of its series (a window of `width(args)` bars) and read
// at its last element: the windowed functions, whose answers reach no further back than the window.
export function tail(fn, series, width) {
  return () => {
    let rings = null;
    return (i, ...args) => {
      const w = Math.max(1, Math.round(width(...args)) || 1);
      if (!rings || rings[0].size < w) {
        const old = rings;
        rings = [];
        for (let k = 0; k < series; k++) { const r = new Ring(2 * w); if (old) for (const v of old[k].window(old[k].size)) r.push(v); rings.push(r); }
      }
      for (let k = 0; k < series; k++) { const v = args[k]; rings[k].push(isList(v) || (v && typeof v === 'object') ? v : clean(v)); }
      const windows = rings.map((r) => r.window(w));
      const out = fn(...windows, ...args.slice(series));
      return isList(out) ? clean(out[out.length - 1]) : clean(out);
    };
  };
}

// One call site of a walked script: the k-th call within a bar always meets the k-th instance.
export function site(make) {
  const made = [];
  let bar = -1, k = 0;
  return (i, ...args) => {
    if (i !== bar) { bar = i; k = 0; }
    const inst = made[k] || (made[k] = make());
    k++;
    return inst(i, ...args);
  };
}

// A history read of something that is not a script name: every pass records the value, and the
// read hands back the one k passes ago.
export function memory() {
  const seen = [];
  return (v, k) => {
    seen.push(clean(v));
    if (miss(k)) return null;
    const j = seen.length - 1 - Math.max(0, Math.round(k));
    return j >= 0 ? seen[j] : null;
  };
}

// Library answers use NaN for a gap; converted code uses null.
export const gaps = (s) => (isList(s) || ArrayBuffer.isView(s) ? Array.from(s, clean) : clean(s));
