import { beforeEach, describe, expect, it } from 'vitest';
import * as Blockly from 'blockly/core';
import { generateRhai } from './generator';
import { appendRhaiAsBlocks, parseRhaiLine, type ParsedLine } from './importer';
import { unquoteRhaiString } from './strings';
import { chain, num, setAnchors, txt, workspaceFrom } from './testing';

beforeEach(() => setAnchors(['OK', 'Login']));

describe('parseRhaiLine', () => {
  it.each<[string, ParsedLine]>([
    ['   ', { kind: 'nothing' }],
    ['  // click("OK");', { kind: 'comment' }],
    ['click("OK");', { kind: 'click', anchor: 'OK' }],
    ['  click( "a\\"b" )  ', { kind: 'click', anchor: 'a"b' }],
    ['type_text("x\\ny")', { kind: 'type_text', text: 'x\ny' }],
    ['press_combo([ "Ctrl" , "Shift", ], "s");', { kind: 'press_combo', mods: 'Ctrl,Shift', key: 's' }],
    ['press_combo([], "Tab");', { kind: 'press_combo', mods: '', key: 'Tab' }],
    ['press_key("Enter");', { kind: 'press_key', key: 'Enter' }],
    ['scroll(0, -3);', { kind: 'scroll', dy: -3 }],
    ['scroll( 7 ,12 )', { kind: 'scroll', dy: 12 }],
    ['sleep_ms(250);', { kind: 'sleep_ms', ms: 250 }],
    ['scroll(-1, 3);', { kind: 'unrecognised', line: 'scroll(-1, 3);' }],
    ['sleep_ms(-5);', { kind: 'unrecognised', line: 'sleep_ms(-5);' }],
    ['click ("OK");', { kind: 'unrecognised', line: 'click ("OK");' }],
    ['double_click("OK");', { kind: 'unrecognised', line: 'double_click("OK");' }],
    ['click("OK"); // go', { kind: 'unrecognised', line: 'click("OK"); // go' }],
    ['click("OK");;', { kind: 'unrecognised', line: 'click("OK");;' }],
    ['wait_for("OK", 5000);', { kind: 'unrecognised', line: 'wait_for("OK", 5000);' }],
  ])('%j', (line, parsed) => expect(parseRhaiLine(line)).toEqual(parsed));

  it.each([
    ['a\\\\n', 'a\\n'],
    ['\\"q\\"', '"q"'],
    ['tab\\there', 'tab\there'],
    ['\\x41\\u', '\\x41\\u'],
    ['cr\\r', 'cr\r'],
  ])('unquoteRhaiString(%j)', (body, text) => expect(unquoteRhaiString(body)).toBe(text));
});

function chainOf(ws: Blockly.Workspace): Blockly.Block[] {
  const tops = ws.getTopBlocks(true);
  expect(tops).toHaveLength(1);
  const out: Blockly.Block[] = [];
  for (let b: Blockly.Block | null = tops[0]; b; b = b.getNextBlock()) out.push(b);
  return out;
}

describe('appendRhaiAsBlocks', () => {
  it('builds one chain at (20, 20) from the recognised lines', () => {
    const ws = new Blockly.Workspace();
    const counts = appendRhaiAsBlocks(
      ws,
      [
        '// Aufnahme',
        'click("OK");',
        'type_text("Er sagt \\"Hallo\\"");',
        'press_combo(["Ctrl", "Shift"], "s");',
        'scroll(0, -3);',
        'sleep_ms(250);',
        'wait_for("OK", 5000);',
      ].join('\r\n'),
    );
    expect(counts).toEqual({ created: 5, skipped: 1 });
    const blocks = chainOf(ws);
    expect(blocks.map((b) => b.type)).toEqual(['qv_click', 'qv_type_text', 'qv_press_combo', 'qv_scroll', 'qv_sleep']);
    expect(blocks[0].getRelativeToSurfaceXY()).toMatchObject({ x: 20, y: 20 });
    expect(blocks[1].getInputTargetBlock('TEXT')!.getFieldValue('TEXT')).toBe('Er sagt "Hallo"');
    expect(blocks[2].getFieldValue('MODS')).toBe('Ctrl,Shift');
    expect(blocks[3].getInputTargetBlock('DY')!.isShadow()).toBe(true);
    expect(generateRhai(ws)).toBe(
      'click("OK");\ntype_text("Er sagt \\"Hallo\\"");\npress_combo(["Ctrl", "Shift"], "s");\nscroll(0, -3);\nsleep_ms(250);\n',
    );
  });

  it('reports zero blocks for comments and empty lines only', () => {
    const ws = new Blockly.Workspace();
    expect(appendRhaiAsBlocks(ws, '// a\n\n   \n// b')).toEqual({ created: 0, skipped: 0 });
    expect(ws.getAllBlocks(false)).toHaveLength(0);
  });

  it('keeps an anchor name the project does not have instead of clicking another anchor', () => {
    const ws = new Blockly.Workspace();
    expect(appendRhaiAsBlocks(ws, 'click("Unknown");\nclick("Login");')).toEqual({ created: 2, skipped: 0 });
    const [first, second] = chainOf(ws);
    expect(first.getFieldValue('ANCHOR')).toBe('Unknown');
    expect(first.getField('ANCHOR')!.getText()).toBe('⚠ Unknown');
    expect(second.getFieldValue('ANCHOR')).toBe('Login');
  });

  it('skips a press_key line whose key the dropdown does not offer', () => {
    const ws = new Blockly.Workspace();
    expect(appendRhaiAsBlocks(ws, 'press_key("a");\npress_key("F5");')).toEqual({ created: 1, skipped: 1 });
    expect(chainOf(ws)[0].getFieldValue('KEY')).toBe('F5');
  });

  it('generate, import and generate again gives the same text for the six line forms', () => {
    setAnchors(['OK', 'we "quote"\\ and\nbreak']);
    const original = workspaceFrom([
      chain(
        { type: 'qv_click', x: 20, y: 20, fields: { ANCHOR: 'we "quote"\\ and\nbreak' } },
        { type: 'qv_type_text', inputs: { TEXT: txt('tab\there \\n "x"') } },
        { type: 'qv_press_combo', fields: { MODS: 'Ctrl, Alt', KEY: 'Delete' } },
        { type: 'qv_press_key', fields: { KEY: 'ArrowUp' } },
        { type: 'qv_scroll', inputs: { DY: num(-120) } },
        { type: 'qv_sleep', inputs: { MS: num(1500) } },
      ),
    ]);
    const first = generateRhai(original);
    const ws = new Blockly.Workspace();
    expect(appendRhaiAsBlocks(ws, first)).toEqual({ created: 6, skipped: 0 });
    expect(generateRhai(ws)).toBe(first);
  });
});
