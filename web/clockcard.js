// The clock chip at the top of the chart and its card of broker clocks: which clock the chart is read
// in, and changing it (going back when the candles in the new one do not arrive).
import { S } from './state.js';
import { t, tf } from './i18n.js';
import { $, toast, promptInTurn } from './dom.js';
import { escapeHtml } from './fmt.js';
import * as keep from './keep.js';
import * as tz from './tz.js';
import * as clock from './clock.js';
import * as context from './context.js';
import * as repaint from './repaint.js';
import { quietly } from './windows.js';
import { declare } from './hooks.js';

// The card's "other zone" opens the chart settings, which build on this module; the start-up
// fills the call in.
const up = declare('clockcard', { openClockSettings: () => {} });

const TOLD = 'chart.tz.told.v1';
const COIN_NOTE = 'Coin candles are cut in world time (UTC); only the times are read in this clock.';
let card = null;
let changeGen = 0;
let chipWas = '';

const isCoin = () => !!S.inst && String(S.inst.group || '').toLowerCase() === 'crypto';
const moment = () => (S.now ? S.now * 1000 : Date.now());

export function offsetText(id, atMs) {
  if (id === 'UTC') return 'UTC';
  const o = tz.offsetNow(id, atMs);
  return !o || o === '+0' ? 'GMT' : 'GMT' + o;
}

export function drawZoneChip() {
  const chip = $('#clockZone');
  if (!chip) return;
  const id = tz.zone();
  const name = t(tz.shortName(id));
  const off = offsetText(id, moment());
  const html = `<b>${escapeHtml(name)}</b>` + (S.blind ? '' : ` <span>${escapeHtml(off)}</span>`) + `<span class="cz-short">${escapeHtml(S.blind ? name : off)}</span><span class="caret" aria-hidden="true">▾</span>`;
  if (html !== chipWas) { chip.innerHTML = html; chipWas = html; }
  chip.title = t('Which clock the chart is read in') + (isCoin() && id !== 'UTC' ? ' ' + t(COIN_NOTE) : '');
  if (card) fillCard(card.dataset.first === '1');
}

function closeCard() {
  if (!card) return;
  card.remove();
  card = null;
  document.removeEventListener('pointerdown', outside, true);
  document.removeEventListener('keydown', onKey, true);
}
function outside(e) { if (card && !card.contains(e.target) && !$('#clockZone')?.contains(e.target)) closeCard(); }
function onKey(e) { if (e.key === 'Escape' && ![...document.querySelectorAll('.modal')].some((m) => !m.classList.contains('hidden'))) closeCard(); }

function fillCard(first) {
  const id = tz.zone();
  const two = (n) => String(n).padStart(2, '0');
  const timeIn = (zid) => { if (S.blind) return '—'; const p = tz.parts(Math.floor(moment() / 1000), zid); return `${two(p.h)}:${two(p.mi)}`; };
  let h = '';
  if (first) {
    h += `<b>${escapeHtml(tf('This chart is in world time ({utc})', { utc: 'UTC' }))}</b><p>${escapeHtml(t('Most brokers are 2 hours ahead (3 in summer). To compare with your MetaTrader, set the chart to your broker\u2019s clock.'))}</p>`
      + `<div class="tiles"><div class="tile"><small>${escapeHtml(t('The chart now'))}</small><b class="mono">${escapeHtml(timeIn('UTC'))}</b></div><div class="tile lit"><small>${escapeHtml(t('Most brokers'))}</small><b class="mono">${escapeHtml(timeIn('Europe/Athens'))}</b></div></div>`
      + `<div class="row"><button class="primary" data-zone="Europe/Athens">${escapeHtml(t('Set the chart to broker time'))}</button><button class="chip" data-zone="UTC">${escapeHtml(tf('Keep {utc}', { utc: 'UTC' }))}</button></div>`
      + `<p class="muted">${escapeHtml(t('You can change it later from this clock at the top of the chart.'))}</p>`;
  } else {
    for (const b of tz.BROKERS) {
      h += `<button class="zrow${b.id === id ? ' on' : ''}" data-zone="${escapeHtml(b.id)}"><span>${escapeHtml(t(b.label))}</span><b class="mono">${escapeHtml(timeIn(b.id))}</b><small>${escapeHtml(S.blind ? '' : offsetText(b.id, moment()))}</small></button>`;
    }
    if (isCoin() && id !== 'UTC') h += `<p class="muted">${escapeHtml(t(COIN_NOTE))}</p>`;
    h += `<button class="link" data-other="1">${escapeHtml(t('Other time zones, in chart settings'))}</button>`;
  }
  if (card.__h !== h) { card.innerHTML = h; card.__h = h; }
}

export function openClockCard({ first = false } = {}) {
  if (card) { closeCard(); return; }
  const chip = $('#clockZone');
  card = document.createElement('div');
  card.className = 'clockcard card pop';
  card.id = 'clockCard';
  card.dataset.first = first ? '1' : '0';
  card.style.position = 'fixed';
  card.style.zIndex = '60';
  document.body.appendChild(card);
  fillCard(first);
  if (chip) {
    const r = chip.getBoundingClientRect(), c = card.getBoundingClientRect();
    card.style.top = r.bottom + 12 + 'px';
    card.style.left = Math.max(8, Math.min(innerWidth - c.width - 8, r.left + r.width / 2 - c.width / 2)) + 'px';
  }
  card.addEventListener('click', (e) => {
    const b = e.target.closest('button');
    if (!b) return;
    if (b.dataset.other) { closeCard(); up.openClockSettings(); return; }
    if (b.dataset.zone) { keep.set(TOLD, '1'); closeCard(); clockChanged(b.dataset.zone); }
  });
  (card.querySelector('.zrow.on') || card.querySelector('button'))?.focus();
  // Escape closes the card from its first moment: a key pressed before the next task would find
  // nothing listening. The outside press waits a task, so the press that opened it does not close it.
  document.addEventListener('keydown', onKey, true);
  const opened = card;
  setTimeout(() => { if (card === opened) document.addEventListener('pointerdown', outside, true); }, 0);
}

export function maybeTell() {
  if (!globalThis.document) return;
  if (keep.get(TOLD) != null || tz.zone() !== 'UTC') return;
  const ok = () => S.inst && !isCoin() && !S.blind && !card && ![...document.querySelectorAll('.modal')].some((m) => !m.classList.contains('hidden')) && $('#clockZone')?.offsetParent !== null;
  if (!ok()) return;
  keep.set(TOLD, '1');
  promptInTurn('clock', () => { if (ok()) openClockCard({ first: true }); });
}

export async function clockChanged(id) {
  const was = S.histZone || tz.zone();
  tz.setZone(id);
  tz.applyCut(S.inst);
  drawZoneChip();
  if (!S.inst || !(S.inst.bars > 0)) return;
  const mine = ++changeGen;
  let ok = false;
  try { ok = await clock.reloadHistory(); } catch (err) { ok = false; quietly('clock', 'the candles in another clock did not arrive')(err); }
  if (!ok && mine === changeGen) {
    tz.setZone(was);
    tz.applyCut(S.inst);
    clock.rebuildForming();
    const sel = $('#setTz');
    if (sel) sel.value = was;
    toast(tf('The candles in that clock did not arrive, so the chart stays on {was}.', { was: t(tz.shortName(was)) }), 6000, 'refuse');
  }
  if (S.context) context.reloadContext(true).catch(quietly('clock', 'the context chart could not follow the clock'));
  drawZoneChip();
  repaint.panel();
}

if (globalThis.document) $('#clockZone')?.addEventListener('click', () => openClockCard({}));
