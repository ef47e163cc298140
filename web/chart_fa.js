// Persian for the texts of the chart, the drawings and the drawing style bar, in pairs like the main
// dictionary. registerChartTexts() lays them into the dictionary without replacing a pair the main
// dictionary already holds.
import { FA } from './i18n.js';

export const CHART_FA = [
  // the chart
  ['— dates hidden —', '— تاریخ‌ها پنهانه —'],
  ['January', 'ژانویه'], ['February', 'فوریه'], ['March', 'مارس'], ['April', 'آوریل'], ['May', 'مه'], ['June', 'ژوئن'],
  ['July', 'ژوئیه'], ['August', 'اوت'], ['September', 'سپتامبر'], ['October', 'اکتبر'], ['November', 'نوامبر'], ['December', 'دسامبر'],
  ['This instrument has no volume over this stretch', 'این نماد تو این بازه حجم معامله نداره'],

  // overlays
  ['BUY', 'خرید'],
  ['SELL', 'فروش'],
  ['buy limit', 'خرید لیمیت'],
  ['sell limit', 'فروش لیمیت'],
  ['buy stop', 'خرید استاپ'],
  ['sell stop', 'فروش استاپ'],
  ['bid', 'بید'],
  ['ask', 'اَسک'],

  // drawings
  ['Write here', 'اینجا بنویس'],
  ['pts', 'پوینت'],
  ['bars', 'کندل'],
  ['{d}d {h}h', '{d} روز و {h} ساعت'],
  ['{h}h {m}m', '{h} ساعت و {m} دقیقه'],
  ['{m}m', '{m} دقیقه'],
  ['Cursor', 'نشانگر'],
  ['Trend line', 'خط روند'],
  ['Ray', 'پرتو'],
  ['Arrow', 'فلش'],
  ['Horizontal line', 'خط افقی'],
  ['Horizontal ray', 'پرتو افقی'],
  ['Vertical line', 'خط عمودی'],
  ['Parallel channel', 'کانال موازی'],
  ['Pitchfork', 'چنگال اندروز'],
  ['Fibonacci fan', 'بادبزن فیبوناچی'],
  ['Rectangle', 'مستطیل'],
  ['Ellipse', 'بیضی'],
  ['Triangle', 'مثلث'],
  ['Measure', 'اندازه‌گیری'],
  ['Long position', 'پوزیشن خرید'],
  ['Short position', 'پوزیشن فروش'],
  ['Note', 'یادداشت'],
  ['Fibonacci', 'فیبوناچی'],
  ['Analysis', 'تحلیل'],
  ['Notes', 'یادداشت‌ها'],
  ['Sydney', 'سیدنی'],
  ['Tokyo', 'توکیو'],
  ['London', 'لندن'],
  ['New York', 'نیویورک'],

  // the drawing style bar and the Fibonacci window
  ['Colour', 'رنگ'],
  ['Thickness and dashes', 'ضخامت و خط‌چین'],
  ['Levels', 'سطح‌ها'],
  ['Delete (Del)', 'حذف (⁦Del⁩)'],
  ['Light blue', 'آبی روشن'],
  ['Blue', 'آبی'],
  ['Deep blue', 'آبی پررنگ'],
  ['Green', 'سبز'],
  ['Amber', 'کهربایی'],
  ['Orange', 'نارنجی'],
  ['Red', 'قرمز'],
  ['Purple', 'بنفش'],
  ['Grey', 'خاکستری'],
  ['White', 'سفید'],
  ['Thinnest line', 'نازک‌ترین خط'],
  ['Thin line', 'خط نازک'],
  ['Medium line', 'خط متوسط'],
  ['Thick line', 'خط ضخیم'],
  ['Line width', 'ضخامت خط'],
  ['dashed', 'خط‌چین'],
  ['dotted', 'نقطه‌چین'],
  ['Retracement', 'اصلاحی'],
  ['Extension', 'گسترش'],
  ['Fan', 'بادبزن'],
  ['Time zones', 'منطقه‌های زمانی'],
  ['Fibonacci levels', 'سطح‌های فیبوناچی'],
  ['Each line stands this many times the length of the move, counted from where it began. Whole numbers.', 'هر خط به این اندازه ضربدر طول حرکت، از جایی که حرکت شروع شده، فاصله داره. فقط عدد صحیح.'],
  ['Fractions of the move. 0.5 is halfway back; anything over 1 is past the far end of it.', 'کسری از حرکت. ۰٫۵ یعنی نصف راه برگشت؛ هر چیزی بیشتر از ۱ از انتهای حرکت رد می‌شه.'],
  ['Add a level', 'یه سطح اضافه کن'],
  ['What is written beside them', 'چی کنارشون نوشته بشه'],
  ['The ratio', 'نسبت'],
  ['The price', 'قیمت'],
  ['Carry the lines to the right edge', 'خط‌ها تا لبه‌ی راست ادامه پیدا کنن'],
  ['Back to the first settings', 'برگشت به تنظیمات اول'],
  ['Close', 'بستن'],
  ['Remove', 'برداشتن'],
  ['Drawn', 'کشیده بشه'],
];

const collapse = (s) => String(s).replace(/\s+/g, ' ').trim();

export function registerChartTexts() {
  for (const [k, v] of CHART_FA) {
    const key = collapse(k);
    if (!Object.prototype.hasOwnProperty.call(FA, key)) FA[key] = v;
  }
}
