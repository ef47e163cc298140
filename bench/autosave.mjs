// The autosave on the page's thread at 10000 and 100000 closed rows: the whole record made and
// written each time (JSON.stringify of snapshot(), then setItem) against autosave() now, the first
// time (every piece of closed rows turned to text) and then each 3 s after one more trade closed or a
// tag changed (logged as the trading actions log it), split into making the text and its setItem.
// Goal: under 10 ms a save, whatever the history. Page storage here is a map that copies what it is
// given, as a browser's does; its quota is not modelled (a browser's 5-10 MB refuses the whole
// 100000-row record outright). Each stored text is checked to be the text of snapshot() before any
// figure is printed. Medians of ROUNDS.
// The garbage of each phase is collected before the next is timed, where node lets it (--expose-gc).
// Run: node --expose-gc bench/autosave.mjs
import * as sessions from '../web/sessions.js';
import { liveAccountWithClosed } from './closed_account.mjs';

const ROUNDS = Number(process.env.AUTOSAVE_ROUNDS) || 7;

class CopyingStorage {
  constructor() { this.map = new Map(); }
  getItem(k) { return this.map.has(k) ? this.map.get(k) : null; }
  setItem(k, v) { this.map.set(k, Buffer.from(String(v), 'utf16le').toString('utf16le')); }
  removeItem(k) { this.map.delete(k); }
  get length() { return this.map.size; }
  key(i) { return [...this.map.keys()][i] ?? null; }
}
globalThis.localStorage = new CopyingStorage();
globalThis.sessionStorage = new CopyingStorage();
globalThis.document = { querySelector: () => null, querySelectorAll: () => [], body: { classList: { toggle() {}, add() {}, remove() {} } } };

const median = (xs) => xs.slice().sort((a, b) => a - b)[xs.length >> 1];
const timed = (fn) => { const t0 = performance.now(); fn(); return performance.now() - t0; };

for (const n of [10000, 100000]) {
  localStorage.map.clear();
  sessions._resetForTests();
  const acc = liveAccountWithClosed(n);
  const whole = [], make = [], put = [];
  for (let r = 0; r < ROUNDS; r++) {
    let text = '';
    make.push(timed(() => { text = JSON.stringify(sessions.snapshot()); }));
    put.push(timed(() => localStorage.setItem('whole', text)));
    whole.push(make[r] + put[r]);
  }
  localStorage.removeItem('whole');
  globalThis.gc?.();
  const first = timed(() => sessions.autosave());
  globalThis.gc?.();
  const each = [], built = [], stored = [];
  let wrong = false;
  for (let r = 0; r < ROUNDS; r++) {
    const last = acc.closed[acc.closed.length - 1];
    if (r % 2) { acc.closed[r * 37].tag = 'Breakout ' + r; (acc._rowsEdited || (acc._rowsEdited = [])).push(acc.closed[r * 37].ticket); }
    else acc.closed.push(Object.assign(Object.create(Object.getPrototypeOf(last)), last, { ticket: acc.closed.length + 1 }));
    each.push(timed(() => sessions.autosave()));
    // the same save again, its two halves timed apart (nothing changed in between, as in a save 3 s on)
    let text = '';
    built.push(timed(() => { text = sessions.autosaveText(); }));
    stored.push(timed(() => localStorage.setItem(sessions.AUTOSAVE_KEY, text)));
    if (localStorage.getItem(sessions.AUTOSAVE_KEY) !== JSON.stringify(sessions.snapshot())) wrong = true;
  }
  if (wrong) { console.log(`autosave ${n} closed rows: MISMATCH, the stored text is not the record's`); continue; }
  const keys = [...localStorage.map.keys()].filter((k) => k.startsWith(sessions.AUTOSAVE_KEY));
  const chars = localStorage.getItem(sessions.AUTOSAVE_KEY).length;
  const w = median(whole), e = median(each);
  console.log(`autosave ${n} closed rows: whole record ${w.toFixed(1)} ms (stringify ${median(make).toFixed(1)}, setItem ${median(put).toFixed(1)}); autosave() first ${first.toFixed(1)} ms, then ${e.toFixed(2)} ms a save (worst ${Math.max(...each).toFixed(2)}) = text made ${median(built).toFixed(2)} + setItem ${median(stored).toFixed(2)}, ${(e / w).toFixed(3)}x the whole record (goal under 10 ms); ${(chars / 1048576).toFixed(2)} M characters in ${keys.length} key(s)`);
}
