// Stand-in for the replay clock until the replay issue lands. It keeps the last action for the
// stall diagnosis and, so a market can be looked at, loads the candles before a moment.
import { S, chart } from './state.js';
import { api, toRows } from './data.js';
import { clockDate, clockTime } from './tz.js';

let lastAction = '';
export let marketGen = 0;
export let loop = null;
let cursorGen = 0;

export function diagAction(label) { lastAction = String(label ?? ''); }
export function lastDiagAction() { return lastAction; }
export function diagRecord() {}
export async function perfMarkA(label, work) { diagAction(label); return work(); }

export function newMarket() { marketGen += 1; }
export function newCursor() { cursorGen += 1; }
export function forgetMarket() {
  newCursor();
  S.m1 = null; S.hist = []; S.forming = null; S.liveTail = null; S.m1i = 0;
  chart.waiting = true;
  chart.setData([], null);
}

export async function seek(time) {
  const inst = S.inst;
  if (!inst) return false;
  const gen = ++cursorGen;
  S.now = Math.floor(time / 60) * 60;
  chart.waiting = true;
  chart.draw();
  const bars = await api.bars(inst.symbol, S.tf, { to: S.now, limit: 600 });
  if (gen !== cursorGen) return undefined;
  S.hist = toRows(bars);
  chart.setData(S.hist, null);
  chart.draw();
  S.startedAt = S.now;
  const d = globalThis.document;
  if (d) {
    const a = d.getElementById('clockDate'), b = d.getElementById('clockTime');
    if (a) a.textContent = clockDate(S.now);
    if (b) b.textContent = clockTime(S.now);
  }
  return undefined;
}

export async function loadM1() { return false; }
export async function reloadHistory() { return S.inst ? seek(S.now || S.inst.last || 0).then(() => true) : false; }
export function reachTheCandle() {}
export function rebuildForming() {}
export function stretchHistory() {}
export async function stepOnce() { return false; }
export function stepCandle() {}
export function stepBack() {}
export function play() { S.playing = false; }
export function pause() { S.playing = false; }
export function togglePlay() { if (S.playing) pause(); else play(); }
export function byHand(work) { return Promise.resolve().then(work); }
export function handsBusy() { return false; }
export function barAt(i) { return S.m1 ? { t: S.m1.t[i], o: S.m1.o[i], h: S.m1.h[i], l: S.m1.l[i], c: S.m1.c[i] } : null; }
export function liveTailNow() { return null; }
export function linesForThisMoment() {}
export function markersOf() { return []; }
export function challengeRunning() { return false; }
export function challengePresent() { return false; }
export function challengeHoldsTime() { return false; }
