// Converts a TradingView Pine Script (version 5, with the version 4 spellings most published
// scripts still use) into a module of this program's own indicator format, or refuses it with
// sentences by line. Pure and synchronous: it runs on the page's thread over the text it is given,
// so every reading is linear and bounded (length, nesting, joins per line).
//
// Each line becomes column code: one expression over whole series of bars, made only of calls of
// the run-time (`R.*`, /pine-runtime.js), the preamble's series functions, names and literals.

export const MAX_SOURCE = 200000;
export const MAX_DEPTH = 1000;
const MAX_JOINS = 40;
export const MAX_HIGHER = 5;
const ONE_FILE_KB = 512;

// ---- sentences ----
export const NOT_A_SCRIPT = 'not a script this can translate';
export const NO_TRADE = 'never enters a trade';
export const DRAWS_NOTHING = 'draws nothing this can show';
const S = {
  long: 'is {n} characters long, and a script here may be at most {most}',
  near: 'could not read the expression near "{near}"',
  deep: 'has an expression nested too deeply, which this cannot translate',
  unknown: 'does not say what "{name}" is',
  switchValue: 'uses switch as a value, which is not supported yet',
  outside: 'reads {name} outside request.security, which this cannot translate',
  account: 'reads the state of its own account (strategy.position_size and the like), which is not known while the rules are being read',
  line: 'has a line this cannot translate',
  again: 'declares "{name}" a second time, which this cannot translate',
  shadow: 'declares "{name}" again inside an if or a loop, which in Pine is a new name there and not the one outside; write := to change that one',
  early: 'assigns to "{name}" with := before it exists',
  twice: 'takes "{name}" twice from one call',
  several: 'takes several values from {name}(), which this cannot translate',
  elseAlone: 'has an else with no if above it',
  loopOpen: 'has a loop that is never closed',
  loopVary_start: 'has a loop whose start is not a number: {name} changes from bar to bar',
  loopVary_end: 'has a loop whose end is not a number: {name} changes from bar to bar',
  loopVary_step: 'has a loop whose step is not a number: {name} changes from bar to bar',
  loopEmpty_start: 'has a loop with no start',
  loopEmpty_end: 'has a loop with no end',
  loopEmpty_step: 'has a loop with no step',
  fnDefault: 'has a function "{name}" whose argument "{arg}" does not default to a fixed value',
  loopZero: 'has a loop whose step is 0, so it would never end',
  loopAway: 'has a loop whose step goes away from its end, so it would never end',
  inLoop: 'uses {name} inside a loop, which is not supported yet',
  switchLine: 'uses switch, which is not supported yet',
  call: 'uses {name}(), which this cannot translate',
  arg: 'gives {name}() an argument called "{arg}", which this cannot translate',
  tupleValue: 'calls {name}(), which returns several series \u2014 write it as {shape} = {name}(\u2026)',
  length: 'gives {name}() a "{arg}" of {value}, and a length has to be a whole number of at least 1',
  otherSymbol: 'reads a different symbol, which is not downloaded here',
  nothingAsked: 'has a request.security with nothing to work out',
  lookahead: 'asks for lookahead, which would let it read a bar that has not finished',
  timeframe: '"{timeframe}" is not a timeframe this can read',
  varying: 'gives {name}() a "{arg}" that changes from bar to bar, which this cannot translate',
  noText: 'gives {name}() an "{arg}" that is not written out as text, which this cannot translate',
  direction: 'decides long or short from something that is not strategy.long or strategy.short',
  trail: 'gives {name}() a trail_points and a trail_offset that are not the same, which this cannot translate',
  unit: 'gives {name}() a "{arg}" whose unit this cannot work out from the prices it is made of',
  notStrategy: 'places orders but does not declare itself a strategy()',
  noMark: 'has a {name} with nothing to mark',
  noSource: 'has a source input with no default',
  notNumber: 'has an input this cannot express as a number',
  badName: '"{name}" is not a name this can translate',
  tooBig: 'is {kb} KB once translated, and a file here may be at most {most} KB',
  smallDivisor: 'divides a price by a written number as small as a pip or a tick, which this cannot translate',
  fnArgs: 'has a function "{name}" whose arguments this cannot read near "{near}"',
  fnTwice: 'has a function "{name}" that names the argument "{arg}" twice',
  fnEmpty: 'has a function "{name}" with nothing in it',
  fnLine: 'has a line inside "{name}" this cannot translate',
  fnMore: 'gives {name}() more arguments than it takes',
  fnMissing: 'calls {name}() without its argument "{arg}"',
  branch: 'calls {name}() only on some bars (inside an if, a ?: or an and/or), which this cannot translate',
  unwalked: 'hands {name}() a value worked out bar by bar, which this cannot translate',
  rebuild: 'asks request.security for "{name}", which cannot be worked out again on the other timeframe',
  nested: 'nests request.security more than {n} levels deep',
  noEntry: 'the strategy has no strategy.entry()',
  noPlot: 'the script has no plot() and marks nothing',
};
export const SENTENCES = S;

const REFUSE = [
  [/(?<![\w])request\.(?!security\b)/, 'reads something with request.* that is not a higher timeframe of this symbol'],
  [/(?<![\w])(?:array|matrix|map)\./, 'uses arrays, matrices or maps'],
  [/(?<![\w])(?:label\.|box\.|table\.|line\.new)/, 'draws labels, boxes, lines or tables'],
  [/\bwhile\s/, 'contains a while loop'],
  [/(?<![\w])barstate\.(?!(?:isconfirmed|ishistory)(?![\w.]))[\w.]*/, 'reads {name}, which this cannot translate', true],
  [/(?<![\w])(?:timeframe\.|syminfo\.(?!(?:tickerid|ticker)\b))/, 'depends on the chart context (barstate, timeframe or syminfo)'],
  [/(?<![\w])session\.is\w*/, 'reads the trading session (session.ismarket and the like), which these bars do not carry'],
  [/(?<![\w])strategy\.(?:(?:position_size|position_avg_price|opentrades|closedtrades|netprofit|openprofit|grossprofit|grossloss|equity|max_drawdown|wintrades|losstrades)|initial_capital\b\s*[<>=+\-*/])/, S.account],
  [/(?<![\w])strategy\.(?:order|cancel|cancel_all|risk)(?![\w.])/, 'uses a strategy call this cannot translate'],
];
export const REFUSE_SENTENCES = REFUSE.map((r) => r[1]);

export class Give extends Error {
  constructor(key, values, line) {
    const why = fill(key, values);
    super(why);
    this.key = key; this.values = values || null; this.why = why; this.line = line || 0;
  }
}
function fill(key, values) {
  if (!values) return key;
  return key.replace(/\{(\w+)\}/g, (m, k) => (Object.prototype.hasOwnProperty.call(values, k) ? String(values[k]) : m));
}

// ---- cleaning ----

const SPACES = /[\u00a0\u1680\u2000-\u200a\u202f\u205f\u3000]/g;
const INVISIBLE = /[\u00ad\u180e\u200b-\u200f\u202a-\u202e\u2060-\u2064\ufeff]/;
const CURLY_DOUBLE = '\u201c\u201d\u201e\u201f', CURLY_SINGLE = '\u2018\u2019\u201a\u201b';

export function plainText(text) {
  const s = text.replace(SPACES, ' ');
  let out = '', quote = '', curly = false, comment = false;
  for (let i = 0; i < s.length; i++) {
    const ch = s[i];
    if (ch === '\n' || ch === '\r') { quote = ''; comment = false; out += ch; continue; }
    if (comment) { out += ch; continue; }
    if (quote) {
      if (ch === '\\' && i + 1 < s.length && s[i + 1] !== '\n' && s[i + 1] !== '\r') { out += ch + s[++i]; continue; }
      const straight = CURLY_DOUBLE.includes(ch) ? '"' : CURLY_SINGLE.includes(ch) ? "'" : ch;
      if (ch === quote || (curly && straight === quote && straight !== ch)) { out += quote; quote = ''; continue; }
      out += ch; continue;
    }
    if (ch === '/' && s[i + 1] === '/') { comment = true; out += '//'; i++; continue; }
    if (ch === '"' || ch === "'") { quote = ch; curly = false; out += ch; continue; }
    if (CURLY_DOUBLE.includes(ch)) { quote = '"'; curly = true; out += '"'; continue; }
    if (CURLY_SINGLE.includes(ch)) { quote = "'"; curly = true; out += "'"; continue; }
    if (INVISIBLE.test(ch)) continue;
    out += ch === '\u2013' || ch === '\u2212' ? '-' : ch;
  }
  return out;
}

const LINE_END = (c) => c === '\n' || c === '\r' || c === '\u2028' || c === '\u2029';

// Closed strings (and, when asked, comments) of the text as [from, to) spans, in one pass.
export function quotedSpans(text, comments) {
  const spans = [];
  let i = 0;
  const n = text.length;
  while (i < n) {
    const ch = text[i];
    if (comments && ch === '/' && text[i + 1] === '/') {
      let j = i;
      while (j < n && text[j] !== '\n') j++;
      spans.push([i, j]); i = j; continue;
    }
    if (ch === '"' || ch === "'") {
      let j = i + 1, closed = false;
      while (j < n) {
        const c = text[j];
        if (c === '\\') { if (j + 1 < n && LINE_END(text[j + 1])) break; j += 2; continue; }
        if (LINE_END(c)) break;
        if (c === ch) { closed = true; break; }
        j++;
      }
      if (closed) { spans.push([i, j + 1]); i = j + 1; } else i = Math.max(j, i + 1);
      continue;
    }
    i++;
  }
  return spans;
}

function blanked(text) {
  const chars = text.split('');
  for (const [a, b] of quotedSpans(text, true)) for (let k = a; k < b; k++) if (chars[k] !== '\n') chars[k] = ' ';
  return chars.join('');
}

function lineAt(text, index) {
  let line = 1;
  for (let k = 0; k < index; k++) if (text.charCodeAt(k) === 10) line++;
  return line;
}

// ---- lines ----

function codeOf(line) {
  let cut = line.length;
  for (const [a, b] of quotedSpans(line, true)) if (line[a] === '/') { cut = a; break; } else void b;
  return line.slice(0, cut).replace(/\s+$/, '');
}
function bareOf(line) {
  let s = '', last = 0;
  for (const [a, b] of quotedSpans(line, false)) { s += line.slice(last, a) + '""'; last = b; }
  s += line.slice(last);
  const tail = Math.max(s.lastIndexOf('\r'), s.lastIndexOf('\u2028'), s.lastIndexOf('\u2029'));
  const c = s.indexOf('//', tail + 1);
  return c >= 0 ? s.slice(0, c) : s;
}
function dangles(bare) {
  const s = bare.replace(/\s+$/, '');
  if (!s || s.endsWith('=>')) return false;
  let open = 0;
  for (const ch of s) { if (ch === '(' || ch === '[') open++; else if (ch === ')' || ch === ']') open--; }
  if (open > 0) return true;
  return /(?:[+\-*/%,?:]|(?<![\w])(?:and|or|not)|[<>!=]=?)$/.test(s);
}
function continues(bare) {
  const s = bare.replace(/^\s+/, '');
  if (/^[+-]?\d/.test(s)) return false;
  return /^(?:[?:+*/%]|-\s|(?:and|or)(?![\w])|[<>!=]=?)/.test(s);
}
const opener = (bare) => /^\s*(?:if|else|for|while)(?![\w.])/.test(bare) || /=>\s*$/.test(bare);

export function joinWrapped(lines) {
  const out = lines.slice();
  const codes = out.map(codeOf), bares = out.map(bareOf);
  const empty = (k) => !codes[k].trim();
  let next = 0;
  for (let i = 0; i < out.length; i++) {
    if (empty(i)) continue;
    for (let joins = 0; joins < MAX_JOINS; joins++) {
      let j = Math.max(i + 1, next);
      while (j < out.length && empty(j)) j++;
      next = j;
      if (j >= out.length) break;
      if (!(dangles(bares[i]) || (continues(bares[j]) && !opener(bares[i])))) break;
      const joined = codes[i] + ' ' + codes[j].trim();
      out[i] = joined; codes[i] = joined; bares[i] = bares[i].replace(/\s+$/, '') + ' ' + bares[j].trim();
      for (let k = i + 1; k <= j; k++) { out[k] = ''; codes[k] = ''; bares[k] = ''; }
    }
  }
  return out;
}

export function indentOf(raw) {
  let n = 0;
  for (const ch of raw) { if (ch === ' ') n++; else if (ch === '\t') n += 4; else break; }
  return n;
}

// ---- tokens ----

const HEX = /[0-9a-fA-F]/;
export function tokenise(text) {
  const out = [];
  let i = 0;
  const n = text.length;
  while (i < n) {
    const ch = text[i];
    if (ch === ' ' || ch === '\t' || ch === '\r') { i++; continue; }
    if (ch === '\n') { out.push({ kind: 'nl', value: '\n' }); i++; continue; }
    if (ch === '/' && text[i + 1] === '/') { while (i < n && text[i] !== '\n') i++; continue; }
    if (ch === '#') {
      let j = i + 1;
      while (j < n && j - i - 1 < 8 && HEX.test(text[j])) j++;
      if (j - i - 1 >= 3) { out.push({ kind: 'str', value: text.slice(i, j) }); i = j; continue; }
    }
    if (ch === '"' || ch === "'") {
      let j = i + 1, v = '';
      while (j < n && text[j] !== ch) { if (text[j] === '\\' && j + 1 < n) j++; v += text[j]; j++; }
      out.push({ kind: 'str', value: v }); i = j + 1; continue;
    }
    if (/\d/.test(ch) || (ch === '.' && /\d/.test(text[i + 1] || ''))) {
      let j = i;
      while (j < n && /[\d.]/.test(text[j])) j++;
      if ((text[j] === 'e' || text[j] === 'E') && /^[+-]?\d/.test(text.slice(j + 1, j + 3))) {
        j++; if (text[j] === '+' || text[j] === '-') j++;
        while (j < n && /\d/.test(text[j])) j++;
      }
      const raw = text.slice(i, j);
      out.push({ kind: 'num', value: /^\d*\.?\d*(?:[eE][+-]?\d+)?$/.test(raw) ? Number(raw) : NaN, raw });
      i = j; continue;
    }
    if (/[A-Za-z_]/.test(ch)) {
      let j = i;
      while (j < n && /[\w.]/.test(text[j])) j++;
      out.push({ kind: 'name', value: text.slice(i, j) }); i = j; continue;
    }
    const two = text.slice(i, i + 2);
    if (['==', '!=', '<=', '>=', '=>', ':=', '+=', '-=', '*=', '/='].includes(two)) { out.push({ kind: 'op', value: two }); i += 2; continue; }
    out.push({ kind: 'op', value: ch }); i++;
  }
  out.push({ kind: 'end', value: 'end' });
  return out;
}

// ---- colours and labels ----

// Pine's colour names in this program's own palette.
const COLOURS = {
  red: '#e04f5f', maroon: '#e04f5f', green: '#26a67b', lime: '#26a67b', teal: '#26a67b', blue: '#59a5ff', aqua: '#59a5ff',
  navy: '#2f81f7', orange: '#f0b429', yellow: '#f0b429', purple: '#c88bfa', fuchsia: '#c88bfa', white: '#dfe5ee',
  gray: '#8a93a5', grey: '#8a93a5', silver: '#8a93a5', black: '#0e1219', olive: '#8a9a26',
};
const LABEL_SPACES = /^(?:strategy|currency|format|display|location|shape|size|extend|xloc|yloc|scale|order|adjustment|barmerge|text|font|position|hline|plot|line|label|input)\.[A-Za-z_.]+$/;
const STRATEGY_LABELS = new Set(['strategy.long', 'strategy.short', 'strategy.percent_of_equity', 'strategy.fixed', 'strategy.cash',
  'strategy.commission.percent', 'strategy.commission.cash_per_contract', 'strategy.commission.cash_per_order', 'strategy.oca.none',
  'strategy.oca.cancel', 'strategy.oca.reduce', 'strategy.direction.long', 'strategy.direction.short', 'strategy.direction.all']);
const ACCOUNT_NAMES = /^strategy\.(?:account_currency|avg_|closedtrades|equity|eventrades|gross|initial_capital|losstrades|margin_liquidation_price|max_|netprofit|openprofit|opentrades|position_|wintrades)/;
const SERIES = { close: 'C', open: 'O', high: 'H', low: 'L', volume: 'V', hl2: 'HL2', hlc3: 'HLC3', ohlc4: 'OHLC4', hlcc4: 'HLCC4' };
const V4_STYLES = new Set(['line', 'linebr', 'stepline', 'histogram', 'cross', 'area', 'areabr', 'columns', 'circles']);
const V4_DASHES = new Set(['solid', 'dotted', 'dashed']);
const PLAIN = /^[A-Za-z_]\w*$/;
const plainName = (s) => PLAIN.test(s) && s !== '__proto__';
const OBJECT_NAMES = new Set(Object.getOwnPropertyNames(Object.prototype));

// Any text from the script is written into the module as a JSON string with the two line
// separators escaped too, so a title or id cannot end the literal or the line it stands in.
export const lit = (s) => JSON.stringify(String(s)).replace(/\u2028/g, '\\u2028').replace(/\u2029/g, '\\u2029');
const short = (x) => String(Number(x));

// ---- built-in calls ----
// unit: 'same' keeps the unit of the first argument, 'P' a price, 'N' a plain number.
// fixed: argument places that must hold the same value on every bar (lengths). remembers: the
// call looks back over earlier bars, so it cannot run on some bars only in column mode.
const TA = {
  'ta.sma': { args: ['source', 'length'], code: 'SMA', unit: 'same', fixed: [1], remembers: true },
  'ta.ema': { args: ['source', 'length'], code: 'EMA', unit: 'same', fixed: [1], remembers: true },
  'ta.rma': { args: ['source', 'length'], code: 'RMA', unit: 'same', fixed: [1], remembers: true },
  'ta.wma': { args: ['source', 'length'], code: 'WMA', unit: 'same', fixed: [1], remembers: true },
  'ta.stdev': { args: ['source', 'length', 'biased'], code: 'STDEV', unit: 'same', fixed: [1, 2], remembers: true },
  'ta.rsi': { args: ['source', 'length'], code: 'RSI', unit: 'N', fixed: [1], remembers: true },
  'ta.highest': { args: ['source', 'length'], code: 'HIGHEST', unit: 'same', fixed: [1], remembers: true, oneArg: 'H' },
  'ta.lowest': { args: ['source', 'length'], code: 'LOWEST', unit: 'same', fixed: [1], remembers: true, oneArg: 'L' },
  'ta.atr': { args: ['length'], code: 'ATR', unit: 'P', fixed: [0], remembers: true },
  'ta.change': { args: ['source', 'length'], code: 'R.change', unit: 'same', remembers: true, history: true },
  'ta.mom': { args: ['source', 'length'], code: 'R.mom', unit: 'same', remembers: true, history: true },
  'ta.crossover': { args: ['source1', 'source2'], code: 'R.crossover', unit: 'N', remembers: true },
  'ta.crossunder': { args: ['source1', 'source2'], code: 'R.crossunder', unit: 'N', remembers: true },
  'ta.cross': { args: ['source1', 'source2'], code: 'R.cross', unit: 'N', remembers: true },
  'ta.barssince': { args: ['condition'], code: 'R.barssince', unit: 'N', remembers: true },
  'ta.valuewhen': { args: ['condition', 'source', 'occurrence'], code: 'R.valuewhen', unit: 'second', remembers: true },
  'ta.pivothigh': { args: ['source', 'leftbars', 'rightbars'], code: 'R.pivothigh', unit: 'same', fixed: [1, 2], remembers: true, oneArg: 'H' },
  'ta.pivotlow': { args: ['source', 'leftbars', 'rightbars'], code: 'R.pivotlow', unit: 'same', fixed: [1, 2], remembers: true, oneArg: 'L' },
  'ta.cum': { args: ['source'], code: 'CUM', unit: 'same', remembers: true },
  'ta.tr': { args: ['handle_na'], code: 'TR', unit: 'P', remembers: true },
  'ta.sar': { args: ['start', 'inc', 'max'], code: 'SAR', unit: 'P', remembers: true },
  'ta.hma': { args: ['source', 'length'], code: 'HMA', unit: 'same', fixed: [1], remembers: true },
  'ta.cci': { args: ['source', 'length'], code: 'CCI', unit: 'N', fixed: [1], remembers: true },
  'ta.roc': { args: ['source', 'length'], code: 'ROC', unit: 'N', fixed: [1], remembers: true },
  'ta.linreg': { args: ['source', 'length', 'offset'], code: 'LINREG', unit: 'same', fixed: [1, 2], remembers: true },
  'ta.percentrank': { args: ['source', 'length'], code: 'PERCENTRANK', unit: 'N', fixed: [1], remembers: true },
  'ta.correlation': { args: ['source1', 'source2', 'length'], code: 'CORREL', unit: 'N', fixed: [2], remembers: true },
  'math.sum': { args: ['source', 'length'], code: 'R.sum', unit: 'same', fixed: [1], remembers: true },
  'ta.sum': { args: ['source', 'length'], code: 'R.sum', unit: 'same', fixed: [1], remembers: true },
  'ta.vwma': { args: ['source', 'length'], code: 'VWMA', unit: 'same', fixed: [1], remembers: true, volume: true },
  'ta.mfi': { args: ['series', 'length'], code: 'MFI', unit: 'N', fixed: [1], remembers: true, volume: true },
  'ta.variance': { args: ['source', 'length', 'biased'], code: 'VARIANCE', unit: '?', fixed: [1], remembers: true },
  'ta.dev': { args: ['source', 'length'], code: 'DEV', unit: 'same', fixed: [1], remembers: true },
  'ta.median': { args: ['source', 'length'], code: 'MEDIAN', unit: 'same', fixed: [1], remembers: true },
  'ta.highestbars': { args: ['source', 'length'], code: 'HIGHESTBARS', unit: 'N', fixed: [1], remembers: true, oneArg: 'H' },
  'ta.lowestbars': { args: ['source', 'length'], code: 'LOWESTBARS', unit: 'N', fixed: [1], remembers: true, oneArg: 'L' },
  'ta.rising': { args: ['source', 'length'], code: 'RISING', unit: 'N', fixed: [1], remembers: true },
  'ta.falling': { args: ['source', 'length'], code: 'FALLING', unit: 'N', fixed: [1], remembers: true },
  'ta.stoch': { args: ['source', 'high', 'low', 'length'], code: 'STOCH', unit: 'N', fixed: [3], remembers: true },
  'ta.wpr': { args: ['length'], code: 'WPR', unit: 'N', fixed: [0], remembers: true },
  'ta.alma': { args: ['series', 'length', 'offset', 'sigma', 'floor'], code: 'ALMA', unit: 'same', fixed: [1, 2, 3, 4], remembers: true },
  'ta.vwap': { args: ['source'], code: 'VWAP', unit: 'same', remembers: true, volume: true },
  'math.abs': { args: ['number'], code: 'R.abs', unit: 'same' },
  'math.sqrt': { args: ['number'], code: 'R.sqrt', unit: 'N' },
  'math.log': { args: ['number'], code: 'R.log', unit: 'N' },
  'math.exp': { args: ['number'], code: 'R.exp', unit: 'N' },
  'math.pow': { args: ['base', 'exponent'], code: 'R.pow', unit: 'N' },
  'math.floor': { args: ['number'], code: 'R.floor', unit: 'same', curved: true },
  'math.ceil': { args: ['number'], code: 'R.ceil', unit: 'same', curved: true },
  'math.round': { args: ['number', 'precision'], code: 'R.round', unit: 'same', curved: true },
  'math.sign': { args: ['number'], code: 'R.sign', unit: 'N' },
  'math.max': { args: null, code: 'R.max', unit: 'same' },
  'math.min': { args: null, code: 'R.min', unit: 'same' },
  'math.avg': { args: null, code: 'R.avg', unit: 'same' },
  nz: { args: ['source', 'replacement'], code: 'R.nz', unit: 'same' },
  na: { args: ['x'], code: 'R.isna', unit: 'N' },
  fixnan: { args: ['source'], code: 'FIXNAN', unit: 'same', remembers: true },
  int: { args: ['x'], code: 'TRUNC', unit: 'same', int: true },
  float: { args: ['x'], code: '', unit: 'same' },
  bool: { args: ['x'], code: 'R.bool', unit: 'N' },
};
// Arguments checked as lengths where the module runs: an offset or a count of pivot bars is not one.
const LENGTH_ARGS = new Set(['length', 'fastlen', 'slowlen', 'siglen', 'diLength', 'adxSmoothing', 'atrPeriod']);
const TUPLES = {
  'ta.supertrend': { args: ['factor', 'atrPeriod'], code: 'SUPERTREND', units: ['P', 'N'], fixed: [1] },
  'ta.bb': { args: ['series', 'length', 'mult'], code: 'BB', units: ['same', 'same', 'same'], fixed: [1] },
  'ta.macd': { args: ['source', 'fastlen', 'slowlen', 'siglen'], code: 'MACD', units: ['same', 'same', 'same'], fixed: [1, 2, 3] },
  'ta.dmi': { args: ['diLength', 'adxSmoothing'], code: 'DMI', units: ['N', 'N', 'N'], fixed: [0, 1] },
  'ta.kc': { args: ['series', 'length', 'mult', 'useTrueRange'], code: 'KC', units: ['same', 'same', 'same'], fixed: [1, 2, 3] },
};
const V4 = ['sma', 'ema', 'rma', 'wma', 'stdev', 'rsi', 'highest', 'lowest', 'atr', 'change', 'mom', 'crossover', 'crossunder', 'cross',
  'barssince', 'valuewhen', 'pivothigh', 'pivotlow', 'cum', 'supertrend', 'bb', 'macd', 'sar', 'hma', 'cci', 'roc', 'linreg',
  'percentrank', 'correlation', 'sum', 'vwma', 'mfi', 'variance', 'dev', 'median', 'highestbars', 'lowestbars', 'rising', 'falling', 'stoch', 'wpr',
  'alma', 'vwap', 'dmi', 'kc'];
const V4_MATH = ['abs', 'sqrt', 'log', 'exp', 'pow', 'floor', 'ceil', 'round', 'sign', 'max', 'min', 'avg'];
const COSMETIC = new Set(['plotcandle', 'plotbar', 'bgcolor', 'barcolor', 'fill', 'alertcondition', 'alert']);

// ---- price units ----
// Every piece of column code gets a unit from what it is made of: P a price in points, P^k a price
// to the power k, F a free written number (a price or not, as what it meets decides), Z zero or
// missing, N a plain number, A an argument of the script's own function while its body is read,
// S a text or a list, L the logarithm of a price, ? not known. A written number that meets a price
// is put in points; what cannot be decided soundly is refused.
function meetUnits(a, b) {
  if (a === b) return a;
  if (a === 'Z') return b;
  if (b === 'Z') return a;
  if ((a === 'N' && b === 'F') || (a === 'F' && b === 'N')) return 'N';
  if ((a === 'A' && b === 'F') || (a === 'F' && b === 'A')) return 'A';
  return '?';
}

export const READINGS = 8;
export const UNIT_SENTENCES = {
  mixed: 'multiplies, roots or inverts a price and then adds the answer to a price or a written number, or compares the two, which this cannot translate',
  inside: 'adds a written number to a price handed to {name}(), or compares the two, which this cannot translate',
  curved: 'rounds a price handed to {name}(), or takes its log, which this cannot translate',
  chain: 'reads names before they are written, one through another, in a chain too long to work out, which this cannot translate',
};
const U = UNIT_SENTENCES;
const round6 = (x) => Math.round(x * 1e6) / 1e6;
const powerOf = (u) => (u === 'P' ? 1 : typeof u === 'string' && u.startsWith('P^') ? Number(u.slice(2)) : null);
const power = (k) => { const r = round6(k); return r === 0 ? 'N' : r === 1 ? 'P' : 'P^' + r; };
const free = (u) => u === 'F' || u === 'Z';
const plainU = (u) => u === 'F' || u === 'Z' || u === 'N';
// The bar columns a converted module reads by name; all but the volume are prices.
const COLUMN_NAMES = ['C', 'O', 'H', 'L', 'V', 'HL2', 'HLC3', 'OHLC4', 'HLCC4'];
const PRICE_SERIES = new Set(COLUMN_NAMES.filter((n) => n !== 'V'));
const MEET = new Set(['R.add', 'R.sub', 'R.max', 'R.min', 'R.avg', 'AVG', 'R.nz', 'NZ']);
const COMPARE = new Set(['R.gt', 'R.lt', 'R.ge', 'R.le', 'R.eq', 'R.ne', 'R.crossover', 'R.crossunder', 'R.cross']);
const SAME_UNIT = new Set(['SMA', 'EMA', 'WMA', 'RMA', 'HMA', 'ALMA', 'VWMA', 'LINREG', 'MEDIAN', 'HIGHEST', 'LOWEST', 'R.sum', 'CUM',
  'R.change', 'R.mom', 'DEV', 'STDEV', 'VWAP', 'R.pivothigh', 'R.pivotlow', 'R.prev', 'R.spread', 'R.shift', 'R.neg', 'R.abs', 'SAME', 'FIXNAN', 'R.len']);
const LOG_PLAIN = new Set(['R.change', 'R.mom', 'DEV', 'STDEV']);
const LOG_UNKNOWN = new Set(['R.sum', 'CUM', 'R.neg', 'R.abs']);
const FIXED_UNIT = {
  ATR: 'P', TR: 'P', SAR: 'P',
  RSI: 'N', CCI: 'N', MFI: 'N', STOCH: 'N', WPR: 'N', ROC: 'N', PERCENTRANK: 'N', CORREL: 'N', 'R.barssince': 'N', HIGHESTBARS: 'N',
  LOWESTBARS: 'N', RISING: 'N', FALLING: 'N', 'R.isna': 'N', ISNA: 'N', 'R.bool': 'N', BOOL: 'N', 'R.and': 'N', 'R.or': 'N', 'R.not': 'N',
  'R.andThen': 'N', 'R.orElse': 'N', 'R.sign': 'N', OBV: 'N',
};
const ROUNDING = new Set(['R.round', 'R.floor', 'R.ceil', 'TRUNC', 'R.trunc']);
const CURVED = new Set([...ROUNDING, 'R.sqrt', 'R.log', 'R.exp', 'R.pow', 'VARIANCE', 'R.mod']);

const N_ = (v) => ({ lit: String(v) });
const nameT = (n) => ({ name: n });
const callT = (c, ...args) => ({ call: c, args });
const pointsT = (t) => callT('R.points', t, nameT('PX'));
const outOfPoints = (t) => callT('R.div', t, nameT('PX'));
const inPowerT = (t, k) => (k === 1 ? pointsT(t) : callT('R.mul', t, callT('R.pow', nameT('PX'), N_(round6(k)))));

// The values a divisor can take, worked out through settings, names written once with a number,
// ?: and arithmetic; null when one of them cannot be known.
function valuesOf(t, how, depth = 0) {
  if (depth > 40) return null;
  if (t.lit !== undefined) { const v = Number(t.lit); return Number.isFinite(v) ? [v] : null; }
  if (t.name !== undefined) {
    if (t.name.startsWith('p.')) { const p = how.rd.paramKeys.get(t.name.slice(2)); return p ? [p.value] : null; }
    if (t.name.startsWith('_')) { const own = how.rd.names.get(t.name.slice(1)); return own && typeof own.number === 'number' ? [own.number] : null; }
    return null;
  }
  if (!t.call) return null;
  const sub = (k) => valuesOf(t.args[k], how, depth + 1);
  if (t.call === 'R.iff' || t.call === 'R.cond') {
    const a = sub(1), b = sub(2);
    return a && b ? [...new Set([...a, ...b])].slice(0, 64) : null;
  }
  if (t.call === 'R.neg') { const a = sub(0); return a && a.map((v) => -v); }
  const ops = { 'R.add': (a, b) => a + b, 'R.sub': (a, b) => a - b, 'R.mul': (a, b) => a * b, 'R.div': (a, b) => (b === 0 ? NaN : a / b) };
  if (ops[t.call] && t.args.length === 2) {
    const a = sub(0), b = sub(1);
    if (!a || !b || a.length * b.length > 64) return null;
    const out = [];
    for (const x of a) for (const y of b) out.push(ops[t.call](x, y));
    return out.every(Number.isFinite) ? out : null;
  }
  return null;
}

// how: {rd, mode: 'fit' | 'check', want, fn (the function being fitted, its parameters A),
// bound (checking: parameter -> unit), pricey, plainly (checking: parameters that met a price,
// parameters used as plain numbers), fname (the function's Pine name)}
function measure(t, how) {
  const give = (key, values) => how.rd.give(key, values);
  const checking = how.mode === 'check';
  const leaf = (u, extra) => ({ t, u, ...extra });
  if (t.lit !== undefined) {
    if (t.lit.startsWith('"')) return leaf('S');
    return leaf(Number(t.lit) === 0 ? 'Z' : 'F');
  }
  if (t.list) {
    const items = t.list.map((x) => measure(x, how));
    return { t: { list: items.map((x) => x.t) }, u: 'S', units: items.map((x) => x.u) };
  }
  if (t.name !== undefined) {
    const n = t.name;
    if (n === 'null' || n === 'undefined') return leaf('Z');
    if (PRICE_SERIES.has(n)) return leaf('P');
    if (n === 'V') return leaf('N');
    if (n.startsWith('p.') || n === 'bars.length') return leaf('F');
    if (/^cond_/.test(n)) return leaf('N');
    if (/^REQ_/.test(n)) return leaf(how.rd.requestUnits.get(n) || '?');
    if (n.startsWith('_')) {
      if (checking && how.bound.has(n)) {
        const u = how.bound.get(n);
        return u === 'F' ? leaf('F', { trace: how.params.indexOf(n) }) : leaf(u);
      }
      if (checking && how.locals.has(n)) return leaf(how.locals.get(n));
      if (how.fn && how.fn.params.includes(n)) return leaf('A');
      if (how.fn && how.fn.locals.has(n)) return leaf(how.fn.locals.get(n).unit || '?');
      const own = how.rd.lookup(n.slice(1));
      if (own && own.counter) return leaf('F');
      let u = own && own.unit ? own.unit : '?';
      if (u === 'Z' && how.rd.seed.has(n)) u = how.rd.seed.get(n);
      return leaf(u);
    }
    return leaf('?');
  }
  const c = t.call;
  if (c === 'R.points') return leaf('P');
  if (/^_/.test(c) && how.rd.fnUnits.has(c)) return ownCall(t, how);
  const args = t.args.map((x) => measure(x, how));
  const rebuilt = (list) => ({ call: c, args: list.map((x) => x.t) });
  if (MEET.has(c) || COMPARE.has(c) || c === 'R.iff' || c === 'R.cond') {
    const sides = c === 'R.iff' || c === 'R.cond' ? [1, 2] : args.map((_, k) => k);
    const met = meet(sides.map((k) => args[k]).filter(Boolean), how, c);
    const out = args.slice();
    sides.forEach((k, j) => { if (out[k]) out[k] = met.items[j]; });
    return { t: rebuilt(out), u: COMPARE.has(c) ? 'N' : met.u, pad: met.pad };
  }
  if (c === 'R.mul' || c === 'R.div') return product(c, args, how);
  if (SAME_UNIT.has(c) || c === 'R.valuewhen') {
    const src = c === 'R.valuewhen' ? args[1] : args[0];
    let u = src ? src.u : '?';
    if (u === 'L') u = LOG_PLAIN.has(c) ? 'N' : LOG_UNKNOWN.has(c) ? '?' : 'L';
    // short forms of the windows read the bar series themselves
    return { t: rebuilt(args), u, trace: src && src.trace, pad: c === 'R.neg' ? args[0].pad : undefined };
  }
  if (Object.prototype.hasOwnProperty.call(FIXED_UNIT, c)) return { t: rebuilt(args), u: FIXED_UNIT[c] };
  if (CURVED.has(c)) return curved(c, args, how);
  return { t: rebuilt(args), u: '?' };

  function product(op, [a, b], how) {
    const out = { t: { call: op, args: [a.t, b.t] }, u: '?' };
    if (!a || !b) return out;
    if (checking) {
      const ta = a.trace !== undefined, tb = b.trace !== undefined;
      const plainly = (x) => how.plainly.add(x.trace);
      if (op === 'R.mul') {
        if (ta && (powerOf(b.u) !== null || tb)) plainly(a);
        if (tb && (powerOf(a.u) !== null || ta)) plainly(b);
        if (ta && !tb && powerOf(b.u) === null && b.u !== 'A') out.trace = a.trace;
        else if (tb && !ta && powerOf(a.u) === null && a.u !== 'A') out.trace = b.trace;
      } else {
        if (tb) plainly(b);
        if (ta && (powerOf(b.u) !== null || tb)) plainly(a);
        if (ta && !tb && powerOf(b.u) === null && b.u !== 'A') out.trace = a.trace;
      }
    }
    const pa = powerOf(a.u), pb = powerOf(b.u);
    if (op === 'R.div' && pa === 1 && b.u === 'F' && how.want !== 'T') {
      const vals = valuesOf(b.t, how);
      if (vals && vals.some((v) => v !== 0 && Math.abs(v) < 0.1 && !Number.isInteger(v))) give(S.smallDivisor);
    }
    if ((pa !== null || pb !== null) && (pa !== null || plainU(a.u)) && (pb !== null || plainU(b.u)) && !(op === 'R.div' && a.u === 'Z')) {
      const k = op === 'R.mul' ? (pa || 0) + (pb || 0) : (pa || 0) - (pb || 0);
      out.u = power(k);
      return out;
    }
    if ((a.u === 'A' && plainU(b.u)) || (op === 'R.mul' && plainU(a.u) && b.u === 'A')) { out.u = 'A'; return out; }
    if (plainU(a.u) && plainU(b.u)) {
      out.u = a.u === 'N' || b.u === 'N' ? 'N' : a.u === 'Z' && b.u === 'Z' ? 'Z' : 'F';
      if (!checking && op === 'R.mul' && out.u === 'N' && (a.u === 'F' || b.u === 'F') && !(a.u === 'F' && b.u === 'F')) out.pad = a.u === 'F' ? 0 : 1;
      return out;
    }
    return out;
  }

  function curved(fn, args, how) {
    const a = args[0];
    const rest = args.slice(1).map((x) => x.t);
    const out = (t, u) => ({ t, u });
    if (!a) return out({ call: fn, args: [] }, '?');
    const k = powerOf(a.u);
    if (a.u === 'P' && (ROUNDING.has(fn) || fn === 'R.log' || fn === 'R.exp' || fn === 'R.mod')) {
      if (checking) give(U.curved, { name: how.fname });
      if (fn === 'R.mod') {
        const d = args[1];
        if (d && d.u === 'P') return out({ call: fn, args: [a.t, d.t] }, 'P');
        if (d && d.u === 'F') return out({ call: fn, args: [a.t, pointsT(d.t)] }, 'P');
        return out({ call: fn, args: [a.t, ...rest] }, '?');
      }
      const plainPrice = outOfPoints(a.t);
      if (fn === 'R.log') return out({ call: fn, args: [plainPrice, ...rest] }, 'L');
      if (fn === 'R.exp') return out({ call: fn, args: [plainPrice, ...rest] }, 'N');
      return out(pointsT({ call: fn, args: [plainPrice, ...rest] }), 'P');
    }
    if (a.u === 'L') {
      if (fn === 'R.exp') return out(pointsT({ call: fn, args: [a.t, ...rest] }), 'P');
      return out({ call: fn, args: [a.t, ...rest] }, '?');
    }
    if (k !== null) {
      if (fn === 'R.sqrt') return out({ call: fn, args: [a.t, ...rest] }, power(k / 2));
      if (fn === 'VARIANCE') return out({ call: fn, args: [a.t, ...rest] }, power(2 * k));
      if (fn === 'R.pow' && args[1] && free(args[1].u)) {
        const vals = valuesOf(args[1].t, how);
        if (vals && vals.length === 1) return out({ call: fn, args: [a.t, ...rest] }, power(k * vals[0]));
      }
      return out({ call: fn, args: [a.t, ...rest] }, '?');
    }
    return out({ call: fn, args: [a.t, ...rest] }, a.u);
  }
}

// Where several values meet: a sum, a comparison, the two sides of a choice.
function meet(items, how, op) {
  const checking = how.mode === 'check';
  const give = (key, values) => how.rd.give(key, values);
  const us = items.map((x) => x.u);
  if (us.includes('L')) {
    // the logarithm of a price: a ratio once two of them are taken apart
    let u;
    if (COMPARE.has(op)) u = 'N';
    else if (op === 'R.sub' && us.length === 2 && us[0] === 'L') u = us[1] === 'L' ? 'N' : free(us[1]) ? 'L' : '?';
    else if (op === 'R.add' && us.length === 2 && us.every((v) => v === 'L' || free(v)) && us.includes('L') && !us.every((v) => v === 'L')) u = 'L';
    else u = us.every((v) => v === 'L' || v === 'Z') ? 'L' : '?';
    return { items, u };
  }
  const powers = new Set(us.map(powerOf).filter((k) => k !== null));
  if (powers.size > 1) give(U.mixed);
  const [k] = [...powers];
  if (powers.size === 1 && k !== 1) {
    if (!us.every((u) => powerOf(u) === k || free(u))) return { items, u: '?' };
    if (checking && us.some((u) => u === 'F')) give(U.mixed);
    return { items: items.map((x) => (x.u === 'F' ? { ...x, t: inPowerT(x.t, k), u: power(k) } : x)), u: power(k) };
  }
  if (powers.size === 1) {
    const ok = items.every((x) => x.u === 'P' || free(x.u) || (!checking && x.pad !== undefined));
    if (!ok) return { items, u: '?' };
    const fitted = items.map((x) => {
      if (x.u === 'F') {
        if (!checking) return { ...x, t: pointsT(x.t), u: 'P' };
        if (x.trace === undefined) give(U.inside, { name: how.fname });
        how.pricey.add(x.trace);
        return x;
      }
      if (x.u === 'N' && x.pad !== undefined) return { ...x, t: padded(x.t), u: 'P' };
      return x;
    });
    return { items: fitted, u: 'P' };
  }
  if (checking && us.includes('N')) for (const x of items) if (x.trace !== undefined) how.plainly.add(x.trace);
  let u;
  if (us.includes('?')) u = '?';
  else if (us.includes('A')) u = us.every((v) => v === 'A' || free(v)) ? 'A' : '?';
  else if (us.includes('S')) u = us.every((v) => v === 'S' || v === 'Z') ? 'S' : '?';
  else if (us.includes('N')) u = 'N';
  else if (us.includes('F')) u = 'F';
  else u = 'Z';
  const out = { items, u };
  if (u === 'F') { const tr = items.find((x) => x.trace !== undefined); if (tr) out.trace = tr.trace; }
  return out;
}
// The written factor of a plain number times a written number, put in points.
function padded(t) {
  if (t.call === 'R.neg') return { call: 'R.neg', args: [padded(t.args[0])] };
  if (t.call !== 'R.mul') return t;
  const [a, b] = t.args;
  const isFree = (x) => x.lit !== undefined || (x.name && x.name.startsWith('p.'));
  return isFree(b) ? { call: 'R.mul', args: [a, pointsT(b)] } : isFree(a) ? { call: 'R.mul', args: [pointsT(a), b] } : t;
}

// One call of the script's own function, measured through the units of its arguments.
function ownCall(t, how) {
  const args = t.args.map((x) => measure(x, how));
  const res = callUnits(how.rd, t.call, args.map((a) => a.u));
  const out = args.map((a, k) => {
    if (a.u === 'F' && res.pricey.has(k)) {
      if (how.mode === 'check') {
        if (a.trace === undefined) how.rd.give(U.inside, { name: how.fname });
        how.pricey.add(a.trace);
        return a;
      }
      return { ...a, t: pointsT(a.t), u: 'P' };
    }
    if (a.u === 'F' && res.plainly.has(k) && how.mode === 'check' && a.trace !== undefined) how.plainly.add(a.trace);
    return a;
  });
  return { t: { call: t.call, args: out.map((a) => a.t) }, u: Array.isArray(res.answer) ? '?' : res.answer, units: Array.isArray(res.answer) ? res.answer : undefined };
}

// The units of one call of a script function, by the units of its arguments: its answer, the
// parameters that met a price and those used as plain numbers. Remembered per list of units.
function callUnits(rd, name, units) {
  const fn = rd.fnUnits.get(name);
  const key = units.join(',');
  if (fn.memo.has(key)) return fn.memo.get(key);
  const how = { rd, mode: 'check', bound: new Map(), locals: new Map(), params: fn.params, pricey: new Set(), plainly: new Set(), fname: name.slice(1) };
  fn.params.forEach((p, k) => how.bound.set(p, units[k] || 'Z'));
  for (const b of fn.body) {
    const m = measure(readBack(b.value, b.line), how);
    how.locals.set(b.name, how.locals.has(b.name) ? meetUnits(how.locals.get(b.name), m.u) : m.u);
  }
  const a = measure(readBack(fn.answer, fn.line), how);
  for (const k of how.pricey) if (how.plainly.has(k)) rd.give(U.inside, { name: name.slice(1) });
  const res = { answer: a.units || a.u, pricey: how.pricey, plainly: how.plainly };
  fn.memo.set(key, res);
  return res;
}

// Fits one value: the column code with its written numbers put in points where they meet a price,
// and its unit. want: 'P' a price (a free answer is put in points), 'T' a count of ticks.
function fitPrices(code, rd, want, fn) {
  let tree;
  try { tree = readBack(code, rd.line); } catch (err) { if (err instanceof Give) return { code, unit: '?' }; throw err; }
  const m = measure(tree, { rd, mode: 'fit', want, fn, fname: '' });
  let t = m.t, u = m.u;
  if (want === 'P' && u === 'F') { t = pointsT(t); u = 'P'; }
  if (want === 'T' && u === 'P') { t = outOfPoints(t); u = 'N'; }
  const text = textOf(t);
  return { code: text, unit: u, units: m.units };
}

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
    this.fn = null; // the function being read: {params: Map, locals: Map}
    this.pending = null;
    this.history = new Set();
    this.records = []; this.hoisted = []; this.requests = 0; this.requestDepth = new Map();
    this.groups = []; this.groupAt = 0; this.groupInLoop = false;
    this.lazy = false;
    this.assignedLater = new Set();
    this.seed = new Map(); this.writes = new Map(); this.requestUnits = new Map(); this.fnUnits = new Map();
    this.drawn = [];
  }
  fit(code, want, fn) { return fitPrices(code, this, want, fn); }
  wrote(name, unit) { if (!this.writes.has(name)) this.writes.set(name, []); this.writes.get(name).push(unit); }
  give(key, values) { throw new Give(key, values, this.line); }
  drop(name) { if (!this.dropped.includes(name)) this.dropped.push(name); }
  ignore(name) { if (!this.ignored.includes(name)) this.ignored.push(name); }
  emit(code) { this.out.push('  '.repeat(this.loops.length + 2) + code); }
  // Each line's record for the walk, nested in the loop it stands in; `run` is the guard it runs
  // under when that guard is not constant.
  rec(r) {
    r.line = this.line;
    if (r.run === undefined && this.guarded()) r.run = this.guard();
    if (r.kind === 'var' && this.loops.length) r.inLoop = true;
    (this.loops.length ? this.loops[this.loops.length - 1].body : this.records).push(r);
  }
  guard() {
    if (!this.guards.length) return '1';
    return this.guards.map((g) => g.cond).reduce((a, b) => `R.and(${a}, ${b})`);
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

class Parser {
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
      e = { code: `${lazy ? 'R.cond' : 'R.iff'}(${c.code}, ${a.code}, ${b.code})`, unit: meetUnits(a.unit, b.unit), int: a.int && b.int,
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
    return { code: `${fn}(${a.code}, ${b.code})`, unit: 'N', int: false, constant: a.constant && b.constant, remembers: a.remembers || b.remembers };
  }
  compare(fn, a, b) {
    return { code: `${fn}(${a.code}, ${b.code})`, unit: 'N', int: false, constant: a.constant && b.constant, remembers: a.remembers || b.remembers };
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
      return { code: `${op === '+' ? 'R.add' : 'R.sub'}(${a.code}, ${b.code})`, unit, int: a.int && b.int,
        constant: a.constant && b.constant, remembers: a.remembers || b.remembers, value: fold(op, a.value, b.value) };
    });
  }
  product() {
    return this.binary(() => this.prefix(), ['*', '/', '%'], (op, a, b) => {
      const rem = a.remembers || b.remembers, constant = a.constant && b.constant, value = fold(op, a.value, b.value);
      if (op === '*') {
        const unit = a.unit === 'P' && b.unit === 'P' ? '?' : a.unit === 'P' || b.unit === 'P' ? 'P' : a.unit === 'F' && b.unit === 'F' ? 'F' : meetUnits(a.unit, b.unit);
        return { code: `R.mul(${a.code}, ${b.code})`, unit, int: a.int && b.int, constant, remembers: rem, value };
      }
      if (op === '%') {
        return { code: `R.mod(${a.code}, ${b.code})`, unit: a.unit === 'P' ? 'P' : meetUnits(a.unit, b.unit), int: a.int && b.int, constant, remembers: rem, value };
      }
      const unit = a.unit === 'P' && b.unit === 'P' ? 'N' : a.unit === 'P' ? 'P' : b.unit === 'P' ? '?' : a.unit === 'F' && b.unit === 'F' ? 'F' : meetUnits(a.unit, b.unit);
      const whole = a.int && b.int && this.rd.version < 6;
      const code = `R.div(${a.code}, ${b.code})`;
      return { code: whole ? `TRUNC(${code})` : code, unit, int: whole, constant, remembers: rem,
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
      if (tok.value === '-') return { ...x, code: `R.neg(${x.code})`, value: typeof x.value === 'number' ? -x.value : undefined };
      return { code: `R.not(${x.code})`, unit: 'N', int: false, constant: x.constant, remembers: x.remembers, reads: x.reads };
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
      for (const name of x.reads || []) this.rd.history.add(name);
      x = { ...x, code: `R.prev(${x.code}, ${n.code}, bars.length)`, constant: false, remembers: true, value: undefined, history: true };
    }
    this.depth -= held;
    return x;
  }
  primary() {
    const tok = this.next(), rd = this.rd;
    if (tok.kind === 'num') {
      if (!Number.isFinite(tok.value)) this.nearFail(tok);
      const z = tok.value === 0;
      return { code: short(tok.value), unit: z ? 'Z' : 'F', int: /^\d+$/.test(tok.raw), constant: true, value: tok.value };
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
      return { code: `[${items.map((e) => e.code).join(', ')}]`, unit: 'S', constant: items.every((e) => e.constant), items };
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
      return { code: '_' + name, unit: own.unit, int: own.int, constant: !!own.constant, remembers: !!own.remembers, reads: [name],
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
    if (name === 'ta.tr' || (name === 'tr' && rd.version < 5)) return { code: 'TR(0)', unit: 'P', constant: false, remembers: true };
    if (name === 'ta.obv' || (name === 'obv' && rd.version < 5)) { rd.volume = true; return { code: 'OBV()', unit: 'N', constant: false, remembers: true }; }
    if (name === 'ta.vwap' || (name === 'vwap' && rd.version < 5)) { rd.volume = true; return { code: 'VWAP(HLC3)', unit: 'P', constant: false, remembers: true }; }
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
    if (rd.version < 5 && V4.includes(name)) name = 'ta.' + name;
    if (rd.version < 5 && V4_MATH.includes(name)) name = 'math.' + name;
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
    if (name === 'request.security' || (rd.version < 5 && name === 'security')) return this.security();
    if (name === 'plot' || name === 'hline') { rd.drawCall(name, this.args()); return { code: 'null', unit: 'Z', constant: true }; }
    if (name === 'iff' && rd.version < 5) {
      const { pos } = this.args();
      return { code: `R.iff(${pos[0].code}, ${pos[1].code}, ${pos[2].code})`, unit: meetUnits(pos[1].unit, pos[2].unit), constant: false, remembers: pos.some((e) => e.remembers) };
    }
    const own = rd.fns.get(name);
    if (own) return this.ownCall(name, own, this.args());
    if (TUPLES[name]) rd.give(S.tupleValue, { name, shape: TUPLES[name].units.length === 2 ? '[a, b]' : '[a, b, c]' });
    const def = TA[name];
    if (!def) rd.give(S.call, { name });
    const { pos, named } = this.args();
    const list = def.args ? placed(rd, name, def.args, pos, named, def.oneArg) : pos;
    for (const k of def.fixed || []) {
      const a = list[k];
      if (a && !a.constant) rd.give(S.varying, { name, arg: def.args[k] });
      if (a && LENGTH_ARGS.has(def.args[k])) badLength(rd, name, def.args[k], a);
    }
    if (def.volume) rd.volume = true;
    if (def.history) for (const a of list) for (const n of a && a.reads || []) rd.history.add(n);
    const codes = list.map((a) => (a ? a.code : 'undefined'));
    if (def.fixed) for (const k of def.fixed) if (codes[k] !== undefined && LENGTH_ARGS.has(def.args[k])) codes[k] = `R.len(${codes[k]}, LENS)`;
    const unit = def.unit === 'same' ? (list[0] ? (list.some((a) => a && a.unit === 'P') ? 'P' : list[0].unit) : '?')
      : def.unit === 'second' ? (list[1] ? list[1].unit : '?') : def.unit;
    const code = def.code ? `${def.code}(${codes.join(', ')})` : codes[0];
    return { code, unit, int: !!def.int || (name === 'float' ? false : undefined), constant: !def.remembers && list.every((a) => !a || a.constant),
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
    const codes = given.map((g, k) => {
      if (g) return g.code;
      if (fn.params[k].def === undefined) rd.give(S.fnMissing, { name, arg: fn.params[k].name });
      return fn.params[k].def;
    });
    const unit = fn.unit === 'arg0' ? (given[0] ? given[0].unit : '?') : fn.unit;
    return { code: `_${name}(${codes.join(', ')})`, unit, constant: false, remembers: fn.remembers || given.some((g) => g && g.remembers), list: fn.list,
      reads: given.flatMap((g) => (g && g.reads) || []), history: given.some((g) => g && g.history) };
  }

  input(name, { pos, named }) {
    const rd = this.rd;
    let kind = name;
    if (name === 'input' && named.type && named.type.text) kind = named.type.text === 'input.integer' ? 'input.int' : named.type.text;
    const dflt = named.defval || pos[0];
    if (kind === 'input' && dflt && dflt.bool) kind = 'input.bool';
    if (kind === 'input' && dflt && dflt.unit === 'S') kind = 'input.string';
    if (kind === 'input.source' || (kind === 'input' && dflt && SERIES_CODES.has(dflt.code))) {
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
    const at = rd.out.length;
    const e = this.expr();
    rd.inSecurity = was;
    if (rd.fn) for (const n of e.reads || []) if (rd.fn.locals.has(n) || rd.fn.params.has(n)) rd.give(S.rebuild, { name: n });
    const f = rd.fit(e.code);
    // After the expression: gaps, lookahead and ignore_invalid_symbol by place or by name. Gaps
    // are refused, since the block carries a value across its period rather than giving na.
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
      const off = v.code === '0' || v.code === 'null' || v.text === 'barmerge.' + arg + '_off';
      if (arg === 'lookahead' && !off) rd.give(S.lookahead);
      if (arg === 'gaps' && !off) rd.give(S.arg, { name: 'request.security', arg: 'gaps' });
    }
    this.expect(')');
    // Blocks nested in the expression belong inside this one, over its bars; their lines are
    // blanked rather than cut so the places recorded in the output stay where they are.
    const inner = [];
    for (let k = at; k < rd.out.length; k++) {
      const l = rd.out[k].trim();
      if (!l) continue;
      inner.push(l);
      rd.out[k] = '';
      const h = rd.hoisted.indexOf(l);
      if (h >= 0) rd.hoisted.splice(h, 1);
    }
    const lines = [...rebuilt(rd, [f.code, ...inner]), ...inner];
    const text = [...lines, f.code].join('\n');
    const depth = 1 + Math.max(0, ...(text.match(/\bREQ_\d+\b/g) || []).map((r) => rd.requestDepth.get(r) || 0));
    if (depth > MAX_HIGHER) rd.give(S.nested, { n: MAX_HIGHER });
    const req = 'REQ_' + ++rd.requests;
    rd.requestUnits.set(req, f.unit);
    rd.requestDepth.set(req, depth);
    const block = `const ${req} = R.higher(bars, ${tfe.code}, (bars) => { ${BLOCK_PREAMBLE} ${columnsFor(text)} ${lines.join(' ')} return ${f.code}; });`;
    rd.emit(block);
    rd.hoisted.push(block);
    return { code: req, unit: f.unit, constant: false, remembers: true };
  }
}
const SERIES_CODES = new Set(Object.values(SERIES));

// The lines a request block works out again over its own bars: every finished group that defines
// a name the code reads, then the groups defining what those read, in the order written. A group
// inside a loop cannot be copied alone, and a script name no group defines has nothing to copy.
const IDENT = /(?<![\w$.])[A-Za-z_$][\w$]*/g;
const DEFINED = /(?:^|[;{]\s*)(?:(?:let|const)\s+)?([A-Za-z_$][\w$]*)\s*=(?!=)/g;
function groupNames(g) {
  if (!g.defines) {
    const text = g.lines.join('\n');
    g.reads = new Set(text.match(IDENT) || []);
    g.defines = new Set();
    for (const l of g.lines) for (const m of l.trim().matchAll(DEFINED)) g.defines.add(m[1]);
    for (const l of g.lines) for (const m of l.matchAll(/\b(?:let|const)\s+([A-Za-z_$][\w$]*)/g)) g.defines.add(m[1]);
  }
  return g;
}
function rebuilt(rd, texts) {
  const groups = rd.groups.map(groupNames);
  const taken = new Set(), seen = new Set();
  const queue = texts.flatMap((t) => t.match(IDENT) || []);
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
  return [...taken].sort((a, b) => a - b).flatMap((k) => groups[k].lines.map((l) => l.trim()).filter((l) => l));
}

// A number worked out from numbers written in the script alone, not from a setting, whose value
// the person may change; inside a function only from numbers written there.
function written(e) {
  return !!e && e.constant && typeof e.value === 'number' && Number.isFinite(e.value) && !/\bp\./.test(e.code);
}
function badLength(rd, name, arg, e) {
  if (!written(e) || (e.reads || []).some((n) => rd.fn || !(rd.names.get(n) || {}).plain)) return;
  if (!Number.isInteger(e.value) || e.value < 1) rd.give(S.length, { name, arg, value: short(e.value) });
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
// argument not given. With `short`, a call that leaves out its source and gives fewer arguments
// than it has names reads them one place to the right, the source being the bar series `short`.
function placed(rd, name, names, pos, named, short) {
  const keys = Object.keys(named);
  const shifted = short && !('source' in named) && pos.length + keys.length < names.length;
  const at = shifted ? names.slice(1) : names;
  if (pos.length > at.length) rd.give(S.fnMore, { name });
  const out = Array.from(pos);
  for (const key of keys) {
    const k = at.indexOf(key);
    if (k < 0 || out[k]) rd.give(S.arg, { name, arg: key });
    out[k] = named[key];
  }
  const list = Array.from(out);
  if (shifted) list.unshift({ code: short, unit: 'P', constant: false });
  return list;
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
    const f = this.fit(price.code);
    const colour = named.color && named.color.text ? named.color.text : '#3a4356';
    const value = this.output(f.code);
    this.drawn.push({ at: this.lastOut, unit: f.unit, plain: `const ${value} = ${f.code};`, points: `const ${value} = R.points(${f.code}, PX);` });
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
  for (const k of ['trackprice', 'histbase', 'show_last']) if (named[k] && named[k].code !== '0' && named[k].code !== '""') this.drop(k);
  const colourArg = get(2, 'color');
  const colour = colourArg ? (colourArg.text ?? this.output(colourArg.code)) : '#f0b429';
  const width = get(3, 'linewidth');
  const offset = get(7, 'offset');
  const f = this.fit(series.code);
  const shaped = (code) => `R.spread(${offset ? `R.shift(${code}, ${offset.code})` : code}, bars.length)`;
  const values = this.output(shaped(f.code));
  this.drawn.push({ at: this.lastOut, unit: f.unit, plain: `const ${values} = ${shaped(f.code)};`, points: `const ${values} = ${shaped(`R.points(${f.code}, PX)`)};` });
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
  const sc = this.fit(series.code).code;
  let cond = this.guard() === '1' ? sc : `R.and(${this.guard()}, ${sc})`;
  if (offset) cond = `R.shift(${cond}, ${offset.code})`;
  const c = this.output(`R.spread(${cond}, bars.length)`);
  // a mark at the value itself reads neither the highs nor the lows
  const around = where === 'location.absolute' ? 'null, null' : 'H, L';
  this.dots.push({ values: `R.marks(${c}, ${around}, ${lit(where)}, ${c})`, colour });
};

// A value that leaves the script is computed at its own line, so a later := does not change it.
Reader.prototype.output = function (code) {
  const name = 'out_' + ++this.outputs;
  const idx = this.out.length;
  this.emit(`const ${name} = ${code};`);
  const record = { kind: 'out', name, value: code };
  this.rec(record);
  this.lastOut = { idx, record, indent: this.out[idx].length - this.out[idx].trimStart().length };
  return name;
};

function sideOf(e) {
  if (!e) return 1;
  if (e.side) return e.side;
  if (e.code === '0') return -1;
  if (e.code === '1' && e.bool) return 1;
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
  if (a.immediately && a.immediately.code !== '0') this.give(S.arg, { name, arg: 'immediately' });
  const g = this.guard();
  const whenCode = a.when ? this.fit(a.when.code).code : null;
  const when = a.when ? (g === '1' ? whenCode : `R.and(${g}, ${whenCode})`) : g;
  const whenOut = when === '1' ? '1' : this.output(when);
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
    if (a.qty) { rule.qty = this.output(this.fit(a.qty.code).code); this.ignore('qty'); }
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
      const f = this.fit(e.code, 'P');
      if (f.unit === 'P' || f.unit === 'Z') return this.output(f.code);
      this.give(S.unit, { name, arg: key });
    };
    const ticks = (key, e) => {
      if (!e) return;
      const f = this.fit(e.code, 'T');
      if (f.unit === 'F' || f.unit === 'Z' || f.unit === 'N') return this.output(f.code);
      this.give(S.unit, { name, arg: key });
    };
    if (a.trail_points || a.trail_offset) {
      const tp = a.trail_points, to = a.trail_offset;
      if (!tp || !to || tp.code !== to.code) this.give(S.trail, { name });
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
  this.overlay = !!ov && ov.code === '1';
  const refuse = ['timeframe', 'resolution'];
  if (name === 'strategy') refuse.push('process_orders_on_close', 'calc_on_order_fills', 'use_bar_magnifier');
  for (const k of refuse) if (named[k] && named[k].code !== '0' && named[k].code !== '""' && named[k].code !== 'null') this.give(S.arg, { name, arg: k });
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
    if (known.setting && e.code === 'p.' + name) return;
  }
  if (op === ':=' && !known) this.give(S.early, { name });
  if (e.setting && op === '=' && !kept && !inside && !known && e.code === 'p.' + name) {
    this.names.set(name, { unit: 'F', int: e.int, constant: true, number: e.value, setting: true });
    this.wrote('_' + name, 'F');
    this.emit(`let _${name} = p.${name};`);
    this.rec({ kind: 'let', name: '_' + name, value: 'p.' + name });
    return;
  }
  // A name that holds a price (or is seeded as one) puts a free value handed to it in points.
  const want = (known && known.unit === 'P') || this.seed.get('_' + name) === 'P' ? 'P' : undefined;
  const f = this.fit(e.code, want);
  const code = f.code, unit = f.unit === '?' && e.unit === 'S' ? 'S' : f.unit;
  this.wrote('_' + name, unit);
  if (!known) {
    const info = { unit, int: typed === 'int' || (!typed && !!e.int), constant: !inside && e.constant && !kept, inside,
      text: e.unit === 'S' && !inside ? e.text : undefined, number: !inside && !kept && e.constant ? e.value : undefined, kept, remembers: e.remembers, block: this.innermost(),
      plain: !inside && !kept && written(e) && (e.reads || []).every((n) => (this.names.get(n) || {}).plain) };
    if (kept) {
      if (this.guarded()) this.walk = true;
      this.emit(`const first_${name} = R.first(${code});`);
      this.emit(`let set_${name};`);
      this.emit(`let _${name} = first_${name};`);
      this.rec({ kind: 'var', name: '_' + name, value: code, guard: this.guard() });
    } else if (inside) {
      this.emit(`let _${name} = R.iff(${this.guard()}, ${code}, null);`);
      this.rec({ kind: 'let', name: '_' + name, value: code, guard: this.guard() });
    } else {
      this.emit(`let _${name} = ${code};`);
      this.rec({ kind: 'let', name: '_' + name, value: code });
    }
    if (e.remembers && this.guarded()) { this.walk = true; this.lazy = true; }
    this.names.set(name, info);
    return;
  }
  const value = { code, unit };
  const readsSelf = (e.reads || []).includes(name);
  if (known.kept) {
    if (readsSelf || known.readSince || this.guards.some((g) => g.reads.includes(name))) this.walk = true;
    known.readSince = false;
    (known.sets = known.sets || []).push({ at: this.out.length, guard: this.guard(), code: value.code, indent: '  '.repeat(this.loops.length + 2) });
    this.emit(`set_${name} = R.assign(${this.guard()}, ${value.code}, set_${name}, bars.length);`);
    this.emit(`_${name} = R.carry(set_${name}, first_${name});`);
    this.rec({ kind: 'set', name: '_' + name, value: value.code, guard: this.guard() });
    if (e.remembers && this.guarded()) { this.walk = true; this.lazy = true; }
  } else {
    if (this.history.has(name) && readsSelf) this.walk = true;
    if (e.remembers && this.guarded()) { this.walk = true; this.lazy = true; }
    this.emit(this.guards.length ? `_${name} = R.iff(${this.guard()}, ${value.code}, _${name});` : `_${name} = ${value.code};`);
    this.rec({ kind: 'set', name: '_' + name, value: value.code, guard: this.guard() });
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
  const rest = tokens.slice(k + 2);
  const head = rest[0];
  let name = head && head.kind === 'name' ? head.value : 'something';
  if (this.version < 5 && V4.includes(name)) name = 'ta.' + name;
  const def = TUPLES[name];
  const own = this.fns.get(name);
  if (!def && !(own && own.list)) this.give(S.several, { name });
  for (const n of names) if (n !== '_' && (this.names.has(n) || this.fns.has(n))) this.give(S.again, { name: n });
  let code, units;
  if (def) {
    const p = this.parse(rest.slice(1));
    const { pos, named } = p.args();
    p.end();
    const list = placed(this, name, def.args, pos, named);
    for (const f of def.fixed) {
      if (list[f] && !list[f].constant) this.give(S.varying, { name, arg: def.args[f] });
      if (list[f] && LENGTH_ARGS.has(def.args[f])) badLength(this, name, def.args[f], list[f]);
    }
    const codes = list.map((a, i) => (a ? (def.fixed.includes(i) && LENGTH_ARGS.has(def.args[i]) ? `R.len(${a.code}, LENS)` : a.code) : 'undefined'));
    const f = this.fit(`${def.code}(${codes.join(', ')})`);
    code = f.code;
    const source = list[0] ? this.fit(list[0].code).unit : '?';
    units = def.units.map((u) => (u === 'same' ? source : u));
  } else {
    const e = this.whole(rest);
    const f = this.fit(e.code);
    code = f.code; units = f.units || names.map(() => '?');
  }
  const slot = 'tuple_' + ++this.conds;
  this.emit(`const ${slot} = ${code};`);
  if (this.guarded() && this.guards.length) this.walk = true;
  this.rec({ kind: 'tuple', names: names.map((n) => (n === '_' ? null : '_' + n)), value: code });
  names.forEach((n, i) => {
    if (n === '_') return;
    this.emit(`let _${n} = ${slot}[${i}];`);
    this.names.set(n, { unit: units[i] || '?', constant: false, remembers: true, block: this.innermost() });
    this.wrote('_' + n, units[i] || '?');
  });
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
      param.def = e.code;
      k = j;
    }
    params.push(param);
    if (tokens[k].kind === 'op' && tokens[k].value === ',') k++;
  }
  const after = tokens.slice(k + 2);
  const body = after.length > 1 ? [{ tokens: after, line: this.line }] : bodyLines;
  if (!body.length) this.give(S.fnEmpty, { name });
  // Parameters count as fixed while the body is read; a call passes what it passes.
  const scope = { params: new Map(params.map((p) => [p.name, { unit: '?', constant: true, param: true }])), locals: new Map() };
  const was = this.fn, wasLine = this.line;
  this.fn = scope;
  const out = [], body2 = [];
  // The body is fitted with its arguments of unknown unit; each call is measured again with its own.
  const fitting = { params: params.map((p) => '_' + p.name), locals: new Map() };
  let answer = null, remembers = false, list = false, unit = '?', self = false;
  body.forEach((b, idx) => {
    this.line = b.line;
    const t = b.tokens, last = idx === body.length - 1;
    const assignAt = t.length > 2 && t[0].kind === 'name' && t[1].kind === 'op' && (t[1].value === '=' || t[1].value === ':=');
    if (assignAt) {
      const n = t[0].value;
      if (scope.params.has(n)) this.give(S.fnLine, { name });
      const e0 = this.whole(t.slice(2));
      if ((e0.reads || []).includes(n) && e0.history) { this.walk = true; self = true; }
      remembers = remembers || !!e0.remembers;
      const f = this.fit(e0.code, undefined, fitting);
      const e = { ...e0, code: f.code, unit: f.unit };
      const was = fitting.locals.get('_' + n);
      fitting.locals.set('_' + n, { unit: was ? meetUnits(was.unit, f.unit) : f.unit });
      body2.push({ kind: scope.locals.has(n) ? 'set' : 'let', name: '_' + n, value: e.code, line: b.line });
      if (scope.locals.has(n)) out.push(`_${n} = ${e.code};`);
      else { out.push(`let _${n} = ${e.code};`); scope.locals.set(n, { unit: e.unit, constant: false }); }
      if (last) { answer = '_' + n; unit = e.unit; }
    } else if (last) {
      if (t[0] && t[0].kind === 'name' && /^(?:if|for|var|varip|else)$/.test(t[0].value)) this.give(S.fnLine, { name });
      const e = this.whole(t);
      remembers = remembers || !!e.remembers;
      answer = this.fit(e.code, undefined, fitting).code; unit = e.unit; list = !!e.items;
    } else this.give(S.fnLine, { name });
  });
  this.fn = was; this.line = wasLine;
  const paramUsed = params.length && answer && unit === '?';
  this.fns.set(name, { params, remembers, list, unit: paramUsed ? 'arg0' : unit });
  this.names.set(name, { fn: true });
  const text = [`const _${name} = (${params.map((p) => '_' + p.name).join(', ')}) => {`, ...out.map((l) => '  ' + l), `  return ${answer};`, '};'];
  for (const l of text) this.emit(l);
  this.rec({ kind: 'fn', name: '_' + name, params: params.map((p) => '_' + p.name), body: body2, value: answer, text, self, run: null });
  this.fnUnits.set('_' + name, { params: fitting.params, body: body2, answer, line: wasLine, memo: new Map() });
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
  this.emit(`for (const _${counter.value} of R.steps(${from.code}, ${to.code}, ${by ? by.code : 'null'}, LOOPS)) {`);
  const record = { kind: 'for', counter: '_' + counter.value, from: from.code, to: to.code, by: by ? by.code : 'null', body: [] };
  this.rec(record);
  this.loops.push({ indent, counter: counter.value, existed, declared: [], body: record.body });
  this.names.set(counter.value, { unit: 'F', int: true, constant: false, counter: true });
};

Reader.prototype.closeLoop = function () {
  const loop = this.loops.pop();
  this.emit('}');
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

// ---- the bar-by-bar walk ----
// A script whose values come from their own earlier bars, or that runs a remembering call on some
// bars only, runs bar by bar: the lines that carry something from one bar to the next and every
// line that depends on them are walked in the script's order; the rest is still worked out once as
// a column before the loop, by the same column code read back as a tree, and read at each bar.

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
const REMEMBERS = /^(?:SMA|EMA|RMA|RSI|WMA|STDEV|HIGHEST|LOWEST|HMA|ATR|TR|CUM|FIXNAN|SAR|CCI|ROC|LINREG|PERCENTRANK|CORREL|VWMA|MFI|WPR|VARIANCE|DEV|MEDIAN|HIGHESTBARS|LOWESTBARS|RISING|FALLING|STOCH|SUPERTREND|BB|MACD|DMI|KC|ALMA|OBV|VWAP|R\.(?:change|mom|crossover|crossunder|cross|sum|barssince|valuewhen|pivothigh|pivotlow|higher))$/;
const LAZY_CALLS = new Set(['R.cond', 'R.andThen', 'R.orElse']);
const BAR_SERIES = new Set(COLUMN_NAMES);
const SCALARS = /^(?:p\.|PX$|LENS$|LOOPS$|bars\.length$|undefined$|null$)/;

// Pine's own name of what a call was written as, for the refusals.
const PINE_OF = (() => {
  const out = { 'R.higher': 'request.security' };
  for (const table of [TA, TUPLES]) for (const [pine, def] of Object.entries(table)) if (def.code && !out[def.code]) out[def.code] = pine;
  return out;
})();

// Column code read back into a tree: calls, names, numbers, strings and lists.
function readBack(code, line) {
  let i = 0;
  const fail = () => { throw new Give(S.line, null, line || 0); };
  const space = () => { while (code[i] === ' ') i++; };
  const item = () => {
    space();
    const c = code[i];
    if (c === '"') {
      let j = i + 1;
      while (j < code.length && code[j] !== '"') j += code[j] === '\\' ? 2 : 1;
      const text = code.slice(i, j + 1);
      i = j + 1;
      return { lit: text };
    }
    if (c === '[') {
      i++;
      const items = [];
      space();
      if (code[i] === ']') { i++; return { list: items }; }
      for (;;) { items.push(item()); space(); if (code[i] === ',') { i++; continue; } if (code[i] === ']') { i++; return { list: items }; } fail(); }
    }
    const m = /^(?:-?\d[\d.]*(?:e[+-]?\d+)?|[A-Za-z_$][\w.$]*)/.exec(code.slice(i, i + 400));
    if (!m) fail();
    i += m[0].length;
    if (/^-?\d/.test(m[0])) return { lit: m[0] };
    space();
    if (code[i] !== '(') return { name: m[0] };
    i++;
    const args = [];
    space();
    if (code[i] === ')') { i++; return { call: m[0], args }; }
    for (;;) { args.push(item()); space(); if (code[i] === ',') { i++; continue; } if (code[i] === ')') { i++; break; } fail(); }
    // a history read by 0 bars is the name itself
    if (m[0] === 'R.prev' && args[0] && args[0].name !== undefined && args[1] && args[1].lit === '0') return args[0];
    return { call: m[0], args };
  };
  const tree = item();
  space();
  if (i !== code.length) fail();
  return tree;
}
const textOf = (t, name = (n) => n) => (t.lit !== undefined ? t.lit : t.name !== undefined ? name(t.name)
  : t.list ? `[${t.list.map((x) => textOf(x, name)).join(', ')}]` : `${t.call}(${t.args.map((x) => textOf(x, name)).join(', ')})`);
function anyIn(t, test) {
  if (test(t)) return true;
  if (t.list) return t.list.some((x) => anyIn(x, test));
  if (t.call) return t.args.some((x) => anyIn(x, test));
  return false;
}
// Names a tree reads: now, and in earlier bars; and the script functions it calls.
function scan(t, now, past, calls) {
  if (t.name !== undefined) { now.add(t.name); return; }
  if (t.list) { for (const x of t.list) scan(x, now, past, calls); return; }
  if (!t.call) return;
  if (calls && /^_/.test(t.call)) calls.add(t.call);
  if (t.call === 'R.prev' && t.args[0] && t.args[0].name !== undefined) { past.add(t.args[0].name); for (const x of t.args.slice(1)) scan(x, now, past, calls); return; }
  for (const x of t.args) scan(x, now, past, calls);
}

function walk(rd, force) {
  const fns = new Map();
  const parse = (r) => {
    if (r.kind === 'for') {
      r.trees = [r.from, r.to, r.by].map((c) => readBack(c, r.line));
      for (const b of r.body) parse(b);
      return;
    }
    if (r.kind === 'var' && r.inLoop) throw new Give(S.line, null, r.line);
    r.tree = r.value === null || r.value === undefined ? { lit: 'null' } : readBack(r.value, r.line);
    r.gtree = r.guard && r.guard !== '1' ? readBack(r.guard, r.line) : null;
    r.rtree = r.run ? readBack(r.run, r.line) : null;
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
  const namesOf = (r) => (r.kind === 'tuple' ? r.names.filter(Boolean) : r.kind === 'let' || r.kind === 'var' || r.kind === 'set' ? [r.name] : []);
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
  const loopNames = (r) => { const own = new Set([r.counter]); for (const b of r.body) if (b.kind === 'let' || b.kind === 'var' || b.kind === 'tuple') for (const n of namesOf(b)) own.add(n); return own; };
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

  // ---- rings (strongly connected components, without recursion) ----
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
  for (const h of rd.hoisted) if (/R\.cond\(|R\.andThen\(|R\.orElse\(/.test(h)) throw new Give(S.branch, { name: 'request.security' }, 0);
  // a block's copied lines would be walked here, or take one of several writes: neither rebuilds
  for (const h of rd.hoisted) for (const n of new Set(h.match(/(?<![\w$.])_[A-Za-z]\w*/g) || []))
    if (walked.has(n) || (writers.get(n) || []).length > 1) throw new Give(S.rebuild, { name: n.slice(1) }, 0);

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
  const wholeTexts = [...fns.values()].filter((f) => f.whole).flatMap((f) => f.text);
  const body = [
    ...rd.hoisted, ...wholeTexts, ...columns, ...pre,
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

// ---- the module ----

// Only the columns the code reads are made.
function columnsFor(code) {
  const used = COLUMN_NAMES.filter((n) => new RegExp(`(?<![\\w.])${n}(?![\\w])`).test(code));
  return used.length ? `const { ${used.join(', ')} } = R.columns(bars, ${JSON.stringify(used)});` : '';
}

const PREAMBLE = `
const series = (s, bars) => (Array.isArray(s) ? s : R.spread(s, bars.length));
const TRUNC = (x) => R.trunc(x);
const window1 = (fn) => (s, n) => fn(series(s, BARS), n);
const SMA = window1(I.sma), EMA = window1(I.ema), RMA = window1(I.smma), WMA = window1(I.wma);
const STDEV = (s, n, biased) => { const sd = I.stdev(series(s, BARS), n), p = Math.max(1, Math.round(n)); if (biased === undefined) return sd;
  return sd.map((d, i) => (d === null || d !== d || R.truth(R.at(biased, i)) ? d : p > 1 ? d * Math.sqrt(p / (p - 1)) : null)); };
const RSI = window1(I.rsi);
const HIGHEST = (s, n) => R.gaps(I.highest(series(s, BARS).map((v) => ({ h: v })), n, (b) => b.h));
const LOWEST = (s, n) => R.gaps(I.lowest(series(s, BARS).map((v) => ({ l: v })), n, (b) => b.l));
const TR = (keep) => R.gaps(I.trueRange(BARS)).map((v, i) => (i > 0 ? v : R.truth(keep) ? R.sub(BARS[0].h, BARS[0].l) : null));
const ATR = (n) => RMA(TR(1), n);
const CUM = (s) => { let t = 0, seen = false; return series(s, BARS).map((v) => { if (v !== null) { t += v; seen = true; } return seen ? t : null; }); };
const FIXNAN = (s) => { let last = null; return series(s, BARS).map((v) => (v === null ? last : (last = v))); };
const SUPERTREND = (factor, n) => { const st = I.supertrend(BARS, n, factor); return [R.gaps(st.line), R.gaps(st.dir).map((d) => (d === null ? null : -d))]; };
const BB = (s, n, mult) => { const m = SMA(s, n), d = R.gaps(I.stdev(series(s, BARS), n)); return [m, R.add(m, R.mul(d, mult)), R.sub(m, R.mul(d, mult))]; };
const HMA = window1(I.hull);
const CCI = (s, n) => I.cci(BARS, n, series(s, BARS));
const ROC = window1(I.roc);
const LINREG = (s, n, off) => I.linreg(series(s, BARS), n, off || 0);
const PERCENTRANK = window1(I.percentrank);
const CORREL = (a, b, n) => I.correlation(series(a, BARS), series(b, BARS), n);
const VWMA = (s, n) => I.vwma(series(s, BARS), BARS.map((b) => b.v), n);
const MFI = (s, n) => I.mfi(BARS, n, series(s, BARS));
const WPR = (n) => I.williamsR(BARS, n);
// A window of the last n values, all present, handed to fn; missing where it is not full.
const over = (s, n, fn) => { const v = series(s, BARS), out = new Array(v.length).fill(null);
  for (let i = n - 1; i < v.length; i++) { const w = v.slice(i - n + 1, i + 1); if (w.every((x) => x !== null)) out[i] = fn(w); } return out; };
const mean = (w) => w.reduce((a, b) => a + b, 0) / w.length;
const VARIANCE = (s, n, biased) => over(s, n, (w) => { const m = mean(w); return w.reduce((a, x) => a + (x - m) ** 2, 0) / (biased === 0 ? w.length - 1 : w.length); });
const DEV = (s, n) => over(s, n, (w) => { const m = mean(w); return w.reduce((a, x) => a + Math.abs(x - m), 0) / w.length; });
const MEDIAN = (s, n) => { const v = series(s, BARS), p = Math.max(1, Math.round(n)), out = new Array(v.length).fill(null), w = [], gone = (x) => x === null || x === undefined || x !== x;
  const place = (x) => { let a = 0, b = w.length; while (a < b) { const m = (a + b) >> 1; if (w[m] < x) a = m + 1; else b = m; } return a; };
  let gaps = 0, h = p >> 1;
  for (let i = 0; i < v.length; i++) { const x = v[i]; if (gone(x)) gaps++; else w.splice(place(x), 0, x);
    if (i >= p) { const o = v[i - p]; if (gone(o)) gaps--; else w.splice(place(o), 1); }
    if (i >= p - 1 && !gaps) out[i] = p % 2 ? w[h] : (w[h - 1] + w[h]) / 2; }
  return out; };
const HIGHESTBARS = (s, n) => over(s, n, (w) => { let k = 0; for (let j = 1; j < w.length; j++) if (w[j] > w[k]) k = j; return k - (w.length - 1); });
const LOWESTBARS = (s, n) => over(s, n, (w) => { let k = 0; for (let j = 1; j < w.length; j++) if (w[j] < w[k]) k = j; return k - (w.length - 1); });
const RISING = (s, n) => R.nz(over(s, n + 1, (w) => (w.slice(0, -1).every((x) => w[w.length - 1] > x) ? 1 : 0)), 0);
const FALLING = (s, n) => R.nz(over(s, n + 1, (w) => (w.slice(0, -1).every((x) => w[w.length - 1] < x) ? 1 : 0)), 0);
const STOCH = (s, h, l, n) => { const hi = HIGHEST(h, n), lo = LOWEST(l, n), v = series(s, BARS);
  return v.map((x, i) => (x === null || hi[i] === null || lo[i] === null ? null : hi[i] === lo[i] ? 50 : ((x - lo[i]) / (hi[i] - lo[i])) * 100)); };
// Rising from bar 1 only when its close is above bar 0's (the library's psar also counts a flat pair as rising).
const SAR = (start, inc, max) => {
  const n = BARS.length, out = new Array(n).fill(null), step = inc === undefined || inc === null ? start : inc, top = max === undefined || max === null ? 0.2 : max;
  if (n < 2) return out;
  let up = BARS[1].c > BARS[0].c, ext = up ? BARS[1].h : BARS[1].l, sar = up ? BARS[0].l : BARS[0].h, af = start;
  for (let i = 1; i < n; i++) {
    const b = BARS[i];
    let turned = i === 1;
    if (i > 1) {
      sar += af * (ext - sar);
      if (up && sar > b.l) { up = false; sar = Math.max(b.h, ext); ext = b.l; af = start; turned = true; }
      else if (!up && sar < b.h) { up = true; sar = Math.min(b.l, ext); ext = b.h; af = start; turned = true; }
    }
    if (!turned) {
      if (up && b.h > ext) { ext = b.h; af = Math.min(top, af + step); }
      else if (!up && b.l < ext) { ext = b.l; af = Math.min(top, af + step); }
    }
    if (up) { sar = Math.min(sar, BARS[i - 1].l); if (i >= 2) sar = Math.min(sar, BARS[i - 2].l); }
    else { sar = Math.max(sar, BARS[i - 1].h); if (i >= 2) sar = Math.max(sar, BARS[i - 2].h); }
    out[i] = sar;
  }
  return out;
};
// Arnaud Legoux's average: the weights of a Gaussian centred at offset of the window; with floor
// the centre is a whole bar.
const ALMA = (s, n, off, sig, floor) => { const p = Math.max(1, Math.round(n)), o = off ?? 0.85;
  const at = R.truth(floor) && p > 1 ? Math.floor(o * (p - 1)) / (p - 1) : o; return I.alma(series(s, BARS), p, at, sig ?? 6); };
const VWAP = (s) => R.vwap(BARS, series(s, BARS));
const OBV = () => I.obv(BARS);
const DMI = (n, smooth) => { const x = I.adx(BARS, n, smooth ?? n); return [x.plusDI, x.minusDI, x.adx]; };
// The middle an average of the source, the width an average of the true range (first bar missing)
// or, with useTrueRange false, of high minus low.
const KC = (s, n, mult, useTr) => { const mid = EMA(s, n);
  const range = useTr === 0 || useTr === false ? R.sub(H_(), L_()) : TR(0);
  const width = EMA(range, n); return [mid, R.add(mid, R.mul(width, mult)), R.sub(mid, R.mul(width, mult))]; };
const H_ = () => BARS.map((b) => b.h), L_ = () => BARS.map((b) => b.l);
const MACD = (s, f, sl, sig) => { const line = R.sub(EMA(s, f), EMA(s, sl)); const signal = EMA(line, sig); return [line, signal, R.sub(line, signal)]; };`;
// A request block opens with the same helpers bound to its own bars, so a series function there
// reads the higher timeframe's bars and not the chart's. It is kept on one line so the block stays
// one line of the output and the places recorded after it do not move.
const BLOCK_PREAMBLE = 'const BARS = bars; ' + PREAMBLE.split('\n').map((l) => l.trim()).filter((l) => l && !l.startsWith('//')).join(' ');

export function fnv1a(text) {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) { h ^= text.charCodeAt(i); h = Math.imul(h, 0x01000193) >>> 0; }
  return h.toString(16).padStart(8, '0');
}

function keyOf(title, opts) {
  if (opts && typeof opts.key === 'string' && /^\w+$/.test(opts.key)) return opts.key;
  let slug = title.toLowerCase().replace(/[^a-z0-9]+/g, '_').replace(/^_+|_+$/g, '').slice(0, 40).replace(/_+$/, '');
  if (!slug) slug = 'script';
  return slug + '_' + fnv1a(title);
}

export function freeKey(key, files) {
  const taken = files instanceof Set ? files : new Set(files || []);
  if (!taken.has(key + '.js')) return key;
  for (let n = 2; ; n++) if (!taken.has(`${key}_${n}.js`)) return `${key}_${n}`;
}

const drawn = (rd) => {
  const lines = rd.lines.map((l) => `{ values: ${l.values}, colour: ${l.colourCode || lit(l.colour)}, width: ${short(l.width)} }`);
  const dots = rd.dots.map((d) => `{ values: ${d.values}, colour: ${lit(d.colour)}, size: 2 }`);
  const levels = rd.levels.map((l) => `{ value: R.first(${l.value}), colour: ${lit(l.colour)} }`);
  let s = `lines: [${lines.join(', ')}]`;
  if (dots.length) s += `, dots: [${dots.join(', ')}]`;
  if (levels.length) s += `, levels: [${levels.join(', ')}]`;
  return s;
};
const ruleText = (r) => '{ ' + Object.entries(r).map(([k, v]) => `${k}: ${k === 'id' || k === 'from' ? lit(v) : typeof v === 'number' ? short(v) : v}`).join(', ') + ' }';

// A kept variable assigned in one place outside loops is carried in one pass.
function fuseKept(rd) {
  for (const [name, info] of rd.names) {
    if (!info.kept || !info.sets || info.sets.length !== 1) continue;
    const s = info.sets[0];
    if (!rd.out[s.at].startsWith(s.indent + 'set_') || s.indent.length !== 4) continue;
    rd.out[s.at] = '';
    rd.out[s.at + 1] = `${s.indent}_${name} = R.keep(${s.guard}, ${s.code}, first_${name}, bars.length);`;
  }
}

function moduleText(rd, key) {
  const title = rd.title || (rd.kind === 'strategy' ? 'Converted strategy' : 'Converted script');
  const params = '[' + rd.params.map((p) => `{ key: ${lit(p.key)}, label: ${lit(p.label)}, value: ${short(p.value)}, min: ${short(p.min)}, max: ${short(p.max)}, step: ${short(p.step)} }`).join(', ') + ']';
  const vol = rd.volume ? '\n    // It reads the volume: a feed with none says so rather than draws it.\n    needsVolume: true,' : '';
  if (!rd.walked) fuseKept(rd);
  const body = rd.out.join('\n');
  const strategy = rd.kind === 'strategy';
  const answer = strategy
    ? `{ entries: [${rd.entries.map(ruleText).join(', ')}], closes: [${rd.closes.map(ruleText).join(', ')}], exits: [${rd.exits.map(ruleText).join(', ')}], ${drawn(rd)} }`
    : `{ ${drawn(rd)} }`;
  const draws = rd.lines.length > 0 || rd.dots.length > 0;
  const out = [
    '// Converted from a TradingView script by Pelorin.',
    '//',
    '// The original is whatever you pasted in; this is a translation of it into',
    "// this application's own format. Check it against the chart you know before",
    '// trusting it \u2014 a translation is not the same thing as the original.',
    "import * as I from '/indicators.js';",
    "import * as R from '/pine-runtime.js';",
    '',
    'function run(bars, p, env) {',
    '  const PX = R.perPoint(env);',
    '  const LENS = R.lengths();',
    '  const LOOPS = R.budget(bars);',
    '  const BARS = bars;',
    // a higher-timeframe block reads its own columns
  '  ' + columnsFor(rd.hoisted.reduce((text, h) => text.split(h).join(''), body) + answer),
    PREAMBLE.split('\n').map((l) => (l ? '  ' + l : l)).join('\n'),
    '  {',
    body,
    `    return R.guarded(LENS, ${answer});`,
    '  }',
    '}',
    '',
  ];
  const label = lit(title);
  if (draws) {
    out.push(`export const INDICATORS = {\n  ${lit(key)}: {\n    label: ${label},\n    separate: ${!rd.overlay},${vol}\n    params: ${params},\n`
      + `    build(bars, p, env) { const a = run(bars, p, env || {}); return { lines: a.lines, dots: a.dots, levels: a.levels, notes: a.notes }; },\n  },\n};`);
  } else out.push('export const INDICATORS = {};');
  if (strategy) {
    const st = rd.settings;
    const settings = `{ capital: ${st.capital ?? 'null'}, qty: ${st.qty ?? 'null'}, qtyType: ${lit(st.qtyType)}, pyramiding: ${st.pyramiding}, commission: ${st.commission}, slippage: ${st.slippage} }`;
    out.push(`export const STRATEGY = {\n  key: ${lit(key)},\n  label: ${label},\n  overlay: ${rd.overlay},${vol}\n  settings: ${settings},\n  params: ${params},\n  build(bars, p, env) { return run(bars, p, env || {}); },\n};`);
  }
  return out.join('\n') + '\n';
}

// Deepest nesting of round and square brackets in the module, outside its string literals.
function nesting(code) {
  let depth = 0, most = 0;
  let i = 0;
  while (i < code.length) {
    const c = code[i];
    if (c === '/' && code[i + 1] === '/') { while (i < code.length && code[i] !== '\n') i++; continue; }
    if (c === '"' || c === "'") { i++; while (i < code.length && code[i] !== c) { if (code[i] === '\\') i++; i++; } i++; continue; }
    if (c === '(' || c === '[') { depth++; if (depth > most) most = depth; } else if (c === ')' || c === ']') depth--;
    i++;
  }
  return most;
}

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
  // Read again while a name turns out to hold a price that earlier uses took for a free number.
  const seed = new Map();
  let rd;
  for (let reading = 1; ; reading++) {
    rd = new Reader(vm ? Number(vm[1]) : 0);
    rd.seed = seed;
    const failed = readLines(rd, rawLines);
    if (failed) return failed;
    if (!settled(rd, seed)) break;
    if (reading >= READINGS) return refused(new Give(U.chain, null, 0));
  }
  fitOutputs(rd);
  return convertRest(rd, rawLines, opts);
}

// One reading of the lines into the reader; a refusal as the answer, else null.
function readLines(rd, rawLines) {
  let current = '';
  try {
    const lines = [];
    rawLines.forEach((raw, k) => { const code = codeOf(raw).trim(); if (code) lines.push({ raw, code, line: k + 1, indent: indentOf(raw) }); });
    for (let n = 0; n < lines.length; n++) {
      const ln = lines[n];
      rd.line = ln.line; current = ln.code;
      while (rd.guards.length && rd.guards[rd.guards.length - 1].indent >= ln.indent) {
        rd.lastClosed = rd.guards.pop();
        rd.emit('');
      }
      while (rd.loops.length && rd.loops[rd.loops.length - 1].indent >= ln.indent) rd.closeLoop();
      // each line's output is a group a request block may copy
      if (rd.out.length > rd.groupAt) rd.groups.push({ lines: rd.out.slice(rd.groupAt), inLoop: rd.groupInLoop });
      rd.groupAt = rd.out.length; rd.groupInLoop = rd.loops.length > 0;
      const tokens = tokenise(ln.code);
      tokens.pop();
      tokens.push({ kind: 'end', value: 'end' });
      const h = tokens[0];
      // function definition
      if (h.kind === 'name' && tokens[1] && tokens[1].value === '(' && !rd.names.has(h.value)) {
        let depth = 0, k = 1;
        for (; k < tokens.length; k++) {
          const v = tokens[k].value;
          if (tokens[k].kind === 'op' && (v === '(' || v === '[')) depth++;
          else if (tokens[k].kind === 'op' && (v === ')' || v === ']')) { if (--depth === 0) break; }
        }
        if (tokens[k + 1] && tokens[k + 1].kind === 'op' && tokens[k + 1].value === '=>') {
          const body = [];
          if (tokens[k + 2].kind === 'end') {
            while (n + 1 < lines.length && lines[n + 1].indent > ln.indent) {
              n++;
              const tk = tokenise(lines[n].code);
              body.push({ tokens: tk, line: lines[n].line });
            }
          }
          rd.fnDef(tokens, body, ln.indent);
          continue;
        }
      }
      if (h.kind === 'name' && h.value === 'for') { rd.forLoop(tokens, ln.indent); rd.groupInLoop = true; continue; }
      if (h.kind === 'name' && (h.value === 'if' || h.value === 'else')) {
        let condTokens = null, chainOf = null;
        if (h.value === 'else') {
          const last = rd.lastClosed;
          if (!last || last.indent !== ln.indent || last.ended) rd.give(S.elseAlone);
          chainOf = last;
          if (tokens[1] && tokens[1].value === 'if') condTokens = tokens.slice(2);
          else if (tokens[1].kind !== 'end') rd.give(S.line);
        } else condTokens = tokens.slice(1);
        let cond = null, reads = [];
        if (condTokens) {
          const e = rd.whole(condTokens);
          const name = 'cond_' + ++rd.conds;
          const fc = rd.fit(e.code).code;
          rd.emit(`const ${name} = ${fc};`);
          rd.rec({ kind: 'let', name, value: fc });
          if (e.remembers && rd.guarded()) { rd.walk = true; rd.lazy = true; }
          cond = { name, constant: e.constant };
          reads = e.reads || [];
          for (const g of rd.guards) reads = reads.concat(g.reads);
        }
        let guard, chain;
        if (!chainOf) { guard = cond.name; chain = cond.name; } else if (cond) {
          guard = `R.and(R.not(${chainOf.chain}), ${cond.name})`; chain = `R.or(${chainOf.chain}, ${cond.name})`;
        } else { guard = `R.not(${chainOf.chain})`; chain = null; }
        const gname = 'cond_' + ++rd.conds;
        rd.emit(`const ${gname} = ${guard};`);
        rd.rec({ kind: 'let', name: gname, value: guard });
        rd.guards.push({ indent: ln.indent, cond: gname, chain: chain || '1', ended: !chain, constant: cond ? cond.constant : !!chainOf.constant, reads });
        rd.lastClosed = null;
        continue;
      }
      rd.lastClosed = null;
      rd.statement(tokens);
    }
    if (rd.loops.length) rd.give(S.loopOpen);
    while (rd.guards.length) rd.guards.pop();
  } catch (err) {
    if (err instanceof Give) { err.text = current; return refused(err); }
    if (err instanceof RangeError) { const g = new Give(S.deep, null, rd.line); g.text = current; return refused(g); }
    throw err;
  }
  return null;
}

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
    rd.out[d.at.idx] = ' '.repeat(d.at.indent) + d.points;
    d.at.record.value = d.points.slice(d.points.indexOf('= ') + 2, -1);
  }
}

function convertRest(rd, rawLines, opts) {
  if (rd.walk || opts.walk) {
    try {
      const walked = walk(rd, !!opts.walk);
      if (walked) { rd.out = walked; rd.walked = true; }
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
