// The laboratory's back-test page, its control against shuffled history, the breakdown of its
// trades and the report file.
import { t, tf, plural, language } from './i18n.js';
import { $ } from './dom.js';
import { faNum, stampDate } from './fmt.js';
import * as log from './log.js';
import * as bt from './backtest.js';
import { walkAway, giveRows, startWorker } from './backtest_worker_client.js';
import { saveFile } from './savefile.js';
import {
  L, e, say, sayText, fig, whole, two, perCent, moneyIn, perTradeIn, toned, dateOf, counted, orDefault, refuse, checkStop,
  guarded, frame, table, drawCurve, drawHistogram,
} from './lab_base.js';
import { loadHistory, accountOptions, readParams, columnsOf } from './lab_rule.js';

// ---- the back-test page

function refusalText(r) {
  const parts = [];
  let margin = 0;
  for (const [why, n] of Object.entries(r.refused || {})) {
    if (why === 'not enough free margin' || why === 'not enough money') margin += n;
    else parts.push(plural(n, '. {n} entry was refused: {why}', '. {n} entries were refused: {why}', { n: counted(n), why: t(why).replace(/\.$/, '') }));
  }
  if (margin) parts.unshift(plural(margin, '. {n} entry was blocked for margin', '. {n} entries were blocked for margin', { n: counted(margin) }));
  if (r.unsized) parts.push(plural(r.unsized, '. {n} entry had no stop, so it traded the fixed size', '. {n} entries had no stop, so they traded the fixed size', { n: counted(r.unsized) }));
  return parts.join('');
}

export async function runIt() {
  const out = $('#labRunOut');
  await guarded(out, async () => {
    if (!L.chosen) refuse(t('No strategy chosen.'));
    sayText(out, t('Loading bars…'));
    startWorker();
    const rows = await loadHistory();
    sayText(out, tf('Running over {n} bars…', { n: counted(rows.length) }));
    await frame();
    const opts = accountOptions();
    const params = readParams();
    const started = performance.now();
    // the worker reads the rows while the rule makes its signals
    const cols = columnsOf(rows) || bt.rowColumns(rows);
    giveRows(cols);
    const r = await bt.runBacktest(L.chosen, params, rows, L.inst, opts, (signals) => walkAway(signals, cols, L.inst, opts, params));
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
  let head = plural(r.trades.length, '{trades} trade over {bars} bars, {from} to {to}', '{trades} trades over {bars} bars, {from} to {to}', { trades: counted(r.trades.length), bars: counted(r.bars), from: dateOf(r.from), to: dateOf(r.to) })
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

export async function noise() {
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
    html += ' ' + e(plural(r.profitableOnNoise, '{n} of {runs} noise runs was profitable too.', '{n} of {runs} noise runs were profitable too.', { n: counted(r.profitableOnNoise), runs: counted(runs) })) + '<br>';
    html += strong ? t('That is a real difference from noise <i>on this data</i>. It says nothing yet about data the settings were not chosen from — walk forward next.')
      : t('<b>This is what noise looks like.</b> The rule did not do anything on the real bars that it does not also do on shuffled ones. Whatever the curve above looks like, there is no edge measured here.');
    say(out, html, strong ? 'note' : 'error');
  }, { stoppable: true });
}

// ---- the breakdown

const AXIS_TITLES = [['direction', 'Direction'], ['trend', 'Which side of the 200 average'], ['volatility', 'How busy the market was'],
  ['session', 'Session'], ['day', 'Day of the week'], ['hour', 'Hour it was opened (UTC)']];

export async function dnaIt() {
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
  // Joiners and vowel marks stay inside a word (Persian spells with them), never at a name's ends.
  const base = String(name).replace(/[^\p{L}\p{N}\p{M}\u200C\u200D._-]+/gu, '-')
    .replace(/^[-\p{M}\u200C\u200D]+|[-\u200C\u200D]+$/gu, '') || 'backtest';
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

export async function saveResult() {
  const r = L.last;
  if (!r) return;
  const name = String($('#labName')?.value || '').trim() || r.ran.strategy.label || t('A backtest');
  const out = $('#labSaveSaid');
  try {
    const got = await saveFile(fileNameFor(name), reportHtml(r, name));
    sayText(out, got.said);
  } catch (err) {
    log.failed('lab', 'the result could not be saved', err);
    sayText(out, tf('The result could not be saved: {why}', { why: t(String(err && err.message || err)) }), 'error');
  }
}
