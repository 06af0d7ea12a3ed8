// Option lists of the anchor and key dropdowns.
import { globalAnchorNames } from '../lib/events';
import { blockText } from './text';

export type Option = [string, string];

/** The key names the script API's key parser accepts, in dropdown order. */
export const KEY_NAMES: readonly string[] = [
  'Enter', 'Escape', 'Tab', 'Backspace', 'Space',
  'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight',
  'Home', 'End', 'PageUp', 'PageDown', 'Insert', 'Delete',
  'F1', 'F2', 'F3', 'F4', 'F5', 'F6', 'F7', 'F8', 'F9', 'F10', 'F11', 'F12',
];

/** Names of the project's anchors as the block editor last listed them. */
export function currentAnchorNames(): string[] {
  const list = typeof window !== 'undefined' ? globalAnchorNames() : [];
  return Array.isArray(list) ? list : [];
}

export function anchorOptions(): Option[] {
  const names = currentAnchorNames();
  if (names.length === 0) return [[blockText('blk.no_anchors'), '']];
  return names.map((n) => [n, n]);
}

export function keyOptions(): Option[] {
  return KEY_NAMES.map((k) => [k, k]);
}
