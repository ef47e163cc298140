import test from 'node:test';
import assert from 'node:assert/strict';
import * as keep from '../../web/keep.js';
import * as prefs from '../../web/prefs.js';

test('what is mirrored: excluded keys out, each value at most 8 KB, smallest first up to 56 KB', () => {
  keep.set('chart.tf.v1', 'H4');
  keep.set('cv.autosave.v1', '{"big":true}');
  keep.set('journal.shot.v2.abc', 'x');
  keep.set('profile.avatar.v1', 'geo:x');
  keep.set('log.v1', '[]');
  keep.set('too.big.v1', 'x'.repeat(9000));
  for (let i = 0; i < 10; i++) keep.set('fill.' + i + '.v1', String(i).repeat(7000));
  const sent = prefs.collect();
  assert.equal(sent['chart.tf.v1'], 'H4');
  for (const k of ['cv.autosave.v1', 'journal.shot.v2.abc', 'profile.avatar.v1', 'log.v1', 'too.big.v1']) assert.ok(!(k in sent), k);
  const total = Object.entries(sent).reduce((n, [k, v]) => n + k.length + v.length, 0);
  assert.ok(total <= 56 * 1024, String(total));
  assert.ok(Object.keys(sent).filter((k) => k.startsWith('fill.')).length >= 7);
  for (let i = 0; i < 10; i++) keep.remove('fill.' + i + '.v1');
  keep.remove('too.big.v1');
});

test('adopting: missing keys, the last market, the older documents, and an unreadable server', async () => {
  keep.set('chart.market.v1', 'EURUSD');
  keep.set('chart.type.v1', 'bars');
  globalThis.fetch = async () => new Response(JSON.stringify({ prefs: {
    'chart.market.v1': 'XAUUSD', 'chart.type.v1': 'line', 'shell.layout.v1': '{"dock":0}', 'cv.autosave.v1': '{}',
    'journal.diary.v1': '{"2024-01-01":"note"}', 'odd.v1': 5,
  } }), { status: 200 });
  assert.equal(await prefs.adoptPrefs(), 3);
  assert.equal(keep.get('chart.market.v1'), 'XAUUSD');
  assert.equal(keep.get('chart.type.v1'), 'bars', 'a key already here is kept');
  assert.equal(keep.get('shell.layout.v1'), '{"dock":0}');
  assert.equal(keep.get('cv.autosave.v1'), '{"big":true}', 'never adopted');
  assert.equal(keep.get('journal.diary.v1'), '{"2024-01-01":"note"}');
  globalThis.fetch = async () => { throw new TypeError('Failed to fetch'); };
  assert.equal(await prefs.adoptPrefs(), 0);
  assert.ok(prefs.storeIsMine());
});

test('a send whose content did not change is skipped', async () => {
  let posts = 0;
  globalThis.fetch = async () => { posts++; return new Response('{}', { status: 200 }); };
  assert.equal(await prefs.sendNow(), true);
  assert.equal(await prefs.sendNow(), false);
  keep.set('chart.tf.v1', 'D1');
  assert.equal(await prefs.sendNow(), true);
  assert.equal(posts, 2);
});
