// The account's movement through replayed time (one minute bar, or the real ticks of that minute):
// fills of waiting orders, trailing stops, exits by stop, target, liquidation or stop-out; the
// figures as of the account's time when the replay stands behind the furthest minute walked; and
// the level history each position keeps so the account can stand at any walked minute. Functions
// of the account (`acc`), which `sim.Account` answers for under the same names.
import { DAY, PENDING, SAID, MOST_EQUITY_POINTS, EMPTY, tiny, isStopType } from './sim_records.js';
import * as simCharges from './sim_charges.js';
import { rolloverDay } from './sim_charges.js';

const SAMPLE_EVERY = 900;

// ---- level history ----
// A position's level history in typed columns used as a ring, so that a walked minute writes
// numbers into room already there and allocates nothing, and a cut only moves the ring's start:
// each row is written once. Logical row i lives at (s + i) & mask. It is a walk row [time, stop,
// best, mae, mfe] when `fx` is -1, else a full row whose other levels sit in `extra[fx]` = [target,
// trail, risk, stopWidened, widenedBy, change]; full rows are few (fills, hand changes, the head
// of a cut). Invariant: the n rows held are in time order and `changed` counts those carrying a
// hand change.

const MOST_HIST_ROWS = 4000;
const HIST_CUT_TO = 3000;
const COLUMNS = ['t', 'sl', 'best', 'mae', 'mfe', 'fx'];

export class LevelHistory {
  constructor(room = 16) {
    this.n = 0;
    this.s = 0;
    this.mask = 0;
    this.changed = 0;
    this.extra = [];
    // the newest row's walk levels, kept beside the columns so the walk's test of "anything new"
    // reads the history object alone
    this.ls = NaN; this.lb = NaN; this.la = NaN; this.lf = NaN;
    let r = 2;
    while (r < room) r *= 2;
    this._alloc(r);
  }

  // New room of `room` rows (a power of two), the rows held copied to its start. The six columns
  // share one buffer: fewer buffers made as a history grows, and fewer collections they set off.
  _alloc(room) {
    const first = Math.min(this.n, this.mask + 1 - this.s);
    const buf = new ArrayBuffer(room * 44);
    for (let ci = 0; ci < COLUMNS.length; ci++) {
      const c = COLUMNS[ci];
      const a = c === 'fx' ? new Int32Array(buf, room * 40, room) : new Float64Array(buf, room * 8 * ci, room);
      const old = this[c];
      if (old && this.n) {
        a.set(old.subarray(this.s, this.s + first), 0);
        if (first < this.n) a.set(old.subarray(0, this.n - first), first);
      }
      this[c] = a;
    }
    this.s = 0;
    this.mask = room - 1;
  }

  get length() { return this.n; }

  _next() {
    if (this.n > this.mask) this._alloc((this.mask + 1) * 2);
    return (this.s + this.n++) & this.mask;
  }

  _put(k, time, sl, best, mae, mfe) {
    this.t[k] = time; this.sl[k] = sl; this.best[k] = best; this.mae[k] = mae; this.mfe[k] = mfe;
    if (k === ((this.s + this.n - 1) & this.mask)) { this.ls = sl; this.lb = best; this.la = mae; this.lf = mfe; }
  }

  _newest() {
    if (!this.n) { this.ls = this.lb = this.la = this.lf = NaN; return; }
    const k = (this.s + this.n - 1) & this.mask;
    this.ls = this.sl[k]; this.lb = this.best[k]; this.la = this.mae[k]; this.lf = this.mfe[k];
  }

  _putExtra(k, e) {
    this.fx[k] = this.extra.length;
    this.extra.push(e);
    if (e[5]) this.changed++;
  }

  // The walk writes one of these a position a minute, so it is spelt out.
  pushWalk(time, sl, best, mae, mfe) {
    if (this.n > this.mask) this._alloc((this.mask + 1) * 2);
    const k = (this.s + this.n++) & this.mask;
    this.t[k] = time; this.sl[k] = sl; this.best[k] = best; this.mae[k] = mae; this.mfe[k] = mfe;
    this.fx[k] = -1;
    this.ls = sl; this.lb = best; this.la = mae; this.lf = mfe;
  }

  // A full row of the position's levels as they stand now.
  pushFull(time, p, change) {
    const k = this._next();
    this._put(k, time, p.sl, p.best, p.mae, p.mfe);
    this._putExtra(k, [p.tp, p.trail, p.risk, p.stopWidened, p.widenedBy, change || 0]);
  }

  // A row in its saved form: five items for a walk row, ten or eleven for a full one.
  pushRow(r) {
    const k = this._next();
    if (r.length >= 10) {
      this._put(k, r[0], r[1], r[4], r[5], r[6]);
      this._putExtra(k, [r[2], r[3], r[7], r[8], r[9], r.length >= 11 ? r[10] || 0 : 0]);
    } else {
      this._put(k, r[0], r[1], r[2], r[3], r[4]);
      this.fx[k] = -1;
    }
  }

  _at(i) { return (this.s + i) & this.mask; }
  timeAt(i) { return this.t[this._at(i)]; }
  _extraOf(k) { const x = this.fx[k]; return x >= 0 ? this.extra[x] : null; }
  changeAt(i) { const e = this._extraOf(this._at(i)); return e ? e[5] || 0 : 0; }

  // The full row standing for row j: a walk row takes its target, trail, risk and widening from the
  // newest full row before it, or from the position itself when there is none.
  fullAt(p, j) {
    const k = this._at(j);
    let e = this._extraOf(k);
    const change = e ? e[5] || 0 : 0;
    if (!e) for (let q = j - 1; q >= 0 && !e; q--) e = this._extraOf(this._at(q));
    if (!e) e = [p.tp, p.trail, p.risk, p.stopWidened, p.widenedBy];
    return [this.t[k], this.sl[k], e[0], e[1], this.best[k], this.mae[k], this.mfe[k], e[2], e[3], e[4], change];
  }

  // The index of the last row at or before time x, -1 when none.
  lastAtOrBefore(x) {
    let lo = 0, hi = this.n - 1, at = -1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (this.t[this._at(mid)] <= x) { at = mid; lo = mid + 1; } else hi = mid - 1;
    }
    return at;
  }

  // Drops the rows from k on.
  truncate(k) {
    if (!(k < this.n)) return;
    this.n = Math.max(0, k);
    this._pack();
    this._newest();
  }

  // Keeps in `extra` only the entries of rows still held, and recounts the changes.
  _pack() {
    const old = this.extra;
    this.extra = [];
    this.changed = 0;
    for (let i = 0; i < this.n; i++) {
      const k = this._at(i), x = this.fx[k];
      if (x >= 0) this._putExtra(k, old[x]);
    }
  }

  row(i) {
    const k = this._at(i);
    const e = this._extraOf(k);
    if (!e) return [this.t[k], this.sl[k], this.best[k], this.mae[k], this.mfe[k]];
    return [this.t[k], this.sl[k], e[0], e[1], this.best[k], this.mae[k], this.mfe[k], e[2], e[3], e[4], e[5]];
  }
  rows() { const out = new Array(this.n); for (let i = 0; i < this.n; i++) out[i] = this.row(i); return out; }
  toJSON() { return this.rows(); }

  // Keeps the newest `keep` rows without a hand change plus, with keepChanged, every row with one;
  // the oldest kept plain row becomes a full row without a change. Answers the time the history now
  // starts at, or null when nothing was cut.
  cut(p, keep, keepChanged) {
    let from = this.n, plain = 0;
    if (!keepChanged || !this.changed) from = Math.max(0, this.n - keep);
    else {
      const fx = this.fx, mask = this.mask, s0 = this.s;
      while (from > 0 && plain < keep) {
        from--;
        const x = fx[(s0 + from) & mask];
        if (x < 0 || !this.extra[x][5]) plain++;
      }
    }
    if (from === 0) return null;
    const head = this.fullAt(p, from);
    const h = this._at(from);
    this._put(h, head[0], head[1], head[4], head[5], head[6]);
    this.fx[h] = this.extra.length;
    this.extra.push([head[2], head[3], head[7], head[8], head[9], 0]);
    // the changed rows of the dropped part, in their order, right before the head
    let w = from;
    if (keepChanged && this.changed) {
      const fx = this.fx, mask = this.mask, s0 = this.s;
      for (let q = from - 1; q >= 0; q--) {
        const k = (s0 + q) & mask, x = fx[k];
        if (x < 0 || !this.extra[x][5]) continue;
        w--;
        if (w !== q) { const to = this._at(w); for (const c of COLUMNS) this[c][to] = this[c][k]; }
      }
    }
    this.s = this._at(w);
    this.n -= w;
    this._newest();
    // with keepChanged every changed row stayed and `changed` holds; otherwise count again
    if (!keepChanged || this.extra.length > 64) this._pack();
    return head[0];
  }

  // Whether the newest row already says these walk levels.
  sameAsNewest(sl, best, mae, mfe) {
    return this.ls === sl && this.lb === best && this.la === mae && this.lf === mfe;
  }
}

// Rows with a hand change never count toward the bound.
export function boundHistory(p) {
  const h = p.hist;
  if (!h || h.n <= MOST_HIST_ROWS || h.n - h.changed <= MOST_HIST_ROWS) return;
  const from = h.cut(p, HIST_CUT_TO, true);
  if (from !== null) p.histFrom = from;
}

export function cutHistory(p, keep, keepChanged) {
  const from = p.hist ? p.hist.cut(p, keep, keepChanged) : null;
  if (from !== null) p.histFrom = from;
}

export function copyChange(c) {
  if (!c || typeof c !== 'object') return 0;
  const o = {};
  for (const k of ['sl', 'tp', 'trail', 'be']) if (typeof c[k] === 'number') o[k] = c[k];
  return Object.keys(o).length ? o : 0;
}

export function _laterRows(acc, t, inWalk) {
  const idx = _sortedIndex(acc);
  const c = acc.closed;
  // first row closing at or after t inside a walk (hand closes at t count), after t otherwise
  let lo = 0, hi = idx.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    const ct = c[idx[mid]].closeTime;
    if (inWalk ? ct >= t : ct > t) hi = mid; else lo = mid + 1;
  }
  if (lo >= idx.length) return EMPTY;
  const out = [];
  for (let k = lo; k < idx.length; k++) {
    const r = c[idx[k]];
    if (inWalk) {
      if (r.spot) continue;
      if (!(r.closeTime > t) && r.reason !== 'manual' && r.reason !== 'partial') continue;
    }
    out.push(idx[k]);
  }
  out.sort((a, b) => a - b);
  for (let k = 0; k < out.length; k++) out[k] = c[out[k]];
  return out;
}

// Indexes of the closed list in close-time order, extended as rows are appended.
export function _sortedIndex(acc) {
  const c = acc.closed;
  if (acc._idxList !== c || c.length < acc._idx.length) {
    acc._idxList = c;
    acc._idx = c.map((_, i) => i);
    acc._idx.sort((a, b) => c[a].closeTime - c[b].closeTime || a - b);
    return acc._idx;
  }
  const idx = acc._idx;
  for (let i = idx.length; i < c.length; i++) {
    const ct = c[i].closeTime;
    let lo = 0, hi = idx.length;
    if (hi === 0 || c[idx[hi - 1]].closeTime <= ct) { idx.push(i); continue; }
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (c[idx[mid]].closeTime <= ct) lo = mid + 1; else hi = mid;
    }
    idx.splice(lo, 0, i);
  }
  return idx;
}

export function closedAfter(acc, t = acc.time) { return _laterRows(acc, t, false); }

export function _worthAt(acc, r, bid, ask, t) {
  const q = r.side > 0 ? bid : ask;
  const fee = typeof r.entryFee === 'number' ? r.entryFee : r.commission / 2;
  let w = acc.grossAt(r, q) + simCharges.swapAt(acc, r, t);
  w -= acc._crypto ? acc.exitFeeAt(r, q) : fee;
  return w;
}

export function _correction(acc, bid, ask) {
  const T = acc.time;
  let any = false;
  const c = { balance: 0, floating: 0, equity: 0, margin: 0 };
  for (const p of acc.open) {
    if (!(p.openTime > T)) continue;
    any = true;
    c.balance += p.commission + (p.spot ? acc._cost(p, p.open) : 0);
    c.equity += p.commission;
  }
  const later = _laterRows(acc, T, false);
  for (const r of later) {
    any = true;
    const fee = typeof r.entryFee === 'number' ? r.entryFee : r.commission / 2;
    const notYet = r.openTime > T;
    if (r.spot) {
      const back = acc._cost(r, r.close) - (r.commission - fee);
      c.balance -= back;
      c.equity -= back;
      if (notYet) {
        c.balance += acc._cost(r, r.open) + fee;
        c.equity += acc._cost(r, r.open) + fee;
      } else c.equity += r.lots * acc.contract * bid * acc.point * (1 - acc.exitRateOf(r));
      continue;
    }
    c.balance -= r.profit + fee;
    c.equity -= r.profit + fee;
    if (notYet) {
      c.balance += fee;
      c.equity += fee;
      continue;
    }
    const w = _worthAt(acc, r, bid, ask, T);
    c.floating += w;
    c.equity += w;
    c.margin += r.isolated ? r.margin : acc.marginFor(r.lots, bid);
  }
  return any ? c : null;
}

export function balanceNow(acc) {
  const c = _correction(acc, acc.bid, acc.ask);
  return acc.balance + (c ? c.balance : 0);
}

export function floatingNowAt(acc, bid = acc.bid, ask = acc.ask) {
  const c = _correction(acc, bid, ask);
  return acc.floatingAt(bid, ask) + (c ? c.floating : 0);
}

export function equityNowAt(acc, bid = acc.bid, ask = acc.ask) {
  const c = _correction(acc, bid, ask);
  return acc.equityAt(bid, ask) + (c ? c.equity : 0);
}

export function equity(acc) { return equityNowAt(acc); }

export function margin(acc) {
  const c = _correction(acc, acc.bid, acc.ask);
  return acc.marginAt(acc.bid) + (c ? c.margin : 0);
}

export function freeMargin(acc) {
  const c = _correction(acc, acc.bid, acc.ask);
  const e = acc.equityAt(acc.bid, acc.ask) + (c ? c.equity : 0);
  const m = acc.marginAt(acc.bid) + (c ? c.margin : 0);
  return e - m;
}

export function marginLevel(acc) {
  const later = _laterRows(acc, acc.time, false).filter((r) => !r.spot);
  let absent = false;
  for (const p of acc.open) if (p.openTime > acc.time) { absent = true; break; }
  if (!later.length && !absent) return acc.marginLevelAt(acc.bid, acc.ask);
  _sums(acc, acc.bid, acc.ask, acc.time, later, false, true);
  return acc._su > 0 ? (acc._se / acc._su) * 100 : Infinity;
}

// Absent in the walk of minute t: not born yet in it, or walked before.
export function _absentWalk(acc, p, t) {
  if (p.openTime > t) return true;
  if (p.openTime === t && p.after !== false && !(acc._filledNow.size && acc._filledNow.has(p))) return true;
  if (p.liveFrom && t <= p.liveFrom) return true;
  return p.walkedTo >= t;
}

export function _unbornWalk(acc, p, t) {
  if (p.openTime > t) return true;
  if (p.openTime === t && p.after !== false && !(acc._filledNow.size && acc._filledNow.has(p))) return true;
  return !!(p.liveFrom && t <= p.liveFrom);
}

// Equity and used margin with the later rows. crossOnly: the stop-out's level (isolated positions
// only take their margin out); otherwise the room a pending fill may use.
export function _sums(acc, bid, ask, t, later, walk, crossOnly) {
  let eq = acc.balance + acc.holdingsAt(bid), used = 0;
  const withLater = later.length > 0;
  for (const p of acc.open) {
    const gone = walk ? _absentWalk(acc, p, t) || (withLater && p.openTime === t && p.walkedTo >= t) : p.openTime > t;
    if (gone) {
      if (withLater && !p.spot) eq += p.commission;
      continue;
    }
    if (p.spot) continue;
    if (p.isolated) {
      if (crossOnly) eq -= p.margin;
      else { used += p.margin; eq += acc.openValueOf(p, bid, ask); }
    } else {
      used += acc.marginFor(p.lots, bid);
      eq += acc.openValueOf(p, bid, ask);
    }
  }
  for (const r of later) {
    const fee = typeof r.entryFee === 'number' ? r.entryFee : r.commission / 2;
    eq -= r.profit + fee;
    if (r.openTime > t || (walk && r.openTime === t && r.after !== false)) { eq += fee; continue; }
    if (r.isolated) {
      if (crossOnly) { eq -= r.margin; continue; }
      used += r.margin;
    } else used += acc.marginFor(r.lots, bid);
    eq += _worthAt(acc, r, bid, ask, t);
  }
  acc._se = eq;
  acc._su = used;
}

// Applies the queued hand changes dated up to `upTo` (strictly before it when `strict`).
export function _applyQueue(acc, p, upTo, strict) {
  const q = p.replay;
  if (!q || !q.length) return;
  let n = 0;
  while (n < q.length && (strict ? q[n][0] < upTo : q[n][0] <= upTo)) {
    acc._setLevels(p, q[n][1], q[n][0]);
    n++;
  }
  if (n) q.splice(0, n);
  if (!q.length) p.replay = undefined;
}

// Brings a position back to time t: its levels, excursions and charges as they stood then; hand
// changes it had after t wait in its queue for the walk to pass them again.
export function _rewind(acc, p, t = acc.time) {
  if (!(p.walkedTo > t)) {
    _applyQueue(acc, p, t, false);
    return;
  }
  const h = p.hist;
  let a = Math.max(t, p.openTime || 0, p.histFrom || 0);
  if (h && h.n) a = Math.max(a, h.timeAt(0));
  if (!(p.walkedTo > a)) return;
  if (h && h.n) {
    const j = h.lastAtOrBefore(a);
    if (j >= 0) {
      const r = h.fullAt(p, j);
      p.sl = r[1]; p.tp = r[2]; p.trail = r[3]; p.best = r[4]; p.mae = r[5]; p.mfe = r[6];
      p.risk = r[7]; p.stopWidened = r[8]; p.widenedBy = r[9];
      const moved = [];
      for (let k = j + 1; k < h.n; k++) {
        const c = h.changeAt(k);
        if (c) moved.push([h.timeAt(k), c]);
      }
      h.truncate(j + 1);
      if (moved.length) {
        p.replay = moved.concat(p.replay || []);
        acc._queued = true;
      }
    }
  }
  if (Array.isArray(p.charges) && p.charges.length && p.charges[p.charges.length - 1][0] > a) {
    const keep = p.charges.filter((c) => c[0] <= a);
    p.charges = keep;
    let s = 0;
    for (const c of keep) s += c[1];
    p.swap = tiny(s);
  }
  if (p.fundedTo > a) p.fundedTo = a;
  if (p.rollDay !== undefined) {
    const d = rolloverDay(a);
    if (p.rollDay > d) { p.rollDay = d; p.swapDay = Math.floor(a / DAY); }
  }
  p.walkedTo = a;
  acc._ver++;
  acc._swapDirty = true;
  acc._fundDirty = true;
}

export function levelsNow(acc, p) {
  let sl = p.sl, tp = p.tp, trail = p.trail;
  const h = p.hist;
  if (p.walkedTo > acc.time && h && h.n) {
    const a = Math.max(acc.time, p.openTime || 0, h.timeAt(0), p.histFrom || 0);
    const j = h.lastAtOrBefore(a);
    if (j >= 0) {
      const r = h.fullAt(p, j);
      sl = r[1]; tp = r[2]; trail = r[3];
    }
  }
  if (p.replay) {
    for (const [at, c] of p.replay) {
      if (at > acc.time) break;
      if (!c) continue;
      if (c.be !== undefined) {
        if (!(sl > 0 && p.side * (sl - c.be) >= 0)) sl = c.be;
        continue;
      }
      if (c.sl !== undefined) sl = c.sl > 0 ? c.sl : 0;
      if (c.tp !== undefined) tp = c.tp > 0 ? c.tp : 0;
      if (c.trail !== undefined) trail = c.trail > 0 ? c.trail : 0;
    }
  }
  return { sl, tp, trail };
}

export function _barSpread(acc, bar) {
  const sp = Number(bar.sp);
  if (sp > 0) { acc._lastSpread = sp; return sp; }
  if (acc.hasSpread) return acc._lastSpread > 0 ? acc._lastSpread : acc.typicalSpread;
  return acc.defaultSpreadPoints;
}

export function quoteFrom(acc, bar, ticks) {
  if (!bar) return;
  acc.time = bar.t;
  acc.bid = bar.c;
  if (Array.isArray(ticks) && ticks.length) {
    const last = ticks[ticks.length - 1];
    acc.ask = bar.c + (last.ask - last.bid);
  } else acc.ask = bar.c + _barSpread(acc, bar);
}

export function _sample(acc, t, force, eq) {
  if (!force && t - acc._lastSample < SAMPLE_EVERY) return;
  const c = acc.equityCurve;
  if (c.length >= MOST_EQUITY_POINTS) {
    let w = 0;
    for (let i = 0; i < c.length; i += 2) c[w++] = c[i];
    c.length = w;
  }
  c.push([t, eq ?? acc.equityAt(acc.bid, acc.ask)]);
  acc._lastSample = t;
}

export function _trail(acc, p, q, moveBest) {
  const s = p.side;
  if (moveBest && (s > 0 ? q > p.best : q < p.best || !(p.best > 0))) p.best = q;
  const want = p.best - s * p.trail;
  if (s > 0) {
    if (want > p.sl && want > p.open) p.sl = want;
  } else if ((want < p.sl || !(p.sl > 0)) && want < p.open && want > 0) p.sl = want;
}

// The walk of one minute. Positions the minute's price range cannot close and whose trailing stop
// it cannot move are "quiet": their excursions come from the path's running extremes at the end
// (or at the quote a stop-out closes them), so a quote costs nothing for them. The stop-out level
// comes from sums over the positions, rebuilt when a fill or close changes them, unless rows closed
// later in the timeline must be counted (a replayed walk), which takes the full way.
export function step(acc, bar, ticks) {
  if (!bar || !Number.isFinite(bar.t)) return null;
  const t = bar.t;
  const spread = _barSpread(acc, bar);
  const prevBid = acc.bid, prevAsk = acc.ask;
  acc.time = t;
  const replayed = acc.reached > 0 && t <= acc.reached;
  acc.replayed = replayed;
  if (!replayed) acc.reached = t;
  if (typeof acc.watch === 'function' && prevBid > 0) acc.watch(acc, prevBid, prevAsk, t);

  simCharges._chargeSwap(acc, t);
  simCharges._chargeFunding(acc, t);
  if (acc._fresh.size) acc._fresh.clear();
  if (acc.pending.length) {
    const keep = acc.pending.filter((o) => !(o.expiry > 0 && o.expiry <= t));
    if (keep.length !== acc.pending.length) acc.pending = keep;
  }
  if (acc._queued) {
    let any = false;
    for (const p of acc.open) if (p.replay) { _applyQueue(acc, p, t, true); if (p.replay) any = true; }
    acc._queued = any;
  }

  // the path and its running extremes
  const useTicks = Array.isArray(ticks) && ticks.length > 0;
  acc.usedTicks = useTicks;
  const pb = acc._pb, pa = acc._pa, mnB = acc._mnB, mxB = acc._mxB, mnA = acc._mnA, mxA = acc._mxA;
  let n;
  if (useTicks) {
    n = ticks.length;
    for (let i = 0; i < n; i++) {
      pb[i] = ticks[i].bid;
      pa[i] = Math.max(ticks[i].ask, ticks[i].bid);
    }
  } else {
    n = 4;
    pb[0] = bar.o;
    if (bar.c >= bar.o) { pb[1] = bar.l; pb[2] = bar.h; } else { pb[1] = bar.h; pb[2] = bar.l; }
    pb[3] = bar.c;
    for (let i = 0; i < 4; i++) pa[i] = pb[i] + spread;
  }
  for (let i = 0; i < n; i++) {
    const b = pb[i], a = pa[i];
    if (i === 0) { mnB[0] = mxB[0] = b; mnA[0] = mxA[0] = a; continue; }
    mnB[i] = b < mnB[i - 1] ? b : mnB[i - 1];
    mxB[i] = b > mxB[i - 1] ? b : mxB[i - 1];
    mnA[i] = a < mnA[i - 1] ? a : mnA[i - 1];
    mxA[i] = a > mxA[i - 1] ? a : mxA[i - 1];
  }
  const later = replayed ? _laterRows(acc, t, true) : EMPTY;
  // A market moving one way makes every minute busy: after misses in a row the idle check is tried
  // only every 2, 4, 8 and then 16 minutes, since each miss costs a rebuild of its thresholds.
  if (!replayed && !acc._plainWalk) {
    if (acc._idleSkip > 0) acc._idleSkip--;
    else if (_idleWalk(acc, t, n)) {
      acc._idleMiss = 0;
      return _endWalk(acc, bar, ticks, useTicks, n, spread, replayed, t, null);
    } else {
      acc._idleMiss = Math.min(5, acc._idleMiss + 1);
      acc._idleSkip = (1 << (acc._idleMiss - 1)) - 1;
    }
  }
  acc._grp.ok = false;

  // the positions acc walk acts on
  if (acc._filledNow.size) acc._filledNow.clear();
  const act = acc._act, dead = acc._dead, st = acc._startStop, si = acc._startIdx, fi = acc._fillIdx;
  const fzS = acc._frozenS, fzT = acc._frozenT, quiet = acc._quiet, slow = acc._slow;
  act.length = 0; slow.length = 0;
  const loB = mnB[n - 1], hiB = mxB[n - 1], loA = mnA[n - 1], hiA = mxA[n - 1];
  // A trail may tighten through the minute and still be quiet: a stop it moves to can only be
  // touched by a fall from the path's running high (a rise from its running low for a sell) of at
  // least the trail, and the trail moves one way, so its end is the trail taken once from the
  // minute's best. The margin keeps rounding in the subtraction from deciding it. A watch, and the
  // low-price watch, may read the stops quote by quote, so either keeps the quote-by-quote walk.
  let dropB = 0, riseA = 0;
  const trailQuiet = !acc._plainWalk && !acc._noTrailQuiet && !acc.watch && !acc.lowWatch;
  if (trailQuiet) {
    for (let i = 1; i < n; i++) {
      const d = mxB[i] - pb[i], u = pa[i] - mnA[i];
      if (d > dropB) dropB = d;
      if (u > riseA) riseA = u;
    }
    const slack = 1e-9 * Math.max(Math.abs(hiB), Math.abs(hiA));
    dropB += slack;
    riseA += slack;
  }
  for (const p of acc.open) {
    if (p.openTime > t || p.walkedTo >= t) continue;
    if (p.openTime === t && p.after !== false) continue;
    if (p.liveFrom && t <= p.liveFrom) continue;
    const j = act.length;
    act.push(p);
    dead[j] = 0;
    const fs = p.liveSl >= t, ft = p.liveTp >= t;
    fzS[j] = fs ? 1 : 0;
    fzT[j] = ft ? 1 : 0;
    if (p.trail > 0 && p.best > 0 && !fs) _trail(acc, p, p.best, false);
    st[j] = fs ? 0 : p.sl;
    si[j] = 0;
    fi[j] = -1;
    let q = !p.isolated && !acc._plainWalk;
    const s = p.side;
    if (q && p.sl > 0 && !fs && (s > 0 ? loB <= p.sl : hiA >= p.sl)) q = false;
    if (q && p.tp > 0 && !ft && (s > 0 ? hiB >= p.tp : loA <= p.tp)) q = false;
    if (q && p.trail > 0 && !fs) {
      const nb = s > 0 ? Math.max(p.best, hiB) : p.best > 0 ? Math.min(p.best, loA) : loA;
      const want = nb - s * p.trail;
      if (s > 0 ? want > p.sl && want > p.open : (want < p.sl || !(p.sl > 0)) && want < p.open && want > 0) {
        q = trailQuiet && (s > 0 ? dropB < p.trail : riseA < p.trail);
      }
    }
    quiet[j] = q ? 1 : 0;
    if (!q) slow.push(j);
  }
  const edited = replayed && acc.editedAt !== null && acc.editedAt <= t;
  // The sums of the last walk still hold when nothing changed but the minute: same positions
  // present, no position opening in between, the same rates.
  const g0 = acc._agg;
  if (replayed || !_aggHolds(acc, g0, act.length, t)) acc._aggDirty = true;
  else g0.t = t;
  acc._inWalk = true;
  acc._refusedEvent = null;
  let event = null;
  try {
    for (let i = 0; i < n; i++) {
      const b = pb[i], a = pa[i];
      acc.bid = b;
      acc.ask = a;
      acc._qi = i - 1;
      if (acc.pending.length) _checkPending(acc, b, a, t, i === 0, later, useTicks, i, false);
      acc._qi = i;
      for (let k = 0; k < slow.length; k++) {
        const j = slow[k];
        if (dead[j]) continue;
        const p = act[j];
        const s = p.side;
        const q = s > 0 ? b : a;
        // The quote that closes a position counts for its excursions only as far as the price it
        // closed at: a stop filled at 200 points was never 204 against the trade.
        if (fi[j] === i) {
          if (p.sl > 0 && (s > 0 ? q <= p.sl : q >= p.sl)) {
            let x;
            if (i === 0 || useTicks) x = q;
            else {
              const fq = p.open - s * p.openSpread;
              x = s * (fq - p.sl) > 0 ? p.sl : fq;
            }
            _excursion(acc, p, x);
            acc.closePosition(p, x, 'sl', t);
          } else if (p.tp > 0 && (s > 0 ? q >= p.tp : q <= p.tp)) {
            const x = i === 0 ? q : p.tp;
            _excursion(acc, p, x);
            acc.closePosition(p, x, 'tp', t);
          } else {
            _excursion(acc, p, q);
          }
          continue;
        }
        if (fi[j] > i) continue;
        if (p.trail > 0 && !fzS[j]) _trail(acc, p, q, true);
        const mae0 = p.mae, mfe0 = p.mfe;
        _excursion(acc, p, q);
        const existed = fi[j] < 0 && (p.openTime < t || p.after === false);
        const q0 = s > 0 ? pb[0] : pa[0];
        const stopHit = p.sl > 0 && !fzS[j] && (s > 0 ? q <= p.sl : q >= p.sl);
        let stopX = 0;
        if (stopHit) {
          if (useTicks) stopX = q;
          else if (existed && st[j] > 0 && (s > 0 ? q0 <= st[j] : q0 >= st[j])) stopX = q0;
          else stopX = p.sl;
        }
        if (p.isolated) {
          const liq = acc.liqPriceOf(p);
          if (liq > 0 && (s > 0 ? q <= liq : q >= liq) && (!stopHit || (s > 0 ? liq >= stopX : liq <= stopX))) {
            _closeAt(acc, p, liq, 'liquidated', t, mae0, mfe0);
            event = 'liquidated';
            continue;
          }
        }
        if (stopHit) {
          _closeAt(acc, p, stopX, 'sl', t, mae0, mfe0);
          continue;
        }
        if (p.tp > 0 && !fzT[j] && (s > 0 ? q >= p.tp : q <= p.tp)) {
          const gapped = existed && (s > 0 ? q0 >= p.tp : q0 <= p.tp);
          if (!gapped && !useTicks && st[j] > 0) {
            let touched = false;
            for (let k2 = si[j]; k2 < n; k2++) {
              const e = s > 0 ? pb[k2] : pa[k2];
              if (s > 0 ? e <= st[j] : e >= st[j]) { touched = true; break; }
            }
            if (touched) { _closeAt(acc, p, st[j], 'sl', t, mae0, mfe0); continue; }
          }
          _closeAt(acc, p, gapped ? q0 : p.tp, 'tp', t, mae0, mfe0);
        }
      }
      // stop-out
      if (_stopOutDue(acc, t, edited, later) && _levelWalk(acc, b, a, t, later) < acc.stopOutLevel) {
        let sob = b;
        const sp = a - b;
        if (i > 0 && !useTicks) {
          const pbPrev = pb[i - 1];
          if (pbPrev > 0 && pbPrev !== b) {
            acc.bid = pbPrev;
            acc.ask = pbPrev + sp;
            if (!(_levelWalk(acc, pbPrev, pbPrev + sp, t, later) < acc.stopOutLevel)) {
              let lo = pbPrev, hi = b;
              for (let k = 0; k < 40; k++) {
                const mid = (lo + hi) / 2;
                acc.bid = mid;
                acc.ask = mid + sp;
                if (_levelWalk(acc, mid, mid + sp, t, later) >= acc.stopOutLevel) lo = mid; else hi = mid;
              }
              sob = Math.round(hi);
            }
            acc.bid = b;
            acc.ask = a;
          }
        }
        for (const p of acc.open.slice()) {
          if (p.isolated || p.spot || _unbornWalk(acc, p, t)) continue;
          acc.closePosition(p, p.side > 0 ? sob : sob + sp, 'stopout', t);
        }
        event = 'margin call';
      }
      if (typeof acc.watch === 'function') acc.watch(acc, b, a, t);
      if (acc.lowWatch) _lowWatch(acc, b, a, t, i, replayed, useTicks, prevBid, prevAsk, bar, spread);
    }
    // the quiet positions take the whole path; walk rows
    for (let j = 0; j < act.length; j++) {
      if (dead[j]) continue;
      const p = act[j];
      if (quiet[j]) _settleQuiet(acc, j, n - 1);
      p.walkedTo = t;
      const h = p.hist;
      if (h && !h.sameAsNewest(p.sl, p.best, p.mae, p.mfe)) {
        h.pushWalk(t, p.sl, p.best, p.mae, p.mfe);
        boundHistory(p);
      }
    }
  } finally {
    acc._inWalk = false;
  }
  return _endWalk(acc, bar, ticks, useTicks, n, spread, replayed, t, event || acc._refusedEvent || null);
}

export function _endWalk(acc, bar, ticks, useTicks, n, spread, replayed, t, event) {
  acc.bid = bar.c;
  acc.ask = bar.c + (useTicks ? ticks[n - 1].ask - ticks[n - 1].bid : spread);
  if (acc.ask < acc.bid) acc.ask = acc.bid;
  if (!replayed) {
    const eq = _equityFast(acc, acc.bid, acc.ask, t);
    if (eq > acc.peakEquity) acc.peakEquity = eq;
    const fall = acc.peakEquity - eq;
    if (fall > acc.maxDrawdownAbs) acc.maxDrawdownAbs = fall;
    if (acc.peakEquity > 0 && fall / acc.peakEquity > acc.maxDrawdown) acc.maxDrawdown = fall / acc.peakEquity;
    if (t - acc._lastSample >= SAMPLE_EVERY) _sample(acc, t, true, eq);
  }
  return event;
}

// A minute that changes nothing but the positions' walk marks: no stop, target, trail, excursion
// record, pending trigger or stop-out is within its range. Checked against thresholds over all
// positions, rebuilt after anything changed them; any doubt takes the full walk.
export function _idleWalk(acc, t, n) {
  if ((acc.watch && typeof acc.watch.minute !== 'function') || acc.lowWatch || acc._queued) return false;
  const g = acc._grp;
  if (!g.ok || g.ver !== acc._ver || g.n !== acc.open.length || !(t > g.maxLive) || !(t > g.lastOpen)) {
    _buildGroup(acc, t);
    if (!g.ok) return false;
  }
  const loB = acc._mnB[n - 1], hiB = acc._mxB[n - 1], loA = acc._mnA[n - 1], hiA = acc._mxA[n - 1];
  if (loB <= g.bSl || hiB >= g.bTp || hiA >= g.sSl || loA <= g.sTp) return false;
  // Trails the minute tightens keep it idle when no fall from the path's running high (rise from
  // its running low) reaches the smallest trail of their side: the stops they move to stay untouched.
  const tighten = hiB >= g.bTrail || loA <= g.sTrail;
  if (tighten) {
    if (acc.watch || acc._plainWalk || acc._noTrailQuiet) return false;
    const pb = acc._pb, pa = acc._pa, mxB = acc._mxB, mnA = acc._mnA;
    let dropB = 0, riseA = 0;
    for (let i = 1; i < n; i++) {
      const d = mxB[i] - pb[i], u = pa[i] - mnA[i];
      if (d > dropB) dropB = d;
      if (u > riseA) riseA = u;
    }
    const slack = 1e-9 * Math.max(Math.abs(hiB), Math.abs(hiA));
    if (hiB >= g.bTrail && !(dropB + slack < g.bTrailMin)) return false;
    if (loA <= g.sTrail && !(riseA + slack < g.sTrailMin)) return false;
  }
  const moved = tighten || hiB > g.bMfe || loB < g.bMae || loA < g.sMfe || hiA > g.sMae;
  for (const o of acc.pending) {
    if (o.placed >= t || (o.liveFrom && t <= o.liveFrom)) continue;
    switch (o.type) {
      case PENDING.BUY_STOP: if (hiA >= o.price) return false; break;
      case PENDING.BUY_LIMIT: if (loA <= o.price) return false; break;
      case PENDING.SELL_STOP: if (loB <= o.price) return false; break;
      default: if (hiB >= o.price) return false;
    }
  }
  if (acc.open.length && !acc._unconverted()) {
    if (acc._filledNow.size) acc._filledNow.clear();
    const a0 = acc._agg;
    if (!_aggHolds(acc, a0, acc.open.length, t)) acc._aggDirty = true;
    else a0.t = t;
    for (let i = 0; i < n; i++) {
      acc.bid = acc._pb[i];
      acc.ask = acc._pa[i];
      if (_levelWalk(acc, acc._pb[i], acc._pa[i], t, EMPTY) < acc.stopOutLevel) return false;
    }
  }
  // A watch that can take the minute whole is given the lowest and highest equity of its quotes
  // (the walk's own sums); it answers false when a quote may matter, and the full walk asks it quote
  // by quote.
  if (acc.watch) {
    _equitySpan(acc, n, t);
    if (!acc.watch.minute(acc, t, _span.lo, _span.hi, n)) return false;
  }
  const o = acc.open;
  if (moved) _quietWalk(acc, g, t, loB, hiB, loA, hiA);
  else for (let i = 0; i < o.length; i++) o[i].walkedTo = t;
  return true;
}

// A minute in which nothing can close, fill, tighten a trail or stop the account out, but which moves
// excursions: every position takes the minute's extremes (the bid's for a buy, the ask's for a sell)
// as the full walk's quiet positions do, writes its walk row, and the group's excursion thresholds
// are worked out again on the way, so the next minute is checked without a rebuild.
function _quietWalk(acc, g, t, loB, hiB, loA, hiA) {
  let bMfe = Infinity, bMae = -Infinity, sMfe = -Infinity, sMae = Infinity;
  let bSl = -Infinity, sSl = Infinity, bTrail = Infinity, sTrail = -Infinity;
  for (const p of acc.open) {
    if (p.side > 0) {
      if (hiB - p.open > p.mfe) p.mfe = hiB - p.open;
      if (p.open - loB > p.mae) p.mae = p.open - loB;
      if (p.trail > 0) {
        if (hiB > p.best) {
          p.best = hiB;
          const want = hiB - p.trail;
          if (want > p.sl && want > p.open) p.sl = want;
        }
        if (p.best < bMfe) bMfe = p.best;
        const at = Math.max(p.sl, p.open) + p.trail;
        if (at < bTrail) bTrail = at;
      }
      if (p.sl > 0 && p.sl > bSl) bSl = p.sl;
      if (p.open + p.mfe < bMfe) bMfe = p.open + p.mfe;
      if (p.open - p.mae > bMae) bMae = p.open - p.mae;
    } else {
      if (p.open - loA > p.mfe) p.mfe = p.open - loA;
      if (hiA - p.open > p.mae) p.mae = hiA - p.open;
      if (p.trail > 0) {
        if (loA < p.best || !(p.best > 0)) {
          p.best = loA;
          const want = loA + p.trail;
          if ((want < p.sl || !(p.sl > 0)) && want < p.open && want > 0) p.sl = want;
        }
        if (p.best > sMfe) sMfe = p.best;
        const at = Math.min(p.sl > 0 ? p.sl : Infinity, p.open) - p.trail;
        if (at > sTrail) sTrail = at;
      }
      if (p.sl > 0 && p.sl < sSl) sSl = p.sl;
      if (p.open - p.mfe > sMfe) sMfe = p.open - p.mfe;
      if (p.open + p.mae < sMae) sMae = p.open + p.mae;
    }
    p.walkedTo = t;
    const h = p.hist;
    if (h && !h.sameAsNewest(p.sl, p.best, p.mae, p.mfe)) {
      h.pushWalk(t, p.sl, p.best, p.mae, p.mfe);
      boundHistory(p);
    }
  }
  g.bMfe = bMfe; g.bMae = bMae; g.sMfe = sMfe; g.sMae = sMae;
  g.bSl = bSl; g.sSl = sSl; g.bTrail = bTrail; g.sTrail = sTrail;
}

export function _buildGroup(acc, t) {
  const g = acc._grp;
  g.ok = false;
  g.ver = acc._ver;
  g.n = acc.open.length;
  g.cross = acc.crossRate;
  g.coin = acc.coinRate;
  let maxLive = -Infinity, lastOpen = -Infinity;
  let bSl = -Infinity, bTp = Infinity, bMfe = Infinity, bMae = -Infinity;
  let sSl = Infinity, sTp = -Infinity, sMfe = -Infinity, sMae = Infinity;
  let bTrail = Infinity, sTrail = -Infinity, bTrailMin = Infinity, sTrailMin = Infinity;
  for (const p of acc.open) {
    if (p.isolated || p.spot || p.replay || !(p.openTime < t) || p.walkedTo >= t) return;
    if (p.trail > 0) {
      // a trail that would tighten from its best now, or a best the minute may move
      const want = p.best - p.side * p.trail;
      if (!(p.best > 0) || (p.side > 0 ? want > p.sl && want > p.open : (want < p.sl || !(p.sl > 0)) && want < p.open && want > 0)) return;
      if (p.side > 0) { if (p.best < bMfe) bMfe = p.best; } else if (p.best > sMfe) sMfe = p.best;
      // where a new best would tighten it: a buy's past max(stop, entry) + trail, a sell's under
      // min(stop, entry) - trail
      if (p.side > 0) { const at = Math.max(p.sl, p.open) + p.trail; if (at < bTrail) bTrail = at; }
      else { const at = Math.min(p.sl > 0 ? p.sl : Infinity, p.open) - p.trail; if (at > sTrail) sTrail = at; }
      if (p.side > 0) { if (p.trail < bTrailMin) bTrailMin = p.trail; } else if (p.trail < sTrailMin) sTrailMin = p.trail;
    }
    const live = Math.max(p.liveFrom || 0, p.liveSl || 0, p.liveTp || 0);
    if (live > maxLive) maxLive = live;
    if (p.openTime > lastOpen) lastOpen = p.openTime;
    if (p.side > 0) {
      if (p.sl > 0 && p.sl > bSl) bSl = p.sl;
      if (p.tp > 0 && p.tp < bTp) bTp = p.tp;
      if (p.open + p.mfe < bMfe) bMfe = p.open + p.mfe;
      if (p.open - p.mae > bMae) bMae = p.open - p.mae;
    } else {
      if (p.sl > 0 && p.sl < sSl) sSl = p.sl;
      if (p.tp > 0 && p.tp > sTp) sTp = p.tp;
      if (p.open - p.mfe > sMfe) sMfe = p.open - p.mfe;
      if (p.open + p.mae < sMae) sMae = p.open + p.mae;
    }
  }
  g.bSl = bSl; g.bTp = bTp; g.bMfe = bMfe; g.bMae = bMae; g.sSl = sSl; g.sTp = sTp; g.sMfe = sMfe; g.sMae = sMae;
  g.bTrail = bTrail; g.sTrail = sTrail; g.bTrailMin = bTrailMin; g.sTrailMin = sTrailMin;
  g.maxLive = maxLive; g.lastOpen = lastOpen; g.ok = true;
}

// A quiet position's best and excursions over the path up to quote i.
export function _settleQuiet(acc, j, i) {
  if (i < 0 || !acc._quiet[j]) return;
  acc._quiet[j] = 0;
  const p = acc._act[j];
  let hi, lo;
  if (p.side > 0) { hi = acc._mxB[i]; lo = acc._mnB[i]; } else { hi = acc._mxA[i]; lo = acc._mnA[i]; }
  if (p.side > 0) {
    if (hi - p.open > p.mfe) p.mfe = hi - p.open;
    if (p.open - lo > p.mae) p.mae = p.open - lo;
    if (p.trail > 0 && !acc._frozenS[j] && hi > p.best) { p.best = hi; _trail(acc, p, hi, false); }
  } else {
    if (p.open - lo > p.mfe) p.mfe = p.open - lo;
    if (hi - p.open > p.mae) p.mae = hi - p.open;
    if (p.trail > 0 && !acc._frozenS[j] && (lo < p.best || !(p.best > 0))) { p.best = lo; _trail(acc, p, lo, false); }
  }
}

// Sums over the open positions from which equity and the stop-out level follow at any quote of the
// walk. Invalidated by every fill and close.
export function _buildAgg(acc, t) {
  const pt = acc.point, ct = acc.contract, cr = acc._crypto;
  let lb1 = 0, lb0 = 0, ls1 = 0, ls0 = 0, lk = 0, ln = 0, lc = 0, iso = 0, crossNU = false;
  let ab1 = 0, ab0 = 0, as1 = 0, as0 = 0, ak = 0;
  const filled = acc._filledNow;
  let nextOpen = Infinity, presentAll = 0;
  for (const p of acc.open) {
    if (p.openTime > t) { if (p.openTime < nextOpen) nextOpen = p.openTime; continue; }
    if (p.spot) {
      if (!_absentWalk(acc, p, t)) presentAll++;
      continue;
    }
    const P = pt * p.lots * ct;
    const r = cr ? (typeof p.exitRate === 'number' ? p.exitRate : acc.feeTaker) : 0;
    const k = simCharges.swapAt(acc, p, t) - (cr ? 0 : p.commission);
    const s1 = p.side * P - P * r, s0 = p.side * P * p.open;
    if (p.side > 0) { ab1 += s1; ab0 += s0; } else { as1 += s1; as0 += s0; }
    ak += k;
    const unborn = (p.openTime === t && p.after !== false && !(filled.size && filled.has(p))) || !!(p.liveFrom && t <= p.liveFrom);
    const present = !unborn && !(p.walkedTo >= t);
    if (present) presentAll++;
    if (p.isolated) { if (present) iso += p.margin; continue; }
    if (present) {
      if (p.side > 0) { lb1 += s1; lb0 += s0; } else { ls1 += s1; ls0 += s0; }
      lk += k;
      ln += p.lots * ct;
      lc++;
    } else if (!unborn) crossNU = true;
  }
  const g = acc._agg;
  g.lb1 = lb1; g.lb0 = lb0; g.ls1 = ls1; g.ls0 = ls0; g.lk = lk; g.ln = ln; g.lc = lc; g.iso = iso; g.crossNU = crossNU;
  g.ab1 = ab1; g.ab0 = ab0; g.as1 = as1; g.as0 = as0; g.ak = ak;
  g.t = t;
  g.c = acc.quoteToAccount;
  g.ver = acc._ver;
  g.act = presentAll;
  g.nextOpen = nextOpen;
  g.cross = acc.crossRate;
  g.coin = acc.coinRate;
  acc._aggDirty = false;
  return g;
}

export function _agg_(acc, t) { return acc._aggDirty || acc._agg.t !== t ? _buildAgg(acc, t) : acc._agg; }

// Conversion of a result realised at q, with the constant of the walk where it does not depend on q.
export function _cAt(acc, q, c) {
  if (acc._kiq) return 1;
  if (acc._ownCoin) return q > 0 ? 1 / (q * acc.point) : 1;
  if (acc._usdBase && !acc._qid) return (q > 0 ? 1 / (q * acc.point) : 1) * acc.usdToAccount;
  return c;
}

// Whether the last minute's sums `g` still hold at `t` for `act` positions walked: same positions,
// none opening between, same rates.
function _aggHolds(acc, g, act, t) {
  return g.ver === acc._ver && g.act === act && t < g.nextOpen && g.cross === acc.crossRate && g.coin === acc.coinRate;
}

function _aggNow(acc, t) {
  const g0 = acc._agg;
  if (g0.t !== t && !acc._aggDirty && _aggHolds(acc, g0, acc.open.length, t)) g0.t = t;
  return _agg_(acc, t);
}

export function _equityFast(acc, b, a, t) {
  if (acc._isSpot || acc._plainWalk) return acc.equityAt(b, a);
  const g = _aggNow(acc, t);
  return acc.balance + g.ak + _cAt(acc, b, g.c) * (b * g.ab1 - g.ab0) + _cAt(acc, a, g.c) * (a * g.as1 - g.as0);
}

// The lowest and highest of _equityFast over the minute's path quotes, the same figures quote by
// quote, with the sums and the conversion fetched once where they do not move with the quote.
const _span = { lo: 0, hi: 0 };
function _equitySpan(acc, n, t) {
  const pb = acc._pb, pa = acc._pa;
  let lo = Infinity, hi = -Infinity;
  if (acc._isSpot || acc._plainWalk || acc._kiq || acc._ownCoin || (acc._usdBase && !acc._qid)) {
    for (let i = 0; i < n; i++) {
      const e = _equityFast(acc, pb[i], pa[i], t);
      if (e < lo) lo = e;
      if (e > hi) hi = e;
    }
  } else {
    const g = _aggNow(acc, t);
    const k = acc.balance + g.ak, c = g.c, ab1 = g.ab1, ab0 = g.ab0, as1 = g.as1, as0 = g.as0;
    for (let i = 0; i < n; i++) {
      const b = pb[i], a = pa[i];
      const e = k + c * (b * ab1 - ab0) + c * (a * as1 - as0);
      if (e < lo) lo = e;
      if (e > hi) hi = e;
    }
  }
  _span.lo = lo; _span.hi = hi;
}

export function _levelWalk(acc, bid, ask, t, later) {
  if (later.length || acc._isSpot || acc._plainWalk) {
    _sums(acc, bid, ask, t, later, true, true);
    return acc._su > 0 ? (acc._se / acc._su) * 100 : Infinity;
  }
  const g = _agg_(acc, t);
  if (!g.lc) return Infinity;
  let mf;
  if (acc._ownCoin) mf = 1 / acc.leverage;
  else if (acc._forex && acc._usdBase) mf = acc.usdToAccount / acc.leverage;
  else {
    let qta;
    if (acc._kiq) qta = 1;
    else qta = (acc._qid ? 1 : acc._usdBase && bid > 0 ? 1 / (bid * acc.point) : acc.crossRate > 0 ? acc.crossRate : 1) * acc.usdToAccount;
    mf = (bid * acc.point / acc.leverage) * qta;
  }
  const used = g.ln * mf;
  if (!(used > 0)) return Infinity;
  const eq = acc.balance - g.iso + g.lk + _cAt(acc, bid, g.c) * (bid * g.lb1 - g.lb0) + _cAt(acc, ask, g.c) * (ask * g.ls1 - g.ls0);
  return (eq / used) * 100;
}

export function _stopOutDue(acc, t, edited, later) {
  if (acc._unconverted()) return false;
  if (!later.length && !acc._plainWalk) {
    const g = _agg_(acc, t);
    return g.lc > 0 || (edited && g.crossNU);
  }
  for (const p of acc.open) {
    if (p.isolated || p.spot) continue;
    if (!_absentWalk(acc, p, t)) return true;
    if (edited && !_unbornWalk(acc, p, t)) return true;
  }
  return false;
}

// Closes at x on a quote whose excursion was already taken: the excursions go back to what they
// were before that quote and take x instead.
function _closeAt(acc, p, x, why, t, mae0, mfe0) {
  p.mae = mae0;
  p.mfe = mfe0;
  _excursion(acc, p, x);
  acc.closePosition(p, x, why, t);
}

export function _excursion(acc, p, q) {
  const move = (q - p.open) * p.side;
  if (move > p.mfe) p.mfe = move;
  if (-move > p.mae) p.mae = -move;
}

export function _lowWatch(acc, b, a, t, i, replayed, useTicks, prevBid, prevAsk, bar, spread) {
  if (!replayed) {
    const eq = acc.equityAt(b, a);
    if (acc._lwPeak === undefined || eq > acc._lwPeak) acc._lwPeak = eq;
    if (acc._lwPeak > 0) {
      const dd = (acc._lwPeak - eq) / acc._lwPeak;
      if (dd > acc.worstDrawdown) acc.worstDrawdown = dd;
    }
  }
  if (!(acc.lowBid > 0) || b < acc.lowBid) acc.lowBid = b;
  if (a > acc.highAsk) acc.highAsk = a;
  const sb = acc.seenBars;
  if (sb && typeof sb.get === 'function') {
    let lo = b, hi = a;
    if (i === 0 && prevBid > 0) { lo = Math.min(lo, prevBid); hi = Math.max(hi, prevAsk); }
    const o = sb.get(t);
    if (o) { if (lo < o[0]) o[0] = lo; if (hi > o[1]) o[1] = hi; } else sb.set(t, [lo, hi]);
  }
  const ss = acc.seenSides;
  if (ss && typeof ss.get === 'function' && !useTicks && (Number(bar.sp) > 0 || !acc.hasSpread)) {
    const o = ss.get(t);
    if (o) { if (a < o[0]) o[0] = a; if (b > o[1]) o[1] = b; } else ss.set(t, [a, b]);
  }
}

// Pending orders at one quote. Inside the walk of minute t; `live` checks without the wait.
export function _checkPending(acc, b, a, t, first, later, ticks, i, live) {
  let filled = 0;
  for (const o of acc.pending.slice()) {
    if (!live) {
      if (o.placed >= t) continue;
      if (o.liveFrom && t <= o.liveFrom) continue;
    }
    const buy = o.isBuy;
    const q = buy ? a : b;
    let hit;
    switch (o.type) {
      case PENDING.BUY_STOP: hit = q >= o.price; break;
      case PENDING.BUY_LIMIT: hit = q <= o.price; break;
      case PENDING.SELL_STOP: hit = q <= o.price; break;
      default: hit = q >= o.price;
    }
    if (!hit) continue;
    const stopType = isStopType(o.type);
    const f = first || (stopType && ticks) ? q : o.price;
    const taker = stopType || f !== o.price;
    const k = acc.pending.indexOf(o);
    if (k >= 0) acc.pending.splice(k, 1);
    const side = buy ? 1 : -1;
    const present = live ? (p) => !(p.openTime > acc.time) : (p) => !_absentWalk(acc, p, t);
    if (o.reduceOnly) {
      const r = acc._reduce(side, o.lots, f, acc.time, present);
      if (r && !r.error) filled++;
      continue;
    }
    if (acc._isSpot) {
      if (side < 0) {
        if (acc.heldNow(acc._coin) + 1e-12 < o.lots * acc.contract) continue;
        acc._sellCoins(o.lots, f, acc.time, present);
        filled++;
        continue;
      }
      const cost = o.lots * acc.contract * f * acc.point;
      if (cost * (1 + acc.feeRate(taker)) > acc.cashNow() + 1e-9) {
        if (!acc._refusedEvent) acc._refusedEvent = SAID.orderRefused;
        continue;
      }
    } else {
      if (live) _sums(acc, b, a, acc.time, EMPTY, false, false);
      else _sums(acc, b, a, t, later, true, false);
      const room = acc._se - acc._su;
      if (acc.marginFor(o.lots, f) + acc.entryFeeFor(o.lots, f, taker) > room + 1e-9) {
        if (!acc._refusedEvent) acc._refusedEvent = SAID.orderRefused;
        continue;
      }
    }
    const p = acc._fill(side, o.lots, f, acc.time, taker, { sl: o.sl, tp: o.tp, trail: o.trail });
    p.after = false;
    filled++;
    if (live) { p.liveFrom = acc.liveAt; acc._liveFilled.add(p); continue; }
    acc._filledNow.add(p);
    const j = acc._act.length;
    acc._act.push(p);
    acc._dead[j] = 0;
    acc._frozenS[j] = 0;
    acc._frozenT[j] = 0;
    acc._startStop[j] = p.sl;
    acc._startIdx[j] = i;
    acc._fillIdx[j] = i;
    acc._quiet[j] = 0;
    acc._slow.push(j);
  }
  return filled;
}

export function liveQuote(acc, bid, ask, gap = false) {
  if (!(acc.liveAt > acc.time) || !(bid > 0) || acc.locked) return 0;
  acc.bid = bid;
  acc.ask = Math.max(ask || bid, bid);
  acc._liveFilled = new Set();
  acc._refusedEvent = null;
  let n = acc.pending.length ? _checkPending(acc, acc.bid, acc.ask, acc.time, !!gap, EMPTY, false, 0, true) : 0;
  for (const p of acc.open.slice()) {
    if (acc._liveFilled.has(p) || acc.opensLater(p)) continue;
    const q = p.side > 0 ? acc.bid : acc.ask;
    if (p.sl > 0 && (p.side > 0 ? q <= p.sl : q >= p.sl)) {
      _excursion(acc, p, gap ? q : p.sl);
      acc.closePosition(p, gap ? q : p.sl, 'sl');
      n++;
    } else if (p.tp > 0 && (p.side > 0 ? q >= p.tp : q <= p.tp)) {
      _excursion(acc, p, gap ? q : p.tp);
      acc.closePosition(p, gap ? q : p.tp, 'tp');
      n++;
    }
  }
  return n;
}
