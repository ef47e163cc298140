// The account pane and the crypto ticket as a person reads them, against the built program over a
// seeded store: the dials after a forex trade, the big buttons in limit mode, the perpetual's
// isolated ticket with its liquidation, funding and echoes, and a cash-market buy whose floating
// result and slider agree with its row and its text. Screenshots of each in English and Persian.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from './program.mjs';
import { seedWithCoins } from './account_seed.mjs';
import { openChartPage } from './open_page.mjs';

const SHOTS = process.env.PELORIN_SHOTS || mkdtempSync(join(tmpdir(), 'pelorin-shots-'));

const prog = await start({ seed: seedWithCoins, config: { language: 'en' } });
let browser = null;
test.before(async () => { if (!prog.skip) browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS }); });
test.after(async () => { if (browser) await browser.close(); if (prog.stop) await prog.stop(); });
const opts = { skip: prog.skip };

async function openPage(lang = 'en', size = {}) {
  const opened = await openChartPage(prog, browser, { lang, ...size });
  await opened.page.evaluate(() => document.getElementById('clockCard')?.remove());
  return opened;
}

async function market(page, symbol) {
  await page.evaluate((s) => window.APP.selectSymbol(s, { quiet: true }), symbol);
  await page.waitForFunction((s) => window.APP.S.inst.symbol === s && window.APP.clock.handsBusy() === 0 && window.APP.S.acc && window.APP.S.acc.bid > 0, symbol, { timeout: 60000 });
}

// A figure read back in Latin digits: Persian digits and per cent sign as ASCII, isolates dropped.
const latin = (s) => String(s).replace(/[\u06f0-\u06f9]/g, (d) => String(d.charCodeAt(0) - 0x6f0)).replace(/\u066a/g, '%').replace(/[\u2066-\u2069]/g, '');

// The kinds of digit each part of the pane and the dock shows, prices, moments and fields aside: in
// Persian every figure is written in Persian digits, in English none is.
async function digitKinds(page) {
  return page.evaluate(() => {
    const parts = { ticket: '#paneTrade .ticket', dials: '#paneTrade .dials', account: '#paneTrade .account', dock: '#dock' };
    const out = {};
    for (const [name, sel] of Object.entries(parts)) {
      const root = document.querySelector(sel);
      const seen = { latin: [], persian: [] };
      const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        const el = n.parentElement;
        if (!el.getClientRects().length || el.closest('[data-price], [data-clock]')) continue;
        if (/[0-9]/.test(n.nodeValue)) seen.latin.push(n.nodeValue.trim());
        if (/[\u06f0-\u06f9]/.test(n.nodeValue)) seen.persian.push(n.nodeValue.trim());
      }
      out[name] = seen;
    }
    return out;
  });
}

async function steps(page, n) {
  for (let i = 0; i < n; i++) {
    await page.click('#btnStep');
    await page.waitForFunction(() => window.APP.clock.handsBusy() === 0);
  }
}

for (const lang of ['en', 'fa']) {
  test(`the account pane's dials after a forex trade (${lang})`, opts, async () => {
    // tall enough that the pane shows its dials
    const { ctx, page, errors } = await openPage(lang, { height: 1000 });
    await market(page, 'EURUSD');
    assert.equal(await page.evaluate(() => window.APP.ticketui.trade(1, { lots: 2 })), true);
    await steps(page, 20);
    // the panel paints on the next frame after the last step: wait for the paint, not for a clock
    await page.waitForFunction(() => {
      const a = window.APP.S.acc;
      const latin = (s) => s.replace(/[\u06f0-\u06f9]/g, (d) => String(d.charCodeAt(0) - 0x6f0)).replace(/\u066a/g, '%');
      return latin(document.querySelector('#dial2Val').textContent).replace(/[^\d%]/g, '') === Math.round(a.marginLevel) + '%'
        && document.querySelector('#accEquity').textContent === window.APP.money(a.equity);
    }, null, { timeout: 30000 });
    const got = await page.evaluate(() => {
      const a = window.APP.S.acc;
      const q = (s) => document.querySelector(s);
      return {
        level: a.marginLevel, margin: a.margin, equity: a.equity, start: a.startBalance,
        dial: q('#dial2Val').textContent, losing: q('#dial2Val').classList.contains('down'),
        move: q('#accMove').textContent, sub: q('#dial2Sub').textContent,
        ring: q('#ring2').getAttribute('stroke-dasharray'), dock: q('#dockLine').innerHTML,
        worthShown: !q('#accWorthRow').classList.contains('hidden'), draw: q('#accDrawdown').textContent,
      };
    });
    assert.ok(got.margin > 0);
    for (const k of ['dial', 'move', 'draw', 'dock']) got[k] = latin(got[k]);
    assert.equal(got.dial.replace(/[^\d%]/g, ''), Math.round(got.level) + '%');
    assert.equal(got.losing, got.level < 100);
    const move = ((got.equity - got.start) / got.start) * 100;
    const mv = Math.abs(move).toFixed(2);
    assert.equal(got.move, (/[1-9]/.test(mv) ? (move > 0 ? '+' : '-') : '') + mv + '%');
    const room = (1 - Math.min(1, 100 / got.level)) * 2 * Math.PI * 26;
    assert.equal(got.ring.split(' ')[0], room.toFixed(2), 'the ring shows the room left');
    assert.notEqual(got.sub, '', 'room left is said while margin is in use');
    assert.equal(got.worthShown, false);
    assert.match(got.draw, /^\d+\.\d%$/);
    assert.match(got.dock, new RegExp(`<b>${Math.round(got.level)}%</b>`), 'the dock says the same level, not in the losing colour above 100');
    // one kind of digit in each part: the order pane, the dials, the account box, the dock
    await page.fill('#tkSL', '200');
    await page.waitForFunction(() => /\S/.test(document.getElementById('tkRiskLine')?.textContent || ''), null, { timeout: 60000 });
    await page.locator('#paneTrade').screenshot({ path: join(SHOTS, `account-pane-forex-${lang}.png`) });
    await page.locator('#dock').screenshot({ path: join(SHOTS, `account-dock-forex-${lang}.png`) });
    const kinds = await digitKinds(page);
    for (const [part, seen] of Object.entries(kinds)) {
      assert.ok(seen.latin.length + seen.persian.length > 0, `${part} shows figures`);
      assert.deepEqual(lang === 'fa' ? seen.latin : seen.persian, [], `${part}: one kind of digit ${JSON.stringify(seen)}`);
    }
    // in limit mode both big buttons show the order's price
    await page.click('#paneTrade [data-kind="limit"]');
    const bid = await page.evaluate(() => window.APP.S.acc.bid);
    const at = ((bid - 40) * 0.00001).toFixed(5);
    await page.fill('#tkPrice', at);
    await page.waitForFunction((p) => document.querySelector('#askPx').textContent === p && document.querySelector('#bidPx').textContent === p, at, { timeout: 30000 });
    await page.click('#paneTrade [data-kind="market"]');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test(`the perpetual's isolated ticket: liquidation, funding, summary and echoes (${lang})`, opts, async () => {
    const { ctx, page, errors } = await openPage(lang);
    await market(page, 'BTCUSD.P');
    await page.click('[data-cxmargin="isolated"]');
    await page.fill('#cxSize', '0.01');
    await page.check('#cxExitOn');
    const ref = await page.evaluate(() => window.APP.S.acc.ask);
    const point = await page.evaluate(() => window.APP.S.acc.point);
    await page.fill('#cxSL', (ref * point * 0.98).toFixed(2));
    await page.fill('#cxTP', (ref * point * 1.04).toFixed(2));
    const got = await page.evaluate(() => {
      const rows = [...document.querySelectorAll('#cxRows .srow')].map((r) => [r.querySelector('span').textContent, r.querySelector('b').textContent]);
      const a = window.APP.S.acc;
      return { rows, sum: document.querySelector('#cxSum').textContent, sl: document.querySelector('#cxSLsaid').textContent, tp: document.querySelector('#cxTPsaid').textContent, isolated: a.isolated };
    });
    assert.equal(got.isolated, true);
    assert.equal(got.rows.length, 5, JSON.stringify(got.rows));
    assert.match(got.rows[2][1], /^\d[\d.]* \S+/, 'the liquidation price and its distance');
    assert.ok(got.sum.includes(got.rows[2][1].split(' ')[0]), 'the summary names the liquidation price');
    assert.notEqual(got.rows[4][1], '', 'funding every 8 hours');
    assert.match(latin(got.sl), /-2\.0%.*-/);
    assert.match(latin(got.tp), /\+4\.0%.*\+/);
    // the same price the position gets once opened at that reference
    await page.evaluate(() => window.APP.ticketui.trade(1));
    const liq = await page.evaluate(() => { const a = window.APP.S.acc; const p = a.open[0]; return p ? window.APP.price(a.liqPriceOf(p)) : ''; });
    assert.ok(got.rows[2][1].startsWith(liq), `${got.rows[2][1]} against ${liq}`);
    await page.locator('#paneTrade').screenshot({ path: join(SHOTS, `crypto-ticket-isolated-${lang}.png`) });
    await page.click('[data-cxmargin="cross"]');
    await page.fill('#cxSize', '0.01');
    const cross = await page.evaluate(() => [...document.querySelectorAll('#cxRows .srow')].map((r) => r.querySelector('b').textContent)[2]);
    assert.ok(cross.length > 0 && !/\d/.test(cross), 'cross margin: the whole account');
    await page.locator('#paneTrade').screenshot({ path: join(SHOTS, `crypto-ticket-cross-${lang}.png`) });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test(`a cash-market buy: the account box agrees with the row, the slider with its text (${lang})`, opts, async () => {
    const { ctx, page, errors } = await openPage(lang);
    await market(page, 'BTCUSD');
    await page.fill('#cxSize', '0.0001');
    assert.equal(await page.evaluate(() => window.APP.ticketui.trade(1)), true);
    await steps(page, 5);
    await page.waitForFunction(() => document.querySelector('#accEquity').textContent === window.APP.money(window.APP.S.acc.equity), null, { timeout: 30000 });
    const got = await page.evaluate(() => ({
      float: document.querySelector('#accFloat').textContent,
      row: document.querySelector('#dockBody tr[data-ticket] .f-pl').textContent,
      dock: document.querySelector('#dockLine').textContent,
      worth: document.querySelector('#accWorth').textContent,
      dial: document.querySelector('#dial2Val').textContent,
    }));
    assert.equal(got.float, got.row, 'Floating is the row\'s unrealised result');
    assert.ok(got.dock.includes(got.row), 'and so is the dock\'s Profit');
    assert.match(got.dial, /BTC/);
    for (let i = 0; i < 3 && (await page.evaluate(() => window.APP.S.cxSizeUnit)) !== '%'; i++) await page.click('#cxUnit');
    await page.fill('#cxSize', '40');
    const rail = await page.evaluate(() => ({ rail: document.querySelector('#cxRail').value, echo: document.querySelector('#cxEcho').textContent, unit: window.APP.S.cxSizeUnit, active: document.activeElement.id }));
    assert.equal(rail.rail, '40', 'a size of 40% puts the slider at 40: ' + JSON.stringify([rail, errors]));
    await page.locator('#paneTrade').screenshot({ path: join(SHOTS, `account-pane-spot-${lang}.png`) });
    assert.deepEqual(errors, []);
    await ctx.close();
  });
}

// The crypto ticket's amounts are fractions of a coin or a price: none of them is off a step, so
// the field's own hint never speaks of steps, while its lower bound still holds.
test('the crypto ticket takes fractional sizes, stops and targets', opts, async () => {
  const { ctx, page, errors } = await openPage('en');
  await market(page, 'BTCUSD.P');
  await page.check('#cxExitOn');
  const ref = await page.evaluate(() => window.APP.S.acc.ask * window.APP.S.acc.point);
  const cases = [
    ['price', '#cxSize', '0.013'],
    ['price', '#cxSize', '2.5'],
    ['price', '#cxSL', (ref * 0.98).toFixed(2)],
    ['price', '#cxTP', (ref * 1.04).toFixed(2)],
    ['pct', '#cxSL', '1.25'],
    ['pct', '#cxTP', '3.5'],
    ['roi', '#cxSL', '0.75'],
  ];
  const seen = [];
  for (const [unit, id, value] of cases) {
    await page.click(`[data-cxexit="${unit}"]`);
    await page.fill(id, value);
    seen.push(await page.evaluate((s) => {
      const el = document.querySelector(s);
      const hint = document.getElementById('numhint');
      return [s, el.value, el.checkValidity(), el.classList.contains('numbad'), !!hint && !hint.classList.contains('hidden')];
    }, id));
  }
  assert.deepEqual(seen, cases.map(([, id, value]) => [id, value, true, false, false]));
  await page.fill('#cxSize', '-0.5');
  assert.equal(await page.evaluate(() => document.querySelector('#cxSize').checkValidity()), false);
  assert.equal(await page.textContent('#numhint'), 'It cannot be less than 0.');
  assert.deepEqual(errors, []);
  await ctx.close();
});

// The crypto ticket names the settle currency it was built with, so new account settings rebuild
// it: a perpetual account kept in bitcoin shows its free margin, margin and fees in BTC.
test('the crypto ticket follows the account settings', opts, async () => {
  const { ctx, page, errors } = await openPage('en');
  await market(page, 'BTCUSD.P');
  await page.fill('#cxSize', '0.01');
  const settle = () => page.evaluate(() => ({ denom: window.APP.S.denom.settle, avail: document.querySelector('#cxAvail').textContent, size: document.querySelector('#cxSize').value }));
  assert.match((await settle()).avail, / USDT$/);
  await page.click('#btnSettings');
  await page.waitForSelector('#settings:not(.hidden)');
  await page.click('#stCcy [data-ccy="BTC"]');
  await page.click('#stApply');
  await page.waitForFunction(() => window.APP.S.acc.currency === 'BTC' && window.APP.clock.handsBusy() === 0, null, { timeout: 60000 });
  const got = await settle();
  assert.equal(got.denom, 'BTC');
  assert.match(got.avail, / BTC$/);
  assert.equal(got.size, '0.1', 'rebuilt: the size field is back to its first value');
  assert.deepEqual(errors, []);
  await ctx.close();
});

// The open trades fit the dock at the narrow window as well as the usual one, in both languages:
// no row runs past the dock's edge and every row's last button is whole inside it.
for (const lang of ['en', 'fa']) {
  for (const [width, height] of [[1024, 640], [1400, 860]]) {
    test(`the open trades fit the dock at ${width}x${height} (${lang})`, opts, async () => {
      const { ctx, page, errors } = await openChartPage(prog, browser, { lang, width, height });
      await page.evaluate(() => document.getElementById('clockCard')?.remove());
      await market(page, 'EURUSD');
      await page.evaluate(() => { window.APP.ticketui.trade(1, { lots: 1.25 }); window.APP.ticketui.trade(-1, { lots: 0.5 }); });
      await page.waitForFunction(() => document.querySelectorAll('#dockBody tr[data-ticket]').length === 2);
      const got = await page.evaluate(() => {
        const body = document.querySelector('#dockBody').getBoundingClientRect();
        const inside = (r) => r.left >= body.left - 0.5 && r.right <= body.right + 0.5;
        const table = document.querySelector('#dockBody table.trades').getBoundingClientRect();
        const buttons = [...document.querySelectorAll('#dockBody tr[data-ticket] td.acts button')];
        return { table: inside(table), buttons: buttons.length, whole: buttons.filter((b) => inside(b.getBoundingClientRect())).length };
      });
      assert.deepEqual(got, { table: true, buttons: 6, whole: 6 });
      await page.locator('#dock').screenshot({ path: join(SHOTS, `open-trades-${width}-${lang}.png`) });
      assert.deepEqual(errors, []);
      await ctx.close();
    });
  }
}
