// The trade arithmetic over the journal's largest list: 200000 generated rows with partial closes.
// - positions against a plain Map grouping of the same rows by the same key (goal within 3x);
// - summarise over a multi-year span;
// - afterClosed with 10000 positions at one instant against 10000 spread over a year (goal within 2x);
// - shuffle with 1000 runs;
// - pair of 100000 by 100000 against sorting both lists once (goal within 5x).
// Before a ratio is printed, ours and the peer are checked to give the same grouping (the same rows
// under the same keys), and pair is checked against a plain reference on a small slice.
// Each figure is the best of ROUNDS runs, since the machine is shared. Run: node bench/journal.mjs
import * as J from '../web/journal.js';
import * as A from '../web/against.js';

const ROUNDS = Number(process.env.JOURNAL_ROUNDS) || 3;
const T0 = Date.UTC(2019, 0, 1) / 1000;
let seed = 12345;
const rnd = () => ((seed = (Math.imul(seed, 1103515245) + 12345) & 0x7fffffff) / 0x7fffffff);

function rows(n) {
  const out = [];
  let ticket = 0;
  while (out.length < n) {
    ticket++;
    const open = T0 + Math.floor(rnd() * 5 * 365 * 86400);
    const parts = rnd() < 0.2 ? 2 + Math.floor(rnd() * 2) : 1;
    for (let k = 0; k < parts && out.length < n; k++) {
      out.push({ symbol: 'EURUSD', side: rnd() < 0.5 ? 1 : -1, lots: 0.1, open: 110000, close: 110000 + Math.round((rnd() - 0.5) * 400),
        openTime: open, closeTime: open + 600 * (k + 1), profit: Math.round((rnd() - 0.48) * 4000) / 100, risk: rnd() < 0.7 ? 100 : 0,
        ticket, run: 'r', session: 's' + (ticket % 7), comment: k < parts - 1 ? 'partial' : '', mae: 10, mfe: 20 });
    }
  }
  return out;
}

function best(fn) {
  let s = Infinity, out;
  for (let i = 0; i < ROUNDS; i++) { const t = process.hrtime.bigint(); out = fn(); s = Math.min(s, Number(process.hrtime.bigint() - t) / 1e6); }
  return { ms: s, out };
}

const list = rows(200000);
const ours = best(() => J.positions(list));
const peer = best(() => { const m = new Map(); for (const r of list) { const k = J.positionKey(r); const g = m.get(k); if (g) g.push(r); else m.set(k, [r]); } return m; });
// the same grouping: every position's rows are the peer's group under its key
const groups = peer.out;
if (ours.out.length !== groups.size) throw new Error(`positions ${ours.out.length} against ${groups.size} groups`);
for (const p of ours.out) {
  const want = groups.get(J.positionKey(p)), got = J.moneyRows([p]);
  if (!want || want.length !== got.length || want.some((r, i) => r !== got[i])) throw new Error('positions differ from the plain grouping');
}
console.log(`positions of ${list.length} rows: ${ours.ms.toFixed(1)} ms; Map grouping ${peer.ms.toFixed(1)} ms; ratio ${(ours.ms / peer.ms).toFixed(2)}x (goal within 3x)`);

const sum = best(() => J.summarise(list));
console.log(`summarise of ${list.length} rows over ${sum.out.spanDays} days: ${sum.ms.toFixed(1)} ms (${sum.out.trades} positions, ${sum.out.sharpeDays} daily returns)`);

const at = (spread) => Array.from({ length: 10000 }, (_, i) => {
  const o = spread ? T0 + Math.floor(i * 365 * 86400 / 10000) : T0;
  return { symbol: 'X', ticket: i + 1, session: 's', openTime: o, closeTime: o + (spread ? 3000 : 0), profit: 1 };
});
const one = best(() => J.afterClosed(at(false))), year = best(() => J.afterClosed(at(true)));
if (one.out.length !== 0 || year.out.length !== 9999) throw new Error(`afterClosed pairs ${one.out.length} and ${year.out.length}`);
console.log(`afterClosed of 10000 at one instant: ${one.ms.toFixed(1)} ms; spread over a year ${year.ms.toFixed(1)} ms; ratio ${(one.ms / year.ms).toFixed(2)}x (goal within 2x)`);

const ps = J.positions(list).slice(0, 20000);
const mc = best(() => J.shuffle(ps, { runs: 1000 }));
console.log(`shuffle of ${ps.length} positions, 1000 runs: ${mc.ms.toFixed(1)} ms (median drawdown ${mc.out.medianDrawdown.toFixed(2)} %)`);

const trades = (n) => Array.from({ length: n }, () => { const o = T0 + Math.floor(rnd() * 365 * 86400); return { side: rnd() < 0.5 ? 1 : -1, openTime: o, closeTime: o + Math.floor(rnd() * 7200), profit: 1 }; });
const mine = trades(100000), theirs = trades(100000);
// a plain check on a slice before timing
const smallM = mine.slice(0, 300), smallT = theirs.slice(0, 300);
const ref = (() => {
  const used = new Set(), both = [];
  const order = smallM.map((t, i) => [t, i]).sort((a, b) => a[0].openTime - b[0].openTime || a[1] - b[1]).map((x) => x[0]);
  for (const m of order) {
    let b = -1;
    smallT.forEach((t, j) => { if (!used.has(j) && A.sameTrade(m, t) && (b < 0 || Math.abs(t.openTime - m.openTime) < Math.abs(smallT[b].openTime - m.openTime))) b = j; });
    if (b >= 0) { used.add(b); both.push([m, smallT[b]]); }
  }
  return both;
})();
const got = A.pair(smallM, smallT).both;
if (got.length !== ref.length || got.some((x, i) => x.mine !== ref[i][0] || x.theirs !== ref[i][1])) throw new Error('pair differs from the plain rule');
const pr = best(() => A.pair(mine, theirs));
const sorting = best(() => { const a = mine.slice().sort((x, y) => x.openTime - y.openTime); const b = theirs.slice().sort((x, y) => x.openTime - y.openTime); return a.length + b.length; });
console.log(`pair of 100000 by 100000: ${pr.ms.toFixed(1)} ms (${pr.out.both.length} pairs); sorting both once ${sorting.ms.toFixed(1)} ms; ratio ${(pr.ms / sorting.ms).toFixed(2)}x (goal within 5x)`);
