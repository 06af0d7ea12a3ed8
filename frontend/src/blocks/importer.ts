// Turns the simple line forms of recorded and hand-written scripts back into
// one chain of blocks; every other line is skipped and counted.
import * as Blockly from 'blockly/core';
import { withUnknownAnchorsKept } from './anchor-field';
import { KEY_NAMES } from './options';
import { unquoteRhaiString } from './strings';

export type ParsedLine =
  | { kind: 'nothing' }
  | { kind: 'comment' }
  | { kind: 'click'; anchor: string }
  | { kind: 'type_text'; text: string }
  | { kind: 'press_combo'; mods: string; key: string }
  | { kind: 'press_key'; key: string }
  | { kind: 'scroll'; dy: number }
  | { kind: 'sleep_ms'; ms: number }
  | { kind: 'unrecognised'; line: string };

const LIT = String.raw`"((?:\\.|[^"\\])*)"`;
const END = String.raw`\s*\)\s*;?\s*$`;
const oneString = (fn: string) => new RegExp(`^${fn}\\(\\s*${LIT}${END}`);

const CLICK = oneString('click');
const TYPE_TEXT = oneString('type_text');
const PRESS_KEY = oneString('press_key');
const PRESS_COMBO = new RegExp(String.raw`^press_combo\(\s*\[([^\]]*)\]\s*,\s*` + LIT + END);
const SCROLL = new RegExp(String.raw`^scroll\(\s*(\d+)\s*,\s*(-?\d+)` + END);
const SLEEP = new RegExp(String.raw`^sleep_ms\(\s*(\d+)` + END);

function stripOneQuote(part: string): string {
  let p = part;
  if (p.startsWith('"')) p = p.slice(1);
  if (p.endsWith('"')) p = p.slice(0, -1);
  return p;
}

export function parseRhaiLine(raw: string): ParsedLine {
  const line = raw.trim();
  if (line === '') return { kind: 'nothing' };
  if (line.startsWith('//')) return { kind: 'comment' };
  let m: RegExpExecArray | null;
  if ((m = CLICK.exec(line))) return { kind: 'click', anchor: unquoteRhaiString(m[1]) };
  if ((m = TYPE_TEXT.exec(line))) return { kind: 'type_text', text: unquoteRhaiString(m[1]) };
  if ((m = PRESS_COMBO.exec(line))) {
    const mods = m[1]
      .split(',')
      .map((p) => stripOneQuote(p.trim()))
      .filter((p) => p !== '')
      .join(',');
    return { kind: 'press_combo', mods, key: unquoteRhaiString(m[2]) };
  }
  if ((m = PRESS_KEY.exec(line))) return { kind: 'press_key', key: unquoteRhaiString(m[1]) };
  if ((m = SCROLL.exec(line))) return { kind: 'scroll', dy: parseInt(m[2], 10) };
  if ((m = SLEEP.exec(line))) return { kind: 'sleep_ms', ms: parseInt(m[1], 10) };
  return { kind: 'unrecognised', line };
}

type BlockState = Blockly.serialization.blocks.State;

function blockStateFor(p: ParsedLine): BlockState | null {
  switch (p.kind) {
    case 'click':
      return { type: 'qv_click', fields: { ANCHOR: p.anchor } };
    case 'type_text':
      return { type: 'qv_type_text', inputs: { TEXT: { shadow: { type: 'text', fields: { TEXT: p.text } } } } };
    case 'press_combo':
      return { type: 'qv_press_combo', fields: { MODS: p.mods, KEY: p.key } };
    case 'press_key':
      // The key dropdown would turn an unknown key into its first option
      // (Enter), so such a line is not imported.
      return KEY_NAMES.includes(p.key) ? { type: 'qv_press_key', fields: { KEY: p.key } } : null;
    case 'scroll':
      return { type: 'qv_scroll', inputs: { DY: { shadow: { type: 'math_number', fields: { NUM: p.dy } } } } };
    case 'sleep_ms':
      return { type: 'qv_sleep', inputs: { MS: { shadow: { type: 'math_number', fields: { NUM: p.ms } } } } };
    default:
      return null;
  }
}

export interface ImportCounts {
  created: number;
  skipped: number;
}

/**
 * Appends the recognised lines of `text` to `ws` as one chain starting at
 * (20, 20). An anchor name the project does not know is kept on the block
 * (shown as missing) rather than replaced by another anchor.
 */
export function appendRhaiAsBlocks(ws: Blockly.Workspace, text: string): ImportCounts {
  const counts: ImportCounts = { created: 0, skipped: 0 };
  let last: Blockly.Block | null = null;
  const group = Blockly.Events.getGroup();
  if (!group) Blockly.Events.setGroup(true);
  try {
    for (const line of text.split(/\r?\n/)) {
      const parsed = parseRhaiLine(line);
      if (parsed.kind === 'nothing' || parsed.kind === 'comment') continue;
      const state = blockStateFor(parsed);
      if (!state) {
        counts.skipped++;
        console.warn('Import: Zeile übersprungen:', line);
        continue;
      }
      if (!last) {
        state.x = 20;
        state.y = 20;
      }
      const block = withUnknownAnchorsKept(() => Blockly.serialization.blocks.append(state, ws));
      if (last && last.nextConnection && block.previousConnection) {
        last.nextConnection.connect(block.previousConnection);
      }
      last = block;
      counts.created++;
    }
  } finally {
    if (!group) Blockly.Events.setGroup(false);
  }
  return counts;
}
