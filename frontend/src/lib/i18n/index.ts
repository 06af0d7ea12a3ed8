export {
  translate,
  currentLanguage,
  setLanguage,
  availableLanguages,
  languageName,
  chooseStartLanguage,
  resetLanguageFromEnvironment,
  LANG_STORAGE_KEY,
} from './state.svelte';
export type { TranslateValues } from './state.svelte';
export { dictionaryFiles } from './dictionaries';
export { message, asIs, shown } from './message';
export type { Message } from './message';
