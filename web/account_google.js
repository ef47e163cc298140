// Sign-in with Google in the account window. The program opens the sign-in in the person's own
// browser and this page only waits, asking every two seconds whether the browser half is done:
// the Google button with its waiting and naming cards in the sign-in form, the attach/remove row
// of the signed-in panel, and the fresh Google sign-in the sales server can ask for.
//
// The account window hands its own operations in through wireGoogle (this module sits below it),
// and builds the markup it names once with mountGoogle. One poll timer runs at a time.
import { t, tf } from './i18n.js';
import { WEB } from './webmode.js';
import { registerGoogleTexts } from './account_google_fa.js';
import * as log from './log.js';
import { S } from './state.js';
import { declare } from './hooks.js';

registerGoogleTexts();

export const GOOGLE_AGAIN = 'Sign in with Google again first';
export const POLL_EVERY = 2000;
export const AGAIN_FOR = 600000;
const PAIRING_MINUTES = 10;
const GRACE = 30000;
const NO_LINK = 'The server did not offer a sign-in with Google.';
const WAITING = 'Finish signing in, in the browser that just opened. This window is waiting.';
const NO_BROWSER = 'No browser opened. Open this address yourself:';
const CODE_STEP = 'Enter the six-digit code from your authenticator app.';
const AGAIN_DONE = 'Signed in with Google again. Do it now, within ten minutes.';
const SALES_HOSTS = ['account.pelorin.app', 'pelorin.app', 'www.pelorin.app'];

export let googleWaiting = false;
export let halfGoogle = false;
let googleTimer = 0;
let againTimer = 0;

// What the account window above gives, filled in by the start-up: its request, its drawing of an
// account, its code step and its refusal line.
const up = declare('account_google', {
  acctCall: async () => { throw new Error('the account window is not wired'); },
  askTheAccount: async () => ({ signed_in: false }),
  drawAccount: () => {},
  askForTheCode: () => {},
  sayRefused: (box, err) => { if (box) box.textContent = message(err); },
});
// The page's S and the clocks (tests hand in their own).
const hooks = {
  failed: (err) => log.failed('account', 'a step of the Google sign-in did not go through', err),
  S, timers: globalThis, now: () => Date.now(),
};
export function wireGoogle(given) { Object.assign(hooks, given); }

const el = (id) => globalThis.document?.getElementById(id) ?? null;
const show = (node, on) => { if (node) node.classList.toggle('hidden', !on); };
const say = (node, text, kind = '') => {
  if (!node) return;
  node.textContent = text;
  node.dataset.kind = kind;
};
const message = (err) => t(String((err && err.message) || err || 'that did not work'));

export function setHalfGoogle(on) { halfGoogle = !!on; }

// ---- the markup ----

const G_MARK = '<svg viewBox="0 0 18 18" width="18" height="18" aria-hidden="true">'
  + '<path fill="#4285F4" d="M17.6 9.2c0-.6-.1-1.2-.2-1.8H9v3.4h4.8a4.1 4.1 0 0 1-1.8 2.7v2.2h2.9c1.7-1.6 2.7-3.9 2.7-6.5z"/>'
  + '<path fill="#34A853" d="M9 18c2.4 0 4.5-.8 6-2.2l-2.9-2.2c-.8.5-1.8.9-3.1.9-2.4 0-4.4-1.6-5.1-3.8H.9v2.3A9 9 0 0 0 9 18z"/>'
  + '<path fill="#FBBC05" d="M3.9 10.7a5.4 5.4 0 0 1 0-3.4V5H.9a9 9 0 0 0 0 8l3-2.3z"/>'
  + '<path fill="#EA4335" d="M9 3.6c1.3 0 2.5.5 3.5 1.4l2.6-2.6A9 9 0 0 0 .9 5l3 2.3C4.6 5.2 6.6 3.6 9 3.6z"/></svg>';

function node(tag, attrs = {}, text = '') {
  const n = globalThis.document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) n.setAttribute(k, v);
  if (text) n.textContent = t(text);
  return n;
}

// Builds the Google box, the waiting and naming cards before `form`'s first child, and the row at
// the end of `panel`; each once.
export function mountGoogle(form, panel) {
  const doc = globalThis.document;
  if (!doc) return;
  if (form && !el('googleBox')) {
    const box = node('div', { id: 'googleBox', class: 'googlebox hidden' });
    const go = node('button', { id: 'googleGo', type: 'button', class: 'googlego' });
    go.innerHTML = G_MARK;
    go.append(node('span', {}, 'Sign in with Google'));
    box.append(go, node('div', { id: 'googleSaid', class: 'note', role: 'status' }), node('div', { class: 'orline' }, 'or'));
    const wait = node('div', { id: 'googleWait', class: 'googlecard hidden' });
    wait.append(node('p', {}, WAITING), node('p', { id: 'googleWaitLink', class: 'note hidden', 'data-raw': '' }),
      node('button', { id: 'googleStop', type: 'button', class: 'chip' }, 'Cancel'));
    const name = node('div', { id: 'googleName', class: 'googlecard hidden' });
    const label = node('label', { for: 'googleUser' }, 'Pick a username');
    const row = node('div', { class: 'googlebtns' });
    row.append(node('button', { id: 'googleNameGo', type: 'button', class: 'primary' }, 'Create the account'),
      node('button', { id: 'googleNameStop', type: 'button', class: 'chip' }, 'Cancel'));
    name.append(node('p', { id: 'googleNameWho' }), label, node('input', { id: 'googleUser', type: 'text', autocomplete: 'username' }),
      row, node('div', { id: 'googleNameNote', class: 'note', role: 'status' }));
    form.prepend(box, wait, name);
    el('googleGo').addEventListener('click', () => { googleGo().catch(hooks.failed); });
    el('googleStop').addEventListener('click', () => googleCancel(true));
    el('googleNameStop').addEventListener('click', () => googleCancel(false));
    el('googleNameGo').addEventListener('click', () => { googleNameGo().catch(hooks.failed); });
    el('googleUser').addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !el('googleNameGo').disabled) { e.preventDefault(); googleNameGo().catch(hooks.failed); }
    });
  }
  if (panel && !el('googleRow')) {
    const row = node('div', { id: 'googleRow', class: 'acctrow hidden' });
    row.append(node('span', {}, 'Sign in with Google'), node('b', { id: 'googleState' }),
      node('button', { id: 'googleLink', type: 'button', class: 'chip small' }));
    panel.append(row);
    el('googleLink').addEventListener('click', () => googleLinkPressed());
  }
}

// ---- faces of the sign-in box ----

// "button", "waiting" or "name": one face at a time; while waiting or naming, the tabs, the name and
// password rows and the form's own button are out of the way.
export function googleShow(which) {
  show(el('googleBox'), which === 'button' && hooks.S.googleReady);
  show(el('googleWait'), which === 'waiting');
  show(el('googleName'), which === 'name');
  const busy = which !== 'button';
  for (const id of ['acctTabs', 'acctUserRow', 'acctPassRow', 'acctButtons']) show(el(id), !busy);
}

export async function googleOffer({ lostTab = false } = {}) {
  if (lostTab) { show(el('googleBox'), false); return; }
  if (googleWaiting) return;
  let ready = false;
  try { ready = !!(await up.acctCall({ do: 'google-ready' })).ready; } catch (err) { hooks.failed(err); ready = false; }
  hooks.S.googleReady = ready;
  if (!googleWaiting) show(el('googleBox'), ready);
  drawGoogleRow(hooks.S.account);
}

// ---- polling ----

function startPoll(tick) {
  if (googleTimer) hooks.timers.clearInterval(googleTimer);
  googleTimer = hooks.timers.setInterval(tick, POLL_EVERY);
}

export function googleStopPolling() {
  if (googleTimer) hooks.timers.clearInterval(googleTimer);
  googleTimer = 0;
  if (googleWaiting) googleShow('button');
  googleWaiting = false;
}

let signInUntil = 0;

// The Google button: the program opens the browser; the page waits until the pairing's own time
// (and half a minute) has gone, then gives the pairing up.
export async function googleGo() {
  const go = el('googleGo');
  if (go) go.disabled = true;
  say(el('googleSaid'), '');
  say(el('googleNameNote'), '');
  let tab = null;
  try {
    if (WEB) tab = globalThis.open?.('', '_blank') ?? null;
    const a = await up.acctCall({ do: 'google-start' });
    let opened = !!a.opened;
    if (WEB && a.url) {
      if (!googleAddress(a.url)) throw new Error(NO_LINK);
      if (tab) { tab.opener = null; tab.location.href = a.url; opened = true; }
    }
    googleWaiting = true;
    googleShow('waiting');
    const link = el('googleWaitLink');
    if (!opened) { say(link, t(NO_BROWSER) + ' ' + a.url); show(link, true); } else show(link, false);
    signInUntil = hooks.now() + minutesOf(a) * 60000 + GRACE;
    startPoll(() => { googleTick().catch(hooks.failed); });
  } catch (err) {
    if (tab) tab.close?.();
    say(el('googleSaid'), message(err), 'warn');
    go?.focus?.();
  } finally {
    if (go) go.disabled = false;
  }
}

const minutesOf = (a) => (Number.isFinite(a && a.minutes) && a.minutes > 0 ? a.minutes : PAIRING_MINUTES);

export async function googleTick() {
  let a;
  try { a = await up.acctCall({ do: 'google-poll' }); } catch (err) {
    googleStopPolling();
    say(el('googleSaid'), message(err), 'warn');
    return;
  }
  if (!googleWaiting) return;  // cancelled while the question was out
  if (a.waiting) {
    if (hooks.now() > signInUntil) {
      googleStopPolling();
      up.acctCall({ do: 'google-cancel' }).catch(hooks.failed);
    }
    return;
  }
  if (a.code_needed) {
    googleStopPolling();
    up.askForTheCode(t(CODE_STEP));
    halfGoogle = true;
    return;
  }
  if (a.name_yourself) {
    if (googleTimer) hooks.timers.clearInterval(googleTimer);
    googleTimer = 0;
    googleWaiting = false;
    const who = a.email ? tf('Signed in to Google as {who}. Now pick a name for your account here.', { who: a.email })
      : t('Now pick a name for your account here.');
    say(el('googleNameWho'), who);
    say(el('googleNameNote'), '');
    googleShow('name');
    el('googleUser')?.focus?.();
    return;
  }
  googleStopPolling();
  if (a.done) up.drawAccount(a);
  else if (a.problem) say(el('googleSaid'), t(a.problem), 'warn');
}

export async function googleNameGo() {
  const go = el('googleNameGo');
  if (go) go.disabled = true;
  say(el('googleNameNote'), '');
  try {
    const a = await up.acctCall({ do: 'google-name', username: String(el('googleUser')?.value ?? '').trim() });
    googleShow('button');
    if (a.code_needed) { up.askForTheCode(t(CODE_STEP)); halfGoogle = true; } else up.drawAccount(a);
  } catch (err) {
    say(el('googleNameNote'), message(err), 'warn');
  } finally {
    if (go) go.disabled = false;
  }
}

// The page closing its windows while a sign-in waits: the pairing is given up (a failure only goes
// to the log) and the poll stops.
export function googleCloseDown() {
  if (!googleWaiting) return;
  up.acctCall({ do: 'google-cancel' }).catch(hooks.failed);
  googleStopPolling();
}

// Cancel from the waiting card (`polling`) or the naming card; a cancel says nothing of who is in.
export function googleCancel(polling) {
  if (polling) googleStopPolling();
  googleWaiting = false;
  googleShow('button');
  up.acctCall({ do: 'google-cancel' }).catch(hooks.failed);
}

// ---- the row of the signed-in panel ----

export function drawGoogleRow(state) {
  const row = el('googleRow');
  if (!row) return;
  show(row, !!hooks.S.googleReady);
  const acc = (state && state.account) || state || {};
  const attached = !!acc.google;
  say(el('googleState'), attached ? (acc.email ? String(acc.email) : t('Attached')) : t('Not attached'));
  el('googleState')?.toggleAttribute?.('data-raw', attached && !!acc.email);
  const link = el('googleLink');
  if (link) {
    link.textContent = t(attached ? 'Remove' : 'Attach');
    show(link, attached || !WEB);
  }
}

function accountOf() { const s = hooks.S.account || {}; return s.account || s; }

export function googleLinkPressed() {
  const acc = accountOf();
  if (!acc.has_password) { googleAttachOrDrop('').catch(hooks.failed); return; }
  let guard = el('googleGuard');
  const attached = !!acc.google;
  if (!guard) {
    // The same shape as the account window's other password guards, so it wears their look.
    guard = node('div', { id: 'googleGuard', class: 'guard' });
    const row = node('label', { class: 'acctrow' });
    row.append(node('span', {}, 'Your password'), node('input', { id: 'googleGuardPass', type: 'password', autocomplete: 'current-password', dir: 'ltr' }));
    guard.append(node('p', { id: 'googleGuardSaid' }), row, node('button', { id: 'googleGuardGo', type: 'button', class: 'primary' }));
    el('googleRow').after(guard);
    const press = () => googleAttachOrDrop(el('googleGuardPass').value).catch(hooks.failed);
    el('googleGuardGo').addEventListener('click', press);
    el('googleGuardPass').addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); press(); } });
  }
  say(el('googleGuardSaid'), t(attached ? 'Taking Google off changes how you get in, so it takes your password.'
    : 'Google becomes a way into your account, so attaching it takes your password.'));
  el('googleGuardGo').textContent = t(attached ? 'Remove' : 'Attach');
  el('googleGuardPass').focus?.();
}

export async function googleAttachOrDrop(password) {
  const link = el('googleLink');
  if (link) link.disabled = true;
  const out = el('acctOut2');
  try {
    if (accountOf().google) {
      up.drawAccount(await up.acctCall({ do: 'google-drop', password }));
      el('googleGuard')?.remove();
      return;
    }
    const a = await up.acctCall({ do: 'google-start', join: true, password });
    el('googleGuard')?.remove();
    say(el('googleState'), a.opened ? t('Finish it in the browser') : String(a.url || ''));
    googleWaiting = true;
    const until = hooks.now() + minutesOf(a) * 60000 + GRACE;
    startPoll(() => { attachTick(until).catch(hooks.failed); });
  } catch (err) {
    up.sayRefused(out, err);
  } finally {
    if (link) link.disabled = false;
  }
}

async function attachTick(until) {
  let a;
  try { a = await up.acctCall({ do: 'google-poll' }); } catch (err) {
    googleStopPolling();
    up.sayRefused(el('acctOut2'), err);
    say(el('googleState'), t('Not attached'));
    return;
  }
  if (!googleWaiting) return;
  if (a.waiting) {
    if (hooks.now() > until) {
      googleStopPolling();
      say(el('googleState'), t('Not attached'));
      up.acctCall({ do: 'google-cancel' }).catch(hooks.failed);
    }
    return;
  }
  googleStopPolling();
  if (!a.done && !a.code_needed) {
    if (a.problem) say(el('acctOut2'), t(a.problem), 'warn');
    return;
  }
  up.drawAccount(await up.askTheAccount());
}

// After a password sign-in refused as a wrong name or password: the account may be one that
// Google opens, so the Google button is offered beside the sentence.
export const WRONG_LOGIN = 'Wrong username or password.';
export function hintGoogle(box, sentence) {
  if (!box || !hooks.S.googleReady || String(sentence) !== WRONG_LOGIN) return;
  const hint = node('span', { class: 'googlehint' });
  hint.append(' ', t('Made the account with Google?'), ' ');
  const link = node('a', { href: '#', class: 'link' }, 'Sign in with Google');
  link.addEventListener('click', (e) => { e.preventDefault(); el('googleGo')?.click(); });
  hint.append(link);
  box.append(hint);
}

// ---- a fresh Google sign-in, when the sales server asks for one ----

export function offerGoogleAgain(box) {
  if (!box || !hooks.S.googleReady) return;
  const row = node('div', { class: 'googleagain' });
  const go = node('button', { type: 'button', class: 'chip' }, 'Sign in with Google');
  row.append(go);
  box.append(row);
  go.addEventListener('click', () => { againGo(box, go).catch(hooks.failed); });
}

async function againGo(box, go) {
  go.disabled = true;
  let tab = null;
  try {
    if (WEB) tab = globalThis.open?.('', '_blank') ?? null;
    const a = await up.acctCall({ do: 'google-start', again: true });
    if (WEB && a.url) {
      if (!googleAddress(a.url)) throw new Error(NO_LINK);
      if (tab) { tab.opener = null; tab.location.href = a.url; }
    }
  } catch (err) {
    if (tab) tab.close?.();
    go.disabled = false;
    say(box, message(err), 'warn');
    return;
  }
  say(box, t('Finish signing in with Google in your browser. This window carries on when you have.'), 'quiet');
  const until = hooks.now() + AGAIN_FOR;
  if (againTimer) hooks.timers.clearInterval(againTimer);
  const stop = () => { hooks.timers.clearInterval(againTimer); againTimer = 0; };
  againTimer = hooks.timers.setInterval(async () => {
    if (hooks.now() > until) { stop(); say(box, ''); return; }
    let a;
    try { a = await up.acctCall({ do: 'google-poll' }); } catch (err) { stop(); say(box, message(err), 'warn'); return; }
    if (a.waiting) return;
    stop();
    if (a.code_needed) askTheCodeHere(box);
    else if (a.done) { up.drawAccount(a); say(box, t(AGAIN_DONE), 'good'); } else say(box, a.problem ? t(a.problem) : '', 'warn');
  }, POLL_EVERY);
}

export function askTheCodeHere(box) {
  box.textContent = '';
  const line = node('p', {}, CODE_STEP);
  const field = node('input', { type: 'text', inputmode: 'numeric', autocomplete: 'one-time-code', placeholder: '123456', 'aria-label': t('Code from your authenticator') });
  const go = node('button', { type: 'button', class: 'primary' }, 'Sign in');
  box.append(line, field, go);
  const press = async () => {
    go.disabled = true;
    try {
      up.drawAccount(await up.acctCall({ do: 'in', username: '', code: String(field.value).trim() }));
      box.textContent = t(AGAIN_DONE);
    } catch (err) {
      line.textContent = message(err);
      field.value = '';
      go.disabled = false;
      field.focus?.();
    }
  };
  go.addEventListener('click', () => { press().catch(hooks.failed); });
  field.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); press().catch(hooks.failed); } });
  field.focus?.();
}

// ---- the web version's check of a sign-in address ----

export function googleAddress(url) {
  let u;
  try { u = new URL(String(url)); } catch { return false; }
  const local = ['127.0.0.1', 'localhost', '[::1]'].includes(u.hostname);
  if (!(u.protocol === 'https:' || (u.protocol === 'http:' && local))) return false;
  if (u.username || u.password) return false;
  const own = globalThis.location?.hostname ?? '';
  if (!(local || (own && u.hostname === own) || SALES_HOSTS.includes(u.hostname))) return false;
  return u.pathname.startsWith('/v1/account/google');
}
