// The journal read off the page's thread. The journal's answer can be 80 MB of JSON: reading it on
// the page would hold the page for a second. Here it is read and parsed, then handed to the page
// in pieces of PIECE rows (each piece's copy is a short task of the page's), and the keys of its
// rows are kept, so that asking which of an account's closed trades no saved run holds costs a
// look-up, not a read, while the saved runs stay as they were (`sig`, the saved-run list's
// names, times and sizes, says so: any save, delete or change of a run file changes it).
//
// Messages: { op: 'key', key } once; { op: 'rows', id, sig } answers { id, rows } pieces (the JSON text of PIECE rows each), then
// { id, done: {sessions, unreadable, left} }; { op: 'lacks', id, sig, keys } answers
// { id, lacks: n }, the number of KEYS no saved run holds. A failure answers { id, error, status, body }.
import { closedKey } from './sessions_names.js';

const PIECE = 2000;
const JOURNAL = './api/journal';
let key = '';
let held = null;

class Answered extends Error {
  constructor(status, body) { super(`${status} ${body}`); this.status = status; this.body = body; }
}

async function readJournal() {
  const res = await fetch(new URL(JOURNAL, self.location.href), { headers: key ? { 'X-Pelorin-Key': key } : {}, cache: 'no-store' });
  if (res.status < 200 || res.status > 299) throw new Answered(res.status, await res.text().catch(() => ''));
  const j = await res.json();
  if (!j || typeof j !== 'object' || !Array.isArray(j.trades)) throw new Answered(200, 'the journal came without its rows');
  return j;
}

const keysOf = (trades) => new Set(trades.map(closedKey));

self.addEventListener('message', async (event) => {
  const m = event.data || {};
  if (m.op === 'key') { key = typeof m.key === 'string' ? m.key : ''; return; }
  try {
    if (m.op === 'rows') {
      const j = await readJournal();
      const trades = j.trades;
      if (typeof m.sig === 'string') held = { sig: m.sig, keys: keysOf(trades) };
      // as text: the page's JSON.parse of a piece is several times quicker than its structured copy
      for (let i = 0; i < trades.length; i += PIECE) self.postMessage({ id: m.id, rows: JSON.stringify(trades.slice(i, i + PIECE)) });
      self.postMessage({ id: m.id, done: { sessions: j.sessions, unreadable: j.unreadable, left: j.left } });
    } else if (m.op === 'lacks') {
      if (!held || typeof m.sig !== 'string' || held.sig !== m.sig) {
        const keys = keysOf((await readJournal()).trades);
        held = typeof m.sig === 'string' ? { sig: m.sig, keys } : null;
        self.postMessage({ id: m.id, lacks: countLacking(m.keys, keys) });
      } else self.postMessage({ id: m.id, lacks: countLacking(m.keys, held.keys) });
    }
  } catch (err) {
    self.postMessage({ id: m.id, error: String((err && err.message) || err), status: err instanceof Answered ? err.status : 0, body: err instanceof Answered ? err.body : '' });
  }
});

function countLacking(keys, held) {
  let n = 0;
  for (const k of Array.isArray(keys) ? keys : []) if (!held.has(k)) n++;
  return n;
}
