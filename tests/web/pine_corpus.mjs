// A record of what the Pine converter answers, for checking that a change to the converter keeps
// its behaviour: every script the page tests hand it, and a seeded set of generated scripts, with
// each verdict, each module text and what each accepted module draws and decides on seeded bars.
//
//   node tests/web/pine_corpus.mjs record FILE    gather the scripts, convert and draw them, write FILE
//   node tests/web/pine_corpus.mjs compare FILE   convert and draw FILE's scripts again and compare
//
// Module texts may differ between the two; verdicts and values must not. Each accepted script is
// also drawn walked bar by bar (`{walk: true}`), and both ways must draw the same on every bar:
// each run lists the drawings where they part.
import { spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync, readdirSync, mkdtempSync, rmSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { tmpdir } from 'node:os';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { convert } from '../../web/pine.js';
import { load, randomBars } from './pine_load.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const ROOT = join(HERE, '..', '..');
const GENERATED = Number(process.env.PINE_CORPUS_GENERATED) || 400;

// ---- the scripts the tests hold ----
function fromTests() {
  const dir = mkdtempSync(join(tmpdir(), 'pine-corpus-'));
  const out = join(dir, 'scripts.jsonl');
  writeFileSync(out, '');
  const files = readdirSync(HERE).filter((f) => f.endsWith('.test.js')).map((f) => join('tests', 'web', f));
  const r = spawnSync(process.execPath, ['--test', ...files], {
    cwd: ROOT, encoding: 'utf8', maxBuffer: 1 << 28,
    env: { ...process.env, PINE_CORPUS_OUT: out, NODE_OPTIONS: `--import=${join(HERE, 'pine_corpus_hook.mjs')}` },
  });
  if (r.status !== 0) process.stderr.write('some page tests failed while the scripts were gathered; their scripts are kept\n');
  const seen = new Set(), scripts = [];
  for (const line of readFileSync(out, 'utf8').split('\n')) {
    if (!line) continue;
    const s = JSON.parse(line);
    if (typeof s.source !== 'string' || s.source.length > 20000) continue;
    const id = JSON.stringify([s.source, s.opts]);
    if (seen.has(id)) continue;
    seen.add(id);
    scripts.push({ source: s.source, opts: s.opts || {} });
  }
  rmSync(dir, { recursive: true, force: true });
  return scripts;
}

// ---- generated scripts ----
export function generated(count, seed = 20240101) {
  let s = seed >>> 0;
  const rnd = () => ((s = (Math.imul(s, 1664525) + 1013904223) >>> 0) / 4294967296);
  const pick = (list) => list[Math.floor(rnd() * list.length)];
  const len = () => pick([2, 3, 5, 8, 14, 20]);
  const SOURCES = ['close', 'open', 'high', 'low', 'hl2', 'hlc3', 'ohlc4', 'volume'];
  const out = [];
  for (let k = 0; k < count; k++) {
    const names = [];
    const series = (depth = 0) => {
      const r = rnd();
      if (depth > 2 || r < 0.25) return names.length && rnd() < 0.5 ? pick(names) : pick(SOURCES);
      if (r < 0.35) return `${series(depth + 1)}[${pick([1, 2, 3])}]`;
      if (r < 0.45) return `(${series(depth + 1)} ${pick(['+', '-', '*', '/'])} ${series(depth + 1)})`;
      if (r < 0.5) return `${series(depth + 1)} ${pick(['+', '-'])} ${pick(['0.0001', '1', '2.5', '0'])}`;
      if (r < 0.55) return `(${cond(depth + 1)} ? ${series(depth + 1)} : ${pick(['na', series(depth + 1)])})`;
      if (r < 0.6) return `nz(${series(depth + 1)})`;
      if (r < 0.63) return `math.max(${series(depth + 1)}, ${series(depth + 1)})`;
      if (r < 0.66) return `math.abs(${series(depth + 1)})`;
      const call = pick([
        () => `ta.sma(${series(depth + 1)}, ${len()})`, () => `ta.ema(${series(depth + 1)}, ${len()})`,
        () => `ta.rma(${series(depth + 1)}, ${len()})`, () => `ta.wma(${series(depth + 1)}, ${len()})`,
        () => `ta.rsi(${series(depth + 1)}, ${len()})`, () => `ta.atr(${len()})`, () => `ta.tr`, () => `ta.tr(true)`,
        () => `ta.stdev(${series(depth + 1)}, ${len()}${pick(['', ', true', ', false'])})`,
        () => `ta.highest(${pick(['', 'high, ', 'close, '])}${len()})`, () => `ta.lowest(${pick(['', 'low, '])}length=${len()})`,
        () => `ta.highestbars(${pick(['', 'high, '])}${len()})`, () => `ta.lowestbars(low, ${len()})`,
        () => `ta.change(${series(depth + 1)}${pick(['', ', 2'])})`, () => `ta.mom(${series(depth + 1)}, ${len()})`,
        () => `ta.cum(${series(depth + 1)})`, () => `ta.median(${series(depth + 1)}, ${len()})`, () => `ta.dev(${series(depth + 1)}, ${len()})`,
        () => `ta.variance(${series(depth + 1)}, ${len()})`, () => `ta.cci(${series(depth + 1)}, ${len()})`, () => `ta.roc(close, ${len()})`,
        () => `ta.vwma(close, ${len()})`, () => `ta.mfi(hlc3, ${len()})`, () => `ta.wpr(${len()})`, () => `ta.linreg(close, ${len()}, 0)`,
        () => `ta.percentrank(close, ${len()})`, () => `ta.sar(0.02, 0.02, 0.2)`, () => `ta.barssince(${cond(depth + 1)})`,
        () => `ta.valuewhen(${cond(depth + 1)}, ${series(depth + 1)}, ${pick([0, 1])})`,
        () => `ta.pivothigh(${pick(['', 'high, '])}${pick([1, 2])}, ${pick([1, 2])})`, () => `ta.pivotlow(leftbars=2, rightbars=${pick([1, 2])})`,
        () => `ta.stoch(close, high, low, ${len()})`, () => `ta.hma(close, ${pick([4, 9])})`, () => `fixnan(${series(depth + 1)})`,
        () => `ta.rising(close, ${pick([1, 2, 3])})`, () => `ta.falling(close, ${pick([1, 2, 3])})`,
        () => `request.security(syminfo.tickerid, ${pick(['"5"', '"15"', '"60"'])}, ${series(depth + 1)})`,
      ]);
      return call();
    };
    const cond = (depth = 0) => {
      const r = rnd();
      if (r < 0.3) return `ta.crossover(${series(depth + 1)}, ${series(depth + 1)})`;
      if (r < 0.4) return `ta.crossunder(${series(depth + 1)}, ${series(depth + 1)})`;
      if (r < 0.5 && depth < 2) return `${cond(depth + 1)} ${pick(['and', 'or'])} ${cond(depth + 1)}`;
      if (r < 0.55) return `not ${cond(depth + 1)}`;
      return `${series(depth + 1)} ${pick(['>', '<', '>=', '<=', '==', '!='])} ${series(depth + 1)}`;
    };
    const strategy = rnd() < 0.35;
    const version = pick([5, 5, 5, 6, 4]);
    const lines = [`//@version=${version}`];
    if (strategy) lines.push(`strategy("G${k}"${pick(['', ', overlay=true', ', overlay=true, initial_capital=1000'])})`);
    else lines.push(`${version < 5 ? 'study' : 'indicator'}("G${k}"${pick(['', ', overlay=true'])})`);
    const body = [];
    const fresh = () => 'v' + names.length;
    const steps = 2 + Math.floor(rnd() * 6);
    for (let j = 0; j < steps; j++) {
      const r = rnd();
      if (r < 0.3) { const n = fresh(); body.push(`${n} = ${series()}`); names.push(n); }
      else if (r < 0.4) { const n = fresh(); body.push(`len${j} = input.int(${len()}, "Length ${j}", minval=1)`, `${n} = ta.sma(close, len${j})`); names.push(n); }
      else if (r < 0.5) { const n = fresh(); body.push(`var float ${n} = na`, `if ${cond()}`, `    ${n} := ${series()}`); names.push(n); }
      else if (r < 0.58) { const n = fresh(); body.push(`${n} = 0.0`, `${n} := ${cond()} ? nz(${n}[1]) + 1 : 0`); names.push(n); }
      else if (r < 0.64) { const n = fresh(); body.push(`${n} = 0.0`, `for i = 1 to ${pick([2, 3, 5])}`, `    ${n} += ${pick(['close[i]', 'i', 'high - low'])}`); names.push(n); }
      else if (r < 0.7) { const n = fresh(); body.push(`f${j}(x, n) => ta.${pick(['sma', 'ema', 'highest'])}(x, n) - x`, `${n} = f${j}(${pick(SOURCES)}, ${len()})`); names.push(n); }
      else if (r < 0.76) { const a = fresh(); names.push(a); const b = fresh(); names.push(b); body.push(`[${a}, ${b}, _] = ta.${pick(['macd(close, 12, 26, 9)', 'bb(close, 20, 2)', 'kc(close, 20, 2)', 'dmi(14, 14)'])}`); }
      else if (r < 0.82) { const n = fresh(); body.push(`if ${cond()}`, `    ${n} = ${series()}`, `if ${cond()}`, `    ${n} = ${series()}`); names.push(n); }
      else if (r < 0.88) { const n = fresh(); body.push(`${n} = ${series()}`, `if ${cond()}`, `    ${n} := ${series()}`, 'else', `    ${n} := ${series()}`); names.push(n); }
      else { const n = fresh(); body.push(`${n} = ${cond()}`); names.push(n); }
    }
    const shown = names.length ? pick(names) : 'close';
    if (strategy) {
      body.push(`if ${cond()}`, `    strategy.entry("L", strategy.long)`);
      if (rnd() < 0.5) body.push(`if ${cond()}`, `    strategy.entry("S", strategy.short)`);
      if (rnd() < 0.5) body.push(`strategy.exit("X", "L", loss=${pick([10, 50])}, profit=${pick([20, 100])})`);
      if (rnd() < 0.4) body.push(`if ${cond()}`, `    strategy.close("L")`);
      if (rnd() < 0.5) body.push(`plot(${shown})`);
    } else {
      body.push(`plot(${shown}${pick(['', ', color=color.red', ', color=color.rgb(20, 200, 300)'])})`);
      if (rnd() < 0.4) body.push(`plotshape(${cond()}, location=location.belowbar)`);
      if (rnd() < 0.3) body.push(`hline(${pick(['0', '70', '1.1'])})`);
      if (rnd() < 0.3) body.push(`plot(${pick(names.length ? names : ['open'])}, color=color.blue)`);
    }
    out.push({ source: [...lines, ...body].join('\n') + '\n', opts: rnd() < 0.2 ? { walk: true } : {} });
  }
  return out;
}

// ---- converting and drawing ----
const BARS = randomBars(600, 31);
const ENV = { point: 0.00001 };

function verdict(c) {
  if (c.ok) return { ok: true, kind: c.kind, key: c.key, entries: c.entries, exits: c.exits, closes: c.closes, params: c.params, dropped: c.dropped, ignored: c.ignored, needsVolume: c.needsVolume, settings: c.settings };
  return { ok: false, reason: c.reason, problems: (c.problems || []).map((p) => [p.why, p.line]) };
}
const plain = (x) => JSON.parse(JSON.stringify(x, (k, v) => (typeof v === 'number' && !Number.isFinite(v) ? String(v) : v)));
async function drawing(c) {
  if (!c.ok) return null;
  try {
    const m = await load(c.code);
    const out = {};
    for (const [key, def] of Object.entries(m.INDICATORS || {})) {
      const p = Object.fromEntries((def.params || []).map((q) => [q.key, q.value]));
      out['indicator:' + key] = plain(def.build(BARS, p, ENV));
    }
    if (m.STRATEGY) {
      const p = Object.fromEntries((m.STRATEGY.params || []).map((q) => [q.key, q.value]));
      out.strategy = plain(m.STRATEGY.build(BARS, p, ENV));
    }
    return out;
  } catch (err) {
    return { failed: String(err && err.message || err) };
  }
}
function converted(source, opts) {
  try { return convert(source, opts); } catch (err) { return { ok: false, reason: 'threw: ' + (err && err.message), problems: [] }; }
}
async function run(scripts) {
  const rows = [];
  for (const s of scripts) {
    const c = converted(s.source, s.opts);
    const row = { verdict: verdict(c), code: c.ok ? c.code : null, drawn: await drawing(c) };
    if (c.ok && !s.opts.walk) row.walked = await drawing(converted(s.source, { ...s.opts, walk: true }));
    rows.push(row);
  }
  return rows;
}

// Where two drawings part: each list of values (a plot, a rule's bars) by its path, with how many
// of its bars differ and the first of them. A value given once stands for every bar (the column
// form keeps a fixed stop as one number where the walk lists it per bar).
const flat = (x) => Array.isArray(x) && x.every((v) => typeof v !== 'object' || v === null);
const once = (x) => typeof x === 'number' || x === null || typeof x === 'string';
function apart(a, b, path = '') {
  if (flat(a) && once(b)) return apart(a, a.map(() => b), path);
  if (once(a) && flat(b)) return apart(b.map(() => a), b, path);
  if (flat(a) && flat(b) && a.length === b.length) {
    const bad = a.flatMap((x, i) => (same(x, b[i]) ? [] : [i]));
    return bad.length ? [{ path, bars: bad.length, first: [bad[0], a[bad[0]], b[bad[0]]] }] : [];
  }
  if (a && b && typeof a === 'object' && typeof b === 'object' && Array.isArray(a) === Array.isArray(b)) {
    const keys = [...new Set([...Object.keys(a), ...Object.keys(b)])];
    return keys.flatMap((k) => apart(a[k], b[k], path ? `${path}.${k}` : k));
  }
  return same(a, b) ? [] : [{ path, bars: 1, first: [null, a, b] }];
}

// The accepted scripts whose default drawing and walked drawing part, with where.
const partedOf = (rows, scripts) => rows.flatMap((r, i) => {
  const where = r.walked ? apart(r.drawn, r.walked) : [];
  return where.length ? [{ i, source: scripts[i].source, apart: where }] : [];
});
export const bothWays = async (scripts) => partedOf(await run(scripts), scripts);
function tellBothWays(rows, scripts) {
  const parted = partedOf(rows, scripts);
  console.log(`${rows.filter((r) => r.walked).length} accepted scripts drawn both ways: ${parted.length} draw differently walked`);
  for (const p of parted) console.log(JSON.stringify(p));
  return parted.length;
}

// Values equal, allowing for the last bits of a sum worked out in another order.
function same(a, b) {
  if (typeof a === 'number' && typeof b === 'number') return a === b || Math.abs(a - b) <= 1e-9 * Math.max(1, Math.abs(a));
  if (Array.isArray(a)) return Array.isArray(b) && a.length === b.length && a.every((x, i) => same(x, b[i]));
  if (a && typeof a === 'object') {
    if (!b || typeof b !== 'object') return false;
    const ka = Object.keys(a).sort(), kb = Object.keys(b).sort();
    return same(ka, kb) && ka.every((k) => same(a[k], b[k]));
  }
  return a === b;
}

const [how, file] = process.argv.slice(2);
if (import.meta.url !== pathToFileURL(process.argv[1] || '').href) {
  // imported by a test: nothing to do here
} else if (how === 'record' && file) {
  const tests = fromTests();
  const scripts = [...tests, ...generated(GENERATED)];
  const rows = await run(scripts);
  writeFileSync(file, JSON.stringify({ scripts, rows }));
  const ok = rows.filter((r) => r.verdict.ok).length;
  console.log(`recorded ${scripts.length} scripts (${tests.length} from the tests, ${scripts.length - tests.length} generated): ${ok} converted, ${scripts.length - ok} refused`);
  tellBothWays(rows, scripts);
} else if (how === 'compare' && file) {
  const before = JSON.parse(readFileSync(file, 'utf8'));
  const rows = await run(before.scripts);
  let verdicts = 0, values = 0, drawnBefore = 0, texts = 0;
  const differ = [];
  rows.forEach((r, i) => {
    const b = before.rows[i];
    const v = same(r.verdict, b.verdict);
    if (v) verdicts++;
    if (b.drawn) drawnBefore++;
    const d = same(r.drawn, b.drawn);
    if (b.drawn && d) values++;
    if (r.code === b.code) texts++;
    if (!v || !d) differ.push({ i, source: before.scripts[i].source, opts: before.scripts[i].opts, before: b.verdict, after: r.verdict, values: d, ...(d ? {} : { apart: apart(b.drawn, r.drawn) }) });
  });
  console.log(`${rows.length} scripts: ${verdicts} verdicts the same, ${values} of ${drawnBefore} drawings the same, ${texts} module texts unchanged`);
  for (const d of differ) console.log(JSON.stringify(d));
  const parted = tellBothWays(rows, before.scripts);
  process.exitCode = differ.length || parted ? 1 : 0;
} else {
  console.error('usage: node tests/web/pine_corpus.mjs record|compare FILE');
  process.exitCode = 2;
}
