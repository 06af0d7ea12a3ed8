export const TAB_IDS = ['anchor', 'blocks', 'script', 'recorder', 'reference', 'diagnose', 'settings', 'help'] as const;
export type TabId = (typeof TAB_IDS)[number];

/** The status line's texts, decided in this order: ready, start error, initialising. */
export function statusKind(runtimeReady: boolean, startError: string | null): 'ready' | 'error' | 'init' {
  if (runtimeReady) return 'ready';
  if (startError != null) return 'error';
  return 'init';
}

export function anchorCountKey(n: number): string {
  return n === 1 ? 'app.status_anchors_one' : 'app.status_anchors_many';
}

export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}
