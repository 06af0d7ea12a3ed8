import { describe, expect, it } from 'vitest';
import { migrateWorkspace } from './migrate';
import { generate, setAnchors } from './testing';

const wrap = (blocks: unknown[]) => ({ blocks: { languageVersion: 0, blocks } });

describe('migrateWorkspace', () => {
  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    [
      'number field to number shadow',
      { type: 'qv_sleep', fields: { MS: 750 } },
      { type: 'qv_sleep', inputs: { MS: { shadow: { type: 'math_number', fields: { NUM: 750 } } } } },
    ],
    [
      'text field to text shadow',
      { type: 'qv_type_text', fields: { TEXT: 'Hallo' } },
      { type: 'qv_type_text', inputs: { TEXT: { shadow: { type: 'text', fields: { TEXT: 'Hallo' } } } } },
    ],
    [
      'non-numeric text gives 0',
      { type: 'qv_scroll', fields: { DY: 'abc' } },
      { type: 'qv_scroll', inputs: { DY: { shadow: { type: 'math_number', fields: { NUM: 0 } } } } },
    ],
    [
      'a missing text value gives the empty text',
      { type: 'qv_log_warn', fields: { MSG: null } },
      { type: 'qv_log_warn', inputs: { MSG: { shadow: { type: 'text', fields: { TEXT: '' } } } } },
    ],
    [
      'the existing input wins and the old field stays',
      { type: 'qv_open_url', fields: { URL: 'old' }, inputs: { URL: { block: { type: 'text', fields: { TEXT: 'new' } } } } },
      { type: 'qv_open_url', fields: { URL: 'old' }, inputs: { URL: { block: { type: 'text', fields: { TEXT: 'new' } } } } },
    ],
    [
      'both coordinates of move_to',
      { type: 'qv_move_to', fields: { X: '12', Y: 3 } },
      {
        type: 'qv_move_to',
        inputs: {
          X: { shadow: { type: 'math_number', fields: { NUM: 12 } } },
          Y: { shadow: { type: 'math_number', fields: { NUM: 3 } } },
        },
      },
    ],
    ['a block outside the table is left alone', { type: 'qv_click', fields: { ANCHOR: 'x' } }, { type: 'qv_click', fields: { ANCHOR: 'x' } }],
  ])('%s', (_name, before, after) => {
    expect(migrateWorkspace(wrap([before]))).toEqual(wrap([after]));
  });

  it('migrates nested and chained blocks and the migrated state generates', () => {
    const state = wrap([
      {
        type: 'qv_repeat',
        fields: { COUNT: 2 },
        inputs: { DO: { block: { type: 'qv_sleep', fields: { MS: 750 }, next: { block: { type: 'qv_open_url', fields: { URL: 'https://a' } } } } } },
        next: { block: { type: 'qv_type_text', fields: { TEXT: 'a"b' } } },
      },
    ]);
    migrateWorkspace(state);
    setAnchors([]);
    const code = generate((state.blocks.blocks as Record<string, unknown>[]).map((b) => b));
    expect(code).toContain('for _i in 0..2 {\n  sleep_ms(750);\n  open_url("https://a");\n}\n');
    expect(code).toContain('type_text("a\\"b");\n');
  });

  it('survives a malformed state', () => {
    const bad = { blocks: { blocks: [null, 3, { type: 'qv_sleep', fields: 7 }] } };
    expect(migrateWorkspace(bad)).toBe(bad);
    expect(migrateWorkspace('text')).toBe('text');
  });
});
