// A text a view keeps to show later (a status or error line). It keeps the key
// and the values, not the translated text, so that a line already on screen
// follows a switch of the language; the back end's own texts are kept as they came.
import { translate, type TranslateValues } from './state.svelte';

export type Message = { key: string; values?: TranslateValues } | { text: string };

export function message(key: string, values?: TranslateValues): Message {
  return values === undefined ? { key } : { key, values };
}

export function asIs(text: string): Message {
  return { text };
}

/** The message in the current language ('' for none); read while rendering, it follows a switch. */
export function shown(m: Message | null | undefined): string {
  if (!m) return '';
  return 'text' in m ? m.text : translate(m.key, m.values);
}
