// The journal worker's cut of the answer into pieces of rows, against JSON.parse of the whole.
import test from 'node:test';
import assert from 'node:assert/strict';

globalThis.self ??= { addEventListener() {}, postMessage() {}, location: { href: 'http://127.0.0.1/' } };
const { cutRows } = await import('../../web/journal-worker.js');

const row = (i) => ({ symbol: 'EURUSD', side: i % 2 ? 1 : -1, ticket: i, tag: i % 3 ? '' : 'a "quoted" tag, with } and ] and \\', note: i % 4 ? null : 'ن ✎ 😀', profit: -1.5e-7 * i });
const rows = (n) => Array.from({ length: n }, (_, i) => row(i));

test('the answer is cut into pieces of whole rows, and its other members are read', () => {
  const cases = [
    { name: 'the server\'s spacing', text: (n) => '{"trades": [' + rows(n).map((r) => JSON.stringify(r)).join(', ') + '], "sessions": 3, "unreadable": 1, "left": 2}', n: 7 },
    { name: 'compact', text: (n) => JSON.stringify({ trades: rows(n), sessions: 3, unreadable: 1, left: 2 }), n: 7 },
    { name: 'a whole number of pieces', text: (n) => JSON.stringify({ trades: rows(n), sessions: 3, unreadable: 1, left: 2 }), n: 6 },
    { name: 'no rows', text: () => '{"trades": [], "sessions": 3, "unreadable": 1, "left": 2}', n: 0 },
    { name: 'rows only', text: (n) => JSON.stringify({ trades: rows(n) }), n: 4 },
  ];
  for (const c of cases) {
    const text = c.text(c.n);
    const cut = cutRows(text, 3);
    assert.ok(cut, c.name);
    const whole = JSON.parse(text);
    assert.deepEqual(cut.pieces.map((p) => JSON.parse(p).length), Array.from({ length: Math.ceil(c.n / 3) }, (_, k) => Math.min(3, c.n - 3 * k)), c.name);
    assert.deepEqual(cut.pieces.flatMap((p) => JSON.parse(p)), whole.trades, c.name);
    const { trades, ...rest } = whole;
    assert.deepEqual(cut.rest, rest, c.name);
  }
});

test('an answer of another shape is left to be read whole', () => {
  for (const text of ['{"sessions": 1, "trades": []}', '{"trades": [1, 2]}', '{"trades": ["a"]}', '{"trades": [{"a": 1}', '{"trades": [{"a": 1}] "x"', '[]', '']) {
    assert.equal(cutRows(text, 3), null, text);
  }
});
