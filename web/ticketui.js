// The order ticket: the one trade action every Buy and Sell goes through, the sizes and distances in
// force, the planned stop and target lines on the chart, and the ticket's own controls.
import { S, chart } from './state.js';
import { t, tf, plural } from './i18n.js';
import { $, $$, toast } from './dom.js';
import { faNum } from './fmt.js';
import * as keep from './keep.js';
import * as clock from './clock.js';
import * as sessions from './sessions.js';
import { moneyOf, shownMoney, priceOf, sizeTextOf, unitOf } from './money.js';
import * as ticket from './ticket.js';
import { ticketSL, ticketTP, ticketLots, marginNeeds, conversionMissing, planEntry, setOrderKind, trade, tooSmallForRisk, unconverted } from './ticket.js';
import * as journalui from './journalui.js';
import * as repaint from './repaint.js';
import { declare } from './hooks.js';

// The trade and the sizes in force live with the ticket; the page reaches them here too.
export { _forgetPress, ticketSL, ticketTP, ticketTrail, ticketLots, marginNeeds, conversionMissing, planEntry, setOrderKind, trade } from './ticket.js';

// Calls up the graph, filled in by the start-up: opening another market (the spot/perpetual
// switch) and the panel's close-all.
const up = declare('ticketui', { pickMarket: () => false, closeAll: () => 0 });

const R_KEY = 'ctarew';
const money = (v) => shownMoney(v, S.acc);
const price = (v) => priceOf(v, S.inst);
const isCrypto = () => !!S.inst && String(S.inst.group || '').toLowerCase() === 'crypto';
const num = (el) => { const v = Number(String(el ? el.value : '').trim()); return Number.isFinite(v) ? v : 0; };

{
  const r = Number(keep.get(R_KEY));
  if (r >= 0 && r <= 99 && keep.get(R_KEY) != null) S.planR = r;
}








// ---- the plan ----

export function linesPlaced() { return !!(S.linesOn && S.plan); }


export function planTargetForR(plan) {
  const e = planEntry();
  if (!e || !plan || !(plan.sl > 0) || !(S.planR > 0)) return 0;
  return Math.round(e + S.planSide * S.planR * Math.abs(e - plan.sl));
}

function sideOfStop(sl) {
  const acc = S.acc;
  if (S.orderKind !== 'market') {
    const e = planEntry();
    if (!e || sl === e) return S.planSide;
    return sl < e ? 1 : -1;
  }
  if (sl < acc.bid) return 1;
  if (sl > acc.ask) return -1;
  return S.planSide;
}

export function rememberR() { keep.set(R_KEY, String(S.planR)); }

export function seedStopDistance() {
  const bars = chart.all || [];
  if (bars.length) {
    const last = bars.slice(-14);
    const mean = last.reduce((a, b) => a + (b.h - b.l), 0) / last.length;
    return Math.max(10, Math.round(mean));
  }
  const m = S.m1;
  if (!m || !m.n) return 0;
  const end = Math.min(m.n, S.m1i + 30);
  let sum = 0, n = 0;
  for (let i = S.m1i; i < end; i++) { sum += m.h[i] - m.l[i]; n++; }
  return n ? Math.max(10, Math.round((4 * sum) / n)) : 0;
}

export function placeLines({ points } = {}) {
  const acc = S.acc;
  if (!acc || !(acc.bid > 0) || isCrypto()) return false;
  useRiskSizing();
  const dist = points > 0 ? points : num($('#tkSL')) > 0 ? Math.round(num($('#tkSL'))) : seedStopDistance();
  if (!(dist > 0)) { toast(t('Type a stop distance in the ticket first; there is no candle behind the clock to size one from.'), 0, 'refuse'); return false; }
  if (S.orderKind !== 'market' && !(num($('#tkPrice')) > 0)) { const f = $('#tkPrice'); if (f) f.value = price(acc.bid); }
  const ref = S.orderKind !== 'market' ? planEntry() : S.planSide > 0 ? acc.ask : acc.bid;
  const plan = { sl: ref - S.planSide * dist, tp: 0, entry: S.orderKind !== 'market' ? ref : 0, at: ref, pts: dist };
  S.plan = plan;
  S.linesOn = true;
  plan.tp = planTargetForR(plan);
  ticketChanged();
  return true;
}

export function takeLinesOff() {
  if (S.plan) {
    const sl = $('#tkSL'), tp = $('#tkTP');
    const d = S.plan.pts || Math.round(Math.abs(planEntry() - S.plan.sl));
    if (sl) sl.value = String(d);
    if (tp && S.planR > 0) tp.value = String(Math.round(d * S.planR));
  }
  S.plan = null;
  S.linesOn = false;
  ticketChanged();
}

export function planMoved(which, at) {
  const plan = S.plan;
  if (!plan) return false;
  const e = planEntry();
  if (which === 'sl') {
    plan.sl = Math.round(at);
    S.planSide = sideOfStop(plan.sl);
    plan.pts = Math.max(1, Math.round(Math.abs(e - plan.sl)));
    plan.tp = planTargetForR(plan);
  } else if (which === 'tp') {
    const v = Math.round(at);
    if ((plan.sl < e && v <= e) || (plan.sl > e && v >= e)) {
      toast(t('A target sits on the other side of the entry from the stop.'), 0, 'refuse');
      ticketChanged();
      return false;
    }
    plan.tp = v;
    const d = Math.abs(e - plan.sl);
    if (d > 0) S.planR = Math.abs(v - e) / d;
    rememberR();
  }
  ticketChanged();
  return true;
}

function settlePlan() {
  const plan = S.plan;
  if (!plan || !S.linesOn) return;
  const e = planEntry();
  if (S.orderKind !== 'market' && plan.entry && e && e !== plan.entry) {
    const d = e - plan.entry;
    plan.sl += d;
    if (plan.tp) plan.tp += d;
    plan.entry = e;
  }
  const side = sideOfStop(plan.sl);
  if (side !== S.planSide) { S.planSide = side; plan.tp = planTargetForR(plan); }
  if (plan.tp && ((plan.sl < e && plan.tp <= e) || (plan.sl > e && plan.tp >= e))) plan.tp = 0;
  const active = globalThis.document ? document.activeElement : null;
  const sl = $('#tkSL'), tp = $('#tkTP');
  if (sl && active !== sl) sl.value = String(Math.max(1, Math.round(Math.abs(plan.sl - e))));
  if (tp && active !== tp) tp.value = plan.tp ? String(Math.max(1, Math.round(Math.abs(plan.tp - e)))) : '';
}

export function chartPlan() {
  if (isCrypto()) return ticket.cryptoPlanForChart();
  const plan = S.plan;
  if (!plan || !S.linesOn || !S.acc) return null;
  const acc = S.acc;
  const e = planEntry();
  const side = S.planSide;
  const slDist = Math.round(Math.abs(e - plan.sl));
  const pending = S.orderKind !== 'market';
  const typeAt = (p) => (side > 0 ? (p > acc.ask ? 'BUY STOP' : 'BUY LIMIT') : (p > acc.bid ? 'SELL LIMIT' : 'SELL STOP'));
  return {
    entry: e, showEntry: pending, side, sl: plan.sl, tp: plan.tp,
    sayTarget: (dist) => `TP ${Math.round(dist)} ${t('pts')}` + (slDist ? ` · ${(dist / slDist).toFixed(1)}R` : ''),
    sayEntry: (v) => `${t(typeAt(v))} ${price(v)}`,
    sayStop: (dist) => {
      let s = `SL ${Math.round(dist)} ${t('pts')}`;
      const lots = S.sizeMode === 'risk' ? ticketLots() : 0;
      if (lots > 0) s += ` · ${sizeTextOf(lots, acc, S.inst)} · −${moneyOf(dist * acc.pointValue * lots + acc.commissionPerLot * lots, acc)} ${unitOf(acc, S.inst)}`;
      return s;
    },
  };
}

// ---- the ticket's own lines ----

function riskLine() {
  const el = $('#tkRiskLine');
  const acc = S.acc;
  if (!el || !acc || isCrypto()) return;
  let s = '', over = false;
  const lots = ticketLots();
  const sl = ticketSL();
  const spread = Math.max(0, acc.ask - acc.bid);
  const small = tooSmallForRisk(acc);
  if (unconverted(acc)) { s = conversionMissing(); over = true; }
  else if (S.orderKind === 'market' && sl > 0 && sl <= spread) { s = t('That stop is inside the spread. Set it further from the price than the spread is wide.'); over = true; }
  else if (small) { s = small; over = true; }
  else if (lots > 0 && marginNeeds(lots) > acc.freeMargin) {
    s = tf(S.sizeMode === 'risk' ? '{n} lots needs {needs} margin and you have {free}. The stop is too close for this risk.' : '{n} lots needs {needs} margin and you have {free}. Ask for a smaller size.', { n: lots.toFixed(2), needs: money(marginNeeds(lots)), free: money(acc.freeMargin) });
    over = true;
  } else if (!(sl > 0) || !(lots > 0)) s = lots > 0 ? tf('Volume {n} lots', { n: lots.toFixed(2) }) : '';
  else {
    const loss = sl * acc.pointValue * lots + acc.commissionPerLot * lots;
    const share = acc.balanceNow > 0 ? ((loss / acc.balanceNow) * 100).toFixed(2) + '%' : '—';
    s = tf('{n} lots · risking {money} ({pct})', { n: lots.toFixed(2), money: money(loss), pct: share });
    if (String(S.inst.group || '').toLowerCase() !== 'forex') s += tf(' · the stop is {dist} away on the price', { dist: price(sl) });
  }
  if (el.textContent !== s) el.textContent = s;
  el.classList.toggle('over', over);
}

export function ticketChanged() {
  settlePlan();
  const lb = $('#tkLines');
  if (lb) { const w = linesPlaced() ? t('Take the lines off') : t('Place the lines'); if (lb.textContent !== w) lb.textContent = w; }
  riskLine();
  updateTradeButtons();
  if (S.plan && S.linesOn) chart.plan = chartPlan();
  else if (!isCrypto()) chart.plan = null;
  repaint.chart();
}
export function recompute() { ticketChanged(); }

export function updateTradeButtons() {
  const cx = isCrypto();
  const pending = S.orderKind !== 'market';
  const buy = $('#btnBuy .sidelbl'), sell = $('#btnSell .sidelbl');
  const bw = cx ? (pending ? 'Place long' : 'Long') : (pending ? 'Place buy' : 'Buy');
  const sw = cx ? (pending ? 'Place short' : 'Short') : (pending ? 'Place sell' : 'Sell');
  if (buy && buy.textContent !== t(bw)) buy.textContent = t(bw);
  if (sell && sell.textContent !== t(sw)) sell.textContent = t(sw);
  drawSidePrices();
}

// What the big Sell and Buy buttons show: the bid and the ask for a market order; for a pending
// kind the price the order would be placed at, on both.
export function sidePrices() {
  const acc = S.acc;
  if (!acc || !(acc.bid > 0)) return { sell: '—', buy: '—' };
  if (S.orderKind !== 'market' && !isCrypto()) {
    const at = Math.round(num($('#tkPrice')) / (S.inst ? S.inst.point : 1));
    if (at > 0) return { sell: price(at), buy: price(at) };
  }
  return { sell: price(acc.bid), buy: price(acc.ask) };
}

function drawSidePrices() {
  const px = sidePrices();
  const b = $('#bidPx'), a = $('#askPx');
  if (b && b.textContent !== px.sell) b.textContent = px.sell;
  if (a && a.textContent !== px.buy) a.textContent = px.buy;
}


export function setSizeMode(mode) {
  S.sizeMode = mode === 'risk' ? 'risk' : 'lots';
  $('#tkRiskRow')?.classList.toggle('hidden', S.sizeMode !== 'risk');
  $('#tkLotsRow')?.classList.toggle('hidden', S.sizeMode === 'risk');
  for (const x of $$('#paneTrade [data-size]')) x.classList.toggle('on', x.dataset.size === S.sizeMode);
  if (S.sizeMode === 'risk' && !(ticketSL() > 0)) { const sl = $('#tkSL'); const d = seedStopDistance(); if (sl && d) sl.value = String(d); }
  ticketChanged();
}
export function useRiskSizing() { if (S.sizeMode !== 'risk') setSizeMode('risk'); }

export function setMarketMode(mode) {
  S.marketMode = mode === 'crypto' ? 'crypto' : 'forex';
  if (globalThis.document) document.body.classList.toggle('crypto', S.marketMode === 'crypto');
  const acc = S.acc;
  if (acc) {
    if (S.marketMode === 'crypto') acc.leverage = acc.leverage >= 1 && acc.leverage <= 125 ? Math.round(acc.leverage) : 10;
    else if (!(acc.leverage >= 1 && acc.leverage <= 3000)) acc.leverage = 100;
  }
  drawMarketSwitch();
  ticket.buildTicket();
  updateTradeButtons();
}
// The switch between a coin's cash market and its perpetual, shown when the other one exists.
export function drawMarketSwitch() {
  const mm = $('#tradeMode');
  if (!mm) return;
  mm.textContent = '';
  const inst = S.inst;
  if (!inst || !isCrypto()) return;
  const perp = String(inst.market || '').toLowerCase() === 'perp';
  const sib = inst.sibling && (S.instruments || []).find((r) => r.symbol === inst.sibling);
  if (!sib) { mm.textContent = perp ? t('Futures') : t('Cash'); return; }
  for (const [word, isPerp] of [['Cash', false], ['Futures', true]]) {
    const b = document.createElement('button');
    b.className = 'segbtn' + (isPerp === perp ? ' on' : '');
    b.textContent = t(word);
    b.setAttribute('aria-pressed', isPerp === perp ? 'true' : 'false');
    if (isPerp !== perp) b.addEventListener('click', () => up.pickMarket(sib.symbol));
    mm.appendChild(b);
  }
}

export function dressTicket() { setMarketMode(isCrypto() ? 'crypto' : 'forex'); }
export function loadTicketOptions() {}

// ---- the strip on the chart ----

const SHOW_KEY = 'trade.show.chart', AT_KEY = 'chart.ticket.at.v1';

export function readTradeShown() {
  const v = keep.get(SHOW_KEY);
  if (v != null) return v === '1';
  return keep.get('trade.mode') === 'chart';
}
export function tradeShown(which) { return which === 'panel' ? true : readTradeShown(); }
export function setTradeShown(which, on) {
  if (which === 'chart') keep.set(SHOW_KEY, on ? '1' : '0');
  applyTradeShown();
}
export function applyTradeShown() {
  if (!globalThis.document) return;
  const on = readTradeShown();
  $('#chartTrade')?.classList.toggle('hidden', !on);
  document.body.classList.toggle('chart-strip', on);
  for (const sw of $$('[data-switch="chart-strip"]')) sw.checked = on;
  if (on) { buildStrip(); renderChartTrade(); }
}

function buildStrip() {
  const box = $('#chartTrade');
  if (!box || box.querySelector('.ct-sell')) return;
  box.innerHTML = '<span class="ct-grip" aria-hidden="true">⋮⋮</span><button class="ct-sell sidebtn sell"><small></small><b class="mono"></b></button>'
    + '<span class="ct-spread mono"></span><span class="stepper"><button data-ct="-1">−</button><input class="ct-lots mono" type="number" min="0.01" step="0.01" value="0.10"><button data-ct="1">+</button></span>'
    + '<button class="ct-buy sidebtn buy"><small></small><b class="mono"></b></button><button class="ct-x iconbtn">✕</button>';
  box.querySelector('.ct-sell small').textContent = t('SELL');
  box.querySelector('.ct-buy small').textContent = t('BUY');
  box.querySelector('.ct-x').title = t('Close');
  const lots = box.querySelector('.ct-lots');
  const copy = () => { const f = $('#tkLots'); if (f) f.value = (Math.max(0.01, num(lots))).toFixed(2); };
  for (const b of box.querySelectorAll('[data-ct]')) b.addEventListener('click', () => { lots.value = Math.max(0.01, num(lots) + Number(b.dataset.ct) * 0.01).toFixed(2); copy(); ticketChanged(); });
  lots.addEventListener('input', copy);
  box.querySelector('.ct-sell').addEventListener('click', () => trade(-1, { lots: Math.max(0.01, num(lots)) }));
  box.querySelector('.ct-buy').addEventListener('click', () => trade(1, { lots: Math.max(0.01, num(lots)) }));
  box.querySelector('.ct-x').addEventListener('click', () => setTradeShown('chart', false));
  const at = String(keep.get(AT_KEY) || '').split(',').map(Number);
  if (at.length === 2 && at.every(Number.isFinite)) place(box, at[0], at[1]);
  const grip = box.querySelector('.ct-grip');
  grip.addEventListener('pointerdown', (e) => {
    const x0 = e.clientX, y0 = e.clientY, l0 = box.offsetLeft, t0 = box.offsetTop;
    let dragging = false;
    const move = (ev) => {
      const dx = ev.clientX - x0, dy = ev.clientY - y0;
      if (!dragging && Math.abs(dx) + Math.abs(dy) < 4) return;
      dragging = true;
      place(box, l0 + dx, t0 + dy);
    };
    const up = () => {
      removeEventListener('pointermove', move); removeEventListener('pointerup', up);
      if (dragging) keep.set(AT_KEY, `${box.offsetLeft},${box.offsetTop}`);
    };
    addEventListener('pointermove', move); addEventListener('pointerup', up);
  });
  addEventListener('resize', () => place(box, box.offsetLeft, box.offsetTop));
}

function place(box, x, y) {
  const host = box.parentElement;
  if (!host) return;
  const maxX = Math.max(0, host.clientWidth - box.offsetWidth), maxY = Math.max(0, host.clientHeight - 28);
  box.style.left = Math.min(maxX, Math.max(0, x)) + 'px';
  box.style.top = Math.min(maxY, Math.max(0, y)) + 'px';
  box.style.right = 'auto';
}

// ---- the folded-out strip: risk, target, volume and stop, with keys that follow the lines ----

const ADV_KEY = 'ctadv';
export function advOn() { return keep.get(ADV_KEY) === '1' && !isCrypto(); }

export function setAdv(on) {
  if (isCrypto()) on = false;
  keep.set(ADV_KEY, on ? '1' : '0');
  if (on) {
    if (S.sizeBeforeAdv == null) S.sizeBeforeAdv = S.sizeMode;
    useRiskSizing();
    if (!linesPlaced()) placeLines({});
  } else if (S.sizeBeforeAdv != null) {
    setSizeMode(S.sizeBeforeAdv);
    S.sizeBeforeAdv = null;
  }
  drawAdvanced();
}

// What the keys will do with the lines as they are: which side is live, and the line that says so.
export function keysNow() {
  const acc = S.acc;
  const pending = S.orderKind !== 'market';
  if (!linesPlaced() || !acc) {
    const off = Math.round(num($('#tkSL'))) || seedStopDistance();
    return { buy: true, sell: true, said: plural(off, 'No lines on the chart: pick a side, the stop is {n} point off.', 'No lines on the chart: pick a side, the stop is {n} points off.', { n: off }), buyType: '', sellType: '' };
  }
  const e = planEntry();
  const side = S.planSide;
  const buyType = pending ? (e > acc.ask ? 'buy stop' : 'buy limit') : '';
  const sellType = pending ? (e > acc.bid ? 'sell limit' : 'sell stop') : '';
  let said;
  if (pending) said = tf(side > 0 ? 'The stop is under the entry, so this is a {type}.' : 'The stop is over the entry, so this is a {type}.', { type: t(side > 0 ? buyType : sellType) });
  else said = t(side > 0 ? 'The stop is under the price, so only a buy is possible.' : 'The stop is over the price, so only a sell is possible.');
  return { buy: side > 0, sell: side < 0, said, buyType, sellType };
}

export function drawAdvanced() {
  const box = $('#chartTrade');
  if (!box || !box.querySelector('.ct-sell')) return;
  let adv = box.querySelector('.ct-adv');
  let door = box.querySelector('.ct-door');
  if (!door) {
    door = document.createElement('button');
    door.className = 'ct-door iconbtn';
    door.addEventListener('click', () => setAdv(!advOn()));
    box.appendChild(door);
  }
  door.classList.toggle('hidden', isCrypto());
  door.textContent = advOn() ? '▴' : '▾';
  const acc = S.acc;
  if (!advOn() || !acc) { if (adv) adv.remove(); return; }
  if (!adv) {
    adv = document.createElement('div');
    adv.className = 'ct-adv';
    adv.innerHTML = '<div class="ct-row"><span class="ct-fam"></span><button class="ct-lines chip small"></button><button class="ct-again iconbtn">↻</button></div>'
      + '<div class="ct-row"><label class="ct-tile"><small class="ct-k1"></small><input class="ct-risk mono" type="number" min="0.1" max="100" step="0.1"><small class="ct-v1 mono"></small></label>'
      + '<label class="ct-tile"><small class="ct-k2"></small><input class="ct-r mono" type="number" min="0" max="99" step="0.5"><small class="ct-v2 mono"></small></label>'
      + '<div class="ct-tile ct-vol"><small class="ct-k3"></small><b class="mono ct-lotsv"></b><small class="ct-v3 mono"></small></div>'
      + '<div class="ct-tile"><small class="ct-k4"></small><b class="mono ct-slv"></b><small class="ct-v4 mono"></small></div></div>'
      + '<div class="ct-row"><button class="ct-asell sidebtn sell"></button><button class="ct-abuy sidebtn buy"></button><button class="ct-closeall chip small danger"></button></div><p class="ct-say"></p>';
    adv.querySelector('.ct-k1').textContent = t('Risk');
    adv.querySelector('.ct-k2').textContent = t('Target');
    adv.querySelector('.ct-k3').textContent = t('Volume');
    adv.querySelector('.ct-k4').textContent = t('Stop loss');
    adv.querySelector('.ct-closeall').textContent = t('Close position');
    adv.querySelector('.ct-lines').addEventListener('click', () => { if (linesPlaced()) takeLinesOff(); else placeLines({}); drawAdvanced(); });
    adv.querySelector('.ct-again').addEventListener('click', () => { S.plan = null; S.linesOn = false; placeLines({}); drawAdvanced(); });
    adv.querySelector('.ct-risk').addEventListener('input', (e) => { const f = $('#tkRisk'); if (f) f.value = e.target.value; useRiskSizing(); ticketChanged(); drawAdvanced(); });
    adv.querySelector('.ct-r').addEventListener('input', (e) => {
      const r = Math.max(0, Number(e.target.value) || 0);
      S.planR = r; rememberR();
      if (linesPlaced()) S.plan.tp = planTargetForR(S.plan);
      else { const f = $('#tkTP'); if (f) f.value = r > 0 ? String(Math.round(r * (num($('#tkSL')) || 0))) : '0'; }
      ticketChanged(); drawAdvanced();
    });
    const key = (side) => () => { const k = keysNow(); if (side > 0 ? !k.buy : !k.sell) return; trade(side, { bySide: linesPlaced() }); };
    adv.querySelector('.ct-abuy').addEventListener('click', key(1));
    adv.querySelector('.ct-asell').addEventListener('click', key(-1));
    adv.querySelector('.ct-closeall').addEventListener('click', () => up.closeAll(() => true));
    box.appendChild(adv);
  }
  const pending = S.orderKind !== 'market';
  const put = (sel, v) => { const el = adv.querySelector(sel); if (el && el.textContent !== v) el.textContent = v; };
  put('.ct-fam', pending ? t('Pending') : t('Market'));
  put('.ct-lines', linesPlaced() ? t('Take the lines off') : t('Place the lines'));
  const risk = num($('#tkRisk')) || 1;
  const ri = adv.querySelector('.ct-risk');
  if (document.activeElement !== ri) ri.value = risk.toFixed(1);
  const rr = adv.querySelector('.ct-r');
  if (document.activeElement !== rr) rr.value = String(S.planR);
  const sl = ticketSL(), tp = ticketTP();
  const lots = ticketLots();
  put('.ct-v1', '= ' + money(sl * acc.pointValue * lots + acc.commissionPerLot * lots));
  let v2 = tp > 0 ? `${faNum(tp)} ${t('pts')}` + (linesPlaced() && S.plan.tp ? ' · ' + price(S.plan.tp) : '') : t('no target');
  if (linesPlaced() && sl > 0 && tp > 0 && Math.abs(tp / sl - S.planR) > 0.05) v2 += ' · ' + tf('now {r}', { r: (tp / sl).toFixed(1) + 'R' });
  put('.ct-v2', v2);
  put('.ct-lotsv', faNum(lots.toFixed(2)));
  const need = marginNeeds(lots);
  const over = need > acc.freeMargin;
  adv.querySelector('.ct-vol').classList.toggle('over', over);
  put('.ct-v3', over ? tf('needs {m}, you have {free}', { m: money(need), free: money(acc.freeMargin) }) : tf('margin {m}', { m: money(need) }));
  put('.ct-slv', faNum(sl));
  put('.ct-v4', linesPlaced() ? price(S.plan.sl) : '');
  const k = keysNow();
  const word = (side, type) => (type ? t(type).toUpperCase() : side > 0 ? t('BUY') : t('SELL'));
  const ab = adv.querySelector('.ct-abuy'), as = adv.querySelector('.ct-asell');
  ab.textContent = word(1, k.buyType) + (pending ? '' : ' ' + price(acc.ask));
  as.textContent = word(-1, k.sellType) + (pending ? '' : ' ' + price(acc.bid));
  ab.classList.toggle('off', !k.buy); as.classList.toggle('off', !k.sell);
  ab.title = k.buy ? '' : k.said; as.title = k.sell ? '' : k.said;
  adv.querySelector('.ct-closeall').classList.toggle('hidden', !acc.open.length);
  const moved = linesPlaced() && !pending && Math.abs((S.planSide > 0 ? acc.ask : acc.bid) - S.plan.at) > (S.plan.pts || 0);
  adv.querySelector('.ct-again').classList.toggle('hidden', !(moved || (linesPlaced() && !S.plan.tp && S.planR > 0)));
  put('.ct-say', k.said);
}

// Fits a price into its key, half a pixel at a time down to 9 pixels.
function fit(el) {
  if (!el) return;
  let px = 15;
  el.style.fontSize = px + 'px';
  while (px > 9 && el.scrollWidth > el.clientWidth + 0.5) { px -= 0.5; el.style.fontSize = px + 'px'; }
}

export function renderChartTrade() {
  const box = $('#chartTrade');
  const acc = S.acc;
  if (!box || box.classList.contains('hidden') || !box.querySelector('.ct-sell') || !acc) return;
  const sb = box.querySelector('.ct-sell b'), bb = box.querySelector('.ct-buy b');
  const st = acc.bid > 0 ? price(acc.bid) : '—', bt = acc.bid > 0 ? price(acc.ask) : '—';
  if (sb.textContent !== st) { sb.textContent = st; fit(sb); }
  if (bb.textContent !== bt) { bb.textContent = bt; fit(bb); }
  const sp = box.querySelector('.ct-spread');
  const s = acc.bid > 0 ? String(Math.round(acc.ask - acc.bid)) : '—';
  if (sp.textContent !== s) sp.textContent = s;
  drawAdvanced();
}
export function openOrderTicket() {
  unfold();
  const f = $('#tkLots');
  if (f) { f.focus(); f.select && f.select(); }
}
function unfold() { if (globalThis.document) document.body.classList.remove('tradeshut'); }



// ---- wiring ----

function addRows() {
  const box = $('#paneTrade .ticket');
  if (!box || $('#tkPrice')) return;
  const lotsRow = $('#tkLots')?.closest('.fieldrow');
  if (lotsRow) lotsRow.id = 'tkLotsRow';
  const mk = (html) => { const d = document.createElement('div'); d.innerHTML = html; return d.firstElementChild; };
  const priceRow = mk(`<label class="fieldrow hidden" id="tkPriceRow"><span></span><span class="stepper"><button data-step="price" data-dir="-1">−</button><input id="tkPrice" type="number" class="mono" data-nospin><button data-step="price" data-dir="1">+</button></span><small class="unit"></small></label>`);
  priceRow.querySelector('span').textContent = t('Price');
  const riskRow = mk(`<label class="fieldrow hidden" id="tkRiskRow"><span></span><span class="stepper"><button data-step="risk" data-dir="-1">−</button><input id="tkRisk" type="number" value="1" min="0.1" step="0.1" class="mono" data-nospin><button data-step="risk" data-dir="1">+</button></span><small class="unit">%</small></label>`);
  riskRow.querySelector('span').textContent = t('Risk of balance (%)');
  const trailRow = mk(`<label class="fieldrow"><span></span><span class="stepper"><button data-step="trail" data-dir="-1">−</button><input id="tkTrail" type="number" min="0" step="1" placeholder="off" class="mono" data-nospin><button data-step="trail" data-dir="1">+</button></span><small class="unit"></small></label>`);
  trailRow.querySelector('span').textContent = t('Trailing stop (pts)');
  trailRow.querySelector('small').textContent = t('points');
  const modeRow = mk('<div class="seg sizemode"><button class="segbtn on" data-size="lots"></button><button class="segbtn" data-size="risk"></button><button class="segbtn" id="tkLines"></button></div>');
  modeRow.children[0].textContent = t('Lots');
  modeRow.children[1].textContent = t('Risk');
  modeRow.children[2].textContent = t('Place the lines');
  const line = mk('<p class="riskline" id="tkRiskLine"></p>');
  if (lotsRow) { lotsRow.before(priceRow); lotsRow.before(modeRow); lotsRow.after(riskRow); }
  const tp = $('#tkTP')?.closest('.fieldrow');
  if (tp) { tp.after(trailRow); trailRow.after(line); }
  if (!document.getElementById('cxTicket')) {
    const cx = document.createElement('div');
    cx.id = 'cxTicket';
    cx.className = 'cxticket cx-only';
    box.after(cx);
  }
}

const STEPS = { price: null, lots: [0.01, 2, 0.01], risk: [0.1, 1, 0.1], sl: [10, 0, 0], tp: [10, 0, 0], trail: [10, 0, 0] };
function stepField(which, dir) {
  const id = { price: '#tkPrice', lots: '#tkLots', risk: '#tkRisk', sl: '#tkSL', tp: '#tkTP', trail: '#tkTrail' }[which];
  const f = $(id);
  if (!f) return;
  if (which === 'price') {
    const pt = S.inst ? S.inst.point : 0.00001;
    const v = (num(f) || (S.acc ? S.acc.bid * pt : 0)) + dir * pt;
    f.value = v.toFixed(S.inst ? S.inst.digits : 5);
    S.priceTyped = true;
  } else {
    const [by, d, least] = STEPS[which];
    const v = Math.max(least, num(f) + dir * by);
    f.value = v.toFixed(d);
  }
  ticketChanged();
}

function wire() {
  if (!globalThis.document) return;
  addRows();
  keep.remove('trade.show.panel');
  applyTradeShown();
  for (const b of $$('#paneTrade [data-kind]')) b.addEventListener('click', () => setOrderKind(b.dataset.kind));
  for (const b of $$('#paneTrade [data-step]')) b.addEventListener('click', (e) => { e.preventDefault(); stepField(b.dataset.step, Number(b.dataset.dir) || 1); });
  for (const b of $$('#paneTrade [data-size]')) b.addEventListener('click', (e) => { e.preventDefault(); for (const x of $$('#paneTrade [data-size]')) x.classList.toggle('on', x === b); setSizeMode(b.dataset.size); });
  $('#tkLines')?.addEventListener('click', (e) => {
    e.preventDefault();
    if (linesPlaced()) takeLinesOff(); else placeLines({});
    const b = $('#tkLines');
    if (b) b.textContent = linesPlaced() ? t('Take the lines off') : t('Place the lines');
  });
  $('#tkPrice')?.addEventListener('input', () => { S.priceTyped = true; ticketChanged(); });
  for (const id of ['#tkLots', '#tkRisk', '#tkTrail']) $(id)?.addEventListener('input', () => ticketChanged());
  for (const [id, which] of [['#tkSL', 'sl'], ['#tkTP', 'tp']]) {
    const f = $(id);
    if (!f) continue;
    f.addEventListener('input', () => {
      const v = Number(f.value);
      if (S.linesOn && S.plan && Number.isInteger(v) && v > 0) {
        const e = planEntry();
        if (which === 'sl') { S.plan.sl = e - S.planSide * v; S.plan.pts = v; S.plan.tp = planTargetForR(S.plan); } else S.plan.tp = e + S.planSide * v;
      }
      ticketChanged();
    });
    f.addEventListener('change', () => { if (f.value !== '') f.value = String(Math.max(0, Math.round(Number(f.value) || 0))); ticketChanged(); });
  }
}
wire();
