// The account window (#welcome): signing in, creating an account, getting back in with a
// forgotten password, who is signed in, signing out; the profile chip and the picture window; and
// the page-wide rules that turn a refusal into one sentence a person can read.
//
// The page never holds the session: every action is POST /api/account with a `do` value, and the
// window draws the AccountStatus that comes back. Drawings made by actions win over background
// answers through `accountTurn`. Every sentence of the sales server reaches the markup through
// serverSaid (escaped) or as text.
import { t, tf, language } from './i18n.js';
import { $, $$, toast, retranslate, promptInTurn } from './dom.js';
import { escapeHtml, faNum, ltr, stampDate } from './fmt.js';
import * as keep from './keep.js';
import { S } from './state.js';
import { api } from './data.js';
import { WEB } from './webmode.js';
import * as log from './log.js';
import { showVersion } from './update.js';
import * as avatar from './avatar.js';
import { registerAccountTexts } from './account_fa.js';
import * as ways from './account_ways.js';
import * as google from './account_google.js';

export { googleWaiting, googleStopPolling, googleOffer, drawGoogleRow, offerGoogleAgain, googleAddress, askTheCodeHere } from './account_google.js';

registerAccountTexts();

// ---- sentences ----------------------------------------------------------------------------

export const SERVER_SHAPES = [
  { key: 'Too many attempts. Try again in {n} minute(s).', field: 'n', re: /^Too many attempts\. Try again in (\d+) minute\(s\)\.$/ },
  { key: 'Google refused the sign-in ({code}).', field: 'code', re: /^Google refused the sign-in \(([^)]*)\)\.$/ },
  { key: 'There is no account called {name}.', field: 'name', re: /^There is no account called '?([^'.]*)'?\.$/ },
];
export const NOT_A_SENTENCE = 'That did not go through. Check your connection and try again.';
export const NEVER_ASKED = 'Could not reach the account server';
export const ACCOUNT_EVERY = 3 * 60 * 1000;
export const LOOK_AT_MOST = 5000;
const UNCHECKED_LINE = 'Could not reach the account server just now, so this is what it last said. You are still signed in.';

function messageOf(e) {
  if (e && typeof e === 'object') return String(e.message ?? '');
  return String(e ?? '');
}

export function whatItSaid(raw) {
  const text = String(raw ?? '');
  const m = /^(\d{3}) (\{[\s\S]*\})$/.exec(text.trim());
  if (!m) return text;
  try {
    const body = JSON.parse(m[2]);
    if (body && typeof body === 'object' && !Array.isArray(body)) {
      if (body.error != null && body.error !== '') return String(body.error);
      if (body.problem != null && body.problem !== '') return String(body.problem);
    }
    return text;
  } catch (err) {
    log.noted('account', 'a refusal carried an answer that is not JSON', err);
    return text;
  }
}

export function serverPhrase(e) {
  const raw = whatItSaid(messageOf(e));
  for (const shape of SERVER_SHAPES) {
    const m = shape.re.exec(raw);
    if (!m) continue;
    const value = shape.field === 'n' ? faNum(m[1]) : m[1];
    const said = t(shape.key).replace('{' + shape.field + '}', value);
    if (said !== shape.key.replace('{' + shape.field + '}', m[1])) return said;
  }
  if (/<[A-Za-z!/]/.test(raw) || raw.length > 300) return t(NOT_A_SENTENCE);
  return t(raw);
}

export function looksTechnical(s) {
  const text = String(s ?? '');
  if (!text || text.length > 160) return true;
  if (/[<>{}]/.test(text) || text.includes('Error:') || text.includes('Traceback')) return true;
  if (/HTTP\s*\d{3}/.test(text) || /^\d{3}\b/.test(text) || /^\S*Error\b/.test(text)) return true;
  return false;
}

export function saidOrElse(e, fallback) {
  const said = serverPhrase(e);
  if (looksTechnical(said)) return t(fallback);
  if (language() !== 'en' && /[A-Za-z]{3}/.test(said) && t(said) === said) return t(fallback);
  return said;
}

export function serverSaid(e) { return escapeHtml(serverPhrase(e)); }

// ---- talking to the local server ------------------------------------------------------------

export async function acctCall(body) {
  const r = await api.accountDo(body);
  let answer = null;
  try { answer = await r.json(); } catch (err) { log.noted('account', 'an account answer was not JSON', err); }
  if (!r.ok) {
    const e = new Error(answer && answer.error ? String(answer.error) : 'that did not work');
    e.answered = true;
    e.status = r.status;
    throw e;
  }
  return answer;
}

let inFlight = null;
export function askTheAccount() {
  if (inFlight) return inFlight;
  inFlight = (async () => {
    const r = await api.account();
    const text = await r.text();
    if (!r.ok) {
      const e = new Error(r.status + ' ' + text);
      e.answered = true;
      e.status = r.status;
      throw e;
    }
    return JSON.parse(text);
  })();
  const mine = inFlight;
  mine.then(() => { if (inFlight === mine) inFlight = null; }, () => { if (inFlight === mine) inFlight = null; });
  return mine;
}

export function accountKey(state) {
  if (!state || !state.signed_in) return '';
  const a = state.account || {};
  for (const k of ['id', 'username', 'email']) if (a[k] != null && a[k] !== '') return String(a[k]);
  return 'in';
}
export function accountName(state) {
  const a = (state && state.account) || {};
  return String(a.username || a.email || '');
}
const isStatus = (s) => !!s && typeof s === 'object' && 'signed_in' in s;

// ---- the window's state ------------------------------------------------------------------------

let acctMode = 'in';
let halfWay = false;
let acctWay = 'key';
let accountTurn = 0;
let refreshing = null;
let lastLook = -Infinity;
let asking = false;

export function _stateForTests() { return { acctMode, halfWay, halfGoogle: google.halfGoogle, acctWay, accountTurn }; }
export function _resetForTests() {
  acctMode = 'in'; halfWay = false; google.setHalfGoogle(false); acctWay = 'key'; accountTurn = 0;
  refreshing = null; lastLook = -Infinity; asking = false; inFlight = null;
}

function show(el, on) { el?.classList.toggle('hidden', !on); }

function say(el, text, kind = 'warn') {
  if (!el) return;
  el.className = el.className.replace(/\b(warn|good|soft)\b/g, '').trim();
  if (text) el.classList.add(kind);
  el.textContent = text || '';
}
function sayHtml(el, html, kind = 'warn') {
  if (!el) return;
  el.className = el.className.replace(/\b(warn|good|soft)\b/g, '').trim();
  if (html) el.classList.add(kind);
  el.innerHTML = html || '';
}

function emptyLines() { for (const id of ['#acctSaid', '#googleSaid', '#acctOut2']) say($(id), ''); }

export function saySignIn(html, near, focus) {
  const target = near === 'google' ? $('#googleSaid') : $('#acctSaid');
  for (const id of ['#acctSaid', '#googleSaid', '#acctOut2']) if ($(id) !== target) say($(id), '');
  sayHtml(target, html);
  if (html) {
    focus?.focus({ preventScroll: true });
    target?.scrollIntoView({ block: 'nearest' });
  }
}

export function drawAcctForm() {
  const lost = acctMode === 'lost';
  const codeStep = halfWay && acctMode === 'in';
  show($('#acctWays'), lost);
  show($('#acctKeyRow'), lost && acctWay === 'key');
  show($('#acctCodeRow'), (lost && acctWay === 'totp') || codeStep);
  show($('#acctPassRow'), !codeStep);
  show($('#acctWayNote'), lost);
  const label = $('#acctPassLabel');
  if (label) label.textContent = t(lost ? 'New password' : 'Password');
  const go = $('#acctGo');
  if (go) go.textContent = t(acctMode === 'up' ? 'Create an account' : lost ? 'Set a new password' : 'Sign in');
  const pass = $('#acctPass');
  if (pass) pass.autocomplete = acctMode === 'in' ? 'current-password' : 'new-password';
  for (const b of $$('#acctTabs [data-mode]')) b.classList.toggle('on', b.dataset.mode === acctMode);
  for (const b of $$('#acctWays [data-way]')) b.classList.toggle('on', b.dataset.way === acctWay);
  offerGoogle();
}

function offerGoogle() {
  google.googleOffer({ lostTab: acctMode === 'lost' }).catch((err) => log.failed('account', 'the Google sign-in could not be offered', err));
}

export function askForTheCode() {
  halfWay = true;
  google.setHalfGoogle(false);
  acctMode = 'in';
  for (const id of ['#acctPass', '#acctCode']) { const f = $(id); if (f) f.value = ''; }
  drawAcctForm();
  saySignIn(escapeHtml(t('Enter the six-digit code from your authenticator app.')), 'form', $('#acctCode'));
  const said = $('#acctSaid');
  if (said) said.className = said.className.replace(/\bwarn\b/, 'soft');
}

function refusedTheCredentials(e) {
  const m = messageOf(e);
  return !!m && !m.includes(NEVER_ASKED);
}

async function send() {
  const go = $('#acctGo');
  if (!go || go.disabled) return;
  const user = String($('#acctUser')?.value ?? '').trim();
  const pass = String($('#acctPass')?.value ?? '');
  const code = String($('#acctCode')?.value ?? '');
  const key = String($('#acctKey')?.value ?? '');
  const wasHalf = halfWay && acctMode === 'in';
  let body;
  if (wasHalf) body = { do: 'in', username: google.halfGoogle ? '' : user, code: code.trim() };
  else if (acctMode === 'in' || acctMode === 'up') body = { do: acctMode, username: user, password: pass };
  else if (acctWay === 'key') body = { do: 'back-key', username: user, key, password: pass };
  else body = { do: 'back-code', username: user, code, password: pass };
  go.disabled = true;
  emptyLines();
  try {
    const answer = await acctCall(body);
    for (const id of ['#acctPass', '#acctCode', '#acctKey']) { const f = $(id); if (f) f.value = ''; }
    if (answer && answer.code_needed) { askForTheCode(); return; }
    if (halfWay) { halfWay = false; drawAcctForm(); }
    drawAccount(answer);
  } catch (e) {
    log.failed('account', 'an account action was refused', e);
    if (halfWay && messageOf(e).startsWith('That sign-in took too long')) { halfWay = false; drawAcctForm(); }
    let field = null;
    if (refusedTheCredentials(e)) {
      field = wasHalf ? $('#acctCode') : $('#acctPass');
      if (field) field.value = '';
    }
    saySignIn(serverSaid(e), 'form', field || go);
    if (!wasHalf && acctMode === 'in') google.hintGoogle($('#acctSaid'), messageOf(e));
  } finally {
    go.disabled = false;
  }
}

// ---- drawing -------------------------------------------------------------------------------

export function drawAccount(state) {
  if (state !== null && !isStatus(state)) {
    if (state && state.problem) say($('#acctOut2'), t(String(state.problem)));
    return;
  }
  accountTurn++;
  inFlight = null;
  const whoWas = S.account === undefined ? undefined : accountKey(S.account);
  S.account = state || null;
  if (whoWas !== undefined && whoWas !== accountKey(state)) ways.dropWhatWasShown();
  const on = !!(state && state.signed_in);
  if (on && halfWay) {
    halfWay = false;
    const f = $('#acctCode');
    if (f) f.value = '';
    drawAcctForm();
  }
  // Signed out after being signed in: the form opens again on "Sign in" under the name that was
  // signed in, never on the tab the account was made from with its password still there.
  const wasOn = !!whoWas;
  if (!on && wasOn) {
    acctMode = 'in';
    halfWay = false;
    google.setHalfGoogle(false);
    for (const id of ['#acctPass', '#acctCode', '#acctKey']) { const f = $(id); if (f) f.value = ''; }
    drawAcctForm();
  }
  show($('#acctIn'), on);
  show($('#acctOut'), !on);
  offerGoogle();
  drawProfileChip(state);
  if (!on) {
    if (state && state.problem) say($('#acctSaid'), t(String(state.problem)));
    return;
  }
  const name = accountName(state);
  const who = $('#acctWho');
  if (who) who.textContent = name || '—';
  avatar.paint($('#acctAvatar'), name);
  say($('#acctOut2'), state.unchecked ? t(UNCHECKED_LINE) : '', 'soft');
  ways.drawWays();
  google.drawGoogleRow(state);
  const since = $('#acctSince');
  const created = state.account && Number(state.account.created);
  if (since) since.textContent = created ? t('With us since') + ' ' + ltr(faNum(stampDate(created))) : '';
}

function sayAccountChecking() {
  show($('#acctIn'), false);
  show($('#acctOut'), false);
  say($('#acctOut2'), t('Checking your account…'), 'soft');
}
function sayAccountUnchecked() { say($('#acctOut2'), t(UNCHECKED_LINE), 'soft'); }

export function refreshAccount() {
  if (refreshing) return refreshing;
  const turn = accountTurn;
  refreshing = askTheAccount().then((state) => {
    if (accountTurn === turn) drawAccount(state);
  }, (err) => {
    log.failed('account', 'the account could not be checked', err);
    if (accountTurn !== turn) return;
    if (S.account && S.account.signed_in) sayAccountUnchecked();
    else drawAccount(null);
  }).finally(() => { refreshing = null; });
  return refreshing;
}

// A background look: it never disturbs a person typing, and redraws only when the session ended.
export async function lookAtTheAccount(now = Date.now()) {
  if (now - lastLook < LOOK_AT_MOST) return;
  lastLook = now;
  const turn = accountTurn;
  let state;
  try { state = await askTheAccount(); } catch (err) { log.failed('account', 'the background look at the account failed', err); return; }
  if (accountTurn !== turn || !isStatus(state)) return;
  if (state.signed_in) {
    if (!state.unchecked) S.account = state;
    return;
  }
  if (S.account && S.account.signed_in) drawAccount(state);
}

export function keepAskingTheAccount() {
  if (WEB || asking) return;
  asking = true;
  setInterval(() => { lookAtTheAccount(); }, ACCOUNT_EVERY);
  globalThis.addEventListener?.('focus', () => { lookAtTheAccount(); });
}

// ---- the chip --------------------------------------------------------------------------------

export const CHIP = 'profile.chip.v1';
export function drawProfileChip(state) {
  const chip = $('#btnProfile');
  if (!chip) return;
  const mark = $('#barAvatar');
  const label = $('#barWho');
  const on = !!(state && state.signed_in);
  const name = on ? accountName(state) : '';
  if (on) {
    avatar.paint(mark, name);
    if (label) { label.textContent = name; label.setAttribute('data-raw', ''); }
    chip.title = t('Signed in as') + ' ' + name;
    keep.setJson(CHIP, { signed_in: true, account: { username: name } });
  } else {
    if (mark) {
      mark.className = 'avatar out';
      mark.removeAttribute('style');
      mark.textContent = '?';
    }
    if (label) { label.textContent = t('Sign in'); label.removeAttribute('data-raw'); }
    chip.title = t('Sign in or create an account');
    keep.remove(CHIP);
  }
}

export function chipFromMemory() {
  const kept = keep.getJson(CHIP, null);
  drawProfileChip(kept && kept.signed_in === true ? kept : null);
}

// ---- opening and closing ---------------------------------------------------------------------

function closeEverything() {
  google.googleCloseDown();
  for (const m of $$('.modal')) m.classList.add('hidden');
}


export function openWelcome() {
  showVersion();
  if (halfWay) {
    halfWay = false;
    const f = $('#acctCode');
    if (f) f.value = '';
  }
  drawAcctForm();
  if (S.account !== undefined && S.account !== null) drawAccount(S.account);
  else sayAccountChecking();
  $('#welcome')?.classList.remove('hidden');
  refreshAccount();
  retranslate($('#welcome'));
}

const DISMISSED = 'welcome.dismissed.v1';
export function wireWelcomeClose() {
  $('#welcome [data-close]')?.addEventListener('click', () => keep.set(DISMISSED, '1'));
}

// At start the window is offered only to a copy whose session the sales server has just ended
// (expired, or signed in elsewhere), and not again once closed: a copy nobody signed into is
// never nagged.
export async function askToSignIn() {
  try {
    if (keep.get(DISMISSED)) return false;
    const state = await askTheAccount();
    if (!isStatus(state) || state.signed_in || !state.problem || String(state.problem).includes(NEVER_ASKED)) return false;
    promptInTurn('signin', () => openWelcome());
    return true;
  } catch (err) {
    log.failed('account', 'the sign-in offer could not be decided', err);
    return false;
  }
}

// ---- the picture window ------------------------------------------------------------------------

const HEADS = {
  Shapes: 'Shapes · yours is made out of your name',
  Creatures: 'Creatures · take whichever one is you',
  Types: 'Personality types · if you know yours',
};

function repaintMarks() {
  const name = accountName(S.account);
  avatar.paint($('#avatarNow'), name);
  avatar.paint($('#acctAvatar'), name);
  if (S.account && S.account.signed_in) avatar.paint($('#barAvatar'), name);
}

function buildPicker() {
  const grid = $('#avatarGrid');
  if (!grid) return;
  grid.innerHTML = '';
  const chosen = avatar.current();
  let group = '';
  for (const c of avatar.CHOICES) {
    if (c.group !== group) {
      group = c.group;
      const h = document.createElement('div');
      h.className = 'avhead';
      h.textContent = t(HEADS[group]);
      grid.appendChild(h);
    }
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'avchoice' + (c.value === chosen ? ' on' : '');
    b.title = c.letters ? c.letters + ' · ' + t(c.name) : c.name ? t(c.name) : t('Shape') + ' ' + faNum(c.n);
    const mark = document.createElement('span');
    mark.className = 'avatar';
    avatar.draw(mark, avatar.resolve(c.value, ''));
    b.appendChild(mark);
    b.addEventListener('click', () => { avatar.choose(c.value); buildPicker(); repaintMarks(); });
    grid.appendChild(b);
  }
}

export function openAvatarPick() {
  buildPicker();
  const note = $('#avatarNote');
  if (note) note.textContent = t(WEB ? 'The picture is kept in this browser and is never sent anywhere, so it does not follow you to another one.'
    : 'The picture is kept on this computer and is never sent anywhere, so it does not follow you to another one.');
  repaintMarks();
  $('#avatarPick')?.classList.remove('hidden');
  retranslate($('#avatarPick'));
}

// ---- wiring ------------------------------------------------------------------------------------

function wire() {
  $('#btnProfile')?.addEventListener('click', () => { closeEverything(); openWelcome(); });
  for (const b of $$('#acctTabs [data-mode]')) {
    b.addEventListener('click', () => {
      acctMode = b.dataset.mode;
      halfWay = false;
      for (const id of ['#acctCode', '#acctKey']) { const f = $(id); if (f) f.value = ''; }
      emptyLines();
      drawAcctForm();
    });
  }
  for (const b of $$('#acctWays [data-way]')) {
    b.addEventListener('click', () => { acctWay = b.dataset.way; emptyLines(); drawAcctForm(); });
  }
  $('#acctKey')?.addEventListener('input', (e) => {
    const v = String(e.target.value);
    const parts = v.split('/');
    if (parts.length === 2 && parts[0].trim() && parts[1].trim()) {
      $('#acctUser').value = parts[0].trim();
      e.target.value = parts[1].trim();
    }
  });
  for (const id of ['#acctUser', '#acctPass', '#acctKey', '#acctCode']) {
    $(id)?.addEventListener('keydown', (e) => { if (e.key === 'Enter' && !$('#acctGo').disabled) { e.preventDefault(); send(); } });
  }
  $('#acctGo')?.addEventListener('click', () => send());
  $('#acctOutBtn')?.addEventListener('click', async () => {
    const b = $('#acctOutBtn');
    b.disabled = true;
    try {
      const answer = await acctCall({ do: 'out' });
      drawAccount(answer);
      say($('#acctOut2'), '');
    } catch (e) {
      log.failed('account', 'signing out did not go through', e);
      say($('#acctOut2'), saidOrElse(e, 'Signing out has to reach us, so it needs a connection. You are still signed in, and your runs, drawings and history are untouched.'));
    } finally {
      b.disabled = false;
    }
  });
  $('#acctAvatar')?.addEventListener('click', () => openAvatarPick());
  $('#avatarFileGo')?.addEventListener('click', () => $('#avatarFile')?.click());
  $('#avatarFile')?.addEventListener('change', async (e) => {
    const file = e.target.files && e.target.files[0];
    e.target.value = '';
    if (!file) return;
    try {
      avatar.choose('img:' + await avatar.shrink(file));
      buildPicker();
      repaintMarks();
    } catch (err) {
      log.failed('account', 'a chosen picture could not be read', err);
      toast('That file is not a picture this can read.', 6000, 'refuse');
    }
  });
  $('#avatarReset')?.addEventListener('click', () => { avatar.choose(''); buildPicker(); repaintMarks(); });
  ways.wireWays();
  google.mountGoogle($('#acctOut'), $('#acctIn'));
}

if (typeof globalThis.document?.querySelector === 'function') wire();
