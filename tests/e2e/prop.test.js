// The prop challenge as a person uses it: a trade on the account, Start asks and opens a fresh
// account of the chosen size, a fall through the daily line inside a bar closes everything and is
// autosaved, closing the challenge gives the person's session back; the rules are copied as a line
// and pasted back. In English and in Persian.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed } from './seed.mjs';
import { openChartPage } from './open_page.mjs';

const SHOTS = process.env.PELORIN_SHOTS || '/tmp/prop/shots';
mkdirSync(SHOTS, { recursive: true });
const utc = (s) => Date.parse(s + 'Z') / 1000;

const prog = await start({ seed, config: { language: 'en' } });
let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); });
const opts = { skip: prog.skip };

async function openAt(lang, when) {
  const { ctx, page, errors } = await openChartPage(prog, browser, { lang });
  await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: prog.base });
  await page.evaluate((t) => window.APP.clock.seek(t), when);
  await page.waitForFunction((t) => window.APP.clock.handsBusy() === 0 && window.APP.S.now >= t, when);
  return { ctx, page, errors };
}
const toastIs = (page, text) => page.waitForFunction((x) => (document.querySelector('#toast')?.textContent || '') === x, text);
const prop = (page, fn) => page.evaluate(`import('./proprun.js').then((m) => (${fn})(m.current()))`);

const TEXT = {
  en: { held: 'your own session is set aside and comes back when the challenge ends', idle: 'on a fresh account of the size chosen above', reason: 'Prop daily loss line', start: 'Start the challenge?', breach: 'You went past the daily loss line.', back: 'Challenge over. Your own session is back.', copied: 'Copied. Send that line to whoever needs it.', pasted: 'Those rules are in force now.', out: 'Out' },
  fa: { held: 'جلسه‌ی خودت کنار گذاشته می‌شه و وقتی چالش تموم شد برمی‌گرده', idle: 'روی یه حسابِ تازه به اندازه‌ای که بالا انتخاب کردی', reason: 'خطِ ضررِ روزانه‌ی پراپ', start: 'چالش رو شروع کنیم؟', breach: 'از خطِ ضررِ روزانه رد شدی.', back: 'چالش تموم شد. جلسه‌ی خودت برگشت.', copied: 'کپی شد. اون خط رو برای هر کی لازم داره بفرست.', pasted: 'حالا همون قانون‌ها برقرارن.', out: 'بیرون' },
};

for (const lang of ['en', 'fa']) {
  test(`a prop challenge started, broken on the daily line, ended with the session back; rules copied and pasted (${lang})`, opts, async () => {
    const said = TEXT[lang];
    const { ctx, page, errors } = await openAt(lang, utc('2024-03-12T08:00'));
    try {
      // The person's own session holds one trade.
      await page.evaluate(() => { window.APP.S.acc.market(1, 0.01, 0, 0, 0); window.APP.trading.render(); });
      await page.click('#btnProp');
      await page.waitForSelector('#prop:not(.hidden) #propGo');
      // Another size than the account holds: the note says the session is set aside, as Start does.
      await page.selectOption('#propSize', '25000');
      const note = await page.locator('#propBody .propnote').textContent();
      assert.ok(note.includes(said.held), note);
      assert.ok((await page.locator('#propBody .propsmall').first().textContent()).includes(said.idle));
      await page.screenshot({ path: join(SHOTS, `prop-note-${lang}.png`) });
      await page.selectOption('#propSize', '10000');
      // A tight daily line of 0.5 % ($50), set in the rules form.
      await page.click('#propBody [data-tab="rules"]');
      await page.fill('#propBody [data-k="daily"]', '0.5');
      await page.click('#propUse');
      await page.waitForSelector('#propBody [data-tab="run"].on');
      await page.screenshot({ path: join(SHOTS, `prop-idle-${lang}.png`) });

      await page.click('#propGo');
      await page.waitForFunction((x) => document.querySelector('#ask:not(.hidden) .ask-title')?.textContent === x, said.start);
      await page.click('#ask .ask-ok');
      await page.waitForFunction(() => window.APP.S.acc.startBalance === 10000 && window.APP.S.acc.open.length === 0 && window.APP.S.acc.closed.length === 0);
      assert.equal(await prop(page, (p) => p.running()), true);
      assert.equal(await page.evaluate(() => window.APP.S.acc.leverage), 100, 'the rules\' leverage');
      // Live and nothing broken: the window shows where each line stands.
      await page.evaluate(async () => { for (let i = 0; i < 3; i++) await window.APP.clock.stepOnce(); });
      await page.waitForSelector('#prop:not(.hidden) .propverdict:not(.out) + .propbar, #prop:not(.hidden) .propverdict:not(.out)');
      await page.screenshot({ path: join(SHOTS, `prop-live-${lang}.png`) });

      // Five lots lose $5 a point: the minutes go on until the daily line breaks inside one.
      await page.evaluate(() => { const r = window.APP.S.acc.market(1, 5, 0, 0, 0); if (r && r.error) throw new Error(r.error); });
      assert.equal(await page.evaluate(() => window.APP.S.acc.open.length), 1);
      await page.evaluate(async () => {
        const { current } = await import('./proprun.js');
        for (let i = 0; i < 20000 && current().running(); i++) if (!(await window.APP.clock.stepOnce())) break;
      });
      assert.equal(await prop(page, (p) => p.watcher().breach && p.watcher().breach.rule), 'daily');
      assert.equal(await page.evaluate(() => window.APP.S.acc.open.length), 0, 'everything closed at once');
      assert.equal(await page.evaluate(() => window.APP.S.acc.closed.at(-1).reason), 'prop daily', 'closed by the rule, not by hand');
      assert.equal(await page.evaluate(() => import('./trading.js').then((m) => m.reasonWord(window.APP.S.acc.closed.at(-1).reason))), said.reason);
      await page.waitForFunction(() => {
        const raw = localStorage.getItem('cv.autosave.v1');
        return !!raw && JSON.parse(raw).prop && JSON.parse(raw).prop.breach && JSON.parse(raw).prop.breach.rule === 'daily';
      });
      await page.waitForSelector('#prop:not(.hidden) .propverdict.out');
      assert.equal(await page.locator('#prop .propverdict b').first().textContent(), said.out);
      await toastIs(page, said.breach);
      await page.screenshot({ path: join(SHOTS, `prop-out-${lang}.png`) });

      // Closing gives the person's own session back: its one trade, its balance.
      await page.click('#propClose');
      await toastIs(page, said.back);
      await page.waitForFunction(() => window.APP.S.acc.open.length === 1 && window.APP.S.acc.startBalance === 10000 && window.APP.S.acc.open[0].lots === 0.01);
      assert.equal(await prop(page, (p) => p.present()), false);

      // The rules as a line: copied, changed here, pasted back.
      await page.click('#propBody [data-tab="rules"]');
      await page.fill('#propBody [data-k="target"]', '12');
      await page.screenshot({ path: join(SHOTS, `prop-rules-${lang}.png`) });
      await page.click('#propCopy');
      await toastIs(page, said.copied);
      const line = await page.evaluate(() => navigator.clipboard.readText());
      assert.match(line, /^PELORIN-PROP-1:/);
      await page.fill('#propBody [data-k="target"]', '3');
      await page.click('#propUse');
      assert.equal(await prop(page, async () => (await import('./propui.js'))._state().rules.phases[0].target), 0.03);
      await page.click('#propBody [data-tab="rules"]');
      await page.click('#propPaste');
      await page.waitForSelector('#ask:not(.hidden) .ask-field input');
      await page.fill('#ask .ask-field input', 'from a friend: ' + line);
      await page.click('#ask .ask-ok');
      await toastIs(page, said.pasted);
      assert.equal(await prop(page, async () => (await import('./propui.js'))._state().rules.phases[0].target), 0.12);
      assert.equal(await page.inputValue('#propBody [data-k="target"]'), '12');
      assert.deepEqual(errors, []);
    } finally {
      await ctx.close();
    }
  });
}

test('under a running challenge the market changes only with nothing open, and the exam goes with it', opts, async () => {
  const { ctx, page, errors } = await openAt('en', utc('2024-03-13T09:00'));
  try {
    await page.click('#btnProp');
    await page.waitForSelector('#prop:not(.hidden) #propGo');
    await page.selectOption('#propSize', '25000');
    await page.click('#propGo');
    await page.waitForFunction(() => window.APP.S.acc.startBalance === 25000);
    await page.evaluate(() => { window.APP.S.acc.market(1, 0.1, 0, 0, 0); window.APP.closeModals(); });
    await page.evaluate(() => window.APP.selectSymbol('USDJPY'));
    await toastIs(page, 'A challenge is running. Close your open trades first, then change the market.');
    assert.equal(await page.evaluate(() => window.APP.S.inst.symbol), 'EURUSD');
    // Closed after a few minutes, the trade leaves a balance of its own that the switch carries.
    await page.evaluate(async () => { for (let i = 0; i < 30; i++) await window.APP.clock.stepOnce(); window.APP.S.acc.closeAll(); });
    const before = await page.evaluate(() => ({ balance: window.APP.S.acc.balance, now: window.APP.S.now }));
    assert.notEqual(before.balance, 25000);
    await page.evaluate(() => window.APP.selectSymbol('USDJPY'));
    await page.waitForFunction(() => window.APP.S.inst.symbol === 'USDJPY' && window.APP.clock.handsBusy() === 0 && window.APP.S.m1 && window.APP.S.m1.n > 0);
    const after = await page.evaluate(() => ({ balance: window.APP.S.acc.balance, start: window.APP.S.acc.startBalance, now: window.APP.S.now, lev: window.APP.S.acc.leverage, hooked: typeof window.APP.S.acc.watch === 'function' }));
    assert.deepEqual(after, { balance: before.balance, start: 25000, now: before.now, lev: 100, hooked: true });
    assert.equal(await prop(page, (p) => p.running() && p.watcher().initial), 25000);
    // The judge goes on reading the new market's minutes.
    const at = await prop(page, (p) => p.watcher().at);
    await page.evaluate(async () => { for (let i = 0; i < 5; i++) await window.APP.clock.stepOnce(); });
    assert.ok(await prop(page, (p) => p.watcher().at) > at);
    assert.deepEqual(errors, []);
  } finally {
    await ctx.close();
  }
});

test('a running challenge kept with the session comes back with it when the page opens again', opts, async () => {
  const { ctx, page, errors } = await openAt('en', utc('2024-03-14T09:00'));
  try {
    await page.click('#btnProp');
    await page.waitForSelector('#prop:not(.hidden) #propGo');
    await page.selectOption('#propSize', '50000');
    await page.click('#propGo');
    await page.waitForFunction(() => window.APP.S.acc.startBalance === 50000);
    await page.evaluate(async () => {
      window.APP.S.acc.market(1, 0.5, 0, 0, 0);
      for (let i = 0; i < 20; i++) await window.APP.clock.stepOnce();
    });
    const kept = await prop(page, (p) => JSON.stringify(p.save()));
    await page.evaluate(async () => (await import('./sessions.js')).autosave());
    await page.reload();
    await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1' && !!(window.APP && window.APP.S.m1 && window.APP.S.m1.n), null, { timeout: 30000 });
    await page.evaluate(async () => { window.__proprun = await import('./proprun.js'); });
    await page.waitForFunction(() => !!window.__proprun.current() && window.__proprun.current().running(), null, { timeout: 60000 });
    assert.equal(await prop(page, (p) => JSON.stringify(p.save())), kept);
    assert.equal(await page.evaluate(() => typeof window.APP.S.acc.watch), 'function', 'the judge is on the restored account');
    assert.equal(await page.evaluate(() => window.APP.S.acc.open.length), 1);
    assert.deepEqual(errors, []);
  } finally {
    await ctx.close();
  }
});

const BLIND = {
  en: { title: 'Start blind?', one: 'Drop it and start blind', held: 'Your own session is not back yet. End the prop challenge to bring it back.', back: 'Challenge over. Your own session is back.' },
  fa: { title: 'کور شروع کنیم؟', one: 'حذفش کن و کور شروع کن', held: 'جلسه‌ی خودت هنوز برنگشته. چالش پراپ رو تموم کن تا برگرده.', back: 'چالش تموم شد. جلسه‌ی خودت برگشت.' },
};

// The Blind button pressed the way a person reaches it, whatever window stands over the chart.
async function startBlind(page) {
  await page.evaluate(() => document.getElementById('btnBlind').click());
  await page.waitForSelector('#blind:not(.hidden) #blindBody button.primary');
  await page.click('#blindBody button.primary');
}

for (const lang of ['en', 'fa']) {
  test(`a breach while playing pauses the replay; blind practice asks before dropping a trade and waits for the session a broken challenge holds (${lang})`, opts, async () => {
    const said = BLIND[lang];
    const { ctx, page, errors } = await openAt(lang, utc('2024-03-12T08:00'));
    try {
      await page.evaluate(() => { window.APP.S.acc.market(1, 0.01, 0, 0, 0); window.APP.trading.render(); });
      const mine = await page.evaluate(() => ({ now: window.APP.S.now, open: window.APP.S.acc.open.length }));
      // The trade is in no saved run: Start blind asks, and staying keeps it.
      await startBlind(page);
      await page.waitForFunction((x) => document.querySelector('#ask:not(.hidden) .ask-title')?.textContent === x, said.title);
      assert.equal(await page.textContent('#ask .ask-ok'), said.one);
      await page.screenshot({ path: join(SHOTS, `blind-ask-${lang}.png`) });
      await page.click('#ask .ask-cancel');
      await page.waitForSelector('#ask', { state: 'hidden' });
      assert.deepEqual(await page.evaluate(() => ({ blind: window.APP.S.blind, now: window.APP.S.now, open: window.APP.S.acc.open.length })), { blind: false, ...mine });

      // A challenge with a tight daily line, broken while the replay plays fast.
      await page.click('#btnProp');
      await page.waitForSelector('#prop:not(.hidden) #propGo');
      await page.selectOption('#propSize', '10000');
      await page.click('#propBody [data-tab="rules"]');
      await page.fill('#propBody [data-k="daily"]', '0.5');
      await page.click('#propUse');
      await page.click('#propGo');
      await page.waitForSelector('#ask:not(.hidden) .ask-ok');
      await page.click('#ask .ask-ok');
      await page.waitForFunction(() => window.APP.S.acc.startBalance === 10000 && window.APP.S.acc.open.length === 0);
      await page.evaluate(() => { const r = window.APP.S.acc.market(1, 5, 0, 0, 0); if (r && r.error) throw new Error(r.error); });
      // played fast from behind the open window, as the space key plays it
      await page.evaluate(() => { document.getElementById('speed').value = '1500'; window.APP.clock.play(); });
      await page.waitForSelector('#prop:not(.hidden) .propverdict.out', { timeout: 120000 });
      assert.ok(await prop(page, (p) => !!p.watcher().breach));
      assert.equal(await page.evaluate(() => window.APP.S.playing), false, 'the replay stops where the run ended');
      const out = await page.evaluate(() => window.APP.S.now);
      assert.equal(await prop(page, (p) => p.watcher().breach.at <= window.APP.S.now), true);
      await page.screenshot({ path: join(SHOTS, `prop-out-paused-${lang}.png`) });

      // The person's own run is still held by the broken challenge: blind practice waits for it.
      await startBlind(page);
      await toastIs(page, said.held);
      assert.equal(await page.evaluate(() => window.APP.S.blind), false);
      assert.equal(await page.evaluate(() => window.APP.S.now), out);

      // Ended, the run comes back; then blind practice asks, and dropping the trade starts it.
      await page.evaluate(() => import('./propui.js').then((m) => m.open()));
      await page.click('#propClose');
      await toastIs(page, said.back);
      await page.waitForFunction(() => window.APP.S.acc.open.length === 1);
      await startBlind(page);
      await page.waitForFunction((x) => document.querySelector('#ask:not(.hidden) .ask-title')?.textContent === x, said.title);
      await page.click('#ask .ask-ok');
      await page.waitForFunction(() => window.APP.S.blind && window.APP.clock.handsBusy() === 0 && window.APP.S.acc.open.length === 0);
      const blindAt = await page.evaluate(() => window.APP.S.now);
      assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('cv.autosave.v1')).now), blindAt, 'the blind moment is kept at once');
      assert.deepEqual(errors, []);
    } finally {
      await ctx.close();
    }
  });
}
