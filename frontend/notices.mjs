// The copyright notices of the npm packages the page's bundle embeds, written
// as paragraphs of a Debian copyright file (DEP-5) for the program's package:
// the bundle is compiled into the program, so their licences go with it.
// Which packages: those with a module in the bundle (not package.json's
// dependencies: Svelte's runtime is a devDependency, Blockly's jsdom is not
// in the bundle). Versions and licences come from package-lock.json, the
// licence texts from node_modules.
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const frontendDir = dirname(fileURLToPath(import.meta.url));

// Licences Debian ships in /usr/share/common-licenses: a package without a
// licence file of its own may point there (its copyright lines still come
// from its sources).
const COMMON_LICENSES = { 'Apache-2.0': 'Apache-2.0' };
// SPDX names as the copyright format spells them.
const DEP5_NAMES = { MIT: 'Expat' };

/** The node_modules directory of the package a module belongs to, or null. */
export function packageDirOf(moduleId) {
  const path = moduleId.replace(/^\0+/, '').split('?')[0];
  const at = path.lastIndexOf(`${sep}node_modules${sep}`);
  if (at < 0) return null;
  const rest = path.slice(at + 14).split(sep);
  const depth = rest[0].startsWith('@') ? 2 : 1;
  if (rest.length <= depth) return null;
  return path.slice(0, at + 14) + rest.slice(0, depth).join(sep);
}

function licenceFiles(dir) {
  return readdirSync(dir)
    .filter((f) => /^(licen[cs]e|copying|notice)([.-].*)?$/i.test(f))
    .sort()
    .map((f) => ({ name: f, text: readFileSync(join(dir, f), 'utf8') }));
}

// "Copyright (C) 2018-2021 by Marijn Haverbeke <…> and others" and
// "Copyright 2019 Google LLC" (a licence header) → one line per holder with
// the span of years: "2018-2021 Marijn Haverbeke <…> and others". A notice
// without years counts only with its (c) or ©: "Copyright (c) Luke Edwards
// <…>" is a holder, "Grant of Copyright License" in a licence's text is not.
export function copyrightLines(texts) {
  const holders = new Map();
  const pattern =
    /Copyright\s+(?:(?:\([cC]\)\s*|©\s*)?(\d{4})(?:\s*[-–]\s*(\d{4}))?,?\s+|(?:\([cC]\)|©)\s*)(?:by\s+)?([^\n*]+)/g;
  for (const text of texts) {
    for (const m of text.matchAll(pattern)) {
      const holder = m[3].replace(/\[([^\]]*)\]\([^)]*\)/g, '$1').replace(/\\n.*$/, '').trim();
      if (!holder) continue;
      const from = m[1] === undefined ? undefined : Number(m[1]);
      const to = m[1] === undefined ? undefined : Number(m[2] ?? m[1]);
      const known = holders.get(holder);
      if (!known || known[0] === undefined) holders.set(holder, [from, to]);
      else if (from !== undefined) holders.set(holder, [Math.min(known[0], from), Math.max(known[1], to)]);
    }
  }
  return [...holders].map(([holder, [from, to]]) =>
    from === undefined ? holder : `${from === to ? from : `${from}-${to}`} ${holder}`,
  );
}

// What a bundled file was compiled from: its source map's sources, where
// minified files kept their licence headers.
function sourceTexts(file) {
  const texts = [];
  for (const path of [file, `${file}.map`]) {
    let text;
    try {
      text = readFileSync(path, 'utf8');
    } catch {
      continue; // a virtual module, or no map beside it
    }
    if (path === file) {
      texts.push(text.slice(0, 4000));
      continue;
    }
    try {
      for (const source of JSON.parse(text).sourcesContent ?? []) if (source) texts.push(source.slice(0, 4000));
    } catch {
      // not a source map after all
    }
  }
  return texts;
}

/** A field's continuation lines: each indented by one blank, an empty line as ".". */
function continuation(text) {
  return text
    .replace(/\r\n?/g, '\n')
    .replace(/\s+$/, '')
    .split('\n')
    .map((l) => (l.trim() === '' ? ' .' : ` ${l.replace(/\s+$/, '')}`))
    .join('\n');
}

/**
 * One entry per embedded package: name, version, SPDX licence, copyright
 * lines and the licence files. Throws when a package has nothing to ship.
 */
export function embeddedPackages(moduleIds, lockPath = join(frontendDir, 'package-lock.json')) {
  const lock = JSON.parse(readFileSync(lockPath, 'utf8'));
  const dirs = new Map();
  for (const id of moduleIds) {
    const dir = packageDirOf(id);
    if (!dir) continue;
    if (!dirs.has(dir)) dirs.set(dir, []);
    dirs.get(dir).push(id.replace(/^\0+/, '').split('?')[0]);
  }
  const out = [];
  for (const [dir, modules] of dirs) {
    const key = relative(dirname(lockPath), dir).split(sep).join('/');
    const entry = lock.packages?.[key];
    if (!entry) throw new Error(`notices: ${key} is in the bundle but not in package-lock.json`);
    const manifest = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'));
    const files = licenceFiles(dir);
    const license = entry.license ?? manifest.license;
    if (typeof license !== 'string' || !license) throw new Error(`notices: ${key} names no licence`);
    if (!files.some((f) => !/^notice/i.test(f.name)) && !COMMON_LICENSES[license]) {
      throw new Error(`notices: ${key} (${license}) ships no licence text to pass on`);
    }
    let copyright = copyrightLines(files.map((f) => f.text));
    // e.g. Blockly: no licence file, a licence header in every source file
    if (!copyright.length) copyright = copyrightLines(modules.flatMap(sourceTexts));
    if (!copyright.length) throw new Error(`notices: ${key} names no copyright holder`);
    out.push({ name: manifest.name, version: entry.version ?? manifest.version, path: key, license, copyright, files });
  }
  return out.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
}

/** The copyright file's paragraphs for the embedded packages. */
export function copyrightParagraphs(packages) {
  return packages
    .map((p) => {
      const name = DEP5_NAMES[p.license] ?? p.license;
      const own = p.files.filter((f) => !/^notice/i.test(f.name));
      const notices = p.files.filter((f) => /^notice/i.test(f.name));
      const text = own.length
        ? own.map((f) => f.text).join('\n\n')
        : `On Debian systems, the complete text of this licence can be found in\n"/usr/share/common-licenses/${COMMON_LICENSES[p.license]}".`;
      const lines = [
        `Files: frontend/node_modules/${p.path.replace(/^node_modules\//, '')}/*`,
        `Copyright: ${p.copyright.join('\n ')}`,
        `License: ${name}`,
        continuation(text),
        `Comment: ${p.name} ${p.version}, compiled into /usr/bin/korvane as part of its window's page.`,
      ];
      if (notices.length) lines.push(' Its notice:', ' .', continuation(notices.map((f) => f.text).join('\n\n')));
      return lines.join('\n');
    })
    .join('\n\n');
}

/**
 * Vite plugin: with `out` set, writes the paragraphs of the packages the
 * bundle holds to that file after each build; without it, does nothing.
 */
export function embeddedNotices(out) {
  return {
    name: 'korvane-embedded-notices',
    apply: 'build',
    generateBundle(_options, bundle) {
      if (!out) return;
      const ids = new Set();
      for (const item of Object.values(bundle)) {
        if (item.type === 'chunk') for (const id of item.moduleIds) ids.add(id);
      }
      writeFileSync(out, `${copyrightParagraphs(embeddedPackages(ids))}\n`);
    },
  };
}
