// Numbers, dates and safe text for the page. Pure: loads under node.
import { language, t, tf, plural } from './i18n.js';

export function escapeHtml(text) {
  if (text == null) return '';
  return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

const FA_DIGITS = '۰۱۲۳۴۵۶۷۸۹';
// In Persian: Persian digits and the Persian percent sign. A signed figure ("-3.00", "+12%") is put
// in a left-to-right isolate, or the bidirectional algorithm moves its sign to the far end
// ("۳.۰۰-") once it stands in a right-to-left line.
export function faNum(value) {
  const s = String(value ?? '');
  if (language() !== 'fa') return s;
  const out = s.replace(/[0-9]/g, (d) => FA_DIGITS[d]).replace(/%/g, '\u066a');
  const signedFigure = /[\u06f0-\u06f9]/.test(out) && /^[-+\u2212]/.test(out) && !/[A-Za-z\u0600-\u065f\u066e-\u06ef\u06fa-\u06ff]/.test(out);
  return signedFigure ? '\u2066' + out + '\u2069' : out;
}

export function pct(n) { return language() === 'fa' ? faNum(n) + '\u066a' : n + '%'; }

function dropZeros(s) { return s.includes('.') ? s.replace(/0+$/, '').replace(/\.$/, '') : s; }

export function trimNum(n) {
  if (!Number.isFinite(n)) return '0';
  const a = Math.abs(n);
  const d = a >= 100 ? 2 : a >= 1 ? 3 : 6;
  const s = dropZeros(n.toFixed(d));
  return s === '-0' ? '0' : s;
}

const hasDigit = (figure) => /[1-9\u06f1-\u06f9]/.test(String(figure));

export function signed(v, figure, plus = '', minus = '-') {
  if (!hasDigit(figure)) return String(figure);
  return (v < 0 ? minus : plus) + figure;
}

export function toneOf(v, figure, up = 'up', down = 'down') { return v < 0 && hasDigit(figure) ? down : up; }
export function fixed(v, d, plus, minus) { return signed(v, Math.abs(v).toFixed(d), plus, minus); }
export function fixedTone(v, d) { return toneOf(v, Math.abs(v).toFixed(d)); }

export function shortMoney(v) {
  const a = Math.abs(v);
  if (a >= 10000) return Math.round(v / 1000) + 'k';
  if (a >= 1000) return dropZeros((v / 1000).toFixed(1)) + 'k';
  if (a > 0 && a < 1) {
    const d = Math.min(12, 1 - Math.floor(Math.log10(a)));
    return dropZeros(v.toFixed(d));
  }
  return String(Math.round(v));
}

function validMoment(t) { return typeof t === 'number' && Number.isFinite(t) && Math.abs(t) <= 8.64e12; }
const two = (n) => String(n).padStart(2, '0');

export function stampDate(t) {
  if (!validMoment(t)) return '—';
  const d = new Date(t * 1000);
  return `${d.getUTCFullYear()}-${two(d.getUTCMonth() + 1)}-${two(d.getUTCDate())}`;
}

export function stampTime(t) {
  if (!validMoment(t)) return '—';
  const d = new Date(t * 1000);
  return `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}`;
}

export const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
export const MONTHS_FA = ['ژانویه', 'فوریه', 'مارس', 'آوریل', 'مه', 'ژوئن', 'ژوئیه', 'اوت', 'سپتامبر', 'اکتبر', 'نوامبر', 'دسامبر'];

export function sayDate(t) {
  if (!validMoment(t)) return '—';
  const d = new Date(t * 1000);
  if (language() === 'fa') return faNum(d.getUTCDate()) + ' ' + MONTHS_FA[d.getUTCMonth()] + ' ' + faNum(d.getUTCFullYear());
  return d.getUTCDate() + ' ' + MONTHS[d.getUTCMonth()] + ' ' + d.getUTCFullYear();
}

export function ltr(text) { return '\u2066' + text + '\u2069'; }
export function figs(html) { return '<span class="figs">' + html + '</span>'; }

export function humanDuration(seconds) {
  const s = Math.max(0, Number(seconds) || 0);
  if (s < 60) return Math.round(s) + 's';
  if (s < 3600) return Math.round(s / 60) + 'm';
  if (s < 86400) {
    const h = Math.floor(s / 3600), m = Math.round((s % 3600) / 60);
    return m ? `${h}h ${m}m` : `${h}h`;
  }
  const d = Math.floor(s / 86400), h = Math.floor((s % 86400) / 3600);
  return h ? `${d}d ${h}h` : `${d}d`;
}

// How long a trade was held, for the trade detail and the report: days or hours with one decimal,
// else whole minutes, with the unit through the dictionary and the page's digits.
export function heldSpan(minutes) {
  const m = Math.max(0, Number(minutes) || 0);
  if (m >= 1440) return tf('{n}d', { n: faNum((m / 1440).toFixed(1)) });
  if (m >= 60) return tf('{n}h', { n: faNum((m / 60).toFixed(1)) });
  return tf('{n}m', { n: faNum(Math.round(m)) });
}

export function solid(colour) {
  const m = /^rgba?\(\s*([\d.]+)\s*,\s*([\d.]+)\s*,\s*([\d.]+)/i.exec(String(colour ?? ''));
  return m ? `rgb(${m[1]}, ${m[2]}, ${m[3]})` : String(colour ?? '');
}

export function fade(hex, like) {
  const m = /^#?([0-9a-f]{6})$/i.exec(String(hex ?? '').trim());
  if (!m) return String(hex ?? '');
  const a = /^rgba\([^)]*,\s*([\d.]+)\s*\)$/i.exec(String(like ?? ''));
  const n = parseInt(m[1], 16);
  return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, ${a ? a[1] : 0.08})`;
}

export function countOf(n, one, many, none) {
  if (n === 0 && none) return tf(none, { n: faNum(n) });
  return plural(n, one, many, { n: faNum(n) });
}

export function dayStart(text) {
  const s = String(text ?? '').trim()
    .replace(/[\u06f0-\u06f9]/g, (d) => String(d.charCodeAt(0) - 0x6f0))
    .replace(/[\u0660-\u0669]/g, (d) => String(d.charCodeAt(0) - 0x660));
  const m = /^(\d{4})\s*[-/.]\s*(\d{1,2})\s*[-/.]\s*(\d{1,2})$/.exec(s);
  if (!m) return null;
  const y = Number(m[1]), mo = Number(m[2]) - 1, d = Number(m[3]);
  const ms = Date.UTC(y, mo, d);
  const back = new Date(ms);
  if (back.getUTCFullYear() !== y || back.getUTCMonth() !== mo || back.getUTCDate() !== d) return null;
  return ms / 1000;
}

// The one shape of QR image the page will put into its markup: anything else is refused.
export function plainQr(text) {
  const s = String(text ?? '');
  if (!s || s.length > 200000) return '';
  const head = /^\s*(?:<\?xml[^>]*\?>\s*)?<svg\s+([^>]*)>\s*<path\s+([^>]*?)\s*\/>\s*<\/svg>\s*$/.exec(s);
  if (!head) return '';
  const attrs = (text) => {
    const out = Object.create(null);
    const rest = text.replace(/([a-zA-Z:-]+)="([^"]*)"/g, (m, k, v) => { out[k] = v; return ''; });
    return rest.trim() ? null : out;
  };
  const svg = attrs(head[1]), path = attrs(head[2]);
  if (!svg || !path) return '';
  for (const k of Object.keys(svg)) if (!['xmlns', 'viewBox', 'width', 'height', 'shape-rendering', 'version'].includes(k)) return '';
  for (const k of Object.keys(path)) if (k !== 'fill' && k !== 'd') return '';
  if (svg.xmlns !== 'http://www.w3.org/2000/svg' || svg['shape-rendering'] !== 'crispEdges') return '';
  const box = /^0 0 ([1-9]\d{0,2}) ([1-9]\d{0,2})$/.exec(svg.viewBox || '');
  if (!box) return '';
  if (svg.width !== undefined && !/^\d{1,4}$/.test(svg.width)) return '';
  if (svg.height !== undefined && !/^\d{1,4}$/.test(svg.height)) return '';
  if (!/^(?:currentColor|#[0-9a-fA-F]{3,8})$/.test(path.fill || '')) return '';
  if (!/^[Mhvz0-9 -]+$/.test(path.d || '')) return '';
  return s;
}

export { t };
