// What the page benchmarks that time a press on both programs share: the browser, the base program
// (BASE_BIN, a build of the code compared against, with its own page) and ours (PELORIN_BIN)
// started side by side with a page each, and their end. Without BASE_BIN the base is this
// checkout's own release build, so the benchmark runs on any machine and compares the build with
// itself until a base is named.
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from '../tests/e2e/program.mjs';
import { seed } from '../tests/e2e/seed.mjs';

export const OWN_BUILD = join(dirname(fileURLToPath(import.meta.url)), '..', 'build', 'release', 'pelorin');
export const BASE = process.env.BASE_BIN || OWN_BUILD;
export const median = (xs) => xs.slice().sort((a, b) => a - b)[xs.length >> 1];
export const browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS });
export const sides = [{ name: 'base', bin: BASE }, { name: 'ours', bin: process.env.PELORIN_BIN }];

const marketAndAccount = () => !!(window.APP && window.APP.S.inst && window.APP.S.acc && document.documentElement.getAttribute('data-started') === '1');

// A page of PROG once READY holds, the first-visit cards out of the way; INIT runs before the
// page's own scripts.
export async function openedPage(prog, { init = null, ready = marketAndAccount } = {}) {
  const page = await (await browser.newContext({ viewport: { width: 1400, height: 900 } })).newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  if (init) await page.addInitScript(init);
  await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
  await page.waitForFunction(ready, null, { timeout: 60000 });
  await page.evaluate(() => { document.getElementById('clockCard')?.remove(); document.getElementById('jrSetup')?.remove(); });
  return page;
}

// Both programs started in turn, each with the page OPENED gives, then PREPARE(side) on it (the
// saved runs made through that page). Without both programs the benchmark says so and ends.
export async function startSides(opened, prepare) {
  if (!process.env.PELORIN_BIN) { console.log('skipped: PELORIN_BIN is not set'); process.exit(0); }
  if (!existsSync(BASE)) { console.log(`skipped: no base program at ${BASE} (name one with BASE_BIN)`); process.exit(0); }
  if (!process.env.BASE_BIN) console.log(`base: this checkout's own build (${BASE}); set BASE_BIN to compare with another`);
  for (const s of sides) {
    s.prog = await start({ seed, config: { language: 'en' }, bin: s.bin });
    if (s.prog.skip) throw new Error(`${s.name}: ${s.prog.skip}`);
    s.page = await opened(s.prog);
    await prepare(s);
  }
}

export async function endSides() {
  for (const s of sides) if (s.prog && s.prog.stop) await s.prog.stop();
  await browser.close();
}
