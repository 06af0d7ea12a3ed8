import { describe, expect, it } from 'vitest';
import type { LocateEvent, LocateStats } from '../../lib/types';
import {
  anchorRateWarns,
  formatAvgMs,
  formatDurationMs,
  formatRate,
  formatScore,
  formatSumMs,
  missRateWarns,
  pathLabelKey,
  perAnchor,
  share,
  totals,
} from './telemetry';

const stats = (s: Partial<LocateStats>): LocateStats => ({
  cache_hits: 0,
  region_hits: 0,
  fullscreen_hits: 0,
  misses: 0,
  cache_us: 0,
  region_us: 0,
  fullscreen_us: 0,
  ...s,
});

const ev = (anchor: string, path: string, found: boolean, ts_ms: number, score = 0.9): LocateEvent => ({
  ts_ms,
  anchor,
  path,
  found,
  score,
  strategy: 'GrayscaleNcc',
  duration_us: 1500,
  matched_sample: null,
});

describe('totals and thresholds', () => {
  it('counts hits and rates, all 0 without searches', () => {
    expect(totals(null)).toEqual({ hits: 0, total: 0, hitRate: 0, missRate: 0 });
    expect(totals(stats({}))).toEqual({ hits: 0, total: 0, hitRate: 0, missRate: 0 });
    const t = totals(stats({ cache_hits: 5, region_hits: 2, fullscreen_hits: 1, misses: 2 }));
    expect(t).toEqual({ hits: 8, total: 10, hitRate: 0.8, missRate: 0.2 });
    expect(share(3, 0)).toBe(0);
  });

  it.each([
    [0.2, false],
    [0.21, true],
    [0, false],
  ])('miss rate %s warns: %s', (rate, warns) => expect(missRateWarns(rate)).toBe(warns));

  it.each([
    [0.8, false],
    [0.79, true],
    [1, false],
  ])('anchor hit rate %s warns: %s', (rate, warns) => expect(anchorRateWarns(rate)).toBe(warns));

  it('a miss rate of exactly 1 in 5 is not marked', () => {
    expect(missRateWarns(totals(stats({ cache_hits: 4, misses: 1 })).missRate)).toBe(false);
    expect(anchorRateWarns(4 / 5)).toBe(false);
  });
});

describe('formats', () => {
  it.each([
    [formatRate(0.875), '87.5 %'],
    [formatRate(0), '0.0 %'],
    [formatRate(1), '100.0 %'],
    [formatSumMs(12345), '12.3 ms'],
    [formatSumMs(0), '0.0 ms'],
    [formatAvgMs(12345, 0), '–'],
    [formatAvgMs(12345, 3), '4.12 ms'],
    [formatDurationMs(1500), '1.5 ms'],
    [formatScore(0.9), '0.90'],
    [formatScore(0.456), '0.46'],
  ])('%s = %s', (got, want) => expect(got).toBe(want));

  it.each([
    ['cache', 'diagnose.path_cache'],
    ['region', 'diagnose.path_region'],
    ['fullscreen', 'diagnose.path_fullscreen'],
    ['miss', 'diagnose.path_miss'],
    ['other', 'diagnose.path_miss'],
  ])('path %s is labelled %s', (path, key) => expect(pathLabelKey(path)).toBe(key));
});

describe('perAnchor', () => {
  it('takes the newest event as last, counts paths, sorts stably by searches', () => {
    const events = [
      ev('b', 'miss', false, 50, 0.3),
      ev('a', 'cache', true, 40),
      ev('c', 'region', true, 30),
      ev('b', 'fullscreen', true, 20),
      ev('a', 'weird', false, 10),
      ev('c', 'cache', true, 5),
    ];
    const recs = perAnchor(events);
    expect(recs.map((r) => r.anchor)).toEqual(['b', 'a', 'c']);
    expect(recs[0]).toMatchObject({
      searches: 2,
      found: 1,
      cache: 0,
      region: 0,
      fullscreen: 1,
      miss: 1,
      last: { ts_ms: 50, path: 'miss', found: false, score: 0.3 },
    });
    expect(recs[1]).toMatchObject({ searches: 2, found: 1, cache: 1, miss: 1 });
    expect(perAnchor([ev('x', 'cache', true, 1), ...Array(3).fill(ev('y', 'region', true, 0))])[0].anchor).toBe('y');
  });
});
