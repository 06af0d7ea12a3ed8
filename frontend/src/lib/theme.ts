// The stored look (auto, light, dark), applied as the root's data-theme attribute.
import { PageEvents } from './events';

export type ThemeChoice = 'auto' | 'light' | 'dark';
export type ResolvedTheme = 'light' | 'dark';

export const THEME_STORAGE_KEY = 'qv_theme';

/** The stored choice; anything but the three exact texts counts as auto. */
export function readStoredTheme(): ThemeChoice {
  let value: string | null = null;
  try {
    value = localStorage.getItem(THEME_STORAGE_KEY);
  } catch {
    return 'auto';
  }
  return value === 'light' || value === 'dark' || value === 'auto' ? value : 'auto';
}

export function applyTheme(choice: ThemeChoice): void {
  const root = document.documentElement;
  if (choice === 'auto') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', choice);
  window.dispatchEvent(new CustomEvent(PageEvents.themeChanged, { detail: { theme: choice } }));
}

export function setTheme(choice: ThemeChoice): void {
  try {
    localStorage.setItem(THEME_STORAGE_KEY, choice);
  } catch {
    // applied for this page only
  }
  applyTheme(choice);
}

export function resolveTheme(choice: ThemeChoice = readStoredTheme()): ResolvedTheme {
  if (choice === 'light' || choice === 'dark') return choice;
  const prefersLight =
    typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: light)').matches;
  return prefersLight ? 'light' : 'dark';
}

export type BlockThemeName = 'korvane_light' | 'korvane_dark';

export function blockThemeNameForNow(): BlockThemeName {
  return resolveTheme() === 'light' ? 'korvane_light' : 'korvane_dark';
}
