// Persian for the page's counted texts, the sentences kept in constants (the client's own errors,
// the account's refusals) and the page's direction fixes.
export const FA_PAGE = [
  ["1 instrument", "۱ نماد"],
  ["1 second", "۱ ثانیه"],
  ["Cancel the waiting order", "سفارش در انتظار رو لغو کن"],
  ["The open trade or order on {sym} is dropped when the market changes. It is not kept anywhere.", "با عوض کردن بازار، معامله یا سفارش باز روی {sym} حذف می‌شه و جایی نگه داشته نمی‌شه."],
  ["Applying restarts the account at the date you are on: the open trade is closed and the balance goes back to what you start with.", "با اعمال، حساب از همین تاریخ از نو شروع می‌شه: معامله‌ی باز بسته می‌شه و موجودی به مبلغ شروع برمی‌گرده."],
  ["One of these trades closed after the moment on the chart. Going back moves the chart, not the account.", "یکی از این معامله‌ها بعد از لحظه‌ی روی نمودار بسته شده. برگشتن به عقب نمودار رو جابه‌جا می‌کنه، نه حساب رو."],
  ["The program did not answer", "برنامه جواب نداد"],
  ["The live feed turned this request down. Try again in a little while.", "قیمت زنده این درخواست رو قبول نکرد. یه کم بعد دوباره امتحان کن."],
  ["A pending order could not fill: not enough free margin.", "یه سفارش در انتظار پر نشد: مارجین آزاد کافی نبود."],
  ["{n}d", "{n} روز"],
  ["{n}h", "{n} ساعت"],
  ["{n}m", "{n} دقیقه"],
  ["invalid order", "سفارش درست نیست"],
  ["invalid price", "قیمت درست نیست"],
  ["no such order", "همچین سفارشی نیست"],
];
