// The person's own indicator files in the real program and page: the files in the folder are read
// at start through the sandbox; a broken file is named with its error while the others still load;
// a file's indicator placed on the chart is drawn by its worker.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed } from './seed.mjs';

const GOOD = `import { sma } from '/indicators.js';
export const INDICATORS = {
  mine_avg: {
    label: 'My average', separate: false,
    params: [{ key: 'period', label: 'Period', value: 5, min: 2, max: 50 }],
    build(bars, p) { return { lines: [{ values: sma(bars.map((b) => b.c), p.period), colour: '#e0b03a' }] }; },
  },
};
`;

const prog = await start({
  seed: async (data) => {
    await seed(data);
  },
  config: { language: 'en', theme: 'dark' },
});
let browser = null;
test.before(async () => {
  if (prog.skip) return;
  const folder = join(prog.profile, 'indicators');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'good.js'), GOOD);
  writeFileSync(join(folder, 'broken.js'), 'export const INDICATORS = {');
  writeFileSync(join(folder, 'my(1).js'), GOOD);
  browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS });
});
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); });

test('the folder is read at start, a broken file is named with its error, and an own indicator draws', { skip: prog.skip }, async () => {
  const page = await browser.newPage({ viewport: { width: 1300, height: 820 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
  await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: 60000 });
  await page.waitForFunction(() => window.APP && window.APP.S.customKinds && window.APP.S.customKinds.has('mine_avg'), null, { timeout: 60000 });
  const errs = await page.evaluate(() => window.APP.S.customErrors);
  assert.equal(errs.length, 2, JSON.stringify(errs));
  assert.deepEqual(errs[0], { file: 'my(1).js', error: 'This file name cannot be read. Rename it with English letters, digits, spaces, dots, dashes or underscores only.' });
  assert.equal(errs[1].file, 'broken.js');
  assert.ok(errs[1].error.length > 0 && errs[1].error !== 'the file could not be run', errs[1].error);

  await page.waitForFunction(() => window.APP.S.hist && window.APP.S.hist.length > 10, null, { timeout: 60000 });
  const drawn = await page.evaluate(async () => {
    const { CATALOGUE } = await import('./indicators.js');
    const { chart } = window.APP;
    const inst = { kind: 'mine_avg', def: CATALOGUE.mine_avg, params: { period: 5 } };
    chart.indicators.push(inst);
    chart.draw();
    for (let i = 0; i < 600 && !inst.full; i++) { await new Promise((r) => setTimeout(r, 50)); chart.draw(); }
    const values = inst.full?.lines?.[0]?.values || [];
    return { n: values.length, bars: chart.all?.length, firstNull: values[0], someNumber: values.some((v) => typeof v === 'number') };
  });
  assert.equal(drawn.n, drawn.bars, JSON.stringify(drawn));
  assert.equal(drawn.firstNull, null);
  assert.ok(drawn.someNumber);
  assert.deepEqual(errors, []);
  await page.close();
});
