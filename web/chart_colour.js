// Colour helpers shared by the chart, its overlays and the drawings.

export function readableOn(hex) {
  const m = /^#?([0-9a-f]{6})$/i.exec(String(hex ?? ''));
  if (!m) return '#1a1206';
  const n = parseInt(m[1], 16);
  const luma = 0.2126 * ((n >> 16) & 255) + 0.7152 * ((n >> 8) & 255) + 0.0722 * (n & 255);
  return luma > 140 ? '#14100a' : '#f6f2ea';
}

export function inkOnGround(hex) {
  if (!globalThis.document?.documentElement?.classList.contains('light')) return hex;
  const m = /^#([0-9a-f]{6})$/i.exec(String(hex ?? ''));
  if (!m) return hex;
  const n = parseInt(m[1], 16);
  const ch = [(n >> 16) & 255, (n >> 8) & 255, n & 255];
  const luma = 0.2126 * ch[0] + 0.7152 * ch[1] + 0.0722 * ch[2];
  if (luma <= 150) return hex;
  return '#' + ch.map((c) => Math.min(255, Math.round((c * 110) / luma)).toString(16).padStart(2, '0')).join('');
}
