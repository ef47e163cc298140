// The chart in Chromium on its harness page: it draws candles, scales and the crosshair in both
// themes, the wheel zooms by its rule, a drag pans, a drawing is placed, moved by its handle,
// restyled and removed through the style bar, and overlays stand at their prices.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { serve } from './chart_serve.mjs';

const server = await serve();
const browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS });
const shots = mkdtempSync(join(tmpdir(), 'chart-shots-'));
test.after(async () => { await browser.close(); await server.close(); });

async function open(query = '', scale = 1) {
  const page = await browser.newPage({ viewport: { width: 920, height: 500 }, deviceScaleFactor: scale });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${server.base}/tests/e2e/chart_harness.html?${query}`);
  await page.waitForFunction('window.ready === true');
  page.errors = errors;
  return page;
}

// Counts pixels of the base canvas near a colour, in a box of CSS pixels.
const countColour = (page, hex, box = null) => page.evaluate(([hex, box]) => {
  const c = document.getElementById('chart');
  const g = c.getContext('2d');
  const r = window.devicePixelRatio || 1;
  const [x0, y0, x1, y1] = box ? box.map((v) => Math.round(v * r)) : [0, 0, c.width, c.height];
  const d = g.getImageData(x0, y0, Math.max(1, x1 - x0), Math.max(1, y1 - y0)).data;
  const want = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  let n = 0;
  for (let i = 0; i < d.length; i += 4) if (Math.abs(d[i] - want[0]) < 12 && Math.abs(d[i + 1] - want[1]) < 12 && Math.abs(d[i + 2] - want[2]) < 12) n++;
  return n;
}, [hex, box]);

const token = (page, name) => page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);

for (const theme of ['dark', 'light']) {
  test(`it draws candles, scales and the crosshair (${theme}, sharp at two device pixels)`, async () => {
    const page = await open(`theme=${theme}`, 2);
    await page.mouse.move(470, 210);
    await page.waitForTimeout(50);
    const file = join(shots, `chart-${theme}.png`);
    await page.screenshot({ path: file });
    const info = await page.evaluate(() => {
      const c = document.getElementById('chart');
      const top = document.querySelector('canvas.chart-top');
      return { w: c.width, h: c.height, cw: c.clientWidth, top: !!top, topW: top && top.width, vis: [H.chart.vStart, H.chart.vEnd] };
    });
    assert.equal(info.w, info.cw * 2, 'the backing store follows the pixel ratio');
    assert.ok(info.top && info.topW === info.w, 'the top layer matches');
    assert.deepEqual(info.vis, [441, 601]);
    const up = await token(page, '--up'), down = await token(page, '--down');
    if (/^#[0-9a-f]{6}$/i.test(up)) assert.ok(await countColour(page, up) > 500, `up candles in ${up}`);
    if (/^#[0-9a-f]{6}$/i.test(down)) assert.ok(await countColour(page, down) > 500, `down candles in ${down}`);
    const hover = await page.evaluate(() => { const b = H.chart.hoverBar(); return b && b.index; });
    assert.equal(hover, 441 + Math.floor(470 / (await page.evaluate(() => H.chart.perBar))));
    assert.deepEqual(page.errors, []);
    console.log(`# screenshot: ${file}`);
    await page.close();
  });
}

test('wheel zoom: at the newest bar the view stays there; in history the bar under the pointer stays', async () => {
  const page = await open();
  await page.mouse.move(300, 200);
  const count0 = await page.evaluate(() => H.chart.count);
  await page.mouse.wheel(0, 100);
  await page.waitForFunction((n) => H.chart.count !== n, count0);
  let s = await page.evaluate(() => ({ count: H.chart.count, offset: H.chart.offset }));
  assert.deepEqual(s, { count: 184, offset: 0 });
  await page.evaluate(() => { H.chart.offset = 150; H.chart.draw(); });
  const before = await page.evaluate(() => H.chart.indexOfX(300));
  await page.mouse.wheel(0, -100);
  await page.waitForFunction(() => H.chart.count !== 184);
  s = await page.evaluate(() => ({ count: H.chart.count, offset: H.chart.offset, at: H.chart.indexOfX(300) }));
  assert.equal(s.count, 160);
  assert.ok(s.offset > 0);
  assert.ok(Math.abs(s.at - before) <= 0.5 + 1e-9, `${before} -> ${s.at}`);
  await page.close();
});

test('a drag pans to older bars', async () => {
  const page = await open();
  const perBar = await page.evaluate(() => H.chart.perBar);
  await page.mouse.move(400, 200);
  await page.mouse.down();
  await page.mouse.move(400 + 20 * perBar, 210, { steps: 5 });
  await page.mouse.up();
  const s = await page.evaluate(() => ({ offset: H.chart.offset, pans: H.events.filter((e) => e[0] === 'onPan').length }));
  assert.equal(s.offset, 20);
  assert.ok(s.pans >= 1);
  await page.close();
});

test('a drawing is placed, moved by its handle, restyled, removed, and its kept form round-trips', async () => {
  const page = await open();
  await page.evaluate(() => H.model.begin('trend'));
  await page.mouse.click(300, 300);
  await page.mouse.click(500, 150);
  let d = await page.evaluate(() => H.model.items.map((x) => ({ kind: x.kind, n: x.points.length })));
  assert.deepEqual(d, [{ kind: 'trend', n: 2 }]);
  // the first press selects it and shows the style bar
  await page.mouse.click(400, 225);
  assert.ok(await page.isVisible('#drawStyle'));
  const sel = await page.evaluate(() => H.model.selected === H.model.items[0]);
  assert.ok(sel);
  // drag its second anchor by the handle
  await page.mouse.move(500, 150);
  await page.mouse.down();
  await page.mouse.move(510, 150, { steps: 2 });
  await page.mouse.move(560, 120, { steps: 4 });
  await page.mouse.up();
  const p1 = await page.evaluate(() => H.chart.toPixel(H.model.items[0].points[1]));
  assert.ok(Math.abs(p1.x - 560) < 0.5 && Math.abs(p1.y - 120) < 0.5, JSON.stringify(p1));
  const p0 = await page.evaluate(() => H.chart.toPixel(H.model.items[0].points[0]));
  assert.ok(Math.abs(p0.x - 300) < 0.5 && Math.abs(p0.y - 300) < 0.5, 'the other anchor stays');
  // restyle through the bar
  await page.click('#dsColourBtn');
  await page.click('#dsColours button[data-colour="#e04f5f"]');
  await page.click('#dsLineBtn');
  await page.click('#dsWidths button[data-width="3"]');
  await page.click('#dsDashes button[data-dash="dashed"]');
  const style = await page.evaluate(() => H.model.items[0].style);
  assert.deepEqual(style, { colour: '#e04f5f', width: 3, dash: 'dashed' });
  assert.ok(await countColour(page, '#e04f5f', [300, 120, 560, 300]) > 50, 'drawn in the new colour');
  // the kept form round-trips through a fresh model
  const round = await page.evaluate(() => {
    const kept = JSON.parse(JSON.stringify(H.model.serialise()));
    const m = new H.drawings.Drawings();
    m.restore(kept);
    return JSON.stringify(m.serialise()) === JSON.stringify(kept) && kept.length === 1;
  });
  assert.ok(round);
  // the bar follows the drawing and places itself next to it
  const barBox = await page.locator('#drawStyle').boundingBox();
  assert.ok(barBox.y > 120 && barBox.x < 560 && barBox.x + barBox.width > 300, JSON.stringify(barBox));
  await page.click('#dsDelete');
  assert.equal(await page.evaluate(() => H.model.items.length), 0);
  assert.ok(!(await page.isVisible('#drawStyle')));
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a measure selected shows only Delete; a note shows its text field', async () => {
  const page = await open();
  await page.evaluate(() => H.model.begin('measure'));
  await page.mouse.click(200, 300);
  await page.mouse.click(400, 200);
  await page.mouse.click(300, 250);
  assert.ok(await page.isVisible('#dsDelete'));
  assert.ok(!(await page.isVisible('#dsColourBtn')));
  assert.ok(!(await page.isVisible('#dsText')));
  await page.evaluate(() => H.model.begin('note'));
  await page.mouse.click(250, 120);
  assert.ok(await page.isVisible('#dsText'));
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'dsText');
  const focused = await page.evaluate(() => document.activeElement && document.activeElement.id);
  assert.equal(focused, 'dsText');
  await page.keyboard.type('Pivot');
  assert.equal(await page.evaluate(() => H.model.selected.text), 'Pivot');
  await page.fill('#dsText', '');
  assert.equal(await page.evaluate(() => H.model.selected.text), 'Write here');
  await page.close();
});

test('Heikin Ashi in the page follows the textbook formula', async () => {
  const page = await open();
  const worst = await page.evaluate(() => {
    H.chart.type = 'heikin'; H.chart.draw();
    const all = H.chart.all, ha = H.chart.heikin();
    let po = 0, pc = 0, worst = 0;
    all.forEach((b, i) => {
      const c = (b.o + b.h + b.l + b.c) / 4, o = i ? (po + pc) / 2 : (b.o + b.c) / 2;
      const h = Math.max(b.h, o, c), l = Math.min(b.l, o, c);
      worst = Math.max(worst, Math.abs(ha.o[i] - o), Math.abs(ha.h[i] - h), Math.abs(ha.l[i] - l), Math.abs(ha.c[i] - c));
      po = o; pc = c;
    });
    return worst;
  });
  assert.equal(worst, 0);
  await page.close();
});

test('overlays stand at their prices', async () => {
  const page = await open('', 1);
  const r = await page.evaluate(() => {
    const ch = H.chart;
    const last = ch.all.at(-1).c;
    ch.positions = [{ isBuy: true, open: last - 150, sl: last - 300, tp: last + 250, lots: 1 }];
    ch.orders = [{ isBuy: false, type: 'sell limit', price: last + 120, sl: 0, tp: 0, lots: 2 }];
    ch.opts.bidask = true; ch.priceLine = last; ch.askLine = last + 8;
    ch.draw();
    const y = (v) => ch.yOfPrice(v);
    return { entry: y(last - 150), sl: y(last - 300), tp: y(last + 250), order: y(last + 120), plotW: ch.plotW };
  });
  const colourAtRow = (name, yy) => token(page, name).then((hex) => countColour(page, hex, [Math.round(r.plotW * 0.6), Math.floor(yy) - 1, Math.round(r.plotW * 0.9), Math.floor(yy) + 2]));
  assert.ok(await colourAtRow('--buy', r.entry) > 20, 'the entry line');
  assert.ok(await colourAtRow('--down', r.sl) > 10, 'the stop line');
  assert.ok(await colourAtRow('--up', r.tp) > 10, 'the target line');
  assert.ok(await colourAtRow('--sell', r.order) > 10, 'the order line');
  await page.screenshot({ path: join(shots, 'chart-overlays.png') });
  // dragging the target reports the new level
  await page.mouse.move(200, r.tp);
  await page.mouse.down();
  await page.mouse.move(200, r.tp - 30, { steps: 3 });
  await page.mouse.up();
  const moved = await page.evaluate(() => H.events.filter((e) => e[0] === 'onLineMoved').map((e) => e[2]));
  assert.deepEqual(moved, ['tp']);
  await page.close();
});

test('the Fibonacci window: adding, unticking and the defaults; the bar goes above a drawing near the bottom', async () => {
  const page = await open();
  await page.evaluate(() => { localStorage.removeItem('cv.fib.v1'); H.drawings._forgetFibCache(); H.model.begin('fib'); });
  await page.mouse.click(300, 440);
  await page.mouse.click(500, 430);
  await page.mouse.click(400, 430);
  assert.ok(await page.isVisible('#dsFib'));
  const bar = await page.locator('#drawStyle').boundingBox();
  assert.ok(bar.y + bar.height < 430, 'above the drawing ' + JSON.stringify(bar));
  assert.ok(await page.evaluate(() => document.getElementById('drawStyle').classList.contains('popup')));
  await page.click('#dsFib');
  assert.ok(await page.isVisible('#fibSetup'));
  await page.click('#fibAdd');
  let levels = await page.evaluate(() => H.drawings.fibDrawn('fib'));
  assert.equal(levels.at(-1), 1.718);
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.type), 'number');
  // untick 0.5: every retracement loses its 50 % line
  const row = page.locator('#fibList .fib-row').nth(3);
  assert.equal(await row.locator('input[type=number]').inputValue(), '0.5');
  await row.locator('input[type=checkbox]').uncheck();
  levels = await page.evaluate(() => H.drawings.fibDrawn('fib'));
  assert.ok(!levels.includes(0.5));
  await page.click('#fibTabs button[data-kind="fibtime"]');
  await page.click('#fibAdd');
  assert.equal(await page.evaluate(() => H.drawings.fibDrawn('fibtime').at(-1)), 22);
  await page.click('#fibTabs button[data-kind="fib"]');
  await page.click('#fibDefaults');
  assert.deepEqual(await page.evaluate(() => H.drawings.fibDrawn('fib')), [0, 0.236, 0.382, 0.5, 0.618, 0.786, 1, 1.618]);
  await page.click('#fibDone');
  assert.ok(!(await page.isVisible('#fibSetup')));
  assert.deepEqual(page.errors, []);
  await page.close();
});

// The series and the panes are laid from kept bitmaps while what they show stands: after each kind
// of change the frame must be the one a repaint from nothing gives.
test('the kept bitmaps of the series and the panes follow every change of what they show', async () => {
  const page = await open('', 2);
  const steps = await page.evaluate(async () => {
    const ch = H.chart;
    const c = document.getElementById('chart'), g = c.getContext('2d');
    const pixels = () => { const d = g.getImageData(0, 0, c.width, c.height).data; let h = 2166136261; for (let i = 0; i < d.length; i += 3) h = Math.imul(h ^ d[i], 16777619); return h >>> 0; };
    const fresh = () => { for (const l of Object.values(ch._layers)) l.drop(); ch.draw(); return pixels(); };
    const diff = (b) => b.map((x, i) => (i ? x.c - b[i - 1].c : 0));
    const def = { label: 'Diff', params: [], separate: true, build: (b) => ({ lines: [{ values: diff(b), colour: '#e0b03a' }], levels: [{ value: 0, colour: '#888' }] }) };
    ch.indicators = [{ kind: 'diff', def, params: {} }];
    const out = [];
    const step = (name, change) => { change(); ch.draw(); const kept = pixels(); out.push({ name, kept, fresh: fresh() }); return kept; };
    const first = step('panes added', () => {});
    step('nothing changed', () => {});
    step('indicator colour', () => { ch.indicators[0].colour = '#ff00ff'; });
    const bars = H.bars(601);
    // a close moved inside its bar's range: the scale stands, the candle and the pane's line do not
    step('new data', () => ch.setData(bars.slice(0, 600).map((b, i) => (i === 590 ? { ...b, c: b.c > b.o ? b.l : b.h } : b)), { ...bars[600], forming: true }));
    step('scrolled', () => { ch.offset = 40; });
    step('zoomed', () => { ch.count = 300; });
    step('chart type', () => { ch.type = 'bar'; });
    step('light theme', () => { document.documentElement.classList.add('light'); ch._cs = null; });
    step('a pane removed', () => { ch.indicators = []; });
    return { out, first };
  });
  for (const s of steps.out) assert.equal(s.kept, s.fresh, `after "${s.name}" the frame is the one painted from nothing`);
  const changed = new Set(steps.out.map((s) => s.kept));
  assert.ok(changed.size >= steps.out.length - 1, 'each change shows on the frame');
  assert.deepEqual(page.errors, []);
  await page.close();
});

// A replay step and a scroll shift the kept bitmaps and paint only the bars that are new, changed or
// exposed; after any run of them the frame must be the one a repaint from nothing gives.
test('a replay step and a scroll mend the kept bitmaps to the frame a repaint from nothing gives', async () => {
  // scale, type, bars in view, the panes (dense ones keep their bitmap too), least mends expected
  const cases = [
    [1, 'candle', 160, 'mixed', 6], [2, 'candle', 2000, 'dense', 12], [1, 'bar', 300, 'mixed', 6], [1, 'line', 160, 'mixed', 0],
    [1, 'line', 2000, 'dense', 12], [2, 'heikin', 500, 'mixed', 6], [1.5, 'candle', 1500, 'dense', 12], [1, 'candle', 1200, 'mixed', 6],
  ];
  for (const [scale, type, count, kinds, least] of cases) {
    const page = await open('bars=2600', scale);
    const res = await page.evaluate(async ({ type, count, kinds }) => {
      const ch = H.chart;
      const c = document.getElementById('chart'), g = c.getContext('2d');
      const pixels = () => g.getImageData(0, 0, c.width, c.height).data;
      const mends = { n: 0 };
      for (const l of Object.values(ch._layers)) { const m = l._mend.bind(l); l._mend = (...a) => { mends.n++; return m(...a); }; }
      const sma = (b, n) => { const out = new Array(b.length).fill(null); let sum = 0; for (let i = 0; i < b.length; i++) { sum += b[i].c; if (i >= n) sum -= b[i - n].c; if (i >= n - 1) out[i] = sum / n; } return out; };
      const osc = { label: 'Osc', params: [], separate: true, build: (b) => { const m = sma(b, 14); const d = b.map((x, i) => (m[i] == null ? null : x.c - m[i])); return { lines: [{ values: d, colour: '#e0b03a', width: 1.5 }], bars: { values: d.map((v) => (v == null ? null : v / 2)) }, dots: [{ values: d.map((v, i) => (i % 7 ? null : v)), colour: '#7fb0ff' }], levels: [{ value: 0, colour: '#888' }] }; } };
      const band = { label: 'Band', params: [], separate: true, build: (b) => { const m = sma(b, 20); return { band: { upper: m.map((v) => (v == null ? null : v + 30)), lower: m.map((v) => (v == null ? null : v - 30)), colour: 'rgba(127,176,255,0.3)' }, lines: [{ values: m, colour: '#ff00ff' }] }; } };
      const avg = { label: 'MA', params: [], build: (b) => ({ lines: [{ values: sma(b, 30), colour: '#00ffaa' }] }) };
      const dense = { label: 'Osc', params: [], separate: true, build: (b) => { const a = osc.build(b); delete a.dots; return a; } };
      ch.indicators = kinds === 'dense' ? [{ kind: 'dense', def: dense, params: {} }, { kind: 'dense2', def: dense, params: {}, colour: '#ff8800' }, { kind: 'ma', def: avg, params: {} }]
        : [{ kind: 'osc', def: osc, params: {} }, { kind: 'band', def: band, params: {} }, { kind: 'ma', def: avg, params: {} }];
      ch.type = type; ch.count = count;
      const bars = H.bars(2600);
      let n = 2300;
      const feed = (tail) => ch.setData(bars.slice(0, n), tail || { ...bars[n], forming: true });
      feed(); ch.offset = 0; ch.draw();
      const out = [];
      const check = (name) => {
        const kept = pixels();
        for (const l of Object.values(ch._layers)) l.drop();
        ch.draw();
        const fresh = pixels();
        let diff = 0, at = -1;
        for (let i = 0; i < kept.length; i++) if (kept[i] !== fresh[i]) { diff++; if (at < 0) at = i >> 2; }
        out.push({ name, diff, at: at < 0 ? null : [at % c.width, Math.floor(at / c.width)] });
      };
      const runs = [
        ['a new bar', () => { n++; feed(); }],
        ['the forming bar grows', () => { const b = bars[n]; feed({ ...b, h: b.h + 3, c: b.c + 2, forming: true }); }],
        ['three new bars', () => { n++; feed(); ch.draw(); n++; feed(); ch.draw(); n++; feed(); }],
        ['scrolled back 3 bars', () => { ch.offset += 3; }],
        ['scrolled back 40 bars', () => { ch.offset += 40; }],
        ['scrolled forward 7 bars', () => { ch.offset -= 7; }],
        // further than the bitmap reaches beyond the frame, one bar a frame
        ['scrolled back bar by bar', () => { for (let k = 0; k < 90; k++) { ch.offset += 1; ch.draw(); } }],
        ['a bar while in history', () => { n++; feed(); }],
        ['back to the newest bar', () => { ch.offset = 0; }],
      ];
      for (const [name, change] of runs) {
        change(); ch.draw();
        // a few more of the same before the frame is compared, so mended bitmaps mend again
        if (name.startsWith('scrolled')) { for (let k = 0; k < 3; k++) { ch.offset += name.includes('forward') ? -1 : 1; ch.draw(); } }
        check(name);
      }
      return { out, mends: mends.n };
    }, { type, count, kinds });
    for (const s of res.out) assert.equal(s.diff, 0, `${type} ${count} at ${scale}x: after "${s.name}" the frame is the one painted from nothing (first difference at ${s.at})`);
    assert.ok(res.mends >= least, `${type} ${count} at ${scale}x: steps and scrolls mend the kept bitmaps (${res.mends} mends)`);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});
