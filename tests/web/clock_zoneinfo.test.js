// The chart clocks against the time-zone database: every change instant of 1990-2037 one minute
// before and after, plus one sample a day, from Python's zoneinfo (the tzdata the tables come from).
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import * as R from '../../web/replay.js';
import * as tz from '../../web/tz.js';

const PY = String.raw`
import json, sys
from datetime import datetime, timezone, timedelta
from zoneinfo import ZoneInfo
START = int(datetime(1990, 1, 1, tzinfo=timezone.utc).timestamp())
END = int(datetime(2038, 1, 1, tzinfo=timezone.utc).timestamp())
def off(z, t):
    return int(datetime.fromtimestamp(t, timezone.utc).astimezone(z).utcoffset().total_seconds())
out = {}
for name in sys.argv[1:]:
    z = ZoneInfo(name)
    samples = []
    prev_t, prev = START, off(z, START)
    day = 0
    for t in range(START + 86400, END + 1, 86400):
        o = off(z, t)
        if o != prev:
            lo, hi = prev_t, t
            while hi - lo > 1:
                mid = (lo + hi) // 2
                if off(z, mid) == prev: lo = mid
                else: hi = mid
            samples.append([hi - 60, off(z, hi - 60)])
            samples.append([hi + 60, off(z, hi + 60)])
        s = t - 86400 + (day * 3607) % 86400
        samples.append([s, off(z, s)])
        prev_t, prev = t, o
        day += 1
    out[name] = samples
json.dump(out, sys.stdout)
`;

const ZONES = ['Europe/Athens', 'America/New_York', 'Europe/London', 'Europe/Berlin', 'America/Chicago', 'Asia/Dubai', 'Asia/Tokyo', 'Asia/Tehran', 'Australia/Sydney'];
// The eu rule is today's European one; before 1996 continental Europe ended summer time in
// September and London in late October on dates of its own. The store uses the same rule.
const EXPECTED_YEARS = {
  'Europe/Athens': [1990, 1991, 1992, 1993, 1994, 1995],
  'Europe/Berlin': [1990, 1991, 1992, 1993, 1994, 1995],
  'Europe/London': [1993, 1994, 1995],
  // The table starts with Sydney's change of March 1990; before a table's first row the standard
  // offset holds, so the southern summer of January to March 1990 reads as standard time.
  'Australia/Sydney': [1990],
};

let truth = null;
function zoneinfo() {
  if (!truth) truth = JSON.parse(execFileSync('python3', ['-c', PY, ...ZONES], { maxBuffer: 64 << 20 }).toString());
  return truth;
}

function yearsThatDiffer(rule, samples, shift = 0) {
  R.setCut(rule);
  const years = new Set();
  let checked = 0;
  for (const [t, want] of samples) {
    checked++;
    if (R.cutOffset(t) !== want + shift) years.add(new Date(t * 1000).getUTCFullYear());
  }
  R.setCut('');
  return { years: [...years].sort((a, b) => a - b), checked };
}

test('every named clock follows the time-zone database, 1990-2037', () => {
  const z = zoneinfo();
  for (const id of ZONES) {
    const { years, checked } = yearsThatDiffer(tz.cutOf(id), z[id]);
    assert.ok(checked > 17000, id + ' sampled');
    assert.deepEqual(years, EXPECTED_YEARS[id] ?? [], id + ' (' + tz.cutOf(id) + ')');
  }
});

test('the US broker clock is New York plus seven hours', () => {
  const { years } = yearsThatDiffer(tz.cutOf(tz.US_BROKER), zoneinfo()['America/New_York'], 7 * 3600);
  assert.deepEqual(years, []);
});

test('clock identifiers and their rules', () => {
  assert.equal(tz.cutOf('Etc/GMT-3'), '180');
  assert.equal(tz.cutOf('Etc/GMT+5'), '-300');
  assert.equal(tz.cutOf('UTC'), '');
  assert.equal(tz.cutOf('Europe/Paris'), '');
  assert.equal(tz.cutOf('constructor'), '');
  assert.equal(tz.OFFSETS.length, 27);
  assert.deepEqual(tz.OFFSETS.find((o) => o.hours === 3), { id: 'Etc/GMT-3', label: 'UTC+3', hours: 3 });
  assert.deepEqual(tz.OFFSETS.find((o) => o.hours === -5), { id: 'Etc/GMT+5', label: 'UTC-5', hours: -5 });
  assert.equal(tz.setZone('Mars/Olympus'), 'UTC');
  assert.equal(tz.setZone('Asia/Tehran'), 'Asia/Tehran');
  assert.equal(tz.zone(), 'Asia/Tehran');
  tz.applyCut({ group: 'forex' });
  assert.equal(R.cutRule(), '210:ir');
  tz.applyCut({ group: 'crypto' });
  assert.equal(R.cutRule(), '0');
  tz.setZone('UTC');
  assert.equal(tz.shortName('Europe/Athens'), 'Broker clock');
  assert.equal(tz.shortName('Asia/Dubai'), 'Dubai');
  assert.equal(tz.shortName('Etc/GMT-3'), 'UTC+3');
  assert.equal(tz.shortName('Nowhere'), 'Time zone');
});

test('display fields from the browser time-zone data', () => {
  const t = Date.UTC(2024, 6, 10, 12, 5) / 1000;
  assert.deepEqual(tz.parts(t, 'Asia/Tehran'), { y: 2024, mo: 6, d: 10, h: 15, mi: 35, wd: 3 });
  assert.deepEqual(tz.parts(t, 'America/New_York'), { y: 2024, mo: 6, d: 10, h: 8, mi: 5, wd: 3 });
  assert.deepEqual(tz.parts(t, tz.US_BROKER), { y: 2024, mo: 6, d: 10, h: 15, mi: 5, wd: 3 });
  assert.deepEqual(tz.parts(Date.UTC(2024, 0, 1, 23, 30) / 1000, 'Australia/Sydney'), { y: 2024, mo: 0, d: 2, h: 10, mi: 30, wd: 2 });
  assert.deepEqual(tz.parts(t, 'Not/AZone'), tz.parts(t, 'UTC'));
  assert.equal(tz.offsetNow('Asia/Tehran', t * 1000), '+3:30');
  assert.equal(tz.offsetNow('America/New_York', t * 1000), '-4');
  assert.equal(tz.offsetNow('UTC', t * 1000), '+0');
  assert.equal(tz.offsetNow(tz.US_BROKER, t * 1000), '+3');
  tz.setZone('Asia/Tokyo');
  assert.equal(tz.clockDate(t), '2024-07-10');
  assert.equal(tz.clockTime(t), '21:05');
  assert.equal(tz.clockTime(NaN), '—');
  assert.equal(tz.clockDate(9e12), '—');
  tz.setZone('UTC');
});
