// The similar-moments card: finds the moments whose last 40 candles were shaped most like the
// chart's last 40, says what followed them, and sends the replay to any of them.
import { S, chart } from './state.js';
import { api, toRows } from './data.js';
import { t, tf, plural } from './i18n.js';
import { $, toast } from './dom.js';
import { escapeHtml, stampDate, stampTime } from './fmt.js';
import { tfSeconds } from './replay.js';
import * as clock from './clock.js';
import * as live from './live.js';
import { zscores, bestMatches as best, moveText } from './moments.js';
import * as repaint from './repaint.js';

export const LEN = 40, AFTER = 20, TOP = 5, LOOK = 6000;
export function bestMatches(closes, want, len = LEN, after = AFTER, top = TOP) { return best(closes, want, len, after, top); }

let card = null;
let searchGen = 0;

function close() {
  if (card) { card.remove(); card = null; }
  document.removeEventListener('pointerdown', outside, true);
  document.removeEventListener('keydown', onKey, true);
  globalThis.removeEventListener('resize', onResize);
}
function outside(e) { if (card && !card.contains(e.target)) close(); }
function onKey(e) { if (e.key === 'Escape') close(); }
let width = 0;
function onResize() { if (globalThis.innerWidth !== width) close(); }

function spark(closes, after, up) {
  const all = closes.concat(after);
  let lo = Infinity, hi = -Infinity;
  for (const v of all) { if (v < lo) lo = v; if (v > hi) hi = v; }
  if (hi === lo) hi = lo + 1;
  const x = (i) => ((i / (all.length - 1)) * 96).toFixed(1);
  const y = (v) => (24 - ((v - lo) / (hi - lo)) * 22).toFixed(1);
  const a = closes.map((v, i) => `${x(i)},${y(v)}`).join(' ');
  const b = after.map((v, i) => `${x(i + closes.length - 1)},${y(v)}`);
  b.unshift(`${x(closes.length - 1)},${y(closes[closes.length - 1])}`);
  return `<svg width="96" height="26" viewBox="0 0 96 26" aria-hidden="true"><polyline points="${a}" fill="none" stroke="currentColor" stroke-width="1.2"/><polyline points="${b.join(' ')}" fill="none" class="${up ? 'up' : 'down'}" stroke="${up ? 'var(--up, #26a67b)' : 'var(--down, #e04f5f)'}" stroke-width="1.4"/></svg>`;
}

function place(x, y) {
  const r = card.getBoundingClientRect();
  const box = $('#chart')?.getBoundingClientRect();
  let left = x != null ? x - r.width / 2 : box ? box.left + box.width / 2 - r.width / 2 : 8;
  let top = y != null ? y - 14 - r.height : box ? box.bottom - 60 - r.height : 8;
  left = Math.max(8, Math.min(globalThis.innerWidth - r.width - 8, left));
  top = Math.max(8, Math.min(globalThis.innerHeight - r.height - 8, top));
  card.style.left = left + 'px';
  card.style.top = top + 'px';
}

export async function openSimilar(x, y) {
  close();
  const inst = S.inst;
  if (!inst) return;
  repaint.settle();
  const drawn = chart.all || [];
  if (drawn.length < LEN + 1) { toast(t('Not enough candles on the chart to compare yet.'), 5000); return; }
  const last = drawn.slice(-LEN);
  const want = zscores(last.map((b) => b.c));
  if (!want) { toast(t('The last candles are flat; there is nothing to compare.'), 5000); return; }
  card = document.createElement('div');
  card.className = 'similar card pop';
  card.dir = 'auto';
  card.style.position = 'fixed';
  card.style.zIndex = '60';
  card.innerHTML = `<b></b><p class="muted"></p><div class="simrows"><p></p></div>`;
  card.querySelector('b').textContent = t('Similar moments in the past');
  card.querySelector('.muted').textContent = tf('The last {n} candles of {tf}, matched against this market\u2019s history.', { n: LEN, tf: S.tf });
  card.querySelector('.simrows p').textContent = t('Searching…');
  document.body.appendChild(card);
  width = globalThis.innerWidth;
  place(x, y);
  setTimeout(() => {
    document.addEventListener('pointerdown', outside, true);
    document.addEventListener('keydown', onKey, true);
    globalThis.addEventListener('resize', onResize);
  }, 0);
  const gen = ++searchGen;
  const mine = card;
  let rows;
  try {
    rows = toRows(await api.bars(inst.symbol, S.tf, { to: last[0].t, limit: LOOK }));
  } catch {
    if (gen === searchGen && card === mine) card.querySelector('.simrows').textContent = t('The history did not arrive. Try again in a moment.');
    return;
  }
  if (gen !== searchGen || card !== mine) return;
  const closes = rows.map((r) => r.c);
  const found = closes.length >= 60 ? bestMatches(closes, want, LEN, AFTER, TOP) : [];
  const list = card.querySelector('.simrows');
  if (!found.length) { list.textContent = t('Not enough history on this timeframe to compare.'); return; }
  const period = tfSeconds(S.tf);
  list.textContent = '';
  let ups = 0, sum = 0, unit = '';
  for (const f of found) {
    const base = closes[f.end];
    const move = closes[f.end + AFTER] - base;
    const at = rows[f.end].t + period;
    const mv = moveText(move, inst);
    unit = mv.unit;
    if (move > 0) ups++;
    sum += Math.abs(move);
    const row = document.createElement('div');
    row.className = 'simrow';
    row.innerHTML = `<span class="mono when"></span><b class="mono pct"></b>${spark(closes.slice(f.start, f.end + 1), closes.slice(f.end + 1, f.end + 1 + AFTER), move >= 0)}<span class="mono mv ${move >= 0 ? 'up' : 'down'}"></span><button class="chip small"></button>`;
    row.querySelector('.when').textContent = `${stampDate(at)} ${stampTime(at)}`;
    row.querySelector('.pct').textContent = Math.round(Math.max(0, f.score) * 100) + '%';
    row.querySelector('.mv').textContent = mv.text + (mv.unit ? ' ' + t(mv.unit) : '');
    const b = row.querySelector('button');
    b.textContent = t('Practise');
    b.addEventListener('click', () => {
      if (clock.challengeHoldsTime({ held: true })) return;
      close();
      if (S.live) live.leaveLive();
      clock.pause();
      clock.seek(at);
    });
    list.appendChild(row);
  }
  const avg = moveText(sum / found.length, inst);
  const p1 = document.createElement('p');
  p1.textContent = plural(ups, 'After these {n}, the price was higher {up} time, and moved {avg}{unit} on average.', 'After these {n}, the price was higher {up} times, and moved {avg}{unit} on average.', { n: found.length, up: ups, avg: avg.text.replace(/^[+\u2212]/, ''), unit: unit ? ' ' + t(unit) : '' });
  const p2 = document.createElement('p');
  p2.className = 'muted';
  p2.textContent = t('Past moves do not promise the next one. Replay each and see how you would have traded it.');
  list.append(p1, p2);
  place(x, y);
  list.querySelector('button')?.focus();
  void escapeHtml;
}
