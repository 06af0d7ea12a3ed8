// The anchor editor's save path and its autosave timer, apart from the component.
import type { Anchor, Sample } from '../../lib/types';
import { isValid, toAnchor, type EditorState } from './rules';

export const AUTOSAVE_MS = 500;

export interface SaveDeps {
  renameAnchor: (oldName: string, newName: string) => Promise<Anchor>;
  onSave: (anchor: Anchor) => Promise<void>;
  anchorsChanged: () => void;
  /** Names of the stored anchors, to keep a new anchor from replacing one of them. */
  storedNames: () => string[];
  nameTaken: (name: string) => string;
}

export interface SaveOutcome {
  savedName: string;
  samples: Sample[];
  stored: Anchor | null;
  error: string | null;
}

/**
 * Saves the state: a rename first when a stored anchor's name changed (taking the
 * sample paths the rename returns), then the anchor itself.
 */
export async function saveState(
  state: EditorState,
  savedName: string,
  isNew: boolean,
  deps: SaveDeps,
): Promise<SaveOutcome> {
  const out: SaveOutcome = { savedName, samples: state.samples, stored: null, error: null };
  if (!isValid(state)) return { ...out, error: '' };
  const newName = state.name.trim();
  try {
    // saving under a taken name would silently overwrite the stored anchor
    if ((isNew || newName !== savedName) && deps.storedNames().includes(newName)) {
      throw deps.nameTaken(newName);
    }
    if (!isNew && newName !== savedName) {
      const renamed = await deps.renameAnchor(savedName, newName);
      out.samples = renamed.samples;
      out.savedName = newName;
      deps.anchorsChanged();
    }
    const anchor = toAnchor({ ...state, samples: out.samples });
    await deps.onSave(anchor);
    out.stored = anchor;
    return out;
  } catch (e) {
    return { ...out, error: String(e) };
  }
}

/** One waiting save; destroying the editor flushes it instead of dropping it. */
export class Autosave {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private pending: (() => void) | null = null;

  schedule(save: () => void, ms = AUTOSAVE_MS): void {
    this.cancel();
    this.pending = save;
    this.timer = setTimeout(() => this.run(), ms);
  }

  cancel(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.pending = null;
  }

  get waiting(): boolean {
    return this.pending !== null;
  }

  /** Runs a waiting save at once (used when the editor goes away). */
  flush(): void {
    if (this.pending) this.run();
  }

  private run(): void {
    const save = this.pending;
    this.cancel();
    save?.();
  }
}
