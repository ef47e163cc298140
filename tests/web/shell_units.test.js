// The shell's pure parts: the panes' layout and caps, the watch list's rows and coverage, the
// picker's search folding, grouping and sizes, the job panel's rows, and the words of the offer.
import test from 'node:test';
import assert from 'node:assert/strict';
import * as keep from '../../web/keep.js';
import * as shell from '../../web/shell.js';
import * as history from '../../web/history.js';
import { setLanguage } from '../../web/i18n.js';

const utc = (s) => Date.parse(s + 'Z') / 1000;

test('the layout: defaults, the rivals, an unreadable value, and the caps of a short window', () => {
  keep.remove(shell.LAYOUT);
  assert.deepEqual(shell.readLayout(), { ...shell.DEFAULTS, watch: 0 }, 'a fresh profile shows the ticket, not the watch list');
  keep.setJson(shell.LAYOUT, { watch: 1, trade: 1, dockH: 300 });
  assert.equal(shell.readLayout().watch, 0, 'both rivals stored on: the watch list goes');
  assert.equal(shell.readLayout().dockH, 300);
  keep.setJson(shell.LAYOUT, { watch: 1, trade: 0 });
  assert.equal(shell.readLayout().watch, 1);
  keep.set(shell.LAYOUT, '{not json');
  assert.deepEqual(shell.readLayout(), { ...shell.DEFAULTS, watch: 0 });
  keep.setJson(shell.LAYOUT, [1, 2]);
  assert.deepEqual(shell.readLayout(), { ...shell.DEFAULTS, watch: 0 });
  assert.deepEqual(shell.caps(700), { dock: 460, watch: 129 });
  assert.deepEqual(shell.caps(200), { dock: 90, watch: 104 });
  keep.remove(shell.LAYOUT);
});

test('the old seed of six is emptied once; the same six starred later stay', () => {
  keep.remove(shell.SEEDED);
  keep.setJson(shell.WATCH, ['BTCUSD', 'US30', 'XAUUSD', 'USDJPY', 'GBPUSD', 'EURUSD']);
  shell.checkOldSeed();
  assert.deepEqual(shell.watched(), []);
  for (const s of shell.OLD_SEED) shell.toggleWatch(s);
  shell.checkOldSeed();
  assert.equal(shell.watched().length, 6);
  assert.equal(shell.watched()[0], 'BTCUSD', 'the most recently starred first');
  shell.toggleWatch('US30');
  assert.ok(!shell.isWatched('US30'));
  shell.noteDownloaded('EURUSD');
  assert.equal(shell.watched().filter((s) => s === 'EURUSD').length, 1, 'a download does not star twice');
  keep.setJson(shell.WATCH, 'nonsense');
  assert.deepEqual(shell.watched(), []);
  keep.remove(shell.WATCH); keep.remove(shell.SEEDED);
});

test('categories of group names in both languages', () => {
  const cases = [['forex', 'forex'], ['Forex majors', 'forex'], ['ارز', 'forex'], ['metals', 'metal'], ['فلزات', 'metal'], ['indices', 'index'],
    ['شاخص', 'index'], ['crypto', 'crypto'], ['رمزارز', 'crypto'], ['energy', 'energy'], ['انرژی', 'energy'], ['stocks', 'other'], ['', 'other']];
  for (const [g, want] of cases) assert.equal(shell.category(g), want, g);
});

test('coverage words and the coverage bar', () => {
  const offered = { symbol: 'X', bars: 0, offered: true, offered_first: utc('2015-01-05T00:00'), offered_last: utc('2025-06-01T00:00') };
  assert.equal(shell.coverageText(offered), '↓ 2015–2025');
  const held = { symbol: 'Y', bars: 100, first: utc('2024-01-02T00:00'), last: utc('2024-11-02T00:00') };
  assert.equal(shell.coverageText(held), '2024');
  assert.equal(shell.coverageText({ bars: 5 }), '—');
  assert.equal(shell.coverageText({ bars: 0, offered: true }), '↓');
  assert.equal(shell.coverageText({ bars: 0 }), '—');
  const whole = shell.catalogueSpan([offered, held, { bars: 0 }]);
  assert.deepEqual(whole, [offered.offered_first, offered.offered_last]);
  assert.equal(shell.barPlace(offered, whole).left, '0.0');
  assert.equal(shell.barPlace(offered, whole).width, '100.0');
  const thin = { bars: 1, first: whole[1] - 60, last: whole[1] };
  assert.equal(shell.barPlace(thin, whole).width, '2.0', 'at least 2 % wide');
  assert.equal(shell.barPlace({ bars: 0 }, whole), null);
  assert.equal(shell.catalogueSpan([{ bars: 0 }]), null);
});

test('the watch list: a search of at most 40, else the starred the list knows', () => {
  const list = Array.from({ length: 90 }, (_, i) => ({ symbol: 'USD' + String(i).padStart(3, '0'), name: 'n' + i, group: 'forex' }));
  list.push({ symbol: 'EURJPY', name: 'Euro vs Yen', group: 'forex' });
  assert.equal(shell.watchRows(list, [], 'usd').length, 40);
  assert.deepEqual(shell.watchRows(list, [], ' YEN ').map((r) => r.symbol), ['EURJPY']);
  assert.deepEqual(shell.watchRows(list, ['EURJPY', 'GONE', 'USD001'], '').map((r) => r.symbol), ['EURJPY', 'USD001']);
});

test('search folding: Persian and Arabic digits, Arabic yeh and kaf, marks dropped', () => {
  assert.equal(history.folded('EUR/USD'), 'eurusd');
  assert.equal(history.folded('۱۲۳٤'), '1234');
  assert.equal(history.folded('يورو'), history.folded('یورو'));
  assert.equal(history.folded('كريپتو'), history.folded('کریپتو'));
  const rows = [
    { symbol: 'EURUSD', name: 'Euro vs US Dollar', group: 'forex' },
    { symbol: 'US30', name: 'Dow Jones', group: 'indices' },
    { symbol: 'BTCUSDT', name: 'Bitcoin', group: 'crypto' },
  ];
  const hit = (q) => rows.filter((r) => history.matches(r, q)).map((r) => r.symbol);
  assert.deepEqual(hit('eur'), ['EURUSD']);
  assert.deepEqual(hit('یورو'), ['EURUSD'], 'the Persian search word of EUR');
  assert.deepEqual(hit('يورو'), ['EURUSD'], 'typed with the Arabic yeh');
  assert.deepEqual(hit('US۳۰'), ['US30'], 'Persian digits');
  assert.deepEqual(hit('کریپتو'), ['BTCUSDT'], 'the group word');
  assert.deepEqual(hit(''), ['EURUSD', 'US30', 'BTCUSDT']);
});

test('3000 instruments in one group: 60 shown, those with history first, the count said', () => {
  const rows = Array.from({ length: 3000 }, (_, i) => ({ symbol: 'C' + i, name: 'coin ' + i, group: 'crypto', bars: i % 1000 === 999 ? 5 : 0 }));
  const { groups } = history.pickerGroups(rows, '', ['C5', 'NOPE']);
  assert.equal(groups[0].name, 'Starred');
  assert.deepEqual(groups[0].shown.map((r) => r.symbol), ['C5']);
  const g = groups[1];
  assert.equal(g.shown.length, 60);
  assert.equal(g.more, 3000);
  assert.deepEqual(g.shown.slice(0, 3).map((r) => r.symbol), ['C999', 'C1999', 'C2999']);
  assert.equal(history.pickerGroups(rows, 'c2999', []).groups[0].more, 0);
  assert.equal(history.pickerGroups(rows, 'zzz', []).any, false);
  assert.equal(history.thousands(3000), '3,000');
});

test('sizes, times and percentages of a download', () => {
  setLanguage('en');
  assert.equal(history.sizeSaid(999e6), '999 MB');
  assert.equal(history.sizeSaid(1000e6), '1.0 GB');
  assert.equal(history.sizeSaid(2.26e9), '2.3 GB');
  assert.equal(history.timeSaid(89), '89 seconds');
  assert.equal(history.timeSaid(90), '2 minutes');
  assert.equal(history.timeSaid(5399), '90 minutes');
  assert.equal(history.timeSaid(5400), '1.5 hours');
  assert.equal(history.offerSeconds({ direct: true, seconds_floor: 20, seconds_per_year: 8, years_available: 6 }), 48);
  assert.equal(history.offerSeconds({ direct: true, seconds_floor: 60, seconds_per_year: 8, years_available: 6 }), 60);
  assert.equal(history.offerSeconds({ direct: false, offered_bytes: 3e6 }), 2);
  assert.equal(history.percentOf({ total: 3, done: 1 }), 33);
  assert.equal(history.percentOf({ total: 0, done: 0 }), null);
  assert.equal(history.monthOf(utc('2024-03-07T00:00')), '2024-03');
  setLanguage('fa');
  try {
    assert.equal(history.timeSaid(30), '۳۰ ثانیه');
  } finally { setLanguage('en'); }
});

test('a job shows only its message, never its failed reasons', () => {
  const job = { symbol: 'BTCUSDT', finished: true, ok: false, message: 'Two months could not be read', failed: ['http://10.0.0.7/x timed out'] };
  assert.equal(history.jobWords(job), 'Two months could not be read');
  assert.equal(history.jobWords({ failed: ['http://10.0.0.7/'] }), '');
  const rows = history.panelRows({
    A: { symbol: 'A', finished: false, total: 10, done: 3 },
    B: job,
    C: { symbol: 'C', finished: true, ok: true },
    D: { symbol: 'D', finished: true, ok: false },
  }, new Set(['D']));
  assert.deepEqual(rows.map((j) => j.symbol), ['A', 'BTCUSDT'], 'running first, then failures not dismissed');
});

test('a finished download says what it brought; one that brought nothing is not "0 minutes ready" and earns no star', () => {
  const cases = [
    ['minutes brought', { symbol: 'EURUSD', bars: 1234567, ok: true }, /^EURUSD: 1,234,567 minutes ready$/, true],
    ['one minute brought', { symbol: 'EURUSD', bars: 1, ok: true }, /^EURUSD: 1 minute ready$/, true],
    ['minutes brought with a part failed', { symbol: 'EURUSD', bars: 1200, ok: true, failed: ['2020-03'], message: '1 part failed' }, /^EURUSD: 1,200 minutes ready — /, true],
    ['nothing brought', { symbol: 'XAGUSD', bars: 0, ok: true }, /^XAGUSD: the download brought no minutes/, false],
    ['no count at all', { symbol: 'XAGUSD', ok: true }, /the download brought no minutes/, false],
  ];
  for (const [name, job, text, brought] of cases) {
    const said = history.finishedSaid(job);
    assert.match(said.text.replace(/[\u2066\u2069]/g, ''), text, name);
    assert.equal(said.brought, brought, name);
    assert.doesNotMatch(said.text, /\b0 minutes/, name);
  }
});
