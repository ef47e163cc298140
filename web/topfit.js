// Keeps the top bar (#topbar) on one line: when it runs out of width it sheds detail step by step,
// each step a class on the bar that takes away more than the one before (styles in shell.css).
// The replay's date goes only after the buttons' words: a trader reads the moment before the labels.
const STEPS = ['fitgap', 'fitword', 'fitdate', 'fitclock', 'fitchip', 'fitmore'];
const SETTLE_MS = 50;

let bar = null;
let timer = 0;
let resizeWatch = null;
let contentWatch = null;
// The bar's box as the last fit left it: a resize report of that same box is the echo of our own
// watching, not a change (a resize observer reports once more on every new observation).
let seen = '';

function box() { return `${bar.clientWidth}x${bar.clientHeight}`; }

function fits() { return bar.scrollWidth <= bar.clientWidth + 1 && bar.scrollHeight <= bar.clientHeight + 1; }

export function fit() {
  if (!bar) return -1;
  bar.classList.remove(...STEPS);
  let given = 0;
  if (!fits()) {
    given = STEPS.length;
    for (let i = 0; i < STEPS.length; i++) {
      bar.classList.add(STEPS[i]);
      if (fits()) { given = i + 1; break; }
    }
  }
  seen = box();
  return given;
}

function later() {
  clearTimeout(timer);
  timer = setTimeout(() => {
    timer = 0;
    // The fit's own class changes must not schedule another fit.
    contentWatch.disconnect();
    try { fit(); } finally { contentWatch.observe(bar, { childList: true, subtree: true, characterData: true }); }
  }, SETTLE_MS);
}

export function attach() {
  const doc = globalThis.document;
  if (bar || !doc) return undefined;
  const el = doc.getElementById('topbar');
  if (!el) return undefined;
  bar = el;
  fit();
  resizeWatch = new ResizeObserver(() => { if (box() !== seen) later(); });
  contentWatch = new MutationObserver(later);
  resizeWatch.observe(bar);
  contentWatch.observe(bar, { childList: true, subtree: true, characterData: true });
  return fit;
}

// No fit is waiting: the bar's box is the one the last fit left.
export function settled() { return !bar || (!timer && box() === seen); }

export function showing() {
  if (!bar) return null;
  return { given: STEPS.filter((s) => bar.classList.contains(s)), fits: fits(), client: bar.clientWidth, scroll: bar.scrollWidth };
}
