// Trailing stops that tighten inside a minute taken in one step (idle minutes and quiet positions)
// against the walk that moves them quote by quote: on seeded markets every fill, close, stop,
// excursion, history row and balance must be the same to the last bit, and the plain walk that
// visits every position at every quote must agree within rounding of its sums.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as sim from '../../web/sim.js';

const EURUSD = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, contract: 100000, has_spread: true };
const BTCPERP = { symbol: 'BTCUSDT', group: 'crypto', market: 'perp', quote: 'USDT', point: 0.01, contract: 1, has_spread: false };
const T0 = Date.UTC(2023, 2, 6) / 1000;

function rng(seed) {
  let s = seed >>> 0;
  return () => ((s = (Math.imul(s, 1664525) + 1013904223) >>> 0) / 4294967296);
}

function market(c) {
  const r = rng(c.seed);
  const out = [];
  let x = c.base || 110000;
  for (let i = 0; i < (c.minutes || 3000); i++) {
    const o = c.gaps && r() < 0.03 ? x + Math.round((r() - 0.5) * c.vol * 10) : x;
    x = Math.max(1000, o + c.drift + Math.round((r() - 0.5) * c.vol));
    const h = Math.max(o, x) + Math.round(r() * c.vol / 4), l = Math.min(o, x) - Math.round(r() * c.vol / 4);
    out.push({ t: T0 + i * 60, o, h, l, c: x, sp: 4 + Math.round(r() * 6), v: 1 });
  }
  return out;
}

// mode: 'old' moves trails quote by quote, 'plain' visits every position at every quote.
function run(c, mode) {
  sim.resetTickets();
  const r = rng(c.seed + 1);
  const bars = market(c);
  const acc = new sim.Account(c.inst || EURUSD, { balance: c.balance || 1e7, leverage: 100 });
  if (mode === 'old') acc._noTrailQuiet = true;
  if (mode === 'plain') acc._plainWalk = true;
  acc.quoteFrom(bars[0]);
  const events = [];
  for (let i = 1; i < bars.length; i++) {
    const ticks = c.ticks && i % 3 === 0 ? [0, 1, 2, 3].map((k) => {
      const b = bars[i], q = [b.o, b.l, b.h, b.c][k];
      return { t: b.t + k * 10, bid: q, ask: q + b.sp };
    }) : undefined;
    const e = acc.step(bars[i], ticks);
    if (e) events.push([i, e]);
    if (i % c.every === 0 && acc.open.length < c.positions) {
      const k = acc.open.length;
      const side = c.sides === 'both' ? (k % 2 ? -1 : 1) : c.sides;
      const trail = c.trails[k % c.trails.length];
      acc.market(side, 0.1 + (k % 5) / 10, r() < 0.3 ? c.vol * 8 : 0, r() < 0.2 ? c.vol * 20 : 0, trail);
    }
    if (c.edits && r() < 0.01 && acc.open.length) {
      const p = acc.open[Math.floor(r() * acc.open.length)];
      acc.modify(p, { trail: c.trails[Math.floor(r() * c.trails.length)] || 0 });
    }
    if (c.pending && r() < 0.01) {
      const d = c.vol * (1 + Math.floor(r() * 4));
      acc.placeOrder(r() < 0.5 ? sim.PENDING.BUY_STOP : sim.PENDING.SELL_STOP, 0.1, acc.bid + (r() < 0.5 ? d : -d), 0, 0, 0, { trail: c.trails[0] });
    }
    if (c.back && i > 20 && r() < 0.01) {
      const b = 2 + Math.floor(r() * 6);
      acc.quoteFrom(bars[i - b]);
      i -= b;
    }
  }
  const saved = acc.serialise();
  delete saved.nextTicket;
  return { saved, events, closed: acc.closed.length };
}

function near(a, b, path) {
  if (typeof a === 'number' && typeof b === 'number') {
    assert.ok(a === b || Math.abs(a - b) <= 1e-7 * Math.max(1, Math.abs(a), Math.abs(b)), `${path}: ${a} vs ${b}`);
    return;
  }
  if (a && b && typeof a === 'object') {
    const ka = Object.keys(a).filter((k) => k !== 'run'), kb = Object.keys(b).filter((k) => k !== 'run');
    assert.deepEqual(ka, kb, path);
    for (const k of ka) near(a[k], b[k], `${path}.${k}`);
    return;
  }
  assert.equal(a, b, path);
}

const CASES = [
  { name: 'one-way up, buys, trails of four sizes', seed: 1, drift: 3, vol: 40, every: 20, positions: 60, sides: 1, trails: [60, 120, 250, 500] },
  { name: 'one-way down, sells, trails of four sizes', seed: 2, drift: -3, vol: 40, every: 20, positions: 60, sides: -1, trails: [60, 120, 250, 500] },
  { name: 'one-way up, both sides, some without a trail', seed: 3, drift: 4, vol: 40, every: 15, positions: 80, sides: 'both', trails: [50, 0, 90, 300, 0] },
  { name: 'random walk, both sides', seed: 4, drift: 0, vol: 40, every: 10, positions: 100, sides: 'both', trails: [30, 70, 150] },
  { name: 'gaps through the stops', seed: 5, drift: 2, vol: 40, gaps: true, every: 10, positions: 50, sides: 'both', trails: [40, 80, 200] },
  { name: 'trails that never move', seed: 6, drift: 3, vol: 40, every: 20, positions: 40, sides: 'both', trails: [1e7] },
  { name: 'trails under a minute\'s swing', seed: 7, drift: 1, vol: 40, every: 5, positions: 40, sides: 'both', trails: [5, 11, 23] },
  { name: 'hand changes, pending orders and stepping back', seed: 8, drift: 3, vol: 40, every: 15, positions: 40, sides: 'both', trails: [60, 150], edits: true, pending: true, back: true },
  { name: 'quotes from ticks on some minutes', seed: 9, drift: -2, vol: 40, every: 15, positions: 40, sides: 'both', trails: [50, 120], ticks: true },
  { name: 'a small account stopped out', seed: 10, drift: 6, vol: 60, every: 5, positions: 100, sides: -1, trails: [400, 900], balance: 3000 },
  { name: 'perpetual with funding-free fees, both sides', seed: 11, inst: BTCPERP, base: 2500000, drift: 40, vol: 3000, every: 10, positions: 40, sides: 'both', trails: [4000, 9000, 20000] },
];

test('trails tightened in one step leave the account exactly as the quote-by-quote walk does', () => {
  for (const c of CASES) {
    const now = run(c, 'new'), old = run(c, 'old');
    assert.ok(now.closed > 0 || c.trails[0] >= 1e7, `${c.name}: nothing closed, so nothing was tested`);
    assert.deepEqual(now.events, old.events, c.name);
    assert.deepEqual(JSON.parse(JSON.stringify(now.saved, (k, v) => (k === 'run' ? undefined : v))),
      JSON.parse(JSON.stringify(old.saved, (k, v) => (k === 'run' ? undefined : v))), c.name);
  }
});

test('and the plain walk agrees with it within rounding of the sums', () => {
  for (const c of CASES) {
    const now = run(c, 'new'), plain = run(c, 'plain');
    assert.deepEqual(now.events, plain.events, c.name);
    near(now.saved, plain.saved, c.name);
  }
});
