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
        await page.waitForFunction(() => document.querySelectorAll('#indLegend .indleg').length === 4, null, { timeout: 5000 }).catch(async (e) => { throw new Error('legend: ' + await page.evaluate(() => document.getElementById('indLegend').innerHTML.length + ' ' + window.APP.chart.indicators.length)); });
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
