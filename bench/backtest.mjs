// The back-test walk over 1 million minutes of a moving-average cross (20 over 50, both sides,
// reversing), in trades per second and wall time, against one plain pass over the columns that
// computes the same two averages (goal: within 5x of that pass). Then the 3000-cell grid search over
// 200000 rows and the walk forward in 5 windows, each as a multiple of one back-test of the same
// rows. The averages the strategy builds are checked against the plain pass before any ratio is
// printed. Each figure is the best of ROUNDS runs, since the machine is shared.
// Run: node bench/backtest.mjs   (BT_MINUTES, BT_GRID_ROWS, BT_ROUNDS change the sizes)
import * as bt from '../web/backtest.js';

const MINUTES = Number(process.env.BT_MINUTES) || 1000000;
const GRID_ROWS = Number(process.env.BT_GRID_ROWS) || 200000;
const ROUNDS = Number(process.env.BT_ROUNDS) || 3;
const GOAL = 5;
const EURUSD = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, contract: 100000, has_spread: true };
const T0 = Date.UTC(2015, 0, 5) / 1000;

function rows(n) {
  let seed = 12345;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
  const out = new Array(n);
  let c = 110000;
  for (let i = 0; i < n; i++) {
    const o = c;
    c = Math.max(50000, o + Math.round((rnd() - 0.5) * 40));
    out[i] = { t: T0 + i * 60, o, h: Math.max(o, c) + Math.round(rnd() * 10), l: Math.min(o, c) - Math.round(rnd() * 10), c, sp: 8, v: 1 };
  }
  return out;
}

function sma(close, n) {
  const out = new Float64Array(close.length).fill(NaN);
  let sum = 0;
  for (let i = 0; i < close.length; i++) {
    sum += close[i];
    if (i >= n) sum -= close[i - n];
    if (i >= n - 1) out[i] = sum / n;
  }
  return out;
}

const CROSS = {
  key: 'ma-cross', label: 'MA cross',
  params: [{ key: 'fast', value: 20, min: 2, max: 400 }, { key: 'slow', value: 50, min: 3, max: 800 }],
  build(rs, p) {
    const close = rs.map((r) => r.c);
    const f = sma(close, p.fast), s = sma(close, p.slow);
    const up = new Array(rs.length).fill(0), down = new Array(rs.length).fill(0);
    for (let i = 1; i < rs.length; i++) {
      if (f[i - 1] <= s[i - 1] && f[i] > s[i]) up[i] = 1;
      else if (f[i - 1] >= s[i - 1] && f[i] < s[i]) down[i] = 1;
    }
    CROSS.last = { f, s };
    return { entries: [{ id: 'L', dir: 1, when: up }, { id: 'S', dir: -1, when: down }] };
  },
};

// The peer: one pass over the columns, the same two averages.
function plainPass(rs) {
  const n = rs.length, f = new Float64Array(n).fill(NaN), s = new Float64Array(n).fill(NaN);
  let a = 0, b = 0;
  for (let i = 0; i < n; i++) {
    const c = rs[i].c;
    a += c; b += c;
    if (i >= 20) a -= rs[i - 20].c;
    if (i >= 50) b -= rs[i - 50].c;
    if (i >= 19) f[i] = a / 20;
    if (i >= 49) s[i] = b / 50;
  }
  return { f, s };
}

function best(fn) {
  let most = Infinity, out;
  for (let r = 0; r < ROUNDS; r++) {
    const t = process.hrtime.bigint();
    out = fn();
    const s = Number(process.hrtime.bigint() - t) / 1e9;
    if (s < most) most = s;
  }
  return { s: most, out };
}
async function bestAsync(fn, rounds = ROUNDS) {
  let most = Infinity, out;
  for (let r = 0; r < rounds; r++) {
    const t = process.hrtime.bigint();
    out = await fn();
    const s = Number(process.hrtime.bigint() - t) / 1e9;
    if (s < most) most = s;
  }
  return { s: most, out };
}

function same(a, b) {
  for (let i = 0; i < a.length; i++) {
    if (Number.isNaN(a[i]) !== Number.isNaN(b[i])) return false;
    if (!Number.isNaN(a[i]) && Math.abs(a[i] - b[i]) > 1e-6) return false;
  }
  return true;
}

const big = rows(MINUTES);
const params = { fast: 20, slow: 50 };
const ours = best(() => bt.backtest(CROSS, params, big, EURUSD, { lots: 0.1 }));
const peer = best(() => plainPass(big));
if (!same(CROSS.last.f, peer.out.f) || !same(CROSS.last.s, peer.out.s)) throw new Error('the strategy\'s averages differ from the plain pass');
const trades = ours.out.trades.length;
const ratio = ours.s / peer.s;
console.log(`MA cross over ${MINUTES} minutes: ${trades} trades in ${ours.s.toFixed(3)} s (${Math.round(trades / ours.s)} trades/s, ${Math.round(MINUTES / ours.s)} rows/s)`);
console.log(`plain column pass, same two averages: ${peer.s.toFixed(4)} s; the back-test takes ${ratio.toFixed(1)}x (goal ${GOAL}x: ${ratio <= GOAL ? 'met' : 'MISSED'})`);

const mid = big.slice(0, GRID_ROWS);
const one = best(() => bt.backtest(CROSS, params, mid, EURUSD, {}));
const sweeps = { fast: { from: 5, to: 64, step: 1 }, slow: { from: 70, to: 119, step: 1 } };
if (bt.gridSize(sweeps) !== bt.CAP) throw new Error('the grid is not the cap');
const grid = await bestAsync(() => bt.optimise(CROSS, params, sweeps, mid, EURUSD, {}, { minTrades: 1 }), 1);
if (grid.out.tested !== bt.CAP) throw new Error('the grid did not run every cell');
console.log(`one back-test over ${GRID_ROWS} rows: ${one.s.toFixed(3)} s`);
console.log(`grid search of ${grid.out.tested} cells over ${GRID_ROWS} rows: ${grid.s.toFixed(1)} s = ${(grid.s / one.s).toFixed(0)}x one back-test (${(grid.s / one.s / bt.CAP).toFixed(2)}x per cell)`);
const wfSweeps = { fast: { from: 10, to: 30, step: 10 }, slow: { from: 40, to: 80, step: 20 } };
const wf = await bestAsync(() => bt.walkForward(CROSS, params, wfSweeps, mid, EURUSD, {}, { windows: 5, minTrades: 1 }));
console.log(`walk forward, 5 windows, ${bt.gridSize(wfSweeps)} cells each, over ${GRID_ROWS} rows: ${wf.s.toFixed(2)} s = ${(wf.s / one.s).toFixed(1)}x one back-test (${wf.out.windows} windows, ${wf.out.trades.length} test trades)`);
