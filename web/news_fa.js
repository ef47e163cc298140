// Persian for the calendar on the chart and the news card.
import { addTexts } from './i18n.js';

export const FA_NEWS = [
  ['The last times on {symbol}', 'دفعه‌های قبل روی {symbol}'],
  ['Date', 'تاریخ'],
  ['15 min', '۱۵ دقیقه'],
  ['1 hour', '۱ ساعت'],
  ['Hour range', 'دامنه‌ی یه ساعت'],
  ['Reading…', 'داریم می‌خونیم…'],
  ['Moves in pips, from the last price before the release.', 'حرکت‌ها به پیپ، از آخرین قیمت قبل از انتشار خبر.'],
  ['No earlier release of this kind in the calendar yet.', 'هنوز انتشار قبلی‌ای از این نوع تو تقویم نیست.'],
  ['Practise this moment', 'این لحظه رو تمرین کن'],
  ['No minutes for that day', 'برای اون روز کندل دقیقه‌ای نیست'],
  ['pips', 'پیپ'],
  ['In the first hour the price moved {avg} {unit} on average, and ended higher {up} times out of {n}.', 'تو ساعت اول قیمت به‌طور میانگین {avg} {unit} حرکت کرد و {up} بار از {n} بار بالاتر بسته شد.'],
  ['{d} days', '{d} روز'],
  ['{h} hours', '{h} ساعت'],
  ['{m} minutes', '{m} دقیقه'],
  ['{a} and {b}', '{a} و {b}'],
  ['in {left}', '{left} دیگه'],
  ["That moment is outside this market's history.", 'اون لحظه بیرون از تاریخچه‌ی این بازاره.'],
];

export function registerNewsTexts() { addTexts(FA_NEWS); }
