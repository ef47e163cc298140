// Frame times of the chart in Chromium on a software canvas: median and p95 of one forced full
// repaint through to the next frame, for 160, 500 and 2000 bars in view of each type, then 2000
// candles with 3 pane indicators, 50 drawings and 20 positions; beside lightweight-charts drawing
// the same 2000 candles at the same size. A frame that only repaints what moved keeps the bitmaps of
// the series and the panes; the lines marked "repainted" drop them first, as a scroll or new data
// does. Then a crosshair move over the busy chart against the plain frame.
// Run: node bench/chart_frame.mjs [frames]
import { chromium } from 'playwright-core';
import { serve } from '../tests/e2e/chart_serve.mjs';

const FRAMES = Number(process.argv[2] || 120);
const args = ['--headless', '--disable-gpu', '--disable-gpu-vsync', '--disable-frame-rate-limit', '--disable-background-networking', '--disable-component-update', '--no-first-run', '--disable-sync'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');

const server = await serve();
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args });
const page = await browser.newPage({ viewport: { width: 1220, height: 1240 }, deviceScaleFactor: 1 });
page.on('pageerror', (e) => console.error('page error:', e.message));
await page.goto(`${server.base}/bench/chart_bench.html`);
await page.waitForFunction('window.ready === true');

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return { median: q(0.5), p95: q(0.95) };
};
const f = (v) => v.toFixed(2).padStart(7);
const rows = [];
async function measure(label, fn, warm = 10) {
  await page.evaluate(fn[0], fn[1]);
  await page.evaluate(fn[2], warm);
  const times = await page.evaluate(fn[2], FRAMES);
  const st = stats(times);
  rows.push({ label, ...st });
  console.log(`${label.padEnd(44)} median ${f(st.median)} ms   p95 ${f(st.p95)} ms`);
  return st;
}

let ours2000 = null;
for (const type of ['candle', 'bar', 'line', 'heikin']) {
  for (const count of [160, 500, 2000]) {
    const st = await measure(`ours ${type} ${count}`, [(c) => window.setup(c), { count, type, extras: false }, (n) => window.ours(n)]);
    if (type === 'candle' && count === 2000) ours2000 = st;
  }
}
const busy = { count: 2000, type: 'candle', extras: true };
await measure('ours candle 2000 + 3 panes, 50 drawings, 20 pos', [(c) => window.setup(c), busy, (n) => window.ours(n)]);
await measure('  the same, series and panes repainted', [(c) => window.setup(c), busy, (n) => window.oursFresh(n)]);
const crossBusy = await measure('  a crosshair move over it', [(c) => window.setup(c), busy, (n) => window.oursCross(n)]);
const plain = await measure('ours candle 160, series repainted (plain frame)', [(c) => window.setup(c), { count: 160, type: 'candle', extras: false }, (n) => window.oursFresh(n)]);
const crossPlain = await measure('  a crosshair move over it', [(c) => window.setup(c), { count: 160, type: 'candle', extras: false }, (n) => window.oursCross(n)]);
console.log(`crosshair move over the busy chart: ${(crossBusy.p95 / plain.p95).toFixed(2)} of the plain frame's p95 (${crossBusy.p95.toFixed(2)} against ${plain.p95.toFixed(2)} ms; over the plain chart ${crossPlain.p95.toFixed(2)} ms)`);
const peer = await measure('lightweight-charts candle 2000', [(c) => window.setupPeer(c), 2000, (n) => window.theirs(n)]);
console.log(`\nour p95 over theirs at 2000 candles: ${(ours2000.p95 / peer.p95).toFixed(2)} (ours ${ours2000.p95.toFixed(2)} ms, theirs ${peer.p95.toFixed(2)} ms; goal under 16 ms and no worse than the peer)`);

// The same comparison in alternating blocks, so a machine whose load drifts during the run
// weighs on both sides alike.
await page.evaluate(() => window.setup({ count: 2000, type: 'candle', extras: false }));
const mine = [], theirs = [];
for (let k = 0; k < 10; k++) {
  mine.push(...await page.evaluate((n) => window.ours(n), Math.ceil(FRAMES / 10)));
  theirs.push(...await page.evaluate((n) => window.theirs(n), Math.ceil(FRAMES / 10)));
}
const a = stats(mine), b = stats(theirs);
console.log(`alternating blocks, 2000 candles: ours median ${a.median.toFixed(2)} p95 ${a.p95.toFixed(2)} ms; theirs median ${b.median.toFixed(2)} p95 ${b.p95.toFixed(2)} ms; p95 ratio ${(a.p95 / b.p95).toFixed(2)}`);
await browser.close();
await server.close();
