// The expert rule's pieces that need no page: the box's sample text, the run's limits, the order a
// ctx.buy or ctx.sell asks for, and the context handed to the rule at each closed candle. The
// context is made inside the rule's own worker; its orders go out through `ask`, which answers
// the account's reply as plain data.

export const MOST_LOGS = 200;
export const STUCK_MS = 10000;
export const STUCK = 'It took too long and was stopped.';

export const EXPERT_SAMPLE = `// This strategy runs once for each candle that closes.
//   ctx.c ctx.o ctx.h ctx.l         the candle that just closed (prices)
//   ctx.C(n) ctx.H(n) ctx.L(n)      the candle n back (0 is the one that closed)
//   ctx.highest(n) ctx.lowest(n)    the highest high / lowest low of the n candles before it
//   ctx.pos.count / .long / .short  the positions open now
//   ctx.buy(lots, {slPts, tpPts})   buy at the market, stop and target in points
//   ctx.sell(...)                   the same, selling
//   ctx.closeAll()                  close everything open
//   ctx.log("...")                  keep a note for the end of the run
// (Empty — write your own, or leave it and use the To-MetaTrader export.)
`;

export function candlesWanted(v) {
  const n = Number(v);
  if (!Number.isFinite(n) || n === 0) return 300;
  return Math.min(5000, Math.max(50, Math.round(n)));
}

export function stepCap(target, tfMinutes) {
  return target * Math.max(2, Math.round(Number(tfMinutes) || 0)) * 6 + 500;
}

const whole = (v) => { const n = Math.trunc(Number(v)); return Number.isFinite(n) && n > 0 ? n : 0; };

export function orderOf(lots, o) {
  const n = Number(lots);
  const x = o && typeof o === 'object' ? o : {};
  return { lots: Math.max(0.01, Number.isFinite(n) ? n : 0.01), sl: whole(x.slPts), tp: whole(x.tpPts), trail: whole(x.trailPts) };
}

// candles: the closed candles known, oldest first, in real prices; the last is the one that closed.
export function contextOf(candles, i, pos, ask, logs) {
  const last = candles.length - 1;
  const back = (n) => { const k = Math.max(0, Math.trunc(Number(n) || 0)); return candles[last - k] || candles[last]; };
  const span = (n, skip, pick, better) => {
    const from = Math.max(0, Math.trunc(Number(skip ?? 1)) || 0), count = Math.max(1, Math.trunc(Number(n) || 0));
    let best = null;
    for (let k = from; k < from + count; k++) {
      const c = candles[last - k];
      if (!c) break;
      if (best === null || better(pick(c), best)) best = pick(c);
    }
    return best === null ? pick(candles[last]) : best;
  };
  const c = candles[last];
  return {
    i, t: c.t, o: c.o, h: c.h, l: c.l, c: c.c, price: c.c,
    O: (n = 0) => back(n).o, H: (n = 0) => back(n).h, L: (n = 0) => back(n).l, C: (n = 0) => back(n).c,
    highest: (n, skip = 1) => span(n, skip, (x) => x.h, (a, b) => a > b),
    lowest: (n, skip = 1) => span(n, skip, (x) => x.l, (a, b) => a < b),
    pos: { count: pos.count | 0, long: pos.long | 0, short: pos.short | 0 },
    buy: (lots, o) => ask('buy', orderOf(lots, o)),
    sell: (lots, o) => ask('sell', orderOf(lots, o)),
    closeAll: () => ask('closeAll', {}),
    log: (m) => { if (logs.length < MOST_LOGS) logs.push(String(m)); },
  };
}
