// The lab's grid search in Chromium against the built program, as a person runs it: a rule made
// with the condition form, run in the sandbox's lab lane over the seeded minutes, two settings
// swept. A long-task observer is installed before the page starts; the figures are the cells per
// second and every task on the page thread over 50 ms while the search runs (goal: none).
// Run: PELORIN_BIN=build/release/pelorin node bench/lab_grid.mjs   (LAB_CELLS sets the grid size)
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from '../tests/e2e/program.mjs';
import { seed } from '../tests/e2e/seed.mjs';

const SIDE = Math.max(2, Math.round(Math.sqrt(Number(process.env.LAB_CELLS) || 100)));
const MARK_MS = 50;

const prog = await start({ seed, config: { language: 'en', theme: 'dark' } });
if (prog.skip) { console.log('skipped:', prog.skip); process.exit(0); }
const browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS });
try {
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
  await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: 30000 });
  await page.waitForFunction(() => window.APP && window.APP.S.inst && window.APP.S.hist.length > 10, null, { timeout: 30000 });
  await page.evaluate(() => { document.getElementById('clockCard')?.remove(); });
  await page.click('#btnLab');
  await page.waitForSelector('#lab:not(.hidden) #labRun');
  await page.click('[data-tab="form"]');
  await page.click('#fmStarts button:nth-child(2)');
  await page.fill('#fmTitle', 'Grid bench');
  await page.dispatchEvent('#fmTitle', 'change');
  await page.click('#fmAddStrat');
  await page.waitForFunction(() => !document.querySelector('[data-pane="run"]').classList.contains('hidden') && document.querySelector('#labStrat').value !== ''
    || !!document.querySelector('#ask:not(.hidden)'), null, { timeout: 30000 });
  if (await page.locator('#ask:not(.hidden)').count()) await page.click('#ask .ask-ok');
  await page.selectOption('#labTf', 'M1');
  await page.click('#labRun');
  await page.waitForFunction(() => document.querySelectorAll('#labFigs .lab-fig').length === 12 || document.querySelector('#labRunOut').classList.contains('error'), null, { timeout: 120000 });
  const rows = await page.evaluate(() => document.querySelector('#labRunOut').innerText.slice(0, 200));
  await page.click('[data-tab="opt"]');
  const boxes = page.locator('#labSweeps [data-s="on"]');
  const swept = Math.min(2, await boxes.count());
  for (let k = 0; k < swept; k++) {
    await boxes.nth(k).check();
    const from = Number(await page.locator('#labSweeps [data-s="from"]').nth(k).inputValue()) || 2;
    const step = Number(await page.locator('#labSweeps [data-s="step"]').nth(k).inputValue()) || 1;
    await page.locator('#labSweeps [data-s="to"]').nth(k).fill(String(from + (SIDE - 1) * step));
  }
  await page.fill('#labMin', '1');
  const before = await page.evaluate(() => { const n = window.__long.length; window.__from = performance.now(); return n; });
  await page.click('#labOpt');
  await page.waitForFunction(() => !document.querySelector('#labOpt').disabled && !/Tested \d/.test(document.querySelector('#labOptOut').innerText), null, { timeout: 1800000, polling: 500 });
  const out = await page.evaluate((n) => ({
    s: (performance.now() - window.__from) / 1000,
    long: window.__long.slice(n).filter((e) => e.at >= window.__from),
    said: document.querySelector('#labOptOut').innerText.slice(0, 300),
  }), before);
  const cells = SIDE ** swept;
  const over = out.long.filter((e) => e.ms > MARK_MS);
  const most = out.long.reduce((a, e) => Math.max(a, e.ms), 0);
  console.log(`lab grid in Chromium: ${cells} cells over the seeded M1 history (${rows.split('\n')[0]}) in ${out.s.toFixed(1)} s, ${(cells / out.s).toFixed(1)} cells/s`);
  console.log(`page-thread tasks over ${MARK_MS} ms while it ran: ${over.length} (longest ${most.toFixed(0)} ms) (goal none: ${over.length ? 'MISSED' : 'met'})`);
  if (!/Read this before the table/.test(out.said)) console.log('the search said:', out.said);
} finally {
  await browser.close();
  await prog.stop();
}
