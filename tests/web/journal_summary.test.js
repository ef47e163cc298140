// The summary keyed once per row against the summary as it was computed before (a kept copy of the
// module): on random lists built to join, collide and carry odd values, every figure is the same.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as J from '../../web/journal.js';
import * as Before from './fixtures/journal_before.mjs';

const MON = Date.UTC(2024, 0, 1) / 1000;
const pick = (draw, xs) => xs[Math.floor(draw() * xs.length)];
class Row { constructor(o) { Object.assign(this, o); } }

// Few distinct values per field, so rows join often: tickets as numbers and as texts, loose rows
// that join by their figures, numbers written as text, missing and broken values.
function randomRows(draw) {
  const n = 1 + Math.floor(draw() * 40);
  const rows = [];
  for (let i = 0; i < n; i++) {
    const r = {
      session: pick(draw, ['a', 'b', '', 'this one']), symbol: pick(draw, ['EURUSD', 'XAUUSD']),
      side: pick(draw, [1, -1, '-1', 1]), lots: pick(draw, [0.1, 1, '0.5', 0, -1, undefined]),
      open: pick(draw, [100, 101, '100']), close: pick(draw, [90, 110, 120, '105', null]),
      openTime: MON + pick(draw, [0, 60, 120, 86400 * 3]), closeTime: MON + pick(draw, [600, 1200, 86400 * 4, 86400 * 40]),
      profit: pick(draw, [10, -5, 0, 2.5, -7.25, '3', null, NaN]),
      risk: pick(draw, [0, 5, 10, '5', null, undefined]),
      mae: pick(draw, [0, 1, 4, undefined]), mfe: pick(draw, [0, 2, 6, '3']),
      tag: pick(draw, ['', 'Breakout']), note: '', startBalance: pick(draw, [undefined, 5000]),
    };
    const ticket = pick(draw, [null, '', 1, 2, '2', 3, undefined, 4]);
    if (ticket !== undefined) r.ticket = ticket;
    if (draw() < 0.2) r.isBuy = draw() < 0.5;
    if (draw() < 0.2) { r.time = r.closeTime; if (draw() < 0.5) delete r.closeTime; }
    if (draw() < 0.3 && rows.length) Object.assign(r, rows[Math.floor(draw() * rows.length)], { profit: pick(draw, [1, -1, 4]) });
    rows.push(r);
  }
  return rows;
}

test('the summary equals the one before on 3000 random lists, of rows and of positions', () => {
  const draw = J.generator(46);
  for (let round = 0; round < 3000; round++) {
    const rows = randomRows(draw);
    const balance = pick(draw, [10000, 5000, 100]);
    const cases = [['rows', rows, rows]];
    cases.push(['positions', J.positions(rows), Before.positions(rows)]);
    cases.push(['positions of positions', J.positions(J.positions(rows)), Before.positions(Before.positions(rows))]);
    // positions of different calls side by side, as a group of them is summarised
    cases.push(['two lists of positions', J.positions(rows.slice(0, 5)).concat(J.positions(rows)), Before.positions(rows.slice(0, 5)).concat(Before.positions(rows))]);
    // a list of positions changed after it was made: one position standing twice
    if (rows.length > 2) {
      const now = J.positions(rows), before = Before.positions(rows);
      now[now.length - 1] = now[0]; before[before.length - 1] = before[0];
      cases.push(['positions, one standing twice', now, before]);
    }
    if (round % 10 === 0) cases.push(['instances of a class', rows.map((r) => new Row(r)), rows.map((r) => new Row(r))]);
    for (const [name, now, before] of cases) {
      assert.deepStrictEqual(J.summarise(now, balance), Before.summarise(before, balance), `round ${round}, ${name}`);
    }
    const ps = J.positions(rows);
    assert.deepStrictEqual(J.groupBy(ps, 'tag'), Before.groupBy(Before.positions(rows), 'tag'), `round ${round}, groups`);
  }
});
