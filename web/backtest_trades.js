// A walk's trades as columns, for handing them from a worker to the page: cloning tens of
// thousands of records field by field is the longest part of the hand-over, where a block of
// numbers per field is nearly free. Written for the account's own records: every trade is made
// again with the same fields in the same order and the same values. A list of any other shape is
// not put in columns (and goes as it is).
const FIELDS = ['ticket', 'symbol', 'side', 'lots', 'open', 'openTime', 'sl', 'tp', 'trail', 'best', 'openSpread', 'commission', 'swap', 'close', 'closeTime', 'gross', 'profit', 'reason', 'comment', 'note', 'tag', 'mae', 'mfe', 'risk', 'stopWidened', 'widenedBy', 'spot', 'margin', 'mmr', 'isolated', 'run', 'after', 'feeRate', 'exitRate', 'entryFee', 'fundedTo', 'rollDay', 'swapDay', 'walkedTo', 'histFrom', 'liveFrom', 'liveSl', 'liveTp', 'charges', 'hist', 'replay'];
// one reader a field, each reading one field of one shape
const GET = [
  (t) => t.ticket,
  (t) => t.symbol,
  (t) => t.side,
  (t) => t.lots,
  (t) => t.open,
  (t) => t.openTime,
  (t) => t.sl,
  (t) => t.tp,
  (t) => t.trail,
  (t) => t.best,
  (t) => t.openSpread,
  (t) => t.commission,
  (t) => t.swap,
  (t) => t.close,
  (t) => t.closeTime,
  (t) => t.gross,
  (t) => t.profit,
  (t) => t.reason,
  (t) => t.comment,
  (t) => t.note,
  (t) => t.tag,
  (t) => t.mae,
  (t) => t.mfe,
  (t) => t.risk,
  (t) => t.stopWidened,
  (t) => t.widenedBy,
  (t) => t.spot,
  (t) => t.margin,
  (t) => t.mmr,
  (t) => t.isolated,
  (t) => t.run,
  (t) => t.after,
  (t) => t.feeRate,
  (t) => t.exitRate,
  (t) => t.entryFee,
  (t) => t.fundedTo,
  (t) => t.rollDay,
  (t) => t.swapDay,
  (t) => t.walkedTo,
  (t) => t.histFrom,
  (t) => t.liveFrom,
  (t) => t.liveSl,
  (t) => t.liveTp,
  (t) => t.charges,
  (t) => t.hist,
  (t) => t.replay,
];

// Trades made or sent at a time: a few milliseconds of the page's.
export const TRADES_A_TASK = 2000;

const UNDEFINED = 0, NUMBERS = 1, FLAGS = 2, VALUES = 3;

// One field of every trade: { kind, values }.
function column(trades, get) {
  const n = trades.length;
  let numbers = true, flags = true, none = true;
  for (let i = 0; i < n; i++) {
    const v = get(trades[i]);
    if (typeof v !== 'number') numbers = false;
    if (typeof v !== 'boolean') flags = false;
    if (v !== undefined) none = false;
    if (!numbers && !flags && !none) break;
  }
  if (none) return { kind: UNDEFINED, values: null };
  if (numbers) { const a = new Float64Array(n); for (let i = 0; i < n; i++) a[i] = get(trades[i]); return { kind: NUMBERS, values: a }; }
  if (flags) { const a = new Uint8Array(n); for (let i = 0; i < n; i++) a[i] = get(trades[i]) ? 1 : 0; return { kind: FLAGS, values: a }; }
  const a = new Array(n);
  for (let i = 0; i < n; i++) a[i] = get(trades[i]);
  return { kind: VALUES, values: a };
}

// { n, cols } of the trades, or null where one is not of the account's shape.
export function tradeColumns(trades) {
  for (const t of trades) {
    const ks = Object.keys(t);
    if (ks.length !== FIELDS.length) return null;
    for (let k = 0; k < ks.length; k++) if (ks[k] !== FIELDS[k]) return null;
  }
  return { n: trades.length, cols: GET.map((get) => column(trades, get)) };
}

// The blocks of numbers of `tradeColumns`' answer, to be moved rather than copied.
export const blocksOf = (tc) => tc.cols.filter((c) => c.kind === NUMBERS || c.kind === FLAGS).map((c) => c.values.buffer);

const at = (c, i) => (c.kind === UNDEFINED ? undefined : c.kind === FLAGS ? c.values[i] === 1 : c.values[i]);

// The trades `from` up to `to` of `tradeColumns`' answer, made on `proto`.
export function tradesFrom(tc, from, to, proto) {
  const cs = tc.cols;
  const out = new Array(Math.max(0, to - from));
  for (let i = from; i < to; i++) {
    const t = Object.create(proto);
    t.ticket = at(cs[0], i);
    t.symbol = at(cs[1], i);
    t.side = at(cs[2], i);
    t.lots = at(cs[3], i);
    t.open = at(cs[4], i);
    t.openTime = at(cs[5], i);
    t.sl = at(cs[6], i);
    t.tp = at(cs[7], i);
    t.trail = at(cs[8], i);
    t.best = at(cs[9], i);
    t.openSpread = at(cs[10], i);
    t.commission = at(cs[11], i);
    t.swap = at(cs[12], i);
    t.close = at(cs[13], i);
    t.closeTime = at(cs[14], i);
    t.gross = at(cs[15], i);
    t.profit = at(cs[16], i);
    t.reason = at(cs[17], i);
    t.comment = at(cs[18], i);
    t.note = at(cs[19], i);
    t.tag = at(cs[20], i);
    t.mae = at(cs[21], i);
    t.mfe = at(cs[22], i);
    t.risk = at(cs[23], i);
    t.stopWidened = at(cs[24], i);
    t.widenedBy = at(cs[25], i);
    t.spot = at(cs[26], i);
    t.margin = at(cs[27], i);
    t.mmr = at(cs[28], i);
    t.isolated = at(cs[29], i);
    t.run = at(cs[30], i);
    t.after = at(cs[31], i);
    t.feeRate = at(cs[32], i);
    t.exitRate = at(cs[33], i);
    t.entryFee = at(cs[34], i);
    t.fundedTo = at(cs[35], i);
    t.rollDay = at(cs[36], i);
    t.swapDay = at(cs[37], i);
    t.walkedTo = at(cs[38], i);
    t.histFrom = at(cs[39], i);
    t.liveFrom = at(cs[40], i);
    t.liveSl = at(cs[41], i);
    t.liveTp = at(cs[42], i);
    t.charges = at(cs[43], i);
    t.hist = at(cs[44], i);
    t.replay = at(cs[45], i);
    out[i - from] = t;
  }
  return out;
}
