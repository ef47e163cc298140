// A strategy file whose rule hands its signals over as typed arrays, run as the lab runs it: built
// in the sandbox worker under its policy, its answer copied to the page and cleaned there, then
// walked. Every typed kind walks as the same signals in plain lists; a value that cannot be read
// (a text, an object, a truth, a function, a list of big whole numbers) is refused naming the rule, and the lab's Run says so in
// the person's language.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM, LAUNCH_ARGS, start } from './program.mjs';
import { seed } from './seed.mjs';

const prog = await start({ seed, config: { language: 'en' } });
const skip = prog.skip;
const browser = skip ? null : await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS });
test.after(async () => {
  if (browser) await browser.close();
  if (!skip) await prog.stop();
});

const KINDS = ['Uint8Array', 'Int8Array', 'Uint16Array', 'Int16Array', 'Uint32Array', 'Int32Array', 'Float32Array', 'Float64Array'];
const BAD = ['a text', { an: 'object' }, true, 'function', 'BigInt64Array'];

// kind 0: plain lists; 1 to 8: KINDS; bad 1 to 5: the entry's `when` made one of BAD.
const FILE = `const KINDS = [null, ${KINDS.join(', ')}];
export const STRATEGY = {
  key: 'typed', label: 'Typed signals',
  params: [{ key: 'kind', label: 'Kind', value: 0, min: 0, max: 8 }, { key: 'bad', label: 'Bad', value: 0, min: 0, max: 5 }],
  build(rows, p) {
    const kind = KINDS[p.kind], as = (xs) => (kind ? kind.from(xs) : xs), n = rows.length;
    const when = as(rows.map((r, i) => (i % 37 === 0 ? 1 : 0)));
    const bad = [when, 'a text', { an: 'object' }, true, () => 1, BigInt64Array.from([1n, 0n])][p.bad];
    return {
      entries: [{ id: 'L', dir: as(rows.map((r, i) => (i % 111 === 0 ? 0 : 1))), when: bad }],
      closes: [{ id: '*', dir: 0, when: as(rows.map((r, i) => (i % 37 === 20 ? 1 : 0))) }],
      exits: [{ id: 'x', from: 'L', loss: as(Array(n).fill(100)), profit: as(Array(n).fill(120)) }],
    };
  },
};
`;

async function inLab(page, asks) {
  return page.evaluate(async (asks) => {
    const sandbox = await import('/sandbox.js');
    const bt = await import('/backtest.js');
    const inst = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, contract: 100000, has_spread: true };
    let price = 110000, s = 3;
    const rnd = () => ((s = (Math.imul(s, 1103515245) + 12345) >>> 0) / 4294967296);
    const rows = Array.from({ length: 3000 }, (_, i) => {
      const o = price;
      price += Math.round((rnd() - 0.5) * 120);
      return { t: 1704067200 + i * 60, o, h: Math.max(o, price) + 6, l: Math.min(o, price) - 6, c: price, sp: 8, v: 1 };
    });
    const out = [];
    for (const params of asks) {
      try {
        const signals = await sandbox.build('typed.js', 'lab', null, rows, params, { point: inst.point });
        const w = bt.walk(signals, rows, inst);
        out.push({ trades: w.trades.length, balance: w.balance, opens: w.trades.map((t) => [t.openTime, t.side, t.closeTime, t.reason]) });
      } catch (e) {
        out.push({ error: e.message });
      }
    }
    sandbox.forget('lab');
    return out;
  }, asks);
}

test('a rule\'s typed signals built in the sandbox walk as the same signals in plain lists', { skip }, async () => {
  const folder = join(prog.profile, 'indicators');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'typed.js'), FILE);
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
  await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: 30000 });
  const got = await inLab(page, [{ kind: 0, bad: 0 }, ...KINDS.map((k, i) => ({ kind: i + 1, bad: 0 })), ...BAD.map((b, i) => ({ kind: 1, bad: i + 1 }))]);
  const [listed, ...rest] = got;
  assert.equal(listed.error, undefined, listed.error);
  assert.ok(listed.trades > 30 && listed.trades < 200, `a few trades, not one a bar: ${listed.trades}`);
  KINDS.forEach((k, i) => assert.deepEqual(rest[i], listed, k));
  BAD.forEach((b, i) => assert.match(String(rest[KINDS.length + i].error), /^The entry rule "L" has a when that is neither a number nor a list with one value per bar\.$/, JSON.stringify(b)));
  assert.deepEqual(errors, []);
  await ctx.close();
});

for (const [lang, said] of [
  ['en', 'The entry rule "L" has a when that is neither a number nor a list with one value per bar.'],
  ['fa', 'قانون ورود \u2066"L"\u2069 یه \u2066when\u2069 داره که نه عدده و نه فهرستی با یه مقدار برای هر کندل.'],
]) {
  test(`the lab's Run says which rule's value cannot be read (${lang})`, { skip }, async () => {
    const folder = join(prog.profile, 'indicators');
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, 'typed.js'), FILE.replace("value: 0, min: 0, max: 5", "value: 1, min: 0, max: 5"));
    await fetch(prog.base + '/api/config', { method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: JSON.stringify({ language: lang }) });
    const ctx = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    await ctx.addInitScript(() => {
      localStorage.setItem('chart.tz.told.v1', '1');
      localStorage.setItem('chart.market.v1', 'EURUSD');
    });
    const page = await ctx.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
    await page.waitForFunction(() => window.APP && window.APP.S.inst && window.APP.S.hist.length > 10, null, { timeout: 30000 });
    await page.evaluate(() => { document.getElementById('clockCard')?.remove(); });
    await page.click('#btnLab');
    await page.waitForSelector('#lab:not(.hidden) #labRun');
    await page.waitForFunction(() => [...document.querySelectorAll('#labStrat option')].some((o) => o.value === 'typed'), null, { timeout: 30000 });
    await page.selectOption('#labStrat', 'typed');
    await page.selectOption('#labTf', 'M15');
    await page.click('#labRun');
    await page.waitForFunction(() => document.querySelector('#labRunOut').classList.contains('error'), null, { timeout: 60000 });
    assert.equal(await page.locator('#labRunOut').innerText(), said);
    assert.deepEqual(errors, []);
    await ctx.close();
  });
}
