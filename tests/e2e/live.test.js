// Live mode as a person uses it, against a scripted web host: the Live button shows for a market
// the host lists as live, the live minutes join the chart after the stored ones, and a Buy fills at
// the live book, not at the replay's last price. In English and in Persian.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed, minutesOf, INSTRUMENTS } from './seed.mjs';

const SHOTS = process.env.PELORIN_SHOTS || '/tmp/livepage/shots';
mkdirSync(SHOTS, { recursive: true });
const HOST = join(dirname(fileURLToPath(import.meta.url)), '..', 'fakes', 'web_host.py');

// The fake host prints its port once it listens.
async function startHost() {
  const child = spawn('python3', [HOST], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    child.on('exit', (code) => reject(new Error(`the fake web host ended (${code})`)));
    lines.on('line', (l) => { const m = /^PORT (\d+)/.exec(l); if (m) resolve(Number(m[1])); });
  });
  return { child, base: `http://127.0.0.1:${port}` };
}

const m1 = minutesOf(INSTRUMENTS[0]);
const LAST = m1[m1.length - 1][0];
const CLOSE = m1[m1.length - 1][4];
// Three finished minutes after the stored ones, and a book well away from the stored close.
const ROWS = [1, 2, 3].map((k) => [LAST + 60 * k, CLOSE + 100 * k, CLOSE + 100 * k + 30, CLOSE + 100 * k - 20, CLOSE + 100 * k + 10, 7, 4]);
const BID = CLOSE + 400, ASK = CLOSE + 406;
const LIVE = { filled: true, now: LAST + 240, bars: ROWS, bid: BID, ask: ASK, age: 1, forming: [LAST + 240, CLOSE + 410, CLOSE + 420, CLOSE + 400, CLOSE + 405, 2] };

const host = await startHost();
await fetch(host.base + '/_script', {
  method: 'POST',
  body: JSON.stringify({
    '/api/instruments': { status: 200, body: JSON.stringify({ instruments: [{ symbol: 'EURUSD', live: true }] }) },
    '/api/live': { status: 200, body: JSON.stringify(LIVE) },
  }),
});
process.env.CORVANE_WEB = host.base;
const prog = await start({ seed, config: { language: 'en' } });
let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); host.child.kill(); });
const opts = { skip: prog.skip };

async function open(lang) {
  await fetch(prog.base + '/api/config', { method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: JSON.stringify({ language: lang }) });
  const ctx = await browser.newContext({ viewport: { width: 1400, height: 860 } });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript(() => {
    if (sessionStorage.getItem('e2e.seeded')) return;
    sessionStorage.setItem('e2e.seeded', '1');
    localStorage.setItem('chart.tz.told.v1', '1');
    localStorage.setItem('chart.tz.v1', 'UTC');
    localStorage.setItem('chart.tf.v1', 'M1');
    localStorage.setItem('chart.market.v1', 'EURUSD');
  });
  await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
  await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1' && !!(window.APP && window.APP.S.m1 && window.APP.S.m1.n), null, { timeout: 30000 });
  if (await page.evaluate(() => window.APP.S.inst.symbol !== 'EURUSD')) {
    await page.evaluate(() => window.APP.selectSymbol('EURUSD', { quiet: true }));
    await page.waitForFunction(() => window.APP.S.inst.symbol === 'EURUSD' && window.APP.S.m1 && window.APP.S.m1.n);
  }
  await page.evaluate(() => { document.getElementById('clockCard')?.remove(); });
  return { ctx, page, errors };
}

for (const lang of ['en', 'fa']) {
  test(`live minutes join the chart and a Buy fills at the live book (${lang})`, opts, async () => {
    const { ctx, page, errors } = await open(lang);
    try {
      const btn = page.locator('#btnLive');
      await btn.waitFor({ state: 'visible', timeout: 60000 });
      assert.equal((await btn.textContent()).trim(), lang === 'fa' ? 'زنده' : 'Live');
      await btn.click();
      await page.waitForFunction((t) => {
        const S = window.APP.S;
        return S.live && S.m1.t[S.m1.n - 1] === t && S.now === t && S.acc && S.acc.bid > 0;
      }, ROWS[2][0], { timeout: 30000 });
      const seen = await page.evaluate(() => {
        const S = window.APP.S;
        const k = S.m1.n - 4;
        return {
          times: Array.from(S.m1.t.slice(k)), closes: Array.from(S.m1.c.slice(k)), last: S.inst.last,
          tail: S.liveTail && S.liveTail.map((c) => [c.t, c.c, c.forming]), on: document.documentElement.classList.contains('live'),
        };
      });
      assert.deepEqual(seen.times, [LAST, ...ROWS.map((r) => r[0])]);
      assert.deepEqual(seen.closes.slice(1), ROWS.map((r) => r[4]));
      assert.equal(seen.last, ROWS[2][0]);
      assert.ok(seen.on);
      assert.deepEqual(seen.tail, [[ROWS[2][0], ROWS[2][4], false], [LAST + 240, CLOSE + 405, true]], 'the replay candle, then the forming minute');
      assert.equal((await btn.textContent()).trim(), lang === 'fa' ? 'برگشت به تمرین' : 'Back to practice');
      await page.locator('#btnBuy').click();
      await page.waitForFunction(() => window.APP.S.acc.open.length === 1, null, { timeout: 30000 });
      const p = await page.evaluate(() => { const q = window.APP.S.acc.open[0]; return { open: q.open, side: q.side, liveFrom: q.liveFrom }; });
      assert.deepEqual([p.open, p.side], [ASK, 1], 'the Buy filled at the live ask');
      assert.ok(p.liveFrom >= LAST + 240, 'marked as opened live');
      await page.screenshot({ path: join(SHOTS, `live-${lang}.png`) });
      // Leaving puts the replay back where Live began and the stored last minute back.
      await page.locator('#practiceCta').click();
      await page.waitForFunction((t) => !window.APP.S.live && window.APP.S.inst.last === t, LAST, { timeout: 30000 });
      assert.equal(await btn.isVisible(), true);
      assert.deepEqual(errors, []);
    } finally {
      await ctx.close();
    }
  });
}
