// @ts-nocheck -- Node built-ins have no type declarations in this package set.
// Runs generated scripts through our own Rhai interpreter (qv-rhai-run) with
// stand-ins for the automation functions, which print what they were asked.
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';
import { beforeEach, describe, expect, it } from 'vitest';
import { GOLDEN_ANCHORS, OWN_CASES, STMT_CASES, VALUE_CASES } from './golden';
import { chain, generate, num, numBlock, setAnchors, txt, txtBlock } from './testing';
import { scaledTimeout } from '../lib/testing/timeouts';

const fromEnv = process.env.QV_RHAI_RUN;
const runner = fromEnv || resolve(__dirname, '../../../build/dev/libs/qv-rhai/qv-rhai-run');
const present = existsSync(runner);
if (!present && !fromEnv) {
  console.warn(
    `skipping the interpreter tests: ${runner} is missing ` +
      '(build the target qv-rhai-run, or point QV_RHAI_RUN at the binary)',
  );
}

// Stand-ins: every automation call prints its name and arguments. An anchor
// called "Gone" is never visible; every other anchor always is.
const PRELUDE = String.raw`
fn say(name, args) { let s = ""; for (a, i) in args { if i > 0 { s += "|"; } s += a.to_string(); } print(name + " " + s); }
fn click(a) { say("click", [a]); }
fn double_click(a) { say("double_click", [a]); }
fn right_click(a) { say("right_click", [a]); }
fn middle_click(a) { say("middle_click", [a]); }
fn move_to_anchor(a) { say("move_to_anchor", [a]); }
fn type_text(t) { say("type_text", [t]); }
fn press_combo(m, k) { say("press_combo", [m.reduce(|s, x| s + "+" + x, ""), k]); }
fn press_key(k) { say("press_key", [k]); }
fn key_down(k) { say("key_down", [k]); }
fn key_up(k) { say("key_up", [k]); }
fn sleep_ms(ms) { say("sleep_ms", [ms]); }
fn wait_for(a, t) { say("wait_for", [a, t]); }
fn try_wait_for(a, t) { a != "Gone" }
fn wait_for_any(l, t) { if l.len() == 0 { throw "timeout"; } l[0] }
fn try_wait_for_any(l, t) { if l.len() == 0 { "" } else { l[0] } }
fn wait_for_change(a, t) { a != "Gone" }
fn move_to(x, y) { say("move_to", [x, y]); }
fn scroll(dx, dy) { say("scroll", [dx, dy]); }
fn scroll_at_anchor(a, dy) { say("scroll_at_anchor", [a, dy]); }
fn scroll_at_anchor(a, dx, dy) { say("scroll_at_anchor", [a, dx, dy]); }
fn scroll_until(a, n, dy) { say("scroll_until", [a, n, dy]); }
fn drag_to(a, b) { say("drag_to", [a, b]); }
fn drag_rel(a, dx, dy, w, h) { say("drag_rel", [a, dx, dy, w, h]); }
fn drag_to_xy(a, x, y) { say("drag_to_xy", [a, x, y]); }
fn find_all(a) { [#{x: 1, y: 2, w: 3, h: 4, score: 0.9}] }
fn clipboard_read() { "clip" }
fn clipboard_write(t) { say("clipboard_write", [t]); }
fn run_shell(c) { "out:" + c }
fn open_url(u) { say("open_url", [u]); }
fn screenshot() { say("screenshot", [""]); }
fn screenshot_region(a, p) { say("screenshot_region", [a, p]); p }
fn read_text(a) { "text:" + a }
fn read_text(a, l) { "text:" + a + ":" + l }
fn log_info(m) { say("log_info", [m]); }
fn log_warn(m) { say("log_warn", [m]); }
fn notify(t, m) { say("notify", [t, m]); }
fn exit_script() { say("exit_script", [""]); exit(); }
fn exit_script(m) { say("exit_script", [m]); exit(); }
fn now_str() { "2026-01-01_00-00-00" }
fn now_str(f) { "now:" + f }
fn timestamp_ms() { 1000 }
fn env_var(n) { "env:" + n }
fn screen_size() { #{w: 1920, h: 1080} }
fn read_file(p) { "file:" + p }
fn write_file(p, c) { say("write_file", [p, c]); }
fn append_file(p, c) { say("append_file", [p, c]); }
fn file_exists(p) { p != "" }
fn list_dir(p) { ["a", "b"] }
fn read_csv(p) { [["a", "b"]] }
fn read_csv(p, d) { [["a", "b", d]] }
fn write_csv(p, r) { say("write_csv", [p, r.len()]); }
fn write_csv(p, r, d) { say("write_csv", [p, r.len(), d]); }
fn parse_json(t) { #{} }
fn to_json(v) { v.to_debug() }
fn to_json_pretty(v) { v.to_debug() }
fn random_int(a, b) { a }
`;

function run(code: string): { status: number | null; out: string[]; err: string } {
  const r = spawnSync(runner, ['-e', PRELUDE + '\n' + code], { encoding: 'utf8', timeout: scaledTimeout(120000) });
  return {
    status: r.status,
    out: r.stdout.split('\n').filter((l) => l !== ''),
    err: r.stderr + (r.error ? String(r.error) : ''),
  };
}

/** Checks that the text parses, without running it: wrapped into a function nobody calls. */
function parses(code: string): string {
  const r = run(`fn __never_called() {\n${code}\n}`);
  return r.status === 0 ? '' : r.err;
}

function runs(code: string): string[] {
  const r = run(code);
  expect(r.err, code).toBe('');
  expect(r.status, code).toBe(0);
  return r.out;
}

describe.skipIf(!present && !fromEnv)('generated Rhai in the interpreter', () => {
  beforeEach(() => setAnchors([...GOLDEN_ANCHORS, 'Gone']));

  it('finds the interpreter', () => expect(existsSync(runner), runner).toBe(true));

  // With nothing plugged in, these templates put a literal list where Rhai
  // needs an assignable target; a real list variable is checked below.
  const notParsable = new Set(['set item']);

  it.each([...OWN_CASES, ...STMT_CASES].filter(([name]) => !notParsable.has(name)))(
    'every golden statement text parses: %s',
    (_name, block) => expect(parses(generate([block]))).toBe(''),
  );

  it.each(VALUE_CASES)('every golden value text parses: %s', (_name, block) =>
    expect(parses(generate([{ type: 'qv_to_json', inputs: { VALUE: { block } } }]))).toBe(''),
  );

  it('runs the example script: a click, then a loop of two sleeps', () => {
    const code = generate(
      [
        chain(
          { type: 'qv_click', fields: { ANCHOR: 'OK' } },
          { type: 'qv_repeat', fields: { COUNT: 2 }, inputs: { DO: { block: { type: 'qv_sleep', inputs: { MS: num(500) } } } } },
        ),
      ],
      [{ name: 'x', id: 'vx' }],
    );
    expect(runs(code)).toEqual(['click OK', 'sleep_ms 500', 'sleep_ms 500']);
  });

  it('nested repeat-while-anchor loops stop at both caps', () => {
    const inner = {
      type: 'qv_repeat_while_anchor',
      fields: { ANCHOR: 'Login', MAX_ITER: 2 },
      inputs: { DO: { block: { type: 'qv_click', fields: { ANCHOR: 'Login' } } } },
    };
    const outer = {
      type: 'qv_repeat_while_anchor',
      fields: { ANCHOR: 'OK', MAX_ITER: 3 },
      inputs: { DO: { block: chain({ type: 'qv_click', fields: { ANCHOR: 'OK' } }, inner) } },
    };
    const out = runs(generate([outer]));
    expect(out.filter((l) => l === 'click OK')).toHaveLength(3);
    expect(out.filter((l) => l === 'click Login')).toHaveLength(6);
  });

  it('a repeat-while-anchor loop on an anchor that is not visible runs no time', () => {
    const code = generate([
      chain(
        { type: 'qv_repeat_while_anchor', fields: { ANCHOR: 'Gone' }, inputs: { DO: { block: { type: 'qv_screenshot' } } } },
        { type: 'qv_click', fields: { ANCHOR: 'OK' } },
      ),
    ]);
    expect(runs(code)).toEqual(['click OK']);
  });

  const vars = [
    { name: 'i', id: 'vi' },
    { name: 'j', id: 'vj' },
    { name: 'n', id: 'vn' },
  ];
  const get = (id: string) => ({ block: { type: 'variables_get', fields: { VAR: { id } } } });
  const logVar = (id: string) => ({ type: 'qv_log_info', inputs: { MSG: { block: { type: 'text_join', extraState: { itemCount: 1 }, inputs: { ADD0: get(id) } } } } });
  const forLoop = (v: string, from: unknown, to: unknown, by: unknown, body: unknown) => ({
    type: 'controls_for',
    fields: { VAR: { id: v } },
    inputs: { FROM: from, TO: to, BY: by, DO: { block: body } },
  });
  const logged = (out: string[]) => out.filter((l) => l.startsWith('log_info ')).map((l) => l.slice(9));

  it.each<[string, unknown, unknown, unknown, string[]]>([
    ['up by 1', num(1), num(3), num(1), ['1', '2', '3']],
    ['down by 1', num(3), num(1), num(1), ['3', '2', '1']],
    ['up by 4', num(0), num(10), num(4), ['0', '4', '8']],
    ['down by -5', num(10), num(0), num(-5), ['10', '5', '0']],
  ])('a counting loop %s visits the right values', (_name, from, to, by, values) => {
    expect(logged(runs(generate([forLoop('vi', from, to, by, logVar('vi'))], vars)))).toEqual(values);
  });

  it('a counting loop to a computed bound follows the bound in either direction', () => {
    const setN = (v: number) => ({ type: 'variables_set', fields: { VAR: { id: 'vn' } }, inputs: { VALUE: numBlock(v) } });
    const loop = () => forLoop('vi', num(1), get('vn'), num(1), logVar('vi'));
    expect(logged(runs(generate([chain(setN(3), loop(), setN(-1), loop())], vars)))).toEqual([
      '1', '2', '3', '1', '0', '-1',
    ]);
  });

  it('nested counting loops with steps other than 1 both count correctly', () => {
    const inner = forLoop('vj', num(0), num(9), num(3), logVar('vj'));
    const out = logged(runs(generate([forLoop('vi', num(0), num(4), num(2), inner)], vars)));
    expect(out).toEqual(['0', '3', '6', '9', '0', '3', '6', '9', '0', '3', '6', '9']);
  });

  it('joining numbers gives text', () => {
    const join = { type: 'text_join', extraState: { itemCount: 3 }, inputs: { ADD0: numBlock(1), ADD1: numBlock(2), ADD2: txtBlock('x') } };
    expect(runs(generate([{ type: 'qv_log_info', inputs: { MSG: { block: join } } }]))).toEqual(['log_info 12x']);
  });

  it('conditions on anchors take the branch the anchor decides', () => {
    const code = generate([
      chain(
        { type: 'qv_if_anchor', fields: { ANCHOR: 'Gone' }, inputs: { DO: { block: { type: 'qv_click', fields: { ANCHOR: 'Gone' } } } } },
        {
          type: 'qv_if_else',
          fields: { ANCHOR: 'OK' },
          inputs: { DO: { block: { type: 'qv_click', fields: { ANCHOR: 'OK' } } }, ELSE: { block: { type: 'qv_click', fields: { ANCHOR: 'Cancel' } } } },
        },
        {
          type: 'controls_if',
          inputs: { IF0: { block: { type: 'qv_anchor_visible', fields: { ANCHOR: 'Login' } } }, DO0: { block: { type: 'qv_press_key', fields: { KEY: 'Tab' } } } },
        },
      ),
    ]);
    expect(runs(code)).toEqual(['click OK', 'press_key Tab']);
  });

  it('the end-of-script block ends the run', () => {
    const code = generate([
      { type: 'qv_exit_script', x: 0, y: 0, inputs: { MSG: txt('bye') } },
      { type: 'qv_click', x: 0, y: 100, fields: { ANCHOR: 'OK' } },
    ]);
    expect(runs(code)).toEqual(['exit_script bye']);
  });

  it('a function with a return value is called before its definition', () => {
    const code = generate(
      [
        { type: 'qv_log_info', x: 0, y: 0, inputs: { MSG: { block: { type: 'procedures_callreturn', extraState: { name: 'twice', params: ['a'] }, inputs: { ARG0: txtBlock('ab') } } } } },
        {
          type: 'procedures_defreturn',
          x: 0,
          y: 100,
          fields: { NAME: 'twice' },
          extraState: { params: [{ name: 'a', id: 'va' }] },
          inputs: {
            RETURN: { block: { type: 'text_join', extraState: { itemCount: 2 }, inputs: { ADD0: get('va'), ADD1: get('va') } } },
          },
        },
      ],
      [{ name: 'a', id: 'va' }, ...vars],
    );
    expect(runs(code)).toEqual(['log_info abab']);
  });

  it.each<[string, Record<string, unknown>, string]>([
    ['last occurrence', { type: 'text_indexOf', fields: { END: 'LAST' }, inputs: { VALUE: txt('abcabc'), FIND: txt('bc') } }, '4'],
    ['first occurrence', { type: 'text_indexOf', fields: { END: 'FIRST' }, inputs: { VALUE: txt('abcabc'), FIND: txt('bc') } }, '1'],
    ['absent text', { type: 'text_indexOf', fields: { END: 'LAST' }, inputs: { VALUE: txt('abc'), FIND: txt('z') } }, '-1'],
    ['letter 2', { type: 'text_charAt', fields: { WHERE: 'FROM_START' }, inputs: { VALUE: txt('abc'), AT: num(2) } }, 'b'],
    ['letter 1 from the end', { type: 'text_charAt', fields: { WHERE: 'FROM_END' }, inputs: { VALUE: txt('abc'), AT: num(1) } }, 'c'],
    [
      'substring 2..last',
      { type: 'text_getSubstring', fields: { WHERE1: 'FROM_START', WHERE2: 'LAST' }, inputs: { STRING: txt('abcd'), AT1: num(2) } },
      'bcd',
    ],
    ['title case', { type: 'text_changeCase', fields: { CASE: 'TITLECASE' }, inputs: { TEXT: txt('hello wORLD') } }, 'Hello World'],
    ['trim right', { type: 'text_trim', fields: { MODE: 'RIGHT' }, inputs: { TEXT: txt('  a  ') } }, '  a'],
    ['replace', { type: 'text_replace', inputs: { TEXT: txt('a-b-c'), FROM: txt('-'), TO: txt('+') } }, 'a+b+c'],
    ['length', { type: 'text_length', inputs: { VALUE: txt('äbc') } }, '3'],
    ['square root', { type: 'math_single', fields: { OP: 'ROOT' }, inputs: { NUM: num(16) } }, '4.0'],
    ['ten to the power', { type: 'math_single', fields: { OP: 'POW10' }, inputs: { NUM: num(3) } }, '1000.0'],
    ['round', { type: 'math_round', fields: { OP: 'ROUND' }, inputs: { NUM: num(2.5) } }, '3.0'],
    ['remainder', { type: 'math_modulo', inputs: { DIVIDEND: num(7), DIVISOR: num(3) } }, '1'],
    ['power', { type: 'math_arithmetic', fields: { OP: 'POWER' }, inputs: { A: num(2), B: num(10) } }, '1024'],
    ['repeated item', { type: 'lists_repeat', inputs: { ITEM: txt('x'), NUM: num(3) } }, '["x", "x", "x"]'],
    ['screen width', { type: 'qv_screen_width' }, '1920'],
    ['now with format', { type: 'qv_now_str', fields: { FORMAT: ' %H ' } }, 'now:%H'],
    ['wait for any, empty on timeout', { type: 'qv_wait_for_any', fields: { MODE: 'EMPTY' } }, ''],
    [
      'wait for any of a list',
      { type: 'qv_wait_for_any', fields: { MODE: 'ERROR' }, inputs: { NAMES: { block: { type: 'lists_create_with', extraState: { itemCount: 1 }, inputs: { ADD0: { block: { type: 'qv_anchor_name', fields: { ANCHOR: 'Login' } } } } } } } },
      'Login',
    ],
  ])('value %s', (_name, block, shown) => {
    const join = { type: 'text_join', extraState: { itemCount: 1 }, inputs: { ADD0: { block } } };
    expect(runs(generate([{ type: 'qv_log_info', inputs: { MSG: { block: join } } }]))).toEqual([`log_info ${shown}`]);
  });

  it('list blocks change a list held in a variable', () => {
    const setIdx = (mode: string, where: string, value: number) => ({
      type: 'lists_setIndex',
      fields: { MODE: mode, WHERE: where },
      inputs: { LIST: get('vn'), ...(where.startsWith('FROM') ? { AT: num(1) } : {}), TO: numBlock(value) },
    });
    const code = generate(
      [
        chain(
          { type: 'variables_set', fields: { VAR: { id: 'vn' } }, inputs: { VALUE: { block: { type: 'lists_create_with', extraState: { itemCount: 2 }, inputs: { ADD0: numBlock(1), ADD1: numBlock(2) } } } } },
          setIdx('SET', 'LAST', 9),
          setIdx('INSERT', 'FROM_START', 0),
          { type: 'lists_getIndex', extraState: { isStatement: true }, fields: { MODE: 'REMOVE', WHERE: 'FROM_END' }, inputs: { VALUE: get('vn'), AT: num(2) } },
          { type: 'qv_log_info', inputs: { MSG: { block: { type: 'text_join', extraState: { itemCount: 1 }, inputs: { ADD0: get('vn') } } } } },
        ),
      ],
      vars,
    );
    expect(runs(code)).toEqual(['log_info [0, 9]']);
  });

  it('the system and data blocks call the script API with their arguments', () => {
    const code = generate([
      chain(
        { type: 'qv_press_combo', fields: { MODS: 'Ctrl,Shift', KEY: 's' } },
        { type: 'qv_scroll_at_anchor', fields: { ANCHOR: 'OK' }, inputs: { DX: num(0), DY: num(-3) } },
        { type: 'qv_scroll_at_anchor', fields: { ANCHOR: 'OK' }, inputs: { DX: num(4), DY: num(-3) } },
        { type: 'qv_drag_rel', fields: { FROM: 'OK', DX: 5, DY: -6 } },
        { type: 'qv_notify' },
        { type: 'qv_write_csv', fields: { DELIM: ';' }, inputs: { PATH: txt('o.csv'), ROWS: { block: { type: 'qv_read_csv', fields: { DELIM: ',' }, inputs: { PATH: txt('i.csv') } } } } },
        { type: 'qv_screenshot_region', fields: { ANCHOR: 'OK' }, inputs: { PATH: txt('c.png') } },
        { type: 'qv_exit_script' },
      ),
    ]);
    expect(runs(code)).toEqual([
      'press_combo +Ctrl+Shift|s',
      'scroll_at_anchor OK|-3',
      'scroll_at_anchor OK|4|-3',
      'drag_rel OK|5|-6|0|0',
      'notify Korvane|',
      'write_csv o.csv|1|;',
      'screenshot_region OK|c.png',
      'exit_script ',
    ]);
  });
});
