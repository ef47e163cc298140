// The chart's, the drawings' and the style bar's shown texts that are not literal t() calls (tool
// labels, colour names, the bar's markup) all have Persian.
import test from 'node:test';
import assert from 'node:assert/strict';
import * as i18n from '../../web/i18n.js';
import { registerChartTexts } from '../../web/chart_fa.js';
import { TOOLS, TOOL_GROUPS, NOTE_PLACEHOLDER, DASHES } from '../../web/drawings.js';
import { SESSIONS } from '../../web/chart_overlays.js';
import { BAR_HTML, FIB_HTML, COLOUR_NAMES, WIDTH_NAMES, SAY_TIME, SAY_FRACTION } from '../../web/drawui.js';
import { MONTHS_FULL } from '../../web/chart_time.js';
import { markupTexts } from './texts.mjs';

test('every chart text has Persian', () => {
  registerChartTexts();
  const texts = [
    ...Object.values(TOOLS).map((r) => r.label), ...TOOL_GROUPS.map((g) => g.label), NOTE_PLACEHOLDER,
    ...SESSIONS.map((s) => s.label), ...Object.values(COLOUR_NAMES), ...Object.values(WIDTH_NAMES), 'Colour', 'Line width',
    ...Object.keys(DASHES), SAY_TIME, SAY_FRACTION, ...MONTHS_FULL, 'Retracement', 'Extension', 'Fan', 'Time zones',
    'The ratio', 'The price', 'Carry the lines to the right edge', 'Remove', 'Drawn', 'Fibonacci',
    'buy limit', 'sell limit', 'buy stop', 'sell stop',
    ...markupTexts(BAR_HTML).map((x) => x.text), ...markupTexts(FIB_HTML).map((x) => x.text),
  ];
  const missing = texts.filter((s) => i18n.lookup(s) === undefined);
  assert.deepEqual(missing, []);
  i18n.setLanguage('fa');
  try { assert.equal(i18n.t('— dates hidden —'), '— تاریخ‌ها پنهانه —'); } finally { i18n.setLanguage('en'); }
});
