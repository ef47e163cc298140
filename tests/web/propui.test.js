// The prop challenge panel without a page: the checked month against the calendar database, the
// rules line, the saved sets, the sizes, starting (its refusals in order, the fresh account), a
// breach closing everything, a pass said once, ending with the person's session, and restoring.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as i18n from '../../web/i18n.js';
import * as sim from '../../web/sim.js';
import * as P from '../../web/prop.js';
import * as ui from '../../web/propui.js';
import * as proprun from '../../web/proprun.js';

const EURUSD = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, contract: 100000, has_spread: true, digits: 5 };
const BTC = { symbol: 'BTCUSD', group: 'crypto', market: 'spot', quote: 'USD', base: 'BTC', point: 0.01, contract: 1 };
const T0 = Date.UTC(2024, 2, 4, 10) / 1000;  // a Monday

function harness({ acc = null, extra = {} } = {}) {
  const said = [];
  const calls = { autosave: 0, putBack: [], render: 0 };
  const S = { acc, now: T0, challenge: null, blind: false, review: null, ...extra };
  ui._reset();
  ui.attach(S, {
    toast: (text, ms, kind) => said.push({ text, kind: kind || 'say' }),
    render: () => { calls.render++; },
    keepSession: () => ({ account: { kept: true }, symbol: 'EURUSD', now: T0 }),
    putSessionBack: async (kept) => { calls.putBack.push(kept); return calls.answer ?? true; },
    autosave: () => { calls.autosave++; },
    savedTrades: async () => [],
    heldAside: () => extra.held ?? null,
  });
  return { S, said, calls };
}
function account(inst = EURUSD) {
  sim.resetTickets();
  const a = new sim.Account(inst, { balance: 10000, leverage: 30 });
  a.quoteFrom({ t: T0, o: 110000, h: 110000, l: 110000, c: 110000, sp: 10 });
  return a;
}
const bar = (t, c) => ({ t, o: c, h: c + 5, l: c - 5, c, sp: 10, v: 1 });

test('checkedWhen: months in words on both calendars, anything else as it is', () => {
  const fa = new Intl.DateTimeFormat('fa-IR-u-ca-persian', { timeZone: 'UTC', month: 'long', year: 'numeric' });
  const cases = [
    ['2026-09', 'September 2026', fa.format(new Date(Date.UTC(2026, 8, 15)))],
    ['2026-01', 'January 2026', fa.format(new Date(Date.UTC(2026, 0, 15)))],
    ['1405-01', null, ['فروردین', '۱۴۰۵']],
    ['1405-12', null, ['اسفند', '۱۴۰۵']],
    ['1404-07', null, ['مهر', '۱۴۰۴']],
    ['2026-13', '2026-13', '۲۰۲۶-۱۳'],
    ['soon', 'soon', 'soon'],
    ['', '', ''],
  ];
  try {
    for (const [stamp, en, persian] of cases) {
      i18n.setLanguage('en');
      const english = ui.checkedWhen(stamp);
      if (en !== null) assert.equal(english, en, stamp);
      i18n.setLanguage('fa');
      const got = ui.checkedWhen(stamp);
      if (Array.isArray(persian)) for (const part of persian) assert.ok(got.includes(part), `${stamp}: ${got}`);
      else assert.equal(got, persian, stamp);
    }
    // A Solar Hijri month read in English is the Gregorian month it mostly falls in.
    i18n.setLanguage('en');
    assert.equal(ui.checkedWhen('1405-07'), 'October 2026');
  } finally { i18n.setLanguage('en'); }
});

test('the rules line: copied and pasted back, with or without its head; anything else is nothing', () => {
  const rules = P.normalise({ id: 'x', firm: 'Mine <b>', phases: [{ target: 0.1, days: 20, minDays: 4 }], dailyLoss: { percent: 0.04 } });
  const line = ui.lineOf(rules);
  assert.ok(line.startsWith('PELORIN-PROP-1:'));
  assert.deepEqual(ui.readLine(line), rules);
  assert.deepEqual(ui.readLine('  here you go: ' + line + '\n'), rules);
  assert.deepEqual(ui.readLine(line.slice('PELORIN-PROP-1:'.length)), rules);
  for (const bad of ['word', '', 'PELORIN-PROP-1:', 'PELORIN-PROP-1:%%%', null]) assert.equal(ui.readLine(bad), null, String(bad));
});

test('saved sets: one name keeps one entry, the later; a size not offered joins the sizes in order', () => {
  harness();
  ui.saveSet('mine', { id: 'a' });
  ui.saveSet('other', { id: 'b' });
  ui.saveSet('mine', { id: 'c' });
  assert.deepEqual(ui.savedSets().map((s) => [s.name, s.rules.id]), [['other', 'b'], ['mine', 'c']]);
  ui.pick('saved:mine');
  assert.equal(ui._state().presetId, 'saved:mine');
  assert.equal(ui._state().rules.id, 'c');
  ui.pick('saved:gone');
  assert.equal(ui._state().presetId, 'custom');
  ui.sizeTo(12345);
  ui.sizeTo(0);
  ui.sizeTo(-5);
  assert.deepEqual(ui._state().book.sizes, [5000, 10000, 12345, 25000, 50000, 100000, 200000]);
  assert.equal(ui._state().rules.balance, 12345);
});

test('begin refuses in order and changes nothing', async () => {
  const coin = account(BTC);
  coin.currency = 'BTC';
  const cases = [
    ['no account', {}, 'Open an instrument first, then start the challenge.'],
    ['kept in coin', { acc: coin }, 'The prop challenge is counted in dollars. Start it on an account kept in dollars.'],
    ['blind practice', { acc: account(), extra: { blind: true } }, 'Finish the shared challenge, blind practice or review first, then start this one.'],
    ['held aside', { acc: account(), extra: { held: { account: {} } } }, 'Finish the shared challenge, blind practice or review first, then start this one.'],
  ];
  for (const [name, setup, sentence] of cases) {
    const h = harness(setup);
    const before = setup.acc ? JSON.stringify(setup.acc.serialise()) : '';
    assert.equal(await ui.begin(), false, name);
    assert.deepEqual(h.said, [{ text: sentence, kind: 'refuse' }], name);
    assert.equal(ui.present(), false, name);
    if (setup.acc) assert.equal(JSON.stringify(setup.acc.serialise()), before, name);
  }
});

test('a start opens a fresh account; a breach inside a bar closes everything, says why and autosaves', async () => {
  const acc = account();
  const h = harness({ acc });
  ui.sizeTo(50000);
  assert.equal(await ui.begin(), true);
  assert.equal(acc.startBalance, 50000);
  assert.equal(acc.leverage, 100);
  assert.deepEqual(ui.watcher().before, { terms: { leverage: 30 } });
  assert.equal(proprun.current().running(), true);
  acc.market(1, 5, 0, 0, 0);
  // 5 lots: a fall of 600 points is $3,000, past the 5 % daily line of $2,500 inside the bar.
  const c = 110000;
  acc.step({ t: T0 + 60, o: c, h: c + 5, l: c - 700, c: c - 10, sp: 10, v: 1 });
  ui.onBar(T0 + 60);
  const w = ui.watcher();
  assert.equal(w.breach.rule, 'daily');
  assert.equal(acc.open.length, 0);
  assert.deepEqual(acc.closed.map((p) => p.reason), ['prop daily'], 'the trade says the rule closed it');
  assert.equal(acc.watch, null);
  assert.ok(h.said.some((s) => s.text === 'You went past the daily loss line.'));
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(h.calls.autosave, 1);
  assert.equal(ui.running(), false);
  assert.equal(ui.present(), true);
  // Ending a challenge that set aside only terms puts the leverage back.
  assert.equal(await ui.stop(), true);
  assert.equal(acc.leverage, 30);
  assert.equal(ui.present(), false);
});

test('a pass is said once however many bars follow', async () => {
  const acc = account();
  const h = harness({ acc });
  ui.sizeTo(10000);
  ui._state().rules = P.normalise({ balance: 10000, phases: [{ target: 0.01, days: 0, minDays: 0 }, { target: 0.01 }], dailyLoss: { percent: 0.5 }, maxLoss: { percent: 0.5 } });
  await ui.begin();
  acc.market(1, 1, 0, 0, 0);
  acc.step(bar(T0 + 60, 110300));
  acc.closeAll();
  for (let i = 2; i < 6; i++) { acc.step(bar(T0 + i * 60, 110300)); ui.onBar(T0 + i * 60); }
  assert.ok(ui.watcher().passedAt > 0);
  assert.equal(h.said.filter((s) => s.text === 'Target reached, and the rules kept.').length, 1);
});

test('restore lays a challenge back; ending it gives the session back, or keeps it when that fails', async () => {
  const acc = account();
  const h = harness({ acc });
  const w = P.start({ id: 'sgb-a', phases: [{ target: 0.08 }], dailyLoss: { percent: 0.05 } }, { balance: 25000, at: T0 });
  w.before = { account: { kept: 1 }, symbol: 'EURUSD', now: T0 };
  assert.equal(await ui.restore(P.serialise(w)), 0);
  assert.equal(ui.running(), true);
  assert.equal(ui._state().size, 25000);
  assert.equal(ui._state().presetId, 'sgb-a');
  assert.equal(typeof acc.watch, 'function');
  assert.deepEqual(JSON.parse(JSON.stringify(ui.save())), P.serialise(w));
  h.calls.answer = false;
  assert.equal(await ui.stop(), false);
  assert.equal(ui.running(), true, 'the challenge is left as it was');
  assert.equal(typeof acc.watch, 'function');
  assert.equal(h.said.at(-1).text, 'Your own session could not be put back, so the challenge is left as it was.');
  h.calls.answer = true;
  assert.equal(await ui.stop(), true);
  assert.deepEqual(h.calls.putBack.at(-1), w.before);
  assert.equal(h.said.at(-1).text, 'Challenge over. Your own session is back.');
  assert.equal(ui.present(), false);
  assert.equal(acc.watch, null);
  assert.equal(await ui.restore({ nothing: true }), false);
});

test('a kept session too large to keep is said on restore, and ending gives nothing back', async () => {
  const acc = account();
  const h = harness({ acc });
  const w = P.start({}, { balance: 10000, at: T0 });
  w.before = { account: { rows: 'x'.repeat(P.MOST_KEPT_CHARS + 1) } };
  await ui.restore(P.serialise(w));
  assert.deepEqual(h.said[0], { text: 'The session kept under this challenge was too large to keep, so End will not give it back.', kind: 'refuse' });
  assert.equal(await ui.stop(), true);
  assert.deepEqual(h.calls.putBack, []);
});

test('dealing: the journal\'s own closed trades, not imported ones nor the open run\'s copy; too few days is thin', async () => {
  const day = (d, h = 10) => T0 + d * 86400 + h * 3600;
  const trade = (d, profit, extra = {}) => ({ openTime: day(d), closeTime: day(d) + 600, profit, side: 1, open: 110000, close: 110000 + profit, ...extra });
  const cases = [
    ['four days of the journal', [trade(0, 100), trade(1, -50), trade(2, 80), trade(3, 20)], 4],
    ['an imported and a copied day left out', [trade(0, 100), trade(1, -50), trade(2, 80, { real: true }), trade(3, 20, { session: 'this one' }), trade(4, 10)], 3],
    ['two days is thin', [trade(0, 100), trade(1, -50)], 'thin'],
  ];
  for (const [name, trades, want] of cases) {
    const h = harness({ acc: account() });
    h.S.acc.closed = [];
    ui.attach(h.S, { savedTrades: async () => trades });
    await ui.deal();
    const o = ui._state().odds;
    if (want === 'thin') assert.equal(o, 'thin', name);
    else {
      assert.equal(o.from, want, name);
      assert.equal(o.runs, 200, name);
      assert.equal(o.priced, false, name);
    }
  }
  // A journal that does not answer deals from the account's own trades alone.
  const h = harness({ acc: account() });
  ui.attach(h.S, { savedTrades: async () => { throw new Error('offline'); } });
  await ui.deal();
  assert.equal(ui._state().odds, 'thin');
});

// A text engine that ignores isolate marks lays a signed figure out by the bare bidirectional rules:
// in a right-to-left line the sign before a dollar goes to the far end ("$۹۲-") unless a strong
// left-to-right mark stands before it.
test('a signed Persian amount keeps its sign in front without the isolate marks', async () => {
  await import('../../web/fa.js');
  const bare = (s) => s.replace(/[\u2066-\u2069]/g, '');
  const cases = [
    { lang: 'fa', v: -92, plus: false, bare: '\u200e-$۹۲' },
    { lang: 'fa', v: 800, plus: true, bare: '\u200e+$۸۰۰' },
    { lang: 'fa', v: -1234.4, plus: false, bare: '\u200e-$۱,۲۳۴' },
    { lang: 'fa', v: 800, plus: false, bare: '$۸۰۰' },
    { lang: 'fa', v: 0.2, plus: true, bare: '$۰' },
    { lang: 'en', v: -92, plus: false, bare: '-$92' },
  ];
  for (const c of cases) {
    i18n.setLanguage(c.lang);
    try {
      const got = ui.money(c.v, c.plus);
      assert.equal(bare(got), c.bare, `${c.lang} ${c.v}`);
      if (c.lang === 'fa' && /[-+]/.test(got)) assert.ok(got.startsWith('\u2066') && got.endsWith('\u2069'), 'still one left-to-right isolate');
    } finally { i18n.setLanguage('en'); }
  }
});
