import { beforeEach, describe, expect, it } from 'vitest';
import * as Blockly from 'blockly/core';
import { GOLDEN_ANCHORS, OWN_CASES, STMT_CASES, VALUE_CASES } from './golden';
import { chain, generate, num, numBlock, setAnchors, varGet, workspaceFrom } from './testing';
import { generateRhai } from './generator';
import { quoteRhaiString, sanitizeFunctionName, sanitizeVariableName } from './strings';

beforeEach(() => setAnchors(GOLDEN_ANCHORS));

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

  it.each(OWN_CASES)('%s', (_name, block, out) => expect(one(block)).toBe(out));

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

  it.each(VALUE_CASES)('%s', (_name, block, out) => expect(value(block)).toBe(`to_json(${out})`));

  it.each(STMT_CASES)('%s', (_name, block, out) => expect(generate([block])).toBe(out));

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
