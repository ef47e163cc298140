// The challenge model: taking a challenge body in, trade rows, the one score every run gets, the
// conditions, and whether another player's run fits the bars this player replayed. A body or a
// board run from somebody else is plain untrusted data: every field is read through the limits
// here before anything shows it. Free of the DOM, so node loads it.
import { nightsHeld } from './sim_charges.js';

export const TITLE_MAX = 48;
export const NAME_MAX = 24;
export const MOST_RUNS = 200;
export const MOST_RUN_TRADES = 500;
export const REST_WAIT = 30000;
const LAST_MOMENT = 4102444800;
const LOT_ROOM = 0.000000001;

// The conditions, in the order they are checked.
export const RULES = [
  { key: 'maxLots', label: 'Largest position (lots)', short: 'Max size', unit: 'lots' },
  { key: 'maxTrades', label: 'Most trades allowed', short: 'Most trades', unit: 'count' },
  { key: 'maxDrawdownPct', label: 'Ends at a drawdown of', short: 'Ends at loss', unit: '%' },
  { key: 'targetPct', label: 'Ends at a profit of', short: 'Ends at profit', unit: '%' },
];

// The compare table: how each figure is shown and which way is better (none: not compared).
export const ROWS = [
  { key: 'net', label: 'Net', kind: 'money', better: 'higher' },
  { key: 'netPct', label: 'Return', kind: 'percent', better: 'higher' },
  { key: 'profitFactor', label: 'Profit factor', kind: 'ratio', better: 'higher' },
  { key: 'maxDrawdown', label: 'Worst drawdown', kind: 'percent', better: 'lower' },
  { key: 'winRate', label: 'Win rate', kind: 'percent', better: 'higher' },
  { key: 'expectancy', label: 'Per trade', kind: 'money', better: 'higher' },
  { key: 'best', label: 'Best trade', kind: 'money', better: null },
  { key: 'worst', label: 'Worst trade', kind: 'money', better: null },
  { key: 'trades', label: 'Trades', kind: 'count', better: null },
  { key: 'avgHoldMinutes', label: 'Average hold', kind: 'minutes', better: null },
];

// The figures a run may bring without its trades.
export const SUMMARY = ['trades', 'wins', 'losses', 'winRate', 'net', 'netPct', 'profitFactor', 'expectancy',
  'best', 'worst', 'maxDrawdownAbs', 'maxDrawdown', 'avgHoldMinutes', 'longs', 'shorts'];

// The account everybody plays, and the range each number is clamped into.
export const RANGE = {
  balance: [0.0001, 1e9],
  leverage: [1, 3000],
  spread: [0, 1e6],
  stopOut: [0, 100],
  commission: [0, 1000],
  swapLong: [-1000, 1000],
  swapShort: [-1000, 1000],
  maintenanceRate: [0, 0.5],
  feeMaker: [0, 0.1],
  feeTaker: [0, 0.1],
};
export const SETTINGS = [...Object.keys(RANGE), 'currency', 'marginMode'];

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const isCrypto = (inst) => String((inst && inst.group) || '').toLowerCase() === 'crypto';

// ---- texts and names ----------------------------------------------------------------------------

// Controls, formats, private use, lone surrogates and line or paragraph separators go, and the
// invisible operators; the two joiners stay, since Persian and other scripts need them.
const UNSEEN = /[\p{Cc}\p{Cf}\p{Co}\p{Cs}\p{Zl}\p{Zp}\u2060-\u206F]/u;
export function words(s, most) {
  if (typeof s !== 'string') return '';
  let out = '';
  let n = 0;
  for (const ch of s) {
    if (n >= most) break;
    if (UNSEEN.test(ch) && ch !== '\u200C' && ch !== '\u200D') continue;
    out += ch;
    n += 1;
  }
  return out;
}

const FOLD_GONE = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Co}\p{Cs}]/gu;
// What the categories miss: fillers, the blank braille cell, variation selectors, the combining
// grapheme joiner, Khmer inherent vowels, unassigned specials and the tag characters.
const FOLD_INVISIBLE = new RegExp('[\\u00AD\\u034F\\u061C\\u115F\\u1160\\u17B4\\u17B5\\u180B-\\u180F'
  + '\\u200B-\\u200F\\u202A-\\u202E\\u2060-\\u206F\\u2800\\u3164\\uFE00-\\uFE0F\\uFEFF\\uFFA0\\uFFF0-\\uFFF8'
  + '\\u{1BCA0}-\\u{1BCA3}\\u{1D173}-\\u{1D17A}\\u{E0000}-\\u{E0FFF}]', 'gu');
const LOOK_ALIKE = new Map(Object.entries({
  '\u0410': 'A', '\u0412': 'B', '\u0415': 'E', '\u041A': 'K', '\u041C': 'M', '\u041D': 'H', '\u041E': 'O',
  '\u0420': 'P', '\u0421': 'C', '\u0422': 'T', '\u0425': 'X', '\u0423': 'Y', '\u0406': 'I', '\u0408': 'J',
  '\u0405': 'S', '\u051A': 'Q', '\u051C': 'W',
  '\u0430': 'a', '\u0435': 'e', '\u043E': 'o', '\u0440': 'p', '\u0441': 'c', '\u0443': 'y', '\u0445': 'x',
  '\u0456': 'i', '\u0458': 'j', '\u0455': 's', '\u0501': 'd', '\u04BB': 'h', '\u04CF': 'l', '\u051B': 'q',
  '\u051D': 'w', '\u04AF': 'y',
  '\u0391': 'A', '\u0392': 'B', '\u0395': 'E', '\u0396': 'Z', '\u0397': 'H', '\u0399': 'I', '\u039A': 'K',
  '\u039C': 'M', '\u039D': 'N', '\u039F': 'O', '\u03A1': 'P', '\u03A4': 'T', '\u03A5': 'Y', '\u03A7': 'X',
  '\u03BF': 'o', '\u03BD': 'v',
}));
const LOOK_ALIKES = new RegExp(`[${[...LOOK_ALIKE.keys()].join('')}]`, 'gu');
// Python's str.strip: the blanks and separators that may be left after the categories went.
const EDGE_BLANKS = /^[\s\u001C-\u001F\u0085]+|[\s\u001C-\u001F\u0085]+$/gu;

// The same folding as the local server's board names: two names that differ only by what nobody
// sees, look-alike letters, blanks round them or case are one name.
export function foldName(s) {
  if (s === undefined || s === null || s === '') return '';
  let t = typeof s === 'string' ? s : typeof s === 'object' ? JSON.stringify(s) : String(s);
  t = t.normalize('NFKC').replace(FOLD_GONE, '').replace(FOLD_INVISIBLE, '');
  t = t.replace(LOOK_ALIKES, (c) => LOOK_ALIKE.get(c));
  return t.replace(EDGE_BLANKS, '').toLowerCase();
}

export function sameName(a, b) {
  const fa = foldName(a);
  return fa !== '' && fa === foldName(b);
}

export function marketLike(s) {
  return typeof s === 'string' && /^[A-Za-z0-9][A-Za-z0-9._#+\-/!^]{0,31}$/.test(s);
}

// ---- the body -----------------------------------------------------------------------------------

export function settingsOf(given) {
  const out = {};
  if (!isObject(given)) return out;
  for (const key of SETTINGS) {
    const v = given[key];
    const range = RANGE[key];
    if (range) {
      if (finite(v)) out[key] = Math.min(range[1], Math.max(range[0], v));
    } else if (typeof v === 'string') {
      out[key] = v;
    }
  }
  return out;
}

export function cleanRules(given) {
  if (!isObject(given)) return null;
  const out = {};
  for (const { key } of RULES) {
    if (!(key in given)) continue;
    const n = Number(given[key]);
    if (Number.isFinite(n) && n > 0) out[key] = n;
  }
  return Object.keys(out).length ? out : null;
}

export function runOf(r) {
  if (!isObject(r)) return null;
  const run = { who: words(r.who, NAME_MAX), trades: Array.isArray(r.trades) ? r.trades.slice(0, MOST_RUN_TRADES) : [] };
  if (finite(r.at) && r.at > 0 && r.at <= LAST_MOMENT) run.at = r.at;
  if (typeof r.maker === 'boolean') run.maker = r.maker;
  if (typeof r.you === 'boolean') run.you = r.you;
  const figures = [r.summary, r.stats].find(isObject);
  if (figures) {
    const summary = {};
    for (const k of SUMMARY) if (typeof figures[k] === 'number') summary[k] = figures[k];
    run.summary = summary;
  }
  return run;
}

export function adopt(body) {
  const b = isObject(body) ? { ...body } : {};
  delete b.seen;
  delete b.judge;
  b.symbol = marketLike(b.symbol) ? b.symbol : '';
  b.from = finite(b.from) ? b.from : null;
  b.to = finite(b.to) ? b.to : null;
  b.title = words(b.title, TITLE_MAX);
  b.author = words(b.author, NAME_MAX);
  b.rules = cleanRules(b.rules);
  b.settings = settingsOf(b.settings);
  let runs = b.runs;
  if (runs === undefined && ('result' in b || 'trades' in b)) {
    // An older shape: the maker's figures and trades on the body itself.
    runs = [{ who: b.author || '', trades: b.trades ?? null, summary: b.result ?? null }];
  }
  b.runs = Array.isArray(runs) ? runs.slice(0, MOST_RUNS).map(runOf).filter(Boolean) : [];
  return b;
}

// ---- trade rows ---------------------------------------------------------------------------------

export function packTrades(closed) {
  if (!Array.isArray(closed)) return [];
  return closed.map((p) => [Math.trunc(p.openTime), Math.trunc(p.closeTime), p.open, p.close,
    p.side === -1 || p.isBuy === false ? -1 : 1, Math.round(p.lots * 1e8) / 1e8]);
}

export function unpackTrades(rows) {
  if (!Array.isArray(rows)) return [];
  return rows.map((row, i) => {
    const r = Array.isArray(row) ? row : [];
    return { ticket: i + 1, openTime: r[0], closeTime: r[1], open: r[2], close: r[3], side: r[4], isBuy: r[4] > 0, lots: r[5] };
  });
}

// ---- the score ----------------------------------------------------------------------------------

const byClose = (trades) => trades.map((t, i) => [t, i]).sort((a, b) => a[0].closeTime - b[0].closeTime || a[1] - b[1]).map((p) => p[0]);

export function score(trades, { value = 1, commissionPerLot = 0, feeRate = 0, balance = 0, swapLong = 0, swapShort = 0 } = {}) {
  const priced = (Array.isArray(trades) ? trades : []).map((t) => {
    const dir = t.side > 0 ? 1 : -1;
    const gross = (t.close - t.open) * dir * value * t.lots;
    const commission = commissionPerLot * t.lots + feeRate * (t.open + t.close) * value * t.lots;
    const rate = dir > 0 ? swapLong : swapShort;
    const swap = (rate && rate * t.lots * nightsHeld(t.openTime, t.closeTime)) || 0;
    // Spelt out: a spread copy of each trade costs several times the whole score.
    return { ticket: t.ticket, openTime: t.openTime, closeTime: t.closeTime, open: t.open, close: t.close, side: t.side,
      isBuy: t.isBuy, lots: t.lots, gross, commission, swap, profit: gross - commission + swap };
  });
  const stats = { trades: priced.length, wins: 0, losses: 0, winRate: 0, net: 0, netPct: 0, profitFactor: 0, expectancy: 0,
    best: 0, worst: 0, maxDrawdownAbs: 0, maxDrawdown: 0, avgHoldMinutes: 0, longs: 0, shorts: 0, priced };
  if (!priced.length) return stats;
  let won = 0, lost = 0, held = 0;
  stats.best = -Infinity;
  stats.worst = Infinity;
  for (const t of priced) {
    stats.net += t.profit;
    if (t.profit > 0) { stats.wins += 1; won += t.profit; }
    if (t.profit < 0) { stats.losses += 1; lost -= t.profit; }
    stats.best = Math.max(stats.best, t.profit);
    stats.worst = Math.min(stats.worst, t.profit);
    held += (t.closeTime - t.openTime) / 60;
    if (t.side > 0) stats.longs += 1; else stats.shorts += 1;
  }
  stats.winRate = (stats.wins / priced.length) * 100;
  stats.profitFactor = lost > 0 ? won / lost : won > 0 ? Infinity : 0;
  stats.expectancy = stats.net / priced.length;
  stats.avgHoldMinutes = held / priced.length;
  let run = balance, peak = balance;
  for (const t of byClose(priced)) {
    run += t.profit;
    if (run > peak) peak = run;
    if (peak - run > stats.maxDrawdownAbs) stats.maxDrawdownAbs = peak - run;
  }
  if (balance > 0) {
    stats.netPct = (stats.net / balance) * 100;
    stats.maxDrawdown = (stats.maxDrawdownAbs / balance) * 100;
  }
  return stats;
}

// ---- conditions ---------------------------------------------------------------------------------

// Asked after every step of a challenge played here; the first hit wins.
export function checkRules(rules, account) {
  if (!rules || !account) return null;
  const open = account.open || [];
  const closed = account.closed || [];
  if (rules.maxLots > 0) {
    const largest = open.reduce((m, p) => Math.max(m, Number(p.lots) || 0), 0);
    if (largest > rules.maxLots + LOT_ROOM) return { end: 'over', why: 'maxLots', at: largest, limit: rules.maxLots };
  }
  if (rules.maxTrades > 0) {
    const tickets = new Set([...closed, ...open].map((p) => p.ticket));
    if (tickets.size > rules.maxTrades) return { end: 'over', why: 'maxTrades', at: tickets.size, limit: rules.maxTrades };
  }
  const start = account.startBalance;
  if (rules.maxDrawdownPct > 0 && start > 0) {
    const pct = Math.max(Number(account.maxDrawdown) || 0, Number(account.worstDrawdown) || 0) * 100;
    if (pct >= rules.maxDrawdownPct) return { end: 'over', why: 'maxDrawdownPct', at: pct, limit: rules.maxDrawdownPct };
  }
  if (rules.targetPct > 0 && start > 0) {
    const pct = ((account.equity - start) / start) * 100;
    if (pct >= rules.targetPct) return { end: 'done', why: 'targetPct', at: pct, limit: rules.targetPct };
  }
  return null;
}

// The size and count conditions of a run known only by its rows: trades opened together at one
// price and side are one position closed in parts, unless they all end together.
export function brokeRules(rules, trades, { byTicket = false } = {}) {
  if (!rules || !Array.isArray(trades)) return null;
  // Grouped by sorting on the key rather than by text keys: a board of runs is judged at once.
  const keyed = byTicket
    ? (a, b) => (a.ticket < b.ticket ? -1 : a.ticket > b.ticket ? 1 : 0)
    : (a, b) => a.openTime - b.openTime || a.open - b.open || a.side - b.side;
  const sorted = trades.slice().sort(keyed);
  let largest = 0, count = 0;
  for (let i = 0; i < sorted.length;) {
    let j = i + 1;
    while (j < sorted.length && keyed(sorted[i], sorted[j]) === 0) j += 1;
    let apart = false, lots = 0;
    for (let k = i; k < j; k++) {
      lots += sorted[k].lots;
      if (sorted[k].closeTime !== sorted[i].closeTime || sorted[k].close !== sorted[i].close) apart = true;
    }
    if (byTicket || j - i === 1 || apart) { count += 1; largest = Math.max(largest, lots); }
    else for (let k = i; k < j; k++) { count += 1; largest = Math.max(largest, sorted[k].lots); }
    i = j;
  }
  if (rules.maxLots > 0 && largest > rules.maxLots + LOT_ROOM) return 'maxLots';
  if (rules.maxTrades > 0 && count > rules.maxTrades) return 'maxTrades';
  return null;
}

// ---- checking a run -----------------------------------------------------------------------------

function badShape(t, from, to) {
  if (t.side !== 1 && t.side !== -1) return true;
  if (!finite(t.lots) || !(t.lots > 0)) return true;
  if (!finite(t.openTime) || !finite(t.closeTime) || !finite(t.open) || !finite(t.close)) return true;
  if (!(t.open > 0) || !(t.close > 0)) return true;
  if (t.closeTime < t.openTime) return true;
  if (finite(from) && t.openTime < from) return true;
  if (finite(to) && t.closeTime > to) return true;
  return false;
}

function outsideMinute(time, price, until, bars) {
  if (!(time <= until)) return false;
  const rec = bars.get(Math.floor(time / 60) * 60);
  if (!rec) return true;
  const room = Math.max(1, 0.0005 * rec[1]);
  return price < rec[0] - room || price > rec[1] + room;
}

// The seen minutes as two columns by minute, made once for a record and its size: a board judges
// every run against the same record, and a record only ever gains minutes. Null where the record
// is not whole minutes of two numbers each over a span it mostly fills; the map is asked then.
const MINUTE_COLUMNS = new WeakMap();
function minuteColumns(bars) {
  const kept = MINUTE_COLUMNS.get(bars);
  if (kept !== undefined && kept.size === bars.size) return kept.cols;
  let first = Infinity, last = -Infinity, ok = true;
  for (const [k, rec] of bars) {
    if (typeof k !== 'number' || !Number.isSafeInteger(k / 60) || (rec && (typeof rec[0] !== 'number' || typeof rec[1] !== 'number'))) { ok = false; break; }
    if (k < first) first = k;
    if (k > last) last = k;
  }
  const span = ok && bars.size ? (last - first) / 60 + 1 : 0;
  let cols = null;
  if (ok && span > 0 && span <= 4 * bars.size + 1024) {
    const lo = new Float64Array(span), hi = new Float64Array(span), has = new Uint8Array(span);
    for (const [k, rec] of bars) {
      if (!rec) continue;
      lo[(k - first) / 60] = rec[0];
      hi[(k - first) / 60] = rec[1];
      has[(k - first) / 60] = 1;
    }
    cols = { first, span, lo, hi, has };
  }
  MINUTE_COLUMNS.set(bars, { size: bars.size, cols });
  return cols;
}

// outsideMinute read from the columns: the same minute, the same room, the same answer.
function outsideColumn(time, price, until, cols) {
  if (!(time <= until)) return false;
  const i = (Math.floor(time / 60) * 60 - cols.first) / 60;
  if (!(i >= 0 && i < cols.span) || !cols.has[i]) return true;
  const low = cols.lo[i], high = cols.hi[i];
  const room = Math.max(1, 0.0005 * high);
  return price < low - room || price > high + room;
}
const outsideMinutes = (t, until, bars, cols) => (cols
  ? outsideColumn(t.openTime, t.open, until, cols) || outsideColumn(t.closeTime, t.close, until, cols)
  : outsideMinute(t.openTime, t.open, until, bars) || outsideMinute(t.closeTime, t.close, until, bars));

// Buying (a buy's open, a sell's close) is at the ask; selling at the bid.
function offSide(time, price, buying, until, sides) {
  if (!(time <= until)) return false;
  const rec = sides.get(Math.floor(time / 60) * 60);
  if (!rec) return false;
  const room = 1 + 0.000000001 * price;
  return buying ? price < rec[0] - room : price > rec[1] + room;
}
const offTheBook = (t, until, sides) => offSide(t.openTime, t.open, t.side > 0, until, sides) || offSide(t.closeTime, t.close, t.side < 0, until, sides);

// The margin walk, a group of equal open times at a time. The held positions' lots and open profit
// come from running sums (opened before the moment, less closed by it), so a run of n trades costs
// n log n, not n squared.
function beyondMargin(trades, margin, balance, value) {
  const move = (t, price) => (price - t.open) * t.side * value * t.lots;
  const n = trades.length;
  const order = trades.map((t, i) => [t, i]).sort((a, b) => a[0].openTime - b[0].openTime || a[1] - b[1]).map((p) => p[0]);
  const closes = trades.slice().sort((a, b) => a.closeTime - b.closeTime);
  let oLots = 0, oSide = 0, oCost = 0;           // opened before the moment
  let cLots = 0, cSide = 0, cCost = 0, cGain = 0; // closed by the moment
  let c = 0;
  for (let i = 0; i < n;) {
    const m = order[i].openTime;
    let j = i;
    while (j < n && order[j].openTime === m) j += 1;
    while (c < n && closes[c].closeTime <= m) {
      const t = closes[c++];
      cLots += t.lots; cSide += t.side * t.lots; cCost += t.open * t.side * t.lots; cGain += move(t, t.close);
    }
    const inside = [], after = [];
    let iLots = 0, iSide = 0, iCost = 0, iGain = 0, gains = 0;
    for (let k = i; k < j; k++) {
      const t = order[k];
      if (t.closeTime <= m) {
        inside.push(t);
        const g = move(t, t.close);
        iLots += t.lots; iSide += t.side * t.lots; iCost += t.open * t.side * t.lots; iGain += g;
        if (g > 0) gains += g;
      } else after.push(t);
    }
    // Closed by the moment and opened before it: everything closed so far but the group's own.
    const heldLots = oLots - (cLots - iLots);
    const heldOpen = (price) => (price * (oSide - (cSide - iSide)) - (oCost - (cCost - iCost))) * value;
    const base = balance + cGain - iGain;
    for (const t of inside) {
      const need = margin(heldLots + t.lots, t.open);
      const room = 1.1 * Math.max(0, base + gains - Math.max(0, move(t, t.close)) + heldOpen(t.open));
      if (!Number.isFinite(need) || need > room) return true;
    }
    if (after.length) {
      const afterLots = after.reduce((s, t) => s + t.lots, 0);
      const refused = after.every((a) => {
        const need = margin(heldLots + afterLots, a.open);
        const open = heldOpen(a.open) + after.reduce((s, t) => s + move(t, a.open), 0);
        return !Number.isFinite(need) || need > 1.1 * Math.max(0, base + gains + open);
      });
      if (refused) return true;
    }
    for (let k = i; k < j; k++) {
      const t = order[k];
      oLots += t.lots; oSide += t.side * t.lots; oCost += t.open * t.side * t.lots;
    }
    i = j;
  }
  return false;
}

// Whether a run cannot have been played on the bars this player saw, or on the account everybody
// plays. True at the first failed test.
export function implausible(trades, { from, to, low, high, until, bars, sides, margin, balance, value } = {}) {
  const list = Array.isArray(trades) ? trades : [];
  if (list.some((t) => badShape(t, from, to))) return true;
  const minutes = bars && typeof bars.get === 'function' && bars.size > 0 ? bars : null;
  if (minutes) {
    const cols = minuteColumns(minutes);
    if (list.some((t) => outsideMinutes(t, until, minutes, cols))) return true;
  }
  if (sides && typeof sides.get === 'function' && list.some((t) => offTheBook(t, until, sides))) return true;
  if (typeof margin === 'function' && balance > 0 && Number.isFinite(value) && beyondMargin(list, margin, balance, value)) return true;
  if (minutes) return false;
  if (finite(low) && finite(high) && high >= low) {
    const room = 0.002 * high;
    const out = (time, price) => time <= until && (price < low - room || price > high + room);
    for (const t of list) if (out(t.openTime, t.open) || out(t.closeTime, t.close)) return true;
  }
  return false;
}

// The moments with nothing open, in close order, with the balance at each (profits by `gain`).
function flatMoments(trades, balance, gain, visit) {
  const closes = byClose(trades);
  const opens = trades.map((t) => t.openTime).sort((a, b) => a - b);
  let run = balance;
  for (let i = 0; i < closes.length;) {
    const m = closes[i].closeTime;
    while (i < closes.length && closes[i].closeTime === m) run += gain(closes[i++]);
    let opened = 0;
    while (opened < opens.length && opens[opened] <= m) opened += 1;
    if (opened === i && visit(m, run)) return true;
  }
  return false;
}

export function drawdownFloor(trades, { balance, value } = {}) {
  if (!Number.isFinite(balance) || !Array.isArray(trades)) return 0;
  let peak = balance, worst = 0;
  flatMoments(trades, balance, (t) => (t.close - t.open) * t.side * value * t.lots, (m, run) => {
    if (run > peak) peak = run;
    if (peak > 0) worst = Math.max(worst, (peak - run) / peak);
    return false;
  });
  return worst * 100;
}

export function pastTarget(priced, { balance, targetPct } = {}) {
  if (!Array.isArray(priced) || !(targetPct > 0) || !Number.isFinite(balance)) return false;
  const goal = balance * (1 + targetPct / 100) * (1 + 1e-12);
  return flatMoments(priced, balance, (t) => t.profit, (m, run) => {
    if (run < goal) return false;
    const next = priced.reduce((n, t) => (t.openTime >= m && t.openTime < n ? t.openTime : n), Infinity);
    return Number.isFinite(next) && next >= Math.floor(m / 60) * 60 + 120;
  });
}

// ---- ranking ------------------------------------------------------------------------------------

export function rank(runs) {
  const scored = (Array.isArray(runs) ? runs : []).filter((r) => r && r.stats);
  const doubtful = (r) => (r.broke || r.implausible || r.stats.unverified ? 1 : 0);
  const net = (r) => (typeof r.stats.net === 'number' ? r.stats.net : -Infinity);
  const dd = (r) => (typeof r.stats.maxDrawdown === 'number' ? r.stats.maxDrawdown : Infinity);
  const sorted = scored.map((r, i) => [r, i]).sort((a, b) => doubtful(a[0]) - doubtful(b[0])
    || (net(b[0]) - net(a[0]) || 0) || (dd(a[0]) - dd(b[0]) || 0) || a[1] - b[1]).map((p) => p[0]);
  sorted.forEach((r, i) => { r.place = i + 1; });
  return sorted;
}

// ---- scoring a run on the player's own account ----

export function pointValue(acc) { return acc.point * acc.unitValue * acc.quoteToAccount; }

export function costs(acc, commission = acc.commissionPerLot) {
  const coin = String(acc.group || '').toLowerCase() === 'crypto';
  const out = coin ? { commissionPerLot: 0, feeRate: acc.feeTaker } : { commissionPerLot: commission, feeRate: 0 };
  if (!acc.isSpot && (acc.swapLong || acc.swapShort)) { out.swapLong = acc.swapLong; out.swapShort = acc.swapShort; }
  return out;
}

export function marginOf(acc) {
  if (acc.isSpot) return (lots, price) => lots * acc.contract * price * acc.point * acc.quoteToAccount;
  return (lots, price) => acc.marginFor(lots, price);
}

// The player's own closed trades as a run: packed as the board keeps them, then scored from those rows.
export function myRun(acc, who, closed = acc.closed) {
  const trades = packTrades(closed);
  const stats = score(unpackTrades(trades), { value: pointValue(acc), ...costs(acc), balance: acc.startBalance });
  return { who, trades, stats, list: unpackTrades(trades) };
}

// Whether the conditions a run should have stopped on can be judged exactly for this account.
function exactTerms(acc) {
  return acc.quoteToAccount === 1 && !acc.approxFx && !acc.isPerp && !(acc.swapLong > 0) && !(acc.swapShort > 0);
}

// Another run scored on the judge's account (`acc`, `inst`) and checked against the challenge's
// rules and the minutes its player saw.
export function reScore(run, challenge, judge = (challenge && challenge.judge) || {}) {
  const r = runOf(run) || { who: '', trades: [] };
  const acc = judge.acc;
  const seen = (challenge && challenge.seen) || {};
  const coin = !!judge.inst && isCrypto(judge.inst);
  if (r.trades.length && acc) {
    const list = unpackTrades(r.trades);
    const value = pointValue(acc);
    const rules = challenge ? challenge.rules : null;
    let broke = brokeRules(rules, list);
    const after = (t0) => finite(seen.until) && t0 > seen.until;
    const odd = (finite(seen.until) && finite(challenge?.to) && seen.until < challenge.to && list.some((x) => after(x.openTime) || after(x.closeTime)))
      || implausible(list, { from: challenge?.from, to: challenge?.to, low: seen.low, high: seen.high, until: seen.until, bars: seen.bars,
        sides: coin ? seen.sides : undefined, margin: marginOf(acc), balance: acc.startBalance, value });
    const stats = score(list, { value, ...costs(acc), balance: acc.startBalance });
    if (!broke && rules && exactTerms(acc)) {
      if (rules.maxDrawdownPct > 0 && drawdownFloor(list, { balance: acc.startBalance, value }) >= rules.maxDrawdownPct) broke = 'maxDrawdownPct';
      else if (rules.targetPct > 0 && pastTarget(stats.priced, { balance: acc.startBalance, targetPct: rules.targetPct })) broke = 'targetPct';
    }
    r.list = list;
    r.stats = stats;
    if (broke) r.broke = broke;
    if (odd) { r.stats.unverified = true; r.implausible = true; }
    return r;
  }
  if (r.summary) r.stats = { ...r.summary, unverified: true };
  return r;
}

export function sharesFirst(board) {
  const clean = board.filter((r) => !(r.broke || r.implausible || (r.stats && r.stats.unverified)));
  const first = board[0];
  if (!first || !clean.includes(first)) return false;
  const same = clean.filter((r) => r.stats.net === first.stats.net && r.stats.maxDrawdown === first.stats.maxDrawdown);
  return same.length > 1 && same.some((r) => r.me);
}

// The board after a post: the answered runs (the player's own known by their `you` marks, else by
// name and rows), an impostor under the maker's name dropped, and the runs the result was drawn
// with kept beside them unless the board marks its maker.
export function boardAfterPost(got, me, c, judge = (c && c.judge) || {}) {
  const kept = got.kept !== false;
  const same = (a, b) => sameName(a.who, b.who) && JSON.stringify(a.trades) === JSON.stringify(b.trades);
  let answered = (Array.isArray(got.runs) ? got.runs : []).filter((x) => x && typeof x === 'object' && !Array.isArray(x));
  const marksYou = answered.some((x) => 'you' in x);
  const mineOf = (x) => (marksYou ? x.you === true : same(x, me));
  const makerName = foldName(c.author);
  answered = answered.filter((x) => !(x.maker === false && makerName && foldName(x.who) === makerName));
  const earlier = answered.some((x) => x.maker === true) ? [] : (c.runs || []).filter((x) => !answered.some((a) => same(a, x))).map((x) => reScore(x, c, judge));
  const theirs = answered.filter((x) => !mineOf(x)).map((x) => reScore(x, c, judge));
  const mine = kept ? [me] : answered.filter(mineOf).map((x) => ({ ...reScore(x, c, judge), me: true }));
  return rank([...mine, ...theirs, ...earlier]);
}
