// The rows and figures of "Every session" as the journal's worker makes them, against the page's
// own way of making them (the merge and keys as the page made them before the worker did, the
// positions, summary, curve, tallies and listed count as the window makes them from whole rows).
import test from 'node:test';
import assert from 'node:assert/strict';
import * as J from '../../web/journal.js';
import { S } from '../../web/state.js';

let handler = null;
const posted = [];
let answerText = '';
globalThis.self = { addEventListener: (type, f) => { if (type === 'message') handler = f; }, postMessage: (m) => posted.push(structuredClone(m)), location: { href: 'http://127.0.0.1/' } };
globalThis.fetch = async () => new Response(answerText, { status: 200 });
await import('../../web/journal-worker.js');
const JU = await import('../../web/journalui.js');

// ---- the page's merge and keys, as they were
const part = (v) => (v == null ? '' : String(v));
const dollar = (c) => { const u = String(c || '').toUpperCase(); return u === 'USDT' || u === 'USDC' || u === '' ? 'USD' : u; };
const sameKey = (r) => part(r.symbol) + '|' + part(r.openTime) + '|' + part(r.closeTime) + '|' + part(r.open) + '|' + part(r.lots) + '|' + J.tradeSide(r) + '|' + part(r.ticket) + '|' + part(r.run);
const positionOfRow = (r) => part(r.symbol) + '|' + part(r.run) + '|' + part(r.ticket) + '|' + part(r.openTime);
function mergedBefore(saved, mine, unit) {
  const own = new Set(mine.map(sameKey));
  let other = 0;
  const rows = [];
  for (const r of saved) {
    if (dollar(r.currency) !== dollar(unit)) { other++; continue; }
    if (own.has(sameKey(r))) continue;
    rows.push(r);
  }
  const counts = new Map(), order = new Map();
  for (const r of rows) {
    if (!r.run) continue;
    const k = positionOfRow(r) + '|' + (r.session || '');
    counts.set(k, (counts.get(k) || 0) + 1);
    if (!order.has(r.session || '')) order.set(r.session || '', order.size);
  }
  const home = new Map();
  for (const [k, n] of counts) {
    const cut = k.lastIndexOf('|');
    const pos = k.slice(0, cut), session = k.slice(cut + 1);
    const h = home.get(pos);
    if (!h || n > h.n || (n === h.n && order.get(session) < order.get(h.session))) home.set(pos, { n, session });
  }
  const kept = rows.filter((r) => !r.run || home.get(positionOfRow(r)).session === (r.session || ''));
  return { rows: J.sortedBy(kept.concat(mine), (r) => Number(r.closeTime) || 0), other };
}
function keysBefore(rows) {
  const seen = new Map(), parts = new Map();
  return rows.map((r) => {
    let p = 0;
    if (r.comment === 'partial') {
      const k = [r.session, r.run, r.symbol, r.ticket, r.openTime, r.closeTime].map(part).join(':');
      p = parts.get(k) || 0;
      parts.set(k, p + 1);
    }
    const base = [r.openTime, r.symbol, r.ticket, r.closeTime, r.session, r.run, r.side, r.lots].map(part).join(':');
    const n = (seen.get(base) || 0) + 1;
    seen.set(base, n);
    return [n === 1 ? base : `${base}#${n}`, p];
  });
}
function listedBefore(shown, ps, most) {
  const listedRows = new Set(shown.slice(-most));
  let listed = 0;
  for (let j = ps.length - 1; j >= 0; j--) {
    const own = J.rowsOf(ps[j]);
    if (!listedRows.has(own[own.length - 1])) break;
    if (own.every((r) => listedRows.has(r))) listed++;
  }
  return listed;
}

// ---- a journal with what makes the merge and the figures hard
let seed = 11;
const draw = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
const row = (o) => ({ symbol: 'EURUSD', side: 1, lots: 1, open: 100, close: 110, mae: 4, mfe: 9, ...o });
function journal() {
  const saved = [];
  for (let i = 0; i < 1500; i++) {
    const session = ['A', 'B', 'C'][draw(3)];
    const parts = draw(4) === 0 ? 3 : 1;
    const openTime = 1000 + i * 60, ticket = i + 1;
    for (let k = 0; k < parts; k++) {
      const r = row({
        ticket, openTime, closeTime: openTime + 30 + (k === parts - 1 ? 5000 * draw(3) : k), session, run: draw(5) ? 'run' + draw(3) : '',
        symbol: ['EURUSD', 'GBPUSD', 'XAUUSD'][draw(3)], side: draw(2) ? 1 : -1, lots: parts > 1 ? 0.5 : 1,
        profit: (draw(400) - 190) / 10, risk: draw(3) ? 0 : 5 + draw(20), tag: ['Breakout', 'Pullback', '', undefined][draw(4)],
        note: draw(7) ? '' : 'late entry', currency: ['USD', 'usdt', '', 'BTC'][draw(9) % 4 === 3 && draw(3) === 0 ? 3 : draw(3)],
        comment: k < parts - 1 ? 'partial' : '',
      });
      if (draw(4)) r.startBalance = { A: 5000, B: 8000, C: 12000 }[session];
      if (draw(30) === 0) delete r.ticket;
      saved.push(r);
    }
  }
  // a run saved under two names: its rows again, under another session, some positions whole
  for (const r of saved.slice(0, 400)) if (r.run === 'run1' && draw(2)) saved.push({ ...r, session: r.session === 'A' ? 'B' : 'A' });
  const mine = [{ ...saved[5], session: 'this one', currency: undefined }, row({ ticket: 99999, openTime: 500, closeTime: 999999, profit: 3, session: 'this one', startBalance: 7000 })];
  return { saved, mine };
}

async function asked(message) {
  posted.length = 0;
  await handler({ data: message });
  return posted;
}

test('the worker\'s rows, keys and first draw equal the page\'s own', async () => {
  const { saved, mine } = journal();
  answerText = JSON.stringify({ trades: saved, sessions: 3, unreadable: 1, left: 0 });
  const before = mergedBefore(JSON.parse(answerText).trades, mine, 'USD');
  const cases = [
    { name: 'no filter', filter: {}, live: 10000 },
    { name: 'a symbol', filter: { symbol: 'GBPUSD' }, live: 10000 },
    { name: 'wins', filter: { result: 'win' }, live: undefined },
    { name: 'losses of a tag', filter: { result: 'loss', tag: 'Breakout' }, live: 6000 },
    { name: 'words', filter: { text: '  LATE ' }, live: 10000 },
    { name: 'a symbol and a tag no row has', filter: { symbol: 'NOPE', tag: 'Gone', result: 'all' }, live: 10000 },
  ];
  for (const c of cases) {
    const msgs = await asked({ op: 'scope', id: 1, mine, unit: 'USD', draw: { filter: c.filter, live: c.live, most: 20 } });
    const done = msgs.at(-1).done;
    assert.ok(done, c.name);
    const rows = [], keys = [];
    for (const m of msgs.slice(0, -1)) { rows.push(...JSON.parse(m.rows)); m.keys.forEach((k, i) => keys.push([k, m.parts[i]])); }
    assert.deepEqual(rows, JSON.parse(JSON.stringify(before.rows)), `${c.name}: the rows`);
    assert.deepEqual([done.other, done.sessions, done.unreadable], [before.other, 3, 1], c.name);
    assert.deepEqual(keys, keysBefore(before.rows), `${c.name}: the keys`);
    // the page's figures over the same rows
    S.jrFilter = { symbol: '', result: 'all', tag: '', text: '', ...c.filter };
    if (S.jrFilter.symbol && !rows.some((r) => r.symbol === S.jrFilter.symbol)) S.jrFilter.symbol = '';
    if (S.jrFilter.tag && !rows.some((r) => (r.tag || '') === S.jrFilter.tag)) S.jrFilter.tag = '';
    const shown = JU.applyJrFilter(rows);
    const ps = J.positions(shown);
    const v = done.view;
    assert.deepEqual(v.filter, S.jrFilter, `${c.name}: the filter`);
    assert.deepEqual(v.sum, J.summarise(ps, J.startOf(ps, c.live)), `${c.name}: the summary`);
    assert.deepEqual([v.shown, v.trades, v.listed], [shown.length, ps.length, listedBefore(shown, ps, 20)], `${c.name}: the counts`);
    assert.equal(v.curve.line, JU.curveLine(shown).join(' '), `${c.name}: the curve`);
    const tally = (k) => { const m = new Map(); for (const r of rows) J.countIn(m, r[k]); return m; };
    assert.deepEqual([v.tally.symbols, v.tally.tags], [tally('symbol'), tally('tag')], `${c.name}: the tallies`);
  }
  assert.ok(before.rows.some((r) => r.comment === 'partial') && before.other > 0, 'the journal has parts of positions and other money');
  S.jrFilter = null;
});

test('a failed journal answers its status and body', async () => {
  const was = globalThis.fetch;
  globalThis.fetch = async () => new Response('no runs folder', { status: 503 });
  const msgs = await asked({ op: 'scope', id: 4, mine: [], unit: 'USD' });
  globalThis.fetch = was;
  assert.deepEqual(msgs, [{ id: 4, error: '503 no runs folder', status: 503, body: 'no runs folder' }]);
});

test('told busy, the worker says so and asks again after the wait named; told busy at every try, it answers the busy status', async () => {
  const was = globalThis.fetch;
  const sentence = 'The program is busy sending other large answers. Try again in a moment.';
  const busy = () => new Response(JSON.stringify({ error: sentence }), { status: 503, headers: { 'Retry-After': '0' } });
  let asks = 0;
  globalThis.fetch = async () => (++asks <= 2 ? busy() : new Response(JSON.stringify({ trades: [row({ ticket: 1, openTime: 5, closeTime: 9, profit: 1, session: 'A' })], sessions: 1, unreadable: 0 }), { status: 200 }));
  let msgs = await asked({ op: 'scope', id: 5, mine: [], unit: 'USD' });
  assert.equal(asks, 3);
  assert.deepEqual(msgs.slice(0, 2), [{ id: 5, busy: sentence, wait: 250 }, { id: 5, busy: sentence, wait: 250 }]);
  assert.equal(JSON.parse(msgs[2].rows).length, 1);
  assert.equal(msgs.at(-1).done.sessions, 1);
  // a 503 that is not the program's busy answer is a failure at once
  asks = 0;
  globalThis.fetch = async () => { asks++; return new Response('no', { status: 503 }); };
  msgs = await asked({ op: 'scope', id: 6, mine: [], unit: 'USD' });
  assert.deepEqual([asks, msgs.length, msgs[0].status], [1, 1, 503]);
  const { BUSY_TRIES } = await import('../../web/data.js');
  asks = 0;
  globalThis.fetch = async () => { asks++; return busy(); };
  msgs = await asked({ op: 'scope', id: 7, mine: [], unit: 'USD' });
  globalThis.fetch = was;
  assert.equal(asks, BUSY_TRIES);
  assert.equal(msgs.filter((m) => m.busy).length, BUSY_TRIES - 1);
  assert.deepEqual([msgs.at(-1).status, JSON.parse(msgs.at(-1).body).error], [503, sentence]);
});

// The tags, insights, calendar and day-note figures, read off the rows, against the window's way of
// making them from the positions of the filtered rows.
test('the tags, insights, calendar days and trade days equal those made from the positions', async () => {
  const { stampDate } = await import('../../web/fmt.js');
  const Scope = await import('../../web/journal_scope.js');
  const { saved, mine } = journal();
  const rows = mergedBefore(saved, mine, 'USD').rows.map((r, i) => {
    // close times the calendar must place as the page does: text, a fraction, before 1970, none
    const c = { ...r };
    if (i % 97 === 0) c.closeTime = String(c.closeTime);
    if (i % 89 === 0) c.closeTime += 0.5;
    if (i % 113 === 0) c.closeTime = -86400 * 3 - 7;
    if (i % 131 === 0) c.closeTime = null;
    if (i % 71 === 0) c.tag = 0;
    return c;
  });
  const pkeys = Scope.run(Scope.positionKeySteps(rows));
  const ids = Scope.run(Scope.positionIdSteps(pkeys));
  assert.equal(ids.count, new Set(pkeys).size);
  for (const filter of [{}, { result: 'win' }, { result: 'loss', tag: 'Breakout' }, { symbol: 'XAUUSD' }, { text: 'late' }]) {
    const f = Scope.filterOver(rows, filter);
    const shown = Scope.filtered(rows, f);
    const made = Scope.run(Scope.filteredSteps(rows, f, pkeys));
    assert.deepEqual(made.shown, shown, 'the filtered rows');
    assert.deepEqual(Scope.run(Scope.filteredSteps(rows, f, pkeys, ids)), made, 'the filtered rows, by positions numbered');
    assert.deepEqual(made.keys, shown.map(J.positionKey), 'their position keys');
    const ps = J.positions(shown);
    const groups = J.groupBy(ps.filter((p) => String(p.tag || '') !== ''), 'tag').map((g) => ({ name: g.name, trades: g.trades, wins: g.wins, net: g.net }));
    const held = (list) => list.map((p) => Math.max(0, Number(p.closeTime) - Number(p.openTime) || 0));
    const sum = (xs) => xs.reduce((a, b) => a + b, 0);
    const wins = held(ps.filter((p) => Number(p.profit) > 0)), losses = held(ps.filter((p) => Number(p.profit) < 0));
    for (const keys of [null, made.keys]) {
      const tags = Scope.run(Scope.tagSteps(shown, keys));
      assert.deepEqual(tags.groups, groups, `${JSON.stringify(filter)}: the tag groups`);
      assert.deepEqual([tags.wins, tags.losses, tags.winHeld, tags.lossHeld], [wins.length, losses.length, sum(wins), sum(losses)], `${JSON.stringify(filter)}: the holding times`);
    }
    const days = new Map();
    for (const r of shown) {
      const at = Number(r.closeTime) || 0;
      if (!at) continue;
      days.set(stampDate(at), (days.get(stampDate(at)) || 0) + (Number(r.profit) || 0));
    }
    assert.deepEqual(Scope.run(Scope.daySteps(shown, stampDate)), days, `${JSON.stringify(filter)}: the calendar's days`);
  }
  const tradeDays = [...new Set(rows.filter((r) => Number(r.closeTime) > 0).map((r) => stampDate(Number(r.closeTime))))].sort();
  assert.deepEqual(Scope.run(Scope.tradeDaySteps(rows, stampDate)), tradeDays, 'the days of the day note');
  assert.ok(Scope.run(Scope.tagSteps(rows)).groups.length >= 2);
});
