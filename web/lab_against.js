// The laboratory's comparison of a rule with the person's own trades of a saved run.
import { S } from './state.js';
import { api, tfSeconds } from './data.js';
import { t, tf, joint } from './i18n.js';
import { $ } from './dom.js';
import { faNum } from './fmt.js';
import * as log from './log.js';
import * as bt from './backtest.js';
import { positions } from './journal.js';
import { Account, Position, reviveRow, MOST_RESTORED_CLOSED } from './sim.js';
import { L, e, say, sayText, fig, two, moneyIn, toned, counted, orDefault, refuse, guarded, frame } from './lab_base.js';
import { loadBars, crossRates, readParams } from './lab_rule.js';

export const MOST_AGAINST_SPAN = 20 * 365 * 86400;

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

export async function againstIt() {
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
