// Persian for what the page says about the person's own indicator files.
import { addTexts } from './i18n.js';

export const INDICATOR_PANEL_FA = [
  ['This file name cannot be read. Rename it with English letters, digits, spaces, dots, dashes or underscores only.',
    'اسم این فایل خونده نمی‌شه. اسمش رو فقط با حروف انگلیسی، عدد، فاصله، نقطه، خط تیره یا زیرخط عوض کن.'],
  ['"{label}" could not be drawn: {why}', '«{label}» کشیده نشد: {why}'],
  ['no INDICATORS export', 'خروجی INDICATORS نداره'],
  ['the file offers more indicators than can be shown', 'این فایل بیشتر از اونی که بشه نشون داد اندیکاتور داره'],
  ['the file could not be run', 'این فایل اجرا نشد'],
  ['the file was read again', 'این فایل دوباره خونده شد'],
];

export function registerIndicatorPanelTexts() { addTexts(INDICATOR_PANEL_FA); }
