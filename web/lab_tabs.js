// The laboratory's tabs: which context each one reads, and what showing one draws.
import { $, $$ } from './dom.js';
import * as log from './log.js';
import { drawFolders } from './settingsui.js';
import { L, shared } from './lab_base.js';
import { refreshSessions } from './lab_against.js';

export const CTX_USED = { run: 'all', opt: 'all', wf: 'all', dna: 'all', form: 'all', build: 'all', teach: 'all', vs: 'tf', expert: 'none', mt5: 'none' };
const RULE_TABS = new Set(['run', 'opt', 'wf', 'dna', 'vs']);

export function showTab(tab) {
  L.tab = tab;
  for (const c of $$('#labBody [data-tab]')) c.classList.toggle('on', c.dataset.tab === tab);
  for (const p of $$('#labBody [data-pane]')) p.classList.toggle('hidden', p.dataset.pane !== tab);
  const used = CTX_USED[tab] || 'all';
  for (const f of $$('#labBody [data-ctx]')) f.classList.toggle('hidden', used === 'none' || (used === 'tf' && f.dataset.ctx !== 'tf'));
  $('#labRule')?.classList.toggle('hidden', !RULE_TABS.has(tab));
  if (tab === 'vs') refreshSessions();
  if (tab === 'mt5') drawFolders($('#lab')).catch((err) => log.failed('lab', 'the folder cards were not drawn', err));
  if (shared && typeof shared.tabShown === 'function') shared.tabShown(tab);
}
