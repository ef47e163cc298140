// The journal window in Chromium over the journal's largest answer: 200000 rows of every saved run.
// - renderJournal of the "Every session" scope, whole (the answer read, merged and drawn), with the
//   page's own record of slow blocks read back: every block should stay under its 30 ms mark. The
//   answer is handed to the page's fetch from the page's own memory, so the figure is the page's
//   work only, not the test harness's carrying of 30 MB to it;
// - reading the answer's body as the page does (Response.json) against JSON.parse of the same text,
//   checked to give the same rows before the ratio is printed.
// Best of ROUNDS. Run: PELORIN_BIN=build/release/pelorin node bench/journal_window.mjs
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from '../tests/e2e/program.mjs';
import { seed } from '../tests/e2e/seed.mjs';

const ROUNDS = Number(process.env.JOURNAL_ROUNDS) || 3;
const N = 200000;
let s = 12345;
const rnd = () => ((s = (Math.imul(s, 1103515245) + 12345) & 0x7fffffff) / 0x7fffffff);
const T0 = Date.UTC(2019, 0, 1) / 1000;
const trades = [];
for (let ticket = 1; trades.length < N; ticket++) {
  const open = T0 + Math.floor(rnd() * 5 * 365 * 86400);
  const parts = rnd() < 0.2 ? 2 : 1;
  for (let k = 0; k < parts && trades.length < N; k++) {
    trades.push({ symbol: 'EURUSD', side: rnd() < 0.5 ? 1 : -1, lots: 0.1, open: 108000, close: 108000 + Math.round((rnd() - 0.5) * 400), openTime: open, closeTime: open + 600 * (k + 1),
      profit: Math.round((rnd() - 0.48) * 4000) / 100, ticket, run: 'r' + (ticket % 5), session: 'run ' + (ticket % 5), comment: k < parts - 1 ? 'partial' : '', tag: ['Breakout', 'Pullback', ''][ticket % 3], currency: 'USD' });
  }
}
trades.sort((a, b) => a.closeTime - b.closeTime);
const body = JSON.stringify({ trades, sessions: 5, unreadable: 0, left: 0 });

const prog = await start({ seed, config: { language: 'en' } });
if (prog.skip) { console.log('skipped:', prog.skip); process.exit(0); }
const browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS });
try {
  const page = await (await browser.newContext({ viewport: { width: 1400, height: 900 } })).newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.route('**/api/journal*', (route) => route.fulfill({ status: 200, contentType: 'application/json; charset=utf-8', body }));
  await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
  await page.waitForFunction(() => window.APP && window.APP.S.inst && window.APP.S.acc, null, { timeout: 30000 });
  await page.evaluate(() => { document.getElementById('clockCard')?.remove(); document.getElementById('jrSetup')?.remove(); });
  await page.evaluate((text) => {
    const real = window.fetch.bind(window);
    window.fetch = (url, options) => (String(url).includes('/api/journal')
      ? Promise.resolve(new Response(text, { status: 200, headers: { 'Content-Type': 'application/json; charset=utf-8' } }))
      : real(url, options));
  }, body);
  const out = await page.evaluate(async (rounds) => {
    const journalui = await import('./journalui.js');
    const diag = await import('./diag.js');
    await journalui.openJournal();
    const scope = document.getElementById('jrScope');
    scope.value = 'all';
    let render = Infinity;
    const before = diag.slowRecord().length;
    for (let i = 0; i < rounds; i++) {
      const t = performance.now();
      await journalui.renderJournal();
      render = Math.min(render, performance.now() - t);
    }
    const slow = diag.slowRecord().slice(before).filter((r) => String(r.name || r.label || '').startsWith('journal:'));
    const text = await (await fetch('/api/journal')).text();
    let viaPage = Infinity, viaParse = Infinity, a = null, b = null;
    for (let i = 0; i < rounds; i++) {
      let t = performance.now();
      a = await new Response(text).json();
      viaPage = Math.min(viaPage, performance.now() - t);
      t = performance.now();
      b = JSON.parse(text);
      viaParse = Math.min(viaParse, performance.now() - t);
    }
    const same = a.trades.length === b.trades.length && JSON.stringify(a.trades[0]) === JSON.stringify(b.trades[0]) && JSON.stringify(a.trades.at(-1)) === JSON.stringify(b.trades.at(-1));
    return { render, rows: window.APP.S.journal.length, listed: document.querySelectorAll('#journal .jrtable tbody tr').length, slow, viaPage, viaParse, same, bytes: text.length };
  }, ROUNDS);
  if (!out.same) throw new Error('the two readings of the answer differ');
  console.log(`renderJournal of ${out.rows} rows (every session): ${out.render.toFixed(1)} ms, ${out.listed} rows listed`);
  console.log(out.slow.length ? `blocks at or over the 30 ms mark: ${out.slow.map((r) => `${r.name || r.label} ${r.ms} ms`).join(', ')}` : 'every block under its 30 ms mark');
  console.log(`reading the ${(out.bytes / 1048576).toFixed(1)} MB answer: Response.json ${out.viaPage.toFixed(1)} ms; JSON.parse alone ${out.viaParse.toFixed(1)} ms; ratio ${(out.viaPage / out.viaParse).toFixed(2)}x`);
} finally {
  await browser.close();
  await prog.stop();
}
