// Keeps the top bar on one line by shedding detail step by step when it runs out of width.
const STEPS = ['fitgap', 'fitdate', 'fitword', 'fitclock', 'fitchip', 'fitmore'];
let bar = null;
let timer = 0;
let resizeWatch = null, contentWatch = null;

function fits() { return bar.scrollWidth <= bar.clientWidth + 1 && bar.scrollHeight <= bar.clientHeight + 1; }

export function fit() {
  if (!bar) return -1;
  bar.classList.remove(...STEPS);
  if (fits()) return 0;
  for (let i = 0; i < STEPS.length; i++) {
    bar.classList.add(STEPS[i]);
    if (fits()) return i + 1;
  }
  return STEPS.length;
}

function watch(on) {
  if (on) {
    resizeWatch.observe(bar);
    contentWatch.observe(bar, { childList: true, subtree: true, characterData: true });
  } else {
    resizeWatch.disconnect();
    contentWatch.disconnect();
  }
}

function later() {
  clearTimeout(timer);
  timer = setTimeout(() => { watch(false); try { fit(); } finally { watch(true); } }, 50);
}

export function attach() {
  const doc = globalThis.document;
  if (bar || !doc) return undefined;
  const el = doc.getElementById('topbar');
  if (!el) return undefined;
  bar = el;
  resizeWatch = new ResizeObserver(later);
  contentWatch = new MutationObserver(later);
  fit();
  watch(true);
  return fit;
}

export function showing() {
  if (!bar) return null;
  return { given: STEPS.filter((s) => bar.classList.contains(s)), fits: fits(), client: bar.clientWidth, scroll: bar.scrollWidth };
}
