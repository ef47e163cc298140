// Converted scripts at the edges of the walk, of request.security blocks and of the series
// functions: one table each, every row a script, what the converter answers, and for those it
// converts the values drawn on seeded bars against the same numbers worked out here by hand.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { convert } from '../../web/pine.js';
import { load, randomBars } from './pine_load.mjs';
import { setLanguage, tf } from '../../web/i18n.js';
import { registerPineTexts } from '../../web/pine_fa.js';

const v5 = (body) => `//@version=5\nindicator("T")\n${body}\n`;
const ENV = { point: 0.00001 };
const BARS = randomBars(300, 41);

// Every line the script draws, with its settings as given (or as in `params`).
async function lines(src, { bars = BARS, walk = false, params = {} } = {}) {
  const c = convert(src, { walk });
  assert.equal(c.ok, true, `${src}\n${JSON.stringify(c.problems)}`);
  const p = { ...Object.fromEntries(c.params.map((q) => [q.key, q.value])), ...params };
  return (await load(c.code)).INDICATORS[c.key].build(bars, p, ENV).lines.map((l) => l.values);
}
const near = (got, want, what) => {
  assert.equal(got.length, want.length, what);
  got.forEach((v, i) => {
    if (want[i] === null) assert.equal(v, null, `${what} at ${i}: ${v}`);
    else assert.ok(v !== null && Math.abs(v - want[i]) <= 1e-9 * Math.max(1, Math.abs(want[i])), `${what} at ${i}: ${v} against ${want[i]}`);
  });
};
// A refusal of a call on some bars only, at its line, in English and in Persian; its problem.
function someBarsOnly(c, name, line, what) {
  assert.equal(c.ok, false, what);
  const [p] = c.problems;
  assert.deepEqual([p.why, p.line], [`calls ${name}() only on some bars (inside an if, a ?: or an and/or), which this cannot translate`, line], what);
  registerPineTexts();
  setLanguage('fa');
  try {
    assert.equal(tf(p.key, p.values), `\u2066${name}\u2069() رو فقط روی بعضی میله‌ها صدا می‌زنه (داخل یه \u2066if\u2069، یه \u2066?:\u2069 یا یه \u2066and/or\u2069)، که این نمی‌تونه ترجمه‌ش کنه`);
  } finally { setLanguage('en'); }
  return p;
}
const refused = (src, why, line) => {
  const c = convert(src);
  assert.equal(c.ok, false, src);
  assert.deepEqual(c.problems.map((p) => [p.why, p.line]), [[why, line]], src);
};

// ---- by hand ----
const counted = (holds) => { let k = 0; return holds.map((h) => (k = h ? k + 1 : 0)); };
const typical = (bars) => bars.map((b) => (b.h + b.l + b.c) / 3);
// money flow: the typical price times the volume, up when the typical price rose, over n changes
const mfi = (bars, n) => {
  const tp = typical(bars);
  return bars.map((b, i) => {
    if (i < n) return null;
    let up = 0, down = 0;
    for (let j = i - n + 1; j <= i; j++) {
      if (tp[j] > tp[j - 1]) up += tp[j] * bars[j].v;
      else if (tp[j] < tp[j - 1]) down += tp[j] * bars[j].v;
    }
    return down === 0 ? 100 : 100 - 100 / (1 + up / down);
  });
};
const wpr = (bars, n) => bars.map((b, i) => {
  if (i < n - 1) return null;
  const w = bars.slice(i - n + 1, i + 1), hh = Math.max(...w.map((x) => x.h)), ll = Math.min(...w.map((x) => x.l));
  return hh === ll ? null : ((hh - b.c) / (hh - ll)) * -100;
});
// Pine's ema: the average of the first n values, then each value weighted 2 / (n + 1)
const ema = (s, n) => {
  const out = s.map(() => null), a = 2 / (n + 1);
  let e = null;
  for (let i = 0; i < s.length; i++) {
    if (i === n - 1) e = s.slice(0, n).reduce((x, y) => x + y, 0) / n;
    else if (i >= n) e = a * s[i] + (1 - a) * e;
    out[i] = e;
  }
  return out;
};

// The remembering calls of the converter, each in the condition of a ?: whose side reads the walked
// name's bar before: the condition runs on every bar, so none is refused.
const IN_CONDITION = [
  'ta.sma(close, 5)', 'ta.ema(close, 5)', 'ta.rma(close, 5)', 'ta.rsi(close, 5)', 'ta.wma(close, 5)', 'ta.stdev(close, 5)',
  'ta.highest(close, 5)', 'ta.lowest(5)', 'ta.hma(close, 9)', 'ta.atr(5)', 'ta.cum(close)', 'fixnan(close)',
  'ta.sar(0.02, 0.02, 0.2)', 'ta.cci(close, 5)', 'ta.roc(close, 5)', 'ta.linreg(close, 5, 0)', 'ta.percentrank(close, 5)',
  'ta.correlation(close, open, 5)', 'ta.vwma(close, 5)', 'ta.mfi(hlc3, 5)', 'ta.wpr(5)', 'ta.variance(close, 5)',
  'ta.dev(close, 5)', 'ta.median(close, 5)', 'ta.highestbars(5)', 'ta.lowestbars(low, 5)', 'ta.stoch(close, high, low, 5)',
  'ta.alma(close, 9, 0.85, 6)', 'ta.obv', 'ta.vwap', 'ta.change(close)', 'ta.mom(close, 3)', 'math.sum(close, 3)',
  'ta.barssince(close > open)', 'ta.valuewhen(close > open, close, 1)', 'request.security(syminfo.tickerid, "5", close)',
];
// and those tested as they stand: true and false, or present and missing
const TRUTHS = ['ta.rising(close, 2)', 'ta.falling(close, 2)', 'ta.crossover(close, open)', 'ta.crossunder(close, open)',
  'ta.cross(close, open)', 'na(ta.pivothigh(2, 2))', 'na(ta.pivotlow(low, 2, 2))'];

test('the walk: a remembering call in a ?: condition, and a plot offset from a setting', async (t) => {
  for (const call of IN_CONDITION) {
    await t.test(`${call} > its bar before, as a condition`, async () => {
      const [alone] = await lines(v5(`plot(${call})`));
      const want = counted(alone.map((v, i) => i > 0 && v !== null && alone[i - 1] !== null && v > alone[i - 1]));
      const [got] = await lines(v5(`x = 0.0\nx := ${call} > ${call}[1] ? nz(x[1]) + 1 : 0\nplot(x)`));
      assert.ok(want.some((v) => v > 0), call);
      assert.deepEqual(got, want, call);
    });
  }
  for (const call of TRUTHS) {
    await t.test(`${call} as a condition`, async () => {
      const [alone] = await lines(v5(`plot(${call} ? 1 : 0)`));
      const [got] = await lines(v5(`x = 0.0\nx := ${call} ? nz(x[1]) + 1 : 0\nplot(x)`));
      assert.deepEqual(got, counted(alone.map((v) => v === 1)), call);
    });
  }
  await t.test('ta.mfi, ta.wpr: the counts against money flow and the range worked out here', async () => {
    const [m] = await lines(v5('x = 0.0\nx := ta.mfi(hlc3, 14) > 50 ? nz(x[1]) + 1 : 0\nplot(x)'));
    assert.deepEqual(m, counted(mfi(BARS, 14).map((v) => v !== null && v > 50)));
    const [w] = await lines(v5('x = 0.0\nx := ta.wpr(14) > -50 ? nz(x[1]) + 1 : 0\nplot(x)'));
    assert.deepEqual(w, counted(wpr(BARS, 14).map((v) => v !== null && v > -50)));
  });
  await t.test('on one side of the ?: it still runs on some bars only, and is refused by its Pine name', () => {
    const branch = (name) => `calls ${name}() only on some bars (inside an if, a ?: or an and/or), which this cannot translate`;
    refused(v5('x = 0.0\nx := close > open ? nz(x[1]) + ta.mfi(hlc3, 14) : 0\nplot(x)'), branch('ta.mfi'), 4);
    refused(v5('x = 0.0\nx := close > open ? nz(x[1]) + ta.obv : 0\nplot(x)'), branch('ta.obv'), 4);
    refused(v5('x = 0.0\nif close > open\n    x := ta.sar(0.02, 0.02, 0.2) > close ? nz(x[1]) + 1 : 0\nplot(x)'), branch('ta.sar'), 5);
  });
  await t.test('a request block the walk cannot rebuild is refused at its line, by the Pine name', () => {
    refused(v5('x = 0.0\nx := nz(x[1]) + close\nplot(request.security(syminfo.tickerid, "D", x))'),
      'asks request.security for "x", which cannot be worked out again on the other timeframe', 5);
    refused(v5('x = 0.0\nx := nz(x[1]) + 1\nd = request.security(syminfo.tickerid, "D", close > open ? ta.sma(close, 3) : 0)\nplot(d + x)'),
      'calls ta.sma() only on some bars (inside an if, a ?: or an and/or), which this cannot translate', 5);
  });
  await t.test('an offset from a setting moves the walked line as a written one does', async () => {
    const src = v5('n = input.int(2)\nx = 0.0\nx := nz(x[1]) + 1\nplot(x, offset=-n)\nplot(x, offset=n * 2)');
    const n = BARS.length;
    for (const [params, k] of [[{}, 2], [{ n: 3 }, 3]]) {
      const [left, right] = await lines(src, { params });
      assert.deepEqual(left, BARS.map((_, i) => (i + k < n ? i + k + 1 : null)), `offset -${k}`);
      assert.deepEqual(right, BARS.map((_, i) => (i >= 2 * k ? i - 2 * k + 1 : null)), `offset ${2 * k}`);
    }
    // the same in a script that needs no walk, walked on purpose
    const [again] = await lines(v5('n = input.int(2)\nplot(close, offset=-n)'), { walk: true });
    assert.deepEqual(again, BARS.map((_, i) => (i + 2 < n ? BARS[i + 2].c : null)));
  });
  await t.test('an offset that changes from bar to bar is refused at its line', () => {
    const varying = (name) => `gives ${name}() a "offset" that changes from bar to bar, which this cannot translate`;
    refused(v5('x = 0.0\nx := nz(x[1]) + 1\nplot(x, offset=x > 5 ? 1 : 0)'), varying('plot'), 5);
    refused(v5('k = close > open ? 1 : 2\nplot(close, offset=k)'), varying('plot'), 4);
    refused(v5('plotshape(close > open, offset=close > open ? 1 : 0)'), varying('plotshape'), 3);
  });
});

test('ta.vwma on the side of a walked line that runs on some bars averages those bars only', async (t) => {
  // the last ten bars where the close rose, their closes weighted by their volumes
  const held = [];
  let x = null;
  const want = BARS.map((b) => {
    if (!(b.c > b.o)) return (x = 0);
    held.push(b);
    const w = held.slice(-10);
    const v = w.length < 10 ? null : w.reduce((a, q) => a + q.c * q.v, 0) / w.reduce((a, q) => a + q.v, 0);
    return (x = v === null ? null : (x ?? 0) + v);
  });
  assert.ok(want.filter((v) => v > 0).length > 20);
  const scripts = [
    ['on a side of ?:', 'x = 0.0\nx := close > open ? nz(x[1]) + ta.vwma(close, 10) : 0\nplot(x)'],
    ['under an if', 'x = 0.0\nif close > open\n    x := nz(x[1]) + ta.vwma(close, 10)\nelse\n    x := 0\nplot(x)'],
    ['in a function called on a side of ?:', 'f(n) => ta.vwma(close, n)\nx = 0.0\nx := close > open ? nz(x[1]) + f(10) : 0\nplot(x)'],
  ];
  for (const [what, body] of scripts) await t.test(what, async () => near((await lines(v5(body)))[0], want, what));
});

test('request.security: two blocks of one computed series at rising timeframes', async (t) => {
  const src = v5('e = ta.ema(close, 12)\na = request.security(syminfo.tickerid, "5", e)\nb = request.security(syminfo.tickerid, "15", e)\nplot(a)\nplot(b)');
  const t0 = Date.UTC(2024, 0, 1) / 1000;
  // a bar reads the period that closed last: its own when it is the period's last bar
  const read = (bars, secs, own) => {
    const start = (b) => Math.floor(b.t / secs);
    const periods = [];
    for (const b of bars) { if (!periods.length || periods[periods.length - 1].k !== start(b)) periods.push({ k: start(b), c: b.c }); else periods[periods.length - 1].c = b.c; }
    const e = ema(periods.map((p) => p.c), 12), at = new Map(periods.map((p, j) => [p.k, j]));
    return bars.map((b) => { const j = at.get(start(b)) - (Math.floor((b.t + own) / secs) === start(b) ? 1 : 0); return j >= 0 ? e[j] : null; });
  };
  for (const [what, step] of [['one-minute bars', 60], ['five-minute bars', 300]]) {
    await t.test(what, async () => {
      const bars = randomBars(900, 5, 110000, t0, step);
      const [a, b] = await lines(src, { bars });
      const wantA = read(bars, 300, step), wantB = read(bars, 900, step);
      assert.ok(wantB.some((v) => v !== null));
      near(a, wantA, `"5" on ${what}`);
      near(b, wantB, `"15" on ${what}`);
    });
  }
});

// A block's request of a timeframe at or below its own takes, on each of the block's bars, the value
// of its last bar within it: here the three-bar average of five-minute closes at the last five
// minutes of each quarter hour (or hour), read on the chart as the period that closed last.
test('request.security of a request: the inner timeframe at or below the outer one', async (t) => {
  const t0 = Date.UTC(2024, 0, 1) / 1000, tid = 'syminfo.tickerid';
  const want = (bars, own, outer) => {
    const fives = [];
    for (const b of bars) { const k = Math.floor(b.t / 300); if (fives.length && fives[fives.length - 1].k === k) fives[fives.length - 1].c = b.c; else fives.push({ k, c: b.c }); }
    const atOuter = new Map();
    fives.forEach((f, j) => { if (j >= 2) atOuter.set(Math.floor((f.k * 300) / outer), (fives[j].c + fives[j - 1].c + fives[j - 2].c) / 3); else atOuter.set(Math.floor((f.k * 300) / outer), null); });
    return bars.map((b) => {
      const k = Math.floor(b.t / outer), closed = Math.floor((b.t + own) / outer) !== k ? k : k - 1;
      return atOuter.has(closed) ? atOuter.get(closed) : null;
    });
  };
  const rows = [
    ['named', `a = request.security(${tid}, "5", ta.sma(close, 3))\nb = request.security(${tid}, "15", a)\nplot(b)`, 900],
    ['written inside', `plot(request.security(${tid}, "15", request.security(${tid}, "5", ta.sma(close, 3))))`, 900],
    ['in a function', `f() => request.security(${tid}, "5", ta.sma(close, 3))\nplot(request.security(${tid}, "15", f()))`, 900],
    ['three levels', `a = request.security(${tid}, "5", ta.sma(close, 3))\nb = request.security(${tid}, "15", a)\nplot(request.security(${tid}, "60", b))`, 3600],
  ];
  for (const [what, step] of [['one-minute bars', 60], ['five-minute bars', 300]]) {
    const bars = randomBars(step === 60 ? 1500 : 600, 9, 110000, t0, step);
    for (const [name, body, outer] of rows) {
      await t.test(`${name} on ${what}`, async () => {
        const w = want(bars, step, outer);
        assert.ok(w.filter((v) => v !== null).length > bars.length / 2);
        near((await lines(v5(body), { bars }))[0], w, `${name} on ${what}`);
      });
    }
  }
  await t.test('an inner timeframe below the chart\'s is still refused when drawn, and draws on a chart below it', async () => {
    const src = v5(`plot(request.security(${tid}, "15", request.security(${tid}, "1", close)))`);
    const c = convert(src);
    assert.equal(c.ok, true, JSON.stringify(c.problems));
    const def = (await load(c.code)).INDICATORS[c.key];
    assert.throws(() => def.build(randomBars(600, 9, 110000, t0, 300), {}, ENV), { message: 'asks for a timeframe below the chart\u2019s, which is not in the data' });
    // on one-minute bars it is the quarter hour's close
    const bars = randomBars(600, 9, 110000, t0, 60);
    const got = def.build(bars, {}, ENV).lines[0].values;
    near(got, bars.map((b, i) => (i < 14 ? null : bars[Math.floor((i + 1) / 15) * 15 - 1].c)), 'the close of the quarter hour');
  });
  await t.test('a block of a single bar still knows its timeframe', async () => {
    // one day of minutes: the day closes on its last bar, with the close of its last hour
    const bars = randomBars(1440, 9, 110000, t0, 60);
    const [got] = await lines(v5(`plot(request.security(${tid}, "D", request.security(${tid}, "60", close)))`), { bars });
    assert.deepEqual(got, bars.map((b, i) => (i === 1439 ? b.c : null)));
  });
});

test('series functions: ta.rising and ta.falling', async (t) => {
  // closes rising with two dips; the volumes mark the bars a row reads as missing or skips
  const closes = [1, 2, 3, 4, 2, 5, 6, 7, 6, 8, 9, 10], volumes = [1, 3, 0, 1, 3, 1, 1, 2, 1, 1, 1, 1];
  const bars = closes.map((c, i) => ({ t: 1704067200 + 60 * i, o: c, h: c + 1, l: c - 1, c, sp: 0, v: volumes[i] }));
  const rows = [
    ['ta.rising(close, 2)', [null, null, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1]],
    ['ta.falling(close, 1)', [null, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0]],
    ['ta.rising(volume == 0 ? na : close, 2)', [null, null, null, null, null, 1, 1, 1, 0, 1, 1, 1]],
    ['ta.falling(volume == 2 ? na : close, 1)', [null, 0, 0, 0, 1, 0, 0, null, null, 0, 0, 0]],
  ];
  for (const [call, want] of rows) {
    await t.test(call, async () => {
      for (const walk of [false, true]) assert.deepEqual((await lines(v5(`plot(${call})`), { bars, walk }))[0], want, `${call}${walk ? ' walked' : ''}`);
    });
  }
  await t.test('missing on its first bars under an if of a walked script, counted by the calls', async () => {
    const [got] = await lines(v5('x = 0.0\nif volume != 3\n    x := ta.rising(close, 2) ? 1 : 0\nplot(x)'), { bars });
    // the if skips bars 1 and 4, where x is 0 again: rising reads the closes 1, 3, 4, 5, 6, 7, 6, ...
    // of its own calls
    assert.deepEqual(got, [0, 0, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1]);
  });
});

test('an else if works its condition out only where the outer guards hold and the conditions before it failed', async (t) => {
  const bars = randomBars(3000, 17);
  // the mean of the last three closes the condition was worked out on, missing before three
  const stepped = () => { const seen = []; return (c) => { seen.push(c); return seen.length < 3 ? null : (seen.at(-1) + seen.at(-2) + seen.at(-3)) / 3; }; };
  const below = (sma) => (b) => { const m = sma(b.c); return m !== null && b.c < m; };
  const up = (b) => b.c > b.o;
  // Rows: the script (walked, since the count reads itself), and the count worked out bar by bar.
  const rows = [
    ['after one if', 'var float s = 0.0\nif close > open\n    s := s + 1\nelse if close < ta.sma(close, 3)\n    s := s - 1\nplot(s)',
      () => { const lo = below(stepped()); let s = 0; return (b) => (s += up(b) ? 1 : lo(b) ? -1 : 0); }],
    ['after an if and an else if', 'var float s = 0.0\nif close > open\n    s := s + 1\nelse if volume > 50\n    s := s + 10\nelse if close < ta.sma(close, 3)\n    s := s - 1\nplot(s)',
      () => { const lo = below(stepped()); let s = 0; return (b) => (s += up(b) ? 1 : b.v > 50 ? 10 : lo(b) ? -1 : 0); }],
    ['inside an outer if', 'var float s = 0.0\nif volume > 30\n    if close > open\n        s := s + 1\n    else if close < ta.sma(close, 3)\n        s := s - 1\nplot(s)',
      () => { const lo = below(stepped()); let s = 0; return (b) => (s += b.v <= 30 ? 0 : up(b) ? 1 : lo(b) ? -1 : 0); }],
    // a setting is the same on every bar, but the chain before it is not
    ['a block under an else if of a setting', 'k = input.bool(true)\nfloat m = na\nif close > open\n    m := high\nelse if k\n    m := ta.sma(close, 3)\nplot(m)',
      () => { const sma = stepped(); return (b) => (up(b) ? b.h : sma(b.c)); }],
  ];
  for (const [what, body, walker] of rows) {
    await t.test(what, async () => {
      const [got] = await lines(v5(body), { bars });
      const step = walker();
      near(got, bars.map(step), what);
    });
  }
  await t.test('a condition with no stepping form is refused by its Pine name', () => {
    refused(v5('var float s = 0.0\nif close > open\n    s := s + 1\nelse if ta.wpr(14) < -80\n    s := s - 1\nplot(s)'),
      'calls ta.wpr() only on some bars (inside an if, a ?: or an and/or), which this cannot translate', 6);
  });
});

// Nothing else in these scripts reads its own earlier bars: the else if's remembering call alone
// makes the walk, and the script draws what the same chain written as an if inside the else draws.
test('a remembering call in an else if makes the script walked', async (t) => {
  const bars = randomBars(3000, 23);
  const chain = (head, cond) => v5(`${head}x = 0\nif close > open\n    x := 1\nelse if ${cond}\n    x := 2\nplot(x)`);
  const nested = (head, cond) => v5(`${head}x = 0\nif close > open\n    x := 1\nelse\n    if ${cond}\n        x := 2\nplot(x)`);
  const rows = [
    ['ta.rsi', '', 'ta.rsi(close, 7) > 55'],
    ['a function of the script holding an average', 'f(s, n) => s - ta.sma(s, n)\n', 'f(close, 5) > 0'],
    ['ta.crossover of two averages', '', 'ta.crossover(ta.sma(close, 5), ta.ema(close, 9))'],
  ];
  for (const [what, head, cond] of rows) {
    await t.test(what, async () => {
      const [want] = await lines(nested(head, cond), { bars });
      assert.ok(want.filter((v) => v === 2).length > 20, what);
      assert.deepEqual((await lines(chain(head, cond), { bars }))[0], want, what);
    });
  }
  await t.test('a call with no one-bar form there is refused at its line, in English and in Persian', () => {
    const rows = [['', 'ta.wpr(14) < -80', 'ta.wpr', 6], ['', 'ta.mfi(hlc3, 14) > 50', 'ta.mfi', 6], ['g(n) => ta.wpr(n)\n', 'g(14) < -80', 'ta.wpr', 7]];
    for (const [head, cond, name, line] of rows) assert.equal(someBarsOnly(convert(chain(head, cond)), name, line, cond).text, `else if ${cond}`);
  });
});

// A function of the script reached on some bars only keeps the history of its own calls: its
// averages see the closes of those calls alone, whether it takes arguments or none, and whether
// the average reads an argument or only the bars.
test('a function of the script called on some bars only works its remembering calls out on those calls', async (t) => {
  const bars = randomBars(3000, 23);
  // the mean of the last five closes handed over, and Pine's rsi of seven changes of them
  const sma5 = () => { const seen = []; return (c) => { seen.push(c); return seen.length < 5 ? null : seen.slice(-5).reduce((a, b) => a + b, 0) / 5; }; };
  const rsi7 = () => {
    let prev = null, k = 0, up = 0, dn = 0;
    return (v) => {
      if (prev === null) { prev = v; return null; }
      const ch = v - prev, u = Math.max(ch, 0), d = Math.max(-ch, 0);
      prev = v; k++;
      if (k <= 7) { up += u / 7; dn += d / 7; if (k < 7) return null; } else { up = (up * 6 + u) / 7; dn = (dn * 6 + d) / 7; }
      return dn === 0 ? 100 : up === 0 ? 0 : 100 - 100 / (1 + up / dn);
    };
  };
  const up = (b) => b.c > b.o;
  // the average is worked out only on bars that fall through to it
  const above = (stepped, level) => () => { const f = stepped(); return (b) => { const m = f(b.c); return m !== null && m > level(b); }; };
  const FNS = [
    ['no arguments, an average', 'f() => ta.sma(close, 5)\n', 'f() > close', above(sma5, (b) => b.c)],
    ['no arguments, ta.rsi', 'f() => ta.rsi(close, 7)\n', 'f() > 55', above(rsi7, () => 55)],
    ['an argument the average does not read', 'f(s) => ta.sma(close, 5) - s\n', 'f(close) > 0', above(sma5, (b) => b.c)],
    ['a function calling one with no arguments', 'g() => ta.sma(close, 5)\nf() => g() + 0\n', 'f() > close', above(sma5, (b) => b.c)],
  ];
  // the same reach written four ways: the line of the call after the function's lines, and what
  // each draws once the close rose or not
  const SHAPES = [
    ['an else if', 5, (h, c) => v5(`${h}x = 0\nif close > open\n    x := 1\nelse if ${c}\n    x := 2\nplot(x)`), (u, hit) => (u ? 1 : hit() ? 2 : 0)],
    ['a side of ?:', 2, (h, c) => v5(`${h}plot(close > open ? 1 : ${c} ? 2 : 0)`), (u, hit) => (u ? 1 : hit() ? 2 : 0)],
    ['the right of or, version 6', 2, (h, c) => `//@version=6\nindicator("T")\n${h}plot(close > open or ${c} ? 1 : 0)\n`, (u, hit) => (u || hit() ? 1 : 0)],
    ['an if', 4, (h, c) => v5(`${h}x = 0\nif close <= open\n    x := ${c} ? 2 : 1\nplot(x)`), (u, hit) => (u ? 0 : hit() ? 2 : 1)],
  ];
  for (const [what, head, cond, hitter] of FNS) {
    for (const [shape, , script, draw] of SHAPES) {
      await t.test(`${what}, on ${shape}`, async () => {
        const hit = hitter();
        const want = bars.map((b) => draw(up(b), () => hit(b)));
        assert.ok(want.filter((v) => v === 2 || (shape.includes('or') && v === 1)).length > 100, what);
        for (const walk of [false, true]) assert.deepEqual((await lines(script(head, cond), { bars, walk }))[0], want, `${what}, on ${shape}${walk ? ', walked' : ''}`);
      });
    }
  }
  await t.test('a call with no one-bar form inside is refused at the line of the call, in English and in Persian', () => {
    const rows = [
      ['f() => ta.wpr(14)\n', 'f() < -80', 'ta.wpr'], ['f() => ta.mfi(hlc3, 10)\n', 'f() > 50', 'ta.mfi'],
      ['f(n) => ta.mfi(hlc3, n)\n', 'f(10) > 50', 'ta.mfi'], ['g() => ta.wpr(14)\nf() => g() * 2\n', 'f() < -160', 'ta.wpr'],
    ];
    for (const [head, cond, name] of rows) {
      for (const [shape, after, script] of SHAPES) {
        const src = script(head, cond), line = head.split('\n').length + after;
        for (const walk of [false, true]) someBarsOnly(convert(src, { walk }), name, line, `${cond} on ${shape}${walk ? ', walked' : ''}`);
      }
    }
  });
});

// Below version 6 a division of whole numbers is whole only when both sides are constant: digits,
// arithmetic of them, and names given one such value and never another. Where a length, an index
// or an offset takes a value whole by type that a division left with a fraction, it is cut there.
test('whole numbers divide to a whole number only when both sides are constant', async (t) => {
  const bars = randomBars(300, 61);
  const every = (v) => bars.map(() => v);
  // Pine's weighted average of the last n closes, and an average made by hand from a weight
  const wma = (n) => bars.map((_, i) => (i < n - 1 ? null : bars.slice(i - n + 1, i + 1).reduce((a, b, k) => a + b.c * (k + 1), 0) / ((n * (n + 1)) / 2)));
  const byHand = (a) => { let e = null; return bars.map((b) => (e = e === null ? b.c : a * b.c + (1 - a) * e)); };
  const shifted = (k) => bars.map((_, i) => (i < k ? null : bars[i - k].c));
  const ema = 'alpha = 2 / (len + 1)\nvar float e = na\ne := na(e[1]) ? close : alpha * close + (1 - alpha) * e[1]\nplot(e)';
  // Rows: what, the body, its settings, what it draws.
  const rows = [
    ['a setting', 'len = input.int(9)\nplot(len / 2)', {}, every(4.5)],
    ['a setting set to 7', 'len = input.int(9)\nplot(len / 2)', { len: 7 }, every(3.5)],
    ['an average made by hand from a setting', `len = input.int(21)\n${ema}`, {}, byHand(2 / 22)],
    ['the same at a setting of 9', `len = input.int(21)\n${ema}`, { len: 9 }, byHand(0.2)],
    ['a name given a new value with :=', 'n = 9\nn := 7\nplot(n / 2)', {}, every(3.5)],
    ['a name divided before it is given a new value', 'n = 9\nh = n / 2\nn := 7\nplot(h)', {}, every(4.5)],
    ['a name made of one given a new value later', 'n = 9\nm = n * 3\nplot(m / 2)\nn += 1', {}, every(13.5)],
    ['a var', 'var n = 9\nplot(n / 2)', {}, every(4.5)],
    ['a loop counter', 'x = 0.0\nfor i = 1 to 3\n    x += i / 2\nplot(x)', {}, every(3)],
    ['a whole series', 'plot(int(volume) / 2)', {}, bars.map((b) => b.v / 2)],
    ['digits', 'plot(7 / 2)', {}, every(3)],
    ['a name given one value', 'len = 9\nplot(len / 2)', {}, every(4)],
    ['names of arithmetic of digits', 'a = 4\nint b = a * 2 + 1\nplot(b / 2 + (b - 4) / 3)', {}, every(5)],
    ['a name given one value, version 6', 'len = 9\nplot(len / 2)', {}, every(4.5), 6],
    ['a length cut toward zero', 'len = input.int(9)\nplot(ta.wma(close, len / 2))', {}, wma(4)],
    ['a length from a name holding the fraction', 'len = input.int(9)\nhalf = len / 2\nplot(ta.wma(close, half))', {}, wma(4)],
    ['a length from a function\'s argument', 'f(n) => ta.wma(close, n)\nlen = input.int(9)\nplot(f(len / 2))', {}, wma(4)],
    ['a length divided inside a function', 'f(n) => ta.wma(close, n / 2)\nplot(f(9))', {}, wma(4)],
    ['an index', 'len = input.int(9)\nplot(close[len / 2])', {}, shifted(4)],
    ['an offset', 'len = input.int(9)\nplot(close, offset=len / 2)', {}, shifted(4)],
    // and as the same call given the whole number
    ['an occurrence', 'len = input.int(9)\nplot(ta.valuewhen(close > open, close, len / 2))', {}, 'plot(ta.valuewhen(close > open, close, 4))'],
    ['the bars beside a pivot', 'len = input.int(5)\nplot(ta.pivothigh(len / 2, len / 2))', {}, 'plot(ta.pivothigh(2, 2))'],
    ['a change over bars', 'len = input.int(9)\nplot(ta.change(close, len / 2))', {}, 'plot(ta.change(close, 4))'],
    ['a regression\'s offset', 'len = input.int(9)\nplot(ta.linreg(close, 10, len / 2))', {}, 'plot(ta.linreg(close, 10, 4))'],
  ];
  for (const [what, body, params, want, version = 5] of rows) {
    await t.test(what, async () => {
      const src = `//@version=${version}\nindicator("T")\n${body}\n`;
      const values = typeof want === 'string' ? (await lines(v5(want), { bars }))[0] : want;
      if (typeof want === 'string') assert.ok(values.filter((v) => v !== null).length > 20, want);
      for (const walk of [false, true]) near((await lines(src, { bars, params, walk }))[0], values, `${what}${walk ? ', walked' : ''}`);
    });
  }
});
