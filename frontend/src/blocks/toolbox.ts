// The categorised palette of the block editor. Built afresh for every
// workspace so that category names and shadow texts follow the UI language.
import { COLOURS } from './definitions';
import { blockText } from './text';

interface ShadowSpec {
  shadow: { type: string; fields: Record<string, string | number> };
}
export interface ToolboxBlock {
  kind: 'block';
  type: string;
  inputs?: Record<string, ShadowSpec>;
}
export interface ToolboxCategory {
  kind: 'category';
  name: string;
  colour: string;
  contents?: ToolboxBlock[];
  custom?: string;
}
export interface Toolbox {
  kind: 'categoryToolbox';
  contents: ToolboxCategory[];
}

const num = (n: number): ShadowSpec => ({ shadow: { type: 'math_number', fields: { NUM: n } } });
const txt = (t: string): ShadowSpec => ({ shadow: { type: 'text', fields: { TEXT: t } } });
const b = (type: string, inputs?: Record<string, ShadowSpec>): ToolboxBlock =>
  inputs ? { kind: 'block', type, inputs } : { kind: 'block', type };
const plain = (...types: string[]) => types.map((t) => b(t));

export const OPEN_URL_EXAMPLE = 'https://example.com';

export function buildToolbox(): Toolbox {
  const cat = (key: string, colour: string, contents: ToolboxBlock[]): ToolboxCategory => ({
    kind: 'category',
    name: blockText(`toolbox.${key}`),
    colour,
    contents,
  });
  return {
    kind: 'categoryToolbox',
    contents: [
      cat('actions', COLOURS.actions, [
        ...plain('qv_click', 'qv_double_click', 'qv_right_click', 'qv_middle_click', 'qv_drag_to_anchor', 'qv_drag_rel'),
        b('qv_drag_to_xy', { X: num(0), Y: num(0) }),
        b('qv_type_text', { TEXT: txt(blockText('blk.default.type_text')) }),
        ...plain('qv_type_variable', 'qv_press_key', 'qv_press_combo', 'qv_key_down', 'qv_key_up', 'qv_move_to_anchor'),
        b('qv_move_to', { X: num(0), Y: num(0) }),
        b('qv_scroll', { DY: num(5) }),
        b('qv_scroll_at_anchor', { DX: num(0), DY: num(5) }),
        b('qv_sleep', { MS: num(500) }),
        b('qv_wait_for'),
      ]),
      cat(
        'logic',
        COLOURS.logic,
        plain(
          'qv_if_anchor', 'qv_if_else', 'controls_if', 'qv_repeat', 'qv_repeat_while_anchor', 'controls_whileUntil',
          'controls_for', 'controls_forEach', 'qv_scroll_until_anchor', 'qv_anchor_visible', 'qv_wait_for_change',
          'qv_wait_for_any', 'logic_compare', 'logic_operation', 'logic_boolean', 'logic_negate',
        ),
      ),
      cat('values', COLOURS.values, plain('qv_anchor_name', 'qv_anchor_picker', 'qv_text', 'qv_find_all')),
      { kind: 'category', name: blockText('toolbox.variables'), colour: '#5cffaa', custom: 'VARIABLE' },
      { kind: 'category', name: blockText('toolbox.functions'), colour: '#d24cff', custom: 'PROCEDURE' },
      cat('system', COLOURS.system, [
        b('qv_clipboard_read'),
        b('qv_clipboard_write'),
        b('qv_open_url', { URL: txt(OPEN_URL_EXAMPLE) }),
        b('qv_run_shell', { CMD: txt('echo hello') }),
        b('qv_screenshot_region', { PATH: txt('captures/region.png') }),
        b('qv_read_text'),
        b('qv_log_info', { MSG: txt(blockText('blk.default.log_info')) }),
        b('qv_log_warn', { MSG: txt(blockText('blk.default.log_warn')) }),
        b('qv_screenshot'),
        b('qv_notify', {
          TITLE: txt(blockText('blk.default.notify_title')),
          MSG: txt(blockText('blk.default.notify_msg')),
        }),
        b('qv_now_str'),
        b('qv_timestamp_ms'),
        b('qv_env_var', { NAME: txt(blockText('blk.default.env_var')) }),
        b('qv_screen_width'),
        b('qv_screen_height'),
        b('qv_exit_script', { MSG: txt(blockText('blk.default.exit_msg')) }),
      ]),
      cat(
        'math',
        '#a5cfff',
        plain('math_number', 'math_arithmetic', 'math_single', 'math_modulo', 'math_round', 'math_random_int'),
      ),
      cat(
        'text',
        '#ffcfa5',
        plain(
          'text', 'text_join', 'text_length', 'text_isEmpty', 'text_indexOf', 'text_charAt', 'text_getSubstring',
          'text_changeCase', 'text_trim', 'text_replace',
        ),
      ),
      cat(
        'lists',
        '#aaff5c',
        plain(
          'lists_create_empty', 'lists_create_with', 'lists_length', 'lists_isEmpty', 'lists_indexOf',
          'lists_getIndex', 'lists_setIndex', 'lists_repeat',
        ),
      ),
      cat(
        'data',
        COLOURS.data,
        plain(
          'qv_read_file', 'qv_write_file', 'qv_append_file', 'qv_file_exists', 'qv_list_dir', 'qv_read_csv',
          'qv_write_csv', 'qv_parse_json', 'qv_to_json', 'qv_to_json_pretty',
        ),
      ),
    ],
  };
}
