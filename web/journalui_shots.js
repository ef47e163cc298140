// Trade pictures: a small copy of the chart at each entry, partial close and exit stays in this
// browser (at most 60 records), the full picture is written as a file by the server, and the records
// that tie trades to their files travel in the kept document `shots`, so another machine or an
// emptied browser still finds them. Records are merged by their stamp `at`; a removed or moved
// record is a tombstone `{gone: 1, at}`. Stamps come from this page's clock.
import { S, chart } from './state.js';
import { api, at as pageAt } from './data.js';
import { t, tf, language, writesInOrder } from './i18n.js';
import { escapeHtml, faNum, ltr } from './fmt.js';
import { $, toast, retranslate } from './dom.js';
import { confirm } from './ask.js';
import { serverPhrase } from './account.js';
import * as keep from './keep.js';
import * as log from './log.js';
import { declare } from './hooks.js';
import * as tz from './tz.js';

const doc = globalThis.document;
const esc = escapeHtml;

export const SHOTS_KEY = 'journal.shots.on';
export const SHOT_PREFIX = 'journal.shot.v2.';
export const SHOT_INDEX = 'journal.shots.index.v2';
export const MOST_LOCAL = 60;
export const SHOTPLAY_MS = 3500;
export const SEND_AFTER_MS = 1500;
export const READ_EVERY_MS = 60000;
const THUMB_WIDTH = 360;
const NOT_SAVED = 'A picture of this trade could not be saved:';
const STORAGE_FULL = "This browser's storage is full, so the small copies of your pictures are not kept here. The pictures themselves still are.";
const STUCK_FILES = 'Their files could not be deleted, so these pictures stay in the journal.';
const OLD_FOLDER = 'If you changed the screenshots folder, they are in the one you used before.';

const num = (v) => { const n = Number(v); return Number.isFinite(n) ? n : 0; };
const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

// The page's clock and the drawing of whatever shows pictures are handed in by the journal window.
const hooks = { now: () => Date.now() };
export function wireShots(h) { Object.assign(hooks, h); }
const up = declare('journalui_shots', { changed: () => {} });

// ---- keys, slots and paths

const hasTicket = (v) => v != null && v !== '';
export function shotKeyOf({ openTime, symbol, ticket, run }) {
  return `${num(openTime)}:${symbol || ''}` + (hasTicket(ticket) ? '#' + ticket : '') + (run ? '~' + run : '');
}
export const isPartialRow = (r) => !!r && r.comment === 'partial';
const partialSlot = (closeTime, n) => `partial@${num(closeTime)}` + (n > 0 ? '.' + (n + 1) : '');
const SLOT = /^(entry|exit|partial(@\d+(\.\d+)?)?)$/;
const slotsOf = (rec) => Object.keys(rec).filter((k) => SLOT.test(k));
const pathSlotsOf = (rec) => Object.keys(rec).filter((k) => k.endsWith('Path') && SLOT.test(k.slice(0, -4)));

const ABSOLUTE = /^([A-Za-z]:[\\/]|[\\/])/;
export function fileOf(rec, path) {
  if (!path) return '';
  if (ABSOLUTE.test(path) || !rec || !rec.dir) return path;
  const dir = String(rec.dir).replace(/[\\/]+$/, '');
  return dir + (dir.includes('\\') ? '\\' : '/') + path;
}
function wholePaths(rec) {
  const out = { ...rec };
  for (const k of pathSlotsOf(rec)) out[k] = fileOf(rec, rec[k]);
  return out;
}

// What the kept document holds of a record: its folder, times and file paths, never a picture.
export function shotEntry(rec) {
  if (rec.gone) return { gone: 1, at: num(rec.at) };
  const out = { dir: rec.dir || '', ts: num(rec.ts), at: num(rec.at) };
  const dir = String(rec.dir || '').replace(/[\\/]+$/, '');
  for (const k of pathSlotsOf(rec)) {
    const p = fileOf(rec, rec[k]);
    const rest = dir && (p.startsWith(dir + '/') || p.startsWith(dir + '\\')) ? p.slice(dir.length + 1) : null;
    out[k] = rest != null && !/[\\/]/.test(rest) ? rest : p;
  }
  return out;
}

// ---- local records

function index() { const v = keep.getJson(SHOT_INDEX, []); return Array.isArray(v) ? v.filter((k) => typeof k === 'string') : []; }
const setIndex = (list) => keep.setJson(SHOT_INDEX, list);
function localRecord(key) { const v = keep.getJson(SHOT_PREFIX + key, null); return isObj(v) ? v : null; }
function dropLocal(key) { keep.remove(SHOT_PREFIX + key); }

// ---- the kept copy and the sending queue (for this page load)

const kept = new Map();
const waiting = new Map();
const told = new Set();
let heard = false;
let lastRead = -Infinity, reading = null, readDone = false;
let sendTimer = null;
let chain = Promise.resolve();

export function _resetShotsForTests() {
  kept.clear(); waiting.clear(); told.clear(); heard = false; lastRead = -Infinity; reading = null; readDone = false;
  clearTimeout(sendTimer); sendTimer = null; chain = Promise.resolve();
}

const stampOf = (rec) => (rec ? num(rec.at) : 0);
const ageOf = (rec) => (rec ? num(rec.ts) || num(rec.at) : 0);

export function loadShot(key) {
  const local = localRecord(key), far = kept.get(key);
  if (far && far.gone) return local && stampOf(local) > stampOf(far) ? local : null;
  if (local && isObj(far)) return { ...far, ...local };
  return local || (isObj(far) ? { ...far } : null);
}

// The keys of the pictures held, oldest first; with `prefix`, only the keys that start with it
// (read before any record is, since a record carries its pictures).
export function shotKeys(prefix = '') {
  const all = new Set([...index(), ...kept.keys()]);
  const rows = [];
  for (const k of all) {
    if (prefix && !k.startsWith(prefix)) continue;
    const r = loadShot(k);
    if (r) rows.push([k, ageOf(r)]);
  }
  return rows.sort((a, b) => a[1] - b[1]).map((x) => x[0]);
}

export const shotsOn = () => keep.get(SHOTS_KEY) === '1';

function tellOnce(reason, text) {
  if (told.has(reason)) return;
  told.add(reason);
  toast(text, 9000, 'refuse');
}

function queueShot(key, entry) {
  kept.set(key, entry);
  waiting.set(key, entry);
  clearTimeout(sendTimer);
  sendTimer = setTimeout(() => { sendShotsNow().catch((e) => log.failed('journal', 'the picture records were not sent', e)); }, SEND_AFTER_MS);
}

export async function sendShotsNow() {
  clearTimeout(sendTimer);
  sendTimer = null;
  if (!waiting.size) return;
  const batch = new Map(waiting);
  waiting.clear();
  try {
    await api.setDoc('shots', Object.fromEntries(batch));
  } catch (e) {
    for (const [k, v] of batch) if (!waiting.has(k)) waiting.set(k, v);
    log.failed('journal', 'the picture records were not sent', e);
  }
}

// Keeps a record here under its key; false when the browser's storage refused it.
function keepLocal(key, rec) {
  const ok = keep.set(SHOT_PREFIX + key, JSON.stringify(rec));
  if (!ok) { dropLocal(key); tellOnce('storage', t(STORAGE_FULL)); }
  return ok;
}

function listLast(key, { also = null, listed = true } = {}) {
  let list = index().filter((k) => k !== key && k !== also);
  if (listed) list.push(key);
  while (list.length > MOST_LOCAL) dropLocal(list.shift());
  setIndex(list);
}

// ---- reading the kept document

export function pullShots() {
  const now = hooks.now();
  // One read a minute: a caller joining the read on its way hears what it brought (the gallery
  // opened while the journal reads must redraw too); one after it hears that nothing came since.
  if (reading && now - lastRead < READ_EVERY_MS) return readDone ? Promise.resolve(false) : reading;
  lastRead = now;
  readDone = false;
  const mine = reading = (async () => {
    let answer;
    try { answer = await api.doc('shots'); } catch (e) {
      heard = true;
      if (reading === mine) { reading = null; lastRead = -Infinity; }
      log.failed('journal', 'the picture records were not read', e);
      return false;
    }
    heard = true;
    let changed = false;
    const value = answer && isObj(answer.value) ? answer.value : {};
    for (const [k, v] of Object.entries(value)) {
      if (!isObj(v)) continue;
      const here = kept.get(k);
      if (!here || stampOf(v) > stampOf(here)) { kept.set(k, v); changed = true; }
    }
    const list = index();
    for (const k of list.slice()) {
      const local = localRecord(k), far = kept.get(k);
      if (!local) continue;
      if (far && far.gone && stampOf(far) >= stampOf(local)) { dropLocal(k); list.splice(list.indexOf(k), 1); changed = true; continue; }
      if (!isObj(value[k]) || stampOf(local) > stampOf(value[k])) queueShot(k, shotEntry(local));
    }
    setIndex(list);
    if (fold()) changed = true;
    return changed;
  })();
  const done = () => { if (reading === mine) readDone = true; };
  mine.then(done, done);
  return mine;
}

// An exit's record and its open key's record that came apart (another machine, an entry whose
// record reached the kept document late) are joined again under the exit's key.
function fold() {
  let changed = false;
  const now = hooks.now();
  for (const key of shotKeys()) {
    const cut = key.lastIndexOf('@');
    if (cut < 0) continue;
    const closed = loadShot(key);
    if (!closed || closed.entry || closed.entryPath) continue;
    const openKey = key.slice(0, cut);
    const open = loadShot(openKey);
    if (!open || !(open.entry || open.entryPath) || ageOf(open) > ageOf(closed)) continue;
    const farOpen = kept.get(openKey);
    const stamp = Math.max(now, stampOf(open) + 1, stampOf(closed) + 1, stampOf(farOpen) + 1);
    const joined = { ...wholePaths(open), ...wholePaths(closed), at: stamp };
    if (localRecord(key)) keepLocal(key, joined);
    if (localRecord(openKey)) { dropLocal(openKey); setIndex(index().filter((k) => k !== openKey)); }
    queueShot(key, shotEntry(joined));
    queueShot(openKey, { gone: 1, at: stamp });
    changed = true;
  }
  return changed;
}

// ---- taking a picture

function copyCanvas(canvas, width, quality) {
  if (!canvas || !canvas.width || !doc) return '';
  const w = Math.max(1, Math.round(width)), h = Math.max(1, Math.round(canvas.height * w / canvas.width));
  if (w === canvas.width) return canvas.toDataURL('image/jpeg', quality);
  const c = doc.createElement('canvas');
  c.width = w; c.height = h;
  const ctx = writesInOrder(c.getContext('2d'));
  ctx.drawImage(canvas, 0, 0, w, h);
  return c.toDataURL('image/jpeg', quality);
}

// The place of a picture: its open key, slot and record key.
export function placeOf(position, which, closedRows, symbol) {
  const openKey = shotKeyOf({ openTime: position.openTime, symbol, ticket: position.ticket, run: position.run });
  const partial = which === 'exit' && isPartialRow(position);
  let slot = which === 'entry' ? 'entry' : 'exit';
  if (partial) {
    const same = (closedRows || []).filter((r) => isPartialRow(r) && r.ticket === position.ticket && (r.run || '') === (position.run || '') && r.openTime === position.openTime && r.closeTime === position.closeTime);
    const i = same.indexOf(position);
    slot = partialSlot(position.closeTime, i < 0 ? same.length : i);
  }
  const key = which === 'exit' && !partial ? `${openKey}@${num(position.closeTime)}` : openKey;
  return { openKey, slot, key, partial };
}

export function captureTradeShot(position, which) {
  if (!shotsOn() || !position || S.challenge) return;
  const symbol = S.inst && S.inst.symbol;
  const place = placeOf(position, which, S.acc && S.acc.closed, symbol);
  setTimeout(() => {
    const canvas = chart && chart.canvas;
    const thumb = copyCanvas(canvas, THUMB_WIDTH, 0.55);
    const full = copyCanvas(canvas, canvas ? canvas.width : 0, 0.92);
    if (!thumb && !full) return;
    const ticket = hasTicket(position.ticket) ? position.ticket : null;
    chain = chain.then(async () => {
      if (!heard) await pullShots();
      await keepPicture(place, thumb, full, { symbol, openTime: num(position.openTime), ticket });
    }).catch((e) => log.failed('journal', 'a trade picture was not kept', e));
  }, 0);
}

export async function keepPicture({ openKey, slot, key, partial }, thumb, full, { symbol, openTime, ticket }) {
  const now = hooks.now();
  let rec = loadShot(key);
  let carried = false;
  if (!rec && key !== openKey) { rec = loadShot(openKey); carried = !!rec; }
  rec = rec ? wholePaths(rec) : {};
  delete rec.gone;
  const stamp = Math.max(now, 1 + Math.max(stampOf(rec), stampOf(kept.get(key)), key !== openKey ? stampOf(kept.get(openKey)) : 0));
  rec.at = stamp;
  if (thumb) rec[slot] = thumb;
  rec.ts = now;
  const local = keepLocal(key, rec);
  listLast(key, { also: carried ? openKey : null, listed: local });
  queueShot(key, shotEntry(rec));
  if (carried) { dropLocal(openKey); queueShot(openKey, { gone: 1, at: stamp }); }
  if (!full) return;
  let where;
  try {
    where = await api.saveShot(symbol, openTime, partial ? 'partial' : slot === 'entry' ? 'entry' : 'exit', full, ticket);
  } catch (e) {
    log.failed('journal', 'a trade picture was not saved', e);
    const said = serverPhrase(e);
    tellOnce('saved:' + said, t(NOT_SAVED) + ' ' + said);
    return;
  }
  const holder = findHolder(key, openKey, slot, thumb, local);
  if (!holder) return;
  const into = wholePaths(holder.rec);
  into[slot + 'Path'] = String(where.path || '');
  into.dir = String(where.dir || '');
  into.at = Math.max(hooks.now(), stampOf(into) + 1);
  keepLocal(holder.key, into);
  queueShot(holder.key, shotEntry(into));
}

// The record that holds this very thumbnail now: an exit may have moved it meanwhile.
function findHolder(key, openKey, slot, thumb, keptHere) {
  const candidates = [key, ...index().filter((k) => k !== key && k.startsWith(openKey + '@'))];
  for (const k of candidates) {
    const r = localRecord(k);
    if (r && (thumb ? r[slot] === thumb : true)) return { key: k, rec: r };
  }
  if (!keptHere) { const r = loadShot(key); if (r) return { key, rec: r }; }
  return null;
}

// ---- a journal row's pictures

export function rowPictures(row, partN = 0) {
  const openKey = shotKeyOf(row);
  const find = (base) => {
    if (isPartialRow(row)) {
      const slot = partialSlot(row.closeTime, partN);
      for (const k of [base, ...shotKeys(base + '@')]) {
        const r = loadShot(k);
        if (r && (r[slot] || r[slot + 'Path'])) return { key: k, rec: r };
      }
    }
    const closed = `${base}@${num(row.closeTime)}`;
    let r = loadShot(closed);
    if (r) return { key: closed, rec: r };
    r = loadShot(base);
    return r ? { key: base, rec: r } : null;
  };
  let got = find(openKey);
  if (!got && !row.run) {
    const oldest = `${num(row.openTime)}:${row.symbol || ''}`;
    const r = loadShot(oldest);
    if (r) got = { key: oldest, rec: r };
    if (!got && !('run' in row)) {
      const runs = new Set(shotKeys(openKey + '~').map((k) => k.slice(openKey.length + 1).split('@')[0]));
      if (runs.size === 1) got = find(`${openKey}~${[...runs][0]}`);
    }
  }
  if (!got) return null;
  const rec = got.rec;
  const slot = isPartialRow(row) ? partialSlot(row.closeTime, partN) : 'exit';
  const exitSlot = rec[slot] || rec[slot + 'Path'] ? slot : isPartialRow(row) && (rec.partial || rec.partialPath) ? 'partial' : 'exit';
  const pic = (s) => ({ thumb: rec[s] || '', path: fileOf(rec, rec[s + 'Path']) });
  const entry = pic('entry'), exit = pic(exitSlot);
  if (!entry.thumb && !entry.path && !exit.thumb && !exit.path) return null;
  return { key: got.key, rec, entry, exit };
}

export function fileAddress(path) {
  const url = pageAt('/api/shotfile?path=' + encodeURIComponent(path));
  const keyed = globalThis.window && globalThis.window.__cvKeyed;
  return typeof keyed === 'function' ? keyed(url) : url;
}

export function picturesHtml(pics) {
  if (!pics) return '';
  const figure = (label, p, which) => {
    if (!p.thumb && !p.path) return '';
    const src = p.thumb || fileAddress(p.path);
    const open = p.path ? ` data-open="${esc(p.path)}" title="${esc(t('Open the full-size image'))}" class="jrshot open"` : ' class="jrshot"';
    return `<figure${open}><img alt="" src="${esc(src)}" data-which="${which}"><figcaption>${esc(t(label))}</figcaption></figure>`;
  };
  const anyFile = pics.entry.path || pics.exit.path || pics.rec.dir;
  return `<div class="jrshots" data-shot="${esc(pics.key)}"><div class="jrshotrow">${figure('Entry', pics.entry, 'entry')}${figure('Exit', pics.exit, 'exit')}</div><div class="jrshotacts">`
    + (pics.entry.path ? `<button data-open="${esc(pics.entry.path)}">${esc(t('Open entry image'))}</button>` : '')
    + (pics.exit.path ? `<button data-open="${esc(pics.exit.path)}">${esc(t('Open exit image'))}</button>` : '')
    + `<button data-folder>${esc(t('Open folder'))}</button><button class="danger" data-remove="${esc(pics.key)}">${esc(t('Remove pictures'))}</button></div>`
    + (anyFile ? '' : `<p class="jrhint">${esc(t('Only a small copy of these pictures is kept, in this browser: their full-size files were not saved.'))}</p>`)
    + '</div>';
}

export function openPicture(path) {
  return api.reveal(path).catch((e) => { log.failed('journal', 'a picture was not opened', e); toast(t('Could not open the image'), 0, 'refuse'); });
}
export function openShotFolder() {
  return api.reveal('').catch((e) => { log.failed('journal', 'the screenshots folder was not opened', e); toast(t('Could not open the folder'), 0, 'refuse'); });
}

// ---- removing a trade's pictures

export async function removeShots(key, { ask = true } = {}) {
  if (ask) {
    const sure = await confirm({ title: t('Remove the pictures of this trade'), body: t('Its entry and exit pictures go from the journal, and their files are deleted. They do not come back.'), ok: t('Remove them'), cancel: t('Keep them'), danger: true });
    if (!sure) return false;
  }
  const rec = loadShot(key);
  if (!rec) return false;
  const whole = wholePaths(rec);
  const files = [...new Set(pathSlotsOf(whole).map((k) => whole[k]).filter(Boolean))];
  const tomb = { gone: 1, at: Math.max(hooks.now(), stampOf(rec) + 1, stampOf(kept.get(key)) + 1) };
  try {
    await api.setDoc('shots', { [key]: tomb });
  } catch (e) {
    log.failed('journal', 'the pictures were not removed', e);
    toast(t('Could not remove the pictures'), 0, 'refuse');
    return false;
  }
  kept.set(key, tomb);
  waiting.delete(key);
  dropLocal(key);
  setIndex(index().filter((k) => k !== key));
  const stuck = [];
  for (const f of files) {
    try { await api.removeShot(f); } catch (e) { log.failed('journal', 'a picture file was not deleted', e); stuck.push(f); }
  }
  if (stuck.length) {
    const back = { dir: whole.dir || '', ts: num(whole.ts), at: Math.max(hooks.now(), tomb.at + 1) };
    for (const k of pathSlotsOf(whole)) if (stuck.includes(whole[k])) { back[k] = whole[k]; const s = k.slice(0, -4); if (whole[s]) back[s] = whole[s]; }
    keepLocal(key, back);
    listLast(key);
    queueShot(key, shotEntry(back));
    toast(t(STUCK_FILES) + ' ' + t(OLD_FOLDER), 9000, 'refuse');
  }
  up.changed();
  return true;
}

// ---- freeing local storage

export function shedShotThumbs(most = MOST_LOCAL) {
  const list = index();
  let dropped = 0;
  const keepList = [];
  for (const k of list) {
    const r = localRecord(k);
    const shed = dropped < most && r && !waiting.has(k) && slotsOf(r).every((s) => r[s + 'Path']);
    if (shed) { dropLocal(k); dropped++; } else keepList.push(k);
  }
  if (dropped) setIndex(keepList);
  return dropped;
}

// ---- the gallery

const gallery = { i: 0, list: [], timer: null };

function slotOrder(a, b) {
  const rank = (s) => (s === 'entry' ? 0 : s === 'partial' ? 1 : s === 'exit' ? 3 : 2);
  if (rank(a) !== rank(b)) return rank(a) - rank(b);
  const [, at1 = 0, n1 = 1] = /^partial@(\d+)(?:\.(\d+))?$/.exec(a) || [];
  const [, at2 = 0, n2 = 1] = /^partial@(\d+)(?:\.(\d+))?$/.exec(b) || [];
  return num(at1) - num(at2) || num(n1) - num(n2);
}

export function galleryList() {
  const out = [];
  for (const key of shotKeys()) {
    const rec = loadShot(key);
    if (!rec) continue;
    const slots = new Set([...slotsOf(rec), ...pathSlotsOf(rec).map((k) => k.slice(0, -4))]);
    const colon = key.indexOf(':');
    const symbol = key.slice(colon + 1).replace(/@\d+$/, '').replace(/~.*$/, '').replace(/#[^#]*$/, '');
    for (const slot of [...slots].sort(slotOrder)) {
      out.push({ key, symbol, openTime: num(key.slice(0, colon)), slot, thumb: rec[slot] || '', path: fileOf(rec, rec[slot + 'Path']) });
    }
  }
  return out;
}

const kindOf = (slot) => (slot === 'entry' ? 'Entry' : slot === 'exit' ? 'Exit' : 'Partial close');

export function openShots() {
  const box = $('#shotShow');
  if (!box) return;
  shotStop();
  gallery.list = galleryList();
  gallery.i = Math.min(gallery.i, Math.max(0, gallery.list.length - 1));
  const head = box.querySelector('header b');
  if (head) head.textContent = t('Pictures of every entry and exit');
  box.classList.remove('hidden');
  drawGallery();
  pullShots().then((changed) => { if (changed && !box.classList.contains('hidden')) openShots(); })
    .catch((e) => log.failed('journal', 'the picture records were not read', e));
}

function drawGallery() {
  const body = $('#shotBody');
  if (!body) return;
  wireGallery(body);
  const list = gallery.list;
  if (!list.length) {
    const on = shotsOn();
    body.innerHTML = `<div class="shempty"><h3>${esc(t('No screenshots yet'))}</h3><p>${esc(t(on ? 'Screenshots are on. One is kept each time you open and close a trade.' : 'Screenshots are off, so none were kept.'))}</p>`
      + (on ? '' : `<button class="primary" id="shOn">${esc(t('Turn screenshots on'))}</button>`) + '</div>';
    retranslate(body);
    return;
  }
  const i = ((gallery.i % list.length) + list.length) % list.length;
  gallery.i = i;
  const p = list[i];
  const fa = language() === 'fa';
  const big = p.path ? fileAddress(p.path) : p.thumb;
  const many = list.length > 1;
  const when = p.openTime ? `${tz.clockDate(p.openTime)} ${tz.clockTime(p.openTime)}` : '—';
  body.innerHTML = `<div class="shmain"><img class="shbig" alt="" src="${esc(big)}"${p.path && p.thumb ? ` data-fallback="${esc(p.thumb)}"` : ''}></div>`
    + `<div class="shline"><bdi data-raw>${esc(p.symbol)}</bdi><span>${esc(ltr(faNum(when)))}</span><b>${esc(t(kindOf(p.slot)))}</b><span>${esc(tf('{n} of {all}', { n: faNum(i + 1), all: faNum(list.length) }))}</span>`
    + (many ? `<button id="shPrev">${fa ? '▸' : '◂'}</button><button id="shPlay" class="${gallery.timer ? 'playing' : ''}">${gallery.timer ? '⏸' : '▶'}</button><button id="shNext">${fa ? '◂' : '▸'}</button>` : '')
    + `<button class="danger" id="shRemove">${esc(t('Remove pictures'))}</button></div>`
    + `<div class="shstrip">${list.map((q, k) => `<img alt="" data-i="${k}" class="${k === i ? 'on' : ''}" src="${esc(q.thumb || (q.path ? fileAddress(q.path) : ''))}">`).join('')}</div>`;
  const img = body.querySelector('.shbig');
  img.addEventListener('error', () => { const fb = img.dataset.fallback; if (fb && img.src !== fb) img.src = fb; }, { once: true });
  body.querySelector('.shstrip img.on')?.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
  retranslate(body);
}

export function showShot(i) {
  const n = gallery.list.length;
  if (!n) return;
  gallery.i = ((i % n) + n) % n;
  drawGallery();
}

export function shotPlay() {
  if (gallery.timer || gallery.list.length < 2) return;
  gallery.timer = setInterval(() => showShot(gallery.i + 1), SHOTPLAY_MS);
  drawGallery();
}

export function shotStop() {
  if (!gallery.timer) return;
  clearInterval(gallery.timer);
  gallery.timer = null;
  if ($('#shotShow') && !$('#shotShow').classList.contains('hidden')) drawGallery();
}

let galleryWired = false;
function wireGallery(body) {
  if (galleryWired) return;
  galleryWired = true;
  body.addEventListener('click', (e) => {
    if (e.target.closest('#shOn')) { keep.set(SHOTS_KEY, '1'); openShots(); return; }
    const thumb = e.target.closest('.shstrip img[data-i]');
    if (thumb) { shotStop(); showShot(Number(thumb.dataset.i)); return; }
    if (e.target.closest('#shPrev')) { shotStop(); showShot(gallery.i - 1); return; }
    if (e.target.closest('#shNext')) { shotStop(); showShot(gallery.i + 1); return; }
    if (e.target.closest('#shPlay')) { if (gallery.timer) shotStop(); else shotPlay(); return; }
    if (e.target.closest('#shRemove')) {
      shotStop();
      const p = gallery.list[gallery.i];
      if (!p) return;
      removeShots(p.key).then((gone) => {
        if (!gone) return;
        gallery.list = galleryList();
        gallery.i = Math.min(gallery.i, Math.max(0, gallery.list.length - 1));
        drawGallery();
      }).catch((err) => { log.failed('journal', 'the pictures were not removed', err); toast(t('Could not remove the pictures'), 0, 'refuse'); });
    }
  });
  doc.addEventListener('keydown', (e) => {
    const box = $('#shotShow');
    if (!box || box.classList.contains('hidden')) return;
    const f = doc.activeElement;
    if (f && (f.tagName === 'INPUT' || f.tagName === 'TEXTAREA' || f.tagName === 'SELECT' || f.isContentEditable)) return;
    const fa = language() === 'fa';
    if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') {
      e.preventDefault();
      shotStop();
      showShot(gallery.i + ((e.key === 'ArrowRight') !== fa ? 1 : -1));
    } else if (e.key === ' ') { e.preventDefault(); if (gallery.timer) shotStop(); else shotPlay(); }
    else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); shotStop(); box.classList.add('hidden'); }
  }, true);
}
