// What a trader waits for with a large journal, in Chromium, over 200000 closed rows kept in ten
// saved runs (110 MB), the same page and program work timed for the base's program (BASE_BIN, a
// build of the commit compared against, by default this checkout's own build/release/pelorin) and for ours
// (PELORIN_BIN), both running in one run:
// - the market-switch question, the account holding closed trades that no saved run holds: the time
//   from the pick to the question on screen, the first after the program and the page start over
//   the saved runs (cold), the first after a save, and once both have read them (warm); each
//   checked to count the unsaved trades right (goals: cold and after a save under 300 ms, warm
//   under 100 ms);
// - the press on "Every session" to the drawn table: every page task over 50 ms in between, seen
//   by a long-task observer (goal: none over 100 ms; the press at most 0.5x the base's);
// - the first saved-run list after a start, checked to list the same runs and counts on both;
// - once "Every session" has drawn, each press a person makes in the window: the result filter,
//   the symbol and tag selects, the search text (its 250 ms of quiet included), the Tags,
//   Insights, Calendar and Day note tabs and the calendar's earlier month: from the press to the
//   window drawn again, its longest page task (goal: none over 100 ms), the first press of each
//   (cold) and the median of the rounds after it (warm), each press's drawn window checked to be
//   the same on both.
// Medians of ROUNDS where a wait can be repeated, the two sides alternated. Run:
//   PELORIN_BIN=build/release/pelorin node bench/journal_window.mjs
import { median, openedPage, sides, startSides, endSides } from './two_sides.mjs';
import { oneClosed } from '../tests/e2e/page_account.mjs';

const ROUNDS = Number(process.env.JOURNAL_ROUNDS) || 5;
const PRESS_ROUNDS = Math.max(2, Number(process.env.JOURNAL_PRESS_ROUNDS) || 3);
const RUNS = Number(process.env.JOURNAL_RUNS) || 10, PER_RUN = Number(process.env.JOURNAL_PER_RUN) || 20000;

const opened = (prog) => openedPage(prog);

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

async function pressEverySession(ROWS_HALF) {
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
    const look = () => (window.APP.S.journal && window.APP.S.journal.length > ROWS_HALF && document.querySelector('#journal .jrtable tbody tr') ? resolve() : setTimeout(look, 5));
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

// The presses in the window once "Every session" has drawn, in this order, ROUNDS times: each
// answers its time from the press to the window drawn again, the page's long tasks meanwhile and
// the drawn window's markup.
const PRESSES = [
  ['the result filter "Wins"', { click: '#jrResult [data-v="win"]' }],
  ['the result filter "Losses"', { click: '#jrResult [data-v="loss"]' }],
  ['the result filter "All"', { click: '#jrResult [data-v="all"]' }],
  ['the symbol select, a symbol', { select: '#jrSymbol', value: 1 }],
  ['the tag select, a tag', { select: '#jrTag', value: 1 }],
  ['the tag select, "All tags"', { select: '#jrTag', value: 0 }],
  ['the symbol select, "All symbols"', { select: '#jrSymbol', value: 0 }],
  ['the search text typed', { type: 'pull' }],
  ['the search text cleared', { type: '' }],
  ['the Tags tab', { click: '#journal [data-tab="tags"]' }],
  ['the Insights tab', { click: '#journal [data-tab="says"]' }],
  ['the Calendar tab', { click: '#journal [data-tab="calendar"]' }],
  ['the calendar\'s earlier month', { click: '#jrEarlier' }],
  ['the Day note tab', { click: '#journal [data-tab="diary"]' }],
  ['the Trades tab', { click: '#journal [data-tab="trades"]' }],
];

async function pressInWindow({ presses, rounds, ROWS_HALF }) {
  const journalui = await import('./journalui.js');
  await journalui.openJournal();
  const scope = document.getElementById('jrScope');
  scope.value = 'all';
  scope.dispatchEvent(new Event('change', { bubbles: true }));
  const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  await new Promise((resolve) => {
    const look = () => (window.APP.S.journal && window.APP.S.journal.length > ROWS_HALF && document.querySelector('#journal .jrtable tbody tr') ? resolve() : setTimeout(look, 5));
    look();
  });
  await new Promise((r) => setTimeout(r, 500));
  const out = presses.map(() => []);
  for (let k = 0; k < rounds; k++) {
    for (let p = 0; p < presses.length; p++) {
      const how = presses[p][1];
      // every draw lays out the tab's pane anew
      const was = document.querySelector('#journal .jrpane');
      const long = [];
      const seen = new PerformanceObserver((list) => { for (const e of list.getEntries()) long.push(e.duration); });
      seen.observe({ type: 'longtask', buffered: false });
      const t0 = performance.now();
      if (how.click) document.querySelector(how.click).click();
      else if (how.select) {
        const sel = document.querySelector(how.select);
        sel.value = sel.options[how.value].value;
        sel.dispatchEvent(new Event('change', { bubbles: true }));
      } else {
        const field = document.getElementById('jrText');
        field.value = how.type;
        field.dispatchEvent(new Event('input', { bubbles: true }));
      }
      const drawn = await new Promise((resolve) => {
        const until = performance.now() + 60000;
        const look = () => {
          const now = document.querySelector('#journal .jrpane');
          if (now && now !== was) resolve(true); else if (performance.now() > until) resolve(false); else setTimeout(look, 2);
        };
        look();
      });
      const ms = performance.now() - t0;
      await frame();
      await frame();
      seen.takeRecords().forEach((e) => long.push(e.duration));
      seen.disconnect();
      // the row keys hold each side's own run token; the curve's time marks are thinned in a frame
      // of their own after the draw (which marks fit is the layout's word, not the press's), so the
      // marks are compared by what they say, whichever of them that frame has hidden yet
      const drawnBody = document.querySelector('#journal .jrbody').cloneNode(true);
      for (const axis of drawnBody.querySelectorAll('.jraxis')) axis.textContent = [...axis.children].map((m) => m.textContent).join(' | ');
      out[p].push({ ms: drawn ? ms : null, long, html: drawnBody.innerHTML.replace(/ data-key="[^"]*"/g, '') });
    }
  }
  const sc = document.getElementById('jrScope');
  sc.value = 'now';
  sc.dispatchEvent(new Event('change', { bubbles: true }));
  await new Promise((r) => setTimeout(r, 200));
  document.querySelector('#journal .x')?.click();
  return out;
}

// RUNS saved runs of PER_RUN closed rows each, saved through the program as the page saves them;
// answers their bytes on disk.
async function saveRuns(page) {
  const base = await page.evaluate(oneClosed);
  return page.evaluate(async ({ RUNS, PER_RUN, base: { saved, one } }) => {
    const { S } = window.APP;
    const { api } = await import('./data.js');
    for (let r = 0; r < RUNS; r++) {
      // each run a fortnight before the next, so that the calendar has months to step through
      const back = (i) => 60 * (PER_RUN - i) + 60 * PER_RUN * (RUNS - 1 - r);
      const closed = Array.from({ length: PER_RUN }, (_, i) => ({ ...one, ticket: 1 + r * PER_RUN + i, openTime: one.openTime - back(i), closeTime: one.closeTime - back(i), profit: ((i * 7919) % 200 - 97) / 10, tag: ['Breakout', 'Pullback', ''][i % 3] }));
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
try {
  await startSides(opened, async (s) => { s.made = await saveRuns(s.page); });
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
  for (let k = 0; k < ROUNDS; k++) for (const s of sides) s.press.push(await s.page.evaluate(pressEverySession, RUNS * PER_RUN / 2));
  for (const s of sides) s.inWindow = await s.page.evaluate(pressInWindow, { presses: PRESSES, rounds: PRESS_ROUNDS, ROWS_HALF: RUNS * PER_RUN / 2 });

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
  const row = (label, b, a, goal) => console.log(`${label}: base ${b.toFixed(1)} ms, ours ${a.toFixed(1)} ms, ratio ${(a / b).toFixed(3)}x (${goal})`);
  row('market switch, the first question after the program and the page start (cold)', before.cold, after.cold, 'goal under 300 ms');
  row('market switch, the first question after a save', median(before.afterSave), median(after.afterSave), `goal under 300 ms, median of ${ROUNDS}`);
  row('market switch, the question warm', median(before.warm), median(after.warm), `goal under 100 ms, median of ${ROUNDS}`);
  row('the saved-run list, the first after a start (cold)', before.list, after.list, 'the same rows and trade counts on both');
  for (const p of [...before.press, ...after.press]) if (p.net !== before.press[0].net || p.rows !== before.press[0].rows) throw new Error(`the journals differ: ${p.net} over ${p.rows} rows against ${before.press[0].net} over ${before.press[0].rows}`);
  row('journal, the press on "Every session" to the drawn table', median(before.press.map((p) => p.ms)), median(after.press.map((p) => p.ms)), `goal at most 0.5x, median of ${ROUNDS}; the same net ${after.press[0].net} over ${after.press[0].rows} rows`);
  PRESSES.forEach(([label], p) => {
    const [b, a] = [before.inWindow[p], after.inWindow[p]];
    for (let k = 0; k < PRESS_ROUNDS; k++) {
      if (b[k].ms === null || a[k].ms === null) continue;
      if (b[k].html !== a[k].html) {
        let at = 0;
        while (b[k].html[at] === a[k].html[at]) at++;
        const near = (h) => h.slice(Math.max(0, at - 120), at + 120);
        throw new Error(`the window drawn after ${label} differs (round ${k + 1}):\n base …${near(b[k].html)}…\n ours …${near(a[k].html)}…`);
      }
    }
    const cell = (x) => {
      const longest = Math.max(0, ...x.flatMap((r) => r.long));
      const cold = x[0].ms, warm = x.slice(1).map((r) => r.ms);
      const missed = x.filter((r) => r.ms === null).length;
      return { longest, cold, warm: warm.includes(null) || !warm.length ? null : median(warm), missed };
    };
    const [cb, ca] = [cell(b), cell(a)];
    const ms = (v) => (v === null ? 'MISS (not drawn in 60 s)' : `${v.toFixed(0)} ms`);
    const ratio = (x, y) => (x === null || y === null ? 'MISS' : `${(y / x).toFixed(3)}x`);
    console.log(`journal window, ${label}: longest page task base ${cb.longest.toFixed(0)} ms, ours ${ca.longest.toFixed(0)} ms${ca.longest > 100 ? ' MISS (goal none over 100 ms)' : ' (goal none over 100 ms)'}; `
      + `press to drawn, cold base ${ms(cb.cold)}, ours ${ms(ca.cold)}, ratio ${ratio(cb.cold, ca.cold)}; warm base ${ms(cb.warm)}, ours ${ms(ca.warm)}, ratio ${ratio(cb.warm, ca.warm)} (median of ${PRESS_ROUNDS - 1}); the same window on both`);
  });
  for (const s of sides) {
    const all = s.press.flatMap((p) => p.long);
    console.log(`journal, page tasks over 50 ms from the press to the drawn table, ${s.name}: ${(all.length / ROUNDS).toFixed(1)} a press, the longest ${(all.length ? Math.max(...all) : 0).toFixed(0)} ms, over 100 ms: ${all.filter((d) => d > 100).length} in all (goal none)`);
  }
} finally {
  await endSides();
}
