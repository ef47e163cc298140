// Every built-in indicator built with its defaults over 100000 hourly bars, against one bare loop
// computing a moving average of 20 over the same closes (the closes taken out beforehand, into a
// typed array; no conversion either way). Goal: the median kind within 5x of that pass. The slowest
// kinds are timed again at 200000 bars, to show how they grow. Before any ratio is printed, the
// catalogue's own SMA is checked to draw the values of the bare loop.
// Each figure is the best of ROUNDS runs, since the machine is shared.
// Then every kind beside the base's over ordinary bars (IND_BASE, default main): equal drawings first.
// Run: node bench/indicators.mjs
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { isDeepStrictEqual } from 'node:util';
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

// ---- beside the base (IND_BASE, default main, its web/ copied out of git), before anything here
// is built: every kind drawn over the same bars with volume throughout (ordinary data) must draw
// what the base draws, value for value, before its time is set beside the base's; the first build
// of each (cold, as a person placing it waits for it) and the best of ROUNDS after.
const BASE_REF = process.env.IND_BASE || 'main';
const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
let old = null;
try {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelorin-base-'));
  const tar = execFileSync('git', ['archive', '--format=tar', BASE_REF, 'web'], { cwd: repo, maxBuffer: 1 << 28 });
  execFileSync('tar', ['-x', '-C', dir], { input: tar });
  old = await import(pathToFileURL(path.join(dir, 'web', 'indicators.js')).href);
} catch (err) {
  console.log(`indicators: the base ${BASE_REF} could not be loaded: ${err.message}`);
}
if (old) {
  const commit = execFileSync('git', ['rev-parse', '--short', BASE_REF], { cwd: repo }).toString().trim();
  const ordinary = fixtureBars(BARS).map((b) => (b.v > 0 ? b : { ...b, v: 500 }));
  const timed = (mod, kind) => {
    const def = mod.CATALOGUE[kind], p = mod.defaultsFor(kind);
    const a = process.hrtime.bigint();
    const out = def.build(ordinary, p);
    const cold = Number(process.hrtime.bigint() - a) / 1e6;
    return { out, cold, warm: best(() => def.build(ordinary, p)).ms };
  };
  // Where a window's terms are all zero (an oscillator's side without a move in it) ours reads the
  // exact 0 or 100 and the base what its running sums left over: such a kind is timed as drawing the
  // same, and its windows of zeros are counted apart. Any other difference is a miss.
  const zeros = (a, b) => {
    if (!a || !b || typeof a !== 'object') return null;
    if (Array.isArray(a) && a.length === b.length && a.every((v) => v === null || typeof v === 'number')) {
      let n = 0, worst = 0;
      for (let i = 0; i < a.length; i++) {
        if (a[i] === b[i]) continue;
        if (!(a[i] === 0 || a[i] === 100) || typeof b[i] !== 'number') return null;
        n++;
        worst = Math.max(worst, Math.abs(a[i] - b[i]));
      }
      return { n, worst };
    }
    const keys = Object.keys(a);
    if (!isDeepStrictEqual(keys, Object.keys(b))) return null;
    const all = { n: 0, worst: 0 };
    for (const k of keys) {
      if (isDeepStrictEqual(a[k], b[k])) continue;
      const z = zeros(a[k], b[k]);
      if (!z) return null;
      all.n += z.n;
      all.worst = Math.max(all.worst, z.worst);
    }
    return all;
  };
  let coldOurs = 0, coldBase = 0, warmOurs = 0, warmBase = 0, same = 0, turn = 0;
  const differ = [], atZeros = [];
  for (const kind of Object.keys(I.CATALOGUE)) {
    if (!old.CATALOGUE[kind]) { differ.push(kind + ' (not in the base)'); continue; }
    // each first built cold, the two in turns so that neither always goes first
    const flip = (++turn) % 2 === 0;
    const theirs0 = flip ? timed(old, kind) : null, ours = timed(I, kind), theirs = theirs0 || timed(old, kind);
    if (!isDeepStrictEqual(ours.out, theirs.out)) {
      const z = zeros(ours.out, theirs.out);
      if (!z) { differ.push(kind); continue; }
      atZeros.push(`${kind} (${z.n} windows, the base off by at most ${z.worst.toExponential(1)})`);
    } else same++;
    coldOurs += ours.cold; coldBase += theirs.cold; warmOurs += ours.warm; warmBase += theirs.warm;
  }
  console.log(`indicators: beside the base ${BASE_REF} (${commit}) over ${BARS} bars with volume throughout: ${same} of ${Object.keys(I.CATALOGUE).length} kinds draw the same values`
    + (atZeros.length ? `; ${atZeros.length} the same but at windows of zeros, exact here: ${atZeros.join(', ')}` : '')
    + (differ.length ? `; MISSED, they differ: ${differ.join(', ')}` : ''));
  console.log(`indicators: those kinds, first build each: ours ${coldOurs.toFixed(1)} ms, base ${coldBase.toFixed(1)} ms, ${(coldOurs / coldBase).toFixed(2)}x`);
  console.log(`indicators: those kinds, best of ${ROUNDS} each: ours ${warmOurs.toFixed(1)} ms, base ${warmBase.toFixed(1)} ms, ${(warmOurs / warmBase).toFixed(2)}x`);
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

