import css from '../../app.css?raw';
import { describe, expect, it } from 'vitest';
import { tags, type Tag } from '@lezer/highlight';
import { HIGHLIGHT_STYLES, TOKEN_SPECS } from './highlight';

// The palettes as the page has them: the editor's background and its plain text.
function paletteVar(selector: string, name: string): string {
  const start = css.indexOf(selector);
  const block = css.slice(start, css.indexOf('}', start));
  const m = block.match(new RegExp(`${name}:\\s*(#[0-9a-fA-F]{3,6})`));
  if (!m) throw new Error(`${name} not found in ${selector}`);
  return m[1];
}
const PALETTES = {
  dark: { selector: ":root[data-theme='dark']" },
  light: { selector: ":root[data-theme='light']" },
} as const;

function rgb(hex: string): [number, number, number] {
  const h = hex.slice(1);
  const full = h.length === 3 ? [...h].map((c) => c + c).join('') : h;
  return [0, 2, 4].map((i) => parseInt(full.slice(i, i + 2), 16)) as [number, number, number];
}
function luminance(hex: string): number {
  const [r, g, b] = rgb(hex).map((v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}
function contrast(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// Every kind of token: those the script mode marks (keyword, atom, number,
// string, template and regexp, definitions, locals, properties, types, operators,
// comments, meta) and every other kind a highlight style can colour.
const TOKEN_KINDS: [string, Tag][] = [
  ['keyword', tags.keyword],
  ['atom', tags.atom],
  ['bool', tags.bool],
  ['number', tags.number],
  ['literal', tags.literal],
  ['string', tags.string],
  ['template / string.special', tags.special(tags.string)],
  ['regexp', tags.regexp],
  ['escape', tags.escape],
  ['variableName', tags.variableName],
  ['variableName.definition', tags.definition(tags.variableName)],
  ['variableName.local', tags.local(tags.variableName)],
  ['variableName.special', tags.special(tags.variableName)],
  ['variableName.standard', tags.standard(tags.variableName)],
  ['propertyName', tags.propertyName],
  ['propertyName.definition', tags.definition(tags.propertyName)],
  ['typeName', tags.typeName],
  ['namespace', tags.namespace],
  ['className', tags.className],
  ['macroName', tags.macroName],
  ['labelName', tags.labelName],
  ['operator', tags.operator],
  ['punctuation', tags.punctuation],
  ['comment', tags.comment],
  ['lineComment', tags.lineComment],
  ['blockComment', tags.blockComment],
  ['meta', tags.meta],
  ['invalid', tags.invalid],
  ['url', tags.url],
  ['link', tags.link],
  ['heading', tags.heading],
  ['inserted', tags.inserted],
  ['deleted', tags.deleted],
  ['contentSeparator', tags.contentSeparator],
];

/** The colour a token of `tag` is drawn in: its style's, or the editor's text. */
function tokenColour(theme: 'dark' | 'light', tag: Tag, text: string): string {
  const style = HIGHLIGHT_STYLES[theme];
  const byClass = new Map<string, string>();
  for (const spec of TOKEN_SPECS[theme]) {
    if (!spec.color) continue;
    for (const t of Array.isArray(spec.tag) ? spec.tag : [spec.tag]) {
      const cls = style.style([t]);
      if (cls) byClass.set(cls, String(spec.color));
    }
  }
  const cls = style.style([tag]);
  return (cls && byClass.get(cls)) || text;
}

describe('token contrast against the editor background', () => {
  it('the auto palette under a light desktop is the light one', () => {
    const auto = '@media (prefers-color-scheme: light)';
    expect(paletteVar(auto, '--bg-app')).toBe(paletteVar(PALETTES.light.selector, '--bg-app'));
    expect(paletteVar(auto, '--text')).toBe(paletteVar(PALETTES.light.selector, '--text'));
  });

  const cases = (['dark', 'light'] as const).flatMap((theme) => TOKEN_KINDS.map(([kind, tag]) => [theme, kind, tag] as const));
  it.each(cases)('%s: %s at least 4.5:1', (theme, _kind, tag) => {
    const bg = paletteVar(PALETTES[theme].selector, '--bg-app');
    const text = paletteVar(PALETTES[theme].selector, '--text');
    const fg = tokenColour(theme, tag, text);
    expect(contrast(fg, bg), `${fg} on ${bg}`).toBeGreaterThanOrEqual(4.5);
  });

  it('strings are drawn in their own colour in both palettes, not in the plain text colour', () => {
    for (const theme of ['dark', 'light'] as const) {
      const text = paletteVar(PALETTES[theme].selector, '--text');
      expect(tokenColour(theme, tags.string, text)).not.toBe(text);
    }
  });
});
