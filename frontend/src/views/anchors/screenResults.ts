// Text and tone of the screen-test and pointer-test result displays.
import type { AnchorTestResult, MoveTestResult } from '../../lib/types';
import { clamp01 } from './rules';

export type Tone = 'neutral' | 'success' | 'warning';

export interface ResultLine {
  tone: Tone;
  key: string;
  values?: Record<string, string | number>;
}

export function testLine(r: AnchorTestResult): ResultLine {
  if (r.found) {
    return {
      tone: 'success',
      key: 'anchoreditor.test_found',
      values: {
        x: Math.round(r.x),
        y: Math.round(r.y),
        score: r.score.toFixed(2),
        threshold: r.threshold.toFixed(2),
        strategy: r.strategy,
      },
    };
  }
  if (r.matched) {
    return {
      tone: 'warning',
      key: 'anchoreditor.test_not_found',
      values: { score: r.score.toFixed(2), threshold: r.threshold.toFixed(2) },
    };
  }
  return { tone: 'warning', key: 'anchoreditor.test_no_match' };
}

export function moveLine(r: MoveTestResult): ResultLine {
  if (r.found) {
    return {
      tone: 'success',
      key: 'anchoreditor.move_found',
      values: { x: Math.round(r.click_x), y: Math.round(r.click_y), score: r.score.toFixed(2) },
    };
  }
  return { tone: 'warning', key: 'anchoreditor.move_not_found' };
}

export interface ScoreRow {
  name: string;
  /** Bar fill in percent. */
  fill: number;
  value: string;
  found: boolean;
  available: boolean;
}

export function strategyRows(r: AnchorTestResult): ScoreRow[] {
  return (r.per_strategy ?? []).map((s) => ({
    name: s.strategy,
    fill: s.available ? clamp01(s.score) * 100 : 0,
    value: s.available ? s.score.toFixed(3) : 'n/v',
    found: s.found,
    available: s.available,
  }));
}

/** Only worth showing when there is more than one sample to compare. */
export function sampleRows(r: AnchorTestResult): ScoreRow[] {
  const list = r.per_sample ?? [];
  if (list.length <= 1) return [];
  return list.map((s) => ({
    name: s.name,
    fill: clamp01(s.score) * 100,
    value: s.score.toFixed(3),
    found: s.found,
    available: true,
  }));
}
