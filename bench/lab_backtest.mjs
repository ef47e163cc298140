// One back-test in the lab, in Chromium against the built program, over about a million seeded
// minutes: a moving-average cross (20 over 50) pasted as a module, with a stop of 50 and a target
// of 100 points, so that most trades close at a level, on an account large enough to refuse none. A long-task observer is installed before
// the page starts. The figures are the time from pressing "Run it over the history" to the drawn
// figures and every page task over 50 ms in that time: cold (the first run after the program and
// the page start, the bars loaded and the rule first built) and warm (the same run again, the bars
// kept). With PELORIN_BASE_BIN the base program runs beside it: each round alternates which goes
// first, the warm figures are medians, and the two pages' figures are checked the same before a
// ratio is printed (goals: at most 0.5x the base's time, no page task over 50 ms).
// Run: PELORIN_BIN=build/release/pelorin [PELORIN_BASE_BIN=...] node bench/lab_backtest.mjs
//      (LAB_ROUNDS sets the warm rounds)
import { chromium } from 'playwright-core';
import { openLab } from './lab_page.mjs';
import { CHROMIUM, LAUNCH_ARGS } from '../tests/e2e/program.mjs';
import { minutesOf, INSTRUMENTS, WINDOWS } from '../tests/e2e/seed.mjs';

const ROUNDS = Math.max(1, Number(process.env.LAB_ROUNDS) || 3);
const MARK_MS = 50;
const utc = (s) => Date.parse(s + 'Z') / 1000;
// one long stretch in place of the short windows: about 140 weeks of forex minutes
WINDOWS.splice(0, WINDOWS.length, [utc('2021-01-03T00:00'), utc('2023-09-10T00:00')]);
const minutes = minutesOf(INSTRUMENTS[0]).length;

const RULE = `export const STRATEGY = {
  key: 'bench-cross', label: 'Bench cross',
  params: [{ key: 'fast', label: 'Fast', value: 20, min: 2, max: 400, step: 1 }, { key: 'slow', label: 'Slow', value: 50, min: 3, max: 800, step: 1 }],
  build(rows, p) {
    const n = rows.length, f = new Float64Array(n).fill(NaN), s = new Float64Array(n).fill(NaN);
    let a = 0, b = 0;
    for (let i = 0; i < n; i++) {
      a += rows[i].c; b += rows[i].c;
      if (i >= p.fast) a -= rows[i - p.fast].c;
      if (i >= p.slow) b -= rows[i - p.slow].c;
      if (i >= p.fast - 1) f[i] = a / p.fast;
      if (i >= p.slow - 1) s[i] = b / p.slow;
    }
    const up = new Array(n).fill(0), down = new Array(n).fill(0);
    for (let i = 1; i < n; i++) {
      if (f[i - 1] <= s[i - 1] && f[i] > s[i]) up[i] = 1;
      else if (f[i - 1] >= s[i - 1] && f[i] < s[i]) down[i] = 1;
    }
    return { entries: [{ id: 'L', dir: 1, when: up }, { id: 'S', dir: -1, when: down }], closes: [],
      exits: [{ id: 'XL', from: 'L', when: 1, loss: 50, profit: 100 }, { id: 'XS', from: 'S', when: 1, loss: 50, profit: 100 }] };
  },
};`;

async function opened(browser, bin) {
  const lab = await openLab(browser, bin, { wait: 60000 });
  if (lab.skip) return lab;
  const { prog, page } = lab;
  await page.click('[data-tab="expert"]');
  await page.fill('#jsText', RULE);
  await page.click('#jsAdd');
  await page.waitForFunction(() => /Added:|did not load/.test(document.querySelector('#jsOut').innerText) || !!document.querySelector('#ask:not(.hidden)'), null, { timeout: 30000 });
  if (await page.locator('#ask:not(.hidden)').count()) {
    await page.click('#ask .ask-ok');
    await page.waitForFunction(() => /Added:|did not load/.test(document.querySelector('#jsOut').innerText), null, { timeout: 30000 });
  }
  const added = await page.evaluate(() => document.querySelector('#jsOut').innerText);
  if (!/Added:/.test(added)) throw new Error('the rule did not load: ' + added);
  await page.click('[data-tab="run"]');
  await page.selectOption('#labTf', 'M1');
  // an account large enough that no entry is refused: every signal trades
  await page.fill('#acBal', '10000000');
  return { prog, page };
}

// One press of the back-test: its time, its page tasks and what the page shows.
async function ran({ page }) {
  const n0 = await page.evaluate(() => {
    document.querySelector('#labFigs').innerHTML = '';
    window.__runFrom = performance.now();
    return window.__long.length;
  });
  await page.click('#labRun');
  await page.waitForFunction(() => document.querySelectorAll('#labFigs .lab-fig').length === 12 || document.querySelector('#labRunOut').classList.contains('error'), null, { timeout: 600000, polling: 50 });
  return page.evaluate((n) => {
    const s = (performance.now() - window.__runFrom) / 1000;
    const long = window.__long.slice(n).filter((e) => e.at >= window.__runFrom);
    const said = document.querySelector('#labRunOut').innerText;
    return {
      s, said, most: long.reduce((a, e) => Math.max(a, e.ms), 0), over: long.filter((e) => e.ms > 50).map((e) => Math.round(e.ms)),
      // what the run made, less the seconds it says it took
      made: said.replace(/ — [\d.]+s\./, '') + '\n' + document.querySelector('#labFigs').innerText + '\n' + document.querySelector('#labShape').innerText,
    };
  }, n0);
}

const median = (xs) => { const v = [...xs].sort((a, b) => a - b); return v[Math.floor(v.length / 2)]; };
const line = (name, x) => `${name}: ${x.s.toFixed(2)} s, longest page task ${x.most.toFixed(0)} ms, tasks over ${MARK_MS} ms: ${x.over.length ? x.over.join(', ') + ' ms' : 'none'}`;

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
  for (let r = 0; r <= ROUNDS; r++) {
    const order = base ? (r % 2 ? [['base', base], ['ours', ours]] : [['ours', ours], ['base', base]]) : [['ours', ours]];
    for (const [name, side] of order) got[name].push(await ran(side));
  }
  const o = got.ours;
  if (o.some((x) => x.made !== o[0].made)) throw new Error('our runs differ from each other');
  console.log(`lab back-test of a cross with a stop of 50 and a target of 100 over ${minutes} seeded M1 minutes: ${o[0].said.split('\n')[0]}`);
  const warm = (list) => ({ s: median(list.slice(1).map((x) => x.s)), most: Math.max(...list.slice(1).map((x) => x.most)), over: list.slice(1).flatMap((x) => x.over) });
  console.log(line('  ours, cold', o[0]));
  console.log(line(`  ours, warm (median of ${ROUNDS}, every task of them)`, warm(o)));
  if (base) {
    const b = got.base;
    if (b.some((x) => x.made !== o[0].made)) {
      console.log('ours:\n' + o[0].made.slice(0, 800) + '\nthe base:\n' + b[0].made.slice(0, 800));
      throw new Error('the base program\'s back-test shows other figures');
    }
    console.log(line('  base, cold', b[0]));
    console.log(line(`  base, warm (median of ${ROUNDS}, every task of them)`, warm(b)));
    const cold = o[0].s / b[0].s, hot = warm(o).s / warm(b).s;
    console.log(`  the same trades and figures on both; ours takes ${cold.toFixed(2)}x the base's time cold, ${hot.toFixed(2)}x warm (goal 0.5x: ${cold <= 0.5 && hot <= 0.5 ? 'met' : 'MISSED'})`);
  }
  const worst = Math.max(...o.map((x) => x.most));
  console.log(`  our longest page task in any run: ${worst.toFixed(0)} ms (goal ${MARK_MS} ms: ${worst <= MARK_MS ? 'met' : 'MISSED'})`);
} finally {
  await browser.close();
  for (const s of sides) await s.prog.stop();
}
