// Typed times, wall time in a broker clock, and the search for similar moments.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readTime, momentOfWall, wallOf, zscores, bestMatches, moveText } from '../../web/moments.js';
import * as tz from '../../web/tz.js';
import { dayStart } from '../../web/fmt.js';
import { contextChoices, contextTfFor } from '../../web/context.js';

test('reading a typed time', () => {
  for (const [s, want] of [['08:30', 510], ['8:30', 510], [' 8 : 30 ', 510], ['8.30', 510], ['8/30', 510], ['۰۸:۳۰', 510], ['٠٨٫٣٠', 510], ['23:59', 1439], ['00:00', 0]]) assert.equal(readTime(s), want, s);
  for (const s of ['25:00', '7:5', '24:00', '12:60', '', 'noon', '123:00']) assert.equal(readTime(s), null, s);
});

test('a wall time in the broker clock in summer becomes the UTC moment of that clock', () => {
  const parts = (ts) => tz.parts(ts, 'Europe/Athens');
  const w = dayStart('2024-07-10');
  assert.equal(momentOfWall(w, parts), Date.UTC(2024, 6, 9, 21, 0) / 1000);
  const winter = dayStart('2024-01-10');
  assert.equal(momentOfWall(winter + 8 * 3600, parts), Date.UTC(2024, 0, 10, 6, 0) / 1000);
  assert.equal(wallOf(Date.UTC(2024, 6, 9, 21, 0) / 1000, parts), w);
  const utc = (ts) => tz.parts(ts, 'UTC');
  assert.equal(momentOfWall(w, utc), w);
});

function wave(n, phase = 0) { return Array.from({ length: n }, (_, i) => 1000 + Math.round(100 * Math.sin((i + phase) / 4))); }

test('a pattern planted in the history is found first, with a perfect score', () => {
  const history = Array.from({ length: 600 }, (_, i) => 1000 + ((i * 7919) % 37));
  const shape = [];
  for (let i = 0; i < 40; i++) shape.push(900 + i * i);
  history.splice(300, 40, ...shape);
  const want = zscores(shape);
  const found = bestMatches(history, want, 40, 20, 5);
  assert.equal(found[0].start, 300);
  assert.ok(found[0].score > 0.999);
  assert.ok(found.length <= 5);
  for (const f of found.slice(1)) assert.ok(Math.abs(f.end - found[0].end) >= 40);
});

test('two matches ending 30 candles apart: only the better one is kept', () => {
  const base = wave(300);
  const want = zscores(base.slice(100, 140));
  const found = bestMatches(base, want, 40, 20, 5);
  const ends = found.map((f) => f.end);
  for (let i = 0; i < ends.length; i++) for (let j = i + 1; j < ends.length; j++) assert.ok(Math.abs(ends[i] - ends[j]) >= 40);
});

test('a history of 59 closes finds nothing, flat windows are skipped', () => {
  const want = zscores(wave(40));
  assert.equal(bestMatches(wave(59), want, 40, 20, 5).length, 0);
  assert.equal(bestMatches(new Array(200).fill(5), want, 40, 20, 5).length, 0);
  assert.equal(zscores([3, 3, 3]), null);
});

test('moves are said in pips for 3 and 5 digits, else in price', () => {
  assert.deepEqual(moveText(125, { digits: 5, point: 0.00001 }), { text: '+12.5', unit: 'pips' });
  assert.deepEqual(moveText(-125, { digits: 3, point: 0.001 }), { text: '\u221212.5', unit: 'pips' });
  assert.deepEqual(moveText(1234, { digits: 2, point: 0.01 }), { text: '+12.34', unit: '' });
  assert.deepEqual(moveText(0, { digits: 5, point: 0.00001 }), { text: '0.0', unit: 'pips' });
});

test('the context timeframes are the longer ones', () => {
  assert.deepEqual(contextChoices('H4'), ['D1', 'W1']);
  assert.deepEqual(contextChoices('W1'), []);
  assert.equal(contextTfFor('W1', 'H4'), 'W1');
  assert.equal(contextTfFor('M15', 'H4'), 'H4');
  assert.equal(contextTfFor('D1', 'H4'), 'W1');
});
