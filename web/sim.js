// The practice account traded against the replay: money in one or more assets, positions, pending
// orders, closed trades, and the figures the trading panel shows. The walk through each replayed
// minute is sim_walk.js, swap, funding and the statistics sim_charges.js, the saved form
// sim_saved.js, the records they share sim_records.js: functions of the account that `Account`
// answers for under the same names, so every caller keeps to this one module.
//
// Plain logic over numbers with no page dependencies, so the back-test runner, the laboratory and the
// challenge code make accounts of their own and node --test loads it as it is. Prices are whole
// points, sizes lots, money the account's settle asset, times Unix seconds. No operation throws for
// what a person types or what a saved run holds: refusals come back as {error, why?, vals?}.
//
// One timeline: stepping back never undoes trades. Each position keeps a level history, so the account
// can stand at any walked minute, and hand changes made in the past are queued to replay when the walk
// passes them again.
import { SAID, PENDING, PENDING_WORDS, COIN_ACCOUNTS, COIN_QUOTES, figure, tiny, floorSteps, randomRun, Position, PendingOrder } from './sim_records.js';
import * as simWalk from './sim_walk.js';
import * as simCharges from './sim_charges.js';
import * as simSaved from './sim_saved.js';
import { LevelHistory, boundHistory, copyChange } from './sim_walk.js';

export {
  SIDE, PENDING, ACCOUNT_CURRENCIES, COIN_ACCOUNTS, COIN_QUOTES, MOST_RESTORED_OPEN, MOST_RESTORED_CLOSED, MOST_LATER_CLOSED,
  MOST_EQUITY_POINTS, MOST_TICKET, SAID, figure, moment, resetTickets, ticketCounter, setTicketCounter, Position, PendingOrder,
} from './sim_records.js';
export { newYorkSummer, rolloverDay, nightsBetween, nightsHeld, foldCharges, statsOf } from './sim_charges.js';
export { LevelHistory } from './sim_walk.js';
export { reviveRow, defuse } from './sim_saved.js';

function typicalSpreadOf(inst) {
  const g = String(inst.group ?? '').toLowerCase();
  if (g === 'forex') {
    const d = Number(inst.digits);
    return d === 3 || (!(d > 0) && Math.abs(Number(inst.point) - 0.001) < 1e-12) ? 15 : 12;
  }
  return { metals: 250, indices: 2500, energy: 40, crypto: 1 }[g] ?? 10;
}

function bareSymbol(s) { return String(s ?? '').toUpperCase().replace(/\..*$/, ''); }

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

  // Sizes are snapped down to the lot step with an allowance of a few units in the last place (see
  // floorSteps): an absolute one is smaller than the spacing of doubles once lots x k passes about
  // 2^33, so 1101.328157 would lose its last step, and one growing with the size passes a whole
  // step from about 5e14 steps, so 5000000 coins would become 5000000.00000001.
  snapLots(n) {
    if (typeof n !== 'number' || !Number.isFinite(n) || n <= 0) return 0;
    return this._floorLots(n);
  }
  _floorLots(n) {
    const k = Math.round(1 / this.lotStep);
    return floorSteps(n * k) / k;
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

  _laterRows(t, inWalk) { return simWalk._laterRows(this, t, inWalk); }

  _sortedIndex() { return simWalk._sortedIndex(this); }

  closedAfter(t) { return simWalk.closedAfter(this, t); }

  _worthAt(r, bid, ask, t) { return simWalk._worthAt(this, r, bid, ask, t); }

  _correction(bid, ask) { return simWalk._correction(this, bid, ask); }

  get balanceNow() { return simWalk.balanceNow(this); }
  floatingNowAt(bid, ask) { return simWalk.floatingNowAt(this, bid, ask); }
  equityNowAt(bid, ask) { return simWalk.equityNowAt(this, bid, ask); }
  get equity() { return simWalk.equity(this); }
  get margin() { return simWalk.margin(this); }
  get freeMargin() { return simWalk.freeMargin(this); }
  get marginLevel() { return simWalk.marginLevel(this); }

  _absentWalk(p, t) { return simWalk._absentWalk(this, p, t); }
  _unbornWalk(p, t) { return simWalk._unbornWalk(this, p, t); }

  _sums(bid, ask, t, later, walk, crossOnly) { return simWalk._sums(this, bid, ask, t, later, walk, crossOnly); }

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

  // Whether money moves only when a trade opens or closes (no holdings, funding, coins, isolated
  // margin or swaps), which a walk that asks the account only there needs: null when it moves
  // between trades, else whether a result's conversion to the account's money moves with the price.
  walkedBetweenTrades() {
    if (this._isSpot || this._isPerp || this._crypto || this.isolated || this.swapLong || this.swapShort) return null;
    return { priceConverted: !!(this._kiq || this._ownCoin || (this._usdBase && !this._qid)) };
  }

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
    if (this.history) {
      p.hist = new LevelHistory();
      p.hist.pushFull(t, p, 0);
    }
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
      if (!p.hist) p.hist = new LevelHistory();
      p.hist.pushFull(at, p, copyChange(ch));
      boundHistory(p);
    }
  }

  _applyQueue(p, upTo, strict) { return simWalk._applyQueue(this, p, upTo, strict); }

  _rewind(p, t) { return simWalk._rewind(this, p, t); }

  levelsNow(p) { return simWalk.levelsNow(this, p); }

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

  closeAll(filter, reason = 'manual') {
    const out = [];
    for (const p of this.open.slice()) {
      if (this.opensLater(p)) continue;
      if (typeof filter === 'function' && !filter(p, this.profitOf(p))) continue;
      const r = this.closePosition(p, null, reason);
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
    // floored with the same small allowance: 1000 x 2.9% over 100 points is 28.999999999999996
    // hundredths in doubles, and must give 0.29, never more than the risk asked
    return Math.max(0.01, floorSteps(((this.balanceNow * percent) / 100 / perLot) * 100) / 100);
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
    this._idleSkip = 0;
    this._idleMiss = 0;
    this._swapDirty = true;
    this._swapDone = null;
    this._fundDirty = true;
    this.lowBid = 0;
    this.highAsk = 0;
    return this;
  }

  // ---- charges ----

  swapAt(p, t) { return simCharges.swapAt(this, p, t); }

  _charge(p, t, amount) { return simCharges._charge(this, p, t, amount); }

  _boundCharges() { return simCharges._boundCharges(this); }

  _chargeSwap(t) { return simCharges._chargeSwap(this, t); }

  _chargeFunding(t) { return simCharges._chargeFunding(this, t); }

  // ---- the walk ----

  _barSpread(bar) { return simWalk._barSpread(this, bar); }

  quoteFrom(bar, ticks) { return simWalk.quoteFrom(this, bar, ticks); }

  _sample(t, force, eq) { return simWalk._sample(this, t, force, eq); }

  _trail(p, q, moveBest) { return simWalk._trail(this, p, q, moveBest); }

  step(bar, ticks) { return simWalk.step(this, bar, ticks); }

  _endWalk(bar, ticks, useTicks, n, spread, replayed, t, event) { return simWalk._endWalk(this, bar, ticks, useTicks, n, spread, replayed, t, event); }

  _idleWalk(t, n) { return simWalk._idleWalk(this, t, n); }

  _buildGroup(t) { return simWalk._buildGroup(this, t); }

  _settleQuiet(j, i) { return simWalk._settleQuiet(this, j, i); }

  _buildAgg(t) { return simWalk._buildAgg(this, t); }

  _agg_(t) { return simWalk._agg_(this, t); }

  _cAt(q, c) { return simWalk._cAt(this, q, c); }

  _equityFast(b, a, t) { return simWalk._equityFast(this, b, a, t); }

  _levelWalk(bid, ask, t, later) { return simWalk._levelWalk(this, bid, ask, t, later); }

  _stopOutDue(t, edited, later) { return simWalk._stopOutDue(this, t, edited, later); }

  _excursion(p, q) { return simWalk._excursion(this, p, q); }

  _lowWatch(b, a, t, i, replayed, useTicks, prevBid, prevAsk, bar, spread) { return simWalk._lowWatch(this, b, a, t, i, replayed, useTicks, prevBid, prevAsk, bar, spread); }

  _checkPending(b, a, t, first, later, ticks, i, live) { return simWalk._checkPending(this, b, a, t, first, later, ticks, i, live); }

  liveQuote(bid, ask, gap) { return simWalk.liveQuote(this, bid, ask, gap); }

  // ---- statistics ----

  closedPositions() { return simCharges.closedPositions(this); }

  stats() { return simCharges.stats(this); }

  // ---- the saved form ----

  serialise(o) { return simSaved.serialise(this, o); }

  lockedReason(data) { return simSaved.lockedReason(this, data); }

  restore(data, o) { return simSaved.restore(this, data, o); }
}
