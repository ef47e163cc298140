// The laboratory's condition form: a rule stated in a few rows, written out as a Pine Script and
// handed to the converter.
import { t, tf } from './i18n.js';
import { $, $$ } from './dom.js';
import { faNum } from './fmt.js';
import * as builder from './builder.js';
import { settingValue } from './indicators.js';
import { L, setText, num, counted, sayText, copied } from './lab_base.js';
import { convertPine } from './lab_pine.js';

// ---- the condition form

function operandRow(op, side) {
  const o = op || { kind: 'price', name: 'close' };
  const wrap = document.createElement('span');
  wrap.className = 'fm-op';
  wrap.dataset.side = side;
  const kind = document.createElement('select');
  kind.dataset.f = 'kind';
  for (const [v, label] of [['ind', 'an indicator'], ['price', 'the price'], ['number', 'a number']]) kind.appendChild(new Option(t(label), v));
  kind.value = o.kind === 'ind' || o.kind === 'number' ? o.kind : 'price';
  wrap.appendChild(kind);
  if (kind.value === 'number') {
    const n = document.createElement('input');
    n.type = 'text';
    n.dataset.f = 'value';
    n.value = String(Number(o.value) || 0);
    wrap.appendChild(n);
  } else if (kind.value === 'price') {
    const p = document.createElement('select');
    p.dataset.f = 'name';
    for (const s of builder.SOURCES) p.appendChild(new Option(t(s.label), s.key));
    p.value = builder.byKey(builder.SOURCES, o.name) ? o.name : 'close';
    wrap.appendChild(p);
  } else {
    const b = document.createElement('select');
    b.dataset.f = 'name';
    for (const s of builder.BLOCKS) b.appendChild(new Option(t(s.label), s.key));
    const blk = builder.byKey(builder.BLOCKS, o.name) || builder.BLOCKS[0];
    b.value = blk.key;
    wrap.appendChild(b);
    for (const a of blk.args) {
      const lead = document.createElement('span');
      lead.textContent = t(a.key === 'off' ? 'and an offset of' : 'with a length of');
      const n = document.createElement('input');
      n.type = 'text';
      n.dataset.arg = a.key;
      n.value = String(o.args && Number(o.args[a.key]) ? o.args[a.key] : a.default);
      wrap.append(lead, n);
    }
    if (blk.src) {
      const lead = document.createElement('span');
      lead.textContent = t('on the price');
      const p = document.createElement('select');
      p.dataset.f = 'src';
      for (const s of builder.SOURCES) p.appendChild(new Option(t(s.label), s.key));
      p.value = builder.byKey(builder.SOURCES, o.src) ? o.src : 'close';
      wrap.append(lead, p);
    }
    if (o.ago) wrap.dataset.ago = String(o.ago);
  }
  return wrap;
}

function readOperand(wrap) {
  const kind = wrap.querySelector('[data-f="kind"]').value;
  if (kind === 'number') {
    const v = Number(wrap.querySelector('[data-f="value"]')?.value);
    return { kind, value: Number.isFinite(v) ? v : 0 };
  }
  if (kind === 'price') return { kind, name: wrap.querySelector('[data-f="name"]')?.value || 'close' };
  const name = wrap.querySelector('[data-f="name"]')?.value;
  const blk = builder.byKey(builder.BLOCKS, name);
  if (!blk) return { kind: 'ind', name: builder.BLOCKS[0].key, src: 'close', args: {} };
  const args = {};
  for (const a of blk.args) {
    const v = settingValue(a, wrap.querySelector(`[data-arg="${a.key}"]`)?.value, a.default);
    args[a.key] = v || a.default;
  }
  const out = { kind, name: blk.key, src: wrap.querySelector('[data-f="src"]')?.value || 'close', args };
  if (wrap.dataset.ago) out.ago = Number(wrap.dataset.ago);
  return out;
}

function drawForm() {
  const spec = L.spec;
  $('#fmTitle').value = spec.title;
  $('#fmSide').value = spec.side === 'short' ? 'short' : 'long';
  $('#fmStop').value = String(spec.exit.stop);
  $('#fmTarget').value = String(spec.exit.target);
  $('#fmTrail').value = String(spec.exit.trail);
  $('#fmOpp').checked = !!spec.exit.opposite;
  const box = $('#fmRows');
  box.textContent = '';
  spec.when.forEach((c, i) => {
    const row = document.createElement('div');
    row.className = 'fm-row';
    const n = document.createElement('b');
    n.textContent = faNum(i + 1);
    const when = document.createElement('span');
    when.textContent = t('when');
    const op = document.createElement('select');
    op.dataset.f = 'op';
    for (const o of builder.OPS) op.appendChild(new Option(t(o.label), o.key));
    op.value = builder.byKey(builder.OPS, c.op) ? c.op : 'above';
    row.append(n, when, operandRow(c.left, 'left'), op);
    if (builder.byKey(builder.OPS, op.value).pair) row.appendChild(operandRow(c.right, 'right'));
    else {
      const bars = document.createElement('input');
      bars.type = 'text';
      bars.dataset.f = 'bars';
      bars.value = String(c.bars || 3);
      const word = document.createElement('span');
      word.textContent = t('bars');
      row.append(bars, word);
    }
    const x = document.createElement('button');
    x.type = 'button';
    x.className = 'chip small';
    x.dataset.f = 'remove';
    x.textContent = '×';
    x.title = t('Remove');
    row.appendChild(x);
    box.appendChild(row);
  });
  if (!spec.when.length) setText(box, t('No condition yet, so it would never enter. Add one.'));
  setText($('#fmCount'), tf('{n} conditions can be stated here', { n: counted(builder.howManyConditions()) }));
  $('#fmPine').value = builder.toPine(spec);
}

function readForm() {
  const pts = (id) => { const n = num($(id)); return Number.isFinite(n) ? n : 0; };
  const when = [...$$('#fmRows .fm-row')].map((row) => {
    const op = row.querySelector('[data-f="op"]').value;
    const pair = builder.byKey(builder.OPS, op)?.pair;
    const right = row.querySelector('.fm-op[data-side="right"]');
    const bars = settingValue({ min: 1, max: 200 }, row.querySelector('[data-f="bars"]')?.value, 3);
    return { left: readOperand(row.querySelector('.fm-op[data-side="left"]')), op, right: pair && right ? readOperand(right) : { kind: 'number', value: 30 }, bars };
  });
  L.spec = { title: $('#fmTitle').value.slice(0, 60), side: $('#fmSide').value, when,
    exit: { stop: pts('#fmStop'), target: pts('#fmTarget'), trail: pts('#fmTrail'), opposite: $('#fmOpp').checked } };
}

export function wireForm() {
  const starts = $('#fmStarts');
  for (const s of builder.STARTS) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'chip small';
    b.textContent = t(s.label);
    b.addEventListener('click', () => { L.spec = builder.startFrom(s.key); drawForm(); });
    starts.appendChild(b);
  }
  const changed = () => { readForm(); drawForm(); };
  $('#fmRows').addEventListener('change', changed);
  for (const id of ['#fmTitle', '#fmSide', '#fmStop', '#fmTarget', '#fmTrail', '#fmOpp']) $(id).addEventListener('change', changed);
  $('#fmRows').addEventListener('click', (ev) => {
    const x = ev.target.closest('[data-f="remove"]');
    if (!x) return;
    const rows = [...$$('#fmRows .fm-row')];
    readForm();
    L.spec.when.splice(rows.indexOf(x.closest('.fm-row')), 1);
    drawForm();
  });
  $('#fmAdd').addEventListener('click', () => { readForm(); L.spec.when.push(builder.blankCondition()); drawForm(); });
  $('#fmCopy').addEventListener('click', (ev) => copied(ev.currentTarget, $('#fmPine').value, null));
  $('#fmAddStrat').addEventListener('click', () => {
    readForm();
    drawForm();
    if (!L.spec.when.length) { sayText($('#fmOut'), t('Add at least one condition. A rule with none would enter on every bar, which is not an opinion about the market.'), 'error'); return; }
    $('#pineText').value = builder.toPine(L.spec);
    sayText($('#fmOut'), t('The script is on the Pine tab, being added…'));
    convertPine($('#fmOut'));
  });
  drawForm();
}
