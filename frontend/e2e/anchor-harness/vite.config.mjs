// Builds the test page into e2e/out/anchor-harness (never shipped).
import { fileURLToPath } from 'node:url';
import { svelte, vitePreprocess } from '@sveltejs/vite-plugin-svelte';
import { defineConfig } from 'vite';

const here = fileURLToPath(new URL('.', import.meta.url));

export default defineConfig({
  root: here,
  base: './',
  logLevel: 'warn',
  plugins: [svelte({ configFile: false, preprocess: vitePreprocess() })],
  build: {
    outDir: fileURLToPath(new URL('../out/anchor-harness', import.meta.url)),
    emptyOutDir: true,
  },
});
