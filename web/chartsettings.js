// The light or dark mode and the chart's kept look. The chart settings window itself arrives with
// the shell issue; what the boot needs of it is here.
import * as keep from './keep.js';
import * as theme from './theme.js';
import { api } from './data.js';
import { chart, ctxChart } from './state.js';
import { t } from './i18n.js';

const MODE = 'chart.mode.v1', TYPE = 'chart.type.v1', OPTS = 'chart.opts.v1', SESSIONS = 'chart.sessions.v1', SHADE = 'chart.shade.v1', CROSS = 'chart.cross.v1';
export const TYPE_ICONS = {
  candle: '<svg viewBox="0 0 20 20" width="16" height="16"><path d="M6 3v14M14 5v12" stroke="var(--up)" stroke-width="1.4"/><rect x="4" y="6" width="4" height="7" fill="var(--up)"/><rect x="12" y="8" width="4" height="6" fill="var(--down)"/></svg>',
};
export const SESSION_TABLE = [
  { id: 'asia', name: 'Asia', colour: '#4c8dff' },
  { id: 'london', name: 'London', colour: '#e0b03a' },
  { id: 'newyork', name: 'New York', colour: '#c65ad0' },
];

export function themeMode() { return keep.get(MODE) === 'light' ? 'light' : 'dark'; }

export function applyThemeMode() {
  const light = themeMode() === 'light';
  globalThis.document?.documentElement.classList.toggle('light', light);
  theme.reapply();
  chart.draw();
  ctxChart.draw();
}

export function setThemeMode(mode) {
  keep.set(MODE, mode === 'light' ? 'light' : 'dark');
  api.setTheme(themeMode()).catch(() => {});
  applyThemeMode();
}

export function setChartType(type) {
  chart.type = ctxChart.type = type || 'candle';
  keep.set(TYPE, chart.type);
  chart.draw();
  ctxChart.draw();
}

export function loadChartOpts() {
  const kept = keep.getJson(OPTS, null);
  if (kept && typeof kept === 'object') { Object.assign(chart.opts, kept); Object.assign(ctxChart.opts, kept); }
}

export function saveChartOpts() { keep.setJson(OPTS, chart.opts); }

export function loadSessions() {
  const raw = keep.get(SESSIONS);
  const rows = SESSION_TABLE.map((s) => ({ ...s, on: false }));
  if (raw == null) { for (const r of rows) r.on = r.id === 'london' || r.id === 'newyork'; return rows; }
  let v;
  try { v = JSON.parse(raw); } catch { return rows; }
  if (!v || typeof v !== 'object') return rows;
  for (const r of rows) {
    const s = v[r.id];
    if (s && typeof s === 'object') { r.on = s.on === true; if (typeof s.colour === 'string') r.colour = s.colour; }
  }
  return rows;
}

export function loadShade() {
  const n = Number(keep.get(SHADE));
  return n > 0 ? Math.min(0.25, Math.max(0.01, n)) : 0.06;
}

export function applyCrosshair() {
  const on = keep.get(CROSS) !== '0';
  chart.crosshair = ctxChart.crosshair = on;
  globalThis.document?.body.classList.toggle('nocross', !on);
  const b = globalThis.document?.getElementById('btnCross');
  if (b) { b.classList.toggle('on', on); b.title = t(on ? 'Turn the crosshair off' : 'Turn the crosshair on'); }
  chart.draw();
}

export function watchTouches() {}
export function zoomChart(factor) { chart.zoomAt(factor); }
export function openChartSettings() {
  const m = globalThis.document?.getElementById('chartSettings');
  if (m) m.classList.remove('hidden');
}
