// Saved runs as a person uses them, against the built program with a seeded store: a run saved
// from the window, listed, opened again and deleted; a run whose instrument has no history refused;
// the running practice run kept through a reload and a change of language; the autosave kept by one
// tab of two. Screenshots of the window in English and Persian go to PELORIN_SHOTS when it is set.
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

async function api(path, body) {
  const res = await fetch(prog.base + path, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return res.json();
}

async function started(page) {
  await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: 60000 });
  await page.evaluate(() => { document.getElementById('clockCard')?.remove(); });
  await page.waitForFunction(() => window.APP && window.APP.S.inst && window.APP.S.hist.length > 0 && window.APP.S.acc, null, { timeout: 60000 });
}

async function language(code) {
  await fetch(prog.base + '/api/config', { method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: JSON.stringify({ language: code }) });
}

// Each test starts in English with no saved run.
async function fresh() {
  await language('en');
  for (const r of (await api('/api/sessions')).sessions) await api('/api/sessions/' + encodeURIComponent(r.name), {});
}

async function openPage(ctx) {
  if (!ctx) await fresh();
  const context = ctx || await browser.newContext({ viewport: { width: 1300, height: 820 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
  await started(page);
  return { page, errors, context };
}

async function toastText(page, pattern) {
  await page.waitForFunction((src) => new RegExp(src).test(document.getElementById('toast')?.textContent || ''), pattern.source, { timeout: 30000 });
  return page.textContent('#toast');
}

// A trade opened and closed, one still open, and a pending order, at a moment of our choosing.
async function trade(page) {
  return page.evaluate(async () => {
    const { S, clock, trading } = window.APP;
    await clock.seek(S.inst.first + 3 * 86400);
    const acc = S.acc;
    const a = acc.market(1, 0.1);
    await clock.stepCandle();
    trading.closeOne(a.ticket);
    acc.market(-1, 0.2);
    acc.placeOrder('buy limit', 0.1, acc.bid - 500);
    trading.render();
    return { now: S.now, open: acc.open.length, closed: acc.closed.length, pending: acc.pending.length, symbol: S.inst.symbol };
  });
}

const state = (page) => page.evaluate(() => {
  const { S } = window.APP;
  return { now: S.now, open: S.acc.open.length, closed: S.acc.closed.length, pending: S.acc.pending.length, symbol: S.inst.symbol,
    tickets: S.acc.open.map((p) => p.ticket).concat(S.acc.closed.map((p) => p.ticket)) };
});

test('a run is saved from the window, listed, opened again and deleted', opts, async () => {
  const { page, errors, context } = await openPage();
  const before = await trade(page);
  assert.ok(before.open >= 1 && before.closed >= 1, JSON.stringify(before));
  await page.click('#btnSessions');
  await page.waitForSelector('#sessions:not(.hidden)');
  assert.match(await page.inputValue('#sessName'), /^EURUSD \d{4}-\d\d-\d\d$/);
  assert.equal(await page.getAttribute('#sessName', 'maxlength'), '80');
  assert.match(await page.textContent('#sessWhat'), /^It keeps \u2066EURUSD\u2069 \u2066M15\u2069 where the replay is standing, \u2066\d{4}-\d\d-\d\d\u2069, with 2 trades\.$/);
  assert.equal(await page.textContent('#sessList'), 'Nothing saved yet. Trade a stretch, then save it here and it stays.');
  await page.fill('#sessName', 'my.first run');
  await page.click('#sessSave');
  await page.waitForFunction(() => /Saved as/.test(document.getElementById('sessSaid').textContent));
  assert.equal(await page.textContent('#sessSaid'), 'Saved as \u2068myfirst run\u2069.');
  await page.waitForSelector('#sessList .sess-item');
  assert.equal(await page.textContent('#sessList .sess-name'), 'myfirst run');
  assert.match(await page.textContent('#sessList .sess-meta'), /EURUSD\u2069 · 1 trade · \d+ KB/);
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'sessions-en.png') });

  // Saving under the same name in another letter case asks first; keeping the old one saves nothing.
  await page.fill('#sessName', 'MYFIRST RUN!');
  await page.click('#sessSave');
  await page.waitForSelector('#ask:not(.hidden)');
  assert.equal(await page.textContent('#ask .ask-title'), 'Replace this run?');
  await page.click('#ask .ask-cancel');
  await page.waitForFunction(() => /Nothing was saved/.test(document.getElementById('sessSaid').textContent));

  // Move on, then open the run again: the open trade is not in any saved run, so it asks.
  await page.click('#sessions [data-close]');
  await page.evaluate(async () => { const { S, clock } = window.APP; await clock.seek(S.inst.first + 6 * 86400); S.acc.market(1, 0.3); });
  await page.click('#btnSessions');
  await page.waitForSelector('#sessList .sess-open');
  await page.click('#sessList .sess-open');
  await page.waitForSelector('#ask:not(.hidden)');
  assert.match(await page.textContent('#ask .ask-body'), /This account has 1 trade or order that is not in any saved run/);
  await page.click('#ask .ask-ok');
  assert.match(await toastText(page, /Opened/), /Opened \u2068myfirst run\u2069\./);
  await page.waitForFunction(() => window.APP.S.m1 && window.APP.S.m1.n > 0);
  const back = await state(page);
  assert.equal(back.now, before.now);
  assert.equal(back.open, before.open);
  assert.equal(back.closed, before.closed);
  assert.equal(back.pending, before.pending);
  assert.ok(await page.$eval('#sessions', (m) => m.classList.contains('hidden')), 'the window closed');

  // Deleting asks, then the list is empty again.
  await page.click('#btnSessions');
  await page.waitForSelector('#sessList .sess-del');
  await page.click('#sessList .sess-del');
  await page.waitForSelector('#ask:not(.hidden)');
  assert.equal(await page.textContent('#ask .ask-title'), 'Delete this run');
  await page.click('#ask .ask-ok');
  await page.waitForFunction(() => /Nothing saved yet/.test(document.getElementById('sessList').textContent));
  assert.deepEqual((await api('/api/sessions')).sessions, []);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a position closed in two parts is one trade in the save window, the list row and the journal', opts, async () => {
  const { page, errors, context } = await openPage();
  await page.evaluate(async () => {
    const { S, clock, trading } = window.APP;
    await clock.seek(S.inst.first + 3 * 86400);
    const a = S.acc.market(1, 0.3);
    await clock.stepCandle();
    S.acc.partialClose(a, 0.1);
    await clock.stepCandle();
    trading.closeOne(a.ticket);
    trading.render();
  });
  assert.equal(await page.evaluate(() => window.APP.S.acc.closed.length), 2, 'two rows');
  await page.click('#btnSessions');
  await page.waitForSelector('#sessions:not(.hidden)');
  assert.match(await page.textContent('#sessWhat'), /, with 1 trade\.$/);
  await page.fill('#sessName', 'in two parts');
  await page.click('#sessSave');
  await page.waitForSelector('#sessList .sess-item');
  assert.match(await page.textContent('#sessList .sess-meta'), /EURUSD\u2069 · 1 trade · /);
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'sessions-parts-en.png') });
  await page.click('#sessions [data-close]');
  await page.click('#btnJournal');
  await page.waitForSelector('#journal:not(.hidden) .jrtabs');
  assert.equal(await page.textContent('#journal .jrcounts span'), '1 trade');
  assert.equal(await page.textContent('#journal [data-tab="trades"] small'), '1');
  assert.equal(await page.locator('#journal .jrtable tbody tr').count(), 2, 'the table still lists each part');
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'journal-parts-en.png') });
  assert.deepEqual(errors, []);
  await context.close();
});

test('a run whose instrument has no history here is refused and the chart stays', opts, async () => {
  await fresh();
  await api('/api/sessions', { name: 'elsewhere', data: { symbol: 'GBPUSD', now: 1711000000, account: { symbol: 'GBPUSD' } } });
  await api('/api/sessions', { name: 'odd <b>name</b>', data: { symbol: 'EURUSD<i>x</i>' } });
  const { page, errors, context } = await openPage(await browser.newContext({ viewport: { width: 1300, height: 820 } }));
  const was = await state(page);
  await page.click('#btnSessions');
  await page.waitForSelector('#sessList .sess-open');
  assert.equal(await page.locator('#sessList b i, #sessList .sess-meta i').count(), 0, 'names and symbols are text, never markup');
  await page.click('#sessList .sess-item:has-text("elsewhere") .sess-open');
  assert.match(await toastText(page, /cannot be opened/), /That run cannot be opened: its instrument has no history here\./);
  assert.deepEqual(await state(page), was);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the practice run comes back whole after a reload and after the language changes', opts, async () => {
  const { page, errors, context } = await openPage();
  const before = await trade(page);
  await page.evaluate(() => window.dispatchEvent(new Event('pagehide')));
  await page.reload();
  await started(page);
  await page.waitForFunction((n) => window.APP.S.now === n, before.now, { timeout: 60000 });
  const after = await state(page);
  assert.deepEqual({ ...after, tickets: undefined }, { ...before, tickets: undefined });
  assert.equal(await page.evaluate(() => window.APP.chart.waiting), false, 'the chart is drawn, not waiting');
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'sessions-restored-en.png') });

  // The language switch reloads the page: the run is there in Persian.
  await page.evaluate(() => window.dispatchEvent(new Event('pagehide')));
  await language('fa');
  await page.reload();
  await started(page);
  await page.waitForFunction((n) => window.APP.S.now === n, before.now, { timeout: 60000 });
  assert.deepEqual(await state(page), after);
  await page.click('#btnSessions');
  await page.waitForSelector('#sessions:not(.hidden)');
  await page.fill('#sessName', 'دوره\u200cی اول');
  await page.click('#sessSave');
  await page.waitForSelector('#sessList .sess-item');
  assert.equal(await page.textContent('#sessList .sess-name'), 'دورهی اول');
  assert.match(await page.textContent('#sessWhat'), /نگه می‌داره/);
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'sessions-fa.png') });
  assert.deepEqual(errors, []);
  await context.close();
});

test('a run with more closed trades than one piece of the autosave\'s text comes back whole after a reload, tags given since included', opts, async () => {
  const { page, errors, context } = await openPage();
  await trade(page);
  const closedOf = () => page.evaluate(() => JSON.stringify(window.APP.S.acc.serialise().closed));
  await page.evaluate(() => {
    const { S, trading } = window.APP;
    const saved = S.acc.serialise();
    saved.closed = Array.from({ length: 1200 }, (_, i) => ({ ...saved.closed[0], ticket: 100000 + i }));
    const r = S.acc.restore(saved, { now: S.now });
    if (r && r.error) throw new Error(r.error);
    trading.setTag(100005, 'Breakout');
    window.dispatchEvent(new Event('pagehide'));
    // a tag given to a row already written
    trading.setTag(100700, 'Pullback');
    window.dispatchEvent(new Event('pagehide'));
  });
  const kept = await page.evaluate(() => ({
    keys: Object.keys(localStorage).filter((k) => k.startsWith('cv.autosave.v1')),
    rows: JSON.parse(localStorage.getItem('cv.autosave.v1')).account.closed.map((p) => [p.ticket, p.tag]),
  }));
  assert.deepEqual(kept.keys, ['cv.autosave.v1'], 'one key holds the whole run');
  assert.equal(kept.rows.length, 1200);
  assert.deepEqual(kept.rows.filter((r) => r[1]), [[100005, 'Breakout'], [100700, 'Pullback']], 'both tags in the stored text');
  const before = await state(page), rows = await closedOf();
  await page.reload();
  await started(page);
  await page.waitForFunction((n) => window.APP.S.now === n, before.now, { timeout: 60000 });
  assert.deepEqual(await state(page), before);
  assert.equal(await closedOf(), rows, 'every closed row as it was');
  assert.deepEqual(await page.evaluate(() => ['Breakout', 'Pullback'].map((tag) => window.APP.S.acc.closed.filter((p) => p.tag === tag).map((p) => p.ticket))), [[100005], [100700]]);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a second tab within ten seconds of the first one\'s autosave keeps nothing and says so once', opts, async () => {
  const first = await openPage();
  await trade(first.page);
  await first.page.evaluate(() => window.dispatchEvent(new Event('pagehide')));
  const kept = await first.page.evaluate(() => localStorage.getItem('cv.autosave.v1'));
  assert.ok(kept && kept.length > 100);
  const second = await openPage(first.context);
  await second.page.evaluate(() => window.dispatchEvent(new Event('pagehide')));
  assert.match(await toastText(second.page, /Another window/), /Another window of Pelorin is keeping its session on this computer/);
  assert.equal(await second.page.evaluate(() => localStorage.getItem('cv.autosave.v1')), kept, 'the first tab\'s run stays');
  assert.deepEqual(first.errors.concat(second.errors), []);
  await first.context.close();
});

test('the practice run comes back whole after the program is stopped and started again', opts, async () => {
  const { page, errors, context } = await openPage();
  const before = await trade(page);
  const kept = await state(page);
  await page.evaluate(() => window.dispatchEvent(new Event('pagehide')));
  await prog.restart();
  await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
  await started(page);
  await page.waitForFunction((n) => window.APP.S.now === n, before.now, { timeout: 60000 });
  assert.deepEqual(await state(page), kept);
  assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
  await context.close();
});

// The autosave's own timer is left out of these pages, so what is kept follows the change itself.
const NO_AUTOSAVE_TIMER = () => {
  const every = window.setInterval;
  window.setInterval = (fn, ms, ...rest) => (ms === 3000 && fn && fn.name === 'save' ? 0 : every(fn, ms, ...rest));
};
const settled = (page, symbol) => page.waitForFunction((sym) => {
  const { S, clock } = window.APP;
  return S.inst.symbol === sym && clock.handsBusy() === 0 && S.m1 && S.m1.n > 0;
}, symbol, { timeout: 30000 });
const bare = (text) => String(text).replace(/[\u2066-\u2069]/g, '');
const kept = (page) => page.evaluate(() => {
  const r = JSON.parse(localStorage.getItem('cv.autosave.v1') || 'null');
  return r && { symbol: r.symbol, now: r.now, open: r.account.open.length, closed: r.account.closed.length };
});

for (const lang of ['en', 'fa']) {
  test(`the market switch asks in the words of what goes, and a reload right after a switch and back opens the newer run (${lang})`, opts, async () => {
    const words = {
      en: { many: 'Drop them and open USDJPY', one: 'Drop it and open USDJPY', stay: 'Stay on EURUSD' },
      fa: { many: 'حذفشون کن و USDJPY رو باز کن', one: 'حذفش کن و USDJPY رو باز کن', stay: 'روی EURUSD بمون' },
    }[lang];
    await fresh();
    await language(lang);
    const context = await browser.newContext({ viewport: { width: 1300, height: 820 } });
    await context.addInitScript(NO_AUTOSAVE_TIMER);
    const { page, errors } = await openPage(context);
    const before = await trade(page);
    assert.equal(before.closed + before.open + before.pending, 3);
    await page.evaluate(() => { window.APP.selectSymbol('USDJPY'); });
    await page.waitForSelector('#ask:not(.hidden)');
    assert.equal(bare(await page.textContent('#ask .ask-ok')), words.many);
    await page.click('#ask .ask-ok');
    await settled(page, 'USDJPY');
    await page.evaluate(() => { window.APP.selectSymbol('EURUSD'); });
    await settled(page, 'EURUSD');
    const newer = await state(page);
    assert.equal(newer.closed + newer.open + newer.pending, 0);
    assert.notEqual(newer.now, before.now);
    // kept at once: no tick of a timer, no leaving of the page in between
    assert.deepEqual(await kept(page), { symbol: 'EURUSD', now: newer.now, open: 0, closed: 0 });
    await page.reload();
    await started(page);
    await page.waitForFunction(() => window.APP.clock.handsBusy() === 0 && window.APP.S.m1 && window.APP.S.m1.n > 0);
    assert.deepEqual(await state(page), newer, 'the newer replay, not the run that was dropped');

    // One open trade: the question and its button speak of it, not of "them".
    await page.evaluate(() => { window.APP.S.acc.market(1, 0.1); window.APP.trading.render(); });
    await page.evaluate(() => { window.APP.selectSymbol('USDJPY'); });
    await page.waitForSelector('#ask:not(.hidden)');
    assert.equal(bare(await page.textContent('#ask .ask-ok')), words.one);
    if (SHOTS) await page.screenshot({ path: join(SHOTS, `market-switch-one-${lang}.png`) });
    await page.click('#ask .ask-cancel');
    await page.waitForSelector('#ask', { state: 'hidden' });
    assert.equal((await state(page)).open, 1, 'kept when the person stays');
    assert.deepEqual(errors, []);
    await context.close();
  });
}

// Right after "Open it" what the run holds is saved, so a blind start asks about nothing; and a
// reload while blind never shows the hidden moment: the page opens blind on the same moment.
for (const lang of ['en', 'fa']) {
  test(`an opened run's own trades are saved for a blind start, and a reload while blind stays blind (${lang})`, opts, async () => {
    await fresh();
    await language(lang);
    const context = await browser.newContext({ viewport: { width: 1300, height: 820 } });
    const { page, errors } = await openPage(context);
    const made = await trade(page);
    await page.evaluate(async () => { const { api } = await import('./data.js'); const { snapshot } = await import('./sessions.js'); await api.saveSession('blind base', snapshot()); });
    await page.evaluate(async () => { const { S, clock } = window.APP; await clock.seek(S.inst.first + 6 * 86400); S.acc.market(1, 0.3); });
    await page.click('#btnSessions');
    await page.waitForSelector('#sessList .sess-open');
    await page.click('#sessList .sess-open');
    await page.waitForSelector('#ask:not(.hidden)');
    await page.click('#ask .ask-ok');
    await page.waitForFunction((n) => window.APP.S.now === n && window.APP.clock.handsBusy() === 0 && window.APP.S.m1 && window.APP.S.m1.n > 0, made.now);
    const opened = await state(page);
    assert.equal(opened.open + opened.pending + opened.closed, 3, JSON.stringify(opened));

    await page.evaluate(() => document.getElementById('btnBlind').click());
    await page.waitForSelector('#blind:not(.hidden) #blindBody button.primary');
    await page.click('#blindBody button.primary');
    await page.waitForFunction(() => window.APP.S.blind || !document.getElementById('ask').classList.contains('hidden'));
    assert.equal(await page.evaluate(() => document.getElementById('ask').classList.contains('hidden')), true,
      'nothing to ask: ' + await page.evaluate(() => document.querySelector('#ask .ask-body')?.textContent));
    await page.waitForFunction(() => window.APP.S.blind && window.APP.clock.handsBusy() === 0 && window.APP.S.m1 && window.APP.S.m1.n > 0);
    const hidden = await page.evaluate(() => { window.APP.S.acc.market(1, 0.1); window.APP.trading.render(); return window.APP.S.now; });
    await page.evaluate(async () => (await import('./sessions.js')).autosave());

    await page.reload();
    await started(page);
    await page.waitForFunction(() => window.APP.clock.handsBusy() === 0 && window.APP.S.m1 && window.APP.S.m1.n > 0);
    const back = await page.evaluate(() => ({
      blind: window.APP.S.blind, chart: window.APP.chart.blind, now: window.APP.S.now, open: window.APP.S.acc.open.length,
      date: document.getElementById('clockDate').textContent, time: document.getElementById('clockTime').textContent,
      bar: !document.getElementById('blindBar')?.classList.contains('hidden'),
    }));
    assert.deepEqual({ ...back, bar: undefined }, { blind: true, chart: true, now: hidden, open: 1, date: '—', time: '—', bar: undefined });
    if (SHOTS) await page.screenshot({ path: join(SHOTS, `blind-reload-${lang}.png`) });
    assert.deepEqual(errors, []);
    await context.close();
  });
}
