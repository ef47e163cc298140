// Stand-in for the order ticket until the trading issue lands: trading needs an account first.
import { toast } from './dom.js';
import { S } from './state.js';

export function trade(side) {
  void side;
  if (!S.acc) { toast('Open an instrument before trading.', 0, 'refuse'); return false; }
  toast('Trading arrives with the simulated account.', 0, 'refuse');
  return false;
}
export function loadTicketOptions() {}
export function recompute() {}
export function dressTicket() {}
