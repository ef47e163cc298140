// The account the autosave benchmarks save: n closed EURUSD trades two minutes apart, standing just
// after the last one, held as the page's live account.
import { S } from '../web/state.js';
import { Account } from '../web/sim.js';

export const EURUSD = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, digits: 5, contract: 100000 };
export const T0 = Date.UTC(2020, 0, 6) / 1000;

export function liveAccountWithClosed(n) {
  const acc = new Account(EURUSD, { balance: 10000 });
  acc.quoteFrom({ t: T0 + n * 120, o: 110000, h: 110010, l: 109990, c: 110000, sp: 8 });
  const closed = [];
  for (let i = 0; i < n; i++) {
    closed.push({ ticket: i + 1, symbol: 'EURUSD', side: i % 2 ? 1 : -1, lots: 0.1, open: 110000 + (i % 97), openTime: T0 + i * 120,
      sl: 0, tp: 0, trail: 0, best: 0, openSpread: 8, commission: 0.7, swap: 0, close: 110040, closeTime: T0 + i * 120 + 60,
      profit: 3.3, gross: 4, reason: 'manual', comment: '', note: '', tag: '', mae: 12, mfe: 40, risk: 0, run: 'ab12cd34' });
  }
  acc.restore({ symbol: 'EURUSD', closed }, { now: T0 + n * 120 });
  S.inst = EURUSD; S.acc = acc; S.now = T0 + n * 120; S.tf = 'M15';
  return acc;
}
