// The page's side of the grid worker: one worker per grid search, given the rows once as columns,
// then each cell's signals, and answering each cell's row. The person's rule never runs here or
// there: it makes its signals in the sandbox, and only those plain signals are sent on. Without a
// worker (or rows the columns cannot hold) the search walks its cells on the page as before.
import { at } from './data.js';
import * as log from './log.js';

export const WORKER = 'grid-worker.js';
const STOPPED = 'the grid worker stopped';

export async function walkCells(rows, cols, inst, opts, { score, minTrades }) {
  if (!cols || typeof Worker !== 'function') return null;
  let worker;
  try {
    worker = new Worker(at('/' + WORKER), { type: 'module', name: 'grid' });
  } catch (err) {
    log.failed('lab', 'the grid worker did not start; the cells are walked on the page', err);
    return null;
  }
  const calls = new Map();
  let next = 1, broken = null;
  const fail = (err) => {
    broken = err;
    for (const c of calls.values()) c.reject(err);
    calls.clear();
  };
  worker.addEventListener('message', (event) => {
    const m = event.data;
    const c = m && calls.get(m.id);
    if (!c) return;
    calls.delete(m.id);
    if (m.error !== undefined) c.reject(new Error(m.error));
    else c.resolve(m.row);
  });
  worker.addEventListener('error', (event) => {
    event.preventDefault();
    fail(new Error(typeof event.message === 'string' && event.message ? event.message : STOPPED));
  });
  // copies, so that the page's own columns stay whole
  const sent = { t: cols.t.slice(), o: cols.o.slice(), h: cols.h.slice(), l: cols.l.slice(), c: cols.c.slice(), sp: cols.sp.slice() };
  try {
    worker.postMessage({ op: 'rows', cols: sent, inst, opts }, Object.values(sent).map((a) => a.buffer));
  } catch (err) {
    worker.terminate();
    log.failed('lab', 'the grid worker could not be given the rows; the cells are walked on the page', err);
    return null;
  }
  return {
    walk: (signals, params) => new Promise((resolve, reject) => {
      if (broken) { reject(broken); return; }
      const id = next++;
      calls.set(id, { resolve, reject });
      try {
        worker.postMessage({ op: 'cell', id, signals, params, minTrades, score });
      } catch (err) {
        calls.delete(id);
        reject(err);
      }
    }),
    done: () => {
      worker.terminate();
      fail(new Error(STOPPED));
    },
  };
}
