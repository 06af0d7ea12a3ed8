import { afterEach, describe, expect, it, vi } from 'vitest';
import { LogBuffer, startLogPoll } from './logPoll';
import type { LogLine } from './types';

const line = (seq: number): LogLine => ({ seq, level: 'INFO', message: `m${seq}`, timestamp_ms: seq });
const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => line(from + i));

describe('LogBuffer', () => {
  it('keeps the newest 2000 of 2500 lines arriving in overlapping batches, without duplicates', () => {
    const buf = new LogBuffer();
    // batches as overlapping polls would answer them, one even out of order
    const batches = [range(1, 800), range(500, 1300), range(1200, 2500), range(900, 1000), range(2400, 2500)];
    for (const b of batches) buf.merge(b);
    expect(buf.lines.length).toBe(2000);
    expect(buf.lines[0].seq).toBe(501);
    expect(buf.lines[1999].seq).toBe(2500);
    const seqs = buf.lines.map((l) => l.seq);
    expect(new Set(seqs).size).toBe(seqs.length);
    expect(seqs.every((s, i) => i === 0 || s > seqs[i - 1])).toBe(true);
    expect(buf.lastSeq).toBe(2500);
  });

  it('clearing keeps the sequence number so old lines do not return', () => {
    const buf = new LogBuffer();
    buf.merge(range(1, 5));
    buf.clear();
    expect(buf.merge(range(3, 5))).toBe(false);
    expect(buf.lines).toEqual([]);
    expect(buf.merge(range(4, 7))).toBe(true);
    expect(buf.lines.map((l) => l.seq)).toEqual([6, 7]);
  });

  it('a burst of 5000 lines merges quickly into 2000', () => {
    const buf = new LogBuffer();
    buf.merge(range(1, 5000));
    expect(buf.lines.length).toBe(2000);
    expect(buf.lines[0].seq).toBe(3001);
  });
});

describe('startLogPoll', () => {
  afterEach(() => vi.useRealTimers());

  it('fires every 200 ms without waiting for the previous answer and asks from the newest seq', async () => {
    vi.useFakeTimers();
    const sinceSeen: number[] = [];
    const pending: ((lines: LogLine[]) => void)[] = [];
    const updates: number[][] = [];
    const poll = startLogPoll({
      fetch: (since) => {
        sinceSeen.push(since);
        return new Promise((ok) => pending.push(ok));
      },
      onLines: (lines) => updates.push(lines.map((l) => l.seq)),
    });
    await vi.advanceTimersByTimeAsync(400);
    // three calls in flight: the immediate one and two ticks
    expect(sinceSeen).toEqual([0, 0, 0]);
    pending[1](range(1, 3));
    pending[0](range(1, 2));
    await vi.advanceTimersByTimeAsync(0);
    pending[2](range(1, 4));
    await vi.advanceTimersByTimeAsync(200);
    expect(sinceSeen[3]).toBe(4);
    expect(updates).toEqual([
      [1, 2, 3],
      [1, 2, 3, 4],
    ]);
    poll.stop();
  });

  it('ignores a failed call and tries again on the next tick', async () => {
    vi.useFakeTimers();
    let calls = 0;
    const updates: number[] = [];
    const poll = startLogPoll({
      fetch: async () => {
        calls += 1;
        if (calls === 1) throw 'runtime not initialized';
        return range(1, 2);
      },
      onLines: (lines) => updates.push(lines.length),
    });
    await vi.advanceTimersByTimeAsync(200);
    expect(updates).toEqual([2]);
    poll.stop();
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toBe(2);
  });
});
