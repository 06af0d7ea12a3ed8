import assert from 'node:assert/strict';
import { collectLogRows } from './log-rows.mjs';

const TABS_DE = ['Anchor-Editor', 'Block-Editor', 'Script-Runner', 'Recorder', 'Code-Referenz', 'Diagnose', 'Settings', 'Hilfe'];
const TABS_EN = ['Anchor Editor', 'Block Editor', 'Script Runner', 'Recorder', 'Code Reference', 'Diagnostics', 'Settings', 'Help'];

const tabTexts = (page) => page.locator('[role=tab]').allTextContents().then((a) => a.map((s) => s.trim()));

export const tests = [
  {
    name: 'first start: ready with 0 anchors, eight tabs in order, anchor tab active',
    async run({ open }) {
      const { page, consoleErrors } = await open();
      await page.getByTestId('status').getByText('Runtime bereit · 0 Anchors').waitFor();
      assert.deepEqual(await tabTexts(page), TABS_DE);
      assert.equal(await page.locator('[role=tab][aria-selected=true]').textContent(), 'Anchor-Editor');
      assert.equal(await page.getAttribute('html', 'lang'), 'de');
      assert.deepEqual(consoleErrors, []);
    },
  },
  {
    name: 'switching tabs shows one pane and keeps the per-project views mounted',
    async run({ open }) {
      const { page } = await open();
      await page.getByTestId('status').getByText('Runtime bereit').waitFor();
      await page.click('[data-tab=script]');
      assert.equal(await page.locator('[data-pane=script]').isVisible(), true);
      assert.equal(await page.locator('[data-pane=anchor]').count(), 0);
      await page.click('[data-tab=help]');
      assert.equal(await page.locator('[data-pane=script]').isVisible(), false);
      assert.equal(await page.locator('[data-pane=script]').count(), 1);
      assert.equal(await page.locator('[role=tab][aria-selected=true]').textContent(), 'Hilfe');
    },
  },
  {
    name: 'a failed bootstrap shows the error in the status line and no project views',
    async run({ open }) {
      const { page } = await open({
        setup: (stub) => {
          stub.handlers.bootstrap = () => {
            throw 'kein <b>Projekt</b>';
          };
        },
      });
      await page.getByTestId('status').getByText('Runtime nicht bereit · kein <b>Projekt</b>').waitFor();
      assert.equal(await page.locator('[data-pane=blocks]').count(), 0);
      assert.equal(await page.locator('.topbar b').count(), 0);
    },
  },
  ...['dark', 'light'].map((colorScheme) => ({
    name: `a start refused for a project open in another Korvane (${colorScheme}, 1280×650): the whole reason is shown and the picker opens another project (screenshot)`,
    async run({ open, stubEval, waitUntil, screenshot }) {
      const LOCKED =
        'Das Projekt ist bereits in einer anderen Korvane-Instanz geöffnet (pid 4242, etwa in einer anderen Sitzung): ' +
        '/home/anna/Korvane/default — dort ein anderes Projekt öffnen oder Korvane beenden, dann erneut versuchen';
      // the page of a window maximised on a 1280×720 screen, under GNOME's top bar and the title bar
      const { page } = await open({
        colorScheme,
        viewport: { width: 1280, height: 650 },
        arg: LOCKED,
        setup: (stub, locked) => {
          stub.state.recents = [
            { path: '/home/anna/Korvane/default', name: 'Default', exists: true },
            { path: '/home/anna/Korvane/zwei', name: 'zwei', exists: true },
          ];
          stub.state.projects['/home/anna/Korvane/zwei'] = 'zwei';
          stub.handlers.bootstrap = () => {
            throw locked;
          };
          const openProject = stub.handlers.open_project;
          stub.handlers.open_project = (args, s) => {
            if (args.path === '/home/anna/Korvane/default') throw locked;
            return openProject(args, s);
          };
          stub.dialogAnswers = ['/home/anna/Korvane/zwei'];
        },
      });
      const card = page.getByTestId('start-error');
      const reason = card.getByRole('alert');
      await reason.waitFor();
      assert.equal((await reason.textContent()).trim(), LOCKED);
      assert.equal(await page.getByTestId('status').getAttribute('title'), LOCKED);
      // all of it in sight: inside the window and not cut
      const box = await reason.evaluate((el) => {
        const r = el.getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, clipped: el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1 };
      });
      assert.ok(box.top >= 0 && box.bottom <= 650 && box.left >= 0 && box.right <= 1280 && !box.clipped, JSON.stringify(box));
      for (const label of ['Anderes Projekt öffnen…', '+ Neues Projekt anlegen…']) {
        const b = await card.getByRole('button', { name: label }).boundingBox();
        assert.ok(b && b.y + b.height <= 650, `${label} in sight: ${JSON.stringify(b)}`);
      }
      await page.getByTestId('project-picker').getByText('Kein Projekt geöffnet').waitFor();
      // the long reason in the status line leaves the top bar's controls in the window and uncovered
      for (const el of [page.getByTestId('project-picker'), page.locator('.log-toggle'), page.getByTestId('status').locator('.dot')]) {
        const b = await el.boundingBox();
        assert.ok(b && b.x >= 0 && b.x + b.width <= 1280, JSON.stringify(b));
        const hit = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest('[data-testid], .log-toggle, .dot')?.className ?? null, { x: b.x + b.width / 2, y: b.y + b.height / 2 });
        assert.ok(hit !== null, `covered at ${JSON.stringify(b)}`);
      }
      await screenshot(page, `start-refused-locked-${colorScheme}`);

      // a new project goes next to the recent one
      await card.getByRole('button', { name: '+ Neues Projekt anlegen…' }).click();
      assert.equal(await page.getByTestId('np-parent').inputValue(), '/home/anna/Korvane');
      await page.getByRole('button', { name: 'Abbrechen' }).click();

      await card.getByRole('button', { name: 'Anderes Projekt öffnen…' }).click();
      await page.getByTestId('status').getByText('Runtime bereit').waitFor();
      await page.getByTestId('project-picker').getByText('zwei').waitFor();
      assert.equal(await card.count(), 0);
      await waitUntil(page, 'the opened project', () => window.__stub.callsOf('open_project').length === 1);
      assert.deepEqual(await stubEval(page, (stub) => stub.callsOf('open_project')), [{ path: '/home/anna/Korvane/zwei' }]);
    },
  })),
  {
    name: 'status counts one anchor in the singular, two in the plural',
    async run({ open }) {
      const anchor = (name) => ({
        name,
        samples: [],
        search_region: null,
        threshold: 0.85,
        strategies: ['GrayscaleNcc'],
        prefilter: false,
      });
      const { page } = await open({ setup: (stub, a) => (stub.state.anchors = [a]), arg: anchor('a') });
      await page.getByTestId('status').getByText('Runtime bereit · 1 Anchor', { exact: true }).waitFor();
      const two = await open({ setup: (stub, a) => (stub.state.anchors = a), arg: [anchor('a'), anchor('b')] });
      await two.page.getByTestId('status').getByText('Runtime bereit · 2 Anchors').waitFor();
    },
  },
  {
    name: 'the log panel shows polled lines as text and the toggle gives its height to the content',
    async run({ open, stubEval }) {
      const { page } = await open({
        setup: (stub) => {
          stub.log('INFO', 'erste Zeile');
          stub.log('warn', '<img src=x onerror=alert(1)>');
        },
      });
      await page.getByText('erste Zeile').waitFor();
      await page.getByText('<img src=x onerror=alert(1)>').waitFor();
      assert.equal(await page.locator('[data-testid=log-list] img').count(), 0);
      assert.equal(await page.locator('.row.lvl-warn .level').textContent(), 'WARN');
      await page.getByTestId('log-count').getByText('2 Zeilen').waitFor();
      await stubEval(page, (stub) => stub.log('INFO', 'später'));
      await page.getByText('später').waitFor();

      const before = await page.locator('.content').boundingBox();
      await page.getByRole('button', { name: 'Log ausblenden' }).click();
      await page.getByRole('button', { name: 'Log einblenden' }).waitFor();
      const after = await page.locator('.content').boundingBox();
      assert.equal(Math.round(after.height - before.height), 240);
    },
  },
  {
    name: 'a burst of 5000 log lines ends with the newest 2000 rows, each once',
    async run({ open, stubEval }) {
      const { page } = await open();
      await page.getByTestId('status').getByText('Runtime bereit').waitFor();
      // slices of 1000 lines every 60 ms; the ring holds them all, so no line
      // is lost even when the page is slow to poll
      await stubEval(page, (stub) => {
        stub.state.ringSize = 5000;
        let round = 0;
        const timer = setInterval(() => {
          for (let i = 0; i < 1000; i += 1) stub.log(i % 7 ? 'INFO' : 'WARN', `burst ${round * 1000 + i + 1}`);
          round += 1;
          if (round === 5) clearInterval(timer);
        }, 60);
        // frame gaps while the burst is rendered, reported for a person to read
        window.__frameGaps = [];
        let last = performance.now();
        const frame = (t) => {
          window.__frameGaps.push(t - last);
          last = t;
          if (window.__frameGaps.length < 120) requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      });
      await page.locator('[data-seq="5000"]').waitFor();
      await page.getByTestId('log-count').getByText('2000 Zeilen').waitFor();
      // only the rows in view are in the page: walk the list from the top to
      // see every kept row
      const list = page.getByTestId('log-list');
      assert.equal(await list.getAttribute('data-rows'), '2000');
      await page.getByLabel('Auto-Scroll').uncheck();
      const seqs = await list.evaluate(collectLogRows);
      assert.equal(seqs.length, 2000);
      assert.equal(seqs[0], 3001);
      assert.equal(new Set(seqs).size, 2000);
      assert.ok(seqs.every((s, i) => i === 0 || s === seqs[i - 1] + 1));
      const gaps = await page.evaluate(() => window.__frameGaps);
      console.log(`  log burst: longest frame gap ${Math.round(Math.max(...gaps))} ms over ${gaps.length} frames`, gaps.map(Math.round).join(" "));
    },
  },
  {
    name: 'auto-scroll follows new lines even after scrolling up; switched off, the list stays put',
    async run({ open, stubEval }) {
      const { page } = await open({ setup: (stub) => { for (let i = 1; i <= 100; i += 1) stub.log('INFO', `zeile ${i}`); } });
      await page.locator('[data-seq="100"]').waitFor();
      const list = page.getByTestId('log-list');
      const atBottom = () => list.evaluate((el) => Math.abs(el.scrollHeight - el.clientHeight - el.scrollTop) < 2);
      await page.waitForFunction(() => {
        const el = document.querySelector('[data-testid=log-list]');
        return el && el.scrollTop > 0 && Math.abs(el.scrollHeight - el.clientHeight - el.scrollTop) < 2;
      });
      await list.evaluate((el) => (el.scrollTop = 0));
      await stubEval(page, (stub) => stub.log('INFO', 'neu 1'));
      await page.locator('[data-seq="101"]').waitFor();
      await page.waitForFunction(() => {
        const el = document.querySelector('[data-testid=log-list]');
        return Math.abs(el.scrollHeight - el.clientHeight - el.scrollTop) < 2;
      });
      await page.getByLabel('Auto-Scroll').uncheck();
      await list.evaluate((el) => (el.scrollTop = 0));
      await stubEval(page, (stub) => stub.log('INFO', 'neu 2'));
      // the new row is not rendered while the top of the list is in view
      await page.getByTestId('log-count').getByText('102 Zeilen').waitFor();
      await page.waitForTimeout(300);
      assert.equal(await list.evaluate((el) => el.scrollTop), 0);
      assert.equal(await atBottom(), false);
    },
  },
];
