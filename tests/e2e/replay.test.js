// Replay and trading as a person uses them, against the built program over a seeded store: jumps in
// a broker clock, play speeds on the page's own clock, candle steps, a trade whose target fills, a
// limit order, similar moments, switching markets with a trade open, and drawings kept per market.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, mkdtempSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seed, minutesOf, INSTRUMENTS } from './seed.mjs';

const SHOTS = process.env.PELORIN_SHOTS || mkdtempSync(join(tmpdir(), 'pelorin-shots-'));

// The forex store of the shared seed, and a coin cash market beside it for the crypto ticket.
function packed(rows) {
  const buf = Buffer.alloc(rows.length * 28);
  rows.forEach((r, i) => {
    buf.writeUInt32LE(r[0], i * 28);
    for (let k = 1; k <= 4; k++) buf.writeInt32LE(r[k], i * 28 + k * 4);
    buf.writeUInt32LE(r[5], i * 28 + 20);
    buf.writeUInt32LE(r[6], i * 28 + 24);
  });
  return buf;
}
// A pound market whose minutes repeat the shape of 40 M15 candles two weeks later, for the search
// of similar moments: the copy is the original moved up by 500 points.
export const PLANT = { from: Date.parse('2024-03-12T10:00Z') / 1000, again: Date.parse('2024-03-26T10:00Z') / 1000, candles: 40 };
const STORED = { M5: 300, M15: 900, M30: 1800, H1: 3600, H4: 14400, D1: 86400, W1: 604800 };
function rollUp(rows, p) {
  const out = [];
  for (const row of rows) {
    const start = p === 604800 ? Math.floor((row[0] + 345600) / p) * p - 345600 : Math.floor(row[0] / p) * p;
    const last = out[out.length - 1];
    if (last && last[0] === start) { last[2] = Math.max(last[2], row[2]); last[3] = Math.min(last[3], row[3]); last[4] = row[4]; last[6] += row[6]; } else out.push([start, row[1], row[2], row[3], row[4], row[5], row[6]]);
  }
  return out;
}
function plantedPound(dataDir) {
  const a = Date.parse('2024-03-07T00:00Z') / 1000, b = Date.parse('2024-04-04T00:00Z') / 1000;
  let x = 12345, p = 127000;
  const rnd = () => { x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0; return x / 4294967296; };
  const rows = [];
  const byTime = new Map();
  for (let t = a; t < b; t += 60) {
    const d = new Date(t * 1000), wd = d.getUTCDay(), h = d.getUTCHours();
    if (wd === 6 || (wd === 5 && h >= 22) || (wd === 0 && h < 22)) continue;
    const len = PLANT.candles * 900;
    const src = t >= PLANT.again && t < PLANT.again + len ? byTime.get(t - (PLANT.again - PLANT.from)) : null;
    let row;
    if (src) row = [t, src[1] + 500, src[2] + 500, src[3] + 500, src[4] + 500, src[5], src[6]];
    else {
      const o = p, c = o + Math.round((rnd() - 0.5) * 40);
      row = [t, o, Math.max(o, c) + Math.round(rnd() * 15), Math.min(o, c) - Math.round(rnd() * 15), c, 12, 1 + Math.round(rnd() * 50)];
    }
    p = row[4];
    rows.push(row);
    byTime.set(t, row);
  }
  const dir = join(dataDir, 'GBPUSD');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'M1.bin'), packed(rows));
  const counts = { M1: rows.length };
  for (const [tf, per] of Object.entries(STORED)) { const r = rollUp(rows, per); counts[tf] = r.length; writeFileSync(join(dir, tf + '.bin'), packed(r)); }
  writeFileSync(join(dir, 'meta.json'), JSON.stringify({ symbol: 'GBPUSD', name: 'Pound vs US Dollar', group: 'forex', point: 0.00001, digits: 5, bars: rows.length, counts, first: rows[0][0], last: rows[rows.length - 1][0], has_spread: true, week: 'sun' }, null, 2));
}

export const FUNDING_RATE = 0.0001;
function seedAll(dataDir) {
  INSTRUMENTS.push({ symbol: 'BTCUSD', name: 'Bitcoin', group: 'crypto', point: 0.01, digits: 2, base: 6500000 },
    { symbol: 'BTCUSD.P', name: 'Bitcoin perpetual', group: 'crypto', point: 0.01, digits: 2, base: 6500000 });
  try { seed(dataDir); } finally { INSTRUMENTS.splice(-2, 2); }
  // funding stamps every eight hours over the seeded windows: time, then the rate as a double
  const rows = [];
  for (let t = Date.parse('2024-03-07T00:00Z') / 1000; t < Date.parse('2024-04-10T00:00Z') / 1000; t += 8 * 3600) rows.push(t);
  const buf = Buffer.alloc(rows.length * 12);
  rows.forEach((t, i) => { buf.writeUInt32LE(t, i * 12); buf.writeDoubleLE(FUNDING_RATE, i * 12 + 4); });
  writeFileSync(join(dataDir, 'BTCUSD.P', 'funding.bin'), buf);
  plantedPound(dataDir);
}

const prog = await start({ seed: seedAll, config: { language: 'en' } });
let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); });
const opts = { skip: prog.skip };

async function openPage({ zone, lang = 'en', clock = false } = {}) {
  const ctx = await browser.newContext({ viewport: { width: 1400, height: 860 } });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  // The page mirrors its settings to the program, so each test states the ones it relies on.
  await page.addInitScript(({ zone: z }) => {
    if (sessionStorage.getItem('e2e.seeded')) return;
    sessionStorage.setItem('e2e.seeded', '1');
    localStorage.setItem('chart.tz.told.v1', '1');
    localStorage.setItem('chart.tz.v1', z);
    localStorage.setItem('chart.tf.v1', 'M15');
    localStorage.setItem('chart.market.v1', 'EURUSD');
  }, { zone: zone || 'UTC' });
  if (clock) await page.clock.install();
  if (lang !== 'en') await fetch(prog.base + '/api/config', { method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: JSON.stringify({ language: lang }) });
  await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
  await started(page, clock);
  // the program hands back the market last opened by an earlier test
  if (await page.evaluate(() => window.APP.S.inst.symbol !== 'EURUSD')) {
    await page.evaluate(() => window.APP.selectSymbol('EURUSD', { quiet: true }));
    await started(page, clock);
  }
  return { ctx, page, errors };
}

async function started(page, clock) {
  const until = Date.now() + 20000;
  for (;;) {
    const ok = await page.evaluate(() => document.documentElement.getAttribute('data-started') === '1' && !!(window.APP && window.APP.S.m1 && window.APP.S.m1.n)).catch(() => false);
    if (ok) return;
    if (Date.now() > until) throw new Error('the page did not open its first market');
    if (clock) await page.clock.runFor(200); else await page.waitForTimeout(200);
  }
}

const state = (page) => page.evaluate(() => {
  const S = window.APP.S;
  return { sym: S.inst && S.inst.symbol, now: S.now, m1i: S.m1i, forming: S.forming, hist: S.hist.length, last: S.hist[S.hist.length - 1] || null, playing: S.playing };
});
const utc = (s) => Date.parse(s + 'Z') / 1000;

async function minutesFrom(symbol, from, limit) {
  const res = await fetch(`${prog.base}/api/bars?symbol=${symbol}&tf=M1&from=${from}&limit=${limit}`, { headers: { 'X-Pelorin-Key': prog.key } });
  const buf = Buffer.from(await res.arrayBuffer());
  const rows = [];
  for (let i = 0; i + 28 <= buf.length; i += 28) rows.push({ t: buf.readUInt32LE(i), o: buf.readInt32LE(i + 4), h: buf.readInt32LE(i + 8), l: buf.readInt32LE(i + 12), c: buf.readInt32LE(i + 16) });
  return rows;
}

async function jump(page, date, time) {
  await page.click('#btnJump');
  await page.fill('#jumpDate', date);
  await page.fill('#jumpTime', time);
  await page.click('#jumpGo');
  await page.waitForFunction(() => window.APP.clock.handsBusy() === 0);
}

test('a jump to a date in the broker clock lands on the right minute with the right candle forming', opts, async () => {
  const { ctx, page, errors } = await openPage({ zone: 'Europe/Athens' });
  await page.evaluate(() => { document.querySelector('#tfs [data-tf="H1"]')?.click(); });
  await page.waitForFunction(() => window.APP.S.tf === 'H1' && window.APP.clock.handsBusy() === 0 && !document.getElementById('btnTf')?.classList.contains('busy'));
  await jump(page, '2024-03-20', '10:15');
  const s = await state(page);
  const want = utc('2024-03-20T08:15');
  assert.equal(s.now, want, 'winter in Athens: two hours ahead');
  assert.equal(s.forming.t, utc('2024-03-20T08:00'), 'the H1 candle of 10:00 broker time');
  const mins = (await minutesFrom('EURUSD', utc('2024-03-20T08:00'), 16)).filter((m) => m.t <= want);
  assert.equal(s.forming.o, mins[0].o);
  assert.equal(s.forming.c, mins[mins.length - 1].c);
  assert.equal(s.forming.h, Math.max(...mins.map((m) => m.h)));
  assert.equal(s.forming.l, Math.min(...mins.map((m) => m.l)));
  assert.equal(s.last.t, utc('2024-03-20T07:00'));
  // a date outside the history names the instrument and does not move the replay
  await page.click('#btnJump');
  await page.fill('#jumpDate', '2031-01-01');
  await page.click('#jumpGo');
  assert.match(await page.textContent('#toast'), /outside the history you have\. .+ runs from 2022-09-15 to 2024-11-07\./);
  assert.equal((await state(page)).now, want);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('play at 60x and 1500x advances minutes at their rate', opts, async () => {
  const { ctx, page, errors } = await openPage({ clock: true });
  await jump(page, '2024-03-12', '09:00');
  for (const [speed, seconds, want] of [['60', 10, 10], ['1500', 4, 100]]) {
    const before = (await state(page)).m1i;
    await page.selectOption('#speed', speed);
    await page.click('#btnPlay');
    await page.clock.runFor(seconds * 1000);
    await page.click('#btnPlay');
    const played = (await state(page)).m1i - before;
    assert.ok(Math.abs(played - want) <= Math.max(2, want * 0.05), `${speed}x for ${seconds} s played ${played} minutes, not about ${want}`);
  }
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('a candle step forward and back', opts, async () => {
  const { ctx, page, errors } = await openPage();
  await jump(page, '2024-03-13', '10:07');
  const a = await state(page);
  await page.click('#btnStep');
  await page.waitForFunction(() => window.APP.clock.handsBusy() === 0);
  assert.equal((await state(page)).now, utc('2024-03-13T10:14'), 'the candle under way is finished');
  await page.click('#btnStep');
  await page.waitForFunction(() => window.APP.clock.handsBusy() === 0);
  const b = await state(page);
  assert.equal(b.hist, a.hist + 1, 'one more finished candle');
  assert.equal(b.now, utc('2024-03-13T10:29'));
  await page.click('#btnBack');
  await page.waitForFunction(() => window.APP.clock.handsBusy() === 0);
  const c = await state(page);
  assert.equal(c.now, utc('2024-03-13T10:14'), 'back to the last minute of the candle before');
  assert.deepEqual(errors, []);
  await ctx.close();
});

async function playUntil(page, fn, arg, most = 60000) {
  await page.selectOption('#speed', '1500');
  await page.click('#btnPlay');
  try {
    await page.waitForFunction(fn, arg, { timeout: most });
  } catch (err) {
    const how = await page.evaluate(() => { const S = window.APP.S; return { playing: S.playing, now: S.now, m1i: S.m1i, n: S.m1 && S.m1.n, open: S.acc.open.map((p) => [p.open, p.sl, p.tp]), pending: S.acc.pending.length, bid: S.acc.bid, toast: document.querySelector('#toast')?.textContent }; });
    throw new Error(err.message + ' ' + JSON.stringify(how));
  } finally {
    await page.evaluate(() => window.APP.clock.pause());
  }
}

test('a market buy with its stop and target moved on the chart fills at the target; history, balance and curve agree', opts, async () => {
  const { ctx, page, errors } = await openPage();
  // a moment after which the seeded minutes rise
  let when = 0;
  for (let d = 0; d < 40 && !when; d++) {
    const t = utc('2024-03-11T08:00') + d * 3 * 3600;
    const m = await minutesFrom('EURUSD', t, 201);
    if (m.length > 200 && m[0].t === t && Math.max(...m.slice(1, 60).map((x) => x.h)) - m[0].c > 40 && Math.min(...m.slice(1, 60).map((x) => x.l)) - m[0].c > -150) when = t;
  }
  assert.ok(when, 'a rising stretch in the seeded minutes');
  const iso = new Date(when * 1000).toISOString();
  await jump(page, iso.slice(0, 10), iso.slice(11, 16));
  await page.fill('#tkLots', '0.50');
  await page.fill('#tkSL', '150');
  await page.fill('#tkTP', '60');
  await page.click('#tkLines');
  const plan = await page.evaluate(() => ({ ...window.APP.S.plan, ask: window.APP.S.acc.ask, bid: window.APP.S.acc.bid }));
  assert.ok(plan.sl > 0, 'the lines are on the chart');
  // drag the stop line down the chart with the pointer
  const at = await page.evaluate((sl) => { const c = window.APP.chart; const r = c.canvas.getBoundingClientRect(); return { x: r.left + c.plotW / 2, y: r.top + c.yOfPrice(sl), bottom: r.top + c.mainLimit }; }, plan.sl);
  const to = Math.min(at.bottom - 10, at.y + 80);
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  await page.mouse.move(at.x, (at.y + to) / 2, { steps: 4 });
  await page.mouse.move(at.x, to, { steps: 4 });
  await page.mouse.up();
  const dragged = await page.evaluate(() => window.APP.S.plan.sl);
  assert.ok(dragged < plan.sl, `the stop moved down: ${plan.sl} to ${dragged}`);
  assert.equal(await page.inputValue('#tkSL'), String(Math.round(plan.ask - dragged)), 'the ticket shows the dragged distance');
  // a target the minutes ahead reach before the dragged stop: the highest bid until then, less a little
  const ahead = await minutesFrom('EURUSD', when + 60, 400);
  let top = -Infinity;
  for (const m of ahead) { if (m.l <= dragged) break; top = Math.max(top, m.h); }
  const reach = top - plan.ask - 3;
  assert.ok(reach > 5, 'the seeded minutes rise after the moment before reaching the stop');
  plan.reach = reach;
  await page.evaluate(({ ask, reach: r }) => window.APP.lineMoved(window.APP.S.plan, 'planTP', ask + r), plan);
  const moved = await page.evaluate(() => ({ sl: window.APP.S.plan.sl, tp: window.APP.S.plan.tp }));
  assert.equal(moved.sl, dragged);
  assert.equal(moved.tp, plan.ask + plan.reach);
  await page.evaluate(() => window.APP.ticketui.setSizeMode('lots'));
  await page.fill('#tkLots', '0.50');
  await page.click('#btnBuy');
  const pos = await page.evaluate(() => { const p = window.APP.S.acc.open[0]; return p ? { open: p.open, sl: p.sl, tp: p.tp, lots: p.lots } : null; });
  assert.ok(pos, 'a position is open');
  assert.equal(pos.lots, 0.5);
  assert.equal(pos.tp - pos.open, plan.reach);
  assert.equal(pos.sl, await page.evaluate(() => window.APP.S.plan.sl), "the position takes the dragged stop");
  await page.screenshot({ path: join(SHOTS, 'trading-open-en.png') });
  await playUntil(page, () => window.APP.S.acc.closed.length > 0);
  const res = await page.evaluate(() => {
    const a = window.APP.S.acc;
    const p = a.closed[0];
    return { reason: p.reason, close: p.close, open: p.open, profit: p.profit, balance: a.balance, curve: a.equityCurve.slice(-1)[0], start: a.startBalance };
  });
  assert.equal(res.reason, 'tp');
  assert.equal(res.close, pos.tp);
  const hand = (pos.tp - pos.open) * 0.00001 * 100000 * 0.5; // points × point × contract × lots
  assert.ok(Math.abs(res.profit - hand) < 1e-9, `profit ${res.profit}, by hand ${hand}`);
  assert.ok(Math.abs(res.balance - (res.start + hand)) < 1e-9);
  assert.ok(Math.abs(res.curve[1] - res.balance) < 1e-9, 'the curve ends at the balance with nothing open');
  await page.click('#dock .tab[data-tab="history"]');
  const row = await page.textContent('#dockBody .hrow');
  assert.match(row, new RegExp(hand.toFixed(2).replace('.', '\\.')));
  assert.match(row, /Take profit/);
  await page.click('#dock .tab[data-tab="report"]');
  await page.screenshot({ path: join(SHOTS, 'trading-report-en.png') });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('a buy limit below the market fills on a later minute at its price', opts, async () => {
  const { ctx, page, errors } = await openPage();
  await jump(page, '2024-03-19', '09:00');
  await page.click('#paneTrade [data-kind="limit"]');
  const bid = await page.evaluate(() => window.APP.S.acc.bid);
  const at = bid - 40;
  await page.fill('#tkPrice', (at * 0.00001).toFixed(5));
  await page.click('#btnBuy');
  const placed = await page.evaluate(() => window.APP.S.acc.pending.map((o) => ({ type: o.type, price: o.price })));
  assert.deepEqual(placed, [{ type: 'buy limit', price: at }]);
  await page.click('#dock .tab[data-tab="orders"]');
  assert.match(await page.textContent('#dockBody'), /BUY LIMIT/);
  await playUntil(page, () => window.APP.S.acc.open.length > 0);
  const p = await page.evaluate(() => { const a = window.APP.S.acc; return { open: a.open[0].open, pending: a.pending.length, t: a.open[0].openTime }; });
  assert.equal(p.pending, 0);
  assert.ok(p.open <= at, `filled at its price or better: ${p.open} for ${at}`);
  assert.ok(p.t > utc('2024-03-19T09:00'));
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('the strip on the chart buys exactly its own size', opts, async () => {
  const { ctx, page, errors } = await openPage();
  await page.evaluate(() => window.APP.ticketui.setTradeShown('chart', true));
  await page.waitForSelector('#chartTrade .ct-buy');
  await page.click('#chartTrade [data-ct="1"]');
  await page.click('#chartTrade [data-ct="1"]');
  await page.click('#chartTrade .ct-buy');
  assert.deepEqual(await page.evaluate(() => window.APP.S.acc.open.map((p) => p.lots)), [0.12]);
  assert.equal(await page.textContent('#chartTrade .ct-sell b'), await page.evaluate(() => window.APP.price(window.APP.S.acc.bid)));
  await page.screenshot({ path: join(SHOTS, 'strip-en.png') });
  await page.click('#chartTrade .ct-x');
  assert.ok(await page.isHidden('#chartTrade'));
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('the modify window moves a stop; close half and close', opts, async () => {
  const { ctx, page, errors } = await openPage();
  await page.fill('#tkLots', '0.40');
  await page.click('#btnBuy');
  const p = await page.evaluate(() => { const x = window.APP.S.acc.open[0]; return { ticket: x.ticket, open: x.open }; });
  await page.click(`#dockBody tr[data-ticket="${p.ticket}"] [data-act="modify"]`);
  await page.waitForSelector('#modify:not(.hidden) #mdSL');
  const sl = ((p.open - 500) * 0.00001).toFixed(5);
  await page.fill('#mdSL', sl);
  await page.click('#mdSave');
  assert.equal(await page.evaluate(() => window.APP.S.acc.open[0].sl), p.open - 500);
  assert.equal(await page.textContent(`#dockBody tr[data-ticket="${p.ticket}"] .f-sl`), sl);
  await page.click(`#dockBody tr[data-ticket="${p.ticket}"] [data-act="half"]`);
  assert.deepEqual(await page.evaluate(() => window.APP.S.acc.open.map((x) => x.lots)), [0.2]);
  await page.click(`#dockBody tr[data-ticket="${p.ticket}"] [data-act="close"]`);
  assert.equal(await page.evaluate(() => window.APP.S.acc.open.length), 0);
  assert.equal(await page.evaluate(() => window.APP.S.acc.closed.length), 2);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('the clock card offers broker time once and changing the clock reloads the candles', opts, async () => {
  const { ctx, page, errors } = await openPage();
  await page.evaluate(() => localStorage.removeItem('chart.tz.told.v1'));
  await page.evaluate(() => window.APP.trading.render());
  await page.waitForSelector('.clockcard [data-zone="Europe/Athens"]', { timeout: 30000 });
  assert.match(await page.textContent('.clockcard'), /This chart is in world time \(UTC\)/);
  await page.click('.clockcard [data-zone="Europe/Athens"]');
  await page.waitForFunction(() => window.APP.S.histZone === 'Europe/Athens');
  assert.equal(await page.evaluate(() => localStorage.getItem('chart.tz.v1')), 'Europe/Athens');
  assert.match(await page.textContent('#clockZone'), /GMT\+2|GMT\+3/);
  await page.click('#clockZone');
  await page.waitForFunction(() => document.querySelectorAll('.clockcard .zrow').length === 3, null, { timeout: 30000 });
  await page.keyboard.press('Escape');
  await page.evaluate(() => window.APP.trading.render());
  // The card goes when its closing has run, not at once.
  await page.waitForSelector('.clockcard', { state: 'detached', timeout: 30000 });
  await page.evaluate(() => import('./clockcard.js').then((m) => m.clockChanged('UTC')));
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('the context chart follows the replay in a longer timeframe', opts, async () => {
  const { ctx, page, errors } = await openPage();
  await page.click('#btnContext');
  await page.waitForFunction(() => window.APP.ctxChart.bars.length > 0, null, { timeout: 30000 });
  const c = await page.evaluate(() => ({ tf: window.APP.S.contextTf, opts: [...document.querySelectorAll('#ctxTf option')].map((o) => o.value), last: window.APP.ctxChart.bars.at(-1).t, now: window.APP.S.now }));
  assert.equal(c.tf, 'H4');
  assert.deepEqual(c.opts, ['M30', 'H1', 'H4', 'D1', 'W1']);
  assert.ok(c.last < c.now);
  assert.ok(await page.isVisible('#context'));
  // A longer main timeframe takes the shorter choices away (H4 is no longer longer) and the
  // context chart moves to the longest left; going back offers them again and keeps the choice.
  const choices = () => page.evaluate(() => ({ tf: window.APP.S.contextTf, opts: [...document.querySelectorAll('#ctxTf option')].map((o) => o.value), shown: document.querySelector('#ctxTf').value }));
  await page.evaluate(() => { document.querySelector('#tfs [data-tf="H4"]')?.click(); });
  await page.waitForFunction(() => window.APP.S.tf === 'H4' && window.APP.clock.handsBusy() === 0 && !document.getElementById('btnTf')?.classList.contains('busy'));
  assert.deepEqual(await choices(), { tf: 'W1', opts: ['D1', 'W1'], shown: 'W1' });
  await page.waitForFunction(() => window.APP.ctxChart.period === 604800 && window.APP.ctxChart.bars.length > 0, null, { timeout: 30000 });
  await page.evaluate(() => { document.querySelector('#tfs [data-tf="M15"]')?.click(); });
  await page.waitForFunction(() => window.APP.S.tf === 'M15' && window.APP.clock.handsBusy() === 0 && !document.getElementById('btnTf')?.classList.contains('busy'));
  assert.deepEqual(await choices(), { tf: 'W1', opts: ['M30', 'H1', 'H4', 'D1', 'W1'], shown: 'W1' });
  await page.click('#ctxClose');
  assert.ok(await page.isHidden('#context'));
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('Ctrl+Shift+D opens the diagnostics with the slow record', opts, async () => {
  const { ctx, page, errors } = await openPage();
  await page.evaluate(() => import('./diag.js').then((d) => { d.clearSlow(); d.diagRecord('op', 'a slow thing', 250); }));
  await page.keyboard.press('Control+Shift+D');
  await page.waitForSelector('#diagOverlay');
  const text = await page.textContent('#diagOverlay');
  assert.match(text, /Diagnostics/);
  assert.match(text, /a slow thing/);
  assert.match(text, /250ms/);
  await page.click('#diagOverlay button:has-text("Close")');
  assert.equal(await page.locator('#diagOverlay').count(), 0);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('the folded-out strip: a buy entry above the ask is placed as a buy stop', opts, async () => {
  const { ctx, page, errors } = await openPage();
  await page.evaluate(() => window.APP.ticketui.setTradeShown('chart', true));
  await page.click('#paneTrade [data-kind="limit"]');
  const ask = await page.evaluate(() => window.APP.S.acc.ask);
  await page.fill('#tkPrice', ((ask + 100) * 0.00001).toFixed(5));
  await page.click('#chartTrade .ct-door');
  await page.waitForSelector('#chartTrade .ct-adv');
  assert.deepEqual(await page.evaluate(() => [window.APP.S.sizeMode, window.APP.S.linesOn]), ['risk', true]);
  assert.match(await page.textContent('#chartTrade .ct-say'), /The stop is under the entry, so this is a buy stop\./);
  assert.match(await page.textContent('#chartTrade .ct-abuy'), /BUY STOP/);
  assert.ok(await page.evaluate(() => document.querySelector('#chartTrade .ct-asell').classList.contains('off')), 'the other side is off');
  await page.click('#chartTrade .ct-asell');
  assert.equal(await page.evaluate(() => window.APP.S.acc.pending.length), 0, 'a key that is off does nothing');
  await page.click('#chartTrade .ct-abuy');
  assert.deepEqual(await page.evaluate(() => window.APP.S.acc.pending.map((o) => [o.type, o.price])), [['buy stop', ask + 100]]);
  await page.screenshot({ path: join(SHOTS, 'strip-folded-en.png') });
  await page.click('#chartTrade .ct-door');
  assert.equal(await page.evaluate(() => window.APP.S.sizeMode), 'lots', 'folding in gives the size mode back');
  await page.evaluate(() => window.APP.ticketui.setTradeShown('chart', false));
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('a perpetual position funded at its stamp', opts, async () => {
  const { ctx, page, errors } = await openPage();
  const listed = await page.evaluate(() => window.APP.S.instruments.some((r) => r.symbol === 'BTCUSD.P' && r.bars > 0 && String(r.market).toLowerCase() === 'perp'));
  if (!listed) { await ctx.close(); return; }
  await page.evaluate(() => window.APP.selectSymbol('BTCUSD.P', { quiet: true }));
  await page.waitForFunction(() => window.APP.S.inst.symbol === 'BTCUSD.P' && window.APP.S.fundingKnown === true && window.APP.clock.handsBusy() === 0, null, { timeout: 60000 });
  await jump(page, '2024-03-12', '07:50');
  assert.match(await page.textContent('#cxHold'), /\+0\.0100% 00:10:00/);
  const opened = await page.evaluate(() => ({ ok: window.APP.ticketui.trade(1, { lots: 0.001 }), toast: document.querySelector('#toast').textContent, bid: window.APP.S.acc.bid, free: window.APP.S.acc.freeMargin, lev: window.APP.S.acc.leverage, fx: window.APP.S.acc.approxFx, m: window.APP.S.acc.marginFor(0.1), c: window.APP.S.acc.contract, q2a: window.APP.S.acc.quoteToAccount, inst: window.APP.S.inst, own: window.APP.S.acc.pricesOwnCoin, cur: window.APP.S.acc.currency }));
  assert.equal(opened.ok, true, JSON.stringify(opened));
  await page.click('#btnStep');
  await page.click('#btnStep');
  await page.waitForFunction(() => window.APP.clock.handsBusy() === 0 && window.APP.S.now >= Date.UTC(2024, 2, 12, 8, 0) / 1000);
  // the seed has no price steps for coins, so the account counts in whole points: its own point
  const r = await page.evaluate(() => { const a = window.APP.S.acc; const p = a.open[0]; return { swap: p.swap, open: p.open, point: a.point, lots: p.lots }; });
  const notional = r.lots * r.open * r.point;
  assert.ok(r.swap < 0, `a long pays a positive rate: ${r.swap}`);
  assert.ok(Math.abs(-r.swap - notional * FUNDING_RATE) < notional * FUNDING_RATE * 0.02, `funding ${r.swap} against ${-notional * FUNDING_RATE}`);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('similar moments find the pattern planted in the history, and Practise moves the replay there', opts, async () => {
  const { ctx, page, errors } = await openPage();
  await page.evaluate(() => window.APP.selectSymbol('GBPUSD', { quiet: true }));
  await page.waitForFunction(() => window.APP.S.inst.symbol === 'GBPUSD' && window.APP.clock.handsBusy() === 0);
  // on the last minute of the copy's 40th candle, the chart's last 40 candles are the copy
  const end = PLANT.again + PLANT.candles * 900 - 60;
  const iso = new Date(end * 1000).toISOString();
  await jump(page, iso.slice(0, 10), iso.slice(11, 16));
  assert.equal((await state(page)).now, end);
  await page.evaluate(() => import('./similar.js').then((m) => m.openSimilar()));
  await page.waitForSelector('.similar .simrow button', { timeout: 60000 });
  const rows = await page.$$eval('.similar .simrow', (r) => r.map((x) => ({ pct: x.querySelector('.pct').textContent, when: x.querySelector('.when').textContent })));
  assert.ok(rows.length >= 1 && rows.length <= 5);
  const want = new Date((PLANT.from + PLANT.candles * 900) * 1000).toISOString().slice(0, 16).replace('T', ' ');
  assert.deepEqual(rows[0], { pct: '100%', when: want }, 'the planted original comes first, matched whole');
  assert.match(await page.textContent('.similar'), /After these \d, the price was higher \d times/);
  await page.click('.similar .simrow button');
  await page.waitForFunction(() => window.APP.clock.handsBusy() === 0);
  assert.equal((await state(page)).now, PLANT.from + PLANT.candles * 900);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('switching markets with a trade open asks first, then carries the balance', opts, async () => {
  const { ctx, page, errors } = await openPage();
  await page.evaluate(() => { const a = window.APP.S.acc; a.configure({ balance: 25000, leverage: 50 }); a.reset(); a.quoteFrom(window.APP.clock.barAt(window.APP.S.m1i)); });
  await page.click('#btnBuy');
  assert.equal(await page.evaluate(() => window.APP.S.acc.open.length), 1);
  const switching = page.evaluate(() => window.APP.selectSymbol('USDJPY'));
  await page.waitForSelector('.ask-ok', { state: 'visible' });
  assert.match(await page.textContent('.ask-body'), /The open trade or order on EURUSD is dropped/);
  await page.click('.ask-cancel');
  await switching;
  await page.waitForSelector('.ask-ok', { state: 'hidden' });
  assert.equal(await page.evaluate(() => window.APP.S.inst.symbol), 'EURUSD', 'staying keeps the market and the trade');
  assert.equal(await page.evaluate(() => window.APP.S.acc.open.length), 1);
  const again = page.evaluate(() => window.APP.selectSymbol('USDJPY'));
  await page.waitForSelector('.ask-ok', { state: 'visible' });
  await page.click('.ask-ok');
  await again;
  await page.waitForFunction(() => window.APP.S.inst.symbol === 'USDJPY' && window.APP.clock.handsBusy() === 0);
  const acc = await page.evaluate(() => ({ start: window.APP.S.acc.startBalance, lev: window.APP.S.acc.leverage, open: window.APP.S.acc.open.length }));
  assert.deepEqual(acc, { start: 25000, lev: 50, open: 0 });
  // another book starts afresh
  await page.evaluate(() => window.APP.selectSymbol('BTCUSD'));
  await page.waitForFunction(() => window.APP.S.inst.symbol === 'BTCUSD' && window.APP.clock.handsBusy() === 0);
  assert.deepEqual(await page.evaluate(() => ({ start: window.APP.S.acc.startBalance, lev: window.APP.S.acc.leverage })), { start: 10000, lev: 10 });
  await page.screenshot({ path: join(SHOTS, 'crypto-ticket-en.png') });
  assert.deepEqual(errors, []);
  await ctx.close();
});

for (const lang of ['en', 'fa']) {
  test(`switching markets with closed trades no saved run holds asks first; once saved it does not (${lang})`, opts, async () => {
    const { ctx, page, errors } = await openPage({ lang });
    const closedTwo = () => page.evaluate(async () => {
      const { S, clock, trading } = window.APP;
      for (let i = 0; i < 2; i++) {
        const p = S.acc.market(1, 0.1);
        await clock.stepCandle();
        trading.closeOne(p.ticket);
      }
      trading.render();
      return S.acc.closed.length;
    });
    assert.equal(await closedTwo(), 2);
    const balance = await page.evaluate(() => window.APP.S.acc.balance);
    const switching = page.evaluate(() => window.APP.selectSymbol('USDJPY'));
    await page.waitForSelector('.ask-ok', { state: 'visible' });
    const body = await page.textContent('.ask-body');
    assert.match(body, lang === 'en' ? /^2 trades and orders on EURUSD are in no saved run, and they go when the market changes\. Save the run first to keep them\.$/ : /دوره‌ی ذخیره‌شده‌ای نیستن/);
    await page.screenshot({ path: join(SHOTS, `market-unsaved-${lang}.png`) });
    await page.click('.ask-cancel');
    await switching;
    assert.deepEqual(await page.evaluate(() => [window.APP.S.inst.symbol, window.APP.S.acc.closed.length, window.APP.S.acc.balance]), ['EURUSD', 2, balance], 'staying keeps everything');
    // Saved as a run, the same trades go without a question: the run keeps them.
    await page.click('#btnSessions');
    await page.waitForSelector('#sessions:not(.hidden)');
    await page.fill('#sessName', `kept before a switch ${lang}`);
    await page.click('#sessSave');
    await page.waitForSelector(`#sessList .sess-item:has-text("kept before a switch ${lang}")`);
    await page.click('#sessions [data-close]');
    await page.evaluate(() => window.APP.selectSymbol('USDJPY'));
    await page.waitForFunction(() => window.APP.S.inst.symbol === 'USDJPY' && window.APP.clock.handsBusy() === 0);
    assert.equal(await page.locator('#ask:not(.hidden)').count(), 0);
    assert.deepEqual(errors, []);
    await ctx.close();
  });
}

test('which closed trades no saved run holds follows runs saved and deleted', opts, async () => {
  const { ctx, page, errors } = await openPage();
  const counts = await page.evaluate(async () => {
    const { S, clock, trading } = window.APP;
    const { api } = await import('./data.js');
    const { closedKey } = await import('./sessions_names.js');
    for (let i = 0; i < 2; i++) {
      const p = S.acc.market(1, 0.1);
      await clock.stepCandle();
      trading.closeOne(p.ticket);
    }
    const lacks = () => api.journalLacks(S.acc.closed.map(closedKey));
    const out = [await lacks()];
    await api.saveSession('held for the count', { account: S.acc.serialise(), symbol: S.inst.symbol, now: S.now, startedAt: S.startedAt });
    out.push(await lacks(), await lacks());
    await api.deleteSession('held for the count');
    out.push(await lacks());
    return out;
  });
  assert.deepEqual(counts, [2, 0, 0, 2], 'unsaved, saved (read, then kept), deleted');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('a drawing made on one market is there again after switching back and after a reload', opts, async () => {
  const { ctx, page, errors } = await openPage();
  const line = await page.evaluate(() => {
    const { S, drawings, chart } = window.APP;
    const d = { id: 'e2e.line', kind: 'hline', points: [{ time: S.now, price: S.acc.bid }], style: { colour: '#7fb0ff', width: 1.5, dash: 'solid' } };
    drawings.restore(drawings.serialise().concat([d]));
    chart.onDrawingChange();
    return d;
  });
  const ids = () => page.evaluate(() => window.APP.drawings.serialise().map((d) => d.id));
  const kept1 = await page.evaluate(() => window.APP.S.inst.symbol + ' ' + localStorage.getItem('drawings.by.market.v1'));
  await page.evaluate(() => window.APP.selectSymbol('USDJPY'));
  await page.waitForFunction(() => window.APP.S.inst.symbol === 'USDJPY');
  assert.ok(!(await ids()).includes(line.id), 'not on USDJPY: ' + JSON.stringify(await page.evaluate(() => [window.APP.S.inst.symbol, localStorage.getItem('drawings.by.market.v1')])));
  await page.evaluate(() => window.APP.selectSymbol('EURUSD'));
  await page.waitForFunction(() => window.APP.S.inst.symbol === 'EURUSD');
  assert.ok((await ids()).includes(line.id), 'back on EURUSD: ' + JSON.stringify(await page.evaluate(() => [window.APP.S.inst.symbol, localStorage.getItem('drawings.by.market.v1')])) + ' ' + kept1);
  await page.reload();
  await started(page);
  assert.equal(await page.evaluate(() => window.APP.S.inst.symbol), 'EURUSD');
  assert.ok((await ids()).includes(line.id), 'after a reload');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('the trading panel and tickets in Persian', opts, async () => {
  const { ctx, page, errors } = await openPage({ lang: 'fa' });
  await page.click('#btnBuy');
  await page.waitForFunction(() => /حد ضرر/.test(document.getElementById('paneTrade').textContent));
  await page.fill('#tkLots', '');
  await page.focus('#tkLots');
  await page.keyboard.type('۰٫۲');
  assert.equal(await page.inputValue('#tkLots'), '0.2', 'Persian digits and the Arabic decimal mark');
  await page.screenshot({ path: join(SHOTS, 'trading-open-fa.png') });
  await page.evaluate(() => window.APP.selectSymbol('BTCUSD', { quiet: true }));
  await page.waitForFunction(() => window.APP.S.inst.symbol === 'BTCUSD' && window.APP.clock.handsBusy() === 0);
  await page.waitForFunction(() => !document.querySelector('#cxGo').disabled);
  assert.match(await page.textContent('#cxGo'), /خرید \u2066۰\.۱ BTC\u2069/, 'the size in the pane\'s Persian digits, kept in order with its coin');
  await page.click('#cxGo');
  await page.waitForFunction(() => window.APP.S.acc.open.length === 1);
  assert.equal(await page.evaluate(() => window.APP.S.acc.held('BTC')), 0.1);
  await page.screenshot({ path: join(SHOTS, 'crypto-ticket-fa.png') });
  await fetch(prog.base + '/api/config', { method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: '{"language":"en"}' });
  assert.deepEqual(errors, []);
  await ctx.close();
});
