// The profile mark: a pattern made out of the person's name unless they picked one of forty ready
// marks or a picture of their own. The choice lives in this browser's storage only and is never
// sent anywhere (the preferences mirror leaves its key out).
import * as keep from './keep.js';

export const KEY = 'profile.avatar.v1';
export const STORED = 128;

export const GEO = [
  ['#ff7a5c', '#ffc14d'], ['#2fd0a5', '#1780ff'], ['#a06bff', '#ff5fa8'], ['#ff9f43', '#ffd93d'],
  ['#22c9e8', '#4a7bff'], ['#4ade80', '#c0f24d'], ['#ff5f7e', '#ffa07a'], ['#7a7dff', '#3ee0ff'],
  ['#f45fe0', '#9a6bff'], ['#22b8f0', '#25d9b8'], ['#ffb020', '#ff5f52'], ['#9be049', '#20d4a0'],
];
export const GEO_SEEDS = ['aster', 'beacon', 'cinder', 'delta', 'ember', 'fathom', 'gable', 'harbour', 'indigo', 'jasper', 'kestrel', 'lantern'];

const C = (cx, cy, r, more = {}) => ['circle', { cx, cy, r, ...more }];
const E = (cx, cy, rx, ry, more = {}) => ['ellipse', { cx, cy, rx, ry, ...more }];
const P = (d, more = {}) => ['path', { d, ...more }];

// Twelve creatures on a 24 by 24 drawing: `ink` in the colour, `pale` in the wash, `ink2` in the
// colour again over it, `ink3` in the beak colour.
export const MARKS = [
  { id: 'bull', name: 'Bull', colour: '#e0663a', ink: [E(12, 14, 7, 6), P('M5 9 2 5l4 2zM19 9l3-4-4 2z')], pale: [E(12, 17, 3.5, 2.2)], ink2: [C(10.5, 17, .7), C(13.5, 17, .7)] },
  { id: 'bear', name: 'Bear', colour: '#a0522d', ink: [C(12, 13, 7), C(6, 7, 2.6), C(18, 7, 2.6)], pale: [E(12, 16, 3.4, 2.6)], ink2: [C(12, 15, 1.1)] },
  { id: 'whale', name: 'Whale', colour: '#2f6bc3', ink: [P('M3 13c0-5 5-7 9-7 5 0 9 3 9 8 0 4-4 6-9 6-5 0-9-3-9-7zM20 9l3-3v5z')], pale: [P('M5 16c3 2 10 2 14 0-2 3-12 3-14 0z')], ink2: [C(8, 11, .9)] },
  { id: 'shark', name: 'Shark', colour: '#64748b', ink: [P('M2 14c4-4 10-5 16-3l4-3v9l-4-2c-6 2-12 1-16-1zM11 10l2-6 3 6z')], pale: [P('M5 15c4 1 8 1 12 0-4 2-8 2-12 0z')], ink2: [C(6, 13, .8)] },
  { id: 'wolf', name: 'Wolf', colour: '#64748b', ink: [P('M4 4l4 5h8l4-5v9l-8 8-8-8z')], pale: [P('M9 14h6l-3 4z')], ink2: [C(9, 11, .9), C(15, 11, .9)] },
  { id: 'owl', name: 'Owl', colour: '#7c3aed', ink: [E(12, 13, 7, 8), P('M5 6l3 3M19 6l-3 3', { stroke: 'currentColor', 'stroke-width': 1.5, fill: 'none' })], pale: [C(9, 11, 2.6), C(15, 11, 2.6)], ink2: [C(9, 11, 1), C(15, 11, 1)], beak: '#f0b429', ink3: [P('M11 14h2l-1 2z')] },
  { id: 'rabbit', name: 'Rabbit', colour: '#ec4899', ink: [C(12, 15, 6), E(9, 6, 1.8, 5), E(15, 6, 1.8, 5)], pale: [E(9, 6, .8, 3.5), E(15, 6, .8, 3.5)], ink2: [] },
  { id: 'turtle', name: 'Turtle', colour: '#16a34a', ink: [E(12, 13, 8, 5.5), C(20.5, 11, 2), P('M5 17l-2 2M19 17l2 2')], pale: [P('M8 12l4-3 4 3-4 3z')], ink2: [] },
  { id: 'eagle', name: 'Eagle', colour: '#8a6a3a', ink: [P('M2 9c4 0 7 2 10 5 3-3 6-5 10-5-2 5-6 8-10 9-4-1-8-4-10-9z')], pale: [C(12, 8, 3.2)], ink2: [C(13, 7.6, .7)], beak: '#f0b429', ink3: [P('M14.5 8.5l2.5 1-2.5 1z')] },
  { id: 'fox', name: 'Fox', colour: '#f97316', ink: [P('M3 4l5 4h8l5-4-2 9-7 8-7-8z')], pale: [P('M7 13l5 7 5-7-5 2z')], ink2: [C(9, 11, .8), C(15, 11, .8)] },
  { id: 'cat', name: 'Cat', colour: '#d97706', ink: [P('M5 4l3 4h8l3-4v10a7 7 0 0 1-14 0z')], pale: [E(12, 16, 3, 2)], ink2: [C(9.5, 12, .9), C(14.5, 12, .9)] },
  { id: 'penguin', name: 'Penguin', colour: '#5b7a99', ink: [E(12, 13, 6.5, 8.5)], pale: [E(12, 15, 4, 6)], ink2: [C(10, 9, .8), C(14, 9, .8)], beak: '#f0b429', ink3: [P('M11 11h2l-1 1.6z')] },
];
export const NAMES = {
  bull: 'Bull · buys the dip', bear: 'Bear · sells the rip', whale: 'Whale · moves the price alone',
  shark: 'Shark · feeds on the move', wolf: 'Wolf · hunts in the open', owl: 'Owl · waits for the setup',
  rabbit: 'Rabbit · in and out', turtle: 'Turtle · compounds slowly', eagle: 'Eagle · watches from above',
  fox: 'Fox · takes the other side', cat: 'Cat · lands on its feet', penguin: 'Penguin · never trades alone',
};

export const TEMPER = { analyst: ['#a78bfa', '#4c1d95'], diplomat: ['#34d399', '#065f46'], sentinel: ['#38bdf8', '#1e3a8a'], explorer: ['#fbbf24', '#92400e'] };
export const TYPES = [
  ['INTJ', 'Architect', 'analyst'], ['INTP', 'Logician', 'analyst'], ['ENTJ', 'Commander', 'analyst'], ['ENTP', 'Debater', 'analyst'],
  ['INFJ', 'Advocate', 'diplomat'], ['INFP', 'Mediator', 'diplomat'], ['ENFJ', 'Protagonist', 'diplomat'], ['ENFP', 'Campaigner', 'diplomat'],
  ['ISTJ', 'Logistician', 'sentinel'], ['ISFJ', 'Defender', 'sentinel'], ['ESTJ', 'Executive', 'sentinel'], ['ESFJ', 'Consul', 'sentinel'],
  ['ISTP', 'Virtuoso', 'explorer'], ['ISFP', 'Adventurer', 'explorer'], ['ESTP', 'Entrepreneur', 'explorer'], ['ESFP', 'Entertainer', 'explorer'],
].map(([id, role, group]) => ({ id, role, group }));

// White emblems on a 24 by 24 drawing; `cut` is drawn dark at a third of its strength.
const CUT = 'fill="#000" opacity=".3"';
export const EMBLEM = {
  INTJ: '<path d="M12 3l1.5 3-5 14H7l4.2-12zM12 3l-1.5 3 5 14H17l-4.2-12z"/><circle cx="12" cy="5" r="2"/>',
  INTP: '<circle cx="10" cy="10" r="6" fill="none" stroke="#fff" stroke-width="2.4"/><path d="M14 14l6 6" stroke="#fff" stroke-width="3" stroke-linecap="round"/>',
  ENTJ: '<path d="M3 18l2-11 4 5 3-7 3 7 4-5 2 11z"/>',
  ENTP: '<path d="M13 2L5 14h6l-2 8 9-12h-6z"/>',
  INFJ: '<path d="M9 3h6v3H9z"/><path d="M7 7h10l-1 11H8z"/><circle cx="12" cy="12" r="2.5" ' + CUT + '/>',
  INFP: '<path d="M19 3C11 4 6 10 5 20l2 1c1-4 3-7 6-9-2 0-3 0-4 1 2-4 6-7 10-10z"/>',
  ENFJ: '<circle cx="12" cy="12" r="4.5"/><path d="M12 2v4M12 18v4M2 12h4M18 12h4M5 5l3 3M16 16l3 3M5 19l3-3M16 8l3-3" stroke="#fff" stroke-width="2" stroke-linecap="round"/>',
  ENFP: '<path d="M12 2l2.5 7.5L22 12l-7.5 2.5L12 22l-2.5-7.5L2 12l7.5-2.5z"/>',
  ISTJ: '<circle cx="12" cy="12" r="8.5" fill="none" stroke="#fff" stroke-width="2.4"/><path d="M8.5 8.5h7v7h-7z"/>',
  ISFJ: '<path d="M12 2l8 3v6c0 5-3.5 9-8 11-4.5-2-8-6-8-11V5z"/><path d="M8 12l3 3 5-6" fill="none" stroke="#000" stroke-opacity=".3" stroke-width="2.2"/>',
  ESTJ: '<path d="M9 4h6v3h5v12H4V7h5zM11 6v1h2V6z"/><path d="M4 12h16v1.6H4z" ' + CUT + '/>',
  ESFJ: '<path d="M12 21C5 16 2 12 2 8a5 5 0 0 1 10-1 5 5 0 0 1 10 1c0 4-3 8-10 13z"/>',
  ISTP: '<path d="M10.5 2h3l.6 2.6 2.3 1 2.3-1.4 2.1 2.1-1.4 2.3 1 2.3 2.6.6v3l-2.6.6-1 2.3 1.4 2.3-2.1 2.1-2.3-1.4-2.3 1-.6 2.6h-3l-.6-2.6-2.3-1-2.3 1.4-2.1-2.1 1.4-2.3-1-2.3L2 13.5v-3l2.6-.6 1-2.3-1.4-2.3 2.1-2.1 2.3 1.4 2.3-1z"/><circle cx="12" cy="12" r="3.2" ' + CUT + '/>',
  ISFP: '<path d="M19 3C9 3 4 9 5 16c6 1 13-4 14-13z"/><path d="M5 21c2-6 6-10 10-13" stroke="#fff" stroke-width="1.8" fill="none"/>',
  ESTP: '<path d="M12 2c1 4 6 6 6 12a6 6 0 0 1-12 0c0-3 2-5 3-6 0 2 1 3 2 3 0-3-1-6 1-9z"/>',
  ESFP: '<path d="M12 2l3 6.5 7 .8-5.2 4.8 1.4 7L12 17.6 5.8 21l1.4-7L2 9.3l7-.8z"/>',
};

export const CHOICES = [
  ...GEO_SEEDS.map((s, i) => ({ value: 'geo:' + s, group: 'Shapes', n: i + 1 })),
  ...MARKS.map((m) => ({ value: 'night:' + m.id, group: 'Creatures', name: NAMES[m.id] })),
  ...TYPES.map((ty) => ({ value: 'mbti:' + ty.id, group: 'Types', name: ty.role, letters: ty.id })),
];

export function hash(word) {
  let n = 0;
  const s = String(word ?? '');
  for (let i = 0; i < s.length; i++) n = (Math.imul(n, 31) + s.charCodeAt(i)) >>> 0;
  return n;
}

function rgb(hex) {
  let h = String(hex).replace('#', '');
  if (h.length === 3) h = h.split('').map((c) => c + c).join('');
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16) || 0);
}
export function mix(a, b, t) {
  const x = rgb(a), y = rgb(b);
  return '#' + x.map((v, i) => Math.max(0, Math.min(255, Math.round(v + (y[i] - v) * t))).toString(16).padStart(2, '0')).join('');
}

const one = (v) => Math.round(v * 10) / 10;

export function geoSvg(seed) {
  const n = hash(seed);
  const [a, b] = GEO[n % 12];
  const third = GEO[(n >>> 7) % 12][1];
  const turn = (n >>> 3) % 360;
  const id = 'avg' + n.toString(36);
  const disc = (i) => {
    const angle = ((n >>> (4 * i)) % 360) * Math.PI / 180;
    const d = 5 + ((n >>> (5 * i + 2)) % 6);
    return { cx: one(16 + Math.cos(angle) * d), cy: one(16 + Math.sin(angle) * d), r: 8 + ((n >>> (3 * i + 1)) % 7) };
  };
  const [d1, d2, d3] = [disc(1), disc(2), disc(3)];
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32" aria-hidden="true"><defs><linearGradient id="${id}" x1="0" y1="0" x2="1" y2="1">`
    + `<stop offset="0" stop-color="${a}"/><stop offset="1" stop-color="${b}"/></linearGradient></defs>`
    + `<rect width="32" height="32" fill="url(#${id})"/><g transform="rotate(${turn} 16 16)">`
    + `<circle cx="${d1.cx}" cy="${d1.cy}" r="${d1.r}" fill="${third}" opacity=".62"/>`
    + `<circle cx="${d2.cx}" cy="${d2.cy}" r="${d2.r}" fill="#fff" opacity=".26"/>`
    + `<circle cx="${d3.cx}" cy="${d3.cy}" r="${d3.r}" fill="${mix(b, '#0a0d16', 0.35)}" opacity=".3"/></g></svg>`;
}

export function crestSvg(type) {
  const [light, deep] = TEMPER[type.group];
  const id = 'avm' + type.id;
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32" aria-hidden="true"><defs>`
    + `<linearGradient id="${id}" x1=".1" y1="0" x2=".9" y2="1"><stop offset="0" stop-color="${mix(light, '#ffffff', 0.10)}"/><stop offset="1" stop-color="${mix(deep, '#05070d', 0.20)}"/></linearGradient>`
    + `<radialGradient id="${id}s" cx=".5" cy="-.06" r=".8"><stop offset="0" stop-color="#fff" stop-opacity=".34"/><stop offset="1" stop-color="#fff" stop-opacity="0"/></radialGradient></defs>`
    + `<rect width="32" height="32" fill="url(#${id})"/><rect width="32" height="32" fill="url(#${id}s)"/>`
    + `<g transform="translate(6.1 6.1) scale(.825)" fill="#fff">${EMBLEM[type.id] || ''}</g></svg>`;
}

function shapes(list, fill) {
  return (list || []).map(([tag, attrs]) => {
    const own = 'fill' in attrs || 'stroke' in attrs;
    const parts = Object.entries(attrs).map(([k, v]) => `${k}="${v === 'PALE' ? 'var(--avatar-wash)' : v}"`);
    if (!own) parts.push(`fill="${fill}"`);
    return `<${tag} ${parts.join(' ')}/>`;
  }).join('');
}

export function svg(mark, colour) {
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" aria-hidden="true" style="color:${colour}">`
    + shapes(mark.ink, colour) + shapes(mark.pale, 'var(--avatar-wash)') + shapes(mark.ink2, colour)
    + shapes(mark.ink3, mark.beak || colour) + '</svg>';
}

export function dress(el, mark) {
  const deep = mix(mark.colour, '#070a12', 0.80), lift = mix(mark.colour, '#070a12', 0.58);
  el.style.setProperty('--avatar-wash', deep);
  el.style.background = `radial-gradient(120% 120% at 50% 118%, ${lift}, ${deep} 68%)`;
  el.style.border = '1px solid ' + mix(mark.colour, '#ffffff', 0.34);
  el.style.boxShadow = '0 0 12px -3px ' + mark.colour;
}

// Storage that refuses is the keeper's to note; the mark then stays as it was.
export function current() { return String(keep.get(KEY) || ''); }

export function choose(value) {
  if (value) keep.set(KEY, value);
  else keep.remove(KEY);
}

export function resolve(value, seed) {
  const v = String(value || '');
  if (v.startsWith('geo:')) return { kind: 'geo', seed: v.slice(4) };
  if (v.startsWith('mbti:')) {
    const type = TYPES.find((ty) => ty.id === v.slice(5));
    if (type) return { kind: 'mbti', type };
  } else {
    const id = v.startsWith('night:') ? v.slice(6) : v;
    const mark = MARKS.find((m) => m.id === id);
    if (mark) return { kind: 'night', mark };
  }
  return { kind: 'geo', seed: String(seed || '') };
}

// A picture of the person's own is used only in the plain form a canvas makes.
export const PICTURE = /^img:data:image\/(webp|png|jpeg);base64,[A-Za-z0-9+/=]+$/;

function plain(el) {
  el.classList.remove('pic', 'full', 'night', 'out');
  el.style.background = '';
  el.style.backgroundImage = '';
  el.style.border = '';
  el.style.boxShadow = '';
  el.textContent = '';
}

export function draw(el, what) {
  if (!el) return;
  plain(el);
  if (what.kind === 'night') {
    dress(el, what.mark);
    el.classList.add('night');
    el.innerHTML = svg(what.mark, mix(what.mark.colour, '#ffffff', 0.44));
    return;
  }
  el.classList.add('full');
  el.innerHTML = what.kind === 'mbti' ? crestSvg(what.type) : geoSvg(what.seed);
}

export function paint(el, seed) {
  if (!el) return;
  const choice = current();
  if (choice.startsWith('img:') && PICTURE.test(choice)) {
    plain(el);
    el.classList.add('pic');
    el.style.backgroundImage = `url("${choice.slice(4)}")`;
    return;
  }
  draw(el, resolve(choice.startsWith('img:') ? '' : choice, seed));
}

export function shrink(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onerror = () => reject(new Error('unreadable'));
    reader.onload = () => {
      const img = new Image();
      img.onerror = () => reject(new Error('not a picture'));
      img.onload = () => {
        const side = Math.min(img.naturalWidth, img.naturalHeight);
        if (!side) { reject(new Error('not a picture')); return; }
        const canvas = document.createElement('canvas');
        canvas.width = STORED;
        canvas.height = STORED;
        canvas.getContext('2d').drawImage(img, (img.naturalWidth - side) / 2, (img.naturalHeight - side) / 2, side, side, 0, 0, STORED, STORED);
        resolve(canvas.toDataURL('image/webp', 0.86));
      };
      img.src = String(reader.result);
    };
    reader.readAsDataURL(file);
  });
}
