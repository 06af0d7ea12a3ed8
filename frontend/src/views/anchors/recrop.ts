// Re-crop and capture hand-over rules of the anchor editor.
import type { Sample } from '../../lib/types';

export interface RecropResult {
  samples: Sample[];
  active: number;
}

/** Puts the re-cut file in place of its source (keeping position and click point), or appends it. */
export function applyRecrop(samples: Sample[], source: string, newPath: string): RecropResult {
  const i = samples.findIndex((s) => s.path === source);
  if (i >= 0) {
    const next = samples.map((s, j) => (j === i ? { ...s, path: newPath } : s));
    return { samples: next, active: i };
  }
  const next = [...samples, { path: newPath, click_offset: { frac_x: 0.5, frac_y: 0.5 } }];
  return { samples: next, active: next.length - 1 };
}

/**
 * The old file goes only after the new path is stored, so anchors.toml never points
 * at a deleted file; a failed store keeps the old file.
 */
export async function replaceThenRemove(
  persist: () => Promise<boolean>,
  removeOld: () => Promise<unknown>,
): Promise<boolean> {
  if (!(await persist())) return false;
  try {
    await removeOld();
  } catch (e) {
    console.error('removeAnchorImage (alte Crop-Quelle) fehlgeschlagen:', e);
  }
  return true;
}

/** A capture belongs to the editor only when it was taken for the anchor open there. */
export function captureIsForEditor(eventAnchor: unknown, editorName: string): boolean {
  return typeof eventAnchor === 'string' && eventAnchor === editorName.trim();
}
