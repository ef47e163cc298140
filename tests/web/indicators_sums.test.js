// The blocks that keep running sums, against the same sums taken over each window afresh, over
// series whose volume stops, starts late, never comes, comes back, or runs throughout: a window
// that has turned all zero must read what a fresh sum of it reads, not what the floats added and
// taken away left over. Converted ta.* calls ride on the same sums, walked and in columns.
import test from 'node:test';
import assert from 'node:assert/strict';
import * as I from '../../web/indicators.js';
import { convert } from '../../web/pine.js';
import { load, randomBars } from './pine_load.mjs';

const N = 240;
// Fractional volumes, as crypto pairs have them: their sums are not exact in floats.
const base = randomBars(N, 11).map((b, i) => ({ ...b, v: 0.1 + ((i * 37) % 23) * 0.37 }));
const withVolume = (on) => base.map((b, i) => ({ ...b, v: on(i) ? b.v : 0 }));
const SERIES = [
  ['volume throughout', withVolume(() => true)],
  ['volume stops', withVolume((i) => i < 120)],
  ['volume starts late', withVolume((i) => i >= 120)],
  ['no volume at all', withVolume(() => false)],
  ['volume stops and comes back', withVolume((i) => i < 80 || i >= 160)],
];

// ---- the same figures, each window summed afresh
const sum = (xs) => xs.reduce((a, b) => a + b, 0);
const windows = (len, n, from, fn) => Array.from({ length: len }, (_, i) => (i < from ? null : fn(i - n + 1, i)));
const typical = (b) => (b.h + b.l + b.c) / 3;
const mult = (b) => (b.h === b.l ? 0 : ((b.c - b.l) - (b.h - b.c)) / (b.h - b.l));
const fresh = {
  mfi: (bars, n) => windows(bars.length, n, n, (a, z) => {
    let up = 0, down = 0;
    for (let j = a; j <= z; j++) {
      const x = typical(bars[j]), d = x - typical(bars[j - 1]);
      if (d > 0) up += x * bars[j].v; else if (d < 0) down += x * bars[j].v;
    }
    return down === 0 ? 100 : 100 - 100 / (1 + up / down);
  }),
  cmf: (bars, n) => windows(bars.length, n, n - 1, (a, z) => {
    const w = bars.slice(a, z + 1), vol = sum(w.map((b) => b.v));
    return vol === 0 ? null : sum(w.map((b) => mult(b) * b.v)) / vol;
  }),
  vwma: (bars, n) => windows(bars.length, n, n - 1, (a, z) => {
    const w = bars.slice(a, z + 1), vol = sum(w.map((b) => b.v));
    return vol === 0 ? null : sum(w.map((b) => b.c * b.v)) / vol;
  }),
  eom: (bars, n) => {
    const raw = bars.map((b, i) => {
      if (i === 0) return null;
      const span = b.h - b.l, move = (b.h + b.l) / 2 - (bars[i - 1].h + bars[i - 1].l) / 2;
      return b.v === 0 || span === 0 ? 0 : move / ((b.v / 100000000) / span);
    });
    return windows(bars.length, n, n, (a, z) => sum(raw.slice(a, z + 1)) / n);
  },
  sma: (xs, n) => windows(xs.length, n, n - 1, (a, z) => sum(xs.slice(a, z + 1)) / n),
  wma: (xs, n) => windows(xs.length, n, n - 1, (a, z) => sum(xs.slice(a, z + 1).map((x, k) => x * (k + 1))) / (n * (n + 1) / 2)),
  stdev: (xs, n) => windows(xs.length, n, n - 1, (a, z) => {
    const w = xs.slice(a, z + 1), m = sum(w) / n;
    return Math.sqrt(sum(w.map((x) => (x - m) ** 2)) / n);
  }),
  sum: (xs, n) => windows(xs.length, n, n - 1, (a, z) => sum(xs.slice(a, z + 1))),
  volumeOscillator: (bars, f, s) => {
    const v = bars.map((b) => b.v), fast = fresh.sma(v, f), slow = fresh.sma(v, s);
    return slow.map((x, i) => (x === null || x === 0 ? null : 100 * (fast[i] - x) / x));
  },
};

// A fresh sum of zeros is 0, and a figure of it (100, null) is what it is: those are met exactly;
// other values to the rounding of the floats.
function same(got, want, what) {
  assert.equal(got.length, want.length, what);
  got.forEach((v, i) => {
    const w = want[i];
    if (w === null || w === 0 || w === 100) assert.equal(v, w, `${what} at ${i}: ${v} against ${w}`);
    else assert.ok(v !== null && Math.abs(v - w) <= 1e-9 * Math.max(1, Math.abs(w)), `${what} at ${i}: ${v} against ${w}`);
  });
}

test('running sums read what each window summed afresh reads', () => {
  for (const [name, bars] of SERIES) {
    const v = bars.map((b) => b.v);
    const blocks = [
      ['mfi', I.mfi(bars, 14), fresh.mfi(bars, 14)],
      ['cmf', I.cmf(bars, 20), fresh.cmf(bars, 20)],
      ['vwma', I.vwma(bars.map((b) => b.c), v, 10), fresh.vwma(bars, 10)],
      ['easeOfMovement', I.easeOfMovement(bars, 14), fresh.eom(bars, 14)],
      ['sma of the volume', I.sma(v, 9), fresh.sma(v, 9)],
      ['wma of the volume', I.wma(v, 9), fresh.wma(v, 9)],
      ['stdev of the volume', I.stdev(v, 9), fresh.stdev(v, 9)],
      ['volumeOscillator', I.volumeOscillator(bars, 5, 20), fresh.volumeOscillator(bars, 5, 20)],
    ];
    for (const [block, got, want] of blocks) same(got, want, `${block}, ${name}`);
  }
});

test('the money flow index stays within 0 to 100, and 100 where no money flowed out', () => {
  const cat = I.CATALOGUE.mfi;
  for (const [name, bars] of SERIES) {
    const drawn = cat.build(bars, { period: 14 }).lines[0].values;
    for (const [i, x] of drawn.entries()) if (x !== null) assert.ok(x >= 0 && x <= 100, `${name} at ${i}: ${x}`);
  }
  const none = I.mfi(SERIES[3][1], 14);
  assert.deepEqual(none.slice(0, 15), [...Array(14).fill(null), 100], 'no volume at all: 100 from the first window on');
  assert.ok(none.slice(14).every((x) => x === 100));
});

test('flat closes after a jump: the oscillators of changes read a flat window as flat', () => {
  // a jump far from the prices around it, then prices off the whole points, then nothing moves
  const closes = [100, 100000.7, 100.1, 100.33, 100.37, 100.41, 100.9, ...Array(16).fill(101.3)];
  const bars = closes.map((c, i) => ({ t: i * 60, o: c, h: c, l: c, c, sp: 0, v: 0 }));
  const cmo = I.cmo(bars, 4), ult = I.ultimate(bars, 2, 3, 4);
  for (let i = 12; i < bars.length; i++) {
    assert.equal(cmo[i], 0, `cmo at ${i}`);
    assert.equal(ult[i], 0, `ultimate at ${i}`);
  }
});

test('converted ta.mfi, ta.sum, ta.sma and ta.stdev of the volume, walked and in columns', async () => {
  const src = '//@version=5\nindicator("T")\nplot(ta.mfi(hlc3, 14))\nplot(ta.sum(volume, 9))\nplot(ta.sma(volume, 9))\nplot(ta.stdev(volume, 9))\n';
  for (const walk of [false, true]) {
    const c = convert(src, { walk });
    assert.equal(c.ok, true, JSON.stringify(c.problems));
    const mod = await load(c.code);
    for (const [name, bars] of SERIES) {
      const v = bars.map((b) => b.v);
      const [mfi, total, avg, sd] = mod.INDICATORS[c.key].build(bars, {}, { point: 1 }).lines.map((l) => l.values);
      const how = `${name}${walk ? ', walked' : ''}`;
      same(mfi, fresh.mfi(bars, 14), `ta.mfi, ${how}`);
      same(total, fresh.sum(v, 9), `ta.sum, ${how}`);
      same(avg, fresh.sma(v, 9), `ta.sma, ${how}`);
      same(sd, fresh.stdev(v, 9), `ta.stdev, ${how}`);
    }
  }
});
