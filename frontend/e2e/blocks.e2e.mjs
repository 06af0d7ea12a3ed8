// Browser tests of the blocks, script and recorder tabs against the bridge stub.
import assert from 'node:assert/strict';
import { dragActionBlockIntoWorkspace } from './harness.mjs';

const ROOT_KEY = 'qv_blockly_workspace:/home/user/Korvane/default';

const anchor = (name) => ({
  name,
  samples: [{ path: `anchors/${name}/sample_0.png`, click_offset: { frac_x: 0.5, frac_y: 0.5 } }],
  search_region: null,
  threshold: 0.85,
  strategies: ['GrayscaleNcc'],
  prefilter: false,
});

// Runs in the page before its scripts. `scripts` maps file names
// ("old one.rhai") to their text.
function setup(stub, arg) {
  const a = arg || {};
  if (a.anchors) stub.state.anchors = a.anchors;
  if (a.scripts) stub.state.scripts = a.scripts;
  if (a.capability) stub.state.capability = a.capability;
  if (a.f8 !== undefined) stub.state.f8 = a.f8;
  if (a.workspace && !sessionStorage.getItem('seeded')) {
    localStorage.setItem(a.workspace.key, a.workspace.value);
    sessionStorage.setItem('seeded', '1');
  }
  stub.handlers.export_script = ({ targetPath, content }) => {
    stub.state.exported = { targetPath, content };
    return targetPath;
  };
  stub.handlers.cleanup_recording_screenshots = () => stub.state.cleanupCount ?? 2;
  stub.handlers.start_recording_session = () => null;
  stub.handlers.cancel_recording_session = () => {
    stub.emit('recording-cancelled', null);
    return null;
  };
  if (a.cleanupCount !== undefined) stub.state.cleanupCount = a.cleanupCount;
}

async function openTab(ctx, tab, arg) {
  const opened = await ctx.open({ setup, arg });
  const { page } = opened;
  page.on('dialog', (d) => (opened.onDialog ? opened.onDialog(d) : d.dismiss()));
  await page.getByTestId('status').getByText('Runtime bereit').waitFor();
  await page.click(`[data-tab=${tab}]`);
  return opened;
}

// The document as the editor shows it: its lines, without the placeholder.
const editorText = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('[data-pane=script] [data-role=editor] .cm-line')]
      .map((l) => (l.querySelector('.cm-placeholder') ? '' : l.textContent))
      .join('\n'),
  );

async function setEditorText(page, text) {
  await page.click('[data-pane=script] [data-role=editor] .cm-content');
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Delete');
  await page.keyboard.insertText(text);
}

async function dropAnchor(page, name, point) {
  const dt = await page.evaluateHandle((n) => {
    const d = new DataTransfer();
    const json = JSON.stringify({ anchorName: n });
    d.setData('application/x-qv-anchor', json);
    d.setData('text/plain', json);
    return d;
  }, name);
  const target = '[data-pane=script] [data-role=editor] .cm-content';
  await page.dispatchEvent(target, 'dragover', { dataTransfer: dt, clientX: point.x, clientY: point.y });
  await page.dispatchEvent(target, 'drop', { dataTransfer: dt, clientX: point.x, clientY: point.y });
}

const callsOf = (ctx, page, cmd) => ctx.stubEval(page, (stub, c) => stub.callsOf(c), cmd);

export const tests = [
  {
    name: 'script runner: an anchor dropped below the text ends the last line and adds a click',
    async run(ctx) {
      const { page } = await openTab(ctx, 'script', { anchors: [anchor('Login')] });
      await setEditorText(page, 'a');
      const box = await page.locator('[data-pane=script] [data-role=editor] .cm-content').boundingBox();
      await dropAnchor(page, 'Login', { x: box.x + 40, y: box.y + box.height - 4 });
      assert.equal(await editorText(page), 'a\nclick("Login");\n');
      // In the middle of a line the click line goes in at that point.
      await setEditorText(page, 'x;y');
      const line = await page.locator('[data-pane=script] [data-role=editor] .cm-line').first().boundingBox();
      const charX = await page.evaluate(() => {
        const text = document.querySelector('[data-pane=script] [data-role=editor] .cm-line').firstChild;
        const r = document.createRange();
        r.setStart(text, 2);
        r.setEnd(text, 2);
        return r.getBoundingClientRect().left;
      });
      await dropAnchor(page, 'we "q"', { x: charX, y: line.y + line.height / 2 });
      assert.equal(await editorText(page), 'x;click("we \\"q\\"");\ny');
      // The used-anchors panel marks the unknown name; the known one is gone from the text.
      const missing = page.locator('[data-pane=script] [data-missing=true] .name');
      await missing.waitFor();
      assert.deepEqual(await missing.allTextContents(), ['we \\"q\\"']);
    },
  },
  {
    name: 'script runner: save under a name, autosave an edit, run; loading alone writes nothing',
    async run(ctx) {
      const opened = await openTab(ctx, 'script', { scripts: { 'old one.rhai': 'click("A");\n' } });
      const { page } = opened;
      opened.onDialog = (d) => (d.type() === 'prompt' ? d.accept('my script') : d.accept());
      await setEditorText(page, 'log_info("x");\n');
      await page.click('[data-pane=script] [data-action=save]');
      await page.getByText('Gespeichert als my_script.rhai').waitFor();
      let scripts = await ctx.stubEval(page, (stub) => stub.state.scripts);
      assert.equal(scripts['my_script.rhai'], 'log_info("x");\n');
      assert.equal(await page.locator('[data-pane=script] [data-role=script-list]').inputValue(), 'my_script');

      await page.click('[data-pane=script] [data-role=editor] .cm-content');
      await page.keyboard.press('Control+End');
      await page.keyboard.insertText('sleep_ms(5);\n');
      await ctx.waitUntil(page, 'the autosave of the edit', () => window.__stub.state.scripts['my_script.rhai']?.includes('sleep_ms(5);'));
      scripts = await ctx.stubEval(page, (stub) => stub.state.scripts);
      assert.equal(scripts['my_script.rhai'], 'log_info("x");\nsleep_ms(5);\n');
      await page.locator('[data-autosave]').getByText('Gespeichert ✓').waitFor();

      await page.click('[data-pane=script] [data-action=run]');
      await page.getByText('Skript läuft — siehe Log-Panel.').waitFor();
      await page.getByText('skript-lauf gestartet').waitFor();
      assert.deepEqual(await callsOf(ctx, page, 'run_script'), [{ script: 'log_info("x");\nsleep_ms(5);\n' }]);

      // Loading a script whose name is outside the name rule is not an edit.
      const saves = (await callsOf(ctx, page, 'save_script')).length;
      await page.selectOption('[data-pane=script] [data-role=script-list]', 'old one');
      await page.click('[data-pane=script] [data-action=load]');
      await page.getByText('Geladen: old one.rhai').waitFor();
      assert.equal(await editorText(page), 'click("A");\n');
      await page.waitForTimeout(1300);
      assert.equal((await callsOf(ctx, page, 'save_script')).length, saves);
      scripts = await ctx.stubEval(page, (stub) => stub.state.scripts);
      assert.equal('old_one.rhai' in scripts, false);
    },
  },
  {
    name: 'script runner: every token the editor colours reads at 4.5:1 or more on its background, dark and light, and follows a desktop switch (screenshots)',
    async run(ctx) {
      const { page } = await openTab(ctx, 'script');
      // keywords, strings, templates, numbers, atoms, definitions, locals, properties, operators, comments
      const text = [
        '// Kommentar',
        'let name = "Hallo Welt"; /* Block */',
        'const t = `Vorlage`;',
        'let r = /a+b/;',
        'fn f(a) { let b = a.len; return b + 2.5 * 3; }',
        'if true && !false { click("ok"); } else { x = null; }',
      ].join('\n');
      await setEditorText(page, text);
      await page.locator('[data-pane=script] .cm-editor').click({ position: { x: 5, y: 5 } });
      const measure = () =>
        page.evaluate(() => {
          const parse = (c) => c.match(/[\d.]+/g).slice(0, 3).map(Number);
          const lum = ([r, g, b]) =>
            [r, g, b]
              .map((v) => v / 255)
              .map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4))
              .reduce((s, c, i) => s + c * [0.2126, 0.7152, 0.0722][i], 0);
          const ratio = (a, b) => {
            const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
            return (hi + 0.05) / (lo + 0.05);
          };
          const editor = document.querySelector('[data-pane=script] .cm-editor');
          const bg = parse(getComputedStyle(editor).backgroundColor);
          const out = [];
          for (const span of editor.querySelectorAll('.cm-line span')) {
            if (!span.textContent.trim()) continue;
            const fg = parse(getComputedStyle(span).color);
            out.push({ text: span.textContent, cls: span.className, color: getComputedStyle(span).color, ratio: ratio(fg, bg) });
          }
          return out;
        });
      for (const scheme of ['dark', 'light']) {
        await page.emulateMedia({ colorScheme: scheme });
        await ctx.waitUntil(page, `the ${scheme} palette`, (want) => getComputedStyle(document.documentElement).colorScheme === want, scheme);
        await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
        await ctx.screenshot(page, `script-tokens-${scheme}`);
        const tokens = await measure();
        const kinds = new Set(tokens.map((t) => t.cls));
        assert.ok(kinds.size >= 8, `${scheme}: the text shows many kinds of token (${[...kinds].join(' ')})`);
        const low = tokens.filter((t) => t.ratio < 4.5).map((t) => `${t.text} ${t.color} ${t.ratio.toFixed(2)}:1`);
        assert.deepEqual(low, [], `${scheme}: tokens below 4.5:1`);
        const str = tokens.find((t) => t.text === '"Hallo Welt"');
        assert.ok(str && str.ratio >= 4.5, `${scheme}: the string reads (${str && str.ratio})`);
      }
    },
  },
  {
    name: 'script runner: completion inserts a call with the cursor between the quotes',
    async run(ctx) {
      const { page } = await openTab(ctx, 'script', { anchors: [anchor('Login')] });
      await setEditorText(page, '');
      await page.keyboard.type('cl');
      const list = page.locator('.cm-tooltip-autocomplete li');
      await list.first().waitFor();
      assert.deepEqual(await list.allTextContents().then((a) => a.slice(0, 3)), ['click', 'clipboard_read', 'clipboard_write']);
      await page.waitForTimeout(150);
      await page.keyboard.press('Enter');
      await page.keyboard.type('Lo');
      await page.locator('.cm-tooltip-autocomplete li', { hasText: 'Login' }).waitFor();
      // the editor ignores Enter on a list shown less than 75 ms ago
      await page.waitForTimeout(150);
      await page.keyboard.press('Enter');
      assert.equal(await editorText(page), 'click("Login");');
    },
  },
  {
    name: 'recorder: cancel during the countdown sends nothing to the back end',
    async run(ctx) {
      const { page } = await openTab(ctx, 'recorder');
      await page.click('[data-pane=recorder] [data-action=start]');
      // any second of the countdown: a loaded machine may paint "2" too briefly to be seen
      await page.locator('[data-pane=recorder] [data-countdown]').waitFor();
      await page.click('[data-pane=recorder] [data-action=cancel]');
      await page.locator('[data-pane=recorder] .qv-recorder[data-state=idle]').waitFor();
      await page.waitForTimeout(2500);
      assert.deepEqual(await callsOf(ctx, page, 'start_recording_session'), []);
      assert.deepEqual(await callsOf(ctx, page, 'cancel_recording_session'), []);
    },
  },
  ...['dark', 'light'].map((colorScheme) => ({
    name: `recorder (${colorScheme}): without an F8 device the reason is shown and Start is refused before the countdown (screenshot)`,
    async run(ctx) {
      const opened = await ctx.open({ colorScheme, setup, arg: { f8: false } });
      const { page } = opened;
      await page.getByTestId('status').getByText('Runtime bereit').waitFor();
      await page.click('[data-tab=recorder]');
      const note = page.locator('[data-pane=recorder] [data-recorder-no-f8]');
      await note.getByText('kein lesbares Eingabegerät hat diese Taste', { exact: false }).waitFor();
      await ctx.screenshot(page, `recorder-no-f8-${colorScheme}`);
      await page.click('[data-pane=recorder] [data-action=start]');
      await ctx.waitUntil(page, 'the second F8 question, at Start', () => window.__stub.callsOf('get_hotkey_keys').length >= 2);
      await page.locator('[data-pane=recorder] [data-action=start]:not([disabled])').waitFor();
      assert.equal(await page.locator('[data-pane=recorder] .qv-recorder').getAttribute('data-state'), 'idle');
      assert.equal(await page.locator('[data-pane=recorder] [data-countdown]').count(), 0);
      assert.deepEqual(await callsOf(ctx, page, 'start_recording_session'), []);
    },
  })),
  {
    name: 'recorder: countdown, armed, recording, done, cleanup and hand-over follow the events',
    async run(ctx) {
      const { page } = await openTab(ctx, 'recorder', {
        anchors: [anchor('login_1')],
        cleanupCount: 1,
        scripts: { 'recording_7.rhai': 'click("login_1");\n' },
      });
      await page.fill('[data-pane=recorder] input[name=anchor-prefix]', '  login  ');
      await page.getByText('Neue Anchors werden als   login  _1').waitFor();
      await page.click('[data-pane=recorder] [data-action=start]');
      await page.locator('[data-pane=recorder] .qv-recorder[data-state=armed]').waitFor();
      assert.deepEqual(await callsOf(ctx, page, 'start_recording_session'), [{ anchorPrefix: 'login' }]);

      await ctx.stubEval(page, (stub) => stub.emit('recording-started', { session_id: 's7' }));
      await page.locator('[data-pane=recorder] .qv-recorder[data-state=recording]').waitFor();
      const result = {
        event_count: 4,
        anchor_names: ['login_1'],
        script: 'click("login_1");\nsleep_ms(250);\nwait_for("x", 1);\n',
        session_id: 'recording_7',
        dedup_groups: 0,
        clicks_with_cursor_free_crop: 1,
        clicks_with_cursor_in_crop: 0,
      };
      await ctx.stubEval(page, (stub, r) => stub.emit('recording-done', { result: r, script_filename: 'recording_7.rhai' }), result);
      await page.locator('[data-pane=recorder] .qv-recorder[data-state=done]').waitFor();
      assert.equal(await page.locator('[data-pane=recorder] [data-stat=events]').textContent(), '4');
      assert.equal(await page.locator('[data-pane=recorder] [data-stat=anchors]').textContent(), '1');
      assert.equal(await page.locator('[data-pane=recorder] [data-role=script-file]').textContent(), 'recording_7.rhai');
      await page.click('[data-pane=recorder] [data-action=cleanup]');
      await page.getByText('✓ 1 Roh-Screenshot gelöscht.').waitFor();
      assert.deepEqual(await callsOf(ctx, page, 'cleanup_recording_screenshots'), [{ sessionId: 'recording_7' }]);

      // To the block editor: the recorded lines become blocks.
      await page.click('[data-pane=recorder] [data-action=to-blocks]');
      await page.locator('[data-pane=blocks]:not([hidden])').waitFor();
      await page.getByText('Import: 2 Blöcke erzeugt (1 Zeile(n) übersprungen).').waitFor();
      assert.equal(await page.locator('[data-pane=blocks] [data-role=code]').textContent(), 'click("login_1");\nsleep_ms(250);\n');

      // To the script runner: the generated file is loaded.
      await page.click('[data-tab=recorder]');
      await page.click('[data-pane=recorder] [data-action=to-script]');
      await page.getByText('Geladen: recording_7.rhai').waitFor();
      assert.equal(await editorText(page), 'click("login_1");\n');

      await page.click('[data-tab=recorder]');
      await page.click('[data-pane=recorder] [data-action=next]');
      await page.locator('[data-pane=recorder] .qv-recorder[data-state=idle]').waitFor();
    },
  },
  {
    name: 'recorder: cleanup text in the plural, an error result, F9 while armed and the capability pill',
    async run(ctx) {
      const { page } = await openTab(ctx, 'recorder', {
        cleanupCount: 2,
        capability: { screenshot: true, screencast: false, probed: false },
      });
      await page.locator('[data-pane=recorder] [data-capability=probing]').waitFor();
      await ctx.stubEval(page, (stub) => (stub.state.capability = { screenshot: true, screencast: false, probed: true }));
      await page.locator('[data-pane=recorder] [data-capability=warning]').waitFor();

      const result = { event_count: 0, anchor_names: [], script: '', session_id: 's', dedup_groups: 0, clicks_with_cursor_free_crop: 0, clicks_with_cursor_in_crop: 0 };
      await ctx.stubEval(page, (stub, r) => stub.emit('recording-done', { result: r, script_filename: null }), result);
      await page.locator('[data-pane=recorder] .qv-recorder[data-state=done]').waitFor();
      assert.equal(await page.locator('[data-pane=recorder] [data-action=to-script]').count(), 0);
      assert.equal(await page.locator('[data-pane=recorder] .anchor-pill').count(), 0);
      await page.click('[data-pane=recorder] [data-action=cleanup]');
      await page.getByText('✓ 2 Roh-Screenshots gelöscht.').waitFor();

      await ctx.stubEval(page, (stub) => stub.emit('recording-done', { error: 'no project' }));
      await page.locator('[data-pane=recorder] [data-role=error]').getByText('no project').waitFor();
      await page.click('[data-pane=recorder] [data-action=ok]');

      await page.click('[data-pane=recorder] [data-action=start]');
      await page.locator('[data-pane=recorder] .qv-recorder[data-state=armed]').waitFor();
      await ctx.stubEval(page, (stub) => stub.emit('recording-cancelled', null));
      await page.locator('[data-pane=recorder] .qv-recorder[data-state=idle]').waitFor();
      const polls = (await callsOf(ctx, page, 'get_capture_capability')).length;
      assert.ok(polls >= 2 && polls <= 11, `capability asked ${polls} times`);
    },
  },
  {
    name: 'recorder: without a mouse the user is told before anything hides, and the result names its limits',
    async run(ctx) {
      const { page } = await openTab(ctx, 'recorder');
      await ctx.stubEval(page, (stub) => {
        stub.handlers.start_recording_session = (args) =>
          args.withoutClicks ? null : { armed: false, reason: 'no_pointer_device' };
      });
      await page.click('[data-pane=recorder] [data-action=start]');
      await page.locator('[data-pane=recorder] .qv-recorder[data-state=no-pointer]').waitFor();
      await page.getByText('Keine Maus lesbar — Klicks würden nicht aufgenommen').waitFor();
      await page.click('[data-pane=recorder] [data-action=without-clicks]');
      await page.locator('[data-pane=recorder] .qv-recorder[data-state=armed]').waitFor();
      assert.deepEqual(await callsOf(ctx, page, 'start_recording_session'), [
        { anchorPrefix: 'recorded' },
        { anchorPrefix: 'recorded', withoutClicks: true },
      ]);

      const result = { event_count: 2, anchor_names: [], script: 'type_text("h");\n', session_id: 's', dedup_groups: 0, clicks_with_cursor_free_crop: 0, clicks_with_cursor_in_crop: 0 };
      await ctx.stubEval(
        page,
        (stub, r) => stub.emit('recording-done', { result: r, script_filename: null, without_clicks: true, screencast_ended: 'Stream 0: Verbindung getrennt' }),
        result,
      );
      await page.locator('[data-pane=recorder] [data-role=done-with-notices]').waitFor();
      assert.equal(await page.locator('[data-pane=recorder] h3.ok').count(), 0);
      const notices = await page.locator('[data-pane=recorder] [data-role=notice]').allTextContents();
      assert.equal(notices.length, 2);
      assert.ok(notices[0].includes('Stream 0: Verbindung getrennt'), notices[0]);
      assert.ok(notices[1].startsWith('Aufgenommen ohne Klicks'), notices[1]);

      // A mouse that came during the recording and one that went: each gap is
      // named with its seconds; a share that ended while armed says so.
      await page.click('[data-pane=recorder] [data-action=next]');
      await ctx.stubEval(
        page,
        (stub, r) =>
          stub.emit('recording-done', {
            result: r,
            script_filename: null,
            screencast_ended: 'Portal-Session geschlossen',
            screencast_ended_before_start: true,
            pointer_gaps: [{ from_ms: 0, to_ms: 4200 }, { from_ms: 9000, to_ms: 12400 }, { from_ms: 20500, to_ms: null }],
          }),
        result,
      );
      await page.locator('[data-pane=recorder] [data-role=done-with-notices]').waitFor();
      assert.deepEqual(await page.locator('[data-pane=recorder] [data-role=notice]').allTextContents(), [
        'Die Bildschirmfreigabe endete, bevor die Aufnahme begann (Portal-Session geschlossen). Die Klicks wurden mit einzelnen Screenshots aufgenommen; prüfe deren Anchors im Anchor-Editor.',
        'Klicks erst ab Sekunde 4 aufgenommen: bis dahin war keine Maus lesbar.',
        'Von Sekunde 9 bis 12 war keine Maus lesbar — Klicks dazwischen wurden nicht aufgenommen.',
        'Die Maus wurde in Sekunde 21 getrennt — Klicks ab dann wurden nicht aufgenommen.',
      ]);
    },
  },
  ...['light', 'dark'].map((colorScheme) => ({
    name: `recorder (${colorScheme}): the processing shows its step and anchor count, the result names its steps, a failed write offers to process again (screenshots)`,
    async run(ctx) {
      const opened = await ctx.open({ colorScheme, setup });
      const { page } = opened;
      await page.getByTestId('status').getByText('Runtime bereit').waitFor();
      await page.click('[data-tab=recorder]');
      await ctx.stubEval(page, (stub) => {
        stub.handlers.reprocess_recording = () => null;
      });
      await ctx.stubEval(page, (stub) => stub.emit('recording-started', { session_id: '1700000000' }));
      await ctx.stubEval(page, (stub) =>
        stub.emit('recording-progress', { session_id: '1700000000', step: 4, steps: 5, phase: 'anchors', done: 7, total: 22 }),
      );
      const pane = '[data-pane=recorder]';
      await page.locator(`${pane} .qv-recorder[data-state=processing]`).waitFor();
      assert.equal(await page.locator(`${pane} [data-role=progress-step]`).innerText(), 'Schritt 4 von 5: Anchors anlegen');
      assert.equal(await page.locator(`${pane} [data-role=progress-count]`).innerText(), 'Anchor 7 von 22');
      await ctx.screenshot(page, `recorder-processing-${colorScheme}`);

      const result = {
        event_count: 78,
        anchor_names: ['rec_1', 'rec_2', 'rec_3', 'rec_4'],
        script: 'wait_for("rec_1", 5000);\nclick("rec_1");\nmove_to(612, 418);\nmouse_down("Left");\nmouse_up("Left");\n',
        session_id: '1700000000',
        dedup_groups: 0,
        clicks_with_cursor_free_crop: 4,
        clicks_with_cursor_in_crop: 0,
      };
      await ctx.stubEval(
        page,
        (stub, r) =>
          stub.emit('recording-done', {
            result: r,
            script_filename: 'recording_1700000000.rhai',
            step_notices: [
              { kind: 'korvane_notification', step: 1, event_index: 0, anchor: 'rec_1' },
              { kind: 'uncertain_point', step: 3, event_index: 6, anchor: 'rec_3' },
              { kind: 'ambiguous_anchor', step: 4, event_index: 9, anchor: 'rec_4' },
              { kind: 'flat_anchor', step: 5, event_index: 12, anchor: null },
            ],
          }),
        result,
      );
      await page.locator(`${pane} [data-role=done-with-notices]`).waitFor();
      const notices = await page.locator(`${pane} [data-role=notice]`).allTextContents();
      assert.equal(notices.length, 4);
      assert.ok(notices[3].startsWith('Schritt 5: An dieser Stelle ist nichts zu unterscheiden'), notices[3]);
      await ctx.screenshot(page, `recorder-step-notices-${colorScheme}`);

      await page.click(`${pane} [data-action=next]`);
      const error =
        'Die Anchors der Aufnahme ließen sich nicht speichern: /home/user/Korvane/default/anchors/anchors.toml ist nicht beschreibbar. Übernommen wurde nichts; die Aufnahme selbst ist vollständig erhalten (/home/user/Korvane/default/recordings/1700000000). Bitte Schreibrecht auf die Datei (und den Ordner anchors/) herstellen oder Platz auf dem Datenträger schaffen und dann „Erneut verarbeiten“ wählen. (Fehler: toml write: Operation not permitted (os error 1))';
      await ctx.stubEval(page, (stub, e) => stub.emit('recording-done', { error: e, session_id: '1700000000', reprocess: true }), error);
      await page.locator(`${pane} [data-role=error]`).getByText('Die Anchors der Aufnahme ließen sich nicht speichern', { exact: false }).waitFor();
      await ctx.screenshot(page, `recorder-kept-recording-${colorScheme}`);
      await page.click(`${pane} [data-action=reprocess]`);
      await page.locator(`${pane} .qv-recorder[data-state=processing]`).waitFor();
      assert.deepEqual(await callsOf(ctx, page, 'reprocess_recording'), [{ sessionId: '1700000000' }]);
    },
  })),
  {
    name: 'block editor: a block dragged from the toolbox generates code and is stored',
    async run(ctx) {
      const { page } = await openTab(ctx, 'blocks', { anchors: [anchor('Login')] });
      await dragActionBlockIntoWorkspace(page);
      await page.locator('[data-pane=blocks] [data-role=code]').getByText('click("Login");').waitFor();
      await page.locator('[data-save=saved]').waitFor();
      const stored = await page.evaluate((k) => JSON.parse(localStorage.getItem(k)), ROOT_KEY);
      assert.equal(stored.blocks.blocks[0].type, 'qv_click');
      assert.equal(stored.blocks.blocks[0].fields.ANCHOR, 'Login');
    },
  },
  {
    name: 'block editor: stored anchors survive an empty anchor list and a deleted anchor stays named',
    async run(ctx) {
      const value = JSON.stringify({
        blocks: {
          languageVersion: 0,
          blocks: [
            { type: 'qv_click', x: 20, y: 20, fields: { ANCHOR: 'Login' }, next: { block: { type: 'qv_sleep', fields: { MS: 750 } } } },
          ],
        },
      });
      const { page } = await openTab(ctx, 'blocks', { anchors: [], workspace: { key: ROOT_KEY, value } });
      await page.locator('[data-pane=blocks] [data-role=code]').getByText('click("Login");\nsleep_ms(750);').waitFor();
      await page.waitForTimeout(1300);
      let stored = await page.evaluate((k) => JSON.parse(localStorage.getItem(k)), ROOT_KEY);
      assert.equal(stored.blocks.blocks[0].fields.ANCHOR, 'Login');

      await ctx.stubEval(page, (stub, a) => (stub.state.anchors = a), [anchor('OK')]);
      await page.evaluate(() => window.dispatchEvent(new CustomEvent('qv-anchors-changed')));
      await page.waitForTimeout(1300);
      assert.equal(await page.locator('[data-pane=blocks] [data-role=code]').textContent(), 'click("Login");\nsleep_ms(750);\n');
      stored = await page.evaluate((k) => JSON.parse(localStorage.getItem(k)), ROOT_KEY);
      assert.equal(stored.blocks.blocks[0].fields.ANCHOR, 'Login');
      await page.locator('.blocklyWorkspace').getByText('⚠ Login').waitFor();
    },
  },
  {
    name: 'block editor: import from the project, save to project and export',
    async run(ctx) {
      const opened = await openTab(ctx, 'blocks', {
        anchors: [anchor('OK')],
        scripts: { 'flow.rhai': '// x\nclick("OK");\npress_key("Tab");\nif x {}\n' },
      });
      const { page } = opened;
      opened.onDialog = (d) => (d.type() === 'prompt' ? d.accept('blocks one') : d.accept());
      await page.locator('[data-pane=blocks] [data-role=code]').getByText('// Ziehe Blöcke').waitFor();
      await page.click('[data-pane=blocks] [data-action=menu]');
      assert.equal(await page.locator('[data-pane=blocks] [data-action=save-to-project]').isDisabled(), true);
      await page.click('[data-pane=blocks] [data-action=import]');
      await page.click('[data-script=flow]');
      await page.getByText('Import: 2 Blöcke erzeugt (1 Zeile(n) übersprungen).').waitFor();
      assert.equal(await page.locator('[data-pane=blocks] [data-role=script-picker]').count(), 0);
      const code = 'click("OK");\npress_key("Tab");\n';
      assert.equal(await page.locator('[data-pane=blocks] [data-role=code]').textContent(), code);

      await page.click('[data-pane=blocks] [data-action=menu]');
      await page.click('[data-pane=blocks] [data-action=save-to-project]');
      await page.getByText('Im Projekt gespeichert als blocks_one.rhai').waitFor();
      const scripts = await ctx.stubEval(page, (stub) => stub.state.scripts);
      assert.equal(scripts['blocks_one.rhai'], code);

      await ctx.stubEval(page, (stub) => stub.dialogAnswers.push('/tmp/out.rhai'));
      await page.click('[data-pane=blocks] [data-action=menu]');
      await page.click('[data-pane=blocks] [data-action=export]');
      await page.getByText('Exportiert nach /tmp/out.rhai').waitFor();
      assert.deepEqual(await ctx.stubEval(page, (stub) => stub.state.exported), { targetPath: '/tmp/out.rhai', content: code });
      const save = (await ctx.stubEval(page, (stub) => stub.shellCalls)).find((c) => c.op === 'dialog.save');
      assert.equal(save.args.defaultPath, 'automation.rhai');

      // A click outside closes the menu.
      await page.click('[data-pane=blocks] [data-action=menu]');
      await page.locator('[role=menu]').waitFor();
      await page.click('[data-pane=blocks] .preview h3');
      await page.locator('[role=menu]').waitFor({ state: 'detached' });
    },
  },
  {
    name: 'block editor and script runner: status lines already shown follow a switch of the language',
    async run(ctx) {
      const value = JSON.stringify({ blocks: { languageVersion: 0, blocks: [{ type: 'qv_click', x: 20, y: 20, fields: { ANCHOR: 'OK' } }] } });
      const { page } = await openTab(ctx, 'blocks', { anchors: [anchor('OK')], workspace: { key: ROOT_KEY, value } });
      await page.locator('[data-pane=blocks] [data-role=code]').getByText('click("OK");').waitFor();
      await page.click('[data-pane=blocks] [data-action=run]');
      await page.locator('[data-pane=blocks] [data-role=status]').getByText('Skript läuft — siehe Log-Panel.').waitFor();
      await page.click('[data-tab=script]');
      await page.click('[data-pane=script] [data-action=run]');
      await page.locator('[data-pane=script] [data-role=status]').getByText('Skript läuft — siehe Log-Panel.').waitFor();

      await page.click('[data-tab=settings]');
      await page.selectOption('[data-testid=language]', 'en');
      await page.click('[data-tab=script]');
      assert.equal(await page.locator('[data-pane=script] [data-role=status]').textContent(), 'Script running — see Log panel.');
      await page.click('[data-tab=blocks]');
      assert.equal(await page.locator('[data-pane=blocks] [data-role=status]').textContent(), 'Script running — see Log panel.');
    },
  },
];
