// Converts a TradingView Pine Script (version 5, with the version 4 spellings most published
// scripts still use) into a module of this program's own indicator format, or refuses it with
// sentences by line. Pure and synchronous: it runs on the page's thread over the text it is given,
// so every reading is linear and bounded (length, nesting, joins per line).
//
// Each line becomes column code: one expression over whole series of bars, made only of calls of
// the run-time (`R.*`, /pine-runtime.js), the preamble's series functions, names and literals.
// The stages, each a module that imports only those before it:
//   pine_reader.js       sentences, cleaning, continued lines, tokens
//   pine_calls.js        colours, labels, bar series and the built-in calls
//   pine_tree.js         the trees of column code and the body's lines of them
//   pine_units.js        price units and the fitting of written numbers
//   pine_printer.js      the preamble, the key and the module text
//   pine_expressions.js  expressions, calls, settings and request.security blocks
//   pine_walk_writer.js  the walked lines, from the walk's plan
//   pine_walk.js         the bar-by-bar walk: which lines move
//   pine_translation.js  statements, the readings and `convert`
export {
  MAX_SOURCE, MAX_DEPTH, MAX_HIGHER, NOT_A_SCRIPT, NO_TRADE, DRAWS_NOTHING, SENTENCES, REFUSE_SENTENCES, Give,
  plainText, quotedSpans, joinWrapped, indentOf, tokenise, lit,
} from './pine_reader.js';
export { MAX_CALLS } from './pine_reader.js';
export { READINGS, UNIT_SENTENCES } from './pine_units.js';
export { fnv1a, freeKey } from './pine_printer.js';
export { convert } from './pine_translation.js';
