// The strategy laboratory as a person uses it, in Debian's Chromium against the built program: a
// rule built with the condition form, converted and run in the sandbox's lab lane over the seeded
// history; a grid search stopped midway; the result saved as a report whose title came from a
// script and is shown as text; the expert runner in its own worker, and its refusal in a page that
// is not cross-origin isolated. Both languages, screenshots kept when PELORIN_SHOTS is set.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM, LAUNCH_ARGS, start } from './program.mjs';
import { seed } from './seed.mjs';

const SHOTS = process.env.PELORIN_SHOTS || '';
const HOSTILE = '<img src=x onerror=alert(1)>';

const prog = await start({ seed, config: { language: 'en', theme: 'dark' } });
let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); });
const opts = { skip: prog.skip };

async function setLanguage(language) {
  await fetch(prog.base + '/api/config', { method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: JSON.stringify({ language }) });
}

async function openLab({ strip = false, native = false, counted = false } = {}) {
  const ctx = await browser.newContext({ viewport: { width: 1440, height: 900 }, acceptDownloads: true });
  await ctx.addInitScript(() => {
    localStorage.setItem('chart.tz.told.v1', '1');
    localStorage.setItem('chart.market.v1', 'EURUSD');
  });
  // every worker the page makes, by its name, and whether it was ended
  if (counted) {
    await ctx.addInitScript(() => {
      const Made = window.Worker;
      window.__workers = [];
      window.Worker = class extends Made {
        constructor(url, o) { super(url, o); this.__seen = { name: o && o.name, ended: false }; window.__workers.push(this.__seen); }
        terminate() { this.__seen.ended = true; super.terminate(); }
      };
    });
  }
  if (strip) {
    // The same page served without the isolation headers, as a window that cannot be isolated has it.
    await ctx.route('**/*', async (route) => {
      const r = await route.fetch();
      const headers = { ...r.headers() };
      delete headers['cross-origin-opener-policy'];
      delete headers['cross-origin-embedder-policy'];
      await route.fulfill({ response: r, headers });
    });
  }
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('dialog', (d) => { errors.push('a dialog opened: ' + d.message()); d.dismiss(); });
  await page.goto(`${prog.base}/${native ? '?window=native' : ''}#k=${encodeURIComponent(prog.key)}`);
  await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: 30000 });
  await page.waitForFunction(() => window.APP && window.APP.S.inst && window.APP.S.hist.length > 10, null, { timeout: 30000 });
  await page.evaluate(() => { document.getElementById('clockCard')?.remove(); });
  await page.click('#btnLab');
  await page.waitForSelector('#lab:not(.hidden) #labRun');
  return { ctx, page, errors };
}

const text = (page, sel) => page.locator(sel).innerText();

async function addFormRule(page, title) {
  await page.click('[data-tab="form"]');
  await page.click('#fmStarts button:nth-child(2)');
  await page.fill('#fmTitle', title);
  await page.dispatchEvent('#fmTitle', 'change');
  await page.click('#fmAddStrat');
  const added = () => !document.querySelector('[data-pane="run"]').classList.contains('hidden') && document.querySelector('#labStrat').value !== '';
  await page.waitForFunction((a) => new Function('return ' + a)()() || !!document.querySelector('#ask:not(.hidden)'), added.toString(), { timeout: 30000 });
  // the same title a second time: the folder already holds it, and the person is asked
  if (await page.locator('#ask:not(.hidden)').count()) await page.click('#ask .ask-ok');
  await page.waitForFunction(added, null, { timeout: 30000 });
}

for (const lang of ['en', 'fa']) {
  test(`a rule built, run, stopped midway and saved as a report (${lang})`, opts, async () => {
    await setLanguage(lang);
    const { page, errors, ctx } = await openLab();
    assert.equal(await page.evaluate(() => window.crossOriginIsolated), true, 'the page is served cross-origin isolated');
    assert.equal(await page.locator('#lab .sheet').evaluate((el) => getComputedStyle(el).direction), lang === 'fa' ? 'rtl' : 'ltr');
    await addFormRule(page, HOSTILE);
    // the note names the strategy as text, never as markup
    assert.equal(await page.locator('#labRunOut img').count(), 0);
    assert.match(await text(page, '#labRunOut'), /<img src=x onerror=alert\(1\)>/);
    await page.selectOption('#labTf', 'M15');
    await page.click('#labRun');
    await page.waitForFunction(() => document.querySelectorAll('#labFigs .lab-fig').length === 12
      || document.querySelector('#labRunOut').classList.contains('error'), null, { timeout: 60000 });
    assert.equal(await page.locator('#labFigs .lab-fig').count(), 12, await text(page, '#labRunOut'));
    if (SHOTS) await page.screenshot({ path: join(SHOTS, `lab-run-${lang}.png`) });

    // the report: escaped title and name, the page's language and direction
    await page.fill('#labName', HOSTILE + ' run');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#labSave')]);
    assert.match(download.suggestedFilename(), /^img-src-x-onerror-alert-1-run-\d{4}-\d\d-\d\d\.html$/);
    const html = readFileSync(await download.path(), 'utf8');
    if (lang === 'en') assert.equal(await text(page, '#labSaveSaid'), `Saved to your browser's downloads as \u2066${download.suggestedFilename()}\u2069.`);
    assert.ok(!html.includes('<img'), 'nothing from the names becomes markup');
    assert.ok(html.includes('&lt;img src=x onerror=alert(1)&gt; run'));
    assert.match(html, new RegExp(`<html lang="${lang}" dir="${lang === 'fa' ? 'rtl' : 'ltr'}">`));
    const report = await ctx.newPage();
    report.on('dialog', (d) => { errors.push('the report opened a dialog: ' + d.message()); d.dismiss(); });
    await report.setContent(html);
    assert.ok(await report.locator('table tr').count() > 10, 'the trades are listed');
    if (SHOTS) await report.screenshot({ path: join(SHOTS, `lab-report-${lang}.png`), fullPage: false });
    await report.close();

    // a grid stopped midway keeps the window usable and says it stopped
    await page.click('[data-tab="opt"]');
    const boxes = page.locator('#labSweeps [data-s="on"]');
    await boxes.nth(0).check();
    await boxes.nth(1).check();
    await page.locator('#labSweeps [data-s="from"]').nth(0).fill('2');
    await page.locator('#labSweeps [data-s="to"]').nth(0).fill('400');
    await page.locator('#labSweeps [data-s="step"]').nth(0).fill('1');
    await page.click('#labOpt');
    await page.waitForFunction(() => /(Tested|آزموده)/.test(document.querySelector('#labOptOut').innerText)
      || document.querySelector('#labOptOut').classList.contains('error'), null, { timeout: 60000 });
    assert.match(await text(page, '#labOptOut'), /(Tested|آزموده)/);
    await page.click('#labStop');
    await page.waitForFunction(() => document.querySelector('#labStop').classList.contains('hidden'), null, { timeout: 60000 });
    assert.equal(await text(page, '#labOptOut'), lang === 'fa' ? 'متوقف شد. از این‌جا به بعد چیزی حساب نشد.' : 'Stopped. Nothing after this point was worked out.');
    assert.equal(await page.locator('#labOpt').isDisabled(), false, 'the buttons come back');
    if (SHOTS) await page.screenshot({ path: join(SHOTS, `lab-stopped-${lang}.png`) });
    assert.deepEqual(errors, []);
    await ctx.close();
  });
}

test('the workers a grid search walks and builds in are started once per opening of the lab, and let go with it', opts, async () => {
  await setLanguage('en');
  const { page, errors, ctx } = await openLab({ counted: true });
  await addFormRule(page, 'Kept workers');
  await page.selectOption('#labTf', 'M15');
  await page.click('[data-tab="opt"]');
  const boxes = page.locator('#labSweeps [data-s="on"]');
  for (let k = 0; k < 2; k++) {
    await boxes.nth(k).check();
    const from = Number(await page.locator('#labSweeps [data-s="from"]').nth(k).inputValue());
    const step = Number(await page.locator('#labSweeps [data-s="step"]').nth(k).inputValue()) || 1;
    await page.locator('#labSweeps [data-s="to"]').nth(k).fill(String(from + 2 * step));
  }
  await page.fill('#labMin', '1');
  const started = () => page.evaluate(() => window.__workers.map((w) => `${w.name}${w.ended ? ' ended' : ''}`).sort());
  const search = async () => {
    await page.click('#labOpt');
    await page.waitForFunction(() => !document.querySelector('#labOpt').disabled && /Read this before the table|Nothing reached/.test(document.querySelector('#labOptOut').innerText), null, { timeout: 60000 });
    return text(page, '#labOptOut');
  };
  const first = await search();
  assert.match(first, /Read this before the table/);
  const after = await started();
  assert.ok(after.filter((n) => n === 'grid').length >= 1, after.join(', '));
  assert.ok(after.filter((n) => n === 'sandbox lab').length >= 1, after.join(', '));
  assert.equal(await search(), first, 'the same table again');
  assert.deepEqual(await started(), after, 'no worker started or ended by the second search');
  await page.click('#lab header .x');
  await page.waitForFunction(() => window.__workers.filter((w) => w.name === 'grid').every((w) => w.ended), null, { timeout: 60000 });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('the lab pressed and closed again before its module came stays closed; pressed again it opens', opts, async () => {
  const ctx = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await ctx.addInitScript(() => { localStorage.setItem('chart.tz.told.v1', '1'); localStorage.setItem('chart.market.v1', 'EURUSD'); });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  let release, asked;
  const held = new Promise((r) => { release = r; });
  const seen = new Promise((r) => { asked = r; });
  await page.route('**/lab.js', async (route) => { asked(); await held; await route.continue(); });
  await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
  await page.waitForFunction(() => window.APP && window.APP.S.inst && window.APP.S.hist.length > 10, null, { timeout: 30000 });
  await page.evaluate(() => { document.getElementById('clockCard')?.remove(); });
  await page.click('#btnLab');
  await seen;
  await page.evaluate(() => window.APP.closeModals());
  release();
  await page.waitForFunction(() => performance.getEntriesByType('resource').some((e) => e.name.endsWith('/lab.js')));
  await page.evaluate(() => import('./lab.js'));
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  assert.equal(await page.locator('#lab:not(.hidden)').count(), 0, 'closed before it loaded: it stays closed');
  await page.click('#btnLab');
  await page.waitForSelector('#lab:not(.hidden) #labRun');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('in the native window the result is written into the Downloads folder, and the page says where', opts, async () => {
  await setLanguage('en');
  const { page, errors, ctx } = await openLab({ native: true });
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('native')), true);
  await addFormRule(page, 'Native save');
  await page.selectOption('#labTf', 'M15');
  await page.click('#labRun');
  await page.waitForFunction(() => document.querySelectorAll('#labFigs .lab-fig').length === 12, null, { timeout: 60000 });
  await page.fill('#labName', 'Kept / here');
  const where = [];
  for (let i = 0; i < 2; i++) {
    await page.evaluate(() => { document.querySelector('#labSaveSaid').textContent = ''; });
    await page.click('#labSave');
    await page.waitForFunction(() => /^Saved in /.test(document.querySelector('#labSaveSaid').innerText));
    const said = await text(page, '#labSaveSaid');
    const m = /^Saved in \u2066(.+)\u2069\.$/.exec(said);
    assert.ok(m, said);
    where.push(m[1]);
  }
  assert.match(where[0], /\/Kept-here-\d{4}-\d\d-\d\d\.html$/);
  assert.equal(where[1], where[0].replace(/\.html$/, ' (2).html'), 'a second save never replaces the first');
  for (const w of where) assert.match(readFileSync(w, 'utf8'), /<h1>Kept \/ here<\/h1>/);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('the expert rule runs in its own worker, and a bad one ends there', opts, async () => {
  await setLanguage('en');
  const { page, errors, ctx } = await openLab();
  await page.click('[data-tab="expert"]');
  const run = async (code, n = 50) => {
    await page.fill('#exCode', code);
    await page.fill('#exN', String(n));
    await page.click('#exRun');
    await page.waitForFunction(() => !document.querySelector('#exRun').disabled && document.querySelector('#exOut').innerText.trim() !== '', null, { timeout: 120000 });
    const said = await text(page, '#exOut');
    await page.evaluate(() => { document.querySelector('#exOut').textContent = ''; });
    return said;
  };
  const bought = await run('if (ctx.i === 2) { const p = ctx.buy(0, { slPts: 99.9 }); ctx.log(p.lots + " " + Math.round((p.open - p.sl) / 0.00001)); }\nif (ctx.i === 5) ctx.closeAll();');
  assert.match(bought, /^Done — 50 candles\. 1 trade\./, bought);
  assert.match(bought, /0\.01 99/, 'ctx.buy(0) buys 0.01 lot with a 99-point stop');
  const quiet = await run('ctx.log("candle " + ctx.i)');
  assert.match(quiet, /never asked for a trade/);
  assert.match(quiet, /candle 50/);
  assert.doesNotMatch(quiet, /candle 30\b/, 'only the last 20 messages are shown');
  assert.match(await run('fetch("/api/config")'), /^The rule threw at candle 1: /);
  assert.match(await run('document.title = "x"'), /^The rule threw at candle 1: document is not defined/);
  assert.match(await run('return (('), /^Code error: /);
  await page.evaluate(() => window.APP.lab.setExpertLimits({ stuckMs: 300 }));
  const beat = await page.evaluate(() => new Promise((resolve) => { let n = 0; const id = setInterval(() => { if (++n === 3) { clearInterval(id); resolve(n); } }, 10); document.querySelector('#exCode').value = 'for (;;) {}'; document.querySelector('#exRun').click(); }));
  assert.equal(beat, 3, 'the page keeps its turns while the rule spins');
  await page.waitForFunction(() => !document.querySelector('#exRun').disabled && /too long/.test(document.querySelector('#exOut').innerText), null, { timeout: 60000 });
  assert.equal(await text(page, '#exOut'), 'The rule threw at candle 1: It took too long and was stopped.');
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'lab-expert-en.png') });

  // the MetaTrader tab's check, on a computer without a terminal
  await page.click('[data-tab="mt5"]');
  await page.click('#mtCheck');
  await page.waitForFunction(() => /Files there now/.test(document.querySelector('#mtOut').innerText), null, { timeout: 30000 });
  const check = await text(page, '#mtOut');
  assert.match(check, /^Instrument open: EURUSD$/m);
  assert.match(check, /^MetaTrader 5: none found on this computer$/m);
  assert.match(check, /^Export folder: \/.+Pelorin MT5 Export$/m);
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'lab-mt5-en.png') });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('"Run expert" refuses in a page that is not cross-origin isolated', opts, async () => {
  await setLanguage('fa');
  const { page, errors, ctx } = await openLab({ strip: true });
  assert.equal(await page.evaluate(() => window.crossOriginIsolated), false);
  await page.click('[data-tab="expert"]');
  await page.fill('#exCode', 'ctx.buy(1)');
  await page.click('#exRun');
  await page.waitForFunction(() => document.querySelector('#exOut').innerText.trim() !== '', null, { timeout: 30000 });
  assert.equal(await text(page, '#exOut'), 'این پنجره نمی‌تونه قانونت رو از برنامه جدا نگه داره، برای همین این‌جا اجراش نمی‌کنه.');
  assert.equal(await page.evaluate(() => window.APP.S.acc.open.length), 0, 'nothing was traded');
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'lab-expert-refused-fa.png') });
  assert.deepEqual(errors, []);
  // Requests still in flight (the heartbeat) are let go rather than answered into a closed page.
  await ctx.unrouteAll({ behavior: 'ignoreErrors' });
  await ctx.close();
});

test('against your trading: a saved run against the rule over its own bars and account', opts, async () => {
  await setLanguage('en');
  const t0 = Date.UTC(2024, 2, 12, 10) / 1000;
  const closed = [0, 1, 2].map((k) => ({
    ticket: k + 1, symbol: 'EURUSD', side: k % 2 ? -1 : 1, lots: 0.2, open: 108500, close: 108600,
    openTime: t0 + k * 86400, closeTime: t0 + k * 86400 + 7200, profit: 20, commission: 0, swap: 0,
  }));
  const saved = await fetch(prog.base + '/api/sessions', {
    method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' },
    body: JSON.stringify({ name: 'mine', data: { symbol: 'EURUSD', account: { settings: { balance: 5000, spread: 20 }, closed } } }),
  });
  assert.equal(saved.status, 200, await saved.text());
  const { page, errors, ctx } = await openLab();
  await addFormRule(page, 'Against');
  await page.selectOption('#labTf', 'M15');
  await page.click('[data-tab="vs"]');
  await page.waitForFunction(() => [...document.querySelectorAll('#labVsRun option')].some((o) => o.value === 'mine'), null, { timeout: 30000 });
  assert.equal(await page.locator('[data-ctx="tf"]').isVisible(), true, 'the timeframe is the one context field shown');
  assert.equal(await page.locator('[data-ctx="range"]').isVisible(), false);
  await page.selectOption('#labVsRun', 'mine');
  await page.click('#labVs');
  await page.waitForFunction(() => /You took|could not|not|Too/.test(document.querySelector('#labVsOut').innerText) && !document.querySelector('#labVs').disabled, null, { timeout: 60000 });
  const said = await text(page, '#labVsOut');
  // the run's most traded size; these bars carry their own spreads, so the middle of them is named
  assert.match(said, /^EURUSD · mine · M15 · 0\.20 lots, spread \d+, commission 0\.00 — the session's own settings/, said);
  assert.match(said, /You took 3; the rule took \d+\./);
  assert.match(said, /Too few trades to say who traded better\./);
  assert.match(said, /What the rule took and you did not/);
  assert.match(said, /And the totals, last/);
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'lab-vs-en.png') });
  assert.deepEqual(errors, []);
  await ctx.close();
});
