// The rows of "Every session": the saved runs' rows merged with the running account's, and each
// row's key. No page, no storage: the journal's worker runs it where it reads the rows, and the page
// runs it where no worker starts.
import * as J from './journal.js';

// Steps pause every STEP rows, so that a page can spread them over several tasks.
const STEP = 1024;
const num = (v) => { const n = Number(v); return Number.isFinite(n) ? n : 0; };
const dollar = (c) => { const u = String(c || '').toUpperCase(); return u === 'USDT' || u === 'USDC' || u === '' ? 'USD' : u; };
const part = (v) => (v == null ? '' : String(v));
const sameKey = (r) => part(r.symbol) + '|' + part(r.openTime) + '|' + part(r.closeTime) + '|' + part(r.open) + '|' + part(r.lots) + '|' + J.tradeSide(r) + '|' + part(r.ticket) + '|' + part(r.run);
const positionOfRow = (r) => part(r.symbol) + '|' + part(r.run) + '|' + part(r.ticket) + '|' + part(r.openTime);

export const isPartialRow = (r) => !!r && r.comment === 'partial';

// Saved rows merged with the running account's: a row of the running account that was also saved
// shows once, as its own; a run saved under two names shows its rows once, under the saved run that
// holds the most rows of their position (the first of the answer on equal counts); rows kept in
// another currency than the account's are left out and counted. { rows, other }, rows ascending by
// close time.
export function* mergeSteps(saved, mine, unit) {
  const own = new Set(mine.map(sameKey));
  const want = dollar(unit);
  let other = 0;
  const rows = [];
  let at = 0;
  for (const r of saved || []) {
    if (++at % STEP === 0) yield;
    if (dollar(r.currency) !== want) { other++; continue; }
    if (own.size && own.has(sameKey(r))) continue;
    rows.push(r);
  }
  // home of a run-tokened row: the saved run holding most rows of its position
  const counts = new Map(), order = new Map();
  for (let i = 0; i < rows.length; i++) {
    if (i % STEP === STEP - 1) yield;
    const r = rows[i];
    if (!r.run) continue;
    const k = positionOfRow(r) + '|' + (r.session || '');
    counts.set(k, (counts.get(k) || 0) + 1);
    if (!order.has(r.session || '')) order.set(r.session || '', order.size);
  }
  const home = new Map();
  at = 0;
  for (const [k, n] of counts) {
    if (++at % STEP === 0) yield;
    const cut = k.lastIndexOf('|');
    const pos = k.slice(0, cut), session = k.slice(cut + 1);
    const h = home.get(pos);
    if (!h || n > h.n || (n === h.n && order.get(session) < order.get(h.session))) home.set(pos, { n, session });
  }
  const kept = [];
  for (let i = 0; i < rows.length; i++) {
    if (i % STEP === STEP - 1) yield;
    const r = rows[i];
    if (!r.run || home.get(positionOfRow(r)).session === (r.session || '')) kept.push(r);
  }
  const all = kept.concat(mine);
  return { rows: yield* J.sortedSteps(all, (r) => num(r.closeTime)), other };
}

// Each row's key, unique in ROWS (a second row of the same fields is told apart by '#2' on), and
// each partial close's number among the partial closes of its position at its moment:
// { keys: [text], parts: [number] }, in the rows' order.
export function* keySteps(rows) {
  const keys = new Array(rows.length), parts = new Array(rows.length);
  const seen = new Map(), partSeen = new Map();
  for (let i = 0; i < rows.length; i++) {
    if (i % STEP === STEP - 1) yield;
    const r = rows[i];
    parts[i] = 0;
    if (isPartialRow(r)) {
      const p = part(r.session) + ':' + part(r.run) + ':' + part(r.symbol) + ':' + part(r.ticket) + ':' + part(r.openTime) + ':' + part(r.closeTime);
      const k = partSeen.get(p) || 0;
      partSeen.set(p, k + 1);
      parts[i] = k;
    }
    const base = part(r.openTime) + ':' + part(r.symbol) + ':' + part(r.ticket) + ':' + part(r.closeTime) + ':' + part(r.session) + ':' + part(r.run) + ':' + part(r.side) + ':' + part(r.lots);
    const n = (seen.get(base) || 0) + 1;
    seen.set(base, n);
    keys[i] = n === 1 ? base : `${base}#${n}`;
  }
  return { keys, parts };
}

export const run = (steps) => { let s; while (!(s = steps.next()).done); return s.value; };
