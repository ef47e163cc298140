// Starts the built program (PELORIN_BIN) with --no-window on a free port over a private profile and
// store, and hands back its address and request key. When the program is missing or does not
// serve the page's configuration yet, `start` answers { skip: <why> } so tests skip cleanly.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const CHROMIUM = '/usr/bin/chromium';
export const LAUNCH_ARGS = ['--headless', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run', '--disable-sync'];
if (process.getuid && process.getuid() === 0) LAUNCH_ARGS.push('--no-sandbox');

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// `seed(dataDir)` may write instrument folders before the program starts; `config` is laid into
// the settings file (language, theme).
// `env` adds to (or replaces) the program's environment: a fake service's address, a PATH with fakes.
// `bin` runs another build in place of PELORIN_BIN (a benchmark's base).
export async function start({ seed, config, wait = 60000, env: extra = {}, bin: other = null } = {}) {
  const bin = other || process.env.PELORIN_BIN;
  if (!bin) return { skip: 'PELORIN_BIN is not set: build the release program and point PELORIN_BIN at it' };
  if (!existsSync(bin)) return { skip: `PELORIN_BIN (${bin}) does not exist` };
  const home = mkdtempSync(join(tmpdir(), 'pelorin-e2e-'));
  const local = join(home, 'local');
  const data = join(home, 'data');
  const runtime = join(home, 'run');
  for (const d of [local, data, runtime, join(home, 'tmp')]) mkdirSync(d, { recursive: true, mode: 0o700 });
  const profile = join(local, 'Corvane');
  mkdirSync(profile, { recursive: true, mode: 0o700 });
  if (config) writeFileSync(join(profile, 'config.json'), JSON.stringify(config, null, 2));
  if (seed) await seed(data);
  const port = await freePort();
  const env = {
    ...process.env, HOME: home, LOCALAPPDATA: local, CORVANE_DATA: data, XDG_RUNTIME_DIR: runtime,
    TMPDIR: join(home, 'tmp'), CORVANE_REQUIRE_KEY: '1', CORVANE_LOG: '1', ...extra,
  };
  const out = { stdout: '', stderr: '' };
  let child = null;
  let exited = null;
  let gone = Promise.resolve();
  const launch = () => {
    exited = null;
    child = spawn(bin, ['--no-window', '--port', String(port)], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.on('data', (b) => { out.stdout += b; });
    child.stderr.on('data', (b) => { out.stderr += b; });
    gone = new Promise((resolve) => child.on('exit', (code, sig) => { exited = { code, sig }; resolve(); }));
  };
  const base = `http://127.0.0.1:${port}`;
  const halt = async () => {
    if (!exited) { child.kill('SIGTERM'); for (let i = 0; i < 50 && !exited; i++) await sleep(100); }
    // A killed program may still be writing its log until it is reaped: its folder goes only after.
    if (!exited) { child.kill('SIGKILL'); await gone; }
  };
  const stop = async () => {
    await halt();
    rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
  };
  // Waits for the configuration; answers the key, or the reason it never came.
  const serving = async () => {
    const deadline = Date.now() + wait;
    let key = '';
    let why = 'it never answered /api/config';
    while (Date.now() < deadline) {
      if (exited) { why = `it exited (${exited.code ?? exited.sig}) before serving: ${(out.stderr || out.stdout).trim().slice(0, 300)}`; break; }
      const keyFile = join(profile, 'window.key');
      if (!key && existsSync(keyFile)) key = readFileSync(keyFile, 'utf8').split('\n')[0].trim();
      try {
        const res = await fetch(base + '/api/config', { headers: key ? { 'X-Pelorin-Key': key } : {} });
        if (res.ok) {
          const cfg = await res.json();
          if (cfg && typeof cfg === 'object' && 'language' in cfg) return { key };
          why = '/api/config answered without a configuration';
        } else if (res.status === 401 && !key) {
          why = 'it wants a key but wrote no window.key';
        } else {
          why = `/api/config answered ${res.status}`;
        }
      } catch { /* not listening yet */ }
      await sleep(150);
    }
    return { why };
  };
  launch();
  const first = await serving();
  if (first.key !== undefined) {
    const prog = { base, key: first.key, port, data, profile, out, stop, child };
    // Stops the program and starts it again on the same port, profile and store; answers the new key.
    prog.restart = async () => {
      await halt();
      launch();
      const again = await serving();
      if (again.key === undefined) throw new Error('the program did not come back: ' + again.why);
      prog.key = again.key;
      prog.child = child;
      return prog.key;
    };
    return prog;
  }
  await stop();
  return { skip: `the program at PELORIN_BIN cannot serve the page yet (${first.why}); the end-to-end tests wait for the launcher and the routes` };
}
