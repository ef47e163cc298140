// What the indicator window lists, kept apart from the page so it can be checked on its own: the
// shelves and their counts, the kinds a shelf or a search shows, the pieces of a drawing and the
// style each one shows, and the note after the folder is read again.
import { GROUPS } from './indicators.js';
import { DASHES } from './drawings.js';

const own = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
const labelOf = (catalogue, kind) => String((catalogue[kind] && catalogue[kind].label) || kind);

// The kinds on no shelf that are not the person's.
function others(catalogue, custom) {
  const shelved = new Set(GROUPS.flatMap((g) => g.kinds));
  return Object.keys(catalogue).filter((k) => !shelved.has(k) && !custom.has(k));
}

// The shelves in their order, each {key, label, count}; `count` is null where none is shown.
export function shelves({ catalogue, favs, custom, placed }) {
  const out = [
    { key: 'fav', label: 'Favourites', count: [...favs].filter((k) => own(catalogue, k)).length },
    { key: 'chart', label: 'On the chart', count: placed },
    { key: 'all', label: 'All indicators', count: Object.keys(catalogue).length },
  ];
  for (const g of GROUPS) out.push({ key: g.key, label: g.label, count: g.kinds.filter((k) => own(catalogue, k)).length });
  const rest = others(catalogue, custom);
  if (rest.length) out.push({ key: 'other', label: 'Everything else', count: rest.length });
  out.push({ key: 'mine', label: 'My own indicators', count: [...custom].filter((k) => own(catalogue, k)).length });
  out.push({ key: 'pine', label: 'TradingView script', count: null });
  return out;
}

// The kinds a shelf lists, or every kind matching the search whatever the shelf; sorted by the
// English label. `translate` gives a label's translation (the search matches it too).
export function listed({ shelf, search, catalogue, favs, custom, translate = (s) => s }) {
  const q = String(search || '').trim().toLowerCase();
  let kinds;
  if (q) {
    kinds = Object.keys(catalogue).filter((k) => {
      const label = labelOf(catalogue, k);
      return label.toLowerCase().includes(q) || k.toLowerCase().includes(q) || String(translate(label)).toLowerCase().includes(q);
    });
  } else if (shelf === 'fav') kinds = [...favs].filter((k) => own(catalogue, k));
  else if (shelf === 'all') kinds = Object.keys(catalogue);
  else if (shelf === 'other') kinds = others(catalogue, custom);
  else if (shelf === 'mine') kinds = [...custom].filter((k) => own(catalogue, k));
  else {
    const g = GROUPS.find((x) => x.key === shelf);
    kinds = g ? g.kinds.filter((k) => own(catalogue, k)) : [];
  }
  const by = (k) => labelOf(catalogue, k);
  return kinds.sort((a, b) => (by(a) < by(b) ? -1 : by(a) > by(b) ? 1 : a < b ? -1 : a > b ? 1 : 0));
}

// What an empty list says.
export function emptySaying(shelf, search) {
  if (String(search || '').trim()) return 'Nothing here by that name';
  if (shelf === 'fav') return 'Star an indicator to keep it here';
  if (shelf === 'mine') return 'None added yet';
  return 'Nothing here yet';
}

// Favourites from the page's storage; anything unreadable counts as none.
export function readFavourites(raw) {
  try {
    const list = JSON.parse(raw);
    return new Set(Array.isArray(list) ? list.filter((k) => typeof k === 'string') : []);
  } catch (e) {
    return new Set(); // unreadable storage is no favourites
  }
}

// The name of a dash list: the table entry it equals, else by its first length.
export function dashName(list) {
  if (!Array.isArray(list) || !list.length) return 'solid';
  for (const [name, d] of Object.entries(DASHES)) {
    if (d.length === list.length && d.every((x, i) => x === list[i])) return name;
  }
  return list[0] <= 3 ? 'dotted' : 'dashed';
}

const lastOf = (c) => (Array.isArray(c) ? [...c].reverse().find((x) => typeof x === 'string' && x) || null : c || null);

// The pieces of the last drawing: lines, dot sets and the band, each {key, label, kind, colour, dash, width, values}.
// A line without a name of its own is called by TITLE, the indicator's name, numbered when it
// has unnamed siblings; its style stays keyed by its place (`#0`, `#1`).
export function piecesOf(full, title = '') {
  const out = [];
  if (!full || typeof full !== 'object') return out;
  const lines = Array.isArray(full.lines) ? full.lines : [];
  const unnamed = lines.filter((l) => !l.name).length;
  let k = 0;
  lines.forEach((l, n) => {
    const label = l.name || (title ? (unnamed > 1 ? `${title} ${++k}` : title) : '#' + n);
    out.push({ key: l.name || '#' + n, label, kind: 'line', colour: lastOf(l.colour), width: l.width, dash: l.dash, values: l.values });
  });
  (Array.isArray(full.dots) ? full.dots : []).forEach((d, n) => {
    out.push({ key: d.name || '#' + n, label: d.name || 'Marks', kind: 'dots', colour: lastOf(d.colour), values: d.values });
  });
  if (full.band && typeof full.band === 'object') {
    const name = full.band.name || 'Band';
    out.push({ key: name, label: name, kind: 'band', colour: lastOf(full.band.colour) });
  }
  return out;
}

// The style a piece shows: its own style, else the indicator's override, else the drawing's.
export function shownStyle(inst, piece) {
  const st = inst.styles && typeof inst.styles === 'object' && inst.styles[piece.key] && typeof inst.styles[piece.key] === 'object' ? inst.styles[piece.key] : {};
  return {
    colour: st.colour || inst.colour || piece.colour || '#7fb0ff',
    width: st.width || inst.width || piece.width || 1,
    dash: st.dash || (piece.dash ? dashName(piece.dash) : 'solid'),
  };
}

// Red, green and blue of a hex or rgb()/rgba() colour, or null.
export function rgbOf(c) {
  const s = String(c || '').trim();
  let m = /^#([0-9a-f]{3,8})$/i.exec(s);
  if (m) {
    let h = m[1];
    if (h.length === 3 || h.length === 4) h = h.split('').map((x) => x + x).join('');
    if (h.length !== 6 && h.length !== 8) return null;
    return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16));
  }
  m = /^rgba?\(\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)/i.exec(s);
  return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : null;
}
export function sameColour(a, b) {
  const x = rgbOf(a), y = rgbOf(b);
  return !!x && !!y && x.every((v, i) => v === y[i]);
}

// A colour for a band that keeps the band's own transparency (0.08 when it has none).
export function bandColour(chosen, was) {
  const m = /^rgba\([^)]*,\s*([0-9.]+)\s*\)$/i.exec(String(was || '').trim());
  const alpha = m ? Number(m[1]) : 0.08;
  const rgb = rgbOf(chosen) || [127, 176, 255];
  return `rgba(${rgb[0]},${rgb[1]},${rgb[2]},${alpha})`;
}

// The note after reading the folder again: [text, values] pairs joined by ", ".
export function loadedNote(loaded, failed) {
  const parts = [loaded === 1 ? ['One of your own loaded', {}] : loaded > 1 ? ['{n} of your own loaded', { n: loaded }] : ['None of your own loaded', {}]];
  if (failed > 0) parts.push([failed === 1 ? '{n} file could not be read' : '{n} files could not be read', { n: failed }]);
  return parts;
}
