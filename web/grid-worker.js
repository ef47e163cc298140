// The worker a grid search's cells, and a single back-test's walk, are walked in: our own walk only,
// never a person's code (their rule has made its signals in the sandbox before they arrive here).
// The rows come once as columns; each cell brings its signals and answers the row the table shows,
// a walk its whole result, or the walk's error.
import * as bt from './backtest.js';

let rows = [], cols = null, inst = {}, opts = {};

self.addEventListener('message', (event) => {
  const m = event.data;
  if (!m || typeof m !== 'object') return;
  if (m.op === 'rows') {
    const c = m.cols;
    const n = c.t.length;
    rows = new Array(n);
    for (let i = 0; i < n; i++) {
      const r = { t: c.t[i], o: c.o[i], h: c.h[i], l: c.l[i], c: c.c[i] };
      if (!Number.isNaN(c.sp[i])) r.sp = c.sp[i];
      rows[i] = r;
    }
    cols = bt.rowColumns(rows);
    inst = m.inst || {};
    opts = m.opts || {};
    return;
  }
  // a later search over the same rows: only its terms are new
  if (m.op === 'terms') {
    inst = m.inst || {};
    opts = m.opts || {};
    return;
  }
  if (m.op === 'walk') {
    try {
      self.postMessage({ id: m.id, row: bt.quickWalk(m.signals, rows, inst, opts, cols) || bt.walk(m.signals, rows, inst, opts) });
    } catch (e) {
      self.postMessage({ id: m.id, error: String(e && e.message ? e.message : e) });
    }
    return;
  }
  if (m.op === 'cell') {
    try {
      const scorer = (bt.SCORES[m.score] || bt.SCORES.recovery).of;
      self.postMessage({ id: m.id, row: bt.cellRow(m.signals, rows, inst, opts, m.params, m.minTrades, scorer, cols) });
    } catch (e) {
      self.postMessage({ id: m.id, error: String(e && e.message ? e.message : e) });
    }
  }
});
