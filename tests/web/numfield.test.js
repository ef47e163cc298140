// The sentence a number field shows for its failed check names the step it really has.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { why } from '../../web/numfield.js';

test('a step mismatch names the field\'s step, 1 when it has none of its own', () => {
  const field = (step) => ({ type: 'number', step, min: '', max: '', validity: { stepMismatch: true } });
  assert.equal(why(field('0.01')), 'It has to go up in steps of 0.01.');
  assert.equal(why(field('')), 'It has to go up in steps of 1.');
  assert.equal(why({ type: 'number', validity: { rangeUnderflow: true }, min: '0' }), 'It cannot be less than 0.');
});
