// The context chart: a second, read-only chart of a longer timeframe beside the main one, kept at
// the replay's moment.
import { S, chart, ctxChart } from './state.js';
import { api, toRows } from './data.js';
import { $ } from './dom.js';
import { escapeHtml } from './fmt.js';
import * as R from './replay.js';
import * as clock from './clock.js';
import * as repaint from './repaint.js';
import { quietly } from './windows.js';

const BARS = 260;
let key = '';
let loading = false;
let forcedLater = false;
let req = 0;

// The timeframes longer than the main one; the chosen one when it is among them, else the longest.
export function contextChoices(mainTf) {
  const s = R.tfSeconds(mainTf);
  return R.TF_LIST.filter((x) => R.tfSeconds(x) > s);
}
export function contextTfFor(mainTf, chosen) {
  const list = contextChoices(mainTf);
  if (list.includes(chosen)) return chosen;
  return list.length ? list[list.length - 1] : mainTf;
}

export function buildContextPicker() {
  S.contextTf = contextTfFor(S.tf, S.contextTf);
  const sel = $('#ctxTf');
  if (!sel) return;
  sel.innerHTML = contextChoices(S.tf).map((x) => `<option value="${x}"${x === S.contextTf ? ' selected' : ''}>${escapeHtml(x)}</option>`).join('');
}

function formingNow() {
  const m = S.m1;
  if (!m || !m.n) return null;
  return R.formingAt(m, S.m1i, S.contextTf, S.now);
}

export async function reloadContext(force) {
  if (!S.context || !S.inst || !(S.inst.bars > 0)) return;
  ctxChart.digits = chart.digits; ctxChart.point = chart.point; ctxChart.blind = chart.blind;
  if (loading) { if (force) forcedLater = true; return; }
  const start = R.periodStart(S.now, S.contextTf);
  const k = [S.inst.symbol, S.contextTf, R.cutFor(S.contextTf), start, clock.marketGen].join('|');
  if (k === key && !force) {
    ctxChart.setData(ctxChart.bars, formingNow());
    repaint.context();
    return;
  }
  loading = true;
  const mine = ++req;
  try {
    const rows = toRows(await api.bars(S.inst.symbol, S.contextTf, { to: start, limit: BARS }));
    if (mine !== req) return;
    ctxChart.setData(rows, formingNow());
    ctxChart.period = R.tfSeconds(S.contextTf);
    repaint.context();
    key = k;
  } catch (err) {
    // The context chart stays as it was.
    quietly('context', 'the context chart\'s candles did not arrive')(err);
  } finally {
    loading = false;
    if (forcedLater) { forcedLater = false; reloadContext(true); }
  }
}

export function followMainChart() { reloadContext(false); }

async function show(on) {
  S.context = on;
  $('#context')?.classList.toggle('hidden', !on);
  document.body.classList.toggle('withctx', on);
  $('#btnContext')?.classList.toggle('on', on);
  repaint.chart();
  if (!on) return;
  buildContextPicker();
  await clock.reachTheCandle();
  reloadContext(true);
}

function wire() {
  if (!globalThis.document) return;
  const box = $('#context');
  if (box && !$('#ctxTf')) {
    const bar = document.createElement('div');
    bar.className = 'ctxbar';
    bar.innerHTML = '<select id="ctxTf"></select><button id="ctxClose" class="iconbtn">✕</button>';
    box.prepend(bar);
  }
  $('#btnContext')?.addEventListener('click', () => show(!S.context));
  $('#ctxClose')?.addEventListener('click', () => show(false));
  $('#ctxTf')?.addEventListener('change', async (e) => { S.contextTf = e.target.value; await clock.reachTheCandle(); reloadContext(true); });
}
wire();
