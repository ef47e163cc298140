// The laboratory's rule and what it runs over: the strategies in the person's folder and their
// settings, the account the back-test trades, and the history read for it.
import { S } from './state.js';
import { api, TF_LIST, tfSeconds } from './data.js';
import { cutRule } from './replay.js';
import { t, tf, plural } from './i18n.js';
import { $ } from './dom.js';
import { faNum, dayStart, stampDate } from './fmt.js';
import * as log from './log.js';
import * as bt from './backtest.js';
import * as sandbox from './sandbox.js';
import { settingValue } from './indicators.js';
import { Account } from './sim.js';
import { myTimeframes } from './toolbar.js';
import { WEB } from './webmode.js';
import { L, e, setText, num, orDefault, counted, refuse, frame } from './lab_base.js';

const MOST_REQUESTS = 100, BLOCK = 200000, ROWS_A_TASK = 32767;
const FIVE_YEARS = 5 * 365 * 86400;

// ---- the strategies in the folder

export async function findStrategies() {
  let files = [];
  try {
    const answer = await api.customIndicators();
    files = Array.isArray(answer?.files) ? answer.files : Array.isArray(answer) ? answer : [];
  } catch (err) {
    log.failed('lab', 'the indicators folder was not listed', err);
  }
  sandbox.forget('lab');
  const found = [];
  L.failed.clear();
  for (const row of files) {
    const file = typeof row === 'string' ? row : String(row?.file ?? '');
    if (!/\.js$/i.test(file)) continue;
    try {
      const out = await sandbox.open(file, 'lab');
      const s = out && out.strategy;
      if (!s || s.hasBuild !== true || !sandbox.goodName(s.key)) continue;
      found.push(strategyOf(file, s));
    } catch (err) {
      L.failed.set(file, err && err.message ? err.message : String(err));
    }
  }
  L.strategies = found;
  L.found = true;
  if (!L.chosen || !found.some((s) => s.key === L.chosen.key)) choose(found[0] || null);
}

// The worker answers a described export: its fields, and whether a build function is there.
function strategyOf(file, s) {
  const own = { ...s };
  delete own.hasBuild;
  const st = { ...own, file, sandboxed: true, label: sandbox.labelOf(s.label, s.key), params: sandbox.settingsOf(s.params) };
  // by settings, since a search has several cells under way at once
  let keptRows = null;
  const kept = new Map();
  st.prepare = async (rows, params, env) => {
    const out = await sandbox.build(file, 'lab', null, rows, params, env);
    if (keptRows !== rows) { kept.clear(); keptRows = rows; }
    kept.set(JSON.stringify(params || {}), out);
  };
  st.build = (rows, params) => {
    const k = JSON.stringify(params || {});
    if (keptRows !== rows || !kept.has(k)) throw new Error('the strategy was not run first');
    const out = kept.get(k);
    kept.delete(k);
    return out;
  };
  return st;
}

export function choose(s) {
  L.chosen = s;
  L.last = null;
  L.opt = null;
  L.wf = null;
  drawStrategies();
  drawParams();
  if (sandbox.held('lab')) warmChosen();
}

// The chosen rule's workers started before its first build (while the lab is open).
export function warmChosen() {
  const s = L.chosen;
  if (s && s.sandboxed && s.file) sandbox.warm(s.file, 'lab').catch((err) => log.failed('lab', 'the strategy\'s workers did not start', err));
}

export function drawStrategies() {
  const sel = $('#labStrat');
  if (!sel) return;
  sel.textContent = '';
  if (!L.strategies.length) {
    const o = document.createElement('option');
    o.value = '';
    o.textContent = t('— none yet —');
    sel.appendChild(o);
    return;
  }
  for (const s of L.strategies) {
    const o = document.createElement('option');
    o.value = s.key;
    o.textContent = s.label;
    sel.appendChild(o);
  }
  if (L.chosen) sel.value = L.chosen.key;
}

// "Length 2" shows the translation of "Length" and its digits.
function paramLabel(label) {
  const m = /^(.*\S) (\d+)$/.exec(label);
  if (m && t(m[1]) !== m[1]) return t(m[1]) + ' ' + faNum(m[2]);
  return t(label);
}

export function drawParams() {
  const box = $('#labParams'), sweeps = $('#labSweeps');
  if (!box || !sweeps) return;
  box.textContent = '';
  sweeps.textContent = '';
  const params = L.chosen ? L.chosen.params : [];
  if (!params.length) {
    setText(box, t('This strategy has no settings to change.'));
    setText(sweeps, t('Nothing to sweep — this strategy has no settings.'));
    return;
  }
  for (const p of params) {
    const step = Number(p.step) > 0 ? Number(p.step) : 1;
    const lab = document.createElement('label');
    lab.className = 'lab-field';
    const span = document.createElement('span');
    span.textContent = paramLabel(p.label);
    const input = document.createElement('input');
    input.type = 'text';
    input.inputMode = 'decimal';
    input.dataset.param = p.key;
    input.value = String(lastGood(p));
    lab.append(span, input);
    box.appendChild(lab);
    const d = Number(p.value) || 0;
    const lo = Number.isFinite(p.min) ? p.min : -Infinity, hi = Number.isFinite(p.max) ? p.max : Infinity;
    let from = Math.max(lo, d - 4 * step);
    if (d > 0 && d - 4 * step <= 0) from = Math.max(lo, Math.min(d, step));
    const row = document.createElement('div');
    row.className = 'lab-sweep';
    row.dataset.sweep = p.key;
    row.innerHTML = `<label><input type="checkbox" data-s="on"> <span></span></label>`
      + `<label>${e(t('from'))} <input type="text" data-s="from"></label><label>${e(t('to'))} <input type="text" data-s="to"></label>`
      + `<label>${e(t('step'))} <input type="text" data-s="step"></label>`;
    row.querySelector('span').textContent = paramLabel(p.label);
    row.querySelector('[data-s="from"]').value = String(from);
    row.querySelector('[data-s="to"]').value = String(Math.min(hi, d + 4 * step));
    row.querySelector('[data-s="step"]').value = String(step);
    sweeps.appendChild(row);
  }
}

function lastGood(p) {
  const key = (L.chosen ? L.chosen.key : '') + '|' + p.key;
  if (!L.lastGood.has(key)) L.lastGood.set(key, settingValue(p, Number(p.value) || 0, 0));
  return L.lastGood.get(key);
}

export function readParams() {
  const out = {};
  for (const p of L.chosen ? L.chosen.params : []) {
    const box = $(`#labParams [data-param="${CSS.escape(p.key)}"]`);
    const raw = box ? box.value.replace(/[\u06f0-\u06f9]/g, (d) => String(d.charCodeAt(0) - 0x6f0)) : '';
    const v = settingValue(p, raw, lastGood(p));
    L.lastGood.set(L.chosen.key + '|' + p.key, v);
    out[p.key] = v;
  }
  return out;
}

export function readSweeps() {
  const out = {};
  for (const p of L.chosen ? L.chosen.params : []) {
    const row = $(`#labSweeps [data-sweep="${CSS.escape(p.key)}"]`);
    if (!row || !row.querySelector('[data-s="on"]').checked) continue;
    const d = Number(p.value) || 0;
    const step = num(row.querySelector('[data-s="step"]'));
    out[p.key] = {
      from: settingValue(p, row.querySelector('[data-s="from"]').value, d),
      to: settingValue(p, row.querySelector('[data-s="to"]').value, d),
      step: step || Number(p.step) || 1,
    };
  }
  return out;
}

// ---- the context and the account

export function coinFor(inst) { return !!(inst && new Account(inst).countsInCoin); }

export function fillContext() {
  const sel = $('#labTf');
  if (sel) {
    const was = sel.value;
    const all = [...new Set([...TF_LIST, ...myTimeframes()])].sort((a, b) => tfSeconds(a) - tfSeconds(b));
    sel.textContent = '';
    for (const k of all) {
      const o = document.createElement('option');
      o.value = k;
      o.textContent = k;
      sel.appendChild(o);
    }
    sel.value = all.includes(was) ? was : 'H1';
  }
  const inst = S.inst;
  setText($('#labInst'), inst ? String(inst.symbol) : '—');
  const bal = $('#acBal');
  if (bal && bal.value === L.balanceSet) {
    L.balanceSet = coinFor(inst) ? '1' : '10000';
    bal.value = L.balanceSet;
  }
  const from = $('#labFrom'), to = $('#labTo');
  if (from && to && !from.value && inst) {
    const end = Number(inst.last) > 0 ? Number(inst.last) : Math.floor(Date.now() / 1000);
    to.value = stampDate(end);
    from.value = stampDate(Math.max(Number(inst.first) || 0, end - FIVE_YEARS));
  }
}

export function accountOptions() {
  const boxes = [['#acBal', 'Balance'], ['#acLev', 'Leverage'], ['#acLots', 'Lots']];
  if ($('#acSizing')?.value === 'risk') boxes.push(['#acRisk', 'Risk %']);
  boxes.push(['#acMax', 'Positions at once']);
  for (const [id, what] of boxes) {
    const n = num($(id));
    if (n === null) continue;
    if (Number.isNaN(n) || !(n > 0)) refuse(tf('The {what} box has to be more than 0.', { what: t(what) }));
    if (!Number.isFinite(n)) refuse(tf('The {what} box holds a number too large to work with.', { what: t(what) }));
  }
  const finite = (id, d) => { const n = num($(id)); return Number.isFinite(n) ? n : d; };
  const o = {
    balance: orDefault($('#acBal'), L.coin ? 1 : 10000), leverage: orDefault($('#acLev'), 100), lots: orDefault($('#acLots'), 0.1),
    sizing: $('#acSizing')?.value === 'risk' ? 'risk' : 'fixed', riskPct: orDefault($('#acRisk'), 1),
    spread: finite('#acSpread', 0), commission: finite('#acComm', 0), maxOpen: orDefault($('#acMax'), 1), reverse: !!$('#acRev')?.checked,
  };
  const acc = S.acc;
  if (acc && acc.isPerp && L.inst && acc.symbol === L.inst.symbol && Array.isArray(acc.funding)) o.funding = acc.funding;
  if (L.rates) o.rates = L.rates;
  return o;
}

// ---- loading history

function readRange() {
  const from = dayStart($('#labFrom')?.value), to = dayStart($('#labTo')?.value);
  if (from === null || to === null) refuse(t('Write the dates as year-month-day, like 2025-01-05.'));
  const end = to + 86399;
  if (!(end > from)) refuse(t('The end date is before the start date.'));
  return { from, to: end };
}

// The rows, with their columns made from the answers' own as the rows are read: kept for the walk
// (`columnsOf`) and handed to the sandbox, so that no one makes them again from a million rows.
const columnsKept = new WeakMap();
export const columnsOf = (rows) => columnsKept.get(rows) || null;

export async function loadBars(symbol, tfName, from, to, fetchBars = api.bars) {
  const rows = [];
  const maker = bt.columnMaker();
  const standard = TF_LIST.includes(tfName);
  let at = from, lastT = -Infinity, k = 0;
  // an answer, or its failure, held until it is read: a request failing meanwhile fails the load there
  const ask = (a) => Promise.resolve().then(() => fetchBars(symbol, tfName, { from: a, to, limit: BLOCK })).then((bars) => ({ bars }), (err) => ({ err }));
  let next = ask(at);
  while (next) {
    const got = await next;
    next = null;
    if (got.err) throw got.err;
    const bars = got.bars;
    // Which rows of the answer are kept, from their times alone: the next request is then made at
    // once, and the server reads it while the rows of this one are made here.
    const m = bars?.n ?? bars?.length ?? 0;
    const keep = new Uint8Array(m);
    let kept = 0;
    for (let i = 0; i < m; i++) {
      const t = bars.t[i];
      if (t > to) break;
      if (t >= at && t > lastT) { keep[i] = 1; lastT = t; kept++; }
    }
    const n = bars?.n ?? 0;
    if (++k < MOST_REQUESTS && n && !(standard && n < BLOCK) && lastT > -Infinity && lastT + 1 <= to) {
      at = lastT + 1;
      next = ask(at);
    }
    maker.room(kept);
    for (let i = 0, made = 0; i < m && made < kept; i++) {
      if (!keep[i]) continue;
      rows.push(bt.rowOf(bars, i));
      maker.add(bars, i);
      // a block of rows made at a time, the page let go between
      if ((++made & ROWS_A_TASK) === 0) await frame();
    }
  }
  const cols = await maker.made(rows);
  columnsKept.set(rows, cols);
  if (cols) {
    // the sandbox's copy made here a column a task, rather than all at once when it is sent
    const spare = {};
    for (const k of ['t', 'o', 'h', 'l', 'c', 'sp', 'v']) {
      spare[k] = cols[k].slice();
      await frame();
    }
    sandbox.keepColumns(rows, { t: cols.t, o: cols.o, h: cols.h, l: cols.l, c: cols.c, sp: cols.sp, v: cols.v }, spare);
  }
  return rows;
}

export async function loadHistory() {
  const inst = S.inst;
  if (!inst) refuse(t('No instrument is open. Pick one on the chart first.'));
  const { from, to } = readRange();
  const tfName = $('#labTf')?.value || 'H1';
  const key = [inst.symbol, tfName, cutRule(), from, to].join('|');
  if (L.loadedFor === key && L.rows && L.rows.length) return L.rows;
  const rows = await loadBars(inst.symbol, tfName, from, to);
  if (rows.length < 200) {
    refuse(WEB ? plural(rows.length, 'Only {n} bar in that range. Widen the dates.', 'Only {n} bars in that range. Widen the dates.', { n: counted(rows.length) })
      : plural(rows.length, 'Only {n} bar in that range. Download more history, or widen the dates.', 'Only {n} bars in that range. Download more history, or widen the dates.', { n: counted(rows.length) }));
  }
  const rates = await crossRates(inst, rows);
  Object.assign(L, { rows, inst, rates, coin: coinFor(inst), loadedFor: key });
  return rows;
}

// The quote currency's price in dollars, from the daily bars of a pair that holds it.
export async function crossRates(inst, rows, list = S.instruments, fetchBars = api.bars) {
  const probe = new Account(inst);
  if (!probe.approxFx) return null;
  const quote = String(inst.quote || '').toUpperCase();
  const names = [quote + 'USD', 'USD' + quote];
  const held = names.map((n) => (list || []).find((r) => r && String(r.symbol).toUpperCase() === n)).filter(Boolean);
  const usable = held.find((r) => Number(r.last) > 0);
  const pair = usable ? String(usable.symbol) : held.length ? String(held[0].symbol) : names[0];
  const first = rows[0].t, last = rows[rows.length - 1].t;
  let rates = [];
  if (usable) {
    try {
      const bars = await fetchBars(usable.symbol, 'D1', { from: first - 14 * 86400, to: last, limit: BLOCK });
      const point = Number(usable.point) > 0 ? Number(usable.point) : 1;
      const flip = String(usable.symbol).toUpperCase().startsWith('USD');
      rates = bt.toRows(bars).filter((r) => r.c > 0).map((r) => ({ t: r.t + 86400, rate: flip ? 1 / (r.c * point) : r.c * point }));
    } catch (err) {
      log.failed('lab', 'the cross rates did not arrive', err);
      rates = [];
    }
  }
  if (!rates.length || rates[0].t > first + 7 * 86400 || rates[rates.length - 1].t < last - 7 * 86400)
    refuse(tf('{symbol} is priced in {quote}, and turning that into dollars needs {pair} over the same dates. That history is not here.', { symbol: inst.symbol, quote, pair }));
  return rates;
}
