// Helpers for tests of the block set: a headless workspace built from the
// library's serialised form.
import * as Blockly from 'blockly/core';
import { setBlocklyLanguage } from './index';
import { withUnknownAnchorsKept } from './anchor-field';
import { generateRhai } from './generator';
import { setGlobalAnchorNames } from '../lib/events';

type State = Record<string, unknown>;

setBlocklyLanguage('en');

export function workspaceFrom(blocks: State[], variables: { name: string; id: string }[] = []): Blockly.Workspace {
  const ws = new Blockly.Workspace();
  const state: State = { blocks: { languageVersion: 0, blocks } };
  if (variables.length) state.variables = variables;
  withUnknownAnchorsKept(() => Blockly.serialization.workspaces.load(state, ws));
  return ws;
}

export function generate(blocks: State[], variables: { name: string; id: string }[] = []): string {
  return generateRhai(workspaceFrom(blocks, variables));
}

export function setAnchors(names: string[]): void {
  setGlobalAnchorNames(names);
}

// Small builders for states.
export const num = (n: number) => ({ shadow: { type: 'math_number', fields: { NUM: n } } });
export const numBlock = (n: number) => ({ block: { type: 'math_number', fields: { NUM: n } } });
export const txt = (t: string) => ({ shadow: { type: 'text', fields: { TEXT: t } } });
export const txtBlock = (t: string) => ({ block: { type: 'text', fields: { TEXT: t } } });
export const varGet = (id: string) => ({ block: { type: 'variables_get', fields: { VAR: { id } } } });

/** Chains statement block states through their `next` connections. */
export function chain(...blocks: State[]): State {
  for (let i = blocks.length - 2; i >= 0; i--) blocks[i].next = { block: blocks[i + 1] };
  return blocks[0];
}
