// The prop rules' cost. (1) Account.step over PROP_MINUTES minutes (1e6) with 10 open positions,
// with the prop watch (taking calm minutes whole, which must judge as every quote one by one does)
// against the same walk without it; goal: the watch adds
// under 30 %. Both walks must end with the same account before the ratio is printed, and the watch
// must have seen quotes and broken no rule. (2) odds with 200 runs over a year of traded days;
// goal: under 100 ms, and the same answer twice for one seed. Each figure is the best of ROUNDS.
// Run: node bench/prop.mjs
import * as sim from '../web/sim.js';
import * as prop from '../web/prop.js';

const MINUTES = Number(process.env.PROP_MINUTES) || 1e6;
const ROUNDS = Number(process.env.PROP_ROUNDS) || 3;
const EURUSD = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, contract: 100000, has_spread: true };
const T0 = Date.UTC(2015, 0, 5) / 1000;

function bars(n) {
  let seed = 12345;
  const rnd = () => ((seed = (Math.imul(seed, 1103515245) + 12345) & 0x7fffffff) / 0x7fffffff);
  const out = new Array(n);
  let c = 110000;
  for (let i = 0; i < n; i++) {
    const o = c;
    c = Math.max(50000, o + Math.round((rnd() - 0.5) * 40));
    const h = Math.max(o, c) + Math.round(rnd() * 10), l = Math.min(o, c) - Math.round(rnd() * 10);
    out[i] = { t: T0 + i * 60, o, h, l, c, sp: 8, v: 1 };
  }
  return out;
}

// The shipped two-phase preset (no floating rule), and the same with a floating-risk rule, which
// prices every open position at its stop on each quote.
const PRESET = { phases: [{ target: 0.08, days: 30, minDays: 5 }, { target: 0.05, days: 60, minDays: 5 }],
  dailyLoss: { percent: 0.05, of: 'dayStartBalance' }, maxLoss: { percent: 0.12, of: 'initialBalance' },
  newsMinutes: 2, dayOffsetMin: 120, daySummer: 'eu' };
const RISK = { ...PRESET, floating: { percent: 0.5, mode: 'risk' } };

// watched: 0 no watch, 1 the watch quote by quote only, 2 the watch that may take a calm minute whole.
function walk(list, watched, rules) {
  sim.resetTickets();
  const acc = new sim.Account(EURUSD, { balance: 1e9, leverage: 500 });
  acc.quoteFrom(list[0]);
  for (let k = 0; k < 10; k++) acc.market(k % 2 ? -1 : 1, 0.1, 0, 0, 0);
  let seen = 0;
  const s = prop.start(rules, { balance: acc.balance, at: list[0].t });
  if (watched) acc.watch = (a, bid, ask, t) => { seen++; prop.quote(s, a, bid, ask, t); };
  if (watched === 2) acc.watch.minute = (a, t, lo, hi, n) => { if (!prop.calm(s, a, t, lo, hi)) return false; seen += n; return true; };
  const t = process.hrtime.bigint();
  for (let i = 1; i < list.length; i++) acc.step(list[i]);
  const secs = Number(process.hrtime.bigint() - t) / 1e9;
  // Each account draws its own run mark; everything else must match.
  return { secs, end: JSON.stringify(acc.serialise(), (k, v) => (k === 'run' ? undefined : v)), seen, breach: s.breach, judged: JSON.stringify(prop.serialise(s)) };
}

const list = bars(MINUTES);
for (const [name, rules] of [['preset', PRESET], ['preset with floating risk', RISK]]) {
  // The judge that may take calm minutes whole must end where the judge of every quote ends.
  const each = walk(list, 1, rules);
  let plainBest = Infinity, watchedBest = Infinity, plainEnd = '', watchedEnd = '', seen = 0, breach = null;
  for (let r = 0; r < ROUNDS; r++) {
    const a = walk(list, 0, rules), b = walk(list, 2, rules);
    if (b.judged !== each.judged) throw new Error('the watch judging calm minutes whole ended elsewhere than quote by quote');
    if (b.end !== each.end) throw new Error('the watched walks ended with other accounts');
    plainBest = Math.min(plainBest, a.secs);
    watchedBest = Math.min(watchedBest, b.secs);
    plainEnd = a.end; watchedEnd = b.end; seen = b.seen; breach = b.breach;
  }
  if (plainEnd !== watchedEnd) throw new Error('the watched walk ended with another account');
  if (!(seen >= MINUTES - 1) || breach) throw new Error(`the watch saw ${seen} quotes, breach ${JSON.stringify(breach)}`);
  const added = watchedBest / plainBest - 1;
  console.log(`prop watch (${name}): ${MINUTES} minutes ${plainBest.toFixed(3)} s plain, ${watchedBest.toFixed(3)} s watched ` +
    `(${each.secs.toFixed(3)} s judging every quote), ` +
    `${seen} quotes judged, adds ${(added * 100).toFixed(1)} % (goal < 30 %) ${added < 0.3 ? 'ok' : 'MISSED'}`);
}

// A year of traded days: 250 weekdays, a few trades each.
const trades = [];
let seed = 99;
const rnd = () => ((seed = (Math.imul(seed, 1103515245) + 12345) & 0x7fffffff) / 0x7fffffff);
for (let d = 0, day = 0; d < 250; day++) {
  const t = T0 + day * 86400;
  const wd = new Date(t * 1000).getUTCDay();
  if (wd === 0 || wd === 6) continue;
  d++;
  for (let k = 0; k < 3; k++) {
    const open = t + 3600 * (8 + k * 2);
    trades.push({ openTime: open, closeTime: open + 1800, profit: Math.round((rnd() - 0.45) * 800), mae: 20 });
  }
}
const rules = { dailyLoss: { percent: 0.05 }, maxLoss: { percent: 0.1 }, phases: [{ target: 0.08, days: 30, minDays: 5 }], consistency: 0.5 };
const worst = (tr) => -Math.abs(tr.profit) * 0.5;
let oddsBest = Infinity, first = null;
for (let r = 0; r < ROUNDS * 3; r++) {
  const t = process.hrtime.bigint();
  const o = prop.odds(trades, rules, { runs: 200, balance: 100000, seed: 7, worstOf: worst });
  oddsBest = Math.min(oddsBest, Number(process.hrtime.bigint() - t) / 1e6);
  if (first === null) first = JSON.stringify(o);
  else if (first !== JSON.stringify(o)) throw new Error('one seed dealt two answers');
}
const o = JSON.parse(first);
console.log(`prop odds: 200 runs from ${o.from} traded days, pass ${(o.pass * 100).toFixed(1)} %, ` +
  `${oddsBest.toFixed(2)} ms (goal < 100 ms) ${oddsBest < 100 ? 'ok' : 'MISSED'}`);
