// What the script runner reads out of the editor text.

const USED_ANCHOR =
  /\b(?:click|double_click|right_click|middle_click|move_to_anchor|wait_for|try_wait_for|scroll_until|scroll_until_anchor|drag_to|drag_to_anchor|drag_to_xy|drag_rel)\(\s*"((?:\\.|[^"\\])*)"/g;
const DECLARED = /\b(?:let|const)\s+([A-Za-z_][A-Za-z0-9_]*)/g;

function distinct(re: RegExp, text: string): string[] {
  const out: string[] = [];
  for (const m of text.matchAll(re)) if (!out.includes(m[1])) out.push(m[1]);
  return out;
}

/** Anchor names in first string arguments of the anchor calls, as written. */
export function usedAnchorNames(text: string): string[] {
  return distinct(USED_ANCHOR, text);
}

export function declaredVariables(text: string): string[] {
  return distinct(DECLARED, text);
}

/** The text a dropped anchor inserts at `pos` of `doc`. */
export function clickInsertion(name: string, doc: string, pos: number): string {
  const line = `click(${JSON.stringify(name)});\n`;
  return pos === doc.length && doc.length > 0 && !doc.endsWith('\n') ? '\n' + line : line;
}

export const DEFAULT_SCRIPT = [
  '// Beispiel-Skript — Rhai-Syntax.',
  '// Anchors müssen vorher im Anchor-Tab angelegt worden sein.',
  '',
  '// wait_for("login_button", 5000);',
  '// click("login_button");',
  '// type_text("max.mustermann@example.com");',
  '// press_combo(["Shift"], "Tab");',
  '// type_text("SunGardens!");',
  '// click("submit");',
  '// sleep_ms(500);',
  '',
].join('\n');
