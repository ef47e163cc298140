// Sign-in with Google through the program as it runs: the program asks the sales-server model for a
// pairing and opens its address with the system's opener (a fake xdg-open on PATH that writes the
// address down), the browser's return is a GET of /google-done, the poll finds a Google account
// without a name here, and naming it opens the account. The return page in both languages, with
// screenshots in PELORIN_SHOTS (or a folder of its own).
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, existsSync, chmodSync, watch } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';

const SOURCE = process.env.PELORIN_SOURCE_DIR || process.cwd();
const SHOTS = process.env.PELORIN_SHOTS || mkdtempSync(join(tmpdir(), 'pelorin-shots-'));
const bin = mkdtempSync(join(tmpdir(), 'pelorin-opener-'));
const opened = join(bin, 'opened.txt');
writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
chmodSync(join(bin, 'xdg-open'), 0o755);

const sales = spawn('python3', [join(SOURCE, 'tests/fakes/sales_server.py')], { stdio: ['ignore', 'pipe', 'inherit'] });
const salesPort = await new Promise((resolve, reject) => {
  createInterface({ input: sales.stdout }).once('line', (l) => resolve(Number(l)));
  sales.once('exit', () => reject(new Error('the sales-server model did not start')));
});
const prog = await start({ config: { language: 'en' }, env: { CORVANE_HOME: `http://127.0.0.1:${salesPort}`, PATH: `${bin}:${process.env.PATH}` } });
let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); sales.kill(); });
const opts = { skip: prog.skip };

async function account(body) {
  const r = await fetch(prog.base + '/api/account', { method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  const text = await r.text();
  assert.equal(r.status, 200, text);
  return JSON.parse(text);
}

// The opener runs on its own after the answer: wait for the line it writes.
async function openedAddress(count) {
  const lines = () => (existsSync(opened) ? readFileSync(opened, 'utf8').trim().split('\n').filter(Boolean) : []);
  if (lines().length < count) {
    await new Promise((resolve) => {
      const w = watch(bin, () => { if (lines().length >= count) { w.close(); resolve(); } });
      if (lines().length >= count) { w.close(); resolve(); }
    });
  }
  return lines()[count - 1];
}

test('a Google sign-in comes back through /google-done and a new account is named', opts, async () => {
  assert.deepEqual(await account({ do: 'google-ready' }), { ready: true });
  const started = await account({ do: 'google-start' });
  assert.equal(started.started, true);
  assert.equal(started.opened, true);
  assert.equal(started.minutes, 10);
  const url = await openedAddress(1);
  assert.equal(url, started.url);
  // The pairing names this program's own port, so the browser's return reaches this copy.
  const received = await (await fetch(`http://127.0.0.1:${salesPort}/_fake/received`, { method: 'POST' })).json();
  const pair = JSON.parse(received.find((r) => r.path === '/v1/account/google/pair').body);
  assert.deepEqual(pair, { join: false, port: Number(new URL(prog.base).port), password: '', again: false });
  const ref = new URL(url).searchParams.get('ref');
  assert.deepEqual(await account({ do: 'google-poll' }), { waiting: true });

  const ctx = await browser.newContext({ viewport: { width: 720, height: 480 } });
  const page = await ctx.newPage();
  await page.goto(`${prog.base}/google-done?ref=${ref}&proof=proof-${ref}`);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  assert.match(await page.textContent('p'), /^Go back to Pelorin: the sign-in is finishing\./);
  await page.screenshot({ path: join(SHOTS, 'google-done-en.png') });

  const poll = await account({ do: 'google-poll' });
  assert.deepEqual(poll, { waiting: false, name_yourself: true, email: 'trader@gmail.test' });
  const named = await account({ do: 'google-name', username: 'Google Trader' });
  assert.equal(named.signed_in, true);
  assert.equal(named.account.username, 'Google Trader');
  assert.equal(named.account.google, true);
  const status = await (await fetch(prog.base + '/api/account', { headers: { 'X-Pelorin-Key': prog.key } })).json();
  assert.equal(status.signed_in, true);
  assert.equal(JSON.stringify(status).includes('token'), false, 'the session never reaches the page');

  // The same return again finds nothing: the Persian page says so.
  await fetch(prog.base + '/api/config', { method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: JSON.stringify({ language: 'fa' }) });
  await page.goto(`${prog.base}/google-done?ref=${ref}&proof=proof-${ref}`);
  assert.equal(await page.evaluate(() => document.documentElement.dir), 'rtl');
  assert.match(await page.textContent('p'), /^این ورود رو پلورینی که الان بازه شروع نکرده\./);
  await page.screenshot({ path: join(SHOTS, 'google-done-fa.png') });
  await ctx.close();
});

test('a cancelled sign-in leaves a late return with nothing to finish', opts, async () => {
  await account({ do: 'google-start' });
  const ref = new URL(await openedAddress(2)).searchParams.get('ref');
  assert.deepEqual(await account({ do: 'google-cancel' }), { waiting: false });
  const r = await fetch(`${prog.base}/google-done?ref=${ref}&proof=proof-${ref}`);
  assert.equal(r.status, 200);
  assert.match(await r.text(), /این ورود رو پلورینی که الان بازه شروع نکرده/);
  assert.deepEqual(await account({ do: 'google-poll' }), { waiting: false, problem: 'That sign-in was not started here.' });
});

async function fake(path, body) {
  await fetch(`http://127.0.0.1:${salesPort}/_fake/${path}`, { method: 'POST', body: JSON.stringify(body) });
}

for (const lang of ['en', 'fa']) {
  test(`the account window's Google sign-in, from the button to a named account (${lang})`, opts, async () => {
    await fake('google', { email: `new-${lang}@gmail.test` });
    await fetch(prog.base + '/api/config', { method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: JSON.stringify({ language: lang }) });
    // Signed out first: the earlier case left a session behind.
    await account({ do: 'out' }).catch(() => {});
    const ctx = await browser.newContext({ viewport: { width: 1300, height: 860 } });
    const page = await ctx.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
    await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: 30000 });
    await page.evaluate(() => { document.getElementById('clockCard')?.remove(); });
    await page.evaluate(() => document.getElementById('btnProfile').click());
    await page.waitForSelector('#welcome:not(.hidden) #googleGo', { state: 'visible', timeout: 60000 });
    await page.screenshot({ path: join(SHOTS, `google-button-${lang}.png`) });

    const before = readFileSync(opened, 'utf8').trim().split('\n').length;
    await page.click('#googleGo');
    await page.waitForSelector('#googleWait:not(.hidden)', { timeout: 60000 });
    assert.equal(await page.isVisible('#acctTabs'), false, 'the tabs step aside while waiting');
    const url = await openedAddress(before + 1);
    const ref = new URL(url).searchParams.get('ref');
    await page.screenshot({ path: join(SHOTS, `google-waiting-${lang}.png`) });

    const back = await fetch(`${prog.base}/google-done?ref=${ref}&proof=proof-${ref}`);
    assert.equal(back.status, 200);
    await page.waitForSelector('#googleName:not(.hidden)', { timeout: 60000 });
    assert.match(await page.textContent('#googleNameWho'), new RegExp(`new-${lang}@gmail\\.test`));
    await page.fill('#googleUser', `Trader ${lang}`);
    await page.screenshot({ path: join(SHOTS, `google-name-${lang}.png`) });
    await page.click('#googleNameGo');
    await page.waitForSelector('#acctIn:not(.hidden) #googleRow:not(.hidden)', { timeout: 60000 });
    assert.equal(await page.textContent('#googleState'), `new-${lang}@gmail.test`);
    assert.equal(await page.textContent('#acctWho'), `Trader ${lang}`);
    await page.screenshot({ path: join(SHOTS, `google-signed-in-${lang}.png`) });
    assert.deepEqual(errors, []);
    await ctx.close();
  });
}

for (const lang of ['en', 'fa']) {
  test(`attaching Google to a password account asks for the password first (${lang})`, opts, async () => {
    await fake('account', { username: `pw-${lang}`, password: 'pw-123456' });
    await fake('google', { email: `attach-${lang}@gmail.test` });
    await fetch(prog.base + '/api/config', { method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: JSON.stringify({ language: lang }) });
    await account({ do: 'out' }).catch(() => {});
    const signed = await account({ do: 'in', username: `pw-${lang}`, password: 'pw-123456' });
    assert.equal(signed.signed_in, true);
    const ctx = await browser.newContext({ viewport: { width: 1300, height: 860 } });
    const page = await ctx.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
    await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: 30000 });
    await page.evaluate(() => { document.getElementById('clockCard')?.remove(); document.getElementById('btnProfile').click(); });
    await page.waitForSelector('#acctIn:not(.hidden) #googleRow:not(.hidden) #googleLink', { timeout: 60000 });
    assert.equal(await page.textContent('#googleState'), lang === 'en' ? 'Not attached' : 'وصل نیست');
    await page.click('#googleLink');
    await page.waitForSelector('#googleGuard #googleGuardPass', { timeout: 30000 });
    await page.fill('#googleGuardPass', 'pw-123456');
    await page.screenshot({ path: join(SHOTS, `google-attach-guard-${lang}.png`) });
    const before = readFileSync(opened, 'utf8').trim().split('\n').length;
    await page.click('#googleGuardGo');
    const ref = new URL(await openedAddress(before + 1)).searchParams.get('ref');
    await page.waitForFunction(() => !document.getElementById('googleGuard'), null, { timeout: 30000 });
    await fetch(`${prog.base}/google-done?ref=${ref}&proof=proof-${ref}`);
    await page.waitForFunction((email) => document.getElementById('googleState').textContent === email, `attach-${lang}@gmail.test`, { timeout: 60000 });
    await page.screenshot({ path: join(SHOTS, `google-attached-${lang}.png`) });
    assert.deepEqual(errors, []);
    await ctx.close();
  });
}
