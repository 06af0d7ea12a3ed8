import assert from 'node:assert/strict';

const sample = (path) => ({ path, click_offset: { frac_x: 0.5, frac_y: 0.5 } });
const anchor = (name, n, threshold = 0.85) => ({
  name,
  samples: Array.from({ length: n }, (_, i) => sample(`${name}/sample_${i}.png`)),
  search_region: null,
  threshold,
  strategies: ['GrayscaleNcc', 'EqualizedNcc', 'EdgeBased'],
  prefilter: false,
});

const fixture = [anchor('cancel', 0), anchor('ok', 1), anchor('save', 3, 0.9)];

const withAnchors = (stub, list) => {
  stub.state.anchors = list;
};

export const tests = [
  {
    name: 'anchor list: meta lines, singular only for one image',
    async run({ open, screenshot }) {
      const { page } = await open({ setup: withAnchors, arg: fixture });
      await page.locator('[data-anchor=save]').waitFor();
      await page.locator('[data-anchor=save] img').waitFor();
      await screenshot(page, 'anchor-list');
      const meta = await page.locator('[data-anchor] .meta').allTextContents();
      assert.deepEqual(meta.map((s) => s.trim()), ['0 Bilder · t=0.85', '1 Bild · t=0.85', '3 Bilder · t=0.90']);
      assert.equal(await page.getByRole('region', { name: 'Anchor-Liste' }).count(), 1);
    },
  },
  {
    name: 'anchor list: Ctrl+Z right after a slow delete restores the anchor once the delete is done',
    async run({ open, stubEval, waitUntil }) {
      const { page } = await open({
        setup: (stub, list) => {
          stub.state.anchors = list;
          // the delete's answer waits until Ctrl+Z has been pressed
          stub.hold('delete_anchor');
        },
        arg: fixture,
      });
      page.on('dialog', (d) => d.accept());
      await page.locator('[data-anchor=ok]').hover();
      await page.locator('[data-anchor=ok] .del').click();
      await page.getByRole('alert').getByText('Anchor „ok“ gelöscht').waitFor();
      await page.locator('header, body').first().click({ position: { x: 1, y: 1 } }).catch(() => {});
      await page.keyboard.press('Control+z');
      await page.getByRole('alert').waitFor({ state: 'detached' });
      assert.equal(await stubEval(page, (stub) => stub.heldCount('delete_anchor')), 1, 'the delete is still out');
      assert.equal((await stubEval(page, (stub) => stub.callsOf('restore_anchor'))).length, 0, 'no restore before the delete is done');
      await stubEval(page, (stub) => stub.release('delete_anchor'));
      await waitUntil(page, 'the restore_anchor call after the delete', () => window.__stub.callsOf('restore_anchor').length === 1);
      await page.waitForTimeout(200);
      const names = await stubEval(page, (stub) => stub.state.anchors.map((a) => a.name));
      assert.deepEqual(names, ['cancel', 'ok', 'save']);
      const order = await stubEval(page, (stub) =>
        stub.calls.map((c) => c.cmd).filter((c) => c === 'delete_anchor' || c === 'restore_anchor'),
      );
      assert.deepEqual(order, ['delete_anchor', 'restore_anchor']);
    },
  },
  {
    name: 'anchor list: a dropped sample becomes a new anchor under the trimmed name',
    async run({ open, stubEval }) {
      const { page } = await open({
        setup: (stub, list) => {
          stub.state.anchors = list;
          stub.handlers.extract_sample_as_anchor = ({ newAnchorName }) => {
            throw `Anchor '${newAnchorName}' existiert bereits`;
          };
        },
        arg: fixture,
      });
      page.on('dialog', (d) => d.accept('  neu  '));
      await page.locator('[data-anchor=save]').waitFor();
      await page.evaluate(() => {
        const target = document.querySelector('.qv-anchor-list .items');
        const dt = new DataTransfer();
        const json = JSON.stringify({ anchorName: 'save', samplePath: 'save/sample_1.png' });
        dt.setData('application/x-qv-sample', json);
        dt.setData('text/plain', json);
        target.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
        target.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
      });
      await page.getByText("Extrahieren fehlgeschlagen: Anchor 'neu' existiert bereits").waitFor();
      const args = await stubEval(page, (stub) => stub.callsOf('extract_sample_as_anchor'));
      assert.deepEqual(args, [{ sourceAnchor: 'save', sampleRelativePath: 'save/sample_1.png', newAnchorName: 'neu' }]);
    },
  },
];
