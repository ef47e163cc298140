// The setup window of one placed indicator: its settings, the style of each drawn piece and a
// small preview of what it draws. It always shows the indicator it was opened on, held by identity.
import { S } from './state.js';
import { t, writesInOrder } from './i18n.js';
import { $, el, retranslate } from './dom.js';
import { CATALOGUE, defaultsFor, settingValue } from './indicators.js';
import { COLOURS, WIDTHS, DASHES } from './drawings.js';
import { piecesOf, shownStyle, sameColour, bandColour } from './indicatorui_list.js';

const TWO_LINES_TIP = 'A line style separates lines that share a colour, and it survives a screenshot in a way a colour does not.';
const PREVIEW_W = 200, PREVIEW_H = 84, PREVIEW_BARS = 100;

const setup = { inst: null, tab: 'inputs', piece: 0, hooks: null };

// The panel's small element maker, shared with the Indicators window.
export function button(cls, text, title, fn) {
  const b = el('button', cls, text);
  b.type = 'button';
  if (title) b.title = title;
  b.addEventListener('click', fn);
  return b;
}

export function setupShowing() {
  const m = $('#indSetup');
  return m && !m.classList.contains('hidden') ? setup.inst : null;
}

export function closeSetup() {
  $('#indSetup')?.classList.add('hidden');
  setup.inst = null;
}

export function openSetup(inst, hooks) {
  const m = $('#indSetup');
  if (!m) return;
  if (setup.inst !== inst) { setup.tab = 'inputs'; setup.piece = 0; }
  setup.inst = inst;
  setup.hooks = hooks;
  if (!m.dataset.wired) {
    m.dataset.wired = '1';
    // The header's ✕ and the backdrop close it through the page's own wiring; the legend and shelves follow here.
    const closed = () => { const h = setup.hooks; setup.inst = null; if (h) h.closed(); };
    m.querySelector('[data-close]')?.addEventListener('click', closed);
    m.addEventListener('click', (e) => { if (e.target === m) closed(); });
  }
  retranslate(m);
  m.classList.remove('hidden');
  draw();
}

// The chart built its indicators: the window follows when the drawing it shows has changed.
let shownFull = null;
export function setupFollow() {
  const inst = setupShowing();
  if (!inst || inst.full === shownFull) return;
  if (setup.tab === 'style') draw(); else drawSide();
}

const defOf = (inst) => inst.def || CATALOGUE[inst.kind] || {};

function changed() {
  if (setup.hooks) setup.hooks.changed();
  drawSide();
}

function draw() {
  const body = $('#indSetupBody');
  const inst = setup.inst;
  if (!body || !inst) return;
  body.textContent = '';
  const title = $('#indSetup .sheet > header b');
  if (title) title.textContent = t(String(defOf(inst).label || inst.kind));
  const tabs = el('div', 'seg indtabs');
  for (const [key, label] of [['inputs', 'Inputs'], ['style', 'Style']]) {
    const b = button('indtab' + (setup.tab === key ? ' on' : ''), t(label), null, () => { setup.tab = key; draw(); });
    b.dataset.tab = key;
    tabs.append(b);
  }
  const wrap = el('div', 'indsetup');
  const main = el('div', 'indsetupmain');
  const side = el('div', 'indsetupside');
  wrap.append(main, side);
  body.append(tabs, wrap);
  if (setup.tab === 'inputs') drawInputs(main); else drawStyle(main);
  const foot = el('div', 'indsetupfoot');
  foot.append(
    button('chip small', t('Back to the first settings'), null, () => {
      inst.params = defaultsFor(inst.kind);
      inst.colour = null; inst.width = null; inst.styles = null;
      changed(); draw();
    }),
    button('chip small danger indsetupremove', t('Remove from the chart'), null, () => { const h = setup.hooks; closeSetup(); if (h) h.remove(); }),
    button('chip small indsetupclose', t('Close'), null, () => { const h = setup.hooks; closeSetup(); if (h) h.closed(); }),
  );
  body.append(foot);
  drawSide();
}

function drawInputs(main) {
  const inst = setup.inst;
  const cardBox = el('div', 'indsetcard');
  cardBox.append(el('b', '', t('Settings')));
  const params = Array.isArray(defOf(inst).params) ? defOf(inst).params : [];
  if (!params.length) cardBox.append(el('div', 'indempty', t('This one has nothing to set')));
  if (!inst.params || typeof inst.params !== 'object') inst.params = defaultsFor(inst.kind);
  for (const p of params) {
    const lab = el('label', 'indparam');
    lab.append(el('span', '', t(String(p.label || p.key))));
    const box = el('input', 'indnum');
    box.type = 'number';
    box.dataset.key = p.key;
    if (Number.isFinite(p.min)) box.min = String(p.min);
    if (Number.isFinite(p.max)) box.max = String(p.max);
    box.step = String(Number.isFinite(p.step) ? p.step : 1);
    const now = () => (inst.params[p.key] != null ? inst.params[p.key] : p.value);
    box.value = String(now());
    box.addEventListener('input', () => {
      const v = settingValue(p, box.value, now());
      if (v !== now()) { inst.params = { ...inst.params, [p.key]: v }; changed(); }
    });
    box.addEventListener('blur', () => { box.value = String(now()); });
    lab.append(box);
    cardBox.append(lab);
  }
  main.append(cardBox);
}

function setStyle(piece, patch) {
  const inst = setup.inst;
  const was = shownStyle(inst, piece);
  inst.colour = null;
  inst.width = null;
  const styles = { ...(inst.styles && typeof inst.styles === 'object' ? inst.styles : {}) };
  styles[piece.key] = { colour: was.colour, width: was.width, dash: was.dash, ...(styles[piece.key] || {}), ...patch };
  if (piece.kind === 'band') delete styles[piece.key].width, delete styles[piece.key].dash;
  inst.styles = styles;
  changed();
  draw();
}

function sample(dash, colour, width) {
  const c = el('canvas', 'indsample');
  c.width = 40; c.height = 10;
  const ctx = c.getContext && writesInOrder(c.getContext('2d'));
  if (ctx) {
    ctx.strokeStyle = colour; ctx.lineWidth = width;
    ctx.setLineDash(DASHES[dash] ? [...DASHES[dash]] : []);
    ctx.beginPath(); ctx.moveTo(2, 5); ctx.lineTo(38, 5); ctx.stroke();
  }
  return c;
}

function drawStyle(main) {
  const inst = setup.inst;
  const pieces = piecesOf(inst.full, t(String(defOf(inst).label || inst.kind)));
  if (!pieces.length) { main.append(el('div', 'indempty', t('Nothing drawn yet'))); return; }
  pieces.forEach((piece, n) => {
    const st = shownStyle(inst, piece);
    const c = el('div', 'indsetcard indpiece' + (n === setup.piece ? ' on' : ''));
    c.dataset.piece = piece.key;
    c.append(el('bdi', 'indpiecename', t(String(piece.label))));
    const colours = el('div', 'indcolours');
    colours.append(el('span', 'indfield', t('Colour')));
    for (const col of COLOURS) {
      const b = button('indcolour' + (sameColour(col, st.colour) ? ' on' : ''), null, col, () => {
        setup.piece = n;
        setStyle(piece, { colour: piece.kind === 'band' ? bandColour(col, piece.colour) : col });
      });
      b.style.background = col;
      b.dataset.colour = col;
      colours.append(b);
    }
    c.append(colours);
    if (piece.kind !== 'band') {
      const widths = el('div', 'indwidths');
      widths.append(el('span', 'indfield', t('Thickness')));
      for (const w of WIDTHS) {
        const b = button('chip small indwidth' + (w === st.width ? ' on' : ''), String(w), null, () => { setup.piece = n; setStyle(piece, { width: w }); });
        b.dataset.width = String(w);
        widths.append(b);
      }
      c.append(widths);
      const dashes = el('div', 'inddashes');
      dashes.append(el('span', 'indfield', t('Line style')));
      for (const d of Object.keys(DASHES)) {
        const b = button('chip small inddash' + (d === st.dash ? ' on' : ''), null, t(d), () => { setup.piece = n; setStyle(piece, { dash: d }); });
        b.dataset.dash = d;
        b.append(sample(d, st.colour, 2));
        dashes.append(b);
      }
      c.append(dashes);
    }
    main.append(c);
  });
  main.querySelector('.indpiece.on')?.scrollIntoView?.({ block: 'nearest' });
}

function lastFinite(values) {
  for (let i = (values || []).length - 1; i >= 0; i--) if (Number.isFinite(values[i])) return values[i];
  return null;
}

function shownValue(v) {
  const inst = S.inst;
  if (v == null) return '';
  if (defOf(setup.inst).separate || !inst || !Number.isFinite(inst.digits) || !Number.isFinite(inst.point)) return String(Number(v.toPrecision(6)));
  // Values are in points: shown as a price with the instrument's digits.
  return (v * inst.point).toFixed(inst.digits);
}

function drawSide() {
  const side = $('#indSetupBody .indsetupside');
  const inst = setup.inst;
  if (!side || !inst) return;
  side.textContent = '';
  side.append(el('b', '', t('On the chart')));
  shownFull = inst.full;
  const pieces = piecesOf(inst.full, t(String(defOf(inst).label || inst.kind)));
  const canvas = el('canvas', 'indpreview');
  canvas.width = PREVIEW_W; canvas.height = PREVIEW_H;
  const ctx = canvas.getContext && writesInOrder(canvas.getContext('2d'));
  const lines = pieces.filter((p) => p.kind === 'line' && Array.isArray(p.values)).map((p) => ({ p, vals: p.values.slice(-PREVIEW_BARS) }));
  let lo = Infinity, hi = -Infinity;
  for (const { vals } of lines) for (const v of vals) if (Number.isFinite(v)) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
  if (ctx && lo <= hi) {
    const span = hi - lo || 1;
    for (const { p, vals } of lines) {
      const st = shownStyle(inst, p);
      ctx.strokeStyle = st.colour; ctx.lineWidth = st.width;
      ctx.setLineDash(DASHES[st.dash] ? [...DASHES[st.dash]] : []);
      ctx.beginPath();
      let pen = false;
      vals.forEach((v, i) => {
        if (!Number.isFinite(v)) { pen = false; return; }
        const x = (i / Math.max(1, PREVIEW_BARS - 1)) * (PREVIEW_W - 4) + 2;
        const y = PREVIEW_H - 3 - ((v - lo) / span) * (PREVIEW_H - 6);
        if (pen) ctx.lineTo(x, y); else ctx.moveTo(x, y);
        pen = true;
      });
      ctx.stroke();
    }
  }
  side.append(canvas);
  pieces.forEach((piece, n) => {
    const st = shownStyle(inst, piece);
    const r = button('indpiecerow', null, null, () => { setup.piece = n; setup.tab = 'style'; draw(); });
    const dot = el('i', 'inddot'); dot.style.background = st.colour;
    r.append(dot, el('bdi', '', t(String(piece.label))), sample(piece.kind === 'band' ? 'solid' : st.dash, st.colour, st.width));
    r.append(el('span', 'mono indlast', shownValue(Array.isArray(piece.values) ? lastFinite(piece.values) : null)));
    side.append(r);
  });
  const tip = el('div', 'indtip');
  tip.append(el('b', '', t('Telling two lines apart')), el('span', '', t(TWO_LINES_TIP)));
  side.append(tip);
}
