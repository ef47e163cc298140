// The lock-down of every worker that runs a person's code (the sandbox worker, the expert rule's
// worker), made before that code can run: each way out the platform offers a worker script is
// defined as undefined, not writable and not reconfigurable, on the global and on every object of
// its prototype chain that holds it. Shutting the global's name alone is not enough: the
// platform's getters live on the prototypes, and one fetched from there, called on the global,
// would open the door again.
//
// Workers are module workers, so a person's file may import this module too; the one function
// that still posts to the page is handed out once, to the worker that locks itself down first.

const WAYS_OUT = ['fetch', 'XMLHttpRequest', 'WebSocket', 'WebSocketStream', 'WebTransport', 'EventSource',
  'RTCPeerConnection', 'webkitRTCPeerConnection', 'Worker', 'SharedWorker', 'BroadcastChannel', 'importScripts',
  'indexedDB', 'caches', 'webkitRequestFileSystem', 'webkitRequestFileSystemSync',
  'webkitResolveLocalFileSystemURL', 'webkitResolveLocalFileSystemSyncURL', 'Notification'];
const NAVIGATOR_WAYS_OUT = ['storage', 'locks', 'storageBuckets', 'sendBeacon'];

const define = Object.defineProperty;
const protoOf = Object.getPrototypeOf;
const hasOwn = Object.prototype.hasOwnProperty;
const plainProto = Object.prototype;
const locked = new WeakSet();

function shut(on, name) {
  try {
    define(on, name, { value: undefined, writable: false, configurable: false });
  } catch (e) {
    void e; // a name the platform keeps fixed stays as the policy already leaves it
  }
}

// `name` shut on `o` itself and wherever along its prototype chain it is an own property.
function shutAlong(o, name) {
  shut(o, name);
  for (let p = protoOf(o); p && p !== plainProto; p = protoOf(p))
    if (hasOwn.call(p, name)) shut(p, name);
}

// Locks `G` (the worker's global) down and answers the function that posts to the page, bound to
// `G`; null when `G` was locked down before, so only the worker's own code ever holds it.
export function lockDown(G = globalThis) {
  if (locked.has(G)) return null;
  locked.add(G);
  for (const name of WAYS_OUT) shutAlong(G, name);
  const nav = G.navigator;
  if (nav) for (const name of NAVIGATOR_WAYS_OUT) shutAlong(nav, name);
  const post = G.postMessage;
  const answer = typeof post === 'function' ? post.bind(G) : null;
  shutAlong(G, 'postMessage');
  return answer;
}
