import { describe, expect, it, vi } from 'vitest';
import { applyRecrop, captureIsForEditor, replaceThenRemove } from './recrop';

const s = (path: string, x = 0.5) => ({ path, click_offset: { frac_x: x, frac_y: 0.5 } });

describe('re-crop', () => {
  it('keeps the second of three in place with its click point', () => {
    const r = applyRecrop([s('a/0.png'), s('a/1.png', 0.1), s('a/2.png')], 'a/1.png', 'a/3.png');
    expect(r.samples.map((x) => x.path)).toEqual(['a/0.png', 'a/3.png', 'a/2.png']);
    expect(r.samples[1].click_offset.frac_x).toBe(0.1);
    expect(r.active).toBe(1);
  });

  it('appends when the source is gone from the list', () => {
    const r = applyRecrop([s('a/0.png')], 'a/9.png', 'a/1.png');
    expect(r.samples.map((x) => x.path)).toEqual(['a/0.png', 'a/1.png']);
    expect(r.active).toBe(1);
  });

  it('removes the old file only after the new path is stored, and not at all when storing fails', async () => {
    const order: string[] = [];
    await replaceThenRemove(
      async () => (order.push('stored'), true),
      async () => order.push('removed'),
    );
    expect(order).toEqual(['stored', 'removed']);
    const remove = vi.fn();
    expect(await replaceThenRemove(async () => false, remove)).toBe(false);
    expect(remove).not.toHaveBeenCalled();
  });

  it.each([
    ['ok', 'ok', true],
    ['ok', ' ok ', true],
    ['other', 'ok', false],
    [undefined, 'ok', false],
  ])('capture for %j in editor %j → %s', (ev, name, want) => expect(captureIsForEditor(ev, name)).toBe(want));
});
