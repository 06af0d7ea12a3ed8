// The block editor's workspace life cycle, kept apart from the view so it can
// run on a headless workspace in tests: storage per project, migration,
// anchor names before loading, debounced saving, repair and import.
import * as Blockly from 'blockly/core';
import { anchorFields, FieldAnchorDropdown, withUnknownAnchorsKept } from '../../blocks/anchor-field';
import { generateRhai } from '../../blocks/generator';
import { appendRhaiAsBlocks, type ImportCounts } from '../../blocks/importer';
import { migrateWorkspace } from '../../blocks/migrate';
import { setGlobalAnchorNames } from '../../lib/events';

export const STORAGE_PREFIX = 'qv_blockly_workspace:';
export const GENERATION_ERROR_PREFIX = '// Fehler bei der Code-Generierung: ';

export function storageKey(projectRoot: string): string {
  return STORAGE_PREFIX + (projectRoot || '_default');
}

export type SaveIndicator = 'idle' | 'pending' | 'saved';
type State = Record<string, unknown>;

export interface CoreHooks {
  storage: () => Storage | null;
  listAnchorNames: () => Promise<string[]>;
  /** Creates an empty workspace (injected into the page, or headless in tests). */
  createWorkspace: () => Blockly.Workspace;
  disposeWorkspace?: (ws: Blockly.Workspace) => void;
  onCode: (code: string) => void;
  onSaveIndicator: (state: SaveIndicator) => void;
  /** Text shown on a block whose anchor the project does not have. */
  missingAnchorText: (name: string) => string;
}

export class BlockEditorCore {
  ws: Blockly.Workspace | null = null;
  code = '';
  private readonly key: string;
  private saveTimer: ReturnType<typeof setTimeout> | null = null;
  private savedTimer: ReturnType<typeof setTimeout> | null = null;
  private indicator: SaveIndicator = 'idle';
  private disposed = false;
  /** Whether the last anchor listing gave a usable, non-empty answer. */
  private anchorsKnown = false;

  constructor(
    projectRoot: string,
    private readonly hooks: CoreHooks,
  ) {
    this.key = storageKey(projectRoot);
  }

  get storageKey(): string {
    return this.key;
  }

  /** Anchor names first: a stored workspace must not load before them. */
  async mount(): Promise<void> {
    await this.refreshAnchorNames(false);
    if (this.disposed) return;
    this.create(null);
    this.scheduleSave();
  }

  private setIndicator(s: SaveIndicator): void {
    this.indicator = s;
    this.hooks.onSaveIndicator(s);
  }

  private readStored(): State | null {
    try {
      const text = this.hooks.storage()?.getItem(this.key);
      if (!text) return null;
      const parsed = JSON.parse(text);
      return parsed && typeof parsed === 'object' ? parsed : null;
    } catch (e) {
      console.warn('Workspace konnte nicht gelesen werden:', e);
      return null;
    }
  }

  /** Creates the workspace from `state`, or from storage when none is given. */
  create(state: State | null): void {
    const ws = this.hooks.createWorkspace();
    this.ws = ws;
    const toLoad = state ?? this.readStored();
    if (toLoad) {
      migrateWorkspace(toLoad);
      try {
        // Names not (or no longer) in the project are kept and shown as
        // missing; replacing them would silently retarget the block.
        withUnknownAnchorsKept(() => Blockly.serialization.workspaces.load(toLoad, ws));
      } catch (e) {
        console.warn('Workspace-Wiederherstellung fehlgeschlagen:', e);
        ws.clear();
      }
    }
    this.markMissingAnchors();
    ws.addChangeListener(() => this.scheduleSave());
  }

  generate(): string {
    if (!this.ws) return this.code;
    try {
      this.code = generateRhai(this.ws);
    } catch (e) {
      this.code = GENERATION_ERROR_PREFIX + (e instanceof Error ? e.message : String(e));
    }
    this.hooks.onCode(this.code);
    return this.code;
  }

  scheduleSave(): void {
    if (this.disposed) return;
    this.generate();
    this.setIndicator('pending');
    if (this.saveTimer) clearTimeout(this.saveTimer);
    this.saveTimer = setTimeout(() => {
      this.saveTimer = null;
      this.save();
    }, 1000);
  }

  /** Writes the state now. The JSON copy, the one that is read back, goes first. */
  save(): void {
    const ws = this.ws;
    if (!ws) return;
    const storage = this.hooks.storage();
    try {
      if (!storage) throw new Error('no browser storage');
      const state = Blockly.serialization.workspaces.save(ws);
      storage.setItem(this.key, JSON.stringify(state));
    } catch (e) {
      console.warn('Workspace-Speichern fehlgeschlagen:', e);
      this.setIndicator('idle');
      return;
    }
    try {
      storage.setItem(this.key + ':xml', Blockly.Xml.domToText(Blockly.Xml.workspaceToDom(ws)));
    } catch (e) {
      console.warn('XML-Kopie des Workspace nicht gespeichert:', e);
    }
    this.setIndicator('saved');
    if (this.savedTimer) clearTimeout(this.savedTimer);
    this.savedTimer = setTimeout(() => {
      if (this.indicator === 'saved') this.setIndicator('idle');
    }, 3000);
  }

  /**
   * Lists the anchors into the global list. With `repair`, blocks whose
   * anchor is gone are marked missing; their field keeps the name. An empty
   * or failed listing (no runtime yet) marks nothing.
   */
  async refreshAnchorNames(repair: boolean): Promise<void> {
    let names: string[] = [];
    try {
      names = await this.hooks.listAnchorNames();
      this.anchorsKnown = names.length > 0;
    } catch (e) {
      console.warn('listAnchors fehlgeschlagen:', e);
      this.anchorsKnown = false;
    }
    setGlobalAnchorNames(names);
    if (!repair || !this.ws || this.disposed) return;
    try {
      this.markMissingAnchors();
    } catch (e) {
      this.rebuildFromOwnState(e);
    }
    this.scheduleSave();
  }

  /** Puts a warning on every block that names an anchor the project lacks. */
  markMissingAnchors(): void {
    if (!this.ws) return;
    const byBlock = new Map<Blockly.Block, string[]>();
    for (const field of anchorFields(this.ws)) {
      field.refresh();
      const block = field.getSourceBlock();
      if (!block) continue;
      const list = byBlock.get(block) ?? [];
      if (this.anchorsKnown && field.isMissing()) list.push(String(field.getValue()));
      byBlock.set(block, list);
    }
    for (const [block, missing] of byBlock) {
      const svg = block as unknown as { setWarningText?: (t: string | null, id?: string) => void };
      if (typeof svg.setWarningText !== 'function') continue;
      svg.setWarningText(missing.length ? missing.map((n) => this.hooks.missingAnchorText(n)).join('\n') : null, 'qv-anchor');
    }
  }

  /** Blocks whose anchor fields name anchors the project does not have. */
  blocksMissingAnchors(): Blockly.Block[] {
    if (!this.ws || !this.anchorsKnown) return [];
    const out = new Set<Blockly.Block>();
    for (const f of anchorFields(this.ws)) {
      const b = f.getSourceBlock();
      if (b && (f as FieldAnchorDropdown).isMissing()) out.add(b);
    }
    return [...out];
  }

  private rebuildFromOwnState(cause: unknown): void {
    const ws = this.ws;
    if (!ws) return;
    try {
      const svg = ws as unknown as { getMetrics?: () => unknown; scale?: number; scroll?: (x: number, y: number) => void; scrollX?: number; scrollY?: number };
      const scale = svg.scale;
      const sx = svg.scrollX;
      const sy = svg.scrollY;
      const state = migrateWorkspace(Blockly.serialization.workspaces.save(ws));
      this.disposeCurrent();
      this.create(state);
      const fresh = this.ws as unknown as { setScale?: (s: number) => void; scroll?: (x: number, y: number) => void } | null;
      if (fresh && scale !== undefined) fresh.setScale?.(scale);
      if (fresh && sx !== undefined && sy !== undefined) fresh.scroll?.(sx, sy);
    } catch (e) {
      console.warn('Anchor-Roundtrip fehlgeschlagen:', e, cause);
    }
  }

  /** Rebuilds the workspace from its own state (theme or language change). */
  rebuild(): void {
    if (!this.ws) return;
    let state: State | null = null;
    try {
      state = Blockly.serialization.workspaces.save(this.ws) as State;
    } catch (e) {
      console.warn('Workspace-Zustand vor dem Neuaufbau nicht lesbar:', e);
    }
    this.disposeCurrent();
    this.create(state);
    this.generate();
  }

  clear(): void {
    if (!this.ws) return;
    this.ws.clear();
    this.scheduleSave();
  }

  /** Imports Rhai lines; null when there is no workspace or the user declined. */
  importRhai(text: string, confirmOverwrite: () => boolean): ImportCounts | null {
    const ws = this.ws;
    if (!ws) return null;
    if (ws.getAllBlocks(false).length > 0) {
      if (!confirmOverwrite()) return null;
      ws.clear();
    }
    const counts = appendRhaiAsBlocks(ws, text);
    this.markMissingAnchors();
    this.scheduleSave();
    return counts;
  }

  private disposeCurrent(): void {
    const ws = this.ws;
    this.ws = null;
    if (!ws) return;
    if (this.hooks.disposeWorkspace) this.hooks.disposeWorkspace(ws);
    else ws.dispose();
  }

  /** A save still waiting for its timer is written now. */
  flush(): void {
    if (!this.saveTimer) return;
    clearTimeout(this.saveTimer);
    this.saveTimer = null;
    this.save();
  }

  /** A pending save is written at once, then the workspace goes. */
  dispose(): void {
    this.flush();
    if (this.savedTimer) clearTimeout(this.savedTimer);
    this.disposed = true;
    this.disposeCurrent();
  }
}
