// Where the busy chart's frame goes: for the frame after a replay step, after a scroll and where
// nothing moved, the frame time, the time of draw() on the page thread, and the sampled self time
// per function (native work outside script, the canvas's rasterising and the frame's commit among
// it, shows as "(program)").
// Run: node bench/chart_frame_profile.mjs [step,scroll,still]
import { chromium } from 'playwright-core';
import { serve } from '../tests/e2e/chart_serve.mjs';
const args = ['--headless', '--disable-gpu', '--disable-gpu-vsync', '--disable-frame-rate-limit', '--disable-background-networking', '--disable-component-update', '--no-first-run', '--disable-sync'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const server = await serve();
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args });
const page = await browser.newPage({ viewport: { width: 1220, height: 1240 }, deviceScaleFactor: 1 });
await page.goto(`${server.base}/bench/chart_bench.html`);
await page.waitForFunction('window.ready === true');
const cdp = await page.context().newCDPSession(page);
await cdp.send('Profiler.enable');
await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
for (const what of (process.argv[2] || 'step,scroll,still').split(',')) {
  await page.evaluate((w) => {
    const busy = { count: 2000, type: 'candle', extras: true };
    if (w === 'step') { window.setup({ ...busy, upto: 4000 }); window.stepReset(); }
    else if (w === 'scroll') { window.setup({ ...busy, offset: 1000 }); window.scrollReset(); }
    else window.setup(busy);
    window.__run = w === 'step' ? window.oursStep : w === 'scroll' ? window.oursScroll : window.ours;
    const ch = window.chart; const d = ch.draw.bind(ch); window.__dt = []; ch.draw = () => { const t0 = performance.now(); d(); window.__dt.push(performance.now() - t0); };
  }, what);
  await page.evaluate(() => window.__run(20));
  await page.evaluate(() => { window.__dt = []; });
  await cdp.send('Profiler.start');
  const times = await page.evaluate(() => window.__run(150));
  const { profile } = await cdp.send('Profiler.stop');
  const dt = await page.evaluate(() => window.__dt);
  const med = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
  const p95 = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length * 0.95)]; };
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  const dts = profile.timeDeltas;
  for (let i = 0; i < profile.samples.length; i++) {
    const n = byId.get(profile.samples[i]);
    const name = (n.callFrame.functionName || '(anon)') + ' ' + (n.callFrame.url.split('/').pop() || '') + ':' + n.callFrame.lineNumber;
    self.set(name, (self.get(name) || 0) + (dts[i] || 0) / 1000);
  }
  const total = [...self.values()].reduce((a, b) => a + b, 0);
  const top = [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 14);
  console.log(`== ${what}: frame median ${med(times).toFixed(2)} p95 ${p95(times).toFixed(2)} ms; draw() on the page thread median ${med(dt).toFixed(2)} p95 ${p95(dt).toFixed(2)} ms`);
  for (const [k, v] of top) console.log(`   ${(v / times.length).toFixed(3).padStart(7)} ms/frame  ${(100 * v / total).toFixed(1).padStart(5)} %  ${k}`);
}
await browser.close(); await server.close();
