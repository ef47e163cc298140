// The built-in indicators: each kind's label, pane, settings and what its build draws from the
// building blocks, and the five shelves of the indicator panel. CATALOGUE stays an open object:
// the panel adds the person's own kinds to it at run time (and puts a replaced built-in back).
import * as B from './indicators_blocks.js';

const { list, closesF, highsF, lowsF, volumesF, trueRangeF, smaF, emaF, smmaF, stdevF, extremeF, rsiF, macdF, minus } = B._inner;
const closesOf = (b) => list(closesF(b));

const GRID = '#3a4356', MIDDLE = '#252c3a', QUIET = '#8a93a5';
// Kinds whose every guide is drawn in the quiet grey rather than the grid colour.
const QUIET_LEVELS = new Set(['tsi', 'dpo', 'cmo', 'kst', 'coppock', 'klinger', 'ppo', 'crsi', 'bop', 'massindex', 'rvol',
  'chaikinvol', 'volosc', 'percentb', 'smi', 'elder', 'cmf', 'choppiness', 'fisher', 'eom']);
// The one guide of a kind that marks its middle.
const MIDDLES = { rsi: 50, cci: 0, aroon: 50 };

const own = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
const P = (key, label, value, min, max, step) => (step === undefined ? { key, label, value, min, max } : { key, label, value, min, max, step });
const line = (values, colour, width, dash) => (dash ? { values, colour, width, dash } : { values, colour, width });
const named = (name, values, colour, width, dash) => ({ name, ...line(values, colour, width, dash) });

function levelsOf(kind, values) {
  return values.map((value) => ({
    value,
    colour: QUIET_LEVELS.has(kind) ? QUIET : own(MIDDLES, kind) && MIDDLES[kind] === value ? MIDDLE : GRID,
  }));
}
const only = (values, keep) => values.map((v, i) => (keep(i) ? v : null));

function stochRsi(c, rsiLen, stochLen, smooth) {
  const r = rsiF(c, B.wholeLength(rsiLen)), n = B.wholeLength(stochLen), len = r.length, raw = new Float64Array(len).fill(NaN);
  const hi = extremeF(r, n, true), lo = extremeF(r, n, false);
  for (let i = 0; i < len; i++) raw[i] = hi[i] === lo[i] ? 50 : 100 * (r[i] - lo[i]) / (hi[i] - lo[i]);
  return list(smaF(raw, B.wholeLength(smooth)));
}
// Two value lists made from one average and a distance from it, a gap wherever either is.
function around(mid, dist, k) {
  const n = mid.length, up = new Float64Array(n), lo = new Float64Array(n);
  for (let i = 0; i < n; i++) { up[i] = mid[i] + k * dist[i]; lo[i] = mid[i] - k * dist[i]; }
  return [list(up), list(lo)];
}

// Each entry: [shelf, kind, definition without its build, build(bars, p, def)]. The build gets the
// settings with any missing or unusable value replaced by its default.
const ENTRIES = [
  // ---- trend and averages ----
  ['trend', 'sma', { label: 'Moving average (SMA)', separate: false, params: [P('period', 'Period', 20, 1, 500)] },
    (b, p) => ({ lines: [line(B.sma(closesOf(b), p.period), '#f0b429', 1.4)] })],
  ['trend', 'ema', { label: 'Moving average (EMA)', separate: false, params: [P('period', 'Period', 50, 1, 500)] },
    (b, p) => ({ lines: [line(B.ema(closesOf(b), p.period), '#59a5ff', 1.4)] })],
  ['trend', 'wma', { label: 'Moving average (weighted)', separate: false, params: [P('period', 'Period', 20, 1, 500)] },
    (b, p) => ({ lines: [line(B.wma(closesOf(b), p.period), '#f0b429', 1.4)] })],
  ['trend', 'smma', { label: 'Moving average (smoothed)', separate: false, params: [P('period', 'Period', 20, 1, 500)] },
    (b, p) => ({ lines: [line(B.smma(closesOf(b), p.period), '#59a5ff', 1.4)] })],
  ['trend', 'dema', { label: 'Double exponential (DEMA)', separate: false, params: [P('period', 'Period', 21, 1, 500)] },
    (b, p) => ({ lines: [line(B.dema(closesOf(b), p.period), '#26a67b', 1.4)] })],
  ['trend', 'tema', { label: 'Triple exponential (TEMA)', separate: false, params: [P('period', 'Period', 21, 1, 500)] },
    (b, p) => ({ lines: [line(B.tema(closesOf(b), p.period), '#c88bfa', 1.4)] })],
  ['trend', 'hull', { label: 'Hull moving average', separate: false, params: [P('period', 'Period', 21, 2, 500)] },
    (b, p) => ({ lines: [line(B.hull(closesOf(b), p.period), '#f07d4f', 1.6)] })],
  ['trend', 'kama', { label: 'Adaptive average (KAMA)', separate: false, params: [P('period', 'Period', 10, 2, 200), P('fast', 'Fast', 2, 1, 50), P('slow', 'Slow', 30, 2, 200)] },
    (b, p) => ({ lines: [line(B.kama(closesOf(b), p.period, p.fast, p.slow), '#59a5ff', 1.4)] })],
  ['trend', 'lsma', { label: 'Linear regression (LSMA)', separate: false, params: [P('period', 'Period', 25, 2, 500), P('offset', 'Offset', 0, 0, 50)] },
    (b, p) => ({ lines: [line(B.linreg(closesOf(b), p.period, p.offset), '#59a5ff', 2)] })],
  ['trend', 'alma', { label: 'ALMA', separate: false, params: [P('period', 'Period', 9, 2, 500), P('offset', 'Offset', 0.85, 0, 1, 0.05), P('sigma', 'Sigma', 6, 1, 20)] },
    (b, p) => ({ lines: [line(B.alma(closesOf(b), p.period, p.offset, p.sigma), '#c77dff', 2)] })],
  ['trend', 'zlema', { label: 'Zero-lag EMA', separate: false, params: [P('period', 'Period', 21, 2, 500)] },
    (b, p) => ({ lines: [line(B.zlema(closesOf(b), p.period), '#35c4a7', 2)] })],
  ['trend', 'vwma', { label: 'Volume weighted MA', separate: false, needsVolume: true, params: [P('period', 'Period', 20, 2, 500)] },
    (b, p) => ({ lines: [line(B.vwma(closesOf(b), list(volumesF(b)), p.period), '#f0b429', 2)] })],
  ['trend', 'vwap', { label: 'VWAP (daily)', separate: false, needsVolume: true, params: [] },
    (b) => ({ lines: [line(B.vwap(b), '#f0b429', 1.4, [5, 3])] })],
  ['trend', 'avwap', { label: 'VWAP, anchored', separate: false, needsVolume: true, params: [P('back', 'Bars back', 200, 2, 5000)] },
    (b, p) => ({ lines: [line(B.anchoredVwap(b, p.back), '#f0b429', 2)] })],
  ['trend', 'ribbon', { label: 'Moving average ribbon', separate: false, swatches: ['#7fb0ff', '#4c8dff', '#2f6bff', '#26a67b', '#e0b03a', '#e0663a'],
    params: [P('start', 'Shortest', 20, 2, 500), P('step', 'Step', 20, 1, 200), P('count', 'How many', 6, 2, 12)] },
  (b, p, def) => {
    const count = Math.floor(p.count + 0.5), sw = Array.isArray(def.swatches) && def.swatches.length ? def.swatches : ['#7fb0ff'];
    return { lines: B.maRibbon(b, p.start, p.step, count).map((values, k) => named(String(p.start + p.step * k), values, sw[k % sw.length], 1)) };
  }],
  ['trend', 'supertrend', { label: 'SuperTrend', separate: false, params: [P('period', 'ATR period', 10, 1, 200), P('mult', 'Multiple', 3, 0.1, 15, 0.1)] },
    (b, p) => {
      const { line: st, dir } = B.supertrend(b, p.period, p.mult);
      return { lines: [named('Rising', only(st, (i) => dir[i] > 0), '#26a67b', 1.6), named('Falling', only(st, (i) => dir[i] < 0), '#e04f5f', 1.6)] };
    }],
  ['trend', 'ichimoku', { label: 'Ichimoku', separate: false, params: [P('tenkan', 'Tenkan', 9, 1, 200), P('kijun', 'Kijun', 26, 1, 400), P('senkou', 'Senkou', 52, 1, 500)] },
    (b, p) => {
      const x = B.ichimoku(b, p.tenkan, p.kijun, p.senkou);
      return {
        lines: [named('Tenkan', x.tenkan, '#e04f5f', 1.2), named('Kijun', x.kijun, '#59a5ff', 1.2), named('Senkou A', x.spanA, '#26a67b', 1),
          named('Senkou B', x.spanB, '#f0b429', 1), named('Chikou', x.chikou, '#8a93a5', 1, [3, 3])],
        band: { name: 'Kumo', upper: x.spanA, lower: x.spanB, colour: 'rgba(138,147,165,0.08)' },
      };
    }],
  ['trend', 'psar', { label: 'Parabolic SAR', separate: false, params: [P('step', 'Step', 0.02, 0.001, 0.5, 0.001), P('max', 'Maximum', 0.2, 0.01, 1, 0.01)] },
    (b, p) => ({ dots: [{ values: B.psar(b, p.step, p.max), colour: '#c88bfa', size: 1.6 }] })],
  ['trend', 'alligator', { label: 'Alligator', separate: false, swatches: ['#9273e8', '#d173e8', '#e873bd'], params: [] },
    (b, p, def) => {
      const x = B.alligator(b), sw = Array.isArray(def.swatches) ? def.swatches : [];
      return { lines: [named('Jaw', x.jaw, sw[0] || '#9273e8', 1.3), named('Teeth', x.teeth, sw[1] || '#d173e8', 1.2), named('Lips', x.lips, sw[2] || '#e873bd', 1.1)] };
    }],
  ['trend', 'adx', { label: 'ADX', separate: true, params: [P('period', 'Period', 14, 2, 200)] },
    (b, p) => {
      const x = B.adx(b, p.period, p.period);
      return { lines: [named('ADX', x.adx, '#f0b429', 1.6), named('+DI', x.plusDI, '#26a67b', 1.1), named('-DI', x.minusDI, '#e04f5f', 1.1)], levels: levelsOf('adx', [25]), range: [0, 100] };
    }],
  ['trend', 'aroon', { label: 'Aroon', separate: true, params: [P('period', 'Period', 14, 2, 200)] },
    (b, p) => {
      const x = B.aroon(b, p.period);
      return { lines: [named('Up', x.up, '#26a67b', 1.3), named('Down', x.down, '#e04f5f', 1.3)], levels: levelsOf('aroon', [50]), range: [0, 100] };
    }],
  ['trend', 'trix', { label: 'TRIX', separate: true, params: [P('period', 'Period', 14, 2, 200)] },
    (b, p) => ({ lines: [line(B.trix(closesOf(b), p.period), '#59a5ff', 1.4)], levels: levelsOf('trix', [0]) })],
  ['trend', 'vortex', { label: 'Vortex', separate: true, params: [P('period', 'Period', 14, 2, 500)] },
    (b, p) => { const x = B.vortex(b, p.period); return { lines: [named('VI+', x.plus, '#26a67b', 2), named('VI-', x.minus, '#e0505f', 2)] }; }],
  ['trend', 'dpo', { label: 'Detrended price oscillator', separate: true, params: [P('period', 'Period', 21, 2, 500)] },
    (b, p) => ({ lines: [line(B.dpo(b, p.period), '#c77dff', 2)], levels: levelsOf('dpo', [0]) })],
  ['trend', 'coppock', { label: 'Coppock curve', separate: true, params: [P('long', 'Long ROC', 14, 1, 200), P('short', 'Short ROC', 11, 1, 200), P('period', 'Smoothing', 10, 1, 200)] },
    (b, p) => ({ lines: [line(B.coppock(b, p.long, p.short, p.period), '#e0663a', 2)], levels: levelsOf('coppock', [0]) })],

  // ---- oscillators ----
  ['osc', 'rsi', { label: 'RSI', separate: true, params: [P('period', 'Period', 14, 2, 200)] },
    (b, p) => ({ lines: [line(B.rsi(closesOf(b), p.period), '#c88bfa', 1.4)], levels: levelsOf('rsi', [70, 50, 30]), range: [0, 100] })],
  ['osc', 'macd', { label: 'MACD', separate: true, params: [P('fast', 'Fast', 12, 1, 200), P('slow', 'Slow', 26, 2, 400), P('signal', 'Signal', 9, 1, 200)] },
    (b, p) => {
      const m = macdF(closesF(b), p.fast, p.slow, p.signal);
      return { lines: [named('MACD', list(m.line), '#59a5ff', 1.4), named('Signal', list(m.signal), '#e04f5f', 1.2)], bars: { values: list(m.hist) }, levels: levelsOf('macd', [0]) };
    }],
  ['osc', 'ppo', { label: 'Percentage price oscillator', separate: true, swatches: ['#59a5ff', '#f0b429'], params: [P('fast', 'Fast', 12, 2, 200), P('slow', 'Slow', 26, 2, 400), P('signal', 'Signal', 9, 1, 200)] },
    (b, p) => {
      const x = B.ppo(b, p.fast, p.slow, p.signal);
      return { lines: [named('PPO', x.line, '#59a5ff', 2), named('Signal', x.signal, '#f0b429', 1)], bars: { values: x.hist }, levels: levelsOf('ppo', [0]) };
    }],
  ['osc', 'stochastic', { label: 'Stochastic', separate: true, params: [P('k', '%K', 5, 1, 200), P('slowing', 'Slowing', 3, 1, 50), P('d', '%D', 3, 1, 50)] },
    (b, p) => {
      const x = B.stochastic(b, p.k, p.slowing, p.d);
      return { lines: [named('%K', x.k, '#59a5ff', 1.4), named('%D', x.d, '#f0b429', 1.2, [3, 3])], levels: levelsOf('stochastic', [80, 20]), range: [0, 100] };
    }],
  ['osc', 'stochrsi', { label: 'Stochastic RSI', separate: true, params: [P('rsi', 'RSI period', 14, 2, 200), P('stoch', 'Stochastic', 14, 2, 200), P('smooth', 'Smoothing', 3, 1, 50)] },
    (b, p) => ({ lines: [line(stochRsi(closesF(b), p.rsi, p.stoch, p.smooth), '#f0b429', 1.4)], levels: levelsOf('stochrsi', [80, 20]), range: [0, 100] })],
  ['osc', 'smi', { label: 'Stochastic momentum (SMI)', separate: true, swatches: ['#59a5ff', '#f0b429'], params: [P('period', 'Period', 10, 2, 500), P('smooth', 'Smoothing', 3, 1, 100), P('signal', 'Signal', 3, 1, 100)] },
    (b, p) => {
      const x = B.smi(b, p.period, p.smooth, p.smooth, p.signal);
      return { lines: [named('SMI', x.line, '#59a5ff', 2), named('Signal', x.signal, '#f0b429', 1)], levels: levelsOf('smi', [40, 0, -40]), range: [-100, 100] };
    }],
  ['osc', 'cci', { label: 'CCI', separate: true, params: [P('period', 'Period', 14, 2, 200)] },
    (b, p) => ({ lines: [line(B.cci(b, p.period), '#f0b429', 1.4)], levels: levelsOf('cci', [100, 0, -100]) })],
  ['osc', 'momentum', { label: 'Momentum', separate: true, params: [P('period', 'Period', 14, 1, 200)] },
    (b, p) => ({ lines: [line(B.momentum(closesOf(b), p.period), '#59a5ff', 1.4)], levels: levelsOf('momentum', [100]) })],
  ['osc', 'roc', { label: 'Rate of change', separate: true, params: [P('period', 'Period', 14, 1, 200)] },
    (b, p) => ({ lines: [line(B.roc(closesOf(b), p.period), '#c88bfa', 1.4)], levels: levelsOf('roc', [0]) })],
  ['osc', 'williams', { label: 'Williams %R', separate: true, params: [P('period', 'Period', 14, 2, 200)] },
    (b, p) => ({ lines: [line(B.williamsR(b, p.period), '#f0b429', 1.4)], levels: levelsOf('williams', [-20, -80]), range: [-100, 0] })],
  ['osc', 'demarker', { label: 'DeMarker', separate: true, params: [P('period', 'Period', 14, 2, 200)] },
    (b, p) => ({ lines: [line(B.demarker(b, p.period), '#26a67b', 1.4)], levels: levelsOf('demarker', [0.7, 0.3]), range: [0, 1] })],
  ['osc', 'ultimate', { label: 'Ultimate oscillator', separate: true, params: [P('p1', 'Fast', 7, 1, 100), P('p2', 'Middle', 14, 2, 200), P('p3', 'Slow', 28, 3, 400)] },
    (b, p) => ({ lines: [line(B.ultimate(b, p.p1, p.p2, p.p3), '#c88bfa', 1.4)], levels: levelsOf('ultimate', [70, 30]), range: [0, 100] })],
  ['osc', 'rvi', { label: 'Relative vigour', separate: true, params: [P('period', 'Period', 10, 2, 200)] },
    (b, p) => { const x = B.rvi(b, p.period); return { lines: [named('RVI', x.line, '#59a5ff', 1.4), named('Signal', x.signal, '#e04f5f', 1.1)], levels: levelsOf('rvi', [0]) }; }],
  ['osc', 'osma', { label: 'OsMA', separate: true, params: [P('fast', 'Fast', 12, 1, 200), P('slow', 'Slow', 26, 2, 400), P('signal', 'Signal', 9, 1, 200)] },
    (b, p) => ({ bars: { values: list(macdF(closesF(b), p.fast, p.slow, p.signal).hist) }, levels: levelsOf('osma', [0]) })],
  ['osc', 'awesome', { label: 'Awesome oscillator', separate: true, params: [] },
    (b) => ({ bars: { values: B.awesome(b) }, levels: levelsOf('awesome', [0]) })],
  ['osc', 'accelerator', { label: 'Accelerator oscillator', separate: true, params: [] },
    (b) => ({ bars: { values: B.accelerator(b) }, levels: levelsOf('accelerator', [0]) })],
  ['osc', 'bears', { label: 'Bears power', separate: true, params: [P('period', 'Period', 13, 1, 200)] },
    (b, p) => ({ bars: { values: list(minus(lowsF(b), emaF(closesF(b), B.wholeLength(p.period)))) }, levels: levelsOf('bears', [0]) })],
  ['osc', 'bulls', { label: 'Bulls power', separate: true, params: [P('period', 'Period', 13, 1, 200)] },
    (b, p) => ({ bars: { values: list(minus(highsF(b), emaF(closesF(b), B.wholeLength(p.period)))) }, levels: levelsOf('bulls', [0]) })],
  ['osc', 'fisher', { label: 'Fisher transform', separate: true, params: [P('period', 'Period', 9, 2, 500)] },
    (b, p) => { const x = B.fisher(b, p.period); return { lines: [named('Fisher', x.fisher, '#59a5ff', 2), named('Trigger', x.trigger, '#f0b429', 1)], levels: levelsOf('fisher', [0]) }; }],
  ['osc', 'choppiness', { label: 'Choppiness index', separate: true, params: [P('period', 'Period', 14, 2, 500)] },
    (b, p) => ({ lines: [line(B.choppiness(b, p.period), '#c77dff', 2)], levels: levelsOf('choppiness', [61.8, 38.2]) })],
  ['osc', 'tsi', { label: 'True strength index', separate: true, swatches: ['#59a5ff', '#f0b429'], params: [P('slow', 'Slow', 25, 2, 200), P('fast', 'Fast', 13, 2, 200), P('signal', 'Signal', 13, 1, 200)] },
    (b, p) => { const x = B.tsi(b, p.slow, p.fast, p.signal); return { lines: [named('TSI', x.line, '#59a5ff', 2), named('Signal', x.signal, '#f0b429', 1)], levels: levelsOf('tsi', [0]) }; }],
  ['osc', 'cmo', { label: 'Chande momentum (CMO)', separate: true, params: [P('period', 'Period', 9, 2, 500)] },
    (b, p) => ({ lines: [line(B.cmo(b, p.period), '#35c4a7', 2)], levels: levelsOf('cmo', [50, 0, -50]), range: [-100, 100] })],
  ['osc', 'kst', { label: 'Know sure thing (KST)', separate: true, swatches: ['#59a5ff', '#f0b429'],
    params: [P('r1', 'ROC 1', 10, 1, 200), P('r2', 'ROC 2', 15, 1, 200), P('r3', 'ROC 3', 20, 1, 200), P('r4', 'ROC 4', 30, 1, 200), P('signal', 'Signal', 9, 1, 200)] },
  (b, p) => {
    const x = B.kst(b, p.r1, p.r2, p.r3, p.r4, 10, 10, 10, 15, p.signal);
    return { lines: [named('KST', x.line, '#59a5ff', 2), named('Signal', x.signal, '#f0b429', 1)], levels: levelsOf('kst', [0]) };
  }],
  ['osc', 'crsi', { label: 'Connors RSI', separate: true, params: [P('rsi', 'RSI period', 3, 1, 200), P('streak', 'Streak', 2, 1, 200), P('rank', 'Rank', 100, 2, 500)] },
    (b, p) => ({ lines: [line(B.connorsRsi(b, p.rsi, p.streak, p.rank), '#c77dff', 2)], levels: levelsOf('crsi', [90, 10]), range: [0, 100] })],
  ['osc', 'bop', { label: 'Balance of power', separate: true, params: [P('period', 'Smoothing', 14, 1, 500)] },
    (b, p) => ({ lines: [line(B.balanceOfPower(b, p.period), '#26a67b', 2)], levels: levelsOf('bop', [0]), range: [-1, 1] })],
  ['osc', 'elder', { label: 'Elder impulse', separate: true, params: [P('ema', 'Trend', 13, 2, 500), P('fast', 'Fast', 12, 2, 200), P('slow', 'Slow', 26, 2, 400), P('signal', 'Signal', 9, 1, 200)] },
    (b, p) => ({ bars: { values: B.elderImpulse(b, p.ema, p.fast, p.slow, p.signal) }, levels: levelsOf('elder', [0]), range: [-1.4, 1.4] })],

  // ---- channels and volatility ----
  ['band', 'bollinger', { label: 'Bollinger bands', separate: false, params: [P('period', 'Period', 20, 2, 500), P('dev', 'Deviations', 2, 0.1, 6, 0.1)] },
    (b, p) => {
      const c = closesF(b), n = B.wholeLength(p.period), midF = smaF(c, n), [upper, lower] = around(midF, stdevF(c, n, midF), p.dev);
      return {
        lines: [named('Upper', upper, '#8a93a5', 1), named('Middle', list(midF), '#8a93a5', 1, [4, 4]), named('Lower', lower, '#8a93a5', 1)],
        band: { name: 'Band', upper, lower, colour: 'rgba(138,147,165,0.07)' },
      };
    }],
  ['band', 'percentb', { label: 'Bollinger %B', separate: true, params: [P('period', 'Period', 20, 2, 500), P('mult', 'Deviations', 2, 0.5, 6, 0.1)] },
    (b, p) => ({ lines: [line(B.percentB(b, p.period, p.mult), '#59a5ff', 2)], levels: levelsOf('percentb', [1, 0]), range: [-0.2, 1.2] })],
  ['band', 'bandwidth', { label: 'Bollinger bandwidth', separate: true, params: [P('period', 'Period', 20, 2, 500), P('mult', 'Deviations', 2, 0.5, 6, 0.1)] },
    (b, p) => ({ lines: [line(B.bandwidth(b, p.period, p.mult), '#c77dff', 2)] })],
  ['band', 'envelopes', { label: 'Envelopes', separate: false, params: [P('period', 'Period', 20, 1, 500), P('percent', 'Percent', 0.5, 0.01, 20, 0.01)] },
    (b, p) => {
      const midF = smaF(closesF(b), B.wholeLength(p.period)), [upper, lower] = around(midF, midF, p.percent / 100);
      return { lines: [named('Upper', upper, '#8a93a5', 1), named('Lower', lower, '#8a93a5', 1)], band: { name: 'Band', upper, lower, colour: 'rgba(138,147,165,0.06)' } };
    }],
  ['band', 'keltner', { label: 'Keltner channel', separate: false, params: [P('period', 'Period', 20, 2, 500), P('mult', 'ATR multiple', 2, 0.1, 10, 0.1)] },
    (b, p) => {
      const n = B.wholeLength(p.period), midF = emaF(closesF(b), n), [upper, lower] = around(midF, smmaF(trueRangeF(b), n), p.mult);
      return {
        lines: [named('Upper', upper, '#26a67b', 1), named('Middle', list(midF), '#26a67b', 1, [4, 4]), named('Lower', lower, '#26a67b', 1)],
        band: { name: 'Band', upper, lower, colour: 'rgba(38,166,123,0.06)' },
      };
    }],
  ['band', 'donchian', { label: 'Donchian channel', separate: false, params: [P('period', 'Period', 20, 2, 500)] },
    (b, p) => {
      const n = B.wholeLength(p.period), hi = extremeF(highsF(b), n, true), lo = extremeF(lowsF(b), n, false), midF = new Float64Array(b.length);
      for (let i = 0; i < b.length; i++) midF[i] = (hi[i] + lo[i]) / 2;
      const upper = list(hi), lower = list(lo), mid = list(midF);
      return {
        lines: [named('Upper', upper, '#59a5ff', 1), named('Middle', mid, '#59a5ff', 1, [4, 4]), named('Lower', lower, '#59a5ff', 1)],
        band: { name: 'Band', upper, lower, colour: 'rgba(89,165,255,0.05)' },
      };
    }],
  ['band', 'sebands', { label: 'Standard error bands', separate: false, swatches: ['#59a5ff', '#8a93a5'], params: [P('period', 'Period', 21, 3, 500), P('mult', 'Errors', 2, 0.5, 6, 0.1)] },
    (b, p) => {
      const x = B.standardErrorBands(b, p.period, p.mult);
      return { lines: [named('Upper', x.upper, '#59a5ff', 1), named('Middle', x.mid, '#8a93a5', 1), named('Lower', x.lower, '#59a5ff', 1)] };
    }],
  ['band', 'atr', { label: 'ATR', separate: true, params: [P('period', 'Period', 14, 1, 200)] },
    (b, p) => ({ lines: [line(list(smmaF(trueRangeF(b), B.wholeLength(p.period))), '#26a67b', 1.4)] })],
  ['band', 'stdev', { label: 'Standard deviation', separate: true, params: [P('period', 'Period', 20, 2, 500)] },
    (b, p) => { const c = closesF(b), n = B.wholeLength(p.period); return { lines: [line(list(stdevF(c, n, smaF(c, n))), '#8a93a5', 1.4)] }; }],
  ['band', 'histvol', { label: 'Historical volatility', separate: true, params: [P('period', 'Period', 20, 2, 500), P('year', 'Bars in a year', 252, 2, 100000)] },
    (b, p) => ({ lines: [line(B.historicalVolatility(b, p.period, p.year), '#e0b03a', 2)] })],
  ['band', 'rvol', { label: 'Relative volatility index', separate: true, params: [P('period', 'Period', 14, 2, 500), P('stdev', 'Deviation over', 10, 2, 500)] },
    (b, p) => ({ lines: [line(B.relativeVolatility(b, p.period, p.stdev), '#f0b429', 2)], levels: levelsOf('rvol', [70, 30]), range: [0, 100] })],
  ['band', 'chaikinvol', { label: 'Chaikin volatility', separate: true, params: [P('period', 'Smoothing', 10, 2, 200), P('roc', 'Change over', 10, 1, 200)] },
    (b, p) => ({ lines: [line(B.chaikinVolatility(b, p.period, p.roc), '#c77dff', 2)], levels: levelsOf('chaikinvol', [0]) })],
  ['band', 'massindex', { label: 'Mass index', separate: true, params: [P('period', 'Smoothing', 9, 2, 200), P('sum', 'Sum over', 25, 2, 200)] },
    (b, p) => ({ lines: [line(B.massIndex(b, p.period, p.sum), '#e0b03a', 2)], levels: levelsOf('massindex', [27, 26.5]) })],
  ['band', 'volstop', { label: 'Volatility stop', separate: false, params: [P('period', 'ATR period', 20, 2, 500), P('mult', 'Multiple', 2, 0.5, 10, 0.1)] },
    (b, p) => { const x = B.volatilityStop(b, p.period, p.mult); return { lines: [named('Long', x.below, '#26a67b', 2), named('Short', x.above, '#e0505f', 2)] }; }],
  ['band', 'chandelier', { label: 'Chandelier exit', separate: false, swatches: ['#26a67b', '#e0505f'], params: [P('period', 'Period', 22, 2, 500), P('mult', 'ATR multiple', 3, 0.5, 10, 0.1)] },
    (b, p) => { const x = B.chandelier(b, p.period, p.mult); return { lines: [named('Long', x.long, '#26a67b', 2), named('Short', x.short, '#e0505f', 2)] }; }],

  // ---- volume and money ----
  ['vol', 'volumes', { label: 'Volumes', separate: true, needsVolume: true, params: [] },
    (b) => ({ bars: { values: list(volumesF(b)) } })],
  ['vol', 'volosc', { label: 'Volume oscillator', separate: true, needsVolume: true, params: [P('fast', 'Fast', 5, 2, 200), P('slow', 'Slow', 10, 2, 400)] },
    (b, p) => ({ lines: [line(B.volumeOscillator(b, p.fast, p.slow), '#35c4a7', 2)], levels: levelsOf('volosc', [0]) })],
  ['vol', 'obv', { label: 'On balance volume', separate: true, needsVolume: true, params: [] },
    (b) => ({ lines: [line(B.obv(b), '#59a5ff', 1.3)] })],
  ['vol', 'pvt', { label: 'Price volume trend', separate: true, needsVolume: true, params: [] },
    (b) => ({ lines: [line(B.pvt(b), '#59a5ff', 2)] })],
  ['vol', 'accumdist', { label: 'Accumulation / distribution', separate: true, needsVolume: true, params: [] },
    (b) => ({ lines: [line(B.accumDist(b), '#26a67b', 1.3)] })],
  ['vol', 'mfi', { label: 'Money flow index', separate: true, needsVolume: true, params: [P('period', 'Period', 14, 2, 200)] },
    (b, p) => ({ lines: [line(B.mfi(b, p.period), '#f0b429', 1.4)], levels: levelsOf('mfi', [80, 20]), range: [0, 100] })],
  ['vol', 'cmf', { label: 'Chaikin money flow', separate: true, needsVolume: true, params: [P('period', 'Period', 20, 2, 500)] },
    (b, p) => ({ lines: [line(B.cmf(b, p.period), '#59a5ff', 2)], levels: levelsOf('cmf', [0]) })],
  ['vol', 'force', { label: 'Force index', separate: true, needsVolume: true, params: [P('period', 'Period', 13, 1, 200)] },
    (b, p) => {
      const v = volumesF(b), raw = new Float64Array(b.length);
      for (let i = 1; i < b.length; i++) raw[i] = (b[i].c - b[i - 1].c) * v[i];
      return { lines: [line(list(emaF(raw, B.wholeLength(p.period))), '#c88bfa', 1.3)], levels: levelsOf('force', [0]) };
    }],
  ['vol', 'chaikin', { label: 'Chaikin oscillator', separate: true, needsVolume: true, params: [P('fast', 'Fast', 3, 1, 100), P('slow', 'Slow', 10, 2, 200)] },
    (b, p) => { const ad = B._inner.f64(B.accumDist(b)); return { lines: [line(list(minus(emaF(ad, B.wholeLength(p.fast)), emaF(ad, B.wholeLength(p.slow)))), '#59a5ff', 1.3)], levels: levelsOf('chaikin', [0]) }; }],
  ['vol', 'klinger', { label: 'Klinger oscillator', separate: true, needsVolume: true, swatches: ['#59a5ff', '#f0b429'], params: [P('fast', 'Fast', 34, 2, 200), P('slow', 'Slow', 55, 2, 300), P('signal', 'Signal', 13, 1, 200)] },
    (b, p) => { const x = B.klinger(b, p.fast, p.slow, p.signal); return { lines: [named('Klinger', x.line, '#59a5ff', 2), named('Signal', x.signal, '#f0b429', 1)], levels: levelsOf('klinger', [0]) }; }],
  ['vol', 'mfindex', { label: 'Market facilitation index', separate: true, needsVolume: true, params: [] },
    (b) => { const v = volumesF(b); return { bars: { values: b.map((x, i) => (v[i] > 0 ? (x.h - x.l) / v[i] : null)) } }; }],
  ['vol', 'eom', { label: 'Ease of movement', separate: true, needsVolume: true, params: [P('period', 'Period', 14, 2, 500)] },
    (b, p) => ({ lines: [line(B.easeOfMovement(b, p.period), '#35c4a7', 2)], levels: levelsOf('eom', [0]) })],

  // ---- levels and patterns ----
  ['level', 'pivots', { label: 'Pivot points (daily)', separate: false, params: [P('days', 'Days per pivot', 1, 1, 30)] },
    (b, p) => {
      const x = B.pivotPoints(b, 86400 * p.days);
      return {
        lines: [named('R2', x.r2, '#e0505f', 1, [3, 3]), named('R1', x.r1, '#e0505f', 1), named('Pivot', x.p, '#f0b429', 2),
          named('S1', x.s1, '#26a67b', 1), named('S2', x.s2, '#26a67b', 1, [3, 3])],
      };
    }],
  ['level', 'fractals', { label: 'Fractals', separate: false, params: [] },
    (b) => { const x = B.fractals(b); return { dots: [{ name: 'Up', values: x.up, colour: '#e04f5f', size: 2 }, { name: 'Down', values: x.down, colour: '#26a67b', size: 2 }] }; }],
  ['level', 'zigzag', { label: 'ZigZag', separate: false, hindsight: true, params: [P('percent', 'Turn, %', 1, 0.1, 50, 0.1)] },
    (b, p) => ({ lines: [line(B.zigzag(b, p.percent), '#8a93a5', 2)] })],
];

// A setting the build is handed without a usable number takes its default, so a half-stored entry
// still draws rather than failing on an undefined length.
function settled(params, given) {
  const p = given && typeof given === 'object' ? given : {};
  const out = {};
  for (const s of params) out[s.key] = typeof p[s.key] === 'number' && Number.isFinite(p[s.key]) ? p[s.key] : s.value;
  return out;
}

export const CATALOGUE = {};
const SHELF_KINDS = { trend: [], osc: [], band: [], vol: [], level: [] };
for (const [shelf, kind, fields, draw] of ENTRIES) {
  const def = { ...fields };
  def.build = (bars, p) => draw(Array.isArray(bars) ? bars : [], settled(def.params, p), def);
  CATALOGUE[kind] = def;
  SHELF_KINDS[shelf].push(kind);
}

export const GROUPS = [
  { key: 'trend', label: 'Trend and averages', kinds: SHELF_KINDS.trend },
  { key: 'osc', label: 'Oscillators', kinds: SHELF_KINDS.osc },
  { key: 'band', label: 'Channels and volatility', kinds: SHELF_KINDS.band },
  { key: 'vol', label: 'Volume and money', kinds: SHELF_KINDS.vol },
  { key: 'level', label: 'Levels and patterns', kinds: SHELF_KINDS.level },
];

export function ungrouped(catalogue) {
  if (!catalogue || typeof catalogue !== 'object') return [];
  const shelved = new Set(GROUPS.flatMap((g) => g.kinds));
  return Object.keys(catalogue).filter((k) => !shelved.has(k));
}
