// Every built-in kind over one fixed series: what it draws has the shape the chart reads, and the
// shelves hold the catalogue exactly once.
import test from 'node:test';
import assert from 'node:assert/strict';
import * as I from '../../web/indicators.js';
import { checkSpec } from '../../web/chart_panes.js';
import { fixtureBars, POINT } from './indicators_fixture.mjs';

const bars = Object.freeze(fixtureBars().map((b) => Object.freeze(b)));
const N = bars.length;

function listsOf(d) {
  const out = [];
  for (const [n, l] of (d.lines || []).entries()) out.push([l.name || '#' + n, l.values]);
  for (const [n, l] of (d.dots || []).entries()) out.push([l.name || 'dots #' + n, l.values]);
  if (d.bars) out.push(['bars', d.bars.values]);
  if (d.band) { out.push(['band upper', d.band.upper]); out.push(['band lower', d.band.lower]); }
  return out;
}

test('the shelves hold the 81 built-in kinds once each, in their order and counts', () => {
  assert.deepEqual(I.GROUPS.map((g) => [g.key, g.label, g.kinds.length]), [
    ['trend', 'Trend and averages', 25], ['osc', 'Oscillators', 26], ['band', 'Channels and volatility', 15],
    ['vol', 'Volume and money', 12], ['level', 'Levels and patterns', 3]]);
  const shelved = I.GROUPS.flatMap((g) => g.kinds);
  assert.equal(shelved.length, 81);
  assert.equal(new Set(shelved).size, 81);
  assert.deepEqual([...shelved].sort(), Object.keys(I.CATALOGUE).sort());
  assert.deepEqual(I.ungrouped(I.CATALOGUE), []);
  assert.deepEqual(I.ungrouped({ ...I.CATALOGUE, mine: {} }), ['mine']);
  assert.deepEqual(I.ungrouped(null), []);
});

test('every kind built over the fixture draws lists of the bars\' length, holding only null or finite numbers', () => {
  for (const [kind, def] of Object.entries(I.CATALOGUE)) {
    const drawing = def.build(bars, I.defaultsFor(kind), { point: POINT });
    const lists = listsOf(drawing);
    assert.ok(lists.length > 0, kind + ' draws something');
    for (const [piece, values] of lists) {
      assert.equal(values.length, N, `${kind} ${piece}: length`);
      const bad = values.findIndex((v) => v !== null && !Number.isFinite(v));
      assert.equal(bad, -1, `${kind} ${piece}: ${values[bad]} at bar ${bad}`);
      assert.ok(values.some((v) => v !== null), `${kind} ${piece}: never a value`);
    }
    // What the chart does with an answer keeps every piece.
    const checked = checkSpec(drawing);
    assert.equal(listsOf(checked).length, lists.length, kind + ': the chart keeps every piece');
  }
});

test('every kind has a label, a pane, settings within their bounds, and valid colours and levels', () => {
  for (const [kind, def] of Object.entries(I.CATALOGUE)) {
    assert.equal(typeof def.label, 'string', kind);
    assert.equal(typeof def.separate, 'boolean', kind);
    assert.equal(typeof def.build, 'function', kind);
    const keys = new Set();
    for (const p of def.params) {
      assert.ok(!keys.has(p.key), `${kind}: setting ${p.key} twice`); keys.add(p.key);
      assert.ok(p.min <= p.value && p.value <= p.max, `${kind}.${p.key}: default within bounds`);
      assert.equal(typeof p.label, 'string');
    }
    const d = def.build(bars, I.defaultsFor(kind));
    for (const piece of [...(d.lines || []), ...(d.dots || []), ...(d.band ? [d.band] : []), ...(d.levels || [])]) {
      if (piece.colour !== undefined) assert.equal(I.safeColour(piece.colour), piece.colour, `${kind}: colour ${piece.colour}`);
    }
    for (const lv of d.levels || []) assert.ok(Number.isFinite(lv.value), kind + ': level');
    if (d.range) assert.ok(d.range[0] < d.range[1], kind + ': range');
  }
});

test('the extremes of every setting still draw only null or finite numbers', () => {
  for (const [kind, def] of Object.entries(I.CATALOGUE)) {
    for (const end of ['min', 'max']) {
      const p = Object.fromEntries(def.params.map((s) => [s.key, s[end]]));
      for (const [piece, values] of listsOf(def.build(bars, p))) {
        assert.equal(values.length, N, `${kind} at ${end}: ${piece}`);
        assert.ok(values.every((v) => v === null || Number.isFinite(v)), `${kind} at ${end}: ${piece}`);
      }
    }
  }
});

test('short and empty series give gaps, never a failure', () => {
  for (const n of [0, 1, 2, 5]) {
    for (const [kind, def] of Object.entries(I.CATALOGUE)) {
      const d = def.build(bars.slice(0, n), I.defaultsFor(kind));
      for (const [piece, values] of listsOf(d)) {
        assert.equal(values.length, n, `${kind} over ${n}: ${piece}`);
        assert.ok(values.every((v) => v === null || Number.isFinite(v)), `${kind} over ${n}: ${piece}`);
      }
    }
  }
});

test('the volume shelf and the volume averages say they need volume', () => {
  const needing = Object.entries(I.CATALOGUE).filter(([, d]) => d.needsVolume).map(([k]) => k).sort();
  const want = [...I.GROUPS.find((g) => g.key === 'vol').kinds, 'vwma', 'vwap', 'avwap'].sort();
  assert.deepEqual(needing, want);
  assert.deepEqual(Object.entries(I.CATALOGUE).filter(([, d]) => d.hindsight).map(([k]) => k), ['zigzag']);
});

test('level colours: the middle guides and the quiet kinds', () => {
  const levels = (kind) => I.CATALOGUE[kind].build(bars, I.defaultsFor(kind)).levels;
  assert.deepEqual(levels('rsi'), [{ value: 70, colour: '#3a4356' }, { value: 50, colour: '#252c3a' }, { value: 30, colour: '#3a4356' }]);
  assert.deepEqual(levels('cci').map((l) => l.colour), ['#3a4356', '#252c3a', '#3a4356']);
  assert.deepEqual(levels('aroon'), [{ value: 50, colour: '#252c3a' }]);
  assert.deepEqual(levels('cmo').map((l) => l.colour), ['#8a93a5', '#8a93a5', '#8a93a5']);
  assert.deepEqual(levels('macd'), [{ value: 0, colour: '#3a4356' }]);
});

test('every shelf, label, setting and piece name of the catalogue has its Persian', async () => {
  const i18n = await import('../../web/i18n.js');
  const { registerIndicatorTexts } = await import('../../web/indicators_fa.js');
  registerIndicatorTexts();
  const shown = new Set(I.GROUPS.map((g) => g.label));
  for (const [kind, def] of Object.entries(I.CATALOGUE)) {
    shown.add(def.label);
    for (const p of def.params) shown.add(p.label);
    const d = def.build(bars, I.defaultsFor(kind));
    // The ribbon's lines are named by their lengths, which are numbers, not words.
    if (kind !== 'ribbon') for (const piece of [...(d.lines || []), ...(d.dots || []), ...(d.band ? [d.band] : [])]) if (piece.name) shown.add(piece.name);
  }
  const missing = [...shown].filter((s) => i18n.lookup(s) === undefined);
  assert.deepEqual(missing, []);
});
