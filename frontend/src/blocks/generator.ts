// Turns a block workspace into Rhai text. Every value is returned with the
// atomic order: the templates carry all parentheses themselves.
import * as Blockly from 'blockly/core';
import { quoteRhaiString as q, sanitizeFunctionName, sanitizeVariableName } from './strings';

const ATOMIC = 0;

type Gen = RhaiGenerator;
type Fn = (block: Blockly.Block, gen: Gen) => [string, number] | string | null;

export class RhaiGenerator extends Blockly.CodeGenerator {
  /** Sanitised names of all workspace variables, declared at the top. */
  declared: string[] = [];

  constructor() {
    super('Rhai');
    this.INDENT = '  ';
  }

  override init(workspace: Blockly.Workspace): void {
    super.init(workspace);
    const names: string[] = [];
    for (const v of workspace.getVariableMap().getAllVariables()) {
      const n = sanitizeVariableName(v.getName());
      if (!names.includes(n)) names.push(n);
    }
    this.declared = names;
    this.isInitialized = true;
  }

  override finish(code: string): string {
    if (this.declared.length > 0 && /\S/.test(code)) {
      code = this.declared.map((n) => `let ${n} = ();`).join('\n') + '\n\n' + code;
    }
    return super.finish(code);
  }

  override scrub_(block: Blockly.Block, code: string, thisOnly?: boolean): string {
    let comment = '';
    const text = block.getCommentText();
    if (text) comment = text.split(/\r?\n/).map((line) => `// ${line}\n`).join('');
    const next = block.nextConnection?.targetBlock() ?? null;
    const nextCode = thisOnly ? '' : (this.blockToCode(next) as string);
    return comment + code + nextCode;
  }

  /** Value text of an input, or `fallback` when nothing usable is plugged in. */
  value(block: Blockly.Block, name: string, fallback: string): string {
    if (!block.getInput(name)) return fallback;
    return this.valueToCode(block, name, ATOMIC) || fallback;
  }

  statements(block: Blockly.Block, name: string): string {
    return block.getInput(name) ? this.statementToCode(block, name) : '';
  }

  variable(block: Blockly.Block, field: string): string {
    const id = String(block.getFieldValue(field) ?? '');
    const model = block.workspace.getVariableMap().getVariableById(id);
    return sanitizeVariableName(model ? model.getName() : id);
  }
}

/** Shortest decimal form; whole numbers without a decimal point. */
export function formatNumber(n: number): string {
  if (!Number.isFinite(n)) return '0';
  const s = String(n);
  if (!/e/i.test(s)) return s;
  // Rhai has no exponent with an explicit sign; write the digits out.
  return n.toLocaleString('en-US', { useGrouping: false, maximumFractionDigits: 20 });
}

const str = (block: Blockly.Block, field: string): string => {
  const v = block.getFieldValue(field);
  return v === null || v === undefined ? '' : String(v);
};
const num = (block: Blockly.Block, field: string): string => formatNumber(Number(block.getFieldValue(field)));
const EMPTY = '""';
const isNumberLiteral = (s: string) => /^-?\d+(\.\d+)?$/.test(s);

/** How many enclosing blocks of `type` surround `block`: names helper variables per level. */
function nesting(block: Blockly.Block, type: string): number {
  let n = 0;
  for (let p = block.getSurroundParent(); p; p = p.getSurroundParent()) if (p.type === type) n++;
  return n;
}
const levelName = (base: string, level: number) => (level === 0 ? base : `${base}${level}`);

const own: Record<string, Fn> = {
  qv_click: (b) => `click(${q(str(b, 'ANCHOR'))});\n`,
  qv_double_click: (b) => `double_click(${q(str(b, 'ANCHOR'))});\n`,
  qv_right_click: (b) => `right_click(${q(str(b, 'ANCHOR'))});\n`,
  qv_middle_click: (b) => `middle_click(${q(str(b, 'ANCHOR'))});\n`,
  qv_move_to_anchor: (b) => `move_to_anchor(${q(str(b, 'ANCHOR'))});\n`,
  qv_type_text: (b, g) => `type_text(${g.value(b, 'TEXT', EMPTY)});\n`,
  qv_press_combo: (b) => {
    const mods = str(b, 'MODS')
      .split(',')
      .map((m) => m.trim())
      .filter((m) => m !== '')
      .map(q)
      .join(', ');
    return `press_combo([${mods}], ${q(str(b, 'KEY'))});\n`;
  },
  qv_sleep: (b, g) => `sleep_ms(${g.value(b, 'MS', '500')});\n`,
  qv_wait_for: (b) => `wait_for(${q(str(b, 'ANCHOR'))}, ${num(b, 'TIMEOUT')});\n`,
  qv_move_to: (b, g) => `move_to(${g.value(b, 'X', '0')}, ${g.value(b, 'Y', '0')});\n`,
  qv_scroll: (b, g) => `scroll(0, ${g.value(b, 'DY', '0')});\n`,
  qv_scroll_at_anchor: (b, g) => {
    const dx = g.value(b, 'DX', '0');
    const dy = g.value(b, 'DY', '0');
    const anchor = q(str(b, 'ANCHOR'));
    return dx === '0' ? `scroll_at_anchor(${anchor}, ${dy});\n` : `scroll_at_anchor(${anchor}, ${dx}, ${dy});\n`;
  },
  qv_scroll_until_anchor: (b) =>
    `scroll_until(${q(str(b, 'ANCHOR'))}, ${num(b, 'MAX_ITER')}, ${num(b, 'DY_PER_STEP')});\n`,
  qv_drag_to_anchor: (b) => `drag_to(${q(str(b, 'FROM'))}, ${q(str(b, 'TO'))});\n`,
  qv_drag_rel: (b) => `drag_rel(${q(str(b, 'FROM'))}, ${num(b, 'DX')}, ${num(b, 'DY')}, 0, 0);\n`,
  qv_drag_to_xy: (b, g) => `drag_to_xy(${q(str(b, 'FROM'))}, ${g.value(b, 'X', '0')}, ${g.value(b, 'Y', '0')});\n`,
  qv_press_key: (b) => `press_key(${q(str(b, 'KEY'))});\n`,
  qv_key_down: (b) => `key_down(${q(str(b, 'KEY'))});\n`,
  qv_key_up: (b) => `key_up(${q(str(b, 'KEY'))});\n`,
  qv_type_variable: (b, g) => `type_text(${g.variable(b, 'VAR')});\n`,
  qv_if_anchor: (b, g) =>
    `if try_wait_for(${q(str(b, 'ANCHOR'))}, ${num(b, 'TIMEOUT')}) {\n${g.statements(b, 'DO')}}\n`,
  qv_repeat: (b, g) => `for _i in 0..${num(b, 'COUNT')} {\n${g.statements(b, 'DO')}}\n`,
  qv_if_else: (b, g) =>
    `if try_wait_for(${q(str(b, 'ANCHOR'))}, ${num(b, 'TIMEOUT')}) {\n${g.statements(b, 'DO')}} else {\n` +
    `${g.statements(b, 'ELSE')}}\n`,
  qv_repeat_while_anchor: (b, g) => {
    // Each nesting level counts with its own variable, or an inner loop would
    // reset the outer counter and lift its cap.
    const i = levelName('__i', nesting(b, 'qv_repeat_while_anchor'));
    return (
      `let ${i} = 0;\nwhile ${i} < ${num(b, 'MAX_ITER')} && try_wait_for(${q(str(b, 'ANCHOR'))}, 200) {\n` +
      `${g.statements(b, 'DO')}  ${i} += 1;\n}\n`
    );
  },
  qv_wait_for_any: (b, g) => {
    const call = str(b, 'MODE') === 'EMPTY' ? 'try_wait_for_any' : 'wait_for_any';
    return [`${call}(${g.value(b, 'NAMES', '[]')}, ${num(b, 'TIMEOUT')})`, ATOMIC];
  },
  qv_anchor_name: (b) => [q(str(b, 'ANCHOR')), ATOMIC],
  qv_text: (b) => [q(str(b, 'VALUE')), ATOMIC],
  qv_anchor_picker: (b) => [q(str(b, 'ANCHOR')), ATOMIC],
  qv_anchor_visible: (b) => [`try_wait_for(${q(str(b, 'ANCHOR'))}, ${num(b, 'TIMEOUT')})`, ATOMIC],
  qv_clipboard_read: () => ['clipboard_read()', ATOMIC],
  qv_clipboard_write: (b, g) => `clipboard_write(${g.value(b, 'TEXT', EMPTY)});\n`,
  qv_run_shell: (b, g) => [`run_shell(${g.value(b, 'CMD', EMPTY)})`, ATOMIC],
  qv_open_url: (b, g) => `open_url(${g.value(b, 'URL', EMPTY)});\n`,
  qv_find_all: (b) => [`find_all(${q(str(b, 'ANCHOR'))})`, ATOMIC],
  qv_wait_for_change: (b) => [`wait_for_change(${q(str(b, 'ANCHOR'))}, ${num(b, 'TIMEOUT')})`, ATOMIC],
  qv_screenshot_region: (b, g) => `screenshot_region(${q(str(b, 'ANCHOR'))}, ${g.value(b, 'PATH', EMPTY)});\n`,
  qv_read_text: (b) => {
    const lang = b.getFieldValue('LANG');
    const anchor = q(str(b, 'ANCHOR'));
    return [
      lang === 'deu' || lang === null || lang === undefined
        ? `read_text(${anchor})`
        : `read_text(${anchor}, ${q(String(lang))})`,
      ATOMIC,
    ];
  },
  qv_log_info: (b, g) => `log_info(${g.value(b, 'MSG', EMPTY)});\n`,
  qv_log_warn: (b, g) => `log_warn(${g.value(b, 'MSG', EMPTY)});\n`,
  qv_screenshot: () => 'screenshot();\n',
  qv_notify: (b, g) => `notify(${g.value(b, 'TITLE', q('Korvane'))}, ${g.value(b, 'MSG', EMPTY)});\n`,
  qv_exit_script: (b, g) => {
    const msg = g.value(b, 'MSG', '');
    return msg ? `exit_script(${msg});\n` : 'exit_script();\n';
  },
  qv_now_str: (b) => {
    const fmt = str(b, 'FORMAT').trim();
    return [fmt === '' ? 'now_str()' : `now_str(${q(fmt)})`, ATOMIC];
  },
  qv_timestamp_ms: () => ['timestamp_ms()', ATOMIC],
  qv_env_var: (b, g) => [`env_var(${g.value(b, 'NAME', EMPTY)})`, ATOMIC],
  qv_screen_width: () => ['screen_size().w', ATOMIC],
  qv_screen_height: () => ['screen_size().h', ATOMIC],
  qv_read_file: (b, g) => [`read_file(${g.value(b, 'PATH', EMPTY)})`, ATOMIC],
  qv_write_file: (b, g) => `write_file(${g.value(b, 'PATH', EMPTY)}, ${g.value(b, 'CONTENT', EMPTY)});\n`,
  qv_append_file: (b, g) => `append_file(${g.value(b, 'PATH', EMPTY)}, ${g.value(b, 'CONTENT', EMPTY)});\n`,
  qv_file_exists: (b, g) => [`file_exists(${g.value(b, 'PATH', EMPTY)})`, ATOMIC],
  qv_list_dir: (b, g) => [`list_dir(${g.value(b, 'PATH', EMPTY)})`, ATOMIC],
  qv_read_csv: (b, g) => {
    const path = g.value(b, 'PATH', EMPTY);
    const delim = str(b, 'DELIM');
    return [delim === ',' || delim === '' ? `read_csv(${path})` : `read_csv(${path}, ${q(delim)})`, ATOMIC];
  },
  qv_write_csv: (b, g) => {
    const path = g.value(b, 'PATH', EMPTY);
    const rows = g.value(b, 'ROWS', '[]');
    const delim = str(b, 'DELIM');
    return delim === ',' || delim === ''
      ? `write_csv(${path}, ${rows});\n`
      : `write_csv(${path}, ${rows}, ${q(delim)});\n`;
  },
  qv_parse_json: (b, g) => [`parse_json(${g.value(b, 'TEXT', EMPTY)})`, ATOMIC],
  qv_to_json: (b, g) => [`to_json(${g.value(b, 'VALUE', '()')})`, ATOMIC],
  qv_to_json_pretty: (b, g) => [`to_json_pretty(${g.value(b, 'VALUE', '()')})`, ATOMIC],
};

/** Index expression of a list or text position choice. */
function position(where: string, at: string, len: string): string {
  switch (where) {
    case 'FROM_END':
      return `${len} - (${at})`;
    case 'FIRST':
      return '0';
    case 'LAST':
      return `${len} - 1`;
    case 'RANDOM':
      return `random_int(0, ${len} - 1)`;
    default:
      return `(${at}) - 1`;
  }
}

const ARITH: Record<string, string> = { ADD: '+', MINUS: '-', MULTIPLY: '*', DIVIDE: '/', POWER: '**' };
const COMPARE: Record<string, string> = { EQ: '==', NEQ: '!=', LT: '<', LTE: '<=', GT: '>', GTE: '>=' };

function procedureName(b: Blockly.Block): string {
  return sanitizeFunctionName(str(b, 'NAME') || 'anonymous');
}
function procedureParams(b: Blockly.Block): string[] {
  const vars = (b as unknown as { getVars?: () => string[] }).getVars?.() ?? [];
  return vars.map(sanitizeVariableName);
}
function procedureHead(b: Blockly.Block, g: Gen): string {
  const params = procedureParams(b);
  const locals = g.declared
    .filter((n) => !params.includes(n))
    .map((n) => `  let ${n} = ();\n`)
    .join('');
  return `fn ${procedureName(b)}(${params.join(', ')}) {\n${locals}${g.statements(b, 'STACK')}`;
}
function callArgs(b: Blockly.Block, g: Gen): string {
  const count = procedureParams(b).length;
  const args: string[] = [];
  for (let i = 0; i < count; i++) args.push(g.value(b, 'ARG' + i, '()'));
  return args.join(', ');
}

const stock: Record<string, Fn> = {
  math_number: (b) => [num(b, 'NUM'), ATOMIC],
  math_arithmetic: (b, g) => {
    const op = ARITH[str(b, 'OP')] ?? '+';
    return [`(${g.value(b, 'A', '0')} ${op} ${g.value(b, 'B', '0')})`, ATOMIC];
  },
  math_single: (b, g) => {
    const x = g.value(b, 'NUM', '0');
    const forms: Record<string, string> = {
      ROOT: `(${x}).sqrt()`,
      ABS: `(${x}).abs()`,
      NEG: `-(${x})`,
      LN: `(${x}).ln()`,
      LOG10: `(${x}).log()`,
      EXP: `(${x}).exp()`,
      POW10: `(10.0).pow(${x})`,
    };
    return [forms[str(b, 'OP')] ?? x, ATOMIC];
  },
  math_modulo: (b, g) => [`(${g.value(b, 'DIVIDEND', '0')} % ${g.value(b, 'DIVISOR', '1')})`, ATOMIC],
  math_round: (b, g) => {
    const x = g.value(b, 'NUM', '0');
    const forms: Record<string, string> = {
      ROUND: `(${x}).round()`,
      ROUNDUP: `(${x}).ceiling()`,
      ROUNDDOWN: `(${x}).floor()`,
    };
    return [forms[str(b, 'OP')] ?? x, ATOMIC];
  },
  math_random_int: (b, g) => [`random_int(${g.value(b, 'FROM', '0')}, ${g.value(b, 'TO', '100')})`, ATOMIC],

  text: (b) => [q(str(b, 'TEXT')), ATOMIC],
  text_join: (b, g) => {
    const count = (b as unknown as { itemCount_?: number }).itemCount_ ?? 0;
    if (count === 0) return [EMPTY, ATOMIC];
    const items: string[] = [];
    for (let i = 0; i < count; i++) items.push(g.value(b, 'ADD' + i, EMPTY));
    // Starting from a text makes `+` concatenate, also for numbers.
    return [`(${[EMPTY, ...items].join(' + ')})`, ATOMIC];
  },
  text_length: (b, g) => [`${g.value(b, 'VALUE', EMPTY)}.len()`, ATOMIC],
  text_isEmpty: (b, g) => [`(${g.value(b, 'VALUE', EMPTY)}.len() == 0)`, ATOMIC],
  text_indexOf: (b, g) => {
    const t = g.value(b, 'VALUE', EMPTY);
    const f = g.value(b, 'FIND', EMPTY);
    if (str(b, 'END') === 'LAST') {
      return [
        `{ let __t = ${t}; let __n = ${f}; let __last = -1; let __p = __t.index_of(__n); ` +
          `while __p >= 0 { __last = __p; __p = __t.index_of(__n, __p + 1); } __last }`,
        ATOMIC,
      ];
    }
    return [`${t}.index_of(${f})`, ATOMIC];
  },
  text_charAt: (b, g) => {
    const t = g.value(b, 'VALUE', EMPTY);
    const at = g.value(b, 'AT', '1');
    const where = str(b, 'WHERE');
    const len = `${t}.len()`;
    const forms: Record<string, string> = {
      FROM_START: `${t}.sub_string((${at}) - 1, 1)`,
      FROM_END: `${t}.sub_string(${len} - (${at}), 1)`,
      FIRST: `${t}.sub_string(0, 1)`,
      LAST: `${t}.sub_string(${len} - 1, 1)`,
      RANDOM: `${t}.sub_string(random_int(0, ${len} - 1), 1)`,
    };
    return [forms[where] ?? forms.FROM_START, ATOMIC];
  },
  text_getSubstring: (b, g) => {
    const t = g.value(b, 'STRING', EMPTY);
    const sp = g.value(b, 'AT1', '1');
    const ep = g.value(b, 'AT2', '1');
    const w1 = str(b, 'WHERE1');
    const w2 = str(b, 'WHERE2');
    const start = w1 === 'FROM_END' ? `${t}.len() - (${sp})` : w1 === 'FIRST' ? '0' : `(${sp}) - 1`;
    const end = w2 === 'FROM_END' ? `${t}.len() - (${ep})` : w2 === 'LAST' ? `${t}.len() - 1` : `(${ep}) - 1`;
    return [`${t}.sub_string(${start}, (${end}) - (${start}) + 1)`, ATOMIC];
  },
  text_changeCase: (b, g) => {
    const t = g.value(b, 'TEXT', EMPTY);
    const mode = str(b, 'CASE');
    if (mode === 'UPPERCASE') return [`${t}.to_upper()`, ATOMIC];
    if (mode === 'LOWERCASE') return [`${t}.to_lower()`, ATOMIC];
    const sp = q(' ');
    return [
      `{ let __out = ${EMPTY}; for __w in (${t}).split(${sp}) { if __w.len() > 0 { __out += ` +
        `__w.sub_string(0, 1).to_upper() + __w.sub_string(1).to_lower(); } __out += ${sp}; } ` +
        `__out.sub_string(0, __out.len() - 1) }`,
      ATOMIC,
    ];
  },
  text_trim: (b, g) => {
    const t = g.value(b, 'TEXT', EMPTY);
    const mode = str(b, 'MODE');
    const m = mode === 'LEFT' ? 'trim_start' : mode === 'RIGHT' ? 'trim_end' : 'trim';
    return [`${t}.${m}()`, ATOMIC];
  },
  text_replace: (b, g) =>
    [`${g.value(b, 'TEXT', EMPTY)}.replace(${g.value(b, 'FROM', EMPTY)}, ${g.value(b, 'TO', EMPTY)})`, ATOMIC],

  lists_create_empty: () => ['[]', ATOMIC],
  lists_create_with: (b, g) => {
    const count = (b as unknown as { itemCount_?: number }).itemCount_ ?? 0;
    const items: string[] = [];
    for (let i = 0; i < count; i++) items.push(g.value(b, 'ADD' + i, '()'));
    return [`[${items.join(', ')}]`, ATOMIC];
  },
  lists_length: (b, g) => [`${g.value(b, 'VALUE', '[]')}.len()`, ATOMIC],
  lists_isEmpty: (b, g) => [`(${g.value(b, 'VALUE', '[]')}.len() == 0)`, ATOMIC],
  lists_indexOf: (b, g) => [`${g.value(b, 'VALUE', '[]')}.index_of(${g.value(b, 'FIND', '()')})`, ATOMIC],
  lists_getIndex: (b, g) => {
    const l = g.value(b, 'VALUE', '[]');
    const i = position(str(b, 'WHERE') || 'FROM_START', g.value(b, 'AT', '1'), `${l}.len()`);
    const mode = str(b, 'MODE') || 'GET';
    if (mode === 'REMOVE') return `${l}.remove(${i});\n`;
    if (mode === 'GET_REMOVE') return [`${l}.remove(${i})`, ATOMIC];
    return [`${l}[${i}]`, ATOMIC];
  },
  lists_setIndex: (b, g) => {
    const l = g.value(b, 'LIST', '[]');
    const i = position(str(b, 'WHERE') || 'FROM_START', g.value(b, 'AT', '1'), `${l}.len()`);
    const v = g.value(b, 'TO', '()');
    return str(b, 'MODE') === 'INSERT' ? `${l}.insert(${i}, ${v});\n` : `${l}[${i}] = ${v};\n`;
  },
  lists_repeat: (b, g) =>
    [`{ let __arr = []; for _i in 0..(${g.value(b, 'NUM', '1')}) { __arr.push(${g.value(b, 'ITEM', '()')}); } __arr }`, ATOMIC],

  variables_get: (b, g) => [g.variable(b, 'VAR'), ATOMIC],
  variables_set: (b, g) => `${g.variable(b, 'VAR')} = ${g.value(b, 'VALUE', '0')};\n`,
  math_change: (b, g) => `${g.variable(b, 'VAR')} += ${g.value(b, 'DELTA', '0')};\n`,

  controls_if: (b, g) => {
    let code = '';
    for (let n = 0; b.getInput('IF' + n); n++) {
      code += `${n === 0 ? 'if' : ' else if'} ${g.value(b, 'IF' + n, 'false')} {\n${g.statements(b, 'DO' + n)}}`;
    }
    if (b.getInput('ELSE')) code += ` else {\n${g.statements(b, 'ELSE')}}`;
    return code + '\n';
  },
  controls_whileUntil: (b, g) => {
    const c = g.value(b, 'BOOL', 'false');
    const body = g.statements(b, 'DO');
    return str(b, 'MODE') === 'UNTIL' ? `while !(${c}) {\n${body}}\n` : `while ${c} {\n${body}}\n`;
  },
  controls_for: (b, g) => {
    const v = g.variable(b, 'VAR');
    const from = g.value(b, 'FROM', '0');
    const to = g.value(b, 'TO', '10');
    const by = g.value(b, 'BY', '1');
    const body = g.statements(b, 'DO');
    const level = nesting(b, 'controls_for');
    const end = levelName('__for_end', level);
    const step = levelName('__for_step', level);
    const loop =
      `while (${step} >= 0 && ${v} <= ${end}) || (${step} < 0 && ${v} >= ${end}) {\n` +
      `${body}  ${v} += ${step};\n}\n`;
    if (by === '1') {
      const literals = isNumberLiteral(from) && isNumberLiteral(to);
      if (literals && Number(from) <= Number(to)) return `for ${v} in ${from}..=${to} {\n${body}}\n`;
      // The block counts down when it runs from a larger to a smaller number.
      if (literals) return `let ${end} = ${to};\nlet ${step} = -1;\n${v} = ${from};\n${loop}`;
      return `let ${end} = ${to};\n${v} = ${from};\nlet ${step} = if ${v} <= ${end} { 1 } else { -1 };\n${loop}`;
    }
    return `let ${end} = ${to};\nlet ${step} = ${by};\n${v} = ${from};\n${loop}`;
  },
  controls_forEach: (b, g) =>
    `for ${g.variable(b, 'VAR')} in ${g.value(b, 'LIST', '[]')} {\n${g.statements(b, 'DO')}}\n`,
  logic_compare: (b, g) => {
    const op = COMPARE[str(b, 'OP')] ?? '==';
    return [`(${g.value(b, 'A', '0')} ${op} ${g.value(b, 'B', '0')})`, ATOMIC];
  },
  logic_operation: (b, g) => {
    const op = str(b, 'OP') === 'OR' ? '||' : '&&';
    return [`(${g.value(b, 'A', 'false')} ${op} ${g.value(b, 'B', 'false')})`, ATOMIC];
  },
  logic_boolean: (b) => [str(b, 'BOOL') === 'TRUE' ? 'true' : 'false', ATOMIC],
  logic_negate: (b, g) => [`!(${g.value(b, 'BOOL', 'false')})`, ATOMIC],

  procedures_defnoreturn: (b, g) => `${procedureHead(b, g)}}\n\n`,
  procedures_defreturn: (b, g) => `${procedureHead(b, g)}  ${g.value(b, 'RETURN', '()')}\n}\n\n`,
  procedures_callnoreturn: (b, g) => `${procedureName(b)}(${callArgs(b, g)});\n`,
  procedures_callreturn: (b, g) => [`${procedureName(b)}(${callArgs(b, g)})`, ATOMIC],
};

export const OWN_TEMPLATES = Object.keys(own);
export const STOCK_TEMPLATES = Object.keys(stock);

export const rhaiGenerator = new RhaiGenerator();
for (const [type, fn] of Object.entries({ ...own, ...stock })) {
  rhaiGenerator.forBlock[type] = fn;
}

/** The Rhai text of a workspace; throws when a block has no template. */
export function generateRhai(workspace: Blockly.Workspace): string {
  return rhaiGenerator.workspaceToCode(workspace);
}
