import { afterEach, describe, expect, it, vi } from 'vitest';
import { Autosave } from './autosave';

/** A save whose promise the test settles. */
function gatedSave() {
  let release = () => {};
  const save = vi.fn(() => new Promise<void>((r) => (release = r)));
  return { save, release: () => release() };
}

afterEach(() => vi.useRealTimers());

describe('Autosave.flush before the window closes', () => {
  it('runs the waiting save at once and resolves only once it is stored', async () => {
    vi.useFakeTimers();
    const a = new Autosave(1000);
    const g = gatedSave();
    a.schedule(g.save);
    let flushed = false;
    const f = a.flush().then(() => (flushed = true));
    expect(g.save).toHaveBeenCalledTimes(1);
    await Promise.resolve();
    expect(flushed).toBe(false);
    g.release();
    await f;
    expect(flushed).toBe(true);
    vi.advanceTimersByTime(2000);
    expect(g.save).toHaveBeenCalledTimes(1);
  });

  it('awaits a save the timer already started, without starting another', async () => {
    vi.useFakeTimers();
    const a = new Autosave(500);
    const g = gatedSave();
    a.schedule(g.save);
    vi.advanceTimersByTime(500);
    expect(g.save).toHaveBeenCalledTimes(1);
    let flushed = false;
    const f = a.flush().then(() => (flushed = true));
    await Promise.resolve();
    expect(flushed).toBe(false);
    g.release();
    await f;
    expect(g.save).toHaveBeenCalledTimes(1);
  });

  it('resolves with nothing waiting, and after a failed save', async () => {
    const a = new Autosave(500);
    await a.flush();
    a.schedule(() => Promise.reject(new Error('disk full')));
    await expect(a.flush()).resolves.toBeUndefined();
  });
});
