// The trading account settings window (the practice account's money, leverage and costs, real
// quotes, the daily pause), the folder cards of the journal setup, indicators and MetaTrader export,
// and every language button of the page. The checks and sums load under node.
import { S, TICKS_ON, PAUSE_AT } from './state.js';
import { api } from './data.js';
import * as keep from './keep.js';
import { ACCOUNT_CURRENCIES, COIN_QUOTES } from './sim.js';
import { spreadFor, unitOf, moneyOf } from './money.js';
import { t, tf, plural } from './i18n.js';
import { escapeHtml, faNum, ltr } from './fmt.js';
import { toast, retranslate } from './dom.js';
import { registerShellTexts } from './shell_fa.js';
import * as account from './account.js';
import * as challengeui from './challenge_hooks.js';
import * as clock from './clock.js';
import * as ticket from './ticket.js';
import * as journalui from './journalui.js';
import * as update from './update.js';
import * as repaint from './repaint.js';
import { closeModals, quietly } from './windows.js';

registerShellTexts();

const doc = globalThis.document;

export const FIELDS = [
  ['stBalance', 'startBalance', 'balance', 'Starting balance'],
  ['stLeverage', 'leverage', 'leverage', 'Leverage'],
  ['stSpread', 'defaultSpreadPoints', 'spread', 'Spread (points)'],
  ['stStopOut', 'stopOutLevel', 'stopOut', 'Stop out at (%)'],
  ['stCommission', 'commissionPerLot', 'commission', 'Commission / lot'],
  ['stSwapLong', 'swapLong', 'swapLong', 'Swap long / lot'],
  ['stSwapShort', 'swapShort', 'swapShort', 'Swap short / lot'],
];

const EMPTY = 'Every figure here needs a number.';

// values: {id: text}; disabled: set of ids not checked. Answers {id, why} of the first refusal or null.
export function checkFields(values, { crypto = false, disabled = new Set() } = {}) {
  for (const [id] of FIELDS) {
    if (disabled.has(id)) continue;
    const raw = String(values[id] ?? '').trim();
    if (raw === '') return { id, why: EMPTY };
    const v = Number(raw.replace(/[\u06f0-\u06f9]/g, (d) => String(d.charCodeAt(0) - 0x6f0)));
    if (!Number.isFinite(v)) return { id, why: id.startsWith('stSwap') ? 'A swap has to be a number.' : EMPTY };
    if (id === 'stBalance' && !(v > 0)) return { id, why: 'A starting balance has to be more than nothing.' };
    if (id === 'stLeverage') {
      if (!(v >= 1)) return { id, why: 'Leverage is at least 1 to 1.' };
      if (crypto && v > 125) return { id, why: 'A coin market goes up to 125 to 1.' };
    }
    if (id === 'stSpread' && v < 0) return { id, why: 'A spread cannot be below zero — that would buy cheaper than it sells.' };
    if (id === 'stStopOut' && !(v >= 0 && v <= 100)) return { id, why: 'A stop-out is a percentage, so it sits between 0 and 100.' };
    if (id === 'stCommission' && v < 0) return { id, why: 'A commission cannot be below zero.' };
  }
  return null;
}

const isCrypto = (inst) => String(inst && inst.group || '').toLowerCase() === 'crypto';
const isPerp = (inst) => String(inst && inst.market || '').toLowerCase() === 'perp';

export function currencyChoices(inst, acc) {
  const quote = String(acc && acc.quote || inst && inst.quote || '').toUpperCase();
  const inDollars = acc ? acc.quotedInDollars : ['USD', 'USDT', 'USDC'].includes(quote);
  if (isCrypto(inst) && !isPerp(inst)) return !inDollars && quote ? [quote] : ['USD', 'USDT'];
  if (!inDollars && quote) return [quote, ...ACCOUNT_CURRENCIES.filter((c) => c !== quote)];
  return [...ACCOUNT_CURRENCIES];
}

export function currentCurrency(acc) {
  if (!acc) return 'USD';
  if (acc.keptInQuote) return String(acc.settleAsset || 'USD').toUpperCase();
  return String(acc.currency || 'USD').toUpperCase();
}

export function currencyWord(code, quote) {
  if (code === quote && !['USD', 'USDT', 'BTC', 'ETH'].includes(code)) return 'what this market is priced in';
  return { USD: 'dollars', USDT: 'a dollar, in tether', BTC: 'bitcoin', ETH: 'ether' }[code] || 'what this market is priced in';
}

export function currencyLine(code, quote) {
  if (code === quote && !['USD', 'USDT', 'BTC', 'ETH'].includes(code)) return tf('This market is priced in {unit}, so every figure is counted in {unit}.', { unit: code });
  if (code === 'USDT') return t('A tether is a dollar here: the same balance, the same margin, the same profit.');
  if (code === 'BTC' || code === 'ETH') return tf('Every figure is counted in {unit}. Profit made on another instrument is converted at that moment’s price, which needs {pair} downloaded.', { unit: code, pair: code + 'USD' });
  return t('The ordinary account: every figure in dollars.');
}

const isCoin = (c) => COIN_QUOTES.includes(c);

export function balanceOnSwitch(from, to, typed) {
  if (isCoin(from) === isCoin(to)) return typed;
  return isCoin(to) ? '1' : '10000';
}

export function applyLabel(n) {
  if (n === 0) return t('Apply and restart');
  if (n === 1) return t('Apply 1 change and restart');
  return tf('Apply {n} changes and restart', { n: faNum(n) });
}

export function pauseText(m) {
  if (m == null) return '';
  return String(Math.floor(m / 60)).padStart(2, '0') + ':' + String(m % 60).padStart(2, '0');
}

export function readPause(text) {
  const s = String(text ?? '').trim().replace(/[\u06f0-\u06f9]/g, (d) => String(d.charCodeAt(0) - 0x6f0));
  if (!s) return null;
  const m = /^(\d{1,2}):(\d{2})$/.exec(s);
  if (!m) return undefined;
  const h = Number(m[1]), mi = Number(m[2]);
  if (h > 23 || mi > 59) return undefined;
  return h * 60 + mi;
}

// ---- the window ----

let chosen = '';

function field(id) { return doc.getElementById(id); }

function values() {
  const out = {};
  for (const [id] of FIELDS) out[id] = field(id) ? field(id).value : '';
  return out;
}

function disabledSet() {
  const s = new Set();
  for (const [id] of FIELDS) if (field(id) && field(id).disabled) s.add(id);
  return s;
}

export function changedHere() {
  const acc = S.acc;
  if (!acc) return 0;
  let n = 0;
  for (const [id, key] of FIELDS) {
    const el = field(id);
    if (!el || el.disabled || el.value.trim() === '') continue;
    if (Number(el.value) !== Number(acc[key])) n++;
  }
  if (chosen && chosen !== currentCurrency(acc)) n++;
  return n;
}

function unitNow() { return chosen || unitOf(S.acc, S.inst) || 'USD'; }

function markFields() {
  const bad = checkFields(values(), { crypto: isCrypto(S.inst), disabled: disabledSet() });
  for (const [id] of FIELDS) field(id)?.classList.toggle('bad', !!bad && bad.id === id);
  return bad;
}

export function billAndButton() {
  const box = doc?.getElementById('settingsBody');
  if (!box || !box.querySelector('#stApply')) return;
  const acc = S.acc, inst = S.inst;
  const bad = acc ? markFields() : null;
  const apply = box.querySelector('#stApply');
  const why = box.querySelector('#stWhy');
  const n = changedHere();
  apply.textContent = applyLabel(n);
  apply.disabled = !acc || !!bad;
  if (bad) { why.textContent = t(bad.why); why.classList.add('bad'); }
  else {
    why.classList.remove('bad');
    const held = acc ? acc.open.length + acc.pending.length : 0;
    why.textContent = !n ? t('Nothing here has been changed yet.')
      : held === 1 ? t('Applying restarts the account at the date you are on: the open trade is closed and the balance goes back to what you start with.')
        : held ? tf('Applying restarts the account at the date you are on: {n} open trades are closed and the balance goes back to what you start with.', { n: faNum(held) })
        : t('Applying restarts the account at the date you are on, and the balance goes back to what you start with.');
  }
  const card = box.querySelector('#stCard');
  if (!card || !acc || !inst) return;
  const v = (id) => Number(field(id)?.value);
  const unit = unitNow();
  const pv = acc.pointValue;
  const crypto = isCrypto(inst);
  let lot = '—', lotWhy = t('a share of the order, not a fee per lot');
  if (!crypto && !acc.isSpot && pv > 0) {
    const s = v('stSpread') || 0, c = v('stCommission') || 0;
    lot = moneyOf(s * pv + c, acc) + ' ' + unit;
    lotWhy = c ? tf('spread {s} + commission {c}', { s: moneyOf(s * pv, acc), c: moneyOf(c, acc) }) : plural(s, 'the spread, {n} point', 'the spread, {n} points', { n: faNum(s) });
  }
  let margin = '—', room = '';
  if (!acc.isSpot && pv > 0 && !bad && acc.bid > 0) {
    const per = acc.marginFor(1, acc.bid) * acc.leverage / Math.max(1, v('stLeverage'));
    if (per > 0) {
      margin = moneyOf(per, acc) + ' ' + unit;
      const lots = Math.floor(v('stBalance') / per);
      if (lots > 0 && v('stBalance') > 0) room = tf('room for about {lots} lots', { lots: faNum(lots) });
    }
  }
  card.innerHTML = `<b>${escapeHtml(t('The account you practise against'))}</b>`
    + `<div><span>${escapeHtml(t('Balance'))}</span><strong data-raw>${escapeHtml(moneyOf(acc.balance, acc) + ' ' + unitOf(acc, inst))}</strong><small>${escapeHtml(room)}</small></div>`
    + `<div><span>${escapeHtml(t('One lot, in and out'))}</span><strong data-raw>${escapeHtml(lot)}</strong><small>${escapeHtml(lotWhy)}</small></div>`
    + `<div><span>${escapeHtml(t('Margin per lot'))}</span><strong data-raw>${escapeHtml(margin)}</strong><small>${escapeHtml(tf('{symbol} · {n} to 1 · Stop out at {pc}%', { symbol: inst.symbol, n: faNum(acc.leverage), pc: faNum(v('stStopOut')) }))}</small></div>`;
}

function ccyRow(box) {
  const acc = S.acc, inst = S.inst;
  const row = box.querySelector('#stCcy');
  const line = box.querySelector('#stCcyLine');
  if (!row || !acc) return;
  const quote = String(acc.quote || inst.quote || '').toUpperCase();
  const list = currencyChoices(inst, acc);
  row.innerHTML = list.map((c) => `<button class="${c === chosen ? 'on' : ''}" data-ccy="${c}"><b data-raw>${c}</b><small>${escapeHtml(t(currencyWord(c, quote)))}</small></button>`).join('');
  line.textContent = currencyLine(chosen, quote);
  for (const u of box.querySelectorAll('.st-money')) u.textContent = chosen;
  const bal = field('stBalance');
  if (bal) bal.step = isCoin(chosen) ? '0.1' : '100';
}

function pick(code) {
  const box = doc.getElementById('settingsBody');
  const was = chosen;
  chosen = code;
  const bal = field('stBalance');
  if (bal) bal.value = balanceOnSwitch(was, code, bal.value);
  ccyRow(box);
  billAndButton();
}

// A market whose minutes have no real quotes to be walked through: the switch cannot be turned on
// for it, and shows what it gets (the choice stays kept for the markets that have them).
const noTickSource = (inst) => !!inst && !inst.ticks_from && !inst.tick_year;

function tickLine() {
  const inst = S.inst;
  if (!inst) return t('Off, the minute is walked as four prices and the pessimistic order is assumed. On, the actual quotes are fetched an hour at a time and kept.');
  const y = inst.ticks_from ? new Date(inst.ticks_from * 1000).getUTCFullYear() : inst.tick_year;
  if (y) return tf('{symbol} has real quotes from {year} onwards. Before that, and wherever an hour has none, the minute is walked as four prices and the corner of the clock says which you got.', { symbol: inst.symbol, year: faNum(y) });
  return tf('{symbol} has no tick source, so its minutes are always walked as four prices — open, the extreme a rising bar is assumed to have reached first, the other, then the close.', { symbol: inst.symbol });
}

function build() {
  const box = doc.getElementById('settingsBody');
  const acc = S.acc, inst = S.inst;
  const crypto = isCrypto(inst);
  const f = (id, label, unit, step, cls = '') => `<label class="st-field"><span>${escapeHtml(t(label))}</span><span class="st-in"><input type="number" id="${id}" step="${step}"><span class="st-unit ${cls}" data-raw>${escapeHtml(unit)}</span></span></label>`;
  const unit = acc ? currentCurrency(acc) : 'USD';
  box.innerHTML = (acc && inst ? '' : `<div class="st-notice">${escapeHtml(t('These belong to a trading account, and there is not one yet. Choose an instrument and download its history first — then the balance, leverage and costs below are the ones you practise against.'))}</div>`)
    + `<div class="st-sect">${escapeHtml(t('Balance is counted in'))}</div><div class="st-ccy" id="stCcy"></div><p class="st-ccyline" id="stCcyLine"></p>`
    + `<div class="st-grid">${f('stBalance', 'Starting balance', unit, '100', 'st-money')}${f('stLeverage', 'Leverage', ': 1', '1')}${f('stSpread', 'Spread (points)', t('points'), '1')}${f('stStopOut', 'Stop out at (%)', '%', '5')}`
    + `${f('stCommission', 'Commission / lot', unit, '0.5', 'st-money')}${f('stSwapLong', 'Swap long / lot', unit, '0.1', 'st-money')}${f('stSwapShort', 'Swap short / lot', unit, '0.1', 'st-money')}</div>`
    + `<p class="st-spreadnote">${escapeHtml(inst && inst.has_spread ? t('This instrument records the real spread of each bar. The value above is used only for the bars where it was not recorded.') : t('This instrument has no recorded bid/ask, so every fill uses the spread above.'))}</p>`
    + '<div class="st-card" id="stCard"></div>'
    + `<p class="st-hedge">${escapeHtml(t('A buy and a sell held together on one market each pay their full margin. Some brokers charge less for the hedged part, so a stop-out here can come sooner than there.'))}</p>`
    + `<div class="st-sect">${escapeHtml(t('The replay'))}</div>`
    + `<label class="st-row cs-switch"><input type="checkbox" id="stTicks"><span>${escapeHtml(t('Walk each minute through its real quotes'))}</span></label><p class="st-tickline">${escapeHtml(tickLine())}</p>`
    + `<label class="st-row"><span>${escapeHtml(t('Pause the replay every day at (UTC)'))}</span><input type="text" id="stPause" data-time placeholder="hh:mm" style="width:90px"></label>`
    + update.versionRow()
    + `<div class="st-sect">${escapeHtml(t('Language'))}</div><div class="st-lang"><button class="chip" data-setlang="en" data-raw>English</button><button class="chip fa-face" data-setlang="fa" data-raw>فارسی</button></div>`
    + `<div class="st-foot"><button class="chip" id="stDefaults">${escapeHtml(t('Reset to defaults'))}</button><span class="st-why" id="stWhy"></span><button class="primary" id="stApply"></button></div>`;
  const ticks = box.querySelector('#stTicks');
  ticks.checked = S.useTicks && !noTickSource(inst);
  ticks.disabled = noTickSource(inst);
  ticks.addEventListener('change', async () => {
    S.useTicks = ticks.checked;
    keep.set(TICKS_ON, ticks.checked ? '1' : '0');
    // A failure here is asked again by the next hour.
    if (ticks.checked) { try { await clock.primeTicks(true); } catch (err) { quietly('settings', 'the real quotes of the hour ahead did not arrive')(err); } }
    toast(t(ticks.checked ? 'Fetching the real quotes for the hour ahead' : 'Back to four prices a minute'));
  });
  const pause = box.querySelector('#stPause');
  pause.value = pauseText(S.pauseAt);
  pause.addEventListener('change', () => {
    const m = readPause(pause.value);
    if (m === undefined) { pause.value = pauseText(S.pauseAt); return; }
    S.pauseAt = m;
    S.pausedOn = null;
    if (m == null) keep.remove(PAUSE_AT); else keep.set(PAUSE_AT, String(m));
    toast(m == null ? t('The replay will not stop itself') : tf('The replay will stop at {time} UTC each day', { time: ltr(pauseText(m)) }));
  });
  wireLanguage(box);
  update.wireVersionRow(box);
  if (!acc || !inst) {
    for (const [id] of FIELDS) { const el = field(id); if (el) el.disabled = true; }
    box.querySelector('#stApply').disabled = true;
    box.querySelector('#stDefaults').disabled = true;
    box.querySelector('#stApply').textContent = applyLabel(0);
    return;
  }
  for (const [id, key] of FIELDS) field(id).value = String(acc[key] ?? '');
  if (crypto) field('stCommission').disabled = true;
  chosen = currentCurrency(acc);
  ccyRow(box);
  box.querySelector('#stCcy').addEventListener('click', (e) => { const b = e.target.closest('[data-ccy]'); if (b) pick(b.dataset.ccy); });
  for (const [id] of FIELDS) field(id).addEventListener('input', billAndButton);
  box.querySelector('#stDefaults').addEventListener('click', () => resetDefaults());
  box.querySelector('#stApply').addEventListener('click', () => applySettings());
  billAndButton();
}

function resetDefaults() {
  const acc = S.acc, inst = S.inst;
  if (!acc || !inst) return;
  const quote = String(acc.quote || '').toUpperCase();
  pick(acc.quotedInDollars || !quote ? 'USD' : quote);
  const fresh = acc.countsInCoin || isCoin(chosen);
  field('stBalance').value = fresh ? '1' : '10000';
  field('stLeverage').value = isCrypto(inst) ? '10' : '100';
  field('stSpread').value = String(inst.has_spread ? 0 : spreadFor(inst));
  field('stStopOut').value = '20';
  if (!field('stCommission').disabled) field('stCommission').value = '0';
  field('stSwapLong').value = '0';
  field('stSwapShort').value = '0';
  billAndButton();
}

async function applySettings() {
  const acc = S.acc;
  if (!acc) return;
  const bad = markFields();
  if (bad) { toast(t(bad.why), 0, 'refuse'); billAndButton(); return; }
  if (clock.challengePresent && clock.challengePresent()) { toast(t('A challenge is open. Close it first, then change the account’s settings.'), 0, 'refuse'); return; }
  if (challengeui.sessionNotBack()) return;
  if (doc.getElementById('btnLive')?.classList.contains('on')) { toast(t('This is Live. Leave Live to change the account’s settings.'), 0, 'refuse'); return; }
  const before = {};
  for (const [, key] of FIELDS) before[key] = acc[key];
  const beforeCcy = acc.currency;
  const held = acc.open.length + acc.pending.length;
  const v = (id) => Number(field(id).value);
  const o = { currency: chosen || currentCurrency(acc) || 'USD' };
  for (const [id, , opt] of FIELDS) if (!field(id).disabled) o[opt] = v(id);
  acc.configure(o);
  // The crypto ticket names the settle currency and reads the leverage when it is built.
  ticket.buildTicket();
  closeModals();
  clock.pause();
  let ok = true;
  try { await clock.seek(S.now, { quiet: true }); } catch (err) { ok = false; quietly('settings', 'the chart could not move back to its moment')(err); }
  if (held && S.acc === acc && (!ok || acc.open.length || acc.pending.length)) {
    const back = { currency: beforeCcy };
    for (const [, key, opt] of FIELDS) back[opt] = before[key];
    acc.configure(back);
    ticket.buildTicket();
    toast(t('The chart could not move to that moment, so the account was not restarted. Its settings are as they were.'), 0, 'refuse');
    return;
  }
  repaint.panel();
  toast(t('Account restarted with the new settings'));
}

export function openSettings() {
  const m = doc?.getElementById('settings');
  if (!m) return;
  build();
  for (const x of doc.querySelectorAll('.modal')) if (x !== m) x.classList.add('hidden');
  m.classList.remove('hidden');
  retranslate(m);
}

// ---- language buttons ----

function wireLanguage(root) {
  for (const b of (root || doc).querySelectorAll('[data-setlang]')) {
    if (b.dataset.wired) continue;
    b.dataset.wired = '1';
    b.addEventListener('click', async () => {
      // The reload asks again when the server did not keep the language.
      try { await api.setLanguage(b.dataset.setlang === 'fa' ? 'fa' : 'en'); } catch (err) { quietly('settings', 'the server did not keep the language')(err); }
      update.safeReload();
    });
  }
}

// ---- folder cards ----

const FOLDERS = {
  shots: ['Pictures of every entry and exit', 'Every time you open or close a trade, a picture of the chart is kept here.', 'The pictures you have already taken stay where they are. From now on they are saved in the new folder.'],
  export: ['The two files MetaTrader needs', 'The history and the import script are written here, ready to drag into MetaTrader.', 'What was exported before stays where it is. The next export goes to the new folder.'],
  indicators: ['Indicators you wrote yourself', 'A .js file dropped in here appears in the lists with a star beside it. EXAMPLE.js in it is a working one to copy.', 'Nothing is deleted from the old folder.'],
};

export function folderState(row) {
  if (!row.there && row.moved) return 'cannot be found';
  if (!row.there) return 'made when first used';
  return row.moved ? 'you moved it' : 'where it started';
}

async function phrase(err) { return account.serverPhrase(err); }

export async function drawFolders(root) {
  const slots = [...(root || doc).querySelectorAll('[data-folder]')];
  if (!slots.length) return;
  let answer;
  try { answer = await api.folders(); } catch (err) {
    quietly('settings', 'the folders did not arrive')(err);
    for (const s of slots) s.textContent = '';
    return;
  }
  const rows = Array.isArray(answer && answer.folders) ? answer.folders : [];
  const canpick = !(answer && answer.canpick === false);
  for (const slot of slots) {
    const id = slot.dataset.folder;
    const row = rows.find((r) => r && r.id === id);
    const words = FOLDERS[id];
    if (!row || !words) { slot.textContent = ''; continue; }
    const st = folderState(row);
    slot.innerHTML = `<div class="fc${st === 'cannot be found' ? ' gone' : ''}"><b>${escapeHtml(t(words[0]))}</b><p>${escapeHtml(t(words[1]))}</p>`
      + `<div class="fc-state">${escapeHtml(t(st))}</div><code class="fc-path" data-raw>${escapeHtml(String(row.dir || row.path || ''))}</code>`
      + (st === 'cannot be found' ? `<p class="fc-warn">${escapeHtml(t('That folder is not there any more. Choose another one, or put it back to where it started.'))}</p>` : '')
      + (id === 'indicators' ? `<label class="cs-switch"><input type="checkbox" class="fc-bring"><span>${escapeHtml(t('Bring what I have already written across'))}</span></label>` : '')
      + `<div class="fc-btns"><button class="chip small" data-fc="pick">${escapeHtml(t('Choose another folder'))}</button><button class="chip small" data-fc="open">${escapeHtml(t('Open it'))}</button>`
      + (row.moved ? `<button class="chip small" data-fc="back">${escapeHtml(t('Put it back where it started'))}</button>` : '') + '</div>'
      + (row.moved ? `<p class="fc-after">${escapeHtml(t(words[2]))}</p>` : '') + '<p class="fc-msg hidden"></p></div>';
    const msg = slot.querySelector('.fc-msg');
    const say = (text, bad) => { msg.textContent = text; msg.classList.remove('hidden'); msg.classList.toggle('bad', !!bad); };
    const bring = () => !!slot.querySelector('.fc-bring')?.checked;
    slot.querySelector('[data-fc="pick"]').addEventListener('click', async (e) => {
      if (!canpick) { say(t('This computer cannot open the folder picker.'), true); return; }
      const b = e.currentTarget;
      b.disabled = true;
      try {
        const r = await api.pickFolder(id, t('Where should this go?'), t('Keep it here'), bring());
        await drawFolders(root);
        if (r && (r.dir || r.picked)) toast(t('Saved. This is where it goes now.'));
      } catch (err) { say(await phrase(err), true); b.disabled = false; }
    });
    slot.querySelector('[data-fc="open"]').addEventListener('click', async () => {
      try { await api.openFolder(id); } catch (err) { say((await phrase(err)) || t('Windows would not open it.'), true); }
    });
    slot.querySelector('[data-fc="back"]')?.addEventListener('click', async () => {
      try { await api.setFolder(id, '', bring()); await drawFolders(root); toast(t('Put back to where it started.')); } catch (err) { say(await phrase(err), true); }
    });
    retranslate(slot);
  }
}

function wire() {
  if (!doc || doc.__cvSettingsUi) return;
  doc.__cvSettingsUi = true;
  doc.getElementById('btnSettings')?.addEventListener('click', () => openSettings());
  wireLanguage(doc);
  doc.addEventListener('click', (e) => {
    const b = e.target.closest && e.target.closest('[data-journal-setup]');
    if (!b) return;
    closeModals();
    journalui.journalSetup(true);
  });
  if (globalThis.window && window.APP) window.APP.drawFolders = drawFolders;
}

if (doc) {
  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', wire);
  else queueMicrotask(wire);
}
