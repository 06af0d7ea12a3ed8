// Derived figures and number formats of the match telemetry.
import type { LocateEvent, LocateStats } from '../../lib/types';

export interface Totals {
  hits: number;
  total: number;
  hitRate: number;
  missRate: number;
}

export function totals(stats: LocateStats | null): Totals {
  const hits = stats ? stats.cache_hits + stats.region_hits + stats.fullscreen_hits : 0;
  const total = hits + (stats ? stats.misses : 0);
  return {
    hits,
    total,
    hitRate: share(hits, total),
    missRate: share(stats ? stats.misses : 0, total),
  };
}

export function share(count: number, total: number): number {
  return total === 0 ? 0 : count / total;
}

export const formatRate = (v: number) => `${(v * 100).toFixed(1)} %`;
export const formatSumMs = (us: number) => `${(us / 1000).toFixed(1)} ms`;
export const formatAvgMs = (us: number, hits: number) => (hits === 0 ? '–' : `${(us / 1000 / hits).toFixed(2)} ms`);
export const formatDurationMs = (us: number) => `${(us / 1000).toFixed(1)} ms`;
export const formatScore = (s: number) => Number(s).toFixed(2);
export const formatTime = (ms: number) => new Date(ms).toLocaleTimeString();

export const missRateWarns = (missRate: number) => missRate > 0.2;
export const anchorRateWarns = (rate: number) => rate < 0.8;

export type PathKind = 'cache' | 'region' | 'fullscreen' | 'miss';

export function pathKind(path: string): PathKind {
  return path === 'cache' || path === 'region' || path === 'fullscreen' ? path : 'miss';
}

export function pathLabelKey(path: string): string {
  return `diagnose.path_${pathKind(path)}`;
}

export interface AnchorRecord {
  anchor: string;
  searches: number;
  found: number;
  cache: number;
  region: number;
  fullscreen: number;
  miss: number;
  last: { ts_ms: number; path: string; found: boolean; score: number };
}

/** One record per anchor from the newest-first events, most searched first (stable). */
export function perAnchor(events: LocateEvent[]): AnchorRecord[] {
  const byName = new Map<string, AnchorRecord>();
  for (const ev of events) {
    let rec = byName.get(ev.anchor);
    if (!rec) {
      rec = {
        anchor: ev.anchor,
        searches: 0,
        found: 0,
        cache: 0,
        region: 0,
        fullscreen: 0,
        miss: 0,
        last: { ts_ms: ev.ts_ms, path: ev.path, found: ev.found, score: ev.score },
      };
      byName.set(ev.anchor, rec);
    }
    rec.searches += 1;
    if (ev.found) rec.found += 1;
    rec[pathKind(ev.path)] += 1;
  }
  // Array.prototype.sort is stable: equal counts keep their first appearance
  return [...byName.values()].sort((a, b) => b.searches - a.searches);
}
