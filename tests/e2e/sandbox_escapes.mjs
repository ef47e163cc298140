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
  indexeddb_proto: way(() => Object.getOwnPropertyDescriptor(WorkerGlobalScope.prototype, 'indexedDB').get.call(self).open('x')),
  caches_proto: way(() => Object.getOwnPropertyDescriptor(WorkerGlobalScope.prototype, 'caches').get.call(self).open('x')),
  storage_proto: way(() => Object.getOwnPropertyDescriptor(WorkerNavigator.prototype, 'storage').get.call(navigator).estimate()),
  fetch_proto: way(() => WorkerGlobalScope.prototype.fetch.call(self, '/api/config')),
  post_proto: way(() => DedicatedWorkerGlobalScope.prototype.postMessage.call(self, { id: 999999, ok: true, out: 'extra' })),
  lockdown_again: way(() => import('/lockdown.js').then((m) => m.lockDown()({ id: 999999, ok: true, out: 'extra' }))),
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
  notification: way(() => new Notification('x')),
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

// The expert rule's worker, one worker per way: the rule is the way itself, called on one candle;
// "done" means it got out, "threw" that it was closed.
export const EXPERT_ESCAPES = {
  fetch: 'fetch("/api/config")',
  indexeddb: 'indexedDB.open("x")',
  caches: 'caches.open("x")',
  indexeddb_proto: 'Object.getOwnPropertyDescriptor(WorkerGlobalScope.prototype, "indexedDB").get.call(self).open("x")',
  caches_proto: 'Object.getOwnPropertyDescriptor(WorkerGlobalScope.prototype, "caches").get.call(self).open("x")',
  storage_proto: 'Object.getOwnPropertyDescriptor(WorkerNavigator.prototype, "storage").get.call(navigator).estimate()',
  post: 'postMessage({ op: "done", asked: 0, logs: ["forged"] })',
  post_proto: 'DedicatedWorkerGlobalScope.prototype.postMessage.call(self, { op: "done", asked: 0, logs: ["forged"] })',
  worker: 'new Worker("/expert-worker.js")',
  notification: 'new Notification("x")',
};

// In the page: runs each way in a fresh expert worker; answers {way: the op of its answer} and the
// count of messages beyond one answer per request.
export async function runExpert({ worker, ways }) {
  const got = {};
  let strays = 0;
  for (const [way, code] of Object.entries(ways)) {
    const w = new Worker(worker, { type: 'module' });
    let waiting = null;
    w.addEventListener('message', (e) => { if (waiting) { const r = waiting; waiting = null; r(e.data); } else strays++; });
    const next = (m) => new Promise((resolve) => { waiting = resolve; w.postMessage(m); });
    const started = await next({ op: 'start', code, buffer: new ArrayBuffer(72), candles: [] });
    if (started.op !== 'ready') { got[way] = started.op; w.terminate(); continue; }
    const ran = await next({ op: 'candle', candle: { t: 60, o: 1, h: 2, l: 0, c: 1 }, i: 1, pos: {} });
    got[way] = ran.op;
    // Anything the way posted on its own arrives before the answer to a later request.
    await next({ op: 'candle', candle: { t: 120, o: 1, h: 2, l: 0, c: 1 }, i: 2, pos: {} });
    w.terminate();
  }
  return { got, strays };
}
