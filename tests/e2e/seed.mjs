// A seeded store for the end-to-end tests: forex minutes in short windows around clock changes and
// weekends, written in the store's own folder form (M1.bin, the UTC roll-ups, meta.json).
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const utc = (s) => Date.parse(s + 'Z') / 1000;

// Each window ends well inside the 200000-bar limit; together they hold every kind of change the
// chart clocks know: eu and us in spring and autumn, Tehran's last change, Sydney's both ways.
export const WINDOWS = [
  ['2024-03-07T00:00', '2024-04-04T00:00'],
  ['2024-10-17T00:00', '2024-11-07T00:00'],
  ['2022-09-15T00:00', '2022-09-28T00:00'],
  ['2023-09-27T00:00', '2023-10-05T00:00'],
  ['2024-04-04T00:00', '2024-04-10T00:00'],
].map(([a, b]) => [utc(a), utc(b)]).sort((x, y) => x[0] - y[0]);

export const INSTRUMENTS = [
  { symbol: 'EURUSD', name: 'Euro vs US Dollar', group: 'forex', point: 0.00001, digits: 5, base: 108000 },
  { symbol: 'USDJPY', name: 'US Dollar vs Japanese Yen', group: 'forex', point: 0.001, digits: 3, base: 150000 },
];

const SUNDAY_WEEKS = 345600;
const STORED = { M5: 300, M15: 900, M30: 1800, H1: 3600, H4: 14400, D1: 86400, W1: 604800 };

// Forex trades from Sunday 22:00 to Friday 22:00 UTC.
function open(t) {
  const d = new Date(t * 1000);
  const wd = d.getUTCDay(), h = d.getUTCHours();
  if (wd === 6) return false;
  if (wd === 5 && h >= 22) return false;
  if (wd === 0 && h < 22) return false;
  return true;
}

function rnd(seed) {
  let x = seed >>> 0 || 1;
  return () => { x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0; return x / 4294967296; };
}

export function minutesOf(inst) {
  const r = rnd(inst.base);
  const rows = [];
  let p = inst.base;
  for (const [a, b] of WINDOWS) {
    for (let t = a; t < b; t += 60) {
      if (!open(t)) continue;
      if (r() < 0.01) continue; // the odd missing minute
      const o = p;
      const c = o + Math.round((r() - 0.5) * 40);
      const h = Math.max(o, c) + Math.round(r() * 15);
      const l = Math.min(o, c) - Math.round(r() * 15);
      rows.push([t, o, h, l, c, 5 + Math.round(r() * 10), 1 + Math.round(r() * 50)]);
      p = c;
    }
  }
  return rows;
}

// The store's UTC roll-up: the head's open, extremes, the last close, summed volume, and the
// mean spread rounded down.
function rollUp(rows, p) {
  const out = [];
  let n = 0, spSum = 0;
  const close = () => { if (out.length) out[out.length - 1][5] = Math.floor(spSum / n); };
  for (const row of rows) {
    const start = p === 604800 ? Math.floor((row[0] + SUNDAY_WEEKS) / p) * p - SUNDAY_WEEKS : Math.floor(row[0] / p) * p;
    const last = out[out.length - 1];
    if (last && last[0] === start) {
      last[2] = Math.max(last[2], row[2]); last[3] = Math.min(last[3], row[3]); last[4] = row[4]; last[6] += row[6];
      n += 1; spSum += row[5];
    } else {
      close();
      out.push([start, row[1], row[2], row[3], row[4], row[5], row[6]]);
      n = 1; spSum = row[5];
    }
  }
  close();
  return out;
}

function packed(rows) {
  const buf = Buffer.alloc(rows.length * 28);
  rows.forEach((r, i) => {
    buf.writeUInt32LE(r[0], i * 28);
    for (let k = 1; k <= 4; k++) buf.writeInt32LE(r[k], i * 28 + k * 4);
    buf.writeUInt32LE(r[5], i * 28 + 20);
    buf.writeUInt32LE(r[6], i * 28 + 24);
  });
  return buf;
}

export function seed(dataDir) {
  for (const inst of INSTRUMENTS) {
    const dir = join(dataDir, inst.symbol);
    mkdirSync(dir, { recursive: true });
    const m1 = minutesOf(inst);
    writeFileSync(join(dir, 'M1.bin'), packed(m1));
    const counts = { M1: m1.length };
    for (const [tf, p] of Object.entries(STORED)) {
      const rows = rollUp(m1, p);
      counts[tf] = rows.length;
      writeFileSync(join(dir, tf + '.bin'), packed(rows));
    }
    writeFileSync(join(dir, 'meta.json'), JSON.stringify({
      symbol: inst.symbol, name: inst.name, group: inst.group, point: inst.point, digits: inst.digits,
      bars: m1.length, counts, first: m1[0][0], last: m1[m1.length - 1][0], has_spread: true, week: 'sun',
    }, null, 2));
  }
}
