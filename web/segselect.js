// Small selects (data-seg, 2 to 4 options) shown as a row of segmented buttons when they fit.
let started = false;
let timer = 0;

function signature(sel) { return Array.from(sel.options).map((o) => o.textContent + '\u0001' + o.disabled).join('\u0002'); }

function pick(sel, i) {
  if (sel.selectedIndex === i) { sync(sel); return; }
  sel.selectedIndex = i;
  sync(sel);
  sel.dispatchEvent(new Event('input', { bubbles: true }));
  sel.dispatchEvent(new Event('change', { bubbles: true }));
}

function sync(sel) {
  const row = sel.__seg;
  if (!row) return;
  Array.from(row.children).forEach((b, i) => {
    const on = i === sel.selectedIndex;
    b.classList.toggle('on', on);
    b.setAttribute('aria-checked', String(on));
    b.tabIndex = on ? 0 : -1;
  });
}

function build(sel) {
  const row = document.createElement('div');
  row.className = 'segrow';
  row.setAttribute('role', 'radiogroup');
  Array.from(sel.options).forEach((o, i) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'segbtn';
    b.setAttribute('role', 'radio');
    b.textContent = o.textContent;
    if (o.title) b.title = o.title;
    b.disabled = o.disabled;
    b.addEventListener('click', () => pick(sel, i));
    b.addEventListener('keydown', (e) => {
      const rtl = getComputedStyle(row).direction === 'rtl';
      const n = sel.options.length;
      let d = 0;
      if (e.key === 'ArrowLeft') d = rtl ? 1 : -1;
      else if (e.key === 'ArrowRight') d = rtl ? -1 : 1;
      else if (e.key === 'ArrowUp') d = -1;
      else if (e.key === 'ArrowDown') d = 1;
      else if (e.key === 'Home' || e.key === 'End') {
        e.preventDefault();
        const list = Array.from(sel.options).map((x, k) => k).filter((k) => !sel.options[k].disabled);
        const k = e.key === 'Home' ? list[0] : list[list.length - 1];
        if (k != null) { pick(sel, k); row.children[k].focus(); }
        return;
      } else if (e.key === ' ' || e.key === 'Enter') { e.preventDefault(); pick(sel, i); return; }
      if (!d) return;
      e.preventDefault();
      let k = i;
      for (let s = 0; s < n; s++) { k = (k + d + n) % n; if (!sel.options[k].disabled) break; }
      pick(sel, k);
      row.children[k].focus();
    });
    row.appendChild(b);
  });
  return row;
}

export function dress(sel) {
  const n = sel.options.length;
  if (n < 2 || n > 4) return;
  const box = sel.parentElement;
  if (!box || !box.clientWidth) return;
  const sig = signature(sel);
  if (sel.__seg && sel.__segSig !== sig) { sel.__seg.remove(); sel.__seg = null; }
  if (!sel.__seg) {
    sel.__seg = build(sel);
    sel.__segSig = sig;
    sel.after(sel.__seg);
    if (!sel.__segWired) { sel.__segWired = true; sel.addEventListener('change', () => sync(sel)); }
  }
  sync(sel);
  sel.hidden = true;
  sel.__seg.hidden = false;
  sel.__seg.style.position = 'absolute';
  sel.__seg.style.visibility = 'hidden';
  const natural = sel.__seg.scrollWidth;
  sel.__seg.style.position = '';
  sel.__seg.style.visibility = '';
  if (natural > box.clientWidth) { sel.__seg.hidden = true; sel.hidden = false; }
}

export function redress() {
  if (!globalThis.document) return;
  document.querySelectorAll('select[data-seg]').forEach(dress);
}

export function attach() {
  if (started || !globalThis.document) return;
  started = true;
  redress();
  const later = () => { clearTimeout(timer); timer = setTimeout(redress, 60); };
  new MutationObserver((list) => {
    if (list.every((m) => m.target.closest && m.target.closest('.segrow'))) return;
    later();
  }).observe(document.body, { childList: true, subtree: true });
  addEventListener('resize', redress);
}
