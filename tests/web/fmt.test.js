import test from 'node:test';
import assert from 'node:assert/strict';
import * as fmt from '../../web/fmt.js';
import { setLanguage } from '../../web/i18n.js';

test('safe text', () => {
  assert.equal(fmt.escapeHtml(`<a href="x" onclick='y'>&</a>`), '&lt;a href=&quot;x&quot; onclick=&#39;y&#39;&gt;&amp;&lt;/a&gt;');
  assert.equal(fmt.escapeHtml(null), '');
  assert.equal(fmt.ltr('EURUSD'), '\u2066EURUSD\u2069');
});

test('number formats', () => {
  const trims = [[1234.5, '1234.5'], [0.000001234, '0.000001'], [-0.0000001, '0'], [NaN, '0'], [Infinity, '0'], [1.23456, '1.235'], [100.004, '100'], [-2.5, '-2.5'], [0.5, '0.5']];
  for (const [n, s] of trims) assert.equal(fmt.trimNum(n), s, String(n));
  const money = [[0.0123, '0.012'], [1500, '1.5k'], [12345, '12k'], [1000, '1k'], [999.6, '1000'], [0, '0'], [0.5, '0.5'], [-1500, '-1.5k']];
  for (const [n, s] of money) assert.equal(fmt.shortMoney(n), s, String(n));
  assert.equal(fmt.signed(-1, '0.00'), '0.00');
  assert.equal(fmt.signed(-1, '0.01'), '-0.01');
  assert.equal(fmt.signed(2, '5', '+'), '+5');
  assert.equal(fmt.toneOf(-0.001, '0.00'), 'up');
  assert.equal(fmt.fixed(-0.004, 2), '0.00');
  assert.equal(fmt.fixed(-1.236, 2), '-1.24');
  assert.equal(fmt.fixedTone(-1.236, 2), 'down');
  assert.equal(fmt.humanDuration(12), '12s');
  assert.equal(fmt.humanDuration(300), '5m');
  assert.equal(fmt.humanDuration(7500), '2h 5m');
  assert.equal(fmt.humanDuration(7200), '2h');
  assert.equal(fmt.humanDuration(3 * 86400 + 4 * 3600), '3d 4h');
  assert.equal(fmt.humanDuration(3 * 86400), '3d');
  assert.equal(fmt.solid('rgba(1, 2, 3, .5)'), 'rgb(1, 2, 3)');
  assert.equal(fmt.fade('#102030', 'rgba(0,0,0,0.3)'), 'rgba(16, 32, 48, 0.3)');
  assert.equal(fmt.fade('#102030', '#fff'), 'rgba(16, 32, 48, 0.08)');
});

test('Persian digits and percent', () => {
  assert.equal(fmt.pct(12), '12%');
  assert.equal(fmt.faNum('-3.00'), '-3.00', 'English figures stay as they are');
  setLanguage('fa');
  try {
    assert.equal(fmt.faNum('1,234.50'), '۱,۲۳۴.۵۰');
    // a signed figure keeps its sign in front inside a right-to-left line; the percent sign is Persian
    const I = (x) => '\u2066' + x + '\u2069';
    const cases = [
      ['a loss', '-3.00', I('-۳.۰۰')],
      ['a gain with its plus', '+12%', I('+۱۲٪')],
      ['the minus sign', '\u2212144', I('\u2212۱۴۴')],
      ['a share', '1.2%', '۱.۲٪'],
      ['an unsigned figure', '9,941.60', '۹,۹۴۱.۶۰'],
      ['a figure with a word is left to its sentence', '-3 lots', '-۳ lots'],
      ['no digit, no isolate', '-', '-'],
    ];
    for (const [name, v, want] of cases) assert.equal(fmt.faNum(v), want, name);
    assert.equal(fmt.pct(12), '۱۲٪');
    assert.equal(fmt.sayDate(Date.UTC(2024, 2, 5) / 1000), '۵ مارس ۲۰۲۴');
    assert.equal(fmt.countOf(3, '{n} trade', '{n} trades'), '۳ trades');
  } finally { setLanguage('en'); }
  assert.equal(fmt.sayDate(Date.UTC(2024, 2, 5) / 1000), '5 Mar 2024');
  assert.equal(fmt.countOf(1, '{n} trade', '{n} trades'), '1 trade');
  assert.equal(fmt.countOf(0, '{n} trade', '{n} trades', 'No trades'), 'No trades');
});

test('dates', () => {
  assert.equal(fmt.stampDate(1700000000), '2023-11-14');
  assert.equal(fmt.stampTime(1700000000), '22:13');
  assert.equal(fmt.stampDate(NaN), '—');
  assert.equal(fmt.stampDate('x'), '—');
  assert.equal(fmt.dayStart('2024-02-30'), null);
  assert.equal(fmt.dayStart('2024-04-31'), null);
  assert.equal(fmt.dayStart(' 2024 / 2 / 29 '), Date.UTC(2024, 1, 29) / 1000);
  assert.equal(fmt.dayStart('۱۴۰۳/۰۱/۰۱'), Date.UTC(1403, 0, 1) / 1000);
  assert.equal(fmt.dayStart('٢٠٢٤.٠٣.٠٥'), Date.UTC(2024, 2, 5) / 1000);
  assert.equal(fmt.dayStart('24-03-05'), null);
  assert.equal(fmt.dayStart('2024-03'), null);
});

test('the QR gate lets one shape through', () => {
  const ok = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 29 29" shape-rendering="crispEdges"><path fill="currentColor" d="M0 0h7v1h-7z M2 2h3v3h-3z"/></svg>';
  assert.equal(fmt.plainQr(ok), ok);
  assert.equal(fmt.plainQr(ok.replace('currentColor', '#000')), ok.replace('currentColor', '#000'));
  const bad = [
    ok.replace('<path', '<script>alert(1)</script><path'),
    ok.replace('fill="currentColor"', 'fill="url(#x)"'),
    ok.replace('d="M0', 'onload="x" d="M0'),
    ok.replace('M0 0h7', 'M0 0c7'),
    ok.replace('0 0 29 29', '0 0 2900 29'),
    ok.replace('0 0 29 29', '1 0 29 29'),
    ok.replace(' shape-rendering="crispEdges"', ''),
    ok.replace('http://www.w3.org/2000/svg', 'http://evil'),
    ok + '<img src=x>',
    '<svg' + ' '.repeat(200001) + '>',
    '',
  ];
  for (const b of bad) assert.equal(fmt.plainQr(b), '', b.slice(0, 80));
});
