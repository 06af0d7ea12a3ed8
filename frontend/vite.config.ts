import { createLogger, defineConfig, type Plugin } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { scaledTimeout } from './src/lib/testing/timeouts.ts';
import { embeddedNotices } from './notices.mjs';

// With KORVANE_WERROR=ON (the test command's builds) a warning of the page's
// build fails it, as a compiler warning fails the program's: a newcomer reads
// any warning of scripts/run.sh as a failure.
const logger = createLogger();
const warnings: string[] = [];
if (process.env.KORVANE_WERROR === 'ON') {
  for (const level of ['warn', 'warnOnce'] as const) {
    const print = logger[level].bind(logger);
    logger[level] = (message, options) => {
      warnings.push(message);
      print(message, options);
    };
  }
}
const failOnWarnings: Plugin = {
  name: 'korvane-fail-on-warnings',
  apply: 'build',
  closeBundle() {
    if (warnings.length > 0) throw new Error(`the page's build gave ${warnings.length} warning(s) (see above)`);
  },
};

// One module script and one style sheet, served by the shell from its own scheme.
export default defineConfig({
  customLogger: logger,
  // KORVANE_NOTICES names the file for the copyright notices of the packages
  // the bundle embeds (the program's build sets it for its package).
  plugins: [svelte(), embeddedNotices(process.env.KORVANE_NOTICES), failOnWarnings],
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
