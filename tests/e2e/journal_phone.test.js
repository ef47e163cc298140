// The journal on a phone's width, against the built program: the symbol and tag selects in a sheet
// of their own behind "Filter trades", the trade's detail as a sheet over the list, both closed by
// their button, their backdrop or Escape, and the short figure in the title line once scrolled.
// Screenshots in English and Persian go to PELORIN_SHOTS.
import test from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed } from './seed.mjs';

const prog = await start({ seed, config: { language: 'en', theme: 'dark' } });
let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); });
const opts = { skip: prog.skip };
const SHOTS = process.env.PELORIN_SHOTS || '';

for (const code of ['en', 'fa']) {
  test(`the journal on a phone (${code})`, opts, async () => {
    await fetch(prog.base + '/api/config', { method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: JSON.stringify({ language: code }) });
    const context = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 1, hasTouch: true });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('dialog', (d) => { errors.push('dialog: ' + d.message()); d.dismiss(); });
    await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
    await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: 60000 });
    await page.evaluate(() => { document.getElementById('clockCard')?.remove(); document.getElementById('jrSetup')?.remove(); });
    await page.waitForFunction(() => window.APP && window.APP.S.inst && window.APP.S.hist.length > 0 && window.APP.S.acc, null, { timeout: 60000 });
    await page.evaluate(async () => {
      const { S, clock, trading } = window.APP;
      await clock.seek(S.inst.first + 4 * 86400);
      for (const [side, tag] of [[1, 'Breakout'], [-1, 'Pullback'], [1, 'Breakout'], [-1, ''], [1, 'Range']]) {
        const p = S.acc.market(side, 0.1);
        for (let k = 0; k < 3; k++) await clock.stepCandle();
        trading.closeOne(p.ticket);
        for (const c of S.acc.closed) if (c.ticket === p.ticket) c.tag = tag;
      }
      trading.render();
      (await import('./journalui.js')).openJournal();
    });
    await page.waitForSelector('#journal:not(.hidden) .jrtable');
    // the selects wait behind their button
    assert.equal(await page.isVisible('#jrTag'), false);
    assert.equal(await page.isVisible('#jrFilterOpen'), true);
    if (SHOTS) await page.screenshot({ path: join(SHOTS, `journal-phone-${code}.png`) });
    // scrolled, the title line shows the short figure
    await page.evaluate(() => { const b = document.getElementById('journalBody'); b.scrollTop = 400; b.dispatchEvent(new Event('scroll')); });
    await page.waitForSelector('#journal.scrolled .jrshort', { state: 'visible' });
    await page.evaluate(() => { const b = document.getElementById('journalBody'); b.scrollTop = 0; b.dispatchEvent(new Event('scroll')); });
    await page.waitForSelector('#journal:not(.scrolled)');
    await page.click('#jrFilterOpen');
    await page.waitForSelector('.jrfsheet.open #jrTag', { state: 'visible' });
    await page.selectOption('#jrTag', 'Breakout');
    if (SHOTS) await page.screenshot({ path: join(SHOTS, `journal-phone-filter-${code}.png`) });
    await page.click('#jrFilterDone');
    await page.waitForSelector('.jrfsheet:not(.open)', { state: 'attached' });
    assert.equal(await page.locator('#journal .jrtable tbody tr').count(), 2);
    assert.match(await page.textContent('#jrFilterOpen'), code === 'fa' ? /۱/ : /1/);
    // Escape closes the sheet, and so does its backdrop
    await page.click('#jrFilterOpen');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.jrfsheet:not(.open)', { state: 'attached' });
    assert.equal(await page.isVisible('#journal'), true);
    await page.click('#jrFilterOpen');
    await page.mouse.click(195, 60);
    await page.waitForSelector('.jrfsheet:not(.open)', { state: 'attached' });
    // a row opens its detail over the list
    await page.click('#journal .jrtable tbody tr:nth-child(1)');
    await page.waitForSelector('#journal .jrside.open .jrdetail', { state: 'visible' });
    if (SHOTS) await page.screenshot({ path: join(SHOTS, `journal-phone-detail-${code}.png`) });
    await page.click('#journal .jrside.open .jrdclose');
    await page.waitForSelector('#journal .jrside:not(.open)', { state: 'attached' });
    assert.deepEqual(errors, []);
    await context.close();
  });
}
