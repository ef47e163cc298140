// The page's windows and figures as a trader meets them, against the built program over a seeded
// store: every button and list of every window in the page's own look, Play turning to Pause, the
// drawing rail following the tool in hand, nothing scrolling the page at small sizes with the open
// trades in sight, the picker asking again what is held, and Persian rows mirrored with their
// figures kept in order.
import test from 'node:test';
import assert from 'node:assert/strict';
import { cpSync, readFileSync, writeFileSync } from 'node:fs';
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

function openPage({ lang = 'en', theme = 'dark', width = 1400, height = 860 } = {}) {
  return openChartPage(prog, browser, { lang, theme, width, height });
}

async function jump(page, date, time) {
  await page.click('#btnJump');
  await page.fill('#jumpDate', date);
  await page.fill('#jumpTime', time);
  await page.click('#jumpGo');
  await page.waitForFunction(() => window.APP.clock.handsBusy() === 0);
}

async function twoTrades(page) {
  await jump(page, '2024-03-19', '09:00');
  await page.fill('#tkSL', '150');
  await page.click('#btnBuy');
  await page.click('#btnSell');
  await page.waitForFunction(() => window.APP.S.acc.open.length === 2);
}

// Closes every window, and the clock card through its own chip so its module lets it go.
const shut = (page) => page.evaluate(() => { window.APP.closeModals(); if (document.getElementById('clockCard')) document.getElementById('clockZone').click(); });

// Every visible button and select inside `selector` that still wears the browser's own look: a
// probe button outside every styled container shows what that look computes to; a select keeps the
// browser's look while its appearance is not none.
function bareControls(page, selector) {
  return page.evaluate((sel) => {
    const probeBox = document.createElement('div');
    probeBox.style.cssText = 'position:fixed;left:-999px;top:0;all:initial';
    const pb = document.createElement('button'); pb.textContent = 'x';
    probeBox.append(pb);
    document.documentElement.appendChild(probeBox);
    const bare = getComputedStyle(pb);
    const look = { bg: bare.backgroundColor, border: bare.borderTopStyle + ' ' + bare.borderTopColor };
    probeBox.remove();
    const out = [];
    for (const root of document.querySelectorAll(sel)) {
      for (const el of root.querySelectorAll('button, select')) {
        if (!el.getClientRects().length || getComputedStyle(el).visibility === 'hidden') continue;
        const cs = getComputedStyle(el);
        const name = el.id || el.className || el.textContent.trim().slice(0, 30);
        if (el.tagName === 'SELECT') {
          if (cs.appearance !== 'none') out.push(`select ${name}`);
        } else if ((cs.backgroundColor === look.bg && cs.borderTopStyle + ' ' + cs.borderTopColor === look.border) || cs.borderTopStyle === 'outset') {
          out.push(`button ${name}`);
        }
      }
    }
    return out;
  }, selector);
}

test('every button and list of every window wears the page\'s look, in both themes and both languages', opts, async () => {
  for (const [lang, theme] of [['en', 'dark'], ['fa', 'light']]) {
    const { ctx, page, errors } = await openPage({ lang, theme });
    await twoTrades(page);
    const windows = [
      ['the jump window', async () => { await page.click('#btnJump'); await page.waitForSelector('#jump:not(.hidden)'); }, '#jump .sheet'],
      ['the clock card', async () => { await page.click('#clockZone'); await page.waitForSelector('#clockCard'); }, '#clockCard'],
      // a prompt of the page's own (the sign-in offer) may take the screen meanwhile: ask again
      ['the modify window', () => page.waitForFunction(() => {
        const m = document.getElementById('modify');
        if (m.classList.contains('hidden')) window.APP.trading.openModify(window.APP.S.acc.open[0].ticket);
        return !m.classList.contains('hidden');
      }, null, { polling: 250, timeout: 60000 }), '#modify .sheet'],
      ['the picker', async () => { await page.click('#symbolBtn'); await page.waitForSelector('#picker:not(.hidden)'); }, '#picker .sheet'],
      ['the account settings', async () => { await page.click('#btnSettings'); await page.waitForSelector('#settings:not(.hidden)'); }, '#settings .sheet'],
      ['the chart settings', async () => { await page.click('#tools [data-tool="__settings"]'); await page.waitForSelector('#chartSettings:not(.hidden)'); }, '#chartSettings .sheet'],
    ];
    const found = [];
    for (const [name, open, sel] of windows) {
      await open();
      await page.waitForTimeout(150);
      for (const b of await bareControls(page, sel)) found.push(`${lang} ${theme}, ${name}: ${b}`);
      await page.keyboard.press('Escape');
      await shut(page);
    }
    // and whatever else a control of the top bar, the rails or the dock opens
    const openers = await page.$$eval('#topbar button, #rail button, #dock .dockhead button', (bs) => bs.filter((b) => b.getClientRects().length && !b.disabled).map((b) => b.id).filter(Boolean));
    for (const id of openers) {
      if (['btnPlay', 'btnStep', 'btnBack', 'btnCloseAll', 'btnCloseWin', 'btnCloseLose', 'dockFull', 'dockToggle'].includes(id)) continue;
      await page.click('#' + id).catch(() => {});
      await page.waitForTimeout(120);
      for (const b of await bareControls(page, '.modal:not(.hidden) .sheet, #clockCard, .topmenu, .card')) found.push(`${lang} ${theme}, after ${id}: ${b}`);
      await page.keyboard.press('Escape');
      await shut(page);
    }
    assert.deepEqual([...new Set(found)], []);
    assert.deepEqual(errors, []);
    await ctx.close();
  }
});

test('the jump window\'s month and year lists and its two buttons stand apart', opts, async () => {
  for (const lang of ['en', 'fa']) {
    const { ctx, page } = await openPage({ lang });
    await page.click('#btnJump');
    await page.waitForSelector('#jump:not(.hidden)');
    const boxes = await page.evaluate(() => Object.fromEntries(['#calMonth', '#calYear', '#jumpGo', '#jumpRandom'].map((s) => { const r = document.querySelector(s).getBoundingClientRect(); return [s, { l: r.left, r: r.right }]; })));
    const apart = (a, b) => a.r <= b.l || b.r <= a.l;
    assert.ok(apart(boxes['#calMonth'], boxes['#calYear']), `${lang}: month and year overlap`);
    const [x, y] = [boxes['#jumpGo'], boxes['#jumpRandom']];
    assert.ok(Math.max(y.l - x.r, x.l - y.r) >= 6, `${lang}: the two buttons touch`);
    // the caret of a list sits at its end, clear of the text, on either side
    const caret = await page.$eval('#calYear', (s) => getComputedStyle(s).backgroundPositionX);
    assert.match(caret, lang === 'fa' ? /^7px$/ : /^calc\(100% - 7px\)$/, `${lang}: the caret is at ${caret}`);
    await ctx.close();
  }
});

test('Play turns to Pause while the replay runs, and the rail follows the tool in hand', opts, async () => {
  const { ctx, page, errors } = await openPage();
  await jump(page, '2024-03-19', '09:00');
  const icons = () => page.evaluate(() => ({ play: getComputedStyle(document.querySelector('#btnPlay .i-play')).display, pause: getComputedStyle(document.querySelector('#btnPlay .i-pause')).display }));
  assert.deepEqual(await icons(), { play: 'block', pause: 'none' });
  await page.click('#btnPlay');
  await page.waitForFunction(() => window.APP.S.playing);
  const playing = await icons();
  assert.equal(playing.play, 'none', 'the play triangle hides while playing');
  assert.notEqual(playing.pause, 'none', 'the pause bars show while playing');
  await page.click('#btnPlay');
  await page.waitForFunction(() => !window.APP.S.playing);
  assert.deepEqual(await icons(), { play: 'block', pause: 'none' });

  await page.evaluate(async () => (await import('/toolbar.js')).pickTool('hline'));
  const lit = () => page.$$eval('#tools .tool.active', (bs) => bs.map((b) => b.dataset.tool || b.dataset.group));
  assert.deepEqual(await lit(), ['lines']);
  const box = await page.$eval('#chart', (c) => { const r = c.getBoundingClientRect(); return { x: r.left + r.width / 3, y: r.top + r.height / 2 }; });
  await page.mouse.click(box.x, box.y);
  await page.waitForFunction(() => window.APP.drawings.tool === 'cursor');
  assert.deepEqual(await lit(), ['cursor'], 'after placing the line the rail shows the cursor');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('from 1024x640 up nothing scrolls the page and the open trades stay in sight', opts, async () => {
  for (const lang of ['en', 'fa']) {
    for (const [width, height] of [[1024, 640], [1280, 720], [1440, 900], [1920, 1080]]) {
      const { ctx, page } = await openPage({ lang, width, height });
      await twoTrades(page);
      const m = await page.evaluate(() => {
        const body = document.getElementById('dockBody').getBoundingClientRect();
        const row = document.querySelector('#dockBody tbody tr')?.getBoundingClientRect();
        const line = document.getElementById('dockLine').getBoundingClientRect();
        // The account pane sheds its parts on a short window rather than letting them run past the column.
        const acc = document.querySelector('.account');
        const side = acc.closest('aside').getBoundingClientRect();
        const cut = [...acc.children].filter((e) => e.getClientRects().length && e.getBoundingClientRect().bottom > Math.min(side.bottom, innerHeight) + 1).map((e) => e.id || e.className);
        return { cut, sh: document.documentElement.scrollHeight, sw: document.documentElement.scrollWidth, ih: innerHeight, iw: innerWidth, body: { t: body.top, b: body.bottom }, row: row && { t: row.top, b: row.bottom }, line: line.height };
      });
      const at = `${lang} ${width}x${height}`;
      assert.ok(m.sh <= m.ih && m.sw <= m.iw, `${at}: the page scrolls (${m.sw}x${m.sh})`);
      assert.ok(m.row, `${at}: no open trade row`);
      assert.ok(m.row.t >= m.body.t - 1 && m.row.b <= Math.min(m.body.b, m.ih) + 1, `${at}: the open trade is out of sight ${JSON.stringify(m)}`);
      assert.ok(m.line < 30, `${at}: the figure line wraps (${m.line} px)`);
      assert.deepEqual(m.cut, [], `${at}: parts of the account pane run past the side column`);
      await ctx.close();
    }
  }
});

test('the picker asks again what is held each time it opens', opts, async () => {
  const { ctx, page, errors } = await openPage();
  const cov = () => page.$eval('#pickList .pickrow[data-sym="GBPUSD"] .cov', (c) => c.textContent).catch(() => null);
  await page.click('#symbolBtn');
  await page.waitForSelector('#picker:not(.hidden)');
  await page.fill('#pickSearch', 'GBPUSD');
  const before = await cov();
  assert.ok(before !== null && !/k bars/.test(before), `GBPUSD holds nothing yet: ${before}`);
  await page.keyboard.press('Escape');
  await shut(page);
  // another program's download lands while the page is open
  cpSync(join(prog.data, 'EURUSD'), join(prog.data, 'GBPUSD'), { recursive: true });
  const meta = JSON.parse(readFileSync(join(prog.data, 'GBPUSD', 'meta.json'), 'utf8'));
  writeFileSync(join(prog.data, 'GBPUSD', 'meta.json'), JSON.stringify({ ...meta, symbol: 'GBPUSD', name: 'British Pound / US Dollar' }, null, 2));
  await page.click('#symbolBtn');
  await page.waitForSelector('#picker:not(.hidden)');
  await page.fill('#pickSearch', 'GBPUSD');
  await page.waitForFunction(() => /k bars/.test(document.querySelector('#pickList .pickrow[data-sym="GBPUSD"] .cov')?.textContent || ''), null, { timeout: 30000 });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('Persian: the ticket and the dock mirrored, figures and dates kept in order', opts, async () => {
  const { ctx, page, errors } = await openPage({ lang: 'fa' });
  await twoTrades(page);
  const row = await page.evaluate(() => {
    const lab = document.querySelector('#tkLots').closest('.fieldrow');
    const x = (el) => el.getBoundingClientRect().left;
    return { label: x(lab.querySelector('span')), field: x(lab.querySelector('.stepper')), unit: x(lab.querySelector('.unit')), minus: x(lab.querySelector('[data-dir="-1"]')), plus: x(lab.querySelector('[data-dir="1"]')) };
  });
  assert.ok(row.label > row.field && row.field > row.unit, `the ticket row reads right to left: ${JSON.stringify(row)}`);
  assert.ok(row.minus < row.plus, 'the stepper keeps minus on the left of plus');
  // Earlier cases press the dock's own controls, and the program keeps its panes and tab: show the open trades.
  if (!(await page.$eval('#rail [data-pane="dock"]', (b) => b.classList.contains('on')))) await page.click('#rail [data-pane="dock"]');
  await page.click('#dock .tab[data-tab="open"]');
  await page.waitForFunction(() => [...document.querySelectorAll('#dock table.grid th')].some((th) => th.getBoundingClientRect().width > 0), null, { timeout: 60000 });
  const cols = await page.$$eval('#dock table.grid th', (ths) => ths.filter((th) => th.getBoundingClientRect().width > 0).slice(0, 2).map((th) => th.getBoundingClientRect().left));
  assert.ok(cols[0] > cols[1], `the first column of the trades stands on the right: ${JSON.stringify(cols)}`);
  // The panel and the modify window paint on the next frame: wait for the figures before reading them.
  await page.waitForFunction(() => /[۰-۹]/.test(document.getElementById('tkRiskLine').textContent), null, { timeout: 60000 }).catch(() => {});
  const risk = await page.textContent('#tkRiskLine');
  assert.match(risk, /[۰-۹]/, `the risk line in Persian digits: ${risk}`);
  assert.doesNotMatch(risk, /[0-9]/);
  await page.evaluate(() => window.APP.trading.openModify(window.APP.S.acc.open[0].ticket));
  await page.waitForFunction(() => /2024/.test(document.getElementById('mdFloat').textContent), null, { timeout: 60000 }).catch(() => {});
  const said = await page.textContent('#mdFloat');
  assert.match(said, /\u2066[^\u2069]*2024-03-19[^\u2069]*\u2069/, `the date keeps its order, in the clock's digits: ${JSON.stringify(said)}`);
  // the caret and the spin buttons stand clear of the digits
  const spin = await page.evaluate(() => {
    const f = document.getElementById('mdSL'), s = f.closest('.numfield').querySelector('.spins');
    const fr = f.getBoundingClientRect(), sr = s.getBoundingClientRect();
    return { spinLeft: sr.left, fieldRight: fr.right, fieldLeft: fr.left, align: getComputedStyle(f).direction };
  });
  assert.ok(spin.spinLeft > (spin.fieldLeft + spin.fieldRight) / 2, `the spin buttons sit at the end of a left-to-right figure: ${JSON.stringify(spin)}`);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('a folded top bar keeps the speed list\'s caret clear of its figure in Persian', opts, async () => {
  const { ctx, page } = await openPage({ lang: 'fa', width: 1024, height: 640 });
  await page.evaluate(() => document.getElementById('topbar').classList.add('fitword'));
  const s = await page.$eval('#speed', (el) => { const cs = getComputedStyle(el); return { pos: cs.backgroundPositionX, padR: parseFloat(cs.paddingRight), padL: parseFloat(cs.paddingLeft) }; });
  const caretRight = !/^\d/.test(s.pos) || s.pos.startsWith('calc');
  assert.ok(caretRight ? s.padR > s.padL : s.padL > s.padR, `the caret sits in the list's padding: ${JSON.stringify(s)}`);
  await ctx.close();
});

test('the web deployment\'s reload offer stays pressable over an open window, in English and Persian', opts, async () => {
  for (const lang of ['en', 'fa']) {
    const { ctx, page, errors } = await openPage({ lang, width: 1024, height: 640 });
    const offer = () => page.evaluate(async () => { const u = await import('./update.js'); return !!u.offerReload(); });
    await page.click('#btnJournal');
    await page.waitForSelector('#journal:not(.hidden)');
    assert.ok(await offer());
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.click('#deployMoved [data-do="later"]', { timeout: 60000 });
    assert.equal(await page.locator('#deployMoved').count(), 0, 'Later takes the offer away');
    assert.ok(await page.isVisible('#journal'), 'the window under the offer stays open');
    assert.ok(await offer());
    const reloaded = page.waitForEvent('framenavigated', { timeout: 60000 });
    await page.click('#deployMoved [data-do="reload"]', { timeout: 60000 });
    await reloaded;
    // The page the reload brought must have started before its window goes: a context closed while
    // the new page is still loading can wait on it for ever in Chromium.
    await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: 30000 });
    assert.deepEqual(errors, []);
    await ctx.close();
  }
});
