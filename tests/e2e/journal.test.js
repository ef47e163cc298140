// The journal window as a person uses it, against the built program with a seeded store: trades of
// this run listed newest first with the detail of one, the filter, the calendar, tags and insights,
// a tag of markup shown as text, every saved run read from the server, and a trade replayed.
// Screenshots in English and Persian go to PELORIN_SHOTS when it is set.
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
const EVIL = '<img src=x onerror=alert(1)>';
const BUSY = 'The program is busy sending other large answers. Try again in a moment.';

async function language(code) {
  await fetch(prog.base + '/api/config', { method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: JSON.stringify({ language: code }) });
}

async function started(page) {
  await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: 60000 });
  await page.evaluate(() => { document.getElementById('clockCard')?.remove(); document.getElementById('jrSetup')?.remove(); });
  await page.waitForFunction(() => window.APP && window.APP.S.inst && window.APP.S.hist.length > 0 && window.APP.S.acc, null, { timeout: 60000 });
}

async function openPage(code = 'en', { native = false } = {}) {
  await language(code);
  const context = await browser.newContext({ viewport: { width: 1300, height: 860 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('dialog', (d) => { errors.push('dialog: ' + d.message()); d.dismiss(); });
  await page.goto(`${prog.base}/${native ? '?window=native' : ''}#k=${encodeURIComponent(prog.key)}`);
  await started(page);
  return { page, errors, context };
}

// Five trades closed: wins, losses, a tag of markup and a note. (A seek starts a fresh account, so
// they follow one another.)
async function trades(page) {
  return page.evaluate(async (evil) => {
    const { S, clock, trading } = window.APP;
    await clock.seek(S.inst.first + 4 * 86400); // a Monday night: the bars before it are a weekday's
    const acc = S.acc;
    const plan = [[1, 'Breakout'], [-1, evil], [1, 'Breakout'], [-1, ''], [1, 'Pullback']];
    for (let i = 0; i < plan.length; i++) {
      const [side, tag] = plan[i];
      const p = acc.market(side, 0.1);
      for (let k = 0; k < 3 + i; k++) await clock.stepCandle();
      trading.closeOne(p.ticket);
      for (const c of acc.closed) if (c.ticket === p.ticket) { c.tag = tag; if (i === 1) c.note = 'late ' + evil; }
    }
    trading.render();
    return acc.closed.length;
  }, EVIL);
}

test('the journal of this run: table, detail, filter, calendar, tags and insights', opts, async () => {
  const { page, errors, context } = await openPage('en');
  assert.equal(await trades(page), 5);
  await page.click('#btnJournal');
  await page.waitForSelector('#journal:not(.hidden) .jrtable');
  assert.equal(await page.locator('#journal .jrtable tbody tr').count(), 5);
  assert.equal(await page.textContent('#journal .jrnet .jrlabel'), 'Result of this session');
  // the tag of markup is text: no image element anywhere in the window
  assert.equal(await page.locator('#journal img').count(), 0);
  assert.ok((await page.textContent('#journal .jrtable')).includes(EVIL));
  // the detail follows the row chosen
  await page.click('#journal .jrtable tbody tr:nth-child(4)');
  const chosen = await page.getAttribute('#journal .jrtable tbody tr.sel', 'data-key');
  assert.ok(chosen);
  assert.match(await page.textContent('#journal .jrdetail'), /late <img/);
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'journal-en.png') });
  // filter: one tag, then a search word
  await page.selectOption('#jrTag', 'Breakout');
  assert.equal(await page.locator('#journal .jrtable tbody tr').count(), 2);
  await page.selectOption('#jrTag', '');
  await page.fill('#jrText', 'LATE');
  await page.waitForFunction(() => document.querySelectorAll('#journal .jrtable tbody tr').length === 1);
  await page.fill('#jrText', '');
  await page.waitForFunction(() => document.querySelectorAll('#journal .jrtable tbody tr').length === 5);
  // the calendar has days with trades
  await page.click('#journal [data-tab="calendar"]');
  assert.ok(await page.locator('#journal .jrday.win, #journal .jrday.loss').count() >= 1);
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'journal-calendar-en.png') });
  await page.click('#journal [data-tab="tags"]');
  assert.ok(await page.locator('#journal .jrtag').count() >= 2);
  assert.equal(await page.locator('#journal img').count(), 0);
  await page.click('#journal [data-tab="says"]');
  assert.match(await page.textContent('#journal .jrpane'), /What is worth knowing/);
  // More: the picture to share opens over the journal; the setup is there
  await page.click('#jrMore');
  await page.click('#jrMenu [data-act="card"]');
  await page.waitForSelector('#cardMake:not(.hidden)');
  await page.click('#cardMake .x');
  await page.waitForSelector('#cardMake.hidden', { state: 'attached' });
  await page.click('#jrMore');
  await page.click('#jrMenu [data-act="setup"]');
  await page.waitForSelector('#jrSetup');
  await page.click('#jsCalendar');
  await page.click('#jsStart');
  assert.equal(await page.evaluate(() => localStorage.getItem('journal.setup.done')), '1');
  // the window keeps its tab; with the calendar section off its tab is gone
  await page.click('#btnJournal');
  await page.waitForSelector('#journal:not(.hidden) .jrtabs');
  assert.equal(await page.locator('#journal [data-tab="calendar"]').count(), 0);
  await page.click('#jrMore');
  await page.click('#jrMenu [data-act="setup"]');
  await page.click('#jsCalendar');
  await page.click('#jsStart');
  await page.click('#btnJournal');
  await page.waitForSelector('#journal:not(.hidden) [data-tab="calendar"]');
  // every saved run, read from the server, with this run's rows in it
  await page.click('#journal [data-tab="trades"]');
  await page.selectOption('#jrScope', 'all');
  await page.waitForFunction(() => /saved session/.test(document.querySelector('#journal .jrlabel')?.textContent || ''));
  assert.equal(await page.locator('#journal .jrtable tbody tr').count(), 5);
  // a trade watched again: the replay moves back before its entry and says so
  const before = await page.evaluate(() => window.APP.S.now);
  const said = await page.evaluate(async () => {
    const { S } = window.APP;
    const mod = await import('./journalui.js');
    await mod.replayTrade({ ...S.acc.closed[0], symbol: S.inst.symbol });
    return { now: S.now, open: S.acc.closed[0].openTime, closed: S.acc.closed.length, toast: document.getElementById('toast')?.textContent || '' };
  });
  assert.ok(said.now < said.open && said.now < before, JSON.stringify(said));
  assert.equal(said.closed, 5);
  assert.match(said.toast, /step forward to watch it/);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a long journal lays out its first rows at once and the rest as they are scrolled to', opts, async () => {
  const { page, errors, context } = await openPage('en');
  const trades = Array.from({ length: 150 }, (_, i) => ({ symbol: 'EURUSD', side: i % 2 ? 1 : -1, lots: 0.1, open: 108000, close: 108000 + i, openTime: 1700000000 + 600 * i, closeTime: 1700000300 + 600 * i, profit: i % 3 - 1, ticket: i + 1, run: 'r', session: 'long run' }));
  await page.route('**/api/journal', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ trades, sessions: 1, unreadable: 0, left: 0 }) }));
  await page.click('#btnJournal');
  await page.waitForSelector('#journal:not(.hidden) .jrbody');
  await page.selectOption('#jrScope', 'all');
  await page.waitForFunction(() => (window.APP.S.journal || []).length === 150 && document.querySelectorAll('#journal .jrtable tbody tr').length > 0);
  const first = await page.locator('#journal .jrtable tbody tr').count();
  assert.ok(first >= 60 && first < 150, `the first rows only: ${first}`);
  // the newest first, as before
  assert.match(await page.textContent('#journal .jrtable tbody tr:first-child'), /1\.08149/);
  // each scroll to the end brings the next piece
  for (let n = first; n < 150; n = await page.locator('#journal .jrtable tbody tr').count()) {
    await page.evaluate(() => { const b = document.getElementById('journalBody'); b.scrollTop = b.scrollHeight; });
    await page.waitForFunction((had) => document.querySelectorAll('#journal .jrtable tbody tr').length > had, n);
  }
  assert.equal(await page.locator('#journal .jrtable tbody tr').count(), 150);
  assert.match(await page.textContent('#journal .jrtable tbody tr:last-child'), /1\.08000/);
  assert.deepEqual(errors, []);
  await context.close();
});

// Saved trades past the program's bound: the window says the newest it answered are the ones
// counted and how many older ones were left out, in both languages; nothing said without any.
test('every session past the program\'s bound says how many older trades were left out', opts, async () => {
  const trades = Array.from({ length: 4 }, (_, i) => ({ symbol: 'EURUSD', side: 1, lots: 0.1, open: 108000, close: 108010, openTime: 1700000000 + 600 * i, closeTime: 1700000300 + 600 * i, profit: 1, ticket: i + 1, run: 'r', session: 'big run' }));
  const cases = [
    { code: 'en', left: 17776, want: 'Only the newest 4 saved trades are counted here; 17776 older ones are left out.' },
    { code: 'en', left: 1, want: 'Only the newest 4 saved trades are counted here; 1 older one is left out.' },
    { code: 'fa', left: 17776, want: 'این‌جا فقط چهار معامله‌ی ذخیره‌شده‌ی آخر حساب شدن؛ هفده هزار و هفتصد و هفتاد و شش معامله‌ی قدیمی‌تر کنار گذاشته شدن.' },
    { code: 'en', left: 0, want: null },
  ];
  try {
    for (const c of cases) {
      const { page, errors, context } = await openPage(c.code);
      await page.route('**/api/journal', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ trades, sessions: 2, unreadable: 0, left: c.left }) }));
      await page.click('#btnJournal');
      await page.waitForSelector('#journal:not(.hidden) .jrbody');
      await page.selectOption('#jrScope', 'all');
      await page.waitForFunction(() => (window.APP.S.journal || []).length === 4 && document.querySelector('#journal .jrtable tbody tr'));
      const said = await page.evaluate(() => document.querySelector('#journal .jrnet .jrleft')?.textContent ?? null);
      assert.equal(said, c.want, `${c.code}, ${c.left} left out`);
      if (SHOTS && c.left > 1) await page.screenshot({ path: join(SHOTS, `journal-left-${c.code}.png`) });
      // this session alone has nothing left out
      const every = await page.textContent('#journal .jrlabel');
      await page.selectOption('#jrScope', 'now');
      await page.waitForFunction((was) => document.querySelector('#journal .jrlabel')?.textContent !== was, every);
      assert.equal(await page.locator('#journal .jrleft').count(), 0);
      assert.deepEqual(errors, []);
      await context.close();
    }
  } finally {
    await language('en');
  }
});

test('an answer that comes after a newer request is dropped', opts, async () => {
  const { page, errors, context } = await openPage('en');
  await trades(page);
  await page.click('#btnJournal');
  await page.waitForSelector('#journal:not(.hidden) .jrtable');
  // hold the server's journal back, change the scope twice quickly: the older answer must not win
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/api/journal', async (route) => { await held; await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ trades: [{ symbol: 'OLD', side: 1, lots: 1, open: 1, close: 2, openTime: 1, closeTime: 2, profit: 1, session: 'x' }], sessions: 1, unreadable: 0 }) }); });
  await page.selectOption('#jrScope', 'all');
  await page.selectOption('#jrScope', 'now');
  await page.waitForFunction(() => document.querySelectorAll('#journal .jrtable tbody tr').length === 5);
  release();
  await page.waitForTimeout(0);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.equal(await page.locator('#journal .jrtable tbody tr').count(), 5);
  assert.ok(!(await page.textContent('#journal .jrtable')).includes('OLD'));
  // a server that cannot read the journal: back to this session, with its notice
  await page.unroute('**/api/journal');
  await page.route('**/api/journal', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"no"}' }));
  await page.selectOption('#jrScope', 'all');
  await page.waitForFunction(() => document.getElementById('jrScope').value === 'now' && /could not be read just now/.test(document.getElementById('toast')?.textContent || ''));
  assert.deepEqual(errors, []);
  await context.close();
});

// The program busy with other large answers: "Every session" says the program's sentence, asks again
// after the wait it names and draws every saved session, not this session alone.
test('every session, the program busy at first: its sentence said, asked again, the saved runs drawn', opts, async () => {
  const { page, errors, context } = await openPage('en');
  await trades(page);
  await page.evaluate(async () => {
    const { S } = window.APP;
    const { api } = await import('./data.js');
    await api.saveSession('busy journal run', { account: S.acc.serialise(), symbol: S.inst.symbol, now: S.now, startedAt: S.startedAt });
  });
  await page.click('#btnJournal');
  await page.waitForSelector('#journal:not(.hidden) .jrtable');
  let refused = 0;
  await page.route('**/api/journal', (route) => {
    if (refused >= 2) return route.continue();
    refused++;
    return route.fulfill({ status: 503, headers: { 'Retry-After': '1', 'Cache-Control': 'no-store' }, contentType: 'application/json; charset=utf-8', body: JSON.stringify({ error: BUSY }) });
  });
  await page.selectOption('#jrScope', 'all');
  await page.waitForFunction((said) => (document.getElementById('toast')?.textContent || '').includes(said), BUSY);
  await page.waitForFunction(() => /saved session/.test(document.querySelector('#journal .jrcap')?.textContent || ''), null, { timeout: 30000 });
  assert.equal(refused, 2);
  assert.equal(await page.inputValue('#jrScope'), 'all');
  assert.equal(await page.textContent('#journal .jrnet .jrlabel'), 'Result of every saved session');
  assert.equal(await page.locator('#journal .jrtable tbody tr').count(), 5);
  assert.doesNotMatch(await page.textContent('#toast'), /could not be read just now/);
  // told busy at every try, it falls back to this session once the tries are spent
  await page.selectOption('#jrScope', 'now');
  await page.unroute('**/api/journal');
  let told = 0;
  await page.route('**/api/journal', (route) => { told++; return route.fulfill({ status: 503, headers: { 'Retry-After': '0' }, contentType: 'application/json; charset=utf-8', body: JSON.stringify({ error: BUSY }) }); });
  await page.selectOption('#jrScope', 'all');
  await page.waitForFunction(() => document.getElementById('jrScope').value === 'now' && /could not be read just now/.test(document.getElementById('toast')?.textContent || ''), null, { timeout: 30000 });
  assert.equal(told, await page.evaluate(async () => (await import('./data.js')).BUSY_TRIES));
  await fetch(prog.base + '/api/sessions/' + encodeURIComponent('busy journal run'), { method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: '{}' });
  assert.deepEqual(errors, []);
  await context.close();
});

// A journal of 200000 rows: a press on a filter or a tab gives the page its turn before the window
// is drawn again, and what it draws is what the positions of the filtered rows give.
test('with 200000 rows, a filter or a tab press lets the page answer before it draws, and draws the positions\' figures', opts, async () => {
  const { page, errors, context } = await openPage('en');
  await trades(page);
  await page.click('#btnJournal');
  await page.waitForSelector('#journal:not(.hidden) .jrtable');
  const seen = await page.evaluate(async () => {
    const { S } = window.APP;
    const J = await import('./journal.js');
    const journalui = await import('./journalui.js');
    const rows = [];
    for (let i = 0; i < 200000; i++) {
      // every fifth position closed in two parts, one winning and one losing
      const ticket = i % 10 === 1 ? i - 1 : i;
      rows.push({ symbol: S.inst.symbol, side: 1, lots: 0.1, open: 108000, close: 108010, ticket, openTime: 1.6e9 + ticket * 60, closeTime: 1.6e9 + i * 60 + 30, profit: i % 10 === 1 ? -4 : ((i * 7919) % 200 - 97) / 10, tag: ['Breakout', 'Pullback', '', 'Fade'][i % 4], comment: i % 10 === 0 ? 'partial' : '', session: 'this one', startBalance: 10000 });
    }
    S.journal = rows;
    journalui.drawBody();
    const drawnSince = (was) => document.querySelector('#journal .jrpane') !== was;
    const press = async (what) => {
      const was = document.querySelector('#journal .jrpane');
      document.querySelector(what).click();
      const inPress = drawnSince(was);
      await new Promise((r) => setTimeout(r, 0));
      const atFirstTurn = drawnSince(was);
      await new Promise((resolve) => { const look = () => (drawnSince(was) ? resolve() : setTimeout(look, 5)); look(); });
      return { inPress, atFirstTurn };
    };
    const wins = await press('#jrResult [data-v="win"]');
    const ps = J.positions(journalui.applyJrFilter(rows));
    const count = document.querySelector('#journal [data-tab="trades"] small').textContent;
    const rate = document.querySelector('#journal .jrfig small').textContent;
    const tags = await press('#journal [data-tab="tags"]');
    const groups = J.groupBy(ps.filter((p) => String(p.tag || '') !== ''), 'tag').map((g) => g.name);
    const shown = [...document.querySelectorAll('#journal .jrtag bdi')].map((b) => b.textContent);
    return { wins, tags, count, want: String(ps.length), rate, groups, shown };
  });
  assert.deepEqual(seen.wins, { inPress: false, atFirstTurn: false }, 'the press on "Wins" is drawn after the page has answered');
  assert.deepEqual(seen.tags, { inPress: false, atFirstTurn: false }, 'the press on "Tags" is drawn after the page has answered');
  assert.equal(seen.count, seen.want);
  assert.equal(seen.rate, `${seen.want} of ${seen.want}`);
  assert.deepEqual(seen.shown, seen.groups);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the journal in Persian', opts, async () => {
  const { page, errors, context } = await openPage('fa');
  await trades(page);
  await page.click('#btnJournal');
  await page.waitForSelector('#journal:not(.hidden) .jrtable');
  assert.equal(await page.textContent('#journal .jrnet .jrlabel'), 'نتیجه‌ی این دوره');
  assert.equal(await page.locator('#journal img').count(), 0);
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'journal-fa.png') });
  await page.click('#journal [data-tab="calendar"]');
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'journal-calendar-fa.png') });
  assert.deepEqual(errors, []);
  await context.close();
});

// The top card follows the filter, so its label says so; a loss that rounds to 0.00R shows no sign.
test('the filtered result says it is filtered, and a loss too small to show reads 0.00R, in both languages', opts, async () => {
  const words = {
    en: { mine: 'Result of this session', filtered: 'Result of this session, filtered', all: 'Result of every saved session, filtered', r: '0.00' },
    fa: { mine: 'نتیجه‌ی این دوره', filtered: 'نتیجه‌ی این دوره، با فیلتر', all: 'نتیجه‌ی همه‌ی دوره‌های ذخیره‌شده، با فیلتر', r: '۰.۰۰' },
  };
  for (const code of ['en', 'fa']) {
    const { page, errors, context } = await openPage(code);
    await trades(page);
    const tiny = await page.evaluate(() => {
      const p = window.APP.S.acc.closed[0];
      p.close = p.open - p.side; // one point against it, with a wide stop
      p.risk = 10000;
      p.note = 'tiny';
      return p.ticket;
    });
    await page.click('#btnJournal');
    await page.waitForSelector('#journal:not(.hidden) .jrtable');
    const label = () => page.textContent('#journal .jrnet .jrlabel');
    assert.equal(await label(), words[code].mine);
    await page.click('#jrResult [data-v="win"]');
    await page.waitForFunction((w) => document.querySelector('#journal .jrnet .jrlabel')?.textContent === w, words[code].filtered);
    await page.click('#jrResult [data-v="all"]');
    await page.waitForFunction((w) => document.querySelector('#journal .jrnet .jrlabel')?.textContent === w, words[code].mine);
    await page.selectOption('#jrTag', 'Breakout');
    await page.waitForFunction((w) => document.querySelector('#journal .jrnet .jrlabel')?.textContent === w, words[code].filtered);
    await page.selectOption('#jrTag', '');
    await page.click(`#journal .jrtable tbody tr:last-child`);
    await page.waitForSelector('#journal .jrdetail .jrfact');
    const r = await page.$$eval('#journal .jrdetail .jrfact', (all) => all.map((f) => [f.querySelector('span').textContent, f.querySelector('b').textContent]));
    const rm = r.find(([k]) => /R multiple|R⁩/.test(k));
    assert.ok(rm, JSON.stringify(r) + ' ' + tiny);
    assert.equal(rm[1].replace(/[\u2066-\u2069]/g, ''), words[code].r);
    // alone under the filter, its expectancy is the same figure, unsigned
    await page.fill('#jrText', 'tiny');
    await page.waitForFunction(() => document.querySelectorAll('#journal .jrtable tbody tr').length === 1);
    const ex = await page.$$eval('#journal .jrfig', (all) => all.map((f) => [f.querySelector('span').textContent, f.querySelector('b').textContent]));
    assert.equal(ex[2][1].replace(/[\u2066-\u2069]/g, ''), words[code].r + 'R', JSON.stringify(ex));
    if (SHOTS) await page.screenshot({ path: join(SHOTS, `journal-tiny-r-${code}.png`) });
    await page.fill('#jrText', '');
    await page.selectOption('#jrScope', 'all');
    await page.click('#jrResult [data-v="win"]');
    await page.waitForFunction((w) => document.querySelector('#journal .jrnet .jrlabel')?.textContent === w, words[code].all);
    if (SHOTS) await page.screenshot({ path: join(SHOTS, `journal-filtered-${code}.png`) });
    await page.click('#jrResult [data-v="all"]');
    assert.deepEqual(errors, []);
    await context.close();
  }
});

// Tags are cut at whole characters: a face at the limit is kept whole or left out, never halved.
test('a tag with a face at its limit comes back whole, from a saved run and from the page', opts, async () => {
  const { page, errors, context } = await openPage('en');
  await trades(page);
  const face = '\u{1F600}';
  const run = await page.evaluate(async (long) => {
    const data = (await import('./sessions.js')).snapshot();
    data.account.closed[0].tag = long;
    return data;
  }, 't'.repeat(199) + face + 'more');
  const res = await fetch(prog.base + '/api/sessions', {
    method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' },
    body: JSON.stringify({ name: 'a long tag', data: run }),
  });
  assert.ok(res.ok);
  // the page cuts its own tags (24 characters) the same way
  const mine = await page.evaluate((tag) => {
    const { S, trading } = window.APP;
    const p = S.acc.closed[1];
    trading.setTag(p.ticket, tag);
    trading.render();
    return p.tag;
  }, 'x'.repeat(23) + face + 'z');
  assert.equal(mine, 'x'.repeat(23) + face);
  await page.click('#btnJournal');
  await page.waitForSelector('#journal:not(.hidden) .jrtable');
  await page.selectOption('#jrScope', 'all');
  await page.waitForFunction(() => /saved session/.test(document.querySelector('#journal .jrlabel')?.textContent || ''));
  const tags = await page.evaluate(async () => {
    const { api } = await import('./data.js');
    return (await api.journal()).trades.map((r) => r.tag || '').filter((tag) => tag.length > 100);
  });
  assert.deepEqual(tags, ['t'.repeat(199) + face], 'the 200th character is the whole face');
  const shown = await page.textContent('#journal .jrtable');
  assert.ok(shown.includes('x'.repeat(23) + face), 'the table shows the page\'s tag with the whole face');
  assert.ok(!/[\ud800-\udbff](?![\udc00-\udfff])/.test(shown), 'no half pair anywhere in the table');
  await fetch(prog.base + '/api/sessions/' + encodeURIComponent('a long tag'), { method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: '{}' });
  assert.deepEqual(errors, []);
  await context.close();
});

async function analysis(page, code) {
  await page.click('#btnAnalysis');
  await page.waitForSelector('#analysis:not(.hidden) #anScope');
  await page.selectOption('#anScope', 'now');
  await page.waitForSelector('#anTop .antop');
  // the tag of markup stays text in the tag choice and everywhere else
  assert.equal(await page.locator('#analysis img').count(), 0);
  assert.equal(await page.locator('#analysis .andial').count(), 4);
  assert.equal(await page.locator('#analysis .anradar .anpt').count(), 6);
  if (SHOTS) await page.screenshot({ path: join(SHOTS, `analysis-${code}.png`) });
  await page.click('#anLuck');
  await page.waitForSelector('#anOut #jrFan');
  await page.click('#anRules');
  await page.waitForSelector('#anOut .tagtable');
  if (SHOTS) await page.screenshot({ path: join(SHOTS, `analysis-rules-${code}.png`) });
  await page.click('#anWhatIf');
  await page.waitForSelector('#anOut .tagtable, #anOut .nothing');
}

test('the analysis window: the reading, luck and the rules broken, in both languages', opts, async () => {
  for (const code of ['en', 'fa']) {
    const { page, errors, context } = await openPage(code);
    await trades(page);
    await analysis(page, code);
    if (code === 'en') {
      assert.match(await page.textContent('#anScopeSay'), /^5 trades across this session\.$/);
      assert.match(await page.textContent('#anOut'), /needs trades that had a stop/);
    }
    // the sections of cards; one folded stays folded when the window opens again
    for (const id of ['lately', 'risk', 'behaviour', 'quality', 'breakdowns', 'whatif', 'figures']) assert.equal(await page.locator(`#anSec-${id}`).count(), 1, id);
    assert.equal(await page.locator('#analysis img').count(), 0);
    await page.locator('#anSec-behaviour').scrollIntoViewIfNeeded();
    if (SHOTS) await page.screenshot({ path: join(SHOTS, `analysis-cards-${code}.png`) });
    await page.click('#anSec-risk .anfold');
    assert.equal(await page.getAttribute('#anSec-risk .anfold', 'aria-expanded'), 'false');
    await page.click('#analysis .x');
    await page.click('#btnAnalysis');
    await page.waitForSelector('#analysis:not(.hidden) #anSec-risk.folded');
    // the rail's key unfolds its section, scrolls the deck to it and is lit alone
    await page.click('#analysis .ank[data-ansec="risk"]');
    await page.waitForSelector('#anSec-risk:not(.folded)');
    await page.waitForFunction(() => {
      const d = document.querySelector('#analysis .andeck'), sec = document.getElementById('anSec-risk');
      return Math.abs(d.scrollTop - (sec.offsetTop - 8)) < 2 && [...document.querySelectorAll('#analysis .ank.on')].map((k) => k.dataset.ansec).join() === 'risk';
    });
    assert.equal(await page.locator('#analysis .ank[data-ansec="now"].hidden').count(), 1);
    if (SHOTS) await page.screenshot({ path: join(SHOTS, `analysis-rail-${code}.png`) });
    assert.deepEqual(errors, []);
    await context.close();
  }
});

// A MetaTrader 4 statement made from its columns: two closed trades, and an open one to skip.
const STATEMENT = (n) => `<html><body><table><tr><td colspan=13>Closed Transactions:</td></tr>
${Array.from({ length: n }, (_, i) => `<tr><td>${100 + i}</td><td>2024.01.0${2 + i} 09:00</td><td>${i % 2 ? 'sell' : 'buy'}</td><td>1.00</td><td>eurusd</td><td>1.10000</td><td>1.09900</td><td>0</td><td>2024.01.0${2 + i} 10:30</td><td>1.10200</td><td>-7.00</td><td>0.00</td><td>0.00</td><td>${i % 2 ? '-200.00' : '200.00'}</td></tr>`).join('\n')}
<tr><td colspan=10>Open Trades:</td></tr><tr><td>9</td><td>2024.01.05 09:00</td><td>buy</td><td>1</td><td>eurusd</td><td>1.1</td><td>0</td><td>0</td><td>2024.01.05 09:30</td><td>1.1</td><td>0</td><td>0</td><td>0</td><td>7</td></tr></table></body></html>`;

test('a statement imported into a scope of its own, and the report downloaded', opts, async () => {
  const { page, errors, context } = await openPage('en');
  await page.click('#btnJournal');
  await page.waitForSelector('#journal:not(.hidden) .jrtabs');
  const pick = async (text) => {
    await page.click('#jrMore');
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#jrMenu [data-act="import"]')]);
    await chooser.setFiles({ name: 'statement.htm', mimeType: 'text/html', buffer: Buffer.from(text) });
  };
  await pick('<html>nothing</html>');
  await page.waitForFunction(() => /No closed trades found in that file/.test(document.getElementById('toast')?.textContent || ''));
  await pick(STATEMENT(2));
  await page.waitForFunction(() => document.getElementById('jrScope').value === 'imported' && document.querySelectorAll('#journal .jrtable tbody tr').length === 2);
  await pick(STATEMENT(3));
  await page.waitForFunction(() => document.querySelectorAll('#journal .jrtable tbody tr').length === 3);
  assert.deepEqual(await page.$$eval('#jrScope option[value="imported"]', (o) => o.map((x) => x.textContent)), ['Imported statement (3 trades)']);
  // statement rows show UTC times and prices as read, and no clock name after the entry time
  assert.equal((await page.textContent('#journal .jrtable th')).trim(), 'Entry time');
  assert.match(await page.textContent('#journal .jrtable tbody tr'), /2024-01-04 09:00/);
  assert.match(await page.textContent('#journal .jrtable tbody tr'), /1\.10000 → 1\.10200/);
  await page.click('#jrMore');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#jrMenu [data-act="report"]')]);
  assert.match(download.suggestedFilename(), /^practice-report-\d{4}-\d\d-\d\d\.html$/);
  const { readFileSync } = await import('node:fs');
  const html = readFileSync(await download.path(), 'utf8');
  assert.match(html, /<h1>Practice report<\/h1>/);
  assert.match(html, /the per cent is of 10,000\./);
  assert.equal((html.match(/<tr><td>2024-01-0/g) || []).length, 3);
  assert.match(await page.textContent('#toast'), /^Saved to your browser's downloads as \u2066practice-report-\d{4}-\d\d-\d\d\.html\u2069\.$/);
  assert.deepEqual(errors, []);
  await context.close();
});

for (const code of ['en', 'fa']) {
  test(`in the native window the report is written into the Downloads folder and the toast says where (${code})`, opts, async () => {
    const { page, errors, context } = await openPage(code, { native: true });
    await trades(page);
    await page.click('#btnJournal');
    await page.waitForSelector('#journal:not(.hidden) .jrtabs');
    await page.click('#jrMore');
    await page.click('#jrMenu [data-act="report"]');
    await page.waitForFunction(() => /practice-report-/.test(document.getElementById('toast')?.textContent || ''));
    const said = await page.textContent('#toast');
    const m = (code === 'en' ? /^Saved in \u2066(.+)\u2069\.$/ : /^توی \u2066(.+)\u2069 ذخیره شد\.$/).exec(said);
    assert.ok(m, said);
    assert.match(m[1], /^\/.+\/practice-report-\d{4}-\d\d-\d\d( \(\d+\))?\.html$/);
    const { readFileSync } = await import('node:fs');
    assert.match(readFileSync(m[1], 'utf8'), /<h1>(Practice report|.+)<\/h1>/);
    if (SHOTS) await page.screenshot({ path: join(SHOTS, `journal-report-native-${code}.png`) });
    assert.deepEqual(errors, []);
    await context.close();
  });
}

// Text squeezed into a narrow column wraps nearly a word a line: find every block of words in the
// analysis window that does, at the window's own default size.
function squeezedText() {
  const out = [];
  const deck = document.querySelector('#analysis .andeck');
  for (const el of deck.querySelectorAll('*')) {
    const own = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join(' ').trim();
    const words = own.split(/\s+/).filter((w) => /\p{L}/u.test(w));
    if (words.length < 4) continue;
    const box = el.getBoundingClientRect();
    if (!box.width || !box.height) continue;
    const line = parseFloat(getComputedStyle(el).lineHeight) || parseFloat(getComputedStyle(el).fontSize) * 1.3;
    const lines = Math.round(box.height / line);
    if (lines >= 3 && lines > words.length * 0.5) out.push(`${el.className || el.tagName}: ${Math.round(box.width)}px, ${lines} lines for ${words.length} words: ${own.slice(0, 60)}`);
  }
  return out;
}

test('every analysis card reads at the window\'s default size, 1024 to 1920 wide', opts, async () => {
  for (const code of ['en', 'fa']) {
    const { page, errors, context } = await openPage(code);
    await trades(page);
    for (const [width, height] of [[1024, 700], [1280, 800], [1440, 900], [1920, 1080]]) {
      await page.setViewportSize({ width, height });
      await page.evaluate(() => { document.getElementById('clockCard')?.remove(); });
      await page.click('#btnAnalysis');
      await page.waitForSelector('#analysis:not(.hidden) #anScope');
      await page.selectOption('#anScope', 'now');
      await page.waitForSelector('#anTop .antop');
      const deck = await page.evaluate(() => document.querySelector('#analysis .andeck').scrollHeight);
      const squeezed = [];
      for (let y = 0; y < deck; y += 400) {
        squeezed.push(...await page.evaluate(squeezedText));
        await page.evaluate((top) => { document.querySelector('#analysis .andeck').scrollTop = top; }, y + 400);
      }
      await page.evaluate(() => { document.querySelector('#analysis .andeck').scrollTop = 0; });
      if (SHOTS) await page.screenshot({ path: join(SHOTS, `analysis-${width}-${code}.png`) });
      assert.deepEqual([...new Set(squeezed)], [], `${code} at ${width}`);
      await page.click('#analysis .x');
    }
    assert.deepEqual(errors, []);
    await context.close();
  }
});
