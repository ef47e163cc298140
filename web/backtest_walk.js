// The full walk: every minute of the rows through the account's own step, the reference every
// quicker way is held to.
import { ticketCounter, setTicketCounter } from './sim.js';
import { WALK_TOO_LONG, WALK_TOO_MANY, DEFAULTS, limits, plainWalks, list, accountFor, carryOut, planAt, checkSignals } from './backtest_plan.js';

export function walk(signals, rows, inst, opts = {}) {
  checkSignals(signals, rows);
  const kept = ticketCounter();
  setTicketCounter(1);
  try {
    return walkRows(signals || {}, Array.isArray(rows) ? rows : [], inst || {}, opts || {});
  } finally {
    setTicketCounter(kept);
  }
}

// every walk, its figures kept on the account, so that nothing is made per quote.
export function fallWatch(a, bid, ask, t) {
  const f = a._fall;
  if (t < f.from) return;
  const eq = a.open.length ? a.equityAt(bid, ask) : a.balance;
  if (eq > f.peak) f.peak = eq;
  const fall = f.peak - eq;
  if (fall > f.worst) f.worst = fall;
  if (f.peak > 0 && (fall / f.peak) * 100 > f.worstPct) f.worstPct = (fall / f.peak) * 100;
}
// A minute in which nothing can fill or close is taken whole by the account; its quotes are still
// measured one by one, in the walk's order and at the walk's own quote, so the figures are those of
// the full walk.
fallWatch.minute = (a, t, lo, hi, n) => {
  if (t < a._fall.from) return true;
  const pb = a._pb, pa = a._pa, b0 = a.bid, a0 = a.ask;
  for (let i = 0; i < n; i++) {
    a.bid = pb[i];
    a.ask = pa[i];
    fallWatch(a, pb[i], pa[i], t);
  }
  a.bid = b0;
  a.ask = a0;
  return true;
};

function walkRows(signals, rows, inst, opts) {
  const o = { ...DEFAULTS, ...opts };
  const started = limits.now();
  const extra = Number(o.spread) || 0;
  const acc = accountFor(inst, o);
  const base = acc.typicalSpread;
  acc.configure({ spread: Math.max(0, base + extra) });
  acc.reset();
  if (plainWalks) acc._plainWalk = true;
  if (Array.isArray(o.funding) && o.funding.length) acc.setFunding(o.funding);
  const rates = Array.isArray(o.rates) ? o.rates : [];
  let nextRate = 0;
  if (rates.length) acc.crossRate = Number(rates[0].rate) || 0;

  const fallFrom = Number(o.fallFrom) || 0;
  acc._fall = { from: fallFrom, peak: fallFrom ? -Infinity : acc.startBalance, worst: 0, worstPct: 0 };
  acc.watch = fallWatch;

  const entries = list(signals.entries), closes = list(signals.closes), exits = list(signals.exits);
  const run = {
    o, maxOpen: Math.max(1, Math.floor(Number(o.maxOpen)) || 1), byRisk: o.sizing === 'risk',
    blocked: 0, unsized: 0, refused: {},
  };
  let plan = null;

  for (let i = 0; i < rows.length; i++) {
    const row = rows[i];
    if ((i & 255) === 0 && limits.now() - started > limits.mostMs) throw new Error(WALK_TOO_LONG);
    if (acc.closed.length > limits.mostTrades) throw new Error(WALK_TOO_MANY);
    const sp = Math.max(0, (row.sp > 0 ? row.sp : base) + extra);
    while (nextRate < rates.length && rates[nextRate].t <= row.t) acc.crossRate = Number(rates[nextRate++].rate) || acc.crossRate;

    if (plan) {
      acc.time = row.t;
      acc.bid = row.o;
      acc.ask = row.o + sp;
      acc.fillAtOpen = row.t;
      carryOut(acc, plan, run);
      plan = null;
    }

    acc.step(row.sp === sp ? row : { t: row.t, o: row.o, h: row.h, l: row.l, c: row.c, sp });
    plan = planAt(i, entries, closes, exits);
  }

  const last = rows[rows.length - 1];
  if (last) {
    const sp = Math.max(0, (last.sp > 0 ? last.sp : base) + extra);
    acc.time = last.t;
    for (const p of acc.open.slice()) acc.closePosition(p, p.side > 0 ? last.c : last.c + sp, 'end of test', last.t);
  } else for (const p of acc.open.slice()) acc.closePosition(p, p.open, 'end of test', p.openTime);
  acc.watch = null;
  const f = acc._fall;
  return {
    trades: acc.closed.slice(), balance: acc.balance, blocked: run.blocked, refused: run.refused, unsized: run.unsized,
    worstFall: f.worst, worstFallPct: f.worstPct,
    from: rows.length ? rows[0].t : 0, to: last ? last.t : 0, bars: rows.length,
  };
}

