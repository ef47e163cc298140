import test from 'node:test';
import assert from 'node:assert/strict';
import { stepValue, decimalsOf } from '../../web/numfield.js';
import { fold } from '../../web/selectlist.js';
import { SWATCHES, readHex, hslHex } from '../../web/picker.js';
import { startFor, canAlert } from '../../web/alerts.js';
import { serverPhrase } from '../../web/account.js';
import { scrub } from '../../web/log.js';

test('number field steps', () => {
  assert.equal(stepValue('1.2', { step: 0.01, dir: 1 }), '1.21');
  assert.equal(stepValue('1.21', { step: 0.01, max: '1.21', dir: 1 }), '1.21');
  assert.equal(stepValue('', { step: 1, min: '5', dir: 1 }), '6');
  assert.equal(stepValue('', { step: 0, dir: -1 }), '-1');
  assert.equal(stepValue('abc', { step: 1, dir: 1 }), null);
  assert.equal(stepValue('0.3', { step: 0.1, min: 0, dir: -1 }), '0.2');
  assert.equal(decimalsOf(1e-7), 7);
});

test('list search folding', () => {
  assert.equal(fold('  علي  '), 'علی');
  assert.equal(fold('كتاب'), 'کتاب');
  assert.equal(fold('خانة'), 'خانه');
  assert.equal(fold('أحمد'), 'احمد');
  assert.equal(fold('می\u200cخواهم'), 'میخواهم');
  assert.equal(fold('۱۲٣'), '123');
  assert.equal(fold('EURUSD'), 'eurusd');
});

test('the colour sheet and typed codes', () => {
  assert.equal(SWATCHES.length, 30);
  assert.equal(SWATCHES[0], '#75aef0');
  assert.equal(SWATCHES[29], '#1c1e21');
  assert.equal(hslHex(0, 100, 50), '#ff0000');
  assert.equal(readHex(' #ABC '), '#aabbcc');
  assert.equal(readHex('12ab9F'), '#12ab9f');
  assert.equal(readHex('12ab9'), null);
  assert.equal(readHex('red'), null);
});

test('price alert start codes', () => {
  assert.equal(startFor('eurusd', 1.085, 5), 'alert_EURUSD_1p085');
  assert.equal(startFor('XAUUSD', 2034.5, 2), 'alert_XAUUSD_2034p5');
  assert.equal(startFor('US30', 39000, 1), 'alert_US30_39000');
  assert.equal(startFor('BTCUSD', 0, 2), 'alert_BTCUSD');
  assert.equal(startFor('BTCUSD', 12345678901, 0), 'alert_BTCUSD');
  assert.ok(canAlert('eurusd'));
  assert.ok(!canAlert('EURXYZ'));
  assert.ok(!canAlert('constructor'));
});

test('the sentence of a failed request', () => {
  assert.equal(serverPhrase(new Error('400 {"error":"unknown theme blue"}')), 'unknown theme blue');
  assert.equal(serverPhrase(new Error('409 {"problem":"busy"}')), 'busy');
  assert.equal(serverPhrase(new Error('500 <html>oops</html>')), 'That did not go through. Check your connection and try again.');
  assert.equal(serverPhrase(new Error('x'.repeat(301))), 'That did not go through. Check your connection and try again.');
  assert.equal(serverPhrase(new Error('Failed to fetch')), 'Failed to fetch');
});

test('log texts are scrubbed of key-like shapes', () => {
  assert.equal(scrub('GET /api/x?k=abcdef123456&y=1'), 'GET /api/x?k=[hidden]&y=1');
  assert.equal(scrub('token: "s3cr3t-value"'), 'token: "[hidden]"');
  assert.equal(scrub('Authorization: Bearer abc.def.ghi'), 'Authorization: Bearer [hidden]');
  assert.equal(scrub('id 9f8e7d6c5b4a39281706f5e4d3c2b1a0ffee'), 'id [hidden]');
  assert.equal(scrub('a'.repeat(5000)).length, 2000);
  assert.equal(scrub('plain words stay'), 'plain words stay');
});
