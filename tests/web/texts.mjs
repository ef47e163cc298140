// Collects the English texts the page shows from its sources: literal arguments of t(), tf() and
// toast(), and the markup texts of index.html (text, title, placeholder, aria-label), leaving out
// scripts, styles and everything under data-raw.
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
    if (f.endsWith('.js') && f !== 'dsttable.js' && f !== 'fa.js') all.push(...scriptTexts(readFileSync(join(WEB, f), 'utf8'), f));
    if (f.endsWith('.html')) all.push(...markupTexts(readFileSync(join(WEB, f), 'utf8'), f));
  }
  return all;
}
