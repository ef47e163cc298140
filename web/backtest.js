// A strategy over history: its signals, built once over all the bars, walked bar by bar through a
// practice account of its own, which fills, stops, charges and closes exactly as it does for a
// person trading by hand. Decisions are taken on a closed bar and carried out at the next bar's
// open. On top of the walk: the grid search, the walk forward, the shuffled-history control and
// the market-state breakdown. Pure: no page, network or disk, so node --test loads it as it is.
// Each concern has a file of its own; this one is what the rest of the page reads.
export {
  WALK_MOST_MS, WALK_MOST_TRADES, WALK_TOO_LONG, WALK_TOO_MANY, TOO_FEW_TO_WALK, CAP, DEFAULTS, PASSED_ON,
  ENTRY_NOT_READ, CLOSE_NOT_READ, EXIT_NOT_READ, _setPlainWalks, setWalkLimits,
} from './backtest_plan.js';
export { walk } from './backtest_walk.js';
export { quickWalk, rowColumns, columnMaker } from './backtest_quick.js';
export { backtest, runBacktest, curveOf, figured } from './backtest_run.js';
export {
  SCORES, grid, gridSize, narrowed, cellFigures, gridCell, cellRow, sharedColumns, optimise, walkForward,
  mulberry32, shuffleBars, nullControl,
} from './backtest_search.js';
export { stateLines, regimes, dna } from './backtest_states.js';
export { toRows, rowOf } from './data.js';
