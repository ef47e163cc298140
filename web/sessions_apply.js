// Saved runs, the high half: a record put back on the chart (applySnapshot) with every refusal and
// every count of what did not fit, and the person's own account put back after a challenge
// (putSessionBack). The work is queued behind the chart's other moves made by hand and checked
// against the market generation when its turn comes and again when its minutes arrive, so a later
// market switch wins.
import { S, chart, ctxChart, drawings } from './state.js';
import { api } from './data.js';
import { tf } from './i18n.js';
import { $, toast } from './dom.js';
import * as log from './log.js';
import * as clock from './clock.js';
import * as market from './market.js';
import * as live from './live.js';
import * as tz from './tz.js';
import { setWeekStart, canonicalTf } from './replay.js';
import { wearTimeframe, lastTimeframe } from './toolbar.js';
import { setMarketMode } from './ticketui.js';
import { Account, defuse, figure } from './sim.js';
import { catalogued, restorableIndicators } from './indicators.js';
import { closeModals, hideEmpty } from './windows.js';
import * as repaint from './repaint.js';
import * as sessions from './sessions.js';
import * as proprun from './proprun.js';

const LEFT_MS = 6000;
const isPlain = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const finite = (v) => typeof v === 'number' && Number.isFinite(v);

// The moment a record opens at: its `now` floored to the minute, the first minute when it has
// none, held within the instrument's history.
export function openingMoment(now, inst) {
  const first = Math.floor(Number(inst.first) / 60) * 60;
  const last = Math.floor(Number(inst.last) / 60) * 60;
  const n = figure(now);
  let at = n !== null && n !== 0 ? Math.floor(n / 60) * 60 : first;
  if (Number.isFinite(first) && at < first) at = first;
  if (Number.isFinite(last) && at > last) at = last;
  return at;
}

export function startMoment(startedAt, now, inst) {
  if (!(finite(startedAt) && startedAt > 0)) return now;
  const first = Number(inst.first);
  let at = startedAt;
  if (Number.isFinite(first) && at < first) at = first;
  return Math.min(at, now);
}

function quoteNow(acc) {
  if (!(S.m1 && S.m1.n > 0)) return;
  const bar = clock.barAt(Math.max(0, S.m1i));
  acc.quoteFrom(bar, clock.tickPathFor(bar));
}

export async function putSessionBack(kept) {
  if (!kept || !kept.account || !S.acc) return false;
  if (kept.symbol && (!S.inst || kept.symbol !== S.inst.symbol)) {
    await market.selectSymbol(kept.symbol, { quiet: true });
    if (!S.inst || S.inst.symbol !== kept.symbol) return false;
  }
  const same = !kept.symbol || kept.symbol === S.inst.symbol;
  if (finite(kept.now) && same && kept.now !== S.now) await clock.seek(kept.now, { quiet: true });
  if (finite(kept.startedAt) && kept.startedAt > 0 && same) {
    S.startedAt = Math.min(Math.max(kept.startedAt, Number(S.inst.first) || 0), S.now);
  }
  const r = S.acc.restore(kept.account, { now: S.now });
  if (r && r.error) return false;
  quoteNow(S.acc);
  chart.draw();
  repaint.panel();
  return true;
}

// Which drawings go back: the market's kept ones for an autosave on a market that has them, else
// the record's own.
function drawingsToShow(data) {
  if (!S.drawingsFromRun && S.inst && market.hasKeptDrawings(S.inst.symbol)) return market.keptDrawingsFor(S.inst.symbol);
  return Array.isArray(data.drawings) ? data.drawings : [];
}

export function applySnapshot(data, { run = false } = {}) {
  if (!isPlain(data)) return Promise.resolve(false);
  if (!(data.account === undefined || data.account === null || isPlain(data.account))) return Promise.resolve(false);
  const inst = (S.instruments || []).find((r) => r && r.symbol === data.symbol && r.bars > 0);
  if (!inst) return Promise.resolve(false);
  const mg = clock.marketGen;
  return clock.byHand(async () => {
    if (clock.marketGen !== mg) return 'dropped';
    defuse(data);
    const before = S.acc;
    try {
      return await apply(data, inst, run);
    } catch (err) {
      if (S.acc && S.acc !== before) sessions.setHalfRestored(S.acc);
      if (S.drawingsPending && S.inst === inst) {
        try { drawings.restore(drawingsToShow(data)); } catch (e) { log.failed('sessions', 'the drawings could not be put back', e); }
        S.drawingsPending = false;
        try { chart.draw(); } catch (e) { log.failed('sessions', 'the chart could not be drawn', e); }
      }
      throw err;
    }
  });
}

async function apply(data, inst, run) {
  clock.pause();
  if (run) live.stopLive();
  clock.newMarket();
  const mg = clock.marketGen;
  clock.newCursor();
  S.liveTail = null;
  closeModals();

  if (S.inst && !S.drawingsFromRun && !S.drawingsPending) market.keepDrawingsFor(S.inst.symbol, drawings.serialise());
  S.drawingsFromRun = !!run || data.drawingsFromRun === true;
  drawings.clear();
  S.drawingsPending = true;

  S.inst = inst;
  setWeekStart(!!inst.direct);
  tz.applyCut(inst);
  const acc = new Account(inst, {});
  acc.reset();
  S.acc = acc;
  S.crossDay = null; S.coinDay = null;
  askFunding(inst, acc);

  chart.digits = ctxChart.digits = inst.digits ?? 5;
  chart.point = ctxChart.point = inst.point ?? 0.00001;
  const name = $('#symbolName');
  if (name) { name.textContent = inst.symbol; name.setAttribute('data-raw', ''); }
  const head = $('#chartHead');
  if (head) { head.querySelector('.headsym').textContent = inst.symbol; head.querySelector('.headname').textContent = inst.name || ''; }
  const tkPrice = $('#tkPrice');
  if (tkPrice) tkPrice.step = String(inst.point ?? 0.00001);
  setMarketMode(String(inst.group || '').toLowerCase() === 'crypto' ? 'crypto' : 'forex');

  wearTimeframe(canonicalTf(data.tf) || lastTimeframe());
  hideEmpty();

  clock.forgetMarket();
  S.now = openingMoment(data.now, inst);
  S.startedAt = startMoment(data.startedAt, S.now, inst);
  const loaded = await clock.loadM1(S.now);
  if (!loaded || clock.marketGen !== mg) return 'dropped';
  if (!(await clock.reloadHistory()) || clock.marketGen !== mg) return 'dropped';

  if (data.account) {
    const r = acc.restore(data.account, { now: S.now });
    if (r && r.error) throw new Error(r.error);
    if (acc.restoreLeft > 0) toast(tf('This run holds more open trades than an account can carry: {n} were left out.', { n: acc.restoreLeft }), LEFT_MS, 'refuse');
    if (acc.closedLeft > 0) toast(tf('This run holds more closed trades than an account can carry: {n} were left out.', { n: acc.closedLeft }), LEFT_MS, 'refuse');
  }
  const day = Math.floor(S.now / 86400);
  for (const p of acc.open) if (p.swapDay === undefined) p.swapDay = day;
  quoteNow(acc);
  clock.refreshCrossRate(true).catch(sessionsQuiet('a conversion rate did not arrive'));
  clock.refreshCoinRate(true).catch(sessionsQuiet('a conversion rate did not arrive'));

  const over = drawings.restore(drawingsToShow(data));
  if (over > 0) toast(tf('This run holds more drawings than a chart can carry: {n} were left out.', { n: over }), LEFT_MS, 'refuse');
  S.drawingsPending = false;

  const ind = restorableIndicators(data.indicators);
  if (ind.left > 0) toast(tf('This run holds more indicators than a chart can carry: {n} were left out.', { n: ind.left }), LEFT_MS, 'refuse');
  chart.indicators = [];
  S.indicatorsWaiting = [];
  for (const row of ind.rows) {
    const def = catalogued(row.kind);
    if (def) chart.indicators.push({ kind: row.kind, def, params: row.params, colour: row.colour, width: row.width, styles: row.styles ?? null });
    else S.indicatorsWaiting.push(row);
  }
  chart.draw();
  repaint.panel();
  clock.linesForThisMoment();
  // A run saved under a prop challenge lays the challenge back on its account.
  if (isPlain(data.prop)) {
    const prop = await proprun.load();
    if (prop && clock.marketGen === mg && S.acc === acc) await prop.restore(data.prop);
  }
  return true;
}

function sessionsQuiet(what) { return (err) => log.failed('sessions', what, err); }

function askFunding(inst, acc) {
  acc.setFunding([]);
  S.fundingKnown = false;
  if (String(inst.market || '').toLowerCase() !== 'perp') return;
  api.funding(inst.symbol).then((answer) => {
    if (S.acc !== acc) return;
    const list = Array.isArray(answer) ? answer : Array.isArray(answer && answer.stamps) ? answer.stamps : [];
    S.fundingKnown = acc.setFunding(list) > 0;
    repaint.panel();
  }).catch(sessionsQuiet('the funding stamps did not arrive'));
}
