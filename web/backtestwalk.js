// The page's side of the back-test worker: one back-test walked and figured off the page, its
// trades arriving in pieces and made positions again as each comes. Null where no worker can take
// it, and the caller walks it on the page.
import { at } from './data.js';
import * as log from './log.js';
import { Position } from './sim_records.js';

export const WORKER = 'backtest-worker.js';
const STOPPED = 'the back-test worker stopped';

// The `BacktestResult` of the signals over the rows of `cols` (the rows' columns).
export async function walkAway(signals, cols, inst, opts, params) {
  if (!cols || typeof Worker !== 'function') return null;
  let worker;
  try {
    worker = new Worker(at('/' + WORKER), { type: 'module', name: 'backtest' });
  } catch (err) {
    log.failed('lab', 'the back-test worker did not start', err);
    return null;
  }
  try {
    return await new Promise((resolve, reject) => {
      let head = null, count = 0;
      const trades = [];
      worker.addEventListener('message', (event) => {
        const m = event.data;
        if (!m || typeof m !== 'object') return;
        if (m.error !== undefined) { reject(new Error(m.error)); return; }
        if (m.head) { head = m.head; count = m.count; }
        if (Array.isArray(m.trades)) for (const t of m.trades) trades.push(Object.setPrototypeOf(t, Position.prototype));
        if (head && trades.length >= count) resolve({ ...head, trades });
      });
      worker.addEventListener('error', (event) => {
        event.preventDefault();
        reject(new Error(typeof event.message === 'string' && event.message ? event.message : STOPPED));
      });
      // the columns are copied, so that the page's own stay whole for the next run
      const sent = { t: cols.t, o: cols.o, h: cols.h, l: cols.l, c: cols.c, sp: cols.sp, lo: cols.lo, hi: cols.hi };
      worker.postMessage({ op: 'run', id: 1, cols: sent, signals, inst, opts, params: { ...(params || {}) } });
    });
  } finally {
    worker.terminate();
  }
}
