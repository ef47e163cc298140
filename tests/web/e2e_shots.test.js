// The browser suites' screenshots go to the suite's own folder (PELORIN_SHOTS) and fail aloud: a
// shot written to a fixed folder of a test's own, or one whose failure is swallowed, hides a page
// that never drew and litters the machine.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const E2E = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'e2e');

// Each `.screenshot(` call of SRC with its argument text and what follows the call.
function shots(src) {
  const out = [];
  for (const m of src.matchAll(/\.screenshot\s*\(/g)) {
    let depth = 1, i = m.index + m[0].length;
    for (; i < src.length && depth; i++) { if (src[i] === '(') depth++; else if (src[i] === ')') depth--; }
    out.push({ at: src.slice(0, m.index).split('\n').length, args: src.slice(m.index + m[0].length, i - 1), after: src.slice(i, i + 40) });
  }
  return out;
}

function faults(src) {
  const found = [];
  for (const s of shots(src)) {
    if (/path\s*:\s*[`'"]\/tmp\//.test(s.args)) found.push(`${s.at}: written to a fixed folder`);
    if (/^\s*\.catch\s*\(/.test(s.after)) found.push(`${s.at}: its failure is swallowed`);
  }
  return found;
}

test('the finder sees a fixed folder and a swallowed failure, and passes the suite folder', () => {
  const cases = [
    { src: "await page.screenshot({ path: `/tmp/pageB/x-${lang}.png` }).catch(() => {});", n: 2 },
    { src: "await page.screenshot({ path: '/tmp/x.png' });", n: 1 },
    { src: "await page.locator('#a').screenshot({ path: join(SHOTS, 'a.png') }).catch(() => {});", n: 1 },
    { src: "if (SHOTS) await page.screenshot({ path: join(SHOTS, `a-${f(1)}.png`) });", n: 0 },
  ];
  for (const c of cases) assert.equal(faults(c.src).length, c.n, c.src);
});

test('every screenshot of the browser suites goes to the suite folder and fails aloud', () => {
  const found = [];
  for (const name of fs.readdirSync(E2E).filter((f) => /\.(m?js)$/.test(f)).sort()) {
    for (const f of faults(fs.readFileSync(path.join(E2E, name), 'utf8'))) found.push(`${name}:${f}`);
  }
  assert.deepEqual(found, []);
});
