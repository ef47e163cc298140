// The crypto ticket: its markup for a cash market or a perpetual, the size in coins, in the quote or
// as a share of what can be spent, optional exits as prices, percentages or returns, reduce-only,
// and what the order makes; and the trade itself, which the order ticket's buttons reach too.
import { S } from './state.js';
import { t, tf } from './i18n.js';
import { $, $$, toast } from './dom.js';
import { escapeHtml, faNum } from './fmt.js';
import { PENDING } from './sim.js';
import * as clock from './clock.js';
import * as sessions from './sessions.js';
import * as repaint from './repaint.js';
import { quietly } from './windows.js';

import { moneyOf, priceOf, sizeTextOf, trimCoin as trim } from './money.js';
import * as journalui from './journalui.js';

const MOVING = 'The replay is still moving. Trade once it has landed.';
const tkMoney = (v) => moneyOf(v, S.acc);
const tkPrice = (v) => priceOf(v, S.inst);
const numOf = (el) => { const v = Number(String(el ? el.value : '').trim()); return Number.isFinite(v) ? v : 0; };

export const LEVERAGES = Object.freeze([1, 2, 3, 5, 10, 20, 25, 50, 75, 100, 125]);
export const trimCoin = trim;

export function coinOf(symbol, quote) {
  let s = String(symbol || '').toUpperCase().replace(/\..*$/, '');
  const q = String(quote || '').toUpperCase();
  if (q && s.endsWith(q) && s.length > q.length) return s.slice(0, -q.length);
  if (s.endsWith('USDT')) return s.slice(0, -4);
  if (s.endsWith('USD')) return s.slice(0, -3);
  return s;
}

export function denomFor(inst, acc) {
  const i = inst || {};
  const crypto = String(i.group || '').toLowerCase() === 'crypto';
  const kind = !crypto ? 'forex' : String(i.market || '').toLowerCase() === 'perp' ? 'perp' : 'spot';
  const quote = String(i.quote || 'USD').toUpperCase();
  const base = crypto ? coinOf(i.symbol, quote) : '';
  const settle = escapeHtml(String((acc && acc.currency) || quote).toUpperCase());
  return {
    kind, base, quote, settle,
    sizeUnits: crypto ? [base, quote, '%'] : null,
    digits: Number.isInteger(i.digits) ? i.digits : 2,
    step: Number(i.point) > 0 ? Number(i.point) : 0.01,
    contract: Number(i.contract) > 0 ? Number(i.contract) : 1,
  };
}

const FORMS = {
  spot: { head: ['strip'], middle: ['side', 'kind', 'price', 'size', 'rail', 'exit', 'what'], foot: ['go'] },
  perp: { head: ['strip'], middle: ['margin', 'side', 'kind', 'price', 'size', 'rail', 'exit', 'reduce', 'what'], foot: ['go'] },
};
export function has(kind, row) { const f = FORMS[kind]; return !!f && Object.values(f).some((r) => r.includes(row)); }

function rowMarkup(row, d) {
  const e = escapeHtml;
  switch (row) {
    case 'strip': return `<div class="cxstrip"><span>${e(t('Last price'))} <b id="cxLast" class="mono"></b></span><span>${e(t('Spread'))} <b id="cxSpread" class="mono"></b></span><span id="cxHoldTile">${e(d.kind === 'spot' ? t('You hold') : t('Funding'))} <b id="cxHold" class="mono"></b></span></div>`;
    case 'margin': return `<div class="seg"><button class="segbtn on" data-cxmargin="cross">${e(t('Cross'))}</button><button class="segbtn" data-cxmargin="isolated">${e(t('Isolated'))}</button><button class="segbtn" id="cxLev">${e(t('Leverage'))} <b></b></button></div>`;
    case 'side': return `<div class="seg"><button class="segbtn on" data-cxside="1">${e(d.kind === 'perp' ? t('Buy / Long') : t('Buy'))}</button><button class="segbtn" data-cxside="-1">${e(d.kind === 'perp' ? t('Sell / Short') : t('Sell'))}</button></div>`;
    case 'kind': return `<div class="seg"><button class="segbtn on" data-kind="market">${e(t('Market'))}</button><button class="segbtn" data-kind="limit">${e(t('Limit'))}</button><button class="segbtn" data-kind="stop">${e(t('Stop'))}</button></div>`;
    case 'price': return `<label class="fieldrow hidden" id="cxPriceRow"><span>${e(t('Price'))}</span><input id="cxPrice" type="number" step="${d.step}" class="mono"><button id="cxLastBtn">${e(t('Last'))}</button><small>${e(d.quote)}</small></label>`;
    case 'size': return `<label class="fieldrow"><span>${e(d.kind === 'spot' ? t('Amount') : t('Size'))}</span><input id="cxSize" type="number" value="0.1" min="0" step="any" class="mono"><button id="cxUnit"></button></label><small id="cxAvail" class="mono"></small><small id="cxEcho" class="mono"></small>`;
    case 'rail': return '<input id="cxRail" type="range" min="0" max="100" step="1" value="0"><div class="rail-marks"><span>0</span><span>25%</span><span>50%</span><span>75%</span><span>100%</span></div>';
    case 'exit': return `<label class="switch"><input id="cxExitOn" type="checkbox"> ${e(t('Stop loss and take profit'))}</label><div id="cxExits" class="hidden"><div class="seg"><button class="segbtn on" data-cxexit="price">${e(t('Price'))}</button><button class="segbtn" data-cxexit="pct">${e(t('Percent'))}</button>${d.kind === 'perp' ? `<button class="segbtn" data-cxexit="roi">${e(t('Return'))}</button>` : ''}</div><label class="fieldrow"><span>${e(t('Stop loss'))}</span><input id="cxSL" type="number" value="0" step="any" class="mono"><small class="cxu"></small></label><small id="cxSLsaid" class="mono"></small><label class="fieldrow"><span>${e(t('Take profit'))}</span><input id="cxTP" type="number" value="0" step="any" class="mono"><small class="cxu"></small></label><small id="cxTPsaid" class="mono"></small></div>`;
    case 'reduce': return `<label class="switch"><input id="cxReduce" type="checkbox"> ${e(t('Reduce position only'))}</label>`;
    case 'what': return `<details id="cxWhat" open><summary>${e(t('What this order makes'))} <span id="cxSum" class="mono"></span></summary><div id="cxRows"></div></details>`;
    case 'go': return '<button id="cxGo" class="primary wide"></button><small id="cxNote"></small>';
    default: return '';
  }
}

export function build(kind, slot, d) { const f = FORMS[kind]; return f ? f[slot].map((r) => rowMarkup(r, d)).join('') : ''; }

let levDir = 1;
const num = (id) => { const v = Number(String($(id)?.value ?? '').trim()); return Number.isFinite(v) ? v : 0; };
const isCrypto = () => !!S.inst && String(S.inst.group || '').toLowerCase() === 'crypto';

// The size the ticket opens with, in coins: 0.1, or where that costs more than can be spent at the
// price, the largest tenth below it that does not, so a 10,000 USD account is not first offered a
// coin it cannot pay for. Without a price or anything to spend the default stands.
export function openingSize(spendable, px, most = 0.1) {
  if (!(spendable > 0) || !(px > 0)) return String(most);
  let size = most, places = Math.max(0, -Math.floor(Math.log10(most)));
  while (size * px > spendable && places < 8) { places++; size = Number((10 ** -places).toFixed(places)); }
  return size.toFixed(places);
}

export function buildTicket() {
  const box = $('#cxTicket');
  if (!box) return;
  if (!isCrypto()) { box.innerHTML = ''; S.denom = null; return; }
  const d = denomFor(S.inst, S.acc);
  S.denom = d;
  S.cxSizeUnit = d.base;
  S.cxExitUnit = 'price';
  box.innerHTML = build(d.kind, 'head', d) + build(d.kind, 'middle', d) + build(d.kind, 'foot', d);
  wireBox(box);
  const size = $('#cxSize');
  if (size) size.value = openingSize(cxSpendable(), cxRef() * (S.acc ? S.acc.point : 0));
  renderTicket();
}

export function cxRef() {
  const acc = S.acc;
  if (!acc) return 0;
  if (S.orderKind !== 'market') { const p = num('#cxPrice'); if (p > 0) return Math.round(p / S.inst.point); }
  return S.planSide > 0 ? acc.ask : acc.bid;
}

export function cxSpendable() {
  const acc = S.acc, d = S.denom;
  if (!acc || !d) return 0;
  const f = S.orderKind === 'limit' ? acc.feeMaker : acc.feeTaker;
  const px = cxRef() * acc.point;
  if (d.kind === 'spot') return S.planSide > 0 ? acc.cashNow() / (1 + f) : acc.heldNow(d.base) * px;
  const q2a = acc.quoteToAccount > 0 ? acc.quoteToAccount : 1;
  return (Math.max(0, acc.freeMargin) * (1 / q2a) * acc.leverage) / (1 + acc.leverage * f);
}

export function lotsFrom(raw, unit, d, px, spendable, snap) {
  if (!(raw > 0) || !(px > 0)) return 0;
  let lots;
  if (unit === d.base) lots = raw / d.contract;
  else if (unit === '%') lots = (spendable * raw) / 100 / px / d.contract;
  else lots = raw / px / d.contract;
  return snap ? snap(lots) : lots;
}

export function cxLots() {
  const acc = S.acc, d = S.denom;
  if (!acc || !d) return 0;
  return lotsFrom(num('#cxSize'), S.cxSizeUnit, d, cxRef() * acc.point, cxSpendable(), (n) => acc.snapLots(n));
}

export function exitPrice(r, unit, ref, side, which, leverage, point) {
  if (!(r > 0) || !(ref > 0)) return 0;
  if (unit === 'price') return Math.round(r / point);
  const frac = unit === 'roi' ? r / 100 / Math.max(1, leverage) : r / 100;
  const dir = which === 'sl' ? -side : side;
  return Math.round(ref * (1 + dir * frac));
}

function exitsAt() {
  const acc = S.acc;
  if (!S.cxExit || !acc) return { sl: 0, tp: 0 };
  const ref = cxRef();
  return {
    sl: exitPrice(num('#cxSL'), S.cxExitUnit, ref, S.planSide, 'sl', acc.leverage, acc.point),
    tp: exitPrice(num('#cxTP'), S.cxExitUnit, ref, S.planSide, 'tp', acc.leverage, acc.point),
  };
}

export function cxDistances() {
  const ref = cxRef();
  const { sl, tp } = exitsAt();
  return { sl: sl > 0 ? Math.abs(ref - sl) : 0, tp: tp > 0 ? Math.abs(ref - tp) : 0 };
}

export function exitsWrongNow(side) {
  const acc = S.acc;
  if (!acc || !S.cxExit) return '';
  const { sl, tp } = exitsAt();
  return acc.exitsWrong(side, sl, tp, S.orderKind !== 'market' ? cxRef() : 0);
}

export function cryptoPlanForChart() {
  const acc = S.acc, d = S.denom;
  if (!acc || !d || !(acc.bid > 0)) return null;
  const ref = cxRef();
  const { sl, tp } = exitsAt();
  const pending = S.orderKind !== 'market';
  const price = (v) => priceOf(v, S.inst);
  const typeAt = (p) => (S.planSide > 0 ? (p > acc.ask ? 'BUY STOP' : 'BUY LIMIT') : (p > acc.bid ? 'SELL LIMIT' : 'SELL STOP'));
  const lots = cxLots();
  const moneyAt = (p) => {
    const v = (p - ref) * S.planSide * acc.point * lots * acc.contract * acc.convAt(p);
    return (v > 0 ? '+' : '') + moneyOf(v, acc) + ' ' + (S.denom ? S.denom.settle : '');
  };
  let liq = 0;
  if (acc.isolated && lots > 0 && acc.liqPriceOf) {
    try { liq = acc.liqPriceOf({ side: S.planSide, lots, open: ref, margin: acc.marginFor(lots, ref), isolated: true, mmr: acc.maintenanceRate, swap: 0, commission: 0 }) || 0; } catch { liq = 0; }
  }
  if (!pending && !sl && !tp && !liq) return null;
  return {
    entry: ref, showEntry: pending, side: S.planSide, sl, tp, liq,
    sayEntry: (v) => `${t(typeAt(v))} ${price(v)}`,
    sayStop: (dist) => { const p = ref - S.planSide * dist; return `SL ${price(p)} ${lots > 0 ? moneyAt(p) : ''}`.trim(); },
    sayTarget: (dist) => { const p = ref + S.planSide * dist; return `TP ${price(p)} ${lots > 0 ? moneyAt(p) : ''}`.trim(); },
    sayLiq: (v) => `${t('Liquidation price')} ${price(v)}`,
  };
}

export function cxChanged() { renderTicket(); repaint.panel(); }

export function openLeverage() {
  const acc = S.acc;
  if (!acc) return;
  if (clock.challengePresent()) { toast(t('A challenge is open. Close it first, then change the account’s settings.'), 0, 'refuse'); return; }
  if (acc.open.some((p) => !p.isolated)) { toast(t('A trade is open. Close it first, then change the leverage.'), 0, 'refuse'); return; }
  acc.leverage = nextLeverage(acc.leverage);
  renderTicket();
}

export function nextLeverage(now) {
  let i = LEVERAGES.indexOf(now);
  if (i < 0) i = LEVERAGES.findIndex((x) => x >= now);
  if (i < 0) i = LEVERAGES.length - 1;
  if (i + levDir < 0 || i + levDir >= LEVERAGES.length) levDir = -levDir;
  return LEVERAGES[i + levDir];
}
export function _levDir(v) { if (v) levDir = v; return levDir; }

export function fundingTile(rate) {
  const s = (Math.abs(rate) * 100).toFixed(4);
  if (!/[1-9]/.test(s)) return { text: '0.0000%', tone: '' };
  return { text: (rate > 0 ? '+' : '-') + s + '%', tone: rate > 0 ? 'down' : 'up' };
}

// The liquidation price of an isolated position of this size opened at the reference, or 0.
export function liqFor(acc, side, lots, ref) {
  if (!acc.isolated || !(lots > 0) || !(ref > 0)) return 0;
  const margin = acc.marginFor(lots, ref);
  return acc.liqPriceOf({ side, lots, open: ref, margin, isolated: true, mmr: acc.maintenanceRate, swap: 0 }) || 0;
}

// What an exit at `at` says beside its field: the other expression (the move from the reference in
// per cent for a price, the price for a percentage) and the money at that price.
export function exitEcho(acc, d, at, ref, side, lots, unit) {
  if (!(at > 0) || !(ref > 0) || !(lots > 0)) return null;
  const v = (at - ref) * side * acc.point * lots * d.contract * acc.convAt(at);
  const m = moneyOf(v, acc);
  const other = unit === 'price' ? signed(((at - ref) / ref) * 100, 1) + '%' : priceOf(at, { point: acc.point, digits: d.digits });
  return { other, money: (v > 0 && /[1-9]/.test(m) ? '+' : '') + m + ' ' + d.settle, tone: m.startsWith('-') ? 'down' : /[1-9]/.test(m) ? 'up' : '' };
}
function signed(v, dp) { const a = Math.abs(v).toFixed(dp); return (/[1-9]/.test(a) ? (v > 0 ? '+' : '-') : '') + a; }

// The funding of the next stamp for an order of this value and side: a cost (-) or a gain (+).
export function fundingFor(acc, value, side, now) {
  if (!acc.funding.length) return { text: t('not downloaded'), tone: '' };
  const next = acc.funding.find((f) => f[0] > now);
  if (!next) return { text: '—', tone: '' };
  const amount = value * next[1] * acc.quoteToAccount * side;
  const m = moneyOf(Math.abs(amount), acc);
  if (!/[1-9]/.test(m)) return { text: m + ' ' + denomSettle(acc), tone: '' };
  return { text: (amount > 0 ? '-' : '+') + m + ' ' + denomSettle(acc), tone: amount > 0 ? 'down' : 'up' };
}
const denomSettle = (acc) => (S.denom ? S.denom.settle : escapeHtml(acc.settleAsset));

// The rows of "What this order makes" and the summary line, for a size, a reference price and a side.
export function whatRows(acc, d, lots, ref, side, kind, now) {
  const money = (v) => moneyOf(v, acc);
  const px = ref * acc.point;
  const value = lots * d.contract * px;
  const f = kind === 'limit' ? acc.feeMaker : acc.feeTaker;
  const fee = value * f * acc.quoteToAccount;
  const rate = faNum((f * 100).toFixed(3) + '%');
  const rows = [];
  let sum = '';
  if (!(lots > 0)) return { rows: [{ k: t('Set a size'), v: '' }], sum };
  if (d.kind === 'spot') {
    rows.push({ k: t('Total cost'), v: value.toFixed(2) + ' ' + d.quote }, { k: `${t('Fee')} ${rate}`, v: money(fee) + ' ' + d.settle });
    rows.push({ k: tf('{coin} you get', { coin: side > 0 ? d.base : d.quote }), v: side > 0 ? trimCoin(lots * d.contract) : (value - fee).toFixed(2), big: true });
    rows.push({ k: t('Left after it'), v: money(acc.balanceNow + (side > 0 ? -(value + fee) : value - fee)) + ' ' + d.settle });
    sum = faNum(value.toFixed(2)) + ' ' + d.quote;
    return { rows, sum };
  }
  const margin = acc.marginFor(lots, ref);
  rows.push({ k: t('Position value'), v: value.toFixed(2) + ' ' + d.quote }, { k: t('Margin'), v: money(margin) + ' ' + d.settle });
  const liq = liqFor(acc, side, lots, ref);
  let liqSaid;
  if (acc.isolated) {
    liqSaid = liq > 0 ? priceOf(liq, { point: acc.point, digits: d.digits }) : '—';
    const chip = liq > 0 ? tf(liq < ref ? '{pct} below' : '{pct} above', { pct: (Math.abs(liq - ref) / ref * 100).toFixed(1) + '%' }) : '';
    rows.push({ k: t('Liquidation price'), v: liqSaid, chip, price: liq > 0 });
  } else {
    liqSaid = t('the whole account, not this trade');
    rows.push({ k: t('Liquidation price'), v: liqSaid });
  }
  rows.push({ k: `${t('Entry fee')} ${rate}`, v: money(fee) + ' ' + d.settle });
  const fund = fundingFor(acc, value, side, now);
  rows.push({ k: t('Funding every 8 hours'), v: fund.text, tone: fund.tone });
  sum = faNum(money(margin)) + ' ' + d.settle + ' · ' + liqSaid;
  return { rows, sum, liq };
}

export function renderTicket() {
  const acc = S.acc, d = S.denom;
  if (!acc || !d || !$('#cxTicket')) return;
  const e = (id, s) => { const x = $(id); if (x && x.textContent !== s) x.textContent = s; };
  const money = (v) => moneyOf(v, acc);
  const price = (v) => priceOf(v, S.inst);
  // figures in the page's digits; prices keep the digits of the price fields and the chart
  const f = (id, s) => e(id, faNum(s));
  e('#cxLast', acc.bid > 0 ? price(acc.bid) : '—');
  e('#cxSpread', ((acc.ask - acc.bid) * acc.point).toFixed(d.digits) + ' ' + d.quote);
  if (d.kind === 'spot') f('#cxHold', trimCoin(acc.heldNow(d.base)) + ' ' + d.base);
  else if (!acc.funding.length) e('#cxHold', t('not downloaded'));
  else {
    const next = acc.funding.find((f) => f[0] > S.now);
    if (!next) e('#cxHold', '—');
    else {
      const ft = fundingTile(next[1]);
      const left = next[0] - S.now;
      const two = (n) => String(n).padStart(2, '0');
      f('#cxHold', `${ft.text} ${two(Math.floor(left / 3600))}:${two(Math.floor((left % 3600) / 60))}:${two(left % 60)}`);
      const el = $('#cxHold');
      if (el) { el.classList.toggle('down', ft.tone === 'down'); el.classList.toggle('up', ft.tone === 'up'); }
    }
  }
  $('#cxPriceRow')?.classList.toggle('hidden', S.orderKind === 'market');
  for (const b of $$('[data-kind]')) b.classList.toggle('on', b.dataset.kind === S.orderKind);
  for (const b of $$('[data-cxside]')) b.classList.toggle('on', Number(b.dataset.cxside) === S.planSide);
  const lev = $('#cxLev b');
  if (lev) lev.textContent = faNum(acc.leverage + 'x');
  e('#cxUnit', S.cxSizeUnit + ' ▾');
  const lots = cxLots();
  const px = cxRef() * acc.point;
  const value = lots * d.contract * px;
  const sellSpot = d.kind === 'spot' && S.planSide < 0;
  f('#cxAvail', sellSpot ? `${t('you hold')} ${trimCoin(acc.heldNow(d.base))} ${d.base}` : `${t('free')} ${money(d.kind === 'spot' ? acc.cashNow() : acc.freeMargin)} ${d.settle}`);
  const sp = cxSpendable();
  const shown = [];
  if (lots > 0) {
    if (S.cxSizeUnit !== d.base) shown.push(trimCoin(lots * d.contract) + ' ' + d.base);
    if (S.cxSizeUnit !== d.quote) shown.push(value.toFixed(2) + ' ' + d.quote);
    if (S.cxSizeUnit !== '%' && sp > 0) shown.push(((value / sp) * 100).toFixed(1) + '%');
  }
  f('#cxEcho', shown.length ? '≈ ' + shown.join(' · ') : '');
  $('#cxExits')?.classList.toggle('hidden', !S.cxExit);
  for (const b of $$('[data-cxexit]')) b.classList.toggle('on', b.dataset.cxexit === S.cxExitUnit);
  for (const u of $$('#cxTicket .cxu')) u.textContent = S.cxExitUnit === 'price' ? d.quote : '%';
  // the slider follows the size its text says, as a share of what can be spent
  const rail = $('#cxRail');
  if (rail && document.activeElement !== rail) {
    const share = S.cxSizeUnit === '%' ? num('#cxSize') : sp > 0 ? (value / sp) * 100 : 0;
    const v = String(Math.max(0, Math.min(100, Math.round(share || 0))));
    if (rail.value !== v) rail.value = v;
  }
  const ref = cxRef();
  const ex = exitsAt();
  for (const [which, at] of [['#cxSLsaid', ex.sl], ['#cxTPsaid', ex.tp]]) {
    const echo = S.cxExit ? exitEcho(acc, d, at, ref, S.planSide, lots, S.cxExitUnit) : null;
    const el = $(which);
    if (el) {
      const h = echo ? `${escapeHtml(S.cxExitUnit === 'price' ? faNum(echo.other) : echo.other)} · <b class="${echo.tone}">${escapeHtml(faNum(echo.money))}</b>` : '';
      if (el.__h !== h) { el.innerHTML = h; el.__h = h; }
    }
  }
  const what = whatRows(acc, d, lots, ref, S.planSide, S.orderKind, S.now);
  const rb = $('#cxRows');
  if (rb) {
    const h = what.rows.map((r) => `<div class="srow${r.big ? ' big' : ''}"><span>${escapeHtml(r.k)}</span><b class="mono${r.tone ? ' ' + r.tone : ''}"${r.price ? ' data-price' : ''}>${escapeHtml(r.price ? r.v : faNum(r.v))}${r.chip ? ` <small class="chip small">${escapeHtml(r.chip)}</small>` : ''}</b></div>`).join('');
    if (rb.__h !== h) { rb.innerHTML = h; rb.__h = h; }
  }
  e('#cxSum', what.sum);
  const go = $('#cxGo');
  if (go) {
    const word = d.kind === 'perp' ? (S.planSide > 0 ? 'Long {size}' : 'Short {size}') : (S.planSide > 0 ? 'Buy {size}' : 'Sell {size}');
    go.textContent = lots > 0 ? tf(word, { size: faNum(trimCoin(lots * d.contract)) + ' ' + d.base }) : t('Set a size');
    const no = d.kind === 'perp' && S.cxReduce ? (lots > 0 ? null : { why: 'no size' }) : acc.refuseReason(S.planSide, lots);
    const wrong = exitsWrongNow(S.planSide);
    go.disabled = !!no || !!wrong;
    let note;
    if (wrong) note = t(wrong);
    else if (no && no.why === 'no conversion rate') note = t('The rate for this day is not known yet.');
    else if (no) note = t(no.why);
    else note = S.orderKind === 'market' ? tf('{key} does it too', { key: S.planSide > 0 ? 'B' : 'S' }) : t('It waits until the price reaches it');
    e('#cxNote', note);
  }
}

export function reduceOnly(side, lots) {
  const acc = S.acc;
  if (clock.handsBusy()) { toast(t('The replay is still moving. Trade once it has landed.'), 0, 'refuse'); return false; }
  if (!acc.open.some((p) => p.side === -side && !(p.openTime > acc.time))) { toast(t('Reduce only: there is no position the other way to make smaller.'), 0, 'refuse'); return false; }
  if (S.orderKind === 'market') {
    const before = acc.closed.length;
    const r = acc.reduce(side, lots);
    if (r && r.error) { toast(t(r.error), 0, 'refuse'); return false; }
    void before;
  } else {
    const at = cxRef();
    if (!(at > 0)) { toast(t('Set a price for the order'), 0, 'refuse'); return false; }
    const type = S.orderKind === 'stop' ? (side > 0 ? PENDING.BUY_STOP : PENDING.SELL_STOP) : (side > 0 ? PENDING.BUY_LIMIT : PENDING.SELL_LIMIT);
    const r = acc.placeOrder(type, lots, at, 0, 0, 0, { reduceOnly: true });
    if (r && r.error) { toast(t(r.error), 0, 'refuse'); return false; }
    toast(tf('Order placed: {type} {lots} at {price}', { type: t(type), lots: trimCoin(lots * acc.contract) + ' ' + acc.baseCoin, price: priceOf(at, S.inst) }));
  }
  try { sessions.autosave(); } catch (err) { quietly('ticket', 'the run could not be kept after an order')(err); }
  repaint.panel();
  return true;
}

function wireBox(box) {
  box.addEventListener('input', (ev) => {
    if (ev.target.id === 'cxRail') {
      const share = Number(ev.target.value);
      const d = S.denom, acc = S.acc;
      const px = cxRef() * acc.point;
      const f = $('#cxSize');
      if (S.cxSizeUnit === '%') f.value = String(share);
      else if (S.cxSizeUnit === d.quote) f.value = ((cxSpendable() * share) / 100).toFixed(2);
      else f.value = px > 0 ? trimCoin((cxSpendable() * share) / 100 / px) : '';
    }
    if (ev.target.id === 'cxExitOn') S.cxExit = ev.target.checked;
    if (ev.target.id === 'cxReduce') S.cxReduce = ev.target.checked;
    cxChanged();
  });
  box.addEventListener('click', (ev) => {
    const b = ev.target.closest('button');
    if (!b) return;
    ev.preventDefault();
    if (b.dataset.cxside) { S.planSide = Number(b.dataset.cxside) < 0 ? -1 : 1; cxChanged(); }
    else if (b.dataset.kind) setOrderKind(b.dataset.kind);
    else if (b.dataset.cxexit) { S.cxExitUnit = b.dataset.cxexit; $('#cxSL').value = '0'; $('#cxTP').value = '0'; cxChanged(); }
    else if (b.dataset.cxmargin) {
      if (clock.challengePresent()) { toast(t('A challenge is open. Close it first, then change the account’s settings.'), 0, 'refuse'); return; }
      S.acc.marginMode = b.dataset.cxmargin;
      for (const x of $$('[data-cxmargin]')) x.classList.toggle('on', x === b);
      cxChanged();
    } else if (b.id === 'cxLev') openLeverage();
    else if (b.id === 'cxUnit') {
      const u = S.denom.sizeUnits;
      S.cxSizeUnit = u[(u.indexOf(S.cxSizeUnit) + 1) % u.length];
      $('#cxSize').value = '';
      cxChanged();
    } else if (b.id === 'cxLastBtn') { $('#cxPrice').value = priceOf(S.acc.bid, S.inst); cxChanged(); }
    else if (b.id === 'cxGo') trade(S.planSide);
  });
}

// ---- the order ticket's sizes, its order kind and its trade: the order ticket above draws the
// forex form, and both tickets trade through here ----

let lastPress = { side: 0, kind: '', symbol: '', at: -Infinity };
export function _forgetPress() { lastPress = { side: 0, kind: '', symbol: '', at: -Infinity }; }

// ---- the sizes and distances in force ----

export function ticketSL() {
  if (isCrypto()) return cxDistances().sl;
  if (S.linesOn && S.plan) return Math.max(0, Math.round(Math.abs(planEntry() - S.plan.sl)));
  return Math.max(0, Math.round(numOf($('#tkSL'))));
}
export function ticketTP() {
  if (isCrypto()) return cxDistances().tp;
  if (S.linesOn && S.plan) return S.plan.tp > 0 ? Math.max(0, Math.round(Math.abs(S.plan.tp - planEntry()))) : 0;
  return Math.max(0, Math.round(numOf($('#tkTP'))));
}
export function ticketTrail() { return isCrypto() ? 0 : Math.max(0, Math.round(numOf($('#tkTrail')))); }

export function ticketLots() {
  const acc = S.acc;
  if (!acc) return 0;
  if (isCrypto()) return cxLots();
  if (S.sizeMode === 'risk') return acc.lotsForRisk(numOf($('#tkRisk')), ticketSL());
  return acc.snapLots(numOf($('#tkLots')));
}

export function marginNeeds(lots) {
  const acc = S.acc;
  if (!acc) return 0;
  return acc.marginFor(lots) + acc.entryFeeFor(lots, acc.ask > 0 ? acc.ask : acc.bid);
}

export function conversionMissing() {
  const sym = S.inst ? S.inst.symbol : '';
  const pair = S.crossNeeds || S.coinNeeds;
  if (pair) return tf('{sym} cannot be traded until its money can be turned into the account’s. That needs the {pair} price for this day, which is not here. Download {pair}, then trade.', { sym, pair });
  return tf('{sym} cannot be traded until its money can be turned into the account’s. The rate for this day is not known yet: step the replay once, or download the pair that converts it.', { sym });
}

export function unconverted(acc) { return acc.approxFx || acc.rateStale; }

export function tooSmallForRisk(acc) {
  if (isCrypto() || S.sizeMode !== 'risk') return '';
  const risk = numOf($('#tkRisk'));
  const sl = ticketSL();
  const exact = acc.riskLotsExact(risk, sl);
  if (!(exact > 0) || exact >= acc.lotStep) return '';
  const step = acc.lotStep;
  const loss = sl * acc.pointValue * step + acc.commissionPerLot * step;
  const real = acc.balanceNow > 0 ? (loss / acc.balanceNow) * 100 : 0;
  return tf('Risking {pct} on this stop needs less than the smallest size. The smallest, {lots} lots, risks {money} ({real}). Raise the risk, or bring the stop closer.', { pct: risk + '%', lots: step.toFixed(2), money: tkMoney(loss), real: real.toFixed(2) + '%' });
}

// The entry the plan is drawn from: the price typed for an order, else the side's quote.
export function planEntry() {
  const acc = S.acc;
  if (!acc) return 0;
  if (S.orderKind !== 'market') { const p = numOf($('#tkPrice')); return p > 0 ? Math.round(p / S.inst.point) : 0; }
  return S.planSide > 0 ? acc.ask : acc.bid;
}

export function setOrderKind(kind) {
  S.orderKind = kind === 'limit' || kind === 'stop' ? kind : 'market';
  for (const b of $$('[data-kind]')) b.classList.toggle('on', b.dataset.kind === S.orderKind);
  $('#tkPriceRow')?.classList.toggle('hidden', S.orderKind === 'market');
  const acc = S.acc;
  if (S.orderKind !== 'market' && acc && acc.bid > 0) {
    const f = $('#tkPrice');
    if (f && (!f.value || (S.linesOn && !S.priceTyped))) f.value = tkPrice(acc.bid);
    const c = $('#cxPrice');
    if (c && !c.value) c.value = tkPrice(acc.bid);
  }
  if (S.plan) S.plan.entry = S.orderKind !== 'market' ? planEntry() : 0;
  if (isCrypto()) cxChanged(); else repaint.ticket();
}

// ---- the trade action ----

function autosave() { try { sessions.autosave(); } catch (err) { quietly('ticket', 'the run could not be kept after a trade')(err); } }
function shots(list, kind) { for (const p of list) journalui.captureTradeShot(p, kind); }
function redraw() { repaint.panel(); }

export function trade(side, { bySide = false, lots: given } = {}) {
  side = side < 0 ? -1 : 1;
  const now = Date.now();
  const symbol = S.inst ? S.inst.symbol : '';
  if (lastPress.side === side && lastPress.kind === S.orderKind && lastPress.symbol === symbol && now - lastPress.at < 500) return false;
  lastPress = { side, kind: S.orderKind, symbol, at: now };
  const pending = S.orderKind !== 'market';
  if (S.linesOn && S.plan && !isCrypto() && !bySide && S.planSide !== side) {
    const said = pending
      ? (side > 0 ? 'The lines on the chart are a sell. Move the stop under the entry, or take the lines off, to buy.' : 'The lines on the chart are a buy. Move the stop over the entry, or take the lines off, to sell.')
      : (side > 0 ? 'The lines on the chart are a sell. Move the stop under the price, or take the lines off, to buy.' : 'The lines on the chart are a buy. Move the stop over the price, or take the lines off, to sell.');
    toast(t(said), 0, 'refuse');
    return false;
  }
  S.planSide = side;
  const acc = S.acc;
  if (!acc) { toast(t('Open an instrument before trading.'), 0, 'refuse'); return false; }
  if (acc.locked) { toast(t(acc.locked) + ' ' + t('Open the perpetual to trade this pair.'), 0, 'refuse'); return false; }
  if (S.live) S.live.quote();
  if (!(acc.bid > 0)) { toast(t('No live price on this chart yet — step the replay forward, or the instrument has no readable history.'), 0, 'refuse'); return false; }
  const g = acc._guard ? acc._guard(!pending) : '';
  if (g) { toast(t(g), 8000, 'refuse'); return false; }
  if (isCrypto()) acc.leverage = acc.leverage >= 1 && acc.leverage <= 125 ? Math.round(acc.leverage) : 10;
  let lots = given !== undefined ? Number(given) : ticketLots();
  if (!(lots > 0)) { toast(t('Set a size for the order'), 0, 'refuse'); return false; }
  lots = acc.snapLots(lots);
  if (!(lots > 0)) { toast(t('Set a size for the order'), 0, 'refuse'); return false; }
  if (isCrypto() && acc.isPerp && S.cxReduce) return reduceOnly(side, lots);
  if (unconverted(acc)) { toast(conversionMissing(), 8000, 'refuse'); return false; }
  if (given === undefined) { const small = tooSmallForRisk(acc); if (small) { toast(small, 8000, 'refuse'); return false; } }
  if (isCrypto()) { const w = exitsWrongNow(side); if (w) { toast(t(w), 0, 'refuse'); return false; } }
  let at = 0;
  if (pending) {
    at = isCrypto() ? cxRef() : Math.round(numOf($('#tkPrice')) / S.inst.point);
    if (!(at > 0)) { toast(t('Set a price for the order'), 0, 'refuse'); return false; }
  }
  if (clock.handsBusy()) { toast(t(MOVING), 0, 'refuse'); return false; }
  const sl = ticketSL(), tp = ticketTP(), trail = ticketTrail();
  if (pending) {
    const above = at > (side > 0 ? acc.ask : acc.bid);
    let type;
    if (bySide) type = side > 0 ? (above ? PENDING.BUY_STOP : PENDING.BUY_LIMIT) : (above ? PENDING.SELL_LIMIT : PENDING.SELL_STOP);
    else type = S.orderKind === 'stop' ? (side > 0 ? PENDING.BUY_STOP : PENDING.SELL_STOP) : (side > 0 ? PENDING.BUY_LIMIT : PENDING.SELL_LIMIT);
    const r = acc.placeOrder(type, lots, at, sl > 0 ? at - side * sl : 0, tp > 0 ? at + side * tp : 0, 0, { trail });
    if (r && r.error) { toast(t(r.error), 0, 'refuse'); return false; }
    toast(tf('Order placed: {type} {lots} at {price}', { type: t(type), lots: isCrypto() ? sizeTextOf(lots, acc, S.inst) : lots.toFixed(2), price: tkPrice(at) }));
    redraw();
    autosave();
    return true;
  }
  const closedBefore = acc.closed.length;
  const r = acc.market(side, lots, sl, tp, trail);
  if (!r || r.error) {
    const why = r ? r.why || r.error : 'no size';
    if (why === 'not enough free margin' && !isCrypto()) {
      toast(tf('{n} lots needs {needs} margin and you have {free}. Ask for a smaller size.', { n: lots.toFixed(2), needs: tkMoney(marginNeeds(lots)), free: tkMoney(acc.freeMargin) }), 0, 'refuse');
    } else if (r && r.vals && r.vals.coin !== undefined) {
      toast(tf('You hold {have} {coin}, not {lots}.', { have: r.vals.have, coin: r.vals.coin, lots: r.vals.lots }), 0, 'refuse');
    } else toast(t(String(why)), 0, 'refuse');
    return false;
  }
  redraw();
  if (acc.closed.length > closedBefore) shots(acc.closed.slice(closedBefore), 'exit');
  else shots([r], 'entry');
  autosave();
  return true;
}
