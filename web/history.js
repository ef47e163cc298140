// The instrument picker, the download offer, the download jobs and their panel, the wait for the
// history server's offered list, and the stopped screen. The pure parts (search folding, grouping,
// sizes and times) load under node.
import { S } from './state.js';
import { api } from './data.js';
import { t, tf, plural, SEARCH_FA, language, joint } from './i18n.js';
import { escapeHtml, ltr, faNum, pct } from './fmt.js';
import { toast, retranslate } from './dom.js';
import * as shell from './shell.js';
import { registerShellTexts } from './shell_fa.js';
import * as log from './log.js';
import * as account from './account.js';
import * as clock from './clock.js';
import * as market from './market.js';
import * as toolbar from './toolbar.js';
import * as update from './update.js';
import * as repaint from './repaint.js';
import { closeModals, quietly, aloud } from './windows.js';

registerShellTexts();

export const PICK_LIMIT = 60;
export const POLL_MS = 1500;
export const SETTLE_TRIES = 12;
export const RATE = 1.5e6;

const doc = globalThis.document;
const GROUP_NAMES = { forex: 'Forex', crypto: 'Crypto', metals: 'Metals', metal: 'Metals', indices: 'Indices', index: 'Indices', energy: 'Energy', stocks: 'Stocks', other: 'Other' };

// ---- pure parts ----

export function folded(text) {
  return String(text ?? '').toLowerCase()
    .replace(/[\u06f0-\u06f9]/g, (d) => String(d.charCodeAt(0) - 0x6f0))
    .replace(/[\u0660-\u0669]/g, (d) => String(d.charCodeAt(0) - 0x660))
    .replace(/\u064a/g, '\u06cc').replace(/\u0643/g, '\u06a9')
    .replace(/[^\p{L}\p{N}]/gu, '');
}

export function groupName(group) { return GROUP_NAMES[String(group || 'other').toLowerCase()] || String(group || 'other'); }

const searchCache = new WeakMap();
export function searchText(r) {
  let s = searchCache.get(r);
  if (s !== undefined) return s;
  const sym = String(r.symbol || '').toUpperCase();
  const group = String(r.group || '');
  const words = [r.symbol, r.name, group, t(groupName(group))];
  for (const [code, word] of SEARCH_FA) if (sym.includes(code.toUpperCase()) || code === group) words.push(word);
  s = folded(words.join(' '));
  searchCache.set(r, s);
  return s;
}

export function matches(r, query) {
  const q = folded(query);
  return !q || searchText(r).includes(q);
}

// The picker's model: groups in the order first met, a "Starred" group first when any watched
// instrument matches, rows with history first, at most `limit` shown per group.
export function pickerGroups(rows, query, watchedList = [], limit = PICK_LIMIT) {
  const q = folded(query);
  const hit = q ? rows.filter((r) => searchText(r).includes(q)) : rows.slice();
  const groups = [];
  const bySym = new Map(hit.map((r) => [r.symbol, r]));
  const starred = watchedList.map((s) => bySym.get(s)).filter(Boolean);
  if (starred.length) groups.push({ name: 'Starred', starred: true, all: starred });
  const byName = new Map();
  for (const r of hit) {
    const g = r.group || 'other';
    if (!byName.has(g)) { const e = { name: g, all: [] }; byName.set(g, e); groups.push(e); }
    byName.get(g).all.push(r);
  }
  for (const g of groups) {
    if (!g.starred) g.all = [...g.all.filter((r) => r.bars > 0), ...g.all.filter((r) => !(r.bars > 0))];
    g.shown = g.all.slice(0, limit);
    g.more = g.all.length > limit ? g.all.length : 0;
  }
  return { groups, any: hit.length > 0 };
}

export function monthOf(sec) {
  const d = new Date(sec * 1000);
  return d.getUTCFullYear() + '-' + String(d.getUTCMonth() + 1).padStart(2, '0');
}

export function dayOf(sec) {
  const d = new Date(sec * 1000);
  return monthOf(sec) + '-' + String(d.getUTCDate()).padStart(2, '0');
}

export function sizeSaid(bytes) {
  const mb = (Number(bytes) || 0) / 1e6;
  return mb >= 1000 ? tf('{n} GB', { n: faNum((mb / 1000).toFixed(1)) }) : tf('{n} MB', { n: faNum(Math.max(1, Math.round(mb))) });
}

export function offerSeconds(r) {
  if (r.direct) return Math.max(Number(r.seconds_floor) || 0, (Number(r.seconds_per_year) || 0) * (Number(r.years_available) || 0));
  return (Number(r.offered_bytes) || 0) / RATE;
}

export function timeSaid(seconds) {
  const s = Math.max(0, Number(seconds) || 0);
  if (s < 90) return Math.round(s) === 1 ? t('1 second') : tf('{n} seconds', { n: faNum(Math.round(s)) });
  if (s < 5400) return tf('{n} minutes', { n: faNum(Math.round(s / 60)) });
  return tf('{n} hours', { n: faNum((s / 3600).toFixed(1)) });
}

export function thousands(n) {
  const s = String(Math.round(Number(n) || 0)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  return faNum(s);
}

export function percentOf(job) {
  if (!job || !(job.total > 0)) return null;
  return Math.max(0, Math.min(100, Math.round((100 * (job.done || 0)) / job.total)));
}

// Only a job's `message` is ever shown: its `failed` list may name addresses.
export function jobWords(job) {
  if (!job) return '';
  return typeof job.message === 'string' ? job.message : '';
}

// ---- state ----

let listing = 'asking';
const foldedGroups = new Set();
const dismissed = new Set();
let panelClosed = false;
let poller = 0;
let lastFinished = new Set();
const announced = new Set();
let panelPlaced = false;

export function _state() { return { listing, foldedGroups, dismissed, announced }; }
export function _setListing(v) { listing = v; }

function waitingWord() {
  if (listing === 'none') return 'no history server';
  return listing === 'failed' ? 'not known yet' : listing === 'asking' ? 'Checking…' : 'not available yet';
}

function running(job) { return job && !job.finished; }

// ---- the picker ----

function coverage(r) {
  if (r.bars > 0 && r.first && r.last) {
    return `<span class="cv-span">${escapeHtml((monthOf(r.first) + ' → ' + monthOf(r.last)))}</span><span class="cv-n">${escapeHtml(tf('{n}k bars', { n: thousands(r.bars / 1000) }))}</span>`;
  }
  if (r.offered && r.offered_first && r.offered_last) {
    return `<span class="cv-span off">${escapeHtml((monthOf(r.offered_first) + ' → ' + monthOf(r.offered_last)))}</span><span class="cv-n">${escapeHtml(r.offered_bytes ? sizeSaid(r.offered_bytes) : '')}</span>`;
  }
  return `<span class="cv-wait">${escapeHtml(t(waitingWord()))}</span>`;
}

function actions(r) {
  const job = S.jobs[r.symbol];
  let html = '';
  if (running(job)) {
    const p = percentOf(job);
    html += `<button class="chip small busy" disabled>${escapeHtml(p == null ? '…' : pct(p))}</button>`;
  } else if (r.offered) {
    html += `<button class="chip small ${r.bars > 0 ? '' : 'primary'}" data-get="${escapeHtml(r.symbol)}">${escapeHtml(t(r.bars > 0 ? 'Update' : 'Download'))}</button>`;
  } else {
    html += `<button class="chip small" disabled title="${escapeHtml(t(waitingWord()))}">—</button>`;
  }
  if (r.bars > 0) html += `<button class="chip small" data-open="${escapeHtml(r.symbol)}">${escapeHtml(t('Open'))}</button>`;
  return html;
}

function rowHtml(r, watchedSet) {
  const on = S.inst && S.inst.symbol === r.symbol;
  const star = watchedSet.has(r.symbol);
  const job = S.jobs[r.symbol];
  let under = '';
  if (running(job) && jobWords(job)) under = `<div class="pk-note">${escapeHtml(t(jobWords(job)))}</div>`;
  else if (job && job.finished && job.ok === false) under = `<div class="pk-note bad">${escapeHtml(jobWords(job) ? t(jobWords(job)) : t('the download failed'))}</div>`;
  return `<div class="pickrow${on ? ' on' : ''}${r.bars > 0 ? ' has' : ''}" data-sym="${escapeHtml(r.symbol)}">`
    + `<button class="pk-star${star ? ' on' : ''}" data-star="${escapeHtml(r.symbol)}" title="${escapeHtml(t(star ? 'Remove from watchlist' : 'Add to watchlist'))}">${star ? '★' : '☆'}</button>`
    + `<b class="mono pk-sym" data-raw>${escapeHtml(r.symbol)}</b><span class="pname" data-raw>${escapeHtml(r.name || '')}</span>`
    + `<span class="cov">${coverage(r)}</span><span class="pk-act">${actions(r)}</span>${under}</div>`;
}

export function buildPicker(filter) {
  const box = doc?.getElementById('pickList');
  if (!box) return;
  const q = filter !== undefined ? String(filter) : (doc.getElementById('pickSearch')?.value || '');
  const list = S.instruments || [];
  const watchedList = shell.watched();
  const watchedSet = new Set(watchedList);
  const { groups, any } = pickerGroups(list, q, watchedList);
  const out = [];
  if (listing === 'none') {
    out.push(`<div class="pk-fail pk-none"><span>${escapeHtml(t('This build has no history server: type one into the mirror setting of config.json, or fetch history with the command-line downloader.'))}</span></div>`);
  }
  if (listing === 'failed') {
    out.push(`<div class="pk-fail"><span>${escapeHtml(t('The history server did not answer, so the list of downloads is not here yet.'))}</span><button class="chip small" id="pkAgain">${escapeHtml(t('Check again'))}</button></div>`);
  }
  if (!any) out.push(`<div class="pickempty">${escapeHtml(t('Nothing matches'))}</div>`);
  for (const g of groups) {
    const shut = foldedGroups.has(g.name);
    const name = g.starred ? t('Starred') : t(groupName(g.name));
    out.push(`<div class="pk-group${shut ? ' shut' : ''}${g.starred ? ' starred' : ''}" data-group="${escapeHtml(g.name)}">`
      + `<button class="pk-head" data-fold="${escapeHtml(g.name)}"><span class="pk-folder" aria-hidden="true">${g.starred ? '★' : '▤'}</span><b data-raw>${escapeHtml(name)}</b>`
      + `<span class="pk-count">${escapeHtml(g.all.length === 1 ? t('1 instrument') : tf('{n} instruments', { n: thousands(g.all.length) }))}</span><span class="pk-fold" aria-hidden="true">${shut ? '▸' : '▾'}</span></button>`);
    if (!shut) {
      out.push(`<div class="pk-cols"><span></span><span>${escapeHtml(t('Symbol'))}</span><span>${escapeHtml(t('Description'))}</span><span>${escapeHtml(t('History'))}</span><span>${escapeHtml(t('Action'))}</span></div>`);
      for (const r of g.shown) out.push(rowHtml(r, watchedSet));
      if (g.more) out.push(`<div class="pk-more">${escapeHtml(tf('{n} available — type to find one', { n: thousands(g.more) }))}</div>`);
    }
    out.push('</div>');
  }
  box.innerHTML = out.join('');
  wirePickList(box);
  retranslate(box);
}

function wirePickList(box) {
  if (box.dataset.wired) return;
  box.dataset.wired = '1';
  box.addEventListener('click', (e) => {
    const el = e.target.closest('button, .pickrow');
    if (!el) return;
    if (el.id === 'pkAgain') { settleOffered(30).catch(aloud('picker', 'the offered list could not be asked again')); return; }
    if (el.dataset.fold !== undefined) {
      const g = el.dataset.fold;
      if (foldedGroups.has(g)) foldedGroups.delete(g); else foldedGroups.add(g);
      buildPicker();
      return;
    }
    if (el.dataset.star) {
      const sym = el.dataset.star;
      shell.toggleWatch(sym);
      const on = shell.isWatched(sym);
      for (const b of box.querySelectorAll('[data-star]')) {
        if (b.dataset.star !== sym) continue;
        b.classList.toggle('on', on);
        b.textContent = on ? '★' : '☆';
        b.title = t(on ? 'Remove from watchlist' : 'Add to watchlist');
      }
      return;
    }
    if (el.dataset.open) { pickMarket(el.dataset.open); return; }
    if (el.dataset.get) { askDownload(el.dataset.get); return; }
    if (el.tagName === 'BUTTON') return;
    const r = (S.instruments || []).find((x) => x.symbol === el.dataset.sym);
    if (!r) return;
    if (r.bars > 0) pickMarket(r.symbol); else askDownload(r.symbol);
  });
}

function pickerOpen() { const m = doc?.getElementById('picker'); return !!(m && !m.classList.contains('hidden')); }
function redrawPicker() { if (pickerOpen()) buildPicker(); }

export function openPicker() {
  const m = doc?.getElementById('picker');
  if (!m) return;
  m.classList.remove('hidden');
  const field = doc.getElementById('pickSearch');
  if (field) field.value = '';
  buildPicker('');
  if (field) field.focus();
  askCoverageAgain();
}

// History may arrive while the page is open (another program's download, the command-line
// downloader), so every opening asks the program what it holds now.
let coverageAsk = null;
function askCoverageAgain() {
  if (coverageAsk) return coverageAsk;
  coverageAsk = (async () => {
    try {
      const answer = await api.instruments();
      market.adoptInstruments(answer);
      if ((S.instruments || []).some((r) => r.offered && !r.direct)) listing = 'here';
      redrawPicker();
    } catch (err) {
      log.warn('picker', 'the instruments could not be asked again', { why: String(err && err.message || err) });
    } finally {
      coverageAsk = null;
    }
  })();
  return coverageAsk;
}

export const pickMarket = (symbol) => market.pickMarket(symbol);

// ---- the download offer ----

export function askDownload(symbol) {
  const r = (S.instruments || []).find((x) => x.symbol === symbol);
  if (!r || !r.offered) { toast(tf('{symbol} is not available yet', { symbol: ltr(symbol || '') }), 0, 'refuse'); return; }
  S.getting = symbol;
  const m = doc?.getElementById('getdata');
  const body = doc?.getElementById('getdataBody');
  if (!m || !body) { startDownload(symbol); return; }
  const title = m.querySelector('header b');
  if (title) { title.setAttribute('data-raw', ''); title.textContent = tf('Download {symbol}', { symbol: ltr(symbol) }); }
  const from = r.offered_first ? dayOf(r.offered_first) : '—', to = r.offered_last ? dayOf(r.offered_last) : '—';
  const millions = faNum(((Number(r.offered_bars) || 0) / 1e6).toFixed(1));
  body.innerHTML = `<p class="gd-line" data-raw>${escapeHtml(tf('{name} — {from} to {to}, {n} million minutes.', { name: r.name || symbol, from: ltr(from), to: ltr(to), n: millions }))}</p>`
    + `<div class="gd-choice on" data-raw><span class="gd-radio" aria-hidden="true"></span><b>${escapeHtml(t('The whole history'))}</b>`
    + `<span class="gd-size">${escapeHtml(r.offered_bytes ? sizeSaid(r.offered_bytes) : '')}</span><span class="gd-time">${escapeHtml(tf('about {time}', { time: timeSaid(offerSeconds(r)) }))}</span></div>`
    + `<p class="gd-note">${escapeHtml(t('Downloaded once and kept. Later downloads only add what is new.'))}</p>`
    + `<div class="gd-foot"><button class="primary" id="gdGo">${escapeHtml(t('Download'))}</button></div>`;
  body.querySelector('#gdGo').addEventListener('click', async () => {
    closeModals();
    startDownload(symbol);
  });
  for (const x of doc.querySelectorAll('.modal')) if (x !== m) x.classList.add('hidden');
  m.classList.remove('hidden');
  retranslate(m);
  body.querySelector('#gdGo').focus();
}

// ---- jobs ----

async function phrase(err) {
  return account.serverPhrase(err);
}

function jobsOf(answer) {
  const list = Array.isArray(answer) ? answer : Array.isArray(answer && answer.jobs) ? answer.jobs : answer && typeof answer === 'object' ? Object.values(answer) : [];
  const out = {};
  for (const j of list) if (j && typeof j === 'object' && typeof j.symbol === 'string') out[j.symbol] = j;
  return out;
}

export async function startDownload(symbol) {
  const r = (S.instruments || []).find((x) => x.symbol === symbol);
  let snap;
  try {
    snap = r && r.direct ? await api.download(symbol) : await api.mirrorGet(symbol);
  } catch (err) {
    toast(tf('{symbol} could not be downloaded: {why}', { symbol: ltr(symbol), why: await phrase(err) }), 6000, 'refuse');
    return false;
  }
  const job = snap && snap.job && typeof snap.job === 'object' ? snap.job : snap;
  if (job && typeof job === 'object') S.jobs[symbol] = { ...job, symbol };
  S.awaiting.add(symbol);
  announced.delete(symbol);
  dismissed.delete(symbol);
  panelClosed = false;
  drawPanel();
  toast(tf('Downloading {symbol}…', { symbol: ltr(symbol) }));
  redrawPicker();
  poll();
  return true;
}

function poll() {
  if (poller) return;
  poller = setTimeout(pollOnce, POLL_MS);
}

async function pollOnce() {
  try {
    clock.diagAction('poll downloads');
    const jobs = jobsOf(await api.jobs());
    S.jobs = jobs;
    const done = new Set(Object.values(jobs).filter((j) => j.finished).map((j) => j.symbol));
    const fresh = [...done].some((s) => !lastFinished.has(s));
    lastFinished = done;
    if (fresh || !(S.instruments || []).length) {
      market.adoptInstruments(await api.instruments());
    }
    drawPanel();
    for (const j of Object.values(jobs)) if (j.finished) await announce(j);
    redrawPicker();
    if (!Object.values(jobs).some(running)) { poller = 0; drawPanel(); return; }
  } catch (err) {
    poller = setTimeout(pollOnce, POLL_MS);
    throw err;
  }
  poller = setTimeout(pollOnce, POLL_MS);
}

// Whether the open market has history is read from the minutes its chart holds: the list's row may
// already count bars of a download still under way.
function chartHasMinutes() { const m = S.m1; return !!m && (m.n ?? (m.t ? m.t.length : 0)) > 0; }

// What a download that finished well says. The job's bars are what the store holds for the market
// afterwards: none means it brought nothing, which is not "0 minutes ready" and earns no star.
export function finishedSaid(job) {
  const sym = ltr(job.symbol);
  const bars = Number(job.bars) || 0;
  const partial = Array.isArray(job.failed) ? job.failed.length > 0 : !!job.failed;
  const why = partial && jobWords(job) ? t(jobWords(job)) : '';
  const head = bars > 0 ? plural(bars, '{symbol}: {n} minute ready', '{symbol}: {n} minutes ready', { symbol: sym, n: thousands(bars) })
    : tf('{symbol}: the download brought no minutes, so there is nothing to open yet.', { symbol: sym });
  return { text: why ? head + joint() + why : head, ms: why || !bars ? 8000 : undefined, brought: bars > 0 };
}

async function announce(job) {
  const sym = job.symbol;
  if (!S.awaiting.has(sym) || announced.has(sym)) return;
  announced.add(sym);
  S.awaiting.delete(sym);
  if (job.ok === false) {
    toast(tf('{symbol} could not be downloaded: {why}', { symbol: ltr(sym), why: jobWords(job) ? t(jobWords(job)) : t('it failed') }), 8000, 'refuse');
    return;
  }
  const said = finishedSaid(job);
  toast(said.text, said.ms);
  if (!said.brought) return;
  shell.noteDownloaded(sym);
  if (S.crossNeeds === sym || S.coinNeeds === sym) {
    // A failure here is asked again at the next minute.
    if (S.crossNeeds === sym) clock.refreshCrossRate(true).catch(quietly('downloads', 'the conversion rate did not follow the download'));
    if (S.coinNeeds === sym) clock.refreshCoinRate(true).catch(quietly('downloads', 'the coin rate did not follow the download'));
  }
  const openHad = !!S.inst && chartHasMinutes();
  if (S.inst && S.inst.symbol === sym && openHad) {
    const answer = await api.instruments();
    const row = (answer && answer.instruments || []).find((x) => x.symbol === sym);
    if (row) Object.assign(S.inst, row);
    market.adoptInstruments(answer);
    // The chart keeps what it had when the new candles do not arrive.
    try { await clock.reloadHistory(); } catch (err) { quietly('downloads', 'the chart did not take the downloaded candles')(err); }
    repaint.panel();
  } else if (!S.inst || !openHad) {
    await market.selectSymbol(sym, { quiet: true });
  }
}

// ---- the downloads panel ----

export function panelRows(jobs, gone = dismissed) {
  const all = Object.values(jobs || {});
  return [...all.filter(running), ...all.filter((j) => j.finished && j.ok === false && !gone.has(j.symbol))];
}

function drawPanel() {
  if (!doc) return;
  const rows = panelRows(S.jobs);
  let p = doc.getElementById('dlPanel');
  if (!rows.length || panelClosed) { if (p) p.classList.add('hidden'); return; }
  const area = doc.getElementById('main');
  if (!p) {
    if (!area) return;
    p = doc.createElement('div');
    p.id = 'dlPanel';
    p.className = 'dlpanel';
    area.appendChild(p);
  }
  const busy = rows.some(running);
  p.innerHTML = `<div class="dl-head"><b>${escapeHtml(t(busy ? 'Downloading' : 'Downloads'))}</b><button class="x" id="dlClose" title="${escapeHtml(t('Close'))}">✕</button></div>`
    + rows.map((j) => {
      const bad = j.finished && j.ok === false;
      const pc = percentOf(j);
      const w = bad ? 100 : Math.max(2, Math.min(100, pc ?? 0));
      const note = bad ? (jobWords(j) ? t(jobWords(j)) : t('the download failed')) : '';
      return `<div class="dl-row${bad ? ' bad' : ''}" data-sym="${escapeHtml(j.symbol)}"><b class="mono" data-raw>${escapeHtml(j.symbol)}</b>`
        + `<span class="dl-pc mono">${bad ? '' : escapeHtml(pc == null ? '…' : pct(pc))}</span>`
        + `<div class="dl-bar"><i style="width:${w}%"></i></div>${note ? `<div class="dl-note">${escapeHtml(note)}</div>` : ''}</div>`;
    }).join('');
  p.classList.remove('hidden');
  p.querySelector('#dlClose').addEventListener('click', () => {
    for (const j of rows) if (j.finished && j.ok === false) dismissed.add(j.symbol);
    panelClosed = true;
    p.classList.add('hidden');
  });
  placePanel(p);
  toolbar.dragBy(p.querySelector('.dl-head'), p);
  retranslate(p);
}

function placePanel(p) {
  const area = doc.getElementById('chartWrap') || doc.getElementById('main');
  const main = doc.getElementById('main');
  if (!area || !main) return;
  const a = area.getBoundingClientRect(), m = main.getBoundingClientRect();
  const w = p.offsetWidth, h = p.offsetHeight;
  let left = parseFloat(p.style.left), top = parseFloat(p.style.top);
  if (!panelPlaced || !Number.isFinite(left) || !Number.isFinite(top)) {
    left = a.left - m.left + 12;
    top = a.bottom - m.top - 14 - h;
    panelPlaced = true;
  }
  left = Math.max(a.left - m.left, Math.min(left, a.right - m.left - 12 - w));
  top = Math.max(a.top - m.top + 12, Math.min(top, a.bottom - m.top - 14 - h));
  p.style.left = left + 'px';
  p.style.top = top + 'px';
}

// ---- the offered list ----

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function settleOffered(tries = SETTLE_TRIES) {
  // With no history server at all (none built in, none typed in) there is nothing to wait for.
  if (S.mirror === '') {
    listing = 'none';
    redrawPicker();
    return false;
  }
  listing = 'asking';
  redrawPicker();
  for (let i = 0; i < tries; i++) {
    if (i > 0) await sleep(POLL_MS);
    try {
      const answer = await api.instruments();
      market.adoptInstruments(answer);
      if ((S.instruments || []).some((r) => r.offered && !r.direct)) { listing = 'here'; redrawPicker(); return true; }
    } catch (err) { quietly('picker', 'the offered list did not arrive; asking again')(err); }
  }
  listing = 'failed';
  redrawPicker();
  return false;
}

// ---- the stopped screen ----

export function showStopped(standing) {
  if (!doc || doc.getElementById('stopped')) return;
  const el = doc.createElement('div');
  el.id = 'stopped';
  el.setAttribute('role', 'dialog');
  el.setAttribute('aria-modal', 'true');
  const url = standing && standing.url;
  el.innerHTML = `<div class="stopcard"><b class="st-title">${escapeHtml(t('This version has been withdrawn'))}</b>`
    + `<p>${escapeHtml(t('A problem was found in this version, so it has been stopped rather than left running. Sorry about that.'))}</p>`
    + `<p>${escapeHtml(t('Download the newest version and install it over this one.'))}</p>`
    + `<p class="st-safe">${escapeHtml(t('Your history, saved runs and drawings are untouched; the new version picks them up where they are.'))}</p>`
    + `<p class="st-ver mono" data-raw>${escapeHtml(String(standing && standing.current || ''))}</p>`
    + `<div class="st-btns">${url ? `<button class="primary" id="stInstall">${escapeHtml(t('Install the newest version'))}</button>` : ''}`
    + `<button class="${url ? 'chip' : 'primary'}" id="stAgain">${escapeHtml(t('Check again'))}</button></div></div>`;
  doc.body.appendChild(el);
  el.querySelector('#stInstall')?.addEventListener('click', () => doc.getElementById('btnUpdate')?.click());
  el.querySelector('#stAgain').addEventListener('click', async () => {
    // Reload whether or not the update server answered: the reload asks again.
    try { await api.update(true); } catch (err) { quietly('stopped', 'the update question did not go through')(err); }
    update.safeReload();
  });
  void language;
}
