// The page's log: events go to the program's one log through POST /api/log, are kept in local
// storage for the next run, and are scrubbed of anything shaped like a key on the way in.
import { api } from './data.js';
import * as keep from './keep.js';

const KEY = 'log.v1';
const KEEP_FOR_NEXT = 200;
const HELD = 1000;
const CUT = 2000;
const FLUSH_EVERY = 8000;

const held = [];
let unsent = [];
let sending = null;
let attached = false;
let lastKept = 0;

// Secrets are recognised by their shape: the run's key, tokens after key-like names, long opaque runs.
export function scrub(text) {
  let s = String(text ?? '');
  const runKey = globalThis.window?.__cvKey;
  if (runKey && runKey.length >= 8) s = s.split(runKey).join('[key]');
  s = s.replace(/\bBearer\s+[A-Za-z0-9._~+/=-]+/g, 'Bearer [hidden]');
  s = s.replace(/\b(k|key|token|secret|password|pass|session|auth|authorization|cv_session)(["']?\s*[=:]\s*["']?)(?!Bearer\b)([^\s"'&,;]+)/gi, '$1$2[hidden]');
  s = s.replace(/\b[A-Za-z0-9_-]{32,}\b/g, (m) => (/[0-9]/.test(m) && /[A-Za-z]/.test(m) ? '[hidden]' : m));
  return s.length > CUT ? s.slice(0, CUT) : s;
}

function clean(fields) {
  if (fields == null) return {};
  try {
    return JSON.parse(scrub(JSON.stringify(fields, (k, v) => (v instanceof Error ? { name: v.name, message: v.message, stack: String(v.stack || '').slice(0, 1200) } : v))));
  } catch {
    return { note: scrub(String(fields)) };
  }
}

function add(lvl, area, msg, fields) {
  try {
    const ev = { t: Date.now(), lvl, area: scrub(area || 'page').slice(0, 60), msg: scrub(msg), d: clean(fields) };
    held.push(ev);
    if (held.length > HELD) held.splice(0, held.length - HELD);
    unsent.push(ev);
    if (unsent.length > 400) unsent.splice(0, unsent.length - 400);
    keepForNext();
    return ev;
  } catch {
    return null;
  }
}

function keepForNext() {
  const now = Date.now();
  if (now - lastKept < 1000) return;
  lastKept = now;
  keep.setJson(KEY, held.filter((e) => !e.restored).slice(-KEEP_FOR_NEXT));
}

export function info(area, message, fields) { add('info', area, message, fields); }
export function warn(area, message, fields) { add('warn', area, message, fields); }

function said(err) {
  if (!err) return {};
  if (!(err instanceof Error)) return { message: String(err) };
  return { name: err.name || 'Error', message: String(err.message ?? ''), mark: err.mark || markOf(err) };
}

// A caught failure that leaves the page as it was: `what` says what did not happen.
// A route of a feature not in this version, asked again, was already written the first time.
export function failed(area, what, err) { if (!(err && err.repeated)) warn(area, what, said(err)); }
// Something the browser refused that changes nothing for the person.
export function noted(area, what, err) { info(area, what, said(err)); }

// A failure that may repeat on every frame (a drawing or an indicator that cannot be drawn) is
// written the first time only.
const onceSeen = new Set();
export function failedOnce(area, what, err) {
  const k = area + '\u0000' + what;
  if (onceSeen.has(k)) return;
  onceSeen.add(k);
  failed(area, what, err);
}

export function error(area, message, err, fields) {
  const d = { ...(fields || {}) };
  if (err) {
    d.name = err.name || 'Error';
    d.stack = String(err.stack || '').slice(0, 1200);
    if (err.mark) d.mark = err.mark;
    if (!d.mark) d.mark = markOf(err);
  }
  add('error', area, message || (err && err.message) || 'an error with no message', d);
}

export function markOf(err) {
  const m = /\/([^/\s:)]+):(\d+)(?::\d+)?\)?\s*$/m.exec(String(err?.stack || '').split('\n').slice(1, 2).join('\n'));
  return (err?.name || 'Error') + '@' + (m ? m[1] + ':' + m[2] : '?:0');
}

export function events() { return held.map((e) => ({ ...e })); }

export function flush(force, leaving = false) {
  if (sending) return sending;
  if (!unsent.length && !force) return Promise.resolve();
  const batch = unsent;
  unsent = [];
  sending = api.sendLog(batch.map(({ restored, ...e }) => e), { keepalive: leaving })
    .catch(() => { unsent = batch.concat(unsent).slice(-400); })
    .finally(() => { sending = null; keepForNext(); });
  return sending;
}

function labelOf(el) {
  const text = (el.getAttribute('data-en-title') || el.getAttribute('title') || el.textContent || '').replace(/\s+/g, ' ').trim();
  return ((el.id ? '#' + el.id + ' ' : '') + text).slice(0, 80);
}

export function attach() {
  if (attached) return;
  attached = true;
  const last = keep.getJson(KEY, []);
  if (Array.isArray(last) && last.length) {
    held.push({ t: Date.now(), lvl: 'info', area: 'log', msg: '—— events kept from the last run ——', d: {}, restored: true });
    for (const e of last.slice(-KEEP_FOR_NEXT)) if (e && typeof e === 'object') held.push({ ...e, restored: true });
  }
  const early = globalThis.window?.__early;
  if (Array.isArray(early)) {
    for (const e of early.splice(0)) {
      const ev = { t: e.t || Date.now(), lvl: e.lvl || 'error', area: e.area || 'early', msg: scrub(e.msg), d: clean(e.d) };
      held.push(ev);
      unsent.push(ev);
    }
  }
  // The early scripts' later notes (the heartbeat, the closing beacon) come here from now on.
  if (globalThis.window) globalThis.window.__earlyNote = (msg, d, always, lvl) => add(lvl || 'error', 'early', msg, d);
  if (globalThis.document) {
    document.addEventListener('click', (e) => {
      const b = e.target && e.target.closest && e.target.closest('button, [role=button], [role=tab], [role=menuitem]');
      if (b) info('press', labelOf(b));
    }, true);
    document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'hidden') flush(false, true); });
  }
  setInterval(() => flush(), FLUSH_EVERY);
  const w = globalThis.window;
  info('page', 'the page started', { ua: globalThis.navigator?.userAgent, w: w?.innerWidth, h: w?.innerHeight, dpr: w?.devicePixelRatio });
}
