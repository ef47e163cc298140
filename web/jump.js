// The Jump window: sends the replay to a date and time typed, picked on a calendar and a 24-hour
// dial, or drawn at random. Times are read in the chart clock's wall time.
import { S } from './state.js';
import { t, tf, language, writesInOrder } from './i18n.js';
import { $, toast } from './dom.js';
import { dayStart, escapeHtml, faNum, MONTHS, MONTHS_FA } from './fmt.js';
import * as tz from './tz.js';
import * as clock from './clock.js';
import { api } from './data.js';
import * as log from './log.js';
import { readTime, wallOf, momentOfWall } from './moments.js';

const SESSIONS = [
  { label: 'Sydney', colour: '#c65ad0', from: 22, to: 7 },
  { label: 'Tokyo', colour: '#e0b03a', from: 0, to: 9 },
  { label: 'London', colour: '#4c8dff', from: 7, to: 16 },
  { label: 'New York', colour: '#26a67b', from: 12, to: 21 },
];
const DAYS_EN = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const DAYS_FA = ['یک‌شنبه', 'دوشنبه', 'سه‌شنبه', 'چهارشنبه', 'پنج‌شنبه', 'جمعه', 'شنبه'];

const parts = (ts) => tz.parts(ts);
const wall = (ts) => wallOf(ts, parts);
const two = (n) => String(n).padStart(2, '0');
const ymd = (w) => { const d = new Date(w * 1000); return `${d.getUTCFullYear()}-${two(d.getUTCMonth() + 1)}-${two(d.getUTCDate())}`; };
let shownMonth = null; // {y, m}
let timeText = '08:00';

function closeModals() { for (const m of document.querySelectorAll('.modal')) m.classList.add('hidden'); }

export function sessionsOpenAt(utcHour) {
  return SESSIONS.filter((s) => (s.from < s.to ? utcHour >= s.from && utcHour < s.to : utcHour >= s.from || utcHour < s.to));
}

// The moment a typed date and time name in the chart clock, or null when either cannot be read.
export function typedMoment(dateText, time) {
  const d = dayStart(dateText);
  const mins = String(time ?? '').trim() === '' ? 0 : readTime(time);
  if (d == null || mins == null) return null;
  return momentOfWall(d + mins * 60, parts);
}

function build() {
  const body = $('#jumpBody');
  if (!body || body.querySelector('#jumpDate')) return;
  body.innerHTML = `<p id="jumpRange" class="muted"></p>
    <div class="row"><label class="fieldrow"><span></span><input id="jumpDate" type="text" class="mono" spellcheck="false"></label>
    <label class="fieldrow"><span></span><input id="jumpTime" type="text" class="mono" value="08:00" spellcheck="false"></label></div>
    <div class="jumpgrid"><div class="cal"><div class="calhead"><button id="calPrev" class="iconbtn">‹</button><select id="calMonth"></select><select id="calYear"></select><button id="calNext" class="iconbtn">›</button></div><div id="calDays" class="caldays"></div></div>
    <div class="dialbox"><canvas id="jumpDial" width="162" height="162"></canvas><div id="dialTime" class="mono"></div><div id="dialZone" class="mono"></div><div id="dialSessions"></div></div></div>
    <p id="jumpTip" class="tip"></p>
    <div class="row"><button id="jumpGo" class="primary"></button><button id="jumpRandom" class="chip"></button></div>`;
  const labels = body.querySelectorAll('.fieldrow > span');
  labels[0].textContent = t('Date');
  labels[1].textContent = t('Time');
  $('#jumpGo').textContent = t('Go to this date');
  $('#jumpRandom').textContent = t('Random date');
  $('#jumpDate').addEventListener('input', () => { const d = dayStart($('#jumpDate').value); if (d != null) { const x = new Date(d * 1000); shownMonth = { y: x.getUTCFullYear(), m: x.getUTCMonth() }; drawCalendar(); drawDial(); } });
  $('#jumpTime').addEventListener('input', () => { timeText = $('#jumpTime').value; if (readTime(timeText) != null) drawDial(); });
  $('#calPrev').addEventListener('click', () => moveMonth(-1));
  $('#calNext').addEventListener('click', () => moveMonth(1));
  $('#calMonth').addEventListener('change', (e) => { shownMonth.m = Number(e.target.value); holdMonth(); drawCalendar(); });
  $('#calYear').addEventListener('change', (e) => { shownMonth.y = Number(e.target.value); holdMonth(); drawCalendar(); });
  $('#calDays').addEventListener('click', (e) => {
    const b = e.target.closest('button[data-day]');
    if (!b || b.disabled) return;
    $('#jumpDate').value = b.dataset.day;
    drawCalendar(); drawDial();
  });
  $('#jumpGo').addEventListener('click', go);
  $('#jumpRandom').addEventListener('click', () => random().catch((err) => { log.failed('jump', 'the random date could not be opened', err); toast(t('That did not go through. Check your connection and try again — nothing here has changed.'), 0, 'refuse'); }));
  const dial = $('#jumpDial');
  const setFrom = (e) => {
    const r = dial.getBoundingClientRect();
    const x = e.clientX - r.left - r.width / 2, y = e.clientY - r.top - r.height / 2;
    let a = Math.atan2(x, -y);
    if (a < 0) a += 2 * Math.PI;
    const q = Math.round((a / (2 * Math.PI)) * 96) % 96;
    timeText = `${two(Math.floor(q / 4))}:${two((q % 4) * 15)}`;
    $('#jumpTime').value = timeText;
    drawDial();
  };
  dial.addEventListener('pointerdown', (e) => { dial.setPointerCapture?.(e.pointerId); setFrom(e); dial.onpointermove = setFrom; });
  dial.addEventListener('pointerup', () => { dial.onpointermove = null; });
}

function bounds() { const i = S.inst; return { a: wall(i.first), b: wall(i.last) }; }
function holdMonth() {
  const { a, b } = bounds();
  const da = new Date(a * 1000), db = new Date(b * 1000);
  const k = shownMonth.y * 12 + shownMonth.m;
  const lo = da.getUTCFullYear() * 12 + da.getUTCMonth(), hi = db.getUTCFullYear() * 12 + db.getUTCMonth();
  const v = Math.min(hi, Math.max(lo, k));
  shownMonth = { y: Math.floor(v / 12), m: v % 12 };
}
function moveMonth(d) { shownMonth.m += d; if (shownMonth.m < 0) { shownMonth.m = 11; shownMonth.y--; } if (shownMonth.m > 11) { shownMonth.m = 0; shownMonth.y++; } holdMonth(); drawCalendar(); }

function drawCalendar() {
  const { a, b } = bounds();
  const fa = language() === 'fa';
  const names = fa ? MONTHS_FA : MONTHS;
  const da = new Date(a * 1000), db = new Date(b * 1000);
  const ms = $('#calMonth'), ys = $('#calYear');
  ms.innerHTML = names.map((n, i) => {
    const k = shownMonth.y * 12 + i;
    const off = k < da.getUTCFullYear() * 12 + da.getUTCMonth() || k > db.getUTCFullYear() * 12 + db.getUTCMonth();
    return `<option value="${i}"${i === shownMonth.m ? ' selected' : ''}${off ? ' disabled' : ''}>${escapeHtml(n)}</option>`;
  }).join('');
  let yo = '';
  for (let y = da.getUTCFullYear(); y <= db.getUTCFullYear(); y++) yo += `<option value="${y}"${y === shownMonth.y ? ' selected' : ''}>${escapeHtml(faNum(y))}</option>`;
  ys.innerHTML = yo;
  const k = shownMonth.y * 12 + shownMonth.m;
  $('#calPrev').disabled = k <= da.getUTCFullYear() * 12 + da.getUTCMonth();
  $('#calNext').disabled = k >= db.getUTCFullYear() * 12 + db.getUTCMonth();
  const first = Date.UTC(shownMonth.y, shownMonth.m, 1) / 1000;
  const lead = new Date(first * 1000).getUTCDay();
  const days = new Date(Date.UTC(shownMonth.y, shownMonth.m + 1, 0)).getUTCDate();
  const chosen = $('#jumpDate').value.trim();
  const here = ymd(wall(S.now));
  const firstDay = Math.floor(a / 86400) * 86400;
  let h = (fa ? DAYS_FA : DAYS_EN).map((d) => `<b>${escapeHtml(fa ? d.slice(0, 1) : d)}</b>`).join('');
  for (let i = lead; i > 0; i--) h += `<button disabled class="off">${escapeHtml(faNum(new Date((first - i * 86400) * 1000).getUTCDate()))}</button>`;
  for (let d = 1; d <= days; d++) {
    const w = first + (d - 1) * 86400;
    const key = ymd(w);
    const ok = w >= firstDay && w <= b;
    const cls = key === chosen ? 'chosen' : key === here ? 'here' : '';
    h += `<button data-day="${key}" class="${cls}"${ok ? '' : ' disabled'}>${escapeHtml(faNum(d))}</button>`;
  }
  const cells = lead + days;
  for (let i = cells; i % 7; i++) h += '<button disabled class="off"></button>';
  $('#calDays').innerHTML = h;
}

function drawDial() {
  const c = $('#jumpDial');
  if (!c || !c.getContext) return;
  const mins = readTime($('#jumpTime').value) ?? 480;
  const hour = mins / 60;
  const ctx = writesInOrder(c.getContext('2d'));
  ctx.clearRect(0, 0, 162, 162);
  const moment = typedMoment($('#jumpDate').value, $('#jumpTime').value) ?? S.now;
  const lead = (wall(moment) - moment) / 3600;
  const ang = (h) => (h / 24) * 2 * Math.PI - Math.PI / 2;
  SESSIONS.forEach((s, i) => {
    ctx.beginPath();
    ctx.strokeStyle = s.colour; ctx.globalAlpha = 0.55; ctx.lineWidth = 3;
    ctx.arc(81, 81, 64 - i * 5, ang(s.from + lead), ang(s.to + lead));
    ctx.stroke();
  });
  ctx.globalAlpha = 1;
  const ink = getComputedStyle(document.documentElement).getPropertyValue('--text').trim() || '#8a93a5';
  ctx.strokeStyle = ink; ctx.fillStyle = ink; ctx.font = '10px sans-serif'; ctx.textAlign = 'center'; ctx.textBaseline = 'middle';
  for (let h = 0; h < 24; h++) {
    const big = h % 6 === 0;
    const a = ang(h);
    const r1 = big ? 42 : 46;
    ctx.lineWidth = big ? 1.5 : 1;
    ctx.beginPath(); ctx.moveTo(81 + Math.cos(a) * r1, 81 + Math.sin(a) * r1); ctx.lineTo(81 + Math.cos(a) * 50, 81 + Math.sin(a) * 50); ctx.stroke();
    if (big) ctx.fillText(two(h), 81 + Math.cos(a) * 33, 81 + Math.sin(a) * 33);
  }
  const a = ang(hour);
  ctx.lineWidth = 2;
  ctx.beginPath(); ctx.moveTo(81, 81); ctx.lineTo(81 + Math.cos(a) * 50, 81 + Math.sin(a) * 50); ctx.stroke();
  ctx.beginPath(); ctx.arc(81 + Math.cos(a) * 50, 81 + Math.sin(a) * 50, 6, 0, 2 * Math.PI); ctx.fill();
  $('#dialTime').textContent = `${two(Math.floor(mins / 60))}:${two(mins % 60)}`;
  const id = tz.zone();
  const off = tz.offsetNow(id, moment * 1000);
  $('#dialZone').textContent = id === 'UTC' ? 'UTC' : off && off !== '+0' ? 'GMT' + off : 'GMT';
  const utcHour = (((hour - lead) % 24) + 24) % 24;
  const open = sessionsOpenAt(utcHour);
  const box = $('#dialSessions');
  box.textContent = '';
  if (!open.length) box.textContent = t('No session is open');
  for (const s of open) {
    const sp = document.createElement('span');
    sp.className = 'sess';
    sp.style.color = s.colour;
    sp.textContent = t(s.label);
    box.appendChild(sp);
  }
}

function openJump() {
  const inst = S.inst;
  if (!inst || !(inst.bars > 0)) return;
  if (clock.challengeHoldsTime({ held: true })) return;
  build();
  const modal = $('#jump');
  modal.classList.remove('hidden');
  const w = wall(S.now);
  $('#jumpDate').value = ymd(w);
  $('#jumpTime').value = timeText;
  $('#jumpRange').textContent = tf('History runs from {a} to {b}.', { a: ymd(wall(inst.first)), b: ymd(wall(inst.last)) });
  $('#jumpTip').textContent = '';
  const d = new Date(w * 1000);
  shownMonth = { y: d.getUTCFullYear(), m: d.getUTCMonth() };
  drawCalendar();
  drawDial();
}

function go() {
  const inst = S.inst;
  if (!inst) return;
  timeText = $('#jumpTime').value;
  const at = typedMoment($('#jumpDate').value, timeText);
  if (at == null) { toast(t('Write the date as year-month-day and the time as hour:minute.'), 0, 'refuse'); return; }
  if (at < Math.floor(inst.first / 60) * 60 || at > inst.last) {
    const say = (x) => { const p = new Date(wall(x) * 1000); return faNum(ymd(wall(x))) || String(p); };
    toast(tf('That date is outside the history you have. {name} runs from {from} to {to}.', { name: inst.name || inst.symbol, from: say(inst.first), to: say(inst.last) }), 0, 'refuse');
    return;
  }
  closeModals();
  clock.pause();
  clock.seek(at);
}

// A moment drawn from all but the last twentieth of the history, moved on to the first minute the
// market traded at or after it, so a draw that falls in a weekend or a holiday lands where the
// market opens again rather than on a closed market.
export async function randomMoment(inst, r = Math.random(), fetchBars = api.bars) {
  const at = Math.floor(inst.first + r * (inst.last - inst.first) * 0.95);
  try {
    const b = await fetchBars(inst.symbol, 'M1', { from: at, limit: 1 });
    const t = b && b.t && (b.n ?? b.t.length) > 0 ? Number(b.t[0]) : NaN;
    if (Number.isFinite(t) && t >= at && t <= inst.last) return t;
  } catch (err) {
    log.failed('jump', 'the first traded minute after a random date could not be read', err);
  }
  return at;
}

async function random() {
  const inst = S.inst;
  if (!inst) return;
  closeModals();
  clock.pause();
  const at = await randomMoment(inst);
  if (S.inst !== inst) return;
  await clock.seek(at);
}

if (globalThis.document) $('#btnJump')?.addEventListener('click', openJump);
