// The page's side of the back-test worker: one back-test walked and figured off the page, its
// trades arriving as columns (or in pieces) and made positions again a block a task. The worker is started on first
// use and kept while the lab runs, so that its walk is compiled already and the rows it was given
// stay with it: a set of rows' columns is handed over once, ahead of the walk where the caller can
// (`giveRows`, while the rule makes its signals). It is let go after IDLE_MS without a run, and
// when it fails. Null where no worker can take a back-test, and the caller walks it on the page.
import { at } from './data.js';
import * as log from './log.js';
import { Position } from './sim_records.js';
import { tradesFrom, TRADES_A_TASK } from './backtest_trades.js';
// the signals' blocks are the worker's once sent, as the grid's are: the rule hands them out once
import { blocksIn } from './gridwalk.js';

export const WORKER = 'backtest-worker.js';
export const IDLE_MS = 120000;
const STOPPED = 'the back-test worker stopped';

let held = null, nextId = 1, nextSet = 1;
const setOf = new WeakMap();

function workerNow() {
  if (held) return held;
  if (typeof Worker !== 'function') return null;
  let worker;
  try {
    worker = new Worker(at('/' + WORKER), { type: 'module', name: 'backtest' });
  } catch (err) {
    log.failed('lab', 'the back-test worker did not start', err);
    return null;
  }
  const h = { worker, calls: new Map(), set: 0, given: null, idle: null };
  worker.addEventListener('message', (event) => {
    const m = event.data;
    const c = m && typeof m === 'object' ? h.calls.get(m.id) : undefined;
    if (c) c.heard(m);
  });
  worker.addEventListener('error', (event) => {
    event.preventDefault();
    const why = new Error(typeof event.message === 'string' && event.message ? event.message : STOPPED);
    letGo(h);
    for (const c of h.calls.values()) c.reject(why);
    h.calls.clear();
  });
  held = h;
  idle(h);
  return h;
}

function idle(h) {
  clearTimeout(h.idle);
  h.idle = setTimeout(() => letGo(h), IDLE_MS);
  // under node, an idle worker's timer does not hold the process
  if (typeof h.idle === 'object' && typeof h.idle.unref === 'function') h.idle.unref();
}

// Starts the worker ahead of a back-test, so that its code is loaded while the bars are.
export function startWorker() {
  return workerNow() !== null;
}

function letGo(h) {
  if (held === h) held = null;
  clearTimeout(h.idle);
  h.worker.terminate();
}

const nextTask = () => new Promise((resolve) => { setTimeout(resolve, 0); });
const NAMES = ['t', 'o', 'h', 'l', 'c', 'sp', 'lo', 'hi'];

// Hands the rows' columns to the worker unless it holds them or is being given them. Answers
// whether it will hold them.
export function giveRows(cols) {
  const h = cols ? workerNow() : null;
  if (!h) return Promise.resolve(false);
  let n = setOf.get(cols);
  if (!n) setOf.set(cols, (n = nextSet++));
  if (h.set === n) return h.given;
  h.set = n;
  h.given = (async () => {
    // copies, moved: the page's own columns stay whole, and no copy is made while the page
    // waits; one column a task
    const sent = {};
    for (const k of NAMES) {
      sent[k] = cols[k].slice();
      await nextTask();
    }
    // let go meanwhile, or given other rows since: the caller walks on the page
    if (held !== h || h.set !== n) return false;
    try {
      h.worker.postMessage({ op: 'rows', set: n, cols: sent }, NAMES.map((k) => sent[k].buffer));
      return true;
    } catch (err) {
      log.failed('lab', 'the back-test worker could not be given the rows', err);
      letGo(h);
      return false;
    }
  })();
  return h.given;
}

// The `BacktestResult` of the signals over the rows of `cols` (the rows' columns).
export async function walkAway(signals, cols, inst, opts, params) {
  if (!(await giveRows(cols)) || !held) return null;
  const h = held;
  clearTimeout(h.idle);
  const id = nextId++;
  try {
    return await new Promise((resolve, reject) => {
      let head = null, count = 0, making = false, failed = false;
      const trades = [];
      const done = () => {
        if (!failed && head && !making && trades.length >= count) { h.calls.delete(id); resolve({ ...head, trades }); }
      };
      // the positions made again from the trades' columns, a block a task
      const make = async (tc) => {
        making = true;
        for (let k = 0; k < tc.n; k += TRADES_A_TASK) {
          for (const t of tradesFrom(tc, k, Math.min(tc.n, k + TRADES_A_TASK), Position.prototype)) trades.push(t);
          await nextTask();
        }
        making = false;
        done();
      };
      h.calls.set(id, {
        reject,
        heard: (m) => {
          if (m.error !== undefined) { failed = true; h.calls.delete(id); reject(new Error(m.error)); return; }
          if (m.head) { head = m.head; count = m.count; }
          if (m.columns) make(m.columns).catch((err) => { failed = true; h.calls.delete(id); reject(err); });
          if (Array.isArray(m.trades)) for (const t of m.trades) trades.push(Object.setPrototypeOf(t, Position.prototype));
          done();
        },
      });
      h.worker.postMessage({ op: 'run', id, set: setOf.get(cols), signals, inst, opts, params: { ...(params || {}) } }, blocksIn(signals));
    });
  } finally {
    if (held === h && !h.calls.size) idle(h);
  }
}
