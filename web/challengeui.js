// Challenges in the page: making one from the stretch just traded (a code or a file), joining by
// code or opening a file, playing it blind on a fresh account under its conditions with the
// person's own run held aside, the end of the run with every other run checked against what this
// player saw, the board, the result card, and plain blind practice. Everything that arrives from a
// file or a board is somebody else's: it goes through the model's limits and is set as text.
import { S, chart } from './state.js';
import { api } from './data.js';
import { t, tf, plural, language, writesInOrder } from './i18n.js';
import { $, el, toast } from './dom.js';
import * as keep from './keep.js';
import * as log from './log.js';
import * as ask from './ask.js';
import * as account from './account.js';
import * as clock from './clock.js';
import * as proprun from './proprun.js';
import * as market from './market.js';
import * as repaint from './repaint.js';
import * as sessions from './sessions.js';
import { putSessionBack } from './sessions_apply.js';
import { notKeptOf } from './sessions_names.js';
import { askDownload } from './history.js';
import { closeModals, quietly } from './windows.js';
import { faNum, sayDate } from './fmt.js';
import * as C from './challenge.js';
import { registerChallengeTexts } from './challenge_fa.js';
import { saveFile as keepFile, savePicture } from './savefile.js';

registerChallengeTexts();

const doc = globalThis.document;
export const SHELF_KEY = 'challenge.shelf.v1';
export const PLAYED_KEY = 'challenge.played.v1';
export const NAME_KEY = 'challenge.name';
const SHELF_MOST = 60;
const PLAYED_MOST = 500;
const BEGAN_TRIES = 2;
const BEGAN_PAUSE = 1500;
const BLIND_LEAST_BARS = 1000;
const NO_CODE = '------';

const SHARED_BUSY = 'A shared challenge is being played. Play it to its end first.';
const CLOSE_FIRST = 'Close your open trades first, then make the challenge.';
const NO_ANGLES = 'A name or a title cannot hold < or >.';
const DAMAGED = 'This challenge is damaged and cannot be played.';
const STRANDED = 'Your own session could not be put back, but it is kept. Press «Bring my session back» on the chart to try again.';
const PENDING = 'The other runs are still being checked.';
const PROP_HOLDS = 'Your own session is not back yet. End the prop challenge to bring it back.';
const AGAIN_PRACTICE = 'Trading it again is practice: a second run does not go on the board.';

// ---- the window's own state ----

let keptSession = null;   // the person's run held aside: keepSession() plus carried, stranded
let beginning = false;
let returning = null;
let challengePractice = false;
let lastChallenge = null;
let resultGen = 0;
let lastCode = '';
let formOpen = false;
let tab = 'make';

export function _state() { return { keptSession, beginning, returning, challengePractice, lastChallenge, lastCode }; }
export function _reset() {
  keptSession = null; beginning = false; returning = null; challengePractice = false; lastChallenge = null; lastCode = ''; formOpen = false;
}

const isCrypto = (inst) => String((inst && inst.group) || '').toLowerCase() === 'crypto';
const num = (n) => (language() === 'fa' ? faNum(n) : String(n));
const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const angled = (s) => /[<>]/.test(String(s ?? ''));
const button = (label, cls, onClick) => {
  const b = el('button', cls || 'chip', t(label));
  b.type = 'button';
  b.addEventListener('click', onClick);
  return b;
};
// Data a person typed or another player sent: shown as it is, never translated.
const raw = (e) => { e.setAttribute('data-raw', ''); return e; };
function failed(what, fallback) {
  return (err) => {
    log.failed('challenge', what, err);
    toast(account.saidOrElse(err, fallback), 0, 'refuse');
  };
}

// ---- the shelf and the codes played here ----

function readList(key) {
  const v = keep.getJson(key, []);
  return Array.isArray(v) ? v : [];
}
function writeList(key, list) { keep.setJson(key, list); }
const identity = (e) => (e.code ? String(e.code) : [e.symbol, e.from, e.to].join(':'));

export function shelf() {
  return readList(SHELF_KEY).filter((e) => e && typeof e === 'object' && !Array.isArray(e))
    .map((e) => (typeof e.title === 'string' && e.title.length > C.TITLE_MAX ? { ...e, title: C.words(e.title, C.TITLE_MAX) } : e));
}

export function remember(entry) {
  const list = shelf();
  const id = identity(entry);
  const i = list.findIndex((e) => identity(e) === id);
  if (i >= 0) list[i] = { ...list[i], ...entry };
  else list.unshift(entry);
  writeList(SHELF_KEY, list.slice(0, SHELF_MOST));
  if (entry.code && (entry.done || entry.mine || entry.started)) markPlayed(entry.code);
}

export function forget(entry) {
  const id = identity(entry);
  writeList(SHELF_KEY, shelf().filter((e) => identity(e) !== id));
}

export function markPlayed(code) {
  const list = readList(PLAYED_KEY).filter((c) => typeof c === 'string' && c !== code);
  list.unshift(code);
  writeList(PLAYED_KEY, list.slice(0, PLAYED_MOST));
}

export function played(code) {
  if (!code) return false;
  const e = shelf().find((x) => x.code === code);
  if (e && (e.done || e.mine)) return true;
  return readList(PLAYED_KEY).includes(code);
}

// A code as typed: letters and digits only, upper-cased.
export function normalCode(text) {
  return String(text ?? '').trim().toUpperCase().replace(/[^A-Z0-9]/g, '');
}

// ---- scoring, on this player's account: the rules live in challenge.js ----

export const { pointValue, costs, marginOf, sharesFirst } = C;

export function myRun(acc, who, closed = acc.closed) { return C.myRun(acc, who || t('You'), closed); }

// Whose account another run is scored on: the challenge's judge, else the chart's own.
const judgeOf = (challenge) => (challenge && challenge.judge) || { acc: S.acc, inst: S.inst };
export function reScore(run, challenge) { return C.reScore(run, challenge, judgeOf(challenge)); }
export function boardAfterPost(got, me, c) { return C.boardAfterPost(got, me, c, judgeOf(c)); }

// The minutes after the last seen moment, filled in so that other runs can be checked to the end.
export async function seenToTheEnd(challenge, acc, { bars = api.bars } = {}) {
  const seen = challenge.seen;
  const to = challenge.to;
  if (!seen || !finite(to) || !(seen.until < to)) return;
  const spreadOf = (sp) => (sp > 0 ? sp : acc.defaultSpreadPoints || 0);
  const fillFrom = (m, upTo) => {
    let last = null;
    const n = m ? m.n ?? 0 : 0;
    for (let i = 0; i < n; i++) {
      const time = m.t[i];
      if (time <= seen.until) continue;
      if (time > upTo) break;
      if (!seen.bars.has(time)) seen.bars.set(time, [m.l[i], m.h[i] + spreadOf(m.sp ? m.sp[i] : 0)]);
      last = time;
    }
    return last;
  };
  const inst = (challenge.judge && challenge.judge.inst) || S.inst;
  const reached = fillFrom(S.m1, to);
  if (reached !== null && (reached >= to - 59 || (inst && reached >= Math.floor(inst.last / 60) * 60))) { seen.until = to; return; }
  if (reached !== null) seen.until = reached + 59;
  seen.pending = true;
  try {
    const got = await bars(challenge.symbol, 'M1', { from: seen.until + 1, to, limit: 200000, wait: C.REST_WAIT });
    const last = fillFrom(got, to);
    seen.until = last === null || last >= to - 59 ? to : last + 59;
  } catch (err) {
    log.failed('challenge', 'the minutes after the run could not be fetched', err);
    seen.until = to;
  } finally {
    seen.pending = false;
  }
}

// ---- words ----

export function describeRules(rules) {
  if (!rules) return '';
  const parts = [];
  if (rules.maxLots > 0) parts.push(tf('at most {n} lots', { n: num(rules.maxLots) }));
  if (rules.maxTrades > 0) parts.push(plural(num(rules.maxTrades), 'at most {n} trade', 'at most {n} trades', { n: num(rules.maxTrades) }));
  if (rules.maxDrawdownPct > 0) parts.push(tf('ends at {n}% down', { n: num(rules.maxDrawdownPct) }));
  if (rules.targetPct > 0) parts.push(tf('ends at {n}% up', { n: num(rules.targetPct) }));
  return parts.join(language() === 'fa' ? '، ' : ', ');
}

function facing(rules) {
  if (!rules) return [t('No conditions — a plain stretch of chart')];
  const out = [];
  if (rules.maxLots > 0) out.push(tf('No position bigger than {v} lots', { v: num(rules.maxLots) }));
  if (rules.maxTrades > 0) out.push(plural(num(rules.maxTrades), 'No more than {v} trade', 'No more than {v} trades', { v: num(rules.maxTrades) }));
  if (rules.maxDrawdownPct > 0) out.push(tf('Ends if the drawdown reaches {v}%', { v: num(rules.maxDrawdownPct) }));
  if (rules.targetPct > 0) out.push(tf('Ends when the profit reaches {v}%', { v: num(rules.targetPct) }));
  return out;
}

function money(v) { return market.money(v); }

// ---- sessions held aside ----

export function sessionNotBack() {
  if (S.challenge) return false;
  const say = (s) => { toast(t(s), 6000, 'refuse'); return true; };
  if (beginning) return say(SHARED_BUSY);
  const prop = proprun.current();
  if (returning || (prop && prop.givingBack())) return say('Your own session is still on its way back. Try again in a moment.');
  if (keptSession && keptSession.stranded) return say(STRANDED);
  if (keptSession) return say('Your own session is not back yet. Close the result of the challenge to bring it back.');
  // A prop challenge that ended keeps the person's run until it is ended too; one still running
  // carries its own refusals (it may even cross markets).
  if (prop && prop.present() && !prop.running() && propHolds(prop)) return say(PROP_HOLDS);
  return false;
}

function propHolds(prop) {
  const w = typeof prop.watcher === 'function' ? prop.watcher() : null;
  return !!(w && w.before && w.before.account);
}

export function sessionHeldAside() { return keptSession; }

async function giveBack({ quiet = false, keepMoment = false } = {}) {
  if (!keptSession || returning) return false;
  const kept = keptSession;
  returning = kept;
  let ok = false;
  try {
    const back = keepMoment && !kept.carried ? { ...kept, now: undefined, startedAt: undefined } : kept;
    ok = await putSessionBack(back);
  } catch (err) {
    log.failed('challenge', 'the person\'s own run could not be put back', err);
  } finally {
    returning = null;
  }
  if (!ok) {
    kept.stranded = true;
    updateBlindBar();
    if (!quiet) toast(t(STRANDED), 0, 'refuse');
    return false;
  }
  keptSession = null;
  if (!S.challenge) setBlind(false);
  sessions.autosave();
  if (!quiet && kept.carried) toast(t('Challenge over. Your own session is back.'));
  updateBlindBar();
  return true;
}

function holdAside() {
  const kept = sessions.keepSession();
  if (!kept) return null;
  const a = S.acc;
  kept.carried = !!(a && (a.open.length || a.pending.length || a.closed.length));
  kept.stranded = false;
  return kept;
}

function setBlind(on) {
  S.blind = !!on;
  chart.blind = !!on;
  repaint.panel();
}

// ---- the window ----

function windowBody() { return $('#challengeBody'); }

function openWindow(which) {
  closeModals();
  tab = which;
  drawWindow();
  $('#challenge')?.classList.remove('hidden');
}

function drawWindow() {
  const body = windowBody();
  if (!body) return;
  body.textContent = '';
  const tabs = el('div', 'seg chaltabs');
  for (const [key, label] of [['make', 'Challenge someone'], ['join', 'Join a challenge'], ['shelf', 'Your challenges']]) {
    const b = button(label, 'chip' + (tab === key ? ' on' : ''), () => {
      if (key === 'make') { openChallengeMake(); return; }
      tab = key;
      drawWindow();
    });
    b.dataset.tab = key;
    tabs.appendChild(b);
  }
  body.appendChild(tabs);
  const pane = el('div', 'chalpane');
  pane.dataset.pane = tab;
  body.appendChild(pane);
  if (tab === 'make') drawMake(pane);
  else if (tab === 'join') drawJoin(pane);
  else drawShelf(pane);
}

// ---- making ----

function stretchTrades() {
  const acc = S.acc;
  if (!acc || !finite(S.startedAt)) return [];
  return acc.closed.filter((p) => p.openTime >= S.startedAt && p.closeTime <= S.now);
}

function makeReadiness() {
  if (S.challenge) return { ready: false, said: t(SHARED_BUSY) };
  if (S.acc && S.acc.open.length) return { ready: false, said: t(CLOSE_FIRST) };
  if (S.inst && S.acc && finite(S.startedAt) && S.now > S.startedAt) {
    const hours = Math.max(1, Math.round((S.now - S.startedAt) / 3600));
    const n = stretchTrades().length;
    return {
      ready: true,
      said: tf('It will take the stretch behind you: {sym} {frame}, {hours} and {trades}.', {
        sym: '\u2066' + S.inst.symbol + '\u2069', frame: S.tf,
        hours: hours === 1 ? t('1 hour') : tf('{n} hours', { n: num(hours) }),
        trades: n === 0 ? t('no trades') : n === 1 ? t('1 trade') : tf('{n} trades', { n: num(n) }),
      }),
    };
  }
  return { ready: false, said: t('There is nothing to hand over yet. Play the chart forward, trade the stretch you want somebody else to trade, then come back.') };
}

export function openChallengeMake() {
  formOpen = false;
  openWindow('make');
}

function drawMake(pane) {
  const r = makeReadiness();
  if (!formOpen || !r.ready) {
    formOpen = false;
    const start = button('Start a challenge', 'primary', () => {
      const again = makeReadiness();
      if (!again.ready) { toast(again.said, 6000, 'refuse'); drawWindow(); return; }
      formOpen = true;
      drawWindow();
    });
    start.disabled = !r.ready;
    start.dataset.act = 'start';
    pane.appendChild(start);
    pane.appendChild(el('p', 'hint chalready', r.said));
    return;
  }
  drawForm(pane);
}

function drawForm(pane) {
  const inst = S.inst, acc = S.acc;
  const pic = el('canvas', 'chalpic');
  pic.width = 400; pic.height = 80;
  pane.appendChild(pic);
  drawStretch(pic).catch(quietly('challenge', 'the picture of the stretch could not be drawn'));
  const head = el('div', 'chalhead');
  head.appendChild(raw(el('b', '', inst.symbol + ' · ' + S.tf)));
  if (!S.blind) head.appendChild(raw(el('span', 'dim', ' ' + sayDate(S.startedAt) + ' – ' + sayDate(S.now))));
  pane.appendChild(head);
  const tiles = el('div', 'tiles');
  const tile = (label, value) => { const d = el('div', 'tile'); d.appendChild(el('span', 'lbl', t(label))); d.appendChild(raw(el('b', '', value))); tiles.appendChild(d); };
  tile('Balance', money(acc.startBalance));
  tile('Runs for', tf('{n} h', { n: num(Math.max(1, Math.round((S.now - S.startedAt) / 3600))) }));
  tile('You took', num(stretchTrades().length));
  pane.appendChild(tiles);
  const field = (label, name, most, value) => {
    const wrap = el('label', 'field');
    wrap.appendChild(el('span', 'lbl', t(label)));
    const input = el('input');
    input.type = 'text'; input.maxLength = most; input.name = name; input.value = value;
    wrap.appendChild(input);
    pane.appendChild(wrap);
    return input;
  };
  const title = field('Call it something', 'title', C.TITLE_MAX, '');
  const signed = S.account && S.account.signed_in && S.account.account ? String(S.account.account.username || '') : '';
  const who = field('Your name on the board', 'who', C.NAME_MAX, keep.get(NAME_KEY) || signed);
  who.addEventListener('input', () => keep.set(NAME_KEY, C.words(who.value, C.NAME_MAX)));
  const chips = el('div', 'chalrules');
  const inputs = {};
  for (const rule of C.RULES) {
    const chip = el('label', 'chip rulechip');
    chip.appendChild(el('span', '', t(rule.short)));
    const input = el('input');
    input.type = 'number'; input.min = '0'; input.step = 'any'; input.name = rule.key;
    input.title = t(rule.label);
    input.addEventListener('input', () => {
      chip.classList.toggle('on', Number(input.value) > 0 && Number.isFinite(Number(input.value)));
      pane.querySelector('.chalcode')?.classList.add('hidden');
      pane.querySelector('.chalface')?.replaceChildren();
    });
    chip.appendChild(input);
    inputs[rule.key] = input;
    chips.appendChild(chip);
  }
  pane.appendChild(chips);
  const rulesNow = () => {
    const given = {};
    for (const [k, input] of Object.entries(inputs)) if (input.value !== '') given[k] = Number(input.value);
    return C.cleanRules(given);
  };
  const row = el('div', 'row');
  const codeBtn = button('Make a code', 'primary', () => makeCode(codeBtn, title.value, who.value, rulesNow(), pane));
  codeBtn.dataset.act = 'code';
  const fileBtn = button('Save a file instead', 'chip', () => saveFile(title.value, who.value, rulesNow(), pane));
  fileBtn.dataset.act = 'file';
  row.append(codeBtn, fileBtn);
  pane.appendChild(row);
  const box = el('div', 'chalcode hidden');
  const code = raw(el('b', 'code', lastCode || NO_CODE));
  box.appendChild(code);
  box.appendChild(button('Copy', 'chip', () => copyCode(code.textContent)));
  box.appendChild(button('Result card', 'chip', () => resultCard({ fromCodeBox: true })));
  pane.appendChild(box);
  pane.appendChild(el('ul', 'chalface'));
}

async function drawStretch(canvas) {
  const inst = S.inst;
  const got = await api.bars(inst.symbol, S.tf, { from: S.startedAt, to: S.now, limit: 400 });
  if (!got || !got.n || !canvas.isConnected) return;
  const most = Math.max(24, Math.floor(canvas.width / 5));
  const step = Math.max(1, Math.ceil(got.n / most));
  const picks = [];
  for (let i = 0; i < got.n; i += step) {
    let h = -Infinity, l = Infinity;
    for (let k = i; k < Math.min(got.n, i + step); k++) { h = Math.max(h, got.h[k]); l = Math.min(l, got.l[k]); }
    picks.push({ o: got.o[i], c: got.c[Math.min(got.n, i + step) - 1], h, l });
  }
  const hi = Math.max(...picks.map((p) => p.h)), lo = Math.min(...picks.map((p) => p.l));
  const ctx = writesInOrder(canvas.getContext('2d'));
  const css = getComputedStyle(doc.body);
  const y = (v) => (hi === lo ? canvas.height / 2 : 4 + (hi - v) / (hi - lo) * (canvas.height - 8));
  const w = canvas.width / picks.length;
  picks.forEach((p, i) => {
    ctx.fillStyle = ctx.strokeStyle = (p.c >= p.o ? css.getPropertyValue('--up') : css.getPropertyValue('--down')) || '#888';
    const x = i * w + w / 2;
    ctx.beginPath(); ctx.moveTo(x, y(p.h)); ctx.lineTo(x, y(p.l)); ctx.stroke();
    ctx.fillRect(x - Math.max(1, w * 0.3), Math.min(y(p.o), y(p.c)), Math.max(2, w * 0.6), Math.max(1, Math.abs(y(p.o) - y(p.c))));
  });
}

function refusedBeforeSending(title, who) {
  if (S.acc && S.acc.open.length) return t(CLOSE_FIRST);
  if (S.challenge) return t(SHARED_BUSY);
  if (angled(title) || angled(who)) return t(NO_ANGLES);
  return '';
}

export function challengeBody(title, who, rules) {
  const acc = S.acc;
  const author = C.words(who, C.NAME_MAX);
  keep.set(NAME_KEY, author);
  const trades = stretchTrades();
  return {
    symbol: S.inst.symbol,
    from: S.startedAt,
    to: S.now,
    settings: {
      balance: acc.startBalance, leverage: acc.leverage, spread: acc.defaultSpreadPoints, stopOut: acc.stopOutLevel,
      commission: acc.commissionPerLot, swapLong: acc.swapLong, swapShort: acc.swapShort, currency: acc.currency || '',
      marginMode: acc.marginMode, maintenanceRate: acc.maintenanceRate, feeMaker: acc.feeMaker, feeTaker: acc.feeTaker,
    },
    author,
    title: C.words(title, C.TITLE_MAX),
    rules: rules || null,
    runs: trades.length ? [(({ who: w, trades: rows, stats }) => ({ who: w, trades: rows, stats }))(myRun(acc, author, trades))] : [],
  };
}

function showFacing(pane, rules) {
  const list = pane.querySelector('.chalface');
  if (!list) return;
  list.replaceChildren(el('li', 'lbl', t('What they will face')), ...facing(rules).map((line) => el('li', '', line)));
}

async function saveFile(title, who, rules, pane) {
  const refused = refusedBeforeSending(title, who);
  if (refused) { toast(refused, 6000, 'refuse'); return; }
  const body = challengeBody(title, who, rules);
  try {
    const got = await api.challenge(body);
    const kept = await keepFile(fileNameOf(title) + String(got.suffix || '.cvchallenge'), String(got.data), 'application/octet-stream');
    remember({ symbol: body.symbol, from: body.from, to: body.to, title, mine: true, at: Date.now() });
    showFacing(pane, rules);
    toast(kept.said + ' ' + t('Send that file to anyone with this application.'), 9000);
  } catch (err) {
    log.failed('challenge', 'the challenge file could not be made', err);
    toast(tf('Could not make it: {why}', { why: String(err && err.message || err) }), 0, 'refuse');
  }
}

async function makeCode(btn, title, who, rules, pane) {
  const refused = refusedBeforeSending(title, who);
  if (refused) { toast(refused, 6000, 'refuse'); return; }
  const body = challengeBody(title, who, rules);
  btn.disabled = true;
  try {
    const got = await api.challengeCode(body);
    const code = String(got.code || '');
    lastCode = code;
    const box = pane.querySelector('.chalcode');
    if (box) { box.querySelector('.code').textContent = code || NO_CODE; box.classList.remove('hidden'); }
    showFacing(pane, rules);
    remember({ code, symbol: body.symbol, from: body.from, to: body.to, title, mine: true, at: Date.now() });
    toast(tf('Made. The code is {code} — send it to whoever is taking it on.', { code: '\u2066' + code + '\u2069' }));
  } catch (err) {
    log.failed('challenge', 'no code could be made', err);
    toast(tf('No code could be made: {why}. You can still save it as a file.', { why: String(err && err.message || err) }), 0, 'refuse');
  } finally {
    btn.disabled = false;
  }
}

function copyCode(code) {
  const clip = globalThis.navigator && navigator.clipboard;
  if (!clip) { toast(code, 0); return; }
  clip.writeText(code).then(() => toast(t('Copied')), (err) => { log.noted('challenge', 'the clipboard refused the code', err); toast(code, 0); });
}

// The challenge's title as a file name: each run of characters a file name should not hold becomes
// "-"; "challenge" when nothing is left. Joiners and vowel marks belong to the word they stand in
// (Persian spells with them), so they stay inside a name and go only from its ends.
export function fileNameOf(title) {
  return String(title || '').normalize('NFC').replace(/[^\p{L}\p{N}\p{M}\u200C\u200D._-]+/gu, '-')
    .replace(/^[-.\p{M}\u200C\u200D]+|[-\u200C\u200D]+$/gu, '').slice(0, 100) || 'challenge';
}

// ---- joining and opening ----

function drawJoin(pane) {
  const row = el('div', 'row');
  const input = el('input', 'code');
  input.type = 'text'; input.maxLength = 9; input.placeholder = NO_CODE; input.name = 'code';
  const go = button('Join', 'primary', () => joinWith(input.value, go));
  go.dataset.act = 'join';
  input.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); joinWith(input.value, go); } });
  row.append(input, go);
  pane.appendChild(row);
  pane.appendChild(el('div', 'chalnote'));
  const file = button('Open a file instead', 'chip', () => $('#chalFile')?.click());
  file.dataset.act = 'openfile';
  pane.appendChild(file);
}

function joinNote(text, symbol) {
  const note = windowBody()?.querySelector('.chalnote');
  if (!note) { toast(text, 0, 'refuse'); return; }
  note.replaceChildren(el('span', '', text));
  if (symbol) note.appendChild(button('Download it', 'chip', () => { closeModals(); askDownload(symbol); }));
}

async function joinWith(text, btn) {
  const code = normalCode(text);
  if (code.length < 4) { toast(t('Type the code you were given'), 6000, 'refuse'); return; }
  if (btn) btn.disabled = true;
  try {
    const got = await api.challengeCode({ join: code });
    const c = C.adopt(got);
    c.code = code;
    if (got && got.played === true) markPlayed(code);
    if (!played(code)) {
      let signedIn = null;
      try { signedIn = (await account.askTheAccount()).signed_in; } catch (err) { log.noted('challenge', 'whether anybody is signed in could not be asked', err); }
      if (signedIn === false) {
        const practice = await ask.confirm({ title: 'Sign in before you start?', body: 'Only a first run begun signed in goes on the board. Played signed out, this run is practice, and so is every run after it.', ok: 'Play it as practice', cancel: 'Sign in' });
        if (practice === true) markPlayed(code);
        else if (practice === false) { closeModals(); account.openWelcome(); return; }
        else return;
      }
    }
    const practice = played(code);
    await beginChallenge(c, { practice, first: practice ? null : beganKeeper(code) });
  } catch (err) {
    failed('the challenge could not be joined', 'That code did not open. Check the six characters, or ask whoever sent it for the file instead.')(err);
  } finally {
    if (btn) btn.disabled = false;
  }
}

// Asks the board to keep the start of a first run; answers whether the run is practice, or null.
function beganKeeper(code) {
  return async () => {
    if (played(code)) return { practice: true, told: false };
    for (let i = 0; i < BEGAN_TRIES; i++) {
      if (i) await new Promise((r) => setTimeout(r, BEGAN_PAUSE));
      try {
        const got = await api.challengeCode({ began: code });
        if (got && typeof got === 'object' && typeof got.played === 'boolean') {
          if (got.played) { markPlayed(code); return { practice: true, told: true }; }
          return { practice: false, told: false };
        }
      } catch (err) {
        log.noted('challenge', 'the start of the run could not be kept', err);
      }
    }
    const yes = await ask.confirm({ title: 'Play it as practice?', body: 'The start of this run could not be kept just now, so the board would not take it. Play it as practice, or try again in a moment.', ok: 'Play it as practice', cancel: 'Not now' });
    if (yes !== true) return null;
    markPlayed(code);
    return { practice: true, told: false };
  };
}

async function openFile(file) {
  let textOf;
  try {
    textOf = (await file.text()).trim();
  } catch (err) {
    failed('the challenge file could not be read', 'That file did not open. It has to be the .cvchallenge file exactly as it was sent, not a copy of its text.')(err);
    return;
  }
  try {
    const got = await api.challenge({ open: textOf });
    const c = C.adopt(got);
    delete c.code;
    openWindow('join');
    await beginChallenge(c, { practice: false, first: null });
  } catch (err) {
    failed('the challenge file could not be opened', 'That file did not open. It has to be the .cvchallenge file exactly as it was sent, not a copy of its text.')(err);
  }
}

// ---- beginning ----

export async function beginChallenge(c, { practice = false, first = null } = {}) {
  const inst = (S.instruments || []).find((r) => r && r.symbol === c.symbol && r.bars > 0);
  if (!inst) {
    joinNote(C.marketLike(c.symbol) ? tf('This challenge is on {symbol}, and you do not have its history yet.', { symbol: '\u2066' + c.symbol + '\u2069' }) : t(DAMAGED), C.marketLike(c.symbol) ? c.symbol : '');
    return false;
  }
  const prop = proprun.current();
  if (S.challenge) { toast(t(SHARED_BUSY), 6000, 'refuse'); return false; }
  if (prop && prop.running()) { toast(t('A challenge is running. End it first, then move the replay to another moment.'), 6000, 'refuse'); return false; }
  if (prop && (prop.present() || prop.givingBack())) {
    toast(t('A challenge is open. Close it first, then start this one.'), 6000, 'refuse');
    return false;
  }
  if (!finite(c.from) || !finite(c.to) || !(c.from < c.to)) { joinNote(t(DAMAGED)); return false; }
  if (S.review) { toast(t('A review is running. Finish it first, then start this one.'), 6000, 'refuse'); return false; }
  if (finite(inst.first) && finite(inst.last) && (c.from < Math.floor(inst.first / 60) * 60 || c.to > inst.last + 60)) {
    joinNote(tf('This challenge is on {symbol}, and the stretch it needs is not in your history of it.', { symbol: '\u2066' + c.symbol + '\u2069' }), c.symbol);
    return false;
  }
  const resultOpen = !$('#chalResult')?.classList.contains('hidden');
  let onlyNow = false;
  if (keptSession && !(resultOpen && !keptSession.stranded && !returning)) { sessionNotBack(); return false; }
  if (returning) { sessionNotBack(); return false; }
  if (!keptSession) {
    const kept = holdAside();
    if (kept && kept.carried) {
      const yes = await ask.confirm({ title: 'Start the challenge?', body: 'Starting a challenge opens a fresh account. Your own session is kept and comes back when the challenge ends.', ok: 'Start it', cancel: 'Not now' });
      if (yes !== true) return false;
    }
    keptSession = kept;
    onlyNow = true;
  }
  // Before anything moved, a run held aside only for this start is simply let go; after, it is
  // put back quietly.
  const release = () => { if (onlyNow) keptSession = null; };
  const letGo = async () => { await giveBack({ quiet: true }); };
  let toldPractice = false;
  if (first && !practice) {
    const said = await first();
    if (!said) { release(); return false; }
    practice = said.practice;
    toldPractice = said.told;
  }
  beginning = true;
  const was = { blind: S.blind, challenge: S.challenge };
  try {
    const body = C.adopt(c);
    setBlind(true);
    chart.ghosts = null; chart.ghostName = '';
    if (!S.inst || S.inst.symbol !== body.symbol) await market.selectSymbol(body.symbol, { quiet: true });
    if (!S.inst || S.inst.symbol !== body.symbol) throw Object.assign(new Error('the market could not be opened'), { undone: true });
    S.acc.configure(body.settings);
    S.challenge = body;
    await clock.seek(body.from, { carried: true });
    if (!(S.now >= Math.floor(body.from / 60) * 60 && S.now < body.to)) {
      S.challenge = null;
      setBlind(was.blind);
      beginning = false;
      await letGo();
      joinNote(t(DAMAGED));
      return false;
    }
  } catch (err) {
    S.challenge = was.challenge;
    setBlind(was.blind);
    beginning = false;
    await letGo();
    if (err && err.undone) { joinNote(t(DAMAGED)); return false; }
    throw err;
  }
  beginning = false;
  challengePractice = !!practice;
  if (S.challenge.code) remember({ code: S.challenge.code, symbol: S.challenge.symbol, from: S.challenge.from, to: S.challenge.to, title: S.challenge.title, started: true, at: Date.now() });
  watchOn(S.acc);
  closeModals();
  const who = S.challenge.title || (S.challenge.author ? tf('Challenge from {who}', { who: S.challenge.author }) : t('Challenge'));
  const words = [tf('{title}: trade until it stops. The dates stay hidden until then.', { title: who })];
  const rules = describeRules(S.challenge.rules);
  if (rules) words.push(rules);
  if (toldPractice) words.push(t(AGAIN_PRACTICE));
  toast(words.join(' '), 9000);
  updateBlindBar();
  repaint.panel();
  return true;
}

function watchOn(acc) {
  acc.lowWatch = true;
  acc.worstDrawdown = 0;
  acc._lwPeak = acc.startBalance;
  acc.lowBid = acc.bid > 0 ? acc.bid : 0;
  acc.highAsk = acc.ask > 0 ? acc.ask : 0;
  acc.seenBars = new Map();
  if (acc.bid > 0) acc.seenBars.set(Math.floor(S.now / 60) * 60, [acc.bid, acc.ask]);
  acc.seenSides = new Map();
}

function watchOff(acc) {
  acc.lowWatch = false;
  acc.seenBars = null;
  acc.seenSides = null;
}

// ---- while playing ----

export function watchChallengeRules() {
  const c = S.challenge;
  if (!c || !S.acc) return false;
  const hit = C.checkRules(c.rules, S.acc);
  if (!hit) return false;
  finishChallenge(hit);
  return true;
}

async function leave() {
  const yes = await ask.confirm({ title: 'Leave the challenge?', body: 'This run is not scored and does not go on the board. Your own session comes back.', ok: 'Leave the challenge', cancel: 'Keep playing', danger: true });
  if (yes !== true || !S.challenge) return;
  S.challenge = null;
  setBlind(false);
  clock.pause();
  watchOff(S.acc);
  await giveBack();
}

export function updateBlindBar() {
  const bar = $('#blindBar');
  if (!bar) return;
  const stranded = !!(keptSession && keptSession.stranded);
  const show = (S.blind && !S.review) || stranded;
  bar.classList.toggle('hidden', !show);
  if (!show) { bar.textContent = ''; return; }
  const key = [S.blind, !!S.challenge, stranded, S.challenge ? JSON.stringify(S.challenge.rules) : '', language()].join('|');
  if (bar.dataset.drawn === key) return;
  bar.dataset.drawn = key;
  bar.textContent = '';
  if (S.blind) bar.appendChild(el('span', 'tag', t('Blind')));
  if (S.challenge && S.challenge.rules) bar.appendChild(el('span', 'dim', describeRules(S.challenge.rules)));
  if (S.challenge) bar.appendChild(button('Leave the challenge', 'chip small', () => { leave().catch(quietly('challenge', 'leaving the challenge did not finish')); }));
  if (stranded) bar.appendChild(button('Bring my session back', 'chip small primary', () => bringBack()));
  if (S.blind) {
    bar.appendChild(button('Next', 'chip small', () => blindNext()));
    bar.appendChild(button('Reveal', 'chip small', () => reveal()));
  }
}

function bringBack() {
  if (!keptSession || !keptSession.stranded || returning || S.challenge) return;
  giveBack().catch(quietly('challenge', 'the person\'s own run could not be put back'));
}

// ---- the end of a run ----

export function finishChallenge(hit) {
  const c = S.challenge;
  if (!c) return;
  const acc = S.acc;
  S.challenge = null;
  setBlind(false);
  clock.pause();
  const before = acc.open.length;
  acc.closeAll();
  const closedAtBell = before - acc.open.length;
  const seen = { low: acc.lowBid, high: acc.highAsk, until: S.now, bars: acc.seenBars || new Map(), sides: acc.seenSides || new Map(), pending: false };
  watchOff(acc);
  if (!hit || hit.end !== 'over') {
    const broke = C.brokeRules(c.rules, acc.closed, { byTicket: true });
    if (broke) {
      const largest = acc.closed.reduce((m, p) => Math.max(m, p.lots), 0);
      hit = { end: 'over', why: broke, at: largest, limit: c.rules[broke] };
    }
  }
  const me = { ...myRun(acc, keep.get(NAME_KEY) || ''), me: true };
  if (hit && hit.end === 'over') me.broke = hit.why;
  c.seen = seen;
  c.judge = { acc: Object.assign(Object.create(Object.getPrototypeOf(acc)), acc), inst: S.inst };
  const gen = ++resultGen;
  const others = () => (c.runs || []).filter((r) => !r.me).map((r) => reScore(r, c));
  const result = { challenge: c, me, others: others(), practice: challengePractice, hit, closedAtBell, coin: !!S.inst && isCrypto(S.inst), pending: false };
  result.board = C.rank([me, ...result.others]);
  lastChallenge = result;
  remember({ ...(c.code ? { code: c.code } : {}), symbol: c.symbol, from: c.from, to: c.to, done: true, title: c.title, at: Date.now(), practice: challengePractice, ...(challengePractice ? {} : { net: me.stats.net }) });
  if (finite(c.to) && seen.until < c.to) {
    result.pending = true;
    seenToTheEnd(c, acc).catch(quietly('challenge', 'the minutes after the run could not be filled in')).finally(() => {
      if (gen !== resultGen) return;
      result.pending = false;
      result.others = others();
      result.board = C.rank([me, ...result.others]);
      if (!$('#chalResult')?.classList.contains('hidden')) drawResult();
    });
  }
  closeModals();
  drawResult();
  $('#chalResult')?.classList.remove('hidden');
  repaint.panel();
}

function verdict(r) {
  const h = r.hit;
  const two = (n) => num(Math.round(n * 100) / 100);
  if (h && h.end === 'over') {
    if (h.why === 'maxLots') return tf('Over the size limit: {at} lots, and {limit} was the most.', { at: two(h.at), limit: two(h.limit) });
    if (h.why === 'maxTrades') return tf('Over the trade limit: {limit} was the most.', { limit: two(h.limit) });
    if (h.why === 'maxDrawdownPct') return tf('Out at the drawdown limit: {at}% down, and {limit}% ends it.', { at: two(h.at), limit: two(h.limit) });
    return t('The run ended on one of its conditions.');
  }
  if (h && h.end === 'done') return tf('Target reached: {n}% up.', { n: num(Math.round(h.at * 10) / 10) });
  if (!r.others.length) return r.closedAtBell ? tf('Finished. {n} still open at the bell, closed for you.', { n: num(r.closedAtBell) }) : t('Finished.');
  if (r.pending) return t(PENDING);
  if (sharesFirst(r.board)) return t('A tie: you share first place.');
  if (r.board[0] && r.board[0].me) return t('You won it.');
  const w = r.board[0];
  return tf('{who} won it.', { who: w && w.who ? w.who : t('They') });
}

// Figures keep their digits in both languages (the Persian ones there); a fraction that rounds to
// nothing shows no minus sign.
function digits(v, places) {
  const s = (Math.abs(v) < 0.5 * 10 ** -places ? 0 : v).toFixed(places);
  return language() === 'fa' ? faNum(s) : s;
}
function figureText(kind, v) {
  if (v === Infinity) return '∞';
  if (typeof v !== 'number' || Number.isNaN(v)) return '–';
  if (kind === 'money') return '\u2066' + money(v) + '\u2069';
  if (kind === 'percent') return digits(v, 1) + (language() === 'fa' ? '٪' : '%');
  if (kind === 'ratio') return digits(v, 2);
  if (kind === 'minutes') return tf('{n} min', { n: digits(v, 0) });
  return digits(v, 0);
}

function drawResult() {
  const r = lastChallenge;
  const body = $('#chalResultBody');
  if (!r || !body) return;
  const c = r.challenge;
  body.textContent = '';
  const reveal = el('p', 'chalreveal', t('It was') + ' ');
  reveal.appendChild(raw(el('b', '', c.symbol + ' · ' + sayDate(c.from))));
  body.appendChild(reveal);
  body.appendChild(el('p', 'chalverdict', verdict(r)));
  const other = r.others.find((o) => o.stats && o.stats.trades > 0) || r.others[0];
  const table = el('table', 'chalcompare');
  const headRow = el('tr');
  headRow.append(el('th'), el('th', '', t('You')));
  if (other) headRow.appendChild(raw(el('th', '', other.who || t('Them'))));
  table.appendChild(headRow);
  for (const row of C.ROWS) {
    const tr = el('tr');
    tr.appendChild(el('td', 'lbl', t(row.label)));
    const mine = r.me.stats[row.key], theirs = other && other.stats ? other.stats[row.key] : undefined;
    const a = raw(el('td', '', figureText(row.kind, mine)));
    tr.appendChild(a);
    if (other) {
      const b = raw(el('td', '', figureText(row.kind, theirs)));
      if (row.better && Number.isFinite(mine) && Number.isFinite(theirs) && mine !== theirs) {
        const mineWins = row.better === 'higher' ? mine > theirs : mine < theirs;
        a.classList.add(mineWins ? 'win' : 'lose');
        b.classList.add(mineWins ? 'lose' : 'win');
      }
      tr.appendChild(b);
    }
    table.appendChild(tr);
  }
  body.appendChild(table);
  if (r.others.length > 1 || c.code) body.appendChild(boardTable(r.board));
  const theirs = r.others.find((o) => o.list && o.list.length);
  const actions = el('div', 'row');
  if (theirs) {
    const b = button('Show their trades on the chart', 'chip', () => showTheirTrades());
    b.disabled = r.pending;
    actions.appendChild(b);
  }
  actions.appendChild(button('Trade it again', 'chip', () => tradeAgain()));
  const card = button('Result card', 'chip', () => resultCard({}));
  card.disabled = r.pending;
  actions.appendChild(card);
  if (c.code && !r.practice && !r.me.broke && r.me.trades.length && !r.posted) {
    const post = button('Put mine on the board', 'primary', () => putOnBoard(post));
    post.dataset.act = 'post';
    post.disabled = r.pending;
    actions.appendChild(post);
  }
  body.appendChild(actions);
  if (!r.practice) body.appendChild(el('p', 'hint', t(AGAIN_PRACTICE)));
  if (r.coin) body.appendChild(el('p', 'hint', t('On a coin market the board charges every trade the fee of an order taken at the market price, and leaves out funding, so its Net can be a little off what your account made.')));
}

function boardTable(board) {
  const wrap = el('div', 'chalboard');
  wrap.appendChild(el('h4', '', t('The board')));
  const table = el('table');
  const head = el('tr');
  for (const h of ['#', 'Who', 'Net', 'Trades', 'Worst drawdown']) head.appendChild(el('th', '', t(h)));
  table.appendChild(head);
  for (const run of board) {
    const tr = el('tr', (run.place === 1 ? 'first ' : '') + (run.me ? 'me' : ''));
    tr.appendChild(el('td', '', num(run.place)));
    const name = raw(el('td', '', run.who || t('Someone')));
    if (run.stats.unverified) name.appendChild(el('span', 'tag', ' ' + t('unchecked')));
    if (run.broke) name.appendChild(el('span', 'tag', ' ' + t('broke a condition')));
    tr.appendChild(name);
    tr.appendChild(raw(el('td', '', figureText('money', typeof run.stats.net === 'number' ? run.stats.net : 0))));
    tr.appendChild(raw(el('td', '', typeof run.stats.trades === 'number' ? num(run.stats.trades) : '–')));
    tr.appendChild(raw(el('td', '', figureText('percent', run.stats.maxDrawdown))));
    table.appendChild(tr);
  }
  wrap.appendChild(table);
  return wrap;
}

// The maker's own name, as the board folds names (look-alike capitals included), or written the same
// but for case.
export function makersName(name, author) {
  const a = String(author || '').trim();
  return a !== '' && (C.sameName(name, a) || String(name).toLowerCase() === a.toLowerCase());
}

async function putOnBoard(btn) {
  const r = lastChallenge;
  if (!r || r.pending) return;
  const c = r.challenge;
  let name = C.words(r.me.who, C.NAME_MAX).trim();
  if (makersName(name, c.author)) {
    const asked = await ask.text({ title: 'Another name for the board', body: 'That name is the one the maker of this challenge played under. Post under another.', ok: 'Post it', cancel: 'Never mind' });
    if (asked === null) return;
    const again = C.words(C.words(asked, 64).trim(), C.NAME_MAX);
    if (!again || makersName(again, c.author)) return;
    name = again;
    keep.set(NAME_KEY, name);
    r.me.who = name;
  }
  if (angled(name)) { toast(t(NO_ANGLES), 6000, 'refuse'); return; }
  btn.disabled = true;
  try {
    const got = await api.challengeCode({ post: c.code, who: name, trades: r.me.trades, begun: true });
    const kept = got.kept !== false;
    r.board = boardAfterPost(got, r.me, c);
    r.posted = true;
    drawResult();
    if (kept) toast(t('On the board.'));
    else if (got.why === 'full') toast(t('This board is full, so your run was not added.'));
    else if (got.why === 'unbegun') toast(t('This run was not begun signed in, so the board does not take it.'));
    else toast(t('The board keeps your first run, so this one was not added.'));
  } catch (err) {
    failed('the run could not be posted', 'Your run did not reach the board. Try again in a moment.')(err);
    btn.disabled = false;
  }
}

async function showTheirTrades() {
  const r = lastChallenge;
  if (!r || r.pending) return;
  const other = r.others.find((o) => o.list && o.list.length);
  if (!other) return;
  if (keptSession) {
    const ok = await giveBack({ keepMoment: true });
    if (!ok) return;
  }
  if (!S.inst || S.inst.symbol !== r.challenge.symbol) { toast(t('Their trades were on another market, so they are not drawn on this one.')); return; }
  chart.ghosts = (other.stats.priced || []).filter((g) => [g.openTime, g.closeTime, g.open, g.close].every(finite));
  chart.ghostName = other.who ? tf("{who}'s trades", { who: other.who }) : t('Them');
  chart.draw();
  toast(t('Their trades are on the chart. Clear them from the drawings bin.'));
}

function tradeAgain() {
  const r = lastChallenge;
  if (!r) return;
  const c = { ...r.challenge };
  delete c.seen; delete c.judge;
  beginChallenge(c, { practice: true, first: null }).catch(failed('the challenge could not start again', 'That did not go through. Check your connection and try again.'));
}

// ---- the result card ----

export function cardSize(rows, withCode) {
  return { width: 720, height: 150 + 34 * Math.max(1, rows) + (withCode ? 60 : 20) };
}

function resultCard({ fromCodeBox = false } = {}) {
  const r = lastChallenge;
  if (r && r.pending) { toast(t(PENDING), 6000, 'refuse'); return; }
  const fromResult = !fromCodeBox || r;
  const title = fromResult && r ? r.challenge.title : '';
  const symbol = fromResult && r ? r.challenge.symbol : S.inst ? S.inst.symbol : '';
  const board = fromResult && r ? r.board : [];
  const code = fromResult && r && r.challenge.code ? r.challenge.code : lastCode || NO_CODE;
  try {
    const canvas = drawCard({ title, symbol, board, code });
    savePicture('challenge', canvas, 'challenge-' + (code && code !== NO_CODE ? code : 'result') + '.png').then(
      (kept) => toast(kept.said + ' ' + t('Paste it wherever the argument is.'), 9000),
      (err) => { log.failed('challenge', 'the result card could not be saved', err); toast(t(String(err && err.message || 'The card could not be drawn')), 0, 'refuse'); });
  } catch (err) {
    log.failed('challenge', 'the result card could not be drawn', err);
    toast(t('The card could not be drawn'), 0, 'refuse');
  }
}

export function drawCard({ title, symbol, board, code }) {
  const rows = board.length;
  const size = cardSize(rows, !!code);
  const canvas = el('canvas');
  canvas.width = size.width * 2; canvas.height = size.height * 2;
  const ctx = writesInOrder(canvas.getContext('2d'));
  ctx.scale(2, 2);
  const css = getComputedStyle(doc.body);
  const colour = (name, dflt) => (css.getPropertyValue(name) || '').trim() || dflt;
  const rtl = language() === 'fa';
  const font = (px, bold) => `${bold ? 'bold ' : ''}${px}px Vazirmatn, ${colour('--ui', 'sans-serif')}`;
  ctx.fillStyle = colour('--panel', '#1b1f27');
  ctx.fillRect(0, 0, size.width, size.height);
  ctx.strokeStyle = colour('--line', '#3a4150');
  ctx.lineWidth = 2;
  ctx.strokeRect(1, 1, size.width - 2, size.height - 2);
  ctx.direction = rtl ? 'rtl' : 'ltr';
  const start = rtl ? size.width - 28 : 28, end = rtl ? 28 : size.width - 28;
  ctx.textAlign = rtl ? 'right' : 'left';
  ctx.textBaseline = 'alphabetic';
  ctx.fillStyle = colour('--text', '#e8eaed');
  ctx.font = font(24, true);
  ctx.fillText(title || t('Challenge'), start, 48);
  ctx.font = font(15);
  ctx.fillStyle = colour('--dim', '#9aa0a6');
  ctx.fillText('\u2066' + symbol + '\u2069', start, 76);
  ctx.fillText(t('Who'), start, 118);
  ctx.textAlign = rtl ? 'left' : 'right';
  ctx.fillText(t('Net'), end, 118);
  let y = 118 + 34;
  if (!rows) {
    ctx.textAlign = rtl ? 'right' : 'left';
    ctx.fillText(t('Nobody has played it yet.'), start, y);
  }
  for (const run of board) {
    const net = typeof run.stats.net === 'number' ? run.stats.net : 0;
    ctx.textAlign = rtl ? 'right' : 'left';
    ctx.fillStyle = colour('--text', '#e8eaed');
    ctx.font = font(16, !!run.me);
    ctx.fillText(num(run.place) + '  ' + (run.who || t('Someone')), start, y);
    ctx.textAlign = rtl ? 'left' : 'right';
    ctx.fillStyle = net < 0 ? colour('--down', '#e04f5f') : colour('--up', '#26a67b');
    ctx.fillText('\u2066' + money(net) + '\u2069', end, y);
    y += 34;
  }
  if (code) {
    const top = size.height - 56;
    ctx.strokeStyle = colour('--line', '#3a4150');
    ctx.strokeRect(20, top, size.width - 40, 40);
    ctx.textAlign = rtl ? 'right' : 'left';
    ctx.fillStyle = colour('--text', '#e8eaed');
    ctx.font = font(16, true);
    ctx.fillText(t('Join in: code') + ' \u2066' + code + '\u2069', start, top + 26);
  }
  return canvas;
}

// ---- the shelf ----

function drawShelf(pane) {
  const list = shelf();
  if (!list.length) { pane.appendChild(el('p', 'hint', t('No challenge yet'))); return; }
  for (const e of list) {
    const row = el('div', 'chalrow');
    const name = e.title ? raw(el('b', '', e.title)) : e.symbol ? raw(el('b', '', e.symbol)) : el('b', '', t(e.mine ? 'One you made' : 'One you played'));
    row.appendChild(name);
    if (e.title && e.symbol) row.appendChild(raw(el('span', 'dim', e.symbol)));
    const done = e.code ? played(e.code) : !!e.done;
    row.appendChild(el('span', 'dim', t(done ? 'Played' : 'Not played yet')));
    if (finite(e.at)) row.appendChild(raw(el('span', 'dim', sayDate(Math.floor(e.at / 1000)))));
    if (finite(e.net)) row.appendChild(raw(el('span', e.net < 0 ? 'down' : 'up', money(e.net))));
    if (e.code) row.appendChild(raw(el('span', 'code', e.code)));
    const label = done ? (e.code ? 'Again, as practice' : 'Again') : 'Play';
    row.appendChild(button(label, 'chip small', () => {
      if (!e.code) { toast(t('This one was a file. Open the file to play it again.')); return; }
      tab = 'join';
      drawWindow();
      const input = windowBody()?.querySelector('input[name="code"]');
      if (input) input.value = e.code;
      joinWith(e.code, windowBody()?.querySelector('[data-act="join"]'));
    }));
    row.appendChild(button('Remove', 'chip small', () => { forget(e); drawWindow(); }));
    pane.appendChild(row);
  }
}

// ---- blind practice ----

function blindMarketReady() { return !!(S.inst && S.inst.bars > BLIND_LEAST_BARS); }

function openBlind() {
  if (S.blind) { reveal(); return; }
  closeModals();
  const body = $('#blindBody');
  if (!body) return;
  body.textContent = '';
  const ready = blindMarketReady();
  body.appendChild(el('p', '', ready ? tf('It will move somewhere at random in {sym} and hide where you are.', { sym: '\u2066' + S.inst.symbol + '\u2069' }) : t('Open an instrument that has some history behind it first, then come back.')));
  const go = button('Start blind', 'primary', () => { closeModals(); blindNext(); });
  go.disabled = !ready;
  body.appendChild(go);
  $('#blind')?.classList.remove('hidden');
}

// Trades and orders no saved run holds, a trade closed in parts once (every trade the journal or
// the run list would have cleared when it cannot be read).
function blindDrops() {
  return notKeptOf(S.acc, api.journalLacks, (err) => log.failed('challenge', 'the saved runs could not be read to count what a blind move drops', err), api.sessions);
}

function blindRefuses() {
  if (S.challenge) { toast(t(SHARED_BUSY), 6000, 'refuse'); return true; }
  if (!blindMarketReady()) { toast(t('Open an instrument with some history first'), 6000, 'refuse'); return true; }
  return clock.challengeHoldsTime({ held: true });
}

// A blind move starts the account over, so what no saved run holds is asked about first, as a
// market change or an opened run asks.
async function blindMayDrop() {
  const n = await blindDrops();
  if (!(n > 0)) return true;
  const next = S.blind;
  const said = {
    title: t(next ? 'Move to another moment?' : 'Start blind?'),
    body: n === 1 ? t('This account has 1 trade or order that is not in any saved run. It goes when the replay moves to the hidden moment.')
      : tf('This account has {n} trades and orders that are not in any saved run. They go when the replay moves to the hidden moment.', { n: faNum(n) }),
    danger: true,
    ok: t(next ? (n === 1 ? 'Drop it and move on' : 'Drop them and move on') : (n === 1 ? 'Drop it and start blind' : 'Drop them and start blind')),
    cancel: t('Stay here'),
  };
  try {
    return (await ask.confirm(said)) === true;
  } catch (err) {
    log.error('challenge', 'the question about the trades a blind move drops could not be shown', err);
  }
  return false;
}

async function blindNext() {
  if (blindRefuses()) return;
  if (!(await blindMayDrop())) return;
  // the question may have stood a while: the market or a challenge may have changed meanwhile
  if (blindRefuses()) return;
  const inst = S.inst;
  setBlind(true);
  const at = inst.first + (inst.last - inst.first) * (0.1 + Math.random() * 0.75);
  try {
    await clock.seek(Math.round(at));
  } catch (err) {
    quietly('challenge', 'the blind moment could not be reached')(err);
  }
  updateBlindBar();
}

function reveal() {
  if (S.challenge) { toast(t('The date is shown when the challenge ends.')); return; }
  setBlind(false);
  updateBlindBar();
  toast(tf('It was {when}', { when: sayDate(S.now) }));
}

// ---- wiring ----

if (doc) {
  doc.getElementById('btnBlind')?.addEventListener('click', () => openBlind());
  doc.getElementById('chalFile')?.addEventListener('change', (e) => {
    const file = e.target.files && e.target.files[0];
    e.target.value = '';
    if (file) openFile(file);
  });
  const result = doc.getElementById('chalResult');
  if (result) {
    new MutationObserver(() => {
      if (result.classList.contains('hidden') && keptSession && !keptSession.stranded && !beginning && !S.challenge) {
        giveBack().catch(quietly('challenge', 'the person\'s own run could not be put back'));
      }
    }).observe(result, { attributes: true, attributeFilter: ['class'] });
  }
}

