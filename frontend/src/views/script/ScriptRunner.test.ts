import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, waitFor } from '@testing-library/svelte';
import { setLanguage } from '../../lib/i18n';
import { resetScriptRun, type ScriptRunState } from '../../lib/scriptRun';
import { EditorView } from '@codemirror/view';
import ScriptRunner from './ScriptRunner.svelte';
import { stubBridge } from '../../lib/testing/stubBridge';

let calls: string[];
let runEvent: ((ev: { event: string; payload: ScriptRunState }) => void) | null;
let runState: ScriptRunState;
let stopAnswer: string | null;

const state = (s: Partial<ScriptRunState>): ScriptRunState => ({
  active: false, id: 0, outcome: '', error: '', line: 0, f9: true, ...s,
});

beforeEach(() => {
  setLanguage('de');
  resetScriptRun();
  calls = [];
  runEvent = null;
  stopAnswer = null;
  runState = state({});
  const handlers: Record<string, (args: any) => unknown> = {
    list_anchors: () => [],
    list_scripts: () => [],
    get_script_run: () => runState,
    run_script: () => {
      if (runState.active) throw 'Es läuft bereits ein Skript';
      runState = state({ active: true, id: runState.id + 1, outcome: 'running', f9: false });
      return null;
    },
    stop_script: () => {
      if (stopAnswer) throw stopAnswer;
      return null;
    },
  };
  stubBridge(() => handlers, (cmd) => calls.push(cmd), {
    listen: (event, cb) => {
      if (event === 'qv-script-run') runEvent = cb as typeof runEvent;
      return () => {};
    },
  });
});

afterEach(() => {
  cleanup();
  resetScriptRun();
  setLanguage('de');
});

const q = (sel: string) => document.querySelector(sel) as HTMLElement | null;
const status = () => q('[data-role="status"]')?.textContent ?? '';

describe('a run from the script editor', () => {
  it('shows Stop while it runs, the run buttons say so, and Stop reaches the back end', async () => {
    render(ScriptRunner, { props: { runtimeReady: true, active: true } });
    await waitFor(() => expect(runEvent).not.toBeNull());
    await fireEvent.click(q('[data-action="run"]')!);
    runEvent!({ event: 'qv-script-run', payload: runState });
    await waitFor(() => expect(q('[data-action="stop"]')).not.toBeNull());
    expect(q('[data-action="run"]')!.hasAttribute('disabled')).toBe(true);
    expect(q('[data-action="run"]')!.textContent!.trim()).toBe('Läuft…');
    expect(status()).toContain('F9 ist nicht verfügbar');
    await fireEvent.click(q('[data-action="stop"]')!);
    expect(calls).toContain('stop_script');
    runEvent!({ event: 'qv-script-run', payload: state({ id: runState.id, outcome: 'aborted' }) });
    await waitFor(() => expect(status()).toBe('Skript abgebrochen.'));
    expect(q('[data-action="stop"]')).toBeNull();
    expect(q('[data-action="run"]')!.textContent!.trim()).not.toBe('Läuft…');
  });

  it.each([
    ['de', 'ein erneuter Start von Korvane holt dieses Fenster mit Stopp zurück'],
    ['en', 'starting Korvane again brings this window back with its Stop'],
  ] as const)('without F9 and without notification buttons names the second start (%s)', async (lang, text) => {
    setLanguage(lang);
    render(ScriptRunner, { props: { runtimeReady: true, active: true } });
    await waitFor(() => expect(runEvent).not.toBeNull());
    await fireEvent.click(q('[data-action="run"]')!);
    runEvent!({ event: 'qv-script-run', payload: { ...runState, notification_stop: false } });
    await waitFor(() => expect(status()).toContain(text));
  });

  it('ends failed with the error in the status and its line marked in the editor, in both languages', async () => {
    render(ScriptRunner, { props: { runtimeReady: true, active: true } });
    await waitFor(() => expect(runEvent).not.toBeNull());
    await fireEvent.click(q('[data-action="run"]')!);
    const error = "Syntax error: Expecting ')' (line 2, position 24)";
    runEvent!({ event: 'qv-script-run', payload: state({ id: runState.id, outcome: 'failed', error, line: 2 }) });
    await waitFor(() => expect(status()).toBe(`Skript fehlgeschlagen in Zeile 2: ${error}`));
    const marked = document.querySelectorAll('.cm-qv-error-line');
    expect(marked.length).toBe(1);
    const lines = Array.from(document.querySelectorAll('.cm-line'));
    expect(lines.indexOf(marked[0])).toBe(1);
    setLanguage('en');
    await waitFor(() => expect(status()).toBe(`Script failed in line 2: ${error}`));
  });

  // A script that does not parse ends at once, before run_script answers.
  it('a run that ended before its start was answered keeps its end in the status', async () => {
    const error = "Syntax error: Unexpected ';' (line 2, position 14)";
    render(ScriptRunner, { props: { runtimeReady: true, active: true } });
    await waitFor(() => expect(runEvent).not.toBeNull());
    const handlers = window.__KORVANE__!;
    const invoke = handlers.invoke;
    handlers.invoke = async (cmd, args) => {
      if (cmd !== 'run_script') return invoke(cmd, args);
      calls.push(cmd);
      runState = state({ id: runState.id + 1, outcome: 'failed', error, line: 2 });
      runEvent!({ event: 'qv-script-run', payload: runState });
      return null;
    };
    await fireEvent.click(q('[data-action="run"]')!);
    await waitFor(() => expect(calls).toContain('run_script'));
    await waitFor(() => expect(document.querySelectorAll('.cm-qv-error-line').length).toBe(1));
    await new Promise((r) => setTimeout(r, 0));
    expect(status()).toBe(`Skript fehlgeschlagen in Zeile 2: ${error}`);
  });

  it('a Stop that comes just after the end is a quiet status in the page language, not an error', async () => {
    setLanguage('en');
    stopAnswer = 'Es läuft gerade kein Skript.';
    render(ScriptRunner, { props: { runtimeReady: true, active: true } });
    await waitFor(() => expect(runEvent).not.toBeNull());
    await fireEvent.click(q('[data-action="run"]')!);
    runEvent!({ event: 'qv-script-run', payload: runState });
    await waitFor(() => expect(q('[data-action="stop"]')).not.toBeNull());
    await fireEvent.click(q('[data-action="stop"]')!);
    await waitFor(() => expect(status()).toBe('No script is running.'));
    expect(q('[data-role="error"]')).toBeNull();
    // The run's end, arriving after the answer, says how it ended.
    runEvent!({ event: 'qv-script-run', payload: state({ id: runState.id, outcome: 'finished' }) });
    await waitFor(() => expect(status()).toBe('Script finished.'));
    // Once the end is known, a late Stop says that end again.
    runEvent!({ event: 'qv-script-run', payload: state({ active: true, id: runState.id + 1, outcome: 'running' }) });
    await waitFor(() => expect(q('[data-action="stop"]')).not.toBeNull());
    await fireEvent.click(q('[data-action="stop"]')!);
    expect(q('[data-role="error"]')).toBeNull();
  });

  it('does not take a run another view started as its own', async () => {
    render(ScriptRunner, { props: { runtimeReady: true, active: true } });
    await waitFor(() => expect(runEvent).not.toBeNull());
    runEvent!({ event: 'qv-script-run', payload: state({ active: true, id: 4, outcome: 'running' }) });
    await waitFor(() => expect(q('[data-action="stop"]')).not.toBeNull());
    runEvent!({ event: 'qv-script-run', payload: state({ id: 4, outcome: 'finished' }) });
    await waitFor(() => expect(q('[data-action="stop"]')).toBeNull());
    expect(status()).toBe('');
  });
});

describe('saving from the script editor', () => {
  it('an edit made while "Speichern" writes the file is saved to that script, at the latest when the window closes', async () => {
    const saves: Array<{ name: string; content: string }> = [];
    let answer: ((file: string) => void) | null = null;
    const closeHooks: Array<() => unknown> = [];
    const handlers: Record<string, (args: any) => unknown> = {
      list_anchors: () => [],
      list_scripts: () => [],
      get_script_run: () => runState,
      save_script: (args: { name: string; content: string }) => {
        saves.push(args);
        // The first save is answered when the test says so, later ones at once.
        return saves.length === 1 ? new Promise<string>((resolve) => (answer = resolve)) : `${args.name}.rhai`;
      },
    };
    stubBridge(() => handlers, (cmd) => calls.push(cmd));
    Object.assign(window.__KORVANE__!, {
      onClose: (hook: () => unknown) => {
        closeHooks.push(hook);
        return () => {};
      },
    });
    const prompt = window.prompt;
    window.prompt = () => 'zu';
    try {
      render(ScriptRunner, { props: { runtimeReady: true, active: true } });
      await waitFor(() => expect(q('.cm-editor')).not.toBeNull());
      const view = EditorView.findFromDOM(q('.cm-editor')!)!;
      const setText = (text: string) => view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text } });
      setText('// erster Stand\n');
      await fireEvent.click(q('[data-action="save"]')!);
      await waitFor(() => expect(answer).not.toBeNull());
      setText('click("knopf");\n');
      answer!('zu.rhai');
      await waitFor(() => expect(status()).toContain('zu.rhai'));
      for (const hook of closeHooks) await hook();
      expect(saves).toEqual([
        { name: 'zu', content: '// erster Stand\n' },
        { name: 'zu', content: 'click("knopf");\n' },
      ]);
    } finally {
      window.prompt = prompt;
    }
  });
});
