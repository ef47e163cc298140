// The page's one client of the local server. The request key is not added here: the first inline
// script of index.html wraps fetch so every request of the page's own under /api/ carries it.
export { TF_SECONDS, TF_LIST, tfSeconds, canonicalTf, periodStart, indexBefore } from './replay.js';
import { cutFor } from './replay.js';

export const WORDS = 7;
export const GONE_AFTER = 3;
export const BARS_WAIT = 60000;
export const RATE_WAIT = 10000;
const DID_NOT_ANSWER = 'The program did not answer';
const REFUSED_NO_SENTENCE = 'The live feed turned this request down. Try again in a little while.';
// What a route of a feature this version does not have answers. Such a route is asked once in a
// page's life: later calls fail at once with the same answer, without a request or a log line.
export const NOT_IN_VERSION = 'That is not available in this version yet.';
const notInVersion = new Map();

function baseOf(url) {
  try {
    const u = new URL('.', url);
    if (u.protocol !== 'http:' && u.protocol !== 'https:') return '';
    return u.pathname.replace(/\/+$/, '');
  } catch {
    return '';
  }
}

export const BASE = baseOf(import.meta.url);
export const at = (path) => BASE + path;

let missed = 0;
let onServerLost = null;
let onBusy = null;
let onKeyRefused = null;
let keyRefused = false;
let crumb = () => {};

export function whenServerLost(fn) { onServerLost = typeof fn === 'function' ? fn : null; }
// Called with the program's sentence each time it says it is busy and the page waits to ask again.
export function whenBusy(fn) { onBusy = typeof fn === 'function' ? fn : null; }
// Called once in the page's life, the first time the program refuses the page's request key: the
// page is from an earlier start of the program, and every later request is refused the same way.
export function whenKeyRefused(fn) {
  onKeyRefused = typeof fn === 'function' ? fn : null;
  if (keyRefused && onKeyRefused) told();
}
export function recordWith(fn) { crumb = typeof fn === 'function' ? fn : () => {}; }
export function missedInARow() { return missed; }
export function keyWasRefused() { return keyRefused; }
export function _resetForTests() { missed = 0; onServerLost = null; onBusy = null; onKeyRefused = null; keyRefused = false; keyTold = false; crumb = () => {}; notInVersion.clear(); }

// The program's "busy" answer: a 503 with Retry-After and a sentence. Answers how long to wait
// before asking again (ms), or -1 for any other answer. A host's refusal passed on (`refused`) is
// not the program being busy.
export const BUSY_AGAIN_MOST = 30000;
export function busyAgainMs(res, body) {
  if (!res || res.status !== 503 || !body || typeof body !== 'object' || body.refused) return -1;
  if (typeof body.error !== 'string' || !body.error) return -1;
  const after = Number(res.headers && res.headers.get ? res.headers.get('Retry-After') : NaN);
  if (!Number.isFinite(after) || after < 0) return -1;
  return Math.min(BUSY_AGAIN_MOST, Math.max(250, after * 1000));
}

function saidBusy(sentence, ms) {
  crumb('api', 'the program is busy; asking again', { wait_ms: ms });
  if (!onBusy) return;
  try { onBusy(sentence, ms); } catch (err) { crumb('api', 'the busy handler failed', { message: String(err && err.message || err) }); }
}

// What the page says of a request the program refused for its key.
export const KEY_REFUSED = 'Pelorin was started again since this page was opened, so this page can no longer reach it. Reload the page to carry on.';

// The program's refusal of the request key: a 401 of its own door (a host's refusal passed on says
// `refused`).
export function refusesKey(status, body) {
  return status === 401 && !(body && typeof body === 'object' && body.refused === true);
}

let keyTold = false;
function told() {
  if (keyTold || !onKeyRefused) return;
  keyTold = true;
  try { onKeyRefused(); } catch (err) { crumb('api', 'the refused-key handler failed', { message: String(err && err.message || err) }); }
}

function refusedKey(path) {
  if (!keyRefused) crumb('api', 'the program refused the page\'s key: the page is from an earlier start', { path: path.split('?')[0] });
  keyRefused = true;
  told();
}

// The heartbeat of index.html runs before any module and without one: it marks a refused key on
// the window and says so with this event.
export const KEY_REFUSED_EVENT = 'pelorin:key-refused';
if (globalThis.window && typeof globalThis.addEventListener === 'function') {
  if (globalThis.window.__cvKeyRefused === true) refusedKey('/api/alive');
  globalThis.addEventListener(KEY_REFUSED_EVENT, () => refusedKey('/api/alive'));
}

// Waits `ms`, ended early by `signal`: answers false when it was.
function pause(ms, signal) {
  return new Promise((resolve) => {
    if (signal && signal.aborted) { resolve(false); return; }
    const done = (ok) => { clearTimeout(timer); if (signal) signal.removeEventListener('abort', stop); resolve(ok); };
    const stop = () => done(false);
    const timer = setTimeout(() => done(true), ms);
    if (signal) signal.addEventListener('abort', stop);
  });
}

function parsed(text) {
  try { return JSON.parse(text); } catch { return null; }
}

function failure(message, extra) {
  const e = new Error(message);
  if (extra) Object.assign(e, extra);
  return e;
}

function noAnswer() {
  missed += 1;
  if (missed === GONE_AFTER && onServerLost) {
    // The handler's own trouble must not mask the failure.
    try { onServerLost(GONE_AFTER); } catch (err) { crumb('api', 'the lost-server handler failed', { message: String(err && err.message || err) }); }
  }
}

// A GET the program said it was too busy for is asked again after the wait it named, for at most
// BUSY_TRIES; then its sentence is the failure's message.
export const BUSY_TRIES = 5;

// The text of an answer, read from a copy so that the caller still reads the answer itself.
const copyText = (res) => (typeof res.clone === 'function' ? res.clone().text().catch(() => '') : Promise.resolve(''));

// The one road of a request to the local server, and the one reading of its answer's status:
// busy is asked again (reads only; a write is never sent twice), a refused key is said once, and
// anything else comes back as it came, 2xx or not, for the caller's own reading of the body.
// COUNTED: an unanswered request counts toward the lost server and an answer ends the count (the
// candles and ticks keep out of it: their own waits say what went wrong). HOW.busy is set to the
// program's sentence while it says it is busy, so a caller whose signal ended the wait can say it;
// BUSY tells of each wait (the page's busy handler unless the caller has its own).
export async function ask(path, options = {}, { counted = true, how = {}, busy = saidBusy } = {}) {
  const reads = (options.method || 'GET') === 'GET';
  for (let tries = 1; ; tries++) {
    let res;
    try {
      res = await fetch(at(path), options);
    } catch (err) {
      if (counted) noAnswer();
      throw err;
    }
    if (counted) missed = 0;
    if (res.status === 401) {
      if (refusesKey(401, parsed(await copyText(res)))) refusedKey(path);
      return res;
    }
    if (res.status !== 503 || !reads || !res.headers?.get?.('Retry-After')) return res;
    const said = parsed(await copyText(res));
    const again = busyAgainMs(res, said);
    if (again < 0) return res;
    how.busy = said.error;
    if (tries >= BUSY_TRIES) throw failure(said.error, { answered: true, status: 503, busy: true });
    busy(said.error, again);
    if (!(await pause(again, options.signal))) throw failure(said.error, { answered: true, status: 503, busy: true });
  }
}

// A request whose answer the caller reads itself (its own error sentence, a header, a status it
// lives with); it counts toward the lost server like every other.
const reach = (path, options) => ask(path, options);

// An answer outside 200-299 as the failure every caller reads: the status, one blank and the body
// as it came (account.serverPhrase takes the sentence back out), with `answered` and `status`; a
// refused key carries `keyRefused` and the page's own sentence.
export function refusal(status, text, path) {
  // every request is refused alike from then on: noted once, not for each
  if (refusesKey(status, parsed(text))) {
    refusedKey(path);
    return failure(KEY_REFUSED, { answered: true, status, keyRefused: true });
  }
  crumb('api', `${status} ${path}`, String(text).slice(0, 200));
  return failure(`${status} ${text}`, { answered: true, status });
}

function routeOf(path, options) { return (options.method || 'GET') + ' ' + path.split('?')[0]; }

function saidNotInVersion(body) {
  try { const b = JSON.parse(body); return !!b && typeof b === 'object' && b.error === NOT_IN_VERSION; } catch { return false; }
}

async function json(path, options = {}) {
  const route = routeOf(path, options);
  const known = notInVersion.get(route);
  if (known) throw failure(known.message, { answered: true, status: known.status, notInVersion: true, repeated: true });
  const res = await ask(path, options);
  if (res.status < 200 || res.status > 299) {
    const body = await res.text().catch(() => '');
    const e = refusal(res.status, body, path);
    if (res.status === 400 && saidNotInVersion(body)) {
      notInVersion.set(route, { message: e.message, status: res.status });
      e.notInVersion = true;
    }
    throw e;
  }
  return res.json();
}

// ---- the journal, read by its worker

// The journal's answer is read and parsed by journal-worker.js (see there why); where no worker can
// start (node, a page that refuses one), by the page as any answer.
export const JOURNAL_WORKER = 'journal-worker.js';
let journalWorker = null;
let journalCalls = new Map();
let journalNext = 1;

// The worker's failure as the page's own: unanswered, or the answer it had.
function journalFailed(m) {
  if (!m.status) { noAnswer(); return failure(m.error || DID_NOT_ANSWER); }
  missed = 0;
  return refusal(m.status, String(m.body || ''), '/api/journal');
}

function journalAgent() {
  if (journalWorker || typeof Worker !== 'function') return journalWorker;
  try {
    journalWorker = new Worker(at('/' + JOURNAL_WORKER), { type: 'module', name: 'journal' });
  } catch (err) {
    crumb('api', 'the journal worker did not start; the journal is read on the page', { message: String(err && err.message || err) });
    return null;
  }
  const key = globalThis.sessionStorage ? globalThis.sessionStorage.getItem('cv.k') : null;
  journalWorker.postMessage({ op: 'key', key: key || '' });
  journalWorker.addEventListener('message', (event) => {
    const m = event.data || {};
    const c = journalCalls.get(m.id);
    if (!c) return;
    if (typeof m.busy === 'string') { missed = 0; saidBusy(m.busy, m.wait); return; }
    if (typeof m.rows === 'string') {
      for (const r of JSON.parse(m.rows)) c.rows.push(r);
      if (Array.isArray(m.keys)) { for (const k of m.keys) c.keys.push(k); for (const p of m.parts) c.parts.push(p); }
      return;
    }
    journalCalls.delete(m.id);
    if (m.error !== undefined) c.reject(journalFailed(m));
    else { missed = 0; c.resolve(m); }
  });
  journalWorker.addEventListener('error', (event) => {
    event.preventDefault();
    const calls = journalCalls;
    journalWorker.terminate();
    journalWorker = null;
    journalCalls = new Map();
    const err = failure('the journal worker stopped: ' + (event.message || 'no reason given'));
    for (const c of calls.values()) c.reject(err);
  });
  return journalWorker;
}

// The worker's answer to MESSAGE, with the rows its pieces brought; null where no worker runs.
function askJournal(message) {
  const w = journalAgent();
  if (!w) return null;
  return new Promise((resolve, reject) => {
    const id = journalNext++;
    const call = { resolve: (m) => resolve({ ...m, rows: call.rows, keys: call.keys, parts: call.parts }), reject, rows: [], keys: [], parts: [] };
    journalCalls.set(id, call);
    w.postMessage({ ...message, id });
  });
}

// The rows of every session merged with the running account's MINE (kept in UNIT), with each row's
// key and partial-close number, as journal_scope.js makes them: {trades, keys, parts, other,
// sessions, unreadable, left}, and with DRAW ({filter, live, most}) the figures of the journal's
// first draw as `view` (journal_scope.js viewSteps). Where no worker runs, the journal's answer as
// it came (no keys): the page merges it.
async function journalScope(mine, unit, draw = null) {
  const asked = askJournal({ op: 'scope', mine, unit, draw });
  if (!asked) return json('/api/journal');
  const m = await asked;
  return { trades: m.rows, keys: m.keys, parts: m.parts, ...m.done };
}

// How many of KEYS (closed rows' keys, sessions_names.closedKey) no saved run holds. The program
// looks the few keys up among the journal's rows where it keeps them, so the question never waits
// for the whole journal to come to the page.
async function journalLacks(keys) {
  const asked = Array.from(keys);
  if (!asked.length) return 0;
  const answer = await post('/api/journal', { keys: asked });
  const held = answer && Array.isArray(answer.held) ? answer.held : null;
  if (!held || held.length !== asked.length) throw failure('the program did not say which trades are saved');
  let n = 0;
  for (const h of held) if (h !== true) n++;
  return n;
}

// The most a request's body may hold, in bytes of UTF-8: the program answers a larger one 413.
export const SEND_MOST = 16777216;

// Whether TEXT, sent as a body, is more than SEND_MOST bytes. A text of more characters is, one a
// third as long cannot be; only between are its bytes counted.
export function tooLargeToSend(text, most = SEND_MOST) {
  const n = text.length;
  if (n > most) return true;
  if (n * 3 <= most) return false;
  let bytes = 0;
  for (let i = 0; i < n; i++) {
    const c = text.charCodeAt(i);
    // a surrogate pair is four bytes, two for each half
    bytes += c < 0x80 ? 1 : c < 0x800 || (c >= 0xd800 && c <= 0xdfff) ? 2 : 3;
    if (bytes > most) return true;
  }
  return false;
}

// A saved run whose record is already JSON text (sessions.snapshotText): sent as it is, not
// parsed and written again.
function saveSessionText(name, text) {
  const body = '{"name":' + JSON.stringify(String(name)) + ',"data":' + text + '}';
  return json('/api/sessions', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
}

function post(path, body, extra) {
  const options = { method: 'POST', ...(extra || {}) };
  if (body !== undefined) {
    options.headers = { 'Content-Type': 'application/json' };
    options.body = JSON.stringify(body);
  }
  return json(path, options);
}

function query(params) {
  const q = [];
  for (const [k, v] of Object.entries(params)) {
    if (v === undefined || v === null) continue;
    q.push(encodeURIComponent(k) + '=' + encodeURIComponent(String(v)));
  }
  return q.length ? '?' + q.join('&') : '';
}

// ---- binary answers ----

const LITTLE = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

export function decodeBars(buffer) {
  const bytes = buffer instanceof ArrayBuffer ? buffer : buffer.buffer.slice(buffer.byteOffset, buffer.byteOffset + buffer.byteLength);
  const words = Math.floor(bytes.byteLength / 4);
  const n = Math.floor(words / WORDS);
  const t = new Float64Array(n), o = new Int32Array(n), h = new Int32Array(n), l = new Int32Array(n);
  const c = new Int32Array(n), sp = new Int32Array(n), v = new Float64Array(n);
  if (LITTLE) {
    const u = new Uint32Array(bytes, 0, n * WORDS);
    const s = new Int32Array(bytes, 0, n * WORDS);
    for (let i = 0, w = 0; i < n; i++, w += WORDS) {
      t[i] = u[w]; o[i] = s[w + 1]; h[i] = s[w + 2]; l[i] = s[w + 3]; c[i] = s[w + 4]; sp[i] = s[w + 5]; v[i] = u[w + 6];
    }
  } else {
    const dv = new DataView(bytes);
    for (let i = 0, b = 0; i < n; i++, b += 28) {
      t[i] = dv.getUint32(b, true); o[i] = dv.getInt32(b + 4, true); h[i] = dv.getInt32(b + 8, true);
      l[i] = dv.getInt32(b + 12, true); c[i] = dv.getInt32(b + 16, true); sp[i] = dv.getInt32(b + 20, true); v[i] = dv.getUint32(b + 24, true);
    }
  }
  return { n, t, o, h, l, c, sp, v };
}

export function rowOf(bars, i) {
  return { t: bars.t[i], o: bars.o[i], h: bars.h[i], l: bars.l[i], c: bars.c[i], sp: bars.sp ? bars.sp[i] : 0, v: bars.v ? bars.v[i] : 0 };
}

export function toRows(bars, from = 0, to = Infinity) {
  const n = bars.n ?? bars.length ?? 0;
  const out = [];
  for (let i = 0; i < n; i++) {
    const t = bars.t[i];
    if (t > to) break;
    if (t >= from) out.push(rowOf(bars, i));
  }
  return out;
}

export function decodeTicks(buffer, count) {
  const dv = new DataView(buffer);
  const n = Math.min(Math.max(0, count | 0), Math.floor(buffer.byteLength / 12));
  const rows = new Array(n);
  for (let i = 0, b = 0; i < n; i++, b += 12) rows[i] = { t: dv.getUint32(b, true), bid: dv.getInt32(b + 4, true), ask: dv.getInt32(b + 8, true) };
  return rows;
}

async function bars(symbol, tf, { to, from, limit, wait } = {}) {
  const params = { symbol, tf };
  if (to !== undefined && to !== null) params.to = Math.floor(to);
  if (from !== undefined && from !== null) params.from = Math.floor(from);
  if (limit !== undefined && limit !== null) params.limit = limit;
  const cut = cutFor(tf);
  if (cut) params.cut = cut;
  const path = '/api/bars' + query(params);
  const ctl = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => { timedOut = true; ctl.abort(); }, wait ?? BARS_WAIT);
  const how = {};
  let res;
  try {
    // Told busy, the program's sentence says why well before the page would stop waiting.
    res = await ask(path, { signal: ctl.signal }, { counted: false, how });
  } catch (err) {
    if (timedOut && how.busy) throw failure(how.busy, { answered: true, status: 503, busy: true });
    if (timedOut) throw failure(DID_NOT_ANSWER);
    throw err;
  } finally {
    clearTimeout(timer);
  }
  if (res.status < 200 || res.status > 299) {
    const text = await res.text().catch(() => '');
    const body = parsed(text);
    if (body && typeof body === 'object' && body.refused === true) {
      throw failure(typeof body.error === 'string' && body.error ? body.error : REFUSED_NO_SENTENCE, { answered: true, refused: true, status: res.status });
    }
    throw refusal(res.status, text, path);
  }
  return decodeBars(await res.arrayBuffer());
}

// No ticks for the hour is an answer the replay lives with; a refused key is said as for any request.
async function ticks(symbol, when, signal) {
  const res = await ask('/api/ticks' + query({ symbol, at: when }), signal ? { signal } : {}, { counted: false });
  if (res.status < 200 || res.status > 299) return { ticks: 0, how: 'the request failed' };
  if ((res.headers.get('content-type') || '').includes('json')) return res.json();
  const buf = await res.arrayBuffer();
  const count = Number(res.headers.get('X-Tick-Count') || 0) || 0;
  const rows = decodeTicks(buf, count);
  return { ticks: rows.length, how: 'fetched', hour: Number(res.headers.get('X-Tick-Hour')), rows };
}

function rate(quote, when) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), RATE_WAIT);
  return json('/api/rate' + query({ quote, at: when }), { signal: ctl.signal }).finally(() => clearTimeout(timer));
}

const seg = (name) => encodeURIComponent(String(name));

export const api = {
  instruments: () => json('/api/instruments'),
  funding: (symbol) => json('/api/funding' + query({ symbol })),
  bars,
  ticks,
  rate,
  download: (symbol, from, to) => post('/api/download', { symbol, from, to }),
  jobs: () => json('/api/download'),
  mirrorGet: (symbol) => post('/api/mirror/get', { symbol }),
  mirror: () => json('/api/mirror'),
  setMirror: (url) => post('/api/mirror', { url }),
  chooseMirror: (choice) => post('/api/mirror', { choice }),
  diagnose: () => json('/api/diagnose'),
  startDiagnose: () => post('/api/diagnose'),
  updateFetch: () => post('/api/update', { do: 'fetch' }),
  updateJob: () => json('/api/update?job=1'),
  updateRun: () => post('/api/update', { do: 'run' }),
  update: (force, startup) => json('/api/update' + query({ force: force ? 1 : undefined, startup: startup ? 1 : undefined })),
  alive: () => json('/api/alive'),
  // These answer as they came; the caller reads the body and the status.
  account: () => reach('/api/account', { cache: 'no-store' }),
  accountDo: (body) => reach('/api/account', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) }),
  liveWhich: (fresh) => reach('/api/live/which' + (fresh ? '?fresh=1' : ''), { cache: 'no-store' }),
  live: (symbol, since) => reach('/api/live' + query({ symbol, since }), { cache: 'no-store' }),
  news: () => reach('/news.json'),
  sealedFile: (name) => reach('/' + seg(name), { cache: 'no-store' }),
  config: () => json('/api/config'),
  // The web deployment's look for a newer copy of itself: past every cache on the way.
  configFresh: () => json('/api/config', { cache: 'no-store' }),
  setTheme: (theme) => post('/api/config', { theme }),
  setLanguage: (language) => post('/api/config', { language }),
  setProxy: (proxy) => post('/api/config', { proxy }),
  prefs: () => json('/api/prefs'),
  // keepalive lets the last send of a page that is going away still arrive.
  setPrefs: (prefs, { keepalive } = {}) => post('/api/prefs', { prefs }, keepalive ? { keepalive: true } : undefined),
  shotDir: () => json('/api/shotdir'),
  setShotDir: (dir) => post('/api/shotdir', { dir }),
  folders: () => json('/api/folders'),
  setFolder: (id, dir, bring = false) => post('/api/setfolder', { id, dir, bring }),
  pickFolder: (id, title, ok, bring = false) => post('/api/pickfolder', { id, title, ok, bring }),
  openFolder: (id) => post('/api/openfolder', { id }),
  log: (lines = 400) => json('/api/log' + query({ lines })),
  sendLog: (events, { keepalive } = {}) => post('/api/log', { events }, keepalive ? { keepalive: true } : undefined),
  saveReport: (text) => post('/api/log/report', { text }),
  sendFaults: () => json('/api/faults/setting'),
  setSendFaults: (on) => post('/api/faults/setting', { on: on === true }),
  doc: (kind) => json('/api/' + seg(kind)),
  setDoc: (kind, value) => post('/api/' + seg(kind), { value }),
  journal: () => json('/api/journal'),
  journalScope,
  journalLacks,
  sessions: () => json('/api/sessions'),
  loadSession: (name) => json('/api/sessions/' + seg(name)),
  saveSession: (name, data) => post('/api/sessions', { name, data }),
  saveSessionText,
  deleteSession: (name) => post('/api/sessions/' + seg(name)),
  challenge: (body) => post('/api/challenge', body),
  saveFile: (name, text) => post('/api/savefile', { name, text }),
  challengeCode: (body) => post('/api/challenge/code', body),
  saveIndicator: (file, text) => post('/api/indicators', { save: file, text }),
  customIndicators: (action) => (action === undefined ? json('/api/indicators') : post('/api/indicators', action)),
  saveShot: (symbol, openTime, which, image, ticket = null) => post('/api/shot', { symbol, openTime, which, image, ticket }),
  removeShot: (path) => post('/api/shotremove', { path }),
  saveCard: (from, lang, image) => post('/api/card', { from, lang, image }),
  cardToClipboard: (from, lang, image) => post('/api/cardclip', { from, lang, image }),
  reveal: (path) => post('/api/reveal', { path }),
  mt5export: (symbol, tf = 'M1', from = 0, to = 0) => post('/api/mt5export', { symbol, tf, from, to }),
  mt5send: (symbol, tf = 'M1', from = 0, to = 0, terminal = '') => post('/api/mt5send', { symbol, tf, from, to, terminal }),
  mt5open: () => post('/api/mt5open'),
  mt5diag: () => json('/api/mt5diag'),
  props: () => json('/api/props'),
  apps: () => json('/api/apps'),
  openApp: (app) => post('/api/openapp', { app }),
};
