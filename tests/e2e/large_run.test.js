// A run too large to keep: 40,000 trades with notes come to more than the program takes in one
// request and far more than the browser's page storage holds. The autosave's line and the save's
// sentence each say what is too large and what keeps the trades, and neither sends the person to
// the other. The longest page task between the press and the sentence is printed as a benchmark
// line; the test checks the sentences.
import test from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed } from './seed.mjs';
import { openChartPage } from './open_page.mjs';
import { oneClosed } from './page_account.mjs';

const SHOTS = process.env.PELORIN_SHOTS || '';
const TRADES = 40000;
const SAID = {
  en: {
    kept: 'This session is too large to keep on this computer, and too large to save as a run: with its trades and their notes it comes to more than 16 MB. To keep a copy of its trades, save them as a report from the journal (More, then Save as a report).',
    saved: (n) => `This run is too large to save: with its ${n} trades and their notes it comes to more than the 16 MB a saved run can hold. To keep a copy of its trades, save them as a report from the journal (More, then Save as a report).`,
    saveAsRun: 'Save it as a run',
  },
  fa: {
    kept: 'این جلسه برای نگه داشتن روی این کامپیوتر خیلی بزرگه و برای ذخیره شدن به شکل یه دوره هم خیلی بزرگه: با معامله‌ها و یادداشت‌هاش از ۱۶ مگابایت بیشتر می‌شه. برای این‌که یه نسخه از معامله‌هاش بمونه، از ژورنال به‌صورت گزارش ذخیره‌شون کن («بیشتر»، بعد «به‌صورت گزارش ذخیره کن»).',
    saved: (n) => `این دوره برای ذخیره شدن خیلی بزرگه: با ${n} معامله و یادداشت‌هاش از ۱۶ مگابایتی که یه دوره‌ی ذخیره‌شده جا داره بیشتر می‌شه. برای این‌که یه نسخه از معامله‌هاش بمونه، از ژورنال به‌صورت گزارش ذخیره‌شون کن («بیشتر»، بعد «به‌صورت گزارش ذخیره کن»).`,
    saveAsRun: 'به شکل یه دوره ذخیره‌اش کن',
  },
};

const prog = await start({ seed });
let browser;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); });
const opts = { skip: prog.skip };

// An account of N closed trades, each with a note, made from one trade closed on the chart.
async function withTrades(page, n, note) {
  const base = await page.evaluate(oneClosed);
  await page.evaluate(({ n, note, base: { saved, one } }) => {
    const { S, trading } = window.APP;
    saved.closed = Array.from({ length: n }, (_, i) => ({ ...one, ticket: 100000 + i, tag: 'Breakout', note: note + ' #' + i }));
    const r = S.acc.restore(saved, { now: S.now });
    if (r && r.error) throw new Error(r.error);
    trading.render();
  }, { n, note, base });
}

const toastSays = (page, text) => page.waitForFunction((s) => (document.querySelector('#toast')?.textContent || '') === s, text, { timeout: 60000 });
const digits = (lang, n) => (lang === 'fa' ? String(n).replace(/\d/g, (d) => '۰۱۲۳۴۵۶۷۸۹'[d]) : String(n));

// The press on "Save this run", watched for long tasks until its line says something.
async function pressSave(page) {
  await page.click('#btnSessions');
  await page.waitForSelector('#sessions:not(.hidden) #sessSave');
  await page.evaluate(() => {
    window.__longest = 0;
    window.__watch = new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__longest = Math.max(window.__longest, e.duration); });
    window.__watch.observe({ type: 'longtask', buffered: false });
  });
  await page.click('#sessSave');
  await page.waitForFunction(() => (document.querySelector('#sessSaid')?.textContent || '').length > 0, null, { timeout: 60000 });
  // a long task is reported after it ends: one more frame lets the observer hear of it
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  return page.evaluate(() => { window.__watch.disconnect(); return { said: document.querySelector('#sessSaid').textContent, longest: window.__longest }; });
}

for (const lang of ['en', 'fa']) {
  test(`${lang}: ${TRADES} trades with notes: the autosave and the save each say what is too large and what keeps the trades`, opts, async () => {
    const words = SAID[lang];
    const { ctx, page, errors } = await openChartPage(prog, browser, { lang });
    try {
      await page.evaluate(() => { document.getElementById('clockCard')?.remove(); document.getElementById('jrSetup')?.remove(); });
      const sent = [];
      page.on('request', (r) => { if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/sessions') sent.push(r.url()); });
      await withTrades(page, TRADES, 'Waited for the pullback to the level, entered late; the spread was wide and I moved the stop twice. Next time wait for the close.');
      await toastSays(page, words.kept);
      assert.equal((await page.textContent('#toast')).includes(words.saveAsRun), false, 'the autosave does not send the person to a save that is refused too');
      if (SHOTS) await page.screenshot({ path: join(SHOTS, `large-run-autosave-${lang}.png`) });
      const { said, longest } = await pressSave(page);
      console.log(`benchmark: the save of ${TRADES} trades with notes refused (${lang}): longest page task ${longest.toFixed(0)} ms (goal under 100)`);
      assert.equal(said, words.saved(digits(lang, TRADES)));
      assert.equal(sent.length, 0, 'the run is not sent to be refused');
      if (SHOTS) await page.screenshot({ path: join(SHOTS, `large-run-save-${lang}.png`) });
      assert.deepEqual(errors, []);
    } finally {
      await ctx.close();
    }
  });
}

test('a run the program answers "too large to send" for is said the same way', opts, async () => {
  const { ctx, page, errors } = await openChartPage(prog, browser, { lang: 'en' });
  try {
    await page.evaluate(() => { document.getElementById('clockCard')?.remove(); document.getElementById('jrSetup')?.remove(); });
    await withTrades(page, 3, 'a note');
    await page.route((url) => url.pathname === '/api/sessions', (route) => (route.request().method() === 'POST'
      ? route.fulfill({ status: 413, contentType: 'application/json', body: JSON.stringify({ error: 'That is too large to send.' }) })
      : route.continue()));
    const { said } = await pressSave(page);
    assert.equal(said, SAID.en.saved('3'));
    assert.deepEqual(errors, []);
  } finally {
    await ctx.close();
  }
});
