// An open trade counts as kept only while a saved run that holds it is there, as a person meets it:
// saved from the window or brought by "Open it", then the run deleted in the window, by another
// window of the program or taken out of the runs folder, and a market switch or a blind start asks
// before the trade goes; staying keeps it. Screenshots of the questions go to PELORIN_SHOTS when it
// is set.
import test from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed } from './seed.mjs';
import { openChartPage, pick } from './open_page.mjs';

const prog = await start({ seed, config: { language: 'en', theme: 'dark' } });
let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); });
const opts = { skip: prog.skip };
const SHOTS = process.env.PELORIN_SHOTS || '';

const WORDS = {
  en: {
    change: 'Change the market?', changeBody: 'The open trade or order on EURUSD is dropped when the market changes. It is not kept anywhere.',
    stay: 'Stay on EURUSD', blind: 'Start blind?', blindBody: 'This account has 1 trade or order that is not in any saved run. It goes when the replay moves to the hidden moment.',
    here: 'Stay here',
  },
  fa: {
    change: 'بازار رو عوض کنیم؟', changeBody: 'با عوض کردن بازار، معامله یا سفارش باز روی EURUSD حذف می‌شه و جایی نگه داشته نمی‌شه.',
    stay: 'روی EURUSD بمون', blind: 'کور شروع کنیم؟',
    blindBody: 'این حساب ۱ معامله یا سفارش داره که توی هیچ دوره‌ی ذخیره‌شده‌ای نیست. با رفتن بازپخش به اون لحظه‌ی پنهان از بین می‌ره.', here: 'همین‌جا بمون',
  },
};

async function api(path, body) {
  const res = await fetch(prog.base + path, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return res.json();
}

async function noRuns() {
  for (const r of (await api('/api/sessions')).sessions) await api('/api/sessions/' + encodeURIComponent(r.name), {});
}

const bare = (text) => String(text).replace(/[\u2066-\u2069]/g, '');

// One open trade on EURUSD, at a moment of the test's choosing; the market a test before left open
// comes back at start.
async function openOne(page, days = 3) {
  if (await page.evaluate(() => window.APP.S.inst.symbol) !== 'EURUSD') await pick(page, 'EURUSD');
  await page.waitForFunction(() => window.APP.S.inst.symbol === 'EURUSD' && window.APP.clock.handsBusy() === 0 && window.APP.S.m1 && window.APP.S.m1.n > 0, null, { timeout: 30000 });
  await page.waitForFunction(() => document.querySelector('#picker').classList.contains('hidden'));
  await page.evaluate(async (d) => {
    const { S, clock, trading } = window.APP;
    await clock.seek(S.inst.first + d * 86400);
    S.acc.market(1, 0.1);
    trading.render();
  }, days);
}

const onChart = (page) => page.evaluate(() => {
  const { S } = window.APP;
  return { symbol: S.inst.symbol, open: S.acc.open.length, blind: !!S.blind };
});

async function saveInWindow(page, name) {
  await page.click('#btnSessions');
  await page.waitForSelector('#sessions:not(.hidden)');
  await page.fill('#sessName', name);
  await page.click('#sessSave');
  await page.waitForSelector('#sessList .sess-item');
}

async function deleteInWindow(page) {
  await page.click('#sessList .sess-del');
  await page.waitForSelector('#ask:not(.hidden)');
  await page.click('#ask .ask-ok');
  await page.waitForFunction(() => !document.querySelector('#sessList .sess-item'));
  await page.click('#sessions [data-close]');
  await page.waitForSelector('#sessions', { state: 'hidden' });
}

// The question a switch to USDJPY asks, read and declined; null when it switched without one.
async function switchAsks(page, lang, shot) {
  await page.evaluate(() => { window.APP.selectSymbol('USDJPY'); });
  const up = () => !!document.querySelector('#ask:not(.hidden)');
  await page.waitForFunction((src) => (0, eval)(src)() || window.APP.S.inst.symbol === 'USDJPY', up.toString(), { timeout: 30000 });
  const asked = await page.evaluate(up);
  if (!asked) return null;
  const said = { title: await page.textContent('#ask .ask-title'), body: bare(await page.textContent('#ask .ask-body')), cancel: bare(await page.textContent('#ask .ask-cancel')) };
  if (SHOTS && shot) await page.screenshot({ path: join(SHOTS, `${shot}-${lang}.png`) });
  await page.click('#ask .ask-cancel');
  await page.waitForSelector('#ask', { state: 'hidden' });
  return said;
}

function heardSwitch(said, lang) {
  const w = WORDS[lang];
  assert.ok(said, 'the switch asked first');
  assert.deepEqual(said, { title: w.change, body: w.changeBody, cancel: w.stay });
}

for (const lang of ['en', 'fa']) {
  test(`${lang}: an open trade saved into a run, the run deleted in the window: the switch asks and staying keeps it`, opts, async () => {
    await noRuns();
    const { ctx, page, errors } = await openChartPage(prog, browser, { lang });
    try {
      await openOne(page);
      await saveInWindow(page, 'kept then gone');
      await deleteInWindow(page);
      heardSwitch(await switchAsks(page, lang, 'kept-deleted-switch'), lang);
      assert.deepEqual(await onChart(page), { symbol: 'EURUSD', open: 1, blind: false }, 'the trade stays');
      assert.deepEqual(errors, []);
    } finally {
      await ctx.close();
    }
  });

  test(`${lang}: an open trade brought by "Open it", the run deleted by another window: the switch asks`, opts, async () => {
    await noRuns();
    const { ctx, page, errors } = await openChartPage(prog, browser, { lang });
    try {
      await openOne(page);
      await page.evaluate(async () => { const { api } = await import('./data.js'); const { snapshot } = await import('./sessions.js'); await api.saveSession('opened then gone', snapshot()); });
      // the replay moves on, which starts the account over, and the run comes back by "Open it"
      await page.evaluate(async () => { const { S, clock } = window.APP; await clock.seek(S.inst.first + 6 * 86400); });
      assert.equal((await onChart(page)).open, 0);
      await page.click('#btnSessions');
      await page.waitForSelector('#sessList .sess-open');
      await page.click('#sessList .sess-open');
      await page.waitForFunction(() => window.APP.S.acc.open.length === 1 && window.APP.clock.handsBusy() === 0 && document.getElementById('sessions').classList.contains('hidden'), null, { timeout: 30000 });
      await api('/api/sessions/' + encodeURIComponent('opened then gone'), {});
      assert.deepEqual((await api('/api/sessions')).sessions, []);
      heardSwitch(await switchAsks(page, lang, 'opened-deleted-switch'), lang);
      assert.deepEqual(await onChart(page), { symbol: 'EURUSD', open: 1, blind: false }, 'the trade stays');
      assert.deepEqual(errors, []);
    } finally {
      await ctx.close();
    }
  });

  test(`${lang}: an open trade saved into a run, the run taken out of the runs folder: a blind start asks and staying keeps it`, opts, async () => {
    await noRuns();
    const { ctx, page, errors } = await openChartPage(prog, browser, { lang });
    try {
      await openOne(page);
      await saveInWindow(page, 'kept then removed');
      await page.click('#sessions [data-close]');
      const file = join(prog.data, 'sessions', 'kept then removed.json');
      assert.ok(existsSync(file), file);
      rmSync(file);
      await page.evaluate(() => document.getElementById('btnBlind').click());
      await page.waitForSelector('#blind:not(.hidden) #blindBody button.primary');
      await page.click('#blindBody button.primary');
      await page.waitForFunction(() => window.APP.S.blind || !!document.querySelector('#ask:not(.hidden)'), null, { timeout: 30000 });
      assert.equal(await page.evaluate(() => !!document.querySelector('#ask:not(.hidden)')), true, 'the blind start asked first');
      assert.equal(await page.textContent('#ask .ask-title'), WORDS[lang].blind);
      assert.equal(bare(await page.textContent('#ask .ask-body')), WORDS[lang].blindBody);
      assert.equal(await page.textContent('#ask .ask-cancel'), WORDS[lang].here);
      if (SHOTS) await page.screenshot({ path: join(SHOTS, `removed-blind-${lang}.png`) });
      await page.click('#ask .ask-cancel');
      await page.waitForSelector('#ask', { state: 'hidden' });
      assert.deepEqual(await onChart(page), { symbol: 'EURUSD', open: 1, blind: false }, 'the trade stays, and the replay is not blind');
      assert.deepEqual(errors, []);
    } finally {
      await ctx.close();
    }
  });

  test(`${lang}: while the run that holds the open trade is there, the switch does not ask`, opts, async () => {
    await noRuns();
    const { ctx, page, errors } = await openChartPage(prog, browser, { lang });
    try {
      await openOne(page);
      await saveInWindow(page, 'still kept');
      await page.click('#sessions [data-close]');
      assert.equal(await switchAsks(page, lang, null), null, 'no question');
      await page.waitForFunction(() => window.APP.S.inst.symbol === 'USDJPY' && window.APP.clock.handsBusy() === 0, null, { timeout: 30000 });
      assert.deepEqual(errors, []);
    } finally {
      await ctx.close();
    }
  });
}
