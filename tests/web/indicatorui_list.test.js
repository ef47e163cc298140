// What the indicator window lists and how it names styles, apart from the page.
import test from 'node:test';
import assert from 'node:assert/strict';
import { CATALOGUE, GROUPS } from '../../web/indicators.js';
import { shelves, listed, emptySaying, readFavourites, dashName, piecesOf, shownStyle, sameColour, bandColour, loadedNote } from '../../web/indicatorui_list.js';

const none = new Set();

test('the shelves in their order with their counts; "Everything else" only when something is on no shelf', () => {
  const keys = (s) => s.map((x) => x.key);
  const base = shelves({ catalogue: CATALOGUE, favs: new Set(['sma', 'gone']), custom: none, placed: 2 });
  assert.deepEqual(keys(base), ['fav', 'chart', 'all', 'trend', 'osc', 'band', 'vol', 'level', 'mine', 'pine']);
  assert.equal(base.find((s) => s.key === 'fav').count, 1);
  assert.equal(base.find((s) => s.key === 'chart').count, 2);
  assert.equal(base.find((s) => s.key === 'all').count, 81);
  assert.equal(GROUPS.reduce((n, g) => n + base.find((s) => s.key === g.key).count, 0), 81);
  assert.equal(base.find((s) => s.key === 'pine').count, null);
  const cat = { ...CATALOGUE, stray: { label: 'Stray' }, mine_x: { label: 'Mine' } };
  const more = shelves({ catalogue: cat, favs: none, custom: new Set(['mine_x']), placed: 0 });
  assert.deepEqual(keys(more).slice(-3), ['other', 'mine', 'pine']);
  assert.equal(more.find((s) => s.key === 'other').count, 1);
  assert.equal(more.find((s) => s.key === 'mine').count, 1);
});

test('a search lists across every shelf by label, key or translation, sorted by the English label', () => {
  const cat = { zz: { label: 'Zeta' }, ma_k: { label: 'Alpha' }, b: { label: 'Smart thing' }, c: { label: 'Other' }, d: { label: 'Omega' } };
  assert.deepEqual(listed({ shelf: 'fav', search: '  MA ', catalogue: cat, favs: none, custom: none }), ['ma_k', 'b']);
  assert.deepEqual(listed({ shelf: 'fav', search: 'ma', catalogue: cat, favs: none, custom: none, translate: (s) => (s === 'Zeta' ? 'zama' : s) }), ['ma_k', 'b', 'zz']);
  const hits = listed({ shelf: 'trend', search: 'ma', catalogue: CATALOGUE, favs: none, custom: none });
  for (const k of Object.keys(CATALOGUE)) {
    const hit = CATALOGUE[k].label.toLowerCase().includes('ma') || k.includes('ma');
    assert.equal(hits.includes(k), hit, k);
  }
  const labels = hits.map((k) => CATALOGUE[k].label);
  assert.deepEqual(labels, [...labels].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)));
});

test('a shelf without a search lists its own kinds', () => {
  const cat = { ...CATALOGUE, mine_x: { label: 'Mine' } };
  const custom = new Set(['mine_x', 'gone']);
  assert.deepEqual(listed({ shelf: 'fav', search: '', catalogue: cat, favs: new Set(['rsi', 'gone']), custom }), ['rsi']);
  assert.deepEqual(listed({ shelf: 'mine', search: '', catalogue: cat, favs: none, custom }), ['mine_x']);
  assert.deepEqual(new Set(listed({ shelf: 'osc', search: '', catalogue: cat, favs: none, custom })), new Set(GROUPS.find((g) => g.key === 'osc').kinds));
  assert.deepEqual(listed({ shelf: 'other', search: '', catalogue: cat, favs: none, custom }), []);
});

test('what an empty list says', () => {
  for (const [shelf, search, said] of [
    ['fav', 'x', 'Nothing here by that name'], ['fav', '', 'Star an indicator to keep it here'],
    ['mine', '', 'None added yet'], ['trend', ' ', 'Nothing here yet'],
  ]) assert.equal(emptySaying(shelf, search), said, shelf + '/' + search);
});

test('favourites from storage: anything unreadable is none', () => {
  for (const [raw, want] of [['["sma","rsi"]', ['sma', 'rsi']], [null, []], ['{', []], ['{"a":1}', []], ['["a",3]', ['a']]]) {
    assert.deepEqual([...readFavourites(raw)], want, String(raw));
  }
});

test('dash lists are named by the table, else by their first length', () => {
  for (const [list, name] of [[undefined, 'solid'], [[], 'solid'], [[6, 4], 'dashed'], [[2, 3], 'dotted'], [[3, 9], 'dotted'], [[4, 2], 'dashed']]) {
    assert.equal(dashName(list), name, JSON.stringify(list));
  }
});

test('the pieces of a drawing and the style each shows', () => {
  const full = {
    lines: [{ name: 'fast', colour: '#111111', width: 2, dash: [6, 4], values: [1] }, { colour: ['#aaaaaa', null, '#bbbbbb', null], values: [2] }],
    dots: [{ colour: '#222222', values: [] }],
    band: { colour: 'rgba(1,2,3,0.2)' },
  };
  const p = piecesOf(full);
  assert.deepEqual(p.map((x) => [x.key, x.label, x.kind, x.colour]), [
    ['fast', 'fast', 'line', '#111111'], ['#1', '#1', 'line', '#bbbbbb'], ['#0', 'Marks', 'dots', '#222222'], ['Band', 'Band', 'band', 'rgba(1,2,3,0.2)'],
  ]);
  assert.deepEqual(piecesOf(null), []);
  // an unnamed line is called by the indicator's name, numbered beside other unnamed ones
  assert.deepEqual(piecesOf(full, 'RSI').map((x) => [x.key, x.label]), [['fast', 'fast'], ['#1', 'RSI'], ['#0', 'Marks'], ['Band', 'Band']]);
  assert.deepEqual(piecesOf({ lines: [{ values: [1] }, { name: 'Signal', values: [2] }, { values: [3] }] }, 'MACD').map((x) => [x.key, x.label]), [['#0', 'MACD 1'], ['Signal', 'Signal'], ['#2', 'MACD 2']]);
  assert.deepEqual(shownStyle({}, p[0]), { colour: '#111111', width: 2, dash: 'dashed' });
  assert.deepEqual(shownStyle({ colour: '#ffffff', width: 3 }, p[1]), { colour: '#ffffff', width: 3, dash: 'solid' });
  assert.deepEqual(shownStyle({ colour: '#ffffff', styles: { fast: { colour: '#e04f5f', dash: 'dotted' } } }, p[0]), { colour: '#e04f5f', width: 2, dash: 'dotted' });
  assert.equal(shownStyle({}, p[2]).width, 1);
});

test('colours compare by red, green and blue; a band keeps its transparency', () => {
  assert.ok(sameColour('#e04f5f', 'rgb(224, 79, 95)'));
  assert.ok(sameColour('#fff', 'rgba(255,255,255,0.3)'));
  assert.ok(!sameColour('#e04f5f', '#e04f5e'));
  assert.ok(!sameColour('red', '#ff0000'));
  assert.equal(bandColour('#e04f5f', 'rgba(1,2,3,0.2)'), 'rgba(224,79,95,0.2)');
  assert.equal(bandColour('#e04f5f', '#123456'), 'rgba(224,79,95,0.08)');
});

test('the note after reading the folder again', () => {
  for (const [n, f, want] of [
    [1, 0, [['One of your own loaded', {}]]],
    [3, 1, [['{n} of your own loaded', { n: 3 }], ['{n} file could not be read', { n: 1 }]]],
    [0, 2, [['None of your own loaded', {}], ['{n} files could not be read', { n: 2 }]]],
  ]) assert.deepEqual(loadedNote(n, f), want);
});
