// The look of both charts and the chart settings window: type, theme, candle style and colours, what
// is drawn, session shading, the display clock, the fault switch and the crosshair. Every change
// applies at once to the main and the context chart and is kept; Cancel puts back the snapshot.
import * as keep from './keep.js';
import * as theme from './theme.js';
import * as tz from './tz.js';
import { api } from './data.js';
import { S, chart, ctxChart } from './state.js';
import { DEFAULT_OPTS, SESSIONS, candleStyle, paintCandle } from './chart.js';
import { t, tf, language, writesInOrder } from './i18n.js';
import { escapeHtml, faNum, pct } from './fmt.js';
import { toast, retranslate } from './dom.js';
import { registerShellTexts } from './shell_fa.js';
import * as clockcard from './clockcard.js';
import * as picker from './picker.js';
import * as repaint from './repaint.js';
import { quietly, aloud } from './windows.js';

registerShellTexts();

export const MODE = 'chart.mode.v1', TYPE = 'chart.type.v1', OPTS = 'chart.opts.v1', SESSIONS_KEY = 'chart.sessions.v1', SHADE = 'chart.shade.v1', CROSS = 'chart.crosshair', TZ_TOLD = 'chart.tz.told.v1';
export const TYPES = ['candle', 'bar', 'line', 'heikin'];
const doc = globalThis.document;

export const TYPE_ICONS = Object.freeze({
  candle: '<svg viewBox="0 0 20 20" width="16" height="16" aria-hidden="true"><path d="M6 3v14M14 5v12" stroke="var(--up)" stroke-width="1.4"/><rect x="4" y="6" width="4" height="7" rx="0.6" fill="var(--up)"/><path d="M14 5v12" stroke="var(--down)" stroke-width="1.4"/><rect x="12" y="8" width="4" height="6" rx="0.6" fill="var(--down)"/></svg>',
  bar: '<svg viewBox="0 0 20 20" width="16" height="16" aria-hidden="true"><path d="M6 3v14M3.5 6H6M6 13h2.5M14 5v12M11.5 8H14M14 14h2.5" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/></svg>',
  line: '<svg viewBox="0 0 20 20" width="16" height="16" aria-hidden="true"><path d="M2.5 14l4-5 3.5 3 4-7 3.5 4" fill="none" stroke="var(--text)" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round"/></svg>',
  heikin: '<svg viewBox="0 0 20 20" width="16" height="16" aria-hidden="true"><path d="M4 10v7M10 7v8M16 3v9" stroke="var(--up)" stroke-width="1.2"/><rect x="2.5" y="11" width="3" height="4" rx="0.5" fill="var(--up)"/><rect x="8.5" y="8" width="3" height="5" rx="0.5" fill="var(--up)"/><rect x="14.5" y="4" width="3" height="6" rx="0.5" fill="var(--up)"/></svg>',
});
const TYPE_LABELS = { candle: 'Candles', bar: 'Bars', line: 'Line chart', heikin: 'Heikin Ashi' };

// ---- the loaders the boot uses (pure where they can be) ----

export function themeMode() { return keep.get(MODE) === 'light' ? 'light' : 'dark'; }

export function readSessions(raw) {
  const out = {};
  for (const s of SESSIONS) out[s.id] = { on: false, colour: s.colour };
  if (raw == null) { out.london.on = true; out.newyork.on = true; return out; }
  let v;
  try { v = JSON.parse(raw); } catch { return out; }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return out;
  for (const s of SESSIONS) {
    const e = v[s.id];
    if (!e || typeof e !== 'object') continue;
    out[s.id] = { on: e.on === true, colour: typeof e.colour === 'string' && e.colour ? e.colour : s.colour };
  }
  return out;
}

export function loadSessions() { return readSessions(keep.get(SESSIONS_KEY)); }

export function readShade(raw) {
  const n = typeof raw === 'string' && raw.trim() !== '' ? Number(raw) : NaN;
  return n > 0 ? Math.min(0.25, Math.max(0.01, n)) : 0.06;
}
export function loadShade() { return readShade(keep.get(SHADE)); }

export function applyThemeMode() {
  const light = themeMode() === 'light';
  doc?.documentElement.classList.toggle('light', light);
  theme.reapply();
  showToneState();
  repaint.charts();
}

export function setThemeMode(mode) {
  keep.set(MODE, mode === 'light' ? 'light' : 'dark');
  api.setTheme(themeMode()).catch(quietly('settings', 'the server did not keep the theme'));
  applyThemeMode();
  markThemeButtons();
  rerender();
}

export function setChartType(type) {
  const ty = TYPES.includes(type) ? type : 'candle';
  chart.type = ctxChart.type = ty;
  keep.set(TYPE, ty);
  const icon = doc?.getElementById('typeIcon');
  if (icon) icon.innerHTML = TYPE_ICONS[ty] || TYPE_ICONS.candle;
  repaint.charts();
}

export function loadChartOpts() {
  const kept = keep.getJson(OPTS, null);
  if (kept && typeof kept === 'object' && !Array.isArray(kept)) { Object.assign(chart.opts, kept); Object.assign(ctxChart.opts, kept); }
}

export function saveChartOpts() { keep.setJson(OPTS, chart.opts); }

let crossForNow = false;
export function applyCrosshair() {
  const kept = keep.get(CROSS) !== '0';
  const on = kept || crossForNow;
  chart.crosshair = ctxChart.crosshair = on;
  doc?.body.classList.toggle('nocross', !on);
  const b = doc?.getElementById('btnCross');
  if (b) { b.classList.toggle('on', on); b.title = t(kept ? 'Turn the crosshair off' : 'Turn the crosshair on'); }
  repaint.chart();
}

let lastTouched = 'main';
let touchesWatched = false;
export function watchTouches() {
  if (!doc || touchesWatched) return;
  touchesWatched = true;
  for (const [id, which] of [['chart', 'main'], ['ctxChart', 'context']]) {
    const c = doc.getElementById(id);
    if (!c) continue;
    for (const ev of ['pointerdown', 'wheel', 'touchstart']) c.addEventListener(ev, () => { lastTouched = which; }, { capture: true, passive: true });
  }
  const main = doc.getElementById('chart');
  main?.addEventListener('pointerdown', (e) => {
    if (e.button === 0 && crossForNow) { crossForNow = false; applyCrosshair(); }
  }, true);
  const prev = chart.onCrosshairKey;
  chart.onCrosshairKey = (v) => {
    if (prev) prev(v);
    if (keep.get(CROSS) === '0') { crossForNow = true; applyCrosshair(); }
  };
  doc.getElementById('btnCross')?.addEventListener('click', () => {
    keep.set(CROSS, keep.get(CROSS) === '0' ? '1' : '0');
    crossForNow = false;
    applyCrosshair();
  });
}

export function zoomChart(factor) {
  if (lastTouched === 'context' && S.context) ctxChart.zoomAt(factor);
  else chart.zoomAt(factor);
}

// ---- the window ----

function rerender() { repaint.panel(); }

function bothOpts(key, value) {
  chart.opts[key] = value; ctxChart.opts[key] = value;
  saveChartOpts();
  repaint.charts();
}

function sessionsNow() { return chart.sessions && typeof chart.sessions === 'object' && !Array.isArray(chart.sessions) ? chart.sessions : loadSessions(); }

export const SWITCHES = [
  ['grid', 'optGrid', 'Grid', ''],
  ['daySep', 'optDaySep', 'Daily separators', 'A line at the start of each day, the way MetaTrader draws it.'],
  ['bidask', 'optBidAsk', 'Bid / ask lines', ''],
  ['sessionLight', 'optSessionLight', 'Sessions as light', 'Draw the trading sessions as bands of light that rise and fade into each other, instead of columns with hard edges. Where two sessions overlap the light adds.'],
  ['autoscroll', 'optAutoscroll', 'Follow the newest candle', 'While the replay is playing, keep the newest candle in view.'],
  ['shift', 'optShift', 'Margin on the right', 'Leave empty space between the newest candle and the right edge.'],
  ['news', 'optNews', 'Mark high-impact news', 'Put a mark on the chart where a high-impact economic release lands.'],
  ['__trade', 'optChartTrade', 'Buy and sell on the chart', 'Put Buy and Sell, and the account, across the top of the chart.'],
];

const TABS = [
  ['candle', 'Candle style', '<path d="M7 3v14M13 5v12" stroke="currentColor" stroke-width="1.4"/><rect x="5" y="6" width="4" height="7" rx="1" fill="currentColor"/><rect x="11" y="8" width="4" height="6" rx="1" fill="none" stroke="currentColor" stroke-width="1.4"/>'],
  ['colours', 'Colours', '<circle cx="10" cy="10" r="6.5" fill="none" stroke="currentColor" stroke-width="1.4"/><path d="M10 3.5a6.5 6.5 0 0 1 0 13z" fill="currentColor"/>'],
  ['drawn', 'What is drawn', '<rect x="3.5" y="3.5" width="13" height="13" rx="2" fill="none" stroke="currentColor" stroke-width="1.4"/><path d="M3.5 10h13M10 3.5v13" stroke="currentColor" stroke-width="1.2"/>'],
  ['sessions', 'Sessions', '<path d="M3 16V6h4v10M8 16V3h4v13M13 16V8h4v8" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linejoin="round"/>'],
  ['clock', 'Clock', '<circle cx="10" cy="10" r="6.5" fill="none" stroke="currentColor" stroke-width="1.4"/><path d="M10 6v4l3 2" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round"/>'],
  ['faults', 'Faults', '<path d="M5 17V3M5 4h9l-2 3.5L14 11H5" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linejoin="round" stroke-linecap="round"/>'],
];

let snap = null;
let built = false;

function body() { return doc.getElementById('chartSettingsBody'); }

function skeleton() {
  const b = body();
  b.innerHTML = `<div class="cs-top"><figure class="cs-prev"><canvas id="csPreview"></canvas><figcaption>${escapeHtml(t('Preview'))}</figcaption></figure></div>`
    + `<div class="cs-bar"><div id="csTabs" class="cs-tabs" role="tablist">${TABS.map(([id, label, ic]) => `<button class="cs-tab" role="tab" data-tab="${id}" aria-selected="false"><span class="cs-ic" aria-hidden="true"><svg viewBox="0 0 20 20" width="14" height="14">${ic}</svg></span><span>${escapeHtml(t(label))}</span></button>`).join('')}</div>`
    + `<div class="cs-theme"><span>${escapeHtml(t('Theme'))}</span><div id="themeMode" class="seg" role="radiogroup"><button data-mode="dark">${escapeHtml(t('Dark'))}</button><button data-mode="light">${escapeHtml(t('Light'))}</button></div></div></div>`
    + `<div class="cs-panes">`
    + `<section class="cs-pane" data-pane="candle"><h3>${escapeHtml(t('Candle style'))}</h3><div class="cs-box"><small>${escapeHtml(t('How a candle is drawn'))}</small><div id="csTypes" class="cs-types"></div></div><div id="csSides" class="cs-sides"></div>`
    + `<div class="cs-sliders"><label class="cs-slide"><span>${escapeHtml(t('Wick thickness'))}</span><input type="range" id="setWick" min="1" max="3" step="1"><output id="setWickV" class="mono"></output></label>`
    + `<label class="cs-slide"><span>${escapeHtml(t('Candle width'))}</span><input type="range" id="setBodyW" min="30" max="95" step="1"><output id="setBodyWV" class="mono"></output></label></div>`
    + `<p class="cs-note">${escapeHtml(t('A hollow candle is drawn as its outline alone. Wick and outline follow the body’s colour until you give them their own.'))}</p></section>`
    + `<section class="cs-pane" data-pane="colours"><h3>${escapeHtml(t('Colours'))}</h3><div id="csLook"></div></section>`
    + `<section class="cs-pane" data-pane="drawn"><h3>${escapeHtml(t('What is drawn'))}</h3><div id="csSwitches" class="cs-switches"></div></section>`
    + `<section class="cs-pane" data-pane="sessions"><h3>${escapeHtml(t('Sessions'))}</h3><div id="csSessions"></div>`
    + `<label class="cs-slide"><span>${escapeHtml(t('Shade strength'))}</span><input type="range" id="shadeAlpha" min="1" max="25" step="1"><output id="shadeAlphaV" class="mono"></output></label>`
    + `<p class="cs-note">${escapeHtml(t('Hours are UTC and never move with daylight saving, so the same time of day looks the same all the way through a replay.'))}</p></section>`
    + `<section class="cs-pane" data-pane="clock"><h3>${escapeHtml(t('Clock'))}</h3><label class="cs-field"><span>${escapeHtml(t('Time zone'))}</span><select id="setTz"></select></label>`
    + `<p class="cs-note">${escapeHtml(t('Nothing here touches the account, only what you see.'))}</p></section>`
    + `<section class="cs-pane" data-pane="faults"><h3>${escapeHtml(t('When something goes wrong'))}</h3><label class="cs-switch"><input type="checkbox" id="setSendFaults"><span>${escapeHtml(t('Tell us when the program hits a fault'))}</span></label>`
    + `<p class="cs-note">${escapeHtml(t('A report carries the fault and the last few things pressed before it, with a random number for this copy and no name. It never carries your trading, your journal, your balances or your account.'))}</p></section>`
    + `</div><footer class="cs-foot"><button class="chip" id="csDefaults">${escapeHtml(t('Reset to defaults'))}</button><span class="grow"></span><button class="chip" id="csCancel">${escapeHtml(t('Cancel'))}</button><button class="primary" id="csDone">${escapeHtml(t('Done'))}</button></footer>`;
  wireSkeleton();
}

function wireSkeleton() {
  const b = body();
  b.querySelector('#csTabs').addEventListener('click', (e) => { const x = e.target.closest('[data-tab]'); if (x) showTab(x.dataset.tab); });
  b.querySelector('#themeMode').addEventListener('click', (e) => { const x = e.target.closest('[data-mode]'); if (x && x.dataset.mode !== themeMode()) { setThemeMode(x.dataset.mode); buildColours(); buildSides(); } });
  const wick = b.querySelector('#setWick'), bw = b.querySelector('#setBodyW'), shade = b.querySelector('#shadeAlpha');
  wick.addEventListener('input', () => { bothOpts('wickWidth', Number(wick.value)); afterCandleChange(); });
  bw.addEventListener('input', () => { bothOpts('bodyWidth', Number(bw.value) / 100); afterCandleChange(); });
  shade.addEventListener('input', () => {
    const v = Number(shade.value) / 100;
    chart.shadeAlpha = ctxChart.shadeAlpha = v;
    keep.set(SHADE, String(v));
    showSliderValues();
    repaint.charts();
  });
  b.querySelector('#setTz').addEventListener('change', async (e) => {
    keep.set(TZ_TOLD, '1');
    try { await clockcard.clockChanged(e.target.value); } catch (err) { aloud('settings', 'the display clock could not change')(err); tz.setZone(e.target.value); rerender(); }
  });
  b.querySelector('#setSendFaults').addEventListener('change', async (e) => {
    const on = e.target.checked;
    try { await api.setSendFaults(on); } catch (err) {
      quietly('settings', 'the fault switch did not reach the server')(err);
      e.target.checked = !on;
      toast(t('That did not go through. Check your connection and try again — nothing here has changed.'), 0, 'refuse');
    }
  });
  b.querySelector('#csDefaults').addEventListener('click', () => resetCandles());
  b.querySelector('#csCancel').addEventListener('click', () => cancel());
  b.querySelector('#csDone').addEventListener('click', () => close());
  b.addEventListener('input', queuePreview);
  b.addEventListener('change', queuePreview);
  b.addEventListener('click', queuePreview);
  if (typeof ResizeObserver !== 'undefined') new ResizeObserver(fitTabs).observe(b.querySelector('#csTabs'));
}

let previewQueued = false;
function queuePreview() {
  if (previewQueued) return;
  previewQueued = true;
  requestAnimationFrame(() => { previewQueued = false; drawChartPreview(); });
}

function fitTabs() {
  const row = doc.getElementById('csTabs');
  if (!row) return;
  row.classList.remove('snug', 'bare');
  if (row.scrollWidth > row.clientWidth + 1) row.classList.add('snug');
  if (row.scrollWidth > row.clientWidth + 1) row.classList.add('bare');
}

function showTab(tab) {
  const want = TABS.some(([id]) => id === tab) ? tab : 'candle';
  for (const x of doc.querySelectorAll('#csTabs [data-tab]')) { const on = x.dataset.tab === want; x.classList.toggle('on', on); x.setAttribute('aria-selected', on ? 'true' : 'false'); }
  for (const p of body().querySelectorAll('.cs-pane')) p.classList.toggle('hidden', p.dataset.pane !== want);
  queuePreview();
}

function markThemeButtons() {
  for (const x of doc?.querySelectorAll('#themeMode [data-mode]') || []) { const on = x.dataset.mode === themeMode(); x.classList.toggle('on', on); x.setAttribute('aria-checked', on ? 'true' : 'false'); }
}

export function sliderWord(v, which) {
  if (v === 50) return t('as built');
  if (which === 'tone') {
    if (v === 0) return t('dimmest');
    if (v === 100) return t('brightest');
  } else {
    if (v === 0) return t('softest');
    if (v === 100) return t('hardest');
  }
  const d = pct(Math.abs(v - 50) * 2);
  return v < 50 ? tf('{d} softer', { d }) : which === 'tone' ? tf('{d} brighter', { d }) : tf('{d} harder', { d });
}

function showSliderValues() {
  const b = body();
  if (!b || !b.querySelector('#setWick')) return;
  const w = chart.opts.wickWidth ?? 1, bw = Math.round((chart.opts.bodyWidth ?? 0.72) * 100);
  b.querySelector('#setWick').value = String(w);
  b.querySelector('#setWickV').textContent = faNum(w) + ' px';
  b.querySelector('#setBodyW').value = String(bw);
  b.querySelector('#setBodyWV').textContent = pct(bw);
  const sh = Math.round((chart.shadeAlpha ?? 0.06) * 100);
  b.querySelector('#shadeAlpha').value = String(sh);
  b.querySelector('#shadeAlphaV').textContent = pct(sh);
}

function showToneState() {
  const b = doc?.getElementById('chartSettingsBody');
  if (!b || !b.querySelector('#csLook')) return;
  buildColours();
}

function cell(token, name, extra = '') {
  return `<button class="cs-cell${extra}" data-token="${token}" title="${escapeHtml(name)}" style="--c:${escapeHtml(theme.current(token) || 'transparent')}"><i></i></button>`;
}

function openColour(btn, token, name, after) {
  picker.openPicker(btn, {
    name, value: theme.current(token),
    onPick: (code) => { theme.set(token, code); btn.style.setProperty('--c', code); if (after) after(); repaint.charts(); queuePreview(); },
  });
}

function ownValue(token) {
  try {
    const all = JSON.parse(keep.get('chart.colours.v2') || '{}');
    return all && all[theme.mode()] && all[theme.mode()][token];
  } catch { return undefined; }
}

function buildSides() {
  const box = doc.getElementById('csSides');
  if (!box) return;
  box.innerHTML = theme.CANDLE_PARTS.map((p) => {
    const hollow = !!chart.opts[p.hollow];
    const part = (token, label, linked) => {
      const own = linked && ownValue(token) != null;
      const shown = linked && !own ? theme.current(p.body) : theme.current(token);
      return `<div class="cs-part"><span>${escapeHtml(t(label))}</span><button class="cs-cell" data-token="${token}" data-name="${escapeHtml(t(label))}" style="--c:${escapeHtml(shown)}"><i></i></button>`
        + (linked ? `<button class="cs-link${own ? ' on' : ''}" data-unlink="${token}" title="${escapeHtml(t('Follow the body again'))}"${own ? '' : ' disabled'}>↺</button>` : '') + '</div>';
    };
    return `<div class="cs-side"><b>${escapeHtml(t(p.label))}</b><div class="cs-parts">${part(p.body, 'Body', false)}${part(p.wick, 'Wick', true)}${part(p.edge, 'Outline', true)}</div>`
      + `<label class="cs-switch"><input type="checkbox" data-hollow="${p.hollow}"${hollow ? ' checked' : ''}><span>${escapeHtml(t('Hollow body'))}</span></label></div>`;
  }).join('');
  box.onclick = (e) => {
    const c = e.target.closest('.cs-cell');
    if (c) { openColour(c, c.dataset.token, c.dataset.name, () => buildSides()); return; }
    const u = e.target.closest('[data-unlink]');
    if (u) { theme.clear(u.dataset.unlink); buildSides(); repaint.charts(); }
  };
  box.onchange = (e) => {
    const h = e.target.closest('[data-hollow]');
    if (h) { bothOpts(h.dataset.hollow, h.checked); afterCandleChange(); }
  };
  retranslate(box);
}

function buildTypes() {
  const box = doc.getElementById('csTypes');
  if (!box) return;
  box.innerHTML = TYPES.map((ty) => `<button class="cs-typetile${chart.type === ty ? ' on' : ''}" data-type="${ty}">${TYPE_ICONS[ty]}<span>${escapeHtml(t(TYPE_LABELS[ty]))}</span></button>`).join('');
  box.onclick = (e) => { const x = e.target.closest('[data-type]'); if (x) { setChartType(x.dataset.type); buildTypes(); buildSides(); rerender(); } };
}

function buildColours() {
  const box = doc.getElementById('csLook');
  if (!box) return;
  if (theme.builtin()) {
    box.innerHTML = `<div class="cs-default"><div><b>${escapeHtml(t('The default look'))}</b><p>${escapeHtml(t('Brightness, contrast and every colour are the defaults. Nothing here can be nudged by accident.'))}</p></div><button class="chip" id="csOwn">${escapeHtml(t('Use my own colours…'))}</button></div>`;
    box.querySelector('#csOwn').onclick = () => {
      const kept = theme.ownLook();
      theme.setBuiltin(false);
      if (kept.length) toast(kept.length === 1 && kept[0] === 'colours' ? t('Your own colours are back.') : t('Your own colours and brightness are back. Everything here moves them, and the button above puts ours back.'), 7000);
      buildColours(); buildSides(); repaint.charts();
    };
  } else {
    const tone = theme.tone(), con = theme.contrast();
    box.innerHTML = `<div class="cs-banner"><span>${escapeHtml(t('You are using your own colours.'))}</span><button class="chip" id="csBuiltin">${escapeHtml(t('Use the default colours'))}</button></div>`
      + `<label class="cs-slide"><span>${escapeHtml(t('Brightness'))}</span><input type="range" id="setTone" min="0" max="100" step="1" value="${tone}"><output class="mono" id="setToneV">${escapeHtml(sliderWord(tone, 'tone'))}</output></label>`
      + `<label class="cs-slide"><span>${escapeHtml(t('Contrast'))}</span><input type="range" id="setContrast" min="0" max="100" step="1" value="${con}"><output class="mono" id="setContrastV">${escapeHtml(sliderWord(con, 'contrast'))}</output></label>`
      + `<div class="cs-five">${theme.SWATCHES.map((s) => `<div class="cs-part"><span>${escapeHtml(t(s.label))}</span>${cell(s.token, t(s.label))}</div>`).join('')}</div>`
      + `<button class="chip small" id="csFive">${escapeHtml(t('Reset these five'))}</button>`;
    box.querySelector('#csBuiltin').onclick = () => { theme.setBuiltin(true); buildColours(); buildSides(); repaint.charts(); };
    const tn = box.querySelector('#setTone'), ct = box.querySelector('#setContrast');
    tn.oninput = () => { theme.setTone(Number(tn.value)); box.querySelector('#setToneV').textContent = sliderWord(Number(tn.value), 'tone'); repaint.charts(); };
    ct.oninput = () => { theme.setContrast(Number(ct.value)); box.querySelector('#setContrastV').textContent = sliderWord(Number(ct.value), 'contrast'); repaint.charts(); };
    for (const c of box.querySelectorAll('.cs-five .cs-cell')) c.onclick = () => openColour(c, c.dataset.token, c.title);
    // The five chart colours only; the candle colours stay as they are.
    box.querySelector('#csFive').onclick = () => { for (const s of theme.SWATCHES) theme.clear(s.token); buildColours(); repaint.charts(); queuePreview(); };
  }
  retranslate(box);
}

function buildSwitches() {
  const box = doc.getElementById('csSwitches');
  if (!box) return;
  box.innerHTML = SWITCHES.map(([key, id, label, tip]) => {
    const on = key === '__trade' ? keep.get('trade.show.chart') !== '0' : chart.opts[key] ?? DEFAULT_OPTS[key];
    return `<label class="cs-switch"${tip ? ` title="${escapeHtml(t(tip))}"` : ''}><input type="checkbox" id="${id}" data-opt="${key}"${on ? ' checked' : ''}><span>${escapeHtml(t(label))}</span></label>`;
  }).join('');
  box.onchange = (e) => {
    const x = e.target.closest('[data-opt]');
    if (!x) return;
    if (x.dataset.opt === '__trade') { keep.set('trade.show.chart', x.checked ? '1' : '0'); rerender(); return; }
    bothOpts(x.dataset.opt, x.checked);
    rerender();
  };
}

function hourText(h) { return String(h).padStart(2, '0') + ':00'; }

function buildSessionShading() {
  const box = doc.getElementById('csSessions');
  if (!box) return;
  const now = sessionsNow();
  box.innerHTML = SESSIONS.map((s) => {
    const v = now[s.id] || { on: false, colour: s.colour };
    return `<div class="cs-sess${v.on ? '' : ' off'}" data-sess="${s.id}"><label class="cs-switch"><input type="checkbox" data-son="${s.id}"${v.on ? ' checked' : ''}><span><span aria-hidden="true">${s.flag}</span> ${escapeHtml(t(s.label))}</span></label>`
      + `<span class="mono cs-hours" data-raw>${escapeHtml(hourText(s.from) + '–' + hourText(s.to) + ' UTC')}</span>`
      + `<button class="cs-cell" data-scol="${s.id}" title="${escapeHtml(tf('{name} colour', { name: t(s.label) }))}" style="--c:${escapeHtml(v.colour)}"><i></i></button></div>`;
  }).join('');
  const change = (id, patch) => {
    const cur = sessionsNow();
    const next = {};
    for (const s of SESSIONS) next[s.id] = { ...(cur[s.id] || { on: false, colour: s.colour }) };
    next[id] = { ...next[id], ...patch };
    chart.sessions = next;
    ctxChart.sessions = JSON.parse(JSON.stringify(next));
    keep.setJson(SESSIONS_KEY, next);
    repaint.charts();
    buildSessionShading();
    queuePreview();
  };
  box.onchange = (e) => { const x = e.target.closest('[data-son]'); if (x) change(x.dataset.son, { on: x.checked }); };
  box.onclick = (e) => {
    const c = e.target.closest('[data-scol]');
    if (!c) return;
    picker.openPicker(c, { name: c.title, value: sessionsNow()[c.dataset.scol]?.colour, onPick: (code) => change(c.dataset.scol, { colour: code }) });
  };
}

function offsetLabel(id) { const o = tz.offsetNow(id); return o ? 'UTC' + o : ''; }

function buildZones() {
  const sel = doc.getElementById('setTz');
  if (!sel) return;
  const now = tz.zone();
  const opt = (id, label) => `<option value="${escapeHtml(id)}">${escapeHtml(label)}</option>`;
  let html = `<optgroup label="${escapeHtml(t('Your broker’s clock'))}">`;
  for (const b of tz.BROKERS) html += opt(b.id, t(b.label) + ' — ' + (b.id === 'UTC' ? 'UTC' : t('winter') + ' GMT+2, ' + t('summer') + ' GMT+3'));
  html += `</optgroup><optgroup label="${escapeHtml(t('Cities'))}">`;
  for (const z of tz.ZONES) html += opt(z.id, t(z.label) + ' — ' + offsetLabel(z.id));
  html += `</optgroup><optgroup label="${escapeHtml(t('Fixed offset'))}">`;
  for (const z of tz.OFFSETS) html += opt(z.id, z.label);
  html += '</optgroup>';
  sel.innerHTML = html;
  const first = [...sel.options].find((o) => o.value === now);
  if (first) first.selected = true;
}

let faultsKnown = null;
function buildFaults() {
  const box = doc.getElementById('setSendFaults');
  if (!box) return;
  box.checked = true;
  api.sendFaults().then((a) => {
    box.checked = !(a && a.on === false);
    faultsKnown = box.checked;
    if (snap && snap.faults === undefined) snap.faults = faultsKnown;
  }).catch(quietly('settings', 'whether faults are sent is not known'));
}

export function buildChartAppearance() {
  markThemeButtons();
  buildZones();
  buildColours();
  buildSwitches();
  buildFaults();
  buildSessionShading();
}

export function buildCandleWindow() { buildTypes(); buildSides(); showSliderValues(); }

export function afterCandleChange() { showSliderValues(); queuePreview(); rerender(); }

export function loadChartPreview() { queuePreview(); }

function takeSnapshot() {
  snap = {
    mode: themeMode(), theme: theme.snapshot(), type: chart.type, opts: JSON.stringify(chart.opts), sessions: JSON.stringify(sessionsNow()),
    shade: chart.shadeAlpha, zone: tz.zone(), faults: faultsKnown ?? undefined,
  };
}

// Takes {tab} or the tab's name alone (the clock card passes the name).
export function openChartSettings(how = {}) {
  const m = doc?.getElementById('chartSettings');
  if (!m) return;
  const tab = typeof how === 'string' ? how : (how && how.tab) || 'candle';
  if (!built) { skeleton(); built = true; }
  faultsKnown = null;
  buildChartAppearance();
  buildCandleWindow();
  showTab(tab);
  takeSnapshot();
  for (const x of doc.querySelectorAll('.modal')) if (x !== m) x.classList.add('hidden');
  m.classList.remove('hidden');
  retranslate(m);
  requestAnimationFrame(() => { fitTabs(); drawChartPreview(); });
}

function close() {
  doc.getElementById('chartSettings')?.classList.add('hidden');
}

async function cancel() {
  if (snap) {
    const s = snap;
    if (s.mode !== themeMode()) { keep.set(MODE, s.mode); api.setTheme(s.mode).catch(quietly('settings', 'the server did not keep the theme')); }
    theme.restore(s.theme);
    applyThemeMode();
    const opts = JSON.parse(s.opts);
    chart.opts = { ...opts }; ctxChart.opts = { ...opts };
    saveChartOpts();
    const sess = JSON.parse(s.sessions);
    chart.sessions = sess; ctxChart.sessions = JSON.parse(s.sessions);
    keep.setJson(SESSIONS_KEY, sess);
    chart.shadeAlpha = ctxChart.shadeAlpha = s.shade;
    keep.set(SHADE, String(s.shade));
    if (s.zone !== tz.zone()) {
      try { await clockcard.clockChanged(s.zone); } catch (err) { quietly('settings', 'the display clock could not go back')(err); tz.setZone(s.zone); }
    }
    setChartType(s.type);
    const box = doc.getElementById('setSendFaults');
    if (s.faults !== undefined && box && box.checked !== s.faults) { box.checked = s.faults; api.setSendFaults(s.faults).catch(quietly('settings', 'the fault switch could not go back')); }
    buildChartAppearance();
    buildCandleWindow();
    rerender();
  }
  close();
}

export function isDefault() {
  if (!theme.builtin() || theme.ownLook().length) return false;
  for (const [k, v] of Object.entries(DEFAULT_OPTS)) if ((chart.opts[k] ?? v) !== v) return false;
  if (chart.opts.hollowUp || chart.opts.hollowDown) return false;
  if ((chart.opts.wickWidth ?? 1) !== 1 || (chart.opts.bodyWidth ?? 0.72) !== 0.72) return false;
  return chart.type === 'candle';
}

export function resetCandles() {
  if (isDefault()) { toast(t('Everything here is already the default.')); return; }
  theme.setBuiltin(true);
  theme.reset();
  chart.opts = { ...DEFAULT_OPTS };
  ctxChart.opts = { ...DEFAULT_OPTS };
  saveChartOpts();
  setChartType('candle');
  buildChartAppearance();
  buildCandleWindow();
  repaint.charts();
  rerender();
  toast(t('Back to the defaults.'));
}

export function drawChartPreview() {
  const c = doc?.getElementById('csPreview');
  if (!c || c.offsetParent === null) return;
  const w = Math.max(80, c.clientWidth), h = Math.max(40, c.clientHeight);
  const dpr = globalThis.devicePixelRatio || 1;
  c.width = Math.round(w * dpr); c.height = Math.round(h * dpr);
  const ctx = writesInOrder(c.getContext('2d'));
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  const cs = getComputedStyle(doc.documentElement);
  const v = (name, fb) => cs.getPropertyValue(name).trim() || fb;
  ctx.fillStyle = v('--chart-bg', '') || v('--bg', '#0b0b0b');
  ctx.fillRect(0, 0, w, h);
  const bars = (S.hist || []).slice(-120);
  const count = bars.length;
  if (!count) {
    ctx.fillStyle = v('--faint', '#777');
    ctx.font = '12px sans-serif';
    ctx.textAlign = 'center';
    ctx.fillText(t('Open an instrument to see its candles here'), w / 2, h / 2);
    return;
  }
  const n = Math.min(count, Math.max(30, Math.floor(w / 5)));
  const sample = [];
  for (let i = 0; i < n; i++) sample.push(bars[Math.floor((i * count) / n)]);
  let lo = Infinity, hi = -Infinity;
  for (const b of sample) { lo = Math.min(lo, b.l); hi = Math.max(hi, b.h); }
  const range = hi - lo || 1;
  const top = h * 0.16, usable = h * 0.68;
  const y = (p) => top + (hi - p) / range * usable;
  const slot = w / n;
  const alpha = chart.shadeAlpha;
  if (alpha > 0) {
    const sess = sessionsNow();
    for (const s of SESSIONS) {
      const e = sess[s.id];
      if (!e || !e.on) continue;
      ctx.globalAlpha = alpha;
      ctx.fillStyle = e.colour || '#888';
      sample.forEach((b, i) => {
        const hr = new Date(b.t * 1000).getUTCHours();
        const inside = s.from < s.to ? hr >= s.from && hr < s.to : hr >= s.from || hr < s.to;
        if (inside) ctx.fillRect(i * slot, 0, slot + 0.5, h);
      });
      ctx.globalAlpha = 1;
    }
  }
  if (chart.opts.grid) {
    ctx.strokeStyle = v('--line', '#3a3a3a'); ctx.globalAlpha = 0.5; ctx.lineWidth = 1;
    for (const f of [0.25, 0.5, 0.75]) { ctx.beginPath(); ctx.moveTo(0, Math.round(h * f) + 0.5); ctx.lineTo(w, Math.round(h * f) + 0.5); ctx.stroke(); }
    ctx.globalAlpha = 1;
  }
  if (chart.opts.daySep) {
    ctx.strokeStyle = v('--line-strong', '#97a1ae'); ctx.globalAlpha = 0.7;
    let prev = null;
    sample.forEach((b, i) => {
      const d = tz.clockDate ? tz.clockDate(b.t) : new Date(b.t * 1000).toISOString().slice(0, 10);
      if (prev !== null && d !== prev) { ctx.beginPath(); ctx.moveTo(Math.round(i * slot) + 0.5, 0); ctx.lineTo(Math.round(i * slot) + 0.5, h); ctx.stroke(); }
      prev = d;
    });
    ctx.globalAlpha = 1;
  }
  const style = candleStyle(chart.opts, (name) => v(name, ''));
  const bw = Math.max(1.4, Math.min(7, slot * (chart.opts.bodyWidth ?? 0.72)));
  if (chart.type === 'line') {
    ctx.strokeStyle = v('--text', '#ddd'); ctx.lineWidth = 1.4; ctx.beginPath();
    sample.forEach((b, i) => { const x = (i + 0.5) * slot; if (i) ctx.lineTo(x, y(b.c)); else ctx.moveTo(x, y(b.c)); });
    ctx.stroke();
  } else {
    let ho = sample[0].o, hc = (sample[0].o + sample[0].h + sample[0].l + sample[0].c) / 4;
    sample.forEach((b, i) => {
      let o = b.o, hh = b.h, l = b.l, cl = b.c;
      if (chart.type === 'heikin') {
        const nc = (b.o + b.h + b.l + b.c) / 4, no = i ? (ho + hc) / 2 : b.o;
        o = no; cl = nc; hh = Math.max(b.h, no, nc); l = Math.min(b.l, no, nc); ho = no; hc = nc;
      }
      const x = (i + 0.5) * slot;
      const side = cl >= o ? style.up : style.down;
      if (chart.type === 'bar') {
        ctx.strokeStyle = side.body; ctx.lineWidth = 1;
        ctx.beginPath(); ctx.moveTo(x, y(hh)); ctx.lineTo(x, y(l)); ctx.moveTo(x - bw / 2, y(o)); ctx.lineTo(x, y(o)); ctx.moveTo(x, y(cl)); ctx.lineTo(x + bw / 2, y(cl)); ctx.stroke();
      } else {
        paintCandle(ctx, x, y(o), y(hh), y(l), y(cl), bw, side, chart.opts.wickWidth ?? 1);
      }
    });
  }
  const bid = S.acc && S.acc.bid;
  if (chart.opts.bidask && bid > 0 && bid >= lo && bid <= hi) {
    ctx.strokeStyle = v('--accent', '#1473e6'); ctx.setLineDash([3, 3]);
    ctx.beginPath(); ctx.moveTo(0, Math.round(y(bid)) + 0.5); ctx.lineTo(w, Math.round(y(bid)) + 0.5); ctx.stroke(); ctx.setLineDash([]);
  }
}

void language;
