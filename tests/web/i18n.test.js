import test from 'node:test';
import assert from 'node:assert/strict';
import * as i18n from '../../web/i18n.js';
import { collect } from './texts.mjs';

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

test('dictionary values keep their placeholders', () => {
  for (const [k, v] of Object.entries(i18n.FA)) {
    const names = (s) => [...s.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();
    assert.deepEqual(names(v), names(k), k);
  }
});

// Every literal text the page shows needs its Persian. A later page issue adds its own entries,
// in fa.js or in a module of its own named *_fa.js that registers them with addTexts.
test('every shown text has a Persian entry', async () => {
  const { readdirSync } = await import('node:fs');
  for (const f of readdirSync(new URL('../../web/', import.meta.url))) {
    if (/_fa\.js$/.test(f)) {
      const mod = await import('../../web/' + f);
      for (const v of Object.values(mod)) if (typeof v === 'function' && /^register/.test(v.name)) v();
    }
  }
  const missing = [];
  for (const { text, where } of collect()) {
    if (i18n.lookup(text) === undefined) missing.push(`${where}: ${JSON.stringify(text)}`);
  }
  assert.deepEqual([...new Set(missing)], []);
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
