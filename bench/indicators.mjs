// Every built-in indicator built with its defaults over 100000 hourly bars, against one bare loop
// computing a moving average of 20 over the same closes (the closes taken out beforehand, into a
// typed array; no conversion either way). Goal: the median kind within 5x of that pass. The slowest
// kinds are timed again at 200000 bars, to show how they grow. Before any ratio is printed, the
// catalogue's own SMA is checked to draw the values of the bare loop.
// Each figure is the best of ROUNDS runs, since the machine is shared.
// Run: node bench/indicators.mjs
import * as I from '../web/indicators.js';
import { fixtureBars } from '../tests/web/indicators_fixture.mjs';

const BARS = Number(process.env.IND_BARS) || 100000;
const ROUNDS = Number(process.env.IND_ROUNDS) || 5;
const GOAL = 5;
const SLOWEST = 5;

function best(fn) {
  let t = Infinity, out;
  for (let r = 0; r < ROUNDS; r++) {
    const a = process.hrtime.bigint();
    out = fn();
    const ms = Number(process.hrtime.bigint() - a) / 1e6;
    if (ms < t) t = ms;
  }
  return { ms: t, out };
}

// The unit: one running sum over a typed column, the least a moving average can cost.
function bareSma(closes, n) {
  const out = new Float64Array(closes.length);
  let sum = 0;
  for (let i = 0; i < closes.length; i++) {
    sum += closes[i];
    if (i >= n) sum -= closes[i - n];
    out[i] = i >= n - 1 ? sum / n : NaN;
  }
  return out;
}

function timeKinds(bars, kinds) {
  const closes = Float64Array.from(bars, (b) => b.c);
  // Warm both up before timing, so neither pays for the compiler alone.
  for (let r = 0; r < 3; r++) bareSma(closes, 20);
  const base = best(() => bareSma(closes, 20));
  const own = I.CATALOGUE.sma.build(bars, { period: 20 }).lines[0].values;
  const differs = (v, w) => (v === null || v === undefined || Number.isNaN(v) ? !Number.isNaN(w) : !(Math.abs(v - w) <= 1e-9 * Math.max(1, Math.abs(w))));
  if (own.length !== base.out.length || own.some((v, i) => differs(v, base.out[i]))) throw new Error('the catalogue SMA does not match the bare loop');
  const rows = [];
  for (const kind of kinds) {
    const def = I.CATALOGUE[kind], p = I.defaultsFor(kind);
    def.build(bars, p);
    const { ms } = best(() => def.build(bars, p));
    rows.push({ kind, ms, ratio: ms / base.ms });
  }
  return { base: base.ms, rows };
}

const bars = fixtureBars(BARS);
const { base, rows } = timeKinds(bars, Object.keys(I.CATALOGUE));
rows.sort((a, b) => a.ratio - b.ratio);
console.log(`indicators: bare moving-average loop of 20 over ${BARS} closes: ${base.toFixed(3)} ms (best of ${ROUNDS})`);
for (const r of rows) console.log(`indicators: ${r.kind.padEnd(12)} ${r.ms.toFixed(2).padStart(8)} ms  ${r.ratio.toFixed(1).padStart(6)}x`);
const median = rows[Math.floor((rows.length - 1) / 2)];
console.log(`indicators: median kind ${median.kind} at ${median.ratio.toFixed(2)}x of the bare loop (goal: within ${GOAL}x) ${median.ratio <= GOAL ? 'met' : 'MISSED'}`);

const slow = rows.slice(-SLOWEST).map((r) => r.kind);
const twice = fixtureBars(BARS * 2);
const again = timeKinds(twice, slow);
console.log(`indicators: bare moving-average loop of 20 over ${BARS * 2} closes: ${again.base.toFixed(3)} ms`);
for (const r of again.rows) {
  const before = rows.find((x) => x.kind === r.kind);
  console.log(`indicators: slowest ${r.kind.padEnd(12)} over ${BARS * 2} bars: ${r.ms.toFixed(2)} ms, ${r.ratio.toFixed(1)}x of the bare loop (${(r.ms / before.ms).toFixed(2)}x its time at ${BARS})`);
}
