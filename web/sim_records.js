// The records the simulated account is made of, shared by every file of the module `sim`: the
// trade records and the page-wide ticket counter, the words and limits the account speaks and keeps,
// and the rules by which values are read. Imports only the saved-value rules table, so the account's
// files stay one way: sim_records below sim_charges below sim_walk below sim_saved below sim.
import { SAVED_RULES } from './savedrules.js';

export const DAY = 86400;
export const R = SAVED_RULES;
export const MOST_FIGURE = R.figure.most;
export const MOST_MOMENT = R.moment.most;
export const MOST_DAY = R.day.most;

export const SIDE = Object.freeze({ BUY: 1, SELL: -1 });
export const PENDING = Object.freeze({ BUY_LIMIT: 'buy limit', SELL_LIMIT: 'sell limit', BUY_STOP: 'buy stop', SELL_STOP: 'sell stop' });
export const PENDING_WORDS = new Set(Object.values(PENDING));
export const ACCOUNT_CURRENCIES = Object.freeze(['USD', 'USDT', 'BTC', 'ETH']);
export const COIN_ACCOUNTS = Object.freeze(['BTC', 'ETH']);
export const COIN_QUOTES = Object.freeze(['BTC', 'ETH', 'BNB', 'TRX', 'XRP', 'DOT', 'SOL', 'DOGE']);

export const MOST_RESTORED_OPEN = R.limits.open;
export const MOST_RESTORED_CLOSED = R.limits.closed;
export const MOST_LATER_CLOSED = R.limits.laterClosed;
export const MOST_EQUITY_POINTS = R.limits.equityPoints;
export const MOST_TICKET = R.ticket.most;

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

export function dayNumber(v) {
  const n = figure(v);
  if (n === null) return null;
  const d = Math.trunc(n);
  return d >= R.day.least && d <= MOST_DAY ? d : null;
}

export function plainObject(v) {
  if (v === null || typeof v !== 'object' || Array.isArray(v)) return false;
  const p = Object.getPrototypeOf(v);
  return p === Object.prototype || p === null;
}

export const DEFUSED = R.keys.defused;
// Keys a revived row never takes: the prototype keys, and the conversion keys that a loader which
// forgot to defuse could otherwise let change how the row turns into text or a number.
export const SKIPPED_KEYS = new Set([...R.keys.never, ...R.keys.defused]);

export function tiny(x) { return Math.abs(x) < 1e-12 ? 0 : x; }

// floor(v) for a count of steps v worked out in doubles, with an allowance for the rounding of the
// product that made it: a few units in the last place of v (at least 1e-6), and never more than a
// quarter of a step, so 5e14 steps stay 5e14 and a size is never raised to the next step.
const STEP_ULPS = 4 * 2 ** -52;
export function floorSteps(v) {
  if (!Number.isFinite(v)) return v;
  const allowance = Math.min(0.25, Math.max(0.000001, Math.abs(v) * STEP_ULPS));
  return Math.floor(v + allowance);
}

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

export function isStopType(type) { return type === PENDING.BUY_STOP || type === PENDING.SELL_STOP; }

export function randomRun() {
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

export const EMPTY = Object.freeze([]);
