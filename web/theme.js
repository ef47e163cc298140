// The person's chart colours and the brightness and contrast of the whole interface, per mode.
// The light or dark mode itself is the root class `light`, switched by the chart settings.
import * as keep from './keep.js';

export const SWATCHES = [
  { token: '--chart-bg', label: 'Background', from: '--bg' },
  { token: '--chart-line', label: 'Grid lines', from: '--line' },
  { token: '--chart-text', label: 'Text', from: '--text' },
  { token: '--chart-accent', label: 'Highlight', from: '--accent' },
  { token: '--chart-news', label: 'News marks', from: '--news' },
];
export const CANDLE_PARTS = [
  { label: 'Bullish candle', body: '--up', wick: '--up-wick', edge: '--up-edge', hollow: 'hollowUp' },
  { label: 'Bearish candle', body: '--down', wick: '--down-wick', edge: '--down-edge', hollow: 'hollowDown' },
];
export const TONED = ['--bg', '--panel', '--panel-2', '--hover', '--sel', '--line', '--line-soft', '--line-strong', '--text', '--dim', '--faint'];
const TEXTS = new Set(['--text', '--dim', '--faint']);
const MANAGED = [...TONED, ...SWATCHES.map((s) => s.token), ...SWATCHES.map((s) => s.from), '--up', '--up-wick', '--up-edge', '--down', '--down-wick', '--down-edge'];

const K_COLOURS = 'chart.colours.v2', K_OLD = 'chart.colours.v1', K_TONE = 'chart.tone.v1', K_CONTRAST = 'chart.contrast.v1', K_BUILTIN = 'chart.builtin.v1';
const OLD_NEUTRAL = { dark: 32, light: 86 };

const sheetValues = { dark: null, light: null };
const setByUs = new Set();

const doc = () => globalThis.document;
export function mode() { return doc()?.documentElement.classList.contains('light') ? 'light' : 'dark'; }

// ---- colour arithmetic (pure) ----

export function parseColour(text) {
  const s = String(text ?? '').trim();
  let m = /^#([0-9a-f]{6})$/i.exec(s);
  if (m) { const n = parseInt(m[1], 16); return [(n >> 16) & 255, (n >> 8) & 255, n & 255]; }
  m = /^#([0-9a-f]{3})$/i.exec(s);
  if (m) return m[1].split('').map((c) => parseInt(c + c, 16));
  m = /^rgba?\(\s*([\d.]+)[\s,]+([\d.]+)[\s,]+([\d.]+)/i.exec(s);
  if (m) return [Number(m[1]), Number(m[2]), Number(m[3])];
  return null;
}

export function hex([r, g, b]) {
  return '#' + [r, g, b].map((x) => Math.round(Math.min(255, Math.max(0, x))).toString(16).padStart(2, '0')).join('');
}

export function luminance([r, g, b]) {
  const lin = (c) => { c /= 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

export function ratio(a, b) { return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05); }

export function toHsl([r, g, b]) {
  r /= 255; g /= 255; b /= 255;
  const max = Math.max(r, g, b), min = Math.min(r, g, b);
  const l = (max + min) / 2;
  const d = max - min;
  let h = 0, s = 0;
  if (d) {
    s = d / (1 - Math.abs(2 * l - 1));
    if (max === r) h = ((g - b) / d) % 6;
    else if (max === g) h = (b - r) / d + 2;
    else h = (r - g) / d + 4;
    h *= 60;
    if (h < 0) h += 360;
  }
  return [h, Math.min(1, s), l];
}

export function fromHsl([h, s, l]) {
  const c = (1 - Math.abs(2 * l - 1)) * s;
  const x = c * (1 - Math.abs(((h / 60) % 2) - 1));
  const m = l - c / 2;
  const [r, g, b] = h < 60 ? [c, x, 0] : h < 120 ? [x, c, 0] : h < 180 ? [0, c, x] : h < 240 ? [0, x, c] : h < 300 ? [x, 0, c] : [c, 0, x];
  return [(r + m) * 255, (g + m) * 255, (b + m) * 255];
}

// The same hue and chroma at another lightness (saturation recomputed so chroma stays, capped at 1).
export function atLightness(rgb, l) {
  const [h, s, l0] = toHsl(rgb);
  const chroma = (1 - Math.abs(2 * l0 - 1)) * s;
  const room = 1 - Math.abs(2 * l - 1);
  const s2 = room > 0 ? Math.min(1, chroma / room) : 0;
  return fromHsl([h, s2, l]);
}

function lightnessFor(rgb, targetLum) {
  let lo = 0, hi = 1;
  for (let i = 0; i < 20; i++) {
    const mid = (lo + hi) / 2;
    if (luminance(atLightness(rgb, mid)) < targetLum) lo = mid; else hi = mid;
  }
  return atLightness(rgb, (lo + hi) / 2);
}

// Hold a colour's contrast to an anchor whose luminance moves from a0 to a1, scaled by `hard`.
export function hold(rgb, a0, a1, hard, isText) {
  const lc = luminance(rgb);
  const r = ratio(lc, a0);
  let want = 1 + (r - 1) * hard;
  if (isText) want = Math.max(want, Math.min(r, 4.5));
  const lighter = lc >= a0;
  let target = lighter ? want * (a1 + 0.05) - 0.05 : (a1 + 0.05) / want - 0.05;
  let short = false;
  if (target < 0) { target = 0; short = true; }
  if (target > 1) { target = 1; short = true; }
  return { rgb: lightnessFor(rgb, target), short };
}

export function hardOf(contrast) {
  const s = (contrast - 50) / 50;
  return s < 0 ? 1 + s * 0.34 : 1 + s * 0.5;
}

// The toned colours for a tone and contrast; `base` maps token -> colour text. Pure.
export function toned(base, tone, contrast, m) {
  const step = (tone - 50) / 50;
  const hard = hardOf(contrast);
  const out = {};
  if (step === 0 && hard === 1) return null;
  const bg = parseColour(base['--bg']);
  if (!bg) return null;
  const [h, s, l] = toHsl(bg);
  const maxDown = m === 'light' ? 0.22 : 0.04, maxUp = m === 'light' ? 0.048 : 0.223;
  const shift = step < 0 ? step * Math.min(maxDown, Math.max(0, l - 0.004)) : step * Math.min(maxUp, 1 - l);
  const newBg = atLightness(bg, l + shift);
  void h; void s;
  const a0 = luminance(bg), a1 = luminance(newBg);
  out['--bg'] = hex(newBg);
  const panelRgb = parseColour(base['--panel']);
  let panel = null;
  if (panelRgb) {
    panel = hold(panelRgb, a0, a1, hard, false);
    out['--panel'] = hex(panel.rgb);
  }
  const panelOld = panelRgb ? luminance(panelRgb) : 0;
  const panelNew = panel ? luminance(panel.rgb) : 0;
  const panelSide = panelOld >= a0;
  for (const tok of TONED) {
    if (tok === '--bg' || tok === '--panel') continue;
    const rgb = parseColour(base[tok]);
    if (!rgb) continue;
    const side = luminance(rgb) >= a0;
    const res = panel && panel.short && side === panelSide
      ? hold(rgb, panelOld, panelNew, hard, TEXTS.has(tok))
      : hold(rgb, a0, a1, hard, TEXTS.has(tok));
    out[tok] = hex(res.rgb);
  }
  return out;
}

// ---- stored values ----

function colourMaps() {
  let v = keep.getJson(K_COLOURS, null);
  if (!v || typeof v !== 'object') {
    const old = keep.getJson(K_OLD, null);
    v = { dark: old && typeof old === 'object' ? old : {}, light: {} };
  }
  for (const m of ['dark', 'light']) {
    const map = v[m] && typeof v[m] === 'object' ? { ...v[m] } : {};
    for (const sw of SWATCHES) {
      if (map[sw.from] != null && map[sw.token] == null) { map[sw.token] = map[sw.from]; }
      if (map[sw.from] != null) delete map[sw.from];
    }
    v[m] = map;
  }
  return v;
}

export function readTone(stored, m) {
  if (!stored || typeof stored !== 'object') return 50;
  const raw = stored[m];
  if (typeof raw !== 'number' || !Number.isFinite(raw)) return 50;
  if (stored.v === 2) {
    const n = OLD_NEUTRAL[m];
    const x = raw < n ? (50 * raw) / n : 50 + (50 * (raw - n)) / (100 - n);
    return Math.min(100, Math.max(0, Math.round(x)));
  }
  return Math.min(100, Math.max(0, raw));
}

function readLevel(key, m) {
  const v = keep.getJson(key, null);
  if (!v || typeof v !== 'object' || typeof v[m] !== 'number' || !Number.isFinite(v[m])) return 50;
  return Math.min(100, Math.max(0, v[m]));
}

export function builtin() { return keep.get(K_BUILTIN) !== '0'; }
export function setBuiltin(on) { keep.set(K_BUILTIN, on ? '1' : '0'); reapply(); }

export function tone(m = mode()) { return builtin() ? 50 : readTone(keep.getJson(K_TONE, null), m); }
export function contrast(m = mode()) { return builtin() ? 50 : readLevel(K_CONTRAST, m); }

function ownColours(m = mode()) { return builtin() ? {} : colourMaps()[m]; }

export function ownLook(m = mode()) {
  const out = [];
  if (Object.keys(colourMaps()[m]).length) out.push('colours');
  if (readTone(keep.getJson(K_TONE, null), m) !== 50) out.push('brightness');
  if (readLevel(K_CONTRAST, m) !== 50) out.push('contrast');
  return out;
}

// ---- the root's values ----

function rootStyle() { return doc()?.documentElement.style; }

function clearOurs() {
  const st = rootStyle();
  if (!st) return;
  for (const tok of setByUs) st.removeProperty(tok);
  setByUs.clear();
}

function put(tok, value) {
  const st = rootStyle();
  if (!st) return;
  st.setProperty(tok, value);
  setByUs.add(tok);
}

function readSheet(m) {
  if (sheetValues[m]) return sheetValues[m];
  const st = rootStyle();
  if (!st) return {};
  const saved = [...setByUs].map((tok) => [tok, st.getPropertyValue(tok)]);
  clearOurs();
  const cs = getComputedStyle(doc().documentElement);
  const vals = {};
  for (const tok of MANAGED) vals[tok] = cs.getPropertyValue(tok).trim();
  for (const [tok, v] of saved) put(tok, v);
  sheetValues[m] = vals;
  return vals;
}

export function applyTone() {
  if (!doc()) return;
  const m = mode();
  const sheetVals = readSheet(m);
  const mine = ownColours(m);
  clearOurs();
  const base = { ...sheetVals };
  for (const [tok, v] of Object.entries(mine)) {
    if (TONED.includes(tok)) base[tok] = v;
    else put(tok, v);
  }
  const out = toned(base, tone(m), contrast(m), m);
  if (!out) {
    for (const tok of TONED) if (mine[tok] != null) put(tok, mine[tok]);
    return;
  }
  for (const [tok, v] of Object.entries(out)) put(tok, v);
}

export function apply() { readSheet(mode()); applyTone(); }
export function reapply() { clearOurs(); apply(); }

export function current(token) {
  const m = mode();
  const mine = ownColours(m);
  if (mine[token] != null) return mine[token];
  const sw = SWATCHES.find((s) => s.token === token);
  const cs = doc() ? getComputedStyle(doc().documentElement) : null;
  if (sw && cs) return cs.getPropertyValue(sw.from).trim();
  return (readSheet(m)[token] ?? (cs ? cs.getPropertyValue(token).trim() : '')) || '';
}

function storeColours(fn) {
  const all = colourMaps();
  const m = mode();
  fn(all[m]);
  keep.setJson(K_COLOURS, all);
}

export function set(token, colour) {
  keep.set(K_BUILTIN, '0');
  storeColours((map) => { map[token] = colour; });
  applyTone();
}

export function clear(token) {
  storeColours((map) => { delete map[token]; });
  rootStyle()?.removeProperty(token);
  setByUs.delete(token);
  applyTone();
}

export function reset() {
  storeColours((map) => { for (const k of Object.keys(map)) delete map[k]; });
  clearOurs();
  applyTone();
}

function storeLevel(key, v, m, dropScale) {
  keep.set(K_BUILTIN, '0');
  const cur = keep.getJson(key, null);
  const obj = cur && typeof cur === 'object' ? { ...cur } : {};
  if (dropScale && obj.v === 2) {
    const other = m === 'dark' ? 'light' : 'dark';
    obj[other] = readTone(cur, other);
    delete obj.v;
  }
  obj[m] = Math.min(100, Math.max(0, Math.round(Number(v) || 0)));
  keep.setJson(key, obj);
  applyTone();
}

export function setTone(v, m = mode()) { storeLevel(K_TONE, v, m, true); }
export function setContrast(v, m = mode()) { storeLevel(K_CONTRAST, v, m, false); }

export function snapshot() {
  return JSON.stringify({ colours: keep.get(K_COLOURS), tone: keep.get(K_TONE), contrast: keep.get(K_CONTRAST), builtin: keep.get(K_BUILTIN) });
}

export function restore(text) {
  let v = null;
  try { v = JSON.parse(text); } catch { return; }
  if (!v || typeof v !== 'object') return;
  const back = (key, val) => (val == null ? keep.remove(key) : keep.set(key, val));
  back(K_COLOURS, v.colours);
  back(K_TONE, v.tone);
  back(K_CONTRAST, v.contrast);
  back(K_BUILTIN, v.builtin);
  reapply();
}
