// The only module that touches the window shell's object. Everything else goes
// through these functions, so a test can replace the shell with a stub.

export type Unlisten = () => void;

export interface BackendEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
  defaultPath?: string;
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface MessageDialogOptions {
  title?: string;
  kind?: 'info' | 'warning' | 'error';
}

/** What the window shell defines on `window` before the page runs. */
export interface ShellObject {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, cb: (ev: BackendEvent) => void): Unlisten | Promise<Unlisten>;
  /** Allow-listed shell operations such as "window.show" or "dialog.open". */
  shell(op: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Work the shell awaits (for a bounded time) when the user closes the window. */
  onClose?(hook: () => unknown): Unlisten;
}

declare global {
  interface Window {
    __KORVANE__?: ShellObject;
  }
}

function shellObject(): ShellObject {
  const obj = typeof window !== 'undefined' ? window.__KORVANE__ : undefined;
  if (!obj) throw new Error('window shell not available');
  return obj;
}

/** Rejections always carry the back end's text as a plain string. */
function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err === 'object' && 'message' in err) return String((err as { message: unknown }).message);
  return String(err);
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await shellObject().invoke(cmd, args)) as T;
  } catch (e) {
    throw errorText(e);
  }
}

/**
 * Listens to a back-end event. Returns the unlisten function synchronously;
 * an unlisten before the shell confirmed the listener still takes effect.
 */
export function listen<T = unknown>(event: string, cb: (ev: BackendEvent<T>) => void): Unlisten {
  let done = false;
  let stop: Unlisten | null = null;
  let obj: ShellObject;
  try {
    obj = shellObject();
  } catch {
    return () => {};
  }
  const result = obj.listen(event, cb as (ev: BackendEvent) => void);
  if (typeof result === 'function') {
    stop = result;
  } else {
    void Promise.resolve(result).then(
      (fn) => {
        if (done) fn();
        else stop = fn;
      },
      () => {},
    );
  }
  return () => {
    if (done) return;
    done = true;
    if (stop) stop();
  };
}

/**
 * Runs `hook` when the user closes the window, before the program ends; the
 * shell waits for its promise a second or two at most. Used to write saves
 * that are still waiting for their timer.
 */
export function onWindowClose(hook: () => unknown): Unlisten {
  const obj = typeof window !== 'undefined' ? window.__KORVANE__ : undefined;
  if (!obj || typeof obj.onClose !== 'function') return () => {};
  return obj.onClose(hook);
}

async function shellOp<T = unknown>(op: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await shellObject().shell(op, args)) as T;
  } catch (e) {
    throw errorText(e);
  }
}

export const appWindow = {
  show: () => shellOp<void>('window.show'),
  hide: () => shellOp<void>('window.hide'),
  setFocus: () => shellOp<void>('window.setFocus'),
  setFullscreen: (fullscreen: boolean) => shellOp<void>('window.setFullscreen', { fullscreen }),
  setSize: (width: number, height: number) => shellOp<void>('window.setSize', { width, height }),
  minimize: () => shellOp<void>('window.minimize'),
  maximize: () => shellOp<void>('window.maximize'),
};

/** A path, or null when the user cancelled; a list answer counts by its first entry. */
function firstPath(result: unknown): string | null {
  if (result == null) return null;
  if (Array.isArray(result)) return result.length ? String(result[0]) : null;
  return String(result);
}

export const dialog = {
  async open(options: OpenDialogOptions = {}): Promise<string | null> {
    return firstPath(await shellOp('dialog.open', { multiple: false, ...options }));
  },
  async save(options: SaveDialogOptions = {}): Promise<string | null> {
    return firstPath(await shellOp('dialog.save', { ...options }));
  },
  async message(message: string, options: MessageDialogOptions = {}): Promise<void> {
    await shellOp('dialog.message', { message, ...options });
  },
};
