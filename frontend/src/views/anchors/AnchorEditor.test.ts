import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import type { Anchor } from '../../lib/types';
import { setLanguage } from '../../lib/i18n';
import AnchorEditor from './AnchorEditor.svelte';
import { stubBridge } from '../../lib/testing/stubBridge';

const anchor = (name: string, paths: string[]): Anchor => ({
  name,
  samples: paths.map((path) => ({ path, click_offset: { frac_x: 0.5, frac_y: 0.5 } })),
  search_region: null,
  threshold: 0.85,
  strategies: ['GrayscaleNcc'],
  prefilter: false,
});

let stored: Anchor[];
let calls: string[];

beforeEach(() => {
  setLanguage('de');
  calls = [];
  stored = [anchor('ok', ['ok/sample_0.png', 'ok/sample_1.png'])];
  const handlers: Record<string, (args: any) => unknown> = {
    list_anchors: () => stored,
    current_project: () => ({ root: '/p', meta: { name: 'p' } }),
    read_image_data_url: () => 'data:image/png;base64,AAAA',
  };
  stubBridge(() => handlers, (cmd) => calls.push(cmd));
});

afterEach(() => cleanup());

/** The editor saves only what differs from what it was opened with. */
async function edit() {
  const range = document.querySelector('#qv-anchor-threshold') as HTMLInputElement;
  range.value = '0.8';
  await fireEvent.input(range);
}

describe('a new anchor under a stored name', () => {
  it('is refused with a visible message and the stored anchor is left alone', async () => {
    const onSave = vi.fn(async () => {});
    render(AnchorEditor, { props: {
      anchor: anchor(' ok ', ['captures/cut.png']),
      isNew: true,
      onSave,
      onCancel: () => {},
      onAnchorListChanged: async () => {},
    } });
    await edit();
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe("Speichern fehlgeschlagen: Anchor 'ok' existiert bereits"));
    expect(onSave).not.toHaveBeenCalled();
    expect(screen.getByTestId('autosave').dataset.status).toBe('error');
    expect(stored[0].samples.map((s) => s.path)).toEqual(['ok/sample_0.png', 'ok/sample_1.png']);
  });

  it('under a free name is saved 500 ms after it became valid', async () => {
    const onSave = vi.fn(async (_anchor: Anchor) => {});
    render(AnchorEditor, { props: {
      anchor: anchor('neu', ['captures/cut.png']),
      isNew: true,
      onSave,
      onCancel: () => {},
      onAnchorListChanged: async () => {},
    } });
    await edit();
    await waitFor(() => expect(onSave).toHaveBeenCalledTimes(1));
    expect(onSave.mock.calls[0][0]).toMatchObject({ name: 'neu', strategies: ['GrayscaleNcc'] });
    expect(calls).toContain('list_anchors');
  });
});

describe('capturing from the empty canvas', () => {
  const open = () =>
    render(AnchorEditor, { props: {
      anchor: anchor('leer', []),
      isNew: true,
      onSave: async () => {},
      onCancel: () => {},
      onAnchorListChanged: async () => {},
    } });
  let f8: boolean;
  let started: Array<Record<string, unknown>>;
  beforeEach(() => {
    started = [];
    const handlers: Record<string, (args: any) => unknown> = {
      list_anchors: () => stored,
      current_project: () => ({ root: '/p', meta: { name: 'p' } }),
      read_image_data_url: () => 'data:image/png;base64,AAAA',
      get_hotkey_keys: () => ({ f8 }),
      start_capture_session: (args) => { started.push(args); return null; },
    };
    stubBridge(() => handlers, (cmd) => calls.push(cmd));
  });

  it.each([
    ['de', 'kein lesbares Eingabegerät hat diese Taste', 'Mit Countdown aufnehmen (5 s)'],
    ['en', 'no readable input device has that key', 'Capture with countdown (5 s)'],
  ])('without an F8 device (%s) the F8 capture is disabled with its reason and the countdown leads', async (lang, reason, label) => {
    setLanguage(lang as 'de' | 'en');
    f8 = false;
    open();
    const note = await waitFor(() => {
      const n = document.querySelector('[data-no-f8]');
      expect(n).not.toBeNull();
      return n!;
    });
    expect(note.textContent).toContain(reason);
    expect((document.querySelector('[data-capture-from-screen]') as HTMLButtonElement).disabled).toBe(true);
    expect((document.querySelector('[data-capture-hotkey]') as HTMLButtonElement).disabled).toBe(true);
    const countdown = document.querySelector('[data-capture-countdown-empty]') as HTMLButtonElement;
    expect(countdown.classList.contains('primary')).toBe(true);
    expect(countdown.textContent).toBe(label);
    await fireEvent.click(countdown);
    await waitFor(() => expect(started).toEqual([{ anchorName: 'leer', countdownSeconds: 5 }]));
  });

  it('with an F8 device "Aus Screen aufnehmen" waits for F8 as before', async () => {
    f8 = true;
    open();
    await waitFor(() => expect(calls).toContain('get_hotkey_keys'));
    const btn = document.querySelector('[data-capture-from-screen]') as HTMLButtonElement;
    expect(btn.disabled).toBe(false);
    expect(document.querySelector('[data-no-f8]')).toBeNull();
    await fireEvent.click(btn);
    await waitFor(() => expect(started).toEqual([{ anchorName: 'leer', countdownSeconds: null }]));
  });
});
