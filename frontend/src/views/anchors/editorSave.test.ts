import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Anchor } from '../../lib/types';
import { Autosave, AUTOSAVE_MS, saveState, type SaveDeps } from './editorSave';
import type { EditorState } from './rules';

const state = (name: string, paths = ['old/sample_0.png']): EditorState => ({
  name,
  samples: paths.map((path) => ({ path, click_offset: { frac_x: 0.25, frac_y: 0.75 } })),
  search_region: null,
  threshold: 0.85,
  strategies: ['EdgeBased', 'GrayscaleNcc'],
  prefilter: false,
});

function deps(stored: string[]) {
  const calls: string[] = [];
  const saved: Anchor[] = [];
  const d: SaveDeps = {
    renameAnchor: async (o, n) => {
      calls.push(`rename ${o}→${n}`);
      return { ...state(n, [`${n}/sample_0.png`]), strategies: ['GrayscaleNcc', 'EdgeBased'] };
    },
    onSave: async (a) => {
      calls.push(`save ${a.name}`);
      saved.push(a);
    },
    anchorsChanged: () => calls.push('changed'),
    storedNames: () => stored,
    nameTaken: (n) => `Anchor „${n}“ existiert bereits`,
  };
  return { d, calls, saved };
}

describe('saving the editor state', () => {
  it('renames once, then saves with the paths the rename returned', async () => {
    const { d, calls, saved } = deps(['old']);
    const out = await saveState(state(' neu '), 'old', false, d);
    expect(calls).toEqual(['rename old→neu', 'changed', 'save neu']);
    expect(saved[0].samples.map((s) => s.path)).toEqual(['neu/sample_0.png']);
    expect(saved[0].strategies).toEqual(['GrayscaleNcc', 'EdgeBased']);
    expect(out).toMatchObject({ savedName: 'neu', error: null });
  });

  it('refuses a new anchor under the name of a stored one and stores nothing', async () => {
    const { d, calls } = deps(['ok', 'save']);
    const out = await saveState(state('ok'), '', true, d);
    expect(calls).toEqual([]);
    expect(out.error).toBe('Anchor „ok“ existiert bereits');
    expect(out.stored).toBeNull();
  });

  it('refuses a rename onto a stored anchor before touching the back end', async () => {
    const { d, calls } = deps(['a', 'b']);
    const out = await saveState(state('b'), 'a', false, d);
    expect(calls).toEqual([]);
    expect(out.error).toContain('„b“');
  });

  it('saves a stored anchor under its own name without a rename', async () => {
    const { d, calls } = deps(['ok']);
    const out = await saveState(state('ok'), 'ok', false, d);
    expect(calls).toEqual(['save ok']);
    expect(out.error).toBeNull();
  });

  it('does nothing for an invalid state', async () => {
    const { d, calls } = deps([]);
    const out = await saveState({ ...state('x'), strategies: [] }, 'x', false, d);
    expect(calls).toEqual([]);
    expect(out.stored).toBeNull();
  });
});

describe('autosave timer', () => {
  afterEach(() => vi.useRealTimers());

  it('saves 500 ms after the last change only', () => {
    vi.useFakeTimers();
    const a = new Autosave(AUTOSAVE_MS);
    const save = vi.fn();
    a.schedule(save);
    vi.advanceTimersByTime(400);
    a.schedule(save);
    vi.advanceTimersByTime(AUTOSAVE_MS - 1);
    expect(save).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(save).toHaveBeenCalledTimes(1);
  });

  it('a flush when the editor goes away saves the waiting change instead of dropping it', () => {
    vi.useFakeTimers();
    const a = new Autosave(AUTOSAVE_MS);
    const save = vi.fn();
    a.schedule(save);
    a.flush();
    expect(save).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(AUTOSAVE_MS * 2);
    expect(save).toHaveBeenCalledTimes(1);
    a.flush();
    expect(save).toHaveBeenCalledTimes(1);
  });
});
