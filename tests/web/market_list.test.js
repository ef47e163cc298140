// A new instrument list while a market is open: the open market keeps being the same row (work in
// flight compares it by identity), with the new list's facts.
import test from 'node:test';
import assert from 'node:assert/strict';
import { S } from '../../web/state.js';
import { adoptInstruments } from '../../web/market.js';

const row = (symbol, bars, last) => ({ symbol, bars, first: 100, last });

test('the open market stays the same row across a new list, with its new facts', () => {
  const open = row('USDJPY', 10, 200);
  S.instruments = [row('EURUSD', 5, 150), open];
  S.inst = open;
  const fresh = [row('EURUSD', 6, 160), row('USDJPY', 12, 260), row('XAUUSD', 1, 120)];
  adoptInstruments({ instruments: fresh });
  assert.equal(S.inst, open);
  assert.equal(S.instruments[1], open);
  assert.deepEqual({ bars: open.bars, last: open.last }, { bars: 12, last: 260 });
  // the other rows are the list's own
  assert.equal(S.instruments[0], fresh[0]);
  assert.equal(S.instruments.length, 3);
});

test('a list without the open market, an empty answer and no market open', () => {
  const open = row('USDJPY', 10, 200);
  S.instruments = [open];
  S.inst = open;
  adoptInstruments({ instruments: [row('EURUSD', 5, 150)] });
  assert.equal(S.inst, open);
  assert.deepEqual(S.instruments.map((r) => r.symbol), ['EURUSD']);
  adoptInstruments(null);
  assert.deepEqual(S.instruments, []);
  assert.equal(S.inst, open);
  S.inst = null;
  const list = [row('EURUSD', 5, 150)];
  adoptInstruments({ instruments: list });
  assert.equal(S.inst, null);
  assert.equal(S.instruments[0], list[0]);
});
