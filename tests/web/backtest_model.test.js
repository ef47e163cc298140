// The back-test through the account's shortcuts (idle minutes taken whole, quiet positions, cached
// sums) against the same rows walked the plain way, every position at every quote: random signals
// on random minutes must give exactly the same trades, balance, deepest fall and statistics.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as bt from '../../web/backtest.js';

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

function market(inst, r, n, drift) {
  const base = inst.point === 0.001 ? 150000 : inst.point === 0.01 ? 2500000 : 110000;
  const vol = inst.point === 0.01 ? 3000 : 60;
  const rows = [];
  let c = base;
  for (let i = 0; i < n; i++) {
    const o = r() < 0.02 ? c + Math.round((r() - 0.5) * vol * 8) : c;
    c = Math.max(1000, o + drift + Math.round((r() - 0.5) * vol));
    const h = Math.max(o, c) + Math.round((r() * vol) / 3), l = Math.min(o, c) - Math.round((r() * vol) / 3);
    rows.push({ t: T0 + i * 60 + (r() < 0.01 ? 3600 * 10 : 0) + Math.floor(i / 500) * 36000, o, h, l, c, sp: r() < 0.3 ? 0 : 5 + Math.round(r() * 10), v: 1 });
  }
  return { rows, vol };
}

// Entries now and then, some with stops, targets and trails; closes and exits on their own bars.
function signals(r, n, vol, rich) {
  const flags = (p) => Array.from({ length: n }, () => (r() < p ? 1 : 0));
  const dist = () => Array.from({ length: n }, () => (r() < 0.5 ? vol * (1 + Math.floor(r() * 6)) : null));
  const entries = [{ id: 'L', dir: 1, when: flags(0.01) }, { id: 'S', dir: -1, when: flags(0.01) }];
  if (!rich) return { entries };
  return {
    entries,
    closes: [{ id: '*', dir: 1, when: flags(0.003) }, { id: 'S', when: flags(0.003) }],
    exits: [
      { id: 'x1', from: 'L', loss: dist(), profit: dist() },
      { id: 'x2', from: 'S', trail: dist(), loss: vol * 3 },
      { id: 'x3', from: '*', when: flags(0.01), trail: dist(), profit: dist() },
    ],
  };
}

// the run mark is drawn at random for every account
const unmarked = (res) => ({ ...res, trades: res.trades.map(({ run, ...t }) => t) });
const STRATEGY = (sig) => ({ key: 'random', params: [], build: () => sig });

test('the back-test gives exactly what the plain walk gives', () => {
  const runs = [
    ['EURUSD', {}, false, 0],
    ['EURUSD', { maxOpen: 3, reverse: false, commission: 7, swapLong: -3, swapShort: 1 }, true, 0],
    ['EURUSD', { sizing: 'risk', riskPct: 2, balance: 3000, leverage: 500, stopOut: 50 }, true, 20],
    ['USDJPY', { maxOpen: 2, swapLong: 2, swapShort: -4, spread: 3 }, true, 0],
    ['BTCPERP', { lots: 0.5, maxOpen: 2, reverse: false, funding: [[T0 + 6000, 0.0004], [T0 + 90000, -0.0003]] }, true, -900],
    ['BTCPERP', { lots: 0.2, marginMode: 'isolated', leverage: 50 }, true, 0],
    ['EURUSD', { fallFrom: T0 + 60 * 1500, rates: [{ t: 0, rate: 1 }] }, true, 0],
  ];
  let trades = 0;
  try {
    for (const [name, opts, rich, drift] of runs) {
      for (const seed of [1, 2]) {
        const inst = MARKETS[name];
        const r = rng(seed * 7 + name.length);
        const { rows, vol } = market(inst, r, 2500, drift);
        const sig = signals(r, rows.length, vol, rich);
        bt._setPlainWalks(false);
        const fast = bt.backtest(STRATEGY(sig), {}, rows, inst, opts);
        bt._setPlainWalks(true);
        const plain = bt.backtest(STRATEGY(sig), {}, rows, inst, opts);
        assert.deepEqual(unmarked(fast), unmarked(plain), `${name} ${JSON.stringify(opts)} seed ${seed}`);
        trades += fast.trades.length;
      }
    }
  } finally {
    bt._setPlainWalks(false);
  }
  assert.ok(trades > 300, `the runs made ${trades} trades`);
});
