// The page's own title bar as the native window shows it, in Chromium with a recording stand-in
// for the window's bridge (window.pelorinWindow): presses on the bar, the double press, the grips
// and their edges, the three buttons, the maximised state the window reports, and nothing of it
// in a browser window. Then the top bar's fitting, step by step as the window narrows.
import test from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed } from './seed.mjs';

const prog = await start({ seed, config: { language: 'en' } });
let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); });
const opts = { skip: prog.skip };

// The bridge the native window puts in place before the page's scripts, recording each call.
const FAKE_BRIDGE = () => {
  window.__calls = [];
  window.__zoomedNow = true;
  Object.defineProperty(window, 'pelorinWindow', {
    value: Object.freeze({
      drag: () => window.__calls.push(['drag']),
      resize: (e) => window.__calls.push(['resize', e]),
      command: (w) => window.__calls.push(['command', w]),
      maximized: () => Promise.resolve(window.__zoomedNow),
    }),
  });
};

// CLOCK: the page's time is the test's (Playwright's clock), so a double press is judged by the
// time the test says passed, not by how fast the machine delivers the presses.
async function open({ native = true, width = 1400, clock = false } = {}) {
  const ctx = await browser.newContext({ viewport: { width, height: 860 } });
  await ctx.addInitScript(FAKE_BRIDGE);
  const page = await ctx.newPage();
  if (clock) await page.clock.install();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${prog.base}/${native ? '?window=native' : ''}#k=${encodeURIComponent(prog.key)}`);
  await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1'
    || !document.getElementById('pickLang')?.classList.contains('hidden'), null, { timeout: 60000 });
  return { ctx, page, errors };
}

const calls = (page) => page.evaluate(() => window.__calls.splice(0));

test('the bar moves the window, a double press toggles maximised, a third press moves again', opts, async () => {
  const { ctx, page } = await open({ clock: true });
  try {
    assert.ok(await page.isVisible('#titlebar'));
    // the three presses come at one moment of the page's time
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    const bar = await page.locator('#tbdrag').boundingBox();
    assert.equal(bar.y, 0);
    assert.equal((await page.locator('#titlebar').boundingBox()).height, 32);
    await calls(page);
    const at = { x: bar.x + 200, y: bar.y + 16 };
    await page.mouse.click(at.x, at.y);
    await page.mouse.click(at.x, at.y);
    await page.mouse.click(at.x, at.y);
    assert.deepEqual(await calls(page), [['drag'], ['command', 'max'], ['drag']]);
    await page.clock.runFor(450);
    await page.mouse.click(at.x, at.y);
    assert.deepEqual(await calls(page), [['drag']], 'a press after 400 ms is a first press');
    await page.mouse.click(at.x, at.y, { button: 'right' });
    await page.mouse.click(at.x, at.y, { button: 'middle' });
    assert.deepEqual(await calls(page), []);
  } finally { await ctx.close(); }
});

test('the buttons command the window and never start a move', opts, async () => {
  const { ctx, page } = await open();
  try {
    await calls(page);
    await page.click('#tbmin');
    await page.click('#tbmax');
    await page.click('#tbclose');
    assert.deepEqual(await calls(page), [['command', 'min'], ['command', 'max'], ['command', 'close']]);
    // The buttons sit at the right end, 46px each, as tall as the bar, in this order.
    const boxes = await Promise.all(['#tbmin', '#tbmax', '#tbclose'].map((s) => page.locator(s).boundingBox()));
    assert.deepEqual(boxes.map((b) => [b.x, b.width]), [[1400 - 138, 46], [1400 - 92, 46], [1400 - 46, 46]]);
    for (const b of boxes) assert.equal(b.y, 0);
  } finally { await ctx.close(); }
});

test('the window tells the page its state: the button face and title follow', opts, async () => {
  const { ctx, page } = await open();
  try {
    // Asked once at set-up: this window reported maximised.
    await page.waitForFunction(() => document.documentElement.classList.contains('zoomed'));
    const face = () => page.evaluate(() => ({
      square: getComputedStyle(document.querySelector('#tbmax .tbsquare')).display !== 'none',
      stack: getComputedStyle(document.querySelector('#tbmax .tbstack')).display !== 'none',
      title: document.getElementById('tbmax').title,
      grips: getComputedStyle(document.getElementById('tbgrips')).display,
    }));
    assert.deepEqual(await face(), { square: false, stack: true, title: 'Restore', grips: 'none' });
    await page.evaluate(() => window.__windowState(false));
    assert.deepEqual(await face(), { square: true, stack: false, title: 'Maximise', grips: 'block' });
    // The follower's own script text.
    await page.evaluate('window.__windowState && window.__windowState(true)');
    assert.equal((await face()).title, 'Restore');
  } finally { await ctx.close(); }
});

test('the grips pull the edges the window expects, and only while restored', opts, async () => {
  const { ctx, page } = await open();
  try {
    await page.evaluate(() => window.__windowState(false));
    await calls(page);
    const W = 1400, H = 860;
    const want = {
      1: { x: 0, y: 8, width: 6, height: H - 16, cursor: 'ew-resize' },
      2: { x: W - 6, y: 8, width: 6, height: H - 16, cursor: 'ew-resize' },
      3: { x: 8, y: 0, width: W - 16, height: 4, cursor: 'ns-resize' },
      4: { x: 0, y: 0, width: 8, height: 8, cursor: 'nwse-resize' },
      5: { x: W - 8, y: 0, width: 8, height: 8, cursor: 'nesw-resize' },
      6: { x: 8, y: H - 6, width: W - 16, height: 6, cursor: 'ns-resize' },
      7: { x: 0, y: H - 8, width: 8, height: 8, cursor: 'nesw-resize' },
      8: { x: W - 8, y: H - 8, width: 8, height: 8, cursor: 'nwse-resize' },
    };
    for (const [edge, w] of Object.entries(want)) {
      const got = await page.evaluate((e) => {
        const el = document.querySelector(`#tbgrips [data-edge="${e}"]`);
        const r = el.getBoundingClientRect();
        return { x: r.x, y: r.y, width: r.width, height: r.height, cursor: getComputedStyle(el).cursor };
      }, edge);
      assert.deepEqual(got, w, `grip ${edge}`);
    }
    await page.mouse.click(W - 3, H - 3);
    await page.mouse.click(3, H / 2);
    await page.mouse.click(W / 2, 1);
    assert.deepEqual(await calls(page), [['resize', 8], ['resize', 1], ['resize', 3]]);
    await page.evaluate(() => window.__windowState(true));
    await page.mouse.click(W - 3, H - 3);
    assert.ok(!(await calls(page)).some((c) => c[0] === 'resize'), 'a maximised window has no grips');
  } finally { await ctx.close(); }
});

test('in a browser window there is no title bar and nothing is wired', opts, async () => {
  const { ctx, page } = await open({ native: false });
  try {
    assert.ok(!(await page.isVisible('#titlebar')));
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('tbgrips')).display), 'none');
    assert.equal(await page.evaluate(() => typeof window.__windowState), 'undefined');
  } finally { await ctx.close(); }
});

test('the top bar sheds detail step by step as the window narrows', opts, async () => {
  const { ctx, page } = await open({ native: false });
  try {
    await page.waitForFunction(() => window.APP && window.APP.topfit && window.APP.topfit.showing());
    const steps = [];
    for (const width of [1900, 1400, 1100, 900, 700, 500]) {
      await page.setViewportSize({ width, height: 860 });
      await page.waitForFunction((w) => window.innerWidth === w && window.APP.topfit.settled(), width);
      const s = await page.evaluate(() => window.APP.topfit.showing());
      steps.push(s.given.length);
      if (s.given.length < 6) assert.ok(s.fits, `fits at ${width}px with ${s.given.join(' ')}`);
      assert.equal(await page.evaluate(() => window.APP.topfit.fit()), s.given.length, `a fit now agrees at ${width}px`);
    }
    assert.equal(steps[0], 0, 'a wide bar takes no step');
    assert.ok(steps.some((n) => n > 0), `a narrow bar takes steps: ${steps}`);
    // Fitted steps come in order: each one in force means all before it are too.
    const given = await page.evaluate(() => window.APP.topfit.showing().given);
    assert.deepEqual(given, ['fitgap', 'fitword', 'fitdate', 'fitclock', 'fitchip', 'fitmore'].slice(0, given.length));
    // Settled: no fit keeps running on its own echo.
    const churn = await page.evaluate(() => new Promise((resolve) => {
      let n = 0;
      const mo = new MutationObserver((list) => { n += list.length; });
      mo.observe(document.getElementById('topbar'), { attributes: true, attributeFilter: ['class'] });
      setTimeout(() => { mo.disconnect(); resolve(n); }, 400);
    }));
    assert.equal(churn, 0);
  } finally { await ctx.close(); }
});

// Last: it switches the shared program's language.
test('in Persian the titles are Persian and the bar stays left to right', opts, async () => {
  const res = await fetch(prog.base + '/api/config', {
    method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: JSON.stringify({ language: 'fa' }),
  });
  assert.equal(res.status, 200);
  const { ctx, page } = await open();
  try {
    await page.waitForFunction(() => document.body.classList.contains('fa'), null, { timeout: 60000 });
    await page.evaluate(() => window.__windowState(true));
    const got = await page.evaluate(() => ({
      max: document.getElementById('tbmax').title, min: document.getElementById('tbmin').title,
      close: document.getElementById('tbclose').title, dir: getComputedStyle(document.getElementById('titlebar')).direction,
    }));
    assert.deepEqual(got, { max: 'برگردوندن', min: 'کوچک کردن', close: 'بستن', dir: 'ltr' });
    await page.evaluate(() => window.__windowState(false));
    assert.equal(await page.evaluate(() => document.getElementById('tbmax').title), 'بزرگ کردن');
    // The buttons stay at the right end.
    assert.equal((await page.locator('#tbclose').boundingBox()).x, 1400 - 46);
  } finally { await ctx.close(); }
});
