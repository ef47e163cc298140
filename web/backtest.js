// A strategy over history: its signals, built once over all the bars, walked bar by bar through a
// practice account of its own, which fills, stops, charges and closes exactly as it does for a
// person trading by hand. Decisions are taken on a closed bar and carried out at the next bar's
// open. On top of the walk: the grid search, the walk forward, the shuffled-history control and
// the market-state breakdown. Pure: no page, network or disk, so node --test loads it as it is.
import { Account, ticketCounter, setTicketCounter, rolloverDay } from './sim.js';
import { summarise, distribution, risk, streaks } from './journal.js';
export { toRows, rowOf } from './data.js';

export const WALK_MOST_MS = 60000;
export const WALK_MOST_TRADES = 250000;
export const WALK_TOO_LONG = 'the test took too long and was stopped';
export const WALK_TOO_MANY = 'the test made more trades than can be read';
export const TOO_FEW_TO_WALK = 'not enough bars to walk forward in that many windows';
export const CAP = 3000;

export const DEFAULTS = Object.freeze({
  balance: 10000, leverage: 100, lots: 0.1, sizing: 'fixed', riskPct: 1, spread: 0,
  commission: 0, swapLong: 0, swapShort: 0, maxOpen: 1, reverse: true,
});

export const PASSED_ON = ['currency', 'feeMaker', 'feeTaker', 'marginMode', 'maintenanceRate', 'stopOut'];
const clockNow = () => (globalThis.performance ? performance.now() : Date.now());
const limits = { mostMs: WALK_MOST_MS, mostTrades: WALK_MOST_TRADES, now: clockNow };

// Tests walk the same rows without the account's shortcuts to prove them.
let plainWalks = false;
export function _setPlainWalks(on) { plainWalks = !!on; }

// The limits and the clock a walk is judged by; tests set them small. Answers the ones before.
export function setWalkLimits(o = {}) {
  const was = { ...limits };
  if (Number.isFinite(o.mostMs)) limits.mostMs = o.mostMs;
  if (Number.isFinite(o.mostTrades)) limits.mostTrades = o.mostTrades;
  if (typeof o.now === 'function') limits.now = o.now;
  return was;
}

// ---- reading a rule's values

// A rule's values row by row: a list, or a block of numbers as the sandbox sends them.
const isList = (v) => Array.isArray(v) || v instanceof Float64Array;
const valueAt = (v, i) => (isList(v) ? v[i] : v);
function isOn(v, i) {
  const x = valueAt(v, i);
  return x !== null && x !== undefined && x !== false && x !== 0 && !Number.isNaN(x);
}
function numberAt(v, i) {
  const x = valueAt(v, i);
  if (x === null || x === undefined) return null;
  const n = Number(x);
  return Number.isFinite(n) ? n : null;
}
const NONE = Object.freeze([]);
const list = (x) => (Array.isArray(x) ? x.filter((r) => r && typeof r === 'object') : []);
const levelsAt = (r, i) => ({
  loss: numberAt(r.loss, i), profit: numberAt(r.profit, i), stop: numberAt(r.stop, i),
  limit: numberAt(r.limit, i), trail: numberAt(r.trail, i),
});

function setLevels(acc, p, ch) {
  acc._setLevels(p, ch, acc.time);
  if (p.sl > 0 && !(p.risk > 0)) p.risk = Math.abs(p.open - p.sl);
  acc._aggDirty = true;
}

// ---- the walk

export function walk(signals, rows, inst, opts = {}) {
  const kept = ticketCounter();
  setTicketCounter(1);
  try {
    return walkRows(signals || {}, Array.isArray(rows) ? rows : [], inst || {}, opts || {});
  } finally {
    setTicketCounter(kept);
  }
}

function accountFor(inst, o) {
  const settings = { balance: o.balance, leverage: o.leverage, commission: o.commission, swapLong: o.swapLong, swapShort: o.swapShort };
  for (const k of PASSED_ON) if (o[k] !== undefined) settings[k] = o[k];
  const acc = new Account(inst, settings);
  acc.history = false;
  return acc;
}

// The deepest fall of equity, watched by the account at every quote of the walk. One function for
// every walk, its figures kept on the account, so that nothing is made per quote.
function fallWatch(a, bid, ask, t) {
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

// ---- the quick walk

// A rule without stops, targets, trails or sizing by risk can only trade at the opens its signals
// name, so between two of them nothing fills or closes: the account is asked only at those opens, and
// every other minute adds only what the full walk measures there (the positions' excursions and the
// deepest fall, the same quotes in the same order and the same arithmetic as the account's own). A
// minute that comes near the stop-out level, and any account whose money moves between trades
// (swaps, funding, coins), is left to the full walk, which stays the reference. Answers the walk's
// result, or null when the full walk must run.
export function quickWalk(signals, rows, inst, opts = {}, cols = null) {
  if (plainWalks) return null;
  const rs = Array.isArray(rows) ? rows : [];
  const c = cols && cols.rows === rs ? cols : rowColumns(rs);
  if (!c) return null;
  const kept = ticketCounter();
  setTicketCounter(1);
  try {
    return quickRows(signals || {}, rs, c, inst || {}, opts || {});
  } finally {
    setTicketCounter(kept);
  }
}

// How close to the stop-out level a minute may come before the full walk decides it: far above
// any difference between this estimate and the account's own sums.
const STOP_OUT_ROOM = 1.05;

// The rows as columns, read by every cell of a search; null when a row holds anything but numbers,
// which the full walk then takes as it is.
export function rowColumns(rows) {
  const n = rows.length;
  const t = new Float64Array(n), o = new Float64Array(n), h = new Float64Array(n), l = new Float64Array(n);
  const c = new Float64Array(n), sp = new Float64Array(n), lo = new Float64Array(n), hi = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    const r = rows[i];
    if (!r || typeof r.t !== 'number' || typeof r.o !== 'number' || typeof r.h !== 'number' || typeof r.l !== 'number' || typeof r.c !== 'number') return null;
    if (r.sp !== undefined && typeof r.sp !== 'number') return null;
    t[i] = r.t; o[i] = r.o; h[i] = r.h; l[i] = r.l; c[i] = r.c; sp[i] = r.sp === undefined ? NaN : r.sp;
    lo[i] = Math.min(r.o, r.h, r.l, r.c);
    hi[i] = Math.max(r.o, r.h, r.l, r.c);
  }
  return { rows, t, o, h, l, c, sp, lo, hi };
}

function quickRows(signals, rows, cols, inst, opts) {
  const o = { ...DEFAULTS, ...opts };
  if (o.sizing === 'risk' || (Array.isArray(o.funding) && o.funding.length)) return null;
  const exits = list(signals.exits);
  for (const x of exits) if (trailed(x.trail)) return null;
  const started = limits.now();
  const extra = Number(o.spread) || 0;
  const acc = accountFor(inst, o);
  if (acc._isSpot || acc._isPerp || acc._crypto || acc.isolated || acc.swapLong || acc.swapShort) return null;
  const base = acc.typicalSpread;
  acc.configure({ spread: Math.max(0, base + extra) });
  acc.reset();
  const rates = Array.isArray(o.rates) ? o.rates : [];
  let nextRate = 0;
  if (rates.length) acc.crossRate = Number(rates[0].rate) || 0;
  const fallFrom = Number(o.fallFrom) || 0;
  const f = { from: fallFrom, peak: fallFrom ? -Infinity : acc.startBalance, worst: 0, worstPct: 0 };
  const entries = list(signals.entries), closes = list(signals.closes);
  const run = {
    o, maxOpen: Math.max(1, Math.floor(Number(o.maxOpen)) || 1), byRisk: false,
    blocked: 0, unsized: 0, refused: {},
  };
  // The account is read and written only where the full walk's state can matter to it: at the opens
  // where the plan is carried out. The rest is kept here, in the account's own figures.
  const qDependent = acc._kiq || acc._ownCoin || (acc._usdBase && !acc._qid);
  const point = acc.point, contract = acc.contract, open = acc.open, stopOut = acc.stopOutLevel;
  const hasSpread = acc.hasSpread, typical = acc.typicalSpread, fallback = acc.defaultSpreadPoints;
  let lastSpread = acc._lastSpread;
  let bal = acc.balance, conv = qDependent ? 1 : acc.quoteToAccount, cross = acc.crossRate, unconverted = acc._unconverted();
  let bid = acc.bid, ask = acc.ask, reached = acc.reached;
  let usedVer = -1, usedBid = 1, usedAt = 0;
  // The figures the quotes are summed from, in one typed array: numbers kept in a closure's
  // variables would be boxed afresh on every write.
  const st = new Float64Array(W_SIZE);
  st[W_FROM] = f.from; st[W_PEAK] = f.peak; st[W_BAL] = bal; st[W_CONV] = conv;
  // The sides whose entries would change nothing now (as many held as may be, and with reversing
  // nothing of the other side to close): a row where only those are on makes no plan.
  let full = 0;
  const takeOpen = () => {
    let nL = 0, nS = 0;
    for (let k = 0; k < open.length; k++) if (open[k].side > 0) nL++; else nS++;
    full = (nL >= run.maxOpen && (!o.reverse || !nS) ? ON_LONG : 0) | (nS >= run.maxOpen && (!o.reverse || !nL) ? ON_SHORT : 0);
    st[W_BAL] = bal;
    st[W_ONE] = open.length === 1 && !qDependent && open[0].lots > 0 && conv > 0 ? 1 : 0;
    if (open.length === 1) { const p = open[0]; st[W_PO] = p.open; st[W_PS] = p.side; st[W_PL] = p.lots; st[W_PW] = p.swap; st[W_PC] = p.commission; }
  };
  const watchAt = (b, a, t) => fallAt(st, acc, open, qDependent, point, contract, b, a, t);
  // The margin in use is constant or grows with the bid, in proportion at most, for every account
  // taken here; it is asked of the account once per set of positions and rates.
  let boxLoX = Infinity, boxHiB = -Infinity;
  const usedFor = (t, at) => {
    usedVer = acc._ver;
    usedBid = at;
    acc.time = t;
    usedAt = acc.marginAt(at);
    boxLoX = Infinity;
    boxHiB = -Infinity;
  };
  // Whether one position is clear of the stop-out with its x at `lo` and the bid at `hi`.
  const safeAt = (lo, hi) => {
    const used = usedAt * Math.max(1, hi / usedBid) * STOP_OUT_ROOM;
    const eq = equityAt1(st, point, contract, st[W_PS] > 0 ? lo : -lo);
    return !(used > 0 && (eq / used) * 100 < stopOut * STOP_OUT_ROOM);
  };
  // A minute that may reach a stop or a target is the account's own to walk: it is handed the
  // state the quick walk kept, walks the minute with the full walk's fall watch, and hands it back.
  const stepMinute = (row, sp) => {
    acc.bid = bid;
    acc.ask = ask;
    acc.reached = reached;
    acc._lastSpread = lastSpread;
    acc._fall = { from: st[W_FROM], peak: st[W_PEAK], worst: st[W_WORST], worstPct: st[W_PCT] };
    acc.watch = fallWatch;
    acc._grp.ok = false;
    acc._aggDirty = true;
    acc.step(row.sp === sp ? row : { t: row.t, o: row.o, h: row.h, l: row.l, c: row.c, sp });
    acc.watch = null;
    const fw = acc._fall;
    st[W_PEAK] = fw.peak; st[W_WORST] = fw.worst; st[W_PCT] = fw.worstPct;
    bid = acc.bid; ask = acc.ask; reached = acc.reached; lastSpread = acc._lastSpread;
    bal = acc.balance;
    unconverted = acc._unconverted();
    takeOpen();
  };
  // the rows where a rule is on, by what is on: only there is a plan made
  const cT = cols.t, cO = cols.o, cH = cols.h, cL = cols.l, cC = cols.c, cSp = cols.sp, cLo = cols.lo, cHi = cols.hi;
  const blk = blocksOf(cols, base, extra);
  const nb = blk.n;
  const on = new Uint8Array(rows.length), onBlock = new Uint8Array(nb);
  const steady = steadyExits(exits);
  const ruled = [...entries.map((r) => [r, true]), ...closes.map((r) => [r, false]),
    ...exits.filter((x) => x.when !== undefined && x.when !== null && !steady.has(x)).map((r) => [r, false])];
  for (const [r, entry] of ruled) {
    const w = r.when;
    const byRow = entry && isList(r.dir);
    const one = !entry ? ON_OTHER : (numberAt(r.dir, 0) ?? 0) > 0 ? ON_LONG : ON_SHORT;
    const listed = isList(w);
    const n = listed ? Math.min(w.length, rows.length) : isOn(w, 0) ? rows.length : 0;
    for (let i = 0; i < n; i++) {
      if (listed) {
        const x = w[i];
        if (x === 0 || x === null || x === undefined || x === false || Number.isNaN(x)) continue;
      }
      const b = byRow ? ((numberAt(r.dir, i) ?? 0) > 0 ? ON_LONG : ON_SHORT) : one;
      on[i] |= b;
      onBlock[i >> BLOCK_SHIFT] |= b;
    }
  }
  let plan = null, lastT = -Infinity, qs = null;
  let measuring = false, fresh = true, flatDone = false, hiOK = -Infinity, loOK = Infinity;
  for (let i = 0; i < rows.length; i++) {
    if ((i & 1023) === 0 && limits.now() - started > limits.mostMs) throw new Error(WALK_TOO_LONG);
    // A whole block of minutes in which nothing this walk measures can change is passed at once.
    if ((i & (BLOCK - 1)) === 0 && !plan && !fresh) {
      const b = i >> BLOCK_SHIFT;
      if (b < nb && blk.clean[b] && !(onBlock[b] & ~full) && cT[i] > lastT && (measuring || blk.tLast[b] < st[W_FROM])
        && !(nextRate < rates.length && rates[nextRate].t <= blk.tLast[b])) {
        let pass = false;
        if (!open.length) pass = !measuring || flatDone;
        else if (st[W_ONE] === 1) {
          const buy = st[W_PS] > 0, p = open[0];
          const loB = blk.lo[b], hiB = blk.hi[b], loA = blk.loA[b], hiA = blk.hiA[b];
          const loX = buy ? loB : -hiA, hiX = buy ? hiB : -loA;
          pass = !reachesBox(open, loB, hiB, loA, hiA) && (!measuring || (hiX <= hiOK && loX >= loOK))
            && (!(stopOut > 0 && !unconverted) || (acc._ver === usedVer && loX >= boxLoX && hiB <= boxHiB))
            && (buy ? hiB - p.open <= p.mfe && p.open - loB <= p.mae : p.open - loA <= p.mfe && hiA - p.open <= p.mae);
          if (pass) p.walkedTo = blk.tLast[b];
        }
        if (pass) {
          const last = Math.min(rows.length, i + BLOCK) - 1;
          lastT = blk.tLast[b];
          lastSpread = blk.lastSp[b];
          bid = cC[last];
          ask = cC[last] + lastSpread;
          reached = lastT;
          i = last;
          continue;
        }
      }
    }
    const t = cT[i];
    // a history that goes back in time is replayed by the full walk
    if (!(t > lastT)) return null;
    lastT = t;
    const o = cO[i], h = cH[i], l = cL[i], c = cC[i], rowSp = cSp[i];
    const sp = Math.max(0, (rowSp > 0 ? rowSp : base) + extra);
    if (nextRate < rates.length && rates[nextRate].t <= t) {
      while (nextRate < rates.length && rates[nextRate].t <= t) acc.crossRate = Number(rates[nextRate++].rate) || acc.crossRate;
      if (acc.crossRate !== cross) {
        cross = acc.crossRate;
        conv = qDependent ? 1 : acc.quoteToAccount;
        st[W_CONV] = conv;
        unconverted = acc._unconverted();
        usedVer = -1;
        boxLoX = Infinity;
        fresh = true;
      }
    }
    if (plan) {
      acc.time = t;
      acc.reached = reached;
      acc._lastSpread = lastSpread;
      bid = acc.bid = o;
      ask = acc.ask = o + sp;
      acc.fillAtOpen = t;
      carryOut(acc, plan, run);
      plan = null;
      // the full walk counts the trades at the start of the next minute, as here
      if (i + 1 < rows.length && acc.closed.length > limits.mostTrades) throw new Error(WALK_TOO_MANY);
      bal = acc.balance;
      unconverted = acc._unconverted();
      takeOpen();
      fresh = true;
    }
    if (open.length) {
      const spNow = sp > 0 ? sp : hasSpread ? (lastSpread > 0 ? lastSpread : typical) : fallback;
      if (reachesBox(open, cLo[i], cHi[i], cLo[i] + spNow, cHi[i] + spNow)) {
        if (!measuring && t >= st[W_FROM]) measuring = true;
        stepMinute(rows[i], sp);
        if (i + 1 < rows.length && acc.closed.length > limits.mostTrades) throw new Error(WALK_TOO_MANY);
        fresh = true;
        if (on[i] & ~full) plan = planAt(i, entries, closes, exits);
        continue;
      }
    }
    // the minute as the account's step walks it
    let spread;
    if (sp > 0) spread = lastSpread = sp;
    else spread = hasSpread ? (lastSpread > 0 ? lastSpread : typical) : fallback;
    reached = t;
    let b1 = h, b2 = l;
    if (c >= o) { b1 = l; b2 = h; }
    // Measuring starts at the first minute on or after `from`: nothing is known of the fall before.
    if (!measuring && t >= st[W_FROM]) { measuring = true; fresh = true; }
    if (fresh) { hiOK = -Infinity; loOK = Infinity; flatDone = false; fresh = false; }
    // One position held to the next row a rule is on: the whole span's quotes measured at once.
    if (measuring && open.length === 1 && st[W_ONE] === 1 && point > 0 && contract > 0) {
      if (!qs) qs = quotesOf(cols, base, extra);
      // a stop or target reached ends the span a minute before, which the account then walks
      const p0 = open[0];
      const m = p0.sl > 0 || p0.tp > 0 ? firstReach(open, cols, blk, qs.sp, i, rows.length - 1) : rows.length;
      let k = i;
      while (k < m && k < rows.length - 1 && !(on[k] & ~full)) k++;
      if (k === m) k--;
      if (k >= i && qs.bad[k + 1] === qs.bad[i] && !(nextRate < rates.length && rates[nextRate].t <= cT[k])) {
        if (limits.now() - started > limits.mostMs) throw new Error(WALK_TOO_LONG);
        const p = open[0], buy = st[W_PS] > 0;
        spanFall(st, qs, buy, point, contract, i << 2, (k << 2) + 3, bid > 0 ? (buy ? bid : -ask) : NaN);
        const most = st[W_MOST], least = st[W_LOW];
        let safe = true;
        if (stopOut > 0 && !unconverted) {
          if (acc._ver !== usedVer) usedFor(t, bid > 0 ? bid : o);
          // the highest bid: a buy's highest x, at most a sell's highest ask
          const hiB = buy ? most : -least;
          if (!(least >= boxLoX && hiB <= boxHiB)) {
            const wideLo = least - Math.abs(least) * 0.05, wideHi = hiB * 1.05;
            if (safeAt(wideLo, wideHi)) { boxLoX = wideLo; boxHiB = wideHi; }
            else if (safeAt(least, hiB)) { boxLoX = least; boxHiB = hiB; }
            else safe = false;
          }
        }
        if (safe) {
          st[W_PEAK] = st[W_NPEAK];
          st[W_WORST] = st[W_NWORST];
          st[W_PCT] = st[W_NPCT];
          if (buy) {
            if (most - p.open > p.mfe) p.mfe = most - p.open;
            if (p.open - least > p.mae) p.mae = p.open - least;
          } else {
            if (p.open + most > p.mfe) p.mfe = p.open + most;
            if (-least - p.open > p.mae) p.mae = -least - p.open;
          }
          p.walkedTo = cT[k];
          lastT = reached = cT[k];
          lastSpread = qs.sp[k];
          bid = cC[k];
          ask = cC[k] + lastSpread;
          fresh = true;
          if (on[k] & ~full) plan = planAt(k, entries, closes, exits);
          i = k;
          continue;
        }
      }
    }
    if (open.length) {
      const loB = cLo[i], hiB = cHi[i];
      const loA = loB + spread, hiA = hiB + spread;
      let least;
      if (st[W_ONE] === 1) {
        // One position's equity only grows with x (the bid of a buy, minus the ask of a sell), so a
        // minute whose quotes all lie where the measured ones already lay changes neither the peak
        // nor the deepest fall.
        const buy = st[W_PS] > 0;
        const loX = buy ? loB : -hiA, hiX = buy ? hiB : -loA;
        if (measuring && (hiX > hiOK || loX < loOK)) {
          const peak0 = st[W_PEAK];
          st[W_AFTER] = Infinity; st[W_MOST] = -Infinity; st[W_LOW] = Infinity;
          if (bid > 0) measured(st, acc, open, point, contract, buy, bid, ask, t);
          measured(st, acc, open, point, contract, buy, o, o + spread, t);
          measured(st, acc, open, point, contract, buy, b1, b1 + spread, t);
          measured(st, acc, open, point, contract, buy, b2, b2 + spread, t);
          measured(st, acc, open, point, contract, buy, c, c + spread, t);
          const most = st[W_MOST], after = st[W_AFTER], lowest = st[W_LOW];
          if (most > hiOK) hiOK = most;
          if (st[W_PEAK] !== peak0) loOK = after;
          else if (lowest < loOK) loOK = lowest;
        }
        if (stopOut > 0 && !unconverted) {
          if (acc._ver !== usedVer) usedFor(t, bid > 0 ? bid : o);
          // A minute inside the box last found safe is safe: its equity is no lower and its margin
          // no higher. The box is tried wide first, so that most minutes fall inside it.
          if (!(loX >= boxLoX && hiB <= boxHiB)) {
            const wideLo = loX - Math.abs(loX) * 0.05, wideHi = hiB * 1.05;
            if (safeAt(wideLo, wideHi)) { boxLoX = wideLo; boxHiB = wideHi; }
            else if (safeAt(loX, hiB)) { boxLoX = loX; boxHiB = hiB; }
            else return null;
          }
        }
        least = Infinity;
      } else {
        if (bid > 0) watchAt(bid, ask, t);
        least = Math.min(watchAt(o, o + spread, t), watchAt(b1, b1 + spread, t), watchAt(b2, b2 + spread, t), watchAt(c, c + spread, t));
      }
      if (least !== Infinity && stopOut > 0 && !unconverted) {
        if (acc._ver !== usedVer) usedFor(t, bid > 0 ? bid : o);
        const used = usedAt * Math.max(1, hiB / usedBid) * STOP_OUT_ROOM;
        if (used > 0 && (least / used) * 100 < stopOut * STOP_OUT_ROOM) return null;
      }
      for (let k = 0; k < open.length; k++) {
        const p = open[k];
        if (p.side > 0) {
          if (hiB - p.open > p.mfe) p.mfe = hiB - p.open;
          if (p.open - loB > p.mae) p.mae = p.open - loB;
        } else {
          if (p.open - loA > p.mfe) p.mfe = p.open - loA;
          if (hiA - p.open > p.mae) p.mae = hiA - p.open;
        }
        p.walkedTo = t;
      }
    } else if (measuring && !flatDone) {
      // without a position the equity is the balance at every quote: once measured, it stays so
      watchAt(o, o + spread, t);
      flatDone = true;
    }
    bid = c;
    ask = c + spread;
    if (on[i] & ~full) plan = planAt(i, entries, closes, exits);
  }
  f.peak = st[W_PEAK];
  f.worst = st[W_WORST];
  f.worstPct = st[W_PCT];
  acc.bid = bid;
  acc.ask = ask;
  acc.reached = reached;
  acc._lastSpread = lastSpread;
  const last = rows[rows.length - 1];
  if (last) {
    const sp = Math.max(0, (last.sp > 0 ? last.sp : base) + extra);
    acc.time = last.t;
    for (const p of acc.open.slice()) acc.closePosition(p, p.side > 0 ? last.c : last.c + sp, 'end of test', last.t);
  }
  return {
    trades: acc.closed.slice(), balance: acc.balance, blocked: run.blocked, refused: run.refused, unsized: run.unsized,
    worstFall: f.worst, worstFallPct: f.worstPct,
    from: rows.length ? rows[0].t : 0, to: last ? last.t : 0, bars: rows.length,
  };
}

// The exit rules on at every row with the same levels, each the only one of them for its entries:
// carried out again at a later row, such a rule sets the levels it set when the position opened,
// so the rows it is on make no plan of their own.
function steadyExits(exits) {
  const on = exits.filter((x) => x.when !== undefined && x.when !== null);
  const steady = on.filter((x) => !isList(x.when) && isOn(x.when, 0)
    && ['loss', 'profit', 'stop', 'limit', 'trail'].every((k) => !isList(x[k])));
  const froms = new Set(on.map((x) => x.from));
  if (froms.size !== on.length || (on.length > 1 && froms.has('*'))) return new Set();
  return new Set(steady);
}

const ON_LONG = 1, ON_SHORT = 2, ON_OTHER = 4;
const trailed = (v) => (isList(v) ? v.some((x) => Number(x) > 0) : Number(v) > 0);

// Whether a stop or target of the open positions lies within the bid's range lo..hi (a buy's) or
// the ask's loA..hiA (a sell's).
function reachesBox(open, lo, hi, loA, hiA) {
  for (let k = 0; k < open.length; k++) {
    const p = open[k], sl = p.sl, tp = p.tp;
    if (p.side > 0) {
      if ((sl > 0 && lo <= sl) || (tp > 0 && hi >= tp)) return true;
    } else if ((sl > 0 && hiA >= sl) || (tp > 0 && loA <= tp)) return true;
  }
  return false;
}

// The first row from..to whose range reaches a level of the open positions, or to + 1; the blocks
// clear of every level are passed whole.
function firstReach(open, cols, blk, spreads, from, to) {
  const lo = cols.lo, hi = cols.hi;
  for (let j = from; j <= to; ) {
    if ((j & (BLOCK - 1)) === 0 && j + BLOCK - 1 <= to) {
      const b = j >> BLOCK_SHIFT;
      if (!reachesBox(open, blk.lo[b], blk.hi[b], blk.loA[b], blk.hiA[b])) { j += BLOCK; continue; }
    }
    const s = spreads[j];
    if (reachesBox(open, lo[j], hi[j], lo[j] + s, hi[j] + s)) return j;
    j++;
  }
  return to + 1;
}

const W_FROM = 0, W_PEAK = 1, W_WORST = 2, W_PCT = 3, W_BAL = 4, W_CONV = 5, W_ONE = 6, W_PO = 7, W_PS = 8, W_PL = 9, W_PW = 10, W_PC = 11, W_AFTER = 12, W_MOST = 13, W_LOW = 14, W_NPEAK = 15, W_NWORST = 16, W_NPCT = 17, W_SIZE = 18;

// The equity at a quote, summed as the account sums it (the same operations in the same order),
// and the deepest fall it makes, kept in `st`. Answers the equity.
function fallAt(st, acc, open, qDependent, point, contract, b, a, t) {
  let eq;
  const bal = st[W_BAL];
  if (st[W_ONE] === 1) {
    const ps = st[W_PS], pc = st[W_PC];
    const q = ps > 0 ? b : a;
    eq = bal + ((q - st[W_PO]) * ps * point * st[W_PL] * contract * st[W_CONV] + st[W_PW] - pc * 2 + pc) + 0;
  } else if (open.length) {
    let s = 0;
    for (let k = 0; k < open.length; k++) {
      const p = open[k];
      const q = p.side > 0 ? b : a;
      const gross = (q - p.open) * p.side * point * p.lots * contract * (qDependent ? acc.convAt(q) : st[W_CONV]);
      s += gross + p.swap - p.commission * 2 + p.commission;
    }
    eq = bal + s + 0;
  } else eq = bal;
  if (t < st[W_FROM]) return eq;
  let peak = st[W_PEAK];
  if (eq > peak) st[W_PEAK] = peak = eq;
  const fall = peak - eq;
  if (fall > st[W_WORST]) st[W_WORST] = fall;
  if (peak > 0 && (fall / peak) * 100 > st[W_PCT]) st[W_PCT] = (fall / peak) * 100;
  return eq;
}

// Blocks of minutes with their extremes, for the quick walk to pass whole: the bid's lowest and
// highest, the ask's (at each minute's own spread), the last time and spread, and whether every
// minute has a spread of its own and comes after the one before. Kept on the columns for every
// cell of a search that walks with the same spreads.
const BLOCK_SHIFT = 5, BLOCK = 1 << BLOCK_SHIFT;
function blocksOf(cols, base, extra) {
  const key = base + '|' + extra;
  if (cols.blocks && cols.blocks.key === key) return cols.blocks;
  const n = cols.t.length, nb = (n + BLOCK - 1) >> BLOCK_SHIFT;
  const b = {
    key, n: nb, lo: new Float64Array(nb), hi: new Float64Array(nb), loA: new Float64Array(nb), hiA: new Float64Array(nb),
    tLast: new Float64Array(nb), lastSp: new Float64Array(nb), clean: new Uint8Array(nb),
  };
  for (let k = 0; k < nb; k++) {
    let lo = Infinity, hi = -Infinity, loA = Infinity, hiA = -Infinity, clean = 1, sp = 0;
    const end = Math.min(n, (k + 1) << BLOCK_SHIFT);
    for (let i = k << BLOCK_SHIFT; i < end; i++) {
      const rowSp = cols.sp[i];
      sp = Math.max(0, (rowSp > 0 ? rowSp : base) + extra);
      if (!(sp > 0) || (i > k << BLOCK_SHIFT && !(cols.t[i] > cols.t[i - 1]))) clean = 0;
      if (cols.lo[i] < lo) lo = cols.lo[i];
      if (cols.hi[i] > hi) hi = cols.hi[i];
      if (cols.lo[i] + sp < loA) loA = cols.lo[i] + sp;
      if (cols.hi[i] + sp > hiA) hiA = cols.hi[i] + sp;
    }
    b.lo[k] = lo; b.hi[k] = hi; b.loA[k] = loA; b.hiA[k] = hiA;
    b.tLast[k] = cols.t[end - 1]; b.lastSp[k] = sp; b.clean[k] = clean;
  }
  cols.blocks = b;
  return b;
}

// The quotes of the rows in the order the account's step walks them (open, the nearer extreme,
// the farther one, close), the bid's and the ask's negated (a sell's equity grows as its ask
// falls), with each block's highest and lowest; and, counted up to each row, the rows whose
// spread is none of their own or that do not come after the row before, where a span cannot be
// taken at once. Kept on the columns for every cell of a search with the same spreads.
const Q_SHIFT = 5;
function quotesOf(cols, base, extra) {
  const key = base + '|' + extra;
  if (cols.quotes && cols.quotes.key === key) return cols.quotes;
  const n = cols.t.length, m = n * 4, nb = (m + (1 << Q_SHIFT) - 1) >> Q_SHIFT;
  const q = {
    key, b: new Float64Array(m), na: new Float64Array(m), sp: new Float64Array(n), bad: new Int32Array(n + 1),
    bMaxB: new Float64Array(nb), bMinB: new Float64Array(nb), bMaxN: new Float64Array(nb), bMinN: new Float64Array(nb),
  };
  for (let i = 0; i < n; i++) {
    const rowSp = cols.sp[i];
    const sp = Math.max(0, (rowSp > 0 ? rowSp : base) + extra);
    const o = cols.o[i], h = cols.h[i], l = cols.l[i], c = cols.c[i];
    let b1 = h, b2 = l;
    if (c >= o) { b1 = l; b2 = h; }
    const j = i << 2;
    q.b[j] = o; q.b[j + 1] = b1; q.b[j + 2] = b2; q.b[j + 3] = c;
    q.na[j] = -(o + sp); q.na[j + 1] = -(b1 + sp); q.na[j + 2] = -(b2 + sp); q.na[j + 3] = -(c + sp);
    q.sp[i] = sp;
    const bad = !(sp > 0) || !Number.isFinite(o + h + l + c + sp) || (i > 0 && !(cols.t[i] > cols.t[i - 1]));
    q.bad[i + 1] = q.bad[i] + (bad ? 1 : 0);
  }
  for (let k = 0; k < nb; k++) {
    let xb = -Infinity, nb_ = Infinity, xn = -Infinity, nn = Infinity;
    const end = Math.min(m, (k + 1) << Q_SHIFT);
    for (let j = k << Q_SHIFT; j < end; j++) {
      const b = q.b[j], a = q.na[j];
      if (b > xb) xb = b;
      if (b < nb_) nb_ = b;
      if (a > xn) xn = a;
      if (a < nn) nn = a;
    }
    q.bMaxB[k] = xb; q.bMinB[k] = nb_; q.bMaxN[k] = xn; q.bMinN[k] = nn;
  }
  [q.upB, q.lowB] = risesOf(q.b);
  [q.upN, q.lowN] = risesOf(q.na);
  cols.quotes = q;
  return q;
}

// For each quote, the next one above it (or the end), and the lowest from it to there: the
// quotes it passes over are the ones it stood above, whose own stretches tile its stretch.
function risesOf(xs) {
  const m = xs.length, up = new Int32Array(m), low = new Float64Array(m), stack = new Int32Array(m);
  let top = 0;
  for (let j = m - 1; j >= 0; j--) {
    const x = xs[j];
    let least = x;
    while (top > 0 && xs[stack[top - 1]] <= x) {
      const k = stack[--top];
      if (low[k] < least) least = low[k];
    }
    up[j] = top > 0 ? stack[top - 1] : m;
    low[j] = least;
    stack[top++] = j;
  }
  return [up, low];
}

// One position's quotes `from` to `to` (and a quote before them, `seed`, unless NaN), measured as
// the account measures each: its equity only grows with x (a buy's bid, a sell's ask negated), so
// the peak only moves where x passes its highest so far, and the deepest fall after each such
// point is at the lowest x before the next. Those points are followed from one to the next, each
// with the lowest x up to the next; the last one's lowest is read from the blocks. The peak, fall
// and its share go to the W_N slots; the quotes' highest and lowest x to W_MOST, W_LOW.
function spanFall(st, qs, buy, point, contract, from, to, seed) {
  const xs = buy ? qs.b : qs.na, up = buy ? qs.upB : qs.upN, low = buy ? qs.lowB : qs.lowN, bn = buy ? qs.bMinB : qs.bMinN;
  const bal = st[W_BAL], po = st[W_PO], ps = st[W_PS], pl = st[W_PL], pw = st[W_PW], pc = st[W_PC], conv = st[W_CONV];
  let peak = st[W_PEAK], worst = st[W_WORST], pct = st[W_PCT];
  let m = -Infinity, since = Infinity, hi = -Infinity, lo = Infinity;
  if (!Number.isNaN(seed)) { m = seed; since = seed; }
  // One pass past the end, with x above every quote, settles the last point like the others.
  for (let r = from; ; ) {
    const past = r > to;
    const x = past ? Infinity : xs[r];
    if (x > m) {
      if (m !== -Infinity) {
        const em = bal + (((buy ? m : -m) - po) * ps * point * pl * contract * conv + pw - pc * 2 + pc) + 0;
        if (em > peak) peak = em;
        {
          const e = since < m ? bal + (((buy ? since : -since) - po) * ps * point * pl * contract * conv + pw - pc * 2 + pc) + 0 : em;
          const fall = peak - e;
          if (fall > worst) worst = fall;
          if (fall > 0 && peak > 0 && (fall / peak) * 100 > pct) pct = (fall / peak) * 100;
        }
      }
      if (past) break;
      m = x;
      since = x;
    }
    if (x > hi) hi = x;
    const next = up[r];
    let least;
    if (next <= to) least = low[r];
    else {
      // the highest of the span: its lowest after it, from the blocks and the quotes at their ends
      least = Infinity;
      let j = r;
      while (j <= to) {
        const blk = j >> Q_SHIFT;
        const end = ((blk + 1) << Q_SHIFT) - 1;
        if (j === blk << Q_SHIFT && end <= to) {
          if (bn[blk] < least) least = bn[blk];
          j = end + 1;
          continue;
        }
        const stop = end < to ? end : to;
        for (; j <= stop; j++) if (xs[j] < least) least = xs[j];
      }
    }
    if (least < since) since = least;
    if (least < lo) lo = least;
    r = next;
  }
  st[W_NPEAK] = peak; st[W_NWORST] = worst; st[W_NPCT] = pct;
  st[W_MOST] = hi; st[W_LOW] = lo;
}

// One quote of one position measured: the fall, and where its x lay (the lowest since the peak last
// rose, the highest, the lowest).
function measured(st, acc, open, point, contract, buy, b, a, t) {
  const x = buy ? b : -a;
  const was = st[W_PEAK];
  fallAt(st, acc, open, false, point, contract, b, a, t);
  if (st[W_PEAK] !== was) st[W_AFTER] = Infinity;
  if (x < st[W_AFTER]) st[W_AFTER] = x;
  if (x > st[W_MOST]) st[W_MOST] = x;
  if (x < st[W_LOW]) st[W_LOW] = x;
}

// One position's equity at its quote q, for the stop-out estimate.
function equityAt1(st, point, contract, q) {
  const ps = st[W_PS], pc = st[W_PC];
  return st[W_BAL] + ((q - st[W_PO]) * ps * point * st[W_PL] * contract * st[W_CONV] + st[W_PW] - pc * 2 + pc);
}

// The plan made at a row's close, carried out at the next row's open.
function carryOut(acc, plan, run) {
  const o = run.o;
  const refuse = (why) => { run.blocked++; run.refused[why] = (run.refused[why] || 0) + 1; };
  for (const c of plan.closes) {
    for (const p of acc.open.slice()) {
      const hit = c.id !== undefined && c.id !== null && c.id !== '*' ? p.comment === c.id : c.dir === 0 || p.side === Math.sign(c.dir);
      if (hit) acc.closePosition(p, 0, 'signal');
    }
  }
  for (const e of plan.entries) {
    const side = e.side;
    if (o.reverse) for (const p of acc.open.slice()) if (p.side !== side) acc.closePosition(p, 0, 'reverse');
    if (acc.open.filter((p) => p.side === side).length >= run.maxOpen) continue;
    let dist = e.loss > 0 ? e.loss : 0;
    if (!dist && e.stop > 0) {
      if (side > 0 && e.stop < acc.ask) dist = acc.ask - e.stop;
      else if (side < 0 && e.stop > acc.bid) dist = e.stop - acc.bid;
    }
    let size = Number(o.lots);
    if (run.byRisk) {
      if (dist > 0) size = acc.lotsForRisk(Number(o.riskPct), dist);
      else run.unsized++;
    }
    if (!(size > 0)) { refuse('That size is smaller than the smallest this market trades.'); continue; }
    const p = acc.market(side, size, e.loss > 0 ? e.loss : 0, e.profit > 0 ? e.profit : 0, e.trail > 0 ? e.trail : 0);
    if (!p) { run.blocked++; continue; }
    if (p.error) { refuse(String(p.why || p.error)); continue; }
    p.comment = e.id;
    const ch = {};
    if (e.stop > 0) ch.sl = e.stop;
    if (e.limit > 0) ch.tp = e.limit;
    if (ch.sl !== undefined || ch.tp !== undefined) setLevels(acc, p, ch);
    else if (p.sl > 0 && !(p.risk > 0)) p.risk = Math.abs(p.open - p.sl);
  }
  for (const x of plan.exits) {
    for (const p of acc.open) {
      if (x.from !== '*' && p.comment !== x.from) continue;
      const ch = {};
      if (x.stop > 0) ch.sl = x.stop;
      if (x.limit > 0) ch.tp = x.limit;
      if (x.loss > 0) ch.sl = p.open - p.side * x.loss;
      if (x.profit > 0) ch.tp = p.open + p.side * x.profit;
      if (x.trail > 0) ch.trail = x.trail;
      if (Object.keys(ch).length) setLevels(acc, p, ch);
    }
  }
}

// The first exit rule for an entry made at row i. No closure here: one in the rows' loop would make
// a scope for every row.
function exitFor(exits, id, i) {
  for (let k = 0; k < exits.length; k++) {
    const r = exits[k];
    if ((r.from === id || r.from === '*') && (r.when === undefined || r.when === null || isOn(r.when, i))) return r;
  }
  return undefined;
}

// The plan the signals make at row i, or null. Most rows plan nothing: the lists are made only for
// a rule that is on.
function planAt(i, entries, closes, exits) {
  let pc = NONE, pe = NONE, px = NONE;
  for (let k = 0; k < closes.length; k++) {
    const c = closes[k];
    if (isOn(c.when, i)) (pc === NONE ? (pc = []) : pc).push({ id: c.id, dir: numberAt(c.dir, i) ?? 0 });
  }
  for (let k = 0; k < entries.length; k++) {
    const e = entries[k];
    if (!isOn(e.when, i)) continue;
    const x = exitFor(exits, e.id, i);
    const lv = x ? levelsAt(x, i) : {};
    (pe === NONE ? (pe = []) : pe).push({ id: e.id, side: (numberAt(e.dir, i) ?? 0) > 0 ? 1 : -1, qty: numberAt(e.qty, i), ...lv });
  }
  for (let k = 0; k < exits.length; k++) {
    const x = exits[k];
    if (x.when !== undefined && x.when !== null && isOn(x.when, i)) (px === NONE ? (px = []) : px).push({ from: x.from, ...levelsAt(x, i) });
  }
  return pc.length || pe.length || px.length ? { closes: pc, entries: pe, exits: px } : null;
}

// ---- the back-test

const balanceOf = (opts) => (Number(opts?.balance) > 0 ? Number(opts.balance) : DEFAULTS.balance);
const pointOf = (inst) => (Number(inst?.point) > 0 ? Number(inst.point) : 1);

function withFall(stats, fall, fallPct) {
  const s = { ...stats };
  s.maxDrawdown = Math.max(Number(s.maxDrawdown) || 0, fall);
  s.maxDrawdownPct = Math.max(Number(s.maxDrawdownPct) || 0, fallPct);
  const net = Number(s.net) || 0;
  s.recovery = s.maxDrawdown > 0 ? net / s.maxDrawdown : net > 0 ? Infinity : 0;
  return s;
}

export function backtest(strategy, params, rows, inst, opts = {}) {
  const signals = strategy.build(rows, params, { point: pointOf(inst) });
  const w = walk(signals, rows, inst, opts);
  const bal = balanceOf(opts);
  return {
    ...w,
    stats: withFall(summarise(w.trades, bal), w.worstFall, w.worstFallPct),
    curve: curveOf(w.trades, bal),
    distribution: distribution(w.trades),
    params: { ...(params || {}) },
  };
}

export async function runBacktest(strategy, params, rows, inst, opts = {}) {
  if (typeof strategy.prepare === 'function') await strategy.prepare(rows, params, { point: pointOf(inst) });
  return backtest(strategy, params, rows, inst, opts);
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

// ---- the grid search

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
  if (walkCell) return walkCell(signals, params);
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

// `walkCells`, when given, is asked once per search for a function that walks one cell's signals
// elsewhere (the page's grid worker) and answers its row; without it every cell is walked here.
export async function optimise(strategy, base, sweeps, rows, inst, opts, { score = 'recovery', minTrades = 30, onStep, walkCells } = {}) {
  const cells = grid(sweeps, base);
  const truncated = cells.length > CAP;
  const run = truncated ? cells.slice(0, CAP) : cells;
  const key = Object.prototype.hasOwnProperty.call(SCORES, score) ? score : 'recovery';
  const scorer = SCORES[key].of;
  const env = { point: pointOf(inst), shared: sharedColumns() };
  const cols = rowColumns(rows);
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

// ---- market states

const DAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
function sessionOf(hour) {
  if (hour < 7) return 'Asia';
  if (hour < 12) return 'London';
  if (hour < 16) return 'Overlap';
  if (hour < 21) return 'New York';
  return 'Late';
}

// The average true range (a plain mean of the last atrPeriod true ranges) and the trend line (a
// plain mean of the last trendPeriod closes), null where there are not enough rows yet.
export function stateLines(rows, { atrPeriod = 14, trendPeriod = 200 } = {}) {
  const n = rows.length;
  const atr = new Array(n).fill(null), trend = new Array(n).fill(null), tr = new Array(n).fill(0);
  let trSum = 0, cSum = 0;
  for (let i = 0; i < n; i++) {
    const r = rows[i];
    if (i >= 1) {
      const pc = rows[i - 1].c;
      tr[i] = Math.max(r.h, pc) - Math.min(r.l, pc);
      trSum += tr[i];
      if (i > atrPeriod) trSum -= tr[i - atrPeriod];
      if (i >= atrPeriod) atr[i] = trSum / atrPeriod;
    }
    cSum += r.c;
    if (i >= trendPeriod) cSum -= rows[i - trendPeriod].c;
    if (i >= trendPeriod - 1) trend[i] = cSum / trendPeriod;
  }
  return { atr, trend };
}

export function regimes(rows, options = {}) {
  const { atr, trend } = stateLines(rows, options);
  const known = atr.filter((x) => x !== null).sort((a, b) => a - b);
  const quiet = known.length ? known[Math.floor(0.33 * (known.length - 1))] : 0;
  const busy = known.length ? known[Math.floor(0.67 * (known.length - 1))] : 0;
  return rows.map((r, i) => {
    const d = new Date(r.t * 1000);
    const a = atr[i];
    return {
      t: r.t,
      volatility: a === null ? '—' : a <= quiet ? 'quiet' : a >= busy ? 'volatile' : 'normal',
      trend: trend[i] === null ? '—' : r.c > trend[i] ? 'above trend' : 'below trend',
      session: sessionOf(d.getUTCHours()),
      day: DAYS[d.getUTCDay()],
    };
  });
}

const AXES = ['volatility', 'trend', 'session', 'day', 'direction', 'hour'];

function rowIndexOf(rows, byTime, t) {
  const exact = byTime.get(t);
  if (exact !== undefined) return exact;
  let lo = 0, hi = rows.length - 1, found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (rows[mid].t < t) { found = mid; lo = mid + 1; } else hi = mid - 1;
  }
  return found;
}

export function dna(trades, rows, options = {}) {
  const marks = regimes(rows, options);
  const byTime = new Map();
  rows.forEach((r, i) => byTime.set(r.t, i));
  const groups = Object.fromEntries(AXES.map((a) => [a, new Map()]));
  const file = (axis, name, t) => {
    const g = groups[axis];
    if (!g.has(name)) g.set(name, []);
    g.get(name).push(t);
  };
  const list = trades || [];
  for (const t of list) {
    file('direction', t.side > 0 ? 'long' : 'short', t);
    file('hour', String(new Date(t.openTime * 1000).getUTCHours()).padStart(2, '0') + ':00', t);
    const i = rowIndexOf(rows, byTime, t.openTime);
    if (i < 0) continue;
    file('session', marks[i].session, t);
    file('day', marks[i].day, t);
    file('volatility', i > 0 ? marks[i - 1].volatility : '—', t);
    file('trend', i > 0 ? marks[i - 1].trend : '—', t);
  }
  const axes = {};
  const ranked = [];
  const least = Math.max(8, list.length * 0.05);
  for (const a of AXES) {
    axes[a] = [...groups[a]].map(([name, ts]) => ({ name, ...summarise(ts) })).sort((x, y) => or0(y.net) - or0(x.net));
    for (const g of axes[a]) if (g.trades >= least) ranked.push({ axis: a, ...g });
  }
  ranked.sort((x, y) => or0(y.expectancy) - or0(x.expectancy));
  return { axes, best: ranked.slice(0, 5), worst: ranked.slice(-5).reverse(), total: summarise(list) };
}
