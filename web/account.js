// The account as this version has it: no sales server is asked, the profile chip shows "Sign in"
// and, pressed, says signing in is not in this version; serverPhrase gives the one sentence for a
// failed request.
import { t, tf } from './i18n.js';
import * as keep from './keep.js';
import { notYet } from './dom.js';

export { googleWaiting, googleStopPolling, googleOffer, drawGoogleRow, offerGoogleAgain, googleAddress, askTheCodeHere } from './account_google.js';
const COMPLICATED = 'That did not go through. Check your connection and try again.';

// The sentence inside a failed request: "<status> <body>" carries a JSON ErrorAnswer.
export function serverPhrase(error) {
  let msg = error && typeof error === 'object' ? String(error.message ?? '') : String(error ?? '');
  const m = /^(\d{3}) ([\s\S]*)$/.exec(msg);
  if (m) {
    try {
      const body = JSON.parse(m[2]);
      if (body && typeof body === 'object') msg = String(body.error || body.problem || msg);
    } catch { msg = m[2]; }
  }
  msg = msg.trim();
  if (!msg || /^</.test(msg) || msg.length > 300) return t(COMPLICATED);
  const known = [
    [/^(\S+) is not available yet$/, '{symbol} is not available yet', 'symbol'],
  ];
  for (const [re, key, name] of known) {
    const k = re.exec(msg);
    if (k) return tf(key, { [name]: '\u2066' + k[1] + '\u2069' });
  }
  return t(msg);
}

export function serverSaid(error) {
  return serverPhrase(error).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

export function drawProfileChip(state) {
  const chip = globalThis.document?.querySelector('#btnProfile .pname');
  if (!chip) return;
  const name = state && state.signed_in ? String(state.name || state.email || '') : '';
  chip.textContent = name || t('Sign in');
  chip.toggleAttribute('data-raw', !!name);
}

export function chipFromMemory() {
  drawProfileChip(keep.getJson('profile.chip.v1', null));
}

export async function askTheAccount() {
  return { signed_in: false };
}

export function keepAskingTheAccount() {}
export async function askToSignIn() { return false; }
export async function acctCall(body) { void body; return { ok: false, error: t('Accounts are not available in this copy yet.') }; }
export function openWelcome() { notYet(); }
if (globalThis.document) document.getElementById('btnProfile')?.addEventListener('click', () => openWelcome());
export function wireWelcomeClose() {}
