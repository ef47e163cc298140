// Challenges shared by code, against the built program and the sales-server model on 127.0.0.1:
// one trader makes a code from a stretch, another joins it signed in, plays the first run blind,
// puts it on the board, and sees the maker's trades on the chart. Both languages; screenshots go
// to PELORIN_SHOTS when it is set.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed } from './seed.mjs';
import { openChartPage } from './open_page.mjs';
import { toastSays, playToTheEnd } from './challenge_play.mjs';

const SOURCE = process.env.PELORIN_SOURCE_DIR || process.cwd();
const fake = spawn('python3', [join(SOURCE, 'tests/fakes/sales_server.py')], { stdio: ['ignore', 'pipe', 'inherit'] });
const port = await new Promise((resolve, reject) => {
  createInterface({ input: fake.stdout }).once('line', (l) => resolve(Number(l)));
  fake.once('exit', (code) => reject(new Error('the sales-server model ended with ' + code)));
});
const SALES = `http://127.0.0.1:${port}`;
process.env.CORVANE_HOME = SALES;
const prog = await start({ seed, config: { language: 'en', theme: 'dark' } });
let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => {
  if (browser) await browser.close();
  if (prog.stop) await prog.stop();
  fake.kill();
});
const opts = { skip: prog.skip };
const SHOTS = process.env.PELORIN_SHOTS || '';

async function steer(path, body) {
  const res = await fetch(`${SALES}/_fake/${path}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  return res.json();
}

// Who this computer is signed in as: the session file the program keeps.
function signedInAs(token) {
  writeFileSync(join(prog.profile, 'account.json'), JSON.stringify({ token }), { mode: 0o600 });
}

for (const lang of ['en', 'fa']) {
  test(`a challenge shared by code, played first, posted and compared on the chart (${lang})`, opts, async () => {
    await steer('reset', {});
    await steer('account', { username: 'Mona', password: 'pw', token: 'tok-mona' });
    await steer('account', { username: 'Bob', password: 'pw', token: 'tok-bob' });
    signedInAs('tok-mona');
    const { ctx, page, errors } = await openChartPage(prog, browser, { lang, width: 1300, height: 820 });
    await page.evaluate(() => { document.getElementById('clockCard')?.remove(); });
    await page.evaluate(async () => {
      const { S, clock, trading } = window.APP;
      await clock.seek(S.inst.first + 6 * 86400);
      const a = S.acc.market(1, 0.3);
      await clock.stepCandle();
      trading.closeOne(a.ticket);
      for (let i = 0; i < 3; i++) await clock.stepCandle();
    });

    await page.click('#btnChallenge');
    await page.click('#challenge [data-act="start"]:not([disabled])');
    await page.fill('#challenge input[name="title"]', 'Bob, beat this');
    await page.fill('#challenge input[name="who"]', 'Mona');
    await page.click('#challenge [data-act="code"]');
    await page.waitForSelector('#challenge .chalcode:not(.hidden)');
    const code = (await page.textContent('#challenge .chalcode .code')).trim();
    assert.match(code, /^[A-Z0-9]{6}$/);
    if (SHOTS) await page.screenshot({ path: join(SHOTS, `challenge-code-${lang}.png`) });

    // Now Bob's computer: the same page, signed in as Bob, with none of Mona's shelf (a code she
    // made counts as played on her computer), joining by the code as typed.
    signedInAs('tok-bob');
    await page.evaluate(() => { localStorage.removeItem('challenge.shelf.v1'); localStorage.removeItem('challenge.played.v1'); });
    await page.click('#challenge [data-tab="join"]');
    // Three characters are no code: refused here, nothing asked of the board.
    const before = (await (await fetch(`${SALES}/_fake/received`, { method: 'POST' })).json()).length;
    await page.fill('#challenge input[name="code"]', '7k2');
    await page.click('#challenge [data-act="join"]');
    await toastSays(page, lang === 'fa' ? /کدی که بهت دادن/ : /Type the code you were given/);
    assert.equal((await (await fetch(`${SALES}/_fake/received`, { method: 'POST' })).json()).length, before);
    const typed = code.slice(0, 3).toLowerCase() + '-' + code.slice(3).toLowerCase();
    await page.fill('#challenge input[name="code"]', typed);
    await page.press('#challenge input[name="code"]', 'Enter');
    await page.waitForSelector('#ask:not(.hidden) .ask-ok');
    await page.click('#ask .ask-ok'); // start it: Mona's own run is held aside
    await page.waitForFunction(() => !!window.APP.S.challenge && !window.APP.challengeui._state().beginning, null, { timeout: 30000 });
    assert.equal(await page.evaluate(() => window.APP.challengeui._state().challengePractice), false, 'a first run signed in');
    await page.evaluate(() => window.APP.S.acc.market(-1, 0.2));
    await playToTheEnd(page);

    await page.waitForSelector('#chalResult:not(.hidden) [data-act="post"]');
    // The name last put on a board here is the maker's own: another is asked for, and the same
    // name in capitals stops without a request.
    const asked = async (name) => {
      await page.click('#chalResult [data-act="post"]');
      await page.waitForSelector('#ask:not(.hidden) .ask-field input');
      await page.fill('#ask .ask-field input', name);
      await page.click('#ask .ask-ok');
    };
    const sent = async () => (await (await fetch(`${SALES}/_fake/received`, { method: 'POST' })).json()).length;
    const beforePost = await sent();
    await asked('MONA');
    await page.waitForSelector('#ask.hidden', { state: 'attached' });
    assert.equal(await sent(), beforePost);
    await asked('Bob');
    await toastSays(page, lang === 'fa' ? /روی جدول/ : /On the board\./);
    await page.waitForSelector('#chalResult .chalboard');
    const board = await page.$$eval('#chalResult .chalboard tr', (rows) => rows.slice(1).map((r) => r.children[1].textContent));
    assert.equal(board.length, 2);
    assert.ok(board.some((w) => /Mona/.test(w)) && board.some((w) => /Bob|You|تو/.test(w)), board.join(' | '));
    const posted = (await (await fetch(`${SALES}/_fake/received`, { method: 'POST' })).json()).filter((r) => r.path === '/v1/challenge').map((r) => JSON.parse(r.body));
    assert.deepEqual(posted.map((b) => Object.keys(b)[0]), ['make', 'join', 'began', 'post']);
    assert.equal(posted[1].join, code);
    assert.equal(posted[3].begun, true);
    if (SHOTS) await page.screenshot({ path: join(SHOTS, `challenge-board-${lang}.png`) });

    await page.click('#chalResult button:has-text("' + (lang === 'fa' ? 'معامله‌هاشون رو روی چارت نشون بده' : 'Show their trades on the chart') + '")');
    await page.waitForFunction(() => Array.isArray(window.APP.chart.ghosts) && window.APP.chart.ghosts.length > 0, null, { timeout: 30000 });
    assert.match(await page.evaluate(() => window.APP.chart.ghostName), /Mona/);
    assert.equal(await page.evaluate(() => window.APP.challengeui.sessionHeldAside()), null, "Mona's run is back");
    if (SHOTS) await page.screenshot({ path: join(SHOTS, `challenge-ghosts-${lang}.png`) });
    assert.deepEqual(errors, []);
    await ctx.close();
  });
}
