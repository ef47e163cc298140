// Keys by their physical place, own timeframes, the chart settings' loaders, the chart menu's
// entries for the price and the trade under the pointer, and the account settings' checks.
import test from 'node:test';
import assert from 'node:assert/strict';
import * as keep from '../../web/keep.js';
import { pressedKey, typingInto } from '../../web/keys.js';
import * as toolbar from '../../web/toolbar.js';
import * as cs from '../../web/chartsettings.js';
import * as menu from '../../web/chartmenu.js';
import * as st from '../../web/settingsui.js';
import { setLanguage } from '../../web/i18n.js';

test('keys are read by place when the layout types something else', () => {
  const cases = [
    [{ key: 'ArrowRight', code: 'ArrowRight' }, 'arrowright'], [{ key: 'F9', code: 'F9' }, 'f9'], [{ key: 'Escape', code: 'Escape' }, 'escape'],
    [{ key: ' ', code: 'Space' }, 'space'], [{ key: 'B', code: 'KeyB' }, 'b'], [{ key: 'ز', code: 'KeyC' }, 'c'],
    [{ key: 'ذ', code: 'KeyB' }, 'b'], [{ key: '۵', code: 'Digit5' }, '5'], [{ key: 'ش', code: 'KeyA' }, 'a'], [{ key: '+', code: 'Equal' }, '+'],
    [{ key: 'PageDown', code: 'PageDown' }, 'pagedown'], [{ key: 'Delete', code: 'Delete' }, 'delete'],
  ];
  for (const [e, want] of cases) assert.equal(pressedKey(e), want, JSON.stringify(e));
  const el = (tagName, extra = {}) => ({ nodeType: 1, tagName, getAttribute: () => null, ...extra });
  assert.ok(typingInto(el('INPUT')));
  assert.ok(typingInto(el('TEXTAREA')));
  assert.ok(typingInto(el('SELECT')));
  assert.ok(typingInto(el('DIV', { isContentEditable: true })));
  assert.ok(!typingInto(el('BUTTON')));
  assert.ok(!typingInto(null));
});

test('own timeframes: the kept list, counts typed in Persian digits, the standard names and the room', () => {
  assert.deepEqual(toolbar.readMine(['M90', 'm7', 'M90', 'H1', 'M60', 'H2', 7, 'M3']), ['M90', 'H2', 'M3']);
  assert.deepEqual(toolbar.readMine('M3'), []);
  assert.equal(toolbar.readMine(Array.from({ length: 20 }, (_, i) => 'M' + (i + 2) * 7)).length, 12);
  assert.equal(toolbar.readCount('۴۵'), 45);
  assert.equal(toolbar.readCount(' 90 '), 90);
  assert.equal(toolbar.readCount('12345'), 0);
  assert.equal(toolbar.readCount('1.5'), 0);
  assert.deepEqual(toolbar.addOwn(60, 'minutes', []), { tf: 'H1', list: null }, '60 minutes is H1, nothing added');
  assert.deepEqual(toolbar.addOwn(90, 'minutes', []), { tf: 'M90', list: ['M90'] });
  assert.deepEqual(toolbar.addOwn(45, 'minutes', ['M45', 'M3']), { tf: 'M45', list: ['M3', 'M45'] }, 'one already there moves to the end');
  assert.equal(toolbar.addOwn(1440, 'minutes', []).error, 'Minutes go from 1 to 1439; a day is D1.');
  assert.equal(toolbar.addOwn(0, 'hours', []).error, 'Hours go from 1 to 23; a day is D1.');
  const full = Array.from({ length: 12 }, (_, i) => 'M' + (i + 2) * 7);
  assert.equal(toolbar.addOwn(3, 'minutes', full).error, 'There is room for {n} of your own. Take one off the list first.');
  assert.equal(toolbar.addOwn(2, 'hours', full).error !== undefined, true);
  keep.set(toolbar.TF_KEY, 'm5');
  assert.equal(toolbar.lastTimeframe(), 'M15', 'a kept timeframe that is not canonical starts on M15');
  keep.set(toolbar.TF_KEY, 'M90');
  assert.equal(toolbar.lastTimeframe(), 'M90');
  keep.remove(toolbar.TF_KEY);
  assert.deepEqual(toolbar.byLength(['H4', 'M90', 'M1', 'D1']), ['M1', 'M90', 'H4', 'D1']);
});

test('tool titles: the tool, or the group until one of its tools was picked', () => {
  setLanguage('en');
  assert.equal(toolbar.toolTitle('trend'), 'Trend line — Click two points to draw a straight line between them.');
  assert.equal(toolbar.groupTitle('fib', ''), 'Fibonacci — Fibonacci retracements, extensions, fans and time zones.');
  assert.match(toolbar.groupTitle('fib', 'fibfan'), /^Fibonacci fan — .* — press the arrow for the rest$/);
});

test('the chart settings loaders: sessions, shade, theme, the slider words', () => {
  const fresh = cs.readSessions(null);
  assert.deepEqual(Object.entries(fresh).filter(([, v]) => v.on).map(([k]) => k).sort(), ['london', 'newyork']);
  const off = cs.readSessions(JSON.stringify({ london: { on: false }, newyork: { on: false, colour: '#123456' } }));
  assert.ok(Object.values(off).every((v) => !v.on), 'both turned off stay off');
  assert.equal(off.newyork.colour, '#123456');
  assert.ok(Object.values(cs.readSessions('{bad')).every((v) => !v.on), 'an unreadable value leaves all off');
  assert.equal(cs.readShade('0.4'), 0.25);
  assert.equal(cs.readShade('0'), 0.06);
  assert.equal(cs.readShade('text'), 0.06);
  assert.equal(cs.readShade('0.001'), 0.01);
  assert.equal(cs.readShade(null), 0.06);
  keep.remove(cs.MODE);
  assert.equal(cs.themeMode(), 'dark', 'a first start is dark');
  assert.equal(cs.sliderWord(50, 'tone'), 'as built');
  assert.equal(cs.sliderWord(0, 'tone'), 'dimmest');
  assert.equal(cs.sliderWord(100, 'contrast'), 'hardest');
  assert.equal(cs.sliderWord(25, 'tone'), '50% softer');
  assert.equal(cs.sliderWord(75, 'contrast'), '50% harder');
  assert.equal(cs.sliderWord(60, 'tone'), '20% brighter');
});

// A small account for the menu: points, a bid of 10000 and an ask of 10010.
function account({ open = [], pending = [], spot = false } = {}) {
  return {
    bid: 10000, ask: 10010, pointValue: 1, lotStep: 0.01, isSpot: spot, open, pending, baseCoin: 'BTC',
    profitOf: (p) => (p.side > 0 ? 10000 - p.open : p.open - 10010) * p.lots,
  };
}
const inst = { symbol: 'EURUSD', point: 0.00001, digits: 5 };
const labels = (entries) => entries.filter(Boolean).flatMap((e) => (e.row ? e.row.map((b) => b.label) : e.label ? [e.label] : e.said ? [e.said] : e.cap ? [e.cap] : []));
const build = (acc, at, under, more = {}) => menu.entriesFor({ acc, inst, at, under, inMain: true, lots: 0.1, crypto: false, live: false, datesShown: true, canAlert: false, ...more });

test('the chart menu over empty price above the ask and below the bid', () => {
  setLanguage('en');
  const acc = account();
  const above = labels(build(acc, 10100, null));
  assert.ok(above.includes('Nothing of yours at this price'));
  assert.deepEqual(build(acc, 10100, null).find((e) => e && e.row && e.row[0].label.startsWith('Buy')).row.map((b) => b.label), ['Buy stop', 'Sell limit']);
  const head = build(acc, 10100, null)[0];
  assert.equal(head.tone, 'up');
  assert.match(head.pts, /\+90 pts/);
  assert.match(head.note, /^above the market · 9.00 on 0.10 lots$/);
  const below = build(acc, 9900, null)[0];
  assert.match(below.pts, /\u2212100 pts/);
  assert.equal(below.tone, 'down');
  assert.ok(!labels(build(acc, null, null)).includes('Nothing of yours at this price'), 'no price, no remark');
  assert.ok(labels(build(acc, 10100, null, { canAlert: true })).includes('Telegram alert at 0.10100'));
});

test('the chart menu on a buy position: stop or target by side, the order that fits, halves, stop to entry, reverse', () => {
  const buy = { side: 1, open: 9950, lots: 0.5, sl: 0, tp: 0 };
  const acc = account({ open: [buy] });
  const under = { item: buy, kind: 'entry' };
  const belowRow = build(acc, 9900, under).find((e) => e && e.row && e.row.some((b) => b.label === 'Stop loss'));
  assert.deepEqual(belowRow.row.map((b) => b.label), ['Stop loss', 'Buy limit']);
  const aboveRow = build(acc, 10100, under).find((e) => e && e.row && e.row.some((b) => b.label === 'Target'));
  assert.deepEqual(aboveRow.row.map((b) => b.label), ['Target', 'Buy stop']);
  const all = labels(build(acc, 10100, under));
  for (const l of ['Close it', 'Close half', 'Stop to entry', 'Reverse', 'Modify', 'Close all']) assert.ok(all.includes(l), l);
  const tiny = { side: 1, open: 9950, lots: 0.01, sl: 0, tp: 0 };
  assert.ok(!labels(build(account({ open: [tiny] }), 10100, { item: tiny })).includes('Close half'));
  const losing = { side: 1, open: 10050, lots: 0.1, sl: 0, tp: 0 };
  assert.ok(!labels(build(account({ open: [losing] }), 10100, { item: losing })).includes('Stop to entry'));
  const guarded = { side: 1, open: 9950, lots: 0.1, sl: 9960, tp: 0 };
  assert.ok(!labels(build(account({ open: [guarded] }), 10100, { item: guarded })).includes('Stop to entry'));
  assert.ok(!labels(build(account({ open: [buy], spot: true }), 10100, under)).includes('Reverse'), 'no reverse on a spot account');
  assert.deepEqual(menu.progressBar({ side: 1, open: 9950, sl: 9900, tp: 10100 }, 10000, 10010), { fill: (50 / 200) * 100, mark: 25 });
  assert.equal(menu.progressBar({ side: 1, open: 9950, sl: 0, tp: 0 }, 10000, 10010), null);
});

test('the chart menu with winners and losers and waiting orders', () => {
  const win = { side: 1, open: 9900, lots: 0.1 }, lose = { side: 1, open: 10100, lots: 0.1 };
  const order = { type: 'buy limit', price: 9800, lots: 0.1, isBuy: true };
  const acc = account({ open: [win, lose], pending: [order] });
  const all = labels(build(acc, 10100, null));
  for (const l of ['Close all', 'Close winners', 'Close losers', 'Cancel the waiting order']) assert.ok(all.includes(l), l);
  assert.ok(labels(build(account({ open: [win], pending: [order, { ...order, price: 9700 }] }), 10100, null)).includes('Cancel 2 waiting orders'), 'two are counted');
  const onOrder = labels(build(acc, 9850, { item: order }));
  assert.ok(onOrder.includes('The order here') && onOrder.includes('Move here') && onOrder.includes('Cancel this order'));
  assert.ok(!labels(build(acc, 9800, { item: order })).includes('Move here'), 'at its own price there is nothing to move');
});

test('the account settings checks, in order', () => {
  const ok = { stBalance: '10000', stLeverage: '100', stSpread: '10', stStopOut: '20', stCommission: '0', stSwapLong: '-1.5', stSwapShort: '0.2' };
  assert.equal(st.checkFields(ok), null);
  assert.equal(st.checkFields({ ...ok, stStopOut: '120' }).why, 'A stop-out is a percentage, so it sits between 0 and 100.');
  assert.equal(st.checkFields({ ...ok, stSpread: '' }).why, 'Every figure here needs a number.');
  assert.equal(st.checkFields({ ...ok, stLeverage: '200' }, { crypto: true }).why, 'A coin market goes up to 125 to 1.');
  assert.equal(st.checkFields({ ...ok, stLeverage: '200' }), null, '200 to 1 is fine on forex');
  assert.equal(st.checkFields({ ...ok, stBalance: '0', stLeverage: '0' }).id, 'stBalance', 'the first failing field');
  assert.equal(st.checkFields({ ...ok, stCommission: '-1' }, { disabled: new Set(['stCommission']) }), null, 'a disabled field is not checked');
  assert.equal(st.checkFields({ ...ok, stSwapLong: 'abc' }).why, 'A swap has to be a number.');
  assert.equal(st.balanceOnSwitch('USD', 'BTC', '10000'), '1');
  assert.equal(st.balanceOnSwitch('BTC', 'USDT', '1'), '10000');
  assert.equal(st.balanceOnSwitch('USD', 'USDT', '2500'), '2500');
  assert.equal(st.applyLabel(0), 'Apply and restart');
  assert.equal(st.applyLabel(1), 'Apply 1 change and restart');
  assert.equal(st.applyLabel(3), 'Apply 3 changes and restart');
  assert.equal(st.readPause('00:00'), 0);
  assert.equal(st.pauseText(0), '00:00');
  assert.equal(st.readPause(''), null);
  assert.equal(st.readPause('۲۳:۵۹'), 1439);
  assert.equal(st.readPause('24:00'), undefined);
  assert.deepEqual(st.currencyChoices({ group: 'forex' }, { quote: 'USD', quotedInDollars: true }), ['USD', 'USDT', 'BTC', 'ETH']);
  assert.deepEqual(st.currencyChoices({ group: 'forex' }, { quote: 'JPY', quotedInDollars: false }), ['JPY', 'USD', 'USDT', 'BTC', 'ETH']);
  assert.deepEqual(st.currencyChoices({ group: 'crypto', market: 'spot' }, { quote: 'USDT', quotedInDollars: true }), ['USD', 'USDT']);
  assert.deepEqual(st.currencyChoices({ group: 'crypto', market: 'spot' }, { quote: 'BTC', quotedInDollars: false }), ['BTC']);
  assert.equal(st.folderState({ there: false, moved: true }), 'cannot be found');
  assert.equal(st.folderState({ there: false, moved: false }), 'made when first used');
  assert.equal(st.folderState({ there: true, moved: true }), 'you moved it');
});
