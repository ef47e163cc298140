// The journal read off the page's thread. The journal's answer can be 80 MB of JSON: reading it on
// the page would hold the page for a second. Here it is read, parsed and merged, then handed to the
// page in pieces of PIECE rows (each piece's copy is a short task of the page's).
//
// Messages: { op: 'key', key } once; { op: 'scope', id, mine,
// unit, draw } answers the rows of every session, merged with the running account's MINE, as
// pieces { id, rows, keys, parts } (the rows' text, their keys and partial-close numbers), then
// { id, done: {sessions, unreadable, left, answered, other, view} }, ANSWERED the saved rows the
// program answered, VIEW the figures of the window's first
// draw where DRAW ({filter, live, most}) asks for them. A failure answers { id, error, status, body }.
// While the program says it is busy, { id, busy, wait } says so before each wait to ask again.
import { mergeSteps, keySteps, viewSteps, run } from './journal_scope.js';
import { ask } from './data.js';

const PIECE = 2000;
const JOURNAL = '/api/journal';
let key = '';

class Answered extends Error {
  constructor(status, body) { super(`${status} ${body}`); this.status = status; this.body = body; }
}

// The page's one road to the program (busy asked again, the page told of each wait so that it
// shows the program's sentence); the page reads whatever else the answer was.
async function journalText(id) {
  const res = await ask(JOURNAL, { headers: key ? { 'X-Pelorin-Key': key } : {}, cache: 'no-store' }, {
    counted: false,
    busy: (sentence, wait) => self.postMessage({ id, busy: sentence, wait }),
  });
  const text = await res.text();
  if (res.status >= 200 && res.status <= 299) return text;
  throw new Answered(res.status, text);
}

function readOf(text) {
  const j = JSON.parse(text);
  if (!j || typeof j !== 'object' || !Array.isArray(j.trades)) throw new Answered(200, 'the journal came without its rows');
  return j;
}

self.addEventListener('message', async (event) => {
  const m = event.data || {};
  if (m.op === 'key') { key = typeof m.key === 'string' ? m.key : ''; return; }
  try {
    if (m.op === 'scope') {
      // The merge and the keys are the long part of the press on "Every session": made here, the
      // page only reads the pieces.
      const j = readOf(await journalText(m.id));
      const merged = run(mergeSteps(j.trades, Array.isArray(m.mine) ? m.mine : [], m.unit));
      const rows = merged.rows;
      const { keys, parts } = run(keySteps(rows));
      for (let i = 0; i < rows.length; i += PIECE) {
        self.postMessage({ id: m.id, rows: JSON.stringify(rows.slice(i, i + PIECE)), keys: keys.slice(i, i + PIECE), parts: parts.slice(i, i + PIECE) });
      }
      // made while the page reads the pieces
      const d = m.draw;
      const view = d && typeof d === 'object' ? run(viewSteps(rows, d.filter || {}, d.live, d.most)) : undefined;
      self.postMessage({ id: m.id, done: { sessions: j.sessions, unreadable: j.unreadable, left: j.left, answered: j.trades.length, other: merged.other, view } });
    }
  } catch (err) {
    // Still busy when the page stopped asking: the program's answer, as any other it gave.
    const e = err && err.busy === true ? new Answered(err.status, JSON.stringify({ error: err.message })) : err;
    self.postMessage({ id: m.id, error: String((e && e.message) || e), status: e instanceof Answered ? e.status : 0, body: e instanceof Answered ? e.body : '' });
  }
});
