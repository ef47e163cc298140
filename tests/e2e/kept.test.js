// What the page keeps on the program's side, as a person meets it: a drawing made on the chart
// comes back from the kept drawings after the browser's own storage is gone, and closing every
// window also answers an open question "no" and takes the window-chip bar away.
import test from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed } from './seed.mjs';
import { openChartPage } from './open_page.mjs';

const prog = await start({ seed, config: { language: 'en', theme: 'dark' } });
let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); });
const opts = { skip: prog.skip };

async function keptDrawings() {
  const r = await fetch(prog.base + '/api/drawings', { headers: { 'X-Pelorin-Key': prog.key } });
  assert.equal(r.status, 200);
  return (await r.json()).value;
}

test('a drawing comes back from the program after the browser forgot it', opts, async () => {
  const { ctx, page, errors } = await openChartPage(prog, browser);
  const id = await page.evaluate(async () => {
    const { S, drawings, keepOpenMarket } = window.APP;
    const n = S.m1.n;
    drawings.begin('trend');
    drawings.click(S.m1.t[n - 30], S.m1.l[n - 30]);
    drawings.click(S.m1.t[n - 5], S.m1.h[n - 5]);
    keepOpenMarket();
    const market = await import('./market.js');
    await market.sendDrawingsNow();
    return drawings.items.at(-1).id;
  });
  const kept = await keptDrawings();
  assert.ok(kept.EURUSD, 'the market is kept: ' + JSON.stringify(Object.keys(kept)));
  assert.deepEqual(kept.EURUSD.items.map((l) => l.id), [id]);
  assert.equal(kept.EURUSD.base, undefined, 'the names the page had read are not kept');

  await page.evaluate(() => { const keepKeys = ['chart.tz.told.v1', 'chart.tz.v1', 'chart.tf.v1', 'chart.market.v1'];
    for (const k of Object.keys(localStorage)) if (!keepKeys.includes(k)) localStorage.removeItem(k); });
  await page.reload();
  await page.waitForFunction((want) => window.APP && window.APP.S.m1 && window.APP.drawings.items.some((d) => d.id === want), id, { timeout: 30000 });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('closing every window answers an open question no and takes the chip bar away', opts, async () => {
  const { ctx, page, errors } = await openChartPage(prog, browser);
  const answer = await page.evaluate(async () => {
    const ask = await import('./ask.js');
    const bar = document.createElement('div');
    bar.id = 'winbar';
    document.body.appendChild(bar);
    const asked = ask.confirm({ title: 'Leave this run?', body: 'It is not saved.' });
    window.APP.closeModals();
    return { said: await asked, bar: !!document.getElementById('winbar'), up: ask.isUp() };
  });
  assert.deepEqual(answer, { said: false, bar: false, up: false });
  assert.deepEqual(errors, []);
  await ctx.close();
});
