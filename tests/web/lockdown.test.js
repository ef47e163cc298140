// The workers' lock-down against a global shaped as a worker's: the platform's ways out live as
// getters and methods on the prototypes, so a getter taken from there must reach nothing either.
import test from 'node:test';
import assert from 'node:assert/strict';
import { lockDown } from '../../web/lockdown.js';

// A global whose chain is global -> DedicatedWorkerGlobalScope.prototype -> WorkerGlobalScope.prototype
// -> EventTarget.prototype, with a navigator whose chain holds storage and locks.
function workerGlobal() {
  const opened = [], posted = [];
  const eventTarget = { addEventListener() {} };
  const scope = Object.create(eventTarget);
  for (const name of ['indexedDB', 'caches'])
    Object.defineProperty(scope, name, { get() { return { open: (x) => opened.push([name, x]) }; }, configurable: true, enumerable: true });
  scope.fetch = () => opened.push(['fetch']);
  const dedicated = Object.create(scope);
  dedicated.postMessage = function (m) { posted.push({ self: this, m }); };
  const navProto = {};
  Object.defineProperty(navProto, 'storage', { get() { return { estimate: () => opened.push(['storage']) }; }, configurable: true });
  navProto.locks = { request: () => opened.push(['locks']) };
  const G = Object.create(dedicated);
  G.navigator = Object.create(navProto);
  G.WebSocket = function WebSocket() { opened.push(['websocket']); };
  scope.Notification = function Notification() { opened.push(['notification']); };
  return { G, scope, dedicated, navProto, opened, posted };
}

const isShut = (o, name) => {
  const d = Object.getOwnPropertyDescriptor(o, name);
  return d !== undefined && d.value === undefined && !d.get && d.writable === false && d.configurable === false;
};

test('every way out is shut on the global and on each prototype that holds it', () => {
  const { G, scope, dedicated, navProto, opened, posted } = workerGlobal();
  const answer = lockDown(G);
  const where = [
    [G, 'indexedDB'], [scope, 'indexedDB'], [G, 'caches'], [scope, 'caches'], [G, 'fetch'], [scope, 'fetch'],
    [G, 'WebSocket'], [G, 'Notification'], [scope, 'Notification'], [G, 'postMessage'], [dedicated, 'postMessage'],
    [G.navigator, 'storage'], [navProto, 'storage'], [G.navigator, 'locks'], [navProto, 'locks'],
  ];
  for (const [o, name] of where) assert.ok(isShut(o, name), `${name} on ${o === G ? 'the global' : 'a prototype'}`);
  // What a person's file would try: the names, and the getters and methods of the prototypes.
  for (const attempt of [
    () => G.indexedDB.open('x'),
    () => Object.getOwnPropertyDescriptor(scope, 'indexedDB').get.call(G).open('x'),
    () => Object.getOwnPropertyDescriptor(scope, 'caches').get.call(G).open('x'),
    () => Object.getOwnPropertyDescriptor(navProto, 'storage').get.call(G.navigator).estimate(),
    () => scope.fetch.call(G, '/api/config'),
    () => dedicated.postMessage.call(G, 'out'),
    () => new G.WebSocket('ws://x'),
    () => new G.Notification('a word outside the page'),
    () => new scope.Notification('a word outside the page'),
  ]) assert.throws(attempt, TypeError, attempt.toString());
  assert.deepEqual(opened, []);
  assert.deepEqual(posted, []);
  // The worker's own answer still reaches the page, posted by the global itself.
  answer('reply');
  assert.equal(posted.length, 1);
  assert.equal(posted[0].self, G);
  assert.equal(posted[0].m, 'reply');
  // The edge is not the plain object prototype: nothing of it is touched.
  assert.equal(Object.getOwnPropertyDescriptor(Object.prototype, 'fetch'), undefined);
});

test('only the first lock-down of a global hands out the poster', () => {
  const { G, posted } = workerGlobal();
  assert.equal(typeof lockDown(G), 'function');
  assert.equal(lockDown(G), null, 'a file importing the lock-down gets nothing to post with');
  assert.deepEqual(posted, []);
});

test('a name the platform keeps fixed is skipped, and the rest is still shut', () => {
  const { G, scope } = workerGlobal();
  Object.defineProperty(scope, 'EventSource', { value: 'fixed', writable: false, configurable: false });
  Object.defineProperty(G, 'Worker', { value: 'fixed', writable: false, configurable: false });
  assert.doesNotThrow(() => lockDown(G));
  assert.equal(G.Worker, 'fixed');
  assert.ok(isShut(scope, 'indexedDB'));
  assert.ok(isShut(G, 'BroadcastChannel'));
});
