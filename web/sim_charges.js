// Swap by night and funding at the published stamps, kept on each position as dated charges so
// the timeline can take them back when the replay steps behind them; and the statistics over the
// closed trades that the report, the laboratory and the challenge code read. Functions of the
// account (`acc`), which `sim.Account` answers for under the same names.
import { DAY, MOST_MOMENT, tiny, Position } from './sim_records.js';

const MOST_CHARGES = 8000;
const CHARGES_FOLD_TO = 4000;
const MOST_CHARGES_ALL = 100000;
const CHARGES_ALL_FOLD = 50000;

// ---- New York rollover days ----
// United States summer time as New York has kept it since 1967; every moment the account can hold
// (1970 to 2100) falls under one of these rules. Changes happen at 02:00 local: 07:00 UTC in spring,
// 06:00 UTC in autumn.

function sundayUtc(year, month, n) {
  if (n < 0) {
    const last = Date.UTC(year, month + 1, 0) / 1000;
    return last - new Date(last * 1000).getUTCDay() * DAY;
  }
  const first = Date.UTC(year, month, 1) / 1000;
  return first + ((7 - new Date(first * 1000).getUTCDay()) % 7) * DAY + (n - 1) * 7 * DAY;
}

const summerCache = new Map();
function summerOf(year) {
  let s = summerCache.get(year);
  if (s) return s;
  let a, b;
  if (year >= 2007) { a = sundayUtc(year, 2, 2); b = sundayUtc(year, 10, 1); }
  else if (year >= 1987) { a = sundayUtc(year, 3, 1); b = sundayUtc(year, 9, -1); }
  else if (year === 1974) { a = Date.UTC(1974, 0, 6) / 1000; b = sundayUtc(1974, 9, -1); }
  else if (year === 1975) { a = Date.UTC(1975, 1, 23) / 1000; b = sundayUtc(1975, 9, -1); }
  else { a = sundayUtc(year, 3, -1); b = sundayUtc(year, 9, -1); }
  s = [a + 7 * 3600, b + 6 * 3600];
  if (summerCache.size > 400) summerCache.clear();
  summerCache.set(year, s);
  return s;
}

export function newYorkSummer(t) {
  const s = summerOf(new Date(t * 1000).getUTCFullYear());
  return t >= s[0] && t < s[1];
}

// 17:00 in New York starts the next day.
export function rolloverDay(t) {
  return Math.floor((t + (newYorkSummer(t) ? -4 : -5) * 3600 + 7 * 3600) / DAY);
}

const NIGHTS = [0, 0, 1, 1, 3, 1, 1]; // entering Sunday .. Saturday
function weekday(day) { return (((day + 4) % 7) + 7) % 7; }

export function nightsBetween(a, b) {
  if (!(b > a)) return 0;
  const span = b - a;
  const weeks = Math.floor(span / 7);
  let n = weeks * 7;
  for (let d = a + weeks * 7 + 1; d <= b; d++) n += NIGHTS[weekday(d)];
  return n;
}

export function nightsHeld(openTime, closeTime) {
  const ok = (x) => typeof x === 'number' && Number.isFinite(x) && x >= 0 && x <= MOST_MOMENT;
  if (!ok(openTime) || !ok(closeTime)) return 0;
  return nightsBetween(rolloverDay(openTime), rolloverDay(closeTime));
}

// Replaces the oldest (length - keep + 1) pairs with one: the last one's time and their sum.
export function foldCharges(list, keep) {
  if (!Array.isArray(list)) return list;
  const k = Math.max(1, Math.floor(keep));
  if (list.length <= k) return list;
  const m = list.length - k + 1;
  let sum = 0;
  for (let i = 0; i < m; i++) sum += list[i][1];
  list.splice(0, m, [list[m - 1][0], sum]);
  return list;
}

// Index of the first stamp later than t in stamps sorted by time.
function firstAfter(st, t) {
  let lo = 0, hi = st.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (st[mid][0] > t) hi = mid; else lo = mid + 1;
  }
  return lo;
}

export function swapAt(acc, p, t = acc.time) {
  const c = p.charges;
  if (!c || !c.length || !(c[c.length - 1][0] > t)) return p.swap;
  let s = 0;
  for (const x of c) if (x[0] <= t) s += x[1];
  return s;
}

export function _charge(acc, p, t, amount) {
  if (!amount) return;
  if (!Array.isArray(p.charges)) p.charges = p.swap ? [[p.openTime || t, p.swap]] : [];
  p.charges.push([t, amount]);
  p.swap = tiny(p.swap + amount);
  acc._ver++;
  if (p.charges.length > MOST_CHARGES) foldCharges(p.charges, CHARGES_FOLD_TO);
}

export function _boundCharges(acc) {
  let all = 0;
  for (const p of acc.open) if (p.charges) all += p.charges.length;
  if (all <= MOST_CHARGES_ALL) return;
  const keep = Math.max(2, Math.floor(CHARGES_ALL_FOLD / acc.open.length));
  for (const p of acc.open) if (p.charges) foldCharges(p.charges, keep);
}

export function _chargeSwap(acc, t) {
  if (acc._isSpot || (!acc.swapLong && !acc.swapShort)) return;
  if (!acc.open.length) return;
  // the rollover day only turns on a whole UTC hour
  const hour = Math.floor(t / 3600);
  if (acc._rollHour !== hour) { acc._rollHour = hour; acc._rollDay = rolloverDay(t); }
  const cur = acc._rollDay;
  if (!acc._swapDirty && acc._swapDone === cur) return;
  acc._swapDirty = false;
  acc._swapDone = cur;
  let charged = false;
  for (const p of acc.open) {
    if (p.openTime > t) { acc._swapDirty = true; continue; }
    if (p.rollDay === undefined) {
      if (p.swapDay !== undefined) {
        let d = p.swapDay;
        const wd = weekday(d);
        if (wd === 6) d -= 1;
        else if (wd === 0) d -= 2;
        p.rollDay = rolloverDay(Math.min(t, d * DAY + 43200));
      } else p.rollDay = rolloverDay(p.openTime || t);
      if (p.openTime) {
        const floor = rolloverDay(p.openTime);
        if (p.rollDay < floor) p.rollDay = floor;
      }
    }
    if (acc._fresh.size && acc._fresh.has(p) && !p.openTime && p.rollDay < cur) p.rollDay = cur;
    if (cur > p.rollDay) {
      const n = nightsBetween(p.rollDay, cur);
      const amount = (p.side > 0 ? acc.swapLong : acc.swapShort) * p.lots * n;
      if (amount) { _charge(acc, p, t, amount); charged = true; }
      p.rollDay = cur;
      p.swapDay = Math.floor(t / DAY);
    }
  }
  if (charged) _boundCharges(acc);
}

export function _chargeFunding(acc, t) {
  const st = acc.funding;
  if (!acc._isPerp || !st.length) { acc._fundedAt = t; return; }
  // With no stamp since the last funding walk every position is funded as far as it matters.
  if (!acc._fundDirty && acc._fundedAt !== null && acc._fundedAt <= t) {
    const k = firstAfter(st, acc._fundedAt);
    if (k >= st.length || st[k][0] > t) { acc._fundedAt = t; return; }
  }
  acc._fundDirty = false;
  let charged = false;
  for (const p of acc.open) {
    if (p.openTime > t) { acc._fundDirty = true; continue; }
    let from = p.fundedTo;
    if (from === undefined) {
      if (!p.openTime && acc._fresh.has(p)) { p.fundedTo = t; continue; }
      from = Math.max(p.openTime || 0, acc._fundedAt ?? 0);
    }
    if (!(t > from)) continue;
    for (let k = firstAfter(st, from); k < st.length && st[k][0] <= t; k++) {
      if (!(st[k][0] > p.openTime)) continue;
      const px = acc.bid > 0 ? acc.bid : p.open;
      const amount = -(p.lots * acc.contract * px * acc.point * acc.quoteToAccount) * st[k][1] * p.side;
      if (amount) { _charge(acc, p, st[k][0], amount); charged = true; }
    }
    p.fundedTo = t;
  }
  acc._fundedAt = t;
  if (charged) _boundCharges(acc);
}

export function closedPositions(acc) {
  const groups = new Map();
  const c = acc.closed;
  for (let i = 0; i < c.length; i++) {
    const g = groups.get(c[i].ticket);
    if (g) g.push(i); else groups.set(c[i].ticket, [i]);
  }
  const out = [];
  const lastOf = new Map();
  for (const [, ids] of groups) lastOf.set(ids[ids.length - 1], ids);
  for (let i = 0; i < c.length; i++) {
    const ids = lastOf.get(i);
    if (!ids) continue;
    if (ids.length === 1) { out.push(c[i]); continue; }
    const m = Object.assign(Object.create(Position.prototype), c[ids[0]]);
    m.profit = 0; m.gross = 0; m.commission = 0; m.swap = 0; m.lots = 0;
    let exitW = 0, closeT = -Infinity, reason = '', mae = 0, mfe = 0, tag = '', note = '';
    for (const k of ids) {
      const r = c[k];
      m.profit += r.profit; m.gross += r.gross; m.commission += r.commission; m.swap += r.swap; m.lots += r.lots;
      exitW += r.close * r.lots;
      if (r.closeTime >= closeT) { closeT = r.closeTime; reason = r.reason; }
      if (r.mae > mae) mae = r.mae;
      if (r.mfe > mfe) mfe = r.mfe;
      if (!tag && r.tag) tag = r.tag;
      if (!note && r.note) note = r.note;
    }
    m.close = m.lots > 0 ? exitW / m.lots : 0;
    m.closeTime = closeT;
    m.reason = reason;
    m.mae = mae; m.mfe = mfe; m.tag = tag; m.note = note;
    m.comment = '';
    m.lots = Math.round(m.lots * 1e10) / 1e10;
    out.push(m);
  }
  return out;
}

export function stats(acc) {
  const ts = closedPositions(acc);
  return statsOf(ts, {
    spot: acc._isSpot,
    balance: acc.balance,
    startBalance: acc.startBalance,
    maxDrawdown: acc.maxDrawdown,
    maxDrawdownAbs: acc.maxDrawdownAbs,
  });
}

// ---- statistics over trades ----

export function statsOf(ts, a) {
  const s = {
    trades: ts.length, wins: 0, losses: 0, winRate: 0, net: 0, netPct: 0, grossProfit: 0, grossLoss: 0, profitFactor: 0,
    expectancy: 0, avgWin: 0, avgLoss: 0, payoff: 0, best: 0, worst: 0, bestRun: 0, worstRun: 0,
    longs: 0, longWins: 0, shorts: 0, shortWins: 0, avgHoldMinutes: 0, commission: 0, swap: 0,
    maxDrawdown: a.maxDrawdown, maxDrawdownAbs: a.maxDrawdownAbs, byReason: {},
    maeAvg: 0, mfeAvg: 0, maeOfWins: 0, mfeOfLosses: 0, maeR: null, mfeR: null, capture: null, byTag: [],
  };
  let sum = 0, hold = 0, runW = 0, runL = 0, mae = 0, mfe = 0, maeW = 0, mfeL = 0;
  let rN = 0, rMae = 0, rMfe = 0, capN = 0, cap = 0;
  let best = -Infinity, worst = Infinity;
  const tags = new Map();
  for (const p of ts) {
    const pr = p.profit;
    sum += pr;
    if (pr > best) best = pr;
    if (pr < worst) worst = pr;
    if (pr > 0) {
      s.wins++; s.grossProfit += pr; runW++; runL = 0;
      if (runW > s.bestRun) s.bestRun = runW;
      maeW += p.mae;
    } else if (pr < 0) {
      s.losses++; s.grossLoss -= pr; runL++; runW = 0;
      if (runL > s.worstRun) s.worstRun = runL;
      mfeL += p.mfe;
    }
    if (p.side > 0) { s.longs++; if (pr > 0) s.longWins++; } else { s.shorts++; if (pr > 0) s.shortWins++; }
    hold += (p.closeTime - p.openTime) / 60;
    s.commission += p.commission;
    s.swap += p.swap;
    const why = String(p.reason ?? '');
    s.byReason[why] = (s.byReason[why] || 0) + 1;
    mae += p.mae;
    mfe += p.mfe;
    if (p.risk > 0) { rN++; rMae += p.mae / p.risk; rMfe += p.mfe / p.risk; }
    if (p.mfe > 0) { capN++; cap += (Math.max(0, ((p.close - p.open) * p.side) / p.mfe)) * 100; }
    const tag = p.tag ? String(p.tag) : '—';
    let g = tags.get(tag);
    if (!g) tags.set(tag, (g = []));
    g.push(p);
  }
  const n = ts.length;
  s.winRate = n ? (s.wins / n) * 100 : 0;
  s.net = a.spot ? sum : a.balance - a.startBalance;
  s.netPct = a.startBalance ? (s.net / a.startBalance) * 100 : 0;
  s.profitFactor = s.grossLoss > 0 ? s.grossProfit / s.grossLoss : s.grossProfit > 0 ? Infinity : 0;
  s.expectancy = n ? sum / n : 0;
  s.avgWin = s.wins ? s.grossProfit / s.wins : 0;
  s.avgLoss = s.losses ? s.grossLoss / s.losses : 0;
  s.payoff = s.avgWin > 0 && s.avgLoss > 0 ? s.avgWin / s.avgLoss : 0;
  s.best = n ? best : 0;
  s.worst = n ? worst : 0;
  s.avgHoldMinutes = n ? hold / n : 0;
  s.maeAvg = n ? mae / n : 0;
  s.mfeAvg = n ? mfe / n : 0;
  s.maeOfWins = s.wins ? maeW / s.wins : 0;
  s.mfeOfLosses = s.losses ? mfeL / s.losses : 0;
  s.maeR = rN ? rMae / rN : null;
  s.mfeR = rN ? rMfe / rN : null;
  s.capture = capN ? cap / capN : null;
  for (const [tag, g] of tags) {
    let w = 0, net = 0, gp = 0, gl = 0;
    for (const p of g) {
      net += p.profit;
      if (p.profit > 0) { w++; gp += p.profit; } else if (p.profit < 0) gl -= p.profit;
    }
    s.byTag.push({ tag, trades: g.length, winRate: (w / g.length) * 100, net, expectancy: net / g.length, profitFactor: gl > 0 ? gp / gl : gp > 0 ? Infinity : 0 });
  }
  s.byTag.sort((x, y) => y.net - x.net);
  return s;
}
