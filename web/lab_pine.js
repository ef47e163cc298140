// The laboratory's ways in for a rule: a converted Pine Script, a pasted module, and the prompt that
// asks an AI for a script the converter accepts.
import { api } from './data.js';
import { t, tf, joint } from './i18n.js';
import { $ } from './dom.js';
import { faNum } from './fmt.js';
import { confirm } from './ask.js';
import { L, e, say, sayText, counted, refuse, guarded, copied } from './lab_base.js';
import { findStrategies, choose } from './lab_rule.js';
import { showTab } from './lab_tabs.js';

const DEVICE = /^(con|prn|aux|nul|com\d|lpt\d)$/i;

export const PROMPT = `You are writing a Pine Script v5 strategy for a back-testing program. Its translator accepts only a narrow subset of the language: a script that breaks any rule below is refused with its line number, never half-translated, so keep to the rules exactly.

MUST
- Begin with //@version=5 and a strategy(...) call.
- Enter with strategy.entry.
- Make every number a person might change an input.int or input.float with minval and maxval: those become the knobs the grid search turns.
- Put conditions in an indented if block.
- Draw at least one plot().

MUST NOT — each of these is refused
- Another symbol, or a lower timeframe.
- while, break, continue or switch.
- Arrays, matrices or maps; drawing objects (line.new, label.new, box.new, table.new).
- Reading the account's own state (strategy.position_size, strategy.equity and the like).
- session.*, timeframe.*, syminfo.* (except syminfo.tickerid as the first argument of request.security), bar_index, time, hour or dayofweek.
- barstate.* other than barstate.isconfirmed and barstate.islast, which are always true here.
- str.* functions.
- limit= or stop= on strategy.entry.
- qty_percent below 100 on strategy.exit; trail_points different from trail_offset.
- Declaring a name again inside a block.

ALLOWED
- for loops with a fixed count; var and varip; your own functions.
- request.security of this symbol on a higher timeframe.
- qty= on entries (read, not used for sizing).
- Statements over several lines.

AVAILABLE
- The series open, high, low, close, volume, hl2, hlc3, ohlc4; the ta.* and math.* functions; functions that return tuples.
- Exits with strategy.exit in ticks (loss=, profit=, trail_points=) or in prices (stop=, limit=), and strategy.close.

STYLE
- One idea per script, named clearly in strategy("...").
- Short names; a comment over each block saying what it is for.

Now write the strategy for this idea:
<<<describe your idea here>>>
`;

export const PINE_EXAMPLE = 'export const STRATEGY = {\n  key: \'my-rule\',\n  label: \'My rule\',\n  overlay: true,\n  params: [{ key: \'len\', label: \'Length\', value: 20, min: 2, max: 200, step: 1 }],\n  build(rows, params) {\n    const when = rows.map((r, i) => (i > 0 && r.c > rows[i - 1].h ? 1 : 0));\n    return { entries: [{ id: \'L\', dir: 1, when }], closes: [], exits: [{ id: \'x\', from: \'L\', loss: 300, profit: 600 }] };\n  },\n};';

// ---- Pine Script and pasted modules

async function savedUnder(key, { keepLabel, title }) {
  const answer = await api.customIndicators();
  const files = Array.isArray(answer?.files) ? answer.files.map((f) => (typeof f === 'string' ? f : f.file)) : [];
  if (!files.includes(key + '.js')) return { files, replace: false, keep: false };
  const ok = await confirm({ title: t('There is already one called') + ' "' + title + '"', body: t('Replace it with this one, or keep both side by side?'), ok: t('Replace it'), cancel: t(keepLabel) });
  return { files, replace: ok === true, keep: ok !== true };
}

function problemLines(c) {
  return (c.problems || []).map((p) => {
    const why = p.key ? tf(p.key, p.values || {}) : t(p.why);
    return (p.line ? tf('line {n}: ', { n: faNum(p.line) }) : '') + why + (p.text ? joint(': ') + String(p.text).slice(0, 80) : '');
  });
}

export async function convertPine(outBox) {
  const out = outBox || $('#pineOut');
  const fromForm = out !== $('#pineOut');
  await guarded(out, async () => {
    const text = $('#pineText').value.trim();
    if (!text) refuse(t('Nothing pasted.'));
    const pine = await import('./pine.js');
    let c;
    try { c = pine.convert(text); } catch (err) { c = { ok: false, reason: err.message, problems: [] }; }
    if (!c.ok) {
      const why = c.reason === pine.NOT_A_SCRIPT ? t('This script cannot be translated')
        : tf('This script cannot be translated: {why}', { why: c.key ? tf(c.key, c.values || {}) : t(c.reason) });
      const html = [why, ...problemLines(c)].map(e).join('<br>');
      say($('#pineOut'), html, 'error');
      if (fromForm) { showTab('build'); }
      return;
    }
    if (c.kind !== 'strategy') refuse(t('That is an indicator, not a strategy — it draws a line but never says when to buy. Add strategy() and strategy.entry(). The Writing it with AI tab has a prompt that produces the right shape.'));
    let key = c.key;
    const there = await savedUnder(key, { keepLabel: 'Keep both', title: c.title });
    if (there.keep) {
      c = pine.convert(text, { key: pine.freeKey(c.key, there.files) });
      key = c.key;
    } else if (there.replace) await api.customIndicators({ remove: key + '.js' });
    await api.saveIndicator(key + '.js', c.code);
    await findStrategies();
    const s = L.strategies.find((x) => x.key === key);
    if (!s) refuse(tf('It was saved, but it does not load: {why}', { why: L.failed.get(key + '.js') || key }));
    choose(s);
    let html = tf('<b>{title}</b> — {settings} setting(s), {entries} entry rule(s), {exits} exit rule(s).', {
      title: e(c.title), settings: e(counted(c.params.length)), entries: e(counted(c.entries)), exits: e(counted(c.exits)) });
    html += conversionNotes(c);
    $('#pineText').value = '';
    showTab('run');
    say($('#labRunOut'), html);
    if (fromForm) say(out, html);
  });
}

// What a converted strategy set that the laboratory does not take, each said only when the script
// set it: the converter writes every key of its settings whether or not they were given.
export function conversionNotes(c) {
  let html = '';
  if (c.dropped && c.dropped.length) html += ' ' + e(tf('Ignored (they only change how it looks): {what}.', { what: c.dropped.join(', ') }));
  const st = c.settings || {}, ignored = c.ignored || [];
  if ((st.qty !== null && st.qty !== undefined) || st.qtyType || ignored.includes('qty'))
    html += ' ' + t('The script sets its own position size. That is in TradingView\'s units, not lots, so it is <b>not</b> used — set the size below.');
  const other = ignored.filter((k) => k !== 'qty');
  if (other.length) html += ' ' + e(tf('It also sets {what}. They are not used here: set them below.', { what: other.join(', ') }));
  return html;
}

export function moduleKey(text) {
  if (!/export\s+const\s+STRATEGY\b/.test(text) || !/\bbuild\s*:|\bbuild\s*\(/.test(text)) return { error: 'It has to be a module that exports STRATEGY with a build function. That is the shape a Pine script is translated into, and the box shows it.' };
  const m = /\bkey\s*:\s*(['"`])([A-Za-z0-9_-]+)\1/.exec(text);
  if (!m) return { error: 'It has to give STRATEGY a key, so the laboratory has something to call it by.' };
  if (DEVICE.test(m[2])) return { error: 'That key is a name Windows keeps for itself, like nul or con. Give STRATEGY another key.' };
  return { key: m[2] };
}

export async function addModule() {
  const out = $('#jsOut');
  await guarded(out, async () => {
    const text = $('#jsText').value.trim();
    if (!text) refuse(t('Nothing pasted.'));
    const k = moduleKey(text);
    if (k.error) refuse(t(k.error));
    const there = await savedUnder(k.key, { keepLabel: 'Keep the old one', title: k.key });
    if (there.keep) { sayText(out, t('Nothing was saved. The old one is still there.')); return; }
    try {
      if (there.replace) await api.customIndicators({ remove: k.key + '.js' });
      await api.saveIndicator(k.key + '.js', text);
      await findStrategies();
      const s = L.strategies.find((x) => x.key === k.key);
      if (!s) throw new Error(L.failed.get(k.key + '.js') || 'the module loaded but exported no STRATEGY');
      choose(s);
      sayText(out, tf('Added: {title}. It is chosen below.', { title: s.label || s.key }));
    } catch (err) {
      sayText(out, tf('It did not load: {why}', { why: t(err.message || String(err)) }), 'error');
    }
  });
}

// ---- the prompt

export function promptFor(idea) {
  const s = String(idea ?? '').trim();
  return s ? PROMPT.replace(/<<<[\s\S]*?>>>/, '<<<' + s + '>>>') : PROMPT;
}

export function wirePrompt() {
  const idea = $('#teachIdea'), box = $('#teachPrompt');
  const draw = () => { box.value = promptFor(idea.value); };
  idea.addEventListener('input', draw);
  draw();
  $('#teachCopy').addEventListener('click', (ev) => copied(ev.currentTarget, box.value, box));
}
