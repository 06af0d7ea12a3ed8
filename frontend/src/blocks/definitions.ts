// The program's own blocks. Type, field and input names are the stored
// workspace format: never rename them.
import * as Blockly from 'blockly/core';
import { FieldAnchorDropdown } from './anchor-field';
import { keyOptions } from './options';
import { blockText } from './text';

export const COLOURS = {
  actions: '#7c5cff',
  logic: '#5cc8ff',
  values: '#5cffaa',
  system: '#ffa55c',
  data: '#5cccaa',
} as const;

type Item =
  | { label: string }
  | { anchor: string }
  | { key: string }
  | { number: string; def: number; min: number; max: number }
  | { text: string; def: string }
  | { variable: string; def: string }
  | { choice: string; options: [string, string][] };

type Row =
  | { row: 'plain'; items: Item[] }
  | { row: 'value'; name: string; check: string | null; items: Item[] }
  | { row: 'stmt'; name: string; items: Item[] };

type Shape = 'S' | 'S-end' | { output: string | null };

interface BlockDef {
  type: string;
  colour: string;
  shape: Shape;
  inline?: boolean;
  rows: Row[];
}

const plain = (...items: Item[]): Row => ({ row: 'plain', items });
const value = (name: string, check: string | null, ...items: Item[]): Row => ({ row: 'value', name, check, items });
const stmt = (name: string, ...items: Item[]): Row => ({ row: 'stmt', name, items });
const L = (part: string): Item => ({ label: part });
const A = (name: string): Item => ({ anchor: name });
const K = (name: string): Item => ({ key: name });
const N = (name: string, def: number, min: number, max: number): Item => ({ number: name, def, min, max });
const T = (name: string, def: string): Item => ({ text: name, def });
const V = (name: string): Item => ({ variable: name, def: 'item' });
const C = (name: string, options: [string, string][]): Item => ({ choice: name, options });
const out = (t: string | null): Shape => ({ output: t });

const a = COLOURS.actions;
const l = COLOURS.logic;
const v = COLOURS.values;
const s = COLOURS.system;
const d = COLOURS.data;

export const BLOCK_DEFS: BlockDef[] = [
  // actions
  { type: 'qv_click', colour: a, shape: 'S', rows: [plain(L('label'), A('ANCHOR'))] },
  { type: 'qv_double_click', colour: a, shape: 'S', rows: [plain(L('label'), A('ANCHOR'))] },
  { type: 'qv_right_click', colour: a, shape: 'S', rows: [plain(L('label'), A('ANCHOR'))] },
  { type: 'qv_middle_click', colour: a, shape: 'S', rows: [plain(L('label'), A('ANCHOR'))] },
  { type: 'qv_move_to_anchor', colour: a, shape: 'S', rows: [plain(L('label'), A('ANCHOR'))] },
  { type: 'qv_type_text', colour: a, shape: 'S', rows: [value('TEXT', 'String', L('label'))] },
  {
    type: 'qv_press_combo', colour: a, shape: 'S',
    rows: [plain(L('label'), T('MODS', 'Ctrl'), L('sep'), T('KEY', 's'))],
  },
  { type: 'qv_sleep', colour: a, shape: 'S', inline: true, rows: [value('MS', 'Number', L('label')), plain(L('unit'))] },
  {
    type: 'qv_wait_for', colour: a, shape: 'S',
    rows: [plain(L('label'), A('ANCHOR'), L('until'), N('TIMEOUT', 5000, 0, 600000), L('unit'))],
  },
  {
    type: 'qv_move_to', colour: a, shape: 'S', inline: true,
    rows: [value('X', 'Number', L('label')), value('Y', 'Number', L('y'))],
  },
  { type: 'qv_scroll', colour: a, shape: 'S', inline: true, rows: [value('DY', 'Number', L('label')), plain(L('unit'))] },
  {
    type: 'qv_scroll_at_anchor', colour: a, shape: 'S', inline: true,
    rows: [plain(L('label'), A('ANCHOR')), value('DX', 'Number', L('dx')), value('DY', 'Number', L('dy'))],
  },
  {
    type: 'qv_scroll_until_anchor', colour: a, shape: 'S',
    rows: [
      plain(
        L('label'), A('ANCHOR'), L('visible'), N('MAX_ITER', 20, 1, 10000), L('tries'),
        N('DY_PER_STEP', 100, -10000, 10000), L('per_step'),
      ),
    ],
  },
  { type: 'qv_drag_to_anchor', colour: a, shape: 'S', rows: [plain(L('label'), A('FROM'), L('to'), A('TO'))] },
  {
    type: 'qv_drag_rel', colour: a, shape: 'S',
    rows: [plain(L('label'), A('FROM'), L('dx'), N('DX', 0, -10000, 10000), L('dy'), N('DY', 0, -10000, 10000))],
  },
  {
    type: 'qv_drag_to_xy', colour: a, shape: 'S', inline: true,
    rows: [plain(L('label'), A('FROM')), value('X', 'Number', L('x')), value('Y', 'Number', L('y'))],
  },
  { type: 'qv_press_key', colour: a, shape: 'S', rows: [plain(L('label'), K('KEY'))] },
  { type: 'qv_key_down', colour: a, shape: 'S', rows: [plain(L('label'), K('KEY'))] },
  { type: 'qv_key_up', colour: a, shape: 'S', rows: [plain(L('label'), K('KEY'))] },
  { type: 'qv_type_variable', colour: a, shape: 'S', rows: [plain(L('label'), V('VAR'))] },
  // logic
  {
    type: 'qv_if_anchor', colour: l, shape: 'S',
    rows: [
      plain(L('label'), A('ANCHOR'), L('visible_within'), N('TIMEOUT', 2000, 0, 600000), L('unit')),
      stmt('DO', L('then')),
    ],
  },
  {
    type: 'qv_repeat', colour: l, shape: 'S',
    rows: [plain(L('label'), N('COUNT', 3, 1, 10000), L('unit')), stmt('DO', L('do'))],
  },
  {
    type: 'qv_if_else', colour: l, shape: 'S',
    rows: [
      plain(L('label'), A('ANCHOR'), L('visible_within'), N('TIMEOUT', 2000, 0, 600000), L('unit')),
      stmt('DO', L('then')),
      stmt('ELSE', L('else')),
    ],
  },
  {
    type: 'qv_repeat_while_anchor', colour: l, shape: 'S',
    rows: [
      plain(L('label'), A('ANCHOR'), L('visible'), N('MAX_ITER', 50, 1, 100000), L('unit')),
      stmt('DO', L('do')),
    ],
  },
  {
    type: 'qv_wait_for_any', colour: l, shape: out('String'), inline: true,
    rows: [
      value('NAMES', 'Array', L('label')),
      plain(
        L('until'), N('TIMEOUT', 5000, 0, 600000), L('unit'),
        C('MODE', [['mode_error', 'ERROR'], ['mode_empty', 'EMPTY']]),
      ),
    ],
  },
  {
    type: 'qv_wait_for_change', colour: l, shape: out('Boolean'),
    rows: [plain(L('label'), A('ANCHOR'), L('until'), N('TIMEOUT', 10000, 0, 600000), L('unit'))],
  },
  // values
  { type: 'qv_anchor_name', colour: v, shape: out('String'), rows: [plain(L('label'), A('ANCHOR'))] },
  { type: 'qv_text', colour: v, shape: out('String'), rows: [plain(L('label'), T('VALUE', ''))] },
  { type: 'qv_anchor_picker', colour: v, shape: out('String'), rows: [plain(A('ANCHOR'))] },
  {
    type: 'qv_anchor_visible', colour: v, shape: out('Boolean'),
    rows: [plain(A('ANCHOR'), L('visible_in'), N('TIMEOUT', 2000, 0, 600000), L('unit'))],
  },
  { type: 'qv_find_all', colour: v, shape: out('Array'), rows: [plain(L('label'), A('ANCHOR'))] },
  // system
  { type: 'qv_clipboard_read', colour: s, shape: out('String'), rows: [plain(L('label'))] },
  { type: 'qv_clipboard_write', colour: s, shape: 'S', rows: [value('TEXT', 'String', L('label'))] },
  { type: 'qv_run_shell', colour: s, shape: out('String'), rows: [value('CMD', 'String', L('label'))] },
  { type: 'qv_open_url', colour: s, shape: 'S', rows: [value('URL', 'String', L('label'))] },
  {
    type: 'qv_screenshot_region', colour: s, shape: 'S', inline: true,
    rows: [plain(L('label'), A('ANCHOR')), value('PATH', 'String', L('to_file'))],
  },
  {
    type: 'qv_read_text', colour: s, shape: out('String'),
    rows: [plain(L('label'), A('ANCHOR'), L('lang'), C('LANG', [['lang.deu', 'deu'], ['lang.eng', 'eng']]))],
  },
  { type: 'qv_log_info', colour: s, shape: 'S', rows: [value('MSG', 'String', L('label'))] },
  { type: 'qv_log_warn', colour: s, shape: 'S', rows: [value('MSG', 'String', L('label'))] },
  { type: 'qv_screenshot', colour: s, shape: 'S', rows: [plain(L('label'))] },
  {
    type: 'qv_notify', colour: s, shape: 'S', inline: true,
    rows: [value('TITLE', 'String', L('label')), value('MSG', 'String', L('msg'))],
  },
  { type: 'qv_exit_script', colour: s, shape: 'S-end', rows: [value('MSG', 'String', L('label'))] },
  { type: 'qv_now_str', colour: s, shape: out('String'), rows: [plain(L('label'), T('FORMAT', '%Y-%m-%d_%H-%M-%S'))] },
  { type: 'qv_timestamp_ms', colour: s, shape: out('Number'), rows: [plain(L('label'))] },
  { type: 'qv_env_var', colour: s, shape: out('String'), rows: [value('NAME', 'String', L('label'))] },
  { type: 'qv_screen_width', colour: s, shape: out('Number'), rows: [plain(L('label'))] },
  { type: 'qv_screen_height', colour: s, shape: out('Number'), rows: [plain(L('label'))] },
  // data
  { type: 'qv_read_file', colour: d, shape: out('String'), rows: [value('PATH', 'String', L('label'))] },
  {
    type: 'qv_write_file', colour: d, shape: 'S', inline: true,
    rows: [value('PATH', 'String', L('label')), value('CONTENT', 'String', L('content'))],
  },
  {
    type: 'qv_append_file', colour: d, shape: 'S', inline: true,
    rows: [value('PATH', 'String', L('label')), value('CONTENT', 'String', L('content'))],
  },
  { type: 'qv_file_exists', colour: d, shape: out('Boolean'), rows: [value('PATH', 'String', L('label'))] },
  { type: 'qv_list_dir', colour: d, shape: out('Array'), rows: [value('PATH', 'String', L('label'))] },
  {
    type: 'qv_read_csv', colour: d, shape: out('Array'), inline: true,
    rows: [value('PATH', 'String', L('label')), plain(L('delim'), T('DELIM', ','))],
  },
  {
    type: 'qv_write_csv', colour: d, shape: 'S', inline: true,
    rows: [
      value('PATH', 'String', L('label')),
      value('ROWS', 'Array', L('rows')),
      plain(L('delim'), T('DELIM', ',')),
    ],
  },
  { type: 'qv_parse_json', colour: d, shape: out(null), rows: [value('TEXT', 'String', L('label'))] },
  { type: 'qv_to_json', colour: d, shape: out('String'), rows: [value('VALUE', null, L('label'))] },
  { type: 'qv_to_json_pretty', colour: d, shape: out('String'), rows: [value('VALUE', null, L('label'))] },
];

function textKey(type: string, part: string): string {
  return `blk.${type.replace(/^qv_/, '')}.${part}`;
}

function appendItem(input: Blockly.Input, type: string, item: Item): void {
  if ('label' in item) input.appendField(blockText(textKey(type, item.label)));
  else if ('anchor' in item) input.appendField(new FieldAnchorDropdown() as unknown as Blockly.Field, item.anchor);
  else if ('key' in item) input.appendField(new Blockly.FieldDropdown(keyOptions()), item.key);
  else if ('number' in item) input.appendField(new Blockly.FieldNumber(item.def, item.min, item.max, 1), item.number);
  else if ('text' in item) input.appendField(new Blockly.FieldTextInput(item.def), item.text);
  else if ('variable' in item) input.appendField(new Blockly.FieldVariable(item.def), item.variable);
  else {
    const opts: [string, string][] = item.options.map(([part, val]) => [blockText(textKey(type, part)), val]);
    input.appendField(new Blockly.FieldDropdown(opts), item.choice);
  }
}

function defineBlock(def: BlockDef): void {
  Blockly.Blocks[def.type] = {
    init(this: Blockly.Block) {
      for (const row of def.rows) {
        let input: Blockly.Input;
        if (row.row === 'plain') input = this.appendDummyInput();
        else if (row.row === 'value') input = this.appendValueInput(row.name).setCheck(row.check);
        else input = this.appendStatementInput(row.name);
        for (const item of row.items) appendItem(input, def.type, item);
      }
      if (def.shape === 'S') {
        this.setPreviousStatement(true);
        this.setNextStatement(true);
      } else if (def.shape === 'S-end') {
        this.setPreviousStatement(true);
        this.setNextStatement(false);
      } else {
        this.setOutput(true, def.shape.output);
      }
      if (def.inline) this.setInputsInline(true);
      this.setColour(def.colour);
      this.setTooltip(blockText(textKey(def.type, 'tip')));
    },
  };
}

let registered = false;

/** Adds all own block types to the library's registry (once). */
export function registerBlocks(): void {
  if (registered) return;
  registered = true;
  for (const def of BLOCK_DEFS) defineBlock(def);
}
