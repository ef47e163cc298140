// The plain rules of the saved-runs window: whether two names are one run (as the server maps a
// name to its file and compares file names), a run's size in words, the default name, and which of
// the account's trades no saved run holds.
export const RUN_NAME_MOST = 80;

const KEPT = /[\p{L}\p{N} _-]/u;

function kept(name) {
  let out = '';
  for (const ch of String(name ?? '')) if (KEPT.test(ch)) out += ch;
  return out.trim();
}

// Each character in its capital form when that is one character, as Windows compares names.
function fold(s) {
  let out = '';
  for (const ch of s) {
    const up = ch.toUpperCase();
    out += [...up].length === 1 ? up : ch;
  }
  return out;
}

export function sameRunName(a, b) {
  const x = kept(a);
  return x !== '' && fold(x) === fold(kept(b));
}

// {n, unit} for "{n} MB" or "{n} KB", or null when there is no size to show.
export function runSize(bytes) {
  const b = Number(bytes);
  if (!(b > 0)) return null;
  if (b >= 1048576) return { n: (b / 1048576).toFixed(1), unit: 'MB' };
  return { n: String(Math.max(1, Math.round(b / 1024))), unit: 'KB' };
}

export function utcDate(t) {
  const n = Number(t);
  if (!Number.isFinite(n)) return '';
  const d = new Date(n * 1000);
  return Number.isNaN(d.getTime()) ? '' : d.toISOString().slice(0, 10);
}

// The symbol and the replay moment's UTC date; the held run's when one is held aside.
export function defaultRunName({ symbol, now, blind, held }) {
  const sym = held && held.symbol ? held.symbol : symbol || '';
  const at = held && held.symbol && Number.isFinite(held.now) ? held.now : now;
  const date = blind ? '' : utcDate(at);
  const name = [sym, date].filter(Boolean).join(' ');
  return name || 'Saved run';
}

export function closedKey(p) {
  return [p.openTime, p.closeTime, p.open, p.lots, p.side, p.ticket ?? '', p.run ?? ''].join('|');
}

// How many of the account's trades and orders would be lost: open and pending always, closed ones
// no saved run holds. `journal` is the journal's rows, or null when it could not be read.
export function notKeptCount(acc, journal) {
  if (!acc) return 0;
  let n = acc.open.length + acc.pending.length;
  if (!Array.isArray(journal)) return n + acc.closed.length;
  const saved = new Set(journal.map(closedKey));
  for (const p of acc.closed) if (!saved.has(closedKey(p))) n++;
  return n;
}

// The open positions and waiting orders a saved run holds as they stand: those the run opened, or
// the chart's when it was saved, each with what it was then and the runs that hold it so, each run
// by its listed name and its file's stamp (`saved`, `bytes`). Moved, resized or closed it counts as
// not kept again; and it is held only while one of those runs is still listed unchanged, so a run
// deleted, saved over or taken out of the folder since holds nothing.
const inRun = new WeakMap();
const openMark = (p) => [p.ticket, p.openTime, p.lots, p.sl, p.tp, p.price, p.type, p.side].join('|');
const runId = (r) => String(r.name ?? '') + '|' + String(r.saved) + '|' + String(r.bytes);

// The run a row of the saved-run list stands for, or null when the row carries no stamp.
export function listedRun(row) {
  if (!row || typeof row.name !== 'string' || !row.name || !Number.isFinite(row.saved) || !Number.isFinite(row.bytes)) return null;
  return { name: row.name, saved: row.saved, bytes: row.bytes };
}

// The run named NAME in a list answer (as GET /api/sessions gives it): the row of that very name,
// else the newest the server takes for the same name; null when there is none.
export function runNamed(answer, name) {
  const rows = answer && Array.isArray(answer.sessions) ? answer.sessions : [];
  const row = rows.find((r) => r.name === name) || rows.find((r) => sameRunName(name, String(r.name ?? '')));
  return row ? listedRun(row) : null;
}

export function heldByRun(acc, run) { heldAsNow(acc)(run); }

// The same, for a save that is made of the account as it stands now and kept later: what the
// answer calls marks what the record held, not what came after it. No run, no mark.
export function heldAsNow(acc) {
  const now = acc ? [...acc.open, ...acc.pending].map((p) => [p, openMark(p)]) : [];
  return (run) => {
    if (!run) return;
    for (const [p, mark] of now) {
      const was = inRun.get(p);
      const runs = was && was.mark === mark ? was.runs.filter((r) => !sameRunName(r.name, run.name)) : [];
      runs.push(run);
      inRun.set(p, { mark, runs });
    }
  };
}
const marked = (p) => { const m = inRun.get(p); return m && m.mark === openMark(p) ? m : null; };

// A position's pieces share its symbol, ticket and open time; a row with no ticket is a trade of
// its own (null).
const tradeOf = (p) => (p.ticket === null || p.ticket === undefined || p.ticket === '' ? null : String(p.symbol ?? '') + '|' + String(p.ticket) + '|' + String(p.openTime ?? ''));

// How many trades and orders an account holds, as the dock counts them: a trade closed in parts
// once, and once with its open rest.
export function tradesAndOrders(acc) {
  return acc ? positionsHeld(acc) + acc.pending.length : 0;
}

// How many trades and orders would be lost, counted as the journal and the dock count them: a trade
// closed in parts is one trade, and one still open with parts closed counts once, as open. {open}
// is the open and waiting ones no saved run holds, {closed} the closed trades none holds. The
// journal is asked by LACKS (data.js's journalLacks: how many of the keys no saved run holds) with
// the newest piece of each closed trade: a saved run holds the whole account, so a run that holds
// that piece holds the pieces before it. The runs that hold open ones are looked for in the list
// RUNS answers (data.js's sessions), asked only when some open one is marked. A journal or a list
// that cannot be read counts every trade it would have cleared, after FAILED is told.
export async function notKeptParts(acc, lacks, failed, runs) {
  if (!acc) return { open: 0, closed: 0 };
  const open = new Set();
  let n = 0;
  const marks = [];
  for (const p of acc.open) {
    const k = tradeOf(p);
    if (k !== null) open.add(k);
    const m = marked(p);
    if (m) marks.push(m); else n++;
  }
  for (const o of acc.pending) { const m = marked(o); if (m) marks.push(m); else n++; }
  const newest = new Map();
  const loose = [];
  for (const p of acc.closed) {
    const k = tradeOf(p);
    if (k === null) loose.push(p);
    else if (!open.has(k)) { newest.delete(k); newest.set(k, p); }
  }
  const rows = [...newest.values(), ...loose];
  const [heldOpen, closed] = await Promise.all([
    marks.length ? openStillHeld(marks, runs, failed) : 0,
    rows.length ? closedLacking(rows, lacks, failed) : 0,
  ]);
  return { open: n + marks.length - heldOpen, closed };
}

async function openStillHeld(marks, runs, failed) {
  try {
    const answer = await runs();
    if (!answer || !Array.isArray(answer.sessions)) throw new Error('the program did not list the saved runs');
    const listed = new Set();
    for (const r of answer.sessions) { const run = listedRun(r); if (run) listed.add(runId(run)); }
    return marks.filter((m) => m.runs.some((r) => listed.has(runId(r)))).length;
  } catch (err) {
    failed(err);
    return 0;
  }
}

async function closedLacking(rows, lacks, failed) {
  try {
    return await lacks(rows.map(closedKey));
  } catch (err) {
    failed(err);
    return rows.length;
  }
}

export async function notKeptOf(acc, lacks, failed, runs) {
  const got = await notKeptParts(acc, lacks, failed, runs);
  return got.open + got.closed;
}

// How many positions an account holds, open and closed: the pieces of one position closed in parts
// share its ticket and open time and count once, as the saved-run list and the journal count them.
export function positionsHeld(acc) {
  if (!acc) return 0;
  const seen = new Set();
  let loose = 0;
  for (const p of [...acc.open, ...acc.closed]) {
    const k = tradeOf(p);
    if (k === null) loose++;
    else seen.add(k);
  }
  return seen.size + loose;
}
