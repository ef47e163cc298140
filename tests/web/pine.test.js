import { test } from 'node:test';
import assert from 'node:assert/strict';
import { convert, freeKey, fnv1a, MAX_SOURCE, tokenise, joinWrapped, plainText, lit } from '../../web/pine.js';
import { load, randomBars } from './pine_load.mjs';

const v5 = (body, head = 'indicator("T")') => `//@version=5\n${head}\n${body}\n`;

test('tokens: colours, numbers, names with dots and two-character operators', () => {
  const t = tokenise('#7E57C2 #12 x := ta.sma(close, 14) >= 1e-4 "a\\nb"');
  assert.deepEqual(t.map((k) => [k.kind, k.value]), [
    ['str', '#7E57C2'], ['op', '#'], ['num', 12], ['name', 'x'], ['op', ':='], ['name', 'ta.sma'], ['op', '('], ['name', 'close'],
    ['op', ','], ['num', 14], ['op', ')'], ['op', '>='], ['num', 0.0001], ['str', 'anb'], ['end', 'end']]);
});

test('cleaning: curly quotes, odd spaces, invisible characters and dashes read as typed plainly', () => {
  assert.equal(plainText('x\u00a0= \u201cab\u201d \u2013 1 // \u201ckept\u201d\nna\u200bme'), 'x = "ab" - 1 // \u201ckept\u201d\nname');
  assert.equal(plainText('"in \u2013 a string"'), '"in \u2013 a string"');
});

test('joining continued lines', () => {
  const cases = [
    [['a = b and', '  c'], ['a = b and c', '']],
    [['f(1,', '  2)'], ['f(1, 2)', '']],
    [['a = 1', '  - 2'], ['a = 1 - 2', '']],
    [['a = 1', '-1'], ['a = 1', '-1']],
    [['if x', '    and y'], ['if x', '    and y']],
  ];
  for (const [input, want] of cases) assert.deepEqual(joinWrapped(input), want, input.join(' / '));
});

// Accepted scripts and a fragment of the module each must hold.
const ACCEPTED = [
  ['a ternary chains as written', v5('x = close > open ? 1 : close < open ? -1 : 0\nplot(x)'), 'R.iff(R.gt(C, O), 1, R.iff(R.lt(C, O), R.neg(1), 0))'],
  ['not binds tighter than ==', v5('x = not close == open\nplot(x)'), 'R.eq(R.not(C), O)'],
  ['whole division below version 6', v5('len = 9\nplot(ta.wma(close, len / 2))'), 'TRUNC(R.div(_len, 2))'],
  ['float division from version 6', '//@version=6\nindicator("T")\nlen = 9\nplot(len / 2)', 'R.spread(R.div(_len, 2), bars.length)'],
  ['9.0 / 2 is never whole', v5('len = 9.0\nplot(len / 2)'), 'R.spread(R.div(_len, 2), bars.length)'],
  ['1e-4 written out', v5('eps = 1e-4\nplot(close * eps)'), 'let _eps = 0.0001;'],
  ['a price literal is put in points', v5('plot(close > 1.1 ? 1 : 0)'), 'R.gt(C, R.points(1.1, PX))'],
  ['history reads', v5('plot(close[1])'), 'R.prev(C, 1, bars.length)'],
  ['security of this symbol', v5('d = request.security(syminfo.tickerid, "D", close)\nplot(d)'), 'R.higher(bars, "D"'],
  ['a setting and its bounds', v5('len = input.int(14, "Length", minval=1)\nplot(ta.sma(close, len))'), 'key: "len", label: "Length", value: 14, min: 1, max: 1000000000, step: 1'],
  ['limits by place are not read', v5('len = input.int(14, "Length", 1, 50)\nplot(ta.sma(close, len))'), 'min: -1000000000, max: 1000000000'],
  ['a setting in an expression', v5('len = input.int(14) * 2\nplot(ta.sma(close, len))'), 'key: "in1"'],
  ['var carries the last high', v5('var float last = na\nif close > open\n    last := high\nplot(last)'), '_last = R.keep(cond_2, H, first_last, bars.length);'],
  ['a := under if', v5('x = 0.0\nif close > open\n    x := 1\nplot(x)'), '_x = R.iff(cond_2, 1, _x);'],
  ['a loop', v5('s = 0.0\nfor i = 0 to 9\n    s += 1\nplot(s)'), 'R.steps(0, 9, null, LOOPS)'],
  ['a function with a default', v5('f(x, n = 14) => ta.sma(x, n)\nplot(f(close))'), '_f(C, 14)'],
  ['a tuple', v5('[st, dir] = ta.supertrend(3, 10)\nplot(st)'), 'SUPERTREND(3, R.len(10, LENS))'],
  ['version 4 spellings', '//@version=4\nstudy("T", overlay=true)\nplot(sma(close, 5), color=red, style=linebr)', 'SMA(C, R.len(5, LENS))'],
  ['barstate.isconfirmed is true', v5('plot(barstate.isconfirmed ? close : na)'), 'R.iff(1, C, null)'],
  ['a comment mentioning array.new refuses nothing', v5('// array.new and request.financial\nplot(close)'), 'R.spread(C, bars.length)'],
  ['marks', v5('plotshape(close > open, location=location.belowbar, color=color.green)'), '"location.belowbar"'],
];

test('accepted scripts', async (t) => {
  for (const [name, src, fragment] of ACCEPTED) {
    await t.test(name, () => {
      const c = convert(src);
      assert.equal(c.ok, true, JSON.stringify(c.problems));
      assert.ok(c.code.includes(fragment), `${fragment}\n---\n${c.code}`);
    });
  }
});

// Refused scripts: the sentence and the line it is told at.
const REFUSED = [
  [v5('x = array.new_float(1)\nplot(close)'), 'uses arrays, matrices or maps', 3],
  [v5('plot(close)\nl = label.new(bar_index, high, "x")\nv = request.financial("A", "B", "C")'), 'reads something with request.* that is not a higher timeframe of this symbol', 5],
  [v5('while close > 0\n    x = 1\nplot(close)'), 'contains a while loop', 3],
  [v5('plot(barstate.islast ? 1 : 0)'), 'reads barstate.islast, which this cannot translate', 3],
  [v5('plot(syminfo.ticker == "EURUSD" ? 1 : 0)'), 'reads syminfo.ticker outside request.security, which this cannot translate', 3],
  [v5('plot(timeframe.period == "D" ? 1 : 0)'), 'depends on the chart context (barstate, timeframe or syminfo)', 3],
  [v5('plot(strategy.position_size)'), 'reads the state of its own account (strategy.position_size and the like), which is not known while the rules are being read', 3],
  [v5('x = 1.2.3\nplot(x)'), 'could not read the expression near "1.2.3"', 3],
  [v5('x = switch close\nplot(x)'), 'uses switch as a value, which is not supported yet', 3],
  [v5('plot(bar_index)'), 'does not say what "bar_index" is', 3],
  [v5('x := 1\nplot(x)'), 'assigns to "x" with := before it exists', 3],
  [v5('f(a) => a\nf = 2\nplot(close)'), 'declares "f" a second time, which this cannot translate', 4],
  [v5('x = 1\nif close > open\n    x = 2\nplot(x)'), 'declares "x" again inside an if or a loop, which in Pine is a new name there and not the one outside; write := to change that one', 5],
  [v5('for i = 0 to 10 by 0\n    x = 1\nplot(close)'), 'has a loop whose step is 0, so it would never end', 3],
  [v5('for i = 10 to 0 by 1\n    x = 1\nplot(close)'), 'has a loop whose step goes away from its end, so it would never end', 3],
  [v5('for i = 0 to bar_index\n    x = 1\nplot(close)'), 'has a loop whose end is not a number: bar_index changes from bar to bar', 3],
  [v5('plot(close)\nfor i = 0 to 3\n    x = 1'), 'has a loop that is never closed', 5],
  [v5('if close > open\n    x = 1\n  else\n    x = 2\nplot(close)'), 'has an else with no if above it', 5],
  [v5('plot((close - open) / 0.0001)'), 'divides a price by a written number as small as a pip or a tick, which this cannot translate', 3],
  [v5('hline(70)'), 'draws nothing this can show', 0],
  [v5('plot(close)', 'strategy("S")'), 'never enters a trade', 0],
  [v5('strategy.entry("L", strategy.long)\nplot(close)'), 'places orders but does not declare itself a strategy()', 3],
  [v5('strategy.entry("L", strategy.long)\nstrategy.exit("x", "L", 5)', 'strategy("S")'), 'gives strategy.exit() an argument called "qty", which this cannot translate', 4],
  [v5('strategy.entry("L", strategy.long)\nstrategy.exit("x", "L", trail_points=10, trail_offset=5)', 'strategy("S")'), 'gives strategy.exit() a trail_points and a trail_offset that are not the same, which this cannot translate', 4],
  [v5('strategy.entry("L", close > open ? strategy.long : strategy.short)', 'strategy("S")'), 'decides long or short from something that is not strategy.long or strategy.short', 3],
  [v5('n = input.int(5)\nf(x, k) => ta.sma(x, k)\nplot(ta.sma(close, close > open ? 3 : 5))'), 'gives ta.sma() a "length" that changes from bar to bar, which this cannot translate', 5],
  [v5('plot(ta.sma(close, 14), timeframe="D")'), 'gives plot() an argument called "timeframe", which this cannot translate', 3],
  [v5('plotarrow(close - open)'), 'uses plotarrow(), which this cannot translate', 3],
  [v5('x = 0.0\nx := nz(x[1]) + close - open\n[st, d] = ta.supertrend(x, 10)\nplot(st)'), 'hands ta.supertrend() a value worked out bar by bar, which this cannot translate', 5],
  [v5('y = close > open ? ta.mfi(hlc3, 14) : na\nplot(y)'), 'calls ta.mfi() only on some bars (inside an if, a ?: or an and/or), which this cannot translate', 3],
  [v5('x = 0.0\nx := nz(x[1]) + 1\nfor i = 0 to 3\n    var y = 1\nplot(x)'), 'has a line this cannot translate', 6],
];

test('refused scripts', async (t) => {
  for (const [src, why, line] of REFUSED) {
    await t.test(why, () => {
      const c = convert(src);
      assert.equal(c.ok, false);
      const p = c.problems.find((q) => q.why === why) || (c.reason === why ? c.problems[0] : null);
      assert.ok(p, `${why}\n${JSON.stringify(c)}`);
      assert.equal(p.line, line);
    });
  }
});

test('every matching pattern is told, each at its first line', () => {
  const c = convert(v5('a = array.new_float(1)\nb = matrix.new<float>()\nl = label.new(0, 0, "")\nwhile true\n    x = 1'));
  assert.equal(c.reason, 'not a script this can translate');
  assert.deepEqual(c.problems.map((p) => [p.why, p.line]), [
    ['uses arrays, matrices or maps', 3], ['draws labels, boxes, lines or tables', 5], ['contains a while loop', 6]]);
});

test('hostile input is refused quickly within the caps', () => {
  const deep = convert(v5('x = close' + '[1]'.repeat(16000) + '\nplot(x)'));
  assert.equal(deep.reason, 'has an expression nested too deeply, which this cannot translate');
  const bracket = convert('('.repeat(MAX_SOURCE));
  assert.equal(bracket.ok, false);
  const ops = convert(v5('x = ' + Array(20000).fill('close').join(' + ') + '\nplot(x)'));
  assert.equal(ops.ok, false);
  const long = convert('x'.repeat(MAX_SOURCE + 1));
  assert.equal(long.reason, `is ${MAX_SOURCE + 1} characters long, and a script here may be at most ${MAX_SOURCE}`);
  const joins = convert(v5(Array(3000).fill('x = 1 +').join('\n') + '\nplot(close)'));
  assert.equal(joins.ok, false);
});

test('texts from the script cannot break out of the module', async () => {
  for (const bad of ['a"b', 'a\\b', 'a\rb', 'a\nb', 'a\u2028b', 'a\u2029b', "a'+b"]) {
    const src = `//@version=5\nindicator(${JSON.stringify(bad).replace(/\\r/, '\r').replace(/\\n/, '')})\nplot(close)`;
    const c = convert(`//@version=5\nindicator(title=${lit(bad)})\nplot(close)`);
    void src;
    if (!c.ok) continue; // a title with a line end is cut by the reader, which is fine too
    const m = await load(c.code);
    assert.equal(Object.values(m.INDICATORS)[0].label, c.title);
  }
  const c = convert('//@version=5\nindicator("x\u2028y\\"); throw 1; //")\nplot(close)');
  assert.equal(c.ok, true);
  const m = await load(c.code);
  assert.equal(m.INDICATORS[c.key].label, c.title);
});

test('the key: slug and FNV-1a of the title, and a free file name', () => {
  assert.equal(fnv1a(''), '811c9dc5');
  assert.equal(fnv1a('a'), 'e40c292c');
  assert.equal(fnv1a('foobar'), 'bf9cf968');
  const c = convert('//@version=5\nindicator("نمودار")\nplot(close)');
  assert.equal(c.key, 'script_' + fnv1a('نمودار'));
  assert.equal(convert(v5('plot(close)', 'indicator("My  Fine -- Script!")')).key, 'my_fine_script_' + fnv1a('My  Fine -- Script!'));
  assert.equal(convert(v5('plot(close)'), { key: 'mine_1' }).key, 'mine_1');
  assert.equal(freeKey('k', ['a.js']), 'k');
  assert.equal(freeKey('k', ['k.js']), 'k_2');
  assert.equal(freeKey('k', new Set(['k.js', 'k_2.js'])), 'k_3');
});

test('a strategy: settings, rules and what it ignores', async () => {
  const src = `//@version=5
strategy("Cross", overlay=true, initial_capital=5000, pyramiding=2, default_qty_type=strategy.percent_of_equity, default_qty_value=10)
fast = input.int(9, "Fast")
f = ta.sma(close, fast)
s = ta.sma(close, 21)
if ta.crossover(f, s)
    strategy.entry("L", strategy.long, when=close > open)
if ta.crossunder(f, s)
    strategy.close("L")
strategy.exit("x", "L", loss=20, profit=40)
strategy.exit("y", "L", stop=close - 0.005)`;
  const c = convert(src);
  assert.equal(c.ok, true, JSON.stringify(c.problems));
  assert.deepEqual([c.kind, c.entries, c.closes, c.exits], ['strategy', 1, 1, 2]);
  assert.deepEqual(c.settings, { capital: 5000, qty: 10, qtyType: 'strategy.percent_of_equity', pyramiding: 2, commission: 0, slippage: 0 });
  assert.deepEqual(c.ignored, ['initial_capital', 'pyramiding']);
  const m = await load(c.code);
  assert.deepEqual(m.INDICATORS, {});
  const bars = randomBars(500);
  const sig = m.STRATEGY.build(bars, { fast: 9 }, { point: 0.00001 });
  assert.deepEqual(sig.lines, []);
  assert.equal(sig.entries[0].id, 'L');
  assert.equal(sig.entries[0].dir, 1);
  const C = bars.map((b) => b.c), O = bars.map((b) => b.o);
  const crossings = sig.entries[0].when.map((w, i) => w && !(C[i] > O[i]));
  assert.ok(!crossings.some(Boolean), 'enters only where the if and the when both hold');
  assert.deepEqual([sig.closes[0].id, sig.closes[0].dir], ['L', 1]);
  assert.deepEqual([sig.exits[0].loss, sig.exits[0].profit, sig.exits[0].from], [20, 40, 'L']);
  assert.equal(sig.exits[1].stop[10], C[10] - 500);
});

test('price units: the same decisions on instruments of different point sizes', async () => {
  const src = v5('level = input.float(1.1)\nplotshape(close > level and close - open > 0.0005)');
  const c = convert(src);
  assert.equal(c.ok, true, JSON.stringify(c.problems));
  const m = await load(c.code);
  const def = m.INDICATORS[c.key];
  const fine = randomBars(400, 3, 110000), coarse = fine.map((b) => ({ ...b, o: b.o / 1000, h: b.h / 1000, l: b.l / 1000, c: b.c / 1000 }));
  const on = (d) => d.dots[0].values.map((v) => v !== null);
  const a = on(def.build(fine, { level: 1.1 }, { point: 0.00001 })), b = on(def.build(coarse, { level: 1.1 }, { point: 0.01 }));
  assert.deepEqual(a, b);
  assert.ok(a.some(Boolean) && !a.every(Boolean));
});

test('a bad length draws nothing and says so once', async () => {
  const c = convert(v5('n = input.int(0)\nplot(ta.sma(close, n))'));
  const m = await load(c.code);
  const warned = [];
  const was = console.warn;
  console.warn = (s) => warned.push(s);
  try {
    for (let k = 0; k < 3; k++) {
      const d = m.INDICATORS[c.key].build(randomBars(50), { n: 0 }, {});
      assert.ok(d.lines[0].values.every((v) => v === null));
      assert.deepEqual(d.notes, ['a length came to 0, and a length has to be a whole number of at least 1, so nothing is drawn']);
    }
  } finally { console.warn = was; }
  assert.equal(warned.length, 1);
});

test('every sentence of the converter and its run-time has its Persian', async () => {
  const R = await import('../../web/pine-runtime.js');
  const m = await import('../../web/pine.js');
  const { PINE_FA } = await import('../../web/pine_fa.js');
  const have = new Set(PINE_FA.map((p) => p[0]));
  const all = [m.NOT_A_SCRIPT, m.NO_TRADE, m.DRAWS_NOTHING, ...Object.values(m.SENTENCES), ...Object.values(m.UNIT_SENTENCES), ...m.REFUSE_SENTENCES,
    R.LOOP_BAD_BOUND, R.LOOP_ZERO, R.LOOP_AWAY, R.LOOP_MANY, R.LOOP_LONG, R.TF_UNREADABLE, R.TF_BELOW];
  assert.deepEqual(all.filter((s) => !have.has(s)), []);
});

test('walked scripts: values worked out from their own earlier bars', async () => {
  const bars = randomBars(800, 13);
  const run = async (body) => {
    const c = convert(v5(body));
    assert.equal(c.ok, true, JSON.stringify(c.problems));
    return (await load(c.code)).INDICATORS[c.key].build(bars, {}, { point: 0.00001 }).lines[0].values;
  };
  const count = await run('var count = 0\nif close > open\n    count := count + 1\nplot(count)');
  let n = 0;
  assert.deepEqual(count, bars.map((b) => (b.c > b.o ? ++n : n)));
  const up = await run('x = 0.0\nx := close > open ? nz(x[1]) + 1 : 0\nplot(x)');
  let k = 0;
  assert.deepEqual(up, bars.map((b) => (k = b.c > b.o ? k + 1 : 0)));
  // a kept variable declared under an if starts on the first bar its condition holds
  const late = await run('if close > open + 0.0001\n    var float start = close\nplot(start)');
  const first = bars.findIndex((b) => b.c > b.o + 10);
  assert.deepEqual(late, bars.map((b, i) => (i < first ? null : bars[first].c)));
  // a ratchet: the stop only ever rises while the close stays above it
  const stop = await run('s = 0.0\ns := close > nz(s[1]) ? math.max(nz(s[1]), low - 0.001) : high + 0.001\nplot(s)');
  let prev = null;
  assert.deepEqual(stop, bars.map((b) => (prev = b.c > (prev ?? 0) ? Math.max(prev ?? 0, b.l - 100) : b.h + 100)));
});

// `x[k]` is x as bar k back ended, after every assignment of that bar: a read of x's earlier
// bars above a later assignment of x, in each form it takes, drawn the default way and walked,
// against the bars worked out here. The last rows read only what was handed over at the time
// (a call's own history, an expression's value there), which the later assignment leaves alone.
test('a history read of a name assigned again below it reads the bar before as it ended', async () => {
  const bars = randomBars(120, 29);
  const at = (f, i, k = 1) => (i >= k ? bars[i - k][f] : null);
  let kept = 0;
  const keptClose = bars.map((b) => (b.c > b.o ? (kept = b.c) : kept));
  const cases = [
    ['a later :=', 'x = close\ny = x[1]\nx := open\nplot(y)', (i) => at('o', i)],
    ['by two bars', 'x = close\ny = x[2]\nx := open\nplot(y)', (i) => at('o', i, 2)],
    ['by a setting', 'n = input.int(2)\nx = close\ny = x[n]\nx := open\nplot(y)', (i) => at('o', i, 2)],
    ['a later +=', 'x = close\ny = x[1]\nx += high - low\nplot(y)', (i) => (i ? bars[i - 1].c + bars[i - 1].h - bars[i - 1].l : null)],
    ['a later := under an if', 'x = close\ny = x[1]\nif close > open\n    x := open\nplot(y)', (i) => (i ? (bars[i - 1].c > bars[i - 1].o ? bars[i - 1].o : bars[i - 1].c) : null)],
    ['inside ?:', 'x = close\ny = close > open ? x[1] : 0\nx := open\nplot(y)', (i) => (bars[i].c > bars[i].o ? at('o', i) : 0)],
    ['inside a call', 'x = close\ny = math.max(x[1], low)\nx := open\nplot(y)', (i) => (i ? Math.max(bars[i - 1].o, bars[i].l) : null)],
    ['handed to a remembering call', 'x = close\ny = ta.sma(x[1], 2)\nx := open\nplot(y)', (i) => (i >= 2 ? (bars[i - 1].o + bars[i - 2].o) / 2 : null)],
    ['inside a function', 'x = close\nf() => x[1]\ny = f()\nx := open\nplot(y)', (i) => at('o', i)],
    ['a function\'s own local', 'f() =>\n    a = close\n    b = a[1]\n    a := open\n    b\nplot(f())', (i) => at('o', i)],
    ['an if condition', 'x = close\nz = 0.0\nif x[1] > open\n    z := 1\nx := open\nplot(z)', (i) => (i && bars[i - 1].o > bars[i].o ? 1 : 0)],
    ['drawn as it is', 'x = close\nplot(x[1])\nx := open', (i) => at('o', i)],
    ['a loop assigning after', 'x = close\ny = x[1]\nfor j = 0 to 1\n    x := x + (high - low)\nplot(y)', (i) => (i ? bars[i - 1].c + 2 * (bars[i - 1].h - bars[i - 1].l) : null)],
    ['a name taken from a tuple', '[m, sg, h] = ta.macd(close, 12, 26, 9)\ny = m[1]\nm := open\nplot(y)', (i) => at('o', i)],
    ['fed back', 'x = 0.0\ny = nz(x[1])\nx := y + 1\nplot(x)', (i) => i + 1],
    ['a var before its :=', 'var x = 0.0\ny = x[1]\nx := close\nplot(y)', (i) => at('c', i)],
    ['a var before its := under an if', 'var x = 0.0\ny = x[1]\nif close > open\n    x := close\nplot(y)', (i) => (i ? keptClose[i - 1] : null)],
    ['assigned before the read', 'x = close\nx := open\ny = x[1]\nplot(y)', (i) => at('o', i)],
    ['ta.change', 'x = close\ny = ta.change(x)\nx := open\nplot(y)', (i) => (i ? bars[i].c - bars[i - 1].c : null)],
    ['ta.mom', 'x = close\ny = ta.mom(x, 2)\nx := open\nplot(y)', (i) => (i >= 2 ? bars[i].c - bars[i - 2].c : null)],
    ['a parameter', 'x = close\nf(s) => s[1]\ny = f(x)\nx := open\nplot(y)', (i) => at('c', i)],
    ['an expression', 'x = close\ny = (x + 0)[1]\nx := open\nplot(y)', (i) => at('c', i)],
    ['by 0 bars', 'x = close\ny = x[0]\nx := open\nplot(y)', (i) => bars[i].c],
  ];
  const near = (a, b) => (a === null || b === null ? a === b : Math.abs(a - b) <= 1e-6 * Math.max(1, Math.abs(b)));
  const wrong = [];
  for (const [name, body, want] of cases) {
    for (const walk of [false, true]) {
      const c = convert(v5(body), { walk });
      assert.equal(c.ok, true, `${name}: ${JSON.stringify(c.problems)}`);
      const got = (await load(c.code)).INDICATORS[c.key].build(bars, { n: 2 }, {}).lines[0].values;
      const bad = got.findIndex((v, i) => !near(v, want(i)));
      if (bad >= 0) wrong.push(`${name}${walk ? ' (walked)' : ''}: bar ${bad} drew ${got[bad]}, not ${want(bad)}`);
    }
  }
  assert.deepEqual(wrong, []);
});

// A request block works its lines out again over the other timeframe's bars as they stand where
// it is asked, so an earlier bar it reads of a name assigned again below cannot be what Pine reads.
test('a request block reading earlier bars of a name assigned again below is refused at its line', () => {
  const why = 'asks request.security for "x", which cannot be worked out again on the other timeframe';
  const ask = 'd = request.security(syminfo.tickerid, "D", x[1])';
  const cases = [
    [`x = close\n${ask}\nx := open\nplot(d)`, why],
    [`x = close\n${ask}\nplot(d)\nif close > open\n    x := open`, why],
    [`var x = 0.0\n${ask}\nx := close\nplot(d)`, why],
    ['x = close\nf() => x[1]\ng() => f() + 0\nd = request.security(syminfo.tickerid, "D", g())\nx := open\nplot(d)', why, 6],
    // a name made of those earlier bars, asked for above the assignment or below it
    ['x = close\ny = x[1]\nd = request.security(syminfo.tickerid, "D", y)\nx := open\nplot(d)', why, 5],
    ['x = close\ny = x[1]\nx := open\nd = request.security(syminfo.tickerid, "D", y)\nplot(d)', why, 6],
    [`x = close\nx := open\n${ask}\nplot(d)`, null],
    ['x = close\nd = request.security(syminfo.tickerid, "D", x[0])\nx := open\nplot(d)', null],
    ['x = close\nd = request.security(syminfo.tickerid, "D", x)\nx := open\nplot(d)', null],
  ];
  for (const [body, want, line = 4] of cases) {
    const c = convert(v5(body));
    if (!want) { assert.equal(c.ok, true, body); continue; }
    assert.equal(c.ok, false, body);
    assert.deepEqual([c.reason, c.problems[0].line, c.problems[0].text], [want, line, v5(body).split('\n')[line - 1]], body);
  }
});

// The walk forced on scripts that do not need it answers exactly what column mode answers.
const BOTH_WAYS = [
  'len = input.int(10)\nm = ta.sma(close, len)\nplot(m)\nplot(close > m ? high : low)',
  'var float last = na\nif close > open\n    last := high\nplot(last)',
  'x = 0.0\nif close > open\n    x := close - open\nelse\n    x := open - close\nplot(x)\nplotshape(ta.crossover(close, ta.ema(close, 20)))',
  'd = request.security(syminfo.tickerid, "60", ta.sma(close, 3))\nplot(d)\nplot(close[2] - close)',
];
test('the walk and column mode agree', async () => {
  const bars = randomBars(1000, 17);
  for (const body of BOTH_WAYS) {
    const col = convert(v5(body)), walked = convert(v5(body), { walk: true });
    assert.equal(col.ok && walked.ok, true, JSON.stringify([col.problems, walked.problems]));
    assert.notEqual(col.code, walked.code);
    assert.ok(walked.code.includes('for (let i = 0; i < bars.length; i++)'));
    const a = (await load(col.code)).INDICATORS[col.key].build(bars, { len: 10 }, { point: 0.00001 });
    const b = (await load(walked.code)).INDICATORS[walked.key].build(bars, { len: 10 }, { point: 0.00001 });
    assert.deepEqual(b, a, body);
  }
});

test('a remembering call under an if sees only the bars where it runs', async () => {
  const bars = randomBars(600, 29);
  for (const [call, hand] of [
    ['ta.sma(close, 3)', (w) => (w.length < 3 ? null : (w.at(-1) + w.at(-2) + w.at(-3)) / 3)],
    ['ta.highest(close, 4)', (w) => (w.length < 4 ? null : Math.max(...w.slice(-4)))],
  ]) {
    for (const form of [`x = 0.0\nif close > open\n    x := ${call}\nplot(x)`, `y = close > open ? ${call} : na\nplot(y)`]) {
      const c = convert(v5(form));
      assert.equal(c.ok, true, JSON.stringify(c.problems));
      const got = (await load(c.code)).INDICATORS[c.key].build(bars, {}, {}).lines[0].values;
      // x = 0.0 runs on every bar, so the bars outside the if hold 0
      const seen = [];
      const want = bars.map((b) => {
        if (b.c > b.o) { seen.push(b.c); return hand(seen); }
        return form.startsWith('x') ? 0 : null;
      });
      for (let i = 0; i < bars.length; i++) assert.ok(want[i] === null ? got[i] === null : Math.abs(got[i] - want[i]) < 1e-9, `${form} bar ${i}: ${got[i]} vs ${want[i]}`);
    }
  }
  const e = convert(v5('x = 0.0\nif close > open\n    x := ta.ema(close, 3)\nplot(x)'));
  const got = (await load(e.code)).INDICATORS[e.key].build(bars, {}, {}).lines[0].values;
  const ups = bars.filter((b) => b.c > b.o).map((b) => b.c);
  let ema = (ups[0] + ups[1] + ups[2]) / 3;
  const third = bars.findIndex((b, i) => b.c > b.o && bars.slice(0, i + 1).filter((q) => q.c > q.o).length === 3);
  assert.ok(Math.abs(got[third] - ema) < 1e-9);
  const fourth = bars.findIndex((b, i) => i > third && b.c > b.o);
  ema = ups[3] * 0.5 + ema * 0.5;
  assert.ok(Math.abs(got[fourth] - ema) < 1e-9);
});

// A SuperTrend as it is commonly published: ratcheting bands and a trend that each read their own
// previous bar, walked bar by bar, against the same rules worked out here.
test('a published SuperTrend script', async () => {
  const src = `//@version=5
  indicator("Supertrend classic", overlay = true)
  Periods = input(title="ATR Period", defval=10)
  Multiplier = input.float(title="ATR Multiplier", step=0.1, defval=3.0)
  atr = ta.atr(Periods)
  up = hl2 - (Multiplier * atr)
  up1 = nz(up[1], up)
  up := close[1] > up1 ? math.max(up, up1) : up
  dn = hl2 + (Multiplier * atr)
  dn1 = nz(dn[1], dn)
  dn := close[1] < dn1 ? math.min(dn, dn1) : dn
  trend = 1
  trend := nz(trend[1], trend)
  trend := trend == -1 and close > dn1 ? 1 : trend == 1 and close < up1 ? -1 : trend
  upPlot = plot(trend == 1 ? up : na, title="Up Trend", style=plot.style_linebr, linewidth=2, color=color.green)
  buySignal = trend == 1 and trend[1] == -1
  plotshape(buySignal ? up : na, title="UpTrend Begins", location=location.absolute, style=shape.circle, size=size.tiny, color=color.green)
  dnPlot = plot(trend == 1 ? na : dn, title="Down Trend", style=plot.style_linebr, linewidth=2, color=color.red)
  fill(upPlot, dnPlot, color=color.new(color.green, 90))
  alertcondition(buySignal, title="SuperTrend Buy", message="SuperTrend Buy!")`;
  const c = convert(src);
  assert.equal(c.ok, true, JSON.stringify(c.problems));
    assert.deepEqual(c.dropped, ['plotshape size', 'fill', 'alertcondition']);
  const m = await load(c.code);
  const bars = randomBars(2000, 4);
  const d = m.INDICATORS[c.key].build(bars, { Periods: 10, Multiplier: 3 }, { point: 0.00001 });
  // by hand
  const tr = bars.map((b, i) => (i === 0 ? b.h - b.l : Math.max(b.h - b.l, Math.abs(b.h - bars[i - 1].c), Math.abs(b.l - bars[i - 1].c))));
  const atr = []; let s = 0;
  for (let i = 0; i < bars.length; i++) { if (i < 10) { s += tr[i]; atr.push(i === 9 ? s / 10 : null); } else atr.push((atr[i - 1] * 9 + tr[i]) / 10); }
  let upP = null, dnP = null, tP = null; const upL = [], dnL = [];
  for (let i = 0; i < bars.length; i++) {
    const b = bars[i], hl2 = (b.h + b.l) / 2;
    let up = atr[i] === null ? null : hl2 - 3 * atr[i];
    const up1 = upP ?? up;
    if (i > 0 && up !== null && up1 !== null && bars[i - 1].c > up1) up = Math.max(up, up1);
    let dn = atr[i] === null ? null : hl2 + 3 * atr[i];
    const dn1 = dnP ?? dn;
    if (i > 0 && dn !== null && dn1 !== null && bars[i - 1].c < dn1) dn = Math.min(dn, dn1);
    let trend = tP ?? 1;
    trend = trend === -1 && dn1 !== null && b.c > dn1 ? 1 : trend === 1 && up1 !== null && b.c < up1 ? -1 : trend;
    upL.push(trend === 1 ? up : null); dnL.push(trend === 1 ? null : dn);
    upP = up; dnP = dn; tP = trend;
  }
  const near = (a, b) => a.every((v, i) => (v === null ? b[i] === null : Math.abs(v - b[i]) < 1e-6));
    assert.ok(near(upL, d.lines[0].values), 'the up line');
    assert.ok(near(dnL, d.lines[1].values), 'the down line');
    assert.ok(d.dots[0].values.some((v) => v !== null));
});

// Each script forced through the walk, every line then run bar by bar with the stepping forms,
// against its column code over the same seeded bars: the two must agree to the last digit.
const STEPPED = ['ta.sma(x, 5)', 'ta.ema(x, 5)', 'ta.rma(x, 5)', 'ta.wma(x, 5)', 'ta.hma(x, 9)', 'ta.rsi(x, 7)', 'ta.cci(x, 3)', 'ta.cum(x)',
  'fixnan(x)', 'ta.barssince(x > 0)', 'ta.valuewhen(x > 0, close, 1)', 'ta.highest(x, 5)', 'ta.lowest(x, 5)', 'ta.highestbars(x, 5)',
  'ta.linreg(x, 3, 0)', 'ta.dev(x, 3)', 'ta.median(x, 4)', 'ta.stdev(x, 3)', 'ta.variance(x, 3)', 'math.sum(x, 3)', 'ta.percentrank(x, 3)',
  'ta.rising(x, 3)', 'ta.roc(x, 3)', 'ta.mom(x, 3)', 'ta.change(x)', 'ta.correlation(x, close, 3)', 'ta.stoch(x, high, low, 3)',
  'ta.pivothigh(x, 2, 2)', 'ta.crossover(x, 0)', 'ta.vwma(x, 4)', 'ta.mfi(x, 5)', 'ta.atr(5)', 'x[2]', 'ta.highest(4)', 'ta.alma(x, 3, 0.85, 6)'];
test('every stepping form walked agrees with its column', async () => {
  const bars = randomBars(600, 17);
  for (const call of STEPPED) {
    // gaps on the falling bars, so the forms skip and count missing values as their columns do
    const body = `x = close - open + (close > open ? 5 : na)\ny = ${call}\nplot(y)`;
    const col = convert(v5(body)), walked = convert(v5(body), { walk: true });
    assert.equal(col.ok && walked.ok, true, call);
    assert.ok(walked.code.includes('for (let i = 0; i < bars.length; i++)'), call);
    const a = (await load(col.code)).INDICATORS[col.key].build(bars, {}, {}).lines[0].values;
    const b = (await load(walked.code)).INDICATORS[walked.key].build(bars, {}, {}).lines[0].values;
    assert.deepEqual(b, a, call);
    assert.ok(a.some((v) => v !== null), call);
  }
});

// Scripts with loops, tuples and functions, run both ways.
const BOTH_WAYS_MORE = [
  's = 0.0\nfor i = 0 to 3\n    s += close[i] - open[i]\nplot(s)',
  '[m, sg, h] = ta.macd(close - open, 3, 6, 4)\n[st, dir] = ta.supertrend(3, 10)\nplot(m + h)\nplot(dir > 0 ? st : na)',
  'f(a, n) => ta.sma(a, n) - a[1]\nplot(f(close - open, 4))\nplot(f(high, 3))',
  'g(a, b) => a > b ? a - b : b - a\nplot(g(close, open) + g(high, low))',
  'c = ta.crossover(ta.ema(close, 5), ta.ema(close, 12))\nplotshape(c)\nplot(ta.valuewhen(c, close, 0))',
  'x = close - open + (close > open ? 5 : na)\n[m, u, l] = ta.bb(x, 3, 2)\nplot(u)\nplot(l)\nplot(ta.stdev(x, 4))',
  '[p, m, a] = ta.dmi(5, 3)\n[k, ku, kl] = ta.kc(hl2, 5, 1.5)\nplot(p - m + a)\nplot(ku)\nplot(ta.vwap + ta.obv)',
  'x = ta.ema(close - open, 4)\nplot(x, offset=2)\nplot(x, offset=-3)\nplotshape(x > 0, offset=1)',
  // bar series read only inside a function, a loop or a one-bar call still get their columns
  'f(n) => ta.sma(hl2, n) - low\ns = 0.0\nfor i = 0 to 2\n    s += volume[i]\nplot(f(3) + s)\nplot(ta.vwma(ohlc4, 4))',
];
test('loops, tuples and functions walked agree with column mode', async () => {
  const bars = randomBars(700, 31);
  for (const body of BOTH_WAYS_MORE) {
    const col = convert(v5(body)), walked = convert(v5(body), { walk: true });
    assert.equal(col.ok && walked.ok, true, JSON.stringify([body, col.problems, walked.problems]));
    const a = (await load(col.code)).INDICATORS[col.key].build(bars, {}, {});
    const b = (await load(walked.code)).INDICATORS[walked.key].build(bars, {}, {});
    assert.deepEqual(b, a, body);
  }
});

// In a script walked for another reason (a counter that reads its bar before), a loop's passes
// each read what the passes before them left, and `x[i]` from 0 reads x as it stands.
const COUNTED = 'n = 0.0\nn := nz(n[1]) + 1\n';
const LOOPS_WALKED = [
  ['a sum over the last four bars', 's = 0.0\nfor i = 0 to 3\n    s += close[i] - open[i]\nplot(s)',
    (bars, i) => (i < 3 ? null : [0, 1, 2, 3].reduce((a, k) => a + bars[i - k].c - bars[i - k].o, 0))],
  ['a name raised three times', 'x = 0.0\nfor i = 1 to 3\n    x := x + 1\nplot(x)', () => 3],
  ['a local of the loop added in', 's = 0.0\nfor i = 0 to 2\n    t = high[i] - low[i]\n    s := s + t\nplot(s)',
    (bars, i) => (i < 2 ? null : [0, 1, 2].reduce((a, k) => a + bars[i - k].h - bars[i - k].l, 0))],
  ['an if inside the loop', 's = 0.0\nfor i = 0 to 2\n    if close[i] > open[i]\n        s += 1\n    else\n        s -= 1\nplot(s)',
    // before the first bar the closes are missing, the test fails and the else runs
    (bars, i) => [0, 1, 2].reduce((a, k) => a + (i - k >= 0 && bars[i - k].c > bars[i - k].o ? 1 : -1), 0)],
];
test('a loop in a walked script reads what its passes so far left', async () => {
  const bars = randomBars(400, 19);
  for (const [what, body, hand] of LOOPS_WALKED) {
    for (const opts of [{}, { walk: true }]) {
      const c = convert(v5(COUNTED + body), opts);
      assert.equal(c.ok, true, JSON.stringify(c.problems));
      assert.ok(c.code.includes('for (let i = 0; i < bars.length; i++)'), what);
      const got = (await load(c.code)).INDICATORS[c.key].build(bars, {}, {}).lines[0].values;
      assert.deepEqual(got, bars.map((b, i) => hand(bars, i)), `${what} ${JSON.stringify(opts)}`);
    }
  }
});

// The commonest hand-made average: a mean summed in a loop seeds an average that reads its own bar
// before.
test('a published average summed in a loop', async () => {
  const src = v5(`length = input.int(9, "Length")
source = close
alpha = 2.0 / (length + 1)
sma = 0.0
for i = 0 to length - 1
    sma := sma + source[i] / length
ema = 0.0
ema := na(ema[1]) ? sma : alpha * source + (1 - alpha) * nz(ema[1])
plot(ema)`, 'indicator("Hand EMA", overlay=true)');
  const c = convert(src);
  assert.equal(c.ok, true, JSON.stringify(c.problems));
  const bars = randomBars(500, 3), n = 9, alpha = 2 / (n + 1);
  const got = (await load(c.code)).INDICATORS[c.key].build(bars, { length: n }, {}).lines[0].values;
  let ema = null;
  const want = bars.map((b, i) => {
    const sma = i < n - 1 ? null : bars.slice(i - n + 1, i + 1).reduce((a, q) => a + q.c / n, 0);
    return (ema = ema === null ? sma : alpha * b.c + (1 - alpha) * ema);
  });
  want.forEach((w, i) => assert.ok(w === null ? got[i] === null : Math.abs(got[i] - w) < 1e-6, `bar ${i}: ${got[i]} vs ${w}`));
});

test('what Pine runs on some bars only is walked on those bars only', async () => {
  const bars = randomBars(500, 41);
  const run = async (src, which = 'lines') => {
    const c = convert(src);
    assert.equal(c.ok, true, JSON.stringify(c.problems));
    return (await load(c.code)).INDICATORS[c.key].build(bars, {}, {})[which];
  };
  // a high-water mark kept under an if is the running highest high
  const hw = await run(v5('var float hw = na\nif na(hw) or high > hw\n    hw := high\nplot(hw)'));
  let top = -Infinity;
  assert.deepEqual(hw[0].values, bars.map((b) => (top = Math.max(top, b.h))));
  // c on every other bar: the ?: averages the closes where c held, three at a time; version 4's iff every bar
  const c = 'c = bar % 2 == 0';
  const every = v5(`bar = ta.cum(1) - 1\n${c}\nplot(c ? ta.sma(close, 3) : na)`);
  const got = (await run(every))[0].values;
  const held = [];
  bars.forEach((b, i) => {
    if (i % 2) { assert.equal(got[i], null); return; }
    held.push(b.c);
    const want = held.length < 3 ? null : (held.at(-1) + held.at(-2) + held.at(-3)) / 3;
    assert.ok(want === null ? got[i] === null : Math.abs(got[i] - want) < 1e-9, `bar ${i}`);
  });
  const v4 = '//@version=4\nstudy("T")\nbar = cum(1) - 1\nc = bar % 2 == 0\nplot(iff(c, sma(close, 3), na))';
  const all = (await run(v4))[0].values;
  bars.forEach((b, i) => {
    const want = i % 2 || i < 2 ? null : (b.c + bars[i - 1].c + bars[i - 2].c) / 3;
    assert.ok(want === null ? all[i] === null : Math.abs(all[i] - want) < 1e-9, `iff bar ${i}`);
  });
  // version 6 works the right side of `and` out only where the left holds; version 5 on every bar
  const cross = (v) => `//@version=${v}\nindicator("T")\nbar = ta.cum(1) - 1\nc = bar % 2 == 0\nplotshape(c and ta.crossover(close, open))`;
  const five = (await run(cross(5), 'dots'))[0].values.map((x) => x !== null);
  const six = (await run(cross(6), 'dots'))[0].values.map((x) => x !== null);
  const on = (i) => i > 0 && bars[i].c > bars[i].o && bars[i - 1].c <= bars[i - 1].o;
  assert.deepEqual(five, bars.map((b, i) => i % 2 === 0 && on(i)));
  // in version 6 the crossover compares each even bar with the even bar before it
  assert.deepEqual(six, bars.map((b, i) => i % 2 === 0 && i >= 2 && b.c > b.o && bars[i - 2].c <= bars[i - 2].o));
});

test('each call of a function keeps its own history', async () => {
  const bars = randomBars(300, 43);
  const build = async (body) => {
    const c = convert(v5(body));
    assert.equal(c.ok, true, JSON.stringify(c.problems));
    return (await load(c.code)).INDICATORS[c.key].build(bars, {}, {}).lines.map((l) => l.values);
  };
  // a local read one call back, the function called under an if: the previous call's value
  const [lastUp] = await build('f(x) =>\n    v = 0.0\n    v := x\n    nz(v[1])\ny = 0.0\nif close > open\n    y := f(close)\nplot(y)');
  let prev = 0;
  bars.forEach((b, i) => {
    if (b.c > b.o) { assert.equal(lastUp[i], prev, `bar ${i}`); prev = b.c; } else assert.equal(lastUp[i], 0);
  });
  // a counting function called twice on one line: two separate counts
  const [twice] = await build('n(x) =>\n    k = 0\n    k := nz(k[1]) + x\n    k\nplot(n(1) * 1000 + n(2))');
  assert.deepEqual(twice, bars.map((b, i) => (i + 1) * 1000 + (i + 1) * 2));
});

// Price units on an instrument whose price step is 0.00001: each script, and the fragment its
// module must hold (a written number put in points where it meets a price, left alone elsewhere)
// or the sentence it is refused with.
const UNITS = [
  ['plot(close > 1.1 ? 1 : 0)', 'R.gt(C, R.points(1.1, PX))'],
  ['plot(ta.rsi(close, 14) > 70 ? 1 : 0)', 'R.gt(RSI(C, R.len(14, LENS)), 70)'],
  ['plot(close - open > 0.001 ? 1 : 0)', 'R.gt(R.sub(C, O), R.points(0.001, PX))'],
  ['plot(close * 1.01)', 'R.mul(C, 1.01)'],
  ['plot((close - open) / 2)', 'R.div(R.sub(C, O), 2)'],
  ['plot(close * close > 1.21 ? 1 : 0)', 'R.gt(R.mul(C, C), R.mul(1.21, R.pow(PX, 2)))'],
  ['plot(math.round(close, 2))', 'R.points(R.round(R.div(C, PX), 2), PX)'],
  ['plot(math.log(close) - math.log(close[1]) > 0.001 ? 1 : 0)', 'R.log(R.div(R.prev(C, 1, bars.length), PX))), 0.001)'],
  ['g(x, y) => x + y\nplot(g(close, 0.001))', '_g(C, R.points(0.001, PX))'],
  ['plot(close + ta.rsi(close, 14) * 0.0001)', 'R.mul(RSI(C, R.len(14, LENS)), R.points(0.0001, PX))'],
  ['x = 0.0\nif close > x + 0.002\n    x := close\nplot(x)', 'R.gt(C, R.add(_x, R.points(0.002, PX)))'],
  ['plot(close % 0.5)', 'R.mod(C, R.points(0.5, PX))'],
  ['plot((close - open) / 0.0001)', 'divides a price by a written number as small as a pip or a tick, which this cannot translate', 3],
  ['n = input.float(0.0001)\nplot((close - open) / n)', 'divides a price by a written number as small as a pip or a tick, which this cannot translate', 4],
  ['plot(close + close * close)', 'multiplies, roots or inverts a price and then adds the answer to a price or a written number, or compares the two, which this cannot translate', 3],
  ['f(x) => x + 0.001\nplot(f(close))', 'adds a written number to a price handed to f(), or compares the two, which this cannot translate', 4],
  ['h(x) => math.round(x)\nplot(h(close))', 'rounds a price handed to h(), or takes its log, which this cannot translate', 4],
];
test('price units of written numbers', async (t) => {
  for (const [body, want, line] of UNITS) {
    await t.test(body, () => {
      const c = convert(v5(body));
      if (line === undefined) {
        assert.equal(c.ok, true, JSON.stringify(c.problems));
        assert.ok(c.code.includes(want), `${want}\n${c.code.slice(c.code.indexOf('\n  {\n'))}`);
      } else {
        assert.equal(c.ok, false, want);
        assert.deepEqual([c.problems[0].why, c.problems[0].line], [want, line]);
      }
    });
  }
});

test('price units of orders and levels', async () => {
  const st = convert(v5('strategy.entry("L", strategy.long)\nstrategy.exit("x", "L", loss=(close - low) / 0.0001, stop=close - 0.005)', 'strategy("S")'));
  assert.equal(st.ok, true, JSON.stringify(st.problems));
  const bars = randomBars(50, 3);
  const sig = (await load(st.code)).STRATEGY.build(bars, {}, { point: 0.00001 });
  // a loss of (close - low) / 0.0001 is that many ticks, the stop 500 points under the close
  assert.ok(Math.abs(sig.exits[0].loss[9] - (bars[9].c - bars[9].l) / 10) < 1e-9);
  assert.equal(sig.exits[0].stop[9], bars[9].c - 500);
  const bad = convert(v5('strategy.entry("L", strategy.long)\nstrategy.exit("x", "L", stop=ta.rsi(close, 14))', 'strategy("S")'));
  assert.equal(bad.problems[0].why, 'gives strategy.exit() a "stop" whose unit this cannot work out from the prices it is made of');
  const level = async (src) => (await load(convert(src).code)).INDICATORS[convert(src).key].build(bars, {}, { point: 0.00001 }).levels[0].value;
  assert.equal(await level(v5('plot(close)\nhline(1.1)', 'indicator("T", overlay=true)')), 110000);
  assert.equal(await level(v5('plot(close)\nhline(1.1)')), 110000, 'beside a price plot');
  assert.equal(await level(v5('plot(ta.rsi(close, 14))\nhline(70)')), 70);
  // no price step given: written numbers stay as written
  const c = convert(v5('plot(close > 1.1 ? 1 : 0)'));
  const flat = randomBars(20, 5, 1);
  const d = (await load(c.code)).INDICATORS[c.key].build(flat, {}, {});
  assert.deepEqual(d.lines[0].values, flat.map((b) => (b.c > 1.1 ? 1 : 0)));
});

test('a name written first as zero and later as a price is read again as a price', () => {
  // the second reading puts 0.002 in points where x first read as zero; x itself is left as written
  const c = convert(v5('x = 0.0\nif close > x + 0.002\n    x := close\nplot(x)'));
  assert.ok(c.code.includes('let _x = 0;'));
  assert.ok(c.code.includes('R.add(_x, R.points(0.002, PX))'));
});

test('names that turn out to be prices one through another: read again up to eight times', () => {
  // each name is declared as zero and later handed the next; the last is handed the close
  const chain = (k) => {
    const ns = 'abcdefghij'.split('').slice(0, k);
    return v5(`${ns.map((n) => `${n} = 0.0`).join('\n')}\nplot(close > a + 0.001 ? 1 : 0)\n${ns.slice(0, -1).map((n, i) => `${n} := ${ns[i + 1]}`).join('\n')}\n${ns[k - 1]} := close\nplot(a)`);
  };
  const short = convert(chain(7));
  assert.equal(short.ok, true, JSON.stringify(short.problems));
  assert.ok(short.code.includes('R.add(_a, R.points(0.001, PX))'));
  assert.equal(convert(chain(9)).reason, 'reads names before they are written, one through another, in a chain too long to work out, which this cannot translate');
});

test('a kept variable read before its next assignment sees the value the bar before left', async () => {
  const bars = randomBars(200, 47);
  const c = convert(v5('var float x = 0.0\ny = x + 1\nx := close\nplot(y)'));
  assert.equal(c.ok, true, JSON.stringify(c.problems));
  assert.ok(c.code.includes('for (let i = 0; i < bars.length; i++)'));
  const got = (await load(c.code)).INDICATORS[c.key].build(bars, {}, {}).lines[0].values;
  assert.deepEqual(got, bars.map((b, i) => (i === 0 ? 1 : bars[i - 1].c + 1)));
});

test('a walked module saved by the first converter still runs, and draws what converting it again draws', async () => {
  const { readFileSync } = await import('node:fs');
  const saved = readFileSync(new URL('../data/pine_saved_walked.txt', import.meta.url), 'utf8');
  assert.match(saved, /R\.stepper\("ema", null\)/);
  const src = v5('bar = ta.cum(1) - 1\nc = bar % 2 == 0\nplot(c ? ta.ema(close, 3) : na)\nplot(c ? ta.rsi(close, 4) : na)\nplot(c ? ta.highest(high, 5) : na)',
    'indicator("Old walked")');
  const bars = randomBars(300, 5);
  const old = await load(saved);
  const now = convert(src);
  assert.equal(now.ok, true, JSON.stringify(now.problems));
  assert.deepEqual(Object.keys(old.INDICATORS), [now.key]);
  assert.deepEqual(old.INDICATORS[now.key].build(bars, {}, {}), (await load(now.code)).INDICATORS[now.key].build(bars, {}, {}));
});
