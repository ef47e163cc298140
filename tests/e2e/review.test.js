// The blind review as a person uses it, against the built program: started from the analysis
// window, moments of the person's own trades shown on the chart with the dates hidden, each answer
// told at once, and at the end the market, replay time and account put back, the analysis window
// open again and the review card shown. Screenshots in English and Persian go to PELORIN_SHOTS.
import test from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed } from './seed.mjs';

const prog = await start({ seed, config: { language: 'en', theme: 'dark' } });
let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); });
const opts = { skip: prog.skip };
const SHOTS = process.env.PELORIN_SHOTS || '';

async function openPage(code) {
  await fetch(prog.base + '/api/config', { method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: JSON.stringify({ language: code }) });
  const context = await browser.newContext({ viewport: { width: 1300, height: 860 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('dialog', (d) => { errors.push('dialog: ' + d.message()); d.dismiss(); });
  await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
  await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: 60000 });
  await page.evaluate(() => { document.getElementById('clockCard')?.remove(); document.getElementById('jrSetup')?.remove(); });
  await page.waitForFunction(() => window.APP && window.APP.S.inst && window.APP.S.hist.length > 0 && window.APP.S.acc, null, { timeout: 60000 });
  return { page, errors, context };
}

async function trades(page) {
  return page.evaluate(async () => {
    const { S, clock, trading } = window.APP;
    await clock.seek(S.inst.first + 4 * 86400);
    const plan = [[1, 'Breakout'], [-1, 'Pullback'], [1, 'Breakout'], [-1, ''], [1, 'Breakout']];
    for (const [side, tag] of plan) {
      const p = S.acc.market(side, 0.1);
      for (let k = 0; k < 3; k++) await clock.stepCandle();
      trading.closeOne(p.ticket);
      for (const c of S.acc.closed) if (c.ticket === p.ticket) c.tag = tag;
    }
    trading.render();
    return { symbol: S.inst.symbol, now: S.now, closed: S.acc.closed.length };
  });
}

for (const code of ['en', 'fa']) {
  test(`a blind review from the analysis window, and its card (${code})`, opts, async () => {
    const { page, errors, context } = await openPage(code);
    const before = await trades(page);
    await page.click('#btnAnalysis');
    await page.waitForFunction(() => (window.APP.S.analysisTrades || []).length === 5);
    await page.click('#anReview');
    await page.waitForSelector('#reviewBar:not(.hidden) #revBuy');
    assert.equal(await page.evaluate(() => window.APP.S.blind), true);
    assert.equal(await page.locator('#analysis.hidden').count(), 1, 'the windows close for the review');
    const wanted = await page.evaluate(() => ({ wanted: window.APP.S.review.wanted, found: window.APP.S.review.found, left: window.APP.S.review.queue.length + 1 }));
    assert.equal(wanted.wanted, 5);
    if (SHOTS) await page.screenshot({ path: join(SHOTS, `review-bar-${code}.png`) });
    // answer every moment; each is told at once
    let answered = 0;
    while (await page.evaluate(() => !!(window.APP.S.review && window.APP.S.review.current))) {
      const id = ['#revBuy', '#revSell', '#revOut'][answered % 3];
      const was = await page.evaluate(() => window.APP.S.review.answers.length);
      await page.click(id);
      answered++;
      await page.waitForFunction((n) => !window.APP.S.review || window.APP.S.review.answers.length > n, was);
      if (answered === 1) assert.match(await page.textContent('#toast'), code === 'fa' ? /\S/ : /(You bought here|You sold here|You had not traded here)/);
      // The next moment is shown, or the review has ended: an empty queue alone may still be
      // seeking its last moment.
      await page.waitForFunction(() => !window.APP.S.review || window.APP.S.review.current);
    }
    assert.ok(answered >= 5 && answered <= wanted.left, `answered ${answered}`);
    await page.waitForSelector('#reviewCard:not(.hidden) #rcAgain');
    const after = await page.evaluate(() => ({ symbol: window.APP.S.inst.symbol, now: window.APP.S.now, closed: window.APP.S.acc.closed.length, blind: window.APP.S.blind }));
    assert.deepEqual(after, { ...before, blind: false });
    assert.equal(await page.locator('#analysis:not(.hidden)').count(), 1, 'the analysis window is open again');
    assert.equal(await page.locator('#reviewBar.hidden').count(), 1);
    // fewer than ten of each: too early to say; the review is kept, and the second one shows the first
    assert.equal(await page.locator('#reviewCard .sheet.isfew').count(), 1);
    const reviews = Object.values(await (await fetch(`${prog.base}/api/reviews`, { headers: { 'X-Pelorin-Key': prog.key } })).json().then((a) => a.value));
    assert.equal(reviews.length, code === 'en' ? 1 : 2);
    assert.equal(reviews.at(-1).all.n, answered);
    if (code === 'en') {
      assert.match(await page.textContent('#reviewCard'), /Too early to draw a conclusion/);
      assert.match(await page.textContent('#rcSub'), new RegExp(`You saw ${answered} moments without dates`));
      assert.match(await page.textContent('#reviewCard'), /This is your first review/);
    } else {
      assert.equal(await page.locator('#reviewCard .rchist .rccell').count(), 2);
      assert.equal(await page.locator('#reviewCard .rccell.now').count(), 1);
    }
    assert.match(await page.textContent('#reviewCard header b'), code === 'fa' ? /گزارش مرور کور/ : /Blind review report/);
    if (SHOTS) await page.screenshot({ path: join(SHOTS, `review-card-${code}.png`) });
    // "Stop review" ends a new one at once, with no report
    await page.click('#rcAgain');
    await page.waitForSelector('#reviewBar:not(.hidden) #revStop');
    await page.click('#revStop');
    await page.waitForFunction(() => !window.APP.S.review && !window.APP.S.blind);
    assert.equal(await page.evaluate(() => window.APP.S.inst.symbol), before.symbol);
    assert.deepEqual(errors, []);
    await context.close();
  });
}
