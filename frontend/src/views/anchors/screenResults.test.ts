import { describe, expect, it } from 'vitest';
import type { AnchorTestResult } from '../../lib/types';
import { moveLine, sampleRows, strategyRows, testLine } from './screenResults';

const result = (over: Partial<AnchorTestResult>): AnchorTestResult => ({
  found: false,
  matched: false,
  score: 0,
  threshold: 0.85,
  x: 0,
  y: 0,
  w: 10,
  h: 10,
  strategy: '',
  per_strategy: [],
  per_sample: [],
  ...over,
});

describe('test result line', () => {
  it.each([
    [
      'found: whole coordinates, two decimals',
      result({ found: true, matched: true, x: 120.6, y: 40.4, score: 0.9349, threshold: 0.85, strategy: 'EdgeBased' }),
      { tone: 'success', key: 'anchoreditor.test_found', values: { x: 121, y: 40, score: '0.93', threshold: '0.85', strategy: 'EdgeBased' } },
    ],
    [
      'matched below the threshold',
      result({ matched: true, score: 0.615, threshold: 0.9 }),
      { tone: 'warning', key: 'anchoreditor.test_not_found', values: { score: '0.61', threshold: '0.90' } },
    ],
    ['no match at all', result({}), { tone: 'warning', key: 'anchoreditor.test_no_match' }],
  ])('%s', (_, r, want) => {
    expect(testLine(r)).toEqual(want);
  });

  it.each([
    [{ found: true, click_x: 10.5, click_y: 20.2, score: 0.987, threshold: 0.85 }, { tone: 'success', key: 'anchoreditor.move_found', values: { x: 11, y: 20, score: '0.99' } }],
    [{ found: false, click_x: 0, click_y: 0, score: 0.2, threshold: 0.85 }, { tone: 'warning', key: 'anchoreditor.move_not_found' }],
  ])('move line %#', (r, want) => {
    expect(moveLine(r)).toEqual(want);
  });
});

describe('score rows', () => {
  it('strategies in the given order; bars clamped to 0..100 %; unavailable shows n/v with an empty bar', () => {
    const r = result({
      per_strategy: [
        { strategy: 'GrayscaleNcc', score: 0.91234, found: true, available: true },
        { strategy: 'EqualizedNcc', score: 1.2, found: false, available: true },
        { strategy: 'EdgeBased', score: -0.3, found: false, available: true },
        { strategy: 'OrbFeatures', score: 0.5, found: false, available: false },
      ],
    });
    expect(strategyRows(r).map((x) => [x.name, Math.round(x.fill * 1000) / 1000, x.value, x.found, x.available])).toEqual([
      ['GrayscaleNcc', 91.234, '0.912', true, true],
      ['EqualizedNcc', 100, '1.200', false, true],
      ['EdgeBased', 0, '-0.300', false, true],
      ['OrbFeatures', 0, 'n/v', false, false],
    ]);
  });

  it('one sample gets no per-sample rows, two do', () => {
    const one = result({ per_sample: [{ name: 'sample_0.png', score: 0.9, found: true }] });
    expect(sampleRows(one)).toEqual([]);
    const two = result({
      per_sample: [
        { name: 'sample_0.png', score: 0.9, found: true },
        { name: 'sample_1.png', score: 0.4567, found: false },
      ],
    });
    expect(sampleRows(two).map((x) => [x.name, x.value, x.found])).toEqual([
      ['sample_0.png', '0.900', true],
      ['sample_1.png', '0.457', false],
    ]);
  });
});
