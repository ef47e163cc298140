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
