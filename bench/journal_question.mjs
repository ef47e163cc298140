// The question the page asks before a market switch, "Open it" and a blind start (POST
// /api/journal {keys}: which of these closed trades does a saved run hold), past the journal's row
// bound: 420000 closed rows in 21 saved runs and 1000000 in 50, 20000 rows a run (about 5 MB,
// well within what one save may send), saved through the program. For the program before (BASE_BIN)
// and ours (PELORIN_BIN, by default this checkout's build/release/pelorin), each asked alone,
// freshly started over the same runs with nothing else running: the first question DELAYS seconds
// after it first answers (what its read-ahead had time for), then the median of ROUNDS more, with
// its resident memory before the first and after the last and its peak (VmRSS, VmHWM); the two
// sides alternated which goes first at each delay. At 420000 rows also the press on "Every
// session" (GET /api/journal, the whole journal's text) 10 s after a fresh start, the first and the
// median of ROUNDS more. Both must give the same answers, checked against what the runs were made
// with, before a ratio is printed.
//   BASE_BIN=/path/to/the/program/before node bench/journal_question.mjs
import { cpSync, existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createHash } from 'node:crypto';
import { start } from '../tests/e2e/program.mjs';

const ROUNDS = Number(process.env.QUESTION_ROUNDS) || 7;
const DELAYS = (process.env.QUESTION_DELAYS || '0,1,10').split(',').map(Number);
const PRESS_DELAY = 10;
const PER_RUN = 20000;
const OURS = process.env.PELORIN_BIN || fileURLToPath(new URL('../build/release/pelorin', import.meta.url));
const BASE = process.env.BASE_BIN;
const JOURNAL_MOST = 200000;
const median = (xs) => xs.slice().sort((a, b) => a - b)[xs.length >> 1];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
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

async function timed(prog, path, body) {
  const t0 = performance.now();
  const text = await call(prog, path, body);
  return { ms: performance.now() - t0, text };
}

// One side freshly started over `sessions`, asked `ask` (a path and body) `delay` seconds after it
// first answers and ROUNDS times more; its answer is the first one's, or a mark that it changed.
async function alone(bin, sessions, delay, path, body, digest = (t) => t) {
  const prog = await start({ bin, seed: (data) => cpSync(sessions, join(data, 'sessions'), { recursive: true }) });
  if (prog.skip) throw new Error(`${bin}: ${prog.skip}`);
  try {
    await sleep(delay * 1000);
    const before = memory(prog);
    const first = await timed(prog, path, body);
    let answer = digest(first.text);
    const warm = [];
    for (let k = 0; k < ROUNDS; k++) {
      const q = await timed(prog, path, body);
      warm.push(q.ms);
      if (digest(q.text) !== answer) answer = 'changed between questions';
    }
    return { first: first.ms, warm: median(warm), answer, before, after: memory(prog) };
  } finally {
    await prog.stop();
  }
}

const mem = (s) => `VmRSS ${s.before.rss.toFixed(0)} MB before the first, ${s.after.rss.toFixed(0)} MB after, VmHWM ${s.after.hwm.toFixed(0)} MB`;
const ratio = (b, a) => `base ${b.toFixed(1)} ms, ours ${a.toFixed(1)} ms, ratio ${(a / b).toFixed(3)}x`;

// Both sides asked at one delay, the side going first alternated by `turn`; null when either
// answer fails `right` or the two differ.
async function bothAlone(label, turn, right, ...ask) {
  const sides = [{ name: 'base', bin: BASE }, { name: 'ours', bin: OURS }];
  const order = turn % 2 ? [sides[1], sides[0]] : sides;
  for (const s of order) s.got = await alone(s.bin, ...ask);
  for (const s of sides) {
    if (!right(s.got.answer)) {
      console.log(`${label}: MISS ${s.name} answered ${String(s.got.answer).slice(0, 120)}..., not what the runs hold`);
      return null;
    }
  }
  if (sides[0].got.answer !== sides[1].got.answer) {
    console.log(`${label}: MISS the two answered differently: ${sides[0].got.answer} and ${sides[1].got.answer}`);
    return null;
  }
  return sides.map((s) => s.got);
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
  // The runs, saved once through the program before, kept aside once it has ended, then laid in
  // each side's folder.
  const maker = await start({ bin: BASE });
  if (maker.skip) throw new Error(maker.skip);
  const sessions = mkdtempSync(join(tmpdir(), 'pelorin-bench-runs-'));
  try {
    for (let r = 0; r < runs; r++) {
      const closed = Array.from({ length: PER_RUN }, (_, i) => rowOf(r, i, runs));
      await call(maker, '/api/sessions', { name: 'bench run ' + r, data: { symbol: 'EURUSD', now: 1900000000, account: { symbol: 'EURUSD', closed } } });
    }
    cpSync(join(maker.data, 'sessions'), sessions, { recursive: true });
    await maker.stop();
    const label = `${total} closed rows in ${runs} saved runs of ${PER_RUN}`;
    const expected = JSON.stringify({ held: want }).replace(/,/g, ', ').replace(/:/g, ': ');
    const under = [];
    for (const [turn, delay] of DELAYS.entries()) {
      const got = await bothAlone(`question, ${label}, ${delay} s after the start`, turn, (a) => a === expected, sessions, delay, '/api/journal', { keys });
      if (!got) continue;
      const [before, after] = got;
      console.log(`question, ${label}, asked ${delay} s after the program first answers, the first: ${ratio(before.first, after.first)}`);
      console.log(`question, ${label}, asked ${delay} s after, then the median of ${ROUNDS}: ${ratio(before.warm, after.warm)}`);
      console.log(`question, ${label}, asked ${delay} s after, the program's memory: base ${mem(before)}; ours ${mem(after)}; ratio of peaks ${(after.after.hwm / before.after.hwm).toFixed(3)}x`);
      if (delay >= 10) under.push(after.first < 300);
    }
    if (under.length) console.log(`question, ${label}: ours under 300 ms when asked 10 s after the start: ${under.every(Boolean) ? 'yes' : 'MISS'}; the same ${keys.length} answers as the base and as the runs hold`);

    if (runs === 21) {
      // The press on "Every session": the whole journal, its latest JOURNAL_MOST rows. The text is
      // checked by its digest, its length and its counts, the same on both sides.
      const digest = (t) => {
        const tail = t.slice(t.lastIndexOf('], "sessions"'));
        return `${createHash('sha256').update(t).digest('hex').slice(0, 16)} ${t.length} ${tail}`;
      };
      const wantTail = `], "sessions": ${runs}, "unreadable": 0, "left": ${total - JOURNAL_MOST}}`;
      const got = await bothAlone(`press on "Every session", ${label}`, 0, (a) => a.endsWith(wantTail), sessions, PRESS_DELAY, '/api/journal', undefined, digest);
      if (got) {
        const [before, after] = got;
        console.log(`press on "Every session" (GET /api/journal), ${label}, ${PRESS_DELAY} s after the start, the first: ${ratio(before.first, after.first)}`);
        console.log(`press on "Every session", ${label}, then the median of ${ROUNDS}: ${ratio(before.warm, after.warm)}; the same text of ${JOURNAL_MOST} rows on both`);
        console.log(`press on "Every session", ${label}, the program's memory: base ${mem(before)}; ours ${mem(after)}`);
      }
    }
  } finally {
    await maker.stop();
    rmSync(sessions, { recursive: true, force: true });
  }
}

if (!BASE) {
  console.log('skipped: BASE_BIN is not set: point it at the program before, built from the commit compared against');
} else if (!existsSync(BASE)) {
  console.log(`skipped: no program before at BASE_BIN (${BASE})`);
} else if (!existsSync(OURS)) {
  console.log(`skipped: no program of ours at ${OURS}: build the release program or set PELORIN_BIN`);
} else {
  for (const runs of (process.env.QUESTION_RUNS || '21,50').split(',').map(Number)) await scenario(runs);
}
