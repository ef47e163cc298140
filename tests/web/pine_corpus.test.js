import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bothWays, generated } from './pine_corpus.mjs';

// The saved-script corpus's own generated scripts (counters that read their bar before, loops that
// add into a name, kept names, functions), each drawn the default way and walked bar by bar.
test('the corpus draws its generated scripts the same both ways', async () => {
  const parted = await bothWays(generated(160));
  assert.deepEqual(parted.map((p) => ({ source: p.source, apart: p.apart.slice(0, 2) })), []);
});
