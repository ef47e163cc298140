// The signed-in part of the account window that guards the way back in: recovery keys with their
// sheet, the authenticator, the password and signing out on every machine. The account module
// hands its calls in through wireWays, so this module never imports it back.
import { t, tf } from './i18n.js';
import { $, $$, toast } from './dom.js';
import { escapeHtml, faNum, plainQr, sayDate } from './fmt.js';
import { S } from './state.js';
import { WEB } from './webmode.js';
import * as log from './log.js';
import { declare } from './hooks.js';

export const KEY_SHEET = [
  'Pelorin recovery key',
  'Getting back into your Pelorin account',
  'Made {made}. Keep this, or a photograph of it.',
  'Username',
  'Recovery key',
  'These two together set a new password, and nothing else does.',
  'Forgot the password',
  'If you forget your password, open Pelorin, choose {where}, and give it the username and the key above. The square is the same two things, for photographing rather than typing.',
  'The key is not stored anywhere we can read it. If both this and your password are lost, the account cannot be opened again, not by you and not by us.',
];
const STRANDED = { keys: 0, totp: false, google: false, stranded: true, only_google: false };

// The account window above hands in its request, its drawing of an account and its names; the
// start-up fills them in.
const deps = declare('account_ways', {
  acctCall: async () => { throw new Error('the account window is not wired'); },
  drawAccount: () => {},
  serverSaid: (e) => escapeHtml(String(e && e.message)),
  accountKey: () => '',
  accountName: () => '',
  offerGoogleAgain: () => {},
});
export let WAYS = { ...STRANDED };

const hasPassword = () => !!(S.account && S.account.account && S.account.account.has_password);

function set(el, text, kind) {
  if (!el) return;
  el.classList.remove('warn', 'good', 'soft');
  if (text && kind) el.classList.add(kind);
  el.textContent = text || '';
}
function setHtml(el, html, kind) {
  if (!el) return;
  el.classList.remove('warn', 'good', 'soft');
  if (html && kind) el.classList.add(kind);
  el.innerHTML = html || '';
}
function node(tag, cls, text) {
  const el = document.createElement(tag);
  if (cls) el.className = cls;
  if (text != null) el.textContent = text;
  return el;
}
function passwordField() {
  const label = node('label', 'acctrow');
  label.appendChild(node('span', '', t('Your password')));
  const input = node('input');
  input.type = 'password';
  input.autocomplete = 'current-password';
  label.appendChild(input);
  return { label, input };
}

// ---- answers beside buttons --------------------------------------------------------------------

export function answerBeside(button) {
  const home = button?.closest('details, .setrow, .acctrow, .guard');
  if (!home) return $('#acctOut2');
  let line = Array.from(home.children).find((c) => c.classList.contains('actsaid'));
  if (!line) { line = node('div', 'actsaid'); home.appendChild(line); }
  return line;
}

export function clearAnswers() {
  for (const l of $$('#welcome .actsaid')) set(l, '');
  set($('#acctOut2'), '');
}

export function sayRefused(box, e) {
  setHtml(box, deps.serverSaid(e), 'warn');
  if (String(e && e.message).startsWith('Sign in with Google again first')) deps.offerGoogleAgain(box);
}

export async function accountAction(button, body, done) {
  const line = answerBeside(button);
  button.disabled = true;
  clearAnswers();
  try {
    const answer = await deps.acctCall(body);
    deps.drawAccount(answer);
    done?.(answer, line);
  } catch (e) {
    log.failed('account', 'an account action was refused', e);
    sayRefused(line, e);
  } finally {
    button.disabled = false;
  }
}

// ---- the panel -----------------------------------------------------------------------------

export function paintWays(ways) {
  const w = ways && typeof ways === 'object' ? ways : STRANDED;
  WAYS = { keys: Number(w.keys) || 0, totp: !!w.totp, google: !!w.google, stranded: !!w.stranded, only_google: !!w.only_google };
  const have = (WAYS.keys ? 1 : 0) + (WAYS.totp ? 1 : 0);
  const now = $('#waysNow');
  if (now) {
    now.textContent = tf('{have} of {all} ways back', { have: faNum(have), all: faNum(2) });
    now.className = WAYS.stranded ? 'warn' : have < 2 ? 'soft' : 'good';
  }
  $$('#waysMeter i').forEach((bar, i) => bar.classList.toggle('missing', i >= have));
  if (WAYS.stranded || WAYS.only_google) $('#ways')?.setAttribute('open', '');
  const why = $('#waysWhy');
  if (WAYS.stranded) set(why, t('There is no way back into this account. If you forget your password it is gone, and we cannot recover it for you.'), 'warn');
  else if (WAYS.only_google) set(why, t('Google is the only way back into this account. If that Google account goes, or you cannot reach Google one day, this one goes with it.'), 'warn');
  else if (WAYS.keys && WAYS.totp) set(why, t('You have both. If you forget your password, either one gets you back in.'), 'good');
  else if (WAYS.totp) set(why, t('The authenticator is all you have. Lose that phone and the account is gone. With a key as well, losing the phone and losing the paper are each survivable.'), 'soft');
  else if (WAYS.keys) set(why, t('The key is all you have. Lose it and the account is gone. With the authenticator as well, losing the paper and losing the phone are each survivable.'), 'soft');
  else set(why, t('You can get back in.'), 'soft');

  const mark = $('#totpMark');
  if (mark) { mark.textContent = WAYS.totp ? '✓' : '+'; mark.classList.toggle('on', WAYS.totp); }
  set($('#totpNow'), t(WAYS.totp ? 'On. Six digits from your phone, and it sets a new password too.' : 'Six digits from your phone.'));
  $('#totpOffGo')?.classList.toggle('hidden', !WAYS.totp);
  $('#totpOffRow')?.classList.add('hidden');
  set($('#totpOffWhy'), t(WAYS.totp && !WAYS.keys ? 'This is your only way back.  Turn it off and nobody, including us, can return this account to you.'
    : 'Turning the authenticator off takes one of your ways back away.'));
  if (WAYS.totp) $('#totpSetup')?.classList.add('hidden');
  const main = $('#waysDo');
  if (main) {
    main.classList.toggle('hidden', !!(WAYS.keys && WAYS.totp));
    main.textContent = t(WAYS.keys ? 'Turn the authenticator on' : 'Make a recovery key');
  }
  $('#totpOn')?.classList.toggle('hidden', !!(WAYS.totp || WAYS.keys));
  $('#keyNewRow')?.classList.toggle('hidden', !WAYS.keys);
  $('#pwOldRow')?.classList.toggle('hidden', !hasPassword());
  const another = $('#keyNew');
  if (another) another.textContent = t('Make another key');
}

export function drawKeyRows(rows) {
  const box = $('#waysKeys');
  if (!box) return;
  box.innerHTML = '';
  const live = (Array.isArray(rows) ? rows : []).filter((r) => r && !r.revoked);
  if (!live.length) {
    const row = node('div', 'wayrow');
    row.appendChild(node('span', 'waymark', '+'));
    const text = node('div');
    text.appendChild(node('b', '', t('Recovery key')));
    text.appendChild(node('div', 'dim', t('Something you keep yourself. It works with no phone and no connection.')));
    row.appendChild(text);
    box.appendChild(row);
    return;
  }
  const onlyWay = live.length === 1 && !WAYS.totp;
  for (const k of live) {
    const row = node('div', 'wayrow');
    row.appendChild(node('span', 'waymark on', '✓'));
    const text = node('div');
    text.appendChild(node('b', '', t('Recovery key')));
    text.appendChild(node('div', 'dim', t('Made on') + ' ' + sayDate(Number(k.created) || 0)));
    row.appendChild(text);
    const del = node('button', '', t('Delete'));
    del.type = 'button';
    row.appendChild(del);
    box.appendChild(row);
    const guard = node('div', 'guard hidden');
    const p = node('p');
    p.appendChild(node('b', '', t(onlyWay ? 'This is your only way back.' : 'Deleting a key cannot be undone.')));
    p.appendChild(document.createTextNode(' ' + t(onlyWay ? 'Delete it and nobody, including us, can return this account to you.' : 'The key itself stops working the moment you do.')));
    guard.appendChild(p);
    const pw = hasPassword() ? passwordField() : null;
    if (pw) guard.appendChild(pw.label);
    const yes = node('button', 'primary danger', t('Yes, delete it'));
    const no = node('button', '', t('Keep the key'));
    yes.type = no.type = 'button';
    guard.appendChild(yes);
    guard.appendChild(no);
    const line = node('div', 'actsaid');
    guard.appendChild(line);
    box.appendChild(guard);
    del.addEventListener('click', () => { guard.classList.remove('hidden'); pw?.input.focus(); });
    no.addEventListener('click', () => { guard.classList.add('hidden'); if (pw) pw.input.value = ''; });
    yes.addEventListener('click', async () => {
      yes.disabled = true;
      try {
        const answer = await deps.acctCall({ do: 'key-drop', id: Number(k.id), password: pw ? pw.input.value : '' });
        paintWays(answer && answer.ways);
        drawKeyRows((answer && answer.keys) || []);
        set($('#waysSaid'), t('Key deleted.'), 'good');
      } catch (e) {
        log.failed('account', 'a key could not be deleted', e);
        sayRefused(line, e);
        yes.disabled = false;
      }
    });
  }
}

export async function drawWays() {
  try {
    const answer = await deps.acctCall({ do: 'ways' });
    paintWays(answer && answer.ways);
    drawKeyRows((answer && answer.keys) || []);
  } catch (e) {
    log.failed('account', 'the ways back could not be asked', e);
    set($('#waysWhy'), t('Could not reach the account server, so this is not up to date.'), 'soft');
  }
}

export function dropWhatWasShown() {
  const fresh = $('#waysNew');
  if (fresh) { fresh.innerHTML = ''; fresh.classList.add('hidden'); }
  const setup = $('#totpSetup');
  if (setup) setup.innerHTML = '';
  for (const id of ['#pwOld', '#pwNew', '#totpPass']) { const f = $(id); if (f) f.value = ''; }
  $('#totpOffRow')?.classList.add('hidden');
  set($('#waysSaid'), '');
}

// ---- making a key ------------------------------------------------------------------------------

function saveInBrowser(name, address) {
  const a = document.createElement('a');
  a.href = address;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
}

export function keySaveInBrowser(username, key) {
  const name = String(username || '').trim() || 'account';
  const safe = name.replace(/[^A-Za-z0-9_.-]/g, '') || 'account';
  const file = 'Pelorin recovery - ' + safe + '.txt';
  const lines = [t('Pelorin recovery key'), '', t('Username') + ': ' + name, t('Recovery key') + ': ' + key, '',
    t('With your username and this key you can get back into your account whenever you forget your password. Keep this file where only you can reach it.'), ''];
  saveInBrowser(file, 'data:text/plain;charset=utf-8,' + encodeURIComponent('\ufeff' + lines.join('\r\n')));
  return file;
}

function showKey(answer) {
  const box = $('#waysNew');
  box.innerHTML = '';
  box.classList.remove('hidden');
  const key = String(answer.whole || answer.grouped || '');
  box.appendChild(node('div', 'newkey', key));
  box.appendChild(node('p', 'warn', t('Your username and this key are shown together once and never again. Write both down, or photograph the square below. With them you can get back in whenever you forget your password.')));
  const square = plainQr(answer.qr);
  if (square) { const q = node('div', 'qrbox'); q.innerHTML = square; box.appendChild(q); }
  const save = node('button', 'primary', t('Save it to a file'));
  const copy = node('button', '', t('Copy it'));
  save.type = copy.type = 'button';
  const line = node('div', 'actsaid');
  const buttons = node('div', 'waysgo');
  buttons.appendChild(save);
  buttons.appendChild(copy);
  box.appendChild(buttons);
  box.appendChild(line);
  copy.addEventListener('click', () => {
    navigator.clipboard.writeText(key).then(() => { copy.textContent = t('Copied'); },
      (err) => log.noted('account', 'the clipboard refused the key', err));
  });
  save.addEventListener('click', async () => {
    const username = deps.accountName(S.account);
    if (WEB) {
      const file = keySaveInBrowser(username, key);
      save.textContent = t('Saved');
      set(line, tf('Saved as {name}, with your other downloads.', { name: file }), 'good');
      return;
    }
    save.disabled = true;
    try {
      const words = Object.fromEntries(KEY_SHEET.map((w) => [w, t(w)]));
      const r = await deps.acctCall({ do: 'key-save', username: username || '', key, qr: square, words });
      save.textContent = t('Saved');
      setHtml(line, escapeHtml(t('Saved to')) + ' <b class="keypath">' + escapeHtml(String(r.where || '')) + '</b>', 'good');
    } catch (e) {
      log.failed('account', 'the key sheet could not be saved', e);
      sayRefused(line, e);
      save.disabled = false;
    }
  });
}

async function makeKey(password, button) {
  const keyNew = $('#keyNew');
  keyNew.disabled = true;
  if (button) button.disabled = true;
  const who = deps.accountKey(S.account);
  try {
    const answer = await deps.acctCall({ do: 'key-new', label: t('Recovery key'), password });
    if (deps.accountKey(S.account) !== who) return;  // never shown to another account's window
    showKey(answer || {});
    await drawWays();
  } catch (e) {
    log.failed('account', 'a recovery key could not be made', e);
    sayRefused($('#waysSaid'), e);
    if (button) button.disabled = false;
  } finally {
    keyNew.disabled = false;
  }
}

function askKeyPassword() {
  if (!hasPassword()) { makeKey(''); return; }
  const box = $('#waysNew');
  box.innerHTML = '';
  box.classList.remove('hidden');
  box.appendChild(node('p', '', t('A new key is a way into your account, so it takes your password.')));
  const pw = passwordField();
  box.appendChild(pw.label);
  const go = node('button', 'primary', t('Make the key'));
  go.type = 'button';
  box.appendChild(go);
  go.addEventListener('click', () => makeKey(pw.input.value, go));
  pw.input.addEventListener('keydown', (e) => { if (e.key === 'Enter' && !go.disabled) { e.preventDefault(); go.click(); } });
  pw.input.focus();
}

// ---- the authenticator -------------------------------------------------------------------------

async function startAuthenticator() {
  const on = $('#totpOn');
  on.disabled = true;
  set($('#waysSaid'), '');
  const who = deps.accountKey(S.account);
  let answer;
  try {
    answer = await deps.acctCall({ do: 'totp-start' });
  } catch (e) {
    log.failed('account', 'the authenticator could not be started', e);
    sayRefused($('#waysSaid'), e);
    on.disabled = false;
    return;
  }
  on.disabled = false;
  if (deps.accountKey(S.account) !== who) return;
  const secret = String((answer && answer.secret) || '');
  const box = $('#totpSetup');
  box.innerHTML = '';
  box.classList.remove('hidden');
  box.appendChild(node('p', '', t('Scan this with Google Authenticator, then type the code it shows.')));
  const square = plainQr(answer && answer.qr);
  if (square) { const q = node('div', 'qrbox'); q.innerHTML = square; box.appendChild(q); }
  box.appendChild(node('p', 'dim', t('Or, if the camera will not read it, type this in by hand:')));
  box.appendChild(node('div', 'newkey', secret));
  const codeRow = node('label', 'acctrow');
  codeRow.appendChild(node('span', '', t('Code from your authenticator')));
  const code = node('input');
  code.inputMode = 'numeric';
  code.placeholder = '123456';
  code.id = 'totpCode';
  codeRow.appendChild(code);
  box.appendChild(codeRow);
  const pw = hasPassword() ? passwordField() : null;
  if (pw) box.appendChild(pw.label);
  const confirm = node('button', 'primary', t('Confirm it'));
  confirm.type = 'button';
  confirm.id = 'totpConfirm';
  box.appendChild(confirm);
  on.classList.add('hidden');
  $('#waysDo')?.classList.add('hidden');
  confirm.addEventListener('click', async () => {
    confirm.disabled = true;
    try {
      const r = await deps.acctCall({ do: 'totp-confirm', secret, code: code.value, password: pw ? pw.input.value : '' });
      paintWays(r && r.ways);
      set($('#waysSaid'), t('Your authenticator is on.'), 'good');
      box.innerHTML = '';
      drawWays();
    } catch (e) {
      log.failed('account', 'the authenticator could not be confirmed', e);
      sayRefused($('#waysSaid'), e);
      confirm.disabled = false;
    }
  });
  code.focus();
}

// ---- wiring ------------------------------------------------------------------------------------

export function wireWays() {
  $('#keyNew')?.addEventListener('click', () => askKeyPassword());
  $('#waysDo')?.addEventListener('click', () => (WAYS.keys ? $('#totpOn') : $('#keyNew'))?.click());
  $('#totpOn')?.addEventListener('click', () => startAuthenticator());
  $('#totpOffGo')?.addEventListener('click', () => {
    $('#totpOffRow')?.classList.remove('hidden');
    $('#totpPassRow')?.classList.toggle('hidden', !hasPassword());
    if (hasPassword()) $('#totpPass')?.focus();
  });
  $('#totpKeep')?.addEventListener('click', () => { $('#totpOffRow')?.classList.add('hidden'); $('#totpPass').value = ''; });
  $('#totpOff')?.addEventListener('click', async () => {
    const b = $('#totpOff');
    b.disabled = true;
    const field = $('#totpPass');
    const password = field.value;
    field.value = '';
    try {
      const r = await deps.acctCall({ do: 'totp-drop', password });
      paintWays(r && r.ways);
      set($('#waysSaid'), t('Your authenticator is off.'), 'good');
      drawWays();
    } catch (e) {
      log.failed('account', 'the authenticator could not be turned off', e);
      sayRefused($('#waysSaid'), e);
    } finally {
      b.disabled = false;
    }
  });
  $('#pwGo')?.addEventListener('click', () => {
    accountAction($('#pwGo'), { do: 'password', old: $('#pwOld').value, password: $('#pwNew').value }, (answer, line) => {
      $('#pwOld').value = '';
      $('#pwNew').value = '';
      set(line, t('Password changed.'), 'good');
      toast('Password changed.');
    });
  });
  $('#outAll')?.addEventListener('click', () => {
    accountAction($('#outAll'), { do: 'out-all' }, (answer, line) => set(line, t('Signed out on every machine.'), 'good'));
  });
}
