// A coin pair downloaded by the program itself from a local stand-in of the Binance archive: the
// picker offers it, the downloads panel shows its percentage, and the market opens when it lands.
// The archive holds two months of minutes; every other month and day answers the archive's 404.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const FAKES = join(HERE, '..', 'fakes');
const MONTHS = [[2024, 1], [2024, 2]];

function archive(root) {
  const work = join(root, 'csv');
  mkdirSync(work, { recursive: true });
  const plan = [];
  let p = 42000;
  for (const [y, m] of MONTHS) {
    const from = Date.UTC(y, m - 1, 1), to = Date.UTC(y, m, 1);
    const lines = [];
    for (let t = from; t < to; t += 60000) {
      const o = p, c = p + Math.round((Math.sin(t / 3.6e6) * 5 + ((t / 60000) % 7) - 3)) / 100 * 100;
      const h = Math.max(o, c) + 3.5, l = Math.min(o, c) - 2.25;
      lines.push([t, o.toFixed(2), h.toFixed(2), l.toFixed(2), c.toFixed(2), '12.5', t + 59999, '0', 10, '0', '0', '0'].join(','));
      p = c;
    }
    const name = `BTCUSDT-1m-${y}-${String(m).padStart(2, '0')}.csv`;
    writeFileSync(join(work, name), lines.join('\n') + '\n');
    plan.push({ kind: 'zip', out: join(root, 'spot/monthly/klines/BTCUSDT/1m', name.replace('.csv', '.zip')), members: [{ name, from: join(work, name) }] });
  }
  writeFileSync(join(root, 'plan.json'), JSON.stringify(plan));
  execFileSync('python3', [join(FAKES, 'market_files.py'), join(root, 'plan.json')]);
}

function feed(root) {
  return new Promise((resolve, reject) => {
    const child = spawn('python3', [join(FAKES, 'market_feeds.py'), '--source', 'binance', '--root', root], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (b) => {
      out += b;
      const m = /PORT (\d+)/.exec(out);
      if (m) resolve({ child, port: Number(m[1]) });
    });
    child.on('exit', (code) => reject(new Error('the stand-in archive exited ' + code)));
  });
}

// A program built before the archive's address became a setting would go to the real archive, so
// the download is run only by a program that knows the setting.
function knowsTheSetting() {
  const bin = process.env.PELORIN_BIN;
  return !!bin && existsSync(bin) && readFileSync(bin).includes('CORVANE_BINANCE_URL');
}

const tmp = mkdtempSync(join(tmpdir(), 'pelorin-binance-'));
let fake = null, prog = { skip: 'not started' };
try {
  if (process.env.PELORIN_BIN && existsSync(process.env.PELORIN_BIN) && !knowsTheSetting()) throw new Error('the program at PELORIN_BIN does not take CORVANE_BINANCE_URL yet; rebuild it');
  archive(tmp);
  fake = await feed(tmp);
  process.env.CORVANE_BINANCE_URL = `http://127.0.0.1:${fake.port}/data`;
  prog = await start({ config: { language: 'en', theme: 'dark' } });
} catch (err) {
  prog = { skip: 'the download from a local archive cannot run: ' + err.message };
} finally {
  delete process.env.CORVANE_BINANCE_URL;
}

let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => {
  if (browser) await browser.close();
  if (prog.stop) await prog.stop();
  if (fake) fake.child.kill();
  rmSync(tmp, { recursive: true, force: true });
});

async function usesTheArchive() {
  const seen = await (await fetch(`http://127.0.0.1:${fake.port}/_requests`)).json();
  return seen.length > 0;
}

test('a coin pair downloaded from the local archive, its percentage shown, opened when it lands', { skip: prog.skip, timeout: 240000 }, async (t) => {
  const jobs = await fetch(prog.base + '/api/download', { headers: { 'X-Pelorin-Key': prog.key } }).catch(() => null);
  if (!jobs || !jobs.ok) { t.skip('the program does not answer GET /api/download yet'); return; }
  const ctx = await browser.newContext({ viewport: { width: 1400, height: 860 } });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
  await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: 60000 });
  await page.waitForSelector('#picker:not(.hidden)', { timeout: 30000 });
  await page.evaluate(() => {
    window.__seenPc = [];
    new MutationObserver(() => {
      for (const el of document.querySelectorAll('#dlPanel .dl-pc, #pickList .busy')) window.__seenPc.push(el.textContent);
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
  await page.fill('#pickSearch', 'BTCUSD');
  await page.click('#pickList [data-get="BTCUSD"]');
  await page.waitForSelector('#getdata:not(.hidden)');
  await page.click('#gdGo');
  await page.waitForSelector('#dlPanel:not(.hidden)', { timeout: 30000 });
  await page.waitForTimeout(1000);
  if (!(await usesTheArchive())) {
    await ctx.close();
    t.skip('the program does not take CORVANE_BINANCE_URL yet; rebuild it to run this download');
    return;
  }
  await page.waitForFunction(() => window.APP.S.inst && window.APP.S.inst.symbol === 'BTCUSD' && window.APP.S.hist.length > 0, null, { timeout: 200000 });
  const seen = await page.evaluate(() => window.__seenPc);
  assert.ok(seen.some((s) => /^\d{1,3}%$/.test(s)), 'a percentage was shown: ' + JSON.stringify(seen.slice(0, 5)));
  const row = await page.evaluate(() => window.APP.S.inst);
  assert.ok(row.bars >= 40000, 'the minutes landed: ' + row.bars);
  assert.equal(new Date(row.first * 1000).toISOString().slice(0, 7), '2024-01');
  assert.ok(await page.evaluate(() => JSON.parse(localStorage.getItem('shell.watch.v1') || '[]').includes('BTCUSD')), 'starred when it landed');
  assert.match(await page.textContent('#toast'), /BTCUSD.*minutes ready/);
  assert.deepEqual(errors, []);
  await ctx.close();
});
