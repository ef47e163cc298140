// Every built-in indicator built with its defaults over 100000 hourly bars, against one `sma` pass
// of 20 over the same closes (the closes taken out beforehand). Goal: the median kind within 5x of
// that pass. The slowest kinds are timed again at 200000 bars, to show how they grow. Before any
// ratio is printed, the catalogue's own SMA is checked to draw exactly the values of the bare pass.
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

function timeKinds(bars, kinds) {
  const closes = bars.map((b) => b.c);
  // Warm both up before timing, so neither pays for the compiler alone.
  for (let r = 0; r < 3; r++) I.sma(closes, 20);
  const base = best(() => I.sma(closes, 20));
  const own = I.CATALOGUE.sma.build(bars, { period: 20 }).lines[0].values;
  if (own.length !== base.out.length || own.some((v, i) => v !== base.out[i])) throw new Error('the catalogue SMA does not match the bare pass');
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
console.log(`indicators: sma(20) over ${BARS} closes: ${base.toFixed(3)} ms (best of ${ROUNDS})`);
for (const r of rows) console.log(`indicators: ${r.kind.padEnd(12)} ${r.ms.toFixed(2).padStart(8)} ms  ${r.ratio.toFixed(1).padStart(6)}x`);
const median = rows[Math.floor((rows.length - 1) / 2)];
console.log(`indicators: median kind ${median.kind} at ${median.ratio.toFixed(2)}x of one sma pass (goal: within ${GOAL}x) ${median.ratio <= GOAL ? 'met' : 'MISSED'}`);

const slow = rows.slice(-SLOWEST).map((r) => r.kind);
const twice = fixtureBars(BARS * 2);
const again = timeKinds(twice, slow);
console.log(`indicators: sma(20) over ${BARS * 2} closes: ${again.base.toFixed(3)} ms`);
for (const r of again.rows) {
  const before = rows.find((x) => x.kind === r.kind);
  console.log(`indicators: slowest ${r.kind.padEnd(12)} over ${BARS * 2} bars: ${r.ms.toFixed(2)} ms, ${r.ratio.toFixed(1)}x of one sma pass (${(r.ms / before.ms).toFixed(2)}x its time at ${BARS})`);
}
