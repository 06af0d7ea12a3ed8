// The page's current language, reactive: every text obtained through
// `translate` while rendering is computed again when it changes.
import { lookupText, store } from './dictionaries';

export const LANG_STORAGE_KEY = 'korvane_lang';

const LANGUAGE_NAMES: Record<string, string> = { de: 'Deutsch', en: 'English' };

export function availableLanguages(): string[] {
  return [...store.keys()].sort();
}

export function languageName(code: string): string {
  return LANGUAGE_NAMES[code] ?? code;
}

function readStored(storage: Storage | null | undefined): string | null {
  try {
    return storage ? storage.getItem(LANG_STORAGE_KEY) : null;
  } catch {
    return null;
  }
}

/** Stored choice when the store has it, else the browser language's prefix, else German. */
export function chooseStartLanguage(
  storage: Storage | null | undefined,
  browserLanguage: string | null | undefined,
  has: (lang: string) => boolean = (l) => store.has(l),
): string {
  const stored = readStored(storage);
  if (stored != null && has(stored)) return stored;
  const prefix = (browserLanguage || 'de').slice(0, 2).toLowerCase();
  if (has(prefix)) return prefix;
  return 'de';
}

function browserStorage(): Storage | null {
  try {
    return typeof localStorage !== 'undefined' ? localStorage : null;
  } catch {
    return null;
  }
}

function browserLanguage(): string | null {
  return typeof navigator !== 'undefined' ? navigator.language || null : null;
}

const current = $state({ lang: chooseStartLanguage(browserStorage(), browserLanguage()) });

export function currentLanguage(): string {
  return current.lang;
}

/** Switches to a language the store has and remembers it; other values are ignored. */
export function setLanguage(lang: string): void {
  if (!store.has(lang)) return;
  current.lang = lang;
  try {
    browserStorage()?.setItem(LANG_STORAGE_KEY, lang);
  } catch {
    // a refusing storage only means the choice is not remembered
  }
}

/** Chooses the start language again (the page does this once, at load). */
export function resetLanguageFromEnvironment(): void {
  current.lang = chooseStartLanguage(browserStorage(), browserLanguage());
}

export type TranslateValues = Record<string, string | number | boolean | null | undefined>;

/** Text of a key: current language, then German, then the key itself; `{name}` replaced literally. */
export function translate(key: string, values?: TranslateValues): string {
  return lookupText(store, current.lang, key, values);
}
