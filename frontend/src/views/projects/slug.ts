/** Folder name of a new project, derived from its name. */
export function projectSlug(name: string): string {
  return name
    .trim()
    .toLowerCase()
    .replaceAll('ä', 'ae')
    .replaceAll('ö', 'oe')
    .replaceAll('ü', 'ue')
    .replaceAll('ß', 'ss')
    .replace(/\s+/g, '-')
    .replace(/[^a-z0-9_-]/g, '')
    .replace(/^-+|-+$/g, '');
}

/** The folder a new project goes to, or null while a parent or a name is missing. */
export function targetFolder(parent: string, name: string): string | null {
  if (!parent || !name) return null;
  return `${parent}/${projectSlug(name) || 'projekt'}`;
}

/**
 * The folder that holds `path` (trailing slashes ignored): where a new project
 * goes by default, next to the open one. Empty for a path without a folder.
 */
export function parentFolderOf(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  if (!trimmed) return path ? '/' : '';
  const cut = trimmed.lastIndexOf('/');
  if (cut < 0) return '';
  return cut === 0 ? '/' : trimmed.slice(0, cut);
}
