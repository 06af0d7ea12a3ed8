// The sample cropper on the harness page (a stand-in of the editor state), with
// the bridge stub answering the image and crop commands.
import assert from 'node:assert/strict';
import { harnessState, harnessTests, openHarness, sample } from './anchor-harness/helpers.mjs';

const openCropper = async (page, path, mode = 'new') => {
  await page.evaluate(([p, m]) => window.__harness.open({ path: p, mode: m }), [path, mode]);
  await page.locator('.qv-cropper img').waitFor();
  // the first fit runs after the layout
  await page.waitForFunction(() => document.querySelector('.qv-cropper img').getBoundingClientRect().width > 0);
};

// What the screen actions ask on their own when the page opens; not the cropper's commands.
const ASKED_ON_MOUNT = ['get_anchor_reference_full', 'get_hotkey_keys'];

const imgBox = (page) => page.locator('.qv-cropper .frame').boundingBox();
const readout = async (page) => (await page.locator('[data-readout]').textContent()).trim();

/** Drags with the mouse between two points given in image pixels (at the current zoom). */
async function dragImage(page, from, to, scale = 1) {
  const b = await imgBox(page);
  await page.mouse.move(b.x + from[0] * scale, b.y + from[1] * scale);
  await page.mouse.down();
  await page.mouse.move(b.x + ((from[0] + to[0]) / 2) * scale, b.y + ((from[1] + to[1]) / 2) * scale);
  await page.mouse.move(b.x + to[0] * scale, b.y + to[1] * scale);
  await page.mouse.up();
}

async function dragElement(page, selector, by) {
  const b = await page.locator(selector).boundingBox();
  const x = b.x + b.width / 2;
  const y = b.y + b.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + by[0] / 2, y + by[1] / 2);
  await page.mouse.move(x + by[0], y + by[1]);
  await page.mouse.up();
}

export const tests = harnessTests([
  {
    name: 'cropper: drawn selection in either direction, three new samples in a row',
    async run(ctx) {
      const { page } = await openHarness(ctx, { init: { name: '  ok_button ' }, sizes: { 'captures/capture_1.png': [400, 200] } });
      await openCropper(page, 'captures/capture_1.png');
      assert.equal((await page.locator('.qv-cropper .title').textContent()).trim(), 'Capture · 400×200 px');
      assert.equal((await page.locator('[data-zoom-value]').textContent()).trim(), '100%', 'a small image opens at 100 %');
      assert.equal(await readout(page), 'Ziehe einen Rahmen · Mausrad zoomt · Scrollbars zum Schwenken');
      assert.equal((await page.locator('[data-crop-save]').textContent()).trim(), 'Sample speichern');

      await dragImage(page, [140, 70], [40, 20]);
      assert.equal(await readout(page), 'Auswahl: 100 × 50 px');
      await ctx.screenshot(page, 'cropper-selection');
      await page.locator('[data-crop-save]').click();
      await page.locator('[data-saved-count]').waitFor();
      assert.equal((await page.locator('[data-saved-count]').textContent()).trim(), '✓ 1 Sample gespeichert');
      assert.equal(await readout(page), 'Nächste Region für weiteren Sample auswählen…');

      await dragImage(page, [40, 20], [140, 70]);
      await page.locator('[data-crop-save]').click();
      await page.getByText('✓ 2 Samples gespeichert').waitFor();
      await dragImage(page, [300, 150], [310, 160]);
      await page.locator('[data-crop-save]').click();
      await page.getByText('✓ 3 Samples gespeichert').waitFor();

      const args = await ctx.stubEval(page, (stub) => stub.callsOf('crop_capture_to_anchor'));
      const rect = { captureRelativePath: 'captures/capture_1.png', anchorName: 'ok_button', x: 40, y: 20, w: 100, h: 50 };
      assert.deepEqual(args, [rect, rect, { ...rect, x: 300, y: 150, w: 10, h: 10 }]);
      const st = await harnessState(page);
      assert.deepEqual(
        st.samples.map((s) => s.path),
        ['ok_button/sample_0.png', 'ok_button/sample_1.png', 'ok_button/sample_2.png'],
      );
      assert.equal(st.active, 2);
      assert.equal(st.info, 'Sample gespeichert (10×10).');
      assert.equal(st.open, true, 'the cropper stays open after a new-sample save');
    },
  },
  {
    name: 'cropper: a corner handle resizes from the opposite corner, also past it; moves stop at the edge',
    async run(ctx) {
      const { page } = await openHarness(ctx, { sizes: { 'c.png': [400, 200] } });
      await openCropper(page, 'c.png');
      await dragImage(page, [100, 50], [200, 150]);
      assert.equal(await readout(page), 'Auswahl: 100 × 100 px');

      // top-left handle dragged beyond the bottom-right corner: the rectangle flips around (200, 150)
      const b = await imgBox(page);
      const h = await page.locator('[data-handle=tl]').boundingBox();
      await page.mouse.move(h.x + h.width / 2, h.y + h.height / 2);
      await page.mouse.down();
      await page.mouse.move(b.x + 150, b.y + 100);
      await page.mouse.move(b.x + 260, b.y + 180);
      await page.mouse.up();
      assert.equal(await readout(page), 'Auswahl: 60 × 30 px');
      const sel = await page.locator('[data-selection]').boundingBox();
      assert.ok(Math.abs(sel.x - (b.x + 200)) < 1 && Math.abs(sel.y - (b.y + 150)) < 1, `fixed corner kept: ${JSON.stringify(sel)}`);

      // the bottom-right handle now sits at (260, 180); drag it to the top-left of the fixed corner
      const br = await page.locator('[data-handle=br]').boundingBox();
      await page.mouse.move(br.x + br.width / 2, br.y + br.height / 2);
      await page.mouse.down();
      await page.mouse.move(b.x + 120, b.y + 90);
      await page.mouse.up();
      assert.equal(await readout(page), 'Auswahl: 80 × 60 px');

      // the body moves; pushed far past the right and bottom edges it stops there at full size
      await dragElement(page, '[data-selection]', [900, 900]);
      assert.equal(await readout(page), 'Auswahl: 80 × 60 px');
      await page.locator('[data-crop-save]').click();
      await page.locator('[data-saved-count]').waitFor();
      const [args] = await ctx.stubEval(page, (stub) => stub.callsOf('crop_capture_to_anchor'));
      assert.deepEqual([args.x, args.y, args.w, args.h], [320, 140, 80, 60]);
    },
  },
  {
    name: 'cropper: wheel zoom keeps the point under the pointer and stays within 10 %..1200 %; a screenshot opens fitted',
    async run(ctx) {
      const { page } = await openHarness(ctx, { sizes: { 'big.png': [3000, 2000] } });
      await openCropper(page, 'big.png');
      // canvas 1280 × 744: min(1240/3000, 704/2000) = 0.352
      assert.equal((await page.locator('[data-zoom-value]').textContent()).trim(), '35%');

      // zoom in until the image overflows, then check a point under the pointer stays put
      await page.locator('[data-zoom=in]').click();
      await page.locator('[data-zoom=in]').click();
      await page.locator('[data-zoom=in]').click(); // 0.6875 → 2062 × 1375 px
      const pointer = { x: 700, y: 400 };
      const fractionUnder = async () => {
        const b = await imgBox(page);
        return { fx: (pointer.x - b.x) / b.width, fy: (pointer.y - b.y) / b.height, w: b.width };
      };
      await page.mouse.move(pointer.x, pointer.y);
      const before = await fractionUnder();
      for (const dy of [-100, -100, 100, -100]) {
        await page.mouse.wheel(0, dy);
        await page.waitForTimeout(50);
      }
      const after = await fractionUnder();
      assert.ok(after.w > before.w * 1.3, `zoomed in: ${before.w} → ${after.w}`);
      // within a few screen pixels (the 20 px margin shifts the point by 20·(r−1) per step)
      const dx = Math.abs(after.fx - before.fx) * after.w;
      const dyPx = Math.abs(after.fy - before.fy) * (after.w * 2) / 3;
      assert.ok(dx < 12 && dyPx < 12, `point under the pointer moved by ${dx.toFixed(1)}, ${dyPx.toFixed(1)} px`);
      assert.equal(await page.evaluate(() => window.scrollY), 0, 'the page itself does not scroll');

      for (let i = 0; i < 30; i++) await page.mouse.wheel(0, 100);
      await page.waitForFunction(() => document.querySelector('[data-zoom-value]').textContent.trim() === '10%');
      for (let i = 0; i < 40; i++) await page.mouse.wheel(0, -100);
      await page.waitForFunction(() => document.querySelector('[data-zoom-value]').textContent.trim() === '1200%');
      await page.locator('[data-zoom=fit]').click();
      assert.equal((await page.locator('[data-zoom-value]').textContent()).trim(), '35%');
      await page.locator('[data-zoom="100"]').click();
      assert.equal((await page.locator('[data-zoom-value]').textContent()).trim(), '100%');
    },
  },
  {
    name: 'cropper: under 4×4 image pixels cannot be saved; the save itself refuses with the message',
    async run(ctx) {
      const { page } = await openHarness(ctx, { sizes: { 'c.png': [400, 200] } });
      await openCropper(page, 'c.png');
      await dragImage(page, [10, 10], [13, 60]);
      assert.equal(await readout(page), 'Auswahl: 3 × 50 px');
      assert.equal(await page.locator('[data-crop-save]').isDisabled(), true);
      await page.evaluate(() => window.__harness.save());
      assert.equal((await harnessState(page)).error, 'Crop-Region zu klein (min. 4×4 Pixel).');
      assert.equal((await ctx.stubEval(page, (stub) => stub.callsOf('crop_capture_to_anchor'))).length, 0);

      await dragImage(page, [100, 100], [104, 104]);
      assert.equal(await page.locator('[data-crop-save]').isDisabled(), false);
      await page.locator('[data-crop-save]').click();
      await page.locator('[data-saved-count]').waitFor();
      const st = await harnessState(page);
      assert.equal(st.error, null);
      assert.equal(st.info, 'Sample gespeichert (4×4).');
    },
  },
  {
    name: 'cropper: region mode sets the search region in image pixels whatever the zoom, closes and leaves full screen',
    async run(ctx) {
      const { page } = await openHarness(ctx, { sizes: { 'captures/capture_9.png': [1920, 1080] } });
      await openCropper(page, 'captures/capture_9.png', 'region');
      assert.equal((await page.locator('[data-crop-save]').textContent()).trim(), 'Suchbereich setzen');
      await page.locator('[data-zoom="100"]').click();
      await page.locator('[data-zoom=in]').click(); // 125 %
      await dragImage(page, [100, 60], [500, 300], 1.25);
      assert.equal(await readout(page), 'Auswahl: 400 × 240 px');
      await page.locator('[data-crop-save]').click();
      await page.locator('.qv-cropper').waitFor({ state: 'detached' });
      const st = await harnessState(page);
      assert.deepEqual(st.region, { origin: { x: 100, y: 60 }, size: { w: 400, h: 240 } });
      assert.equal(st.info, 'Suchbereich gesetzt (400×240 @ 100,60).');
      assert.equal(st.open, false);
      const cmds = await ctx.stubEval(
        page,
        (stub, asked) => stub.calls.map((c) => c.cmd).filter((c) => !asked.includes(c)),
        ASKED_ON_MOUNT,
      );
      assert.deepEqual(cmds, ['read_image_data_url'], 'no crop command in region mode');
      const shell = await ctx.stubEval(page, (stub) => stub.shellCalls);
      assert.deepEqual(shell, [{ op: 'window.setFullscreen', args: { fullscreen: false } }]);
    },
  },
  {
    name: 'cropper: re-crop keeps the sample in place with its click point; the old file goes after the list is stored',
    async run(ctx) {
      const init = { samples: [sample('ok/sample_0.png'), sample('ok/sample_1.png', 0.2, 0.8), sample('ok/sample_2.png')] };
      const { page } = await openHarness(ctx, { init, sizes: { 'ok/sample_1.png': [80, 40] } });
      await openCropper(page, 'ok/sample_1.png', 'recrop');
      assert.equal((await page.locator('[data-crop-save]').textContent()).trim(), 'Sample überschreiben');
      await dragImage(page, [10, 5], [70, 35]);
      await page.locator('[data-crop-save]').click();
      await page.locator('.qv-cropper').waitFor({ state: 'detached' });
      const st = await harnessState(page);
      assert.deepEqual(st.samples, [init.samples[0], sample('ok/sample_1_crop0.png', 0.2, 0.8), init.samples[2]]);
      assert.equal(st.active, 1);
      assert.equal(st.info, 'Sample zugeschnitten (60×30).');
      const order = await ctx.stubEval(
        page,
        (stub, asked) => stub.calls.filter((c) => !asked.includes(c.cmd)).map((c) => [c.cmd, c.args]),
        ASKED_ON_MOUNT,
      );
      assert.deepEqual(order.slice(1), [
        ['crop_sample_in_place', { sampleRelativePath: 'ok/sample_1.png', x: 10, y: 5, w: 60, h: 30 }],
        ['remove_anchor_image', { relativePath: 'ok/sample_1.png' }],
        ['(qv-anchors-changed)', {}],
      ]);
      assert.deepEqual(st.log.map((l) => l[0]), ['recropped', 'closed']);
    },
  },
  {
    name: 'cropper: an unreadable image keeps it closed with "Hinzufügen fehlgeschlagen"; a failed crop keeps it open',
    async run(ctx) {
      const { page } = await openHarness(ctx, { unreadable: ['gone.png'] });
      await page.evaluate(() => window.__harness.open({ path: 'gone.png', mode: 'new' }));
      await page.waitForFunction(() => window.__harness.state().error !== null);
      const st = await harnessState(page);
      assert.equal(st.error, 'Hinzufügen fehlgeschlagen: Datei nicht gefunden: gone.png');
      assert.equal(st.open, false);
      assert.equal(await page.locator('.qv-cropper').count(), 0);

      await ctx.stubEval(page, (stub) => {
        stub.handlers.crop_capture_to_anchor = () => {
          throw 'Anchor-Verzeichnis nicht beschreibbar';
        };
      });
      await openCropper(page, 'c.png');
      await dragImage(page, [10, 10], [50, 50]);
      await page.locator('[data-crop-save]').click();
      await page.waitForFunction(() => window.__harness.state().error?.startsWith('Speichern'));
      assert.equal((await harnessState(page)).error, 'Speichern fehlgeschlagen: Anchor-Verzeichnis nicht beschreibbar');
      assert.equal(await readout(page), 'Auswahl: 40 × 40 px', 'the selection is kept');
      await page.locator('[data-crop-done]').click();
      await page.locator('.qv-cropper').waitFor({ state: 'detached' });
    },
  },
]);
