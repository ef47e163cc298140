// A trading rule stated with boxes instead of code: conditions of indicators, prices and numbers,
// the side, and the exits, written out as a Pine Script strategy the converter takes as it is.
// Every number the rule works with becomes a setting of the script, so the laboratory can change
// it or sweep it. The text is made from the rule, never read back. Pure tables and functions.

export const SOURCES = Object.freeze([
  { key: 'close', label: 'Close' },
  { key: 'open', label: 'Open' },
  { key: 'high', label: 'High' },
  { key: 'low', label: 'Low' },
  { key: 'hl2', label: 'Midpoint of the bar' },
  { key: 'hlc3', label: 'Typical price' },
  { key: 'ohlc4', label: 'Average of the four' },
]);

const len = (dflt, min, max, label = 'Length') => ({ key: 'len', label, default: dflt, min, max });
const block = (key, label, src, args) => ({ key, pine: 'ta.' + key, label, src, args });

export const BLOCKS = Object.freeze([
  block('ema', 'Exponential average', true, [len(20, 1, 500)]),
  block('sma', 'Simple average', true, [len(50, 1, 500)]),
  block('wma', 'Weighted average', true, [len(20, 1, 500)]),
  block('hma', 'Hull average', true, [len(20, 1, 500)]),
  block('rma', 'Smoothed average', true, [len(14, 1, 500)]),
  block('vwma', 'Volume average', true, [len(20, 1, 500)]),
  block('rsi', 'RSI', true, [len(14, 2, 200)]),
  block('cci', 'CCI', true, [len(20, 2, 200)]),
  block('mfi', 'Money flow', true, [len(14, 2, 200)]),
  block('mom', 'Momentum', true, [len(10, 1, 200)]),
  block('roc', 'Rate of change', true, [len(9, 1, 200)]),
  block('stdev', 'Standard deviation', true, [len(20, 2, 200)]),
  block('linreg', 'Linear regression', true, [len(20, 2, 200), { key: 'off', label: 'Offset', default: 0, min: 0, max: 50 }]),
  block('highest', 'Highest of the last', true, [len(20, 1, 500, 'Bars')]),
  block('lowest', 'Lowest of the last', true, [len(20, 1, 500, 'Bars')]),
  block('change', 'Change since', true, [len(1, 1, 200, 'Bars ago')]),
  block('atr', 'True range', false, [len(14, 1, 200)]),
  block('wpr', 'Williams %R', false, [len(14, 1, 200)]),
]);

export const OPS = Object.freeze([
  { key: 'above', label: 'is above', pair: true },
  { key: 'below', label: 'is below', pair: true },
  { key: 'crossesAbove', label: 'crosses above', pair: true },
  { key: 'crossesBelow', label: 'crosses below', pair: true },
  { key: 'rising', label: 'has been rising for', pair: false },
  { key: 'falling', label: 'has been falling for', pair: false },
]);

export function byKey(list, key) { return (list || []).find((e) => e.key === key); }

export function howManyConditions() {
  const k = SOURCES.length + BLOCKS.length;
  const pairs = OPS.filter((o) => o.pair).length, singles = OPS.length - pairs;
  return pairs * k * (k + 1) + singles * k;
}

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
const asNum = (v) => {
  const n = typeof v === 'string' && v.trim() !== '' ? Number(v) : v;
  return isNum(n) ? n : null;
};
const numText = (n) => String(n);
const quoted = (s) => '"' + String(s).replace(/\\/g, '\\\\').replace(/"/g, '\\"').replace(/\n/g, '\\n').replace(/\r/g, '\\r').replace(/\t/g, '\\t') + '"';

// ---- the rule as read

function ruleOf(spec) {
  const s = spec && typeof spec === 'object' ? spec : {};
  const title = (typeof s.title === 'string' ? s.title.trim() : '').slice(0, 60) || 'My rule';
  const side = ['long', 'short', 'both'].includes(s.side) ? s.side : 'long';
  const when = Array.isArray(s.when) ? s.when.filter((c) => c && typeof c === 'object') : [];
  const x = s.exit && typeof s.exit === 'object' ? s.exit : {};
  const points = (v) => { const n = asNum(v); return n !== null && Math.round(n) > 0 ? Math.round(n) : 0; };
  return { title, side, when, stop: points(x.stop), target: points(x.target), trail: points(x.trail), opposite: !!x.opposite };
}

// ---- writing

function settingsBook() {
  const list = [], used = new Map();
  return {
    list,
    add(name, label, value, min, max, step) {
      const n = (used.get(name) || 0) + 1;
      used.set(name, n);
      const key = n === 1 ? name : name + '_' + n;
      list.push({ key, value, label: n === 1 ? label : label + ' ' + n, min, max, ...(step !== undefined ? { step } : {}) });
      return key;
    },
  };
}

function operandText(op, book) {
  const o = op && typeof op === 'object' ? op : { kind: 'price', name: 'close' };
  const ago = Math.floor(asNum(o.ago) || 0);
  const back = ago > 0 ? '[' + ago + ']' : '';
  if (o.kind === 'number') {
    const v = asNum(o.value) ?? 0;
    const size = Math.abs(v);
    const step = Number.isInteger(v) ? undefined : 10 ** (Math.floor(Math.log10(size)) - 2);
    return book.add('level', 'Level', v, Math.min(0, 2 * v), Math.max(100, 4 * size), step);
  }
  if (o.kind === 'ind') {
    const b = byKey(BLOCKS, o.name);
    if (b) {
      const parts = [];
      if (b.src) parts.push(byKey(SOURCES, o.src) ? o.src : 'close');
      const args = o.args && typeof o.args === 'object' ? o.args : {};
      for (const a of b.args) {
        const v = asNum(args[a.key]) ?? a.default;
        parts.push(book.add(b.key + '_' + a.key, b.label + ' ' + a.label.toLowerCase(), v, a.min, a.max));
      }
      return b.pine + '(' + parts.join(', ') + ')' + back;
    }
  }
  const name = o.kind === 'price' && byKey(SOURCES, o.name) ? o.name : 'close';
  return name + back;
}

function conditionText(c, book) {
  const op = byKey(OPS, c.op) || byKey(OPS, 'above');
  const left = operandText(c.left, book);
  if (!op.pair) {
    const n = asNum(c.bars);
    const bars = book.add('bars', 'Bars in a row', n === null ? 3 : Math.max(1, Math.round(n)), 1, 50);
    const f = op.key === 'rising' ? 'ta.rising' : 'ta.falling';
    return { cond: `${f}(${left}, ${bars})`, held: `${f}(${left}, ${bars})`, crossing: false };
  }
  const right = operandText(c.right, book);
  switch (op.key) {
    case 'below': return { cond: `${left} < ${right}`, held: `${left} < ${right}`, crossing: false };
    case 'crossesAbove': return { cond: `ta.crossover(${left}, ${right})`, held: `${left} > ${right}`, crossing: true };
    case 'crossesBelow': return { cond: `ta.crossunder(${left}, ${right})`, held: `${left} < ${right}`, crossing: true };
    default: return { cond: `${left} > ${right}`, held: `${left} > ${right}`, crossing: false };
  }
}

function inputLine(s) {
  const label = quoted(s.label);
  if (!Number.isInteger(s.value) && s.step !== undefined && !Number.isInteger(s.step))
    return `${s.key} = input.float(${numText(s.value)}, ${label}, minval=${numText(s.min)}, maxval=${numText(s.max)}, step=${numText(s.step)})`;
  const step = s.step !== undefined ? `, step=${numText(s.step)}` : '';
  return `${s.key} = input.int(${numText(s.value)}, ${label}, minval=${numText(Math.round(s.min))}, maxval=${numText(Math.round(s.max))}${step})`;
}

export function toPine(spec) {
  const r = ruleOf(spec);
  const book = settingsBook();
  const conds = r.when.map((c) => conditionText(c, book));
  const ids = r.side === 'both' ? ['L', 'S'] : r.side === 'short' ? ['S'] : ['L'];
  const exitSettings = {};
  const exitMax = (v) => Math.max(1000, 5 * v);
  if (r.stop > 0) exitSettings.loss = book.add('stop_points', 'Stop, points', r.stop, 1, exitMax(r.stop), 10);
  if (r.target > 0) exitSettings.profit = book.add('target_points', 'Target, points', r.target, 1, exitMax(r.target), 10);
  if (r.trail > 0) exitSettings.trail = book.add('trail_points', 'Trailing stop, points', r.trail, 1, exitMax(r.trail), 10);

  const out = ['//@version=5', `strategy(${quoted(r.title)}, overlay=true)`, ''];
  out.push('// Built by the form in the laboratory. Every line here is the', '// rule as it was stated there; editing it by hand is fine, and', '// the form will not read it back.', '');
  if (book.list.length) {
    out.push('// The numbers this rule works with. Change them in the', '// laboratory, or sweep them in Optimise.');
    for (const s of book.list) out.push(inputLine(s));
    out.push('');
  }
  if (!conds.length) out.push('// No condition was set, so nothing is ever entered.', 'enter = false');
  else out.push('enter = ' + conds.map((c) => '(' + c.cond + ')').join(' and '));
  out.push('');
  for (const id of ids) out.push('if enter', `    strategy.entry("${id}", ${id === 'L' ? 'strategy.long' : 'strategy.short'})`);
  if (r.stop > 0 || r.target > 0 || r.trail > 0) {
    out.push('');
    for (const id of ids) {
      const args = [`"X${id}"`, `from_entry="${id}"`];
      if (exitSettings.loss) args.push('loss=' + exitSettings.loss);
      if (exitSettings.profit) args.push('profit=' + exitSettings.profit);
      if (exitSettings.trail) args.push('trail_points=' + exitSettings.trail, 'trail_offset=' + exitSettings.trail);
      out.push(`strategy.exit(${args.join(', ')})`);
    }
  }
  if (r.opposite && r.side !== 'both') {
    out.push('', '// Out when the rule stops being true.');
    if (conds.some((c) => c.crossing)) {
      out.push('stay = ' + conds.map((c) => '(' + c.held + ')').join(' and '), 'if not stay');
    } else out.push('if not enter');
    out.push(`    strategy.close("${ids[0]}")`);
  }
  return out.join('\n') + '\n';
}

// ---- starting points

export function blankCondition() {
  return { left: { kind: 'ind', name: 'rsi', src: 'close', args: { len: 14 } }, op: 'below', right: { kind: 'number', value: 30 }, bars: 3 };
}

const EXITS = () => ({ stop: 300, target: 600, trail: 0, opposite: false });

export function blankSpec() {
  return { title: 'My rule', side: 'long', when: [blankCondition()], exit: EXITS() };
}

const ind = (name, src, args) => ({ kind: 'ind', name, src, args });
const start = (key, label, title, when) => ({ key, label, rule: when ? { title, side: 'long', when, exit: EXITS() } : null });

// The breakout compares with the highest high of the 20 bars before this one: a highest that takes
// in the bar itself can never be crossed by that bar's close.
export const STARTS = Object.freeze([
  start('rsi-low', 'RSI is oversold', 'RSI oversold', [blankCondition()]),
  start('ma-cross', 'Two averages cross', 'Average cross', [{ left: ind('ema', 'close', { len: 20 }), op: 'crossesAbove', right: ind('ema', 'close', { len: 50 }), bars: 3 }]),
  start('break-high', 'It breaks the 20-bar high', 'Breakout', [{ left: { kind: 'price', name: 'close' }, op: 'crossesAbove', right: { ...ind('highest', 'high', { len: 20 }), ago: 1 }, bars: 3 }]),
  start('bounce-low', 'It turns up off the low', 'Turn off the low', [{ left: { kind: 'price', name: 'close' }, op: 'crossesAbove', right: ind('lowest', 'low', { len: 20 }), bars: 3 }]),
  start('blank', 'Start from nothing', '', null),
]);

export function startFrom(key) {
  const s = byKey(STARTS, key);
  return s && s.rule ? structuredClone(s.rule) : blankSpec();
}
