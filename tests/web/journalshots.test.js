// Trade pictures and the diary against a fake server: records moving from the open key to the
// exit's key, partial closes in one second, the kept document's tombstones and folding, the local
// limit of 60, freeing storage, removing pictures whose files stay, and diary days that wait for
// the server while it cannot be reached.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { api } from '../../web/data.js';
import * as keep from '../../web/keep.js';
import * as P from '../../web/journalui_shots.js';
import * as D from '../../web/journalui_diary.js';

// A browser's local storage, so records are kept as in the page.
const store = new Map();
globalThis.localStorage = {
  getItem: (k) => (store.has(k) ? store.get(k) : null), setItem: (k, v) => { store.set(k, String(v)); }, removeItem: (k) => { store.delete(k); },
  key: (i) => [...store.keys()][i] ?? null, get length() { return store.size; },
};

let clock = 1000;
P.wireShots({ now: () => clock });
D.wireDiary({ now: () => clock });

// A kept document server with the merge rules: an entry marked `ed` is taken and stamped one past
// what it replaces; others only when newer.
function fakeServer() {
  const docs = { shots: {}, diary: {} };
  const posts = [];
  const s = { docs, posts, down: false, files: new Set(), stuck: new Set(), refuseShot: '' };
  api.doc = async (kind) => { if (s.down) throw new Error('offline'); return { value: structuredClone(docs[kind]) }; };
  api.setDoc = async (kind, value) => {
    if (s.down) throw new Error('offline');
    posts.push({ kind, value: structuredClone(value) });
    const at = {};
    for (const [k, e] of Object.entries(value)) {
      const old = docs[kind][k];
      if (e.ed) { const stamp = Math.max(5000000, (old && old.at || 0) + 1); docs[kind][k] = { text: e.text, at: stamp }; at[k] = stamp; }
      else if (!old || e.at > old.at) docs[kind][k] = e;
    }
    return Object.keys(at).length ? { kept: 1, at } : { kept: 1 };
  };
  let n = 0;
  api.saveShot = async (symbol, openTime, which) => {
    if (s.refuseShot) throw new Error('400 ' + JSON.stringify({ error: s.refuseShot }));
    const name = `${symbol}_${openTime}_${which}_${++n}.jpg`;
    s.files.add('/shots/' + name);
    return { path: '/shots/' + name, name, dir: '/shots' };
  };
  api.removeShot = async (path) => { if (s.stuck.has(path)) throw new Error('busy'); s.files.delete(path); return { ok: true, gone: true }; };
  return s;
}

function wipe() {
  for (const k of keep.keys()) keep.remove(k);
  P._resetShotsForTests();
  D._resetDiaryForTests();
}
beforeEach(wipe);

const pos = (o) => ({ openTime: 100, closeTime: 200, ticket: 7, run: 'r1', side: 1, ...o });

test('entry then exit: one record under the exit key, both paths kept, a tombstone for the open key', async () => {
  const srv = fakeServer();
  const p = pos({});
  const entry = P.placeOf(p, 'entry', [], 'EURUSD');
  assert.deepEqual(entry, { openKey: '100:EURUSD#7~r1', slot: 'entry', key: '100:EURUSD#7~r1', partial: false });
  await P.keepPicture(entry, 'data:thumb-entry', 'data:full', { symbol: 'EURUSD', openTime: 100, ticket: 7 });
  clock += 10;
  const exit = P.placeOf(p, 'exit', [p], 'EURUSD');
  assert.equal(exit.key, '100:EURUSD#7~r1@200');
  await P.keepPicture(exit, 'data:thumb-exit', 'data:full', { symbol: 'EURUSD', openTime: 100, ticket: 7 });
  assert.deepEqual(P.shotKeys(), ['100:EURUSD#7~r1@200']);
  const rec = P.loadShot('100:EURUSD#7~r1@200');
  assert.equal(rec.entry, 'data:thumb-entry');
  assert.equal(rec.exit, 'data:thumb-exit');
  assert.match(rec.entryPath, /^\/shots\/EURUSD_100_entry_\d\.jpg$/);
  assert.match(rec.exitPath, /^\/shots\/EURUSD_100_exit_\d\.jpg$/);
  await P.sendShotsNow();
  const sent = srv.docs.shots;
  assert.equal(sent['100:EURUSD#7~r1'].gone, 1);
  const far = sent['100:EURUSD#7~r1@200'];
  assert.deepEqual(Object.keys(far).sort(), ['at', 'dir', 'entryPath', 'exitPath', 'ts']);
  assert.match(far.entryPath, /^EURUSD_100_entry_\d\.jpg$/, 'a file directly in the folder travels as its bare name');
  assert.ok(!JSON.stringify(sent).includes('data:'), 'no picture leaves the page');
  // the journal row finds both, with whole paths
  const pics = P.rowPictures({ symbol: 'EURUSD', ...p });
  assert.equal(pics.entry.path, rec.entryPath);
  assert.equal(pics.exit.thumb, 'data:thumb-exit');
});

test('two partial closes in one second keep a slot each, and each row finds its own', async () => {
  fakeServer();
  const a = pos({ comment: 'partial', lots: 0.1 }), b = pos({ comment: 'partial', lots: 0.2 });
  const closed = [a, b];
  const pa = P.placeOf(a, 'exit', closed, 'EURUSD'), pb = P.placeOf(b, 'exit', closed, 'EURUSD');
  assert.deepEqual([pa.slot, pb.slot, pa.key, pa.partial], ['partial@200', 'partial@200.2', '100:EURUSD#7~r1', true]);
  assert.equal(P.placeOf(pos({ comment: 'partial' }), 'exit', closed, 'EURUSD').slot, 'partial@200.3', 'a row not among them counts after them');
  await P.keepPicture(pa, 'data:one', '', {});
  await P.keepPicture(pb, 'data:two', '', {});
  const rows = [{ ...a, symbol: 'EURUSD' }, { ...b, symbol: 'EURUSD' }];
  assert.equal(P.rowPictures(rows[0], 0).exit.thumb, 'data:one');
  assert.equal(P.rowPictures(rows[1], 1).exit.thumb, 'data:two');
  assert.deepEqual(P.galleryList().map((g) => [g.symbol, g.slot]), [['EURUSD', 'partial@200'], ['EURUSD', 'partial@200.2']]);
});

test('paths made whole in both forms', () => {
  const cases = [
    [{ dir: 'C:\\Users\\me\\Shots\\' }, 'a.jpg', 'C:\\Users\\me\\Shots\\a.jpg'],
    [{ dir: '/home/me/shots/' }, 'a.jpg', '/home/me/shots/a.jpg'],
    [{ dir: '/home/me/shots' }, '/elsewhere/a.jpg', '/elsewhere/a.jpg'],
    [{ dir: '/x' }, 'D:/pics/a.jpg', 'D:/pics/a.jpg'],
    [{}, 'a.jpg', 'a.jpg'],
  ];
  for (const [rec, path, want] of cases) assert.equal(P.fileOf(rec, path), want, JSON.stringify([rec, path]));
  const e = P.shotEntry({ dir: 'C:\\S', entryPath: 'C:\\S\\a.jpg', exitPath: 'C:\\S\\sub\\b.jpg', entry: 'data:x', ts: 3, at: 4 });
  assert.deepEqual(e, { dir: 'C:\\S', ts: 3, at: 4, entryPath: 'a.jpg', exitPath: 'C:\\S\\sub\\b.jpg' });
});

test('reading the kept document: tombstones remove older local records, newer local ones are sent, halves are folded', async () => {
  const srv = fakeServer();
  keep.setJson(P.SHOT_PREFIX + 'A', { entry: 'data:a', ts: 10, at: 10 });
  keep.setJson(P.SHOT_PREFIX + 'B', { entry: 'data:b', ts: 10, at: 50 });
  keep.setJson(P.SHOT_INDEX, ['A', 'B']);
  srv.docs.shots = {
    A: { gone: 1, at: 20 }, B: { gone: 1, at: 20 },
    // another machine's exit, while this open record still has the entry
    '5:GBPUSD@9': { dir: '/s', exitPath: 'x.jpg', ts: 30, at: 30 },
    '5:GBPUSD': { dir: '/s', entryPath: 'e.jpg', ts: 25, at: 25 },
    junk: 'not a record',
  };
  assert.equal(await P.pullShots(), true);
  assert.equal(P.loadShot('A'), null, 'the tombstone is not older than the local record');
  assert.equal(P.loadShot('B').entry, 'data:b', 'a local record newer than its tombstone stays');
  const joined = P.loadShot('5:GBPUSD@9');
  assert.deepEqual([P.fileOf(joined, joined.entryPath), P.fileOf(joined, joined.exitPath)], ['/s/e.jpg', '/s/x.jpg']);
  assert.equal(P.loadShot('5:GBPUSD'), null);
  await P.sendShotsNow();
  assert.equal(srv.docs.shots['5:GBPUSD'].gone, 1);
  assert.equal(srv.docs.shots.B.entryPath, undefined);
  assert.equal(srv.docs.shots.B.at, 50, 'the newer local record went to the server');
  // a second reading within the minute asks nothing and reports no change
  srv.down = true;
  assert.equal(await P.pullShots(), false);
});

test('a reading joined while it is on its way tells each caller what it brought', async () => {
  const srv = fakeServer();
  srv.docs.shots = { '7:EURUSD@9': { dir: '/s', entryPath: 'e.jpg', exitPath: 'x.jpg', ts: 30, at: 30 } };
  let answer;
  const held = api.doc;
  api.doc = (kind) => new Promise((resolve) => { answer = () => resolve(held(kind)); });
  const first = P.pullShots(), joined = P.pullShots();
  answer();
  assert.deepEqual(await Promise.all([first, joined]), [true, true]);
  assert.equal(await P.pullShots(), false, 'a reading after it, within the minute, brings nothing new');
});

test('the 61st record drops the oldest thumbnail, and that trade still shows its file', async () => {
  const srv = fakeServer();
  for (let i = 1; i <= 61; i++) {
    clock += 1;
    await P.keepPicture(P.placeOf(pos({ openTime: i, ticket: i, run: '' }), 'entry', [], 'EURUSD'), 'data:t' + i, 'data:full', {});
  }
  const idx = keep.getJson(P.SHOT_INDEX);
  assert.equal(idx.length, 60);
  assert.equal(idx[0], '2:EURUSD#2');
  assert.equal(keep.get(P.SHOT_PREFIX + '1:EURUSD#1'), null);
  const pics = P.rowPictures({ symbol: 'EURUSD', openTime: 1, ticket: 1, closeTime: 5, run: '' });
  assert.equal(pics.entry.thumb, '');
  assert.match(pics.entry.path, /^\/shots\//);
  void srv;
});

test('freeing storage drops only thumbnails whose every picture has its file and that are not waiting', async () => {
  fakeServer();
  keep.setJson(P.SHOT_PREFIX + 'a', { entry: 'data:1', entryPath: '/s/1.jpg', at: 1 });
  keep.setJson(P.SHOT_PREFIX + 'b', { entry: 'data:2', exit: 'data:3', entryPath: '/s/2.jpg', at: 1 });
  keep.setJson(P.SHOT_PREFIX + 'c', { entry: 'data:4', entryPath: '/s/4.jpg', at: 1 });
  keep.setJson(P.SHOT_PREFIX + 'd', { entry: 'data:5', entryPath: '/s/5.jpg', at: 1 });
  keep.setJson(P.SHOT_INDEX, ['a', 'b', 'c', 'd']);
  assert.equal(P.shedShotThumbs(2), 2);
  assert.deepEqual(keep.getJson(P.SHOT_INDEX), ['b', 'd']);
  assert.equal(P.shedShotThumbs(), 1);
  assert.deepEqual(keep.getJson(P.SHOT_INDEX), ['b']);
});

test('removing pictures: a refused tombstone changes nothing; a file that stays keeps its picture', async () => {
  clock = 1000;
  const srv = fakeServer();
  keep.setJson(P.SHOT_PREFIX + 'k', { dir: '/shots', entry: 'data:e', exit: 'data:x', entryPath: 'e.jpg', exitPath: '/shots/x.jpg', ts: 5, at: 5 });
  keep.setJson(P.SHOT_INDEX, ['k']);
  srv.down = true;
  assert.equal(await P.removeShots('k', { ask: false }), false);
  assert.ok(P.loadShot('k'));
  srv.down = false;
  srv.stuck.add('/shots/x.jpg');
  assert.equal(await P.removeShots('k', { ask: false }), true);
  assert.deepEqual(srv.posts[0].value, { k: { gone: 1, at: 1000 } });
  const left = P.loadShot('k');
  assert.deepEqual([left.entry, left.entryPath, left.exit, left.exitPath], [undefined, undefined, 'data:x', '/shots/x.jpg']);
  assert.ok(left.at > srv.posts[0].value.k.at);
  assert.deepEqual(P.galleryList().map((g) => g.slot), ['exit']);
});

test('a row of an older run without a run field finds the one run token of its open key, not one of two', async () => {
  fakeServer();
  keep.setJson(P.SHOT_PREFIX + '100:EURUSD#7~q@200', { entry: 'data:q', at: 1 });
  keep.setJson(P.SHOT_INDEX, ['100:EURUSD#7~q@200']);
  const old = { symbol: 'EURUSD', openTime: 100, closeTime: 200, ticket: 7 };
  assert.equal(P.rowPictures(old).entry.thumb, 'data:q');
  assert.equal(P.rowPictures({ ...old, run: '' }), null, 'a row that names an empty run is not guessed for');
  keep.setJson(P.SHOT_PREFIX + '100:EURUSD#7~z@200', { entry: 'data:z', at: 1 });
  keep.setJson(P.SHOT_INDEX, ['100:EURUSD#7~q@200', '100:EURUSD#7~z@200']);
  assert.equal(P.rowPictures(old), null);
});

test('a refused picture file keeps the thumbnail', async () => {
  const srv = fakeServer();
  srv.refuseShot = 'no image data';
  await P.keepPicture(P.placeOf(pos({}), 'entry', [], 'EURUSD'), 'data:t', 'data:full', {});
  const rec = P.loadShot('100:EURUSD#7~r1');
  assert.equal(rec.entry, 'data:t');
  assert.equal(rec.entryPath, undefined);
});

test('a day typed while the server is away stays marked, and a kept copy read meanwhile does not replace it', async () => {
  const srv = fakeServer();
  srv.down = true;
  D.typeNote('2026-12-01', 'plan: wait for London');
  await D.sendDiary();
  assert.equal(D.diary()['2026-12-01'].ed, 1);
  srv.down = false;
  srv.docs.diary = { '2026-12-01': { text: 'older text', at: 9e12 }, '2026-11-30': { text: 'from the other machine', at: 7 }, bad: { nope: 1 } };
  assert.equal(await D.pullDiary(), true);
  assert.equal(D.noteOf('2026-12-01'), 'plan: wait for London');
  assert.equal(D.noteOf('2026-11-30'), 'from the other machine');
  assert.equal(D.noteOf('bad'), '');
  // the marked day went with the reading's sending and took the server's stamp
  assert.deepEqual(D.diary()['2026-12-01'], { text: 'plan: wait for London', at: 9e12 + 1 });
  assert.equal(srv.docs.diary['2026-12-01'].text, 'plan: wait for London');
  // an emptied note is kept as an empty entry
  D.typeNote('2026-12-01', '');
  await D.sendDiary();
  assert.deepEqual(srv.docs.diary['2026-12-01'].text, '');
  assert.equal(D.diary()['2026-12-01'].ed, undefined);
});

test('the day list: today always, days with a note, the latest trade days, newest first', () => {
  clock = Date.UTC(2026, 11, 27, 12);
  assert.deepEqual(D.dayList([], ''), { shown: '2026-12-27', days: ['2026-12-27'] });
  D.typeNote('2026-01-05', 'a note');
  D.typeNote('2026-01-06', '   ');
  const rows = [{ closeTime: Date.UTC(2026, 0, 3) / 1000 }, { closeTime: Date.UTC(2026, 0, 4) / 1000 }, { closeTime: 0 }];
  assert.deepEqual(D.dayList(rows, ''), { shown: '2026-01-04', days: ['2026-12-27', '2026-01-05', '2026-01-04', '2026-01-03'] });
  assert.equal(D.dayList(rows, '2025-02-02').days.at(-1), '2025-02-02');
  const many = Array.from({ length: 1200 }, (_, i) => ({ closeTime: Date.UTC(2020, 0, 1) / 1000 + i * 86400 }));
  assert.equal(D.dayList(many, '').days.length, 1000 + 2);
  assert.match(D.diaryPane(rows, '2026-01-05'), />a note<\/textarea>/);
  clock = 1000;
});
