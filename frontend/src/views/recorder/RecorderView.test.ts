import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, waitFor } from '@testing-library/svelte';
import { setLanguage } from '../../lib/i18n';
import { stubBridge } from '../../lib/testing/stubBridge';
import RecorderView from './RecorderView.svelte';

// What get_hotkey_keys answers, call by call (the last one repeats); 'fails' = an older back end.
let answers: Array<boolean | 'fails'>;
let calls: string[];

beforeEach(() => {
  setLanguage('de');
  calls = [];
  let asked = 0;
  const handlers: Record<string, (args: any) => unknown> = {
    get_capture_capability: () => ({ screenshot: true, screencast: true, probed: true }),
    get_hotkey_keys: () => {
      const a = answers[Math.min(asked++, answers.length - 1)];
      if (a === 'fails') throw 'Command get_hotkey_keys not found';
      return { f8: a };
    },
    start_recording_session: () => ({ armed: true }),
  };
  stubBridge(() => handlers, (cmd) => calls.push(cmd));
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
