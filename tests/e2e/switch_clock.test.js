// The header clock after a market switch whose candles did not come, as a person meets it: the new
// market's name over the notice, and no moment of the market before beside it; picked again once
// the candles come, the clock shows the new market's moment. Screenshots of the header go to
// PELORIN_SHOTS when it is set.
import test from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed } from './seed.mjs';
import { openChartPage, pick, asksFor } from './open_page.mjs';

const SHOTS = process.env.PELORIN_SHOTS || '';
const prog = await start({ seed });
let browser;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); });
const opts = { skip: prog.skip };

const header = (page) => page.evaluate(() => ({
  symbol: window.APP.S.inst.symbol,
  date: document.getElementById('clockDate').textContent,
  time: document.getElementById('clockTime').textContent,
  empty: !document.querySelector('#noData').classList.contains('hidden'),
}));

// What the clock would read for the replay's moment, in the chart's clock.
const momentText = (page) => page.evaluate(async () => {
  const tz = await import('./tz.js');
  const { S } = window.APP;
  return { date: tz.clockDate(S.now), time: tz.clockTime(S.now) };
});

const refused = { status: 400, contentType: 'application/json; charset=utf-8', body: JSON.stringify({ error: 'That is not something kept here.' }) };
const failures = [
  { name: 'the candles never come', answer: (route) => route.abort('failed') },
  { name: 'the program refuses the candles', answer: (route) => route.fulfill(refused) },
  // The offered list the page asks for at start (or after a download) lands while the switch waits:
  // the market it is switching to is still the one it reports on.
  {
    name: 'the market list is read again while the candles are refused',
    answer: async (route, page) => {
      await page.evaluate(async () => {
        const [{ api }, market] = await Promise.all([import('./data.js'), import('./market.js')]);
        market.adoptInstruments(await api.instruments());
      });
      return route.fulfill(refused);
    },
  },
];

for (const lang of ['en', 'fa']) {
  for (const f of failures) {
    test(`${lang}: ${f.name}: the header clock shows no moment of the market before`, opts, async () => {
      const { ctx, page, errors } = await openChartPage(prog, browser, { lang });
      try {
        // the market the test before left open comes back at start
        if (await page.evaluate(() => window.APP.S.inst.symbol) !== 'EURUSD') await pick(page, 'EURUSD');
        // the header is painted on the frame after the candles came
        await page.waitForFunction(() => window.APP.S.inst.symbol === 'EURUSD' && window.APP.clock.handsBusy() === 0 && window.APP.S.hist.length > 0
          && /\d{4}-\d\d-\d\d/.test(document.getElementById('clockDate').textContent), null, { timeout: 60000 });
        await page.waitForFunction(() => document.querySelector('#picker').classList.contains('hidden'));
        const before = await header(page);
        assert.match(before.date, /\d{4}-\d\d-\d\d/, 'the moment of EURUSD shows');
        const usdjpy = asksFor('USDJPY');
        await page.route(usdjpy, (route) => f.answer(route, page));
        await pick(page, 'USDJPY');
        await page.waitForFunction(() => !document.querySelector('#noData').classList.contains('hidden') && window.APP.clock.handsBusy() === 0, null, { timeout: 60000 });
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        const after = await header(page);
        assert.deepEqual(after, { symbol: 'USDJPY', date: '—', time: '—', empty: true }, 'was ' + JSON.stringify(before));
        if (SHOTS) await page.screenshot({ path: join(SHOTS, `switch-failed-header-${lang}${['', '-refused', '-relisted'][failures.indexOf(f)]}.png`), clip: { x: 0, y: 0, width: 1400, height: 160 } });
        // Picked again once the candles come: the clock reads the new market's moment.
        await page.unroute(usdjpy);
        await pick(page, 'USDJPY');
        await page.waitForFunction(() => window.APP.S.hist.length > 0 && window.APP.clock.handsBusy() === 0 && document.querySelector('#noData').classList.contains('hidden'), null, { timeout: 60000 });
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        const opened = await header(page);
        assert.deepEqual({ date: opened.date, time: opened.time }, await momentText(page));
        assert.notEqual(opened.date, '—');
        assert.deepEqual(errors, []);
      } finally {
        await ctx.close();
      }
    });
  }
}
