// Shared pieces of the browser tests: a static server for dist/, Debian's
// Chromium through playwright-core, and a page opener that injects the stub.
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { readFileSync } from 'node:fs';
import { extname, join, normalize, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const frontendDir = resolve(here, '..');
// The built page: dist/, or the build's copy named by E2E_DIST.
export const distDir = process.env.E2E_DIST ? resolve(process.env.E2E_DIST) : join(frontendDir, 'dist');
export const outDir = process.env.E2E_OUT ? resolve(process.env.E2E_OUT) : join(here, 'out');
const stubSource = readFileSync(join(here, 'bridge-stub.js'), 'utf8');

// Limits that only catch a hang; a busy machine (CI, a laptop building
// something else) scales them with KORVANE_TEST_TIMEOUT_FACTOR.
export const TIMEOUT_FACTOR = (() => {
  const f = Number(process.env.KORVANE_TEST_TIMEOUT_FACTOR ?? 1);
  return Number.isFinite(f) && f > 0 ? f : 1;
})();
export const scaled = (ms) => Math.round(ms * TIMEOUT_FACTOR);
/** One wait of a test (a locator, a function, a navigation): below the test's limit, so the failure names it. */
export const WAIT_TIMEOUT_MS = scaled(60000);

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
};

export async function serveDist(root = distDir) {
  const server = createServer(async (req, res) => {
    try {
      const url = new URL(req.url ?? '/', 'http://127.0.0.1');
      let path = decodeURIComponent(url.pathname);
      if (path.endsWith('/')) path += 'index.html';
      const file = normalize(join(root, path));
      if (!file.startsWith(root)) {
        res.writeHead(403).end();
        return;
      }
      const st = await stat(file).catch(() => null);
      const target = st && st.isFile() ? file : join(root, 'index.html');
      const body = await readFile(target);
      res.writeHead(200, { 'content-type': TYPES[extname(target)] ?? 'application/octet-stream', 'cache-control': 'no-store' });
      res.end(body);
    } catch (e) {
      res.writeHead(500).end(String(e));
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((ok) => server.close(ok)) };
}

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

/** Playwright gives every launch a fresh, temporary user-data-dir. */
export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
}

/**
 * Opens the built page in a fresh context with the stub installed.
 * `setup(stub, arg)` runs inside the page before its scripts, on every load.
 */
export async function openPage(browser, baseUrl, { setup, arg, colorScheme = 'dark', locale = 'de-DE', viewport } = {}) {
  const context = await browser.newContext({
    colorScheme,
    locale,
    viewport: viewport ?? { width: 1280, height: 800 },
  });
  context.setDefaultTimeout(WAIT_TIMEOUT_MS);
  context.setDefaultNavigationTimeout(WAIT_TIMEOUT_MS);
  const page = await context.newPage();
  const pageErrors = [];
  const consoleErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') consoleErrors.push(m.text());
  });
  await page.addInitScript(stubSource);
  if (setup) {
    await page.addInitScript(`(${setup.toString()})(window.__stub, ${JSON.stringify(arg ?? null)});`);
  }
  await page.goto(baseUrl);
  await page.waitForSelector('#app > *');
  return { page, context, pageErrors, consoleErrors };
}

/** Reads a value from the stub inside the page. */
export function stubEval(page, fn, arg) {
  return page.evaluate(`(${fn.toString()})(window.__stub, ${JSON.stringify(arg ?? null)})`);
}

/**
 * Waits until `fn(arg)` is true inside the page; a failure says what was awaited.
 * `what` names the awaited state, e.g. "the autosave's save_anchor call".
 */
export async function waitUntil(page, what, fn, arg) {
  try {
    await page.waitForFunction(fn, arg ?? null, { timeout: WAIT_TIMEOUT_MS });
  } catch (e) {
    throw new Error(`waiting for ${what}: ${String(e && e.message ? e.message : e).split('\n')[0]}`);
  }
}

/**
 * The contrast of an element's text against what is painted behind it: its
 * own and its ancestors' backgrounds, composited down to the first opaque
 * one (the page's base under all), as WCAG reckons it (1 to 21).
 */
export function textContrast(locator) {
  return locator.evaluate((el) => {
    // "rgb(…)"/"rgba(…)" in 0..255, or "color(srgb r g b / a)" (what
    // color-mix() computes to) in 0..1
    const rgba = (c) => {
      const v = c.match(/[\d.]+/g).map(Number);
      const scale = c.startsWith('color(') ? 255 : 1;
      return { rgb: v.slice(0, 3).map((x) => x * scale), a: v.length > 3 ? v[3] : 1 };
    };
    const over = (top, under) => top.rgb.map((v, i) => v * top.a + under[i] * (1 - top.a));
    const layers = [];
    for (let n = el; n; n = n.parentElement) {
      const bg = rgba(getComputedStyle(n).backgroundColor);
      if (bg.a > 0) layers.push(bg);
      if (bg.a >= 1) break;
    }
    const base = layers.length && layers[layers.length - 1].a >= 1 ? layers.pop().rgb : [255, 255, 255];
    const bg = layers.reduceRight((under, top) => over(top, under), base);
    const fg = over(rgba(getComputedStyle(el).color), bg);
    const lum = (rgb) =>
      rgb
        .map((v) => v / 255)
        .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
        .reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
    const [hi, lo] = [lum(fg), lum(bg)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  });
}

/** Drags the first block of the toolbox's "Aktionen" into the middle of the block editor's workspace. */
export async function dragActionBlockIntoWorkspace(page) {
  await page.locator('.blocklyToolboxCategory', { hasText: 'Aktionen' }).first().click();
  const block = page.locator('.blocklyFlyout .blocklyDraggable').first();
  await block.waitFor();
  const from = await block.boundingBox();
  const ws = await page.locator('[data-pane=blocks] [data-role=workspace]').boundingBox();
  await page.mouse.move(from.x + 10, from.y + 10);
  await page.mouse.down();
  await page.mouse.move(from.x + 60, from.y + 30, { steps: 5 });
  await page.mouse.move(ws.x + ws.width / 2, ws.y + ws.height / 2, { steps: 10 });
  await page.mouse.up();
}
