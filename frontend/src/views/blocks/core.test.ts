import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as Blockly from 'blockly/core';
import { setBlocklyLanguage } from '../../blocks/index';
import { BlockEditorCore, GENERATION_ERROR_PREFIX, storageKey, type SaveIndicator } from './core';

setBlocklyLanguage('en');

function fixture(anchors: () => Promise<string[]>, storage: Storage = localStorage) {
  const indicator: SaveIndicator[] = [];
  const core = new BlockEditorCore('/p/one', {
    storage: () => storage,
    listAnchorNames: anchors,
    createWorkspace: () => new Blockly.Workspace(),
    onCode: () => {},
    onSaveIndicator: (s) => indicator.push(s),
    missingAnchorText: (n) => `missing ${n}`,
  });
  return { core, indicator };
}

const stored = (blocks: unknown[]) => JSON.stringify({ blocks: { languageVersion: 0, blocks } });
const clickOn = (name: string) => ({ type: 'qv_click', x: 20, y: 20, fields: { ANCHOR: name } });
const savedState = () => JSON.parse(localStorage.getItem(storageKey('/p/one'))!);

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

describe('block editor workspace', () => {
  it('keys the storage by project root', () => {
    expect(storageKey('')).toBe('qv_blockly_workspace:_default');
    expect(storageKey('/a')).not.toBe(storageKey('/b'));
  });

  it('loads the anchor names before the stored workspace', async () => {
    localStorage.setItem(storageKey('/p/one'), stored([clickOn('Login')]));
    const { core } = fixture(async () => ['OK', 'Login']);
    await core.mount();
    expect(core.code).toBe('click("Login");\n');
    expect(core.blocksMissingAnchors()).toEqual([]);
  });

  it('keeps stored anchor names when the anchor list is empty at start, and saves them unchanged', async () => {
    localStorage.setItem(storageKey('/p/one'), stored([clickOn('Login')]));
    const { core } = fixture(async () => []);
    await core.mount();
    expect(core.code).toBe('click("Login");\n');
    vi.advanceTimersByTime(1000);
    expect(savedState().blocks.blocks[0].fields.ANCHOR).toBe('Login');
    // The same after a failed listing on an anchor change.
    const failing = fixture(async () => {
      throw 'runtime not initialized';
    });
    await failing.core.mount();
    await failing.core.refreshAnchorNames(true);
    vi.advanceTimersByTime(1000);
    expect(failing.core.code).toBe('click("Login");\n');
    expect(savedState().blocks.blocks[0].fields.ANCHOR).toBe('Login');
  });

  it('marks a block whose anchor was deleted instead of pointing it at another anchor', async () => {
    localStorage.setItem(storageKey('/p/one'), stored([clickOn('Login')]));
    let names = ['OK', 'Login'];
    const { core } = fixture(async () => names);
    await core.mount();
    names = ['OK'];
    await core.refreshAnchorNames(true);
    expect(core.code).toBe('click("Login");\n');
    expect(core.blocksMissingAnchors().map((b) => b.type)).toEqual(['qv_click']);
    names = ['OK', 'Login'];
    await core.refreshAnchorNames(true);
    expect(core.blocksMissingAnchors()).toEqual([]);
  });

  it('marks a block holding the empty anchor name, after a rebuild too', async () => {
    localStorage.setItem(storageKey('/p/one'), stored([clickOn('')]));
    const { core } = fixture(async () => ['OK', 'Login']);
    await core.mount();
    expect(core.code).toBe('click("");\n');
    expect(core.blocksMissingAnchors().map((b) => b.type)).toEqual(['qv_click']);
    const field = () => core.ws!.getAllBlocks(false)[0].getField('ANCHOR')!;
    expect(field().getText()).not.toBe('OK');
    core.rebuild();
    expect(core.code).toBe('click("");\n');
    expect(field().getValue()).toBe('');
    expect(field().getText()).not.toBe('OK');
    expect(core.blocksMissingAnchors().map((b) => b.type)).toEqual(['qv_click']);
  });

  it('starts empty on unreadable storage and overwrites it with the first save', async () => {
    localStorage.setItem(storageKey('/p/one'), '{not json');
    const { core, indicator } = fixture(async () => []);
    await core.mount();
    expect(core.ws!.getAllBlocks(false)).toHaveLength(0);
    expect(indicator).toEqual(['pending']);
    vi.advanceTimersByTime(999);
    expect(localStorage.getItem(storageKey('/p/one'))).toBe('{not json');
    vi.advanceTimersByTime(1);
    expect(savedState().blocks).toBeUndefined();
    expect(localStorage.getItem(storageKey('/p/one') + ':xml')).toMatch(/^<xml/);
    expect(indicator).toEqual(['pending', 'saved']);
    vi.advanceTimersByTime(3000);
    expect(indicator).toEqual(['pending', 'saved', 'idle']);
  });

  it('upgrades an old stored workspace on load', async () => {
    localStorage.setItem(storageKey('/p/one'), stored([{ type: 'qv_sleep', x: 0, y: 0, fields: { MS: 750 } }]));
    const { core } = fixture(async () => []);
    await core.mount();
    expect(core.code).toBe('sleep_ms(750);\n');
  });

  it('shows a generation failure in place of the code', async () => {
    localStorage.setItem(storageKey('/p/one'), stored([{ type: 'procedures_ifreturn', x: 0, y: 0 }]));
    const { core } = fixture(async () => []);
    await core.mount();
    expect(core.code.startsWith(GENERATION_ERROR_PREFIX)).toBe(true);
    expect(core.code).toContain('procedures_ifreturn');
  });

  it('still saves the workspace when the XML copy does not fit', async () => {
    const data = new Map<string, string>();
    const storage = {
      getItem: (k: string) => data.get(k) ?? null,
      setItem: (k: string, v: string) => {
        if (k.endsWith(':xml')) throw new DOMException('quota', 'QuotaExceededError');
        data.set(k, v);
      },
    } as unknown as Storage;
    const { core, indicator } = fixture(async () => ['OK'], storage);
    await core.mount();
    core.importRhai('click("OK");', () => true);
    vi.advanceTimersByTime(1000);
    expect(JSON.parse(data.get(storageKey('/p/one'))!).blocks.blocks[0].type).toBe('qv_click');
    expect(indicator.at(-1)).toBe('saved');
  });

  it('writes a pending save when it is disposed', async () => {
    const { core } = fixture(async () => ['OK']);
    await core.mount();
    core.importRhai('click("OK");', () => true);
    core.dispose();
    expect(savedState().blocks.blocks[0].fields.ANCHOR).toBe('OK');
  });

  it('asks before an import replaces blocks and leaves them when declined', async () => {
    localStorage.setItem(storageKey('/p/one'), stored([clickOn('OK')]));
    const { core } = fixture(async () => ['OK']);
    await core.mount();
    expect(core.importRhai('sleep_ms(5);', () => false)).toBeNull();
    expect(core.code).toBe('click("OK");\n');
    expect(core.importRhai('sleep_ms(5);\nfoo();', () => true)).toEqual({ created: 1, skipped: 1 });
    expect(core.code).toBe('sleep_ms(5);\n');
  });

  it('rebuilds from its own state', async () => {
    const { core } = fixture(async () => ['OK']);
    await core.mount();
    core.importRhai('click("OK");\nsleep_ms(5);', () => true);
    const before = core.ws;
    core.rebuild();
    expect(core.ws).not.toBe(before);
    expect(core.code).toBe('click("OK");\nsleep_ms(5);\n');
  });
});
