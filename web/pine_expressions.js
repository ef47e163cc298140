// The expression reader: Pine's expressions read into column code, with the calls of built-ins,
// the script's own functions, settings and request.security blocks.
import { MAX_CALLS, MAX_DEPTH, MAX_HIGHER, S, lit, short } from './pine_reader.js';
import { ACCOUNT_NAMES, COLOURS, LABEL_SPACES, LENGTH_ARGS, OBJECT_NAMES, SERIES, STRATEGY_LABELS, TA, TUPLES, V4, V4_DASHES, V4_MATH, V4_STYLES, plainName } from './pine_calls.js';
import { meetUnits } from './pine_units.js';
import { anyIn, leafOf, namesGiven, namesIn, textOf, treesOfLine } from './pine_tree.js';

// Each expression read answers the tree of its column code (`t`), which the later stages read.
// A name or literal also carries its text (`code`); `exprText` prints any other when asked.
const K = (fn, a, b, c) => ({ call: fn, args: c ? [a.t, b.t, c.t] : b ? [a.t, b.t] : [a.t] });
const NAME = (n) => ({ name: n });
export const exprText = (e) => (e.code !== undefined ? e.code : textOf(e.t));
// Whether an expression is one of the given literals or names written alone.
export const leafIs = (e, ...texts) => texts.includes(e.t.lit !== undefined ? e.t.lit : e.t.name);
// An expression's own fields without its text, for a new expression made from it.
export const plain = (x) => { const out = {}; for (const k of Object.keys(x)) if (k !== 'code') out[k] = x[k]; return out; };
// Whole numbers by type (`int`) divide with a fraction before version 6 unless both sides are
// constant whole numbers (`cint`: digits, arithmetic of them, names given one such value and no
// other); `cut` marks a value whole by type that may hold such a fraction, which a length, an
// index or an offset cuts toward zero where it takes it, as Pine does.
const TRUNC = (t) => ({ call: 'TRUNC', args: [t] });
const BAR_COUNTS = new Set(['occurrence', 'leftbars', 'rightbars', 'offset']);
export const wholeTree = (e) => (e.cut ? TRUNC(e.t) : e.t);
export const wholeText = (e) => (e.cut ? textOf(TRUNC(e.t)) : exprText(e));
// A length, checked when the module runs; inside a function, one made of its arguments takes the
// callers' type, so a fraction there is cut as well.
export const lengthTree = (rd, e) => {
  const own = rd.fn && (e.reads || []).some((n) => rd.fn.params.has(n) || rd.fn.locals.has(n));
  return { call: 'R.len', args: [own && !e.cut ? TRUNC(e.t) : wholeTree(e), NAME('LENS')] };
};

export class Parser {
  constructor(tokens, rd) { this.t = tokens; this.i = 0; this.rd = rd; this.depth = 0; }
  peek(k = 0) { return this.t[Math.min(this.i + k, this.t.length - 1)]; }
  next() { return this.t[Math.min(this.i++, this.t.length - 1)]; }
  isOp(v, k = 0) { const x = this.peek(k); return x.kind === 'op' && x.value === v; }
  isWord(v) { const x = this.peek(); return x.kind === 'name' && x.value === v; }
  nearFail(tok) { this.rd.give(S.near, { near: tok.kind === 'end' ? 'end' : tok.raw ?? tok.value }); }
  expect(v) { if (!this.isOp(v)) this.nearFail(this.peek()); this.next(); }
  enter() { if (++this.depth > MAX_DEPTH) this.rd.give(S.deep); }
  leave() { this.depth--; }
  end() { if (this.peek().kind !== 'end') this.nearFail(this.peek()); }

  expr() {
    this.enter();
    const c = this.or();
    let e = c;
    if (this.isOp('?')) {
      this.next();
      const a = this.expr();
      this.expect(':');
      const b = this.expr();
      const lazy = !c.constant && (a.remembers || b.remembers);
      if (lazy) this.rd.walk = true;
      // a choice between remembering calls by an argument works them out on every bar: only right
      // when the argument is the same on every bar
      else if (a.remembers || b.remembers) holdsFixed(this.rd, c);
      e = { t: K(lazy ? 'R.cond' : 'R.iff', c, a, b), unit: meetUnits(a.unit, b.unit), int: a.int && b.int, cut: a.int && b.int && (a.cut || b.cut),
        reads: [...(c.reads || []), ...(a.reads || []), ...(b.reads || [])], history: c.history || a.history || b.history,
        constant: c.constant && a.constant && b.constant, remembers: c.remembers || a.remembers || b.remembers };
    }
    this.leave();
    return e;
  }
  binary(level, ops, make) {
    let a = level();
    for (;;) {
      const tok = this.peek();
      const op = ops.find((o) => (tok.kind === 'op' || tok.kind === 'name') && tok.value === o);
      if (!op) return a;
      this.next();
      this.enter();
      const b = level();
      this.leave();
      const made = make(op, a, b);
      made.reads = (a.reads || []).concat(b.reads || []);
      made.history = a.history || b.history;
      a = made;
    }
  }
  or() { return this.binary(() => this.and(), ['or'], (op, a, b) => this.logic('R.or', a, b)); }
  and() { return this.binary(() => this.equality(), ['and'], (op, a, b) => this.logic('R.and', a, b)); }
  logic(fn, a, b) {
    // From version 6 the right side is worked out only where the left side leaves it open.
    if (this.rd.version >= 6 && !a.constant && b.remembers) { fn = fn === 'R.and' ? 'R.andThen' : 'R.orElse'; this.rd.walk = true; }
    else if (this.rd.version >= 6 && b.remembers) holdsFixed(this.rd, a);
    return { t: K(fn, a, b), unit: 'N', int: false, constant: a.constant && b.constant, remembers: a.remembers || b.remembers };
  }
  compare(fn, a, b) {
    return { t: K(fn, a, b), unit: 'N', int: false, constant: a.constant && b.constant, remembers: a.remembers || b.remembers };
  }
  equality() {
    return this.binary(() => this.relation(), ['==', '!='], (op, a, b) => this.compare(op === '==' ? 'R.eq' : 'R.ne', a, b));
  }
  relation() {
    const fns = { '<': 'R.lt', '>': 'R.gt', '<=': 'R.le', '>=': 'R.ge' };
    return this.binary(() => this.sum(), ['<', '>', '<=', '>='], (op, a, b) => this.compare(fns[op], a, b));
  }
  sum() {
    return this.binary(() => this.product(), ['+', '-'], (op, a, b) => {
      const unit = a.unit === 'S' || b.unit === 'S' ? 'S' : meetUnits(a.unit, b.unit);
      return { t: K(op === '+' ? 'R.add' : 'R.sub', a, b), unit, int: a.int && b.int, cint: a.cint && b.cint, cut: a.int && b.int && (a.cut || b.cut),
        constant: a.constant && b.constant, remembers: a.remembers || b.remembers, value: fold(op, a.value, b.value) };
    });
  }
  product() {
    return this.binary(() => this.prefix(), ['*', '/', '%'], (op, a, b) => {
      const rem = a.remembers || b.remembers, constant = a.constant && b.constant, value = fold(op, a.value, b.value);
      const int = a.int && b.int, cint = a.cint && b.cint, cut = int && (a.cut || b.cut);
      if (op === '*') {
        const unit = a.unit === 'P' && b.unit === 'P' ? '?' : a.unit === 'P' || b.unit === 'P' ? 'P' : a.unit === 'F' && b.unit === 'F' ? 'F' : meetUnits(a.unit, b.unit);
        return { t: K('R.mul', a, b), unit, int, cint, cut, constant, remembers: rem, value };
      }
      if (op === '%') {
        return { t: K('R.mod', a, b), unit: a.unit === 'P' ? 'P' : meetUnits(a.unit, b.unit), int, cint, cut, constant, remembers: rem, value };
      }
      const unit = a.unit === 'P' && b.unit === 'P' ? 'N' : a.unit === 'P' ? 'P' : b.unit === 'P' ? '?' : a.unit === 'F' && b.unit === 'F' ? 'F' : meetUnits(a.unit, b.unit);
      const before6 = this.rd.version < 6, whole = cint && before6;
      const t = K('R.div', a, b);
      return { t: whole ? TRUNC(t) : t, unit, int: int && before6, cint: whole, cut: int && before6 && !whole, constant, remembers: rem,
        value: whole && typeof value === 'number' ? Math.trunc(value) : value };
    });
  }
  prefix() {
    const tok = this.peek();
    if ((tok.kind === 'op' && (tok.value === '-' || tok.value === '+')) || (tok.kind === 'name' && tok.value === 'not')) {
      this.next();
      this.enter();
      const x = this.prefix();
      this.leave();
      if (tok.value === '+') return x;
      if (tok.value === '-') return { ...plain(x), t: K('R.neg', x), value: typeof x.value === 'number' ? -x.value : undefined };
      return { t: K('R.not', x), unit: 'N', int: false, constant: x.constant, remembers: x.remembers, reads: x.reads };
    }
    return this.postfix();
  }
  postfix() {
    let x = this.primary();
    // Each index wraps what came before, so a chain nests as deep as it is long.
    let held = 0;
    while (this.isOp('[')) {
      this.next();
      this.enter();
      held++;
      const n = this.expr();
      this.expect(']');
      for (const name of x.reads || []) {
        this.rd.history.add(name);
        if (n.t.lit === '0') continue;
        this.rd.back.add(name);
        if (this.rd.inSecurity) this.rd.pastInBlock(name);
      }
      // a history read by 0 bars is the name itself
      const t = x.t.name !== undefined && n.t.lit === '0' ? x.t : { call: 'R.prev', args: [x.t, wholeTree(n), NAME('bars.length')] };
      x = { ...plain(x), t, cint: false, constant: false, remembers: true, value: undefined, history: true };
    }
    this.depth -= held;
    return x;
  }
  // A primary written as one name or literal carries its text, and its tree is that leaf.
  primary() {
    const e = this.primaryOf();
    if (!e.t) e.t = leafOf(e.code);
    return e;
  }
  primaryOf() {
    const tok = this.next(), rd = this.rd;
    if (tok.kind === 'num') {
      if (!Number.isFinite(tok.value)) this.nearFail(tok);
      const z = tok.value === 0;
      const int = /^\d+$/.test(tok.raw);
      return { code: short(tok.value), unit: z ? 'Z' : 'F', int, cint: int, constant: true, value: tok.value };
    }
    if (tok.kind === 'str') return { code: lit(tok.value), unit: 'S', constant: true, text: tok.value };
    if (tok.kind === 'op' && tok.value === '(') {
      this.enter();
      const e = this.expr();
      this.expect(')');
      this.leave();
      return e;
    }
    if (tok.kind === 'op' && tok.value === '[') {
      const items = [];
      if (!this.isOp(']')) for (;;) { this.enter(); items.push(this.expr()); this.leave(); if (this.isOp(',')) { this.next(); continue; } break; }
      this.expect(']');
      return { t: { list: items.map((e) => e.t) }, unit: 'S', constant: items.every((e) => e.constant), items };
    }
    if (tok.kind !== 'name') this.nearFail(tok);
    let name = tok.value;
    if (name === 'switch') rd.give(S.switchValue);
    if (this.isOp('(')) return this.call(name);
    if (name === 'true') return { code: '1', unit: 'N', constant: true, value: 1, bool: true };
    if (name === 'false') return { code: '0', unit: 'N', constant: true, value: 0, bool: true };
    if (name === 'strategy.long') return { code: '1', unit: 'N', constant: true, value: 1, side: 1 };
    if (name === 'strategy.short') return { code: '-1', unit: 'N', constant: true, value: -1, side: -1 };
    if (name === 'na') return { code: 'null', unit: 'Z', constant: true, value: null };
    if (name === 'math.pi') return { code: String(Math.PI), unit: 'N', constant: true, value: Math.PI };
    if (name === 'math.e') return { code: String(Math.E), unit: 'N', constant: true, value: Math.E };
    const own = rd.lookup(name);
    if (own) {
      if (own.fn) rd.give(S.unknown, { name });
      // a kept variable read before its next assignment reads the bar before's value there
      if (own.kept) own.readSince = true;
      // a kept name read as fixed must stay so: assigned again later, the script is read again
      if (own.kept && own.constant) own.seenFixed = true;
      return { code: '_' + name, unit: own.unit, int: own.int, cint: !!own.cint, cut: own.cut, constant: !!own.constant, remembers: !!own.remembers, reads: [name],
        value: own.number, text: own.text };
    }
    if (rd.paramKeys.has(name)) {
      const p = rd.paramKeys.get(name);
      return { code: 'p.' + name, unit: 'F', int: p.whole, constant: true, value: p.value };
    }
    if (name === 'barstate.isconfirmed' || name === 'barstate.ishistory') return { code: '1', unit: 'N', constant: true, value: 1 };
    if (Object.prototype.hasOwnProperty.call(SERIES, name)) {
      if (rd.inSecurity) rd.securitySeries = true;
      if (name === 'volume') rd.volume = true;
      return { code: SERIES[name], unit: name === 'volume' ? 'N' : 'P', constant: false };
    }
    if (name === 'syminfo.tickerid' || name === 'syminfo.ticker') rd.give(S.outside, { name });
    if (name.startsWith('strategy.') && !STRATEGY_LABELS.has(name)) rd.give(ACCOUNT_NAMES.test(name) ? S.account : S.unknown, { name });
    if (STRATEGY_LABELS.has(name) || LABEL_SPACES.test(name)) return { code: lit(name), unit: 'S', constant: true, text: name };
    if (name === 'ta.tr' || name === 'tr') return { t: { call: 'TR', args: [{ lit: '0' }] }, unit: 'P', constant: false };
    if (name === 'ta.obv' || name === 'obv') { rd.volume = true; return { t: { call: 'OBV', args: [] }, unit: 'N', constant: false, remembers: true }; }
    if (name === 'ta.vwap' || name === 'vwap') { rd.volume = true; return { t: { call: 'VWAP', args: [NAME('HLC3')] }, unit: 'P', constant: false, remembers: true }; }
    if (name.startsWith('color.') && Object.prototype.hasOwnProperty.call(COLOURS, name.slice(6))) return { code: lit(COLOURS[name.slice(6)]), unit: 'S', constant: true, text: COLOURS[name.slice(6)] };
    if (rd.version < 5) {
      if (V4_STYLES.has(name)) return { code: lit('plot.style_' + name), unit: 'S', constant: true, text: 'plot.style_' + name };
      if (V4_DASHES.has(name)) return { code: lit('hline.style_' + name), unit: 'S', constant: true, text: 'hline.style_' + name };
      if (Object.prototype.hasOwnProperty.call(COLOURS, name)) return { code: lit(COLOURS[name]), unit: 'S', constant: true, text: COLOURS[name] };
    }
    rd.give(S.unknown, { name });
  }

  args() {
    this.expect('(');
    const pos = [], named = Object.create(null);
    if (this.isOp(')')) { this.next(); return { pos, named }; }
    for (;;) {
      this.enter();
      const a = this.peek(), b = this.peek(1);
      if (a.kind === 'name' && b.kind === 'op' && b.value === '=') {
        if (!plainName(a.value)) this.nearFail(a);
        this.next(); this.next();
        named[a.value] = this.expr();
      } else pos.push(this.expr());
      this.leave();
      if (this.isOp(',')) { this.next(); continue; }
      if (this.isOp(')')) { this.next(); return { pos, named }; }
      this.nearFail(this.peek());
    }
  }

  call(name) {
    const rd = this.rd;
    // the bare names of version 4 are read in every version, after the script's own functions
    const own = rd.fns.get(name);
    if (!own && BARE_TA.has(name)) name = 'ta.' + name;
    else if (!own && BARE_MATH.has(name)) name = 'math.' + name;
    if (name.startsWith('color.')) {
      const { pos } = this.args();
      let base = Object.prototype.hasOwnProperty.call(COLOURS, name.slice(6)) ? COLOURS[name.slice(6)] : '#f0b429';
      if (name === 'color.new' && pos[0] && pos[0].text) base = pos[0].text;
      if (name === 'color.rgb' && pos.length >= 3 && pos.slice(0, 3).every(written)) {
        base = '#' + pos.slice(0, 3).map((e) => Math.min(255, Math.max(0, Math.round(e.value))).toString(16).padStart(2, '0')).join('');
      }
      return { code: lit(base), unit: 'S', constant: true, text: base };
    }
    if (name === 'input' || name.startsWith('input.')) return this.input(name, this.args());
    if (name === 'request.security' || (!own && name === 'security')) return this.security();
    if (name === 'plot' || name === 'hline') { rd.drawCall(name, this.args()); return { code: 'null', unit: 'Z', constant: true }; }
    if (name === 'iff' && !own) {
      const { pos } = this.args();
      if (pos.length > 3) rd.give(S.fnMore, { name });
      if (pos.length < 3) rd.give(S.fnMissing, { name, arg: ['condition', 'then', '_else'][pos.length] });
      return { t: K('R.iff', pos[0], pos[1], pos[2]), unit: meetUnits(pos[1].unit, pos[2].unit), constant: false, remembers: pos.some((e) => e.remembers) };
    }
    if (own) return this.ownCall(name, own, this.args());
    if (TUPLES[name]) rd.give(S.tupleValue, { name, shape: TUPLES[name].units.length === 2 ? '[a, b]' : '[a, b, c]' });
    const def = TA[name];
    if (!def) rd.give(S.call, { name });
    const { pos, named } = this.args();
    const list = def.args ? placed(rd, name, def.args, pos, named, def.oneArg) : pos;
    for (const k of def.fixed || []) {
      const a = list[k];
      if (a) fixedArg(rd, a, name, def.args[k]);
      if (a && LENGTH_ARGS.has(def.args[k])) badLength(rd, name, def.args[k], a);
    }
    if (def.volume) rd.volume = true;
    if (def.history) for (const a of list) for (const n of a && a.reads || []) rd.history.add(n);
    const trees = list.map((a) => (a ? a.t : NAME('undefined')));
    if (def.fixed) for (const k of def.fixed) if (k < trees.length && LENGTH_ARGS.has(def.args[k])) trees[k] = list[k] ? lengthTree(rd, list[k]) : { call: 'R.len', args: [trees[k], NAME('LENS')] };
    // the other counts of bars take whole numbers too (ta.alma's offset is a fraction of its window)
    if (def.args && name !== 'ta.alma') list.forEach((a, k) => { if (a && trees[k] === a.t && (LENGTH_ARGS.has(def.args[k]) || BAR_COUNTS.has(def.args[k]))) trees[k] = wholeTree(a); });
    const unit = def.unit === 'same' ? (list[0] ? (list.some((a) => a && a.unit === 'P') ? 'P' : list[0].unit) : '?')
      : def.unit === 'second' ? (list[1] ? list[1].unit : '?') : def.unit;
    return { t: def.code ? { call: def.code, args: trees } : trees[0], unit, int: !!def.int || (name === 'float' ? false : undefined), constant: !def.remembers && !def.bars && list.every((a) => !a || a.constant),
      remembers: !!def.remembers || list.some((a) => a && a.remembers), reads: list.flatMap((a) => (a && a.reads) || []),
      history: list.some((a) => a && a.history) };
  }

  ownCall(name, fn, { pos, named }) {
    const rd = this.rd;
    if (pos.length > fn.params.length) rd.give(S.fnMore, { name });
    const given = fn.params.map((p, k) => (k < pos.length ? pos[k] : undefined));
    for (const key of Object.keys(named)) {
      const k = fn.params.findIndex((p) => p.name === key);
      if (k < 0 || given[k]) rd.give(S.arg, { name, arg: key });
      given[k] = named[key];
    }
    given.forEach((g, k) => { if (!g && fn.params[k].def === undefined) rd.give(S.fnMissing, { name, arg: fn.params[k].name }); });
    given.forEach((g, k) => { if (g && fn.fixed.has(fn.params[k].name)) fixedArg(rd, g, name, fn.params[k].name); });
    // each call costs what the calls in its body cost; counted per value so that nesting cannot multiply past the limit
    rd.calls += 1 + fn.calls;
    if (rd.calls > MAX_CALLS) rd.give(S.calls, { n: MAX_CALLS });
    // what the function reads of the script's earlier bars is read where it is called
    for (const n of fn.past) { if (rd.inSecurity) rd.pastInBlock(n); if (rd.fn) rd.back.add(n); }
    const unit = fn.unit === 'arg0' ? (given[0] ? given[0].unit : '?') : fn.unit;
    const trees = given.map((g, k) => (g ? g.t : fn.params[k].def));
    return { t: { call: '_' + name, args: trees }, unit, constant: false, remembers: fn.remembers || given.some((g) => g && g.remembers), list: fn.list,
      reads: given.flatMap((g) => (g && g.reads) || []), history: given.some((g) => g && g.history) };
  }

  input(name, { pos, named }) {
    const rd = this.rd;
    let kind = name;
    if (name === 'input' && named.type && named.type.text) kind = named.type.text === 'input.integer' ? 'input.int' : named.type.text;
    const dflt = named.defval || pos[0];
    if (kind === 'input' && dflt && dflt.bool) kind = 'input.bool';
    if (kind === 'input' && dflt && dflt.unit === 'S') kind = 'input.string';
    if (kind === 'input.source' || (kind === 'input' && dflt && dflt.t.name !== undefined && SERIES_CODES.has(dflt.t.name))) {
      if (!dflt) rd.give(S.noSource);
      return dflt;
    }
    if (kind === 'input.string' || kind === 'input.color' || kind === 'input.text_area') {
      if (!dflt) rd.give(S.notNumber);
      return dflt;
    }
    const value = dflt ? dflt.value : 0;
    if (typeof value !== 'number' || !Number.isFinite(value) || (dflt && !dflt.constant)) rd.give(S.notNumber);
    const key = rd.pending || 'in' + (rd.params.length + 1);
    if (OBJECT_NAMES.has(key)) rd.give(S.badName, { name: key });
    const titleArg = named.title || pos[1];
    const label = titleArg && titleArg.unit === 'S' && typeof titleArg.text === 'string' ? titleArg.text : key;
    const num = (e) => (e && typeof e.value === 'number' && Number.isFinite(e.value) ? e.value : null);
    const isFloat = kind === 'input.float' || !Number.isInteger(value);
    const param = kind === 'input.bool'
      ? { key, label, value, min: 0, max: 1, step: 1 }
      : { key, label, value, min: num(named.minval) ?? -1e9, max: num(named.maxval) ?? 1e9,
        step: num(named.step) > 0 ? num(named.step) : isFloat ? 0.1 : 1 };
    const whole = kind === 'input.int' || (kind === 'input' && dflt && dflt.int && Number.isInteger(value));
    if (!rd.paramKeys.has(key)) { rd.params.push(param); rd.paramKeys.set(key, { ...param, whole }); }
    rd.pendingUsed = true;
    return { code: 'p.' + key, unit: 'F', int: whole, constant: true, value, setting: key };
  }

  security() {
    const rd = this.rd;
    this.expect('(');
    const sym = this.next();
    if (!(sym.kind === 'name' && (sym.value === 'syminfo.tickerid' || sym.value === 'syminfo.ticker') && (this.isOp(',') || this.isOp(')'))))
      rd.give(S.otherSymbol);
    // The symbol, timeframe and expression stand by place; one given by name is not read here.
    const byName = () => { const a = this.peek(), b = this.peek(1); if (a.kind === 'name' && b.kind === 'op' && b.value === '=') rd.give(S.arg, { name: 'request.security', arg: a.value }); };
    if (this.isOp(')')) rd.give(S.nothingAsked);
    this.expect(',');
    byName();
    const tfe = this.expr();
    if (!tfe.constant) rd.give(S.varying, { name: 'request.security', arg: 'timeframe' });
    if (typeof tfe.text === 'string' && !readableTimeframe(tfe.text)) rd.give(S.timeframe, { timeframe: tfe.text });
    if (this.isOp(')')) rd.give(S.nothingAsked);
    this.expect(',');
    byName();
    const was = rd.inSecurity;
    rd.inSecurity = true;
    const at = rd.here().length;
    const e = this.expr();
    rd.inSecurity = was;
    if (rd.fn) for (const n of e.reads || []) if (rd.fn.locals.has(n) || rd.fn.params.has(n)) rd.give(S.rebuild, { name: n });
    const f = rd.fit(e);
    this.securityOptions();
    this.expect(')');
    const req = requestBlock(rd, tfe, f, at);
    return { code: req, unit: f.unit, constant: false, remembers: true };
  }
  // After the expression: gaps, lookahead and ignore_invalid_symbol by place or by name. Gaps
  // are refused, since the block carries a value across its period rather than giving na.
  securityOptions() {
    const rd = this.rd;
    const PLACES = ['gaps', 'lookahead', 'ignore_invalid_symbol'];
    let place = 0;
    while (this.isOp(',')) {
      this.next();
      const a = this.peek(), b = this.peek(1);
      let arg;
      if (a.kind === 'name' && b.kind === 'op' && b.value === '=') {
        if (!PLACES.includes(a.value)) rd.give(S.arg, { name: 'request.security', arg: a.value });
        arg = a.value; this.next(); this.next();
      } else {
        if (place >= PLACES.length) rd.give(S.arg, { name: 'request.security', arg: 'currency' });
        arg = PLACES[place++];
      }
      const v = this.expr();
      const off = v.t.lit === '0' || v.t.name === 'null' || v.text === 'barmerge.' + arg + '_off';
      if (arg === 'lookahead' && !off) rd.give(S.lookahead);
      if (arg === 'gaps' && !off) rd.give(S.arg, { name: 'request.security', arg: 'gaps' });
    }
  }
}

const SERIES_CODES = new Set(Object.values(SERIES));
const BARE_TA = new Set(V4), BARE_MATH = new Set(V4_MATH);

// The request block of an expression fitted (`f`) over the bars of timeframe `tfe`, with the lines
// it copies and the blocks nested in it, those written since place `at`; answers its name.
function requestBlock(rd, tfe, f, at) {
  // Blocks nested in the expression belong inside this one, over its bars; their lines are
  // blanked rather than cut so the places recorded in the output stay where they are.
  const inner = [];
  const list = rd.here();
  for (let k = at; k < list.length; k++) {
    const l = list[k];
    if (!l) continue;
    inner.push(l);
    list[k] = '';
    const h = rd.hoisted.indexOf(l);
    if (h >= 0) rd.hoisted.splice(h, 1);
  }
  const lines = [...rebuilt(rd, [f.tree, ...inner]), ...inner];
  const reqs = new Set();
  for (const l of lines) { namesGiven(l, reqs); for (const t of treesOfLine(l)) namesIn(t, reqs); }
  namesIn(f.tree, reqs);
  const depth = 1 + Math.max(0, ...[...reqs].map((r) => rd.requestDepth.get(r) || 0));
  if (depth > MAX_HIGHER) rd.give(S.nested, { n: MAX_HIGHER });
  const req = 'REQ_' + ++rd.requests;
  rd.requestUnits.set(req, f.unit);
  rd.requestDepth.set(req, depth);
  const block = rd.place({ request: { req, tf: tfe.t, lines, answer: f.tree }, line: rd.line });
  rd.hoisted.push(block);
  return req;
}

// The lines a request block works out again over its own bars: every finished group that defines
// a name the block reads, then the groups defining what those read, in the order written. A group
// inside a loop cannot be copied alone, and a script name no group defines has nothing to copy.
// A group reads every name its lines' trees hold and defines the names they give values.
function groupNames(g) {
  // a loop's body grows after its group is made, so a group holding a loop is read afresh
  if (!g.defines || g.loop) {
    g.reads = new Set();
    g.defines = new Set();
    for (const l of g.lines) {
      if (!l) continue;
      if (l.loop) g.loop = true;
      namesGiven(l, g.defines, true);
      // a name given a value again reads its declaration, so the line declaring it is copied too
      for (const n of namesGiven(l, new Set(), true)) g.reads.add(n);
      for (const t of treesOfLine(l)) idents(t, g.reads);
    }
  }
  return g;
}
// The names a tree reads and the functions it calls.
function idents(t, into) {
  if (t.name !== undefined) into.add(t.name);
  else if (t.list) for (const x of t.list) idents(x, into);
  else if (t.call) { into.add(t.call); for (const x of t.args) idents(x, into); }
}
// `roots`: the block's expression and the blocks nested in it.
function rebuilt(rd, roots) {
  const groups = rd.groups.map(groupNames);
  const taken = new Set(), seen = new Set();
  const first = new Set();
  for (const r of roots) if (r.request) groupNames({ lines: [r] }).reads.forEach((n) => first.add(n)); else idents(r, first);
  const queue = [...first];
  while (queue.length) {
    const id = queue.pop();
    if (seen.has(id)) continue;
    seen.add(id);
    let found = false;
    groups.forEach((g, k) => {
      if (!g.defines.has(id)) return;
      found = true;
      if (g.inLoop) rd.give(S.rebuild, { name: id.replace(/^_/, '') });
      if (taken.has(k)) return;
      taken.add(k);
      queue.push(...g.reads);
    });
    if (!found && id.startsWith('_') && rd.lookup(id.slice(1))) rd.give(S.rebuild, { name: id.slice(1) });
  }
  return [...taken].sort((a, b) => a - b).flatMap((k) => groups[k].lines.filter((l) => l));
}

// A number worked out from numbers written in the script alone, not from a setting, whose value
// the person may change; inside a function only from numbers written there.
export function written(e) {
  return !!e && e.constant && typeof e.value === 'number' && Number.isFinite(e.value) && !anyIn(e.t, (x) => x.name !== undefined && x.name.startsWith('p.'));
}
// An argument that must hold the same value on every bar. Inside a function, the parameters it is
// made of become ones the function's own callers must pass fixed.
export function fixedArg(rd, e, name, arg) {
  if (!e.constant) rd.give(S.varying, { name, arg });
  holdsFixed(rd, e);
}
function holdsFixed(rd, e) {
  if (!rd.fn) return;
  for (const n of e.reads || []) {
    const own = rd.fn.locals.get(n) || rd.fn.params.get(n);
    if (own && own.holds) for (const p of own.holds) rd.fn.fixed.add(p);
  }
}
export function badLength(rd, name, arg, e) {
  if (!written(e) || (e.reads || []).some((n) => rd.fn || !(rd.names.get(n) || {}).plain)) return;
  const v = e.cut ? Math.trunc(e.value) : e.value;
  if (!Number.isInteger(v) || v < 1) rd.give(S.length, { name, arg, value: short(v) });
}

// The timeframes the run time reads: minutes, or a number with S, H, D or W, or the letter alone.
function readableTimeframe(text) {
  const m = /^(\d*)\s*([SHDW]?)$/i.exec(String(text).trim());
  return !!m && (m[1] !== '' || m[2] !== '') && (m[1] === '' || Number(m[1]) > 0);
}

function fold(op, a, b) {
  if (typeof a !== 'number' || typeof b !== 'number') return undefined;
  switch (op) {
    case '+': return a + b;
    case '-': return a - b;
    case '*': return a * b;
    case '/': return b === 0 ? undefined : a / b;
    case '%': return b === 0 ? undefined : a % b;
    default: return undefined;
  }
}

// Arguments by name land where they stand by place; a place left empty between given ones is an
// argument not given. With `bare`, a call that leaves out its source and gives fewer arguments
// than it has names reads them one place to the right, the source being the bar series `bare`.
export function placed(rd, name, names, pos, named, bare) {
  const keys = Object.keys(named);
  const shifted = bare && !('source' in named) && pos.length + keys.length < names.length;
  const at = shifted ? names.slice(1) : names;
  if (pos.length > at.length) rd.give(S.fnMore, { name });
  const out = Array.from(pos);
  for (const key of keys) {
    const k = at.indexOf(key);
    if (k < 0 || out[k]) rd.give(S.arg, { name, arg: key });
    out[k] = named[key];
  }
  const list = Array.from(out);
  if (shifted) list.unshift({ code: bare, t: { name: bare }, unit: 'P', constant: false });
  return list;
}
