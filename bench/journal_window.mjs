// What a trader waits for with a large journal, in Chromium, over 200000 closed rows kept in ten
// saved runs (110 MB), the same page and program work timed for d859bc9's program (BASE_BIN, by
// default /work/base/build/release/pelorin) and for ours (PELORIN_BIN), both running in one run:
// - the market-switch question, the account holding closed trades that no saved run holds: the time
//   from the pick to the question on screen, the first after the program and the page start over
//   the saved runs (cold), the first after a save, and once both have read them (warm); each
//   checked to count the unsaved trades right (goals: cold and after a save under 300 ms, warm
//   under 100 ms);
// - the press on "Every session" to the drawn table: every page task over 50 ms in between, seen
//   by a long-task observer (goal: none over 100 ms; the press at most 0.5x the base's);
// - the first saved-run list after a start, checked to list the same runs and counts on both.
// Medians of ROUNDS where a wait can be repeated, the two sides alternated. Run:
//   PELORIN_BIN=build/release/pelorin node bench/journal_window.mjs
import { existsSync } from 'node:fs';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from '../tests/e2e/program.mjs';
import { seed } from '../tests/e2e/seed.mjs';
import { oneClosed } from './page_account.mjs';

const ROUNDS = Number(process.env.JOURNAL_ROUNDS) || 5;
const RUNS = 10, PER_RUN = 20000;
const BASE = process.env.BASE_BIN || '/work/base/build/release/pelorin';
const median = (xs) => xs.slice().sort((a, b) => a - b)[xs.length >> 1];

const browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS });

async function opened(prog) {
  const page = await (await browser.newContext({ viewport: { width: 1400, height: 900 } })).newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
  await page.waitForFunction(() => window.APP && window.APP.S.inst && window.APP.S.acc && document.documentElement.getAttribute('data-started') === '1', null, { timeout: 60000 });
  await page.evaluate(() => { document.getElementById('clockCard')?.remove(); document.getElementById('jrSetup')?.remove(); });
  return page;
}

// The account's own closed trades, in no saved run; answers how many the question must count.
const unsaved = () => window.APP.S.acc.closed.length;
async function closeThree() {
  const { S, clock, trading } = window.APP;
  for (let i = 0; i < 3; i++) { const p = S.acc.market(1, 0.1); await clock.stepCandle(); trading.closeOne(p.ticket); }
  return S.acc.closed.length;
}

// One market switch to the question on screen: its time and what it said; the question declined.
async function askOnce() {
  const { S } = window.APP;
  const market = await import('./market.js');
  const ask = await import('./ask.js');
  const other = S.instruments.find((r) => r.symbol !== S.inst.symbol && r.bars > 0).symbol;
  const t0 = performance.now();
  const pick = market.selectSymbol(other);
  await new Promise((resolve) => { const look = () => (ask.isUp() ? resolve() : setTimeout(look, 1)); look(); });
  const ms = performance.now() - t0;
  const said = document.querySelector('#ask .ask-body').textContent;
  ask.dismiss();
  document.querySelector('#ask .ask-cancel').click();
  await pick;
  return { ms, said };
}

async function pressEverySession() {
  const journalui = await import('./journalui.js');
  await journalui.openJournal();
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
  const net = document.querySelector('#journal .jrbig')?.textContent || '';
  const rows = window.APP.S.journal.length;
  await new Promise((r) => setTimeout(r, 300));
  seen.takeRecords().forEach((e) => long.push(e.duration));
  seen.disconnect();
  scope.value = 'now';
  scope.dispatchEvent(new Event('change', { bubbles: true }));
  await new Promise((r) => setTimeout(r, 200));
  document.querySelector('#journal .x')?.click();
  return { ms, long, net, rows };
}

// RUNS saved runs of PER_RUN closed rows each, saved through the program as the page saves them;
// answers their bytes on disk.
async function saveRuns(page) {
  const base = await page.evaluate(oneClosed);
  return page.evaluate(async ({ RUNS, PER_RUN, base: { saved, one } }) => {
    const { S } = window.APP;
    const { api } = await import('./data.js');
    for (let r = 0; r < RUNS; r++) {
      const closed = Array.from({ length: PER_RUN }, (_, i) => ({ ...one, ticket: 1 + r * PER_RUN + i, openTime: one.openTime - 60 * (PER_RUN - i), closeTime: one.closeTime - 60 * (PER_RUN - i), profit: ((i * 7919) % 200 - 97) / 10, tag: ['Breakout', 'Pullback', ''][i % 3] }));
      await api.saveSession('bench run ' + r, { account: { ...saved, closed }, symbol: S.inst.symbol, now: S.now, startedAt: S.startedAt });
    }
    return (await api.sessions()).sessions.reduce((n, s) => n + s.bytes, 0);
  }, { RUNS, PER_RUN, base });
}

async function asked(s, what) {
  const a = await s.page.evaluate(askOnce);
  if (!a.said.includes(String(s.want))) throw new Error(`${s.name}, ${what}: the question does not count ${s.want} trades: ${a.said}`);
  return a.ms;
}

// Both programs run side by side over the same saved runs; every repeated wait alternates them.
const sides = [{ name: 'd859bc9', bin: BASE }, { name: 'ours', bin: process.env.PELORIN_BIN }];
try {
  if (!process.env.PELORIN_BIN) { console.log('skipped: PELORIN_BIN is not set'); process.exit(0); }
  if (!existsSync(BASE)) { console.log(`skipped: no base program at ${BASE}`); process.exit(0); }
  for (const s of sides) {
    s.prog = await start({ seed, config: { language: 'en' }, bin: s.bin });
    if (s.prog.skip) throw new Error(`${s.name}: ${s.prog.skip}`);
    s.page = await opened(s.prog);
    s.made = await saveRuns(s.page);
  }
  // The program and the page start again over the saved runs: the first question is a cold one.
  for (const s of sides) {
    await s.page.context().close();
    await s.prog.restart();
    s.page = await opened(s.prog);
    s.want = await s.page.evaluate(closeThree);
    s.cold = await asked(s, 'cold');
  }
  for (const s of sides) s.warm = [];
  for (let k = 0; k < ROUNDS; k++) for (const s of sides) s.warm.push(await asked(s, 'warm'));
  // After a save (a run of no trades, so the count stays): the first question again.
  for (const s of sides) s.afterSave = [];
  for (let k = 0; k < ROUNDS; k++) {
    for (const s of sides) {
      await s.page.evaluate(async (k) => {
        const { S } = window.APP;
        const { api } = await import('./data.js');
        await api.saveSession('bench small ' + k, { account: { ...S.acc.serialise(), closed: [] }, symbol: S.inst.symbol, now: S.now });
      }, k);
      s.afterSave.push(await asked(s, 'after a save'));
    }
  }
  for (const s of sides) s.press = [];
  for (let k = 0; k < ROUNDS; k++) for (const s of sides) s.press.push(await s.page.evaluate(pressEverySession));

  // The saved-run list, the first after another start (what the saved-runs window waits for).
  for (const s of sides) {
    await s.page.context().close();
    await s.prog.restart();
    const t0 = performance.now();
    const res = await fetch(s.prog.base + '/api/sessions', { headers: { 'X-Pelorin-Key': s.prog.key } });
    const list = await res.json();
    s.list = performance.now() - t0;
    s.listed = JSON.stringify(list.sessions.map((r) => [r.name, r.symbol, r.time, r.trades, r.bytes]));
  }
  const [before, after] = sides;
  if (before.listed !== after.listed) throw new Error('the saved-run lists differ');
  console.log(`journal of ${RUNS * PER_RUN} rows in ${RUNS} saved runs, ${(after.made / 1048576).toFixed(1)} MB; the question counts ${after.want} unsaved trades on both`);
  const row = (label, b, a, goal) => console.log(`${label}: d859bc9 ${b.toFixed(1)} ms, ours ${a.toFixed(1)} ms, ratio ${(a / b).toFixed(3)}x (${goal})`);
  row('market switch, the first question after the program and the page start (cold)', before.cold, after.cold, 'goal under 300 ms');
  row('market switch, the first question after a save', median(before.afterSave), median(after.afterSave), `goal under 300 ms, median of ${ROUNDS}`);
  row('market switch, the question warm', median(before.warm), median(after.warm), `goal under 100 ms, median of ${ROUNDS}`);
  row('the saved-run list, the first after a start (cold)', before.list, after.list, 'the same rows and trade counts on both');
  for (const p of [...before.press, ...after.press]) if (p.net !== before.press[0].net || p.rows !== before.press[0].rows) throw new Error(`the journals differ: ${p.net} over ${p.rows} rows against ${before.press[0].net} over ${before.press[0].rows}`);
  row('journal, the press on "Every session" to the drawn table', median(before.press.map((p) => p.ms)), median(after.press.map((p) => p.ms)), `goal at most 0.5x, median of ${ROUNDS}; the same net ${after.press[0].net} over ${after.press[0].rows} rows`);
  for (const s of sides) {
    const all = s.press.flatMap((p) => p.long);
    console.log(`journal, page tasks over 50 ms from the press to the drawn table, ${s.name}: ${(all.length / ROUNDS).toFixed(1)} a press, the longest ${(all.length ? Math.max(...all) : 0).toFixed(0)} ms, over 100 ms: ${all.filter((d) => d > 100).length} in all (goal none)`);
  }
} finally {
  for (const s of sides) if (s.prog && !s.prog.skip) await s.prog.stop();
  await browser.close();
}
