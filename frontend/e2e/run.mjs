#!/usr/bin/env node
// Runs the browser tests: every e2e/*.e2e.mjs (or the files given) against the
// built page in dist/, served on 127.0.0.1, in headless Chromium.
// Each test file exports `tests`: [{ name, run(ctx), timeoutMs? }].
import { readdir, mkdir, access } from 'node:fs/promises';
import { availableParallelism } from 'node:os';
import { join, resolve, basename } from 'node:path';
import { pathToFileURL } from 'node:url';
import { distDir, launchBrowser, openPage, outDir, scaled, serveDist, stubEval, TIMEOUT_FACTOR, waitUntil } from './harness.mjs';

const here = new URL('.', import.meta.url).pathname;
// A limit for a hung test only, never a clock the test races: a test that
// takes long on a busy machine still passes. E2E_TIMEOUT_MS overrides it,
// KORVANE_TEST_TIMEOUT_FACTOR scales it (and every wait of the tests).
const TEST_TIMEOUT_MS = scaled(Number(process.env.E2E_TIMEOUT_MS ?? 180000));
// Tests at a time, each in contexts of its own; much of a test's time is
// spent waiting on the page's timers.
const WORKERS = Math.max(1, Number(process.env.E2E_WORKERS ?? Math.min(4, availableParallelism())));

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
  const queue = [];
  for (const file of files) {
    const mod = await import(pathToFileURL(file).href);
    for (const test of mod.tests ?? []) {
      const full = `${basename(file)}: ${test.name}`;
      if (!filter || full.includes(filter)) queue.push({ file, test, full, index: queue.length + 1 });
    }
  }
  let passed = 0;
  let failed = 0;
  // Each test has its own pages and contexts; a test's lines are printed
  // together once it ends.
  const runOne = async ({ file, test, full, index }) => {
    const out = [];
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
      waitUntil,
      async screenshot(page, name) {
        const path = join(outDir, `${name}.png`);
        await page.screenshot({ path });
        out.push(`  screenshot: ${path}`);
        return path;
      },
    };
    const started = Date.now();
    try {
      let timer;
      await Promise.race([
        test.run(ctx),
        new Promise((_, reject) => {
          const limit = Math.max(TEST_TIMEOUT_MS, scaled(test.timeoutMs ?? 0));
          timer = setTimeout(
            () =>
              reject(
                new Error(
                  `hung: not done after ${limit} ms (the limit for a hang, KORVANE_TEST_TIMEOUT_FACTOR=${TIMEOUT_FACTOR}); ` +
                    'a wait of the test did not end',
                ),
              ),
            limit,
          );
        }),
      ]).finally(() => clearTimeout(timer));
      const errors = opened.flatMap((o) => o.pageErrors);
      if (errors.length) throw new Error(`uncaught errors in the page:\n  ${errors.join('\n  ')}`);
      passed += 1;
      out.push(`ok - ${full} (${Date.now() - started} ms)`);
    } catch (e) {
      failed += 1;
      out.push(`not ok - ${full}\n  ${String(e && e.stack ? e.stack : e).split('\n').join('\n  ')}`);
      const last = opened[opened.length - 1];
      if (last) {
        const shot = join(outDir, `FAILED-${basename(file, '.e2e.mjs')}-${index}.png`);
        await last.page.screenshot({ path: shot }).catch(() => {});
        out.push(`  screenshot: ${shot}`);
      }
    } finally {
      for (const o of opened) await o.context.close().catch(() => {});
      console.log(out.join('\n'));
    }
  };
  try {
    const worker = async () => {
      for (let next = queue.shift(); next; next = queue.shift()) await runOne(next);
    };
    await Promise.all(Array.from({ length: WORKERS }, worker));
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
