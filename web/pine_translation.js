// The statement level of the converter and its one entry, `convert`: each line read in order,
// the checks at the end, the repeated readings, and the result record.
import { DRAWS_NOTHING, Give, MAX_DEPTH, MAX_SOURCE, NOT_A_SCRIPT, NO_TRADE, ONE_FILE_KB, REFUSE, S, blanked, codeOf, fill, indentOf, joinWrapped, lineAt, lit, plainText, tokenise } from './pine_reader.js';
import { COSMETIC, LENGTH_ARGS, OBJECT_NAMES, TUPLES, V4, plainName } from './pine_calls.js';
import { READINGS, U, fitPrices, free, meetUnits } from './pine_units.js';
import { Parser, badLength, exprText, fixedArg, leafIs, lengthTree, placed, plain, wholeText, wholeTree, written } from './pine_expressions.js';
import { sameTree } from './pine_tree.js';

const N = (n) => ({ name: n });
const call = (fn, ...args) => ({ call: fn, args });
import { keyOf, moduleText, nesting } from './pine_printer.js';
import { walk } from './pine_walk.js';

// ---- the reading ----

class Reader {
  constructor(version) {
    this.version = version;
    this.line = 0;
    this.names = new Map(); // name -> {unit, int, constant, kept, loop, guarded, text, number}
    this.params = [];
    this.paramKeys = new Map();
    this.fns = new Map();
    this.out = [];
    this.outputs = 0;
    this.lines = []; this.dots = []; this.levels = [];
    this.entries = []; this.closes = []; this.exits = [];
    this.sides = new Map();
    this.kind = 'indicator'; this.declared = false; this.title = ''; this.overlay = false;
    this.settings = { capital: null, qty: null, qtyType: '', pyramiding: 0, commission: 0, slippage: 0 };
    this.ignored = []; this.dropped = [];
    this.volume = false;
    this.conds = 0;
    this.guards = []; this.lastClosed = null;
    this.loops = [];
    this.fn = null; // the function being read: {params: Map, locals: Map, fixed: Set}
    this.bodyLine = null; // the line of its body being read
    this.calls = 0; // calls of the script's own functions the value being read makes
    this.pending = null;
    this.history = new Set();
    // of those, the names read by a number of bars that is not a written 0
    this.back = new Set();
    // names read in their earlier bars inside a request block, with the block's line
    this.blockPast = new Map();
    this.records = []; this.hoisted = []; this.requests = 0; this.requestDepth = new Map();
    this.groups = []; this.groupAt = 0; this.groupInLoop = false;
    this.lazy = false;
    this.assignedLater = new Set();
    // kept names read as fixed and then assigned again, found by an earlier reading: not fixed
    this.moved = new Set(); this.movedNew = false;
    // names given a value after their first (found in the whole text before reading): they hold
    // no constant whole number, even on the lines above that
    this.again = new Set();
    this.seed = new Map(); this.writes = new Map(); this.requestUnits = new Map(); this.fnUnits = new Map();
    this.drawn = [];
  }
  fit(code, want, fn) { return fitPrices(code, this, want, fn); }
  wrote(name, unit) { if (!this.writes.has(name)) this.writes.set(name, []); this.writes.get(name).push(unit); }
  give(key, values) { throw new Give(key, values, this.line); }
  drop(name) { if (!this.dropped.includes(name)) this.dropped.push(name); }
  pastInBlock(name) { if (!this.blockPast.has(name)) this.blockPast.set(name, this.line); }
  ignore(name) { if (!this.ignored.includes(name)) this.ignored.push(name); }
  // a line of the body (see `treesOfLine`) at the current depth, answered
  place(l) { l.indent = 2 * (this.loops.length + 2); this.here().push(l); return l; }
  // the list lines are placed in: the body of the innermost loop open, else the module's
  here() { return this.loops.length ? this.loops[this.loops.length - 1].lines : this.out; }
  // `kw name = tree;` at the current depth
  put(kw, name, t) { this.place({ kw, name, t }); }
  // Each line's record for the walk, nested in the loop it stands in; `runT` is the guard it runs
  // under when that guard is not constant.
  rec(r) {
    r.line = this.line;
    if (r.runT === undefined && this.guarded()) r.runT = this.guardTree();
    if (r.kind === 'var' && this.loops.length) r.inLoop = true;
    (this.loops.length ? this.loops[this.loops.length - 1].body : this.records).push(r);
  }
  guard() {
    if (!this.guards.length) return '1';
    return this.guards.map((g) => g.cond).reduce((a, b) => `R.and(${a}, ${b})`);
  }
  guardTree() {
    if (!this.guards.length) return { lit: '1' };
    return this.guards.map((g) => N(g.cond)).reduce((a, b) => call('R.and', a, b));
  }
  guarded() { return this.guards.some((g) => !g.constant); }
  // The innermost open `if` or loop, or null outside every block.
  innermost() {
    const g = this.guards[this.guards.length - 1], l = this.loops[this.loops.length - 1];
    if (!g || !l) return g || l || null;
    return g.indent > l.indent ? g : l;
  }
  lookup(name) {
    if (this.fn) {
      if (this.fn.locals.has(name)) return this.fn.locals.get(name);
      if (this.fn.params.has(name)) return this.fn.params.get(name);
    }
    return this.names.get(name);
  }
}

// ---- statements ----

const TYPE_WORDS = new Set(['const', 'simple', 'series', 'int', 'float', 'bool', 'string', 'color']);

Reader.prototype.parse = function (tokens) { return new Parser(tokens, this); };
Reader.prototype.whole = function (tokens) { const p = this.parse(tokens); const e = p.expr(); p.end(); return e; };

Reader.prototype.drawCall = function (name, { pos, named }) {
  const get = (place, key) => named[key] || pos[place];
  if (name === 'hline') {
    const price = get(0, 'price');
    if (!price) this.give(S.noMark, { name });
    const f = this.fit(price);
    const colour = named.color && named.color.text ? named.color.text : '#3a4356';
    const value = this.output(f.code, f.tree);
    this.drawn.push({ at: this.lastOut, unit: f.unit, name: value, points: `R.points(${f.code}, PX)`, pointsT: call('R.points', f.tree, N('PX')) });
    this.levels.push({ value, colour });
    return;
  }
  for (const k of Object.keys(named)) if (!PLOT_ARGS.has(k)) this.give(S.arg, { name, arg: k });
  const series = get(0, 'series');
  if (!series) this.give(S.noMark, { name });
  const display = named.display;
  if (display && display.text && display.text !== 'display.all' && display.text !== 'display.pane') return;
  const style = get(4, 'style');
  if (style && style.text && style.text !== 'plot.style_line' && style.text !== 'plot.style_linebr') this.drop('plot style');
  for (const k of ['trackprice', 'histbase', 'show_last']) if (named[k] && !leafIs(named[k], '0', '""')) this.drop(k);
  const colourArg = get(2, 'color');
  const colour = colourArg ? (colourArg.text ?? this.output(exprText(colourArg), colourArg.t)) : '#f0b429';
  const width = get(3, 'linewidth');
  const offset = get(7, 'offset');
  if (offset && !offset.constant) this.give(S.varying, { name, arg: 'offset' });
  const f = this.fit(series);
  const shaped = (code) => `R.spread(${offset ? `R.shift(${code}, ${wholeText(offset)})` : code}, bars.length)`;
  const shapedT = (t) => call('R.spread', offset ? call('R.shift', t, wholeTree(offset)) : t, N('bars.length'));
  const values = this.output(shaped(f.code), shapedT(f.tree));
  this.drawn.push({ at: this.lastOut, unit: f.unit, name: values, points: shaped(`R.points(${f.code}, PX)`), pointsT: shapedT(call('R.points', f.tree, N('PX'))) });
  this.lines.push({ values, colour, colourCode: !colourArg || colourArg.text !== undefined ? null : colour,
    width: width && typeof width.value === 'number' ? width.value : 1.4 });
};

const PLOT_ARGS = new Set(['series', 'title', 'color', 'linewidth', 'style', 'trackprice', 'histbase', 'offset', 'join', 'editable',
  'show_last', 'display', 'transp', 'format', 'precision', 'force_overlay']);

Reader.prototype.markCall = function (name, { pos, named }) {
  const get = (place, key) => named[key] || pos[place];
  const series = get(0, 'series');
  if (!series) this.give(S.noMark, { name });
  const display = named.display;
  if (display && display.text && display.text !== 'display.all' && display.text !== 'display.pane') return;
  const loc = get(3, 'location');
  const where = loc && loc.text ? loc.text : 'location.abovebar';
  if (where === 'location.top' || where === 'location.bottom') this.drop(where);
  for (const k of ['size', 'text', 'show_last']) if (named[k]) this.drop(`${name} ${k}`);
  const style = get(2, 'style');
  if (name === 'plotshape' && style && style.text !== 'shape.circle') this.drop('plotshape style');
  const colour = named.color && named.color.text ? named.color.text : '#59a5ff';
  const offset = get(5, 'offset');
  if (offset && !offset.constant) this.give(S.varying, { name, arg: 'offset' });
  const fs = this.fit(series), sc = fs.code;
  const open = this.guards.length > 0;
  let cond = open ? `R.and(${this.guard()}, ${sc})` : sc;
  let condT = open ? call('R.and', this.guardTree(), fs.tree) : fs.tree;
  if (offset) { cond = `R.shift(${cond}, ${wholeText(offset)})`; condT = call('R.shift', condT, wholeTree(offset)); }
  const c = this.output(`R.spread(${cond}, bars.length)`, call('R.spread', condT, N('bars.length')));
  // a mark at the value itself reads neither the highs nor the lows
  const around = where === 'location.absolute' ? 'null, null' : 'H, L';
  this.dots.push({ values: `R.marks(${c}, ${around}, ${lit(where)}, ${c})`, colour, around: where !== 'location.absolute' });
};

// A value that leaves the script is computed at its own line, so a later := does not change it.
Reader.prototype.output = function (code, t) {
  const name = 'out_' + ++this.outputs;
  const list = this.here(), idx = list.length;
  this.put('const', name, t);
  const record = { kind: 'out', name, value: code, vt: { code, t } };
  this.rec(record);
  this.lastOut = { list, idx, record, indent: list[idx].indent };
  return name;
};

function sideOf(e) {
  if (!e) return 1;
  if (e.side) return e.side;
  if (leafIs(e, '0')) return -1;
  if (leafIs(e, '1') && e.bool) return 1;
  return 0;
}

Reader.prototype.order = function (name, { pos, named }) {
  if (!this.declared || this.kind !== 'strategy') this.give(S.notStrategy);
  const allowed = {
    'strategy.entry': ['id', 'direction', 'qty', 'when', 'comment', 'alert_message', 'disable_alert', 'long'],
    'strategy.exit': ['id', 'from_entry', 'qty_percent', 'profit', 'limit', 'profit_price', 'loss', 'stop', 'trail_points', 'trail_offset', 'when',
      'comment_profit', 'comment_loss', 'comment_trailing', 'alert_profit', 'alert_loss', 'alert_trailing', 'comment', 'alert_message', 'disable_alert'],
    'strategy.close': ['id', 'when', 'qty_percent', 'immediately', 'comment', 'alert_message', 'disable_alert'],
    'strategy.close_all': ['when', 'immediately', 'comment', 'alert_message', 'disable_alert'],
  }[name];
  const places = { 'strategy.entry': ['id', 'direction', 'qty'], 'strategy.exit': ['id', 'from_entry'], 'strategy.close': ['id', 'when'], 'strategy.close_all': ['when'] }[name];
  const overflow = { 'strategy.entry': 'limit', 'strategy.exit': 'qty', 'strategy.close': 'qty', 'strategy.close_all': 'immediately' }[name];
  const a = Object.create(null);
  pos.forEach((e, k) => {
    let key = places[k];
    if (key === undefined) this.give(S.arg, { name, arg: overflow });
    if ((name === 'strategy.close' && k === 1) || (name === 'strategy.close_all' && k === 0)) if (e.unit === 'S') key = 'comment';
    if (named[key]) this.give(S.arg, { name, arg: key });
    a[key] = e;
  });
  for (const key of Object.keys(named)) {
    if (!allowed.includes(key)) this.give(S.arg, { name, arg: key });
    a[key] = named[key];
  }
  if (a.qty_percent && a.qty_percent.value !== 100) this.give(S.arg, { name, arg: 'qty_percent' });
  if (a.immediately && !leafIs(a.immediately, '0')) this.give(S.arg, { name, arg: 'immediately' });
  const open = this.guards.length > 0, g = this.guard();
  const fw = a.when ? this.fit(a.when) : null, whenCode = fw ? fw.code : null;
  const when = a.when ? (open ? `R.and(${g}, ${whenCode})` : whenCode) : g;
  const whenT = a.when ? (open ? call('R.and', this.guardTree(), fw.tree) : fw.tree) : this.guardTree();
  const whenOut = whenT.lit === '1' ? '1' : this.output(when, whenT);
  const idOf = (e, dflt) => {
    if (!e) return dflt;
    if (typeof e.text === 'string' && e.unit === 'S') return e.text;
    this.give(S.noText, { name, arg: 'id' });
  };
  if (name === 'strategy.entry') {
    if (a.long && a.direction) this.give(S.arg, { name, arg: 'long' });
    const side = sideOf(a.direction || a.long);
    if (!side) this.give(S.direction);
    const id = idOf(a.id, 'entry' + (this.entries.length + 1));
    this.sides.set(id, side);
    const rule = { id, dir: side, when: whenOut };
    if (a.qty) { const f = this.fit(a.qty); rule.qty = this.output(f.code, f.tree); this.ignore('qty'); }
    this.entries.push(rule);
  } else if (name === 'strategy.close_all') {
    this.closes.push({ id: '*', dir: 0, when: whenOut });
  } else if (name === 'strategy.close') {
    const id = idOf(a.id, '*');
    this.closes.push({ id, dir: this.sides.get(id) || 0, when: whenOut });
  } else {
    const from = idOf(a.from_entry, '*');
    const id = idOf(a.id, 'exit' + (this.exits.length + 1));
    const rule = { id, from, dir: this.sides.get(from) || 0, when: whenOut };
    const price = (key, e) => {
      if (!e) return;
      const f = this.fit(e, 'P');
      if (f.unit === 'P' || f.unit === 'Z') return this.output(f.code, f.tree);
      this.give(S.unit, { name, arg: key });
    };
    const ticks = (key, e) => {
      if (!e) return;
      const f = this.fit(e, 'T');
      if (f.unit === 'F' || f.unit === 'Z' || f.unit === 'N') return this.output(f.code, f.tree);
      this.give(S.unit, { name, arg: key });
    };
    if (a.trail_points || a.trail_offset) {
      const tp = a.trail_points, to = a.trail_offset;
      if (!tp || !to || !sameTree(tp.t, to.t)) this.give(S.trail, { name });
    }
    const stop = price('stop', a.stop), limit = price(a.limit ? 'limit' : 'profit_price', a.limit || a.profit_price);
    const loss = ticks('loss', a.loss), profit = ticks('profit', a.profit), trail = ticks('trail_points', a.trail_points);
    if (stop) rule.stop = stop;
    if (limit) rule.limit = limit;
    if (loss) rule.loss = loss;
    if (profit) rule.profit = profit;
    if (trail) rule.trail = trail;
    this.exits.push(rule);
  }
};

Reader.prototype.declare = function (name, { pos, named }) {
  this.declared = true;
  if (name === 'strategy') this.kind = 'strategy';
  const title = named.title || pos[0];
  if (title && typeof title.text === 'string') this.title = title.text;
  const ov = named.overlay || pos[2];
  this.overlay = !!ov && leafIs(ov, '1');
  const refuse = ['timeframe', 'resolution'];
  if (name === 'strategy') refuse.push('process_orders_on_close', 'calc_on_order_fills', 'use_bar_magnifier');
  for (const k of refuse) if (named[k] && !leafIs(named[k], '0', '""', 'null')) this.give(S.arg, { name, arg: k });
  if (pos[3] && pos[3].unit === 'S' && !(pos[3].text || '').startsWith('format.') && pos[3].text !== '') this.give(S.arg, { name, arg: 'resolution' });
  if (name !== 'strategy') return;
  const num = (e) => (e && typeof e.value === 'number' && Number.isFinite(e.value) ? e.value : null);
  this.settings = {
    capital: num(named.initial_capital), qty: num(named.default_qty_value), qtyType: named.default_qty_type && named.default_qty_type.text || '',
    pyramiding: num(named.pyramiding) || 0, commission: num(named.commission_value) || 0, slippage: num(named.slippage) || 0,
  };
  for (const k of ['initial_capital', 'pyramiding', 'commission_type', 'commission_value', 'slippage', 'margin_long', 'margin_short', 'currency', 'close_entries_rule'])
    if (named[k]) this.ignore(k);
};

// Assignment: `x = v`, `x := v` and the kept `var x = v`.
Reader.prototype.assign = function (name, op, tokens, kept, typed) {
  if (!plainName(name) || OBJECT_NAMES.has(name)) this.give(S.badName, { name });
  const known = this.names.get(name);
  this.pending = wholeInput(tokens) ? name : null;
  const e = this.whole(tokens);
  this.pending = null;
  if (e.list) this.give(S.several, { name: tokens[0] && tokens[0].value });
  const inside = this.guards.length > 0 || this.loops.length > 0;
  if (known && known.fn) this.give(S.again, { name });
  if (op === '=' && known) {
    // Pine makes a new name with `=` in a block other than the one the name was declared in,
    // while that one is still open; once it has closed, `=` reaches the name as `:=` does.
    const home = known.block || null;
    const open = home === null || this.guards.includes(home) || this.loops.includes(home);
    if (this.innermost() !== home && open) this.give(S.shadow, { name });
    if (kept) this.give(S.again, { name });
    if (known.setting && e.t.name === 'p.' + name) return;
  }
  if (op === ':=' && !known) this.give(S.early, { name });
  if (e.setting && op === '=' && !kept && !inside && !known && e.t.name === 'p.' + name) {
    this.names.set(name, { unit: 'F', int: e.int, constant: true, number: e.value, setting: true });
    this.wrote('_' + name, 'F');
    this.put('let', '_' + name, N('p.' + name));
    this.rec({ kind: 'let', name: '_' + name, value: 'p.' + name, vt: { code: 'p.' + name, t: N('p.' + name) } });
    return;
  }
  // A name that holds a price (or is seeded as one) puts a free value handed to it in points.
  const want = (known && known.unit === 'P') || this.seed.get('_' + name) === 'P' ? 'P' : undefined;
  const f = this.fit(e, want);
  const code = f.code, unit = f.unit === '?' && e.unit === 'S' ? 'S' : f.unit;
  this.wrote('_' + name, unit);
  if (!known) {
    const int = typed === 'int' || (!typed && !!e.int);
    const cint = !kept && !!e.cint && (!typed || typed === 'int') && !this.again.has(name);
    const info = { unit, int, cint, cut: int && !!e.cut, constant: !inside && e.constant && !(kept && this.moved.has(name)), inside,
      text: e.unit === 'S' && !inside ? e.text : undefined, number: !inside && !kept && e.constant ? e.value : undefined, kept, remembers: e.remembers, block: this.innermost(),
      plain: !inside && !kept && written(e) && (e.reads || []).every((n) => (this.names.get(n) || {}).plain) };
    if (kept) {
      if (this.guarded()) this.walk = true;
      this.put('const', 'first_' + name, call('R.first', f.tree));
      this.place({ declare: 'set_' + name });
      this.put('let', '_' + name, N('first_' + name));
      this.rec({ kind: 'var', name: '_' + name, value: code, vt: { code, t: f.tree }, guardT: this.guardTree() });
    } else if (inside) {
      this.put('let', '_' + name, call('R.iff', this.guardTree(), f.tree, N('null')));
      this.rec({ kind: 'let', name: '_' + name, value: code, vt: { code, t: f.tree }, guardT: this.guardTree() });
    } else {
      this.put('let', '_' + name, f.tree);
      this.rec({ kind: 'let', name: '_' + name, value: code, vt: { code, t: f.tree } });
    }
    if (e.remembers && this.guarded()) { this.walk = true; this.lazy = true; }
    this.names.set(name, info);
    return;
  }
  const value = { code, unit };
  const readsSelf = (e.reads || []).includes(name);
  // the block copies the name's lines as they stand where it is asked, without this assignment
  if (this.blockPast.has(name)) throw new Give(S.rebuild, { name }, this.blockPast.get(name));
  known.cint = false;
  if (known.int && e.cut) known.cut = true;
  if (known.kept) {
    if (known.seenFixed && !this.moved.has(name)) { this.moved.add(name); this.movedNew = true; }
    if (readsSelf || known.readSince || this.guards.some((g) => g.reads.includes(name))) this.walk = true;
    known.readSince = false;
    (known.sets = known.sets || []).push({ list: this.here(), at: this.here().length, gt: this.guardTree(), t: f.tree });
    this.put(null, 'set_' + name, call('R.assign', this.guardTree(), f.tree, N('set_' + name), N('bars.length')));
    this.put(null, '_' + name, call('R.carry', N('set_' + name), N('first_' + name)));
    this.rec({ kind: 'set', name: '_' + name, value: value.code, vt: { code, t: f.tree }, guardT: this.guardTree() });
    if (e.remembers && this.guarded()) { this.walk = true; this.lazy = true; }
  } else {
    // x[1] is x as the bar before ended: once its earlier bars are read, every later assignment
    // must be in place before that read, which a column worked out here cannot be
    if ((this.history.has(name) && readsSelf) || this.back.has(name)) this.walk = true;
    if (e.remembers && this.guarded()) { this.walk = true; this.lazy = true; }
    this.put(null, '_' + name, this.guards.length ? call('R.iff', this.guardTree(), f.tree, N('_' + name)) : f.tree);
    this.rec({ kind: 'set', name: '_' + name, value: value.code, vt: { code, t: f.tree }, guardT: this.guardTree() });
  }
  known.unit = this.guards.length || this.loops.length ? meetUnits(known.unit, value.unit) : value.unit === 'Z' ? known.unit : value.unit;
  known.constant = false; known.number = undefined; known.plain = false;
  if (this.guards.length) known.text = undefined;
};

// Whether the tokens are one call of input or input.* and nothing else.
function wholeInput(tokens) {
  const h = tokens[0];
  if (!h || h.kind !== 'name' || !(h.value === 'input' || h.value.startsWith('input.')) || !tokens[1] || tokens[1].value !== '(') return false;
  let depth = 0;
  for (let k = 1; k < tokens.length; k++) {
    const v = tokens[k].kind === 'op' ? tokens[k].value : '';
    if (v === '(' || v === '[') depth++;
    else if ((v === ')' || v === ']') && --depth === 0) return tokens[k + 1] && tokens[k + 1].kind === 'end';
  }
  return false;
}

Reader.prototype.tuple = function (tokens) {
  const { names, rest } = this.tupleHead(tokens);
  for (const n of names) if (n !== '_' && (this.names.has(n) || this.fns.has(n))) this.give(S.again, { name: n });
  const { tree, units } = this.tupleValue(names, rest);
  const slot = 'tuple_' + ++this.conds;
  this.put('const', slot, tree);
  if (this.guarded() && this.guards.length) this.walk = true;
  this.rec({ kind: 'tuple', names: names.map((n) => (n === '_' ? null : '_' + n)), vt: { t: tree } });
  names.forEach((n, i) => {
    if (n === '_') return;
    this.place({ kw: 'let', name: '_' + n, t: N(slot), at: i });
    this.names.set(n, { unit: units[i] || '?', constant: false, remembers: true, block: this.innermost() });
    this.wrote('_' + n, units[i] || '?');
  });
};

// `[a, b, ...] = ...`: the names taken (`_` for a slot skipped) and the tokens of the value.
Reader.prototype.tupleHead = function (tokens) {
  let k = 1;
  const names = [];
  while (k < tokens.length && !(tokens[k].kind === 'op' && tokens[k].value === ']')) {
    const tk = tokens[k];
    if (tk.kind === 'name') {
      if (!plainName(tk.value)) this.give(S.badName, { name: tk.value });
      if (tk.value !== '_' && names.includes(tk.value)) this.give(S.twice, { name: tk.value });
      names.push(tk.value);
    } else if (!(tk.kind === 'op' && tk.value === ',')) this.give(S.line);
    k++;
  }
  if (!(tokens[k + 1] && tokens[k + 1].value === '=')) this.give(S.line);
  return { names, rest: tokens.slice(k + 2) };
};

// The call a tuple takes its series from: its tree, the unit of each series, and whether it
// remembers. `fitting` is the function being read, when the tuple stands in one.
Reader.prototype.tupleValue = function (names, rest, fitting) {
  const head = rest[0];
  let name = head && head.kind === 'name' ? head.value : 'something';
  const own = this.fns.get(name);
  if (!own && V4.includes(name)) name = 'ta.' + name;
  const def = TUPLES[name];
  if (!def && !(own && own.list)) this.give(S.several, { name });
  // Pine refuses a tuple whose names do not match the call's values; here the slots left over
  // would be drawn as missing values, and values without a name would vanish without a word
  const count = def ? def.units.length : own.values;
  if (names.length !== count) this.give(names.length === 1 ? S.tupleCountOne : S.tupleCount, { name, n: names.length, count });
  let units, tree, remembers = true;
  if (def) {
    const p = this.parse(rest.slice(1));
    const { pos, named } = p.args();
    p.end();
    const list = placed(this, name, def.args, pos, named);
    for (const f of def.fixed) {
      if (list[f]) fixedArg(this, list[f], name, def.args[f]);
      if (list[f] && LENGTH_ARGS.has(def.args[f])) badLength(this, name, def.args[f], list[f]);
    }
    const trees = list.map((a, i) => (a ? (def.fixed.includes(i) && LENGTH_ARGS.has(def.args[i]) ? lengthTree(this, a) : a.t) : N('undefined')));
    const f = this.fit({ t: { call: def.code, args: trees } }, undefined, fitting);
    tree = f.tree;
    const source = list[0] ? this.fit(list[0], undefined, fitting).unit : '?';
    units = def.units.map((u) => (u === 'same' ? source : u));
  } else {
    const e = this.whole(rest);
    const f = this.fit(e, undefined, fitting);
    tree = f.tree; units = f.units || names.map(() => '?'); remembers = !!e.remembers;
  }
  return { tree, units, remembers, template: def ? def.units : null };
};

Reader.prototype.fnDef = function (tokens, bodyLines, indent) {
  const name = tokens[0].value;
  if (!plainName(name)) this.give(S.badName, { name });
  if (this.fns.has(name) || this.names.has(name)) this.give(S.again, { name });
  let k = 2;
  const params = [];
  while (!(tokens[k].kind === 'op' && tokens[k].value === ')')) {
    while (tokens[k].kind === 'name' && TYPE_WORDS.has(tokens[k].value) && tokens[k + 1].kind === 'name') k++;
    const tk = tokens[k];
    if (tk.kind !== 'name' || !plainName(tk.value)) this.give(S.fnArgs, { name, near: tk.kind === 'end' ? 'end' : tk.value });
    if (params.some((p) => p.name === tk.value)) this.give(S.fnTwice, { name, arg: tk.value });
    const param = { name: tk.value };
    k++;
    if (tokens[k].kind === 'op' && tokens[k].value === '=') {
      let j = k + 1;
      while (!(tokens[j].kind === 'op' && (tokens[j].value === ',' || tokens[j].value === ')'))) j++;
      const e = this.whole(tokens.slice(k + 1, j).concat([{ kind: 'end', value: 'end' }]));
      if (!e.constant) this.give(S.fnDefault, { name, arg: tk.value });
      param.def = e.t;
      k = j;
    }
    params.push(param);
    if (tokens[k].kind === 'op' && tokens[k].value === ',') k++;
  }
  const after = tokens.slice(k + 2);
  const body = after.length > 1 ? [{ tokens: after, line: this.line }] : bodyLines;
  if (!body.length) this.give(S.fnEmpty, { name });
  // Parameters count as fixed while the body is read; a call passes what it passes, except where
  // the body needs a fixed value (`fixed`). Each parameter and local holds the parameters it is made of.
  const scope = { params: new Map(params.map((p) => [p.name, { unit: '?', constant: true, param: true, holds: new Set([p.name]) }])), locals: new Map(), fixed: new Set() };
  const was = this.fn, wasLine = this.line, wasCalls = this.calls;
  this.fn = scope; this.calls = 0;
  // the names read in their earlier bars inside the body, apart from those read outside it
  const back = this.back;
  this.back = new Set();
  const out = [], body2 = [];
  // The body is fitted with its arguments of unknown unit; each call is measured again with its own.
  const fitting = { params: params.map((p) => '_' + p.name), locals: new Map() };
  let answer = null, answerTree = null, remembers = false, list = false, values = 0, unit = '?', self = false;
  body.forEach((b, idx) => {
    this.line = b.line; this.bodyLine = b;
    const t = b.tokens, last = idx === body.length - 1;
    if (!last && t[0].kind === 'op' && t[0].value === '[') {
      const { names, rest } = this.tupleHead(t);
      for (const n of names) if (scope.params.has(n)) this.give(S.fnLine, { name });
      for (const n of names) if (scope.locals.has(n)) this.give(S.again, { name: n });
      const v = this.tupleValue(names, rest, fitting);
      remembers = remembers || v.remembers;
      const slot = 'tuple_' + ++this.conds;
      out.push({ kw: 'const', name: slot, t: v.tree });
      const taken = names.map((n) => (n === '_' ? null : '_' + n));
      body2.push({ kind: 'tuple', names: taken, units: v.template, vt: { t: v.tree }, line: b.line });
      names.forEach((n, i) => {
        if (n === '_') return;
        const u = v.units[i] || '?';
        out.push({ kw: 'let', name: '_' + n, t: N(slot), at: i });
        scope.locals.set(n, { unit: u, constant: false, holds: new Set() });
        fitting.locals.set('_' + n, { unit: u });
      });
      return;
    }
    const assignAt = t.length > 2 && t[0].kind === 'name' && t[1].kind === 'op' && (t[1].value === '=' || t[1].value === ':=');
    if (assignAt) {
      const n = t[0].value;
      if (scope.params.has(n)) this.give(S.fnLine, { name });
      const e0 = this.whole(t.slice(2));
      if ((e0.reads || []).includes(n) && e0.history) { this.walk = true; self = true; }
      // a local's earlier bars are its values as the calls before ended, with this assignment made
      if (scope.locals.has(n) && this.back.has(n)) this.walk = true;
      remembers = remembers || !!e0.remembers;
      const f = this.fit(e0, undefined, fitting);
      const e = { ...plain(e0), unit: f.unit };
      const was = fitting.locals.get('_' + n);
      fitting.locals.set('_' + n, { unit: was ? meetUnits(was.unit, f.unit) : f.unit });
      body2.push({ kind: scope.locals.has(n) ? 'set' : 'let', name: '_' + n, vt: { t: f.tree }, line: b.line });
      out.push({ kw: scope.locals.has(n) ? null : 'let', name: '_' + n, t: f.tree });
      // a local made only of parameters and fixed names is fixed as they are, until assigned again
      const holds = new Set();
      for (const r of e0.reads || []) { const o = scope.locals.get(r) || scope.params.get(r); if (o) for (const q of o.holds) holds.add(q); }
      const local = scope.locals.get(n);
      if (local) { local.constant = !!e0.constant; local.holds = holds; } else scope.locals.set(n, { unit: e.unit, constant: !!e0.constant, holds });
      if (last) { answer = '_' + n; unit = e.unit; }
    } else if (last) {
      if (t[0] && t[0].kind === 'name' && /^(?:if|for|var|varip|else)$/.test(t[0].value)) this.give(S.fnLine, { name });
      // a tuple leaves no one answer
      const close = t[0].kind === 'op' && t[0].value === '[' ? t.findIndex((tk) => tk.kind === 'op' && tk.value === ']') : -1;
      if (close > 0 && t[close + 1].kind === 'op' && t[close + 1].value === '=') this.give(S.fnLine, { name });
      const e = this.whole(t);
      remembers = remembers || !!e.remembers;
      const fa = this.fit(e, undefined, fitting);
      answer = fa.code; answerTree = { code: fa.code, t: fa.tree }; unit = e.unit; list = !!e.items; values = list ? e.items.length : 0;
    } else this.give(S.fnLine, { name });
  });
  const calls = this.calls;
  const past = [...this.back].filter((n) => !scope.locals.has(n) && !scope.params.has(n));
  for (const n of this.back) back.add(n);
  this.back = back;
  this.fn = was; this.line = wasLine; this.bodyLine = null; this.calls = wasCalls;
  const paramUsed = params.length && answer && unit === '?';
  this.fns.set(name, { params, remembers, list, values, unit: paramUsed ? 'arg0' : unit, fixed: scope.fixed, calls, past });
  this.names.set(name, { fn: true });
  const fnLine = this.place({ fn: { name: '_' + name, params: params.map((p) => '_' + p.name), body: out, answer: answerTree ? answerTree.t : N(answer) } });
  this.rec({ kind: 'fn', name: '_' + name, params: params.map((p) => '_' + p.name), fixed: [...scope.fixed].map((p) => '_' + p), body: body2, vt: { t: fnLine.fn.answer }, fnLine, self, runT: null });
  this.fnUnits.set('_' + name, { params: fitting.params, body: body2, answer, answerTree, line: wasLine, memo: new Map() });
};

function loopBound(rd, tokens, which) {
  if (!tokens.length || tokens[0].kind === 'end') rd.give(S['loopEmpty_' + which]);
  for (const tk of tokens) {
    if (tk.kind === 'name' && !rd.paramKeys.has(tk.value)) {
      const own = rd.names.get(tk.value);
      if (!own || typeof own.number !== 'number') rd.give(S['loopVary_' + which], { name: tk.value });
    }
    if (tk.kind === 'op' && !['+', '-', '*', '/', '(', ')'].includes(tk.value)) rd.give(S.near, { near: tk.value });
    if (tk.kind === 'str') rd.give(S.near, { near: tk.value });
  }
  const e = rd.whole(tokens.concat([{ kind: 'end', value: 'end' }]));
  return e;
}

Reader.prototype.forLoop = function (tokens, indent) {
  const counter = tokens[1];
  if (!counter || counter.kind !== 'name' || !plainName(counter.value)) this.give(S.line);
  if (!(tokens[2] && tokens[2].value === '=')) this.give(S.line);
  const body = tokens.slice(3, -1);
  const toAt = body.findIndex((tk) => tk.kind === 'name' && tk.value === 'to');
  const byAt = body.findIndex((tk) => tk.kind === 'name' && tk.value === 'by');
  if (toAt < 0) this.give(S.loopEmpty_end);
  const from = loopBound(this, body.slice(0, toAt), 'start');
  const to = loopBound(this, body.slice(toAt + 1, byAt < 0 ? body.length : byAt), 'end');
  const by = byAt < 0 ? null : loopBound(this, body.slice(byAt + 1), 'step');
  if (by && by.value === 0) this.give(S.loopZero);
  if (by && typeof from.value === 'number' && typeof to.value === 'number' && typeof by.value === 'number' && from.value !== to.value && Math.sign(to.value - from.value) !== Math.sign(by.value))
    this.give(S.loopAway);
  const existed = this.names.has(counter.value);
  const head = this.place({ loop: { counter: '_' + counter.value, bounds: [from.t, to.t, by ? by.t : N('null')], lines: [] } });
  const record = { kind: 'for', counter: '_' + counter.value, body: [], trees: [from.t, to.t, by ? by.t : N('null')] };
  this.rec(record);
  this.loops.push({ indent, counter: counter.value, existed, declared: [], body: record.body, lines: head.loop.lines });
  this.names.set(counter.value, { unit: 'F', int: true, constant: false, counter: true });
};

Reader.prototype.closeLoop = function () {
  const loop = this.loops.pop();
  for (const n of loop.declared) this.names.delete(n);
  if (!loop.existed) this.names.delete(loop.counter);
};

Reader.prototype.statement = function (tokens) {
  const head = tokens[0];
  if (head.kind !== 'name' && !(head.kind === 'op' && head.value === '[')) this.give(S.line);
  // compound assignment
  let k = 0, kept = false, typed = null;
  if (head.kind === 'name' && (head.value === 'var' || head.value === 'varip') && tokens[1].kind === 'name') { kept = true; k = 1; }
  while (tokens[k].kind === 'name' && TYPE_WORDS.has(tokens[k].value) && tokens[k + 1].kind === 'name') { typed = tokens[k].value; k++; }
  const t = tokens.slice(k);
  const first = t[0];
  if (first.kind === 'op' && first.value === '[') return this.tuple(t);
  const op = t[1];
  if (first.kind === 'name' && op && op.kind === 'op' && ['+=', '-=', '*=', '/='].includes(op.value)) {
    const sym = op.value[0];
    const rewritten = [{ kind: 'name', value: first.value }, { kind: 'op', value: sym }, { kind: 'op', value: '(' }, ...t.slice(2, -1), { kind: 'op', value: ')' }, t[t.length - 1]];
    return this.assign(first.value, ':=', rewritten, false, null);
  }
  if (first.kind === 'name' && op && op.kind === 'op' && (op.value === '=' || op.value === ':=')) {
    const name = first.value;
    if (this.loops.length && !this.names.has(name)) this.loops[this.loops.length - 1].declared.push(name);
    return this.assign(name, op.value, t.slice(2), kept, typed);
  }
  const name = first.value;
  const isCall = op && op.kind === 'op' && op.value === '(';
  if (isCall) {
    const p = this.parse(t.slice(1));
    if (name === 'indicator' || name === 'study' || name === 'strategy') { const a = p.args(); p.end(); return this.declare(name, a); }
    if (/^strategy\.(?:entry|exit|close|close_all)$/.test(name)) { const a = p.args(); p.end(); return this.order(name, a); }
    if (name === 'plotshape' || name === 'plotchar') { const a = p.args(); p.end(); return this.markCall(name, a); }
    if (name === 'plotarrow') this.give(S.call, { name });
    if (name === 'plot' || name === 'hline') { const a = p.args(); p.end(); return this.drawCall(name, a); }
    if (COSMETIC.has(name)) { this.drop(name); return; }
  }
  if (t.length === 2 && (this.names.has(name) || this.paramKeys.has(name))) return;
  if (name === 'break' || name === 'continue') this.give(S.inLoop, { name });
  if (name === 'switch') this.give(S.switchLine);
  this.give(S.line);
};

// ---- convert ----

function refused(give) {
  const problem = { why: give.why, line: give.line, text: give.text || '' };
  if (give.key !== give.why || give.values) { problem.key = give.key; problem.values = give.values; }
  return { ok: false, reason: give.why, key: give.key, values: give.values, problems: [problem] };
}

export function convert(source, opts = {}) {
  const text = String(source ?? '');
  if (text.length > MAX_SOURCE) return refused(new Give(S.long, { n: text.length, most: MAX_SOURCE }, 0));
  const clean = plainText(text);
  const blank = blanked(clean);
  const problems = [];
  for (const [re, why, named] of REFUSE) {
    const m = re.exec(blank);
    if (!m) continue;
    const line = lineAt(blank, m.index);
    const values = named ? { name: m[0] } : null;
    problems.push({ why: fill(why, values), line, ...(values ? { key: why, values } : {}) });
  }
  if (problems.length) return { ok: false, reason: NOT_A_SCRIPT, key: null, values: null, problems };
  const vm = /^[ \t]*\/\/[ \t]*@version[ \t]*=[ \t]*(\d+)/m.exec(clean);
  const rawLines = joinWrapped(clean.split('\n'));
  // Read again while a name turns out to hold a price that earlier uses took for a free number,
  // or a kept name read as fixed turns out to be assigned again.
  const seed = new Map(), moved = new Set(), again = givenAgain(blank);
  let rd;
  for (let reading = 1; ; reading++) {
    rd = new Reader(vm ? Number(vm[1]) : 0);
    rd.seed = seed; rd.moved = moved; rd.again = again;
    const failed = readLines(rd, rawLines);
    if (failed) return failed;
    if (!settled(rd, seed) && !rd.movedNew) break;
    if (reading >= READINGS) return refused(new Give(U.chain, null, 0));
  }
  fitOutputs(rd);
  return convertRest(rd, rawLines, opts);
}

// The names the script gives a value with :=, +=, -=, *= or /= anywhere, strings and comments blanked.
function givenAgain(blank) {
  const out = new Set();
  for (const m of blank.matchAll(/(?<![\w.])([A-Za-z_]\w*)\s*(?::=|[-+*/]=)/g)) out.add(m[1]);
  return out;
}

// One reading of the lines into the reader; a refusal as the answer, else null.
function readLines(rd, rawLines) {
  let current = '';
  const lines = [];
  try {
    rawLines.forEach((raw, k) => { const code = codeOf(raw).trim(); if (code) lines.push({ raw, code, line: k + 1, indent: indentOf(raw) }); });
    for (let n = 0; n < lines.length; n++) {
      const ln = lines[n];
      rd.line = ln.line; current = ln.code; rd.calls = 0;
      while (rd.guards.length && rd.guards[rd.guards.length - 1].indent >= ln.indent) {
        rd.lastClosed = rd.guards.pop();
        rd.here().push('');
      }
      while (rd.loops.length && rd.loops[rd.loops.length - 1].indent >= ln.indent) rd.closeLoop();
      // each line's output is a group a request block may copy
      if (rd.out.length > rd.groupAt) rd.groups.push({ lines: rd.out.slice(rd.groupAt), inLoop: rd.groupInLoop });
      rd.groupAt = rd.out.length; rd.groupInLoop = rd.loops.length > 0;
      const tokens = tokenise(ln.code);
      tokens.pop();
      tokens.push({ kind: 'end', value: 'end' });
      const h = tokens[0];
      const def = definition(rd, tokens, lines, n);
      if (def) { n = def.last; rd.fnDef(tokens, def.body, ln.indent); continue; }
      if (h.kind === 'name' && h.value === 'for') { rd.forLoop(tokens, ln.indent); rd.groupInLoop = true; continue; }
      if (h.kind === 'name' && (h.value === 'if' || h.value === 'else')) { rd.branch(tokens, ln.indent); continue; }
      rd.lastClosed = null;
      rd.statement(tokens);
    }
    if (rd.loops.length) rd.give(S.loopOpen);
    while (rd.guards.length) rd.guards.pop();
  } catch (err) {
    // a refusal inside a function's body quotes the body's line, not the function's head
    const b = rd.bodyLine;
    // one raised for an earlier line (a request block a later line cannot stand with) quotes that line
    const earlier = (line) => line !== rd.line && (lines.find((l) => l.line === line) || {}).code;
    const textAt = (line) => (b && b.code && b.line === line ? b.code : earlier(line) || current);
    if (err instanceof Give) { err.text = textAt(err.line); return refused(err); }
    if (err instanceof RangeError) { const g = new Give(S.deep, null, rd.line); g.text = textAt(g.line); return refused(g); }
    throw err;
  }
  return null;
}

// A function definition at line n, `name(…) =>`: its body (the rest of the line, else the lines
// indented under it) and the last line it takes; null when the line is not one.
function definition(rd, tokens, lines, n) {
  const h = tokens[0];
  if (!(h.kind === 'name' && tokens[1] && tokens[1].value === '(')) return null;
  let depth = 0, k = 1;
  for (; k < tokens.length; k++) {
    const v = tokens[k].value;
    if (tokens[k].kind === 'op' && (v === '(' || v === '[')) depth++;
    else if (tokens[k].kind === 'op' && (v === ')' || v === ']')) { if (--depth === 0) break; }
  }
  if (!(tokens[k + 1] && tokens[k + 1].kind === 'op' && tokens[k + 1].value === '=>')) return null;
  const body = [];
  let last = n;
  if (tokens[k + 2].kind === 'end') {
    while (last + 1 < lines.length && lines[last + 1].indent > lines[n].indent) {
      last++;
      body.push({ tokens: tokenise(lines[last].code), line: lines[last].line, code: lines[last].code });
    }
  }
  return { body, last };
}

// `if cond`, `else if cond` or `else`: the condition worked out at its line, and the guard of the
// block under it, which an `else` takes from the chain of the block it follows.
Reader.prototype.branch = function (tokens, indent) {
  const h = tokens[0];
  let condTokens = null, chainOf = null;
  if (h.value === 'else') {
    const last = this.lastClosed;
    if (!last || last.indent !== indent || last.ended) this.give(S.elseAlone);
    chainOf = last;
    if (tokens[1] && tokens[1].value === 'if') condTokens = tokens.slice(2);
    else if (tokens[1].kind !== 'end') this.give(S.line);
  } else condTokens = tokens.slice(1);
  let cond = null, reads = [];
  if (condTokens) {
    const e = this.whole(condTokens);
    const name = 'cond_' + ++this.conds;
    const f = this.fit(e), fc = f.code;
    this.put('const', name, f.tree);
    // an else-if's condition is worked out only where the outer guards hold and every earlier
    // condition of its chain failed, so its remembering calls see those bars alone
    let runT;
    if (chainOf && (this.guarded() || !chainOf.chainConstant)) {
      const failed = call('R.not', chainOf.chainT);
      runT = this.guards.length ? call('R.and', this.guardTree(), failed) : failed;
    }
    this.rec({ kind: 'let', name, value: fc, vt: { code: fc, t: f.tree }, runT });
    if (e.remembers && (this.guarded() || runT)) { this.walk = true; this.lazy = true; }
    cond = { name, constant: e.constant };
    reads = e.reads || [];
    for (const g of this.guards) reads = reads.concat(g.reads);
  }
  let guard, chain, guardT, chainT;
  if (!chainOf) { guard = cond.name; chain = cond.name; guardT = chainT = N(cond.name); } else if (cond) {
    guard = `R.and(R.not(${chainOf.chain}), ${cond.name})`; chain = `R.or(${chainOf.chain}, ${cond.name})`;
    guardT = call('R.and', call('R.not', chainOf.chainT), N(cond.name)); chainT = call('R.or', chainOf.chainT, N(cond.name));
  } else { guard = `R.not(${chainOf.chain})`; chain = null; guardT = call('R.not', chainOf.chainT); chainT = null; }
  const gname = 'cond_' + ++this.conds;
  this.put('const', gname, guardT);
  this.rec({ kind: 'let', name: gname, value: guard, vt: { code: guard, t: guardT } });
  // a block after an else is as constant as every condition of the chain before it and its own
  const chainConstant = (!chainOf || chainOf.chainConstant) && (!cond || cond.constant);
  this.guards.push({ indent, cond: gname, chain: chain || '1', chainT: chainT || { lit: '1' }, ended: !chain, constant: chainConstant, chainConstant, reads });
  this.lastClosed = null;
};

// Every variable folded over its writes in order: one written first with a free number or zero
// and later with a price is a price all along. Answers whether the seed changed.
function settled(rd, seed) {
  let changed = false;
  for (const [name, units] of rd.writes) {
    let u = units[0];
    for (const v of units.slice(1)) u = (u === 'P' && v === 'F') || (u === 'F' && v === 'P') ? 'P' : meetUnits(u, v);
    if (u === 'Z' || u === 'F' || !units.some(free) || seed.get(name) === u) continue;
    seed.set(name, u);
    changed = true;
  }
  return changed;
}

// Over the price, or beside a plot or level that is a price, a written number drawn is a price too.
function fitOutputs(rd) {
  const onPrice = rd.overlay || rd.drawn.some((d) => d.unit === 'P');
  if (!onPrice) return;
  for (const d of rd.drawn) {
    if (d.unit !== 'F') continue;
    d.at.list[d.at.idx] = { indent: d.at.indent, kw: 'const', name: d.name, t: d.pointsT };
    d.at.record.value = d.points;
    d.at.record.vt = { code: d.points, t: d.pointsT };
  }
}

function convertRest(rd, rawLines, opts) {
  if (rd.walk || opts.walk) {
    try {
      const walked = walk(rd, !!opts.walk);
      if (walked) { rd.out = walked.lines; rd.walkedReads = walked.reads; rd.walked = true; }
    } catch (err) {
      if (err instanceof Give) { err.text = (rawLines[err.line - 1] || '').trim(); return refused(err); }
      if (err instanceof RangeError) return refused(new Give(S.deep, null, 0));
      throw err;
    }
  }
  if (rd.kind === 'strategy' && !rd.entries.length)
    return { ok: false, reason: NO_TRADE, key: NO_TRADE, values: null, problems: [{ why: S.noEntry, key: S.noEntry, line: 0, text: '' }] };
  if (rd.kind === 'indicator' && !rd.lines.length && !rd.dots.length)
    return { ok: false, reason: DRAWS_NOTHING, key: DRAWS_NOTHING, values: null, problems: [{ why: S.noPlot, key: S.noPlot, line: 0, text: '' }] };
  const title = rd.title || (rd.kind === 'strategy' ? 'Converted strategy' : 'Converted script');
  const key = keyOf(title, opts);
  const code = moduleText(rd, key);
  const kb = Math.ceil(new TextEncoder().encode(code).length / 1024);
  if (kb > ONE_FILE_KB) return refused(new Give(S.tooBig, { kb, most: ONE_FILE_KB }, 0));
  if (nesting(code) > MAX_DEPTH) return refused(new Give(S.deep, null, 0));
  return {
    ok: true, kind: rd.kind, key, title, overlay: rd.overlay, params: rd.params.map((p) => ({ ...p })), code,
    settings: rd.kind === 'strategy' ? { ...rd.settings } : {},
    entries: rd.entries.length, exits: rd.exits.length, closes: rd.closes.length,
    dropped: rd.dropped, ignored: rd.ignored, needsVolume: rd.volume,
  };
}
