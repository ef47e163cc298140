// Price units of converted scripts: what each piece of column code is measured in, and the fitting
// that puts written numbers in points where they meet a price.
import { S } from './pine_reader.js';
import { textOf } from './pine_tree.js';

// ---- price units ----
// Every piece of column code gets a unit from what it is made of: P a price in points, P^k a price
// to the power k, F a free written number (a price or not, as what it meets decides), Z zero or
// missing, N a plain number, A an argument of the script's own function while its body is read,
// S a text or a list, L the logarithm of a price, ? not known. A written number that meets a price
// is put in points; what cannot be decided soundly is refused.
export function meetUnits(a, b) {
  if (a === b) return a;
  if (a === 'Z') return b;
  if (b === 'Z') return a;
  if ((a === 'N' && b === 'F') || (a === 'F' && b === 'N')) return 'N';
  if ((a === 'A' && b === 'F') || (a === 'F' && b === 'A')) return 'A';
  return '?';
}

export const READINGS = 8;
export const UNIT_SENTENCES = {
  mixed: 'multiplies, roots or inverts a price and then adds the answer to a price or a written number, or compares the two, which this cannot translate',
  inside: 'adds a written number to a price handed to {name}(), or compares the two, which this cannot translate',
  curved: 'rounds a price handed to {name}(), or takes its log, which this cannot translate',
  chain: 'reads names before they are written, one through another, in a chain too long to work out, which this cannot translate',
};
export const U = UNIT_SENTENCES;
const round6 = (x) => Math.round(x * 1e6) / 1e6;
const powerOf = (u) => (u === 'P' ? 1 : typeof u === 'string' && u.startsWith('P^') ? Number(u.slice(2)) : null);
const power = (k) => { const r = round6(k); return r === 0 ? 'N' : r === 1 ? 'P' : 'P^' + r; };
export const free = (u) => u === 'F' || u === 'Z';
const plainU = (u) => u === 'F' || u === 'Z' || u === 'N';
// The bar columns a converted module reads by name; all but the volume are prices.
export const COLUMN_NAMES = ['C', 'O', 'H', 'L', 'V', 'HL2', 'HLC3', 'OHLC4', 'HLCC4'];
const PRICE_SERIES = new Set(COLUMN_NAMES.filter((n) => n !== 'V'));
const MEET = new Set(['R.add', 'R.sub', 'R.max', 'R.min', 'R.avg', 'AVG', 'R.nz', 'NZ']);
const COMPARE = new Set(['R.gt', 'R.lt', 'R.ge', 'R.le', 'R.eq', 'R.ne', 'R.crossover', 'R.crossunder', 'R.cross']);
const SAME_UNIT = new Set(['SMA', 'EMA', 'WMA', 'RMA', 'HMA', 'ALMA', 'VWMA', 'LINREG', 'MEDIAN', 'HIGHEST', 'LOWEST', 'R.sum', 'CUM',
  'R.change', 'R.mom', 'DEV', 'STDEV', 'VWAP', 'R.pivothigh', 'R.pivotlow', 'R.prev', 'R.spread', 'R.shift', 'R.neg', 'R.abs', 'SAME', 'FIXNAN', 'R.len']);
const LOG_PLAIN = new Set(['R.change', 'R.mom', 'DEV', 'STDEV']);
const LOG_UNKNOWN = new Set(['R.sum', 'CUM', 'R.neg', 'R.abs']);
const FIXED_UNIT = {
  ATR: 'P', TR: 'P', SAR: 'P',
  RSI: 'N', CCI: 'N', MFI: 'N', STOCH: 'N', WPR: 'N', ROC: 'N', PERCENTRANK: 'N', CORREL: 'N', 'R.barssince': 'N', HIGHESTBARS: 'N',
  LOWESTBARS: 'N', RISING: 'N', FALLING: 'N', 'R.isna': 'N', ISNA: 'N', 'R.bool': 'N', BOOL: 'N', 'R.and': 'N', 'R.or': 'N', 'R.not': 'N',
  'R.andThen': 'N', 'R.orElse': 'N', 'R.sign': 'N', OBV: 'N',
};
const ROUNDING = new Set(['R.round', 'R.floor', 'R.ceil', 'TRUNC', 'R.trunc']);
const CURVED = new Set([...ROUNDING, 'R.sqrt', 'R.log', 'R.exp', 'R.pow', 'VARIANCE', 'R.mod']);

const N_ = (v) => ({ lit: String(v) });
const nameT = (n) => ({ name: n });
const callT = (c, ...args) => ({ call: c, args });
const pointsT = (t) => callT('R.points', t, nameT('PX'));
const outOfPoints = (t) => callT('R.div', t, nameT('PX'));
const inPowerT = (t, k) => (k === 1 ? pointsT(t) : callT('R.mul', t, callT('R.pow', nameT('PX'), N_(round6(k)))));

// The values a divisor can take, worked out through settings, names written once with a number,
// ?: and arithmetic; null when one of them cannot be known.
function valuesOf(t, how, depth = 0) {
  if (depth > 40) return null;
  if (t.lit !== undefined) { const v = Number(t.lit); return Number.isFinite(v) ? [v] : null; }
  if (t.name !== undefined) {
    if (t.name.startsWith('p.')) { const p = how.rd.paramKeys.get(t.name.slice(2)); return p ? [p.value] : null; }
    if (t.name.startsWith('_')) { const own = how.rd.names.get(t.name.slice(1)); return own && typeof own.number === 'number' ? [own.number] : null; }
    return null;
  }
  if (!t.call) return null;
  const sub = (k) => valuesOf(t.args[k], how, depth + 1);
  if (t.call === 'R.iff' || t.call === 'R.cond') {
    const a = sub(1), b = sub(2);
    return a && b ? [...new Set([...a, ...b])].slice(0, 64) : null;
  }
  if (t.call === 'R.neg') { const a = sub(0); return a && a.map((v) => -v); }
  const ops = { 'R.add': (a, b) => a + b, 'R.sub': (a, b) => a - b, 'R.mul': (a, b) => a * b, 'R.div': (a, b) => (b === 0 ? NaN : a / b) };
  if (ops[t.call] && t.args.length === 2) {
    const a = sub(0), b = sub(1);
    if (!a || !b || a.length * b.length > 64) return null;
    const out = [];
    for (const x of a) for (const y of b) out.push(ops[t.call](x, y));
    return out.every(Number.isFinite) ? out : null;
  }
  return null;
}

// how: {rd, mode: 'fit' | 'check', want, fn (the function being fitted, its parameters A),
// bound (checking: parameter -> unit), pricey, plainly (checking: parameters that met a price,
// parameters used as plain numbers), fname (the function's Pine name)}
function measure(t, how) {
  const leaf = (u, extra) => ({ t, u, ...extra });
  if (t.lit !== undefined) {
    if (t.lit.startsWith('"')) return leaf('S');
    return leaf(Number(t.lit) === 0 ? 'Z' : 'F');
  }
  if (t.list) {
    const items = t.list.map((x) => measure(x, how));
    return { t: { list: items.map((x) => x.t) }, u: 'S', units: items.map((x) => x.u) };
  }
  if (t.name !== undefined) return measureName(t, how);
  const c = t.call;
  if (c === 'R.points') return leaf('P');
  if (/^_/.test(c) && how.rd.fnUnits.has(c)) return ownCall(t, how);
  const args = t.args.map((x) => measure(x, how));
  const rebuilt = (list) => ({ call: c, args: list.map((x) => x.t) });
  if (MEET.has(c) || COMPARE.has(c) || c === 'R.iff' || c === 'R.cond') {
    const sides = c === 'R.iff' || c === 'R.cond' ? [1, 2] : args.map((_, k) => k);
    const met = meet(sides.map((k) => args[k]).filter(Boolean), how, c);
    const out = args.slice();
    sides.forEach((k, j) => { if (out[k]) out[k] = met.items[j]; });
    return { t: rebuilt(out), u: COMPARE.has(c) ? 'N' : met.u, pad: met.pad };
  }
  if (c === 'R.mul' || c === 'R.div') return product(c, args, how);
  if (SAME_UNIT.has(c) || c === 'R.valuewhen') {
    const src = c === 'R.valuewhen' ? args[1] : args[0];
    let u = src ? src.u : '?';
    if (u === 'L') u = LOG_PLAIN.has(c) ? 'N' : LOG_UNKNOWN.has(c) ? '?' : 'L';
    // short forms of the windows read the bar series themselves
    return { t: rebuilt(args), u, trace: src && src.trace, pad: c === 'R.neg' ? args[0].pad : undefined };
  }
  if (Object.prototype.hasOwnProperty.call(FIXED_UNIT, c)) return { t: rebuilt(args), u: FIXED_UNIT[c] };
  if (CURVED.has(c)) return curved(c, args, how);
  return { t: rebuilt(args), u: '?' };
}

// A name's unit: bar series, settings, conditions, request blocks, and the script's own names (a
// function's parameters and locals while it is measured for a call, a parameter met as a plain
// number traced to its place).
function measureName(t, how) {
  const n = t.name, leaf = (u, extra) => ({ t, u, ...extra });
  const checking = how.mode === 'check';
  if (n === 'null' || n === 'undefined') return leaf('Z');
  if (PRICE_SERIES.has(n)) return leaf('P');
  if (n === 'V') return leaf('N');
  if (n.startsWith('p.') || n === 'bars.length') return leaf('F');
  if (/^cond_/.test(n)) return leaf('N');
  if (/^REQ_/.test(n)) return leaf(how.rd.requestUnits.get(n) || '?');
  if (!n.startsWith('_')) return leaf('?');
  if (checking && how.bound.has(n)) {
    const u = how.bound.get(n);
    return u === 'F' ? leaf('F', { trace: how.params.indexOf(n) }) : leaf(u);
  }
  if (checking && how.locals.has(n)) return leaf(how.locals.get(n));
  if (how.fn && how.fn.params.includes(n)) return leaf('A');
  if (how.fn && how.fn.locals.has(n)) return leaf(how.fn.locals.get(n).unit || '?');
  const own = how.rd.lookup(n.slice(1));
  if (own && own.counter) return leaf('F');
  let u = own && own.unit ? own.unit : '?';
  if (u === 'Z' && how.rd.seed.has(n)) u = how.rd.seed.get(n);
  return leaf(u);
}

// A product or quotient: powers of price add or subtract; while checking, a parameter met as a
// plain number is traced through it.
function product(op, [a, b], how) {
  const checking = how.mode === 'check';
  const out = { t: { call: op, args: [a.t, b.t] }, u: '?' };
  if (!a || !b) return out;
  if (checking) {
    const ta = a.trace !== undefined, tb = b.trace !== undefined;
    const plainly = (x) => how.plainly.add(x.trace);
    if (op === 'R.mul') {
      if (ta && (powerOf(b.u) !== null || tb)) plainly(a);
      if (tb && (powerOf(a.u) !== null || ta)) plainly(b);
      if (ta && !tb && powerOf(b.u) === null && b.u !== 'A') out.trace = a.trace;
      else if (tb && !ta && powerOf(a.u) === null && a.u !== 'A') out.trace = b.trace;
    } else {
      if (tb) plainly(b);
      if (ta && (powerOf(b.u) !== null || tb)) plainly(a);
      if (ta && !tb && powerOf(b.u) === null && b.u !== 'A') out.trace = a.trace;
    }
  }
  const pa = powerOf(a.u), pb = powerOf(b.u);
  if (op === 'R.div' && pa === 1 && b.u === 'F' && how.want !== 'T') {
    const vals = valuesOf(b.t, how);
    if (vals && vals.some((v) => v !== 0 && Math.abs(v) < 0.1 && !Number.isInteger(v))) how.rd.give(S.smallDivisor);
  }
  if ((pa !== null || pb !== null) && (pa !== null || plainU(a.u)) && (pb !== null || plainU(b.u)) && !(op === 'R.div' && a.u === 'Z')) {
    const k = op === 'R.mul' ? (pa || 0) + (pb || 0) : (pa || 0) - (pb || 0);
    out.u = power(k);
    return out;
  }
  if ((a.u === 'A' && plainU(b.u)) || (op === 'R.mul' && plainU(a.u) && b.u === 'A')) { out.u = 'A'; return out; }
  if (plainU(a.u) && plainU(b.u)) {
    out.u = a.u === 'N' || b.u === 'N' ? 'N' : a.u === 'Z' && b.u === 'Z' ? 'Z' : 'F';
    if (!checking && op === 'R.mul' && out.u === 'N' && (a.u === 'F' || b.u === 'F') && !(a.u === 'F' && b.u === 'F')) out.pad = a.u === 'F' ? 0 : 1;
    return out;
  }
  return out;
}

// A call that bends its argument (rounding, logarithms, roots, powers): a price goes out of points
// first and back after, where it can.
function curved(fn, args, how) {
  const checking = how.mode === 'check';
  const give = (key, values) => how.rd.give(key, values);
  const a = args[0];
  const rest = args.slice(1).map((x) => x.t);
  const out = (t, u) => ({ t, u });
  if (!a) return out({ call: fn, args: [] }, '?');
  const k = powerOf(a.u);
  if (a.u === 'P' && (ROUNDING.has(fn) || fn === 'R.log' || fn === 'R.exp' || fn === 'R.mod')) {
    if (checking) give(U.curved, { name: how.fname });
    if (fn === 'R.mod') {
      const d = args[1];
      if (d && d.u === 'P') return out({ call: fn, args: [a.t, d.t] }, 'P');
      if (d && d.u === 'F') return out({ call: fn, args: [a.t, pointsT(d.t)] }, 'P');
      return out({ call: fn, args: [a.t, ...rest] }, '?');
    }
    const plainPrice = outOfPoints(a.t);
    if (fn === 'R.log') return out({ call: fn, args: [plainPrice, ...rest] }, 'L');
    if (fn === 'R.exp') return out({ call: fn, args: [plainPrice, ...rest] }, 'N');
    return out(pointsT({ call: fn, args: [plainPrice, ...rest] }), 'P');
  }
  if (a.u === 'L') {
    if (fn === 'R.exp') return out(pointsT({ call: fn, args: [a.t, ...rest] }), 'P');
    return out({ call: fn, args: [a.t, ...rest] }, '?');
  }
  if (k !== null) {
    if (fn === 'R.sqrt') return out({ call: fn, args: [a.t, ...rest] }, power(k / 2));
    if (fn === 'VARIANCE') return out({ call: fn, args: [a.t, ...rest] }, power(2 * k));
    if (fn === 'R.pow' && args[1] && free(args[1].u)) {
      const vals = valuesOf(args[1].t, how);
      if (vals && vals.length === 1) return out({ call: fn, args: [a.t, ...rest] }, power(k * vals[0]));
    }
    return out({ call: fn, args: [a.t, ...rest] }, '?');
  }
  return out({ call: fn, args: [a.t, ...rest] }, a.u);
}

// Where several values meet: a sum, a comparison, the two sides of a choice.
function meet(items, how, op) {
  const checking = how.mode === 'check';
  const give = (key, values) => how.rd.give(key, values);
  const us = items.map((x) => x.u);
  if (us.includes('L')) {
    // the logarithm of a price: a ratio once two of them are taken apart
    let u;
    if (COMPARE.has(op)) u = 'N';
    else if (op === 'R.sub' && us.length === 2 && us[0] === 'L') u = us[1] === 'L' ? 'N' : free(us[1]) ? 'L' : '?';
    else if (op === 'R.add' && us.length === 2 && us.every((v) => v === 'L' || free(v)) && us.includes('L') && !us.every((v) => v === 'L')) u = 'L';
    else u = us.every((v) => v === 'L' || v === 'Z') ? 'L' : '?';
    return { items, u };
  }
  const powers = new Set(us.map(powerOf).filter((k) => k !== null));
  if (powers.size > 1) give(U.mixed);
  const [k] = [...powers];
  if (powers.size === 1 && k !== 1) {
    if (!us.every((u) => powerOf(u) === k || free(u))) return { items, u: '?' };
    if (checking && us.some((u) => u === 'F')) give(U.mixed);
    return { items: items.map((x) => (x.u === 'F' ? { ...x, t: inPowerT(x.t, k), u: power(k) } : x)), u: power(k) };
  }
  if (powers.size === 1) {
    const ok = items.every((x) => x.u === 'P' || free(x.u) || (!checking && x.pad !== undefined));
    if (!ok) return { items, u: '?' };
    const fitted = items.map((x) => {
      if (x.u === 'F') {
        if (!checking) return { ...x, t: pointsT(x.t), u: 'P' };
        if (x.trace === undefined) give(U.inside, { name: how.fname });
        how.pricey.add(x.trace);
        return x;
      }
      if (x.u === 'N' && x.pad !== undefined) return { ...x, t: padded(x.t), u: 'P' };
      return x;
    });
    return { items: fitted, u: 'P' };
  }
  if (checking && us.includes('N')) for (const x of items) if (x.trace !== undefined) how.plainly.add(x.trace);
  let u;
  if (us.includes('?')) u = '?';
  else if (us.includes('A')) u = us.every((v) => v === 'A' || free(v)) ? 'A' : '?';
  else if (us.includes('S')) u = us.every((v) => v === 'S' || v === 'Z') ? 'S' : '?';
  else if (us.includes('N')) u = 'N';
  else if (us.includes('F')) u = 'F';
  else u = 'Z';
  const out = { items, u };
  if (u === 'F') { const tr = items.find((x) => x.trace !== undefined); if (tr) out.trace = tr.trace; }
  return out;
}
// The written factor of a plain number times a written number, put in points.
function padded(t) {
  if (t.call === 'R.neg') return { call: 'R.neg', args: [padded(t.args[0])] };
  if (t.call !== 'R.mul') return t;
  const [a, b] = t.args;
  const isFree = (x) => x.lit !== undefined || (x.name && x.name.startsWith('p.'));
  return isFree(b) ? { call: 'R.mul', args: [a, pointsT(b)] } : isFree(a) ? { call: 'R.mul', args: [pointsT(a), b] } : t;
}

// One call of the script's own function, measured through the units of its arguments.
function ownCall(t, how) {
  const args = t.args.map((x) => measure(x, how));
  const res = callUnits(how.rd, t.call, args.map((a) => a.u));
  const out = args.map((a, k) => {
    if (a.u === 'F' && res.pricey.has(k)) {
      if (how.mode === 'check') {
        if (a.trace === undefined) how.rd.give(U.inside, { name: how.fname });
        how.pricey.add(a.trace);
        return a;
      }
      return { ...a, t: pointsT(a.t), u: 'P' };
    }
    if (a.u === 'F' && res.plainly.has(k) && how.mode === 'check' && a.trace !== undefined) how.plainly.add(a.trace);
    return a;
  });
  return { t: { call: t.call, args: out.map((a) => a.t) }, u: Array.isArray(res.answer) ? '?' : res.answer, units: Array.isArray(res.answer) ? res.answer : undefined };
}

// The units of one call of a script function, by the units of its arguments: its answer, the
// parameters that met a price and those used as plain numbers. Remembered per list of units.
function callUnits(rd, name, units) {
  const fn = rd.fnUnits.get(name);
  const key = units.join(',');
  if (fn.memo.has(key)) return fn.memo.get(key);
  const how = { rd, mode: 'check', bound: new Map(), locals: new Map(), params: fn.params, pricey: new Set(), plainly: new Set(), fname: name.slice(1) };
  fn.params.forEach((p, k) => how.bound.set(p, units[k] || 'Z'));
  for (const b of fn.body) {
    if (b.kind === 'tuple') {
      const m = measure(treeOf(b), how), src = treeOf(b).args && treeOf(b).args[0];
      const us = b.units ? b.units.map((u) => (u !== 'same' ? u : src ? measure(src, how).u : '?')) : m.units || [];
      b.names.forEach((n, k) => { if (n) how.locals.set(n, how.locals.has(n) ? meetUnits(how.locals.get(n), us[k] || '?') : us[k] || '?'); });
      continue;
    }
    const m = measure(treeOf(b), how);
    how.locals.set(b.name, how.locals.has(b.name) ? meetUnits(how.locals.get(b.name), m.u) : m.u);
  }
  const a = measure(fn.answerTree ? fn.answerTree.t : { name: fn.answer }, how);
  for (const k of how.pricey) if (how.plainly.has(k)) rd.give(U.inside, { name: name.slice(1) });
  const res = { answer: a.units || a.u, pricey: how.pricey, plainly: how.plainly };
  fn.memo.set(key, res);
  return res;
}

// Fits one value: the column code with its written numbers put in points where they meet a price,
// and its unit. want: 'P' a price (a free answer is put in points), 'T' a count of ticks.
// A record's value as a tree: the one it was written from.
export const treeOf = (r) => r.vt.t;

export function fitPrices(code, rd, want, fn) {
  // an expression as read comes with its tree
  const tree = code.t;
  const m = measure(tree, { rd, mode: 'fit', want, fn, fname: '' });
  let t = m.t, u = m.u;
  if (want === 'P' && u === 'F') { t = pointsT(t); u = 'P'; }
  if (want === 'T' && u === 'P') { t = outOfPoints(t); u = 'N'; }
  const text = textOf(t);
  return { code: text, unit: u, units: m.units, tree: t };
}
