// The strategy laboratory: where a rule is built, converted or pasted, run over the history of the
// instrument on the chart, questioned by the experiments, compared with the person's own trading,
// and saved as a report. Loaded on first use by the lab button. Every long run yields between its
// steps through frame(), which is where the stop flag is read and the page repaints; the back-test
// walk itself stays synchronous. Texts that come from a script or a file are set as text or escaped.
import { $, $$, toast } from './dom.js';
import { t } from './i18n.js';
import * as log from './log.js';
import { keepTheStretch } from './sessions_window.js';
import { registerLabTexts } from './lab_fa.js';
import { L, share } from './lab_base.js';
import { choose, drawStrategies, drawParams, fillContext, findStrategies, warmChosen } from './lab_rule.js';
import { runIt, noise, dnaIt, saveResult } from './lab_runs.js';
import { optimiseIt, walkItForward } from './lab_grid.js';
import { againstIt } from './lab_against.js';
import { showTab } from './lab_tabs.js';
import { convertPine, addModule, wirePrompt, PINE_EXAMPLE } from './lab_pine.js';
import { wireForm } from './lab_form.js';
import { openPool, closePool } from './gridwalk.js';
import * as sandbox from './sandbox.js';

registerLabTexts();

export { STOPPED, frame } from './lab_base.js';
export { loadBars, crossRates } from './lab_rule.js';
export { fileNameFor, reportHtml } from './lab_runs.js';
export { gridTable } from './lab_grid.js';
export { MOST_AGAINST_SPAN, refreshSessions, againstOptions, tradesOfRun, spanOf } from './lab_against.js';
export { CTX_USED } from './lab_tabs.js';
export { PROMPT, moduleKey, promptFor, conversionNotes } from './lab_pine.js';
export { gridSize, narrowed } from './backtest.js';

let attached = false;

// ---- attaching and opening

export function attach(s) {
  if (attached) return;
  attached = true;
  share(s);
  for (const c of $$('#labBody [data-tab]')) c.addEventListener('click', () => showTab(c.dataset.tab));
  $('#labStop').addEventListener('click', () => { L.stop = true; });
  $('#labStrat').addEventListener('change', (ev) => choose(L.strategies.find((x) => x.key === ev.target.value) || null));
  $('#labRun').addEventListener('click', runIt);
  $('#labNoise').addEventListener('click', noise);
  $('#labOpt').addEventListener('click', optimiseIt);
  $('#labWf').addEventListener('click', walkItForward);
  $('#labDna').addEventListener('click', dnaIt);
  $('#labSave').addEventListener('click', () => { saveResult().catch((err) => log.failed('lab', 'the result could not be saved', err)); });
  $('#labVs').addEventListener('click', againstIt);
  $('#vsSaveHere').addEventListener('click', (ev) => keepTheStretch(ev.currentTarget).catch((err) => { log.failed('lab', 'the stretch was not kept', err); toast(t(err.message || String(err)), 0, 'refuse'); }));
  $('#pineAdd').addEventListener('click', () => convertPine());
  $('#jsAdd').addEventListener('click', addModule);
  $('#jsText').placeholder = PINE_EXAMPLE;
  const bal = $('#acBal');
  bal.value = L.balanceSet;
  wireForm();
  wirePrompt();
  showTab('run');
  // the workers a search walks and builds in are kept while the lab is open, and let go with it
  const box = $('#lab');
  if (box && typeof MutationObserver === 'function') {
    new MutationObserver(() => { if (box.classList.contains('hidden')) letGo(); }).observe(box, { attributes: true, attributeFilter: ['class'] });
  }
}

// Started once per opening of the lab, not per search: each start is a task of its own.
let warmed = false;
function warmUp() {
  warmed = true;
  sandbox.hold('lab', true);
  openPool().catch((err) => log.failed('lab', 'the grid workers did not start', err));
  warmChosen();
}
function letGo() {
  if (!warmed) return;
  warmed = false;
  closePool();
  sandbox.hold('lab', false);
}

export async function open() {
  $('#lab')?.classList.remove('hidden');
  fillContext();
  if (!L.found) await findStrategies();
  drawStrategies();
  drawParams();
  warmUp();
}

export function _stateForTests() { return L; }
