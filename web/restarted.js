// A page from an earlier start of the program: the program refuses its request key, so every
// request fails the same way. Said once, on a bar with the offer to reload.
//
// A reload needs the new start's key, which only the window that start opened was given. Pages of
// the program's own origin hand it over on a channel of theirs (a sandboxed worker has no channel:
// lockdown.js takes it away): a page whose key works answers a page whose key was refused. Without
// an answer a reload would be refused too, so the page says where to carry on instead.
import { t } from './i18n.js';
import { toast } from './dom.js';
import { escapeHtml } from './fmt.js';
import * as log from './log.js';
import { KEY_REFUSED, keyWasRefused } from './data.js';
import { registerRestartedTexts } from './restarted_fa.js';

registerRestartedTexts();

export const NO_NEW_WINDOW = 'The window of Pelorin\'s new start is not open in this browser. Carry on in the window Pelorin opened, and close this page.';
const CHANNEL = 'pelorin.key';
// How long a press on Reload waits for an open page of the new start to hand its key over.
const HANDOVER_WAIT = 1500;

const doc = globalThis.document;
let channel = null;
let newer = '';
let waiting = null;
let bar = null;

function ownKey() { return String(globalThis.window?.__cvKey || ''); }

function heard(event) {
  const m = event && event.data;
  if (!m || typeof m !== 'object') return;
  if (m.ask === true) {
    // only a page whose key the program still takes has one worth handing over
    const mine = ownKey();
    if (mine && !keyWasRefused() && doc?.documentElement.hasAttribute('data-started')) channel.postMessage({ key: mine });
    return;
  }
  if (typeof m.key === 'string' && m.key && m.key !== ownKey() && keyWasRefused()) {
    newer = m.key;
    if (bar) bar.dataset.handed = '1';
    if (waiting) { const w = waiting; waiting = null; w(); }
  }
}

// A page that has just started with a key the program takes tells the pages of an earlier start.
export function announce() {
  const mine = ownKey();
  if (!channel || !mine || keyWasRefused()) return;
  try { channel.postMessage({ key: mine }); } catch (err) { log.failed('restarted', 'the new key could not be handed to the other pages', err); }
}

// Listens for the question of a page from an earlier start; a page without a key (a program that
// asks for none) has nothing to hand over.
export function listen() {
  if (channel || typeof globalThis.BroadcastChannel !== 'function' || !ownKey()) return;
  try {
    channel = new BroadcastChannel(CHANNEL);
    channel.addEventListener('message', heard);
  } catch (err) {
    log.failed('restarted', 'the channel to the program\'s other pages did not open', err);
  }
}

function askForKey() {
  if (!channel) return;
  try { channel.postMessage({ ask: true }); } catch (err) { log.failed('restarted', 'the other pages could not be asked for the new key', err); }
}

function handedOver() {
  if (newer) return Promise.resolve(true);
  askForKey();
  return new Promise((resolve) => {
    const timer = setTimeout(() => { waiting = null; resolve(false); }, HANDOVER_WAIT);
    waiting = () => { clearTimeout(timer); resolve(true); };
  });
}

export async function reload() {
  if (!(await handedOver())) { toast(t(NO_NEW_WINDOW), 12000, 'refuse'); return false; }
  try {
    globalThis.sessionStorage.setItem('cv.k', newer);
  } catch (err) {
    log.failed('restarted', 'the new key could not be kept for the reload', err);
    toast(t(NO_NEW_WINDOW), 12000, 'refuse');
    return false;
  }
  globalThis.window.__cvReloading = true;
  globalThis.location.reload();
  return true;
}

// The bar, once: data.js calls this the first time the program refuses the key.
export function sayRestarted() {
  log.warn('restarted', 'the program was started again since this page opened');
  listen();
  askForKey();
  if (!doc || bar) return bar;
  bar = doc.createElement('div');
  bar.id = 'keyRefused';
  bar.className = 'deploybar';
  if (newer) bar.dataset.handed = '1';
  bar.setAttribute('role', 'alert');
  bar.innerHTML = `<span>${escapeHtml(t(KEY_REFUSED))}</span><button type="button" class="primary" data-do="reload">${escapeHtml(t('Reload'))}</button>`;
  const button = bar.querySelector('[data-do="reload"]');
  button.addEventListener('click', () => {
    button.disabled = true;
    reload().catch((err) => {
      log.failed('restarted', 'the reload did not start', err);
      toast(t(NO_NEW_WINDOW), 12000, 'refuse');
    }).finally(() => { button.disabled = false; });
  });
  doc.body.appendChild(bar);
  return bar;
}
