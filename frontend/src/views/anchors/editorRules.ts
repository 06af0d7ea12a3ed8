// Rules of the anchor editor component that do not need the page: the autosave
// indicator, index bookkeeping after a deletion, the delete confirmation setting,
// the click-point readouts and the saved snapshot after back-end side changes.
import type { Rect, Sample } from '../../lib/types';

export type AutosaveStatus = 'saving' | 'error' | 'pending' | 'unsaved' | 'saved';

export function autosaveStatus(s: { saving: boolean; saveError: string | null; changed: boolean; valid: boolean }): AutosaveStatus {
  if (s.saving) return 'saving';
  if (s.saveError !== null) return 'error';
  if (s.changed) return s.valid ? 'pending' : 'unsaved';
  return 'saved';
}

export const CONFIRM_DELETE_KEY = 'korvane_confirm_sample_delete';

/** Only the stored text "0" turns the question off; anything else (or nothing) asks. */
export function asksBeforeDelete(stored: string | null): boolean {
  return stored !== '0';
}

export function readAsksBeforeDelete(storage: Pick<Storage, 'getItem'> | null): boolean {
  try {
    return asksBeforeDelete(storage ? storage.getItem(CONFIRM_DELETE_KEY) : null);
  } catch {
    return true;
  }
}

export function writeAsksBeforeDelete(storage: Pick<Storage, 'setItem'> | null, ask: boolean): void {
  try {
    storage?.setItem(CONFIRM_DELETE_KEY, ask ? '1' : '0');
  } catch {
    // a storage that refuses the write keeps asking; nothing else depends on it
  }
}

/** Active and focused index once the sample at `removed` is gone from a list now `length` long. */
export function indexesAfterRemoval(length: number, removed: number): { active: number; focused: number | null } {
  if (length <= 0) return { active: 0, focused: null };
  const i = Math.min(Math.max(removed, 0), length - 1);
  return { active: i, focused: i };
}

/** Ctrl+D deletes the focused sample only when nothing else has the keyboard's attention. */
export function ctrlDTarget(s: { cropperOpen: boolean; dialogOpen: boolean; focused: number | null; count: number }): number | null {
  if (s.cropperOpen || s.dialogOpen || s.focused === null) return null;
  if (s.focused < 0 || s.focused >= s.count) return null;
  return s.focused;
}

export function isCtrlD(ev: { ctrlKey: boolean; key: string }): boolean {
  return ev.ctrlKey && ev.key.toLowerCase() === 'd';
}

/** "0.250": the fractions are shown to three decimals. */
export function frac3(v: number): string {
  return v.toFixed(3);
}

/** Whole image pixels of a click point, or null while the image size is unknown. */
export function clickPixels(
  fx: number,
  fy: number,
  natural: { w: number; h: number },
): { px: number; py: number } | null {
  if (natural.w <= 0 || natural.h <= 0) return null;
  return { px: Math.round(fx * natural.w), py: Math.round(fy * natural.h) };
}

/** "{w}×{h} @ {x},{y}" of a search region, or null for the whole screen. */
export function regionText(r: Rect | null): string | null {
  return r ? `${r.size.w}×${r.size.h} @ ${r.origin.x},${r.origin.y}` : null;
}

/**
 * The saved snapshot with other samples: used when the back end changed the stored
 * sample list itself (a sample deletion, a merge), so that edits not yet saved stay
 * "changed" instead of being taken for stored.
 */
export function snapshotWithSamples(saved: string, samples: Sample[]): string {
  const o = JSON.parse(saved) as Record<string, unknown>;
  o.samples = samples;
  return JSON.stringify(o);
}

export function snapshotWithoutSample(saved: string, path: string): string {
  const o = JSON.parse(saved) as { samples: Sample[] };
  return snapshotWithSamples(
    saved,
    o.samples.filter((s) => s.path !== path),
  );
}

/** The back end's own refusal of a name another anchor has (rename_anchor answers with it too). */
export function nameTakenText(name: string): string {
  return `Anchor '${name}' existiert bereits`;
}
