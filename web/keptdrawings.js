// Each market's drawings, kept in local storage and in the kept document on the server, merged line
// by line with the copy last read so edits made in two places (two windows, or the page and the
// server) both survive. The merge and stamping are plain logic; the store and the server are given.
export const KEY = 'drawings.by.market.v1';
export const SEND_AFTER = 1000;
export const PULL_RETRY = 60000;

// ---- lines ----

export function canonical(v) {
  if (Array.isArray(v)) return '[' + v.map(canonical).join(',') + ']';
  if (v && typeof v === 'object') {
    return '{' + Object.keys(v).filter((k) => k !== 'at').sort().map((k) => JSON.stringify(k) + ':' + canonical(v[k])).join(',') + '}';
  }
  const j = JSON.stringify(v);
  return j === undefined ? 'null' : j;
}
export const same = (a, b) => canonical(a) === canonical(b);

export function nameOf(line) {
  if (!line || typeof line !== 'object' || Array.isArray(line)) return null;
  const id = line.id;
  if (typeof id === 'string') return id;
  if (typeof id === 'number' && Number.isFinite(id)) return String(id);
  return null;
}
const atOf = (line) => (line && Number.isFinite(line.at) ? line.at : 0);

function byName(list) { const m = new Map(); for (const l of list || []) m.set(nameOf(l), l); return m; }

export function mergeLines(base, mine, theirs) {
  base = base || []; mine = mine || []; theirs = theirs || [];
  if ([base, mine, theirs].some((l) => l.some((x) => nameOf(x) === null))) return mine.slice();
  const b = byName(base), m = byName(mine);
  const out = theirs.slice();
  const idx = (name) => out.findIndex((x) => nameOf(x) === name);
  for (const [name, line] of b) {
    if (m.has(name)) continue;
    const i = idx(name);
    if (i >= 0 && same(out[i], line)) out.splice(i, 1);
  }
  for (const line of mine) {
    const name = nameOf(line);
    const was = b.get(name);
    if (was && same(was, line)) continue;
    const i = idx(name);
    if (i >= 0) {
      const other = out[i];
      if (!same(other, line) && (!was || !same(other, was)) && atOf(other) > atOf(line)) continue;
      out[i] = line;
    } else out.push(line);
  }
  return out;
}

export function stamp(items, against, now) {
  const b = byName((against || []).filter((x) => nameOf(x) !== null));
  return (items || []).map((l) => {
    const name = nameOf(l);
    if (name === null) return l;
    const was = b.get(name);
    return was && same(was, l) ? l : { ...l, at: now };
  });
}

// ---- entries ----

export function readEntries(text) {
  let v;
  try { v = typeof text === 'string' ? JSON.parse(text) : text; } catch { return {}; }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return {};
  const out = {};
  for (const [k, e] of Object.entries(v)) {
    if (Array.isArray(e)) out[k] = { items: e, at: 0 };
    else if (e && typeof e === 'object' && Array.isArray(e.items)) out[k] = { items: e.items, at: Number.isFinite(e.at) ? e.at : 0 };
  }
  return out;
}

// The kept drawings of this page: `store` is {get(key), set(key, text)}, `server` is {read() ->
// promise of the document's value, write(value) -> promise}. `timers` lets tests drive the send.
export function makeKeeper({ store, server, now = () => Date.now(), timers = globalThis, onRelaid = () => {} } = {}) {
  const bases = new Map();
  const synced = new Map();
  const unsent = new Map();
  let ready = false;
  let timer = 0;
  let memory = null;
  const read = () => {
    if (memory) return memory;
    try { return readEntries(store.get(KEY)); } catch { return {}; }
  };
  const write = (all) => {
    try { store.set(KEY, JSON.stringify(all)); memory = null; if (store.get(KEY) == null) memory = all; } catch { memory = all; }
  };

  function keepFor(symbol, items) {
    const all = read();
    const cur = all[symbol] ? all[symbol].items : null;
    const base = bases.get(symbol);
    let next;
    if (base === undefined) {
      if (cur && same(cur, items)) { bases.set(symbol, cur); return cur; }
      next = stamp(items, cur, now());
    } else {
      if (same(items, base)) { const v = cur || items; bases.set(symbol, v); return v; }
      next = mergeLines(base, stamp(items, base, now()), cur || []);
      if (cur && same(cur, next)) { bases.set(symbol, cur); return cur; }
    }
    const old = all[symbol];
    all[symbol] = { items: next, at: Math.max(now(), old ? old.at + 1 : 0) };
    write(all);
    bases.set(symbol, next);
    unsent.set(symbol, all[symbol]);
    if (timer) timers.clearTimeout(timer);
    timer = timers.setTimeout(() => { timer = 0; send(); }, SEND_AFTER);
    return next;
  }

  function keptFor(symbol) { const e = read()[symbol]; return e ? e.items : []; }

  async function send() {
    if (!ready || !unsent.size) return false;
    const batch = new Map(unsent);
    unsent.clear();
    try {
      const theirs = readEntries(await server.read());
      const all = read();
      let relay = false;
      for (const [sym, e] of batch) {
        const s = theirs[sym];
        const last = synced.get(sym);
        if (s && s.at > (last ? last.at : -1) && !same(s.items, e.items)) {
          const merged = { items: mergeLines(last ? last.items : [], e.items, s.items), at: Math.max(now(), s.at + 1) };
          const local = all[sym];
          batch.set(sym, merged);
          if (local && same(local.items, e.items) && local.at === e.at) { all[sym] = merged; bases.set(sym, merged.items); relay = true; }
        }
      }
      if (relay) { write(all); onRelaid(); }
      const value = {};
      for (const [sym, e] of batch) value[sym] = { items: e.items, at: e.at, base: (theirs[sym] ? theirs[sym].items : []).map(nameOf).filter((n) => n !== null) };
      await server.write(value);
      for (const [sym, e] of batch) synced.set(sym, { items: e.items, at: e.at });
      return true;
    } catch {
      for (const [sym, e] of batch) if (!unsent.has(sym)) unsent.set(sym, e);
      return false;
    }
  }

  async function pull() {
    let theirs;
    try { theirs = readEntries(await server.read()); } catch (err) {
      // A server without kept drawings in this version is not asked again; the lines stay local.
      if (!(err && err.notInVersion)) timers.setTimeout(pull, PULL_RETRY);
      return false;
    }
    const all = read();
    let changed = false;
    for (const [sym, s] of Object.entries(theirs)) {
      synced.set(sym, s);
      const mine = all[sym];
      if (!mine || s.at > mine.at) {
        if (mine && unsent.has(sym)) {
          all[sym] = { items: mergeLines([], mine.items, s.items), at: Math.max(now(), s.at + 1) };
          unsent.set(sym, all[sym]);
        } else all[sym] = s;
        changed = true;
      }
    }
    for (const [sym, e] of Object.entries(all)) if (!theirs[sym] || e.at > theirs[sym].at) unsent.set(sym, e);
    if (changed) write(all);
    ready = true;
    if (changed) onRelaid();
    if (unsent.size) await send();
    return true;
  }

  return {
    keepFor, keptFor, send, pull,
    hasKept: (symbol) => keptFor(symbol).length > 0,
    sendNow: () => { if (timer) { timers.clearTimeout(timer); timer = 0; } return send(); },
    hasBase: (symbol) => bases.has(symbol),
    _state: () => ({ bases, synced, unsent, ready }),
  };
}
