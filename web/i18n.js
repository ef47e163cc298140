// English is the source text; Persian comes from the one dictionary below. Lookups check the table's
// own keys only, so names such as "constructor" or "__proto__" never match inherited machinery.
import { FA_TEXTS } from './fa.js';

export const DICTS = ['fa'];

export const FA = Object.create(null);
for (const [k, v] of FA_TEXTS) FA[collapse(k)] = v;

// Page modules may bring their own Persian: pairs [English, Persian] or an object of them. A key
// given twice keeps the later value.
export function addTexts(pairs) {
  const list = Array.isArray(pairs) ? pairs : Object.entries(pairs || {});
  for (const pair of list) {
    if (Array.isArray(pair) && typeof pair[0] === 'string' && typeof pair[1] === 'string') FA[collapse(pair[0])] = pair[1];
  }
}

export const SEARCH_FA = [
  ['EUR', 'یورو'], ['USD', 'دلار'], ['GBP', 'پوند'], ['JPY', 'ین'], ['CHF', 'فرانک'], ['XAU', 'طلا'],
  ['XAG', 'نقره'], ['OIL', 'نفت'], ['BTC', 'بیتکوین'], ['ETH', 'اتریوم'], ['forex', 'فارکس'], ['crypto', 'کریپتو'],
];

let lang = 'en';

function collapse(s) { return String(s).replace(/\s+/g, ' ').trim(); }
const own = (k) => Object.prototype.hasOwnProperty.call(FA, k);

export function lookup(text) {
  if (text == null) return undefined;
  const s = String(text);
  if (own(s)) return FA[s];
  const k = collapse(s);
  return own(k) ? FA[k] : undefined;
}

export function t(text, fallback) {
  if (lang !== 'fa') return text;
  const v = lookup(text);
  if (v !== undefined) return v;
  return fallback !== undefined ? fallback : text;
}

export function tf(key, values) {
  let s = t(key);
  if (s == null) return s;
  s = String(s);
  if (!values) return s;
  const fa = lang === 'fa';
  return s.replace(/\{([A-Za-z0-9_]+)\}/g, (m, name) => (Object.prototype.hasOwnProperty.call(values, name) ? (fa ? inPersian(String(values[name])) : String(values[name])) : m));
}

const LATIN = /[A-Za-z]/;
const PERSIAN_LETTER = /[\u0600-\u065f\u066e-\u06ef\u06fa-\u06ff]/;
// A value set into a Persian sentence. After Persian letters the bidirectional algorithm reads
// Latin digits as Arabic numbers, so "2022-09-15" shows as 15-09-2022 and "+1.5R" loses its R:
// a figure, date, symbol or code keeps its own order inside a left-to-right isolate. Figures with
// no Latin letter are written in Persian digits with the Persian percent sign; a symbol or code
// keeps its Latin digits. Markup, values already isolated and Persian words pass as they are.
export function inPersian(v) {
  if (!v || v.includes('<') || v.charCodeAt(0) === 0x2066 || v.charCodeAt(0) === 0x2068) return v;
  const figure = !LATIN.test(v);
  const out = figure ? v.replace(/[0-9]/g, (d) => String.fromCharCode(0x6f0 + Number(d))).replace(/%/g, '\u066a') : v;
  // a phrase of Persian words keeps its own order around the figures it holds
  if (PERSIAN_LETTER.test(v)) return out;
  if (!/[0-9A-Za-z\u06f0-\u06f9]/.test(out) || /^[\u06f0-\u06f9]+$/.test(out)) return out;
  return '\u2066' + out + '\u2069';
}

// ---- texts drawn on a canvas ----

// The native window's engine (WebKitGTK) lays out isolates (U+2066 to U+2069) in the page's text,
// but its canvas drawing passes over them as if they were not there, so a name, figure or date
// isolated inside a sentence drawn on a canvas runs into the words around it. It does draw the
// older embeddings (U+202A to U+202C) in order, as Chromium does both. On a canvas each isolate
// is written as the embedding of its direction: left-to-right and right-to-left as they are, a
// first-strong one by its first letter outside any isolate nested in it (left to right when it has
// none); an isolate's end as the embedding's end, one without a beginning dropped.
const ISOLATE = /[\u2066-\u2069]/;
const RIGHT_LETTER = /[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufefc]/;
const LEFT_LETTER = /[A-Za-z\u00c0-\u024f\u0370-\u03ff\u0400-\u04ff]/;
const LRE = '\u202a', RLE = '\u202b', PDF = '\u202c';

function firstStrong(s, from) {
  let depth = 0;
  for (let j = from; j < s.length; j++) {
    const c = s[j];
    if (c === '\u2066' || c === '\u2067' || c === '\u2068') depth++;
    else if (c === '\u2069') { if (depth-- === 0) break; }
    else if (depth === 0 && RIGHT_LETTER.test(c)) return RLE;
    else if (depth === 0 && LEFT_LETTER.test(c)) return LRE;
  }
  return LRE;
}

export function embedded(text) {
  const s = String(text ?? '');
  if (!ISOLATE.test(s)) return s;
  let out = '', open = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if (c === '\u2066') { out += LRE; open++; }
    else if (c === '\u2067') { out += RLE; open++; }
    else if (c === '\u2068') { out += firstStrong(s, i + 1); open++; }
    else if (c === '\u2069') { if (open) { out += PDF; open--; } }
    else out += c;
  }
  return out;
}

// CTX, a canvas's 2D context, made to write every text it draws or measures with embeddings for
// isolates; every canvas of the page that draws text is taken through here once.
const inOrder = new WeakSet();
export function writesInOrder(ctx) {
  if (!ctx || inOrder.has(ctx)) return ctx;
  for (const name of ['fillText', 'strokeText', 'measureText']) {
    const own = ctx[name];
    if (typeof own === 'function') ctx[name] = function (text, ...rest) { return own.call(this, embedded(text), ...rest); };
  }
  inOrder.add(ctx);
  return ctx;
}

export function setLanguage(code) {
  lang = code === 'fa' ? 'fa' : 'en';
  const doc = globalThis.document;
  if (doc && doc.documentElement) {
    doc.documentElement.setAttribute('lang', lang);
    doc.documentElement.setAttribute('dir', 'ltr');
    if (doc.body) doc.body.classList.toggle('fa', lang === 'fa');
  }
  return lang;
}

export function language() { return lang; }

// FN run with the texts made in CODE while the document keeps its own language: a share picture's
// texts are made so, since switching the root's language restyles the whole page twice.
export function inLanguage(code, fn) {
  const was = lang;
  lang = code === 'fa' ? 'fa' : 'en';
  try { return fn(); } finally { lang = was; }
}

export function joint(persian = '، ') { return lang === 'fa' ? persian : ' — '; }

const ONES = ['', 'یک', 'دو', 'سه', 'چهار', 'پنج', 'شش', 'هفت', 'هشت', 'نه'];
const TEENS = ['ده', 'یازده', 'دوازده', 'سیزده', 'چهارده', 'پانزده', 'شانزده', 'هفده', 'هجده', 'نوزده'];
const TENS = ['', '', 'بیست', 'سی', 'چهل', 'پنجاه', 'شصت', 'هفتاد', 'هشتاد', 'نود'];
const HUNDREDS = ['', 'صد', 'دویست', 'سیصد', 'چهارصد', 'پانصد', 'ششصد', 'هفتصد', 'هشتصد', 'نهصد'];

function below1000(n) {
  const words = [];
  const h = Math.floor(n / 100), rest = n % 100;
  if (h) words.push(HUNDREDS[h]);
  if (rest >= 20) {
    words.push(TENS[Math.floor(rest / 10)]);
    if (rest % 10) words.push(ONES[rest % 10]);
  } else if (rest >= 10) {
    words.push(TEENS[rest - 10]);
  } else if (rest) {
    words.push(ONES[rest]);
  }
  return words.join(' و ');
}

export function persianNumber(n) {
  if (typeof n !== 'number' || !Number.isInteger(n) || n < 0 || n > 999999) return String(n);
  if (n === 0) return 'صفر';
  const th = Math.floor(n / 1000), rest = n % 1000;
  if (!th) return below1000(rest);
  const head = th === 1 ? 'هزار' : below1000(th) + ' هزار';
  return rest ? head + ' و ' + below1000(rest) : head;
}

export function counted(n) { return lang === 'fa' ? persianNumber(n) : String(n); }

// A count's sentence by English's one plural rule: ONE when N is exactly 1, MANY for any other
// number (0 trades, 2 trades), filled as tf fills. Persian says a count one way whatever the
// number, so it takes MANY's entry unless ONE has one of its own.
export function plural(n, one, many, values) {
  const single = Number(n) === 1 && (lang !== 'fa' || lookup(one) !== undefined);
  return tf(single ? one : many, values);
}

// ---- translating markup in place ----

const keptText = new WeakMap();

function each(root, selector, fn) {
  if (root.matches && root.matches(selector)) fn(root);
  root.querySelectorAll(selector).forEach(fn);
}

export function apply(root) {
  const doc = globalThis.document;
  if (!doc) return;
  root = root || doc.body;
  if (!root) return;
  if (root.nodeType !== 1) root = root.parentElement || doc.body;

  each(root, '[data-whole]', (el) => {
    if (!el.hasAttribute('data-en-html')) el.setAttribute('data-en-html', el.innerHTML);
    const en = el.getAttribute('data-en-html');
    const v = lang === 'fa' ? lookup(collapse(en)) : undefined;
    const want = v !== undefined && v !== collapse(en) ? v : en;
    if (el.innerHTML !== want) el.innerHTML = want;
  });

  const walker = doc.createTreeWalker(root, 4 /* NodeFilter.SHOW_TEXT */);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const parent = n.parentElement;
    if (!parent || parent.closest('script,style,[data-raw],[data-whole]')) continue;
    let en = keptText.get(n);
    if (en === undefined) {
      if (!n.nodeValue.trim()) continue;
      en = n.nodeValue;
      keptText.set(n, en);
    }
    const key = collapse(en);
    const v = lang === 'fa' ? lookup(key) : undefined;
    let want = en;
    if (v !== undefined && v !== key) {
      const lead = /^\s*/.exec(en)[0], tail = /\s*$/.exec(en)[0];
      want = lead + v + tail;
    }
    if (n.nodeValue !== want) n.nodeValue = want;
  }

  each(root, '[title]', (el) => {
    const title = el.getAttribute('title');
    if (!el.hasAttribute('data-en-title') || title !== el.getAttribute('data-fa-title')) el.setAttribute('data-en-title', title);
    const shown = t(el.getAttribute('data-en-title'));
    el.setAttribute('data-fa-title', shown);
    if (title !== shown) el.setAttribute('title', shown);
  });
  each(root, '[placeholder]', (el) => {
    if (!el.hasAttribute('data-en-placeholder')) el.setAttribute('data-en-placeholder', el.getAttribute('placeholder'));
    const shown = t(el.getAttribute('data-en-placeholder'));
    if (el.getAttribute('placeholder') !== shown) el.setAttribute('placeholder', shown);
  });
  each(root, '[aria-label]', (el) => {
    if (!el.hasAttribute('data-en-aria')) el.setAttribute('data-en-aria', el.getAttribute('aria-label'));
    const shown = t(el.getAttribute('data-en-aria'));
    if (el.getAttribute('aria-label') !== shown) el.setAttribute('aria-label', shown);
  });
}

