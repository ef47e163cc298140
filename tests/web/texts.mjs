// Collects the English texts the page shows from its sources: literal arguments of t(), tf() and
// toast(); the texts kept in upper-case constants (a sentence, or the label, title, hint or error
// of a table's row) and the error sentences answered as `{ error: '...' }`, which reach the person
// through t() of a variable; and the markup texts of index.html (text, title, placeholder,
// aria-label), leaving out scripts, styles and everything under data-raw.
import { readFileSync, readdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

export const WEB = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'web');
const collapse = (s) => s.replace(/\s+/g, ' ').trim();
const VOID = new Set(['area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'source', 'track', 'wbr', 'path', 'rect', 'circle']);

function unescapeJs(body, quote) {
  if (quote === '`' && body.includes('${')) return null;
  return body.replace(/\\u\{([0-9a-f]+)\}/gi, (m, h) => String.fromCodePoint(parseInt(h, 16)))
    .replace(/\\u([0-9a-f]{4})/gi, (m, h) => String.fromCharCode(parseInt(h, 16)))
    .replace(/\\n/g, '\n').replace(/\\(.)/g, '$1');
}

export function scriptTexts(src, file) {
  const out = [];
  const re = /(?<![\w.$])(t|tf|toast)\(\s*(['"`])((?:\\.|(?!\2)[^\\])*)\2/g;
  for (let m = re.exec(src); m; m = re.exec(src)) {
    const text = unescapeJs(m[3], m[2]);
    if (text && collapse(text)) out.push({ text: collapse(text), where: `${file} ${m[1]}()` });
  }
  // plural(n, 'one', 'many', ...): the text for many, whose Persian also says one where the text
  // for one has none of its own
  const counts = /(?<![\w.$])plural\((?:[^()'"`]|\([^()]*\))*?,\s*(['"`])((?:\\.|(?!\1)[^\\])*)\1\s*,\s*(['"`])((?:\\.|(?!\3)[^\\])*)\3/g;
  for (let m = counts.exec(src); m; m = counts.exec(src)) {
    const text = unescapeJs(m[4], m[3]);
    if (text && collapse(text)) out.push({ text: collapse(text), where: `${file} plural()` });
  }
  // t(cond ? 'one text' : 'another'): the branches of a choice as the first argument
  const call = /(?<![\w.$])(t|tf|toast)\((?!\s*['"`])/g;
  const branch = /[?:]\s*(['"])((?:\\.|(?!\1)[^\\\n])*)\1/g;
  for (let m = call.exec(src); m; m = call.exec(src)) {
    const end = argumentEnd(src, call.lastIndex);
    const arg = src.slice(call.lastIndex, end);
    if (!arg.includes('?')) continue;
    for (let b = branch.exec(arg); b; b = branch.exec(arg)) {
      const text = collapse(unescapeJs(b[2], b[1]));
      if (/[A-Za-z]{2}/.test(text)) out.push({ text, where: `${file} ${m[1]}(?:)` });
    }
    branch.lastIndex = 0;
  }
  return out;
}

// The end of a call's first argument: the first comma or closing bracket outside brackets and quotes.
function argumentEnd(src, from) {
  let depth = 0, quote = null;
  for (let i = from; i < src.length; i++) {
    const c = src[i];
    if (quote) { if (c === '\\') i++; else if (c === quote) quote = null; continue; }
    if (c === '"' || c === "'" || c === '`') quote = c;
    else if ('([{'.includes(c)) depth++;
    else if (')]}'.includes(c)) { if (depth === 0) return i; depth--; }
    else if (c === ',' && depth === 0) return i;
  }
  return src.length;
}

// The end of a regular expression literal that starts at `i`.
function regexEnd(src, i) {
  let cls = false;
  for (i++; i < src.length && src[i] !== '\n'; i++) {
    const c = src[i];
    if (c === '\\') i++;
    else if (c === '[') cls = true;
    else if (c === ']') cls = false;
    else if (c === '/' && !cls) return i;
  }
  return i;
}

// The end of a constant's initializer: the first semicolon or line end outside brackets, quotes
// and regular expressions.
function initializerEnd(src, from) {
  let depth = 0, quote = null;
  for (let i = from; i < src.length; i++) {
    const c = src[i];
    if (quote) { if (c === '\\') i++; else if (c === quote) quote = null; continue; }
    if (c === '/' && /[(,:=[!&|?{}]\s*$|^\s*$/.test(src.slice(Math.max(from, i - 20), i)) && src[i + 1] !== '/' && src[i + 1] !== '*') { i = regexEnd(src, i); continue; }
    if (c === '"' || c === "'" || c === '`') quote = c;
    else if ('([{'.includes(c)) depth++;
    else if (')]}'.includes(c)) depth--;
    else if ((c === ';' || c === '\n') && depth <= 0) return i;
  }
  return src.length;
}

const TEXT_KEYS = /^(label|title|hint|said|tip|help|word|error)$/;
// A sentence or a label as people read it, not a key, a selector, a colour or markup.
const readsAsText = (s) => (/^[A-Z][a-z']* [A-Za-z]/.test(s) || /^[A-Z][a-z]+[ ,.:;!?]/.test(s)) && !/[<>#]|\/api\/|https?:|\.v\d/.test(s);

export function constantTexts(src, file) {
  const out = [];
  const lit = /(?:\b(\w+)\s*:\s*)?(['"])((?:\\.|(?!\2)[^\\\n])*)\2/g;
  const decl = /^(?:export\s+)?const\s+([A-Z_][A-Z0-9_]*)\s*=\s*/gm;
  for (let m = decl.exec(src); m; m = decl.exec(src)) {
    const init = src.slice(decl.lastIndex, initializerEnd(src, decl.lastIndex));
    for (let s = lit.exec(init); s; s = lit.exec(init)) {
      const text = collapse(unescapeJs(s[3], s[2]));
      const keyed = TEXT_KEYS.test(s[1] || '') && /[A-Za-z]{2}/.test(text) && !text.startsWith('--');
      if (keyed || readsAsText(text)) out.push({ text, where: `${file} ${m[1]}` });
    }
    lit.lastIndex = 0;
  }
  const err = /\berror\s*:\s*(['"])((?:\\.|(?!\1)[^\\\n])*)\1/g;
  for (let m = err.exec(src); m; m = err.exec(src)) {
    const text = collapse(unescapeJs(m[2], m[1]));
    if (/[A-Za-z]{2}/.test(text)) out.push({ text, where: `${file} error` });
  }
  return out;
}

function decode(s) {
  return s.replace(/&nbsp;/g, '\u00a0').replace(/&amp;/g, '&').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&#39;/g, "'");
}

export function markupTexts(html, file = 'index.html') {
  const out = [];
  const stack = []; // {tag, raw}
  const rawDepth = () => stack.some((e) => e.raw || e.whole);
  const re = /<!--[\s\S]*?-->|<![^>]*>|<(script|style)\b[^>]*>[\s\S]*?<\/\1>|<\/?([a-zA-Z][\w-]*)((?:\s+[^\s=>\/]+(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>]+))?)*)\s*(\/?)>|([^<]+)/g;
  for (let m = re.exec(html); m; m = re.exec(html)) {
    if (m[0].startsWith('<!') || m[1]) continue;
    if (m[5] !== undefined) {
      const text = collapse(decode(m[5]));
      if (text && !rawDepth() && /[A-Za-z]/.test(text)) out.push({ text, where: `${file} text` });
      continue;
    }
    const tag = m[2].toLowerCase();
    if (m[0].startsWith('</')) {
      for (let i = stack.length - 1; i >= 0; i--) if (stack[i].tag === tag) { stack.length = i; break; }
      continue;
    }
    const attrs = {};
    m[3].replace(/([^\s=]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))?/g, (a, k, v1, v2, v3) => { attrs[k.toLowerCase()] = v1 ?? v2 ?? v3 ?? ''; return ''; });
    const raw = 'data-raw' in attrs;
    const whole = 'data-whole' in attrs;
    if (!raw && !stack.some((e) => e.raw)) {
      for (const k of ['title', 'placeholder', 'aria-label']) {
        if (attrs[k] && /[A-Za-z]/.test(attrs[k])) out.push({ text: collapse(decode(attrs[k])), where: `${file} ${k}` });
      }
    }
    if (!VOID.has(tag) && !m[4]) stack.push({ tag, raw, whole });
  }
  return out;
}

export function collect() {
  const all = [];
  for (const f of readdirSync(WEB)) {
    if (f.endsWith('.js') && f !== 'dsttable.js' && f !== 'fa.js' && !/_fa\.js$/.test(f)) {
      const src = readFileSync(join(WEB, f), 'utf8');
      all.push(...scriptTexts(src, f));
      // the rules table of saved accounts is read by code, never shown
      if (f !== 'savedrules.js') all.push(...constantTexts(src, f));
      all.push(...tableTexts(src, f));
    }
    if (f.endsWith('.html')) {
      const html = readFileSync(join(WEB, f), 'utf8');
      all.push(...markupTexts(html, f), ...wholeTexts(html, f));
    }
  }
  return all;
}

// ---- texts known only when the page runs ----

const APP = join(WEB, '..', 'app');
const cUnescape = (s) => s.replace(/\\n/g, '\n').replace(/\\t/g, '\t').replace(/\\(.)/g, '$1');
const cLiterals = (s) => [...s.matchAll(/"((?:[^"\\\n]|\\.)*)"/g)].map((m) => cUnescape(m[1])).join('');
const LITS = String.raw`(?:"(?:[^"\\\n]|\\.)*"\s*)+`;

function sourcesUnder(dir) {
  const out = [];
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) out.push(...sourcesUnder(p));
    else if (/\.(cpp|hpp|h)$/.test(e.name)) out.push(p);
  }
  return out;
}

// The sentences the local server refuses with or answers as an error: the whole literal of a
// core::Refusal (or of a kind built on it), a sentence constant it is given, and `{"error", "..."}`
// answers. Sentences built from pieces at run time are matched by the page's shapes instead.
export function serverTexts() {
  const files = sourcesUnder(APP).map((p) => ({ p, rel: p.slice(APP.length + 1), src: readFileSync(p, 'utf8') }));
  const constants = new Map(); // name -> Set of texts
  const local = new Map(); // file -> Map name -> text
  const decl = new RegExp(String.raw`\b([A-Z][A-Z0-9_]+)(?:\[\])?\s*=\s*(${LITS});`, 'g');
  for (const f of files) {
    const mine = new Map();
    for (const m of f.src.matchAll(decl)) {
      const text = cLiterals(m[2]);
      mine.set(m[1], text);
      if (!constants.has(m[1])) constants.set(m[1], new Set());
      constants.get(m[1]).add(text);
    }
    local.set(f.rel, mine);
  }
  // a constant is the file's own, else one of the headers it includes (and theirs), else any
  const byRel = new Map(files.map((f) => [f.rel, f]));
  const includes = (f) => [...f.src.matchAll(/#include\s+"([^"]+)"/g)].map((m) => m[1])
    .map((h) => [h, join(dirname(f.rel), h)].find((r) => byRel.has(r))).filter(Boolean);
  const resolve = (f, name) => {
    const seen = new Set(), queue = [f.rel];
    while (queue.length) {
      const rel = queue.shift();
      if (seen.has(rel)) continue;
      seen.add(rel);
      if (local.get(rel).has(name)) return [local.get(rel).get(name)];
      queue.push(...includes(byRel.get(rel)));
    }
    return [...(constants.get(name) || [])];
  };
  const out = [];
  const said = new RegExp(String.raw`\b(?:Refusal|MissingItem)\(\s*(?:(${LITS})|(?:std::string(?:_view)?\(\s*)?([A-Z][A-Z0-9_]+)\s*\)?)\s*[,)]`, 'g');
  const error = new RegExp(String.raw`\{\s*"(?:error|problem)"\s*,\s*(?:(${LITS})|(?:std::string\(\s*)?(?:\w+::)*([A-Z][A-Z0-9_]+)\s*\)?)\s*\}`, 'g');
  // a route's refusal of a named sentence, and the reason a MetaTrader send gives for stopping short
  const refused = new RegExp(String.raw`\brefuse\(\s*\w+\s*,\s*(?:(${LITS})|(?:\w+::)*([A-Z][A-Z0-9_]+))\s*\)`, 'g');
  const why = new RegExp(String.raw`\["(?:why|error|problem)"\]\s*=\s*(?:(${LITS})|(?:std::string\(\s*)?(?:\w+::)*([A-Z][A-Z0-9_]+)\s*\)?)\s*;`, 'g');
  for (const f of files) {
    for (const re of [said, error, refused, why]) {
      for (const m of f.src.matchAll(re)) {
        const texts = m[1] ? [cLiterals(m[1])] : resolve(f, m[2]);
        for (const text of texts) if (/[A-Za-z]{2}/.test(text)) out.push({ text: collapse(text), where: `app/${f.rel}` });
      }
    }
  }
  return out;
}

// The page's tables whose texts are looked up by a value found when the page runs: every text of
// the table that is a value (not a key of an object) and reads as a phrase.
export const TABLES = ['SERVER_SHAPES', 'REASONS', 'SERVER_NAME', 'KEY_SHEET', 'BREACH_SAID', 'BREACH_TEXTS', 'NOT_NOW', 'NOT_NOW_NOTHING', 'NOT_A_SENTENCE'];

export function tableTexts(src, file) {
  const out = [];
  const decl = new RegExp(String.raw`^(?:export\s+)?const\s+(${TABLES.join('|')})\s*=\s*`, 'gm');
  const lit = /(['"`])((?:\\.|(?!\1)[^\\\n])*)\1(?!\s*:)/g;
  for (let m = decl.exec(src); m; m = decl.exec(src)) {
    const init = src.slice(decl.lastIndex, initializerEnd(src, decl.lastIndex)).replace(/([(,:=[]\s*)\/(?:\\.|\[(?:\\.|[^\]\\])*\]|[^\/\\\n\[])+\/[a-z]*/g, '$1null');
    for (const s of init.matchAll(lit)) {
      const text = unescapeJs(s[2], s[1]);
      if (text && /[A-Za-z]{2}/.test(text) && /[\s{]/.test(text.trim())) out.push({ text: collapse(text), where: `${file} ${m[1]}` });
    }
  }
  return out;
}

// The inner markup of each element marked data-whole: its key as the page looks it up.
export function wholeTexts(html, file = 'index.html') {
  const out = [];
  const open = /<([a-zA-Z][\w-]*)\b[^>]*\sdata-whole\b[^>]*>/g;
  for (let m = open.exec(html); m; m = open.exec(html)) {
    const tag = m[1].toLowerCase();
    let depth = 1, i = open.lastIndex;
    const any = new RegExp(String.raw`<(/?)${tag}\b[^>]*>`, 'gi');
    any.lastIndex = i;
    let end = html.length;
    for (let t = any.exec(html); t; t = any.exec(html)) {
      depth += t[1] ? -1 : 1;
      if (!depth) { end = t.index; break; }
    }
    const text = collapse(html.slice(i, end));
    if (text) out.push({ text, where: `${file} data-whole` });
  }
  return out;
}

// Each dictionary module's own pairs, by file; a pair a module takes over from another (fa.js
// joins the lists of fa_replay.js and fa_page.js) counts for the module that wrote it.
export async function dictionaries() {
  const files = readdirSync(WEB).filter((f) => /(^|_)fa(_[a-z]+)?\.js$/.test(f) && f !== 'i18n.js')
    .sort((a, b) => (a === 'fa.js') - (b === 'fa.js') || a.localeCompare(b));
  const owner = new Map();
  const out = [];
  for (const f of files) {
    const mod = await import(join(WEB, f));
    const pairs = [];
    for (const v of Object.values(mod)) {
      const list = Array.isArray(v) ? v : v && typeof v === 'object' ? Object.entries(v) : [];
      for (const p of list) {
        if (!Array.isArray(p) || typeof p[0] !== 'string' || typeof p[1] !== 'string' || owner.has(p)) continue;
        owner.set(p, f);
        pairs.push([collapse(p[0]), p[1]]);
      }
    }
    out.push({ file: f, pairs });
  }
  return out;
}
