// A full board judged at the end of a challenge: 200 runs of 500 trades each re-scored against a
// seen record of 43000 minutes (a month of M1) with the margin walk, then ranked, against scoring
// the same trades alone (goal: under 200 ms, and the checks at most 5x the scoring). Before the
// ratio is printed, every run's figures from the full judging are checked to equal the plain
// score's, and every run to pass as plausible (the trades are made to fit the minutes).
// Each figure is the best of ROUNDS runs, since the machine is shared. Run: node bench/challenge.mjs
import * as C from '../web/challenge.js';
import * as CU from '../web/challengeui.js';
import * as sim from '../web/sim.js';

const ROUNDS = Number(process.env.CHALLENGE_ROUNDS) || 5;
const MINUTES = 43000, RUNS = 200, TRADES = 500;
const T0 = Date.UTC(2024, 0, 1) / 1000;
let seed = 7;
const rnd = () => ((seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0) / 4294967296);

const inst = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, contract: 100000, has_spread: true };
const acc = new sim.Account(inst, { balance: 100000, leverage: 100 });
acc.quoteFrom({ t: T0, o: 110000, h: 110010, l: 109990, c: 110000, sp: 5, v: 1 });

const bars = new Map();
const mid = [];
let p = 110000, low = Infinity, high = -Infinity;
for (let i = 0; i < MINUTES; i++) {
  p += Math.round((rnd() - 0.5) * 20);
  const lo = p - 5, hi = p + 8;
  bars.set(T0 + i * 60, [lo, hi]);
  mid.push(p);
  low = Math.min(low, lo); high = Math.max(high, hi);
}

const runs = [];
for (let r = 0; r < RUNS; r++) {
  const trades = [];
  for (let k = 0; k < TRADES; k++) {
    // Trades one after another through the month, each inside its own minutes.
    const a = Math.floor((k / TRADES) * (MINUTES - 2)) + Math.floor(rnd() * 40);
    const b = Math.min(MINUTES - 1, a + 1 + Math.floor(rnd() * 40));
    trades.push([T0 + a * 60, T0 + b * 60, mid[Math.min(a, MINUTES - 1)], mid[b], rnd() < 0.5 ? 1 : -1, 0.1]);
  }
  runs.push({ who: 'p' + r, trades: trades.sort((x, y) => x[0] - y[0]) });
}
const challenge = { from: T0, to: T0 + MINUTES * 60, rules: { maxLots: 5 }, judge: { acc, inst }, seen: { low, high, until: T0 + MINUTES * 60, bars } };

function best(fn) {
  let s = Infinity, out;
  for (let i = 0; i < ROUNDS; i++) { const t = process.hrtime.bigint(); out = fn(); s = Math.min(s, Number(process.hrtime.bigint() - t) / 1e6); }
  return { ms: s, out };
}

const value = CU.pointValue(acc);
const judged = best(() => C.rank(runs.map((r) => CU.reScore(r, challenge))));
const scored = best(() => runs.map((r) => C.score(C.unpackTrades(r.trades), { value, ...CU.costs(acc), balance: acc.startBalance })));

const byWho = new Map(judged.out.map((r) => [r.who, r]));
if (judged.out.length !== RUNS) throw new Error(`the board holds ${judged.out.length} runs, not ${RUNS}`);
runs.forEach((r, i) => {
  const j = byWho.get(r.who);
  if (j.implausible || j.broke) throw new Error(`${r.who} was judged ${j.implausible ? 'implausible' : 'broken'}`);
  for (const k of C.SUMMARY) if (j.stats[k] !== scored.out[i][k]) throw new Error(`${r.who}: ${k} ${j.stats[k]} against ${scored.out[i][k]}`);
});

const ratio = judged.ms / scored.ms;
const line = (ok) => (ok ? 'met' : 'MISSED');
console.log(`challenge: rank(reScore) of ${RUNS} runs x ${TRADES} trades over ${MINUTES} seen minutes: ${judged.ms.toFixed(1)} ms (goal: under 200 ms) ${line(judged.ms < 200)}`);
console.log(`challenge: the same trades scored alone: ${scored.ms.toFixed(1)} ms; checks and ranking ${ratio.toFixed(2)}x the scoring (goal: at most 5x) ${line(ratio <= 5)}`);
