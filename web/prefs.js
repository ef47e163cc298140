// The page's settings mirrored into the program's settings file, so a new browser profile or a
// cleared cache gets them back at the next start.
import { api } from './data.js';
import * as keep from './keep.js';

export const NOT_MIRRORED = new Set([
  'cv.autosave.v1', 'cv.autosave.owner', 'profile.avatar.v1', 'log.v1', 'cv.tab', 'cv.k', 'cv.can-keep',
  'journal.diary.v1', 'drawings.by.market.v1', 'journal.shots.index.v2', 'diag.slow.v1', 'prefs.adopted.reload',
]);
const NOT_MIRRORED_PREFIXES = ['journal.shot.v2.', 'cv.tab.'];
// Documents that once travelled with the settings; a server that still holds them hands them back.
export const STILL_ADOPTED = new Set(['journal.diary.v1', 'drawings.by.market.v1']);
const LAST_MARKET = 'chart.market.v1';
const EACH_MOST = 8 * 1024;
const ALL_MOST = 56 * 1024;
const EVERY = 5000;

export function mirrored(key) {
  if (NOT_MIRRORED.has(key)) return false;
  return !NOT_MIRRORED_PREFIXES.some((p) => key.startsWith(p));
}

const bytes = (s) => (typeof TextEncoder !== 'undefined' ? new TextEncoder().encode(s).length : s.length);

// What goes to the server: mirrored keys, each value at most 8 KB, smallest first up to 56 KB.
export function collect() {
  const rows = [];
  for (const k of keep.keys()) {
    if (!mirrored(k) || k.length > 120) continue;
    const v = keep.get(k);
    if (v == null) continue;
    const size = bytes(k) + bytes(v);
    if (bytes(v) > EACH_MOST) continue;
    rows.push([k, v, size]);
  }
  rows.sort((a, b) => a[2] - b[2] || (a[0] < b[0] ? -1 : 1));
  const out = {};
  let total = 0;
  for (const [k, v, size] of rows) {
    if (total + size > ALL_MOST) break;
    total += size;
    out[k] = v;
  }
  return out;
}

export async function adoptPrefs() {
  let answer;
  try { answer = await api.prefs(); } catch { return 0; }
  const prefs = answer && typeof answer.prefs === 'object' && answer.prefs ? answer.prefs : {};
  let written = 0;
  for (const [k, v] of Object.entries(prefs)) {
    if (typeof v !== 'string') continue;
    if (!mirrored(k) && !STILL_ADOPTED.has(k)) continue;
    const here = keep.get(k);
    if (here == null || (k === LAST_MARKET && here !== v)) {
      keep.set(k, v);
      written += 1;
    }
  }
  return written;
}

let lastSent = null;
let timer = 0;

export async function sendNow(leaving = false) {
  const prefs = collect();
  const text = JSON.stringify(prefs);
  if (text === lastSent) return false;
  try {
    await api.setPrefs(prefs, { keepalive: leaving && text.length < 60000 });
    lastSent = text;
    return true;
  } catch {
    return false;
  }
}

export function startMirroring() {
  if (timer) return;
  sendNow();
  timer = setInterval(sendNow, EVERY);
  if (globalThis.document) {
    document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'hidden') sendNow(true); });
    addEventListener('pagehide', () => { sendNow(true); });
  }
}

export function storeIsMine() { return true; }
