// The measures of the analysis window and its share picture, read from a list of closed positions:
// where the money came from, how the account behaved, how the person behaved, a six-axis shape, a
// one-sentence verdict, hindsight replays and the exit re-run over minute bars. Plain functions of
// their inputs; texts go through the page's dictionary.
import * as J from './journal.js';
import { t, tf, plural, counted, language } from './i18n.js';
import { escapeHtml, faNum, fixed, ltr } from './fmt.js';
import { registerJournalTexts } from './journal_fa.js';

registerJournalTexts();

export const WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
export const HALVES_LEAST = 20;
export const HEAT_MARKS = [0.25, 0.5, 0.75, 1];
export const HEAT_SOLID = 10;
export const EDGE_NEED = 30;
export const MOST_GROUP_ROWS = 30;
export const MOST_WHATIF_BARS = 2000000;
export const STOP_MULTIPLES = [0.5, 1, 1.5, 2, 3];
export const TARGETS_R = [1, 2, 3, 5];
const REVENGE_S = 300;
const KELLY_FLOOR = 100;
const SQN_CAP = 100;
// The texts of the measures, so the dictionary carries each.
const SESSIONS = ['Asia (0–7)', 'London (7–12)', 'London/NY (12–16)', 'New York (16–21)', 'Late (21–24)'];
const LOT_BUCKETS = ['< 0.10', '0.10–0.49', '0.50–0.99', '≥ 1.00'];
const DUR_BUCKETS = ['Scalp (<15m)', 'Intraday (<4h)', 'Swing (>4h)'];

const num = (v) => { const n = Number(v); return Number.isFinite(n) ? n : 0; };
const DAY = 86400;
const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
const sampleSd = (xs) => { const m = mean(xs); return Math.sqrt(xs.reduce((a, b) => a + (b - m) ** 2, 0) / (xs.length - 1)); };
const stableBy = (list, key) => list.map((x, i) => [key(x), i, x]).sort((a, b) => a[0] - b[0] || a[1] - b[1]).map((x) => x[2]);

export function tradeTime(t) { return num(t.openTime) || num(t.closeTime) || num(t.time) || 0; }
export const tradeGainPts = (t) => (num(t.close) - num(t.open)) * J.tradeSide(t);

export function moneyOrder(trades) {
  const timed = J.moneyRows(trades).map((r) => [num(r.closeTime) || tradeTime(r), r]).filter((x) => x[0]);
  return stableBy(timed, (x) => x[0]).map((x) => x[1]);
}

// The running sum of the trades' money in money order, from 0: one point more than trades.
export function equityCurve(trades) {
  const pts = [0];
  for (const r of moneyOrder(trades)) pts.push(pts[pts.length - 1] + num(r.profit));
  return pts;
}

export function thin(n, need) {
  if (n >= need) return '';
  return `<p class="anthin">${escapeHtml(tf('Too few trades for this ({n}); it wants {need}.', { n: counted(n), need: counted(need) }))}</p>`;
}
export function thinPlain(n, need) { return n >= need ? '' : plural(n, 'Standing on {n} trade.', 'Standing on {n} trades.', { n: counted(n) }); }
export function thinNote(n, need) { return n >= need ? '' : ' · ' + t('too few to trust'); }

export function sessionAt(seconds) {
  const h = new Date(num(seconds) * 1000).getUTCHours();
  return h < 7 ? SESSIONS[0] : h < 12 ? SESSIONS[1] : h < 16 ? SESSIONS[2] : h < 21 ? SESSIONS[3] : SESSIONS[4];
}
export function sessionName(label) { return String(label).replace(/\s*\([^()]*\)\s*$/, ''); }
export function sessionOf(t) { const at = tradeTime(t); return at ? sessionAt(at) : '—'; }

export function monthKey(t) {
  const at = tradeTime(t);
  if (!at) return '—';
  const d = new Date(at * 1000);
  return `${d.getUTCFullYear()}-${String(d.getUTCMonth() + 1).padStart(2, '0')}`;
}
export function lotBucket(lots) {
  const v = num(lots);
  return v < 0.1 ? LOT_BUCKETS[0] : v < 0.5 ? LOT_BUCKETS[1] : v < 1 ? LOT_BUCKETS[2] : LOT_BUCKETS[3];
}
export function durBucket(t) {
  if (!num(t.openTime) || !num(t.closeTime)) return '—';
  const m = (num(t.closeTime) - num(t.openTime)) / 60;
  return m < 15 ? DUR_BUCKETS[0] : m < 240 ? DUR_BUCKETS[1] : DUR_BUCKETS[2];
}
export const sideGroup = (t) => (J.tradeSide(t) > 0 ? 'Long' : 'Short');

export function groupByName(trades, key) {
  return J.groupBy(trades, key).sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
}

function netBy(trades, count, slot, label) {
  const sums = new Array(count).fill(0), seen = new Array(count).fill(false);
  for (const p of trades) {
    const at = tradeTime(p);
    if (!at) continue;
    const i = slot(new Date(at * 1000));
    sums[i] += num(p.profit);
    seen[i] = true;
  }
  return sums.map((value, i) => ({ label: label(i), value, dim: !seen[i] }));
}
export function netByWeekday(trades) { return netBy(trades, 7, (d) => d.getUTCDay(), (i) => WEEKDAYS[i]); }
export function netByHour(trades) { return netBy(trades, 24, (d) => d.getUTCHours(), (i) => String(i)); }

// Net per weekday × 24 + hour; a cell no position fell in stays empty (undefined), not 0.
export function dayHourGrid(trades) {
  const cells = new Array(7 * 24);
  for (const p of trades) {
    const at = tradeTime(p);
    if (!at) continue;
    const d = new Date(at * 1000), i = d.getUTCDay() * 24 + d.getUTCHours();
    cells[i] = (cells[i] || 0) + num(p.profit);
  }
  return cells;
}

export function recentVsBefore(trades, least = HALVES_LEAST) {
  const timed = stableBy(trades.filter((p) => tradeTime(p)), tradeTime);
  if (timed.length < 2 * least) return null;
  const n = Math.floor(timed.length / 2);
  const recent = timed.slice(timed.length - n), before = timed.slice(timed.length - 2 * n, timed.length - n);
  return { n, before: J.summarise(before), recent: J.summarise(recent) };
}

export function sqn(trades) {
  const rs = trades.filter((p) => Number(p.risk) > 0).map(J.rMultiple);
  if (rs.length < 2) return null;
  const sd = sampleSd(rs);
  if (!(sd > 0)) return null;
  return mean(rs) / sd * Math.sqrt(Math.min(rs.length, SQN_CAP));
}

export function kellyPct(s) {
  const w = num(s && s.winRate) / 100;
  const r = s && s.avgLoss > 0 ? s.avgWin / s.avgLoss : 0;
  if (!(r > 0)) return null;
  return (w - (1 - w) / r) * 100;
}
export const kellyShown = (trades, s) => (trades.length >= KELLY_FLOOR ? kellyPct(s) : null);

export function riskConsistency(trades) {
  const losses = trades.map((p) => num(p.profit)).filter((v) => v < 0).map((v) => -v);
  if (losses.length < 3) return null;
  const m = mean(losses), sd = sampleSd(losses);
  return { cv: m ? sd / m * 100 : 0, mean: m };
}

export function underwater(trades) {
  let equity = 0, peak = 0, longest = 0;
  const under = new Set(), dd = [0];
  const keyOf = new Map();
  for (const p of trades) for (const r of J.moneyRows([p])) keyOf.set(r, J.positionKey(p));
  for (const r of moneyOrder(trades)) {
    equity += num(r.profit);
    if (equity >= peak) { peak = equity; under.clear(); } else {
      under.add(keyOf.get(r) || J.positionKey(r));
      if (under.size > longest) longest = under.size;
    }
    dd.push(equity - peak);
  }
  return { dd, longest };
}

export function tilt(trades) {
  const afterWin = [], afterLoss = [];
  for (const { t: p, prev } of J.afterClosed(trades)) {
    if (num(prev.profit) > 0) afterWin.push(p); else if (num(prev.profit) < 0) afterLoss.push(p);
  }
  return { afterWin: J.summarise(afterWin), afterLoss: J.summarise(afterLoss) };
}

export function revenge(trades) {
  const list = J.afterClosed(trades)
    .filter(({ t: p, prev }) => num(prev.profit) < 0 && num(p.openTime) - num(prev.closeTime) <= REVENGE_S)
    .map((x) => x.t);
  return { count: list.length, stats: J.summarise(list) };
}

export function overtrading(trades) {
  const days = new Map();
  for (const p of trades) {
    const d = Math.floor(tradeTime(p) / DAY);
    const g = days.get(d) || { n: 0, net: 0 };
    g.n++; g.net += num(p.profit);
    days.set(d, g);
  }
  if (days.size < 3) return null;
  const counts = [...days.values()].map((g) => g.n).sort((a, b) => a - b);
  const med = counts[Math.floor(counts.length / 2)];
  const busy = [...days.values()].filter((g) => g.n > med), calm = [...days.values()].filter((g) => g.n <= med);
  if (!busy.length || !calm.length) return null;
  return { med, busyAvg: mean(busy.map((g) => g.net)), calmAvg: mean(calm.map((g) => g.net)) };
}

export function quality(trades) {
  const winners = trades.filter((p) => num(p.profit) > 0 && num(p.mfe) > 0);
  const cap = winners.length ? mean(winners.map((p) => Math.max(0, Math.min(1, tradeGainPts(p) / num(p.mfe))))) * 100 : null;
  let left = 0, comm = 0, swap = 0, gross = 0;
  for (const p of trades) {
    left += Math.max(0, num(p.mfe) - tradeGainPts(p));
    comm += num(p.commission);
    swap += num(p.swap);
    gross += p.gross != null ? num(p.gross) : num(p.profit);
  }
  return { cap, left, comm, swap, gross };
}

export function giveBack(trades) {
  const xs = trades.filter((p) => num(p.profit) > 0 && Number(p.risk) > 0 && num(p.mfe) > 0)
    .map((p) => Math.max(0, (num(p.mfe) - tradeGainPts(p)) / Number(p.risk))).sort((a, b) => a - b);
  if (!xs.length) return null;
  const h = xs.length >> 1;
  return { median: xs.length % 2 ? xs[h] : (xs[h - 1] + xs[h]) / 2, most: xs[xs.length - 1], of: xs.length };
}

export function afterHeat(trades) {
  const stopped = trades.filter((p) => Number(p.risk) > 0);
  if (stopped.length < HEAT_SOLID) return null;
  const rows = [];
  for (const m of HEAT_MARKS) {
    const got = stopped.filter((p) => num(p.mae) / Number(p.risk) >= m);
    if (!got.length) continue;
    const won = got.filter((p) => num(p.profit) > 0).length;
    rows.push({ mark: m, reached: got.length, won, winRate: won / got.length * 100, avgR: mean(got.map(J.rMultiple)), faint: got.length < HEAT_SOLID });
  }
  return rows.length ? { rows, of: stopped.length } : null;
}

export function openHeatNow(open) {
  const list = open || [];
  if (!list.length) return null;
  const stopped = list.filter((p) => Number(p.risk) > 0);
  if (!stopped.length) return { noStop: true, n: list.length };
  let best = stopped[0];
  for (const p of stopped) if (num(p.mae) / p.risk > num(best.mae) / best.risk) best = p;
  return { r: num(best.mae) / best.risk, symbol: best.symbol, n: list.length, noStop: false };
}

const scoredPf = (pf) => (pf === Infinity ? 3 : Number.isFinite(pf) ? pf : 0);

export function traderShape(trades, s) {
  const clamp = (v) => (typeof v === 'number' && Number.isFinite(v) ? Math.max(0.05, Math.min(1, v)) : 0.05);
  const nz = (f) => { const xs = trades.map((p) => num(p[f])).filter((v) => v !== 0); return xs.length ? mean(xs) : 0; };
  const mae = nz('mae'), mfe = nz('mfe');
  const q = quality(trades);
  const held = (list) => { const xs = list.filter((p) => num(p.openTime) && num(p.closeTime)).map((p) => num(p.closeTime) - num(p.openTime)); return xs.length ? mean(xs) : 0; };
  const winDur = held(trades.filter((p) => num(p.profit) > 0)), lossDur = held(trades.filter((p) => num(p.profit) < 0));
  const tl = tilt(trades);
  const gap = num(tl.afterWin.winRate) - num(tl.afterLoss.winRate);
  const rc = riskConsistency(trades);
  return [
    { key: 'Edge', v: clamp((scoredPf(s && s.profitFactor) - 1) / 1.5) },
    { key: 'Timing', v: clamp(mae + mfe ? 1 - mae / (mae + mfe) : 0.5) },
    { key: 'Exits', v: clamp(q.cap == null ? 0.5 : q.cap / 100) },
    { key: 'Patience', v: clamp(winDur + lossDur ? winDur / (winDur + lossDur) * 1.6 : 0.5) },
    { key: 'Discipline', v: clamp((1 - Math.max(0, gap) / 40) * (1 - revenge(trades).count / (trades.length || 1))) },
    { key: 'Sizing', v: clamp(rc ? 1 - rc.cv / 100 : 0.5) },
  ];
}

export function shapeSay(shape) {
  const low = stableBy(shape, (a) => a.v);
  if (low[0].v > 0.62) return t('No reading stands out as weak.');
  return tf('{a} and {b} are the two dents.', { a: t(low[0].key).toLowerCase(), b: t(low[1].key).toLowerCase() });
}

const plainMoney = (v) => (v < 0 ? '-' : '') + Math.abs(v).toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });

// A figure in R kept whole with its unit: in a right-to-left line the sign and the R stay where the
// number has them, in the window and on a card drawn from plain text alike.
function inR(v) {
  const text = faNum(fixed(v, 2)) + 'R';
  return language() === 'fa' ? ltr(text) : text;
}

export function analysisVerdict(trades, s, { money = plainMoney } = {}) {
  const net = num(s && s.net);
  const best = J.groupBy(trades, sessionOf)[0];
  const share = best && net > 0 ? best.net / net : 0;
  const rv = revenge(trades);
  const q = quality(trades);
  const rc = riskConsistency(trades);
  const leaks = [];
  const revengeHot = rv.count >= 3 && num(rv.stats.net) < 0;
  if (revengeHot) leaks.push({ cost: -rv.stats.net, say: tf('{n} trades were taken inside five minutes of a loss, and together they made {m}. That is where the account leaks.', { n: counted(rv.count), m: faNum(money(rv.stats.net)) }) });
  if (q.cap != null && q.cap < 55 && q.left > 0) leaks.push({ cost: Math.abs(net) * 0.4, say: tf('You keep {pct}% of the move that goes your way. The trades are right more often than the results are.', { pct: faNum(q.cap.toFixed(0)) }) });
  if (rc && rc.cv >= 55) leaks.push({ cost: Math.abs(net) * 0.3, say: tf('Your losses vary by {pct}%. The drawdown is not what the market did to you, it is what the biggest few positions did.', { pct: faNum(rc.cv.toFixed(0)) }) });
  const order = stableBy(leaks, (l) => -l.cost);
  let head;
  if (net <= 0) head = escapeHtml(trades.length === 1 ? tf('This {n} trade did not make money.', { n: counted(1) }) : tf('These {n} trades did not make money.', { n: counted(trades.length) }));
  else if (trades.length < EDGE_NEED) head = escapeHtml(t('Too few trades yet to say whether you have an edge.'));
  else if (share >= 0.55) head = escapeHtml(t('Your edge is real, and it lives in {where}.')).replace('{where}', `<em>${escapeHtml(sessionName(t(best.name)))}</em>`);
  else head = escapeHtml(t('Your edge is real, and it is spread across the whole day.'));
  const chip = (text, v, hot) => ({ html: escapeHtml(t(text)).replace('{v}', `<span class="mono">${escapeHtml(v)}</span>`).replace('{m}', `<span class="mono">${escapeHtml(v)}</span>`), hot: !!hot });
  const exR = s && s.expectancyR;
  const chips = [
    chip('expectancy {v}', exR != null ? inR(exR) : faNum(money(num(s && s.expectancy)))),
    chip('profit factor {v}', s && s.profitFactor === Infinity ? '∞' : faNum(num(s && s.profitFactor).toFixed(2))),
  ];
  if (revengeHot) chips.push(chip('revenge trades cost {m}', faNum(money(rv.stats.net)), true));
  const body = order.length ? order[0].say : t('Nothing here is leaking badly. The record is as good as the entries are.');
  return { head, chips, body };
}

// ---- the figure table's health bands

function band(v, goodAt, fairAt, high) {
  if (v == null || !Number.isFinite(v)) return null;
  if (high) { if (v === 0) return null; return v >= goodAt ? 'good' : v >= fairAt ? 'fair' : 'bad'; }
  return v <= goodAt ? 'good' : v <= fairAt ? 'fair' : 'bad';
}
const frac = (v) => (Number.isFinite(v) ? Math.max(0, Math.min(1, v)) : 0);
const bySign = (v) => (v > 0 ? 'up' : v < 0 ? 'down' : null);

export function figureRows(trades, s, { money = plainMoney } = {}) {
  const rows = [];
  const add = (label, shown, bar, tone) => rows.push({ label, shown, bar: bar == null ? null : frac(bar), tone: tone || null });
  add('Trades', counted(s.trades), null, null);
  add('Net', faNum(money(num(s.net))), null, bySign(num(s.net)));
  add('Win rate', faNum(num(s.winRate).toFixed(0) + '%'), num(s.winRate) / 100, 'b');
  add('Expectancy', faNum(money(num(s.expectancy))), null, bySign(num(s.expectancy)));
  if (s.expectancyR != null) add('Expectancy in R', faNum(fixed(s.expectancyR, 2)), Math.max(0, s.expectancyR), band(s.expectancyR, 0.3, 0.001, true));
  const pf = scoredPf(s.profitFactor);
  add('Profit factor', s.profitFactor === Infinity ? '∞' : faNum(num(s.profitFactor).toFixed(2)), pf / 3, band(pf, 1.5, 1, true));
  add('Average win', faNum(money(num(s.avgWin))), null, num(s.avgWin) > 0 ? 'up' : null);
  add('Average loss', faNum(money(-num(s.avgLoss))), null, num(s.avgLoss) > 0 ? 'down' : null);
  add('Max drawdown', faNum(num(s.maxDrawdownPct).toFixed(1) + '%'), num(s.maxDrawdownPct) / 50, band(num(s.maxDrawdownPct), 10, 25, false));
  add('Longest losing streak', counted(num(s.maxLossStreak)), num(s.maxLossStreak) / 10, band(num(s.maxLossStreak), 3, 6, false));
  const excursion = (label, has, r, pts, good, fair) => {
    if (!has) add(label, '—', null, null);
    else if (r != null) add(label, faNum(r.toFixed(2)) + 'R', r, band(r, good, fair, false));
    else add(label, tf('{n} pts', { n: faNum(Math.round(num(pts))) }), null, null);
  };
  excursion('Against, on winners', s.wins > 0, s.maeRWins, s.maeOfWins, 0.5, 0.8);
  excursion('In favour, on losers', s.losses > 0, s.mfeRLosses, s.mfeOfLosses, 0.3, 0.6);
  const q = sqn(trades);
  if (q != null) add('SQN', faNum(q.toFixed(2)), q / 4, band(q, 2, 1.6, true));
  const k = kellyShown(trades, s);
  if (k != null) add('Kelly', faNum(k.toFixed(1) + '%'), null, null);
  return rows;
}

// ---- hindsight replays

export function runningPair(trades, keep, value) {
  const timed = stableBy(trades.filter((p) => num(p.closeTime) || tradeTime(p)), (p) => num(p.closeTime) || tradeTime(p));
  const a = [0], b = [0];
  for (const p of timed) {
    a.push(a[a.length - 1] + num(p.profit));
    b.push(b[b.length - 1] + (keep(p) ? (value ? value(p) : num(p.profit)) : 0));
  }
  return { a, b };
}
const netOf = (list) => list.reduce((s, p) => s + num(p.profit), 0);

export function simRemoveWorstSetup(trades) {
  const groups = J.groupBy(trades.filter((p) => String(p.tag || '').trim() !== ''), 'tag');
  if (groups.length < 2) return null;
  const worst = groups[groups.length - 1].name;
  const keep = (p) => String(p.tag || '') !== worst;
  return { name: worst, traded: netOf(trades), without: netOf(trades.filter(keep)), curves: runningPair(trades, keep) };
}

export function simOnlyBestSession(trades) {
  const groups = J.groupBy(trades, sessionOf);
  if (groups.length < 2) return null;
  const best = groups[0].name;
  const keep = (p) => sessionOf(p) === best;
  return { name: best, traded: netOf(trades), only: groups[0].net, curves: runningPair(trades, keep) };
}

export function simFixedRisk(trades, startBalance) {
  const stopped = trades.filter((p) => Number(p.risk) > 0);
  if (stopped.length < 5) return null;
  const worth = (p) => J.rMultiple(p) * startBalance * 0.01;
  return { traded: netOf(stopped), flat: stopped.reduce((s, p) => s + worth(p), 0), n: stopped.length, curves: runningPair(stopped, () => true, worth) };
}

// The person's trading window starts at the daily pause hour and runs 8 hours.
export function ruleWindow(pauseMinutes) {
  if (pauseMinutes == null || !Number.isFinite(Number(pauseMinutes))) return {};
  const h = Math.floor(Number(pauseMinutes) / 60) % 24;
  return { sessionFrom: h, sessionTo: (h + 8) % 24 };
}

// ---- the exit re-run over minute bars

export function rerunCandidates(trades) {
  return trades.filter((p) => Number(p.risk) > 0 && num(p.openTime) && num(p.closeTime)).slice(-200);
}

// Fetches each position's minute bars from a shared budget, so that one long trade cannot starve the
// rest: the i-th of N may take the larger of a day and an even share of what is left.
export async function barsFor(list, bars, { budget = MOST_WHATIF_BARS, onFail = null } = {}) {
  const out = [];
  let left = budget;
  for (let i = 0; i < list.length; i++) {
    const p = list[i];
    const share = Math.max(1440, Math.floor(left / (list.length - i)));
    const open = Number(p.openTime);
    let got = [];
    if (open > 0 && Number.isFinite(open)) {
      const held = Math.max(60, (num(p.closeTime) || open) - open);
      const until = open + Math.max(86400, 3 * held);
      const limit = Math.min(200000, share, Math.ceil((until - open) / 60));
      try {
        got = await bars(p.symbol, 'M1', open, limit);
      } catch (e) {
        // a failed fetch leaves this position without bars; the rows' counts say so
        got = [];
        if (onFail) onFail(p, e);
      }
      if (!Array.isArray(got)) got = [];
    }
    left = Math.max(0, left - got.length);
    out.push(got);
  }
  return out;
}

export function exitVariants(list, barsList, instOf) {
  const ready = list.map((p, i) => ({ p, pts: J.inPoints(p, instOf(p.symbol)), bars: barsList[i] || [] }));
  const run = (opts) => {
    let counted = 0, wins = 0, net = 0, stopped = 0, actual = 0;
    const outOf = [];
    for (const x of ready) {
      if (!x.pts || !x.bars.length) { outOf.push(x.p); continue; }
      const r = J.rerun(x.pts, x.bars, opts);
      const v = J.valueOf(x.pts, r.exit);
      if (v == null) { outOf.push(x.p); continue; }
      counted++; net += v; actual += num(x.p.profit);
      if (v > 0) wins++;
      if (r.why === 'stop') stopped++;
    }
    return { counted, wins, net, stopped, actual, outOf };
  };
  const rows = [];
  for (const m of STOP_MULTIPLES) rows.push({ label: `${m}×`, kind: 'stop', m, ...run({ stopMult: m }) });
  for (const r of TARGETS_R) rows.push({ label: `${r}R`, kind: 'target', r, ...run({ targetR: r }) });
  const base = rows.find((r) => r.kind === 'stop' && r.m === 1);
  return { rows, leftOut: base.outOf.length };
}

export const TEXTS = [...SESSIONS, ...LOT_BUCKETS, ...DUR_BUCKETS, 'Long', 'Short', ...WEEKDAYS];
