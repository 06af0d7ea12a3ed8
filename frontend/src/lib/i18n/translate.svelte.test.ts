import { afterEach, describe, expect, it } from 'vitest';
import { flushSync } from 'svelte';
import {
  availableLanguages,
  chooseStartLanguage,
  currentLanguage,
  languageName,
  setLanguage,
  translate,
  LANG_STORAGE_KEY,
} from './index';

function fakeStorage(value: string | null, fail = false): Storage {
  return {
    getItem: () => {
      if (fail) throw new Error('denied');
      return value;
    },
  } as unknown as Storage;
}

describe('start language', () => {
  it.each([
    [null, 'en-GB', 'en'],
    [null, 'en-US', 'en'],
    [null, 'fr-FR', 'de'],
    [null, '', 'de'],
    [null, null, 'de'],
    ['en', 'de-DE', 'en'],
    ['fr', 'en-GB', 'en'],
    ['fr', 'fr-FR', 'de'],
    ['EN', 'de-DE', 'de'],
    [null, 'EN-gb', 'en'],
  ])('stored %s, browser %s → %s', (stored, browser, want) => {
    expect(chooseStartLanguage(fakeStorage(stored), browser)).toBe(want);
  });

  it('ignores a storage that refuses reading', () => {
    expect(chooseStartLanguage(fakeStorage('en', true), 'de-DE')).toBe('de');
    expect(chooseStartLanguage(null, 'en-AU')).toBe('en');
  });
});

describe('language switch', () => {
  afterEach(() => {
    setLanguage('de');
    localStorage.clear();
  });

  it('lists the languages with their names', () => {
    expect(availableLanguages()).toEqual(['de', 'en']);
    expect([languageName('de'), languageName('en'), languageName('xx')]).toEqual(['Deutsch', 'English', 'xx']);
  });

  it('switches, stores the choice and ignores unknown languages', () => {
    setLanguage('en');
    expect(currentLanguage()).toBe('en');
    expect(localStorage.getItem(LANG_STORAGE_KEY)).toBe('en');
    expect(translate('app.tab_anchor')).toBe('Anchor Editor');
    setLanguage('fr');
    expect(currentLanguage()).toBe('en');
    expect(localStorage.getItem(LANG_STORAGE_KEY)).toBe('en');
    setLanguage('de');
    expect(translate('app.tab_anchor')).toBe('Anchor-Editor');
  });

  it('counted texts are chosen by the caller', () => {
    expect(translate('app.status_anchors_many', { n: 0 })).toBe('· 0 Anchors');
    expect(translate('log.count', { n: 1 })).toBe('1 Zeilen');
    expect(translate('no.such.key')).toBe('no.such.key');
  });

  it('re-runs reactive readers when the language changes', () => {
    const seen: string[] = [];
    const stop = $effect.root(() => {
      $effect(() => {
        seen.push(translate('app.tab_help'));
      });
    });
    flushSync();
    setLanguage('en');
    flushSync();
    stop();
    expect(seen).toEqual(['Hilfe', 'Help']);
  });
});
