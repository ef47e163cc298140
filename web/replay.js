// Timeframes, the chart clock and the roll-up of minute bars into candles.
// Pure logic (no DOM): the store applies the same rules on the server, and the two must meet
// candle for candle, so every rule here is written to match the store's reading exactly.
import * as dsttable from './dsttable.js';

export const TF_SECONDS = { M1: 60, M5: 300, M15: 900, M30: 1800, H1: 3600, H4: 14400, D1: 86400, W1: 604800 };
export const TF_LIST = Object.keys(TF_SECONDS);

const DAY = 86400;
const WEEK = 604800;
export const SUNDAY_WEEKS = 345600;
export const MONDAY_WEEKS = 259200;
const RULES = ['eu', 'us', 'usc', 'ir', 'au'];

// The clock-change tables come from one generated module; accept rows as pairs or as {t, m} objects
// so a change of the generator's row form does not silently turn every table rule into UTC.
function normalTable(rows) {
  if (!Array.isArray(rows)) return [];
  const out = [];
  for (const r of rows) {
    if (Array.isArray(r)) out.push([Number(r[0]), Number(r[1])]);
    else if (r && typeof r === 'object') out.push([Number(r.t ?? r.at ?? r.time), Number(r.m ?? r.minutes ?? r.offset)]);
  }
  return out.filter((r) => Number.isFinite(r[0]) && Number.isFinite(r[1])).sort((a, b) => a[0] - b[0]);
}
const RAW = dsttable.DST ?? dsttable.default ?? {};
export const DST = { ir: normalTable(RAW.ir), au: normalTable(RAW.au), usc: normalTable(RAW.usc) };

// ---- timeframes ----

export function tfSeconds(tf) {
  if (tf === 'D1') return DAY;
  if (tf === 'W1') return WEEK;
  const m = /^([MH])([1-9]\d{0,3})$/.exec(String(tf ?? ''));
  if (!m) return 0;
  const n = Number(m[2]);
  if (m[1] === 'M') return n <= 1439 ? n * 60 : 0;
  return n <= 23 ? n * 3600 : 0;
}

export function canonicalTf(text) {
  const s = String(text ?? '').trim().toUpperCase();
  if (s === 'D1' || s === 'W1') return s;
  const m = /^([MH])([1-9]\d{0,4})$/.exec(s);
  if (!m) return '';
  const secs = Number(m[2]) * (m[1] === 'M' ? 60 : 3600);
  if (secs === DAY) return 'D1';
  if (secs > DAY) return '';
  if (secs % 3600 === 0) return 'H' + secs / 3600;
  return 'M' + secs / 60;
}

// ---- the chart clock ----

let cutStd = 0; // seconds ahead of UTC, standard time
let cutDst = ''; // daylight rule, or empty
let weekShift = SUNDAY_WEEKS;

export function setCut(rule) {
  const m = /^(-?\d+)(?::(eu|us|usc|ir|au))?$/.exec(String(rule ?? ''));
  if (!m) { cutStd = 0; cutDst = ''; return; }
  cutStd = Number(m[1]) * 60;
  cutDst = m[2] || '';
  if (!Number.isFinite(cutStd)) { cutStd = 0; cutDst = ''; }
}

export function setWeekStart(monday) { weekShift = monday ? MONDAY_WEEKS : SUNDAY_WEEKS; }
export function weekStart() { return weekShift; }
export function clockState() { return { cutStd, cutDst, weekShift }; }

function isUtc() { return cutStd === 0 && !cutDst; }
function ruleText() { return String(cutStd / 60) + (cutDst ? ':' + cutDst : ''); }

export function cutting(tf) {
  if (isUtc()) return false;
  if (tf === 'D1' || tf === 'W1') return true;
  const p = tfSeconds(tf);
  if (!p || p >= DAY) return false;
  return cutStd % 3600 === 0 && 3600 % p !== 0;
}

export function cutFor(tf) { return cutting(tf) ? ruleText() : ''; }
export function cutRule() { return ruleText(); }
export function daysCut() { return !isUtc(); }

// Midnight UTC of the nth Sunday (n >= 1) or, with n = -1, the last Sunday of a month (month 0-based).
function sundayOf(year, month, n) {
  if (n < 0) {
    const last = Date.UTC(year, month + 1, 0) / 1000;
    const wd = new Date(last * 1000).getUTCDay();
    return last - wd * DAY;
  }
  const first = Date.UTC(year, month, 1) / 1000;
  const wd = new Date(first * 1000).getUTCDay();
  return first + ((7 - wd) % 7) * DAY + (n - 1) * 7 * DAY;
}

function summerEu(t) {
  const y = new Date(t * 1000).getUTCFullYear();
  return t >= sundayOf(y, 2, -1) + 3600 && t < sundayOf(y, 9, -1) + 3600;
}

function summerUs(t) {
  const y = new Date(t * 1000).getUTCFullYear();
  if (y >= 2007) return t >= sundayOf(y, 2, 2) + 7 * 3600 && t < sundayOf(y, 10, 1) + 6 * 3600;
  return t >= sundayOf(y, 3, 1) + 7 * 3600 && t < sundayOf(y, 9, -1) + 6 * 3600;
}

function tableOffset(rows, t, std) {
  let lo = 0, hi = rows.length - 1, at = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (rows[mid][0] <= t) { at = mid; lo = mid + 1; } else hi = mid - 1;
  }
  return at < 0 ? std : rows[at][1] * 60;
}

// Seconds the clock is ahead of UTC at Unix second t, for an explicit clock or the module's.
export function offsetAt(t, std, rule) {
  switch (rule) {
    case 'eu': return std + (summerEu(t) ? 3600 : 0);
    case 'us': return std + (summerUs(t) ? 3600 : 0);
    case 'ir': case 'au': case 'usc': return tableOffset(DST[rule], t, std);
    default: return std;
  }
}

export function cutOffset(t) { return offsetAt(t, cutStd, cutDst); }

function dayAnchored(x, p) {
  if (DAY % p === 0) return Math.floor(x / p) * p;
  const d = Math.floor(x / DAY) * DAY;
  return d + Math.floor((x - d) / p) * p;
}

function weekOf(x) { return Math.floor((x + weekShift) / WEEK) * WEEK - weekShift; }

export function periodStart(time, tf) {
  const p = tfSeconds(tf);
  if (!p) return time;
  if (!cutting(tf)) return tf === 'W1' ? weekOf(time) : dayAnchored(time, p);
  const off = cutOffset(time);
  const local = time + off;
  const start = tf === 'W1' ? weekOf(local) : dayAnchored(local, p);
  // A candle is stamped in the offset in force when it began, not the offset of the bar asked about.
  return start - cutOffset(start - off);
}

export function periodStartOf(time, seconds) {
  if (seconds === WEEK) return periodStart(time, 'W1');
  if (seconds === DAY) return periodStart(time, 'D1');
  if (seconds > 0 && seconds % 60 === 0) {
    const tf = canonicalTf('M' + seconds / 60);
    if (tf) return periodStart(time, tf);
  }
  if (!(seconds > 0)) return time;
  return Math.floor(time / seconds) * seconds;
}

// ---- minutes and candles ----

function count(m) { return m ? (m.n ?? m.length ?? (m.t ? m.t.length : 0)) : 0; }

export function minute(m, i) {
  return { t: m.t[i], o: m.o[i], h: m.h[i], l: m.l[i], c: m.c[i], sp: m.sp ? m.sp[i] : 0, v: m.v ? m.v[i] : 0 };
}

export function indexBefore(m, from, start) {
  const n = count(m);
  if (!n) return -1;
  for (let i = Math.min(from, n - 1); i >= 0; i--) if (m.t[i] < start) return i;
  return -1;
}

export function firstOfPeriod(m, i, tf) { return indexBefore(m, i, periodStart(m.t[i], tf)) + 1; }

export function nextIsSameCandle(m, i, tf) {
  return i + 1 < count(m) && periodStart(m.t[i + 1], tf) === periodStart(m.t[i], tf);
}

export function prevCandleIndex(m, i, tf) { return indexBefore(m, i, periodStart(m.t[i], tf)); }

export function candleOf(m, from, to, t) {
  const n = count(m);
  if (!(from >= 0) || !(to < n) || from > to) return null;
  let h = m.h[from], l = m.l[from], v = m.v ? m.v[from] : 0;
  for (let k = from + 1; k <= to; k++) {
    if (m.h[k] > h) h = m.h[k];
    if (m.l[k] < l) l = m.l[k];
    if (m.v) v += m.v[k];
  }
  return { t, o: m.o[from], h, l, c: m.c[to], sp: m.sp ? m.sp[from] : 0, v };
}

export function formingAt(m, i, tf, upTo) {
  const n = count(m);
  if (!(i >= 0 && i < n)) return null;
  const start = periodStart(m.t[i], tf);
  const first = firstOfPeriod(m, i, tf);
  const bound = Number.isFinite(upTo) ? upTo : Infinity;
  let last = -1;
  for (let k = first; k < n && periodStart(m.t[k], tf) === start; k++) {
    if (m.t[k] > bound) break;
    last = k;
  }
  return last < 0 ? null : candleOf(m, first, last, start);
}

export function advanceForming(forming, bar, tf) {
  const start = periodStart(bar.t, tf);
  if (!forming || forming.t !== start) return { t: start, o: bar.o, h: bar.h, l: bar.l, c: bar.c, sp: bar.sp ?? 0, v: bar.v ?? 0 };
  if (bar.h > forming.h) forming.h = bar.h;
  if (bar.l < forming.l) forming.l = bar.l;
  forming.c = bar.c;
  forming.v += bar.v ?? 0;
  return forming;
}

export function aggregate(m, tf, to, from) {
  const n = count(m);
  const out = [];
  if (!n) return out;
  let a = Math.max(0, from ?? 0);
  const b = Math.min(n - 1, to ?? n - 1);
  while (a <= b) {
    const start = periodStart(m.t[a], tf);
    let k = a;
    while (k + 1 <= b && periodStart(m.t[k + 1], tf) === start) k++;
    out.push(candleOf(m, a, k, start));
    a = k + 1;
  }
  return out;
}

// ---- the path inside a minute ----

export function pathNoise(seed) {
  let x = (seed >>> 0) || 1;
  return function next() {
    x = (x ^ (x << 13)) >>> 0;
    x = (x ^ ((x | 0) >> 17)) >>> 0;
    x = (x ^ (x << 5)) >>> 0;
    return x / 4294967296;
  };
}

export function anchorsOf(bar, ticks) {
  if (ticks && ticks.length) return Array.from(ticks, (k) => (typeof k === 'number' ? k : k.bid));
  return bar.c >= bar.o ? [bar.o, bar.l, bar.h, bar.c] : [bar.o, bar.h, bar.l, bar.c];
}

export function drawnPath(bar, anchors) {
  if (anchors.length > 8) return anchors.slice();
  const r = pathNoise(bar.t);
  const pts = [anchors[0]];
  for (let j = 1; j < anchors.length; j++) {
    const a = anchors[j - 1], b = anchors[j];
    for (let s = 1; s <= 7; s++) {
      const u = s / 7;
      const wiggle = (2 * r() - 1) * 0.25 * Math.abs(b - a) * Math.sin(Math.PI * u);
      pts.push(s === 7 ? b : a + (b - a) * u + wiggle);
    }
  }
  return pts;
}

export function partialMinute(bar, progress, ticks) {
  const pts = drawnPath(bar, anchorsOf(bar, ticks));
  const n = pts.length;
  let p = Number.isFinite(progress) ? Math.min(1, Math.max(0, progress)) : 0;
  let close, hi, lo;
  if (n === 1) {
    close = hi = lo = pts[0];
  } else {
    const pos = p * (n - 1);
    const k = Math.min(n - 2, Math.floor(pos));
    close = pts[k] + (pts[k + 1] - pts[k]) * (pos - k);
    hi = lo = close;
    for (let j = 0; j <= k; j++) { if (pts[j] > hi) hi = pts[j]; if (pts[j] < lo) lo = pts[j]; }
  }
  hi = Math.max(Math.min(hi, bar.h), bar.o);
  lo = Math.min(Math.max(lo, bar.l), bar.o);
  close = Math.min(hi, Math.max(lo, close));
  return { t: bar.t, o: bar.o, h: hi, l: lo, c: close, sp: bar.sp ?? 0, v: bar.v ?? 0 };
}

// What the chart draws after minute i while the next minute is under way: null, or a list of candles.
export function liveTail(m, i, tf, progress, forming, ticks) {
  // Bounded at minute i: minutes after it that are already held must not count twice.
  const base = forming ?? (i >= 0 && i < count(m) ? formingAt(m, i, tf, m.t[i]) : null);
  if (i + 1 >= count(m) || !(progress > 0)) return base ? [{ ...base, forming: true }] : null;
  const next = minute(m, i + 1);
  const part = partialMinute(next, progress, ticks);
  const start = periodStart(next.t, tf);
  const soFar = next.v * Math.min(1, progress);
  if (base && base.t === start) {
    return [{ t: base.t, o: base.o, h: Math.max(base.h, part.h), l: Math.min(base.l, part.l), c: part.c, sp: base.sp, v: base.v + soFar, forming: true }];
  }
  const out = [];
  if (base) out.push({ ...base, forming: false });
  out.push({ ...part, t: start, v: soFar, forming: true });
  return out;
}

// ---- the chart's time axis ----

function spacingBefore(all, period) {
  if (all.length < 2) return period;
  const avg = (all[all.length - 1].t - all[0].t) / (all.length - 1);
  return avg > period ? avg : period;
}

export function indexOfTime(all, period, time) {
  const n = all.length;
  if (!n) return 0;
  if (time < all[0].t) return (time - all[0].t) / spacingBefore(all, period);
  if (time >= all[n - 1].t) return n - 1 + (time - all[n - 1].t) / period;
  let lo = 0, hi = n - 1;
  while (hi - lo > 1) {
    const mid = (lo + hi) >> 1;
    if (all[mid].t <= time) lo = mid; else hi = mid;
  }
  const gap = all[hi].t - all[lo].t;
  return lo + (time - all[lo].t) / (gap || period);
}

export function timeOfIndex(all, period, index) {
  const n = all.length;
  if (!n) return 0;
  if (index < 0) return all[0].t + index * spacingBefore(all, period);
  if (index >= n - 1) return all[n - 1].t + (index - (n - 1)) * period;
  const lo = Math.floor(index);
  return all[lo].t + (all[lo + 1].t - all[lo].t) * (index - lo);
}

export function slotOfX(x, perBar, shown) {
  if (!(perBar > 0) || !(shown > 0)) return 0;
  return Math.min(shown - 1, Math.max(0, Math.floor(x / perBar)));
}

export function xOfSlot(i, perBar) { return (i + 0.5) * perBar; }

export { RULES };
