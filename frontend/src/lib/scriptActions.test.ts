import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { asIs, shown as text } from './i18n';
import { exportScriptFile, saveScriptAs, startScript, type ActionLines } from './scriptActions';
import { stubBridge } from './testing/stubBridge';

type Handler = (args: any) => unknown;
let handlers: Record<string, Handler>;
let calls: string[];
let shown: string[];

// Each change of a line is recorded in order, so a line cleared before the
// call is seen as such.
const lines: ActionLines = {
  status: (m) => shown.push(`status:${m ? text(m) : null}`),
  error: (m) => shown.push(`error:${m ? text(m) : null}`),
};

beforeEach(() => {
  calls = [];
  shown = [];
  handlers = {};
  stubBridge(() => handlers, (cmd) => calls.push(cmd), {
    shell: async (op, args) => {
      calls.push(op);
      return handlers[op]?.(args ?? {}) ?? null;
    },
  });
});

afterEach(() => {
  vi.restoreAllMocks();
  delete window.__KORVANE__;
});

describe('startScript', () => {
  const texts = { starting: asIs('startet'), running: asIs('läuft') };

  it('shows starting, then running once the back end took the script', async () => {
    let got: unknown;
    handlers.run_script = (a) => ((got = a), null);
    await startScript('log("x");', lines, texts);
    expect(got).toEqual({ script: 'log("x");' });
    expect(shown).toEqual(['status:startet', 'error:null', 'status:läuft']);
  });

  it('shows the back end error text unchanged and clears the status', async () => {
    handlers.run_script = () => {
      throw 'Runtime nicht initialisiert';
    };
    await startScript('x', lines, texts);
    expect(shown).toEqual(['status:startet', 'error:null', 'error:Runtime nicht initialisiert', 'status:null']);
  });
});

describe('saveScriptAs', () => {
  const texts = {
    prompt: 'Name?',
    suggestedName: 'untitled',
    saved: (f: string) => asIs(`gespeichert ${f}`),
    failed: (e: string) => asIs(`fehler ${e}`),
  };

  it('saves under the name given and answers the file written', async () => {
    const prompt = vi.spyOn(window, 'prompt').mockReturnValue('my script');
    let got: unknown;
    handlers.save_script = (a) => ((got = a), 'my_script.rhai');
    expect(await saveScriptAs('code', lines, texts)).toBe('my_script.rhai');
    expect(prompt).toHaveBeenCalledWith('Name?', 'untitled');
    expect(got).toEqual({ name: 'my script', content: 'code' });
    expect(shown).toEqual(['error:null', 'status:null', 'status:gespeichert my_script.rhai']);
  });

  it.each([[null], ['']])('writes nothing when the prompt answers %j', async (answer) => {
    vi.spyOn(window, 'prompt').mockReturnValue(answer);
    expect(await saveScriptAs('code', lines, texts)).toBeNull();
    expect(calls).toEqual([]);
    expect(shown).toEqual([]);
  });

  it('shows a failed save and answers null', async () => {
    vi.spyOn(window, 'prompt').mockReturnValue('a');
    handlers.save_script = () => {
      throw 'kein Projekt geöffnet';
    };
    expect(await saveScriptAs('code', lines, texts)).toBeNull();
    expect(shown).toEqual(['error:null', 'status:null', 'error:fehler kein Projekt geöffnet']);
  });
});

describe('exportScriptFile', () => {
  const texts = {
    title: 'Exportieren',
    defaultPath: 'automation.rhai',
    filterName: 'Rhai',
    exported: (p: string) => asIs(`exportiert ${p}`),
    failed: (e: string) => asIs(`fehler ${e}`),
  };

  it('asks for a .rhai target and writes the code there', async () => {
    let asked: unknown;
    let written: unknown;
    handlers['dialog.save'] = (a) => ((asked = a), '/tmp/out');
    handlers.export_script = (a) => ((written = a), '/tmp/out.rhai');
    await exportScriptFile('code', lines, texts);
    expect(asked).toEqual({
      title: 'Exportieren',
      defaultPath: 'automation.rhai',
      filters: [{ name: 'Rhai', extensions: ['rhai'] }],
    });
    expect(written).toEqual({ targetPath: '/tmp/out', content: 'code' });
    expect(shown).toEqual(['error:null', 'status:null', 'status:exportiert /tmp/out.rhai']);
  });

  it('does nothing when the dialog is cancelled', async () => {
    await exportScriptFile('code', lines, texts);
    expect(calls).toEqual(['dialog.save']);
    expect(shown).toEqual([]);
  });

  it('shows a failed write', async () => {
    handlers['dialog.save'] = () => '/ro/x.rhai';
    handlers.export_script = () => {
      throw 'write: Permission denied (os error 13)';
    };
    await exportScriptFile('code', lines, texts);
    expect(shown).toEqual(['error:null', 'status:null', 'error:fehler write: Permission denied (os error 13)']);
  });
});
