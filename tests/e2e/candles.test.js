// Page against store, candle for candle: the server's candles of a timeframe in a chart clock
// equal the page's own roll-up of the minutes, for every clock the page writes.
import test from 'node:test';
import assert from 'node:assert/strict';
import { start } from './program.mjs';
import { seed, WINDOWS, INSTRUMENTS } from './seed.mjs';
import * as R from '../../web/replay.js';
import { api } from '../../web/data.js';

const TFS = ['H4', 'H2', 'M45', 'M7', 'H5', 'D1', 'W1'];
const CUTS = ['', '120:eu', '120:us', '0:eu', '210:ir', '600:au', '-360:usc', '240'];

const prog = await start({ seed });
test.after(() => prog.stop && prog.stop());

// The page's own client, pointed at the program with the run's key (the page's inline script does
// this in the browser).
function useProgram() {
  const real = globalThis.fetch;
  globalThis.fetch = (url, init = {}) => real(prog.base + url, { ...init, headers: { ...(init.headers || {}), 'X-Pelorin-Key': prog.key } });
  return () => { globalThis.fetch = real; };
}

test('the server cuts candles where the page does', { skip: prog.skip }, async (t) => {
  const undo = useProgram();
  try {
    let compared = 0;
    for (const inst of INSTRUMENTS) {
      for (const [a, b] of WINDOWS) {
        R.setCut('');
        const m1 = await api.bars(inst.symbol, 'M1', { from: a, to: b, limit: 200000 });
        assert.ok(m1.n > 0 && m1.n < 200000, `${inst.symbol} minutes in the window`);
        for (const cut of CUTS) {
          R.setCut(cut);
          R.setWeekStart(false);
          for (const tf of TFS) {
            const mine = R.aggregate(m1, tf);
            if (mine.length < 3) continue;
            const inner = mine.slice(1, -1); // the window's edges may cut the first and last candle
            const from = inner[0].t, to = inner[inner.length - 1].t + 1;
            const theirs = await api.bars(inst.symbol, tf, { from, to, limit: 200000 });
            // Spread is left out: the store's is the rounded mean over the candles of the file it
            // rolls from, the page's the spread of the candle's first minute.
            const rows = [];
            for (let i = 0; i < theirs.n; i++) rows.push({ t: theirs.t[i], o: theirs.o[i], h: theirs.h[i], l: theirs.l[i], c: theirs.c[i], v: theirs.v[i] });
            const want = inner.map(({ sp, ...c }) => c);
            assert.deepEqual(rows, want, `${inst.symbol} ${tf} in "${cut}" from ${new Date(from * 1000).toISOString()}`);
            compared += inner.length;
          }
        }
      }
    }
    assert.ok(compared > 1000, `compared ${compared} candles`);
    t.diagnostic(`compared ${compared} candles`);
  } finally {
    R.setCut('');
    undo();
  }
});
