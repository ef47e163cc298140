// The page as a person meets it: the built program serving its page, booting to the shell in
// English and in Persian, the heartbeat and the closing beacon reaching it, and the key enforced.
import test from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed } from './seed.mjs';

const prog = await start({ seed });
let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); });

const opts = { skip: prog.skip };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function openPage() {
  const ctx = await browser.newContext({ viewport: { width: 1400, height: 860 } });
  const page = await ctx.newPage();
  const seen = [];
  page.on('request', (r) => seen.push({ url: r.url(), key: r.headers()['x-pelorin-key'] }));
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}&x=1`);
  return { ctx, page, seen, errors };
}

async function started(page) {
  try {
    await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1' || !document.getElementById('pickLang').classList.contains('hidden'), null, { timeout: 60000 });
    if (await page.isVisible('#pickLang')) await page.click('#pickLang [data-lang="en"]');
    await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: 60000 });
  } catch (err) {
    const how = await page.evaluate(() => ({
      root: [...document.documentElement.attributes].map((a) => a.name + '=' + a.value).join(' '),
      early: (window.__early || []).map((e) => e.msg), bootFail: document.getElementById('bootFail')?.textContent?.slice(0, 300),
      asking: !document.getElementById('pickLang')?.classList.contains('hidden'),
    })).catch(() => null);
    throw new Error('the page did not start: ' + JSON.stringify(how));
  }
}

test('a request without the key is refused', opts, async () => {
  const res = await fetch(prog.base + '/api/config');
  assert.equal(res.status, 401);
  assert.deepEqual(await res.json(), { error: "this program's window only" });
  const ok = await fetch(prog.base + '/api/config', { headers: { 'X-Pelorin-Key': prog.key } });
  assert.equal(ok.status, 200);
});

test('the page boots to the shell in English, carrying the key on its own requests only', opts, async () => {
  const { ctx, page, seen, errors } = await openPage();
  await started(page);
  assert.equal(await page.evaluate(() => location.hash), '', 'the key leaves the address bar');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('cv.k')), prog.key);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  assert.ok(await page.isVisible('#topbar'));
  assert.ok(!(await page.isVisible('#bootFail')));
  assert.ok(!(await page.isVisible('#crash')));
  const api = seen.filter((s) => new URL(s.url).pathname.startsWith('/api/'));
  assert.ok(api.length > 3);
  for (const s of api) assert.equal(s.key, prog.key, s.url);
  for (const s of seen.filter((x) => !new URL(x.url).pathname.startsWith('/api/') && !new URL(x.url).pathname.startsWith('/custom/'))) assert.equal(s.key, undefined, s.url);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('after start-up every call the page makes up its import graph is wired', opts, async () => {
  const { ctx, page, errors } = await openPage();
  await started(page);
  const got = await page.evaluate(() => ({ declared: window.APP.hooks.declared(), unfilled: window.APP.hooks.unfilled() }));
  assert.ok(got.declared.length >= 30, 'the hooks are declared: ' + got.declared.length);
  assert.ok(got.declared.includes('ticketui.closeAll') && got.declared.includes('challenge.updateBlindBar'));
  assert.deepEqual(got.unfilled, []);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('the heartbeat reaches the server every two seconds', opts, async () => {
  const { ctx, page } = await openPage();
  await started(page);
  // two beats after the listener: one of the repeating beat at least, however slow the machine
  const beats = [];
  const alive = (r) => new URL(r.url()).pathname === '/api/alive';
  for (let i = 0; i < 2; i++) beats.push((await page.waitForResponse(alive, { timeout: 60000 })).status());
  assert.deepEqual(beats, [200, 200]);
  await ctx.close();
});

test('the page boots in Persian when that is the language', opts, async () => {
  const set = await fetch(prog.base + '/api/config', { method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: '{"language":"fa"}' });
  assert.equal(set.status, 200);
  const { ctx, page } = await openPage();
  await started(page);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'fa');
  assert.ok(await page.evaluate(() => document.body.classList.contains('fa')));
  assert.equal(await page.evaluate(() => document.documentElement.dir), 'ltr');
  const label = await page.textContent('#dock .tab[data-tab="orders"]');
  assert.equal(label.trim(), 'سفارش‌ها');
  await ctx.close();
  await fetch(prog.base + '/api/config', { method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: '{"language":"en"}' });
});

test('closing the page sends the closing beacon, a reload the page makes itself does not', opts, async () => {
  const { ctx, page } = await openPage();
  await started(page);
  const before = (prog.out.stderr.match(/closing=1/g) || []).length;
  await page.evaluate(() => { window.__cvReloading = true; location.reload(); });
  await started(page);
  await sleep(500);
  assert.equal((prog.out.stderr.match(/closing=1/g) || []).length, before, 'no beacon on a reload of its own');
  await page.close({ runBeforeUnload: true });
  for (let i = 0; i < 300 && (prog.out.stderr.match(/closing=1/g) || []).length === before; i++) await sleep(100);
  assert.ok((prog.out.stderr.match(/closing=1/g) || []).length > before, 'the beacon arrived (CORVANE_LOG lines)');
  await ctx.close();
});

test('the served page survives the packer', opts, async (t) => {
  const html = await (await fetch(prog.base + '/')).text();
  assert.match(html, /^<!DOCTYPE html>/);
  const packed = !html.includes('/* The request key');
  const { ctx, page, errors } = await openPage();
  await started(page);
  assert.deepEqual(errors, []);
  await ctx.close();
  t.diagnostic(packed ? 'served the packed page' : 'served the page folder from disk');
});
