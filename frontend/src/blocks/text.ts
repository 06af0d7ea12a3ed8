// Block texts are looked up when a block or toolbox is built, in the UI
// language in force at that moment.
import { translate } from '../lib/i18n';

export function blockText(key: string, values?: Record<string, string | number>): string {
  return translate(key, values);
}
