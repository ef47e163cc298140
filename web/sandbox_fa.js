// Persian for what the sandbox says about a person's own files.
import { addTexts } from './i18n.js';

export const SANDBOX_FA = [
  ['Your own files are not run: the sandbox they run in is not served sealed.', 'فایل‌های خودت اجرا نمی‌شن: محیط امنی که توش اجرا می‌شن، بسته و مهروموم‌شده ارائه نشده.'],
  ['The file answered with more than a chart can hold.', 'این فایل بیشتر از چیزی که یه نمودار جا داره جواب داد.'],
  ['It took too long and was stopped.', 'خیلی طول کشید و متوقف شد.'],
];

export function registerSandboxTexts() { addTexts(SANDBOX_FA); }
