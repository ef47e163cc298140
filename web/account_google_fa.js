// Persian for the Google sign-in of the account window.
import { addTexts } from './i18n.js';

export const GOOGLE_FA = [
  ['Sign in with Google', 'ورود با گوگل'],
  ['Sign in with Google again first', 'اول دوباره با گوگل وارد شو'],
  ['or', 'یا'],
  ['Made the account with Google?', 'حساب رو با گوگل ساختی؟'],
  ['Wrong username or password.', 'نام کاربری یا رمز عبور اشتباهه.'],
  ['Finish signing in, in the browser that just opened. This window is waiting.', 'ورود رو توی مرورگری که همین الان باز شد تموم کن. این پنجره منتظره.'],
  ['No browser opened. Open this address yourself:', 'هیچ مرورگری باز نشد. این آدرس رو خودت باز کن:'],
  ['Pick a username', 'یه نام کاربری انتخاب کن'],
  ['Create the account', 'ساختن حساب'],
  ['Signed in to Google as {who}. Now pick a name for your account here.', 'با {who} وارد گوگل شدی. حالا برای حسابت اینجا یه اسم انتخاب کن.'],
  ['Now pick a name for your account here.', 'حالا برای حسابت اینجا یه اسم انتخاب کن.'],
  ['Enter the six-digit code from your authenticator app.', 'کد شش‌رقمی برنامه‌ی احراز هویتت رو وارد کن.'],
  ['Code from your authenticator', 'کد برنامه‌ی احراز هویت'],
  ['Attached', 'وصله'],
  ['Not attached', 'وصل نیست'],
  ['Attach', 'وصل کردن'],
  ['Your password', 'رمز عبورت'],
  ['Taking Google off changes how you get in, so it takes your password.', 'برداشتن گوگل راه ورودت رو عوض می‌کنه، برای همین رمز عبورت رو می‌خواد.'],
  ['Google becomes a way into your account, so attaching it takes your password.', 'گوگل می‌شه یه راه ورود به حسابت، برای همین وصل کردنش رمز عبورت رو می‌خواد.'],
  ['Finish it in the browser', 'توی مرورگر تمومش کن'],
  ['Finish signing in with Google in your browser. This window carries on when you have.', 'ورود با گوگل رو توی مرورگرت تموم کن. وقتی تموم شد این پنجره ادامه می‌ده.'],
  ['Signed in with Google again. Do it now, within ten minutes.', 'دوباره با گوگل وارد شدی. همین الان انجامش بده، تا ده دقیقه.'],
  ['that did not work', 'این کار نشد'],
];

export function registerGoogleTexts() { addTexts(GOOGLE_FA); }
