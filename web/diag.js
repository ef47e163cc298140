// The page's watch on itself: stalls, freezes, long tasks and slow operations, kept as a short record
// beside the log's faults so a person can hand over one plain report (opened with Ctrl+Shift+D).
import * as keep from './keep.js';
import { t, tf } from './i18n.js';
import * as log from './log.js';
import { declare } from './hooks.js';

export const SLOW_KEY = 'diag.slow.v1';
export const MOST_SLOW = 100;
export const STALL_EVERY = 1000, STALL_GAP = 2000;
export const FREEZE_EVERY = 250, FREEZE_LATE = 200;
export const LONG_TASK = 120, SLOW_OP = 40, NOTE_AT = 600;
export const AMBER = 200, RED = 600;

let lastAction = 'idle';
let slow = null;
// The diagnostics window the note opens sits above this module; the start-up fills it in.
const up = declare('diag', { openDiagnostics: () => {} });

function readSlow() {
  if (slow) return slow;
  let v = null;
  try { v = JSON.parse(keep.get(SLOW_KEY) || '[]'); } catch { v = null; }
  slow = Array.isArray(v) ? v.filter((e) => e && typeof e === 'object') : [];
  return slow;
}

export function slowRecord() { return readSlow().slice(); }
export function _forgetForTests() { slow = null; lastAction = 'idle'; }

export function diagAction(label) { lastAction = String(label ?? '') || 'idle'; }
export function lastDiagAction() { return lastAction; }

export function diagRecord(kind, label, ms) {
  const list = readSlow();
  const e = { kind: String(kind), label: String(label ?? ''), ms: Math.round(Number(ms) || 0), at: Date.now() };
  list.push(e);
  while (list.length > MOST_SLOW) list.shift();
  keep.set(SLOW_KEY, JSON.stringify(list));
  if (e.ms >= NOTE_AT && globalThis.document) {
    // A note that cannot show is no fault of the work.
    try { showNote(e, () => up.openDiagnostics()); } catch (err) { log.failed('diag', 'the slowness note could not show', err); }
  }
  return e;
}

export function clearSlow() { slow = []; keep.remove(SLOW_KEY); }

const clock = () => (globalThis.performance && performance.now ? performance.now() : Date.now());

export async function perfMarkA(label, work) {
  diagAction(label);
  const t0 = clock();
  try {
    return await work();
  } finally {
    const ms = clock() - t0;
    if (ms >= SLOW_OP) diagRecord('op', label, ms);
  }
}

// The stall check: a gap of two seconds or more while the page stayed visible.
export function stallOf(gapMs, hiddenSince, action) {
  if (gapMs < STALL_GAP || hiddenSince) return null;
  return { kind: 'stall', label: `nothing answered for ${Math.round(gapMs / 1000)}s, last doing: ${action}` };
}

export function freezeOf(sinceMs) {
  const late = sinceMs - FREEZE_EVERY;
  return late >= FREEZE_LATE ? late : 0;
}

let watching = false;
export function watch() {
  if (watching || !globalThis.document) return;
  watching = true;
  const doc = globalThis.document;
  let hiddenSince = doc.hidden;
  doc.addEventListener('visibilitychange', () => { if (doc.hidden) hiddenSince = true; });
  let lastStall = clock();
  setInterval(() => {
    const n = clock();
    const s = stallOf(n - lastStall, hiddenSince || doc.hidden, lastAction);
    if (s) diagRecord(s.kind, s.label, n - lastStall);
    lastStall = n;
    hiddenSince = doc.hidden;
  }, STALL_EVERY);
  let lastFreeze = clock();
  setInterval(() => {
    const n = clock();
    const late = doc.hidden ? 0 : freezeOf(n - lastFreeze);
    if (late) diagRecord('freeze', lastAction || 'unknown', late);
    lastFreeze = n;
  }, FREEZE_EVERY);
  try {
    const po = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) if (e.duration >= LONG_TASK) diagRecord('longtask', lastAction || 'longtask', e.duration);
    });
    po.observe({ type: 'longtask', buffered: false });
  } catch (err) { log.noted('diag', 'the browser does not report long tasks', err); }
}

// ---- the plain-text report ----

const pad = (s, n) => String(s).padEnd(n);
const when = (at) => {
  const ms = Number(at) > 1e11 ? Number(at) : Number(at) * 1000;
  const d = new Date(ms);
  if (!Number.isFinite(d.getTime())) return '?';
  const two = (x) => String(x).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
};

export function reportText({ facts = {}, events = [], slowList = [] } = {}) {
  const lines = ['Pelorin diagnostics'];
  for (const k of ['version', 'when', 'memory', 'cores', 'screen', 'window', 'language', 'browser', 'chart', 'trades']) {
    lines.push(pad(k, 10) + String(facts[k] ?? '?'));
  }
  lines.push('');
  const faults = events.filter((e) => e && e.level === 'error');
  if (!faults.length) lines.push('Nothing went wrong in this run.');
  else {
    lines.push(`${faults.length} fault(s), newest last:`);
    for (const f of faults.slice(-12)) {
      lines.push(`${when(f.t ?? f.time ?? f.at)} [${f.source || 'page'}] ${f.mark || '?'}`);
      lines.push(String(f.message ?? f.msg ?? ''));
      if (f.method || f.path) lines.push(`on ${f.method || ''} ${f.path || ''}`.trim());
      const stack = String(f.stack || '').split('\n').filter((s) => s.trim()).slice(0, 4);
      lines.push(...stack);
    }
    const others = events.filter((e) => e && e.level !== 'error');
    if (others.length) {
      lines.push('', 'What was happening just before:');
      for (const o of others.slice(-14)) lines.push(`${o.area || ''} ${o.message ?? o.msg ?? ''}`.trim());
    }
  }
  lines.push('');
  const shown = slowList.slice(-40).reverse();
  if (!shown.length) lines.push('Nothing slow was recorded.');
  else {
    lines.push(`The ${shown.length} most recent, newest first:`);
    for (const e of shown) lines.push(`${String(e.ms).padStart(6)}ms ${pad(e.kind, 10)}${e.label} (${when(e.at)})`);
  }
  return lines.join('\n');
}

// ---- the overlay ----

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text != null) e.textContent = text;
  return e;
}

let noteTimer = 0;
export function showNote(e, open) {
  if (!globalThis.document) return;
  let box = document.getElementById('diagNote');
  if (!box) {
    box = el('button', 'diagnote');
    box.id = 'diagNote';
    box.style.cssText = 'position:fixed;left:50%;bottom:14px;transform:translateX(-50%);z-index:90';
    box.addEventListener('click', () => { box.remove(); open(); });
    document.body.appendChild(box);
  }
  box.textContent = `⏱ ${e.ms}ms — ${e.label}. Ctrl+Shift+D`;
  clearTimeout(noteTimer);
  noteTimer = setTimeout(() => box.remove(), 4000);
}

export async function openOverlay({ api, flush, facts, heldEvents }) {
  if (!globalThis.document) return;
  // A flush that fails still leaves the events held here to report.
  try { if (flush) await flush(); } catch (err) { log.failed('diag', 'the page log could not be sent before the overlay', err); }
  let events = [];
  try {
    const a = await api.log(400);
    events = Array.isArray(a) ? a : Array.isArray(a && a.events) ? a.events : [];
  } catch {
    events = typeof heldEvents === 'function' ? heldEvents() || [] : [];
  }
  document.getElementById('diagOverlay')?.remove();
  const dim = el('div', 'modal diag');
  dim.id = 'diagOverlay';
  const sheet = el('div', 'sheet wide');
  dim.appendChild(sheet);
  const head = el('header');
  head.appendChild(el('b', '', t('Diagnostics')));
  sheet.appendChild(head);
  const body = el('div', 'body');
  sheet.appendChild(body);
  const bar = el('div', 'row');
  const bSave = el('button', 'primary', t('Save to a file'));
  const bCopy = el('button', '', t('Copy'));
  const bClear = el('button', '', t('Clear'));
  const bClose = el('button', '', t('Close'));
  bar.append(bSave, bCopy, bClear, bClose);
  body.appendChild(bar);
  body.appendChild(el('p', '', t('What went wrong, and what was slow.')));
  body.appendChild(el('p', 'muted', t('Press Save to a file and send us the file, or Copy and paste it.')));
  body.appendChild(el('p', 'muted', t('Secrets are taken out of the log on the way in.')));
  const saidNote = el('p', 'muted');
  body.appendChild(saidNote);

  const faults = events.filter((e) => e && e.level === 'error').slice(-12).reverse();
  const tf1 = el('table', 'grid');
  const h1 = el('tr');
  for (const c of ['Fault', 'Where', 'What it said', 'When']) h1.appendChild(el('th', '', t(c)));
  tf1.appendChild(h1);
  if (!faults.length) { const r = el('tr'); const c = el('td', '', t('Nothing went wrong in this run.')); c.colSpan = 4; r.appendChild(c); tf1.appendChild(r); }
  for (const f of faults) {
    const r = el('tr');
    const ms = Number(f.t ?? f.time ?? f.at);
    const d = new Date(ms > 1e11 ? ms : ms * 1000);
    r.append(el('td', 'mono', f.mark || '?'), el('td', '', f.source || 'page'), el('td', '', String(f.message ?? f.msg ?? '').slice(0, 120)), el('td', 'mono', Number.isFinite(d.getTime()) ? d.toLocaleTimeString() : '?'));
    tf1.appendChild(r);
  }
  body.appendChild(tf1);
  body.appendChild(el('p', '', t('And what was slow:')));
  const list = slowRecord().slice(-40).reverse();
  const tf2 = el('table', 'grid');
  const h2 = el('tr');
  for (const c of ['Took', 'Kind', 'What', 'When']) h2.appendChild(el('th', '', t(c)));
  tf2.appendChild(h2);
  if (!list.length) { const r = el('tr'); const c = el('td', '', t('Nothing slow recorded yet — good.')); c.colSpan = 4; r.appendChild(c); tf2.appendChild(r); }
  for (const e of list) {
    const r = el('tr');
    const took = el('td', 'mono', e.ms + 'ms');
    if (e.ms >= RED) took.style.color = 'var(--down, #e04f5f)';
    else if (e.ms >= AMBER) took.style.color = 'var(--warn, #e0b03a)';
    r.append(took, el('td', '', e.kind), el('td', '', e.label), el('td', 'mono', new Date(e.at).toLocaleTimeString()));
    tf2.appendChild(r);
  }
  body.appendChild(tf2);
  const text = () => reportText({ facts: facts(), events, slowList: slowRecord() });
  const close = () => dim.remove();
  bSave.addEventListener('click', async () => {
    try {
      const a = await api.saveReport(text());
      bSave.textContent = t('Saved');
      saidNote.textContent = tf('Saved to {where}', { where: String((a && (a.path || a.where)) || '') });
    } catch { bSave.textContent = t('Could not save it'); }
  });
  bCopy.addEventListener('click', async () => {
    try { await navigator.clipboard.writeText(text()); bCopy.textContent = t('Copied'); } catch { bCopy.textContent = t('Select the table and copy it'); }
  });
  bClear.addEventListener('click', () => { clearSlow(); close(); });
  bClose.addEventListener('click', close);
  dim.addEventListener('click', (e) => { if (e.target === dim) close(); });
  document.body.appendChild(dim);
  return dim;
}
