// The market states a back-test's trades are broken down by: volatility, trend, session and day.
import { summarise } from './journal.js';

const or0 = (v) => (Number.isFinite(v) ? v : 0);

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
