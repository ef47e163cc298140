import test from 'node:test';
import assert from 'node:assert/strict';
import * as theme from '../../web/theme.js';

const DARK = { '--bg': '#0c0d0f', '--panel': '#1b1d20', '--panel-2': '#2d3036', '--hover': '#2d3036', '--sel': '#2c5177', '--line': '#464b54', '--line-soft': '#000000', '--line-strong': '#656c77', '--text': '#ebebec', '--dim': '#aeb0b3', '--faint': '#94979b' };
const LIGHT = { '--bg': '#e0e2e3', '--panel': '#f3f4f4', '--panel-2': '#e1e3e4', '--hover': '#eceeef', '--sel': '#bfcedc', '--line': '#b7babd', '--line-soft': '#eceeef', '--line-strong': '#b4b7bb', '--text': '#212324', '--dim': '#3b3d3f', '--faint': '#5d6064' };
const L = (hex) => theme.toHsl(theme.parseColour(hex))[2];
const lum = (hex) => theme.luminance(theme.parseColour(hex));

test('the built-in look leaves the colours alone', () => {
  assert.equal(theme.toned(DARK, 50, 50, 'dark'), null);
});

test('brightness moves the ground within its room', () => {
  const dim = theme.toned(DARK, 0, 50, 'dark');
  assert.ok(L(DARK['--bg']) - L(dim['--bg']) <= 0.040 + 0.003);
  assert.ok(L(dim['--bg']) >= 0.004 - 0.003);
  const bright = theme.toned(DARK, 100, 50, 'dark');
  assert.ok(Math.abs(L(bright['--bg']) - L(DARK['--bg']) - 0.223) < 0.004);
  const lightUp = theme.toned(LIGHT, 100, 50, 'light');
  assert.ok(L(lightUp['--bg']) - L(LIGHT['--bg']) <= 0.048 + 0.003);
  const lightDown = theme.toned(LIGHT, 0, 50, 'light');
  assert.ok(Math.abs(L(LIGHT['--bg']) - L(lightDown['--bg']) - 0.22) < 0.004);
});

test('contrast 0 keeps text readable', () => {
  for (const [base, m] of [[DARK, 'dark'], [LIGHT, 'light']]) {
    const out = theme.toned(base, 50, 0, m);
    for (const tok of ['--text', '--dim', '--faint']) {
      const built = theme.ratio(lum(base[tok]), lum(base['--bg']));
      const now = theme.ratio(lum(out[tok]), lum(out['--bg']));
      assert.ok(now >= Math.min(4.5, built) - 0.05, `${m} ${tok}: ${now} vs ${built}`);
    }
    const panelBuilt = theme.ratio(lum(base['--panel']), lum(base['--bg']));
    const panelNow = theme.ratio(lum(out['--panel']), lum(out['--bg']));
    assert.ok(panelNow < panelBuilt, 'lower contrast brings the panel nearer the ground');
  }
});

test('stored tone on the older scale', () => {
  assert.equal(theme.readTone({ dark: 32, v: 2 }, 'dark'), 50);
  assert.equal(theme.readTone({ dark: 16, v: 2 }, 'dark'), 25);
  assert.equal(theme.readTone({ light: 93, v: 2 }, 'light'), 75);
  assert.equal(theme.readTone({ dark: 'x' }, 'dark'), 50);
  assert.equal(theme.readTone({ dark: 70 }, 'dark'), 70);
  assert.equal(theme.readTone(null, 'dark'), 50);
});

test('colour helpers', () => {
  assert.deepEqual(theme.parseColour('rgb(1, 2, 3)'), [1, 2, 3]);
  assert.deepEqual(theme.parseColour('#abc'), [170, 187, 204]);
  assert.equal(theme.parseColour('blue'), null);
  assert.equal(theme.hex([255, 0, 127.6]), '#ff0080');
  assert.ok(Math.abs(theme.hardOf(0) - 0.66) < 1e-12);
  assert.equal(theme.hardOf(100), 1.5);
  assert.equal(theme.hardOf(50), 1);
  const back = theme.hex(theme.fromHsl(theme.toHsl([40, 120, 200])));
  assert.equal(back, '#2878c8');
});
