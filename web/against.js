// Pairs the trades of two lists that were the same trade (same side, spans that overlap, ends
// included) and reads what each side made: the trades only a rule took, those only the person took,
// and, on the trades both took, whose exits did better. Plain functions, no state.

const sideOf = (t) => (t && t.side != null ? t.side : 0);
const openOf = (t) => Number(t.openTime) || 0;
const shutOf = (t) => Number(t.closeTime) || openOf(t);
const money = (t) => { const v = Number(t.profit); return Number.isFinite(v) ? v : 0; };

export function sameTrade(a, b) {
  return sideOf(a) === sideOf(b) && openOf(a) <= shutOf(b) && openOf(b) <= shutOf(a);
}

// A maximum tree over the shuts of one lane: a taken trade's leaf becomes minus infinity, and the
// first or last leaf of a range holding at least a value is found in logarithmic steps.
class ShutTree {
  constructor(values) {
    let size = 1;
    while (size < values.length) size *= 2;
    this.size = size;
    this.node = new Float64Array(2 * size).fill(-Infinity);
    for (let i = 0; i < values.length; i++) this.node[size + i] = values[i];
    for (let i = size - 1; i >= 1; i--) this.node[i] = Math.max(this.node[2 * i], this.node[2 * i + 1]);
  }
  take(i) {
    let k = this.size + i;
    this.node[k] = -Infinity;
    for (k >>= 1; k >= 1; k >>= 1) this.node[k] = Math.max(this.node[2 * k], this.node[2 * k + 1]);
  }
  // first (or last) leaf in [l, r] whose value is at least x, else -1
  find(l, r, x, last) {
    if (l > r) return -1;
    const go = (k, lo, hi) => {
      if (hi < l || lo > r || this.node[k] < x) return -1;
      if (lo === hi) return lo;
      const mid = (lo + hi) >> 1;
      if (last) { const f = go(2 * k + 1, mid + 1, hi); return f >= 0 ? f : go(2 * k, lo, mid); }
      const f = go(2 * k, lo, mid);
      return f >= 0 ? f : go(2 * k + 1, mid + 1, hi);
    };
    return go(1, 0, this.size - 1);
  }
}

// the count of sorted values at most x
function atMost(sorted, x) {
  let lo = 0, hi = sorted.length;
  while (lo < hi) { const m = (lo + hi) >> 1; if (sorted[m] <= x) lo = m + 1; else hi = m; }
  return lo;
}
function below(sorted, x) {
  let lo = 0, hi = sorted.length;
  while (lo < hi) { const m = (lo + hi) >> 1; if (sorted[m] < x) lo = m + 1; else hi = m; }
  return lo;
}

export function pair(mine, theirs) {
  const ours = mine || [], others = theirs || [];
  const lanes = new Map();
  others.forEach((t, i) => {
    const s = sideOf(t);
    if (!lanes.has(s)) lanes.set(s, []);
    lanes.get(s).push(i);
  });
  for (const [s, idx] of lanes) {
    idx.sort((a, b) => openOf(others[a]) - openOf(others[b]) || a - b);
    lanes.set(s, { idx, opens: idx.map((i) => openOf(others[i])), tree: new ShutTree(idx.map((i) => shutOf(others[i]))) });
  }
  const used = new Uint8Array(others.length);
  const both = [], onlyMine = [];
  const order = ours.map((t, i) => [openOf(t), i]).sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  for (const [, i] of order) {
    const t = ours[i];
    const lane = lanes.get(sideOf(t));
    if (!lane) { onlyMine.push(t); continue; }
    const a = openOf(t), e = shutOf(t);
    let before = lane.tree.find(0, atMost(lane.opens, Math.min(a, e)) - 1, a, true);
    if (before >= 0) before = lane.tree.find(below(lane.opens, lane.opens[before]), before, a, false);
    const after = lane.tree.find(atMost(lane.opens, a), atMost(lane.opens, e) - 1, a, false);
    let pick = before;
    if (after >= 0) {
      if (before < 0) pick = after;
      else {
        const db = a - lane.opens[before], da = lane.opens[after] - a;
        if (da < db || (da === db && lane.idx[after] < lane.idx[before])) pick = after;
      }
    }
    if (pick < 0) { onlyMine.push(t); continue; }
    lane.tree.take(pick);
    used[lane.idx[pick]] = 1;
    both.push({ mine: t, theirs: others[lane.idx[pick]] });
  }
  return { both, onlyMine, onlyTheirs: others.filter((_, i) => !used[i]) };
}

function tally(list) {
  let wins = 0, net = 0, wonBy = 0, lostBy = 0;
  for (const t of list) {
    const v = money(t);
    net += v;
    if (v > 0) { wins++; wonBy += v; } else if (v < 0) lostBy += v;
  }
  return { trades: list.length, wins, net, wonBy, lostBy };
}

const held = (t) => (Number(t.closeTime) || 0) - (Number(t.openTime) || 0);

export function compare(mine, theirs) {
  const ours = mine || [], others = theirs || [];
  const p = pair(ours, others);
  let m = 0, th = 0, better = 0, longer = 0;
  for (const { mine: a, theirs: b } of p.both) {
    m += money(a); th += money(b);
    if (money(a) > money(b)) better++;
    longer += held(a) - held(b);
  }
  const net = (list) => list.reduce((s, t) => s + money(t), 0);
  return {
    missed: tally(p.onlyTheirs),
    discretion: tally(p.onlyMine),
    exits: { trades: p.both.length, mine: m, theirs: th, difference: m - th, betterCount: better, heldLonger: p.both.length ? longer / p.both.length : 0 },
    totals: { mine: net(ours), theirs: net(others), mineTrades: ours.length, theirsTrades: others.length },
    pairs: p.both,
  };
}

export function readable(c) {
  const trades = c.totals.mineTrades, paired = c.exits.trades;
  return {
    enough: trades >= 30, trades, pairedEnough: paired >= 20, paired,
    why: trades < 30 ? 'Too few trades to say who traded better. The counts below are still facts; the totals are not yet evidence of anything.' : '',
  };
}
