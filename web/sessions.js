// Saved runs, the low half: the record of what is on the chart (snapshot), the person's account
// handed aside (keepSession), and the autosave with its one owning tab. Putting a record back on
// the chart needs the market and the replay, which sit above the callers of autosave(); it lives in
// sessions_apply.js and reaches the autosave's restore through wire().
//
// Page storage: AUTOSAVE_KEY holds the latest autosaved record's JSON text, AUTOSAVE_OWNER the mark
// {tab, at} of the tab that last wrote it; neither is mirrored to the settings file. A tab owns the
// autosave while it writes at least every OWNER_FOR ms; two tabs deciding at one moment may both
// write once, and the later write stands.
//
// So that an autosave costs the same whatever the history, the account's closed rows go out in
// pieces of PIECE_ROWS, each written once under its own key (PIECE_PREFIX and a name never used
// before) and written again only when one of its rows changed; the record then holds only the rows
// after the last whole piece, and lists the pieces' keys in `closedIn`, its last member. Reading it
// back puts the pieces' rows first. A record without `closedIn` (every older one) reads as it is.
// Pieces are written before the record naming them and dropped only after a record no longer
// does, so the stored record always finds its rows.
import { S, chart, drawings } from './state.js';
import * as keep from './keep.js';
import { t } from './i18n.js';
import { toast } from './dom.js';
import * as log from './log.js';
import { declare } from './hooks.js';
import { diagAction, diagRecord } from './diag.js';
import { storeIsMine } from './prefs.js';
import { sessionHeldAside } from './challenge_hooks.js';
import { savedIndicator } from './indicatorui.js';
import { shedShotThumbs } from './journalui.js';
import { registerSessionTexts } from './sessions_fa.js';
import * as proprun from './proprun.js';
import { plainRows } from './sim_saved.js';

registerSessionTexts();

export const AUTOSAVE_KEY = 'cv.autosave.v1';
export const AUTOSAVE_OWNER = 'cv.autosave.owner';
export const TAB_KEY = 'cv.tab';
export const OWNER_FOR = 10000;
export const PIECE_PREFIX = AUTOSAVE_KEY + '.closed.';
export const PIECE_ROWS = 500;
export const AUTOSAVE_EVERY = 3000;
const SLOW_AUTOSAVE = 40;
const SHED_MOST = 60;

export const OTHER_WINDOW = "Another window of Pelorin is keeping its session on this computer, so this window's is not kept. Save it as a run to keep it.";
export const STORAGE_FULL = "This session could not be kept on this computer: the browser's storage is full. Save it as a run to keep it.";

// What the start-up fills in: the market's drawings, and the apply of sessions_apply.js.
const hooks = declare('sessions', {
  keepOpenMarket: () => {},
  keptDrawingsFor: () => [],
  apply: async () => false,
});

let halfRestored = null;
let keptUnopened = false;
let autosaveFullSaid = false;
let autosaveOtherSaid = false;
let tab = '';
let started = false;

// The account an apply that failed part way left on the chart: never autosaved over the stored run.
export function setHalfRestored(acc) { halfRestored = acc || null; }
export function _forTests() { return { halfRestored, keptUnopened, autosaveFullSaid, autosaveOtherSaid, tab }; }
export function _resetForTests() { halfRestored = null; keptUnopened = false; autosaveFullSaid = false; autosaveOtherSaid = false; tab = ''; pieces = []; }

const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const holds = (acc) => !!acc && acc.open.length + acc.pending.length + acc.closed.length > 0;

// ---- the record ----

export function snapshot() { return withHeld(recordWith(S.acc.serialise()), sessionHeldAside()); }

function recordWith(account) {
  return {
    symbol: S.inst.symbol,
    tf: S.tf,
    now: S.now,
    startedAt: S.startedAt,
    account,
    drawings: drawings.serialise(),
    drawingsFromRun: !!S.drawingsFromRun,
    indicators: [...(chart.indicators || []).map(savedIndicator), ...(Array.isArray(S.indicatorsWaiting) ? S.indicatorsWaiting : [])],
    prop: proprun.saved() ?? null,
  };
}

// A save made while a challenge holds the person's own run keeps that run, not the challenge's.
export function withHeld(rec, held) {
  if (!held || !held.account || !held.symbol) return rec;
  const same = held.symbol === rec.symbol;
  return {
    ...rec,
    symbol: held.symbol,
    now: finite(held.now) ? held.now : rec.now,
    startedAt: finite(held.startedAt) ? held.startedAt : rec.startedAt,
    account: held.account,
    drawings: same ? rec.drawings : hooks.keptDrawingsFor(held.symbol),
    drawingsFromRun: same ? rec.drawingsFromRun : false,
  };
}

export function keepSession() {
  if (!S.inst || !S.acc) return null;
  return { account: S.acc.serialise(), symbol: S.inst.symbol, now: S.now, startedAt: S.startedAt };
}

// ---- the autosave ----

function tabMark() {
  if (tab) return tab;
  tab = keep.sget(TAB_KEY) || '';
  if (!tab) {
    tab = (Math.random().toString(36).slice(2, 8) + Date.now().toString(36)).slice(0, 8);
    keep.sset(TAB_KEY, tab);
  }
  return tab;
}

export function autosaveIsMine(now = Date.now()) {
  const me = tabMark();
  const mark = keep.getJson(AUTOSAVE_OWNER, null);
  if (mark && typeof mark === 'object' && mark.tab !== me) {
    const at = finite(mark.at) ? mark.at : 0;
    if (Math.abs(now - at) < OWNER_FOR) return false;
  }
  keep.setJson(AUTOSAVE_OWNER, { tab: me, at: now });
  autosaveOtherSaid = false;
  return true;
}

const clock = () => (globalThis.performance && performance.now ? performance.now() : Date.now());

// ---- the closed rows in pieces ----

// The pieces this tab wrote that the stored record names: { key, rows (the rows themselves), tickets,
// tags, notes, edits }. A piece stands while its rows are the same rows with the same tag and note
// (the only things changed on a closed row); any other change of the list makes its pieces anew.
// The trading actions log the ticket of every row whose tag or note they change (`_rowsEdited`);
// a piece compares tags and notes only when a ticket of its own was logged since it last stood
// (EDITS, how much of the log it has read), so a save reads no row otherwise.
let pieces = [];
const loadMark = (Math.random().toString(36).slice(2, 8) + Date.now().toString(36));
let pieceCount = 0;

const pieceStands = (p, rows, from, log) => {
  if (!p) return false;
  const was = p.rows;
  for (let i = 0; i < PIECE_ROWS; i++) if (rows[from + i] !== was[i]) return false;
  const seen = log ? log.length : 0;
  if (p.edits === seen) return true;
  let touched = false;
  for (let k = p.edits; k < seen && !touched; k++) touched = p.tickets.has(log[k]);
  if (touched) for (let i = 0; i < PIECE_ROWS; i++) if (was[i].tag !== p.tags[i] || was[i].note !== p.notes[i]) return false;
  p.edits = seen;
  return true;
};

const pieceOf = (key, part, log) => ({ key, rows: part, tickets: new Set(part.map((r) => r.ticket)), tags: part.map((r) => r.tag), notes: part.map((r) => r.note), edits: log ? log.length : 0 });

// Writes the pieces the record about to be kept needs: the keys of all of them, or null when page
// storage refused one (the stored record and its pieces then stay as they were).
function writePieces(rows, plainOf, log) {
  const whole = Math.floor(rows.length / PIECE_ROWS);
  const next = [];
  for (let i = 0; i < whole; i++) {
    const from = i * PIECE_ROWS;
    if (pieceStands(pieces[i], rows, from, log)) { next.push(pieces[i]); continue; }
    const part = rows.slice(from, from + PIECE_ROWS);
    const key = PIECE_PREFIX + loadMark + '.' + (++pieceCount);
    const text = JSON.stringify(plainOf(part));
    let kept = keep.set(key, text);
    if (!kept && shedShotThumbs(SHED_MOST) > 0) kept = keep.set(key, text);
    if (!kept) {
      keep.remove(key);
      for (const p of next) if (!pieces.includes(p)) keep.remove(p.key);
      return null;
    }
    next.push(pieceOf(key, part, log));
  }
  return next;
}

// The pieces of the record just put back stand for the account's rows when every row came back in
// order, so the next autosave writes none of them again.
function adoptPieces(read) {
  const acc = S.acc;
  if (!read || !acc || acc.closedLeft || acc.closed.length !== read.total || read.rows !== read.keys.length * PIECE_ROWS) return;
  pieces = read.keys.map((key, i) => pieceOf(key, acc.closed.slice(i * PIECE_ROWS, (i + 1) * PIECE_ROWS), acc._rowsEdited));
}

// After the record naming NEXT is stored: the pieces no record names any more go.
function dropPiecesBut(next) {
  const named = new Set(next.map((p) => p.key));
  for (const p of pieces) if (!named.has(p.key)) keep.remove(p.key);
  pieces = next;
}

// Pieces left by a tab that stopped before its record named them, or by records since replaced:
// swept when this tab takes the autosave over, when no other tab is writing.
function sweepPieces(named) {
  for (const k of keep.keys()) if (k.startsWith(PIECE_PREFIX) && !named.has(k)) keep.remove(k);
}

function namedPieces() {
  const rec = keep.getJson(AUTOSAVE_KEY, null);
  return new Set(rec && Array.isArray(rec.closedIn) ? rec.closedIn.filter((k) => typeof k === 'string') : []);
}

// The record with its closed rows in pieces, as text, or null when page storage refused a piece.
function autosaveText() {
  const held = sessionHeldAside();
  const aside = !!(held && held.account && held.symbol);
  const rows = aside ? (Array.isArray(held.account.closed) ? held.account.closed : []) : S.acc.closed;
  const next = writePieces(rows, aside ? (part) => part : plainRows, aside ? undefined : S.acc._rowsEdited);
  if (next === null) return null;
  const from = next.length * PIECE_ROWS;
  const rec = aside
    ? withHeld(recordWith(null), { ...held, account: { ...held.account, closed: rows.slice(from) } })
    : recordWith(S.acc.serialise({ closedFrom: from }));
  if (next.length) rec.closedIn = next.map((p) => p.key);
  return { text: JSON.stringify(rec), next };
}

// The stored record as the chart takes it: the pieces' rows put back first. Null when a piece is
// missing or unreadable, since a run without some of its rows is not the run that was kept.
const readPieces = new WeakMap();
export function readAutosave(raw) {
  let record = JSON.parse(raw);
  if (!record || typeof record !== 'object' || !Array.isArray(record.closedIn)) return record;
  const rows = [];
  for (const key of record.closedIn) {
    const part = typeof key === 'string' && key.startsWith(PIECE_PREFIX) ? keep.getJson(key, null) : null;
    if (!Array.isArray(part)) throw new Error('a piece of the autosaved run is missing');
    for (const r of part) rows.push(r);
  }
  const { closedIn, ...rest } = record;
  record = rest;
  const tail = record.account && Array.isArray(record.account.closed) ? record.account.closed.length : 0;
  readPieces.set(record, { keys: closedIn, rows: rows.length, total: rows.length + tail });
  if (record.account && typeof record.account === 'object' && !Array.isArray(record.account)) {
    record.account = { ...record.account, closed: rows.concat(Array.isArray(record.account.closed) ? record.account.closed : []) };
  }
  return record;
}

export function autosave() {
  if (!S.inst || !S.acc) return;
  hooks.keepOpenMarket();
  if (!storeIsMine()) return;
  if (S.review || (halfRestored && S.acc === halfRestored)) return;
  if (keptUnopened) {
    if (!holds(S.acc)) return;
    keptUnopened = false;
  }
  const before = keep.getJson(AUTOSAVE_OWNER, null);
  if (!autosaveIsMine()) {
    if (!autosaveOtherSaid) { autosaveOtherSaid = true; toast(t(OTHER_WINDOW), 12000); }
    return;
  }
  // another tab wrote since this one did: what this tab wrote is no longer what is stored
  if (!before || typeof before !== 'object' || before.tab !== tabMark()) {
    pieces = [];
    sweepPieces(namedPieces());
  }
  diagAction('autosave');
  const t0 = clock();
  const made = autosaveText();
  let kept = false;
  if (made) {
    kept = keep.set(AUTOSAVE_KEY, made.text);
    if (!kept && shedShotThumbs(SHED_MOST) > 0) kept = keep.set(AUTOSAVE_KEY, made.text);
    if (kept) dropPiecesBut(made.next);
    else for (const p of made.next) if (!pieces.includes(p)) keep.remove(p.key);
  }
  if (kept) autosaveFullSaid = false;
  else if (!autosaveFullSaid) {
    autosaveFullSaid = true;
    toast(t(STORAGE_FULL), 12000);
  }
  const ms = clock() - t0;
  if (ms >= SLOW_AUTOSAVE) diagRecord('op', 'autosave', ms);
}

export async function restoreAutosave() {
  let record = null;
  const raw = keep.get(AUTOSAVE_KEY);
  if (raw) {
    try { record = readAutosave(raw); } catch (err) { log.failed('sessions', 'the autosaved run could not be read', err); }
  }
  if (!record || typeof record !== 'object' || !record.symbol) return false;
  let answer = false;
  try {
    answer = await hooks.apply(record, { run: false });
  } catch (err) {
    log.failed('sessions', 'the autosaved run could not be put back', err);
    answer = false;
  }
  if (answer !== true) keptUnopened = true;
  else adoptPieces(readPieces.get(record));
  return answer;
}

export function startAutosave() {
  if (started || !globalThis.addEventListener) return;
  started = true;
  const save = () => {
    try { autosave(); } catch (err) { log.failed('sessions', 'the run could not be kept', err); }
  };
  setInterval(save, AUTOSAVE_EVERY);
  globalThis.addEventListener('beforeunload', save);
  globalThis.addEventListener('pagehide', save);
  globalThis.document?.addEventListener('visibilitychange', () => { if (document.visibilityState === 'hidden') save(); });
}
