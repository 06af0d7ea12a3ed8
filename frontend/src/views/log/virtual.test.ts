import { describe, expect, it } from 'vitest';
import type { LogLine } from '../../lib/types';
import { estimateRowHeight, rowAtOffset, rowOffsets, seqIndex } from './virtual';

const line = (seq: number, message = `zeile ${seq}`): LogLine => ({ seq, level: 'INFO', message, timestamp_ms: 0 });

describe('log list geometry', () => {
  const logs = [line(5), line(6, 'a\nb\nc'), line(9), line(12)];
  // row 9 was measured wrapped to three lines
  const offsets = rowOffsets(logs, new Map([[9, 54]]));

  it('places rows by measured height, else one text line per message line', () => {
    expect(estimateRowHeight(line(1, ''))).toBe(18);
    expect([...offsets]).toEqual([0, 18, 72, 126, 144]);
  });

  it.each([
    [0, 0],
    [17.9, 0],
    [18, 1],
    [71, 1],
    [125, 2],
    [143, 3],
    [10_000, 3],
  ])('offset %d lies in row %d', (y, row) => expect(rowAtOffset(offsets, y)).toBe(row));

  it('an empty list has row 0 everywhere and no index for any seq', () => {
    expect(rowAtOffset(rowOffsets([], new Map()), 50)).toBe(0);
    expect(seqIndex([], 1)).toBe(-1);
  });

  it.each([
    [5, 0],
    [12, 3],
    [9, 2],
    [7, -1],
    [4, -1],
    [13, -1],
  ])('seq %d is at index %d', (seq, index) => expect(seqIndex(logs, seq)).toBe(index));
});
