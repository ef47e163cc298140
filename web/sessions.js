// Saved runs, the low half: the record of what is on the chart (snapshot), the person's account
// handed aside (keepSession), and the autosave with its one owning tab. Putting a record back on
// the chart needs the market and the replay, which sit above the callers of autosave(); it lives in
// sessions_apply.js and reaches the autosave's restore through wire().
//
// Page storage: AUTOSAVE_KEY holds the latest autosaved record's JSON text, AUTOSAVE_OWNER the mark
// {tab, at} of the tab that last wrote it; neither is mirrored to the settings file. A tab owns the
// autosave while it writes at least every OWNER_FOR ms; two tabs deciding at one moment may both
// write once, and the later write stands.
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

registerSessionTexts();

export const AUTOSAVE_KEY = 'cv.autosave.v1';
export const AUTOSAVE_OWNER = 'cv.autosave.owner';
export const TAB_KEY = 'cv.tab';
export const OWNER_FOR = 10000;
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
export function _resetForTests() { halfRestored = null; keptUnopened = false; autosaveFullSaid = false; autosaveOtherSaid = false; tab = ''; }

const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const holds = (acc) => !!acc && acc.open.length + acc.pending.length + acc.closed.length > 0;

// ---- the record ----

export function snapshot() {
  const rec = {
    symbol: S.inst.symbol,
    tf: S.tf,
    now: S.now,
    startedAt: S.startedAt,
    account: S.acc.serialise(),
    drawings: drawings.serialise(),
    drawingsFromRun: !!S.drawingsFromRun,
    indicators: [...(chart.indicators || []).map(savedIndicator), ...(Array.isArray(S.indicatorsWaiting) ? S.indicatorsWaiting : [])],
    prop: proprun.saved() ?? null,
  };
  return withHeld(rec, sessionHeldAside());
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
  const text = JSON.stringify(snapshot());
  let kept = keep.set(AUTOSAVE_KEY, text);
  if (!kept && shedShotThumbs(SHED_MOST) > 0) kept = keep.set(AUTOSAVE_KEY, text);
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
    try { record = JSON.parse(raw); } catch (err) { log.failed('sessions', 'the autosaved run could not be read', err); }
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
