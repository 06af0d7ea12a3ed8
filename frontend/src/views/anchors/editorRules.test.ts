import { describe, expect, it } from 'vitest';
import {
  asksBeforeDelete,
  autosaveStatus,
  clickPixels,
  ctrlDTarget,
  indexesAfterRemoval,
  isCtrlD,
  readAsksBeforeDelete,
  regionText,
  snapshotWithoutSample,
  writeAsksBeforeDelete,
} from './editorRules';
import { snapshot, type EditorState } from './rules';
import { withRenamedPaths } from './editorSave';

const sample = (path: string, fx = 0.5) => ({ path, click_offset: { frac_x: fx, frac_y: 0.5 } });

describe('autosave indicator', () => {
  it.each([
    [{ saving: true, saveError: 'x', changed: true, valid: true }, 'saving'],
    [{ saving: false, saveError: 'boom', changed: false, valid: true }, 'error'],
    [{ saving: false, saveError: '', changed: true, valid: true }, 'error'],
    [{ saving: false, saveError: null, changed: true, valid: true }, 'pending'],
    [{ saving: false, saveError: null, changed: true, valid: false }, 'unsaved'],
    [{ saving: false, saveError: null, changed: false, valid: false }, 'saved'],
  ])('%j → %s', (s, want) => expect(autosaveStatus(s)).toBe(want));
});

describe('asking before a sample deletion', () => {
  it.each([
    [null, true],
    ['1', true],
    ['0', false],
    [' 0', true],
    ['false', true],
  ])('stored %j → asks %s', (v, want) => expect(asksBeforeDelete(v)).toBe(want));

  it('asks when the storage cannot be read, and ignores a refused write', () => {
    const broken = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('full');
      },
    };
    expect(readAsksBeforeDelete(broken)).toBe(true);
    expect(() => writeAsksBeforeDelete(broken, false)).not.toThrow();
    const store = new Map<string, string>();
    const ok = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) };
    writeAsksBeforeDelete(ok, false);
    expect(store.get('korvane_confirm_sample_delete')).toBe('0');
    expect(readAsksBeforeDelete(ok)).toBe(false);
  });
});

describe('indexes after a deletion', () => {
  it.each([
    [0, 0, { active: 0, focused: null }],
    [2, 1, { active: 1, focused: 1 }],
    [2, 2, { active: 1, focused: 1 }],
    [3, 0, { active: 0, focused: 0 }],
  ])('length %i, removed %i', (len, at, want) => expect(indexesAfterRemoval(len, at)).toEqual(want));
});

describe('Ctrl+D', () => {
  const base = { cropperOpen: false, dialogOpen: false, focused: 1 as number | null, count: 3 };
  it.each([
    [base, 1],
    [{ ...base, cropperOpen: true }, null],
    [{ ...base, dialogOpen: true }, null],
    [{ ...base, focused: null }, null],
    [{ ...base, focused: 3 }, null],
  ])('%j → %j', (s, want) => expect(ctrlDTarget(s)).toBe(want));

  it.each([
    [{ ctrlKey: true, key: 'd' }, true],
    [{ ctrlKey: true, key: 'D' }, true],
    [{ ctrlKey: false, key: 'D' }, false],
    [{ ctrlKey: true, key: 'e' }, false],
  ])('%j is Ctrl+D: %s', (ev, want) => expect(isCtrlD(ev)).toBe(want));
});

describe('readouts', () => {
  it('gives whole pixels only once the image size is known', () => {
    expect(clickPixels(0.5, 0.25, { w: 0, h: 0 })).toBeNull();
    expect(clickPixels(0.5, 0.25, { w: 65, h: 10 })).toEqual({ px: 33, py: 3 });
    expect(clickPixels(1, 0, { w: 64, h: 64 })).toEqual({ px: 64, py: 0 });
  });

  it('writes a region as size @ origin, the whole screen as null', () => {
    expect(regionText({ origin: { x: 10, y: 20 }, size: { w: 300, h: 200 } })).toBe('300×200 @ 10,20');
    expect(regionText(null)).toBeNull();
  });
});

describe('saved snapshot after the back end shortened the list', () => {
  const st = (threshold: number, paths: string[]): EditorState => ({
    name: 'ok',
    samples: paths.map((p) => sample(p)),
    search_region: null,
    threshold,
    strategies: ['GrayscaleNcc'],
    prefilter: false,
  });

  it('matches the stored state, so an edit made before the deletion stays pending', () => {
    const saved = snapshot(st(0.85, ['a', 'b']));
    const next = snapshotWithoutSample(saved, 'a');
    expect(next).toBe(snapshot(st(0.85, ['b'])));
    // the threshold change was never stored: the editor must still count as changed
    expect(next).not.toBe(snapshot(st(0.9, ['b'])));
  });
});

describe('rename answer', () => {
  it('takes the moved paths and keeps click points set since the last save', () => {
    const edited = [sample('old/sample_0.png', 0.1), sample('old/sample_1.png', 0.9)];
    const answered = [sample('new/sample_0.png'), sample('new/sample_1.png')];
    expect(withRenamedPaths(edited, answered)).toEqual([sample('new/sample_0.png', 0.1), sample('new/sample_1.png', 0.9)]);
    expect(withRenamedPaths(edited.slice(1), answered)).toEqual(answered);
  });
});
