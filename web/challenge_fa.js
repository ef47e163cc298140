// Persian for challenges: the conditions, the compare table and the challenge windows.
import { addTexts } from './i18n.js';

export const CHALLENGE_FA = [
  ['Largest position (lots)', 'بزرگ‌ترین پوزیشن (لات)'],
  ['Max size', 'بیشترین حجم'],
  ['Most trades allowed', 'بیشترین تعداد معامله‌ی مجاز'],
  ['Most trades', 'بیشترین معامله'],
  ['Ends at a drawdown of', 'با افتِ این‌قدر تموم می‌شه'],
  ['Ends at loss', 'پایان با ضرر'],
  ['Ends at a profit of', 'با سودِ این‌قدر تموم می‌شه'],
  ['Ends at profit', 'پایان با سود'],
  ['Worst drawdown', 'بدترین افت'],
  ['Per trade', 'برای هر معامله'],
  ['Best trade', 'بهترین معامله'],
  ['Worst trade', 'بدترین معامله'],
];

export function registerChallengeTexts() { addTexts(CHALLENGE_FA); }
