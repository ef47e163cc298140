// The clocks the person can read the chart in, their cut rules, and wall-clock fields for display.
// Display times come from the browser's time-zone data; the cut rules never depend on it.
import { setCut } from './replay.js';
import * as keep from './keep.js';

export const US_BROKER = 'Broker/NewYorkClose';
const KEY = 'chart.tz.v1';

export const BROKERS = [
  { id: 'Europe/Athens', label: 'Most brokers', short: 'Broker clock' },
  { id: US_BROKER, label: 'Brokers on the US calendar', short: 'Broker clock' },
  { id: 'UTC', label: 'World time, like Exness', short: 'World time' },
];

export const ZONES = [
  { id: 'UTC', label: 'UTC' },
  { id: 'Asia/Tehran', label: 'Tehran' },
  { id: 'Europe/London', label: 'London' },
  { id: 'America/New_York', label: 'New York' },
  { id: 'America/Chicago', label: 'Chicago' },
  { id: 'Europe/Berlin', label: 'Frankfurt' },
  { id: 'Asia/Dubai', label: 'Dubai' },
  { id: 'Asia/Tokyo', label: 'Tokyo' },
  { id: 'Australia/Sydney', label: 'Sydney' },
];

export const OFFSETS = [];
for (let h = -12; h <= 14; h++) {
  if (h === 0) OFFSETS.push({ id: 'UTC', label: 'UTC+0', hours: 0 });
  else OFFSETS.push({ id: h > 0 ? `Etc/GMT-${h}` : `Etc/GMT+${-h}`, label: h > 0 ? `UTC+${h}` : `UTC${h}`, hours: h });
}

export const CUTS = {
  UTC: '',
  'Europe/Athens': '120:eu',
  [US_BROKER]: '120:us',
  'Europe/London': '0:eu',
  'Europe/Berlin': '60:eu',
  'America/New_York': '-300:us',
  'America/Chicago': '-360:usc',
  'Asia/Dubai': '240',
  'Asia/Tokyo': '540',
  'Asia/Tehran': '210:ir',
  'Australia/Sydney': '600:au',
};

function known(id) {
  return typeof id === 'string' && (BROKERS.some((b) => b.id === id) || ZONES.some((z) => z.id === id) || OFFSETS.some((o) => o.id === id));
}

export function cutOf(id) {
  if (Object.prototype.hasOwnProperty.call(CUTS, id)) return CUTS[id];
  const m = /^Etc\/GMT([+-])(\d{1,2})$/.exec(String(id ?? ''));
  if (m) return String((m[1] === '-' ? 1 : -1) * Number(m[2]) * 60);
  return '';
}

let chosen = null;
export function zone() {
  if (chosen == null) {
    const v = keep.get(KEY);
    chosen = known(v) ? v : 'UTC';
  }
  return chosen;
}

export function setZone(id) {
  chosen = known(id) ? id : 'UTC';
  keep.set(KEY, chosen);
  return chosen;
}

// Coin candles are always cut in UTC; only their times are shown in the chosen clock.
export function applyCut(inst) {
  if (!inst || String(inst.group ?? '').toLowerCase() === 'crypto') setCut('');
  else setCut(cutOf(zone()));
}

export function shortName(id = zone()) {
  const b = BROKERS.find((x) => x.id === id && x.id !== 'UTC');
  if (b) return b.short;
  const z = ZONES.find((x) => x.id === id);
  if (z) return z.label;
  const o = OFFSETS.find((x) => x.id === id);
  if (o) return o.label;
  return 'Time zone';
}

const formatters = new Map();
function formatter(id) {
  let f = formatters.get(id);
  if (!f) {
    try {
      f = new Intl.DateTimeFormat('en-GB', { timeZone: id, hourCycle: 'h23', year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric', weekday: 'short' });
    } catch {
      f = formatter('UTC');
    }
    formatters.set(id, f);
  }
  return f;
}

const WD = { Sun: 0, Mon: 1, Tue: 2, Wed: 3, Thu: 4, Fri: 5, Sat: 6 };

function utcParts(ms) {
  const d = new Date(ms);
  return { y: d.getUTCFullYear(), mo: d.getUTCMonth(), d: d.getUTCDate(), h: d.getUTCHours(), mi: d.getUTCMinutes(), wd: d.getUTCDay() };
}

function zoneParts(ms, id) {
  const out = {};
  for (const p of formatter(id).formatToParts(new Date(ms))) {
    if (p.type === 'year') out.y = Number(p.value);
    else if (p.type === 'month') out.mo = Number(p.value) - 1;
    else if (p.type === 'day') out.d = Number(p.value);
    else if (p.type === 'hour') out.h = Number(p.value) % 24;
    else if (p.type === 'minute') out.mi = Number(p.value);
    else if (p.type === 'weekday') out.wd = WD[p.value] ?? 0;
  }
  return out;
}

export function parts(ts, id = zone()) {
  const ms = ts * 1000;
  if (id === 'UTC') return utcParts(ms);
  if (id === US_BROKER) {
    const ny = zoneParts(ms, 'America/New_York');
    return utcParts(Date.UTC(ny.y, ny.mo, ny.d, ny.h, ny.mi) + 7 * 3600 * 1000);
  }
  return zoneParts(ms, id);
}

function offsetMinutes(id, at) {
  const ts = Math.floor(at / 60000) * 60;
  let p;
  if (id === US_BROKER) {
    const ny = zoneParts(ts * 1000, 'America/New_York');
    return Math.round((Date.UTC(ny.y, ny.mo, ny.d, ny.h, ny.mi) / 1000 - ts) / 60) + 420;
  }
  p = id === 'UTC' ? utcParts(ts * 1000) : zoneParts(ts * 1000, id);
  return Math.round((Date.UTC(p.y, p.mo, p.d, p.h, p.mi) / 1000 - ts) / 60);
}

export function offsetNow(id = zone(), at = Date.now()) {
  try {
    const m = offsetMinutes(id, at);
    if (!Number.isFinite(m)) return '';
    const sign = m < 0 ? '-' : '+';
    const a = Math.abs(m);
    const h = Math.floor(a / 60), mi = a % 60;
    return sign + h + (mi ? ':' + String(mi).padStart(2, '0') : '');
  } catch {
    return '';
  }
}

function bad(ts) { return ts == null || !Number.isFinite(ts) || Math.abs(ts) > 8.64e12; }
const two = (n) => String(n).padStart(2, '0');

export function clockDate(ts) {
  if (bad(ts)) return '—';
  try {
    const p = parts(ts);
    return `${String(p.y).padStart(4, '0')}-${two(p.mo + 1)}-${two(p.d)}`;
  } catch { return '—'; }
}

export function clockTime(ts) {
  if (bad(ts)) return '—';
  try {
    const p = parts(ts);
    return `${two(p.h)}:${two(p.mi)}`;
  } catch { return '—'; }
}
