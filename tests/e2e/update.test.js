// The update as a person meets it, against the program built with the tests' publisher key and a
// local fake history server typed in by hand: the Update button and the settings row after boot,
// the window "A newer version", a download that is checked and handed over to a stub installer
// (the program then ends by itself), and a withdrawing manifest putting up its card at the next
// start. Screenshots of each in English and Persian.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, createPrivateKey, sign } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';

const SHOTS = process.env.PELORIN_SHOTS || mkdtempSync(join(tmpdir(), 'pelorin-shots-'));
const KEYED = process.env.PELORIN_KEYED_BIN;
const skip = !KEYED ? 'PELORIN_KEYED_BIN is not set' : !existsSync(KEYED) ? `PELORIN_KEYED_BIN (${KEYED}) does not exist` : false;
const opts = { skip };

// The tests' publisher key pair: the public half is compiled into PELORIN_KEYED_BIN.
const SEED = Buffer.from([...Array(32).keys()].map((i) => i + 1));
const KEY = createPrivateKey({ key: Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), SEED]), format: 'der', type: 'pkcs8' });
const envelope = (body) => {
  const bytes = Buffer.from(JSON.stringify(body));
  return JSON.stringify({ signed: bytes.toString('base64'), sig: sign(null, bytes, KEY).toString('hex') });
};

const served = mkdtempSync(join(tmpdir(), 'pelorin-update-served-'));
let fake = null;
let mirror = '';
let browser = null;

test.before(async () => {
  if (skip) return;
  fake = spawn('python3', [join(process.env.PELORIN_SOURCE_DIR || '.', 'tests/fakes/http_server.py'), '--root', served], { stdio: ['ignore', 'pipe', 'ignore'] });
  const line = await new Promise((resolve) => createInterface({ input: fake.stdout }).once('line', resolve));
  mirror = `http://127.0.0.1:${line.split(' ')[1]}/file/ir`;
  browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS });
});
test.after(async () => {
  if (browser) await browser.close();
  if (fake) fake.kill();
  rmSync(served, { recursive: true, force: true });
});

function publish(version, more = {}) {
  mkdirSync(join(served, 'ir'), { recursive: true });
  writeFileSync(join(served, 'ir', 'update.json'), envelope({ version, released: Math.floor(Date.now() / 1000), notes: 'Faster replay and two fixes.', notes_fa: 'ری‌پلی سریع‌تر و دو تا رفع اشکال.', ...more }));
}

function installer(marker) {
  const bytes = Buffer.from(`#!/bin/sh\necho ran > '${marker}'\n`);
  mkdirSync(join(served, 'ir'), { recursive: true });
  writeFileSync(join(served, 'ir', 'Pelorin-1.2.0-setup.run'), bytes);
  return { as: 'Pelorin-1.2.0-setup.run', sha256: createHash('sha256').update(bytes).digest('hex'), bytes: bytes.length };
}

async function program(lang) {
  const saved = process.env.PELORIN_BIN;
  process.env.PELORIN_BIN = KEYED;
  try {
    const prog = await start({ config: { language: lang, mirror } });
    if (prog.skip) throw new Error(prog.skip);
    return prog;
  } finally {
    process.env.PELORIN_BIN = saved;
  }
}

async function open(prog) {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript(() => { localStorage.setItem('chart.tz.told.v1', '1'); });
  await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
  await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: 30000 });
  return { ctx, page, errors };
}

// With nothing held the instrument picker opens by itself, once the start-up's prompts are let
// go (later on a busy machine): it is put out of the way the way a person would, through its close
// button, once no prompt is waiting any more.
// The module is taken first: a predicate that answers a promise would be truthy at once.
async function pickerAway(page) {
  await page.evaluate(async () => { window.__dom = await import(new URL('dom.js', location.href).href); });
  await page.waitForFunction(() => {
    const p = window.__dom._promptsForTests();
    return !p.waiting.size && !p.holds.size;
  }, null, { timeout: 60000 });
  if (await page.isVisible('#picker')) {
    await page.click('#picker [data-close]');
    await page.waitForSelector('#picker.hidden', { state: 'attached', timeout: 30000 });
  }
}

const exited = (child) => new Promise((resolve) => {
  if (child.exitCode !== null) resolve(child.exitCode);
  else child.once('exit', (code) => resolve(code));
});

for (const lang of ['en', 'fa']) {
  test(`a newer version: the button, the row, the window, the download and the hand-over (${lang})`, opts, async () => {
    const marker = join(served, `ran-${lang}`);
    publish('1.2.0', { installer: installer(marker) });
    const prog = await program(lang);
    const { ctx, page, errors } = await open(prog);
    try {
      await pickerAway(page);
      await page.waitForSelector('#btnUpdate:not(.hidden)', { timeout: 30000 });
      assert.equal(await page.getAttribute('#btnUpdate', 'data-version'), '1.2.0');
      await page.locator('#titlebar, header#topbar').last().screenshot({ path: join(SHOTS, `update-button-${lang}.png`) });

      await page.click('#btnSettings');
      await page.waitForFunction(() => document.querySelector('#verSay')?.textContent.trim(), null, { timeout: 30000 });
      const row = await page.evaluate(() => ({ state: document.querySelector('#verState').textContent, say: document.querySelector('#verSay').textContent, cls: document.querySelector('#verSay').className }));
      assert.equal(row.cls, 'good');
      assert.match(row.say, lang === 'en' ? /1\.2\.0.*is out/ : /۱\.۲\.۰/);
      await page.locator('.st-version').screenshot({ path: join(SHOTS, `update-row-${lang}.png`) });
      await page.click('#settings [data-close]');

      await page.click('#btnUpdate');
      await page.waitForSelector('#update:not(.hidden) #upWhat b', { timeout: 30000 });
      assert.equal(await page.isVisible('#upGet'), true);
      const notes = await page.textContent('#upNotes');
      assert.equal(notes, lang === 'fa' ? 'ری‌پلی سریع‌تر و دو تا رفع اشکال.' : 'Faster replay and two fixes.');
      await page.locator('#update .sheet').screenshot({ path: join(SHOTS, `update-window-${lang}.png`) });

      const gone = exited(prog.child);
      await page.click('#upGet');
      const open = lang === 'en' ? 'The installer is open. This window closes when it takes over.' : 'نصب‌کننده باز شد. وقتی کار رو دستش بگیره این پنجره بسته می‌شه.';
      await page.waitForFunction((t) => document.querySelector('#upSay')?.textContent === t, open, { timeout: 60000 });
      await page.locator('#update .sheet').screenshot({ path: join(SHOTS, `update-handed-over-${lang}.png`) });
      assert.equal(await gone, 0, 'the program ends by itself after the hand-over');
      for (let i = 0; i < 1200 && !existsSync(marker); i++) await new Promise((r) => setTimeout(r, 50));
      assert.ok(existsSync(marker), 'the checked installer ran');
      assert.deepEqual(errors, []);
    } finally {
      await ctx.close();
      await prog.stop();
    }
  });

  test(`a withdrawn version covers the page at the next start (${lang})`, opts, async () => {
    publish('1.1.126', { blocked: ['1.1.125'], installer: installer(join(served, 'never')) });
    const prog = await program(lang);
    try {
      const asked = await fetch(prog.base + '/api/update?force=1', { headers: { 'X-Pelorin-Key': prog.key } });
      assert.equal((await asked.json()).version, '1.1.126');
      await prog.restart();
      const { ctx, page, errors } = await open(prog);
      try {
        await page.waitForSelector('#stopped', { timeout: 30000 });
        assert.equal(await page.isVisible('#stInstall'), true);
        await page.screenshot({ path: join(SHOTS, `update-withdrawn-${lang}.png`) });
        // Its button opens the update window above the card.
        await page.click('#stInstall');
        await page.waitForSelector('#update:not(.hidden) #upWhat b', { timeout: 30000 });
        const onTop = await page.evaluate(() => {
          const r = document.querySelector('#upGet').getBoundingClientRect();
          return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)?.id;
        });
        assert.equal(onTop, 'upGet');
        await page.screenshot({ path: join(SHOTS, `update-withdrawn-window-${lang}.png`) });
        assert.deepEqual(errors, []);
      } finally {
        await ctx.close();
      }
    } finally {
      await prog.stop();
    }
  });
}
