// What carries from the old account to the account of a newly opened market, and the chart's line
// drags routed to the trading pieces. The carry-over is plain logic over two instruments and an
// account, so it loads under node.
import { Account } from './sim.js';
import { spreadFor } from './money.js';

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
