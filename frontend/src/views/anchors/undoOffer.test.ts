import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defaultAnchor } from '../../lib/commands';
import { runUndo, UNDO_MS, UndoOffer, type Offer } from './undoOffer';

describe('undo offer', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('lapses after 6000 ms and a newer deletion replaces the older offer', () => {
    const seen: (string | null)[] = [];
    const u = new UndoOffer((o) => seen.push(o?.name ?? null));
    u.offerFor('a', defaultAnchor('a'), Promise.resolve());
    vi.advanceTimersByTime(3000);
    u.offerFor('b', defaultAnchor('b'), Promise.resolve());
    vi.advanceTimersByTime(UNDO_MS - 1);
    expect(u.current?.name).toBe('b');
    vi.advanceTimersByTime(1);
    expect(u.current).toBeNull();
    expect(seen).toEqual(['a', 'b', null]);
    expect(u.take()).toBeNull();
  });

  it('restores only after the still running deletion has finished', async () => {
    vi.useRealTimers();
    const order: string[] = [];
    let finishDelete!: () => void;
    const deletion = new Promise<void>((r) => (finishDelete = r)).then(() => order.push('deleted'));
    const u = new UndoOffer(() => {});
    u.offerFor('a', defaultAnchor('a'), deletion);
    const offer = u.take() as Offer;
    const undo = runUndo(
      offer,
      async (name) => void order.push(`restore ${name}`),
      () => void order.push('reloaded'),
    );
    await Promise.resolve();
    await Promise.resolve();
    expect(order).toEqual([]);
    finishDelete();
    await undo;
    expect(order).toEqual(['deleted', 'restore a', 'reloaded']);
  });

  it('still restores when the deletion failed', async () => {
    vi.useRealTimers();
    const u = new UndoOffer(() => {});
    u.offerFor('a', defaultAnchor('a'), Promise.reject('Löschen kaputt'));
    const restored: string[] = [];
    await runUndo(u.take()!, async (n) => void restored.push(n), () => {});
    expect(restored).toEqual(['a']);
  });
});
