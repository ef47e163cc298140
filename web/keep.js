// Local and session storage that never throws: the page's early script swaps in an in-memory store
// when the browser refuses local storage, and under node (tests) there is none at all, so every read
// and write here falls back to a private map instead of failing the caller.
const memory = { local: new Map(), session: new Map() };

// The first refusal of each kind is told to whoever listens (the page log, which builds on this
// module); one that came before anybody listened waits here.
const refusals = new Map();
let hear = null;
function refused(what, err) {
  if (refusals.has(what)) return;
  refusals.set(what, err);
  if (hear) hear(what, err);
}
export function whenRefused(fn) {
  hear = typeof fn === 'function' ? fn : null;
  if (hear) for (const [what, err] of refusals) hear(what, err);
}

function area(which) {
  try {
    const s = which === 'session' ? globalThis.sessionStorage : globalThis.localStorage;
    if (s && typeof s.getItem === 'function') return s;
  } catch (err) { refused(which + ' storage cannot be reached; this load keeps its values in memory', err); }
  return null;
}

function read(which, key) {
  const s = area(which);
  if (s) { try { return s.getItem(key); } catch (err) { refused(which + ' storage refused a read', err); } }
  return memory[which].has(key) ? memory[which].get(key) : null;
}

function write(which, key, value) {
  const s = area(which);
  if (s) { try { s.setItem(key, String(value)); return true; } catch (err) { refused(which + ' storage refused a write; this load keeps the value in memory', err); } }
  memory[which].set(key, String(value));
  return false;
}

function drop(which, key) {
  const s = area(which);
  if (s) { try { s.removeItem(key); } catch (err) { refused(which + ' storage refused a removal', err); } }
  memory[which].delete(key);
}

export const get = (key) => read('local', key);
export const set = (key, value) => write('local', key, value);
export const remove = (key) => drop('local', key);
export const sget = (key) => read('session', key);
export const sset = (key, value) => write('session', key, value);
export const sremove = (key) => drop('session', key);

export function getJson(key, fallback = null) {
  const raw = get(key);
  if (raw == null) return fallback;
  try { return JSON.parse(raw); } catch { return fallback; }
}

export function setJson(key, value) { return set(key, JSON.stringify(value)); }

// Every local key, for the mirroring of preferences.
export function keys() {
  const s = area('local');
  const out = [];
  if (s) {
    try { for (let i = 0; i < s.length; i++) { const k = s.key(i); if (k != null) out.push(k); } return out; } catch (err) { refused('local storage refused the list of its keys', err); }
  }
  return [...memory.local.keys()];
}
