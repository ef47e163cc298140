// The strategy laboratory: where a rule is built, converted or pasted, run over the history of the
// instrument on the chart, questioned by the experiments, compared with the person's own trading,
// and saved as a report. Loaded on first use by the lab button. Every long run yields between its
// steps through frame(), which is where the stop flag is read and the page repaints; the back-test
// walk itself stays synchronous. Texts that come from a script or a file are set as text or escaped.
import { S } from './state.js';
import { api, TF_LIST, tfSeconds } from './data.js';
import { cutRule } from './replay.js';
import { t, tf, language, joint } from './i18n.js';
import { $, $$, toast } from './dom.js';
import { escapeHtml, faNum, dayStart, stampDate, signed, toneOf } from './fmt.js';
import { grouped } from './money.js';
import * as log from './log.js';
import * as bt from './backtest.js';
import * as builder from './builder.js';
import * as sandbox from './sandbox.js';
import { walkCells } from './gridwalk.js';
import { settingValue } from './indicators.js';
import { confirm } from './ask.js';
import { positions } from './journal.js';
import { Account, Position, reviveRow, MOST_RESTORED_CLOSED } from './sim.js';
import { myTimeframes } from './toolbar.js';
import { drawFolders } from './settingsui.js';
import { keepTheStretch } from './sessions_window.js';
import { WEB } from './webmode.js';
import { registerLabTexts } from './lab_fa.js';

registerLabTexts();

export const STOPPED = 'Stopped. Nothing after this point was worked out.';
export const MOST_AGAINST_SPAN = 20 * 365 * 86400;
export const CTX_USED = { run: 'all', opt: 'all', wf: 'all', dna: 'all', form: 'all', build: 'all', teach: 'all', vs: 'tf', expert: 'none', mt5: 'none' };
const RULE_TABS = new Set(['run', 'opt', 'wf', 'dna', 'vs']);
const MOST_REQUESTS = 100, BLOCK = 200000;
const FIVE_YEARS = 5 * 365 * 86400;
const DEVICE = /^(con|prn|aux|nul|com\d|lpt\d)$/i;

export { gridSize, narrowed } from './backtest.js';

export const PROMPT = `You are writing a Pine Script v5 strategy for a back-testing program. Its translator accepts only a narrow subset of the language: a script that breaks any rule below is refused with its line number, never half-translated, so keep to the rules exactly.

MUST
- Begin with //@version=5 and a strategy(...) call.
- Enter with strategy.entry.
- Make every number a person might change an input.int or input.float with minval and maxval: those become the knobs the grid search turns.
- Put conditions in an indented if block.
- Draw at least one plot().

MUST NOT — each of these is refused
- Another symbol, or a lower timeframe.
- while, break, continue or switch.
- Arrays, matrices or maps; drawing objects (line.new, label.new, box.new, table.new).
- Reading the account's own state (strategy.position_size, strategy.equity and the like).
- session.*, timeframe.*, syminfo.* (except syminfo.tickerid as the first argument of request.security), bar_index, time, hour or dayofweek.
- barstate.* other than barstate.isconfirmed and barstate.islast, which are always true here.
- str.* functions.
- limit= or stop= on strategy.entry.
- qty_percent below 100 on strategy.exit; trail_points different from trail_offset.
- Declaring a name again inside a block.

ALLOWED
- for loops with a fixed count; var and varip; your own functions.
- request.security of this symbol on a higher timeframe.
- qty= on entries (read, not used for sizing).
- Statements over several lines.

AVAILABLE
- The series open, high, low, close, volume, hl2, hlc3, ohlc4; the ta.* and math.* functions; functions that return tuples.
- Exits with strategy.exit in ticks (loss=, profit=, trail_points=) or in prices (stop=, limit=), and strategy.close.

STYLE
- One idea per script, named clearly in strategy("...").
- Short names; a comment over each block saying what it is for.

Now write the strategy for this idea:
<<<describe your idea here>>>
`;

const PINE_EXAMPLE = 'export const STRATEGY = {\n  key: \'my-rule\',\n  label: \'My rule\',\n  overlay: true,\n  params: [{ key: \'len\', label: \'Length\', value: 20, min: 2, max: 200, step: 1 }],\n  build(rows, params) {\n    const when = rows.map((r, i) => (i > 0 && r.c > rows[i - 1].h ? 1 : 0));\n    return { entries: [{ id: \'L\', dir: 1, when }], closes: [], exits: [{ id: \'x\', from: \'L\', loss: 300, profit: 600 }] };\n  },\n};';

const L = {
  strategies: [], chosen: null, rows: null, inst: null, rates: null, coin: false, loadedFor: '',
  last: null, opt: null, wf: null, busy: false, stop: false, balanceSet: '10000', found: false,
  lastGood: new Map(), failed: new Map(), tab: 'run', spec: builder.blankSpec(),
};
let shared = null;
let attached = false;

// ---- small helpers

const e = escapeHtml;
const setText = (el, text) => { if (el) el.textContent = text; };
export function frame() {
  return new Promise((resolve) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => { ch.port1.close(); resolve(); };
    ch.port2.postMessage(0);
  });
}
const num = (el) => {
  const s = String(el?.value ?? '').trim().replace(/[\u06f0-\u06f9]/g, (d) => String(d.charCodeAt(0) - 0x6f0)).replace(/[\u0660-\u0669]/g, (d) => String(d.charCodeAt(0) - 0x660));
  return s === '' ? null : Number(s);
};
const orDefault = (el, d) => { const n = num(el); return n ? n : d; };

function fig(v, d) {
  if (v === null || v === undefined || !Number.isFinite(v)) return '—';
  const [w, f] = Math.abs(v).toFixed(d).split('.');
  return faNum(signed(v, grouped(w) + (f ? '.' + f : ''), '', '−'));
}
const whole = (v) => fig(v, 0);
const two = (v) => fig(v, 2);
const perCent = (v) => (Number.isFinite(v) ? fig(v, 1) + (language() === 'fa' ? '٪' : '%') : '—');
const moneyIn = (coin) => (v) => (coin ? fig(v, Math.abs(v) >= 1 ? 4 : 6) : whole(v));
const perTradeIn = (coin) => (v) => (coin ? moneyIn(true)(v) : two(v));
const toned = (v, shown) => `<span class="${toneOf(v, shown)}">${e(shown)}</span>`;
const dateOf = (t) => faNum(stampDate(t));
const counted = (n) => faNum(grouped(String(Math.round(n))));

function say(out, html, kind = 'note') {
  if (!out) return;
  out.className = 'lab-out ' + kind;
  out.innerHTML = html;
}
const sayText = (out, text, kind = 'note') => say(out, e(text), kind);

// ---- tabs and the one-run guard

function showTab(tab) {
  L.tab = tab;
  for (const c of $$('#labBody [data-tab]')) c.classList.toggle('on', c.dataset.tab === tab);
  for (const p of $$('#labBody [data-pane]')) p.classList.toggle('hidden', p.dataset.pane !== tab);
  const used = CTX_USED[tab] || 'all';
  for (const f of $$('#labBody [data-ctx]')) f.classList.toggle('hidden', used === 'none' || (used === 'tf' && f.dataset.ctx !== 'tf'));
  $('#labRule')?.classList.toggle('hidden', !RULE_TABS.has(tab));
  if (tab === 'vs') refreshSessions();
  if (tab === 'mt5') drawFolders($('#lab')).catch((err) => log.failed('lab', 'the folder cards were not drawn', err));
  if (shared && typeof shared.tabShown === 'function') shared.tabShown(tab);
}

async function guarded(out, fn, { stoppable = false } = {}) {
  if (L.busy) return;
  L.busy = true;
  L.stop = false;
  const buttons = $$('#labBody button.primary');
  for (const b of buttons) b.disabled = true;
  $('#labStop')?.classList.toggle('hidden', !stoppable);
  try {
    await fn();
  } catch (err) {
    const msg = err && err.message ? err.message : String(err);
    if (msg === STOPPED) sayText(out, t(STOPPED), 'note');
    else {
      log.failed('lab', 'a lab run failed', err);
      sayText(out, t(msg), 'error');
    }
  } finally {
    L.busy = false;
    for (const b of buttons) b.disabled = false;
    $('#labStop')?.classList.add('hidden');
  }
}
function checkStop() { if (L.stop) throw new Error(STOPPED); }
const refuse = (text) => { throw new Error(text); };

// ---- the strategies in the folder

async function findStrategies() {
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
  let kept = null;
  st.prepare = async (rows, params, env) => {
    const out = await sandbox.build(file, 'lab', null, rows, params, env);
    kept = { rows, params: JSON.stringify(params || {}), out };
  };
  st.build = (rows, params) => {
    if (!kept || kept.rows !== rows || kept.params !== JSON.stringify(params || {})) throw new Error('the strategy was not run first');
    const out = kept.out;
    kept = null;
    return out;
  };
  return st;
}

function choose(s) {
  L.chosen = s;
  L.last = null;
  L.opt = null;
  L.wf = null;
  drawStrategies();
  drawParams();
}

function drawStrategies() {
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

function drawParams() {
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

function readParams() {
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

function readSweeps() {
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

function coinFor(inst) { return !!(inst && new Account(inst).countsInCoin); }

function fillContext() {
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

function accountOptions() {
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

export async function loadBars(symbol, tfName, from, to, fetchBars = api.bars) {
  const rows = [];
  let at = from;
  const standard = TF_LIST.includes(tfName);
  for (let k = 0; k < MOST_REQUESTS; k++) {
    const bars = await fetchBars(symbol, tfName, { from: at, to, limit: BLOCK });
    const got = bt.toRows(bars, at, to);
    for (const r of got) if (!rows.length || r.t > rows[rows.length - 1].t) rows.push(r);
    const n = bars?.n ?? 0;
    if (!n || (standard && n < BLOCK) || !rows.length) break;
    at = rows[rows.length - 1].t + 1;
    if (at > to) break;
  }
  return rows;
}

async function loadHistory() {
  const inst = S.inst;
  if (!inst) refuse(t('No instrument is open. Pick one on the chart first.'));
  const { from, to } = readRange();
  const tfName = $('#labTf')?.value || 'H1';
  const key = [inst.symbol, tfName, cutRule(), from, to].join('|');
  if (L.loadedFor === key && L.rows && L.rows.length) return L.rows;
  const rows = await loadBars(inst.symbol, tfName, from, to);
  if (rows.length < 200) {
    refuse(WEB ? tf('Only {n} bars in that range. Widen the dates.', { n: counted(rows.length) })
      : tf('Only {n} bars in that range. Download more history, or widen the dates.', { n: counted(rows.length) }));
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

// ---- the back-test page

function refusalText(r) {
  const parts = [];
  let margin = 0;
  for (const [why, n] of Object.entries(r.refused || {})) {
    if (why === 'not enough free margin' || why === 'not enough money') margin += n;
    else parts.push(tf('. {n} entries were refused: {why}', { n: counted(n), why: t(why).replace(/\.$/, '') }));
  }
  if (margin) parts.unshift(tf('. {n} entries were blocked for margin', { n: counted(margin) }));
  if (r.unsized) parts.push(tf('. {n} entries had no stop, so they traded the fixed size', { n: counted(r.unsized) }));
  return parts.join('');
}

async function runIt() {
  const out = $('#labRunOut');
  await guarded(out, async () => {
    if (!L.chosen) refuse(t('No strategy chosen.'));
    sayText(out, t('Loading bars…'));
    const rows = await loadHistory();
    sayText(out, tf('Running over {n} bars…', { n: counted(rows.length) }));
    await frame();
    const opts = accountOptions();
    const params = readParams();
    const started = performance.now();
    const r = await bt.runBacktest(L.chosen, params, rows, L.inst, opts);
    const secs = (performance.now() - started) / 1000;
    L.last = { ...r, ran: { strategy: L.chosen, params, opts, rows }, inst: L.inst, tf: $('#labTf').value, balanceAt: opts.balance, leverage: opts.leverage, coin: L.coin };
    drawBacktest(L.last, secs);
  });
}

function drawBacktest(r, secs) {
  const out = $('#labRunOut');
  const m = moneyIn(r.coin), pt = perTradeIn(r.coin);
  const figs = $('#labFigs'), save = $('#labSaveRow');
  if (!r.trades.length) {
    sayText(out, t('The rule never triggered over that range. Either the condition is never true, or every entry was blocked — widen the dates or check the settings.'), 'error');
    figs.innerHTML = '';
    save.classList.add('hidden');
    return;
  }
  let head = tf('{trades} trades over {bars} bars, {from} to {to}', { trades: counted(r.trades.length), bars: counted(r.bars), from: dateOf(r.from), to: dateOf(r.to) })
    + refusalText(r) + tf(' — {secs}s.', { secs: fig(secs, 1) });
  if (r.ran.strategy.needsVolume && !r.ran.rows.some((x) => x.v > 0)) head += ' ' + t('It reads the volume, and these bars carry none: what it works out from volume is not real.');
  sayText(out, head);
  save.classList.remove('hidden');
  const s = r.stats;
  const runOf = (n) => (n === 1 ? tf('{n} trade', { n: counted(n) }) : tf('{n} trades', { n: counted(n || 0) }));
  const dd = m(-(s.maxDrawdown || 0));
  const cells = [
    ['Net', toned(s.net, m(s.net))],
    ['Trades', e(counted(s.trades))],
    ['Win rate', e(perCent(s.winRate))],
    ['Profit factor', e(two(s.profitFactor))],
    ['Expectancy per trade', toned(s.expectancy, m(s.expectancy))],
    ['Expectancy in R', e(Number.isFinite(s.expectancyR) ? two(s.expectancyR) : '—')],
    ['Sharpe (annualised)', e(two(s.sharpe))],
    ['Worst drawdown', `<span class="down">${e(dd)} (${e(perCent(s.maxDrawdownPct))})</span>`],
    ['Recovery factor', e(s.recovery === Infinity ? '∞' : two(s.recovery))],
    ['Longest losing run', e(runOf(s.maxLossStreak))],
    ['Longest winning run', e(runOf(s.maxWinStreak))],
    ['Average win / loss', e(m(s.avgWin) + ' / ' + m(s.avgLoss))],
  ];
  figs.innerHTML = cells.map(([k, v]) => `<div class="lab-fig"><small>${e(t(k))}</small><b>${v}</b></div>`).join('');
  drawCurve($('#labCurve'), r.curve, r.balanceAt);
  const dist = r.distribution;
  drawHistogram($('#labHist'), dist);
  const unit = dist.unit === 'R' ? 'R' : t('money');
  const f = dist.unit === 'R' ? two : pt;
  let shape = tf('Median trade {median} {unit}, worst {worst}, best {best}.', { median: f(dist.median), unit, worst: f(dist.worst), best: f(dist.best) });
  let bold = '';
  if (!(s.net > 0)) shape += ' ' + t('There was no profit to divide up.');
  else if (dist.tailShare > 60) bold = tf('<b>{pct} of everything made came from the best 5% of trades</b> — take those away and there is nothing here.', { pct: e(perCent(dist.tailShare)) });
  else shape += ' ' + tf('The best 5% of trades produced {pct} of the total.', { pct: perCent(dist.tailShare) });
  say($('#labShape'), e(shape) + (bold ? ' ' + bold : ''));
  sayText($('#labNoiseOut'), t('A curve on its own is not evidence. Run the control below before believing any of the above.'));
}

async function noise() {
  const out = $('#labNoiseOut');
  await guarded(out, async () => {
    const last = L.last;
    if (!last) refuse(t('Run the backtest first.'));
    const runs = Math.min(200, Math.max(5, Math.round(orDefault($('#labRuns'), 30))));
    const { strategy, params, opts, rows } = last.ran;
    const r = await bt.nullControl(strategy, params, rows, last.inst, opts, {
      runs,
      onStep: async (i, n) => {
        checkStop();
        if (i < n) sayText(out, tf('Shuffling history: {i} of {n}…', { i: counted(i + 1), n: counted(n) }));
        await frame();
      },
    });
    const z = r.z ?? 0;
    const strong = r.percentile >= 95 && z >= 2;
    let html = tf('The same rule on {runs} shuffled versions of this history: the real result sits at <b>percentile {pc}</b> of them.', { runs: e(counted(runs)), pc: e(whole(r.percentile)) });
    if (r.z !== null) html += ' ' + e(tf(r.z >= 0 ? '{sd} standard deviations above the middle of them.' : '{sd} standard deviations below the middle of them.', { sd: two(Math.abs(r.z)) }));
    html += ' ' + e(tf('{n} of {runs} noise runs were profitable too.', { n: counted(r.profitableOnNoise), runs: counted(runs) })) + '<br>';
    html += strong ? t('That is a real difference from noise <i>on this data</i>. It says nothing yet about data the settings were not chosen from — walk forward next.')
      : t('<b>This is what noise looks like.</b> The rule did not do anything on the real bars that it does not also do on shuffled ones. Whatever the curve above looks like, there is no edge measured here.');
    say(out, html, strong ? 'note' : 'error');
  }, { stoppable: true });
}

// ---- the grid search and the walk forward

function cappedSweeps(out, sweeps) {
  const cells = bt.gridSize(sweeps);
  if (cells <= bt.CAP) return { sweeps, cells, narrowed: false };
  const cut = bt.narrowed(sweeps, bt.CAP);
  sayText(out, tf('{cells} combinations — only the first {cap} will run. Narrow a range or use a bigger step.', { cells: counted(cells), cap: counted(bt.gridSize(cut)) }));
  return { sweeps: cut, cells, narrowed: true };
}

const settingsText = (params, joiner) => Object.entries(params || {}).map(([k, v]) => `${k}=${v}`).join(joiner);

async function optimiseIt() {
  const out = $('#labOptOut');
  await guarded(out, async () => {
    if (!L.chosen) refuse(t('No strategy chosen.'));
    const sweeps = readSweeps();
    if (!Object.keys(sweeps).length) refuse(t('Tick at least one setting to sweep.'));
    await loadHistory();
    const capped = cappedSweeps(out, sweeps);
    await frame();
    const minTrades = Math.round(orDefault($('#labMin'), 30));
    const score = $('#labScore')?.value || 'recovery';
    const r = await bt.optimise(L.chosen, readParams(), capped.sweeps, L.rows, L.inst, accountOptions(), {
      score, minTrades, walkCells,
      onStep: async (i, n) => {
        checkStop();
        if (i % 5 === 0 || i === n) sayText(out, tf('Tested {i} of {n} combinations…', { i: counted(i), n: counted(n) }));
        await frame();
      },
    });
    if (capped.narrowed) { r.truncated = true; r.dropped = capped.cells - r.tested; }
    L.opt = r;
    if (!r.best) { sayText(out, tf('Nothing reached {n} trades. Lower the minimum, widen the dates, or loosen the rule.', { n: counted(minTrades) }), 'error'); return; }
    const m = moneyIn(L.coin);
    let html = tf('<b>Read this before the table.</b> A grid always has a best cell — on real data, on noise, on anything. {tested} combinations were tried, so the top one is the best of {tested} guesses, not a discovery. It means nothing until it survives the Walk forward tab.', { tested: e(counted(r.tested)) });
    if (r.truncated) html += ' ' + e(r.dropped === 1 ? t('1 combination was not run — the grid was larger than the cap.') : tf('{n} combinations were not run — the grid was larger than the cap.', { n: counted(r.dropped) }));
    if (r.plateau) {
      const v = { inTop: counted(r.plateau.inTop), profitable: counted(r.plateau.profitable) };
      html += ' ' + e(r.plateau.share < 60 ? tf('Of the top {inTop} cells, {profitable} were profitable — the peak is a spike, not a plateau, which is the signature of a fluke.', v)
        : tf('Of the top {inTop} cells, {profitable} were profitable — a broad peak, which at least is consistent.', v));
    }
    const rows = r.results.filter((x) => x.score !== -Infinity).slice(0, 40);
    html += table(['Settings', 'Net', 'Trades', 'Win', 'PF', 'Sharpe', 'Drawdown', 'Lose run'], rows.map((x) => [
      `<code>${e(settingsText(x.params, '  '))}</code>`, toned(x.net, m(x.net)), e(counted(x.trades)), e(perCent(x.winRate)),
      e(x.profitFactor === Infinity ? '∞' : two(x.profitFactor)), e(x.sharpe === null ? '—' : two(x.sharpe)), e(m(x.maxDrawdown)), e(counted(x.maxLossStreak))]));
    say(out, html, 'error');
  }, { stoppable: true });
}

function table(heads, rows) {
  return '<table class="lab-table"><tr>' + heads.map((h) => `<th>${e(t(h))}</th>`).join('') + '</tr>'
    + rows.map((r) => '<tr>' + r.map((c) => `<td>${c}</td>`).join('') + '</tr>').join('') + '</table>';
}

async function walkItForward() {
  const out = $('#labWfOut');
  await guarded(out, async () => {
    if (!L.chosen) refuse(t('No strategy chosen.'));
    const sweeps = readSweeps();
    if (!Object.keys(sweeps).length) refuse(t('Tick at least one setting to sweep, in the Optimise tab. Walk forward has nothing to choose otherwise.'));
    await loadHistory();
    const capped = cappedSweeps(out, sweeps);
    await frame();
    const opts = accountOptions();
    const windows = Math.round(orDefault($('#labWin'), 5));
    const r = await bt.walkForward(L.chosen, readParams(), capped.sweeps, L.rows, L.inst, opts, {
      windows, trainShare: orDefault($('#labTrain'), 70) / 100, score: $('#labScore')?.value || 'recovery', minTrades: Math.round(orDefault($('#labMin'), 10)),
      onStep: async (i, n) => { checkStop(); sayText(out, tf('Window {i} of {n}…', { i: counted(i), n: counted(n) })); await frame(); },
      onLet: async () => { checkStop(); await frame(); },
    });
    L.wf = { ...r, rows: L.rows, inst: L.inst, balanceAt: opts.balance, coin: L.coin };
    if (!r.windows) { sayText(out, t('No window had enough bars.'), 'error'); return; }
    const m = moneyIn(L.coin), pt = perTradeIn(L.coin), s = r.stats;
    const nothing = !r.legs.some((l) => l.inSample);
    const good = !nothing && r.efficiency !== null && r.efficiency >= 50 && s.net > 0 && r.consistent > r.windows / 2;
    let html = tf('<b>Out of sample only:</b> {trades} trades, net {net}, expectancy {exp}, Sharpe {sharpe}, worst drawdown {dd}.', {
      trades: e(counted(s.trades || 0)), net: e(m(s.net || 0)), exp: e(pt(s.expectancy || 0)), sharpe: e(two(s.sharpe)), dd: e(m(s.maxDrawdown || 0)),
    }) + '<br>';
    if (!nothing) {
      if (r.efficiency === null) html += e(t('The training windows made nothing, so there is nothing to have kept.'));
      else if (r.efficiency < 0) html += e(tf('It did not keep any of what the training windows promised — it lost {times} times as much as they made.', { times: fig(Math.abs(r.efficiency) / 100, 1) }));
      else html += e(tf('Kept {pct} of what the training windows promised.', { pct: perCent(r.efficiency) }));
      html += ' ' + e(tf('{good} of {all} windows were profitable.', { good: counted(r.consistent), all: counted(r.windows) })) + '<br>';
    }
    html += e(nothing ? t('Nothing was chosen: no training window had enough trades to choose settings by, so every window ran them as they are set. Lower «Ignore below», or widen the dates.')
      : good ? t('It kept most of what it promised, in most windows. That is as close to evidence as a backtest gets.')
        : t('This did not survive. The settings that won on each training window did not repeat on the bars that followed them — which is what fitting noise looks like from the outside.'));
    html += table(['#', 'Trained on', 'Chose', 'Made there', 'Then tested on', 'Made here', 'Trades'], r.legs.map((l) => [
      e(counted(l.window)), e(dateOf(l.trainFrom) + ' → ' + dateOf(l.trainTo)),
      `<code>${e(settingsText(l.chosen, ' '))}</code>` + (l.inSample ? '' : ' ' + e(t('(as set: nothing traded enough to choose)'))),
      l.inSample ? toned(l.inSample.net, m(l.inSample.net)) : '—', e(dateOf(l.testFrom) + ' → ' + dateOf(l.testTo)),
      `<b>${toned(l.outOfSample.net, m(l.outOfSample.net))}</b>`, e(counted(l.outOfSample.trades))]));
    say(out, html, good ? 'note' : 'error');
    drawCurve($('#labWfCurve'), r.curve, opts.balance);
  }, { stoppable: true });
}

// ---- the breakdown

const AXIS_TITLES = [['direction', 'Direction'], ['trend', 'Which side of the 200 average'], ['volatility', 'How busy the market was'],
  ['session', 'Session'], ['day', 'Day of the week'], ['hour', 'Hour it was opened (UTC)']];

async function dnaIt() {
  const out = $('#labDnaOut');
  await guarded(out, async () => {
    const fromWf = L.wf && L.wf.trades.length;
    const src = fromWf ? L.wf : L.last;
    if (!src || !src.trades.length) refuse(t('Run a backtest first.'));
    const rows = fromWf ? L.wf.rows : L.last.ran.rows;
    const d = bt.dna(src.trades, rows);
    const pt = perTradeIn(src.coin);
    const m = moneyIn(src.coin);
    let html = e(tf('Built from the {source} trades.', { source: t(fromWf ? 'out-of-sample' : 'backtest') })) + ' ';
    const best = d.best[0], worst = d.worst[0];
    if (best && worst && best.expectancy > 0 && worst.expectancy < 0) {
      html += tf('Best: <b>{best}</b> ({bestExp} per trade over {bestN}). Worst: <b>{worst}</b> ({worstExp} over {worstN}). Before treating that as a filter, remember it was found by looking — split the sample and check the same split holds in the half you did not look at.', {
        best: e(groupName(best.name)), bestExp: e(pt(best.expectancy)), bestN: e(counted(best.trades)),
        worst: e(groupName(worst.name)), worstExp: e(pt(worst.expectancy)), worstN: e(counted(worst.trades)),
      });
    } else html += e(t('No bucket stands out far enough from the rest to be worth acting on.'));
    for (const [axis, title] of AXIS_TITLES) {
      const groups = d.axes[axis];
      if (!groups.length) continue;
      html += `<h5>${e(t(title))}</h5>` + table(['—', 'Trades', 'Win', 'Net', 'Per trade', 'PF', 'Lose run'], groups.map((g) => [
        e(groupName(g.name)), e(counted(g.trades)), e(perCent(g.winRate)), toned(g.net, m(g.net)), toned(g.expectancy, pt(g.expectancy)),
        e(g.profitFactor === Infinity ? '∞' : two(g.profitFactor)), e(counted(g.maxLossStreak || 0))]));
    }
    say(out, html);
  });
}
const groupName = (name) => (/^\d\d:00$/.test(name) ? faNum(name) : t(name));

// ---- the report file

export function fileNameFor(name, now = Date.now()) {
  const base = String(name).replace(/[^\p{L}\p{N}._-]+/gu, '-').replace(/^-+|-+$/g, '') || 'backtest';
  return base + '-' + stampDate(now / 1000) + '.html';
}

export function reportHtml(r, name, now = Date.now()) {
  const fa = language() === 'fa';
  const inst = r.inst || {};
  const point = Number(inst.point) > 0 ? Number(inst.point) : 1;
  const digits = Number.isInteger(inst.digits) ? inst.digits : Math.max(0, Math.round(-Math.log10(point)));
  const money = (v) => (r.coin ? moneyIn(true)(v) : fig(v, 2));
  const price = (p) => faNum((p * point).toFixed(digits));
  const d = new Date(now);
  const pad = (n) => String(n).padStart(2, '0');
  const made = `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}`;
  const s = r.stats;
  const pair = (k, v) => `<tr><th>${e(k)}</th><td>${e(v)}</td></tr>`;
  const ran = [
    pair(t('Strategy'), r.ran.strategy.label || r.ran.strategy.key), pair(t('Instrument'), inst.symbol || ''), pair(t('Timeframe'), r.tf),
    pair(t('From'), dateOf(r.from)), pair(t('To'), dateOf(r.to)), pair(t('Balance'), money(r.balanceAt)), pair(t('Leverage'), faNum(r.leverage)),
    ...Object.entries(r.params || {}).map(([k, v]) => pair(k, faNum(v))),
  ];
  const came = [
    pair(t('Net'), money(s.net)), pair(t('Trades'), faNum(s.trades)), pair(t('Win rate'), perCent(s.winRate)),
    pair(t('Profit factor'), s.profitFactor === Infinity ? '∞' : two(s.profitFactor)), pair(t('Expectancy'), money(s.expectancy)), pair(t('Largest drawdown'), money(s.maxDrawdown)),
  ];
  const trades = r.trades.map((p) => '<tr>' + [dateOf(p.openTime), dateOf(p.closeTime), t(p.side > 0 ? 'Buy' : 'Sell'), fig(p.lots, 2), price(p.open), price(p.close), money(p.profit)]
    .map((c) => `<td>${e(c)}</td>`).join('') + '</tr>').join('');
  const heads = ['Opened at', 'Closed at', 'Side', 'Lots', 'Entry price', 'Exit price', 'Profit'].map((h) => `<th>${e(t(h))}</th>`).join('');
  return `<!doctype html><html lang="${fa ? 'fa' : 'en'}" dir="${fa ? 'rtl' : 'ltr'}"><head><meta charset="utf-8"><title>${e(name)}</title><style>`
    + 'body{font:14px/1.5 system-ui,sans-serif;margin:32px;color:#1d2330}main{max-width:860px;margin:0 auto}table{border-collapse:collapse;width:100%;margin:6px 0 18px}'
    + 'th,td{padding:4px 8px;border-bottom:1px solid #dde2ea;text-align:start}td{font-variant-numeric:tabular-nums}h2{font-size:16px;margin-top:24px}.sub{color:#667}'
    + `</style></head><body><main><h1>${e(name)}</h1><p class="sub">${e(t('Made by Pelorin'))} · ${e(faNum(made))} UTC</p>`
    + `<h2>${e(t('What was run'))}</h2><table>${ran.join('')}</table><h2>${e(t('What came out'))}</h2><table>${came.join('')}</table>`
    + `<h2>${e(t('The trades'))}</h2><table><tr>${heads}</tr>${trades}</table></main></body></html>`;
}

function saveResult() {
  const r = L.last;
  if (!r) return;
  const name = String($('#labName')?.value || '').trim() || r.ran.strategy.label || t('A backtest');
  const url = URL.createObjectURL(new Blob([reportHtml(r, name)], { type: 'text/html' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = fileNameFor(name);
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
  sayText($('#labSaveSaid'), t('Saved.'));
}

// ---- drawing

function canvasSized(cv) {
  const w = cv.clientWidth || 560, h = cv.clientHeight || 120, dpr = globalThis.devicePixelRatio || 1;
  cv.width = Math.round(w * dpr);
  cv.height = Math.round(h * dpr);
  const g = cv.getContext('2d');
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.clearRect(0, 0, w, h);
  return { g, w, h };
}

function drawCurve(cv, curve, balance) {
  if (!cv) return;
  const { g, w, h } = canvasSized(cv);
  if (!curve || curve.length < 2) return;
  const ys = curve.map((p) => p.equity);
  const lo = Math.min(balance, ...ys), hi = Math.max(balance, ...ys);
  const span = hi - lo || 1, pad = 6;
  const x = (i) => pad + (i * (w - 2 * pad)) / (curve.length - 1);
  const y = (v) => h - pad - ((v - lo) * (h - 2 * pad)) / span;
  let peak = -Infinity, peakAt = 0, from = 0, to = 0, deepest = 0;
  ys.forEach((v, i) => {
    if (v > peak) { peak = v; peakAt = i; }
    if (peak - v > deepest) { deepest = peak - v; from = peakAt; to = i; }
  });
  if (deepest > 0) {
    g.fillStyle = 'rgba(224,79,95,0.15)';
    g.fillRect(x(from), pad, x(to) - x(from), h - 2 * pad);
  }
  g.strokeStyle = 'rgba(138,147,165,0.6)';
  g.setLineDash([4, 4]);
  g.beginPath(); g.moveTo(pad, y(balance)); g.lineTo(w - pad, y(balance)); g.stroke();
  g.setLineDash([]);
  g.strokeStyle = ys[ys.length - 1] >= balance ? '#26a67b' : '#e04f5f';
  g.lineWidth = 1.5;
  g.beginPath();
  ys.forEach((v, i) => (i ? g.lineTo(x(i), y(v)) : g.moveTo(x(i), y(v))));
  g.stroke();
}

function drawHistogram(cv, dist) {
  if (!cv) return;
  const { g, w, h } = canvasSized(cv);
  const bins = dist && Array.isArray(dist.bins) ? dist.bins : [];
  if (!bins.length) return;
  const most = Math.max(1, ...bins.map((b) => b.count));
  const pad = 6, foot = 16, bw = (w - 2 * pad) / bins.length;
  bins.forEach((b, i) => {
    g.fillStyle = b.to <= 0 ? '#e04f5f' : b.from >= 0 ? '#26a67b' : '#8a93a5';
    const bh = ((h - pad - foot) * b.count) / most;
    g.fillRect(pad + i * bw + 1, h - foot - bh, Math.max(1, bw - 2), bh);
  });
  const lo = bins[0].from, hi = bins[bins.length - 1].to;
  if (lo < 0 && hi > 0) {
    const x0 = pad + ((0 - lo) / (hi - lo)) * (w - 2 * pad);
    g.strokeStyle = '#dfe5ee';
    g.beginPath(); g.moveTo(x0, pad); g.lineTo(x0, h - foot); g.stroke();
  }
  g.fillStyle = '#8a93a5';
  g.font = '11px system-ui, sans-serif';
  const unit = dist.unit === 'R' ? 'R' : '';
  g.textAlign = 'left';
  g.fillText(faNum(fig(lo, 2)) + unit, pad, h - 3);
  g.textAlign = 'right';
  g.fillText(faNum(fig(hi, 2)) + unit, w - pad, h - 3);
}

// ---- against your trading

export function refreshSessions(choose) {
  const sel = $('#labVsRun');
  if (!sel) return Promise.resolve();
  const want = choose || sel.value;
  return api.sessions().then((answer) => {
    const rows = Array.isArray(answer?.sessions) ? answer.sessions : [];
    sel.textContent = '';
    if (!rows.length) { sel.appendChild(new Option(t('— no saved sessions —'), '')); return; }
    for (const r of rows) {
      const n = Number(r.trades) || 0;
      const text = String(r.name) + joint(' · ') + tf(n === 1 ? '{symbol}, {n} trade' : '{symbol}, {n} trades', { symbol: String(r.symbol || ''), n: counted(n) });
      sel.appendChild(new Option(text, String(r.name)));
    }
    if ([...sel.options].some((o) => o.value === want)) sel.value = want;
  }, (err) => {
    log.failed('lab', 'the saved runs were not listed', err);
    sel.textContent = '';
    sel.appendChild(new Option(t('— could not read them —'), ''));
  });
}

const FINITE_SETTINGS = ['balance', 'leverage', 'spread', 'commission', 'swapLong', 'swapShort', 'feeMaker', 'feeTaker', 'maintenanceRate', 'stopOut'];

// The walk's options from a saved run's account settings and the person's trades.
export function againstOptions(settings, trades, inst, lab) {
  const s = settings && typeof settings === 'object' ? settings : {};
  const got = {};
  for (const k of FINITE_SETTINGS) {
    const v = s[k];
    if (typeof v !== 'number' || !Number.isFinite(v) || Math.abs(v) > 1e15) continue;
    if ((k === 'balance' || k === 'leverage') && !(v > 0)) continue;
    got[k] = v;
  }
  for (const k of ['currency', 'marginMode']) if (typeof s[k] === 'string' && s[k].length <= 32) got[k] = s[k];
  const typical = new Account(inst).typicalSpread;
  const runSpread = got.spread !== undefined ? got.spread : typical;
  const sizes = new Map();
  for (const p of trades) if (p.lots > 0) sizes.set(p.lots, (sizes.get(p.lots) || 0) + 1);
  let lots = 0.1, most = 0;
  for (const [size, n] of sizes) if (n > most || (n === most && size > lots)) { lots = size; most = n; }
  const o = {
    balance: got.balance ?? 10000, leverage: got.leverage ?? 100, spread: inst.has_spread ? 0 : runSpread - typical,
    commission: got.commission ?? 0, swapLong: got.swapLong ?? 0, swapShort: got.swapShort ?? 0, lots, sizing: 'fixed',
    maxOpen: lab.maxOpen || 1, reverse: !!lab.reverse,
  };
  for (const k of bt.PASSED_ON) if (got[k] !== undefined) o[k] = got[k];
  return { opts: o, runSpread };
}

// The person's closed trades of a saved run as whole positions, with the ones that cannot be read left out.
export function tradesOfRun(data) {
  const closed = Array.isArray(data?.account?.closed) ? data.account.closed.slice(-MOST_RESTORED_CLOSED) : [];
  const revived = [];
  for (const row of closed) {
    const p = reviveRow(row, Position);
    if (!p || !(p.openTime > 0) || !(p.closeTime > 0) || p.closeTime < p.openTime || (p.side !== 1 && p.side !== -1)) continue;
    revived.push(p);
  }
  return positions(revived);
}

export function spanOf(trades) {
  let first = Infinity, last = -Infinity;
  for (const p of trades) { if (p.openTime < first) first = p.openTime; if (p.closeTime > last) last = p.closeTime; }
  return { first, last };
}

async function againstIt() {
  const out = $('#labVsOut');
  await guarded(out, async () => {
    if (!L.chosen) refuse(t('Add a strategy in the first tab.'));
    const name = $('#labVsRun')?.value;
    if (!name) refuse(t('No saved session to compare against.'));
    sayText(out, t('Loading the session…'));
    const data = await api.loadSession(name);
    const mine = tradesOfRun(data);
    if (!mine.length) refuse(t('That session has no closed trades in it.'));
    const symbol = String(data?.symbol ?? data?.account?.symbol ?? '').slice(0, 64);
    const inst = (S.instruments || []).find((r) => r && r.symbol === symbol);
    if (!inst) refuse(tf('{symbol} is not downloaded here, so its bars cannot be read.', { symbol }));
    const { first, last } = spanOf(mine);
    if (last - first > MOST_AGAINST_SPAN) refuse(t('That session spans too many years to compare in one run.'));
    const tfName = $('#labTf')?.value || 'H1';
    const warm = 400 * (tfSeconds(tfName) || 3600);
    sayText(out, tf('Reading {symbol} bars…', { symbol }));
    const rows = await loadBars(symbol, tfName, first - warm, last);
    if (rows.length < 50) refuse(t('Too few bars in that stretch to run anything over.'));
    const { opts, runSpread } = againstOptions(data?.account?.settings, mine, inst, { maxOpen: Math.round(orDefault($('#acMax'), 1)), reverse: !!$('#acRev')?.checked });
    const rates = await crossRates(inst, rows);
    if (rates) opts.rates = rates;
    if (String(inst.market || '').toLowerCase() === 'perp') {
      try { const f = await api.funding(symbol); if (Array.isArray(f?.stamps)) opts.funding = f.stamps; else if (Array.isArray(f)) opts.funding = f; } catch (err) { log.failed('lab', 'the funding stamps did not arrive', err); }
    }
    sayText(out, tf('Running the rule over {n} bars…', { n: counted(rows.length) }));
    await frame();
    const r = await bt.runBacktest(L.chosen, readParams(), rows, inst, opts);
    const theirs = r.trades.filter((p) => p.openTime >= first);
    const { compare, readable } = await import('./against.js');
    const c = compare(mine, theirs);
    const read = readable(c);
    const coin = !!new Account(inst, { currency: opts.currency }).countsInCoin;
    say(out, againstReport({ symbol, name, tf: tfName, opts, inst, rows, first, last, runSpread, c, read, coin }), read.enough ? 'note' : 'error');
  });
}

function againstReport({ symbol, name, tf: tfName, opts, inst, rows, first, last, runSpread, c, read, coin }) {
  const m = moneyIn(coin);
  const mt = (v) => { const s = m(v); return /[1-9\u06f1-\u06f9]/.test(s) ? toned(v, s) : e(s); };
  let spread = runSpread;
  if (inst.has_spread) {
    const sp = rows.filter((r) => r.t >= first && r.t <= last).map((r) => r.sp).sort((a, b) => a - b);
    spread = sp.length ? sp[Math.floor(sp.length / 2)] : 0;
  }
  let html = tf('<b>{symbol}</b> · {name} · {tf} · {lots} lots, spread {spread}, commission {commission} — <b>the session\'s own settings</b>, so this is your trading against your rule and not against a different account.', {
    symbol: e(symbol), name: e(name), tf: e(tfName), lots: e(two(opts.lots)), spread: e(faNum(spread)), commission: e(two(opts.commission)),
  }) + '<br>' + e(tf('You took {mine}; the rule took {theirs}.', { mine: counted(c.totals.mineTrades), theirs: counted(c.totals.theirsTrades) }));
  if (!read.enough) html += `<br><b>${e(t(read.why))}</b>`;
  const blockOf = (title, lead, rows) => `<div class="lab-vs"><h5>${e(t(title))}</h5><p>${e(t(lead))}</p>`
    + rows.map(([k, v]) => `<div class="lab-fig"><small>${e(t(k))}</small><b>${v}</b></div>`).join('') + '</div>';
  const held = c.exits.heldLonger;
  const heldText = !Number.isFinite(held) || Math.abs(held) < 60 ? t('about the same')
    : tf(held > 0 ? '{h}h longer' : '{h}h sooner', { h: fig(Math.abs(held) / 3600, 1) });
  html += blockOf('What the rule took and you did not', c.missed.trades ? 'The cost of not pulling the trigger — but read both halves: the trades you skipped include the losers you also avoided.' : 'Nothing. Every entry the rule found, you took.', [
    ['Trades', e(counted(c.missed.trades))], ['Of those, winners', e(counted(c.missed.wins))], ['What they would have won', mt(c.missed.wonBy)],
    ['What they would have lost', mt(-Math.abs(c.missed.lostBy))], ['Net', mt(c.missed.net)]]);
  const d = c.discretion;
  html += blockOf('What you took and the rule would not', d.trades ? 'What your judgement is worth, and the one figure no other tool can give you. Negative over a real sample means the rule on its own is the better trader.' : 'Nothing. You took no trade the rule would not have taken.', [
    ['Trades', e(counted(d.trades || 0))], ['Of those, winners', e(counted(d.wins || 0))], ['What they won', mt(d.wonBy || 0)],
    ['What they lost', mt(-Math.abs(d.lostBy || 0))], ['Net — the value of your discretion', mt(d.net || 0)]]);
  html += blockOf('The same trade, two exits', c.exits.trades ? 'You both entered, so whatever separates these is how you got out.' : 'You and the rule never took the same trade.', [
    ['Trades you both took', e(counted(c.exits.trades))], ['You made', mt(c.exits.mine)], ['The rule made', mt(c.exits.theirs)],
    ['Difference — your exits', mt(c.exits.difference)], ['You did better on', e(tf('{a} of {b}', { a: counted(c.exits.betterCount), b: counted(c.exits.trades) }))],
    ['You stayed in, on average', e(heldText)]]);
  html += '<hr>' + blockOf('And the totals, last', 'Deliberately last. Over a few dozen trades this is close to a coin toss, and the three breakdowns above say something it cannot. The shuffle in the journal will show how little a difference of this size means.', [
    ['You', mt(c.totals.mine)], ['Your rule', mt(c.totals.theirs)]]);
  return html;
}

// ---- the condition form

function operandRow(op, side) {
  const o = op || { kind: 'price', name: 'close' };
  const wrap = document.createElement('span');
  wrap.className = 'fm-op';
  wrap.dataset.side = side;
  const kind = document.createElement('select');
  kind.dataset.f = 'kind';
  for (const [v, label] of [['ind', 'an indicator'], ['price', 'the price'], ['number', 'a number']]) kind.appendChild(new Option(t(label), v));
  kind.value = o.kind === 'ind' || o.kind === 'number' ? o.kind : 'price';
  wrap.appendChild(kind);
  if (kind.value === 'number') {
    const n = document.createElement('input');
    n.type = 'text';
    n.dataset.f = 'value';
    n.value = String(Number(o.value) || 0);
    wrap.appendChild(n);
  } else if (kind.value === 'price') {
    const p = document.createElement('select');
    p.dataset.f = 'name';
    for (const s of builder.SOURCES) p.appendChild(new Option(t(s.label), s.key));
    p.value = builder.byKey(builder.SOURCES, o.name) ? o.name : 'close';
    wrap.appendChild(p);
  } else {
    const b = document.createElement('select');
    b.dataset.f = 'name';
    for (const s of builder.BLOCKS) b.appendChild(new Option(t(s.label), s.key));
    const blk = builder.byKey(builder.BLOCKS, o.name) || builder.BLOCKS[0];
    b.value = blk.key;
    wrap.appendChild(b);
    for (const a of blk.args) {
      const lead = document.createElement('span');
      lead.textContent = t(a.key === 'off' ? 'and an offset of' : 'with a length of');
      const n = document.createElement('input');
      n.type = 'text';
      n.dataset.arg = a.key;
      n.value = String(o.args && Number(o.args[a.key]) ? o.args[a.key] : a.default);
      wrap.append(lead, n);
    }
    if (blk.src) {
      const lead = document.createElement('span');
      lead.textContent = t('on the price');
      const p = document.createElement('select');
      p.dataset.f = 'src';
      for (const s of builder.SOURCES) p.appendChild(new Option(t(s.label), s.key));
      p.value = builder.byKey(builder.SOURCES, o.src) ? o.src : 'close';
      wrap.append(lead, p);
    }
    if (o.ago) wrap.dataset.ago = String(o.ago);
  }
  return wrap;
}

function readOperand(wrap) {
  const kind = wrap.querySelector('[data-f="kind"]').value;
  if (kind === 'number') {
    const v = Number(wrap.querySelector('[data-f="value"]')?.value);
    return { kind, value: Number.isFinite(v) ? v : 0 };
  }
  if (kind === 'price') return { kind, name: wrap.querySelector('[data-f="name"]')?.value || 'close' };
  const name = wrap.querySelector('[data-f="name"]')?.value;
  const blk = builder.byKey(builder.BLOCKS, name);
  if (!blk) return { kind: 'ind', name: builder.BLOCKS[0].key, src: 'close', args: {} };
  const args = {};
  for (const a of blk.args) {
    const v = settingValue(a, wrap.querySelector(`[data-arg="${a.key}"]`)?.value, a.default);
    args[a.key] = v || a.default;
  }
  const out = { kind, name: blk.key, src: wrap.querySelector('[data-f="src"]')?.value || 'close', args };
  if (wrap.dataset.ago) out.ago = Number(wrap.dataset.ago);
  return out;
}

function drawForm() {
  const spec = L.spec;
  $('#fmTitle').value = spec.title;
  $('#fmSide').value = spec.side === 'short' ? 'short' : 'long';
  $('#fmStop').value = String(spec.exit.stop);
  $('#fmTarget').value = String(spec.exit.target);
  $('#fmTrail').value = String(spec.exit.trail);
  $('#fmOpp').checked = !!spec.exit.opposite;
  const box = $('#fmRows');
  box.textContent = '';
  spec.when.forEach((c, i) => {
    const row = document.createElement('div');
    row.className = 'fm-row';
    const n = document.createElement('b');
    n.textContent = faNum(i + 1);
    const when = document.createElement('span');
    when.textContent = t('when');
    const op = document.createElement('select');
    op.dataset.f = 'op';
    for (const o of builder.OPS) op.appendChild(new Option(t(o.label), o.key));
    op.value = builder.byKey(builder.OPS, c.op) ? c.op : 'above';
    row.append(n, when, operandRow(c.left, 'left'), op);
    if (builder.byKey(builder.OPS, op.value).pair) row.appendChild(operandRow(c.right, 'right'));
    else {
      const bars = document.createElement('input');
      bars.type = 'text';
      bars.dataset.f = 'bars';
      bars.value = String(c.bars || 3);
      const word = document.createElement('span');
      word.textContent = t('bars');
      row.append(bars, word);
    }
    const x = document.createElement('button');
    x.type = 'button';
    x.className = 'chip small';
    x.dataset.f = 'remove';
    x.textContent = '×';
    x.title = t('Remove');
    row.appendChild(x);
    box.appendChild(row);
  });
  if (!spec.when.length) setText(box, t('No condition yet, so it would never enter. Add one.'));
  setText($('#fmCount'), tf('{n} conditions can be stated here', { n: counted(builder.howManyConditions()) }));
  $('#fmPine').value = builder.toPine(spec);
}

function readForm() {
  const pts = (id) => { const n = num($(id)); return Number.isFinite(n) ? n : 0; };
  const when = [...$$('#fmRows .fm-row')].map((row) => {
    const op = row.querySelector('[data-f="op"]').value;
    const pair = builder.byKey(builder.OPS, op)?.pair;
    const right = row.querySelector('.fm-op[data-side="right"]');
    const bars = settingValue({ min: 1, max: 200 }, row.querySelector('[data-f="bars"]')?.value, 3);
    return { left: readOperand(row.querySelector('.fm-op[data-side="left"]')), op, right: pair && right ? readOperand(right) : { kind: 'number', value: 30 }, bars };
  });
  L.spec = { title: $('#fmTitle').value.slice(0, 60), side: $('#fmSide').value, when,
    exit: { stop: pts('#fmStop'), target: pts('#fmTarget'), trail: pts('#fmTrail'), opposite: $('#fmOpp').checked } };
}

function wireForm() {
  const starts = $('#fmStarts');
  for (const s of builder.STARTS) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'chip small';
    b.textContent = t(s.label);
    b.addEventListener('click', () => { L.spec = builder.startFrom(s.key); drawForm(); });
    starts.appendChild(b);
  }
  const changed = () => { readForm(); drawForm(); };
  $('#fmRows').addEventListener('change', changed);
  for (const id of ['#fmTitle', '#fmSide', '#fmStop', '#fmTarget', '#fmTrail', '#fmOpp']) $(id).addEventListener('change', changed);
  $('#fmRows').addEventListener('click', (ev) => {
    const x = ev.target.closest('[data-f="remove"]');
    if (!x) return;
    const rows = [...$$('#fmRows .fm-row')];
    readForm();
    L.spec.when.splice(rows.indexOf(x.closest('.fm-row')), 1);
    drawForm();
  });
  $('#fmAdd').addEventListener('click', () => { readForm(); L.spec.when.push(builder.blankCondition()); drawForm(); });
  $('#fmCopy').addEventListener('click', (ev) => copied(ev.currentTarget, $('#fmPine').value, null));
  $('#fmAddStrat').addEventListener('click', () => {
    readForm();
    drawForm();
    if (!L.spec.when.length) { sayText($('#fmOut'), t('Add at least one condition. A rule with none would enter on every bar, which is not an opinion about the market.'), 'error'); return; }
    $('#pineText').value = builder.toPine(L.spec);
    sayText($('#fmOut'), t('The script is on the Pine tab, being added…'));
    convertPine($('#fmOut'));
  });
  drawForm();
}

function copied(button, text, select) {
  const was = button.textContent;
  const done = () => { button.textContent = t('Copied'); setTimeout(() => { button.textContent = was; }, 1600); };
  if (!navigator.clipboard) {
    if (select) { select.select(); document.execCommand('copy'); }
    return;
  }
  navigator.clipboard.writeText(text).then(done, (err) => {
    log.noted('lab', 'the clipboard refused the text', err);
    if (select) select.select();
  });
}

// ---- Pine Script and pasted modules

async function savedUnder(key, { keepLabel, title }) {
  const answer = await api.customIndicators();
  const files = Array.isArray(answer?.files) ? answer.files.map((f) => (typeof f === 'string' ? f : f.file)) : [];
  if (!files.includes(key + '.js')) return { files, replace: false, keep: false };
  const ok = await confirm({ title: t('There is already one called') + ' "' + title + '"', body: t('Replace it with this one, or keep both side by side?'), ok: t('Replace it'), cancel: t(keepLabel) });
  return { files, replace: ok === true, keep: ok !== true };
}

function problemLines(c) {
  return (c.problems || []).map((p) => {
    const why = p.key ? tf(p.key, p.values || {}) : t(p.why);
    return (p.line ? tf('line {n}: ', { n: faNum(p.line) }) : '') + why + (p.text ? joint(': ') + String(p.text).slice(0, 80) : '');
  });
}

async function convertPine(outBox) {
  const out = outBox || $('#pineOut');
  const fromForm = out !== $('#pineOut');
  await guarded(out, async () => {
    const text = $('#pineText').value.trim();
    if (!text) refuse(t('Nothing pasted.'));
    const pine = await import('./pine.js');
    let c;
    try { c = pine.convert(text); } catch (err) { c = { ok: false, reason: err.message, problems: [] }; }
    if (!c.ok) {
      const why = c.reason === pine.NOT_A_SCRIPT ? t('This script cannot be translated')
        : tf('This script cannot be translated: {why}', { why: c.key ? tf(c.key, c.values || {}) : t(c.reason) });
      const html = [why, ...problemLines(c)].map(e).join('<br>');
      say($('#pineOut'), html, 'error');
      if (fromForm) { showTab('build'); }
      return;
    }
    if (c.kind !== 'strategy') refuse(t('That is an indicator, not a strategy — it draws a line but never says when to buy. Add strategy() and strategy.entry(). The Writing it with AI tab has a prompt that produces the right shape.'));
    let key = c.key;
    const there = await savedUnder(key, { keepLabel: 'Keep both', title: c.title });
    if (there.keep) {
      c = pine.convert(text, { key: pine.freeKey(c.key, there.files) });
      key = c.key;
    } else if (there.replace) await api.customIndicators({ remove: key + '.js' });
    await api.saveIndicator(key + '.js', c.code);
    await findStrategies();
    const s = L.strategies.find((x) => x.key === key);
    if (!s) refuse(tf('It was saved, but it does not load: {why}', { why: L.failed.get(key + '.js') || key }));
    choose(s);
    let html = tf('<b>{title}</b> — {settings} setting(s), {entries} entry rule(s), {exits} exit rule(s).', {
      title: e(c.title), settings: e(counted(c.params.length)), entries: e(counted(c.entries)), exits: e(counted(c.exits)) });
    if (c.dropped && c.dropped.length) html += ' ' + e(tf('Ignored (they only change how it looks): {what}.', { what: c.dropped.join(', ') }));
    const st = c.settings || {};
    if ('default_qty_value' in st || 'default_qty_type' in st || 'qty' in st || 'qtyType' in st) html += ' ' + t('The script sets its own position size. That is in TradingView\'s units, not lots, so it is <b>not</b> used — set the size below.');
    const other = Object.keys(st).filter((k) => !/qty/i.test(k));
    if (other.length) html += ' ' + e(tf('It also sets {what}. They are not used here: set them below.', { what: other.join(', ') }));
    $('#pineText').value = '';
    showTab('run');
    say($('#labRunOut'), html);
    if (fromForm) say(out, html);
  });
}

export function moduleKey(text) {
  if (!/export\s+const\s+STRATEGY\b/.test(text) || !/\bbuild\s*:|\bbuild\s*\(/.test(text)) return { error: 'It has to be a module that exports STRATEGY with a build function. That is the shape a Pine script is translated into, and the box shows it.' };
  const m = /\bkey\s*:\s*(['"`])([A-Za-z0-9_-]+)\1/.exec(text);
  if (!m) return { error: 'It has to give STRATEGY a key, so the laboratory has something to call it by.' };
  if (DEVICE.test(m[2])) return { error: 'That key is a name Windows keeps for itself, like nul or con. Give STRATEGY another key.' };
  return { key: m[2] };
}

async function addModule() {
  const out = $('#jsOut');
  await guarded(out, async () => {
    const text = $('#jsText').value.trim();
    if (!text) refuse(t('Nothing pasted.'));
    const k = moduleKey(text);
    if (k.error) refuse(t(k.error));
    const there = await savedUnder(k.key, { keepLabel: 'Keep the old one', title: k.key });
    if (there.keep) { sayText(out, t('Nothing was saved. The old one is still there.')); return; }
    try {
      if (there.replace) await api.customIndicators({ remove: k.key + '.js' });
      await api.saveIndicator(k.key + '.js', text);
      await findStrategies();
      const s = L.strategies.find((x) => x.key === k.key);
      if (!s) throw new Error(L.failed.get(k.key + '.js') || 'the module loaded but exported no STRATEGY');
      choose(s);
      sayText(out, tf('Added: {title}. It is chosen below.', { title: s.label || s.key }));
    } catch (err) {
      sayText(out, tf('It did not load: {why}', { why: t(err.message || String(err)) }), 'error');
    }
  });
}

// ---- the prompt

export function promptFor(idea) {
  const s = String(idea ?? '').trim();
  return s ? PROMPT.replace(/<<<[\s\S]*?>>>/, '<<<' + s + '>>>') : PROMPT;
}

function wirePrompt() {
  const idea = $('#teachIdea'), box = $('#teachPrompt');
  const draw = () => { box.value = promptFor(idea.value); };
  idea.addEventListener('input', draw);
  draw();
  $('#teachCopy').addEventListener('click', (ev) => copied(ev.currentTarget, box.value, box));
}

// ---- attaching and opening

export function attach(s) {
  if (attached) return;
  attached = true;
  shared = s || {};
  for (const c of $$('#labBody [data-tab]')) c.addEventListener('click', () => showTab(c.dataset.tab));
  $('#labStop').addEventListener('click', () => { L.stop = true; });
  $('#labStrat').addEventListener('change', (ev) => choose(L.strategies.find((x) => x.key === ev.target.value) || null));
  $('#labRun').addEventListener('click', runIt);
  $('#labNoise').addEventListener('click', noise);
  $('#labOpt').addEventListener('click', optimiseIt);
  $('#labWf').addEventListener('click', walkItForward);
  $('#labDna').addEventListener('click', dnaIt);
  $('#labSave').addEventListener('click', saveResult);
  $('#labVs').addEventListener('click', againstIt);
  $('#vsSaveHere').addEventListener('click', (ev) => keepTheStretch(ev.currentTarget).catch((err) => { log.failed('lab', 'the stretch was not kept', err); toast(t(err.message || String(err)), 0, 'refuse'); }));
  $('#pineAdd').addEventListener('click', () => convertPine());
  $('#jsAdd').addEventListener('click', addModule);
  $('#jsText').placeholder = PINE_EXAMPLE;
  const bal = $('#acBal');
  bal.value = L.balanceSet;
  wireForm();
  wirePrompt();
  showTab('run');
}

export async function open() {
  $('#lab')?.classList.remove('hidden');
  fillContext();
  if (!L.found) await findStrategies();
  drawStrategies();
  drawParams();
}

export function _stateForTests() { return L; }
