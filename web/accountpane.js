// The account pane beside the chart: the equity dial with its move, the floating bar, the second
// dial by market (margin level, the perpetual's margin ratio, or the coins held on a cash market),
// the rows, and the margin level's colour the dock shares. `paneFigures` is plain arithmetic over
// an account, so node --test checks it; `drawPane` writes it into the pane.
import { t } from './i18n.js';
import { $ } from './dom.js';
import { faNum } from './fmt.js';
import { moneyOf, shownMoney, trimCoin } from './money.js';

const crypto = (inst) => !!inst && String(inst.group || '').toLowerCase() === 'crypto';

// The losing colour of a margin level: strictly under 100 per cent (exactly 100 is not losing).
// Margin and equity are sums of doubles, so a level that is 100 to the last few units in the last
// place counts as 100.
const NEAR = 1e-9;
export function levelLosing(level) { return Number.isFinite(level) && level < 100 - NEAR; }

// The floating result the pane and the dock show: on a cash market the account's floating figure
// is nothing (the coins' worth is in the equity), so it is the unrealised result of the coins
// bought, the sum the Open tab's rows show.
export function floatingShown(acc) {
  if (!acc) return 0;
  if (!acc.isSpot) return acc.floatingNowAt();
  let s = 0;
  for (const p of acc.open) if (!acc.opensLater(p)) s += acc.profitOf(p);
  return s;
}

// Every figure of the pane as numbers and shares, for an account and its instrument.
export function paneFigures(acc, inst) {
  const start = acc.startBalance > 0 ? acc.startBalance : 1;
  const equity = acc.equity;
  const floating = floatingShown(acc);
  const margin = acc.margin;
  const move = ((equity - start) / start) * 100;
  const f = {
    kind: !crypto(inst) ? 'forex' : acc.isPerp ? 'perp' : 'spot',
    balance: acc.balanceNow, equity, floating, margin, free: acc.freeMargin,
    move,
    equityRing: Math.min(1, Math.abs(equity - start) / start / 0.1),
    equityUp: equity >= start,
    floatBar: Math.min(1, Math.abs(floating) / (start * 0.05)),
    floatUp: floating >= 0,
    drawdown: (acc.maxDrawdown || 0) * 100,
    used: 0, second: null, secondLosing: false, ring: true,
  };
  if (f.kind === 'spot') {
    const coin = acc.baseCoin;
    const held = acc.heldNow(coin);
    f.worth = held * acc.bid * acc.point;
    f.held = held;
    f.coin = coin;
    f.ring = false;
    return f;
  }
  if (f.kind === 'perp') {
    const call = acc.stopOutLevel > 0 ? 10000 / acc.stopOutLevel : Infinity;
    f.leverage = acc.leverage;
    f.roe = margin > 0 ? (floating / margin) * 100 : null;
    f.ratio = margin > 0 && equity !== 0 ? (margin / equity) * 100 : null;
    f.call = call;
    f.secondLosing = f.ratio !== null && (f.ratio >= call - NEAR || f.ratio < 0);
    f.used = f.ratio === null ? 0 : f.ratio < 0 ? 1 : Math.min(1, f.ratio / call);
    return f;
  }
  const level = acc.marginLevel;
  f.level = margin > 0 && Number.isFinite(level) ? level : null;
  f.secondLosing = f.level !== null && levelLosing(f.level);
  f.used = f.level === null ? 0 : f.level <= 0 ? 1 : Math.min(1, 100 / f.level);
  return f;
}

function text(el, s) { if (el && el.textContent !== s) el.textContent = s; }
function tone(el, up, down) { if (el) { el.classList.toggle('up', !!up); el.classList.toggle('down', !!down); } }
function show(el, on) { if (el) el.classList.toggle('hidden', !on); }

// The circumference of the dials' rings: r = 26 in a 64 by 64 box.
const RING = 2 * Math.PI * 26;
function ring(el, share) {
  if (!el) return;
  const v = (Math.max(0, Math.min(1, share)) * RING).toFixed(2) + ' ' + RING.toFixed(2);
  if (el.getAttribute('stroke-dasharray') !== v) el.setAttribute('stroke-dasharray', v);
}
// A signed figure; one that rounds to zero carries no sign.
const signed = (v, d) => { const a = Math.abs(v).toFixed(d); return (/[1-9]/.test(a) ? (v > 0 ? '+' : '-') : '') + a; };

export function drawPane(acc, inst) {
  if (!acc || !globalThis.document) return;
  const f = paneFigures(acc, inst);
  const money = (v) => shownMoney(v, acc);
  text($('#accBalance'), money(f.balance));
  text($('#accEquity'), money(f.equity));
  text($('#accEquityDial'), money(f.equity));
  const mv = $('#accMove');
  text(mv, faNum(signed(f.move, 2) + '%'));
  const moved = /[1-9]/.test(Math.abs(f.move).toFixed(2));
  tone(mv, moved && f.move > 0, moved && f.move < 0);
  const er = $('#ringEquity');
  ring(er, f.equityRing);
  tone(er, f.equityUp, !f.equityUp);
  const fl = $('#accFloat');
  const flText = moneyOf(f.floating, acc);
  text(fl, money(f.floating));
  tone(fl, !flText.startsWith('-') && /[1-9]/.test(flText), flText.startsWith('-'));
  const bar = $('#floatFill');
  if (bar) {
    const w = (f.floatBar * 50).toFixed(2) + '%';
    if (bar.style.width !== w) bar.style.width = w;
    bar.classList.toggle('up', f.floatUp);
    bar.classList.toggle('down', !f.floatUp);
  }
  text($('#accMargin'), money(f.margin));
  text($('#accFree'), money(f.free));
  text($('#accDrawdown'), faNum(f.drawdown.toFixed(1) + '%'));
  show($('#accMarginRow'), f.kind !== 'spot');
  show($('#accFreeRow'), f.kind !== 'spot');
  show($('#accWorthRow'), f.kind === 'spot');
  show($('#accLevRow'), f.kind === 'perp');
  show($('#accRoeRow'), f.kind === 'perp');
  const cap = $('#dial2Cap'), val = $('#dial2Val'), sub = $('#dial2Sub'), r2 = $('#ring2');
  if (f.kind === 'spot') {
    text($('#accWorth'), money(f.worth));
    text(cap, t('Holding'));
    text(val, (faNum(trimCoin(f.held)) + ' ' + f.coin).trim());
    tone(val, false, false);
    ring(r2, 0);
    text(sub, '');
    return;
  }
  if (f.kind === 'perp') {
    text($('#accLev'), faNum(f.leverage) + '×');
    const roe = $('#accRoe');
    text(roe, f.roe === null ? '—' : faNum(signed(f.roe, 1) + '%'));
    const roeShown = f.roe !== null && /[1-9]/.test(Math.abs(f.roe).toFixed(1));
    tone(roe, roeShown && f.roe > 0, roeShown && f.roe < 0);
    text(cap, t('Margin ratio'));
    text(val, f.ratio === null ? '—' : faNum(f.ratio.toFixed(1) + '%'));
  } else {
    text(cap, t('Margin level'));
    text(val, f.level === null ? '—' : faNum(Math.round(f.level) + '%'));
  }
  tone(val, false, f.secondLosing);
  ring(r2, 1 - f.used);
  tone(r2, false, f.used >= 0.75);
  text(sub, f.margin > 0 ? t('room left') : '');
}
