// The sandbox round trip in Chromium, against the built program: a person's file over 5000 bars
// through sandbox.build on the chart lane (the first send, which starts the worker, takes a ticket
// and loads the file; then one-bar steps, where only the last shared bar and the new one go), and
// the worker start alone (sandbox.open), against calling the same build directly in the page.
// Goal: a one-bar step under 5 ms. The sandboxed drawing is checked equal to the direct one first.
// Run: PELORIN_BIN=build/release/pelorin node bench/sandbox_roundtrip.mjs
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from '../tests/e2e/program.mjs';

const BUILD = `(bars, p) => {
  const closes = bars.map((b) => b.c);
  const mid = sma(closes, p.period);
  return { lines: [{ values: mid, colour: '#e0b03a' }, { values: ema(closes, p.period), colour: '#7fb0ff' }] };
}`;
const FILE = `import { sma, ema } from '/indicators.js';
export const INDICATORS = { bench: { label: 'Bench', params: [{ key: 'period', value: 20 }], build: ${BUILD} } };
`;

const prog = await start();
if (prog.skip) { console.log('sandbox round trip: skipped:', prog.skip); process.exit(0); }
mkdirSync(join(prog.profile, 'indicators'), { recursive: true });
writeFileSync(join(prog.profile, 'indicators', 'bench.js'), FILE);
const browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS });
try {
  const page = await browser.newPage();
  await page.goto(prog.base + '/favicon.ico');
  const r = await page.evaluate(async ({ key, BUILD }) => {
    const plain = window.fetch.bind(window);
    window.fetch = (u, o = {}) => (String(u).includes('/api/') ? plain(u, { ...o, headers: { ...(o.headers || {}), 'X-Pelorin-Key': key } }) : plain(u, o));
    const sb = await import('/sandbox.js');
    const { sma, ema } = await import('/indicators.js');
    const direct = new Function('sma', 'ema', 'return ' + BUILD)(sma, ema);
    const bars = [];
    for (let i = 0; i < 5000; i++) { const c = 100000 + Math.round(300 * Math.sin(i / 40)) + (i % 7); bars.push({ t: i * 60, o: c, h: c + 9, l: c - 9, c, v: 1, sp: 2 }); }
    const median = (xs) => xs.slice().sort((a, b) => a - b)[xs.length >> 1];
    const opens = [];
    for (let i = 0; i < 5; i++) { const t0 = performance.now(); await sb.open('bench.js', 'chart'); opens.push(performance.now() - t0); }
    let list = bars.slice();
    let t0 = performance.now();
    let got = await sb.build('bench.js', 'chart', 'bench', list, { period: 20 }, { slot: 's' });
    const first = performance.now() - t0;
    const steps = [], directs = [];
    let same = JSON.stringify(got.lines.map((l) => l.values)) === JSON.stringify(direct(list, { period: 20 }).lines.map((l) => l.values));
    for (let i = 0; i < 60; i++) {
      list = [...list, { t: (5000 + i) * 60, o: 100000, h: 100009, l: 99991, c: 100000 + i, v: 1, sp: 2 }];
      t0 = performance.now();
      got = await sb.build('bench.js', 'chart', 'bench', list, { period: 20 }, { slot: 's' });
      steps.push(performance.now() - t0);
      t0 = performance.now();
      const d = direct(list, { period: 20 });
      directs.push(performance.now() - t0);
      if (i === 59) same = same && JSON.stringify(got.lines.map((l) => l.values)) === JSON.stringify(d.lines.map((l) => l.values));
    }
    sb.forget('chart');
    return { same, first, step: median(steps), direct: median(directs), open: median(opens) };
  }, { key: prog.key, BUILD });
  if (!r.same) console.log('sandbox round trip, 5000 bars: MISMATCH, the sandboxed drawing is not the direct one');
  else {
    console.log(`sandbox round trip, 5000 bars: first send ${r.first.toFixed(1)} ms (worker, ticket, load and a full build), direct build ${r.direct.toFixed(2)} ms`);
    console.log(`sandbox round trip, 5000 bars: one-bar step ${r.step.toFixed(2)} ms median of 60, direct ${r.direct.toFixed(2)} ms, ratio ${(r.step / r.direct).toFixed(1)} (goal: step under 5 ms) ${r.step < 5 ? 'MET' : 'MISSED'}`);
    console.log(`sandbox worker start (open: policy check kept, worker, ticket, load, stop): ${r.open.toFixed(1)} ms median of 5`);
  }
  await page.close();
} finally {
  await browser.close();
  await prog.stop();
}
