// The analysis window's cards as markup: the heat card's place with an open trade, breakdowns cut
// to the best and worst fifteen (months never), a lone group left out, a record without stops, the
// what-if notes, the fold state, and a tag of markup kept as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { S } from '../../web/state.js';
import * as keep from '../../web/keep.js';
import * as C from '../../web/analysisui_cards.js';
import { setLanguage } from '../../web/i18n.js';
import { registerJournalTexts } from '../../web/journal_fa.js';

const EVIL = '<img src=x onerror=alert(1)>';
let ticket = 0;
const pos = (i, profit, o = {}) => ({ symbol: 'EURUSD', side: i % 2 ? 1 : -1, lots: 0.1, open: 100, close: 100, openTime: 1700000000 + i * 7200, closeTime: 1700000000 + i * 7200 + 1800, profit, ticket: ++ticket, ...o });
const stopped = (n) => Array.from({ length: n }, (_, i) => pos(i, i % 3 ? 20 : -10, { risk: 10, mae: 4 + (i % 4) * 3, mfe: 12 }));
const sectionOf = (html, id) => { const at = html.indexOf(`id="anSec-${id}"`); if (at < 0) return ''; const end = html.indexOf('</section>', at); return html.slice(at, end); };

test('an open trade without a stop puts the heat card first, with its line and no lit row', () => {
  const trades = stopped(24);
  S.acc = { open: [{ symbol: 'EURUSD', risk: 0, mae: 0 }], startBalance: 10000 };
  const now = C.nowHtml(trades);
  assert.match(now, /id="anSec-now"/);
  assert.match(now, /class="hnow none"/);
  assert.doesNotMatch(now, /class="[^"]*here/);
  assert.doesNotMatch(sectionOf(C.analysisBodyHtml(trades), 'quality'), /If it goes against you/);
  // with a stopped open trade past the first mark, its row is lit; without any open trade the card stays in quality
  S.acc = { open: [{ symbol: 'EURUSD', risk: 10, mae: 6 }, { symbol: 'EURUSD', risk: 10, mae: 1 }], startBalance: 10000 };
  assert.match(C.nowHtml(trades), /class=" here"|class="wisp here"/);
  assert.match(C.nowHtml(trades), /The deepest of the 2 you have open\./);
  S.acc = { open: [], startBalance: 10000 };
  assert.equal(C.nowHtml(trades), '');
  assert.match(sectionOf(C.analysisBodyHtml(trades), 'quality'), /If it goes against you/);
  S.acc = null;
});

test('breakdowns: 31 groups show the best and worst fifteen, months are never cut, a lone group is left out', () => {
  const groups = Array.from({ length: 31 }, (_, i) => ({ name: 'T' + i, trades: 1, winRate: 100, net: 31 - i, profitFactor: Infinity, expectancy: 1 }));
  const html = C.groupBars('By setup', groups, 'Tag');
  assert.equal((html.match(/<tr title=/g) || []).length, 30);
  assert.ok(html.includes('>T0<') && html.includes('>T14<') && !html.includes('>T15<') && html.includes('>T16<') && html.includes('>T30<'));
  assert.equal(C.groupBars('By setup', groups.slice(0, 1), 'Tag'), '');
  const months = Array.from({ length: 31 }, (_, i) => pos(i * 372, 5));
  const body = sectionOf(C.analysisBodyHtml(months), 'breakdowns');
  const monthTable = body.slice(body.indexOf('Month by month (UTC)'));
  assert.equal((monthTable.slice(0, monthTable.indexOf('</table>')).match(/<tr title=/g) || []).length, 31);
  assert.ok(!body.includes('By setup'), 'every trade untagged: one group, no table');
});

test('a record with no stops: no heat card, no dots, no give-back, no flat-risk card; the means are in points', () => {
  const trades = Array.from({ length: 12 }, (_, i) => pos(i, i % 2 ? 15 : -5, { mae: 4, mfe: 10, tag: i % 2 ? 'A' : 'B' }));
  const body = C.analysisBodyHtml(trades);
  assert.doesNotMatch(body, /If it goes against you|If you risked a flat 1%|class="anchart dots" viewBox="0 0 260 116"/);
  assert.match(body, /A give-back needs winners that had a stop\./);
  assert.match(body, /avg against \(pts\)/);
  // every part made money: the worst setup's note says leaving one out only costs
  const gains = Array.from({ length: 12 }, (_, i) => pos(i, 5 + i, { tag: i % 2 ? 'A' : 'B' }));
  assert.match(sectionOf(C.analysisBodyHtml(gains), 'whatif'), /Here every part made money/);
});

test('the fold state, and a tag of markup kept as text', () => {
  keep.setJson('analysis.folded.v1', { risk: true });
  const html = C.anSection('risk', 'Risk & money', 'x');
  assert.match(html, /class="ansec folded"/);
  assert.match(html, /aria-expanded="false"/);
  assert.match(C.anSection('lately', 'Lately', 'x'), /aria-expanded="true"/);
  keep.set('analysis.folded.v1', 'not json');
  assert.doesNotMatch(C.anSection('risk', 'Risk & money', 'x'), /folded/);
  const trades = Array.from({ length: 12 }, (_, i) => pos(i, i % 2 ? 15 : -5, { tag: i % 2 ? EVIL : 'Fine' }));
  const body = C.analysisBodyHtml(trades);
  assert.ok(!body.includes(EVIL));
  assert.ok(body.includes('&lt;img src=x onerror=alert(1)&gt;'));
});

test('in Persian the breakdowns name their own groups in Persian and keep what the person typed', () => {
  registerJournalTexts();
  const trades = Array.from({ length: 12 }, (_, i) => pos(i, i % 3 ? 15 : -144, { tag: i % 2 ? 'Breakout' : 'Fade', symbol: i % 4 ? 'EURUSD' : 'GBPUSD', openTime: 1700000000 + (i % 2 ? 3 : 9) * 3600 + i * 86400 }));
  setLanguage('fa');
  try {
    const body = sectionOf(C.analysisBodyHtml(trades), 'breakdowns');
    const cells = [...body.matchAll(/<tr title="[^"]*"><td>(.*?)<\/td>/g)].map((m) => m[1]);
    const raw = cells.filter((c) => c.includes('data-raw')).map((c) => c.replace(/<[^>]+>/g, ''));
    assert.deepEqual(raw.filter((c) => !/^[\u06f0-\u06f9-]+$/.test(c)).sort(), ['Breakout', 'EURUSD', 'Fade', 'GBPUSD'], 'only tags and symbols (and months) are kept as written');
    for (const english of ['Asia (0–7)', 'London (7–12)', '>Long<', '>Short<', 'Scalp (&lt;15m)']) assert.ok(!body.includes(english), english + ' is translated');
    assert.match(body, /<bdi>خرید<\/bdi>|<bdi>فروش<\/bdi>/);
    assert.ok(!/>\s*-[\u06f0-\u06f9]/.test(body.replace(/\u2066[^\u2069]*\u2069/g, '')), 'a net loss stays one figure in an isolate');
  } finally {
    setLanguage('en');
  }
});
