// The trees of column code (calls, names, literals and lists), the lines of the module's body made
// of them, and their text.

// A tree's text, with each name passed through `name` when given. Trees are never changed once
// made, so the plain text of each call or list is kept on it (`printed`) and a tree shared by
// several lines is written out once.
export function textOf(t, name) {
  if (t.lit !== undefined) return t.lit;
  if (t.name !== undefined) return name ? name(t.name) : t.name;
  if (name) return t.list ? `[${t.list.map((x) => textOf(x, name)).join(', ')}]` : `${t.call}(${t.args.map((x) => textOf(x, name)).join(', ')})`;
  if (t.printed === undefined) t.printed = t.list ? `[${t.list.map((x) => textOf(x)).join(', ')}]` : `${t.call}(${t.args.map((x) => textOf(x)).join(', ')})`;
  return t.printed;
}
// The tree of a name or literal written alone, without reading it back.
export function leafOf(code) {
  const c = code.charCodeAt(0);
  if (c === 34 || (c >= 48 && c <= 57) || (c === 45 && /^-\d[\d.]*(?:e[+-]?\d+)?$/.test(code))) {
    if (c === 34 || /^\d[\d.]*(?:e[+-]?\d+)?$/.test(code) || c === 45) return { lit: code };
  }
  if (/^[A-Za-z_$][\w.$]*$/.test(code)) return { name: code };
  return null;
}
// Whether two trees are the same calls of the same names and literals.
export function sameTree(a, b) {
  if (a.lit !== undefined || b.lit !== undefined) return a.lit === b.lit;
  if (a.name !== undefined || b.name !== undefined) return a.name === b.name;
  const xs = a.list || a.args, ys = b.list || b.args;
  return !!a.list === !!b.list && a.call === b.call && xs.length === ys.length && xs.every((x, k) => sameTree(x, ys[k]));
}
export function anyIn(t, test) {
  if (test(t)) return true;
  if (t.list) return t.list.some((x) => anyIn(x, test));
  if (t.call) return t.args.some((x) => anyIn(x, test));
  return false;
}
// The trees a line of the module's body holds, with those of the lines inside it. A line is a
// name given a tree (`kw name = t;`, or `t[at]` for one of a tuple's series), a name declared
// alone, a loop with its bounds and the lines of its body, a script function, or a request block
// over its own bars; a blank line is ''.
export function treesOfLine(l, out = []) {
  if (!l || typeof l === 'string') return out;
  if (l.t) out.push(l.t);
  else if (l.loop) { out.push(...l.loop.bounds); for (const x of l.loop.lines) treesOfLine(x, out); }
  else if (l.fn) { for (const b of l.fn.body) out.push(b.t); out.push(l.fn.answer); }
  else if (l.request) { out.push(l.request.tf); for (const x of l.request.lines) treesOfLine(x, out); out.push(l.request.answer); }
  return out;
}
// The names a line gives a value, with those of the lines inside it; with `outside`, only those
// the script sees after it (a request block's copied lines give values over its own bars alone).
export function namesGiven(l, out = new Set(), outside = false) {
  if (!l || typeof l === 'string') return out;
  if (l.t) out.add(l.name);
  else if (l.declare) out.add(l.declare);
  else if (l.loop) { out.add(l.loop.counter); for (const x of l.loop.lines) namesGiven(x, out, outside); }
  else if (l.fn) { out.add(l.fn.name); for (const b of l.fn.body) out.add(b.name); }
  else if (l.request) { out.add(l.request.req); if (!outside) for (const x of l.request.lines) namesGiven(x, out); }
  return out;
}
// Every name a tree reads, into a set.
export function namesIn(t, into) {
  if (t.name !== undefined) into.add(t.name);
  else if (t.list) for (const x of t.list) namesIn(x, into);
  else if (t.call) for (const x of t.args) namesIn(x, into);
  return into;
}
// Names a tree reads: now, and in earlier bars; and the script functions it calls.
export function scan(t, now, past, calls) {
  if (t.name !== undefined) { now.add(t.name); return; }
  if (t.list) { for (const x of t.list) scan(x, now, past, calls); return; }
  if (!t.call) return;
  if (calls && /^_/.test(t.call)) calls.add(t.call);
  if (t.call === 'R.prev' && t.args[0] && t.args[0].name !== undefined) { past.add(t.args[0].name); for (const x of t.args.slice(1)) scan(x, now, past, calls); return; }
  for (const x of t.args) scan(x, now, past, calls);
}
