// Saved runs in the page without a browser: the name rule against the server's table, sizes and the
// default name, what would be lost, the restore fixtures shared with the server's tests, the
// autosave's owner rule and full storage, and applySnapshot's answers.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { S, chart, drawings } from '../../web/state.js';
import { api, SEND_MOST } from '../../web/data.js';
import * as R from '../../web/replay.js';
import * as clock from '../../web/clock.js';
import { Account } from '../../web/sim.js';
import * as sessions from '../../web/sessions.js';
import * as trading from '../../web/trading.js';
import { applySnapshot, putSessionBack } from '../../web/sessions_apply.js';
import { sameRunName, runSize, defaultRunName, notKeptCount, notKeptOf, notKeptParts, heldByRun, heldAsNow, tradesAndOrders, closedKey, positionsHeld, runNamed } from '../../web/sessions_names.js';
import { fill } from '../../web/hooks.js';

const PARITY = new URL('../app/runs/parity/', import.meta.url);
const readJson = (name) => JSON.parse(readFileSync(new URL(name, PARITY), 'utf8'));

// ---- a page storage with a quota switch, and a toast line to read ----

class FakeStorage {
  constructor() { this.map = new Map(); this.full = false; }
  getItem(k) { return this.map.has(k) ? this.map.get(k) : null; }
  setItem(k, v) {
    if (this.full && k === sessions.AUTOSAVE_KEY) { const e = new Error('quota'); e.name = 'QuotaExceededError'; throw e; }
    this.map.set(k, String(v));
  }
  removeItem(k) { this.map.delete(k); }
  get length() { return this.map.size; }
  key(i) { return [...this.map.keys()][i] ?? null; }
}
const local = new FakeStorage(), session = new FakeStorage();
globalThis.localStorage = local;
globalThis.sessionStorage = session;

const toasts = [];
const toastEl = {
  textContent: '', style: {}, addEventListener() {},
  classList: { toggle() {}, add() {}, remove() {} },
  getBoundingClientRect: () => ({ left: 0, right: 0, top: 0, bottom: 0 }),
};
Object.defineProperty(toastEl, 'text', { get() { return this.textContent; } });
const said = () => { const all = toasts.splice(0); return all; };
globalThis.document = {
  querySelector: (sel) => (sel === '#toast' ? new Proxy(toastEl, { set(o, k, v) { if (k === 'textContent') toasts.push(v); o[k] = v; return true; } }) : null),
  querySelectorAll: () => [],
  body: { classList: { toggle() {}, add() {}, remove() {} } },
};

// ---- the name rule ----

test('two names are one run exactly when the server maps them to one file', () => {
  const table = readJson('names.json');
  for (const [name, stem] of table.stems) assert.ok(sameRunName(name, stem), `${name} | ${stem}`);
  for (const [a, b, same] of table.same) assert.equal(sameRunName(a, b), same, `${a} | ${b}`);
});

test('sizes, the default name and the keys of closed rows', () => {
  assert.equal(runSize(0), null);
  assert.deepEqual(runSize(100), { n: '1', unit: 'KB' });
  assert.deepEqual(runSize(1048575), { n: '1024', unit: 'KB' });
  assert.deepEqual(runSize(1048576), { n: '1.0', unit: 'MB' });
  assert.equal(defaultRunName({ symbol: 'EURUSD', now: 1718100000 }), 'EURUSD 2024-06-11');
  assert.equal(defaultRunName({ symbol: 'EURUSD', now: 1718100000, blind: true }), 'EURUSD');
  assert.equal(defaultRunName({ symbol: 'EURUSD', now: 1718100000, held: { symbol: 'GBPUSD', now: 1700000000 } }), 'GBPUSD 2023-11-14');
  assert.equal(defaultRunName({ symbol: '', now: NaN }), 'Saved run');
  assert.equal(closedKey({ openTime: 1, closeTime: 2, open: 3, lots: 0.1, side: -1 }), '1|2|3|0.1|-1||');
});

test('what would be lost: open and pending always, closed rows no saved run holds', () => {
  const acc = { open: [{}], pending: [{}, {}], closed: [
    { openTime: 1, closeTime: 2, open: 3, lots: 0.1, side: 1, ticket: 7, run: 'a' },
    { openTime: 4, closeTime: 5, open: 6, lots: 0.1, side: 1, ticket: 8, run: 'a' }] };
  assert.equal(notKeptCount(null, []), 0);
  assert.equal(notKeptCount(acc, null), 5, 'the journal unreachable: every closed trade counts');
  assert.equal(notKeptCount(acc, [{ openTime: 1, closeTime: 2, open: 3, lots: 0.1, side: 1, ticket: 7, run: 'a', session: 'x' }]), 4);
});

test('a position closed in parts is one trade, open remainder or not, as the saved-run list counts it', () => {
  const inst = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, contract: 100000, has_spread: false };
  const acc = new Account(inst);
  acc.quoteFrom({ t: 1718100000, o: 110000, h: 110000, l: 110000, c: 110000, sp: 0, v: 1 });
  const a = acc.market(1, 1, 0, 0);
  acc.market(-1, 0.5, 0, 0);
  assert.equal(positionsHeld(acc), 2);
  acc.partialClose(a, 0.4);
  assert.equal(acc.open.length + acc.closed.length, 3, 'three rows');
  assert.equal(positionsHeld(acc), 2, 'the piece and the rest are one position');
  acc.closeAll();
  assert.equal(positionsHeld(acc), 2);
  assert.equal(positionsHeld(null), 0);
  assert.equal(positionsHeld({ open: [{ openTime: 1 }], closed: [{ openTime: 1 }] }), 2, 'rows without a ticket each count');
});

// The question before a switch counts trades as the journal and the dock do. LACKS answers from
// a journal of SAVED rows, as data.js's journalLacks does.
test('what a switch drops: a trade closed in parts once, and what a saved run holds as it stands not at all', async () => {
  const inst = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, contract: 100000, has_spread: false };
  const journal = (saved) => async (keys) => { const held = new Set(saved.map(closedKey)); return keys.filter((k) => !held.has(k)).length; };
  const never = () => { throw new Error('not told'); };
  const made = () => {
    const acc = new Account(inst);
    acc.quoteFrom({ t: 1718100000, o: 110000, h: 110000, l: 110000, c: 110000, sp: 0, v: 1 });
    return acc;
  };
  // two trades closed in three rows: the first in two parts
  const acc = made();
  const a = acc.market(1, 1, 0, 0);
  acc.partialClose(a, 0.4);
  acc.closeAll();
  acc.closePosition(acc.market(-1, 0.5, 0, 0));
  assert.equal(acc.closed.length, 3);
  const rows = acc.closed.slice();
  const cases = [
    { name: 'nothing saved', saved: [], want: { open: 0, closed: 2 } },
    { name: 'all saved', saved: rows, want: { open: 0, closed: 0 } },
    { name: 'a save after the first part only', saved: [rows[0]], want: { open: 0, closed: 2 } },
    { name: 'a save after the first trade', saved: rows.slice(0, 2), want: { open: 0, closed: 1 } },
  ];
  for (const c of cases) assert.deepEqual(await notKeptParts(acc, journal(c.saved), never), c.want, c.name);
  assert.equal(await notKeptOf(acc, async () => { throw new Error('down'); }, () => {}), 2, 'an unreadable journal counts every closed trade once');
  assert.equal(tradesAndOrders(acc), 2, 'what the notice after a reset says went');

  // a position with a part closed and the rest open is one trade, counted as open
  const b = made();
  const p = b.market(1, 1, 0, 0);
  b.partialClose(p, 0.4);
  assert.deepEqual(await notKeptParts(b, journal([]), never), { open: 1, closed: 0 });
  assert.equal(tradesAndOrders(b), 1);

  // an opened run's own waiting order is saved while the run is listed unchanged; moved, it is not
  const run = { name: 'base', saved: 1718100000.5, bytes: 900 };
  const listing = (...rows) => async () => ({ sessions: rows, unreadable: 0 });
  const r = made();
  const o = r.placeOrder('buy limit', 0.1, 109000);
  assert.ok(o && !o.error, JSON.stringify(o));
  heldByRun(r, run);
  assert.deepEqual(await notKeptParts(r, journal([]), never, listing({ ...run, symbol: 'EURUSD', trades: 1 })), { open: 0, closed: 0 }, 'right after "Open it"');
  r.pending[0].price = 108000;
  assert.deepEqual(await notKeptParts(r, journal([]), never, listing(run)), { open: 1, closed: 0 }, 'the order moved since');

  // a save kept after a trade opened while it was on its way holds the order, not the new trade
  const sv = made();
  sv.placeOrder('buy limit', 0.1, 109000);
  const saved = heldAsNow(sv);
  sv.market(1, 0.1, 0, 0);
  saved(run);
  assert.deepEqual(await notKeptParts(sv, journal([]), never, listing(run)), { open: 1, closed: 0 });
});

// An open trade a run holds counts as kept only while that run is listed as it was: the list is
// asked when the question is, so a run deleted here, in another window or in the folder holds
// nothing, and neither does one saved over since.
test('what a switch drops: an open trade is kept only while a run that holds it is listed unchanged', async () => {
  const inst = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, contract: 100000, has_spread: false };
  const noJournal = async () => { throw new Error('no closed trade to ask about'); };
  const a = { name: 'first', saved: 1718100000.25, bytes: 1200 };
  const b = { name: 'second', saved: 1718100100.75, bytes: 1300 };
  const cases = [
    { name: 'the run listed as it was', held: [a], listed: [a], want: 0 },
    { name: 'the run deleted', held: [a], listed: [], want: 1 },
    { name: 'another run listed', held: [a], listed: [b], want: 1 },
    { name: 'the run saved over since', held: [a], listed: [{ ...a, saved: a.saved + 1 }], want: 1 },
    { name: 'the run saved over with another size', held: [a], listed: [{ ...a, bytes: 1201 }], want: 1 },
    { name: 'held by two, one deleted', held: [a, b], listed: [b], want: 0 },
    { name: 'held by two, both deleted', held: [a, b], listed: [], want: 1 },
    { name: 'saved again under the same name: the newer stamp only', held: [a, { ...a, saved: a.saved + 5 }], listed: [a], want: 1 },
    { name: 'a list row without a stamp', held: [a], listed: [{ name: a.name }], want: 1 },
    { name: 'no run to mark with', held: [null], listed: [a], want: 1 },
  ];
  for (const c of cases) {
    const acc = new Account(inst);
    acc.quoteFrom({ t: 1718100000, o: 110000, h: 110000, l: 110000, c: 110000, sp: 0, v: 1 });
    acc.market(1, 0.1, 0, 0);
    for (const run of c.held) heldByRun(acc, run);
    let asked = 0;
    const runs = async () => { asked++; return { sessions: c.listed.map((r) => ({ ...r, symbol: 'EURUSD', trades: 1 })), unreadable: 0 }; };
    const got = await notKeptParts(acc, noJournal, () => { throw new Error('not told'); }, runs);
    assert.deepEqual(got, { open: c.want, closed: 0 }, c.name);
    assert.equal(asked, c.held.some(Boolean) ? 1 : 0, c.name + ': the list is asked only for a marked trade');
  }

  // a save's run is found in the list as the server keeps names: case and dropped marks aside, newest first
  const list = { sessions: [{ name: 'My Run', saved: 3, bytes: 10 }, { name: 'my run', saved: 2, bytes: 11 }, { name: 'other', saved: 1, bytes: 12 }] };
  assert.deepEqual(runNamed(list, 'MY RUN!'), { name: 'My Run', saved: 3, bytes: 10 });
  assert.equal(runNamed(list, 'gone'), null);
  assert.deepEqual(runNamed(list, 'my run'), { name: 'my run', saved: 2, bytes: 11 }, 'the row of that very name first');
  assert.equal(runNamed({ sessions: [{ name: 'gone', saved: 'x', bytes: 1 }] }, 'gone'), null, 'a row without a stamp marks nothing');
  assert.equal(runNamed(null, 'x'), null);

  // the list unreadable: the marked trade counts, after the failure is told
  const acc = new Account(inst);
  acc.quoteFrom({ t: 1718100000, o: 110000, h: 110000, l: 110000, c: 110000, sp: 0, v: 1 });
  acc.market(1, 0.1, 0, 0);
  acc.closePosition(acc.market(-1, 0.2, 0, 0));
  heldByRun(acc, a);
  const told = [];
  const got = await notKeptOf(acc, async (keys) => keys.length, (err) => told.push(String(err.message)), async () => { throw new Error('down'); });
  assert.equal(got, 2, 'the open trade and the closed one');
  assert.deepEqual(told, ['down']);
  told.length = 0;
  assert.equal(await notKeptOf(acc, async () => 0, (err) => told.push(String(err.message)), async () => ({ error: 'x' })), 1, 'a list answer with no rows holds nothing');
  assert.equal(told.length, 1);
});

// ---- the restore rule, shared with the server ----

function expand(account) {
  const closed = [];
  for (const r of account.closed) {
    if (!('repeat' in r)) { closed.push(r); continue; }
    for (let i = 0; i < r.repeat; i++) {
      const close = r.closeTime + r.step * i;
      closed.push({ ticket: r.ticket + i, symbol: 'EURUSD', side: 1, lots: 0.1, open: 110000, openTime: close - 600, closeTime: close });
    }
  }
  return { ...account, closed };
}

test('the restore fixtures keep the rows the server keeps', () => {
  const EURUSD = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, contract: 100000 };
  let seen = 0;
  for (const f of readdirSync(PARITY).filter((n) => n.endsWith('.json') && n !== 'names.json')) {
    const fx = readJson(f);
    const acc = new Account(EURUSD, {});
    // The page opens a run at its moment floored to the minute.
    const now = fx.now > 0 ? Math.floor(fx.now / 60) * 60 : undefined;
    acc.restore(expand(fx.account), { now });
    assert.equal(acc.closed.length, fx.expect.count, f);
    const closes = [...acc.closed.slice(0, 3), ...acc.closed.slice(-3)].map((p) => p.closeTime);
    assert.deepEqual(closes, fx.expect.closes, f);
    seen++;
  }
  assert.ok(seen >= 6);
});

// ---- the autosave ----

const EURUSD = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, digits: 5, contract: 100000 };
const T0 = Date.UTC(2024, 0, 8) / 1000;

function onChart(inst = EURUSD) {
  S.inst = inst;
  S.acc = new Account(inst, { balance: 10000 });
  S.acc.quoteFrom({ t: T0 + 3600, o: 100000, h: 100010, l: 99990, c: 100000, sp: 10 });
  S.now = T0 + 3600;
  S.review = null;
}

test('autosave: nothing without a market, then once per owner, and the other window is told once', () => {
  sessions._resetForTests();
  local.map.clear(); session.map.clear(); said();
  S.inst = null; S.acc = null;
  sessions.autosave();
  assert.equal(local.getItem(sessions.AUTOSAVE_KEY), null);
  assert.equal(sessions.keepSession(), null);
  onChart();
  sessions.autosave();
  const rec = JSON.parse(local.getItem(sessions.AUTOSAVE_KEY));
  assert.deepEqual(Object.keys(rec), ['symbol', 'tf', 'now', 'startedAt', 'account', 'drawings', 'drawingsFromRun', 'indicators', 'prop']);
  const me = JSON.parse(local.getItem(sessions.AUTOSAVE_OWNER)).tab;
  assert.ok(me && me.length <= 8);
  // Another tab wrote a moment ago: this one keeps nothing and says so once.
  local.setItem(sessions.AUTOSAVE_OWNER, JSON.stringify({ tab: 'other', at: Date.now() - 2000 }));
  local.setItem(sessions.AUTOSAVE_KEY, 'theirs');
  sessions.autosave();
  sessions.autosave();
  assert.equal(local.getItem(sessions.AUTOSAVE_KEY), 'theirs');
  assert.equal(said().filter((s) => s === sessions.OTHER_WINDOW).length, 1);
  // Ten seconds after the other tab last wrote, this one takes over.
  local.setItem(sessions.AUTOSAVE_OWNER, JSON.stringify({ tab: 'other', at: Date.now() - 10001 }));
  sessions.autosave();
  assert.notEqual(local.getItem(sessions.AUTOSAVE_KEY), 'theirs');
  assert.equal(JSON.parse(local.getItem(sessions.AUTOSAVE_OWNER)).tab, me);
});

test('autosave: full storage is told once, and again only after a store that worked', () => {
  sessions._resetForTests();
  local.map.clear(); said();
  onChart();
  local.full = true;
  sessions.autosave();
  sessions.autosave();
  assert.equal(said().filter((s) => s === sessions.STORAGE_FULL).length, 1);
  local.full = false;
  S.now += 60;
  sessions.autosave();
  local.full = true;
  S.now += 60;
  sessions.autosave();
  local.full = false;
  assert.equal(said().filter((s) => s === sessions.STORAGE_FULL).length, 1);
});

// A record past what the program takes in one request fits no browser's page storage either: the
// autosave does not offer it, and its line does not send the person to a save refused as well.
test('autosave: a run too large to send is not offered to page storage, and its line says what keeps its trades', async () => {
  // notes as long as a row keeps (5000 characters)
  const cases = [
    { name: 'more characters than a run may hold bytes: not offered', rows: 3500, note: 'Waited for the pullback, then moved the stop. '.repeat(110), full: false, writes: 0 },
    // each changed record is offered again
    { name: 'fewer characters but more bytes, refused by storage', rows: 2000, note: 'منتظر برگشت موندم و حد ضرر رو جابه‌جا کردم. '.repeat(110), full: true, writes: 2 },
  ];
  for (const c of cases) {
    sessions._resetForTests();
    local.map.clear(); said();
    onChart();
    S.acc.restore({ ...S.acc.serialise(), closed: rowsOfRun(c.rows).map((r) => ({ ...r, note: c.note })) }, { now: S.now });
    let writes = 0;
    const setItem = local.setItem;
    local.setItem = function (k, v) { if (k === sessions.AUTOSAVE_KEY) writes++; return setItem.call(this, k, v); };
    local.full = c.full;
    try {
      sessions.autosave();
      S.now += 60;
      sessions.autosave();
    } finally {
      local.setItem = setItem;
      local.full = false;
    }
    assert.equal(writes, c.writes, c.name + ': offered to page storage');
    assert.deepEqual(said(), [sessions.TOO_LARGE_TO_KEEP.replace('{most}', '16 MB')], c.name + ': said once, and not "save it as a run"');
  }
  // the text a save sends is the record's own, a blind run's too (its autosave alone says blind)
  for (const blind of [false, true]) {
    S.blind = blind;
    const text = await sessions.snapshotText();
    assert.equal(text, JSON.stringify(sessions.snapshot()), `blind ${blind}`);
    assert.equal(JSON.parse(sessions.autosaveText()).blind, blind || undefined, `blind ${blind}`);
  }
  S.blind = false;
});

// A save that would store the very text already stored skips the store; every change of the
// record, and a text another window wrote meanwhile, is stored.
test('autosave: nothing changed stores nothing; any change, or another window\'s text, is stored', () => {
  sessions._resetForTests();
  local.map.clear(); said();
  onChart();
  S.acc.restore({ ...S.acc.serialise(), closed: rowsOfRun(2 * sessions.PIECE_ROWS + 3) }, { now: S.now });
  let writes = 0;
  const setItem = local.setItem;
  local.setItem = function (k, v) { if (k === sessions.AUTOSAVE_KEY) writes++; return setItem.call(this, k, v); };
  try {
    sessions.autosave();
    const cases = [
      { name: 'nothing changed', change: () => {}, writes: 0 },
      { name: 'nothing changed again', change: () => {}, writes: 0 },
      { name: 'the replay moved', change: () => { S.now += 60; }, writes: 1 },
      { name: 'a tag given', change: () => trading.setTag(7, 'Breakout'), writes: 1 },
      { name: 'a trade opened', change: () => S.acc.market(1, 0.1), writes: 1 },
      { name: 'the trade closed', change: () => S.acc.closeAll(), writes: 1 },
      { name: 'the last closed row gone', change: () => { S.acc.closed.pop(); }, writes: 1 },
      { name: 'a piece of rows gone', change: () => { S.acc.closed.length = sessions.PIECE_ROWS; }, writes: 1 },
      { name: 'another window wrote meanwhile', change: () => {
        local.setItem(sessions.AUTOSAVE_OWNER, JSON.stringify({ tab: 'other', at: Date.now() - 10001 }));
        setItem.call(local, sessions.AUTOSAVE_KEY, 'theirs');
      }, writes: 1 },
      { name: 'then nothing changed', change: () => {}, writes: 0 },
      { name: 'refused by full storage', change: () => { local.full = true; S.now += 60; }, writes: 1, refused: true },
      { name: 'the refused text is not offered again', change: () => {}, writes: 0, refused: true },
      { name: 'offered again once the record changed', change: () => { local.full = false; S.now += 60; }, writes: 1 },
    ];
    for (const c of cases) {
      writes = 0;
      c.change();
      sessions.autosave();
      assert.equal(writes, c.writes, c.name);
      if (!c.refused) assert.equal(local.getItem(sessions.AUTOSAVE_KEY), JSON.stringify(sessions.snapshot()), `${c.name}: the stored text is the record's`);
    }
  } finally {
    local.setItem = setItem;
    local.full = false;
  }
});

// The stored text against the record snapshot() makes, turned whole, after each step of a run: the
// closed rows' text is kept from save to save, so a step that changes rows it has already turned
// must still show in the next save.
const closedRow = (i, extra = {}) => ({ ticket: i + 1, symbol: 'EURUSD', side: i % 2 ? 1 : -1, lots: 0.1, open: 100000, openTime: T0 + i, close: 100010 + (i % 89), closeTime: T0 + i + 1, profit: i % 3 - 1, tag: '', note: '', ...extra });
const rowsOfRun = (n) => Array.from({ length: n }, (_, i) => closedRow(i));

test('autosave: the stored text is the whole record\'s JSON text, every closed row in it, after each change', () => {
  const P = sessions.PIECE_ROWS;
  const cases = [
    { name: 'no closed rows', rows: 0, steps: [(acc) => acc.market(1, 0.1)] },
    { name: 'exactly one piece', rows: P, steps: [() => {}] },
    { name: 'one row past a piece', rows: P + 1, steps: [() => {}] },
    { name: '10000 rows, then one more trade', rows: 10000, steps: [(acc) => { acc.market(1, 0.1); acc.closeAll(); }] },
    { name: 'a tag and a note given, then taken away', rows: 2 * P + 7, steps: [
      () => trading.setTag(P + 3, 'Breakout'),
      (acc) => { acc.closed[4].note = 'late entry'; acc._rowsEdited.push(5); },
      () => trading.setTag(P + 3, ''),
      (acc) => { acc.closed[2 * P + 1].tag = 'Range'; acc._rowsEdited.push(2 * P + 2); },
      (acc) => { trading.setTag(11, 'a much longer setup name'); acc.closed[20].note = 'two in one piece'; acc._rowsEdited.push(21); trading.setTag(5, 'x'); },
    ] },
    { name: 'a position closed in parts', rows: P, steps: [
      (acc) => acc.market(1, 0.3),
      (acc) => acc.partialClose(acc.open[0], 0.1),
      (acc) => acc.closeAll(),
    ] },
    { name: 'rows gone with a reset, then a shorter run, then rows taken off in place', rows: 2 * P + 3, steps: [
      (acc) => acc.reset?.() ?? acc.restore({ symbol: 'EURUSD', closed: [] }, { now: T0 + 3600 }),
      (acc) => acc.restore({ symbol: 'EURUSD', closed: rowsOfRun(P + 1).map((r) => ({ ...r, tag: 'again' })) }, { now: T0 + 3600 }),
      (acc) => acc.restore({ symbol: 'EURUSD', closed: rowsOfRun(2 * P).reverse().map((r, i) => ({ ...r, ticket: i + 1 })) }, { now: T0 + 3600 }),
      (acc) => { acc.closed.length -= 2; },
      (acc) => { acc.closed.splice(3, 1); },
    ] },
  ];
  for (const c of cases) {
    sessions._resetForTests();
    local.map.clear(); session.map.clear(); said();
    onChart();
    if (c.rows) assert.equal(S.acc.restore({ symbol: 'EURUSD', closed: rowsOfRun(c.rows) }, { now: T0 + 3600 }).error, undefined, c.name);
    S.acc._rowsEdited = S.acc._rowsEdited || [];
    const same = (step) => {
      sessions.autosave();
      const text = local.getItem(sessions.AUTOSAVE_KEY);
      assert.equal(text, JSON.stringify(sessions.snapshot()), `${c.name}, ${step}`);
      return text;
    };
    same('first save');
    same('nothing changed');
    c.steps.forEach((step, i) => { step(S.acc); same(`step ${i + 1}`); });
    assert.deepEqual([...local.map.keys()].filter((k) => k.startsWith(sessions.AUTOSAVE_KEY)), [sessions.AUTOSAVE_KEY], `${c.name}: one key holds the run`);
    const kept = JSON.parse(local.getItem(sessions.AUTOSAVE_KEY));
    assert.equal(kept.account.closed.length, S.acc.closed.length, c.name);
  }
});

test('autosave: a tag or note changed on the trades window reaches the next save', () => {
  sessions._resetForTests();
  local.map.clear(); session.map.clear(); said();
  onChart();
  S.acc.restore({ symbol: 'EURUSD', closed: rowsOfRun(sessions.PIECE_ROWS * 2).map((r) => ({ ...r, tag: r.ticket === 9 ? 'Pullback' : '' })) }, { now: T0 + 3600 });
  sessions.autosave();
  trading.setTag(9, '');
  trading.setTag(sessions.PIECE_ROWS + 9, 'Breakout');
  sessions.autosave();
  const closed = JSON.parse(local.getItem(sessions.AUTOSAVE_KEY)).account.closed;
  assert.equal(closed[8].tag, '');
  assert.equal(closed[sessions.PIECE_ROWS + 8].tag, 'Breakout');
  assert.equal(local.getItem(sessions.AUTOSAVE_KEY), JSON.stringify(sessions.snapshot()));
});

test('autosave: while a challenge holds the person\'s run, the held run is stored whole, and its own text again after', () => {
  sessions._resetForTests();
  local.map.clear(); session.map.clear(); said();
  onChart();
  S.acc.restore({ symbol: 'EURUSD', closed: rowsOfRun(sessions.PIECE_ROWS + 5) }, { now: T0 + 3600 });
  sessions.autosave();
  const held = sessions.keepSession();
  onChart();
  S.acc.restore({ symbol: 'EURUSD', closed: rowsOfRun(3).map((r) => ({ ...r, tag: 'challenge' })) }, { now: T0 + 3600 });
  let aside = held;
  fill('challenge', { sessionHeldAside: () => aside });
  try {
    for (const step of ['held', 'held again']) {
      sessions.autosave();
      const text = local.getItem(sessions.AUTOSAVE_KEY);
      assert.equal(text, JSON.stringify(sessions.snapshot()), step);
      assert.equal(JSON.parse(text).account.closed.length, sessions.PIECE_ROWS + 5, step);
    }
    aside = { ...held, account: { ...held.account, closed: held.account.closed.slice(0, sessions.PIECE_ROWS) } };
    sessions.autosave();
    assert.equal(local.getItem(sessions.AUTOSAVE_KEY), JSON.stringify(sessions.snapshot()), 'a held run of other rows');
    aside = null;
    sessions.autosave();
    assert.equal(local.getItem(sessions.AUTOSAVE_KEY), JSON.stringify(sessions.snapshot()), 'the challenge over');
    assert.equal(JSON.parse(local.getItem(sessions.AUTOSAVE_KEY)).account.closed.length, 3);
  } finally {
    fill('challenge', { sessionHeldAside: () => null });
  }
});

// ---- applying a record ----

function makeMinutes(days) {
  const t = [];
  for (let d = 0; d < days; d++) for (let m = 0; m < 1440; m++) t.push(T0 + d * 86400 + m * 60);
  const n = t.length;
  const col = () => new Int32Array(n).fill(100000);
  return { n, t: Float64Array.from(t), o: col(), h: col(), l: col(), c: col(), sp: new Int32Array(n), v: new Int32Array(n).fill(1) };
}
const M = makeMinutes(5);
const lower = (arr, v) => { let lo = 0, hi = arr.length; while (lo < hi) { const mid = (lo + hi) >> 1; if (arr[mid] < v) lo = mid + 1; else hi = mid; } return lo; };
function slice(m, a, b) { const out = { n: Math.max(0, b - a) }; for (const k of ['t', 'o', 'h', 'l', 'c', 'sp', 'v']) out[k] = m[k].slice(a, b); return out; }
let gate = null;
api.bars = async (symbol, tf, { from, to, limit = 5000 } = {}) => {
  if (gate) await gate;
  if (tf === 'M1') {
    if (from != null) { const a = lower(M.t, from); return slice(M, a, Math.min(M.n, a + limit)); }
    const b = lower(M.t, to);
    return slice(M, Math.max(0, b - limit), b);
  }
  const rows = R.aggregate(M, tf).filter((r) => to == null || r.t < to).slice(-limit);
  const out = { n: rows.length };
  for (const k of ['t', 'o', 'h', 'l', 'c', 'sp', 'v']) out[k] = rows.map((r) => r[k]);
  return out;
};
api.rate = async () => ({ rate: 1, exact: true });
api.ticks = async () => ({ rows: [] });
api.funding = async () => [];

const STORED = { ...EURUSD, first: M.t[0], last: M.t[M.n - 1], bars: M.n };
function market() {
  clock._resetForTests();
  S.instruments = [STORED, { ...EURUSD, symbol: 'GBPUSD', bars: 0, first: 0, last: 0 }];
  onChart(STORED);
  S.live = null; S.context = false; S.useTicks = false; S.pauseAt = null;
}
const row = (ticket, extra = {}) => ({ ticket, symbol: 'EURUSD', side: 1, lots: 0.1, open: 100000, openTime: T0 + 60, ...extra });

test('applySnapshot: what is refused before anything changes, what is dropped, what comes back', async () => {
  market();
  const acc = S.acc;
  for (const bad of [null, 5, [], { symbol: 'EURUSD', account: [] }, { symbol: 'EURUSD', account: 'x' }, { symbol: 'GBPUSD' }, { symbol: 'NOPE' }]) {
    assert.equal(await applySnapshot(bad), false, JSON.stringify(bad));
    assert.equal(S.acc, acc, 'nothing changed');
  }
  // A later market switch takes over before the record's turn comes.
  let open;
  gate = new Promise((r) => { open = r; });
  const busy = clock.byHand(() => gate);
  const late = applySnapshot({ symbol: 'EURUSD', now: T0 + 7200 });
  clock.newMarket();
  open(); gate = null;
  await busy;
  assert.equal(await late, 'dropped');

  const now = T0 + 86400 + 125;
  const ok = await applySnapshot({ symbol: 'EURUSD', tf: 'h1', now: String(now), startedAt: T0 - 999, account: null,
    drawings: [], indicators: [{ kind: 'rsi', params: { period: '30' } }, { kind: 'mine_x', params: { n: 14 } }] }, { run: true });
  assert.equal(ok, true);
  assert.equal(S.now, now - 5, 'floored to the minute');
  assert.equal(S.startedAt, M.t[0], 'held within the history');
  assert.equal(S.tf, 'H1');
  assert.equal(S.acc.open.length, 0, 'a null account opens fresh');
  assert.equal(S.drawingsFromRun, true);
  assert.deepEqual(chart.indicators.map((i) => [i.kind, i.params]), [['rsi', { period: 30 }]], 'a catalogued kind is placed');
  assert.deepEqual(S.indicatorsWaiting.map((i) => [i.kind, i.params]), [['mine_x', { n: 14 }]], 'a kind not catalogued waits');
});

test('applySnapshot: the left-out counts are told, open positions get their swap day', async () => {
  market();
  said();
  const now = T0 + 2 * 86400;
  const open = Array.from({ length: 1001 }, (_, i) => row(i + 1));
  const drawn = Array.from({ length: 2001 }, (_, i) => ({ id: 'd' + i, kind: 'hline', points: [{ time: now, price: 100000 }] }));
  const inds = Array.from({ length: 101 }, () => ({ kind: 'sma' }));
  assert.equal(await applySnapshot({ symbol: 'EURUSD', now, account: { symbol: 'EURUSD', open }, drawings: drawn, indicators: inds }, { run: true }), true);
  const lines = said();
  for (const want of [
    'This run holds more open trades than an account can carry: 1 were left out.',
    'This run holds more drawings than a chart can carry: 1 were left out.',
    'This run holds more indicators than a chart can carry: 1 were left out.',
  ]) assert.ok(lines.includes(want), want + ' in ' + JSON.stringify(lines));
  assert.equal(S.acc.open.length, 1000);
  assert.equal(drawings.items.length, 2000);
  assert.equal(S.acc.open[0].swapDay, Math.floor(S.now / 86400));
  void chart;
});

test('applySnapshot: a failure half way is thrown on, and the autosave leaves that account alone', async () => {
  market();
  sessions._resetForTests();
  local.map.clear();
  await assert.rejects(applySnapshot({ symbol: 'EURUSD', now: T0 + 86400, account: { symbol: 'GBPUSD' } }), /kept on another market/);
  const left = S.acc;
  left.market(1, 0.1);
  sessions.autosave();
  assert.equal(local.getItem(sessions.AUTOSAVE_KEY), null, 'the half-restored account is not kept over the stored run');
  assert.equal(sessions._forTests().halfRestored, left);
});

test('restoreAutosave: a record that does not open keeps the stored run until the account holds a row', async () => {
  market();
  sessions._resetForTests();
  const stored = JSON.stringify({ symbol: 'GBPUSD', now: T0 });
  local.map.clear();
  local.setItem(sessions.AUTOSAVE_KEY, stored);
  fill('sessions', { apply: applySnapshot });
  assert.equal(await sessions.restoreAutosave(), false);
  sessions.autosave();
  assert.equal(local.getItem(sessions.AUTOSAVE_KEY), stored);
  S.acc.market(1, 0.1);
  sessions.autosave();
  assert.notEqual(local.getItem(sessions.AUTOSAVE_KEY), stored);
  local.setItem(sessions.AUTOSAVE_KEY, '{not json');
  assert.equal(await sessions.restoreAutosave(), false);
});

test('restoreAutosave: a run of many closed rows comes back as it was, and is stored the same again', async () => {
  market();
  sessions._resetForTests();
  local.map.clear(); session.map.clear();
  fill('sessions', { apply: applySnapshot });
  const closed = [];
  for (let i = 0; i < sessions.PIECE_ROWS * 2 + 3; i++) closed.push(row(i + 1, { close: 100010 + i, closeTime: T0 + 120, profit: i % 5 - 2, tag: i === 4 ? 'Pullback' : '' }));
  assert.equal(S.acc.restore({ symbol: 'EURUSD', closed }, { now: S.now }).error, undefined);
  sessions.autosave();
  const want = JSON.stringify(S.acc.serialise().closed);
  onChart(STORED);
  assert.equal(await sessions.restoreAutosave(), true);
  assert.equal(JSON.stringify(S.acc.serialise().closed), want);
  sessions.autosave();
  assert.equal(local.getItem(sessions.AUTOSAVE_KEY), JSON.stringify(sessions.snapshot()));
  assert.equal(JSON.stringify(JSON.parse(local.getItem(sessions.AUTOSAVE_KEY)).account.closed), want);
});

test('a blind run is stored as blind and opens blind again, before anything is drawn; a refused one does not stay blind', async () => {
  market();
  sessions._resetForTests();
  local.map.clear(); session.map.clear();
  S.blind = true;
  S.acc.market(1, 0.1);
  sessions.autosave();
  const stored = JSON.parse(local.getItem(sessions.AUTOSAVE_KEY));
  assert.equal(stored.blind, true);
  assert.equal(stored.now, S.now);
  assert.equal(sessions.snapshot().blind, undefined, 'a run saved by name keeps its record as it is');
  const cases = [
    { name: 'opened', answer: true, blind: true },
    { name: 'failed half way', answer: new Error('half'), blind: true },
    { name: 'refused', answer: false, blind: false },
    { name: 'overtaken', answer: 'dropped', blind: false },
  ];
  for (const c of cases) {
    S.blind = false; chart.blind = false;
    let seen = null;
    fill('sessions', { apply: async () => { seen = { page: S.blind, chart: chart.blind }; if (c.answer instanceof Error) throw c.answer; return c.answer; } });
    await sessions.restoreAutosave();
    assert.deepEqual(seen, { page: true, chart: true }, `${c.name}: blind while the run is put back`);
    assert.equal(S.blind, c.blind, c.name);
  }
  fill('sessions', { apply: applySnapshot });
  S.blind = false;
  sessions._resetForTests();
  sessions.autosave();
  assert.equal(JSON.parse(local.getItem(sessions.AUTOSAVE_KEY)).blind, undefined, 'out of blind mode the mark goes');
});

test('the account handed aside comes back; a save meanwhile keeps the held run, not the chart\'s', async () => {
  market();
  await clock.seek(T0 + 86400);
  S.acc.market(1, 0.1);
  const kept = sessions.keepSession();
  assert.deepEqual(Object.keys(kept), ['account', 'symbol', 'now', 'startedAt']);
  const held = sessions.withHeld({ symbol: 'EURUSD', tf: 'M15', now: 5, startedAt: 5, account: {}, drawings: [1], drawingsFromRun: true, indicators: [], prop: null }, kept);
  assert.equal(held.now, kept.now);
  assert.equal(held.account, kept.account);
  assert.deepEqual(held.drawings, [1], 'the same market keeps the chart\'s drawings');
  assert.equal(await putSessionBack(null), false);
  await clock.seek(T0 + 2 * 86400);
  assert.equal(S.acc.open.length, 0, 'the jump started the account over');
  assert.equal(await putSessionBack(kept), true);
  assert.equal(S.now, kept.now);
  assert.equal(S.acc.open.length, 1);
  assert.equal(await putSessionBack({ ...kept, account: { symbol: 'GBPUSD' } }), false, 'an account of another market is refused');
});

test('a saved run does not open over a shared challenge being played', async () => {
  const { openRun } = await import('../../web/sessions_window.js');
  fill('sessions_window', { lab: () => null, propui: () => null });
  const asked = [];
  const was = globalThis.fetch, acc = S.acc;
  globalThis.fetch = async (url) => { asked.push(String(url)); throw new TypeError('no server here'); };
  // no account: nothing to ask the person about before the run is fetched
  S.acc = null;
  try {
    S.challenge = { code: 'ABC123' };
    await openRun('Tuesday');
    assert.deepEqual(asked, [], 'nothing is asked of the server while the challenge holds the replay');
    S.challenge = null;
    await openRun('Tuesday');
    assert.ok(asked.length > 0, 'without a challenge the run is fetched');
  } finally {
    globalThis.fetch = was;
    S.challenge = null;
    S.acc = acc;
  }
});
