// The page module: wires the shell's controls, runs the start-up in its fixed order, and owns the
// open market (the market operations arrive in full with the replay issue; the boot's part is here).
import { S, chart, ctxChart, drawings } from './state.js';
import { api, recordWith } from './data.js';
import * as log from './log.js';
import * as crash from './crash.js';
import { t, tf, setLanguage, language, apply } from './i18n.js';
import { $, $$, toast, holdPrompts, promptInTurn, retranslate } from './dom.js';
import * as keep from './keep.js';
import * as tz from './tz.js';
import { setWeekStart } from './replay.js';
import * as numfield from './numfield.js';
import * as selectlist from './selectlist.js';
import * as segselect from './segselect.js';
import * as datefield from './datefield.js';
import * as tips from './tips.js';
import * as titlebar from './titlebar.js';
import * as topfit from './topfit.js';
import * as clock from './clock.js';
import * as chartsettings from './chartsettings.js';
import * as toolbar from './toolbar.js';
import * as prefs from './prefs.js';
import * as account from './account.js';
import * as update from './update.js';
import * as news from './news.js';
import * as live from './live.js';
import * as indicatorui from './indicatorui.js';
import * as shell from './shell.js';
import * as history from './history.js';
import * as sessions from './sessions.js';
import * as ticketui from './ticketui.js';
import * as trading from './trading.js';
import { faNum } from './fmt.js';
import * as alerts from './alerts.js';
import * as challengeui from './challengeui.js';
import * as support from './support.js';
import * as market from './market.js';
import * as keptdrawings from './keptdrawings.js';
import { moneyOf, lostOf, unitOf, priceOf, storedOf, spreadFor } from './money.js';
import './jump.js';
import './numtyping.js';
import './keys.js';
import './chartmenu.js';
import './settingsui.js';
import * as context from './context.js';
import * as clockcard from './clockcard.js';
import * as drawui from './drawui.js';

const doc = document;
const root = doc.documentElement;
const STORAGE_ERRORS = new Set(['SecurityError', 'QuotaExceededError']);
const RELOAD_MARK = 'prefs.adopted.reload';
const LAST_MARKET = 'chart.market.v1';
const SOLO_CLOSE = new Set(['shotShow', 'cardMake', 'reviewCard']);
const OPENERS = { journal: '#btnJournal', analysis: '#btnAnalysis', lab: '#btnLab', prop: '#btnProp' };

// ---- windows ----

export function closeModals() {
  for (const m of $$('.modal')) m.classList.add('hidden');
}

export function hideEmpty() { $('#noData')?.classList.add('hidden'); }

function showEmpty(hint, { unreachable = false } = {}) {
  const box = $('#noData');
  if (!box) return;
  chart.waiting = false;
  chart.draw();
  retranslate(box);
  box.querySelector('.nd-title').textContent = t(unreachable ? 'Your history cannot be reached' : 'No history for this instrument yet');
  box.querySelector('.nd-hint').textContent = hint;
  $('#btnDownloadHere')?.classList.toggle('hidden', unreachable);
  box.classList.remove('hidden');
}

function showUnreachable() {
  showEmpty(t('Your history is on a drive this computer cannot see right now. Plug it in, then close the program and open it again.'), { unreachable: true });
}

function winbar() {
  let bar = $('#winbar');
  if (!bar) {
    bar = doc.createElement('div');
    bar.id = 'winbar';
    doc.body.appendChild(bar);
  }
  return bar;
}

function minimise(modal) {
  const opener = OPENERS[modal.id] ? $(OPENERS[modal.id]) : null;
  const name = modal.querySelector('.sheet header b')?.textContent?.trim()
    || opener?.textContent?.trim() || opener?.getAttribute('data-tip') || opener?.getAttribute('title') || t('Window');
  modal.classList.add('hidden');
  const bar = winbar();
  if (bar.querySelector(`[data-win="${modal.id}"]`)) return;
  const chip = doc.createElement('button');
  chip.className = 'winchip';
  chip.dataset.win = modal.id;
  chip.title = tf('Restore {name}', { name });
  chip.innerHTML = '<i class="dot"></i><span></span><span aria-hidden="true">▴</span>';
  chip.querySelector('span').textContent = name;
  chip.addEventListener('click', () => {
    chip.remove();
    if (!bar.children.length) bar.remove();
    if (opener) opener.click(); else modal.classList.remove('hidden');
  });
  bar.appendChild(chip);
}

function wireWindowButtons() {
  for (const b of $$('.modal .wmax')) {
    b.addEventListener('click', () => {
      const sheet = b.closest('.sheet');
      const on = sheet.classList.toggle('maxed');
      b.textContent = on ? '⤡' : '⤢';
      b.title = t(on ? 'Restore size' : 'Maximize');
    });
  }
  for (const b of $$('.modal .wmin')) b.addEventListener('click', () => minimise(b.closest('.modal')));
}

function stopShotShow() {
  import('./journalui.js').then((m) => m.shotStop && m.shotStop()).catch(() => {});
}

function wireControls() {
  $('#symbolBtn')?.addEventListener('click', () => history.openPicker());
  $('#pickSearch')?.addEventListener('input', (e) => history.buildPicker(e.target.value));
  for (const el of $$('[data-close]')) {
    const modal = el.closest('.modal');
    if (modal && modal.id === 'support') continue;
    el.addEventListener('click', () => {
      if (modal && SOLO_CLOSE.has(modal.id)) {
        if (modal.id === 'shotShow') stopShotShow();
        modal.classList.add('hidden');
        return;
      }
      closeModals();
    });
  }
  for (const modal of $$('.modal')) {
    if (modal.id === 'support') continue;
    modal.addEventListener('click', (e) => {
      if (e.target !== modal) return;
      if (SOLO_CLOSE.has(modal.id)) {
        if (modal.id === 'shotShow') stopShotShow();
        modal.classList.add('hidden');
      } else closeModals();
    });
  }
  $('#btnPlay')?.addEventListener('click', () => clock.togglePlay());
  $('#btnStep')?.addEventListener('click', async () => { clock.pause(); await clock.stepCandle(); trading.render(); });
  $('#btnBack')?.addEventListener('click', () => clock.stepBack());
  $('#btnLive')?.addEventListener('click', () => live.toggleLive());
  $('#liveBadge')?.addEventListener('click', () => live.badgeClick());
  $('#practiceCta')?.addEventListener('click', () => live.leaveLive());
  $('#similarCta')?.addEventListener('click', () => {
    import('./similar.js').then((m) => m.openSimilar && m.openSimilar()).catch(() => {});
  });
  $('#btnBuy')?.addEventListener('click', () => ticketui.trade(1));
  $('#btnSell')?.addEventListener('click', () => ticketui.trade(-1));
  $('#btnCloseAll')?.addEventListener('click', () => trading.closeAll(() => true));
  $('#btnCloseWin')?.addEventListener('click', () => trading.closeAll((p, profit) => profit > 0));
  $('#btnCloseLose')?.addEventListener('click', () => trading.closeAll((p, profit) => profit < 0));
  $('#btnDownloadHere')?.addEventListener('click', () => { if (S.inst) history.askDownload(S.inst.symbol); else history.openPicker(); });
  support.wireSupport();
  // The account module records that the welcome was dismissed; its close button is wired there.
  account.wireWelcomeClose();
}

// ---- the open market (the boot's share; the full carry-over rules come with the replay issue) ----

export function defaultSpread(inst) { return spreadFor(inst); }
export function money(v) { return moneyOf(v, S.acc); }
export function lost(v) { return lostOf(v, S.acc); }
export function accountUnit() { return unitOf(S.acc, S.inst); }
export function price(stored) { return priceOf(stored, S.inst); }
export function toStored(p) { return storedOf(p, S.inst); }

const keeper = keptdrawings.makeKeeper({
  store: { get: (k) => keep.get(k), set: (k, v) => keep.set(k, v) },
  server: {
    read: () => api.doc('drawings').then((a) => (a && typeof a === 'object' && 'value' in a ? a.value : a)),
    write: (value) => api.setDoc('drawings', value),
  },
  onRelaid: () => { if (S.inst && keeper.hasBase(S.inst.symbol)) keepOpenMarket(); },
});
export function keptDrawingsFor(symbol) { return keeper.keptFor(symbol); }
export function hasKeptDrawings(symbol) { return keeper.hasKept(symbol); }
export function keepDrawingsFor(symbol, items) { return keeper.keepFor(symbol, items); }
export function keepOpenMarket() {
  if (!S.inst || S.drawingsFromRun || S.drawingsPending) return;
  const mine = drawings.serialise();
  const kept = keeper.keepFor(S.inst.symbol, mine);
  if (!keptdrawings.same(kept, mine) && !drawings.pending && !chart._drag) {
    drawings.restore(kept, { keep: true });
    chart.draw();
  }
}
export async function sendDrawingsNow() { keepOpenMarket(); return keeper.sendNow(); }
export async function pullDrawings() { return keeper.pull(); }
if (globalThis.addEventListener) {
  globalThis.addEventListener('storage', (e) => { if (e.key === keptdrawings.KEY && S.inst && keeper.hasBase(S.inst.symbol)) keepOpenMarket(); });
}

export async function selectSymbol(symbol, { quiet } = {}) {
  const inst = (S.instruments || []).find((r) => r.symbol === symbol);
  if (!inst) return;
  const oldInst = S.inst, oldAcc = S.acc;
  if (!quiet && oldAcc && oldInst && (oldAcc.open.length || oldAcc.pending.length)) {
    const n = oldAcc.open.length + oldAcc.pending.length;
    const ok = await askChangeMarket(n, oldInst.symbol, symbol);
    if (!ok) return;
  }
  clock.pause();
  live.stopLive();
  clock.newMarket();
  S.crossDay = null; S.coinDay = null;
  const serialised = drawings.serialise();
  const leaving = !!S.inst && S.inst.symbol !== symbol;
  const again = !!S.inst && S.inst.symbol === symbol;
  if (leaving && !S.drawingsFromRun && !S.drawingsPending) keepDrawingsFor(S.inst.symbol, serialised);
  drawings.clear();
  const shown = again && !S.drawingsPending ? serialised : keptDrawingsFor(symbol);
  S.drawingsPending = false;
  if (leaving) S.drawingsFromRun = false;
  if (shown.length) drawings.restore(shown);
  S.inst = inst;
  keep.set(LAST_MARKET, symbol);
  setWeekStart(!!inst.direct);
  tz.applyCut(inst);
  chart.digits = ctxChart.digits = inst.digits ?? 5;
  chart.point = ctxChart.point = inst.point ?? 0.00001;
  const made = market.accountFor(inst, oldAcc, oldInst);
  S.acc = made.acc;
  const tkPrice = $('#tkPrice');
  if (tkPrice) tkPrice.step = String(inst.point ?? 0.00001);
  ticketui.dressTicket();
  loadFunding(inst, made.acc);
  const name = $('#symbolName');
  if (name) { name.textContent = symbol; name.setAttribute('data-raw', ''); }
  const head = $('#chartHead');
  if (head) { head.querySelector('.headsym').textContent = symbol; head.querySelector('.headname').textContent = inst.name || ''; }
  clock.forgetMarket();
  trading.render();
  closeModals();
  if (!quiet && !made.carried && made.acc.keptInQuote && !made.acc.countsInCoin) {
    toast(tf('This account is kept in {ccy} and starts with {n} {ccy}. Change the balance in the account settings.', { ccy: made.acc.settleAsset, n: String(made.acc.startBalance).replace(/\B(?=(\d{3})+(?!\d))/g, ',') }), 9000);
  }
  if (!(inst.bars > 0)) {
    if (S.historyUnplugged) showUnreachable();
    else showEmpty(inst.offered ? tf('{name} has not been downloaded yet.', { name: inst.name || symbol }) : tf('{name} is not available yet. It will appear here once it has been added.', { name: inst.name || symbol }));
    return;
  }
  hideEmpty();
  const at = Math.round(inst.first + (inst.last - inst.first) * 0.66);
  try {
    await clock.seek(at);
  } catch (err) {
    if (err && err.refused) showEmpty(account.serverPhrase(err));
    else throw err;
  } finally {
    chart.waiting = false;
    live.drawLive();
  }
}

async function askChangeMarket(n, from, to) {
  const said = { title: t('Change the market?'), body: n === 1 ? tf('The open trade or order on {sym} is dropped when the market changes. It is not kept anywhere.', { sym: from }) : tf('{n} open trades and orders on {sym} are dropped when the market changes. They are not kept anywhere.', { n: faNum(n), sym: from }),
    ok: S.blind ? t('Drop them and change the market') : tf('Drop them and open {sym}', { sym: to }), cancel: tf('Stay on {sym}', { sym: from }), danger: true };
  try {
    const ask = await import('./ask.js');
    return (await ask.confirm(said)) === true;
  } catch { /* fall back to the browser's question */ }
  return globalThis.confirm ? globalThis.confirm(said.title + '\n' + said.body) : true;
}

function loadFunding(inst, acc) {
  acc.setFunding([]);
  S.fundingKnown = false;
  if (String(inst.market || '').toLowerCase() !== 'perp') return;
  api.funding(inst.symbol).then((answer) => {
    if (S.acc !== acc || !S.inst || S.inst.symbol !== inst.symbol) return;
    const list = Array.isArray(answer) ? answer : Array.isArray(answer && answer.stamps) ? answer.stamps : Array.isArray(answer && answer.funding) ? answer.funding : [];
    S.fundingKnown = acc.setFunding(list) > 0;
    trading.render();
  }).catch(() => { S.fundingKnown = false; });
}

// The chart's hooks: hover read-out, more history on pan and zoom, and dragged lines.
function wireChartHooks() {
  drawui.wire(chart, drawings);
  chart.onHover = (bar) => {
    S.lastHover = bar || null;
    trading.fillDataWindow(bar || null);
    const hud = $('#hud');
    if (!hud) return;
    if (!bar || !S.inst) { hud.textContent = ''; return; }
    const head = S.blind ? '' : tz.clockDate(bar.t) + ' ' + tz.clockTime(bar.t) + '\n';
    const p = (v) => price(v);
    hud.innerHTML = '';
    hud.appendChild(doc.createTextNode(head));
    for (const [k, v] of [['O', bar.o], ['H', bar.h], ['L', bar.l], ['C', bar.c]]) {
      hud.appendChild(doc.createTextNode(k + ' '));
      const b = doc.createElement('b');
      b.textContent = p(v);
      hud.appendChild(b);
      hud.appendChild(doc.createTextNode(' '));
    }
    hud.appendChild(doc.createTextNode('(' + p(bar.c - bar.o) + ')'));
  };
  const more = () => { chart.draw(); clock.stretchHistory(); };
  chart.onPan = more;
  chart.onZoom = more;
  chart.onLineMoved = (item, what, value) => lineMoved(item, what, value);
  chart.onDrawingChange = () => { toolbar.showTool(); keepOpenMarket(); };
}

export function lineMoved(item, what, value) {
  const acc = S.acc;
  if (!acc || !S.inst) return;
  const at = Math.round(Number(value));
  const cx = String(S.inst.group || '').toLowerCase() === 'crypto';
  if (what === 'planSL' || what === 'planTP' || what === 'planEntry') {
    if (cx) {
      if (what === 'planEntry') { const f = $('#cxPrice'); if (f) f.value = price(at); }
      else {
        const ref = ticketRef();
        if (!(ref > 0)) return;
        if (!S.cxExit) { S.cxExit = true; const sw = $('#cxExitOn'); if (sw) sw.checked = true; }
        const f = $(what === 'planSL' ? '#cxSL' : '#cxTP');
        if (f) {
          if (S.cxExitUnit === 'price') f.value = price(at);
          else {
            let pct = (Math.abs(at - ref) / ref) * 100;
            if (S.cxExitUnit === 'roi') pct *= Math.max(1, acc.leverage);
            f.value = pct.toFixed(2);
          }
        }
      }
      import('./ticket.js').then((m) => m.cxChanged());
      return;
    }
    if (what === 'planEntry') {
      const f = $('#tkPrice');
      if (f) f.value = price(at);
      S.priceTyped = true;
      ticketui.ticketChanged();
    } else ticketui.planMoved(what === 'planSL' ? 'sl' : 'tp', at);
    return;
  }
  if (what === 'price') {
    const r = acc.moveOrder(item, at);
    if (r && r.error) toast(t(r.error), 0, 'refuse');
    trading.render();
    return;
  }
  if (what === 'sl' || what === 'tp') {
    if (!acc.open.includes(item)) return;
    const no = market.levelRefused(item, what, at, acc.bid, acc.ask);
    if (no) toast(t(no), 0, 'refuse');
    else {
      const r = acc.modify(item, what === 'sl' ? { sl: at } : { tp: at });
      if (r && r.error) toast(t(r.error), 0, 'refuse');
    }
    trading.render();
  }
}

function ticketRef() {
  const acc = S.acc;
  if (!acc) return 0;
  if (S.orderKind !== 'market') { const v = Number($('#cxPrice')?.value); if (v > 0) return Math.round(v / S.inst.point); }
  return S.planSide > 0 ? acc.ask : acc.bid;
}

function openingMarket() {
  const withBars = S.instruments.filter((r) => r.bars > 0);
  const last = keep.get(LAST_MARKET);
  return withBars.find((r) => r.symbol === last) || withBars.find((r) => r.symbol === 'EURUSD') || withBars[0];
}

export function adoptInstruments(answer) {
  S.instruments = Array.isArray(answer && answer.instruments) ? answer.instruments : [];
  shell.sync();
}

// ---- the boot ----

async function readConfig(waits) {
  for (let i = 0; i <= waits.length; i++) {
    if (i > 0) await new Promise((r) => setTimeout(r, waits[i - 1]));
    try { return await api.config(); } catch { /* try again */ }
  }
  return null;
}

function systemPrefersPersian() {
  const langs = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language || ''];
  for (const l of langs) {
    const s = String(l).toLowerCase();
    if (s === 'fa' || s.startsWith('fa-')) return true;
    if (s === 'en' || s.startsWith('en-')) return false;
  }
  return false;
}

async function askLanguage() {
  const box = $('#pickLang');
  const buttons = box ? $$('#pickLang [data-lang]') : [];
  root.setAttribute('data-asking', '');
  root.removeAttribute('data-booting');
  let picked = 'fa';
  if (box && buttons.length) {
    box.classList.remove('hidden');
    const want = systemPrefersPersian() ? 'fa' : 'en';
    (buttons.find((b) => b.dataset.lang === want) || buttons[0]).focus();
    picked = await new Promise((resolve) => {
      for (const b of buttons) b.addEventListener('click', () => resolve(b.dataset.lang === 'fa' ? 'fa' : 'en'), { once: true });
    });
    box.classList.add('hidden');
  }
  root.removeAttribute('data-asking');
  root.setAttribute('data-booting', '');
  return picked;
}

// The first-start answer must reach the server before a reload for adopted settings, or the
// reloaded page would ask again.
let languageWrite = null;

async function settleLanguage() {
  const cfg = (await readConfig([400, 800])) || {};
  if (cfg.language === 'en' || cfg.language === 'fa') {
    setLanguage(cfg.language);
    return cfg;
  }
  const picked = await askLanguage();
  setLanguage(picked);
  languageWrite = api.setLanguage(picked).catch((err) => {
    if (err && err.answered) toast(account.serverPhrase(err), 12000, 'refuse');
  });
  return cfg;
}

function translateAdded() {
  const pending = new Set();
  let queued = false;
  new MutationObserver((list) => {
    for (const m of list) {
      for (const n of m.addedNodes) {
        if (n.nodeType === 1) pending.add(n);
        else if (n.nodeType === 3 && n.parentElement) pending.add(n.parentElement);
      }
    }
    if (!queued && pending.size) {
      queued = true;
      queueMicrotask(() => {
        queued = false;
        const nodes = [...pending];
        pending.clear();
        for (const n of nodes) if (n.isConnected) apply(n);
      });
    }
  }).observe(doc.body, { childList: true, subtree: true });
}

async function boot() {
  log.attach();
  recordWith((area, message, extra) => log.warn(area, message, extra));
  clock.diagAction('startup');

  titlebar.setUpTitlebar();
  tips.attach();
  numfield.init();
  selectlist.attach();
  segselect.attach();
  topfit.attach();
  datefield.attach();
  wireWindowButtons();
  wireChartHooks();

  keep.remove('journal.shots.v1');

  const cfg = await settleLanguage();
  S.historyUnplugged = cfg.history_unplugged === true;
  account.chipFromMemory();
  if (language() !== 'en') {
    apply(doc.body);
    translateAdded();
  }
  news.load().catch(() => {});
  chartsettings.applyThemeMode();

  const adopted = await prefs.adoptPrefs();
  await pullDrawings();
  if (adopted > 0 && keep.sget(RELOAD_MARK) !== '1') {
    // The mark must survive the reload; when session storage refuses it, do not reload at all,
    // or every load would adopt and reload again.
    keep.sset(RELOAD_MARK, '1');
    if (keep.sget(RELOAD_MARK) === '1' && sessionStorageWorks()) {
      if (languageWrite) await Promise.race([languageWrite, new Promise((r) => setTimeout(r, 3000))]);
      window.__cvReloading = true;
      location.reload();
      return 'reloading';
    }
  }
  prefs.startMirroring();

  chartsettings.setChartType(keep.get('chart.type.v1') || 'candle');
  toolbar.wearTimeframe(toolbar.lastTimeframe());
  chartsettings.loadChartOpts();
  chart.sessions = ctxChart.sessions = chartsettings.loadSessions();
  chartsettings.applyCrosshair();
  chart.shadeAlpha = ctxChart.shadeAlpha = chartsettings.loadShade();

  adoptInstruments(await api.instruments());
  live.learnLive().catch(() => {});
  await indicatorui.loadCustomIndicators();

  toolbar.buildTimeframes();
  toolbar.dressWindows();
  toolbar.consolidateTopbar();
  chartsettings.watchTouches();
  toolbar.buildTools();
  indicatorui.buildIndicatorPicker();
  history.buildPicker('');

  shell.mount({
    list: () => S.instruments,
    current: () => (S.inst ? S.inst.symbol : ''),
    select: (symbol) => history.pickMarket(symbol),
    add: (symbol) => (symbol ? history.askDownload(symbol) : history.openPicker()),
    canAlert: (symbol) => alerts.canAlert(symbol),
    alert: (symbol) => alerts.openAlert(symbol, S.inst && S.inst.symbol === symbol && S.hist.length ? S.hist[S.hist.length - 1].c * S.inst.point : 0, S.inst ? S.inst.digits : 5),
    translate: () => retranslate(),
    tradeFolded: () => trading.tradeFolded(),
    unfoldTrade: () => trading.unfoldTrade(),
  });

  if (!S.instruments.some((r) => r.bars > 0)) {
    if (S.historyUnplugged) { showUnreachable(); return 'empty'; }
    promptInTurn('picker', () => { if (!S.inst) history.openPicker(); });
    showEmpty(t('Nothing has been downloaded yet. Pick an instrument below to start.'));
    return 'empty';
  }
  let restored = false;
  try { restored = await sessions.restoreAutosave(); } catch (err) { log.error('boot', 'the autosave could not be restored', err); }
  if (!restored) {
    const first = openingMarket();
    if (first) await selectSymbol(first.symbol, { quiet: true });
  }
  sessions.startAutosave();
  return 'started';
}

function sessionStorageWorks() {
  try { return globalThis.sessionStorage.getItem(RELOAD_MARK) === '1'; } catch { return false; }
}

function markStarted() {
  root.setAttribute('data-started', '1');
  root.removeAttribute('data-booting');
  const fail = $('#bootFail');
  if (fail && fail.getAttribute('data-slow') === '1') fail.remove();
}

async function afterStart(releaseSignin) {
  history.settleOffered().catch(() => {});
  account.keepAskingTheAccount();
  account.askTheAccount()
    .then((state) => {
      account.drawProfileChip(state);
      if (state && typeof state.signed_in === 'boolean') S.account = state;
    })
    .catch(() => {})
    .finally(() => update.askAboutUpdate(false, true));
  readConfig([1000, 2000, 4000, 8000]).then((cfg) => {
    if (!cfg) return;
    S.version = String(cfg.version || '');
    update.showVersionEverywhere(S.version);
    if (cfg.standing && cfg.standing.state === 'blocked') history.showStopped(cfg.standing);
  });
  Promise.resolve().then(() => account.askToSignIn()).catch(() => {}).finally(releaseSignin);
}

function expose() {
  window.APP = {
    S, chart, ctxChart, drawings, topfit, closeModals, hideEmpty, selectSymbol, money, price, toStored,
    drawFolders: null, lab: null, clock, trading, ticketui, keepOpenMarket, lineMoved,
  };
}

// ---- start ----

wireControls();
expose();
const releaseSignin = holdPrompts('signin');
boot().then((how) => {
  if (how === 'reloading') return;
  markStarted();
  afterStart(releaseSignin);
}, (err) => {
  markStarted();
  releaseSignin();
  log.error('boot', 'start-up failed', err);
  if (err && STORAGE_ERRORS.has(err.name)) {
    crash.showCrash(err, true);
    return;
  }
  showEmpty(tf('Could not reach the local server: {why}', { why: account.serverPhrase(err) }));
  crash.showCrash('the local server did not answer at start-up', true);
});
