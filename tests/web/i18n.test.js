import test from 'node:test';
import assert from 'node:assert/strict';
import * as i18n from '../../web/i18n.js';
import { collect, serverTexts, dictionaries, wholeTexts, WEB } from './texts.mjs';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

test('t and tf in both languages', () => {
  i18n.setLanguage('en');
  assert.equal(i18n.t('Close'), 'Close');
  assert.equal(i18n.t(null), null);
  assert.equal(i18n.tf('Restore {name}', { name: 'Journal' }), 'Restore Journal');
  assert.equal(i18n.tf('Restore {name}', {}), 'Restore {name}');
  assert.equal(i18n.joint(), ' — ');
  i18n.setLanguage('fa');
  try {
    assert.equal(i18n.t('Close'), 'بستن');
    assert.equal(i18n.t('a text nobody wrote'), 'a text nobody wrote');
    assert.equal(i18n.t('a text nobody wrote', 'the fallback'), 'the fallback');
    for (const inherited of ['constructor', '__proto__', 'toString', 'hasOwnProperty', 'valueOf']) {
      assert.equal(i18n.t(inherited), inherited, inherited);
      assert.equal(i18n.t(inherited, 'fb'), 'fb', inherited);
    }
    assert.equal(i18n.t('  Close \n '), 'بستن', 'runs of white space are collapsed');
    assert.equal(i18n.tf('Restore {name}', { name: 'X' }), 'برگردوندن \u2066X\u2069', 'a Latin value keeps its order in an isolate');
    assert.equal(i18n.tf('It cannot be less than {min}.', { min: '۵', other: 1 }), 'نمی‌تونه کمتر از ۵ باشه.');
    assert.equal(i18n.joint(), '، ');
    assert.equal(i18n.joint(' و '), ' و ');
    assert.equal(i18n.t('Choose instrument'), 'انتخاب نماد');
    assert.equal(i18n.t('Back one bar (←)'), 'یه کندل عقب (←)');
    assert.equal(i18n.t('Pelorin'), 'پلورین');
    assert.equal(i18n.counted(21), 'بیست و یک');
  } finally {
    i18n.setLanguage('en');
  }
  assert.equal(i18n.setLanguage('de'), 'en');
  assert.equal(i18n.counted(21), '21');
});

test('counts take one plural rule in English; Persian says a count one way', () => {
  const one = '{n} of {all} day ended green', many = '{n} of {all} days ended green';
  i18n.addTexts([[many, '{n} روز از {all} روز سبز تموم شد'], ['{n} unit kept', '{n} واحد نگه داشته شد (یکی)'], ['{n} units kept', '{n} واحد نگه داشته شد']]);
  const cases = [[1, '1 of 1 day ended green'], [0, '0 of 0 days ended green'], [2, '2 of 2 days ended green'], ['1', '1 of 1 day ended green'], [1.5, '1.5 of 1.5 days ended green']];
  for (const [n, want] of cases) assert.equal(i18n.plural(n, one, many, { n, all: n }), want, String(n));
  i18n.setLanguage('fa');
  try {
    assert.equal(i18n.plural(1, one, many, { n: i18n.counted(1), all: i18n.counted(1) }), 'یک روز از یک روز سبز تموم شد', 'the text for many stands in for one without its own');
    assert.equal(i18n.plural(1, '{n} unit kept', '{n} units kept', { n: 'یک' }), 'یک واحد نگه داشته شد (یکی)', 'one with its own entry takes it');
    assert.equal(i18n.plural(3, '{n} unit kept', '{n} units kept', { n: 'سه' }), 'سه واحد نگه داشته شد');
  } finally {
    i18n.setLanguage('en');
  }
  // the texts a language switch for a picture makes, the document left in its own language
  assert.equal(i18n.inLanguage('fa', () => i18n.t('Close')), 'بستن');
  assert.equal(i18n.language(), 'en');
  assert.throws(() => i18n.inLanguage('fa', () => { throw new Error('drawn badly'); }), /drawn badly/);
  assert.equal(i18n.language(), 'en', 'switched back whatever happens');
});

test('values set into Persian sentences keep their order and take Persian digits', () => {
  i18n.setLanguage('fa');
  try {
    const I = (x) => '\u2066' + x + '\u2069';
    const cases = [
      ['a date', '2022-09-15', I('۲۰۲۲-۰۹-۱۵')],
      ['a date and time', '2024-03-11 10:00', I('۲۰۲۴-۰۳-۱۱ ۱۰:۰۰')],
      ['a signed figure', '-1.40', I('-۱.۴۰')],
      ['a share', '0.15%', I('۰.۱۵٪')],
      ['a lone count', '12', '۱۲'],
      ['an R multiple keeps its R beside it', '+1.5R', I('+1.5R')],
      ['a symbol keeps its Latin digits', 'US30', I('US30')],
      ['money with its currency', '15.00 USD', I('15.00 USD')],
      ['a Persian word passes', 'خرید', 'خرید'],
      ['a Persian phrase takes Persian digits', 'خرید 0.10', 'خرید ۰.۱۰'],
      ['a Persian phrase naming a symbol passes', 'خرید EURUSD 2', 'خرید EURUSD 2'],
      ['markup passes', '<b>1</b>', '<b>1</b>'],
      ['an isolated value passes', '\u2066EURUSD\u2069', '\u2066EURUSD\u2069'],
      ['a dash passes', '—', '—'],
      ['nothing passes', '', ''],
    ];
    for (const [name, v, want] of cases) assert.equal(i18n.inPersian(v), want, name);
    assert.equal(i18n.tf('from {a} to {b}', { a: '2022-09-15', b: 3 }), 'from ' + I('۲۰۲۲-۰۹-۱۵') + ' to ۳', 'through tf');
  } finally {
    i18n.setLanguage('en');
  }
  assert.equal(i18n.tf('from {a}', { a: '2022-09-15' }), 'from 2022-09-15', 'English takes values as they are');
});

// Canvas text: the native window's canvas draws embeddings in order but passes over isolates.
test('texts drawn on a canvas write each isolate as the embedding of its direction', () => {
  const [LRI, RLI, FSI, PDI, LRE, RLE, PDF] = ['\u2066', '\u2067', '\u2068', '\u2069', '\u202a', '\u202b', '\u202c'];
  const cases = [
    ['no isolate: the text itself', 'EURUSD 1.08 سود', 'EURUSD 1.08 سود'],
    ['left to right', `با ${LRI}AB12CD${PDI} بیا`, `با ${LRE}AB12CD${PDF} بیا`],
    ['right to left', `Net ${RLI}سود${PDI}`, `Net ${RLE}سود${PDF}`],
    ['first strong, a Latin name', `با اسم ${FSI}EURUSD 2025-08-29${PDI} ذخیره شد.`, `با اسم ${LRE}EURUSD 2025-08-29${PDF} ذخیره شد.`],
    ['first strong, a Persian name after digits', `Saved as ${FSI}2 تست run${PDI}.`, `Saved as ${RLE}2 تست run${PDF}.`],
    ['first strong skips the isolate nested in it', `${FSI}${LRI}+150${PDI} پوینت${PDI}   ${LRI}0.00150${PDI}`, `${RLE}${LRE}+150${PDF} پوینت${PDF}   ${LRE}0.00150${PDF}`],
    ['first strong of figures alone: left to right', `${FSI}+12.5${PDI} R`, `${LRE}+12.5${PDF} R`],
    ['an end without a beginning is dropped', `a${PDI}b${LRI}c${PDI}${PDI}`, `ab${LRE}c${PDF}`],
    ['a beginning cut off with its line still takes its direction', `— ${FSI}تگ خیلی`, `— ${RLE}تگ خیلی`],
    ['nothing', '', ''],
    ['no text at all', null, ''],
  ];
  for (const [name, text, want] of cases) assert.equal(i18n.embedded(text), want, name);
  // a context made to write so, once however often it is asked
  const calls = [];
  const ctx = { fillText: (s) => calls.push(['fill', s]), strokeText: (s) => calls.push(['stroke', s]), measureText: (s) => { calls.push(['measure', s]); return { width: s.length }; } };
  assert.equal(i18n.writesInOrder(i18n.writesInOrder(ctx)), ctx);
  ctx.fillText(`${FSI}A${PDI}`, 1, 2);
  ctx.strokeText(`${LRI}B${PDI}`, 1, 2);
  assert.equal(ctx.measureText(`${RLI}ج${PDI}`).width, 3);
  assert.deepEqual(calls, [['fill', `${LRE}A${PDF}`], ['stroke', `${LRE}B${PDF}`], ['measure', `${RLE}ج${PDF}`]]);
  assert.equal(i18n.writesInOrder(null), null);
});

// Every canvas of the page that writes text takes its context through writesInOrder, so no text
// reaches a canvas with its isolates.
test('every canvas context of a module that writes text is made to write isolates as embeddings', () => {
  const unwrapped = [];
  for (const f of readdirSync(WEB).filter((n) => n.endsWith('.js'))) {
    const src = readFileSync(join(WEB, f), 'utf8');
    if (!/\.(fill|stroke)Text\(/.test(src)) continue;
    const lines = src.split('\n');
    lines.forEach((line, i) => { if (/getContext\(\s*'2d'/.test(line) && !/writesInOrder\([^)]*getContext\(\s*'2d'/.test(line)) unwrapped.push(`${f}:${i + 1}`); });
  }
  assert.deepEqual(unwrapped, []);
});

test('Persian number words', () => {
  const cases = [[0, 'صفر'], [7, 'هفت'], [10, 'ده'], [19, 'نوزده'], [21, 'بیست و یک'], [40, 'چهل'], [100, 'صد'], [115, 'صد و پانزده'],
    [1000, 'هزار'], [1001, 'هزار و یک'], [2305, 'دو هزار و سیصد و پنج'], [21000, 'بیست و یک هزار'],
    [999999, 'نهصد و نود و نه هزار و نهصد و نود و نه']];
  for (const [n, words] of cases) assert.equal(i18n.persianNumber(n), words, String(n));
  for (const n of [1000000, -1, 1.5, NaN]) assert.equal(i18n.persianNumber(n), String(n));
  assert.equal(i18n.persianNumber('12'), '12');
});

test('the Persian search words', () => {
  assert.equal(i18n.SEARCH_FA.length, 12);
  assert.deepEqual(i18n.SEARCH_FA.find(([c]) => c === 'XAU'), ['XAU', 'طلا']);
});

async function registerAll() {
  for (const f of readdirSync(WEB)) {
    if (/_fa\.js$/.test(f)) {
      const mod = await import(join(WEB, f));
      for (const v of Object.values(mod)) if (typeof v === 'function' && /^register/.test(v.name)) v();
    }
  }
}

const names = (s) => [...new Set([...s.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]))].sort();

test('dictionary values keep their placeholders', async () => {
  await registerAll();
  const wrong = [];
  for (const { file, pairs } of await dictionaries()) {
    for (const [k, v] of pairs) if (names(k).join() !== names(v).join()) wrong.push(`${file}: ${JSON.stringify(k)} -> ${JSON.stringify(v)}`);
  }
  for (const [k, v] of Object.entries(i18n.FA)) if (names(k).join() !== names(v).join()) wrong.push(`${JSON.stringify(k)} -> ${JSON.stringify(v)}`);
  assert.deepEqual([...new Set(wrong)], []);
});

// The local server's sentences that never reach a person as they are: the door's answers to
// callers other than the page, the checks of the command-line tools and of the signed lists
// (the page words those by their fixed reasons), and requests the page itself never makes.
const NEVER_SHOWN = new Set([
  'not for you', 'this program\'s window only', 'send the body with a Content-Length', 'not found', 'nothing to do',
  'not a program this offers', 'not a Telegram username', 'not a Telegram start parameter',
  'cannot tell which repository to take these off, and deleting from whatever this directory happens to be is not a guess worth making.',
  'a server list body is at most 65535 bytes', 'this build has no publisher key and cannot check the list',
  'that is not a server list', 'that server list is incomplete', 'that server list was not published by us',
  'that server list is empty', 'that server list has a malformed entry', 'that server list names something that is not a URL',
  'that server list\'s issued time is not a whole number of seconds',
  'refusing a path that escapes the store:', 'a moment that is not a number',
  'this build cannot check update signatures', 'that is not an update manifest', 'that update was not signed by this publisher',
  'that update manifest says nothing', 'that update manifest is not shaped the way this copy reads it',
  'that is far too large to be an update manifest', 'the check failed',
  'busy',
]);

// Every text the page shows needs its Persian: the literal texts of scripts and markup, the tables
// looked up by a value found at run time, data-whole markup, and the local server's sentences. A
// new part of the page adds its own entries, in fa.js or in a module of its own named *_fa.js.
test('every shown text has a Persian entry', async () => {
  await registerAll();
  const missing = [];
  for (const { text, where } of collect()) {
    if (i18n.lookup(text) === undefined) missing.push(`${where}: ${JSON.stringify(text)}`);
  }
  const server = serverTexts();
  for (const { text, where } of server) {
    if (!NEVER_SHOWN.has(text) && i18n.lookup(text) === undefined) missing.push(`${where}: ${JSON.stringify(text)}`);
  }
  assert.deepEqual([...new Set(missing)], []);
  const said = new Set(server.map((s) => s.text));
  assert.deepEqual([...NEVER_SHOWN].filter((s) => !said.has(s)), [], 'a sentence the server no longer says');
  assert.ok(said.has('That was not readable.') && said.has('That sign-in took too long. Sign in again.'), 'the server\'s sentences are found');
  for (const text of ['Windows would not open the folder picker.', 'That folder cannot be used. Choose another one.', 'no MetaTrader 5 found on this computer', 'Windows would not let the files be copied into its folders']) {
    assert.ok(said.has(text), 'a route\'s named refusal and a send\'s reason are found: ' + text);
  }
});

test('texts found at run time are collected', async () => {
  const { tableTexts, markupTexts } = await import('./texts.mjs');
  const src = "export const REASONS = ['not there', 'did not answer'];\nconst SERVER_NAME = { ir: 'the server in Iran', world: 'the server abroad' };\n" +
    "const SERVER_SHAPES = [{ key: 'Google refused the sign-in ({code}).', re: /^Google refused \\(([^)]*)\\)\\.$/, field: 'code' },\n" +
    "  { key: 'There is no account called {name}.', re: /^There is no account called '?([^'.]*)'?\\.$/ }];\n";
  assert.deepEqual(tableTexts(src, 'x.js').map((e) => e.text),
    ['not there', 'did not answer', 'the server in Iran', 'the server abroad', 'Google refused the sign-in ({code}).',
      'There is no account called {name}.'], 'a regular expression in a row neither ends the table nor reads as a text');
  const html = '<p data-whole>Press <b>Go</b>  now <span>and <i>wait</i></span></p><p title="Tip">Plain <b>text</b></p>';
  assert.deepEqual(wholeTexts(html).map((e) => e.text), ['Press <b>Go</b> now <span>and <i>wait</i></span>']);
  assert.deepEqual(markupTexts(html).map((e) => e.text), ['Tip', 'Plain', 'text'], 'text inside data-whole is its key\'s, not its own');
});

const tagsOf = (html) => {
  const tags = [], stack = [];
  for (const m of html.matchAll(/<(\/?)([a-zA-Z][\w-]*)[^>]*?(\/?)>/g)) {
    const tag = m[2].toLowerCase();
    if (m[3] || /^(br|hr|img|wbr|input)$/.test(tag)) { tags.push(tag); continue; }
    if (!m[1]) { stack.push(tag); tags.push(tag); continue; }
    if (stack.pop() !== tag) return null;
  }
  return stack.length ? null : tags.sort().join();
};

test('markup translated whole keeps its tags', () => {
  assert.equal(tagsOf('a <b>b</b> <i>c</i>'), 'b,i');
  assert.equal(tagsOf('a <b>b <i>c</b></i>'), null);
  const wrong = [];
  for (const f of readdirSync(WEB).filter((n) => n.endsWith('.html'))) {
    for (const { text } of wholeTexts(readFileSync(join(WEB, f), 'utf8'), f)) {
      const v = i18n.lookup(text);
      if (v !== undefined && tagsOf(v) !== tagsOf(text)) wrong.push(`${f}: ${JSON.stringify(text)} -> ${JSON.stringify(v)}`);
    }
  }
  assert.deepEqual(wrong, []);
});

// Latin words a Persian sentence may hold as they are, with no isolate around them.
const LATIN_KEPT = new Set(['UTC']);
function strayLatin(v) {
  const rest = v.replace(/\u2066[^\u2069]*\u2069/g, ' ').replace(/\{[A-Za-z0-9_]+\}/g, ' ').replace(/<[^>]*>|&[a-z]+;/g, ' ');
  if (!/[\u0600-\u06ff]/.test(rest)) return [];
  return (rest.match(/[A-Za-z][A-Za-z0-9]*/g) || []).filter((w) => !LATIN_KEPT.has(w));
}

// Latin punctuation left in Persian: quotations take «», questions ؟, lists ، and ؛.
function strayPunctuation(v) {
  const rest = v.replace(/\u2066[^\u2069]*\u2069/g, ' ').replace(/<[^>]*>|&[a-z]+;/g, ' ');
  if (!/[\u0600-\u06ff]/.test(rest)) return [];
  return [...new Set(rest.match(/["?;,]/g) || [])];
}

test('Latin runs and Latin punctuation in Persian values', async () => {
  assert.deepEqual(strayLatin('با \u2066Shift+B\u2069 بخر'), []);
  assert.deepEqual(strayLatin('ساعت {time} UTC'), []);
  assert.deepEqual(strayLatin('RSI'), [], 'a code alone needs no isolate');
  assert.deepEqual(strayLatin('دوره‌ی RSI'), ['RSI']);
  assert.deepEqual(strayPunctuation('نمی‌گه "{name}" چیه?'), ['"', '?']);
  assert.deepEqual(strayPunctuation('نمی‌گه «{name}» چیه؟ با \u2066a, b\u2069'), []);
  const stray = [];
  for (const { file, pairs } of await dictionaries()) {
    for (const [k, v] of pairs) {
      const words = [...strayLatin(v), ...strayPunctuation(v)];
      if (words.length) stray.push(`${file}: ${JSON.stringify(k)} -> ${JSON.stringify(v)} (${words.join(', ')})`);
    }
  }
  assert.deepEqual(stray, []);
});

// One key, one Persian: which of two values shows would depend on the order modules load in.
test('a text has one Persian across the dictionary files', async (t) => {
  const by = new Map();
  for (const { file, pairs } of await dictionaries()) {
    for (const [k, v] of pairs) {
      if (!by.has(k)) by.set(k, []);
      by.get(k).push({ file, v });
    }
  }
  const differ = [], same = [];
  for (const [k, list] of by) {
    if (list.length < 2) continue;
    const line = `${JSON.stringify(k)}: ${list.map(({ file, v }) => `${file} ${JSON.stringify(v)}`).join(' | ')}`;
    (new Set(list.map((e) => e.v)).size > 1 ? differ : same).push(line);
  }
  if (same.length) t.diagnostic(`written more than once with the same Persian:\n${same.join('\n')}`);
  assert.deepEqual(differ, []);
});

// The document stays left to right; what runs the other way, or keeps left to right inside a
// right-to-left window, is the style sheets' to say, not an attribute here and there.
test('the markup sets no direction of its own', () => {
  for (const f of readdirSync(WEB).filter((n) => n.endsWith('.html'))) {
    const html = readFileSync(join(WEB, f), 'utf8');
    const set = [...html.matchAll(/<([a-z][\w-]*)\b[^>]*\sdir\s*=\s*["']?(\w+)[^>]*>/gi)].map((m) => m[0].slice(0, 80));
    assert.deepEqual(set.filter((tag) => !/^<html\b[^>]*dir="ltr"/.test(tag)), [], f);
  }
});

test('modules add their own Persian', () => {
  i18n.addTexts([['A text of a module', 'متن یه ماژول'], ['bad']]);
  i18n.addTexts({ 'Another  text': 'یه متن دیگه' });
  i18n.setLanguage('fa');
  try {
    assert.equal(i18n.t('A text of a module'), 'متن یه ماژول');
    assert.equal(i18n.t('Another text'), 'یه متن دیگه');
  } finally { i18n.setLanguage('en'); }
});

test('every page module opens by saying what it holds, not how the work on it was organised', () => {
  for (const name of readdirSync(WEB).filter((f) => f.endsWith('.js'))) {
    const lines = readFileSync(join(WEB, name), 'utf8').split('\n');
    const head = [];
    for (const line of lines) { if (!line.startsWith('//')) break; head.push(line); }
    assert.doesNotMatch(head.join('\n'), /\bissues?\b|\brounds?\b/i, name);
  }
});
