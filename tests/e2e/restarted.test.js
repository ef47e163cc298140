// A page kept open while the program is stopped and started again: the new start refuses the old
// page's request key on every call. The page says once that the program was started again and
// offers to reload; the reload carries on once a window of the new start is open in the browser.
import test from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed } from './seed.mjs';
import { openChartPage } from './open_page.mjs';

const SHOTS = process.env.PELORIN_SHOTS || '';
const SAID = {
  en: {
    restarted: 'Pelorin was started again since this page was opened, so this page can no longer reach it. Reload the page to carry on.',
    noWindow: 'The window of Pelorin\'s new start is not open in this browser. Carry on in the window Pelorin opened, and close this page.',
    reload: 'Reload',
    fellBack: 'Your saved runs could not be read just now',
  },
  fa: {
    restarted: 'پلورین بعد از باز شدنِ این صفحه دوباره اجرا شده، برای همین این صفحه دیگه بهش نمی‌رسه. برای ادامه، صفحه رو دوباره بارگذاری کن.',
    noWindow: 'پنجره‌ی اجرای تازه‌ی پلورین توی این مرورگر باز نیست. توی پنجره‌ای که پلورین باز کرده ادامه بده و این صفحه رو ببند.',
    reload: 'بارگذاری دوباره',
    fellBack: null,
  },
};

const prog = await start({ seed });
let browser;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); });
const opts = { skip: prog.skip };

const refusedBeat = (page) => page.waitForResponse((r) => new URL(r.url()).pathname === '/api/alive' && r.status() === 401, { timeout: 30000 });
const toastSays = (page, text) => page.waitForFunction((s) => (document.querySelector('#toast')?.textContent || '').includes(s), text, { timeout: 30000 });

for (const lang of ['en', 'fa']) {
  test(`${lang}: a page from an earlier start says so once, offers to reload, and the reload carries on`, opts, async () => {
    const words = SAID[lang];
    const { ctx, page, errors } = await openChartPage(prog, browser, { lang });
    try {
      await page.evaluate(() => { document.getElementById('clockCard')?.remove(); document.getElementById('jrSetup')?.remove(); });
      const key = await prog.restart();
      await page.waitForSelector('#keyRefused', { timeout: 30000 });
      assert.equal((await page.textContent('#keyRefused span')).trim(), words.restarted);
      assert.equal((await page.textContent('#keyRefused button')).trim(), words.reload);
      // Every session: the journal says why the saved runs cannot be read
      await page.click('#btnJournal');
      await page.waitForSelector('#journal:not(.hidden) #jrScope');
      await page.evaluate(() => { const s = document.getElementById('jrScope'); s.value = 'all'; s.dispatchEvent(new Event('change', { bubbles: true })); });
      await toastSays(page, words.restarted);
      if (words.fellBack) assert.equal((await page.textContent('#toast')).includes(words.fellBack), false);
      // more refused beats and requests: still one bar
      await refusedBeat(page);
      await refusedBeat(page);
      assert.equal(await page.locator('#keyRefused').count(), 1);
      if (SHOTS) await page.screenshot({ path: join(SHOTS, `restarted-${lang}.png`) });
      // no window of the new start in this browser: the reload would be refused too, so it says where to go
      await page.click('#keyRefused button');
      await toastSays(page, words.noWindow);
      if (SHOTS) await page.screenshot({ path: join(SHOTS, `restarted-no-window-${lang}.png`) });
      assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-started')), '1', 'the page stays as it was');
      // the window the new start opens hands its key over; the old page's reload then carries on
      const fresh = await ctx.newPage();
      await fresh.goto(`${prog.base}/#k=${encodeURIComponent(key)}`);
      await fresh.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: 60000 });
      await page.waitForSelector('#keyRefused[data-handed="1"]', { timeout: 30000 });
      await Promise.all([page.waitForEvent('load', { timeout: 60000 }), page.click('#keyRefused button')]);
      await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1' && !!(window.APP && window.APP.S.m1 && window.APP.S.m1.n), null, { timeout: 60000 });
      assert.equal(await page.locator('#keyRefused').count(), 0);
      const beat = await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/alive', { timeout: 30000 });
      assert.equal(beat.status(), 200, 'the reloaded page reaches the new start');
      assert.deepEqual(errors, []);
    } finally {
      await ctx.close();
    }
  });
}
