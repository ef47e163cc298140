// Converted Pine Script modules as the sandbox worker runs them in Debian's Chromium: loaded from
// the indicators folder through a one-time ticket under the worker's policy, built over bars, and
// answering what the same module answers in node; a strategy's answer shaped as signals.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM, LAUNCH_ARGS, start } from './program.mjs';
import { convert } from '../../web/pine.js';
import { load, randomBars } from '../web/pine_load.mjs';

const prog = await start();
const skip = prog.skip;
const browser = skip ? null : await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS });
test.after(async () => {
  if (browser) await browser.close();
  if (!skip) await prog.stop();
});

const INDICATOR = `//@version=5
indicator("Bands and marks", overlay=true)
len = input.int(20, "Length", minval=1)
mid = ta.sma(close, len)
dev = ta.stdev(close, len)
plot(mid, color=color.blue)
plot(mid + 2 * dev)
plotshape(ta.crossover(close, mid), location=location.belowbar)
d = request.security(syminfo.tickerid, "60", close)
plot(d)
hline(1.1)`;

const STRATEGY = `//@version=5
strategy("Cross rules", overlay=true)
f = ta.ema(close, 9)
s = ta.sma(close, 21)
if ta.crossover(f, s)
    strategy.entry("L", strategy.long)
if ta.crossunder(f, s)
    strategy.entry("S", strategy.short)
strategy.exit("x", "L", loss=30, profit=60)
strategy.close_all(when=close < s - 0.002)
plot(f)`;

async function inWorker(worker, url, asks) {
  const w = new Worker(worker, { type: 'module' });
  let next = 1;
  const waiting = new Map();
  w.onmessage = (e) => { const r = waiting.get(e.data.id); if (r) { waiting.delete(e.data.id); r(e.data); } };
  const ask = (m) => new Promise((resolve) => { const id = next++; waiting.set(id, resolve); w.postMessage({ ...m, id }); });
  const loaded = await ask({ op: 'load', url });
  const out = [loaded];
  for (const a of asks) out.push(await ask(a));
  w.terminate();
  return out;
}

async function ticket(file) {
  const t = await fetch(prog.base + '/api/indicators', {
    method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: JSON.stringify({ sandbox: file }),
  });
  assert.equal(t.status, 200);
  return prog.base + (await t.json()).url;
}

test('a converted indicator and a converted strategy load and build in the sandbox', { skip }, async () => {
  const folder = join(prog.profile, 'indicators');
  mkdirSync(folder, { recursive: true });
  const ind = convert(INDICATOR), st = convert(STRATEGY);
  assert.equal(ind.ok, true, JSON.stringify(ind.problems));
  assert.equal(st.ok, true, JSON.stringify(st.problems));
  writeFileSync(join(folder, ind.key + '.js'), ind.code);
  writeFileSync(join(folder, st.key + '.js'), st.code);
  const bars = randomBars(1500, 9, 110000, Date.UTC(2024, 0, 2) / 1000);
  const env = { point: 0.00001 };
  const page = await browser.newPage();
  await page.goto(prog.base + '/favicon.ico');
  const [li, bi] = await page.evaluate(`(${inWorker.toString()})('/sandbox-worker.js', ${JSON.stringify(await ticket(ind.key + '.js'))}, ${JSON.stringify([
    { op: 'build', kind: ind.key, params: { len: 20 }, env, cut: '0', set: 1, from: 0, rows: bars }])})`);
  const [ls, bs] = await page.evaluate(`(${inWorker.toString()})('/sandbox-worker.js', ${JSON.stringify(await ticket(st.key + '.js'))}, ${JSON.stringify([
    { op: 'build', kind: null, params: {}, env, cut: '0', set: 1, from: 0, rows: bars }])})`);
  await page.close();
  assert.equal(li.ok, true, JSON.stringify(li));
  assert.deepEqual(Object.keys(li.out.indicators), [ind.key]);
  assert.equal(li.out.indicators[ind.key].params[0].key, 'len');
  assert.equal(bi.ok, true, JSON.stringify(bi));
  const here = (await load(ind.code)).INDICATORS[ind.key].build(bars, { len: 20 }, env);
  assert.equal(bi.out.lines.length, 3);
  for (let k = 0; k < 3; k++) assert.deepEqual(bi.out.lines[k].values, here.lines[k].values, `line ${k}`);
  assert.deepEqual(bi.out.dots[0].values, here.dots[0].values);
  assert.deepEqual(bi.out.levels, [{ value: 110000, colour: '#3a4356' }]);

  assert.equal(ls.ok, true, JSON.stringify(ls));
  assert.equal(ls.out.strategy.key, st.key);
  assert.equal(bs.ok, true, JSON.stringify(bs));
  const sig = bs.out;
  assert.deepEqual(sig.entries.map((e) => [e.id, e.dir]), [['L', 1], ['S', -1]]);
  assert.equal(sig.entries[0].when.length, bars.length);
  assert.ok(sig.entries[0].when.some((w) => w === 1));
  assert.deepEqual([sig.exits[0].id, sig.exits[0].from, sig.exits[0].loss, sig.exits[0].profit], ['x', 'L', 30, 60]);
  assert.deepEqual([sig.closes[0].id, sig.closes[0].dir], ['*', 0]);
  const mine = (await load(st.code)).STRATEGY.build(bars, {}, env);
  // a rule's plain list comes back as a block of numbers: true and false as 1 and 0, nothing as NaN
  assert.ok(sig.closes[0].when instanceof Float64Array);
  const asNumbers = (list) => Array.from(list, (v) => (v === true ? 1 : v === false ? 0 : v === null || v === undefined ? NaN : v));
  assert.deepEqual(Array.from(sig.closes[0].when), asNumbers(mine.closes[0].when));
});
