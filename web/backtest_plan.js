// What both walks share: the limits they are judged by, the reading of a rule's values, the
// account they trade, and the plan a closed bar makes with its carrying out at the next open.
import { Account } from './sim.js';
import { RULE_FIELDS, isNumberBlock, unreadable } from './backtest_values.js';

export const WALK_MOST_MS = 60000;
export const WALK_MOST_TRADES = 250000;
export const WALK_TOO_LONG = 'the test took too long and was stopped';
export const WALK_TOO_MANY = 'the test made more trades than can be read';
export const TOO_FEW_TO_WALK = 'not enough bars to walk forward in that many windows';
export const CAP = 3000;

export const DEFAULTS = Object.freeze({
  balance: 10000, leverage: 100, lots: 0.1, sizing: 'fixed', riskPct: 1, spread: 0,
  commission: 0, swapLong: 0, swapShort: 0, maxOpen: 1, reverse: true,
});

export const PASSED_ON = ['currency', 'feeMaker', 'feeTaker', 'marginMode', 'maintenanceRate', 'stopOut'];
const clockNow = () => (globalThis.performance ? performance.now() : Date.now());
export const limits = { mostMs: WALK_MOST_MS, mostTrades: WALK_MOST_TRADES, now: clockNow };

// Tests walk the same rows without the account's shortcuts to prove them.
export let plainWalks = false;
export function _setPlainWalks(on) { plainWalks = !!on; }

// The limits and the clock a walk is judged by; tests set them small. Answers the ones before.
export function setWalkLimits(o = {}) {
  const was = { ...limits };
  if (Number.isFinite(o.mostMs)) limits.mostMs = o.mostMs;
  if (Number.isFinite(o.mostTrades)) limits.mostTrades = o.mostTrades;
  if (typeof o.now === 'function') limits.now = o.now;
  return was;
}

// ---- reading a rule's values

// A rule's values row by row: a list, or a block of numbers of any kind (the sandbox sends a
// Float64Array; a rule may make a Uint8Array of its signals). Read at every row: the two kinds met
// most are asked first, and a number never reaches isNumberBlock.
export const isList = (v) => Array.isArray(v) || v instanceof Float64Array || (typeof v === 'object' && v !== null && isNumberBlock(v));

// A value that is neither one number nor a list would be read as a condition on at every bar (a
// text, an object, a list of 0n) or as a number at none: refused, naming the rule and the value.
export const ENTRY_NOT_READ = 'The entry rule {rule} has a {field} that is neither a number nor a list with one value per bar.';
export const CLOSE_NOT_READ = 'The close rule {rule} has a {field} that is neither a number nor a list with one value per bar.';
export const EXIT_NOT_READ = 'The exit rule {rule} has a {field} that is neither a number nor a list with one value per bar.';
const SAID = { entries: ENTRY_NOT_READ, closes: CLOSE_NOT_READ, exits: EXIT_NOT_READ };
const ruleName = (r, k) => (typeof r.id === 'string' && r.id ? JSON.stringify(r.id) : '#' + (k + 1));

// Raises the refusal for the first value of the signals that cannot be read over the rows; its
// sentence's key and values ride on the error, for the page to put into the person's language.
export function checkSignals(signals, rows) {
  if (!signals || typeof signals !== 'object') return;
  const bars = Array.isArray(rows) ? rows.length : Infinity;
  for (const [kind, fields] of RULE_FIELDS) {
    const rules = signals[kind];
    if (!Array.isArray(rules)) continue;
    for (let k = 0; k < rules.length; k++) {
      const r = rules[k];
      if (!r || typeof r !== 'object') continue;
      for (const field of fields) {
        if (!unreadable(r[field], bars)) continue;
        const key = SAID[kind], values = { rule: ruleName(r, k), field };
        const err = new Error(key.replace(/\{(\w+)\}/g, (m, name) => values[name]));
        err.key = key;
        err.values = values;
        throw err;
      }
    }
  }
}
const valueAt = (v, i) => (isList(v) ? v[i] : v);
export function isOn(v, i) {
  const x = valueAt(v, i);
  return x !== null && x !== undefined && x !== false && x !== 0 && !Number.isNaN(x);
}
export function numberAt(v, i) {
  const x = valueAt(v, i);
  if (x === null || x === undefined) return null;
  const n = Number(x);
  return Number.isFinite(n) ? n : null;
}
const NONE = Object.freeze([]);
export const list = (x) => (Array.isArray(x) ? x.filter((r) => r && typeof r === 'object') : []);
const levelsAt = (r, i) => ({
  loss: numberAt(r.loss, i), profit: numberAt(r.profit, i), stop: numberAt(r.stop, i),
  limit: numberAt(r.limit, i), trail: numberAt(r.trail, i),
});

function setLevels(acc, p, ch) {
  acc._setLevels(p, ch, acc.time);
  if (p.sl > 0 && !(p.risk > 0)) p.risk = Math.abs(p.open - p.sl);
  acc._aggDirty = true;
}


// ---- the account a walk trades

export function accountFor(inst, o) {
  const settings = { balance: o.balance, leverage: o.leverage, commission: o.commission, swapLong: o.swapLong, swapShort: o.swapShort };
  for (const k of PASSED_ON) if (o[k] !== undefined) settings[k] = o[k];
  const acc = new Account(inst, settings);
  acc.history = false;
  return acc;
}

// The deepest fall of equity, watched by the account at every quote of the walk. One function for

// ---- the plan and its carrying out

export function carryOut(acc, plan, run) {
  const o = run.o;
  const refuse = (why) => { run.blocked++; run.refused[why] = (run.refused[why] || 0) + 1; };
  for (const c of plan.closes) {
    for (const p of acc.open.slice()) {
      const hit = c.id !== undefined && c.id !== null && c.id !== '*' ? p.comment === c.id : c.dir === 0 || p.side === Math.sign(c.dir);
      if (hit) acc.closePosition(p, 0, 'signal');
    }
  }
  for (const e of plan.entries) {
    const side = e.side;
    if (o.reverse) for (const p of acc.open.slice()) if (p.side !== side) acc.closePosition(p, 0, 'reverse');
    if (acc.open.filter((p) => p.side === side).length >= run.maxOpen) continue;
    let dist = e.loss > 0 ? e.loss : 0;
    if (!dist && e.stop > 0) {
      if (side > 0 && e.stop < acc.ask) dist = acc.ask - e.stop;
      else if (side < 0 && e.stop > acc.bid) dist = e.stop - acc.bid;
    }
    let size = Number(o.lots);
    if (run.byRisk) {
      if (dist > 0) size = acc.lotsForRisk(Number(o.riskPct), dist);
      else run.unsized++;
    }
    if (!(size > 0)) { refuse('That size is smaller than the smallest this market trades.'); continue; }
    const p = acc.market(side, size, e.loss > 0 ? e.loss : 0, e.profit > 0 ? e.profit : 0, e.trail > 0 ? e.trail : 0);
    if (!p) { run.blocked++; continue; }
    if (p.error) { refuse(String(p.why || p.error)); continue; }
    p.comment = e.id;
    const ch = {};
    if (e.stop > 0) ch.sl = e.stop;
    if (e.limit > 0) ch.tp = e.limit;
    if (ch.sl !== undefined || ch.tp !== undefined) setLevels(acc, p, ch);
    else if (p.sl > 0 && !(p.risk > 0)) p.risk = Math.abs(p.open - p.sl);
  }
  for (const x of plan.exits) {
    for (const p of acc.open) {
      if (x.from !== '*' && p.comment !== x.from) continue;
      const ch = {};
      if (x.stop > 0) ch.sl = x.stop;
      if (x.limit > 0) ch.tp = x.limit;
      if (x.loss > 0) ch.sl = p.open - p.side * x.loss;
      if (x.profit > 0) ch.tp = p.open + p.side * x.profit;
      if (x.trail > 0) ch.trail = x.trail;
      if (Object.keys(ch).length) setLevels(acc, p, ch);
    }
  }
}

// The first exit rule for an entry made at row i. No closure here: one in the rows' loop would make
// a scope for every row.
function exitFor(exits, id, i) {
  for (let k = 0; k < exits.length; k++) {
    const r = exits[k];
    if ((r.from === id || r.from === '*') && (r.when === undefined || r.when === null || isOn(r.when, i))) return r;
  }
  return undefined;
}

// The plan the signals make at row i, or null. Most rows plan nothing: the lists are made only for
// a rule that is on.
export function planAt(i, entries, closes, exits) {
  let pc = NONE, pe = NONE, px = NONE;
  for (let k = 0; k < closes.length; k++) {
    const c = closes[k];
    if (isOn(c.when, i)) (pc === NONE ? (pc = []) : pc).push({ id: c.id, dir: numberAt(c.dir, i) ?? 0 });
  }
  for (let k = 0; k < entries.length; k++) {
    const e = entries[k];
    if (!isOn(e.when, i)) continue;
    const x = exitFor(exits, e.id, i);
    const lv = x ? levelsAt(x, i) : {};
    (pe === NONE ? (pe = []) : pe).push({ id: e.id, side: (numberAt(e.dir, i) ?? 0) > 0 ? 1 : -1, qty: numberAt(e.qty, i), ...lv });
  }
  for (let k = 0; k < exits.length; k++) {
    const x = exits[k];
    if (x.when !== undefined && x.when !== null && isOn(x.when, i)) (px === NONE ? (px = []) : px).push({ from: x.from, ...levelsAt(x, i) });
  }
  return pc.length || pe.length || px.length ? { closes: pc, entries: pe, exits: px } : null;
}

