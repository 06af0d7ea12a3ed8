import { beforeEach, describe, expect, it } from 'vitest';
import * as Blockly from 'blockly/core';
import { chain, generate, num, numBlock, setAnchors, txt, txtBlock, varGet, workspaceFrom } from './testing';
import { generateRhai } from './generator';
import { quoteRhaiString, sanitizeFunctionName, sanitizeVariableName } from './strings';

beforeEach(() => setAnchors(['OK', 'Login', 'Cancel', 'a"b\\c\nd']));

describe('quoting and names', () => {
  it.each([
    ['plain', '"plain"'],
    ['a"b', '"a\\"b"'],
    ['back\\slash', '"back\\\\slash"'],
    ['l1\nl2\r\tx', '"l1\\nl2\\r\\tx"'],
    ['\\"', '"\\\\\\""'],
    ['ä\u0001€', '"ä\u0001€"'],
  ])('quoteRhaiString(%j)', (input, out) => expect(quoteRhaiString(input)).toBe(out));

  it.each([
    ['a b', 'a_b'],
    ['1st', 'v1st'],
    ['über', '_ber'],
    ['x😀', 'x__'],
    ['ok_1', 'ok_1'],
  ])('sanitizeVariableName(%j)', (input, out) => expect(sanitizeVariableName(input)).toBe(out));

  it('prefixes function names starting with a digit with fn_', () => {
    expect(sanitizeFunctionName('2go')).toBe('fn_2go');
    expect(sanitizeFunctionName('do it')).toBe('do_it');
  });
});

describe('whole workspace', () => {
  it('generates nothing for an empty workspace or one holding only variables', () => {
    expect(generate([])).toBe('');
    expect(generate([], [{ name: 'x', id: 'vx' }])).toBe('');
  });

  it('declares variables before a click and a counted loop', () => {
    const code = generate(
      [
        chain(
          { type: 'qv_click', x: 10, y: 10, fields: { ANCHOR: 'OK' } },
          {
            type: 'qv_repeat',
            fields: { COUNT: 2 },
            inputs: { DO: { block: { type: 'qv_sleep', inputs: { MS: num(500) } } } },
          },
        ),
      ],
      [{ name: 'x', id: 'vx' }],
    );
    expect(code).toBe('let x = ();\n\nclick("OK");\nfor _i in 0..2 {\n  sleep_ms(500);\n}\n');
  });

  it('separates stacks by one empty line and a function definition by two', () => {
    const code = generate([
      { type: 'qv_click', x: 0, y: 0, fields: { ANCHOR: 'OK' } },
      { type: 'procedures_defnoreturn', x: 0, y: 100, fields: { NAME: 'go' } },
      { type: 'qv_screenshot', x: 0, y: 200 },
    ]);
    expect(code).toBe('click("OK");\n\nfn go() {\n}\n\n\nscreenshot();\n');
  });

  it('orders top blocks by y plus sin 3° times x', () => {
    // y=100 at x=0 versus y=90 at x=400: 90 + 0.0523*400 = 110.9 comes later.
    const code = generate([
      { type: 'qv_click', x: 400, y: 90, fields: { ANCHOR: 'Login' } },
      { type: 'qv_click', x: 0, y: 100, fields: { ANCHOR: 'OK' } },
    ]);
    expect(code).toBe('click("OK");\n\nclick("Login");\n');
  });

  it('escapes anchor names and writes the placeholder as an empty literal', () => {
    expect(generate([{ type: 'qv_click', fields: { ANCHOR: 'a"b\\c\nd' } }])).toBe('click("a\\"b\\\\c\\nd");\n');
    setAnchors([]);
    expect(generate([{ type: 'qv_click' }])).toBe('click("");\n');
  });

  it('writes comment lines before the block and skips disabled blocks of a chain', () => {
    const code = generate([
      chain(
        { type: 'qv_click', fields: { ANCHOR: 'OK' }, icons: { comment: { text: 'first\r\nsecond', pinned: false } } },
        { type: 'qv_click', fields: { ANCHOR: 'Login' }, enabled: false },
        { type: 'qv_click', fields: { ANCHOR: 'Cancel' } },
      ),
    ]);
    expect(code).toBe('// first\n// second\nclick("OK");\nclick("Cancel");\n');
  });

  it('keeps a loose value block as a bare expression', () => {
    expect(generate([{ type: 'qv_clipboard_read' }])).toBe('clipboard_read()');
  });

  it('fails on a block without a template', () => {
    const ws = workspaceFrom([{ type: 'procedures_ifreturn' }]);
    expect(() => generateRhai(ws)).toThrow(/Rhai generator does not know how to generate code for block type "procedures_ifreturn"/);
  });
});

describe('own block templates', () => {
  const one = (block: Record<string, unknown>) => generate([block]);

  it.each<[string, Record<string, unknown>, string]>([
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
  ])('%s', (_name, block, out) => expect(one(block)).toBe(out));

  it('repeat_while_anchor counts with its own variable', () => {
    expect(
      one({ type: 'qv_repeat_while_anchor', fields: { ANCHOR: 'OK', MAX_ITER: 4 }, inputs: { DO: { block: { type: 'qv_click', fields: { ANCHOR: 'OK' } } } } }),
    ).toBe('let __i = 0;\nwhile __i < 4 && try_wait_for("OK", 200) {\n  click("OK");\n  __i += 1;\n}\n');
  });

  it('nested repeat_while_anchor loops use one counter per level', () => {
    const inner = { type: 'qv_repeat_while_anchor', fields: { ANCHOR: 'Login', MAX_ITER: 2 } };
    const code = one({ type: 'qv_repeat_while_anchor', fields: { ANCHOR: 'OK', MAX_ITER: 3 }, inputs: { DO: { block: inner } } });
    expect(code).toBe(
      'let __i = 0;\nwhile __i < 3 && try_wait_for("OK", 200) {\n' +
        '  let __i1 = 0;\n  while __i1 < 2 && try_wait_for("Login", 200) {\n    __i1 += 1;\n  }\n' +
        '  __i += 1;\n}\n',
    );
  });

  it('a type_variable uses the sanitised variable name', () => {
    const code = generate([{ type: 'qv_type_variable', fields: { VAR: { id: 'v1' } } }], [{ name: 'my var', id: 'v1' }]);
    expect(code).toBe('let my_var = ();\n\ntype_text(my_var);\n');
  });
});

describe('stock block templates', () => {
  const value = (block: Record<string, unknown>, vars: { name: string; id: string }[] = []) =>
    generate([{ type: 'qv_to_json', inputs: { VALUE: { block } } }], vars);

  it.each<[string, Record<string, unknown>, string]>([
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
  ])('%s', (_name, block, out) => expect(value(block)).toBe(`to_json(${out})`));

  it.each<[string, Record<string, unknown>, string]>([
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
  ])('%s', (_name, block, out) => expect(generate([block])).toBe(out));

  const vars = [{ name: 'i', id: 'vi' }];
  const forLoop = (from: unknown, to: unknown, by?: unknown, body?: unknown) => ({
    type: 'controls_for',
    fields: { VAR: { id: 'vi' } },
    inputs: { FROM: from, TO: to, ...(by ? { BY: by } : {}), ...(body ? { DO: { block: body } } : {}) },
  });

  it('counting loop with step 1 counting up uses an inclusive range', () => {
    expect(generate([forLoop(num(1), num(3), num(1))], vars)).toBe('let i = ();\n\nfor i in 1..=3 {\n}\n');
  });

  it('counting loop with another step uses the step variables', () => {
    expect(generate([forLoop(num(0), num(10), num(2))], vars)).toBe(
      'let i = ();\n\nlet __for_end = 10;\nlet __for_step = 2;\ni = 0;\n' +
        'while (__for_step >= 0 && i <= __for_end) || (__for_step < 0 && i >= __for_end) {\n  i += __for_step;\n}\n',
    );
  });

  it('counting loop with step 1 from a larger to a smaller number counts down', () => {
    expect(generate([forLoop(num(3), num(1), num(1))], vars)).toBe(
      'let i = ();\n\nlet __for_end = 1;\nlet __for_step = -1;\ni = 3;\n' +
        'while (__for_step >= 0 && i <= __for_end) || (__for_step < 0 && i >= __for_end) {\n  i += __for_step;\n}\n',
    );
  });

  it('counting loop with step 1 and a computed bound picks the direction when it runs', () => {
    const code = generate([forLoop(num(1), varGet('vi'))], vars);
    expect(code).toBe(
      'let i = ();\n\nlet __for_end = i;\ni = 1;\nlet __for_step = if i <= __for_end { 1 } else { -1 };\n' +
        'while (__for_step >= 0 && i <= __for_end) || (__for_step < 0 && i >= __for_end) {\n  i += __for_step;\n}\n',
    );
  });

  it('nested counting loops keep their own step variables', () => {
    const code = generate([forLoop(num(0), num(4), num(2), forLoop(num(0), num(9), num(3)))], vars);
    expect(code).toContain('  let __for_end1 = 9;\n  let __for_step1 = 3;\n');
    expect(code).toContain('    i += __for_step1;\n');
    expect(code).toContain('\n  i += __for_step;\n}\n');
  });

  it('functions declare local copies of the top-level variables and match their calls', () => {
    const code = generate(
      [
        {
          type: 'procedures_defreturn',
          x: 0,
          y: 0,
          fields: { NAME: '2go' },
          extraState: { params: [{ name: 'a', id: 'va' }] },
          inputs: { RETURN: { block: { type: 'variables_get', fields: { VAR: { id: 'va' } } } } },
        },
        {
          type: 'procedures_callnoreturn',
          x: 0,
          y: 200,
          extraState: { name: 'x y', params: ['p'] },
          inputs: { ARG0: numBlock(4) },
        },
        { type: 'procedures_defnoreturn', x: 0, y: 300, fields: { NAME: 'x y' }, extraState: { params: [{ name: 'p', id: 'vp' }] } },
      ],
      [
        { name: 'a', id: 'va' },
        { name: 'b', id: 'vb' },
        { name: 'p', id: 'vp' },
      ],
    );
    expect(code).toBe(
      'let a = ();\nlet b = ();\nlet p = ();\n\n' +
        'fn fn_2go(a) {\n  let b = ();\n  let p = ();\n  a\n}\n\n\n' +
        'x_y(4);\n\n' +
        'fn x_y(p) {\n  let a = ();\n  let b = ();\n}\n',
    );
  });

  it('two variables that sanitise to one name give one declaration', () => {
    const code = generate([{ type: 'qv_screenshot' }], [
      { name: 'a b', id: '1' },
      { name: 'a_b', id: '2' },
      { name: '1st', id: '3' },
    ]);
    expect(code).toBe('let a_b = ();\nlet v1st = ();\n\nscreenshot();\n');
  });

  it('a value block comment stays inside the expression', () => {
    const code = generate([
      { type: 'qv_type_text', inputs: { TEXT: { block: { type: 'text', fields: { TEXT: 'hi' }, icons: { comment: { text: 'note' } } } } } },
    ]);
    expect(code).toBe('type_text(// note\n"hi");\n');
  });

  it('every stock block the toolbox offers has a template', async () => {
    const { buildToolbox } = await import('./toolbox');
    const { rhaiGenerator } = await import('./generator');
    const types = buildToolbox().contents.flatMap((c) => (c.contents ?? []).map((b) => b.type));
    for (const t of [...types, 'variables_get', 'variables_set', 'math_change', 'procedures_defnoreturn', 'procedures_defreturn', 'procedures_callnoreturn', 'procedures_callreturn']) {
      expect(Blockly.Blocks[t], t).toBeDefined();
      expect(typeof rhaiGenerator.forBlock[t], t).toBe('function');
    }
  });
});
