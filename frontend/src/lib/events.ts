// Page events on `window` through which views tell each other about changes,
// and the drag data types shared between views.

export const PageEvents = {
  anchorsChanged: 'qv-anchors-changed',
  focusNameInput: 'qv-focus-name-input',
  editActiveSample: 'qv-edit-active-sample',
  themeChanged: 'qv-theme-changed',
  importRhaiToBlocks: 'qv-import-rhai-to-blocks',
  loadScript: 'qv-load-script',
  scriptsChanged: 'qv-scripts-changed',
} as const;

export type PageEventName = (typeof PageEvents)[keyof typeof PageEvents];

export interface PageEventDetails {
  'qv-anchors-changed': undefined;
  'qv-focus-name-input': { name: string };
  'qv-edit-active-sample': { name: string };
  'qv-theme-changed': { theme: string };
  'qv-import-rhai-to-blocks': { rhai: string };
  'qv-load-script': { name: string };
  'qv-scripts-changed': undefined;
}

export function raise<E extends PageEventName>(name: E, detail?: PageEventDetails[E]): void {
  window.dispatchEvent(detail === undefined ? new CustomEvent(name) : new CustomEvent(name, { detail }));
}

/** Subscribes to a page event; returns the function that unsubscribes. */
export function onPageEvent<E extends PageEventName>(
  name: E,
  handler: (detail: PageEventDetails[E]) => void,
): () => void {
  const listener = (ev: Event) => handler((ev as CustomEvent).detail as PageEventDetails[E]);
  window.addEventListener(name, listener);
  return () => window.removeEventListener(name, listener);
}

export const DragTypes = {
  anchor: 'application/x-qv-anchor',
  sample: 'application/x-qv-sample',
} as const;

export interface AnchorDragPayload {
  anchorName: string;
}

export interface SampleDragPayload {
  anchorName: string;
  samplePath: string;
}

/** Puts the payload under its own type and, as the same JSON, as plain text. */
export function setDragPayload(
  dt: DataTransfer,
  type: (typeof DragTypes)[keyof typeof DragTypes],
  payload: AnchorDragPayload | SampleDragPayload,
): void {
  const json = JSON.stringify(payload);
  dt.setData(type, json);
  dt.setData('text/plain', json);
}

/** Reads the payload of a type, or null when the drag does not carry it. */
export function readDragPayload<T>(dt: DataTransfer | null, type: string): T | null {
  if (!dt) return null;
  const raw = dt.getData(type);
  if (!raw) return null;
  try {
    return JSON.parse(raw) as T;
  } catch {
    return null;
  }
}

export function hasDragType(dt: DataTransfer | null, type: string): boolean {
  return !!dt && Array.from(dt.types ?? []).includes(type);
}

/** A drag over a drop zone: allows the drop as a move and says true when it carries `type`. */
export function acceptDragOver(ev: DragEvent, type: string): boolean {
  if (!hasDragType(ev.dataTransfer, type)) return false;
  ev.preventDefault();
  if (ev.dataTransfer) ev.dataTransfer.dropEffect = 'move';
  return true;
}

/** True when a drag leaves the zone itself, not when it only moves onto one of its children. */
export function dragLeftZone(ev: DragEvent, zone: HTMLElement | undefined): boolean {
  const to = ev.relatedTarget as Node | null;
  return !to || !zone?.contains(to);
}

declare global {
  interface Window {
    __qv_anchors__?: string[];
  }
}

/** Names of all anchors, read by the blocks' anchor drop-downs. */
export function setGlobalAnchorNames(names: string[]): void {
  window.__qv_anchors__ = names;
}

export function globalAnchorNames(): string[] {
  return window.__qv_anchors__ ?? [];
}
