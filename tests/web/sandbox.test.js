// The page's side of the sandbox against a fake worker: the policy check, the cleaning filter,
// the chart's bar resends and queue, the time limit and the stray count.
import test, { mock } from 'node:test';
import assert from 'node:assert/strict';

const POLICY = "default-src 'none'; script-src 'self'; connect-src 'none'; worker-src 'none'";
let policy = POLICY;
let tickets = 0;
globalThis.location = { href: 'http://127.0.0.1:5000/' };
globalThis.fetch = async (url, options = {}) => {
  if (String(url).endsWith('/sandbox-worker.js'))
    return { ok: true, status: 200, headers: { get: () => policy }, text: async () => '' };
  if (String(url).endsWith('/api/indicators') && options.method === 'POST') {
    tickets++;
    return { ok: true, status: 200, json: async () => ({ url: '/sandboxed/t' + tickets + '.js' }), text: async () => '' };
  }
  return { ok: false, status: 404, text: async () => '', json: async () => ({}) };
};

// Answers as the real worker does, unless a test sets `answer` to do something else.
const workers = [];
class FakeWorker {
  constructor(url, options) {
    this.url = url;
    this.options = options;
    this.sent = [];
    this.ended = false;
    this.listeners = { message: [], error: [] };
    this.answer = null;
    workers.push(this);
  }
  addEventListener(kind, fn) { this.listeners[kind].push(fn); }
  terminate() { this.ended = true; }
  say(data) { for (const fn of this.listeners.message) fn({ data }); }
  postMessage(m, moved = []) {
    // what is moved is the worker's from here on, as a browser does it
    if (moved.length) m = structuredClone(m, { transfer: moved });
    this.sent.push(m);
    this.moved = moved;
    if (this.hold) return;
    queueMicrotask(() => {
      if (this.answer) return this.answer(m);
      if (m.op === 'load') this.say({ id: m.id, ok: true, out: { indicators: { mine: { label: 'Mine', hasBuild: true } }, strategy: null } });
      else this.say({ id: m.id, ok: true, out: { lines: [{ values: [m.rows ? m.rows.length : 0], colour: 'teal' }] } });
    });
  }
}
globalThis.Worker = FakeWorker;

const sb = await import('../../web/sandbox.js');
const bars = (n) => Array.from({ length: n }, (_, i) => ({ t: i * 60, o: 1, h: 2, l: 0, c: 1, v: 0, sp: 0 }));
const last = () => workers[workers.length - 1];

test('names, labels and settings', () => {
  for (const [k, good] of [['a', true], ['_x-1', true], ['-x', false], ['a'.repeat(64), true], ['a'.repeat(65), false],
    ['__proto__', false], ['constructor', false], ['', false], [5, false], ['a b', false]]) assert.equal(sb.goodName(k), good, String(k));
  assert.equal(sb.labelOf('', 'key'), 'key');
  assert.equal(sb.labelOf('Label', 'key'), 'Label');
  const params = Array.from({ length: 70 }, (_, i) => ({ key: 'k' + i }));
  params[1] = { label: 'no key' };
  params[2] = { key: 'constructor' };
  params[69] = { key: 'late' };
  const s = sb.settingsOf(params);
  assert.equal(s.length, 62, 'the first 64 only, two of them dropped');
  assert.deepEqual(s[0], { key: 'k0', label: 'k0' });
  assert.deepEqual(sb.settingsOf('x'), []);
});

test('the cleaning filter', () => {
  const out = sb.clean({
    lines: Array.from({ length: 3 }, () => ({ values: [1, null, undefined], colour: 'url(x)' })),
    label: '<b>' + 'x'.repeat(3000),
    colour: ' #ABCDEF ', fill: 'teal', colours: ['red', 'url(x)', 5], background: ['#fff', null, 'x(1)'],
    ['__proto__']: { bad: 1 }, ['k'.repeat(65)]: 1, when: new Date(), fn: () => 1, deep: [[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]],
  });
  assert.equal(out.label, 'b' + 'x'.repeat(499), 'markup characters gone, 500 kept');
  assert.equal(out.colour, '#ABCDEF');
  assert.equal(out.fill, 'teal');
  assert.deepEqual(out.colours, ['red']);
  assert.deepEqual(out.background, ['#fff', null, null]);
  assert.equal('colour' in out.lines[0], false, 'url(x) is no colour');
  assert.deepEqual(out.lines[0].values, [1, null, undefined]);
  assert.deepEqual(Object.keys(out).sort(), ['background', 'colour', 'colours', 'deep', 'fill', 'label', 'lines']);
  let depth = 0;
  for (let d = out.deep; Array.isArray(d); d = d[0]) depth++;
  assert.ok(depth <= 16, 'nesting past 16 levels is dropped');
  assert.equal(sb.clean('constructor'), '');
  assert.throws(() => sb.clean(new Array(25000000).fill(0)), { message: sb.TOO_BIG });
});

test('a worker served without the policy is never made, and the next start checks again', async () => {
  policy = "default-src 'none'";
  const before = workers.length;
  await assert.rejects(sb.open('a.js', 'chart'), { message: sb.UNSEALED });
  assert.equal(workers.length, before);
  policy = POLICY;
  const offer = await sb.open('a.js', 'chart');
  assert.deepEqual(offer, { indicators: { mine: { label: 'Mine', hasBuild: true } }, strategy: null });
  assert.equal(last().options.type, 'module');
  assert.equal(last().options.name, 'sandbox chart');
  assert.equal(last().sent[0].url, 'http://127.0.0.1:5000/sandboxed/t' + tickets + '.js');
  assert.equal(last().ended, true, 'open stops the worker after reading');
});

test('the chart sends only the bars from the last shared one, and a fresh list whole', async () => {
  const list = bars(10);
  const first = await sb.build('b.js', 'chart', 'mine', list, { n: 1 }, { point: 0.01, slot: 's1' });
  assert.deepEqual(first.lines[0].values, [10]);
  const w = last();
  const grown = [...list, { t: 600, o: 1, h: 1, l: 1, c: 1, v: 0, sp: 0 }];
  await sb.build('b.js', 'chart', 'mine', grown, { n: 1 }, { point: 0.01, slot: 's1' });
  const req = w.sent[w.sent.length - 1];
  assert.equal(req.from, 9);
  assert.equal(req.rows.length, 2);
  assert.deepEqual(req.env, { point: 0.01 });
  await sb.build('b.js', 'chart', 'mine', bars(5), {}, { point: NaN, slot: 's1' });
  const fresh = w.sent[w.sent.length - 1];
  assert.equal(fresh.from, 0);
  assert.equal(fresh.rows.length, 5);
  assert.deepEqual(fresh.env, { point: undefined });
  sb.forget('chart');
});

test('two chart requests waiting on one slot: the older is passed over', async () => {
  await sb.build('c.js', 'chart', 'mine', bars(3), {}, { slot: 'x' });
  const w = last();
  w.hold = true;
  const running = sb.build('c.js', 'chart', 'mine', bars(4), {}, { slot: 'x' });
  await new Promise((r) => setTimeout(r, 0));
  const older = sb.build('c.js', 'chart', 'mine', bars(5), {}, { slot: 'x' });
  const newer = sb.build('c.js', 'chart', 'mine', bars(6), {}, { slot: 'x' });
  w.hold = false;
  const pending = w.sent[w.sent.length - 1];
  w.say({ id: pending.id, ok: true, out: { lines: [] } });
  await running;
  await assert.rejects(older, { message: sb.PASSED_OVER });
  assert.deepEqual((await newer).lines[0].values, [6]);
  sb.forget('chart');
});

test('the lab sends a bar list once and names it by number after', async () => {
  const rows = bars(8);
  await sb.build('l.js', 'lab', null, rows, {}, {});
  await sb.build('l.js', 'lab', null, rows, { p: 2 }, {});
  const w = last();
  const builds = w.sent.filter((m) => m.op === 'build');
  assert.equal(builds[0].rows.length, 8);
  assert.equal('rows' in builds[1], false);
  assert.equal(builds[1].set, builds[0].set);
  assert.equal(builds[0].kind, null);
  // The worker lost the set: it is sent whole once more.
  w.answer = (m) => {
    w.answer = null;
    w.say({ id: m.id, ok: false, error: sb.LOST });
  };
  await sb.build('l.js', 'lab', null, rows, {}, {});
  assert.equal(w.sent[w.sent.length - 1].rows.length, 8);
  sb.forget('lab');
});

test('the lab\'s bars of the usual shape go as columns, and builds under way at once spread over copies', async () => {
  assert.deepEqual([1, 2, 4, 6, 10, 16].map(sb.copiesFor), [1, 1, 1, 2, 4, sb.MOST_COPIES]);
  const rows = Array.from({ length: 5 }, (_, i) => ({ t: i * 60, o: 10 + i, h: 12 + i, l: 9, c: 11, sp: i % 2 ? 0 : 3, v: NaN }));
  const before = workers.length;
  globalThis.navigator = { hardwareConcurrency: 10 };
  try {
    await sb.build('c.js', 'lab', null, rows, {}, {});
    const first = workers[workers.length - 1].sent.find((m) => m.op === 'build');
    assert.equal('rows' in first, false);
    for (const k of ['t', 'o', 'h', 'l', 'c', 'sp', 'v']) assert.deepEqual([...first.cols[k]], rows.map((r) => r[k]), k);
    // a row of another shape: the list goes as it is
    const odd = [...rows.slice(0, 4), { ...rows[4], extra: 1 }];
    await sb.build('c.js', 'lab', null, odd, {}, {});
    assert.equal(workers.slice(before).filter((w) => w.sent.some((m) => m.op === 'build' && m.rows && m.rows.length === 5)).length, 1);
    // eight at once: every copy is started, each sent the bars once, and every build answered
    const outs = await Promise.all(Array.from({ length: 8 }, (_, k) => sb.build('c.js', 'lab', null, rows, { k }, {})));
    assert.equal(outs.length, 8);
    const mine = workers.slice(before).filter((w) => !w.ended || w.sent.some((m) => m.op === 'build'));
    assert.equal(new Set(mine).size, 4, 'four copies');
    for (const w of mine) assert.ok(w.sent.filter((m) => m.op === 'build' && m.cols).length <= 1, 'the columns once a copy');
  } finally {
    delete globalThis.navigator;
    sb.forget('lab');
  }
});

test('the lab\'s copies started ahead while it is open are all its builds use, kept while idle and let go with it', async () => {
  const rows = Array.from({ length: 6 }, (_, i) => ({ t: i * 60, o: 10 + i, h: 12 + i, l: 9, c: 11, sp: 3, v: 1 }));
  const before = workers.length;
  globalThis.navigator = { hardwareConcurrency: 10 };
  try {
    sb.hold('lab', true);
    await sb.warm('h.js', 'lab');
    const copies = workers.slice(before);
    assert.equal(copies.length, 4);
    assert.ok(copies.every((w) => w.sent.length === 1 && w.sent[0].op === 'load'), 'each loaded before any build');
    await Promise.all(Array.from({ length: 8 }, (_, k) => sb.build('h.js', 'lab', null, rows, { k }, {})));
    assert.equal(workers.length, before + 4, 'no copy started by the builds');
    // each copy has its own columns: the page's stay whole after the first are moved
    const given = copies.map((w) => w.sent.find((m) => m.op === 'build' && m.cols)).filter(Boolean);
    assert.equal(given.length, 4);
    for (const sent of given) assert.deepEqual([...sent.cols.o], rows.map((r) => r.o));
    mock.timers.enable({ apis: ['setTimeout'] });
    try {
      mock.timers.tick(sb.IDLE * 2);
      assert.ok(copies.every((w) => !w.ended), 'held while idle');
      sb.hold('lab', false);
      mock.timers.tick(sb.IDLE);
      assert.ok(copies.every((w) => w.ended), 'let go, stopped once idle');
    } finally {
      mock.timers.reset();
    }
  } finally {
    sb.hold('lab', false);
    delete globalThis.navigator;
    sb.forget('lab');
  }
});

test('columns kept beside the rows go in place of ones made from them: the spare moved once, copies after', async () => {
  const rows = Array.from({ length: 6 }, (_, i) => ({ t: i * 60, o: 10 + i, h: 12 + i, l: 9, c: 11, sp: 3, v: 1 }));
  const col = (k) => Float64Array.from(rows, (r) => r[k]);
  const kept = Object.fromEntries(['t', 'o', 'h', 'l', 'c', 'sp', 'v'].map((k) => [k, col(k)]));
  const spare = Object.fromEntries(Object.entries(kept).map(([k, a]) => [k, a.slice()]));
  // the kept columns are read, not the rows: a kept column that differs shows which went
  kept.v[0] = 7;
  spare.v[0] = 7;
  sb.keepColumns(rows, kept, spare);
  try {
    await sb.build('k.js', 'lab', null, rows, {}, {});
    const w = last();
    const first = w.sent.find((m) => m.op === 'build');
    assert.equal(spare.v.length, 0, 'the spare goes, moved');
    assert.deepEqual([...first.cols.v], [7, 1, 1, 1, 1, 1]);
    assert.equal(w.moved.length, 7, 'moved, not copied');
    // the worker lost the set: sent again, a copy of the kept columns, which stay whole
    w.answer = (m) => { w.answer = null; w.say({ id: m.id, ok: false, error: sb.LOST }); };
    await sb.build('k.js', 'lab', null, rows, {}, {});
    const again = w.sent.filter((m) => m.op === 'build' && m.cols).pop();
    assert.notEqual(again.cols.v, kept.v);
    assert.deepEqual([...again.cols.v], [7, 1, 1, 1, 1, 1]);
    assert.equal(kept.v.length, 6);
    // columns of another length are not kept
    const other = rows.slice(0, 5);
    sb.keepColumns(other, kept);
    await sb.build('k.js', 'lab', null, other, {}, {});
    assert.deepEqual([...last().sent.filter((m) => m.op === 'build').pop().cols.v], [1, 1, 1, 1, 1]);
  } finally {
    sb.forget('lab');
  }
});

test('a refusal is cleaned, a stray flood and a hang stop the worker', async () => {
  await sb.build('d.js', 'lab', 'mine', bars(2), {}, {});
  const w = last();
  w.answer = (m) => w.say({ id: m.id, ok: false, error: '<i>broken</i>' });
  await assert.rejects(sb.build('d.js', 'lab', 'mine', bars(2), {}, {}), { message: 'ibroken/i' });
  w.answer = (m) => w.say({ id: m.id, ok: false });
  await assert.rejects(sb.build('d.js', 'lab', 'mine', bars(2), {}, {}), { message: 'it failed' });

  w.hold = true;
  const waiting = sb.build('d.js', 'lab', 'mine', bars(2), {}, {});
  await new Promise((r) => setTimeout(r, 0));
  for (let i = 0; i < 21; i++) w.say({ id: 9999, ok: true });
  await assert.rejects(waiting, { message: 'the file sent what it was not asked for' });
  assert.equal(w.ended, true);
  sb.forget('lab');

  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    const before = workers.length;
    const hung = sb.build('e.js', 'lab', 'mine', bars(2), {}, {});
    for (let i = 0; i < 50 && !(workers.length > before && last().sent.some((m) => m.op === 'build')); i++) await new Promise((r) => setImmediate(r));
    await hung;
    last().hold = true;
    const h = last();
    const second = sb.build('e.js', 'lab', 'mine', bars(3), {}, {});
    for (let i = 0; i < 10; i++) await new Promise((r) => setImmediate(r));
    mock.timers.tick(sb.TOO_LONG);
    await assert.rejects(second, { message: 'It took too long and was stopped.' });
    assert.equal(h.ended, true);
  } finally {
    mock.timers.reset();
    sb.forget('lab');
  }
});
