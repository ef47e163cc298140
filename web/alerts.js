// Price alerts through the Telegram bot: which markets it watches, the start parameter that names
// a market and a price, and asking the local server to open the chat.
import { toast } from './dom.js';
import { acctCall } from './account.js';
import { WEB } from './webmode.js';
import * as log from './log.js';

// The bot's Telegram name: the build's one support name (the server's ALERT_BOT).
export const BOT = '@PelorinSupport';
export const BOT_MARKETS = new Set(('EURUSD GBPUSD USDJPY USDCHF USDCAD AUDUSD NZDUSD EURGBP EURJPY EURCHF EURAUD EURCAD EURNZD GBPJPY '
  + 'GBPCHF GBPAUD GBPCAD GBPNZD AUDJPY AUDCHF AUDCAD AUDNZD NZDJPY NZDCHF NZDCAD CADJPY CADCHF CHFJPY USDMXN USDTRY '
  + 'USDZAR USDSEK USDNOK USDDKK USDPLN USDSGD USDHKD USDCZK USDHUF EURTRY EURSEK EURNOK EURPLN EURDKK EURCZK EURHUF '
  + 'SGDJPY ZARJPY XAUUSD XAGUSD USOIL UKOIL US30 US500 USTEC DE40 UK100 JP225 FR40 AU200 HK50 EU50 USDX BTCUSD ETHUSD').split(' '));

const COULD_NOT = 'Could not open it. Copy the address and open it yourself.';

export function canAlert(symbol) { return BOT_MARKETS.has(String(symbol ?? '').toUpperCase()); }

export function startFor(symbol, value = null, digits = 5) {
  if (!canAlert(symbol)) return '';
  const sym = String(symbol).toUpperCase();
  if (typeof value !== 'number' || !(value > 0)) return 'alert_' + sym;
  const d = Math.min(8, Math.max(0, Math.trunc(Number(digits)) || 0));
  let s = value.toFixed(d);
  if (s.includes('.')) s = s.replace(/0+$/, '').replace(/\.$/, '');
  const [whole, frac] = s.split('.');
  if (whole.length > 9) return 'alert_' + sym;
  return 'alert_' + sym + '_' + whole + (frac ? 'p' + frac : '');
}

export async function openAlert(symbol, value = null, digits = 5) {
  const start = startFor(symbol, value, digits);
  if (!start) return;
  if (WEB) {
    globalThis.open?.('https://t.me/' + BOT.replace(/^@/, '') + '?start=' + start, '_blank', 'noopener');
    return;
  }
  try {
    const r = await acctCall({ do: 'alert-open', start });
    if (r && r.ok) toast(r.how === 'telegram' ? 'Telegram is opening.' : 'Opening in your browser.');
    else toast(COULD_NOT, 0, 'refuse');
  } catch (err) {
    log.failed('alerts', 'the alerts chat did not open', err);
    toast(COULD_NOT, 0, 'refuse');
  }
}
