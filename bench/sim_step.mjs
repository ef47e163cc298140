// Account.step over 500000 minutes with 0, 10 and 100 open positions: steps per second and the heap
// at the end. Goal: 500000 minutes with 100 positions in under 2 s both in a random walk and in a
// market moving one way (where every minute moves every excursion and writes a history row), the
// one-way market no more than 2x the random one. The positions open one every 50 minutes at the
// start (all 100 are open after 5000 minutes) and stay open to the end. Before the ratio is printed,
// the walk with its shortcuts is checked against the plain walk (every position at every quote) on
// the first minutes of both markets. Then 100 buys with trailing stops of four sizes, reopened every
// 50 minutes as their trails take them out: in the one-way market every minute tightens every
// trail; the one-way walk no more than 2x the random one. Each figure is the best of ROUNDS runs, since the machine is
// shared. Run: node --expose-gc bench/sim_step.mjs
import * as sim from '../web/sim.js';

const MINUTES = Number(process.env.SIM_MINUTES) || 500000;
const GOAL_S = 2;
const ROUNDS = Number(process.env.SIM_ROUNDS) || 3;
const CHECKED = Math.min(MINUTES, 30000);
const EURUSD = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, contract: 100000, has_spread: true };
const T0 = Date.UTC(2015, 0, 5) / 1000;

// A seeded random walk of minute bars, made before the clock starts.
function bars(n, drift = 0) {
  let seed = 12345;
  const rnd = () => ((seed = (Math.imul(seed, 1103515245) + 12345) & 0x7fffffff) / 0x7fffffff);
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

// trails: the positions are buys with trailing stops of four sizes instead, so a rising market
// tightens every trail every minute and takes some out and back in.
const TRAILS = [60, 120, 250, 500];
function run(positions, list, plain = false, trails = false) {
  sim.resetTickets();
  const acc = new sim.Account(EURUSD, { balance: 1e9, leverage: 500, swapLong: -2, swapShort: 0.5 });
  acc._plainWalk = plain;
  // the positions open one every 50 minutes over the first part of the run, at different prices
  const every = 50;
  acc.quoteFrom(list[0]);
  globalThis.gc?.();
  const t = process.hrtime.bigint();
  for (let i = 1; i < list.length; i++) {
    if (i % every === 0 && acc.open.length < positions) {
      const k = acc.open.length;
      if (trails) acc.market(1, 0.1, 0, 0, TRAILS[k % TRAILS.length]);
      else {
        const p = acc.market(k % 2 ? -1 : 1, 0.1, 0, 0, k % 3 === 0 ? 1e6 : 0);
        acc.modify(p, { sl: p.side > 0 ? 1000 : 10000000 });
      }
    }
    acc.step(list[i]);
  }
  if (!trails && acc.open.length !== positions) throw new Error('could not open the positions');
  const s = Number(process.hrtime.bigint() - t) / 1e9;
  globalThis.gc?.();
  const heap = process.memoryUsage().heapUsed / 1048576;
  let rows = 0;
  for (const p of acc.open) rows = Math.max(rows, p.hist.length);
  return { positions, s, perSecond: (list.length - 1) / s, heap, rows, curve: acc.equityCurve.length, open: acc.open.length, closed: acc.closed.length, acc };
}

// What the account holds at the end, in its saved form: every position's levels, excursions, charges
// and level history, the balance and the equity curve. The shortcuts sum money in another order, so
// figures agree to a relative 1e-7, as the model test asks; the run mark is drawn at random for
// every account and left out.
function differs(a, b, path = '') {
  if (typeof a === 'number' && typeof b === 'number') {
    return a === b || Math.abs(a - b) <= 1e-7 * Math.max(1, Math.abs(a), Math.abs(b)) ? '' : `${path}: ${a} vs ${b}`;
  }
  if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') return a === b ? '' : `${path}: ${a} vs ${b}`;
  const ka = Object.keys(a).filter((k) => k !== 'run'), kb = Object.keys(b).filter((k) => k !== 'run');
  if (ka.join() !== kb.join()) return `${path}: keys ${ka} vs ${kb}`;
  for (const k of ka) { const d = differs(a[k], b[k], `${path}.${k}`); if (d) return d; }
  return '';
}
const best = (positions, list, trails = false) => {
  let out = null;
  for (let k = 0; k < ROUNDS; k++) { const r = run(positions, list, false, trails); if (!out || r.s < out.s) out = r; }
  return out;
};

const list = bars(MINUTES + 1);
const trend = bars(MINUTES + 1, 3);
for (const trails of [false, true]) {
  for (const [name, l] of [['random walk', list], ['one-way market', trend]]) {
    const part = l.slice(0, CHECKED + 1);
    const d = differs(run(100, part, false, trails).acc.serialise(), run(100, part, true, trails).acc.serialise());
    if (d) {
      console.log(`MISMATCH: the walk with shortcuts and the plain walk disagree on the ${name}${trails ? ' with trails' : ''} at ${d}`);
      process.exit(1);
    }
  }
}
console.log(`the walk with shortcuts and the plain walk agree on the first ${CHECKED} minutes of both markets (100 positions, with and without trails)`);
globalThis.gc?.();
console.log(`the ${MINUTES + 1} bars alone: heap ${(process.memoryUsage().heapUsed / 1048576).toFixed(1)} MiB`);
const show = (label, r, goal) => {
  const ratio = goal ? `  goal ${GOAL_S} s: ${(r.s / GOAL_S).toFixed(2)} of it${r.s > GOAL_S ? ' (MISSED)' : ''}` : '';
  console.log(`${label}: ${MINUTES} minutes in ${r.s.toFixed(3)} s, ${Math.round(r.perSecond)} steps/s, heap ${r.heap.toFixed(1)} MiB, most history rows ${r.rows} (bound 4000), curve ${r.curve} points (bound 20000), still open ${r.open}${ratio}`);
  if (r.rows > 4001 || r.curve > sim.MOST_EQUITY_POINTS) console.log('  BOUND BROKEN');
};
for (const n of [0, 10]) show(`${String(n).padStart(3)} positions`, best(n, list), false);
const r = best(100, list);
show('100 positions, random walk', r, true);
// the worst case for the walk: a market moving one way, so every minute brings new excursions
const w = best(100, trend);
show('100 positions, one-way market', w, true);
const k = w.s / r.s;
console.log(`one-way market / random walk: ${k.toFixed(2)}x (goal at most 2x${k > 2 ? ', MISSED' : ''})`);
// trailing stops: every minute of the one-way market tightens every trail
const tr = best(100, list, true);
show('100 trailing buys, random walk', tr, false);
const tw = best(100, trend, true);
show('100 trailing buys, one-way market', tw, false);
console.log(`  closed by their trails: ${tr.closed} in the random walk, ${tw.closed} in the one-way market`);
const kt = tw.s / tr.s;
console.log(`trail walk, one-way ÷ random: ${kt.toFixed(2)}x (goal at most 2x${kt > 2 ? ', MISSED' : ''})`);
