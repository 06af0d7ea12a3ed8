// The editor's side of a capture session: the back end hid the window; the
// page brings it back when the session ends, and takes the capture only when
// it was taken for the anchor the editor shows.
import { appWindow, listen } from '../../lib/bridge';
import { captureIsForEditor } from './recrop';

interface WindowOps {
  show: () => Promise<unknown>;
  setFullscreen: (on: boolean) => Promise<unknown>;
  setFocus: () => Promise<unknown>;
}

/** Show, full screen only after a capture, focus; failures only reach the console. */
export async function restoreWindow(fullscreen: boolean, win: WindowOps = appWindow): Promise<void> {
  try {
    await win.show();
    if (fullscreen) {
      try {
        await win.setFullscreen(true);
      } catch (e) {
        console.error('setFullscreen failed:', e);
      }
    }
    await win.setFocus();
  } catch (e) {
    console.error('window restore failed:', e);
  }
}

export interface CaptureHandlers {
  /** Trimmed name of the anchor open in the editor. */
  editorName: () => string;
  taken: (capturePath: string) => void;
  cancelled: () => void;
  failed: (error: string) => void;
}

export interface CaptureDeps {
  listen: typeof listen;
  restore: (fullscreen: boolean) => Promise<void>;
}

/** Registers the three capture listeners; returns the function that removes them. */
export function listenToCaptures(h: CaptureHandlers, deps: CaptureDeps = { listen, restore: restoreWindow }): () => void {
  const offs = [
    deps.listen<{ anchor_name?: unknown; capture_path?: unknown }>('capture-taken', async ({ payload }) => {
      const forUs = captureIsForEditor(payload?.anchor_name, h.editorName());
      // a capture for another anchor must not become a sample of this one; the window still comes back
      await deps.restore(forUs);
      if (forUs && typeof payload?.capture_path === 'string') h.taken(payload.capture_path);
    }),
    deps.listen('capture-cancelled', async () => {
      await deps.restore(false);
      h.cancelled();
    }),
    deps.listen<{ error?: unknown }>('capture-error', async ({ payload }) => {
      await deps.restore(false);
      h.failed(String(payload?.error ?? ''));
    }),
  ];
  return () => offs.forEach((off) => off());
}
