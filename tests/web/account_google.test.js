// The Google sign-in of the account window without a browser: a fake document of plain elements,
// the account route answered from a script, and timers and a clock the test moves by hand.
import test from 'node:test';
import assert from 'node:assert/strict';
import * as G from '../../web/account_google.js';
import { fill } from '../../web/hooks.js';
import { closeModals } from '../../web/windows.js';

class El {
  constructor(id) { this.id = id; this.textContent = ''; this.value = ''; this.disabled = false; this.dataset = {}; this.on = {}; this.cls = new Set(['hidden']); }
  get classList() {
    const c = this.cls;
    return { toggle: (k, on) => { if (on === undefined ? !c.has(k) : on) c.add(k); else c.delete(k); }, add: (k) => c.add(k), remove: (k) => c.delete(k), contains: (k) => c.has(k) };
  }
  get shown() { return !this.cls.has('hidden'); }
  addEventListener(type, fn) { this.on[type] = fn; }
  setAttribute() {} toggleAttribute() {} focus() {} append() {} prepend() {} after() {} remove() {}
}
const els = new Map();
const byId = (id) => { if (!els.has(id)) els.set(id, new El(id)); return els.get(id); };
globalThis.document = {
  getElementById: byId,
  querySelector: () => null,
  querySelectorAll: () => [],
  createElement: () => new El(''),
  body: { classList: { toggle() {}, add() {}, remove() {} }, appendChild() {} },
};


// Timers the test fires by hand, and the route's answers by action.
let clock = 0;
const intervals = new Map();
let nextTimer = 1;
const timers = {
  setInterval: (fn, ms) => { const id = nextTimer++; intervals.set(id, { fn, ms }); return id; },
  clearInterval: (id) => { intervals.delete(id); },
};
const sent = [];
let answers = {};
const S = { googleReady: true, account: null };
fill('account_google', {
  acctCall: async (body) => {
    sent.push(body.do);
    const a = answers[body.do];
    if (a instanceof Error) throw a;
    return typeof a === 'function' ? a(body) : a ?? {};
  },
  askTheAccount: async () => ({ signed_in: true, account: { google: true } }),
  drawAccount: (a) => { S.drawn = a; },
  askForTheCode: (line) => { S.codeStep = line; },
});
G.wireGoogle({ S, timers, now: () => clock });

async function tick(ms = G.POLL_EVERY) {
  clock += ms;
  for (const { fn } of [...intervals.values()]) await fn();
  await new Promise((r) => setImmediate(r));
}
function reset() { sent.length = 0; intervals.clear(); clock = 0; answers = {}; els.clear(); G.googleStopPolling(); }

test('the sign-in waits, shows the address when no browser opened, and gives up after the pairing\'s time', async () => {
  reset();
  answers = { 'google-start': { started: true, opened: false, url: 'https://account.pelorin.app/v1/account/google/go?ref=1', minutes: 1 }, 'google-poll': { waiting: true } };
  await G.googleGo();
  assert.equal(G.googleWaiting, true);
  assert.ok(byId('googleWait').shown && !byId('googleBox').shown);
  assert.equal(byId('googleWaitLink').textContent, 'No browser opened. Open this address yourself: https://account.pelorin.app/v1/account/google/go?ref=1');
  assert.ok(!byId('acctTabs').shown, 'the tabs are out of the way');
  await tick();
  assert.deepEqual(sent, ['google-start', 'google-poll']);
  while (clock <= 90000) await tick();
  assert.equal(sent.filter((d) => d === 'google-cancel').length, 1);
  assert.equal(G.googleWaiting, false);
  assert.equal(intervals.size, 0, 'no timer left');
  assert.ok(byId('googleBox').shown, 'back to the button');
});

test('each outcome of a poll', async () => {
  const cases = [
    { name: 'a code step', poll: { waiting: false, code_needed: true }, check: () => { assert.equal(S.codeStep, 'Enter the six-digit code from your authenticator app.'); assert.equal(G.halfGoogle, true); } },
    { name: 'naming without an email', poll: { waiting: false, name_yourself: true }, check: () => { assert.equal(byId('googleNameWho').textContent, 'Now pick a name for your account here.'); assert.ok(byId('googleName').shown); } },
    { name: 'naming with one', poll: { waiting: false, name_yourself: true, email: 'a@b.test' }, check: () => assert.equal(byId('googleNameWho').textContent, 'Signed in to Google as a@b.test. Now pick a name for your account here.') },
    { name: 'a problem', poll: { waiting: false, problem: 'That sign-in was not started here.' }, check: () => { assert.equal(byId('googleSaid').textContent, 'That sign-in was not started here.'); assert.equal(S.drawn, undefined); assert.ok(byId('googleBox').shown); } },
    { name: 'done', poll: { signed_in: true, done: true }, check: () => assert.deepEqual(S.drawn, { signed_in: true, done: true }) },
    { name: 'a refused poll', poll: new Error('That sign-in has expired. Start it again.'), check: () => assert.equal(byId('googleSaid').textContent, 'That sign-in has expired. Start it again.') },
  ];
  for (const c of cases) {
    reset();
    delete S.drawn;
    answers = { 'google-start': { started: true, opened: true, url: 'x' }, 'google-poll': c.poll };
    await G.googleGo();
    await tick();
    c.check();
    assert.equal(intervals.size, 0, c.name + ': the poll stopped');
    assert.equal(G.googleWaiting, false, c.name);
  }
});

test('attaching without a stated lifetime gives up after ten and a half minutes', async () => {
  reset();
  S.account = { signed_in: true, account: { has_password: false, google: false } };
  answers = { 'google-start': (b) => { assert.equal(b.join, true); assert.equal(b.password, ''); return { started: true, opened: true, url: 'u' }; }, 'google-poll': { waiting: true } };
  G.googleLinkPressed();
  await new Promise((r) => setImmediate(r));
  assert.equal(byId('googleState').textContent, 'Finish it in the browser');
  while (clock < 630000) await tick();
  assert.equal(sent.includes('google-cancel'), false, 'still within the time at 10 min 30 s');
  await tick();
  assert.equal(sent.filter((d) => d === 'google-cancel').length, 1);
  assert.equal(byId('googleState').textContent, 'Not attached');
  assert.equal(intervals.size, 0);
});

test('closing every window while waiting sends one cancel and leaves no timer', async () => {
  reset();
  answers = { 'google-start': { started: true, opened: true, url: 'u' }, 'google-poll': { waiting: true } };
  await G.googleGo();
  await tick();
  closeModals();
  closeModals();
  await new Promise((r) => setImmediate(r));
  assert.equal(sent.filter((d) => d === 'google-cancel').length, 1);
  assert.equal(intervals.size, 0);
  assert.equal(G.googleWaiting, false);
  assert.ok(byId('googleBox').shown);
});

test('readiness draws the box and the row; a failure counts as not ready', async () => {
  reset();
  S.account = { signed_in: true, account: { google: true, email: 'me@x.test' } };
  answers = { 'google-ready': { ready: true } };
  await G.googleOffer();
  assert.equal(S.googleReady, true);
  assert.ok(byId('googleBox').shown && byId('googleRow').shown);
  assert.equal(byId('googleState').textContent, 'me@x.test');
  assert.equal(byId('googleLink').textContent, 'Remove');
  answers = { 'google-ready': new Error('500 boom') };
  await G.googleOffer();
  assert.equal(S.googleReady, false);
  assert.ok(!byId('googleBox').shown && !byId('googleRow').shown);
});

test('the web version opens only a sign-in address of the sales server or this machine', () => {
  const cases = [
    ['https://account.pelorin.app/v1/account/google/go?ref=1', true],
    ['https://pelorin.app/v1/account/google/x', true],
    ['http://127.0.0.1:8777/v1/account/google/x', true],
    ['http://account.pelorin.app/v1/account/google/x', false],
    ['https://user:pw@account.pelorin.app/v1/account/google/x', false],
    ['https://account.pelorin.app/v1/account/other', false],
    ['https://evil.test/v1/account/google/x', false],
    ['not an address', false],
  ];
  for (const [url, ok] of cases) assert.equal(G.googleAddress(url), ok, url);
});

test('a fresh Google sign-in polls for ten minutes at most and says when it is done', async () => {
  for (const [name, poll, want] of [
    ['still waiting after ten minutes', { waiting: true }, ''],
    ['done', { signed_in: true, done: true }, 'Signed in with Google again. Do it now, within ten minutes.'],
    ['a problem', { waiting: false, problem: 'That sign-in was not started here.' }, 'That sign-in was not started here.'],
  ]) {
    reset();
    S.googleReady = true;
    const box = new El('againBox');
    let press = null;
    const made = [];
    globalThis.document.createElement = () => { const e = new El(''); made.push(e); return e; };
    answers = { 'google-start': (b) => { assert.equal(b.again, true); return { started: true, opened: true, url: 'u' }; }, 'google-poll': poll };
    G.offerGoogleAgain(box);
    press = made.find((e) => e.on.click).on.click;
    press();
    await new Promise((r) => setImmediate(r));
    assert.equal(box.textContent, 'Finish signing in with Google in your browser. This window carries on when you have.', name);
    while (intervals.size && clock <= G.AGAIN_FOR + G.POLL_EVERY) await tick();
    assert.equal(box.textContent, want, name);
    assert.equal(intervals.size, 0, name + ': no timer left');
    assert.equal(sent.includes('google-cancel'), false, name + ': nothing is cancelled');
  }
  globalThis.document.createElement = () => new El('');
});
