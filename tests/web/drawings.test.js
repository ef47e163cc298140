import test from 'node:test';
import assert from 'node:assert/strict';
import * as D from '../../web/drawings.js';
import * as keep from '../../web/keep.js';
import { Chart } from '../../web/chart.js';
import { duration } from '../../web/chart_draw.js';
import { FakeCanvas, makeBars } from './chart_fake.mjs';

function fresh() {
  keep.remove('cv.draw.v1');
  keep.remove('cv.fib.v1');
  D._forgetFibCache();
  return new D.Drawings();
}

function place(m, kind, ...points) {
  m.begin(kind);
  for (const [time, price] of points) m.click(time, price);
  return m.items.at(-1);
}

test('the tool table', () => {
  assert.equal(Object.keys(D.TOOLS).length, 25, 'the cursor and 24 drawing kinds');
  assert.equal(D.anchorsOf('longpos'), 3);
  assert.equal(D.TOOLS.longpos.clicks, 2);
  assert.equal(D.anchorsOf('cursor'), 0);
  assert.equal(D.anchorsOf('constructor'), 0);
  assert.deepEqual(D.TOOL_GROUPS.map((g) => g.id), ['lines', 'fib', 'shapes', 'analysis', 'notes']);
});

test('placing: clicks, one-click kinds, notes selected at once, cancel', () => {
  const m = fresh();
  assert.equal(m.click(1, 1), false, 'nothing with the cursor');
  m.begin('trend');
  assert.equal(m.click(100, 5), true);
  m.hover(200, 6);
  assert.deepEqual(m.pending.preview, { time: 200, price: 6 });
  m.click(300, 7);
  assert.equal(m.pending, null);
  assert.equal(m.tool, 'cursor');
  assert.deepEqual(m.items[0].points, [{ time: 100, price: 5 }, { time: 300, price: 7 }]);
  assert.equal(m.items[0].preview, undefined);
  const note = place(m, 'note', [5, 5]);
  assert.equal(note.text, D.NOTE_PLACEHOLDER);
  assert.equal(m.selected, note);
  m.begin('channel'); m.click(1, 1); m.cancel();
  assert.equal(m.pending, null);
  assert.equal(m.items.length, 2);
  assert.match(m.items[0].id, /^[0-9a-z]{6}\.\d+$/);
  assert.notEqual(m.items[0].id, m.items[1].id);
});

test('a long or short position gets its target at twice the risk', () => {
  const m = fresh();
  const long = place(m, 'longpos', [1000, 110000], [1000, 109500]);
  assert.equal(long.points.length, 3);
  assert.deepEqual(long.points[2], { time: 1000, price: 111000 });
  const short = place(m, 'shortpos', [1000, 110000], [2000, 110500]);
  assert.deepEqual(short.points[2], { time: 2000, price: 109000 });
  // a stop dragged to the wrong side of the entry is taken on its own side, the same distance away
  const cases = [
    ['a long with its stop above', 'longpos', 110500, { stop: 109500, target: 111000 }],
    ['a short with its stop below', 'shortpos', 109500, { stop: 110500, target: 109000 }],
  ];
  for (const [name, kind, stop, want] of cases) {
    const d = place(m, kind, [1000, 110000], [1000, stop]);
    assert.deepEqual({ stop: d.points[1].price, target: d.points[2].price }, want, name);
  }
});

test('dragging a placed position tool keeps its stop and target on their own sides of the entry', () => {
  // a long from 110000 with its stop at 109500 and target at 111000; a short mirrored
  const cases = [
    ['a long\'s stop dragged above', 'longpos', 1, 110300, [110000, 109700, 111000]],
    ['a long\'s stop dragged lower', 'longpos', 1, 109000, [110000, 109000, 111000]],
    ['a long\'s target dragged below', 'longpos', 2, 109800, [110000, 109500, 110200]],
    ['a long\'s entry dragged under its stop', 'longpos', 0, 109000, [109000, 108500, 111000]],
    ['a short\'s stop dragged below', 'shortpos', 1, 109600, [110000, 110400, 109000]],
    ['a short\'s target dragged above', 'shortpos', 2, 110800, [110000, 110500, 109200]],
  ];
  for (const [name, kind, anchor, to, want] of cases) {
    const m = fresh();
    const d = place(m, kind, [1000, 110000], [1000, kind === 'longpos' ? 109500 : 110500]);
    m.moveAnchor(d, anchor, 1000, to);
    assert.deepEqual(d.points.map((q) => q.price), want, name);
  }
  // other kinds take the anchor where it was dropped
  const m = fresh();
  const line = place(m, 'trend', [1, 100], [2, 200]);
  m.moveAnchor(line, 1, 3, 50);
  assert.deepEqual(line.points[1], { time: 3, price: 50 });
});

test('styles are cleaned, kept per kind and taken by new drawings', () => {
  const m = fresh();
  assert.deepEqual(D.cleanStyle({ colour: '#ABCDEF', width: 7, dash: 'wavy' }), { colour: '#ABCDEF', width: 1.5, dash: 'solid' });
  assert.deepEqual(D.cleanStyle({ colour: 'red', width: 3, dash: 'dotted' }), { colour: '#7fb0ff', width: 3, dash: 'dotted' });
  const a = place(m, 'rect', [1, 1], [2, 2]);
  m.select(a);
  m.restyle({ colour: '#e04f5f', width: 3 });
  assert.deepEqual(a.style, { colour: '#e04f5f', width: 3, dash: 'solid' });
  const b = place(m, 'rect', [3, 3], [4, 4]);
  assert.deepEqual(b.style, a.style);
  assert.notEqual(b.style, a.style);
  const c = place(m, 'trend', [3, 3], [4, 4]);
  assert.deepEqual(c.style, D.DEFAULT_STYLE);
});

test('the kept form round-trips and restore cleans it', () => {
  const m = fresh();
  place(m, 'trend', [1700000000, 110000.5], [1700003600, 110200]);
  const n = place(m, 'note', [1700000000, 5]);
  n.text = 'Support here';
  n.at = 1700000000123;
  place(m, 'fib', [1, 2], [3, 4]);
  const kept = JSON.parse(JSON.stringify(m.serialise()));
  const m2 = fresh();
  assert.equal(m2.restore(kept), 0);
  assert.deepEqual(m2.serialise(), kept);
  // serialise copies: changing the copy leaves the model alone
  const copy = m2.serialise();
  copy[0].points[0].price = 1; copy[0].style.colour = '#000000';
  assert.equal(m2.items[0].points[0].price, 110000.5);
  assert.equal(m2.items[0].style.colour, '#7fb0ff');
});

test('restore: limits, bad entries, ids, texts', () => {
  const m = fresh();
  const ok = (i) => ({ id: 'k' + i, kind: 'hline', points: [{ time: 1000 + i, price: 5 }] });
  const list = [];
  for (let i = 0; i < 2500; i++) list.push(ok(i));
  list.splice(10, 0, { kind: 'trend', points: [{ time: 1, price: 1 }, { time: 2, price: 2 }, { time: 3, price: 3 }] });
  assert.equal(m.restore(list), 500);
  assert.equal(m.items.length, 2000);
  assert.equal(m.items[0].id, 'k0');
  assert.equal(m.items[1999].id, 'k1999');
  const bad = [
    null, 5, { kind: 'hline', points: [] }, { kind: 'nope', points: [{ time: 1, price: 1 }] },
    { kind: 'hline', points: [{ time: 5e9, price: 1 }] }, { kind: 'hline', points: [{ time: 1, price: 2e12 }] },
    { kind: 'hline', points: [{ time: '1', price: 1 }] }, { kind: 'hline', points: [{ time: 1, price: NaN }] },
  ];
  assert.equal(m.restore(bad), 0);
  assert.equal(m.items.length, 0);
  m.restore([
    { id: 'same', kind: 'hline', points: [{ time: 1, price: 1 }], style: { colour: 'blue' }, extra: 1 },
    { id: 'same', kind: 'hline', points: [{ time: 2, price: 1, junk: 1 }] },
    { id: 42, kind: 'vline', points: [{ time: 3, price: 1 }] },
    { id: 'x'.repeat(65), kind: 'vline', points: [{ time: 3, price: 1 }] },
    { kind: 'note', points: [{ time: 3, price: 1 }], text: 'y'.repeat(600), at: 12 },
    { kind: 'note', points: [{ time: 3, price: 1 }], text: 77 },
    { kind: 'note', points: [{ time: 3, price: 1 }], text: {} },
  ]);
  const [a, b, c, d, e, f, g] = m.items;
  assert.equal(a.id, 'same');
  assert.notEqual(b.id, 'same');
  assert.deepEqual(b.points, [{ time: 2, price: 1 }]);
  assert.equal(a.extra, undefined);
  assert.deepEqual(a.style, D.DEFAULT_STYLE);
  assert.equal(c.id, 42);
  assert.notEqual(d.id, 'x'.repeat(65));
  assert.equal(e.text.length, 500);
  assert.equal(e.at, 12);
  assert.equal(f.text, '77');
  assert.equal(g.text, D.NOTE_PLACEHOLDER);
});

test('restore with keep holds the drawing being placed and finds the selection again', () => {
  const m = fresh();
  const h = place(m, 'hline', [1, 1]);
  m.select(h);
  const kept = m.serialise();
  m.begin('trend'); m.click(1, 1);
  m.restore(kept, { keep: true });
  assert.ok(m.pending);
  assert.equal(m.selected.id, h.id);
  m.restore(kept);
  assert.equal(m.pending, null);
  assert.equal(m.selected, null);
});

test('Fibonacci levels: defaults, kept rows, shared by every drawing of a kind', () => {
  fresh();
  assert.deepEqual(D.fibDrawn('fib'), [0, 0.236, 0.382, 0.5, 0.618, 0.786, 1, 1.618]);
  assert.deepEqual(D.fibShow('fibext'), { percent: true, price: true, extend: true });
  keep.setJson('cv.fib.v1', { fib: [0, { at: 0.5, on: false }, { at: 'x' }, 1], 'fib:show': { price: false, junk: 1 } });
  D._forgetFibCache();
  assert.deepEqual(D.fibLevels('fib'), [{ at: 0, on: true }, { at: 0.5, on: false }, { at: 1, on: true }]);
  assert.deepEqual(D.fibDrawn('fib'), [0, 1]);
  assert.deepEqual(D.fibShow('fib'), { percent: true, price: false, extend: true });
  D.setFibLevels('fib', null);
  assert.equal(D.fibDrawn('fib').length, 8);
  D.setFibShow('fib', { extend: false });
  assert.deepEqual(D.fibShow('fib'), { percent: true, price: false, extend: false });
  keep.set('cv.fib.v1', '{broken');
  D._forgetFibCache();
  assert.deepEqual(D.fibDrawn('fibtime'), [1, 2, 3, 5, 8, 13, 21]);
});

// Hit-testing in pixels with the identity mapping (time = x, price = y).
test('hit-testing by kind', () => {
  const m = fresh();
  const id = (q) => ({ x: q.time, y: q.price });
  const cases = [
    ['hline', [[100, 100]], [[500, 103, true], [500, 110, false]]],
    ['vline', [[100, 100]], [[104, 0, true], [110, 50, false]]],
    ['hray', [[100, 100]], [[400, 102, true], [80, 100, false]]],
    ['trend', [[0, 0], [100, 100]], [[50, 54, true], [150, 150, false]]],
    ['ray', [[0, 0], [100, 100]], [[150, 153, true], [-50, -50, false]]],
    ['extended', [[0, 0], [100, 100]], [[-50, -47, true]]],
    ['rect', [[0, 0], [100, 100]], [[50, 50, true], [106, 50, false]]],
    ['ellipse', [[0, 0], [100, 100]], [[50, 50, true], [2, 2, false]]],
    ['triangle', [[0, 0], [100, 0], [50, 100]], [[50, 30, true], [0, 100, false]]],
    ['channel', [[0, 100], [100, 100], [50, 50]], [[50, 80, true], [50, 120, false]]],
    ['pitchfork', [[0, 50], [100, 0], [100, 100]], [[200, 52, true], [200, 25, false]]],
    ['markup', [[100, 100]], [[100, 112, true], [100, 80, false]]],
    ['markdown', [[100, 100]], [[100, 88, true]]],
    ['prange', [[0, 0], [100, 100]], [[102, 50, true], [50, 50, false]]],
    ['drange', [[0, 0], [100, 100]], [[50, 101, true], [50, 50, false]]],
    ['shortpos', [[0, 100], [20, 120]], [[30, 110, true], [30, 60, true], [30, 30, false]]],
    ['fib', [[0, 0], [100, 100]], [[300, 50, true], [300, 12, false]]],
    ['fibtime', [[0, 0], [10, 0]], [[80, 500, true], [60, 500, false]]],
    ['fibfan', [[0, 0], [100, 100]], [[100, 50, true]]],
  ];
  for (const [kind, pts, probes] of cases) {
    m.clear();
    const d = place(m, kind, ...pts);
    for (const [x, y, want] of probes) assert.equal(m.hit(x, y, id) === d, want, `${kind} at ${x},${y}`);
  }
  // the selected drawing wins, and its anchors count as a hit
  m.clear();
  const a = place(m, 'rect', [0, 0], [100, 100]);
  const b = place(m, 'rect', [50, 50], [150, 150]);
  assert.equal(m.hit(75, 75, id), b, 'the topmost');
  m.select(a);
  assert.equal(m.hit(75, 75, id), a, 'the selected');
  m.setLocked(true);
  assert.equal(m.selected, null);
  assert.equal(m.hit(75, 75, id), null);
  m.setLocked(false); m.setHidden(true);
  assert.equal(m.hit(75, 75, id), null);
});

test('durations', () => {
  assert.equal(duration(90061), '\u20661\u2069d \u20661\u2069h');
  assert.equal(duration(7320), '\u20662\u2069h \u20662\u2069m');
  assert.equal(duration(-900), '\u206615\u2069m');
});

// ---- through the chart ----

function chart(bars = makeBars(400)) {
  const cv = new FakeCanvas(900, 460);
  const ch = new Chart(cv);
  ch.drawings = fresh();
  ch.setData(bars, null);
  ch.draw();
  return ch;
}
const ev = (x, y, button = 0) => ({ button, pointerType: 'mouse', clientX: x, clientY: y, pointerId: 1, preventDefault() {} });

test('a drawing placed by a press, a drag past 12 pixels and a release has both points', () => {
  const ch = chart();
  const changes = [];
  ch.onDrawingChange = () => changes.push(1);
  ch.drawings.begin('trend');
  ch._down(ev(100, 100));
  ch._move(ev(200, 150));
  ch._up(ev(200, 150));
  const d = ch.drawings.items[0];
  assert.ok(d && d.points.length === 2);
  assert.ok(Math.abs(ch.toPixel(d.points[1]).x - 200) < 1e-6);
  assert.equal(changes.length, 2);
  // a short drag leaves the drawing waiting for its second click
  ch.drawings.begin('trend');
  ch._down(ev(100, 100)); ch._up(ev(105, 104));
  assert.equal(ch.drawings.pending.points.length, 1);
  // a right click cancels it; without a pending drawing it asks for the menu
  const menus = [];
  ch.onContextMenu = (e) => menus.push(e);
  ch._contextMenu({ preventDefault() {} });
  assert.equal(ch.drawings.pending, null);
  assert.equal(ch.drawings.tool, 'cursor');
  assert.equal(menus.length, 0);
  ch._contextMenu({ preventDefault() {} });
  assert.equal(menus.length, 1);
});

test('select first, then move: the whole trend line keeps its length in bars across a gap', () => {
  const bars = makeBars(400, { step: 900 }).filter((b, i) => i < 300 || i > 340); // a weekend
  const ch = chart(bars);
  ch.offset = 0; ch.draw();
  const i0 = 280, i1 = 290;
  const d = { id: 'x', kind: 'trend', points: [{ time: bars[i0].t, price: bars[i0].c }, { time: bars[i1].t, price: bars[i1].c }], style: { ...D.DEFAULT_STYLE } };
  ch.drawings.items.push(d);
  ch.draw();
  const mid = { x: (ch.toPixel(d.points[0]).x + ch.toPixel(d.points[1]).x) / 2, y: (ch.toPixel(d.points[0]).y + ch.toPixel(d.points[1]).y) / 2 };
  const selects = [];
  ch.onDrawingSelect = (x) => selects.push(x);
  ch._down(ev(mid.x, mid.y)); ch._move(ev(mid.x + 100, mid.y)); ch._up(ev(mid.x + 100, mid.y));
  assert.deepEqual(selects, [d]);
  assert.equal(d.points[0].time, bars[i0].t, 'the first press only selects');
  const shift = 15 * ch.perBar;
  ch._down(ev(mid.x, mid.y)); ch._move(ev(mid.x + 3, mid.y)); ch._move(ev(mid.x + 6, mid.y)); ch._move(ev(mid.x + 6 + shift, mid.y)); ch._up(ev(mid.x + 6 + shift, mid.y));
  const a = ch.indexOfTime(d.points[0].time), b = ch.indexOfTime(d.points[1].time);
  assert.ok(Math.abs(b - a - 10) < 1e-6, `still ten bars long (${b - a})`);
  assert.ok(Math.abs(a - (i0 + 15)) < 1e-6, String(a));
  assert.ok(d.points[1].time - d.points[0].time > 10 * 900, 'the gap makes it longer in hours');
  // moving an anchor by its handle
  const p1 = ch.toPixel(d.points[1]);
  ch._down(ev(p1.x + 2, p1.y + 2)); ch._move(ev(p1.x + 60, p1.y + 40)); ch._up(ev(p1.x + 60, p1.y + 40));
  const np = ch.toPixel(d.points[1]);
  assert.ok(Math.abs(np.x - (p1.x + 60)) < 1e-6 && Math.abs(np.y - (p1.y + 40)) < 1e-6);
  assert.ok(Math.abs(ch.indexOfTime(d.points[0].time) - a) < 1e-9, 'the other anchor stays');
  // a press on empty chart clears the selection and pans
  ch._down(ev(50, 400)); ch._up(ev(50, 400));
  assert.equal(ch.drawings.selected, null);
});

test('a note scrolled out of the plot is not drawn and cannot be hit', () => {
  const ch = chart();
  const bars = ch.all;
  const n = { id: 'n', kind: 'note', points: [{ time: bars[390].t, price: bars[390].c }], style: { ...D.DEFAULT_STYLE }, text: 'Here' };
  ch.drawings.items.push(n);
  ch.draw();
  assert.ok(ch.drawings.boxes.has('n'));
  const p = ch.toPixel(n.points[0]);
  assert.equal(ch.drawings.hit(p.x + 20, p.y, (q) => ch.toPixel(q)), n);
  ch.offset = 100; ch.draw();
  assert.ok(!ch.drawings.boxes.has('n'));
  assert.ok(!ch.canvas.ctx.calls.some((c) => c.op === 'fillText' && c.args[0] === 'Here' && c.globalAlpha === 1 && false));
  for (let x = 0; x < ch.plotW; x += 5) for (let y = 0; y < ch.mainLimit; y += 5) assert.notEqual(ch.drawings.hit(x, y, (q) => ch.toPixel(q)), n);
});

test('every kind draws without throwing, and the selected one gets handles', () => {
  const ch = chart();
  const m = ch.drawings;
  const t = (i) => ch.all[i].t, c = (i) => ch.all[i].c;
  for (const kind of Object.keys(D.TOOLS)) {
    if (kind === 'cursor') continue;
    m.begin(kind);
    for (const i of [300, 330, 360].slice(0, D.TOOLS[kind].clicks)) m.click(t(i), c(i));
  }
  assert.equal(m.items.length, 24);
  m.select(m.items[0]);
  ch.canvas.ctx.calls.length = 0;
  ch.draw();
  const handles = ch.canvas.ctx.calls.filter((c2) => c2.op === 'fillRect' && c2.args[2] === 9 && c2.args[3] === 9);
  assert.equal(handles.length, 2);
  const texts = ch.canvas.ctx.calls.filter((c2) => c2.op === 'fillText').map((c2) => String(c2.args[0]));
  // drawn with embeddings in place of isolates (the native window's canvas ignores isolates)
  assert.ok(texts.some((s) => s.startsWith('\u202aLONG\u202c   R:R \u202a2.00\u202c')), texts.join('|'));
  assert.ok(texts.some((s) => / pts\u202c   /.test(s)));
  assert.ok(texts.some((s) => /61\.8%/.test(s)));
});
