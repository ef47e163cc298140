// The worker one back-test of the lab is walked and figured in: our own walk only, never a person's
// code (their rule has made its signals in the sandbox before they arrive here). It is given the
// rows as columns, the signals and the settings, and answers the result in pieces: first the walk's
// figures, the summary, the curve and the distribution, then the trades a piece at a time, so that
// reading no one message is a long task of the page's. An error answers the error alone.
import * as bt from './backtest.js';

export const TRADES_A_PIECE = 2000;

self.addEventListener('message', (event) => {
  const m = event.data;
  if (!m || typeof m !== 'object' || m.op !== 'run') return;
  let r;
  try {
    const c = m.cols, n = c.t.length;
    const rows = new Array(n);
    for (let i = 0; i < n; i++) {
      const row = { t: c.t[i], o: c.o[i], h: c.h[i], l: c.l[i], c: c.c[i] };
      if (!Number.isNaN(c.sp[i])) row.sp = c.sp[i];
      rows[i] = row;
    }
    // the page's columns are the rows' own (`rowColumns` of them): taken as they come
    const cols = { rows, t: c.t, o: c.o, h: c.h, l: c.l, c: c.c, sp: c.sp, lo: c.lo, hi: c.hi };
    const inst = m.inst || {}, opts = m.opts || {};
    r = bt.figured(bt.quickWalk(m.signals, rows, inst, opts, cols) || bt.walk(m.signals, rows, inst, opts), m.params, opts);
  } catch (e) {
    self.postMessage({ id: m.id, error: String(e && e.message ? e.message : e) });
    return;
  }
  const { trades, ...head } = r;
  self.postMessage({ id: m.id, head, count: trades.length });
  for (let k = 0; k < trades.length; k += TRADES_A_PIECE) self.postMessage({ id: m.id, trades: trades.slice(k, k + TRADES_A_PIECE) });
});
