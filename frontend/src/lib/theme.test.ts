import { afterEach, describe, expect, it, vi } from 'vitest';
import { applyTheme, blockThemeNameForNow, readStoredTheme, resolveTheme, setTheme, THEME_STORAGE_KEY } from './theme';

function prefersLight(light: boolean) {
  window.matchMedia = vi.fn().mockImplementation((q: string) => ({
    matches: q === '(prefers-color-scheme: light)' ? light : !light,
    media: q,
  })) as unknown as typeof window.matchMedia;
}

afterEach(() => {
  localStorage.clear();
  document.documentElement.removeAttribute('data-theme');
  vi.restoreAllMocks();
});

describe('stored theme', () => {
  it.each([
    [null, 'auto'],
    ['auto', 'auto'],
    ['light', 'light'],
    ['dark', 'dark'],
    ['Dark', 'auto'],
    ['LIGHT', 'auto'],
    [' dark', 'auto'],
    ['blue', 'auto'],
  ])('%s reads as %s', (stored, want) => {
    if (stored !== null) localStorage.setItem(THEME_STORAGE_KEY, stored);
    expect(readStoredTheme()).toBe(want);
  });

  it('reads auto when the storage refuses', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(readStoredTheme()).toBe('auto');
  });
});

describe('applying', () => {
  it('sets or removes data-theme and raises qv-theme-changed every time', () => {
    const seen: unknown[] = [];
    const listener = (e: Event) => seen.push((e as CustomEvent).detail);
    window.addEventListener('qv-theme-changed', listener);
    setTheme('light');
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe('light');
    setTheme('auto');
    expect(document.documentElement.hasAttribute('data-theme')).toBe(false);
    applyTheme('dark');
    window.removeEventListener('qv-theme-changed', listener);
    expect(seen).toEqual([{ theme: 'light' }, { theme: 'auto' }, { theme: 'dark' }]);
  });

  it('still applies when the storage refuses writing', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    setTheme('dark');
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
  });

  it('resolves auto through the desktop preference and picks the block theme', () => {
    prefersLight(true);
    expect(resolveTheme('auto')).toBe('light');
    expect(blockThemeNameForNow()).toBe('korvane_light');
    setTheme('dark');
    expect(blockThemeNameForNow()).toBe('korvane_dark');
    prefersLight(false);
    expect(resolveTheme('auto')).toBe('dark');
    expect(resolveTheme('light')).toBe('light');
  });
});
