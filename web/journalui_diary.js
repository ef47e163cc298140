// The diary: one free-text note per UTC day, kept in this browser and sent day by day to the kept
// document `diary`. A day typed here is marked `ed` until the server has taken it and stamped it by
// its own clock, so a page clock that runs fast or slow neither blocks nor loses later edits.
import { api } from './data.js';
import { t } from './i18n.js';
import { escapeHtml, faNum, stampDate, ltr } from './fmt.js';
import { toast, NOT_YET } from './dom.js';
import * as keep from './keep.js';
import * as log from './log.js';

const esc = escapeHtml;
export const DIARY_KEY = 'journal.diary.v1';
export const DAY_MOST = 100000;
export const DIARY_EVERY = 60000;
export const MOST_DIARY_DAYS = 1000;
export const SEND_AFTER_MS = 1500;
const FULL = 'Your diary is full on the server, so this note is kept only in this browser. Shorten an old note to make room.';
const AT_MOST = "A day's note holds up to 100,000 letters.";
const DAY = /^\d{4}-\d{2}-\d{2}$/;

const hooks = { now: () => Date.now() };
export function wireDiary(h) { Object.assign(hooks, h); }

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
export const textOf = (e) => (typeof e === 'string' ? e : isObj(e) && typeof e.text === 'string' ? e.text : null);
const stampOf = (e) => (isObj(e) && Number.isFinite(Number(e.at)) ? Number(e.at) : 0);

// When local storage refuses a write, the diary lives here until a later write succeeds.
let held = null;
let timer = null, fullSaid = false, lastRead = -Infinity, reading = null;
// The server has no kept documents in this version: the pane says so, once known.
export let notKept = false;

export function _resetDiaryForTests() { held = null; clearTimeout(timer); timer = null; fullSaid = false; lastRead = -Infinity; reading = null; notKept = false; }

export function diary() {
  if (held) return held;
  const v = keep.getJson(DIARY_KEY, {});
  return isObj(v) ? v : {};
}
function keepDiary(d) { held = keep.set(DIARY_KEY, JSON.stringify(d)) ? null : d; }

export function noteOf(day) { return textOf(diary()[day]) || ''; }

export function typeNote(day, text) {
  const d = diary();
  d[day] = { text: String(text).slice(0, DAY_MOST), at: hooks.now(), ed: 1 };
  keepDiary(d);
  clearTimeout(timer);
  timer = setTimeout(() => { sendDiary().catch((e) => log.failed('journal', 'the diary was not sent', e)); }, SEND_AFTER_MS);
}

function refusedAll(e) {
  if (e && e.notInVersion) notKept = true;
  const said = String(e && e.message || '');
  if (/too much to keep/i.test(said)) sayFull();
  log.failed('journal', 'the diary was not sent', e);
}
function sayFull() { if (!fullSaid) { fullSaid = true; toast(t(FULL), 9000, 'refuse'); } }

async function send(entries) {
  const days = Object.keys(entries);
  if (!days.length) return;
  let answer;
  try { answer = await api.setDoc('diary', entries); } catch (e) { refusedAll(e); return; }
  notKept = false;
  const stamps = answer && isObj(answer.at) ? answer.at : {};
  const refused = answer && Array.isArray(answer.refused) ? answer.refused : [];
  const d = diary();
  let changed = false;
  for (const day of days) {
    const here = d[day], sent = entries[day];
    if (!isObj(here) || textOf(here) !== textOf(sent) || refused.includes(day)) continue;
    if (Number.isFinite(Number(stamps[day]))) { d[day] = { text: textOf(here), at: Number(stamps[day]) }; changed = true; }
  }
  if (changed) keepDiary(d);
  if (refused.length) sayFull();
}

export function sendDiary() {
  clearTimeout(timer);
  timer = null;
  const d = diary(), marked = {};
  for (const [day, e] of Object.entries(d)) if (isObj(e) && e.ed) marked[day] = { text: textOf(e) || '', at: stampOf(e), ed: 1 };
  return send(marked);
}

// Reads the kept diary at most once a minute; answers whether any day was taken from it.
export function pullDiary() {
  const now = hooks.now();
  if (reading && now - lastRead < DIARY_EVERY) return reading.then(() => false);
  lastRead = now;
  const mine = reading = (async () => {
    let answer;
    try { answer = await api.doc('diary'); } catch (e) {
      if (e && e.notInVersion) notKept = true;
      if (reading === mine) { reading = null; lastRead = -Infinity; }
      log.failed('journal', 'the kept diary was not read', e);
      return false;
    }
    notKept = false;
    const far = answer && isObj(answer.value) ? answer.value : {};
    const d = diary();
    let changed = false;
    for (const [day, e] of Object.entries(far)) {
      const here = d[day];
      if (isObj(here) && here.ed) continue;
      if (textOf(e) == null) continue;
      if (here == null || stampOf(e) > stampOf(here)) { d[day] = { text: textOf(e), at: stampOf(e) }; changed = true; }
    }
    if (changed) keepDiary(d);
    const out = {};
    for (const [day, e] of Object.entries(diary())) {
      if (textOf(e) == null) continue;
      if ((isObj(e) && e.ed) || !(day in far) || stampOf(e) > stampOf(far[day])) out[day] = { text: textOf(e), at: stampOf(e), ...(isObj(e) && e.ed ? { ed: 1 } : {}) };
    }
    await send(out);
    return changed;
  })();
  return mine;
}

// ---- the pane

// The days offered: the latest trade days, every day with a note, today and the day shown, newest first.
// TRADE: the UTC days the rows closed on, in order, where the caller has them already.
export function dayList(rows, chosen, today = stampDate(hooks.now() / 1000), trade = null) {
  if (!trade) trade = [...new Set((rows || []).filter((r) => Number(r.closeTime) > 0).map((r) => stampDate(Number(r.closeTime))))].sort();
  const shown = chosen || trade[trade.length - 1] || today;
  const days = new Set(trade.slice(-MOST_DIARY_DAYS));
  for (const [day, e] of Object.entries(diary())) if (DAY.test(day) && String(textOf(e) || '').trim()) days.add(day);
  days.add(today);
  days.add(shown);
  return { shown, days: [...days].sort().reverse() };
}

export function diaryPane(rows, chosen, tradeDays = null) {
  const { shown, days } = dayList(rows, chosen, undefined, tradeDays);
  const note = noteOf(shown);
  return `<div class="jrdiary"><h4>${esc(t('Daily journal'))}</h4><div class="jrdayrow"><select id="jrDay">${days.map((d) => `<option value="${d}"${d === shown ? ' selected' : ''}>${esc(ltr(faNum(d)))}</option>`).join('')}</select><small>${esc(t('Days in UTC'))}</small></div>`
    + `<textarea id="jrDiaryText" dir="auto" rows="4" maxlength="${DAY_MOST}" data-raw placeholder="${esc(t("Plan for the day, the market's condition, an end-of-day review…"))}">${esc(note)}</textarea>`
    + `<p class="jrhint jrdaymost${note.length >= DAY_MOST ? '' : ' hidden'}">${esc(t(AT_MOST))}</p>`
    + `<p class="jrhint jrnotkept${notKept ? '' : ' hidden'}">${esc(t(NOT_YET))}</p></div>`;
}
