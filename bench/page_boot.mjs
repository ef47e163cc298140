// The page in Chromium: time from navigation to the page marked started (against the program's
// whole catalogue when PELORIN_BIN serves the page, else the fake local server of
// tests/fakes/page_api.py with 300 instruments), and decoding a 200000-bar answer in the page
// against copying the same bytes into one typed array, the least any decoder must do.
// Run: node bench/page_boot.mjs
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { freePort, start, CHROMIUM, LAUNCH_ARGS } from '../tests/e2e/program.mjs';
import { seed } from '../tests/e2e/seed.mjs';

const RUNS = 7;
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

let base, key = '', stop;
const prog = await start({ seed, config: { language: 'en' } });
if (!prog.skip) {
  ({ base, key, stop } = prog);
  const list = await (await fetch(base + '/api/instruments', { headers: { 'X-Pelorin-Key': key } })).json();
  console.log(`against the program at PELORIN_BIN: ${list.instruments.length} instruments in its catalogue, two of them with history`);
} else {
  const port = await freePort();
  const fake = spawn('python3', [fileURLToPath(new URL('../tests/fakes/page_api.py', import.meta.url)), String(port), '--language', 'en'], { stdio: ['ignore', 'pipe', 'inherit'] });
  await once(fake.stdout, 'data');
  base = `http://127.0.0.1:${port}`;
  await fetch(base + '/_fake', { method: 'POST', body: JSON.stringify({ instruments: 300, freeze_prefs: true }) });
  stop = () => fake.kill();
  console.log('against the fake local server, 300 instruments (' + prog.skip.split(';')[0] + ')');
}

const browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS });
const boots = [];
for (let i = 0; i < RUNS; i++) {
  const ctx = await browser.newContext({ viewport: { width: 1400, height: 860 } });
  const page = await ctx.newPage();
  const t0 = Date.now();
  await page.goto(base + '/' + (key ? '#k=' + encodeURIComponent(key) : ''), { waitUntil: 'commit' });
  await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: 30000, polling: 5 });
  boots.push(Date.now() - t0);
  await ctx.close();
}

const ctx = await browser.newContext();
const page = await ctx.newPage();
await page.goto(base + '/' + (key ? '#k=' + encodeURIComponent(key) : ''));
await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1');
const decode = await page.evaluate(async (runs) => {
  const data = await import('/data.js');
  // 200000 records as a bars answer holds them (the seeded program store has fewer minutes).
  const buf = new ArrayBuffer(200000 * 28);
  const dv = new DataView(buf);
  for (let i = 0; i < 200000; i++) {
    dv.setUint32(i * 28, 1700000000 + i * 60, true);
    for (let k = 1; k <= 4; k++) dv.setInt32(i * 28 + k * 4, 108000 + (i % 97) - k, true);
    dv.setUint32(i * 28 + 20, 7, true);
    dv.setUint32(i * 28 + 24, i % 500, true);
  }
  const ours = [], copy = [];
  let n = 0;
  for (let i = 0; i < runs; i++) {
    let t = performance.now(); n = data.decodeBars(buf).n; ours.push(performance.now() - t);
    t = performance.now(); new Int32Array(buf.slice(0)); copy.push(performance.now() - t);
  }
  const med = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  return { n, ours: med(ours), copy: med(copy), bytes: buf.byteLength };
}, 15);
await browser.close();
await stop();

console.log(`navigation to started: median ${median(boots)} ms over ${RUNS} loads (min ${Math.min(...boots)}, max ${Math.max(...boots)})`);
console.log(`decode ${decode.n} bars (${(decode.bytes / 1048576).toFixed(1)} MiB): median ${decode.ours.toFixed(2)} ms; plain copy ${decode.copy.toFixed(2)} ms; ratio ${(decode.ours / Math.max(decode.copy, 0.01)).toFixed(1)}x`);
