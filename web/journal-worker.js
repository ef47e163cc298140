// The journal read off the page's thread. The journal's answer can be 80 MB of JSON: reading it on
// the page would hold the page for a second. Here it is read and parsed, then handed to the page
// in pieces of PIECE rows (each piece's copy is a short task of the page's).
//
// Messages: { op: 'key', key } once; { op: 'rows', id } answers { id, rows } pieces (the JSON text
// of PIECE rows each), then { id, done: {sessions, unreadable, left} }; { op: 'scope', id, mine,
// unit, draw } answers the rows of every session, merged with the running account's MINE, as
// pieces { id, rows, keys, parts } (the rows' text, their keys and partial-close numbers), then
// { id, done: {sessions, unreadable, left, other, view} }, VIEW the figures of the window's first
// draw where DRAW ({filter, live, most}) asks for them. A failure answers { id, error, status, body }.
import { mergeSteps, keySteps, viewSteps, run } from './journal_scope.js';

const PIECE = 2000;
const JOURNAL = './api/journal';
let key = '';

class Answered extends Error {
  constructor(status, body) { super(`${status} ${body}`); this.status = status; this.body = body; }
}

async function journalText() {
  const res = await fetch(new URL(JOURNAL, self.location.href), { headers: key ? { 'X-Pelorin-Key': key } : {}, cache: 'no-store' });
  const text = await res.text();
  if (res.status < 200 || res.status > 299) throw new Answered(res.status, text);
  return text;
}

function readOf(text) {
  const j = JSON.parse(text);
  if (!j || typeof j !== 'object' || !Array.isArray(j.trades)) throw new Answered(200, 'the journal came without its rows');
  return j;
}

const LIST_HEAD = /^\{\s*"trades"\s*:\s*\[/;

// The answer's rows as texts of PIECE rows each, cut from the answer without reading the rows (the
// page reads each piece), and the answer's other members: { pieces, rest }. The journal writes its
// rows one after another in the list that opens it, so a piece ends at every PIECE-th brace that
// closes a row. Null where the text is not of that shape; the answer is then read whole.
export function cutRows(text, per = PIECE) {
  const head = LIST_HEAD.exec(text);
  if (!head) return null;
  const pieces = [];
  let depth = 0, inText = false, rows = 0, from = -1, last = -1;
  for (let i = head[0].length; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (inText) {
      if (c === 92) i++;
      else if (c === 34) inText = false;
      continue;
    }
    if (c === 34) {
      if (depth === 0) return null;
      inText = true;
    } else if (c === 123 || c === 91) {
      if (depth === 0) {
        if (c !== 123) return null;
        if (from < 0) from = i;
      }
      depth++;
    } else if (c === 125 || c === 93) {
      if (depth === 0) {
        if (c !== 93) return null;
        if (from >= 0) pieces.push('[' + text.slice(from, last + 1) + ']');
        const after = text.slice(i + 1).replace(/^\s*,/, '');
        let rest;
        try { rest = JSON.parse('{' + after); } catch { return null; }
        return rest && typeof rest === 'object' ? { pieces, rest } : null;
      }
      depth--;
      if (depth === 0) {
        last = i;
        if (++rows % per === 0) { pieces.push('[' + text.slice(from, i + 1) + ']'); from = -1; }
      }
    } else if (depth === 0 && c !== 44 && c !== 32 && c !== 10 && c !== 13 && c !== 9) return null;
  }
  return null;
}

self.addEventListener('message', async (event) => {
  const m = event.data || {};
  if (m.op === 'key') { key = typeof m.key === 'string' ? m.key : ''; return; }
  try {
    if (m.op === 'scope') {
      // The merge and the keys are the long part of the press on "Every session": made here, the
      // page only reads the pieces.
      const j = readOf(await journalText());
      const merged = run(mergeSteps(j.trades, Array.isArray(m.mine) ? m.mine : [], m.unit));
      const rows = merged.rows;
      const { keys, parts } = run(keySteps(rows));
      for (let i = 0; i < rows.length; i += PIECE) {
        self.postMessage({ id: m.id, rows: JSON.stringify(rows.slice(i, i + PIECE)), keys: keys.slice(i, i + PIECE), parts: parts.slice(i, i + PIECE) });
      }
      // made while the page reads the pieces
      const d = m.draw;
      const view = d && typeof d === 'object' ? run(viewSteps(rows, d.filter || {}, d.live, d.most)) : undefined;
      self.postMessage({ id: m.id, done: { sessions: j.sessions, unreadable: j.unreadable, left: j.left, other: merged.other, view } });
    } else if (m.op === 'rows') {
      // As texts the page reads itself: its JSON.parse of a piece is quicker than a structured copy,
      // and cutting the answer into pieces unread hands the page its first rows soonest.
      const text = await journalText();
      const cut = cutRows(text);
      if (cut) {
        for (const piece of cut.pieces) self.postMessage({ id: m.id, rows: piece });
        self.postMessage({ id: m.id, done: { sessions: cut.rest.sessions, unreadable: cut.rest.unreadable, left: cut.rest.left } });
      } else {
        const j = readOf(text);
        const trades = j.trades;
        for (let i = 0; i < trades.length; i += PIECE) self.postMessage({ id: m.id, rows: JSON.stringify(trades.slice(i, i + PIECE)) });
        self.postMessage({ id: m.id, done: { sessions: j.sessions, unreadable: j.unreadable, left: j.left } });
      }
    }
  } catch (err) {
    self.postMessage({ id: m.id, error: String((err && err.message) || err), status: err instanceof Answered ? err.status : 0, body: err instanceof Answered ? err.body : '' });
  }
});
