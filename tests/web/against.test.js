// Pairing the trades of two lists, against a reference written from the plain rule.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as A from '../../web/against.js';

const H = 3600;
const tr = (side, openTime, closeTime, profit = 0, id) => ({ side, openTime, closeTime, profit, id });

// The plain rule: each of mine, in open order, takes among the free trades of theirs that are the
// same trade the one whose open is nearest its own, the earlier in the list on equal distance.
function reference(mine, theirs) {
  const open = (t) => Number(t.openTime) || 0;
  const used = new Set(), both = [], onlyMine = [];
  const order = mine.map((t, i) => [t, i]).sort((a, b) => open(a[0]) - open(b[0]) || a[1] - b[1]).map((x) => x[0]);
  for (const m of order) {
    let best = -1;
    theirs.forEach((t, j) => {
      if (used.has(j) || !A.sameTrade(m, t)) return;
      if (best < 0 || Math.abs(open(t) - open(m)) < Math.abs(open(theirs[best]) - open(m))) best = j;
    });
    if (best < 0) onlyMine.push(m);
    else { used.add(best); both.push({ mine: m, theirs: theirs[best] }); }
  }
  return { both, onlyMine, onlyTheirs: theirs.filter((_, j) => !used.has(j)) };
}

test('pairing cases worked by hand', () => {
  const m = tr(1, 10 * H, 11 * H, 0, 'm');
  const early = tr(1, 9.5 * H, 10.25 * H, 0, 'early'), late = tr(1, 10 * H + 20 * 60, 12 * H, 0, 'late');
  let p = A.pair([m], [early, late]);
  assert.deepEqual([p.both[0].theirs.id, p.onlyTheirs.map((t) => t.id)], ['late', ['early']]);
  // opening exactly as mine shuts is the same trade; the other side never pairs
  p = A.pair([m], [tr(-1, 10 * H, 11 * H, 0, 'other'), tr(1, 11 * H, 13 * H, 0, 'edge')]);
  assert.equal(p.both[0].theirs.id, 'edge');
  // equal distance before and after: the earlier in the list of theirs
  p = A.pair([m], [tr(1, 10.5 * H, 12 * H, 0, 'after'), tr(1, 9.5 * H, 12 * H, 0, 'before')]);
  assert.equal(p.both[0].theirs.id, 'after');
  // two of mine overlapping one of theirs: the one that opened first takes it
  p = A.pair([tr(1, 10 * H, 12 * H, 0, 'second'), tr(1, 9 * H, 12 * H, 0, 'first')], [tr(1, 11 * H, 11 * H, 0, 'x')]);
  assert.deepEqual([p.both[0].mine.id, p.onlyMine[0].id], ['first', 'second']);
  // no close time: only its open instant
  p = A.pair([tr(1, 10 * H, 0)], [tr(1, 10 * H + 1, 11 * H)]);
  assert.equal(p.both.length, 0);
  assert.deepEqual(A.pair(undefined, undefined), { both: [], onlyMine: [], onlyTheirs: [] });
});

test('pairing matches the plain rule over 10000 random lists', () => {
  let s = 12345;
  const rnd = (n) => { s = (s * 1103515245 + 12345) % 2147483648; return s % n; };
  const make = (n) => Array.from({ length: n }, (_, i) => {
    const kind = rnd(10);
    const open = rnd(40);
    const side = [1, -1, undefined][rnd(3)];
    if (kind === 0) return { side, openTime: open, id: i };             // unclosed
    if (kind === 1) return { side, openTime: open, closeTime: open, id: i }; // zero length
    if (kind === 2) return { side, openTime: open, closeTime: Math.max(1, open - 1 - rnd(5)), id: i }; // closes before it opens
    if (kind === 3) return { side, closeTime: rnd(40), id: i };          // no open time
    return { side, openTime: open, closeTime: open + rnd(12), id: i };
  });
  const ids = (p) => ({ both: p.both.map((x) => [x.mine.id, x.theirs.id]), onlyMine: p.onlyMine.map((t) => t.id), onlyTheirs: p.onlyTheirs.map((t) => t.id) });
  for (let k = 0; k < 10000; k++) {
    const mine = make(rnd(9)), theirs = make(rnd(9));
    assert.deepEqual(ids(A.pair(mine, theirs)), ids(reference(mine, theirs)), JSON.stringify({ mine, theirs }));
  }
});

test('the comparison and how far it can be read', () => {
  const mine = [tr(1, 0, 100, 50), tr(1, 1000, 1100, -20), tr(-1, 5000, 5100, 30)];
  const theirs = [tr(1, 10, 60, 40), tr(1, 1050, 1300, 10), tr(1, 9000, 9100, -5), tr(1, 9500, 9600, 25)];
  const c = A.compare(mine, theirs);
  assert.deepEqual(c.missed, { trades: 2, wins: 1, net: 20, wonBy: 25, lostBy: -5 });
  assert.deepEqual(c.discretion, { trades: 1, wins: 1, net: 30, wonBy: 30, lostBy: 0 });
  // held: (100 − 50) + (100 − 250) = −100 over 2 pairs
  assert.deepEqual(c.exits, { trades: 2, mine: 30, theirs: 50, difference: -20, betterCount: 1, heldLonger: -50 });
  assert.deepEqual(c.totals, { mine: 60, theirs: 70, mineTrades: 3, theirsTrades: 4 });
  const of = (n) => A.readable(A.compare(Array.from({ length: n }, (_, i) => tr(1, i * 10, i * 10 + 5, 1)), []));
  assert.equal(of(29).enough, false);
  assert.match(of(29).why, /^Too few trades/);
  assert.deepEqual([of(30).enough, of(30).why, of(30).pairedEnough], [true, '', false]);
});
