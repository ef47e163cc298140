// The laboratory's grid search over a rule's settings and its walk forward.
import { t, tf, plural } from './i18n.js';
import { $ } from './dom.js';
import * as bt from './backtest.js';
import { walkCells } from './gridwalk.js';
import {
  L, e, say, sayText, fig, two, perCent, moneyIn, perTradeIn, toned, dateOf, counted, orDefault, refuse, checkStop,
  guarded, frame, table, drawCurve,
} from './lab_base.js';
import { loadHistory, accountOptions, readParams, readSweeps } from './lab_rule.js';

function cappedSweeps(out, sweeps) {
  const cells = bt.gridSize(sweeps);
  if (cells <= bt.CAP) return { sweeps, cells, narrowed: false };
  const cut = bt.narrowed(sweeps, bt.CAP);
  sayText(out, tf('{cells} combinations — only the first {cap} will run. Narrow a range or use a bigger step.', { cells: counted(cells), cap: counted(bt.gridSize(cut)) }));
  return { sweeps: cut, cells, narrowed: true };
}

const settingsText = (params, joiner) => Object.entries(params || {}).map(([k, v]) => `${k}=${v}`).join(joiner);

export async function optimiseIt() {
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
    // the count said a few times a second: each saying lays the page out again
    let saidAt = -Infinity;
    const r = await bt.optimise(L.chosen, readParams(), capped.sweeps, L.rows, L.inst, accountOptions(), {
      score, minTrades, walkCells,
      onStep: async (i, n) => {
        checkStop();
        const now = performance.now();
        if (now - saidAt >= 250 || i === n) {
          saidAt = now;
          sayText(out, plural(n, 'Tested {i} of {n} combination…', 'Tested {i} of {n} combinations…', { i: counted(i), n: counted(n) }));
        }
        await frame();
      },
    });
    if (capped.narrowed) { r.truncated = true; r.dropped = capped.cells - r.tested; }
    L.opt = r;
    if (!r.best) { sayText(out, plural(minTrades, 'Nothing reached {n} trade. Lower the minimum, widen the dates, or loosen the rule.', 'Nothing reached {n} trades. Lower the minimum, widen the dates, or loosen the rule.', { n: counted(minTrades) }), 'error'); return; }
    const m = moneyIn(L.coin);
    let html = plural(r.tested, '<b>Read this before the table.</b> A grid always has a best cell — on real data, on noise, on anything. {tested} combination was tried, so the top one is the best of {tested} guess, not a discovery. It means nothing until it survives the Walk forward tab.', '<b>Read this before the table.</b> A grid always has a best cell — on real data, on noise, on anything. {tested} combinations were tried, so the top one is the best of {tested} guesses, not a discovery. It means nothing until it survives the Walk forward tab.', { tested: e(counted(r.tested)) });
    if (r.truncated) html += ' ' + e(r.dropped === 1 ? t('1 combination was not run — the grid was larger than the cap.') : tf('{n} combinations were not run — the grid was larger than the cap.', { n: counted(r.dropped) }));
    if (r.plateau) {
      const v = { inTop: counted(r.plateau.inTop), profitable: counted(r.plateau.profitable) };
      html += ' ' + e(r.plateau.share < 60 ? tf('Of the top {inTop} cells, {profitable} were profitable — the peak is a spike, not a plateau, which is the signature of a fluke.', v)
        : tf('Of the top {inTop} cells, {profitable} were profitable — a broad peak, which at least is consistent.', v));
    }
    html += gridTable(r.results, score, m);
    say(out, html, 'error');
  }, { stoppable: true });
}

// The grid's first 40 scored cells. The figure they are ranked by is always a column: a score the
// usual columns do not show gets one of its own after the settings.
const RANK_COLUMNS = {
  recovery: ['Recovery factor', (x) => e(x.recovery === Infinity ? '∞' : two(x.recovery))],
  expectancy: ['Expectancy per trade', (x, m) => toned(x.expectancy, m(x.expectancy))],
};
export function gridTable(results, score, m = moneyIn(false)) {
  const rows = (results || []).filter((x) => x.score !== -Infinity).slice(0, 40);
  const own = RANK_COLUMNS[score];
  const heads = ['Settings', ...(own ? [own[0]] : []), 'Net', 'Trades', 'Win', 'PF', 'Sharpe', 'Drawdown', 'Lose run'];
  return table(heads, rows.map((x) => [
    `<code>${e(settingsText(x.params, '  '))}</code>`, ...(own ? [own[1](x, m)] : []), toned(x.net, m(x.net)), e(counted(x.trades)), e(perCent(x.winRate)),
    e(x.profitFactor === Infinity ? '∞' : two(x.profitFactor)), e(x.sharpe === null ? '—' : two(x.sharpe)), e(m(x.maxDrawdown)), e(counted(x.maxLossStreak))]));
}


export async function walkItForward() {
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
      html += ' ' + e(plural(r.windows, '{good} of {all} window was profitable.', '{good} of {all} windows were profitable.', { good: counted(r.consistent), all: counted(r.windows) })) + '<br>';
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
