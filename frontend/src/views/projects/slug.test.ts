import { describe, expect, it } from 'vitest';
import { parentFolderOf, projectSlug, targetFolder } from './slug';

describe('projectSlug', () => {
  it.each([
    ['Mein Workflow', 'mein-workflow'],
    ['Über Größe', 'ueber-groesse'],
    ['ÄÖÜ äöü', 'aeoeue-aeoeue'],
    ['Café', 'caf'],
    ['a - b', 'a---b'],
    ['  - x -  ', 'x'],
    ['!!!', ''],
    ['   ', ''],
    ['Tab\tund\n\nZeile', 'tab-und-zeile'],
    ['snake_case-42', 'snake_case-42'],
    ['--a--', 'a'],
  ])('%j → %j', (name, slug) => {
    expect(projectSlug(name)).toBe(slug);
  });
});

describe('targetFolder', () => {
  it.each([
    ['/home/user/Korvane', 'Mein Workflow', '/home/user/Korvane/mein-workflow'],
    ['/home/user/Korvane', '!!!', '/home/user/Korvane/projekt'],
    ['/home/user/Korvane', '   ', '/home/user/Korvane/projekt'],
    ['/', 'x', '//x'],
    ['/data/', 'x', '/data//x'],
    ['', 'x', null],
    ['/data', '', null],
  ])('%j + %j → %j', (parent, name, want) => {
    expect(targetFolder(parent, name)).toBe(want);
  });
});

describe('parentFolderOf', () => {
  it.each([
    ['/home/anna/Korvane/default', '/home/anna/Korvane'],
    ['/home/anna/Korvane/default/', '/home/anna/Korvane'],
    ['/projekt', '/'],
    ['/', '/'],
    ['relativ', ''],
    ['', ''],
  ])('%j → %j', (path, want) => {
    expect(parentFolderOf(path)).toBe(want);
  });
});
