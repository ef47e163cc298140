// The account as a saved run holds it: the plain copy `serialise` writes and the way back in, which
// takes nothing on trust (every value read by the shared rules table, bounds kept, hostile keys
// skipped). Functions of the account (`acc`), which `sim.Account` answers for under the same names.
import {
  R, SAID, PENDING_WORDS, MOST_TICKET, MOST_RESTORED_OPEN, MOST_RESTORED_CLOSED, MOST_LATER_CLOSED, MOST_EQUITY_POINTS,
  DEFUSED, SKIPPED_KEYS, figure, moment, dayNumber, plainObject, Position, PendingOrder, randomRun, ticketCounter, setTicketCounter,
} from './sim_records.js';
import { foldCharges } from './sim_charges.js';
import { LevelHistory, cutHistory } from './sim_walk.js';

// ---- plain copies and the way back in ----

function plainValue(v, depth) {
  if (v === null || typeof v !== 'object') return v;
  if (depth > 4) return undefined;
  if (Array.isArray(v)) return v.map((x) => { const c = plainValue(x, depth + 1); return c === undefined ? null : c; });
  const o = {};
  for (const k of Object.keys(v)) {
    const c = plainValue(v[k], depth + 1);
    if (c !== undefined) o[k] = c;
  }
  return o;
}

function plainRow(r) {
  const o = {};
  for (const k of Object.keys(r)) {
    if (k.charCodeAt(0) === 95) continue; // "_": transient
    const v = r[k];
    if (v === undefined || typeof v === 'function') continue;
    if (v instanceof LevelHistory) { o[k] = v.rows(); continue; }
    const c = plainValue(v, 0);
    if (c !== undefined) o[k] = c;
  }
  return o;
}

const ROW = R.row;
const K_MOMENT = new Set(ROW.moment);
const K_MOMENT_OPT = new Set(ROW.momentOrLeftOut);
const K_DAY = new Set(ROW.dayOrLeftOut);
const K_FIGURE = new Set(ROW.figure);
const K_FIGURE_OPT = new Set(ROW.figureOrLeftOut);
const K_TEXT = ROW.text;
const K_FLAG = new Set(ROW.flag);
const DERIVED = { position: new Set(ROW.derived.position), order: new Set(ROW.derived.order) };
const ABSENT_ZERO = { position: ROW.absentAsZero.position, order: ROW.absentAsZero.order };

// At most `most` characters, counted as the server counts them (code points), so a cut never
// leaves half of a surrogate pair behind.
export function cutChars(text, most) {
  const s = String(text);
  if (s.length <= most) return s;
  let at = 0;
  for (let n = 0; n < most && at < s.length; n++) at += s.codePointAt(at) > 0xffff ? 2 : 1;
  return s.slice(0, at);
}

function textOf(v, most) {
  if (typeof v === 'string') return cutChars(v, most);
  if (typeof v === 'number' && Number.isFinite(v)) return String(v).slice(0, most);
  return '';
}

function reviveChange(c) {
  if (!plainObject(c)) return 0;
  const o = {};
  let any = false;
  for (const k of ['sl', 'tp', 'trail', 'be']) {
    if (!Object.prototype.hasOwnProperty.call(c, k)) continue;
    const v = figure(c[k]);
    if (v !== null) { o[k] = v; any = true; }
  }
  return any ? o : 0;
}

function reviveHist(v) {
  const out = new LevelHistory(Math.min(v.length, ROW.hist.newest) + 1);
  const from = Math.max(0, v.length - ROW.hist.newest);
  for (let i = from; i < v.length; i++) {
    const r = v[i];
    if (!Array.isArray(r) || r.length < ROW.hist.least || r.length > ROW.hist.most) continue;
    const row = [];
    let ok = true;
    const m = Math.min(10, r.length);
    for (let k = 0; k < m; k++) {
      const x = figure(r[k]);
      if (x === null) { ok = false; break; }
      row.push(x);
    }
    if (!ok) continue;
    if (r.length === 11) row.push(reviveChange(r[10]));
    out.pushRow(row);
  }
  return out;
}

function reviveReplay(v) {
  const out = [];
  const from = Math.max(0, v.length - ROW.replay.newest);
  for (let i = from; i < v.length; i++) {
    const r = v[i];
    if (!Array.isArray(r)) continue;
    const t = figure(r[0]);
    if (t === null) continue;
    const c = reviveChange(r[1]);
    if (c) out.push([t, c]);
  }
  return out;
}

function reviveCharges(v) {
  const out = [];
  for (const r of v) {
    if (!Array.isArray(r)) continue;
    const t = moment(r[0]), a = figure(r[1]);
    if (t !== null && a !== null) out.push([t, a]);
  }
  out.sort((x, y) => x[0] - y[0]);
  return foldCharges(out, ROW.charges.most);
}

// A saved row as a position or order, made without drawing a ticket; null when it cannot be one.
export function reviveRow(object, kind) {
  if (!plainObject(object)) return null;
  const isOrder = kind === 'order' || kind === PendingOrder;
  const k = isOrder ? 'order' : 'position';
  const row = Object.create(isOrder ? PendingOrder.prototype : Position.prototype);
  const derived = DERIVED[k];
  let others = 0;
  for (const key of Object.keys(object)) {
    if (SKIPPED_KEYS.has(key) || key.length > R.keys.longest || derived.has(key)) continue;
    const v = object[key];
    if (K_MOMENT.has(key)) row[key] = moment(v) ?? 0;
    else if (K_MOMENT_OPT.has(key)) { const m = moment(v); if (m !== null) row[key] = m; }
    else if (K_DAY.has(key)) { const d = dayNumber(v); if (d !== null) row[key] = d; }
    else if (K_FIGURE.has(key)) row[key] = figure(v) ?? 0;
    else if (K_FIGURE_OPT.has(key)) { const f = figure(v); if (f !== null) row[key] = f; }
    else if (Object.prototype.hasOwnProperty.call(K_TEXT, key)) row[key] = textOf(v, K_TEXT[key]);
    else if (K_FLAG.has(key)) row[key] = v === true;
    else if (key === 'hist') { if (Array.isArray(v)) row.hist = reviveHist(v); }
    else if (key === 'replay') { if (Array.isArray(v)) { const q = reviveReplay(v); if (q.length) row.replay = q; } }
    else if (key === 'charges') { if (Array.isArray(v)) row.charges = reviveCharges(v); }
    else {
      if (others >= ROW.other.most) continue;
      if (v === null || v === true || v === false || (typeof v === 'number' && Number.isFinite(v))) { row[key] = v; others++; }
      else if (typeof v === 'string') { row[key] = v.length > ROW.other.textMost ? v.slice(0, ROW.other.textMost) : v; others++; }
    }
  }
  for (const z of ABSENT_ZERO[k]) if (row[z] === undefined) row[z] = 0;
  row.ticket = typeof row.ticket === 'number' ? Math.trunc(row.ticket) : 0;
  if (!(row.ticket >= R.ticket.least) || row.ticket > MOST_TICKET) return null;
  if (!(row.lots > 0)) return null;
  return row;
}

// Removes, in place, the conversion keys from every object nested in parsed data. Walks with its own
// stack so a deeply nested hostile file cannot overflow the call stack.
export function defuse(data) {
  if (data === null || typeof data !== 'object') return data;
  const stack = [data];
  const seen = new Set();
  while (stack.length) {
    const v = stack.pop();
    if (seen.has(v)) continue;
    seen.add(v);
    if (Array.isArray(v)) {
      for (let i = 0; i < v.length; i++) {
        const x = v[i];
        if (x !== null && typeof x === 'object') stack.push(x);
      }
      continue;
    }
    for (const k of DEFUSED) if (Object.prototype.hasOwnProperty.call(v, k)) delete v[k];
    for (const k of Object.keys(v)) {
      const x = v[k];
      if (x !== null && typeof x === 'object') stack.push(x);
    }
  }
  return data;
}

// Plain copies of account rows, as `serialise` writes them.
export function plainRows(list) { return list.map(plainRow); }

// CLOSED_AS, when given, stands for the closed rows: the autosave turns those to text itself.
export function serialise(acc, { closedAs } = {}) {
  return {
    version: 1,
    engine: 2,
    symbol: acc.symbol,
    money: acc.moneyName,
    time: acc.time,
    settings: {
      balance: acc.startBalance, leverage: acc.leverage, spread: acc.defaultSpreadPoints, stopOut: acc.stopOutLevel,
      commission: acc.commissionPerLot, swapLong: acc.swapLong, swapShort: acc.swapShort, currency: acc._currency,
      marginMode: acc.marginMode, maintenanceRate: acc.maintenanceRate, feeMaker: acc.feeMaker, feeTaker: acc.feeTaker,
    },
    balance: acc.balance,
    assets: { ...acc.assets },
    peakEquity: acc.peakEquity,
    maxDrawdown: acc.maxDrawdown,
    maxDrawdownAbs: acc.maxDrawdownAbs,
    reached: acc.reached,
    editedAt: acc.editedAt,
    open: acc.open.map(plainRow),
    pending: acc.pending.map(plainRow),
    closed: closedAs !== undefined ? closedAs : acc.closed.map(plainRow),
    equityCurve: acc.equityCurve.map((p) => [p[0], p[1]]),
    nextTicket: ticketCounter(),
  };
}

export function lockedReason(acc, data) {
  const d = plainObject(data) ? data : {};
  const engine = figure(d.engine) ?? 1;
  return engine < 2 && acc._isSpot ? SAID.leverage : '';
}

export function restore(acc, data, { now } = {}) {
  const d = plainObject(data) ? data : {};
  if (typeof d.symbol === 'string' && d.symbol && d.symbol !== acc.symbol) return { error: SAID.otherMarket };
  const keepBid = acc.bid, keepAsk = acc.ask;
  acc.run = randomRun();
  if (plainObject(d.settings)) acc.configure(d.settings);
  acc.reset();
  acc.bid = keepBid;
  acc.ask = keepAsk;
  acc.locked = lockedReason(acc, d);
  acc.restoreLeft = 0;
  acc.closedLeft = 0;

  if (plainObject(d.assets)) {
    const a = {};
    let k = 0;
    for (const key of Object.keys(d.assets)) {
      if (k++ >= R.limits.assets) break;
      if (SKIPPED_KEYS.has(key) || key.length > R.limits.assetName) continue;
      const v = figure(d.assets[key]);
      if (v !== null) a[key] = v;
    }
    acc.assets = a;
  }
  acc.balance = figure(d.balance) ?? acc.startBalance;
  acc.peakEquity = figure(d.peakEquity) ?? acc.startBalance;
  acc.maxDrawdown = figure(d.maxDrawdown) ?? 0;
  acc.maxDrawdownAbs = figure(d.maxDrawdownAbs) ?? 0;
  acc.reached = moment(d.reached) ?? 0;
  acc.editedAt = moment(d.editedAt);

  if (Array.isArray(d.equityCurve)) {
    let c = [];
    for (const e of d.equityCurve) {
      if (!Array.isArray(e)) continue;
      const t = moment(e[0]), v = figure(e[1]);
      if (t !== null && v !== null) c.push([t, v]);
    }
    while (c.length > MOST_EQUITY_POINTS) c = c.filter((_, i) => i % 2 === 0);
    acc.equityCurve = c;
    if (c.length) acc._lastSample = c[c.length - 1][0];
  }

  const saved = moment(d.time) || acc.reached;
  const rows = Array.isArray(d.open) ? d.open : [];
  if (rows.length > MOST_RESTORED_OPEN) acc.restoreLeft += rows.length - MOST_RESTORED_OPEN;
  const open = [];
  for (const r of rows.slice(0, MOST_RESTORED_OPEN)) {
    const p = reviveRow(r, 'position');
    if (p && (p.side === 1 || p.side === -1)) open.push(p);
  }
  let charges = 0;
  for (const p of open) if (p.charges) charges += p.charges.length;
  if (charges > R.limits.chargesAll) {
    const keep = Math.max(2, Math.floor(R.limits.chargesAll / open.length));
    for (const p of open) if (p.charges) foldCharges(p.charges, keep);
  }
  for (const p of open) {
    if (p.fundedTo === undefined && saved > 0) p.fundedTo = saved;
    if (!p.openTime) acc._fresh.add(p);
    if (p.replay) acc._queued = true;
    delete p.rearm;
    if (acc.history && !(p.hist && p.hist.n)) {
      p.hist = new LevelHistory();
      p.hist.pushFull(Math.max(p.walkedTo || 0, p.openTime || 0, saved), p, 0);
    }
  }
  let histRows = 0;
  for (const p of open) if (p.hist) histRows += p.hist.length;
  if (histRows > R.limits.histAll) {
    const keep = Math.max(R.limits.histLeast, Math.floor(R.limits.histAll / open.length));
    for (const p of open) if (p.hist && p.hist.length > keep) cutHistory(p, keep, false);
  }
  acc.open = open;

  const prow = Array.isArray(d.pending) ? d.pending : [];
  if (prow.length > R.limits.pending) acc.restoreLeft += prow.length - R.limits.pending;
  const pend = [];
  for (const r of prow.slice(0, R.limits.pending)) {
    const o = reviveRow(r, 'order');
    if (o && PENDING_WORDS.has(o.type)) pend.push(o);
  }
  acc.pending = pend;

  const crow = Array.isArray(d.closed) ? d.closed : [];
  if (crow.length > MOST_RESTORED_CLOSED) acc.closedLeft += crow.length - MOST_RESTORED_CLOSED;
  let closed = [];
  for (const r of crow.slice(-MOST_RESTORED_CLOSED)) {
    const p = reviveRow(r, 'position');
    if (p && (p.side === 1 || p.side === -1)) closed.push(p);
  }
  // A run without a clock of its own opens at the replay's.
  const clock = saved > 0 ? (typeof now === 'number' && now > 0 ? Math.min(now, saved) : saved) : typeof now === 'number' && now > 0 ? now : 0;
  let laterCount = 0;
  for (const r of closed) if (r.closeTime > clock) laterCount++;
  if (laterCount > MOST_LATER_CLOSED) {
    const later = closed.filter((r) => r.closeTime > clock).sort((x, y) => x.closeTime - y.closeTime);
    const cut = later[MOST_LATER_CLOSED - 1].closeTime;
    let room = MOST_LATER_CLOSED;
    for (const r of later) if (r.closeTime < cut) room--;
    closed = closed.filter((r) => {
      if (!(r.closeTime > clock) || r.closeTime < cut) return true;
      if (r.closeTime === cut && room > 0) { room--; return true; }
      return false;
    });
    acc.closedLeft += laterCount - MOST_LATER_CLOSED;
  }
  acc.closed = closed;
  acc.time = clock;
  acc._fundedAt = saved > 0 ? saved : null;

  let top = ticketCounter();
  const nt = figure(d.nextTicket);
  if (nt !== null && nt <= MOST_TICKET + 1) top = Math.max(top, Math.trunc(nt));
  const seen = (list) => {
    if (!Array.isArray(list)) return;
    for (const r of list) {
      if (!r || typeof r !== 'object') continue;
      const tk = figure(r.ticket);
      if (tk !== null && tk <= MOST_TICKET) top = Math.max(top, Math.trunc(tk) + 1);
    }
  };
  for (const l of [acc.open, acc.pending, acc.closed, d.open, d.pending, d.closed]) seen(l);
  setTicketCounter(top);
  return acc;
}
