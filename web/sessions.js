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
// So that an autosave costs the same whatever the history, the account's closed rows (the only part
// that grows with it) are turned to text in pieces of PIECE_ROWS, kept in memory and made again only
// for a row that changed; each autosave joins them with the text of the rest of the record.
// The stored text is the record's JSON text all the same, as JSON.stringify of snapshot() gives it.
import { S, chart, drawings } from './state.js';
import * as keep from './keep.js';
import { t, tf } from './i18n.js';
import { faNum } from './fmt.js';
import { SEND_MOST, tooLargeToSend } from './data.js';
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
export const PIECE_ROWS = 500;
export const AUTOSAVE_EVERY = 3000;
const SLOW_AUTOSAVE = 40;
const SHED_MOST = 60;

export const OTHER_WINDOW = "Another window of Pelorin is keeping its session on this computer, so this window's is not kept. Save it as a run to keep it.";
export const STORAGE_FULL = "This session could not be kept on this computer: the browser's storage is full. Save it as a run to keep it.";
// A run past what the program takes in one request: neither kept here nor saved as a run, so both
// lines say what does keep its trades.
export const TOO_LARGE_TO_KEEP = 'This session is too large to keep on this computer, and too large to save as a run: with its trades and their notes it comes to more than {most}. To keep a copy of its trades, save them as a report from the journal (More, then Save as a report).';
export const TOO_LARGE_TO_SAVE = 'This run is too large to save: with its {n} trades and their notes it comes to more than the {most} a saved run can hold. To keep a copy of its trades, save them as a report from the journal (More, then Save as a report).';

export function sendMostText() { return tf('{n} MB', { n: faNum(SEND_MOST / 1048576) }); }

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
export function _resetForTests() { halfRestored = null; keptUnopened = false; autosaveFullSaid = false; autosaveOtherSaid = false; tab = ''; pieces = []; piecesTurned = 0; stored = null; refused = null; }

const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const holds = (acc) => !!acc && acc.open.length + acc.pending.length + acc.closed.length > 0;

// ---- the record ----

export function snapshot() { return withHeld(recordWith(S.acc.serialise()), sessionHeldAside()); }

function recordWith(account, blind = false) {
  const rec = {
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
  if (blind) rec.blind = true;
  return rec;
}

// Blind mode hides where the replay stands, so the autosave of a blind run says so and the page
// opens it blind again; a saved run keeps the record as it is. A run held aside is the person's
// own, never the blind one.
const blindNow = (aside) => !!S.blind && !aside;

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
  // Another tab may have written the stored text since this one last did: it is ours to write again.
  if (!mark || mark.tab !== me) stored = null;
  keep.setJson(AUTOSAVE_OWNER, { tab: me, at: now });
  autosaveOtherSaid = false;
  return true;
}

const clock = () => (globalThis.performance && performance.now ? performance.now() : Date.now());

// ---- the closed rows as text ----

// The pieces of closed rows already turned to text: { rows (the rows themselves), tickets, tags,
// notes, lens (each row's text length), edits, text (their JSON text without the brackets) }. The
// last piece may hold fewer than PIECE_ROWS rows; rows added after it are turned and appended alone.
// A piece stands while its rows are the same rows; a row whose tag or note changed (the only things
// changed on a closed row) is turned again and put in place of its old text. Any other change of
// the list turns its pieces anew. The trading actions log the ticket of every row whose tag or note
// they change (`_rowsEdited`); a piece compares tags and notes only when a ticket of its own was
// logged since it last looked (EDITS, how much of the log it has read), so a save reads no row otherwise.
let pieces = [];
// Counts every change of the pieces' texts, so that an unchanged count with the same rest of the
// record means the stored text is already the record's.
let piecesTurned = 0;
// Stands in the record for its closed rows while the rest is made text: a lone surrogate, which
// JSON.stringify writes escaped, so no text of the person's can read as it.
const CLOSED_MARK = '\udfff' + Math.random().toString(36).slice(2, 10) + Date.now().toString(36);

const rowText = (r, plainOf) => JSON.stringify(plainOf([r])[0]);

function addRows(p, rows, from, to, plainOf) {
  let text = p.text;
  for (let i = from; i < to; i++) {
    const r = rows[i];
    const t = rowText(r, plainOf);
    text += (p.rows.length ? ',' : '') + t;
    p.rows.push(r); p.tickets.add(r.ticket); p.tags.push(r.tag); p.notes.push(r.note); p.lens.push(t.length);
  }
  if (to > from) { p.text = text; piecesTurned++; }
}

// The piece for rows FROM..TO, PREV's text kept where its rows still stand.
function pieceFor(prev, rows, from, to, plainOf, log) {
  const seen = log ? log.length : 0;
  let p = prev;
  if (p) {
    const had = p.rows.length;
    if (had > to - from) p = null;
    else for (let i = 0; i < had; i++) if (rows[from + i] !== p.rows[i]) { p = null; break; }
  }
  if (!p) {
    p = { rows: [], tickets: new Set(), tags: [], notes: [], lens: [], edits: seen, text: '' };
    addRows(p, rows, from, to, plainOf);
    return p;
  }
  if (p.edits !== seen) {
    let touched = seen < p.edits;
    for (let k = p.edits; k < seen && !touched; k++) touched = p.tickets.has(log[k]);
    if (touched) {
      let at = 0;
      for (let i = 0; i < p.rows.length; i++) {
        const r = p.rows[i];
        if (r.tag !== p.tags[i] || r.note !== p.notes[i]) {
          const t = rowText(r, plainOf);
          p.text = p.text.slice(0, at) + t + p.text.slice(at + p.lens[i]);
          p.tags[i] = r.tag; p.notes[i] = r.note; p.lens[i] = t.length;
          piecesTurned++;
        }
        at += p.lens[i] + 1;
      }
    }
    p.edits = seen;
  }
  if (p.rows.length < to - from) addRows(p, rows, from + p.rows.length, to, plainOf);
  return p;
}

// The closed rows' JSON text, from the pieces' texts, joined with +, which links the texts rather
// than copying them: the one copy is setItem's.
function closedText(rows, plainOf, log) {
  const next = [];
  let out = '[';
  for (let from = 0, i = 0; from < rows.length; from += PIECE_ROWS, i++) {
    const p = pieceFor(pieces[i], rows, from, Math.min(from + PIECE_ROWS, rows.length), plainOf, log);
    next.push(p);
    out += (i ? ',' : '') + p.text;
  }
  if (next.length !== pieces.length) piecesTurned++;
  pieces = next;
  return out + ']';
}

// What the last text autosaveText() made was made of (the record less its closed rows, and the
// pieces' count of changes), and what the stored text was made of: the same means nothing changed
// since it was stored. Null where the text was made whole, or nothing is known to be stored.
let made = null;
let stored = null;
let refused = null;

// The closed rows a record holds, and how each is made plain: the run held aside by a challenge
// keeps its rows as they were handed over. Null where the record is made whole.
function closedOf(held, aside) {
  if (aside) return Array.isArray(held.account.closed) ? { rows: held.account.closed, plainOf: (part) => part, log: undefined } : null;
  return { rows: S.acc.closed, plainOf: plainRows, log: S.acc._rowsEdited };
}

// Turns the closed rows' pieces that are not text yet, a few at a time, giving the page its turn
// between them: a long account's first text is half a second of work.
const SLICE_MS = 25;
const turn = () => new Promise((resolve) => setTimeout(resolve, 0));
async function turnPieces() {
  const held = sessionHeldAside();
  const of = closedOf(held, !!(held && held.account && held.symbol));
  if (!of) return;
  let since = clock();
  for (let from = 0, i = 0; from < of.rows.length; from += PIECE_ROWS, i++) {
    pieces[i] = pieceFor(pieces[i], of.rows, from, Math.min(from + PIECE_ROWS, of.rows.length), of.plainOf, of.log);
    if (clock() - since >= SLICE_MS) { await turn(); since = clock(); }
  }
}

// The text snapshot() would be turned into, made without turning the unchanged closed rows again.
export function autosaveText() { return recordText(true); }

// The text of snapshot() itself, as a save sends it, made as the autosave's is; the pieces not
// text yet are turned first, without holding the page.
export async function snapshotText() {
  await turnPieces();
  return recordText(false);
}

// BLIND: the autosave's record, which says a blind run is blind.
function recordText(blind) {
  made = null;
  const held = sessionHeldAside();
  const aside = !!(held && held.account && held.symbol);
  const hidden = blind && blindNow(aside);
  const whole = () => JSON.stringify(hidden ? { ...snapshot(), blind: true } : snapshot());
  const of = closedOf(held, aside);
  if (!of) return whole();
  const rows = of.rows;
  const rec = aside
    ? withHeld(recordWith(null), { ...held, account: { ...held.account, closed: CLOSED_MARK } })
    : recordWith(S.acc.serialise({ closedAs: CLOSED_MARK }), hidden);
  const rest = JSON.stringify(rec);
  const mark = '"closed":' + JSON.stringify(CLOSED_MARK);
  const at = rest.indexOf(mark);
  if (at < 0 || rest.indexOf(mark, at + 1) >= 0) return whole();
  const from = at + mark.length - JSON.stringify(CLOSED_MARK).length;
  const rowsText = closedText(rows, of.plainOf, of.log);
  made = { rest, turned: piecesTurned };
  return rest.slice(0, from) + rowsText + rest.slice(at + mark.length);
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
  if (!autosaveIsMine()) {
    if (!autosaveOtherSaid) { autosaveOtherSaid = true; toast(t(OTHER_WINDOW), 12000); }
    return;
  }
  diagAction('autosave');
  const t0 = clock();
  const text = autosaveText();
  // Storing the same text again is most of a save's time, and most saves (every AUTOSAVE_EVERY
  // while the replay stands) change nothing.
  // A text page storage refused is not offered again until the record changes.
  const same = (was) => !!(made && was && made.rest === was.rest && made.turned === was.turned);
  if (same(stored) || same(refused)) return;
  // More characters than a run may hold bytes is far past any browser's page storage (a few MB):
  // not offered. Its bytes are counted only once storage refused it, so the line does not send the
  // person to a save that would be refused too.
  const huge = text.length > SEND_MOST;
  let kept = !huge && keep.set(AUTOSAVE_KEY, text);
  if (!kept && !huge && shedShotThumbs(SHED_MOST) > 0) kept = keep.set(AUTOSAVE_KEY, text);
  stored = kept ? made : null;
  refused = kept ? null : made;
  if (kept) autosaveFullSaid = false;
  else if (!autosaveFullSaid) {
    autosaveFullSaid = true;
    toast(huge || tooLargeToSend(text) ? tf(TOO_LARGE_TO_KEEP, { most: sendMostText() }) : t(STORAGE_FULL), 12000);
  }
  const ms = clock() - t0;
  if (ms >= SLOW_AUTOSAVE) diagRecord('op', 'autosave', ms);
}

export async function restoreAutosave() {
  let record = null;
  const raw = keep.get(AUTOSAVE_KEY);
  if (raw) {
    try { record = JSON.parse(raw); } catch (err) { log.failed('sessions', 'the autosaved run could not be read', err); }
  }
  if (!record || typeof record !== 'object' || !record.symbol) return false;
  // Blind before anything is drawn: the chart, the clock and the dock never show the hidden moment.
  const blind = record.blind === true;
  if (blind) { S.blind = true; chart.blind = true; }
  let answer = false, threw = false;
  try {
    answer = await hooks.apply(record, { run: false });
  } catch (err) {
    log.failed('sessions', 'the autosaved run could not be put back', err);
    answer = false;
    threw = true;
  }
  if (answer !== true) keptUnopened = true;
  // Refused before anything changed, or overtaken by another move: no hidden moment is on the chart.
  if (blind && answer !== true && !threw) { S.blind = false; chart.blind = false; }
  return answer;
}

export function startAutosave() {
  if (started || !globalThis.addEventListener) return;
  started = true;
  const save = () => {
    try { autosave(); } catch (err) { log.failed('sessions', 'the run could not be kept', err); }
  };
  // The round turns new closed rows to text in slices first; a page going away saves at once.
  let turning = false;
  const round = () => {
    if (turning) return;
    turning = true;
    turnPieces().then(save, (err) => log.failed('sessions', 'the closed rows could not be made text', err)).finally(() => { turning = false; });
  };
  setInterval(round, AUTOSAVE_EVERY);
  globalThis.addEventListener('beforeunload', save);
  globalThis.addEventListener('pagehide', save);
  globalThis.document?.addEventListener('visibilitychange', () => { if (document.visibilityState === 'hidden') save(); });
}
