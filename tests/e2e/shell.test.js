// The shell as a person uses it, against the built program with a seeded store: the picker's search
// in Persian digits and with the Arabic yeh, a group of thousands showing 60 rows, the keyboard on a
// Persian layout, a chart setting previewed, cancelled and kept across a reload, the language
// switched to Persian and back, and a download shown with its percentage and opened when it lands.
import test from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed } from './seed.mjs';

const prog = await start({ seed, config: { language: 'en', theme: 'dark' } });
let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); });
const opts = { skip: prog.skip };

async function setConfig(body) {
  await fetch(prog.base + '/api/config', { method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
}

async function openPage({ route } = {}) {
  const ctx = await browser.newContext({ viewport: { width: 1400, height: 860 } });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  if (route) await route(page);
  await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
  await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: 60000 });
  await page.evaluate(() => { document.getElementById('clockCard')?.remove(); });
  return { page, errors };
}

// Routes still answering a poll when the context closes would reject after the test ended.
async function closePage(page) {
  await page.unrouteAll({ behavior: 'ignoreErrors' });
  await page.context().close();
}

async function withMarket(page) {
  await page.waitForFunction(() => window.APP && window.APP.S.inst && window.APP.S.hist.length > 0, null, { timeout: 60000 });
}

const visibleRows = (page) => page.$$eval('#pickList .pickrow', (rows) => rows.map((r) => r.dataset.sym));

test('the picker finds an instrument typed in Persian digits or with the Arabic yeh', opts, async () => {
  const { page, errors } = await openPage();
  await page.click('#symbolBtn');
  await page.waitForSelector('#picker:not(.hidden)');
  await page.fill('#pickSearch', 'US۳۰');
  assert.ok((await visibleRows(page)).includes('US30'), 'Persian digits find US30');
  await page.fill('#pickSearch', 'يورو');
  const arabic = await visibleRows(page);
  await page.fill('#pickSearch', 'یورو');
  const persian = await visibleRows(page);
  assert.ok(arabic.includes('EURUSD'), 'the Arabic yeh finds the euro');
  assert.deepEqual(arabic, persian, 'the same rows with either yeh');
  await page.fill('#pickSearch', 'zzzzqqq');
  assert.equal(await page.textContent('#pickList .pickempty'), 'Nothing matches');
  assert.deepEqual(errors, []);
  await closePage(page);
});

test('a group of thousands shows 60 rows, those with history first, and how many more there are', opts, async () => {
  const extra = Array.from({ length: 3000 }, (_, i) => ({ symbol: 'TST' + i, name: 'Test coin ' + i, group: 'tests', bars: 0, offered: true, direct: true, offered_first: 1483228800, offered_last: 1700000000, offered_bytes: 1e6 }));
  const route = (page) => page.route('**/api/instruments', async (r) => {
    const res = await r.fetch();
    const body = await res.json();
    const seeded = body.instruments.find((x) => x.symbol === 'USDJPY');
    body.instruments.push(...extra, { ...seeded, group: 'tests' });
    await r.fulfill({ response: res, json: body });
  });
  const { page } = await openPage({ route });
  await page.click('#symbolBtn');
  await page.waitForSelector('#picker:not(.hidden)');
  const group = page.locator('#pickList .pk-group[data-group="tests"]');
  assert.equal(await group.locator('.pickrow').count(), 60);
  assert.equal(await group.locator('.pickrow').first().getAttribute('data-sym'), 'USDJPY', 'the one with history comes first');
  assert.equal(await group.locator('.pk-more').textContent(), '3,001 available — type to find one');
  assert.match(await group.locator('.pk-count').textContent(), /3,001 instruments/);
  await page.fill('#pickSearch', 'TST2999');
  assert.deepEqual(await visibleRows(page), ['TST2999']);
  await closePage(page);
});

// Keys as a Persian layout sends them: the character typed differs, the physical key does not.
async function press(page, key, code, more = {}) {
  await page.evaluate(([k, c, m]) => { (document.activeElement || document.body).dispatchEvent(new KeyboardEvent('keydown', { key: k, code: c, bubbles: true, cancelable: true, ...m })); }, [key, code, more]);
}

test('the keyboard table on a Persian layout', opts, async () => {
  const { page, errors } = await openPage();
  await withMarket(page);
  await page.evaluate(() => document.activeElement?.blur());
  const open = () => page.evaluate(() => window.APP.S.acc.open.length);
  await press(page, 'ذ', 'KeyB');
  await page.waitForFunction(() => window.APP.S.acc.open.length === 1, null, { timeout: 30000 });
  await press(page, 'ذ', 'KeyB', { repeat: true });
  await page.waitForTimeout(200);
  assert.equal(await open(), 1, 'holding B buys once');
  await press(page, 'س', 'KeyS');
  await page.waitForFunction(() => window.APP.S.acc.open.length === 2, null, { timeout: 30000 });
  await press(page, 'ز', 'KeyC');
  await page.waitForFunction(() => window.APP.S.acc.open.length === 0, null, { timeout: 30000 });

  const grid = () => page.evaluate(() => window.APP.chart.opts.grid);
  const was = await grid();
  await press(page, 'پ', 'KeyG', { ctrlKey: true });
  assert.equal(await grid(), !was, 'Ctrl+G flips the grid');
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('chart.opts.v1')).grid), !was, 'and keeps it');
  await press(page, 'پ', 'KeyG', { ctrlKey: true });

  await press(page, 'Home', 'Home');
  assert.ok(await page.evaluate(() => window.APP.chart.offset > 0), 'Home scrolls to the oldest candle');
  await press(page, 'End', 'End');
  assert.equal(await page.evaluate(() => window.APP.chart.offset), 0);

  const now = await page.evaluate(() => window.APP.S.now);
  await press(page, 'ArrowRight', 'ArrowRight');
  await page.waitForFunction((t0) => window.APP.S.now > t0, now, { timeout: 30000 });

  await press(page, ' ', 'Space');
  await page.waitForFunction(() => window.APP.S.playing === true, null, { timeout: 30000 });
  await press(page, ' ', 'Space');
  await page.waitForFunction(() => window.APP.S.playing === false, null, { timeout: 30000 });

  await press(page, 'F8', 'F8');
  await page.waitForSelector('#chartSettings:not(.hidden)');
  await press(page, 'ذ', 'KeyB');
  await page.waitForTimeout(150);
  assert.equal(await open(), 0, 'nothing fires while a window is open');
  await page.focus('#setBodyW');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#chartSettings', { state: 'hidden' });

  await page.click('#symbolBtn');
  await page.waitForSelector('#picker:not(.hidden)');
  await page.focus('#pickSearch');
  await page.keyboard.type('eur usd');
  assert.equal(await page.inputValue('#pickSearch'), 'eur usd', 'Space in the search field types a blank');
  assert.equal(await page.evaluate(() => window.APP.S.playing), false, 'and does not play');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#picker', { state: 'hidden' });

  await press(page, 'F11', 'F11');
  // Both ways go through the chart menu module, which the keys load on first use.
  await page.waitForFunction(() => document.body.classList.contains('chart-full'), null, { timeout: 30000 });
  await press(page, 'Escape', 'Escape');
  await page.waitForFunction(() => !document.body.classList.contains('chart-full'), null, { timeout: 30000 })
    .catch(() => assert.fail('Escape leaves the full-window chart'));
  await press(page, 'ذ', 'KeyB', { ctrlKey: true });
  await page.waitForTimeout(150);
  assert.equal(await open(), 0, 'Ctrl+B does nothing here');
  assert.deepEqual(errors, []);
  await closePage(page);
});

test('a chart setting previewed, cancelled, then kept across a reload', opts, async () => {
  const { page, errors } = await openPage();
  await withMarket(page);
  const width = () => page.evaluate(() => [window.APP.chart.opts.bodyWidth ?? 0.72, window.APP.ctxChart.opts.bodyWidth ?? 0.72]);
  const before = await width();
  await page.click('#tools [data-tool="__settings"]');
  await page.waitForSelector('#chartSettings:not(.hidden)');
  const preview = () => page.evaluate(() => document.getElementById('csPreview').toDataURL());
  const frame = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await frame();
  const shot0 = await preview();
  await page.$eval('#setBodyW', (el) => { el.value = '40'; el.dispatchEvent(new Event('input', { bubbles: true })); });
  assert.deepEqual(await width(), [0.4, 0.4], 'both charts take the width at once');
  await frame();
  assert.notEqual(await preview(), shot0, 'the preview is redrawn');
  assert.equal(await page.textContent('#setBodyWV'), '40%');
  await page.click('#csCancel');
  await page.waitForSelector('#chartSettings', { state: 'hidden' });
  assert.deepEqual(await width(), before, 'Cancel puts the old width back on both charts');

  await page.click('#tools [data-tool="__settings"]');
  await page.$eval('#setBodyW', (el) => { el.value = '55'; el.dispatchEvent(new Event('input', { bubbles: true })); });
  await page.click('#csTabs [data-tab="drawn"]');
  await page.click('label:has(#optDaySep)');
  await page.click('#csDone');
  await page.evaluate(() => { window.__cvReloading = true; location.reload(); });
  await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: 60000 });
  assert.deepEqual(await width(), [0.55, 0.55], 'kept across the reload');
  assert.equal(await page.evaluate(() => window.APP.chart.opts.daySep), true);
  await page.click('#tools [data-tool="__settings"]');
  await page.click('#csDefaults');
  assert.deepEqual(await width(), [0.72, 0.72]);
  await page.click('#csDefaults');
  await page.waitForFunction(() => document.getElementById('toast').textContent.includes('already the default'));
  await page.click('#csDone');
  assert.deepEqual(errors, []);
  await closePage(page);
});

test('the language switched to Persian and back from the settings window', opts, async () => {
  const { page, errors } = await openPage();
  await page.click('#btnSettings');
  await page.waitForSelector('#settings:not(.hidden)');
  await Promise.all([page.waitForEvent('load'), page.click('[data-setlang="fa"]')]);
  await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: 60000 });
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'fa');
  assert.ok(await page.evaluate(() => document.body.classList.contains('fa')));
  await page.click('#btnSettings');
  await page.waitForSelector('#settings:not(.hidden)');
  assert.notEqual(await page.textContent('#settings .wh-title b'), 'Trading account settings');
  assert.match(await page.textContent('#settingsBody'), /موجودی اولیه/);
  await Promise.all([page.waitForEvent('load'), page.click('[data-setlang="en"]')]);
  await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: 60000 });
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  assert.deepEqual(errors, []);
  await setConfig({ language: 'en' });
  await closePage(page);
});

// The program's own download needs a Binance archive; these answer the page's download requests in
// the browser, so nothing leaves the machine, and keep the real bars of USDJPY for its landing.
function downloadRoutes() {
  let polls = 0;
  return async (page) => {
    await page.route('**/api/instruments', async (r) => {
      const res = await r.fetch();
      const body = await res.json();
      for (const x of body.instruments) {
        if (x.symbol === 'EURUSD' || (x.symbol === 'USDJPY' && polls < 3)) Object.assign(x, { bars: 0, first: null, last: null });
        if (x.symbol === 'USDJPY') Object.assign(x, { offered: true, direct: true, offered_first: 1663200000, offered_last: 1712700000, offered_bars: 77000, offered_bytes: 2e6 });
      }
      await r.fulfill({ response: res, json: body });
    });
    await page.route('**/api/download', async (r) => {
      if (r.request().method() === 'POST') { await r.fulfill({ json: { symbol: 'USDJPY', total: 4, done: 0, finished: false } }); return; }
      polls += 1;
      const done = Math.min(4, polls);
      await r.fulfill({ json: { jobs: [{ symbol: 'USDJPY', total: 4, done, bars: 77000, finished: done >= 4, ok: true, message: '', failed: ['http://10.9.9.9/secret timed out'] }] } });
    });
  };
}

test('a download shows its percentage in the picker and the panel and opens the market when it lands', opts, async () => {
  const { page, errors } = await openPage({ route: downloadRoutes() });
  await page.waitForSelector('#picker:not(.hidden)', { timeout: 30000 });
  await page.fill('#pickSearch', 'USDJPY');
  await page.click('#pickList [data-get="USDJPY"]');
  await page.waitForSelector('#getdata:not(.hidden)');
  assert.match(await page.textContent('#getdataBody'), /about \d+ (seconds|minutes)/);
  await page.click('#gdGo');
  await page.waitForSelector('#dlPanel:not(.hidden)');
  await page.waitForFunction(() => /^(25|50|75)%$/.test(document.querySelector('#dlPanel .dl-pc')?.textContent || ''), null, { timeout: 30000 });
  assert.ok(!(await page.textContent('#dlPanel')).includes('10.9.9.9'), 'the failed reasons are never shown');
  await page.waitForFunction(() => window.APP.S.inst && window.APP.S.inst.symbol === 'USDJPY' && window.APP.S.hist.length > 0, null, { timeout: 60000 });
  assert.ok(await page.evaluate(() => JSON.parse(localStorage.getItem('shell.watch.v1') || '[]').includes('USDJPY')), 'a landed download is starred');
  assert.deepEqual(errors, []);
  await closePage(page);
});

test('the open market without history, downloaded from the empty chart, opens when it lands', opts, async () => {
  const { page, errors } = await openPage({ route: downloadRoutes() });
  await page.waitForSelector('#picker:not(.hidden)', { timeout: 30000 });
  await page.evaluate(() => window.APP.selectSymbol('USDJPY', { quiet: true }));
  await page.waitForSelector('#noData:not(.hidden)');
  await page.click('#btnDownloadHere');
  await page.click('#gdGo');
  await page.waitForFunction(() => window.APP.S.hist.length > 0 && window.APP.S.inst.symbol === 'USDJPY', null, { timeout: 60000 });
  assert.ok(await page.isHidden('#noData'));
  assert.deepEqual(errors, []);
  await closePage(page);
});
