// Small seeded Pine scripts made from a table of statement shapes, each with a walk of its own: the
// script's lines run bar by bar here, the way Pine runs them, with every remembering call keeping
// the values handed to it on the bars (and passes) it was reached. A test draws each script the
// default way and walked, and holds both to this walk.
//
// The walk of a shape follows the converter's documented rules where Pine leaves a choice: a call
// reached on some bars only remembers those bars; in a loop the k-th call on a bar meets the k-th
// pass's history; `and`/`or` of version 5 work both sides out on every bar.

const miss = (v) => v === null || v === undefined || Number.isNaN(v);
const num2 = (f) => (a, b) => (miss(a) || miss(b) ? null : f(a, b));
const ADD = num2((a, b) => a + b), SUB = num2((a, b) => a - b), MUL = num2((a, b) => a * b);
const GT = (a, b) => !miss(a) && !miss(b) && a > b, LT = (a, b) => !miss(a) && !miss(b) && a < b;

// What one remembering call answers from the values it was handed, oldest first.
const CALLS = {
  sma: (n) => (w) => (w.length < n || w.slice(-n).some(miss) ? null : w.slice(-n).reduce((a, b) => a + b, 0) / n),
  highest: (n) => (w) => (w.length < n || w.slice(-n).some(miss) ? null : Math.max(...w.slice(-n))),
  change: () => (w) => (w.length < 2 ? null : SUB(w[w.length - 1], w[w.length - 2])),
  ema: (n) => (w) => {
    if (w.length < n) return null;
    let e = w.slice(0, n).reduce((a, b) => a + b, 0) / n;
    for (const v of w.slice(n)) e = (2 / (n + 1)) * v + (1 - 2 / (n + 1)) * e;
    return e;
  },
};

// A scope of call sites: each site meets, on each bar, a fresh history for each call made there
// within the bar, in order, and the same ones again on later bars.
function scope() {
  const kept = new Map(), count = new Map();
  let bar = -1;
  return (x, id, make) => {
    if (bar !== x.i) { count.clear(); bar = x.i; }
    const k = count.get(id) || 0;
    count.set(id, k + 1);
    const key = id + '#' + k;
    if (!kept.has(key)) kept.set(key, make());
    return kept.get(key);
  };
}

export function shapeScripts(count, seed) {
  let s = seed >>> 0;
  const rnd = () => ((s = (Math.imul(s, 1664525) + 1013904223) >>> 0) / 4294967296);
  const pick = (list) => list[Math.floor(rnd() * list.length)];
  const out = [];
  while (out.length < count) out.push(script(rnd, pick, out.length));
  return out;
}

function script(rnd, pick, k) {
  let sites = 0;
  const names = [], fns = [], body = [], steps = [], used = new Set();
  const fresh = () => 'v' + names.length;
  // ---- expressions: Pine text and the value at the context x ----
  const FIELDS = { close: 'c', open: 'o', high: 'h', low: 'l' };
  const source = (lag) => {
    const f = pick(Object.keys(FIELDS));
    const at = (x) => { const back = lag ? lag.ev(x) : 0, j = x.i - back; return j >= 0 ? x.bars[j][FIELDS[f]] : null; };
    return { text: lag ? `${f}[${lag.text}]` : f, ev: at };
  };
  const priceDiff = (lag) => { const a = source(lag), b = source(lag); return { text: `${a.text} - ${b.text}`, ev: (x) => SUB(a.ev(x), b.ev(x)) }; };
  const remembering = () => {
    const fn = pick(Object.keys(CALLS)), n = pick([2, 3, 4]);
    const src = fn === 'change' ? source() : fn === 'highest' ? { text: 'high', ev: (x) => x.bars[x.i].h } : source();
    const id = ++sites, make = CALLS[fn](n);
    const text = fn === 'change' ? `ta.change(${src.text})` : `ta.${fn}(${src.text}, ${n})`;
    return { text, remembers: true, ev: (x) => { const w = x.site(x, id, () => []); w.push(src.ev(x)); return make(w); } };
  };
  const condition = () => pick([
    () => { const a = source(), b = source(); return { text: `${a.text} > ${b.text}`, ev: (x) => GT(a.ev(x), b.ev(x)) }; },
    () => ({ text: 'close > close[1]', ev: (x) => x.i > 0 && x.bars[x.i].c > x.bars[x.i - 1].c }),
    () => ({ text: 'high - close < close - low', ev: (x) => { const b = x.bars[x.i]; return b.h - b.c < b.c - b.l; } }),
  ])();
  const rememberingCondition = () => { const c = remembering(); return { text: `${c.text} > ${c.text.startsWith('ta.change') ? '0' : 'open'}`, ev: (x) => GT(c.ev(x), c.text.startsWith('ta.change') ? 0 : x.bars[x.i].o) }; };
  const nameRead = () => { const n = pick(names); return { text: n, ev: (x) => x.v.get(n) }; };
  const let_ = (n, e) => { body.push(`${n} = ${e.text}`); steps.push((x) => x.v.set(n, e.ev(x))); names.push(n); };

  // ---- statement shapes ----
  const SHAPES = {
    'plain call': () => let_(fresh(), remembering()),
    'counter from its own bar before': () => {
      const n = fresh(), c = condition(), every = rnd() < 0.4;
      body.push(`${n} = 0.0`, every ? `${n} := nz(${n}[1]) + 1` : `${n} := ${c.text} ? nz(${n}[1]) + 1 : 0`);
      steps.push((x) => { const before = x.i > 0 ? x.past.get(n)[x.i - 1] : null, up = ADD(miss(before) ? 0 : before, 1); x.v.set(n, every || c.ev(x) ? up : 0); });
      names.push(n);
    },
    'loop adding into a name': () => {
      const n = fresh(), j = pick(['i', 'j']), to = pick([2, 3, 4]), lag = { text: j, ev: (x) => x.loop };
      const form = pick(['+=', ':=', 'if', 'else if', 'local']);
      const lines = [`${n} = 0.0`, `for ${j} = 0 to ${to}`];
      let pass;
      if (form === '+=') { const d = priceDiff(lag); lines.push(`    ${n} += ${d.text}`); pass = (x) => x.v.set(n, ADD(x.v.get(n), d.ev(x))); }
      else if (form === ':=') { lines.push(`    ${n} := ${n} + 1`); pass = (x) => x.v.set(n, ADD(x.v.get(n), 1)); }
      else if (form === 'local') {
        const d = priceDiff(lag);
        lines.push(`    t${n} = ${d.text}`, `    ${n} := ${n} + t${n}`);
        pass = (x) => x.v.set(n, ADD(x.v.get(n), d.ev(x)));
      } else {
        const a = source(lag), b = source(lag);
        lines.push(`    if ${a.text} > ${b.text}`, `        ${n} += 1`);
        let other = null;
        if (form === 'else if') { other = rememberingCondition(); lines.push(`    else if ${other.text}`, `        ${n} += 2`); }
        const otherwise = rnd() < 0.5;
        if (otherwise) lines.push('    else', `        ${n} -= 1`);
        pass = (x) => {
          if (GT(a.ev(x), b.ev(x))) x.v.set(n, ADD(x.v.get(n), 1));
          else if (other && other.ev(x)) x.v.set(n, ADD(x.v.get(n), 2));
          else if (otherwise) x.v.set(n, SUB(x.v.get(n), 1));
        };
      }
      // a loop run on some bars only, under an if
      const under = rnd() < 0.25 ? condition() : null;
      body.push(...(under ? [lines[0], `if ${under.text}`, ...lines.slice(1).map((l) => '    ' + l)] : lines));
      steps.push((x) => {
        x.v.set(n, 0);
        if (under && !under.ev(x)) return;
        for (let p = 0; p <= to; p++) { x.loop = p; pass(x); }
        x.loop = undefined;
      });
      names.push(n);
    },
    'if and else if with remembering calls': () => {
      const n = fresh(), c = condition(), a = remembering(), other = rememberingCondition(), b = remembering();
      body.push(`${n} = 0.0`, `if ${c.text}`, `    ${n} := ${a.text}`, `else if ${other.text}`, `    ${n} := ${b.text}`);
      steps.push((x) => { x.v.set(n, 0); if (c.ev(x)) x.v.set(n, a.ev(x)); else if (other.ev(x)) x.v.set(n, b.ev(x)); });
      names.push(n);
    },
    'var set under an if': () => {
      const n = fresh(), c = condition(), counts = rnd() < 0.5;
      body.push(counts ? `var ${n} = 0.0` : `var float ${n} = na`, `if ${c.text}`, counts ? `    ${n} := ${n} + 1` : `    ${n} := close`);
      steps.push((x) => {
        if (x.i === 0) x.v.set(n, counts ? 0 : null);
        if (c.ev(x)) x.v.set(n, counts ? ADD(x.v.get(n), 1) : x.bars[x.i].c);
      });
      names.push(n);
    },
    'a call on one side of ?:': () => {
      const c = condition(), a = remembering(), b = rnd() < 0.5 ? { text: 'na', ev: () => null } : source();
      let_(fresh(), { text: `${c.text} ? ${a.text} : ${b.text}`, ev: (x) => (c.ev(x) ? a.ev(x) : b.ev(x)) });
    },
    'a call on one side of and/or': () => {
      const c = condition(), r = rememberingCondition(), and = rnd() < 0.5;
      let_(fresh(), { text: `(${c.text} ${and ? 'and' : 'or'} ${r.text}) ? high : low`, ev: (x) => { const p = c.ev(x), q = r.ev(x); return (and ? p && q : p || q) ? x.bars[x.i].h : x.bars[x.i].l; } });
    },
    'function with parameters': () => {
      const f = 'f' + fns.length, n = pick([2, 3]), fn = pick(['sma', 'highest', 'ema']), make = CALLS[fn](n);
      fns.push(f);
      body.push(`${f}(a, n) => ta.${fn}(a, n) - a`);
      const call = () => {
        const src = source(), id = ++sites;
        return { text: `${f}(${src.text}, ${n})`, ev: (x) => { const inner = x.site(x, id, scope); const w = inner(x, 0, () => []), v = src.ev(x); w.push(v); return SUB(make(w), v); } };
      };
      const c = condition();
      if (rnd() < 0.5) let_(fresh(), call());
      else { const e = call(); let_(fresh(), { text: `${c.text} ? ${e.text} : 0`, ev: (x) => (c.ev(x) ? e.ev(x) : 0) }); }
    },
    'function without parameters': () => {
      const f = 'g' + fns.length, c = condition();
      fns.push(f);
      body.push(`${f}() => high - low`);
      let_(fresh(), { text: `${c.text} ? ${f}() : 0`, ev: (x) => (c.ev(x) ? x.bars[x.i].h - x.bars[x.i].l : 0) });
    },
    'parameterless function with a remembering call, called on every bar': () => {
      const f = 'g' + fns.length, r = remembering();
      fns.push(f);
      body.push(`${f}() => ${r.text}`);
      let_(fresh(), { text: `${f}()`, ev: r.ev });
    },
    'parameterless function with a remembering call, called on some bars only': () => {
      const f = 'g' + fns.length, r = remembering(), c = condition();
      fns.push(f);
      body.push(`${f}() => ${r.text}`);
      let_(fresh(), { text: `${c.text} ? ${f}() : na`, ev: (x) => (c.ev(x) ? r.ev(x) : null) });
    },
    'a history read of a name assigned again below': () => {
      // x[k] is x as bar k back ended, after every assignment of that bar
      const n = fresh();
      names.push(n);
      const r = fresh(), a = source(), lag = pick([1, 2]), then = pick([':=', '+=', 'if']), at = pick(['alone', 'call', '?:', 'function']);
      const back = (x) => (x.i >= lag ? x.past.get(n)[x.i - lag] : null);
      const c = condition();
      let read;
      if (at === 'alone') read = { text: `${n}[${lag}]`, ev: back };
      else if (at === 'call') read = { text: `math.max(${n}[${lag}], ${n})`, ev: (x) => { const p = back(x), q = x.v.get(n); return miss(p) || miss(q) ? null : Math.max(p, q); } };
      else if (at === '?:') read = { text: `${c.text} ? ${n}[${lag}] : ${n}`, ev: (x) => (c.ev(x) ? back(x) : x.v.get(n)) };
      else { const f = 'g' + fns.length; fns.push(f); body.push(`${n} = ${a.text}`, `${f}() => ${n}[${lag}]`); read = { text: `${f}()`, ev: back }; }
      if (at !== 'function') body.push(`${n} = ${a.text}`);
      body.push(`${r} = ${read.text}`);
      const b = source(), d = priceDiff();
      let after;
      if (then === ':=') { body.push(`${n} := ${b.text}`); after = (x) => x.v.set(n, b.ev(x)); }
      else if (then === '+=') { body.push(`${n} += ${d.text}`); after = (x) => x.v.set(n, ADD(x.v.get(n), d.ev(x))); }
      else { const u = condition(); body.push(`if ${u.text}`, `    ${n} := ${b.text}`); after = (x) => { if (u.ev(x)) x.v.set(n, b.ev(x)); }; }
      steps.push((x) => { x.v.set(n, a.ev(x)); x.v.set(r, read.ev(x)); after(x); });
      names.push(r);
    },
    'sum of names': () => {
      if (!names.length) return SHAPES['plain call']();
      const a = nameRead(), b = nameRead();
      let_(fresh(), { text: `${a.text} + ${b.text}`, ev: (x) => ADD(a.ev(x), b.ev(x)) });
    },
  };
  const table = Object.keys(SHAPES);
  const count = 2 + Math.floor(rnd() * 5);
  // a loop in every other script, and a counter before it in half of those: the loop is then walked
  if (k % 2 === 0) { if (rnd() < 0.5) { used.add('counter from its own bar before'); SHAPES['counter from its own bar before'](); } used.add('loop adding into a name'); SHAPES['loop adding into a name'](); }
  for (let q = 0; q < count; q++) { const shape = pick(table); used.add(shape); SHAPES[shape](); }
  const shown = names.slice(-3);
  for (const n of shown) body.push(`plot(${n})`);
  const source_ = `//@version=5\nindicator("S${k}")\n${body.join('\n')}\n`;
  // the walk of its own, over the bars
  const walk = (bars) => {
    const x = { bars, i: 0, v: new Map(), past: new Map(names.map((n) => [n, []])), site: scope(), loop: undefined };
    const plots = shown.map(() => []);
    for (x.i = 0; x.i < bars.length; x.i++) {
      for (const st of steps) st(x);
      for (const n of names) x.past.get(n)[x.i] = miss(x.v.get(n)) ? null : x.v.get(n);
      shown.forEach((n, p) => plots[p].push(x.past.get(n)[x.i]));
    }
    return plots;
  };
  return { source: source_, shapes: [...used], walk };
}
