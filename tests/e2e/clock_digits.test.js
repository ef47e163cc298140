// Persian: one kind of digit in each part of the main window and the journal. Money, sizes, counts
// and percentages are written in Persian digits; prices and moments keep the digits of the price
// scale and of the clock at the top (Latin), marked `data-price` and `data-clock`; the chart, whose
// scales are Latin, writes its trade labels and tools in Latin digits too. At 1024, 1440 and 1920.
import test from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed } from './seed.mjs';
import { openChartPage } from './open_page.mjs';
import { join } from 'node:path';

const SHOTS = process.env.PELORIN_SHOTS || '';

const prog = await start({ seed, config: { language: 'fa' } });
let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); });
const opts = { skip: prog.skip };

// What a part shows, text by text: moments (inside [data-clock]), prices (inside [data-price]) and
// the other figures, each with the kinds of digit it holds.
const kindsIn = (sel) => {
  const root = document.querySelector(sel);
  const out = { clock: [], price: [], figure: [] };
  if (!root) return out;
  const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    const el = n.parentElement, s = n.nodeValue;
    if (!el.getClientRects().length || !/[0-9\u06f0-\u06f9]/.test(s)) continue;
    const kind = el.closest('[data-clock]') ? 'clock' : el.closest('[data-price]') ? 'price' : 'figure';
    out[kind].push({ s: s.trim(), latin: /[0-9]/.test(s), persian: /[\u06f0-\u06f9]/.test(s) });
  }
  return out;
};

function oneKind(part, seen, clockLatin) {
  for (const x of seen.clock) assert.ok(clockLatin ? x.latin && !x.persian : x.persian && !x.latin, `${part}: the moment ${JSON.stringify(x.s)} is in the clock's digits`);
  for (const x of seen.price) assert.ok(!x.persian, `${part}: the price ${JSON.stringify(x.s)} keeps the price scale's digits`);
  for (const x of seen.figure) assert.ok(x.persian && !x.latin, `${part}: the figure ${JSON.stringify(x.s)} is in Persian digits`);
}

test('Persian: moments follow the clock, figures are Persian, and the chart keeps to its scales\' digits', opts, async () => {
  const { ctx, page, errors } = await openChartPage(prog, browser, { lang: 'fa', width: 1024, height: 640 });
  try {
    await page.evaluate(() => {
      const { S, trading } = window.APP;
      const a = S.acc;
      const p = a.market(-1, 0.2);
      a.partialClose(p, 0.1);
      a.closePosition(p, null);
      const q = a.market(1, 0.3);
      a.modify(q, { sl: a.bid - 200 });
      a.placeOrder('buy limit', 0.3, a.bid - 100);
      S.jClosedOpen = a.closed[0].ticket;
      trading.render();
    });
    // a long-position tool on the chart, for its percentage
    await page.evaluate(() => {
      const { chart, drawings, S } = window.APP;
      const n = chart.all.length;
      drawings.begin('longpos');
      drawings.click(chart.all[n - 40].t, S.acc.bid);
      drawings.click(chart.all[n - 10].t, S.acc.bid - 80);
      chart.draw();
    });
    for (const [width, height] of [[1024, 640], [1440, 900], [1920, 1080]]) {
      await page.setViewportSize({ width, height });
      await page.waitForFunction((w) => window.innerWidth === w, width);
      const clockTime = await page.textContent('#clockTime');
      assert.match(clockTime, /^[0-9]{2}:[0-9]{2}$/, 'the clock writes Latin digits');
      for (const tab of ['open', 'orders', 'history']) {
        await page.click(`#dock .tab[data-tab="${tab}"]`);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        const seen = await page.evaluate(kindsIn, '#dock');
        assert.ok(seen.clock.length > 0, `the dock's ${tab} tab shows a moment: ${JSON.stringify(seen)}`);
        oneKind(`dock ${tab} ${width}`, seen, true);
        if (SHOTS) await page.screenshot({ path: join(SHOTS, `digits-dock-${tab}-fa-${width}.png`) });
      }
      // the chart: its own texts and the boxes laid over it
      const chartTexts = await page.evaluate(() => {
        const ch = window.APP.chart, ctx = ch.ctx, said = [];
        const f = ctx.fillText;
        ctx.fillText = function (s, ...rest) { said.push(String(s)); return f.call(this, s, ...rest); };
        try { ch.draw(); } finally { ctx.fillText = f; }
        const over = [...document.querySelectorAll('#chartWrap *')].filter((e) => e.getClientRects().length && e.children.length === 0).map((e) => e.textContent);
        return { said, over };
      });
      assert.ok(chartTexts.said.some((s) => /خرید|BUY/.test(s)), `the chart labels the trade: ${JSON.stringify(chartTexts.said.slice(0, 40))}`);
      assert.ok(chartTexts.said.some((s) => /R:R.*%/.test(s)), `the position tool shows its share: ${JSON.stringify(chartTexts.said.slice(0, 60))}`);
      const persian = [...chartTexts.said, ...chartTexts.over].filter((s) => /[\u06f0-\u06f9]/.test(s));
      assert.deepEqual(persian, [], `the chart keeps its scales' digits at ${width}`);
    }
    // the modify window's sentence names the moment as the clock does
    await page.evaluate(() => window.APP.trading.openModify(window.APP.S.acc.open[0].ticket));
    await page.waitForFunction(() => /\d{2}:\d{2}/.test(document.getElementById('mdFloat').textContent));
    assert.match(await page.textContent('#mdFloat'), /[0-9]{2}:[0-9]{2} [0-9]{4}-[0-9]{2}-[0-9]{2}/);
    await page.evaluate(() => window.APP.closeModals());
    // the journal: the table and the detail
    await page.click('#btnJournal');
    await page.waitForSelector('#journal .jrtable');
    const seen = await page.evaluate(kindsIn, '#journal .jrtrades');
    assert.ok(seen.clock.length > 1 && seen.price.length > 1, JSON.stringify(seen));
    oneKind('journal', seen, true);
    if (SHOTS) await page.screenshot({ path: join(SHOTS, 'digits-journal-fa.png') });
    assert.deepEqual(errors, []);
  } finally {
    await ctx.close();
  }
});
