// What a trader waits for with a large journal, in Chromium against the program at PELORIN_BIN over
// 200000 closed rows kept in five saved runs (the journal's largest answer, served by the program):
// - the press on "Every session" to the drawn window: every page task over 50 ms in between, seen
//   by a long-task observer (goal: none over 100 ms), the time to the drawn table, and the page's
//   own record of slow blocks of the journal's (each should stay under its 30 ms mark);
// - the market-switch question with the account holding closed trades that no saved run holds:
//   the time from the pick to the question on screen (goal: under 100 ms), checked to count the
//   unsaved trades right, against the same count made from the whole journal as the page read it
//   before (Response.json of GET /api/journal, then the keys), timed in the same page.
// Medians of ROUNDS, the two sides alternated. Run: PELORIN_BIN=build/release/pelorin node bench/journal_window.mjs
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from '../tests/e2e/program.mjs';
import { seed } from '../tests/e2e/seed.mjs';
import { oneClosed } from './page_account.mjs';

const ROUNDS = Number(process.env.JOURNAL_ROUNDS) || 5;
const RUNS = 10, PER_RUN = 20000;

const prog = await start({ seed, config: { language: 'en' } });
if (prog.skip) { console.log('skipped:', prog.skip); process.exit(0); }
const browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS });
const median = (xs) => xs.slice().sort((a, b) => a - b)[xs.length >> 1];
try {
  const page = await (await browser.newContext({ viewport: { width: 1400, height: 900 } })).newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
  await page.waitForFunction(() => window.APP && window.APP.S.inst && window.APP.S.acc && document.documentElement.getAttribute('data-started') === '1', null, { timeout: 60000 });
  await page.evaluate(() => { document.getElementById('clockCard')?.remove(); document.getElementById('jrSetup')?.remove(); });
  // RUNS saved runs of PER_RUN closed rows each, saved through the program as the page saves them.
  const base = await page.evaluate(oneClosed);
  const made = await page.evaluate(async ({ RUNS, PER_RUN, base: { saved, one } }) => {
    const { S } = window.APP;
    const { api } = await import('./data.js');
    for (let r = 0; r < RUNS; r++) {
      const closed = Array.from({ length: PER_RUN }, (_, i) => ({ ...one, ticket: 1 + r * PER_RUN + i, openTime: one.openTime - 60 * (PER_RUN - i), closeTime: one.closeTime - 60 * (PER_RUN - i), profit: ((i * 7919) % 200 - 97) / 10, tag: ['Breakout', 'Pullback', ''][i % 3] }));
      await api.saveSession('bench run ' + r, { account: { ...saved, closed }, symbol: S.inst.symbol, now: S.now, startedAt: S.startedAt });
    }
    return (await api.journal()).trades.length;
  }, { RUNS, PER_RUN, base });
  console.log(`journal of ${made} rows in ${RUNS} saved runs`);

  // ---- the press on "Every session" to the drawn window
  const press = [];
  for (let k = 0; k < ROUNDS; k++) {
    press.push(await page.evaluate(async () => {
      const journalui = await import('./journalui.js');
      const diag = await import('./diag.js');
      await journalui.openJournal();
      const before = diag.slowRecord().length;
      const long = [];
      const seen = new PerformanceObserver((list) => { for (const e of list.getEntries()) long.push(e.duration); });
      seen.observe({ type: 'longtask', buffered: false });
      const scope = document.getElementById('jrScope');
      const t0 = performance.now();
      scope.value = 'all';
      scope.dispatchEvent(new Event('change', { bubbles: true }));
      await new Promise((resolve) => {
        const look = () => (window.APP.S.journal && window.APP.S.journal.length > 100000 && document.querySelector('#journal .jrtable tbody tr') ? resolve() : setTimeout(look, 5));
        look();
      });
      const ms = performance.now() - t0;
      await new Promise((r) => setTimeout(r, 300));
      seen.takeRecords().forEach((e) => long.push(e.duration));
      seen.disconnect();
      scope.value = 'now';
      scope.dispatchEvent(new Event('change', { bubbles: true }));
      await new Promise((r) => setTimeout(r, 200));
      document.querySelector('#journal .x')?.click();
      const slow = diag.slowRecord().slice(before).filter((r) => String(r.name || r.label || '').startsWith('journal:')).map((r) => `${r.name || r.label} ${r.ms} ms`);
      return { ms, long, slow };
    }));
  }
  const all = press.flatMap((p) => p.long);
  const slow = press.flatMap((p) => p.slow);
  console.log(slow.length ? `journal blocks at or over the 30 ms mark: ${slow.join(', ')}` : 'journal: every block under its 30 ms mark');
  const worst = all.length ? Math.max(...all) : 0;
  console.log(`journal, the press on "Every session" to the drawn table: ${median(press.map((p) => p.ms)).toFixed(0)} ms (median of ${ROUNDS}); ` +
    `page tasks over 50 ms: ${(all.length / ROUNDS).toFixed(1)} a press, the longest ${worst.toFixed(0)} ms, over 100 ms: ${all.filter((d) => d > 100).length} in all (goal none)`);

  // ---- the market-switch question
  const ask = await page.evaluate(async ({ ROUNDS }) => {
    const { S, clock } = window.APP;
    const market = await import('./market.js');
    const names = await import('./sessions_names.js');
    const ask = await import('./ask.js');
    // three closed trades of this account's own, in no saved run
    for (let i = 0; i < 3; i++) { const p = S.acc.market(1, 0.1); await clock.stepCandle(); S.acc.close ? S.acc.close(p.ticket) : window.APP.trading.closeOne(p.ticket); }
    const other = S.instruments.find((r) => r.symbol !== S.inst.symbol && r.bars > 0).symbol;
    // the saved runs hold rows of other moments only: every closed row of the account is unsaved
    const want = S.acc.closed.length;
    const ours = [], before = [];
    let said = '', counted = -1;
    for (let k = 0; k < ROUNDS; k++) {
      let t0 = performance.now();
      const pick = market.selectSymbol(other);
      await new Promise((resolve) => { const look = () => (ask.isUp() ? resolve() : setTimeout(look, 1)); look(); });
      ours.push(performance.now() - t0);
      said = document.querySelector('#ask .ask-body').textContent;
      ask.dismiss();
      document.querySelector('#ask .ask-cancel').click();
      await pick;
      t0 = performance.now();
      const j = await (await fetch('/api/journal')).json();
      counted = names.notKeptCount(S.acc, j.trades);
      before.push(performance.now() - t0);
    }
    return { ours: median(ours), before: median(before), said, counted, want };
    function median(xs) { return xs.slice().sort((a, b) => a - b)[xs.length >> 1]; }
  }, { ROUNDS });
  if (ask.counted !== ask.want) throw new Error(`the journal's count of unsaved trades is ${ask.counted}, not ${ask.want}`);
  if (!ask.said.includes(String(ask.want))) throw new Error(`the question does not count ${ask.want} trades: ${ask.said}`);
  console.log(`market switch, the pick to the question over a journal of ${made} rows: ${ask.ours.toFixed(1)} ms (goal under 100 ms); ` +
    `the whole journal read and counted: ${ask.before.toFixed(1)} ms; ratio ${(ask.ours / ask.before).toFixed(3)}x; it counts ${ask.want} unsaved trades`);
} finally {
  await browser.close();
  await prog.stop();
}
