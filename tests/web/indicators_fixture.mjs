// One fixed series of 500 hourly bars in points (a seeded random walk around 1.10000 with a point of
// 0.00001), with volume, a stretch of bars without volume and the weekend gap of a forex feed, so
// every kind meets the cases real bars bring. The same bars every run.
export const POINT = 0.00001;

export function fixtureBars(count = 500, seed = 20261227) {
  let s = seed >>> 0;
  const rnd = () => { s = (Math.imul(s, 1664525) + 1013904223) >>> 0; return s / 4294967296; };
  const bars = [];
  let t = Date.UTC(2026, 2, 2) / 1000; // a Monday
  let c = 110000;
  for (let i = 0; i < count; i++) {
    const o = c;
    c = Math.max(1000, Math.round(c + (rnd() - 0.5) * 240 + Math.sin(i / 40) * 30));
    const h = Math.max(o, c) + Math.round(rnd() * 90);
    const l = Math.min(o, c) - Math.round(rnd() * 90);
    const v = i >= 300 && i < 310 ? 0 : 50 + Math.round(rnd() * 950);
    bars.push({ t, o, h, l, c, sp: 8 + Math.round(rnd() * 6), v });
    t += 3600;
    // Friday 21:00 UTC to Sunday 21:00 UTC is closed.
    const d = new Date(t * 1000);
    if (d.getUTCDay() === 5 && d.getUTCHours() === 21) t += 48 * 3600;
  }
  return bars;
}
