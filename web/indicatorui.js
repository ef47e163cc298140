// The indicator window, the legend on the chart and the setup window of one placed indicator, and
// the person's own indicator files read into the catalogue: each file of the indicators folder is
// opened in the sandbox, and every good kind it offers becomes a definition whose build asks the
// sandbox. Placed indicators take the new definitions, and rows of a saved run that waited for
// their kind are placed once it is there. Every text that comes from a file is set as text.
import { S, chart } from './state.js';
import { api } from './data.js';
import { t, tf, joint } from './i18n.js';
import { faNum } from './fmt.js';
import * as ask from './ask.js';
import { $, el, toast, retranslate } from './dom.js';
import * as log from './log.js';
import { CATALOGUE, paramsFor, safeColour, defaultsFor, settingValue } from './indicators.js';
import * as sandbox from './sandbox.js';
import * as repaint from './repaint.js';
import { indicatorSwatches } from './chart_panes.js';
import { registerIndicatorPanelTexts } from './indicatorui_fa.js';
import { shelves, listed, emptySaying, readFavourites, loadedNote } from './indicatorui_list.js';
import { openSetup, closeSetup, setupShowing, setupFollow, button } from './indicatorui_setup.js';

registerIndicatorPanelTexts();
$('#btnIndicators')?.addEventListener('click', () => openIndicators());
chart.onIndicatorsBuilt = () => { renderIndicatorLegend(); setupFollow(); };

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

// Per kind, its build before the failure note was wrapped round it.
const unwrapped = new Map();

function definitionOf(file, kind, offered) {
  const label = sandbox.labelOf(offered.label, kind);
  const build = (bars, params, env) => sandbox.build(file, 'chart', kind, bars, params, env);
  unwrapped.set(kind, build);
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
  S.indicatorFolder = String(listing?.folder ?? '');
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

// ---- the window ----

const FAV_KEY = 'indfav';
const NOTE_MS = 6000;
const PINE_MOST = 200000;
const REDRAWS_TIP = 'The last leg moves as new candles arrive, so what it shows today is not what it showed yesterday.';
const NO_VOLUME_TIP = 'This instrument has no volume over this stretch, so this one has nothing to draw.';
const CANNOT_TRANSLATE = 'This script cannot be translated';

let favs = null;
const place = { shelf: 'fav', search: '' };
let legendText = null;


function favourites() {
  if (favs) return favs;
  let raw = null;
  try { raw = globalThis.localStorage?.getItem(FAV_KEY) ?? null; } catch (e) { log.noted('indicators', 'the favourites could not be read', e); }
  favs = readFavourites(raw);
  return favs;
}
function flipFavourite(kind) {
  const f = favourites();
  if (f.has(kind)) f.delete(kind); else f.add(kind);
  try { globalThis.localStorage?.setItem(FAV_KEY, JSON.stringify([...f])); } catch (e) { log.noted('indicators', 'the favourites could not be kept', e); }
  renderIndicators();
}

const placed = () => (Array.isArray(chart.indicators) ? chart.indicators : (chart.indicators = []));
const labelOf = (kind, def) => String((def && def.label) || (CATALOGUE[kind] && CATALOGUE[kind].label) || kind);
const isOpen = () => { const m = $('#indicators'); return !!m && !m.classList.contains('hidden'); };

const hasVolume = () => chart.hasVolume !== false;

function redrawAll() {
  renderIndicatorLegend();
  repaint.chart();
  renderIndicators();
}

export function addIndicator(kind) {
  const def = CATALOGUE[kind];
  if (!def) return null;
  const inst = { kind, def, params: defaultsFor(kind) };
  placed().push(inst);
  renderIndicatorLegend();
  repaint.chart();
  renderIndicators();
  openSetupOn(inst);
  return inst;
}

export function removeIndicator(inst) {
  const list = placed();
  const at = list.indexOf(inst);
  if (at >= 0) list.splice(at, 1);
  if (setupShowing() === inst) closeSetup();
  redrawAll();
}

function openSetupOn(inst) {
  openSetup(inst, { changed: () => { renderIndicatorLegend(); repaint.chart(); }, remove: () => removeIndicator(inst), closed: () => { renderIndicatorLegend(); renderIndicators(); } });
}

export function buildIndicatorPicker() {
  const body = $('#indicatorsBody');
  if (!body) return;
  if (!body.querySelector('.indwin')) {
    body.textContent = '';
    const win = el('div', 'indwin');
    const side = el('nav', 'indshelves');
    const main = el('div', 'indmain');
    const search = el('input', 'indsearch');
    search.type = 'search';
    search.id = 'indSearch';
    search.placeholder = t('Search indicators');
    search.addEventListener('input', () => { place.search = search.value; renderList(); });
    main.append(search, el('div', 'indlist'), el('div', 'indmine'), el('div', 'indpine'));
    win.append(side, main);
    body.appendChild(win);
    buildPineBox(main.querySelector('.indpine'));
  }
  const side = body.querySelector('.indshelves');
  const scroll = side.scrollTop;
  side.textContent = '';
  for (const s of shelves({ catalogue: CATALOGUE, favs: favourites(), custom: S.customKinds instanceof Set ? S.customKinds : new Set(), placed: placed().length })) {
    const b = button('indshelf' + (s.key === place.shelf ? ' on' : ''), null, null, () => {
      place.shelf = s.key;
      place.search = '';
      body.querySelector('.indsearch').value = '';
      buildIndicatorPicker();
      renderList();
    });
    b.dataset.shelf = s.key;
    b.append(el('span', '', t(s.label)));
    if (s.count != null) b.append(el('span', 'indcount', faNum(s.count)));
    side.appendChild(b);
  }
  side.scrollTop = scroll;
}

function row(kind) {
  const def = CATALOGUE[kind];
  const r = el('div', 'indrow');
  r.dataset.kind = kind;
  const fav = favourites().has(kind);
  r.append(button('indstar', fav ? '★' : '☆', t('Favourite'), () => flipFavourite(kind)));
  r.append(el('span', 'indlabel', t(labelOf(kind, def))));
  if (S.customKinds instanceof Set && S.customKinds.has(kind)) r.append(el('span', 'indmark', t('yours')));
  if (def.hindsight) { const m = el('span', 'indmark warn', t('redraws')); m.title = t(REDRAWS_TIP); r.append(m); }
  if (def.needsVolume && !hasVolume()) {
    const m = el('span', 'indmark', t('no volume'));
    m.title = t(NO_VOLUME_TIP);
    r.append(m);
  } else {
    r.append(button('chip small indadd', t('Add to the chart'), null, () => addIndicator(kind)));
  }
  return r;
}

function valuesOf(inst) {
  const def = inst.def || CATALOGUE[inst.kind];
  return (def && Array.isArray(def.params) ? def.params : []).map((p) => ({ label: p.label || p.key, value: inst.params && inst.params[p.key] != null ? inst.params[p.key] : p.value }));
}

function card(inst) {
  const c = el('div', 'indcard' + (inst.off ? ' off' : ''));
  c.dataset.kind = inst.kind;
  const sw = button('indswitch' + (inst.off ? '' : ' on'), inst.off ? '○' : '●', t(inst.off ? 'Draw it again' : 'Stop drawing it'), () => { inst.off = !inst.off; redrawAll(); });
  c.append(sw, el('span', 'indlabel', t(labelOf(inst.kind, inst.def))));
  c.append(button('indstar', favourites().has(inst.kind) ? '★' : '☆', t('Favourite'), () => flipFavourite(inst.kind)));
  const vals = el('span', 'indvals');
  for (const v of valuesOf(inst)) vals.append(el('span', '', t(String(v.label)) + ' ' + String(v.value)));
  c.append(vals);
  c.append(button('indgear', '⚙', t('Settings'), () => openSetupOn(inst)));
  c.append(button('indremove', '✕', t('Remove from the chart'), () => removeIndicator(inst)));
  return c;
}

function renderList() {
  const body = $('#indicatorsBody');
  const list = body && body.querySelector('.indlist');
  if (!list) return;
  list.textContent = '';
  const searching = !!place.search.trim();
  body.querySelector('.indmine').classList.toggle('hidden', searching || place.shelf !== 'mine');
  body.querySelector('.indpine').classList.toggle('hidden', searching || place.shelf !== 'pine');
  if (place.shelf === 'pine' && !searching) return;
  if (place.shelf === 'chart' && !searching) {
    const all = placed();
    if (!all.length) {
      list.append(el('div', 'indempty', t('Nothing on the chart yet')), el('div', 'indhint', t('Pick a shelf on the left and add one.')));
      return;
    }
    for (const inst of all) list.append(card(inst));
    list.append(button('chip small danger indclear', t('Remove all'), null, () => { placed().length = 0; closeSetup(); redrawAll(); }));
    return;
  }
  const kinds = listed({ shelf: place.shelf, search: place.search, catalogue: CATALOGUE, favs: favourites(), custom: S.customKinds instanceof Set ? S.customKinds : new Set(), translate: t });
  if (!kinds.length) { list.append(el('div', 'indempty', t(emptySaying(place.shelf, place.search)))); return; }
  for (const k of kinds) list.append(row(k));
}

export function renderCustomIndicators() {
  const box = $('#indicatorsBody .indmine');
  if (!box) return;
  box.textContent = '';
  const folder = el('div', 'indfolder');
  const path = el('span', 'mono indpath', String(S.indicatorFolder || ''));
  folder.append(el('b', '', t('Your indicators folder')), path);
  folder.append(button('chip small indreread', t('Read the folder again'), null, () => { readAgain().catch((e) => { log.failed('indicators', 'the folder could not be read again', e); toast(t('That did not go through. Check your connection and try again — nothing here has changed.'), 0, 'refuse'); }); }));
  box.append(folder);
  const kinds = [...(S.customKinds instanceof Set ? S.customKinds : [])].filter((k) => CATALOGUE[k]);
  if (!kinds.length) box.append(el('div', 'indempty', t('None added yet')));
  for (const k of kinds) {
    const r = el('div', 'indownrow');
    r.append(el('span', 'indlabel', labelOf(k, CATALOGUE[k])), el('span', 'mono indkey', k));
    box.append(r);
  }
  for (const e of Array.isArray(S.customErrors) ? S.customErrors : []) {
    const r = el('div', 'indownerr');
    r.dataset.file = String(e.file);
    r.textContent = String(e.file) + ': ' + t(String(e.error));
    box.append(r);
  }
}

export function renderIndicators() {
  renderIndicatorLegend();
  buildIndicatorPicker();
  renderCustomIndicators();
  if (isOpen()) renderList();
}

export function openIndicators() {
  const m = $('#indicators');
  if (!m) return;
  buildIndicatorPicker();
  renderCustomIndicators();
  retranslate(m);
  m.classList.remove('hidden');
  renderList();
  m.querySelector('.indsearch')?.focus();
}

// Every placed indicator takes its kind's current definition; those whose kind is gone wait for it.
export async function readAgain() {
  await loadCustomIndicators();
  const still = [];
  for (const inst of placed()) {
    const def = Object.prototype.hasOwnProperty.call(CATALOGUE, inst.kind) ? CATALOGUE[inst.kind] : null;
    if (!def) {
      S.indicatorsWaiting = [...(Array.isArray(S.indicatorsWaiting) ? S.indicatorsWaiting : []), savedIndicator(inst)];
      if (setupShowing() === inst) closeSetup();
      continue;
    }
    inst.def = def;
    inst._key = null;
    inst._answer = null;
    still.push(inst);
  }
  placed().splice(0, placed().length, ...still);
  redrawAll();
  const failed = (S.customErrors || []).length;
  toast(loadedNote(S.customKinds.size, failed).map(([text, v]) => tf(text, v)).join(', '), failed ? NOTE_MS : undefined);
}

// ---- the legend ----

export function renderIndicatorLegend() {
  const box = $('#indLegend');
  if (!box) return;
  const all = placed();
  const text = all.map((i) => [i.kind, i.colour || '', valuesOf(i).map((v) => v.value).join(','), indicatorSwatches(i).join(',')].join('|')).join(';');
  if (text === legendText) return;
  legendText = text;
  box.textContent = '';
  for (const inst of all) {
    const r = el('div', 'indleg');
    r.dataset.kind = inst.kind;
    for (const c of indicatorSwatches(inst)) { const d = el('i', 'inddot'); d.style.background = c; r.append(d); }
    r.append(el('span', 'indlabel', t(labelOf(inst.kind, inst.def))));
    const vals = valuesOf(inst).map((v) => String(v.value));
    if (vals.length) r.append(el('span', 'indvals', vals.join(', ')));
    r.append(button('indgear', '⚙', t('Settings'), () => openSetupOn(inst)));
    r.append(button('indremove', '✕', t('Remove from the chart'), () => removeIndicator(inst)));
    box.append(r);
  }
}

// ---- converting a TradingView script ----

function buildPineBox(box) {
  const area = el('textarea', 'indpinetext');
  area.maxLength = PINE_MOST;
  area.placeholder = t('Paste a TradingView script here');
  const out = el('div', 'indpineout');
  const go = button('chip indconvert', t('Convert it'), null, () => {
    convertScript(area, out).catch((e) => { log.failed('indicators', 'the script could not be converted', e); out.textContent = t(CANNOT_TRANSLATE) + ': ' + t(e && e.message ? e.message : String(e)); });
  });
  const cancel = button('chip indcancel', t('Cancel'), null, () => { area.value = ''; out.textContent = ''; });
  const bar = el('div', 'indpinebar');
  bar.append(go, cancel);
  box.append(el('b', '', t('TradingView script')), area, bar, out);
}

let converter = null;
async function theConverter() {
  if (!converter) {
    const [mod, fa] = await Promise.all([import('./pine.js'), import('./pine_fa.js')]);
    fa.registerPineTexts();
    converter = mod;
  }
  return converter;
}

const said = (why, key, values) => (key && values ? tf(key, values) : t(String(why ?? '')));

// A refusal: the sentence, the reason unless it only repeats it, and a line per problem.
function refusal(out, c) {
  const reason = c.reason ? String(c.reason) : '';
  const plain = !reason || reason === CANNOT_TRANSLATE || reason === 'not a script this can translate';
  out.textContent = t(CANNOT_TRANSLATE) + (plain ? '' : ': ' + said(reason, c.key, c.values));
  for (const p of Array.isArray(c.problems) ? c.problems : []) {
    const line = el('div', 'indpineproblem');
    line.textContent = (p.line ? t('line') + ' ' + faNum(p.line) + ': ' : '') + said(p.why, p.key, p.values) + (p.text ? ': ' + String(p.text).slice(0, 70) : '');
    out.append(line);
  }
}

async function converted(conv, text, opts) {
  try {
    return await conv.convert(text, opts);
  } catch (e) {
    log.failed('indicators', 'the converter failed on a script', e);
    return { ok: false, reason: e && e.message ? e.message : String(e), problems: [] };
  }
}

async function convertScript(area, out) {
  const text = area.value.trim();
  out.textContent = '';
  out.classList.remove('bad');
  if (!text) { out.textContent = t('Nothing pasted'); return; }
  const conv = await theConverter();
  let c = await converted(conv, text);
  if (!c || !c.ok) { out.classList.add('bad'); refusal(out, c || {}); return; }
  const stop = (e) => { log.failed('indicators', 'a converted script could not be saved', e); out.classList.add('bad'); out.textContent = t(e && e.message ? e.message : String(e)); };
  let listing;
  try { listing = await api.customIndicators(); } catch (e) { stop(e); return; }
  const files = new Set((Array.isArray(listing?.files) ? listing.files : []).map((f) => String(f?.file ?? '')));
  let replaced = false;
  if (files.has(c.key + '.js')) {
    const replace = await ask.confirm({ title: t('There is already one called') + ' "' + String(c.title) + '"', body: 'Replace it with this one, or keep both side by side?', ok: 'Replace it', cancel: 'Keep both' });
    if (replace) {
      try { await api.customIndicators({ remove: c.key + '.js' }); } catch (e) { stop(e); return; }
      replaced = true;
    } else {
      c = await converted(conv, text, { key: conv.freeKey(c.key, files) });
      if (!c || !c.ok) { out.classList.add('bad'); refusal(out, c || {}); return; }
    }
  }
  const file = c.key + '.js';
  try { await api.saveIndicator(file, String(c.code)); } catch (e) { stop(e); return; }
  await loadCustomIndicators();
  buildIndicatorPicker();
  renderCustomIndicators();
  if (isOpen()) renderList();
  const err = (S.customErrors || []).find((x) => x.file === file);
  if (err || (c.kind === 'indicator' && !CATALOGUE[c.key])) {
    out.classList.add('bad');
    out.textContent = tf('It was saved, but it does not load: {why}', { why: err ? t(String(err.error)) : String(c.key) });
    return;
  }
  if (replaced) { renderIndicatorLegend(); repaint.chart(); }
  const build = unwrapped.get(c.key);
  const bars = Array.isArray(chart.all) ? chart.all : [];
  if (CATALOGUE[c.key] && build && bars.length) {
    try {
      await build(bars, defaultsFor(c.key), { point: chart.point });
    } catch (e) {
      out.classList.add('bad');
      out.textContent = tf('Added, but it could not be drawn on this chart: {why}', { why: t(e && e.message ? e.message : String(e)) });
      return;
    }
  }
  if (c.kind === 'strategy' && !CATALOGUE[c.key]) {
    out.textContent = tf('Saved: {title}. It is a strategy that draws nothing, so nothing is added to the chart. Run it in the Lab.', { title: String(c.title) });
  } else {
    const n = Array.isArray(c.params) ? c.params.length : 0;
    let say = t('Added') + ': ' + String(c.title) + joint() + faNum(n) + ' ' + t('settings') + '. ' + t('Check it against a chart you know.');
    const dropped = Array.isArray(c.dropped) ? c.dropped.map(String) : [];
    if (dropped.length) say += ' ' + tf('Ignored (they only change how it looks): {what}.', { what: dropped.join(', ') });
    out.textContent = say;
  }
  area.value = '';
}

// The saved form of one chart indicator.
export function savedIndicator(i) {
  return { kind: i.kind, params: i.params ?? {}, colour: i.colour ?? null, width: i.width ?? null, styles: i.styles ?? null };
}
