// The page's own start-up in Chromium, over the fake local server of tests/fakes/page_api.py (it
// serves web/ as it is): the request key, the closing beacon, early errors, the boot-failure
// screen and its watchdog, the first-start language and the once-only reload for adopted settings.
// Timers run on Playwright's clock, so nothing here waits the real 8, 20 or 30 seconds.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { freePort, CHROMIUM, LAUNCH_ARGS } from './program.mjs';

const FAKE = fileURLToPath(new URL('../fakes/page_api.py', import.meta.url));
let fake, base, browser;

test.before(async () => {
  const port = await freePort();
  fake = spawn('python3', [FAKE, String(port)], { stdio: ['ignore', 'pipe', 'inherit'] });
  await once(fake.stdout, 'data');
  base = `http://127.0.0.1:${port}`;
  browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS });
});
test.after(async () => { await browser?.close(); fake?.kill(); });

async function steer(body) {
  const res = await fetch(base + '/_fake', { method: 'POST', body: JSON.stringify(body) });
  return res.json();
}
const seen = async () => (await fetch(base + '/_fake')).json();
const DEFAULTS = { reset: true, language: 'en', refuse_language: '', prefs: {}, no_bars: false, blocked: false, hold_instruments: 0, freeze_prefs: true, unplugged: false };

async function fresh({ clock = false, viewport = { width: 1300, height: 800 } } = {}) {
  const ctx = await browser.newContext({ viewport });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  if (clock) await page.clock.install();
  return { ctx, page, errors };
}
async function startedMark(page) {
  try {
    await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: 30000 });
  } catch (err) {
    const how = await page.evaluate(() => ({
      root: [...document.documentElement.attributes].map((a) => a.name + '=' + a.value).join(' '),
      early: (window.__early || []).map((e) => e.msg), bootFail: document.getElementById('bootFail')?.textContent?.slice(0, 200),
      asking: !document.getElementById('pickLang')?.classList.contains('hidden'),
    })).catch(() => null);
    throw new Error('the page did not start: ' + JSON.stringify(how));
  }
}

test('the key: kept for the tab, sent on the page\'s own requests only', async () => {
  await steer(DEFAULTS);
  const { ctx, page } = await fresh();
  const reqs = [];
  page.on('request', (r) => reqs.push({ url: new URL(r.url()), key: r.headers()['x-pelorin-key'] }));
  await page.goto(base + '/?window=native#k=k%2F1&x=2');
  await startedMark(page);
  assert.equal(await page.evaluate(() => location.href), base + '/?window=native');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('cv.k')), 'k/1');
  assert.ok(await page.evaluate(() => document.documentElement.classList.contains('native')));
  await page.evaluate((other) => Promise.allSettled([
    fetch('/custom/x.js'), fetch(other + '/api/alive'), fetch(new Request('/api/alive?req=1')),
    new Promise((r) => { const x = new XMLHttpRequest(); x.open('GET', '/api/alive?xhr=1'); x.onloadend = r; x.send(); }),
  ]), base.replace('127.0.0.1', 'localhost'));
  for (const r of reqs) {
    const own = r.url.origin === base && /^\/(api|custom)\//.test(r.url.pathname);
    assert.equal(r.key, own ? 'k/1' : undefined, r.url.href);
  }
  assert.ok(reqs.some((r) => r.url.search === '?xhr=1' && r.key === 'k/1'));
  assert.ok(reqs.some((r) => r.url.search === '?req=1' && r.key === 'k/1'));
  assert.equal(await page.evaluate(() => window.__cvKeyed('/api/x?a=1')), '/api/x?a=1&k=k%2F1');
  assert.equal(await page.evaluate(() => window.__cvKeyed('https://example.com/api/x')), 'https://example.com/api/x');
  reqs.length = 0;
  await page.evaluate(() => { window.__cvReloading = true; location.reload(); });
  await startedMark(page);
  assert.ok(reqs.some((r) => r.url.pathname === '/api/config' && r.key === 'k/1'), 'a reload finds the key again');
  await ctx.close();
});

test('the closing beacon: on closing, with the key, and never on a reload of the page\'s own', async () => {
  await steer(DEFAULTS);
  const { ctx, page } = await fresh();
  await page.goto(base + '/#k=abc');
  await startedMark(page);
  await page.evaluate(() => { window.__cvReloading = true; location.reload(); });
  await startedMark(page);
  assert.equal((await seen()).closing, 0);
  await page.close({ runBeforeUnload: true });
  let s;
  for (let i = 0; i < 600; i++) { s = await seen(); if (s.closing) break; await new Promise((r) => setTimeout(r, 50)); }
  assert.equal(s.closing, 1);
  assert.ok(s.keys.every((k) => k === 'abc'), 'every beat carried the key');
  await ctx.close();
});

test('early errors: 41 notes kept, the note at 8 s is the 42nd and goes to the log', async () => {
  await steer(DEFAULTS);
  const { ctx, page } = await fresh({ clock: true });
  const posted = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/log') posted.push(JSON.parse(r.postData())); });
  await page.route('**/app.js', (r) => r.fulfill({ status: 404, body: '' }));
  await page.route(base + '/', async (r) => {
    const html = await (await fetch(base + '/')).text();
    const throwers = Array.from({ length: 45 }, (_, i) => `<script>throw new Error('early ${i}')</script>`).join('');
    await r.fulfill({ status: 200, contentType: 'text/html', body: html.replace('<title>', throwers + '<title>') });
  });
  await page.goto(base + '/');
  await page.clock.runFor(500);
  assert.equal(await page.evaluate(() => window.__early.length), 41);
  const logged = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/log');
  await page.clock.runFor(8000);
  await logged;
  await page.waitForTimeout(200);
  assert.equal(posted.length, 1, 'the notes go in one request');
  const ev = posted[0].events;
  assert.equal(ev.length, 42);
  assert.deepEqual([ev[41].msg, ev[41].d.mark, ev[41].lvl, ev[41].area], ['the interface never started', 'NeverStarted@boot:0', 'error', 'early']);
  assert.match(ev[1].d.mark, /^Error@/);
  // A module that did not load is a connection failure on the boot-failure screen.
  assert.ok(await page.isVisible('#bootFail'));
  assert.equal(await page.textContent('#bootFail h1'), 'اتصال اینترنتت ضعیفه');
  await ctx.close();
});

test('the watchdog: the language question does not count, a stall after it does, and a late start clears it', async () => {
  await steer({ ...DEFAULTS, language: '', hold_instruments: 120 });
  const { ctx, page } = await fresh({ clock: true });
  await page.goto(base + '/');
  await page.waitForSelector('#pickLang:not(.hidden)');
  assert.ok(await page.evaluate(() => document.documentElement.hasAttribute('data-asking') && !document.documentElement.hasAttribute('data-booting')));
  await page.clock.runFor(40000);
  assert.ok(!(await page.isVisible('#bootFail')), 'no stall while the question waits');
  await page.click('#pickLang [data-lang="en"]');
  assert.ok(await page.evaluate(() => document.documentElement.hasAttribute('data-booting')));
  await page.clock.runFor(29000);
  assert.ok(!(await page.isVisible('#bootFail')));
  await page.clock.runFor(3000);
  assert.equal(await page.getAttribute('#bootFail', 'data-slow'), '1');
  await steer({ hold_instruments: 0 });
  await startedMark(page);
  assert.equal(await page.$('#bootFail'), null, 'a stall screen goes when start-up completes');
  await ctx.close();
});

test('a style sheet that fails before start-up shows the connection wording', async () => {
  await steer(DEFAULTS);
  const { ctx, page } = await fresh();
  await page.route('**/shell.css', (r) => r.abort());
  await page.goto(base + '/');
  await page.waitForSelector('#bootFail');
  assert.equal(await page.textContent('#bootFail h1'), 'اتصال اینترنتت ضعیفه');
  assert.match(await page.textContent('#bootFail pre'), /could not load shell\.css/);
  await ctx.close();
});

test('Persian picked at first start while the server refuses the language: Persian all the same, and the sentence in a toast', async () => {
  await steer({ ...DEFAULTS, language: '', refuse_language: 'settings could not be written' });
  const { ctx, page, errors } = await fresh();
  await ctx.addInitScript(() => Object.defineProperty(navigator, 'languages', { get: () => ['fa-IR', 'en-US'] }));
  await page.goto(base + '/');
  await page.waitForSelector('#pickLang:not(.hidden)');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.lang), 'fa');
  await page.click('#pickLang [data-lang="fa"]');
  await startedMark(page);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'fa');
  assert.equal((await page.textContent('#dock [data-tab="orders"]')).trim(), 'سفارش‌ها');
  await page.waitForSelector('#toast.show');
  assert.equal(await page.textContent('#toast'), 'settings could not be written');
  // Markup made after start-up is translated before it is painted.
  const made = await page.evaluate(async () => {
    const d = document.createElement('div');
    d.innerHTML = '<button title="Close">Orders</button>';
    document.body.appendChild(d);
    await new Promise((r) => requestAnimationFrame(r));
    return [d.textContent, d.firstChild.getAttribute('title')];
  });
  assert.deepEqual(made, ['سفارش‌ها', 'بستن']);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('adopted settings reload the page once per tab', async () => {
  // The page's own mirror writes are counted but kept out of the answer, so each step controls
  // exactly what the server holds.
  await steer({ ...DEFAULTS, prefs: { 'chart.tf.v1': 'H1', 'chart.market.v1': 'GBPUSD' } });
  const { ctx, page } = await fresh();
  let loads = 0;
  page.on('load', () => { loads++; });
  await page.goto(base + '/');
  await startedMark(page);
  await page.waitForTimeout(300);
  assert.equal(loads, 2, 'one reload after adopting');
  assert.equal(await page.evaluate(() => localStorage.getItem('chart.tf.v1')), 'H1');
  assert.equal(await page.textContent('#symbolName'), 'GBPUSD');
  // The server's last market differs again: adopted, but no second reload in this tab.
  await steer({ prefs: { 'chart.market.v1': 'XAUUSD' } });
  await page.evaluate(() => { window.__cvReloading = true; location.reload(); });
  await startedMark(page);
  await page.waitForTimeout(300);
  assert.equal(loads, 3);
  assert.equal(await page.evaluate(() => localStorage.getItem('chart.market.v1')), 'XAUUSD');
  assert.ok((await seen()).posted_prefs >= 1, 'the settings are mirrored back');
  await ctx.close();
});

test('no market with bars: the picker opens by itself', async () => {
  await steer({ ...DEFAULTS, no_bars: true });
  const { ctx, page } = await fresh();
  await page.goto(base + '/');
  await startedMark(page);
  await page.waitForSelector('#picker:not(.hidden)');
  assert.ok(await page.isVisible('#noData'));
  assert.match(await page.textContent('#noData .nd-hint'), /Nothing has been downloaded yet/);
  await ctx.close();
});

// The configuration and the sign-in question race at start-up, so the stopped screen can come
// before the picker's turn; either way nothing opens over it.
test('a withdrawn version shows the stopped screen after start-up, and no prompt opens over it', async () => {
  await steer({ ...DEFAULTS, no_bars: true, blocked: true });
  const { ctx, page } = await fresh();
  await page.goto(base + '/');
  await startedMark(page);
  await page.waitForSelector('#stopped');
  assert.match(await page.textContent('#stopped .st-title'), /This version has been withdrawn/);
  const before = await page.evaluate(() => !document.getElementById('picker').classList.contains('hidden'));
  const waiting = await page.evaluate(async () => [...(await import('/dom.js'))._promptsForTests().waiting.keys()]);
  assert.ok(before || waiting.includes('picker'), 'the picker is open or waits its turn: ' + JSON.stringify(waiting));
  assert.ok(await page.isVisible('#noData'));
  await ctx.close();
});

test('no market with bars and the store on a drive that is gone: the unreachable notice, no picker', async () => {
  await steer({ ...DEFAULTS, no_bars: true, unplugged: true });
  const { ctx, page } = await fresh();
  await page.goto(base + '/');
  await startedMark(page);
  await page.waitForTimeout(600);
  assert.equal(await page.textContent('#noData .nd-title'), 'Your history cannot be reached');
  assert.ok(!(await page.isVisible('#btnDownloadHere')));
  assert.ok(!(await page.isVisible('#picker')));
  await ctx.close();
});

test('windows: maximise, and one chip per minimised window', async () => {
  await steer(DEFAULTS);
  const { ctx, page } = await fresh();
  await page.goto(base + '/');
  await startedMark(page);
  const r = await page.evaluate(() => {
    const j = document.getElementById('journal');
    j.classList.remove('hidden');
    j.querySelector('.wmax').click();
    const maxed = [j.querySelector('.sheet').classList.contains('maxed'), j.querySelector('.wmax').textContent, j.querySelector('.wmax').getAttribute('title') ?? j.querySelector('.wmax').getAttribute('data-tip-en')];
    j.querySelector('.wmin').click();
    j.classList.remove('hidden');
    j.querySelector('.wmin').click();
    return { maxed, chips: document.querySelectorAll('#winbar .winchip').length, hidden: j.classList.contains('hidden') };
  });
  assert.deepEqual(r, { maxed: [true, '⤡', 'Restore size'], chips: 1, hidden: true });
  await page.click('#winbar .winchip');
  assert.equal(await page.$('#winbar'), null, 'the bar goes with its last chip');
  assert.equal(await page.getAttribute('#btnBack', 'aria-label'), 'Back one bar (←)');
  // The top bar folds the jump button into an icon, so its title becomes its name.
  assert.equal(await page.getAttribute('#btnJump', 'aria-label'), 'Jump to a date');
  assert.equal(await page.getAttribute('#picker button.x', 'aria-label'), 'Close');
  await ctx.close();
});
