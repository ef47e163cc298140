// Beside the strategy laboratory: the button that opens it (loaded on first use), the prop
// challenge panel's loading, the expert runner that trades a person's own rule through the practice
// account over the replay, "Reset account", and the MetaTrader tab. The rule runs in a worker of its
// own, never in the page: its orders wait on a shared buffer while the page carries them out, which
// needs the page served cross-origin isolated; where it is not, "Run expert" refuses.
import { S, chart } from './state.js';
import { api, at, tfSeconds } from './data.js';
import { t, tf, plural, joint } from './i18n.js';
import { $, toast } from './dom.js';
import { escapeHtml, faNum } from './fmt.js';
import * as log from './log.js';
import * as clock from './clock.js';
import * as trading from './trading.js';
import { money, defaultSpread } from './market.js';
import { Account } from './sim.js';
import { WEB } from './webmode.js';
import { aloud, closedCount } from './windows.js';
import * as repaint from './repaint.js';
import * as sessions from './sessions.js';
import { putSessionBack } from './sessions_apply.js';
import { sessionHeldAside, sessionNotBack } from './challengeui.js';
import * as proprun from './proprun.js';
import { EXPERT_SAMPLE, STUCK_MS, STUCK, MOST_LOGS, candlesWanted, stepCap } from './expert.js';
import { registerLabTexts } from './lab_fa.js';

registerLabTexts();

export const NOT_ISOLATED = 'This window cannot keep your rule apart from the program, so it will not run it here.';
const SIX_S = 6000;
const e = escapeHtml;

export let lab = null;
// The prop challenge panel once loaded (null until then).
export const propui = () => proprun.current();

const limits = { stuckMs: STUCK_MS };
// How long one call of the rule may take before its worker is ended; tests set it small.
export function setExpertLimits(o = {}) {
  const was = { ...limits };
  if (Number.isFinite(o.stuckMs)) limits.stuckMs = o.stuckMs;
  return was;
}

// ---- opening the laboratory

async function openLab() {
  if (!lab) {
    const asked = closedCount();
    const m = await import('./lab.js');
    m.attach({ S, tabShown: drawLabels });
    lab = m;
    if (closedCount() !== asked) return;
  }
  drawLabels();
  await lab.open();
}

function drawLabels() {
  const inst = S.inst;
  const text = inst ? `${inst.symbol} ${S.tf}` : '—';
  const on = $('#exOn');
  if (on) on.textContent = text;
  const sym = $('#mtSym');
  if (sym) sym.textContent = inst ? String(inst.symbol) : '—';
}

// ---- the prop challenge ----

let propLoading = null;

// The prop challenge panel, loaded and attached once; the replay, the market switch and the saved
// runs then reach it through proprun.
export function loadProp() {
  if (!propLoading) {
    propLoading = import('./propui.js').then((propui) => {
      propui.attach(S, {
        toast,
        render: () => { chart.draw(); repaint.panel(); },
        keepSession: () => sessions.keepSession(),
        putSessionBack: (kept) => putSessionBack(kept),
        autosave: () => sessions.autosave(),
        savedTrades: async () => { const j = await api.journal(); return Array.isArray(j && j.trades) ? j.trades : []; },
        heldAside: () => sessionHeldAside(),
        pause: () => clock.pause(),
      });
      return propui;
    }, (err) => { propLoading = null; throw err; });
  }
  return propLoading;
}

$('#btnProp')?.addEventListener('click', () => {
  loadProp().then((propui) => propui.open()).catch(aloud('prop', 'the prop challenge window did not load'));
});

// ---- the expert runner

let running = false;

// A result line of one tab: #exOut for the expert, #mtOut for MetaTrader.
function sayIn(id, html, kind = 'note') {
  const box = $(id);
  if (!box) return;
  box.className = 'lab-out ' + kind;
  box.innerHTML = html;
}
const out = (html, kind) => sayIn('#exOut', html, kind);
const mtOut = (html, kind) => sayIn('#mtOut', html, kind);

function plainAnswer(r, point) {
  if (!r) return { error: t('That size is smaller than the smallest this market trades.') };
  if (r.error) return { error: String(r.error), why: String(r.why || r.error) };
  return { ticket: r.ticket, side: r.side, lots: r.lots, open: r.open * point, sl: r.sl * point, tp: r.tp * point, time: r.openTime };
}

// One worker for one run: messages in order, each call of the rule answered by 'done' or 'threw'.
function ruleWorker(code, candles) {
  const worker = new Worker(at('/expert-worker.js'), { type: 'module', name: 'expert rule' });
  const buffer = new SharedArrayBuffer(8 + 65536);
  const flag = new Int32Array(buffer, 0, 2), bytes = new Uint8Array(buffer, 8);
  const encoder = new TextEncoder();
  let waiting = null, onOrder = null;
  const settle = (m) => { const w = waiting; waiting = null; if (w) w(m); };
  worker.addEventListener('message', (ev) => {
    const m = ev.data;
    if (!m || typeof m !== 'object') return;
    if (m.op === 'order') {
      let reply;
      try { reply = onOrder ? onOrder(m.kind, m.args || {}) : { error: 'no account' }; } catch (err) { reply = { error: String(err && err.message ? err.message : err) }; }
      const text = encoder.encode(JSON.stringify(reply ?? null));
      const n = Math.min(text.length, bytes.length);
      bytes.set(text.subarray(0, n));
      Atomics.store(flag, 1, n);
      Atomics.store(flag, 0, 1);
      Atomics.notify(flag, 0);
      return;
    }
    settle(m);
  });
  worker.addEventListener('error', (ev) => { ev.preventDefault(); settle({ op: 'threw', why: ev.message || t('the rule could not be run') }); });
  const next = (ms) => new Promise((resolve) => {
    waiting = resolve;
    if (ms) setTimeout(() => { if (waiting === resolve) { worker.terminate(); settle({ op: 'threw', why: STUCK, stuck: true }); } }, ms);
  });
  return {
    start: () => { const p = next(limits.stuckMs); worker.postMessage({ op: 'start', code, buffer, candles }); return p; },
    candle: (msg, orders) => { onOrder = orders; const p = next(limits.stuckMs); worker.postMessage({ op: 'candle', ...msg }); return p; },
    stop: () => worker.terminate(),
  };
}

const realCandle = (c, point) => ({ t: c.t, o: c.o * point, h: c.h * point, l: c.l * point, c: c.c * point });

async function runExpert() {
  if (running) return;
  if (S.challenge) { toast(t('A shared challenge is being played. Play it to its end first.'), SIX_S, 'refuse'); return; }
  if (!S.inst || !S.acc) { toast(t('Open an instrument before trading.'), SIX_S, 'refuse'); return; }
  if (!globalThis.crossOriginIsolated || typeof SharedArrayBuffer !== 'function') { out(e(t(NOT_ISOLATED)), 'error'); return; }
  const box = $('#exCode'), button = $('#exRun');
  const code = box.value.trim() ? box.value : EXPERT_SAMPLE;
  running = true;
  button.disabled = true;
  let rule = null;
  try {
    const acc = S.acc, point = acc.point;
    rule = ruleWorker(code, (S.hist || []).slice(-500).map((c) => realCandle(c, point)));
    const ready = await rule.start();
    if (ready.op !== 'ready') { out(e(tf('Code error: {why}', { why: ready.why || '' })), 'error'); return; }
    const target = candlesWanted(num($('#exN')));
    const cap = stepCap(target, (tfSeconds(S.tf) || 60) / 60);
    clock.pause();
    const wasRunning = clock.challengeRunning();
    const closedBefore = acc.closed.length;
    const refusals = new Map();
    let asked = 0, n = 0;
    const logs = [];
    const orders = (kind, args) => {
      if (kind === 'closeAll') { if (acc.open.length) trading.closeAll(() => true); return { closed: true }; }
      const r = acc.market(kind === 'sell' ? -1 : 1, args.lots, args.sl, args.tp, args.trail);
      const a = plainAnswer(r, point);
      if (a.error) refusals.set(a.why || a.error, (refusals.get(a.why || a.error) || 0) + 1);
      return a;
    };
    for (let s = 0; s < cap && n < target; s++) {
      const before = S.hist.length ? S.hist[S.hist.length - 1].t : null;
      if (!(await clock.stepOnce())) break;
      if (wasRunning && !clock.challengeRunning()) break;
      const last = S.hist[S.hist.length - 1];
      if (!last || last.t === before) continue;
      n++;
      const pos = { count: acc.open.length, long: acc.open.filter((p) => p.side > 0).length, short: acc.open.filter((p) => p.side < 0).length };
      const r = await rule.candle({ i: n, candle: realCandle(last, point), pos }, orders);
      asked = r.asked ?? asked;
      for (const m of r.logs || []) if (logs.length < MOST_LOGS) logs.push(String(m));
      if (r.op === 'threw') { out(e(tf('The rule threw at candle {n}: {why}', { n: faNum(n), why: t(r.why || '') })), 'error'); return; }
      if (n % 40 === 0) {
        button.textContent = tf('Running… {pct}%', { pct: faNum(Math.round((n / target) * 100)) });
        await new Promise((resolve) => setTimeout(resolve, 0));
      }
    }
    trading.render();
    const took = acc.closed.length - closedBefore;
    const st = acc.stats();
    const net = Number(st.net) || 0;
    const lines = [e(plural(took, 'Done — {n} candles. {took} trade.', 'Done — {n} candles. {took} trades.', { n: faNum(n), took: faNum(took) })),
      tf('Net {net} · win {win} · PF {pf} · maxDD {dd}', {
        net: `<span class="${net < 0 ? 'down' : 'up'}">${e(money(net))}</span>`, win: e(faNum(Math.round(Number(st.winRate) || 0) + '%')),
        pf: e(st.profitFactor === Infinity ? '∞' : faNum((Number(st.profitFactor) || 0).toFixed(2))), dd: e(faNum((Number(st.maxDrawdown) || 0).toFixed(1) + '%')) }),
      e(t('Open the History tab to see every trade; the chart marks the entries — press Replay to watch.'))];
    if (!took) {
      const refused = [...refusals.values()].reduce((a, b) => a + b, 0);
      if (!asked) lines.push(e(tf('Your rule ran over {n} candles and never asked for a trade — it never called ctx.buy or ctx.sell. Nothing was refused, because nothing was asked for.', { n: faNum(n) })));
      else if (refused >= asked) {
        const why = [...refusals].sort((a, b) => b[1] - a[1])[0]?.[0] || '';
        lines.push(e(tf('Your rule asked to trade {n} time(s) and every one was refused: {why}. That refusal is ours, not your script.', { n: faNum(asked), why: t(why) })));
      } else lines.push(e(tf('Your rule asked to trade {n} time(s); {open} are still open, so nothing has closed yet.', { n: faNum(asked), open: faNum(acc.open.length) })));
    }
    for (const m of logs.slice(-20)) lines.push('<code>' + e(m) + '</code>');
    out(lines.join('<br>'));
  } catch (err) {
    log.failed('lab', 'the expert run failed', err);
    out(e(tf('The run stopped: {why}', { why: t(err && err.message ? err.message : String(err)) })), 'error');
  } finally {
    if (rule) rule.stop();
    running = false;
    button.disabled = false;
    button.textContent = t('Run expert');
  }
}

function num(el) {
  const s = String(el?.value ?? '').trim().replace(/[\u06f0-\u06f9]/g, (d) => String(d.charCodeAt(0) - 0x6f0));
  return s === '' ? 0 : Number(s);
}

function resetAccount() {
  if (!S.inst || sessionNotBack()) return;
  if (clock.challengePresent()) { toast(t('A challenge is open. Close it first, then change the account’s settings.'), SIX_S, 'refuse'); return; }
  if (S.live) { toast(t('This is Live. Leave Live to change the account’s settings.'), SIX_S, 'refuse'); return; }
  const inst = S.inst, old = S.acc;
  const coin = new Account(inst).countsInCoin;
  const crypto = String(inst.group || '').toLowerCase() === 'crypto';
  const acc = new Account(inst, {
    balance: coin ? 1 : 10000, leverage: crypto ? (old && old.leverage) || 10 : 100, spread: defaultSpread(inst), commission: 0, swapLong: 0, swapShort: 0,
  });
  const bar = clock.barAt(S.m1i);
  if (bar) acc.quoteFrom(bar);
  S.acc = acc;
  trading.render();
  sessions.autosave();
  out(e(tf('The account starts again at {balance}.', { balance: money(acc.balance) })));
}

// ---- the MetaTrader tab

async function sendToMt5() {
  if (WEB) return;
  const inst = S.inst;
  if (!inst) { mtOut(e(t('No instrument is open. Open one (top-left) with downloaded history first.')), 'error'); return; }
  const n = num($('#mtYears'));
  const years = n ? Math.min(30, Math.max(1, Math.round(n))) : 3;
  const from = Math.max(0, (Number(inst.last) || 0) - years * 31536000);
  const button = $('#mtSend'), was = button.textContent;
  button.textContent = t('Working…');
  button.disabled = true;
  mtOut(e(tf('Writing {symbol} ({years} years)… this can take a few seconds. Please wait.', { symbol: inst.symbol, years: faNum(years) })));
  try {
    const a = await api.mt5send(inst.symbol, 'M1', from, 0, '');
    const bars = faNum(Number(a.bars) || 0);
    if (a.installed) {
      const script = String(a.script || '').replace(/^.*[\\/]/, '').replace(/\.mq5$/i, '');
      mtOut('✓ ' + e(tf('{bars} bars are in {terminal}.', { bars, terminal: String(a.terminal || '') })) + '<br>'
        + tf('Open the <b>Navigator</b>, look under <b>Scripts</b> for <b>{script}</b>, and drag it onto any chart. It builds the <b>{symbol}.CV</b> symbol; then run your expert on that in the <b>Strategy Tester</b>.', { script: e(script), symbol: e(inst.symbol) }));
    } else {
      mtOut('✓ ' + e(tf('{bars} bars written to {csv}.', { bars, csv: String(a.csv || '') })) + '<br>'
        + e(t('It could not be put into MetaTrader for you') + ': ' + t(String(a.why || a.reason || '')) + '.') + '<br>'
        + t('Press <b>Open folder</b> and follow the steps below.'));
    }
  } catch (err) {
    log.failed('lab', 'the MetaTrader send failed', err);
    mtOut(e(t('It did not work') + ': ' + t(err && err.message ? err.message : String(err))), 'error');
  } finally {
    button.textContent = was;
    button.disabled = false;
  }
}

async function checkMt5() {
  if (WEB) return;
  mtOut(e(t('Checking…')));
  const inst = S.inst;
  const lines = [[t('Instrument open'), inst ? String(inst.symbol) : t('none — open one first (top-left)')]];
  try {
    const d = await api.mt5diag();
    lines.push([t('App version'), String(d.version || '?')]);
    const terms = Array.isArray(d.terminals) ? d.terminals : [];
    if (!terms.length) lines.push([t('MetaTrader 5'), t('none found on this computer')]);
    for (const x of terms) lines.push([t('MetaTrader 5'), String(x.name || x.path || '') + joint(', ') + t(x.metaeditor || x.editor ? 'MetaEditor found' : 'MetaEditor NOT found — the script cannot be compiled')]);
    lines.push([t('Export folder'), String(d.dir || '?')]);
    const w = d.writable;
    lines.push([t('Folder writable'), w === true ? t('yes') : w === false ? t('no') + joint(', ') + String(d.error || d.why || '') : t('unknown')]);
    const files = Array.isArray(d.files) ? d.files.map(String) : [];
    lines.push([t('Files there now'), files.length ? files.join(', ') : t('(none yet)')]);
    mtOut(lines.map(([k, v]) => `<b>${e(k)}</b>: ${e(v)}`).join('<br>'));
  } catch (err) {
    log.failed('lab', 'the MetaTrader check failed', err);
    mtOut(lines.map(([k, v]) => `<b>${e(k)}</b>: ${e(v)}`).join('<br>') + '<br>'
      + e(t('Backend not reachable: ') + t(err && err.message ? err.message : String(err)) + t(' — you are probably on an older version; install the newest first.')), 'error');
  }
}

// ---- wiring

function press(id, fn, area, what) {
  $(id)?.addEventListener('click', () => Promise.resolve().then(fn).catch(aloud(area, what)));
}

if (globalThis.document) {
  press('#btnLab', openLab, 'lab', 'the strategy lab did not open');
  press('#exRun', runExpert, 'lab', 'the expert did not run');
  press('#exReset', resetAccount, 'lab', 'the account was not reset');
  press('#mtSend', sendToMt5, 'lab', 'the MetaTrader send did not start');
  press('#mtCheck', checkMt5, 'lab', 'the MetaTrader check did not start');
  const box = $('#exCode');
  if (box && !box.value) box.value = EXPERT_SAMPLE;
}
