// The autosave in Chromium's page thread, against the program at PELORIN_BIN: an account of 10000
// and of 100000 closed rows, the whole record made and stored each time (JSON.stringify of
// snapshot(), then setItem) against autosave() after one more trade closed or a tag changed, split
// into making the text and its setItem, which page storage allows on the page thread only. The
// stored text is checked to be the text of snapshot() before any figure is printed. A browser's
// page storage refuses a record too large for its quota; the line then says so, and the last line
// gives the number of closed rows from which it does. Medians of ROUNDS.
// Run: PELORIN_BIN=build/release/pelorin node bench/autosave_page.mjs
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from '../tests/e2e/program.mjs';
import { seed } from '../tests/e2e/seed.mjs';
import { oneClosed } from '../tests/e2e/page_account.mjs';

const ROUNDS = Number(process.env.AUTOSAVE_ROUNDS) || 7;
const prog = await start({ seed, config: { language: 'en' } });
if (prog.skip) { console.log('autosave in the page: not measured, ' + prog.skip); process.exit(0); }
const browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS });
try {
  for (const n of [10000, 100000]) {
    const ctx = await browser.newContext({ viewport: { width: 1400, height: 860 } });
    const page = await ctx.newPage();
    await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
    await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: 30000 });
    const base = await page.evaluate(oneClosed);
    const line = await page.evaluate(async ({ n, ROUNDS, base: { saved, one } }) => {
      const { S, trading } = window.APP;
      const sessions = await import(new URL('sessions.js', document.baseURI).href);
      saved.closed = Array.from({ length: n }, (_, i) => ({ ...one, ticket: 100000 + i }));
      const r = S.acc.restore(saved, { now: S.now });
      if (r && r.error) return 'not measured: ' + r.error;
      const median = (xs) => xs.slice().sort((x, y) => x - y)[xs.length >> 1];
      const timed = (fn) => { const t0 = performance.now(); fn(); return performance.now() - t0; };
      const put = (text) => { try { localStorage.setItem(sessions.AUTOSAVE_KEY, text); return true; } catch { return false; } };
      const make = [], store = [];
      let fits = true;
      for (let k = 0; k < ROUNDS; k++) {
        let text = '';
        make.push(timed(() => { text = JSON.stringify(sessions.snapshot()); }));
        store.push(timed(() => { fits = put(text) && fits; }));
      }
      localStorage.removeItem(sessions.AUTOSAVE_KEY);
      const first = timed(() => { fits = put(sessions.autosaveText()) && fits; });
      const each = [], built = [], stored = [];
      for (let k = 0; k < ROUNDS; k++) {
        if (k % 2) trading.setTag(100000 + k * 37, 'Breakout ' + k);
        else S.acc.closed.push({ ...S.acc.closed[S.acc.closed.length - 1], ticket: 200000 + k });
        let text = '';
        built.push(timed(() => { text = sessions.autosaveText(); }));
        stored.push(timed(() => { fits = put(text) && fits; }));
        each.push(built[k] + stored[k]);
        if (fits && localStorage.getItem(sessions.AUTOSAVE_KEY) !== JSON.stringify(sessions.snapshot())) return 'MISMATCH, the stored text is not the record\'s';
      }
      // autosave() itself, the owner's mark included, when nothing changed since the last save
      S.now += 60;
      sessions.autosave();
      if (fits && localStorage.getItem(sessions.AUTOSAVE_KEY) !== JSON.stringify(sessions.snapshot())) return 'MISMATCH, autosave() did not store the record';
      const idle = [];
      for (let k = 0; k < ROUNDS; k++) idle.push(timed(() => sessions.autosave()));
      if (fits && localStorage.getItem(sessions.AUTOSAVE_KEY) !== JSON.stringify(sessions.snapshot())) return 'MISMATCH, the stored text is not the record\'s after saves with nothing changed';
      const chars = JSON.stringify(sessions.snapshot()).length;
      const whole = median(make) + median(store);
      return `whole record ${whole.toFixed(1)} ms (stringify ${median(make).toFixed(1)}, setItem ${median(store).toFixed(1)}); ` +
        `the autosave's text: first ${first.toFixed(1)} ms, then ${median(each).toFixed(2)} ms a save (worst ${Math.max(...each).toFixed(2)}) = ` +
        `text made ${median(built).toFixed(2)} + setItem ${median(stored).toFixed(2)}, ${(median(each) / whole).toFixed(3)}x the whole record ` +
        `(goal under 10 ms); nothing changed: ${median(idle).toFixed(3)} ms a save (worst ${Math.max(...idle).toFixed(3)}; goal under 1 ms), ` +
        `${(median(idle) / median(each)).toFixed(4)}x a save after a change; ${(chars / 1048576).toFixed(2)} M characters` + (fits ? '' : ', REFUSED by page storage (over its quota)');
    }, { n, ROUNDS, base });
    console.log(`autosave in the page, ${n} closed rows: ${line}`);
    await ctx.close();
  }
  // Where page storage refuses the record: the most closed rows whose record it still takes.
  {
    const ctx = await browser.newContext({ viewport: { width: 1400, height: 860 } });
    const page = await ctx.newPage();
    await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
    await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: 30000 });
    const base = await page.evaluate(oneClosed);
    const line = await page.evaluate(async ({ saved, one }) => {
      const { S } = window.APP;
      const sessions = await import(new URL('sessions.js', document.baseURI).href);
      const fits = (n) => {
        const r = S.acc.restore({ ...saved, closed: Array.from({ length: n }, (_, i) => ({ ...one, ticket: 100000 + i })) }, { now: S.now });
        if (r && r.error) throw new Error(r.error);
        const text = JSON.stringify(sessions.snapshot());
        try { localStorage.removeItem(sessions.AUTOSAVE_KEY); localStorage.setItem(sessions.AUTOSAVE_KEY, text); return text.length; } catch { return 0; }
      };
      let lo = 1, hi = 1;
      while (fits(hi)) { lo = hi; hi *= 2; if (hi > 4000000) return 'page storage took every record tried (up to 4000000 closed rows)'; }
      while (hi - lo > 1) { const mid = (lo + hi) >> 1; if (fits(mid)) lo = mid; else hi = mid; }
      const chars = fits(lo);
      localStorage.removeItem(sessions.AUTOSAVE_KEY);
      return `page storage takes the record up to ${lo} closed rows (${(chars / 1048576).toFixed(2)} M characters) and refuses it from ${hi}`;
    }, base);
    console.log(`autosave in the page, its limit: ${line}`);
    await ctx.close();
  }
} finally {
  await browser.close();
  await prog.stop();
}
