// Every control a person can press on the top bar, the rails and the dock answers: it opens or
// changes something on the page, or the toast line says a sentence. The controls of the features
// this version does not have say "That is not available in this version yet." in both languages.
import test from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed } from './seed.mjs';
import { openChartPage } from './open_page.mjs';

const NOT_YET = { en: 'That is not available in this version yet.', fa: 'این بخش هنوز توی این نسخه نیست.' };
// Every control of this version is built: the list stays for a feature that is not yet.
const NOT_BUILT = [];

const prog = await start({ seed, config: { language: 'en', theme: 'dark' } });
let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); });
const opts = { skip: prog.skip };

async function setLanguage(language) {
  await fetch(prog.base + '/api/config', { method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: JSON.stringify({ language }) });
}

// A second load reloads: the address no longer holds the key (session storage does), and going to
// it again with only a fragment would not load the page afresh.
async function load(page) {
  if (page.url().startsWith(prog.base)) await page.reload();
  else await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
  await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: 60000 });
  await page.waitForFunction(() => window.APP && window.APP.S.inst && window.APP.S.hist.length > 0, null, { timeout: 60000 });
  await page.evaluate(() => { document.getElementById('clockCard')?.remove(); });
}

async function openPage(lang = 'en') {
  const { page, errors } = await openChartPage(prog, browser, { lang, width: 1440, height: 900 });
  await page.waitForFunction(() => window.APP.S.inst && window.APP.S.hist.length > 0, null, { timeout: 60000 });
  await page.evaluate(() => { document.getElementById('clockCard')?.remove(); });
  return { page, errors };
}

// A selector for every pressable control of the areas, as it is found on a fresh page. A control
// that shows itself as the one already chosen (the active timeframe, tool or tab) is left out:
// choosing it again rightly changes nothing.
function controls() {
  const scopes = ['#topbar', '#rail', '#tools', '#dock .dockhead'];
  const attrs = ['data-tool', 'data-group', 'data-pane', 'data-tf', 'data-tab'];
  const out = [];
  const path = (el, root) => {
    const steps = [];
    for (let e = el; e && e !== root; e = e.parentElement) steps.unshift(`${e.tagName.toLowerCase()}:nth-child(${[...e.parentElement.children].indexOf(e) + 1})`);
    return steps.join(' > ');
  };
  for (const scope of scopes) {
    const root = document.querySelector(scope);
    if (!root) continue;
    for (const el of root.querySelectorAll('button, select, [role=button], [role=tab]')) {
      if (el.disabled || el.offsetParent === null) continue;
      if (el.classList.contains('active') || el.getAttribute('aria-selected') === 'true') continue;
      let sel = el.id ? '#' + CSS.escape(el.id) : '';
      if (!sel) {
        const a = attrs.find((x) => el.hasAttribute(x));
        sel = a ? `${scope} [${a}="${CSS.escape(el.getAttribute(a))}"]` : `${scope} > ${path(el, root)}`;
      }
      if (document.querySelectorAll(sel).length === 1) out.push({ sel, name: (el.id || el.getAttribute('aria-label') || el.title || el.textContent || '').trim().slice(0, 40) });
    }
  }
  return out;
}

// Puts the page back to rest between presses: no window, menu, card, toast or play.
async function rest(page) {
  await page.keyboard.press('Escape');
  await page.evaluate(() => {
    const A = window.APP;
    A.closeModals();
    if (A.S.playing) A.clock.pause();
    document.body.classList.remove('chart-full');
    for (const el of document.querySelectorAll('.colorpop, #clockCard, .menu, .flyout')) el.remove();
    document.getElementById('toast')?.classList.remove('show');
  });
}

// Watches, from now on, for anything a press could do: the markup changing (other than the
// tooltip and the naming of controls), or the chart and replay moving.
async function watch(page) {
  await page.evaluate(() => {
    const A = window.APP;
    const sig = () => JSON.stringify([A.S.tf, A.S.now, A.S.playing, A.S.context, A.chart.count, A.chart.offset, A.chart.type, A.chart.opts, A.chart.magnet, A.drawings.tool, A.drawings.locked, A.drawings.hidden]);
    const quiet = new Set(['title', 'data-tip', 'data-tip-en', 'data-named', 'aria-label', 'aria-describedby']);
    const was = sig();
    window.__answered = false;
    window.__sig = () => sig() !== was;
    window.__mo?.disconnect();
    window.__mo = new MutationObserver((list) => {
      for (const m of list) {
        const el = m.target.nodeType === 1 ? m.target : m.target.parentElement;
        if (el && el.closest('#tooltip')) continue;
        if (m.type === 'attributes' && quiet.has(m.attributeName)) continue;
        window.__answered = true;
      }
    });
    window.__mo.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
  });
}

async function answered(page) {
  try {
    await page.waitForFunction(() => window.__answered || window.__sig(), null, { timeout: 30000, polling: 50 });
    return true;
  } catch {
    return false;
  }
}

test('every control of the top bar, the rails and the dock opens something or says something', opts, async () => {
  const { page, errors } = await openPage();
  const list = await page.evaluate(controls);
  assert.ok(list.length > 30, `only ${list.length} controls were found`);
  for (const id of [...NOT_BUILT, 'btnIndicators', 'btnLab']) assert.ok(list.some((c) => c.sel === '#' + id), `${id} is among the controls`);
  const silent = [];
  for (const c of list) {
    await rest(page);
    // A press before may have hidden the area this control sits in (a pane of the rail, the dock):
    // the panes go back to where they start, and the page loads again.
    if (!(await page.locator(c.sel).isVisible())) {
      await page.evaluate(() => localStorage.setItem('shell.layout.v1', JSON.stringify({ tools: 1, watch: 1, trade: 1, dock: 1, dockH: 210, watchH: 240 })));
      await load(page);
    }
    await watch(page);
    try {
      await page.locator(c.sel).click({ timeout: 30000 });
    } catch (err) {
      silent.push(`${c.name} (${c.sel}): could not be pressed: ${String(err.message).split('\n')[0]}`);
      continue;
    }
    if (!(await answered(page))) silent.push(`${c.name} (${c.sel})`);
  }
  assert.deepEqual(silent, [], 'controls that neither opened anything nor said anything');
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('the controls of features this version does not have say so in the toast line, in English and Persian', opts, async () => {
  for (const lang of ['en', 'fa']) {
    const { page, errors } = await openPage(lang);
    for (const id of NOT_BUILT) {
      await rest(page);
      await page.click('#' + id);
      await page.waitForFunction(() => document.getElementById('toast')?.classList.contains('show'), null, { timeout: 30000 });
      assert.equal((await page.textContent('#toast')).trim(), NOT_YET[lang], `${id} in ${lang}`);
    }
    assert.deepEqual(errors, []);
    await page.context().close();
  }
  await setLanguage('en');
});

test('the Indicators button opens its window rather than refusing', opts, async () => {
  const { page, errors } = await openPage();
  await rest(page);
  await page.click('#btnIndicators');
  await page.waitForSelector('#indicators:not(.hidden) .indshelf');
  assert.notEqual((await page.textContent('#toast')).trim(), NOT_YET.en);
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('the lab button opens the laboratory rather than refusing', opts, async () => {
  const { page, errors } = await openPage();
  await rest(page);
  await page.click('#btnLab');
  await page.waitForSelector('#lab:not(.hidden) #labRun');
  assert.notEqual((await page.textContent('#toast')).trim(), NOT_YET.en);
  assert.deepEqual(errors, []);
  await page.context().close();
});
