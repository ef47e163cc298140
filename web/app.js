// The start-up: wires the shell's controls and the modules to each other, then runs the boot in its
// fixed order. No module imports this one; what other modules need of the page lives in modules
// below them (windows.js, market.js) and is re-exported here under the names the page uses.
import { S, chart, ctxChart, drawings } from './state.js';
import { api, recordWith, whenServerLost, whenBusy, whenKeyRefused } from './data.js';
import * as restarted from './restarted.js';
import * as log from './log.js';
import * as crash from './crash.js';
import { t, tf, setLanguage, language, apply } from './i18n.js';
import { $, $$, toast, holdPrompts, promptInTurn, retranslate } from './dom.js';
import * as keep from './keep.js';
import * as tz from './tz.js';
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
import * as accountGoogle from './account_google.js';
import * as accountWays from './account_ways.js';
import * as update from './update.js';
import * as news from './news.js';
import * as live from './live.js';
import * as indicatorui from './indicatorui.js';
import { registerIndicatorTexts } from './indicators_fa.js';
import * as shell from './shell.js';
import * as history from './history.js';
import * as sessions from './sessions.js';
import { applySnapshot } from './sessions_apply.js';
import * as sessionsWindow from './sessions_window.js';
import * as ticketui from './ticketui.js';
import * as trading from './trading.js';
import * as alerts from './alerts.js';
import * as support from './support.js';
import * as market from './market.js';
import * as journalui from './journalui.js';
import * as cardui from './cardui.js';
import * as repaint from './repaint.js';
import * as hooks from './hooks.js';
import * as clockcard from './clockcard.js';
import * as windows from './windows.js';
import { showEmpty, showUnreachable, closeModals, hideEmpty, wireWindowButtons } from './windows.js';
import { selectSymbol, money, price, toStored, keepOpenMarket, lineMoved, pullDrawings, adoptInstruments } from './market.js';
import './jump.js';
import './numtyping.js';
import './keys.js';
import './chartmenu.js';
import './newsui.js';
import './settingsui.js';
import './context.js';
import * as analysisui from './analysisui.js';
import * as labui from './labui.js';
import * as challengeui from './challengeui.js';
import * as drawui from './drawui.js';

export { closeModals, hideEmpty } from './windows.js';
export {
  selectSymbol, defaultSpread, money, lost, accountUnit, price, toStored, keepDrawingsFor, keepOpenMarket,
  keptDrawingsFor, hasKeptDrawings, sendDrawingsNow, pullDrawings, adoptInstruments, lineMoved,
} from './market.js';

const doc = document;
const root = doc.documentElement;
const STORAGE_ERRORS = new Set(['SecurityError', 'QuotaExceededError']);
const RELOAD_MARK = 'prefs.adopted.reload';
const SOLO_CLOSE = new Set(['shotShow', 'cardMake', 'reviewCard', 'indSetup', 'support']);

function stopShotShow() { journalui.shotStop(); }

// The calls that run up the graph: each lower module declares its hooks, and only the start-up,
// which sees every module, fills them in. One left unfilled is said in the page log at once.
function wireModules() {
  // The two floors below the registry (it logs through them) take plain callbacks.
  whenServerLost(() => crash.showCrash('the local server stopped answering'));
  whenBusy((said, ms) => toast(said, ms + 2000));
  whenKeyRefused(() => restarted.sayRestarted());
  restarted.listen();
  keep.whenRefused((what, err) => log.failed('storage', what, err));
  const { fill } = hooks;
  fill('repaint', {
    ticket: () => ticketui.ticketChanged(),
    panel: () => trading.render(),
    fault: (part, err) => {
      log.error('repaint', 'the ' + part + ' could not be drawn', err);
      crash.showCrash(err, true);
    },
  });
  fill('ticketui', { pickMarket: (symbol) => market.pickMarket(symbol), closeAll: (which) => trading.closeAll(which) });
  fill('clockcard', { openClockSettings: () => chartsettings.openChartSettings('clock') });
  fill('journalui', { card: () => cardui.openJournalCard() });
  fill('journalui_shots', { changed: () => journalui.shotsChanged() });
  fill('analysisui_review', { reopen: () => analysisui.openAnalysis(), scopeAll: () => analysisui.scopeAll() });
  fill('sessions_window', { lab: () => labui.lab, propui: () => labui.propui() });
  fill('sessions', { keepOpenMarket: () => market.keepOpenMarket(), keptDrawingsFor: (symbol) => market.keptDrawingsFor(symbol), apply: applySnapshot });
  fill('live', {
    seek: (time, o) => clock.seek(time, o), stepOnce: () => clock.stepOnce(), pause: () => clock.pause(), gen: () => clock.marketGen,
    holds: (o) => clock.challengeHoldsTime(o),
  });
  fill('proprun', { loadPanel: () => labui.loadProp() });
  fill('clock', { runMoved: () => sessions.autosave() });
  fill('diag', { openDiagnostics: () => clock.openDiagnostics() });
  fill('challenge', {
    sessionNotBack: () => challengeui.sessionNotBack(), sessionHeldAside: () => challengeui.sessionHeldAside(),
    watchChallengeRules: () => challengeui.watchChallengeRules(), finishChallenge: (hit) => challengeui.finishChallenge(hit),
    openChallengeMake: () => challengeui.openChallengeMake(), updateBlindBar: () => challengeui.updateBlindBar(),
  });
  fill('account_google', {
    acctCall: (body) => account.acctCall(body), askTheAccount: () => account.askTheAccount(), drawAccount: (a) => account.drawAccount(a),
    askForTheCode: (line) => account.askForTheCode(line), sayRefused: (box, err) => accountWays.sayRefused(box, err),
  });
  fill('account_ways', {
    acctCall: (body) => account.acctCall(body), drawAccount: (a) => account.drawAccount(a), serverSaid: (e) => account.serverSaid(e),
    accountKey: (state) => account.accountKey(state), accountName: (state) => account.accountName(state),
    offerGoogleAgain: (box) => accountGoogle.offerGoogleAgain(box),
  });
  const left = hooks.unfilled();
  if (left.length) log.error('boot', 'hooks left unfilled', null, { left });
}

function wireControls() {
  $('#symbolBtn')?.addEventListener('click', () => history.openPicker());
  $('#pickSearch')?.addEventListener('input', (e) => history.buildPicker(e.target.value));
  for (const el of $$('[data-close]')) {
    const modal = el.closest('.modal');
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
    modal.addEventListener('click', (e) => {
      if (e.target !== modal) return;
      if (SOLO_CLOSE.has(modal.id)) {
        if (modal.id === 'shotShow') stopShotShow();
        modal.classList.add('hidden');
      } else closeModals();
    });
  }
  $('#btnPlay')?.addEventListener('click', () => clock.togglePlay());
  $('#btnStep')?.addEventListener('click', () => { clock.stepByHand().catch(windows.aloud('replay', 'the replay could not step')); });
  $('#btnBack')?.addEventListener('click', () => clock.stepBack());
  $('#btnLive')?.addEventListener('click', () => live.toggleLive());
  $('#liveBadge')?.addEventListener('click', () => live.badgeClick());
  $('#practiceCta')?.addEventListener('click', () => live.leaveLive());
  $('#similarCta')?.addEventListener('click', () => {
    // The similar-moments window is the one module the page loads on first use.
    import('./similar.js').then((m) => m.openSimilar()).catch(windows.aloud('similar', 'the similar-moments window did not load'));
  });
  $('#btnBuy')?.addEventListener('click', () => ticketui.trade(1));
  $('#btnSell')?.addEventListener('click', () => ticketui.trade(-1));
  $('#btnCloseAll')?.addEventListener('click', () => trading.closeAll(() => true));
  $('#btnCloseWin')?.addEventListener('click', () => trading.closeAll((p, profit) => profit > 0, { none: 'No open trade is in profit.' }));
  $('#btnCloseLose')?.addEventListener('click', () => trading.closeAll((p, profit) => profit < 0, { none: 'No open trade is at a loss.' }));
  $('#btnJournal')?.addEventListener('click', () => journalui.openJournal().catch(windows.aloud('journal', 'the journal window did not open')));
  $('#btnSessions')?.addEventListener('click', () => sessionsWindow.openSessions().catch(windows.aloud('sessions', 'the saved runs window did not open')));
  $('#btnDownloadHere')?.addEventListener('click', () => { if (S.inst) history.askDownload(S.inst.symbol); else history.openPicker(); });
  support.wireSupport();
  // The account module records that the welcome was dismissed; its close button is wired there.
  account.wireWelcomeClose();
}

// The boxes of the head, the read-out and the legend over the chart's top-left corner, in the
// chart's pixels, for the lines' labels to go round. Measured again only after one of them changed
// size (a resize observer says so, and the chart is drawn again) or the text direction flipped. The
// read-out keeps the widest width it has had, so a label does not slide back under it each time the
// pointer leaves the chart.
function cornerBoxes() {
  let boxes = null, dir = '', hudWide = 0;
  const measure = () => {
    const c = $('#chart');
    if (!c) return [];
    const at = c.getBoundingClientRect();
    const out = [];
    const put = (r, wide = r.width) => {
      if (wide > 0 && r.height > 0) out.push({ x0: r.left - at.left, x1: r.left - at.left + wide, y0: r.top - at.top, y1: r.bottom - at.top });
    };
    const head = $('#chartHead');
    if (head) put(head.getBoundingClientRect());
    const hud = $('#hud');
    if (hud) { const r = hud.getBoundingClientRect(); hudWide = Math.max(hudWide, r.width); put(r, hudWide); }
    // the legend as one box, as wide as its widest row: a row's figures change with every step,
    // and only the whole legend's size is watched
    const legend = $('#indLegend');
    if (legend && legend.firstElementChild) put(legend.getBoundingClientRect());
    return out;
  };
  if (typeof ResizeObserver === 'function') {
    const seen = new ResizeObserver((entries) => {
      for (const e of entries) {
        if (e.target.id === 'hud' && !(e.contentRect.width > hudWide + 0.5)) continue;
        boxes = null;
        repaint.chart();
        return;
      }
    });
    for (const id of ['chartRow', 'chartHead', 'hud', 'indLegend']) { const el = $('#' + id); if (el) seen.observe(el); }
  }
  return () => {
    const d = doc.documentElement.dir || '';
    if (!boxes || d !== dir) { boxes = measure(); dir = d; }
    return boxes;
  };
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
  chart.overlayBoxes = cornerBoxes();
  const more = () => { repaint.chart(); clock.stretchHistory(); };
  chart.onPan = more;
  chart.onZoom = more;
  chart.onLineMoved = (item, what, value) => lineMoved(item, what, value);
  chart.onDrawingChange = () => { toolbar.showTool(); keepOpenMarket(); };
}

// ---- the boot ----

async function readConfig(waits) {
  for (let i = 0; i <= waits.length; i++) {
    if (i > 0) await new Promise((r) => setTimeout(r, waits[i - 1]));
    try { return await api.config(); } catch (err) {
      // refused for its key, the page is from an earlier start: asking again changes nothing
      if (err && err.keyRefused) throw err;
      log.warn('boot', 'the configuration did not arrive', { try: i + 1, message: String(err && err.message || err) });
    }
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
  S.mirror = typeof cfg.mirror === 'string' ? cfg.mirror : null;
  account.chipFromMemory();
  if (language() !== 'en') {
    apply(doc.body);
    translateAdded();
  }
  news.load().catch(windows.quietly('boot', 'the calendar of news did not load'));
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
  live.learnLive().catch(windows.quietly('boot', 'the markets with live quotes are not known'));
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
    const first = market.openingMarket();
    if (first) await selectSymbol(first.symbol, { quiet: true });
  }
  sessions.startAutosave();
  return 'started';
}

function sessionStorageWorks() {
  try { return globalThis.sessionStorage.getItem(RELOAD_MARK) === '1'; } catch (err) {
    log.warn('boot', 'session storage refused the reload mark', { name: err && err.name });
    return false;
  }
}

function markStarted() {
  root.setAttribute('data-started', '1');
  root.removeAttribute('data-booting');
  const fail = $('#bootFail');
  if (fail && fail.getAttribute('data-slow') === '1') fail.remove();
}

async function afterStart(releaseSignin) {
  history.settleOffered().catch(windows.quietly('boot', 'the offered instrument list could not be checked'));
  account.keepAskingTheAccount();
  account.askTheAccount()
    .then((state) => {
      account.drawProfileChip(state);
      if (state && typeof state.signed_in === 'boolean') S.account = state;
    })
    .catch(windows.quietly('boot', 'the account state did not arrive'))
    .finally(() => update.askAboutUpdate(false, true));
  readConfig([1000, 2000, 4000, 8000]).then((cfg) => {
    if (!cfg) return;
    S.version = String(cfg.version || '');
    update.showVersionEverywhere(S.version);
    update.keepBootBuild(cfg.build);
    if (cfg.standing && cfg.standing.state === 'blocked') history.showStopped(cfg.standing);
  });
  Promise.resolve().then(() => account.askToSignIn()).catch(windows.quietly('boot', 'the sign-in offer could not be decided')).finally(releaseSignin);
}

function expose() {
  window.APP = {
    S, chart, ctxChart, drawings, topfit, closeModals, hideEmpty, selectSymbol, money, price, toStored,
    drawFolders: null, lab: labui, clock, trading, ticketui, keepOpenMarket, lineMoved, challengeui,
    hooks: { declared: hooks.declared, unfilled: hooks.unfilled },
  };
}

// ---- start ----

// The indicator library stays free of the dictionary (the sandbox worker loads it too).
registerIndicatorTexts();
wireModules();
wireControls();
expose();
const releaseSignin = holdPrompts('signin');
boot().then((how) => {
  if (how === 'reloading') return;
  markStarted();
  restarted.announce();
  afterStart(releaseSignin);
}, (err) => {
  markStarted();
  releaseSignin();
  log.error('boot', 'start-up failed', err);
  if (err && STORAGE_ERRORS.has(err.name)) {
    crash.showCrash(err, true);
    return;
  }
  // A page from an earlier start: its bar says so and offers the reload; nothing is broken here.
  if (err && err.keyRefused) { showEmpty(account.serverPhrase(err)); return; }
  showEmpty(tf('Could not reach the local server: {why}', { why: account.serverPhrase(err) }));
  crash.showCrash('the local server did not answer at start-up', true);
});
