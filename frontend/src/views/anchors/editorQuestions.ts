// The questions of the anchor editor: before it closes with changes, and before
// an anchor dropped on its strip is merged in.
import { translate as t } from '../../lib/i18n';

export type Ask = (text: string) => boolean;

/** Whether the editor may close: a valid change is saved first, anything else is asked. */
export async function mayClose(s: { changed: boolean; valid: boolean; save: () => Promise<boolean>; ask: Ask }): Promise<boolean> {
  if (!s.changed) return true;
  if (s.valid) return (await s.save()) || s.ask(t('anchoreditor.confirm_save_failed_close'));
  return s.ask(t('anchoreditor.confirm_unsaved_close'));
}

/** Whether `source` is merged into `target`; dropping an anchor on itself does nothing. */
export function mayMerge(source: string, target: string, ask: Ask): boolean {
  return source !== target && ask(t('anchoreditor.confirm_merge', { source, target }));
}
