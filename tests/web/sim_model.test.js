// The walk's shortcuts (idle minutes, quiet positions, cached sums for the stop-out level) against the
// plain walk that visits every position at every quote: random runs must end in the same account.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as sim from '../../web/sim.js';

const MARKETS = {
  EURUSD: { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, contract: 100000, has_spread: true },
  USDJPY: { symbol: 'USDJPY', group: 'forex', quote: 'JPY', point: 0.001, contract: 100000, has_spread: false },
  BTCPERP: { symbol: 'BTCUSDT', group: 'crypto', market: 'perp', quote: 'USDT', point: 0.01, contract: 1, has_spread: false },
};
const T0 = Date.UTC(2023, 2, 6) / 1000;

function rng(seed) {
  let s = seed >>> 0;
  return () => ((s = (Math.imul(s, 1664525) + 1013904223) >>> 0) / 4294967296);
}

// drift moves the market one way, so most minutes bring new excursions and trails keep tightening.
function scenario(inst, seed, plain, opts, drift = 0) {
  sim.resetTickets();
  const r = rng(seed);
  const acc = new sim.Account(inst, opts);
  acc._plainWalk = plain;
  const base = inst.point === 0.001 ? 150000 : inst.point === 0.01 ? 2500000 : 110000;
  const vol = inst.point === 0.01 ? 3000 : 60;
  const bars = [];
  let c = base;
  for (let i = 0; i < 2000; i++) {
    const o = r() < 0.02 ? c + Math.round((r() - 0.5) * vol * 8) : c;
    c = Math.max(1000, o + drift + Math.round((r() - 0.5) * vol));
    const h = Math.max(o, c) + Math.round(r() * vol / 3), l = Math.min(o, c) - Math.round(r() * vol / 3);
    bars.push({ t: T0 + i * 60, o, h, l, c, sp: r() < 0.3 ? 0 : 5 + Math.round(r() * 10), v: 1 });
  }
  acc.setFunding(bars.filter((b, i) => i % 480 === 7).map((b) => [b.t - 30, (r() - 0.4) * 0.001]));
  acc.quoteFrom(bars[0]);
  const events = [];
  let i = 1;
  while (i < bars.length) {
    const e = acc.step(bars[i]);
    if (e) events.push([i, e]);
    const x = r();
    const d = vol * (1 + Math.floor(r() * 6));
    if (x < 0.04) acc.market(r() < 0.5 ? 1 : -1, 0.01 + Math.floor(r() * 50) / 100, r() < 0.6 ? d : 0, r() < 0.6 ? d * 2 : 0, r() < 0.3 ? d : 0);
    else if (x < 0.06) {
      const buy = r() < 0.5, above = r() < 0.5;
      const type = buy ? (above ? sim.PENDING.BUY_STOP : sim.PENDING.BUY_LIMIT) : above ? sim.PENDING.SELL_LIMIT : sim.PENDING.SELL_STOP;
      acc.placeOrder(type, 0.1, acc.bid + (above ? d : -d), 0, 0, r() < 0.3 ? bars[i].t + 600 : 0);
    } else if (x < 0.07 && acc.open.length) {
      const p = acc.open[Math.floor(r() * acc.open.length)];
      acc.modify(p, { sl: p.side > 0 ? acc.bid - d : acc.ask + d, trail: r() < 0.5 ? d : 0 });
    } else if (x < 0.075 && acc.open.length) acc.partialClose(acc.open[0], 0.05);
    else if (x < 0.08 && acc.open.length) acc.closePosition(acc.open[acc.open.length - 1]);
    else if (x < 0.09 && i > 10) {
      const back = 1 + Math.floor(r() * 8);
      acc.quoteFrom(bars[i - back]);
      i -= back - 1;
      continue;
    }
    i++;
  }
  const saved = acc.serialise();
  delete saved.nextTicket;
  return { saved, events };
}

function close(a, b, path) {
  if (typeof a === 'number' && typeof b === 'number') {
    assert.ok(a === b || Math.abs(a - b) <= 1e-7 * Math.max(1, Math.abs(a), Math.abs(b)), `${path}: ${a} vs ${b}`);
    return;
  }
  if (a && b && typeof a === 'object') {
    assert.equal(Array.isArray(a), Array.isArray(b), path);
    const ka = Object.keys(a).filter((k) => k !== 'run'), kb = Object.keys(b).filter((k) => k !== 'run');
    assert.deepEqual(ka, kb, path);
    for (const k of ka) close(a[k], b[k], `${path}.${k}`);
    return;
  }
  assert.equal(a, b, path);
}

test('the walk with its shortcuts ends where the plain walk ends', () => {
  const runs = [
    ['EURUSD', { balance: 10000, leverage: 100, commission: 7, swapLong: -3, swapShort: 1 }],
    ['EURUSD', { balance: 500, leverage: 500, stopOut: 50 }],
    ['USDJPY', { balance: 3000, leverage: 50, swapLong: 2, swapShort: -4 }],
    ['BTCPERP', { balance: 20000, leverage: 20 }],
    ['BTCPERP', { balance: 2000, leverage: 50, marginMode: 'isolated' }],
    ['EURUSD', { balance: 10000, leverage: 100 }, 25],
    ['BTCPERP', { balance: 20000, leverage: 20 }, -1200],
  ];
  let closes = 0;
  for (const [name, opts, drift] of runs) {
    for (const seed of [1, 2, 3]) {
      const fast = scenario(MARKETS[name], seed, false, opts, drift);
      const plain = scenario(MARKETS[name], seed, true, opts, drift);
      close(fast.saved, plain.saved, `${name}/${seed}`);
      assert.deepEqual(fast.events, plain.events, `${name}/${seed} events`);
      closes += fast.saved.closed.length;
    }
  }
  assert.ok(closes > 100, `the runs closed ${closes} trades`);
});
