// The quick walk a grid search walks its cells with, held equal to the full walk.
import { ticketCounter, setTicketCounter } from './sim.js';
import {
  WALK_TOO_LONG, WALK_TOO_MANY, DEFAULTS, limits, plainWalks, isList, isOn, numberAt, list, accountFor, carryOut, planAt, checkSignals,
} from './backtest_plan.js';
import { fallWatch } from './backtest_walk.js';

// Without trails or sizing by risk, a rule trades only at the opens its signals name and closes only
// there or at a fixed stop or target: between those nothing fills or closes, so the account is asked
// only at those opens and at the minutes that may reach a level, which it walks itself; every other
// minute adds only what the full walk measures there (the positions' excursions and the deepest
// fall, the same quotes in the same order and the same arithmetic as the account's own). A minute
// that comes near the stop-out level, and any account whose money moves between trades (swaps,
// funding, coins), is left to the full walk, which stays the reference. Answers the walk's result,
// or null when the full walk must run.
export function quickWalk(signals, rows, inst, opts = {}, cols = null) {
  checkSignals(signals, rows);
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

// The rows' columns made as each row is read from an answer's own columns, for a caller that
// makes the rows: `add(bars, i)` for each row kept, in order, and `made(rows)`, a promise of the
// columns of those rows as `rowColumns` makes them, with the volume beside them. Each answer's rows
// are written into blocks of their own (`room(n)` before an answer of n rows), joined at the end a
// column a task, so that no long copy is made at once.
const COLUMN_NAMES = ['t', 'o', 'h', 'l', 'c', 'sp', 'v', 'lo', 'hi'];
export function columnMaker() {
  const parts = [];
  let cs = null, size = 0, n = 0;
  const room = (m) => {
    if (cs) parts.push({ cs, n });
    size = Math.max(1024, m);
    cs = COLUMN_NAMES.map(() => new Float64Array(size));
    n = 0;
  };
  return {
    room,
    add(bars, i) {
      if (n === size) room(size * 2);
      const o = bars.o[i], h = bars.h[i], l = bars.l[i], c = bars.c[i];
      cs[0][n] = bars.t[i]; cs[1][n] = o; cs[2][n] = h; cs[3][n] = l; cs[4][n] = c;
      cs[5][n] = bars.sp ? bars.sp[i] : 0;
      cs[6][n] = bars.v ? bars.v[i] : 0;
      cs[7][n] = Math.min(o, h, l, c);
      cs[8][n] = Math.max(o, h, l, c);
      n++;
    },
    async made(rows) {
      if (cs) parts.push({ cs, n });
      cs = null;
      const total = parts.reduce((a, p) => a + p.n, 0);
      if (rows.length !== total) return null;
      const out = { rows };
      for (let k = 0; k < COLUMN_NAMES.length; k++) {
        const col = new Float64Array(total);
        let at = 0;
        for (const p of parts) { col.set(p.cs[k].subarray(0, p.n), at); at += p.n; p.cs[k] = null; }
        out[COLUMN_NAMES[k]] = col;
        await new Promise((resolve) => { setTimeout(resolve, 0); });
      }
      return out;
    },
  };
}

function quickRows(signals, rows, cols, inst, opts) {
  const o = { ...DEFAULTS, ...opts };
  if (o.sizing === 'risk' || (Array.isArray(o.funding) && o.funding.length)) return null;
  const exits = list(signals.exits);
  for (const x of exits) if (trailed(x.trail)) return null;
  const started = limits.now();
  const extra = Number(o.spread) || 0;
  const acc = accountFor(inst, o);
  const terms = acc.walkedBetweenTrades();
  if (!terms) return null;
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
  // where the plan is carried out and in the minutes that may reach a level. The rest is kept here,
  // in the account's own figures.
  const qDependent = terms.priceConverted;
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
  // Answered as bits, so that the loop keeps them in its own variables: ON_LONG and ON_SHORT for the
  // sides held in full, LEVELLED when a position has a stop or a target.
  const takeOpen = () => {
    let nL = 0, nS = 0, levels = 0;
    for (let k = 0; k < open.length; k++) {
      const p = open[k];
      if (p.side > 0) nL++; else nS++;
      if (p.sl > 0 || p.tp > 0) levels = LEVELLED;
    }
    st[W_BAL] = bal;
    st[W_ONE] = open.length === 1 && !qDependent && open[0].lots > 0 && conv > 0 ? 1 : 0;
    if (open.length === 1) { const p = open[0]; st[W_PO] = p.open; st[W_PS] = p.side; st[W_PL] = p.lots; st[W_PW] = p.swap; st[W_PC] = p.commission; }
    return levels | (nL >= run.maxOpen && (!o.reverse || !nS) ? ON_LONG : 0) | (nS >= run.maxOpen && (!o.reverse || !nL) ? ON_SHORT : 0);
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
    if (listed && !byRow) {
      for (let i = 0; i < n; i++) {
        const x = w[i];
        if (x === 0) continue;
        if (x !== null && x !== undefined && x !== false && !Number.isNaN(x)) { on[i] |= one; onBlock[i >> BLOCK_SHIFT] |= one; }
      }
      continue;
    }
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
  // A plan whose entries are all skipped still sets the quote at the next open, which the account
  // watches before that minute's path in place of the close before. Passing it changes nothing
  // only where that quote is the path's first (the minute has a spread of its own) and the close
  // was measured already (the fall's start does not lie between the two); elsewhere the row makes
  // its plan as the full walk does.
  for (let i = 0; i + 1 < rows.length; i++) {
    if (!(on[i] & (ON_LONG | ON_SHORT)) || on[i] & ON_OTHER) continue;
    const next = cSp[i + 1];
    if ((next > 0 ? next : base) + extra > 0 && (cT[i] >= fallFrom || cT[i + 1] < fallFrom)) continue;
    on[i] |= ON_OTHER;
    onBlock[i >> BLOCK_SHIFT] |= ON_OTHER;
  }
  // The quotes' index costs more to build than one walk's spans cost to scan: it is made for a
  // search, whose cells walk the same columns again.
  const indexed = cols.walked === true || (cols.quotes !== undefined && cols.quotes.key === base + '|' + extra);
  cols.walked = true;
  // The first row at or after `from` where a span cannot be taken at once: no spread of its own, a
  // price that is not a number, or a time not after the row before. Followed forward once.
  let badAt = -1;
  const nextBad = (from) => {
    if (badAt >= from) return badAt;
    let j = from;
    while (j < cT.length && !badRow(cols, base, extra, j)) j++;
    return (badAt = j);
  };
  let plan = null, lastT = -Infinity, qs = null, held = 0, full = 0, levelled = false;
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
          pass = !(levelled && reachesBox(open, loB, hiB, loA, hiA)) && (!measuring || (hiX <= hiOK && loX >= loOK))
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
      held = takeOpen();
      full = held & (ON_LONG | ON_SHORT);
      levelled = (held & LEVELLED) !== 0;
      fresh = true;
    }
    if (levelled) {
      const spNow = sp > 0 ? sp : hasSpread ? (lastSpread > 0 ? lastSpread : typical) : fallback;
      if (reachesBox(open, cLo[i], cHi[i], cLo[i] + spNow, cHi[i] + spNow)) {
        if (!measuring && t >= st[W_FROM]) measuring = true;
        // A minute that may reach a stop or a target is the account's own to walk: it is handed
        // the state kept here, walks the minute with the full walk's fall watch, and hands it back.
        // Written out here: a closure writing the loop's quotes would keep them boxed.
        acc.bid = bid;
        acc.ask = ask;
        acc.reached = reached;
        acc._lastSpread = lastSpread;
        acc._fall = { from: st[W_FROM], peak: st[W_PEAK], worst: st[W_WORST], worstPct: st[W_PCT] };
        acc.watch = fallWatch;
        acc._grp.ok = false;
        acc._aggDirty = true;
        const row = rows[i];
        acc.step(row.sp === sp ? row : { t: row.t, o: row.o, h: row.h, l: row.l, c: row.c, sp });
        acc.watch = null;
        const fw = acc._fall;
        st[W_PEAK] = fw.peak; st[W_WORST] = fw.worst; st[W_PCT] = fw.worstPct;
        bid = acc.bid; ask = acc.ask; reached = acc.reached; lastSpread = acc._lastSpread;
        bal = acc.balance;
        unconverted = acc._unconverted();
        held = takeOpen();
        full = held & (ON_LONG | ON_SHORT);
        levelled = (held & LEVELLED) !== 0;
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
      if (!qs && indexed) qs = quotesOf(cols, base, extra);
      // a stop or target reached ends the span a minute before, which the account then walks
      const m = levelled ? firstReach(open, cols, blk, base, extra, i, rows.length - 1) : rows.length;
      let k = i;
      while (k < m && k < rows.length - 1 && !(on[k] & ~full)) k++;
      if (k === m) k--;
      const whole = qs ? qs.bad[k + 1] === qs.bad[i] : k < nextBad(i);
      if (k >= i && whole && !(nextRate < rates.length && rates[nextRate].t <= cT[k])) {
        if (limits.now() - started > limits.mostMs) throw new Error(WALK_TOO_LONG);
        const p = open[0], buy = st[W_PS] > 0, seed = bid > 0 ? (buy ? bid : -ask) : NaN;
        if (qs) spanFall(st, qs, buy, point, contract, i << 2, (k << 2) + 3, seed);
        else spanScan(st, cols, base, extra, buy, point, contract, i, k, seed);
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
          lastSpread = Math.max(0, (cSp[k] > 0 ? cSp[k] : base) + extra);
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

const ON_LONG = 1, ON_SHORT = 2, ON_OTHER = 4, LEVELLED = 8;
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
function firstReach(open, cols, blk, base, extra, from, to) {
  const lo = cols.lo, hi = cols.hi, cSp = cols.sp;
  for (let j = from; j <= to; ) {
    if ((j & (BLOCK - 1)) === 0 && j + BLOCK - 1 <= to) {
      const b = j >> BLOCK_SHIFT;
      if (!reachesBox(open, blk.lo[b], blk.hi[b], blk.loA[b], blk.hiA[b])) { j += BLOCK; continue; }
    }
    const s = Math.max(0, (cSp[j] > 0 ? cSp[j] : base) + extra);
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
  // the arrays in locals: a store into one would otherwise have every property read again
  const B = q.b, NA = q.na, SP = q.sp, BAD = q.bad;
  const cT = cols.t, cO = cols.o, cH = cols.h, cL = cols.l, cC = cols.c, cSp = cols.sp;
  for (let i = 0; i < n; i++) {
    const rowSp = cSp[i];
    const sp = Math.max(0, (rowSp > 0 ? rowSp : base) + extra);
    const o = cO[i], h = cH[i], l = cL[i], c = cC[i];
    let b1 = h, b2 = l;
    if (c >= o) { b1 = l; b2 = h; }
    const j = i << 2;
    B[j] = o; B[j + 1] = b1; B[j + 2] = b2; B[j + 3] = c;
    NA[j] = -(o + sp); NA[j + 1] = -(b1 + sp); NA[j + 2] = -(b2 + sp); NA[j + 3] = -(c + sp);
    SP[i] = sp;
    const bad = !(sp > 0) || !Number.isFinite(o + h + l + c + sp) || (i > 0 && !(cT[i] > cT[i - 1]));
    BAD[i + 1] = BAD[i] + (bad ? 1 : 0);
  }
  const MXB = q.bMaxB, MNB = q.bMinB, MXN = q.bMaxN, MNN = q.bMinN;
  for (let k = 0; k < nb; k++) {
    let xb = -Infinity, nb_ = Infinity, xn = -Infinity, nn = Infinity;
    const end = Math.min(m, (k + 1) << Q_SHIFT);
    for (let j = k << Q_SHIFT; j < end; j++) {
      const b = B[j], a = NA[j];
      if (b > xb) xb = b;
      if (b < nb_) nb_ = b;
      if (a > xn) xn = a;
      if (a < nn) nn = a;
    }
    MXB[k] = xb; MNB[k] = nb_; MXN[k] = xn; MNN[k] = nn;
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

// A row whose quotes a span cannot take at once, as the quotes' index counts it.
function badRow(cols, base, extra, j) {
  const rowSp = cols.sp[j];
  const sp = Math.max(0, (rowSp > 0 ? rowSp : base) + extra);
  return !(sp > 0) || !Number.isFinite(cols.o[j] + cols.h[j] + cols.l[j] + cols.c[j] + sp) || (j > 0 && !(cols.t[j] > cols.t[j - 1]));
}

// spanFall without the index: the rows `from` to `to` scanned once, quote by quote in the step's
// order, each new highest x settling the one before with the lowest x since it, as there.
function spanScan(st, cols, base, extra, buy, point, contract, from, to, seed) {
  const cO = cols.o, cH = cols.h, cL = cols.l, cC = cols.c, cSp = cols.sp;
  const bal = st[W_BAL], po = st[W_PO], ps = st[W_PS], pl = st[W_PL], pw = st[W_PW], pc = st[W_PC], conv = st[W_CONV];
  let peak = st[W_PEAK], worst = st[W_WORST], pct = st[W_PCT];
  let m = -Infinity, since = Infinity, hi = -Infinity, lo = Infinity;
  if (!Number.isNaN(seed)) { m = seed; since = seed; }
  // One pass past the end, with x above every quote, settles the last point like the others.
  for (let j = from; j <= to + 1; j++) {
    const past = j > to;
    const o = past ? 0 : cO[j], c = past ? 0 : cC[j], up = c >= o;
    const s = buy || past ? 0 : Math.max(0, (cSp[j] > 0 ? cSp[j] : base) + extra);
    for (let q = 0; q < 4; q++) {
      let x = Infinity;
      if (!past) {
        const b = q === 0 ? o : q === 3 ? c : (q === 1) === up ? cL[j] : cH[j];
        x = buy ? b : -(b + s);
      }
      if (x > m) {
        if (m !== -Infinity) {
          const em = bal + (((buy ? m : -m) - po) * ps * point * pl * contract * conv + pw - pc * 2 + pc) + 0;
          if (em > peak) peak = em;
          const e = since < m ? bal + (((buy ? since : -since) - po) * ps * point * pl * contract * conv + pw - pc * 2 + pc) + 0 : em;
          const fall = peak - e;
          if (fall > worst) worst = fall;
          if (fall > 0 && peak > 0 && (fall / peak) * 100 > pct) pct = (fall / peak) * 100;
        }
        if (past) break;
        m = x;
        since = x;
      } else if (x < since) since = x;
      if (x > hi) hi = x;
      if (x < lo) lo = x;
    }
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
