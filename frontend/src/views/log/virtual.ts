// Row geometry of the log list: only the rows in view are rendered, so the
// others take a measured height or an estimate from their line count.
import type { LogLine } from '../../lib/types';

/** One text line of the list: 12 px at line height 1.5. */
export const ROW_LINE_PX = 18;

/** The height of a row not measured yet: one text line per line of the message. */
export function estimateRowHeight(line: LogLine): number {
  const msg = String(line.message);
  let lines = 1;
  for (let i = msg.indexOf('\n'); i >= 0; i = msg.indexOf('\n', i + 1)) lines += 1;
  return lines * ROW_LINE_PX;
}

/** Top offset of every row and, last, the total height (n + 1 entries). */
export function rowOffsets(logs: readonly LogLine[], heights: ReadonlyMap<number, number>): Float64Array {
  const out = new Float64Array(logs.length + 1);
  for (let i = 0; i < logs.length; i += 1) {
    const line = logs[i];
    out[i + 1] = out[i] + (heights.get(line.seq) ?? estimateRowHeight(line));
  }
  return out;
}

/** The row that covers offset `y` (the last row for offsets past the end, 0 for an empty list). */
export function rowAtOffset(offsets: Float64Array, y: number): number {
  const n = offsets.length - 1;
  if (n <= 0) return 0;
  let lo = 0;
  let hi = n - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (offsets[mid] <= y) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

/** Index of the line with `seq` (lines are held oldest first, by rising seq), or -1. */
export function seqIndex(logs: readonly LogLine[], seq: number): number {
  let lo = 0;
  let hi = logs.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    const s = logs[mid].seq;
    if (s === seq) return mid;
    if (s < seq) lo = mid + 1;
    else hi = mid - 1;
  }
  return -1;
}
