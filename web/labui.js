// The strategy lab and the prop challenge. The lab's button answers that the feature is not in this
// version; the prop challenge window is loaded on first use.
import { S, chart } from './state.js';
import { $, toast } from './dom.js';
import { api } from './data.js';
import { answerNotYet, aloud } from './windows.js';
import * as repaint from './repaint.js';
import * as sessions from './sessions.js';
import { putSessionBack } from './sessions_apply.js';
import { sessionHeldAside } from './challengeui.js';
import * as proprun from './proprun.js';

answerNotYet('btnLab');

// ---- the prop challenge ----

let propLoading = null;

// The prop challenge panel, loaded and attached once; the replay, the market switch and the saved
// runs then reach it through proprun.
export function loadProp() {
  if (!propLoading) {
    propLoading = import('./propui.js').then((propui) => {
      propui.attach(S, {
        toast,
        render: () => { chart.draw(); repaint.panel(); },
        keepSession: () => sessions.keepSession(),
        putSessionBack: (kept) => putSessionBack(kept),
        autosave: () => sessions.autosave(),
        savedTrades: async () => { const j = await api.journal(); return Array.isArray(j && j.trades) ? j.trades : []; },
        heldAside: () => sessionHeldAside(),
      });
      return propui;
    }, (err) => { propLoading = null; throw err; });
  }
  return propLoading;
}
proprun.setLoader(loadProp);

$('#btnProp')?.addEventListener('click', () => {
  loadProp().then((propui) => propui.open()).catch(aloud('prop', 'the prop challenge window did not load'));
});
