// The person's own files read into the catalogue, against a fake folder and a fake worker.
import test from 'node:test';
import assert from 'node:assert/strict';

const POLICY = "default-src 'none'; worker-src 'none'";
let folder = { files: [], unreadable: [] };
let offers = {}; // file -> the load answer, or an error text
const tickets = new Map();
globalThis.location = { href: 'http://127.0.0.1:5000/' };
globalThis.fetch = async (url, options = {}) => {
  const u = String(url);
  const ok = (body) => ({ ok: true, status: 200, headers: { get: () => POLICY }, json: async () => body, text: async () => JSON.stringify(body) });
  if (u.endsWith('/sandbox-worker.js')) return ok({});
  if (u.endsWith('/api/indicators') && options.method === 'POST') {
    const url = '/sandboxed/t' + tickets.size + '.js';
    tickets.set('http://127.0.0.1:5000' + url, JSON.parse(options.body).sandbox);
    return ok({ url });
  }
  if (u.endsWith('/api/indicators')) return ok(folder);
  return { ok: false, status: 404, text: async () => '', json: async () => ({}) };
};
const built = [];
globalThis.Worker = class {
  constructor() { this.on = []; }
  addEventListener(kind, fn) { if (kind === 'message') this.on.push(fn); }
  terminate() {}
  postMessage(m) {
    queueMicrotask(() => {
      let data;
      if (m.op === 'load') {
        this.file = tickets.get(m.url);
        const offer = offers[this.file];
        data = typeof offer === 'string' ? { id: m.id, ok: false, error: offer } : { id: m.id, ok: true, out: offer };
      } else {
        built.push({ file: this.file, kind: m.kind, params: m.params });
        data = m.kind === 'broken' ? { id: m.id, ok: false, error: 'it broke' } : { id: m.id, ok: true, out: { lines: [{ values: m.rows.map(() => 1) }] } };
      }
      for (const fn of this.on) fn({ data });
    });
  }
};

const { S, chart } = await import('../../web/state.js');
const { CATALOGUE } = await import('../../web/indicators.js');
const ui = await import('../../web/indicatorui.js');
const rsiBuiltIn = CATALOGUE.rsi;
const kind = (label, extra = {}) => ({ label, hasBuild: true, params: [{ key: 'n', label: 'N', value: 3, min: 1, max: 9 }], ...extra });

test('files load in order, the later kind wins, and a fault stops only the rest of its file', async () => {
  folder = { files: [{ file: 'a.js' }, { file: 'b.js' }, { file: 'c.js' }, { file: 'd.js' }], unreadable: ['my(1).js'] };
  offers = {
    'a.js': { indicators: { trend_x: kind('A trend'), rsi: kind('My RSI') } },
    'b.js': { indicators: { trend_x: kind('B trend'), good: kind(''), nobuild: kind('x', { hasBuild: false }), after: kind('never') } },
    'c.js': { indicators: null },
    'd.js': 'Unexpected token',
  };
  S.indicatorsWaiting = [{ kind: 'good', params: { n: 50 }, colour: 'url(x)', width: 2, styles: null }, { kind: 'later', params: {} }];
  chart.indicators = [];
  await ui.loadCustomIndicators();
  assert.equal(CATALOGUE.trend_x.label, 'B trend');
  assert.equal(CATALOGUE.trend_x.file, 'b.js');
  assert.equal(CATALOGUE.trend_x.sandboxed, true);
  assert.equal(CATALOGUE.good.label, 'good', 'a kind without a label is labelled by its key');
  assert.equal(CATALOGUE.rsi.label, 'My RSI', 'a kind of the person replaces the built-in');
  assert.equal(CATALOGUE.after, undefined);
  assert.deepEqual([...S.customKinds].sort(), ['good', 'rsi', 'trend_x']);
  assert.deepEqual(S.customErrors, [
    { file: 'my(1).js', error: ui.UNREADABLE_NAME },
    { file: 'b.js', error: '"nobuild" has no build function' },
    { file: 'c.js', error: 'no INDICATORS export' },
    { file: 'd.js', error: 'Unexpected token' },
  ]);
  assert.equal(chart.indicators.length, 1, 'the waiting row whose kind came is placed');
  assert.deepEqual(chart.indicators[0].params, { n: 9 });
  assert.equal(chart.indicators[0].colour, null);
  assert.deepEqual(S.indicatorsWaiting.map((r) => r.kind), ['later']);

  const bars = [{ t: 0, o: 1, h: 1, l: 1, c: 1, v: 0, sp: 0 }];
  const out = await CATALOGUE.good.build(bars, { n: 2 }, { slot: chart.indicators[0] });
  assert.deepEqual(out.lines[0].values, [1]);
  assert.deepEqual(built[built.length - 1], { file: 'b.js', kind: 'good', params: { n: 2 } });
});

test('reading again without a file brings back what it replaced, and placed indicators follow', async () => {
  chart.indicators.push({ kind: 'rsi', def: CATALOGUE.rsi, params: { n: 4 }, _key: 'k', _answer: {} });
  folder = { files: [{ file: 'a.js' }], unreadable: [] };
  offers = { 'a.js': { indicators: { trend_x: kind('A trend') } } };
  await ui.loadCustomIndicators();
  assert.equal(CATALOGUE.trend_x.label, 'A trend');
  assert.equal(CATALOGUE.rsi, rsiBuiltIn);
  assert.equal(CATALOGUE.good, undefined);
  const placed = chart.indicators.find((i) => i.kind === 'rsi');
  assert.equal(placed.def, rsiBuiltIn);
  assert.equal(placed._answer, null, 'its cached drawing is dropped');
  assert.deepEqual(S.customErrors, []);
});

test('a failing build is told once until it changes, and still fails for the chart', async () => {
  folder = { files: [{ file: 'e.js' }], unreadable: [] };
  offers = { 'e.js': { indicators: { broken: kind('Broken') } } };
  await ui.loadCustomIndicators();
  const bars = [{ t: 0, o: 1, h: 1, l: 1, c: 1, v: 0, sp: 0 }];
  await assert.rejects(CATALOGUE.broken.build(bars, {}, { slot: 'x' }), { message: 'it broke' });
  await assert.rejects(CATALOGUE.broken.build(bars, {}, { slot: 'x' }), { message: 'it broke' });
});

test('reading the folder again: an indicator whose kind went waits for it, and comes back with its settings', async () => {
  folder = { files: [{ file: 'f.js' }], unreadable: [] };
  offers = { 'f.js': { indicators: { own_line: kind('Own line') } } };
  await ui.readAgain();
  chart.indicators = [{ kind: 'own_line', def: CATALOGUE.own_line, params: { n: 5 }, colour: '#e04f5f', width: 2, styles: null }, { kind: 'sma', def: CATALOGUE.sma, params: { period: 20 } }];
  S.indicatorsWaiting = [];
  folder = { files: [], unreadable: [] };
  await ui.readAgain();
  assert.deepEqual(chart.indicators.map((i) => i.kind), ['sma']);
  assert.deepEqual(S.indicatorsWaiting, [{ kind: 'own_line', params: { n: 5 }, colour: '#e04f5f', width: 2, styles: null }]);
  folder = { files: [{ file: 'f.js' }], unreadable: [] };
  await ui.readAgain();
  const back = chart.indicators.find((i) => i.kind === 'own_line');
  assert.equal(back.def, CATALOGUE.own_line);
  assert.deepEqual(back.params, { n: 5 });
  assert.equal(back.colour, '#e04f5f');
  assert.deepEqual(S.indicatorsWaiting, []);
});
