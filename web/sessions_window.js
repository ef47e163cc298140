// The saved-runs window (#sessions): name and save the run on the chart, see every saved run, open
// one, delete one; and the lab's keep of the stretch just traded. Every name and symbol from a run
// or the server is set as text, never as markup.
import { S, chart, drawings } from './state.js';
import { api, SEND_MOST, tooLargeToSend } from './data.js';
import { t, tf, language } from './i18n.js';
import { $, toast, retranslate } from './dom.js';
import { faNum } from './fmt.js';
import * as log from './log.js';
import { declare } from './hooks.js';
import * as ask from './ask.js';
import { serverPhrase } from './account.js';
import { sessionNotBack, sessionHeldAside } from './challenge_hooks.js';
import { closeModals } from './windows.js';
import { applySnapshot } from './sessions_apply.js';
import { snapshotText, autosave, TOO_LARGE_TO_SAVE, sendMostText } from './sessions.js';
import { RUN_NAME_MOST, sameRunName, runSize, defaultRunName, notKeptOf, utcDate, positionsHeld, heldByRun, heldAsNow, runNamed } from './sessions_names.js';

const doc = globalThis.document;
const FSI = '\u2068', PDI = '\u2069', LRI = '\u2066';
const CHALLENGE_PLAYED = 'A shared challenge is being played. Play it to its end first.';
const SIX_S = 6000;

// The lab and the prop check, once they are loaded; none in this version.
const hooks = declare('sessions_window', { lab: () => null, propui: () => null });

let openingRun = false;
let built = false;

const ltr = (s) => LRI + s + PDI;

function el(tag, cls, text) {
  const e = doc.createElement(tag);
  if (cls) e.className = cls;
  if (text != null) e.textContent = text;
  return e;
}

// The introduction with its two phrases in bold, found in the translated sentence.
function introduction() {
  const p = el('p', 'sess-intro');
  p.setAttribute('data-raw', '');
  let text = t('Keep the replay exactly where it stands, with your trades, your drawings and your indicators. Two things this is for: come back to this same stretch and trade it a different way, and hand it to the Lab to see how a rule would have played the same bars you did.');
  for (const phrase of [t('different way'), t('same bars')]) {
    const at = text.indexOf(phrase);
    if (at < 0) continue;
    p.append(text.slice(0, at));
    p.appendChild(el('b', '', phrase));
    text = text.slice(at + phrase.length);
  }
  p.append(text);
  return p;
}

function build() {
  const body = $('#sessionsBody');
  if (!body || built) return;
  built = true;
  body.textContent = '';
  body.appendChild(introduction());
  const row = el('div', 'sess-row');
  const label = el('label', 'sess-label');
  label.appendChild(el('span', '', t('Call this run')));
  const field = el('input');
  field.id = 'sessName';
  field.type = 'text';
  field.setAttribute('data-raw', '');
  label.appendChild(field);
  row.appendChild(label);
  const save = el('button', 'primary', t('Save this run'));
  save.id = 'sessSave';
  save.type = 'button';
  row.appendChild(save);
  const said = el('span', 'sess-said');
  said.id = 'sessSaid';
  said.setAttribute('data-raw', '');
  row.appendChild(said);
  body.appendChild(row);
  const what = el('p', 'sess-what');
  what.id = 'sessWhat';
  what.setAttribute('data-raw', '');
  body.appendChild(what);
  body.appendChild(el('hr', 'sess-rule'));
  const list = el('div', 'sess-list');
  list.id = 'sessList';
  list.setAttribute('data-raw', '');
  body.appendChild(list);
  save.addEventListener('click', () => { saveFromWindow().catch((err) => log.failed('sessions', 'the run could not be saved', err)); });
  field.addEventListener('keydown', (e) => { if (e.key === 'Enter') save.click(); });
  list.addEventListener('click', onListClick);
}

function say(said, text, over) {
  if (!said) return;
  said.textContent = text;
  said.classList.toggle('over', !!over);
}

// ---- what a save keeps ----

function countText(n, one, many) { return tf(n === 1 ? one : many, { n: faNum(n) }); }

export function keepsLine() {
  if (!S.inst || !S.acc || S.blind || sessionHeldAside()) return '';
  const acc = S.acc;
  const parts = [];
  const trades = positionsHeld(acc);
  const drawn = drawings.items.length;
  const inds = (chart.indicators || []).length;
  if (trades) parts.push(countText(trades, '{n} trade', '{n} trades'));
  if (drawn) parts.push(countText(drawn, '{n} drawing', '{n} drawings'));
  if (inds) parts.push(countText(inds, '{n} indicator', '{n} indicators'));
  const values = { sym: ltr(S.inst.symbol), frame: ltr(S.tf), when: ltr(faNum(utcDate(S.now))) };
  if (!parts.length) return tf('It keeps where the replay is standing on {sym} {frame}, {when}, and the account you are trading with. Nothing has been done on it yet.', values);
  const what = parts.length === 1 ? parts[0]
    : tf('{head} and {last}', { head: parts.slice(0, -1).join(language() === 'fa' ? '، ' : ', '), last: parts[parts.length - 1] });
  return tf('It keeps {sym} {frame} where the replay is standing, {when}, with {what}.', { ...values, what });
}

function defaultName() {
  return defaultRunName({ symbol: S.inst ? S.inst.symbol : '', now: S.now, blind: S.blind, held: sessionHeldAside() });
}

// ---- the window ----

export async function openSessions() {
  if (!S.inst || !S.acc) { toast(t('Open an instrument first.'), 0, 'refuse'); return; }
  build();
  const field = $('#sessName');
  const name = defaultName();
  field.value = name === 'Saved run' ? t(name) : name;
  field.maxLength = RUN_NAME_MOST;
  say($('#sessSaid'), '', false);
  $('#sessWhat').textContent = keepsLine();
  const modal = $('#sessions');
  modal.classList.remove('hidden');
  retranslate(modal);
  await drawList();
}

function sizeText(bytes) {
  const s = runSize(bytes);
  return s ? tf(s.unit === 'MB' ? '{n} MB' : '{n} KB', { n: faNum(s.n) }) : '';
}

const BIN = '<svg viewBox="0 0 20 20" width="14" height="14" aria-hidden="true"><path d="M4 6h12M8 6V4h4v2M6 6l1 11h6l1-11" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linejoin="round"/></svg>';

function runRow(r) {
  const row = el('div', 'sess-item');
  const text = el('div', 'sess-text');
  text.appendChild(el('b', 'sess-name', String(r.name ?? '')));
  const n = Number(r.trades) > 0 ? Number(r.trades) : 0;
  let meta = ltr(String(r.symbol ?? '')) + ' · ' + countText(n, '{n} trade', '{n} trades');
  const size = sizeText(r.bytes);
  if (size) meta += ' · ' + size;
  text.appendChild(el('span', 'sess-meta', meta));
  row.appendChild(text);
  const open = el('button', 'chip small sess-open', t('Open it'));
  open.type = 'button';
  open.dataset.run = String(r.name ?? '');
  row.appendChild(open);
  const del = el('button', 'chip small danger sess-del');
  del.type = 'button';
  del.innerHTML = BIN;
  del.title = t('Delete');
  del.setAttribute('aria-label', t('Delete'));
  del.dataset.run = String(r.name ?? '');
  row.appendChild(del);
  return row;
}

export async function drawList() {
  const list = $('#sessList');
  if (!list) return;
  let answer;
  try {
    answer = await api.sessions();
  } catch (err) {
    log.failed('sessions', 'the saved runs could not be listed', err);
    list.textContent = '';
    list.appendChild(el('p', 'sess-none', t('Could not read the saved runs.')));
    return;
  }
  const rows = Array.isArray(answer && answer.sessions) ? answer.sessions : [];
  const bad = Number(answer && answer.unreadable) > 0 ? Number(answer.unreadable) : 0;
  list.textContent = '';
  if (bad) list.appendChild(el('p', 'sess-bad', countText(bad, '{n} saved run could not be read', '{n} saved runs could not be read')));
  if (!rows.length) {
    if (!bad) list.appendChild(el('p', 'sess-none', t('Nothing saved yet. Trade a stretch, then save it here and it stays.')));
    return;
  }
  for (const r of rows) list.appendChild(runRow(r));
  const lab = hooks.lab();
  if (lab && typeof lab.refreshSessions === 'function') lab.refreshSessions();
}

// ---- keeping ----

// Keeps the run on the chart under `name`; `said` is the status line, or null for toasts only.
// Answers the name the server kept it under, or null.
export async function keepThisRun(name, said) {
  const tell = (text, over) => {
    if (said) say(said, text, over);
    else toast(text, 0, over ? 'refuse' : 'say');
  };
  if (!name) { if (said) say(said, t('Give the run a name.'), true); return null; }
  if (name.length > RUN_NAME_MOST) { tell(tf('That name is too long. Keep it under {n} letters.', { n: faNum(RUN_NAME_MOST) }), true); return null; }
  let rows = [];
  try {
    const answer = await api.sessions();
    rows = Array.isArray(answer && answer.sessions) ? answer.sessions : [];
  } catch (err) {
    log.failed('sessions', 'the saved runs could not be listed before a save', err);
  }
  const twin = rows.find((r) => sameRunName(name, String(r.name ?? '')));
  if (twin) {
    const ok = await ask.confirm({
      title: t('Replace this run?'), body: t('A run is already kept under this name. Saving replaces it, with every trade in it:'),
      strong: String(twin.name), danger: true, ok: t('Replace it'), cancel: t('Keep the old one'),
    });
    if (ok !== true) { tell(t('Nothing was saved. Give this run another name.'), true); return null; }
  }
  // the trades of the run the save keeps: the person's own while a challenge holds it aside
  const tooLarge = () => {
    const held = sessionHeldAside();
    const acc = held && held.account && Array.isArray(held.account.open) && Array.isArray(held.account.closed) ? held.account : S.acc;
    return tf(TOO_LARGE_TO_SAVE, { n: faNum(positionsHeld(acc)), most: sendMostText() });
  };
  try {
    // a save made while a challenge holds the person's run aside keeps that run, not the chart's
    const saved = sessionHeldAside() ? null : heldAsNow(S.acc);
    const text = await snapshotText();
    // Past what the program takes in one request: said at once, not sent to be refused.
    if (tooLargeToSend(text, SEND_MOST - name.length * 3 - 32)) {
      log.warn('sessions', 'the run is too large to save', { chars: text.length });
      tell(tooLarge(), true);
      return null;
    }
    const answer = await api.saveSessionText(name, text);
    const kept = answer && typeof answer.name === 'string' && answer.name ? answer.name : name;
    if (saved) saved(await listedAs(kept));
    const line = tf('Saved as {name}.', { name: FSI + kept + PDI });
    if (said) say(said, line, false);
    toast(line);
    return kept;
  } catch (err) {
    log.failed('sessions', 'the run was not saved', err);
    tell(err && err.status === 413 ? tooLarge() : serverPhrase(err), true);
    return null;
  }
}

async function saveFromWindow() {
  const field = $('#sessName'), said = $('#sessSaid'), button = $('#sessSave');
  const name = field.value.trim();
  if (!name) { say(said, t('Give the run a name.'), true); return; }
  button.disabled = true;
  try {
    if (await keepThisRun(name, said)) await drawList();
  } finally {
    button.disabled = false;
  }
}

// The lab's "Keep the stretch I just traded": answers the kept name, or null.
export async function keepTheStretch(button) {
  if (!S.inst || !S.acc) { toast(t('Open an instrument first.'), 0, 'refuse'); return null; }
  if (button) button.disabled = true;
  let kept = null;
  try {
    kept = await keepThisRun(defaultName(), null);
  } finally {
    if (button) button.disabled = false;
  }
  const lab = hooks.lab();
  if (kept && lab && typeof lab.refreshSessions === 'function') lab.refreshSessions(kept);
  return kept;
}

// The run NAME as the list shows it now, with its file's stamp, so that what it holds stops
// counting as kept once it is deleted or saved over; null when the list cannot be read, and then
// nothing counts as kept by it.
async function listedAs(name) {
  try {
    return runNamed(await api.sessions(), name);
  } catch (err) {
    log.failed('sessions', 'the saved runs could not be listed to mark what a run holds', err);
    return null;
  }
}

// ---- opening and deleting ----

function notKept() {
  return notKeptOf(S.acc, api.journalLacks, (err) => log.failed('sessions', 'the saved runs could not be read to count what would be lost', err), api.sessions);
}

export async function openRun(name, chip) {
  if (openingRun) return;
  if (S.challenge) { toast(t(CHALLENGE_PLAYED), SIX_S, 'refuse'); return; }
  const prop = hooks.propui();
  if (prop && prop.present()) { toast(t('A challenge is open. Close it first, then open the run.'), SIX_S, 'refuse'); return; }
  if (sessionNotBack()) return;
  openingRun = true;
  if (chip) chip.disabled = true;
  try {
    const n = await notKept();
    if (n > 0) {
      const ok = await ask.confirm({
        title: t('Open this run?'),
        body: n === 1 ? t('This account has 1 trade or order that is not in any saved run. It goes when this run opens.')
          : tf('This account has {n} trades and orders that are not in any saved run. They go when this run opens.', { n: faNum(n) }),
        danger: true, ok: t('Open it'), cancel: t('Stay here'),
      });
      if (ok !== true) return;
    }
    // the run as listed before it is read: saved over in between, it holds less than was opened
    const run = await listedAs(name);
    const record = await api.loadSession(name);
    const answer = await applySnapshot(record, { run: true });
    if (answer === 'dropped') return;
    if (answer === false) { toast(t('That run cannot be opened: its instrument has no history here.'), 0, 'refuse'); return; }
    // what the opened run holds is saved while the run is: only what changes after this counts as not kept
    heldByRun(S.acc, run);
    // the opened run replaces the account: kept at once, so a reload cannot bring the old one back
    autosave();
    closeModals();
    toast(tf('Opened {name}.', { name: FSI + name + PDI }));
  } catch (err) {
    log.failed('sessions', 'the run could not be opened', err);
    toast(err && err.answered ? serverPhrase(err) : t(String((err && err.message) || err)), 0, 'refuse');
  } finally {
    if (chip) chip.disabled = false;
    openingRun = false;
  }
}

export async function deleteRun(name) {
  const ok = await ask.confirm({
    title: t('Delete this run'), body: t('This run goes, with every trade and note in it, and does not come back:'),
    strong: name, danger: true, ok: t('Delete it'), cancel: t('Keep the run'),
  });
  if (ok !== true) return;
  try {
    await api.deleteSession(name);
  } catch (err) {
    log.failed('sessions', 'the run could not be deleted', err);
    toast(serverPhrase(err), 0, 'refuse');
  }
  await drawList();
}

function onListClick(e) {
  const open = e.target.closest('.sess-open');
  if (open) { openRun(open.dataset.run, open).catch((err) => log.failed('sessions', 'the run could not be opened', err)); return; }
  const del = e.target.closest('.sess-del');
  if (del) deleteRun(del.dataset.run).catch((err) => log.failed('sessions', 'the run could not be deleted', err));
}

