// One back-test: the signals built over the rows, walked (the quick way where it holds, which makes
// the full walk's trades), and the figures made of its trades.
import { summarise, distribution } from './journal.js';
import { DEFAULTS, checkSignals } from './backtest_plan.js';
import { walk } from './backtest_walk.js';
import { quickWalk } from './backtest_quick.js';

export const balanceOf = (opts) => (Number(opts?.balance) > 0 ? Number(opts.balance) : DEFAULTS.balance);
export const pointOf = (inst) => (Number(inst?.point) > 0 ? Number(inst.point) : 1);

export function withFall(stats, fall, fallPct) {
  const s = { ...stats };
  s.maxDrawdown = Math.max(Number(s.maxDrawdown) || 0, fall);
  s.maxDrawdownPct = Math.max(Number(s.maxDrawdownPct) || 0, fallPct);
  const net = Number(s.net) || 0;
  s.recovery = s.maxDrawdown > 0 ? net / s.maxDrawdown : net > 0 ? Infinity : 0;
  return s;
}

export function backtest(strategy, params, rows, inst, opts = {}) {
  const signals = strategy.build(rows, params, { point: pointOf(inst) });
  return figured(quickWalk(signals, rows, inst, opts) || walk(signals, rows, inst, opts), params, opts);
}

// A walk's result with the figures made of its trades, the same wherever it was walked.
export function figured(w, params, opts) {
  const bal = balanceOf(opts);
  return {
    ...w,
    stats: withFall(summarise(plainRows(w.trades), bal), w.worstFall, w.worstFallPct),
    curve: curveOf(w.trades, bal),
    distribution: distribution(w.trades),
    params: { ...(params || {}) },
  };
}

// A walk's positions are one row each: as plain records the summary reads them as they are, where
// the account's own records are copied field by field first. The figures are the same.
const plainRows = (trades) => trades.map((t) => ({ ...t }));

// `walkRun`, when given, walks the signals elsewhere (a worker) and answers the walk's result, or
// the whole result where it was figured there too, or null to have it walked here.
export async function runBacktest(strategy, params, rows, inst, opts = {}, walkRun = null) {
  if (typeof strategy.prepare === 'function') await strategy.prepare(rows, params, { point: pointOf(inst) });
  if (!walkRun) return backtest(strategy, params, rows, inst, opts);
  const signals = strategy.build(rows, params, { point: pointOf(inst) });
  // refused here, where the refusal keeps its sentence's key, rather than in the worker
  checkSignals(signals, rows);
  const r = await walkRun(signals, rows, inst, opts, params);
  if (r && r.stats) return r;
  return figured(r || quickWalk(signals, rows, inst, opts) || walk(signals, rows, inst, opts), params, opts);
}

export function curveOf(trades, balance = 10000) {
  const ts = trades || [];
  const out = [{ t: ts.length ? ts[0].openTime : 0, equity: balance }];
  let eq = balance;
  for (const t of ts) {
    eq += Number(t.profit) || 0;
    out.push({ t: t.closeTime, equity: eq });
  }
  return out;
}

