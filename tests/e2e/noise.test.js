// What the page asks of the program while it sits open: the heartbeat's requests finish (none is
// left cancelled or aborted in the browser), and a route of a feature this version does not have
// is asked once, not again.
import test from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed } from './seed.mjs';

const prog = await start({ seed, config: { language: 'en', theme: 'dark' } });
let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); });

test('the heartbeat finishes every request it sends, and a route not in this version is asked once', { skip: prog.skip }, async () => {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  const cdp = await ctx.newCDPSession(page);
  await cdp.send('Network.enable');
  const urls = new Map(), finished = new Set(), failed = [];
  cdp.on('Network.requestWillBeSent', (e) => urls.set(e.requestId, new URL(e.request.url).pathname));
  cdp.on('Network.loadingFinished', (e) => finished.add(e.requestId));
  cdp.on('Network.loadingFailed', (e) => failed.push(`${urls.get(e.requestId)} ${e.errorText}${e.canceled ? ' (cancelled)' : ''}`));
  const asked = [], kept = [];
  page.on('request', (r) => asked.push(new URL(r.url()).pathname + new URL(r.url()).search));
  page.on('response', (r) => { if (new URL(r.url()).pathname === '/api/drawings') kept.push(`${r.request().method()} ${r.status()}`); });
  await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
  await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: 60000 });
  // By the time the fifth beat is sent the first two have long had their answer: a beat the
  // browser never finishes stays open here.
  const beats = () => [...urls].filter(([, u]) => u === '/api/alive').map(([id]) => id);
  while (beats().length < 5) await page.waitForEvent('request');
  const [first, second] = beats();
  assert.ok(finished.has(first) && finished.has(second), 'the first heartbeats finished');
  assert.deepEqual(failed, [], 'no request failed or was cancelled');
  // The kept drawings are read once at start and the page's own market sent back with its read
  // of the stored copy; only a refused pull would be tried again, a minute later.
  assert.ok(kept.length >= 1 && kept.length <= 3, `the drawings are asked at start only: ${kept}`);
  assert.ok(kept.every((k) => k.endsWith(' 200')), `the kept drawings answered: ${kept}`);
  assert.ok(asked.filter((u) => u.startsWith('/api/update')).length <= 1, 'the update is asked at most once');
  await ctx.close();
});
