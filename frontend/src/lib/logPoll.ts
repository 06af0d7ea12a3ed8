// Collects the back end's log lines. Polls are fired on a timer without
// waiting for the previous answer, so answers may overlap or come out of order.
import type { LogLine } from './types';

export const LOG_POLL_MS = 200;
export const LOG_KEEP = 2000;

export class LogBuffer {
  lines: LogLine[] = [];
  lastSeq = 0;

  /**
   * Appends the lines newer than the last one held; true when anything changed.
   * `lines` is replaced by a new array on every change.
   */
  merge(batch: LogLine[]): boolean {
    const fresh: LogLine[] = [];
    let maxSeq = this.lastSeq;
    for (const line of batch) {
      // anything at or below the running maximum was already taken from an
      // overlapping answer
      if (line.seq > maxSeq) {
        fresh.push(line);
        maxSeq = line.seq;
      }
    }
    this.lastSeq = maxSeq;
    if (!fresh.length) return false;
    let next = this.lines.concat(fresh);
    if (next.length > LOG_KEEP) next = next.slice(next.length - LOG_KEEP);
    this.lines = next;
    return true;
  }

  /** Empties the page's copy; the sequence number stays so old lines do not come back. */
  clear(): void {
    this.lines = [];
  }
}

export interface LogPollOptions {
  fetch: (since: number) => Promise<LogLine[]>;
  onLines: (lines: LogLine[]) => void;
  intervalMs?: number;
  buffer?: LogBuffer;
}

/** Starts polling; returns the function that stops it. */
export function startLogPoll(opts: LogPollOptions): { stop: () => void; buffer: LogBuffer; tick: () => Promise<void> } {
  const buffer = opts.buffer ?? new LogBuffer();
  let stopped = false;
  const tick = async () => {
    let batch: LogLine[];
    try {
      batch = await opts.fetch(buffer.lastSeq);
    } catch {
      return; // the next tick tries again
    }
    if (stopped || !Array.isArray(batch)) return;
    if (buffer.merge(batch)) opts.onLines(buffer.lines);
  };
  const timer = setInterval(() => void tick(), opts.intervalMs ?? LOG_POLL_MS);
  void tick();
  return {
    stop: () => {
      stopped = true;
      clearInterval(timer);
    },
    buffer,
    tick,
  };
}
