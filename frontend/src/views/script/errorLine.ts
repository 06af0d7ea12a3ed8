// The line a failed run names, marked in the editor until the next edit.
import { StateEffect, StateField, type Extension } from '@codemirror/state';
import { Decoration, EditorView, type DecorationSet } from '@codemirror/view';

const setErrorLine = StateEffect.define<number | null>();

const errorLineMark = Decoration.line({ class: 'cm-qv-error-line', attributes: { 'data-error-line': 'true' } });

const errorLineField = StateField.define<DecorationSet>({
  create: () => Decoration.none,
  update(marks, tr) {
    for (const e of tr.effects) {
      if (!e.is(setErrorLine)) continue;
      const n = e.value;
      if (n === null || n < 1 || n > tr.state.doc.lines) return Decoration.none;
      return Decoration.set([errorLineMark.range(tr.state.doc.line(n).from)]);
    }
    return tr.docChanged ? Decoration.none : marks;
  },
  provide: (f) => EditorView.decorations.from(f),
});

export function errorLineExtension(): Extension {
  return [
    errorLineField,
    EditorView.baseTheme({
      '.cm-qv-error-line': {
        backgroundColor: 'color-mix(in srgb, var(--error) 22%, transparent)',
        boxShadow: 'inset 3px 0 0 var(--error)',
      },
    }),
  ];
}

/** Marks line `line` (1-based; null clears) and scrolls it into view. */
export function markErrorLine(view: EditorView, line: number | null): void {
  const valid = line !== null && line >= 1 && line <= view.state.doc.lines;
  view.dispatch({
    effects: valid
      ? [setErrorLine.of(line), EditorView.scrollIntoView(view.state.doc.line(line).from, { y: 'nearest' })]
      : [setErrorLine.of(null)],
  });
}
