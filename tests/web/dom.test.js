import test from 'node:test';
import assert from 'node:assert/strict';
import { toastTime, promptInTurn, holdPrompts } from '../../web/dom.js';

test('toast reading time', () => {
  assert.equal(toastTime('x'.repeat(10)), 2400);
  assert.equal(toastTime('x'.repeat(100)), 5500);
  assert.equal(toastTime('x'.repeat(400)), 9000);
  assert.equal(toastTime('x'.repeat(10), 0, 'refuse'), 4500);
  assert.equal(toastTime('x'.repeat(100), 0, 'refuse'), 8000);
  assert.equal(toastTime('x'.repeat(400), 0, 'refuse'), 14000);
  assert.equal(toastTime('short', 12000), 12000);
});

test('prompts open in their fixed order once nothing holds them', async () => {
  const opened = [];
  const release = holdPrompts('window', 10000);
  promptInTurn('clock', () => opened.push('clock'));
  promptInTurn('custom', () => opened.push('custom'));
  promptInTurn('signin', () => opened.push('signin'));
  promptInTurn('signin', () => opened.push('signin again'));
  assert.deepEqual(opened, []);
  release();
  // Nothing is "up" under node, so each pump opens one and the rest follow 400 ms apart.
  await new Promise((r) => setTimeout(r, 1000));
  assert.deepEqual(opened, ['signin again', 'clock', 'custom']);
});

test('a hold lets go by itself after its time', async () => {
  const opened = [];
  holdPrompts('slow', 30);
  promptInTurn('picker', () => opened.push('picker'));
  assert.deepEqual(opened, []);
  await new Promise((r) => setTimeout(r, 60));
  assert.deepEqual(opened, ['picker']);
});
