import { describe, expect, it } from 'vitest';
import { dictionaryFiles, lookupText, mergeFiles, parseFiles } from './dictionaries';

// Key counts of every family; a family is checked once its files exist.
const FAMILY_KEYS: Record<string, number> = {
  anchoreditor: 135,
  anchorlist: 13,
  app: 27,
  blk: 167,
  blockeditor: 47,
  common: 28,
  diagnose: 40,
  help: 88,
  log: 5,
  project: 22,
  recorder: 77,
  reference: 107,
  run: 13,
  scriptrunner: 31,
  settings: 23,
  toolbox: 10,
};

const families = [...new Set(dictionaryFiles.map((f) => f.family))].sort();

describe('dictionaries', () => {
  it('has only known families, each in German and English', () => {
    for (const fam of families) {
      expect(Object.keys(FAMILY_KEYS), `unknown family ${fam}`).toContain(fam);
      const langs = dictionaryFiles.filter((f) => f.family === fam).map((f) => f.lang);
      expect(langs, fam).toEqual(['de', 'en']);
    }
  });

  it.each(families)('%s: same keys in the same order, the expected count, all prefixed and non-empty', (fam) => {
    const de = dictionaryFiles.find((f) => f.family === fam && f.lang === 'de')!;
    const en = dictionaryFiles.find((f) => f.family === fam && f.lang === 'en')!;
    const deKeys = Object.keys(de.entries);
    expect(Object.keys(en.entries)).toEqual(deKeys);
    expect(deKeys.length).toBe(FAMILY_KEYS[fam]);
    for (const k of deKeys) {
      expect(k.startsWith(`${fam}.`), k).toBe(true);
      expect(typeof de.entries[k] === 'string' && de.entries[k].length > 0, `de ${k}`).toBe(true);
      expect(typeof en.entries[k] === 'string' && en.entries[k].length > 0, `en ${k}`).toBe(true);
    }
  });

  it('keeps the same placeholders in both languages', () => {
    const names = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
    for (const fam of families) {
      const de = dictionaryFiles.find((f) => f.family === fam && f.lang === 'de')!.entries;
      const en = dictionaryFiles.find((f) => f.family === fam && f.lang === 'en')!.entries;
      for (const k of Object.keys(de)) expect(names(en[k]), k).toEqual(names(de[k]));
    }
  });

  it('merges files in file-name order and ignores files of another name form', () => {
    const files = parseFiles({
      './locales/b.en.json': { 'b.x': 'B' },
      './locales/a.de.json': { 'a.x': 'A' },
      './locales/readme.json': { 'r.x': 'R' },
      './locales/a.en.json': { 'a.x': 'A-en' },
    });
    expect(files.map((f) => f.file)).toEqual(['a.de.json', 'a.en.json', 'b.en.json']);
    const st = mergeFiles(files);
    expect([...st.keys()]).toEqual(['de', 'en']);
    expect([...st.get('en')!.keys()]).toEqual(['a.x', 'b.x']);
  });
});

describe('lookupText', () => {
  const st = mergeFiles(
    parseFiles({
      './locales/t.de.json': { 't.both': 'Deutsch', 't.de_only': 'Nur deutsch', 't.p': '{prefix}_1 und {prefix}_2 {n}' },
      './locales/t.en.json': { 't.both': 'English', 't.p': '{prefix}_1 and {prefix}_2 {n}' },
    }),
  );

  it.each([
    ['en', 't.both', 'English'],
    ['de', 't.both', 'Deutsch'],
    ['en', 't.de_only', 'Nur deutsch'],
    ['en', 't.nowhere', 't.nowhere'],
    ['fr', 't.both', 'Deutsch'],
  ])('%s %s → %s', (lang, key, want) => {
    expect(lookupText(st, lang, key)).toBe(want);
  });

  it('replaces every occurrence literally and leaves unknown placeholders alone', () => {
    expect(lookupText(st, 'en', 't.p', { prefix: 'x' })).toBe('x_1 and x_2 {n}');
    // "$&" would expand in a RegExp replacement; here it stays as typed
    expect(lookupText(st, 'en', 't.p', { prefix: '$&', n: 0, unused: 'y' })).toBe('$&_1 and $&_2 0');
  });
});
