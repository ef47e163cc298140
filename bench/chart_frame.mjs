// Frame times of the chart in Chromium on a software canvas: median and p95 from a change through to
// the next frame. The busy chart (2000 candles, 3 pane indicators, 50 drawings, 20 positions) is
// timed for the frame after a replay step (the forming bar closes, the next starts) and the frame
// after a scroll (the view dragged 4 bars a frame), beside the frame where nothing moved and the
// one repainted from nothing; each type at 160, 500 and 2000 bars is timed repainted from nothing.
// The peer line sets our full repaint beside lightweight-charts' full repaint of the same 2000
// candles at the same size, checked to show the same bars, in alternating blocks. Then a crosshair
// move over the busy chart against the plain frame.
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

for (const type of ['candle', 'bar', 'line', 'heikin']) {
  for (const count of [160, 500, 2000]) {
    await measure(`ours ${type} ${count}, repainted`, [(c) => window.setup(c), { count, type, extras: false }, (n) => window.oursFresh(n)]);
  }
}
const busy = { count: 2000, type: 'candle', extras: true };
const stepBusy = { ...busy, upto: 4000 };
const scrollBusy = { ...busy, offset: 1000 };
await measure('busy: nothing moved', [(c) => window.setup(c), busy, (n) => window.ours(n)]);
await measure('busy: repainted from nothing', [(c) => window.setup(c), busy, (n) => window.oursFresh(n)]);
const step = await measure('busy: the frame after a replay step', [(c) => { window.setup(c); window.stepReset(); }, stepBusy, (n) => window.oursStep(n)]);
const scroll = await measure('busy: the frame after a scroll', [(c) => { window.setup(c); window.scrollReset(); }, scrollBusy, (n) => window.oursScroll(n)]);
for (const [what, st] of [['step', step], ['scroll', scroll]]) {
  console.log(`frame after a ${what} on the busy chart: p95 ${st.p95.toFixed(2)} ms (median ${st.median.toFixed(2)}; goal p95 under 16 ms): ${st.p95 < 16 ? 'met' : 'missed'}`);
}
const crossBusy = await measure('  a crosshair move over it', [(c) => window.setup(c), busy, (n) => window.oursCross(n)]);
const plain = await measure('ours candle 160, series repainted (plain frame)', [(c) => window.setup(c), { count: 160, type: 'candle', extras: false }, (n) => window.oursFresh(n)]);
const crossPlain = await measure('  a crosshair move over it', [(c) => window.setup(c), { count: 160, type: 'candle', extras: false }, (n) => window.oursCross(n)]);
console.log(`crosshair move over the busy chart: ${(crossBusy.p95 / plain.p95).toFixed(2)} of the plain frame's p95 (${crossBusy.p95.toFixed(2)} against ${plain.p95.toFixed(2)} ms; over the plain chart ${crossPlain.p95.toFixed(2)} ms)`);

// The peer: both sides repaint everything, over the same 2000 candles at the same size, in
// alternating blocks so a machine whose load drifts weighs on both alike.
await page.evaluate(() => window.setup({ count: 2000, type: 'candle', extras: false }));
await page.evaluate(() => window.setupPeer(2000));
await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
const vo = await page.evaluate(() => window.oursView()), vp = await page.evaluate(() => window.peerView());
const same = vo.from === vp.from && vo.to === vp.to && vo.n === vp.n && vo.w === vp.w && vo.h === vp.h;
console.log(`views: ours ${vo.n} bars ${vo.from}..${vo.to} at ${vo.w}x${vo.h}; lightweight-charts ${vp.n} bars ${vp.from}..${vp.to} at ${vp.w}x${vp.h}`);
if (!same) {
  console.log('the two sides do not show the same bars: no ratio');
} else {
  await page.evaluate((n) => window.oursFresh(n), 10);
  await page.evaluate((n) => window.theirs(n), 10);
  const mine = [], theirs = [];
  for (let k = 0; k < 10; k++) {
    mine.push(...await page.evaluate((n) => window.oursFresh(n), Math.ceil(FRAMES / 10)));
    theirs.push(...await page.evaluate((n) => window.theirs(n), Math.ceil(FRAMES / 10)));
  }
  const a = stats(mine), b = stats(theirs);
  console.log(`${'ours candle 2000, repainted'.padEnd(44)} median ${f(a.median)} ms   p95 ${f(a.p95)} ms`);
  console.log(`${'lightweight-charts candle 2000, repainted'.padEnd(44)} median ${f(b.median)} ms   p95 ${f(b.p95)} ms`);
  console.log(`full repaint, ours over theirs at 2000 candles (alternating blocks): p95 ratio ${(a.p95 / b.p95).toFixed(2)}, median ratio ${(a.median / b.median).toFixed(2)} (goal no worse than the peer)`);
}
await browser.close();
await server.close();
