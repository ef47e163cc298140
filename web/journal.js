// The arithmetic of closed trades: joining the rows of one position, summaries, streaks, drawdown
// and a daily Sharpe ratio, distributions, groups, the trades that broke the person's own rules, a
// broker's statement read into rows, an exit re-run over bars, and a Monte Carlo reshuffle.
// Plain functions: no state, no storage, no page, no clock. Inputs are never changed.

// What a position was joined from, held beside the position, not in it, so that copying, spreading
// or writing a position as JSON never carries (or doubles) its rows: { rows: the row, or the list of
// them; key: the position's own key while it is known to equal the key it was joined by (null once
// rows were folded in, since a loose position's key reads its summed fields); rowKey: the key every
// one of its rows has, or null }. A summary then joins and groups by keys made once, here.
const HELD = new WeakMap();

// The long summaries are written as steps (generators that pause every STEP rows), so that a page can
// spread one over several tasks; `done` runs such steps through at once.
const STEP = 1024;
const done = (steps) => { let s; while (!(s = steps.next()).done); return s.value; };

const num = (v) => { const n = Number(v); return Number.isFinite(n) ? n : 0; };
const weight = (lots) => (Number(lots) > 0 ? Number(lots) : 1);
const text = (v) => (v == null ? '' : String(v));
const whenClosed = (t) => num(t.closeTime) || num(t.time);

// A stable sort by a number: equal keys keep their order. The keys are read once; a list already
// in order (the journal's rows come ascending by close time) is only copied.
export function sortedBy(list, key) { return done(sortedSteps(list, key)); }

export function* sortedSteps(list, key) {
  const n = list.length;
  const keys = new Float64Array(n);
  let ascending = true, whole = n < PACKED_ROWS;
  for (let i = 0; i < n; i++) {
    if (i % STEP === STEP - 1) yield;
    const k = key(list[i]);
    keys[i] = k;
    if (i && !(k >= keys[i - 1])) ascending = false;
    if (whole && !(Number.isInteger(k) && k >= 0 && k < PACKED_KEYS)) whole = false;
  }
  if (ascending) return list.slice();
  const out = new Array(n);
  if (whole) {
    // whole keys (times in seconds) and places packed into one exact number: a plain numeric sort
    // then orders by key and, on equal keys, by place
    for (let i = 0; i < n; i++) keys[i] = keys[i] * PACKED_ROWS + i;
    yield;
    keys.sort();
    yield;
    for (let i = 0; i < n; i++) out[i] = list[keys[i] % PACKED_ROWS];
    return out;
  }
  const order = new Array(n);
  for (let i = 0; i < n; i++) order[i] = i;
  // the engine's sort is stable, so equal keys keep their places
  order.sort((a, b) => keys[a] - keys[b]);
  yield;
  for (let i = 0; i < n; i++) out[i] = list[order[i]];
  return out;
}
const PACKED_ROWS = 2 ** 21, PACKED_KEYS = 2 ** 32;

export function tradeSide(t) {
  if (t && typeof t.isBuy === 'boolean') return t.isBuy ? 1 : -1;
  return t && Number(t.side) === -1 ? -1 : 1;
}

export function rMultiple(t) {
  const risk = Number(t.risk);
  if (!(risk > 0)) return 0;
  const r = (Number(t.close) - Number(t.open)) * tradeSide(t) / risk;
  return Number.isFinite(r) ? r : 0;
}

export function positionKey(t) {
  if (t.ticket != null && t.ticket !== '') return text(t.session) + '|' + text(t.symbol) + '|' + text(t.ticket) + '|' + text(t.openTime);
  return 'loose|' + text(t.session) + '|' + text(t.symbol) + '|' + text(t.openTime) + '|' + text(t.closeTime) + '|' + text(t.open)
    + '|' + text(t.close) + '|' + text(t.lots) + '|' + text(t.side) + '|' + text(t.profit);
}

// A single row's position holds the row itself; a joined one, the list of its rows, oldest first.
export function rowsOf(t) {
  const h = HELD.get(t);
  return h === undefined ? [t] : Array.isArray(h.rows) ? h.rows : [h.rows];
}

// Folds row T into G, a position this call made itself and has not handed out yet, so it is
// changed in place rather than copied again for every part. OWN says whether G's hidden list was
// made by this call (and may grow in place) or is still another position's.
function mergeInto(g, t, own, tKey) {
  const wg = weight(g.lots), wt = weight(t.lots);
  const close = g.close, open = g.open, closeTime = g.closeTime, mae = g.mae, mfe = g.mfe, tag = g.tag, note = g.note;
  const profit = g.profit, lots = g.lots, gross = g.gross, commission = g.commission, swap = g.swap;
  Object.assign(g, t);
  g.close = (Number(close) * wg + Number(t.close) * wt) / (wg + wt);
  g.open = open;
  g.comment = '';
  g.profit = num(profit) + num(t.profit);
  g.lots = num(lots) + num(t.lots);
  g.gross = num(gross) + num(t.gross);
  g.commission = num(commission) + num(t.commission);
  g.swap = num(swap) + num(t.swap);
  g.closeTime = Math.max(num(closeTime), num(t.closeTime));
  g.mae = Math.max(num(mae), num(t.mae));
  g.mfe = Math.max(num(mfe), num(t.mfe));
  g.tag = text(tag) !== '' ? tag : t.tag;
  g.note = text(note) !== '' ? note : t.note;
  const held = HELD.get(g), h = HELD.get(t);
  held.key = null;
  if (held.rowKey !== (h === undefined ? tKey : h.rowKey)) held.rowKey = null;
  let rows;
  if (own) {
    rows = held.rows;
    if (h === undefined) rows.push(t); else if (Array.isArray(h.rows)) for (const r of h.rows) rows.push(r); else rows.push(h.rows);
  } else {
    rows = rowsOf(g).concat(rowsOf(t));
    held.rows = rows;
  }
  // Counted from the rows themselves, so joining positions again keeps the count right.
  g.rows = rows.length;
}

// Lists `positions` gave whose positions' keys are all apart: { by, n }, BY the mark each of its
// positions' held records carries and N its length. A summary of such a list, unchanged, reads its
// positions as they are instead of joining them again.
const APART = new WeakMap();

export function positions(trades) { return done(positionSteps(trades)); }

// The steps of `positions`, for a caller that runs them a slice at a time.
export function* positionSteps(trades) {
  const list = trades || [];
  const made = new Map();
  const by = {};
  // per position made: the object, the index of its last row, whether its hidden list is its own
  const ps = [], last = [], own = [];
  for (let i = 0; i < list.length; i++) {
    if (i % STEP === STEP - 1) yield;
    const t = list[i], k = positionKey(t);
    const j = made.get(k);
    if (j === undefined) {
      const p = Object.assign({}, t);
      const h = HELD.get(t);
      p.rows = h === undefined ? 1 : Array.isArray(h.rows) ? h.rows.length : 1;
      // a copy of a plain object reads as the object does, so it has the object's key
      HELD.set(p, { rows: h === undefined ? t : h.rows, key: plain(t) ? k : null, rowKey: h === undefined ? k : h.rowKey, by });
      made.set(k, ps.length);
      ps.push(p);
      last.push(i);
      own.push(false);
    } else {
      mergeInto(ps[j], t, own[j], k);
      own[j] = true;
      last[j] = i;
    }
  }
  // The keys joining changed (a loose position's key reads its summed figures) or a copy may read
  // otherwise are made now, and checked to stay apart from every other position's.
  let apart = true;
  const remade = new Set();
  for (let j = 0; j < ps.length; j++) {
    const h = HELD.get(ps[j]);
    if (h.key !== null) continue;
    const k = positionKey(ps[j]);
    h.key = k;
    const at = made.get(k);
    if ((at !== undefined && at !== j) || remade.has(k)) apart = false;
    remade.add(k);
  }
  // positions stand where their last rows stood
  const slot = new Int32Array(list.length).fill(-1);
  for (let j = 0; j < ps.length; j++) slot[last[j]] = j;
  const out = new Array(ps.length);
  let n = 0;
  for (let i = 0; i < slot.length; i++) if (slot[i] >= 0) out[n++] = ps[slot[i]];
  if (apart) APART.set(out, { by, n: out.length });
  return out;
}

export function moneyRows(list) { return done(moneySteps(list)); }

function* moneySteps(list) {
  const out = [];
  let i = 0;
  for (const t of list || []) {
    if (++i % STEP === 0) yield;
    const h = HELD.get(t);
    if (h === undefined) out.push(t); else if (Array.isArray(h.rows)) for (const r of h.rows) out.push(r); else out.push(h.rows);
  }
  return out;
}

export function afterClosed(trades) {
  const groups = new Map();
  for (const p of positions(trades)) {
    if (!num(p.openTime) || !num(p.closeTime)) continue;
    const s = text(p.session);
    if (!groups.has(s)) groups.set(s, []);
    groups.get(s).push(p);
  }
  const pairs = [];
  for (const group of groups.values()) {
    const byClose = sortedBy(group, (p) => num(p.closeTime));
    const byOpen = sortedBy(group, (p) => num(p.openTime));
    // Each run of equal close times keeps its smallest open time, so a walk back can step over a
    // whole run at once when nobody in it opened before the position asked about: thousands of
    // positions at one instant stay linear.
    const runStart = new Array(byClose.length), runLeast = new Array(byClose.length);
    for (let i = 0; i < byClose.length; i++) {
      const same = i > 0 && num(byClose[i].closeTime) === num(byClose[i - 1].closeTime);
      runStart[i] = same ? runStart[i - 1] : i;
      runLeast[i] = same ? Math.min(runLeast[i - 1], num(byClose[i].openTime)) : num(byClose[i].openTime);
    }
    // the least open time of each run, read from its last member
    const least = new Array(byClose.length);
    for (let i = byClose.length - 1; i >= 0; i--) least[i] = (i + 1 < byClose.length && runStart[i + 1] === runStart[i]) ? least[i + 1] : runLeast[i];
    let j = 0;
    for (const p of byOpen) {
      const at = num(p.openTime);
      while (j < byClose.length && num(byClose[j].closeTime) <= at) j++;
      let k = j - 1, prev = null;
      while (k >= 0) {
        if (least[k] >= at) { k = runStart[k] - 1; continue; }
        const q = byClose[k];
        if (q !== p && num(q.openTime) < at) { prev = q; break; }
        k--;
      }
      if (prev) pairs.push({ t: p, prev });
    }
  }
  return sortedBy(pairs, (x) => num(x.t.openTime));
}

export function startKnown(trades, live = 10000) {
  const list = trades || [];
  let best = 0;
  for (const t of list) {
    const b = Number(t.startBalance);
    if (b > 0 && b <= 1e15 && b > best) best = b;
  }
  if (best > 0) return best;
  if (!list.length || list.some((t) => t.session === 'this one')) return Number(live) || 10000;
  return 0;
}

export function startOf(trades, live = 10000) { return startKnown(trades, live) || 10000; }

export function streaks(trades) {
  const list = trades || [];
  return done(streakSteps(list.map((p) => num(p.profit)), list.map(whenClosed)));
}

const DAY = 86400;

export function risk(trades, balance = 10000) { return done(riskSteps(trades, balance)); }

function* riskSteps(trades, balance) {
  const all = trades || [];
  const withTime = [];
  for (let i = 0; i < all.length; i++) {
    if (i % STEP === STEP - 1) yield;
    const t = all[i];
    if (whenClosed(t) !== 0) withTime.push(t);
  }
  const dated = yield* sortedSteps(withTime, whenClosed);
  if (!dated.length) return { sharpe: null, maxDrawdown: 0, maxDrawdownPct: 0, recovery: 0 };
  const first = Math.floor(whenClosed(dated[0]) / DAY), lastDay = Math.floor(whenClosed(dated[dated.length - 1]) / DAY);
  // each day's money: in a table by day when the span is of a sane length, else in a map
  const span = lastDay - first + 1;
  const table = span <= DAY_TABLE ? { sum: new Float64Array(span), traded: new Uint8Array(span) } : null;
  const days = table ? null : new Map();
  let equity = balance, peak = balance, maxDrawdown = 0, maxDrawdownPct = 0;
  let at = 0;
  for (const t of dated) {
    if (++at % STEP === 0) yield;
    const v = num(t.profit);
    equity += v;
    if (equity > peak) peak = equity;
    const fall = peak - equity;
    if (fall > maxDrawdown) maxDrawdown = fall;
    if (peak > 0 && fall / peak * 100 > maxDrawdownPct) maxDrawdownPct = fall / peak * 100;
    const d = Math.floor(whenClosed(t) / DAY);
    if (table) { const k = d - first; table.sum[k] = (table.sum[k] || 0) + v; table.traded[k] = 1; } else days.set(d, (days.get(d) || 0) + v);
  }
  const net = equity - balance;
  const returns = [];
  let running = balance;
  for (let d = first; d <= lastDay; d++) {
    if ((d - first) % STEP === STEP - 1) yield;
    const traded = table ? table.traded[d - first] === 1 : days.has(d);
    const weekday = ((d + 4) % 7 + 7) % 7; // day 0 of Unix time was a Thursday; 0 = Sunday
    if (!traded && (weekday === 0 || weekday === 6)) continue;
    const v = traded ? (table ? table.sum[d - first] : days.get(d)) : 0;
    returns.push(running > 0 ? v / running : 0);
    running += v;
  }
  let sharpe = null;
  if (returns.length >= 20) {
    const mean = returns.reduce((a, b) => a + b, 0) / returns.length;
    const sd = Math.sqrt(returns.reduce((a, b) => a + (b - mean) ** 2, 0) / (returns.length - 1));
    if (sd > 0) sharpe = mean / sd * Math.sqrt(252);
  }
  const recovery = maxDrawdown > 0 ? net / maxDrawdown : net > 0 ? Infinity : 0;
  return { sharpe, sharpeDays: returns.length, spanDays: lastDay - first + 1, maxDrawdown, maxDrawdownPct, recovery };
}
const DAY_TABLE = 1 << 20;

function* expectancySteps(rows) {
  const groups = new Map();
  const sums = [], totals = [];
  let i = 0;
  for (const t of rows) {
    if (++i % STEP === 0) yield;
    if (!(Number(t.risk) > 0)) continue;
    const k = t.ticket != null && t.ticket !== ''
      ? 't|' + text(t.session) + '|' + text(t.symbol) + '|' + text(t.ticket) + '|' + text(t.openTime)
      : 'l|' + text(t.symbol) + '|' + text(t.openTime) + '|' + text(t.open) + '|' + text(tradeSide(t)) + '|' + text(t.closeTime);
    let g = groups.get(k);
    if (g === undefined) { g = sums.length; groups.set(k, g); sums.push(0); totals.push(0); }
    const w = weight(t.lots);
    sums[g] += rMultiple(t) * w;
    totals[g] += w;
  }
  if (!groups.size) return null;
  let s = 0;
  for (let g = 0; g < sums.length; g++) s += sums[g] / totals[g];
  return s / groups.size;
}

// The figures of a list `positions` gave with its keys apart, read straight off its positions; null
// when one of them is not of that list or stands twice (it was changed since), for the long way.
function* apartSteps(list, by) {
  const n = list.length;
  const call = {};
  const held = new Array(n), keys = new Array(n);
  const out = { n, profit: new Float64Array(n), mae: new Array(n), mfe: new Array(n), risk: new Array(n), when: new Float64Array(n), held, keys };
  for (let i = 0; i < n; i++) {
    if (i % STEP === STEP - 1) yield;
    const t = list[i];
    const h = HELD.get(t);
    if (h === undefined || h.by !== by || h.seen === call) return null;
    h.seen = call;
    held[i] = h; keys[i] = h.key;
    const v = t.profit;
    out.profit[i] = Number.isFinite(v) ? v : num(v);
    out.mae[i] = t.mae; out.mfe[i] = t.mfe; out.risk[i] = t.risk;
    out.when[i] = num(t.closeTime) || num(t.time);
  }
  return out;
}

// `expectancyR` over the rows under LIST, grouping rows with tickets by the keys already made: a row's
// ticket group is its position key, which its held record or `joinedSteps` already has.
function* expectancyJoinedSteps(list, held, keys) {
  const tickets = new Map(), loose = new Map();
  const sums = [], totals = [];
  const visit = (t, known) => {
    if (!(Number(t.risk) > 0)) return;
    let groups, k;
    if (t.ticket != null && t.ticket !== '') { groups = tickets; k = known !== null ? known : positionKey(t); }
    else { groups = loose; k = text(t.symbol) + '|' + text(t.openTime) + '|' + text(t.open) + '|' + text(tradeSide(t)) + '|' + text(t.closeTime); }
    let g = groups.get(k);
    if (g === undefined) { g = sums.length; groups.set(k, g); sums.push(0); totals.push(0); }
    const w = weight(t.lots);
    sums[g] += rMultiple(t) * w;
    totals[g] += w;
  };
  for (let i = 0; i < list.length; i++) {
    if (i % STEP === STEP - 1) yield;
    const h = held[i];
    if (h === undefined) visit(list[i], keys[i]);
    else if (Array.isArray(h.rows)) for (const r of h.rows) visit(r, h.rowKey);
    else visit(h.rows, h.rowKey);
  }
  if (!sums.length) return null;
  let s = 0;
  for (let g = 0; g < sums.length; g++) s += sums[g] / totals[g];
  return s / sums.length;
}

const plain = (t) => { const p = t !== null && typeof t === 'object' && Object.getPrototypeOf(t); return p === Object.prototype || p === null; };
const carries = (t, f) => Object.prototype.propertyIsEnumerable.call(t, f);

// The fields a summary reads of each position, joined as `positions` joins them but without making
// the positions themselves: per position, in the order `positions` gives them.
// Also gives each element's held record and key, for the grouping of `expectancyJoined`. KEYS, where
// given, are the elements' position keys, already made.
function* joinedSteps(list, given) {
  const apart = APART.get(list);
  if (apart !== undefined && apart.n === list.length) {
    const f = yield* apartSteps(list, apart.by);
    if (f !== null) return f;
  }
  const made = new Map();
  const profit = [], mae = [], mfe = [], risk = [], closeTime = [], time = [], last = [];
  const held = new Array(list.length), keys = new Array(list.length);
  for (let i = 0; i < list.length; i++) {
    if (i % STEP === STEP - 1) yield;
    const t = list[i];
    const h = HELD.get(t);
    const k = h !== undefined && h.key !== null ? h.key : given ? given[i] : positionKey(t);
    held[i] = h; keys[i] = k;
    const j = made.get(k);
    if (j === undefined) {
      made.set(k, profit.length);
      profit.push(t.profit); mae.push(t.mae); mfe.push(t.mfe); risk.push(t.risk); closeTime.push(t.closeTime); time.push(t.time); last.push(i);
    } else {
      if (carries(t, 'risk')) risk[j] = t.risk;
      if (carries(t, 'time')) time[j] = t.time;
      profit[j] = num(profit[j]) + num(t.profit);
      closeTime[j] = Math.max(num(closeTime[j]), num(t.closeTime));
      mae[j] = Math.max(num(mae[j]), num(t.mae));
      mfe[j] = Math.max(num(mfe[j]), num(t.mfe));
      last[j] = i;
    }
  }
  const slot = new Int32Array(list.length).fill(-1);
  for (let j = 0; j < last.length; j++) slot[last[j]] = j;
  const n = last.length;
  const out = { n, profit: new Float64Array(n), mae: new Array(n), mfe: new Array(n), risk: new Array(n), when: new Float64Array(n), held, keys };
  let at = 0;
  for (let i = 0; i < slot.length; i++) {
    const j = slot[i];
    if (j < 0) continue;
    const v = profit[j];
    out.profit[at] = Number.isFinite(v) ? v : num(v);
    out.mae[at] = mae[j]; out.mfe[at] = mfe[j]; out.risk[at] = risk[j];
    out.when[at] = num(closeTime[j]) || num(time[j]);
    at++;
  }
  return out;
}

function* streakSteps(profit, when) {
  const n = profit.length;
  let order = null;
  for (let i = 1; i < n; i++) if (when[i] < when[i - 1]) { order = yield* sortedSteps(Array.from({ length: n }, (_, k) => k), (k) => when[k]); break; }
  let win = 0, loss = 0, maxWin = 0, maxLoss = 0, lastProfit = 0;
  for (let i = 0; i < n; i++) {
    if (i % STEP === STEP - 1) yield;
    const v = profit[order ? order[i] : i];
    lastProfit = v;
    if (v > 0) { win++; loss = 0; } else if (v < 0) { loss++; win = 0; }
    if (win > maxWin) maxWin = win;
    if (loss > maxLoss) maxLoss = loss;
  }
  const currentStreak = lastProfit > 0 ? win : lastProfit < 0 ? -loss : 0;
  return { maxWinStreak: maxWin, maxLossStreak: maxLoss, currentStreak };
}

// The figures `joinedSteps` gives, read off positions already made.
function figuresOf(ps) {
  return { n: ps.length, profit: Float64Array.from(ps, (p) => num(p.profit)), mae: ps.map((p) => p.mae), mfe: ps.map((p) => p.mfe),
    risk: ps.map((p) => p.risk), when: Float64Array.from(ps, whenClosed) };
}

export function summarise(rows, balance = 10000) { return done(summarySteps(rows, balance)); }

// The steps of `summarise`, for a caller that runs them a slice at a time. KEYS: the rows' position
// keys (`positionKey`), where the caller has made them already.
export function* summarySteps(rows, balance = 10000, keys = null) {
  if (!rows || !rows.length) return { trades: 0 };
  // rows that are not plain objects are joined the long way, copying field by field as `positions` does
  const f = rows.every(plain) ? yield* joinedSteps(rows, keys && keys.length === rows.length ? keys : null) : figuresOf(positions(rows));
  const n = f.n;
  let wins = 0, losses = 0, won = 0, lost = 0, net = 0, maeWins = 0, mfeLosses = 0;
  let stopped = 0, maeR = 0, mfeR = 0, stoppedWins = 0, maeRWins = 0, stoppedLosses = 0, mfeRLosses = 0;
  for (let i = 0; i < n; i++) {
    if (i % STEP === STEP - 1) yield;
    const v = f.profit[i];
    net += v;
    if (v > 0) { wins++; won += v; maeWins += num(f.mae[i]); } else if (v < 0) { losses++; lost += v; mfeLosses += num(f.mfe[i]); }
    const r = Number(f.risk[i]);
    if (r > 0) {
      stopped++;
      const a = num(f.mae[i]) / r, b = num(f.mfe[i]) / r;
      maeR += a; mfeR += b;
      if (v > 0) { stoppedWins++; maeRWins += a; } else if (v < 0) { stoppedLosses++; mfeRLosses += b; }
    }
  }
  lost = -lost;
  const money = yield* moneySteps(rows);
  const expectancy = f.held ? yield* expectancyJoinedSteps(rows, f.held, f.keys) : yield* expectancySteps(money);
  const streak = yield* streakSteps(f.profit, f.when);
  const fall = yield* riskSteps(money, balance);
  return {
    trades: n,
    wins,
    losses,
    winRate: wins / n * 100,
    net,
    expectancy: net / n,
    profitFactor: losses ? won / lost : won > 0 ? Infinity : 0,
    avgWin: wins ? won / wins : 0,
    avgLoss: losses ? lost / losses : 0,
    maeOfWins: wins ? maeWins / wins : 0,
    mfeOfLosses: losses ? mfeLosses / losses : 0,
    expectancyR: expectancy,
    maeR: stopped ? maeR / stopped : null,
    mfeR: stopped ? mfeR / stopped : null,
    maeRWins: stoppedWins ? maeRWins / stoppedWins : null,
    mfeRLosses: stoppedLosses ? mfeRLosses / stoppedLosses : null,
    maeRof: stopped,
    ...streak,
    ...fall,
  };
}

const quantile = (sorted, q) => sorted[Math.round(q * (sorted.length - 1))];

export function distribution(trades, bins = 16) {
  const list = trades || [];
  const withStop = list.filter((t) => Number(t.risk) > 0).length;
  const unit = list.length && withStop >= 0.8 * list.length ? 'R' : 'money';
  if (!list.length) return { unit, bins: [], values: [] };
  const values = list.map((t) => Math.max(-1e12, Math.min(1e12, unit === 'R' ? rMultiple(t) : num(t.profit))));
  let lo = values[0], hi = lo;
  for (const v of values) { if (v < lo) lo = v; if (v > hi) hi = v; }
  if (hi - lo < 1e-9) { lo -= 0.5; hi += 0.5; }
  const width = (hi - lo) / bins;
  const out = [];
  for (let i = 0; i < bins; i++) out.push({ from: lo + i * width, to: lo + (i + 1) * width, count: 0 });
  for (const v of values) out[Math.max(0, Math.min(bins - 1, Math.floor((v - lo) / width)))].count++;
  const sorted = values.slice().sort((a, b) => a - b);
  const n = sorted.length;
  const total = values.reduce((a, b) => a + b, 0);
  const top = sorted.slice(n - Math.max(1, Math.round(n * 0.05))).reduce((a, b) => a + b, 0);
  return {
    unit, bins: out, values,
    median: quantile(sorted, 0.5), p05: quantile(sorted, 0.05), p95: quantile(sorted, 0.95),
    worst: sorted[0], best: sorted[n - 1],
    tailShare: total > 0 ? top / total * 100 : 0,
  };
}

export const MOST_CHOICES = 200;

export function mostUsed(values, keep) {
  const counts = new Map();
  for (const v of values || []) countIn(counts, v);
  return choicesOf(counts, keep);
}

// One more of V in COUNTS, the tally `mostUsed` keeps (empty values are not counted).
export function countIn(counts, v) {
  if (v == null || v === '') return;
  const s = String(v);
  counts.set(s, (counts.get(s) || 0) + 1);
}

// The choices `mostUsed` gives from its tally.
export function choicesOf(counts, keep) {
  let kept = [...counts.keys()];
  if (kept.length > MOST_CHOICES) {
    kept = kept.map((v, i) => [v, counts.get(v), i]).sort((a, b) => b[1] - a[1] || a[2] - b[2]).slice(0, MOST_CHOICES).map((x) => x[0]);
    if (keep != null && keep !== '' && counts.has(String(keep)) && !kept.includes(String(keep))) kept.push(String(keep));
  }
  return kept.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

export function groupBy(trades, key) {
  const read = typeof key === 'function' ? key : (t) => t[key];
  const groups = new Map();
  for (const t of trades || []) {
    const v = read(t);
    const name = v == null || v === '' || v === 0 ? '—' : String(v);
    if (!groups.has(name)) groups.set(name, []);
    groups.get(name).push(t);
  }
  const out = [...groups].map(([name, rows]) => ({ name, ...summarise(rows) }));
  return out.map((g, i) => [g, i]).sort((a, b) => b[0].net - a[0].net || a[1] - b[1]).map((x) => x[0]);
}

const hour2 = (h) => `${String(h).padStart(2, '0')}:00`;

export function departures(trades, { sessionFrom = null, sessionTo = null } = {}) {
  const list = trades || [];
  const rules = [
    { key: 'widened', label: 'Stop moved away from price', broke: (t) => num(t.stopWidened) > 0 },
    { key: 'untagged', label: 'Taken without saying what the setup was', broke: (t) => text(t.tag).trim() === '' },
    { key: 'noStop', label: 'Taken with no stop at all', broke: (t) => !(Number(t.risk) > 0) },
  ];
  if (sessionFrom != null && sessionTo != null) {
    const from = Number(sessionFrom), to = Number(sessionTo);
    rules.push({
      key: 'outside', label: 'Opened outside {from}–{to} UTC', labelVals: { from: hour2(from), to: hour2(to) },
      broke: (t) => {
        const h = new Date(num(t.openTime) * 1000).getUTCHours();
        return from <= to ? h < from || h >= to : h < from && h >= to;
      },
    });
  }
  const broken = new Set();
  const kinds = [];
  for (const r of rules) {
    const hit = list.filter((t) => r.broke(t));
    for (const t of hit) broken.add(t);
    if (!hit.length) continue;
    kinds.push({
      key: r.key, label: r.label, labelVals: r.labelVals || {}, count: hit.length,
      net: hit.reduce((a, t) => a + num(t.profit), 0),
      winRate: hit.filter((t) => num(t.profit) > 0).length / hit.length * 100,
    });
  }
  return { total: list.length, clean: summarise(list.filter((t) => !broken.has(t))), kinds };
}

// ---- a MetaTrader 4 statement saved as HTML

function cellText(html) {
  return html.replace(/<[^>]*>/g, '')
    .replace(/&nbsp;/gi, ' ').replace(/&lt;/gi, '<').replace(/&gt;/gi, '>').replace(/&amp;/gi, '&')
    .trim();
}

function statementNumber(s) {
  const v = String(s == null ? '' : s).replace(/[\s,]/g, '');
  if (v === '') return 0;
  return /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(v) ? Number(v) : undefined;
}

function statementTime(s) {
  const m = /(\d{4})\.(\d{2})\.(\d{2})\s+(\d{2}):(\d{2})/.exec(s || '');
  if (!m) return undefined;
  const t = Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5]) / 1000;
  return Number.isFinite(t) ? t : undefined;
}

export function parseStatement(html) {
  const out = [];
  let skipping = false;
  for (const m of String(html || '').matchAll(/<tr\b[^>]*>([\s\S]*?)<\/tr\s*>/gi)) {
    const cells = [...m[1].matchAll(/<t[dh]\b[^>]*>([\s\S]*?)(?=<t[dh]\b|<\/t[dh]\s*>|$)/gi)].map((c) => cellText(c[1]));
    if (!cells.length) continue;
    const head = cells.join(' ').toLowerCase().replace(/^\s+/, '');
    if (/^(open trades|working orders)\b/.test(head)) { skipping = true; continue; }
    if (/^closed\s+(transactions|trades)\b/.test(head)) { skipping = false; continue; }
    if (skipping || cells.length < 10) continue;
    const type = cells[2].toLowerCase();
    if (type !== 'buy' && type !== 'sell') continue;
    const n = cells.length;
    const openTime = statementTime(cells[1]), closeTime = statementTime(cells[8]);
    const open = statementNumber(cells[5]), gross = statementNumber(cells[n - 1]);
    if (openTime === undefined || closeTime === undefined || open === undefined || gross === undefined) continue;
    const close = statementNumber(cells[9]);
    const stop = statementNumber(cells[6]);
    const swap = statementNumber(cells[n - 2]) || 0;
    const commission = n >= 14 ? -((statementNumber(cells[n - 4]) || 0) + (statementNumber(cells[n - 3]) || 0)) : 0;
    const row = {
      symbol: cells[4] ? cells[4].toUpperCase() : '?',
      side: type === 'buy' ? 1 : -1,
      lots: statementNumber(cells[3]) || 0,
      open, close: close === undefined ? open : close,
      openTime, closeTime,
      profit: gross + swap - commission, gross, commission: commission || 0, swap,
      risk: stop ? Math.abs(open - stop) : 0,
      reason: 'real', tag: '', note: '', mae: 0, mfe: 0, session: 'statement', real: true,
    };
    if (/^\d{1,15}$/.test(cells[0])) row.ticket = Number(cells[0]);
    out.push(row);
  }
  return sortedBy(out, (r) => r.closeTime);
}

// ---- an exit re-run with a moved stop or a target

export function rerun(trade, bars, { stopMult = 1, targetR = 0 } = {}) {
  const side = Number(trade.side) === -1 ? -1 : 1;
  const risk = Number(trade.risk) > 0 ? Number(trade.risk) : 0;
  const open = Number(trade.open), close = Number(trade.close);
  const openTime = num(trade.openTime), closeTime = num(trade.closeTime);
  const stop = risk ? open - side * risk * stopMult : null;
  const target = risk && targetR ? open + side * risk * targetR : null;
  const gained = (close - open) * side;
  const stoppedOut = risk > 0 && (gained <= -risk * (1 - 1e-6) || (trade.reason === 'sl' && gained < 0));
  // a wider stop keeps a trade that was stopped out open past its real close
  const walkOn = target === null && stopMult > 1 && stoppedOut;
  const list = bars || [];
  for (const b of list) {
    if (b.t <= openTime) continue;
    if (stop !== null && (side > 0 ? b.l <= stop : b.h >= stop)) return { exit: stop, at: b.t, why: 'stop' };
    if (target !== null && (side > 0 ? b.h >= target : b.l <= target)) return { exit: target, at: b.t, why: 'target' };
    if (target === null && !walkOn && b.t >= closeTime) return { exit: close, at: closeTime, why: 'as it was' };
  }
  const last = list[list.length - 1];
  if (last && last.t > openTime) return { exit: last.c, at: last.t, why: 'window ended' };
  return { exit: close, at: closeTime, why: 'no bars' };
}

export function valueOf(trade, exit) {
  const side = Number(trade.side) === -1 ? -1 : 1;
  const moved = (Number(exit) - Number(trade.open)) * side;
  const was = (Number(trade.close) - Number(trade.open)) * side;
  const gross = trade.gross != null ? Number(trade.gross) : Number(trade.profit);
  if (!was || !gross || !Number.isFinite(was) || !Number.isFinite(gross)) return null;
  const v = moved * (gross / was) + num(trade.swap) - num(trade.commission);
  return Number.isFinite(v) ? v : null;
}

export function inPoints(trade, inst) {
  if (!trade.real) return trade;
  const point = Number(inst && inst.point);
  if (!(point > 0)) return null;
  return { ...trade, open: Math.round(Number(trade.open) / point), close: Math.round(Number(trade.close) / point), risk: Math.round(num(trade.risk) / point) };
}

// ---- Monte Carlo

// The generator's right shift is arithmetic (sign bit copied): kept so, since every figure a person
// has seen from a seed depends on it.
export function generator(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s ^ (s << 13)) >>> 0;
    s = (s ^ ((s | 0) >> 17)) >>> 0;
    s = (s ^ (s << 5)) >>> 0;
    return s / 4294967296;
  };
}

function walk(order, balance, keepPath) {
  let equity = balance, peak = balance, dd = 0, ruined = false;
  const path = keepPath ? [balance] : null;
  for (const p of order) {
    equity += p;
    if (equity <= 0) { ruined = true; dd = 100; equity = 0; if (path) path.push(0); break; }
    if (equity > peak) peak = equity;
    if (peak > 0 && (peak - equity) / peak * 100 > dd) dd = (peak - equity) / peak * 100;
    if (path) path.push(equity);
  }
  return { equity, dd, ruined, path };
}

export function shuffle(trades, { runs = 1000, balance = 10000, seed = 1 } = {}) {
  const profits = (trades || []).map((t) => t.profit).filter((v) => typeof v === 'number' && Number.isFinite(v));
  const n = profits.length;
  if (n < 2) return null;
  const draw = generator(seed);
  const orderDd = [], sampleDd = [], finals = [], curves = [];
  let orderRuin = 0, sampleRuin = 0, profitable = 0;
  const order = profits.slice(), sample = new Array(n);
  for (let r = 0; r < runs; r++) {
    for (let i = 0; i < n; i++) order[i] = profits[i];
    for (let i = n - 1; i >= 1; i--) {
      const j = Math.floor(draw() * (i + 1));
      const x = order[i]; order[i] = order[j]; order[j] = x;
    }
    const a = walk(order, balance, r < 40);
    orderDd.push(a.dd);
    if (a.ruined) orderRuin++;
    if (a.path) curves.push(a.path);
    for (let i = 0; i < n; i++) sample[i] = profits[Math.floor(draw() * n)];
    const b = walk(sample, balance, false);
    sampleDd.push(b.dd);
    finals.push(b.equity);
    if (b.ruined) sampleRuin++;
    if (b.equity > balance) profitable++;
  }
  const up = (a, b) => a - b;
  orderDd.sort(up); sampleDd.sort(up); finals.sort(up);
  return {
    runs, trades: n, startBalance: balance, actual: balance + profits.reduce((a, b) => a + b, 0),
    medianDrawdown: quantile(orderDd, 0.5), worstDrawdown: quantile(orderDd, 0.95),
    ruinRate: orderRuin / runs * 100,
    median: quantile(finals, 0.5), worstCase: quantile(finals, 0.05), bestCase: quantile(finals, 0.95),
    profitable: profitable / runs * 100,
    sampleDrawdown: quantile(sampleDd, 0.95), sampleRuin: sampleRuin / runs * 100,
    curves,
  };
}
