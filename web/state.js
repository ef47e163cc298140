// The page's shared state record S and its two charts. Nothing in S is kept by itself.
import { Chart } from './chart.js';
import { Drawings } from './drawings.js';
import * as keep from './keep.js';

export const TICKS_ON = 'cv.ticks.v1';
export const PAUSE_AT = 'cv.pauseat.v1';

function pauseAtStored() {
  const raw = keep.get(PAUSE_AT);
  if (raw == null || !/^\d+$/.test(raw.trim())) return null;
  const n = Number(raw);
  return n >= 0 && n <= 1439 ? n : null;
}

let instRow = null;
let instSymbol = '';
let account = null;

export const S = {
  instruments: [],
  tf: 'M15',
  now: 0,
  m1: null, m1i: 0,
  hist: [], forming: null,
  liveTail: null,
  histZone: '',
  playing: false,
  startedAt: null,
  pauseAt: pauseAtStored(),
  pausedOn: null,
  useTicks: keep.get(TICKS_ON) === '1',
  tickNote: '',
  crossDay: null, crossVia: '', crossNeeds: '',
  coinDay: null, coinNeeds: '',
  fundingKnown: false,
  jobs: {}, awaiting: new Set(), getting: null,
  customKinds: new Set(), customErrors: [], indicatorsWaiting: [],
  drawingsFromRun: false, drawingsPending: false,
  blind: false, challenge: null, review: null,
  context: false, contextTf: 'H4',
  journal: [], analysisTrades: [], journalSessions: 0, imported: null, jrFilter: null,
  orderKind: 'market', sizeMode: 'lots', sizeBeforeAdv: null,
  linesOn: false, plan: null, planR: 2, planSide: 1,
  marketMode: '',
  denom: null, cxSizeUnit: '', cxExitUnit: 'price', cxExit: false, cxReduce: false, cxWhatOpen: true,
  jClosedOpen: null,
  editing: null, editingWas: null,
  lastHover: null,
  account: undefined,
  googleReady: false,
  version: '',
  update: null,
  historyUnplugged: false,
  mirror: null,  // the history server in use, "" when this build knows none
};

Object.defineProperty(S, 'inst', {
  enumerable: true,
  get() {
    if (!instRow) return null;
    const list = S.instruments || [];
    if (list.includes(instRow)) return instRow;
    return list.find((r) => r && r.symbol === instSymbol) || instRow;
  },
  set(row) {
    instRow = row || null;
    instSymbol = row ? String(row.symbol ?? '') : '';
  },
});

Object.defineProperty(S, 'acc', {
  enumerable: true,
  get() { return account; },
  set(a) {
    account = a || null;
    if (account) account.refuseUnconverted = true;
  },
});

const doc = globalThis.document;
export const drawings = new Drawings();
export const chart = new Chart(doc ? doc.getElementById('chart') : null);
chart.drawings = drawings;
export const ctxChart = new Chart(doc ? doc.getElementById('ctxChart') : null);
ctxChart.readOnly = true;
