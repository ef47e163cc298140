// The practice account traded against the replay: money in one or more assets, positions, pending
// orders, closed trades, the figures the trading panel shows, the walk through each replayed minute,
// swap and funding, statistics, and the saved form a run carries.
//
// Plain logic over numbers with no page dependencies, so the back-test runner, the laboratory and the
// challenge code make accounts of their own and node --test loads it as it is. Prices are whole
// points, sizes lots, money the account's settle asset, times Unix seconds. No operation throws for
// what a person types or what a saved run holds: refusals come back as {error, why?, vals?}.
//
// One timeline: stepping back never undoes trades. Each position keeps a level history, so the account
// can stand at any walked minute, and hand changes made in the past are queued to replay when the walk
// passes them again.
import { SAVED_RULES } from './savedrules.js';

const DAY = 86400;
const R = SAVED_RULES;
const MOST_FIGURE = R.figure.most;
const MOST_MOMENT = R.moment.most;
const MOST_DAY = R.day.most;

export const SIDE = Object.freeze({ BUY: 1, SELL: -1 });
export const PENDING = Object.freeze({ BUY_LIMIT: 'buy limit', SELL_LIMIT: 'sell limit', BUY_STOP: 'buy stop', SELL_STOP: 'sell stop' });
const PENDING_WORDS = new Set(Object.values(PENDING));
export const ACCOUNT_CURRENCIES = Object.freeze(['USD', 'USDT', 'BTC', 'ETH']);
export const COIN_ACCOUNTS = Object.freeze(['BTC', 'ETH']);
export const COIN_QUOTES = Object.freeze(['BTC', 'ETH', 'BNB', 'TRX', 'XRP', 'DOT', 'SOL', 'DOGE']);

export const MOST_RESTORED_OPEN = R.limits.open;
export const MOST_RESTORED_CLOSED = R.limits.closed;
export const MOST_LATER_CLOSED = R.limits.laterClosed;
export const MOST_EQUITY_POINTS = R.limits.equityPoints;
export const MOST_TICKET = R.ticket.most;
const MOST_HIST_ROWS = 4000;
const HIST_CUT_TO = 3000;
const MOST_CHARGES = 8000;
const CHARGES_FOLD_TO = 4000;
const MOST_CHARGES_ALL = 100000;
const CHARGES_ALL_FOLD = 50000;
const SAMPLE_EVERY = 900;

export const SAID = Object.freeze({
  tooSmall: 'That size is smaller than the smallest this market trades.',
  spreadStop: 'That stop is inside the spread. Set it further from the price than the spread is wide.',
  stopSide: 'A stop cannot sit on that side of the price',
  targetSide: 'A target cannot sit on that side of the price',
  above: 'A buy stop or a sell limit has to sit above the market.',
  below: 'A sell stop or a buy limit has to sit below the market.',
  closed: 'This trade has already closed.',
  later: 'This trade opens later than the moment on the chart. Step forward to it, then change it.',
  beLoss: 'The trade has to be in profit before its stop can go to the entry.',
  beDone: 'The stop is already at the entry or past it, on the winning side.',
  noReduce: 'Reduce only: there is no position the other way to make smaller.',
  otherMarket: 'This account was kept on another market, so it is not put back on this one.',
  leverage: 'this session was traded when this market had leverage',
  orderRefused: 'A pending order could not fill: not enough free margin.',
});

// ---- reading values by the shared rules ----

// A finite number of at most 1e15 in size, given as a number or a non-blank text; else null.
export function figure(v) {
  let n;
  if (typeof v === 'number') n = v;
  else if (typeof v === 'string') {
    if (v.trim() === '') return null;
    n = Number(v);
  } else return null;
  return Number.isFinite(n) && Math.abs(n) <= MOST_FIGURE ? n : null;
}

export function moment(v) {
  const n = figure(v);
  return n !== null && n >= R.moment.least && n <= MOST_MOMENT ? n : null;
}

function dayNumber(v) {
  const n = figure(v);
  if (n === null) return null;
  const d = Math.trunc(n);
  return d >= R.day.least && d <= MOST_DAY ? d : null;
}

function plainObject(v) {
  if (v === null || typeof v !== 'object' || Array.isArray(v)) return false;
  const p = Object.getPrototypeOf(v);
  return p === Object.prototype || p === null;
}

const DEFUSED = R.keys.defused;
// Keys a revived row never takes: the prototype keys, and the conversion keys that a loader which
// forgot to defuse could otherwise let change how the row turns into text or a number.
const SKIPPED_KEYS = new Set([...R.keys.never, ...R.keys.defused]);

function tiny(x) { return Math.abs(x) < 1e-12 ? 0 : x; }

// ---- the page-wide ticket counter ----
// Tickets above MOST_TICKET would be refused by the next restore and their trades lost, so the counter
// stops at it rather than passing it.

let nextTicket = 1;
export function resetTickets() { nextTicket = 1; }
export function ticketCounter() { return nextTicket; }
export function setTicketCounter(n) {
  const v = typeof n === 'number' && Number.isFinite(n) ? Math.trunc(n) : 1;
  nextTicket = Math.min(MOST_TICKET, Math.max(1, v));
}
function drawTicket() {
  const t = nextTicket;
  if (nextTicket < MOST_TICKET) nextTicket++;
  return t;
}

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

// ---- trade records ----

export class Position {
  constructor(f = {}) {
    this.ticket = drawTicket();
    this.symbol = String(f.symbol ?? '');
    this.side = f.side === -1 ? -1 : 1;
    this.lots = f.lots;
    this.open = f.open;
    this.openTime = f.openTime ?? 0;
    this.sl = 0;
    this.tp = 0;
    this.trail = 0;
    this.best = f.open;
    this.openSpread = f.openSpread || 0;
    this.commission = 0;
    this.swap = 0;
    this.close = 0;
    this.closeTime = 0;
    this.gross = 0;
    this.profit = 0;
    this.reason = '';
    this.comment = '';
    this.note = '';
    this.tag = '';
    this.mae = 0;
    this.mfe = 0;
    this.risk = 0;
    this.stopWidened = 0;
    this.widenedBy = 0;
    this.spot = false;
    this.margin = 0;
    this.mmr = 0;
    this.isolated = false;
    this.run = '';
    this.after = true;
    // Declared up front (left out of the saved form while undefined) so every position shares one
    // shape and the walk's reads of them stay fast.
    this.feeRate = undefined;
    this.exitRate = undefined;
    this.entryFee = undefined;
    this.fundedTo = undefined;
    this.rollDay = undefined;
    this.swapDay = undefined;
    this.walkedTo = undefined;
    this.histFrom = undefined;
    this.liveFrom = undefined;
    this.liveSl = undefined;
    this.liveTp = undefined;
    this.charges = undefined;
    this.hist = undefined;
    this.replay = undefined;
  }
  get isBuy() { return this.side > 0; }
  get maeR() { return this.risk > 0 ? this.mae / this.risk : null; }
  get mfeR() { return this.risk > 0 ? this.mfe / this.risk : null; }
}

export class PendingOrder {
  constructor(f = {}) {
    this.ticket = drawTicket();
    this.symbol = String(f.symbol ?? '');
    this.type = f.type;
    this.lots = f.lots;
    this.price = f.price;
    this.sl = f.sl > 0 ? f.sl : 0;
    this.tp = f.tp > 0 ? f.tp : 0;
    this.expiry = f.expiry > 0 ? f.expiry : 0;
    this.placed = f.placed ?? 0;
    this.reduceOnly = f.reduceOnly === true;
    this.trail = f.trail > 0 ? f.trail : 0;
  }
  get isBuy() { return this.type === PENDING.BUY_LIMIT || this.type === PENDING.BUY_STOP; }
  get side() { return this.isBuy ? 1 : -1; }
}

function isStopType(type) { return type === PENDING.BUY_STOP || type === PENDING.SELL_STOP; }

// ---- level history rows ----
// full: [time, sl, tp, trail, best, mae, mfe, risk, stopWidened, widenedBy, change]
// walk: [time, sl, best, mae, mfe]

function isFull(r) { return r.length >= 10; }
function rowBest(r) { return isFull(r) ? r[4] : r[2]; }
function rowMae(r) { return isFull(r) ? r[5] : r[3]; }
function rowMfe(r) { return isFull(r) ? r[6] : r[4]; }
function rowChange(r) { return r.length >= 11 ? r[10] || 0 : 0; }

function fullRowOf(p, at, change) {
  return [at, p.sl, p.tp, p.trail, p.best, p.mae, p.mfe, p.risk, p.stopWidened, p.widenedBy, change || 0];
}

// The full row standing for hist[j]: walk rows take their target, trail, risk and widening from the
// newest full row before them, or from the position itself.
function fullAt(p, j) {
  const r = p.hist[j];
  if (isFull(r)) return [r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], rowChange(r)];
  let base = null;
  for (let k = j - 1; k >= 0; k--) if (isFull(p.hist[k])) { base = p.hist[k]; break; }
  const tp = base ? base[2] : p.tp, trail = base ? base[3] : p.trail, risk = base ? base[7] : p.risk;
  const sw = base ? base[8] : p.stopWidened, wb = base ? base[9] : p.widenedBy;
  return [r[0], r[1], tp, trail, r[2], r[3], r[4], risk, sw, wb, 0];
}

function lastRowAtOrBefore(hist, a) {
  let lo = 0, hi = hist.length - 1, at = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (hist[mid][0] <= a) { at = mid; lo = mid + 1; } else hi = mid - 1;
  }
  return at;
}

// Keeps the newest `keep` rows without a hand change plus every row with one; the oldest kept
// plain row becomes a full row and marks where the history now starts.
function cutHistory(p, keep, keepChanged) {
  const h = p.hist;
  let from = h.length;
  let plain = 0;
  while (from > 0 && plain < keep) {
    from--;
    if (!keepChanged || !rowChange(h[from])) plain++;
  }
  if (from === 0) return;
  const full = fullAt(p, from);
  full[10] = 0;
  const head = [];
  if (keepChanged) for (let i = 0; i < from; i++) if (rowChange(h[i])) head.push(h[i]);
  head.push(full);
  const out = head.concat(h.slice(from + 1));
  p.hist = out;
  p.histFrom = full[0];
  if (keepChanged) {
    let changed = head.length - 1;
    for (let i = from + 1; i < h.length; i++) if (rowChange(h[i])) changed++;
    histChanged.set(out, changed);
  }
}

// How many rows of a history carry a hand change, once counted: rows with a change never count
// toward the bound, so the bound is checked without walking the history on every new row. Kept up
// to date by every row written with a change; forgotten when a history is cut back.
const histChanged = new WeakMap();
function boundHistory(p) {
  const h = p.hist;
  if (!h || h.length <= MOST_HIST_ROWS) return;
  let changed = histChanged.get(h);
  if (changed === undefined) {
    changed = 0;
    for (let i = 0; i < h.length; i++) if (rowChange(h[i])) changed++;
    histChanged.set(h, changed);
  }
  if (h.length - changed > MOST_HIST_ROWS) cutHistory(p, HIST_CUT_TO, true);
}

function copyChange(c) {
  if (!c || typeof c !== 'object') return 0;
  const o = {};
  for (const k of ['sl', 'tp', 'trail', 'be']) if (typeof c[k] === 'number') o[k] = c[k];
  return Object.keys(o).length ? o : 0;
}

// ---- the account ----

function typicalSpreadOf(inst) {
  const g = String(inst.group ?? '').toLowerCase();
  if (g === 'forex') {
    const d = Number(inst.digits);
    return d === 3 || (!(d > 0) && Math.abs(Number(inst.point) - 0.001) < 1e-12) ? 15 : 12;
  }
  return { metals: 250, indices: 2500, energy: 40, crypto: 1 }[g] ?? 10;
}

function bareSymbol(s) { return String(s ?? '').toUpperCase().replace(/\..*$/, ''); }

function randomRun() {
  let s = '';
  try {
    const a = new Uint32Array(2);
    globalThis.crypto.getRandomValues(a);
    s = a[0].toString(36) + a[1].toString(36);
  } catch {
    s = Math.random().toString(36).slice(2);
  }
  return (s + '00000000').slice(0, 8);
}

const EMPTY = Object.freeze([]);

export class Account {
  constructor(instrument = {}, options = {}) {
    const i = instrument && typeof instrument === 'object' ? instrument : {};
    this.inst = i;
    this.symbol = String(i.symbol ?? '');
    this.group = String(i.group ?? '').toLowerCase();
    this.marketType = String(i.market ?? '').toLowerCase();
    this.quote = String(i.quote ?? '').toUpperCase();
    this.point = Number(i.point) > 0 ? Number(i.point) : 1;
    this.contract = Number(i.contract) > 0 ? Number(i.contract) : 1;
    this.hasSpread = !!i.has_spread;
    this.typicalSpread = typicalSpreadOf(i);
    const perp = this.marketType === 'perp';
    this.startBalance = 10000;
    this.leverage = 100;
    this.defaultSpreadPoints = 0;
    this.stopOutLevel = 20;
    this.commissionPerLot = 0;
    this.swapLong = 0;
    this.swapShort = 0;
    this._currency = '';
    this.feeMaker = perp ? 0.0002 : 0.001;
    this.feeTaker = perp ? 0.0005 : 0.001;
    this.marginMode = 'cross';
    this.maintenanceRate = 0.004;
    this._defaults = { feeMaker: this.feeMaker, feeTaker: this.feeTaker };
    this.assets = {};
    this.open = [];
    this.pending = [];
    this.closed = [];
    this.equityCurve = [];
    this.peakEquity = 10000;
    this.maxDrawdown = 0;
    this.maxDrawdownAbs = 0;
    this.worstDrawdown = 0;
    this.bid = 0;
    this.ask = 0;
    this.time = 0;
    this.reached = 0;
    this.replayed = false;
    this.usedTicks = false;
    this.editedAt = null;
    this.locked = '';
    this.run = randomRun();
    this.crossRate = 0;
    this.coinRate = 0;
    this.staleCross = false;
    this.staleCoin = false;
    this.refuseUnconverted = false;
    this.funding = [];
    this.history = true;
    this.watch = null;
    this.closeWatch = null;
    this.lowWatch = false;
    this.seenBars = null;
    this.seenSides = null;
    this.lowBid = 0;
    this.highAsk = 0;
    this.fillAtOpen = null;
    this.liveAt = 0;
    this.liveGuard = null;
    this.restoreLeft = 0;
    this.closedLeft = 0;
    // Walks every position at every quote, without the shortcuts: the model the tests compare with.
    this._plainWalk = false;
    this._refreshKind();
    this.configure(options);
    this.reset();
  }

  // ---- settings ----

  configure(o = {}) {
    if (!o || typeof o !== 'object') return this;
    const take = (key, field, ok, dflt) => {
      if (!Object.prototype.hasOwnProperty.call(o, key)) return;
      const v = figure(o[key]);
      if (v !== null && ok(v)) this[field] = v;
      else if (!(typeof this[field] === 'number' && Number.isFinite(this[field]) && ok(this[field]))) this[field] = dflt;
    };
    take('balance', 'startBalance', (v) => v > 0, 10000);
    take('leverage', 'leverage', (v) => v >= 1, 100);
    take('spread', 'defaultSpreadPoints', (v) => v >= 0, 0);
    take('stopOut', 'stopOutLevel', (v) => v >= 0 && v <= 100, 20);
    take('commission', 'commissionPerLot', (v) => v >= 0, 0);
    take('swapLong', 'swapLong', () => true, 0);
    take('swapShort', 'swapShort', () => true, 0);
    take('feeMaker', 'feeMaker', (v) => v >= 0 && v <= 0.1, this._defaults.feeMaker);
    take('feeTaker', 'feeTaker', (v) => v >= 0 && v <= 0.1, this._defaults.feeTaker);
    take('maintenanceRate', 'maintenanceRate', (v) => v >= 0 && v < 1, 0.004);
    if (Object.prototype.hasOwnProperty.call(o, 'marginMode')) {
      if (o.marginMode === 'cross' || o.marginMode === 'isolated') this.marginMode = o.marginMode;
      else if (this.marginMode !== 'cross' && this.marginMode !== 'isolated') this.marginMode = 'cross';
    }
    if (typeof o.currency === 'string') {
      const c = o.currency.toUpperCase();
      if (c === '' || /^[A-Z]{2,10}$/.test(c)) this._currency = c;
    }
    this._ver = (this._ver || 0) + 1;
    this._refreshKind();
    if (this._isSpot && this._currency && (COIN_ACCOUNTS.includes(this._currency) || !this._qid)) {
      this._currency = '';
      this._refreshKind();
    }
    return this;
  }

  get currency() { return this._currency; }
  set currency(v) { this._currency = String(v ?? '').toUpperCase(); this._refreshKind(); }

  // The kind flags depend only on the instrument and the currency; worked out once per change.
  _refreshKind() {
    const sym = bareSymbol(this.symbol);
    const cur = this._currency;
    this._crypto = this.group === 'crypto';
    this._isPerp = this.marketType === 'perp';
    this._isSpot = this._crypto && !this._isPerp;
    this._forex = this.group === 'forex';
    this._usdBase = sym.startsWith('USD');
    const dq = ['USD', 'USDT', 'USDC'];
    this._qid = dq.includes(this.quote) || dq.some((d) => sym.endsWith(d));
    this._settle = (cur || this.quote || 'USD').toUpperCase();
    let coin = '';
    if (this._crypto) {
      if (this.quote && sym.endsWith(this.quote) && sym.length > this.quote.length) coin = sym.slice(0, -this.quote.length);
      else if (sym.endsWith('USDT')) coin = sym.slice(0, -4);
      else if (sym.endsWith('USD')) coin = sym.slice(0, -3);
      else coin = sym;
    }
    this._coin = coin;
    this._inCoin = COIN_ACCOUNTS.includes(cur);
    this._ownCoin = !!cur && cur === coin;
    this._kiq = this._crypto && !this._qid && (this._isSpot || !cur || cur === this.quote);
    this._countsInCoin = this._inCoin || (this._kiq && COIN_QUOTES.includes(this._settle));
    this._moneyName = this._countsInCoin || this._kiq ? this._settle : '';
  }

  get isSpot() { return this._isSpot; }
  get isPerp() { return this._isPerp; }
  get isolated() { return this._isPerp && this.marginMode === 'isolated'; }
  get settleAsset() { return this._settle; }
  get baseCoin() { return this._coin; }
  get quotedInDollars() { return this._qid; }
  get inCoin() { return this._inCoin; }
  get pricesOwnCoin() { return this._ownCoin; }
  get keptInQuote() { return this._kiq; }
  get countsInCoin() { return this._countsInCoin; }
  get moneyName() { return this._moneyName; }
  get lotStep() { return this._crypto ? 0.00000001 : 0.01; }
  get unitValue() { return this.contract; }

  get balance() { return this.assets[this._settle] || 0; }
  set balance(v) { this.assets[this._settle] = tiny(v); }
  held(asset) { return this.assets[String(asset ?? '').toUpperCase()] || 0; }
  _addAsset(asset, amount) { this.assets[asset] = tiny((this.assets[asset] || 0) + amount); }

  toPrice(stored) { return stored * this.point; }

  // Sizes are snapped down to the lot step. The tolerance is relative: an absolute one is smaller than
  // the spacing of doubles once lots x k passes about 2^33, and a size such as 1101.328157 would lose
  // its last step.
  snapLots(n) {
    if (typeof n !== 'number' || !Number.isFinite(n) || n <= 0) return 0;
    return this._floorLots(n);
  }
  _floorLots(n) {
    const k = Math.round(1 / this.lotStep);
    const v = n * k;
    return Math.floor(v + Math.max(0.000001, Math.abs(v) * 2e-15)) / k;
  }

  // ---- conversion ----

  get quoteToUsd() {
    if (this._qid) return 1;
    if (this._usdBase && this.bid > 0) return 1 / (this.bid * this.point);
    return this.crossRate > 0 ? this.crossRate : 1;
  }
  get usdToAccount() {
    if (!this._inCoin) return 1;
    return this.coinRate > 0 ? 1 / this.coinRate : 1;
  }
  get quoteToAccount() {
    if (this._kiq) return 1;
    if (this._ownCoin) {
      const x = this.bid > 0 ? this.bid : this.ask;
      return x > 0 ? 1 / (x * this.point) : 1;
    }
    return this.quoteToUsd * this.usdToAccount;
  }
  get approxFx() {
    if (this._kiq || this._ownCoin) return false;
    if (this._inCoin && !(this.coinRate > 0)) return true;
    if (this._qid || this._usdBase) return false;
    return !(this.crossRate > 0);
  }
  get rateStale() {
    if (this._kiq || this._ownCoin) return false;
    if (this.staleCross && !this._qid && !this._usdBase) return true;
    return !!(this.staleCoin && this._inCoin);
  }
  get pointValue() { return this.point * this.contract * this.quoteToAccount; }
  feeRate(taker) { return taker ? this.feeTaker : this.feeMaker; }
  exitRateOf(p) { return typeof p.exitRate === 'number' ? p.exitRate : this.feeTaker; }

  // Conversion of a price result realised at exit price x.
  convAt(x) {
    if (this._kiq) return 1;
    if (this._ownCoin) return x > 0 ? 1 / (x * this.point) : 1;
    if (this._usdBase && !this._qid) return (x > 0 ? 1 / (x * this.point) : 1) * this.usdToAccount;
    return this.quoteToAccount;
  }

  // ---- margin and fees ----

  marginFor(lots, at = this.bid) {
    if (this._isSpot) return 0;
    const n = lots * this.contract;
    if (this._ownCoin) return n / this.leverage;
    if (this._forex && this._usdBase) return (n / this.leverage) * this.usdToAccount;
    return ((n * at * this.point) / this.leverage) * this.quoteToAccount;
  }
  entryFeeFor(lots, fill, taker = true) {
    if (this._crypto) return lots * this.contract * fill * this.point * this.feeRate(taker) * this.quoteToAccount;
    return (this.commissionPerLot * lots) / 2;
  }
  exitFeeAt(p, x) {
    if (this._crypto) return p.lots * this.contract * x * this.point * this.exitRateOf(p) * this.convAt(x);
    return (this.commissionPerLot * p.lots) / 2;
  }
  cushionOf(p) {
    const rate = p.mmr > 0 ? p.mmr : this.maintenanceRate;
    return p.lots * this.contract * p.open * this.point * rate * this.quoteToAccount;
  }
  roomFor(p) { return p.margin - this.cushionOf(p); }

  // ---- valuing ----

  grossAt(p, q) { return (q - p.open) * p.side * this.point * p.lots * this.contract * this.convAt(q); }

  profitOf(p, bid = this.bid, ask = this.ask) {
    const q = p.side > 0 ? bid : ask;
    const gross = this.grossAt(p, q);
    const swap = this.swapAt(p);
    if (this._crypto) return gross + swap - p.commission - this.exitFeeAt(p, q);
    return gross + swap - p.commission * 2;
  }
  openValueOf(p, bid = this.bid, ask = this.ask) { return this.profitOf(p, bid, ask) + p.commission; }

  opensLater(p) { return p.openTime > this.time; }

  floatingAt(bid = this.bid, ask = this.ask) {
    if (this._isSpot) return 0;
    let s = 0;
    for (const p of this.open) if (!(p.openTime > this.time)) s += this.openValueOf(p, bid, ask);
    return s;
  }

  holdingsAt(bid = this.bid) {
    if (!this._isSpot) return 0;
    const amount = this.assets[this._coin] || 0;
    const P = bid * this.point;
    const taker = this.feeTaker;
    let same = true, units = 0;
    for (const p of this.open) {
      if (!p.spot) continue;
      units += p.lots * this.contract;
      if (this.exitRateOf(p) !== taker) same = false;
    }
    let h;
    if (same) h = amount * P * (1 - taker);
    else {
      h = amount * P;
      for (const p of this.open) if (p.spot) h -= p.lots * this.contract * P * this.exitRateOf(p);
      h -= Math.max(0, amount - units) * P * taker;
    }
    for (const p of this.open) {
      if (p.spot && p.openTime > this.time) h += p.lots * this.contract * (p.open * this.point - P * (1 - this.exitRateOf(p)));
    }
    return h;
  }

  equityAt(bid = this.bid, ask = this.ask) { return this.balance + this.floatingAt(bid, ask) + this.holdingsAt(bid); }

  marginAt(bid = this.bid) {
    let m = 0;
    for (const p of this.open) {
      if (p.openTime > this.time) continue;
      m += p.isolated ? p.margin : this.marginFor(p.lots, bid);
    }
    return m;
  }

  marginLevelAt(bid = this.bid, ask = this.ask) {
    let eq = this.balance + this.holdingsAt(bid), used = 0;
    for (const p of this.open) {
      if (p.openTime > this.time || p.spot) continue;
      if (p.isolated) eq -= p.margin;
      else { used += this.marginFor(p.lots, bid); eq += this.openValueOf(p, bid, ask); }
    }
    return used > 0 ? (eq / used) * 100 : Infinity;
  }

  get netLots() {
    let n = 0;
    for (const p of this.open) n += p.lots * p.side;
    return n;
  }

  liqPriceOf(p) {
    if (!p.isolated || !(p.margin > 0)) return 0;
    const L = this.roomFor(p) + this.swapAt(p);
    const size = p.lots * this.contract;
    let x;
    if (this._ownCoin) {
      const d = size + p.side * L;
      if (!(d > 0)) return 0;
      x = (size * p.open) / d;
    } else x = p.open - (p.side * L) / (size * this.point * this.quoteToAccount);
    x = Math.round(x);
    return x > 0 ? x : 0;
  }

  heldNow(asset) {
    const a = String(asset ?? '').toUpperCase();
    let n = this.assets[a] || 0;
    if (this._isSpot && a === this._coin) for (const p of this.open) if (p.spot && p.openTime > this.time) n -= p.lots * this.contract;
    return n > 1e-12 ? n : 0;
  }

  _cost(p, price) { return p.lots * this.contract * price * this.point; }

  // The lowest cash reached when every movement recorded later than now is replayed in time order,
  // so a purchase now can never make a later recorded purchase overdraw.
  cashNow() {
    let cash = this.balance;
    const moves = [];
    const T = this.time;
    for (const p of this.open) {
      if (!p.spot || !(p.openTime > T)) continue;
      const out = this._cost(p, p.open) + p.commission;
      cash += out;
      moves.push([p.openTime, -out]);
    }
    for (const p of this.closed) {
      if (!p.spot) continue;
      const fee = typeof p.entryFee === 'number' ? p.entryFee : p.commission / 2;
      if (p.openTime > T) {
        const out = this._cost(p, p.open) + fee;
        cash += out;
        moves.push([p.openTime, -out]);
      }
      if (p.closeTime > T) {
        const back = this._cost(p, p.close) - (p.commission - fee);
        cash -= back;
        moves.push([p.closeTime, back]);
      }
    }
    if (!moves.length) return cash;
    moves.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
    let low = cash;
    for (const m of moves) {
      cash += m[1];
      if (cash < low) low = cash;
    }
    return low;
  }

  // ---- figures as of the account's time ----

  _laterRows(t, inWalk) {
    const idx = this._sortedIndex();
    const c = this.closed;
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
  _sortedIndex() {
    const c = this.closed;
    if (this._idxList !== c || c.length < this._idx.length) {
      this._idxList = c;
      this._idx = c.map((_, i) => i);
      this._idx.sort((a, b) => c[a].closeTime - c[b].closeTime || a - b);
      return this._idx;
    }
    const idx = this._idx;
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

  closedAfter(t = this.time) { return this._laterRows(t, false); }

  _worthAt(r, bid, ask, t) {
    const q = r.side > 0 ? bid : ask;
    const fee = typeof r.entryFee === 'number' ? r.entryFee : r.commission / 2;
    let w = this.grossAt(r, q) + this.swapAt(r, t);
    w -= this._crypto ? this.exitFeeAt(r, q) : fee;
    return w;
  }

  _correction(bid, ask) {
    const T = this.time;
    let any = false;
    const c = { balance: 0, floating: 0, equity: 0, margin: 0 };
    for (const p of this.open) {
      if (!(p.openTime > T)) continue;
      any = true;
      c.balance += p.commission + (p.spot ? this._cost(p, p.open) : 0);
      c.equity += p.commission;
    }
    const later = this._laterRows(T, false);
    for (const r of later) {
      any = true;
      const fee = typeof r.entryFee === 'number' ? r.entryFee : r.commission / 2;
      const notYet = r.openTime > T;
      if (r.spot) {
        const back = this._cost(r, r.close) - (r.commission - fee);
        c.balance -= back;
        c.equity -= back;
        if (notYet) {
          c.balance += this._cost(r, r.open) + fee;
          c.equity += this._cost(r, r.open) + fee;
        } else c.equity += r.lots * this.contract * bid * this.point * (1 - this.exitRateOf(r));
        continue;
      }
      c.balance -= r.profit + fee;
      c.equity -= r.profit + fee;
      if (notYet) {
        c.balance += fee;
        c.equity += fee;
        continue;
      }
      const w = this._worthAt(r, bid, ask, T);
      c.floating += w;
      c.equity += w;
      c.margin += r.isolated ? r.margin : this.marginFor(r.lots, bid);
    }
    return any ? c : null;
  }

  get balanceNow() {
    const c = this._correction(this.bid, this.ask);
    return this.balance + (c ? c.balance : 0);
  }
  floatingNowAt(bid = this.bid, ask = this.ask) {
    const c = this._correction(bid, ask);
    return this.floatingAt(bid, ask) + (c ? c.floating : 0);
  }
  equityNowAt(bid = this.bid, ask = this.ask) {
    const c = this._correction(bid, ask);
    return this.equityAt(bid, ask) + (c ? c.equity : 0);
  }
  get equity() { return this.equityNowAt(); }
  get margin() {
    const c = this._correction(this.bid, this.ask);
    return this.marginAt(this.bid) + (c ? c.margin : 0);
  }
  get freeMargin() {
    const c = this._correction(this.bid, this.ask);
    const e = this.equityAt(this.bid, this.ask) + (c ? c.equity : 0);
    const m = this.marginAt(this.bid) + (c ? c.margin : 0);
    return e - m;
  }
  get marginLevel() {
    const later = this._laterRows(this.time, false).filter((r) => !r.spot);
    let absent = false;
    for (const p of this.open) if (p.openTime > this.time) { absent = true; break; }
    if (!later.length && !absent) return this.marginLevelAt(this.bid, this.ask);
    this._sums(this.bid, this.ask, this.time, later, false, true);
    return this._su > 0 ? (this._se / this._su) * 100 : Infinity;
  }

  // Absent in the walk of minute t: not born yet in it, or walked before.
  _absentWalk(p, t) {
    if (p.openTime > t) return true;
    if (p.openTime === t && p.after !== false && !(this._filledNow.size && this._filledNow.has(p))) return true;
    if (p.liveFrom && t <= p.liveFrom) return true;
    return p.walkedTo >= t;
  }
  _unbornWalk(p, t) {
    if (p.openTime > t) return true;
    if (p.openTime === t && p.after !== false && !(this._filledNow.size && this._filledNow.has(p))) return true;
    return !!(p.liveFrom && t <= p.liveFrom);
  }

  // Equity and used margin with the later rows. crossOnly: the stop-out's level (isolated positions
  // only take their margin out); otherwise the room a pending fill may use.
  _sums(bid, ask, t, later, walk, crossOnly) {
    let eq = this.balance + this.holdingsAt(bid), used = 0;
    const withLater = later.length > 0;
    for (const p of this.open) {
      const gone = walk ? this._absentWalk(p, t) || (withLater && p.openTime === t && p.walkedTo >= t) : p.openTime > t;
      if (gone) {
        if (withLater && !p.spot) eq += p.commission;
        continue;
      }
      if (p.spot) continue;
      if (p.isolated) {
        if (crossOnly) eq -= p.margin;
        else { used += p.margin; eq += this.openValueOf(p, bid, ask); }
      } else {
        used += this.marginFor(p.lots, bid);
        eq += this.openValueOf(p, bid, ask);
      }
    }
    for (const r of later) {
      const fee = typeof r.entryFee === 'number' ? r.entryFee : r.commission / 2;
      eq -= r.profit + fee;
      if (r.openTime > t || (walk && r.openTime === t && r.after !== false)) { eq += fee; continue; }
      if (r.isolated) {
        if (crossOnly) { eq -= r.margin; continue; }
        used += r.margin;
      } else used += this.marginFor(r.lots, bid);
      eq += this._worthAt(r, bid, ask, t);
    }
    this._se = eq;
    this._su = used;
  }

  // ---- exits and refusals ----

  exitOnWrongSide(isBuy, what, level, reference) {
    const ref = reference ?? (isBuy ? this.bid : this.ask);
    if (!(level > 0) || !(ref > 0)) return false;
    const stop = what === 'sl' || what === 'stop';
    if (stop) return isBuy ? level >= ref : level <= ref;
    return isBuy ? level <= ref : level >= ref;
  }

  exitsWrong(side, sl, tp, at = 0) {
    const isBuy = side > 0;
    if (at > 0) {
      const spread = Math.max(0, this.ask - this.bid);
      if (this.exitOnWrongSide(isBuy, 'sl', sl, isBuy ? at - spread : at + spread)) return SAID.stopSide;
      if (this.exitOnWrongSide(isBuy, 'tp', tp, at)) return SAID.targetSide;
      return '';
    }
    if (this.exitOnWrongSide(isBuy, 'sl', sl, isBuy ? this.bid : this.ask)) return SAID.stopSide;
    if (this.exitOnWrongSide(isBuy, 'tp', tp, isBuy ? this.ask : this.bid)) return SAID.targetSide;
    return '';
  }

  _unconverted() { return this.refuseUnconverted && (this.approxFx || this.rateStale); }

  refuseReason(side, lots) {
    if (this.locked) return { why: this.locked, said: this.locked, vals: {} };
    if (!(lots > 0) || !(this.bid > 0)) return { why: 'no size', said: 'no size', vals: {} };
    if (this._unconverted()) return { why: 'no conversion rate', said: 'no conversion rate', vals: {} };
    if (this._isSpot && side < 0) {
      const have = this.heldNow(this._coin);
      if (have + 1e-12 < lots * this.contract) {
        const h = Math.round(have * 1e8) / 1e8;
        const coin = this._coin;
        return { why: 'you do not hold enough', said: `You hold ${h} ${coin || 'of it'}, not ${lots}`, vals: { have: h, coin, lots } };
      }
      return null;
    }
    const ask = this.ask > 0 ? this.ask : this.bid;
    if (this._isSpot) {
      const cost = lots * this.contract * ask * this.point;
      if (cost * (1 + this.feeTaker) > this.cashNow() + 1e-9) return { why: 'not enough money', said: `Not enough ${this._settle}`, vals: {} };
      return null;
    }
    const fill = side > 0 ? ask : this.bid;
    if (this.marginFor(lots) + this.entryFeeFor(lots, fill) > this.freeMargin + 1e-9) return { why: 'not enough free margin', said: 'not enough free margin', vals: {} };
    return null;
  }

  _guard(market) {
    if (typeof this.liveGuard !== 'function') return '';
    try {
      const s = this.liveGuard(market);
      return typeof s === 'string' ? s : '';
    } catch {
      return '';
    }
  }
  _live() { return this.liveAt > this.time; }

  // ---- trading ----

  market(side, lots, slPoints = 0, tpPoints = 0, trail = 0) {
    if (this.locked) return { error: this.locked };
    if (!(lots > 0) || !(this.bid > 0)) return null;
    const g = this._guard(true);
    if (g) return { error: g, why: g };
    side = side < 0 ? -1 : 1;
    const size = this.snapLots(lots);
    if (!size) return { error: SAID.tooSmall };
    const ask = this.ask > 0 ? this.ask : this.bid;
    const f = side > 0 ? ask : this.bid;
    const no = this.refuseReason(side, size);
    if (no) return { error: no.said, why: no.why, vals: no.vals };
    if (this._isSpot && side < 0) return this._sellCoins(size, this.bid, this.time, (p) => !(p.openTime > this.time));
    const sl = slPoints > 0 ? f - side * slPoints : 0;
    const tp = tpPoints > 0 ? f + side * tpPoints : 0;
    if (this.exitOnWrongSide(side > 0, 'sl', sl)) return { error: SAID.spreadStop, why: SAID.spreadStop };
    if (this.exitOnWrongSide(side > 0, 'tp', tp)) return { error: SAID.targetSide, why: SAID.targetSide };
    const p = this._fill(side, size, f, this.time, true, { sl, tp, trail });
    if (this._live()) p.liveFrom = this.liveAt;
    return p;
  }

  _sellCoins(size, price, t, present) {
    return this._closeOldestFirst(this.open.filter((p) => p.spot && present(p)), size, price, t);
  }

  // Closes `size` lots out of `list` in its order: whole positions first, the last one in part.
  _closeOldestFirst(list, size, price, t) {
    let left = size, last = null;
    for (const p of list) {
      if (left <= 1e-12) break;
      if (p.lots <= left + 1e-12) {
        left -= p.lots;
        last = this.closePosition(p, price, 'manual', t);
      } else {
        last = this.partialClose(p, left, price, t);
        left = 0;
      }
    }
    return last;
  }

  // The fill at price f, time t: a new position appended to `open`.
  _fill(side, lots, f, t = this.time, taker = true, o = {}) {
    const p = new Position({ symbol: this.symbol, side, lots, open: f, openTime: t, openSpread: Math.max(0, this.ask - this.bid) });
    p.run = this.run;
    const fee = this.entryFeeFor(lots, f, taker);
    p.commission = fee;
    this.balance = this.balance - fee;
    if (this._crypto) {
      p.feeRate = this.feeRate(taker);
      p.exitRate = this.feeTaker;
    }
    p.margin = this.marginFor(lots, f);
    p.mmr = this.maintenanceRate;
    p.isolated = this.isolated;
    p.fundedTo = t;
    p.after = t !== this.fillAtOpen;
    p.charges = [];
    if (this._isSpot) {
      this.balance = this.balance - lots * this.contract * f * this.point;
      this._addAsset(this._coin, lots * this.contract);
      p.spot = true;
    }
    if (o.sl > 0) { p.sl = o.sl; p.risk = Math.abs(f - o.sl); }
    if (o.tp > 0) p.tp = o.tp;
    if (o.trail > 0) p.trail = o.trail;
    if (this.history) p.hist = [fullRowOf(p, t, 0)];
    this.open.push(p);
    this._aggDirty = true;
    this._swapDirty = true;
    this._ver++;
    return p;
  }

  placeOrder(type, lots, price, sl = 0, tp = 0, expiry = 0, opts = {}) {
    const { reduceOnly = false, trail = 0 } = opts || {};
    if (this.locked) return { error: this.locked };
    if (!(lots > 0) || !(price > 0) || !PENDING_WORDS.has(type)) return { error: 'invalid order' };
    const g = this._guard(false);
    if (g) return { error: g, why: g };
    const size = this.snapLots(lots);
    if (!size) return { error: SAID.tooSmall };
    if (this._unconverted() && reduceOnly !== true) return { error: 'no conversion rate', why: 'no conversion rate' };
    const wrong = this._orderWrong(type, price, sl, tp);
    if (wrong) return { error: wrong };
    const o = new PendingOrder({ symbol: this.symbol, type, lots: size, price, sl, tp, expiry, placed: this.time, reduceOnly, trail });
    if (this._live()) o.liveFrom = this.liveAt;
    this.pending.push(o);
    return o;
  }

  _orderWrong(type, price, sl, tp) {
    const buy = type === PENDING.BUY_LIMIT || type === PENDING.BUY_STOP;
    const ref = buy ? (this.ask > 0 ? this.ask : this.bid) : this.bid;
    const mustAbove = type === PENDING.BUY_STOP || type === PENDING.SELL_LIMIT;
    if (mustAbove && !(price > ref)) return SAID.above;
    if (!mustAbove && !(price <= ref)) return SAID.below;
    return this.exitsWrong(buy ? 1 : -1, sl, tp, price);
  }

  moveOrder(order, price) {
    if (!(price > 0)) return { error: 'invalid price' };
    if (!this.pending.includes(order)) return { error: 'no such order' };
    const wrong = this._orderWrong(order.type, price, order.sl, order.tp);
    if (wrong) return { error: wrong };
    order.price = price;
    if (this._live()) order.liveFrom = this.liveAt;
    return order;
  }

  cancelOrder(order) {
    const i = this.pending.indexOf(order);
    if (i < 0) return false;
    this.pending.splice(i, 1);
    return true;
  }

  modify(p, change = {}) {
    if (!this.open.includes(p)) return { error: SAID.closed };
    if (this.opensLater(p)) return { error: SAID.later };
    const c = change && typeof change === 'object' ? change : {};
    const has = (k) => Object.prototype.hasOwnProperty.call(c, k) && c[k] !== undefined;
    const isBuy = p.side > 0;
    if (has('sl') && this.exitOnWrongSide(isBuy, 'sl', Number(c.sl))) return { error: SAID.stopSide };
    if (has('tp') && this.exitOnWrongSide(isBuy, 'tp', Number(c.tp))) return { error: SAID.targetSide };
    const ch = {};
    if (has('sl')) ch.sl = Number(c.sl) > 0 ? Number(c.sl) : 0;
    if (has('tp')) ch.tp = Number(c.tp) > 0 ? Number(c.tp) : 0;
    if (has('trail')) {
      const tr = Number(c.trail) > 0 ? Number(c.trail) : 0;
      if (tr !== this.levelsNow(p).trail) ch.trail = tr;
    }
    if (!Object.keys(ch).length) return p;
    this._rewind(p);
    this._setLevels(p, ch, this.time);
    if (this._live()) {
      if ('sl' in ch || 'trail' in ch) p.liveSl = this.liveAt;
      if ('tp' in ch) p.liveTp = this.liveAt;
    }
    return p;
  }

  breakEven(p, offsetPoints = 0) {
    if (!this.open.includes(p)) return { error: SAID.closed };
    if (this.opensLater(p)) return { error: SAID.later };
    const level = p.open + p.side * (Number(offsetPoints) || 0);
    if (this.exitOnWrongSide(p.side > 0, 'sl', level)) return { error: SAID.beLoss };
    const now = this.levelsNow(p).sl;
    if (now > 0 && p.side * (now - level) >= 0) return { error: SAID.beDone };
    this._rewind(p);
    this._setLevels(p, { be: level }, this.time);
    if (this._live()) p.liveSl = this.liveAt;
    return p;
  }

  _putStop(p, s) {
    const old = p.sl;
    if (s > 0 && old > 0) {
      const lossOld = Math.max(0, p.side * (p.open - old));
      const lossNew = p.side * (p.open - s);
      if (lossNew > lossOld) {
        p.stopWidened += 1;
        p.widenedBy += lossNew - lossOld;
      }
    }
    if (s > 0 && !(p.risk > 0)) p.risk = Math.abs(p.open - s);
    p.sl = s > 0 ? s : 0;
  }

  _setLevels(p, ch, at) {
    if (ch.be !== undefined) {
      const lvl = ch.be;
      if (!(p.sl > 0 && p.side * (p.sl - lvl) >= 0)) this._putStop(p, lvl);
    } else {
      if (ch.sl !== undefined) this._putStop(p, ch.sl > 0 ? ch.sl : 0);
      if (ch.tp !== undefined) p.tp = ch.tp > 0 ? ch.tp : 0;
      if (ch.trail !== undefined) {
        const tr = ch.trail > 0 ? ch.trail : 0;
        if (tr > 0 && tr !== p.trail) p.best = p.open;
        p.trail = tr;
      }
    }
    this._ver++;
    if (this.history) {
      if (!p.hist) p.hist = [];
      const row = fullRowOf(p, at, copyChange(ch));
      p.hist.push(row);
      if (row[10]) {
        const c = histChanged.get(p.hist);
        if (c !== undefined) histChanged.set(p.hist, c + 1);
      }
      boundHistory(p);
    }
  }

  // Applies the queued hand changes dated up to `upTo` (strictly before it when `strict`).
  _applyQueue(p, upTo, strict) {
    const q = p.replay;
    if (!q || !q.length) return;
    let n = 0;
    while (n < q.length && (strict ? q[n][0] < upTo : q[n][0] <= upTo)) {
      this._setLevels(p, q[n][1], q[n][0]);
      n++;
    }
    if (n) q.splice(0, n);
    if (!q.length) p.replay = undefined;
  }

  // Brings a position back to time t: its levels, excursions and charges as they stood then; hand
  // changes it had after t wait in its queue for the walk to pass them again.
  _rewind(p, t = this.time) {
    if (!(p.walkedTo > t)) {
      this._applyQueue(p, t, false);
      return;
    }
    const h = p.hist;
    let a = Math.max(t, p.openTime || 0, p.histFrom || 0);
    if (h && h.length) a = Math.max(a, h[0][0]);
    if (!(p.walkedTo > a)) return;
    if (h && h.length) {
      const j = lastRowAtOrBefore(h, a);
      if (j >= 0) {
        const r = fullAt(p, j);
        p.sl = r[1]; p.tp = r[2]; p.trail = r[3]; p.best = r[4]; p.mae = r[5]; p.mfe = r[6];
        p.risk = r[7]; p.stopWidened = r[8]; p.widenedBy = r[9];
        const moved = [];
        for (let k = j + 1; k < h.length; k++) {
          const c = rowChange(h[k]);
          if (c) moved.push([h[k][0], c]);
        }
        h.length = j + 1;
        histChanged.delete(h);
        if (moved.length) {
          p.replay = moved.concat(p.replay || []);
          this._queued = true;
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
    this._ver++;
    this._swapDirty = true;
    this._fundDirty = true;
  }

  levelsNow(p) {
    let sl = p.sl, tp = p.tp, trail = p.trail;
    const h = p.hist;
    if (p.walkedTo > this.time && h && h.length) {
      const a = Math.max(this.time, p.openTime || 0, h[0][0], p.histFrom || 0);
      const j = lastRowAtOrBefore(h, a);
      if (j >= 0) {
        const r = fullAt(p, j);
        sl = r[1]; tp = r[2]; trail = r[3];
      }
    }
    if (p.replay) {
      for (const [at, c] of p.replay) {
        if (at > this.time) break;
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

  reduce(side, lots, price = null) {
    if (this.locked) return { error: this.locked };
    return this._reduce(side, lots, price, this.time, (p) => !(p.openTime > this.time));
  }

  _reduce(side, lots, price, t, present) {
    const other = side > 0 ? -1 : 1;
    const list = this.open.filter((p) => p.side === other && present(p));
    if (!list.length) return { error: SAID.noReduce };
    const size = this.snapLots(lots);
    if (!size) return { error: SAID.tooSmall };
    return this._closeOldestFirst(list, size, price, t);
  }

  closePosition(p, price, reason = 'manual', time = this.time) {
    const i = this.open.indexOf(p);
    if (i < 0) return null;
    this._rewind(p, time);
    p.entryFee = p.commission;
    if (time < this.reached && (this.editedAt === null || time < this.editedAt)) this.editedAt = time;
    const x = price > 0 ? price : p.side > 0 ? this.bid : this.ask;
    p.close = x;
    p.closeTime = time;
    p.reason = reason || 'manual';
    const gross = this.grossAt(p, x);
    p.gross = tiny(gross);
    if (p.spot) {
      const value = p.lots * this.contract * x * this.point;
      const fee = value * this.exitRateOf(p) * this.convAt(x);
      p.commission += fee;
      this._addAsset(this._coin, -p.lots * this.contract);
      this.balance = this.balance + value - fee;
      p.profit = tiny(gross + p.swap - p.commission);
    } else {
      let fee = this.exitFeeAt(p, x);
      if (reason === 'liquidated' && p.margin > 0) {
        if (p.isolated) fee = Math.max(0, p.margin + gross + p.swap);
        else fee += this.cushionOf(p);
      }
      this.balance = this.balance - fee;
      p.commission += fee;
      p.profit = tiny(gross + p.swap - p.commission);
      this.balance = this.balance + gross + p.swap;
    }
    this.open.splice(i, 1);
    p.hist = undefined;
    p.replay = undefined;
    this.closed.push(p);
    this._aggDirty = true;
    this._swapDirty = true;
    this._ver++;
    if (this._inWalk) {
      const j = this._act.indexOf(p);
      if (j >= 0) {
        this._settleQuiet(j, this._qi);
        this._dead[j] = 1;
      }
    }
    if (time >= this.reached) this._sample(time, true);
    if (typeof this.closeWatch === 'function') this.closeWatch(this, p);
    return p;
  }

  partialClose(p, lots, price = null, time = this.time) {
    if (!this.open.includes(p)) return { error: SAID.closed };
    const want = Math.min(Number(lots), p.lots);
    if (!(want > 0)) return null;
    const amount = this._floorLots(want);
    if (!(amount > 0)) return null;
    if (amount >= p.lots - 1e-9) return this.closePosition(p, price, 'manual', time);
    this._rewind(p, time);
    const s = amount / p.lots;
    const piece = new Position({ symbol: p.symbol, side: p.side, lots: amount, open: p.open, openTime: p.openTime, openSpread: p.openSpread });
    piece.ticket = p.ticket;
    for (const k of ['sl', 'tp', 'run', 'after', 'isolated', 'spot', 'feeRate', 'exitRate', 'mae', 'mfe', 'best', 'risk', 'tag', 'note', 'mmr']) {
      if (p[k] !== undefined) piece[k] = p[k];
    }
    piece.comment = 'partial';
    piece.commission = p.commission * s;
    piece.swap = p.swap * s;
    piece.margin = p.margin * s;
    if (Array.isArray(p.charges)) {
      piece.charges = p.charges.map((c) => [c[0], c[1] * s]);
      for (const c of p.charges) c[1] *= 1 - s;
    }
    p.commission *= 1 - s;
    p.swap *= 1 - s;
    p.margin *= 1 - s;
    p.lots = Math.round((p.lots - amount) * 1e10) / 1e10;
    this.open.push(piece);
    return this.closePosition(piece, price, 'partial', time);
  }

  closeAll(filter) {
    const out = [];
    for (const p of this.open.slice()) {
      if (this.opensLater(p)) continue;
      if (typeof filter === 'function' && !filter(p, this.profitOf(p))) continue;
      const r = this.closePosition(p);
      if (r) out.push(r);
    }
    return out;
  }
  closeProfitable() { return this.closeAll((p, pr) => pr > 0); }
  closeLosing() { return this.closeAll((p, pr) => pr < 0); }

  lotsForRisk(percent, slPoints) {
    if (!(percent > 0) || !(slPoints > 0)) return 0;
    const perLot = slPoints * this.pointValue + this.commissionPerLot;
    if (!(perLot > 0)) return 0;
    return Math.max(0.01, Math.floor(((this.balanceNow * percent) / 100 / perLot) * 100) / 100);
  }
  riskLotsExact(percent, slPoints) {
    if (!(percent > 0) || !(slPoints > 0)) return 0;
    const perLot = slPoints * this.pointValue + this.commissionPerLot;
    return perLot > 0 ? (this.balanceNow * percent) / 100 / perLot : 0;
  }

  setFunding(stamps) {
    const out = [];
    if (Array.isArray(stamps)) {
      for (const s of stamps) {
        if (!Array.isArray(s) || s.length < 2) continue;
        const t = Number(s[0]), r = Number(s[1]);
        if (Number.isFinite(t) && Number.isFinite(r)) out.push([t, r]);
      }
    }
    out.sort((a, b) => a[0] - b[0]);
    this.funding = out;
    this._fundDirty = true;
    return out.length;
  }

  reset() {
    this.assets = {};
    this.assets[this._settle] = this.startBalance;
    this.open = [];
    this.pending = [];
    this.closed = [];
    this.equityCurve = [];
    this.peakEquity = this.startBalance;
    this.maxDrawdown = 0;
    this.maxDrawdownAbs = 0;
    this.worstDrawdown = 0;
    this.reached = 0;
    this.replayed = false;
    this.locked = '';
    this.editedAt = null;
    this.usedTicks = false;
    this._lastSpread = 0;
    this._lastSample = -Infinity;
    this._fundedAt = null;
    this._idx = [];
    this._idxList = null;
    this._fresh = new Set();
    this._filledNow = new Set();
    this._inWalk = false;
    this._qi = -1;
    this._act = [];
    this._dead = [];
    this._startStop = [];
    this._startIdx = [];
    this._fillIdx = [];
    this._frozenS = [];
    this._frozenT = [];
    this._quiet = [];
    this._slow = [];
    this._pb = [];
    this._pa = [];
    this._mnB = [];
    this._mxB = [];
    this._mnA = [];
    this._mxA = [];
    this._agg = { t: NaN, ver: -1 };
    this._grp = { ok: false };
    this._ver = (this._ver || 0) + 1;
    this._aggDirty = true;
    this._queued = false;
    this._swapDirty = true;
    this._swapDone = null;
    this._fundDirty = true;
    this.lowBid = 0;
    this.highAsk = 0;
    return this;
  }

  // ---- charges ----

  swapAt(p, t = this.time) {
    const c = p.charges;
    if (!c || !c.length || !(c[c.length - 1][0] > t)) return p.swap;
    let s = 0;
    for (const x of c) if (x[0] <= t) s += x[1];
    return s;
  }

  _charge(p, t, amount) {
    if (!amount) return;
    if (!Array.isArray(p.charges)) p.charges = p.swap ? [[p.openTime || t, p.swap]] : [];
    p.charges.push([t, amount]);
    p.swap = tiny(p.swap + amount);
    this._ver++;
    if (p.charges.length > MOST_CHARGES) foldCharges(p.charges, CHARGES_FOLD_TO);
  }

  _boundCharges() {
    let all = 0;
    for (const p of this.open) if (p.charges) all += p.charges.length;
    if (all <= MOST_CHARGES_ALL) return;
    const keep = Math.max(2, Math.floor(CHARGES_ALL_FOLD / this.open.length));
    for (const p of this.open) if (p.charges) foldCharges(p.charges, keep);
  }

  _chargeSwap(t) {
    if (this._isSpot || (!this.swapLong && !this.swapShort)) return;
    if (!this.open.length) return;
    // the rollover day only turns on a whole UTC hour
    const hour = Math.floor(t / 3600);
    if (this._rollHour !== hour) { this._rollHour = hour; this._rollDay = rolloverDay(t); }
    const cur = this._rollDay;
    if (!this._swapDirty && this._swapDone === cur) return;
    this._swapDirty = false;
    this._swapDone = cur;
    let charged = false;
    for (const p of this.open) {
      if (p.openTime > t) { this._swapDirty = true; continue; }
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
      if (this._fresh.size && this._fresh.has(p) && !p.openTime && p.rollDay < cur) p.rollDay = cur;
      if (cur > p.rollDay) {
        const n = nightsBetween(p.rollDay, cur);
        const amount = (p.side > 0 ? this.swapLong : this.swapShort) * p.lots * n;
        if (amount) { this._charge(p, t, amount); charged = true; }
        p.rollDay = cur;
        p.swapDay = Math.floor(t / DAY);
      }
    }
    if (charged) this._boundCharges();
  }

  _chargeFunding(t) {
    const st = this.funding;
    if (!this._isPerp || !st.length) { this._fundedAt = t; return; }
    // With no stamp since the last funding walk every position is funded as far as it matters.
    if (!this._fundDirty && this._fundedAt !== null && this._fundedAt <= t) {
      const k = firstAfter(st, this._fundedAt);
      if (k >= st.length || st[k][0] > t) { this._fundedAt = t; return; }
    }
    this._fundDirty = false;
    let charged = false;
    for (const p of this.open) {
      if (p.openTime > t) { this._fundDirty = true; continue; }
      let from = p.fundedTo;
      if (from === undefined) {
        if (!p.openTime && this._fresh.has(p)) { p.fundedTo = t; continue; }
        from = Math.max(p.openTime || 0, this._fundedAt ?? 0);
      }
      if (!(t > from)) continue;
      for (let k = firstAfter(st, from); k < st.length && st[k][0] <= t; k++) {
        if (!(st[k][0] > p.openTime)) continue;
        const px = this.bid > 0 ? this.bid : p.open;
        const amount = -(p.lots * this.contract * px * this.point * this.quoteToAccount) * st[k][1] * p.side;
        if (amount) { this._charge(p, st[k][0], amount); charged = true; }
      }
      p.fundedTo = t;
    }
    this._fundedAt = t;
    if (charged) this._boundCharges();
  }

  // ---- the walk ----

  _barSpread(bar) {
    const sp = Number(bar.sp);
    if (sp > 0) { this._lastSpread = sp; return sp; }
    if (this.hasSpread) return this._lastSpread > 0 ? this._lastSpread : this.typicalSpread;
    return this.defaultSpreadPoints;
  }

  quoteFrom(bar, ticks) {
    if (!bar) return;
    this.time = bar.t;
    this.bid = bar.c;
    if (Array.isArray(ticks) && ticks.length) {
      const last = ticks[ticks.length - 1];
      this.ask = bar.c + (last.ask - last.bid);
    } else this.ask = bar.c + this._barSpread(bar);
  }

  _sample(t, force, eq) {
    if (!force && t - this._lastSample < SAMPLE_EVERY) return;
    const c = this.equityCurve;
    if (c.length >= MOST_EQUITY_POINTS) {
      let w = 0;
      for (let i = 0; i < c.length; i += 2) c[w++] = c[i];
      c.length = w;
    }
    c.push([t, eq ?? this.equityAt(this.bid, this.ask)]);
    this._lastSample = t;
  }

  _trail(p, q, moveBest) {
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
  step(bar, ticks) {
    if (!bar || !Number.isFinite(bar.t)) return null;
    const t = bar.t;
    const spread = this._barSpread(bar);
    const prevBid = this.bid, prevAsk = this.ask;
    this.time = t;
    const replayed = this.reached > 0 && t <= this.reached;
    this.replayed = replayed;
    if (!replayed) this.reached = t;
    if (typeof this.watch === 'function' && prevBid > 0) this.watch(this, prevBid, prevAsk, t);

    this._chargeSwap(t);
    this._chargeFunding(t);
    if (this._fresh.size) this._fresh.clear();
    if (this.pending.length) {
      const keep = this.pending.filter((o) => !(o.expiry > 0 && o.expiry <= t));
      if (keep.length !== this.pending.length) this.pending = keep;
    }
    if (this._queued) {
      let any = false;
      for (const p of this.open) if (p.replay) { this._applyQueue(p, t, true); if (p.replay) any = true; }
      this._queued = any;
    }

    // the path and its running extremes
    const useTicks = Array.isArray(ticks) && ticks.length > 0;
    this.usedTicks = useTicks;
    const pb = this._pb, pa = this._pa, mnB = this._mnB, mxB = this._mxB, mnA = this._mnA, mxA = this._mxA;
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
    const later = replayed ? this._laterRows(t, true) : EMPTY;
    if (!replayed && !this._plainWalk && this._idleWalk(t, n)) return this._endWalk(bar, ticks, useTicks, n, spread, replayed, t, null);
    this._grp.ok = false;

    // the positions this walk acts on
    if (this._filledNow.size) this._filledNow.clear();
    const act = this._act, dead = this._dead, st = this._startStop, si = this._startIdx, fi = this._fillIdx;
    const fzS = this._frozenS, fzT = this._frozenT, quiet = this._quiet, slow = this._slow;
    act.length = 0; slow.length = 0;
    const loB = mnB[n - 1], hiB = mxB[n - 1], loA = mnA[n - 1], hiA = mxA[n - 1];
    for (const p of this.open) {
      if (p.openTime > t || p.walkedTo >= t) continue;
      if (p.openTime === t && p.after !== false) continue;
      if (p.liveFrom && t <= p.liveFrom) continue;
      const j = act.length;
      act.push(p);
      dead[j] = 0;
      const fs = p.liveSl >= t, ft = p.liveTp >= t;
      fzS[j] = fs ? 1 : 0;
      fzT[j] = ft ? 1 : 0;
      if (p.trail > 0 && p.best > 0 && !fs) this._trail(p, p.best, false);
      st[j] = fs ? 0 : p.sl;
      si[j] = 0;
      fi[j] = -1;
      let q = !p.isolated && !this._plainWalk;
      const s = p.side;
      if (q && p.sl > 0 && !fs && (s > 0 ? loB <= p.sl : hiA >= p.sl)) q = false;
      if (q && p.tp > 0 && !ft && (s > 0 ? hiB >= p.tp : loA <= p.tp)) q = false;
      if (q && p.trail > 0 && !fs) {
        const nb = s > 0 ? Math.max(p.best, hiB) : p.best > 0 ? Math.min(p.best, loA) : loA;
        const want = nb - s * p.trail;
        if (s > 0 ? want > p.sl && want > p.open : (want < p.sl || !(p.sl > 0)) && want < p.open && want > 0) q = false;
      }
      quiet[j] = q ? 1 : 0;
      if (!q) slow.push(j);
    }
    const edited = replayed && this.editedAt !== null && this.editedAt <= t;
    // The sums of the last walk still hold when nothing changed but the minute: same positions
    // present, no position opening in between, the same rates.
    const g0 = this._agg;
    if (replayed || g0.ver !== this._ver || g0.act !== act.length || !(t < g0.nextOpen) || g0.cross !== this.crossRate || g0.coin !== this.coinRate) this._aggDirty = true;
    else g0.t = t;
    this._inWalk = true;
    this._refusedEvent = null;
    let event = null;
    try {
      for (let i = 0; i < n; i++) {
        const b = pb[i], a = pa[i];
        this.bid = b;
        this.ask = a;
        this._qi = i - 1;
        if (this.pending.length) this._checkPending(b, a, t, i === 0, later, useTicks, i, false);
        this._qi = i;
        for (let k = 0; k < slow.length; k++) {
          const j = slow[k];
          if (dead[j]) continue;
          const p = act[j];
          const s = p.side;
          const q = s > 0 ? b : a;
          if (fi[j] === i) {
            this._excursion(p, q);
            if (p.sl > 0 && (s > 0 ? q <= p.sl : q >= p.sl)) {
              let x;
              if (i === 0 || useTicks) x = q;
              else {
                const fq = p.open - s * p.openSpread;
                x = s * (fq - p.sl) > 0 ? p.sl : fq;
              }
              this.closePosition(p, x, 'sl', t);
            } else if (p.tp > 0 && (s > 0 ? q >= p.tp : q <= p.tp)) {
              this.closePosition(p, i === 0 ? q : p.tp, 'tp', t);
            }
            continue;
          }
          if (fi[j] > i) continue;
          if (p.trail > 0 && !fzS[j]) this._trail(p, q, true);
          this._excursion(p, q);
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
            const liq = this.liqPriceOf(p);
            if (liq > 0 && (s > 0 ? q <= liq : q >= liq) && (!stopHit || (s > 0 ? liq >= stopX : liq <= stopX))) {
              this.closePosition(p, liq, 'liquidated', t);
              event = 'liquidated';
              continue;
            }
          }
          if (stopHit) {
            this.closePosition(p, stopX, 'sl', t);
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
              if (touched) { this.closePosition(p, st[j], 'sl', t); continue; }
            }
            this.closePosition(p, gapped ? q0 : p.tp, 'tp', t);
          }
        }
        // stop-out
        if (this._stopOutDue(t, edited, later) && this._levelWalk(b, a, t, later) < this.stopOutLevel) {
          let sob = b;
          const sp = a - b;
          if (i > 0 && !useTicks) {
            const pbPrev = pb[i - 1];
            if (pbPrev > 0 && pbPrev !== b) {
              this.bid = pbPrev;
              this.ask = pbPrev + sp;
              if (!(this._levelWalk(pbPrev, pbPrev + sp, t, later) < this.stopOutLevel)) {
                let lo = pbPrev, hi = b;
                for (let k = 0; k < 40; k++) {
                  const mid = (lo + hi) / 2;
                  this.bid = mid;
                  this.ask = mid + sp;
                  if (this._levelWalk(mid, mid + sp, t, later) >= this.stopOutLevel) lo = mid; else hi = mid;
                }
                sob = Math.round(hi);
              }
              this.bid = b;
              this.ask = a;
            }
          }
          for (const p of this.open.slice()) {
            if (p.isolated || p.spot || this._unbornWalk(p, t)) continue;
            this.closePosition(p, p.side > 0 ? sob : sob + sp, 'stopout', t);
          }
          event = 'margin call';
        }
        if (typeof this.watch === 'function') this.watch(this, b, a, t);
        if (this.lowWatch) this._lowWatch(b, a, t, i, replayed, useTicks, prevBid, prevAsk, bar, spread);
      }
      // the quiet positions take the whole path; walk rows
      for (let j = 0; j < act.length; j++) {
        if (dead[j]) continue;
        const p = act[j];
        if (quiet[j]) this._settleQuiet(j, n - 1);
        p.walkedTo = t;
        const h = p.hist;
        if (h) {
          const r = h.length ? h[h.length - 1] : null;
          const o = r && r.length >= 10 ? 2 : 0;
          if (!r || r[1] !== p.sl || r[2 + o] !== p.best || r[3 + o] !== p.mae || r[4 + o] !== p.mfe) {
            h.push([t, p.sl, p.best, p.mae, p.mfe]);
            if (h.length > MOST_HIST_ROWS) boundHistory(p);
          }
        }
      }
    } finally {
      this._inWalk = false;
    }
    return this._endWalk(bar, ticks, useTicks, n, spread, replayed, t, event || this._refusedEvent || null);
  }

  _endWalk(bar, ticks, useTicks, n, spread, replayed, t, event) {
    this.bid = bar.c;
    this.ask = bar.c + (useTicks ? ticks[n - 1].ask - ticks[n - 1].bid : spread);
    if (this.ask < this.bid) this.ask = this.bid;
    if (!replayed) {
      const eq = this._equityFast(this.bid, this.ask, t);
      if (eq > this.peakEquity) this.peakEquity = eq;
      const fall = this.peakEquity - eq;
      if (fall > this.maxDrawdownAbs) this.maxDrawdownAbs = fall;
      if (this.peakEquity > 0 && fall / this.peakEquity > this.maxDrawdown) this.maxDrawdown = fall / this.peakEquity;
      if (t - this._lastSample >= SAMPLE_EVERY) this._sample(t, true, eq);
    }
    return event;
  }

  // A minute that changes nothing but the positions' walk marks: no stop, target, trail, excursion
  // record, pending trigger or stop-out is within its range. Checked against thresholds over all
  // positions, rebuilt after anything changed them; any doubt takes the full walk.
  _idleWalk(t, n) {
    if (this.watch || this.lowWatch || this._queued) return false;
    const g = this._grp;
    if (!g.ok || g.ver !== this._ver || g.n !== this.open.length || !(t > g.maxLive) || !(t > g.lastOpen)) {
      this._buildGroup(t);
      if (!g.ok) return false;
    }
    const loB = this._mnB[n - 1], hiB = this._mxB[n - 1], loA = this._mnA[n - 1], hiA = this._mxA[n - 1];
    if (loB <= g.bSl || hiB >= g.bTp || hiB > g.bMfe || loB < g.bMae) return false;
    if (hiA >= g.sSl || loA <= g.sTp || loA < g.sMfe || hiA > g.sMae) return false;
    for (const o of this.pending) {
      if (o.placed >= t || (o.liveFrom && t <= o.liveFrom)) continue;
      switch (o.type) {
        case PENDING.BUY_STOP: if (hiA >= o.price) return false; break;
        case PENDING.BUY_LIMIT: if (loA <= o.price) return false; break;
        case PENDING.SELL_STOP: if (loB <= o.price) return false; break;
        default: if (hiB >= o.price) return false;
      }
    }
    if (this.open.length && !this._unconverted()) {
      if (this._filledNow.size) this._filledNow.clear();
      const a0 = this._agg;
      if (a0.ver !== this._ver || a0.act !== this.open.length || !(t < a0.nextOpen) || a0.cross !== this.crossRate || a0.coin !== this.coinRate) this._aggDirty = true;
      else a0.t = t;
      for (let i = 0; i < n; i++) {
        this.bid = this._pb[i];
        this.ask = this._pa[i];
        if (this._levelWalk(this._pb[i], this._pa[i], t, EMPTY) < this.stopOutLevel) return false;
      }
    }
    const o = this.open;
    for (let i = 0; i < o.length; i++) o[i].walkedTo = t;
    return true;
  }

  _buildGroup(t) {
    const g = this._grp;
    g.ok = false;
    g.ver = this._ver;
    g.n = this.open.length;
    g.cross = this.crossRate;
    g.coin = this.coinRate;
    let maxLive = -Infinity, lastOpen = -Infinity;
    let bSl = -Infinity, bTp = Infinity, bMfe = Infinity, bMae = -Infinity;
    let sSl = Infinity, sTp = -Infinity, sMfe = -Infinity, sMae = Infinity;
    for (const p of this.open) {
      if (p.isolated || p.spot || p.replay || !(p.openTime < t) || p.walkedTo >= t) return;
      if (p.trail > 0) {
        // a trail that would tighten from its best now, or a best the minute may move
        const want = p.best - p.side * p.trail;
        if (!(p.best > 0) || (p.side > 0 ? want > p.sl && want > p.open : (want < p.sl || !(p.sl > 0)) && want < p.open && want > 0)) return;
        if (p.side > 0) { if (p.best < bMfe) bMfe = p.best; } else if (p.best > sMfe) sMfe = p.best;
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
    Object.assign(g, { bSl, bTp, bMfe, bMae, sSl, sTp, sMfe, sMae, maxLive, lastOpen, ok: true });
  }

  // A quiet position's best and excursions over the path up to quote i.
  _settleQuiet(j, i) {
    if (i < 0 || !this._quiet[j]) return;
    this._quiet[j] = 0;
    const p = this._act[j];
    let hi, lo;
    if (p.side > 0) { hi = this._mxB[i]; lo = this._mnB[i]; } else { hi = this._mxA[i]; lo = this._mnA[i]; }
    if (p.side > 0) {
      if (hi - p.open > p.mfe) p.mfe = hi - p.open;
      if (p.open - lo > p.mae) p.mae = p.open - lo;
      if (p.trail > 0 && !this._frozenS[j] && hi > p.best) p.best = hi;
    } else {
      if (p.open - lo > p.mfe) p.mfe = p.open - lo;
      if (hi - p.open > p.mae) p.mae = hi - p.open;
      if (p.trail > 0 && !this._frozenS[j] && (lo < p.best || !(p.best > 0))) p.best = lo;
    }
  }

  // Sums over the open positions from which equity and the stop-out level follow at any quote of the
  // walk. Invalidated by every fill and close.
  _buildAgg(t) {
    const pt = this.point, ct = this.contract, cr = this._crypto;
    let lb1 = 0, lb0 = 0, ls1 = 0, ls0 = 0, lk = 0, ln = 0, lc = 0, iso = 0, crossNU = false;
    let ab1 = 0, ab0 = 0, as1 = 0, as0 = 0, ak = 0;
    const filled = this._filledNow;
    let nextOpen = Infinity, presentAll = 0;
    for (const p of this.open) {
      if (p.openTime > t) { if (p.openTime < nextOpen) nextOpen = p.openTime; continue; }
      if (p.spot) {
        if (!this._absentWalk(p, t)) presentAll++;
        continue;
      }
      const P = pt * p.lots * ct;
      const r = cr ? (typeof p.exitRate === 'number' ? p.exitRate : this.feeTaker) : 0;
      const k = this.swapAt(p, t) - (cr ? 0 : p.commission);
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
    const g = this._agg;
    g.lb1 = lb1; g.lb0 = lb0; g.ls1 = ls1; g.ls0 = ls0; g.lk = lk; g.ln = ln; g.lc = lc; g.iso = iso; g.crossNU = crossNU;
    g.ab1 = ab1; g.ab0 = ab0; g.as1 = as1; g.as0 = as0; g.ak = ak;
    g.t = t;
    g.c = this.quoteToAccount;
    g.ver = this._ver;
    g.act = presentAll;
    g.nextOpen = nextOpen;
    g.cross = this.crossRate;
    g.coin = this.coinRate;
    this._aggDirty = false;
    return g;
  }

  _agg_(t) { return this._aggDirty || this._agg.t !== t ? this._buildAgg(t) : this._agg; }

  // Conversion of a result realised at q, with the constant of the walk where it does not depend on q.
  _cAt(q, c) {
    if (this._kiq) return 1;
    if (this._ownCoin) return q > 0 ? 1 / (q * this.point) : 1;
    if (this._usdBase && !this._qid) return (q > 0 ? 1 / (q * this.point) : 1) * this.usdToAccount;
    return c;
  }

  _equityFast(b, a, t) {
    if (this._isSpot || this._plainWalk) return this.equityAt(b, a);
    const g = this._agg_(t);
    return this.balance + g.ak + this._cAt(b, g.c) * (b * g.ab1 - g.ab0) + this._cAt(a, g.c) * (a * g.as1 - g.as0);
  }

  _levelWalk(bid, ask, t, later) {
    if (later.length || this._isSpot || this._plainWalk) {
      this._sums(bid, ask, t, later, true, true);
      return this._su > 0 ? (this._se / this._su) * 100 : Infinity;
    }
    const g = this._agg_(t);
    if (!g.lc) return Infinity;
    let mf;
    if (this._ownCoin) mf = 1 / this.leverage;
    else if (this._forex && this._usdBase) mf = this.usdToAccount / this.leverage;
    else {
      let qta;
      if (this._kiq) qta = 1;
      else qta = (this._qid ? 1 : this._usdBase && bid > 0 ? 1 / (bid * this.point) : this.crossRate > 0 ? this.crossRate : 1) * this.usdToAccount;
      mf = (bid * this.point / this.leverage) * qta;
    }
    const used = g.ln * mf;
    if (!(used > 0)) return Infinity;
    const eq = this.balance - g.iso + g.lk + this._cAt(bid, g.c) * (bid * g.lb1 - g.lb0) + this._cAt(ask, g.c) * (ask * g.ls1 - g.ls0);
    return (eq / used) * 100;
  }

  _stopOutDue(t, edited, later) {
    if (this._unconverted()) return false;
    if (!later.length && !this._plainWalk) {
      const g = this._agg_(t);
      return g.lc > 0 || (edited && g.crossNU);
    }
    for (const p of this.open) {
      if (p.isolated || p.spot) continue;
      if (!this._absentWalk(p, t)) return true;
      if (edited && !this._unbornWalk(p, t)) return true;
    }
    return false;
  }

  _excursion(p, q) {
    const move = (q - p.open) * p.side;
    if (move > p.mfe) p.mfe = move;
    if (-move > p.mae) p.mae = -move;
  }

  _lowWatch(b, a, t, i, replayed, useTicks, prevBid, prevAsk, bar, spread) {
    if (!replayed) {
      const eq = this.equityAt(b, a);
      if (this._lwPeak === undefined || eq > this._lwPeak) this._lwPeak = eq;
      if (this._lwPeak > 0) {
        const dd = (this._lwPeak - eq) / this._lwPeak;
        if (dd > this.worstDrawdown) this.worstDrawdown = dd;
      }
    }
    if (!(this.lowBid > 0) || b < this.lowBid) this.lowBid = b;
    if (a > this.highAsk) this.highAsk = a;
    const sb = this.seenBars;
    if (sb && typeof sb.get === 'function') {
      let lo = b, hi = a;
      if (i === 0 && prevBid > 0) { lo = Math.min(lo, prevBid); hi = Math.max(hi, prevAsk); }
      const o = sb.get(t);
      if (o) { if (lo < o[0]) o[0] = lo; if (hi > o[1]) o[1] = hi; } else sb.set(t, [lo, hi]);
    }
    const ss = this.seenSides;
    if (ss && typeof ss.get === 'function' && !useTicks && (Number(bar.sp) > 0 || !this.hasSpread)) {
      const o = ss.get(t);
      if (o) { if (a < o[0]) o[0] = a; if (b > o[1]) o[1] = b; } else ss.set(t, [a, b]);
    }
  }

  // Pending orders at one quote. Inside the walk of minute t; `live` checks without the wait.
  _checkPending(b, a, t, first, later, ticks, i, live) {
    let filled = 0;
    for (const o of this.pending.slice()) {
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
      const k = this.pending.indexOf(o);
      if (k >= 0) this.pending.splice(k, 1);
      const side = buy ? 1 : -1;
      const present = live ? (p) => !(p.openTime > this.time) : (p) => !this._absentWalk(p, t);
      if (o.reduceOnly) {
        const r = this._reduce(side, o.lots, f, this.time, present);
        if (r && !r.error) filled++;
        continue;
      }
      if (this._isSpot) {
        if (side < 0) {
          if (this.heldNow(this._coin) + 1e-12 < o.lots * this.contract) continue;
          this._sellCoins(o.lots, f, this.time, present);
          filled++;
          continue;
        }
        const cost = o.lots * this.contract * f * this.point;
        if (cost * (1 + this.feeRate(taker)) > this.cashNow() + 1e-9) {
          if (!this._refusedEvent) this._refusedEvent = SAID.orderRefused;
          continue;
        }
      } else {
        if (live) this._sums(b, a, this.time, EMPTY, false, false);
        else this._sums(b, a, t, later, true, false);
        const room = this._se - this._su;
        if (this.marginFor(o.lots, f) + this.entryFeeFor(o.lots, f, taker) > room + 1e-9) {
          if (!this._refusedEvent) this._refusedEvent = SAID.orderRefused;
          continue;
        }
      }
      const p = this._fill(side, o.lots, f, this.time, taker, { sl: o.sl, tp: o.tp, trail: o.trail });
      p.after = false;
      filled++;
      if (live) { p.liveFrom = this.liveAt; this._liveFilled.add(p); continue; }
      this._filledNow.add(p);
      const j = this._act.length;
      this._act.push(p);
      this._dead[j] = 0;
      this._frozenS[j] = 0;
      this._frozenT[j] = 0;
      this._startStop[j] = p.sl;
      this._startIdx[j] = i;
      this._fillIdx[j] = i;
      this._quiet[j] = 0;
      this._slow.push(j);
    }
    return filled;
  }

  liveQuote(bid, ask, gap = false) {
    if (!(this.liveAt > this.time) || !(bid > 0) || this.locked) return 0;
    this.bid = bid;
    this.ask = Math.max(ask || bid, bid);
    this._liveFilled = new Set();
    this._refusedEvent = null;
    let n = this.pending.length ? this._checkPending(this.bid, this.ask, this.time, !!gap, EMPTY, false, 0, true) : 0;
    for (const p of this.open.slice()) {
      if (this._liveFilled.has(p) || this.opensLater(p)) continue;
      const q = p.side > 0 ? this.bid : this.ask;
      if (p.sl > 0 && (p.side > 0 ? q <= p.sl : q >= p.sl)) {
        this._excursion(p, gap ? q : p.sl);
        this.closePosition(p, gap ? q : p.sl, 'sl');
        n++;
      } else if (p.tp > 0 && (p.side > 0 ? q >= p.tp : q <= p.tp)) {
        this._excursion(p, gap ? q : p.tp);
        this.closePosition(p, gap ? q : p.tp, 'tp');
        n++;
      }
    }
    return n;
  }

  // ---- statistics ----

  closedPositions() {
    const groups = new Map();
    const c = this.closed;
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

  stats() {
    const ts = this.closedPositions();
    return statsOf(ts, {
      spot: this._isSpot,
      balance: this.balance,
      startBalance: this.startBalance,
      maxDrawdown: this.maxDrawdown,
      maxDrawdownAbs: this.maxDrawdownAbs,
    });
  }

  // ---- the saved form ----

  serialise() {
    return {
      version: 1,
      engine: 2,
      symbol: this.symbol,
      money: this.moneyName,
      time: this.time,
      settings: {
        balance: this.startBalance, leverage: this.leverage, spread: this.defaultSpreadPoints, stopOut: this.stopOutLevel,
        commission: this.commissionPerLot, swapLong: this.swapLong, swapShort: this.swapShort, currency: this._currency,
        marginMode: this.marginMode, maintenanceRate: this.maintenanceRate, feeMaker: this.feeMaker, feeTaker: this.feeTaker,
      },
      balance: this.balance,
      assets: { ...this.assets },
      peakEquity: this.peakEquity,
      maxDrawdown: this.maxDrawdown,
      maxDrawdownAbs: this.maxDrawdownAbs,
      reached: this.reached,
      editedAt: this.editedAt,
      open: this.open.map(plainRow),
      pending: this.pending.map(plainRow),
      closed: this.closed.map(plainRow),
      equityCurve: this.equityCurve.map((p) => [p[0], p[1]]),
      nextTicket: ticketCounter(),
    };
  }

  lockedReason(data) {
    const d = plainObject(data) ? data : {};
    const engine = figure(d.engine) ?? 1;
    return engine < 2 && this._isSpot ? SAID.leverage : '';
  }

  restore(data, { now } = {}) {
    const d = plainObject(data) ? data : {};
    if (typeof d.symbol === 'string' && d.symbol && d.symbol !== this.symbol) return { error: SAID.otherMarket };
    const keepBid = this.bid, keepAsk = this.ask;
    this.run = randomRun();
    if (plainObject(d.settings)) this.configure(d.settings);
    this.reset();
    this.bid = keepBid;
    this.ask = keepAsk;
    this.locked = this.lockedReason(d);
    this.restoreLeft = 0;
    this.closedLeft = 0;

    if (plainObject(d.assets)) {
      const a = {};
      let k = 0;
      for (const key of Object.keys(d.assets)) {
        if (k++ >= R.limits.assets) break;
        if (SKIPPED_KEYS.has(key) || key.length > R.limits.assetName) continue;
        const v = figure(d.assets[key]);
        if (v !== null) a[key] = v;
      }
      this.assets = a;
    }
    this.balance = figure(d.balance) ?? this.startBalance;
    this.peakEquity = figure(d.peakEquity) ?? this.startBalance;
    this.maxDrawdown = figure(d.maxDrawdown) ?? 0;
    this.maxDrawdownAbs = figure(d.maxDrawdownAbs) ?? 0;
    this.reached = moment(d.reached) ?? 0;
    this.editedAt = moment(d.editedAt);

    if (Array.isArray(d.equityCurve)) {
      let c = [];
      for (const e of d.equityCurve) {
        if (!Array.isArray(e)) continue;
        const t = moment(e[0]), v = figure(e[1]);
        if (t !== null && v !== null) c.push([t, v]);
      }
      while (c.length > MOST_EQUITY_POINTS) c = c.filter((_, i) => i % 2 === 0);
      this.equityCurve = c;
      if (c.length) this._lastSample = c[c.length - 1][0];
    }

    const saved = moment(d.time) || this.reached;
    const rows = Array.isArray(d.open) ? d.open : [];
    if (rows.length > MOST_RESTORED_OPEN) this.restoreLeft += rows.length - MOST_RESTORED_OPEN;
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
      if (!p.openTime) this._fresh.add(p);
      if (p.replay) this._queued = true;
      delete p.rearm;
      if (this.history && !(Array.isArray(p.hist) && p.hist.length)) p.hist = [fullRowOf(p, Math.max(p.walkedTo || 0, p.openTime || 0, saved), 0)];
    }
    let histRows = 0;
    for (const p of open) if (p.hist) histRows += p.hist.length;
    if (histRows > R.limits.histAll) {
      const keep = Math.max(R.limits.histLeast, Math.floor(R.limits.histAll / open.length));
      for (const p of open) if (p.hist && p.hist.length > keep) cutHistory(p, keep, false);
    }
    this.open = open;

    const prow = Array.isArray(d.pending) ? d.pending : [];
    if (prow.length > R.limits.pending) this.restoreLeft += prow.length - R.limits.pending;
    const pend = [];
    for (const r of prow.slice(0, R.limits.pending)) {
      const o = reviveRow(r, 'order');
      if (o && PENDING_WORDS.has(o.type)) pend.push(o);
    }
    this.pending = pend;

    const crow = Array.isArray(d.closed) ? d.closed : [];
    if (crow.length > MOST_RESTORED_CLOSED) this.closedLeft += crow.length - MOST_RESTORED_CLOSED;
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
      this.closedLeft += laterCount - MOST_LATER_CLOSED;
    }
    this.closed = closed;
    this.time = clock;
    this._fundedAt = saved > 0 ? saved : null;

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
    for (const l of [this.open, this.pending, this.closed, d.open, d.pending, d.closed]) seen(l);
    setTicketCounter(top);
    return this;
  }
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

function textOf(v, most) {
  if (typeof v === 'string') return v.length > most ? v.slice(0, most) : v;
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
  const out = [];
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
    out.push(row);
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
