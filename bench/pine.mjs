// The Pine Script converter and its modules. `convert` of a 200000-character script (goal under
// 1 s: it runs on the page's thread); a reference set of converted scripts over 100000 bars in
// column mode against the same computation written by hand with the library's building blocks or a
// plain loop (goal within 2x), and the bar-by-bar walk forced on each against column mode (goal
// within 10x). Each pair is checked to give the same values before its ratio is
// printed. Each figure is the best of ROUNDS runs, since the machine is shared.
// Run: node bench/pine.mjs
import * as I from '../web/indicators.js';
import * as R from '../web/pine-runtime.js';
import { convert, MAX_SOURCE } from '../web/pine.js';
import { load, randomBars } from '../tests/web/pine_load.mjs';

const BARS = Number(process.env.PINE_BARS) || 100000;
const ROUNDS = Number(process.env.PINE_ROUNDS) || 5;

function best(fn) {
  let t = Infinity, out;
  for (let r = 0; r < ROUNDS; r++) {
    const a = process.hrtime.bigint();
    out = fn();
    const ms = Number(process.hrtime.bigint() - a) / 1e6;
    if (ms < t) t = ms;
  }
  return { ms: t, out };
}
const same = (a, b) => a.length === b.length && a.every((v, i) => (v === null || Number.isNaN(v) ? b[i] === null || Number.isNaN(b[i]) : Math.abs(v - b[i]) <= 1e-9 * Math.max(1, Math.abs(v))));

// convert of a script at the size limit
let big = '//@version=5\nindicator("Big")\n';
for (let i = 0; big.length < MAX_SOURCE - 40; i++) big += `a${i} = ta.sma(close, ${(i % 50) + 2}) + ${i}\n`;
big += 'plot(a0)\n';
const conv = best(() => convert(big));
console.log(`pine: convert of ${big.length} characters: ${conv.ms.toFixed(1)} ms (${conv.out.ok ? 'converted' : conv.out.reason}) (goal: under 1000 ms) ${conv.ms < 1000 ? 'met' : 'MISSED'}`);

const bars = randomBars(BARS, 21, 110000, Date.UTC(2024, 0, 1) / 1000);
const closes = bars.map((b) => b.c);
const env = { point: 0.00001 };
const nulls = (s) => Array.from(s, (v) => (Number.isNaN(v) ? null : v));

const fourBars = () => {
  const out = new Array(BARS).fill(null);
  for (let i = 3; i < BARS; i++) { let s = 0; for (let k = 0; k < 4; k++) s += bars[i - k].c - bars[i - k].o; out[i] = s; }
  return out;
};

const CASES = [
  ['moving-average cross', '//@version=5\nindicator("X")\nf = ta.sma(close, 10)\ns = ta.sma(close, 30)\nplotshape(ta.crossover(f, s), location=location.absolute)\nplot(f)',
    (d) => d.dots[0].values, () => {
      const f = I.sma(closes, 10), s = I.sma(closes, 30), out = new Array(BARS).fill(null);
      for (let i = 1; i < BARS; i++) if (f[i] !== null && f[i - 1] !== null && s[i] !== null && s[i - 1] !== null && f[i] > s[i] && f[i - 1] <= s[i - 1]) out[i] = 1;
      return out;
    }],
  ['SuperTrend', '//@version=5\nindicator("ST", overlay=true)\n[st, dir] = ta.supertrend(3, 10)\nplot(st)',
    (d) => d.lines[0].values, () => nulls(I.supertrend(bars, 10, 3).line)],
  ['var state machine', '//@version=5\nindicator("Var")\nvar float last = na\nif close > open\n    last := high\nplot(last)',
    (d) => d.lines[0].values, () => {
      const out = new Array(BARS);
      let last = null;
      for (let i = 0; i < BARS; i++) { if (bars[i].c > bars[i].o) last = bars[i].h; out[i] = last; }
      return out;
    }],
  ['var state machine walked bar by bar', '//@version=5\nindicator("Run")\nvar int run = 0\nif close > open\n    run := run + 1\nelse\n    run := 0\nplot(run)',
    (d) => d.lines[0].values, () => {
      const out = new Array(BARS);
      let run = 0;
      for (let i = 0; i < BARS; i++) { run = bars[i].c > bars[i].o ? run + 1 : 0; out[i] = run; }
      return out;
    }],
  // the average is taken only over the bars where the if before it failed, so the walk runs it
  ['else if with an average', '//@version=5\nindicator("Else")\nx = 0\nif close > open\n    x := 1\nelse if close < ta.sma(close, 20)\n    x := 2\nplot(x)',
    (d) => d.lines[0].values, () => {
      const out = new Array(BARS), seen = [];
      let sum = 0;
      for (let i = 0; i < BARS; i++) {
        const b = bars[i];
        if (b.c > b.o) { out[i] = 1; continue; }
        seen.push(b.c); sum += b.c;
        if (seen.length > 20) sum -= seen[seen.length - 21];
        out[i] = seen.length >= 20 && b.c < sum / 20 ? 2 : 0;
      }
      return out;
    }],
  // a loop adding into a name declared before it: in column mode, and walked for a counter beside it
  ['loop over four bars', '//@version=5\nindicator("Loop")\ns = 0.0\nfor i = 0 to 3\n    s += close[i] - open[i]\nplot(s)',
    (d) => d.lines[0].values, () => fourBars()],
  ['loop over four bars in a walked script', '//@version=5\nindicator("Loop walked")\nn = 0.0\nn := nz(n[1]) + 1\ns = 0.0\nfor i = 0 to 3\n    s += close[i] - open[i]\nplot(s)\nplot(n)',
    (d) => d.lines[0].values, () => fourBars()],
  ['request.security "D" over M1', '//@version=5\nindicator("D")\nd = request.security(syminfo.tickerid, "D", close)\nplot(d)',
    (d) => d.lines[0].values, () => {
      const out = new Array(BARS);
      let lastDay = null, prevClose = null;
      for (let i = 0; i < BARS; i++) {
        const day = Math.floor(bars[i].t / 86400);
        if (lastDay !== null && day !== lastDay) prevClose = bars[i - 1].c;
        lastDay = day;
        const closesDay = i + 1 < BARS ? Math.floor(bars[i + 1].t / 86400) !== day : Math.floor((bars[i].t + 60) / 86400) !== day;
        out[i] = closesDay ? bars[i].c : prevClose;
      }
      return out;
    }],
];

for (const [name, src, pick, hand] of CASES) {
  const c = convert(src);
  if (!c.ok) { console.log(`pine: ${name}: not converted: ${c.reason}`); continue; }
  const def = (await load(c.code)).INDICATORS[c.key];
  for (let r = 0; r < 2; r++) { def.build(bars, {}, env); hand(); }
  const ours = best(() => pick(def.build(bars, {}, env)));
  const theirs = best(hand);
  if (!same(ours.out, theirs.out)) { console.log(`pine: ${name}: the converted module and the hand-written one differ; no ratio`); continue; }
  const ratio = ours.ms / theirs.ms;
  console.log(`pine: ${name} over ${BARS} bars: converted ${ours.ms.toFixed(2)} ms, by hand ${theirs.ms.toFixed(2)} ms, ${ratio.toFixed(2)}x (goal: within 2x) ${ratio <= 2 ? 'met' : 'MISSED'}`);
  if (c.code.includes('for (let i = 0; i < bars.length; i++)')) continue; // walked already
  const w = convert(src, { walk: true });
  if (!w.ok) { console.log(`pine: ${name}: the forced walk is refused: ${w.reason}`); continue; }
  const wdef = (await load(w.code)).INDICATORS[w.key];
  for (let r = 0; r < 2; r++) wdef.build(bars, {}, env);
  const walked = best(() => pick(wdef.build(bars, {}, env)));
  if (!same(walked.out, ours.out)) { console.log(`pine: ${name}: the forced walk and column mode differ; no ratio`); continue; }
  const wr = walked.ms / ours.ms;
  console.log(`pine: ${name} forced walk ${walked.ms.toFixed(2)} ms against column mode ${ours.ms.toFixed(2)} ms, ${wr.toFixed(2)}x (goal: within 10x) ${wr <= 10 ? 'met' : 'MISSED'}`);
}
void R;
