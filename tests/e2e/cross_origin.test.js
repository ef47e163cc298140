// A page on another loopback port cannot read the local server's API, even knowing the key: the
// door refuses the request (its fetch metadata and Origin name another site) before any route
// runs. The server here is tools/serve_dev built beside the release program (the server core
// alone), so this holds before the launcher and the route table are there.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createRequire } from 'node:module';
import { CHROMIUM, LAUNCH_ARGS } from './program.mjs';

const require = createRequire(import.meta.url);
const bin = process.env.PELORIN_BIN ? join(dirname(process.env.PELORIN_BIN), 'serve_dev') : '';
const skip = !bin || !existsSync(bin) ? `serve_dev not built beside PELORIN_BIN (${bin || 'unset'})` : false;

async function startServer() {
  const home = mkdtempSync(join(tmpdir(), 'pelorin-xo-'));
  const env = { ...process.env, HOME: home, LOCALAPPDATA: home, CORVANE_DATA: home, XDG_RUNTIME_DIR: home, TMPDIR: home };
  const child = spawn(bin, ['--port', '0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (b) => { out.stdout += b; });
  child.stderr.on('data', (b) => { out.stderr += b; });
  for (let i = 0; i < 1200 && !out.stdout.includes('\n') && child.exitCode === null; i++) await new Promise((r) => setTimeout(r, 50));
  const m = /^http:\/\/127\.0\.0\.1:(\d+)\/#k=(\S+)/.exec(out.stdout);
  assert.ok(m, `serve_dev printed its address: ${out.stdout} ${out.stderr}`);
  const stop = () => { child.kill('SIGTERM'); rmSync(home, { recursive: true, force: true }); };
  return { port: Number(m[1]), key: m[2], out, stop };
}

test('a page on another loopback port cannot read /api/config', { skip, timeout: 120000 }, async () => {
  const srv = await startServer();
  const other = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>elsewhere</title>');
  });
  await new Promise((r) => other.listen(0, '127.0.0.1', r));
  const { chromium } = require('playwright-core');
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS });
  try {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${other.address().port}/`);
    const target = `http://127.0.0.1:${srv.port}/api/config`;
    const results = await page.evaluate(async ({ target, key }) => {
      const tries = [
        () => fetch(target),
        () => fetch(`${target}?k=${key}`),
        () => fetch(target, { headers: { 'X-Pelorin-Key': key } }),
      ];
      const out = [];
      for (const t of tries) {
        try { const r = await t(); out.push(`read ${r.status} ${await r.text()}`); } catch (e) { out.push(`refused ${e.name}`); }
      }
      return out;
    }, { target, key: srv.key });
    assert.deepEqual(results, ['refused TypeError', 'refused TypeError', 'refused TypeError']);
    // The door itself said no (not only the browser's cross-origin rule).
    const refusals = () => srv.out.stderr.split('\n').filter((l) => l.startsWith('refused GET /api/config from Host='));
    for (let i = 0; i < 600 && refusals().length < 2; i++) await new Promise((r) => setTimeout(r, 50));
    assert.ok(refusals().length >= 2, srv.out.stderr);

    // The program's own page, on the server's origin with the key, gets through the door.
    const own = await browser.newPage();
    await own.goto(`http://127.0.0.1:${srv.port}/index.html`);
    const status = await own.evaluate(async (key) => {
      const r = await fetch('/api/no-such-route', { headers: { 'X-Pelorin-Key': key } });
      return `${r.status} ${await r.text()}`;
    }, srv.key);
    assert.equal(status, '404 {"error": "not found"}');
  } finally {
    await browser.close();
    other.close();
    srv.stop();
  }
});
