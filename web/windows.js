// The window and notice services every part of the page shares: closing every window, the
// empty-chart notice, the maximise and minimise buttons with their chip bar, the one sentence for a
// feature this version does not have, and telling a failure to the page log and, when a person
// pressed something, to the notice line.
import { chart } from './state.js';
import { t, tf } from './i18n.js';
import { $, $$, toast, retranslate } from './dom.js';
export { NOT_YET, notYet, answerNotYet } from './dom.js';
import * as log from './log.js';
import { serverPhrase } from './account.js';
import { googleCloseDown } from './account_google.js';
import * as ask from './ask.js';
import * as repaint from './repaint.js';

const doc = globalThis.document;
const OPENERS = { journal: '#btnJournal', analysis: '#btnAnalysis', lab: '#btnLab', prop: '#btnProp' };

const DID_NOT_GO = 'That did not go through. Check your connection and try again — nothing here has changed.';

// ---- failures ----

// A failure nobody pressed for: it goes to the page log only. `what` says, in the log's words,
// what did not happen. Answers a handler for a promise's catch or a catch block.
export function quietly(area, what) {
  return (err) => { log.failed(area, what, err); };
}

// Something the browser refused that changes nothing for the person (a synthetic press has no
// pointer to capture): an information line in the page log.
export function noted(area, what) {
  return (err) => { log.noted(area, what, err); };
}

// A failure of something a person pressed: the page log, and the notice line says it did not go
// through (the server's own sentence when it gave one).
export function aloud(area, what) {
  return (err) => {
    log.failed(area, what, err);
    toast(err && err.answered ? serverPhrase(err) : t(DID_NOT_GO), 0, 'refuse');
  };
}

// ---- windows ----

// Closes every window at once. A Google sign-in still waiting is cancelled first, so a browser
// coming back afterwards finds nothing to finish; an open question counts as answered "no".
// How many times the windows were closed: a window that loads its module on first use opens only
// when none were closed while it loaded, so an Escape pressed meanwhile is not undone.
let closings = 0;
export const closedCount = () => closings;

export function closeModals() {
  closings++;
  googleCloseDown();
  for (const m of $$('.modal')) m.classList.add('hidden');
  if (ask.isUp()) ask.dismiss();
  $('#winbar')?.remove();
}

export function hideEmpty() { $('#noData')?.classList.add('hidden'); }

export function showEmpty(hint, { unreachable = false, title = '' } = {}) {
  const box = $('#noData');
  if (!box) return;
  chart.waiting = false;
  repaint.chart();
  retranslate(box);
  box.querySelector('.nd-title').textContent = title || t(unreachable ? 'Your history cannot be reached' : 'No history for this instrument yet');
  box.querySelector('.nd-hint').textContent = hint;
  // A market with history that did not open has nothing to download.
  $('#btnDownloadHere')?.classList.toggle('hidden', unreachable || !!title);
  box.classList.remove('hidden');
}

export function showUnreachable() {
  showEmpty(t('Your history is on a drive this computer cannot see right now. Plug it in, then close the program and open it again.'), { unreachable: true });
}

function winbar() {
  let bar = $('#winbar');
  if (!bar) {
    bar = doc.createElement('div');
    bar.id = 'winbar';
    doc.body.appendChild(bar);
  }
  return bar;
}

function minimise(modal) {
  const opener = OPENERS[modal.id] ? $(OPENERS[modal.id]) : null;
  const name = modal.querySelector('.sheet header b')?.textContent?.trim()
    || opener?.textContent?.trim() || opener?.getAttribute('data-tip') || opener?.getAttribute('title') || t('Window');
  modal.classList.add('hidden');
  const bar = winbar();
  if (bar.querySelector(`[data-win="${modal.id}"]`)) return;
  const chip = doc.createElement('button');
  chip.className = 'winchip';
  chip.dataset.win = modal.id;
  chip.title = tf('Restore {name}', { name });
  chip.innerHTML = '<i class="dot"></i><span></span><span aria-hidden="true">▴</span>';
  chip.querySelector('span').textContent = name;
  chip.addEventListener('click', () => {
    chip.remove();
    if (!bar.children.length) bar.remove();
    if (opener) opener.click(); else modal.classList.remove('hidden');
  });
  bar.appendChild(chip);
}

export function wireWindowButtons() {
  for (const b of $$('.modal .wmax')) {
    b.addEventListener('click', () => {
      const sheet = b.closest('.sheet');
      const on = sheet.classList.toggle('maxed');
      b.textContent = on ? '⤡' : '⤢';
      b.title = t(on ? 'Restore size' : 'Maximize');
    });
  }
  for (const b of $$('.modal .wmin')) b.addEventListener('click', () => minimise(b.closest('.modal')));
}
