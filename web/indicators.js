// The indicator library: the building blocks (indicators_blocks.js), the built-in catalogue and its
// shelves (indicators_catalogue.js), and the records every indicator shares, built-in or the
// person's own: how a typed setting is read, and how the indicators of a saved run are made safe.
//
// The sandbox worker loads this same file as /indicators.js and a person's indicator files import
// the building blocks from it by name, so the exported names are a public interface. Everything
// here is pure and synchronous: no network, disk or page storage.
import { CATALOGUE } from './indicators_catalogue.js';

export {
  sma, ema, smma, wma, stdev, trueRange, rsi, stochastic, cci, vwma, linreg, cumulative, percentrank,
  correlation, dema, tema, hull, kama, highest, lowest, adx, psar, obv, accumDist, mfi, momentum, roc,
  williamsR, demarker, trix, aroon, ultimate, rvi, alligator, awesome, accelerator, fractals, vwap,
  supertrend, ichimoku, alma, zlema, cmf, vortex, choppiness, fisher, easeOfMovement, pivotPoints, tsi,
  dpo, cmo, kst, coppock, klinger, ppo, connorsRsi, balanceOfPower, massIndex, pvt, relativeVolatility,
  chaikinVolatility, volatilityStop, zigzag, volumeOscillator, standardErrorBands, percentB, bandwidth,
  anchoredVwap, chandelier, smi, historicalVolatility, elderImpulse, maRibbon,
} from './indicators_blocks.js';
export { CATALOGUE, GROUPS, ungrouped } from './indicators_catalogue.js';

export const PARAM_MOST = 1e9;
export const MOST_RESTORED_INDICATORS = 100;
export const SAFE_COLOUR = /^(?:#[0-9a-fA-F]{3,8}|rgba?\(\s*\d{1,3}\s*,\s*\d{1,3}\s*,\s*\d{1,3}\s*(?:,\s*(?:0|1|0?\.\d{1,4}|1\.0*)\s*)?\))$/;

const KIND_MOST = 64;
const KEY_MOST = 64;
const KEYS_READ = 32;
const WIDTH_MOST = 6;
const DASH_NAMES = new Set(['solid', 'dashed', 'dotted']);
// Keys that would reach an object's prototype when written; a stored run is outside input.
const POISON = new Set(['__proto__', 'constructor', 'prototype']);

const own = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
const isPlain = (o) => !!o && typeof o === 'object' && !Array.isArray(o);

export function catalogued(kind) {
  return typeof kind === 'string' && own(CATALOGUE, kind) ? CATALOGUE[kind] || null : null;
}

export function defaultsFor(kind) {
  const def = catalogued(kind), out = {};
  for (const p of def && Array.isArray(def.params) ? def.params : []) if (p && typeof p.key === 'string') out[p.key] = p.value;
  return out;
}

// A number or a text that is not blank is read as a number; anything else keeps `last`. The value is
// clamped to the setting's bounds and left as it is otherwise (not made whole, not brought to the step).
export function settingValue(p, raw, last) {
  let x;
  if (typeof raw === 'number') x = raw;
  else if (typeof raw === 'string' && raw.trim() !== '') x = Number(raw);
  else return last;
  if (!Number.isFinite(x)) return last;
  const lo = p && Number.isFinite(p.min) ? p.min : -PARAM_MOST;
  const hi = p && Number.isFinite(p.max) ? p.max : PARAM_MOST;
  return Math.min(hi, Math.max(lo, x));
}

// A value kept for a kind that is not loaded yet: a number of sensible size, or a text that reads as one.
function keptNumber(v) {
  if (v === null || v === true || v === false || v === '') return null;
  if (typeof v !== 'number' && typeof v !== 'string') return null;
  if (typeof v === 'string' && v.trim() === '') return null;
  const x = Number(v);
  return Number.isFinite(x) && Math.abs(x) <= PARAM_MOST ? x : null;
}

export function paramsFor(kind, params) {
  const stored = isPlain(params) ? params : {};
  const def = catalogued(kind);
  const out = {};
  if (def) {
    for (const p of Array.isArray(def.params) ? def.params : []) {
      if (!p || typeof p.key !== 'string') continue;
      out[p.key] = own(stored, p.key) ? settingValue(p, stored[p.key], p.value) : p.value;
    }
    return out;
  }
  for (const key of Object.keys(stored).slice(0, KEYS_READ)) {
    if (POISON.has(key) || key.length > KEY_MOST) continue;
    const x = keptNumber(stored[key]);
    if (x !== null) out[key] = x;
  }
  return out;
}

export function safeColour(c) {
  return typeof c === 'string' && c.length <= 40 && SAFE_COLOUR.test(c) ? c : null;
}

const safeWidth = (w) => (typeof w === 'number' && w > 0 && w <= WIDTH_MOST ? w : null);

function cleanStyles(styles) {
  if (!isPlain(styles)) return null;
  const out = {};
  let any = false;
  for (const key of Object.keys(styles).slice(0, KEYS_READ)) {
    if (POISON.has(key) || key.length > KEY_MOST) continue;
    const s = styles[key];
    if (!s || typeof s !== 'object') continue;
    const piece = {};
    const colour = safeColour(s.colour), width = safeWidth(s.width);
    if (colour) piece.colour = colour;
    if (width !== null) piece.width = width;
    if (typeof s.dash === 'string' && DASH_NAMES.has(s.dash)) piece.dash = s.dash;
    out[key] = piece;
    any = true;
  }
  return any ? out : null;
}

export function cleanSavedIndicator(row) {
  const r = isPlain(row) ? row : {};
  return {
    kind: r.kind,
    params: paramsFor(r.kind, r.params),
    colour: safeColour(r.colour),
    width: safeWidth(r.width),
    styles: cleanStyles(r.styles),
  };
}

export function restorableIndicators(saved) {
  const rows = [];
  let left = 0;
  if (!Array.isArray(saved)) return { rows, left };
  for (const row of saved) {
    if (!row || typeof row !== 'object' || typeof row.kind !== 'string' || row.kind.length > KIND_MOST) continue;
    if (rows.length < MOST_RESTORED_INDICATORS) rows.push(cleanSavedIndicator(row));
    else left++;
  }
  return { rows, left };
}
