import { describe, expect, it } from 'vitest';
import { CompletionContext, type Completion } from '@codemirror/autocomplete';
import { EditorState } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { COMPLETION_TABLE, scriptCompletionSource } from './completion';
import { clickInsertion, declaredVariables, usedAnchorNames } from './analysis';

const source = scriptCompletionSource({
  anchors: () => ['Login_Button', 'logout', 'Save'],
  variables: () => ['clicks', 'count', 'Clone'],
});

function complete(doc: string) {
  const state = EditorState.create({ doc });
  const r = source(new CompletionContext(state, doc.length, false));
  return r ? { from: r.from, labels: r.options.map((o) => o.label), options: r.options } : null;
}

function apply(doc: string, label: string): { text: string; cursor: number } {
  const r = complete(doc)!;
  const option = r.options.find((o) => o.label === label) as Completion;
  const view = new EditorView({ state: EditorState.create({ doc }) });
  if (typeof option.apply === 'function') option.apply(view, option, r.from, doc.length);
  else {
    // what the editor does for a plain option: insert the label, cursor after it
    const insert = String(option.apply ?? option.label);
    view.dispatch({ changes: { from: r.from, to: doc.length, insert }, selection: { anchor: r.from + insert.length } });
  }
  return { text: view.state.doc.toString(), cursor: view.state.selection.main.head };
}

describe('completion', () => {
  it('holds 66 entries: 53 functions then 13 keywords', () => {
    expect(COMPLETION_TABLE).toHaveLength(66);
    expect(COMPLETION_TABLE.slice(53).map((e) => e[0])).toEqual([
      'let', 'const', 'if', 'else', 'while', 'for', 'loop', 'fn', 'return', 'break', 'continue', 'true', 'false',
    ]);
  });

  it.each<[string, string[] | null]>([
    ['cl', ['clicks', 'Clone', 'click', 'clipboard_read', 'clipboard_write']],
    ['x = wa', ['wait_for', 'wait_for_any', 'wait_for_change']],
    ['press_key("arr', ['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight']],
    ['key_down("f1', ['F1', 'F10', 'F11', 'F12']],
    ['press_combo(["Ctrl", "s', ['Shift']],
    ['press_combo([ "', ['Ctrl', 'Shift', 'Alt', 'Meta']],
    ['press_combo(["Ctrl"], "page', ['PageUp', 'PageDown']],
    ['click("log', ['Login_Button', 'logout']],
    ['drag_to("sav', ['Save']],
    ['type_text("log', null],
    ['foo.cl', null],
    ['!cl', null],
    ['x = 1', null],
    ['  ', null],
  ])('%j offers %j', (doc, labels) => {
    const r = complete(doc);
    expect(r ? r.labels : null).toEqual(labels);
  });

  it('cuts the identifier list to twelve', () => {
    const many = scriptCompletionSource({ anchors: () => [], variables: () => Array.from({ length: 20 }, (_, i) => `c${i}`) });
    const state = EditorState.create({ doc: 'c' });
    expect(many(new CompletionContext(state, 1, false))!.options).toHaveLength(12);
  });

  it.each<[string, string, string, string]>([
    ['cl', 'click', 'click("|");', 'a call with the cursor between the quotes'],
    ['sl', 'sleep_ms', 'sleep_ms(|);', 'the cursor inside the parentheses'],
    ['  lo', 'loop', '  loop {\n  |\n  break;\n}', 'a loop with its break'],
    ['scre', 'screenshot', 'screenshot();|', 'no bar: the cursor after the snippet'],
    ['x = tr', 'true', 'x = true|', 'a bare word'],
    ['click("lo', 'logout', 'click("logout|', 'an anchor name alone'],
  ])('applying %j → %s gives %j (%s)', (doc, label, expected) => {
    const { text, cursor } = apply(doc, label);
    expect(text.slice(0, cursor) + '|' + text.slice(cursor)).toBe(expected);
  });
});

describe('text analysis', () => {
  it('lists the anchors of anchor calls once, in order, with escapes as written', () => {
    const text = [
      'click("A");',
      'try_wait_for( "B\\"x", 100);',
      'wait_for("A", 1);',
      'my_click("nope");',
      'scroll_until_anchor("C", 2, 3);',
      'drag_to("D", "E");',
      'find("F");',
    ].join('\n');
    expect(usedAnchorNames(text)).toEqual(['A', 'B\\"x', 'C', 'D']);
  });

  it('finds declared variables', () => {
    expect(declaredVariables('let a = 1; const _b = 2;\nlet a = 3; letx = 4; let 9z;')).toEqual(['a', '_b']);
  });

  it.each([
    ['', 0, 'click("X");\n'],
    ['a', 1, '\nclick("X");\n'],
    ['a\n', 2, 'click("X");\n'],
    ['ab', 1, 'click("X");\n'],
  ])('dropping on %j at %d inserts %j', (doc, pos, text) => expect(clickInsertion('X', doc, pos)).toBe(text));

  it('writes the anchor name as a JSON string', () => {
    expect(clickInsertion('a"b\\c', '', 0)).toBe('click("a\\"b\\\\c");\n');
  });
});
