// Persian for Live mode: its button, badge, notices and the trade guard's sentences.
import { addTexts } from './i18n.js';

export const FA_LIVE = [
  ['Live prices are not available right now.', 'الان قیمت زنده در دسترس نیست.'],
  ['Live stays on and asks again every second. Your trades stay open.', 'حالت زنده روشن می‌مونه و هر ثانیه دوباره می‌پرسه. معامله‌هات باز می‌مونن.'],
  ['The live prices stopped coming. Trying again...', 'قیمت‌های زنده دیگه نمیان. داریم دوباره امتحان می‌کنیم...'],
  ['The live price has not arrived yet. Trade once it is showing.', 'قیمت زنده هنوز نرسیده. وقتی نشون داده شد معامله کن.'],
  ['Live is still catching up with the market. Trade once it says you are live.', 'حالت زنده هنوز داره به بازار می‌رسه. وقتی گفت زنده‌ای معامله کن.'],
  ['The live price is not coming through right now. Trading waits until it is back.', 'الان قیمت زنده نمی‌رسه. معامله صبر می‌کنه تا برگرده.'],
  ['The market is closed now. Buy and Sell open again when it opens.', 'بازار الان بسته‌ست. خرید و فروش وقتی بازار باز بشه دوباره باز می‌شن.'],
  ['The market is closed now. Live picks up again when it opens.', 'بازار الان بسته‌ست. حالت زنده وقتی بازار باز بشه دوباره راه می‌افته.'],
  ["This copy's history ends before the live minutes start. Update the data first to fill the days between.", 'تاریخچه‌ی این نسخه قبل از شروع دقیقه‌های زنده تموم می‌شه. اول داده‌ها رو به‌روز کن تا روزهای وسط پر بشن.'],
  ['Live: real prices as they trade, with paper money', 'زنده: قیمت‌های واقعی همون لحظه، با پول تمرینی'],
  ['Leave Live and go back to the replay', 'از حالت زنده بیرون بیا و برگرد به ری‌پلی'],
  ['Go Live', 'برو زنده'],
  ['Go Live?', 'بریم زنده؟'],
  ['Market closed', 'بازار بسته‌ست'],
  ['Time left in this candle', 'زمان باقی‌مونده‌ی این کندل'],
  ['Practise on the past', 'روی گذشته تمرین کن'],
  ['Similar moments in the past', 'لحظه‌های مشابه تو گذشته'],
  ['Find the times the last candles moved like this before', 'دفعه‌هایی رو پیدا کن که کندل‌های آخر قبلاً همین‌طوری حرکت کردن'],
  ["Live starts the account over at the market's latest minute. The {n} open trades and orders here are dropped. They are not kept anywhere.", 'حالت زنده حساب رو از آخرین دقیقه‌ی بازار از نو شروع می‌کنه. {n} معامله و سفارش باز اینجا کنار گذاشته می‌شن و هیچ‌جا نگه داشته نمی‌شن.'],
  ['Drop them and go Live', 'کنارشون بذار و برو زنده'],
  ['Keep them', 'نگهشون دار'],
  ["Live starts the account over at the market's latest minute. The open trade or order here is dropped. It is not kept anywhere.", 'حالت زنده حساب رو از آخرین دقیقه‌ی بازار از نو شروع می‌کنه. معامله یا سفارش باز اینجا کنار گذاشته می‌شه و هیچ‌جا نگه داشته نمی‌شه.'],
  ['Drop it and go Live', 'کنارش بذار و برو زنده'],
  ['Keep it', 'نگهش دار'],
  ['Live: real prices, paper money. Your trades here are practice.', 'زنده: قیمت واقعی، پول تمرینی. معامله‌هات اینجا تمرینی‌ان.'],
  ['Connecting to the live market...', 'داریم به بازار زنده وصل می‌شیم...'],
  ['Catching up with the market...', 'داریم به بازار می‌رسیم...'],
  ['You are live.', 'زنده‌ای.'],
];

export function registerLiveTexts() { addTexts(FA_LIVE); }
