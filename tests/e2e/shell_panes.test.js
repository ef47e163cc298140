// The panes, the timeframe menu with an own timeframe, the theme switch, the tool rail and the chart
// menu, against the built program with a seeded store.
import test from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed } from './seed.mjs';
import { openChartPage } from './open_page.mjs';
import { join } from 'node:path';

const SHOTS = process.env.PELORIN_SHOTS || '';

const prog = await start({ seed, config: { language: 'en', theme: 'dark' } });
let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); });
const opts = { skip: prog.skip };

async function openPage(height = 860) {
  const ctx = await browser.newContext({ viewport: { width: 1400, height } });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
  await page.waitForFunction(() => window.APP && window.APP.S.inst && window.APP.S.hist.length > 0, null, { timeout: 60000 });
  await page.evaluate(() => { document.getElementById('clockCard')?.remove(); });
  return { ctx, page, errors };
}

const reload = async (page) => {
  await page.evaluate(() => { window.__cvReloading = true; location.reload(); });
  await page.waitForFunction(() => window.APP && window.APP.S.inst && window.APP.S.hist.length > 0, null, { timeout: 60000 });
};

test('the rail shows the watch list in place of the ticket, and the choice survives a reload; a short window caps the panes', opts, async () => {
  const { ctx, page, errors } = await openPage(700);
  const body = () => page.evaluate(() => [...document.body.classList].filter((c) => c.startsWith('no-')).sort());
  assert.deepEqual(await body(), ['no-watch'], 'a fresh profile shows the ticket and not the watch list');
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--dock').trim()), '210px');
  await page.evaluate(() => localStorage.setItem('shell.layout.v1', JSON.stringify({ dockH: 900, watchH: 900, watch: 0, trade: 1 })));
  await reload(page);
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--dock').trim()), '460px');
  await page.click('#rail [data-pane="watch"]');
  assert.deepEqual(await body(), ['no-trade']);
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--watch').trim()), '129px');
  await reload(page);
  assert.deepEqual(await body(), ['no-trade'], 'kept across the reload');
  assert.ok(await page.isVisible('#watchList .nowt'), 'an empty watch list says where instruments live');
  await page.fill('#watchFilter', 'usd');
  assert.ok((await page.locator('#watchList .wrow').count()) <= 40);
  await page.fill('#watchFilter', 'EURUSD');
  await page.click('#watchList .wrow[data-sym="EURUSD"] .wstar');
  await page.fill('#watchFilter', '');
  await page.dispatchEvent('#watchFilter', 'input');
  assert.equal(await page.locator('#watchList .wrow').count(), 1);
  assert.match(await page.textContent('#watchList .wrow .wcov'), /^20\d\d(–20\d\d)?$/);
  await page.click('#dockToggle');
  assert.ok(await page.evaluate(() => document.body.classList.contains('dock-shut')));
  await page.click('#dockFull');
  assert.ok(await page.evaluate(() => document.body.classList.contains('dock-full') && !document.body.classList.contains('dock-shut')));
  assert.equal(await page.getAttribute('#dockFull', 'title'), 'Back to the chart');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('the timeframe menu switches, and an own timeframe typed in Persian digits is added and shown', opts, async () => {
  const { ctx, page, errors } = await openPage();
  await page.click('#btnTf');
  await page.click('.tfmenu .mn-item:has-text("H1")');
  await page.waitForFunction(() => window.APP.S.tf === 'H1' && window.APP.chart.period === 3600);
  assert.equal(await page.textContent('#tfLabel'), 'H1');
  await page.click('#btnTf');
  await page.click('.tfmenu .mn-item:has-text("A timeframe of your own")');
  await page.fill('#tfcN', '۴۵');
  await page.press('#tfcN', 'Enter');
  await page.waitForFunction(() => window.APP.S.tf === 'M45');
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('chart.tf.mine.v1'))), ['M45']);
  await page.click('#btnTf');
  assert.ok(await page.isVisible('.tfmenu .mn-line .mn-x[title="Remove M45"]'));
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.tfmenu').count(), 0, 'Escape closes the menu first');
  await reload(page);
  assert.equal(await page.evaluate(() => window.APP.S.tf), 'M45', 'the timeframe shown is kept');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('the theme switched to light is kept, and the tool rail picks and returns to the cursor', opts, async () => {
  const { ctx, page, errors } = await openPage();
  const told = [];
  page.on('request', (r) => { if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/config') told.push(r.postData()); });
  await page.click('#tools [data-tool="__settings"]');
  await page.click('#themeMode [data-mode="light"]');
  assert.ok(await page.evaluate(() => document.documentElement.classList.contains('light')));
  await page.click('#csDone');
  await reload(page);
  assert.ok(await page.evaluate(() => document.documentElement.classList.contains('light')), 'kept across a reload');
  assert.ok(told.some((b) => JSON.parse(b).theme === 'light'), 'the server was told');
  await page.click('#tools [data-group="lines"]');
  await page.click('#toolFlyout [data-kind="hline"]');
  assert.equal(await page.evaluate(() => window.APP.drawings.tool), 'hline');
  assert.ok(await page.evaluate(() => document.querySelector('#tools [data-group="lines"]').classList.contains('active')));
  await page.click('#tools [data-group="lines"]', { position: { x: 8, y: 8 } });
  assert.equal(await page.evaluate(() => window.APP.drawings.tool), 'cursor', 'pressing an active group returns to the cursor');
  await page.click('#tools [data-tool="__settings"]');
  await page.click('#themeMode [data-mode="dark"]');
  await page.click('#csDone');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('a right click above the ask with nothing open offers a buy stop and a sell limit', opts, async () => {
  const { ctx, page, errors } = await openPage();
  const y = await page.evaluate(() => {
    const ch = window.APP.chart, acc = window.APP.S.acc;
    const target = acc.ask + 50;
    const { top, bottom, lo, hi } = ch.main;
    return top + ((hi - target) / (hi - lo)) * (bottom - top);
  });
  const box = await page.locator('#chart').boundingBox();
  await page.mouse.click(box.x + box.width / 3, box.y + y, { button: 'right' });
  await page.waitForSelector('.cvmenu.chartmenu');
  const text = await page.textContent('.cvmenu');
  assert.match(text, /Nothing of yours at this price/);
  assert.deepEqual(await page.$$eval('.cvmenu .mn-row', (rows) => [...rows[0].querySelectorAll('.mn-btn')].map((x) => x.textContent)), ['Buy stop', 'Sell limit']);
  await page.keyboard.press(' ');
  assert.equal(await page.locator('.cvmenu').count(), 1, 'Space does not press an item of the chart menu');
  await page.click('.cvmenu .mn-btn:has-text("Buy stop")');
  await page.waitForFunction(() => window.APP.S.acc.pending.length === 1);
  assert.equal(await page.locator('.cvmenu').count(), 0);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('a small window with two indicator panes keeps half the chart for the price, the date in the clock, and the balance and floating profit in view', opts, async () => {
  for (const lang of ['en', 'fa']) {
    const { ctx, page, errors } = await openChartPage(prog, browser, { lang, width: 1024, height: 640 });
    try {
      // the panes as a fresh profile has them: earlier cases here leave theirs in the settings
      await page.evaluate(() => localStorage.setItem('shell.layout.v1', JSON.stringify({ tools: 1, watch: 0, trade: 1, dock: 1, dockH: 210, watchH: 240 })));
      await page.evaluate(() => { window.__cvReloading = true; location.reload(); });
      await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1' && !!(window.APP && window.APP.S.m1 && window.APP.S.m1.n), null, { timeout: 30000 });
      await page.evaluate(async () => {
        const ui = await import('./indicatorui.js');
        for (const k of ['rsi', 'macd']) ui.addIndicator(k);
        window.APP.closeModals();
        const a = window.APP.S.acc;
        a.market(1, 0.3);
        window.APP.trading.render();
      });
      for (const [width, height] of [[1024, 640], [1440, 900], [1920, 1080]]) {
        await page.setViewportSize({ width, height });
        await page.waitForFunction((w) => window.innerWidth === w && window.APP.topfit.settled() && window.APP.chart.panes.length === 2, width);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        const got = await page.evaluate(() => {
          const seen = (id) => {
            const el = document.getElementById(id), b = el.getBoundingClientRect(), pane = el.closest('#paneTrade, #topbar').getBoundingClientRect();
            return { text: el.textContent, shown: el.getClientRects().length > 0 && b.width > 0 && b.top >= pane.top && b.bottom <= Math.min(pane.bottom, innerHeight) };
          };
          const ch = window.APP.chart;
          return { h: ch.h, slotTop: ch.slotTop, date: seen('clockDate'), time: seen('clockTime'), balance: seen('accBalance'), floating: seen('accFloat') };
        });
        if (SHOTS) await page.screenshot({ path: join(SHOTS, `small-window-${lang}-${width}.png`) });
        const at = `${lang} ${width}x${height}: ${JSON.stringify(got)}`;
        assert.ok(got.slotTop >= got.h / 2, `the price pane is at least half the chart, ${at}`);
        assert.ok(got.date.shown && /[0-9۰-۹]{4}/.test(got.date.text), `the clock shows its date, ${at}`);
        assert.ok(got.time.shown, at);
        assert.ok(got.balance.shown && got.floating.shown, `the balance and the floating profit are in view, ${at}`);
      }
      assert.deepEqual(errors, []);
    } finally {
      await ctx.close();
    }
  }
});
