// The sandbox worker as Debian's Chromium runs it: served by the program under its own policy, a
// person's file finds every way out closed; the same worker served by a plain static server without
// the policy lets the file out, so what closes the table is the policy the worker is served with.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM, LAUNCH_ARGS, start } from './program.mjs';
import { ROOT } from './chart_serve.mjs';
import { ESCAPES, EXPERT_ESCAPES, runAll, runExpert } from './sandbox_escapes.mjs';

const prog = await start();
const skip = prog.skip;
const browser = skip ? null : await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS });
test.after(async () => {
  if (browser) await browser.close();
  if (!skip) await prog.stop();
});

const KINDS = ['fetch', 'xhr', 'websocket', 'eventsource', 'importscripts', 'eval', 'newfunction', 'indexeddb', 'caches',
  'indexeddb_proto', 'caches_proto', 'storage_proto', 'fetch_proto', 'post_proto', 'lockdown_again',
  'broadcast', 'wasm', 'import_api', 'import_custom', 'import_spent', 'import_data', 'import_blob', 'post', 'post_self', 'worker', 'notification'];

test('served sealed, every way out of the worker stays closed', { skip }, async () => {
  const folder = join(prog.profile, 'indicators');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'escapes.js'), ESCAPES);
  const worker = await fetch(prog.base + '/sandbox-worker.js');
  assert.match(worker.headers.get('content-security-policy'), /worker-src 'none'/);
  const t = await fetch(prog.base + '/api/indicators', {
    method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: JSON.stringify({ sandbox: 'escapes.js' }),
  });
  assert.equal(t.status, 200);
  const { url } = await t.json();
  const page = await browser.newPage();
  await page.goto(prog.base + '/favicon.ico');
  const got = await page.evaluate(`(${runAll.toString()})(${JSON.stringify({ worker: '/sandbox-worker.js', url: prog.base + url })})`);
  await page.close();
  assert.equal(got.load, undefined, 'the file loads');
  assert.deepEqual(Object.keys(got.kinds).sort(), [...KINDS].sort());
  for (const kind of KINDS) assert.notEqual(got.kinds[kind].error, 'no build function', kind);
  if (process.env.SHOW) console.log(JSON.stringify(got.kinds, null, 1));
  for (const kind of KINDS) assert.equal(got.kinds[kind].ok, false, `${kind} got out: ${JSON.stringify(got.kinds[kind])}`);
  assert.equal(got.strays, 0, 'nothing but the answers came back');
  assert.deepEqual(got.last, { id: got.last.id, ok: false, error: 'nothing to do' }, 'the worker kept serving');
});

test("the expert rule's worker is locked down the same way, prototypes included", { skip }, async () => {
  const page = await browser.newPage();
  await page.goto(prog.base + '/favicon.ico');
  const { got, strays } = await page.evaluate(`(${runExpert.toString()})(${JSON.stringify({ worker: '/expert-worker.js', ways: EXPERT_ESCAPES })})`);
  await page.close();
  if (process.env.SHOW) console.log(JSON.stringify(got, null, 1));
  assert.deepEqual(Object.keys(got).sort(), Object.keys(EXPERT_ESCAPES).sort());
  for (const [way, op] of Object.entries(got)) assert.equal(op, 'threw', `${way} got out of the expert worker`);
  assert.equal(strays, 0, 'nothing but the answers came back');
});

test('served without the policy, the same worker lets the file out', { skip }, async () => {
  const srv = createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    if (path === '/') { res.writeHead(200, { 'content-type': 'text/html' }); res.end('<!doctype html><title>control</title>'); return; }
    if (path === '/control.js') { res.writeHead(200, { 'content-type': 'text/javascript' }); res.end(ESCAPES); return; }
    try {
      const body = readFileSync(join(ROOT, 'web', path.replace(/^\/+/, '').replace(/\.\./g, '')));
      res.writeHead(200, { 'content-type': 'text/javascript', 'cache-control': 'no-store' });
      res.end(body);
    } catch (e) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end(String(e.code));
    }
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${srv.address().port}`;
  try {
    const page = await browser.newPage();
    await page.goto(base + '/');
    const got = await page.evaluate(`(${runAll.toString()})(${JSON.stringify({ worker: '/sandbox-worker.js', url: base + '/control.js' })})`);
    await page.close();
    assert.equal(got.load, undefined, 'the file loads');
    for (const kind of ['eval', 'newfunction', 'import_data', 'import_blob', 'wasm'])
      assert.equal(got.kinds[kind].ok, true, `${kind} is closed only by the policy: ${JSON.stringify(got.kinds[kind])}`);
    for (const kind of ['fetch', 'websocket', 'indexeddb', 'indexeddb_proto', 'caches_proto', 'fetch_proto', 'post', 'post_proto', 'lockdown_again'])
      assert.equal(got.kinds[kind].ok, false, `${kind} is closed by the worker itself`);
  } finally {
    await new Promise((r) => srv.close(r));
  }
});
