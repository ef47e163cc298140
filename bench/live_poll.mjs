// One Live poll in Chromium that brings 40000 new minutes: the answer's rows appended to the
// minute window, the replay's cursor stepped through them and the window trimmed back, against a
// plain copy of the same typed arrays into a new window cut the same way. The two windows are
// checked equal before the ratio is printed. Goal: the poll within one 16 ms frame. Best of ROUNDS.
// The stepping here moves the cursor only; the account's walk per minute is the replay's own cost.
// Run: PELORIN_BIN=build/release/pelorin node bench/live_poll.mjs
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from '../tests/e2e/program.mjs';
import { seed } from '../tests/e2e/seed.mjs';

const ROUNDS = Number(process.env.LIVE_ROUNDS) || 7;
const prog = await start({ seed, config: { language: 'en' } });
if (prog.skip) { console.log('skipped:', prog.skip); process.exit(0); }
const browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS });
try {
  const page = await (await browser.newContext({ viewport: { width: 1400, height: 860 } })).newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.addInitScript(() => { localStorage.setItem('chart.tz.told.v1', '1'); });
  await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
  await page.waitForFunction(() => window.APP && window.APP.S.m1 && window.APP.S.m1.n > 0, null, { timeout: 30000 });
  const out = await page.evaluate(async (rounds) => {
    const { S } = window.APP;
    const live = await import('./live.js');
    const NEW = 40000, OLD = 20000;
    const T = S.inst.last;
    const rows = [];
    for (let i = 1; i <= NEW; i++) rows.push([T + i * 60, 1000 + (i % 50), 1010 + (i % 50), 990 + (i % 50), 1005 + (i % 50), i % 9, i % 3]);
    const old = () => {
      const t = new Float64Array(OLD), v = new Float64Array(OLD);
      const o = new Int32Array(OLD), h = new Int32Array(OLD), l = new Int32Array(OLD), c = new Int32Array(OLD), sp = new Int32Array(OLD);
      for (let i = 0; i < OLD; i++) { t[i] = T - (OLD - 1 - i) * 60; o[i] = h[i] = l[i] = c[i] = 1000 + (i % 13); v[i] = 1; sp[i] = 2; }
      return { t, o, h, l, c, sp, v, n: OLD };
    };
    // The peer: the same rows already as typed arrays, copied after the old window, cut to the last 30000.
    const cols = { t: new Float64Array(NEW), o: new Int32Array(NEW), h: new Int32Array(NEW), l: new Int32Array(NEW), c: new Int32Array(NEW), v: new Float64Array(NEW), sp: new Int32Array(NEW) };
    rows.forEach((r, i) => { cols.t[i] = r[0]; cols.o[i] = r[1]; cols.h[i] = r[2]; cols.l[i] = r[3]; cols.c[i] = r[4]; cols.v[i] = r[5]; cols.sp[i] = r[6]; });
    const peer = (m) => {
      const n = m.n + NEW, keep = 30000, drop = n - keep, w = {};
      for (const k of ['t', 'o', 'h', 'l', 'c', 'sp', 'v']) {
        const a = new m[k].constructor(n);
        a.set(m[k].subarray(0, m.n)); a.set(cols[k], m.n);
        w[k] = a.slice(drop);
      }
      w.n = keep;
      return w;
    };
    let answer = { filled: false };
    const realFetch = window.fetch;
    window.fetch = async (url, o) => {
      const u = String(url);
      if (u.includes('/api/live/which')) return { ok: true, status: 200, json: async () => ({ symbols: [S.inst.symbol], remote: {} }) };
      if (u.includes('/api/live?')) return { ok: true, status: 200, json: async () => answer };
      return realFetch(url, o);
    };
    await live.learnLive();
    live.wire({ stepOnce: async () => { if (S.m1i + 1 >= S.m1.n) return false; S.m1i++; S.now = S.m1.t[S.m1i]; return true; }, say: () => {} });
    let oursBest = Infinity, peerBest = Infinity, same = true;
    for (let r = 0; r < rounds; r++) {
      answer = { filled: false };
      S.inst.last = T;
      await live.goLive({ seeked: true });
      await new Promise((res) => setTimeout(res, 0));
      S.m1 = old(); S.m1i = OLD - 1; S.now = T;
      const before = old();
      answer = { filled: true, bars: rows, bid: 1005, ask: 1007, age: 1 };
      const t0 = performance.now();
      await live.tick();
      oursBest = Math.min(oursBest, performance.now() - t0);
      const t1 = performance.now();
      const w = peer(before);
      peerBest = Math.min(peerBest, performance.now() - t1);
      for (const k of ['t', 'o', 'h', 'l', 'c', 'sp', 'v']) {
        if (S.m1[k].length < w.n || w[k].some((x, i) => x !== S.m1[k][i])) same = false;
      }
      if (S.m1.n !== w.n || S.m1i !== w.n - 1) same = false;
      live.stopLive();
    }
    window.fetch = realFetch;
    return { oursBest, peerBest, same };
  }, ROUNDS);
  if (!out.same) console.log('live poll of 40000 minutes: MISMATCH, the window is not the plain copy');
  else console.log(`live poll of 40000 minutes (append, step, trim): ${out.oursBest.toFixed(2)} ms, plain typed-array copy ${out.peerBest.toFixed(2)} ms, ratio ${(out.oursBest / out.peerBest).toFixed(2)}x; goal within one 16 ms frame: ${out.oursBest <= 16 ? 'met' : 'MISSED'}`);
} finally {
  await browser.close();
  await prog.stop();
}
