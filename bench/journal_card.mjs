// The journal's share card over a large journal, in Chromium: 200000 closed rows kept in ten saved
// runs, "Every session" drawn, then "Picture to share" pressed (the card in the page's language) and
// the other language's button pressed, each to the preview on screen; on an English page, then on a
// Persian one. Timed for the
// base program (BASE_BIN, by default this checkout's own build/release/pelorin, serving its own page) and for
// ours (PELORIN_BIN): the time to the preview and every page task over 50 ms in between, seen by a
// long-task observer (goal: none over 100 ms). The texts each card draws are recorded off the
// canvas and checked equal on both (as one text: a line wrapped to fit its box says the same words)
// before a ratio is printed. Medians of ROUNDS, the sides
// alternated. Run:
//   PELORIN_BIN=build/release/pelorin node bench/journal_card.mjs
import { median, openedPage, sides, startSides, endSides } from './two_sides.mjs';
import { oneClosed } from '../tests/e2e/page_account.mjs';

const ROUNDS = Number(process.env.CARD_ROUNDS) || 3;
const RUNS = 10, PER_RUN = 20000;

// every text a canvas writes, in order, so the two sides' cards can be compared
const opened = (prog) => openedPage(prog, {
  init: () => {
    const put = CanvasRenderingContext2D.prototype.fillText;
    window.__written = [];
    CanvasRenderingContext2D.prototype.fillText = function (text, ...rest) { window.__written.push(String(text)); return put.call(this, text, ...rest); };
  },
});

async function saveRuns(page) {
  const base = await page.evaluate(oneClosed);
  await page.evaluate(async ({ RUNS, PER_RUN, base: { saved, one } }) => {
    const { S } = window.APP;
    const { api } = await import('./data.js');
    for (let r = 0; r < RUNS; r++) {
      // a day of trades every 1440 rows, a partial close every 50th
      const closed = Array.from({ length: PER_RUN }, (_, i) => ({ ...one, ticket: 1 + r * PER_RUN + i - (i % 50 === 1 ? 1 : 0), comment: i % 50 === 0 ? 'partial' : one.comment, openTime: one.openTime - 60 * (PER_RUN - i) - (i % 50 === 1 ? 60 : 0), closeTime: one.closeTime - 60 * (PER_RUN - i), profit: ((i * 7919) % 200 - 97) / 10, tag: ['Breakout', 'Pullback', ''][i % 3] }));
      await api.saveSession('bench run ' + r, { account: { ...saved, closed }, symbol: S.inst.symbol, now: S.now, startedAt: S.startedAt });
    }
  }, { RUNS, PER_RUN, base });
}

// "Every session" drawn, then the card: the press on "Picture to share" and on "فارسی", each to
// its preview. Answers per card its time, the long tasks and the texts drawn.
async function cardRound(pageLang) {
  const other = pageLang === 'fa' ? 'en' : 'fa';
  const journalui = await import('./journalui.js');
  const cardui = await import('./cardui.js');
  await journalui.openJournal();
  const scope = document.getElementById('jrScope');
  scope.value = 'all';
  scope.dispatchEvent(new Event('change', { bubbles: true }));
  await new Promise((resolve) => {
    const look = () => (window.APP.S.journal && window.APP.S.journal.length > 100000 && document.querySelector('#journal .jrtable tbody tr') ? resolve() : setTimeout(look, 5));
    look();
  });
  await new Promise((r) => setTimeout(r, 300));
  const shown = (lang, was) => new Promise((resolve) => {
    const look = () => {
      const img = document.getElementById('cardPreview');
      return cardui.CARD.lang === lang && cardui.CARD.url && cardui.CARD.url !== was && img && img.src === cardui.CARD.url && img.complete && img.naturalWidth === 1080 ? resolve() : setTimeout(look, 2);
    };
    look();
  });
  const one = async (press, lang) => {
    const long = [];
    const seen = new PerformanceObserver((list) => { for (const e of list.getEntries()) long.push(e.duration); });
    seen.observe({ type: 'longtask', buffered: false });
    window.__written = [];
    const was = cardui.CARD.url;
    const t0 = performance.now();
    press();
    await shown(lang, was);
    const ms = performance.now() - t0;
    await new Promise((r) => setTimeout(r, 200));
    seen.takeRecords().forEach((e) => long.push(e.duration));
    seen.disconnect();
    return { ms, long, texts: window.__written.slice() };
  };
  const rows = window.APP.S.journal.length;
  // the menu opened first, a press of its own
  document.getElementById('jrMore').click();
  await new Promise((r) => setTimeout(r, 200));
  const first = await one(() => document.querySelector('#jrMenu [data-act="card"]').click(), pageLang);
  const second = await one(() => document.querySelector(`#cardBody [data-cardlang="${other}"]`).click(), other);
  document.querySelector('#cardMake .x')?.click();
  scope.value = 'now';
  scope.dispatchEvent(new Event('change', { bubbles: true }));
  await new Promise((r) => setTimeout(r, 200));
  document.querySelector('#journal .x')?.click();
  return { [pageLang]: first, [other]: second, rows };
}

// The figures of the rounds on a page in PAGELANG, once both sides' cards are seen to say the same.
function report(pageLang) {
  const [before, after] = sides;
  const name = { en: 'English', fa: 'Persian' }, other = pageLang === 'fa' ? 'en' : 'fa';
  for (const lang of ['en', 'fa']) {
    const said = (r) => r[lang].texts.join(' ').replace(/\s+/g, ' ');
    const want = said(before.rounds[0]);
    for (const s of sides) for (const r of s.rounds) {
      if (said(r) !== want) throw new Error(`${s.name}: the ${lang} card's texts differ: ${said(r)} against ${want}`);
    }
  }
  console.log(`${name[pageLang]} page, journal of ${before.rounds[0].rows} rows in ${RUNS} saved runs; each card draws the same texts on both`);
  const presses = [[pageLang, `the press on "Picture to share" to the ${name[pageLang]} card`], [other, `the press on "${other === 'fa' ? 'فارسی' : 'English'}" to the ${name[other]} card`]];
  for (const [lang, press] of presses) {
    const what = `${name[pageLang]} page, ${press}`;
    const b = median(before.rounds.map((r) => r[lang].ms)), a = median(after.rounds.map((r) => r[lang].ms));
    console.log(`journal card, ${what}: base ${b.toFixed(1)} ms, ours ${a.toFixed(1)} ms, ratio ${(a / b).toFixed(3)}x (median of ${ROUNDS})`);
    for (const s of sides) {
      const all = s.rounds.flatMap((r) => r[lang].long);
      const over = all.filter((d) => d > 100).length;
      console.log(`journal card, ${what}, page tasks over 50 ms, ${s.name}: ${(all.length / ROUNDS).toFixed(1)} a press, the longest ${(all.length ? Math.max(...all) : 0).toFixed(0)} ms, over 100 ms: ${over} in all (goal none${over ? ': a miss' : ''})`);
    }
  }
}

try {
  await startSides(opened, async (s) => { await saveRuns(s.page); s.rounds = []; });
  for (const pageLang of ['en', 'fa']) {
    if (pageLang === 'fa') {
      for (const s of sides) {
        await fetch(s.prog.base + '/api/config', { method: 'POST', headers: { 'X-Pelorin-Key': s.prog.key, 'Content-Type': 'application/json' }, body: JSON.stringify({ language: 'fa' }) });
        await s.page.context().close();
        s.page = await opened(s.prog);
        s.rounds = [];
      }
    }
    for (let k = 0; k < ROUNDS; k++) for (const s of sides) s.rounds.push(await s.page.evaluate(cardRound, pageLang));
    report(pageLang);
  }
} finally {
  await endSides();
}
