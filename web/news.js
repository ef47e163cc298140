// The economic calendar in the page: the calendar file, loaded once, and the US payroll releases
// computed for every month the file does not list, so the chart keeps its most important mark
// with no calendar at all.
import { DST } from './dsttable.js';
import * as log from './log.js';
import { api } from './data.js';

const DAY = 86400;
const YEAR_SPAN = 30 * 365 * DAY;
const NEXT_SPAN = 21 * DAY;
const NFP_WORDS = /NFP|Non-?Farm/i;

let LOADED = null;

export function _resetForTests(events = null) { LOADED = events; }

export async function load() {
  if (LOADED !== null) return;
  LOADED = [];
  try {
    const res = await api.news();
    if (!res.ok) return;
    const body = await res.json();
    if (body && Array.isArray(body.events)) LOADED = body.events;
  } catch (err) {
    log.failed('news', 'the calendar of news could not be read', err);
  }
}

export function keyOf(e) {
  const words = (e.title || '') + ' ' + (e.full || '');
  if (NFP_WORDS.test(words)) return 'NFP';
  return e.full || e.title || '';
}

const utcDay = (y, m, d) => Date.UTC(y, m, d) / 1000;
const weekdayOf = (y, m, d) => new Date(Date.UTC(y, m, d)).getUTCDay();

export function nthWeekday(year, month, weekday, n) {
  return 1 + ((weekday - weekdayOf(year, month, 1) + 7) % 7) + (n - 1) * 7;
}

// The day of the month of the payroll release of `month` (0 to 11).
export function nfpDay(year, month) {
  const ry = month === 0 ? year - 1 : year, rm = month === 0 ? 11 : month - 1;
  const twelfth = utcDay(ry, rm, 12);
  const saturday = twelfth + ((6 - weekdayOf(ry, rm, 12) + 7) % 7) * DAY;
  const friday = new Date((saturday + 20 * DAY) * 1000);
  let day = friday.getUTCFullYear() === year && friday.getUTCMonth() === month
    ? friday.getUTCDate() : nthWeekday(year, month, 5, 1);
  if (month === 0 && day <= 3) day += 7;
  // Independence Day: a Friday the 4th is the holiday itself; a Friday the 3rd is the holiday
  // observed for a Saturday the 4th. Either way the release comes the day before.
  if (month === 6 && (day === 4 || day === 3)) day -= 1;
  return day;
}

// Minutes New York is ahead of UTC at `at`: America/Chicago's clock changes, one hour later.
export function newYorkOffset(at) {
  const rows = DST.usc;
  let lo = 0, hi = rows.length - 1, minutes = -360;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (rows[mid][0] <= at) { minutes = rows[mid][1]; lo = mid + 1; } else hi = mid - 1;
  }
  return minutes + 60;
}

// The payroll release of a month: 08:30 New York time on its day.
export function nfpFor(year, month) {
  const day = utcDay(year, month, nfpDay(year, month));
  const time = day + 8 * 3600 + 1800 - newYorkOffset(day + 12 * 3600) * 60;
  return { time, title: 'NFP', impact: 'high', full: 'US Non-Farm Payrolls' };
}

const yearOf = (t) => new Date(t * 1000).getUTCFullYear();
const monthOf = (t) => new Date(t * 1000).getUTCMonth();

export function between(from, to) {
  const loaded = LOADED || [];
  const listed = new Set();
  for (const e of loaded) if (e && Number.isFinite(e.time) && keyOf(e) === 'NFP') listed.add(yearOf(e.time) * 12 + monthOf(e.time));
  const out = [];
  if (Number.isFinite(from) && Number.isFinite(to) && from <= to) {
    for (let y = yearOf(from); y <= yearOf(to); y++) {
      for (let m = 0; m < 12; m++) {
        if (listed.has(y * 12 + m)) continue;
        const e = nfpFor(y, m);
        if (e.time >= from && e.time <= to) out.push(e);
      }
    }
    for (const e of loaded) if (e && Number.isFinite(e.time) && e.time >= from && e.time <= to) out.push(e);
  }
  const seen = new Set();
  const kept = out.filter((e) => {
    const k = Math.floor(e.time / 60 + 0.5) + '\u0000' + e.title;
    if (seen.has(k)) return false;
    seen.add(k);
    return true;
  });
  return kept.map((e, i) => [e, i]).sort((a, b) => a[0].time - b[0].time || a[1] - b[1]).map((p) => p[0]);
}

export function previous(e, n = 6) {
  const kind = keyOf(e);
  const same = between(e.time - YEAR_SPAN, e.time - 60).filter((x) => keyOf(x) === kind);
  return same.slice(Math.max(0, same.length - n)).reverse();
}

export function next(t) {
  return between(t, t + NEXT_SPAN).find((e) => e.time > t) || null;
}
