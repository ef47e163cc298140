// The grid search over a rule's settings, the walk forward that chooses them window by window, and
// the control on shuffled history.
import { Account, rolloverDay } from './sim.js';
import { summarise, risk, streaks } from './journal.js';
import { CAP, TOO_FEW_TO_WALK, checkSignals } from './backtest_plan.js';
import { walk } from './backtest_walk.js';
import { quickWalk, rowColumns } from './backtest_quick.js';
import { balanceOf, pointOf, withFall, runBacktest, curveOf } from './backtest_run.js';

export const SCORES = Object.freeze({
  expectancy: { label: 'Expectancy per trade', of: (r) => r.stats.expectancy ?? 0 },
  profitFactor: { label: 'Profit factor', of: (r) => Math.min(10, r.stats.profitFactor ?? 0) },
  sharpe: { label: 'Sharpe', of: (r) => r.stats.sharpe ?? -99 },
  net: { label: 'Net profit', of: (r) => r.stats.net ?? 0 },
  recovery: { label: 'Recovery factor', of: (r) => (r.stats.recovery === Infinity ? 999 : r.stats.recovery ?? 0) },
});

const stepOf = (s) => Math.abs(Number(s.step)) || 1;

function valuesOf(s) {
  const from = Number(s.from), to = Number(s.to), st = stepOf(s);
  const out = [];
  for (let k = 0; k <= CAP; k++) {
    const v = Number((from + k * st).toFixed(6));
    if (!(v <= to + 1e-9)) break;
    if (out.length && out[out.length - 1] === v) continue;
    out.push(v);
  }
  return out;
}

export function grid(sweeps, base) {
  let cells = [{ ...(base || {}) }];
  for (const [key, s] of Object.entries(sweeps || {})) {
    const vals = valuesOf(s || {});
    if (!vals.length) continue;
    const next = [];
    for (const c of cells) for (const v of vals) next.push({ ...c, [key]: v });
    cells = next;
  }
  return cells;
}

// How many cells a grid has, counted without making them.
export function gridSize(sweeps) {
  let n = 1;
  for (const s of Object.values(sweeps || {})) n *= countOf(s || {});
  return Number.isFinite(n) ? n : Infinity;
}
function countOf(s) {
  const from = Number(s.from), to = Number(s.to), st = stepOf(s);
  const c = to + 1e-9 >= from ? Math.floor((to + 1e-9 - from) / st) + 1 : 1;
  return Math.max(1, c);
}

// The sweeps cut to fit a cap: the earlier settings lose values first, so the later keep their ranges.
export function narrowed(sweeps, cap) {
  const keys = Object.keys(sweeps || {});
  const out = {};
  for (const k of keys) out[k] = { ...sweeps[k] };
  for (let i = 0; i < keys.length; i++) {
    const counts = keys.map((k) => countOf(out[k]));
    const rest = counts.slice(i + 1).reduce((a, b) => a * b, 1);
    if (counts[i] * rest <= cap) break;
    if (counts[i] === 1) continue;
    const s = out[keys[i]];
    const keep = rest <= cap ? Math.max(1, Math.floor(cap / rest)) : 1;
    s.to = Number(s.from) + (keep - 1) * stepOf(s);
    if (rest <= cap) break;
  }
  return out;
}

const or0 = (v) => (Number.isFinite(v) ? v : 0);

// The figures a grid row shows, as `summarise` and the deepest fall make them, from a walk's own
// trades without making the journal's positions: a walk's trades are each their own position (one
// ticket each) and come in the order they closed. Anything else is summarised the long way.
export function cellFigures(w, balance) {
  const ts = w.trades || [];
  const n = ts.length;
  let ordered = true;
  const tickets = new Set();
  for (let i = 0; i < n; i++) {
    const t = ts[i];
    if (t.ticket == null || t.ticket === '' || tickets.has(t.ticket)) { ordered = false; break; }
    tickets.add(t.ticket);
    if (i && (Number(t.closeTime) || 0) < (Number(ts[i - 1].closeTime) || 0)) { ordered = false; break; }
    if (!(Number(t.closeTime) > 0)) { ordered = false; break; }
  }
  if (!n || !ordered) return withFall(summarise(ts, balance), w.worstFall, w.worstFallPct);
  let wins = 0, losses = 0, won = 0, lost = 0, net = 0;
  for (let i = 0; i < n; i++) {
    const x = Number(ts[i].profit);
    const v = Number.isFinite(x) ? x : 0;
    net += v;
    if (v > 0) { wins++; won += v; } else if (v < 0) { losses++; lost += v; }
  }
  lost = -lost;
  const r = risk(ts, balance);
  return withFall({
    trades: n, winRate: wins / n * 100, net, expectancy: net / n,
    profitFactor: losses ? won / lost : won > 0 ? Infinity : 0,
    maxLossStreak: streaks(ts).maxLossStreak,
    sharpe: r.sharpe, maxDrawdown: r.maxDrawdown, maxDrawdownPct: r.maxDrawdownPct,
  }, w.worstFall, w.worstFallPct);
}

// One grid cell: the rule's signals over the rows, the quick walk where it holds (else the full
// walk), and the row the table shows. `env` is shared by every cell of one search.
export async function gridCell(strategy, params, rows, inst, opts, env, minTrades, scorer, cols = null, walkCell = null) {
  if (typeof strategy.prepare === 'function') await strategy.prepare(rows, params, env);
  const signals = strategy.build(rows, params, env);
  if (walkCell) {
    // refused here, where the refusal keeps its sentence's key, rather than in the worker
    checkSignals(signals, rows);
    return walkCell(signals, params);
  }
  return cellRow(signals, rows, inst, opts, params, minTrades, scorer, cols);
}

// A cell's row from its signals: the quick walk where it holds, else the full walk.
export function cellRow(signals, rows, inst, opts, params, minTrades, scorer, cols = null) {
  const w = quickWalk(signals, rows, inst, opts, cols) || walk(signals, rows, inst, opts);
  const st = cellFigures(w, balanceOf(opts));
  return {
    params: { ...params }, trades: st.trades || 0, net: or0(st.net), expectancy: or0(st.expectancy),
    profitFactor: st.profitFactor === Infinity ? Infinity : or0(st.profitFactor), winRate: or0(st.winRate),
    sharpe: Number.isFinite(st.sharpe) ? st.sharpe : null, maxDrawdown: or0(st.maxDrawdown),
    maxLossStreak: or0(st.maxLossStreak), recovery: st.recovery === Infinity ? Infinity : or0(st.recovery),
    score: (st.trades || 0) >= minTrades ? scorer({ stats: st }) : -Infinity,
  };
}

// The columns a strategy may keep for the cells after it (an average of one length is the same in
// every cell that asks for it), dropped with the search.
export function sharedColumns() {
  const kept = new Map();
  return {
    column(key, make) {
      const k = String(key);
      if (!kept.has(k)) kept.set(k, make());
      return kept.get(k);
    },
  };
}

// The rows' columns, kept for the next search over the same rows (the lab searches its loaded rows
// again and again, and making them is a long task of the page's): a list any of whose rows was
// replaced, added or taken away since is made again. A row is read, never written, by a search.
const keptColumns = new WeakMap();
function columnsFor(rows) {
  if (!Array.isArray(rows)) return rowColumns(rows);
  const had = keptColumns.get(rows);
  if (had && had.rows.length === rows.length && had.rows.every((r, i) => r === rows[i])) return had.cols;
  const cols = rowColumns(rows);
  keptColumns.set(rows, { rows: rows.slice(), cols });
  return cols;
}

// `walkCells`, when given, is asked once per search for a function that walks one cell's signals
// elsewhere (the page's grid worker) and answers its row; without it every cell is walked here.
export async function optimise(strategy, base, sweeps, rows, inst, opts, { score = 'recovery', minTrades = 30, onStep, walkCells } = {}) {
  const cells = grid(sweeps, base);
  const truncated = cells.length > CAP;
  const run = truncated ? cells.slice(0, CAP) : cells;
  const key = Object.prototype.hasOwnProperty.call(SCORES, score) ? score : 'recovery';
  const scorer = SCORES[key].of;
  const env = { point: pointOf(inst), shared: sharedColumns() };
  const cols = columnsFor(rows);
  const elsewhere = walkCells ? await walkCells(rows, cols, inst, opts, { score: key, minTrades }) : null;
  // Walked elsewhere, several cells are under way at once: one is built while others are walked.
  const width = elsewhere && elsewhere.width > 1 ? Math.floor(elsewhere.width) : 1;
  const results = new Array(run.length);
  let next = 0, done = 0, stopped = false;
  const lane = async () => {
    try {
      while (!stopped && next < run.length) {
        const i = next++;
        const row = await gridCell(strategy, run[i], rows, inst, opts, env, minTrades, scorer, cols, elsewhere && elsewhere.walk);
        results[i] = row;
        if (onStep && !stopped) await onStep(++done, run.length, row);
      }
    } catch (err) {
      stopped = true;
      throw err;
    }
  };
  try {
    const ends = await Promise.allSettled(Array.from({ length: width }, lane));
    const failed = ends.find((x) => x.status === 'rejected');
    if (failed) throw failed.reason;
  } finally {
    if (elsewhere) elsewhere.done();
  }
  const order = results.map((r, i) => [r, i]).sort((a, b) => (b[0].score - a[0].score) || (a[1] - b[1]));
  const sorted = order.map((x) => x[0]);
  const scored = sorted.filter((r) => r.score !== -Infinity);
  let plateau = null;
  if (scored.length >= 10) {
    const inTop = Math.max(3, Math.floor(scored.length / 10 + 0.5));
    const top = scored.slice(0, inTop);
    const profitable = top.filter((r) => r.net > 0).length;
    plateau = { inTop, profitable, share: (profitable / inTop) * 100, median: top[Math.floor(inTop / 2)].score };
  }
  return {
    results: sorted, best: scored[0] || null, tested: run.length, truncated, dropped: cells.length - run.length,
    score: key, minTrades, plateau,
  };
}

// ---- the walk forward

export async function walkForward(strategy, base, sweeps, rows, inst, opts = {}, { windows = 5, trainShare = 0.7, score = 'recovery', minTrades = 10, onStep, onLet } = {}) {
  const length = Math.floor(rows.length / windows);
  if (!(length >= 200)) throw new Error(TOO_FEW_TO_WALK);
  const bal = balanceOf(opts);
  const freshPointValue = new Account(inst).pointValue;
  const legs = [], trades = [];
  let worst = 0, worstPct = 0;
  for (let w = 0; w < windows; w++) {
    const start = w * length, end = w === windows - 1 ? rows.length : (w + 1) * length;
    const split = start + Math.floor((end - start) * trainShare);
    if (split - start < 100 || end - split < 50) continue;
    const train = rows.slice(start, split), whole = rows.slice(start, end);
    const testFrom = rows[split].t, testOpen = rows[split].o;
    const found = await optimise(strategy, base, sweeps, train, inst, opts, { score, minTrades, onStep: onLet ? () => onLet() : undefined });
    const chosen = found.best ? { ...found.best.params } : { ...(base || {}) };
    const run = await runBacktest(strategy, chosen, whole, inst, { ...opts, fallFrom: testFrom });
    const kept = [];
    for (const t of run.trades) {
      if (t.openTime >= testFrom) kept.push(Object.assign(Object.create(Object.getPrototypeOf(t)), t, { session: 'window ' + (w + 1) }));
      else if (t.closeTime >= testFrom) kept.push(carried(t, testFrom, testOpen, freshPointValue, w + 1));
    }
    const st = withFall(summarise(kept, bal), run.worstFall, run.worstFallPct);
    if (st.maxDrawdown > worst) worst = st.maxDrawdown;
    if (st.maxDrawdownPct > worstPct) worstPct = st.maxDrawdownPct;
    const leg = {
      window: w + 1, trainFrom: train[0].t, trainTo: train[train.length - 1].t, testFrom, testTo: rows[end - 1].t,
      trainBars: train.length, testBars: end - split, chosen,
      inSample: found.best ? { net: found.best.net, expectancy: found.best.expectancy, trades: found.best.trades } : null,
      outOfSample: { net: or0(st.net), expectancy: or0(st.expectancy), trades: st.trades || 0, winRate: or0(st.winRate), maxDrawdown: st.maxDrawdown },
    };
    legs.push(leg);
    trades.push(...kept);
    if (onStep) await onStep(legs.length, windows, leg);
  }
  const all = summarise(trades, bal);
  const stats = { ...all, maxDrawdown: Math.max(or0(all.maxDrawdown), worst), maxDrawdownPct: Math.max(or0(all.maxDrawdownPct), worstPct) };
  const net = or0(stats.net);
  stats.recovery = stats.maxDrawdown > 0 ? net / stats.maxDrawdown : net > 0 ? Infinity : 0;
  const judged = legs.filter((l) => l.inSample);
  const inNet = judged.reduce((a, l) => a + l.inSample.net, 0), outNet = judged.reduce((a, l) => a + l.outOfSample.net, 0);
  const inBars = judged.reduce((a, l) => a + l.trainBars, 0), outBars = judged.reduce((a, l) => a + l.testBars, 0);
  const efficiency = inNet > 0 && inBars > 0 && outBars > 0 ? ((outNet / outBars) / (inNet / inBars)) * 100 : null;
  return {
    legs, trades, stats, curve: curveOf(trades, bal), efficiency,
    inTotal: legs.reduce((a, l) => a + (l.inSample ? l.inSample.net : 0), 0),
    outTotal: legs.reduce((a, l) => a + l.outOfSample.net, 0),
    consistent: legs.filter((l) => l.outOfSample.net > 0).length, windows: legs.length,
  };
}

// A trade open across the split, counted from the test part's first open on.
function carried(t, from, open, pointValue, w) {
  const c = Object.assign(Object.create(Object.getPrototypeOf(t)), t);
  const moved = (t.close - t.open) * t.side;
  const perPoint = moved ? t.gross / moved : t.lots * pointValue;
  const days = rolloverDay(t.closeTime) - rolloverDay(t.openTime);
  const swapPart = days > 0 ? (t.swap * Math.max(0, rolloverDay(t.closeTime) - rolloverDay(from))) / days : 0;
  c.profit = perPoint * (t.close - open) * t.side + swapPart - t.commission / 2;
  c.open = open;
  c.openTime = from;
  c.carried = true;
  c.session = 'window ' + w;
  return c;
}

// ---- shuffled history

// The public Mulberry32 generator: a function answering numbers in [0, 1).
export function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) | 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const half = (x) => Math.floor(x + 0.5);

export function shuffleBars(rows, seed = 1) {
  const shapes = [];
  for (let i = 1; i < rows.length; i++) {
    const c = rows[i - 1].c, r = rows[i];
    if (!(c > 0)) continue;
    shapes.push({ gap: (r.o - c) / c, high: (r.h - r.o) / c, low: (r.l - r.o) / c, close: (r.c - r.o) / c, sp: r.sp, v: r.v });
  }
  if (!shapes.length || !rows.length) return rows.map((r) => ({ ...r }));
  const random = mulberry32(seed);
  const out = [{ ...rows[0] }];
  let last = rows[0].c;
  for (let i = 1; i < rows.length; i++) {
    const s = shapes[Math.floor(random() * shapes.length)];
    const o = half(last * (1 + s.gap)) || last;
    let h = half(o + s.high * last), l = half(o + s.low * last);
    const c = half(o + s.close * last);
    h = Math.max(h, o, c);
    l = Math.min(l, o, c);
    if (l <= 0) {
      out.push({ ...rows[i] });
      last = rows[i].c;
      continue;
    }
    out.push({ t: rows[i].t, o, h, l, c, sp: s.sp, v: s.v });
    last = c;
  }
  return out;
}

export async function nullControl(strategy, params, rows, inst, opts, { runs = 30, seed = 1, onStep } = {}) {
  const real = await runBacktest(strategy, params, rows, inst, opts);
  const measure = (r) => ({ expectancy: or0(r.stats.expectancy), net: or0(r.stats.net), trades: r.stats.trades || 0 });
  const out = [];
  for (let k = 0; k < runs; k++) {
    const r = await runBacktest(strategy, params, shuffleBars(rows, seed + k * 7919), inst, opts);
    out.push(measure(r));
    if (onStep) await onStep(k + 1, runs);
  }
  const me = measure(real);
  const xs = out.map((r) => r.expectancy);
  const mean = xs.length ? xs.reduce((a, b) => a + b, 0) / xs.length : 0;
  const sd = Math.sqrt(xs.reduce((a, b) => a + (b - mean) ** 2, 0) / Math.max(1, xs.length - 1));
  return {
    real: me, runs: out, percentile: runs ? (100 * xs.filter((x) => x < me.expectancy).length) / runs : null,
    noiseMean: mean, noiseSd: sd, z: sd > 0 ? (me.expectancy - mean) / sd : null,
    profitableOnNoise: out.filter((r) => r.net > 0).length,
  };
}

