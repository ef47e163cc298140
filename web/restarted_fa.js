// Persian for the page from an earlier start of the program.
import { addTexts } from './i18n.js';

export const FA_RESTARTED = [
  ['Pelorin was started again since this page was opened, so this page can no longer reach it. Reload the page to carry on.', 'پلورین بعد از باز شدنِ این صفحه دوباره اجرا شده، برای همین این صفحه دیگه بهش نمی‌رسه. برای ادامه، صفحه رو دوباره بارگذاری کن.'],
  ['The window of Pelorin\'s new start is not open in this browser. Carry on in the window Pelorin opened, and close this page.', 'پنجره‌ی اجرای تازه‌ی پلورین توی این مرورگر باز نیست. توی پنجره‌ای که پلورین باز کرده ادامه بده و این صفحه رو ببند.'],
  ['Reload', 'بارگذاری دوباره'],
];

export function registerRestartedTexts() { addTexts(FA_RESTARTED); }
