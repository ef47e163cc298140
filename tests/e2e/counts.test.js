// Counts that stand in one window count the same thing: the dock's History and its Report count
// trades, a trade closed in parts once; the journal's trades tab and its "newest of" note likewise.
// In English and Persian, at the sizes a trader uses.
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
const latin = (s) => String(s).replace(/[\u06f0-\u06f9]/g, (d) => String(d.charCodeAt(0) - 0x6f0)).replace(/[^\d]/g, '');

// N trades closed at the market, each of the first HALVED closed in two parts.
const trades = (page, n, halved) => page.evaluate(([n, halved]) => {
  const a = window.APP.S.acc;
  for (let i = 0; i < n; i++) {
    const p = a.market(i % 2 ? -1 : 1, 0.2);
    if (!p || p.error) throw new Error('no position: ' + (p && p.error));
    if (i < halved) a.partialClose(p, 0.1);
    a.closePosition(p, null);
  }
  window.APP.trading.render();
  return a.closed.length;
}, [n, halved]);

for (const [lang, width, height] of [['en', 1024, 640], ['fa', 1440, 900], ['en', 1920, 1080], ['fa', 1024, 640]]) {
  test(`the dock's History counts the trades its Report counts (${lang}, ${width})`, opts, async () => {
    const { ctx, page, errors } = await openChartPage(prog, browser, { lang, width, height });
    try {
      assert.equal(await trades(page, 3, 1), 4, 'four rows: one trade closed in two parts');
      await page.click('#dock .tab[data-tab="report"]');
      await page.waitForSelector('#dockBody .report');
      const got = await page.evaluate(() => ({
        history: document.querySelector('#dock .tab[data-tab="history"] .count').textContent,
        total: [...document.querySelectorAll('#dockBody .report .srow')].find((r) => /Total|مجموع|کل/.test(r.firstElementChild.textContent))?.lastElementChild.textContent,
      }));
      assert.equal(latin(got.history), '3', JSON.stringify(got));
      assert.equal(latin(got.total), '3', JSON.stringify(got));
      if (SHOTS) await page.screenshot({ path: join(SHOTS, `counts-dock-${lang}-${width}.png`) });
      assert.deepEqual(errors, []);
    } finally {
      await ctx.close();
    }
  });
}

for (const lang of ['en', 'fa']) {
  test(`the journal's trades tab and its note of the newest listed count trades (${lang})`, opts, async () => {
    const { ctx, page, errors } = await openChartPage(prog, browser, { lang, width: 1440, height: 900 });
    try {
      // 600 trades, the newest 20 closed in two parts: 620 rows, 500 of them listed
      assert.equal(await trades(page, 600, 0), 600);
      await page.evaluate(() => {
        const a = window.APP.S.acc;
        for (let i = 0; i < 20; i++) { const p = a.market(1, 0.2); a.partialClose(p, 0.1); a.closePosition(p, null); }
        window.APP.trading.render();
      });
      await page.click('#btnJournal');
      await page.waitForSelector('#journal .jrmore');
      const got = await page.evaluate(async () => {
        const { counted } = await import('./i18n.js');
        return { tab: document.querySelector('#journal .jrtabs [data-tab="trades"] small').textContent, note: document.querySelector('#journal .jrmore span').textContent, listed: counted(480), all: counted(620) };
      });
      assert.equal(latin(got.tab), '620', JSON.stringify(got));
      // 500 rows hold the 20 trades in parts and 460 whole ones: 480 trades listed of 620
      const rx = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
      assert.match(got.note, new RegExp(rx(got.listed) + '.*' + rx(got.all)), JSON.stringify(got));
      assert.doesNotMatch(got.note, lang === 'en' ? /640/ : /ششصد و چهل/, JSON.stringify(got));
      if (SHOTS) await page.screenshot({ path: join(SHOTS, `counts-journal-${lang}.png`) });
      assert.deepEqual(errors, []);
    } finally {
      await ctx.close();
    }
  });
}

// The question before trades are dropped counts them as the dock does, and the Report then shows
// the account that replaced them, for a market switch and for a blind start alike.
const settled = (page, symbol) => page.waitForFunction((sym) => {
  const { S, clock } = window.APP;
  return S.inst.symbol === sym && clock.handsBusy() === 0 && S.m1 && S.m1.n > 0;
}, symbol, { timeout: 30000 });
const asked = async (page) => {
  await page.waitForSelector('#ask:not(.hidden) .ask-ok');
  return page.textContent('#ask .ask-body');
};
const report = (page) => page.evaluate(() => ({
  empty: !!document.querySelector('#dockBody .dockempty'),
  total: [...document.querySelectorAll('#dockBody .report .srow')].find((r) => /Total|مجموع|کل/.test(r.firstElementChild.textContent))?.lastElementChild.textContent ?? null,
}));

for (const lang of ['en', 'fa']) {
  test(`the question before a switch counts trades, and the Report follows the new account (${lang})`, opts, async () => {
    const { ctx, page, errors } = await openChartPage(prog, browser, { lang, width: 1440, height: 900 });
    try {
      assert.equal(await trades(page, 2, 1), 3, 'two trades in three rows');
      await page.click('#dock .tab[data-tab="report"]');
      await page.waitForSelector('#dockBody .report');
      assert.equal(latin((await report(page)).total), '2');
      await page.evaluate(() => { window.APP.selectSymbol('USDJPY'); });
      assert.equal(latin(await asked(page)), '2', 'the market switch');
      if (SHOTS) await page.screenshot({ path: join(SHOTS, `counts-switch-ask-${lang}.png`) });
      await page.click('#ask .ask-ok');
      await settled(page, 'USDJPY');
      await page.evaluate(() => window.APP.trading.render());
      assert.deepEqual(await report(page), { empty: true, total: null }, 'the Report of the new market\'s account');

      assert.equal(await trades(page, 2, 1), 3);
      assert.equal(latin((await report(page)).total), '2', 'the Report follows trades closed while it shows');
      await page.evaluate(() => document.getElementById('btnBlind').click());
      await page.waitForSelector('#blind:not(.hidden) #blindBody button.primary');
      await page.click('#blindBody button.primary');
      assert.equal(latin(await asked(page)), '2', 'the blind start');
      // the notice line keeps its last text when it hides: wait for a new one
      const was = await page.evaluate(() => document.getElementById('toast')?.textContent || '');
      await page.click('#ask .ask-ok');
      await page.waitForFunction(() => window.APP.S.blind && window.APP.clock.handsBusy() === 0 && window.APP.S.acc.closed.length === 0);
      await page.waitForFunction((old) => { const s = document.getElementById('toast')?.textContent || ''; return s !== old && /\d|[\u06f0-\u06f9]/.test(s); }, was);
      assert.equal(latin(await page.textContent('#toast')), '2', 'the notice of what went');
      await page.evaluate(() => window.APP.trading.render());
      assert.deepEqual(await report(page), { empty: true, total: null }, 'the Report of the blind run\'s account');
      if (SHOTS) await page.screenshot({ path: join(SHOTS, `counts-blind-report-${lang}.png`) });
      assert.deepEqual(errors, []);
    } finally {
      await ctx.close();
    }
  });
}
