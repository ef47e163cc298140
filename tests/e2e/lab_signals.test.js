// A strategy file whose rule hands its signals over in many shapes, run as the lab runs it: built
// in the sandbox worker under its policy, its answer copied to the page and cleaned there, then
// walked; and the same shapes made on the page itself and walked there. Every typed kind walks as
// the same signals in plain lists; a value that cannot be read (a text, an object, a truth, a
// function, a DataView, a Map, a Set, a Date, an object of a class, a list of big whole numbers) is
// refused naming the rule on both sides, never dropped on the way and walked as a rule never on; and
// the lab's Run says so in the person's language.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM, LAUNCH_ARGS, start } from './program.mjs';
import { seed } from './seed.mjs';

// the lab's refusals are shot there when it is set
const SHOTS = process.env.PELORIN_SHOTS || '';
const prog = await start({ seed, config: { language: 'en' } });
const skip = prog.skip;
const browser = skip ? null : await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS });
test.after(async () => {
  if (browser) await browser.close();
  if (!skip) await prog.stop();
});

const KINDS = ['Uint8Array', 'Int8Array', 'Uint16Array', 'Int16Array', 'Uint32Array', 'Int32Array', 'Float32Array', 'Float64Array'];
// The entry's `when` in each shape, made of `on`, the plain list of 0 and 1 the other shapes hold
// too: read as it is, or refused.
const SHAPES = [
  ['a list of truths', 'on.map(Boolean)', true],
  ['a list with nothing for 0', 'on.map((x) => (x ? 1 : null))', true],
  ['a Uint8Array', 'Uint8Array.from(on)', true],
  ['a Float32Array', 'Float32Array.from(on)', true],
  ['a list with a BigInt past the bars', '[...on, 0n]', true],
  ['a text', "'a text'", false],
  ['an object', "({ an: 'object' })", false],
  ['a truth', 'true', false],
  ['a function', '() => 1', false],
  ['a BigInt64Array', 'BigInt64Array.from(on, BigInt)', false],
  ['a DataView', 'new DataView(Uint8Array.from(on).buffer)', false],
  ['a Map', 'new Map(on.map((x, i) => [i, x]))', false],
  ['a Set', 'new Set(on.flatMap((x, i) => (x ? [i] : [])))', false],
  ['a Date', 'new Date(0)', false],
  ['an object of a class', 'new (class Signals { constructor(xs) { Object.assign(this, xs); this.length = xs.length; } })(on)', false],
  ['a list of 0n', 'on.map(() => 0n)', false],
  ['a list of BigInts', 'on.map(BigInt)', false],
  ['a list of texts', 'on.map(String)', false],
];
const SAID = /^The entry rule "L" has a when that is neither a number nor a list with one value per bar\.$/;

// The rule's signals, the same text in the file and on the page: kind 0, plain lists; 1 to 8,
// KINDS; shape 1 on, the entry's `when` made one of SHAPES.
const SIGNALS = `function signalsOf(rows, p) {
  const kind = [null, ${KINDS.join(', ')}][p.kind], as = (xs) => (kind ? kind.from(xs) : xs), n = rows.length;
  const on = rows.map((r, i) => (i % 37 === 0 ? 1 : 0));
  const when = p.shape ? [${SHAPES.map(([, made]) => made).join(', ')}][p.shape - 1] : as(on);
  return {
    entries: [{ id: 'L', dir: as(rows.map((r, i) => (i % 111 === 0 ? 0 : 1))), when }],
    closes: [{ id: '*', dir: 0, when: as(rows.map((r, i) => (i % 37 === 20 ? 1 : 0))) }],
    exits: [{ id: 'x', from: 'L', loss: as(Array(n).fill(100)), profit: as(Array(n).fill(120)) }],
  };
}`;
const FILE = `${SIGNALS}
export const STRATEGY = {
  key: 'typed', label: 'Typed signals',
  params: [{ key: 'kind', label: 'Kind', value: 0, min: 0, max: 8 }, { key: 'shape', label: 'Shape', value: 0, min: 0, max: ${SHAPES.length} }],
  build: signalsOf,
};
`;

// Each ask's walk of the signals built in the sandbox and of the same signals made on the page.
async function inLab(page, asks) {
  return page.evaluate(`(async (asks) => {
    ${SIGNALS}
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
    const walked = (signals) => {
      try {
        const w = bt.walk(signals, rows, inst);
        return { trades: w.trades.length, balance: w.balance, opens: w.trades.map((t) => [t.openTime, t.side, t.closeTime, t.reason]) };
      } catch (e) {
        return { error: e.message };
      }
    };
    const out = [];
    for (const params of asks) {
      let there;
      try {
        there = walked(await sandbox.build('typed.js', 'lab', null, rows, params, { point: inst.point }));
      } catch (e) {
        there = { error: e.message };
      }
      out.push({ there, here: walked(signalsOf(rows, params)) });
    }
    sandbox.forget('lab');
    return out;
  })(${JSON.stringify(asks)})`);
}

// A started page, with the strategy file `name` of `text` in the indicators folder.
async function startedWith(name, text) {
  const folder = join(prog.profile, 'indicators');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, name), text);
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
  await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: 30000 });
  return { ctx, page, errors };
}

test('a rule\'s typed signals built in the sandbox walk as the same signals in plain lists', { skip }, async () => {
  const { ctx, page, errors } = await startedWith('typed.js', FILE);
  const got = await inLab(page, [{ kind: 0, shape: 0 }, ...KINDS.map((k, i) => ({ kind: i + 1, shape: 0 })),
    ...SHAPES.map((x, i) => ({ kind: 0, shape: i + 1 }))]);
  const [listed, ...rest] = got;
  assert.equal(listed.there.error, undefined, listed.there.error);
  assert.ok(listed.there.trades > 30 && listed.there.trades < 200, `a few trades, not one a bar: ${listed.there.trades}`);
  assert.deepEqual(listed.here, listed.there, 'plain lists, on the page');
  KINDS.forEach((k, i) => assert.deepEqual(rest[i], listed, k));
  SHAPES.forEach(([what, , read], i) => {
    const { there, here } = rest[KINDS.length + i];
    if (read) {
      assert.deepEqual(there, listed.there, `${what}, through the sandbox`);
      assert.deepEqual(here, listed.here, `${what}, on the page`);
    } else {
      assert.match(String(there.error), SAID, `${what}, through the sandbox: ${JSON.stringify(there).slice(0, 200)}`);
      assert.match(String(here.error), SAID, `${what}, on the page: ${JSON.stringify(here).slice(0, 200)}`);
    }
  });
  assert.deepEqual(errors, []);
  await ctx.close();
});

// A rule that replaces, before it answers, what a check of its values would ask: the lists'
// iterator, the list test, the call helpers and the typed arrays' kind names.
const TAMPERED = `export const STRATEGY = {
  key: 'tampered', label: 'Tampered', params: [{ key: 'big', label: 'Big', value: 0, min: 0, max: 1 }],
  build(rows, p) {
    const on = rows.map((r, i) => (i % 37 === 0 ? 1 : 0));
    const when = p.big ? BigInt64Array.from(on, BigInt) : new Map(on.map((x, i) => [i, x]));
    Object.defineProperty(Array.prototype, Symbol.iterator, { value: function* none() {}, configurable: true, writable: true });
    Array.isArray = () => false;
    Reflect.apply = () => undefined;
    Function.prototype.call = () => undefined;
    Object.defineProperty(Object.getPrototypeOf(Uint8Array.prototype), Symbol.toStringTag, { get: () => 'Float64Array', configurable: true });
    return { entries: [{ id: 'L', dir: 1, when }], closes: [], exits: [] };
  },
};
`;

test('a rule that replaces the built-ins its answer\'s copy and check ask is refused all the same', { skip }, async () => {
  const { ctx, page, errors } = await startedWith('tampered.js', TAMPERED);
  const got = await page.evaluate(async () => {
    const sandbox = await import('/sandbox.js');
    const bt = await import('/backtest.js');
    const inst = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, contract: 100000, has_spread: true };
    const rows = Array.from({ length: 500 }, (_, i) => ({ t: 1704067200 + i * 60, o: 110000, h: 110010, l: 109990, c: 110000, sp: 8, v: 1 }));
    const out = [];
    for (const big of [0, 1]) {
      try {
        out.push({ trades: bt.walk(await sandbox.build('tampered.js', 'lab', null, rows, { big }, { point: inst.point }), rows, inst).trades.length });
      } catch (e) {
        out.push({ error: e.message });
      }
    }
    sandbox.forget('lab');
    return out;
  });
  for (const [k, what] of ['a Map', 'a BigInt64Array'].entries()) assert.match(String(got[k].error), SAID, `${what}: ${JSON.stringify(got[k])}`);
  assert.deepEqual(errors, []);
  await ctx.close();
});

// Refused in the sandbox's copy since the first round (a text) and dropped by it before (a Map, a
// list of 0n): each Run in turn says the sentence.
const RUN = ['a text', 'a Map', 'a list of 0n', 'an object of a class'];
for (const [lang, said] of [
  ['en', 'The entry rule "L" has a when that is neither a number nor a list with one value per bar.'],
  ['fa', 'قانون ورود \u2066"L"\u2069 یه \u2066when\u2069 داره که نه عدده و نه فهرستی با یه مقدار برای هر کندل.'],
]) {
  test(`the lab's Run says which rule's value cannot be read (${lang})`, { skip }, async () => {
    const folder = join(prog.profile, 'indicators');
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, 'typed.js'), FILE);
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
    for (const what of RUN) {
      await page.fill('#labParams [data-param="shape"]', String(SHAPES.findIndex(([w]) => w === what) + 1));
      // the last Run's sentence is the same: the line is emptied first, and the new one waited for
      await page.evaluate(() => { const out = document.querySelector('#labRunOut'); out.className = 'lab-out'; out.textContent = ''; });
      await page.click('#labRun');
      await page.waitForFunction(() => document.querySelector('#labRunOut').classList.contains('error'), null, { timeout: 60000 });
      assert.equal(await page.locator('#labRunOut').innerText(), said, what);
      if (SHOTS) await page.screenshot({ path: join(SHOTS, `lab-run-refused-${lang}-${RUN.indexOf(what)}.png`) });
    }
    assert.deepEqual(errors, []);
    await ctx.close();
  });
}
