// The update question and reloading safely; this version installs nothing itself.
import { api } from './data.js';
import { S } from './state.js';
import { toast } from './dom.js';
import * as log from './log.js';

let again = 0;

export async function askAboutUpdate(force, startup) {
  try {
    const answer = await api.update(force, startup);
    S.update = answer;
    const btn = globalThis.document?.querySelector('#btnUpdate');
    if (btn) btn.classList.toggle('hidden', !(answer && (answer.newer || answer.available)));
  } catch (err) {
    // Never throws: the question is asked again later.
    log.failed('update', 'the update question did not go through', err);
  }
  clearTimeout(again);
  again = setTimeout(() => askAboutUpdate(false, false), 30 * 60 * 1000);
}

export function showVersionEverywhere(v) {
  if (!v) return;
  const el = globalThis.document?.querySelector('#tbVer');
  if (el) el.textContent = v;
  if (globalThis.document) document.title = 'Pelorin ' + v;
}

// The account window's version row: this copy's version for now; the update check fills the rest.
export function showVersion() {
  const el = globalThis.document?.querySelector('#verState');
  if (el) el.textContent = S.version || '';
}

export async function safeReload() {
  try {
    await api.alive();
  } catch {
    toast('The background part of the program has stopped. Close it and open it again.', 9000, 'refuse');
    return false;
  }
  window.__cvReloading = true;
  location.reload();
  return true;
}

export const reloadPage = safeReload;
