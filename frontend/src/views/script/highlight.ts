// The script editor's token colours, one set per palette: the editor sits on
// --bg-app, near-white in the light palette and dark slate in the dark one, and
// every kind of token keeps a contrast of at least 4.5:1 against it.
import { HighlightStyle, type TagStyle } from '@codemirror/language';
import { tags } from '@lezer/highlight';
import type { ResolvedTheme } from '../../lib/theme';

type Colours = {
  meta: string;
  keyword: string;
  atom: string;
  literal: string;
  string: string;
  special: string;
  definition: string;
  local: string;
  typeName: string;
  className: string;
  specialVariable: string;
  propertyDefinition: string;
  comment: string;
  invalid: string;
};

/** The editor component's default colours, with the three below 4.5:1 on the light background darkened. */
const LIGHT: Colours = {
  meta: '#404740',
  keyword: '#708',
  atom: '#219',
  literal: '#164',
  string: '#a11',
  special: '#c2410c',
  definition: '#00f',
  local: '#30a',
  typeName: '#06704a',
  className: '#167',
  specialVariable: '#256',
  propertyDefinition: '#00c',
  comment: '#940',
  invalid: '#d00',
};

/** Light tints of the same hues, for the dark slate background. */
const DARK: Colours = {
  meta: '#cbd5e1',
  keyword: '#d8b4fe',
  atom: '#93c5fd',
  literal: '#86efac',
  string: '#fda4af',
  special: '#fdba74',
  definition: '#7dd3fc',
  local: '#c4b5fd',
  typeName: '#5eead4',
  className: '#67e8f9',
  specialVariable: '#99f6e4',
  propertyDefinition: '#bfdbfe',
  comment: '#a3b1c6',
  invalid: '#ff8a95',
};

function specs(c: Colours): TagStyle[] {
  return [
    { tag: tags.meta, color: c.meta },
    { tag: tags.link, textDecoration: 'underline' },
    { tag: tags.heading, textDecoration: 'underline', fontWeight: 'bold' },
    { tag: tags.emphasis, fontStyle: 'italic' },
    { tag: tags.strong, fontWeight: 'bold' },
    { tag: tags.strikethrough, textDecoration: 'line-through' },
    { tag: tags.keyword, color: c.keyword },
    { tag: [tags.atom, tags.bool, tags.url, tags.contentSeparator, tags.labelName], color: c.atom },
    { tag: [tags.literal, tags.inserted], color: c.literal },
    { tag: [tags.string, tags.deleted], color: c.string },
    { tag: [tags.regexp, tags.escape, tags.special(tags.string)], color: c.special },
    { tag: tags.definition(tags.variableName), color: c.definition },
    { tag: tags.local(tags.variableName), color: c.local },
    { tag: [tags.typeName, tags.namespace], color: c.typeName },
    { tag: tags.className, color: c.className },
    { tag: [tags.special(tags.variableName), tags.macroName], color: c.specialVariable },
    { tag: tags.definition(tags.propertyName), color: c.propertyDefinition },
    { tag: tags.comment, color: c.comment },
    { tag: tags.invalid, color: c.invalid },
  ];
}

export const TOKEN_SPECS: Record<ResolvedTheme, TagStyle[]> = { light: specs(LIGHT), dark: specs(DARK) };

export const HIGHLIGHT_STYLES: Record<ResolvedTheme, HighlightStyle> = {
  light: HighlightStyle.define(TOKEN_SPECS.light),
  dark: HighlightStyle.define(TOKEN_SPECS.dark),
};
