// The program's "busy" answer as a person meets it when picking a market: the sentence on the
// notice line, the candles asked again as it says, and never the candles of the market before
// under the new market's name. The program is made busy for the test by answering its bars
// requests with the program's own busy answer in the browser, before they reach it.
import test from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed } from './seed.mjs';
import { openChartPage, pick, asksFor } from './open_page.mjs';

const SHOTS = process.env.PELORIN_SHOTS || '';
const BUSY = 'The program is busy sending other large answers. Try again in a moment.';
const BUSY_FA = 'برنامه داره جواب‌های بزرگِ دیگه‌ای می‌فرسته. یه لحظه دیگه دوباره امتحان کن.';

const prog = await start({ seed });
let browser;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); });
const opts = { skip: prog.skip };

// The page on EURUSD with its candles, whichever market the run kept from the test before.
async function onEurusd(page) {
  if (await page.evaluate(() => window.APP.S.inst.symbol) !== 'EURUSD') await pick(page, 'EURUSD');
  await page.waitForFunction(() => window.APP.S.inst.symbol === 'EURUSD' && window.APP.S.hist.length > 0 && window.APP.S.m1 && window.APP.S.m1.n > 0, null, { timeout: 30000 });
  await page.waitForFunction(() => document.querySelector('#picker').classList.contains('hidden'));
}

// What the chart holds: its market, the stored price of its first minute and of its last candle.
const shown = (page) => page.evaluate(() => {
  const S = window.APP.S;
  return {
    symbol: S.inst && S.inst.symbol,
    head: document.querySelector('#chartHead .headsym')?.textContent,
    minute: S.m1 && S.m1.n ? S.m1.c[0] : null,
    candles: S.hist.length,
    candle: S.hist.length ? S.hist[S.hist.length - 1].c : null,
    empty: !document.querySelector('#noData').classList.contains('hidden'),
    title: document.querySelector('#noData .nd-title')?.textContent,
    hint: document.querySelector('#noData .nd-hint')?.textContent,
  };
});

const NOT_LISTED = {
  en: 'The program does not have this market. Pick another one.',
  fa: 'برنامه این بازار رو نداره. یه بازار دیگه انتخاب کن.',
};

for (const lang of ['en', 'fa']) {
  test(`${lang}: candles the program answers "not found" for say so, not that it did not answer`, opts, async () => {
    const { ctx, page, errors } = await openChartPage(prog, browser, { lang });
    try {
      await onEurusd(page);
      await page.route(asksFor('USDJPY'), (route) => route.fulfill({ status: 404, contentType: 'application/json; charset=utf-8', body: JSON.stringify({ error: 'not found', what: 'USDJPY' }) }));
      await pick(page, 'USDJPY');
      await page.waitForFunction(() => !document.querySelector('#noData').classList.contains('hidden'), null, { timeout: 30000 });
      const s = await shown(page);
      if (SHOTS) await page.screenshot({ path: join(SHOTS, `busy-not-listed-${lang}.png`) });
      assert.equal(s.candles, 0);
      assert.match(s.title, lang === 'fa' ? /Japanese Yen\u2069? الان باز نشد$/ : /Japanese Yen could not be opened just now$/);
      assert.equal(s.hint, NOT_LISTED[lang]);
      assert.deepEqual(errors, []);
    } finally {
      await ctx.close();
    }
  });

  test(`${lang}: told busy, the picked market is said busy, asked again and opened whole`, opts, async () => {
    const { ctx, page, errors } = await openChartPage(prog, browser, { lang });
    try {
      await onEurusd(page);
      let refused = 0;
      await page.route(asksFor('USDJPY'), (route) => {
        if (refused >= 2) return route.continue();
        refused++;
        return route.fulfill({ status: 503, headers: { 'Retry-After': '1', 'Cache-Control': 'no-store' }, contentType: 'application/json; charset=utf-8', body: JSON.stringify({ error: BUSY }) });
      });
      await pick(page, 'USDJPY');
      await page.waitForFunction((said) => (document.querySelector('#toast')?.textContent || '').includes(said), lang === 'fa' ? BUSY_FA : BUSY, { timeout: 60000 });
      if (SHOTS) await page.screenshot({ path: join(SHOTS, `busy-said-${lang}.png`) });
      await page.waitForFunction(() => window.APP.S.inst.symbol === 'USDJPY' && window.APP.S.m1 && window.APP.S.m1.n > 0 && window.APP.S.hist.length > 0 && window.APP.S.m1.c[0] > 140000, null, { timeout: 30000 });
      const s = await shown(page);
      assert.equal(refused, 2);
      assert.match(s.head, /^USDJPY\b/);
      assert.ok(s.candle > 140000, 'the candles are USDJPY\'s (about 150.000), not EURUSD\'s (about 1.08000)');
      assert.equal(s.empty, false);
      assert.deepEqual(errors, []);
    } finally {
      await ctx.close();
    }
  });

  test(`${lang}: candles that never come leave no candles of the market before under the new name`, opts, async () => {
    const { ctx, page, errors } = await openChartPage(prog, browser, { lang });
    try {
      await onEurusd(page);
      const before = await shown(page);
      assert.equal(before.symbol, 'EURUSD');
      assert.ok(before.candles > 0);
      const usdjpy = asksFor('USDJPY');
      await page.route(usdjpy, (route) => route.abort('failed'));
      await pick(page, 'USDJPY');
      await page.waitForFunction(() => !document.querySelector('#noData').classList.contains('hidden'), null, { timeout: 30000 });
      const s = await shown(page);
      if (SHOTS) await page.screenshot({ path: join(SHOTS, `busy-not-opened-${lang}.png`) });
      assert.match(s.head, /^USDJPY\b/);
      assert.equal(s.candles, 0, 'none of EURUSD\'s candles stay on the chart');
      assert.equal(s.minute, null);
      assert.equal(await page.$eval('#btnDownloadHere', (b) => b.classList.contains('hidden')), true, 'nothing to download for a market with history');
      assert.match(s.title, lang === 'fa' ? /Japanese Yen\u2069? الان باز نشد$/ : /Japanese Yen could not be opened just now$/);
      assert.equal(s.hint, lang === 'fa' ? 'برنامه به‌موقع جواب نداد. دوباره بازار رو انتخاب کن.' : 'The program did not answer in time. Pick the market again.');
      assert.deepEqual(errors, []);
      // Picked again once the program answers, the market opens whole.
      await page.unroute(usdjpy);
      await pick(page, 'USDJPY');
      await page.waitForFunction(() => window.APP.S.hist.length > 0 && document.querySelector('#noData').classList.contains('hidden'), null, { timeout: 30000 });
      assert.ok((await shown(page)).candle > 140000);
    } finally {
      await ctx.close();
    }
  });
}
