import assert from 'node:assert/strict';
import { textContrast } from './harness.mjs';

// A run from the script editor as the user sees it: Stop while it runs, the
// run buttons show the active run, the status tells how it ended and the
// failing line is marked — in German and English.
export const tests = [
  {
    name: 'script run: Stop, one run at a time, the outcome and its line, in both languages',
    async run({ open, screenshot, waitUntil }) {
      for (const lang of ['de', 'en']) {
        const { page } = await open({
          viewport: { width: 1280, height: 720 },
          setup: (stub, l) => {
            localStorage.setItem('korvane_lang', l);
            stub.state.f9 = false;
            stub.state.followRuns = true;
          },
          arg: lang,
        });
        await page.click('[data-tab=script]');
        const runner = page.locator('.qv-script-runner');
        await runner.locator('[data-action=run]').click();
        await runner.locator('[data-action=stop]').waitFor();
        assert.equal((await runner.locator('[data-action=run]').textContent()).trim(), lang === 'de' ? 'Läuft…' : 'Running…');
        assert.ok(await runner.locator('[data-action=run]').isDisabled());
        const status = runner.locator('[data-role=status]');
        assert.match(await status.textContent(), lang === 'de' ? /F9 ist nicht verfügbar/ : /F9 is not available/);
        // the block editor sees the same run
        await page.click('[data-tab=blocks]');
        await page.locator('.qv-block-editor [data-action=stop]').waitFor();
        await page.click('[data-tab=script]');
        await screenshot(page, `script-run-active-${lang}`);

        await runner.locator('[data-action=stop]').click();
        await status.getByText(lang === 'de' ? 'Skript abgebrochen.' : 'Script aborted.').waitFor();
        assert.equal(await runner.locator('[data-action=stop]').count(), 0);

        // a failed run with a line
        // the run button comes back after its lock, however long that takes here
        await waitUntil(page, 'the run button enabled again after the run lock', () => {
          const b = document.querySelector('.qv-script-runner [data-action=run]');
          return b && !b.disabled;
        });
        await runner.locator('[data-action=run]').click();
        await runner.locator('[data-action=stop]').waitFor();
        await page.evaluate(() => {
          const s = window.__stub;
          s.state.run = { ...s.state.run, active: false, outcome: 'failed', line: 5,
            error: "Syntax error: Expecting ')' (line 5, position 24)" };
          s.emit('qv-script-run', s.state.run);
        });
        await status.getByText(lang === 'de' ? /Skript fehlgeschlagen in Zeile 5/ : /Script failed in line 5/).waitFor();
        assert.equal(await runner.locator('.cm-qv-error-line').count(), 1);
        await screenshot(page, `script-run-failed-${lang}`);
      }
    },
  },
  ...['dark', 'light'].map((colorScheme) => ({
    name: `script editor (${colorScheme}): the line numbers read at 4.5:1 on their gutter, the current line's too`,
    async run({ open, screenshot }) {
      const { page } = await open({ colorScheme });
      await page.click('[data-tab=script]');
      const editor = page.locator('[data-pane=script] [data-role=editor]');
      await editor.locator('.cm-content').click();
      await page.keyboard.press('Control+End');
      const numbers = editor.locator('.cm-lineNumbers .cm-gutterElement:not([style*="visibility: hidden"])');
      await numbers.nth(1).waitFor();
      const active = editor.locator('.cm-lineNumbers .cm-activeLineGutter');
      await active.waitFor();
      for (const [what, el] of [['a line number', numbers.nth(1)], ["the current line's number", active]]) {
        const contrast = await textContrast(el);
        assert.ok(contrast >= 4.5, `${what} at ${contrast.toFixed(2)}:1`);
      }
      await screenshot(page, `script-gutter-${colorScheme}`);
    },
  })),
];
