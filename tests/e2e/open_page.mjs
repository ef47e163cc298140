// Opens the page of a started program in a fresh browser context, the way the end-to-end files
// want it: the language (and theme) set through the program's own settings, the first-visit
// prompts already answered, the chart on EURUSD M15 in UTC, and the first market drawn.
export async function openChartPage(prog, browser, { lang = 'en', theme = null, width = 1400, height = 860 } = {}) {
  const config = theme ? { language: lang, theme } : { language: lang };
  await fetch(prog.base + '/api/config', { method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: JSON.stringify(config) });
  const ctx = await browser.newContext({ viewport: { width, height } });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript((mode) => {
    if (sessionStorage.getItem('e2e.seeded')) return;
    sessionStorage.setItem('e2e.seeded', '1');
    localStorage.setItem('chart.tz.told.v1', '1');
    localStorage.setItem('chart.tz.v1', 'UTC');
    localStorage.setItem('chart.tf.v1', 'M15');
    localStorage.setItem('chart.market.v1', 'EURUSD');
    if (mode) localStorage.setItem('chart.mode.v1', mode);
  }, theme);
  await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
  await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1' && !!(window.APP && window.APP.S.m1 && window.APP.S.m1.n), null, { timeout: 30000 });
  return { ctx, page, errors };
}

// Opens the page of a started program in `lang` with the instrument picker standing: it opens by
// itself while nothing is held, and once a market is, the symbol button opens it.
export async function openPicker(prog, browser, lang) {
  const ctx = await browser.newContext({ viewport: { width: 1400, height: 860 } });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await fetch(prog.base + '/api/config', { method: 'POST', headers: { 'X-Pelorin-Key': prog.key, 'Content-Type': 'application/json' }, body: JSON.stringify({ language: lang }) });
  await page.goto(`${prog.base}/#k=${encodeURIComponent(prog.key)}`);
  await page.waitForFunction(() => document.documentElement.getAttribute('data-started') === '1', null, { timeout: 60000 });
  const opened = await page.waitForSelector('#picker:not(.hidden)', { timeout: 5000 }).catch(() => null);
  if (!opened) {
    await page.click('#symbolBtn');
    await page.waitForSelector('#picker:not(.hidden)', { timeout: 30000 });
  }
  return { ctx, page, errors };
}

// The market SYMBOL picked from the instrument picker, as a person picks it.
export async function pick(page, symbol) {
  await page.click('#symbolBtn');
  await page.waitForSelector('#picker:not(.hidden)');
  await page.click(`#pickList .pickrow[data-sym="${symbol}"]`);
}

// A route matcher for the candles of SYMBOL.
export const asksFor = (symbol) => (url) => url.pathname === '/api/bars' && url.searchParams.get('symbol') === symbol;
