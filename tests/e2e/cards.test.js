// Share cards as a person makes them, against the built program: the journal's and the analysis'
// picture previewed in both languages, saved by the server as a real 1080 by 1920 PNG beside the
// screenshots, and copied. The saved cards and the window go to PELORIN_SHOTS when it is set.
import test from 'node:test';
import assert from 'node:assert/strict';
import { join, basename } from 'node:path';
import { readFileSync, copyFileSync } from 'node:fs';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed } from './seed.mjs';

const prog = await start({ seed, config: { language: 'en', theme: 'dark' } });
let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); });
const opts = { skip: prog.skip };
const SHOTS = process.env.PELORIN_SHOTS || '';

async function openPage({ theme = 'dark', lang = 'en' } = {}) {
  await fetch(prog.base + '/api/config', { method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: JSON.stringify({ language: lang, theme }) });
  const context = await browser.newContext({ viewport: { width: 1300, height: 900 }, deviceScaleFactor: 1 });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: prog.base });
  const page = await context.newPage();
  await page.addInitScript((mode) => { localStorage.setItem('chart.mode.v1', mode); }, theme);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('dialog', (d) => { errors.push('dialog: ' + d.message()); d.dismiss(); });
  await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
  await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: 60000 });
  await page.evaluate(() => { document.getElementById('clockCard')?.remove(); document.getElementById('jrSetup')?.remove(); });
  await page.waitForFunction(() => window.APP && window.APP.S.inst && window.APP.S.hist.length > 0 && window.APP.S.acc, null, { timeout: 60000 });
  await page.evaluate(async () => {
    const { S, clock, trading } = window.APP;
    await clock.seek(S.inst.first + 4 * 86400);
    for (const [side, tag] of [[1, 'Breakout'], [-1, '<img src=x onerror=alert(1)>'], [1, 'Breakout'], [-1, '']]) {
      const p = S.acc.market(side, 0.1);
      for (let k = 0; k < 3; k++) await clock.stepCandle();
      trading.closeOne(p.ticket);
      for (const c of S.acc.closed) if (c.ticket === p.ticket) c.tag = tag;
    }
    trading.render();
  });
  return { page, errors, context };
}

// The PNG's signature and the size its header gives.
function pngSize(path) {
  const b = readFileSync(path);
  assert.deepEqual([...b.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], 'a PNG signature');
  assert.equal(b.subarray(12, 16).toString('latin1'), 'IHDR');
  return [b.readUInt32BE(16), b.readUInt32BE(20)];
}

// The module is taken first: a predicate that answers a promise would be truthy at once.
async function previewDrawn(page, lang) {
  await page.evaluate(async () => { window.__cardui = await import('./cardui.js'); });
  await page.waitForFunction((l) => {
    const img = document.getElementById('cardPreview');
    const m = window.__cardui;
    return m.CARD.lang === l && !!m.CARD.url && img && img.complete && img.naturalWidth === 1080 && img.naturalHeight === 1920 && img.src === m.CARD.url;
  }, lang, { timeout: 30000 });
}

async function saveAndRead(page, kind, lang) {
  await page.click('#cardSave');
  await page.waitForFunction(() => /Saved in|ذخیره/.test(document.getElementById('cardSay')?.textContent || '') && !document.getElementById('cardSave').disabled);
  const saved = await page.evaluate(async () => (await import('./cardui.js')).CARD.saved);
  // the line names the folder as well as the file
  const said = (await page.textContent('#cardSay')).replace(/[\u2066-\u2069]/g, '');
  const pageLang = await page.evaluate(() => document.documentElement.lang);
  assert.equal(said, pageLang === 'fa' ? `توی ${saved} ذخیره شد.` : `Saved in ${saved}.`);
  assert.ok(saved.includes('/'), saved);
  assert.match(basename(saved), new RegExp(`^Pelorin_${kind}_${lang}_\\d{4}-\\d{2}-\\d{2}_\\d{2}-\\d{2}-\\d{2}(_\\d+)?\\.png$`));
  assert.deepEqual(pngSize(saved), [1080, 1920]);
  if (SHOTS) copyFileSync(saved, join(SHOTS, `card-${kind}-${lang}.png`));
  return saved;
}

test('the journal card: previewed, saved as a 1080 by 1920 PNG in both languages, and copied', opts, async () => {
  const { page, errors, context } = await openPage();
  await page.click('#btnJournal');
  await page.waitForSelector('#journal:not(.hidden) .jrtable');
  await page.click('#jrMore');
  await page.click('#jrMenu [data-act="card"]');
  await page.waitForSelector('#cardMake:not(.hidden)');
  assert.equal(await page.textContent('#cardMake header b'), 'Picture to share');
  assert.match(await page.textContent('#cardWhat'), /^4 trades\. The picture is 1080 by 1920/);
  await previewDrawn(page, 'en');
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'card-window-en.png') });
  const first = await saveAndRead(page, 'journal', 'en');
  await page.click('#cardCopy');
  await page.waitForFunction(() => /Copied\. Paste it wherever you like\.|could not be copied/.test(document.getElementById('cardSay')?.textContent || ''));
  // the Persian picture, while the page stays English: its language is not switched even for the
  // moment the texts are made, which would restyle the whole page twice
  await page.evaluate(() => {
    window.__switched = [];
    new MutationObserver((list) => { for (const m of list) window.__switched.push(m.attributeName); })
      .observe(document.documentElement, { attributes: true, attributeFilter: ['lang'] });
  });
  await page.click('[data-cardlang="fa"]');
  await previewDrawn(page, 'fa');
  assert.deepEqual(await page.evaluate(() => window.__switched), []);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  assert.equal(await page.textContent('#cardMake header b'), 'Picture to share');
  const second = await saveAndRead(page, 'journal', 'fa');
  assert.notEqual(first, second);
  // two language presses in a row: the language chosen last is the one shown
  await page.click('[data-cardlang="en"]');
  await page.click('[data-cardlang="fa"]');
  await previewDrawn(page, 'fa');
  assert.equal(await page.locator('#cardMake img[src="x"]').count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a journal of one trade: its card and the dialog say "1 trade", not "1 trades"', opts, async () => {
  const { page, errors, context } = await openPage();
  // the journal of this session holds only the first of the four trades
  await page.evaluate(() => { const { S, trading } = window.APP; S.acc.closed.splice(1); trading.render(); });
  await page.click('#btnJournal');
  await page.waitForSelector('#journal:not(.hidden) .jrtable');
  await page.click('#jrMore');
  await page.click('#jrMenu [data-act="card"]');
  await page.waitForSelector('#cardMake:not(.hidden)');
  assert.match(await page.textContent('#cardWhat'), /^1 trade\. The picture is 1080 by 1920/);
  await previewDrawn(page, 'en');
  const said = await page.evaluate(async () => {
    const C = await import('./cardui.js');
    const { S } = window.APP;
    const d = C.journalCardData((await import('./journal.js')).positions(S.journal), {});
    return [d.when, d.figures[0].sub, d.say];
  });
  assert.deepEqual(said.slice(0, 2), ['1 trade', 'over 1 trade']);
  assert.match(said[2], /^[01] of 1 day ended green$/);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the analysis card, and nothing to picture said plainly', opts, async () => {
  const { page, errors, context } = await openPage();
  await page.click('#btnAnalysis');
  await page.waitForFunction(() => (window.APP.S.analysisTrades || []).length === 4);
  await page.click('#anCard');
  await page.waitForSelector('#cardMake:not(.hidden)');
  await previewDrawn(page, 'en');
  await saveAndRead(page, 'analysis', 'en');
  // Save pressed at once after the language: it waits for the Persian picture and saves that one,
  // not the English picture still shown while it is drawn
  await page.click('[data-cardlang="fa"]');
  assert.equal(await page.evaluate(() => document.getElementById('cardSave').disabled), true);
  const saved = await saveAndRead(page, 'analysis', 'fa');
  await previewDrawn(page, 'fa');
  const shown = await page.evaluate(async () => (await import('./cardui.js')).CARD.url);
  assert.ok(readFileSync(saved).equals(Buffer.from(shown.slice(shown.indexOf(',') + 1), 'base64')), 'the saved file is the Persian picture');
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'card-window-fa.png') });
  await page.evaluate(async () => { window.APP.S.analysisTrades = []; (await import('./cardui.js')).openAnalysisCard(); });
  await page.waitForFunction(() => /Nothing to make a picture of yet/.test(document.getElementById('toast')?.textContent || ''));
  assert.deepEqual(errors, []);
  await context.close();
});

test('in the light theme the card takes the light colours, and the Persian window reads right to left', opts, async () => {
  const { page, errors, context } = await openPage({ theme: 'light', lang: 'fa' });
  await page.click('#btnJournal');
  await page.waitForSelector('#journal:not(.hidden) .jrtable');
  await page.click('#jrMore');
  await page.click('#jrMenu [data-act="card"]');
  await page.waitForSelector('#cardMake:not(.hidden)');
  await previewDrawn(page, 'fa');
  // the picture's corner is the page's own background colour
  const corner = await page.evaluate(async () => {
    const img = document.getElementById('cardPreview');
    const c = document.createElement('canvas');
    c.width = 4; c.height = 4;
    c.getContext('2d').drawImage(img, 0, 0, 4, 4, 0, 0, 4, 4);
    const [r, g, b] = c.getContext('2d').getImageData(1, 1, 1, 1).data;
    return r + g + b;
  });
  assert.ok(corner > 3 * 180, 'a light background: ' + corner);
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'card-window-light-fa.png') });
  await saveAndRead(page, 'journal', 'fa');
  if (SHOTS) copyFileSync(await page.evaluate(async () => (await import('./cardui.js')).CARD.saved), join(SHOTS, 'card-journal-light-fa.png'));
  assert.deepEqual(errors, []);
  await context.close();
});
