// Price alerts through the chat service: which markets it knows, and asking the account to open it.
import { toast } from './dom.js';
import { acctCall } from './account.js';

const KNOWN = new Set(('EURUSD GBPUSD USDJPY USDCHF USDCAD AUDUSD NZDUSD EURGBP EURJPY EURCHF EURAUD EURCAD EURNZD GBPJPY '
  + 'GBPCHF GBPAUD GBPCAD GBPNZD AUDJPY AUDCHF AUDCAD AUDNZD NZDJPY NZDCHF NZDCAD CADJPY CADCHF CHFJPY USDMXN USDTRY '
  + 'USDZAR USDSEK USDNOK USDDKK USDPLN USDSGD USDHKD USDCZK USDHUF EURTRY EURSEK EURNOK EURPLN EURDKK EURCZK EURHUF '
  + 'SGDJPY ZARJPY XAUUSD XAGUSD USOIL UKOIL US30 US500 USTEC DE40 UK100 JP225 FR40 AU200 HK50 EU50 USDX BTCUSD ETHUSD').split(' '));

export function canAlert(symbol) { return KNOWN.has(String(symbol ?? '').toUpperCase()); }

export function startCode(symbol, value, digits) {
  let code = 'alert_' + String(symbol ?? '').toUpperCase();
  if (typeof value === 'number' && value > 0) {
    const d = Math.min(8, Math.max(0, digits | 0));
    let s = value.toFixed(d);
    if (s.includes('.')) s = s.replace(/0+$/, '').replace(/\.$/, '');
    const [whole, frac] = s.split('.');
    if (whole.length <= 9) code += '_' + whole + (frac ? 'p' + frac : '');
  }
  return code;
}

export async function openAlert(symbol, value, digits) {
  try {
    const r = await acctCall({ do: 'alert-open', start: startCode(symbol, value, digits) });
    if (r && r.ok) toast(r.how === 'browser' ? 'Opening in your browser.' : 'Telegram is opening.');
    else toast('Could not open it. Copy the address and open it yourself.', 0, 'refuse');
  } catch {
    toast('Could not open it. Copy the address and open it yourself.', 0, 'refuse');
  }
}
