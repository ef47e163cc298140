// Published history as a person meets it in the picker: a forex pair fetched from a local history
// server (typed into the mirror setting) and opened, and, with no history server at all, the one
// sentence that says so at once. Screenshots in English and Persian.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { openPicker } from './open_page.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const FAKES = join(HERE, '..', 'fakes');
const SHOTS = process.env.PELORIN_SHOTS || mkdtempSync(join(tmpdir(), 'pelorin-shots-'));
const NONE_SAID = 'This build has no history server: type one into the mirror setting of config.json, or fetch history with the command-line downloader.';

function mirror(root) {
  return new Promise((resolve, reject) => {
    const child = spawn('python3', [join(FAKES, 'mirror_server.py'), '--root', root], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (b) => {
      out += b;
      const m = /PORT (\d+)/.exec(out);
      if (m) resolve({ child, base: `http://127.0.0.1:${m[1]}` });
    });
    child.on('exit', (code) => reject(new Error('the history server stand-in exited ' + code)));
  });
}

const tmp = mkdtempSync(join(tmpdir(), 'pelorin-mirror-'));
let fake = null;
let withServer = { skip: 'not started' }, without = { skip: 'not started' };
try {
  execFileSync('python3', [join(FAKES, 'mirror_pieces.py'), tmp, 'EURUSD', String(Date.UTC(2025, 2, 3) / 1000), '3000']);
  fake = await mirror(tmp);
  withServer = await start({ config: { language: 'en', theme: 'dark', mirror: fake.base } });
  without = await start({ config: { language: 'en', theme: 'dark' } });
} catch (err) {
  withServer = without = { skip: 'the history server stand-in cannot run: ' + err.message };
}

let browser = null;
test.before(async () => { if (!withServer.skip || !without.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => {
  if (browser) await browser.close();
  for (const p of [withServer, without]) if (p.stop) await p.stop();
  if (fake) fake.child.kill();
  rmSync(tmp, { recursive: true, force: true });
});

test('with no history server the picker says so at once, in both languages', { skip: without.skip, timeout: 60000 }, async () => {
  for (const lang of ['en', 'fa']) {
    const { ctx, page, errors } = await openPicker(without, browser, lang);
    // At once: the sentence stands as soon as the picker does, never "Checking…" first.
    const note = await page.waitForSelector('#pickList .pk-none', { timeout: 30000 });
    const text = (await note.textContent()).trim();
    if (lang === 'en') assert.equal(text, NONE_SAID);
    else assert.match(text, /config\.json/), assert.notEqual(text, NONE_SAID);
    await page.fill('#pickSearch', 'EURUSD');
    const row = await page.textContent('#pickList [data-sym="EURUSD"] .cov');
    assert.doesNotMatch(row, /Checking|بررسی/);
    await page.screenshot({ path: join(SHOTS, `published-none-${lang}.png`) });
    console.log(`# screenshot: ${join(SHOTS, `published-none-${lang}.png`)}`);
    assert.deepEqual(errors, []);
    await ctx.close();
  }
});

test('a forex pair comes from the history server and opens', { skip: withServer.skip, timeout: 120000 }, async () => {
  const { ctx, page, errors } = await openPicker(withServer, browser, 'en');
  await page.fill('#pickSearch', 'EURUSD');
  await page.waitForSelector('#pickList [data-get="EURUSD"]', { timeout: 60000 });
  await page.screenshot({ path: join(SHOTS, 'published-offered-en.png') });
  console.log(`# screenshot: ${join(SHOTS, 'published-offered-en.png')}`);
  await page.click('#pickList [data-get="EURUSD"]');
  await page.waitForSelector('#getdata:not(.hidden)');
  await page.click('#gdGo');
  await page.waitForFunction(() => window.APP.S.inst && window.APP.S.inst.symbol === 'EURUSD' && window.APP.S.hist.length > 0, null, { timeout: 90000 });
  const inst = await page.evaluate(() => window.APP.S.inst);
  assert.equal(inst.bars, 3000);
  assert.equal(new Date(inst.first * 1000).toISOString().slice(0, 10), '2025-03-03');
  const hits = await (await fetch(fake.base + '/_hits')).json();
  assert.equal(hits['EURUSD-archive.cvdata'], 1);
  assert.deepEqual(errors, []);
  await ctx.close();

  // The same picker in Persian, the pair now held.
  const fa = await openPicker(withServer, browser, 'fa');
  await fa.page.fill('#pickSearch', 'EURUSD');
  await fa.page.waitForSelector('#pickList [data-get="EURUSD"]', { timeout: 60000 });
  await fa.page.screenshot({ path: join(SHOTS, 'published-offered-fa.png') });
  console.log(`# screenshot: ${join(SHOTS, 'published-offered-fa.png')}`);
  assert.deepEqual(fa.errors, []);
  await fa.ctx.close();
});
