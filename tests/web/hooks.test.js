// The calls that run up the page's import graph: an unfilled hook says so by name and answers its
// neutral value, a wrong fill is refused at once, and every hook a module declares is filled by the
// start-up and by nobody else.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { declare, fill, unfilled, declared } from '../../web/hooks.js';
import * as log from '../../web/log.js';

const WEB = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web');

test('an unfilled hook logs "not wired" with its name once and answers its neutral value; a filled one reaches the filler', () => {
  const up = declare('testowner', { count: () => 0, ask: (x) => ({ neutral: x }) });
  assert.deepEqual(unfilled().filter((k) => k.startsWith('testowner.')), ['testowner.ask', 'testowner.count']);
  const seen = () => log.events().filter((e) => e.msg.startsWith('not wired') && e.d.hook === 'testowner.count').length;
  assert.equal(up.count(), 0);
  assert.equal(up.count(), 0);
  assert.equal(seen(), 1, 'said once, not on every call');
  assert.ok(log.events().some((e) => e.lvl === 'error' && e.msg === 'not wired: testowner.count'));
  assert.deepEqual(up.ask(3), { neutral: 3 });
  fill('testowner', { count: () => 7, ask: (x) => x * 2 });
  assert.equal(up.count(), 7);
  assert.equal(up.ask(3), 6);
  assert.deepEqual(unfilled().filter((k) => k.startsWith('testowner.')), []);
  assert.ok(declared().includes('testowner.ask'));
});

test('a wiring mistake is refused when it is made', () => {
  declare('testrefuse', { one: () => null });
  for (const [what, act, why] of [
    ['a name never declared', () => fill('testrefuse', { two: () => 1 }), /no hook testrefuse\.two/],
    ['an owner never declared', () => fill('nobody', { one: () => 1 }), /no hook nobody\.one/],
    ['a value that is no function', () => fill('testrefuse', { one: 5 }), /filled with no function/],
    ['a hook declared twice', () => declare('testrefuse', { one: () => null }), /declared twice/],
    ['a hook with no neutral answer', () => declare('testbare', { one: null }), /needs a neutral function/],
  ]) assert.throws(act, why, what);
});

// The top-level keys of the object literal that opens at text[at] ('{').
function keysAt(text, at) {
  const keys = [];
  let depth = 0, start = at + 1;
  for (let i = at; i < text.length; i++) {
    const c = text[i];
    if (c === '{' || c === '(' || c === '[') depth++;
    else if (c === '}' || c === ')' || c === ']') depth--;
    if ((depth === 1 && c === ',') || depth === 0) {
      const m = /^\s*(?:\.\.\.)?([A-Za-z_$][\w$]*)\s*(?::|\(|,|$)/.exec(text.slice(start, i));
      if (m) keys.push(m[1]);
      start = i + 1;
      if (depth === 0) return keys;
    }
  }
  throw new Error('an object literal that does not close');
}

function calls(text, fn) {
  const out = [];
  for (const m of text.matchAll(new RegExp(`\\b${fn}\\(\\s*'([\\w-]+)'\\s*,\\s*\\{`, 'g'))) {
    out.push({ owner: m[1], keys: keysAt(text, m.index + m[0].length - 1) });
  }
  return out;
}

// Comments go and strings keep only a plain word (an owner's name), so a brace or a comma in a
// sentence does not count.
function code(src) {
  let out = '';
  for (let i = 0; i < src.length;) {
    const c = src[i], d = src[i + 1];
    if (c === '/' && d === '/') { while (i < src.length && src[i] !== '\n') i++; continue; }
    if (c === '/' && d === '*') { const e = src.indexOf('*/', i + 2); i = e < 0 ? src.length : e + 2; continue; }
    if (c === '"' || c === "'" || c === '`') {
      let j = i + 1;
      while (j < src.length && src[j] !== c) { if (src[j] === '\\') j++; j++; }
      const body = src.slice(i + 1, j);
      out += "'" + (/^(?:[\w-]+|\.\/[\w.-]+\.js)$/.test(body) ? body : '') + "'";
      i = j + 1;
      continue;
    }
    out += c;
    i++;
  }
  return out;
}

test('every hook a page module declares is filled by the start-up, and only there', () => {
  const want = new Set(), filled = new Set(), elsewhere = [];
  for (const name of fs.readdirSync(WEB).filter((f) => f.endsWith('.js'))) {
    const text = code(fs.readFileSync(path.join(WEB, name), 'utf8'));
    if (name === 'hooks.js') continue;
    for (const d of calls(text, 'declare')) for (const k of d.keys) want.add(d.owner + '.' + k);
    const fills = calls(text, 'fill');
    if (name === 'app.js') for (const f of fills) for (const k of f.keys) filled.add(f.owner + '.' + k);
    else if (fills.length || /import\s*\{[^}]*\bfill\b[^}]*\}\s*from\s*'\.\/hooks\.js'/.test(text)) elsewhere.push(name);
  }
  assert.ok(want.size >= 30, `the declarations are read (${want.size})`);
  assert.deepEqual([...want].filter((k) => !filled.has(k)).sort(), [], 'declared and never filled at start-up');
  assert.deepEqual([...filled].filter((k) => !want.has(k)).sort(), [], 'filled and never declared');
  assert.deepEqual(elsewhere, [], 'modules other than the start-up fill hooks');
});

// The start-up's wiring, run as it is written, over the real registry and stand-ins for every
// module it names: a stand-in answers any property or call with another stand-in.
function stand() {
  const fn = function () { return undefined; };
  const p = new Proxy(fn, { get: (o, k) => (k === Symbol.toPrimitive ? () => 0 : p), apply: () => undefined });
  return p;
}

function bodyOf(src, head) {
  const at = src.indexOf(head);
  assert.ok(at >= 0, head + ' is in app.js');
  let depth = 0;
  for (let i = src.indexOf('{', at); i < src.length; i++) {
    const c = src[i];
    if (c === "'" || c === '"' || c === '`') { for (i++; src[i] !== c; i++) if (src[i] === '\\') i++; continue; }
    if (c === '/' && src[i + 1] === '/') { i = src.indexOf('\n', i); continue; }
    if (c === '{') depth++;
    else if (c === '}' && --depth === 0) return src.slice(src.indexOf('{', at) + 1, i);
  }
  throw new Error(head + ' does not close');
}

test("the start-up's wiring, run over every module that declares hooks, leaves none unfilled", async () => {
  const hooks = await import('../../web/hooks.js');
  const owners = [];
  for (const name of fs.readdirSync(WEB).filter((f) => f.endsWith('.js') && f !== 'hooks.js')) {
    if (!/\bdeclare\(\s*'/.test(fs.readFileSync(path.join(WEB, name), 'utf8'))) continue;
    owners.push(name);
    await import('../../web/' + name);
  }
  assert.ok(owners.length >= 10, 'the declaring modules are found: ' + owners.join(' '));
  const ours = () => hooks.unfilled().filter((k) => !k.startsWith('test'));
  assert.ok(ours().length >= 30, 'before the wiring the page modules\' hooks are all unfilled');
  const scope = new Proxy({}, { has: () => true, get: (o, k) => (k === 'hooks' ? hooks : k === Symbol.unscopables ? undefined : stand()) });
  new Function('scope', `with (scope) {${bodyOf(fs.readFileSync(path.join(WEB, 'app.js'), 'utf8'), 'function wireModules()')}}`)(scope);
  assert.deepEqual(ours(), []);
});
