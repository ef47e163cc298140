// Trade pictures and the day note as a person uses them, against the built program: with
// screenshots on, an entry and an exit of a trade are written as files by the server and shown in
// the trade's detail and in the gallery; a day's note is kept in the browser and taken by the
// server's kept diary; removed pictures go with their files. Screenshots in English and Persian go
// to PELORIN_SHOTS.
import test from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { existsSync } from 'node:fs';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed } from './seed.mjs';

const prog = await start({ seed, config: { language: 'en', theme: 'dark' } });
let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); });
const opts = { skip: prog.skip };
const SHOTS = process.env.PELORIN_SHOTS || '';

async function kept(kind) {
  const res = await fetch(`${prog.base}/api/${kind}`, { headers: { 'X-Pelorin-Key': prog.key } });
  return (await res.json()).value;
}

async function language(code) {
  await fetch(prog.base + '/api/config', { method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: JSON.stringify({ language: code }) });
}

async function openPage(code) {
  await language(code);
  const context = await browser.newContext({ viewport: { width: 1300, height: 860 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('dialog', (d) => { errors.push('dialog: ' + d.message()); d.dismiss(); });
  await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
  await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: 60000 });
  await page.evaluate(() => { document.getElementById('clockCard')?.remove(); document.getElementById('jrSetup')?.remove(); localStorage.setItem('journal.shots.on', '1'); });
  await page.waitForFunction(() => window.APP && window.APP.S.inst && window.APP.S.hist.length > 0 && window.APP.S.acc, null, { timeout: 60000 });
  return { page, errors, context };
}

// Two trades, each pictured at its entry (as the order ticket does) and at its close.
async function tradesWithPictures(page) {
  await page.evaluate(async () => {
    const { S, clock, trading } = window.APP;
    const journalui = await import('./journalui.js');
    await clock.seek(S.inst.first + 4 * 86400);
    for (const side of [1, -1]) {
      const p = S.acc.market(side, 0.1);
      journalui.captureTradeShot(p, 'entry');
      for (let k = 0; k < 4; k++) await clock.stepCandle();
      trading.closeOne(p.ticket);
    }
    trading.render();
  });
  // each record ends under its exit's key with the files of both pictures
  await page.waitForFunction(() => {
    const recs = Object.keys(localStorage).filter((k) => k.startsWith('journal.shot.v2.') && k.includes('@')).map((k) => JSON.parse(localStorage.getItem(k)));
    return recs.length === 2 && recs.every((r) => r.entry && r.exit && r.entryPath && r.exitPath);
  }, null, { timeout: 60000 });
  // in the kept document now rather than after the sending wait, so a later page's gallery has them
  await page.evaluate(async () => (await import('./journalui_shots.js')).sendShotsNow());
}

// First, while the program keeps no pictures yet: with screenshots off nothing is taken, and the
// gallery says so and offers to switch them on.
test('with screenshots off nothing is taken, and the gallery offers to turn them on', opts, async () => {
  const { page, errors, context } = await openPage('en');
  await page.evaluate(() => localStorage.setItem('journal.shots.on', '0'));
  await page.evaluate(async () => {
    const { S, clock, trading } = window.APP;
    const journalui = await import('./journalui.js');
    await clock.seek(S.inst.first + 4 * 86400);
    const p = S.acc.market(1, 0.1);
    journalui.captureTradeShot(p, 'entry');
    await clock.stepCandle();
    trading.closeOne(p.ticket);
  });
  await page.click('#btnJournal');
  await page.waitForSelector('#journal:not(.hidden) .jrtable');
  await page.click('#jrMore');
  await page.click('#jrMenu [data-act="shots"]');
  await page.waitForSelector('#shotShow:not(.hidden) #shOn');
  assert.match(await page.textContent('#shotBody'), /No screenshots yet.*Screenshots are off, so none were kept\./s);
  assert.equal(await page.textContent('#shotShow header b'), 'Pictures of every entry and exit');
  assert.equal(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('journal.shot.v2.')).length), 0);
  await page.click('#shOn');
  await page.waitForFunction(() => /Screenshots are on\. One is kept each time you open and close a trade\./.test(document.getElementById('shotBody').textContent));
  assert.equal(await page.evaluate(() => localStorage.getItem('journal.shots.on')), '1');
  assert.deepEqual(errors, []);
  await context.close();
});

for (const code of ['en', 'fa']) {
  test(`pictures of a trade and the day note (${code})`, opts, async () => {
    const { page, errors, context } = await openPage(code);
    await tradesWithPictures(page);
    const paths = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('journal.shot.v2.')).map((k) => JSON.parse(localStorage.getItem(k))).flatMap((r) => [r.entryPath, r.exitPath]));
    for (const p of paths) assert.ok(existsSync(p), 'the server wrote ' + p);
    await page.click('#btnJournal');
    await page.waitForSelector('#journal:not(.hidden) .jrtable');
    await page.click('#journal .jrtable tbody tr:nth-child(1)');
    await page.waitForSelector('#journal .jrdetail .jrshots');
    assert.equal(await page.locator('#journal .jrdetail .jrshot img').count(), 2);
    assert.equal(await page.locator('#journal .jrdetail [data-open]').count(), 4, 'both figures and both buttons open a file');
    assert.equal(await page.locator('#journal .jrdetail .jrhint').count(), 0, 'the files are known, so no line about small copies');
    if (SHOTS) await page.screenshot({ path: join(SHOTS, `journal-pictures-${code}.png`) });

    // the gallery: every picture in order, the large one read from its file
    await page.click('#jrMore');
    await page.click('#jrMenu [data-act="shots"]');
    await page.waitForSelector('#shotShow:not(.hidden) .shbig');
    await page.waitForFunction(() => { const i = document.querySelector('#shotShow .shbig'); return i && i.complete && i.naturalWidth > 0 && i.src.includes('/api/shotfile'); });
    // the kept document brings the pictures of the earlier page too: this page's two trades, and in
    // Persian the English page's two
    const all = code === 'fa' ? 8 : 4;
    await page.waitForFunction((n) => document.querySelectorAll('#shotShow .shstrip img').length === n, all, { timeout: 60000 });
    const of = await page.textContent('#shotShow .shline');
    const digits = (n) => (code === 'fa' ? String(n).replace(/[0-9]/g, (d) => '۰۱۲۳۴۵۶۷۸۹'[d]) : String(n));
    assert.ok(of.includes(code === 'fa' ? `۱ از ${digits(all)}` : `1 of ${all}`), of);
    await page.keyboard.press(code === 'fa' ? 'ArrowLeft' : 'ArrowRight');
    await page.waitForFunction(() => document.querySelector('#shotShow .shstrip img.on')?.dataset.i === '1');
    await page.click('#shPlay');
    assert.equal(await page.textContent('#shPlay'), '⏸');
    if (SHOTS) await page.screenshot({ path: join(SHOTS, `journal-gallery-${code}.png`) });
    await page.keyboard.press('Escape');
    await page.waitForSelector('#shotShow.hidden', { state: 'attached' });

    // the day note (the journal is still open under the gallery): kept here, then taken and
    // stamped by the server's kept diary
    await page.waitForSelector('#journal:not(.hidden)');
    await page.click('#journal [data-tab="diary"]');
    await page.waitForSelector('#jrDiaryText');
    assert.ok((await page.locator('#jrDay option').allTextContents()).length >= 1);
    const note = `Waited for London; took the pullback (${code}). <b>not bold</b>`;
    await page.fill('#jrDiaryText', note);
    const day = await page.inputValue('#jrDay');
    await page.waitForFunction((d) => { const e = JSON.parse(localStorage.getItem('journal.diary.v1') || '{}')[d]; return e && /pullback/.test(e.text) && !e.ed && e.at > 0; }, day);
    assert.equal((await kept('diary'))[day].text, note);
    assert.equal(await page.locator('#journal .jrnotkept:not(.hidden)').count(), 0);
    assert.equal(await page.locator('#journal .jrdiary b').count(), 0);
    if (SHOTS) await page.screenshot({ path: join(SHOTS, `journal-daynote-${code}.png`) });
    // another day chosen and back: the note follows its day
    const days = await page.locator('#jrDay option').evaluateAll((os) => os.map((o) => o.value));
    const chosen = await page.inputValue('#jrDay');
    const other = days.find((d) => d !== chosen);
    if (other) {
      await page.selectOption('#jrDay', other);
      assert.equal(await page.inputValue('#jrDiaryText'), '');
      await page.selectOption('#jrDay', chosen);
      assert.match(await page.inputValue('#jrDiaryText'), /pullback/);
    }
    assert.deepEqual(errors, []);
    await context.close();
  });
}

test('removing a trade\'s pictures takes them from the journal, the kept document and the folder', opts, async () => {
  const { page, errors, context } = await openPage('en');
  await tradesWithPictures(page);
  await page.click('#btnJournal');
  await page.click('#journal .jrtable tbody tr:nth-child(1)');
  await page.waitForSelector('#journal .jrdetail .jrshots');
  const key = await page.getAttribute('#journal .jrdetail [data-remove]', 'data-remove');
  const files = await page.evaluate((k) => { const r = JSON.parse(localStorage.getItem('journal.shot.v2.' + k)); return [r.entryPath, r.exitPath]; }, key);
  for (const f of files) assert.ok(existsSync(f));
  await page.click('#journal .jrdetail [data-remove]');
  await page.waitForSelector('.askwrap:not(.hidden) .ask-ok');
  assert.match(await page.textContent('.askwrap .ask-title'), /Remove the pictures of this trade/);
  await page.click('.askwrap .ask-ok');
  await page.waitForFunction(() => !document.querySelector('#journal .jrdetail .jrshots'));
  for (const f of files) assert.ok(!existsSync(f), 'deleted: ' + f);
  assert.equal((await kept('shots'))[key].gone, 1);
  assert.equal(await page.evaluate((k) => localStorage.getItem('journal.shot.v2.' + k), key), null);
  assert.deepEqual(errors, []);
  await context.close();
});
