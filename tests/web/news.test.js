import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import * as news from '../../web/news.js';

const at = (s) => Date.parse(s) / 1000;

test('every computed payroll lies at 08:30 New York time on its day, 1990 to 2030', () => {
  const days = [];
  for (let y = 1990; y <= 2030; y++) for (let m = 0; m < 12; m++) days.push([y, m + 1, news.nfpDay(y, m)]);
  const py = `
import json, sys
from datetime import datetime
from zoneinfo import ZoneInfo
ny = ZoneInfo("America/New_York")
print(json.dumps([int(datetime(y, m, d, 8, 30, tzinfo=ny).timestamp()) for y, m, d in json.load(sys.stdin)]))`;
  const want = JSON.parse(execFileSync('python3', ['-c', py], { input: JSON.stringify(days) }).toString());
  days.forEach(([y, m], i) => {
    const e = news.nfpFor(y, m - 1);
    assert.equal(e.time, want[i], `${y}-${m}`);
    const weekday = new Date(e.time * 1000).getUTCDay();
    assert.ok(weekday === 5 || (m === 7 && weekday === 4) , `${y}-${m} is a Friday (or the Thursday before the 4th of July)`);
  });
});

test('payroll days with their holiday moves', () => {
  const cases = [
    ['January 2024', 2024, 0, '2024-01-05T13:30:00Z'],
    ['July 2025: Friday the 4th moves to the 3rd', 2025, 6, '2025-07-03T12:30:00Z'],
    ['January 2026: the 2nd moves a week', 2026, 0, '2026-01-09T13:30:00Z'],
    ['July 2020: the 4th is a Saturday, so the 3rd is the holiday', 2020, 6, '2020-07-02T12:30:00Z'],
    ['July 2015', 2015, 6, '2015-07-02T12:30:00Z'],
    ['July 2026', 2026, 6, '2026-07-02T12:30:00Z'],
    ['March 2006, before the 2007 rules (still winter time)', 2006, 2, '2006-03-10T13:30:00Z'],
    ['October 2006: the old rules keep summer time to the last Sunday', 2006, 9, '2006-10-06T12:30:00Z'],
  ];
  for (const [name, y, m, iso] of cases) {
    const e = news.nfpFor(y, m);
    assert.equal(e.time, at(iso), name);
    assert.deepEqual({ ...e, time: 0 }, { time: 0, title: 'NFP', impact: 'high', full: 'US Non-Farm Payrolls' });
  }
  assert.equal(news.nthWeekday(2024, 2, 0, 2), 10);
});

test('between, previous and next over computed and loaded events', () => {
  news._resetForTests([]);
  const jan = news.between(at('2024-01-01T00:00:00Z'), at('2024-01-31T23:59:59Z'));
  assert.deepEqual(jan.map((e) => [e.title, e.time]), [['NFP', at('2024-01-05T13:30:00Z')]]);
  assert.deepEqual(news.between(jan[0].time, jan[0].time).length, 1, 'both ends are included');

  const march = { time: at('2024-03-07T13:30:00Z'), title: 'Non-Farm Employment Change', impact: 'high' };
  const cpi = { time: at('2024-03-12T12:30:00Z'), title: 'CPI', full: 'Consumer prices' };
  const cpiTwice = { time: at('2024-03-12T12:30:20Z'), title: 'CPI' };
  const other = { time: at('2024-03-12T12:30:40Z'), title: 'CPI' };
  news._resetForTests([cpi, march, cpiTwice, other]);
  const m = news.between(at('2024-03-01T00:00:00Z'), at('2024-03-31T00:00:00Z'));
  assert.deepEqual(m, [march, cpi, other], 'the listed payroll stands in for the computed one; one minute holds one CPI');
  assert.equal(news.keyOf(march), 'NFP');
  assert.equal(news.keyOf(cpi), 'Consumer prices');
  assert.equal(news.keyOf({ title: 'X' }), 'X');
  assert.equal(news.keyOf({}), '');

  const before = news.previous(march, 3);
  assert.deepEqual(before.map((e) => e.time), [at('2024-02-02T13:30:00Z'), at('2024-01-05T13:30:00Z'), at('2023-12-08T13:30:00Z')]);
  assert.equal(news.previous(cpi).length, 0);

  assert.equal(news.next(march.time), cpi, 'an event at exactly t is skipped');
  news._resetForTests([]);
  assert.equal(news.next(at('2024-03-20T00:00:00Z')).time, at('2024-04-05T12:30:00Z'));
  assert.equal(news.next(at('2024-04-06T00:00:00Z')), null, 'nothing within 21 days');
});

test('load reads the file once and keeps nothing of a bad one', async () => {
  const bodies = [[404, '{}'], [200, 'not json'], [200, '{"events": 3}'], [200, '{"events": [{"time": 5, "title": "A"}]}']];
  for (const [status, body] of bodies) {
    news._resetForTests(null);
    let asked = 0;
    globalThis.fetch = async (url) => { asked++; assert.equal(url, '/news.json'); return new Response(body, { status }); };
    await news.load();
    await news.load();
    assert.equal(asked, 1);
    assert.equal(news.between(0, 10).length, status === 200 && body.includes('"A"') ? 1 : 0, body);
  }
  news._resetForTests(null);
  globalThis.fetch = async () => { throw new TypeError('no answer'); };
  await news.load();
  assert.equal(news.between(0, 10).length, 0);
  delete globalThis.fetch;
});
