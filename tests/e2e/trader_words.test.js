// What a trader meets on the page, in English and Persian, against the built program over a seeded
// store: the rail's buttons say what their windows hold; the analysis names its own groups in the
// page's language, keeps what the person typed, and keeps a signed figure whole; the lab's strategy
// choice reads whole; a web deployment that moved on offers a reload; at 1024x640 an open trade's
// close button stays in view; the real-quotes switch stays off for a market without ticks; and the
// analysis draws every mark. Pictures go to PELORIN_SHOTS when it is set.
import test from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed } from './seed.mjs';
import { openChartPage } from './open_page.mjs';

const prog = await start({ seed, config: { language: 'en', theme: 'dark' } });
let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); });
const opts = { skip: prog.skip };
const SHOTS = process.env.PELORIN_SHOTS || '';
const shot = async (locator, name) => { if (SHOTS) await locator.screenshot({ path: join(SHOTS, name + '.png') }); };


// Five closed trades (the fourth and fifth lose) and one open.
async function trades(page) {
  await page.evaluate(async () => {
    document.getElementById('clockCard')?.remove();
    document.getElementById('jrSetup')?.remove();
    const { S, clock, trading } = window.APP;
    await clock.seek(S.inst.first + 4 * 86400);
    const acc = S.acc;
    for (let i = 0; i < 5; i++) {
      const p = acc.market(i % 2 ? -1 : 1, 0.3);
      for (let k = 0; k < 3 + i; k++) await clock.stepCandle();
      trading.closeOne(p.ticket);
    }
    acc.market(1, 0.3);
    await clock.stepCandle();
    trading.render();
  });
}

const RAIL = {
  btnJournal: ['Every trade you have taken, the plain record', 'همه‌ی معامله‌هایی که انجام دادی، کارنامه‌ی ساده'],
  btnAnalysis: ['What the record means — statistics, luck, what a different exit would have done', 'معنی کارنامه‌ت — آمار، شانس، و اینکه یه خروج دیگه چی می‌شد'],
  btnSessions: ['Keep this moment, to come back to', 'این لحظه رو نگه دار، که بعداً برگردی سراغش'],
};

for (const lang of ['en', 'fa']) {
  test(`${lang}: the rail's titles, the analysis groups and the lab's strategy`, opts, async () => {
    const { ctx, page, errors } = await openChartPage(prog, browser, { lang, width: 1440, height: 900 });
    try {
      const titles = await page.evaluate((ids) => Object.fromEntries(ids.map((id) => [id, document.getElementById(id).title])), Object.keys(RAIL));
      for (const [id, [en, fa]] of Object.entries(RAIL)) assert.equal(titles[id], lang === 'fa' ? fa : en, id);

      await trades(page);
      await shot(page.locator('#side'), `words-pane-${lang}`);

      // the analysis: session, side and holding time in the page's language, nets kept whole
      await page.click('#btnAnalysis');
      await page.waitForSelector('#analysis:not(.hidden) #anSec-breakdowns');
      const bd = await page.evaluate(() => {
        const sec = document.getElementById('anSec-breakdowns');
        sec.classList.remove('folded');
        sec.scrollIntoView();
        const names = [...sec.querySelectorAll('table.tagtable tr td:first-child')].map((td) => td.textContent);
        const nets = [...sec.querySelectorAll('table.tagtable tr td:nth-child(4)')].map((td) => td.textContent);
        return { names, nets };
      });
      const english = ['Long', 'Short', 'Asia (0–7)', 'London (7–12)', 'Scalp (<15m)', 'Intraday (<4h)'];
      if (lang === 'fa') assert.deepEqual(bd.names.filter((n) => english.includes(n)), [], 'no group the analysis names stays in English');
      else assert.ok(bd.names.includes('Long') && bd.names.includes('Short'), JSON.stringify(bd.names));
      const lost = bd.nets.filter((n) => /-/.test(n));
      assert.ok(lost.length > 0, JSON.stringify(bd.nets));
      if (lang === 'fa') for (const n of lost) assert.match(n, /^\u2066-[\u06f0-\u06f9,.]+\u2069$/, 'a net loss in an isolate: ' + JSON.stringify(n));
      await shot(page.locator('#analysis .sheet'), `words-analysis-${lang}`);
      await page.evaluate(() => window.APP.closeModals());

      // the lab: the strategy's name is not cut
      await page.click('#btnLab');
      await page.waitForSelector('#lab:not(.hidden) #labStrat');
      const strat = await page.evaluate(() => { const s = document.getElementById('labStrat'); return { scroll: s.scrollWidth, client: s.clientWidth, width: s.getBoundingClientRect().width, side: s.closest('.lab-side').getBoundingClientRect().width }; });
      assert.ok(strat.width >= strat.side * 0.8, 'the strategy choice spans its column: ' + JSON.stringify(strat));
      await shot(page.locator('#lab .sheet'), `words-lab-${lang}`);
      assert.deepEqual(errors, []);
    } finally {
      await ctx.close();
    }
  });
}

test('a web deployment that moved on offers a reload once, and Later puts it away', opts, async () => {
  for (const lang of ['en', 'fa']) {
    await fetch(prog.base + '/api/config', { method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: JSON.stringify({ language: lang }) });
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await ctx.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.addInitScript(() => { window.PELORIN_WEB = true; localStorage.setItem('chart.tz.told.v1', '1'); });
    try {
      await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
      await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: 30000 });
      const look = () => page.evaluate(async () => (await import(new URL('update.js', document.baseURI).href)).lookForDeploy());
      // the same copy: nothing offered
      assert.equal(await look(), false);
      assert.equal(await page.locator('#deployMoved').count(), 0);
      // the deployment answers a newer version from now on
      await page.route('**/api/config', async (route) => {
        if (route.request().method() !== 'GET') return route.continue();
        const res = await route.fetch();
        const cfg = await res.json();
        await route.fulfill({ response: res, json: { ...cfg, version: '99.0.0' } });
      });
      assert.equal(await look(), true);
      const bar = page.locator('#deployMoved');
      await bar.waitFor({ state: 'visible' });
      const said = await bar.textContent();
      assert.ok(said.includes(lang === 'fa' ? 'نسخه‌ی تازه‌ی پلورین اومده' : 'A new version of Pelorin is out. Reload the page to use it.'), said);
      const box = await bar.boundingBox();
      assert.ok(box.y < 40 && Math.abs(box.x + box.width / 2 - 640) < 4, 'at the top, centred: ' + JSON.stringify(box));
      await shot(page, `words-deploy-${lang}`);
      assert.equal(await look(), false, 'offered once');
      await bar.locator('[data-do="later"]').click();
      assert.equal(await page.locator('#deployMoved').count(), 0);
      assert.equal(await look(), false, 'Later is not asked again');
      assert.deepEqual(errors, []);
    } finally {
      await ctx.close();
    }
  }
});


// At 1024 by 640 the open trades' table is wider than the dock: each row's buttons stay in view.
test('at 1024×640 the open trades keep their close button in view, in both languages', opts, async () => {
  for (const lang of ['en', 'fa']) {
    const { ctx, page, errors } = await openChartPage(prog, browser, { lang, width: 1024, height: 640 });
    try {
      await page.evaluate(async () => {
        document.getElementById('clockCard')?.remove();
        const { S, clock, trading } = window.APP;
        S.acc.market(1, 0.3, 200, 400);
        S.acc.market(-1, 0.2);
        await clock.stepCandle();
        trading.render();
      });
      const boxes = await page.evaluate(() => {
        const body = document.getElementById('dockBody');
        const b = body.getBoundingClientRect();
        const inner = { left: b.left + body.clientLeft, right: b.left + body.clientLeft + body.clientWidth };
        return { wide: body.scrollWidth > body.clientWidth, inner, x: [...body.querySelectorAll('[data-act="close"]')].map((x) => { const r = x.getBoundingClientRect(); return { left: r.left, right: r.right }; }) };
      });
      assert.equal(boxes.x.length, 2);
      for (const x of boxes.x) assert.ok(x.left >= boxes.inner.left - 0.5 && x.right <= boxes.inner.right + 0.5, lang + ': ✕ inside the visible dock ' + JSON.stringify(boxes));
      await shot(page, `words-dock1024-${lang}`);
      // the one on screen closes its trade
      const before = await page.evaluate(() => window.APP.S.acc.open.length);
      await page.locator('#dockBody [data-act="close"]').first().click();
      await page.waitForFunction((n) => window.APP.S.acc.open.length === n - 1, before);
      assert.deepEqual(errors, []);
    } finally {
      await ctx.close();
    }
  }
});

test('the real-quotes switch cannot be turned on for a market with no tick source', opts, async () => {
  const { ctx, page, errors } = await openChartPage(prog, browser, { lang: 'en' });
  try {
    await page.evaluate(() => { const i = window.APP.S.inst; i.ticks_from = null; i.tick_year = 0; });
    await page.click('#btnSettings');
    await page.waitForSelector('#settings:not(.hidden) #stTicks');
    const sw = await page.evaluate(() => { const x = document.getElementById('stTicks'); return { disabled: x.disabled, checked: x.checked, line: document.querySelector('.st-tickline').textContent }; });
    assert.equal(sw.disabled, true);
    assert.equal(sw.checked, false);
    assert.match(sw.line, /has no tick source/);
    await page.locator('#stTicks').click({ force: true });
    assert.equal(await page.evaluate(() => window.APP.S.useTicks === true), false, 'a press does not turn it on');
    await shot(page.locator('#settings .sheet'), 'words-ticks-off-en');
    assert.deepEqual(errors, []);
  } finally {
    await ctx.close();
  }
});

// The analysis rail's keys and the cards' marks are pictures from a font: each one is drawn, not a
// blank and not the box of a character no font has.
test('the analysis rail and its cards draw every mark', opts, async () => {
  const { ctx, page, errors } = await openChartPage(prog, browser, { lang: 'en' });
  try {
    await trades(page);
    await page.click('#btnAnalysis');
    await page.waitForSelector('#analysis:not(.hidden) .anrail');
    const blank = await page.evaluate(() => {
      const marks = [...document.querySelectorAll('#analysis .anrail .ank, #analysis .anico')].map((el) => ({ text: el.textContent.trim(), font: getComputedStyle(el).font })).filter((m) => m.text);
      const c = document.createElement('canvas');
      c.width = 48; c.height = 48;
      const g = c.getContext('2d', { willReadFrequently: true });
      const drawn = (text, font) => { g.clearRect(0, 0, 48, 48); g.font = font.replace(/\d+(\.\d+)?px/, '32px'); g.textBaseline = 'middle'; g.fillStyle = '#888'; g.fillText(text, 4, 24); return Array.from(g.getImageData(0, 0, 48, 48).data).join(','); };
      const out = [];
      for (const m of marks) {
        const own = drawn(m.text, m.font);
        const none = drawn('\u{10FFFD}', m.font);
        const empty = drawn('', m.font);
        if (own === none || own === empty) out.push(m.text);
      }
      // the check itself: a character no font draws is found blank
      const control = drawn('\u{E000}', marks[0].font) === drawn('\u{10FFFD}', marks[0].font);
      return { count: marks.length, blank: [...new Set(out)], control };
    });
    assert.ok(blank.count >= 8, JSON.stringify(blank));
    assert.equal(blank.control, true, 'a character no font has reads as blank');
    assert.deepEqual(blank.blank, [], 'marks drawn as blanks');
    await shot(page.locator('#analysis .sheet'), 'words-analysis-marks-en');
    assert.deepEqual(errors, []);
  } finally {
    await ctx.close();
  }
});
