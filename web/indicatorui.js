// The person's own indicator files read into the catalogue: each file of the indicators folder is
// opened in the sandbox, and every good kind it offers becomes a definition whose build asks the
// sandbox. Placed indicators take the new definitions, and rows of a saved run that waited for
// their kind are placed once it is there. The indicator window itself answers that it is not in
// this version.
import { S, chart } from './state.js';
import { api } from './data.js';
import { t, tf } from './i18n.js';
import { answerNotYet, toast } from './dom.js';
import * as log from './log.js';
import { CATALOGUE, paramsFor, safeColour } from './indicators.js';
import * as sandbox from './sandbox.js';
import { registerIndicatorPanelTexts } from './indicatorui_fa.js';

registerIndicatorPanelTexts();
answerNotYet('btnIndicators');

export const UNREADABLE_NAME = 'This file name cannot be read. Rename it with English letters, digits, spaces, dots, dashes or underscores only.';
const FAILED_NOTE_MS = 8000;

// The built-ins as they were before any of the person's kinds replaced one.
const BUILT_IN = { ...CATALOGUE };
const lastTold = new Map();

// A failure of a person's build is told once until it changes; a success forgets it.
function told(kind, label, build) {
  return async (...args) => {
    try {
      const out = await build(...args);
      lastTold.delete(kind);
      return out;
    } catch (e) {
      const why = e && e.message ? e.message : String(e);
      if (lastTold.get(kind) !== why) {
        lastTold.set(kind, why);
        toast(tf('"{label}" could not be drawn: {why}', { label: t(label), why: t(why) }), FAILED_NOTE_MS, 'refuse');
      }
      throw e;
    }
  };
}

function definitionOf(file, kind, offered) {
  const label = sandbox.labelOf(offered.label, kind);
  const build = (bars, params, env) => sandbox.build(file, 'chart', kind, bars, params, env);
  return { ...offered, sandboxed: true, file, params: sandbox.settingsOf(offered.params), label, build: told(kind, label, build) };
}

// The kinds of one file into the catalogue; the first fault stops the rest of the file.
async function readFile(file) {
  const offer = await sandbox.open(file, 'chart');
  const kinds = offer.indicators;
  if (!kinds || typeof kinds !== 'object' || Array.isArray(kinds)) throw new Error('no INDICATORS export');
  const keys = Object.keys(kinds);
  if (keys.length > sandbox.MOST_KINDS) throw new Error('the file offers more indicators than can be shown');
  for (const kind of keys) {
    if (!sandbox.goodName(kind)) throw new Error(`"${kind}" is not a name an indicator can have`);
    const offered = kinds[kind];
    if (!offered || typeof offered !== 'object' || !offered.hasBuild) throw new Error(`"${kind}" has no build function`);
    CATALOGUE[kind] = definitionOf(file, kind, offered);
    S.customKinds.add(kind);
  }
}

export async function loadCustomIndicators() {
  for (const kind of S.customKinds instanceof Set ? S.customKinds : []) {
    if (Object.prototype.hasOwnProperty.call(BUILT_IN, kind)) CATALOGUE[kind] = BUILT_IN[kind];
    else delete CATALOGUE[kind];
  }
  S.customKinds = new Set();
  S.customErrors = [];
  let listing;
  try {
    listing = await api.customIndicators();
  } catch (e) {
    log.noted('indicators', 'the indicators folder could not be listed', e);
    return;
  }
  for (const name of Array.isArray(listing?.unreadable) ? listing.unreadable : [])
    S.customErrors.push({ file: String(name), error: UNREADABLE_NAME });
  sandbox.forget('chart');
  for (const f of Array.isArray(listing?.files) ? listing.files : []) {
    const file = String(f?.file ?? '');
    try {
      await readFile(file);
    } catch (e) {
      S.customErrors.push({ file, error: e && e.message ? e.message : String(e) });
    }
  }
  for (const inst of chart.indicators || []) {
    const def = CATALOGUE[inst.kind];
    if (!def || def === inst.def) continue;
    inst.def = def;
    inst.params = paramsFor(inst.kind, inst.params);
    inst._key = null;
    inst._answer = null;
  }
  const waiting = Array.isArray(S.indicatorsWaiting) ? S.indicatorsWaiting : [];
  const still = [];
  for (const row of waiting) {
    const def = Object.prototype.hasOwnProperty.call(CATALOGUE, row.kind) ? CATALOGUE[row.kind] : null;
    if (!def) { still.push(row); continue; }
    if (!Array.isArray(chart.indicators)) chart.indicators = [];
    chart.indicators.push({ kind: row.kind, def, params: paramsFor(row.kind, row.params), colour: safeColour(row.colour), width: row.width ?? null, styles: row.styles ?? null });
  }
  S.indicatorsWaiting = still;
}

export function buildIndicatorPicker() {}
export function renderIndicatorLegend() {}

// The saved form of one chart indicator.
export function savedIndicator(i) {
  return { kind: i.kind, params: i.params ?? {}, colour: i.colour ?? null, width: i.width ?? null, styles: i.styles ?? null };
}
