// The blind review's counting, its reading, its kept records and the choice of moments without a trade.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as R from '../../web/review.js';
import * as i18n from '../../web/i18n.js';

const entry = (side, answer, tag = '') => ({ entry: true, side, answer, tag });
const place = (answer) => ({ entry: false, side: null, answer, tag: '' });
const many = (k, make) => Array.from({ length: k }, (_, i) => make(i));

test('counting answers, setups ordered tagged first, then by count, then by tag', () => {
  const r = R.tally([entry('buy', 'buy', 'b'), entry('sell', 'out', 'a'), entry('buy', 'sell', 'a'), entry('buy', 'buy'), place('out'), place('buy'), place('sell'), place('x')]);
  assert.deepEqual(r.entries, { n: 4, m: 2, opposite: 1, out: 1 });
  assert.deepEqual(r.notrade, { n: 4, m: 1, buy: 1, sell: 2 });
  assert.deepEqual(r.all, { n: 8, m: 3 });
  assert.deepEqual(r.setups, [{ tag: 'a', n: 2, m: 0 }, { tag: 'b', n: 1, m: 1 }, { tag: '', n: 1, m: 1 }]);
  assert.deepEqual([R.pct({ n: 3, m: 2 }), R.pct({ n: 0, m: 0 }), R.pct(undefined)], [67, 0, 0]);
  assert.deepEqual([R.sideOf({ side: 1 }), R.sideOf({ side: -1 }), R.same(null, 'out'), R.same({ side: -1 }, 'sell'), R.same({ side: 1 }, 'out')], ['buy', 'sell', true, true, false]);
});

test('readings at their edges', () => {
  const make = (en, em, pn, pm) => R.tally([...many(en, (i) => entry('buy', i < em ? 'buy' : 'sell')), ...many(pn, (i) => place(i < pm ? 'out' : 'buy'))]);
  const cases = [
    ['9 entries, 30 places', make(9, 9, 30, 30), 'few'],
    ['entries 70 %, places 69 %', make(10, 7, 100, 69), 'entries'],
    ['both', make(10, 7, 10, 7), 'both'],
    ['places only', make(10, 6, 10, 7), 'notrade'],
    ['neither', make(10, 6, 10, 6), 'neither'],
  ];
  for (const [name, r, want] of cases) assert.equal(R.reading(r), want, name);
  assert.equal(R.gap(make(10, 7, 100, 69)), 1);
});

test('records are copies; kept records are valid ones in time order; change from the last', () => {
  const r = R.tally([entry('buy', 'buy', 'x')]);
  const rec = R.record(r, { when: 5, symbols: ['EURUSD'], tf: 'H1', wanted: 1, found: 0 });
  r.setups[0].n = 99;
  assert.equal(rec.setups[0].n, 1);
  assert.deepEqual(rec.notrade, { n: 0, m: 0, buy: 0, sell: 0, wanted: 1, found: 0 });
  const a = { when: 30, all: { n: 10, m: 5 }, entries: {}, notrade: {} }, b = { when: 10, all: { n: 10, m: 8 }, entries: {}, notrade: {} };
  const list = R.kept({ k1: a, k2: b, bad: { when: 'x', all: {}, entries: {}, notrade: {} }, gone: { gone: 1, at: 3 }, nul: null });
  assert.deepEqual(list, [b, a]);
  assert.equal(R.change(list, a), -30);
  assert.equal(R.change(list, b), null);
  assert.deepEqual(R.kept(null), []);
});

test('shuffle is a permutation driven by the given random source', () => {
  const seq = [0.1, 0.9, 0.5, 0.3];
  let k = 0;
  const out = R.shuffle([1, 2, 3, 4, 5], () => seq[k++ % seq.length]);
  assert.deepEqual([...out].sort(), [1, 2, 3, 4, 5]);
  assert.notDeepEqual(out, [1, 2, 3, 4, 5]);
});

const H = 3600;
const MON = Date.UTC(2024, 0, 1) / 1000; // a Monday
const hourStart = (t) => Math.floor(t / H) * H;
function rng(seed) { let s = seed; return () => { s = (s * 1103515245 + 12345) % 2147483648; return s / 2147483648; }; }

test('moments without a trade keep clear of held trades, weekends and claimed bars', async () => {
  // entries over four weeks on H1, each 7 minutes into its bar
  const entries = many(12, (i) => ({ openTime: MON + i * 2 * 86400 + 10 * H + 7 * 60, closeTime: MON + i * 2 * 86400 + 11 * H }));
  const held = entries.map((e) => ({ open: e.openTime, close: e.closeTime }));
  const got = await R.noTradeMoments({ entries, held, period: H, start: hourStart, has: async () => true, rand: rng(7), tries: 5000 });
  assert.ok(got.length > 0);
  const bars = new Set();
  for (const t of got) {
    const day = new Date(t * 1000).getUTCDay();
    assert.ok(day !== 0 && day !== 6, 'weekend');
    assert.equal((t - hourStart(t)) / 60, 7, 'minute in bar');
    assert.ok(!bars.has(hourStart(t)), 'one per bar');
    bars.add(hourStart(t));
    for (const h of held) {
      assert.ok(!(t >= h.open && t <= h.close), 'inside a held span');
      assert.ok(R.openSeconds(h.open, t, false) >= 20 * H, 'near a held opening');
    }
  }
  // a weekend between two times does not count as open market, except for markets always open
  const fri = MON + 4 * 86400 + 12 * H, mon = MON + 7 * 86400 + 12 * H;
  assert.equal(R.openSeconds(fri, mon, false), 86400);
  assert.equal(R.openSeconds(fri, mon, true), 3 * 86400);
  // a held trade without a close holds every later moment
  assert.deepEqual(await R.noTradeMoments({ entries, held: [{ open: MON - 86400 * 30 }], period: H, start: hourStart, has: async () => true, rand: rng(3) }), []);
  // no data at a moment: no moment, and it is asked of a claimed bar only once
  const asked = [];
  const none = await R.noTradeMoments({ entries, held: [], period: H, start: hourStart, has: async (t) => { asked.push(t); return false; }, rand: rng(9) });
  assert.deepEqual(none, []);
  assert.equal(new Set(asked.map(hourStart)).size, asked.length);
  assert.deepEqual(await R.noTradeMoments({ entries: [], held: [], period: H, start: hourStart, has: async () => true }), []);
});

test('the review card: few, history, shortfall, and the tag shown as text', () => {
  const r = R.tally([entry('buy', 'buy', '<img src=x onerror=alert(1)>'), place('buy')]);
  r.wanted = 12; r.found = 9;
  const first = R.reviewCardHtml(r, [{ when: 1, all: r.all, entries: r.entries, notrade: r.notrade }], 0, 1);
  assert.equal(first.few, true);
  assert.match(first.html, /Too early to draw a conclusion\./);
  assert.match(first.html, /Only 9 places without a trade could be found, not 12\./);
  assert.match(first.html, /This is your first review/);
  assert.ok(!first.html.includes('<img'));
  assert.ok(first.html.includes('&lt;img src=x onerror=alert(1)&gt;'));
  const day = Date.UTC(2024, 5, 3, 12);
  const list = [{ when: Date.UTC(2024, 5, 1), all: { n: 10, m: 5 }, entries: { n: 5, m: 2 }, notrade: { n: 5, m: 3 } }, { when: day, all: r.all, entries: r.entries, notrade: r.notrade }];
  const second = R.reviewCardHtml(r, list, 1, day);
  assert.match(second.html, /Today/);
  assert.match(second.html, /1 Jun/);
  assert.match(second.html, /\d+ points (better|lower) than last time|The same as last time/);
  i18n.setLanguage('fa');
  try {
    const fa = R.reviewCardHtml(r, list, 1, day);
    assert.match(fa.html, /امروز/);
    assert.match(fa.sub, /۲/);
  } finally { i18n.setLanguage('en'); }
});
