// The prop challenge window: pick a rule profile and a size, trade the replay under the rules on a
// fresh account while the judge reads every quote, see how far each line is, move on a phase, try
// again, end it and get the person's own session back; edit, save, copy and paste the rules; deal
// the traded days again. Nothing is sent anywhere. Loaded on first use by the lab panel, which
// calls attach once.
import * as P from './prop.js';
import { t, tf, plural, language } from './i18n.js';
import { faNum, ltr, pct } from './fmt.js';
import { grouped } from './money.js';
import { $, el } from './dom.js';
import * as ask from './ask.js';
import * as keep from './keep.js';
import * as log from './log.js';
import * as news from './news.js';
import { api } from './data.js';
import { valueOf } from './journal.js';
import * as proprun from './proprun.js';
import { registerPropTexts } from './propui_fa.js';

registerPropTexts();

export const SETS_KEY = 'prop.sets.v1';
export const LINE_HEAD = 'PELORIN-PROP-1:';
const SIZES = [5000, 10000, 25000, 50000, 100000, 200000];
export const BUILT_IN = Object.freeze({
  checked: '',
  sizes: SIZES,
  presets: [{
    id: 'custom', firm: '', plan: '', checked: '', leverage: 100, dayOffsetMin: 120, daySummer: 'eu',
    phases: [{ target: 0.08, days: 30, minDays: 5 }], dailyLoss: { percent: 0.05, of: 'dayStartBalance' },
    maxLoss: { percent: 0.12, of: 'initialBalance', trailing: false }, newsMinutes: 0, weekend: true, consistency: 0, floating: null,
  }],
});

const REASONS = {
  daily: 'You went past the daily loss line.',
  maxloss: 'You went past the overall loss line.',
  floating: 'You had more open risk than the rules allow.',
  time: 'The time for this phase ran out.',
  consistency: 'One day carried too much of the profit.',
  weekend: 'You held a trade over the weekend, and these rules do not allow it.',
};
const OTHERS_ON = 'Finish the shared challenge, blind practice or review first, then start this one.';
const END_FIRST = 'End the challenge first to change its rules.';

const fresh = () => ({
  book: cloneBook(BUILT_IN), fromServer: false, rules: null, presetId: '', edited: false, size: 100000,
  watch: null, giving: false, odds: null, tab: 'run',
});
const st = fresh();
let S = null;
const H = {
  toast: () => {}, render: () => {}, keepSession: () => null, putSessionBack: async () => false,
  autosave: () => {}, savedTrades: async () => [], heldAside: () => null, pause: () => {},
};

function cloneBook(b) { return { checked: b.checked, sizes: b.sizes.slice(), presets: b.presets.slice() }; }
const say = (text, ms = 6000, kind = 'say') => H.toast(text, ms, kind);
const refuse = (text, ms = 0) => H.toast(t(text), ms, 'refuse');

// ---- formats ----

// A signed Persian figure starts with a left-to-right mark inside its isolate: a text engine that
// ignores the isolate marks (the native window's) would otherwise put the sign at the far end,
// "$۹۲-", as the bidirectional rules place a sign before a dollar in a right-to-left line.
export function money(v, plus = false) {
  const r = Math.round(Number(v) || 0);
  const sign = r < 0 ? '-' : plus && r > 0 ? '+' : '';
  const figure = faNum(sign + '$' + grouped(Math.abs(r)));
  return sign && figure.startsWith('\u2066') ? '\u2066\u200e' + figure.slice(1) : figure;
}
export function percent(fraction) { return pct(Math.round((Number(fraction) || 0) * 1000) / 10); }
export function when(stamp) {
  if (!(Number(stamp) > 0)) return '';
  const fa = language() === 'fa';
  return new Intl.DateTimeFormat(fa ? 'fa-IR' : 'en-GB', {
    timeZone: 'UTC', day: 'numeric', month: 'short', year: 'numeric', hour: '2-digit', minute: '2-digit', hourCycle: 'h23',
  }).format(new Date(Number(stamp) * 1000));
}
const persianParts = new Intl.DateTimeFormat('en-u-ca-persian-nu-latn', { timeZone: 'UTC', year: 'numeric', month: 'numeric' });
function persianOf(ms) {
  const parts = persianParts.formatToParts(new Date(ms));
  const get = (type) => Number((parts.find((p) => p.type === type) || {}).value);
  return { year: get('year'), month: get('month') };
}
export function checkedWhen(stamp) {
  const s = String(stamp ?? '');
  const m = /^(\d{4})-(\d{2})$/.exec(s);
  const month = m ? Number(m[2]) : 0;
  if (!m || month < 1 || month > 12) return faNum(s);
  const year = Number(m[1]);
  let at = null;
  if (year > 1700) at = Date.UTC(year, month - 1, 15);
  else {
    const day = 86400000;
    for (let d = Date.UTC(year + 621, 0, 1), end = Date.UTC(year + 623, 0, 1); d <= end; d += 5 * day) {
      const p = persianOf(d);
      if (p.year === year && p.month === month) { at = d + 10 * day; break; }
    }
    if (at === null) return faNum(s);
  }
  const fa = language() === 'fa';
  return new Intl.DateTimeFormat(fa ? 'fa-IR-u-ca-persian' : 'en-GB', { timeZone: 'UTC', month: 'long', year: 'numeric' }).format(new Date(at));
}
const sig = (v) => String(Number((Number(v) || 0).toPrecision(12)));

// ---- saved sets and the rules line ----

export function savedSets() {
  const list = keep.getJson(SETS_KEY, []);
  return Array.isArray(list) ? list.filter((x) => x && typeof x.name === 'string' && x.name && x.rules && typeof x.rules === 'object') : [];
}
export function saveSet(name, rules) {
  const list = savedSets().filter((x) => x.name !== name);
  list.push({ name, rules });
  try { keep.setJson(SETS_KEY, list); } catch (err) { log.noted('prop', 'the rule sets could not be kept', err); }
}
export function lineOf(rules) {
  const text = encodeURIComponent(JSON.stringify(rules));
  return LINE_HEAD + btoa(text);
}
export function readLine(text) {
  let s = String(text ?? '').trim();
  const at = s.indexOf(LINE_HEAD);
  if (at >= 0) s = s.slice(at + LINE_HEAD.length);
  s = s.trim();
  if (!s) return null;
  try { return JSON.parse(decodeURIComponent(atob(s))); } catch { return null; }
}

// ---- the state ----

export function attach(state, hooks = {}) {
  S = state;
  for (const k of Object.keys(H)) if (typeof hooks[k] === 'function') H[k] = hooks[k];
  if (!st.rules) pick(st.book.presets[0].id);
}
export const running = () => !!st.watch && !st.watch.breach && !st.watch.passedAt;
export const present = () => !!st.watch;
export const givingBack = () => st.giving;
export const watcher = () => st.watch;
export function _state() { return st; }
export function _reset() {
  Object.assign(st, fresh());
  pick(st.book.presets[0].id);
}

export async function load() {
  if (st.fromServer) return st.book;
  try {
    const b = await api.props();
    if (b && Array.isArray(b.presets) && b.presets.length) {
      st.book = { checked: String(b.checked ?? ''), sizes: (Array.isArray(b.sizes) ? b.sizes : SIZES).map(Number).filter((n) => n > 0).sort((x, y) => x - y), presets: b.presets };
      st.fromServer = true;
      if (!st.edited && !st.watch && !String(st.presetId).startsWith('saved:')) pick(st.presetId || st.book.presets[0].id);
    }
  } catch (err) {
    log.noted('prop', 'the rule book did not arrive; the built-in one stays', err);
  }
  if (!st.rules) pick(st.book.presets[0].id);
  return st.book;
}

function withBalance(rules) { return P.normalise({ ...rules, balance: st.size }); }

export function pick(id) {
  st.odds = null;
  let rules = null;
  if (typeof id === 'string' && id.startsWith('saved:')) {
    const s = savedSets().find((x) => x.name === id.slice(6));
    if (s) rules = s.rules;
  }
  if (!rules) {
    const p = st.book.presets.find((x) => x.id === id) || st.book.presets[0];
    rules = p;
    id = p.id;
  }
  st.presetId = id;
  st.edited = false;
  st.rules = withBalance(rules);
}

export function sizeTo(amount) {
  const n = Number(amount);
  if (!(n > 0)) return;
  if (n !== st.size) st.odds = null;
  st.size = n;
  if (!st.book.sizes.includes(n)) st.book.sizes = [...st.book.sizes, n].sort((a, b) => a - b);
  st.rules = withBalance(st.rules || {});
}

const acc = () => (S ? S.acc : null);
const holdsTrades = (a) => !!a && a.open.length + a.closed.length + a.pending.length > 0;
const othersOn = () => !!(S && (S.challenge || S.blind || S.review)) || !!H.heldAside();
const replayTime = () => (S && Number.isFinite(S.now) ? S.now : null);
const tradesAfter = (a, time) => a.open.length > 0 || a.closed.some((p) => (p.closeTime || 0) > time);

// ---- the account's hooks ----

function hook() {
  const a = acc();
  const w = st.watch;
  if (!a || !w) return;
  const watch = (account, bid, ask2, time) => {
    if (st.watch !== w) return;
    const b = P.quote(w, account, bid, ask2, time);
    if (b) ended();
  };
  // A calm minute is judged whole; the walk asks quote by quote otherwise.
  watch.minute = (account, time, lo, hi) => st.watch === w && P.calm(w, account, time, lo, hi);
  a.watch = watch;
  a.closeWatch = (account, p) => { if (st.watch === w) onClosed(p); };
}
function unhook() {
  const a = acc();
  if (!a) return;
  a.watch = null;
  a.closeWatch = null;
}

function configure(balance, leverage) {
  const a = acc();
  a.configure({ balance, leverage });
  a.reset();
  H.render();
}

// ---- starting and ending ----

export async function begin() {
  const a = acc();
  if (!a) { refuse('Open an instrument first, then start the challenge.'); return false; }
  if (a.inCoin || a.keptInQuote) { refuse('The prop challenge is counted in dollars. Start it on an account kept in dollars.'); return false; }
  if (othersOn()) { refuse(OTHERS_ON); return false; }
  if (st.giving) { refuse('Your own session is still on its way back. Try again in a moment.'); return false; }
  const again = !!st.watch;
  if (again && st.watch.phase > 0) st.odds = null;
  const carrying = again ? 0 : a.open.length + a.closed.length + a.pending.length;
  if (again) {
    const end = st.watch.breach ? st.watch.breach.at : st.watch.passedAt;
    if (tradesAfter(a, end || 0)) {
      const ok = await ask.confirm({ title: 'Start it again?', body: 'The trades made since the challenge ended go with this account.', ok: 'Start it', cancel: 'Not now' });
      if (!ok) return false;
    }
  }
  if (carrying) {
    const ok = await ask.confirm({ title: 'Start the challenge?', body: 'Starting a challenge opens a fresh account. Your own session is kept and comes back when the challenge ends.', ok: 'Start it', cancel: 'Not now' });
    if (!ok) return false;
  }
  let before;
  if (again) before = st.watch.before ?? null;
  else if (carrying) before = H.keepSession();
  else before = { terms: { leverage: a.leverage } };
  unhook();
  configure(st.size, st.rules.leverage);
  const w = P.start(st.rules, { balance: acc().balance, at: replayTime() });
  w.before = before;
  st.watch = w;
  hook();
  draw();
  return true;
}

function ended() {
  const w = st.watch;
  unhook();
  const a = acc();
  const rule = w && w.breach ? w.breach.rule : '';
  // The breach closes everything at once, each trade marked with the rule that closed it, and stops
  // the replay there, where the window says "Out"; the autosave follows after the current work.
  if (a && a.open.length) a.closeAll(null, P.closedBy(rule));
  H.pause();
  setTimeout(() => H.autosave(), 0);
  say(t(REASONS[rule] || 'The challenge ended.'), 8000, 'refuse');
  open().catch((err) => log.failed('prop', 'the prop window could not be opened', err));
}

export async function stop() {
  if (S && S.challenge) { refuse('A shared challenge is being played. Play it to its end first.'); return false; }
  const w = st.watch;
  if (!w) return true;
  unhook();
  st.watch = null;
  const before = w.before;
  if (!before || !before.account) {
    if (before && before.terms && acc()) configure(acc().balance, before.terms.leverage);
    draw();
    return true;
  }
  const a = acc();
  st.giving = true;
  let back = false;
  try { back = !!(await H.putSessionBack(before)); } catch (err) { log.failed('prop', 'the session could not be put back', err); back = false; }
  st.giving = false;
  if (!back && acc() === a) {
    st.watch = w;
    hook();
    refuse('Your own session could not be put back, so the challenge is left as it was.');
  } else {
    if (back) H.autosave();
    say(t(back ? 'Challenge over. Your own session is back.' : 'Challenge over. Your own session could not be put back.'));
  }
  draw();
  return back;
}

async function nextStep() {
  const w = st.watch;
  if (!w || !w.passedAt || w.phase >= w.rules.phases.length - 1) return;
  if (othersOn()) { refuse(OTHERS_ON); return; }
  const a = acc();
  if (tradesAfter(a, w.passedAt)) {
    const ok = await ask.confirm({ title: 'Start the next phase?', body: 'The trades made since this phase was passed go with this account.', ok: 'Start it', cancel: 'Not now' });
    if (!ok || st.watch !== w || acc() !== a) return;
  }
  unhook();
  const n = P.nextPhase(w, replayTime());
  st.odds = null;
  configure(Math.round(w.initial) || st.size, st.rules.leverage);
  n.initial = acc().balance;
  st.watch = n;
  hook();
  draw();
}

// ---- each bar, each closed trade ----

export function onBar(time) {
  const w = st.watch;
  if (!w || w.breach) return;
  if (w.passedAt) return;
  const a = acc();
  if (!a) return;
  const b = P.bar(w, a, time, a.bid, a.ask);
  if (b) { ended(); return; }
  if (w.passedAt) {
    if (!w.passedSaid) {
      w.passedSaid = true;
      say(t('Target reached, and the rules kept.'), 8000);
      open().catch((err) => log.failed('prop', 'the prop window could not be opened', err));
    }
    return;
  }
  if (isOpen()) draw();
}

export function onClosed(trade) {
  const w = st.watch;
  if (!w || !trade) return;
  let events = null;
  const win = (w.rules.newsMinutes || 0) * 60;
  if (win > 0) {
    const from = (trade.openTime ?? trade.time) - win, to = (trade.closeTime ?? trade.time) + win;
    if (Number.isFinite(from) && Number.isFinite(to) && from <= to) events = news.between(from, to);
  }
  P.closed(w, trade, events);
  const at = trade.closeTime ?? trade.time;
  if (at) onBar(at);
}

// ---- saved with a run ----

export function save() { return st.watch ? P.serialise(st.watch) : null; }

// Laid back at once (the market switch carries an exam through it without waiting); the book is
// asked for after.
export async function restore(raw) {
  const w = P.revive(raw);
  if (!w) return false;
  unhook();
  st.watch = w;
  st.rules = w.rules;
  st.size = Math.round(w.initial);
  if (!st.book.sizes.includes(st.size)) st.book.sizes = [...st.book.sizes, st.size].sort((a, b) => a - b);
  st.presetId = w.rules.id;
  st.edited = false;
  if (!w.breach && !w.passedAt) hook();
  await load();
  if (w.beforeDropped) refuse('The session kept under this challenge was too large to keep, so End will not give it back.', 8000);
  if (isOpen()) draw();
  return w.left || 0;
}

// ---- the rules form ----

const FIELDS = [
  ['target', 'Profit target %', (r) => r.phases[0].target * 100],
  ['daily', 'Daily loss %', (r) => r.dailyLoss.percent * 100],
  ['max', 'Overall loss %', (r) => r.maxLoss.percent * 100],
  ['floating', 'Floating risk % (0 is off)', (r) => (r.floating ? r.floating.percent * 100 : 0)],
  ['mindays', 'Least days in it (traded on, or passed on the chart)', (r) => r.phases[0].minDays],
  ['days', 'Days allowed (0 is no limit)', (r) => r.phases[0].days],
  ['consistency', 'Biggest day, % of profit (0 is off)', (r) => r.consistency * 100],
  ['offset', "The firm's day starts at UTC+, in minutes", (r) => r.dayOffsetMin],
];

function readForm(box) {
  const v = (k) => { const n = Number(box.querySelector(`[data-k="${k}"]`)?.value); return Number.isFinite(n) && box.querySelector(`[data-k="${k}"]`).value !== '' ? n : 0; };
  const pickOf = (k) => box.querySelector(`[data-k="${k}"]`)?.value ?? '';
  const r = st.rules;
  const floating = v('floating');
  st.rules = P.normalise({
    ...r, balance: st.size,
    phases: [{ target: v('target') / 100, days: v('days'), minDays: v('mindays') }, ...r.phases.slice(1)],
    dailyLoss: { percent: v('daily') / 100, of: pickOf('dailyOf') },
    maxLoss: { percent: v('max') / 100, of: 'initialBalance', trailing: !!box.querySelector('[data-k="trailing"]')?.checked },
    floating: floating > 0 ? { percent: floating / 100, of: 'initialBalance', mode: pickOf('floatMode') } : null,
    consistency: v('consistency') / 100,
    dayOffsetMin: v('offset'),
    daySummer: pickOf('summer'),
  });
  st.edited = true;
}

async function saveNamed(box) {
  const name = await ask.text({ title: 'A name for these rules', ok: 'Save them', cancel: 'Never mind' });
  if (name === null || !String(name).trim()) return;
  const n = String(name).trim();
  readForm(box);
  saveSet(n, st.rules);
  st.presetId = 'saved:' + n;
  st.edited = false;
  say(tf('Saved as {name}.', { name: '\u2068' + n + '\u2069' }));
  draw();
}

async function copyRules(box) {
  readForm(box);
  const line = lineOf(st.rules);
  try {
    await navigator.clipboard.writeText(line);
    say(t('Copied. Send that line to whoever needs it.'));
  } catch (err) {
    log.noted('prop', 'the clipboard did not take the rules line', err);
    await ask.text({ title: 'Copy this line', body: 'The clipboard did not take it; select the line and copy it yourself.', value: line, code: true, ok: 'Done', cancel: 'Never mind' });
  }
  draw();
}

async function pasteRules() {
  if (running()) { refuse(END_FIRST); return; }
  const text = await ask.text({ title: 'Paste the line somebody sent you', code: true, ok: 'Read it', cancel: 'Never mind' });
  if (text === null) return;
  const got = readLine(text);
  if (!got || typeof got !== 'object' || Array.isArray(got) || !(got.phases === undefined || Array.isArray(got.phases))) {
    refuse('That is not a set of rules.');
    return;
  }
  st.rules = P.normalise({ ...got, balance: st.size });
  st.edited = true;
  st.odds = null;
  say(t('Those rules are in force now.'));
  draw();
}

// ---- dealing the trading again ----

export async function deal() {
  let saved = [];
  try { saved = await H.savedTrades(); } catch (err) { log.noted('prop', 'the journal did not answer for the dealing', err); saved = []; }
  const a = acc();
  const list = (Array.isArray(saved) ? saved : []).filter((x) => x && !x.real && x.session !== 'this one')
    .concat(a ? a.closed : [])
    .sort((x, y) => (x.closeTime || 0) - (y.closeTime || 0));
  const w = st.watch;
  const priced = list.some((x) => Number(x.mae) > 0);
  const worstOf = priced ? (tr) => {
    if (tr.mae === undefined || tr.mae === null) return null;
    if (Number(tr.mae) === 0) return 0;
    const side = Number(tr.side) === -1 ? -1 : 1;
    return valueOf(tr, Number(tr.open) - Number(tr.mae) * side);
  } : null;
  const o = P.odds(list, st.rules, { runs: 200, seed: 7, balance: w ? w.initial : st.size, phaseAt: w ? w.phase : 0, worstOf });
  st.odds = o || 'thin';
  draw();
}

// ---- drawing ----

function button(label, fn, cls = 'chip') {
  const b = el('button', cls, t(label));
  b.type = 'button';
  b.addEventListener('click', () => {
    Promise.resolve().then(fn).catch((err) => { log.failed('prop', 'a prop challenge button failed', err); refuse('That did not go through. Check your connection and try again — nothing here has changed.'); });
  });
  return b;
}
const isOpen = () => { const m = $('#prop'); return !!m && !m.classList.contains('hidden'); };

export async function open() {
  await load();
  const a = acc();
  if (a && !st.watch && !a.inCoin && !a.keptInQuote) sizeTo(Math.round(a.startBalance || a.balance));
  ask.whenClear(() => {
    $('#prop')?.classList.remove('hidden');
    draw();
  });
}

function profileName(p) { return (p.firm ? t(p.firm) : t('Your own rules')) + (p.plan ? ' · ' + p.plan : ''); }

function head(box) {
  const row = el('div', 'prophead');
  const lock = !!st.watch;
  const prof = el('label', 'propfield');
  prof.append(el('span', '', t('Rule profile')));
  const sel = el('select');
  sel.id = 'propProfile';
  for (const p of st.book.presets) { const o = el('option', '', profileName(p)); o.value = p.id; sel.append(o); }
  for (const s of savedSets()) { const o = el('option', '', s.name); o.value = 'saved:' + s.name; sel.append(o); }
  sel.value = st.presetId;
  sel.disabled = lock;
  if (lock) sel.title = t(END_FIRST);
  sel.addEventListener('change', () => { pick(sel.value); draw(); });
  prof.append(sel);
  const size = el('label', 'propfield');
  size.append(el('span', '', t('Account')));
  const ss = el('select');
  ss.id = 'propSize';
  for (const n of st.book.sizes) { const o = el('option', '', money(n)); o.value = String(n); ss.append(o); }
  ss.value = String(st.size);
  ss.disabled = lock;
  if (lock) ss.title = t(END_FIRST);
  ss.addEventListener('change', () => {
    sizeTo(Number(ss.value));
    const a = acc();
    if (a && !st.watch && !holdsTrades(a)) configure(st.size, a.leverage);
    draw();
  });
  size.append(ss);
  row.append(prof, size);
  if (st.tab === 'rules') row.append(el('span', 'propnote', st.edited ? t('edited by you') : st.rules.checked ? tf('rules checked {when}', { when: checkedWhen(st.rules.checked) }) : ''));
  else {
    const w = st.watch;
    if (w && w.rules.phases.length > 1) row.append(el('span', 'chip small propphase', t('Phase') + ' ' + faNum(w.phase + 1) + ' / ' + faNum(w.rules.phases.length)));
    const whole = w && w.before && w.before.account;
    const b = w ? button(whole ? 'End it and go back' : 'End it', stop, 'chip danger') : button('Start', begin, 'primary');
    b.id = 'propGo';
    row.append(b);
  }
  box.append(row);
}

function rulesLine() {
  const w = st.watch;
  const r = w ? w.rules : st.rules;
  const ph = r.phases[w ? w.phase : 0];
  const parts = [];
  if (ph.target > 0) parts.push(t('Profit target') + ' ' + percent(ph.target));
  if (r.dailyLoss.percent > 0) parts.push(t('Daily loss') + ' ' + percent(r.dailyLoss.percent) + ' ' + t(r.dailyLoss.of === 'initialBalance' ? 'of the opening balance' : "of the day's opening balance"));
  if (r.maxLoss.percent > 0) parts.push(t('Overall loss') + ' ' + percent(r.maxLoss.percent) + ' ' + t(r.maxLoss.trailing ? 'trailing' : 'fixed'));
  if (ph.minDays > 0) parts.push(tf(ph.minDays === 1 ? 'at least {n} day in it' : 'at least {n} days in it', { n: ph.minDays }));
  if (ph.days > 0) parts.push(tf(ph.days === 1 ? '{n} day to do it in' : '{n} days to do it in', { n: ph.days }));
  if (r.floating) parts.push(t('Floating risk') + ' ' + percent(r.floating.percent));
  parts.push(st.edited ? t('edited by you') : r.checked ? tf('rules checked {when}', { when: checkedWhen(r.checked) }) : '');
  return el('p', 'proprules', parts.filter(Boolean).join(' · '));
}

function dealing(box) {
  const o = st.odds;
  const d = el('div', 'propdeal');
  if (!o) {
    d.append(button('Deal this trading again', deal), el('p', 'propsmall', t('Takes the days you actually traded, deals them into other orders, and runs these same rules over each one.')));
  } else if (o === 'thin') {
    d.append(el('p', 'propsmall', t('There are not enough days of trading to deal from yet. Three is the least.')));
  } else {
    d.append(el('b', '', t('The same trading, dealt again')), el('p', 'propsmall', plural(o.from, '{runs} runs, from the {days} day you have traded', '{runs} runs, from the {days} days you have traded', { runs: o.runs, days: o.from })));
    const share = pct(Math.round(o.pass * 100));
    d.append(el('p', 'proppass', share + ' ' + (o.why.pass ? plural(o.median, 'of them reached the target, in {n} day at the middle', 'of them reached the target, in {n} days at the middle', { n: o.median }) : t('of them reached the target'))));
    const rows = [['pass', 'Passed'], ['daily', 'Hit the daily line'], ['maxloss', 'Hit the overall line'], ['consistency', 'Failed on consistency'], ['time', 'Ran out of days']];
    for (const [k, label] of rows) {
      if (!o.why[k]) continue;
      const part = o.why[k] / o.runs;
      const r = el('div', 'propbar');
      const track = el('span', 'track'); const fill = el('span', 'fill ' + (k === 'pass' ? 'good' : 'bad'));
      fill.style.width = Math.round(part * 100) + '%';
      track.append(fill);
      r.append(el('span', 'label', t(label)), track, el('span', 'num', pct(Math.round(part * 100))));
      d.append(r);
    }
    if (!o.priced) d.append(el('p', 'propsmall', t('Read on closed trades only: these runs cannot see a floating loss that touched a line and came back, so the real number is lower than this one.')));
    if (st.rules.floating || !st.rules.weekend) d.append(el('p', 'propsmall', t('These runs leave out the floating-risk and weekend rules: days of closed trades cannot show them.')));
    d.append(button('Again', deal));
  }
  box.append(d);
}

const held = (v) => Math.min(100, Math.max(0, v));
const used = (left, allow) => (allow <= 0 ? 0 : held(((allow - left) / allow) * 100));
function tone(left, allow) {
  if (allow <= 0) return 'good';
  const gone = (allow - left) / allow;
  return gone >= 0.9 ? 'bad' : gone >= 0.66 ? 'warn' : 'good';
}
const toLine = (left) => (left < 0 ? money(-left) + ' ' + t('past the line') : money(left) + ' ' + t('to the line'));

function bar(box, label, fill, toneName, number, small) {
  const r = el('div', 'propbar');
  const track = el('span', 'track');
  const f = el('span', 'fill ' + toneName);
  f.style.width = held(fill) + '%';
  track.append(f);
  const num = el('span', 'num', number);
  r.append(el('span', 'label', t(label)), track, num, el('span', 'propsmall', small));
  box.append(r);
}

function chip(box, mark, text, cls = '') {
  const c = el('span', 'propchip ' + cls);
  c.append(el('b', '', mark), el('span', '', text));
  box.append(c);
}

function live(box) {
  const w = st.watch;
  const a = acc();
  const r = a ? P.read(w, a, a.bid, a.ask) : P.read(w, null);
  const v = el('div', 'propverdict');
  let head, line, cls;
  if (r.state === 'failed') { cls = 'out'; head = t('Out'); line = t(REASONS[r.breach.rule] || 'The challenge ended.'); }
  else if (r.state === 'passed') { cls = 'won'; head = t('Through'); line = t('Target reached and every rule kept.'); }
  else if (r.target > 0 && r.targetLeft <= 0) {
    cls = 'near'; head = t('The profit is made');
    const short = r.minDays - r.days;
    if (short > 0) line = tf(short === 1 ? 'This stage finishes once {n} more day passes on the chart.' : 'This stage finishes once {n} more days pass on the chart.', { n: short });
    else line = t(a && a.open.length ? 'It settles once nothing is left open.' : 'It settles on the next bar.');
  } else { cls = ''; head = t('Still in'); line = t('Nothing broken yet'); }
  if (cls) v.classList.add(cls);
  const words = el('div', '');
  words.append(el('b', '', head), el('span', '', ' ' + line));
  v.append(words, el('span', 'propprofit', ltr(money(r.profit, true))));
  box.append(v);
  result(box, r);
  if (r.target > 0) bar(box, 'Profit target', (r.profit / r.target) * 100, 'good', ltr(money(r.profit, true)) + ' / ' + ltr(money(r.target)), tf('{n} of the way', { n: pct(Math.max(0, Math.round((r.profit / r.target) * 100))) }));
  if (r.dayAllow > 0) bar(box, "Today's loss", used(r.dayLeft, r.dayAllow), tone(r.dayLeft, r.dayAllow), toLine(r.dayLeft), tf('lowest today {n}', { n: ltr(money(r.dayLow)) }));
  if (r.maxAllow > 0) bar(box, 'Overall loss', used(r.maxLeft, r.maxAllow), tone(r.maxLeft, r.maxAllow), toLine(r.maxLeft), tf('your lowest was {n}', { n: ltr(money(r.lowEquity)) }));
  if (w.rules.floating) {
    const fill = r.floatingCap > 0 ? (r.floating / r.floatingCap) * 100 : 0;
    bar(box, 'Floating risk', fill, fill > 70 ? 'bad' : 'warn', toLine(r.floatingLeft), r.naked ? tf('{n} open with no stop, which cannot be counted', { n: r.naked }) : tf('{n} on the table now', { n: ltr(money(r.floating)) }));
  }
  const chips = el('div', 'propchips');
  if (r.minDays > 0) chip(chips, r.days >= r.minDays ? '✓' : '!', t('Days in it') + ' ' + faNum(r.days) + ' / ' + faNum(r.minDays), r.days >= r.minDays ? '' : 'soon');
  if (Number.isFinite(r.daysLeft)) chip(chips, '✓', tf(r.daysLeft === 1 ? '{n} day left' : '{n} days left', { n: r.daysLeft }));
  chip(chips, '✓', t(w.rules.weekend ? 'Holding over the weekend is allowed' : 'Nothing may be held over the weekend'));
  if (w.rules.newsMinutes > 0) chip(chips, '?', plural(w.rules.newsMinutes, 'No trading {n} minute either side of news. We cannot check this for dates the calendar has no record of.', 'No trading {n} minutes either side of news. We cannot check this for dates the calendar has no record of.', { n: w.rules.newsMinutes }), 'unsure');
  if (!(w.rules.consistency > 0)) chip(chips, '–', t('No consistency rule on this one'), 'off');
  if (r.newsHits > 0) chip(chips, '!', plural(r.newsHits, '{n} trade inside a news window', '{n} trades inside a news window', { n: r.newsHits }));
  box.append(chips);
  dealing(box);
}

function result(box, r) {
  const w = st.watch;
  if (r.state === 'live') return;
  const res = el('div', 'propresult');
  const whole = w.before && w.before.account;
  if (r.state === 'passed') {
    res.append(el('p', '', tf(r.days === 1 ? 'Through on {when}, after {n} day in it.' : 'Through on {when}, after {n} days in it.', { when: when(w.passedAt), n: r.days })));
    if (w.phase < w.rules.phases.length - 1) res.append(button(tf('Start phase {n}', { n: w.phase + 2 }), nextStep, 'primary'));
  } else {
    const b = r.breach;
    res.append(el('p', '', tf('{when}, with the account at {equity}.', { when: when(b.at), equity: ltr(money(b.equity)) })));
    if (b.rule === 'daily' || b.rule === 'maxloss') res.append(el('p', '', tf('The line was {line}, so you went {past} past it.', { line: ltr(money(b.line)), past: ltr(money(Math.abs(b.line - b.equity))) })));
    res.append(el('p', '', tf(r.days === 1 ? 'You had been in it {n} day.' : 'You had been in it {n} days.', { n: r.days })));
    res.append(button('Try it again', begin, 'primary'));
  }
  const close = button(whole ? 'Close it and go back to your own session' : 'Close the challenge', stop);
  close.id = 'propClose';
  res.append(close);
  box.append(res);
}

function form(box) {
  const f = el('div', 'propform');
  const r = st.rules;
  for (const [k, label, value] of FIELDS) {
    const l = el('label', 'propfield');
    const i = el('input');
    i.type = 'number';
    i.dataset.k = k;
    i.value = sig(value(r));
    l.append(el('span', '', t(label)), i);
    f.append(l);
    if (k === 'offset') {
      const s = el('label', 'propfield');
      const sel = el('select');
      sel.dataset.k = 'summer';
      for (const [v, text] of [['', 'None, the same offset all year'], ['eu', 'An hour ahead in summer, on the European calendar'], ['us', 'An hour ahead in summer, on the American calendar']]) {
        const o = el('option', '', t(text)); o.value = v; sel.append(o);
      }
      sel.value = r.daySummer || '';
      s.append(el('span', '', t("Summer time on the firm's clock")), sel);
      f.append(s);
    }
  }
  const base = el('label', 'propfield');
  const bs = el('select');
  bs.dataset.k = 'dailyOf';
  for (const [v, text] of [['dayStartBalance', 'the balance the day opened with'], ['initialBalance', 'the balance the challenge opened with']]) { const o = el('option', '', t(text)); o.value = v; bs.append(o); }
  bs.value = r.dailyLoss.of === 'initialBalance' ? 'initialBalance' : 'dayStartBalance';
  base.append(el('span', '', t('What the daily loss is measured from')), bs);
  const warn = el('p', 'propwarn');
  const sayWarn = () => {
    const d = Number(f.querySelector('[data-k="daily"]').value) || 0, m = Number(f.querySelector('[data-k="max"]').value) || 0;
    warn.textContent = d > 0 && m > 0 && d >= m ? t('The daily loss is bigger than the overall one, so on the first day the overall line is hit first and the daily one cannot end the run. It starts to bite only once the account is far enough ahead.') : '';
  };
  for (const k of ['daily', 'max']) f.querySelector(`[data-k="${k}"]`).addEventListener('input', sayWarn);
  sayWarn();
  const mode = el('label', 'propfield');
  const ms = el('select');
  ms.dataset.k = 'floatMode';
  for (const [v, text] of [['loss', 'how far under water the open trades are'], ['risk', 'what the stops would cost if they all hit']]) { const o = el('option', '', t(text)); o.value = v; ms.append(o); }
  ms.value = r.floating && r.floating.mode === 'risk' ? 'risk' : 'loss';
  mode.append(el('span', '', t('What the floating-risk rule counts')), ms);
  const trail = el('label', 'propcheck');
  const tb = el('input');
  tb.type = 'checkbox';
  tb.dataset.k = 'trailing';
  tb.checked = !!r.maxLoss.trailing;
  trail.append(tb, el('span', '', t('The overall line follows the highest the account has been')));
  f.append(base, warn, mode, trail);
  const foot = el('div', 'propfoot');
  const copy = button('Copy', () => copyRules(f));
  copy.title = t('Copy these rules as a line of text, to send to somebody');
  copy.id = 'propCopy';
  const paste = button('Paste', pasteRules);
  paste.id = 'propPaste';
  const use = button('Use these', () => {
    if (running()) { refuse(END_FIRST); return; }
    readForm(f);
    st.odds = null;
    st.tab = 'run';
    draw();
  }, 'primary');
  use.id = 'propUse';
  const named = button('Save with a name', () => saveNamed(f));
  named.id = 'propSave';
  foot.append(named, copy, paste, use);
  f.append(foot);
  box.append(f);
}

export function draw() {
  const box = $('#propBody');
  if (!box || !st.rules) return;
  box.textContent = '';
  const tabs = el('div', 'proptabs');
  for (const [k, label] of [['run', 'The challenge'], ['rules', 'Rules']]) {
    const b = el('button', 'chip small' + (st.tab === k ? ' on' : ''), t(label));
    b.type = 'button';
    b.dataset.tab = k;
    b.addEventListener('click', () => { st.tab = k; draw(); });
    tabs.append(b);
  }
  box.append(tabs);
  head(box);
  const a = acc();
  if (st.tab === 'run' && !st.watch && a && Math.round(a.balance) !== Math.round(st.size)) {
    // Starting sets a session with trades aside (begin keeps it and End gives it back), so the note
    // says so rather than that the trades go.
    const said = holdsTrades(a)
      ? 'This account holds {now}. Starting opens a fresh {want} one; your own session is set aside and comes back when the challenge ends.'
      : 'This account holds {now}. Starting opens a fresh {want} one.';
    box.append(el('p', 'propnote', tf(said, { now: ltr(money(a.balance)), want: ltr(money(st.size)) })));
  }
  if (st.tab === 'rules') { form(box); return; }
  box.append(rulesLine());
  if (!st.watch) {
    box.append(el('p', '', t('Trade the replay under these rules and see how far you get. Nothing here is sent anywhere, and nothing is a certificate.')));
    box.append(el('p', 'propsmall', t('It starts from where the replay is now, on a fresh account of the size chosen above. The rules are read every quote inside the bar, not just at its close, which is where people really lose these.')));
    dealing(box);
  } else live(box);
}

// The close buttons of the window end a finished challenge, as the panel's own close does.
function wireWindow() {
  const m = $('#prop');
  if (!m || m.dataset.propWired) return;
  m.dataset.propWired = '1';
  m.querySelector('[data-close]')?.addEventListener('click', () => {
    if (st.watch && !running()) stop().catch((err) => log.failed('prop', 'the challenge could not be ended', err));
  });
  if (!document.querySelector('link[data-propui]')) {
    const link = document.createElement('link');
    link.rel = 'stylesheet';
    link.href = 'propui.css';
    link.dataset.propui = '1';
    document.head.append(link);
  }
}
if (globalThis.document) wireWindow();

proprun.setCurrent({ running, present, givingBack, watcher, load, open, begin, stop, onBar, onClosed, save, restore, checkedWhen });
