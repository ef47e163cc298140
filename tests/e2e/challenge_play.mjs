// What both challenge end-to-end files do on the page: wait for the notice to say something, and
// step the replay until the challenge's result opens.
import assert from 'node:assert/strict';

export async function toastSays(page, pattern) {
  try {
    await page.waitForFunction((src) => new RegExp(src).test(document.getElementById('toast')?.textContent || ''), pattern.source, { timeout: 60000 });
  } catch (err) {
    throw new Error(`the notice never said ${pattern}; it says: ${await page.textContent('#toast')}`, { cause: err });
  }
}

export async function playToTheEnd(page) {
  for (let i = 0; i < 40; i++) {
    if (await page.isVisible('#chalResult')) return;
    await page.click('#btnStep');
    await page.waitForFunction(() => window.APP.clock.handsBusy() === 0, null, { timeout: 60000 });
  }
  assert.fail('the challenge never reached its end');
}
