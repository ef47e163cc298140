// The saved account: the way back in is bounded and typed, hostile runs (huge, nested, wrong types)
// stay within the bounds, and the shared number rules table matches the page's reading.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import * as sim from '../../web/sim.js';
import { SAVED_RULES } from '../../web/savedrules.js';
import { cutChars } from '../../web/sim_saved.js';

const EURUSD = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, contract: 100000, has_spread: false };
const GBPUSD = { ...EURUSD, symbol: 'GBPUSD' };
const BTCUSDT = { symbol: 'BTCUSDT', group: 'crypto', quote: 'USDT', point: 0.01, contract: 1, has_spread: false };
const BTCPERP = { ...BTCUSDT, market: 'perp' };
const T0 = Date.UTC(2024, 5, 11, 10) / 1000;

const row = (over = {}) => ({ ticket: 1, symbol: 'EURUSD', side: 1, lots: 0.1, open: 110000, openTime: T0 - 3600, ...over });
const closedRow = (i, closeTime) => row({ ticket: i + 1, closeTime, close: 110100, profit: 10, reason: 'tp' });

test('the shared rules table is strict JSON and the page reads figures by it', () => {
  const text = readFileSync(fileURLToPath(new URL('../../web/savedrules.js', import.meta.url)), 'utf8');
  const m = /\/\*JSON-BEGIN\*\/([\s\S]*)\/\*JSON-END\*\//.exec(text);
  assert.ok(m, 'markers present');
  assert.deepEqual(JSON.parse(m[1]), SAVED_RULES);
  for (const [input, want] of SAVED_RULES.figure.examples) assert.equal(sim.figure(input), want, JSON.stringify(input));
  assert.equal(sim.moment(4102444800), 4102444800);
  assert.equal(sim.moment(4102444801), null);
  assert.equal(sim.moment(-1), null);
});

test('a run kept on another market is refused and the account stays as it was', () => {
  const acc = new sim.Account(GBPUSD, { balance: 777 });
  acc.quoteFrom({ t: T0, o: 125000, h: 125000, l: 125000, c: 125000, sp: 0 });
  const p = acc.market(1, 0.1);
  const before = JSON.stringify(acc.serialise());
  assert.deepEqual(acc.restore({ symbol: 'EURUSD', open: [] }), { error: 'This account was kept on another market, so it is not put back on this one.' });
  assert.equal(JSON.stringify(acc.serialise()), before);
  assert.equal(acc.open[0], p);
});

test('rows are typed: texts that are figures count, bad rows are dropped', () => {
  const acc = new sim.Account(EURUSD);
  acc.restore({
    symbol: 'EURUSD', time: T0,
    open: [
      row({ ticket: 5, lots: '0.1', sl: '109900', note: 7, spot: 'true', isolated: true }),
      row({ ticket: 6, lots: 0 }),
      row({ ticket: undefined }),
      row({ ticket: 2147483648 }),
      row({ ticket: 7, side: 2 }),
      row({ ticket: '8.9', lots: '1e-1' }),
      'not a row', null, [1, 2],
    ],
    closed: [row({ ticket: 9, side: 2, closeTime: T0 - 60 }), row({ ticket: 10, closeTime: T0 - 60 })],
  });
  assert.deepEqual(acc.open.map((p) => p.ticket), [5, 8]);
  const [a, b] = acc.open;
  assert.equal(a.lots, 0.1);
  assert.equal(a.sl, 109900);
  assert.equal(a.note, '7');
  assert.equal(a.spot, false);
  assert.equal(a.isolated, true);
  assert.equal(a.commission, 0);
  assert.equal(a.swap, 0);
  assert.equal(a.isBuy, true);
  assert.ok(a instanceof sim.Position);
  assert.equal(b.lots, 0.1);
  assert.deepEqual(acc.closed.map((p) => p.ticket), [10]);
  assert.equal(a.fundedTo, T0, 'funded to the saved clock');
  assert.equal(a.hist.length, 1, 'a history starts at the saved clock');
  assert.equal(a.hist.row(0)[0], T0);
});

test('keys that could take over a row have no effect', () => {
  const text = '{"ticket": 3, "side": 1, "lots": 1, "open": 5, "__proto__": {"isBuy": false, "polluted": 1}, "constructor": 1, ' +
    '"toString": "x", "valueOf": 4, "isBuy": false, "maeR": 9, "extra": "kept", "' + 'k'.repeat(65) + '": 1}';
  const r = sim.reviveRow(JSON.parse(text), 'position');
  assert.equal(r.isBuy, true);
  assert.equal(r.maeR, null);
  assert.equal(r.polluted, undefined);
  assert.equal(Object.getPrototypeOf(r), sim.Position.prototype);
  assert.ok(!Object.prototype.hasOwnProperty.call(r, 'toString'));
  assert.ok(!Object.prototype.hasOwnProperty.call(r, 'valueOf'));
  assert.equal(`${r.ticket}:${String(r)}`, '3:[object Object]');
  assert.equal(r.extra, 'kept');
  assert.equal(Object.keys(r).some((k) => k.length > 64), false);
  assert.equal(({}).polluted, undefined);
  const o = sim.reviveRow({ ticket: 4, type: 'buy limit', lots: 1, price: 9, side: -1 }, 'order');
  assert.equal(o.side, 1, 'an order side is its type');
  assert.ok(o instanceof sim.PendingOrder);
});

test('defuse walks any depth without recursion', () => {
  let deep = { leaf: true, toString: 1 };
  for (let i = 0; i < 200000; i++) deep = i % 2 ? { next: deep, valueOf: 2 } : [deep, { toJSON: 3 }];
  const data = { account: { open: [row({ extra: deep, toLocaleString: 'x' })] }, toString: 'y' };
  assert.equal(sim.defuse(data), data);
  assert.equal(Object.prototype.hasOwnProperty.call(data, 'toString'), false);
  assert.equal(Object.prototype.hasOwnProperty.call(data.account.open[0], 'toLocaleString'), false);
  let node = data.account.open[0].extra, seen = 0;
  while (node && typeof node === 'object') {
    for (const k of ['toString', 'valueOf', 'toJSON', 'toLocaleString']) assert.equal(Object.prototype.hasOwnProperty.call(node, k), false);
    node = Array.isArray(node) ? node[0] : node.next ?? null;
    seen++;
  }
  assert.ok(seen > 200000);
  // and the nested value never enters the account
  const acc = new sim.Account(EURUSD).restore(data.account);
  assert.equal(acc.open[0].extra, undefined);
  assert.equal(sim.defuse(5), 5);
});

test('counts beyond the limits: open, pending, closed, later closed, equity points', () => {
  const open = Array.from({ length: 1200 }, (_, i) => row({ ticket: i + 1 }));
  const pending = Array.from({ length: 1100 }, (_, i) => ({ ticket: 5000 + i, type: 'buy limit', lots: 0.1, price: 100000 }));
  const curve = Array.from({ length: 50000 }, (_, i) => [T0 + i * 60, 10000 + i]);
  const acc = new sim.Account(EURUSD).restore({ time: T0, open, pending, equityCurve: curve });
  assert.equal(acc.open.length, 1000);
  assert.equal(acc.pending.length, 1000);
  assert.equal(acc.restoreLeft, 300);
  assert.equal(acc.equityCurve.length, 12500);
  assert.deepEqual(acc.equityCurve[1], [T0 + 4 * 60, 10004]);

  // 150000 closed rows: the newest 100000; 15000 of those close after the clock
  const clock = T0;
  const closed = Array.from({ length: 150000 }, (_, i) => closedRow(i, i < 135000 ? clock - 150000 + i : clock + 1 + (149999 - i)));
  const b = new sim.Account(EURUSD).restore({ time: clock, closed });
  assert.equal(b.closedLeft, 50000 + 5000);
  assert.equal(b.closed.length, 95000);
  const later = b.closed.filter((r) => r.closeTime > clock);
  assert.equal(later.length, 10000);
  assert.equal(Math.max(...later.map((r) => r.closeTime)), clock + 10000, 'the soonest ones stay');
  // restored at an earlier replay moment: more rows lie after it
  const c = new sim.Account(EURUSD).restore({ time: clock, closed: closed.slice(-20000) }, { now: clock - 100000 });
  assert.equal(c.closed.length, 10000);
  assert.equal(c.time, clock - 100000);
});

test('the ticket counter never repeats a ticket the run used', () => {
  sim.setTicketCounter(3);
  const acc = new sim.Account(EURUSD).restore({ nextTicket: 40, open: [row({ ticket: 12 }), row({ ticket: 90, lots: 0 })] });
  assert.equal(acc.open.length, 1);
  assert.equal(sim.ticketCounter(), 91);
  sim.setTicketCounter(3);
  new sim.Account(EURUSD).restore({ nextTicket: 2147483649, open: [row({ ticket: 2147483648 })] });
  assert.equal(sim.ticketCounter(), 3, 'numbers past the range are not taken');
  new sim.Account(EURUSD).restore({ nextTicket: 2147483648 });
  assert.equal(sim.ticketCounter(), sim.MOST_TICKET);
  sim.resetTickets();
});

test('an engine-1 run on a crypto cash market comes back locked', () => {
  const spot = new sim.Account(BTCUSDT).restore({ symbol: 'BTCUSDT', version: 1 });
  assert.equal(spot.locked, 'this session was traded when this market had leverage');
  spot.quoteFrom({ t: T0, o: 5000000, h: 5000000, l: 5000000, c: 5000000, sp: 0 });
  assert.deepEqual(spot.market(1, 0.1), { error: 'this session was traded when this market had leverage' });
  assert.equal(new sim.Account(BTCUSDT).restore({ symbol: 'BTCUSDT', engine: 2 }).locked, '');
  assert.equal(new sim.Account(BTCPERP).restore({ symbol: 'BTCUSDT' }).locked, '');
});

test('hostile values: wrong types fall back, huge ones are cut', () => {
  for (const d of [5, 'x', null, [], { open: 'x', closed: { a: 1 }, assets: [1], settings: 'big' }]) {
    const acc = new sim.Account(EURUSD).restore(d);
    assert.equal(acc.balance, 10000);
    assert.equal(acc.open.length + acc.closed.length + acc.pending.length, 0);
  }
  const acc = new sim.Account(EURUSD, { leverage: 30 }).restore({
    settings: { balance: 'abc', leverage: '50', stopOut: 500, commission: -1, currency: 'us$', spread: '1e16' },
    balance: Infinity, peakEquity: '12000', maxDrawdown: 'NaN', reached: 5e9, editedAt: '100',
    assets: { USD: '2500', GBP: 1e16, __proto__: 5, toString: 3, ['X'.repeat(17)]: 1, ...Object.fromEntries(Array.from({ length: 80 }, (_, i) => ['A' + i, i])) },
  });
  assert.equal(acc.startBalance, 10000);
  assert.equal(acc.leverage, 50);
  assert.equal(acc.stopOutLevel, 20);
  assert.equal(acc.commissionPerLot, 0);
  assert.equal(acc.currency, '');
  assert.equal(acc.balance, 10000, 'a balance that is not a figure falls back to the start balance');
  assert.equal(acc.peakEquity, 12000);
  assert.equal(acc.maxDrawdown, 0);
  assert.equal(acc.reached, 0);
  assert.equal(acc.editedAt, 100);
  assert.equal(acc.assets.GBP, undefined);
  assert.equal(Object.prototype.hasOwnProperty.call(acc.assets, 'toString'), false);
  assert.ok(Object.keys(acc.assets).length <= 64);

  const many = Object.fromEntries(Array.from({ length: 80 }, (_, i) => ['k' + i, i]));
  const big = row({
    other: 'o'.repeat(2000), nested: { deep: [1] }, ...many, note: 'n'.repeat(1e6), tag: { a: 1 }, reason: ['sl'],
    hist: [...Array.from({ length: 10000 }, (_, i) => [T0 + i, '109900', 0, 0, 110000 + i, 0, i, 0, 0, 0, { sl: '5', bad: 1, tp: 'x' }]), [1, 2, 3, 4], Array(12).fill(1), [T0, 'a', 1, 1, 1]],
    charges: [...Array.from({ length: 10000 }, (_, i) => [T0 + 10000 - i, 1]), ['x', 1], [T0, 'y'], 5],
    replay: [[T0, { tp: '7' }], [T0, 0], ['x', { sl: 1 }], [T0 + 1, { zz: 1 }]],
    rollDay: 1e9, swapDay: '19000.7', fundedTo: -5, walkedTo: 'now',
  });
  const r = sim.reviveRow(big, 'position');
  assert.equal(r.note.length, 5000);
  assert.equal(r.tag, '');
  assert.equal(r.reason, '');
  assert.equal(r.other.length, 1000);
  assert.equal(r.nested, undefined);
  assert.equal(Object.keys(r).filter((k) => /^k\d+$/.test(k)).length, 63, 'other keys: 64 with "other"');
  assert.equal(r.hist.length, 3997, 'the newest 4000, less the three bad rows among them');
  assert.deepEqual(r.hist.row(0).slice(0, 2), [T0 + 6003, 109900]);
  assert.deepEqual(r.hist.row(0)[10], { sl: 5 });
  assert.equal(r.charges.length, 4000);
  assert.equal(r.charges.reduce((s, c) => s + c[1], 0), 10000, 'folding keeps the sum');
  assert.ok(r.charges.every((c, i) => i === 0 || c[0] >= r.charges[i - 1][0]), 'sorted by time');
  assert.deepEqual(r.replay, [[T0, { tp: 7 }]]);
  assert.equal(r.rollDay, undefined);
  assert.equal(r.swapDay, 19000);
  assert.equal(r.fundedTo, undefined);
  assert.equal(r.walkedTo, undefined);
});

test('charges and history over all open positions are bounded on the way in', () => {
  const charges = Array.from({ length: 4000 }, (_, i) => [T0 - 4000 * 60 + i * 60, 0.5]);
  const open20 = Array.from({ length: 20 }, (_, i) => row({ ticket: i + 1, charges }));
  const a = new sim.Account(EURUSD).restore({ time: T0, open: open20 });
  for (const p of a.open) {
    assert.equal(p.charges.length, 2500); // 50000 / 20
    assert.equal(p.charges.reduce((s, c) => s + c[1], 0), 2000);
  }
  const hist = Array.from({ length: 4000 }, (_, i) => [T0 - 4000 + i, 109900, 110000 + i, i, i]);
  hist[0] = [T0 - 4000, 109900, 111000, 0, 110000, 0, 0, 100, 0, 0, 0];
  const open30 = Array.from({ length: 30 }, (_, i) => row({ ticket: i + 1, hist, walkedTo: T0 }));
  const b = new sim.Account(EURUSD).restore({ time: T0, open: open30 });
  for (const p of b.open) {
    assert.equal(p.hist.length, 3333); // 100000 / 30
    assert.equal(p.hist.row(0).length, 11, 'the oldest kept row is a full row');
    assert.equal(p.hist.row(0)[2], 111000, 'its target comes from the full row before it');
    assert.equal(p.histFrom, p.hist.row(0)[0]);
  }
});

test('a saved account comes back as it was', () => {
  sim.resetTickets();
  const acc = new sim.Account(EURUSD, { commission: 7, swapLong: -1 });
  acc.quoteFrom({ t: T0, o: 110000, h: 110000, l: 110000, c: 110000, sp: 0 });
  const p = acc.market(1, 1, 100, 200, 50);
  acc.placeOrder(sim.PENDING.SELL_LIMIT, 0.5, 110500, 110600, 110200, T0 + 86400);
  for (let k = 1; k <= 600; k++) {
    const c = 110000 + Math.round(60 * Math.sin(k / 30));
    acc.step({ t: T0 + k * 60, o: c, h: c + 5, l: c - 5, c, sp: 0 });
  }
  acc.market(-1, 0.3);
  p.note = 'a note';
  const saved = JSON.parse(JSON.stringify(acc.serialise()));
  const back = new sim.Account(EURUSD).restore(saved);
  const again = back.serialise();
  assert.notEqual(back.run, acc.run);
  assert.deepEqual(again, { ...saved, nextTicket: sim.ticketCounter() });
  assert.equal(back.open.length, acc.open.length);
  assert.equal(back.closed.length, acc.closed.length);
  assert.equal(back.balance, acc.balance);
});

test('texts are cut at whole characters: a character outside the first plane is never left as half a pair', () => {
  const face = '\u{1F600}';
  const cases = [
    ['a pair at the limit stays whole', 'a' + face + 'b', 2, 'a' + face],
    ['a pair counts once', 'a' + face + 'b', 3, 'a' + face + 'b'],
    ['short enough', 'ab', 5, 'ab'],
    ['nothing kept', face, 0, ''],
    ['Persian letters are one each', 'سلام', 3, 'سلا'],
  ];
  for (const [name, text, most, want] of cases) assert.equal(cutChars(text, most), want, name);
  const r = sim.reviveRow(row({ tag: 't'.repeat(199) + face + 'more', note: 'n'.repeat(4999) + face + face }), 'position');
  assert.equal(r.tag, 't'.repeat(199) + face, 'the 200th character of the tag is the whole face');
  assert.equal(r.note, 'n'.repeat(4999) + face);
  for (const text of [r.tag, r.note]) assert.ok(!/[\ud800-\udbff]$/.test(text), 'no half pair at the end');
});
