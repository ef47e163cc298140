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

// The end of a constant's initializer: the first semicolon or line end outside brackets and quotes.
function initializerEnd(src, from) {
  let depth = 0, quote = null;
  for (let i = from; i < src.length; i++) {
    const c = src[i];
    if (quote) { if (c === '\\') i++; else if (c === quote) quote = null; continue; }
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
  const rawDepth = () => stack.some((e) => e.raw);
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
    if (!raw && !rawDepth()) {
      for (const k of ['title', 'placeholder', 'aria-label']) {
        if (attrs[k] && /[A-Za-z]/.test(attrs[k])) out.push({ text: collapse(decode(attrs[k])), where: `${file} ${k}` });
      }
    }
    if (!VOID.has(tag) && !m[4]) stack.push({ tag, raw });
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
    }
    if (f.endsWith('.html')) all.push(...markupTexts(readFileSync(join(WEB, f), 'utf8'), f));
  }
  return all;
}
