// The converter's vocabulary: Pine's colours, labels and bar series, and the built-in calls with
// the operation each is written as, its argument names, and which of them must be fixed.

// ---- colours and labels ----

// Pine's colour names in this program's own palette.
export const COLOURS = {
  red: '#e04f5f', maroon: '#e04f5f', green: '#26a67b', lime: '#26a67b', teal: '#26a67b', blue: '#59a5ff', aqua: '#59a5ff',
  navy: '#2f81f7', orange: '#f0b429', yellow: '#f0b429', purple: '#c88bfa', fuchsia: '#c88bfa', white: '#dfe5ee',
  gray: '#8a93a5', grey: '#8a93a5', silver: '#8a93a5', black: '#0e1219', olive: '#8a9a26',
};
export const LABEL_SPACES = /^(?:strategy|currency|format|display|location|shape|size|extend|xloc|yloc|scale|order|adjustment|barmerge|text|font|position|hline|plot|line|label|input)\.[A-Za-z_.]+$/;
export const STRATEGY_LABELS = new Set(['strategy.long', 'strategy.short', 'strategy.percent_of_equity', 'strategy.fixed', 'strategy.cash',
  'strategy.commission.percent', 'strategy.commission.cash_per_contract', 'strategy.commission.cash_per_order', 'strategy.oca.none',
  'strategy.oca.cancel', 'strategy.oca.reduce', 'strategy.direction.long', 'strategy.direction.short', 'strategy.direction.all']);
export const ACCOUNT_NAMES = /^strategy\.(?:account_currency|avg_|closedtrades|equity|eventrades|gross|initial_capital|losstrades|margin_liquidation_price|max_|netprofit|openprofit|opentrades|position_|wintrades)/;
export const SERIES = { close: 'C', open: 'O', high: 'H', low: 'L', volume: 'V', hl2: 'HL2', hlc3: 'HLC3', ohlc4: 'OHLC4', hlcc4: 'HLCC4' };
export const V4_STYLES = new Set(['line', 'linebr', 'stepline', 'histogram', 'cross', 'area', 'areabr', 'columns', 'circles']);
export const V4_DASHES = new Set(['solid', 'dotted', 'dashed']);
const PLAIN = /^[A-Za-z_]\w*$/;
export const plainName = (s) => PLAIN.test(s) && s !== '__proto__';
export const OBJECT_NAMES = new Set(Object.getOwnPropertyNames(Object.prototype));

// ---- built-in calls ----
// unit: 'same' keeps the unit of the first argument, 'P' a price, 'N' a plain number.
// fixed: argument places that must hold the same value on every bar (lengths). remembers: the
// call looks back over earlier bars, so it cannot run on some bars only in column mode.
export const TA = {
  'ta.sma': { args: ['source', 'length'], code: 'SMA', unit: 'same', fixed: [1], remembers: true },
  'ta.ema': { args: ['source', 'length'], code: 'EMA', unit: 'same', fixed: [1], remembers: true },
  'ta.rma': { args: ['source', 'length'], code: 'RMA', unit: 'same', fixed: [1], remembers: true },
  'ta.wma': { args: ['source', 'length'], code: 'WMA', unit: 'same', fixed: [1], remembers: true },
  'ta.stdev': { args: ['source', 'length', 'biased'], code: 'STDEV', unit: 'same', fixed: [1, 2], remembers: true },
  'ta.rsi': { args: ['source', 'length'], code: 'RSI', unit: 'N', fixed: [1], remembers: true },
  'ta.highest': { args: ['source', 'length'], code: 'HIGHEST', unit: 'same', fixed: [1], remembers: true, oneArg: 'H' },
  'ta.lowest': { args: ['source', 'length'], code: 'LOWEST', unit: 'same', fixed: [1], remembers: true, oneArg: 'L' },
  'ta.atr': { args: ['length'], code: 'ATR', unit: 'P', fixed: [0], remembers: true },
  'ta.change': { args: ['source', 'length'], code: 'R.change', unit: 'same', remembers: true, history: true },
  'ta.mom': { args: ['source', 'length'], code: 'R.mom', unit: 'same', remembers: true, history: true },
  'ta.crossover': { args: ['source1', 'source2'], code: 'R.crossover', unit: 'N', remembers: true },
  'ta.crossunder': { args: ['source1', 'source2'], code: 'R.crossunder', unit: 'N', remembers: true },
  'ta.cross': { args: ['source1', 'source2'], code: 'R.cross', unit: 'N', remembers: true },
  'ta.barssince': { args: ['condition'], code: 'R.barssince', unit: 'N', remembers: true },
  'ta.valuewhen': { args: ['condition', 'source', 'occurrence'], code: 'R.valuewhen', unit: 'second', remembers: true },
  'ta.pivothigh': { args: ['source', 'leftbars', 'rightbars'], code: 'R.pivothigh', unit: 'same', fixed: [1, 2], remembers: true, oneArg: 'H' },
  'ta.pivotlow': { args: ['source', 'leftbars', 'rightbars'], code: 'R.pivotlow', unit: 'same', fixed: [1, 2], remembers: true, oneArg: 'L' },
  'ta.cum': { args: ['source'], code: 'CUM', unit: 'same', remembers: true },
  // The true range reads the bar and the one before it whichever branch runs: no window to keep.
  'ta.tr': { args: ['handle_na'], code: 'TR', unit: 'P', bars: true },
  'ta.sar': { args: ['start', 'inc', 'max'], code: 'SAR', unit: 'P', remembers: true },
  'ta.hma': { args: ['source', 'length'], code: 'HMA', unit: 'same', fixed: [1], remembers: true },
  'ta.cci': { args: ['source', 'length'], code: 'CCI', unit: 'N', fixed: [1], remembers: true },
  'ta.roc': { args: ['source', 'length'], code: 'ROC', unit: 'N', fixed: [1], remembers: true },
  'ta.linreg': { args: ['source', 'length', 'offset'], code: 'LINREG', unit: 'same', fixed: [1, 2], remembers: true },
  'ta.percentrank': { args: ['source', 'length'], code: 'PERCENTRANK', unit: 'N', fixed: [1], remembers: true },
  'ta.correlation': { args: ['source1', 'source2', 'length'], code: 'CORREL', unit: 'N', fixed: [2], remembers: true },
  'math.sum': { args: ['source', 'length'], code: 'R.sum', unit: 'same', fixed: [1], remembers: true },
  'ta.sum': { args: ['source', 'length'], code: 'R.sum', unit: 'same', fixed: [1], remembers: true },
  'ta.vwma': { args: ['source', 'length'], code: 'VWMA', unit: 'same', fixed: [1], remembers: true, volume: true },
  'ta.mfi': { args: ['series', 'length'], code: 'MFI', unit: 'N', fixed: [1], remembers: true, volume: true },
  'ta.variance': { args: ['source', 'length', 'biased'], code: 'VARIANCE', unit: '?', fixed: [1], remembers: true },
  'ta.dev': { args: ['source', 'length'], code: 'DEV', unit: 'same', fixed: [1], remembers: true },
  'ta.median': { args: ['source', 'length'], code: 'MEDIAN', unit: 'same', fixed: [1], remembers: true },
  'ta.highestbars': { args: ['source', 'length'], code: 'HIGHESTBARS', unit: 'N', fixed: [1], remembers: true, oneArg: 'H' },
  'ta.lowestbars': { args: ['source', 'length'], code: 'LOWESTBARS', unit: 'N', fixed: [1], remembers: true, oneArg: 'L' },
  'ta.rising': { args: ['source', 'length'], code: 'RISING', unit: 'N', fixed: [1], remembers: true },
  'ta.falling': { args: ['source', 'length'], code: 'FALLING', unit: 'N', fixed: [1], remembers: true },
  'ta.stoch': { args: ['source', 'high', 'low', 'length'], code: 'STOCH', unit: 'N', fixed: [3], remembers: true },
  'ta.wpr': { args: ['length'], code: 'WPR', unit: 'N', fixed: [0], remembers: true },
  'ta.alma': { args: ['series', 'length', 'offset', 'sigma', 'floor'], code: 'ALMA', unit: 'same', fixed: [1, 2, 3, 4], remembers: true },
  'ta.vwap': { args: ['source'], code: 'VWAP', unit: 'same', remembers: true, volume: true },
  'math.abs': { args: ['number'], code: 'R.abs', unit: 'same' },
  'math.sqrt': { args: ['number'], code: 'R.sqrt', unit: 'N' },
  'math.log': { args: ['number'], code: 'R.log', unit: 'N' },
  'math.exp': { args: ['number'], code: 'R.exp', unit: 'N' },
  'math.pow': { args: ['base', 'exponent'], code: 'R.pow', unit: 'N' },
  'math.floor': { args: ['number'], code: 'R.floor', unit: 'same', curved: true },
  'math.ceil': { args: ['number'], code: 'R.ceil', unit: 'same', curved: true },
  'math.round': { args: ['number', 'precision'], code: 'R.round', unit: 'same', curved: true },
  'math.sign': { args: ['number'], code: 'R.sign', unit: 'N' },
  'math.max': { args: null, code: 'R.max', unit: 'same' },
  'math.min': { args: null, code: 'R.min', unit: 'same' },
  'math.avg': { args: null, code: 'R.avg', unit: 'same' },
  nz: { args: ['source', 'replacement'], code: 'R.nz', unit: 'same' },
  na: { args: ['x'], code: 'R.isna', unit: 'N' },
  fixnan: { args: ['source'], code: 'FIXNAN', unit: 'same', remembers: true },
  int: { args: ['x'], code: 'TRUNC', unit: 'same', int: true },
  float: { args: ['x'], code: '', unit: 'same' },
  bool: { args: ['x'], code: 'R.bool', unit: 'N' },
};
// Arguments checked as lengths where the module runs: an offset or a count of pivot bars is not one.
export const LENGTH_ARGS = new Set(['length', 'fastlen', 'slowlen', 'siglen', 'diLength', 'adxSmoothing', 'atrPeriod']);
export const TUPLES = {
  'ta.supertrend': { args: ['factor', 'atrPeriod'], code: 'SUPERTREND', units: ['P', 'N'], fixed: [1] },
  'ta.bb': { args: ['series', 'length', 'mult'], code: 'BB', units: ['same', 'same', 'same'], fixed: [1] },
  'ta.macd': { args: ['source', 'fastlen', 'slowlen', 'siglen'], code: 'MACD', units: ['same', 'same', 'same'], fixed: [1, 2, 3] },
  'ta.dmi': { args: ['diLength', 'adxSmoothing'], code: 'DMI', units: ['N', 'N', 'N'], fixed: [0, 1] },
  'ta.kc': { args: ['series', 'length', 'mult', 'useTrueRange'], code: 'KC', units: ['same', 'same', 'same'], fixed: [1, 2, 3] },
};
export const V4 = ['sma', 'ema', 'rma', 'wma', 'stdev', 'rsi', 'highest', 'lowest', 'atr', 'change', 'mom', 'crossover', 'crossunder', 'cross',
  'barssince', 'valuewhen', 'pivothigh', 'pivotlow', 'cum', 'supertrend', 'bb', 'macd', 'sar', 'hma', 'cci', 'roc', 'linreg',
  'percentrank', 'correlation', 'sum', 'vwma', 'mfi', 'variance', 'dev', 'median', 'highestbars', 'lowestbars', 'rising', 'falling', 'stoch', 'wpr',
  'alma', 'vwap', 'dmi', 'kc', 'tr'];
export const V4_MATH = ['abs', 'sqrt', 'log', 'exp', 'pow', 'floor', 'ceil', 'round', 'sign', 'max', 'min', 'avg'];
export const COSMETIC = new Set(['plotcandle', 'plotbar', 'bgcolor', 'barcolor', 'fill', 'alertcondition', 'alert']);
