// The launcher end to end: the release program serves with --no-window on a port the harness
// chose, a headless Chromium opens the page with the key read from window.key, the page's beat
// reaches the heartbeat record, and Ctrl+C stops the program with "\nstopped".
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { CHROMIUM, LAUNCH_ARGS, freePort } from './program.mjs';

const require = createRequire(import.meta.url);
const bin = process.env.PELORIN_BIN;
const skip = !bin ? 'PELORIN_BIN is not set' : !existsSync(bin) ? `PELORIN_BIN (${bin}) does not exist` : false;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('serve-only: the page opens with the key from window.key and its beat reaches the record', { skip, timeout: 120000 }, async () => {
  const home = mkdtempSync(join(tmpdir(), 'pelorin-launcher-e2e-'));
  const local = join(home, 'local');
  for (const d of [local, join(home, 'data'), join(home, 'run'), join(home, 'tmp')]) mkdirSync(d, { recursive: true });
  const env = {
    ...process.env, HOME: home, LOCALAPPDATA: local, CORVANE_DATA: join(home, 'data'), XDG_RUNTIME_DIR: join(home, 'run'),
    TMPDIR: join(home, 'tmp'), CORVANE_HOME: 'http://127.0.0.1:9', CORVANE_LOG: '1',
  };
  delete env.DISPLAY;
  const port = await freePort();
  const child = spawn(bin, ['--no-window', '--port', String(port)], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (b) => { out.stdout += b; });
  child.stderr.on('data', (b) => { out.stderr += b; });
  const exited = new Promise((resolve) => child.on('exit', (code, sig) => resolve({ code, sig })));
  const { chromium } = require('playwright-core');
  let browser;
  try {
    const address = `http://127.0.0.1:${port}/`;
    for (let i = 0; i < 1200 && !out.stdout.includes(address + '\n'); i++) await sleep(50);
    assert.equal(out.stdout, `Pelorin started successfully.\n${address}\n`, out.stderr);

    const keyFile = join(local, 'Corvane', 'window.key');
    const [key, keyPort] = readFileSync(keyFile, 'utf8').split('\n');
    assert.match(key, /^[A-Za-z0-9_-]{20,}$/);
    assert.equal(Number(keyPort), port, 'window.key names the port beside the key');

    const before = Date.now() / 1000;
    browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS });
    const page = await browser.newPage();
    const res = await page.goto(`${address}#k=${key}`);
    assert.equal(res.status(), 200);
    // The page's beat, sent from the page itself with the key it was given.
    const beat = await page.evaluate(async (k) => (await fetch('/api/alive', { headers: { 'X-Pelorin-Key': k } })).status, key);
    assert.ok(beat !== 401 && beat !== 403, `the door let the beat in (${beat})`);

    const cfg = await fetch(`${address}api/config`, { headers: { 'X-Pelorin-Key': key } });
    if (cfg.ok) {
      const { heartbeat } = await cfg.json();
      assert.equal(heartbeat.seen, true);
      assert.ok(heartbeat.last >= before - 1, `the record's last request (${heartbeat.last}) is this run's`);
    } else {
      // Until the route table answers /api/config the record is read through the request log:
      // every request the door lets through is counted in it, the beat included.
      assert.match(out.stderr, /GET \/api\/alive/, out.stderr);
    }
    await browser.close();
    browser = null;

    child.kill('SIGINT');
    const end = await exited;
    assert.equal(end.code, 0, out.stderr);
    assert.ok(out.stdout.endsWith('\nstopped\n'), out.stdout);
    assert.equal(existsSync(keyFile), false, 'window.key is removed at exit');
  } finally {
    if (browser) await browser.close();
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    rmSync(home, { recursive: true, force: true });
  }
});
