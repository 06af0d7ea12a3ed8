// The anchor editor's live-screen actions on the harness page: capture sessions
// answered by stubbed back-end events, the search region, the reference image
// and the two screen tests.
import assert from 'node:assert/strict';
import { harnessState, harnessTests, openHarness, sample } from './anchor-harness/helpers.mjs';

const waitState = (page, fn, arg) =>
  page.waitForFunction(([src, a]) => new Function('s', 'a', `return (${src})(s, a)`)(window.__harness.state(), a), [
    fn.toString(),
    arg ?? null,
  ]);

/** Mouse positions land on whole screen pixels, so a scaled image is hit within a pixel or two. */
function assertNear(actual, expected, tol, what) {
  for (const k of Object.keys(expected)) {
    assert.ok(Math.abs(actual[k] - expected[k]) <= tol, `${what}.${k}: ${actual[k]} vs ${expected[k]}`);
  }
}

const shellOps = (ctx, page) => ctx.stubEval(page, (stub) => stub.shellCalls.map((c) => [c.op, c.args]));

async function drawAndSave(page, from, to) {
  await page.locator('.qv-cropper img').waitFor();
  await page.waitForFunction(() => document.querySelector('.qv-cropper img').getBoundingClientRect().width > 0);
  const b = await page.locator('.qv-cropper .frame').boundingBox();
  const z = b.width / (await page.evaluate(() => document.querySelector('.qv-cropper img').naturalWidth));
  await page.mouse.move(b.x + from[0] * z, b.y + from[1] * z);
  await page.mouse.down();
  await page.mouse.move(b.x + to[0] * z, b.y + to[1] * z);
  await page.mouse.up();
  await page.locator('[data-crop-save]').click();
}

const testResult = {
  found: true,
  matched: true,
  score: 0.9712,
  threshold: 0.85,
  x: 640.4,
  y: 360.6,
  w: 40,
  h: 20,
  strategy: 'GrayscaleNcc',
  per_strategy: [
    { strategy: 'GrayscaleNcc', score: 0.9712, found: true, available: true },
    { strategy: 'EqualizedNcc', score: 0.6, found: false, available: true },
    { strategy: 'OrbFeatures', score: 0, found: false, available: false },
  ],
  per_sample: [{ name: 'sample_0.png', score: 0.9712, found: true }],
};

export const tests = harnessTests([
  {
    name: 'screen actions: countdown field rule, countdown capture → window back full screen → cropper → sample; closing leaves full screen',
    async run(ctx) {
      const { page } = await openHarness(ctx, { sizes: { 'captures/capture_7.png': [1280, 720] } });
      const field = page.locator('[data-countdown]');
      for (const [typed, want] of [['', '1'], ['0', '1'], ['61', '60'], ['2.6', '3'], ['2', '2']]) {
        await field.fill(typed);
        await field.blur();
        assert.equal(await field.inputValue(), want, `countdown ${JSON.stringify(typed)}`);
      }
      assert.equal(await page.locator('[data-capture-countdown]').getAttribute('title'), 'Nach 2 Sekunden automatisch auslösen');
      await page.locator('[data-capture-countdown]').click();
      await page.waitForFunction(() => window.__stub.callsOf('start_capture_session').length === 1);
      assert.deepEqual(await ctx.stubEval(page, (stub) => stub.callsOf('start_capture_session')), [
        { anchorName: 'ok_button', countdownSeconds: 2 },
      ]);

      await ctx.stubEval(page, (stub) =>
        stub.emit('capture-taken', { anchor_name: 'ok_button', capture_path: 'captures/capture_7.png' }),
      );
      await page.locator('.qv-cropper').waitFor();
      assert.deepEqual(await shellOps(ctx, page), [
        ['window.show', {}],
        ['window.setFullscreen', { fullscreen: true }],
        ['window.setFocus', {}],
      ]);
      assert.equal((await page.locator('.qv-cropper .title').textContent()).trim(), 'Capture · 1280×720 px');
      assert.equal((await page.locator('[data-crop-save]').textContent()).trim(), 'Sample speichern');
      await ctx.screenshot(page, 'cropper-after-capture');

      await drawAndSave(page, [100, 100], [200, 150]);
      await page.locator('[data-saved-count]').waitFor();
      const crops = await ctx.stubEval(page, (stub) => stub.callsOf('crop_capture_to_anchor'));
      assert.equal(crops.length, 1);
      assert.equal(crops[0].captureRelativePath, 'captures/capture_7.png');
      assert.equal(crops[0].anchorName, 'ok_button');
      assertNear(crops[0], { x: 100, y: 100, w: 100, h: 50 }, 2, 'crop');
      await page.locator('[data-crop-done]').click();
      await page.locator('.qv-cropper').waitFor({ state: 'detached' });
      const ops = await shellOps(ctx, page);
      assert.deepEqual(ops[ops.length - 1], ['window.setFullscreen', { fullscreen: false }]);
      const st = await harnessState(page);
      assert.deepEqual(st.samples, [sample('ok_button/sample_0.png')]);
      assert.equal(st.info, `Sample gespeichert (${crops[0].w}×${crops[0].h}).`);
    },
  },
  {
    name: 'screen actions: F9 (capture-cancelled) and capture-error bring the window back without full screen or cropper',
    async run(ctx) {
      const { page } = await openHarness(ctx, {});
      await page.locator('[data-capture-hotkey]').click();
      await page.waitForFunction(() => window.__stub.callsOf('start_capture_session').length === 1);
      assert.deepEqual(await ctx.stubEval(page, (stub) => stub.callsOf('start_capture_session')), [
        { anchorName: 'ok_button', countdownSeconds: null },
      ]);
      await ctx.stubEval(page, (stub) => stub.emit('capture-cancelled', null));
      await waitState(page, (s) => s.info === 'Capture abgebrochen.');
      assert.deepEqual(await shellOps(ctx, page), [
        ['window.show', {}],
        ['window.setFocus', {}],
      ]);
      assert.equal(await page.locator('.qv-cropper').count(), 0);

      await page.locator('[data-capture-from-screen]').click();
      await page.waitForFunction(() => window.__stub.callsOf('start_capture_session').length === 2);
      assert.equal((await harnessState(page)).info, null, 'starting clears the lines');
      await ctx.stubEval(page, (stub) => stub.emit('capture-error', { error: 'Portal hat abgelehnt' }));
      await waitState(page, (s) => s.error === 'Capture-Fehler: Portal hat abgelehnt');
      assert.equal(
        (await shellOps(ctx, page)).filter(([op]) => op === 'window.setFullscreen').length,
        0,
        'never full screen without a capture',
      );
    },
  },
  {
    name: 'screen actions: a capture taken for another anchor adds nothing to this one',
    async run(ctx) {
      const { page } = await openHarness(ctx, {});
      await ctx.stubEval(page, (stub) =>
        stub.emit('capture-taken', { anchor_name: 'other_anchor', capture_path: 'captures/capture_3.png' }),
      );
      await page.waitForFunction(() => window.__stub.shellCalls.some((c) => c.op === 'window.setFocus'));
      await page.waitForTimeout(100);
      assert.equal(await page.locator('.qv-cropper').count(), 0);
      const st = await harnessState(page);
      assert.equal(st.request, null);
      assert.deepEqual(st.samples, []);
      assert.deepEqual(await shellOps(ctx, page), [
        ['window.show', {}],
        ['window.setFocus', {}],
      ]);
    },
  },
  {
    name: 'screen actions: empty name disables every screen button; a refused session start is shown',
    async run(ctx) {
      const { page } = await openHarness(ctx, { init: { name: '   ', samples: [sample('a/sample_0.png')] } });
      for (const sel of ['[data-capture-countdown]', '[data-capture-hotkey]', '[data-region-set]', '[data-test-btn]', '[data-move-btn]']) {
        assert.equal(await page.locator(sel).isDisabled(), true, `${sel} disabled without a name`);
      }
      assert.equal(await page.locator('[data-capture-hotkey]').getAttribute('title'), 'Zuerst Anchor-Namen vergeben');
      await ctx.stubEval(page, (stub) => {
        stub.handlers.start_capture_session = () => {
          throw 'Capture-Session läuft bereits';
        };
      });
      await page.locator('[data-name]').fill(' knopf ');
      await page.locator('[data-capture-countdown]').click();
      // shown beside the buttons pressed, not in the editor's message line
      const refusal = page.locator('[data-screen-part=capture] .capture-error');
      await refusal.waitFor();
      assert.equal(await refusal.textContent(), 'Session-Start fehlgeschlagen: Capture-Session läuft bereits');
      assert.equal((await harnessState(page)).error, null);
      assert.deepEqual(await ctx.stubEval(page, (stub) => stub.callsOf('start_capture_session')), [
        { anchorName: 'knopf', countdownSeconds: 5 },
      ]);
      assert.deepEqual(await shellOps(ctx, page), [], 'the window stays as it is');
    },
  },
  {
    name: 'screen actions: search region from a hidden screenshot, shown as w×h @ x,y; reset brings back "Vollbild"',
    async run(ctx) {
      const { page } = await openHarness(ctx, { sizes: { 'captures/capture_8.png': [1920, 1080] } });
      await ctx.stubEval(page, (stub) => {
        stub.handlers.capture_screen_hidden = () => 'captures/capture_8.png';
      });
      assert.equal((await page.locator('[data-region-value]').textContent()).trim(), 'Vollbild');
      assert.equal((await page.locator('[data-region-set]').textContent()).trim(), 'Bereich festlegen…');
      assert.equal(await page.locator('[data-region-reset]').count(), 0);
      await page.locator('[data-region-set]').click();
      await page.locator('.qv-cropper').waitFor();
      assert.equal((await page.locator('[data-crop-save]').textContent()).trim(), 'Suchbereich setzen');
      await drawAndSave(page, [200, 100], [1000, 600]);
      await page.locator('.qv-cropper').waitFor({ state: 'detached' });
      const set = (await harnessState(page)).region;
      assertNear({ ...set.origin, ...set.size }, { x: 200, y: 100, w: 800, h: 500 }, 2, 'region');
      assert.ok(Object.values({ ...set.origin, ...set.size }).every(Number.isInteger), 'whole screen pixels');
      assert.equal(
        (await page.locator('[data-region-value]').textContent()).trim(),
        `${set.size.w}×${set.size.h} @ ${set.origin.x},${set.origin.y}`,
      );
      assert.equal((await page.locator('[data-region-set]').textContent()).trim(), 'Bereich ändern…');

      await page.locator('[data-region-reset]').click();
      assert.equal((await page.locator('[data-region-value]').textContent()).trim(), 'Vollbild');
      const st = await harnessState(page);
      assert.equal(st.region, null);
      assert.equal(st.info, 'Suchbereich entfernt — wieder Vollbild-Suche.');

      await ctx.stubEval(page, (stub) => {
        stub.handlers.capture_screen_hidden = () => {
          throw 'kein Screenshot-Portal';
        };
      });
      await page.locator('[data-region-set]').click();
      await waitState(page, (s) => s.error !== null);
      assert.equal((await harnessState(page)).error, 'Screenshot fehlgeschlagen: kein Screenshot-Portal');
    },
  },
  {
    name: 'screen actions: screen test asks first, saves, shows the scores per strategy ("n/v") but no per-sample block for one sample',
    async run(ctx) {
      const { page } = await openHarness(ctx, { init: { samples: [sample('ok_button/sample_0.png')] } });
      await ctx.stubEval(
        page,
        (stub, res) => {
          stub.handlers.test_anchor = () => res;
          stub.handlers.move_to_anchor = () => ({ found: true, click_x: 660.5, click_y: 370, score: 0.9712, threshold: 0.85 });
        },
        testResult,
      );
      const answers = [false, true, true];
      const seen = [];
      page.on('dialog', (d) => {
        seen.push(d.message());
        return answers.shift() ? d.accept() : d.dismiss();
      });
      await page.locator('[data-test-btn]').click();
      await page.waitForTimeout(100);
      assert.equal((await ctx.stubEval(page, (stub) => stub.callsOf('test_anchor'))).length, 0, 'No: no test');
      assert.ok(seen[0].startsWith('Bringe jetzt den Bildschirm in den Zustand'), seen[0]);

      // the test's answer is held until the running state has been looked at
      await ctx.stubEval(page, (stub) => stub.hold('test_anchor'));
      await page.locator('[data-test-btn]').click();
      await ctx.waitUntil(page, 'the test_anchor call', () => window.__stub.heldCount('test_anchor') === 1);
      await page.getByText('Fenster ausgeblendet, suche…').waitFor();
      assert.equal((await page.locator('[data-test-btn]').textContent()).trim(), 'Teste…');
      assert.equal(await page.locator('[data-move-btn]').isDisabled(), false, 'only its own button is disabled');
      await ctx.stubEval(page, (stub) => stub.release('test_anchor'));
      await page.locator('[data-strategy-scores]').waitFor();
      assert.equal(
        (await page.locator('[data-test-result] > div').first().textContent()).trim(),
        '✓ Gefunden bei (640, 361) · Score 0.97 ≥ 0.85 · GrayscaleNcc',
      );
      const rows = await page.locator('[data-strategy-scores] .row').allInnerTexts();
      assert.deepEqual(rows.map((r) => r.replace(/\s+/g, ' ').trim()), [
        'GrayscaleNcc 0.971',
        'EqualizedNcc 0.600',
        'OrbFeatures n/v',
      ]);
      assert.equal(await page.locator('[data-sample-scores]').count(), 0);
      assert.equal((await harnessState(page)).saves, 1, 'saved before the test');

      await page.locator('[data-move-btn]').click();
      await page.getByText('✓ Cursor auf (661, 370) gefahren · Score 0.97. Sitzt er genau auf dem Ziel?').waitFor();
      assert.ok(seen[2].startsWith('Bringe den Bildschirm in den Zustand, in dem dieser Anchor sichtbar ist.\n\n'), seen[2]);
      assert.deepEqual(await ctx.stubEval(page, (stub) => stub.callsOf('move_to_anchor')), [{ name: 'ok_button' }]);
      await ctx.screenshot(page, 'screen-actions-results');
    },
  },
  {
    name: 'screen actions: two samples get the per-sample block; failures and a missing match are shown',
    async run(ctx) {
      const init = { samples: [sample('ok_button/sample_0.png'), sample('ok_button/sample_1.png')] };
      const { page } = await openHarness(ctx, { init });
      await ctx.stubEval(page, (stub) => {
        stub.handlers.test_anchor = () => ({
          found: false,
          matched: true,
          score: 0.5,
          threshold: 0.9,
          x: 0,
          y: 0,
          w: 0,
          h: 0,
          strategy: '',
          per_strategy: [],
          per_sample: [
            { name: 'sample_0.png', score: 0.5, found: false },
            { name: 'sample_1.png', score: 0.25, found: false },
          ],
        });
        stub.handlers.move_to_anchor = () => {
          throw 'Runtime nicht bereit';
        };
      });
      page.on('dialog', (d) => d.accept());
      await page.locator('[data-test-btn]').click();
      await page.locator('[data-sample-scores]').waitFor();
      assert.equal(
        (await page.locator('[data-test-result] > div').first().textContent()).trim(),
        '✗ Nicht gefunden — bester Score 0.50 < Threshold 0.90. Threshold senken oder eine Variante ergänzen.',
      );
      assert.equal(await page.locator('[data-strategy-scores]').count(), 0);
      assert.equal(await page.locator('[data-sample-scores] .row').count(), 2);
      await page.locator('[data-move-btn]').click();
      await waitState(page, (s) => s.error !== null);
      assert.equal((await harnessState(page)).error, 'Fahren fehlgeschlagen: Runtime nicht bereit');
    },
  },
  {
    name: 'screen actions: the reference full image follows the name and opens the cropper for a new sample',
    async run(ctx) {
      const { page } = await openHarness(ctx, {
        references: { ok_button: 'captures/ref_ok.png' },
        sizes: { 'captures/ref_ok.png': [640, 360] },
      });
      await page.locator('[data-reference-preview] img').waitFor();
      await page.locator('[data-reference-preview]').click();
      await page.locator('.qv-cropper').waitFor();
      let st = await harnessState(page);
      assert.deepEqual(st.request, { path: 'captures/ref_ok.png', mode: 'new' });
      await page.locator('[data-crop-done]').click();
      await page.locator('.qv-cropper').waitFor({ state: 'detached' });

      await page.locator('[data-name]').fill('ohne_referenz');
      await page.locator('[data-screen-part=reference]').waitFor({ state: 'detached' });
      await page.locator('[data-name]').fill('ok_button');
      await page.locator('[data-reference-recrop]').click();
      await page.locator('.qv-cropper').waitFor();
      const looked = await ctx.stubEval(page, (stub) => stub.callsOf('get_anchor_reference_full').map((a) => a.anchorName));
      assert.ok(looked.includes('ohne_referenz') && looked[looked.length - 1] === 'ok_button', JSON.stringify(looked));
    },
  },
]);
