// The page as the packer packs it (comments stripped by tools/pack_web.py), served from the
// unpacked archive by the fake local server and booted in Chromium: no script may break.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { freePort, CHROMIUM, LAUNCH_ARGS } from './program.mjs';

const ROOT = fileURLToPath(new URL('../..', import.meta.url));
const packer = join(ROOT, 'tools', 'pack_web.py');
const skip = existsSync(packer) ? false : 'tools/pack_web.py is not there yet';

test('the packed page boots with every script intact', { skip }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'pelorin-packed-'));
  let fake = null, browser = null;
  try {
    execFileSync('python3', [packer, '--web', join(ROOT, 'web'), '--fonts', join(ROOT, 'web', 'fonts'), '--out', join(dir, 'web_blob.cpp'), '--zip', join(dir, 'web.zip'), '--node', process.execPath]);
    execFileSync('python3', ['-c', 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])', join(dir, 'web.zip'), join(dir, 'web')]);
    const html = readFileSync(join(dir, 'web', 'index.html'), 'utf8');
    assert.match(html, /^<!DOCTYPE html>/);
    assert.ok(!html.includes('/* The request key'), 'comments were stripped');
    const port = await freePort();
    fake = spawn('python3', [join(ROOT, 'tests', 'fakes', 'page_api.py'), String(port), '--language', 'fa'], { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, PAGE_WEB: join(dir, 'web') } });
    await once(fake.stdout, 'data');
    await fetch(`http://127.0.0.1:${port}/_fake`, { method: 'POST', body: '{"freeze_prefs": true}' });
    browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS });
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(`http://127.0.0.1:${port}/#k=packed`);
    await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: 60000 });
    assert.deepEqual(errors, []);
    assert.equal(await page.evaluate(() => window.__cvKey), 'packed');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'fa');
    assert.ok(!(await page.isVisible('#bootFail')));
    assert.ok(await page.evaluate(() => document.fonts.check('13px Vazirmatn')));
  } finally {
    await browser?.close();
    fake?.kill();
    rmSync(dir, { recursive: true, force: true });
  }
});
