// The lab's grid search in Chromium against the built program, as a person runs it: a rule made
// with the condition form (its stop of 300 and target of 600 on), run in the sandbox's lab lane
// over the seeded minutes, two settings swept. A long-task observer is installed before the page
// starts; the figures are the cells per second and every task on the page thread over 50 ms while
// the search runs (goal: none). With PELORIN_BASE_BIN (the program built from the code before) the
// same search runs beside it in one run: rounds alternate which goes first, the figures are
// medians, the two tables are checked the same before the ratio is printed (goal: 10x).
// Run: PELORIN_BIN=build/release/pelorin [PELORIN_BASE_BIN=...] node bench/lab_grid.mjs
//      (LAB_CELLS sets the grid size, LAB_ROUNDS the rounds)
import { chromium } from 'playwright-core';
import { openLab } from './lab_page.mjs';
import { CHROMIUM, LAUNCH_ARGS } from '../tests/e2e/program.mjs';

const SIDE = Math.max(2, Math.round(Math.sqrt(Number(process.env.LAB_CELLS) || 100)));
const ROUNDS = Math.max(1, Number(process.env.LAB_ROUNDS) || 3);
const MARK_MS = 50;
const GOAL = 10;

async function opened(browser, bin) {
  const lab = await openLab(browser, bin);
  if (lab.skip) return lab;
  const { prog, page } = lab;
  await page.click('[data-tab="form"]');
  await page.click('#fmStarts button:nth-child(2)');
  await page.fill('#fmTitle', 'Grid bench');
  await page.dispatchEvent('#fmTitle', 'change');
  await page.click('#fmAddStrat');
  await page.waitForFunction(() => !document.querySelector('[data-pane="run"]').classList.contains('hidden') && document.querySelector('#labStrat').value !== ''
    || !!document.querySelector('#ask:not(.hidden)'), null, { timeout: 30000 });
  if (await page.locator('#ask:not(.hidden)').count()) await page.click('#ask .ask-ok');
  await page.selectOption('#labTf', 'M1');
  const n0 = await page.evaluate(() => { window.__runFrom = performance.now(); return window.__long.length; });
  await page.click('#labRun');
  await page.waitForFunction(() => document.querySelectorAll('#labFigs .lab-fig').length === 12 || document.querySelector('#labRunOut').classList.contains('error'), null, { timeout: 120000 });
  const rows = await page.evaluate(() => document.querySelector('#labRunOut').innerText.slice(0, 200));
  // the single back-test's longest page task (the bars' first load included)
  const run = await page.evaluate((n) => window.__long.slice(n).filter((e) => e.at >= window.__runFrom).reduce((a, e) => Math.max(a, e.ms), 0), n0);
  await page.click('[data-tab="opt"]');
  const boxes = page.locator('#labSweeps [data-s="on"]');
  const swept = Math.min(2, await boxes.count());
  for (let k = 0; k < swept; k++) {
    await boxes.nth(k).check();
    const from = Number(await page.locator('#labSweeps [data-s="from"]').nth(k).inputValue()) || 2;
    const step = Number(await page.locator('#labSweeps [data-s="step"]').nth(k).inputValue()) || 1;
    await page.locator('#labSweeps [data-s="to"]').nth(k).fill(String(from + (SIDE - 1) * step));
  }
  await page.fill('#labMin', '1');
  return { prog, page, rows, run, cells: SIDE ** swept };
}

async function searched(side) {
  const { page } = side;
  const before = await page.evaluate(() => { const n = window.__long.length; window.__from = performance.now(); return n; });
  await page.click('#labOpt');
  await page.waitForFunction(() => !document.querySelector('#labOpt').disabled && !/Tested \d/.test(document.querySelector('#labOptOut').innerText), null, { timeout: 3600000, polling: 500 });
  const out = await page.evaluate((n) => ({
    s: (performance.now() - window.__from) / 1000,
    long: window.__long.slice(n).filter((e) => e.at >= window.__from),
    said: document.querySelector('#labOptOut').innerText,
  }), before);
  return { s: out.s, over: out.long.filter((e) => e.ms > MARK_MS), most: out.long.reduce((a, e) => Math.max(a, e.ms), 0), said: out.said };
}

const median = (xs) => { const v = [...xs].sort((a, b) => a - b); return v[Math.floor(v.length / 2)]; };

const browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS });
const sides = [];
try {
  const ours = await opened(browser, null);
  if (ours.skip) { console.log('skipped:', ours.skip); process.exit(0); }
  sides.push(ours);
  const base = process.env.PELORIN_BASE_BIN ? await opened(browser, process.env.PELORIN_BASE_BIN) : null;
  if (base && base.skip) { console.log('the base is skipped:', base.skip); process.exit(0); }
  if (base) sides.push(base);
  const got = { ours: [], base: [] };
  for (let r = 0; r < ROUNDS; r++) {
    const order = base ? (r % 2 ? [['base', base], ['ours', ours]] : [['ours', ours], ['base', base]]) : [['ours', ours]];
    for (const [name, side] of order) got[name].push(await searched(side));
  }
  const cells = ours.cells;
  const rate = (list) => cells / median(list.map((x) => x.s));
  const o = got.ours;
  for (const x of o) if (!/Read this before the table/.test(x.said)) console.log('the search said:', x.said.slice(0, 300));
  console.log(`lab grid in Chromium: ${cells} cells over the seeded M1 history (${ours.rows.split('\n')[0]}), median of ${ROUNDS} rounds ${median(o.map((x) => x.s)).toFixed(1)} s, ${rate(o).toFixed(1)} cells/s`);
  const over = o.reduce((a, x) => a + x.over.length, 0), most = o.reduce((a, x) => Math.max(a, x.most), 0);
  console.log(`page-thread tasks over ${MARK_MS} ms while it ran: ${over} in ${ROUNDS} searches (longest ${most.toFixed(0)} ms) (goal none: ${over ? 'MISSED' : 'met'})`);
  console.log(`the single back-test before it: ${ours.rows.split('\n')[0]}; its longest page task ${ours.run.toFixed(0)} ms${base ? `; the base's: ${base.rows.split('\n')[0]}, longest ${base.run.toFixed(0)} ms` : ''}`);
  if (base) {
    const b = got.base;
    const table = (x) => x.said.slice(x.said.indexOf('Settings'));
    if (b.some((x) => table(x) !== table(o[0])) || o.some((x) => table(x) !== table(o[0]))) {
      console.log('the tables differ: ours\n' + table(o[0]).slice(0, 600) + '\nthe base\n' + table(b[0]).slice(0, 600));
      throw new Error('the grid searches ranked their cells differently');
    }
    const bo = b.reduce((a, x) => a + x.over.length, 0), bm = b.reduce((a, x) => Math.max(a, x.most), 0);
    console.log(`the base program, same search, same table: median ${median(b.map((x) => x.s)).toFixed(1)} s, ${rate(b).toFixed(1)} cells/s; page-thread tasks over ${MARK_MS} ms: ${bo} (longest ${bm.toFixed(0)} ms)`);
    const ratio = rate(o) / rate(b);
    console.log(`cells a second against the base: ${ratio.toFixed(1)}x (goal ${GOAL}x: ${ratio >= GOAL ? 'met' : 'MISSED'})`);
  }
} finally {
  await browser.close();
  for (const s of sides) await s.prog.stop();
}
