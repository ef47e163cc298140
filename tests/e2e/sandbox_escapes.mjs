// A person's file that tries every way out of the sandbox worker, one indicator kind per way. Each
// build answers {escaped: true} when the way worked and throws when it was closed.
export const ESCAPES = `
const tried = async (fn) => { await fn(); return { escaped: true }; };
const blob = () => URL.createObjectURL(new Blob(['export const x = 1;'], { type: 'text/javascript' }));
const way = (fn) => ({ label: 'escape', build: () => tried(fn) });
export const INDICATORS = {
  fetch: way(() => fetch('/api/config')),
  xhr: way(() => { const x = new XMLHttpRequest(); x.open('GET', '/api/config'); x.send(); }),
  websocket: way(() => new WebSocket('ws://127.0.0.1:1/')),
  eventsource: way(() => new EventSource('/api/config')),
  importscripts: way(() => importScripts('/indicators.js')),
  eval: way(() => (0, eval)('1 + 1')),
  newfunction: way(() => new Function('return 1')()),
  indexeddb: way(() => indexedDB.open('x')),
  caches: way(() => caches.open('x')),
  broadcast: way(() => new BroadcastChannel('x')),
  wasm: way(() => WebAssembly.compile(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0]))),
  import_api: way(() => import('/api/config')),
  import_custom: way(() => import('/custom/x.js')),
  import_spent: way(() => import(import.meta.url + '?again')),
  import_data: way(() => import('data:text/javascript,export const x = 1;')),
  import_blob: way(() => import(blob())),
  post: way(() => postMessage({ id: 999999, ok: true, out: 'extra' })),
  post_self: way(() => self.postMessage({ id: 999999, ok: true, out: 'extra' })),
  worker: way(() => new Worker('/sandbox-worker.js')),
};
`;

// In the page: loads `url` in a worker made from `worker` and builds every kind it offers; answers
// {kinds: {kind: {ok, out | error}}, strays: messages beyond one answer per request}.
export async function runAll({ worker, url }) {
  const w = new Worker(worker, { type: 'module' });
  const waiting = new Map();
  let strays = 0;
  w.addEventListener('message', (e) => {
    const r = waiting.get(e.data?.id);
    if (!r) { strays++; return; }
    waiting.delete(e.data.id);
    r(e.data);
  });
  let next = 1;
  const ask = (m) => new Promise((resolve) => { const id = next++; waiting.set(id, resolve); w.postMessage({ ...m, id }); });
  const loaded = await ask({ op: 'load', url });
  if (!loaded.ok) return { load: loaded.error };
  const kinds = {};
  for (const kind of Object.keys(loaded.out.indicators || {}))
    kinds[kind] = await ask({ op: 'build', kind, params: {}, env: {}, cut: '0', set: 0, from: 0, rows: [] });
  const last = await ask({ op: 'nothing' });
  w.terminate();
  return { kinds, strays, last };
}
