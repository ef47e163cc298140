// The share cards' data and the drawing's text rules, without a canvas: the month a journal card
// shows, green days and their runs, the analysis card's Kelly note and tag, the Persian figures,
// and a long text cut with its closing isolate kept.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setLanguage } from '../../web/i18n.js';
import * as C from '../../web/cardui.js';
import { fitWidth, faDigits, monthSize, palette, paragraph, halves, draw, drawJournal } from '../../web/storycard.js';

const day = (y, m, d, h = 12) => Date.UTC(y, m - 1, d, h) / 1000;
let ticket = 0;
const pos = (closeTime, profit, o = {}) => ({ symbol: 'EURUSD', side: 1, lots: 1, open: 100, close: 100, openTime: closeTime - 600, closeTime, profit, ticket: ++ticket, ...o });

test('the journal card shows the month with most traded days, the later one on a tie', () => {
  const cases = [
    ['one month', [pos(day(2024, 3, 4), 5), pos(day(2024, 3, 5), -5)], 'March 2024'],
    ['a tie goes to the later month', [pos(day(2024, 3, 4), 5), pos(day(2024, 4, 9), 5)], 'April 2024'],
    ['most days win over most trades', [pos(day(2024, 3, 4), 5), pos(day(2024, 3, 4, 13), 5), pos(day(2024, 3, 4, 14), 5), pos(day(2024, 5, 1), 1), pos(day(2024, 5, 2), 1)], 'May 2024'],
    ['no trades: the current month', [], 'December 2026'],
  ];
  for (const [name, trades, want] of cases) assert.equal(C.journalCardData(trades, {}, Date.UTC(2026, 11, 27)).month, want, name);
});

test('green days: a day at exactly 0 is green and unsigned; runs skip untraded days', () => {
  const trades = [pos(day(2024, 3, 1), 10), pos(day(2024, 3, 4), 0), pos(day(2024, 3, 8), 20), pos(day(2024, 3, 9), -40), pos(day(2024, 3, 10), 5)];
  const d = C.journalCardData(trades, {});
  assert.equal(d.cal.startDow, 5, 'the 1st of March 2024 was a Friday');
  assert.equal(d.cal.days.length, 31);
  const at = (n) => d.cal.days[n - 1];
  assert.deepEqual([at(4).value, at(4).said], [0, '0']);
  assert.deepEqual([at(1).said, at(9).said, at(2).value], ['+10', '\u221240', null]);
  assert.equal(at(9).deep, 1);
  assert.equal(at(8).deep, 0.5);
  assert.equal(d.say, '3 green days in a row, at the best of it');
  assert.equal(d.figures[1].value, '5');
  assert.equal(d.figures[1].sub, '4 of them green');
  assert.equal(d.monthNet, '\u22125.00');
  assert.equal(d.monthUp, false);
  assert.deepEqual(d.chips, ['Every trade']);
  assert.deepEqual(C.journalCardData(trades, { symbol: 'EURUSD', tag: 'Breakout', result: 'loss', text: ' late ' }).chips, ['EURUSD', '\u2068Breakout\u2069', 'Losses only', '“late”']);
  const one = C.journalCardData([pos(day(2024, 3, 1), 10), pos(day(2024, 3, 2), -10)], {});
  assert.equal(one.say, '1 of 2 days ended green');
});

test('a card of one trade says its counts in the singular, in English; the Persian keeps its words', () => {
  const one = [pos(day(2024, 3, 4), 5, { risk: 5 })];
  const j = C.journalCardData(one, {});
  assert.deepEqual([j.when, j.figures[0].sub, j.say], ['1 trade', 'over 1 trade', '1 of 1 day ended green']);
  const a = C.cardData(one);
  assert.deepEqual([a.when, a.eyebrow, a.dials[0].note, a.dials[2].note], ['1 trade', 'what this one trade says', 'over 1 trade', '0 trades under water']);
  const two = C.journalCardData([...one, pos(day(2024, 3, 6), -5)], {});
  assert.deepEqual([two.when, two.figures[0].sub], ['2 trades', 'over 2 trades']);
  setLanguage('fa');
  try {
    const fa = C.journalCardData(one, {});
    assert.equal(fa.figures[0].sub, 'در یک معامله');
    assert.equal(fa.say, 'یک روز از یک روز سبز تموم شد');
  } finally { setLanguage('en'); }
});

test('the analysis card: Kelly said at 20 trades, the tag in the head line, no markup left', () => {
  const trades = Array.from({ length: 20 }, (_, i) => pos(day(2024, 3, 1 + i), i % 3 ? 30 : -20, { risk: 20, tag: i % 2 ? 'Breakout' : '' }));
  const d = C.cardData(trades, { tag: 'Breakout' });
  assert.equal(d.when, '20 trades · \u2068Breakout\u2069');
  assert.match(d.dials[3].note, /^Kelly \u2066\d+\.\d%\u2069$/);
  assert.equal(d.dials.length, 4);
  assert.equal(d.chips.length, 2);
  for (const text of [d.head, d.body, ...d.chips, d.shapeSay]) assert.ok(!/[<>]/.test(text), text);
  assert.equal(d.curve.length, 21);
  assert.equal(d.symbol, 'EURUSD');
  assert.equal(C.cardData([...trades, pos(day(2024, 5, 1), 5, { symbol: 'GBPUSD' })]).symbol, '2 instruments');
  setLanguage('fa');
  try {
    const fa = C.cardData(trades);
    assert.match(fa.dials[1].value, /^\u2066[۰-۹]+\u066a\u2069$/, 'the Persian per cent sign, as the page writes it');
    assert.match(fa.dials[2].value, /^\u2066[۰-۹]+\.[۰-۹]\u066a\u2069$/);
    assert.match(fa.dials[3].note, /\u2066[۰-۹]+\.[۰-۹]\u066a\u2069/);
  } finally { setLanguage('en'); }
});

test('text rules of the drawing', () => {
  const measure = (s) => s.replace(/[\u2066-\u2069]/g, '').length * 10;
  assert.equal(fitWidth(measure, 'short', 100), 'short');
  const cut = fitWidth(measure, '12 trades · \u2068a very long tag indeed\u2069', 120);
  assert.ok(cut.endsWith('…\u2069') && measure(cut) <= 120, cut);
  assert.equal(faDigits('12.5%'), '۱۲.۵%');
  assert.deepEqual(monthSize(31, 5), { cell: 828 / 7, cellH: Math.round(828 / 7 * 1.28), rows: 6, height: 52 + 6 * Math.round(828 / 7 * 1.28) + 50 });
  const ctx = { measureText: (s) => ({ width: s.length * 10 }) };
  const lines = [];
  const last = paragraph(ctx, 'one two three four', 0, 100, 105, { size: 10, lead: 2, draw: (l, x, y) => lines.push([l, y]) });
  assert.deepEqual(lines, [['one two', 100], ['three four', 120]]);
  assert.equal(last, 120);
  assert.equal(paragraph(ctx, 'averyveryverylongword x', 0, 0, 50, { size: 10, dry: true }), 14);
  // two lines split at the blank that leaves the wider narrowest, never inside an isolate
  const len = (x) => x.replace(/[\u2066-\u2069]/g, '').length;
  assert.deepEqual(halves('over a hundred and twenty trades', len), ['over a hundred', 'and twenty trades']);
  assert.deepEqual(halves('in \u2066a b c d e f\u2069 days', len), ['in \u2066a b c d e f\u2069', 'days']);
  assert.equal(halves('\u2066one two\u2069', len), null);
  const pal = palette((k) => ({ up: ' #112233 ', down: 'red', line: '#000000' }[k] || ''));
  assert.deepEqual([pal.up, pal.down, pal.soft, pal.bg], ['#112233', '#f1866b', '#00000066', '#0c0d0f']);
});

// A canvas that records what is filled and written, with the colour of each.
function recording() {
  const calls = [];
  const state = {};
  const ctx = new Proxy(state, {
    get(target, k) {
      if (k in target) return target[k];
      if (k === 'measureText') return (text) => ({ width: String(text).length * 12 });
      if (k === 'fill') return () => calls.push({ fill: target.fillStyle });
      if (k === 'fillText') return (text) => calls.push({ text: String(text), colour: target.fillStyle });
      if (k === 'createLinearGradient') return () => ({ addColorStop() {} });
      return () => {};
    },
    set(target, k, v) { target[k] = v; return true; },
  });
  return { calls, canvas: { getContext: () => ctx, toDataURL: () => '' } };
}

test('the Persian cards take signs and colours from the figures: a losing day is red, and R keeps its place', async () => {
  const pal = palette(() => '');
  const trades = [pos(day(2024, 3, 1), 10), pos(day(2024, 3, 4), 25), pos(day(2024, 3, 9), -40), pos(day(2024, 3, 10), -0.2), pos(day(2024, 3, 12), -3000)];
  for (const lang of ['en', 'fa']) {
    setLanguage(lang);
    let d;
    try { d = C.journalCardData(trades, {}); } finally { setLanguage('en'); }
    const { calls, canvas } = recording();
    await drawJournal(canvas, d, lang === 'fa');
    const cells = calls.filter((c) => c.fill && c.fill.length === 9);
    assert.equal(cells.filter((c) => c.fill.startsWith(pal.down)).length, 3, lang + ': the three losing days');
    assert.equal(cells.filter((c) => c.fill.startsWith(pal.up)).length, 2, lang + ': the two winning days');
  }
  const losers = Array.from({ length: 6 }, (_, i) => pos(day(2024, 3, 1 + i), i % 3 ? -30 : 10, { open: 100, close: i % 3 ? 70 : 110, risk: 10 }));
  setLanguage('fa');
  let d;
  try { d = C.cardData(losers); } finally { setLanguage('en'); }
  const { calls, canvas } = recording();
  await draw(canvas, d, true);
  const chip = calls.find((c) => c.text && c.text.startsWith('امید ریاضی'));
  assert.ok(chip, JSON.stringify(calls.filter((c) => c.text)));
  // the minus, the number and the R in one left-to-right run, so it reads "-۱.۶۷R", never "R-۱.۶۷"
  // (drawn as an embedding: the native window's canvas ignores isolates)
  assert.match(chip.text, /\u202a\u202a-[۰-۹]+\.[۰-۹]{2}\u202cR\u202c/);
});

test('a card writes a count of thousands grouped, as it writes money, in both languages', () => {
  const many = Array.from({ length: 1204 }, (_, i) => pos(day(2024, 3, 1 + (i % 28), 1 + (i % 20)), i % 3 ? 5 : -4));
  const cases = [
    { lang: 'en', count: '1,204', days: '28' },
    { lang: 'fa', count: '\u2066۱,۲۰۴\u2069', days: '\u2066۲۸\u2069' },
  ];
  for (const c of cases) {
    setLanguage(c.lang);
    try {
      const j = C.journalCardData(many, {});
      assert.ok(j.when.startsWith(c.count + ' '), `${c.lang}: ${j.when}`);
      assert.equal(j.figures[1].value, c.days, c.lang);
      const a = C.cardData(many).when;
      assert.ok(a.startsWith(c.count + ' '), `${c.lang}, the analysis card: ${a}`);
    } finally { setLanguage('en'); }
  }
});

// A canvas that measures text by its font's size (half an em a letter, the isolate marks taking
// none) and keeps every rounded box it fills, so that each text can be held against its box.
function measuring() {
  const boxes = [], texts = [];
  let path = null;
  const size = (font) => Number(/(\d+(?:\.\d+)?)px/.exec(font)[1]);
  const wide = (font, s) => String(s).replace(/[\u2066-\u2069]/g, '').length * size(font) * 0.5;
  const state = { font: '10px sans-serif', textAlign: 'left' };
  const ctx = new Proxy(state, {
    get(target, k) {
      if (k in target) return target[k];
      if (k === 'measureText') return (s) => ({ width: wide(target.font, s) });
      if (k === 'beginPath') return () => { path = { points: [], round: true }; };
      if (k === 'moveTo' || k === 'arcTo') return (x, y, x2, y2) => { if (path) path.points.push([x, y], ...(k === 'arcTo' ? [[x2, y2]] : [])); };
      if (k === 'lineTo' || k === 'arc') return () => { if (path) path.round = false; };
      if (k === 'fill') return () => {
        if (!path || !path.round || path.points.length < 5) return;
        const xs = path.points.map((p) => p[0]), ys = path.points.map((p) => p[1]);
        boxes.push({ x0: Math.min(...xs), x1: Math.max(...xs), y0: Math.min(...ys), y1: Math.max(...ys) });
      };
      if (k === 'fillText') return (s, x, y) => {
        const w = wide(target.font, s), a = target.textAlign;
        const x0 = a === 'center' ? x - w / 2 : a === 'right' ? x - w : x;
        texts.push({ text: String(s), x, y, x0, x1: x0 + w, top: y - size(target.font) * 0.75, bottom: y + size(target.font) * 0.25 });
      };
      if (k === 'createLinearGradient') return () => ({ addColorStop() {} });
      return () => {};
    },
    set(target, k, v) { target[k] = v; return true; },
  });
  return { boxes, texts, canvas: { getContext: () => ctx, toDataURL: () => '' } };
}

// Each text against the smallest box holding its anchor, or the page's margins when none does.
function outOfBox({ boxes, texts }) {
  const out = [];
  for (const s of texts) {
    const holding = boxes.filter((b) => s.x >= b.x0 && s.x <= b.x1 && s.y >= b.y0 && s.y <= b.y1);
    const b = holding.sort((p, q) => (p.x1 - p.x0) * (p.y1 - p.y0) - (q.x1 - q.x0) * (q.y1 - q.y0))[0] || { x0: 55, x1: 1025, y0: 0, y1: 1920 };
    if (s.x0 < b.x0 - 0.5 || s.x1 > b.x1 + 0.5 || s.top < b.y0 || s.bottom > b.y1) out.push(`${JSON.stringify(s.text)} spans ${s.x0.toFixed(0)}..${s.x1.toFixed(0)} in ${b.x0.toFixed(0)}..${b.x1.toFixed(0)}`);
  }
  return out;
}

test('at the longest counts every text of both cards stays in its box, in both languages, and keeps its words', async () => {
  // 199,998 trades, one a minute over one month: Persian counts in words run longest
  const base = day(2024, 3, 1, 0);
  const many = Array.from({ length: 199998 }, (_, i) => pos(base + Math.floor(i * 13.3), i % 7 ? -3.1 : 12.4, { risk: 5 }));
  for (const lang of ['en', 'fa']) {
    setLanguage(lang);
    let journal, analysis;
    try { journal = C.journalCardData(many, { tag: 'a rather long tag for a chip', text: 'and a long search' }); analysis = C.cardData(many.slice(0, 20000)); } finally { setLanguage('en'); }
    analysis.dials = analysis.dials.map((d) => ({ ...d, note: journal.figures[0].sub }));
    for (const [name, d, drawn] of [['journal', journal, drawJournal], ['analysis', analysis, draw]]) {
      const seen = measuring();
      await drawn(seen.canvas, d, lang === 'fa');
      assert.deepEqual(outOfBox(seen), [], `${lang}, the ${name} card`);
      // wrapped or shrunk, the sentences say every word they said
      const bare = (s) => s.replace(/[\u2066-\u2069\u202a-\u202e]/g, '');
      const said = bare(seen.texts.map((s) => s.text).join(' '));
      for (const f of d.figures || d.dials) assert.ok(said.includes(bare(f.sub ? f.sub.split(' ').slice(-3).join(' ') : f.note.split(' ').slice(-3).join(' '))), `${lang}, ${name}: ${said}`);
    }
    if (lang === 'fa') assert.ok(journal.figures[0].sub.includes('صد و نود و نه هزار و نهصد و نود و هشت'), journal.figures[0].sub);
  }
});

test('the journal card made from the rows and their summary is the card made from their positions, to the last digit', async () => {
  const J = await import('../../web/journal.js');
  const run = (steps) => { let s; while (!(s = steps.next()).done); return s.value; };
  const t0 = day(2024, 3, 1, 0);
  const rows = [];
  // positions closed in parts whose rows interleave with others', the same ticket in two sessions,
  // a ticket written as text, rows with no ticket (two of them the same row), profits that add
  // differently in another order
  for (let i = 0; i < 3000; i++) {
    const at = t0 + i * 97;
    const profit = [0.1, 0.2, 0.3, -0.7, 1e-9, 123.456][i % 6];
    if (i % 11 === 0) rows.push({ symbol: 'EURUSD', ticket: 9, session: 'a', openTime: t0, closeTime: at, profit, comment: 'partial' });
    else if (i % 13 === 0) rows.push({ symbol: 'GBPUSD', ticket: 9, session: 'b', openTime: t0, closeTime: at, profit });
    else if (i % 17 === 0) rows.push({ symbol: 'EURUSD', ticket: String(i % 34 ? 5 : 7), session: 'a', openTime: t0 + 5, closeTime: at, profit });
    else if (i % 19 === 0) rows.push({ symbol: 'EURUSD', ticket: 7, session: 'a', openTime: t0 + 5, closeTime: at, profit });
    else if (i % 23 === 0) { const r = { symbol: 'XAUUSD', openTime: at - 60, closeTime: at, open: 1, close: 2, lots: 1, side: 1, profit }; rows.push(r, { ...r }); }
    else rows.push({ symbol: 'EURUSD', ticket: 100 + i, session: 'a', openTime: at - 60, closeTime: at, profit });
  }
  const ps = J.positions(rows);
  const want = C.journalFacts(ps);
  const got = run(C.journalFactSteps(rows, ps.length, want.sum));
  assert.equal(got.n, want.n);
  assert.deepEqual(got.symbols.sort(), want.symbols.sort());
  assert.deepEqual([...got.byDay], [...want.byDay]);
  for (const lang of ['en', 'fa']) {
    setLanguage(lang);
    try { assert.deepEqual(C.journalCardData(got, {}), C.journalCardData(ps, {}), lang); } finally { setLanguage('en'); }
  }
});
