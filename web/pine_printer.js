// The finished module: the preamble of series functions every build opens with, the module's key,
// and the text of the module around the script's column code.
import { lit, short } from './pine_reader.js';
import { COLUMN_NAMES } from './pine_units.js';
import { namesIn, textOf, treesOfLine } from './pine_tree.js';

// A line of the module's body (see `treesOfLine`) as text, at its depth; the body is printed once,
// when the module is written. `lineParts` gives the line's own lines without the depth.
export function lineText(l) {
  if (typeof l === 'string') return l;
  const pad = ' '.repeat(l.indent);
  if (l.t) return pad + lineParts(l)[0];
  return lineParts(l).map((x) => pad + x).join('\n');
}
const given = (kw, name, t) => `${kw ? kw + ' ' : ''}${name} = ${textOf(t)}`;
export function lineParts(l) {
  if (typeof l === 'string') return l ? [l] : [];
  if (l.t) return [`${given(l.kw, l.name, l.t)}${l.at !== undefined ? `[${l.at}]` : ''};`];
  if (l.declare) return [`let ${l.declare};`];
  if (l.loop) {
    const { counter, bounds, lines } = l.loop;
    return [`for (const ${counter} of R.steps(${bounds.map((b) => textOf(b)).join(', ')}, LOOPS)) {`, ...lines.flatMap(lineParts).map((x) => '  ' + x), '}'];
  }
  if (l.fn) {
    const f = l.fn;
    return [`const ${f.name} = (${f.params.join(', ')}) => {`, ...f.body.map((b) => '  ' + lineParts(b)[0]), `  return ${textOf(f.answer)};`, '};'];
  }
  const q = l.request;
  // one line, so that a block copied into another stays one line of it
  const inner = q.lines.flatMap(lineParts).map((x) => x.trim()).filter((x) => x);
  const cols = new Set();
  for (const x of q.lines) for (const t of treesOfLine(x)) namesIn(t, cols);
  namesIn(q.answer, cols);
  return [`const ${q.req} = R.higher(bars, ${textOf(q.tf)}, (bars) => { ${BLOCK_PREAMBLE} ${columnsFor(cols)} ${inner.join(' ')} return ${textOf(q.answer)}; });`];
}
const N = (n) => ({ name: n });

// ---- the module ----

// Only the columns the code reads are made: those among the names it reads.
export function columnsFor(names) {
  const used = COLUMN_NAMES.filter((n) => names.has(n));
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
const TREND = (s, n, up) => over(s, Math.max(1, Math.round(n)) + 1, (w) => { const x = w[w.length - 1];
  for (let j = 0; j < w.length - 1; j++) if (up ? !(x > w[j]) : !(x < w[j])) return 0; return 1; });
const RISING = (s, n) => TREND(s, n, true), FALLING = (s, n) => TREND(s, n, false);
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
export const BLOCK_PREAMBLE = 'const BARS = bars; ' + PREAMBLE.split('\n').map((l) => l.trim()).filter((l) => l && !l.startsWith('//')).join(' ');

export function fnv1a(text) {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) { h ^= text.charCodeAt(i); h = Math.imul(h, 0x01000193) >>> 0; }
  return h.toString(16).padStart(8, '0');
}

export function keyOf(title, opts) {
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
    const l = s.list[s.at];
    if (l.name === undefined || !l.name.startsWith('set_') || l.indent !== 4) continue;
    s.list[s.at] = '';
    s.list[s.at + 1] = { indent: 4, name: '_' + name, t: { call: 'R.keep', args: [s.gt, s.t, N('first_' + name), N('bars.length')] } };
  }
}

// The names the body and the answer read outside request blocks, which read their own columns.
function columnsRead(rd) {
  const names = new Set();
  for (const l of rd.out) if (!l.request) for (const t of treesOfLine(l)) namesIn(t, names);
  if (rd.dots.some((d) => d.around)) names.add('H').add('L');
  return names;
}

export function moduleText(rd, key) {
  const title = rd.title || (rd.kind === 'strategy' ? 'Converted strategy' : 'Converted script');
  const params = '[' + rd.params.map((p) => `{ key: ${lit(p.key)}, label: ${lit(p.label)}, value: ${short(p.value)}, min: ${short(p.min)}, max: ${short(p.max)}, step: ${short(p.step)} }`).join(', ') + ']';
  const vol = rd.volume ? '\n    // It reads the volume: a feed with none says so rather than draws it.\n    needsVolume: true,' : '';
  if (!rd.walked) fuseKept(rd);
  const body = rd.out.map(lineText).join('\n');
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
    '  ' + columnsFor(rd.walked ? rd.walkedReads : columnsRead(rd)),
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
export function nesting(code) {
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
