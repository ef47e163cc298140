import test from 'node:test';
import assert from 'node:assert/strict';
import { Chart, niceStep, niceSteps, fitRange, heikinAshi, readableOn, inkOnGround, figures, candleStyle, compact, indicatorSwatches, shadeColour, inSession, SESSIONS } from '../../web/chart.js';
import { Drawings } from '../../web/drawings.js';
import * as R from '../../web/replay.js';
import { markUnit, civil, DayClock } from '../../web/chart_time.js';
import * as ov from '../../web/chart_overlays.js';
import { FakeCanvas, makeBars } from './chart_fake.mjs';

function chartWith(bars, { w = 800, h = 400, tail = null } = {}) {
  const cv = new FakeCanvas(w, h);
  const ch = new Chart(cv);
  ch.setData(bars, tail);
  ch.draw();
  return { ch, cv, ctx: cv.ctx };
}

test('nice steps', () => {
  const cases = [
    [0, 10, 5, 0, 2], [0, 1, 4, 0, 0.25], [0, 100, 3, 0, 50], [0, 7, 2, 0, 5], [0, 3, 2, 1, 2], [0, 5, 2, 1, 5], [0, 9, 4, 1, 5],
    [100, 100, 4, 0, 0], [0, 0.5, 2, 1, 1],
  ];
  for (const [lo, hi, wanted, least, step] of cases) assert.equal(niceStep(lo, hi, wanted, least), step, `${lo}..${hi}/${wanted} least ${least}`);
  assert.deepEqual(niceSteps(3, 11, 4, 0), [4, 6, 8, 10]);
  // 2.5 is not a whole multiple of 1, so it is skipped for 5
  assert.equal(niceStep(0, 9, 4, 1), 5);
});

test('fitting the price range', () => {
  // bars all at one price still get a visible range
  const flat = fitRange(1000, 1000, [], 1, 0, 0.00001);
  assert.ok(flat.hi > flat.lo);
  assert.ok(Math.abs((flat.lo + flat.hi) / 2 - 1000) < 1e-9);
  // a stop twenty ranges away widens the scale only to three ranges (plus the 8 % margins)
  const far = fitRange(100, 200, [100 - 20 * 100], 1, 0, 1);
  const span = 200 - (100 - 300);
  assert.ok(Math.abs(far.lo - (100 - 300 - 0.08 * span)) < 1e-9, String(far.lo));
  assert.ok(Math.abs(far.hi - (200 + 0.08 * span)) < 1e-9);
  // zero and non-finite extras are skipped
  assert.deepEqual(fitRange(100, 200, [0, NaN, Infinity], 1, 0, 1), fitRange(100, 200, [], 1, 0, 1));
  // price zoom keeps the middle
  const z = fitRange(100, 200, [], 2, 0, 1);
  assert.ok(Math.abs((z.lo + z.hi) / 2 - 150) < 1e-9);
  assert.ok(Math.abs((z.hi - z.lo) - 116 / 2) < 1e-9);
  // nothing finite: centred on the price line
  const none = fitRange(Infinity, -Infinity, [], 1, 5000, 0.01);
  assert.ok(none.lo < 5000 && none.hi > 5000);
});

test('Heikin Ashi matches the textbook formula', () => {
  const bars = makeBars(300);
  const n = bars.length;
  const [o, h, l, c] = ['o', 'h', 'l', 'c'].map((k) => Float64Array.from(bars, (b) => b[k]));
  const out = [0, 0, 0, 0].map(() => new Float64Array(n));
  heikinAshi(o, h, l, c, n, ...out);
  let prev = null;
  bars.forEach((b, i) => {
    const hc = (b.o + b.h + b.l + b.c) / 4;
    const ho = prev ? (prev.o + prev.c) / 2 : (b.o + b.c) / 2;
    const want = { o: ho, c: hc, h: Math.max(b.h, ho, hc), l: Math.min(b.l, ho, hc) };
    assert.deepEqual([out[0][i], out[1][i], out[2][i], out[3][i]], [want.o, want.h, want.l, want.c], `bar ${i}`);
    prev = want;
  });
  // the chart's cached series is the same and keeps the forming flag
  const { ch } = chartWith(bars.slice(0, -1), { tail: bars[n - 1] });
  ch.type = 'heikin';
  const ha = ch.heikin();
  assert.equal(ha.n, n);
  assert.equal(ha.c[n - 1], out[3][n - 1]);
  assert.equal(ch.columns().f[n - 1], 1);
  assert.equal(ch.heikin(), ha, 'cached until all changes');
});

test('slots, coordinates and the visible window', () => {
  // fewer bars than count: they start at the left edge and the right stays empty
  const { ch } = chartWith(makeBars(50));
  assert.equal(ch.count, 160);
  assert.equal(ch.vStart, 0);
  assert.equal(ch.vEnd, 50);
  assert.ok(Math.abs(ch.xOfIndex(0) - 0.5 * ch.perBar) < 1e-9);
  assert.ok(ch.xOfIndex(49) < ch.plotW / 3);
  for (const x of [0, 17.3, 300]) assert.ok(Math.abs(ch.xOfIndex(ch.indexOfX(x)) - x) < 1e-9);
  for (const y of [14, 100, 250]) assert.ok(Math.abs(ch.yOfPrice(ch.priceOfY(y)) - y) < 1e-9);

  // shift with count 200 leaves 20 empty slots right of the newest bar
  const s = chartWith(makeBars(500)).ch;
  s.opts.shift = true; s.count = 200; s.draw();
  assert.equal(s.margin, 20);
  assert.ok(Math.abs(s.perBar - s.plotW / 220) < 1e-9);
  assert.ok(Math.abs(s.xOfIndex(499) + 0.5 * s.perBar + 20 * s.perBar - s.plotW) < 1e-9);

  // offsets are clamped
  s.offset = 1e9; s.draw();
  assert.equal(s.offset, 499);
  assert.equal(s.vEnd, 1);
});

test('time and index agree with the replay module, also across gaps', () => {
  const bars = makeBars(200, { step: 900 }).filter((b, i) => i < 80 || i > 120); // a weekend-like gap
  const { ch } = chartWith(bars);
  for (const time of [bars[0].t - 5000, bars[0].t, bars[79].t + 450, bars[80].t, bars.at(-1).t, bars.at(-1).t + 10000]) {
    assert.ok(Math.abs(ch.indexOfTime(time) - R.indexOfTime(bars, 900, time)) < 1e-9, String(time));
  }
  for (const i of [-3.5, 0, 10.25, 79.5, bars.length + 2]) assert.ok(Math.abs(ch.timeOfIndex(i) - R.timeOfIndex(bars, 900, i)) < 1e-6);
  assert.equal(ch.slotOf(bars[79].t + 300), 79);
});

test('wheel zoom: banked steps at a limit, and back to the count held before it', () => {
  const { ch } = chartWith(makeBars(3000));
  ch.count = 1700; ch.draw();
  ch.zoomAt(1.15);
  assert.equal(ch.count, 1955);
  ch.zoomAt(1.15);
  assert.equal(ch.count, 2000);
  for (let i = 0; i < 3; i++) { ch.zoomAt(1.15); assert.equal(ch.count, 2000); }
  for (let i = 0; i < 3; i++) { ch.zoomAt(1 / 1.15); assert.equal(ch.count, 2000, `step in ${i + 1} does nothing`); }
  ch.zoomAt(1 / 1.15);
  assert.equal(ch.count, 1955, 'returns to the count held before 2000');
});

test('wheel zoom keeps the newest bar at the edge, or the bar under the pointer in history', () => {
  const { ch } = chartWith(makeBars(1000));
  ch.zoomAt(1 / 1.15, 300);
  assert.equal(ch.offset, 0);
  assert.equal(ch.count, 139);
  ch.offset = 200; ch.count = 160; ch.draw();
  const x = 333;
  for (const f of [1.15, 1.15, 1 / 1.15, 1 / 1.15, 1 / 1.15]) {
    const before = ch.indexOfX(x);
    ch.zoomAt(f, x);
    assert.ok(ch.offset > 0);
    // the offset is whole bars, so the bar may slide by up to half a slot
    assert.ok(Math.abs(ch.indexOfX(x) - before) <= 0.5 + 1e-9, `bar under the pointer stays (${before} -> ${ch.indexOfX(x)})`);
  }
  const pans = [];
  ch.onPan = (o) => pans.push(o); ch.onZoom = (c) => pans.push('z' + c);
  ch.zoomAt(1.25);
  assert.equal(pans.length, 2);
});

test('pointer: pan by drag, time-scale drag never moves the offset, price-scale drag and double click', () => {
  const { ch } = chartWith(makeBars(1000));
  const ev = (x, y, extra = {}) => ({ button: 0, pointerType: 'mouse', clientX: x, clientY: y, pointerId: 1, preventDefault() {}, ...extra });
  const pans = [];
  ch.onPan = (o) => pans.push(o);
  ch._down(ev(400, 200));
  ch._move(ev(400 + 10 * ch.perBar, 200));
  ch._up(ev(400 + 10 * ch.perBar, 200));
  assert.equal(ch.offset, 10, 'dragging right shows older bars');
  assert.deepEqual(pans, [10]);
  ch._down(ev(300, ch.h - 5));
  ch._move(ev(200, ch.h - 5));
  ch._up(ev(200, ch.h - 5));
  assert.equal(ch.offset, 10);
  assert.equal(ch.count, Math.round(160 * Math.exp(100 / 180)));
  ch._down(ev(ch.w - 20, 200));
  ch._move(ev(ch.w - 20, 20));
  ch._up(ev(ch.w - 20, 20));
  assert.ok(Math.abs(ch.priceZoom - Math.exp(180 / 180)) < 1e-9);
});

test('a canvas too narrow for a plot shows only the ground; waiting says so', () => {
  const { ctx } = chartWith(makeBars(100), { w: 85 });
  const fills = ctx.calls.filter((c) => c.op === 'fillRect' || c.op === 'fillText');
  assert.equal(fills.length, 1);
  const cv = new FakeCanvas(400, 300);
  const ch = new Chart(cv);
  ch.waiting = true;
  ch.draw();
  assert.deepEqual(cv.ctx.calls.filter((c) => c.op === 'fillText').map((c) => c.args[0]), ['Fetching the candles']);
});

test('candles are drawn grouped by style, the forming bar apart at 0.75', () => {
  const bars = makeBars(301);
  const { ctx } = chartWith(bars.slice(0, 300), { tail: bars[300] });
  const colours = [];
  for (const c of ctx.calls) if (c.op === 'set' && c.k === 'fillStyle') colours.push(c.v);
  // ground, wicks and bodies of each side, the forming bar's wick and body, the scales
  assert.ok(colours.length < 20, `fill style set ${colours.length} times`);
  const forming = ctx.calls.filter((c) => c.op === 'fillRect' && c.globalAlpha === 0.75);
  assert.equal(forming.length, 2, 'wick and body of the forming bar');
  const bodies = ctx.calls.filter((c) => c.op === 'fillRect' && c.globalAlpha === 1);
  assert.ok(bodies.length >= 2 * 160 - 2);
});

test('the crosshair stands on the bar centre while its price follows the pointer', () => {
  const { ch, ctx } = chartWith(makeBars(400));
  const hovered = [];
  ch.onHover = (b) => hovered.push(b);
  ch._ptr = { x: 203, y: 177 };
  ctx.calls.length = 0;
  ch._paintTop();
  const moves = ctx.calls.filter((c) => c.op === 'moveTo');
  const slot = Math.floor(203 / ch.perBar);
  assert.equal(moves[0].args[0], Math.round((slot + 0.5) * ch.perBar) + 0.5);
  assert.equal(moves[1].args[1], 177.5);
  const texts = ctx.calls.filter((c) => c.op === 'fillText').map((c) => c.args[0]);
  assert.equal(texts[0], ch.fmt(ch.priceOfY(177)));
  assert.equal(hovered.at(-1), ch.all[ch.vStart + slot]);
  ch._ptr = { x: ch.plotW + 5, y: 100 };
  ch._paintTop();
  assert.equal(hovered.at(-1), null);
});

test('blind charts write only the hidden-dates note and no date box', () => {
  const { ch, ctx } = chartWith(makeBars(400));
  ch.blind = true;
  ch._ptr = { x: 200, y: 100 };
  ctx.calls.length = 0;
  ch.draw();
  const texts = ctx.calls.filter((c) => c.op === 'fillText').map((c) => c.args[0]);
  assert.ok(texts.includes('— dates hidden —'));
  assert.ok(!texts.some((s) => /\d\d:\d\d/.test(s)), texts.join('|'));
});

test('time-scale labels never overlap, whatever the timeframe, the bars held and the zoom', () => {
  const cases = [];
  for (const [name, step] of [['M15', 900], ['H4', 14400], ['D1', 86400], ['W1', 604800]]) {
    for (const n of [5, 50, 5000]) for (const count of [20, 160, 2000]) cases.push({ name: `${name} ${n} bars, ${count} across`, step, n, count });
  }
  for (const c of cases) {
    const cv = new FakeCanvas(800, 400);
    const ch = new Chart(cv);
    ch.period = c.step;
    ch.count = c.count;
    ch.setData(makeBars(c.n, { step: c.step, t0: 1693526400 }), null);
    ch.draw();
    const top = 400 - 22 + 5;
    const labels = cv.ctx.calls.filter((x) => x.op === 'fillText' && x.args[2] === top)
      .map((x) => ({ text: x.args[0], a: x.args[1] - String(x.args[0]).length * 3, b: x.args[1] + String(x.args[0]).length * 3 }))
      .sort((p, q) => p.a - q.a);
    if (c.n >= 50 && c.count <= 160) assert.ok(labels.length > 0, `${c.name}: some labels`);
    for (let i = 1; i < labels.length; i++) {
      assert.ok(labels[i].a >= labels[i - 1].b, `${c.name}: "${labels[i - 1].text}" and "${labels[i].text}" overlap`);
    }
  }
});

test('time-scale units for timeframes outside the standard set', () => {
  assert.equal(markUnit(180), 900);
  assert.equal(markUnit(2700), 14400);
  assert.equal(markUnit(7200), 43200);
  assert.equal(markUnit(18000), 86400);
  const p = {};
  for (const [days, y, mo, d] of [[0, 1970, 0, 1], [19783, 2024, 2, 1], [-1, 1969, 11, 31], [11016, 2000, 1, 29]]) {
    civil(days, p);
    assert.deepEqual([p.y, p.mo, p.d], [y, mo, d], String(days));
  }
  const clock = new DayClock();
  const parts = clock.parts(Date.UTC(2024, 2, 4, 13, 45) / 1000, true, {});
  assert.deepEqual([parts.y, parts.mo, parts.d, parts.h, parts.mi], [2024, 2, 4, 13, 45]);
});

test('panes: three on a 400-pixel chart share what is left above the time scale once the price pane has half the height', () => {
  const bars = makeBars(300);
  const def = (range) => ({ label: 'Osc', params: [{ key: 'n' }], separate: true, build: (b) => ({ lines: [{ values: b.map((x) => x.c % 97), colour: '#fff' }], range }) });
  const { ch } = chartWith(bars, { h: 400 });
  ch.indicators = [{ kind: 'a', def: def([0, 100]), params: { n: 14 } }, { kind: 'b', def: def(), params: { n: 3 } }, { kind: 'c', def: { label: 'Flat', separate: true, build: (b) => ({ lines: [{ values: b.map(() => 5) }] }) } }];
  ch.draw();
  assert.equal(ch.panes.length, 3);
  const slot = ch.panes[0].slotBottom - ch.panes[0].slotTop;
  assert.ok(Math.abs(slot - (400 / 2 - 22) / 3) < 1e-9, String(slot));
  assert.equal(ch.panes[0].slotTop, 200, 'the price pane reaches half the chart');
  assert.deepEqual([ch.panes[0].lo, ch.panes[0].hi], [0, 100], 'a fixed range stays');
  const b = ch.panes[1];
  let lo = Infinity, hi = -Infinity;
  for (let i = ch.vStart; i < ch.vEnd; i++) { lo = Math.min(lo, bars[i].c % 97); hi = Math.max(hi, bars[i].c % 97); }
  assert.ok(Math.abs(b.lo - (lo - 0.1 * (hi - lo))) < 1e-9 && Math.abs(b.hi - (hi + 0.1 * (hi - lo))) < 1e-9);
  assert.ok(Math.abs(ch.panes[2].lo + 0.1) < 1e-12 && Math.abs(ch.panes[2].hi - 1.1) < 1e-12, 'a flat line is scaled -0.1 to 1.1');
  assert.equal(ch.panes[0].label, 'Osc  \u206814\u2069');
  assert.equal(ch.mainLimit, ch.panes[0].top - 14);
});

test('panes: one or two on a tall chart keep their full height; on a short one the price pane keeps half', () => {
  const bars = makeBars(300);
  const pane = { label: 'Osc', separate: true, build: (b) => ({ lines: [{ values: b.map((x) => x.c % 97), colour: '#fff' }] }) };
  for (const [h, n, slot] of [[900, 2, 104], [900, 1, 104], [400, 1, 104], [387, 2, (387 / 2 - 22) / 2], [200, 2, 39], [60, 1, 8]]) {
    const { ch } = chartWith(bars, { h });
    ch.indicators = Array.from({ length: n }, (_, k) => ({ kind: 'k' + k, def: pane, params: {} }));
    ch.draw();
    if (!ch.panes.length) continue;
    assert.ok(Math.abs(ch.panes[0].slotBottom - ch.panes[0].slotTop - slot) < 1e-9, `${h} px, ${n} panes: ${ch.panes[0].slotBottom - ch.panes[0].slotTop}`);
    assert.ok(ch.slotTop >= h / 2 - 1e-9, `${h} px, ${n} panes: the price pane is half the chart or more`);
  }
});

test('a pane draws its line through every bar in view, sparse or dense, also when the window moves', () => {
  const bars = makeBars(3000);
  const def = { label: 'Osc', params: [], separate: true, build: (b) => ({ lines: [{ values: b.map((x) => x.c % 97), colour: '#abcdef' }], levels: [{ value: 50, colour: '#888' }] }) };
  for (const [count, offset] of [[160, 0], [160, 30], [2000, 0], [2000, 30]]) {
    const { ch, ctx } = chartWith(bars, { w: 800, h: 400 });
    ch.indicators = [{ kind: 'osc', def, params: {} }];
    ch.count = count; ch.offset = offset;
    ch.draw();
    ctx.calls.length = 0;
    ch.draw();
    const drawn = ctx.calls.filter((c) => c.strokeStyle === '#abcdef' && c.op === 'lineTo').length + ctx.calls.filter((c) => c.fillStyle === '#abcdef' && c.op === 'fillRect').length;
    const least = count === 160 ? count - 1 : Math.floor(ch.plotW * 0.9);
    assert.ok(drawn >= least, `${count} bars at offset ${offset}: ${drawn} pieces of the line, at least ${least}`);
  }
});

test('indicators are built once per key; a day cut rebuilds; hidden ones still build', () => {
  const bars = makeBars(200);
  let builds = 0;
  const inst = { kind: 'm', params: {}, def: { label: 'M', build: (b) => { builds++; return { lines: [{ values: b.map((x) => x.c + 200), colour: ['#111', '#222'].concat(b.slice(2).map(() => '#333')) }] }; } } };
  const { ch } = chartWith(bars);
  ch.indicators = [inst];
  ch.draw(); ch.draw();
  assert.equal(builds, 1);
  // an overlay widens the price range (within three bar ranges)
  assert.ok(ch.main.hi > Math.max(...bars.slice(ch.vStart).map((b) => b.h)) + 150);
  R.setCut('120:eu');
  try { ch.draw(); } finally { R.setCut(''); }
  assert.equal(builds, 2, 'the day cut is part of the key');
  inst.off = true;
  ch.setData(bars.slice(0, 150), null);
  ch.draw();
  assert.equal(builds, 3);
  assert.ok(inst.full && inst.full.lines.length === 1);
  assert.deepEqual(indicatorSwatches(inst), ['#333']);
  inst.styles = { '#0': { colour: '#abcdef' } };
  assert.deepEqual(indicatorSwatches(inst), ['#abcdef']);
  assert.deepEqual(indicatorSwatches({ def: { swatches: ['#1'] } }), ['#1']);
  assert.deepEqual(indicatorSwatches({}), ['#7fb0ff']);
  // a failing build is left out and the frame goes on
  const warn = console.warn; console.warn = () => {};
  try {
    ch.indicators = [{ kind: 'bad', def: { build: () => { throw new Error('x'); } } }, { kind: 'none', def: { build: () => 5 } }];
    ch.draw();
  } finally { console.warn = warn; }
  assert.equal(ch.panes.length, 0);
});

test('a volume indicator on bars without volume shows its note in its pane', () => {
  const { ch, ctx } = chartWith(makeBars(100));
  ch.indicators = [{ kind: 'vol', def: { label: 'Volume', separate: true, needsVolume: true, build: (b) => ({ bars: { values: b.map((x) => x.v) } }) } }];
  ctx.calls.length = 0;
  ch.draw();
  assert.ok(ctx.calls.some((c) => c.op === 'fillText' && c.args[0] === 'This instrument has no volume over this stretch'));
});

test('sandboxed indicators land later and redraw once; a superseded build is ignored', async () => {
  const bars = makeBars(100);
  const resolvers = [];
  const inst = { kind: 's', def: { label: 'S', separate: true, sandboxed: true, build: () => new Promise((r) => resolvers.push(r)) } };
  const { ch } = chartWith(bars);
  ch.indicators = [inst];
  ch.draw();
  assert.equal(ch.panes.length, 0, 'nothing to draw meanwhile');
  ch.setData(bars.slice(0, 99), null); // new key: the first build is superseded
  ch.draw();
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(resolvers.length, 2);
  resolvers[0]({ lines: [{ values: [1] }] });
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(inst.full, null);
  resolvers[1]({ lines: [{ values: bars.map((b) => b.c) }] });
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(ch.panes.length, 1);
});

test('colour helpers and figures', () => {
  assert.equal(readableOn('#ffffff'), '#14100a');
  assert.equal(readableOn('101010'), '#f6f2ea');
  assert.equal(readableOn('rgb(1,2,3)'), '#1a1206');
  assert.equal(inkOnGround('#e8edf4'), '#e8edf4', 'dark theme keeps colours');
  assert.equal(figures('1.2'), '\u20661.2\u2069');
  assert.equal(compact(1234567), '1.2M');
  assert.equal(compact(-25000), '-25k');
  assert.equal(compact(150.4), '150');
  assert.equal(compact(2.25), '2.3');
  assert.equal(compact(0.1234), '0.123');
  const st = candleStyle({ wickWidth: 7, bodyWidth: 0.1, hollowUp: true }, (n) => ({ '--up': '#0a0', '--down': '#a00', '--down-edge': '#f00' })[n] || '');
  assert.equal(st.wickWidth, 3);
  assert.equal(st.bodyFraction, 0.3);
  assert.deepEqual(st.up, { body: '#0a0', wick: '#0a0', edge: '#0a0', hollow: true });
  assert.equal(st.down.edge, '#f00');
  assert.equal(shadeColour('#abc', 0.5), 'rgba(170,187,204,0.25)');
  assert.equal(shadeColour('nope', NaN), 'rgba(89,165,255,0.06)');
  const sydney = SESSIONS.find((s) => s.id === 'sydney');
  assert.ok(inSession(23, sydney) && inSession(3, sydney) && !inSession(7, sydney));
});

test('overlays: ghost levels, the line under the pointer, label room and the plan', () => {
  const bars = makeBars(300);
  const { ch, ctx } = chartWith(bars, { w: 1000, h: 500 });
  let range = 0, k = 0;
  for (let i = bars.length - 1; i >= 0 && k < 100; i--) if (bars[i].h > bars[i].l) { range += bars[i].h - bars[i].l; k++; }
  range /= k;
  const last = bars.at(-1).c;
  const pos = { isBuy: true, open: last, sl: 0, tp: 0, lots: 1 };
  ch.positions = [pos];
  ch.draw();
  const ghost = ov.ghostLevel(ch, pos, 'sl');
  assert.equal(ghost, Math.round(last - 3 * range));
  const at = ov.lineAt(ch, 100, ch.yOfPrice(ghost));
  assert.deepEqual({ what: at.what, ghost: at.ghost, item: at.item }, { what: 'sl', ghost: true, item: pos });
  // clicking the ghost line without moving reports nothing; dragging it reports sl
  const moved = [];
  ch.onLineMoved = (item, what, v) => moved.push([what, v]);
  const ev = (x, y) => ({ button: 0, pointerType: 'mouse', clientX: x, clientY: y, preventDefault() {} });
  const gy = ch.yOfPrice(ghost);
  ch._down(ev(100, gy)); ch._up(ev(100, gy + 2));
  assert.deepEqual(moved, []);
  ch._down(ev(100, gy));
  const lo0 = ch.main.lo;
  ch._move(ev(100, gy + 30));
  assert.equal(ch.main.lo, lo0, 'the scale is frozen while the line is dragged');
  ch._up(ev(100, gy + 30));
  assert.deepEqual(moved, [['sl', Math.round(ch.priceOfY(gy + 30))]]);
  const texts = ctx.calls.filter((c) => c.op === 'fillText').map((c) => c.args[0]);
  assert.ok(texts.some((s, i) => s === 'SL' && texts[i + 1] === ' ⇕ ' && texts[i + 2] === 'drag to set'), texts.join('|'));

  // three labels on one level sit side by side; a fourth past 42 % of the plot is dropped
  ch.positions = [];
  ch.orders = [1, 2, 3, 4, 5, 6].map(() => ({ isBuy: true, type: 'buy limit', price: last, lots: 100.25 }));
  ctx.calls.length = 0;
  ch.draw();
  const boxes = ctx.calls.filter((c) => c.op === 'fillRect' && c.args[3] === 14 && c.fillStyle === '#000').map((c) => c.args[0]);
  const lines = ctx.calls.filter((c) => c.op === 'lineTo' && c.args[0] === ch.plotW);
  assert.ok(boxes.length >= 2 && boxes.length < 6, String(boxes));
  for (let i = 1; i < boxes.length; i++) assert.ok(boxes[i] > boxes[i - 1]);
  assert.ok(boxes.at(-1) < 0.42 * ch.plotW);
  assert.ok(lines.length >= 6, 'every order line is drawn');

  // a plan stop on an open position's stop is not drawn twice
  ch.orders = [];
  const p2 = { isBuy: true, open: last, sl: last - 200, tp: 0, lots: 1 };
  ch.positions = [p2];
  ch.plan = { plan: true, entry: last, showEntry: false, side: 1, sl: last - 201, tp: 0, liq: 0, sayEntry: () => 'E', sayStop: (d) => 'PLAN SL ' + d };
  ctx.calls.length = 0;
  ch.draw();
  assert.ok(!ctx.calls.some((c) => c.op === 'fillText' && String(c.args[0]).startsWith('PLAN SL')));
  ch.plan.sl = Math.round(ch.priceOfY(ch.main.top + 20));
  ctx.calls.length = 0;
  ch.draw();
  assert.ok(ctx.calls.some((c) => c.op === 'fillText' && c.args[0] === 'PLAN SL ' + Math.abs(ch.plan.sl - last)));
  assert.equal(ch.tradeUnder(50, ch.yOfPrice(last - 200) + 3).kind, 'sl');
  assert.equal(ch.tradeUnder(ch.plotW + 3, 10), null);
});

test('trade labels go round the boxes over the chart, as far as the plot\'s edge when they must', () => {
  const bars = makeBars(300);
  const { ch } = chartWith(bars, { w: 1000, h: 500 });
  const last = bars.at(-1).c;
  const y = () => ch.yOfPrice(last);
  const cases = [
    ['no boxes: at the left edge', () => [], (l) => l.x0 === 4],
    ['a legend row at its height: past the row', () => [{ x0: 10, x1: 250, y0: y() - 9, y1: y() + 9 }], (l) => l.x0 >= 256],
    ['a box just above it does not move it', () => [{ x0: 10, x1: 250, y0: y() - 40, y1: y() - 10 }], (l) => l.x0 === 4],
    ['a box wider than the labels\' share of the plot: still drawn, past it', () => [{ x0: 0, x1: 0.6 * ch.plotW, y0: y() - 5, y1: y() + 5 }], (l) => l.x0 >= 0.6 * ch.plotW],
    ['boxes that cannot be read count as none', () => { throw new Error('gone'); }, (l) => l.x0 === 4],
  ];
  for (const [name, boxes, ok] of cases) {
    ch.overlayBoxes = boxes;
    ch.positions = [{ isBuy: true, open: last, sl: 0, tp: 0, lots: 1 }];
    ch.draw();
    const entry = (ch._tradeLabels || []).find((l) => Math.abs(l.y - y()) < 1);
    assert.ok(entry && ok(entry), `${name}: ${JSON.stringify(ch._tradeLabels)}`);
  }
  ch.overlayBoxes = null;
});

test('session shading stops above four hours', () => {
  const bars = makeBars(300, { step: 3600 });
  const { ch, ctx } = chartWith(bars);
  ch.sessions = { london: { on: true } };
  const shaded = () => { ctx.calls.length = 0; ch.draw(); return ctx.calls.some((c) => c.op === 'set' && c.k === 'fillStyle' && String(c.v).startsWith('rgba(89,165,255')); };
  for (const [period, want] of [[14400, true], [21600, false], [86400, false], [3600, true]]) { ch.period = period; assert.equal(shaded(), want, String(period)); }
  ch.sessions = [{ id: 'london', on: false }];
  assert.equal(shaded(), false, 'the list form is read too');
});

test('the first frame without drawings model and with the context chart read-only works', () => {
  const { ch } = chartWith(makeBars(10));
  ch.readOnly = true;
  assert.doesNotThrow(() => ch.draw());
  assert.equal(ch.boxOf({ kind: 'hline', points: [{ time: 0, price: NaN }] }), null);
  void Drawings;
});

test('touch: one finger pans like the mouse, two fingers pinch the count', () => {
  const { ch } = chartWith(makeBars(3000));
  const ev = (id, x, y) => ({ button: 0, pointerType: 'touch', pointerId: id, clientX: x, clientY: y, preventDefault() {} });
  ch.canvas.setPointerCapture = () => {};
  ch._down(ev(1, 400, 200));
  ch._move(ev(1, 400 + 5 * ch.perBar, 200));
  assert.equal(ch.offset, 5);
  const x1 = 400 + 5 * ch.perBar;
  ch._down(ev(2, x1 + 100, 200)); // the second finger cancels the pan and starts a pinch
  const c0 = ch.count;
  ch._move(ev(2, x1 + 99, 200)); // within 3 %: nothing
  assert.equal(ch.count, c0);
  ch._move(ev(2, x1 + 50, 200)); // half the distance: twice the bars
  assert.ok(Math.abs(ch.count - 2 * c0) <= 1, String(ch.count));
  ch._up(ev(2, x1 + 50, 200));
  assert.equal(ch._pinch, null);
  ch._up(ev(1, 400, 200));
  assert.equal(ch._ptr, null, 'lifting the last finger clears the pointer');
});

test('a label is cut into its runs at the isolate marks, nested marks dropped', () => {
  const cases = [
    ['\u2068BUY\u2069  \u2066-\u20661.20\u2069\u2069 \u20660.10\u2069', ['BUY', '  ', '-1.20', ' ', '0.10']],
    ['PLAN SL 20', ['PLAN SL 20']],
    ['\u2068SL\u2069 ⇕ \u2068drag to set\u2069', ['SL', ' ⇕ ', 'drag to set']],
    ['', []],
  ];
  for (const [text, want] of cases) assert.deepEqual(ov.labelParts(text), want, JSON.stringify(text));
});

// Written as a text engine that ignores isolate marks would lay out a whole label in a right-to-left
// page, a Persian label reads "0.10 1.20- خرید". Each run written alone, left to right, in a
// left-to-right context reads the same in every engine.
test('a Persian trade label is written run by run, in its order, whatever the engine does with marks', async () => {
  const i18n = await import('../../web/i18n.js');
  i18n.setLanguage('fa');
  try {
    const bars = makeBars(300);
    const { ch, ctx } = chartWith(bars, { w: 1000, h: 500 });
    const last = bars.at(-1).c;
    ch.positions = [{ isBuy: true, open: last, sl: 0, tp: 0, lots: 0.1 }];
    ch.profitOf = () => -1.2;
    ch.moneyOf = (v) => Math.abs(v).toFixed(2);
    ch.sizeOf = (lots) => lots.toFixed(2);
    ctx.calls.length = 0;
    ch.draw();
    const y = ch.yOfPrice(last);
    let dir = 'ltr';
    const runs = [];
    for (const c of ctx.calls) {
      if (c.op === 'set' && c.k === 'direction') dir = c.v;
      if (c.op === 'fillText' && Math.abs(c.args[2] - y) < 0.01 && c.args[1] < 300) runs.push({ text: c.args[0], x: c.args[1], dir });
    }
    assert.deepEqual(runs.map((r) => r.text), ['خرید', '-1.20', '0.10'], JSON.stringify(runs));
    for (let i = 1; i < runs.length; i++) assert.ok(runs[i].x > runs[i - 1].x + 6 * runs[i - 1].text.length - 0.01, 'each run after the one before it');
    assert.deepEqual([...new Set(runs.map((r) => r.dir))], ['ltr']);
  } finally {
    i18n.setLanguage('en');
  }
});
