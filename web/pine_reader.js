// The Pine Script converter's front end: the sentences it refuses with, the cleaning of a pasted
// text, the refusals before reading, continued lines, indentation and tokens.

export const MAX_SOURCE = 200000;
export const MAX_DEPTH = 1000;
const MAX_JOINS = 40;
export const MAX_HIGHER = 5;
// calls of the script's own functions one value may make, counting those they make in turn
export const MAX_CALLS = 2000;
export const ONE_FILE_KB = 512;

// ---- sentences ----
export const NOT_A_SCRIPT = 'not a script this can translate';
export const NO_TRADE = 'never enters a trade';
export const DRAWS_NOTHING = 'draws nothing this can show';
export const S = {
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
  tupleCount: 'takes {n} values from {name}(), which hands back {count}',
  tupleCountOne: 'takes {n} value from {name}(), which hands back {count}',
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
  calls: 'has functions that call one another more than {n} times for one value, which would freeze the window',
  branch: 'calls {name}() only on some bars (inside an if, a ?: or an and/or), which this cannot translate',
  unwalked: 'hands {name}() a value worked out bar by bar, which this cannot translate',
  rebuild: 'asks request.security for "{name}", which cannot be worked out again on the other timeframe',
  nested: 'nests request.security more than {n} levels deep',
  noEntry: 'the strategy has no strategy.entry()',
  noPlot: 'the script has no plot() and marks nothing',
};
export const SENTENCES = S;

export const REFUSE = [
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
export function fill(key, values) {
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

export function blanked(text) {
  const chars = text.split('');
  for (const [a, b] of quotedSpans(text, true)) for (let k = a; k < b; k++) if (chars[k] !== '\n') chars[k] = ' ';
  return chars.join('');
}

export function lineAt(text, index) {
  let line = 1;
  for (let k = 0; k < index; k++) if (text.charCodeAt(k) === 10) line++;
  return line;
}

// ---- lines ----

export function codeOf(line) {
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

// Any text from the script is written into the module as a JSON string with the two line
// separators escaped too, so a title or id cannot end the literal or the line it stands in.
export const lit = (s) => JSON.stringify(String(s)).replace(/\u2028/g, '\\u2028').replace(/\u2029/g, '\\u2029');
export const short = (x) => String(Number(x));
