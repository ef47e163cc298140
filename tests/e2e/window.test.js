// The native window under Xvfb with a small window manager (openbox): the program opens its own
// frameless window on a seeded store, the page boots inside it with the request key, the title
// bar's buttons act on the real window (and its maximise button follows the real state), the
// placement is saved at close and restored, fitted, at the next start, and a page that does not
// load within the (shortened) start time-out gives way to the browser window, and a Persian trade
// label and a measure's label read in their order in the window's own text engine.
// Skips with its reason where the program, its window module, Xvfb, openbox or xdotool are absent.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { inflateSync } from 'node:zlib';
import { freePort } from './program.mjs';
import { seed } from './seed.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const SHOT = join(HERE, 'window_shot.py');
const SCREEN = { w: 1600, h: 1000 };
const BIN = process.env.PELORIN_BIN || '';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function which(name) {
  for (const d of (process.env.PATH || '/usr/bin:/bin').split(':')) if (existsSync(join(d, name))) return join(d, name);
  return '';
}

function whyNot() {
  if (!BIN) return 'PELORIN_BIN is not set: build the release program and point PELORIN_BIN at it';
  if (!existsSync(BIN)) return `PELORIN_BIN (${BIN}) does not exist`;
  if (!existsSync(join(dirname(BIN), 'libpelorin_window.so'))) return 'the native window module was not built (GTK 3 or WebKitGTK 4.1 missing)';
  for (const tool of ['Xvfb', 'openbox', 'xdotool', 'xprop', 'python3']) if (!which(tool)) return `${tool} is not installed`;
  return '';
}
const SKIP = whyNot();

let xvfb = null, wm = null, display = '';
// Screenshots go to PELORIN_WINDOW_SHOTS when it names a folder (kept), else to a passing folder.
const KEEP_SHOTS = process.env.PELORIN_WINDOW_SHOTS || '';
const shots = KEEP_SHOTS || mkdtempSync(join(tmpdir(), 'pelorin-window-shots-'));
if (KEEP_SHOTS) mkdirSync(KEEP_SHOTS, { recursive: true });

function x(cmd, args) { return execFileSync(cmd, args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' }); }

before(async () => {
  if (SKIP) return;
  // -displayfd: the server picks a free display number and writes it to the descriptor.
  xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${SCREEN.w}x${SCREEN.h}x24`, '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  display = await new Promise((resolve, reject) => {
    let got = '';
    xvfb.stdio[3].on('data', (b) => { got += b; if (got.includes('\n')) resolve(':' + got.trim()); });
    xvfb.on('exit', () => reject(new Error('Xvfb ended before it named its display')));
    setTimeout(() => reject(new Error('Xvfb did not start')), 10000);
  });
  // One key of our own, so the test can maximise the window from outside the page.
  const rc = join(shots, 'rc.xml');
  writeFileSync(rc, '<?xml version="1.0"?>\n<openbox_config xmlns="http://openbox.org/3.4/rc"><keyboard>'
    + '<keybind key="W-Up"><action name="ToggleMaximize"/></keybind></keyboard></openbox_config>\n');
  wm = spawn('openbox', ['--config-file', rc], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
  for (let i = 0; i < 50; i++) {
    try { if (/_NET_SUPPORTING_WM_CHECK\(WINDOW\)/.test(x('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK']))) break; } catch { /* not yet */ }
    await sleep(100);
  }
});

after(() => {
  if (wm) wm.kill('SIGTERM');
  if (xvfb) xvfb.kill('SIGTERM');
  if (!KEEP_SHOTS) rmSync(shots, { recursive: true, force: true });
});

// One run of the program in the native window, in a home of its own (kept across runs so the
// placement saved by one start is read by the next).
function makeHome() {
  const home = mkdtempSync(join(tmpdir(), 'pelorin-window-'));
  const local = join(home, 'local'), data = join(home, 'data');
  for (const d of [local, data, join(home, 'run'), join(home, 'tmp')]) mkdirSync(d, { recursive: true, mode: 0o700 });
  const profile = join(local, 'Corvane');
  mkdirSync(profile, { recursive: true, mode: 0o700 });
  seed(data);
  return { home, local, data, profile, config: join(profile, 'config.json') };
}

function writeConfig(h, extra) {
  writeFileSync(h.config, JSON.stringify({ language: 'en', theme: 'dark', ...extra }, null, 2));
}

function readConfig(h) { return JSON.parse(readFileSync(h.config, 'utf8')); }

async function launch(h, env = {}) {
  const port = await freePort();
  const child = spawn(BIN, ['--port', String(port)], {
    env: {
      ...process.env, DISPLAY: display, HOME: h.home, LOCALAPPDATA: h.local, CORVANE_DATA: h.data,
      XDG_RUNTIME_DIR: join(h.home, 'run'), TMPDIR: join(h.home, 'tmp'), CORVANE_REQUIRE_KEY: '1', CORVANE_LOG: '1',
      // No GPU here, and tests run as root.
      WEBKIT_DISABLE_DMABUF_RENDERER: '1', WEBKIT_DISABLE_COMPOSITING_MODE: '1', LIBGL_ALWAYS_SOFTWARE: '1',
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const run = { child, port, err: '', out: '', exited: null };
  child.stdout.on('data', (b) => { run.out += b; });
  child.stderr.on('data', (b) => { run.err += b; });
  child.on('exit', (code, sig) => { run.exited = { code, sig }; });
  return run;
}

// Processes started for a home (the browser window the program fell back to, and its helpers):
// ended by id once the run is over. Answers the ids it ended.
function endStartedFor(h) {
  const ended = [];
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      if (readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(h.home)) { process.kill(Number(pid), 'SIGKILL'); ended.push(pid); }
    } catch { /* gone already */ }
  }
  return ended;
}

// A killed browser keeps writing into its profile until the kernel has torn it down, so the home
// is removed only once every process ended for it is gone (a zombie's cmdline reads empty).
async function removeHome(h) {
  const ended = endStartedFor(h);
  for (let i = 0; i < 300; i++) {
    const left = ended.filter((pid) => {
      try { return readFileSync(`/proc/${pid}/cmdline`, 'utf8').length > 0; } catch { return false; }
    });
    if (!left.length) break;
    await sleep(50);
  }
  rmSync(h.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
}

async function stop(run) {
  if (!run.exited) { run.child.kill('SIGTERM'); for (let i = 0; i < 50 && !run.exited; i++) await sleep(100); }
  if (!run.exited) {
    const gone = new Promise((resolve) => run.child.once('exit', resolve));
    run.child.kill('SIGKILL');
    if (!run.exited) await gone;
  }
}

// The bound only ends a wait that will never be met: a loaded machine may take many seconds for a
// window to map, so no wait is shorter than 20 s whatever its caller expects.
async function until(what, fn, ms = 20000) {
  const end = Date.now() + Math.max(ms, 60000);
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}

function windowOf(run) {
  try { return x('xdotool', ['search', '--onlyvisible', '--pid', String(run.child.pid)]).trim().split('\n').filter(Boolean).pop() || ''; } catch { return ''; }
}

function geometry(wid) {
  const g = Object.fromEntries(x('xdotool', ['getwindowgeometry', '--shell', wid]).trim().split('\n').map((l) => l.split('=')));
  return { x: +g.X, y: +g.Y, w: +g.WIDTH, h: +g.HEIGHT };
}

function maximised(wid) { return /_NET_WM_STATE_MAXIMIZED_VERT/.test(x('xprop', ['-id', wid, '_NET_WM_STATE'])); }
// Maximised and laid over the whole screen (the state and the size arrive separately).
function filling(wid) { const g = geometry(wid); return maximised(wid) && g.w === SCREEN.w && g.h === SCREEN.h; }

function lit(region) {
  const rows = x('python3', [SHOT, '-', ...[region.x, region.y, region.w, region.h].map(String)]).trim().split('\n');
  return rows.map((r) => [...r].map((c) => c === '1'));
}

// Which face the maximise button shows: the single square has its top-left corner drawn, the two
// squares leave the corner of their drawing's box empty.
function maxFace(g) {
  let grid;
  try { grid = lit({ x: g.x + g.w - 92, y: g.y + 1, w: 46, h: 30 }); } catch { return 'off the screen'; }
  let minx = 99, miny = 99;
  grid.forEach((row, y) => row.forEach((on, x) => { if (on) { minx = Math.min(minx, x); miny = Math.min(miny, y); } }));
  if (minx === 99) return 'none';
  const corner = grid[miny][minx] || grid[miny][minx + 1] || (grid[miny + 1] || [])[minx];
  return corner ? 'square' : 'stack';
}

function click(px, py) { x('xdotool', ['mousemove', String(px), String(py), 'click', '1']); }
function away() { x('xdotool', ['mousemove', String(SCREEN.w / 2), String(SCREEN.h - 5)]); }
const closeAt = (g) => [g.x + g.w - 23, g.y + 16];
const maxAt = (g) => [g.x + g.w - 69, g.y + 16];
const barAt = (g) => [g.x + 300, g.y + 16];

async function opened(run) {
  const wid = await until('the native window', () => windowOf(run));
  // The page boots inside it: the heartbeat and the configuration are asked with the key from
  // the address's fragment (the program requires it).
  await until('the page to boot with the key', () => /"GET \/api\/config HTTP\/1.1" 200/.test(run.err) && /"GET \/api\/alive[^"]*" 200/.test(run.err));
  assert.match(run.err, /"GET \/\?window=native HTTP\/1.1" 200/);
  await sleep(700); // the first paint and the follower's first word
  return wid;
}

async function closeWithTitleBar(run, wid) {
  away();
  click(...closeAt(geometry(wid)));
  await until('the program to end', () => run.exited, 10000);
  assert.equal(run.exited.code, 0, run.err.slice(-2000));
}

test('the native window: boot, title bar, maximise follows, placement kept', { skip: SKIP || false, timeout: 180000 }, async () => {
  const h = makeHome();
  try {
    writeConfig(h);
    let run = await launch(h);
    try {
      const wid = await opened(run);
      assert.equal(x('xprop', ['-id', wid, 'WM_NAME']).trim(), 'WM_NAME(STRING) = "Pelorin"');
      // No saved placement: maximised, covering the screen (no frame of the window manager).
      await until('the window maximised over the screen', () => filling(wid));
      assert.deepEqual(geometry(wid), { x: 0, y: 0, w: SCREEN.w, h: SCREEN.h });
      away();
      await until('the restore face', () => maxFace(geometry(wid)) === 'stack');
      x('python3', [SHOT, join(shots, 'maximised.png')]);

      // The caption follows a change of theme at once (the theme variant the window manager reads).
      const variant = () => x('xprop', ['-id', wid, '_GTK_THEME_VARIANT']).trim();
      assert.equal(variant(), '_GTK_THEME_VARIANT(UTF8_STRING) = "dark"');
      const key = readFileSync(join(h.profile, 'window.key'), 'utf8').split('\n')[0].trim();
      const setTheme = (theme) => fetch(`http://127.0.0.1:${run.port}/api/config`, {
        method: 'POST', headers: { 'X-Pelorin-Key': key, 'Content-Type': 'application/json' }, body: JSON.stringify({ theme }),
      }).then((r) => assert.equal(r.status, 200));
      await setTheme('light');
      await until('the light caption', () => /"light"/.test(variant()), 3000);
      await setTheme('dark');
      await until('the dark caption', () => /"dark"/.test(variant()), 3000);

      // The maximise button restores it to the default size, fitted and centred.
      click(...maxAt(geometry(wid)));
      await until('the window to be restored', () => !maximised(wid), 5000);
      await until('the default rectangle', () => { const g = geometry(wid); return g.x === 50 && g.y === 30 && g.w === 1500 && g.h === 940; });
      away();
      await until('the maximise face', () => maxFace(geometry(wid)) === 'square');
      x('python3', [SHOT, join(shots, 'restored.png')]);

      // A drag on the bar moves it (the window manager's own move).
      const [bx, by] = barAt(geometry(wid));
      x('xdotool', ['mousemove', String(bx), String(by), 'mousedown', '1']);
      await sleep(300);
      x('xdotool', ['mousemove', String(bx - 20), String(by - 10)]);
      await sleep(200);
      x('xdotool', ['mousemove', String(bx - 40), String(by - 20)]);
      await sleep(200);
      x('xdotool', ['mouseup', '1']);
      await until('the window to move', () => { const g = geometry(wid); return g.x === 10 && g.y === 10; }, 5000);

      // Maximised from outside the page (by the window manager), the button follows.
      x('xdotool', ['windowactivate', '--sync', wid, 'key', 'super+Up']);
      await until('the window manager to maximise it', () => filling(wid), 5000);
      away();
      await until('the button to show the restore face', () => maxFace(geometry(wid)) === 'stack', 3000);
      x('xdotool', ['key', 'super+Up']);
      await until('the window manager to restore it', () => !maximised(wid), 5000);
      await until('the button to show the maximise face', () => maxFace(geometry(wid)) === 'square', 3000);
      assert.deepEqual(geometry(wid), { x: 10, y: 10, w: 1500, h: 940 });

      // A double press on the bar toggles maximised.
      const [dx, dy] = barAt(geometry(wid));
      // one process for both presses, so a slow start of the second cannot part them
      x('xdotool', ['mousemove', String(dx), String(dy), 'click', '--repeat', '2', '--delay', '80', '1']);
      await until('the window to be maximised', () => filling(wid), 5000);
      away();
      await until('the restore face', () => maxFace(geometry(wid)) === 'stack', 3000);

      // Closed while maximised: the restored rectangle is saved with maximized true.
      await closeWithTitleBar(run, wid);
      assert.deepEqual(readConfig(h).window_box, { x: 10, y: 10, w: 1500, h: 940, maximized: true });
    } finally { await stop(run); }

    // The next start opens maximised again, and restoring gives the saved rectangle.
    run = await launch(h);
    try {
      const wid = await opened(run);
      await until('the window to be maximised', () => filling(wid), 5000);
      away();
      await until('the restore face at start', () => maxFace(geometry(wid)) === 'stack', 3000);
      click(...maxAt(geometry(wid)));
      await until('the window to be restored', () => !maximised(wid), 5000);
      await until('the saved rectangle', () => { const g = geometry(wid); return g.x === 10 && g.y === 10 && g.w === 1500 && g.h === 940; }, 5000);
      await closeWithTitleBar(run, wid);
      assert.deepEqual(readConfig(h).window_box, { x: 10, y: 10, w: 1500, h: 940, maximized: false });
    } finally { await stop(run); }

    // A placement saved on a screen that is not there any more is fitted to this one.
    writeConfig(h, { window_box: { x: 5000, y: 2000, w: 2400, h: 800, maximized: false } });
    run = await launch(h);
    try {
      const wid = await opened(run);
      await until('the fitted rectangle', () => { const g = geometry(wid); return !maximised(wid) && g.x === 0 && g.y === 200 && g.w === 1600 && g.h === 800; });
      x('python3', [SHOT, join(shots, 'fitted.png')]);
      await closeWithTitleBar(run, wid);
      assert.deepEqual(readConfig(h).window_box, { x: 0, y: 200, w: 1600, h: 800, maximized: false });
    } finally { await stop(run); }
  } finally {
    await removeHome(h);
  }
});

test('a page that does not load in time gives way to the browser window', { skip: SKIP || false, timeout: 60000 }, async () => {
  const h = makeHome();
  try {
    writeConfig(h);
    const run = await launch(h, { CORVANE_WINDOW_START_TIMEOUT: '0.05' });
    try {
      const note = join(h.data, 'window.log');
      await until('the failure note', () => existsSync(note), 15000);
      assert.equal(readFileSync(note, 'utf8'), 'the page had not loaded after 0.05 seconds; falling back to the browser window');
      // The launcher took the browser road: the browser window's own profile is made.
      await until('the browser window', () => existsSync(join(h.data, 'window')), 10000);
      assert.equal(windowOf(run), '');
      // A window that never loaded saves no placement.
      assert.equal(readConfig(h).window_box, undefined);
    } finally { await stop(run); }
  } finally {
    await removeHome(h);
  }
});

// The pictures window_shot.py writes: 8-bit RGB, every row unfiltered.
function readShot(path) {
  const b = readFileSync(path);
  const w = b.readUInt32BE(16), h = b.readUInt32BE(20);
  const parts = [];
  for (let at = 8; at < b.length;) {
    const len = b.readUInt32BE(at), kind = b.toString('latin1', at + 4, at + 8);
    if (kind === 'IDAT') parts.push(b.subarray(at + 8, at + 8 + len));
    at += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(parts));
  const px = (x, y) => { const i = y * (3 * w + 1) + 1 + 3 * x; return [raw[i], raw[i + 1], raw[i + 2]]; };
  return { w, h, px };
}

// The white words inside the first green label box of a picture, as runs of ink apart by more than
// a glyph's own gaps: [{x0, x1, bottom}], left to right.
function labelRuns(shot) {
  const green = ([r, g, b]) => g > 130 && r < 90 && b > 80 && b < 170 && g - r > 60;
  for (let y = 40; y < shot.h - 20; y++) {
    let run = 0, x0 = -1;
    for (let x = 0; x < Math.min(500, shot.w); x++) {
      if (green(shot.px(x, y))) { if (!run) x0 = x; run++; } else if (run >= 40) break; else run = 0;
    }
    if (run < 40) continue;
    const x1 = x0 + run;
    const rows = [];
    for (let yy = y; yy < y + 16 && yy < shot.h; yy++) rows.push(yy);
    const cols = [];
    for (let x = x0; x < x1; x++) {
      let bottom = -1;
      for (const yy of rows) { const [r, g, b] = shot.px(x, yy); if (r > 190 && g > 190 && b > 190) bottom = yy; }
      cols.push(bottom);
    }
    const out = [];
    let cur = null, gap = 0;
    cols.forEach((bottom, i) => {
      if (bottom >= 0) {
        if (cur && gap <= 4) { cur.x1 = x0 + i; cur.bottom = Math.max(cur.bottom, bottom); } else { cur = { x0: x0 + i, x1: x0 + i, bottom }; out.push(cur); }
        gap = 0;
      } else gap++;
    });
    return out;
  }
  return [];
}

// A Persian trade label drawn by the window's own text engine: a buy pressed from the keyboard
// (Shift+B) labels its line "خرید", its profit and its size, in that order from the left, the
// minus before its figure. The word reaches below the line the figures stand on, so the first run
// of ink reaching lower than the last shows the word came first. The picture goes to the shots.
test('a Persian trade label in the native window reads in its order', { skip: SKIP || false, timeout: 120000 }, async () => {
  const h = makeHome();
  try {
    writeConfig(h, { language: 'fa', window_box: { x: 0, y: 0, w: 1400, h: 900, maximized: false } });
    const run = await launch(h);
    try {
      const wid = await opened(run);
      await until('the chart\'s minutes', () => /"GET \/api\/bars[^"]*" 200/.test(run.err));
      const g = geometry(wid);
      const shot = join(shots, 'label-fa.png');
      // pressed again every few seconds until a label shows: the first press may come before the
      // page listens for keys
      let polls = 0;
      const runs = await until('the label of the trade', () => {
        if (polls++ % 30 === 0) {
          click(g.x + 400, g.y + 300);
          x('xdotool', ['windowactivate', '--sync', wid, 'key', 'shift+b']);
          away();
        }
        x('python3', [SHOT, shot, String(g.x), String(g.y), String(g.w), String(g.h)]);
        const got = labelRuns(readShot(shot));
        return got.length >= 2 ? got : null;
      });
      assert.ok(runs[0].bottom > runs.at(-1).bottom, `the word first, the size last: ${JSON.stringify(runs)}`);
    } finally { await stop(run); }
  } finally {
    await removeHome(h);
  }
});

// The runs of ink inside the first box drawn in the chart's accent colour (a measure's label: its
// top and bottom edges two long runs of that colour one above the other): [{x0, w, low}] left to
// right, LOW how far below the box's top edge the run's ink reaches.
function accentLabelRuns(shot) {
  const accent = ([r, g, b]) => b > 150 && b - r > 60;
  for (let y = 40; y < shot.h - 30; y++) {
    for (let x = 0; x < shot.w - 100; x++) {
      if (!accent(shot.px(x, y))) continue;
      let len = 0;
      while (x + len < shot.w && accent(shot.px(x + len, y))) len++;
      let bottom = -1;
      for (let yy = y + 8; len >= 100 && yy < y + 30; yy++) {
        let under = 0;
        while (under < len && accent(shot.px(x + under, yy))) under++;
        if (under >= len - 1) { bottom = yy; break; }
      }
      if (bottom < 0) { x += len; continue; }
      const out = [];
      let cur = null, gap = 0;
      for (let xx = x + 2; xx < x + len - 2; xx++) {
        let low = -1;
        for (let yy = y + 2; yy < bottom - 1; yy++) if (accent(shot.px(xx, yy))) low = yy - y;
        if (low < 0) { gap++; continue; }
        if (cur && gap < 3) { cur.w = xx - x - cur.x0 + 1; cur.low = Math.max(cur.low, low); } else { cur = { x0: xx - x, w: 1, low }; out.push(cur); }
        gap = 0;
      }
      return out;
    }
  }
  return [];
}

// A measure kept on the chart, its label drawn by the window's own canvas: the points and their
// unit read before the price figure, the time after it, each part in its own order. The window's
// canvas ignores isolate marks, and with them the Persian "پوینت" ran to the far end. The price
// figure is the widest run of ink: in English the third of "+150", "pts", it and "15m"; in Persian
// "پوینت" stands before it, the run reaching lowest (the dots under its پ and ی).
const MEASURE_ORDER = {
  en: (runs, widest) => assert.equal(runs.indexOf(widest), 2, `"+150", "pts", the figure, "15m": ${JSON.stringify(runs)}`),
  fa: (runs, widest) => {
    const lowest = runs.reduce((a, b) => (b.low > a.low ? b : a));
    assert.ok(lowest.low > widest.low, `a run reaching below the figures: ${JSON.stringify(runs)}`);
    assert.ok(lowest.x0 < widest.x0, `"پوینت" before the price figure: ${JSON.stringify(runs)}`);
  },
};
for (const language of ['en', 'fa']) {
  test(`a measure's label on the chart in the native window reads in its order (${language})`, { skip: SKIP || false, timeout: 120000 }, async () => {
    const h = makeHome();
    try {
      writeConfig(h, { language, window_box: { x: 0, y: 0, w: 1400, h: 900, maximized: false } });
      // on the seeded history the chart opens on, clear of the first-use cards: 15 minutes, 150 points
      const at = Date.UTC(2023, 9, 4, 2, 0) / 1000;
      writeFileSync(join(h.profile, 'drawings.json'), JSON.stringify({ EURUSD: { items: [{ id: 'measured', kind: 'measure', points: [{ time: at, price: 111950 }, { time: at + 900, price: 112100 }], style: {} }], at: Date.now() } }));
      const run = await launch(h);
      try {
        const wid = await opened(run);
        await until('the chart\'s minutes', () => /"GET \/api\/bars[^"]*" 200/.test(run.err));
        const g = geometry(wid);
        const shot = join(shots, `measure-${language}.png`);
        const runs = await until('the measure\'s label', () => {
          x('python3', [SHOT, shot, String(g.x), String(g.y), String(g.w), String(g.h)]);
          const got = accentLabelRuns(readShot(shot));
          return got.length >= 4 ? got : null;
        });
        MEASURE_ORDER[language](runs, runs.reduce((a, b) => (b.w > a.w ? b : a)));
      } finally { await stop(run); }
    } finally {
      await removeHome(h);
    }
  });
}
