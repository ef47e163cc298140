// The page in Chromium, in Persian: `apply` over the whole page's markup (the document as the page
// has built it in English once started, its hidden windows included) against a plain walk of the
// same nodes that looks each text up and writes nothing, in the same run. The first pass over fresh
// English markup and a second pass over markup already in Persian (what retranslating a window
// does) are timed apart. Both must give the same Persian before a ratio is printed.
// Run: node bench/i18n_apply.mjs (PELORIN_BIN may point at the built program)
import { chromium } from 'playwright-core';
import { start, CHROMIUM, LAUNCH_ARGS } from '../tests/e2e/program.mjs';
import { seed } from '../tests/e2e/seed.mjs';
import { openChartPage } from '../tests/e2e/open_page.mjs';

const RUNS = 21;
const SLOW = 40;  // the page's slow mark, in milliseconds

const prog = await start({ seed, config: { language: 'en' } });
if (prog.skip) { console.log(`skipped: ${prog.skip}`); process.exit(0); }
const browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS });

// The whole page's markup in English: the document as it stands once started.
const en = await openChartPage(prog, browser, { lang: 'en' });
const markup = await en.page.evaluate(() => {
  const body = document.body.cloneNode(true);
  body.querySelectorAll('script').forEach((s) => s.remove());
  return body.innerHTML;
});
await en.ctx.close();

const fa = await openChartPage(prog, browser, { lang: 'fa' });
const r = await fa.page.evaluate(async ({ markup, runs }) => {
  const i18n = await import('/i18n.js');
  const collapse = (s) => String(s).replace(/\s+/g, ' ').trim();
  const holder = document.createElement('div');
  holder.style.display = 'none';
  document.body.appendChild(holder);
  const fresh = () => { const box = document.createElement('div'); box.innerHTML = markup; holder.replaceChildren(box); return box; };
  // The same nodes apply visits, walked plainly: each text looked up, nothing written.
  const walk = (box) => {
    const out = [];
    for (const el of box.querySelectorAll('[data-whole]')) out.push(i18n.lookup(collapse(el.innerHTML)) ?? el.innerHTML);
    const w = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
    for (let n = w.nextNode(); n; n = w.nextNode()) {
      const p = n.parentElement;
      if (!p || p.closest('script,style,[data-raw],[data-whole]') || !n.nodeValue.trim()) continue;
      const v = i18n.lookup(collapse(n.nodeValue));
      out.push(v === undefined ? n.nodeValue : n.nodeValue.replace(/^(\s*)[\s\S]*?(\s*)$/, (m, a, b) => a + v + b));
    }
    for (const a of ['title', 'placeholder', 'aria-label']) {
      for (const el of box.querySelectorAll(`[${a}]`)) out.push(i18n.t(el.getAttribute(a)));
    }
    return out;
  };
  // What the markup reads after apply, in the walk's order.
  const read = (box) => {
    const out = [];
    for (const el of box.querySelectorAll('[data-whole]')) out.push(el.innerHTML);
    const w = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
    for (let n = w.nextNode(); n; n = w.nextNode()) {
      const p = n.parentElement;
      if (!p || p.closest('script,style,[data-raw],[data-whole]') || !n.nodeValue.trim()) continue;
      out.push(n.nodeValue);
    }
    for (const a of ['title', 'placeholder', 'aria-label']) for (const el of box.querySelectorAll(`[${a}]`)) out.push(el.getAttribute(a));
    return out;
  };
  const med = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const first = [], again = [], plain = [];
  let want = null, got = null, nodes = 0, translated = 0;
  for (let i = 0; i < runs; i++) {
    let box = fresh();
    let t0 = performance.now(); want = walk(box); plain.push(performance.now() - t0);
    t0 = performance.now(); i18n.apply(box); first.push(performance.now() - t0);
    got = read(box);
    t0 = performance.now(); i18n.apply(box); again.push(performance.now() - t0);
  }
  const box = fresh();
  nodes = box.getElementsByTagName('*').length;
  translated = want.filter((v, i) => v !== undefined).length;
  const same = want.length === got.length && want.every((v, i) => v === got[i]);
  const differ = want.map((v, i) => [v, got[i]]).filter(([a, b]) => a !== b).slice(0, 3);
  holder.remove();
  return { first: med(first), again: med(again), plain: med(plain), nodes, texts: want.length, translated, same, differ, chars: markup.length };
}, { markup, runs: RUNS });
await fa.ctx.close();
await browser.close();
await prog.stop();

console.log(`the page's markup: ${(r.chars / 1024).toFixed(0)} KiB, ${r.nodes} elements, ${r.texts} texts and attributes looked up`);
if (!r.same) {
  console.log(`apply and the plain walk disagree, no ratio: ${JSON.stringify(r.differ)}`);
  process.exit(1);
}
const line = (name, ms) => `${name}: median ${ms.toFixed(2)} ms over ${RUNS} runs; plain walk ${r.plain.toFixed(2)} ms; ratio ${(ms / Math.max(r.plain, 0.01)).toFixed(2)}x (goal 3x) ${ms / Math.max(r.plain, 0.01) <= 3 ? 'met' : 'MISSED'}; ${ms < SLOW ? 'under' : 'OVER'} the ${SLOW} ms slow mark`;
console.log(line('apply, fresh English markup to Persian', r.first));
console.log(line('apply again over markup already in Persian', r.again));
