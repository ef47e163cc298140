// The autosave's record: snapshot() and its JSON text for 1000, 10000 and 100000 closed rows against
// JSON.stringify of the serialised account alone. Goal: within 1.5x of that, and under the 40 ms
// slow mark at 10000 rows. The record's account is checked to be the serialised account before a
// ratio is printed. Each figure is the best of ROUNDS runs, since the machine is shared.
// Run: node bench/sessions_snapshot.mjs
import { S } from '../web/state.js';
import { Account } from '../web/sim.js';
import * as sessions from '../web/sessions.js';

const ROUNDS = Number(process.env.SNAP_ROUNDS) || 5;
const EURUSD = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, digits: 5, contract: 100000 };
const T0 = Date.UTC(2020, 0, 6) / 1000;

function best(fn) {
  let ms = Infinity, out;
  for (let r = 0; r < ROUNDS; r++) {
    const t0 = performance.now();
    out = fn();
    ms = Math.min(ms, performance.now() - t0);
  }
  return { ms, out };
}

for (const n of [1000, 10000, 100000]) {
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
  const peer = best(() => JSON.stringify(acc.serialise()));
  const ours = best(() => JSON.stringify(sessions.snapshot()));
  const same = JSON.stringify(JSON.parse(ours.out).account) === peer.out;
  if (!same) { console.log(`snapshot ${n} closed rows: MISMATCH, the record's account is not the serialised one`); continue; }
  console.log(`snapshot ${n} closed rows: ${ours.ms.toFixed(2)} ms, account alone ${peer.ms.toFixed(2)} ms, ratio ${(ours.ms / peer.ms).toFixed(2)} (goal within 1.5${n === 10000 ? ', and under 40 ms' : ''}), ${ours.out.length} bytes`);
}
