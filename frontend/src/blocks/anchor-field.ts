// The anchor dropdown. It refuses names that are not among the project's
// anchors, except while a stored workspace or an import is being loaded:
// then an unknown name is kept (and offered as a visibly missing option) so
// that a block never silently turns into a click on a different anchor.
import * as Blockly from 'blockly/core';
import { anchorOptions, currentAnchorNames, type Option } from './options';
import { blockText } from './text';

let keepUnknown = 0;

/** Runs `fn` with anchor fields accepting names that are not listed. */
export function withUnknownAnchorsKept<T>(fn: () => T): T {
  keepUnknown++;
  try {
    return fn();
  } finally {
    keepUnknown--;
  }
}

export const MISSING_PREFIX = '⚠ ';

export class FieldAnchorDropdown extends Blockly.FieldDropdown {
  constructor() {
    super(function (this: FieldAnchorDropdown) {
      return this.optionsWithCurrent();
    } as Blockly.MenuGeneratorFunction);
  }

  // The value always has an option of its own, so the label shown is the
  // value's: an empty value among listed anchors is shown as missing, never
  // as the first anchor (which the code would not click).
  private optionsWithCurrent(): Option[] {
    const opts = anchorOptions();
    const v = this.getValue();
    if (typeof v === 'string' && !opts.some((o) => o[1] === v)) {
      opts.push([MISSING_PREFIX + (v === '' ? blockText('blk.no_anchor_chosen') : v), v]);
    }
    return opts;
  }

  /** True when the field names an anchor that the project does not have (the empty name included). */
  isMissing(): boolean {
    const v = this.getValue();
    return typeof v === 'string' && !currentAnchorNames().includes(v);
  }

  /** Re-reads the anchor list so the label shows whether the anchor exists. */
  refresh(): void {
    this.setValue(this.getValue(), false);
    this.forceRerender();
  }

  protected override doClassValidation_(newValue?: string): string | null {
    if (typeof newValue !== 'string') return null;
    if (keepUnknown > 0) return newValue;
    // Fresh options: the anchor list may have changed since the last look.
    return this.getOptions(false).some((o) => o[1] === newValue) ? newValue : null;
  }

  protected override doValueUpdate_(newValue: string) {
    // Refresh the options with the new value in place, so the label shown
    // belongs to the value kept.
    (this as unknown as { value_: string }).value_ = newValue;
    this.getOptions(false);
    super.doValueUpdate_(newValue);
  }
}

/** Every anchor field of the workspace (fields named ANCHOR, FROM or TO). */
export function anchorFields(ws: Blockly.Workspace): FieldAnchorDropdown[] {
  const out: FieldAnchorDropdown[] = [];
  for (const b of ws.getAllBlocks(false)) {
    for (const name of ['ANCHOR', 'FROM', 'TO']) {
      const f = b.getField(name);
      if (f instanceof FieldAnchorDropdown) out.push(f);
    }
  }
  return out;
}
