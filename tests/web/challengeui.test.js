// The challenge window's arithmetic that needs no page: codes as typed, the shelf and the codes
// played here, another player's run scored against this player's seen minutes, shared first place,
// the minutes filled in after an early end, and the result card's size.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import * as keep from '../../web/keep.js';
import * as CU from '../../web/challengeui.js';
import * as C from '../../web/challenge.js';
import * as sim from '../../web/sim.js';

const INST = { symbol: 'EURUSD', group: 'forex', quote: 'USD', point: 0.00001, contract: 100000, has_spread: true };
const T = 1700000040;

beforeEach(() => {
  for (const k of [CU.SHELF_KEY, CU.PLAYED_KEY, CU.NAME_KEY]) keep.remove(k);
  CU._reset();
});

test('codes are read as typed: letters and digits, upper-cased', () => {
  assert.equal(CU.normalCode(' 7k2-m9p '), '7K2M9P');
  assert.equal(CU.normalCode('abc'), 'ABC');
  assert.equal(CU.normalCode(null), '');
});

test('the shelf merges entries by their identity and keeps the newest first', () => {
  CU.remember({ code: 'AAAAAA', title: 'one', started: true });
  CU.remember({ symbol: 'EURUSD', from: 1, to: 2, title: 'file', mine: true });
  CU.remember({ code: 'AAAAAA', done: true, net: 5 });
  const list = CU.shelf();
  assert.deepEqual(list.map((e) => e.title), ['file', 'one']);
  assert.equal(list[1].net, 5);
  assert.ok(CU.played('AAAAAA'));
  assert.ok(!CU.played('BBBBBB'));
  CU.markPlayed('BBBBBB');
  assert.ok(CU.played('BBBBBB'));
  CU.forget({ symbol: 'EURUSD', from: 1, to: 2 });
  assert.deepEqual(CU.shelf().map((e) => e.title), ['one']);
  for (let i = 0; i < 70; i++) CU.remember({ code: 'C' + i });
  assert.equal(CU.shelf().length, 60);
  keep.set(CU.SHELF_KEY, 'not json');
  assert.deepEqual(CU.shelf(), []);
  keep.setJson(CU.SHELF_KEY, [{ code: 'X', title: 'y'.repeat(60) }, 5, [1]]);
  assert.equal(CU.shelf()[0].title.length, 48);
  assert.equal(CU.shelf().length, 1);
});

function account() {
  sim.resetTickets();
  const acc = new sim.Account(INST, { balance: 10000, leverage: 100 });
  acc.quoteFrom({ t: T, o: 110000, h: 110010, l: 109990, c: 110000, sp: 5, v: 1 });
  return acc;
}

test("another player's run is scored on this player's account and checked against the minutes seen", () => {
  const acc = account();
  const bars = new Map([[T, [109990, 110015]], [T + 60, [110000, 110050]]]);
  const challenge = { from: T, to: T + 3600, rules: { maxLots: 1 }, judge: { acc, inst: INST }, seen: { until: T + 3600, bars } };
  const fair = CU.reScore({ who: 'Ann', trades: [[T, T + 60, 110000, 110040, 1, 0.5]] }, challenge);
  assert.equal(fair.broke, undefined);
  assert.equal(fair.implausible, undefined);
  assert.equal(Math.round(fair.stats.net * 100) / 100, 20); // 40 points at $1 a point for a lot, half a lot
  const big = CU.reScore({ who: 'Bob', trades: [[T, T + 60, 110000, 110040, 1, 2]] }, challenge);
  assert.equal(big.broke, 'maxLots');
  const unseen = CU.reScore({ who: 'Cy', trades: [[T, T + 600, 110000, 110040, 1, 0.5]] }, challenge);
  assert.equal(unseen.implausible, true);
  assert.equal(unseen.stats.unverified, true);
  // Trades after a run that ended early cannot be checked: odd.
  const early = CU.reScore({ who: 'Di', trades: [[T, T + 60, 110000, 110040, 1, 0.5], [T + 120, T + 180, 110000, 110000, 1, 0.5]] },
    { ...challenge, seen: { until: T + 60, bars } });
  assert.equal(early.implausible, true);
  const summary = CU.reScore({ who: 'Ed', summary: { net: 5 } }, challenge);
  assert.deepEqual(summary.stats, { net: 5, unverified: true });
  assert.equal(CU.reScore({ who: 'Fi' }, challenge).stats, undefined);
  assert.deepEqual(C.rank([summary, fair]).map((r) => r.who), ['Ann', 'Ed']);
});

test('the player shares first place only among clean runs equal on net and drawdown', () => {
  const run = (who, net, dd, more = {}) => ({ who, stats: { net, maxDrawdown: dd }, ...more });
  assert.ok(CU.sharesFirst(C.rank([run('a', 10, 1), run('me', 10, 1, { me: true })])));
  assert.ok(!CU.sharesFirst(C.rank([run('a', 10, 1), run('b', 10, 1)])));
  assert.ok(!CU.sharesFirst(C.rank([run('a', 10, 1), run('me', 10, 2, { me: true })])));
  assert.ok(!CU.sharesFirst(C.rank([run('a', 10, 1, { broke: 'maxLots' }), run('me', 10, 1, { me: true, broke: 'maxLots' })])));
});

test('the player\'s own run is packed, then scored from the rows', () => {
  const acc = account();
  acc.market(1, 0.3);
  acc.step({ t: T + 60, o: 110020, h: 110030, l: 110010, c: 110020, sp: 5, v: 1 });
  acc.closePosition(acc.open[0]);
  const mine = CU.myRun(acc, '');
  assert.equal(mine.who, 'You');
  assert.equal(mine.trades.length, 1);
  assert.equal(mine.trades[0][5], 0.3);
  assert.equal(mine.stats.trades, 1);
  assert.ok(Math.abs(mine.stats.net - acc.closed[0].profit) < 1e-6, `${mine.stats.net} vs ${acc.closed[0].profit}`);
});

test('the minutes after an early end come from the held chunk, then the bars asked', async () => {
  const acc = account();
  const seen = { until: T + 59, bars: new Map([[T, [1, 2]]]) };
  const challenge = { symbol: 'EURUSD', to: T + 600, seen, judge: { acc, inst: { ...INST, last: T + 6000 } } };
  const asked = [];
  const bars = async (symbol, tf, o) => {
    asked.push([symbol, tf, o.from, o.to]);
    return { n: 2, t: [T + 240, T + 300], l: [10, 11], h: [20, 21], sp: [0, 3] };
  };
  acc.defaultSpreadPoints = 2;
  await CU.seenToTheEnd(challenge, acc, { bars });
  assert.deepEqual(asked, [['EURUSD', 'M1', T + 60, T + 600]]);
  assert.deepEqual(seen.bars.get(T + 240), [10, 22]);
  assert.deepEqual(seen.bars.get(T + 300), [11, 24]);
  assert.equal(seen.until, T + 359);
  assert.equal(seen.pending, false);
  // A failure is the end of the data: everything is checked with what was seen.
  const failing = { ...challenge, seen: { until: T + 59, bars: new Map() } };
  await CU.seenToTheEnd(failing, acc, { bars: async () => { throw new Error('gone'); } });
  assert.equal(failing.seen.until, T + 600);
});

test('the result card is as tall as its board', () => {
  assert.deepEqual(CU.cardSize(0, true), { width: 720, height: 150 + 34 + 60 });
  assert.deepEqual(CU.cardSize(3, false), { width: 720, height: 150 + 102 + 20 });
});

test('conditions in words', () => {
  assert.equal(CU.describeRules({ maxLots: 2, targetPct: 10 }), 'at most 2 lots, ends at 10% up');
  assert.equal(CU.describeRules(null), '');
  assert.equal(CU.describeRules({ maxTrades: 1 }), 'at most 1 trade');
  assert.equal(CU.describeRules({ maxTrades: 3 }), 'at most 3 trades');
});

test("the board after a post: the player's rows by their marks, an impostor of the maker dropped", () => {
  const acc = account();
  const bars = new Map([[T, [109990, 110015]], [T + 60, [110000, 110050]]]);
  const c = { from: T, to: T + 3600, author: 'Mona', rules: null, judge: { acc, inst: INST }, seen: { until: T + 3600, bars },
    runs: [{ who: 'Mona', trades: [[T, T + 60, 110000, 110010, 1, 0.1]] }] };
  const me = { who: 'Bob', trades: [[T, T + 60, 110000, 110040, 1, 0.5]], stats: { net: 20, maxDrawdown: 0 }, me: true };
  const row = (who, extra = {}) => ({ who, trades: [[T, T + 60, 110000, 110020, 1, 0.1]], ...extra });
  // Kept, marked by `you`: the run as played stands for the player; the maker's copy inside the
  // challenge is shown once because the board marks no maker.
  let board = CU.boardAfterPost({ kept: true, runs: [row('Bob', { you: true }), row('Cy', { you: false })] }, me, c);
  assert.deepEqual(board.map((r) => r.who).sort(), ['Bob', 'Cy', 'Mona']);
  assert.equal(board.find((r) => r.who === 'Bob'), me);
  // Not kept: the player's own answered row, re-scored, stands in; a run posted as not-the-maker
  // under the maker's folded name goes; a board that marks its maker drops the inside copy.
  board = CU.boardAfterPost({ kept: false, why: 'unbegun', runs: [row('Bob', { you: true }), row(' MONA', { maker: false, you: false }), row('Mona', { maker: true, you: false })] }, me, c);
  assert.deepEqual(board.map((r) => r.who).sort(), ['Bob', 'Mona']);
  const mine = board.find((r) => r.who === 'Bob');
  assert.notEqual(mine, me);
  assert.equal(mine.me, true);
  assert.equal(Math.round(mine.stats.net * 100) / 100, 2); // the answered row's 20 points on 0.1 lots
  // Without `you` marks the player's rows are those of the same name and trades.
  board = CU.boardAfterPost({ kept: false, runs: [{ who: 'bob', trades: me.trades }, row('Cy')] }, me, c);
  assert.deepEqual(board.filter((r) => r.me).map((r) => r.who), ['bob']);
});

test('a prop challenge still giving the session back holds the shared challenge off', async () => {
  const proprun = await import('../../web/proprun.js');
  const panel = { running: () => false, present: () => false, givingBack: () => true };
  proprun.setCurrent(panel);
  try {
    assert.equal(CU.sessionNotBack(), true);
    panel.givingBack = () => false;
    assert.equal(CU.sessionNotBack(), false);
  } finally { proprun.setCurrent(null); }
  assert.equal(CU.sessionNotBack(), false, 'no prop panel loaded: nothing to wait for');
});

test('the maker\'s name is found as the board folds it, look-alike capitals and case included', () => {
  for (const [name, author, want] of [
    ['Ann', 'ΑΝΝ', true], // Greek capitals the board reads as Latin
    ['ανν', 'ΑΝΝ', true], // the same letters but for case
    ['ann', ' Ann ', true],
    ['Bob', 'Ann', false],
    ['Ann', '', false],
    ['Ann', null, false],
  ]) assert.equal(CU.makersName(name, author), want, `${name} / ${author}`);
});

test('a challenge file is named as its title was typed, made safe for a folder', () => {
  const cases = [
    ['Friday fade', 'Friday-fade'],
    ['چالش جمعه', 'چالش-جمعه'],
    ['چالش‌های من', 'چالش‌های-من'],
    ['بِسمِ', 'بِسمِ'],
    ['\u200Cنیم\u200C', 'نیم'],
    ['😀🎉', 'challenge'],
    ['../up/and away', 'up-and-away'],
    ['  ', 'challenge'],
    ['', 'challenge'],
    ['***', 'challenge'],
    ['a'.repeat(150), 'a'.repeat(100)],
  ];
  for (const [title, want] of cases) assert.equal(CU.fileNameOf(title), want, title);
});
