// The two files a new indicators folder starts with.
#include "scripts/custom.hpp"

namespace pelorin::custom {

// The raw string ends at the first )JS" and nothing inside it is escaped, so quotes and
// backslashes reach the person's file as typed. The text starts right after the parenthesis to
// avoid an empty first line. The m == null tests in build matter to anyone copying it: JavaScript
// counts null as 0 in a sum, so without them the band would start with numbers where the average
// has none. The extern declaration in the header gives this constant external linkage; without it,
// a const here would be local to this source file.
const std::string_view EXAMPLE = R"JS(// An indicator you added yourself.
//
// Copy this file, rename it and change it. It is picked up when the program next opens, or at
// once with "Read the folder again" in the Indicators window.
//
// The building blocks of the built-in library, all available to import:
//   averages:          sma, ema, wma, smma, dema, tema, hull, kama
//   newer averages:    vwma, alma, zlema, linreg
//   oscillators:       rsi, stochastic, cci, adx, mfi, williamsR
//   newer oscillators: cmf, vortex, choppiness, fisher, easeOfMovement
//   building blocks:   trueRange, stdev, highest, lowest
//   newer blocks:      cumulative, percentrank, correlation
//   the rest:          obv, accumDist, vwap, psar, supertrend, aroon
//   floor-trader levels: pivotPoints
//
// Careful: highest and lowest take the bars and a picker, as in highest(bars, 20, (b) => b.h).
// Handing them numbers returns NaN, which is not null and slips past every check.

import { sma, ema, stdev } from '/indicators.js';

export const INDICATORS = {
  // The key is yours and must be unique; a key equal to a built-in one replaces the built-in.
  example_channel: {
    label: 'Example — average with a band',
    // false draws over the candles; true draws in a pane of its own.
    separate: false,
    // Each entry appears as a number box in the Indicators window.
    params: [
      { key: 'period', label: 'Period', value: 20, min: 2, max: 500 },
      { key: 'width', label: 'Width', value: 1.5, min: 0.1, max: 10, step: 0.1 },
    ],
    // bars are the visible candles {t, o, h, l, c, v, sp}: t is a unix time in seconds, prices are
    // integers on a fixed scale, so averages and ranges need no conversion.
    // Return arrays of the same length as bars, with null wherever the indicator has not warmed
    // up. Null draws a gap; zero would draw a lie.
    build(bars, p) {
      const closes = bars.map((b) => b.c);
      const mid = sma(closes, p.period);
      const sd = stdev(closes, p.period, mid);
      const up = mid.map((m, i) => (m == null ? null : m + p.width * sd[i]));
      const dn = mid.map((m, i) => (m == null ? null : m - p.width * sd[i]));
      return {
        lines: [
          { values: mid, colour: '#f0b429', width: 1.4 },
          { values: up, colour: '#8a93a5', width: 1 },
          { values: dn, colour: '#8a93a5', width: 1 },
        ],
        // Optional extras: band {upper, lower, colour}, bars {values},
        // dots [{values, colour, size}], levels [{value, colour}], range [min, max].
        band: { upper: up, lower: dn, colour: 'rgba(240,180,41,0.05)' },
      };
    },
  },
};
)JS";

// folder writes this text and EXAMPLE only when it makes the folder, so an edit here does not
// reach folders that already exist. The text names EXAMPLE.js, which must match the name folder
// writes, and the "Read the folder again" button, which the example mentions too. Lines end in a
// bare "\n" because crlf adds the "\r" on the way to disk.
const std::string_view README = R"TXT(Indicators you add yourself
===========================

Put .js files in this folder. Each one is offered in the Indicators window beside the built-in
indicators, with its own settings.

Start by copying EXAMPLE.js: it is a working indicator with every part of the format commented.

Nothing is compiled or registered. Press "Read the folder again" in the Indicators window and the
change is live.

A file with a mistake in it is reported by name in that window with the error, and everything
else still works.
)TXT";

}  // namespace pelorin::custom
