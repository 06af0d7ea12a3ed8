import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { scaledTimeout } from './src/lib/testing/timeouts.ts';
import { embeddedNotices } from './notices.mjs';

// One module script and one style sheet, served by the shell from its own scheme.
export default defineConfig({
  // KORVANE_NOTICES names the file for the copyright notices of the packages
  // the bundle embeds (the program's build sets it for its package).
  plugins: [svelte(), embeddedNotices(process.env.KORVANE_NOTICES)],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rollupOptions: { output: { codeSplitting: false } },
    // One module on purpose: the shell serves it from memory, never over a
    // network (about 1.5 MB today; the warning stays for a bundle grown past 3 MB).
    chunkSizeWarningLimit: 3000,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    setupFiles: ['src/lib/testing/setup.ts'],
    // the palette sheet is read as text by the contrast tests
    css: { include: [/app\.css/] },
    // Limits for a hung test only: on a busy machine a test may take long.
    testTimeout: scaledTimeout(120000),
    hookTimeout: scaledTimeout(120000),
  },
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
});
