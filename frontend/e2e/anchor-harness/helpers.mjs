// Shared pieces of the harness-page browser tests.
import { openPage } from '../harness.mjs';
import { harnessUrl } from './serve.mjs';

export const sample = (path, fx = 0.5, fy = 0.5) => ({ path, click_offset: { frac_x: fx, frac_y: fy } });

/**
 * Stub set-up (runs in the page): images of the requested sizes drawn on a
 * canvas, crop commands that hand out numbered paths.
 */
export function setupCropper(stub, arg) {
  window.__harnessInit = arg.init ?? {};
  const sizes = arg.sizes ?? {};
  stub.handlers.read_image_data_url = ({ path }) => {
    if (arg.unreadable && arg.unreadable.includes(path)) throw `Datei nicht gefunden: ${path}`;
    const [w, h] = sizes[path] ?? [400, 200];
    const c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    const g = c.getContext('2d');
    for (let y = 0; y < h; y += 10) {
      for (let x = 0; x < w; x += 10) {
        g.fillStyle = `rgb(${(x * 7) % 256}, ${(y * 5) % 256}, ${((x + y) * 3) % 256})`;
        g.fillRect(x, y, 10, 10);
      }
    }
    g.fillStyle = '#fff';
    g.fillRect(Math.floor(w / 2) - 20, Math.floor(h / 2) - 8, 40, 16);
    return c.toDataURL('image/png');
  };
  let n = 0;
  stub.handlers.crop_capture_to_anchor = ({ anchorName }) => `${anchorName}/sample_${n++}.png`;
  stub.handlers.crop_sample_in_place = ({ sampleRelativePath }) => sampleRelativePath.replace(/\.png$/, `_crop${n++}.png`);
  stub.handlers.remove_anchor_image = () => null;
  const refs = arg.references ?? {};
  stub.handlers.get_anchor_reference_full = ({ anchorName }) => refs[anchorName] ?? null;
  window.addEventListener('qv-anchors-changed', () => stub.calls.push({ cmd: '(qv-anchors-changed)', args: {} }));
}

/**
 * Opens the harness page; `run` wraps each test so its contexts close and page
 * errors fail it. The pages are kept per test: tests run side by side.
 */
export async function openHarness(ctx, arg, opts = {}) {
  const o = await openPage(ctx.browser, await harnessUrl(), { setup: setupCropper, arg, ...opts });
  (ctx.harnessPages ??= []).push(o);
  return o;
}

export function harnessTests(list) {
  return list.map((t) => ({
    name: t.name,
    async run(ctx) {
      const openedPages = (ctx.harnessPages = []);
      try {
        await t.run(ctx);
        const errors = openedPages.flatMap((o) => o.pageErrors);
        if (errors.length) throw new Error(`uncaught errors in the page:\n  ${errors.join('\n  ')}`);
      } catch (e) {
        const last = openedPages[openedPages.length - 1];
        if (last) await ctx.screenshot(last.page, 'FAILED-cropper').catch(() => {});
        throw e;
      } finally {
        for (const o of openedPages) await o.context.close().catch(() => {});
      }
    },
  }));
}

export const harnessState = (page) => page.evaluate(() => window.__harness.state());
