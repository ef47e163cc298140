// The back-test walk over 1 million minutes of a moving-average cross (20 over 50, both sides,
// reversing), in trades per second and wall time, against a plain walk written here: the same two
// averages, the same crosses, and the same trades filled at the next open (goal: within 5x of it).
// The account is large enough never to refuse an entry, so every signal trades, and the trades of
// both are checked equal before any ratio is printed. Then the 3000-cell grid search over 200000 rows
// against what the same cells cost as full back-tests (timed over a sample of cells; goal: 30x),
// with a sample of cells checked to trade exactly as the full walk does; and the walk forward in 5
// windows as a multiple of one back-test. Each figure is the best of ROUNDS runs, since the machine
// is shared. Last, the grid of the same cross with the stop of 300 and target of 600 every rule made
// with the form starts with, beside the code of BT_BASE (default main, its web/ copied out of git
// into a temporary folder): a sub-grid in alternating rounds, medians, every cell's row checked equal
// between the two (the base walks every such cell in full) and a sample's trades equal to the full
// walk's; one back-test over the long history beside the base's; then the whole 3000-cell grid
// with exits, ours alone.
// Run: node bench/backtest.mjs   (BT_MINUTES, BT_GRID_ROWS, BT_ROUNDS, BT_BASE change the sizes and base)
import * as bt from '../web/backtest.js';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const MINUTES = Number(process.env.BT_MINUTES) || 1000000;
const GRID_ROWS = Number(process.env.BT_GRID_ROWS) || 200000;
const ROUNDS = Number(process.env.BT_ROUNDS) || 3;
const GOAL = 5;
const GRID_GOAL = 30;
const SAMPLE = Number(process.env.BT_SAMPLE) || 40;
const OPTS = { lots: 0.1, balance: 1e7 };
const EURUSD = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, contract: 100000, has_spread: true };
const T0 = Date.UTC(2015, 0, 5) / 1000;

function rows(n) {
  // in 32-bit integers: a product of doubles past 2^53 drops the low bits, and the series drifts
  let seed = 12345;
  const rnd = () => ((seed = (Math.imul(seed, 1103515245) + 12345) & 0x7fffffff) / 0x7fffffff);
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

// The strategy keeps its closes and averages in the columns a grid search shares between cells, as
// a person's strategy may; a single back-test has none and builds its own.
const CROSS = {
  key: 'ma-cross', label: 'MA cross',
  params: [{ key: 'fast', value: 20, min: 2, max: 400 }, { key: 'slow', value: 50, min: 3, max: 800 }],
  build(rs, p, env) {
    const shared = env && env.shared;
    const keep = (key, make) => (shared ? shared.column(key, make) : make());
    const close = keep('close', () => Float64Array.from(rs, (r) => r.c));
    const f = keep('sma ' + p.fast, () => sma(close, p.fast)), s = keep('sma ' + p.slow, () => sma(close, p.slow));
    const up = new Array(rs.length).fill(0), down = new Array(rs.length).fill(0);
    for (let i = 1; i < rs.length; i++) {
      if (f[i - 1] <= s[i - 1] && f[i] > s[i]) up[i] = 1;
      else if (f[i - 1] >= s[i - 1] && f[i] < s[i]) down[i] = 1;
    }
    CROSS.last = { f, s, up, down };
    return { entries: [{ id: 'L', dir: 1, when: up }, { id: 'S', dir: -1, when: down }] };
  },
};

// The peer: a plain walk of the same rule. The two averages in one pass, the crosses, and each cross
// filled at the next open (a buy at the ask, a sell at the bid), reversing the one before; the last
// one closed at the last close. Money: the points moved times the point value of 0.1 lots.
function plainWalk(rs, fast, slow, lots) {
  const n = rs.length, f = new Float64Array(n).fill(NaN), s = new Float64Array(n).fill(NaN);
  let a = 0, b = 0;
  for (let i = 0; i < n; i++) {
    const c = rs[i].c;
    a += c; b += c;
    if (i >= fast) a -= rs[i - fast].c;
    if (i >= slow) b -= rs[i - slow].c;
    if (i >= fast - 1) f[i] = a / fast;
    if (i >= slow - 1) s[i] = b / slow;
  }
  const trades = [];
  let side = 0, open = 0, openTime = 0, held = 0;
  const perPoint = EURUSD.point * lots * EURUSD.contract;
  const shut = (x, t) => { trades.push({ side, open, openTime, close: x, closeTime: t, profit: (x - open) * side * perPoint }); side = 0; };
  for (let i = 1; i < n - 1; i++) {
    let want = 0;
    if (f[i - 1] <= s[i - 1] && f[i] > s[i]) want = 1;
    else if (f[i - 1] >= s[i - 1] && f[i] < s[i]) want = -1;
    if (!want) continue;
    if (want === side) { held++; continue; }
    const r = rs[i + 1];
    if (side) shut(side > 0 ? r.o : r.o + r.sp, r.t);
    side = want;
    open = want > 0 ? r.o + r.sp : r.o;
    openTime = r.t;
  }
  const last = rs[n - 1];
  if (side) shut(side > 0 ? last.c : last.c + last.sp, last.t);
  return { f, s, trades, held };
}

function sameTrades(ours, peer) {
  if (ours.length !== peer.length) return `${ours.length} trades against ${peer.length}`;
  for (let i = 0; i < ours.length; i++) {
    const a = ours[i], b = peer[i];
    for (const k of ['side', 'open', 'openTime', 'close', 'closeTime']) if (a[k] !== b[k]) return `trade ${i}: ${k} ${a[k]} against ${b[k]}`;
    if (Math.abs(a.profit - b.profit) > 1e-6) return `trade ${i}: profit ${a.profit} against ${b.profit}`;
  }
  return '';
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
const ours = best(() => bt.backtest(CROSS, params, big, EURUSD, OPTS));
const peer = best(() => plainWalk(big, 20, 50, OPTS.lots));
if (!same(CROSS.last.f, peer.out.f) || !same(CROSS.last.s, peer.out.s)) throw new Error('the strategy\'s averages differ from the plain walk');
const signalled = CROSS.last.up.slice(0, -1).reduce((a, b) => a + b, 0) + CROSS.last.down.slice(0, -1).reduce((a, b) => a + b, 0);
// a cross to the side already held (the averages touched and parted again) opens nothing, by the rule
if (ours.out.blocked || ours.out.trades.length !== signalled - peer.out.held) throw new Error(`not every signal traded: ${ours.out.trades.length} trades of ${signalled} signals (${peer.out.held} to the side held), ${ours.out.blocked} refused`);
const differ = sameTrades(ours.out.trades, peer.out.trades);
if (differ) throw new Error('the back-test and the plain walk differ: ' + differ);
const trades = ours.out.trades.length;
const ratio = ours.s / peer.s;
console.log(`MA cross over ${MINUTES} minutes: ${trades} trades (every one of ${signalled} signals but the ${peer.out.held} to the side already held; balance ${ours.out.balance.toFixed(2)}, none refused) in ${ours.s.toFixed(3)} s (${Math.round(trades / ours.s)} trades/s, ${Math.round(MINUTES / ours.s)} rows/s)`);
console.log(`plain walk of the same rule, same ${peer.out.trades.length} trades: ${peer.s.toFixed(4)} s; the back-test takes ${ratio.toFixed(1)}x (goal ${GOAL}x: ${ratio <= GOAL ? 'met' : 'MISSED'})`);

const mid = big.slice(0, GRID_ROWS);
const one = best(() => bt.backtest(CROSS, params, mid, EURUSD, OPTS));
const sweeps = { fast: { from: 5, to: 64, step: 1 }, slow: { from: 70, to: 119, step: 1 } };
if (bt.gridSize(sweeps) !== bt.CAP) throw new Error('the grid is not the cap');
const cells = bt.grid(sweeps, params);
const picked = Array.from({ length: SAMPLE }, (_, k) => cells[Math.floor((k * cells.length) / SAMPLE)]);
// the cells as full back-tests, as each cell of the search was run before
const full = bestAsync(async () => {
  const out = [];
  for (const c of picked) out.push(await bt.runBacktest(CROSS, c, mid, EURUSD, OPTS));
  return out;
}, 1);
const fullRuns = (await full).out, fullS = (await full).s;
const grid = await bestAsync(() => bt.optimise(CROSS, params, sweeps, mid, EURUSD, OPTS, { minTrades: 1 }), 1);
if (grid.out.tested !== bt.CAP) throw new Error('the grid did not run every cell');
// every sampled cell: the quick walk's trades are the full walk's, and its row the full back-test's
const key = (p) => `${p.fast}/${p.slow}`;
const rowOf = new Map(grid.out.results.map((r) => [key(r.params), r]));
const env = { point: EURUSD.point, shared: bt.sharedColumns() };
for (let k = 0; k < picked.length; k++) {
  const c = picked[k], r = fullRuns[k];
  const quick = bt.quickWalk(CROSS.build(mid, c, env), mid, EURUSD, OPTS);
  if (!quick) throw new Error(`cell ${key(c)} took the full walk`);
  const plain = (ts) => JSON.stringify(ts, (f, v) => (f === 'run' ? undefined : v));
  if (plain(quick.trades) !== plain(r.trades)) throw new Error(`cell ${key(c)}: the grid's trades differ from the full walk's`);
  const row = rowOf.get(key(c));
  for (const f of ['net', 'maxDrawdown', 'trades', 'maxLossStreak']) if (row[f] !== (r.stats[f] || 0)) throw new Error(`cell ${key(c)}: ${f} ${row[f]} against ${r.stats[f]}`);
}
const perCell = fullS / picked.length;
const before = perCell * bt.CAP;
const speed = before / grid.s;
console.log(`one back-test over ${GRID_ROWS} rows: ${one.s.toFixed(3)} s`);
console.log(`grid search of ${grid.out.tested} cells over ${GRID_ROWS} rows: ${grid.s.toFixed(2)} s = ${(grid.s / one.s).toFixed(1)}x one back-test (${(grid.s / one.s / bt.CAP).toFixed(4)}x per cell); ${picked.length} cells checked equal to their full back-tests`);
console.log(`the same cells as full back-tests: ${perCell.toFixed(3)} s a cell (${picked.length} timed), ${before.toFixed(0)} s for ${bt.CAP}; the grid is ${speed.toFixed(1)}x faster (goal ${GRID_GOAL}x: ${speed >= GRID_GOAL ? 'met' : 'MISSED'})`);
const wfSweeps = { fast: { from: 10, to: 30, step: 10 }, slow: { from: 40, to: 80, step: 20 } };
const wf = await bestAsync(() => bt.walkForward(CROSS, params, wfSweeps, mid, EURUSD, OPTS, { windows: 5, minTrades: 1 }));
console.log(`walk forward, 5 windows, ${bt.gridSize(wfSweeps)} cells each, over ${GRID_ROWS} rows: ${wf.s.toFixed(2)} s = ${(wf.s / one.s).toFixed(1)}x one back-test (${wf.out.windows} windows, ${wf.out.trades.length} test trades)`);

// ---- the grid of a rule with a stop and a target, beside the base

const BASE_REF = process.env.BT_BASE || 'main';
const EXIT_GOAL = 10;
const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const baseDir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelorin-base-'));
let old = null;
try {
  const tar = execFileSync('git', ['archive', '--format=tar', BASE_REF, 'web'], { cwd: repo, maxBuffer: 1 << 28 });
  execFileSync('tar', ['-x', '-C', baseDir], { input: tar });
  old = await import(pathToFileURL(path.join(baseDir, 'web', 'backtest.js')).href);
} catch (err) {
  console.log(`the base ${BASE_REF} could not be loaded: ${err.message}`);
}
const baseCommit = old ? execFileSync('git', ['rev-parse', '--short', BASE_REF], { cwd: repo }).toString().trim() : '';
// the exits as a converted script writes them: on at every row, each from the entry it belongs to
const STOPPED = {
  key: 'ma-cross-exits', label: 'MA cross with a stop and target', params: CROSS.params,
  build(rs, p, env) {
    const s = CROSS.build(rs, p, env);
    return { ...s, exits: [{ id: 'XL', from: 'L', when: 1, loss: 300, profit: 600 }, { id: 'XS', from: 'S', when: 1, loss: 300, profit: 600 }] };
  },
};
const median = (xs) => { const v = [...xs].sort((a, b) => a - b); return v[Math.floor(v.length / 2)]; };
const subSweeps = { fast: { from: 5, to: 16, step: 1 }, slow: { from: 70, to: 79, step: 1 } };
const subCells = bt.gridSize(subSweeps);
const rowKey = (r) => JSON.stringify([r.params, r.trades, r.net, r.maxDrawdown, r.expectancy, r.winRate, r.maxLossStreak]);
if (old) {
  const ours = [], theirs = [];
  let oursOut, theirsOut;
  for (let r = 0; r < ROUNDS; r++) {
    for (const side of r % 2 ? ['base', 'ours'] : ['ours', 'base']) {
      const mod = side === 'ours' ? bt : old;
      const t = process.hrtime.bigint();
      const out = await mod.optimise(STOPPED, params, subSweeps, mid, EURUSD, OPTS, { minTrades: 1 });
      const s = Number(process.hrtime.bigint() - t) / 1e9;
      if (side === 'ours') { ours.push(s); oursOut = out; } else { theirs.push(s); theirsOut = out; }
    }
  }
  const a = oursOut.results.map(rowKey), b = theirsOut.results.map(rowKey);
  if (a.length !== subCells || a.join('\n') !== b.join('\n')) throw new Error('the grid with exits ranks its cells unlike the base');
  const sample = bt.grid(subSweeps, params).filter((_, k) => k % 5 === 0);
  const plainTrades = (ts) => JSON.stringify(ts, (f, v) => (f === 'run' ? undefined : v));
  let exited = 0;
  for (const c of sample) {
    const sig = STOPPED.build(mid, c, null);
    const q = bt.quickWalk(sig, mid, EURUSD, OPTS), w = bt.walk(sig, mid, EURUSD, OPTS);
    if (!q) throw new Error(`cell ${c.fast}/${c.slow} with exits took the full walk`);
    if (plainTrades(q.trades) !== plainTrades(w.trades) || q.worstFall !== w.worstFall) throw new Error(`cell ${c.fast}/${c.slow} with exits: the quick walk differs from the full walk`);
    exited += w.trades.filter((t) => t.reason === 'sl' || t.reason === 'tp').length;
  }
  const mo = median(ours), mb = median(theirs), ratio = mb / mo;
  console.log(`grid with a stop of 300 and target of 600, ${subCells} cells over ${GRID_ROWS} rows, medians of ${ROUNDS} alternated rounds: ${(subCells / mo).toFixed(1)} cells/s (${(mo / subCells * 1000).toFixed(1)} ms a cell) against ${(subCells / mb).toFixed(1)} cells/s for ${BASE_REF} ${baseCommit}; ${ratio.toFixed(1)}x (goal ${EXIT_GOAL}x: ${ratio >= EXIT_GOAL ? 'met' : 'MISSED'}); every row equal to the base's, ${sample.length} cells' trades equal to the full walk's (${exited} closed by stop or target)`);
}
// one back-test over the long history, beside the base (goal: at most half its time)
if (old) {
  for (const [name, rule] of [['MA cross', CROSS], ['MA cross with a stop and target', STOPPED]]) {
    const ours = [], theirs = [];
    let a, b;
    for (let r = 0; r < ROUNDS; r++) {
      for (const side of r % 2 ? ['base', 'ours'] : ['ours', 'base']) {
        const t = process.hrtime.bigint();
        const out = (side === 'ours' ? bt : old).backtest(rule, params, big, EURUSD, OPTS);
        const s = Number(process.hrtime.bigint() - t) / 1e9;
        if (side === 'ours') { ours.push(s); a = out; } else { theirs.push(s); b = out; }
      }
    }
    const plainTrades = (ts) => JSON.stringify(ts, (f, v) => (f === 'run' ? undefined : v));
    if (plainTrades(a.trades) !== plainTrades(b.trades) || JSON.stringify(a.stats) !== JSON.stringify(b.stats)) throw new Error(`${name}: the back-test differs from the base's`);
    const mo = median(ours), mb = median(theirs), share = mo / mb;
    console.log(`one back-test of the ${name} over ${MINUTES} minutes, medians of ${ROUNDS} alternated rounds: ${mo.toFixed(3)} s against ${mb.toFixed(3)} s for ${BASE_REF} ${baseCommit}, ${share.toFixed(2)}x its time (goal 0.5x: ${share <= 0.5 ? 'met' : 'MISSED'}); ${a.trades.length} trades and every figure the same`);
  }
}
const gx = await bestAsync(() => bt.optimise(STOPPED, params, sweeps, mid, EURUSD, OPTS, { minTrades: 1 }), 1);
console.log(`grid search with a stop and target, ${gx.out.tested} cells over ${GRID_ROWS} rows: ${gx.s.toFixed(1)} s, ${(gx.out.tested / gx.s).toFixed(1)} cells/s`);

// ---- the grid of a rule that works its own averages out, beside the base
// The cross as a person's script says it, converted by each side's own converter and built over
// the bars as the sandbox holds them (frozen rows, frozen list): every cell's build makes its two
// averages with the library, so nothing is shared but what the library and its run-time keep. About
// 4000 trades a cell over 200000 minutes. Alternated rounds, medians; every cell's row checked equal
// to the base's and to its own full back-test before the ratio.
const OWN_GOAL = 2;
const OWN_PINE = `//@version=5
strategy("Own averages", overlay=true)
fast = input.int(20, "Fast", minval=1, maxval=500)
slow = input.int(50, "Slow", minval=1, maxval=800)
f = ta.sma(close, fast)
s = ta.sma(close, slow)
if ta.crossover(f, s)
    strategy.entry("L", strategy.long)
if ta.crossunder(f, s)
    strategy.entry("S", strategy.short)
`;
async function convertedIn(webDir) {
  const pine = await import(pathToFileURL(path.join(webDir, 'pine.js')).href);
  const c = pine.convert(OWN_PINE);
  if (!c.ok) throw new Error('the script did not convert: ' + (c.reason || ''));
  const file = path.join(baseDir, `own_rule_${webDir === path.join(repo, "web") ? "ours" : "base"}.mjs`);
  fs.writeFileSync(file, c.code.replace("'/indicators.js'", `'${pathToFileURL(path.join(webDir, 'indicators.js')).href}'`)
    .replace("'/pine-runtime.js'", `'${pathToFileURL(path.join(webDir, 'pine-runtime.js')).href}'`));
  const { STRATEGY } = await import(pathToFileURL(file).href);
  fs.rmSync(file);
  return { key: 'own-averages', label: 'Own averages', params: STRATEGY.params, build: (rs, p, env) => STRATEGY.build(rs, p, { point: env && env.point }) };
}
if (old) {
  const ownWeb = path.join(repo, 'web');
  const rule = { ours: await convertedIn(ownWeb), base: await convertedIn(path.join(baseDir, 'web')) };
  const ownSweeps = { fast: { from: 5, to: 16, step: 1 }, slow: { from: 70, to: 79, step: 1 } };
  const n = bt.gridSize(ownSweeps);
  // each round over bars fresh to the sandbox (nothing kept of them yet, as for the first search
  // after the rows are loaded), then once more over the same bars (a search after it)
  const times = { ours: { cold: [], warm: [] }, base: { cold: [], warm: [] } }, outs = { ours: [], base: [] };
  for (let r = 0; r < ROUNDS; r++) {
    for (const side of r % 2 ? ['base', 'ours'] : ['ours', 'base']) {
      const held = Object.freeze(mid.map((x) => Object.freeze({ ...x })));
      for (const when of ['cold', 'warm']) {
        const t = process.hrtime.bigint();
        outs[side].push(await (side === 'ours' ? bt : old).optimise(rule[side], params, ownSweeps, held, EURUSD, OPTS, { minTrades: 1 }));
        times[side][when].push(Number(process.hrtime.bigint() - t) / 1e9);
      }
    }
  }
  const first = outs.base[0].results.map(rowKey).join('\n');
  for (const o of [...outs.ours, ...outs.base]) if (o.results.length !== n || o.results.map(rowKey).join('\n') !== first) throw new Error('the grid of own averages ranks its cells unlike the base');
  // every cell against its own full back-test, over loose rows the library keeps nothing of
  const loose = mid.map((x) => ({ ...x }));
  const rowOfOwn = new Map(outs.ours[0].results.map((x) => [key(x.params), x]));
  let most = 0, fewest = Infinity;
  for (const c of bt.grid(ownSweeps, params)) {
    const full = await bt.runBacktest(rule.ours, c, loose, EURUSD, OPTS);
    const row = rowOfOwn.get(key(c));
    for (const f of ['net', 'maxDrawdown', 'trades', 'maxLossStreak']) if (row[f] !== (full.stats[f] || 0)) throw new Error(`own averages, cell ${key(c)}: ${f} ${row[f]} against ${full.stats[f]} in full`);
    most = Math.max(most, row.trades);
    fewest = Math.min(fewest, row.trades);
  }
  for (const when of ['cold', 'warm']) {
    const mo = median(times.ours[when]), mb = median(times.base[when]), ratio = mb / mo;
    const said = when === 'cold' ? 'the first search over the bars' : 'a search again over the same bars';
    console.log(`grid of a rule working out its own averages (a converted script, ${fewest}–${most} trades a cell), ${n} cells over ${GRID_ROWS} rows, ${said}, medians of ${ROUNDS} alternated rounds: ${(n / mo).toFixed(1)} cells/s (${(mo / n * 1000).toFixed(1)} ms a cell) against ${(n / mb).toFixed(1)} cells/s for ${BASE_REF} ${baseCommit}; ${ratio.toFixed(2)}x (goal ${OWN_GOAL}x: ${ratio >= OWN_GOAL ? 'met' : 'MISSED'}); every row equal to the base's and to its cell's full back-test`);
  }
}

// ---- one back-test whose stops fire, cold and warm, beside the base
// The cross with a stop of 50 and a target of 100 points: most trades close at a level. Cold is the
// first back-test of a fresh process (its code not compiled yet, as after the program starts),
// each in a process of its own; warm the median of later ones in one process. Both alternate
// between ours and the base, and the trades and every figure are checked equal to the base's.
if (old) {
  const child = path.join(baseDir, 'fires.mjs');
  fs.writeFileSync(child, `
const bt = await import(process.argv[2]);
const EURUSD = ${JSON.stringify(EURUSD)}, OPTS = ${JSON.stringify(OPTS)}, T0 = ${T0};
${rows.toString()}
${sma.toString()}
const FIRES = { build(rs, p) {
  const close = Float64Array.from(rs, (r) => r.c), f = sma(close, p.fast), s = sma(close, p.slow);
  const up = new Array(rs.length).fill(0), down = new Array(rs.length).fill(0);
  for (let i = 1; i < rs.length; i++) {
    if (f[i - 1] <= s[i - 1] && f[i] > s[i]) up[i] = 1;
    else if (f[i - 1] >= s[i - 1] && f[i] < s[i]) down[i] = 1;
  }
  return { entries: [{ id: 'L', dir: 1, when: up }, { id: 'S', dir: -1, when: down }],
    exits: [{ id: 'XL', from: 'L', when: 1, loss: 50, profit: 100 }, { id: 'XS', from: 'S', when: 1, loss: 50, profit: 100 }] };
} };
const big = rows(${MINUTES});
const times = [];
let out;
for (let r = 0; r < Number(process.argv[3]); r++) {
  const t = process.hrtime.bigint();
  out = bt.backtest(FIRES, { fast: 20, slow: 50 }, big, EURUSD, OPTS);
  times.push(Number(process.hrtime.bigint() - t) / 1e9);
}
const made = JSON.stringify([out.trades, out.stats, out.curve, out.distribution, out.worstFall, out.balance], (k, v) => (k === 'run' ? undefined : v));
const { createHash } = await import('node:crypto');
console.log(JSON.stringify({ times, trades: out.trades.length, levels: out.trades.filter((t) => t.reason === 'sl' || t.reason === 'tp').length, made: createHash('sha256').update(made).digest('hex') }));
`);
  const baseFile = path.join(baseDir, 'web', 'backtest.js'), ourFile = path.join(repo, 'web', 'backtest.js');
  const runChild = (file, n) => JSON.parse(execFileSync(process.execPath, [child, pathToFileURL(file).href, String(n)], { maxBuffer: 1 << 24 }).toString());
  const cold = { ours: [], base: [] }, warm = { ours: [], base: [] };
  let ourRun, baseRun;
  for (let r = 0; r < ROUNDS; r++) {
    for (const side of r % 2 ? ['base', 'ours'] : ['ours', 'base']) {
      const got = runChild(side === 'ours' ? ourFile : baseFile, 1 + ROUNDS);
      cold[side].push(got.times[0]);
      warm[side].push(...got.times.slice(1));
      if (side === 'ours') ourRun = got; else baseRun = got;
    }
  }
  if (ourRun.made !== baseRun.made) throw new Error('the back-test with stops that fire differs from the base\'s');
  const line = (what, a, b) => {
    const mo = median(a), mb = median(b), share = mo / mb;
    return `one back-test of the MA cross with a stop of 50 and target of 100 over ${MINUTES} minutes, ${what}: ${mo.toFixed(3)} s against ${mb.toFixed(3)} s for ${BASE_REF} ${baseCommit}, ${share.toFixed(2)}x its time (goal 0.5x: ${share <= 0.5 ? 'met' : 'MISSED'})`;
  };
  console.log(line(`cold (medians of ${ROUNDS} fresh processes each)`, cold.ours, cold.base) + `; ${ourRun.trades} trades, ${ourRun.levels} closed by a level, trades and every figure the same`);
  console.log(line(`warm (medians of ${warm.ours.length} runs after the first)`, warm.ours, warm.base));
}
fs.rmSync(baseDir, { recursive: true, force: true });
