import assert from 'node:assert/strict';
import { waitUntil } from './harness.mjs';

const sample = (path, fx = 0.5, fy = 0.5) => ({ path, click_offset: { frac_x: fx, frac_y: fy } });
const anchor = (name, n, threshold = 0.85) => ({
  name,
  samples: Array.from({ length: n }, (_, i) => sample(`${name}/sample_${i}.png`, 0.25 * (i + 1), 0.5)),
  search_region: null,
  threshold,
  strategies: ['GrayscaleNcc', 'EqualizedNcc', 'EdgeBased'],
  prefilter: false,
});

const fixture = [anchor('cancel', 1), anchor('ok', 1), anchor('save', 3, 0.9)];

/**
 * The stub's back end, grown by the anchor commands the editor uses; images are
 * drawn in the page so that each path gets its own picture. Runs inside the page.
 */
function setupEditor(stub, arg) {
  stub.state.anchors = arg.anchors;
  if (arg.f8 !== undefined) stub.state.f8 = arg.f8;
  if (arg.extraRecent) stub.state.recents.push(arg.extraRecent);
  const find = (n) => stub.state.anchors.find((a) => a.name === n);
  stub.timeline = [];
  const stamp = (what) => stub.timeline.push({ what, at: performance.now() });
  const save = stub.handlers.save_anchor;
  stub.handlers.save_anchor = (args, s) => {
    stamp(`save_anchor ${args.anchor.samples.map((x) => x.path).join(',')}`);
    return save(args, s);
  };
  stub.handlers.read_image_data_url = ({ path }) => {
    const c = document.createElement('canvas');
    c.width = 64;
    c.height = 40;
    const g = c.getContext('2d');
    let h = 0;
    for (const ch of path) h = (h * 31 + ch.charCodeAt(0)) % 360;
    g.fillStyle = `hsl(${h} 60% 45%)`;
    g.fillRect(0, 0, 64, 40);
    g.fillStyle = '#fff';
    g.fillRect(8, 10, 48, 20);
    g.fillStyle = '#111';
    g.font = '10px sans-serif';
    g.fillText(path.split('/').pop().replace('.png', ''), 11, 24);
    return c.toDataURL();
  };
  stub.handlers.rename_anchor = ({ oldName, newName }) => {
    const a = find(oldName);
    if (!a) throw `Anchor '${oldName}' nicht gefunden`;
    if (find(newName)) throw `Anchor '${newName}' existiert bereits`;
    a.name = newName;
    a.samples = a.samples.map((x) => ({ ...x, path: x.path.replace(`${oldName}/`, `${newName}/`) }));
    stub.state.anchors.sort((p, q) => (p.name < q.name ? -1 : 1));
    return a;
  };
  stub.handlers.delete_anchor_sample = ({ anchorName, sampleFile }) => {
    const a = find(anchorName);
    if (!a) throw `Anchor '${anchorName}' nicht gefunden`;
    a.samples = a.samples.filter((x) => x.path !== sampleFile);
    if (a.samples.length === 0) {
      stub.state.anchors = stub.state.anchors.filter((x) => x !== a);
      return { anchor_deleted: true, remaining_samples: 0 };
    }
    return { anchor_deleted: false, remaining_samples: a.samples.length };
  };
  stub.handlers.merge_anchor_into = ({ sourceAnchor, targetAnchor }) => {
    const src = find(sourceAnchor);
    const dst = find(targetAnchor);
    dst.samples = dst.samples.concat(src.samples);
    stub.state.anchors = stub.state.anchors.filter((x) => x !== src);
    return dst;
  };
  let cut = 0;
  stub.handlers.crop_capture_to_anchor = ({ anchorName }) => {
    stamp('crop_capture_to_anchor');
    return `${anchorName}/sample_${9 + cut++}.png`;
  };
  stub.handlers.crop_sample_in_place = ({ sampleRelativePath }) => {
    stamp('crop_sample_in_place');
    return sampleRelativePath.replace(/\.png$/, `_${cut++}.png`);
  };
  stub.handlers.remove_anchor_image = ({ relativePath }) => {
    stamp(`remove ${relativePath}`);
    return null;
  };
  stub.handlers.import_capture = ({ sourcePath }) => `captures/import_1.${sourcePath.split('.').pop()}`;
  stub.handlers.extract_sample_as_anchor = ({ sourceAnchor, sampleRelativePath, newAnchorName }) => {
    stub.state.anchors.push({ ...find(sourceAnchor), name: newAnchorName, samples: [{ path: sampleRelativePath, click_offset: { frac_x: 0.5, frac_y: 0.5 } }] });
    stub.state.anchors.sort((p, q) => (p.name < q.name ? -1 : 1));
    return null;
  };
  if (arg.saveFails) {
    stub.handlers.save_anchor = () => {
      stamp('save_anchor failed');
      throw 'anchors.toml schreibgeschützt';
    };
  }
}

async function openEditor(open, name, extra = {}) {
  const o = await open({ setup: setupEditor, arg: { anchors: fixture, ...extra } });
  await o.page.locator(`[data-anchor=${name}]`).click();
  await o.page.getByTestId('anchor-name').waitFor();
  return o;
}

const autosaveText = async (page) => (await page.getByTestId('autosave').textContent()).trim();

async function setRange(page, value) {
  await page.evaluate((v) => {
    const el = document.querySelector('#qv-anchor-threshold');
    el.value = String(v);
    el.dispatchEvent(new Event('input', { bubbles: true }));
    window.__lastEdit = performance.now();
  }, value);
}

/** A drag with a real DataTransfer, as the page's drop handlers see it. */
async function dragData(page, target, type, payload) {
  await page.evaluate(
    ({ target, type, payload }) => {
      const el = document.querySelector(target);
      const dt = new DataTransfer();
      const json = JSON.stringify(payload);
      dt.setData(type, json);
      dt.setData('text/plain', json);
      const over = new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true });
      el.dispatchEvent(over);
      window.__dropAccepted = over.defaultPrevented;
      el.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    },
    { target, type, payload },
  );
  return page.evaluate(() => window.__dropAccepted);
}

export const tests = [
  {
    name: 'editor: layout with three samples, click point readout and crosshair (screenshot)',
    async run({ open, screenshot }) {
      const { page } = await openEditor(open, 'save');
      await page.getByRole('heading', { name: 'Anchor: save' }).waitFor();
      await page.getByTestId('crosshair').waitFor({ state: 'attached' });
      assert.equal(await page.locator('.strip .tile[data-sample]').count(), 3);
      assert.equal((await page.getByTestId('click-readout').textContent()).replace(/\s+/g, ' '), 'Klickpunkt: (0.250, 0.500) · 16/20 px');
      assert.equal(await autosaveText(page), 'Gespeichert');
      await page.locator('.strip .tile[data-sample]').nth(1).hover();
      await screenshot(page, 'anchor-editor');
    },
  },
  {
    name: 'editor: a click on the image corner sets the click point to exactly 1, 1; autosave 500 ms after the last edit',
    async run({ open, stubEval }) {
      const { page } = await openEditor(open, 'ok');
      await page.getByTestId('crosshair').waitFor({ state: 'attached' });
      const img = page.locator('img.shot');
      const b = await img.boundingBox();
      // the top-left pixel gives exactly 0, 0
      await page.mouse.click(b.x, b.y);
      assert.equal((await page.getByTestId('click-readout').textContent()).trim(), 'Klickpunkt: (0.000, 0.000) · 0/0 px');
      // that edit's own save first: on a busy machine the next edit may come later than 500 ms
      await waitUntil(page, 'the autosave of the first click', () => window.__stub.timeline.length === 1);
      // an event reported past the box's edge (sub-pixel layouts) is clamped to exactly 1, 1
      // the word is read by a timer queued after the autosave's own 500 ms one:
      // it runs first however late the page gets to its timers
      const pendingWord = await img.evaluate(async (el) => {
        const r = el.getBoundingClientRect();
        el.dispatchEvent(new MouseEvent('click', { clientX: r.right + 3, clientY: r.bottom + 3, bubbles: true }));
        window.__lastEdit = performance.now();
        await new Promise((ok) => setTimeout(ok, 0));
        return document.querySelector('[data-testid=autosave]').textContent.trim();
      });
      assert.equal(pendingWord, 'Auto-Save in Kürze…');
      await waitUntil(page, 'the autosave', () => window.__stub.timeline.length === 2);
      const { at } = (await stubEval(page, (stub) => stub.timeline))[1];
      const last = await page.evaluate(() => window.__lastEdit);
      assert.ok(at - last >= 450, `saved ${Math.round(at - last)} ms after the edit`);
      const stored = await stubEval(page, (stub) => stub.state.anchors.find((a) => a.name === 'ok').samples[0].click_offset);
      assert.deepEqual(stored, { frac_x: 1, frac_y: 1 });
      await page.getByTestId('autosave').getByText('Gespeichert').waitFor();
    },
  },
  {
    name: 'editor: edits in a row are saved once, 500 ms after the last one; unticking all strategies stops it',
    async run({ open, stubEval, waitUntil }) {
      const { page } = await openEditor(open, 'ok');
      // three edits 200 ms apart, timed in the page; the gaps it really took decide
      // how many saves the rule allows (a page starved of the CPU may wait longer)
      const gaps = await page.evaluate(async () => {
        const at = [];
        for (const v of [0.7, 0.72, 0.74]) {
          if (at.length) await new Promise((ok) => setTimeout(ok, 200));
          const el = document.querySelector('#qv-anchor-threshold');
          el.value = String(v);
          el.dispatchEvent(new Event('input', { bubbles: true }));
          at.push(performance.now());
        }
        return at.slice(1).map((t, i) => t - at[i]);
      });
      // settled: the last value stored and nothing waiting
      await waitUntil(
        page,
        'the save of the last edit and the autosave settled',
        () =>
          window.__stub.callsOf('save_anchor').at(-1)?.anchor.threshold === 0.74 &&
          document.querySelector('[data-testid=autosave]').dataset.status === 'saved',
      );
      const saves = await stubEval(page, (stub) => stub.callsOf('save_anchor'));
      const longGaps = gaps.filter((g) => g >= 450).length;
      if (longGaps === 0) assert.equal(saves.length, 1, `gaps ${gaps.map(Math.round).join(', ')} ms`);
      else assert.ok(saves.length <= 1 + longGaps, `${saves.length} saves, gaps ${gaps.map(Math.round).join(', ')} ms`);
      assert.equal(saves.at(-1).anchor.threshold, 0.74);
      const count = saves.length;
      // all three in one task: one at a time, a starved page could store the
      // anchor with the strategies still ticked before the last one goes
      await page.evaluate(() => {
        for (const s of ['GrayscaleNcc', 'EqualizedNcc', 'EdgeBased']) document.querySelector(`[data-strategy=${s}]`).click();
      });
      assert.equal(await page.locator('[data-strategy]:checked').count(), 0);
      await page.getByTestId('autosave').getByText('Ungespeichert').waitFor();
      await page.waitForTimeout(800);
      assert.equal((await stubEval(page, (stub) => stub.callsOf('save_anchor'))).length, count);
    },
  },
  {
    name: 'editor: leaving the tab saves a rename still typed in the focused name field',
    async run({ open, stubEval }) {
      const { page } = await openEditor(open, 'ok');
      await page.getByTestId('anchor-name').fill('ok_neu');
      // the tab changes while the field keeps the focus (no blur, no waiting timer)
      await page.evaluate(() => document.querySelector('[data-tab=blocks]').click());
      await page.waitForFunction(() => window.__stub.callsOf('save_anchor').length === 1);
      assert.deepEqual(await stubEval(page, (stub) => stub.callsOf('rename_anchor')), [{ oldName: 'ok', newName: 'ok_neu' }]);
      const saved = await stubEval(page, (stub) => stub.callsOf('save_anchor')[0].anchor);
      assert.equal(saved.name, 'ok_neu');
      assert.deepEqual(saved.samples.map((s) => s.path), ['ok_neu/sample_0.png']);
      await page.click('[data-tab=anchor]');
      await page.getByRole('heading', { name: 'Anchor: ok_neu' }).waitFor();
    },
  },
  {
    name: 'editor: leaving the tab within the 500 ms saves the waiting edit',
    async run({ open, stubEval }) {
      const { page } = await openEditor(open, 'ok');
      await setRange(page, 0.61);
      await page.click('[data-tab=script]');
      await page.waitForFunction(() => window.__stub.callsOf('save_anchor').length === 1);
      const t = await stubEval(page, (stub) => stub.state.anchors.find((a) => a.name === 'ok').threshold);
      assert.equal(t, 0.61);
    },
  },
  {
    name: 'editor: close asks about an invalid state and about a failed save; No stays open',
    async run({ open }) {
      {
        const { page } = await openEditor(open, 'ok');
        const asked = [];
        let answer = false;
        page.on('dialog', (d) => {
          asked.push(d.message());
          return answer ? d.accept() : d.dismiss();
        });
        for (const s of ['GrayscaleNcc', 'EqualizedNcc', 'EdgeBased']) await page.locator(`[data-strategy=${s}]`).uncheck();
        await page.getByRole('button', { name: 'Schließen' }).click();
        await page.waitForTimeout(100);
        assert.equal(await page.getByTestId('anchor-name').count(), 1);
        answer = true;
        await page.getByRole('button', { name: 'Schließen' }).click();
        await page.getByTestId('anchor-name').waitFor({ state: 'detached' });
        const want = 'Ungespeicherte Änderungen sind noch nicht gültig (Name, Bild oder Strategie fehlt). Trotzdem schließen?';
        assert.deepEqual(asked, [want, want]);
      }
      {
        const { page, stubEval: _ } = await openEditor(open, 'ok', { saveFails: true });
        const asked = [];
        page.on('dialog', (d) => {
          asked.push(d.message());
          return d.dismiss();
        });
        await page.locator('[data-testid=prefilter]').check();
        await page.getByRole('button', { name: 'Schließen' }).click();
        await page.waitForFunction(() => document.querySelector('[data-testid=autosave]')?.dataset.status === 'error');
        assert.deepEqual(asked, ['Speichern fehlgeschlagen. Trotzdem schließen?']);
        assert.equal(await page.getByTestId('anchor-name').count(), 1);
        await page.getByText('Speichern fehlgeschlagen: anchors.toml schreibgeschützt').waitFor();
        assert.equal(await page.getByTestId('autosave').getAttribute('title'), 'anchors.toml schreibgeschützt');
      }
    },
  },
  {
    name: 'editor: Ctrl+D on the focused tile asks; "Nicht mehr fragen" is remembered; Ctrl+D in the name field without a focused tile does nothing',
    async run({ open, stubEval }) {
      const { page } = await openEditor(open, 'save');
      await page.getByTestId('anchor-name').click();
      await page.keyboard.press('Control+d');
      assert.equal(await page.getByRole('dialog').count(), 0);
      await page.locator('.tile[data-sample="save/sample_1.png"]').click();
      await page.keyboard.press('Control+d');
      const dlg = page.getByRole('dialog');
      await dlg.getByText('Dieses Sample wird endgültig aus dem Anchor entfernt und die Datei gelöscht.').waitFor();
      // another Ctrl+D while the dialog is open is left alone
      await page.keyboard.press('Control+d');
      await dlg.getByRole('checkbox').check();
      await dlg.getByRole('button', { name: 'Löschen' }).click();
      await page.getByText('Sample gelöscht.').waitFor();
      assert.deepEqual(await stubEval(page, (stub) => stub.callsOf('delete_anchor_sample')), [
        { anchorName: 'save', sampleFile: 'save/sample_1.png' },
      ]);
      assert.equal(await page.evaluate(() => localStorage.getItem('korvane_confirm_sample_delete')), '0');
      // the next tile in its place is focused; Ctrl+D now deletes without a dialog
      assert.deepEqual(
        await page.locator('.tile[data-sample]').evaluateAll((ts) => ts.map((t) => [t.dataset.sample, t.classList.contains('focused')])),
        [['save/sample_0.png', false], ['save/sample_2.png', true]],
      );
      await page.keyboard.press('Control+D');
      await page.waitForFunction(() => window.__stub.callsOf('delete_anchor_sample').length === 2);
      assert.equal(await page.getByRole('dialog').count(), 0);
      assert.equal(await page.locator('.tile[data-sample]').count(), 1);
      // nothing else was pending, so the shortened anchor counts as stored
      assert.equal(await autosaveText(page), 'Gespeichert');
      await page.waitForTimeout(600);
      assert.equal((await stubEval(page, (stub) => stub.callsOf('save_anchor'))).length, 0);
    },
  },
  {
    name: 'editor: after a sample is deleted the anchor list counts the images left and shows a sample that is left',
    async run({ open, stubEval, screenshot }) {
      const { page } = await openEditor(open, 'save');
      const meta = page.locator('[data-anchor=save] .meta');
      await meta.getByText('3 Bilder · t=0.90').waitFor();
      await page.locator('[data-anchor=save] img').waitFor();
      await page.locator('.tile[data-sample="save/sample_0.png"]').hover();
      await page.locator('.tile[data-sample="save/sample_0.png"]').getByRole('button', { name: 'Sample löschen', exact: true }).click();
      await page.getByRole('dialog').getByRole('button', { name: 'Löschen' }).click();
      await page.getByText('Sample gelöscht.').waitFor();
      // nothing else is waiting to be saved: the list reads the stored anchors again by itself
      await meta.getByText('2 Bilder · t=0.90').waitFor();
      await screenshot(page, 'editor-sample-deleted-list');
      await waitUntil(page, 'the thumbnail of the sample now first', () =>
        window.__stub.callsOf('read_image_data_url').some((a) => a.path === 'save/sample_1.png'),
      );
      assert.equal((await stubEval(page, (stub) => stub.callsOf('save_anchor'))).length, 0);
      await page.getByTestId('status').getByText('Runtime bereit · 3 Anchors').waitFor();
    },
  },
  {
    name: 'editor: deleting the only sample removes the anchor and closes the editor; the backdrop cancels',
    async run({ open, stubEval }) {
      const { page } = await openEditor(open, 'ok');
      await page.locator('.tile[data-sample]').hover();
      await page.getByRole('button', { name: 'Sample löschen', exact: true }).click();
      await page.getByRole('dialog').getByText('beim Löschen wird der GANZE Anchor „ok“ entfernt', { exact: false }).waitFor();
      await page.mouse.click(5, 5);
      assert.equal(await page.getByRole('dialog').count(), 0);
      await page.locator('.tile[data-sample]').hover();
      await page.getByRole('button', { name: 'Sample löschen', exact: true }).click();
      await page.getByRole('dialog').getByRole('button', { name: 'Löschen' }).click();
      await page.getByTestId('anchor-name').waitFor({ state: 'detached' });
      assert.equal(await page.locator('[data-anchor=ok]').count(), 0);
      assert.deepEqual(await stubEval(page, (stub) => stub.state.anchors.map((a) => a.name)), ['cancel', 'save']);
    },
  },
  {
    name: 'editor: a tile dragged onto the anchor list becomes a new anchor',
    async run({ open, stubEval }) {
      const { page } = await openEditor(open, 'save');
      page.on('dialog', (d) => d.accept('  aus_save '));
      await page.locator('.tile[data-sample="save/sample_2.png"]').dragTo(page.locator('.qv-anchor-list .items'));
      await page.locator('[data-anchor=aus_save]').waitFor();
      assert.deepEqual(await stubEval(page, (stub) => stub.callsOf('extract_sample_as_anchor')), [
        { sourceAnchor: 'save', sampleRelativePath: 'save/sample_2.png', newAnchorName: 'aus_save' },
      ]);
      await page.getByRole('heading', { name: 'Anchor: aus_save' }).waitFor();
    },
  },
  {
    name: 'editor: an anchor dragged from the list onto the strip is merged after the question; its own name or a sample is not',
    async run({ open, stubEval }) {
      const { page } = await openEditor(open, 'save');
      const asked = [];
      page.on('dialog', (d) => {
        asked.push(d.message());
        return d.accept();
      });
      // the strip does not take a sample drag, and its own anchor does nothing
      assert.equal(await dragData(page, '.strip', 'application/x-qv-sample', { anchorName: 'ok', samplePath: 'ok/sample_0.png' }), false);
      assert.equal(await dragData(page, '.strip', 'application/x-qv-anchor', { anchorName: 'save' }), true);
      await page.locator('[data-anchor=cancel]').dragTo(page.locator('.strip'));
      await page.waitForFunction(() => window.__stub.callsOf('merge_anchor_into').length === 1);
      assert.deepEqual(asked, [
        'Anchor "cancel" in "save" einbinden? Alle seine Samples werden hinzugefügt; "cancel" wird danach gelöscht.',
      ]);
      assert.deepEqual(await stubEval(page, (stub) => stub.callsOf('merge_anchor_into')), [{ sourceAnchor: 'cancel', targetAnchor: 'save' }]);
      await page.locator('[data-anchor=cancel]').waitFor({ state: 'detached' });
      assert.equal(await page.locator('.tile[data-sample]').count(), 4);
    },
  },
  {
    name: 'editor: capture-taken for another anchor adds nothing and opens no cropper; for its own it opens one in full screen',
    async run({ open, stubEval }) {
      const { page } = await openEditor(open, 'ok');
      await page.waitForFunction(() => window.__stub.listenerCount('capture-taken') === 1);
      await stubEval(page, (stub) => stub.emit('capture-taken', { anchor_name: 'save', capture_path: 'captures/capture_1.png' }));
      await page.waitForFunction(() => window.__stub.shellCalls.some((c) => c.op === 'window.setFocus'));
      await page.waitForTimeout(200);
      assert.equal(await page.locator('.qv-anchor-editor').getAttribute('data-cropper'), '');
      assert.equal(await page.locator('.tile[data-sample]').count(), 1);
      let ops = await stubEval(page, (stub) => stub.shellCalls.map((c) => c.op));
      assert.ok(!ops.includes('window.setFullscreen'), ops.join());
      await stubEval(page, (stub) => {
        stub.shellCalls.length = 0;
        stub.emit('capture-taken', { anchor_name: 'ok', capture_path: 'captures/capture_2.png' });
      });
      await page.waitForFunction(() => document.querySelector('.qv-anchor-editor').dataset.cropper !== '');
      assert.equal(await page.locator('.qv-anchor-editor').getAttribute('data-cropper'), 'new:captures/capture_2.png');
      ops = await stubEval(page, (stub) => stub.shellCalls.map((c) => [c.op, c.args]));
      assert.deepEqual(ops, [['window.show', {}], ['window.setFullscreen', { fullscreen: true }], ['window.setFocus', {}]]);
    },
  },
  {
    name: 'editor: image import opens the dialog with the "Bilder" filter and hands the copy to the cropper',
    async run({ open, stubEval }) {
      const { page } = await openEditor(open, 'ok');
      await stubEval(page, (stub) => stub.dialogAnswers.push('/home/user/Bilder/knopf.png'));
      await page.locator('.tile.add').click();
      await page.waitForFunction(() => document.querySelector('.qv-anchor-editor').dataset.cropper !== '');
      assert.equal(await page.locator('.qv-anchor-editor').getAttribute('data-cropper'), 'new:captures/import_1.png');
      const open_ = await stubEval(page, (stub) => stub.shellCalls.find((c) => c.op === 'dialog.open').args);
      assert.deepEqual(open_, {
        multiple: false,
        title: 'Bild hinzufügen…',
        directory: false,
        filters: [{ name: 'Bilder', extensions: ['png', 'jpg', 'jpeg', 'webp', 'bmp', 'gif'] }],
      });
      assert.deepEqual(await stubEval(page, (stub) => stub.callsOf('import_capture')), [{ sourcePath: '/home/user/Bilder/knopf.png' }]);
    },
  },
  {
    name: 'editor: a rename onto a stored anchor is refused visibly and both anchors stay as stored',
    async run({ open, stubEval }) {
      const { page } = await openEditor(open, 'cancel');
      await page.getByTestId('anchor-name').fill('ok');
      await page.keyboard.press('Tab');
      await page.getByText("Speichern fehlgeschlagen: Anchor 'ok' existiert bereits").waitFor();
      assert.equal(await page.getByTestId('autosave').getAttribute('data-status'), 'error');
      assert.equal((await stubEval(page, (stub) => stub.callsOf('rename_anchor'))).length, 0);
      assert.equal((await stubEval(page, (stub) => stub.callsOf('save_anchor'))).length, 0);
      assert.deepEqual(
        await stubEval(page, (stub) => stub.state.anchors.map((a) => [a.name, a.samples.map((x) => x.path)])),
        [['cancel', ['cancel/sample_0.png']], ['ok', ['ok/sample_0.png']], ['save', ['save/sample_0.png', 'save/sample_1.png', 'save/sample_2.png']]],
      );
    },
  },
  {
    name: 'editor: F2 in the list focuses and selects the name field; F3 opens the active sample for re-cropping',
    async run({ open }) {
      const { page } = await openEditor(open, 'save');
      await page.locator('.tile[data-sample="save/sample_2.png"]').click();
      await page.locator('[data-anchor=save]').focus();
      await page.keyboard.press('F2');
      assert.deepEqual(
        await page.evaluate(() => {
          const el = document.activeElement;
          return [el.dataset.testid, el.selectionStart, el.selectionEnd];
        }),
        ['anchor-name', 0, 4],
      );
      await page.locator('[data-anchor=save]').focus();
      await page.keyboard.press('F3');
      await page.waitForFunction(() => document.querySelector('.qv-anchor-editor').dataset.cropper !== '');
      assert.equal(await page.locator('.qv-anchor-editor').getAttribute('data-cropper'), 'recrop:save/sample_2.png');
    },
  },
  {
    name: 'editor: a change still waiting when another project is opened is not saved into that project',
    async run({ open, stubEval }) {
      const { page } = await openEditor(open, 'ok', { extraRecent: { path: '/home/user/Korvane/zwei', name: 'zwei', exists: true } });
      // edit, then open the other project well inside the 500 ms
      await page.evaluate(async () => {
        const el = document.querySelector('#qv-anchor-threshold');
        el.value = '0.42';
        el.dispatchEvent(new Event('input', { bubbles: true }));
        document.querySelector('[data-testid=project-picker]').click();
        await new Promise((r) => setTimeout(r, 30));
        document.querySelector('[data-path="/home/user/Korvane/zwei"]').click();
      });
      await page.getByTestId('anchor-name').waitFor({ state: 'detached' });
      await page.waitForTimeout(900);
      const cmds = await stubEval(page, (stub) => stub.calls.map((c) => c.cmd));
      assert.ok(cmds.includes('open_project'), cmds.join());
      assert.deepEqual(cmds.slice(cmds.indexOf('open_project')).filter((c) => c === 'save_anchor'), []);
    },
  },
  {
    name: 'editor: a new anchor named like a stored one is refused at the name field before anything is cut; the stored one is kept',
    async run({ open, stubEval, screenshot }) {
      const { page } = await openEditor(open, 'ok');
      await page.locator('.qv-anchor-list .add').click();
      await page.getByRole('heading', { name: 'Neuer Anchor' }).waitFor();
      await page.getByTestId('anchor-name').fill('ok');
      await page.keyboard.press('Tab');
      assert.equal(await page.getByTestId('name-error').textContent(), "Anchor 'ok' existiert bereits");
      assert.equal(await page.getByTestId('anchor-name').getAttribute('aria-invalid'), 'true');
      // nothing that writes under the name can start: adding, importing, capturing
      assert.equal(await page.locator('.strip .tile.add').isDisabled(), true);
      assert.equal(await page.locator('[data-capture-countdown]').isDisabled(), true);
      // "Bild hinzufügen…" is disabled while the name is taken and says why
      const add = page.getByRole('button', { name: 'Bild hinzufügen…' });
      assert.equal(await add.isDisabled(), true);
      assert.equal(await add.getAttribute('title'), "Anchor 'ok' existiert bereits");
      await screenshot(page, 'anchor-name-taken');
      for (const cmd of ['import_capture', 'crop_capture_to_anchor', 'start_capture_session', 'save_anchor']) {
        assert.equal((await stubEval(page, (stub, c) => stub.callsOf(c), cmd)).length, 0, cmd);
      }
      assert.deepEqual(
        await stubEval(page, (stub) => stub.state.anchors.find((a) => a.name === 'ok').samples.map((x) => x.path)),
        ['ok/sample_0.png'],
      );
      // a free name takes the refusal away
      await page.getByTestId('anchor-name').fill('ok2');
      assert.equal(await page.getByTestId('name-error').count(), 0);
      assert.equal(await page.locator('.strip .tile.add').isDisabled(), false);
    },
  },
  {
    name: 'editor: an empty anchor leads with "Aus Screen aufnehmen" where a device has F8, else with the countdown, the F8 buttons disabled with the reason (screenshots)',
    async run({ open, stubEval, screenshot }) {
      for (const f8 of [true, false]) {
        const { page, context } = await openEditor(open, 'ok', { f8 });
        await page.locator('.qv-anchor-list .add').click();
        await page.getByTestId('anchor-name').fill('neu');
        await page.keyboard.press('Tab');
        await waitUntil(page, 'the get_hotkey_keys call', () => window.__stub.callsOf('get_hotkey_keys').length > 0);
        const fromScreen = page.getByRole('button', { name: 'Aus Screen aufnehmen' });
        const hotkey = page.locator('[data-capture-hotkey]');
        if (f8) {
          assert.equal(await page.locator('[data-capture-countdown-empty]').count(), 0, 'no second countdown button');
          assert.equal(await page.locator('[data-no-f8]').count(), 0);
          assert.equal(await fromScreen.isDisabled(), false);
          assert.equal(await hotkey.isDisabled(), false);
          assert.ok((await fromScreen.getAttribute('class')).includes('primary'));
        } else {
          const reason = page.locator('[data-no-f8]');
          await reason.waitFor();
          assert.match(await reason.textContent(), /kein lesbares Eingabegerät hat diese Taste/);
          assert.ok(await reason.isVisible(), 'the reason is on the screen');
          assert.equal(await fromScreen.isDisabled(), true);
          assert.equal(await hotkey.isDisabled(), true);
          assert.equal(await hotkey.getAttribute('title'), 'Kein lesbares Eingabegerät mit der Taste F8 — mit Countdown aufnehmen');
          const countdown = page.locator('[data-capture-countdown-empty]');
          assert.ok((await countdown.getAttribute('class')).includes('primary'));
          assert.equal((await countdown.textContent()).trim(), 'Mit Countdown aufnehmen (5 s)');
        }
        await screenshot(page, `anchor-editor-empty-${f8 ? 'f8' : 'no-f8'}`);
        await (f8 ? fromScreen : page.locator('[data-capture-countdown-empty]')).click();
        await waitUntil(page, 'the capture session start', () => window.__stub.callsOf('start_capture_session').length === 1);
        assert.deepEqual(await stubEval(page, (stub) => stub.callsOf('start_capture_session')), [
          { anchorName: 'neu', countdownSeconds: f8 ? null : 5 },
        ]);
        await context.close();
      }
    },
  },
  {
    name: 'editor: a new anchor under a free name is stored once, 500 ms after its first sample; the cropper stays open for a second cut, stored under the same name',
    async run({ open, stubEval }) {
      const { page } = await openEditor(open, 'ok');
      await page.locator('.qv-anchor-list .add').click();
      await page.getByTestId('anchor-name').fill('neu');
      await page.keyboard.press('Tab');
      await cutNewSample(page, stubEval);
      await waitUntil(page, 'the first store', () => window.__stub.timeline.some((e) => e.what.startsWith('save_anchor')));
      await page.getByRole('heading', { name: 'Anchor: neu' }).waitFor();
      // the store keeps the editor: the cropper is still open over the capture, with its count
      assert.equal(await page.locator('.qv-cropper').count(), 1, 'the first store closed the cropper');
      await page.locator('[data-saved-count]').getByText('1 Sample gespeichert').waitFor();
      await dragInCropper(page);
      await page.locator('[data-crop-save]').click();
      await page.locator('[data-saved-count]').getByText('2 Samples gespeichert').waitFor();
      await page.locator('[data-crop-done]').click();
      await page.locator('.qv-cropper').waitFor({ state: 'detached' });
      await waitUntil(page, 'the second store', () => window.__stub.timeline.filter((e) => e.what.startsWith('save_anchor')).length === 2);
      await page.waitForTimeout(700);
      const tl = await stubEval(page, (stub) => stub.timeline);
      const saves = tl.filter((e) => e.what.startsWith('save_anchor')).map((e) => e.what);
      // updated under its name: no rename, no second anchor
      assert.equal(saves.length, 2, saves.join(' | '));
      assert.match(saves[1], /^save_anchor neu\/sample_9\.png,neu\/sample_\d+\.png$/);
      assert.equal(tl.filter((e) => e.what.startsWith('rename')).length, 0);
      assert.equal(await page.getByText('existiert bereits').count(), 0);
      assert.deepEqual(await stubEval(page, (stub) => stub.state.anchors.filter((a) => a.name.startsWith('neu')).map((a) => a.name)), ['neu']);
    },
  },
  {
    name: 'editor: a new anchor under a free name is stored once, 500 ms after its first sample',
    async run({ open, stubEval }) {
      const { page } = await openEditor(open, 'ok');
      await page.locator('.qv-anchor-list .add').click();
      await page.getByTestId('anchor-name').fill('neu');
      await page.keyboard.press('Tab');
      await cutNewSample(page, stubEval);
      await page.locator('[data-crop-done]').click();
      await page.locator('.qv-cropper').waitFor({ state: 'detached' });
      await page.getByRole('heading', { name: 'Anchor: neu' }).waitFor();
      // stored and nothing more waiting: a second save would have to be pending now
      await waitUntil(
        page,
        'the new anchor stored and the autosave settled',
        () =>
          window.__stub.timeline.some((e) => e.what.startsWith('save_anchor')) &&
          document.querySelector('[data-testid=autosave]').dataset.status === 'saved',
      );
      await page.waitForTimeout(700);
      const tl = await stubEval(page, (stub) => stub.timeline);
      const saves = tl.filter((e) => e.what.startsWith('save_anchor'));
      assert.deepEqual(saves.map((e) => e.what), ['save_anchor neu/sample_9.png']);
      const cropAt = tl.find((e) => e.what === 'crop_capture_to_anchor').at;
      assert.ok(saves[0].at - cropAt >= 450, `stored ${Math.round(saves[0].at - cropAt)} ms after the cut`);
    },
  },
  {
    name: 'editor: re-crop of sample 2 of 3 stores the new path before the old file is removed; a failed store keeps the file',
    async run({ open, stubEval }) {
      for (const saveFails of [false, true]) {
        const { page } = await openEditor(open, 'save', { saveFails });
        await page.locator('.tile[data-sample="save/sample_1.png"]').hover();
        await page.locator('.tile[data-sample="save/sample_1.png"] .badge.edit').click();
        await dragInCropper(page);
        await page.locator('[data-crop-save]').click();
        await page.locator('.qv-cropper').waitFor({ state: 'detached' });
        await waitUntil(page, saveFails ? 'the failed store' : 'the removal of the old file', (fails) =>
          window.__stub.timeline.some((e) => e.what === (fails ? 'save_anchor failed' : 'remove save/sample_1.png')), saveFails);
        if (!saveFails) await page.waitForTimeout(300);
        const tl = (await stubEval(page, (stub) => stub.timeline)).map((e) => e.what);
        if (!saveFails) {
          assert.deepEqual(tl, [
            'crop_sample_in_place',
            'save_anchor save/sample_0.png,save/sample_1_0.png,save/sample_2.png',
            'remove save/sample_1.png',
          ]);
          const stored = await stubEval(page, (stub) => stub.state.anchors.find((a) => a.name === 'save').samples);
          assert.deepEqual(stored[1], { path: 'save/sample_1_0.png', click_offset: { frac_x: 0.5, frac_y: 0.5 } });
          assert.deepEqual(stored[2].click_offset, { frac_x: 0.75, frac_y: 0.5 });
        } else {
          // The autosave retries a failed store after 500 ms; on a slow machine a
          // retry may already be in the timeline. No retry may remove the file.
          assert.deepEqual(tl.slice(0, 2), ['crop_sample_in_place', 'save_anchor failed']);
          assert.ok(tl.slice(2).every((what) => what === 'save_anchor failed'), tl.join(' | '));
          await page.getByText('Speichern fehlgeschlagen: anchors.toml schreibgeschützt').waitFor();
        }
      }
    },
  },
];

/** Draws a 20×12 px selection on the open cropper's image. */
async function dragInCropper(page) {
  const img = page.locator('.qv-cropper .frame img');
  await img.waitFor();
  await page.waitForFunction(() => {
    const i = document.querySelector('.qv-cropper .frame img');
    return i && i.complete && i.naturalWidth > 0 && i.getBoundingClientRect().width > 0;
  });
  const b = await img.boundingBox();
  await page.mouse.move(b.x + 4, b.y + 4);
  await page.mouse.down();
  await page.mouse.move(b.x + 24, b.y + 16, { steps: 3 });
  await page.mouse.up();
}

/**
 * Image import through the dialog and one cut in the cropper, left open. The
 * cut is awaited in the stub's timeline: the cropper's count of cuts may be
 * gone again by the time a loaded machine looks (the editor reopens then).
 */
async function cutNewSample(page, stubEval) {
  await stubEval(page, (stub) => stub.dialogAnswers.push('/tmp/knopf.png'));
  await page.locator('.strip .tile.add').click();
  await dragInCropper(page);
  await page.locator('[data-crop-save]').click();
  await waitUntil(page, 'the cut', () => window.__stub.timeline.some((e) => e.what === 'crop_capture_to_anchor'));
}
