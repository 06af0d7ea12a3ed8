// Every dictionary file under locales/ is compiled in; the file name alone
// ("<family>.<lang>.json") decides the family and the language.

export type Dictionary = Record<string, string>;

export interface DictionaryFile {
  file: string;
  family: string;
  lang: string;
  entries: Dictionary;
}

const modules = import.meta.glob<Dictionary>('./locales/*.json', { eager: true, import: 'default' });

const FILE_RE = /^(.+)\.([a-z]{2})\.json$/;

export function parseFiles(mods: Record<string, Dictionary>): DictionaryFile[] {
  const files: DictionaryFile[] = [];
  for (const [path, entries] of Object.entries(mods)) {
    const file = path.slice(path.lastIndexOf('/') + 1);
    const m = FILE_RE.exec(file);
    if (!m) continue;
    files.push({ file, family: m[1], lang: m[2], entries });
  }
  files.sort((a, b) => (a.file < b.file ? -1 : a.file > b.file ? 1 : 0));
  return files;
}

/** One map per language, filled in file-name order. */
export function mergeFiles(files: DictionaryFile[]): Map<string, Map<string, string>> {
  const store = new Map<string, Map<string, string>>();
  for (const f of files) {
    let map = store.get(f.lang);
    if (!map) {
      map = new Map();
      store.set(f.lang, map);
    }
    for (const [k, v] of Object.entries(f.entries)) map.set(k, v);
  }
  return store;
}

export const dictionaryFiles: DictionaryFile[] = parseFiles(modules);
export const store: Map<string, Map<string, string>> = mergeFiles(dictionaryFiles);

export type Store = Map<string, Map<string, string>>;

/** Current language, then German, then the key; every `{name}` replaced literally. */
export function lookupText(
  st: Store,
  lang: string,
  key: string,
  values?: Record<string, unknown>,
): string {
  let text = st.get(lang)?.get(key) ?? st.get('de')?.get(key) ?? key;
  if (values) {
    for (const name of Object.keys(values)) {
      text = text.split(`{${name}}`).join(String(values[name]));
    }
  }
  return text;
}
