// The calendar on the chart as a person uses it: a release's flag opens the news card, whose rows
// are read from the minutes after the earlier releases of its kind, and whose button moves the
// replay to half an hour before the release. In English and in Persian.
import test from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed } from './seed.mjs';
import { openChartPage } from './open_page.mjs';

const SHOTS = process.env.PELORIN_SHOTS || '/tmp/feeds/shots';
mkdirSync(SHOTS, { recursive: true });
const utc = (s) => Date.parse(s + 'Z') / 1000;
// A listed release of its own kind, twice inside the seeded minutes, beside the computed payrolls.
const CALENDAR = {
  events: [
    { time: utc('2024-03-13T14:00'), title: 'FED', full: 'Fed <b>rate</b> decision', impact: 'high', country: 'US' },
    { time: utc('2024-03-20T14:00'), title: 'FED', full: 'Fed <b>rate</b> decision', impact: 'high', country: 'US' },
  ],
};

const prog = await start({
  seed: (data) => { seed(data); writeFileSync(join(data, 'news.json'), JSON.stringify(CALENDAR)); },
  config: { language: 'en' },
});
let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); });
const opts = { skip: prog.skip };

async function openAt(lang, when) {
  const { ctx, page, errors } = await openChartPage(prog, browser, { lang });
  if (await page.evaluate(() => window.APP.S.inst.symbol !== 'EURUSD')) {
    await page.evaluate(() => window.APP.selectSymbol('EURUSD', { quiet: true }));
    await page.waitForFunction(() => window.APP.S.inst.symbol === 'EURUSD' && window.APP.S.m1 && window.APP.S.m1.n);
  }
  await page.evaluate((t) => window.APP.clock.seek(t), when);
  await page.waitForFunction((t) => window.APP.clock.handsBusy() === 0 && window.APP.S.now >= t, when);
  return { ctx, page, errors };
}

// Presses the flag of the release at `time` where the chart drew it.
async function pressFlag(page, time) {
  const at = await page.waitForFunction((tm) => {
    const ch = window.APP.chart;
    ch.draw();
    const f = ch._flags.find((x) => x.event.time === tm);
    if (!f) return null;
    const r = ch.canvas.getBoundingClientRect();
    return { x: r.left + (f.x0 + f.x1) / 2, y: r.top + (f.y0 + f.y1) / 2 };
  }, time, { timeout: 60000 });
  const { x, y } = await at.jsonValue();
  await page.mouse.click(x, y);
  await page.waitForSelector('#newsCard');
}

for (const lang of ['en', 'fa']) {
  test(`a release's flag opens its card, measures the earlier one and practises the moment (${lang})`, opts, async () => {
    const release = utc('2024-03-20T14:00');
    const { ctx, page, errors } = await openAt(lang, utc('2024-03-20T16:00'));
    try {
      await pressFlag(page, release);
      const card = page.locator('#newsCard');
      await page.waitForFunction(() => !document.querySelector('#newsCard .nc-table tbody tr td.nc-wait') || [...document.querySelectorAll('#newsCard .nc-table tbody tr')].every((r) => !/Reading|داریم/.test(r.textContent)));
      assert.equal(await card.locator('h4').textContent(), 'Fed <b>rate</b> decision', 'a calendar text is shown as text');
      assert.equal(await card.getAttribute('role'), 'dialog');
      const rows = await card.locator('.nc-table tbody tr').count();
      assert.equal(rows, 1, 'one earlier release of the kind');
      assert.equal(await card.locator('.nc-table tbody tr td').count(), 4, 'its minutes were measured');
      assert.ok(await card.locator('.cz-note').count());
      await page.screenshot({ path: join(SHOTS, `news-card-${lang}.png`) });
      if (lang === 'fa') assert.match(await card.locator('button').textContent(), /تمرین/);
      await card.locator('button.primary').click();
      await page.waitForFunction((t) => !document.querySelector('#newsCard') && window.APP.clock.handsBusy() === 0 && window.APP.S.now === t, release - 1800);
      assert.equal(await page.evaluate(() => window.APP.S.playing), false);

      // A payroll computed for a month the calendar does not list: no earlier minutes, its own rows.
      await page.evaluate((t) => window.APP.clock.seek(t), utc('2024-03-08T15:00'));
      await page.waitForFunction(() => window.APP.clock.handsBusy() === 0);
      await pressFlag(page, utc('2024-03-08T13:30'));
      await page.waitForFunction(() => [...document.querySelectorAll('#newsCard .nc-table tbody tr')].every((r) => !/Reading|داریم/.test(r.textContent)));
      assert.equal(await card.locator('.nc-table tbody tr').count(), 6);
      assert.equal(await card.locator('td.nc-wait').count(), 6, 'no minutes for the earlier payrolls');
      await page.keyboard.press('Escape');
      await page.waitForSelector('#newsCard', { state: 'detached' });
      assert.deepEqual(errors, []);
    } finally { await ctx.close(); }
  });
}
