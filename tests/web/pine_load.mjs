// Loads a converted module in node: its two absolute imports are pointed at the page's files.
import { pathToFileURL } from 'node:url';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const WEB = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'web');
export async function load(code) {
  const text = code
    .replace("'/indicators.js'", JSON.stringify(pathToFileURL(join(WEB, 'indicators.js')).href))
    .replace("'/pine-runtime.js'", JSON.stringify(pathToFileURL(join(WEB, 'pine-runtime.js')).href));
  return import('data:text/javascript;base64,' + Buffer.from(text).toString('base64'));
}

// Seeded bars in points around `base`, one minute apart from `t0`.
export function randomBars(n, seed = 7, base = 110000, t0 = 1704067200, step = 60) {
  let s = seed >>> 0;
  const rnd = () => ((s = (Math.imul(s, 1664525) + 1013904223) >>> 0) / 4294967296);
  const out = [];
  let p = base;
  for (let i = 0; i < n; i++) {
    const o = p;
    p = Math.max(1, p + Math.round((rnd() - 0.5) * base * 0.002));
    const h = Math.max(o, p) + Math.round(rnd() * base * 0.001), l = Math.min(o, p) - Math.round(rnd() * base * 0.001);
    out.push({ t: t0 + i * step, o, h, l, c: p, sp: 0, v: 1 + Math.round(rnd() * 100) });
  }
  return out;
}
