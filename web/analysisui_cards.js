// The analysis window's folding sections of cards: the measures of the record put into figures,
// bars, small vector charts and one-line notes. Everything here answers markup; only the fold state
// is kept (local storage). Names the person typed (tags) are escaped and marked to stay untranslated.
import { S } from './state.js';
import { t, tf, counted, joint } from './i18n.js';
import { escapeHtml, faNum, humanDuration, fixed, fixedTone, ltr } from './fmt.js';
import * as keep from './keep.js';
import { moneyOf, lostOf } from './money.js';
import * as J from './journal.js';
import * as A from './analysis.js';

const esc = escapeHtml;
const FSI = '\u2068', PDI = '\u2069';
const FOLDS_KEY = 'analysis.folded.v1';
const num = (v) => { const n = Number(v); return Number.isFinite(n) ? n : 0; };
const money = (v) => moneyOf(v, S.acc);
const toneOf = (v) => (lostOf(v, S.acc) ? 'down' : 'up');
const mean = (xs) => (xs.length ? xs.reduce((a, b) => a + b, 0) / xs.length : null);
const pctText = (v, d = 0) => faNum(num(v).toFixed(d) + '%');
const tag = (name) => `<bdi data-raw>${esc(name)}</bdi>`;
// A group the analysis names itself (a session, a side, a size band, a holding time) is translated;
// only what the person typed or a market's symbol stays as it was written.
const ours = (name) => `<bdi>${esc(t(name))}</bdi>`;

// ---- folds

function folds() {
  const v = keep.getJson(FOLDS_KEY, {});
  return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
}

export function anSection(id, title, inner) {
  const shut = folds()[id] === true;
  return `<section class="ansec${shut ? ' folded' : ''}" id="anSec-${id}" data-sec="${id}"><button class="sechead anfold" data-fold="${id}" aria-expanded="${shut ? 'false' : 'true'}"><span>${esc(t(title))}</span><span class="chev">▾</span></button><div class="anbody">${inner}</div></section>`;
}

export function wireFolds(root = globalThis.document) {
  for (const b of root.querySelectorAll('.anfold[data-fold]')) {
    if (b.dataset.wired) continue;
    b.dataset.wired = '1';
    b.addEventListener('click', () => {
      const sec = b.closest('.ansec');
      const shut = !sec.classList.contains('folded');
      sec.classList.toggle('folded', shut);
      b.setAttribute('aria-expanded', shut ? 'false' : 'true');
      const f = folds();
      if (shut) f[b.dataset.fold] = true; else delete f[b.dataset.fold];
      keep.setJson(FOLDS_KEY, f);
    });
  }
}

// ---- pieces

export function anCard(icon, title, inner, note) {
  return `<div class="ancard"><h3><span class="anico">${icon}</span>${title}</h3>${inner}${note ? `<p class="annote">${note}</p>` : ''}</div>`;
}
const grid = (cards) => { const c = cards.filter(Boolean).join(''); return c ? `<div class="angrid">${c}</div>` : ''; };

export function twoStat(a, al, b, bl) {
  return `<div class="atwo"><div><b>${a}</b><small>${esc(al)}</small></div><div><b>${b}</b><small>${esc(bl)}</small></div></div>`;
}

export function pairBars(rows, full) {
  const scale = full != null ? full : Math.max(1e-9, ...rows.map((r) => Math.abs(num(r[2]))));
  return `<div class="apairs">${rows.map(([label, shown, value, tone]) => {
    const w = Math.max(0, Math.min(100, Math.abs(num(value)) / scale * 100));
    return `<div class="apair"><span>${esc(label)}</span><span class="atrack">${w > 0 ? `<i class="${tone || 'b'}" style="width:${w.toFixed(1)}%"></i>` : ''}</span><b class="${tone || ''}">${esc(shown)}</b></div>`;
  }).join('')}</div>`;
}

// ---- small charts

function line(pts, w, h, pad = 0) {
  let lo = Infinity, hi = -Infinity;
  for (const v of pts) { if (v < lo) lo = v; if (v > hi) hi = v; }
  const span = hi - lo || 1;
  const x = (i) => (i / Math.max(1, pts.length - 1) * w).toFixed(1);
  const y = (v) => (h - pad - (v - lo) / span * (h - 2 * pad)).toFixed(1);
  return { points: pts.map((v, i) => `${x(i)},${y(v)}`).join(' '), y, lo, hi };
}

export function equitySvg(trades) {
  const pts = A.equityCurve(trades);
  const l = line(pts, 260, 60, 2);
  const zero = l.y(0);
  return `<svg class="anchart" viewBox="0 0 260 60" preserveAspectRatio="none"><line x1="0" x2="260" y1="${zero}" y2="${zero}" class="zero"/><polyline points="${l.points}" class="${pts[pts.length - 1] >= 0 ? 'up' : 'down'}" stroke-width="2"/></svg>`;
}

function twoCurves(a, b) {
  if (!a || !b || a.length < 2 || b.length < 2) return '';
  let lo = 0, hi = 0;
  for (const v of [...a, ...b]) { if (v < lo) lo = v; if (v > hi) hi = v; }
  const span = hi - lo || 1;
  const pts = (c) => c.map((v, i) => `${(i / (c.length - 1) * 260).toFixed(1)},${(58 - (v - lo) / span * 56).toFixed(1)}`).join(' ');
  const zero = (58 - (0 - lo) / span * 56).toFixed(1);
  return `<svg class="anchart" viewBox="0 0 260 60" preserveAspectRatio="none"><line x1="0" x2="260" y1="${zero}" y2="${zero}" class="zero"/><polyline points="${pts(a)}" class="faint" stroke-width="1.5" stroke-dasharray="4 3"/><polyline points="${pts(b)}" class="b" stroke-width="2"/></svg>`;
}

function underwaterSvg(dd) {
  const deepest = Math.min(-1e-12, ...dd) < 0 ? Math.min(...dd) : -1;
  const pts = dd.map((v, i) => `${(i / Math.max(1, dd.length - 1) * 260).toFixed(1)},${(v / deepest * 50).toFixed(1)}`).join(' ');
  return `<svg class="anchart" viewBox="0 0 260 50" preserveAspectRatio="none" style="height:52px"><polyline points="${pts}" class="down" stroke-width="1.5"/></svg>`;
}

function rollingHtml(trades) {
  const timed = trades.filter((p) => A.tradeTime(p)).map((p, i) => [A.tradeTime(p), i, p]).sort((a, b) => a[0] - b[0] || a[1] - b[1]).map((x) => x[2]);
  if (timed.length < 20) {
    return `<p class="anthin">${esc(trades.length >= 20 ? t('These trades carry no times, so there is no rolling rate.') : tf('Until you close {n} trades there is no rolling rate.', { n: faNum(20) }))}</p>`;
  }
  const pts = [];
  for (let i = 20; i <= timed.length; i++) pts.push(timed.slice(i - 20, i).filter((p) => num(p.profit) > 0).length / 20 * 100);
  const y = (v) => (58 - v / 100 * 56).toFixed(1);
  const xs = (i) => (i / Math.max(1, pts.length - 1) * 260).toFixed(1);
  return `<svg class="anchart" viewBox="0 0 260 60" preserveAspectRatio="none"><line x1="0" x2="260" y1="${y(50)}" y2="${y(50)}" class="zero"/><polyline points="${pts.map((v, i) => `${xs(i)},${y(v)}`).join(' ')}" class="buy" stroke-width="2"/></svg>`;
}

function scatterHtml(trades) {
  const both = trades.filter((p) => num(p.openTime) && num(p.closeTime));
  if (both.length < 3) return `<p class="anthin">${esc(t('Not enough trades.'))}</p>`;
  const mins = both.map((p) => (num(p.closeTime) - num(p.openTime)) / 60);
  const longest = Math.max(...mins) || 1;
  const most = Math.max(1, ...both.map((p) => Math.abs(num(p.profit))));
  const dots = both.map((p, i) => `<circle cx="${(mins[i] / longest * 260).toFixed(1)}" cy="${(40 - num(p.profit) / most * 37).toFixed(1)}" r="2.4" opacity="0.7" class="${num(p.profit) >= 0 ? 'up' : 'down'}"/>`).join('');
  return `<svg class="anchart dots" viewBox="0 0 260 80" preserveAspectRatio="none" style="height:84px"><line x1="0" x2="260" y1="40" y2="40" class="zero"/>${dots}</svg>`;
}

function maeMfeHtml(trades) {
  const stopped = trades.filter((p) => Number(p.risk) > 0);
  if (stopped.length < 5) return '';
  const xy = stopped.map((p) => [num(p.mae) / Number(p.risk), num(p.mfe) / Number(p.risk), num(p.profit) > 0]);
  const top = Math.max(1, ...xy.map(([x, y]) => Math.max(x, y)));
  const X = (v) => (10 + v / top * 240).toFixed(1), Y = (v) => (106 - v / top * 96).toFixed(1);
  const dots = xy.map(([x, y, won]) => `<circle cx="${X(x)}" cy="${Y(y)}" r="2.4" opacity="0.72" class="${won ? 'up' : 'down'}"/>`).join('');
  const topText = esc(faNum(top.toFixed(1)) + 'R');
  return `<svg class="anchart dots" viewBox="0 0 260 116" aria-label="${esc(t('One dot per trade: how far against, how far in favour'))}"><line x1="10" y1="106" x2="250" y2="106" class="axis"/><line x1="10" y1="10" x2="10" y2="106" class="axis"/><line x1="${X(0)}" y1="${Y(0)}" x2="${X(top)}" y2="${Y(top)}" class="zero"/>${dots}<text x="12" y="18">${topText}</text><text x="250" y="102" text-anchor="end">${topText}</text></svg>`;
}

function histogramHtml(trades) {
  const d = J.distribution(trades, 16);
  if (!d.bins.length) return { html: `<p class="anthin">${esc(t('Not enough for a histogram.'))}</p>`, d };
  const most = Math.max(1, ...d.bins.map((b) => b.count));
  const unit = t(d.unit === 'R' ? 'R' : 'money');
  const bars = d.bins.map((b) => `<i class="${b.to <= 0 ? 'down' : 'up'}" style="height:${(b.count / most * 100).toFixed(1)}%" title="${esc(`${faNum(b.from.toFixed(1))}..${faNum(b.to.toFixed(1))} ${unit}: ${faNum(b.count)}`)}"></i>`).join('');
  return { html: `<div class="anhist">${bars}</div>`, d };
}

function diverging(rows) {
  const most = Math.max(1, ...rows.map((r) => Math.abs(num(r.value))));
  return `<div class="andiv">${rows.map((r) => {
    const h = Math.abs(num(r.value)) / most * 50;
    return `<div class="andivcol" title="${esc(`${faNum(t(r.label))}: ${faNum(money(r.value))}`)}"><span class="andivbar"><i class="${num(r.value) < 0 ? 'down' : 'up'}" style="height:${h.toFixed(1)}%;${num(r.value) < 0 ? 'top:50%' : 'bottom:50%'}"></i></span><small class="${r.dim ? 'dim' : ''}">${esc(faNum(t(r.label)))}</small></div>`;
  }).join('')}</div>`;
}

function heatmapHtml(trades) {
  const cells = A.dayHourGrid(trades);
  const most = Math.max(1, ...cells.filter((v) => v != null).map(Math.abs));
  let out = '<div class="anheat"><span></span>';
  for (let h = 0; h < 24; h++) out += `<small>${h % 3 === 0 ? faNum(h) : ''}</small>`;
  for (let d = 0; d < 7; d++) {
    out += `<small>${esc(t(A.WEEKDAYS[d]))}</small>`;
    for (let h = 0; h < 24; h++) {
      const v = cells[d * 24 + h];
      const say = `${t(A.WEEKDAYS[d])} ${faNum(h + ':00')}${joint(' · ')}${v == null ? t('no trades') : faNum(money(v))}`;
      out += v == null ? `<i style="opacity:.06" title="${esc(say)}"></i>` : `<i class="${toneOf(v)}" style="opacity:${(0.2 + Math.abs(v) / most * 0.8).toFixed(2)}" title="${esc(say)}"></i>`;
    }
  }
  return out + '</div>';
}

// ---- group bars

export function groupBars(title, all, label, most = 30, named = tag) {
  if (!all || all.length < 2) return '';
  const shown = all.length > most ? all.slice(0, most / 2).concat(all.slice(-most / 2)) : all;
  const heat = shown.some((g) => g.maeR != null);
  const top = Math.max(1, ...shown.map((g) => Math.abs(num(g.net))));
  const rows = shown.map((g) => {
    const w = Math.abs(num(g.net)) / top * 50;
    return `<tr title="${esc(t('Expectancy') + ': ' + money(g.expectancy))}"><td>${named(g.name)}</td><td>${esc(faNum(g.trades))} · ${esc(pctText(g.winRate))}</td>`
      + `<td class="acenter"><span class="amid"><i class="${toneOf(g.net)}" style="width:${w.toFixed(1)}%;${num(g.net) < 0 ? 'right:50%' : 'left:50%'}"></i></span></td>`
      + `<td class="${toneOf(g.net)}">${esc(faNum(money(g.net)))}</td><td>${esc(g.profitFactor === Infinity ? '∞' : faNum(num(g.profitFactor).toFixed(2)))}</td>`
      + (heat ? `<td>${esc(g.maeR != null ? faNum(g.maeR.toFixed(2)) + 'R' : '—')}</td>` : '') + '</tr>';
  }).join('');
  return `<h4 class="sechead">${esc(t(title))}</h4><table class="tagtable"><tr><th>${esc(t(label))}</th><th>${esc(t('Trades'))} · ${esc(t('Win'))}</th><th></th><th>${esc(t('Net'))}</th><th>${esc(t('PF'))}</th>${heat ? `<th>${esc(t('Heat'))}</th>` : ''}</tr>${rows}</table>`;
}

// ---- the heat card

export function afterHeatHtml(trades) {
  const heat = A.afterHeat(trades);
  if (!heat) return '';
  const open = (S.acc && S.acc.open || []).map((p) => ({ ...p, symbol: p.symbol || (S.inst && S.inst.symbol) }));
  const now = A.openHeatNow(open);
  let lit = null;
  let first = '';
  if (now) {
    if (now.noStop) first = `<p class="hnow none">${esc(t('Your open trade has no stop, so there is no telling how many R it has gone against you.'))}</p>`;
    else {
      for (const r of heat.rows) if (now.r >= r.mark) lit = r;
      const key = lit ? '{sym}, open now, has been {r}R against you: the lit row.' : '{sym}, open now, has been {r}R against you, which is not as far as the first row.';
      let html = esc(t(key)).replace('{sym}', `<span class="figs">${esc(now.symbol || '')}</span>`).replace('{r}', esc(faNum(now.r.toFixed(2))));
      if (now.n > 1) html += ' ' + esc(tf('The deepest of the {n} you have open.', { n: counted(now.n) }));
      first = `<p class="hnow">${html}</p>`;
    }
  }
  const rows = heat.rows.map((r) => `<tr class="${r.faint ? 'wisp' : ''}${r === lit ? ' here' : ''}"><td>${esc(faNum(r.mark.toFixed(2)) + 'R')}</td><td>${esc(faNum(r.reached))}</td>`
    + `<td><span class="abacked"><i style="width:${num(r.winRate).toFixed(0)}%"></i>${esc(r.reached ? pctText(r.winRate) : '—')}</span></td><td class="${fixedTone(r.avgR, 2)}">${esc(faNum(fixed(r.avgR, 2)) + 'R')}</td></tr>`).join('');
  const solid = heat.rows.filter((r) => !r.faint);
  const deepest = solid[solid.length - 1];
  const said = deepest ? esc(tf('In your record, of the trades that went {m}R against you, {pct}% still came back and won.', { m: faNum(deepest.mark.toFixed(2)), pct: faNum(deepest.winRate.toFixed(0)) })) + ' ' : '';
  return anCard('🧯', esc(t('If it goes against you')), first + `<table class="tagtable heattable"><tr><th>${esc(t('Went against'))}</th><th>${esc(t('Trades'))}</th><th>${esc(t('Still won'))}</th><th>${esc(t('Ended at'))}</th></tr>${rows}</table>`,
    said + esc(t('Counted only on trades that had a stop. Faded rows rest on fewer than ten trades.')));
}

const heatFirst = (trades) => !!(S.acc && S.acc.open && S.acc.open.length) && !!A.afterHeat(trades);

// ---- the sections

export function nowHtml(trades) {
  if (!heatFirst(trades)) return '';
  return anSection('now', 'Right now', `<p class="anthin">${esc(t('You have a trade open, so the one card you can use while it is open comes first.'))}</p>${grid([afterHeatHtml(trades)])}`);
}

export function latelyHtml(trades) {
  const rv = A.recentVsBefore(trades);
  let lately = '';
  if (rv) {
    const row = (label, a, b) => `<div class="arow3"><span>${esc(t(label))}</span><span class="dim">${esc(a)}</span><span>→</span><b>${esc(b)}</b></div>`;
    const ex = (s) => (s.expectancyR != null ? faNum(fixed(s.expectancyR, 2)) + ' R' : faNum(money(s.expectancy)));
    const better = num(rv.recent.net) > num(rv.before.net) ? 'better' : num(rv.recent.net) < num(rv.before.net) ? 'worse' : 'the same';
    lately = anCard('🪞', esc(t('Lately, against before')), row('Net', faNum(money(rv.before.net)), faNum(money(rv.recent.net))) + row('Win rate', pctText(rv.before.winRate), pctText(rv.recent.winRate)) + row('Expectancy', ex(rv.before), ex(rv.recent)),
      esc(tf('Your last {n} trades against the {n} before them: {say}.', { n: faNum(rv.n), say: t(better) })));
  }
  const rolling = anCard('🎽', esc(t('Rolling win-rate (20)')), rollingHtml(trades), esc(t('Each point is the win rate of the twenty trades before it. The dashes are fifty percent.')));
  return anSection('lately', 'Lately', grid([lately, rolling]));
}

function riskHtml(trades, s) {
  let note = esc(tf('Max drawdown {pct}% · longest losing streak {run}', { pct: faNum(num(s.maxDrawdownPct).toFixed(1)), run: faNum(num(s.maxLossStreak)) }));
  if (!J.startKnown(trades, S.acc && S.acc.startBalance)) note += ' ' + esc(tf('A statement does not give the starting balance, so the per cent is of {n}.', { n: faNum('10,000') }));
  const cards = [anCard('💧', t('Equity &amp; drawdown'), equitySvg(trades), note)];
  const rc = A.riskConsistency(trades);
  if (rc) cards.push(anCard('🎯', esc(t('Risk consistency')), twoStat(esc(faNum(money(rc.mean))), t('typical loss'), esc(pctText(rc.cv)), t('variation')), esc(t(rc.cv < 35 ? 'Losses cluster tightly — risk looks consistent.' : 'Losses vary a lot — your risk per trade is uneven.'))));
  const uw = A.underwater(trades);
  cards.push(anCard('🌊', esc(t('Time underwater')), underwaterSvg(uw.dd), esc(uw.longest === 1 ? t('Longest stretch below a peak: 1 trade') : tf('Longest stretch below a peak: {n} trades', { n: faNum(uw.longest) }))));
  const q = A.sqn(trades), k = A.kellyPct(s);
  const kShown = k != null && trades.length >= 100;
  const kellyEarly = k != null && trades.length < 100;
  cards.push(anCard('🧮', esc(t('Quality & sizing')), twoStat(esc(q == null ? '—' : faNum(q.toFixed(2))), t('SQN'), esc(kShown ? faNum(k.toFixed(1) + '%') : '—'), t('Kelly')) + (kellyEarly ? '' : A.thin(trades.length, 100)),
    esc(kellyEarly ? t('Kelly needs 100 trades') : t('SQN over ~2 is good; Kelly is the theoretical max fraction to risk (use a fraction of it).'))));
  return anSection('risk', 'Risk & money', grid(cards));
}

function behaviourHtml(trades) {
  const cards = [];
  const ot = A.overtrading(trades);
  if (ot) {
    const most = Math.max(Math.abs(ot.busyAvg), Math.abs(ot.calmAvg), 1e-9);
    cards.push(anCard('📛', esc(t('Overtrading')), pairBars([[tf('busy days (over {n})', { n: faNum(ot.med) }), faNum(money(ot.busyAvg)), ot.busyAvg, toneOf(ot.busyAvg)], [t('quieter days'), faNum(money(ot.calmAvg)), ot.calmAvg, toneOf(ot.calmAvg)]], most),
      ot.busyAvg < ot.calmAvg ? esc(t('Your busiest days are your worst — quality beats quantity here.')) : ''));
  }
  const tl = A.tilt(trades);
  const w = tl.afterWin, l = tl.afterLoss;
  cards.push(anCard('🔥', esc(t('Tilt (after a result)')), pairBars([[t('after a win'), w.trades ? pctText(w.winRate) : '—', w.trades ? w.winRate : 0, 'b'], [t('after a loss'), l.trades ? pctText(l.winRate) : '—', l.trades ? l.winRate : 0, 'b']], 100) + A.thin(Math.min(w.trades || 0, l.trades || 0), 20),
    l.trades && num(l.winRate) < num(w.winRate) - 8 ? esc(t('You do worse right after a loss — a sign of tilt.')) : ''));
  const rv = A.revenge(trades);
  const rest = trades.length - rv.count;
  cards.push(anCard('😤', esc(t('Revenge trading')), pairBars([[t('within 5 min of a loss'), faNum(rv.count), rv.count, lostOf(num(rv.stats.net), S.acc) ? 'down' : 'up'], [t('the rest'), faNum(rest), rest, 'dim']])
    + (rv.count ? `<p class="anthin">${esc(tf('their net: {m}', { m: faNum(money(rv.stats.net)) }))}</p>${A.thin(rv.count, 10)}` : ''),
    num(rv.stats.net) < 0 ? esc(t('Trades taken straight after a loss are costing you.')) : ''));
  const held = (list) => mean(list.filter((p) => num(p.openTime) && num(p.closeTime)).map((p) => num(p.closeTime) - num(p.openTime)));
  const hw = held(trades.filter((p) => num(p.profit) > 0)), hl = held(trades.filter((p) => num(p.profit) < 0));
  const note = (hw != null && hl != null && hw * 1.1 < hl ? esc(t('You hold losers longer than winners — the classic cut-winners-early habit.')) + ' ' : '') + esc(t('Each dot is one trade: across, how long it was held; up, what it made.'));
  cards.push(anCard('⏱', esc(t('Time in trade')), pairBars([[t('winners'), hw == null ? '—' : faNum(humanDuration(hw)), hw || 0, 'up'], [t('losers'), hl == null ? '—' : faNum(humanDuration(hl)), hl || 0, 'down']]) + scatterHtml(trades), note));
  return anSection('behaviour', 'Behaviour', grid(cards));
}

function qualityHtml(trades, s) {
  const cards = [];
  if (!heatFirst(trades)) cards.push(afterHeatHtml(trades));
  const dots = maeMfeHtml(trades);
  let two;
  if (s.maeR != null && s.mfeR != null) two = twoStat(esc(faNum(s.maeR.toFixed(2)) + 'R'), t('avg against'), esc(faNum(s.mfeR.toFixed(2)) + 'R'), t('avg in favour'));
  else {
    const pts = (f) => { const xs = trades.filter((p) => p[f] != null).map((p) => num(p[f])); return xs.length ? faNum(Math.round(mean(xs))) : '—'; };
    two = twoStat(esc(pts('mae')), t('avg against (pts)'), esc(pts('mfe')), t('avg in favour (pts)'));
  }
  cards.push(anCard('🌡', esc(t('MAE / MFE')), two + dots, dots ? esc(t('Each dot is one trade, in R: across, how far it went against you; up, how far it went your way. Above the dashes it went further your way than against you.')) : ''));
  const q = A.quality(trades), gb = A.giveBack(trades);
  const winners = trades.filter((p) => num(p.profit) > 0 && num(p.mfe) > 0).length;
  cards.push(anCard('🎣', esc(t('Exit efficiency')), twoStat(esc(q.cap == null ? '—' : pctText(q.cap)), t('of the move kept'), esc(gb ? faNum(gb.median.toFixed(2)) + 'R' : '—'), t('handed back, typically')),
    gb ? esc(tf('Half your winners handed back more than {r}R of what they were already showing; the worst gave back {most}R.', { r: faNum(gb.median.toFixed(2)), most: faNum(gb.most.toFixed(2)) })) + ' ' + esc(A.thinPlain(winners, 20)) : esc(t('A give-back needs winners that had a stop.'))));
  const h = histogramHtml(trades);
  const exp = s.expectancyR != null ? faNum(fixed(s.expectancyR, 2)) + ' R' : faNum(money(s.expectancy));
  cards.push(anCard('📈', esc(t('R distribution')), h.html, h.d.bins.length ? esc(tf('Expectancy {exp} · best 5% made {share}% of it', { exp: ltr(exp), share: faNum(num(h.d.tailShare).toFixed(0)) })) : ''));
  cards.push(anCard('💸', esc(t('Cost drag')), twoStat(esc(faNum(money(-q.comm))), t('commission'), esc(faNum(money(q.swap))), t('swap')),
    q.gross > 0 ? esc(tf('Costs ate {pct}% of gross profit.', { pct: faNum((Math.abs(q.comm) / q.gross * 100).toFixed(0)) })) : ''));
  return anSection('quality', 'Trade quality', grid(cards));
}

function breakdownsHtml(trades) {
  const crypto = trades.length && trades.every((p) => { const i = (S.instruments || []).find((x) => x.symbol === p.symbol); return i && String(i.group || '').toLowerCase() === 'crypto'; });
  const groups = [
    ['By setup', J.groupBy(trades, 'tag'), 'Tag', 30, tag],
    ['By session (UTC)', J.groupBy(trades, (p) => A.sessionOf(p)), 'Market session', 30, ours],
    ['Long vs Short', J.groupBy(trades, A.sideGroup), 'Side', 30, ours],
    ['By instrument', J.groupBy(trades, 'symbol'), 'Instrument', 30, tag],
    ['Month by month (UTC)', A.groupByName(trades, A.monthKey), 'Month', Infinity, (name) => tag(faNum(name))],
  ];
  let out = groups.map(([title, all, label, most, named]) => groupBars(title, all, label, most, named)).join('');
  out += grid([anCard('📊', esc(t('By weekday (UTC)')), diverging(A.netByWeekday(trades)), ''), anCard('🕐', esc(t('By entry hour (UTC)')), diverging(A.netByHour(trades)), '')]);
  const later = [
    ['By volume', J.groupBy(trades, crypto ? (p) => p.symbol : (p) => A.lotBucket(p.lots)), 'Lots', 30, crypto ? tag : ours],
    ['Scalp vs swing', J.groupBy(trades, A.durBucket), 'Held', 30, ours],
  ];
  out += later.map(([title, all, label, most, named]) => groupBars(title, all, label, most, named)).join('');
  const heatSaid = [...groups, ...later].some(([, all]) => all.length >= 2 && all.some((g) => g.maeR != null));
  if (heatSaid) out += `<p class="annote">${esc(t('Heat is how far these went against you before they resolved, in multiples of what was risked. Only trades that had a stop can say.'))}</p>`;
  out += `<h4 class="sechead">${esc(t('Day × hour heatmap (UTC)'))}</h4>${heatmapHtml(trades)}`;
  return anSection('breakdowns', 'Breakdowns', out);
}

const NOTE_A = 'Picked after seeing how it turned out, so it always looks better. It says where the money went, not what to do next.';
const NOTE_B = 'Picked after seeing how it turned out. Here every part made money, so leaving one out only costs. It says where the money went, not what to do next.';

function whatIfHtml(trades, balance) {
  const m = (v) => `<span class="${toneOf(v)}">${esc(faNum(money(v)))}</span>`;
  const legend = (curves, other) => (twoCurves(curves.a, curves.b) ? `${twoCurves(curves.a, curves.b)}<div class="alegend"><span class="dash">${esc(t('as traded'))}</span><span class="b">${other}</span></div>` : '');
  const cards = [];
  const worst = A.simRemoveWorstSetup(trades);
  if (worst) {
    const label = esc(t('without “{name}”')).replace('{name}', `<bdi data-raw>${esc(FSI + worst.name + PDI)}</bdi>`);
    cards.push(anCard('✂️', esc(t('Drop the worst setup')), `<div class="atwo"><div><b>${m(worst.traded)}</b><small>${esc(t('as traded'))}</small></div><div><b>${m(worst.without)}</b><small>${label}</small></div></div>` + legend(worst.curves, label), esc(t(worst.without > worst.traded ? NOTE_A : NOTE_B))));
  }
  const best = A.simOnlyBestSession(trades);
  if (best) {
    const label = esc(t(best.name));
    cards.push(anCard('🕰️', esc(t('Only your best session')), `<div class="atwo"><div><b>${m(best.traded)}</b><small>${esc(t('all sessions'))}</small></div><div><b>${m(best.only)}</b><small>${label}</small></div></div>` + legend(best.curves, label), esc(t(best.only > best.traded ? NOTE_A : NOTE_B))));
  }
  const flat = A.simFixedRisk(trades, balance);
  if (flat) cards.push(anCard('⚖️', esc(t('If you risked a flat 1%')), `<div class="atwo"><div><b>${m(flat.traded)}</b><small>${esc(t('as traded'))}</small></div><div><b>${m(flat.flat)}</b><small>${esc(t('at flat 1%'))}</small></div></div>` + legend(flat.curves, esc(t('at flat 1%'))), esc(tf('Over the {n} trades that had a stop.', { n: faNum(flat.n) }))));
  return anSection('whatif', 'What if', grid(cards));
}

// `s` is the summary at the journal's starting balance, when the caller has it already.
export function analysisBodyHtml(trades, s = null) {
  const balance = J.startOf(trades, S.acc && S.acc.startBalance);
  if (!s) s = J.summarise(trades, balance);
  return riskHtml(trades, s) + behaviourHtml(trades) + qualityHtml(trades, s) + breakdownsHtml(trades) + whatIfHtml(trades, balance);
}

export function figureTable(s, trades) {
  const rows = A.figureRows(trades, s, { money });
  return `<table class="anfigs">${rows.map((r) => `<tr><td>${esc(t(r.label))}</td><td>${r.bar != null ? `<span class="anbar ${esc(r.tone || '')}"><i style="width:${(r.bar * 100).toFixed(0)}%"></i></span>` : ''}</td><td class="${r.tone && r.tone !== 'b' ? esc(r.tone) : ''}">${esc(r.shown)}</td></tr>`).join('')}</table>`
    + `<p class="annote">${esc(t('Green sits in the range usually called healthy, amber near its edge, red outside it. A convention of this window, not a verdict.'))}</p>${A.thin(trades.length, 30)}`;
}
