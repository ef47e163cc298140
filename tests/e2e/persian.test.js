// The page in Persian as a person meets it, against the built program over a seeded store: every
// window and menu in both themes, at the program's usual size and at a narrow one. In each, no text
// that has a Persian entry is left in English, the document itself stays left to right with the
// body marked `fa`, and Persian letters are never spaced apart. The pictures go to PELORIN_SHOTS
// (or a fresh folder) to be looked at; texts with no entry and texts that overflow their box are
// listed beside them.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed } from './seed.mjs';
import { openChartPage } from './open_page.mjs';

const SHOTS = process.env.PELORIN_SHOTS || mkdtempSync(join(tmpdir(), 'pelorin-shots-'));
const prog = await start({ seed, config: { language: 'fa', theme: 'dark' } });
let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); });
const opts = { skip: prog.skip };

const shut = (page) => page.evaluate(() => {
  window.APP.closeModals();
  document.querySelectorAll('.cvmenu').forEach((m) => m.remove());
  if (document.getElementById('clockCard')) document.getElementById('clockZone').click();
});
const shown = (page, sel) => page.waitForSelector(sel, { state: 'visible', timeout: 30000 });
const press = (sel, wait) => async (page) => { await page.click(sel); await shown(page, wait); };

// [name, how it opens, what is looked at]
const WINDOWS = [
  ['page', async () => {}, 'body'],
  ['jump', press('#btnJump', '#jump:not(.hidden)'), '#jump .sheet'],
  ['clock', press('#clockZone', '#clockCard'), '#clockCard'],
  ['timeframes', press('#btnTf', '.tfmenu'), '.tfmenu'],
  ['tools', press('#tools [data-group="lines"]', '#toolFlyout'), '#toolFlyout'],
  ['chartmenu', async (page) => {
    const box = await page.locator('canvas#chart').boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2, { button: 'right' });
    await shown(page, '.chartmenu');
  }, '.chartmenu'],
  ['modify', async (page) => {
    await page.evaluate(() => window.APP.trading.openModify(window.APP.S.acc.open[0].ticket));
    await shown(page, '#modify:not(.hidden)');
  }, '#modify .sheet'],
  ['picker', press('#symbolBtn', '#picker:not(.hidden)'), '#picker .sheet'],
  ['settings', press('#btnSettings', '#settings:not(.hidden)'), '#settings .sheet'],
  ['chartsettings', press('#tools [data-tool="__settings"]', '#chartSettings:not(.hidden)'), '#chartSettings .sheet'],
  ['indicators', press('#btnIndicators', '#indicators:not(.hidden)'), '#indicators .sheet'],
  ['sessions', press('#btnSessions', '#sessions:not(.hidden)'), '#sessions .sheet'],
  ['journal', press('#btnJournal', '#journal:not(.hidden)'), '#journal .sheet'],
  ['analysis', press('#btnAnalysis', '#analysis:not(.hidden)'), '#analysis .sheet'],
  ['lab', press('#btnLab', '#lab:not(.hidden)'), '#lab .sheet'],
  ['prop', press('#btnProp', '#prop:not(.hidden)'), '#prop .sheet'],
  ['challenge', press('#btnChallenge', '#challenge:not(.hidden)'), '#challenge .sheet'],
  ['account', press('#btnProfile', '#welcome:not(.hidden)'), '#welcome .sheet'],
  ['blind', press('#btnBlind', '#blind:not(.hidden)'), '#blind .sheet'],
];

// What the page shows under `sel`: texts still in English although the dictionary has their
// Persian, texts of Latin letters with no entry, Persian text spaced apart, and boxes whose text
// runs past their edge.
function lookAt(page, sel) {
  return page.evaluate(async (sel) => {
    const i18n = await import('/i18n.js');
    const collapse = (s) => String(s).replace(/\s+/g, ' ').trim();
    const out = { english: [], unknown: [], spaced: [], overflow: [] };
    const seen = (el) => el.getClientRects().length && getComputedStyle(el).visibility !== 'hidden';
    for (const root of document.querySelectorAll(sel)) {
      if (!seen(root)) continue;
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const el = n.parentElement;
        const text = collapse(n.nodeValue);
        if (!text || !el || el.closest('script,style,[data-raw],[data-whole],textarea,.hidden') || !seen(el)) continue;
        const fa = i18n.lookup(text);
        if (fa !== undefined && fa !== text) out.english.push(text);
        else if (fa === undefined && /[A-Za-z]{2}/.test(text) && !/[\u0600-\u06ff]/.test(text)) out.unknown.push(text);
        if (/[\u0600-\u06ff]/.test(text) && !el.closest('.chcode, [class*="code"]')) {
          const ls = getComputedStyle(el).letterSpacing;
          if (ls !== 'normal' && parseFloat(ls) !== 0) out.spaced.push(`${text} (${ls})`);
        }
      }
      for (const el of root.querySelectorAll('[title], [placeholder], [aria-label]')) {
        if (el.closest('[data-raw]') || !seen(el)) continue;
        for (const a of ['title', 'placeholder', 'aria-label']) {
          const v = el.getAttribute(a);
          if (!v) continue;
          const fa = i18n.lookup(v);
          if (fa !== undefined && fa !== collapse(v)) out.english.push(`${a}: ${v}`);
        }
      }
      for (const el of root.querySelectorAll('button, th, td, label, .chip, .tab, .mn-item, h1, h2, h3')) {
        if (!seen(el) || !/[\u0600-\u06ff]/.test(el.textContent)) continue;
        if (el.scrollWidth > el.clientWidth + 2 && getComputedStyle(el).overflowX !== 'auto') {
          out.overflow.push(`${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''} "${collapse(el.textContent).slice(0, 40)}" ${el.scrollWidth}>${el.clientWidth}`);
        }
      }
    }
    for (const k of Object.keys(out)) out[k] = [...new Set(out[k])];
    return out;
  }, sel);
}

for (const theme of ['dark', 'light']) {
  for (const [width, height] of [[1400, 860], [1024, 768]]) {
    test(`every window and menu in Persian, ${theme}, ${width}x${height}`, opts, async (t) => {
      const { ctx, page, errors } = await openChartPage(prog, browser, { lang: 'fa', theme, width, height });
      const root = await page.evaluate(() => ({ dir: document.documentElement.getAttribute('dir'), lang: document.documentElement.lang, fa: document.body.classList.contains('fa') }));
      assert.deepEqual(root, { dir: 'ltr', lang: 'fa', fa: true }, 'the document stays left to right; Persian comes from the body class');
      await page.click('#btnJump');
      await page.fill('#jumpDate', '2024-03-19');
      await page.fill('#jumpTime', '09:00');
      await page.click('#jumpGo');
      await page.waitForFunction(() => window.APP.clock.handsBusy() === 0);
      await page.fill('#tkSL', '150');
      await page.click('#btnBuy');
      await page.waitForFunction(() => window.APP.S.acc.open.length === 1);
      const english = [], spaced = [], notes = [];
      for (const [name, open, sel] of WINDOWS) {
        try {
          await open(page);
        } catch (e) {
          notes.push(`${name}: did not open (${e.message.split('\n')[0]})`);
          await shut(page);
          continue;
        }
        const file = join(SHOTS, `fa-${theme}-${width}-${name}.png`);
        await page.screenshot({ path: file });
        const seen = await lookAt(page, sel);
        for (const s of seen.english) english.push(`${name}: ${s}`);
        for (const s of seen.spaced) spaced.push(`${name}: ${s}`);
        for (const s of seen.unknown) notes.push(`${name}: no Persian for ${JSON.stringify(s)}`);
        for (const s of seen.overflow) notes.push(`${name}: overflows ${s}`);
        await page.keyboard.press('Escape');
        await shut(page);
      }
      // direction belongs to the style sheets: list what still sets its own
      const dirs = await page.evaluate(() => [...document.querySelectorAll('body [dir]')].map((e) => `${e.tagName.toLowerCase()}${e.id ? '#' + e.id : ''}${e.className && typeof e.className === 'string' ? '.' + e.className.trim().split(/\s+/)[0] : ''} dir=${e.getAttribute('dir')}`));
      for (const d of [...new Set(dirs)]) notes.push(`sets its own direction: ${d}`);
      t.diagnostic(`pictures in ${SHOTS}`);
      for (const n of notes) t.diagnostic(n);
      assert.deepEqual(english, [], 'a text with a Persian entry is still in English');
      assert.deepEqual(spaced, [], 'Persian letters spaced apart');
      assert.deepEqual(errors, []);
      await ctx.close();
    });
  }
}

test('data under data-raw keeps its own words, markup added later is translated around it', opts, async () => {
  const { ctx, page, errors } = await openChartPage(prog, browser, { lang: 'fa' });
  const before = await page.evaluate(async () => {
    const i18n = await import('/i18n.js');
    const box = document.createElement('div');
    box.innerHTML = '<span class="a">Close</span><b data-raw>Close <i>Journal</i></b><p data-raw title="Close">Open</p>';
    document.body.appendChild(box);
    i18n.apply(box);
    return { box: box.outerHTML, fa: i18n.t('Close') };
  });
  assert.equal(before.box, `<div><span class="a">${before.fa}</span><b data-raw="">Close <i>Journal</i></b><p data-raw="" title="${before.fa}" data-en-title="Close" data-fa-title="${before.fa}">Open</p></div>`);
  // the page translates what is added after start-up on its own, and leaves the data alone
  await page.evaluate(() => {
    const late = document.createElement('div');
    late.id = 'lateBox';
    late.innerHTML = '<span>Close</span><span data-raw>Close</span>';
    document.body.appendChild(late);
  });
  await page.waitForFunction((fa) => document.querySelector('#lateBox span').textContent === fa, before.fa);
  // fields of codes, names and figures keep left to right inside the right-to-left windows
  const ways = await page.evaluate(() => Object.fromEntries(['#acctUser', '#acctPass', '#acctKey', '#labFrom', '#pineText', '#verState', '#supHandle', '#welcome .sheet']
    .filter((s) => document.querySelector(s)).map((s) => [s, getComputedStyle(document.querySelector(s)).direction])));
  for (const [sel, dir] of Object.entries(ways)) assert.equal(dir, sel === '#welcome .sheet' ? 'rtl' : 'ltr', sel);
  assert.equal(await page.textContent('#lateBox [data-raw]'), 'Close');
  assert.deepEqual(errors, []);
  await ctx.close();
});

// Texts drawn on a canvas go with embeddings in place of isolates (the native window's canvas
// passes over isolates): in Chromium, which draws both, each such text of the page looks the same
// either way, in the direction the page draws it in.
test('canvas texts written with embeddings look in Chromium as they do with isolates', opts, async () => {
  const { ctx, page, errors } = await openChartPage(prog, browser, { lang: 'fa' });
  const differ = await page.evaluate(async () => {
    const { t, tf, plural, embedded, language } = await import('/i18n.js');
    const { duration } = await import('/chart_draw.js');
    const [LRI, FSI, PDI] = ['\u2066', '\u2068', '\u2069'];
    const cases = [
      ['a measure\'s label', 'ltr', FSI + LRI + '+150' + PDI + ' ' + t('pts') + PDI + '   ' + LRI + '0.00150' + PDI + '   ' + FSI + duration(5400) + PDI],
      ['a long position\'s label', 'ltr', FSI + t('LONG') + PDI + '   R:R ' + LRI + '2.00' + PDI + '   ' + LRI + '0.15%' + PDI],
      ['an indicator pane\'s label', 'ltr', t('Moving average (SMA)') + '  ' + FSI + '20, close' + PDI],
      ['a card\'s count and tag', 'rtl', plural(12, '{n} trade', '{n} trades', { n: '۱۲' }) + ' · ' + FSI + 'Breakout 2' + PDI],
      ['a challenge card\'s code', 'rtl', t('Join in: code') + ' ' + LRI + 'AB12CD' + PDI],
      ['a sentence naming a Latin name', 'rtl', tf('Saved as {name}.', { name: FSI + 'EURUSD 2025-08-29' + PDI })],
      ['a sentence naming a mixed name', 'rtl', tf('Saved as {name}.', { name: FSI + 'run 2 تست' + PDI })],
    ];
    if (language() !== 'fa') return ['the page is not in Persian'];
    const english = cases.filter(([, , text]) => !/[\u0600-\u06ff]/.test(text)).map(([name]) => name + ' has no Persian');
    if (english.length) return english;
    await document.fonts.ready;
    const out = [];
    for (const [name, dir, text] of cases) {
      const pictures = [text, embedded(text)].map((s) => {
        const c = document.createElement('canvas');
        c.width = 700; c.height = 40;
        const g = c.getContext('2d');
        g.font = '16px Vazirmatn, sans-serif';
        g.direction = dir;
        g.textAlign = 'left';
        g.fillStyle = '#000';
        g.fillText(s, 10, 28);
        return g.getImageData(0, 0, c.width, c.height).data;
      });
      if (pictures[0].some((v, i) => v !== pictures[1][i])) out.push(name);
    }
    return out;
  });
  assert.deepEqual(differ, []);
  assert.deepEqual(errors, []);
  await ctx.close();
});
