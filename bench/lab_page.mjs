// The lab opened in Chromium over a fresh program (PELORIN_BIN, or `bin`), as the lab benchmarks
// start it: EURUSD drawn, every long task of the page recorded in `window.__long`, the lab window
// standing. Answers { prog, ctx, page }, or { skip } where the program is missing.
import { start } from '../tests/e2e/program.mjs';
import { seed } from '../tests/e2e/seed.mjs';

export async function openLab(browser, bin, { wait = 30000 } = {}) {
  const prog = await start({ seed, config: { language: 'en', theme: 'dark' }, ...(bin ? { bin } : {}) });
  if (prog.skip) return { skip: prog.skip };
  const ctx = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await ctx.addInitScript(() => {
    localStorage.setItem('chart.tz.told.v1', '1');
    localStorage.setItem('chart.market.v1', 'EURUSD');
    window.__long = [];
    new PerformanceObserver((list) => { for (const e of list.getEntries()) window.__long.push({ at: e.startTime, ms: e.duration }); })
      .observe({ type: 'longtask', buffered: true });
  });
  const page = await ctx.newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
  await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: wait });
  await page.waitForFunction(() => window.APP && window.APP.S.inst && window.APP.S.hist.length > 10, null, { timeout: wait });
  await page.evaluate(() => { document.getElementById('clockCard')?.remove(); });
  await page.click('#btnLab');
  await page.waitForSelector('#lab:not(.hidden) #labRun');
  return { prog, ctx, page };
}
