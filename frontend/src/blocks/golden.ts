// Golden cases of the generator: a block state and the exact text it gives.
// The interpreter test runs the same texts.
import { num, numBlock, txt, txtBlock } from './testing';

export type Case = [name: string, block: Record<string, unknown>, code: string];

export const GOLDEN_ANCHORS = ['OK', 'Login', 'Cancel', 'a"b\\c\nd'];

/** Single own blocks, generated alone. */
export const OWN_CASES: Case[] = [
  ['press_combo trims and drops empty modifiers', { type: 'qv_press_combo', fields: { MODS: ' Ctrl , , Shift', KEY: 's' } }, 'press_combo(["Ctrl", "Shift"], "s");\n'],
  ['press_combo without modifiers', { type: 'qv_press_combo', fields: { MODS: '', KEY: 'x' } }, 'press_combo([], "x");\n'],
  ['scroll_at_anchor with a zero shadow', { type: 'qv_scroll_at_anchor', fields: { ANCHOR: 'OK' }, inputs: { DX: num(0), DY: num(5) } }, 'scroll_at_anchor("OK", 5);\n'],
  ['scroll_at_anchor with a zero number block', { type: 'qv_scroll_at_anchor', fields: { ANCHOR: 'OK' }, inputs: { DX: numBlock(0), DY: num(-3) } }, 'scroll_at_anchor("OK", -3);\n'],
  ['scroll_at_anchor with empty inputs', { type: 'qv_scroll_at_anchor', fields: { ANCHOR: 'OK' } }, 'scroll_at_anchor("OK", 0);\n'],
  ['scroll_at_anchor with dx 2', { type: 'qv_scroll_at_anchor', fields: { ANCHOR: 'OK' }, inputs: { DX: num(2), DY: num(5) } }, 'scroll_at_anchor("OK", 2, 5);\n'],
  [
    'scroll_at_anchor with arithmetic that is zero',
    { type: 'qv_scroll_at_anchor', fields: { ANCHOR: 'OK' }, inputs: { DX: { block: { type: 'math_arithmetic', fields: { OP: 'MINUS' }, inputs: { A: num(1), B: num(1) } } }, DY: num(5) } },
    'scroll_at_anchor("OK", (1 - 1), 5);\n',
  ],
  ['read_csv with a semicolon', { type: 'qv_read_csv', fields: { DELIM: ';' }, inputs: { PATH: txt('a.csv') } }, 'read_csv("a.csv", ";")'],
  ['read_csv with a comma', { type: 'qv_read_csv', fields: { DELIM: ',' }, inputs: { PATH: txt('a.csv') } }, 'read_csv("a.csv")'],
  ['read_csv with an empty delimiter', { type: 'qv_read_csv', fields: { DELIM: '' } }, 'read_csv("")'],
  ['write_csv with a tab', { type: 'qv_write_csv', fields: { DELIM: '\t' }, inputs: { PATH: txt('o.csv') } }, 'write_csv("o.csv", [], "\\t");\n'],
  ['now_str trims the format', { type: 'qv_now_str', fields: { FORMAT: '  %H:%M  ' } }, 'now_str("%H:%M")'],
  ['now_str with blanks only', { type: 'qv_now_str', fields: { FORMAT: '   ' } }, 'now_str()'],
  ['exit_script without a message', { type: 'qv_exit_script' }, 'exit_script();\n'],
  ['exit_script with a message', { type: 'qv_exit_script', inputs: { MSG: txt('bye') } }, 'exit_script("bye");\n'],
  ['notify defaults', { type: 'qv_notify' }, 'notify("Korvane", "");\n'],
  ['read_text in German', { type: 'qv_read_text', fields: { ANCHOR: 'OK', LANG: 'deu' } }, 'read_text("OK")'],
  ['read_text in English', { type: 'qv_read_text', fields: { ANCHOR: 'OK', LANG: 'eng' } }, 'read_text("OK", "eng")'],
  ['wait_for_any erroring', { type: 'qv_wait_for_any', fields: { MODE: 'ERROR', TIMEOUT: 3000 } }, 'wait_for_any([], 3000)'],
  ['wait_for_any empty on timeout', { type: 'qv_wait_for_any', fields: { MODE: 'EMPTY' } }, 'try_wait_for_any([], 5000)'],
  ['drag_rel', { type: 'qv_drag_rel', fields: { FROM: 'OK', DX: 10, DY: -20 } }, 'drag_rel("OK", 10, -20, 0, 0);\n'],
  ['drag_to', { type: 'qv_drag_to_anchor', fields: { FROM: 'OK', TO: 'Login' } }, 'drag_to("OK", "Login");\n'],
  ['drag_to_xy', { type: 'qv_drag_to_xy', fields: { FROM: 'OK' }, inputs: { X: num(3) } }, 'drag_to_xy("OK", 3, 0);\n'],
  ['scroll_until', { type: 'qv_scroll_until_anchor', fields: { ANCHOR: 'OK', MAX_ITER: 7, DY_PER_STEP: -100 } }, 'scroll_until("OK", 7, -100);\n'],
  ['wait_for', { type: 'qv_wait_for', fields: { ANCHOR: 'OK' } }, 'wait_for("OK", 5000);\n'],
  ['move_to', { type: 'qv_move_to', inputs: { X: num(1), Y: num(2) } }, 'move_to(1, 2);\n'],
  ['scroll', { type: 'qv_scroll', inputs: { DY: num(-3) } }, 'scroll(0, -3);\n'],
  ['sleep default', { type: 'qv_sleep' }, 'sleep_ms(500);\n'],
  ['screen size', { type: 'qv_to_json', inputs: { VALUE: { block: { type: 'qv_screen_height' } } } }, 'to_json(screen_size().h)'],
  ['screenshot_region', { type: 'qv_screenshot_region', fields: { ANCHOR: 'OK' }, inputs: { PATH: txt('c/r.png') } }, 'screenshot_region("OK", "c/r.png");\n'],
  ['to_json default', { type: 'qv_to_json' }, 'to_json(())'],
  ['if_else', { type: 'qv_if_else', fields: { ANCHOR: 'OK' }, inputs: { ELSE: { block: { type: 'qv_screenshot' } } } }, 'if try_wait_for("OK", 2000) {\n} else {\n  screenshot();\n}\n'],
  ['exit_script end', { type: 'qv_key_down', fields: { KEY: 'Tab' } }, 'key_down("Tab");\n'],
];

/** Value blocks, generated inside to_json(...); the text is the value's. */
export const VALUE_CASES: Case[] = [
  ['arithmetic power', { type: 'math_arithmetic', fields: { OP: 'POWER' }, inputs: { A: num(2) } }, '(2 ** 0)'],
  ['square root', { type: 'math_single', fields: { OP: 'ROOT' }, inputs: { NUM: num(9) } }, '(9).sqrt()'],
  ['negate', { type: 'math_single', fields: { OP: 'NEG' }, inputs: { NUM: num(9) } }, '-(9)'],
  ['ten to the power', { type: 'math_single', fields: { OP: 'POW10' }, inputs: { NUM: num(2) } }, '(10.0).pow(2)'],
  ['log10', { type: 'math_single', fields: { OP: 'LOG10' } }, '(0).log()'],
  ['remainder', { type: 'math_modulo' }, '(0 % 1)'],
  ['round up', { type: 'math_round', fields: { OP: 'ROUNDUP' }, inputs: { NUM: num(1.5) } }, '(1.5).ceiling()'],
  ['random', { type: 'math_random_int' }, 'random_int(0, 100)'],
  ['join without items', { type: 'text_join', extraState: { itemCount: 0 } }, '""'],
  ['join numbers as text', { type: 'text_join', extraState: { itemCount: 2 }, inputs: { ADD0: numBlock(1), ADD1: numBlock(2) } }, '("" + 1 + 2)'],
  ['join with an empty item', { type: 'text_join', extraState: { itemCount: 2 }, inputs: { ADD0: txtBlock('a') } }, '("" + "a" + "")'],
  ['text length', { type: 'text_length', inputs: { VALUE: txt('abc') } }, '"abc".len()'],
  ['text is empty', { type: 'text_isEmpty' }, '("".len() == 0)'],
  ['find first', { type: 'text_indexOf', fields: { END: 'FIRST' }, inputs: { VALUE: txt('abc'), FIND: txt('b') } }, '"abc".index_of("b")'],
  [
    'find last',
    { type: 'text_indexOf', fields: { END: 'LAST' }, inputs: { VALUE: txt('abab'), FIND: txt('b') } },
    '{ let __t = "abab"; let __n = "b"; let __last = -1; let __p = __t.index_of(__n); while __p >= 0 { __last = __p; __p = __t.index_of(__n, __p + 1); } __last }',
  ],
  ['letter from start', { type: 'text_charAt', fields: { WHERE: 'FROM_START' }, inputs: { VALUE: txt('abc'), AT: num(2) } }, '"abc".sub_string((2) - 1, 1)'],
  ['letter from end', { type: 'text_charAt', fields: { WHERE: 'FROM_END' }, inputs: { VALUE: txt('abc'), AT: num(1) } }, '"abc".sub_string("abc".len() - (1), 1)'],
  ['last letter', { type: 'text_charAt', extraState: '<mutation at="false"></mutation>', fields: { WHERE: 'LAST' }, inputs: { VALUE: txt('abc') } }, '"abc".sub_string("abc".len() - 1, 1)'],
  [
    'substring from start to end #',
    { type: 'text_getSubstring', fields: { WHERE1: 'FROM_START', WHERE2: 'FROM_END' }, inputs: { STRING: txt('abcd'), AT1: num(2), AT2: num(1) } },
    '"abcd".sub_string((2) - 1, ("abcd".len() - (1)) - ((2) - 1) + 1)',
  ],
  ['upper case', { type: 'text_changeCase', fields: { CASE: 'UPPERCASE' }, inputs: { TEXT: txt('a') } }, '"a".to_upper()'],
  [
    'title case',
    { type: 'text_changeCase', fields: { CASE: 'TITLECASE' }, inputs: { TEXT: txt('ab cd') } },
    '{ let __out = ""; for __w in ("ab cd").split(" ") { if __w.len() > 0 { __out += __w.sub_string(0, 1).to_upper() + __w.sub_string(1).to_lower(); } __out += " "; } __out.sub_string(0, __out.len() - 1) }',
  ],
  ['trim left', { type: 'text_trim', fields: { MODE: 'LEFT' }, inputs: { TEXT: txt(' a ') } }, '" a ".trim_start()'],
  ['replace', { type: 'text_replace', inputs: { TEXT: txt('aXb'), FROM: txt('X'), TO: txt('-') } }, '"aXb".replace("X", "-")'],
  ['list with items', { type: 'lists_create_with', extraState: { itemCount: 3 }, inputs: { ADD0: numBlock(1), ADD2: txtBlock('z') } }, '[1, (), "z"]'],
  ['list length', { type: 'lists_length' }, '[].len()'],
  ['list index of', { type: 'lists_indexOf', fields: { END: 'LAST' } }, '[].index_of(())'],
  ['get item from end', { type: 'lists_getIndex', fields: { MODE: 'GET', WHERE: 'FROM_END' }, inputs: { AT: num(2) } }, '[][[].len() - (2)]'],
  [
    'get and remove random',
    { type: 'lists_getIndex', extraState: { isStatement: false }, fields: { MODE: 'GET_REMOVE', WHERE: 'RANDOM' } },
    '[].remove(random_int(0, [].len() - 1))',
  ],
  ['repeated item', { type: 'lists_repeat', inputs: { ITEM: txt('x'), NUM: num(3) } }, '{ let __arr = []; for _i in 0..(3) { __arr.push("x"); } __arr }'],
  ['compare', { type: 'logic_compare', fields: { OP: 'LTE' } }, '(0 <= 0)'],
  ['or', { type: 'logic_operation', fields: { OP: 'OR' } }, '(false || false)'],
  ['not', { type: 'logic_negate', inputs: { BOOL: { block: { type: 'logic_boolean', fields: { BOOL: 'TRUE' } } } } }, '!(true)'],
];

/** Stock statement blocks, generated alone. */
export const STMT_CASES: Case[] = [
  [
    'if / else if / else',
    {
      type: 'controls_if',
      extraState: { elseIfCount: 1, hasElse: true },
      inputs: { IF0: { block: { type: 'logic_boolean', fields: { BOOL: 'TRUE' } } }, DO1: { block: { type: 'qv_screenshot' } } },
    },
    'if true {\n} else if false {\n  screenshot();\n} else {\n}\n',
  ],
  ['until loop', { type: 'controls_whileUntil', fields: { MODE: 'UNTIL' } }, 'while !(false) {\n}\n'],
  ['remove item', { type: 'lists_getIndex', extraState: { isStatement: true }, fields: { MODE: 'REMOVE', WHERE: 'FIRST' } }, '[].remove(0);\n'],
  ['set item', { type: 'lists_setIndex', fields: { MODE: 'SET', WHERE: 'LAST' }, inputs: { TO: num(1) } }, '[][[].len() - 1] = 1;\n'],
  ['insert item', { type: 'lists_setIndex', fields: { MODE: 'INSERT', WHERE: 'FROM_START' } }, '[].insert((1) - 1, ());\n'],
];
