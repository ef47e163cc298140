// The journal's equity picture as a trader reads it: its time marks are page text of a readable
// size, in dates once the trades span more than a day and in clock times within one, in English
// and Persian at 1024, 1440 and 1920 wide.
import test from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed } from './seed.mjs';
import { openChartPage } from './open_page.mjs';
import { join } from 'node:path';

const SHOTS = process.env.PELORIN_SHOTS || '';

const prog = await start({ seed, config: { language: 'en' } });
let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); });
const opts = { skip: prog.skip };

// N closed trades, the k-th closing STEP seconds after the one before.
const closedOver = (page, n, step) => page.evaluate(([n, step]) => {
  const a = window.APP.S.acc;
  for (let i = 0; i < n; i++) { const p = a.market(i % 2 ? 1 : -1, 0.1); a.closePosition(p, null); }
  const t0 = a.closed[0].closeTime - (n - 1) * step;
  a.closed.forEach((r, i) => { r.openTime = t0 + i * step - 600; r.closeTime = t0 + i * step; });
  window.APP.trading.render();
}, [n, step]);

const marks = () => [...document.querySelectorAll('#journal .jrcurve text, #journal .jraxis > *')]
  .filter((e) => e.getClientRects().length && !e.hidden)
  .map((e) => { const b = e.getBoundingClientRect(); return { text: e.textContent, x0: b.left, x1: b.right, h: b.height, size: parseFloat(getComputedStyle(e).fontSize) * (e.getScreenCTM ? e.getScreenCTM().d : 1) }; });

for (const lang of ['en', 'fa']) {
  test(`a seven-month curve is marked in dates, a one-day curve in clock times, both readable (${lang})`, opts, async () => {
    const { ctx, page, errors } = await openChartPage(prog, browser, { lang, width: 1024, height: 640 });
    try {
      for (const [span, step, dated] of [['seven months', 7 * 86400, true], ['one day', 1800, false]]) {
        await page.evaluate(() => { window.APP.S.acc.closed.length = 0; });
        await closedOver(page, 30, step);
        for (const [width, height] of [[1024, 640], [1440, 900], [1920, 1080]]) {
          await page.setViewportSize({ width, height });
          await page.evaluate(() => window.APP.closeModals());
          await page.click('#btnJournal');
          await page.waitForSelector('#journal .jrcurve');
          await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
          const got = await page.evaluate(marks);
          const at = `${span}, ${lang} ${width}: ${JSON.stringify(got)}`;
          assert.ok(got.length >= 3, `marks under the curve, ${at}`);
          for (const m of got) {
            assert.ok(m.h >= 10 && m.size >= 10, `a mark of readable size, ${at}`);
            assert.ok(m.x1 - m.x0 >= 0.4 * m.size * m.text.length, `a mark not squeezed with the picture, ${at}`);
            if (dated) assert.match(m.text, /^\d{1,2} \S+$|^\S+ \d{4}$/, `a date, ${at}`);
            else assert.match(m.text, /^\d{2}:\d{2}$/, `a clock time, ${at}`);
          }
          for (let i = 1; i < got.length; i++) assert.ok(got[i].x0 >= got[i - 1].x1, `marks stand apart, ${at}`);
          const box = await page.$eval('#journal .jrcurve', (e) => { const b = e.getBoundingClientRect(); return { x0: b.left, x1: b.right }; });
          for (const m of got) assert.ok(m.x0 >= box.x0 && m.x1 <= box.x1, `marks stay inside the picture's box ${JSON.stringify(box)}, ${at}`);
          if (SHOTS) await page.locator('#journal .jrcurve').screenshot({ path: join(SHOTS, `journal-curve-${dated ? 'months' : 'day'}-${lang}-${width}.png`) });
        }
      }
      assert.deepEqual(errors, []);
    } finally {
      await ctx.close();
    }
  });
}
