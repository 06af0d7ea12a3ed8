#!/usr/bin/env node
// Runs the browser tests: every e2e/*.e2e.mjs (or the files given) against the
// built page in dist/, served on 127.0.0.1, in headless Chromium.
// Each test file exports `tests`: [{ name, run(ctx), timeoutMs? }].
import { readdir, mkdir, access } from 'node:fs/promises';
import { join, resolve, basename } from 'node:path';
import { pathToFileURL } from 'node:url';
import { distDir, launchBrowser, openPage, outDir, serveDist, stubEval } from './harness.mjs';

const here = new URL('.', import.meta.url).pathname;
const TEST_TIMEOUT_MS = Number(process.env.E2E_TIMEOUT_MS ?? 30000);

async function main() {
  const args = process.argv.slice(2);
  const filter = process.env.E2E_FILTER ?? '';
  const files = args.length
    ? args.map((a) => resolve(a))
    : (await readdir(here)).filter((f) => f.endsWith('.e2e.mjs')).sort().map((f) => join(here, f));

  try {
    await access(join(distDir, 'index.html'));
  } catch {
    console.error('e2e: dist/index.html missing; run `npm run build` first');
    process.exit(2);
  }
  await mkdir(outDir, { recursive: true });

  const server = await serveDist();
  const browser = await launchBrowser();
  let passed = 0;
  let failed = 0;
  try {
    for (const file of files) {
      const mod = await import(pathToFileURL(file).href);
      for (const test of mod.tests ?? []) {
        const full = `${basename(file)}: ${test.name}`;
        if (filter && !full.includes(filter)) continue;
        const opened = [];
        const ctx = {
          browser,
          baseUrl: server.url,
          outDir,
          async open(opts) {
            const o = await openPage(browser, server.url, opts);
            opened.push(o);
            return o;
          },
          stubEval,
          async screenshot(page, name) {
            const path = join(outDir, `${name}.png`);
            await page.screenshot({ path });
            console.log(`  screenshot: ${path}`);
            return path;
          },
        };
        const started = Date.now();
        try {
          let timer;
          await Promise.race([
            test.run(ctx),
            new Promise((_, reject) => {
              const limit = Math.max(TEST_TIMEOUT_MS, test.timeoutMs ?? 0);
              timer = setTimeout(() => reject(new Error(`timed out after ${limit} ms`)), limit);
            }),
          ]).finally(() => clearTimeout(timer));
          const errors = opened.flatMap((o) => o.pageErrors);
          if (errors.length) throw new Error(`uncaught errors in the page:\n  ${errors.join('\n  ')}`);
          passed += 1;
          console.log(`ok - ${full} (${Date.now() - started} ms)`);
        } catch (e) {
          failed += 1;
          console.log(`not ok - ${full}\n  ${String(e && e.stack ? e.stack : e).split('\n').join('\n  ')}`);
          const last = opened[opened.length - 1];
          if (last) {
            const shot = join(outDir, `FAILED-${basename(file, '.e2e.mjs')}-${passed + failed}.png`);
            await last.page.screenshot({ path: shot }).catch(() => {});
            console.log(`  screenshot: ${shot}`);
          }
        } finally {
          for (const o of opened) await o.context.close().catch(() => {});
        }
      }
    }
  } finally {
    await browser.close();
    await server.close();
  }
  console.log(`e2e: ${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  process.exit(2);
});
