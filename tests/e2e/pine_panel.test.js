// The TradingView box of the Indicators window: a pasted script converts, is saved into the
// indicators folder, waits on the person's shelf and draws on the chart once added; a script that
// cannot be translated is told by line. Pictures in both languages.
import test from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed } from './seed.mjs';
import { openChartPage } from './open_page.mjs';

const SHOTS = process.env.PELORIN_SHOTS || '';
const prog = await start({ seed, config: { language: 'en', theme: 'dark' } });
let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); });
const opts = { skip: prog.skip };

const SCRIPT = `//@version=5
indicator("Pasted bands", overlay=true)
len = input.int(20, "Length", minval=1)
mid = ta.sma(close, len)
plot(mid, color=color.blue)
plot(mid + 2 * ta.stdev(close, len), color=color.red)
fill(plot(mid), plot(mid))`;

async function setLanguage(language) {
  await fetch(prog.base + '/api/config', { method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: JSON.stringify({ language }) });
}

async function openPage(lang) {
  const { ctx, page, errors } = await openChartPage(prog, browser, { lang, width: 1440, height: 900 });
  await page.waitForFunction(() => window.APP.S.inst && window.APP.S.hist.length > 10, null, { timeout: 60000 });
  await page.evaluate(() => { document.getElementById('clockCard')?.remove(); });
  return { page, errors, ctx };
}

async function convertIn(page, text) {
  await page.fill('.indpinetext', text);
  await page.evaluate(() => { document.querySelector('.indpineout').textContent = ''; });
  await page.click('.indconvert');
  await page.waitForFunction(() => document.querySelector('.indpineout').textContent !== '', null, { timeout: 60000 });
  return page.locator('.indpineout').textContent();
}

test('a pasted script converts, is saved and draws on the chart', opts, async () => {
  const { page, errors, ctx } = await openPage('en');
  await page.click('#btnIndicators');
  await page.click('.indshelf[data-shelf="pine"]');
  const refused = await convertIn(page, '//@version=5\nindicator("x")\nplot(close)\na = array.new_float(3)');
  assert.ok(refused.startsWith('This script cannot be translated'), refused);
  assert.deepEqual(await page.locator('.indpineout .indpineproblem').allTextContents(), ['line 4: uses arrays, matrices or maps']);
  const said = await convertIn(page, SCRIPT);
  assert.match(said, /^Added: Pasted bands — 1 settings\. Check it against a chart you know\. Ignored \(they only change how it looks\): fill\.$/);
  assert.equal(await page.inputValue('.indpinetext'), '');
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'pine-box-en.png') });
  const key = await page.evaluate(() => [...window.APP.S.customKinds].find((k) => k.startsWith('pasted_bands_')));
  assert.ok(key && existsSync(join(prog.profile, 'indicators', key + '.js')));
  await page.click('.indshelf[data-shelf="mine"]');
  await page.click(`.indrow[data-kind="${key}"] .indadd`);
  await page.waitForFunction(() => window.APP.chart.indicators[0]?.full?.lines?.length === 2, null, { timeout: 60000 });
  const drawn = await page.evaluate(() => window.APP.chart.indicators[0].full.lines[0].values.filter((v) => v !== null).length);
  assert.ok(drawn > 0);
  await page.click('.indsetupclose');
  await page.keyboard.press('Escape');
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'pine-drawn-en.png') });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('a call written by name that leaves its source out draws', opts, async () => {
  const { page, errors, ctx } = await openPage('en');
  await page.click('#btnIndicators');
  await page.click('.indshelf[data-shelf="pine"]');
  const said = await convertIn(page, '//@version=5\nindicator("Named channel", overlay=true)\nplot(ta.highest(length=10))\nplot(ta.lowest(length=10))');
  assert.ok(said.startsWith('Added: Named channel'), said);
  const key = await page.evaluate(() => [...window.APP.S.customKinds].find((k) => k.startsWith('named_channel_')));
  await page.click('.indshelf[data-shelf="mine"]');
  await page.click(`.indrow[data-kind="${key}"] .indadd`);
  const mine = (k) => window.APP.chart.indicators.find((i) => i.kind === k);
  await page.waitForFunction(`(${mine})(${JSON.stringify(key)})?.full?.lines?.length === 2`, null, { timeout: 60000 });
  const [hi, lo] = await page.evaluate(`(${mine})(${JSON.stringify(key)}).full.lines.map((l) => l.values)`);
  // ten bars to fill the window, then a value on every bar, the highest high above the lowest low
  assert.equal(hi.findIndex((v) => v !== null), 9);
  assert.ok(hi.slice(9).every((v, i) => v !== null && lo[i + 9] !== null && v > lo[i + 9]));
  await page.click('.indsetupclose');
  await page.keyboard.press('Escape');
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'pine-named-en.png') });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('functions of the script: a tuple in a body draws, a length that varies and calls that run away are told by line', opts, async () => {
  const { page, errors, ctx } = await openPage('en');
  await page.click('#btnIndicators');
  await page.click('.indshelf[data-shelf="pine"]');
  const problems = () => page.locator('.indpineout .indpineproblem').allTextContents();
  const varying = await convertIn(page, '//@version=5\nindicator("x")\nf(x, n = 14) => ta.sma(x, n)\nk = close > open ? 5 : 10\nplot(f(close, k))');
  assert.ok(varying.startsWith('This script cannot be translated'), varying);
  assert.deepEqual(await problems(), ['line 5: gives f() a "n" that changes from bar to bar, which this cannot translate: plot(f(close, k))']);
  let doubling = '//@version=5\nindicator("x")\nf1(x) => x * 2\n';
  for (let k = 2; k <= 20; k++) doubling += `f${k}(x) => f${k - 1}(x) + f${k - 1}(x)\n`;
  await convertIn(page, doubling + 'plot(f20(close))');
  assert.deepEqual(await problems(), ['line 13: has functions that call one another more than 2000 times for one value, which would freeze the window: f11(x) => f10(x) + f10(x)']);
  const said = await convertIn(page, '//@version=5\nindicator("Trend pair", overlay=true)\nh2(n) =>\n    [a, b] = ta.supertrend(3, n)\n    a\nplot(h2(10))\nplot(sma(close, 5))');
  assert.ok(said.startsWith('Added: Trend pair'), said);
  const key = await page.evaluate(() => [...window.APP.S.customKinds].find((k) => k.startsWith('trend_pair_')));
  await page.click('.indshelf[data-shelf="mine"]');
  await page.click(`.indrow[data-kind="${key}"] .indadd`);
  const mine = (k) => window.APP.chart.indicators.find((i) => i.kind === k);
  await page.waitForFunction(`(${mine})(${JSON.stringify(key)})?.full?.lines?.length === 2`, null, { timeout: 60000 });
  const [trend, avg] = await page.evaluate(`(${mine})(${JSON.stringify(key)}).full.lines.map((l) => l.values)`);
  // the five-bar average from the fifth bar on; the trend line once its average true range is there
  assert.equal(avg.findIndex((v) => v !== null), 4);
  assert.ok(trend.slice(20).every((v) => v !== null));
  await page.click('.indsetupclose');
  await page.keyboard.press('Escape');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('two request.security blocks of one computed series at rising timeframes both draw', opts, async () => {
  const { page, errors, ctx } = await openPage('en');
  await page.click('#btnIndicators');
  await page.click('.indshelf[data-shelf="pine"]');
  const said = await convertIn(page, '//@version=5\nindicator("Two frames", overlay=true)\ne = ta.ema(close, 12)\n'
    + 'a = request.security(syminfo.tickerid, "15", e)\nb = request.security(syminfo.tickerid, "60", e)\nplot(a)\nplot(b)');
  assert.ok(said.startsWith('Added: Two frames'), said);
  const key = await page.evaluate(() => [...window.APP.S.customKinds].find((k) => k.startsWith('two_frames_')));
  await page.click('.indshelf[data-shelf="mine"]');
  await page.click(`.indrow[data-kind="${key}"] .indadd`);
  const mine = (k) => window.APP.chart.indicators.find((i) => i.kind === k);
  await page.waitForFunction(`(${mine})(${JSON.stringify(key)})?.full?.lines?.length === 2`, null, { timeout: 60000 });
  const [a, b] = await page.evaluate(`(${mine})(${JSON.stringify(key)}).full.lines.map((l) => l.values)`);
  // the chart is M15: its own average from the twelfth bar, the hourly one once twelve hours closed
  assert.equal(a.findIndex((v) => v !== null), 11);
  assert.ok(b.some((v) => v !== null) && b.findIndex((v) => v !== null) > 11);
  await page.click('.indsetupclose');
  await page.keyboard.press('Escape');
  assert.deepEqual(errors, []);
  await ctx.close();
});

// The quarter hour of five-minute closes: on each bar the close of the last quarter hour that has
// closed, worked out here from the chart's own bars.
const quarterClose = (bars, own) => {
  let last = null;
  return bars.map((b, i) => {
    const q = Math.floor(b.t / 900), next = bars[i + 1];
    const closes = next ? Math.floor(next.t / 900) !== q : Math.floor((b.t + own) / 900) !== q;
    if (i > 0 && Math.floor(bars[i - 1].t / 900) !== q) last = bars[i - 1].c;
    return closes ? b.c : last;
  });
};

for (const lang of ['en', 'fa']) {
  test(`a request.security of a request draws on M1 and M5 charts (${lang})`, opts, async () => {
    const { page, errors, ctx } = await openPage(lang);
    const title = `Nested frames ${lang}`;
    const src = `//@version=5\nindicator("${title}", overlay=true)\na = request.security(syminfo.tickerid, "5", close)\n`
      + 'b = request.security(syminfo.tickerid, "15", a)\nplot(b)';
    const toTf = async (tf, own) => {
      await page.evaluate((name) => { document.querySelector(`#tfs [data-tf="${name}"]`)?.click(); }, tf);
      await page.waitForFunction(`window.APP.S.tf === ${JSON.stringify(tf)} && window.APP.chart.all.length > 40 && window.APP.chart.all[1].t - window.APP.chart.all[0].t === ${own}`, null, { timeout: 60000 });
    };
    // converted on an M1 chart, where the page draws it at once to check it
    await toTf('M1', 60);
    await page.click('#btnIndicators');
    await page.click('.indshelf[data-shelf="pine"]');
    const said = await convertIn(page, src);
    assert.ok(said.includes(title) && !said.includes(lang === 'en' ? 'could not be drawn' : 'کشیده نشد'), said);
    if (SHOTS) await page.screenshot({ path: join(SHOTS, `pine-nested-said-${lang}.png`) });
    const key = await page.evaluate((k) => [...window.APP.S.customKinds].find((x) => x.startsWith(k)), `nested_frames_${lang}_`);
    await page.click('.indshelf[data-shelf="mine"]');
    await page.click(`.indrow[data-kind="${key}"] .indadd`);
    await page.click('.indsetupclose');
    await page.keyboard.press('Escape');
    const mine = (k) => window.APP.chart.indicators.find((i) => i.kind === k);
    for (const [tf, own] of [['M1', 60], ['M5', 300]]) {
      await toTf(tf, own);
      await page.waitForFunction(`(${mine})(${JSON.stringify(key)})?.full?.lines?.[0]?.values?.length === window.APP.chart.all.length`, null, { timeout: 60000 });
      const { bars, drawn } = await page.evaluate(`({ bars: window.APP.chart.all.map((b) => ({ t: b.t, c: b.c })), drawn: (${mine})(${JSON.stringify(key)}).full.lines[0].values })`);
      const want = quarterClose(bars, own);
      assert.ok(want.filter((v) => v !== null).length > bars.length / 2, tf);
      assert.deepEqual(drawn, want, tf);
      if (SHOTS) await page.screenshot({ path: join(SHOTS, `pine-nested-${tf}-${lang}.png`) });
    }
    // on the M5 chart, an inner request of one minute is below the chart's, and the page says so
    await page.click('#btnIndicators');
    await page.click('.indshelf[data-shelf="pine"]');
    const below = await convertIn(page, `//@version=5\nindicator("Below ${lang}")\nplot(request.security(syminfo.tickerid, "15", request.security(syminfo.tickerid, "1", close)))`);
    assert.ok(below.endsWith(lang === 'en' ? 'could not be drawn on this chart: asks for a timeframe below the chart\u2019s, which is not in the data'
      : 'کشیده نشد: تایم‌فریمی پایین‌تر از نمودار می‌خواد، که توی داده‌ها نیست'), below);
    if (SHOTS) await page.screenshot({ path: join(SHOTS, `pine-nested-below-${lang}.png`) });
    await page.keyboard.press('Escape');
    assert.deepEqual(errors, []);
    await ctx.close();
    await setLanguage('en');
  });
}

// A kept length and an else if whose condition averages only the bars its chain reaches: the
// counts and the average (against the close, so the count stays a plain number beside it) worked
// out here over the chart's own bars.
const CHAINED = `//@version=5
indicator("Kept chain")
var k = 5
var float s = 0.0
if close > open
    s := s + 1
else if close < ta.sma(close, 3)
    s := s - 1
plot(ta.sma(close, k) / close)
plot(s)`;
function chainedByHand(bars) {
  const seen = [];
  let s = 0;
  const count = bars.map((b) => {
    if (b.c > b.o) return (s += 1);
    seen.push(b.c);
    if (seen.length >= 3 && b.c < (seen.at(-1) + seen.at(-2) + seen.at(-3)) / 3) s -= 1;
    return s;
  });
  const avg = bars.map((b, i) => (i < 4 ? null : bars.slice(i - 4, i + 1).reduce((a, x) => a + x.c, 0) / 5 / b.c));
  return { avg, count };
}
async function addChained(page, prefix) {
  const key = await page.evaluate((p) => [...window.APP.S.customKinds].find((k) => k.startsWith(p)), prefix);
  await page.click('.indshelf[data-shelf="mine"]');
  await page.click(`.indrow[data-kind="${key}"] .indadd`);
  const mine = (k) => window.APP.chart.indicators.find((i) => i.kind === k);
  await page.waitForFunction(`(${mine})(${JSON.stringify(key)})?.full?.lines?.length === 2`, null, { timeout: 60000 });
  const { lines, bars } = await page.evaluate(`({ lines: (${mine})(${JSON.stringify(key)}).full.lines.map((l) => l.values), bars: window.APP.chart.all })`);
  const want = chainedByHand(bars);
  assert.ok(want.count.some((v) => v < 0) && bars.length > 10);
  assert.deepEqual(lines[1], want.count);
  lines[0].forEach((v, i) => assert.ok(want.avg[i] === null ? v === null : Math.abs(v - want.avg[i]) < 1e-6, `average at ${i}: ${v} against ${want.avg[i]}`));
  await page.click('.indsetupclose');
  await page.keyboard.press('Escape');
}

test('tuples of the wrong size and names declared twice are told by line; a kept length and an else if draw as Pine does', opts, async () => {
  const { page, errors, ctx } = await openPage('en');
  await page.click('#btnIndicators');
  await page.click('.indshelf[data-shelf="pine"]');
  const problems = () => page.locator('.indpineout .indpineproblem').allTextContents();
  await convertIn(page, '//@version=5\nindicator("x")\n[p, q, r, z] = ta.dmi(14, 14)\nplot(z)');
  assert.deepEqual(await problems(), ['line 3: takes 4 values from ta.dmi(), which hands back 3: [p, q, r, z] = ta.dmi(14, 14)']);
  await convertIn(page, '//@version=5\nindicator("x")\nh(n) =>\n    [a, b] = ta.macd(close, n, 26, 9)\n    a - b\nplot(h(12))');
  assert.deepEqual(await problems(), ['line 4: takes 2 values from ta.macd(), which hands back 3: [a, b] = ta.macd(close, n, 26, 9)']);
  await convertIn(page, '//@version=5\nindicator("x")\nma = ta.sma(close, 5)\nma(x, n) => ta.ema(x, n)\nplot(ma)');
  assert.deepEqual(await problems(), ['line 4: declares "ma" a second time, which this cannot translate: ma(x, n) => ta.ema(x, n)']);
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'pine-again-en.png') });
  const said = await convertIn(page, CHAINED);
  assert.ok(said.startsWith('Added: Kept chain'), said);
  await addChained(page, 'kept_chain_');
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'pine-chain-en.png') });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('the same in Persian', opts, async () => {
  const { page, errors, ctx } = await openPage('fa');
  await page.click('#btnIndicators');
  await page.click('.indshelf[data-shelf="pine"]');
  const problems = () => page.locator('.indpineout .indpineproblem').allTextContents();
  await convertIn(page, '//@version=5\nindicator("x")\n[p, q, r, z] = ta.dmi(14, 14)\nplot(z)');
  let told = await problems();
  assert.equal(told.length, 1);
  assert.ok(told[0].includes('۴ مقدار از \u2066ta.dmi\u2069() می‌گیره، که ۳ تا برمی‌گردونه'), told[0]);
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'pine-tuple-fa.png') });
  await convertIn(page, '//@version=5\nindicator("x")\nma = ta.sma(close, 5)\nma(x, n) => ta.ema(x, n)\nplot(ma)');
  told = await problems();
  assert.equal(told.length, 1);
  assert.ok(told[0].includes('«\u2066ma\u2069» رو دوباره تعریف می‌کنه'), told[0]);
  const said = await convertIn(page, CHAINED.replace('Kept chain', 'Kept chain fa'));
  assert.ok(said.includes('Kept chain fa'), said);
  await addChained(page, 'kept_chain_fa_');
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'pine-chain-fa.png') });
  assert.deepEqual(errors, []);
  await ctx.close();
  await setLanguage('en');
});

test('the box in Persian', opts, async () => {
  const { page, errors, ctx } = await openPage('fa');
  await page.click('#btnIndicators');
  await page.click('.indshelf[data-shelf="pine"]');
  const refused = await convertIn(page, '//@version=5\nindicator("x")\nplot(bar_index)');
  // the pasted code keeps its left-to-right order in the Persian page
  assert.equal(await page.$eval('.indpinetext', (a) => getComputedStyle(a).direction), 'ltr');
  // the refusal in Persian, the script's own name kept left to right inside the sentence
  assert.ok(refused.startsWith('این اسکریپت'), refused);
  const problems = await page.locator('.indpineout .indpineproblem').allTextContents();
  assert.equal(problems.length, 1);
  assert.ok(problems[0].includes('نمی‌گه «\u2066bar_index\u2069» چیه'), problems[0]);
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'pine-box-fa.png') });
  // a refusal at conversion of a call's argument, in Persian too
  await convertIn(page, '//@version=5\nindicator("x")\nplot(request.security(syminfo.tickerid, "D", close, lookahead=barmerge.lookahead_on))');
  const ahead = await page.locator('.indpineout .indpineproblem').allTextContents();
  assert.equal(ahead.length, 1);
  assert.ok(ahead[0].includes('⁦lookahead⁩'), ahead[0]);
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'pine-lookahead-fa.png') });
  const said = await convertIn(page, SCRIPT.replace('Pasted bands', 'Pasted bands fa'));
  assert.ok(said.includes('Pasted bands fa'), said);
  await page.click('.indshelf[data-shelf="mine"]');
  const key = await page.evaluate(() => [...window.APP.S.customKinds].find((k) => k.startsWith('pasted_bands_fa_')));
  await page.click(`.indrow[data-kind="${key}"] .indadd`);
  await page.waitForFunction(() => window.APP.chart.indicators[0]?.full?.lines?.length === 2, null, { timeout: 60000 });
  await page.click('.indsetupclose');
  await page.keyboard.press('Escape');
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'pine-drawn-fa.png') });
  assert.deepEqual(errors, []);
  await ctx.close();
  await setLanguage('en');
});
