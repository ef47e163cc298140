// The expert runner in Chromium against the built program on the seeded history: a rule over 5000
// one-minute candles through its own worker (each closed candle a message there and back; the rule
// reads the candles and places no order, so the trading view's own work is not in the figure), against the replay clock stepping the same
// number of minutes alone. Goal: the worker round trip adds under 1 ms a candle. Both runs are
// checked to have walked 5000 candles before the figure is printed.
// Run: PELORIN_BIN=build/release/pelorin node bench/expert_roundtrip.mjs
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from '../tests/e2e/program.mjs';
import { seed } from '../tests/e2e/seed.mjs';

const CANDLES = 5000;
const GOAL_MS = 1;
const prog = await start({ seed, config: { language: 'en' } });
if (prog.skip) { console.log('expert round trip: skipped:', prog.skip); process.exit(0); }
const browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS });
try {
  const ctx = await browser.newContext({ viewport: { width: 1400, height: 860 } });
  await ctx.addInitScript(() => {
    localStorage.setItem('chart.tz.told.v1', '1');
    localStorage.setItem('chart.market.v1', 'EURUSD');
    localStorage.setItem('chart.tf.v1', 'M1');
  });
  const page = await ctx.newPage();
  await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
  await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1' && window.APP && window.APP.S.m1 && window.APP.S.hist.length > 10, null, { timeout: 60000 });
  const r = await page.evaluate(async (n) => {
    const { S, clock } = window.APP;
    if (S.tf !== 'M1') throw new Error('the chart is not on M1: ' + S.tf);
    // the clock alone, the same number of closed candles
    let t0 = performance.now(), steps = 0, closed = 0;
    while (closed < n) {
      const before = S.hist[S.hist.length - 1].t;
      if (!(await clock.stepOnce())) break;
      steps++;
      if (S.hist[S.hist.length - 1].t !== before) closed++;
    }
    const alone = performance.now() - t0;
    document.querySelector('#btnLab').click();
    await new Promise((res) => { const id = setInterval(() => { if (document.querySelector('#lab:not(.hidden) #exRun')) { clearInterval(id); res(); } }, 20); });
    document.querySelector('#exCode').value = 'if (ctx.c > ctx.highest(20)) ctx.log("above");';
    document.querySelector('#exN').value = String(n);
    t0 = performance.now();
    document.querySelector('#exRun').click();
    await new Promise((res) => { const id = setInterval(() => { const b = document.querySelector('#exRun'); if (!b.disabled && document.querySelector('#exOut').innerText.trim()) { clearInterval(id); res(); } }, 5); });
    const run = performance.now() - t0;
    return { alone, closed, steps, run, said: document.querySelector('#exOut').innerText };
  }, CANDLES);
  const m = /^Done — (\d+) candles\. (\d+) trades\./.exec(r.said);
  if (!m || Number(m[1]) !== CANDLES || r.closed !== CANDLES) throw new Error('the runs did not both walk ' + CANDLES + ' candles: ' + r.closed + ' / ' + r.said.split('\n')[0]);
  const added = (r.run - r.alone) / CANDLES;
  console.log(`replay clock alone over ${CANDLES} candles: ${r.alone.toFixed(0)} ms (${(r.alone / CANDLES).toFixed(3)} ms a candle)`);
  console.log(`expert rule in its worker over ${CANDLES} candles, ${m[2]} trades: ${r.run.toFixed(0)} ms (${(r.run / CANDLES).toFixed(3)} ms a candle)`);
  console.log(`the worker round trip adds ${added.toFixed(3)} ms a candle (goal under ${GOAL_MS} ms: ${added < GOAL_MS ? 'met' : 'MISSED'})`);
} finally {
  await browser.close();
  await prog.stop();
}
