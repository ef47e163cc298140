// The page's modules import each other one way: no circle, no file that is not there, nobody imports
// the start-up, and a module loads lazily only where the page must load it on first use. No failure
// is swallowed by an empty catch.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const WEB = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web');
// Loaded on first use: the similar-moments window, the TradingView script converter, the prop
// challenge window, the strategy laboratory and its comparison with the person's trades.
const LAZY = new Set(['similar.js', 'pine.js', 'pine_fa.js', 'propui.js', 'lab.js', 'against.js']);
// The sandbox worker imports the person's file from its one-time address, named only at run time.
const BY_ADDRESS = new Set(['sandbox-worker.js']);

// Comments and the text of strings go; the quotes stay, so `import('./x.js')` keeps its name.
function code(src) {
  let out = '';
  for (let i = 0; i < src.length;) {
    const c = src[i], d = src[i + 1];
    if (c === '/' && d === '/') { while (i < src.length && src[i] !== '\n') i++; continue; }
    if (c === '/' && d === '*') { const e = src.indexOf('*/', i + 2); const end = e < 0 ? src.length : e + 2; out += ' ' + src.slice(i, end).replace(/[^\n]/g, ''); i = end; continue; }
    if (c === '"' || c === "'" || c === '`') {
      let j = i + 1;
      while (j < src.length && src[j] !== c) { if (src[j] === '\\') j++; j++; }
      const body = src.slice(i + 1, j);
      out += c + (/^\.\/[\w.-]+\.js$/.test(body) ? body : body.replace(/[^\n]/g, '')) + c;
      i = j + 1;
      continue;
    }
    out += c;
    i++;
  }
  return out;
}

function modules() {
  const out = new Map();
  for (const name of fs.readdirSync(WEB).filter((f) => f.endsWith('.js')).sort()) {
    const src = fs.readFileSync(path.join(WEB, name), 'utf8');
    const text = code(src);
    const stat = new Set(), lazy = new Set(), blind = [];
    for (const m of text.matchAll(/(?:^|[;\s}])(?:import|export)\s[^;]*?\sfrom\s*['"]\.\/([\w.-]+\.js)['"]/g)) stat.add(m[1]);
    for (const m of text.matchAll(/(?:^|[;\s}])import\s*['"]\.\/([\w.-]+\.js)['"]/g)) stat.add(m[1]);
    for (const m of text.matchAll(/\bimport\s*\(\s*([^)]*)\)/g)) {
      const lit = /^['"]\.\/([\w.-]+\.js)['"]$/.exec(m[1].trim());
      if (lit) lazy.add(lit[1]); else blind.push(m[0]);
    }
    out.set(name, { src, text, stat, lazy, blind });
  }
  return out;
}

const mods = modules();

// A circle as the list of modules around it, or null.
export function circle(graph) {
  const state = new Map();
  const trail = [];
  function visit(n) {
    state.set(n, 1);
    trail.push(n);
    for (const m of graph.get(n) || []) {
      if (!graph.has(m)) continue;
      if (state.get(m) === 1) return trail.slice(trail.indexOf(m)).concat(m);
      if (!state.has(m)) { const c = visit(m); if (c) return c; }
    }
    trail.pop();
    state.set(n, 2);
    return null;
  }
  for (const n of graph.keys()) if (!state.has(n)) { const c = visit(n); if (c) return c; }
  return null;
}

test('the circle finder finds a circle and passes a graph that runs one way', () => {
  const g = (o) => new Map(Object.entries(o));
  assert.equal(circle(g({ 'a.js': ['b.js'], 'b.js': ['c.js'], 'c.js': [] })), null);
  assert.deepEqual(circle(g({ 'a.js': ['b.js'], 'b.js': ['c.js'], 'c.js': ['a.js'] })), ['a.js', 'b.js', 'c.js', 'a.js']);
  assert.deepEqual(circle(g({ 'a.js': ['a.js'] })), ['a.js', 'a.js']);
});

test('the modules of the page import each other without a circle, lazy imports included', () => {
  const graph = new Map([...mods].map(([n, m]) => [n, [...m.stat, ...m.lazy]]));
  const c = circle(graph);
  assert.equal(c, null, c ? 'circle: ' + c.join(' → ') : '');
});

test('no module imports a file that is not there, and none imports the start-up', () => {
  for (const [name, m] of mods) {
    for (const dep of [...m.stat, ...m.lazy]) {
      assert.ok(mods.has(dep), `${name} imports ${dep}, which is not there`);
      assert.notEqual(dep, 'app.js', `${name} imports the start-up`);
    }
  }
});

test('a module loads lazily only where the page loads it on first use', () => {
  for (const [name, m] of mods) {
    if (!BY_ADDRESS.has(name)) assert.deepEqual(m.blind, [], `${name} imports a module named at run time`);
    else assert.equal(m.blind.length, 1, `${name} imports one file by address`);
    for (const dep of m.lazy) assert.ok(LAZY.has(dep), `${name} loads ${dep} lazily`);
  }
});

// Each empty handler as "file:line: text".
export function emptyCatches(name, text) {
  const found = [];
  const line = (i) => text.slice(0, i).split('\n').length;
  for (const m of text.matchAll(/(?<!\.)\bcatch\s*(?:\([^)]*\))?\s*\{\s*\}/g)) found.push(`${name}:${line(m.index)}: ${m[0]}`);
  const emptyFn = /^\s*(?:async\s*)?(?:\(\s*[\w\s,]*\)|\w+)\s*=>\s*(?:\{\s*\}|undefined|null|void 0)\s*$|^\s*(?:async\s*)?function\s*\w*\s*\([^)]*\)\s*\{\s*\}\s*$/;
  for (const m of text.matchAll(/\.(catch|then)\s*\(/g)) {
    const args = [];
    let depth = 0, start = m.index + m[0].length, i = start;
    for (; i < text.length; i++) {
      const c = text[i];
      if (c === '(' || c === '{' || c === '[') depth++;
      else if (c === ')' || c === '}' || c === ']') { if (depth === 0) break; depth--; }
      else if (c === ',' && depth === 0) { args.push(text.slice(start, i)); start = i + 1; }
    }
    args.push(text.slice(start, i));
    const handler = m[1] === 'catch' ? args[0] : args[1];
    if (handler !== undefined && emptyFn.test(handler)) found.push(`${name}:${line(m.index)}: .${m[1]}(${args.join(',').trim().slice(0, 60)})`);
  }
  return found;
}

test('the empty-catch finder sees the shapes that swallow a failure', () => {
  const seen = (s) => emptyCatches('x.js', code(s)).length;
  for (const s of ['try { a(); } catch {}', 'try { a(); } catch (e) { /* gone */ }', 'p.catch(() => {})', 'p.catch((e) => { })',
    'p.catch(() => undefined)', 'p.then((v) => v, () => {})', 'p.catch(function () {})', 'p.catch(async () => {})']) assert.equal(seen(s), 1, s);
  for (const s of ['try { a(); } catch (e) { log(e); }', 'p.catch(say)', 'p.then(() => {})', 'p.catch((e) => note(e))', 'p.then(() => x, (e) => note(e))']) assert.equal(seen(s), 0, s);
});

test('no catch in the page swallows a failure, the inline scripts of index.html included', () => {
  const found = [];
  for (const [name, m] of mods) found.push(...emptyCatches(name, m.text));
  const html = fs.readFileSync(path.join(WEB, 'index.html'), 'utf8');
  const inline = [...html.matchAll(/<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  assert.ok(inline.length >= 3, 'the three early scripts are read');
  inline.forEach((src, i) => found.push(...emptyCatches(`index.html script ${i + 1}`, code(src))));
  assert.deepEqual(found, []);
});
