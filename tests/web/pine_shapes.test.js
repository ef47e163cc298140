import { test } from 'node:test';
import assert from 'node:assert/strict';
import { convert } from '../../web/pine.js';
import { load, randomBars } from './pine_load.mjs';
import { shapeScripts } from './pine_shapes.mjs';

const near = (a, b) => (a === null || b === null ? a === b : a === b || Math.abs(a - b) <= 1e-9 * Math.max(1, Math.abs(a)));
const drawn = async (c, bars) => (await load(c.code)).INDICATORS[c.key].build(bars, {}, {}).lines.map((l) => l.values);

// Seeded scripts made of the statement shapes real scripts use, each drawn the default way and
// walked bar by bar, and both held to a walk of the script's own lines on every plot and bar.
test('generated scripts draw the same the default way, walked, and by a walk of their own', async () => {
  const bars = randomBars(300, 23);
  const scripts = shapeScripts(300, 67);
  const differ = [], refused = [];
  for (const s of scripts) {
    const plain = convert(s.source), walked = convert(s.source, { walk: true });
    if (!plain.ok || !walked.ok) { refused.push({ source: s.source, why: [plain.reason, walked.reason] }); continue; }
    const want = s.walk(bars), sides = { default: await drawn(plain, bars), walked: await drawn(walked, bars) };
    for (const [side, got] of Object.entries(sides)) {
      want.forEach((w, p) => {
        const bad = w.flatMap((v, i) => (near(got[p][i], v) ? [] : [i]));
        if (bad.length) differ.push({ side, plot: p, bars: bad.length, first: [bad[0], got[p][bad[0]], w[bad[0]]], shapes: s.shapes, source: s.source });
      });
    }
  }
  assert.deepEqual(refused, []);
  assert.equal(differ.length, 0, `${differ.length} plots differ, as: ${JSON.stringify(differ.slice(0, 3), null, 1)}`);
});
