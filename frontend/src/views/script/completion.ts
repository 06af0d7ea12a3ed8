// The script editor's own completion: modifiers and keys inside press_combo,
// anchor and key names in first string arguments, then variables and the
// script functions and keywords.
import type { Completion, CompletionContext, CompletionResult } from '@codemirror/autocomplete';
import type { EditorView } from '@codemirror/view';
import { KEY_NAMES } from '../../blocks/options';

const MODIFIERS = ['Ctrl', 'Shift', 'Alt', 'Meta'];

export const ANCHOR_FUNCTIONS = new Set([
  'click', 'double_click', 'right_click', 'middle_click', 'move_to_anchor', 'wait_for', 'try_wait_for',
  'scroll_until', 'scroll_at_anchor', 'drag_to', 'drag_to_xy', 'drag_rel', 'find', 'find_all',
  'wait_for_change', 'screenshot_region', 'read_text',
]);
const KEY_FUNCTIONS = new Set(['press_key', 'key_down', 'key_up']);

// "|" marks where the cursor goes after the entry is applied.
const S1 = '("|");';
const V1 = '("|")';
export const COMPLETION_TABLE: [name: string, snippet: string][] = [
  ['click', S1], ['double_click', S1], ['right_click', S1], ['middle_click', S1], ['move_to_anchor', S1],
  ['wait_for', '("|", 5000);'], ['try_wait_for', '("|", 5000);'],
  ['wait_for_any', '(["|"], 5000);'], ['try_wait_for_any', '(["|"], 5000);'],
  ['scroll_until', '("|", 20, 100);'], ['scroll_at_anchor', '("|", 5);'],
  ['drag_to', '("|", "");'], ['drag_to_xy', '("|", 0, 0);'], ['drag_rel', '("|", 0, 0, 0, 0);'],
  ['find', V1], ['find_all', V1],
  ['type_text', S1], ['press_key', S1], ['press_combo', '(["|"], "");'], ['key_down', S1], ['key_up', S1],
  ['mouse_down', '("Left|");'], ['mouse_up', '("Left|");'],
  ['sleep_ms', '(|);'], ['move_to', '(|, 0);'], ['scroll', '(0, |);'],
  ['clipboard_read', '()'], ['clipboard_write', S1], ['run_shell', V1], ['open_url', '("https://|");'],
  ['screenshot', '();'], ['screenshot_region', '("|", "");'], ['read_text', '("|", "deu")'],
  ['log_info', S1], ['log_warn', S1], ['wait_for_change', '("|", 10000);'], ['notify', '("Korvane", "|");'],
  ['now_str', '("|%Y-%m-%d_%H-%M-%S")'], ['timestamp_ms', '()'], ['env_var', V1], ['screen_size', '()'],
  ['exit_script', S1], ['read_file', V1], ['write_file', '("|", "");'], ['append_file', '("|", "");'],
  ['file_exists', V1], ['list_dir', V1], ['read_csv', V1], ['write_csv', '("|", []);'],
  ['parse_json', V1], ['to_json', '(|)'], ['to_json_pretty', '(|)'], ['random_int', '(|0, 100)'],
  ['let', ' | = ;'], ['const', ' | = ;'],
  ['if', ' | {\n  \n}'], ['else', ' {\n  |\n}'], ['while', ' | {\n  \n}'], ['for', ' | in 0..10 {\n  \n}'],
  ['loop', ' {\n  |\n  break;\n}'], ['fn', ' |() {\n  \n}'], ['return', ' |;'],
  ['break', ';'], ['continue', ';'], ['true', ''], ['false', ''],
];

/** Replaces the typed name with the entry and puts the cursor at the bar. */
function applyEntry(name: string, snippet: string) {
  return (view: EditorView, _c: Completion, from: number, to: number) => {
    const bar = snippet.indexOf('|');
    const text = name + snippet.replace('|', '');
    const cursor = from + name.length + (bar < 0 ? snippet.length : bar);
    view.dispatch({ changes: { from, to, insert: text }, selection: { anchor: cursor }, userEvent: 'input.complete' });
  };
}

const PRESS_COMBO_MODS = /press_combo\(\s*\[(?:\s*"(?:\\.|[^"\\])*"\s*,)*\s*"([A-Za-z0-9_]*)$/;
const PRESS_COMBO_KEY = /press_combo\(\s*\[[^\]]*\]\s*,\s*"([^"]*)$/;
const FIRST_STRING = /([A-Za-z_][A-Za-z0-9_]*)\(\s*"([^"]*)$/;
const IDENTIFIER = /(?:^|[\s;{}()=,+\-*/])([A-Za-z_][A-Za-z0-9_]*)$/;

export interface CompletionInputs {
  anchors: () => string[];
  variables: () => string[];
}

export function scriptCompletionSource(inputs: CompletionInputs) {
  return (context: CompletionContext): CompletionResult | null => {
    const before = context.state.sliceDoc(0, context.pos);
    const result = (partial: string, options: Completion[]): CompletionResult | null =>
      options.length ? { from: context.pos - partial.length, options, filter: false } : null;

    let m = PRESS_COMBO_MODS.exec(before);
    if (m) {
      const p = m[1].toLowerCase();
      const r = result(m[1], MODIFIERS.filter((x) => x.toLowerCase().startsWith(p)).map((label) => ({ label, type: 'keyword' })));
      if (r) return r;
    }
    m = PRESS_COMBO_KEY.exec(before);
    if (m) {
      const p = m[1].toLowerCase();
      const r = result(m[1], KEY_NAMES.filter((k) => k.toLowerCase().includes(p)).map((label) => ({ label, type: 'keyword' })));
      if (r) return r;
    }
    m = FIRST_STRING.exec(before);
    if (m) {
      const p = m[2].toLowerCase();
      let options: Completion[] = [];
      if (ANCHOR_FUNCTIONS.has(m[1])) {
        options = inputs.anchors().filter((a) => a.toLowerCase().includes(p)).map((label) => ({ label, type: 'variable' }));
      } else if (KEY_FUNCTIONS.has(m[1])) {
        options = KEY_NAMES.filter((k) => k.toLowerCase().includes(p)).map((label) => ({ label, type: 'keyword' }));
      }
      const r = result(m[2], options);
      if (r) return r;
    }
    m = IDENTIFIER.exec(before);
    if (m) {
      const typed = m[1];
      const p = typed.toLowerCase();
      const options: Completion[] = [
        ...inputs.variables().filter((v) => v.toLowerCase().startsWith(p)).map((label) => ({ label, type: 'variable' })),
        ...COMPLETION_TABLE.filter(([name]) => name.toLowerCase().startsWith(p)).map(([name, snippet]) => ({
          label: name,
          type: 'function',
          apply: applyEntry(name, snippet),
        })),
      ].slice(0, 12);
      return result(typed, options);
    }
    return null;
  };
}
