// The bar-by-bar walk of converted scripts whose values come from their own earlier bars.
import { Give, S, lit } from './pine_reader.js';
import { TA, TUPLES } from './pine_calls.js';
import { COLUMN_NAMES, treeOf } from './pine_units.js';
import { anyIn, namesGiven, namesIn, scan, textOf, treesOfLine } from './pine_tree.js';
import { lineParts } from './pine_printer.js';

// ---- the bar-by-bar walk ----
// A script whose values come from their own earlier bars, or that runs a remembering call on some
// bars only, runs bar by bar: the lines that carry something from one bar to the next and every
// line that depends on them are walked in the script's order; the rest is still worked out once as
// a column before the loop, from the same trees, and read at each bar.

const ONE_FAST = /^R\.(add|sub|mul|div|mod|gt|lt|ge|le|eq|ne|and|or|not|neg|iff|nz|isna|bool)$/;
const ELEMENTWISE = new Set(['R.add', 'R.sub', 'R.mul', 'R.neg', 'R.div', 'R.mod', 'R.gt', 'R.lt', 'R.ge', 'R.le', 'R.eq', 'R.ne',
  'R.and', 'R.or', 'R.not', 'R.bool', 'R.iff', 'R.nz', 'R.isna', 'R.abs', 'R.floor', 'R.ceil', 'R.sign', 'R.trunc', 'R.sqrt', 'R.log',
  'R.exp', 'R.pow', 'R.round', 'R.max', 'R.min', 'R.avg', 'TRUNC', 'R.len']);
// Remembering calls that step one value at a time, by the stepping form each takes.
const STEP_FORMS = { SMA: 'sma', EMA: 'ema', RMA: 'rma', WMA: 'wma', HMA: 'hma', RSI: 'rsi', CCI: 'cci', CUM: 'cum', FIXNAN: 'fixnan',
  'R.barssince': 'barssince', 'R.valuewhen': 'valuewhen', MACD: 'macd', STDEV: 'stdev', BB: 'bb' };
// The windowed ones: how many series they keep, and their window from their arguments.
const TAILS = {
  HIGHEST: [1, '(s, n) => n'], LOWEST: [1, '(s, n) => n'], HIGHESTBARS: [1, '(s, n) => n'], LOWESTBARS: [1, '(s, n) => n'],
  LINREG: [1, '(s, n) => n'], DEV: [1, '(s, n) => n'], MEDIAN: [1, '(s, n) => n'], VARIANCE: [1, '(s, n) => n'],
  'R.sum': [1, '(s, n) => n'], PERCENTRANK: [1, '(s, n) => n + 1'], RISING: [1, '(s, n) => n + 1'], FALLING: [1, '(s, n) => n + 1'],
  ROC: [1, '(s, n) => n + 1'], 'R.mom': [1, '(s, n) => n + 1'], 'R.change': [1, '(s, n) => (n === undefined || n === null ? 1 : n) + 1'],
  CORREL: [2, '(a, b, n) => n'], STOCH: [3, '(s, h, l, n) => n'],
  'R.pivothigh': [1, '(s, l, r) => Math.max(1, Math.round(l)) + Math.max(1, Math.round(r)) + 1'],
  'R.pivotlow': [1, '(s, l, r) => Math.max(1, Math.round(l)) + Math.max(1, Math.round(r)) + 1'],
  ALMA: [1, '(s, n) => n'], 'R.crossover': [2, '() => 2'], 'R.crossunder': [2, '() => 2'], 'R.cross': [2, '() => 2'],
};
const REMEMBERS = /^(?:SMA|EMA|RMA|RSI|WMA|STDEV|HIGHEST|LOWEST|HMA|ATR|CUM|FIXNAN|SAR|CCI|ROC|LINREG|PERCENTRANK|CORREL|VWMA|MFI|WPR|VARIANCE|DEV|MEDIAN|HIGHESTBARS|LOWESTBARS|RISING|FALLING|STOCH|SUPERTREND|BB|MACD|DMI|KC|ALMA|OBV|VWAP|R\.(?:change|mom|crossover|crossunder|cross|sum|barssince|valuewhen|pivothigh|pivotlow|higher))$/;
const LAZY_CALLS = new Set(['R.cond', 'R.andThen', 'R.orElse']);
const BAR_SERIES = new Set(COLUMN_NAMES);
const SCALARS = /^(?:p\.|PX$|LENS$|LOOPS$|bars\.length$|undefined$|null$)/;

// Pine's own name of what a call was written as, for the refusals.
const PINE_OF = (() => {
  const out = { 'R.higher': 'request.security' };
  for (const table of [TA, TUPLES]) for (const [pine, def] of Object.entries(table)) if (def.code && !out[def.code]) out[def.code] = pine;
  return out;
})();

// The names a record writes, and those a loop declares for itself.
const namesOf = (r) => (r.kind === 'tuple' ? r.names.filter(Boolean) : r.kind === 'let' || r.kind === 'var' || r.kind === 'set' ? [r.name] : []);
const loopNames = (r) => { const own = new Set([r.counter]); for (const b of r.body) if (b.kind === 'let' || b.kind === 'var' || b.kind === 'tuple') for (const n of namesOf(b)) own.add(n); return own; };

// The records that depend on themselves through others: the strongly connected components of the
// dependency graph with more than one member, found without recursion.
function ringsOf(top) {
  const index = new Array(top.length).fill(-1), low = new Array(top.length).fill(0), onStack = new Array(top.length).fill(false);
  const stack = [], ring = new Array(top.length).fill(false);
  let counter = 0;
  for (let s0 = 0; s0 < top.length; s0++) {
    if (index[s0] >= 0) continue;
    const work = [[s0, [...top[s0].deps], 0]];
    index[s0] = low[s0] = counter++; stack.push(s0); onStack[s0] = true;
    while (work.length) {
      const frame = work[work.length - 1];
      const [v, edges] = frame;
      if (frame[2] < edges.length) {
        const w = edges[frame[2]++];
        if (index[w] < 0) { index[w] = low[w] = counter++; stack.push(w); onStack[w] = true; work.push([w, [...top[w].deps], 0]); }
        else if (onStack[w]) low[v] = Math.min(low[v], index[w]);
        continue;
      }
      work.pop();
      if (work.length) { const u = work[work.length - 1][0]; low[u] = Math.min(low[u], low[v]); }
      if (low[v] === index[v]) {
        const comp = [];
        let w;
        do { w = stack.pop(); onStack[w] = false; comp.push(w); } while (w !== v);
        if (comp.length > 1) for (const k of comp) ring[k] = true;
      }
    }
  }
  return ring;
}

// The walked form of the script's lines, or null when no line needs it (and it is not forced).
export function walk(rd, force) {
  const plan = planOf(rd, force);
  return plan ? { lines: walkedLines(rd, plan), reads: readsOfRecords(rd) } : null;
}

// The names every line reads, from which its columns are made: the walked lines are written from
// these trees alone, and one-bar VWMA reads the volume column.
function readsOfRecords(rd) {
  const names = new Set();
  const add = (t) => { if (t) namesIn(t, names); if (t && anyIn(t, (x) => x.call === 'VWMA')) names.add('V'); };
  const visit = (r) => {
    if (r.kind === 'for') { r.trees.forEach(add); r.body.forEach(visit); return; }
    add(r.tree); add(r.gtree); add(r.rtree);
    if (r.kind === 'fn') r.body.forEach(visit);
  };
  rd.records.forEach(visit);
  if (rd.dots.some((d) => d.around)) names.add('H').add('L');
  return names;
}

// Which lines move from bar to bar: the records' trees, the script's functions, what
// each line reads and writes, the rings of lines that feed one another, and what they drag along.
function planOf(rd, force) {
  const fns = new Map();
  const parse = (r) => {
    if (r.kind === 'for') {
      for (const b of r.body) parse(b);
      return;
    }
    if (r.kind === 'var' && r.inLoop) throw new Give(S.line, null, r.line);
    r.tree = r.value === null || r.value === undefined ? { lit: 'null' } : treeOf(r);
    r.gtree = r.guard && r.guard !== '1' ? r.guardT : null;
    r.rtree = r.run ? r.runT : null;
    if (r.kind === 'fn') for (const b of r.body) parse(b);
  };
  for (const r of rd.records) parse(r);

  // ---- functions ----
  const isStatefulCall = (t) => t.call && fns.has(t.call) && fns.get(t.call).stateful;
  const remembers = (t, inFn) => anyIn(t, (x) => (x.call && (REMEMBERS.test(x.call) || isStatefulCall(x) || (inFn && x.call === 'R.prev')))
    || (x.name !== undefined && /^REQ_/.test(x.name)));
  const branches = (t) => anyIn(t, (x) => x.call && (LAZY_CALLS.has(x.call) || (fns.has(x.call) && fns.get(x.call).branching)));
  const top = [];
  const topNames = new Set();
  const collectTopNames = (r) => { for (const n of namesOf(r)) topNames.add(n); if (r.kind === 'for') for (const b of r.body) collectTopNames(b); };
  for (const r of rd.records) if (r.kind !== 'fn') collectTopNames(r);
  for (const r of rd.records) {
    if (r.kind !== 'fn') { top.push(r); continue; }
    const own = new Set([...r.params, ...r.body.map((b) => b.name)]);
    const now = new Set(), past = new Set(), calls = new Set();
    for (const b of r.body) scan(b.tree, now, past, calls);
    scan(r.tree, now, past, calls);
    const trees = [...r.body.map((b) => b.tree), r.tree];
    r.outer = [...new Set([...now, ...past])].filter((n) => !own.has(n) && topNames.has(n));
    r.locals = own;
    const called = [...calls].filter((c) => fns.has(c)).map((c) => fns.get(c));
    r.self = r.self || [...past].some((n) => own.has(n) && !r.params.includes(n));
    r.stateful = r.self || trees.some((t) => remembers(t, true)) || called.some((f) => f.stateful);
    r.branching = trees.some((t) => anyIn(t, (x) => x.call && LAZY_CALLS.has(x.call))) || called.some((f) => f.branching);
    r.whole = !r.outer.length && !r.self && !r.branching && called.every((f) => f.whole);
    fns.set(r.name, r);
  }
  const keptByFns = new Set();
  for (const f of fns.values()) if (!f.whole) for (const n of f.outer) keptByFns.add(n);

  // ---- what each top-level record reads and writes ----
  const readsOf = (r, now, past, calls, own) => {
    if (r.kind === 'for') {
      const inner = new Set([...own, ...loopNames(r)]);
      for (const t of r.trees) scan(t, now, past, calls);
      const n2 = new Set(), p2 = new Set();
      for (const b of r.body) readsOf(b, n2, p2, calls, inner);
      for (const n of n2) if (!inner.has(n)) now.add(n);
      for (const n of p2) if (!inner.has(n)) past.add(n);
      return;
    }
    scan(r.tree, now, past, calls);
    if (r.gtree) scan(r.gtree, now, past, calls);
    if (r.rtree) scan(r.rtree, now, past, calls);
    if (r.kind === 'set' && r.gtree) now.add(r.name);
  };
  const writesOf = (r, own = new Set()) => {
    if (r.kind !== 'for') return namesOf(r).filter((n) => !own.has(n));
    const inner = new Set([...own, ...loopNames(r)]);
    return [...new Set(r.body.flatMap((b) => writesOf(b, inner)))];
  };
  const writers = new Map();
  top.forEach((r, id) => {
    r.id = id;
    r.writes = writesOf(r);
    for (const n of r.writes) { if (!writers.has(n)) writers.set(n, []); writers.get(n).push(id); }
  });
  const finalOf = (n) => { const w = writers.get(n); return w ? w[w.length - 1] : undefined; };
  const last = new Map();
  for (const r of top) {
    const now = new Set(), past = new Set(), calls = new Set();
    readsOf(r, now, past, calls, new Set());
    for (const c of calls) if (fns.has(c)) for (const n of fns.get(c).outer) now.add(n);
    r.now = now; r.past = past; r.calls = [...calls].filter((c) => fns.has(c)).map((c) => fns.get(c));
    r.cur = new Map();
    r.deps = new Set();
    for (const n of now) if (last.has(n)) { r.cur.set(n, last.get(n)); r.deps.add(last.get(n)); }
    for (const n of past) { const f = finalOf(n); if (f !== undefined) r.deps.add(f); }
    for (const n of r.writes) last.set(n, r.id);
  }

  const ring = ringsOf(top);
  const lazyOf = (r) => r.kind !== 'for' && (branches(r.tree) || (!!r.rtree && remembers(r.tree, false)));
  const lazyLoop = (r) => r.body.some((b) => (b.kind === 'for' ? lazyLoop(b) : lazyOf(b)));
  for (const r of top) {
    r.lazy = r.kind === 'for' ? lazyLoop(r) : lazyOf(r);
    r.moving = force || ring[r.id] || r.deps.has(r.id) || r.kind === 'for' || r.lazy
      || (r.kind === 'var' && (writers.get(r.name).length > 1 || !!r.gtree)) || r.calls.some((f) => !f.whole);
  }
  for (let changed = true; changed;) {
    changed = false;
    for (const r of top) if (!r.moving && [...r.deps].some((d) => top[d].moving)) { r.moving = true; changed = true; }
  }
  if (!top.some((r) => r.moving)) return null;
  const walked = new Set();
  for (const r of top) if (r.moving) for (const n of r.writes) walked.add(n);
  const kept = new Set([...walked, ...keptByFns]);
  for (const h of rd.hoisted) if (treesOfLine(h).some((t) => anyIn(t, (x) => LAZY_CALLS.has(x.call)))) throw new Give(S.branch, { name: 'request.security' }, 0);
  // a block's copied lines would be walked here, or take one of several writes: neither rebuilds
  for (const h of rd.hoisted) {
    const names = namesGiven(h);
    for (const t of treesOfLine(h)) namesIn(t, names);
    for (const n of names) if (/^_[A-Za-z]/.test(n) && (walked.has(n) || (writers.get(n) || []).length > 1)) throw new Give(S.rebuild, { name: n.slice(1) }, 0);
  }
  return { fns, top, topNames, kept, finalOf, lazyOf };
}

// The walked lines: the columns worked out before the loop, the one-bar code of each moving line,
// the factories of the script's functions, and the loop over the bars.
function walkedLines(rd, { fns, top, topNames, kept, finalOf, lazyOf }) {
  // ---- columns before the loop ----
  const colName = (n, id) => `${n}$${id}`;
  const renamer = (r) => (t) => textOf(t, (n) => (topNames.has(n) && r.cur.has(n) ? colName(n, r.cur.get(n)) : n));
  // a column's text: names by their writers, earlier bars by their final writers
  const colText = (t, r) => {
    if (t.call === 'R.prev' && t.args[0] && t.args[0].name !== undefined && topNames.has(t.args[0].name)) {
      const n = t.args[0].name, f = finalOf(n);
      return `R.prev(${f === undefined ? n : colName(n, f)}, ${t.args.slice(1).map((x) => colText(x, r)).join(', ')})`;
    }
    if (t.call) return `${t.call}(${t.args.map((x) => colText(x, r)).join(', ')})`;
    if (t.list) return `[${t.list.map((x) => colText(x, r)).join(', ')}]`;
    return renamer(r)(t);
  };
  const columns = [];
  const done = new Array(top.length).fill(false);
  const writeColumn = (r0) => {
    // dependencies first, without recursion
    const todo = [[r0, false]];
    while (todo.length) {
      const [r, ready] = todo.pop();
      if (done[r.id]) continue;
      if (!ready) { todo.push([r, true]); for (const d of r.deps) if (!done[d] && !top[d].moving && d !== r.id) todo.push([top[d], false]); continue; }
      done[r.id] = true;
      const v = colText(r.tree, r);
      if (r.kind === 'out') columns.push(`const ${r.name} = ${v};`);
      else if (r.kind === 'tuple') {
        columns.push(`const tuple$${r.id} = ${v};`);
        r.names.forEach((n, k) => { if (n) columns.push(`const ${colName(n, r.id)} = tuple$${r.id}[${k}];`); });
      } else if (r.kind === 'var') columns.push(`const ${colName(r.name, r.id)} = R.first(${v});`);
      else if (r.kind === 'set') {
        const before = r.cur.has(r.name) ? colName(r.name, r.cur.get(r.name)) : 'null';
        columns.push(`const ${colName(r.name, r.id)} = ${r.gtree ? `R.iff(${colText(r.gtree, r)}, ${v}, ${before})` : v};`);
      } else columns.push(`const ${colName(r.name, r.id)} = ${r.gtree ? `R.iff(${colText(r.gtree, r)}, ${v}, null)` : v};`);
    }
  };
  for (const r of top) if (!r.moving) writeColumn(r);

  // ---- one-bar code ----
  const pre = [], preOf = new Map();
  const hoistName = (text) => {
    if (!preOf.has(text)) { preOf.set(text, 'pre_' + (pre.length + 1)); pre.push(`const ${preOf.get(text)} = ${text};`); }
    return preOf.get(text);
  };
  let sites = 0, mems = 0;
  const pastTop = new Set();
  const pineName = (call) => (fns.has(call) ? call.slice(1) : PINE_OF[call] || call);
  // ctx: {r: the top-level record, lazy, locals: names of a loop or a function, fn: the function
  // being made, decls: where its call sites go, lines}
  const invariant = (t, ctx) => {
    if (t.lit !== undefined) return true;
    if (t.list) return t.list.every((x) => invariant(x, ctx));
    if (t.name !== undefined) {
      const n = t.name;
      if (ctx.locals && ctx.locals.has(n)) return false;
      if (!topNames.has(n)) return true;
      if (ctx.fn) return false;
      const w = ctx.r.cur.get(n);
      return w !== undefined && !top[w].moving;
    }
    if (LAZY_CALLS.has(t.call)) return false;
    if (fns.has(t.call)) { const f = fns.get(t.call); if (!f.whole || (ctx.lazy && f.stateful)) return false; }
    if (ctx.lazy && t.call !== 'R.prev' && REMEMBERS.test(t.call)) return false;
    if (t.call === 'R.prev' && t.args[0] && t.args[0].name !== undefined && topNames.has(t.args[0].name)) {
      if (ctx.fn || (ctx.locals && ctx.locals.has(t.args[0].name))) return false;
      const f = finalOf(t.args[0].name);
      return (f === undefined || !top[f].moving) && t.args.slice(1).every((x) => invariant(x, ctx));
    }
    return t.args.every((x) => invariant(x, ctx));
  };
  const hoisted = (t, ctx) => {
    if (t.lit !== undefined) return t.lit;
    if (t.name !== undefined) {
      if (BAR_SERIES.has(t.name)) return `${t.name}[i]`;
      if (SCALARS.test(t.name)) return t.name;
      if (topNames.has(t.name)) return `R.at(${colName(t.name, ctx.r.cur.get(t.name))}, i)`;
      if (fns.has(t.name)) return t.name;
      return `R.at(${t.name}, i)`;
    }
    return `R.at(${hoistName(colText(t, ctx.r))}, i)`;
  };
  const siteOf = (ctx, maker) => {
    const name = 'site_' + ++sites;
    ctx.decls.push(`const ${name} = R.site(${maker});`);
    return name;
  };
  const nameNow = (n, ctx) => {
    if (ctx.locals && ctx.locals.has(n)) return n;
    if (kept.has(n)) return n;
    if (topNames.has(n)) { const w = ctx.r.cur.get(n); return w === undefined ? 'null' : `R.at(${colName(n, w)}, i)`; }
    if (BAR_SERIES.has(n)) return `${n}[i]`;
    if (SCALARS.test(n) || fns.has(n)) return n;
    return `R.at(${n}, i)`;
  };
  const one = (t, ctx) => {
    if (invariant(t, ctx)) return hoisted(t, ctx);
    if (t.name !== undefined) return nameNow(t.name, ctx);
    if (t.list) return `[${t.list.map((x) => one(x, ctx)).join(', ')}]`;
    const c = t.call, args = t.args;
    if (c === 'R.cond' || c === 'R.andThen' || c === 'R.orElse') {
      const first = one(args[0], ctx), lazy = { ...ctx, lazy: true };
      if (c === 'R.cond') return `(R.truth(${first}) ? ${one(args[1], lazy)} : ${one(args[2], lazy)})`;
      if (c === 'R.andThen') return `(R.truth(${first}) ? (R.truth(${one(args[1], lazy)}) ? 1 : 0) : 0)`;
      return `(R.truth(${first}) ? 1 : R.truth(${one(args[1], lazy)}) ? 1 : 0)`;
    }
    if (c === 'R.spread' || c === 'SAME') return `one.same(${one(args[0], ctx)})`;
    if (c === 'R.points') return `one.points(${one(args[0], ctx)}, ${one(args[1], ctx)})`;
    if (c === 'R.prev') {
      const src = args[0], k = one(args[1], ctx);
      if (src.name !== undefined) {
        const n = src.name;
        if (ctx.fn && ctx.locals.has(n) && !ctx.fn.params.includes(n)) { ctx.pastLocals.add(n); return `R.back(past${n}, at, ${k}, ${n})`; }
        if (topNames.has(n) && !(ctx.locals && ctx.locals.has(n))) {
          const f = finalOf(n);
          if (f !== undefined && top[f].moving) { pastTop.add(n); return `R.back(past${n}, i, ${k}, ${nameNow(n, ctx)})`; }
          if (f !== undefined) return `R.back(${colName(n, f)}, i, ${k}, ${nameNow(n, ctx)})`;
        }
      }
      if (!ctx.fn && !(ctx.locals && anyIn(src, (x) => x.name !== undefined && ctx.locals.has(x.name))) && invariant(src, ctx))
        return `R.back(${hoistName(colText(src, ctx.r))}, i, ${k})`;
      const m = 'mem_' + ++mems;
      ctx.decls.push(`const ${m} = R.memory();`);
      return `${m}(${one(src, ctx)}, ${k})`;
    }
    if (fns.has(c)) {
      const f = fns.get(c);
      const a = args.map((x) => one(x, ctx));
      if (f.whole && !f.stateful) return `${c}(${a.join(', ')})`;
      return `${siteOf(ctx, `make${c}(${ctx.lazy && f.stateful})`)}(i${a.map((x) => ', ' + x).join('')})`;
    }
    if (ELEMENTWISE.has(c)) {
      const fast = ONE_FAST.exec(c);
      const a = args.map((x) => one(x, ctx));
      if (fast && (c !== 'R.nz' || a.length <= 2)) return `one.${fast[1]}(${a.join(', ')})`;
      return `${c}(${a.join(', ')})`;
    }
    if (ctx.lazy && c === 'ATR') return `${siteOf(ctx, 'R.step.rma')}(i, R.at(${hoistName('TR(1)')}, i), ${one(args[0], ctx)})`;
    const a = () => args.map((x) => one(x, ctx));
    if (Object.prototype.hasOwnProperty.call(STEP_FORMS, c)) return `${siteOf(ctx, `R.step.${STEP_FORMS[c]}`)}(i, ${a().join(', ')})`;
    if (Object.prototype.hasOwnProperty.call(TAILS, c)) {
      const [count, width] = TAILS[c];
      return `${siteOf(ctx, `R.tail(${c}, ${count}, ${width})`)}(i, ${a().join(', ')})`;
    }
    if (!ctx.lazy && c === 'VWMA') return `${siteOf(ctx, 'R.tail((s, v, n) => I.vwma(s, v, n), 2, (s, v, n) => n)')}(i, ${one(args[0], ctx)}, V[i], ${one(args[1], ctx)})`;
    if (!ctx.lazy && c === 'MFI') return `${siteOf(ctx, 'R.tail((s, b, n) => I.mfi(b, n, s), 2, (s, b, n) => n + 1)')}(i, ${one(args[0], ctx)}, BARS[i], ${one(args[1], ctx)})`;
    if (ctx.lazy && REMEMBERS.test(c)) throw new Give(S.branch, { name: pineName(c) }, ctx.line);
    throw new Give(S.unwalked, { name: pineName(c) }, ctx.line);
  };

  // ---- statements ----
  let anyLoop = false;
  const began = new Set(), shifted = [];
  const statements = (r, ctx, out, declare) => {
    const c = { ...ctx, line: r.line };
    const when = r.lazy !== undefined ? r.lazy : lazyOf(r);
    const guardTree = r.gtree || r.rtree;
    const lz = { ...c, lazy: c.lazy || when };
    const decl = (n) => (declare && declare.has(n) ? `let ${n}` : n);
    if (r.kind === 'for') {
      anyLoop = true;
      const locals = new Set([...(ctx.locals || []), ...loopNames(r)]);
      const inner = { ...c, locals };
      const [from, to, by] = r.trees.map((t) => one(t, c));
      const body = [];
      const own = new Set(r.body.filter((b) => b.kind === 'let' || b.kind === 'tuple').flatMap(namesOf));
      for (const b of r.body) {
        if (b.kind === 'let' || b.kind === 'tuple') for (const n of namesOf(b)) if (own.has(n)) { body.push(`let ${n};`); own.delete(n); }
        statements(b, inner, body, null);
      }
      out.push(`for (const ${r.counter} of R.steps(${from}, ${to}, ${by}, WB)) {`, ...body.map((l) => '  ' + l), '}');
      return;
    }
    if (r.kind === 'fn') return;
    const g = () => one(guardTree, c);
    if (r.kind === 'out') {
      // a plot drawn some bars over: worked out at its own bar, moved over after the loop
      let tree = r.tree;
      const sh = tree.call === 'R.spread' && tree.args[0].call === 'R.shift' ? tree.args[0].args[1] : null;
      if (sh && !anyIn(sh, (x) => (x.name !== undefined && !SCALARS.test(x.name)) || (x.call !== undefined && !ELEMENTWISE.has(x.call)))) {
        shifted.push(`${r.name} = R.shift(${r.name}, ${textOf(sh)});`);
        tree = tree.args[0].args[0];
      }
      const v = one(tree, lz);
      out.push(`${r.name}[i] = ${when && guardTree ? `R.truth(${g()}) ? ${v} : null` : v};`);
      return;
    }
    if (r.kind === 'tuple') {
      const slot = 'tv_' + r.id + '_' + (++mems);
      let v;
      if (invariant(r.tree, lz)) { const p = hoistName(colText(r.tree, c.r)); r.names.forEach((n, k) => { if (n) out.push(`${decl(n)} = R.at(${p}[${k}], i);`); }); return; }
      v = one(r.tree, lz);
      if (when && guardTree) out.push(`const ${slot} = R.truth(${g()}) ? ${v} : [];`);
      else out.push(`const ${slot} = ${v};`);
      r.names.forEach((n, k) => { if (n) out.push(`${decl(n)} = R.at(${slot}, ${k});`); });
      return;
    }
    const n = r.name;
    if (r.kind === 'var') {
      if (!r.gtree) { out.push(`if (i === 0) ${n} = ${one(r.tree, lz)};`); return; }
      began.add(n);
      out.push(`if (!began${n} && R.truth(${g()})) { ${n} = ${one(r.tree, lz)}; began${n} = true; }`);
      return;
    }
    if (r.kind === 'let') {
      if (!guardTree) { out.push(`${decl(n)} = ${one(r.tree, lz)};`); return; }
      const missing = /^cond_/.test(n) ? '0' : 'null';
      if (when) out.push(`${decl(n)} = R.truth(${g()}) ? ${one(r.tree, lz)} : ${r.gtree ? 'null' : missing};`);
      else if (r.gtree) out.push(`${decl(n)} = one.iff(${g()}, ${one(r.tree, lz)}, null);`);
      else out.push(`${decl(n)} = ${one(r.tree, lz)};`);
      return;
    }
    // set
    if (!r.gtree) { out.push(`${n} = ${one(r.tree, lz)};`); return; }
    if (when) out.push(`if (R.truth(${g()})) ${n} = one.same(${one(r.tree, lz)});`);
    else out.push(`${n} = one.iff(${g()}, ${one(r.tree, lz)}, ${n});`);
  };

  // ---- factories of the script's functions ----
  const factories = [];
  const makeFactory = (f) => {
    const decls = [];
    const ctx = { r: null, fn: f, locals: new Set(f.locals), pastLocals: new Set(), decls, lazy: false, line: f.line };
    const body = [];
    const declared = new Set();
    for (const b of f.body) {
      const line = { ...ctx, line: b.line };
      const v = one(b.tree, line);
      body.push(b.kind === 'let' && !declared.has(b.name) ? `let ${b.name} = ${v};` : `${b.name} = ${v};`);
      declared.add(b.name);
    }
    const answer = one(f.tree, ctx);
    const store = [...ctx.pastLocals].map((n) => `past${n}[at] = ${n};`);
    factories.push(`const make${f.name} = (counted) => () => {`,
      ...decls.map((l) => '  ' + l),
      ...[...ctx.pastLocals].map((n) => `  const past${n} = [];`),
      '  let calls = 0;',
      `  return (i${f.params.map((p) => ', ' + p).join('')}) => {`,
      '    const at = counted ? calls++ : i;',
      ...body.map((l) => '    ' + l),
      `    const answer = ${answer};`,
      ...store.map((l) => '    ' + l),
      '    return answer;',
      '  };',
      '};');
  };
  for (const f of fns.values()) if (!f.whole || f.stateful) makeFactory(f);

  // ---- the loop ----
  const topDecls = [], loop = [];
  for (const r of top) {
    const ctx = { r, lazy: false, locals: null, fn: null, decls: topDecls, line: r.line };
    if (r.moving) { statements(r, ctx, loop, null); continue; }
    if (r.kind === 'tuple') { r.names.forEach((n) => { if (n && kept.has(n)) loop.push(`${n} = R.at(${colName(n, r.id)}, i);`); }); continue; }
    for (const n of r.writes) if (kept.has(n)) loop.push(`${n} = R.at(${colName(n, r.id)}, i);`);
  }
  for (const n of pastTop) loop.push(`past${n}[i] = ${n};`);
  const outs = top.filter((r) => r.moving && r.kind === 'out').map((r) => r.name);
  const wholeTexts = [...fns.values()].filter((f) => f.whole).flatMap((f) => lineParts(f.fnLine));
  const body = [
    ...rd.hoisted.flatMap(lineParts), ...wholeTexts, ...columns, ...pre,
    '// Walked a bar at a time: these lines read their own earlier bars.',
    'const one = R.one;',
    ...(anyLoop ? ['const WB = R.walkBudget();'] : []),
    ...(kept.size ? [`let ${[...kept].join(', ')};`] : []),
    ...[...began].map((n) => `let began${n} = false;`),
    ...[...pastTop].map((n) => `const past${n} = new Array(bars.length).fill(null);`),
    ...outs.map((n) => `let ${n} = new Array(bars.length).fill(null);`),
    ...factories, ...topDecls,
    'for (let i = 0; i < bars.length; i++) {',
    ...loop.map((l) => '  ' + l),
    '}',
    ...shifted,
  ];
  return body.map((l) => '    ' + l);
}
