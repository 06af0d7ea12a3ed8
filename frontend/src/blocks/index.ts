// Entry of the block set: stock blocks, own blocks, the library's messages.
import * as Blockly from 'blockly/core';
import 'blockly/blocks';
import * as De from 'blockly/msg/de';
import * as En from 'blockly/msg/en';
import { registerBlocks } from './definitions';

registerBlocks();

/** The library's own texts (stock blocks, menus): English for "en", else German. */
export function setBlocklyLanguage(lang: string): void {
  Blockly.setLocale((lang === 'en' ? En : De) as unknown as { [key: string]: string });
}

export { buildToolbox } from './toolbox';
export { generateRhai, rhaiGenerator } from './generator';
export { migrateWorkspace } from './migrate';
export { appendRhaiAsBlocks, parseRhaiLine } from './importer';
export { anchorOptions, keyOptions } from './options';
export { anchorFields, FieldAnchorDropdown, withUnknownAnchorsKept } from './anchor-field';
