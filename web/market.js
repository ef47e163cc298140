// The open market: which market opens at start, what opening another one does to the account, the
// drawings and the replay, the funding stamps of a perpetual, each market's kept drawings, the
// chart's line drags routed to the trading pieces, and the money and price forms every trading
// part uses. The carry-over of the account is plain logic over two instruments and an account.
import { Account } from './sim.js';
import { spreadFor, shownMoney, lostOf, unitOf, priceOf, storedOf } from './money.js';
import { S, chart, ctxChart, drawings } from './state.js';
import { api } from './data.js';
import { t, tf } from './i18n.js';
import { faNum, ltr } from './fmt.js';
import { $, toast } from './dom.js';
import * as keep from './keep.js';
import * as tz from './tz.js';
import { setWeekStart } from './replay.js';
import * as clock from './clock.js';
import * as live from './live.js';
import * as account from './account.js';
import * as ask from './ask.js';
import * as keptdrawings from './keptdrawings.js';
import * as shell from './shell.js';
import * as ticket from './ticket.js';
import * as ticketui from './ticketui.js';
import * as repaint from './repaint.js';
import * as proprun from './proprun.js';
import * as log from './log.js';
import { closeModals, hideEmpty, showEmpty, showUnreachable } from './windows.js';
import { sessionNotBack } from './challenge_hooks.js';
import { notKeptParts } from './sessions_names.js';

const LAST_MARKET = 'chart.market.v1';

const isCrypto = (inst) => String((inst && inst.group) || '').toLowerCase() === 'crypto';
const isPerp = (inst) => String((inst && inst.market) || '').toLowerCase() === 'perp';

// The old account counts only inside one book: crypto, or everything else as one.
export function sameBook(a, b) { return !!a && !!b && isCrypto(a) === isCrypto(b); }

export function carriedCurrency(old, oldInst, inst) {
  if (!old || !sameBook(oldInst, inst)) return '';
  const c = String(old.currency || '').toUpperCase();
  if ((c === 'BTC' || c === 'ETH') && isCrypto(inst) && !isPerp(inst)) return '';
  return c;
}

export function accountFor(inst, old, oldInst) {
  const counts = !!old && sameBook(oldInst, inst);
  const currency = carriedCurrency(old, oldInst, inst);
  const trial = new Account(inst, {});
  if (currency) trial.currency = currency;
  const carries = counts && (!old.currency || currency === String(old.currency).toUpperCase()) && trial.moneyName === old.moneyName;
  const o = {
    balance: trial.countsInCoin && !carries ? 1 : carries ? old.startBalance : 10000,
    leverage: counts ? old.leverage : isCrypto(inst) ? 10 : 100,
    spread: spreadFor(inst),
    commission: counts ? old.commissionPerLot : 0,
    swapLong: 0, swapShort: 0,
  };
  if (counts && Number.isFinite(old.stopOutLevel)) o.stopOut = old.stopOutLevel;
  if (counts && isCrypto(oldInst) && isCrypto(inst) && isPerp(oldInst) === isPerp(inst)) { o.feeMaker = old.feeMaker; o.feeTaker = old.feeTaker; }
  const acc = new Account(inst, o);
  if (currency) acc.currency = currency;
  acc.reset();
  return { acc, carried: carries };
}

// Where a position's stop or target may sit now: a stop under the bid for a buy, over the ask for a
// sell; a target the other way round.
export function levelRefused(p, what, at, bid, ask) {
  if (what === 'sl') return (p.side > 0 ? at >= bid : at <= ask) ? 'A stop cannot sit on that side of the price' : '';
  if (what === 'tp') return (p.side > 0 ? at <= bid : at >= ask) ? 'A target cannot sit on that side of the price' : '';
  return '';
}

// ---- the money and price forms ----

export function defaultSpread(inst) { return spreadFor(inst); }
export function money(v) { return shownMoney(v, S.acc); }
export function lost(v) { return lostOf(v, S.acc); }
export function accountUnit() { return unitOf(S.acc, S.inst); }
export function price(stored) { return priceOf(stored, S.inst); }
export function toStored(p) { return storedOf(p, S.inst); }

// ---- the kept drawings ----

const keeper = keptdrawings.makeKeeper({
  store: { get: (k) => keep.get(k), set: (k, v) => keep.set(k, v) },
  server: {
    read: () => api.doc('drawings').then((a) => (a && typeof a === 'object' && 'value' in a ? a.value : a)),
    write: (value) => api.setDoc('drawings', value),
  },
  onRelaid: () => { if (S.inst && keeper.hasBase(S.inst.symbol)) keepOpenMarket(); },
});
export function keptDrawingsFor(symbol) { return keeper.keptFor(symbol); }
export function hasKeptDrawings(symbol) { return keeper.hasKept(symbol); }
export function keepDrawingsFor(symbol, items) { return keeper.keepFor(symbol, items); }
export function keepOpenMarket() {
  if (!S.inst || S.drawingsFromRun || S.drawingsPending) return;
  const mine = drawings.serialise();
  const kept = keeper.keepFor(S.inst.symbol, mine);
  if (!keptdrawings.same(kept, mine) && !drawings.pending && !chart._drag) {
    drawings.restore(kept, { keep: true });
    repaint.chart();
  }
}
export async function sendDrawingsNow() { keepOpenMarket(); return keeper.sendNow(); }
export async function pullDrawings() { return keeper.pull(); }
if (globalThis.addEventListener) {
  globalThis.addEventListener('storage', (e) => { if (e.key === keptdrawings.KEY && S.inst && keeper.hasBase(S.inst.symbol)) keepOpenMarket(); });
}

// ---- opening a market ----

// Under a running prop challenge the market may change only to one where the exam carries on:
// nothing open, history at the replay's moment, an account counted in dollars. A refusal is said
// and answers true; picking the same market with trades open is refused silently.
function propRefuses(prop, inst, symbol) {
  const acc = S.acc;
  const say = (text) => { toast(text, 6000, 'refuse'); return true; };
  if (S.inst.symbol === symbol) return acc.open.length + acc.pending.length > 0;
  if (acc.open.length) return say(t('A challenge is running. Close your open trades first, then change the market.'));
  const name = ltr(symbol);
  if (!(inst.bars > 0) || !(S.now >= inst.first && S.now <= inst.last)) return say(tf('A challenge is running, and {name} has no history at the moment it stands at.', { name }));
  const trial = accountFor(inst, acc, S.inst).acc;
  if (trial.inCoin || trial.countsInCoin || trial.keptInQuote) return say(tf('A challenge is running, and it is counted in dollars. {name} is not.', { name }));
  return false;
}

export async function selectSymbol(symbol, { quiet } = {}) {
  const inst = (S.instruments || []).find((r) => r.symbol === symbol);
  if (!inst) return;
  if (S.challenge) { toast(t('A shared challenge is being played. Play it to its end first.'), 6000, 'refuse'); return; }
  const prop = proprun.current();
  const underProp = !!(prop && prop.running() && S.acc && S.inst);
  if (underProp && propRefuses(prop, inst, symbol)) return;
  if (!quiet && sessionNotBack()) return;
  const oldInst = S.inst, oldAcc = S.acc;
  if (!quiet && oldAcc && oldInst) {
    // The autosave keeps only the run on the chart, so a new market's account replaces it: closed
    // trades no saved run holds are lost with the old account, and the person is asked as for open
    // ones. A running prop challenge carries its exam across instead.
    const lost = await notKept(oldAcc);
    const open = lost.open, unsaved = underProp ? 0 : lost.closed;
    if (open || unsaved > 0) {
      const ok = await askChangeMarket(open, unsaved, oldInst.symbol, symbol);
      if (!ok) return;
    }
  }
  clock.pause();
  live.stopLive();
  clock.newMarket();
  S.crossDay = null; S.coinDay = null;
  // The exam carries across the switch: its balances, the replay's moment, the terms and its state.
  const exam = underProp && prop.running() && oldAcc
    ? { start: oldAcc.startBalance, balance: oldAcc.balance, now: S.now, leverage: oldAcc.leverage, commission: oldAcc.commissionPerLot, state: prop.save() }
    : null;
  const serialised = drawings.serialise();
  const leaving = !!S.inst && S.inst.symbol !== symbol;
  const again = !!S.inst && S.inst.symbol === symbol;
  if (leaving && !S.drawingsFromRun && !S.drawingsPending) keepDrawingsFor(S.inst.symbol, serialised);
  drawings.clear();
  const shown = again && !S.drawingsPending ? serialised : keptDrawingsFor(symbol);
  S.drawingsPending = false;
  if (leaving) S.drawingsFromRun = false;
  if (shown.length) drawings.restore(shown);
  S.inst = inst;
  // A blind challenge or a review must not give away which market it was on.
  if (!((S.blind && S.challenge) || S.review)) keep.set(LAST_MARKET, symbol);
  setWeekStart(!!inst.direct);
  tz.applyCut(inst);
  chart.digits = ctxChart.digits = inst.digits ?? 5;
  chart.point = ctxChart.point = inst.point ?? 0.00001;
  const made = accountFor(inst, oldAcc, oldInst);
  S.acc = made.acc;
  const examBalances = (a) => {
    a.balance = exam.balance;
    a.peakEquity = Math.max(exam.balance, exam.start);
  };
  if (exam) {
    made.acc.configure({ balance: exam.start, leverage: exam.leverage, commission: exam.commission });
    made.acc.reset();
    examBalances(made.acc);
    prop.restore(exam.state).catch((err) => log.failed('market', 'the prop challenge could not be carried to the new market', err));
  }
  const tkPrice = $('#tkPrice');
  if (tkPrice) tkPrice.step = String(inst.point ?? 0.00001);
  ticketui.dressTicket();
  loadFunding(inst, made.acc);
  const name = $('#symbolName');
  if (name) { name.textContent = symbol; name.setAttribute('data-raw', ''); }
  const head = $('#chartHead');
  if (head) { head.querySelector('.headsym').textContent = symbol; head.querySelector('.headname').textContent = inst.name || ''; }
  clock.forgetMarket();
  repaint.panel();
  closeModals();
  if (!quiet && !made.carried && !exam && made.acc.keptInQuote && !made.acc.countsInCoin) {
    toast(tf('This account is kept in {ccy} and starts with {n} {ccy}. Change the balance in the account settings.', { ccy: made.acc.settleAsset, n: String(made.acc.startBalance).replace(/\B(?=(\d{3})+(?!\d))/g, ',') }), 9000);
  }
  if (!(inst.bars > 0)) {
    if (S.historyUnplugged) showUnreachable();
    else showEmpty(inst.offered ? tf('{name} has not been downloaded yet.', { name: inst.name || symbol }) : tf('{name} is not available yet. It will appear here once it has been added.', { name: inst.name || symbol }));
    return;
  }
  hideEmpty();
  // A market read from the web host opens straight into Live at its latest minute.
  const fromHost = live.liveOnly(inst);
  const at = exam ? exam.now : fromHost ? inst.last : Math.round(inst.first + (inst.last - inst.first) * 0.66);
  try {
    // A quiet switch belongs to a caller that lays its own account on the new market and keeps it.
    const moved = await clock.seek(at, { carried: !!exam, quiet: !!quiet });
    if (exam) {
      if (S.acc === made.acc) { examBalances(made.acc); chart.draw(); repaint.panel(); }
    } else if (fromHost && moved !== false) await live.goLive({ seeked: true });
  } catch (err) {
    // The header, the account and the drawings are the new market's already: the candles of the
    // one before must not stay under them.
    if (S.inst === inst) notOpened(inst, err);
    if (!(err && (err.refused || err.busy))) throw err;
  } finally {
    chart.waiting = false;
    live.drawLive();
  }
}

const NOT_LISTED = 'The program does not have this market. Pick another one.';
const TURNED_DOWN = 'The program turned this market\'s candles down. Pick the market again.';

// What the chart shows when a market's candles did not come: none of the market before, and why.
function notOpened(inst, err) {
  S.m1 = null; S.m1i = 0; S.hist = []; S.forming = null;
  repaint.panel();
  if (err && err.refused) { showEmpty(account.serverPhrase(err)); return; }
  const name = inst.name || inst.symbol;
  const title = tf('{name} could not be opened just now', { name });
  // The program answered and turned the candles down: its sentence, not a silence.
  if (err && err.answered && !err.busy) {
    showEmpty(err.status === 404 ? t(NOT_LISTED) : account.saidOrElse(err, TURNED_DOWN), { title });
    log.failed('market', 'the program turned the candles of the market down', err);
    return;
  }
  showEmpty(t(err && err.busy ? err.message : 'The program did not answer in time. Pick the market again.'), { title });
  if (err && err.busy) log.failed('market', 'the candles of the market did not come', err);
}

// The picker's pick: the market already open with its minutes only closes the windows. A market
// whose candles did not come is said on the chart itself.
export async function pickMarket(symbol) {
  if (S.inst && S.inst.symbol === symbol && S.m1 && S.m1.n > 0) { closeModals(); return; }
  try {
    await selectSymbol(symbol);
  } catch (err) {
    log.failed('market', 'the picked market could not be opened', err);
  }
}

// Trades and orders no saved run holds, open and closed apart (sessions_names.notKeptParts). An
// unreadable journal or run list counts every trade it would have cleared, so nothing is dropped
// unasked.
function notKept(acc) {
  return notKeptParts(acc, api.journalLacks, (err) => log.failed('market', 'the saved runs could not be read to count what a market change drops', err), api.sessions);
}

function changeBody(open, unsaved, from) {
  if (!unsaved) {
    return open === 1 ? tf('The open trade or order on {sym} is dropped when the market changes. It is not kept anywhere.', { sym: from })
      : tf('{n} open trades and orders on {sym} are dropped when the market changes. They are not kept anywhere.', { n: faNum(open), sym: from });
  }
  const n = open + unsaved;
  return n === 1 ? tf('The trade on {sym} is in no saved run, and it goes when the market changes. Save the run first to keep it.', { sym: from })
    : tf('{n} trades and orders on {sym} are in no saved run, and they go when the market changes. Save the run first to keep them.', { n: faNum(n), sym: from });
}

// The button names what goes: one trade is "it", several are "them".
function dropWords(n, to) {
  if (S.blind) return t(n === 1 ? 'Drop it and change the market' : 'Drop them and change the market');
  return tf(n === 1 ? 'Drop it and open {sym}' : 'Drop them and open {sym}', { sym: to });
}

async function askChangeMarket(open, unsaved, from, to) {
  const said = { title: t('Change the market?'), body: changeBody(open, unsaved, from),
    ok: dropWords(open + unsaved, to), cancel: tf('Stay on {sym}', { sym: from }), danger: true };
  try {
    return (await ask.confirm(said)) === true;
  } catch (err) {
    log.error('market', 'the question about open trades could not be shown', err);
  }
  return globalThis.confirm ? globalThis.confirm(said.title + '\n' + said.body) : true;
}

function loadFunding(inst, acc) {
  acc.setFunding([]);
  S.fundingKnown = false;
  if (String(inst.market || '').toLowerCase() !== 'perp') return;
  api.funding(inst.symbol).then((answer) => {
    if (S.acc !== acc || !S.inst || S.inst.symbol !== inst.symbol) return;
    const list = Array.isArray(answer) ? answer : Array.isArray(answer && answer.stamps) ? answer.stamps : Array.isArray(answer && answer.funding) ? answer.funding : [];
    S.fundingKnown = acc.setFunding(list) > 0;
    repaint.panel();
  }).catch((err) => {
    S.fundingKnown = false;
    log.warn('market', 'the funding stamps did not arrive', { symbol: inst.symbol, message: String(err && err.message || err) });
  });
}

// Among the markets with stored bars: the last one opened, else EURUSD, else the first.
export function openingMarket() {
  const withBars = (S.instruments || []).filter((r) => r.bars > 0);
  const last = keep.get(LAST_MARKET);
  return withBars.find((r) => r.symbol === last) || withBars.find((r) => r.symbol === 'EURUSD') || withBars[0];
}

// The open market's row stays the same object across a new list, with the new list's facts: a
// switch or a Live run in flight knows its market by that object, and a list asked for meanwhile
// (the offered list at start, a finished download) must not make it a stranger.
export function adoptInstruments(answer) {
  const list = Array.isArray(answer && answer.instruments) ? answer.instruments : [];
  const held = S.inst;
  const i = held ? list.findIndex((r) => r && r.symbol === held.symbol) : -1;
  if (i >= 0 && list[i] !== held) list[i] = Object.assign(held, list[i]);
  S.instruments = list;
  shell.sync();
}

// ---- the chart's line drags ----

export function lineMoved(item, what, value) {
  const acc = S.acc;
  if (!acc || !S.inst) return;
  const at = Math.round(Number(value));
  const cx = String(S.inst.group || '').toLowerCase() === 'crypto';
  if (what === 'planSL' || what === 'planTP' || what === 'planEntry') {
    if (cx) {
      if (what === 'planEntry') { const f = $('#cxPrice'); if (f) f.value = price(at); }
      else {
        const ref = ticketRef();
        if (!(ref > 0)) return;
        if (!S.cxExit) { S.cxExit = true; const sw = $('#cxExitOn'); if (sw) sw.checked = true; }
        const f = $(what === 'planSL' ? '#cxSL' : '#cxTP');
        if (f) {
          if (S.cxExitUnit === 'price') f.value = price(at);
          else {
            let pct = (Math.abs(at - ref) / ref) * 100;
            if (S.cxExitUnit === 'roi') pct *= Math.max(1, acc.leverage);
            f.value = pct.toFixed(2);
          }
        }
      }
      ticket.cxChanged();
      return;
    }
    if (what === 'planEntry') {
      const f = $('#tkPrice');
      if (f) f.value = price(at);
      S.priceTyped = true;
      ticketui.ticketChanged();
    } else ticketui.planMoved(what === 'planSL' ? 'sl' : 'tp', at);
    return;
  }
  if (what === 'price') {
    const r = acc.moveOrder(item, at);
    if (r && r.error) toast(t(r.error), 0, 'refuse');
    repaint.panel();
    return;
  }
  if (what === 'sl' || what === 'tp') {
    if (!acc.open.includes(item)) return;
    const no = levelRefused(item, what, at, acc.bid, acc.ask);
    if (no) toast(t(no), 0, 'refuse');
    else {
      const r = acc.modify(item, what === 'sl' ? { sl: at } : { tp: at });
      if (r && r.error) toast(t(r.error), 0, 'refuse');
    }
    repaint.panel();
  }
}

function ticketRef() {
  const acc = S.acc;
  if (!acc) return 0;
  if (S.orderKind !== 'market') { const v = Number($('#cxPrice')?.value); if (v > 0) return Math.round(v / S.inst.point); }
  return S.planSide > 0 ? acc.ask : acc.bid;
}
