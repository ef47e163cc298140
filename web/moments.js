// Pure pieces of the jump window and the similar-moments card: reading a typed time, wall time in a
// chart clock, and the search for windows of history shaped like the last candles.

// A typed time: one or two digits of hour, a separator, two digits of minute; Persian and
// Arabic-Indic digits read as ASCII. Answers minutes since midnight, or null.
export function readTime(text) {
  const s = String(text ?? '').trim()
    .replace(/[\u06f0-\u06f9]/g, (d) => String(d.charCodeAt(0) - 0x6f0))
    .replace(/[\u0660-\u0669]/g, (d) => String(d.charCodeAt(0) - 0x660));
  const m = /^(\d{1,2})\s*[:.\u066b/]\s*(\d{2})$/.exec(s);
  if (!m) return null;
  const h = Number(m[1]), mi = Number(m[2]);
  if (h > 23 || mi > 59) return null;
  return h * 60 + mi;
}

// The clock's lead at a moment: its wall fields read as UTC less the moment (0 without fields).
export function leadAt(ts, parts) {
  const t = Math.floor(ts / 60) * 60;
  let p;
  try { p = parts(t); } catch { return 0; }
  if (!p || !Number.isFinite(p.y)) return 0;
  return Date.UTC(p.y, p.mo, p.d, p.h, p.mi) / 1000 - t;
}
export function wallOf(ts, parts) { return ts + leadAt(ts, parts); }
export function momentOfWall(w, parts) { return w - leadAt(w - leadAt(w, parts), parts); }

export function zscores(xs) {
  const n = xs.length;
  if (!n) return null;
  let mean = 0;
  for (const x of xs) mean += x;
  mean /= n;
  let v = 0;
  for (const x of xs) v += (x - mean) * (x - mean);
  const sd = Math.sqrt(v / n);
  if (!(sd > 0)) return null;
  return xs.map((x) => (x - mean) / sd);
}

// Every window of `len` closes with `after` closes behind it, scored by correlation with the wanted
// shape; the best `top`, none ending within `len` candles of one already taken.
export function bestMatches(closes, want, len = 40, after = 20, top = 5) {
  const found = [];
  const n = closes.length;
  for (let s = 0; s + len + after <= n; s++) {
    const z = zscores(closes.slice(s, s + len));
    if (!z) continue;
    let sum = 0;
    for (let i = 0; i < len; i++) sum += z[i] * want[i];
    found.push({ start: s, end: s + len - 1, score: sum / len });
  }
  found.sort((a, b) => b.score - a.score || a.start - b.start);
  const out = [];
  for (const f of found) {
    if (out.length >= top) break;
    if (out.some((o) => Math.abs(o.end - f.end) < len)) continue;
    out.push(f);
  }
  return out;
}

// A move after a match, in pips (one decimal) for 3- and 5-digit instruments, else in price.
export function moveText(points, inst) {
  const digits = Number.isInteger(inst && inst.digits) ? inst.digits : 5;
  const point = inst && Number(inst.point) > 0 ? Number(inst.point) : 0.00001;
  const pips = digits === 3 || digits === 5;
  const mag = pips ? (Math.abs(points) / 10).toFixed(1) : (Math.abs(points) * point).toFixed(Math.min(2, digits));
  const zero = !/[1-9]/.test(mag);
  const sign = zero ? '' : points > 0 ? '+' : points < 0 ? '\u2212' : '';
  return { text: sign + mag, unit: pips ? 'pips' : '' };
}
