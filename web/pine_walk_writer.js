// The walked lines of a script the walk's plan says moves from bar to bar: the columns worked out
// before the loop, the one-bar code of each moving line, the factories of the script's functions,
// and the loop over the bars. Made from the records' trees alone.
import { Give, S } from './pine_reader.js';
import { TA, TUPLES } from './pine_calls.js';
import { COLUMN_NAMES } from './pine_units.js';
import { anyIn, textOf } from './pine_tree.js';
import { lineParts } from './pine_printer.js';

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
export const REMEMBERS = /^(?:SMA|EMA|RMA|RSI|WMA|STDEV|HIGHEST|LOWEST|HMA|ATR|CUM|FIXNAN|SAR|CCI|ROC|LINREG|PERCENTRANK|CORREL|VWMA|MFI|WPR|VARIANCE|DEV|MEDIAN|HIGHESTBARS|LOWESTBARS|RISING|FALLING|STOCH|SUPERTREND|BB|MACD|DMI|KC|ALMA|OBV|VWAP|R\.(?:change|mom|crossover|crossunder|cross|sum|barssince|valuewhen|pivothigh|pivotlow|higher))$/;
export const LAZY_CALLS = new Set(['R.cond', 'R.andThen', 'R.orElse']);
const BAR_SERIES = new Set(COLUMN_NAMES);
const SCALARS = /^(?:p\.|PX$|LENS$|LOOPS$|bars\.length$|undefined$|null$)/;

// Pine's own name of what a call was written as, for the refusals.
const PINE_OF = (() => {
  const out = { 'R.higher': 'request.security', OBV: 'ta.obv' };
  for (const table of [TA, TUPLES]) for (const [pine, def] of Object.entries(table)) if (def.code && !out[def.code]) out[def.code] = pine;
  return out;
})();

export const pineOf = (call) => PINE_OF[call] || call;

// The names a record writes, and those a loop declares for itself.
export const namesOf = (r) => (r.kind === 'tuple' ? r.names.filter(Boolean) : r.kind === 'let' || r.kind === 'var' || r.kind === 'set' ? [r.name] : []);
export const loopNames = (r) => { const own = new Set([r.counter]); for (const b of r.body) if (b.kind === 'let' || b.kind === 'var' || b.kind === 'tuple') for (const n of namesOf(b)) own.add(n); return own; };

const colName = (n, id) => `${n}$${id}`;

// The walked lines of `rd` by its plan (`planOf` in the walk).
export function walkedLines(rd, plan) {
  const w = new Writer(plan);
  for (const r of plan.top) if (!r.moving) w.column(r);
  for (const f of plan.fns.values()) if (!f.whole || f.stateful) w.factory(f);
  const topDecls = [], loop = w.loop(topDecls);
  const outs = plan.top.filter((r) => r.moving && r.kind === 'out').map((r) => r.name);
  const wholeFns = [...plan.fns.values()].filter((f) => f.whole).flatMap((f) => lineParts(f.fnLine));
  const columns = [...rd.hoisted.flatMap(lineParts), ...wholeFns, ...w.columns];
  // nothing carried from bar to bar: the columns, in the order they read one another, are all
  if (!plan.top.some((r) => r.moving)) return columns.map((l) => '    ' + l);
  const body = [
    ...columns, ...w.pre,
    '// Walked a bar at a time: these lines read their own earlier bars.',
    'const one = R.one;',
    ...(w.anyLoop ? ['const WB = R.walkBudget();'] : []),
    ...(plan.kept.size ? [`let ${[...plan.kept].join(', ')};`] : []),
    ...[...w.began].map((n) => `let began${n} = false;`),
    ...[...w.pastTop].map((n) => `const past${n} = new Array(bars.length).fill(null);`),
    ...outs.map((n) => `let ${n} = new Array(bars.length).fill(null);`),
    ...(w.shiftBy.length ? [`let ${w.shiftBy.join(', ')};`] : []),
    ...w.factories, ...topDecls,
    'for (let i = 0; i < bars.length; i++) {',
    ...loop.map((l) => '  ' + l),
    '}',
    ...w.shifted,
  ];
  return body.map((l) => '    ' + l);
}

// What the walked lines gather while they are written: the columns, the values worked out once
// before the loop (`pre`), the call sites and memories, the functions' factories, and what the
// loop declares. A `ctx` is where an expression stands: {r: the top-level record, lazy (on some
// bars only), locals: names of a loop or a function, fn: the function being made, pastLocals,
// decls: where its call sites go, line}.
class Writer {
  constructor(plan) {
    Object.assign(this, plan);
    this.columns = []; this.done = new Array(plan.top.length).fill(false);
    this.pre = []; this.preOf = new Map();
    this.sites = 0; this.mems = 0;
    this.pastTop = new Set(); this.began = new Set(); this.shifted = []; this.shiftBy = []; this.factories = [];
    this.anyLoop = false;
    this.whenMade = new Set();
  }

  // ---- columns before the loop ----
  // a column's text: names by their writers, earlier bars by their final writers
  colText(t, r) {
    if (t.call === 'R.prev' && t.args[0] && t.args[0].name !== undefined && this.topNames.has(t.args[0].name)) {
      const n = t.args[0].name, f = this.finalOf(n);
      return `R.prev(${f === undefined ? n : colName(n, f)}, ${t.args.slice(1).map((x) => this.colText(x, r)).join(', ')})`;
    }
    if (t.call) return `${t.call}(${t.args.map((x) => this.colText(x, r)).join(', ')})`;
    if (t.list) return `[${t.list.map((x) => this.colText(x, r)).join(', ')}]`;
    return textOf(t, (n) => (this.topNames.has(n) && r.cur.has(n) ? colName(n, r.cur.get(n)) : n));
  }
  // a record that does not move, after those it reads (without recursion)
  column(r0) {
    const todo = [[r0, false]];
    while (todo.length) {
      const [r, ready] = todo.pop();
      if (this.done[r.id]) continue;
      if (!ready) { todo.push([r, true]); for (const d of r.deps) if (!this.done[d] && !this.top[d].moving && d !== r.id) todo.push([this.top[d], false]); continue; }
      this.done[r.id] = true;
      this.columns.push(...this.columnLines(r));
    }
  }
  columnLines(r) {
    const v = this.colText(r.tree, r);
    if (r.kind === 'out') return [`const ${r.name} = ${v};`];
    if (r.kind === 'tuple') return [`const tuple$${r.id} = ${v};`, ...r.names.flatMap((n, k) => (n ? [`const ${colName(n, r.id)} = tuple$${r.id}[${k}];`] : []))];
    if (r.kind === 'var') return [`const ${colName(r.name, r.id)} = R.first(${v});`];
    const otherwise = r.kind === 'set' && r.cur.has(r.name) ? colName(r.name, r.cur.get(r.name)) : 'null';
    return [`const ${colName(r.name, r.id)} = ${r.gtree ? `R.iff(${this.colText(r.gtree, r)}, ${v}, ${otherwise})` : v};`];
  }

  // ---- one-bar expressions ----
  hoistName(text) {
    if (!this.preOf.has(text)) { this.preOf.set(text, 'pre_' + (this.pre.length + 1)); this.pre.push(`const ${this.preOf.get(text)} = ${text};`); }
    return this.preOf.get(text);
  }
  pineName(call) { return this.fns.has(call) ? call.slice(1) : PINE_OF[call] || call; }
  // Whether a tree has the same value at every bar of the walk as in its column, so it is worked
  // out before the loop and read at each bar.
  invariant(t, ctx) {
    if (t.lit !== undefined) return true;
    if (t.list) return t.list.every((x) => this.invariant(x, ctx));
    if (t.name !== undefined) {
      const n = t.name;
      if (ctx.locals && ctx.locals.has(n)) return false;
      if (!this.topNames.has(n)) return true;
      if (ctx.fn) return false;
      // inside a loop, a name the loop writes holds what the passes so far left in it
      if (ctx.r.kind === 'for' && ctx.r.writes.includes(n)) return false;
      const w = ctx.r.cur.get(n);
      return w !== undefined && !this.top[w].moving;
    }
    if (LAZY_CALLS.has(t.call)) return false;
    if (this.fns.has(t.call)) { const f = this.fns.get(t.call); if (!f.whole || (ctx.lazy && f.stateful)) return false; }
    if (ctx.lazy && t.call !== 'R.prev' && REMEMBERS.test(t.call)) return false;
    if (t.call === 'R.prev' && t.args[0] && t.args[0].name !== undefined && this.topNames.has(t.args[0].name)) {
      if (ctx.fn || (ctx.locals && ctx.locals.has(t.args[0].name))) return false;
      const f = this.finalOf(t.args[0].name);
      return (f === undefined || !this.top[f].moving) && t.args.slice(1).every((x) => this.invariant(x, ctx));
    }
    return t.args.every((x) => this.invariant(x, ctx));
  }
  hoisted(t, ctx) {
    if (t.lit !== undefined) return t.lit;
    if (t.name !== undefined) {
      if (BAR_SERIES.has(t.name)) return `${t.name}[i]`;
      if (SCALARS.test(t.name)) return t.name;
      if (this.topNames.has(t.name)) return `R.at(${colName(t.name, ctx.r.cur.get(t.name))}, i)`;
      if (this.fns.has(t.name)) return t.name;
      return `R.at(${t.name}, i)`;
    }
    return `R.at(${this.hoistName(this.colText(t, ctx.r))}, i)`;
  }
  siteOf(ctx, maker) {
    const name = 'site_' + ++this.sites;
    ctx.decls.push(`const ${name} = R.site(${maker});`);
    return name;
  }
  nameNow(n, ctx) {
    if (ctx.locals && ctx.locals.has(n)) return n;
    if (this.kept.has(n)) return n;
    if (this.topNames.has(n)) { const w = ctx.r.cur.get(n); return w === undefined ? 'null' : `R.at(${colName(n, w)}, i)`; }
    if (BAR_SERIES.has(n)) return `${n}[i]`;
    if (SCALARS.test(n) || this.fns.has(n)) return n;
    return `R.at(${n}, i)`;
  }
  // A tree's value at bar i.
  one(t, ctx) {
    if (this.invariant(t, ctx)) return this.hoisted(t, ctx);
    if (t.name !== undefined) return this.nameNow(t.name, ctx);
    if (t.list) return `[${t.list.map((x) => this.one(x, ctx)).join(', ')}]`;
    const c = t.call, args = t.args;
    if (LAZY_CALLS.has(c)) return this.branch(t, ctx);
    if (c === 'R.spread' || c === 'SAME') return `one.same(${this.one(args[0], ctx)})`;
    if (c === 'R.points') return `one.points(${this.one(args[0], ctx)}, ${this.one(args[1], ctx)})`;
    if (c === 'R.prev') return this.earlier(t, ctx);
    if (this.fns.has(c)) {
      const f = this.fns.get(c);
      // a function working columns out at its call site cannot be called on some bars only
      if (f.siteCols && ctx.lazy) throw new Give(S.branch, { name: f.siteCols }, ctx.line);
      if (f.siteCols && ctx.fn) ctx.fn.siteCols = ctx.fn.siteCols || f.siteCols;
      const a = args.map((x) => this.one(x, ctx));
      if (f.whole && !f.stateful) return `${c}(${a.join(', ')})`;
      // called on some bars only, its remembering calls see those calls alone
      const some = ctx.lazy && f.stateful;
      if (some && !this.whenMade.has(c)) { this.whenMade.add(c); this.factory(f, ctx.line); }
      return `${this.siteOf(ctx, `make${some ? 'When' : ''}${c}`)}(i${a.map((x) => ', ' + x).join('')})`;
    }
    if (ELEMENTWISE.has(c)) {
      const fast = ONE_FAST.exec(c);
      const a = args.map((x) => this.one(x, ctx));
      if (fast && (c !== 'R.nz' || a.length <= 2)) return `one.${fast[1]}(${a.join(', ')})`;
      return `${c}(${a.join(', ')})`;
    }
    return this.remembering(t, ctx);
  }
  // ?:, and, or: the later sides are worked out only on the bars they are reached
  branch({ call: c, args }, ctx) {
    const first = this.one(args[0], ctx), lazy = { ...ctx, lazy: true };
    if (c === 'R.cond') return `(R.truth(${first}) ? ${this.one(args[1], lazy)} : ${this.one(args[2], lazy)})`;
    if (c === 'R.andThen') return `(R.truth(${first}) ? (R.truth(${this.one(args[1], lazy)}) ? 1 : 0) : 0)`;
    return `(R.truth(${first}) ? 1 : R.truth(${this.one(args[1], lazy)}) ? 1 : 0)`;
  }
  // x[k]: a function's own earlier value, a walked name's, a column's, or one remembered here
  earlier({ args }, ctx) {
    const src = args[0], k = this.one(args[1], ctx);
    if (src.name !== undefined) {
      const n = src.name;
      if (ctx.fn && ctx.locals.has(n) && !ctx.fn.params.includes(n)) { ctx.pastLocals.add(n); return `R.back(past${n}, at, ${k}, ${n})`; }
      if (this.topNames.has(n) && !(ctx.locals && ctx.locals.has(n))) {
        const f = this.finalOf(n);
        if (f !== undefined && this.top[f].moving) { this.pastTop.add(n); return `R.back(past${n}, i, ${k}, ${this.nameNow(n, ctx)})`; }
        if (f !== undefined) return `R.back(${colName(n, f)}, i, ${k}, ${this.nameNow(n, ctx)})`;
      }
    }
    if (!ctx.fn && !(ctx.locals && anyIn(src, (x) => x.name !== undefined && ctx.locals.has(x.name))) && this.invariant(src, ctx))
      return `R.back(${this.hoistName(this.colText(src, ctx.r))}, i, ${k})`;
    const m = 'mem_' + ++this.mems;
    ctx.decls.push(`const ${m} = R.memory();`);
    return `${m}(${this.one(src, ctx)}, ${k})`;
  }
  // a remembering call, stepped a value at a time or over a window it keeps
  remembering(t, ctx) {
    const { call: c, args } = t;
    if (ctx.lazy && c === 'ATR') return `${this.siteOf(ctx, 'R.step.rma')}(i, R.at(${this.hoistName('TR(1)')}, i), ${this.one(args[0], ctx)})`;
    const a = () => args.map((x) => this.one(x, ctx));
    if (Object.prototype.hasOwnProperty.call(STEP_FORMS, c)) return `${this.siteOf(ctx, `R.step.${STEP_FORMS[c]}`)}(i, ${a().join(', ')})`;
    if (Object.prototype.hasOwnProperty.call(TAILS, c)) {
      const [count, width] = TAILS[c];
      return `${this.siteOf(ctx, `R.tail(${c}, ${count}, ${width})`)}(i, ${a().join(', ')})`;
    }
    if (c === 'VWMA') return `${this.siteOf(ctx, 'R.step.vwma')}(i, ${this.one(args[0], ctx)}, V[i], ${this.one(args[1], ctx)})`;
    if (!ctx.lazy && c === 'MFI') return `${this.siteOf(ctx, 'R.tail((s, b, n) => I.mfi(b, n, s), 2, (s, b, n) => n + 1)')}(i, ${this.one(args[0], ctx)}, BARS[i], ${this.one(args[1], ctx)})`;
    const col = this.siteColumn(t, ctx);
    if (col) return `R.at(${col}, i)`;
    if (ctx.lazy && REMEMBERS.test(c)) throw new Give(S.branch, { name: this.pineName(c) }, ctx.line);
    throw new Give(S.unwalked, { name: this.pineName(c) }, ctx.line);
  }
  // Inside a function, a call with no one-bar form made only of written numbers, settings, the bar
  // series and arguments its callers must pass fixed is one column for each call site: worked out
  // at the site's first bar and read at each bar after.
  siteColumn(t, ctx) {
    if (!ctx.fn || ctx.lazy || !this.siteFixed(t, ctx.fn)) return null;
    const name = 'col_' + ++this.mems;
    ctx.decls.push(`let ${name} = null;`);
    ctx.fn.siteCols = ctx.fn.siteCols || this.pineName(t.call);
    return `(${name} || (${name} = ${textOf(t)}))`;
  }
  siteFixed(t, f) {
    if (t.lit !== undefined) return true;
    if (t.name !== undefined) return SCALARS.test(t.name) || BAR_SERIES.has(t.name) || (f.fixed || []).includes(t.name);
    if (t.list) return t.list.every((x) => this.siteFixed(x, f));
    if (LAZY_CALLS.has(t.call) || this.fns.has(t.call) || t.call === 'R.prev') return false;
    return t.args.every((x) => this.siteFixed(x, f));
  }

  // ---- statements ----
  // One record's lines at bar i into `out`; `declare` names those declared here by `let`.
  statement(r, ctx, out, declare) {
    if (r.kind === 'fn') return;
    if (r.kind === 'for') { this.forLoop(r, ctx, out); return; }
    const c = { ...ctx, line: r.line };
    const when = r.lazy !== undefined ? r.lazy : this.lazyOf(r);
    // a line that only branches runs on every bar: its ?: and and/or make their own later sides lazy
    const guardTree = r.gtree || r.rtree;
    const s = { r, c, lz: { ...c, lazy: c.lazy || (when && !!guardTree) }, when, guardTree, out,
      decl: (n) => (declare && declare.has(n) ? `let ${n}` : n), g: () => this.one(r.gtree || r.rtree, c) };
    if (r.kind === 'out') this.outLine(s);
    else if (r.kind === 'tuple') this.tupleLines(s);
    else if (r.kind === 'var') this.varLine(s);
    else if (r.kind === 'let') this.letLine(s);
    else this.setLine(s);
  }
  forLoop(r, ctx, out) {
    this.anyLoop = true;
    const c = { ...ctx, line: r.line };
    const inner = { ...c, locals: new Set([...(ctx.locals || []), ...loopNames(r)]) };
    const [from, to, by] = r.trees.map((t) => this.one(t, c));
    const body = [];
    const own = new Set(r.body.filter((b) => b.kind === 'let' || b.kind === 'tuple').flatMap(namesOf));
    for (const b of r.body) {
      if (b.kind === 'let' || b.kind === 'tuple') for (const n of namesOf(b)) if (own.has(n)) { body.push(`let ${n};`); own.delete(n); }
      this.statement(b, inner, body, null);
    }
    out.push(`for (const ${r.counter} of R.steps(${from}, ${to}, ${by}, WB)) {`, ...body.map((l) => '  ' + l), '}');
  }
  outLine({ r, lz, when, guardTree, out, g }) {
    // a plot drawn some bars over: worked out at its own bar, moved over after the loop
    let tree = r.tree;
    const sh = tree.call === 'R.spread' && tree.args[0].call === 'R.shift' ? tree.args[0].args[1] : null;
    if (sh && !anyIn(sh, (x) => (x.name !== undefined && !SCALARS.test(x.name)) || (x.call !== undefined && !ELEMENTWISE.has(x.call)))) {
      this.shifted.push(`${r.name} = R.shift(${r.name}, ${textOf(sh)});`);
      tree = tree.args[0].args[0];
    } else if (sh) {
      // an offset from the script's own names: the translation lets only a value fixed for the
      // run through (a setting and what is made of settings), so its first bar's value serves
      const by = 'by' + r.name;
      this.shiftBy.push(by);
      out.push(`if (i === 0) ${by} = ${this.one(sh, { ...lz, lazy: false })};`);
      this.shifted.push(`${r.name} = R.shift(${r.name}, ${by});`);
      tree = tree.args[0].args[0];
    }
    const v = this.one(tree, lz);
    out.push(`${r.name}[i] = ${when && guardTree ? `R.truth(${g()}) ? ${v} : null` : v};`);
  }
  tupleLines({ r, c, lz, when, guardTree, out, decl, g }) {
    const slot = 'tv_' + r.id + '_' + (++this.mems);
    if (this.invariant(r.tree, lz)) {
      const p = this.hoistName(this.colText(r.tree, c.r));
      r.names.forEach((n, k) => { if (n) out.push(`${decl(n)} = R.at(${p}[${k}], i);`); });
      return;
    }
    const v = this.one(r.tree, lz);
    if (when && guardTree) out.push(`const ${slot} = R.truth(${g()}) ? ${v} : [];`);
    else out.push(`const ${slot} = ${v};`);
    r.names.forEach((n, k) => { if (n) out.push(`${decl(n)} = R.at(${slot}, ${k});`); });
  }
  varLine({ r, lz, out, g }) {
    const n = r.name;
    if (!r.gtree) { out.push(`if (i === 0) ${n} = ${this.one(r.tree, lz)};`); return; }
    this.began.add(n);
    out.push(`if (!began${n} && R.truth(${g()})) { ${n} = ${this.one(r.tree, lz)}; began${n} = true; }`);
  }
  letLine({ r, lz, when, guardTree, out, decl, g }) {
    const n = r.name;
    if (!guardTree) { out.push(`${decl(n)} = ${this.one(r.tree, lz)};`); return; }
    const missing = /^cond_/.test(n) ? '0' : 'null';
    if (when) out.push(`${decl(n)} = R.truth(${g()}) ? ${this.one(r.tree, lz)} : ${r.gtree ? 'null' : missing};`);
    else if (r.gtree) out.push(`${decl(n)} = one.iff(${g()}, ${this.one(r.tree, lz)}, null);`);
    else out.push(`${decl(n)} = ${this.one(r.tree, lz)};`);
  }
  setLine({ r, lz, when, out, g }) {
    const n = r.name;
    if (!r.gtree) { out.push(`${n} = ${this.one(r.tree, lz)};`); return; }
    if (when) out.push(`if (R.truth(${g()})) ${n} = one.same(${this.one(r.tree, lz)});`);
    else out.push(`${n} = one.iff(${g()}, ${this.one(r.tree, lz)}, ${n});`);
  }

  // ---- a factory of one of the script's functions: each call site keeps its own state ----
  // With `calledAt` (the line of a call made on some bars only), the factory whose instances count
  // calls rather than bars and work every remembering call out at each call: what it cannot work
  // out there is refused at that line.
  factory(f, calledAt) {
    const some = calledAt !== undefined;
    const decls = [];
    const ctx = { r: null, fn: f, locals: new Set(f.locals), pastLocals: new Set(), decls, lazy: some, line: some ? calledAt : f.line };
    const at = (b) => ({ ...ctx, line: some ? calledAt : b.line });
    const body = [];
    const declared = new Set();
    for (const b of f.body) {
      if (b.kind === 'tuple') { this.fnTuple(b, at(b), body, declared); continue; }
      const v = this.one(b.tree, at(b));
      body.push(b.kind === 'let' && !declared.has(b.name) ? `let ${b.name} = ${v};` : `${b.name} = ${v};`);
      declared.add(b.name);
    }
    const answer = this.one(f.tree, ctx);
    const store = [...ctx.pastLocals].map((n) => `past${n}[at] = ${n};`);
    this.factories.push(`const make${some ? 'When' : ''}${f.name} = () => {`,
      ...decls.map((l) => '  ' + l),
      ...[...ctx.pastLocals].map((n) => `  const past${n} = [];`),
      ...(some ? ['  let calls = 0;'] : []),
      `  return (i${f.params.map((p) => ', ' + p).join('')}) => {`,
      `    const at = ${some ? 'calls++' : 'i'};`,
      ...body.map((l) => '    ' + l),
      `    const answer = ${answer};`,
      ...store.map((l) => '    ' + l),
      '    return answer;',
      '  };',
      '};');
  }

  // `[a, b] = ...` inside a function: each series read at the bar from columns worked out once
  // (before the loop, or at the call site's first bar), else from the call's one-bar value
  fnTuple(b, ctx, body, declared) {
    const decl = (n) => (declared.has(n) ? n : `let ${n}`);
    let item, col;
    if (this.invariant(b.tree, ctx)) { const p = this.hoistName(this.colText(b.tree, null)); item = (k) => `R.at(${p}[${k}], i)`; }
    else if (!Object.prototype.hasOwnProperty.call(STEP_FORMS, b.tree.call) && (col = this.siteColumn(b.tree, ctx))) item = (k) => `R.at(${col}[${k}], i)`;
    else { const slot = 'tv_' + ++this.mems; body.push(`const ${slot} = ${this.one(b.tree, ctx)};`); item = (k) => `R.at(${slot}, ${k})`; }
    b.names.forEach((n, k) => { if (n) { body.push(`${decl(n)} = ${item(k)};`); declared.add(n); } });
  }

  // ---- the loop's body: moving lines walked, kept names read from their columns ----
  loop(topDecls) {
    const loop = [];
    for (const r of this.top) {
      const ctx = { r, lazy: false, locals: null, fn: null, decls: topDecls, line: r.line };
      if (r.moving) { this.statement(r, ctx, loop, null); continue; }
      const names = r.kind === 'tuple' ? r.names : r.writes;
      for (const n of names) if (n && this.kept.has(n)) loop.push(`${n} = R.at(${colName(n, r.id)}, i);`);
    }
    for (const n of this.pastTop) loop.push(`past${n}[i] = ${n};`);
    return loop;
  }
}
