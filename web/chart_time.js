// The chart's display clock: calendar parts of bar times in the display time zone, without a Date or
// an Intl call per bar per frame, and the choice of the time scale's marks and the grid's day rules.
import * as tz from './tz.js';
import { t as tr, language } from './i18n.js';

const DAY = 86400;
export const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
export const MONTHS_FULL = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December'];

// Civil date of a day number since 1970-01-01 (H. Hinnant's algorithm), written into out.
export function civil(days, out) {
  const z = days + 719468;
  const era = Math.floor(z / 146097);
  const doe = z - era * 146097;
  const yoe = Math.floor((doe - Math.floor(doe / 1460) + Math.floor(doe / 36524) - Math.floor(doe / 146096)) / 365);
  const doy = doe - (365 * yoe + Math.floor(yoe / 4) - Math.floor(yoe / 100));
  const mp = Math.floor((5 * doy + 2) / 153);
  const m = mp < 10 ? mp + 3 : mp - 9;
  out.y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  out.mo = m - 1;
  out.d = doy - Math.floor((153 * mp + 2) / 5) + 1;
  return out;
}

function zoneOffset(ts, zone) {
  try {
    const p = tz.parts(ts, zone);
    const o = Date.UTC(p.y, p.mo, p.d, p.h, p.mi) / 1000 - Math.floor(ts / 60) * 60;
    return Number.isFinite(o) ? o : 0;
  } catch { return 0; }
}

// Offsets of the display zone, cached by UTC day: a day whose two ends share an offset keeps it
// whole; a day holding a clock change falls back to quarter hours (every zone changes on a quarter
// hour). Invalidated when the zone changes; bounded so a long session cannot grow it for ever.
export class DayClock {
  constructor() { this.zone = ''; this.days = new Map(); this.quarters = new Map(); }

  offset(ts) {
    const zone = tz.zone();
    if (zone === 'UTC') return 0;
    if (zone !== this.zone || this.days.size > 40000 || this.quarters.size > 40000) { this.zone = zone; this.days.clear(); this.quarters.clear(); }
    const day = Math.floor(ts / DAY);
    let o = this.days.get(day);
    if (o === undefined) {
      const a = zoneOffset(day * DAY, zone), b = zoneOffset(day * DAY + DAY, zone);
      o = a === b ? a : NaN;
      this.days.set(day, o);
    }
    if (!Number.isNaN(o)) return o;
    const q = Math.floor(ts / 900);
    let v = this.quarters.get(q);
    if (v === undefined) { v = zoneOffset(q * 900, zone); this.quarters.set(q, v); }
    return v;
  }

  // out gets y, mo (0-based), d, h, mi, day (local day number) and month (y * 12 + mo).
  parts(ts, utc, out) {
    const lt = ts + (utc ? 0 : this.offset(ts));
    const day = Math.floor(lt / DAY);
    const s = lt - day * DAY;
    out.day = day;
    out.h = Math.floor(s / 3600);
    out.mi = Math.floor((s - out.h * 3600) / 60);
    civil(day, out);
    out.month = out.y * 12 + out.mo;
    return out;
  }

  // The local day, hour and minute only: what the intraday marks and day rules look at, without
  // the calendar date.
  dayParts(ts, utc, out) {
    const lt = ts + (utc ? 0 : this.offset(ts));
    const day = Math.floor(lt / DAY);
    const s = lt - day * DAY;
    out.day = day;
    out.h = Math.floor(s / 3600);
    out.mi = Math.floor((s - out.h * 3600) / 60);
    return out;
  }
}

export function monthName(mo) { return language() === 'fa' ? tr(MONTHS_FULL[mo]) : MONTHS[mo]; }
const two = (n) => (n < 10 ? '0' + n : String(n));
export function dateForm(p) { return p.d + ' ' + monthName(p.mo); }
export function monthForm(p) { return monthName(p.mo) + ' ' + String(p.y).padStart(4, '0'); }
export function timeForm(p) { return two(p.h) + ':' + two(p.mi); }

const STANDARD = new Set([60, 300, 900, 1800, 3600, 14400]);
const UNITS = [300, 900, 1800, 3600, 7200, 14400, 21600, 43200];
export function markUnit(period) {
  for (const u of UNITS) if (u >= 4 * period) return u;
  return DAY;
}

// Candidate marks of the time scale over bars [from, to) of the times column. Each candidate is
// written as index and kind (1 day mark, 2 time mark, 3 month mark) into the scratch arrays, day
// marks first; answers how many.
export function markCandidates(times, from, to, period, perBar, clock, utc, idx, kind) {
  const p = MARK_P, q = MARK_Q;
  let n = 0;
  if (period < DAY) {
    const unit = STANDARD.has(period) ? 0 : markUnit(period);
    // day marks first
    let prevDay = NaN;
    for (let i = from; i < to; i++) {
      clock.dayParts(times[i], utc, p);
      if (p.day !== prevDay) { idx[n] = i; kind[n] = 1; n++; }
      prevDay = p.day;
    }
    prevDay = NaN;
    let prevUnit = NaN;
    for (let i = from; i < to; i++) {
      const ts = times[i];
      clock.dayParts(ts, utc, p);
      const newDay = p.day !== prevDay;
      prevDay = p.day;
      let on;
      if (unit) { const u = Math.floor(ts / unit); on = u !== prevUnit; prevUnit = u; } else if (period <= 300) on = p.mi === 0 || p.mi === 30;
      else if (period >= 3600) on = perBar > 6 || Math.floor(ts / period) % 2 === 0;
      else on = p.mi === 0 && (perBar > 6 || p.h % 2 === 0);
      if (on && !newDay) { idx[n] = i; kind[n] = 2; n++; }
    }
    return n;
  }
  const byMonth = perBar < 9;
  for (let i = from; i < to; i++) {
    clock.parts(times[i], utc, p);
    const first = i === from;
    if (!first) clock.parts(times[i - 1], utc, q);
    if (first || (byMonth ? p.month !== q.month : p.day !== q.day)) { idx[n] = i; kind[n] = byMonth ? 3 : 1; n++; }
  }
  return n;
}
const MARK_P = {}, MARK_Q = {};
