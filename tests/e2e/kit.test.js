// The page's DOM modules in Chromium over the fake local server: translating markup in place, the
// UI kit's controls, the theme's tokens, and faults after start-up.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { freePort, CHROMIUM, LAUNCH_ARGS } from './program.mjs';

const FAKE = fileURLToPath(new URL('../fakes/page_api.py', import.meta.url));
let fake, base, browser, ctx, page;

test.before(async () => {
  const port = await freePort();
  fake = spawn('python3', [FAKE, String(port), '--language', 'en'], { stdio: ['ignore', 'pipe', 'inherit'] });
  await once(fake.stdout, 'data');
  base = `http://127.0.0.1:${port}`;
  await fetch(base + '/_fake', { method: 'POST', body: '{"freeze_prefs": true}' });
  browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS });
  ctx = await browser.newContext({ viewport: { width: 1300, height: 800 } });
  page = await ctx.newPage();
  await page.goto(base + '/');
  await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1');
});
test.after(async () => { await browser?.close(); fake?.kill(); });

// A scroll event that did not move an open sheet's field (one queued before the sheet opened, say)
// leaves the sheet open; one that moved the field closes it.
async function closesOnlyWhenTheFieldMoves(box, sheet) {
  await page.evaluate(() => document.dispatchEvent(new Event('scroll')));
  assert.ok(await page.isVisible(sheet), 'a scroll that left the field where it was');
  await page.$eval(box, (el) => {
    el.style.paddingTop = '30px';
    document.dispatchEvent(new Event('scroll'));
  });
  assert.ok(!(await page.isVisible(sheet)), 'a scroll that moved the field');
}

test('markup translates in place and goes back to English', async () => {
  const r = await page.evaluate(async () => {
    const i18n = await import('/i18n.js');
    const box = document.createElement('div');
    box.innerHTML = '<span>  Open  </span><button title="Close">✕</button><input placeholder="Search"><b data-raw>Open</b><i aria-label="Orders"></i>';
    document.body.appendChild(box);
    i18n.setLanguage('fa');
    i18n.apply(box);
    const fa = [box.firstChild.textContent, box.querySelector('button').title, box.querySelector('input').placeholder, box.querySelector('b').textContent, box.querySelector('i').getAttribute('aria-label')];
    box.querySelector('button').title = 'Maximize';
    i18n.apply(box);
    const retitled = box.querySelector('button').title;
    i18n.setLanguage('en');
    i18n.apply(box);
    const en = [box.firstChild.textContent, box.querySelector('button').title, box.querySelector('input').placeholder, box.querySelector('i').getAttribute('aria-label')];
    box.remove();
    return { fa, retitled, en, lang: document.documentElement.lang, faClass: document.body.classList.contains('fa') };
  });
  assert.deepEqual(r.fa, ['  باز  ', 'بستن', 'جستجو', 'Open', 'سفارش‌ها']);
  assert.equal(r.retitled, 'بزرگ کردن', 'a title set after translation is the new English');
  assert.deepEqual(r.en, ['  Open  ', 'Maximize', 'Search', 'Orders']);
  assert.deepEqual([r.lang, r.faClass], ['en', false]);
});

test('number fields step and hold to their bounds', async () => {
  const r = await page.evaluate(async () => {
    const box = document.createElement('div');
    box.innerHTML = '<input type="number" step="0.01" value="1.2" max="1.21" style="width:90px">';
    document.body.appendChild(box);
    await new Promise((res) => setTimeout(res, 0));
    const input = box.querySelector('input');
    const up = box.querySelector('.spin.up');
    const seen = [];
    input.addEventListener('change', () => seen.push(input.value));
    for (let i = 0; i < 2; i++) { up.dispatchEvent(new PointerEvent('pointerdown', { button: 0, bubbles: true })); up.dispatchEvent(new PointerEvent('pointerup', { bubbles: true })); }
    const out = { wrapped: input.parentElement.classList.contains('numfield'), width: input.parentElement.style.width, seen, tabbable: up.tabIndex };
    box.remove();
    return out;
  });
  assert.deepEqual(r, { wrapped: true, width: '90px', seen: ['1.21', '1.21'], tabbable: -1 });
});

test('select lists: a search line from 12 options, typing filters, Enter chooses', async () => {
  await page.evaluate(() => {
    const box = document.createElement('div');
    box.id = 'kitSelects';
    const opts = (n) => Array.from({ length: n }, (_, i) => `<option value="${i}">Option ${i}</option>`).join('');
    box.innerHTML = `<select id="s12">${opts(12)}</select><select id="s11">${opts(11)}</select>`;
    document.body.appendChild(box);
  });
  // An open list closes on a scroll that moves its field: bring the box into view first and let
  // the scroll settle, so the click does not scroll it.
  await page.$eval('#kitSelects', (box) => new Promise((done) => {
    box.scrollIntoView();
    requestAnimationFrame(() => requestAnimationFrame(done));
  }));
  await page.click('#s12');
  assert.ok(await page.isVisible('.optlist .optsearch'));
  await page.keyboard.type('11');
  assert.deepEqual(await page.$$eval('.optlist .opt:not([hidden])', (rows) => rows.map((r) => r.textContent.trim())), ['Option 11']);
  await page.keyboard.press('Enter');
  assert.equal(await page.$eval('#s12', (s) => s.value), '11');
  assert.ok(!(await page.isVisible('.optlist')));
  await page.click('#s11');
  assert.ok(await page.isVisible('.optlist'));
  assert.ok(!(await page.isVisible('.optlist .optsearch')));
  await closesOnlyWhenTheFieldMoves('#kitSelects', '.optlist');
  await page.keyboard.press('Escape');
  await page.evaluate(() => document.getElementById('kitSelects').remove());
});

test('segmented selects show as buttons only when they fit', async () => {
  const r = await page.evaluate(async () => {
    const seg = await import('/segselect.js');
    const box = document.createElement('div');
    box.style.width = '400px';
    box.innerHTML = '<select data-seg><option>Candles</option><option>Bars</option><option>Line</option><option>Heikin Ashi</option></select>';
    document.body.appendChild(box);
    seg.redress();
    const wide = [box.querySelector('select').hidden, !!box.querySelector('.segrow:not([hidden])')];
    box.style.width = '60px';
    seg.redress();
    const narrow = [box.querySelector('select').hidden, !!box.querySelector('.segrow:not([hidden])')];
    box.style.width = '400px';
    seg.redress();
    const again = [box.querySelector('select').hidden];
    box.querySelectorAll('.segbtn')[2].click();
    const picked = box.querySelector('select').selectedIndex;
    box.remove();
    return { wide, narrow, again, picked };
  });
  assert.deepEqual(r, { wide: [true, true], narrow: [false, false], again: [true], picked: 2 });
});

test('the theme: nothing set on the root as built, and each mode keeps its own look', async () => {
  const r = await page.evaluate(async () => {
    const theme = await import('/theme.js');
    const root = document.documentElement;
    const managed = ['--bg', '--panel', '--text', '--chart-bg', '--dim'];
    const setBefore = managed.filter((k) => root.style.getPropertyValue(k));
    theme.setTone(0);
    const darkBg = root.style.getPropertyValue('--bg');
    root.classList.add('light');
    theme.reapply();
    const lightBg = root.style.getPropertyValue('--bg');
    root.classList.remove('light');
    theme.reapply();
    const backBg = root.style.getPropertyValue('--bg');
    const look = theme.ownLook('dark');
    theme.setBuiltin(true);
    const builtBg = root.style.getPropertyValue('--bg');
    return { setBefore, darkBg, lightBg, backBg, look, builtBg };
  });
  assert.deepEqual(r.setBefore, []);
  assert.match(r.darkBg, /^#[0-9a-f]{6}$/);
  assert.equal(r.lightBg, '', 'the light mode has no brightness of its own');
  assert.equal(r.backBg, r.darkBg);
  assert.deepEqual(r.look, ['brightness']);
  assert.equal(r.builtBg, '');
});

test('faults after start-up: the fault card once, and an answered failure as a toast', async () => {
  await page.evaluate(() => setTimeout(() => { throw new Error('a late fault'); }, 0));
  await page.waitForSelector('#crash');
  assert.match(await page.textContent('#crash'), /Sorry — something went wrong/);
  await page.waitForTimeout(50);
  assert.equal(await page.$('#lateFault'), null, 'the late bar stays away while the card is up');
  await page.click('#crash .crash-stay');
  assert.equal(await page.$('#crash'), null);
  await page.evaluate(() => { const e = new Error('409 {"error":"That market is busy."}'); e.answered = true; e.status = 409; Promise.reject(e); });
  await page.waitForSelector('#toast.show.refuse');
  assert.equal(await page.textContent('#toast'), 'That market is busy.');
  await page.evaluate(() => setTimeout(() => { throw new Error('another'); }, 0));
  await page.waitForSelector('#lateFault', { timeout: 60000 });
  assert.equal(await page.$('#crash'), null, 'the card shows once');
  assert.ok(await page.isVisible('#lateFault'), 'later faults show the late bar');
});

test('date fields: a sheet of days within the bounds, and a time sheet that stays open', async () => {
  await page.evaluate(() => {
    const box = document.createElement('div');
    box.id = 'kitDates';
    box.innerHTML = '<input type="date" id="d1" value="2024-02-10" min="2024-02-05" max="2024-02-20"> <input type="time" id="t1" value="">';
    document.body.appendChild(box);
  });
  await page.waitForSelector('#d1 + .datebtn');
  await page.focus('#d1');
  await page.keyboard.press('Alt+ArrowDown');
  await page.waitForSelector('.datesheet:not(.hidden)');
  assert.ok(await page.$eval('.datesheet [data-day="2024-02-04"]', (b) => b.disabled));
  assert.ok(await page.$eval('.datesheet [data-day="2024-02-10"]', (b) => b.classList.contains('on')));
  await page.click('.datesheet [data-day="2024-02-15"]');
  assert.equal(await page.$eval('#d1', (i) => i.value), '2024-02-15');
  assert.ok(!(await page.isVisible('.datesheet')));
  await page.click('#t1 + .datebtn');
  await page.click('.datesheet [data-h="09"]');
  await page.click('.datesheet [data-m="35"]');
  assert.equal(await page.$eval('#t1', (i) => i.value), '09:35');
  assert.ok(await page.isVisible('.datesheet'), 'the time sheet stays open');
  await closesOnlyWhenTheFieldMoves('#kitDates', '.datesheet');
  await page.keyboard.press('Escape');
  await page.evaluate(() => document.getElementById('kitDates').remove());
});

test('the colour picker: a swatch picks and closes, a typed code picks at once', async () => {
  const r = await page.evaluate(async () => {
    const { openPicker } = await import('/picker.js');
    const anchor = document.createElement('button');
    anchor.textContent = 'colour';
    document.body.appendChild(anchor);
    const picks = [];
    openPicker(anchor, { name: 'Line', value: '#abc', onPick: (c) => picks.push(c) });
    const pop = document.querySelector('.colorpop');
    const head = pop.querySelector('.cphead .mono').textContent;
    const field = pop.querySelector('input');
    field.value = '12AB9F';
    field.dispatchEvent(new Event('input'));
    field.value = 'zz';
    field.dispatchEvent(new Event('input'));
    const bad = field.classList.contains('bad');
    pop.querySelectorAll('.cpc')[0].click();
    const closed = !document.querySelector('.colorpop');
    anchor.remove();
    return { head, picks, bad, closed };
  });
  assert.deepEqual(r, { head: '#AABBCC', picks: ['#12ab9f', '#75aef0'], bad: true, closed: true });
});
