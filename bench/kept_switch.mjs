// What a trader waits for when a market switch weighs an open trade a saved run holds, in Chromium,
// over RUNS saved runs, the same page work timed for the base program (BASE_BIN, by default this
// checkout's own build/release/pelorin, with its own page) and for ours (PELORIN_BIN), both running at
// once:
// - the trade saved from the page, the run still there: the time from the pick until the switch
//   goes on without a question, the first after the save and the median of ROUNDS; both sides must
//   switch without asking before a ratio is printed;
// - the run deleted since: ours asks before the trade goes (its time to the question on screen);
//   the base switches without asking, which drops the trade, and is printed as a miss.
// Run: PELORIN_BIN=build/release/pelorin node bench/kept_switch.mjs
import { median, openedPage, sides, startSides, endSides } from './two_sides.mjs';

const ROUNDS = Number(process.env.KEPT_ROUNDS) || 7;
const RUNS = Number(process.env.KEPT_RUNS) || 500;
const fmt = (ms) => ms.toFixed(1) + ' ms';

const opened = (prog) => openedPage(prog, {
  init: () => { localStorage.setItem('chart.tz.told.v1', '1'); localStorage.setItem('chart.market.v1', 'EURUSD'); },
  ready: () => !!(window.APP && window.APP.S.m1 && window.APP.S.acc && document.documentElement.getAttribute('data-started') === '1'),
});

// RUNS saved runs of the account on the chart, saved through the program as the page saves them.
const saveRuns = (page) => page.evaluate(async (RUNS) => {
  const { api } = await import('./data.js');
  const { snapshot } = await import('./sessions.js');
  const data = snapshot();
  for (let r = 0; r < RUNS; r++) await api.saveSession('bench run ' + r, data);
  return (await api.sessions()).sessions.length;
}, RUNS);

// Back on EURUSD with one open trade kept in a run saved from the page; answers the run's name.
const keptTrade = (page, k) => page.evaluate(async (k) => {
  const { S, clock, trading } = window.APP;
  const market = await import('./market.js');
  const settled = () => new Promise((resolve) => { const look = () => (S.inst.symbol === 'EURUSD' && clock.handsBusy() === 0 && S.m1 && S.m1.n > 0 ? resolve() : setTimeout(look, 5)); look(); });
  if (S.inst.symbol !== 'EURUSD') await market.selectSymbol('EURUSD');
  await settled();
  S.acc.market(1, 0.1);
  trading.render();
  const name = 'held ' + k;
  const windowed = await import('./sessions_window.js');
  if (await windowed.keepThisRun(name, null) === null) throw new Error('the run was not saved');
  return name;
}, k);

// One pick of USDJPY: the time until the switch goes on or the question is on screen, and which;
// a question is declined.
const pickOnce = (page) => page.evaluate(async () => {
  const { S } = window.APP;
  const market = await import('./market.js');
  const ask = await import('./ask.js');
  const t0 = performance.now();
  const pick = market.selectSymbol('USDJPY');
  const asked = await new Promise((resolve) => { const look = () => (ask.isUp() ? resolve(true) : S.inst.symbol === 'USDJPY' ? resolve(false) : setTimeout(look, 1)); look(); });
  const ms = performance.now() - t0;
  if (asked) document.querySelector('#ask .ask-cancel').click();
  await pick;
  return { ms, asked, open: S.acc.open.length };
});

try {
  await startSides(opened, async (s) => { s.listed = await saveRuns(s.page); s.held = []; });
  for (let k = 0; k < ROUNDS; k++) {
    for (const s of sides) {
      await keptTrade(s.page, k);
      const got = await pickOnce(s.page);
      if (got.asked) throw new Error(`${s.name}: the switch asked about a trade a listed run holds`);
      s.held.push(got.ms);
    }
  }
  console.log(`market switch over ${RUNS} saved runs, the open trade held by a listed run (pick to the switch going on)`);
  for (const [what, of] of [['first after the save', (s) => s.held[0]], [`median of ${ROUNDS}`, (s) => median(s.held)]]) {
    const [b, o] = sides.map(of);
    console.log(`  ${what}: base ${fmt(b)}, ours ${fmt(o)}, ours/base ${(o / b).toFixed(2)}`);
  }
  // The run deleted by another window: what the pick does with the trade.
  for (const s of sides) {
    const name = await keptTrade(s.page, 'gone');
    await fetch(`${s.prog.base}/api/sessions/${encodeURIComponent(name)}`, { method: 'POST', headers: { 'X-Pelorin-Key': s.prog.key } });
    s.gone = await pickOnce(s.page);
  }
  console.log('market switch, the run that held the open trade deleted since');
  for (const s of sides) {
    if (s.gone.asked) console.log(`  ${s.name}: asks first, the question on screen in ${fmt(s.gone.ms)}; the trade stays when declined (${s.gone.open} open)`);
    else console.log(`  ${s.name}: MISS: switched in ${fmt(s.gone.ms)} without asking; the trade was dropped`);
  }
  for (const s of sides) if (s.listed < RUNS) console.log(`  ${s.name}: MISS: only ${s.listed} of ${RUNS} runs listed`);
} finally {
  await endSides();
}
