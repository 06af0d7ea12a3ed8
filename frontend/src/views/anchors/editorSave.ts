// The anchor editor's save path and its autosave timer, apart from the component.
import type { Anchor, Sample } from '../../lib/types';
import { isValid, toAnchor, type EditorState } from './rules';

export { Autosave } from '../../lib/autosave';

export const AUTOSAVE_MS = 500;

export interface SaveDeps {
  renameAnchor: (oldName: string, newName: string) => Promise<Anchor>;
  onSave: (anchor: Anchor) => Promise<void>;
  anchorsChanged: () => void;
  /** Told right after a rename succeeded, before anything else (the editor takes the new paths). */
  renamed?: (samples: Sample[], newName: string) => void;
  /** Told with the anchor about to be stored. */
  storing?: (anchor: Anchor) => void;
  /** Names of the stored anchors, to keep a new anchor from replacing one of them. */
  storedNames: () => string[] | Promise<string[]>;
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
    if ((isNew || newName !== savedName) && (await deps.storedNames()).includes(newName)) {
      throw deps.nameTaken(newName);
    }
    if (!isNew && newName !== savedName) {
      const renamed = await deps.renameAnchor(savedName, newName);
      out.samples = withRenamedPaths(state.samples, renamed.samples);
      out.savedName = newName;
      deps.renamed?.(out.samples, newName);
      deps.anchorsChanged();
    }
    const anchor = toAnchor({ ...state, samples: out.samples });
    deps.storing?.(anchor);
    await deps.onSave(anchor);
    out.stored = anchor;
    return out;
  } catch (e) {
    return { ...out, error: String(e) };
  }
}

/**
 * The rename moves the files, so the paths come from its answer; a click point set
 * since the last save is kept (the answer holds the stored ones). A list that no
 * longer lines up is taken as answered.
 */
export function withRenamedPaths(edited: Sample[], renamed: Sample[]): Sample[] {
  if (edited.length !== renamed.length) return renamed;
  return renamed.map((r, i) => ({ path: r.path, click_offset: edited[i].click_offset }));
}
