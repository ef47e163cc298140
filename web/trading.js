// Stand-in for the trading panel until the trading issue lands: renders the chart only.
import { chart } from './state.js';
import { S } from './state.js';
import { toast } from './dom.js';

export function render() {
  try { chart.draw(); } catch { /* the chart draws itself on its next frame */ }
}

export function closeAll(filter) {
  void filter;
  if (!S.acc) toast('Open an instrument before trading.', 0, 'refuse');
}

export function tradeFolded() { return false; }
export function unfoldTrade() {}
