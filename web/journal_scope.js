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
  // a row's whole key is made only where its close time is one of the running account's
  const ownClose = new Set(mine.map((r) => part(r.closeTime)));
  const want = dollar(unit);
  const money = new Map();
  let other = 0;
  const rows = [];
  // the sessions each run token is saved under, in the order the answer first gives them
  const order = new Map(), runs = new Map(), TWICE = {};
  let at = 0;
  for (const r of saved || []) {
    if (++at % STEP === 0) yield;
    let same = money.get(r.currency);
    if (same === undefined) { same = dollar(r.currency) === want; money.set(r.currency, same); }
    if (!same) { other++; continue; }
    if (own.size && ownClose.has(part(r.closeTime)) && own.has(sameKey(r))) continue;
    rows.push(r);
    if (!r.run) continue;
    const session = r.session || '';
    if (!order.has(session)) order.set(session, order.size);
    const was = runs.get(r.run);
    if (was === undefined) runs.set(r.run, session);
    else if (was !== TWICE && was !== session) runs.set(r.run, TWICE);
  }
  // home of a run-tokened row: the saved run holding most rows of its position (the first of the
  // answer on equal counts); only a run saved under two names has positions to weigh
  const homes = new Map(), posOf = new Array(rows.length);
  for (let i = 0; i < rows.length; i++) {
    if (i % STEP === STEP - 1) yield;
    const r = rows[i];
    if (!r.run || runs.get(r.run) !== TWICE) continue;
    const session = r.session || '', pos = positionOfRow(r);
    posOf[i] = pos;
    const h = homes.get(pos);
    if (h === undefined) homes.set(pos, { session, n: 1, counts: null });
    else if (h.counts === null && h.session === session) h.n++;
    else {
      if (h.counts === null) h.counts = new Map([[h.session, h.n]]);
      h.counts.set(session, (h.counts.get(session) || 0) + 1);
    }
  }
  at = 0;
  for (const h of homes.values()) {
    if (h.counts === null) continue;
    if (++at % STEP === 0) yield;
    let best = null, most = 0;
    for (const [session, n] of h.counts) if (best === null || n > most || (n === most && order.get(session) < order.get(best))) { best = session; most = n; }
    h.session = best;
  }
  const kept = [];
  for (let i = 0; i < rows.length; i++) {
    if (i % STEP === STEP - 1) yield;
    const r = rows[i];
    if (posOf[i] === undefined || homes.get(posOf[i]).session === (r.session || '')) kept.push(r);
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

// The rows the journal's filter F ({symbol, result, tag, text}) lets through, in their order. Wins
// and losses are judged on the whole position.
export function filtered(rows, f) { return run(filteredSteps(rows, f)).shown; }

// The steps of `filtered`: { shown, keys }, KEYS the position keys of the shown rows where PKEYS,
// the rows' own (`positionKeySteps`), are given (else null). IDS, where given with them, number
// the rows' positions (`positionIdSteps`), so that a position's net is summed in a table.
export function* filteredSteps(rows, f, pkeys = null, ids = null) {
  const keyAt = (i) => (pkeys ? pkeys[i] : J.positionKey(rows[i]));
  let net = null, netOf = null;
  if (f.result === 'win' || f.result === 'loss') {
    if (ids) {
      // summed from 0 in the rows' order, as the map below sums them
      const sums = new Float64Array(ids.count);
      for (let i = 0; i < rows.length; i++) {
        if (i % STEP === STEP - 1) yield;
        sums[ids.of[i]] += num(rows[i].profit);
      }
      netOf = (i) => sums[ids.of[i]];
    } else {
      net = new Map();
      for (let i = 0; i < rows.length; i++) {
        if (i % STEP === STEP - 1) yield;
        const k = keyAt(i);
        net.set(k, (net.get(k) || 0) + num(rows[i].profit));
      }
      netOf = (i) => net.get(keyAt(i));
    }
  }
  const words = String(f.text || '').trim().toLowerCase();
  const shown = [], keys = pkeys ? [] : null;
  for (let i = 0; i < rows.length; i++) {
    if (i % STEP === STEP - 1) yield;
    const r = rows[i];
    if (f.symbol && r.symbol !== f.symbol) continue;
    if (f.tag && (r.tag || '') !== f.tag) continue;
    if (netOf) { const v = netOf(i); if (f.result === 'win' ? !(v > 0) : !(v < 0)) continue; }
    if (words && ![r.symbol, r.tag, r.note].map((x) => (x == null ? '' : String(x))).join(' ').toLowerCase().includes(words)) continue;
    shown.push(r);
    if (keys) keys.push(pkeys[i]);
  }
  return { shown, keys };
}

// The positions of rows whose position keys are PKEYS, numbered in the order they first come:
// { of: each row's number, count }.
export function* positionIdSteps(pkeys) {
  const of = new Int32Array(pkeys.length), seen = new Map();
  for (let i = 0; i < pkeys.length; i++) {
    if (i % STEP === STEP - 1) yield;
    let id = seen.get(pkeys[i]);
    if (id === undefined) { id = seen.size; seen.set(pkeys[i], id); }
    of[i] = id;
  }
  return { of, count: seen.size };
}

// Each row's position key (`positionKey`), in the rows' order.
export function* positionKeySteps(rows) {
  const out = new Array(rows.length);
  for (let i = 0; i < rows.length; i++) {
    if (i % STEP === STEP - 1) yield;
    out[i] = J.positionKey(rows[i]);
  }
  return out;
}

// The filter F as it holds over ROWS: a symbol or a tag that none of them has is let go.
export function filterOver(rows, f) {
  const out = { symbol: '', result: 'all', tag: '', text: '', ...f };
  if (out.symbol && !rows.some((r) => r.symbol === out.symbol)) out.symbol = '';
  if (out.tag && !rows.some((r) => (r.tag || '') === out.tag)) out.tag = '';
  return out;
}

// The same text as v.toFixed(1), quicker for the plain case: a double is never exactly halfway
// between two tenths, so rounding ten times it is right unless that product itself fell on a half.
// The texts of the picture's own range (tenths up to 2000) are kept once written.
const TENTHS = new Array(20000);
function tenths(v) {
  if (!(v >= 0 && v < 1e14)) return v.toFixed(1);
  const m = v * 10, k = Math.round(m);
  if (k - m === 0.5) return v.toFixed(1);
  if (k < TENTHS.length && TENTHS[k] !== undefined) return TENTHS[k];
  const d = k % 10, s = (k - d) / 10 + '.' + d;
  if (k < TENTHS.length) TENTHS[k] = s;
  return s;
}

// Where the curve's point I of N, of value V, stands in its picture (1000 by 132), between LO and HI.
export function curveScale(n, lo, hi) {
  const pad = Math.max(1, (hi - lo) * 0.22);
  return {
    x: (i) => tenths(32 + i / Math.max(1, n) * 936),
    y: (v) => tenths(104 - (v - (lo - pad)) / (hi - lo + 2 * pad) * 70),
  };
}

// The equity curve over ROWS: { list (the rows by close time), pts (the running sum, a point before
// the first row), n, lo, hi, line (its points, "x,y" each) }.
export function* curveSteps(rows) {
  // the scope's rows come ascending by close time; only a list that is not is sorted (stably)
  const list = yield* J.sortedSteps(rows, (r) => num(r.closeTime));
  const pts = new Float64Array(list.length + 1);
  for (let i = 0; i < list.length; i++) {
    if (i % STEP === STEP - 1) yield;
    pts[i + 1] = pts[i] + num(list[i].profit);
  }
  let lo = Infinity, hi = -Infinity;
  for (const v of pts) { if (v < lo) lo = v; if (v > hi) hi = v; }
  const n = list.length;
  const { x, y } = curveScale(n, lo, hi);
  // Points on one tenth of the picture's width (its finest step) draw one upright stroke: each such
  // run keeps its first, lowest, highest and last point, which draw the line all of them draw.
  const at = [];
  let runX = '', first = 0, low = 0, high = 0;
  const flush = (end) => {
    const keep = [first, low, high, end].sort((p, q) => p - q);
    for (let k = 0; k < 4; k++) if (k === 0 || keep[k] !== keep[k - 1]) at.push(runX + ',' + y(pts[keep[k]]));
  };
  for (let i = 0; i < pts.length; i++) {
    if (i % STEP === STEP - 1) yield;
    const xi = x(i);
    if (xi !== runX) {
      if (i) flush(i - 1);
      runX = xi; first = low = high = i;
    } else {
      if (pts[i] < pts[low]) low = i;
      if (pts[i] > pts[high]) high = i;
    }
  }
  flush(pts.length - 1);
  return { list, pts, n, lo, hi, line: at.join(' ') };
}

// How many of the symbols and tags ROWS hold: { symbols, tags }, maps of each to its count.
export function* tallySteps(rows) {
  const symbols = new Map(), tags = new Map();
  for (let i = 0; i < rows.length; i++) {
    if (i % STEP === STEP - 1) yield;
    J.countIn(symbols, rows[i].symbol);
    J.countIn(tags, rows[i].tag);
  }
  return { symbols, tags };
}

// Per position of ROWS (the rows of one key, as `positions` joins them): what the journal's first
// draw reads of the positions, without making them. { trades, listed (of the positions, those with
// every row among the newest MOST rows), start (the balance `startOf` reads off the positions, the
// account having started at LIVE), joined (the rows position by position, in the order `positions`
// gives them, each position's oldest first: a summary of these adds in the order a summary of the
// positions does, so its figures are the same to the last digit), joinedKeys (their position keys) }.
function* positionFacts(rows, live, most, given) {
  const keys = new Array(rows.length), groups = new Map();
  for (let i = 0; i < rows.length; i++) {
    if (i % STEP === STEP - 1) yield;
    const r = rows[i], k = given ? given[i] : J.positionKey(r);
    keys[i] = k;
    let g = groups.get(k);
    if (g === undefined) { g = { first: i, last: i, more: null, startBalance: undefined, session: r.session }; groups.set(k, g); }
    else { g.last = i; if (g.more === null) g.more = [g.first]; g.more.push(i); }
    // a position's copy carries the fields of its last row that has them
    if (Object.hasOwn(r, 'startBalance')) g.startBalance = r.startBalance;
    if (Object.hasOwn(r, 'session')) g.session = r.session;
  }
  const joined = [], joinedKeys = [];
  for (let i = 0; i < rows.length; i++) {
    if (i % STEP === STEP - 1) yield;
    const k = keys[i], g = groups.get(k);
    if (g.last !== i) continue;
    if (g.more === null) { joined.push(rows[i]); joinedKeys.push(k); } else for (const j of g.more) { joined.push(rows[j]); joinedKeys.push(k); }
  }
  let listed = 0;
  const from = rows.length - most;
  for (const g of groups.values()) if (g.first >= from) listed++;
  return { trades: groups.size, listed, start: J.startOf([...groups.values()], live), joined, joinedKeys };
}

// What the journal's window draws of ROWS under the filter F, for an account that started at LIVE,
// the table listing the newest MOST rows: { filter (F as it holds over the rows), shown (the rows
// it lets through), trades (their positions), listed (of them, those the table lists whole), sum
// (their summary), curve (curveSteps' but the list), tally (tallySteps' over every row) }. The
// same figures as the positions of the shown rows give, without making the positions.
export function* viewSteps(rows, f, live, most) {
  const v = yield* viewOfSteps(rows, f, live, most);
  const { list, ...curve } = v.curve;
  return { filter: v.filter, shown: v.shown.length, trades: v.trades, listed: v.listed, sum: v.sum, curve, tally: v.tally };
}

// The same for the page, which keeps the shown rows themselves: shown is their list, keys their
// position keys where PKEYS (the rows' own) are given, and the curve keeps its list.
export function* viewOfSteps(rows, f, live, most, pkeys = null, ids = null) {
  const filter = filterOver(rows, f);
  const { shown, keys } = yield* filteredSteps(rows, filter, pkeys, ids);
  yield;
  const { trades, listed, start, joined, joinedKeys } = yield* positionFacts(shown, live, most, keys);
  const sum = yield* J.summarySteps(joined, start, joinedKeys);
  const curve = yield* curveSteps(shown);
  const tally = yield* tallySteps(rows);
  return { filter, shown, keys, trades, listed, sum, curve, tally };
}

// What the tags and insights panes say of the positions of ROWS (KEYS their position keys, or
// null), read off the rows as `positions` would join them, without making the positions:
// { groups: the tagged positions by tag, [{name, trades, wins, net}] highest net first (the first
// seen first on equal nets), as `groupBy` sums them; wins, losses: how many positions won and lost;
// winHeld, lossHeld: the sums of their holding times (close less open, negative as 0), added in
// the positions' order as the insights add them }.
export function* tagSteps(rows, keys = null) {
  const made = new Map(), ps = [];
  for (let i = 0; i < rows.length; i++) {
    if (i % STEP === STEP - 1) yield;
    const r = rows[i], k = keys ? keys[i] : J.positionKey(r);
    const p = made.get(k);
    if (p === undefined) {
      made.set(k, ps.length);
      ps.push({ profit: r.profit, tag: r.tag, closeTime: r.closeTime, openTime: r.openTime, last: i });
      continue;
    }
    // joined as `positions` joins a row into its position
    const q = ps[p];
    if (OWN(r, 'openTime')) q.openTime = r.openTime;
    q.profit = num(q.profit) + num(r.profit);
    q.closeTime = Math.max(num(q.closeTime), num(r.closeTime));
    q.tag = part(q.tag) !== '' ? q.tag : r.tag;
    q.last = i;
  }
  // positions stand where their last rows stood
  const slot = new Int32Array(rows.length).fill(-1);
  for (let j = 0; j < ps.length; j++) slot[ps[j].last] = j;
  const byTag = new Map(), order = [];
  let wins = 0, losses = 0, winHeld = 0, lossHeld = 0;
  for (let i = 0; i < slot.length; i++) {
    if (i % STEP === STEP - 1) yield;
    if (slot[i] < 0) continue;
    const p = ps[slot[i]], v = num(p.profit);
    const held = Math.max(0, num(p.closeTime) - num(p.openTime));
    if (v > 0) { wins++; winHeld += held; } else if (v < 0) { losses++; lossHeld += held; }
    if (String(p.tag || '') === '') continue;
    const name = String(p.tag);
    let g = byTag.get(name);
    if (g === undefined) { g = { name, trades: 0, wins: 0, net: 0 }; byTag.set(name, g); order.push(g); }
    g.trades++;
    g.net += v;
    if (v > 0) g.wins++;
  }
  const groups = order.map((g, i) => [g, i]).sort((a, b) => b[0].net - a[0].net || a[1] - b[1]).map((x) => x[0]);
  return { groups, wins, losses, winHeld, lossHeld };
}
const OWN = (r, f) => Object.prototype.propertyIsEnumerable.call(r, f);

// The UTC day (YYYY-MM-DD, as `fmt.stampDate` writes it) of a moment T in seconds: days of whole
// seconds are written once each, other moments (and those near the ends of time) as they come.
export function dayOf(t, stampDate, written) {
  if (!Number.isInteger(t) || !(Math.abs(t) < 8e12)) return stampDate(t);
  const d = Math.floor(t / 86400);
  let s = written.get(d);
  if (s === undefined) { s = stampDate(d * 86400); written.set(d, s); }
  return s;
}

// The calendar's days over ROWS: a map of each UTC day of a close time to the sum of its rows'
// profits, added in the rows' order; rows without a close time are left out.
export function* daySteps(rows, stampDate) {
  const days = new Map(), written = new Map();
  for (let i = 0; i < rows.length; i++) {
    if (i % STEP === STEP - 1) yield;
    const r = rows[i], at = num(r.closeTime);
    if (!at) continue;
    const d = dayOf(at, stampDate, written);
    days.set(d, (days.get(d) || 0) + num(r.profit));
  }
  return days;
}

// The UTC days ROWS closed on (close times above 0), each once, in order.
export function* tradeDaySteps(rows, stampDate) {
  const days = new Set(), written = new Map();
  for (let i = 0; i < rows.length; i++) {
    if (i % STEP === STEP - 1) yield;
    const at = Number(rows[i].closeTime);
    if (at > 0) days.add(dayOf(at, stampDate, written));
  }
  return [...days].sort();
}

export const run = (steps) => { let s; while (!(s = steps.next()).done); return s.value; };

// Runs steps a slice at a time, each well under the page's slow mark, letting the page paint and
// answer between them. Null when STILL (where given) says the work is no longer wanted.
export const SLICE_MS = 12;
export async function inSlices(steps, still = null) {
  let t0 = performance.now();
  for (;;) {
    const s = steps.next();
    if (s.done) return s.value;
    if (performance.now() - t0 >= SLICE_MS) {
      await new Promise((r) => setTimeout(r, 0));
      if (still && !still()) return null;
      t0 = performance.now();
    }
  }
}
