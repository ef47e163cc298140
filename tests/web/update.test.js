import test, { mock } from 'node:test';
import assert from 'node:assert/strict';

// A small stand-in for the page's elements: what the update script reads and writes of them.
function element(id) {
  const e = {
    id, textContent: '', title: '', innerHTML: '', disabled: false, dataset: {}, style: {}, listeners: {},
    className: '',
    addEventListener(type, f) { (this.listeners[type] ||= []).push(f); },
    querySelector(sel) { return sel === 'i' ? (this.fill ||= element('fill')) : doc.getElementById(sel.replace('#', '')); },
    insertAdjacentHTML() {},
    setAttribute(k, v) { this[k] = v; },
    getAttribute(k) { return this[k]; },
    removeAttribute(k) { delete this[k]; },
    matches() { return false; },
    querySelectorAll() { return []; },
  };
  e.classList = {
    _list: () => e.className.split(/\s+/).filter(Boolean),
    add(...c) { e.className = [...new Set([...this._list(), ...c])].join(' '); },
    remove(...c) { e.className = this._list().filter((x) => !c.includes(x)).join(' '); },
    toggle(c, on) { if (on ?? !this.contains(c)) this.add(c); else this.remove(c); },
    contains(c) { return this._list().includes(c); },
  };
  return e;
}
const els = new Map();
const doc = {
  title: '',
  getElementById(id) { if (!els.has(id)) els.set(id, element(id)); return els.get(id); },
  querySelectorAll() { return []; },
};
doc.documentElement = element('html');
doc.body = element('body');
globalThis.document = doc;
doc.getElementById('btnUpdate').classList.add('hidden');
doc.getElementById('update').classList.add('hidden');

const { api } = await import('../../web/data.js');
const { S } = await import('../../web/state.js');
const i18n = await import('../../web/i18n.js');
const update = await import('../../web/update.js');
const $ = (id) => doc.getElementById(id);
const flush = async () => { for (let i = 0; i < 20; i++) await Promise.resolve(); };

test('the three question forms', async (t) => {
  const asked = [];
  const real = globalThis.fetch;
  globalThis.fetch = async (url) => { asked.push(String(url)); return { status: 200, json: async () => ({ ok: true }) }; };
  t.after(() => { globalThis.fetch = real; });
  await update.askAboutUpdate(true, false);
  await update.askAboutUpdate(false, true);
  await update.askAboutUpdate(false, false);
  await update.askAboutUpdate(true, true);
  assert.deepEqual(asked.map((u) => u.replace(/^.*\/api\/update/, '')), ['?force=1', '?startup=1', '', '?force=1']);
});

test('a question unanswered in 45 s gives way, and its late answer is dropped', async (t) => {
  mock.timers.enable({ apis: ['setTimeout'] });
  t.after(() => mock.timers.reset());
  S.version = '1.1.125';
  S.update = { ok: true, version: '1.2.0', newer: true, current: '1.1.125' };
  let answer;
  api.update = () => new Promise((r) => { answer = r; });
  const asked = update.askAboutUpdate(false, false);
  mock.timers.tick(44999);
  await flush();
  let settled = false;
  asked.then(() => { settled = true; });
  await flush();
  assert.equal(settled, false);
  mock.timers.tick(1);
  const got = await asked;
  assert.equal(got.not_now, true);
  assert.equal(got.version, '1.2.0');
  assert.equal(S.update.not_now, undefined, 'the kept answer is not changed');
  assert.match($('verSay').textContent, /1\.2\.0.* is out/);
  assert.equal($('verSay').title, update.NOT_NOW);
  answer({ ok: true, version: '9.9.9', newer: true });
  await flush();
  assert.equal(S.update.version, '1.2.0', 'the late answer is ignored');

  S.update = null;
  api.update = () => new Promise(() => {});
  const none = update.askAboutUpdate(false, false);
  mock.timers.tick(45000);
  assert.deepEqual(await none, { ok: false, newer: false, current: '1.1.125', not_now: true, problem: 'did not answer in time' });
  assert.equal($('verSay').textContent, 'Could not ask');
});

test('answers drawn on the row and the button', async () => {
  S.version = '1.1.125';
  const cases = [
    ['newer, asked now', { ok: true, newer: true, version: '1.2.0', current: '1.1.125' }, 'good', '\u20661.2.0\u2069 is out', '', false],
    ['newer, early', { ok: true, newer: true, version: '1.2.1', channel: 'early', current: '1.1.125' }, 'good', '\u20661.2.1\u2069 is out, early', '', false],
    ['latest with a problem', { ok: true, newer: false, version: '1.1.125', current: '1.1.125', problem: 'ir: did not answer' }, 'quiet', 'Latest', 'the server in Iran: did not answer', true],
    ['reached nothing', { ok: false, newer: false, current: '1.1.125', problem: 'no mirror is set' }, 'warn', 'Could not ask', 'no mirror is set', true],
    ['an error answer', { error: 'x' }, '', '', '', true],
  ];
  for (const [name, answer, cls, text, title, hidden] of cases) {
    $('btnUpdate').classList.add('hidden');
    api.update = async () => answer;
    await update.askAboutUpdate(false, false);
    assert.equal($('verSay').className, cls, name);
    assert.equal($('verSay').textContent, text, name);
    assert.equal($('verSay').title, title, name);
    assert.equal($('btnUpdate').classList.contains('hidden'), hidden, name);
    assert.equal($('verState').textContent, '1.1.125', name);
  }
  assert.equal($('btnUpdate').dataset.version, '1.2.1');
  // No connection: nothing changes.
  api.update = async () => { throw new Error('offline'); };
  assert.equal(await update.askAboutUpdate(false, false), null);
  assert.deepEqual(S.update, { error: 'x' });
});

test('whyNot names servers and reasons, never addresses', () => {
  const cases = [
    ['ir: did not answer', 'the server in Iran: did not answer'],
    ['world update-early.json: not there; ir update.json: refused (HTTP 451)', 'the server abroad: not there; the server in Iran: refused'],
    ['typed update.json: giving up on https://x.example/update.json: boom', 'a server: it did not work'],
    ['mirror: the secure connection did not verify', 'a server: the secure connection did not verify'],
    ['no mirror is set', 'no mirror is set'],
    [' ; ;did not answer in time', 'it did not work'],
    ['', ''],
  ];
  for (const [problem, said] of cases) assert.equal(update.whyNot(problem), said, problem);
  i18n.setLanguage('fa');
  try {
    assert.equal(update.whyNot('ir: did not answer; world: not there'), 'سرور داخل ایران: جواب نداد؛ سرور خارج: اونجا نیست');
  } finally {
    i18n.setLanguage('en');
  }
});

test('progress in megabytes', () => {
  update.showProgress({ done: 1500000, total: 3000000 });
  assert.equal($('upSay').textContent, '1.5 of 3.0 MB');
  assert.equal($('upBar').querySelector('i').style.width, '50%');
  update.showProgress({ done: 2500000, total: 0 });
  assert.equal($('upSay').textContent, '2.5 MB');
});

test('the watch polls every 700 ms and stops once the window is closed', async (t) => {
  mock.timers.enable({ apis: ['setTimeout'] });
  t.after(() => mock.timers.reset());
  $('update').classList.remove('hidden');
  let polls = 0;
  api.updateJob = async () => { polls++; return { done: polls * 1e6, total: 5e6, finished: false }; };
  const watching = update.watchDownload({ done: 0, total: 5e6 });
  for (let i = 0; i < 3; i++) { mock.timers.tick(700); await flush(); }
  assert.equal(polls, 3);
  assert.equal($('upSay').textContent, '3.0 of 5.0 MB');
  $('update').classList.add('hidden');
  mock.timers.tick(700);
  await flush();
  await watching;
  assert.equal(polls, 3);
  // A finished failure says the job's own sentence.
  $('update').classList.remove('hidden');
  api.updateJob = async () => ({ done: 1, total: 5, finished: true, failed: ['x'], message: 'The file that arrived is not the one that was published, so it was not started.' });
  const second = update.watchDownload({ done: 0, total: 5 });
  mock.timers.tick(700);
  await second;
  assert.equal($('upSay').textContent, 'The file that arrived is not the one that was published, so it was not started.');
  assert.ok($('upSay').classList.contains('warn'));
});

test('download and install: a good run hands over, a newer attempt or Not now does not', async (t) => {
  mock.timers.enable({ apis: ['setTimeout'] });
  t.after(() => mock.timers.reset());
  $('update').classList.remove('hidden');
  let runs = 0;
  api.updateFetch = async () => ({ done: 0, total: 10, finished: false });
  api.updateJob = async () => ({ done: 10, total: 10, finished: true, failed: [] });
  api.updateRun = async () => { runs++; return { started: true }; };
  const going = update.fetchUpdate();
  await flush();
  mock.timers.tick(700);
  await going;
  assert.equal(runs, 1);
  assert.equal($('upSay').textContent, 'The installer is open. This window closes when it takes over.');

  // "Not now" while it downloads: the download finishes, the installer is not started.
  let finish;
  api.updateJob = () => new Promise((r) => { finish = r; });
  const later = update.fetchUpdate();
  await flush();
  mock.timers.tick(700);
  await flush();
  update.notNow();
  finish({ done: 10, total: 10, finished: true, failed: [] });
  await later;
  assert.equal(runs, 1);
  assert.equal($('upGet').disabled, false);

  // A refusal to start is told with the fix, and the button comes back.
  $('update').classList.remove('hidden');
  api.updateFetch = async () => ({ started: false, problem: 'This release has no installer to fetch just now. Try again later.', finished: true });
  await update.fetchUpdate();
  assert.equal($('upSay').textContent, 'This release has no installer to fetch just now. Try again later. Nothing has been changed. You can press it again.');
  assert.equal($('upGet').disabled, false);
  api.updateFetch = async () => { throw Object.assign(new Error('400 {"error": "nothing newer than this copy is offered just now"}'), { status: 400 }); };
  await update.fetchUpdate();
  assert.equal($('upSay').textContent, 'nothing newer than this copy is offered just now Nothing has been changed. You can press it again.');
  api.updateFetch = async () => { throw new TypeError('Failed to fetch'); };
  await update.fetchUpdate();
  assert.match($('upSay').textContent, /^That did not go through/);
  api.updateFetch = async () => ({ done: 10, total: 10, finished: true, failed: [] });
  api.updateRun = async () => ({ started: false, problem: 'busy' });
  await update.fetchUpdate();
  assert.match($('upSay').textContent, /^A download is still running/);
});

test('the window opens on what the answer says', async () => {
  S.version = '1.1.125';
  api.update = async () => ({ ok: true, newer: true, version: '1.2.0', current: '1.1.125', url: '', installer_bytes: 25500000, notes: 'Fixes', notes_fa: 'رفع‌ها', job: { finished: true }, ready: true });
  await update.openUpdateWindow();
  assert.equal($('update').classList.contains('hidden'), false);
  assert.ok($('upGet').classList.contains('hidden'), 'nothing to fetch: no button');
  assert.match($('upWhat').innerHTML, /You have <b data-raw>\u20661\.1\.125\u2069<\/b>\. The newest is <b data-raw>\u20661\.2\.0\u2069<\/b> — 25\.5 MB\./);
  assert.equal($('upSay').textContent, update.READY);
  assert.equal($('upNotes').textContent, 'Fixes');
});

test('the web deployment looks for a newer copy every ten minutes and offers a reload once', async (t) => {
  const made = [];
  doc.createElement = (tag) => {
    const e = element('made-' + tag);
    const parts = {};
    e.querySelector = (sel) => (parts[sel] ||= element(sel));
    e.remove = () => { e.removed = true; };
    made.push(e);
    return e;
  };
  doc.body.appendChild = (e) => { e.shownOnPage = true; };
  t.after(() => { delete doc.createElement; delete doc.body.appendChild; });
  let round = null, every = 0;
  update.watchDeploy({ setTimer: (fn, ms) => { round = fn; every = ms; return 7; } });
  assert.equal(every, 10 * 60 * 1000);
  update.showVersionEverywhere('1.1.125');
  update.keepBootBuild('b1');
  const asked = [];
  let cfg = { version: '1.1.125', build: 'b1' };
  api.configFresh = async () => { asked.push(cfg); return cfg; };
  const rounds = [
    ['the same copy', { version: '1.1.125', build: 'b1' }, 0],
    ['an unreadable configuration', null, 0],
    ['a new build of the same version', { version: '1.1.125', build: 'b2' }, 1],
    ['yet another version after the offer', { version: '1.3.0', build: 'b3' }, 1],
  ];
  for (const [name, next, banners] of rounds) {
    if (next) cfg = next;
    else api.configFresh = async () => { asked.push('failed'); throw new Error('offline'); };
    round();
    await flush();
    if (!next) api.configFresh = async () => { asked.push(cfg); return cfg; };
    assert.equal(made.filter((e) => e.shownOnPage).length, banners, name);
  }
  assert.equal(asked.length, 4, 'one look a round');
  const bar = made[0];
  assert.match(bar.innerHTML, /A new version of Pelorin is out\. Reload the page to use it\./);
  assert.match(bar.innerHTML, />Reload<\/button>.*>Later<\/button>/);
  bar.querySelector('[data-do="later"]').listeners.click[0]();
  assert.equal(bar.removed, true, 'Later takes the banner away, and no other comes');
  cfg = { version: '2.0.0' };
  round();
  await flush();
  assert.equal(made.length, 1);
});
