// Persian for the strategy laboratory, its results, the expert runner and the MetaTrader tab.
import { addTexts } from './i18n.js';

export const LAB_FA = [
  ['Expectancy per trade', 'امید ریاضی هر معامله'],
  ['Sharpe', 'شارپ'],
  ['Net profit', 'سود خالص'],
  ['Recovery factor', 'فاکتور بازیابی'],
];

export function registerLabTexts() { addTexts(LAB_FA); }
