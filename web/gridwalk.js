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

function started(cols, inst, opts, calls) {
  let worker;
  try {
    worker = new Worker(at('/' + WORKER), { type: 'module', name: 'grid' });
  } catch (err) {
    log.failed('lab', 'a grid worker did not start', err);
    return null;
  }
  const w = { worker, busy: 0, broken: null };
  worker.addEventListener('message', (event) => {
    const m = event.data;
    const c = m && calls.get(m.id);
    if (!c) return;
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
  // copies, so that the page's own columns stay whole
  const sent = { t: cols.t.slice(), o: cols.o.slice(), h: cols.h.slice(), l: cols.l.slice(), c: cols.c.slice(), sp: cols.sp.slice() };
  try {
    worker.postMessage({ op: 'rows', cols: sent, inst, opts }, Object.values(sent).map((a) => a.buffer));
  } catch (err) {
    worker.terminate();
    log.failed('lab', 'a grid worker could not be given the rows', err);
    return null;
  }
  return w;
}

// The buffers of the rules' blocks of numbers, each once.
function blocksIn(signals) {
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

export async function walkCells(rows, cols, inst, opts, { score, minTrades }, cores = globalThis.navigator?.hardwareConcurrency) {
  if (!cols || typeof Worker !== 'function') return null;
  const calls = new Map();
  const workers = [];
  for (let k = workersFor(cores); k > 0; k--) {
    // one worker a task, so that starting them is no long task of the page's
    if (workers.length) await new Promise((resolve) => { setTimeout(resolve, 0); });
    const w = started(cols, inst, opts, calls);
    if (!w) break;
    workers.push(w);
  }
  if (!workers.length) {
    log.failed('lab', 'no grid worker started; the cells are walked on the page', new Error(STOPPED));
    return null;
  }
  let next = 1;
  return {
    // two cells per worker: one walked, the next on its way
    width: workers.length * 2,
    walk: (signals, params) => new Promise((resolve, reject) => {
      let w = null;
      for (const x of workers) if (!x.broken && (!w || x.busy < w.busy)) w = x;
      if (!w) { reject(workers[0].broken); return; }
      const id = next++;
      calls.set(id, { resolve, reject, w });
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
      for (const w of workers) w.worker.terminate();
      const left = [...calls.values()];
      calls.clear();
      for (const c of left) c.reject(new Error(STOPPED));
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
