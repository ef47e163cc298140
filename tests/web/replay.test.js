import test from 'node:test';
import assert from 'node:assert/strict';
import * as R from '../../web/replay.js';

const utc = (s) => Date.parse(s + 'Z') / 1000;
const iso = (t) => new Date(t * 1000).toISOString().slice(0, 16).replace('T', ' ');

function withClock(rule, monday, fn) {
  R.setCut(rule);
  R.setWeekStart(monday);
  try { fn(); } finally { R.setCut(''); R.setWeekStart(false); }
}

// Minutes as the replay holds them: parallel arrays.
function minutes(rows) {
  const m = { n: rows.length, t: [], o: [], h: [], l: [], c: [], sp: [], v: [] };
  for (const r of rows) for (const k of ['t', 'o', 'h', 'l', 'c', 'sp', 'v']) m[k].push(r[k] ?? 0);
  return m;
}

test('timeframe lengths and canonical names', () => {
  const lengths = [['M1', 60], ['M60', 3600], ['H4', 14400], ['D1', 86400], ['W1', 604800], ['M1439', 86340], ['H23', 82800],
    ['M1440', 0], ['H24', 0], ['M0', 0], ['M01', 0], ['m5', 0], ['W2', 0], ['', 0], [null, 0]];
  for (const [tf, s] of lengths) assert.equal(R.tfSeconds(tf), s, String(tf));
  const names = [[' h4 ', 'H4'], ['M90', 'M90'], ['M180', 'H3'], ['W2', ''], ['m60', 'H1'], ['M1440', 'D1'], ['H24', 'D1'],
    ['M120', 'H2'], ['H25', ''], ['M0', ''], ['d1', 'D1'], ['M007', ''], ['M99999', ''], ['H', ''], ['X5', '']];
  for (const [text, want] of names) assert.equal(R.canonicalTf(text), want, JSON.stringify(text));
  assert.deepEqual(R.TF_LIST, ['M1', 'M5', 'M15', 'M30', 'H1', 'H4', 'D1', 'W1']);
});

test('which timeframes are cut, and the rule sent with them', () => {
  assert.equal(R.cutFor('D1'), '');
  withClock('120:eu', false, () => {
    for (const tf of ['H4', 'H2', 'M45', 'M7', 'D1', 'W1', 'H5']) assert.equal(R.cutFor(tf), '120:eu', tf);
    for (const tf of ['M1', 'M5', 'M15', 'M30', 'H1', 'M20', 'M12']) assert.equal(R.cutFor(tf), '', tf);
    assert.equal(R.cutRule(), '120:eu');
    assert.ok(R.daysCut());
  });
  withClock('210:ir', false, () => {
    assert.equal(R.cutFor('H4'), '');
    assert.equal(R.cutFor('M45'), '');
    assert.equal(R.cutFor('D1'), '210:ir');
  });
  withClock('0:eu', false, () => {
    assert.equal(R.cutFor('H4'), '0:eu');
    assert.equal(R.cutFor('D1'), '0:eu');
  });
  withClock('nonsense', false, () => { assert.equal(R.cutRule(), '0'); assert.ok(!R.daysCut()); });
  withClock('-360:usc', false, () => assert.equal(R.cutFor('W1'), '-360:usc'));
});

test('daylight rules: eu and us dates', () => {
  withClock('120:eu', false, () => {
    assert.equal(R.cutOffset(utc('2024-03-31T00:59:59')), 7200);
    assert.equal(R.cutOffset(utc('2024-03-31T01:00')), 10800);
    assert.equal(R.cutOffset(utc('2024-10-27T00:59:59')), 10800);
    assert.equal(R.cutOffset(utc('2024-10-27T01:00')), 7200);
  });
  withClock('-300:us', false, () => {
    assert.equal(R.cutOffset(utc('2024-03-10T06:59:59')), -18000);
    assert.equal(R.cutOffset(utc('2024-03-10T07:00')), -14400);
    assert.equal(R.cutOffset(utc('2024-11-03T05:59:59')), -14400);
    assert.equal(R.cutOffset(utc('2024-11-03T06:00')), -18000);
    assert.equal(R.cutOffset(utc('2006-04-02T06:59')), -18000);
    assert.equal(R.cutOffset(utc('2006-04-02T07:00')), -14400);
    assert.equal(R.cutOffset(utc('2006-10-29T06:00')), -18000);
  });
  // The us rule moves whatever standard offset the cut names.
  withClock('120:us', false, () => assert.equal(R.cutOffset(utc('2024-07-01T00:00')), 10800));
});

test('table rules before the first row and after the last', () => {
  withClock('600:au', false, () => {
    assert.equal(R.cutOffset(utc('1989-06-01T00:00')), 36000);
    assert.equal(R.cutOffset(utc('2039-01-01T00:00')), 39600);
  });
  withClock('-360:usc', false, () => assert.equal(R.cutOffset(utc('1990-04-01T08:00')), -18000));
  withClock('210:ir', false, () => {
    assert.equal(R.cutOffset(utc('2010-07-01T00:00')), 270 * 60);
    assert.equal(R.cutOffset(utc('2024-07-01T00:00')), 210 * 60);
  });
});

test('candle starts in a broker clock', () => {
  withClock('120:eu', false, () => {
    assert.equal(iso(R.periodStart(utc('2024-07-10T12:00'), 'D1')), '2024-07-09 21:00');
    assert.equal(iso(R.periodStart(utc('2024-01-10T12:00'), 'D1')), '2024-01-09 22:00');
    // A week that began before the clocks went forward is stamped in the offset of its start.
    assert.equal(iso(R.periodStart(utc('2024-04-01T12:00'), 'W1')), '2024-03-30 22:00');
    assert.equal(iso(R.periodStart(utc('2024-07-10T12:00'), 'H4')), '2024-07-10 09:00');
  });
  withClock('210:ir', false, () => {
    assert.equal(iso(R.periodStart(utc('2024-03-01T12:00'), 'D1')), '2024-02-29 20:30');
    assert.equal(iso(R.periodStart(utc('2010-07-10T12:00'), 'D1')), '2010-07-09 19:30');
    assert.equal(iso(R.periodStart(utc('2024-03-01T13:10'), 'H4')), '2024-03-01 12:00');
  });
});

test('candle starts in UTC: days, odd lengths and weeks', () => {
  const day = utc('2024-05-15T00:00');
  for (const [h, start] of [[0, 0], [4, 0], [5, 5], [14, 10], [19, 15], [20, 20], [23, 20]]) {
    assert.equal(R.periodStart(day + h * 3600 + 59, 'H5'), day + start * 3600, 'H5 at ' + h);
  }
  assert.equal(R.periodStart(day + 86400 + 60, 'H5'), day + 86400);
  assert.equal(R.periodStart(day + 23 * 3600 + 55 * 60, 'M7'), day + Math.floor((23 * 60 + 55) / 7) * 7 * 60);
  assert.equal(iso(R.periodStart(utc('2024-05-15T10:00'), 'W1')), '2024-05-12 00:00');
  withClock('', true, () => assert.equal(iso(R.periodStart(utc('2024-05-15T10:00'), 'W1')), '2024-05-13 00:00'));
  assert.equal(R.periodStartOf(utc('2024-05-15T10:37'), 5400), utc('2024-05-15T10:30'));
  assert.equal(R.periodStartOf(utc('2024-05-15T10:37'), 86400), day);
  assert.equal(R.periodStartOf(1000, 7), 994);
});

test('aggregate rolls minutes into candles and skips empty periods', () => {
  const t0 = utc('2024-05-15T10:00');
  const rows = [];
  for (let i = 0; i < 50; i++) rows.push({ t: t0 + i * 60, o: 100 + i, h: 110 + i, l: 90 + i, c: 101 + i, sp: i, v: 1 });
  // A gap: nothing between 10:50 and 11:30.
  for (let i = 90; i < 95; i++) rows.push({ t: t0 + i * 60, o: 200, h: 210 + i, l: 190, c: 205, sp: 7, v: 2 });
  const m = minutes(rows);
  const c = R.aggregate(m, 'M15');
  assert.deepEqual(c.map((x) => iso(x.t)), ['2024-05-15 10:00', '2024-05-15 10:15', '2024-05-15 10:30', '2024-05-15 10:45', '2024-05-15 11:30']);
  assert.deepEqual(c[0], { t: t0, o: 100, h: 124, l: 90, c: 115, sp: 0, v: 15 });
  assert.equal(c[3].v, 5);
  assert.equal(c[4].h, 304);
  assert.deepEqual(R.aggregate(m, 'H1', 20, 10).map((x) => x.o), [110]);
  assert.deepEqual(R.aggregate(m, 'M15', 3, -5).length, 1);
  assert.deepEqual(R.aggregate({ n: 0, t: [], o: [], h: [], l: [], c: [] }, 'H1'), []);
});

test('forming candles', () => {
  const t0 = utc('2024-05-15T10:00');
  const m = minutes([0, 1, 2, 3, 4].map((i) => ({ t: t0 + i * 60, o: 10 + i, h: 20 + i, l: 5 - i, c: 11 + i, v: 1 })));
  assert.equal(R.formingAt(m, 2, 'M15', t0 - 1), null);
  assert.deepEqual(R.formingAt(m, 2, 'M15', t0 + 120), { t: t0, o: 10, h: 22, l: 3, c: 13, sp: 0, v: 3 });
  assert.equal(R.formingAt(m, 2, 'M15').c, 15);
  let f = null;
  for (let i = 0; i < 3; i++) f = R.advanceForming(f, R.minute(m, i), 'M15');
  assert.deepEqual(f, { t: t0, o: 10, h: 22, l: 3, c: 13, sp: 0, v: 3 });
  const next = R.advanceForming(f, { t: t0 + 900, o: 1, h: 2, l: 0, c: 1, sp: 0, v: 9 }, 'M15');
  assert.equal(next.t, t0 + 900);
  assert.notEqual(next, f);
  assert.equal(R.indexBefore(m, 10, t0 + 120), 1);
  assert.equal(R.indexBefore(m, 4, t0), -1);
  assert.equal(R.firstOfPeriod(m, 4, 'M5'), 0);
  assert.equal(R.prevCandleIndex(m, 4, 'M1'), 3);
  assert.ok(R.nextIsSameCandle(m, 3, 'M5'));
  assert.ok(!R.nextIsSameCandle(m, 4, 'M5'));
  assert.equal(R.candleOf(m, 3, 2, 0), null);
  assert.equal(R.candleOf(m, 0, 5, 0), null);
});

test('the path inside a minute', () => {
  const next = R.pathNoise(0);
  const a = [next(), next(), next()];
  const again = R.pathNoise(1);
  assert.deepEqual([again(), again(), again()], a, 'seed 0 behaves as seed 1');
  assert.ok(a.every((x) => x >= 0 && x < 1));
  // A set top bit must fill with ones in the middle shift (the state read as signed).
  const big = R.pathNoise(0x80000000);
  let x = 0x80000000;
  x = (x ^ (x << 13)) >>> 0; x = (x ^ ((x | 0) >> 17)) >>> 0; x = (x ^ (x << 5)) >>> 0;
  assert.equal(big(), x / 4294967296);

  const bar = { t: 1700000000, o: 100, h: 130, l: 80, c: 120, v: 10 };
  assert.deepEqual(R.anchorsOf(bar), [100, 80, 130, 120]);
  assert.deepEqual(R.anchorsOf({ ...bar, c: 90 }), [100, 130, 80, 90]);
  const path = R.drawnPath(bar, R.anchorsOf(bar));
  assert.equal(path.length, 22);
  assert.deepEqual([path[0], path[7], path[14], path[21]], [100, 80, 130, 120]);
  assert.deepEqual(R.drawnPath(bar, R.anchorsOf(bar)), path, 'the same minute draws the same path');
  const ticks = [101, 103, 99, 104, 100, 98, 105, 107, 102, 120].map((bid) => ({ bid }));
  assert.deepEqual(R.drawnPath(bar, R.anchorsOf(bar, ticks)), ticks.map((k) => k.bid));

  const p0 = R.partialMinute(bar, 0);
  assert.deepEqual([p0.o, p0.c, p0.h, p0.l], [100, 100, 100, 100]);
  const p1 = R.partialMinute(bar, 1);
  assert.equal(p1.c, 120);
  assert.ok(p1.h <= 130 && p1.l >= 80);
  assert.equal(R.partialMinute(bar, NaN).c, 100);
});

test('the live tail after minute i', () => {
  const t0 = utc('2024-05-15T10:00');
  const m = minutes([0, 1, 2].map((i) => ({ t: t0 + i * 600, o: 10, h: 12, l: 8, c: 11, v: 4 })));
  const same = R.liveTail(m, 0, 'M15', 0.5);
  assert.equal(same.length, 1);
  assert.deepEqual([same[0].t, same[0].forming, same[0].v], [t0, true, 6]);
  const split = R.liveTail(m, 1, 'M15', 0.5);
  assert.deepEqual(split.map((c) => [iso(c.t), c.forming, c.v]), [['2024-05-15 10:00', false, 8], ['2024-05-15 10:15', true, 2]]);
  assert.deepEqual(R.liveTail(m, 2, 'M15', 0.5).map((c) => [iso(c.t), c.forming]), [['2024-05-15 10:15', true]]);
  assert.equal(R.liveTail(m, 0, 'M15', 0)[0].forming, true);
});

test('the time axis', () => {
  const all = [{ t: 1000 }, { t: 1060 }, { t: 1180 }];
  assert.equal(R.indexOfTime(all, 60, 1120), 1.5);
  assert.equal(R.indexOfTime(all, 60, 1300), 4);
  assert.equal(R.indexOfTime(all, 60, 910), -1);
  assert.equal(R.timeOfIndex(all, 60, 1.5), 1120);
  assert.equal(R.timeOfIndex(all, 60, 4), 1300);
  assert.equal(R.timeOfIndex(all, 60, -1), 910);
  assert.equal(R.indexOfTime([], 60, 5), 0);
  assert.equal(R.slotOfX(95, 10, 5), 4);
  assert.equal(R.slotOfX(-3, 10, 5), 0);
  assert.equal(R.slotOfX(5, 0, 5), 0);
  assert.equal(R.xOfSlot(2, 10), 25);
});
