// The indicator window as a person uses it: add an indicator from a shelf, set it up, restyle a
// line, hide and remove it; a file placed by hand in the folder loads after "Read the folder
// again" while a broken one is named with its error. Pictures of both windows in both languages.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed } from './seed.mjs';
import { openChartPage } from './open_page.mjs';

const SHOTS = process.env.PELORIN_SHOTS || '';
const HAND = `import { ema } from '/indicators.js';
export const INDICATORS = {
  hand_ema: {
    label: 'Hand-placed EMA', separate: false,
    params: [{ key: 'period', label: 'Period', value: 9, min: 2, max: 100 }],
    build(bars, p) { return { lines: [{ name: 'fast', values: ema(bars.map((b) => b.c), p.period), colour: '#26a67b' }] }; },
  },
};
`;

const prog = await start({ seed, config: { language: 'en', theme: 'dark' } });
let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); });
const opts = { skip: prog.skip };

async function setLanguage(language) {
  await fetch(prog.base + '/api/config', { method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: JSON.stringify({ language }) });
}

async function openPage(lang) {
  const { ctx, page, errors } = await openChartPage(prog, browser, { lang, width: 1440, height: 900 });
  await page.waitForFunction(() => window.APP.S.inst && window.APP.S.hist.length > 10, null, { timeout: 60000 });
  await page.evaluate(() => { document.getElementById('clockCard')?.remove(); });
  return { page, errors, ctx };
}

const placed = (page) => page.evaluate(() => window.APP.chart.indicators.map((i) => ({ kind: i.kind, params: i.params, styles: i.styles || null, off: !!i.off })));

test('add, set up, restyle, hide and remove an indicator', opts, async () => {
  const { page, errors, ctx } = await openPage('en');
  await page.click('#btnIndicators');
  await page.waitForSelector('#indicators:not(.hidden) .indshelf');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'indSearch');
  // A search lists across the shelves; choosing a shelf empties it.
  await page.fill('#indSearch', 'rsi');
  await page.waitForSelector('.indrow[data-kind="rsi"]');
  assert.ok(await page.locator('.indmine').evaluate((b) => b.classList.contains('hidden')));
  await page.click('.indshelf[data-shelf="trend"]');
  assert.equal(await page.inputValue('#indSearch'), '');
  await page.waitForSelector('.indrow[data-kind="sma"]');
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'indicators-en.png') });
  await page.click('.indrow[data-kind="sma"] .indadd');
  await page.waitForSelector('#indSetup:not(.hidden) .indnum[data-key="period"]');
  assert.deepEqual((await placed(page)).map((p) => p.kind), ['sma']);
  await page.waitForSelector('#indLegend .indleg[data-kind="sma"]');

  // A value past the bound is stored as the bound at once; leaving the box shows it.
  const box = page.locator('.indnum[data-key="period"]');
  await box.fill('1000');
  const max = await page.evaluate(() => window.APP.chart.indicators[0].def.params.find((p) => p.key === 'period').max);
  assert.equal((await placed(page))[0].params.period, max);
  await box.fill('30');
  assert.equal((await placed(page))[0].params.period, 30);
  await page.click('.indtab[data-tab="style"]');
  await page.waitForSelector('.indpiece .indcolour');
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'indsetup-en.png') });
  await page.click('.indpiece .indcolour[data-colour="#e04f5f"]');
  await page.click('.indpiece .indwidth[data-width="3"]');
  await page.click('.indpiece .inddash[data-dash="dashed"]');
  const st = Object.values((await placed(page))[0].styles);
  assert.equal(st.length, 1);
  assert.deepEqual({ colour: st[0].colour, width: st[0].width, dash: st[0].dash }, { colour: '#e04f5f', width: 3, dash: 'dashed' });
  await page.waitForFunction(() => [...document.querySelectorAll('#indLegend .inddot')].some((d) => d.style.background.replace(/\s/g, '') === 'rgb(224,79,95)'));
  await page.click('.indsetupclose');
  assert.ok(await page.locator('#indSetup').evaluate((m) => m.classList.contains('hidden')));

  // The placed cards: hide it, then remove it from its card.
  await page.click('.indshelf[data-shelf="chart"]');
  await page.waitForSelector('.indcard[data-kind="sma"]');
  await page.click('.indcard .indswitch');
  assert.equal((await placed(page))[0].off, true);
  await page.click('.indcard .indremove');
  assert.deepEqual(await placed(page), []);
  await page.waitForSelector('.indlist .indempty');
  assert.equal(await page.locator('#indLegend .indleg').count(), 0);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('a file placed by hand loads after reading the folder again; a broken one is named', opts, async () => {
  const { page, errors, ctx } = await openPage('en');
  const folder = join(prog.profile, 'indicators');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'hand.js'), HAND);
  writeFileSync(join(folder, 'broken.js'), 'export const INDICATORS = {');
  await page.click('#btnIndicators');
  await page.click('.indshelf[data-shelf="mine"]');
  await page.waitForSelector('.indmine:not(.hidden) .indreread');
  await page.click('.indreread');
  await page.waitForSelector('.indrow[data-kind="hand_ema"]', { timeout: 60000 });
  assert.equal(await page.locator('.indrow[data-kind="hand_ema"] .indlabel').textContent(), 'Hand-placed EMA');
  const err = await page.locator('.indownerr[data-file="broken.js"]').textContent();
  assert.ok(err.startsWith('broken.js: ') && err.length > 'broken.js: '.length, err);
  // The folder also holds the example the program puts there, so the note counts both.
  await page.waitForFunction(() => document.getElementById('toast').textContent === `${window.APP.S.customKinds.size} of your own loaded, 1 file could not be read`, null, { timeout: 60000 });
  await page.click('.indrow[data-kind="hand_ema"] .indadd');
  await page.waitForFunction(() => window.APP.chart.indicators[0]?.full?.lines?.length === 1, null, { timeout: 60000 });
  await page.click('.indtab[data-tab="style"]');
  await page.waitForSelector('.indpiece[data-piece="fast"]');
  // The setup window's ✕ closes it alone; the legend's gear opens it again.
  await page.click('#indSetup .sheet > header [data-close]');
  assert.ok(await page.locator('#indicators').isVisible());
  await page.click('#indicators .sheet > header [data-close]');
  await page.click('#indLegend .indleg[data-kind="hand_ema"] .indgear');
  await page.waitForSelector('#indSetup:not(.hidden) .indsetupremove');
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'indsetup-own-en.png') });
  await page.click('.indsetupremove');
  assert.deepEqual(await placed(page), []);
  assert.equal(await page.locator('#indLegend .indleg').count(), 0);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('the windows in Persian', opts, async () => {
  const { page, errors, ctx } = await openPage('fa');
  await page.click('#btnIndicators');
  await page.click('.indshelf[data-shelf="osc"]');
  await page.waitForSelector('.indrow[data-kind="rsi"]');
  assert.equal(await page.locator('.indshelf[data-shelf="all"] span').first().textContent(), 'همه‌ی اندیکاتورها');
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'indicators-fa.png') });
  await page.click('.indrow[data-kind="rsi"] .indadd');
  await page.waitForSelector('#indSetup:not(.hidden) .indnum');
  await page.click('.indtab[data-tab="style"]');
  await page.waitForSelector('.indpiece .indcolour');
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'indsetup-fa.png') });
  await page.click('.indsetupclose');
  await page.click('.indshelf[data-shelf="pine"]');
  await page.fill('.indpinetext', 'hello there');
  await page.click('.indconvert');
  await page.waitForFunction(() => document.querySelector('.indpineout').textContent.startsWith('این اسکریپت ترجمه نمی‌شه'));
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'indicators-pine-fa.png') });
  await page.click('.indshelf[data-shelf="mine"]');
  await page.waitForSelector('.indmine:not(.hidden) .indreread');
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'indicators-mine-fa.png') });
  assert.deepEqual(errors, []);
  await ctx.close();
  await setLanguage('en');
});

const PINE = '//@version=5\nindicator("My close avg", overlay=true)\nlen = input.int(10, "Length")\nplot(ta.sma(close, len), color=color.red, linewidth=2)\nbgcolor(color.new(color.blue, 90))\n';

test('a pasted TradingView script is converted into one of the person\'s own; again, kept beside the first', opts, async () => {
  const { page, errors, ctx } = await openPage('en');
  await page.click('#btnIndicators');
  await page.click('.indshelf[data-shelf="pine"]');
  await page.click('.indconvert');
  assert.equal(await page.locator('.indpineout').textContent(), 'Nothing pasted');
  await page.fill('.indpinetext', 'hello there');
  await page.click('.indconvert');
  await page.waitForFunction(() => document.querySelector('.indpineout').textContent.startsWith('This script cannot be translated'));
  assert.equal(await page.locator('.indpineout .indpineproblem').first().textContent(), 'line 1: has a line this cannot translate: hello there');
  await page.fill('.indpinetext', PINE);
  await page.click('.indconvert');
  await page.waitForFunction(() => document.querySelector('.indpineout').textContent.startsWith('Added: '), null, { timeout: 60000 });
  assert.equal(await page.locator('.indpineout').textContent(), 'Added: My close avg — 1 settings. Check it against a chart you know. Ignored (they only change how it looks): bgcolor.');
  assert.equal(await page.inputValue('.indpinetext'), '');
  const kinds = await page.evaluate(() => [...window.APP.S.customKinds]);
  const key = kinds.find((k) => k.startsWith('my_close_avg'));
  assert.ok(key, JSON.stringify(kinds));
  assert.equal(await page.evaluate(() => window.APP.chart.indicators.length), 0);
  // The same script again: keeping both saves it under the next free key.
  await page.fill('.indpinetext', PINE);
  await page.click('.indconvert');
  await page.waitForSelector('.ask-cancel', { state: 'visible' });
  await page.click('.ask-cancel');
  await page.waitForFunction((k) => window.APP.S.customKinds.has(k + '_2'), key, { timeout: 60000 });
  assert.ok(await page.evaluate((k) => window.APP.S.customKinds.has(k), key));
  await page.click('.indshelf[data-shelf="mine"]');
  await page.waitForSelector(`.indrow[data-kind="${key}_2"]`);
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'indicators-mine-en.png') });
  assert.deepEqual(errors, []);
  await ctx.close();
  await setLanguage('en');
});

test('the set-up window calls an unnamed line by its indicator\'s name, in the preview and the style cards', opts, async () => {
  for (const [lang, width, height, kind, want] of [['en', 1024, 640, 'rsi', ['RSI']], ['fa', 1440, 900, 'rsi', null], ['en', 1920, 1080, 'macd', null]]) {
    const { ctx, page, errors } = await openChartPage(prog, browser, { lang, width, height });
    try {
      await page.evaluate((k) => import('./indicatorui.js').then((ui) => ui.addIndicator(k)), kind);
      await page.waitForSelector('#indSetup:not(.hidden) .indsetupside .indpiecerow');
      const got = await page.evaluate(() => ({
        side: [...document.querySelectorAll('#indSetup .indsetupside .indpiecerow bdi')].map((e) => e.textContent),
        title: window.APP.chart.indicators[0].def.label,
      }));
      await page.click('.indtab[data-tab="style"]');
      await page.waitForSelector('.indpiece .indpiecename');
      const cards = await page.$$eval('.indpiece .indpiecename', (els) => els.map((e) => e.textContent));
      if (SHOTS) await page.screenshot({ path: join(SHOTS, `indsetup-${kind}-${lang}-${width}.png`) });
      const at = `${kind} ${lang} ${width}: ${JSON.stringify({ got, cards })}`;
      assert.ok(got.side.length >= 1, at);
      assert.deepEqual(got.side.filter((s) => /^#\d/.test(s)), [], `no line is called by its place, ${at}`);
      assert.deepEqual(cards, got.side, at);
      if (want) assert.deepEqual(got.side, want, at);
      if (lang === 'fa') assert.doesNotMatch(got.side.join(' '), /[A-Za-z]{4,}/, `the names are in Persian where the dictionary has them, ${at}`);
      assert.deepEqual(errors, []);
    } finally {
      await ctx.close();
    }
  }
});
