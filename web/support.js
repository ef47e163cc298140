// The support window: where support is on Telegram (the sales server's word, else the name this
// build knows), a square to scan with a phone, and opening the chat on this computer.
import { $, $$, toast, retranslate } from './dom.js';
import { t } from './i18n.js';
import { plainQr } from './fmt.js';
import { WEB } from './webmode.js';
import { acctCall } from './account.js';
import * as log from './log.js';

// The build's one support name (the server's SUPPORT_TELEGRAM).
export const BUILT_IN = 'PelorinSupport';
const link = (name) => 'https://t.me/' + name;
const placeholder = () => ({ telegram: BUILT_IN, url: link(BUILT_IN), qr: '' });
const COULD_NOT = 'Could not open it. Copy the address and open it yourself.';

let last = null;
export function _resetForTests() { last = null; }
export function _last() { return last; }

export function draw(got, pending = false) {
  if (!pending) last = got;
  const handle = $('#supHandle');
  if (handle) { handle.textContent = '@' + got.telegram; handle.title = got.url || ''; }
  const square = plainQr(got.qr);
  const box = $('#supQr');
  if (box) {
    if (square) box.innerHTML = square;
    else box.textContent = pending ? '…' : '';
    box.classList.toggle('empty', !square);
  }
  $('#supPhoneHint')?.classList.toggle('hidden', !(square || pending));
  const here = $('#supHere');
  if (here) {
    here.textContent = WEB ? '' : pending ? '…'
      : t(got.telegram_app ? 'Telegram is on this computer; the button opens it.' : 'No Telegram on this computer; the button opens the page in your browser.');
  }
  $('#supNoPic')?.classList.toggle('hidden', pending || got.reached === true || !!square);
}

export async function openSupport() {
  $('#support')?.classList.remove('hidden');
  retranslate($('#support'));
  if (last) draw(last);
  else draw(placeholder(), true);
  try {
    const got = await acctCall({ do: 'support' });
    if (got && got.telegram) { draw(got); return; }
  } catch (err) {
    log.failed('support', 'the support contact could not be asked', err);
  }
  if (!last) draw({ ...placeholder(), reached: false, telegram_app: false });
}

function close() { $('#support')?.classList.add('hidden'); }

function webPage() {
  const plain = /^https:\/\/t\.me\/[A-Za-z0-9_]+\/?$/;
  if (last && plain.test(String(last.url || ''))) return last.url;
  const name = String((last && last.telegram) || '').replace(/^@/, '');
  return link(/^[A-Za-z0-9_]{3,64}$/.test(name) ? name : BUILT_IN);
}

function copyAddress() {
  const url = (last && last.url) || link(BUILT_IN);
  const clip = globalThis.navigator?.clipboard;
  if (!clip) { toast(url); return; }
  clip.writeText(url).then(() => toast('Copied'), (err) => { log.noted('support', 'the clipboard refused the address', err); toast(url); });
}

export function wireSupport() {
  $('#supOpen')?.addEventListener('click', async () => {
    if (WEB) { globalThis.open?.(webPage(), '_blank', 'noopener'); return; }
    const b = $('#supOpen');
    b.disabled = true;
    try {
      const r = await acctCall({ do: 'support-open' });
      if (r && r.ok) toast(r.how === 'telegram' ? 'Telegram is opening.' : 'Opening in your browser.');
      else toast(COULD_NOT, 0, 'refuse');
    } catch (err) {
      log.failed('support', 'the support chat did not open', err);
      toast(COULD_NOT, 0, 'refuse');
    } finally {
      b.disabled = false;
    }
  });
  $('#supCopy')?.addEventListener('click', copyAddress);
  $('#supHandle')?.addEventListener('click', copyAddress);
  for (const el of $$('[data-support]')) el.addEventListener('click', () => { openSupport(); });
  globalThis.document?.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || $('#support')?.classList.contains('hidden')) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    close();
  }, true);
}
