// Account.step over 500000 minutes with 0, 10 and 100 open positions: steps per second and the heap
// at the end. Goal: 500000 minutes with 100 positions in under 2 s. The positions open one every
// 50 minutes at the start (all 100 are open after 5000 minutes) and stay open to the end. Run: node --expose-gc bench/sim_step.mjs
import * as sim from '../web/sim.js';

const MINUTES = Number(process.env.SIM_MINUTES) || 500000;
const GOAL_S = 2;
const EURUSD = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, contract: 100000, has_spread: true };
const T0 = Date.UTC(2015, 0, 5) / 1000;

// A seeded random walk of minute bars, made before the clock starts.
function bars(n, drift = 0) {
  let seed = 12345;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
  const out = new Array(n);
  let c = 110000;
  for (let i = 0; i < n; i++) {
    const o = c;
    c = Math.max(50000, o + drift + Math.round((rnd() - 0.5) * 40));
    const h = Math.max(o, c) + Math.round(rnd() * 10), l = Math.min(o, c) - Math.round(rnd() * 10);
    out[i] = { t: T0 + i * 60, o, h, l, c, sp: 8 + Math.round(rnd() * 4), v: 1 };
  }
  return out;
}

function run(positions, list) {
  const acc = new sim.Account(EURUSD, { balance: 1e9, leverage: 500, swapLong: -2, swapShort: 0.5 });
  // the positions open one every 50 minutes over the first part of the run, at different prices
  const every = 50;
  acc.quoteFrom(list[0]);
  globalThis.gc?.();
  const t = process.hrtime.bigint();
  for (let i = 1; i < list.length; i++) {
    if (i % every === 0 && acc.open.length < positions) {
      const k = acc.open.length;
      const p = acc.market(k % 2 ? -1 : 1, 0.1, 0, 0, k % 3 === 0 ? 1e6 : 0);
      acc.modify(p, { sl: p.side > 0 ? 1000 : 10000000 });
    }
    acc.step(list[i]);
  }
  if (acc.open.length !== positions) throw new Error('could not open the positions');
  const s = Number(process.hrtime.bigint() - t) / 1e9;
  globalThis.gc?.();
  const heap = process.memoryUsage().heapUsed / 1048576;
  let rows = 0;
  for (const p of acc.open) rows = Math.max(rows, p.hist.length);
  return { positions, s, perSecond: (list.length - 1) / s, heap, rows, curve: acc.equityCurve.length, open: acc.open.length };
}

const list = bars(MINUTES + 1);
globalThis.gc?.();
console.log(`the ${MINUTES + 1} bars alone: heap ${(process.memoryUsage().heapUsed / 1048576).toFixed(1)} MiB`);
const show = (label, r, goal) => {
  const ratio = goal ? `  goal ${GOAL_S} s: ${(r.s / GOAL_S).toFixed(2)} of it` : '';
  console.log(`${label}: ${MINUTES} minutes in ${r.s.toFixed(3)} s, ${Math.round(r.perSecond)} steps/s, heap ${r.heap.toFixed(1)} MiB, most history rows ${r.rows} (bound 4000), curve ${r.curve} points (bound 20000), still open ${r.open}${ratio}`);
  if (r.rows > 4001 || r.curve > sim.MOST_EQUITY_POINTS) console.log('  BOUND BROKEN');
};
for (const n of [0, 10, 100]) show(`${String(n).padStart(3)} positions`, run(n, list), n === 100);
// the worst case for the walk: a market moving one way, so every minute brings new excursions
show('100 positions, one-way market', run(100, bars(MINUTES + 1, 3)), false);
