// Challenges as a person plays them, against the built program with a seeded store: a stretch
// traded and made into a challenge file, the file opened and played blind on a fresh account, the
// verdict at its end, the result card saved as a real PNG (left to right and right to left), and
// the person's own run back when the result closes. Screenshots go to PELORIN_SHOTS when it is set.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed } from './seed.mjs';
import { openChartPage } from './open_page.mjs';
import { toastSays, playToTheEnd } from './challenge_play.mjs';

const prog = await start({ seed, config: { language: 'en', theme: 'dark' } });
let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); });
const opts = { skip: prog.skip };
const folder = mkdtempSync(join(tmpdir(), 'pelorin-challenge-'));
test.after(() => rmSync(folder, { recursive: true, force: true }));
const SHOTS = process.env.PELORIN_SHOTS || '';

// Width and height from a PNG's header.
function pngSize(bytes) {
  assert.deepEqual([...bytes.subarray(0, 8)], [137, 80, 78, 71, 13, 10, 26, 10], 'a PNG signature');
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

// A trade of the person's own, then an hour played on: the stretch a challenge is made of.
async function ownRun(page) {
  return page.evaluate(async () => {
    const { S, clock, trading } = window.APP;
    await clock.seek(S.inst.first + 5 * 86400);
    const a = S.acc.market(1, 0.2);
    await clock.stepCandle();
    trading.closeOne(a.ticket);
    for (let i = 0; i < 4; i++) await clock.stepCandle();
    trading.render();
    return { closed: S.acc.closed.length, now: S.now, startedAt: S.startedAt, symbol: S.inst.symbol };
  });
}

async function saveCard(page, folder, lang) {
  const label = lang === 'fa' ? 'کارت نتیجه' : 'Result card';
  const [download] = await Promise.all([page.waitForEvent('download'), page.click(`#chalResultBody button:has-text("${label}")`)]);
  const path = join(folder, download.suggestedFilename());
  await download.saveAs(path);
  await toastSays(page, lang === 'fa' ? /دانلودهای مرورگرت/ : /^Saved to your browser's downloads as \u2066challenge-.+\.png\u2069\. Paste it wherever the argument is\.$/);
  return { name: download.suggestedFilename(), bytes: readFileSync(path) };
}

for (const lang of ['en', 'fa']) {
  test(`a challenge made from a run, opened from its file, played blind and scored (${lang})`, opts, async () => {
    const { ctx, page, errors } = await openChartPage(prog, browser, { lang, width: 1300, height: 820 });
    await page.evaluate(() => { document.getElementById('clockCard')?.remove(); });
    const mine = await ownRun(page);
    assert.equal(mine.closed, 1);

    await page.click('#btnChallenge');
    await page.waitForSelector('#challenge:not(.hidden) [data-act="start"]:not([disabled])');
    await page.click('#challenge [data-act="start"]');
    // A name with an angle bracket is refused before anything is sent.
    await page.fill('#challenge input[name="title"]', 'Friday <b>');
    await page.click('#challenge [data-act="file"]');
    await toastSays(page, lang === 'fa' ? /نمی‌تونه/ : /cannot hold < or >/);
    await page.fill('#challenge input[name="title"]', 'Friday fade');
    await page.fill('#challenge input[name="who"]', 'Mona');
    await page.fill('#challenge input[name="maxLots"]', '5');
    if (SHOTS) await page.screenshot({ path: join(SHOTS, `challenge-make-${lang}.png`) });
    const [file] = await Promise.all([page.waitForEvent('download'), page.click('#challenge [data-act="file"]')]);
    assert.equal(file.suggestedFilename(), 'Friday-fade.cvchallenge', 'named as the title typed');
    const saved = join(folder, `made-${lang}.cvchallenge`);
    await file.saveAs(saved);
    const text = readFileSync(saved, 'utf8');
    assert.match(text, /^[A-Za-z0-9+/]+=*$/);
    const body = JSON.parse(Buffer.from(text, 'base64').toString('utf8'));
    assert.equal(body.kind, 'corvane-challenge/1');
    assert.equal(body.title, 'Friday fade');
    assert.equal(body.from, mine.startedAt);
    assert.equal(body.to, mine.now);
    assert.deepEqual(body.rules, { maxLots: 5 });
    assert.equal(body.runs.length, 1);
    assert.equal(body.runs[0].who, 'Mona');
    await page.waitForSelector('#challenge .chalface li');

    // Opened again, with a line break at the end as a mail client might add, and played blind.
    await page.setInputFiles('#chalFile', { name: 'challenge.cvchallenge', mimeType: 'application/octet-stream', buffer: Buffer.from(text + '\n') });
    await page.waitForSelector('#ask:not(.hidden) .ask-ok');
    await page.click('#ask .ask-ok');
    await page.waitForFunction(() => !!window.APP.S.challenge && window.APP.S.blind && !window.APP.challengeui._state().beginning, null, { timeout: 30000 });
    const playing = await page.evaluate(() => ({ closed: window.APP.S.acc.closed.length, now: window.APP.S.now, bar: !document.getElementById('blindBar').classList.contains('hidden') }));
    assert.equal(playing.closed, 0, 'a fresh account');
    assert.equal(playing.now, mine.startedAt);
    assert.ok(playing.bar, 'the blind bar is up');
    // The dates stay hidden, and nothing moves the replay elsewhere.
    assert.equal(await page.textContent('#clockDate'), '—');
    const moved = await page.evaluate(() => window.APP.clock.seek(window.APP.S.now + 86400));
    assert.equal(moved, false);
    if (SHOTS) await page.screenshot({ path: join(SHOTS, `challenge-blind-${lang}.png`) });
    await page.evaluate(() => window.APP.S.acc.market(-1, 0.1));
    await playToTheEnd(page);

    await page.waitForSelector('#chalResult:not(.hidden) .chalverdict');
    const verdict = await page.textContent('#chalResult .chalverdict');
    assert.ok(verdict.trim().length > 3, verdict);
    assert.match(await page.textContent('#chalResult .chalreveal'), /EURUSD/);
    // The maker's run came inside the challenge; a file result draws no board of one run.
    assert.equal(await page.locator('#chalResult .chalboard').count(), 0);
    assert.equal(await page.locator('#chalResult [data-act="post"]').count(), 0);
    if (SHOTS) await page.screenshot({ path: join(SHOTS, `challenge-result-${lang}.png`) });

    const card = await saveCard(page, folder, lang);
    assert.equal(card.name, 'challenge-result.png');
    // 720 by 150 + 34 for each of the two runs + 60 for the code box, at two pixels a unit.
    assert.deepEqual(pngSize(card.bytes), { width: 1440, height: (150 + 68 + 60) * 2 });

    await page.click('#chalResult [data-close]');
    await page.waitForFunction(() => !window.APP.challengeui.sessionHeldAside(), null, { timeout: 30000 });
    const back = await page.evaluate(() => ({ closed: window.APP.S.acc.closed.length, now: window.APP.S.now, blind: window.APP.S.blind, challenge: window.APP.S.challenge }));
    assert.deepEqual(back, { closed: mine.closed, now: mine.now, blind: false, challenge: null });
    await toastSays(page, lang === 'fa' ? /برگشت/ : /Your own session is back/);
    assert.deepEqual(errors, []);
    await ctx.close();
  });
}

test('a challenge file that was re-wrapped over lines is refused in words', opts, async () => {
  const { ctx, page, errors } = await openChartPage(prog, browser, { lang: 'en', width: 1300, height: 820 });
  const made = await (await fetch(prog.base + '/api/challenge', { method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: JSON.stringify({ symbol: 'EURUSD', from: 60, to: 120 }) })).json();
  const wrapped = made.data.slice(0, 10) + '\n' + made.data.slice(10);
  await page.setInputFiles('#chalFile', { name: 'x.cvchallenge', mimeType: 'application/octet-stream', buffer: Buffer.from(wrapped) });
  // The server's own words are machine words here; the page says its own sentence.
  await toastSays(page, /That file did not open|that is not a challenge file/);
  assert.equal(await page.evaluate(() => window.APP.S.challenge), null);
  assert.deepEqual(errors, []);
  await ctx.close();
});
