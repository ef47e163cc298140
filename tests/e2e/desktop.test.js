// The desktop's own services as the page uses them against the program: a folder card's Open and
// Put back buttons (the program's xdg-open is a fake on its PATH that writes down what it was
// asked), and a screenshot saved through /api/shot, shown by /api/shotfile and then removed. The
// card in English and in Persian.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, writeFileSync, readFileSync, existsSync, chmodSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed } from './seed.mjs';
import { openChartPage } from './open_page.mjs';

const SHOTS = process.env.PELORIN_SHOTS || '/tmp/desktop/shots';
mkdirSync(SHOTS, { recursive: true });
const here = mkdtempSync(join(tmpdir(), 'pelorin-e2e-desktop-'));
const asked = join(here, 'opened.txt');
const bin = join(here, 'bin');
mkdirSync(bin);
writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${asked}'\n`);
chmodSync(join(bin, 'xdg-open'), 0o755);
process.env.PATH = bin + ':' + process.env.PATH;

const prog = await start({ seed, config: { language: 'en' } });
let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); });
const opts = { skip: prog.skip };

const call = (path, body) => fetch(prog.base + path, {
  method: body === undefined ? 'GET' : 'POST',
  headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' },
  body: body === undefined ? undefined : JSON.stringify(body),
});
// The fake opener runs on its own time: its record is waited for, up to a minute.
async function openedWith(dir) {
  for (let i = 0; i < 600; i++) {
    if (existsSync(asked) && readFileSync(asked, 'utf8').split('\n').includes(dir)) return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  return false;
}
const PUT_BACK = { en: 'Put back to where it started.', fa: 'برگشت به جای اولش.' };

for (const lang of ['en', 'fa']) {
  test(`a folder card opens its folder and puts it back where it started (${lang})`, opts, async () => {
    const moved = join(here, `pictures ü ${lang}`);
    mkdirSync(moved, { recursive: true });
    const set = await call('/api/setfolder', { id: 'shots', dir: moved });
    assert.equal(set.status, 200, await set.clone().text());
    const { ctx, page, errors } = await openChartPage(prog, browser, { lang });
    try {
      // The card as the page draws it wherever a folder is offered.
      await page.evaluate(() => {
        const box = document.createElement('div');
        box.id = 'fcHere';
        box.style.cssText = 'position:fixed;inset:80px auto auto 80px;width:420px;z-index:50;background:var(--panel,#1b1f27);padding:12px;border-radius:8px';
        box.innerHTML = '<div data-folder="shots"></div>';
        document.body.append(box);
        return window.APP.drawFolders(box);
      });
      await page.waitForSelector('#fcHere [data-fc="back"]');
      assert.equal(await page.locator('#fcHere .fc.gone').count(), 0, 'a moved folder that is there is not shown as lost');
      await page.screenshot({ path: join(SHOTS, `folder-card-${lang}.png`) });
      await page.click('#fcHere [data-fc="open"]');
      assert.ok(await openedWith(moved), 'xdg-open was asked for the moved folder');
      await page.click('#fcHere [data-fc="back"]');
      await page.waitForFunction((x) => document.querySelector('#toast')?.textContent === x, PUT_BACK[lang]);
      await page.waitForFunction(() => !!document.querySelector('#fcHere [data-fc="open"]') && !document.querySelector('#fcHere [data-fc="back"]'));
      await page.screenshot({ path: join(SHOTS, `folder-card-back-${lang}.png`) });
      const rows = (await (await call('/api/folders')).json()).folders;
      assert.equal(rows.find((r) => r.id === 'shots').moved, false);
      assert.deepEqual(errors, []);
    } finally {
      await ctx.close();
    }
  });
}

test('a screenshot saved through the program is served back and then removed', opts, async () => {
  const png = Buffer.from('89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63f8ffff3f0005fe02fe0def46b80000000049454e44ae426082', 'hex');
  const saved = await call('/api/shot', { symbol: 'EURUSD', openTime: 1710237600, which: 'exit', image: 'data:image/png;base64,' + png.toString('base64'), ticket: 7 });
  assert.equal(saved.status, 200);
  const { path, name } = await saved.json();
  assert.match(name, /^EURUSD_2024-03-12_10-00_7_exit\.png$/);
  const shown = await call('/api/shotfile?path=' + encodeURIComponent(path));
  assert.equal(shown.status, 200);
  assert.equal(shown.headers.get('content-type'), 'image/png');
  assert.deepEqual(Buffer.from(await shown.arrayBuffer()), png);
  const gone = await call('/api/shotremove', { path });
  assert.equal(gone.status, 200);
  assert.equal((await gone.json()).ok, true);
  assert.equal(existsSync(path), false);
  assert.equal((await call('/api/shotfile?path=' + encodeURIComponent(path))).status, 404);
});
