import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, waitFor } from '@testing-library/svelte';
import { setLanguage } from '../../lib/i18n';
import { stubBridge } from '../../lib/testing/stubBridge';
import RecorderView from './RecorderView.svelte';

// What get_hotkey_keys answers, call by call (the last one repeats); 'fails' = an older back end.
let answers: Array<boolean | 'fails'>;
let calls: string[];
// The back end's events, as the view listens to them.
let listeners: Record<string, ((ev: { payload: unknown }) => void)[]>;
let reprocessAnswer: () => unknown;
const emit = (event: string, payload: unknown) => {
  for (const cb of listeners[event] ?? []) cb({ payload });
};

beforeEach(() => {
  setLanguage('de');
  calls = [];
  answers = [true];
  listeners = {};
  reprocessAnswer = () => null;
  let asked = 0;
  const handlers: Record<string, (args: any) => unknown> = {
    get_capture_capability: () => ({ screenshot: true, screencast: true, probed: true }),
    get_hotkey_keys: () => {
      const a = answers[Math.min(asked++, answers.length - 1)];
      if (a === 'fails') throw 'Command get_hotkey_keys not found';
      return { f8: a };
    },
    start_recording_session: () => ({ armed: true }),
    reprocess_recording: () => reprocessAnswer(),
  };
  stubBridge(
    () => handlers,
    (cmd, args) => calls.push(args && 'sessionId' in args ? `${cmd} ${args.sessionId}` : cmd),
    {
      listen: (event, cb) => {
        (listeners[event] ??= []).push(cb as (ev: { payload: unknown }) => void);
        return () => {};
      },
    },
  );
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const open = () =>
  render(RecorderView, {
    props: { lastResult: null, lastScriptFilename: null, onScriptCreated: () => {}, onAnchorsCreated: () => {}, onScriptToBlockEditor: () => {} },
  });
const state = () => document.querySelector('.qv-recorder')?.getAttribute('data-state');
const asked = () => calls.filter((c) => c === 'get_hotkey_keys').length;

describe('Start without an input device that has F8', () => {
  it.each([
    ['de', 'kein lesbares Eingabegerät hat diese Taste'],
    ['en', 'no readable input device has that key'],
  ])('(%s) the reason is shown from the start and Start is refused before any countdown', async (lang, reason) => {
    setLanguage(lang);
    answers = [false];
    open();
    const note = await waitFor(() => {
      const n = document.querySelector('[data-recorder-no-f8]');
      expect(n).not.toBeNull();
      return n!;
    });
    expect(note.textContent).toContain(reason);
    await fireEvent.click(document.querySelector('[data-action=start]')!);
    await waitFor(() => expect(asked()).toBe(2));
    await waitFor(() => expect((document.querySelector('[data-action=start]') as HTMLButtonElement).disabled).toBe(false));
    expect(state()).toBe('idle');
    expect(document.querySelector('[data-countdown]')).toBeNull();
    expect(calls).not.toContain('start_recording_session');
  });

  it.each([
    ['F8 there at the start, gone at Start: refused at once', [true, false], 'idle', true],
    ['F8 there: the countdown starts', [true], 'countdown', false],
    ['an older back end that cannot tell: the countdown starts, the back end decides', ['fails'], 'countdown', false],
  ] as const)('%s', async (_, a, want, note) => {
    answers = [...a];
    open();
    await waitFor(() => expect(asked()).toBe(1));
    await fireEvent.click(document.querySelector('[data-action=start]')!);
    await waitFor(() => expect(asked()).toBe(2));
    await waitFor(() => expect(state()).toBe(want));
    expect(document.querySelector('[data-recorder-no-f8]') !== null).toBe(note);
    expect(calls).not.toContain('start_recording_session');
  });
});

const summary = {
  event_count: 9,
  anchor_names: ['rec_1', 'rec_2', 'rec_3'],
  script: 'click("rec_1");\n',
  session_id: '1700000000',
  dedup_groups: 0,
  clicks_with_cursor_free_crop: 3,
  clicks_with_cursor_in_crop: 0,
};
const text = (sel: string) => document.querySelector(sel)?.textContent?.replace(/\s+/g, ' ').trim();

describe('Post-processing of a stopped recording', () => {
  it('shows which step runs and how many anchors of how many are made', async () => {
    open();
    emit('recording-started', { session_id: '1700000000' });
    emit('recording-progress', { session_id: '1700000000', step: 2, steps: 5, phase: 'compare', done: 12, total: 44 });
    await waitFor(() => expect(state()).toBe('processing'));
    expect(text('[data-role=progress-step]')).toBe('Schritt 2 von 5: Bilder vergleichen (Ausschnitte ohne Mauszeiger suchen)');
    expect(text('[data-role=progress-count]')).toBe('Bild 12 von 44');
    emit('recording-progress', { session_id: '1700000000', step: 4, steps: 5, phase: 'anchors', done: 5, total: 22 });
    await waitFor(() => expect(text('[data-role=progress-count]')).toBe('Anchor 5 von 22'));
    expect(text('[data-role=progress-step]')).toBe('Schritt 4 von 5: Anchors anlegen');
    expect((document.querySelector('progress') as HTMLProgressElement).value).toBe(5);
    emit('recording-done', { result: summary, script_filename: 'recording_1700000000.rhai' });
    await waitFor(() => expect(state()).toBe('done'));
  });

  it('names the steps that will not replay as recorded', async () => {
    open();
    emit('recording-done', {
      result: summary,
      script_filename: 'recording_1700000000.rhai',
      step_notices: [
        { kind: 'korvane_notification', step: 1, event_index: 0, anchor: 'rec_1' },
        { kind: 'uncertain_point', step: 2, event_index: 3, anchor: 'rec_2' },
        { kind: 'ambiguous_anchor', step: 3, event_index: 5, anchor: 'rec_3' },
        { kind: 'flat_anchor', step: 4, event_index: 7, anchor: null },
        { kind: 'korvane_notification', step: 0, event_index: null, anchor: null },
        { kind: 'from a newer back end', step: 5, event_index: 8, anchor: null },
      ],
    });
    await waitFor(() => expect(state()).toBe('done'));
    const notices = [...document.querySelectorAll('[data-role=notice]')].map((n) => n.textContent ?? '');
    expect(notices).toHaveLength(5);
    expect(notices[0]).toMatch(/^Schritt 1 \(rec_1\): Der Klick traf die Benachrichtigung von Korvane/);
    expect(notices[1]).toMatch(/^Schritt 2 \(rec_2\): Der Zeiger bewegte sich noch/);
    expect(notices[2]).toMatch(/^Schritt 3 \(rec_3\): Der Anchor ist auf dem Bild des Schritts davor auch an anderer Stelle/);
    expect(notices[3]).toMatch(/^Schritt 4: An dieser Stelle ist nichts zu unterscheiden/);
    expect(notices[4]).toBe('Ein Klick traf die Benachrichtigung von Korvane, nicht das aufgenommene Programm.');
    expect(document.querySelector('[data-role=done-with-notices]')).not.toBeNull();
  });

  it('offers to process a kept recording again after a failed write', async () => {
    open();
    const error = 'Die Anchors der Aufnahme ließen sich nicht speichern: /p/anchors/anchors.toml ist nicht beschreibbar.';
    emit('recording-done', { error, session_id: '1700000000', reprocess: true });
    await waitFor(() => expect(state()).toBe('error'));
    expect(text('[data-role=error]')).toBe(error);
    // Refused (the cause is still there): the error stays, with the refusal beside it.
    reprocessAnswer = () => {
      throw 'Eine Aufnahme wird bereits verarbeitet.';
    };
    await fireEvent.click(document.querySelector('[data-action=reprocess]')!);
    await waitFor(() => expect(text('[data-role=reprocess-error]')).toBe('Erneut verarbeiten fehlgeschlagen: Eine Aufnahme wird bereits verarbeitet.'));
    expect(text('[data-role=error]')).toBe(error);
    reprocessAnswer = () => null;
    await fireEvent.click(document.querySelector('[data-action=reprocess]')!);
    await waitFor(() => expect(state()).toBe('processing'));
    expect(calls.filter((c) => c.startsWith('reprocess_recording'))).toEqual([
      'reprocess_recording 1700000000',
      'reprocess_recording 1700000000',
    ]);
    emit('recording-done', { result: summary, script_filename: 'recording_1700000000.rhai' });
    await waitFor(() => expect(state()).toBe('done'));

    // An error the recording does not survive offers nothing of the kind.
    emit('recording-done', { error: 'no project' });
    await waitFor(() => expect(state()).toBe('error'));
    expect(document.querySelector('[data-action=reprocess]')).toBeNull();
  });
});
