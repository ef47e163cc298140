// The chart's right-click menu, built for the price under the pointer and the trade under it, and
// the chart's full-screen switch. The menu itself is the toolbar's menu builder; the trading is the
// account's and the trading panel's. The menu's model (entriesFor) is pure and loads under node.
import { S, chart } from './state.js';
import { PENDING } from './sim.js';
import { moneyOf, lostOf, priceOf } from './money.js';
import { t, tf, language } from './i18n.js';
import { faNum } from './fmt.js';
import { toast } from './dom.js';
import { registerShellTexts } from './shell_fa.js';
import * as clock from './clock.js';
import * as trading from './trading.js';
import * as ticketui from './ticketui.js';
import * as market from './market.js';
import * as journalui from './journalui.js';
import * as sessions from './sessions.js';
import * as alerts from './alerts.js';
import * as toolbar from './toolbar.js';
import * as repaint from './repaint.js';
import { quietly, aloud } from './windows.js';

registerShellTexts();

const doc = globalThis.document;
const MINUS = '\u2212';
const TYPE_WORDS = { [PENDING.BUY_LIMIT]: 'Buy limit', [PENDING.SELL_LIMIT]: 'Sell limit', [PENDING.BUY_STOP]: 'Buy stop', [PENDING.SELL_STOP]: 'Sell stop' };

export function typeWords(type) { return t(TYPE_WORDS[type] || String(type)); }

export function grouped(n) { return faNum(String(Math.abs(Math.round(n))).replace(/\B(?=(\d{3})+(?!\d))/g, ',')); }

export function progressBar(p, bid, ask) {
  const sl = Number(p.sl) || 0, tp = Number(p.tp) || 0;
  if (!sl && !tp) return null;
  const buy = p.side > 0;
  const lo = buy ? (sl || p.open) : (tp || p.open);
  const hi = buy ? (tp || p.open) : (sl || p.open);
  const span = hi - lo;
  if (!(span > 0)) return null;
  const now = buy ? bid : ask;
  const pc = (v) => Math.max(0, Math.min(100, ((v - lo) / span) * 100));
  const a = pc(now), b = pc(p.open);
  return { fill: Math.abs(a - b), mark: Math.min(a, b) };
}

// The pending orders a price allows, in menu order: a buy stop above the ask (else a buy limit),
// then a sell limit above the bid (else a sell stop).
export function ordersAt(at, bid, ask) {
  return [at > ask ? PENDING.BUY_STOP : PENDING.BUY_LIMIT, at > bid ? PENDING.SELL_LIMIT : PENDING.SELL_STOP];
}

export function validStop(p, at, bid, ask) { return p.side > 0 ? at < bid : at > ask; }
export function validTarget(p, at, bid, ask) { return p.side > 0 ? at > bid : at < ask; }

export function canHalve(p, lotStep) { return p.lots >= 2 * lotStep - 1e-12; }

export function stopToEntryOffered(p, profit) {
  if (!(profit > 0)) return false;
  const sl = Number(p.sl) || 0;
  if (!sl) return true;
  return p.side > 0 ? sl < p.open : sl > p.open;
}

// ctx: {acc, inst, at (points or null), under ({item, kind} or null), inMain, lots, crypto, live, canAlert, act}
export function entriesFor(ctx) {
  const { acc, inst, at, lots } = ctx;
  const act = ctx.act || {};
  const money = (v) => moneyOf(v, acc);
  const px = (v) => priceOf(v, inst);
  const sizeSaid = (n) => (ctx.crypto ? faNum(String(n)) + (acc.baseCoin ? ' ' + acc.baseCoin : '') : tf('{n} lots', { n: faNum(Number(n).toFixed(2)) }));
  const out = [];
  const hasPrice = at != null;
  if (hasPrice) {
    const pts = at > acc.ask ? at - acc.ask : at - acc.bid;
    const value = Math.abs(pts) * acc.pointValue * lots;
    const sign = pts > 0 ? '+' : pts < 0 ? MINUS : '';
    out.push({ price: px(at), pts: '\u2066' + sign + grouped(pts) + ' ' + t('pts') + '\u2069', tone: pts >= 0 ? 'up' : 'down',
      note: tf('{where} · {money} on {lots}', { where: t(pts >= 0 ? 'above the market' : 'below the market'), money: money(value), lots: sizeSaid(lots) }) });
  }
  const under = ctx.under;
  const pos = under && acc.open.includes(under.item) ? under.item : null;
  const ord = !pos && under && acc.pending.includes(under.item) ? under.item : null;
  if (pos) {
    const profit = acc.profitOf(pos);
    const side = t(pos.side > 0 ? 'Buy' : 'Sell');
    out.push({ cap: tf('Your {side} {lots}', { side: side.toLowerCase(), lots: sizeSaid(pos.lots) }) });
    const bar = progressBar(pos, acc.bid, acc.ask);
    out.push({ card: true, side: pos.side > 0 ? 'buy' : 'sell', sideLabel: side, at: px(pos.open), pl: money(profit), tone: lostOf(profit, acc) ? 'down' : 'up', bar, none: t('no stop, no target') });
    out.push({ label: t('Close it'), icon: '✕', hint: money(profit), tone: lostOf(profit, acc) ? 'down' : 'up', onClick: () => act.close && act.close(pos) });
    if (canHalve(pos, acc.lotStep)) out.push({ label: t('Close half'), icon: '½', hint: sizeSaid(pos.lots / 2), onClick: () => act.half && act.half(pos) });
    if (stopToEntryOffered(pos, profit)) out.push({ label: t('Stop to entry'), icon: '⇥', hint: px(pos.open), onClick: () => act.breakEven && act.breakEven(pos) });
    if (!acc.isSpot) out.push({ label: t('Reverse'), icon: '⇄', hint: t(pos.side > 0 ? 'Sell' : 'Buy') + ' ' + sizeSaid(pos.lots), onClick: () => act.reverse && act.reverse(pos) });
    out.push({ label: t('Modify'), icon: '✎', onClick: () => act.modify && act.modify(pos) });
  } else if (ord) {
    out.push({ cap: t('The order here') });
    out.push({ card: true, side: ord.isBuy ? 'buy' : 'sell', sideLabel: typeWords(ord.type), at: px(ord.price), pl: sizeSaid(ord.lots), tone: '', bar: null, none: t('waiting for the price') });
    if (hasPrice && at !== ord.price) out.push({ label: t('Move here'), icon: '⇕', hint: px(at), onClick: () => act.moveOrder && act.moveOrder(ord, at) });
    out.push({ label: t('Cancel this order'), icon: '✕', tone: 'down', onClick: () => act.cancel && act.cancel(ord) });
  } else if (hasPrice) {
    out.push({ said: t('Nothing of yours at this price') });
  }
  if (hasPrice && ctx.inMain) {
    const row = [];
    if (pos) {
      if (validStop(pos, at, acc.bid, acc.ask)) row.push({ label: t('Stop loss'), tone: 'down', onClick: () => act.line && act.line(pos, 'sl', at) });
      if (validTarget(pos, at, acc.bid, acc.ask)) row.push({ label: t('Target'), tone: 'up', onClick: () => act.line && act.line(pos, 'tp', at) });
    }
    for (const type of ordersAt(at, acc.bid, acc.ask)) {
      if (row.length >= 2) break;
      row.push({ label: typeWords(type), tone: type.startsWith('buy') ? 'buy' : 'sell', onClick: () => act.place && act.place(type, at) });
    }
    out.push({ cap: t('At this price') });
    out.push({ row });
  }
  out.push({ cap: t('At the market now') });
  out.push({ row: [
    { label: t('Buy'), tone: 'buy', onClick: () => act.market && act.market(1) },
    { label: t('Sell'), tone: 'sell', onClick: () => act.market && act.market(-1) },
    { label: t('Order'), onClick: () => act.ticket && act.ticket() },
  ] });
  if (hasPrice && ctx.datesShown && ctx.canAlert) out.push({ label: tf('Telegram alert at {price}', { price: px(at) }), icon: '🔔', onClick: () => act.alert && act.alert(at) });
  if (ctx.live) out.push({ label: t('Similar moments in the past'), icon: '≈', onClick: () => act.similar && act.similar() });
  const open = acc.open.length, waiting = acc.pending.length;
  if (open || waiting) {
    out.push(null);
    if (open) {
      out.push({ label: t('Close all'), icon: '⊘', hint: tf('{n} open', { n: faNum(open) }), onClick: () => act.closeAll && act.closeAll(() => true) });
      let win = 0, lose = 0;
      for (const p of acc.open) { const v = acc.profitOf(p); if (v > 0) win++; else if (v < 0) lose++; }
      if (win && lose) {
        out.push({ label: t('Close winners'), icon: '⊘', tone: 'up', hint: faNum(win), onClick: () => act.closeAll && act.closeAll((p, v) => v > 0) });
        out.push({ label: t('Close losers'), icon: '⊘', tone: 'down', hint: faNum(lose), onClick: () => act.closeAll && act.closeAll((p, v) => v < 0) });
      }
    }
    if (waiting) out.push({ label: waiting === 1 ? t('Cancel the waiting order') : tf('Cancel {n} waiting orders', { n: faNum(waiting) }), icon: '✕', onClick: () => act.cancelAll && act.cancelAll() });
  }
  return out;
}

// ---- the page's part ----

const MOVING = 'The replay is still moving. Trade once it has landed.';

function mods() { return { clock, trading, ticketui }; }

async function ready(m) {
  if (m.clock.handsBusy()) { toast(t(MOVING), 0, 'refuse'); return false; }
  return true;
}

function actions(m) {
  const acc = S.acc;
  const render = () => m.trading.render();
  const guarded = (fn) => async (...a) => { if (!(await ready(m))) return; fn(...a); };
  return {
    close: guarded((p) => m.trading.closeOne(p.ticket)),
    half: guarded((p) => m.trading.closeHalf(p.ticket)),
    breakEven: guarded((p) => {
      const r = acc.breakEven(p);
      if (r && r.error) { toast(t(r.error), 0, 'refuse'); return; }
      render();
      toast(t('Stop moved to entry'));
    }),
    reverse: guarded(async (p) => {
      if (!acc.open.includes(p)) return;
      if (acc.liveGuard && acc.liveAt) { const no = acc.liveGuard(true); if (no) { toast(t(no), 8000, 'refuse'); return; } }
      if (S.live) S.live.quote();
      const lots = p.lots, side = -p.side;
      const r = acc.closePosition(p);
      if (r && r.error) { toast(t(r.error), 0, 'refuse'); render(); return; }
      const o = acc.market(side, lots);
      if (o && o.error) toast(t(o.error), 0, 'refuse');
      render();
      journalui.captureTradeShot(p, 'exit');
      try { sessions.autosave(); } catch (err) { quietly('chart menu', 'the run could not be kept after a reverse')(err); }
    }),
    modify: (p) => m.trading.openModify(p.ticket),
    moveOrder: guarded((o, at) => market.lineMoved(o, 'price', at)),
    cancel: guarded((o) => { acc.cancelOrder(o); render(); }),
    line: guarded((p, what, at) => market.lineMoved(p, what, at)),
    place: guarded((type, at) => placeAt(m, type, at)),
    market: guarded((side) => m.ticketui.trade(side)),
    ticket: () => m.ticketui.openOrderTicket(),
    alert: (at) => alerts.openAlert(S.inst.symbol, at * S.inst.point, S.inst.digits),
    // The similar-moments window is the one module the page loads on first use.
    similar: () => import('./similar.js').then((s) => s.openSimilar(lastPointer.x, lastPointer.y)).catch(aloud('similar', 'the similar-moments window did not load')),
    closeAll: guarded((f) => m.trading.closeAll(f)),
    cancelAll: guarded(() => { for (const o of [...acc.pending]) acc.cancelOrder(o); render(); }),
  };
}

function placeAt(m, type, at) {
  const acc = S.acc;
  const lots = m.ticketui.ticketLots();
  if (!(lots > 0)) { toast(t('Set a size for the order'), 0, 'refuse'); return; }
  const side = type.startsWith('buy') ? 1 : -1;
  const sl = m.ticketui.ticketSL(), tp = m.ticketui.ticketTP();
  const r = acc.placeOrder(type, lots, at, sl ? at - side * sl : 0, tp ? at + side * tp : 0, 0, { trail: m.ticketui.ticketTrail() });
  if (r && r.error) { toast(t(r.error), 0, 'refuse'); return; }
  const size = String(S.inst.group).toLowerCase() === 'crypto' ? faNum(String(lots * (acc.contract || 1))) + ' ' + (acc.baseCoin || '') : faNum(lots.toFixed(2));
  toast(tf('Order placed: {type} {lots} at {price}', { type: typeWords(type), lots: size, price: priceOf(at, S.inst) }));
  m.trading.render();
}

const lastPointer = { x: 0, y: 0 };

export async function openChartMenu(e) {
  const acc = S.acc, inst = S.inst;
  if (!acc || !inst) return;
  if (chart.drawings && chart.drawings.pending) return;
  const m = mods();
  const rect = chart.canvas.getBoundingClientRect();
  const x = e.clientX - rect.left, y = e.clientY - rect.top;
  lastPointer.x = x; lastPointer.y = y;
  const pane = chart.paneAt(y);
  const inMain = pane === chart.main && y >= chart.main.top && y <= chart.main.bottom;
  const at = inMain && acc.bid > 0 ? Math.round(chart.priceOfY(y)) : null;
  const under = chart.tradeUnder(x, y);
  let canAlert = false;
  canAlert = alerts.canAlert(inst.symbol);
  const entries = entriesFor({
    acc, inst, at, under, inMain, lots: m.ticketui.ticketLots() || 0, crypto: String(inst.group).toLowerCase() === 'crypto',
    live: !!S.live, datesShown: !S.blind, canAlert, act: actions(m),
  });
  toolbar.openMenuAt(e.clientX, e.clientY, entries);
}

export function toggleFull() {
  if (!doc) return;
  const on = doc.body.classList.toggle('chart-full');
  const b = doc.getElementById('btnFull');
  if (b) b.classList.toggle('on', on);
  repaint.chart();
}

function wire() {
  if (!doc || doc.__cvChartMenu) return;
  doc.__cvChartMenu = true;
  chart.onContextMenu = (e) => { openChartMenu(e).catch(aloud('chart menu', 'the chart menu could not open')); };
  const b = doc.getElementById('btnFull');
  if (b) {
    b.title = t('Full screen chart');
    b.addEventListener('click', () => toggleFull());
  }
}

if (doc) wire();
void language;
