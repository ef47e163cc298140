// The one way the page turns amounts and stored prices into text and back, and the small sums the
// trading pieces share. Pure: every function is given the account or instrument it speaks of.
import { floorSteps } from './sim_records.js';
import { faNum } from './fmt.js';

const TYPICAL = { forex: 10, metals: 25, metal: 25, indices: 20, index: 20, energy: 30, energies: 30, crypto: 0 };

export function spreadFor(inst) {
  if (!inst || inst.has_spread) return 0;
  const g = String(inst.group || '').toLowerCase();
  return Object.prototype.hasOwnProperty.call(TYPICAL, g) ? TYPICAL[g] : 10;
}

export function grouped(whole) { return String(whole).replace(/\B(?=(\d{3})+(?!\d))/g, ','); }

export function moneyOf(v, acc) {
  const n = Number(v) || 0;
  const coin = !!(acc && acc.countsInCoin);
  const d = coin ? (Math.abs(n) >= 1 ? 4 : 6) : 2;
  const fig = Math.abs(n).toFixed(d);
  const [whole, frac] = fig.split('.');
  const text = grouped(whole) + (frac ? '.' + frac : '');
  return n < 0 && /[1-9]/.test(fig) ? '-' + text : text;
}

// An amount as a person reads it: in Persian with Persian digits, a loss kept whole in a
// left-to-right isolate, so a pane's money and the figures its sentences carry are one kind.
export function shownMoney(v, acc) { return faNum(moneyOf(v, acc)); }

// The same, with a plus before a gain that shows a digit.
export function signedMoneyOf(v, acc) {
  const m = moneyOf(v, acc);
  return m.startsWith('-') || !/[1-9]/.test(m) ? m : '+' + m;
}

export function lostOf(v, acc) { return moneyOf(v, acc).startsWith('-'); }

export function unitOf(acc, inst) {
  if (!acc) return '';
  if (acc.currency) return String(acc.currency).toUpperCase();
  if (acc.keptInQuote) return String(acc.settleAsset || '').toUpperCase();
  return inst && String(inst.group || '').toLowerCase() === 'crypto' ? 'USDT' : 'USD';
}

export function priceOf(stored, inst) {
  if (!inst) return String(stored);
  const point = Number(inst.point) > 0 ? Number(inst.point) : 1;
  const digits = Number.isInteger(inst.digits) ? inst.digits : 5;
  return (Number(stored) * point).toFixed(Math.max(0, Math.min(12, digits)));
}

export function storedOf(p, inst) {
  const point = inst && Number(inst.point) > 0 ? Number(inst.point) : 1;
  return Math.round(Number(p) / point);
}

// Half of a position for "close half": floored to the lot step with the account's allowance of a
// few units in the last place, so a half of 1101.328157 coins is not a step short and a half of
// 10000000 coins not a step long, and never under one step.
export function halfOf(size, crypto) {
  const k = crypto ? 100000000 : 100;
  return Math.max(1 / k, floorSteps((Number(size) / 2) * k) / k);
}

// A coin amount: 4 decimals from 1 up, 8 below, trailing zeros dropped.
export function trimCoin(v) {
  const n = Number(v) || 0;
  if (n === 0) return '0';
  const s = n.toFixed(Math.abs(n) >= 1 ? 4 : 8);
  const out = s.includes('.') ? s.replace(/0+$/, '').replace(/\.$/, '') : s;
  return out === '-0' ? '0' : out;
}

// The size as a person reads it: coin units on crypto, else lots with two decimals.
export function sizeTextOf(lots, acc, inst) {
  if (inst && String(inst.group || '').toLowerCase() === 'crypto') {
    const contract = Number(inst.contract) > 0 ? Number(inst.contract) : 1;
    const coin = acc && acc.baseCoin ? acc.baseCoin : '';
    return (trimCoin(lots * contract) + ' ' + coin).trim();
  }
  return Number(lots).toFixed(2);
}
