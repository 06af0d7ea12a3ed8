import { describe, expect, it } from 'vitest';
import {
  clampZoom,
  cropBigEnough,
  fitZoom,
  fixedCorner,
  fractionIn,
  isValid,
  metaLine,
  moveSelection,
  normaliseCountdown,
  pixelRect,
  scrollAfterZoom,
  snapshot,
  toAnchor,
  wheelZoom,
  zoomIn,
  zoomOut,
  type EditorState,
} from './rules';

const base: EditorState = {
  name: 'ok_button',
  samples: [{ path: 'ok_button/sample_0.png', click_offset: { frac_x: 0.5, frac_y: 0.5 } }],
  search_region: null,
  threshold: 0.85,
  strategies: ['GrayscaleNcc', 'EqualizedNcc', 'EdgeBased'],
  prefilter: false,
};

describe('snapshot and validity', () => {
  it('ignores strategy order and surrounding blanks of the name, but not real changes', () => {
    const same = snapshot(base);
    expect(snapshot({ ...base, strategies: ['EdgeBased', 'GrayscaleNcc', 'EqualizedNcc'] })).toBe(same);
    expect(snapshot({ ...base, name: '  ok_button ' })).toBe(same);
    expect(snapshot({ ...base, threshold: 0.86 })).not.toBe(same);
    expect(snapshot({ ...base, prefilter: true })).not.toBe(same);
    expect(snapshot({ ...base, search_region: { origin: { x: 0, y: 0 }, size: { w: 4, h: 4 } } })).not.toBe(same);
  });

  it('keeps its keys in the stored order', () => {
    expect(Object.keys(JSON.parse(snapshot(base)))).toEqual([
      'name', 'samples', 'search_region', 'threshold', 'strategies', 'prefilter',
    ]);
  });

  it.each([
    ['complete', base, true],
    ['blank name', { ...base, name: '   ' }, false],
    ['no sample', { ...base, samples: [] }, false],
    ['no strategy', { ...base, strategies: [] }, false],
  ])('validity: %s', (_n, s, want) => expect(isValid(s as EditorState)).toBe(want));

  it('saves the trimmed name and the strategies in the fixed order', () => {
    const a = toAnchor({ ...base, name: ' x ', strategies: ['OrbFeatures', 'EdgeBased', 'GrayscaleNcc'] });
    expect(a.name).toBe('x');
    expect(a.strategies).toEqual(['GrayscaleNcc', 'EdgeBased', 'OrbFeatures']);
  });
});

describe('meta line', () => {
  it.each([
    [0, 0.85, '0 Bilder · t=0.85'],
    [1, 0.9, '1 Bild · t=0.90'],
    [3, 0.855, '3 Bilder · t=0.85'],
  ])('%i samples at %f', (n, t, want) => expect(metaLine(n, t, 'Bild', 'Bilder')).toBe(want));
});

describe('countdown value', () => {
  it.each([
    ['', 1], ['0', 1], ['61', 60], ['2.6', 3], ['abc', 5], ['7', 7], [' ', 1], ['-3', 1], [null, 1],
  ] as const)('%j → %i', (raw, want) => expect(normaliseCountdown(raw)).toBe(want));
});

describe('cropper geometry', () => {
  it('gives the same pixels for a drag in either direction and rounds halves up', () => {
    const fwd = pixelRect({ x1: 0.25, y1: 0.125, x2: 0.5, y2: 0.5 }, 10, 20);
    const back = pixelRect({ x1: 0.5, y1: 0.5, x2: 0.25, y2: 0.125 }, 10, 20);
    expect(fwd).toEqual(back);
    // 0.25 × 10 = 2.5 → 3; (0.5 − 0.25) × 10 = 2.5 → 3
    expect(fwd).toEqual({ x: 3, y: 3, w: 3, h: 8 });
  });

  it.each([
    [{ x: 0, y: 0, w: 3, h: 50 }, false],
    [{ x: 0, y: 0, w: 50, h: 3 }, false],
    [{ x: 0, y: 0, w: 4, h: 4 }, true],
  ])('4×4 minimum: %j', (r, want) => expect(cropBigEnough(r)).toBe(want));

  it('keeps zoom within 0.1..12 for buttons and wheel', () => {
    expect(clampZoom(0.01)).toBe(0.1);
    expect(clampZoom(99)).toBe(12);
    expect(zoomIn(1)).toBeCloseTo(1.25);
    expect(zoomOut(1)).toBeCloseTo(0.8);
    expect(zoomIn(11)).toBe(12);
    expect(zoomOut(0.11)).toBe(0.1);
    expect(wheelZoom(1, 100)).toBeCloseTo(1 / 1.15);
    expect(wheelZoom(1, -100)).toBeCloseTo(1.15);
    let z = 1;
    for (let i = 0; i < 100; i++) z = wheelZoom(z, 1);
    expect(z).toBe(0.1);
    for (let i = 0; i < 100; i++) z = wheelZoom(z, -1);
    expect(z).toBe(12);
  });

  it('keeps the image point under the pointer when zooming', () => {
    // pointer at 100 px over a canvas scrolled by 50 → image point 150; doubled → 300, so scroll 200
    expect(scrollAfterZoom(50, 100, 2)).toBe(200);
  });

  it.each([
    ['small image opens at 100 %', 1000, 800, 200, 100, 1],
    ['large screenshot scaled down', 1040, 840, 2000, 1000, 0.5],
    ['tiny canvas uses at least 100 px', 50, 50, 1000, 1000, 0.1],
    ['never below 0.1', 200, 200, 100000, 100000, 0.1],
  ])('fit: %s', (_n, cw, ch, w, h, want) => expect(fitZoom(cw, ch, w, h)).toBeCloseTo(want));

  it.each([
    ['br', { x: 0.1, y: 0.2 }],
    ['tl', { x: 0.6, y: 0.7 }],
    ['tr', { x: 0.1, y: 0.7 }],
    ['bl', { x: 0.6, y: 0.2 }],
  ] as const)('resize from %s keeps the opposite corner', (h, want) => {
    // selection given as dragged backwards: the normalised form decides the corners
    expect(fixedCorner({ x1: 0.6, y1: 0.7, x2: 0.1, y2: 0.2 }, h)).toEqual(want);
  });

  it('stops a moved selection at the edges without shrinking it', () => {
    const start = { x1: 0.2, y1: 0.2, x2: 0.5, y2: 0.4 };
    const right = moveSelection(start, { x: 0.3, y: 0.3 }, { x: 2, y: -5 });
    expect(right.x1).toBeCloseTo(0.7);
    expect(right.x2).toBeCloseTo(1);
    expect(right.y1).toBe(0);
    expect(right.y2).toBeCloseTo(0.2);
  });

  it('clamps pointer fractions to 0..1 and ignores a zero-size box', () => {
    const box = { left: 10, top: 20, width: 100, height: 50 };
    expect(fractionIn(box, 10, 20)).toEqual({ x: 0, y: 0 });
    expect(fractionIn(box, 500, 500)).toEqual({ x: 1, y: 1 });
    expect(fractionIn(box, -5, 45)).toEqual({ x: 0, y: 0.5 });
    expect(fractionIn({ ...box, width: 0 }, 20, 30)).toBeNull();
  });
});
