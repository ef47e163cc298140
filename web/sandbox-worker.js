// The script of every sandbox worker: one person's file, loaded from its one-time address, run
// over the bars the page sends. Every way out of the worker is closed before the file can run,
// and what goes back is plain data only, on a budget, by the id it was asked with.
import { setCut } from './replay.js';
import './indicators.js';
import './pine-runtime.js';
import { lockDown } from './lockdown.js';
import { RULE_FIELDS, unreadable } from './backtest_values.js';

const MOST_VALUES = 20000000;
const MOST_KINDS = 500;
const MOST_TEXT = 2000;
const MOST_KEY = 64;
const MOST_PIECES = 64;
const MOST_RULES = 1000;
const MOST_SETTINGS = 64;
const MOST_DASH = 8;
const TOO_BIG = 'The file answered with more than a chart can hold.';

const G = globalThis;
const answer = lockDown(G);

// Kept now, so a file that replaces a built-in later does not change how answers are made: the
// handling below calls only these, and walks lists by index, never by their iterator.
const define = Object.defineProperty;
const hasOwn = Object.prototype.hasOwnProperty;
const isArray = Array.isArray;
const keysOf = Object.keys;
const protoOf = Object.getPrototypeOf;
const plainProto = Object.prototype;
const freeze = Object.freeze;
const SetType = Set;
const setHas = Set.prototype.has;
const setAdd = Set.prototype.add;
const setDelete = Set.prototype.delete;
const slice = String.prototype.slice;
const isSafe = Number.isSafeInteger;
const toText = String;
const listen = G.addEventListener.bind(G);
const apply = Reflect.apply;
const has = (o, k) => apply(hasOwn, o, [k]);
const mapSet = Map.prototype.set;
const mapGet = Map.prototype.get;
const mapHas = Map.prototype.has;
const mapDelete = Map.prototype.delete;
const mapKeys = Map.prototype.keys;
const iterNext = Object.getPrototypeOf(new Map().keys()).next;
const mapSize = Object.getOwnPropertyDescriptor(Map.prototype, 'size').get;
const MapType = Map;
const ListType = Array;
const listSlice = Array.prototype.slice;
const floor = Math.floor;
const Numbers = Float64Array;
// What a typed array is, read through the built-in getters a file cannot replace: the kind's name
// for a real one, undefined for anything else.
const blockProto = Object.getPrototypeOf(Uint8Array.prototype);
const blockTag = Object.getOwnPropertyDescriptor(blockProto, Symbol.toStringTag).get;
const blockLength = Object.getOwnPropertyDescriptor(blockProto, 'length').get;

class Spent extends Error {}

function plain(x, budget, seen) {
  if ((budget.left -= 1) < 0) throw new Spent();
  const kind = typeof x;
  if (kind === 'string') {
    const kept = apply(slice, x, [0, MOST_TEXT]);
    if ((budget.left -= floor(kept.length / 16)) < 0) throw new Spent();
    return { keep: true, value: kept };
  }
  if (kind === 'function' || kind === 'symbol' || kind === 'bigint') return { keep: false };
  if (x === null || kind !== 'object') return { keep: true, value: x };
  // a typed array of numbers is the list it holds (a rule's signals made as a Uint8Array)
  const tag = apply(blockTag, x, []);
  if (tag !== undefined) {
    if (tag === 'BigInt64Array' || tag === 'BigUint64Array') return { keep: false };
    const n = apply(blockLength, x, []);
    if ((budget.left -= n) < 0) throw new Spent();
    const out = new ListType(n);
    for (let i = 0; i < n; i++) out[i] = x[i];
    return { keep: true, value: out };
  }
  if (apply(setHas, seen, [x])) return { keep: false };
  const list = isArray(x);
  const proto = protoOf(x);
  if (!list && proto !== plainProto && proto !== null) return { keep: false };
  apply(setAdd, seen, [x]);
  try {
    if (list) {
      const n = x.length;
      if (typeof n !== 'number' || !(n >= 0)) return { keep: false };
      if ((budget.left -= n) < 0) throw new Spent();
      const out = new ListType(n);
      for (let i = 0; i < n; i++) {
        const v = x[i], kind = typeof v;
        // a number, a truth or nothing is itself, as plain() answers it, without the call
        if (kind === 'number' || kind === 'boolean' || v === null || v === undefined) {
          if ((budget.left -= 1) < 0) throw new Spent();
          out[i] = v;
          continue;
        }
        const got = plain(v, budget, seen);
        out[i] = got.keep ? got.value : undefined;
      }
      return { keep: true, value: out };
    }
    const keys = keysOf(x);
    if ((budget.left -= keys.length) < 0) throw new Spent();
    const out = {};
    for (let q = 0; q < keys.length; q++) {
      const k = keys[q];
      if (k.length > MOST_KEY) continue;
      const got = plain(x[k], budget, seen);
      if (got.keep) define(out, k, { value: got.value, writable: true, enumerable: true, configurable: true });
    }
    return { keep: true, value: out };
  } finally {
    apply(setDelete, seen, [x]);
  }
}

function copied(x, budget) {
  try {
    const got = plain(x, budget, new SetType());
    return got.keep ? got.value : undefined;
  } catch (e) {
    if (e instanceof Spent) throw new Error(TOO_BIG);
    throw e;
  }
}

const isPlain = (x) => x !== null && typeof x === 'object' && !isArray(x) && (protoOf(x) === plainProto || protoOf(x) === null);
const cut = (list, n) => (isArray(list) && list.length > n ? apply(listSlice, list, [0, n]) : list);

// A rule's list of plain numbers (true and false as 1 and 0, nothing as NaN, which every reader
// takes as off and as no number) goes back as one block of numbers: copied whole, never value by
// value, on its way to the page and on to the walk.
function packed(list) {
  const n = list.length;
  for (let i = 0; i < n; i++) {
    const v = list[i], kind = typeof v;
    if (kind !== 'number' && kind !== 'boolean' && v !== null && v !== undefined) return list;
  }
  const out = new Numbers(n);
  for (let i = 0; i < n; i++) {
    const v = list[i];
    out[i] = v === true ? 1 : v === false ? 0 : v === null || v === undefined ? NaN : v;
  }
  return out;
}

// The rules' values that cannot be read as one (a function, a Map, a DataView, a list of BigInts):
// the copy would drop them or change them, and the walk would read the rule as never on. The copy
// carries what they are as a text instead, which the walk refuses naming the rule, as it refuses the
// same value made outside the sandbox. Index loops: a file may have replaced the lists' iterator.
function marked(copy, out, bars) {
  if (!isPlain(out) || !isPlain(copy)) return copy;
  for (let q = 0; q < RULE_FIELDS.length; q++) {
    const k = RULE_FIELDS[q][0], fields = RULE_FIELDS[q][1];
    const rules = has(out, k) ? out[k] : undefined, copies = has(copy, k) ? copy[k] : undefined;
    if (!isArray(rules) || !isArray(copies)) continue;
    for (let j = 0; j < rules.length && j < MOST_RULES; j++) {
      const r = rules[j], c = copies[j];
      if (!isPlain(r) || !isPlain(c)) continue;
      for (let m = 0; m < fields.length; m++) {
        const f = fields[m];
        const what = has(r, f) ? unreadable(r[f], bars) : '';
        if (what) define(c, f, { value: what, writable: true, enumerable: true, configurable: true });
      }
    }
  }
  return copy;
}

function shaped(out, strategy, bars) {
  if (!isPlain(out)) return out;
  if (strategy) {
    for (let q = 0; q < RULE_FIELDS.length; q++) {
      const k = RULE_FIELDS[q][0];
      if (!has(out, k)) continue;
      out[k] = cut(out[k], MOST_RULES);
      const rules = out[k];
      if (!isArray(rules)) continue;
      for (let j = 0; j < rules.length; j++) {
        const rule = rules[j];
        if (!isPlain(rule)) continue;
        const fields = keysOf(rule);
        for (let m = 0; m < fields.length; m++) if (isArray(rule[fields[m]])) rule[fields[m]] = packed(rule[fields[m]]);
      }
    }
    return out;
  }
  if (has(out, 'lines')) out.lines = cut(out.lines, MOST_PIECES);
  if (has(out, 'dots')) out.dots = cut(out.dots, MOST_PIECES);
  if (has(out, 'levels')) out.levels = cut(out.levels, MOST_PIECES);
  for (let q = 0; q < 2; q++) {
    const pieces = q ? out.dots : out.lines;
    if (!isArray(pieces)) continue;
    for (let j = 0; j < pieces.length; j++) {
      const piece = pieces[j];
      if (!isPlain(piece)) continue;
      if (has(piece, 'values')) piece.values = cut(piece.values, bars);
      if (isArray(piece.colour)) piece.colour = cut(piece.colour, bars);
      if (has(piece, 'dash')) piece.dash = cut(piece.dash, MOST_DASH);
    }
  }
  if (isPlain(out.bars) && has(out.bars, 'values')) out.bars.values = cut(out.bars.values, bars);
  if (isPlain(out.band)) {
    if (has(out.band, 'upper')) out.band.upper = cut(out.band.upper, bars);
    if (has(out.band, 'lower')) out.band.lower = cut(out.band.lower, bars);
  }
  return out;
}

function described(def, budget) {
  if (!isPlain(def)) return null;
  const out = copied(def, budget);
  if (!isPlain(out)) return null;
  if (isArray(out.params)) out.params = cut(out.params, MOST_SETTINGS);
  out.hasBuild = typeof def.build === 'function';
  return out;
}

let given = null;
const held = new MapType(); // set number -> frozen rows, oldest written first

const SHAPE = ['t', 'o', 'h', 'l', 'c', 'sp', 'v'];
const isNumbers = (x) => apply(blockTag, x, []) === 'Float64Array';
function rowsOf(cols) {
  if (!isPlain(cols) || !isNumbers(cols.t)) return [];
  const n = apply(blockLength, cols.t, []);
  for (let q = 0; q < SHAPE.length; q++) {
    const col = cols[SHAPE[q]];
    if (!isNumbers(col) || apply(blockLength, col, []) !== n) return [];
  }
  const out = new ListType(n);
  const { t, o, h, l, c, sp, v } = cols;
  for (let i = 0; i < n; i++) out[i] = { t: t[i], o: o[i], h: h[i], l: l[i], c: c[i], sp: sp[i], v: v[i] };
  return out;
}

function barsOf(req) {
  if (req.cols !== undefined) req.rows = rowsOf(req.cols);
  if (req.rows !== undefined) {
    const rows = isArray(req.rows) ? req.rows : [];
    const from = +req.from || 0;
    const before = from && apply(mapHas, held, [req.set]) ? apply(mapGet, held, [req.set]) : [];
    const all = [];
    for (let i = 0; i < from && i < before.length; i++) all[all.length] = before[i];
    for (let i = 0; i < rows.length; i++) all[all.length] = freeze(rows[i]);
    apply(mapDelete, held, [req.set]);
    apply(mapSet, held, [req.set, freeze(all)]);
    while (apply(mapSize, held, []) > 3) apply(mapDelete, held, [apply(iterNext, apply(mapKeys, held, []), []).value]);
  }
  if (!apply(mapHas, held, [req.set])) throw new Error('the bars were not sent');
  return apply(mapGet, held, [req.set]);
}

async function handled(req) {
  if (req.op === 'load') {
    const mod = await import(toText(req.url));
    given = { INDICATORS: mod.INDICATORS || mod.default, STRATEGY: mod.STRATEGY };
    const budget = { left: MOST_VALUES };
    let indicators = null;
    const offer = given.INDICATORS;
    if (offer !== null && typeof offer === 'object') {
      const kinds = keysOf(offer);
      if (kinds.length > MOST_KINDS) throw new Error('the file offers more indicators than can be shown');
      indicators = {};
      for (let q = 0; q < kinds.length; q++)
        define(indicators, kinds[q], { value: described(offer[kinds[q]], budget), writable: true, enumerable: true, configurable: true });
    }
    return { indicators, strategy: described(given.STRATEGY, budget) };
  }
  if (req.op === 'build') {
    const bars = barsOf(req);
    setCut(req.cut);
    const strategy = req.kind === null || req.kind === undefined;
    const def = !given ? undefined : strategy ? given.STRATEGY
      : given.INDICATORS && typeof given.INDICATORS === 'object' && has(given.INDICATORS, req.kind)
        ? given.INDICATORS[req.kind] : undefined;
    if (!def || typeof def.build !== 'function') throw new Error('no build function');
    const out = await def.build(bars, req.params, req.env);
    const copy = copied(out, { left: MOST_VALUES });
    // looked for once the copy kept within its budget, which bounds the rules' keys too
    return shaped(strategy ? marked(copy, out, bars.length) : copy, strategy, bars.length);
  }
  throw new Error('nothing to do');
}

function failure(e) {
  let text;
  try {
    text = e instanceof Error ? toText(e.message) : toText(e);
  } catch (e2) {
    void e2;
    text = 'the file failed';
  }
  return apply(slice, text, [0, 300]);
}

listen('message', async (event) => {
  if (!event.isTrusted) return;
  const req = event.data;
  if (req === null || typeof req !== 'object' || !isSafe(req.id)) return;
  const id = req.id;
  try {
    const out = await handled(req);
    answer({ id, ok: true, out });
  } catch (e) {
    answer({ id, ok: false, error: failure(e) });
  }
});
