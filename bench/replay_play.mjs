// The replay in Chromium against the built program over the end-to-end seed: one play turn of
// 4000 minutes with 0 and 50 open positions (and their ratio), sustained 1500x play over 20 s with
// the page's own freeze and long-task records, jump latency on M1 and on H4 in a broker clock, and
// the trading panel's render p99 with 300 closed trades and 50 positions against its 40 ms goal.
// Run: PELORIN_BIN=build/release/pelorin node bench/replay_play.mjs [seconds of play]
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from '../tests/e2e/program.mjs';
import { seed } from '../tests/e2e/seed.mjs';

const PLAY_SECONDS = Number(process.argv[2] || 20);
const prog = await start({ seed, config: { language: 'en' } });
if (prog.skip) { console.log('skipped:', prog.skip); process.exit(0); }
const browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS });
const page = await (await browser.newContext({ viewport: { width: 1400, height: 860 } })).newPage();
page.on('pageerror', (e) => console.error('page error:', e.message));
await page.addInitScript(() => { localStorage.setItem('chart.tz.told.v1', '1'); });
await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
await page.waitForFunction(() => window.APP && window.APP.S.m1 && window.APP.S.m1.n > 0, null, { timeout: 30000 });

const stats = (xs) => { const s = [...xs].sort((a, b) => a - b); const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))]; return { median: q(0.5), p99: q(0.99), max: s[s.length - 1] }; };
const ms = (v) => v.toFixed(1).padStart(8) + ' ms';

async function turn(positions) {
  return page.evaluate(async (n) => {
    const { S, clock } = window.APP;
    await clock.seek(Date.UTC(2024, 2, 11, 0, 0) / 1000, { quiet: true });
    for (let i = 0; i < n; i++) S.acc.market(i % 2 ? 1 : -1, 0.01, 20000, 20000);
    const times = [];
    for (let r = 0; r < 5; r++) {
      await clock.seek(Date.UTC(2024, 2, 11, 0, 0) / 1000, { quiet: true });
      for (let i = 0; i < n; i++) S.acc.market(i % 2 ? 1 : -1, 0.01, 20000, 20000);
      S.playing = true;
      clock._owed(4000 * 60);
      const t0 = performance.now();
      await clock.playTurn();
      times.push(performance.now() - t0);
      S.playing = false;
    }
    return times;
  }, positions);
}

const t0 = stats(await turn(0));
const t50 = stats(await turn(50));
console.log(`play turn of 4000 minutes, 0 positions:  median ${ms(t0.median)}`);
console.log(`play turn of 4000 minutes, 50 positions: median ${ms(t50.median)}  ratio ${(t50.median / t0.median).toFixed(2)}x`);

// Jumps: M1 and H4 in the broker clock.
for (const [tf, zone] of [['M1', 'UTC'], ['H4', 'Europe/Athens']]) {
  const times = await page.evaluate(async ({ tf: name, zone: z }) => {
    const { S, clock } = window.APP;
    const cc = await import('./clockcard.js');
    await cc.clockChanged(z);
    S.tf = name;
    const inst = S.inst;
    const out = [];
    for (let i = 0; i < 12; i++) {
      const at = inst.first + ((i * 7919) % 97) / 97 * (inst.last - inst.first);
      const t = performance.now();
      await clock.seek(at, { quiet: true });
      out.push(performance.now() - t);
    }
    return out;
  }, { tf, zone });
  const st = stats(times);
  console.log(`jump on ${tf} in ${zone}: median ${ms(st.median)}  max ${ms(st.max)}`);
}

// The panel's render with 300 closed trades and 50 open.
const render = await page.evaluate(async () => {
  const { S, clock, trading } = window.APP;
  S.tf = 'M15';
  await clock.seek(Date.UTC(2024, 2, 12, 0, 0) / 1000, { quiet: true });
  for (let i = 0; i < 300; i++) { const p = S.acc.market(1, 0.01); S.acc.closePosition(p); }
  for (let i = 0; i < 50; i++) S.acc.market(i % 2 ? 1 : -1, 0.01, 20000, 20000);
  const out = {};
  const draw = window.APP.chart.draw.bind(window.APP.chart);
  for (const tab of ['open', 'history', 'open, chart left out']) {
    window.APP.chart.draw = tab.includes('left out') ? () => {} : draw;
    trading.chooseTab(tab.split(',')[0]);
    const times = [];
    for (let i = 0; i < 200; i++) {
      await clock.stepOnce();
      const t = performance.now();
      trading.render();
      times.push(performance.now() - t);
    }
    out[tab] = times;
  }
  window.APP.chart.draw = draw;
  return out;
});
for (const [tab, times] of Object.entries(render)) {
  const st = stats(times);
  console.log(`render, ${tab} tab, 300 closed and 50 open: median ${ms(st.median)}  p99 ${ms(st.p99)}  goal 40 ms: ${(st.p99 / 40).toFixed(2)} of it`);
}

// Sustained play at 1500x: the page's own records of freezes and long tasks while it runs.
const sustained = await page.evaluate(async (seconds) => {
  const { S, clock } = window.APP;
  S.acc.reset();
  await clock.seek(Date.UTC(2024, 2, 7, 0, 0) / 1000, { quiet: true });
  const diag = await import('./diag.js');
  diag.clearSlow();
  document.querySelector('#speed').value = '1500';
  const from = S.m1i;
  clock.play();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  clock.pause();
  const slow = diag.slowRecord().filter((e) => e.kind === 'freeze' || e.kind === 'longtask');
  return { minutes: S.m1i - from, slow };
}, PLAY_SECONDS);
console.log(`1500x for ${PLAY_SECONDS} s: ${sustained.minutes} minutes played (${(sustained.minutes / (PLAY_SECONDS * 25)).toFixed(2)} of 25 a second); freeze and long-task records: ${sustained.slow.length}`);
for (const e of sustained.slow.slice(0, 10)) console.log(`  ${e.kind} ${e.ms} ms ${e.label}`);

await browser.close();
await prog.stop();
