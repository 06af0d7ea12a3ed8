import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, render, screen, waitFor, fireEvent } from '@testing-library/svelte';
import { tick } from 'svelte';
import { captured, mounts } from './testing/captured';
import type { Anchor } from '../../lib/types';
import { setLanguage } from '../../lib/i18n';

// The children are owned by other views; the shell is tested against stand-ins
// that record the props it passes.
vi.mock('../anchors/AnchorList.svelte', async () => await import('./testing/FakeAnchorList.svelte'));
vi.mock('../anchors/AnchorEditor.svelte', async () => await import('./testing/FakeAnchorEditor.svelte'));
vi.mock('../blocks/BlockEditor.svelte', async () => await import('./testing/FakeBlockEditor.svelte'));
vi.mock('../script/ScriptRunner.svelte', async () => await import('./testing/FakeScriptRunner.svelte'));
vi.mock('../recorder/RecorderView.svelte', async () => await import('./testing/FakeRecorderView.svelte'));

import AppShell from './AppShell.svelte';
import { stubBridge } from '../../lib/testing/stubBridge';

const anchor = (name: string, threshold = 0.85): Anchor => ({
  name,
  samples: [],
  search_region: null,
  threshold,
  strategies: ['GrayscaleNcc'],
  prefilter: false,
});

type Handler = (args: any) => unknown;
let handlers: Record<string, Handler>;
let calls: { cmd: string; args: any }[];

function installShell() {
  calls = [];
  stubBridge(() => handlers, (cmd, args) => calls.push({ cmd, args }));
}

const project = { root: '/p/one', meta: { name: 'one' } };

beforeEach(() => {
  setLanguage('de');
  for (const k of Object.keys(captured)) delete captured[k];
  for (const k of Object.keys(mounts)) delete mounts[k];
  handlers = {
    bootstrap: () => ({ project, recents: [], config: { screen_width: 800, screen_height: 600, recorder_crop_radius: 50 } }),
    list_anchors: () => [],
    get_log_lines: () => [],
  };
  installShell();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const status = () => screen.getByTestId('status').textContent?.replace(/\s+/g, ' ').trim();

describe('status line', () => {
  it.each([
    [0, 'Runtime bereit · 0 Anchors'],
    [1, 'Runtime bereit · 1 Anchor'],
    [2, 'Runtime bereit · 2 Anchors'],
  ])('with %i anchors', async (n, want) => {
    handlers.list_anchors = () => Array.from({ length: n }, (_, i) => anchor(`a${i}`));
    render(AppShell);
    await waitFor(() => expect(status()).toBe(want));
    expect(screen.getByTestId('status').getAttribute('data-status')).toBe('ready');
  });

  it('shows initialising until bootstrap answers, then the error as text', async () => {
    let fail!: (e: string) => void;
    handlers.bootstrap = () => new Promise((_, reject) => (fail = reject));
    render(AppShell);
    await tick();
    expect(status()).toBe('initialisiert…');
    fail('<i>kaputt</i>');
    await waitFor(() => expect(status()).toBe('Runtime nicht bereit · <i>kaputt</i>'));
    expect(screen.getByTestId('status').querySelector('i')).toBeNull();
    expect(console.error).toHaveBeenCalledWith('bootstrap failed:', '<i>kaputt</i>');
    // no project: no per-project views, no settings view
    expect(captured.BlockEditor).toBeUndefined();
    expect(calls.some((c) => c.cmd === 'list_anchors')).toBe(false);
  });

  it('calls bootstrap before list_anchors and keeps the old list when listing fails', async () => {
    handlers.list_anchors = () => [anchor('a')];
    render(AppShell);
    await waitFor(() => expect(status()).toBe('Runtime bereit · 1 Anchor'));
    const order = calls.map((c) => c.cmd).filter((c) => c !== 'get_log_lines');
    expect(order.slice(0, 2)).toEqual(['bootstrap', 'list_anchors']);
    handlers.list_anchors = () => {
      throw 'runtime not initialized';
    };
    await captured.AnchorList.onAnchorListChanged();
    expect(status()).toBe('Runtime bereit · 1 Anchor');
    expect(console.error).toHaveBeenCalledWith('listAnchors failed:', 'runtime not initialized');
  });
});

describe('what this desktop cannot do', () => {
  it('names a missing input device and a missing screenshot portal beside the status, with the reasons', async () => {
    handlers.runtime_status = () => ({
      ready: true,
      anchor_count: 0,
      input_unavailable: 'kein RemoteDesktop-Portal',
      keyboard_layout: 'us',
    });
    let probes = 0;
    handlers.get_capture_capability = () =>
      ++probes === 1
        ? { screenshot: false, screencast: false, probed: false, unavailable: 'X11 ohne Portal' }
        : { screenshot: false, screencast: false, probed: true, unavailable: 'X11 ohne Portal' };
    render(AppShell);
    await waitFor(() => expect(screen.getByTestId('status-input').textContent).toBe('Eingabe nicht verfügbar: kein RemoteDesktop-Portal'));
    expect(status()).toBe('Runtime bereit · 0 Anchors');
    await waitFor(() => expect(screen.getByTestId('status-capture').textContent).toBe('Keine Bildschirmaufnahme: X11 ohne Portal'));
    expect(screen.getByTestId('status-layout').textContent).toContain('Tastaturlayout us:');
    captured.AnchorList.onCreate();
    await waitFor(() => expect(captured.AnchorEditor?.captureUnavailable).toBe('X11 ohne Portal'));
  });

  it.each([
    ['de', 'Settings → „Runtime neu initialisieren“ fragt erneut'],
    ['en', 'Settings → “Re-initialise runtime” asks again'],
  ] as const)('after a cancelled permission dialog names the re-initialisation, not the set-up (%s)', async (lang, text) => {
    setLanguage(lang);
    handlers.runtime_status = () => ({
      ready: true,
      anchor_count: 0,
      input_unavailable:
        'Freigabe im Dialog des Desktops abgebrochen — Settings → „Runtime neu initialisieren“ fragt erneut (uinput: x)',
    });
    render(AppShell);
    await waitFor(() => expect(screen.getByTestId('status-input').textContent).toContain(text));
    expect(screen.getByTestId('status-input').textContent).not.toContain('setup-input-access');
    setLanguage('de');
  });

  it('drops the capture message and takes the screen size once a later capture worked', async () => {
    handlers.runtime_status = () => ({ ready: true, anchor_count: 0 });
    let working = false;
    handlers.get_capture_capability = () =>
      working
        ? { screenshot: true, screencast: false, probed: true }
        : { screenshot: false, screencast: false, probed: true, unavailable: 'kein Screenshot: Timeout' };
    handlers.get_config = () => ({ screen_width: 1280, screen_height: 720, recorder_crop_radius: 50 });
    let lines: { seq: number; level: string; message: string; timestamp_ms: number }[] = [];
    handlers.get_log_lines = ({ since }) => lines.filter((l) => l.seq > since);
    render(AppShell);
    await waitFor(() => expect(screen.getByTestId('status-capture').textContent).toBe('Keine Bildschirmaufnahme: kein Screenshot: Timeout'));
    working = true;
    lines = [{ seq: 1, level: 'INFO', message: 'capture-capability: Screenshot funktioniert doch — Status korrigiert', timestamp_ms: 0 }];
    await waitFor(() => expect(screen.queryByTestId('status-capture')).toBeNull());
    await waitFor(() => expect(calls.some((c) => c.cmd === 'get_config')).toBe(true));
    await fireEvent.click(screen.getByText('Settings'));
    await waitFor(() => expect((screen.getByTestId('screen-width') as HTMLInputElement).value).toBe('1280'));
  });

  it('shows the project while the desktop asks for the input permission, and says so until it is answered', async () => {
    let answered = false;
    handlers.runtime_status = () =>
      answered
        ? { ready: true, anchor_count: 0 }
        : { ready: true, anchor_count: 0, input_waiting: 'Eingabe wartet auf die Freigabe im Dialog des Desktops' };
    render(AppShell);
    await waitFor(() =>
      expect(screen.getByTestId('status-input-waiting').textContent).toContain('Eingabe wartet auf die Freigabe'),
    );
    expect(status()).toBe('Runtime bereit · 0 Anchors');
    // the project's views are there meanwhile
    expect(captured.ScriptRunner).toBeDefined();
    expect(captured.ScriptRunner.runtimeReady).toBe(true);
    answered = true;
    await waitFor(() => expect(screen.queryByTestId('status-input-waiting')).toBeNull(), { timeout: 3000 });
  });

  it('says where the open project went once its folder is moved, looking again by itself', async () => {
    let lost: string | null = null;
    handlers.runtime_status = () => (lost ? { ready: true, anchor_count: 0, project_lost: lost } : { ready: true, anchor_count: 0 });
    render(AppShell);
    await waitFor(() => expect(calls.some((c) => c.cmd === 'runtime_status')).toBe(true));
    expect(screen.queryByTestId('status-project-lost')).toBeNull();
    lost = 'Der Projektordner /p/one wurde verschoben nach /q/one';
    await waitFor(
      () => expect(screen.getByTestId('status-project-lost').textContent).toBe(`Projektordner nicht mehr da: ${lost}`),
      { timeout: 8000 },
    );
  });

  it('says nothing when input and capture work', async () => {
    handlers.runtime_status = () => ({ ready: true, anchor_count: 0 });
    handlers.get_capture_capability = () => ({ screenshot: true, screencast: true, probed: true });
    render(AppShell);
    await waitFor(() => expect(calls.some((c) => c.cmd === 'get_capture_capability')).toBe(true));
    await tick();
    expect(screen.queryByTestId('status-input')).toBeNull();
    expect(screen.queryByTestId('status-capture')).toBeNull();
    expect(screen.queryByTestId('status-layout')).toBeNull();
  });
});

describe('anchor callbacks', () => {
  async function ready(list: Anchor[]) {
    handlers.list_anchors = () => list;
    handlers.delete_anchor = ({ name }) => {
      list = list.filter((a) => a.name !== name);
      return null;
    };
    handlers.save_anchor = ({ anchor: a }) => {
      list = [...list.filter((x) => x.name !== a.name), a].sort((x, y) => x.name.localeCompare(y.name));
      return null;
    };
    render(AppShell);
    await waitFor(() => expect(captured.AnchorList.anchors.length).toBe(list.length));
  }

  it('selecting an unknown name changes nothing; a known one opens the editor', async () => {
    await ready([anchor('a'), anchor('b')]);
    captured.AnchorList.onSelect('zzz');
    await tick();
    expect(captured.AnchorList.selected).toBeNull();
    expect(captured.AnchorEditor).toBeUndefined();
    captured.AnchorList.onSelect('b');
    await tick();
    expect(captured.AnchorList.selected).toBe('b');
    expect(captured.AnchorEditor.anchor.name).toBe('b');
    expect(captured.AnchorEditor.isNew).toBe(false);
  });

  it('deleting the edited anchor closes the editor, deleting another keeps it', async () => {
    const changed = vi.fn();
    window.addEventListener('qv-anchors-changed', changed);
    await ready([anchor('a'), anchor('b'), anchor('c')]);
    captured.AnchorList.onSelect('b');
    await tick();
    await captured.AnchorList.onDelete('c');
    await tick();
    expect(captured.AnchorList.selected).toBe('b');
    expect(screen.queryByTestId('status')?.textContent).toContain('2 Anchors');
    expect(document.querySelector('[data-fake=AnchorEditor]')).not.toBeNull();
    await captured.AnchorList.onDelete('b');
    await tick();
    expect(captured.AnchorList.selected).toBeNull();
    expect(document.querySelector('[data-fake=AnchorEditor]')).toBeNull();
    expect(changed).toHaveBeenCalledTimes(2);
    window.removeEventListener('qv-anchors-changed', changed);
  });

  it('a failed delete is shown in a message box with the back-end text', async () => {
    await ready([anchor('a')]);
    handlers.delete_anchor = () => {
      throw 'Papierkorb voll';
    };
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    await captured.AnchorList.onDelete('a');
    expect(alert).toHaveBeenCalledWith('Löschen fehlgeschlagen: Papierkorb voll');
    expect(console.error).toHaveBeenCalledWith('deleteAnchor failed:', 'Papierkorb voll');
  });

  it('saving under a new name selects it and keeps the editor (a cropper open in it stays); a failed save rejects to the editor', async () => {
    await ready([anchor('a')]);
    captured.AnchorList.onCreate();
    await tick();
    expect(captured.AnchorEditor.isNew).toBe(true);
    expect(captured.AnchorEditor.anchor).toEqual({
      name: '',
      samples: [],
      search_region: null,
      threshold: 0.85,
      strategies: ['GrayscaleNcc', 'EqualizedNcc', 'EdgeBased'],
      prefilter: false,
    });
    const before = mounts.AnchorEditor;
    await captured.AnchorEditor.onSave(anchor('neu'));
    await tick();
    expect(captured.AnchorList.selected).toBe('neu');
    expect(captured.AnchorEditor.anchor.name).toBe('neu');
    expect(captured.AnchorEditor.isNew).toBe(false);
    expect(mounts.AnchorEditor).toBe(before);
    // a rename stored by the editor keeps it too
    await captured.AnchorEditor.onSave(anchor('neu2'));
    await tick();
    expect(captured.AnchorList.selected).toBe('neu2');
    expect(mounts.AnchorEditor).toBe(before);
    handlers.save_anchor = () => {
      throw 'Name ungültig';
    };
    await expect(captured.AnchorEditor.onSave(anchor('x'))).rejects.toBe('Name ungültig');
  });

  it('another anchor picked or a new one started rebuilds the editor; the last store of the closed editor keeps the one now open', async () => {
    await ready([anchor('a'), anchor('b')]);
    captured.AnchorList.onSelect('a');
    await tick();
    const storeOfA = captured.AnchorEditor.onSave;
    const atA = mounts.AnchorEditor;
    captured.AnchorList.onSelect('a');
    await tick();
    expect(mounts.AnchorEditor).toBe(atA);
    captured.AnchorList.onSelect('b');
    await tick();
    expect(mounts.AnchorEditor).toBe(atA + 1);
    // the editor of a, closed by the pick, stores its pending edit afterwards
    await storeOfA(anchor('a', 0.5));
    await tick();
    expect(calls.filter((c) => c.cmd === 'save_anchor').map((c) => c.args.anchor.name)).toEqual(['a']);
    expect(captured.AnchorList.selected).toBe('b');
    expect(captured.AnchorEditor.anchor.name).toBe('b');
    expect(mounts.AnchorEditor).toBe(atA + 1);
    captured.AnchorList.onCreate();
    await tick();
    expect(mounts.AnchorEditor).toBe(atA + 2);
    expect(captured.AnchorEditor.anchor.name).toBe('');
    // "+" again on a new anchor not yet stored keeps it
    captured.AnchorList.onCreate();
    await tick();
    expect(mounts.AnchorEditor).toBe(atA + 2);
  });

  it('a list change rebuilds the editor with the fresh record, or closes it when the name is gone', async () => {
    let list = [anchor('a', 0.5)];
    handlers.list_anchors = () => list;
    render(AppShell);
    await waitFor(() => expect(captured.AnchorList.anchors.length).toBe(1));
    captured.AnchorList.onSelect('a');
    await tick();
    const before = mounts.AnchorEditor;
    list = [anchor('a', 0.9)];
    await captured.AnchorEditor.onAnchorListChanged();
    await tick();
    expect(captured.AnchorEditor.anchor.threshold).toBe(0.9);
    expect(mounts.AnchorEditor).toBe(before + 1);
    list = [];
    await captured.AnchorList.onAnchorListChanged();
    await tick();
    expect(document.querySelector('[data-fake=AnchorEditor]')).toBeNull();
    expect(captured.AnchorList.selected).toBeNull();
  });
});

describe('project views and hand-overs', () => {
  it('rebuilds blocks, script and recorder for another project root and keeps the log lines', async () => {
    const two = { root: '/p/two', meta: { name: 'two' } };
    const recents = [
      { path: '/p/one', name: 'one', exists: true },
      { path: '/p/two', name: 'two', exists: true },
    ];
    handlers.bootstrap = () => ({ project, recents, config: { screen_width: 1, screen_height: 1, recorder_crop_radius: 20 } });
    handlers.get_log_lines = ({ since }) => (since === 0 ? [{ seq: 1, level: 'INFO', message: 'erste', timestamp_ms: 0 }] : []);
    handlers.open_project = ({ path }) => (path === '/p/two' ? two : project);
    handlers.list_recent_projects = () => recents;
    handlers.list_anchors = () => [anchor('x')];
    render(AppShell);
    await waitFor(() => expect(captured.BlockEditor?.projectRoot).toBe('/p/one'));
    await screen.findByText('erste');
    captured.AnchorList.onSelect('x');
    await fireEvent.click(screen.getByTestId('project-picker'));
    await fireEvent.click(document.querySelector('[data-path="/p/two"]')!);
    await waitFor(() => expect(captured.BlockEditor.projectRoot).toBe('/p/two'));
    expect(mounts).toMatchObject({ BlockEditor: 2, ScriptRunner: 2, RecorderView: 2 });
    expect(calls.filter((c) => c.cmd === 'open_project').map((c) => c.args)).toEqual([{ path: '/p/two' }]);
    expect(captured.AnchorList.selected).toBeNull();
    expect(screen.getByText('erste')).toBeTruthy();
  });

  it('a created script switches to the script tab, then raises scripts-changed and load-script in order', async () => {
    render(AppShell);
    await waitFor(() => expect(captured.RecorderView).toBeDefined());
    const seen: string[] = [];
    const rec = (e: Event) => seen.push(`${e.type}:${JSON.stringify((e as CustomEvent).detail ?? null)}`);
    for (const n of ['qv-scripts-changed', 'qv-load-script', 'qv-import-rhai-to-blocks']) window.addEventListener(n, rec);
    captured.RecorderView.onScriptCreated('aufnahme_1');
    expect(seen).toEqual([]);
    await Promise.resolve();
    expect(seen).toEqual(['qv-scripts-changed:null', 'qv-load-script:{"name":"aufnahme_1"}']);
    await tick();
    expect(screen.getByRole('tab', { selected: true }).textContent?.trim()).toBe('Script-Runner');
    expect(captured.ScriptRunner.active).toBe(true);
    captured.RecorderView.onScriptToBlockEditor('click("x");');
    await Promise.resolve();
    expect(seen[2]).toBe('qv-import-rhai-to-blocks:{"rhai":"click(\\"x\\");"}');
    await tick();
    expect(captured.BlockEditor.active).toBe(true);
    expect(mounts.BlockEditor).toBe(1);
    for (const n of ['qv-scripts-changed', 'qv-load-script', 'qv-import-rhai-to-blocks']) window.removeEventListener(n, rec);
  });

  it('clearing the log empties the list and later lines appear again', async () => {
    let lines = [{ seq: 1, level: 'INFO', message: 'alt', timestamp_ms: 0 }];
    handlers.get_log_lines = ({ since }) => lines.filter((l) => l.seq > since);
    handlers.clear_logs = () => {
      lines = [];
      return null;
    };
    render(AppShell);
    await screen.findByText('alt');
    await fireEvent.click(screen.getByText('Leeren'));
    await waitFor(() => expect(screen.queryByText('alt')).toBeNull());
    expect(screen.getByText('— noch nichts geloggt —')).toBeTruthy();
    lines = [{ seq: 2, level: 'INFO', message: 'neu', timestamp_ms: 0 }];
    await screen.findByText('neu');
    await waitFor(() => expect(calls.filter((c) => c.cmd === 'get_log_lines').at(-1)!.args.since).toBe(2));
  });
});
