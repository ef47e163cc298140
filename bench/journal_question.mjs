// The question the page asks before a market switch, "Open it" and a blind start (POST
// /api/journal {keys}: which of these closed trades does a saved run hold), past the journal's row
// bound: 420000 closed rows in 21 saved runs and 1000000 in 50, 20000 rows a run (about 5 MB,
// well within what one save may send), saved through the program. For the base program
// (BASE_BIN, by default /work/base/build/release/pelorin) and ours (PELORIN_BIN), each started over
// the same runs: the first question after the start, then the median of ROUNDS more, with the
// program's resident memory before the first and after the last and its peak (VmRSS, VmHWM)
// beside; what it holds before the first is mostly the rows its read-ahead kept. Both must give
// the same answer, checked against the keys the runs were made with, before a ratio is printed.
//   PELORIN_BIN=build/release/pelorin node bench/journal_question.mjs
import { cpSync, existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { start } from '../tests/e2e/program.mjs';

const ROUNDS = Number(process.env.QUESTION_ROUNDS) || 7;
const PER_RUN = 20000;
const BASE = process.env.BASE_BIN || '/work/base/build/release/pelorin';
const JOURNAL_MOST = 200000;
const median = (xs) => xs.slice().sort((a, b) => a - b)[xs.length >> 1];

// Run r's rows: closes one minute apart, the runs interleaved so the journal's cut falls inside
// every run; the key of each as the page makes it (sessions_names.closedKey).
function rowOf(r, i, runs) {
  const closeTime = 1600000000 + (i * runs + r) * 60;
  return {
    ticket: 1 + r * PER_RUN + i, symbol: 'EURUSD', side: i % 2 ? 1 : -1, lots: 0.1, open: 108000 + (i % 97),
    openTime: closeTime - 600, close: 108050, closeTime, profit: ((i * 7919) % 200 - 97) / 10, commission: 0.7,
    swap: 0, reason: 'manual', tag: ['Breakout', 'Pullback', ''][i % 3], run: 'bench' + r,
  };
}
const keyOf = (t) => [t.openTime, t.closeTime, t.open, t.lots, t.side, t.ticket, t.run].join('|');

async function call(prog, path, body) {
  const res = await fetch(prog.base + path, {
    method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  const text = await res.text();
  if (res.status !== 200) throw new Error(`${path} answered ${res.status}: ${text.slice(0, 200)}`);
  return text;
}

function memory(prog) {
  const status = readFileSync(`/proc/${prog.child.pid}/status`, 'utf8');
  const kb = (k) => Number((status.match(new RegExp(`^${k}:\\s+(\\d+)`, 'm')) || [])[1]) / 1024;
  return { rss: kb('VmRSS'), hwm: kb('VmHWM') };
}

async function timed(prog, keys) {
  const t0 = performance.now();
  const text = await call(prog, '/api/journal', { keys });
  return { ms: performance.now() - t0, text };
}

async function scenario(runs) {
  const total = runs * PER_RUN;
  // The asked keys: a trade held inside the journal's cut, one left out by it, and one no run
  // holds, from every run; what the answer must be follows from how the rows were made.
  const keys = [], want = [];
  const cutAt = total - JOURNAL_MOST;  // rows are made in close order: the first cutAt are left out
  for (let r = 0; r < runs; r++) {
    for (const i of [PER_RUN - 1, 7, 0]) {
      const t = rowOf(r, i, runs);
      keys.push(keyOf(t));
      want.push(i * runs + r >= cutAt);
    }
    keys.push(keyOf({ ...rowOf(r, 3, runs), ticket: 999999999 }));
    want.push(false);
  }
  // The runs, saved once through the base program, then laid in both sides' folders.
  const maker = await start({ bin: BASE });
  if (maker.skip) throw new Error(maker.skip);
  for (let r = 0; r < runs; r++) {
    const closed = Array.from({ length: PER_RUN }, (_, i) => rowOf(r, i, runs));
    await call(maker, '/api/sessions', { name: 'bench run ' + r, data: { symbol: 'EURUSD', now: 1900000000, account: { symbol: 'EURUSD', closed } } });
  }
  const sessions = join(maker.data, 'sessions');
  const sides = [{ name: 'base', bin: BASE }, { name: 'ours', bin: process.env.PELORIN_BIN }];
  try {
    for (const s of sides) {
      s.prog = await start({ bin: s.bin, seed: (data) => cpSync(sessions, join(data, 'sessions'), { recursive: true }) });
      if (s.prog.skip) throw new Error(`${s.name}: ${s.prog.skip}`);
    }
    await maker.stop();
    for (const s of sides) {
      s.before = memory(s.prog);
      const first = await timed(s.prog, keys);
      s.first = first.ms;
      s.answer = first.text;
      s.warm = [];
    }
    for (let k = 0; k < ROUNDS; k++) {
      for (const s of sides) {
        const q = await timed(s.prog, keys);
        s.warm.push(q.ms);
        if (q.text !== s.answer) s.answer = 'changed between questions';
      }
    }
    for (const s of sides) s.mem = memory(s.prog);
    const expected = JSON.stringify({ held: want }).replace(/,/g, ', ').replace(/:/g, ': ');
    const [before, after] = sides;
    const label = `${total} closed rows in ${runs} saved runs of ${PER_RUN}`;
    for (const s of sides) {
      if (s.answer !== expected) {
        console.log(`question, ${label}: MISS ${s.name} answered ${s.answer.slice(0, 120)}..., not what the runs hold`);
        return;
      }
    }
    const row = (what, b, a) => console.log(`question, ${label}, ${what}: base ${b.toFixed(1)} ms, ours ${a.toFixed(1)} ms, ratio ${(a / b).toFixed(3)}x`);
    row('the first after the start', before.first, after.first);
    row(`then, median of ${ROUNDS}`, median(before.warm), median(after.warm));
    const mem = (s) => `VmRSS ${s.before.rss.toFixed(0)} MB before the first, ${s.mem.rss.toFixed(0)} MB after, VmHWM ${s.mem.hwm.toFixed(0)} MB`;
    console.log(`question, ${label}, the program's memory after them: base ${mem(before)}; ours ${mem(after)}; ratio of peaks ${(after.mem.hwm / before.mem.hwm).toFixed(3)}x (goal under 200 MB)`);
    console.log(`question, ${label}: ours under 300 ms after the first: ${median(after.warm) < 300 ? 'yes' : 'MISS'}; the same ${keys.length} answers as the base and as the runs hold`);
  } finally {
    await maker.stop();
    for (const s of sides) if (s.prog && !s.prog.skip) await s.prog.stop();
  }
}

if (!process.env.PELORIN_BIN) {
  console.log('skipped: PELORIN_BIN is not set');
} else if (!existsSync(BASE)) {
  console.log(`skipped: no base program at ${BASE}`);
} else {
  await scenario(21);
  await scenario(50);
}
