// The analysis window (#analysis): what the closed trades of a scope say. The reading (a verdict
// with the equity curve, the trader's shape and four dials), every figure, and the questions the
// person can ask of the record: was it luck, what if the exit differed, which of my own rules I
// broke. Tag names are the person's own text: escaped, and marked so the translation pass leaves
// them alone.
import { S } from './state.js';
import { api, toRows } from './data.js';
import { pause } from './clock.js';
import { t, tf, plural, counted, writesInOrder } from './i18n.js';
import { escapeHtml, faNum } from './fmt.js';
import { $, toast, retranslate } from './dom.js';
import * as log from './log.js';
import { perfMarkA } from './diag.js';
import { moneyOf, lostOf } from './money.js';
import * as J from './journal.js';
import * as A from './analysis.js';
import * as journalui from './journalui.js';
import * as review from './analysisui_review.js';
import * as cardui from './cardui.js';
import * as cards from './analysisui_cards.js';

const doc = globalThis.document;
const esc = escapeHtml;
const FSI = '\u2068', PDI = '\u2069';
const CHALLENGE_PLAYED = 'A shared challenge is being played. Play it to its end first.';
const num = (v) => { const n = Number(v); return Number.isFinite(n) ? n : 0; };
const money = (v) => moneyOf(v, S.acc);
const tone = (v) => (lostOf(v, S.acc) ? 'down' : 'up');
const pctOf = (v, d) => faNum(num(v).toFixed(d) + '%');

let anAsked = 0;
let anScopeAll = [];

function startBalance(trades) { return J.startOf(trades, S.acc && S.acc.startBalance); }

function shell() {
  const body = $('#analysisBody');
  if (!body || body.querySelector('.andeck')) return body;
  body.innerHTML = `<nav class="anrail">${RAIL.map(([id, mark, title], i) => `<button class="ank${i === 0 ? ' on' : ''}${id === 'now' ? ' hidden' : ''}" data-ansec="${id}" title="${esc(t(title))}" aria-label="${esc(t(title))}">${mark}</button>`).join('')}</nav>`
    + `<div class="andeck"><div class="anrow"><select id="anScope"><option value="all">${esc(t('Every saved session'))}</option><option value="now">${esc(t('This session only'))}</option>${S.imported ? `<option value="imported">${esc(tf(S.imported.length === 1 ? 'Imported statement ({n} trade)' : 'Imported statement ({n} trades)', { n: counted(S.imported.length) }))}</option>` : ''}</select>`
    + `<select id="anTag" class="hidden"><option value="">${esc(t('All tags'))}</option></select><span id="anScopeSay"></span><button id="anCard">${esc(t('Picture to share'))}</button></div>`
    + '<div id="anTop"></div><div id="anAsks" class="anasks">'
    + ask('anLuck', '🎲', 'Was it luck?', 'Monte Carlo: shuffles the record a thousand times')
    + ask('anWhatIf', '✂️', 'What if the exit differed?', 're-runs every trade at other targets')
    + ask('anRules', '📕', 'Rules I broke', 'checks each trade against your own rules')
    + ask('anReview', '🙈', 'Review blind', 'shows the charts with the result hidden')
    + '</div><div id="anOut"></div><div id="anBody"></div></div>';
  const rerender = () => renderAnalysis().catch((e) => log.failed('analysis', 'the analysis was not drawn', e));
  $('#anScope').addEventListener('change', rerender);
  $('#anTag').addEventListener('change', rerender);
  $('#anLuck').addEventListener('click', luck);
  $('#anWhatIf').addEventListener('click', () => whatIf().catch((e) => log.failed('analysis', 'the exits were not re-run', e)));
  $('#anRules').addEventListener('click', rules);
  $('#anReview').addEventListener('click', () => { review.startReview().catch((e) => { log.failed('analysis', 'the review did not start', e); toast(t('That did not go through. Check your connection and try again — nothing here has changed.'), 0, 'refuse'); }); });
  $('#anCard').addEventListener('click', () => cardui.openAnalysisCard());
  wireAnalysisRail(body);
  return body;
}

// ---- the rail of keys beside the deck

const RAIL = [['top', '◎', 'The reading'], ['now', '🧯', 'Right now'], ['lately', '🪞', 'Lately'], ['risk', '💧', 'Risk and money'], ['behaviour', '🧠', 'Behaviour'],
  ['quality', '🎯', 'Trade quality'], ['breakdowns', '📊', 'Breakdowns'], ['whatif', '🔮', 'What if'], ['figures', '▤', 'Every figure']];
const NOTHING_YET = 'Nothing here yet: close a few trades first, then this fills in.';
const sectionFor = (id) => (id === 'top' ? $('#anTop') : $('#anSec-' + id));

function lightKey(id) {
  for (const k of document.querySelectorAll('#analysisBody .ank')) k.classList.toggle('on', k.dataset.ansec === id);
}

// Section tops are read against the deck, which is their offset parent.
function wireAnalysisRail(body) {
  const deck = body.querySelector('.andeck');
  body.querySelector('.anrail').addEventListener('click', (e) => {
    const key = e.target.closest('.ank');
    if (!key) return;
    const sec = sectionFor(key.dataset.ansec);
    if (!sec || !$('#anSec-figures')) { toast(t(NOTHING_YET), 0, 'refuse'); deck.scrollTo({ top: 0, behavior: 'smooth' }); return; }
    if (sec.classList.contains('folded')) sec.querySelector('.anfold')?.click();
    deck.scrollTo({ top: Math.max(0, sec.offsetTop - 8), behavior: 'smooth' });
    lightKey(key.dataset.ansec);
  });
  deck.addEventListener('scroll', () => {
    const present = RAIL.map(([id]) => id).filter((id) => sectionFor(id));
    if (!present.length) return;
    let lit = present[0];
    if (deck.scrollTop + deck.clientHeight >= deck.scrollHeight - 2) lit = present[present.length - 1];
    else for (const id of present) if (sectionFor(id).offsetTop <= deck.scrollTop + 24) lit = id;
    lightKey(lit);
  }, { passive: true });
}

function ask(id, mark, head, line) {
  return `<button class="anask" id="${id}"><span class="anmark">${mark}</span><span><b>${esc(t(head))}</b><small>${esc(t(line))}</small></span></button>`;
}

// ---- drawings

function heroCurve(trades) {
  const pts = A.equityCurve(trades);
  if (pts.length < 3) return '<svg class="anhero" viewBox="0 0 300 218"></svg>';
  const low = Math.min(...pts), high = Math.max(...pts), span = high - low || 1;
  const xy = pts.map((v, i) => [i / (pts.length - 1) * 300, 194 - (v - low) / span * 164]);
  const line = xy.map(([x, y]) => `${x.toFixed(1)},${y.toFixed(1)}`).join(' ');
  const [lx, ly] = xy[xy.length - 1];
  return `<svg class="anhero" viewBox="0 0 300 218" preserveAspectRatio="none"><defs><linearGradient id="anFill" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="var(--accent)" stop-opacity="0.45"/><stop offset="1" stop-color="var(--accent)" stop-opacity="0"/></linearGradient><filter id="anGlow"><feGaussianBlur stdDeviation="4.4"/></filter></defs>`
    + `<polygon fill="url(#anFill)" points="0,218 ${line} 300,218"/><polyline points="${line}" class="anline glow" filter="url(#anGlow)"/><polyline points="${line}" class="anline"/><circle cx="${lx.toFixed(1)}" cy="${ly.toFixed(1)}" r="4.5" class="anlast"/></svg>`;
}

function radar(shape) {
  const cx = 186, cy = 108, r = 76;
  const at = (i, k) => { const a = (-90 + 60 * i) * Math.PI / 180; return [cx + Math.cos(a) * r * k, cy + Math.sin(a) * r * k]; };
  const ring = (k) => shape.map((_, i) => at(i, k).map((v) => v.toFixed(1)).join(',')).join(' ');
  let out = `<svg class="anradar" viewBox="0 0 372 226"><defs><linearGradient id="anShape" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="var(--accent)"/><stop offset="1" stop-color="var(--up)"/></linearGradient><filter id="anShapeGlow"><feGaussianBlur stdDeviation="3.4"/></filter></defs><circle cx="${cx}" cy="${cy}" r="${r}" class="andisc"/>`;
  for (const k of [1, 0.75, 0.5, 0.25]) out += `<polygon points="${ring(k)}" class="anring"/>`;
  shape.forEach((_, i) => { const [x, y] = at(i, 1); out += `<line x1="${cx}" y1="${cy}" x2="${x.toFixed(1)}" y2="${y.toFixed(1)}" class="anspoke"/>`; });
  const poly = shape.map((a, i) => at(i, a.v).map((v) => v.toFixed(1)).join(',')).join(' ');
  out += `<polygon points="${poly}" fill="url(#anShape)" opacity="0.35" filter="url(#anShapeGlow)"/><polygon points="${poly}" fill="url(#anShape)" opacity="0.55" class="anpoly"/>`;
  shape.forEach((a, i) => {
    const [x, y] = at(i, a.v);
    out += `<circle cx="${x.toFixed(1)}" cy="${y.toFixed(1)}" r="3" class="anpt"><title>${esc(t(a.key))}</title></circle>`;
    const [lx, ly] = at(i, 96 / 76);
    const anchor = lx < 182 ? 'end' : lx > 190 ? 'start' : 'middle';
    out += `<text x="${lx.toFixed(1)}" y="${(ly + 3).toFixed(1)}" text-anchor="${anchor}">${esc(t(a.key).toUpperCase())}</text>`;
  });
  return out + '</svg>';
}

function anDial(toneKey, label, value, note, fraction) {
  const c = 2 * Math.PI * 19;
  const f = Math.max(0, Math.min(1, Number.isFinite(fraction) ? fraction : 0));
  return `<div class="andial ${toneKey}"><svg viewBox="0 0 50 50" width="50" height="50"><circle cx="25" cy="25" r="19" class="antrack"/><circle cx="25" cy="25" r="19" class="anarc" stroke-dasharray="${c.toFixed(2)}" stroke-dashoffset="${(c * (1 - f)).toFixed(2)}" transform="rotate(-90 25 25)"/></svg>`
    + `<div><span>${esc(t(label))}</span><b>${esc(value)}</b><small>${esc(note)}</small></div></div>`;
}

function reading(trades, s) {
  const v = A.analysisVerdict(trades, s, { money });
  const n = trades.length;
  const eyebrow = n === 1 ? t('what this one trade says') : tf('what these {n} trades say', { n: counted(n) });
  const shape = A.traderShape(trades, s);
  const pf = s.profitFactor === Infinity ? 3 : num(s.profitFactor);
  const q = A.sqn(trades), k = A.kellyPct(s);
  let qNote;
  if (k != null && n >= 100) qNote = tf('Kelly {pct}%', { pct: faNum(k.toFixed(1)) });
  else if (k != null) qNote = t('Kelly needs 100 trades');
  else qNote = n && !s.losses ? t('no losses yet') : t('needs stops');
  qNote += A.thinNote(n, 100);
  const net = num(s.net);
  const dials = anDial(net === 0 ? 'b' : lostOf(net, S.acc) ? 'r' : 'g', 'Net', faNum(money(net)), n === 1 ? t('over 1 trade') : tf('over {n} trades', { n: counted(n) }), (pf - 1) / 2)
    + anDial('b', 'Win rate', pctOf(s.winRate, 0), tf('{a} of {b}', { a: faNum(s.wins), b: faNum(n) }) + A.thinNote(n, 30), num(s.winRate) / 100)
    + anDial('r', 'Max drawdown', pctOf(s.maxDrawdownPct, 1), plural(A.underwater(trades).longest, '{n} trade under water', '{n} trades under water', { n: faNum(A.underwater(trades).longest) }), Math.min(1, num(s.maxDrawdownPct) / 25))
    + anDial('p', 'Quality', q == null ? '—' : faNum(q.toFixed(2)), qNote, q == null ? 0 : Math.min(1, q / 4));
  return `<div class="antop"><div class="anverdict"><div class="antext"><span class="aneyebrow">${esc(eyebrow)}</span><h3>${v.head}</h3><p>${esc(v.body)}</p>${A.thin(n, 30)}<div class="anchips">${v.chips.map((c) => `<span class="anchip${c.hot ? ' hot' : ''}">${c.html}</span>`).join('')}</div></div>${heroCurve(trades)}</div>`
    + `<div class="anshape"><b>${esc(t('What kind of trader this record makes you'))}</b><small>${esc(t('six things it measured'))}</small>${radar(shape)}<p>${esc(A.shapeSay(shape))}</p></div></div>`
    + `<div class="andials">${dials}</div>`;
}


function emptyState(scope) {
  const boxes = [['◎', 'The reading', 'one sentence · the shape of the trader · four dials'], ['🪞', 'Lately', 'the newest half against the one before · rolling win-rate'],
    ['💧', 'Risk & money', 'equity curve · drawdown · time underwater · SQN · Kelly'], ['🧠', 'Behaviour', 'overtrading · tilt · revenge trading · time in trade'],
    ['🎯', 'Trade quality', 'MAE/MFE · exit efficiency · R distribution · cost drag'], ['📊', 'Breakdowns', 'setup · session · long/short · instrument · month · weekday · hour · day×hour heatmap'],
    ['🔮', 'What if', 'drop worst setup · only best session · flat 1% risk'], ['▤', 'Every figure', 'the whole table, for reference']];
  return `<div class="nothing"><p>${esc(t(scope === 'now' ? 'No closed trades in this session yet. Close a few and this fills with:' : 'No closed trades yet. Close a few and this fills with:'))}</p>`
    + `<div class="anpreview">${boxes.map(([m, h, l]) => `<div><b>${m} ${esc(t(h))}</b><small>${esc(t(l))}</small></div>`).join('')}</div>`
    + `<p>${esc(t('Close a few trades and the four questions (luck, another exit, the rules, a blind review) open above.'))}</p></div>`;
}

export async function renderAnalysis() {
  const body = shell();
  if (!body) return;
  $('#anBody').innerHTML = `<p class="nothing">${esc(t('Reading…'))}</p>`;
  $('#anTop').innerHTML = '';
  $('#anOut').innerHTML = '';
  const mine = ++anAsked;
  const rows = await journalui.scopeOrLive($('#anScope'), mine, () => anAsked);
  if (mine !== anAsked) return;
  const sel = $('#anTag');
  const chosen = sel.value;
  const tags = J.mostUsed(rows.map((r) => r.tag), chosen);
  const untagged = rows.some((r) => !r.tag);
  sel.innerHTML = `<option value="">${esc(t('All tags'))}</option>` + tags.map((g) => `<option value="${esc(g)}" data-raw>${esc(FSI + g + PDI)}</option>`).join('');
  sel.value = tags.includes(chosen) ? chosen : '';
  const hidden = !tags.length || (tags.length === 1 && !untagged);
  sel.classList.toggle('hidden', hidden);
  const tag = hidden ? '' : sel.value;
  const picked = tag ? rows.filter((r) => (r.tag || '') === tag) : rows;
  const trades = J.positions(picked);
  S.analysisTrades = trades;
  anScopeAll = J.positions(rows);
  $('#anAsks').classList.toggle('hidden', !trades.length);
  body.querySelector('.ank[data-ansec="now"]')?.classList.add('hidden');
  const say = $('#anScopeSay');
  const scope = $('#anScope').value;
  if (!trades.length) {
    say.textContent = '';
    $('#anBody').innerHTML = emptyState(scope);
    retranslate(body);
    return;
  }
  const s = J.summarise(trades, startBalance(trades));
  const n = counted(trades.length), where = journalui.scopeLabel(scope);
  if (tag) {
    const text = tf(trades.length === 1 ? '{n} trade tagged {tag}, across {scope}.' : '{n} trades tagged {tag}, across {scope}.', { n, tag: '\u0000', scope: where });
    const [before, after] = text.split('\u0000');
    say.innerHTML = `${esc(before)}<bdi data-raw>${esc(tag)}</bdi>${esc(after)}`;
    say.title = before + tag + after;
  } else {
    say.textContent = tf(trades.length === 1 ? '{n} trade across {scope}.' : '{n} trades across {scope}.', { n, scope: where });
    say.title = say.textContent;
  }
  $('#anTop').innerHTML = reading(trades, s);
  $('#anBody').innerHTML = cards.nowHtml(trades) + cards.latelyHtml(trades) + cards.analysisBodyHtml(trades, s) + cards.anSection('figures', 'Every figure', cards.figureTable(s, trades));
  cards.wireFolds(body);
  body.querySelector('.ank[data-ansec="now"]')?.classList.toggle('hidden', !$('#anSec-now'));
  retranslate(body);
}

export function scopeAll() { return anScopeAll; }

// ---- the questions

function out(html) {
  const box = $('#anOut');
  box.innerHTML = html;
  retranslate(box);
  requestAnimationFrame(() => box.scrollIntoView({ block: 'nearest' }));
}
const fig = (label, value, cls = '') => `<div class="anfig ${cls}"><span>${esc(t(label))}</span><b>${esc(value)}</b></div>`;

function luck() {
  const trades = S.analysisTrades || [];
  const balance = startBalance(trades);
  const r = J.shuffle(trades, { balance });
  if (!r) { out(`<p class="nothing">${esc(t('Not enough trades to shuffle.'))}</p>`); return; }
  const runs = faNum(r.runs.toLocaleString('en-US'));
  out(`<h4>${esc(tf('These trades, dealt in {n} other orders', { n: runs }))}</h4><p>${esc(t('The end result cannot change — a sum does not care about order. What changes is the road there: the same trades in an unlucky sequence draw the account down further, and can empty it before the winners arrive.'))}</p>`
    + `<div class="anfigrow">${fig('It ended at', faNum(money(r.actual)))}${fig('Median worst drawdown', pctOf(r.medianDrawdown, 1))}${fig('Bad case (1 in 20)', pctOf(r.worstDrawdown, 1))}${fig('Account emptied', tf('{pct}% of orders', { pct: faNum(r.ruinRate.toFixed(1)) }), r.ruinRate > 0 ? 'down' : '')}</div>`
    + `<h4>${esc(tf('And {n} other runs of the same trading', { n: runs }))}</h4><p>${esc(tf('{n} trades drawn at random from these, with repeats — a different run of the same method rather than the same run reshuffled. This is the one that says whether the result would happen again.', { n: faNum(r.trades) }))}</p>`
    + `<div class="anfigrow">${fig('Median', faNum(money(r.median)))}${fig('Bad case (1 in 20)', faNum(money(r.worstCase)))}${fig('Good case (1 in 20)', faNum(money(r.bestCase)))}${fig('Ended ahead', tf('{pct}% of runs', { pct: faNum(r.profitable.toFixed(0)) }), r.profitable < 50 ? 'down' : '')}${fig('Account emptied', tf('{pct}% of runs', { pct: faNum(r.sampleRuin.toFixed(1)) }), r.sampleRuin > 0 ? 'down' : '')}</div>`
    + '<canvas id="jrFan" height="150"></canvas>');
  drawFan($('#jrFan'), r, trades, balance);
}

function drawFan(canvas, r, trades, balance) {
  const ratio = globalThis.devicePixelRatio || 1;
  const w = canvas.clientWidth || 460;
  canvas.width = Math.round(w * ratio);
  canvas.height = Math.round(150 * ratio);
  const ctx = writesInOrder(canvas.getContext('2d'));
  ctx.scale(ratio, ratio);
  const own = [balance];
  for (const p of trades) own.push(own[own.length - 1] + num(p.profit));
  let low = Infinity, high = -Infinity;
  for (const c of r.curves) for (const v of c) { if (v < low) low = v; if (v > high) high = v; }
  if (!(high > low)) return;
  const line = (pts, width, colour, dash) => {
    ctx.beginPath();
    ctx.setLineDash(dash || []);
    pts.forEach((v, i) => { const x = i / (pts.length - 1) * (w - 2) + 1, y = 145 - (v - low) / (high - low) * 140; if (i) ctx.lineTo(x, y); else ctx.moveTo(x, y); });
    ctx.lineWidth = width;
    ctx.strokeStyle = colour;
    ctx.stroke();
  };
  for (const c of r.curves) line(c, 1, 'rgba(138,147,165,0.22)');
  line(own, 1.8, '#f0b429');
  line([balance, balance], 1, '#3a4356', [3, 3]);
}

function variantTable(title, first, say, rows) {
  return `<h4>${esc(t(title))}</h4><p>${esc(t(say))}</p><table class="tagtable"><tr><th>${esc(t(first))}</th><th>${esc(t('Trades'))}</th><th>${esc(t('Win'))}</th><th>${esc(t('Net'))}</th><th>${esc(t('Stopped'))}</th><th>${esc(t('vs actual'))}</th></tr>`
    + rows.map((r) => `<tr><td>${esc(faNum(r.label))}</td><td>${esc(counted(r.counted))}</td><td>${esc(pctOf(r.counted ? r.wins / r.counted * 100 : 0, 0))}</td><td class="${tone(r.net)}">${esc(faNum(money(r.net)))}</td><td>${esc(counted(r.stopped))}</td><td class="${tone(r.net - r.actual)}">${esc(faNum(money(r.net - r.actual)))}</td></tr>`).join('') + '</table>';
}

async function whatIf() {
  const list = A.rerunCandidates(S.analysisTrades || []);
  if (!list.length) { out(`<p class="nothing">${esc(t('This needs trades that had a stop — R is measured against it.'))}</p>`); return; }
  out(`<p class="nothing">${esc(t('Re-running'))} ${esc(counted(list.length))} ${esc(t('trades…'))}</p>`);
  const instOf = (symbol) => (S.instruments || []).find((i) => i.symbol === symbol) || null;
  const bars = await A.barsFor(list, async (symbol, tfName, from, limit) => {
    return toRows(await api.bars(symbol, tfName, { from, limit }));
  }, { onFail: (p, e) => log.failed('analysis', 'the bars of a trade were not read', e) });
  const res = A.exitVariants(list, bars, instOf);
  const base = res.rows.find((r) => r.kind === 'stop' && r.m === 1);
  out(`<div class="anfigrow">${fig('These trades, as they were', faNum(money(base.actual)))}</div>`
    + (res.leftOut ? `<p>${esc(plural(res.leftOut, '{n} of these trades could not be re-run and is left out of every row.', '{n} of these trades could not be re-run and are left out of every row.', { n: counted(res.leftOut) }))}</p>` : '')
    + variantTable('A different stop', 'Stop', 'Same entries, same exits you made. Only trades that would have been stopped earlier change — so this asks one thing: were you stopped out of trades that came back.', res.rows.filter((r) => r.kind === 'stop'))
    + variantTable('A fixed target instead of your exit', 'Target', 'Same entries, your original stop, exit at the first of target, stop, or three times as long as the trade actually ran. This one replaces the judgement that closed the trade, so it claims more than the table above.', res.rows.filter((r) => r.kind === 'target')));
}

function rules() {
  const trades = S.analysisTrades || [];
  if (!trades.length) { out(`<p class="nothing">${esc(t('Nothing yet.'))}</p>`); return; }
  const d = J.departures(trades, A.ruleWindow(S.pauseAt));
  const row = (k) => {
    let label = t(k.label);
    for (const [name, v] of Object.entries(k.labelVals || {})) label = label.replace(`{${name}}`, faNum(v));
    return `<tr><td>${esc(label)}</td><td>${esc(counted(k.count))}</td><td>${esc(pctOf(k.winRate, 0))}</td><td class="${tone(k.net)}">${esc(faNum(money(k.net)))}</td></tr>`;
  };
  let html = `<h4>${esc(t('What you did that you said you would not'))}</h4><p>${esc(t('None of these show up in a profit column. A stop moved away does not appear as a decision; it appears as a larger loss that looks like an ordinary bad trade.'))}</p>`;
  html += d.kinds.length
    ? `<table class="tagtable"><tr><th>${esc(t('What'))}</th><th>${esc(t('Trades'))}</th><th>${esc(t('Win'))}</th><th>${esc(t('Net'))}</th></tr>${d.kinds.map(row).join('')}</table>`
    : `<p>${esc(t('Nothing to report. Every trade had a stop, a tag, and its stop was never moved away.'))}</p>`;
  if (d.clean.trades) {
    html += `<h4>${esc(t('The ones that followed every rule'))}</h4><div class="anfigrow">${fig('Trades', counted(d.clean.trades))}${fig('Win rate', pctOf(d.clean.winRate, 0))}${fig('Net', faNum(money(d.clean.net)), tone(d.clean.net))}${fig('Expectancy', faNum(money(d.clean.expectancy)), tone(d.clean.expectancy))}</div>`;
  }
  out(html);
}

// ---- opening

export async function openAnalysis() {
  if (S.challenge) { toast(t(CHALLENGE_PLAYED), 6000, 'refuse'); return; }
  pause();
  $('#analysis')?.classList.remove('hidden');
  retranslate($('#analysis'));
  await perfMarkA('open analysis', () => renderAnalysis());
}

$('#btnAnalysis')?.addEventListener('click', () => openAnalysis().catch((e) => { log.failed('analysis', 'the analysis window did not open', e); toast(t('That did not go through. Check your connection and try again — nothing here has changed.'), 0, 'refuse'); }));

review.wireReviewBar();
