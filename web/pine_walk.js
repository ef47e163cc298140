// The bar-by-bar walk of converted scripts whose values come from their own earlier bars.
import { Give, S } from './pine_reader.js';
import { treeOf } from './pine_units.js';
import { anyIn, namesGiven, namesIn, scan, treesOfLine } from './pine_tree.js';
import { LAZY_CALLS, REMEMBERS, loopNames, namesOf, pineOf, walkedLines } from './pine_walk_writer.js';

// ---- the bar-by-bar walk ----
// A script whose values come from their own earlier bars, or that runs a remembering call on some
// bars only, runs bar by bar: the lines that carry something from one bar to the next and every
// line that depends on them are walked in the script's order; the rest is still worked out once as
// a column before the loop, from the same trees, and read at each bar.

// The records that depend on themselves through others: the strongly connected components of the
// dependency graph with more than one member, found without recursion.
function ringsOf(top) {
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
  return ring;
}

// The walked form of the script's lines, or null when no line needs it (and it is not forced).
export function walk(rd, force) {
  const plan = planOf(rd, force);
  return plan ? { lines: walkedLines(rd, plan), reads: readsOfRecords(rd) } : null;
}

// The names every line reads, from which its columns are made: the walked lines are written from
// these trees alone, and one-bar VWMA reads the volume column.
function readsOfRecords(rd) {
  const names = new Set();
  const add = (t) => { if (t) namesIn(t, names); if (t && anyIn(t, (x) => x.call === 'VWMA')) names.add('V'); };
  const visit = (r) => {
    if (r.kind === 'for') { r.trees.forEach(add); r.body.forEach(visit); return; }
    add(r.tree); add(r.gtree); add(r.rtree);
    if (r.kind === 'fn') r.body.forEach(visit);
  };
  rd.records.forEach(visit);
  if (rd.dots.some((d) => d.around)) names.add('H').add('L');
  return names;
}

// Which lines move from bar to bar: the records' trees, the script's functions, what each line
// reads and writes, the rings of lines that feed one another, and what they drag along.
function planOf(rd, force) {
  for (const r of rd.records) withTrees(r);
  const topNames = new Set();
  const collect = (r) => { for (const n of namesOf(r)) topNames.add(n); if (r.kind === 'for') for (const b of r.body) collect(b); };
  for (const r of rd.records) if (r.kind !== 'fn') collect(r);
  const fns = new Map(), calls = callTests(fns);
  for (const r of rd.records) if (r.kind === 'fn') fns.set(r.name, functionOf(r, fns, topNames, calls));
  const top = rd.records.filter((r) => r.kind !== 'fn');
  const { writers, finalOf } = linked(top, fns);
  const lazyOf = (r) => r.kind !== 'for' && (calls.branches(r.tree) || (!!r.rtree && calls.remembers(r.tree, false)));
  if (!moving(top, writers, lazyOf, force) && !readsAhead(top, finalOf)) return null;
  const walked = new Set();
  for (const r of top) if (r.moving) for (const n of r.writes) walked.add(n);
  const kept = new Set(walked);
  for (const f of fns.values()) if (!f.whole) for (const n of f.outer) kept.add(n);
  blocksRebuild(rd, walked, writers);
  return { fns, top, topNames, kept, finalOf, lazyOf };
}

// A record's value, guard and the guard it runs under, as trees on it.
function withTrees(r) {
  if (r.kind === 'for') { for (const b of r.body) withTrees(b); return; }
  if (r.kind === 'var' && r.inLoop) throw new Give(S.line, null, r.line);
  r.tree = r.vt && r.vt.t ? treeOf(r) : { lit: 'null' };
  r.gtree = r.guardT && r.guardT.lit !== '1' ? r.guardT : null;
  r.rtree = r.runT || null;
  if (r.kind === 'fn') for (const b of r.body) withTrees(b);
}

// Whether a tree remembers earlier bars (a function's own history counts inside one), and whether
// it takes a side on some bars only; the script's functions known so far in `fns` count too.
function callTests(fns) {
  const stateful = (x) => fns.has(x.call) && fns.get(x.call).stateful;
  return {
    remembers: (t, inFn) => anyIn(t, (x) => (x.call && (REMEMBERS.test(x.call) || stateful(x) || (inFn && x.call === 'R.prev')))
      || (x.name !== undefined && /^REQ_/.test(x.name))),
    branches: (t) => anyIn(t, (x) => x.call && (LAZY_CALLS.has(x.call) || (fns.has(x.call) && fns.get(x.call).branching))),
  };
}

// A script function's record with what it reads of the script outside it (`outer`), whether it
// reads its own earlier values (`self`), remembers (`stateful`), branches, and can be called as a
// plain function over values (`whole`).
function functionOf(r, fns, topNames, calls) {
  const own = new Set([...r.params, ...r.body.flatMap(namesOf)]);
  const now = new Set(), past = new Set(), called = new Set();
  for (const b of r.body) scan(b.tree, now, past, called);
  scan(r.tree, now, past, called);
  const trees = [...r.body.map((b) => b.tree), r.tree];
  r.outer = [...new Set([...now, ...past])].filter((n) => !own.has(n) && topNames.has(n));
  r.locals = own;
  const inner = [...called].filter((c) => fns.has(c)).map((c) => fns.get(c));
  r.self = r.self || [...past].some((n) => own.has(n) && !r.params.includes(n));
  r.stateful = r.self || trees.some((t) => calls.remembers(t, true)) || inner.some((f) => f.stateful);
  r.branching = trees.some((t) => anyIn(t, (x) => x.call && LAZY_CALLS.has(x.call))) || inner.some((f) => f.branching);
  r.whole = !r.outer.length && !r.self && !r.branching && inner.every((f) => f.whole);
  return r;
}

// What each top-level record reads now (`now`) and in earlier bars (`past`), what it writes, the
// writer of each name it reads (`cur`), and the records it depends on (`deps`).
function linked(top, fns) {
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
    // x[k] by 0 bars (a loop's counter from 0) is x as it stands here; its column is made before
    // the loop whatever it depends on, so it adds no dependency
    for (const n of past) { const f = finalOf(n); if (f !== undefined) r.deps.add(f); if (!r.cur.has(n) && last.has(n)) r.cur.set(n, last.get(n)); }
    for (const n of r.writes) last.set(n, r.id);
  }
  return { writers, finalOf };
}

// Marks the records that move: those in a ring or reading themselves, loops, lines on some bars
// only, kept names written more than once or under a guard, calls of functions that are not
// whole, and every record that depends on one of those. Answers whether any moves.
function moving(top, writers, lazyOf, force) {
  const ring = ringsOf(top);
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
  return top.some((r) => r.moving);
}

// Whether a line reads the earlier bars of a name written again below it: its column must then be
// made from the name's last writer, which the columns in the script's order are not.
function readsAhead(top, finalOf) {
  return top.some((r) => [...r.past].some((n) => finalOf(n) > r.id));
}

// A request block's copied lines would be walked here, or take one of several writes, or branch:
// none of those rebuilds over the block's own bars.
function blocksRebuild(rd, walked, writers) {
  for (const h of rd.hoisted) {
    let branch = null, call = null;
    for (const t of treesOfLine(h)) if (!branch) anyIn(t, (x) => !!(branch = LAZY_CALLS.has(x.call) ? x : null));
    if (!branch) continue;
    // named by the first remembering call on a side taken on some bars only
    for (const side of branch.args.slice(1)) if (!call) anyIn(side, (x) => !!(call = x.call && REMEMBERS.test(x.call) ? x.call : null));
    throw new Give(S.branch, { name: call ? pineOf(call) : 'request.security' }, h.line || 0);
  }
  for (const h of rd.hoisted) {
    const names = namesGiven(h);
    for (const t of treesOfLine(h)) namesIn(t, names);
    for (const n of names) if (/^_[A-Za-z]/.test(n) && (walked.has(n) || (writers.get(n) || []).length > 1)) throw new Give(S.rebuild, { name: n.slice(1) }, h.line || 0);
  }
}
