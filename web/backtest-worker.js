// The worker the lab's back-tests are walked and figured in: our own walk only, never a person's
// code (their rule has made its signals in the sandbox before they arrive here). It is given a set
// of rows as columns once ("rows"), then, for each back-test, the signals and the settings ("run"),
// and answers the result in pieces: the trades, as columns (or a piece at a time), so that reading
// no one message is a long task of the page's, then the walk's figures, the summary, the curve and
// the distribution. An error answers the error.
import * as bt from './backtest.js';
import { tradeColumns, blocksOf, TRADES_A_TASK } from './backtest_trades.js';

let set = 0, rows = [], cols = null;

self.addEventListener('message', (event) => {
  const m = event.data;
  if (!m || typeof m !== 'object') return;
  if (m.op === 'rows') {
    const c = m.cols, n = c.t.length;
    rows = new Array(n);
    for (let i = 0; i < n; i++) {
      const row = { t: c.t[i], o: c.o[i], h: c.h[i], l: c.l[i], c: c.c[i] };
      if (!Number.isNaN(c.sp[i])) row.sp = c.sp[i];
      rows[i] = row;
    }
    // the page's columns are the rows' own (`rowColumns` of them): taken as they come
    cols = { rows, t: c.t, o: c.o, h: c.h, l: c.l, c: c.c, sp: c.sp, lo: c.lo, hi: c.hi };
    set = m.set;
    return;
  }
  if (m.op !== 'run') return;
  try {
    if (m.set !== set) throw new Error('the back-test worker was not given those rows');
    const inst = m.inst || {}, opts = m.opts || {};
    // Each run is one walk of the columns, not a search's: the quotes' index is not made for it.
    // The blocks' extremes are kept.
    const once = { rows, t: cols.t, o: cols.o, h: cols.h, l: cols.l, c: cols.c, sp: cols.sp, lo: cols.lo, hi: cols.hi, blocks: cols.blocks };
    const w = bt.quickWalk(m.signals, rows, inst, opts, once) || bt.walk(m.signals, rows, inst, opts);
    if (once.blocks) cols.blocks = once.blocks;
    // the trades first, as columns where they have the account's shape, else a piece at a time:
    // the page makes them while the figures are made here
    const tc = tradeColumns(w.trades);
    if (tc) self.postMessage({ id: m.id, columns: tc }, blocksOf(tc));
    else for (let k = 0; k < w.trades.length; k += TRADES_A_TASK) self.postMessage({ id: m.id, trades: w.trades.slice(k, k + TRADES_A_TASK) });
    const { trades, ...head } = bt.figured(w, m.params, opts);
    self.postMessage({ id: m.id, head, count: trades.length });
  } catch (e) {
    self.postMessage({ id: m.id, error: String(e && e.message ? e.message : e) });
  }
});
