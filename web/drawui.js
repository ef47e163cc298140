// The selected drawing's floating style bar (colour, line width and dash, a note's text, Fibonacci
// levels, delete) and the window that sets which Fibonacci levels are drawn and what is written
// beside them. Works on the main chart and its drawings model; `wire(chart, drawings)` is called
// once at load.
import { t, apply as translate } from './i18n.js';
import { COLOURS, WIDTHS, DASHES, FIB_KINDS, NOTE_PLACEHOLDER, fibLevels, fibShow, setFibLevels, setFibShow } from './drawings.js';

export const COLOUR_NAMES = Object.freeze({
  '#7fb0ff': 'Light blue', '#4c8dff': 'Blue', '#2f6bff': 'Deep blue', '#26a67b': 'Green', '#e0b03a': 'Amber',
  '#e0663a': 'Orange', '#e04f5f': 'Red', '#c65ad0': 'Purple', '#8a93a5': 'Grey', '#e8edf4': 'White',
});
export const WIDTH_NAMES = Object.freeze({ 1: 'Thinnest line', 1.5: 'Thin line', 2: 'Medium line', 3: 'Thick line' });
const DASH_SHOWN = { solid: '——', dashed: '– –', dotted: '···' };
const FIB_TABS = [['fib', 'Retracement'], ['fibext', 'Extension'], ['fibfan', 'Fan'], ['fibtime', 'Time zones']];
export const SAY_TIME = 'Each line stands this many times the length of the move, counted from where it began. Whole numbers.';
export const SAY_FRACTION = 'Fractions of the move. 0.5 is halfway back; anything over 1 is past the far end of it.';

export const colourName = (c) => COLOUR_NAMES[String(c).toLowerCase()] || 'Colour';
export const widthName = (w) => WIDTH_NAMES[w] || 'Line width';

const BIN = '<svg viewBox="0 0 20 20" width="14" height="14" aria-hidden="true"><path d="M4 6h12M8 6V4h4v2M6 6l1 10h6l1-10" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linejoin="round"/></svg>';

// The bar's markup, English as written; the page's dictionary translates it in place.
export const BAR_HTML = `<input id="dsText" type="text" maxlength="60" spellcheck="false" autocomplete="off" placeholder="Write here">
<span id="dsTextSep" class="ds-sep"></span>
<button type="button" id="dsColourBtn" class="ds-btn" title="Colour"><i class="ds-dot"></i></button>
<button type="button" id="dsLineBtn" class="ds-btn" title="Thickness and dashes">Line</button>
<span class="ds-sep ds-paint"></span>
<div id="dsColourPop" class="ds-pop hidden"><div id="dsColours"></div></div>
<div id="dsLinePop" class="ds-pop hidden"><div id="dsWidths"></div><div id="dsDashes"></div></div>
<button type="button" id="dsFib" class="ds-btn">Levels</button>
<span id="dsFibSep" class="ds-sep"></span>
<button type="button" id="dsDelete" class="ds-btn" title="Delete (Del)">${BIN}<span>Delete</span></button>`;

export const FIB_HTML = `<div id="fibTabs" class="fib-tabs" role="tablist"></div>
<p id="fibSay" class="fib-say"></p>
<div id="fibList" class="fib-list"></div>
<button type="button" id="fibAdd" class="fib-add">Add a level</button>
<h4 class="fib-head">What is written beside them</h4>
<div id="fibShow" class="fib-show"></div>
<footer class="fib-foot"><button type="button" id="fibDefaults">Back to the first settings</button><button type="button" id="fibDone" class="primary">Close</button></footer>`;

const CSS = `
#drawStyle{display:flex;align-items:center;gap:4px;padding:4px 6px;border-radius:8px;background:var(--panel,#15181d);border:1px solid var(--line,#333);box-shadow:var(--elev-2,0 8px 20px rgba(0,0,0,.35));font:12px var(--ui,sans-serif);color:var(--text,#ddd)}
#drawStyle.hidden{display:none}
#drawStyle .ds-btn{display:inline-flex;align-items:center;gap:4px;height:26px;padding:0 8px;border:0;border-radius:6px;background:transparent;color:inherit;font:inherit;cursor:pointer}
#drawStyle .ds-btn:hover,#drawStyle .ds-btn.on{background:var(--hover,rgba(255,255,255,.08))}
#drawStyle .ds-dot{display:inline-block;width:14px;height:14px;border-radius:50%;border:1px solid var(--line,#444)}
#drawStyle .ds-sep{width:1px;align-self:stretch;margin:2px 2px;background:var(--line,#333)}
#drawStyle #dsText{width:150px;height:24px;padding:0 6px;border:1px solid var(--line,#333);border-radius:5px;background:var(--field,rgba(255,255,255,.04));color:inherit;font:inherit}
#drawStyle .ds-pop{position:absolute;top:100%;margin-top:6px;left:0;padding:6px;border-radius:8px;background:var(--panel,#15181d);border:1px solid var(--line,#333);box-shadow:var(--elev-2,0 8px 20px rgba(0,0,0,.35))}
#drawStyle.popup .ds-pop{top:auto;bottom:100%;margin:0 0 6px}
#drawStyle .ds-pop.hidden,#drawStyle.readout #dsColourBtn,#drawStyle.readout #dsLineBtn,#drawStyle.readout .ds-paint,#drawStyle.readout .ds-pop{display:none}
#dsColours{display:grid;grid-template-columns:repeat(5,20px);gap:5px}
#dsColours button{width:20px;height:20px;border-radius:50%;border:2px solid transparent;cursor:pointer;padding:0}
#dsColours button.on{border-color:var(--text,#ddd)}
#dsWidths,#dsDashes{display:flex;gap:4px;margin:2px 0}
#dsWidths button,#dsDashes button{min-width:34px;height:24px;border:1px solid transparent;border-radius:5px;background:transparent;color:inherit;cursor:pointer;display:flex;align-items:center;justify-content:center}
#dsWidths button.on,#dsDashes button.on{border-color:var(--accent,#4c8dff)}
#dsWidths i{display:block;width:22px;background:currentColor;border-radius:1px}
.fib-tabs{display:flex;gap:4px;margin-bottom:8px}.fib-tabs button.on{background:var(--sel,rgba(76,141,255,.2))}
.fib-row{display:flex;align-items:center;gap:8px;margin:3px 0}.fib-row input[type=number]{width:90px}.fib-row .fib-pct{width:60px;color:var(--dim,#999)}
.fib-foot{display:flex;justify-content:space-between;margin-top:12px}`;

let CH = null, DR = null;
let fibKind = 'fib';
const doc = () => globalThis.document;
const $ = (id) => doc()?.getElementById(id) ?? null;

function ensureStyle() {
  const d = doc();
  if (!d || d.getElementById('drawuiStyle')) return;
  const s = d.createElement('style');
  s.id = 'drawuiStyle';
  s.textContent = CSS;
  d.head.appendChild(s);
}

function bar() { return $('drawStyle'); }

function closePops() {
  $('dsColourPop')?.classList.add('hidden');
  $('dsLinePop')?.classList.add('hidden');
  $('dsColourBtn')?.classList.remove('on');
  $('dsLineBtn')?.classList.remove('on');
}

function togglePop(which) {
  const pop = $(which === 'colour' ? 'dsColourPop' : 'dsLinePop');
  const other = $(which === 'colour' ? 'dsLinePop' : 'dsColourPop');
  const open = pop.classList.contains('hidden');
  other.classList.add('hidden');
  pop.classList.toggle('hidden', !open);
  $('dsColourBtn').classList.toggle('on', open && which === 'colour');
  $('dsLineBtn').classList.toggle('on', open && which === 'line');
}

function mark() {
  const d = DR && DR.selected;
  const st = (d && d.style) || {};
  for (const b of $('dsColours')?.children || []) b.classList.toggle('on', b.dataset.colour === st.colour);
  for (const b of $('dsWidths')?.children || []) b.classList.toggle('on', Number(b.dataset.width) === st.width);
  for (const b of $('dsDashes')?.children || []) b.classList.toggle('on', b.dataset.dash === (st.dash || 'solid'));
  const dot = bar()?.querySelector('.ds-dot');
  if (dot) dot.style.background = st.colour || (CH && CH.colour('--accent')) || 'var(--accent)';
}

function changed() {
  mark();
  if (CH) { CH.invalidate(2); if (CH.onDrawingChange) CH.onDrawingChange(); }
}

function buildBar(el) {
  el.innerHTML = BAR_HTML;
  const d = doc();
  const colours = $('dsColours');
  for (const c of COLOURS) {
    const b = d.createElement('button');
    b.type = 'button'; b.dataset.colour = c; b.title = colourName(c); b.style.background = c;
    b.addEventListener('click', () => { if (!DR || !DR.selected) return; DR.restyle({ colour: c }); closePops(); changed(); });
    colours.appendChild(b);
  }
  const widths = $('dsWidths');
  for (const w of WIDTHS) {
    const b = d.createElement('button');
    b.type = 'button'; b.dataset.width = String(w); b.title = widthName(w);
    b.innerHTML = `<i style="height:${w}px"></i>`;
    b.addEventListener('click', () => { if (!DR || !DR.selected) return; DR.restyle({ width: w }); changed(); });
    widths.appendChild(b);
  }
  const dashes = $('dsDashes');
  for (const name of Object.keys(DASHES)) {
    const b = d.createElement('button');
    b.type = 'button'; b.dataset.dash = name; b.title = name; b.textContent = DASH_SHOWN[name];
    b.setAttribute('data-raw', '');
    b.addEventListener('click', () => { if (!DR || !DR.selected) return; DR.restyle({ dash: name }); changed(); });
    dashes.appendChild(b);
  }
  $('dsColourBtn').addEventListener('click', () => togglePop('colour'));
  $('dsLineBtn').addEventListener('click', () => togglePop('line'));
  $('dsFib').addEventListener('click', () => { if (DR && DR.selected) showFibSetup(DR.selected.kind); });
  $('dsDelete').addEventListener('click', () => {
    if (!DR || !DR.selected) return;
    DR.removeSelected();
    showStyleBar(null);
    if (CH) { CH.invalidate(2); if (CH.onDrawingChange) CH.onDrawingChange(); }
  });
  const text = $('dsText');
  text.addEventListener('input', () => {
    const sel = DR && DR.selected;
    if (!sel || sel.kind !== 'note') return;
    sel.text = text.value ? text.value : NOTE_PLACEHOLDER;
    if (CH) CH.invalidate(2);
  });
  text.addEventListener('change', () => { if (CH && CH.onDrawingChange) CH.onDrawingChange(); });
  text.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.key === 'Enter' || e.key === 'Escape') text.blur();
  });
  text.addEventListener('keyup', (e) => e.stopPropagation());
  text.addEventListener('keypress', (e) => e.stopPropagation());
  // A press on the bar must not reach the chart under it.
  el.addEventListener('pointerdown', (e) => e.stopPropagation());
  translate(el);
}

export function showStyleBar(d) {
  const el = bar();
  if (!el) return;
  closePops();
  if (!d) { el.classList.add('hidden'); return; }
  el.classList.remove('hidden');
  const fib = FIB_KINDS.includes(d.kind);
  $('dsFib').classList.toggle('hidden', !fib);
  $('dsFibSep').classList.toggle('hidden', !fib);
  $('dsFib').style.display = fib ? '' : 'none';
  $('dsFibSep').style.display = fib ? '' : 'none';
  el.classList.toggle('readout', d.kind === 'measure');
  const note = d.kind === 'note';
  const text = $('dsText');
  text.style.display = note ? '' : 'none';
  $('dsTextSep').style.display = note ? '' : 'none';
  mark();
  place();
  if (note) {
    text.value = d.text === NOTE_PLACEHOLDER || d.text == null ? '' : String(d.text);
    text.placeholder = t(NOTE_PLACEHOLDER);
    // The press that placed the note is still being handled; its default action would take the
    // focus back to the page, so focus once it is over.
    const focus = () => { text.focus({ preventScroll: true }); text.select(); };
    focus();
    setTimeout(() => { if (DR && DR.selected === d) focus(); }, 0);
  }
}

export function place() {
  const el = bar();
  if (!el || el.classList.contains('hidden') || !CH || !DR || !DR.selected) return;
  const box = CH.boxOf(DR.selected);
  if (!box) return;
  const c = CH.canvas;
  const parent = el.offsetParent || el.parentElement;
  if (!parent || !c) return;
  const cr = c.getBoundingClientRect(), pr = parent.getBoundingClientRect();
  const cx = cr.left - pr.left, cy = cr.top - pr.top;
  const chartTop = cy, chartBottom = cy + cr.height;
  const bw = el.offsetWidth, bh = el.offsetHeight;
  let left = cx + (box.x0 + box.x1) / 2 - bw / 2;
  let top = cy + box.y1 + 10;
  if (top + bh > chartBottom - 26) top = cy + box.y0 - bh - 10;
  top = Math.max(chartTop + 6, Math.min(chartBottom - 26 - bh, top));
  left = Math.max(6, Math.min(pr.width - bw - 6, left));
  top = Math.round(top); left = Math.round(left);
  el.style.left = left + 'px';
  el.style.top = top + 'px';
  el.classList.toggle('popup', top + bh + 120 > chartBottom - 26);
}

// ---- the Fibonacci window ----

function fibModal() {
  let m = $('fibSetup');
  const d = doc();
  if (!m && d) {
    m = d.createElement('div');
    m.className = 'modal hidden'; m.id = 'fibSetup';
    m.setAttribute('role', 'dialog');
    m.innerHTML = '<div class="sheet"><header><b>Fibonacci</b><button type="button" class="x" data-close title="Close">✕</button></header><div class="body" id="fibBody"></div></div>';
    d.body.appendChild(m);
    translate(m);
  }
  return m;
}

function buildFib() {
  const m = fibModal();
  if (!m) return null;
  let body = $('fibBody');
  if (!body) { body = doc().createElement('div'); body.id = 'fibBody'; m.querySelector('.sheet')?.appendChild(body); }
  if (!$('fibList')) {
    body.innerHTML = FIB_HTML;
    const cross = m.querySelector('header .x');
    if (cross && !cross.id) cross.id = 'fibClose';
    const hide = () => m.classList.add('hidden');
    cross?.addEventListener('click', hide);
    $('fibDone').addEventListener('click', hide);
    $('fibAdd').addEventListener('click', addLevel);
    $('fibDefaults').addEventListener('click', () => {
      setFibLevels(fibKind, null);
      setFibShow(fibKind, { percent: true, price: true, extend: true });
      fillFib(); redraw();
    });
    $('fibList').addEventListener('input', readRows);
    $('fibList').addEventListener('change', readRows);
    $('fibList').addEventListener('keydown', (e) => e.stopPropagation());
    translate(body);
  }
  return m;
}

function redraw() { if (CH) CH.invalidate(2); }

function readRows() {
  const rows = [];
  for (const r of $('fibList').querySelectorAll('.fib-row')) {
    const num = r.querySelector('input[type=number]');
    const at = num.value.trim() === '' ? NaN : Number(num.value);
    const pct = r.querySelector('.fib-pct');
    if (pct) pct.textContent = fibKind === 'fibtime' || !Number.isFinite(at) ? '' : (at * 100).toFixed(1) + '%';
    if (!Number.isFinite(at)) continue;
    rows.push({ at, on: r.querySelector('input[type=checkbox]').checked });
  }
  setFibLevels(fibKind, rows);
  redraw();
}

function addLevel() {
  const rows = fibLevels(fibKind);
  const last = rows.length ? rows[rows.length - 1].at : 0;
  const at = fibKind === 'fibtime' ? last + 1 : Math.round((last + 0.1) * 1000) / 1000;
  rows.push({ at, on: true });
  setFibLevels(fibKind, rows);
  fillFib();
  redraw();
  const nums = $('fibList').querySelectorAll('input[type=number]');
  const input = nums[nums.length - 1];
  if (input) { input.focus(); input.select(); }
}

function fillFib() {
  const d = doc();
  const tabs = $('fibTabs');
  tabs.textContent = '';
  for (const [kind, label] of FIB_TABS) {
    const b = d.createElement('button');
    b.type = 'button'; b.dataset.kind = kind; b.textContent = label;
    b.classList.toggle('on', kind === fibKind);
    b.setAttribute('role', 'tab');
    b.addEventListener('click', () => { fibKind = kind; fillFib(); });
    tabs.appendChild(b);
  }
  const time = fibKind === 'fibtime';
  $('fibSay').textContent = time ? SAY_TIME : SAY_FRACTION;
  const list = $('fibList');
  list.textContent = '';
  for (const r of fibLevels(fibKind)) {
    const row = d.createElement('div');
    row.className = 'fib-row';
    const on = d.createElement('input');
    on.type = 'checkbox'; on.checked = r.on; on.title = 'Drawn';
    const num = d.createElement('input');
    num.type = 'number'; num.value = String(r.at);
    num.step = time ? '1' : '0.001'; num.min = time ? '1' : '-10';
    const pct = d.createElement('span');
    pct.className = 'fib-pct'; pct.setAttribute('data-raw', '');
    pct.textContent = time ? '' : (r.at * 100).toFixed(1) + '%';
    const x = d.createElement('button');
    x.type = 'button'; x.className = 'x'; x.textContent = '✕'; x.title = 'Remove';
    x.setAttribute('data-raw', '');
    x.addEventListener('click', () => {
      const idx = [...list.children].indexOf(row);
      const rows = fibLevels(fibKind);
      rows.splice(idx, 1);
      setFibLevels(fibKind, rows);
      fillFib(); redraw();
    });
    row.append(on, num, pct, x);
    list.appendChild(row);
  }
  const show = fibShow(fibKind);
  const box = $('fibShow');
  box.textContent = '';
  const sw = (key, label) => {
    const l = d.createElement('label');
    const c = d.createElement('input');
    c.type = 'checkbox'; c.checked = !!show[key]; c.dataset.key = key;
    c.addEventListener('change', () => { setFibShow(fibKind, { [key]: c.checked }); redraw(); });
    const s = d.createElement('span'); s.textContent = label;
    l.append(c, s);
    box.appendChild(l);
  };
  if (fibKind === 'fib' || fibKind === 'fibext') { sw('percent', 'The ratio'); sw('price', 'The price'); }
  if (!time) sw('extend', 'Carry the lines to the right edge');
  translate(fibModal());
}

export function showFibSetup(kind) {
  if (FIB_KINDS.includes(kind)) fibKind = kind;
  const m = buildFib();
  if (!m) return;
  fillFib();
  m.classList.remove('hidden');
}

export function fibKindShown() { return fibKind; }

export function wire(chart, drawings) {
  CH = chart; DR = drawings;
  ensureStyle();
  const el = bar();
  if (el && !$('dsDelete')) buildBar(el);
  const prevSelect = chart.onDrawingSelect, prevDrew = chart.onDrew;
  chart.onDrawingSelect = (d) => { if (prevSelect) prevSelect(d); showStyleBar(d); };
  chart.onDrew = () => { if (prevDrew) prevDrew(); place(); };
  const prevSel = drawings.onSelected;
  drawings.onSelected = (d) => { if (prevSel) prevSel(d); if (!d) showStyleBar(null); };
  globalThis.addEventListener?.('resize', place);
}
