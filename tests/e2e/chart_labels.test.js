// What sits at the chart's top-left corner never covers itself: with four indicators and a position
// whose entry, stop and target lie under the legend, the labels of those lines, the indicator legend
// and the hover read-out stay apart, at 1440 and 1920 wide, in English and in Persian.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed } from './seed.mjs';
import { openChartPage } from './open_page.mjs';

const SHOTS = process.env.PELORIN_SHOTS || '/tmp/chart_labels/shots';
mkdirSync(SHOTS, { recursive: true });

const prog = await start({ seed, config: { language: 'en' } });
let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); });
const opts = { skip: prog.skip };

// The boxes a person sees, in page pixels: the head, the read-out, each legend row, and each label
// the chart drew for a trade line.
const boxes = () => {
  const r = (el) => { const b = el.getBoundingClientRect(); return { x0: b.left, y0: b.top, x1: b.right, y1: b.bottom }; };
  const out = [];
  const head = document.getElementById('chartHead');
  if (head) out.push({ what: 'head', ...r(head) });
  const hud = document.getElementById('hud');
  if (hud && hud.textContent) out.push({ what: 'read-out', ...r(hud) });
  for (const row of document.querySelectorAll('#indLegend .indleg')) out.push({ what: 'legend ' + row.dataset.kind, ...r(row) });
  const c = document.getElementById('chart').getBoundingClientRect();
  for (const l of window.APP.chart._tradeLabels || []) out.push({ what: 'label at ' + Math.round(l.y), x0: c.left + l.x0, x1: c.left + l.x1, y0: c.top + l.y - 7, y1: c.top + l.y + 7 });
  return out;
};
function overlaps(list) {
  const bad = [];
  for (let i = 0; i < list.length; i++) {
    for (let j = i + 1; j < list.length; j++) {
      const a = list[i], b = list[j];
      if (a.what.startsWith('label') && b.what.startsWith('label')) continue;  // the chart spaces its own labels
      if (a.x0 < b.x1 - 0.5 && b.x0 < a.x1 - 0.5 && a.y0 < b.y1 - 0.5 && b.y0 < a.y1 - 0.5) bad.push(`${a.what} covers ${b.what}`);
    }
  }
  return bad;
}

for (const lang of ['en', 'fa']) {
  for (const [width, height] of [[1440, 900], [1920, 1080]]) {
    test(`labels, legend and read-out stay apart with four indicators (${lang}, ${width})`, opts, async () => {
      const { ctx, page, errors } = await openChartPage(prog, browser, { lang, width, height });
      try {
        await page.evaluate(async () => {
          const ui = await import('./indicatorui.js');
          for (const k of ['sma', 'ema', 'vwap', 'bollinger']) ui.addIndicator(k);
          window.APP.closeModals();
        });
        await page.waitForFunction(() => document.querySelectorAll('#indLegend .indleg').length === 4, null, { timeout: 60000 }).catch(async (e) => { throw new Error('legend: ' + await page.evaluate(() => document.getElementById('indLegend').innerHTML.length + ' ' + window.APP.chart.indicators.length)); });
        // A long and a short at the price, their targets and stops at the heights of the legend's
        // rows (each on the side of the price the account takes).
        const set = await page.evaluate(() => {
          const { S, chart, trading } = window.APP;
          const c = document.getElementById('chart').getBoundingClientRect();
          const rows = [...document.querySelectorAll('#indLegend .indleg')].map((e) => e.getBoundingClientRect());
          const at = (y) => Math.round(chart.priceOfY(y - c.top, chart.main));
          const long = S.acc.market(1, 0.1), short = S.acc.market(-1, 0.1);
          if (!long || long.error || !short || short.error) throw new Error('no position');
          const above = rows.map((r) => at((r.top + r.bottom) / 2)).filter((v) => v > S.acc.ask + 5);
          const said = [S.acc.modify(long, { tp: above[1] ?? above[0], sl: S.acc.bid - 300 }), S.acc.modify(short, { sl: above[2] ?? above[0], tp: S.acc.bid - 400 })];
          for (const r of said) if (r && r.error) throw new Error(r.error);
          trading.render();
          return above.length;
        });
        assert.ok(set >= 1, 'a legend row stands above the price');
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        const c = await page.locator('#chart').boundingBox();
        await page.mouse.move(c.x + c.width * 0.5, c.y + c.height * 0.5);
        await page.waitForFunction(() => (document.getElementById('hud')?.textContent || '').includes('O '));
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        await page.screenshot({ path: join(SHOTS, `chart-labels-${lang}-${width}.png`), clip: { x: c.x, y: c.y, width: Math.min(760, c.width), height: 260 } });
        const list = await page.evaluate(boxes);
        assert.ok(list.filter((b) => b.what.startsWith('label')).length >= 3, JSON.stringify(list));
        assert.deepEqual(overlaps(list), [], JSON.stringify(list));
        assert.deepEqual(errors, []);
      } finally {
        await ctx.close();
      }
    });
  }
}

// One frame of the chart, recorded: which horizontal lines were stroked and which texts written, in
// the order they were painted, in the chart's own pixels.
const recordFrame = () => {
  const ch = window.APP.chart, ctx = ch.ctx;
  const ops = [];
  let path = [];
  const saved = {};
  const wrap = (k, f) => { saved[k] = ctx[k]; ctx[k] = function (...a) { f(a); return saved[k].apply(this, a); }; };
  wrap('beginPath', () => { path = []; });
  wrap('moveTo', (a) => path.push({ at: 'move', x: a[0], y: a[1] }));
  wrap('lineTo', (a) => path.push({ at: 'line', x: a[0], y: a[1] }));
  wrap('stroke', () => {
    for (let i = 1; i < path.length; i++) {
      const p = path[i - 1], q = path[i];
      if (q.at === 'line' && Math.abs(p.y - q.y) < 0.01) ops.push({ op: 'line', x0: Math.min(p.x, q.x), x1: Math.max(p.x, q.x), y: p.y });
    }
  });
  wrap('fillText', (a) => ops.push({ op: 'text', text: String(a[0]), x: a[1], y: a[2] }));
  try { ch.draw(); } finally { for (const k of Object.keys(saved)) ctx[k] = saved[k]; }
  return { ops, labels: (ch._tradeLabels || []).map((l) => ({ ...l })) };
};

test('the labels of a trade just opened stand above the price, bid and ask lines, at every size and in both languages', opts, async () => {
  for (const lang of ['en', 'fa']) {
    const { ctx, page, errors } = await openChartPage(prog, browser, { lang, width: 1024, height: 640 });
    try {
      await page.evaluate(() => {
        const { S, chart, trading } = window.APP;
        const a = S.acc;
        const p = a.market(1, 0.3);
        if (!p || p.error) throw new Error('no position');
        const said = a.modify(p, { sl: a.bid - 3 });
        if (said && said.error) throw new Error(said.error);
        const o = a.placeOrder('buy limit', 0.3, a.bid - 60);
        if (!o || o.error) throw new Error('no order ' + (o && o.error));
        chart.opts = { ...chart.opts, bidask: true };
        trading.render();
      });
      for (const [width, height] of [[1024, 640], [1440, 900], [1920, 1080]]) {
        await page.setViewportSize({ width, height });
        await page.waitForFunction((w) => window.innerWidth === w, width);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        const { ops, labels } = await page.evaluate(recordFrame);
        await page.locator('#chart').screenshot({ path: join(SHOTS, `chart-labels-price-${lang}-${width}.png`) });
        assert.ok(labels.length >= 3, `the entry, the stop and the order are labelled: ${JSON.stringify(labels)}`);
        const priceY = await page.evaluate(() => window.APP.chart.yOfPrice(window.APP.chart.priceLine));
        assert.ok(labels.some((l) => Math.abs(l.y - priceY) < 7), `a label stands on the price line at ${priceY}: ${JSON.stringify(labels)}`);
        const crossed = [];
        for (const l of labels) {
          // a label is written run by run: what comes after its last run is what could cross it
          const at = ops.findLastIndex((o) => o.op === 'text' && Math.abs(o.y - l.y) < 0.01 && o.x >= l.x0 && o.x <= l.x1);
          assert.ok(at >= 0, `the label at ${l.y} is written`);
          for (const o of ops.slice(at + 1)) {
            const over = o.op === 'line' ? o.x0 < l.x1 && o.x1 > l.x0 && Math.abs(o.y - l.y) < 7 : o.op === 'text' && /^(bid|ask|خرید|فروش|\S+)$/.test(o.text) && o.x < l.x1 && Math.abs(o.y - l.y) < 7 && o.x + 10 > l.x0;
            if (over) crossed.push(`${JSON.stringify(o)} after the label at ${Math.round(l.y)}`);
          }
        }
        assert.deepEqual(crossed, [], `${lang} ${width}`);
      }
      assert.deepEqual(errors, []);
    } finally {
      await ctx.close();
    }
  }
});
