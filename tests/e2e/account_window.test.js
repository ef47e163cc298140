// The account window as a person uses it, against the built program and the sales-server model,
// in English and in Persian: a sign-in that asks for the authenticator's code, a recovery key made
// and its sheet saved, the authenticator turned off and on again, signing out on every machine;
// and the support and picture windows. Screenshots of each step in both languages.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed } from './seed.mjs';
import { openChartPage } from './open_page.mjs';

const SHOTS = process.env.PELORIN_SHOTS || mkdtempSync(join(tmpdir(), 'pelorin-shots-'));
const FAKE = fileURLToPath(new URL('../fakes/sales_server.py', import.meta.url));

function startFake() {
  return new Promise((resolve, reject) => {
    const child = spawn('python3', [FAKE], { stdio: ['ignore', 'pipe', 'inherit'] });
    let line = '';
    child.stdout.on('data', (b) => {
      line += b;
      const nl = line.indexOf('\n');
      if (nl >= 0) resolve({ child, base: 'http://127.0.0.1:' + line.slice(0, nl).trim() });
    });
    child.on('error', reject);
  });
}

const sales = await startFake();
process.env.CORVANE_HOME = sales.base;
const prog = await start({ seed, config: { language: 'en' } });
let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); sales.child.kill(); });
const opts = { skip: prog.skip };

const fake = (path, body) => fetch(sales.base + '/_fake/' + path, { method: 'POST', body: JSON.stringify(body) }).then((r) => r.json());
const PASSWORD = 'pass-word-1';

async function shot(page, name, which = '#welcome') {
  await page.locator(which + ' .sheet').screenshot({ path: join(SHOTS, name + '.png') });
}

async function walk(lang) {
  const user = 'sara_' + lang;
  await fake('account', { username: user, password: PASSWORD, totp: true });
  // The program keeps its session across pages: each walk starts signed out.
  await fetch(prog.base + '/api/account', { method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: '{"do": "out"}' });
  const { ctx, page, errors } = await openChartPage(prog, browser, { lang });
  try {
    // Signed out: the chip says so, and the window opens on the sign-in form.
    await page.click('#btnProfile');
    await page.waitForSelector('#acctOut:not(.hidden)');
    await page.fill('#acctUser', ' ' + user.toUpperCase() + ' ');
    await page.fill('#acctPass', PASSWORD);
    await page.click('#acctGo');
    // The code step: the password row goes, the code row comes.
    await page.waitForSelector('#acctCodeRow:not(.hidden)');
    assert.ok(await page.isHidden('#acctPassRow'));
    assert.equal(await page.inputValue('#acctPass'), '');
    await shot(page, `account-code-step-${lang}`);
    await page.fill('#acctCode', '000000');
    await page.press('#acctCode', 'Enter');
    await page.waitForFunction(() => document.querySelector('#acctSaid').textContent.trim() !== '' && document.querySelector('#acctSaid').classList.contains('warn'));
    assert.equal(await page.inputValue('#acctCode'), '', 'a code the server refused is emptied');
    await page.fill('#acctCode', '123456');
    await page.click('#acctGo');
    await page.waitForSelector('#acctIn:not(.hidden)');
    assert.equal((await page.textContent('#acctWho')).trim(), user);
    assert.equal((await page.textContent('#barWho')).trim(), user);
    await page.waitForFunction(() => /1/.test(document.querySelector('#waysNow').textContent) || /۱/.test(document.querySelector('#waysNow').textContent));
    await shot(page, `account-signed-in-${lang}`);

    // A recovery key, and its sheet saved beside the person's documents.
    await page.click('#ways summary');
    await page.click('#waysDo');
    await page.fill('#waysNew input[type=password]', PASSWORD);
    await page.click('#waysNew button.primary');
    await page.waitForSelector('#waysNew .newkey');
    const key = (await page.textContent('#waysNew .newkey')).trim();
    assert.match(key, /^[A-Z0-9]{12}$/);
    await page.click('#waysNew button.primary');
    await page.waitForSelector('#waysNew .actsaid.good b');
    const where = (await page.textContent('#waysNew .actsaid b')).trim();
    assert.ok(existsSync(where), where);
    assert.equal(statSync(where).mode & 0o777, 0o600);
    const sheet = readFileSync(where, 'utf8');
    assert.ok(sheet.includes(key) && sheet.includes(`dir="${lang === 'fa' ? 'rtl' : 'ltr'}"`));
    await page.waitForFunction(() => document.querySelector('#waysMeter i:nth-child(2)') && !document.querySelector('#waysMeter i:nth-child(2)').classList.contains('missing'));
    await shot(page, `account-key-saved-${lang}`);

    // The authenticator off, then on again.
    await page.click('#totpOffGo');
    await page.fill('#totpPass', PASSWORD);
    await page.click('#totpOff');
    await page.waitForSelector('#totpOn:not(.hidden), #waysDo:not(.hidden)');
    await page.waitForFunction(() => document.querySelector('#totpMark').textContent === '+');
    await page.click('#waysDo');
    await page.waitForSelector('#totpSetup .qrbox svg');
    await page.fill('#totpCode', '123456');
    await page.fill('#totpSetup input[type=password]', PASSWORD);
    await shot(page, `account-authenticator-setup-${lang}`);
    // the line already says the authenticator is off, as good news: wait for the new sentence
    const was = await page.textContent('#waysSaid');
    await page.click('#totpConfirm');
    await page.waitForFunction((old) => { const s = document.querySelector('#waysSaid'); return s.classList.contains('good') && s.textContent !== old; }, was);
    await page.waitForFunction(() => document.querySelector('#totpMark').textContent === '✓');
    assert.ok(await page.isHidden('#waysDo'));
    await shot(page, `account-authenticator-on-${lang}`);

    // The picture window, and the support window from the account window's row.
    await page.click('#acctAvatar');
    await page.waitForSelector('#avatarPick:not(.hidden) .avchoice');
    assert.equal(await page.locator('#avatarGrid .avchoice').count(), 40);
    await page.click('#avatarGrid .avchoice:nth-of-type(20)');
    await shot(page, `account-picture-${lang}`, '#avatarPick');
    await page.click('#avatarPick [data-close]');
    await page.click('#btnProfile');
    await page.waitForSelector('#acctIn:not(.hidden)');
    await page.click('#supportRow [data-support]');
    await page.waitForSelector('#support:not(.hidden) #supQr svg');
    assert.ok(await page.isHidden('#supNoPic'));
    await shot(page, `support-${lang}`, '#support');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#support.hidden', { state: 'attached' });
    // Its close button and its backdrop put the support window away alone, leaving the account's.
    for (const away of [() => page.click('#support [data-close]'), () => page.mouse.click(4, 4)]) {
      await page.click('#supportRow [data-support]');
      await page.waitForSelector('#support:not(.hidden)');
      await away();
      await page.waitForSelector('#support.hidden', { state: 'attached' });
      assert.ok(await page.isVisible('#acctIn'), 'the account window stays open');
    }

    // Signing out on every machine turns the window back to the form.
    await page.click('#outAllBox summary');
    await page.click('#outAll');
    await page.waitForSelector('#acctOut:not(.hidden)');
    assert.equal((await page.textContent('#barWho')).trim(), lang === 'fa' ? 'ورود' : 'Sign in');
    await shot(page, `account-signed-out-${lang}`);
    if (lang === 'fa') assert.equal((await page.textContent('#acctGo')).trim(), 'ورود');
    assert.deepEqual(errors, []);
  } finally {
    await ctx.close();
  }
}

test('a sign-in with a code step, a key and its sheet, the authenticator, signing out everywhere (English)', opts, async () => {
  await walk('en');
});

test('the same in Persian', opts, async () => {
  await walk('fa');
});

// An account made from the "Create an account" tab, then signed out: the form is back on "Sign in"
// under that name, with no password left in it.
test('signing out leaves the form on Sign in with the name kept and no password', opts, async () => {
  await fetch(prog.base + '/api/account', { method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: '{"do": "out"}' });
  for (const lang of ['en', 'fa']) {
    const { ctx, page, errors } = await openChartPage(prog, browser, { lang });
    try {
      const user = 'newcomer_' + lang;
      await page.click('#btnProfile');
      await page.waitForSelector('#acctOut:not(.hidden)');
      await page.click('#acctTabs [data-mode="up"]');
      await page.fill('#acctUser', user);
      await page.fill('#acctPass', PASSWORD);
      await page.click('#acctGo');
      await page.waitForSelector('#acctIn:not(.hidden)');
      await page.click('#acctOutBtn');
      await page.waitForSelector('#acctOut:not(.hidden)');
      const form = await page.evaluate(() => ({
        tab: document.querySelector('#acctTabs [data-mode].on')?.dataset.mode,
        go: document.querySelector('#acctGo').textContent.trim(),
        user: document.querySelector('#acctUser').value,
        pass: document.querySelector('#acctPass').value,
      }));
      assert.deepEqual(form, { tab: 'in', go: lang === 'fa' ? 'ورود' : 'Sign in', user, pass: '' });
      await shot(page, `account-after-sign-out-${lang}`);
      assert.deepEqual(errors, []);
    } finally {
      await ctx.close();
    }
  }
});

test('the session never reaches the page', opts, async () => {
  const res = await fetch(prog.base + '/api/account', { headers: { 'X-Pelorin-Key': prog.key } });
  const text = await res.text();
  assert.equal(res.status, 200);
  assert.ok(!/token|cv_session/.test(text), text);
});
