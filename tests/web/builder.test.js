import test from 'node:test';
import assert from 'node:assert/strict';
import * as b from '../../web/builder.js';
import { convert } from '../../web/pine.js';
import { backtest, mulberry32 } from '../../web/backtest.js';
import { load } from './pine_load.mjs';

const BLANK = `//@version=5
strategy("My rule", overlay=true)

// Built by the form in the laboratory. Every line here is the
// rule as it was stated there; editing it by hand is fine, and
// the form will not read it back.

// The numbers this rule works with. Change them in the
// laboratory, or sweep them in Optimise.
rsi_len = input.int(14, "RSI length", minval=2, maxval=200)
level = input.int(30, "Level", minval=0, maxval=120)
stop_points = input.int(300, "Stop, points", minval=1, maxval=1500, step=10)
target_points = input.int(600, "Target, points", minval=1, maxval=3000, step=10)

enter = (ta.rsi(close, rsi_len) < level)

if enter
    strategy.entry("L", strategy.long)

strategy.exit("XL", from_entry="L", loss=stop_points, profit=target_points)
`;

const rsi = (len) => ({ kind: 'ind', name: 'rsi', src: 'close', args: { len } });
const num = (value) => ({ kind: 'number', value });
const price = (name) => ({ kind: 'price', name });
const settingLines = (text) => text.split('\n').filter((l) => /= input\./.test(l));

test('the blank rule writes its text to the letter', () => {
  assert.equal(b.toPine(b.blankSpec()), BLANK);
  assert.equal(b.howManyConditions(), 2650);
  assert.deepEqual(b.startFrom('nothing such'), b.blankSpec());
  assert.deepEqual(b.startFrom('blank'), b.blankSpec());
});

test('settings are named in the order the text asks for them', () => {
  const cases = [
    ['two RSI blocks number their settings', { when: [{ left: rsi(14), op: 'below', right: num(30) }, { left: rsi(7), op: 'above', right: num(20) }], exit: {} },
      ['rsi_len = input.int(14, "RSI length", minval=2, maxval=200)', 'level = input.int(30, "Level", minval=0, maxval=120)',
        'rsi_len_2 = input.int(7, "RSI length 2", minval=2, maxval=200)', 'level_2 = input.int(20, "Level 2", minval=0, maxval=100)']],
    ['a number of 1.1 is a float with a step of 0.01', { when: [{ left: price('close'), op: 'above', right: num(1.1) }], exit: {} },
      ['level = input.float(1.1, "Level", minval=0, maxval=100, step=0.01)']],
    ['a number of 0.5 steps by 0.001, a rising rule counts bars', { when: [{ left: num(0.5), op: 'rising', bars: 'x' }], exit: {} },
      ['level = input.float(0.5, "Level", minval=0, maxval=100, step=0.001)', 'bars = input.int(3, "Bars in a row", minval=1, maxval=50)']],
    ['unknown keys read as close and defaults', { when: [{ left: { kind: 'ind', name: 'nope' }, op: 'what', right: { kind: 'ind', name: 'ema', src: 'bogus', args: { len: 'x' } } }], exit: {} },
      ['ema_len = input.int(20, "Exponential average length", minval=1, maxval=500)']],
  ];
  for (const [name, spec, want] of cases) assert.deepEqual(settingLines(b.toPine(spec)), want, name);
  assert.match(b.toPine(cases[3][1]), /^enter = \(close > ta\.ema\(close, ema_len\)\)$/m);
});

test('sides, trails and leaving when the rule stops being true', () => {
  const both = b.toPine({ side: 'both', when: [{ left: rsi(14), op: 'crossesAbove', right: num(50) }], exit: { trail: 50, opposite: true } });
  assert.match(both, /strategy\.entry\("L", strategy\.long\)[\s\S]*strategy\.entry\("S", strategy\.short\)/);
  assert.match(both, /^strategy\.exit\("XL", from_entry="L", trail_points=trail_points, trail_offset=trail_points\)$/m);
  assert.match(both, /^strategy\.exit\("XS", from_entry="S", trail_points=trail_points, trail_offset=trail_points\)$/m);
  assert.doesNotMatch(both, /strategy\.close/, 'a both-sided rule ignores opposite');
  const cross = b.toPine({ side: 'short', when: [{ left: rsi(14), op: 'crossesBelow', right: num(50) }, { left: price('close'), op: 'below', right: price('open') }], exit: { opposite: true } });
  assert.match(cross, /^stay = \(ta\.rsi\(close, rsi_len\) < level\) and \(close < open\)\nif not stay\n {4}strategy\.close\("S"\)$/m);
  const plain = b.toPine({ when: [{ left: price('close'), op: 'above', right: price('open') }], exit: { opposite: true } });
  assert.match(plain, /^if not enter\n {4}strategy\.close\("L"\)$/m);
  const title = b.toPine({ title: 'say "hi" \\ ' + 'x'.repeat(80), when: [] });
  assert.match(title, /^strategy\("say \\"hi\\" \\\\ x{49}", overlay=true\)$/m, 'escaped and cut to 60');
});

test('a rule with no condition converts to a strategy that never enters', async () => {
  const text = b.toPine({ when: [], exit: { stop: 100 } });
  assert.match(text, /^\/\/ No condition was set, so nothing is ever entered\.\nenter = false$/m);
  const c = convert(text);
  assert.equal(c.ok, true, JSON.stringify(c.problems));
  const m = await load(c.code);
  const rows = Array.from({ length: 50 }, (_, i) => ({ t: 1e9 + i * 60, o: 1000, h: 1010, l: 990, c: 1000 + (i % 5), sp: 1, v: 1 }));
  const r = backtest(m.STRATEGY, {}, rows, { point: 0.01, group: 'crypto', quote: 'USD', contract: 1 }, {});
  assert.equal(r.trades.length, 0);
});

test('every text the form writes converts', () => {
  const random = mulberry32(2024);
  const pick = (list) => list[Math.floor(random() * list.length)];
  const operand = () => {
    const k = random();
    if (k < 0.2) return num(Math.round((random() * 200 - 50) * (random() < 0.5 ? 1 : 100)) / 100);
    if (k < 0.4) return price(pick(b.SOURCES).key);
    const blk = pick(b.BLOCKS);
    const args = {};
    for (const a of blk.args) args[a.key] = a.min + Math.floor(random() * (a.max - a.min + 1));
    return { kind: 'ind', name: blk.key, src: pick(b.SOURCES).key, args };
  };
  for (let n = 0; n < 300; n++) {
    const when = Array.from({ length: Math.floor(random() * 4) }, () => ({ left: operand(), op: pick(b.OPS).key, right: operand(), bars: 1 + Math.floor(random() * 20) }));
    const spec = { title: 'Rule ' + n, side: pick(['long', 'short', 'both']), when,
      exit: { stop: pick([0, 150]), target: pick([0, 400]), trail: pick([0, 30]), opposite: random() < 0.5 } };
    const text = b.toPine(spec);
    const c = convert(text);
    assert.equal(c.ok, true, text + '\n' + JSON.stringify(c.problems));
    assert.equal(c.kind, 'strategy');
  }
});

test('the breakout start enters on a breakout', async () => {
  const c = convert(b.toPine(b.startFrom('break-high')));
  assert.equal(c.ok, true, JSON.stringify(c.problems));
  const m = await load(c.code);
  // 30 bars in a range, then a close above everything before it
  const rows = Array.from({ length: 40 }, (_, i) => {
    const base = i < 30 ? 1000 + (i % 3) * 5 : 1100 + i;
    return { t: 1e9 + i * 3600, o: base, h: base + 10, l: base - 10, c: base + 2, sp: 1, v: 1 };
  });
  const params = Object.fromEntries(c.params.map((p) => [p.key, p.value]));
  const r = backtest(m.STRATEGY, params, rows, { symbol: 'X', point: 0.01, group: 'crypto', quote: 'USD', contract: 1 }, { lots: 1 });
  assert.equal(r.trades.length >= 1, true, 'it entered');
  assert.equal(r.trades[0].openTime, rows[31].t, 'at the open after the bar that broke out');
});
