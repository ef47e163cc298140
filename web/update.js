// The update, the page's side: asks the local server whether a newer version exists (after boot,
// every 30 minutes and from two buttons), shows the answer on the title bar's Update button, in the
// settings row "This version" and in the window "A newer version", brings the installer down from
// that window, follows its progress and hands over to it. The address the installer comes from is
// never shown: the answer's url only says that there is something to fetch.
import { api } from './data.js';
import { S } from './state.js';
import { toast, retranslate } from './dom.js';
import { t, tf, language, joint } from './i18n.js';
import { escapeHtml, faNum, ltr } from './fmt.js';
import { WEB } from './webmode.js';
import { registerUpdateTexts } from './update_fa.js';
import * as log from './log.js';

export const ASK_WITHIN = 45000;
export const ASK_EVERY = 30 * 60 * 1000;
export const WATCH_EVERY = 700;
export const NOT_NOW = 'Could not ask the update server just now, so this is what it said last time.';
export const NOT_NOW_NOTHING = 'Could not ask the update server just now. Try again in a few minutes.';
export const STOPPED = 'The download stopped and could not be finished. Try again; everything fetched so far is kept.';
export const READY = 'Downloaded and checked. Press the button to install it.';
export const SERVER_NAME = { ir: 'the server in Iran', world: 'the server abroad' };
export const REASONS = ['not there', 'did not answer', 'the secure connection did not verify', 'the secure connection failed', 'no mirror is set'];

registerUpdateTexts();

const doc = globalThis.document;
const el = (id) => doc?.getElementById(id) ?? null;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// An attempt or a watch whose number is no longer the newest stops short of what only the newest
// may do.
let attempt = 0;
let watch = 0;

// ---- asking --------------------------------------------------------------------------------------

export async function askAboutUpdate(force = false, startup = false) {
  if (WEB) return null;
  let timer = 0;
  const late = Symbol('late');
  const within = new Promise((r) => { timer = setTimeout(() => r(late), ASK_WITHIN); });
  let answer;
  try {
    answer = await Promise.race([api.update(force, startup && !force), within]);
  } catch (err) {
    log.failed('update', 'the update question did not go through', err);
    return null;
  } finally {
    clearTimeout(timer);
  }
  if (answer === late) {
    // The question stays unanswered for the row; an answer arriving later is dropped.
    const had = S.update && S.update.version;
    const shown = had ? { ...S.update, not_now: true }
      : { ok: false, newer: false, current: S.version, not_now: true, problem: 'did not answer in time' };
    showVersion(shown);
    return shown;
  }
  S.update = answer && Object.keys(answer).length ? answer : null;
  const btn = el('btnUpdate');
  if (btn) {
    btn.classList.toggle('hidden', !(answer && answer.newer === true));
    if (answer && answer.newer === true) btn.dataset.version = answer.version || '';
  }
  showVersion(answer);
  return answer;
}

// ---- the settings row ----------------------------------------------------------------------------

export function whyNot(problem) {
  const parts = String(problem || '').split(';').map((p) => p.trim()).filter(Boolean);
  const shown = parts.map((part) => {
    const at = part.indexOf(': ');
    if (at < 0) return reason(part);
    const who = part.slice(0, at).split(' ')[0];
    return tf('{who}: {why}', { who: t(SERVER_NAME[who] || 'a server'), why: reason(part.slice(at + 2)) });
  });
  return shown.join(language() === 'fa' ? '؛ ' : '; ');
}

function reason(text) {
  if (REASONS.includes(text)) return t(text);
  if (/^refused\b/.test(text)) return t('refused');
  return t('it did not work');
}

export function showVersion(answer) {
  const a = answer === undefined ? S.update : answer;
  const state = el('verState'), say = el('verSay');
  if (state) {
    state.textContent = faNum((a && a.current) || S.version || '—');
    state.className = '';
    state.title = '';
  }
  if (!say) return;
  say.className = '';
  say.title = '';
  say.textContent = '';
  if (WEB || !a || !('ok' in a)) {
    if (a && !('ok' in a)) el('btnUpdate')?.classList.add('hidden');
    return;
  }
  if (a.newer) {
    say.classList.add('good');
    const v = ltr(faNum(a.version || ''));
    say.textContent = a.channel === 'early' ? tf('{v} is out, early', { v }) : tf('{v} is out', { v });
    if (a.not_now) say.title = t(NOT_NOW);
    el('btnUpdate')?.classList.remove('hidden');
  } else if (a.ok && !a.not_now) {
    say.classList.add('quiet');
    say.textContent = t('Latest');
    if (a.problem) say.title = whyNot(a.problem);
  } else {
    say.classList.add('warn');
    say.textContent = t('Could not ask');
    if (a.problem) say.title = whyNot(a.problem);
  }
}

// The settings window's row "This version": drawn from the last answer, its button asks again.
export function versionRow() {
  return `<div class="st-sect">${escapeHtml(t('The program'))}</div>`
    + `<div class="st-row st-version"><span>${escapeHtml(t('This version'))}</span><span id="verState" class="mono" data-raw></span>`
    + `<span id="verSay"></span><button class="chip" id="verCheck">${escapeHtml(t('Check for updates'))}</button></div>`;
}

export function wireVersionRow(root) {
  showVersion();
  const b = root?.querySelector('#verCheck');
  if (!b || b.dataset.wired) return;
  b.dataset.wired = '1';
  b.addEventListener('click', () => checkNow());
}

export async function checkNow() {
  const b = el('verCheck'), say = el('verSay');
  if (b) b.disabled = true;
  if (say) { say.className = 'quiet'; say.textContent = t('Asking…'); say.title = ''; }
  try {
    // An answer is shown by the question itself; only its absence is said here.
    const a = await askAboutUpdate(true, false);
    if (!a) showVersion({ ok: false, current: S.version, problem: 'The program did not answer' });
  } finally {
    if (b) b.disabled = false;
  }
}

// ---- the window ----------------------------------------------------------------------------------

const MB = (bytes) => faNum((Math.max(0, Number(bytes) || 0) / 1e6).toFixed(1));

function windowMarkup() {
  return '<p id="upWhat"></p><p id="upNotes" class="up-notes hidden"></p><p id="upHow"></p>'
    + '<div id="upBar" class="up-bar hidden"><i></i></div><p id="upSay" class="up-say hidden"></p>'
    + `<p class="up-safe">${escapeHtml(t('Your history, sessions and drawings are untouched: they are not kept in the program\'s folder.'))}</p>`
    + `<div class="up-btns"><button class="primary" id="upGet">${escapeHtml(t('Download and install'))}</button>`
    + `<button class="chip" id="upLater">${escapeHtml(t('Not now'))}</button></div><div id="upOut"></div>`;
}

function ensureWindow() {
  const body = el('updateBody');
  if (!body) return null;
  if (!el('upWhat')) {
    body.innerHTML = windowMarkup();
    el('upGet').addEventListener('click', () => fetchUpdate());
    el('upLater').addEventListener('click', notNow);
  }
  return el('update');
}

function sayStatus(text, kind = '') {
  const s = el('upSay');
  if (!s) return;
  s.classList.remove('hidden', 'warn');
  if (kind) s.classList.add(kind);
  s.textContent = text;
}

function hideBar() {
  el('upBar')?.classList.add('hidden');
  const s = el('upSay');
  if (s) { s.classList.add('hidden'); s.textContent = ''; }
}

export function showProgress(snap) {
  const bar = el('upBar');
  const done = Number(snap && snap.done) || 0, total = Number(snap && snap.total) || 0;
  if (bar) {
    bar.classList.remove('hidden');
    const fill = bar.querySelector('i');
    if (fill) fill.style.width = (total > 0 ? Math.min(100, (done / total) * 100) : 0) + '%';
  }
  sayStatus(total > 0 ? tf('{done} of {total} MB', { done: MB(done), total: MB(total) }) : tf('{done} MB', { done: MB(done) }));
}

function fillBar() {
  const fill = el('upBar')?.querySelector('i');
  if (fill) fill.style.width = '100%';
}

const windowShown = () => { const w = el('update'); return !!w && !w.classList.contains('hidden'); };

export async function openUpdateWindow() {
  let a = await askAboutUpdate(true, false);
  if (!a || !a.version) a = S.update || {};
  const w = ensureWindow();
  if (!w) return;
  const current = faNum(a.current || S.version || '—'), newest = faNum(a.version || '—');
  let what = `${escapeHtml(t('You have'))} <b data-raw>${escapeHtml(ltr(current))}</b>. ${escapeHtml(t('The newest is'))} <b data-raw>${escapeHtml(ltr(newest))}</b>`;
  if (Number(a.installer_bytes) > 0) what += escapeHtml(joint()) + escapeHtml(tf('{n} MB', { n: MB(a.installer_bytes) }));
  el('upWhat').innerHTML = what + '.';
  el('upHow').textContent = t('The button brings it down, checks it against the published release, and starts it.');
  const get = el('upGet');
  get.classList.toggle('hidden', !a.url);
  get.disabled = false;
  hideBar();
  const mine = ++watch;
  if (a.job && a.downloading) watchDownload(a.job, mine);
  else if (a.job && a.ready) sayStatus(t(READY));
  else if (a.not_now || a.ok === false) sayStatus(t(a.version ? NOT_NOW : NOT_NOW_NOTHING));
  const notes = el('upNotes');
  const text = language() === 'fa' && a.notes_fa ? a.notes_fa : a.notes;
  notes.textContent = text || '';
  notes.classList.toggle('hidden', !text);
  w.classList.remove('hidden');
  retranslate(w);
}

export async function watchDownload(first, mine = ++watch) {
  showProgress(first);
  for (;;) {
    await sleep(WATCH_EVERY);
    if (mine !== watch || !windowShown()) return;
    let snap;
    try {
      snap = await api.updateJob();
    } catch (err) {
      log.failed('update', 'the download\'s progress did not arrive', err);
      return;
    }
    if (mine !== watch) return;
    showProgress(snap);
    if (snap.finished) {
      if ((snap.failed && snap.failed.length) || snap.started === false) {
        el('upBar')?.classList.add('hidden');
        sayStatus(t(snap.message || STOPPED), 'warn');
      } else {
        fillBar();
        sayStatus(t(READY));
      }
      return;
    }
  }
}

// The person's words for a failed request: a refusal's own sentence (the local server answers 400
// with it), else a plain word on the connection. The account window's phrasing sits above this
// module, which it imports, so the update keeps its own.
export function sentenceOf(err) {
  if (err && err.sentence) return t(err.sentence);
  const m = /^\d{3} ([\s\S]*)$/.exec(String((err && err.message) || ''));
  if (m) {
    try {
      const said = JSON.parse(m[1]).error;
      if (typeof said === 'string' && said && said.length <= 300 && !/<[A-Za-z!/]/.test(said)) return t(said);
    } catch (e) {
      log.noted('update', 'a refusal carried an answer that is not JSON', e);
    }
  }
  return t('That did not go through. Check your connection and try again.');
}

function refusedWith(text) {
  const e = new Error(text);
  e.sentence = text;
  return e;
}

export async function fetchUpdate() {
  const mine = ++attempt;
  ++watch;
  const get = el('upGet');
  if (get) get.disabled = true;
  showProgress({ done: 0, total: 0 });
  sayStatus(t('Starting…'));
  try {
    let snap = await api.updateFetch();
    const check = (s) => { if (s && s.started === false) throw refusedWith(s.message || s.problem || 'The installer would not start.'); };
    check(snap);
    showProgress(snap);
    while (!snap.finished) {
      await sleep(WATCH_EVERY);
      snap = await api.updateJob();
      check(snap);
      showProgress(snap);
    }
    if (snap.failed && snap.failed.length) throw refusedWith(snap.message || snap.failed[0]);
    fillBar();
    if (mine !== attempt || !windowShown()) {
      if (mine === attempt) { if (get) get.disabled = false; hideBar(); }
      if (!windowShown()) toast(t('The new version is downloaded and checked. Press Update when you want it installed.'), 9000);
      return;
    }
    sayStatus(t('Checked against the published release. Starting the installer…'));
    const run = await api.updateRun();
    if (!run || run.started === false) {
      throw refusedWith(run && run.problem === 'busy' ? 'A download is still running. Let it finish, then press this again.' : 'The installer would not start.');
    }
    sayStatus(t('The installer is open. This window closes when it takes over.'));
    setTimeout(() => { try { globalThis.window?.close(); } catch (err) { log.failed('update', 'the window would not close', err); } }, 1500);
  } catch (err) {
    log.failed('update', 'the update did not go through', err);
    el('upBar')?.classList.add('hidden');
    if (get) get.disabled = false;
    const words = sentenceOf(err);
    sayStatus(words + ' ' + t('Nothing has been changed. You can press it again.'), 'warn');
  }
}

export function notNow() {
  ++attempt;
  ++watch;
  el('update')?.classList.add('hidden');
}

// ---- the rest of the page's update duties --------------------------------------------------------

export function showVersionEverywhere(v) {
  if (!v) return;
  bootedWith(v);
  const tb = el('tbVer');
  if (tb) tb.textContent = v;
  if (doc) doc.title = WEB ? 'Pelorin' : 'Pelorin ' + v;
}

export async function safeReload() {
  try {
    await api.alive();
  } catch (err) {
    log.failed('update', 'the program did not answer before a reload', err);
    // a program started again since this page opened refuses it: its own bar offers the reload
    if (err && err.keyRefused) { toast(t(err.message), 9000, 'refuse'); return false; }
    toast(t(WEB ? 'The server could not be reached. Try again in a moment.' : 'The background part of the program has stopped. Close it and open it again.'), 9000, 'refuse');
    return false;
  }
  globalThis.window.__cvReloading = true;
  globalThis.location.reload();
  return true;
}

export const reloadPage = safeReload;

// ---- the web deployment moving on ------------------------------------------------------------------

export const DEPLOY_EVERY = 10 * 60 * 1000;
export const DEPLOY_MOVED = 'A new version of Pelorin is out. Reload the page to use it.';
let bootVersion = '';
let bootBuild = '';
let offered = false;
let offer = null;

// The first version and build seen are the ones this page was loaded with.
export function bootedWith(version) {
  if (!bootVersion && version) bootVersion = String(version);
  return bootVersion;
}
export function keepBootBuild(build) {
  if (!bootBuild && build != null && build !== '') bootBuild = String(build);
  return bootBuild;
}

// True once: the first time a configuration names another version or build than the page booted
// with. Without a boot version there is nothing to compare, so nothing has moved.
export function deployMoved(cfg) {
  if (offered || !cfg || typeof cfg !== 'object') return false;
  const version = cfg.version ? String(cfg.version) : '';
  const build = cfg.build != null && cfg.build !== '' ? String(cfg.build) : '';
  const moved = (bootVersion && version && version !== bootVersion) || (bootBuild && build && build !== bootBuild);
  if (moved) offered = true;
  return !!moved;
}

export function offerReload() {
  if (!doc || offer) return null;
  const bar = doc.createElement('div');
  offer = bar;
  bar.id = 'deployMoved';
  bar.className = 'deploybar';
  bar.setAttribute('role', 'status');
  bar.innerHTML = `<span>${escapeHtml(t(DEPLOY_MOVED))}</span><button type="button" class="primary" data-do="reload">${escapeHtml(t('Reload'))}</button><button type="button" data-do="later">${escapeHtml(t('Later'))}</button>`;
  const gone = () => { bar.remove(); offer = null; };
  bar.querySelector('[data-do="reload"]').addEventListener('click', () => {
    gone();
    safeReload().catch((err) => log.failed('update', 'the reload did not start', err));
  });
  bar.querySelector('[data-do="later"]').addEventListener('click', gone);
  doc.body.appendChild(bar);
  return bar;
}

// One look: a configuration that cannot be read is tried again at the next round.
export async function lookForDeploy() {
  let cfg;
  try {
    cfg = await api.configFresh();
  } catch (err) {
    log.failed('update', 'the deployment\'s configuration could not be read', err);
    return false;
  }
  if (!deployMoved(cfg)) return false;
  offerReload();
  return true;
}

// The round every ten minutes; the timer functions are given so that a test can run the clock.
export function watchDeploy({ every = DEPLOY_EVERY, setTimer = globalThis.setInterval } = {}) {
  const timer = setTimer(() => { lookForDeploy(); }, every);
  timer?.unref?.();
  return timer;
}

// The update button of the title bar, and the question every 30 minutes.
if (doc && !WEB) {
  const btn = el('btnUpdate');
  if (btn) {
    btn.addEventListener('click', () => {
      openUpdateWindow().catch((err) => {
        log.failed('update', 'the update window did not open', err);
        toast(sentenceOf(err), 0, 'refuse');
      });
    });
  }
}
if (!WEB) {
  const every = setInterval(() => { askAboutUpdate(false, false); }, ASK_EVERY);
  every.unref?.();
} else {
  watchDeploy();
}
