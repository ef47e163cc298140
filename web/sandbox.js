// The page's side of the sandbox: one module worker per file and lane, started only when the
// worker script is served sealed, loading the file from a one-time ticket; every answer is cleaned
// before anyone sees it, requests are timed, idle and misbehaving workers are stopped, and the
// chart's repeated requests per slot are queued so only the newest waiting one runs.
import { api, at } from './data.js';
import { cutRule } from './replay.js';
import { registerSandboxTexts } from './sandbox_fa.js';

registerSandboxTexts();

export const TOO_LONG = 60000;
export const IDLE = 15000;
export const STRAYS = 20;
export const KEPT = 3;
export const MOST_KINDS = 500;
export const MOST_SETTINGS = 64;
export const MOST_VALUES = 20000000;
export const MOST_PIECES = 64;
export const MOST_RULES = 1000;
export const MOST_DASH = 8;
export const WORKER = 'sandbox-worker.js';
export const MOST_COPIES = 4;
const KIND = /^[A-Za-z0-9_][\w-]{0,63}$/;
const NOT_A_NAME = new Set(['__proto__', 'prototype', 'constructor']);
const COLOUR = /^(#[0-9a-f]{3,8}|(rgb|rgba|hsl|hsla)\([0-9.,%\s]+\)|[a-z]{3,24})$/i;
const MARKUP = /[<>&"'`]/g;
const COLOURED = new Set(['colour', 'color', 'colours', 'colors', 'swatches', 'fill', 'background']);
const LISTS = new Set(['colours', 'colors', 'swatches']);
export const LOST = 'the bars were not sent';
export const UNSEALED = 'Your own files are not run: the sandbox they run in is not served sealed.';
export const TOO_BIG = 'The file answered with more than a chart can hold.';
export const PASSED_OVER = 'a newer drawing was asked for';
const READ_AGAIN = 'the file was read again';
const NOT_RUN = 'the file could not be run';

// ---- names and cleaning

export function goodName(k) { return typeof k === 'string' && KIND.test(k) && !NOT_A_NAME.has(k); }
export function labelOf(label, fallback) { return typeof label === 'string' && label ? label : String(fallback); }

const DROP = Symbol('drop');

function colourOf(x) {
  if (typeof x !== 'string' || x.length > 64) return DROP;
  const t = x.trim();
  return COLOUR.test(t) ? t : DROP;
}

function textOf(s) {
  const t = s.slice(0, 2000).replace(MARKUP, '').slice(0, 500);
  return NOT_A_NAME.has(t) ? '' : t;
}

function cleaned(x, key, depth, budget) {
  if (depth > 16) return DROP;
  if (LISTS.has(key)) {
    if (!Array.isArray(x) || x.length > 1000) return DROP;
    if ((budget.left -= x.length) < 0) throw new Error(TOO_BIG);
    return x.map(colourOf).filter((c) => c !== DROP);
  }
  if (COLOURED.has(key)) {
    if (!Array.isArray(x)) return colourOf(x);
    if ((budget.left -= x.length) < 0) throw new Error(TOO_BIG);
    return x.map((c) => (c === null ? null : colourOf(c) === DROP ? null : colourOf(c)));
  }
  if ((budget.left -= 1) < 0) throw new Error(TOO_BIG);
  if (typeof x === 'string') return textOf(x);
  // numbers only, whatever they are
  if (x instanceof Float64Array) {
    if ((budget.left -= x.length) < 0) throw new Error(TOO_BIG);
    return x;
  }
  if (x === null || x === undefined || typeof x === 'number' || typeof x === 'boolean') return x;
  if (Array.isArray(x)) {
    if ((budget.left -= x.length) < 0) throw new Error(TOO_BIG);
    const out = new Array(x.length);
    for (let i = 0; i < x.length; i++) {
      const v = x[i];
      if (v === null || v === undefined || typeof v === 'number') out[i] = v;
      else {
        const c = cleaned(v, '', depth + 1, budget);
        out[i] = c === DROP ? undefined : c;
      }
    }
    return out;
  }
  if (typeof x === 'object' && Object.getPrototypeOf(x) === Object.prototype) {
    const keys = Object.keys(x);
    if ((budget.left -= keys.length) < 0) throw new Error(TOO_BIG);
    const out = {};
    for (const k of keys) {
      if (NOT_A_NAME.has(k) || k.length > 64) continue;
      const c = cleaned(x[k], k, depth + 1, budget);
      if (c !== DROP) out[k] = c;
    }
    return out;
  }
  return DROP;
}

export function clean(x) {
  const c = cleaned(x, '', 0, { left: MOST_VALUES });
  return c === DROP ? undefined : c;
}

export function settingsOf(params) {
  if (!Array.isArray(params)) return [];
  const out = [];
  for (const p of params.slice(0, MOST_SETTINGS))
    if (p && typeof p === 'object' && goodName(p.key)) out.push({ ...p, label: labelOf(p.label, p.key) });
  return out;
}

const isPlain = (x) => x !== null && typeof x === 'object' && Object.getPrototypeOf(x) === Object.prototype;
const cut = (list, n) => (Array.isArray(list) && list.length > n ? list.slice(0, n) : list);

function shaped(out, strategy) {
  if (!isPlain(out)) return out;
  if (strategy) {
    for (const k of ['entries', 'exits', 'closes']) if (k in out) out[k] = cut(out[k], MOST_RULES);
    return out;
  }
  for (const k of ['lines', 'dots', 'levels']) if (k in out) out[k] = cut(out[k], MOST_PIECES);
  if (Array.isArray(out.lines)) for (const l of out.lines) if (isPlain(l) && 'dash' in l) l.dash = cut(l.dash, MOST_DASH);
  return out;
}

// ---- the policy check

let sealedOnce = null;
function sealed() {
  if (!sealedOnce) {
    sealedOnce = (async () => {
      const r = await api.sealedFile(WORKER);
      const policy = r.headers.get('Content-Security-Policy') || '';
      if (!r.ok || !policy.includes("default-src 'none'") || !policy.includes("worker-src 'none'")) throw new Error(UNSEALED);
    })().catch((e) => {
      sealedOnce = null;
      throw e.message === UNSEALED ? e : new Error(UNSEALED);
    });
  }
  return sealedOnce;
}

// ---- handles

const handles = new Map();
const setNumbers = new WeakMap();
let nextSet = 1;

function handleOf(file, lane, copy = 0) {
  const key = lane + '|' + copy + '|' + file;
  let h = handles.get(key);
  if (!h) {
    h = { file, lane, copy, load: 0, worker: null, ready: null, calls: new Map(), next: 1, sent: [], chart: null, strays: 0,
      busy: new Map(), newest: new Map(), idle: null };
    handles.set(key, h);
  }
  return h;
}

function stop(h, why) {
  clearTimeout(h.idle);
  h.idle = null;
  if (h.worker) h.worker.terminate();
  h.worker = null;
  h.ready = null;
  h.sent = [];
  h.chart = null;
  h.strays = 0;
  const waiting = [...h.calls.values()];
  h.calls.clear();
  for (const c of waiting) {
    clearTimeout(c.timer);
    c.reject(new Error(why));
  }
}

// The lanes whose workers are kept while idle (the lab's copies while the lab is open, so that a
// search does not start them again).
const heldLanes = new Set();
function idleFrom(h) {
  clearTimeout(h.idle);
  h.idle = heldLanes.has(h.lane) ? null : setTimeout(() => { if (h.calls.size === 0) stop(h, 'the file was idle'); }, IDLE);
}

function heard(h, worker, event) {
  if (h.worker !== worker) return;
  const m = event.data;
  const c = m && typeof m === 'object' ? h.calls.get(m.id) : undefined;
  if (!c) {
    if (++h.strays > STRAYS) stop(h, 'the file sent what it was not asked for');
    return;
  }
  h.calls.delete(m.id);
  clearTimeout(c.timer);
  if (h.calls.size === 0) idleFrom(h);
  if (m.ok) c.resolve(m.out);
  else {
    const said = typeof m.error === 'string' ? clean(m.error) : '';
    c.reject(new Error(said || 'it failed'));
  }
}

function call(h, request, moved = []) {
  if (!h.worker) return Promise.reject(new Error(READ_AGAIN));
  clearTimeout(h.idle);
  h.idle = null;
  const id = h.next++;
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => stop(h, 'It took too long and was stopped.'), TOO_LONG);
    h.calls.set(id, { resolve, reject, timer });
    h.worker.postMessage({ ...request, id }, moved);
  });
}

function started(h) {
  if (h.ready) return h.ready;
  const start = (async () => {
    await sealed();
    if (h.ready !== start) throw new Error(READ_AGAIN);
    const worker = new Worker(at('/' + WORKER), { type: 'module', name: 'sandbox ' + h.lane });
    h.worker = worker;
    worker.addEventListener('message', (e) => heard(h, worker, e));
    worker.addEventListener('error', (e) => {
      e.preventDefault();
      if (h.worker !== worker) return;
      const said = typeof e.message === 'string' ? clean(e.message) : '';
      stop(h, said || NOT_RUN);
    });
    const ticket = await api.customIndicators({ sandbox: h.file });
    if (h.ready !== start) throw new Error(READ_AGAIN);
    const url = new URL(at(String(ticket?.url ?? '')), location.href).href;
    return call(h, { op: 'load', url });
  })();
  h.ready = start;
  start.catch(() => { if (h.ready === start) stop(h, NOT_RUN); });
  return start;
}

export async function open(file, lane) {
  const h = handleOf(file, lane);
  stop(h, READ_AGAIN);
  try {
    const out = clean(await started(h));
    return isPlain(out) ? out : {};
  } finally {
    stop(h, READ_AGAIN);
  }
}

// Bars of the usual shape go as columns, copied whole; the worker makes the rows again.
const SHAPE = ['t', 'o', 'h', 'l', 'c', 'sp', 'v'];
const columnsKept = new WeakMap();
function columnsOf(bars) {
  if (!columnsKept.has(bars)) columnsKept.set(bars, columnsMade(bars));
  return columnsKept.get(bars);
}
// Columns the caller made beside the rows, as columnsMade would make them, kept so that they are
// not made again; `spare`, a copy of them the caller made ahead, is moved with the first build that
// sends them, in place of a copy made then.
const columnsFit = (bars, cols) => !!cols && SHAPE.every((k) => cols[k] instanceof Float64Array && cols[k].length === bars.length);
const spareKept = new WeakMap();
export function keepColumns(bars, cols, spare = null) {
  if (!Array.isArray(bars) || !columnsFit(bars, cols)) return;
  columnsKept.set(bars, cols);
  if (columnsFit(bars, spare)) spareKept.set(bars, spare);
}
function columnsMade(bars) {
  const n = bars.length;
  const cols = SHAPE.map(() => new Float64Array(n));
  for (let i = 0; i < n; i++) {
    const r = bars[i];
    if (!r || typeof r !== 'object') return null;
    const keys = Object.keys(r);
    if (keys.length !== SHAPE.length) return null;
    for (let k = 0; k < SHAPE.length; k++) {
      const v = r[SHAPE[k]];
      if (keys[k] !== SHAPE[k] || typeof v !== 'number') return null;
      cols[k][i] = v;
    }
  }
  return Object.fromEntries(SHAPE.map((k, j) => [k, cols[j]]));
}

function barsPart(h, bars) {
  if (h.lane === 'chart') {
    const last = h.chart || [];
    let k = 0;
    while (k < bars.length && k < last.length && bars[k] === last[k]) k++;
    const from = k > 0 ? k - 1 : 0;
    h.chart = bars.slice();
    return { set: 0, from, rows: bars.slice(from) };
  }
  let n = setNumbers.get(bars);
  if (!n) setNumbers.set(bars, (n = nextSet++));
  if (h.sent.includes(n)) return { set: n };
  h.sent.push(n);
  while (h.sent.length > KEPT) h.sent.shift();
  // copies, moved, not cloned: cloning a million rows' columns into the message is a long task of
  // the page's, and the page's own columns stay whole for the next copy
  const kept = columnsOf(bars);
  let cols = spareKept.get(bars);
  if (cols) spareKept.delete(bars);
  else cols = kept && Object.fromEntries(SHAPE.map((k) => [k, kept[k].slice()]));
  return cols ? { set: n, cols, moved: SHAPE.map((k) => cols[k].buffer) } : { set: n, rows: bars.slice() };
}

// The lab's builds are spread over copies of the file's worker: the least busy one, or a new one
// while every copy is busy and the machine's cores allow another.
export function copiesFor(cores) {
  const n = Math.floor(Number(cores)) || 2;
  return Math.max(1, Math.min(MOST_COPIES, (n - 2) >> 1));
}
function leastBusy(file, lane) {
  const most = copiesFor(globalThis.navigator?.hardwareConcurrency);
  let best = null;
  for (let k = 0; k < most; k++) {
    const h = handles.get(lane + '|' + k + '|' + file);
    if (!h) return best && !best.load ? best : handleOf(file, lane, k);
    if (!best || h.load < best.load) best = h;
  }
  return best;
}

async function buildNow(h, kind, bars, params, env) {
  await started(h);
  const point = Number.isFinite(env?.point) ? env.point : undefined;
  const base = { op: 'build', kind: kind ?? null, params: { ...(params || {}) }, env: { point }, cut: cutRule() };
  const once = async () => {
    const { moved, ...part } = barsPart(h, bars);
    return shaped(clean(await call(h, { ...base, ...part }, moved)), kind == null);
  };
  try {
    return await once();
  } catch (e) {
    h.chart = null;
    h.sent = [];
    if (e.message === LOST && h.worker) return once();
    throw e;
  }
}

export async function build(file, lane, kind, bars, params, env) {
  if (lane !== 'chart') {
    const h = leastBusy(file, lane);
    h.load++;
    try {
      return await buildNow(h, kind, bars, params, env);
    } finally {
      h.load--;
    }
  }
  const h = handleOf(file, lane);
  const slot = env?.slot ?? kind;
  const mine = {};
  h.newest.set(slot, mine);
  const running = h.busy.get(slot);
  if (running) await running.then(() => null, (e) => e); // its failure is its own caller's
  if (h.newest.get(slot) !== mine) throw new Error(PASSED_OVER);
  const run = buildNow(h, kind, bars, params, env);
  h.busy.set(slot, run);
  try {
    return await run;
  } finally {
    if (h.busy.get(slot) === run) h.busy.delete(slot);
    if (h.newest.get(slot) === mine) h.newest.delete(slot);
  }
}

// The lab's copies of a file started ahead of its first build, one a task, and kept while `held`.
export async function warm(file, lane) {
  // another file's idle copies are let go: only the chosen rule's are kept
  for (const [key, h] of [...handles]) {
    if (h.lane !== lane || h.file === file || h.calls.size || h.load) continue;
    stop(h, READ_AGAIN);
    handles.delete(key);
  }
  const most = copiesFor(globalThis.navigator?.hardwareConcurrency);
  for (let k = 0; k < most; k++) {
    if (k) await new Promise((resolve) => { setTimeout(resolve, 0); });
    const h = handleOf(file, lane, k);
    await started(h);
    if (h.calls.size === 0) idleFrom(h);
  }
}

// While a lane is held its idle workers are kept; let go, they are stopped once idle as before.
export const held = (lane) => heldLanes.has(lane);
export function hold(lane, on) {
  if (on) heldLanes.add(lane);
  else heldLanes.delete(lane);
  for (const h of handles.values()) if (h.lane === lane && h.worker && h.calls.size === 0) idleFrom(h);
}

export function forget(lane) {
  for (const [key, h] of [...handles]) {
    if (h.lane !== lane) continue;
    stop(h, READ_AGAIN);
    handles.delete(key);
  }
}
