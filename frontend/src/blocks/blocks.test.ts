import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import * as Blockly from 'blockly/core';
import { setLanguage } from '../lib/i18n';
import { BLOCK_DEFS, COLOURS } from './definitions';
import { anchorOptions, keyOptions } from './options';
import { buildToolbox } from './toolbox';
import { setAnchors, workspaceFrom } from './testing';

beforeEach(() => setLanguage('de'));
afterEach(() => setAnchors([]));

function fieldNames(b: Blockly.Block): string[] {
  return b.inputList.flatMap((i) => i.fieldRow.map((f) => f.name).filter((n): n is string => !!n));
}

describe('block set', () => {
  it('registers 57 own types with the stored field and input names', () => {
    expect(BLOCK_DEFS).toHaveLength(57);
    const ws = new Blockly.Workspace();
    const expectNames = (type: string, fields: string[], inputs: string[]) => {
      const b = ws.newBlock(type);
      expect(fieldNames(b), type).toEqual(fields);
      expect(b.inputList.filter((i) => i.name).map((i) => i.name), type).toEqual(inputs);
    };
    expectNames('qv_scroll_until_anchor', ['ANCHOR', 'MAX_ITER', 'DY_PER_STEP'], []);
    expectNames('qv_drag_to_xy', ['FROM'], ['X', 'Y']);
    expectNames('qv_if_else', ['ANCHOR', 'TIMEOUT'], ['DO', 'ELSE']);
    expectNames('qv_wait_for_any', ['TIMEOUT', 'MODE'], ['NAMES']);
    expectNames('qv_write_csv', ['DELIM'], ['PATH', 'ROWS']);
    expectNames('qv_press_combo', ['MODS', 'KEY'], []);
    expectNames('qv_type_variable', ['VAR'], []);
    expect(ws.getVariableMap().getAllVariables().map((v) => v.getName())).toEqual(['item']);
  });

  it('gives each group its colour and lets nothing attach below exit_script', () => {
    const ws = new Blockly.Workspace();
    const colours = new Map<string, number>();
    for (const def of BLOCK_DEFS) colours.set(def.colour, (colours.get(def.colour) ?? 0) + 1);
    expect(Object.fromEntries(colours)).toEqual({
      [COLOURS.actions]: 20,
      [COLOURS.logic]: 6,
      [COLOURS.values]: 5,
      [COLOURS.system]: 16,
      [COLOURS.data]: 10,
    });
    const exit = ws.newBlock('qv_exit_script');
    expect(exit.previousConnection).toBeTruthy();
    expect(exit.nextConnection).toBeNull();
    expect(ws.newBlock('qv_find_all').outputConnection?.getCheck()).toEqual(['Array']);
    expect(ws.newBlock('qv_parse_json').outputConnection?.getCheck()).toBeNull();
  });

  it.each<[string, string, number, number]>([
    ['qv_wait_for', 'TIMEOUT', 700000, 600000],
    ['qv_scroll_until_anchor', 'MAX_ITER', 0, 1],
    ['qv_scroll_until_anchor', 'DY_PER_STEP', -10000, -10000],
    ['qv_scroll_until_anchor', 'DY_PER_STEP', -20000, -10000],
    ['qv_repeat', 'COUNT', 2.6, 3],
    ['qv_repeat_while_anchor', 'MAX_ITER', 1e9, 100000],
  ])('%s %s typed as %d becomes %d', (type, field, typed, stored) => {
    const b = new Blockly.Workspace().newBlock(type);
    b.setFieldValue(typed, field);
    expect(b.getFieldValue(field)).toBe(stored);
  });

  it('labels and tooltips follow the UI language at creation', () => {
    const ws = new Blockly.Workspace();
    const de = ws.newBlock('qv_wait_for');
    setLanguage('en');
    const en = ws.newBlock('qv_wait_for');
    const labels = (b: Blockly.Block) => b.inputList[0].fieldRow.filter((f) => !f.name).map((f) => f.getText());
    expect(labels(de)).toEqual(['Warte auf Anchor', 'bis zu', 'ms']);
    expect(labels(en)).toEqual(['Wait for anchor', 'up to', 'ms']);
    expect(en.getTooltip()).toMatch(/^Waits until/);
  });
});

describe('anchor and key dropdowns', () => {
  it('offers the placeholder when no anchors are listed, and a new block stores the empty string', () => {
    setAnchors([]);
    expect(anchorOptions()).toEqual([['(keine Anchors)', '']]);
    const b = new Blockly.Workspace().newBlock('qv_click');
    expect(b.getFieldValue('ANCHOR')).toBe('');
  });

  it('offers the listed names in order and refuses an unknown name', () => {
    setAnchors(['Login', 'OK']);
    expect(anchorOptions()).toEqual([
      ['Login', 'Login'],
      ['OK', 'OK'],
    ]);
    const b = new Blockly.Workspace().newBlock('qv_click');
    expect(b.getFieldValue('ANCHOR')).toBe('Login');
    b.setFieldValue('OK', 'ANCHOR');
    b.setFieldValue('Nope', 'ANCHOR');
    expect(b.getFieldValue('ANCHOR')).toBe('OK');
  });

  it('sees an anchor added after the block was created', () => {
    setAnchors(['A']);
    const b = new Blockly.Workspace().newBlock('qv_drag_to_anchor');
    setAnchors(['A', 'B']);
    b.setFieldValue('B', 'TO');
    expect(b.getFieldValue('TO')).toBe('B');
  });

  it('keeps a stored name that is no longer listed and shows it as missing', () => {
    setAnchors(['OK']);
    const ws = workspaceFrom([{ type: 'qv_click', fields: { ANCHOR: 'Gone' } }]);
    const f = ws.getAllBlocks(false)[0].getField('ANCHOR') as Blockly.FieldDropdown & { isMissing(): boolean };
    expect(f.getValue()).toBe('Gone');
    expect(f.getText()).toBe('⚠ Gone');
    expect(f.isMissing()).toBe(true);
  });

  it('labels an empty value among listed anchors as no anchor chosen, marked missing', () => {
    // stored when the project had no anchors yet, loaded once it has some
    setAnchors(['OK', 'Login']);
    const ws = workspaceFrom([{ type: 'qv_click', fields: { ANCHOR: '' } }]);
    const f = ws.getAllBlocks(false)[0].getField('ANCHOR') as Blockly.FieldDropdown & { isMissing(): boolean };
    expect(f.getValue()).toBe('');
    expect(f.getText()).toBe('⚠ (kein Anchor gewählt)');
    expect(f.isMissing()).toBe(true);
    // with no anchors at all the empty value is the placeholder itself
    setAnchors([]);
    const none = new Blockly.Workspace().newBlock('qv_click').getField('ANCHOR') as Blockly.FieldDropdown;
    expect([none.getValue(), none.getText()]).toEqual(['', '(keine Anchors)']);
  });

  it('lists 27 keys ending at F12', () => {
    const keys = keyOptions().map((o) => o[1]);
    expect(keys).toHaveLength(27);
    expect(keys.slice(0, 5)).toEqual(['Enter', 'Escape', 'Tab', 'Backspace', 'Space']);
    expect(keys.at(-1)).toBe('F12');
    const b = new Blockly.Workspace().newBlock('qv_press_key');
    b.setFieldValue('a', 'KEY');
    expect(b.getFieldValue('KEY')).toBe('Enter');
  });
});

describe('toolbox', () => {
  it('has ten categories in order with localised names and shadow texts', () => {
    const de = buildToolbox();
    expect(de.contents.map((c) => c.name)).toEqual([
      'Aktionen', 'Logik', 'Werte', 'Variablen', 'Funktionen', 'System', 'Mathe', 'Text', 'Listen', 'Daten',
    ]);
    expect(de.contents.map((c) => c.colour)).toEqual([
      '#7c5cff', '#5cc8ff', '#5cffaa', '#5cffaa', '#d24cff', '#ffa55c', '#a5cfff', '#ffcfa5', '#aaff5c', '#5cccaa',
    ]);
    expect(de.contents[3].custom).toBe('VARIABLE');
    expect(de.contents[4].custom).toBe('PROCEDURE');
    const typeText = de.contents[0].contents!.find((b) => b.type === 'qv_type_text')!;
    expect(typeText.inputs!.TEXT.shadow).toEqual({ type: 'text', fields: { TEXT: 'Hallo Welt' } });
    setLanguage('en');
    const en = buildToolbox();
    expect(en.contents[0].name).toBe('Actions');
    const notify = en.contents[5].contents!.find((b) => b.type === 'qv_notify')!;
    expect(notify.inputs).toEqual({
      TITLE: { shadow: { type: 'text', fields: { TEXT: 'Korvane' } } },
      MSG: { shadow: { type: 'text', fields: { TEXT: 'Done' } } },
    });
  });

  it('places scroll_until_anchor and anchor_visible in the logic category', () => {
    const logic = buildToolbox().contents[1].contents!.map((b) => b.type);
    expect(logic).toContain('qv_scroll_until_anchor');
    expect(logic).toContain('qv_anchor_visible');
    const all = buildToolbox().contents.flatMap((c) => (c.contents ?? []).map((b) => b.type));
    expect(all.filter((t) => t.startsWith('qv_')).sort()).toEqual(BLOCK_DEFS.map((d) => d.type).sort());
  });
});
