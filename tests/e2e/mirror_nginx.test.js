// A history server of one's own, as the README tells it: the mirror job publishes two metals from
// a local stand-in of their source into a folder, Debian's nginx serves that folder, and the
// program pointed at it with the mirror setting downloads one of them in the picker and opens its
// chart. Screenshots in English and Persian.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { start, freePort, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { openPicker } from './open_page.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const FAKES = join(HERE, '..', 'fakes');
const SHOTS = process.env.PELORIN_SHOTS || mkdtempSync(join(tmpdir(), 'pelorin-shots-'));
const NGINX = '/usr/sbin/nginx';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A HistData row on the site's clock (New York in winter: UTC less five hours).
function row(y, m, d, hh, mi, price) {
  const p = (n) => String(n).padStart(2, '0');
  const f = (x) => x.toFixed(3);
  return `${y}${p(m)}${p(d)} ${p(hh)}${p(mi)}00;${f(price)};${f(price + 0.5)};${f(price - 0.5)};${f(price + 0.1)};0\n`;
}
function page(tk, year, pair) {
  const input = (id, v) => `<input type="hidden" name="${id}" id="${id}" value="${v}" />\n`;
  return '<html><body><form id="file_down" method="POST" action="get.php">\n' + input('tk', tk) + input('date', year) +
    input('datemonth', year) + input('platform', 'ASCII') + input('timeframe', 'M1') + input('fxpair', pair) + '</form></body></html>';
}

// Gold and silver for 2024 on the stand-in: two winter days of an hour each (gold) and one (silver).
function lay(site, tmp) {
  const jobs = [];
  for (const [pair, days, base] of [['XAUUSD', [2, 3], 2050], ['XAGUSD', [4], 23]]) {
    const code = pair.toLowerCase();
    let csv = '';
    for (const d of days) for (let i = 0; i < 60; i++) csv += row(2024, 12, d, 10, i, base + d + i * 0.01);
    const member = join(tmp, `${code}.csv`);
    writeFileSync(member, csv);
    const folder = join(site, 'pages', 'ascii', '1-minute-bar-quotes', code);
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, '2024.html'), page(`tk${code}`, 2024, pair));
    jobs.push({ kind: 'zip', out: join(site, 'archives', `tk${code}.zip`), members: [{ name: 'DAT.csv', from: member }] });
  }
  writeFileSync(join(tmp, 'plan.json'), JSON.stringify(jobs));
  execFileSync('python3', [join(FAKES, 'market_files.py'), join(tmp, 'plan.json')]);
}

function child(argv, env) {
  return new Promise((resolve, reject) => {
    const c = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    c.stdout.on('data', (b) => {
      out += b;
      const m = /PORT (\d+)/.exec(out);
      if (m) resolve({ child: c, base: `http://127.0.0.1:${m[1]}` });
    });
    c.on('exit', (code) => reject(new Error(`${argv[1] || argv[0]} exited ${code}`)));
  });
}

const tmp = mkdtempSync(join(tmpdir(), 'pelorin-own-mirror-'));
chmodSync(tmp, 0o755);  // nginx's workers are another user: the folder they serve must be readable to them
const www = join(tmp, 'www');
let site = null, nginxPid = null, prog = { skip: 'not started' }, job = null, mirrorBase = '';
try {
  if (!process.env.PELORIN_BIN) throw new Error('PELORIN_BIN is not set');
  const tool = join(dirname(process.env.PELORIN_BIN), 'mirror_job');
  if (!existsSync(tool)) throw new Error(`${tool} is not built`);
  if (!existsSync(NGINX)) throw new Error('nginx is not installed: run scripts/deps.sh');
  mkdirSync(join(tmp, 'site'), { recursive: true });
  lay(join(tmp, 'site'), tmp);
  site = await child(['python3', join(FAKES, 'market_feeds.py'), '--source', 'histdata', '--root', join(tmp, 'site')], process.env);

  // nginx over the (still empty) folder, as a person would set it up first.
  mkdirSync(www, { recursive: true, mode: 0o755 });
  const port = await freePort();
  writeFileSync(join(tmp, 'nginx.conf'), `worker_processes 1;
pid ${tmp}/nginx.pid;
error_log ${tmp}/nginx.err;
events { worker_connections 64; }
http {
  access_log off;
  types { application/json json; application/zip cvdata; }
  server { listen 127.0.0.1:${port}; root ${www}; }
}
`);
  execFileSync(NGINX, ['-c', join(tmp, 'nginx.conf'), '-p', tmp]);
  for (let i = 0; i < 1200 && !existsSync(join(tmp, 'nginx.pid')); i++) await sleep(50);
  nginxPid = Number(readFileSync(join(tmp, 'nginx.pid'), 'utf8').trim());
  mirrorBase = `http://127.0.0.1:${port}`;

  // The mirror job: both metals from the stand-in, published into the served folder.
  const jobHome = join(tmp, 'job');
  mkdirSync(join(jobHome, 'data'), { recursive: true });
  const jobEnv = {
    ...process.env, HOME: jobHome, LOCALAPPDATA: jobHome, CORVANE_DATA: join(jobHome, 'data'),
    CORVANE_HISTDATA_URL: site.base, CORVANE_MIN_FREE_GB: '0',
  };
  job = execFileSync(tool, ['XAUUSD', 'XAGUSD', '--base-url', mirrorBase, '--to', www, '--no-upload', '--minutes', '0'],
    { env: jobEnv, encoding: 'utf8' });
  prog = await start({ config: { language: 'en', theme: 'dark', mirror: mirrorBase } });
} catch (err) {
  prog = { skip: 'the own-mirror setup cannot run: ' + err.message };
}

let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => {
  if (browser) await browser.close();
  if (prog.stop) await prog.stop();
  if (nginxPid) { try { process.kill(nginxPid, 'SIGQUIT'); } catch { /* already gone */ } }
  if (site) site.child.kill();
  for (let i = 0; i < 50 && nginxPid && existsSync(join(tmp, 'nginx.pid')); i++) await sleep(50);
  rmSync(tmp, { recursive: true, force: true });
});

test('the mirror job publishes into the folder nginx serves', { skip: prog.skip, timeout: 30000 }, async () => {
  assert.match(job, /^=== XAUUSD ===$/m);
  assert.match(job, /^  120 bars  2024-12-02 \.\. 2024-12-03  0 MB in 1 pieces, archive rewritten/m);
  assert.match(job, /^  60 bars  2024-12-04 \.\. 2024-12-04 /m);
  assert.match(job, /^  2 instruments, 180 bars, 0 MB$/m);
  const listing = JSON.parse(readFileSync(join(www, 'index.json'), 'utf8'));
  assert.deepEqual(listing.instruments.map((e) => e.symbol), ['XAGUSD', 'XAUUSD']);
  assert.deepEqual(listing.instruments[1].parts.map((p) => p.file), ['XAUUSD-archive.cvdata']);
  const served = await fetch(mirrorBase + '/XAUUSD-archive.cvdata');
  assert.equal(served.status, 200);
  assert.equal(Number(served.headers.get('content-length')), listing.instruments[1].parts[0].bytes);
});

test('the picker downloads gold from it and opens its chart', { skip: prog.skip, timeout: 120000 }, async () => {
  const { ctx, page, errors } = await openPicker(prog, browser, 'en');
  await page.fill('#pickSearch', 'XAUUSD');
  await page.waitForSelector('#pickList [data-get="XAUUSD"]', { timeout: 60000 });
  await page.screenshot({ path: join(SHOTS, 'own-mirror-offered-en.png') });
  console.log(`# screenshot: ${join(SHOTS, 'own-mirror-offered-en.png')}`);
  await page.click('#pickList [data-get="XAUUSD"]');
  await page.waitForSelector('#getdata:not(.hidden)');
  await page.click('#gdGo');
  await page.waitForFunction(() => window.APP.S.inst && window.APP.S.inst.symbol === 'XAUUSD' && window.APP.S.hist.length > 0, null, { timeout: 90000 });
  const inst = await page.evaluate(() => window.APP.S.inst);
  assert.equal(inst.bars, 120);
  assert.equal(new Date(inst.first * 1000).toISOString().slice(0, 10), '2024-12-02');
  await page.screenshot({ path: join(SHOTS, 'own-mirror-chart-en.png') });
  console.log(`# screenshot: ${join(SHOTS, 'own-mirror-chart-en.png')}`);
  assert.deepEqual(errors, []);
  await ctx.close();

  // In Persian the picker offers the other metal from the same folder.
  const fa = await openPicker(prog, browser, 'fa');
  await fa.page.fill('#pickSearch', 'XAGUSD');
  await fa.page.waitForSelector('#pickList [data-get="XAGUSD"]', { timeout: 60000 });
  await fa.page.screenshot({ path: join(SHOTS, 'own-mirror-offered-fa.png') });
  console.log(`# screenshot: ${join(SHOTS, 'own-mirror-offered-fa.png')}`);
  assert.deepEqual(fa.errors, []);
  await fa.ctx.close();
});
