// Prop challenge rules: the normal form of a rule set, the firm's day, the judge of a practice run
// quote by quote, its reading and saved form, and the odds of passing when the same traded days are
// dealt again. No DOM and no timers: the panel feeds it and shows what it answers.

export const FROM = Object.freeze({ INITIAL: 'initialBalance', DAY_BALANCE: 'dayStartBalance', DAY_EQUITY: 'dayStartEquity' });
export const FLOAT = Object.freeze({ LOSS: 'loss', RISK: 'risk' });
export const BREACH = Object.freeze({
  DAILY: 'daily', MAXLOSS: 'maxloss', FLOATING: 'floating', TIME: 'time', CONSISTENCY: 'consistency', WEEKEND: 'weekend',
});
export const SUMMER = Object.freeze(['eu', 'us']);
export const MOST_PHASES = 10;
export const MOST_PHASE_DAYS = 3650;
export const MOST_PROP_DAYS = 4000;
export const MOST_KEPT_CHARS = 4000000;
export const MOST_PRICED_PER_DAY = 1000;
const LAST_TIME = 4102444800;  // the first second of 2100
const BASES = Object.values(FROM);
const RULES = Object.values(BREACH);

const plain = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
function num(v, dflt) {
  const n = Number(v);
  return Number.isFinite(n) && Math.abs(n) <= 1e15 ? n : dflt;
}
function size(v) {
  const n = Number(v);
  return n > 0 && n <= 1e12 ? n : 0;
}
function word(v, most) {
  if (typeof v === 'string') return v.slice(0, most);
  if (typeof v === 'number' && Number.isFinite(v)) return String(v).slice(0, most);
  return '';
}
const base = (v, dflt) => (BASES.includes(v) ? v : dflt);
const held = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

export function normalise(rules = {}) {
  const r = plain(rules) ? rules : {};
  const topMin = num(r.minDays, 0);
  const list = Array.isArray(r.phases) && r.phases.length ? r.phases.slice(0, MOST_PHASES) : [{}];
  const phases = list.map((p0) => {
    const p = plain(p0) ? p0 : {};
    return {
      target: num(p.target, 0),
      days: held(Math.round(num(p.days, 0)), 0, MOST_PHASE_DAYS),
      minDays: held(Math.round(num(p.minDays, topMin)), 0, MOST_PHASE_DAYS),
    };
  });
  const dl = plain(r.dailyLoss) ? r.dailyLoss : {};
  const ml = plain(r.maxLoss) ? r.maxLoss : {};
  const fl = plain(r.floating) ? r.floating : null;
  const flPercent = fl ? num(fl.percent, 0) : 0;
  const offset = num(r.dayOffsetMin, 180);
  return {
    id: word(r.id, 100) || 'custom',
    firm: word(r.firm, 200),
    plan: word(r.plan, 200),
    checked: word(r.checked, 100),
    balance: size(r.balance) || 100000,
    leverage: num(r.leverage, 100),
    phases,
    dailyLoss: { percent: num(dl.percent, 0), of: base(dl.of, FROM.DAY_BALANCE) },
    maxLoss: { percent: num(ml.percent, 0), of: base(ml.of, FROM.INITIAL), trailing: !!ml.trailing },
    floating: flPercent > 0 ? { percent: flPercent, of: base(fl.of, FROM.INITIAL), mode: fl.mode === 'risk' ? FLOAT.RISK : FLOAT.LOSS } : null,
    consistency: num(r.consistency, 0),
    newsMinutes: held(Math.round(num(r.newsMinutes, 0)), 0, 1440),
    weekend: r.weekend !== false,
    dayOffsetMin: Math.abs(offset) <= 1440 ? offset : 180,
    daySummer: SUMMER.includes(r.daySummer) ? r.daySummer : '',
  };
}

// ---- the firm's day ----

const DAY = 86400;
function nthSunday(year, month, n) {
  const wd = new Date(Date.UTC(year, month, 1)).getUTCDay();
  return 1 + ((7 - wd) % 7) + 7 * (n - 1);
}
function lastSunday(year, month) {
  const last = new Date(Date.UTC(year, month + 1, 0));
  return last.getUTCDate() - last.getUTCDay();
}
const at = (y, m, d, h) => Date.UTC(y, m, d, h) / 1000;

// The summer span of one rule in one UTC year, [on, off), kept once worked out.
const spans = new Map();
function summerSpan(rule, y) {
  const id = rule + y;
  let sp = spans.get(id);
  if (sp) return sp;
  if (rule === 'eu') sp = [at(y, 2, lastSunday(y, 2), 1), at(y, 9, lastSunday(y, 9), 1)];
  else if (y >= 2007) sp = [at(y, 2, nthSunday(y, 2, 2), 7), at(y, 10, nthSunday(y, 10, 1), 6)];
  else sp = [at(y, 3, nthSunday(y, 3, 1), 7), at(y, 9, lastSunday(y, 9), 6)];
  if (spans.size > 1000) spans.clear();
  spans.set(id, sp);
  return sp;
}

export function summerHour(t, rule) {
  if (rule !== 'eu' && rule !== 'us') return 0;
  const [on, off] = summerSpan(rule, new Date(t * 1000).getUTCFullYear());
  return t >= on && t < off ? 3600 : 0;
}

export function dayOf(t, offsetMin, summer = '') {
  return Math.floor((t + offsetMin * 60 + summerHour(t, summer)) / DAY);
}
const isWeekendKey = (k) => { const w = (((k + 4) % 7) + 7) % 7; return w === 6 || w === 0; };
// The firm day of a time, through the span of seconds the state's last answer holds for: a
// quote-by-quote judge asks about the same day thousands of times.
function firmDay(s, t) {
  const c = s._day;
  if (c && t >= c.from && t < c.to) return c.key;
  const r = s.rules;
  const key = dayOf(t, r.dayOffsetMin, r.daySummer);
  let from = key * DAY - r.dayOffsetMin * 60, to = from + DAY;
  if (r.daySummer) {
    // The hour moves the day's edges; keep the span inside one side of the year's change.
    const h = summerHour(t, r.daySummer);
    from -= h; to -= h;
    const [on, off] = summerSpan(r.daySummer, new Date(t * 1000).getUTCFullYear());
    for (const edge of [on, off]) {
      if (edge > t && edge < to) to = edge;
      if (edge <= t && edge > from) from = edge;
    }
  }
  if (c) { c.from = from; c.to = to; c.key = key; c.seen = null; }
  // non-enumerable, so the saved form leaves it out; defined once, since redefining a property
  // on every new day would slow every later read of the state
  else Object.defineProperty(s, '_day', { value: { from, to, key, seen: null }, enumerable: false, writable: false, configurable: true });
  return key;
}
// The firm day of the last answer goes into the days seen once, not on every quote of it.
function seen(s, key) {
  const c = s._day;
  if (c && c.key === key && c.seen === s.daysSeen) return;
  s.daysSeen.add(key);
  if (c && c.key === key) c.seen = s.daysSeen;
}
// The account's figures at a quote, the account's own when none is given. After a step back the
// account still holds the trades that close later; its "now" figures leave them out, as the
// trading panel does, so the judge reads the money the person sees.
const quoted = (acct, bid, ask) => [Number.isFinite(bid) ? bid : acct.bid, Number.isFinite(ask) ? ask : acct.ask];
function equityNow(acct, bid, ask) {
  const [b, a] = quoted(acct, bid, ask);
  return typeof acct.equityNowAt === 'function' ? acct.equityNowAt(b, a) : acct.equityAt(b, a);
}
function bookBalance(acct, bid, ask) {
  if (acct.isSpot) return equityNow(acct, bid, ask);
  const b = acct.balanceNow;
  return typeof b === 'number' && Number.isFinite(b) ? b : acct.balance;
}

// ---- the state ----

export function start(rules, { balance, at: t = null, phase = 0 } = {}) {
  const r = normalise(rules);
  const initial = size(balance) || r.balance;
  const key = t === null || t === undefined ? null : dayOf(t, r.dayOffsetMin, r.daySummer);
  return {
    rules: r,
    phase: Math.min(Math.max(0, Math.trunc(num(phase, 0))), r.phases.length - 1),
    startedAt: t ?? null,
    initial,
    dayKey: key,
    dayStartBalance: initial,
    dayStartEquity: initial,
    peakEquity: initial,
    lowEquity: initial,
    dayLowEquity: initial,
    tradingDays: new Set(),
    daysSeen: new Set(key === null ? [] : [key]),
    dayProfit: new Map(),
    lastBalance: initial,
    newsHits: [],
    naked: 0,
    floatingNow: 0,
    breach: null,
    passedAt: 0,
    at: t ?? 0,
  };
}

function baseOf(s, of) {
  if (of === FROM.DAY_BALANCE) return s.dayStartBalance;
  if (of === FROM.DAY_EQUITY) return s.dayStartEquity;
  return s.initial;
}
export function maxFloor(s) {
  const m = s.rules.maxLoss;
  if (!(m.percent > 0)) return -Infinity;
  if (m.trailing) return s.peakEquity - s.initial * m.percent;
  const b = baseOf(s, m.of);
  return b - b * m.percent;
}
function dayStartPoint(s) {
  const of = s.rules.dailyLoss.of;
  return of === FROM.INITIAL ? s.dayStartBalance : baseOf(s, of);
}
export function dayFloor(s) {
  const d = s.rules.dailyLoss;
  if (!(d.percent > 0)) return -Infinity;
  return dayStartPoint(s) - baseOf(s, d.of) * d.percent;
}
// Both loss lines, worked out again only when what they stand on moved: the judge reads them on
// every quote, and they change at most with a new peak or a new firm day.
function linesOf(s) {
  const c = s._lines;
  if (c && c.peak === s.peakEquity && c.dsb === s.dayStartBalance && c.dse === s.dayStartEquity && c.initial === s.initial && c.rules === s.rules) return c;
  const v = { peak: s.peakEquity, dsb: s.dayStartBalance, dse: s.dayStartEquity, initial: s.initial, rules: s.rules, mf: maxFloor(s), df: dayFloor(s) };
  if (c) Object.assign(c, v);
  else Object.defineProperty(s, '_lines', { value: v, enumerable: false, writable: false, configurable: true });
  return v;
}
export function floatingCap(s) {
  const f = s.rules.floating;
  return f ? baseOf(s, f.of) * f.percent : Infinity;
}
export function onTable(s, acct, bid, ask) {
  const f = s.rules.floating;
  if (!f || !acct) return { amount: 0, naked: 0 };
  const [b, a] = quoted(acct, bid, ask);
  if (f.mode === FLOAT.LOSS) {
    const fl = typeof acct.floatingNowAt === 'function' ? acct.floatingNowAt(b, a) : acct.floatingAt(b, a);
    return { amount: fl < 0 ? -fl : 0, naked: 0 };
  }
  let amount = 0, naked = 0;
  const unborn = acct._unborn instanceof Set ? acct._unborn : null;
  for (const p of acct.open || []) {
    if (unborn && unborn.has(p)) continue;
    if (!(p.sl > 0)) { naked += 1; continue; }
    const now = acct.profitOf(p, b, a);
    const atStop = acct.profitOf(p, p.sl, p.sl);
    if (atStop < now) amount += now - atStop;
  }
  return { amount, naked };
}

// The close reason of a trade a breach closed: the rule's own word, so the record says why.
export const closedBy = (rule) => (RULES.includes(rule) ? 'prop ' + rule : 'prop');

function breachOf(s, rule, t, equity, line) {
  s.breach = { rule, at: t, equity, line };
  return s.breach;
}

export function quote(s, acct, bid, ask, time) {
  if (s.breach || s.passedAt) return null;
  if (s.startedAt === null) s.startedAt = time;
  const key = firmDay(s, time);
  if (s.dayKey === null) s.dayKey = key;
  let overWeekend = false;
  if (key !== s.dayKey && !s.rules.weekend && (acct.open || []).length && key > s.dayKey) {
    if (key - s.dayKey >= 7) overWeekend = true;
    else for (let k = s.dayKey + 1; k <= key && !overWeekend; k++) overWeekend = isWeekendKey(k);
  }
  if (key !== s.dayKey) {
    s.dayKey = key;
    s.dayStartBalance = bookBalance(acct, bid, ask);
    s.dayStartEquity = s.dayLowEquity = equityNow(acct, bid, ask);
  }
  seen(s, key);
  s.at = time;
  const equity = equityOf(acct, bid, ask, time);
  if (overWeekend) return breachOf(s, BREACH.WEEKEND, time, equity, 0);
  if (equity > s.peakEquity) s.peakEquity = equity;
  if (equity < s.lowEquity) s.lowEquity = equity;
  if (equity < s.dayLowEquity) s.dayLowEquity = equity;
  const ln = linesOf(s);
  if (equity <= ln.mf) return breachOf(s, BREACH.MAXLOSS, time, equity, ln.mf);
  if (equity <= ln.df) return breachOf(s, BREACH.DAILY, time, equity, ln.df);
  if (s.rules.floating) {
    const o = onTable(s, acct, bid, ask);
    s.floatingNow = o.amount;
    s.naked = o.naked;
    const cap = floatingCap(s);
    if (o.amount > cap) return breachOf(s, BREACH.FLOATING, time, equity, cap);
  }
  return null;
}

// A minute judged whole from the lowest and highest equity of its quotes, as the quotes one by one
// would have judged it: the trailing line can only have stood lower before the minute's peak, so a
// lowest equity above both lines breaks nothing. Answers false, changing nothing, when a quote of
// the minute may matter (a new firm day, a line within reach, a floating rule priced per quote).
export function calm(s, acct, time, lo, hi) {
  if (s.breach || s.passedAt) return true;
  if (s.startedAt === null || s.dayKey === null || firmDay(s, time) !== s.dayKey) return false;
  const f = s.rules.floating;
  let naked = 0;
  if (f) {
    if (f.mode !== FLOAT.RISK) return false;
    const unborn = acct._unborn instanceof Set ? acct._unborn : null;
    for (const p of acct.open || []) {
      if (unborn && unborn.has(p)) continue;
      if (p.sl > 0) return false;
      naked += 1;
    }
  }
  const peak = s.peakEquity;
  if (hi > peak) s.peakEquity = hi;
  const ln = linesOf(s);
  if (!(lo > ln.mf) || !(lo > ln.df)) { s.peakEquity = peak; return false; }
  if (lo < s.lowEquity) s.lowEquity = lo;
  if (lo < s.dayLowEquity) s.dayLowEquity = lo;
  seen(s, s.dayKey);
  s.at = time;
  if (f) { s.floatingNow = 0; s.naked = naked; }
  return true;
}

// A simulated account's equity at a quote from the sums its walk keeps, the one figure both the
// quote-by-quote judge and the whole-minute judge read.
const equityOf = (acct, bid, ask, t) => (typeof acct._equityFast === 'function' ? acct._equityFast(bid, ask, t) : acct.equityAt(bid, ask));

export function nearNews(s, trade, events) {
  const win = s.rules.newsMinutes * 60;
  if (!(win > 0) || !Array.isArray(events) || !events.length) return null;
  const times = [trade.openTime ?? trade.time, trade.closeTime].filter((t) => Number.isFinite(t) && t > 0);
  for (const t of times)
    for (const e of events)
      if (e && Math.abs(t - e.time) <= win) return { at: t, event: typeof e.title === 'string' ? e.title : '', when: e.time };
  return null;
}

export function closed(s, trade, events = null) {
  if (s.breach) return;
  const t = trade.closeTime ?? trade.time ?? s.at;
  const key = firmDay(s, t);
  s.tradingDays.add(key);
  const profit = typeof trade.profit === 'number' && Number.isFinite(trade.profit) ? trade.profit : 0;
  s.dayProfit.set(key, (s.dayProfit.get(key) || 0) + profit);
  const hit = nearNews(s, trade, events);
  if (hit) s.newsHits.push(hit);
}

const phaseOf = (s) => s.rules.phases[s.phase] || { target: 0, days: 0, minDays: 0 };

export function daysDone(s) {
  const today = firmDay(s, s.at);
  const keys = new Set(s.tradingDays);
  for (const k of s.daysSeen) if (k < today && !isWeekendKey(k)) keys.add(k);
  return keys.size;
}

export function bar(s, acct, time, bid, ask) {
  if (s.breach || s.passedAt) return null;
  if (s.startedAt === null) s.startedAt = time;
  s.at = time;
  s.daysSeen.add(firmDay(s, time));
  s.lastBalance = bookBalance(acct, bid, ask);
  const ph = phaseOf(s);
  if (ph.days > 0 && Math.floor((time - s.startedAt) / DAY) >= ph.days)
    return breachOf(s, BREACH.TIME, time, equityNow(acct, bid, ask), 0);
  if (!(ph.target > 0)) return null;
  const target = s.initial * (1 + ph.target);
  if ((acct.open || []).length || s.lastBalance < target || daysDone(s) < ph.minDays) return null;
  if (s.rules.consistency > 0) {
    const total = s.lastBalance - s.initial;
    let biggest = 0;
    for (const v of s.dayProfit.values()) if (v > biggest) biggest = v;
    if (total > 0 && biggest / total > s.rules.consistency)
      return breachOf(s, BREACH.CONSISTENCY, time, equityNow(acct, bid, ask), s.rules.consistency);
  }
  s.passedAt = time;
  return null;
}

export function read(s, acct, bid, ask) {
  const ph = phaseOf(s);
  const profit = acct ? bookBalance(acct, bid, ask) - s.initial : 0;
  const target = ph.target > 0 ? s.initial * ph.target : 0;
  const equity = s.breach ? s.breach.equity : acct ? equityNow(acct, bid, ask) : s.initial;
  const df = dayFloor(s), mf = maxFloor(s), cap = floatingCap(s);
  const o = onTable(s, acct, bid, ask);
  const m = s.rules.maxLoss;
  return {
    state: s.breach ? 'failed' : s.passedAt ? 'passed' : 'live',
    breach: s.breach,
    profit,
    target,
    targetLeft: Math.max(0, target - profit),
    equity,
    dayFloor: df,
    dayLeft: df === -Infinity ? Infinity : equity - df,
    dayAllow: df === -Infinity ? 0 : dayStartPoint(s) - df,
    dayLow: s.dayLowEquity,
    maxFloor: mf,
    maxLeft: mf === -Infinity ? Infinity : equity - mf,
    maxAllow: mf === -Infinity ? 0 : (m.trailing ? s.peakEquity : baseOf(s, m.of)) - mf,
    lowEquity: s.lowEquity,
    floating: o.amount,
    floatingCap: cap === Infinity ? 0 : cap,
    floatingLeft: cap === Infinity ? Infinity : cap - o.amount,
    naked: o.naked,
    days: daysDone(s),
    minDays: ph.minDays || 0,
    newsHits: s.newsHits.length,
    startedAt: s.startedAt,
    endedAt: s.breach ? s.breach.at : s.passedAt || 0,
    daysLeft: ph.days > 0 && s.startedAt !== null ? Math.max(0, ph.days - Math.floor(Math.max(0, s.at - s.startedAt) / DAY)) : Infinity,
    phase: s.phase,
    phases: s.rules.phases.length,
  };
}

export function nextPhase(s, t) {
  if (s.phase >= s.rules.phases.length - 1) return s;
  const n = start(s.rules, { balance: s.initial, at: t, phase: s.phase + 1 });
  if ('before' in s) n.before = s.before;
  return n;
}

// ---- the saved form ----

export function serialise(s) {
  if (!s) return null;
  const out = {};
  for (const [k, v] of Object.entries(s)) {
    if (v instanceof Set) out[k] = [...v];
    else if (v instanceof Map) out[k] = [...v.entries()];
    else out[k] = v;
  }
  return JSON.parse(JSON.stringify(out));
}

const isKey = (v) => Number.isInteger(v) && Math.abs(v) <= 1e7;
const isTime = (v) => typeof v === 'number' && v > 0 && v <= LAST_TIME;

export function revive(raw) {
  if (!plain(raw) || !('rules' in raw) || num(raw.initial, null) === null) return null;
  const s = start(raw.rules, { balance: raw.initial });
  const initial = s.initial;
  for (const k of Object.keys(s))
    if (typeof s[k] === 'number' && Object.prototype.hasOwnProperty.call(raw, k)) s[k] = num(raw[k], s[k]);
  s.initial = initial;
  s.phase = Math.min(Math.max(0, Math.trunc(num(raw.phase, 0))), s.rules.phases.length - 1);
  s.startedAt = isTime(raw.startedAt) ? raw.startedAt : null;
  s.dayKey = isKey(raw.dayKey) ? raw.dayKey : null;
  let left = 0;
  const lastRows = (v) => {
    const list = Array.isArray(v) ? v : [];
    if (list.length > MOST_PROP_DAYS) left += list.length - MOST_PROP_DAYS;
    return list.slice(-MOST_PROP_DAYS);
  };
  s.tradingDays = new Set(lastRows(raw.tradingDays).filter(isKey));
  s.daysSeen = new Set(lastRows(raw.daysSeen).filter(isKey));
  s.dayProfit = new Map(lastRows(raw.dayProfit).filter((r) => Array.isArray(r) && r.length === 2 && isKey(r[0]) && typeof r[1] === 'number' && Number.isFinite(r[1])));
  s.newsHits = lastRows(raw.newsHits).filter(plain).map((h) => ({
    at: num(h.at, 0), event: typeof h.event === 'string' ? h.event.slice(0, 200) : '', when: num(h.when, 0),
  }));
  const b = raw.breach;
  s.breach = plain(b) && RULES.includes(b.rule)
    ? { rule: b.rule, at: isTime(b.at) ? b.at : 0, equity: num(b.equity, 0), line: num(b.line, 0) }
    : null;
  if ('before' in raw) {
    const bf = raw.before;
    if (bf === null) s.before = null;
    else if (plain(bf) && plain(bf.account)) {
      if (JSON.stringify(bf.account).length <= MOST_KEPT_CHARS) {
        const kept = { account: bf.account };
        if (typeof bf.symbol === 'string' && bf.symbol.length >= 1 && bf.symbol.length <= 64) kept.symbol = bf.symbol;
        if (isTime(bf.now)) kept.now = bf.now;
        if (isTime(bf.startedAt)) kept.startedAt = bf.startedAt;
        s.before = kept;
      } else {
        s.before = null;
        s.beforeDropped = true;
      }
    } else if (plain(bf) && plain(bf.terms)) {
      const lev = Number(bf.terms.leverage);
      s.before = Number.isFinite(lev) && lev > 0 && lev <= 10000 ? { terms: { leverage: lev } } : null;
    }
  }
  if (raw.passedSaid === true) s.passedSaid = true;
  Object.defineProperty(s, 'left', { value: left, enumerable: false, writable: true });
  return s;
}

// ---- dealing the traded days again ----

export function days(trades, rules, worstOf = null) {
  const r = normalise(rules);
  const groups = new Map();
  for (const tr of Array.isArray(trades) ? trades : []) {
    if (!tr) continue;
    const t = tr.closeTime ?? tr.time ?? 0;
    if (!(t > 0 && t <= LAST_TIME)) continue;
    const key = dayOf(t, r.dayOffsetMin, r.daySummer);
    const run = tr.session ? 's' + tr.session : 'live';
    const id = key + '\u0000' + run;
    if (!groups.has(id)) groups.set(id, { key, run, trades: [] });
    groups.get(id).trades.push(tr);
  }
  const order = [...groups.values()].sort((a, b) => a.key - b.key || (a.run < b.run ? -1 : a.run > b.run ? 1 : 0));
  const profitOf = (tr) => (typeof tr.profit === 'number' && Number.isFinite(tr.profit) ? tr.profit : 0);
  return order.map((g) => {
    const list = g.trades.slice().sort((a, b) => (a.closeTime ?? 0) - (b.closeTime ?? 0));
    const reading = typeof worstOf === 'function' && list.length <= MOST_PRICED_PER_DAY;
    let priced = reading;
    const worst = reading ? list.map((tr) => { const w = worstOf(tr); return typeof w === 'number' && Number.isFinite(w) ? w : null; }) : null;
    let run = 0, dip = 0;
    list.forEach((tr, i) => {
      if (reading) {
        const low = worst[i];
        if (low === null) priced = false;
        else if (Number.isFinite(tr.openTime)) {
          let before = 0, beside = 0;
          list.forEach((o, j) => {
            if (j === i) return;
            if ((o.closeTime ?? 0) <= tr.openTime) before += profitOf(o);
            else if ((o.openTime ?? 0) < (tr.closeTime ?? 0) && worst[j] !== null) beside += Math.min(0, worst[j]);
          });
          dip = Math.min(dip, before + Math.min(0, low) + beside);
        } else {
          dip = Math.min(dip, run + Math.min(0, low));
        }
      }
      run += profitOf(tr);
      dip = Math.min(dip, run);
    });
    return { key: g.key, run: g.run, net: run, dip, trades: list.length, priced };
  });
}

// The generator of the dealing: xorshift with the signed middle shift, so a seed deals the same days.
export function generator(seed) {
  let state = (seed >>> 0) || 1;
  return () => {
    state = (state ^ (state << 13)) >>> 0;
    state = (state ^ ((state | 0) >> 17)) >>> 0;
    state = (state ^ (state << 5)) >>> 0;
    return state / 4294967296;
  };
}

export function odds(trades, rules, { runs = 200, balance, worstOf = null, seed = 1, maxDays = 0, phaseAt = 0 } = {}) {
  const r = normalise(rules);
  const opening = size(balance) || r.balance;
  const traded = days(trades, r, worstOf);
  if (traded.length < 3) return null;
  const byRun = new Map();
  for (const d of traded) {
    if (!byRun.has(d.run)) byRun.set(d.run, new Set());
    byRun.get(d.run).add(d.key);
  }
  const quiet = [];
  for (const keys of byRun.values()) {
    const list = [...keys];
    const first = Math.min(...list), last = Math.max(...list);
    for (let k = Math.max(first, last - 3650); k <= last; k++) {
      if (keys.has(k)) continue;
      const m = ((k % 7) + 7) % 7;
      quiet.push({ key: k, net: 0, dip: 0, trades: 0, priced: true, weekend: m === 2 || m === 3 });
    }
  }
  const pool = traded.concat(quiet);
  const draw = generator(seed);
  const ph = r.phases[phaseAt] || r.phases[0];
  const cap = maxDays || ph.days || 3650;
  const target = ph.target > 0 ? opening * (1 + ph.target) : Infinity;
  const why = { pass: 0, daily: 0, maxloss: 0, time: 0, consistency: 0 };
  const took = [];
  const s = start(r, { balance: opening });
  for (let i = 0; i < runs; i++) {
    let bal = opening, peak = opening, inIt = 0, ended = false;
    const results = [];
    for (let dealt = 1; dealt <= cap && !ended; dealt++) {
      const d = pool[Math.floor(draw() * pool.length)];
      s.dayStartBalance = s.dayStartEquity = bal;
      s.peakEquity = peak;
      const low = bal + Math.min(0, d.dip);
      if (low <= maxFloor(s)) { why.maxloss++; ended = true; break; }
      if (low <= dayFloor(s)) { why.daily++; ended = true; break; }
      bal += d.net;
      results.push(d.net);
      if (!(d.trades === 0 && d.weekend)) inIt++;
      if (bal > peak) peak = bal;
      if (bal >= target && inIt >= ph.minDays) {
        ended = true;
        if (r.consistency > 0) {
          const made = bal - opening;
          const biggest = Math.max(0, ...results);
          if (made > 0 && biggest / made > r.consistency) { why.consistency++; break; }
        }
        why.pass++;
        took.push(dealt);
      }
    }
    if (!ended) why.time++;
  }
  took.sort((a, b) => a - b);
  return {
    runs,
    pass: runs > 0 ? why.pass / runs : 0,
    why,
    median: took.length ? took[Math.floor(took.length / 2)] : 0,
    from: traded.length,
    priced: pool.every((d) => d.priced),
  };
}
