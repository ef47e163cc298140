// The autosave's record: snapshot() and its JSON text for 1000, 10000 and 100000 closed rows against
// JSON.stringify of the serialised account alone. Goal: within 1.5x of that, and under the 40 ms
// slow mark at 10000 rows. The record's account is checked to be the serialised account before a
// ratio is printed. Each figure is the best of ROUNDS runs, since the machine is shared.
// Run: node bench/sessions_snapshot.mjs
import * as sessions from '../web/sessions.js';
import { liveAccountWithClosed } from './closed_account.mjs';

const ROUNDS = Number(process.env.SNAP_ROUNDS) || 5;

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
  const acc = liveAccountWithClosed(n);
  const peer = best(() => JSON.stringify(acc.serialise()));
  const ours = best(() => JSON.stringify(sessions.snapshot()));
  const same = JSON.stringify(JSON.parse(ours.out).account) === peer.out;
  if (!same) { console.log(`snapshot ${n} closed rows: MISMATCH, the record's account is not the serialised one`); continue; }
  console.log(`snapshot ${n} closed rows: ${ours.ms.toFixed(2)} ms, account alone ${peer.ms.toFixed(2)} ms, ratio ${(ours.ms / peer.ms).toFixed(2)} (goal within 1.5${n === 10000 ? ', and under 40 ms' : ''}), ${ours.out.length} bytes`);
}
