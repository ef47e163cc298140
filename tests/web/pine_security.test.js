import { test } from 'node:test';
import assert from 'node:assert/strict';
import { convert } from '../../web/pine.js';
import { load, randomBars } from './pine_load.mjs';

const v5 = (body) => '//@version=5\nindicator("S")\n' + body;
const rebuild = (name) => `asks request.security for "${name}", which cannot be worked out again on the other timeframe`;
const nest = (n, inner) => (n === 0 ? inner : `request.security(syminfo.tickerid, "D", ${nest(n - 1, inner)})`);

async function values(src, bars) {
  const c = convert(v5(src));
  assert.equal(c.ok, true, JSON.stringify(c.problems));
  const m = await load(c.code);
  return m.INDICATORS[c.key].build(bars, { ...Object.fromEntries(m.INDICATORS[c.key].params.map((p) => [p.key, p.value])) }, {}).lines[0].values;
}

// Names the script worked out are worked out again over the daily bars, so each pair must agree.
test('a request of the script\'s own names answers as the expression written out', async () => {
  const bars = randomBars(1440 * 8, 7, 110000, Date.UTC(2024, 0, 1) / 1000);
  const pairs = [
    ['myAvg = ta.sma(close, 5)\nd = request.security(syminfo.tickerid, "D", myAvg)\nplot(d)',
      'd = request.security(syminfo.tickerid, "D", ta.sma(close, 5))\nplot(d)'],
    ['a = ta.sma(close, 3)\nb = a * 2\nd = request.security(syminfo.tickerid, "D", b - close)\nplot(d)',
      'd = request.security(syminfo.tickerid, "D", ta.sma(close, 3) * 2 - close)\nplot(d)'],
    ['len = input.int(4, "Length")\nm = ta.ema(close, len)\nplot(request.security(syminfo.tickerid, "D", m))',
      'plot(request.security(syminfo.tickerid, "D", ta.ema(close, 4)))'],
    ['h = ta.highest(high, 2)\nd = request.security(syminfo.tickerid, "D", request.security(syminfo.tickerid, "D", h))\nplot(d)',
      'd = request.security(syminfo.tickerid, "D", ta.highest(high, 2))\nplot(d)'],
    // a function, one series of a tuple, and a name written in a block are copied as their lines
    ['f(x, n) => ta.sma(x, n) * 2 - low\nplot(request.security(syminfo.tickerid, "D", f(high, 3)))',
      'plot(request.security(syminfo.tickerid, "D", ta.sma(high, 3) * 2 - low))'],
    ['[m, s, h] = ta.macd(close, 2, 3, 2)\nplot(request.security(syminfo.tickerid, "D", s))',
      'plot(request.security(syminfo.tickerid, "D", ta.ema(ta.ema(close, 2) - ta.ema(close, 3), 2)))'],
    ['x = low\nif close > open\n    x := high\nplot(request.security(syminfo.tickerid, "D", x))',
      'plot(request.security(syminfo.tickerid, "D", close > open ? high : low))'],
  ];
  for (const [own, written] of pairs) {
    const got = await values(own, bars), want = await values(written, bars);
    assert.ok(got.some((v) => v !== null), own);
    assert.deepEqual(got, want, own);
  }
});

test('a block over the chart\'s own series is not what the block reads', async () => {
  // the daily average of daily closes, not the minute average read by day
  const bars = randomBars(1440 * 8, 3, 110000, Date.UTC(2024, 0, 1) / 1000);
  const got = await values('myAvg = ta.sma(close, 5)\nplot(request.security(syminfo.tickerid, "D", myAvg))', bars);
  const closes = [];
  for (let d = 0; d < 8; d++) closes.push(bars[d * 1440 + 1439].c);
  const day6 = closes.slice(2, 7).reduce((a, b) => a + b) / 5;
  assert.ok(Math.abs(got[6 * 1440 + 1439] - day6) < 1e-6, `${got[6 * 1440 + 1439]} vs ${day6}`);
});

test('what cannot be worked out again on the other timeframe is refused', () => {
  const cases = [
    ['x = 0.0\nfor i = 0 to 3\n    x := x + close[i]\nplot(request.security(syminfo.tickerid, "D", x))', rebuild('x')],
    ['s = 0.0\nfor i = 1 to 2\n    t = close[i] * 2\n    s := s + t\ny = s + 1\nplot(request.security(syminfo.tickerid, "D", y))', rebuild('s')],
    ['f(n) => request.security(syminfo.tickerid, "D", n)\nplot(f(close))', rebuild('n')],
    ['s = 0.0\nfor i = 0 to 2\n    t = close[i]\n    s := s + request.security(syminfo.tickerid, "D", t)\nplot(s)', rebuild('t')],
    ['x = 0.0\nx := nz(x[1]) + close\nplot(request.security(syminfo.tickerid, "D", x))', rebuild('x')],
    [`plot(${nest(6, 'close')})`, 'nests request.security more than 5 levels deep'],
  ];
  for (const [src, why] of cases) {
    const c = convert(v5(src));
    assert.equal(c.ok, false, src);
    assert.equal(c.problems[0].why, why, src);
  }
  const five = convert(v5(`plot(${nest(5, 'close')})`));
  assert.equal(five.ok, true, JSON.stringify(five.problems));
});

// The series functions read the bars they are handed, so inside a block they must read the daily
// bars: the block's answer is the same script run over the daily bars, mapped back as the block maps.
test('series functions in a block work over the higher timeframe\'s bars', async () => {
  const R = await import('../../web/pine-runtime.js');
  const bars = randomBars(1440 * 20, 11, 110000, Date.UTC(2024, 0, 1) / 1000);
  let daily = null;
  R.higher(bars, 'D', (d) => { daily = d; return null; });
  assert.equal(daily.length, 20);
  for (const expr of ['ta.atr(14)', 'ta.cci(close, 10)', 'ta.tr(true)']) {
    const got = await values(`plot(request.security(syminfo.tickerid, "D", ${expr}))`, bars);
    const onDaily = await values(`plot(${expr})`, daily);
    const want = R.higher(bars, 'D', () => onDaily);
    assert.ok(want.some((v) => v !== null), expr);
    assert.deepEqual(got, want, expr);
  }
});
