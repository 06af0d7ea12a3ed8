import assert from 'node:assert/strict';
import { dragActionBlockIntoWorkspace, textContrast } from './harness.mjs';

const sampleLogs = (stub) => {
  stub.log('INFO', 'korvane 0.1.0 gestartet');
  stub.log('DEBUG', 'runtime gebaut: 0 Anchors');
  stub.log('WARN', 'screencast nicht verfügbar');
  stub.log('ERROR', 'zweizeilige Meldung\nzweite Zeile');
};

/** A log line and two anchors, one with a sample: the accent-coloured texts below all have something to show. */
const accentSetup = (stub) => {
  stub.log('INFO', 'korvane 0.1.0 gestartet');
  const anchor = (name, n) => ({
    name,
    samples: Array.from({ length: n }, (_, i) => ({ path: `${name}/sample_${i}.png`, click_offset: { frac_x: 0.5, frac_y: 0.5 } })),
    search_region: null,
    threshold: 0.85,
    strategies: ['GrayscaleNcc', 'EqualizedNcc', 'EdgeBased'],
    prefilter: false,
  });
  stub.state.anchors = [anchor('ok', 1), anchor('save', 2)];
};

/** A drag held over `selector` (a dragover, no drop), as the page's drop zones see it. */
const dragOver = (page, selector, type, payload) =>
  page.evaluate(
    ({ selector, type, payload }) => {
      const dt = new DataTransfer();
      dt.setData(type, JSON.stringify(payload));
      document.querySelector(selector).dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
    },
    { selector, type, payload },
  );

const openAnchor = async (page, name) => {
  await page.locator(`[data-anchor=${name}]`).click();
  await page.getByTestId('anchor-name').waitFor();
};

/** Texts in the accent colour, each brought onto the screen: [what, reach(page) → its locator]. */
const accentTexts = [
  ['the INFO level in the log', async (page) => page.locator('.lvl-info .level').first()],
  [
    'the INFO level of the log line under the pointer',
    async (page) => {
      await page.locator('.lvl-info').first().hover();
      return page.locator('.lvl-info .level').first();
    },
  ],
  ['the project picker\'s caret', async (page) => page.getByTestId('project-picker').locator('.caret')],
  [
    'the project picker\'s caret under the pointer',
    async (page) => {
      await page.getByTestId('project-picker').hover();
      return page.getByTestId('project-picker').locator('.caret');
    },
  ],
  [
    'the open project among the recent ones',
    async (page) => {
      await page.getByTestId('project-picker').click();
      return page.locator('.recent.current .rname');
    },
  ],
  [
    'the open project among the recent ones, under the pointer',
    async (page) => {
      await page.getByTestId('project-picker').click();
      await page.locator('.recent.current').hover();
      return page.locator('.recent.current .rname');
    },
  ],
  [
    'the anchor\'s search region',
    async (page) => {
      await openAnchor(page, 'ok');
      return page.locator('[data-region-value]');
    },
  ],
  [
    'the sample strip\'s drop hint',
    async (page) => {
      await openAnchor(page, 'ok');
      await dragOver(page, '.strip', 'application/x-qv-anchor', { anchorName: 'save' });
      return page.locator('.strip .drop-hint');
    },
  ],
  [
    'the anchor list\'s drop overlay',
    async (page) => {
      await dragOver(page, '.qv-anchor-list .items', 'application/x-qv-sample', { anchorName: 'save', samplePath: 'save/sample_1.png' });
      return page.locator('.qv-anchor-list .overlay');
    },
  ],
  [
    'the anchor list\'s undo offer after a delete',
    async (page) => {
      page.on('dialog', (d) => d.accept());
      await page.locator('[data-anchor=ok]').hover();
      await page.locator('[data-anchor=ok] .del').click();
      return page.getByRole('alert').getByText('Anchor „ok“ gelöscht');
    },
  ],
  [
    'a jump link of the code reference',
    async (page) => {
      await page.click('[data-tab=reference]');
      return page.locator('[data-pane=reference] .jumps a').first();
    },
  ],
  [
    'a signature of the code reference',
    async (page) => {
      await page.click('[data-tab=reference]');
      return page.locator('[data-pane=reference] .sig code').first();
    },
  ],
  [
    'the recorder\'s countdown',
    async (page) => {
      await page.click('[data-tab=recorder]');
      await page.click('[data-pane=recorder] [data-action=start]');
      return page.locator('[data-pane=recorder] [data-countdown="3"]');
    },
  ],
  [
    'the chosen completion in the script editor',
    async (page) => {
      await page.click('[data-tab=script]');
      await page.click('[data-pane=script] [data-role=editor] .cm-content');
      await page.keyboard.type('cl');
      return page.locator('.cm-tooltip-autocomplete li[aria-selected]');
    },
  ],
  [
    'the block editor\'s "saved"',
    async (page) => {
      await page.click('[data-tab=blocks]');
      await dragActionBlockIntoWorkspace(page);
      return page.locator('[data-pane=blocks] [data-save=saved] .ok');
    },
  ],
];

export const tests = [
  {
    name: 'screenshots of the main view in dark and light',
    async run({ open, screenshot }) {
      for (const scheme of ['dark', 'light']) {
        const { page } = await open({ colorScheme: scheme, setup: sampleLogs });
        await page.getByText('zweite Zeile').waitFor();
        const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
        assert.equal(bg, scheme === 'dark' ? 'rgb(30, 41, 59)' : 'rgb(245, 246, 249)');
        await screenshot(page, `main-${scheme}`);
      }
    },
  },
  {
    name: 'language switch in settings relabels at once and survives a reload',
    async run({ open }) {
      const { page } = await open();
      await page.click('[data-tab=settings]');
      await page.getByTestId('language').selectOption('en');
      await page.locator('[role=tab]').first().getByText('Anchor Editor').waitFor();
      await page.getByText('Theme selection').count();
      assert.equal(await page.locator('[data-theme-option=light] .opt-title').textContent(), 'Light');
      await page.reload();
      await page.getByTestId('status').getByText('Runtime ready · 0 Anchors').waitFor();
      assert.equal((await page.locator('[role=tab]').first().textContent()).trim(), 'Anchor Editor');
    },
  },
  {
    name: 'theme switch sets data-theme and the palette, auto follows the desktop',
    async run({ open }) {
      const { page } = await open({ colorScheme: 'dark' });
      const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      await page.click('[data-tab=settings]');
      await page.click('[data-theme-option=light]');
      assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
      assert.equal(await bg(), 'rgb(245, 246, 249)');
      assert.equal(await page.evaluate(() => localStorage.getItem('qv_theme')), 'light');
      await page.click('[data-theme-option=auto]');
      assert.equal(await page.getAttribute('html', 'data-theme'), null);
      assert.equal(await bg(), 'rgb(30, 41, 59)');
      await page.emulateMedia({ colorScheme: 'light' });
      assert.equal(await bg(), 'rgb(245, 246, 249)');
      // a stored value in other letter case counts as auto
      await page.evaluate(() => localStorage.setItem('qv_theme', 'Dark'));
      await page.reload();
      await page.waitForSelector('#app > *');
      assert.equal(await page.getAttribute('html', 'data-theme'), null);
    },
  },
  {
    name: 'settings: an emptied field is sent as null and the refusal shows in the feedback line',
    async run({ open, stubEval }) {
      const { page } = await open();
      await page.click('[data-tab=settings]');
      await page.getByTestId('screen-width').fill('');
      await page.getByTestId('crop-radius').fill('1000');
      await page.getByTestId('save-recorder').click();
      const fb = page.getByTestId('settings-feedback');
      await fb.getByText('invalid args `config` for command `set_config`').waitFor();
      const sent = await stubEval(page, (stub) => stub.callsOf('set_config'));
      assert.deepEqual(sent, [{ config: { screen_width: null, screen_height: 1080, recorder_crop_radius: 1000 } }]);
      await page.getByTestId('screen-width').fill('2560');
      await page.getByTestId('reinit').click();
      await fb.getByText('Runtime neu initialisiert.').waitFor();
      const calls = await stubEval(page, (stub) => stub.calls.map((c) => c.cmd).filter((c) => c !== 'get_log_lines'));
      // After a rebuild the status line asks again what input and capture can do.
      assert.deepEqual(calls.slice(-5), ['set_config', 'set_config', 'reinit_runtime', 'list_anchors', 'runtime_status']);
    },
  },
  {
    name: 'project picker: open a recent one, create a new one via the folder dialog, errors shown',
    async run({ open, stubEval }) {
      const { page } = await open({
        setup: (stub) => {
          stub.state.recents = [
            { path: '/home/user/Korvane/default', name: 'default', exists: true },
            { path: '/home/user/Korvane/weg', name: 'weg', exists: false },
            { path: '/home/user/Korvane/zwei', name: 'zwei', exists: true },
          ];
          stub.state.projects['/home/user/Korvane/zwei'] = 'zwei';
          stub.dialogAnswers = [null, '/home/user/Andere'];
        },
      });
      const picker = page.getByTestId('project-picker');
      await picker.getByText('default').waitFor();
      await picker.click();
      assert.equal(await page.locator('[data-path="/home/user/Korvane/weg"]').isDisabled(), true);
      await page.locator('[data-path="/home/user/Korvane/zwei"]').click();
      await picker.getByText('zwei').waitFor();

      await picker.click();
      await page.getByText('+ Neues Projekt anlegen…').click();
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-testid')), 'np-name');
      await page.getByRole('button', { name: 'Anlegen', exact: true }).click();
      await page.getByText('Bitte einen Projekt-Namen vergeben.').waitFor();
      await page.getByTestId('np-name').fill('Über Größe');
      // the parent starts as the open project's folder; a cancelled folder dialog keeps it
      await page.getByTestId('np-target').getByText('/home/user/Korvane/ueber-groesse').waitFor();
      await page.getByRole('button', { name: 'Auswählen…' }).click(); // cancelled
      assert.equal(await page.getByTestId('np-parent').inputValue(), '/home/user/Korvane');
      await page.getByRole('button', { name: 'Auswählen…' }).click();
      await page.getByTestId('np-target').getByText('/home/user/Andere/ueber-groesse').waitFor();
      await page.getByRole('button', { name: 'Anlegen', exact: true }).click();
      await picker.getByText('Über Größe').waitFor();
      assert.deepEqual(await stubEval(page, (stub) => stub.callsOf('create_project')), [
        { path: '/home/user/Andere/ueber-groesse', name: 'Über Größe' },
      ]);
      const dialogs = await stubEval(page, (stub) => stub.shellCalls.map((c) => c.args));
      assert.equal(dialogs[0].directory, true);
      assert.equal(dialogs[0].title, 'Übergeordnetes Verzeichnis wählen');

      // opening a folder that holds no project shows the error at the lower right
      await stubEval(page, (stub) => (stub.dialogAnswers = ['/tmp/leer']));
      await picker.click();
      await page.getByText('Anderes Projekt öffnen…').click();
      await page.getByRole('alert').getByText('Öffnen fehlgeschlagen: kein Korvane-Projekt: /tmp/leer').waitFor();
      await picker.getByText('Über Größe').waitFor();
    },
  },
  ...['dark', 'light'].map((colorScheme) => ({
    name: `new project (${colorScheme}): the parent folder is the open project's, so a name and "Anlegen" create it (screenshot)`,
    async run({ open, stubEval, screenshot }) {
      const { page } = await open({
        colorScheme,
        setup: (stub) => {
          stub.state.project = { root: '/home/anna/Korvane/default', meta: { name: 'Default' } };
          stub.state.recents = [{ path: '/home/anna/Korvane/default', name: 'Default', exists: true }];
        },
      });
      const picker = page.getByTestId('project-picker');
      await picker.getByText('Default').waitFor();
      await picker.click();
      await page.getByText('+ Neues Projekt anlegen…').click();
      assert.equal(await page.getByTestId('np-parent').inputValue(), '/home/anna/Korvane');
      await page.getByTestId('np-name').fill('Mein Workflow');
      await page.getByTestId('np-target').getByText('/home/anna/Korvane/mein-workflow').waitFor();
      await screenshot(page, `new-project-${colorScheme}`);
      // the target folder reads on the panel behind it
      const contrast = await textContrast(page.getByTestId('np-target'));
      assert.ok(contrast >= 4.5, `target folder at ${contrast.toFixed(2)}:1`);
      await page.getByRole('button', { name: 'Anlegen', exact: true }).click();
      await picker.getByText('Mein Workflow').waitFor();
      assert.deepEqual(await stubEval(page, (stub) => stub.callsOf('create_project')), [
        { path: '/home/anna/Korvane/mein-workflow', name: 'Mein Workflow' },
      ]);
      assert.deepEqual(await stubEval(page, (stub) => stub.shellCalls.filter((c) => c.op === 'dialog.open')), []);
    },
  })),
  ...['dark', 'light'].map((colorScheme) => ({
    name: `accent-coloured texts (${colorScheme}) read at 4.5:1 or more on what is behind them`,
    // A page of its own for each text: on two loaded cores each took 15-17 s,
    // past the one limit of a test that opens one.
    timeoutMs: accentTexts.length * 40000,
    async run({ open, screenshot }) {
      const low = [];
      for (const [i, [what, reach]] of accentTexts.entries()) {
        const { page, context } = await open({ colorScheme, setup: accentSetup });
        await page.locator('[data-anchor=save]').waitFor();
        await page.locator('.lvl-info').first().waitFor();
        const text = await reach(page);
        await text.waitFor();
        const ratio = await textContrast(text);
        await screenshot(page, `accent-text-${colorScheme}-${i}`);
        if (!(ratio >= 4.5)) low.push(`${what} at ${ratio.toFixed(2)}:1`);
        await context.close();
      }
      assert.deepEqual(low, []);
    },
  })),
  {
    name: 'diagnostics polls only while shown and auto is on, and marks misses above 20 %',
    async run({ open, stubEval }) {
      const { page } = await open({
        setup: (stub) => {
          Object.assign(stub.state.stats, { cache_hits: 6, region_hits: 1, fullscreen_hits: 0, misses: 3, cache_us: 6000, region_us: 2500 });
          stub.state.events = [
            { ts_ms: Date.now(), anchor: 'ok_btn', path: 'miss', found: false, score: 0.4, strategy: 'GrayscaleNcc', duration_us: 9000, matched_sample: null },
            { ts_ms: Date.now() - 1000, anchor: 'ok_btn', path: 'cache', found: true, score: 0.97, strategy: 'GrayscaleNcc', duration_us: 800, matched_sample: 'ok_btn/sample_0.png' },
          ];
        },
      });
      await page.waitForTimeout(300);
      assert.equal((await stubEval(page, (stub) => stub.callsOf('get_match_telemetry'))).length, 0);
      await page.click('[data-tab=diagnose]');
      const misses = page.getByTestId('kpi-misses');
      await misses.getByText('3 · 30.0 %').waitFor();
      assert.match(await misses.getAttribute('class'), /warning/);
      assert.equal(await page.locator('[data-anchor-row=ok_btn] td').nth(2).textContent(), '50.0 %');
      await page.click('[data-tab=help]');
      const n = (await stubEval(page, (stub) => stub.callsOf('get_match_telemetry'))).length;
      await page.waitForTimeout(2300);
      assert.equal((await stubEval(page, (stub) => stub.callsOf('get_match_telemetry'))).length, n);
      await page.click('[data-tab=diagnose]');
      await page.getByRole('button', { name: 'Zähler zurücksetzen' }).click();
      await page.getByText('Noch keine Suchen erfasst.', { exact: false }).waitFor();
    },
  },
  {
    name: 'help navigation scrolls its own article; reference links reach their sections',
    async run({ open }) {
      const { page } = await open();
      await page.click('[data-tab=help]');
      await page.click('[data-help-nav=hotkeys]');
      await page.waitForFunction(() => {
        const a = document.querySelector('[data-testid=help-article]');
        const s = document.getElementById('help-hotkeys');
        return a && s && Math.abs(s.getBoundingClientRect().top - a.getBoundingClientRect().top - 16) < 3;
      });
      assert.match(await page.locator('[data-help-nav=hotkeys]').getAttribute('class'), /active/);
      await page.click('[data-tab=reference]');
      assert.equal(await page.locator('[data-pane=reference] td.sig code').count(), 58);
      await page.getByRole('link', { name: 'Beispiele' }).click();
      await page.waitForFunction(() => {
        const s = document.getElementById('beispiele');
        const pane = document.querySelector('[data-pane=reference]');
        return s && pane && pane.scrollTop > 0 && Math.abs(s.getBoundingClientRect().top - pane.getBoundingClientRect().top) < 3;
      });
    },
  },
];
