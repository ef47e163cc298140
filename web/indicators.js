// The indicator catalogue as this version has it: no indicator kind is catalogued yet, so every
// saved indicator waits for its kind; what a saved run may bring back is bounded all the same.
const MOST_INDICATORS = 100;
const KIND_MOST = 64;

// The definition of an indicator kind; none in this version.
export function catalogued(kind) { void kind; return null; }

// At most MOST_INDICATORS saved indicators whose kind is a text of at most KIND_MOST characters,
// each cleaned to the saved form, and how many more there were.
export function restorableIndicators(saved) {
  const rows = [];
  let left = 0;
  for (const s of Array.isArray(saved) ? saved : []) {
    if (!s || typeof s !== 'object' || Array.isArray(s) || typeof s.kind !== 'string' || !s.kind || s.kind.length > KIND_MOST) continue;
    if (rows.length >= MOST_INDICATORS) { left++; continue; }
    const width = Number(s.width);
    rows.push({
      kind: s.kind,
      params: s.params && typeof s.params === 'object' && !Array.isArray(s.params) ? { ...s.params } : {},
      colour: typeof s.colour === 'string' ? s.colour.slice(0, 32) : null,
      width: Number.isFinite(width) && width > 0 && width <= 10 ? width : null,
      styles: s.styles && typeof s.styles === 'object' ? s.styles : null,
    });
  }
  return { rows, left };
}
