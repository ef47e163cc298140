// Persian and Arabic typing and pasting in every number field of the page: their digits become
// Latin, their separators points, and a pasted figure is read the way a person wrote it.

const toLatin = (s) => String(s)
  .replace(/[\u06f0-\u06f9]/g, (d) => String(d.charCodeAt(0) - 0x6f0))
  .replace(/[\u0660-\u0669]/g, (d) => String(d.charCodeAt(0) - 0x660));

export function cleanPaste(text) {
  let s = toLatin(text)
    .replace(/[\u2212\u2012\u2013\ufe63\uff0d]/g, '-')
    .replace(/[\s\u200b-\u200f\u202a-\u202e\u2066-\u2069\ufeff]/g, '')
    .replace(/[/\u060c\u066b]/g, '.')
    .replace(/\u066c/g, ',');
  if (/^[+-]?\d+(\.\d+)?e[+-]?\d+$/i.test(s)) return s.replace(/^\+/, '');
  let neg = false;
  const br = /^\((.*)\)$/.exec(s);
  if (br) { neg = true; s = br[1]; }
  const commas = (s.match(/,/g) || []).length;
  if (!commas) {
    if (/^-?\d{1,3}(\.\d{3}){2,}$/.test(s)) s = s.replace(/\./g, '');
  } else if (commas === 1) {
    const m = /^(-?)(\d*),(\d*)/.exec(s.replace(/\./g, '')) ;
    const after = s.slice(s.indexOf(',') + 1);
    const leadingZero = /^-?0,/.test(s);
    if (!/^\d{3}(\D|$)/.test(after) || leadingZero) s = s.replace(/\./g, '').replace(',', '.');
    else s = s.replace(/,/g, '');
    void m;
  } else s = s.replace(/,/g, '');
  const firstDigit = s.search(/\d/);
  if (firstDigit < 0) return null;
  if (s.slice(0, firstDigit).includes('-')) neg = !neg;
  let out = '';
  let point = false;
  for (const ch of s) {
    if (ch >= '0' && ch <= '9') out += ch;
    else if (ch === '.' && !point) { out += '.'; point = true; }
  }
  out = out.replace(/\.$/, '');
  return (neg ? '-' : '') + out;
}

// What one typed key does to a field's figure: the new figure and whether a comma became the point
// (so a later commit with exactly three decimals takes that point back out as a thousands mark).
export function typeKey(value, key, marked) {
  const v = String(value ?? '');
  const latin = toLatin(key);
  if (/^\d$/.test(latin) && latin !== key) return { value: v + latin, marked };
  if (key === '\u066b') return v.includes('.') ? { value: v, marked } : { value: v + '.', marked };
  if (key === '\u066c') return { value: v, marked };
  if (key === ',' || key === '/' || key === '\u060c') {
    if (marked && /^\d+\.\d{3}$/.test(v)) return { value: v.replace('.', '') + '.', marked: false };
    if (/^\d{1,3}\.\d{3}$/.test(v) && !marked) return { value: v.replace('.', '') + '.', marked: false };
    if (v.includes('.')) return { value: v, marked };
    return { value: v + '.', marked: /[1-9]/.test(v) };
  }
  if (key === '.' && marked && /^\d+\.\d{3}$/.test(v)) return { value: v.replace('.', '') + '.', marked: false };
  return null;
}

export function commit(value, marked) {
  const v = String(value ?? '');
  return marked && /^-?\d+\.\d{3}$/.test(v) ? v.replace('.', '') : v;
}

export function attach(doc = globalThis.document) {
  if (!doc || doc.__numTyping) return;
  doc.__numTyping = true;
  const marks = new WeakSet();
  const isNum = (el) => el && el.tagName === 'INPUT' && el.type === 'number';
  doc.addEventListener('keydown', (e) => {
    const el = e.target;
    if (!isNum(el) || e.ctrlKey || e.metaKey || e.altKey || e.key.length !== 1) return;
    const base = el.dataset.point === '1' ? el.value + '.' : el.value;
    let r = typeKey(base, e.key, marks.has(el));
    if (!r && el.dataset.point === '1' && /^\d$/.test(e.key)) r = { value: base + e.key, marked: marks.has(el) };
    if (!r) { if (e.key !== '.') delete el.dataset.point; return; }
    e.preventDefault();
    el.value = r.value.endsWith('.') ? r.value.slice(0, -1) : r.value;
    if (r.value.endsWith('.')) el.dataset.point = '1'; else delete el.dataset.point;
    if (r.marked) marks.add(el); else marks.delete(el);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, true);
  // Text put in without a key of its own (an input method, or a typed character the layout lacks).
  doc.addEventListener('beforeinput', (e) => {
    const el = e.target;
    if (!isNum(el) || e.inputType !== 'insertText' || !e.data) return;
    let v = el.dataset.point === '1' ? el.value + '.' : el.value;
    let marked = marks.has(el);
    let changed = false;
    for (const ch of e.data) {
      const r = typeKey(v, ch, marked);
      if (!r) { if (/[0-9.\-]/.test(ch)) { v += ch; continue; } continue; }
      v = r.value; marked = r.marked; changed = true;
    }
    if (!changed) return;
    e.preventDefault();
    el.value = v.endsWith('.') ? v.slice(0, -1) : v;
    if (v.endsWith('.')) el.dataset.point = '1'; else delete el.dataset.point;
    if (marked) marks.add(el); else marks.delete(el);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, true);
  doc.addEventListener('change', (e) => {
    const el = e.target;
    if (!isNum(el) || !marks.has(el)) return;
    const v = commit(el.value, true);
    marks.delete(el);
    if (v !== el.value) { el.value = v; el.dispatchEvent(new Event('input', { bubbles: true })); }
  }, true);
  doc.addEventListener('paste', (e) => {
    const el = e.target;
    if (!isNum(el)) return;
    const text = e.clipboardData ? e.clipboardData.getData('text') : '';
    e.preventDefault();
    const v = cleanPaste(text);
    if (v == null) return;
    el.value = v;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, true);
}

attach();
