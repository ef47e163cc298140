import test from 'node:test';
import assert from 'node:assert/strict';
import { randomMoment } from '../../web/jump.js';

const FRI_CLOSE = Date.UTC(2024, 2, 8, 21, 59) / 60000 * 60; // the last minute before a weekend
const SUN_OPEN = Date.UTC(2024, 2, 10, 22, 0) / 1000;
const inst = { symbol: 'EURUSD', first: FRI_CLOSE - 86400, last: SUN_OPEN + 30 * 86400 };

test('a random date lands on a minute the market traded, past a weekend to where it opens', async () => {
  const asked = [];
  // the store holds the minutes up to Friday's close and from Sunday's open on
  const bars = async (symbol, tf, { from, limit }) => {
    asked.push({ symbol, tf, from, limit });
    const t = from <= FRI_CLOSE ? from : Math.max(from, SUN_OPEN);
    return { n: 1, t: [t] };
  };
  const r = (at) => (at - inst.first) / ((inst.last - inst.first) * 0.95);
  const cases = [
    ['a Saturday noon', Date.UTC(2024, 2, 9, 12) / 1000, SUN_OPEN],
    ['a Sunday before the open', SUN_OPEN - 600, SUN_OPEN],
    ['a Wednesday', Date.UTC(2024, 2, 13, 10, 30) / 1000, Date.UTC(2024, 2, 13, 10, 30) / 1000],
  ];
  for (const [name, at, want] of cases) {
    assert.equal(await randomMoment(inst, r(at) + 1e-12, bars), want, name);
  }
  assert.deepEqual(asked[0], { symbol: 'EURUSD', tf: 'M1', from: Date.UTC(2024, 2, 9, 12) / 1000, limit: 1 });
  // no answer, an empty one, or one past the history: the drawn moment as it was
  for (const [name, fetchBars] of [
    ['a failed read', async () => { throw new Error('offline'); }],
    ['nothing after it', async () => ({ n: 0, t: [] })],
    ['a minute past the history', async () => ({ n: 1, t: [inst.last + 60] })],
  ]) {
    assert.equal(await randomMoment(inst, 0.5, fetchBars), Math.floor(inst.first + 0.5 * (inst.last - inst.first) * 0.95), name);
  }
  // the last twentieth is never drawn
  assert.ok(await randomMoment(inst, 0.999999, async () => ({ n: 0, t: [] })) < inst.last - (inst.last - inst.first) * 0.05 + 1);
});
