// The page's side of the grid workers: a few workers per grid search (as many as the machine's
// cores allow, at most MOST_WORKERS), each given the rows once as columns, then cells' signals, and
// answering each cell's row. The person's rule never runs here or there: it makes its signals in
// the sandbox, and only those plain signals are sent on. Without a worker (or rows the columns
// cannot hold) the search walks its cells on the page as before.
import { at } from './data.js';
import * as log from './log.js';
import { Position } from './sim_records.js';

export const WORKER = 'grid-worker.js';
export const MOST_WORKERS = 6;
const STOPPED = 'the grid worker stopped';

// The workers a search gets: the cores less the page's and the sandbox's, within 1..MOST_WORKERS.
export function workersFor(cores) {
  const n = Math.floor(Number(cores)) || 2;
  return Math.max(1, Math.min(MOST_WORKERS, n - 2));
}

// A grid worker, given the rows and terms when `cols` is given.
function started(cols, inst, opts, calls) {
  let worker;
  try {
    worker = new Worker(at('/' + WORKER), { type: 'module', name: 'grid' });
  } catch (err) {
    log.failed('lab', 'a grid worker did not start', err);
    return null;
  }
  const w = { worker, busy: 0, late: 0, broken: null, rows: null };
  worker.addEventListener('message', (event) => {
    const m = event.data;
    const c = m && calls.get(m.id);
    if (!c) {
      // the answer to a cell of a search that ended: the worker is free of it all the same
      if (w.late > 0) { w.late--; w.busy--; }
      return;
    }
    calls.delete(m.id);
    w.busy--;
    if (m.error !== undefined) c.reject(new Error(m.error));
    else c.resolve(m.row);
  });
  worker.addEventListener('error', (event) => {
    event.preventDefault();
    w.broken = new Error(typeof event.message === 'string' && event.message ? event.message : STOPPED);
    for (const [id, c] of calls) if (c.w === w) { calls.delete(id); c.reject(w.broken); }
  });
  if (cols && !given(w, cols, inst, opts)) {
    worker.terminate();
    return null;
  }
  return w;
}

// The rows, as copies so that the page's own columns stay whole, and the terms they are walked by.
function given(w, cols, inst, opts) {
  const sent = { t: cols.t.slice(), o: cols.o.slice(), h: cols.h.slice(), l: cols.l.slice(), c: cols.c.slice(), sp: cols.sp.slice() };
  try {
    w.worker.postMessage({ op: 'rows', cols: sent, inst, opts }, Object.values(sent).map((a) => a.buffer));
  } catch (err) {
    log.failed('lab', 'a grid worker could not be given the rows', err);
    return false;
  }
  w.rows = cols.rows;
  return true;
}

function termed(w, inst, opts) {
  try {
    w.worker.postMessage({ op: 'terms', inst, opts });
  } catch (err) {
    log.failed('lab', 'a grid worker could not be given the terms', err);
    return false;
  }
  return true;
}

// The buffers of the rules' blocks of numbers, each once.
export function blocksIn(signals) {
  const out = new Set();
  for (const k of ['entries', 'exits', 'closes']) {
    const rules = signals && signals[k];
    if (!Array.isArray(rules)) continue;
    for (const r of rules) {
      if (!r || typeof r !== 'object') continue;
      for (const v of Object.values(r)) if (v instanceof Float64Array && v.byteOffset === 0 && v.byteLength === v.buffer.byteLength) out.add(v.buffer);
    }
  }
  return [...out];
}

// The workers kept while the lab is open: started once, one a task, and given the rows again only
// when a search walks other rows. Without them a search starts its own and lets them go after.
let pool = null;

export async function openPool(cores = globalThis.navigator?.hardwareConcurrency) {
  if (pool) return pool;
  const p = { workers: [], calls: new Map(), next: 1, rows: null };
  pool = p;
  for (let k = workersFor(cores); k > 0 && pool === p; k--) {
    if (p.workers.length) await new Promise((resolve) => { setTimeout(resolve, 0); });
    if (pool !== p) break;
    const w = started(null, null, null, p.calls);
    if (!w) break;
    p.workers.push(w);
  }
  return p;
}

export function closePool() {
  const p = pool;
  pool = null;
  if (!p) return;
  for (const w of p.workers) w.worker.terminate();
  for (const c of p.calls.values()) c.reject(new Error(STOPPED));
  p.calls.clear();
}

// The kept workers given this search's rows (when they are not the rows they hold) and terms, a
// broken one replaced; null when none can walk.
async function poolFor(cols, inst, opts) {
  const p = pool;
  if (!p) return null;
  for (let k = 0; k < p.workers.length; k++) {
    if (!p.workers[k].broken) continue;
    p.workers[k].worker.terminate();
    const w = started(null, null, null, p.calls);
    if (w) p.workers[k] = w;
  }
  p.workers = p.workers.filter((w) => !w.broken);
  if (!p.workers.length) return null;
  const fresh = p.rows !== cols.rows;
  for (let k = 0; k < p.workers.length; k++) {
    const w = p.workers[k];
    if (k && fresh) await new Promise((resolve) => { setTimeout(resolve, 0); });
    if (!(fresh || w.rows !== cols.rows ? given(w, cols, inst, opts) : termed(w, inst, opts))) w.broken = new Error(STOPPED);
  }
  p.rows = cols.rows;
  const ready = p.workers.filter((w) => !w.broken);
  return ready.length ? { workers: ready, calls: p.calls, ids: p } : null;
}

export async function walkCells(rows, cols, inst, opts, { score, minTrades }, cores = globalThis.navigator?.hardwareConcurrency) {
  if (!cols || typeof Worker !== 'function') return null;
  const kept = await poolFor(cols, inst, opts);
  const calls = kept ? kept.calls : new Map();
  const workers = kept ? kept.workers : [];
  if (!kept) {
    for (let k = workersFor(cores); k > 0; k--) {
      // one worker a task, so that starting them is no long task of the page's
      if (workers.length) await new Promise((resolve) => { setTimeout(resolve, 0); });
      const w = started(cols, inst, opts, calls);
      if (!w) break;
      workers.push(w);
    }
  }
  if (!workers.length) {
    log.failed('lab', 'no grid worker started; the cells are walked on the page', new Error(STOPPED));
    return null;
  }
  const ids = kept ? kept.ids : { next: 1 };
  const mine = new Set();
  return {
    // two cells per worker: one walked, the next on its way
    width: workers.length * 2,
    walk: (signals, params) => new Promise((resolve, reject) => {
      let w = null;
      for (const x of workers) if (!x.broken && (!w || x.busy < w.busy)) w = x;
      if (!w) { reject(workers[0].broken); return; }
      const id = ids.next++;
      calls.set(id, { resolve, reject, w });
      mine.add(id);
      w.busy++;
      try {
        // the cell's blocks of numbers are the worker's from here on: moved, not copied
        w.worker.postMessage({ op: 'cell', id, signals, params, minTrades, score }, blocksIn(signals));
      } catch (err) {
        calls.delete(id);
        w.busy--;
        reject(err);
      }
    }),
    done: () => {
      if (!kept) for (const w of workers) w.worker.terminate();
      // a kept worker still walking a cell of this search answers it to nobody
      for (const id of mine) {
        const c = calls.get(id);
        if (!c) continue;
        calls.delete(id);
        c.reject(new Error(STOPPED));
        if (kept) c.w.late = (c.w.late || 0) + 1;
      }
    },
  };
}

// One back-test's walk in a worker of its own: its result, the trades made positions again, or null
// where no worker can take it (the walk is then made on the page).
export async function walkOne(signals, rows, inst, opts, cols) {
  if (!cols || typeof Worker !== 'function') return null;
  const calls = new Map();
  const w = started(cols, inst, opts, calls);
  if (!w) return null;
  try {
    const out = await new Promise((resolve, reject) => {
      calls.set(1, { resolve, reject, w });
      w.busy++;
      w.worker.postMessage({ op: 'walk', id: 1, signals }, blocksIn(signals));
    });
    for (const t of out.trades) Object.setPrototypeOf(t, Position.prototype);
    return out;
  } finally {
    w.worker.terminate();
  }
}
