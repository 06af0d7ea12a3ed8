import assert from 'node:assert/strict';
import { collectLogRows } from './log-rows.mjs';

// The log list renders only the rows in view; these check what the user sees.
const LONG = 'lang '.repeat(400).trim(); // wraps to many lines at any window width

/** Rows in the page with their box relative to the list's visible area. */
const renderedRows = (page) =>
  page.getByTestId('log-list').evaluate((list) => {
    const box = list.getBoundingClientRect();
    return [...list.querySelectorAll('.row')].map((r) => {
      const b = r.getBoundingClientRect();
      return { seq: Number(r.dataset.seq), top: b.top - box.top, bottom: b.bottom - box.top, view: list.clientHeight };
    });
  });

const settled = (page) => page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));

export const tests = [
  {
    name: 'a log of 2500 lines keeps the newest 2000 in order, only a view of them in the page',
    async run({ open, stubEval }) {
      const { page } = await open();
      await page.getByTestId('status').getByText('Runtime bereit').waitFor();
      await stubEval(page, (stub) => {
        stub.state.ringSize = 5000;
        // every 50th line wraps, every 70th has two lines of its own
        for (let i = 1; i <= 2500; i += 1) {
          const msg = i % 50 === 0 ? `${i} ${'lang '.repeat(80)}` : i % 70 === 0 ? `${i} oben\nunten` : `zeile ${i}`;
          stub.log('INFO', msg);
        }
      });
      await page.locator('[data-seq="2500"]').waitFor();
      const list = page.getByTestId('log-list');
      assert.equal(await list.getAttribute('data-rows'), '2000');
      await page.getByTestId('log-count').getByText('2000 Zeilen').waitFor();
      const inPage = await renderedRows(page);
      assert.ok(inPage.length < 120, `${inPage.length} rows in the page`);
      await page.getByLabel('Auto-Scroll').uncheck();
      const seqs = await list.evaluate(collectLogRows);
      assert.deepEqual(seqs, Array.from({ length: 2000 }, (_, i) => 501 + i));
    },
  },
  {
    name: 'long wrapped rows are shown whole, one below the other, also after the window narrows',
    async run({ open, stubEval }) {
      const { page } = await open({
        setup: (stub, long) => {
          for (let i = 1; i <= 300; i += 1) stub.log(i % 3 ? 'INFO' : 'ERROR', i % 10 === 0 ? `${i} ${long}` : `zeile ${i}\nzweite ${i}`);
        },
        arg: LONG,
      });
      await page.locator('[data-seq="300"]').waitFor();
      const check = async (label) => {
        await settled(page);
        const rows = await renderedRows(page);
        for (let i = 1; i < rows.length; i += 1) {
          assert.ok(Math.abs(rows[i].top - rows[i - 1].bottom) < 1, `${label}: row ${rows[i].seq} does not start where ${rows[i - 1].seq} ends`);
        }
        return rows;
      };
      // auto-scroll: the newest (long) row ends at the list's end, whole
      let rows = await check('at the end');
      const last = rows[rows.length - 1];
      assert.equal(last.seq, 300);
      assert.ok(last.bottom - last.top > 18 * 4, 'the long row wraps');
      assert.ok(last.bottom <= last.view + 4 + 1 && last.bottom >= last.view - 4 - 1, `last row ends at ${last.bottom} of ${last.view}`);

      // a long row in the middle scrolled into view: its whole height is there
      await page.getByLabel('Auto-Scroll').uncheck();
      const list = page.getByTestId('log-list');
      await list.evaluate(async (el) => {
        const frames = () => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
        el.scrollTop = el.scrollHeight / 2;
        await frames();
        // Rows not shown yet have estimated heights, so the middle of the
        // list need not hold row 150: step towards it until it is in the page.
        for (let i = 0; i < 200 && !el.querySelector('[data-seq="150"]'); i += 1) {
          const first = Number(el.querySelector('[data-seq]').dataset.seq);
          el.scrollTop += first > 150 ? -el.clientHeight / 2 : el.clientHeight / 2;
          await frames();
        }
        el.querySelector('[data-seq="150"]').scrollIntoView({ block: 'start' });
      });
      rows = await check('in the middle');
      const long = rows.find((r) => r.seq === 150);
      assert.ok(long && Math.abs(long.top) < 2, `row 150 at ${long && long.top}`);
      const text = await page.locator('[data-seq="150"] .msg').textContent();
      assert.equal(text, `150 ${LONG}`);

      await page.setViewportSize({ width: 900, height: 800 });
      rows = await check('narrow');
      await page.setViewportSize({ width: 1280, height: 800 });
      await check('wide again');
    },
  },
  {
    name: 'scrolled up with auto-scroll off, new lines leave the rows in view where they are',
    async run({ open, stubEval }) {
      const { page } = await open({ setup: (stub) => { for (let i = 1; i <= 500; i += 1) stub.log('INFO', i % 9 ? `zeile ${i}` : `zeile ${i} ${'lang '.repeat(60)}`); } });
      await page.locator('[data-seq="500"]').waitFor();
      await page.getByLabel('Auto-Scroll').uncheck();
      const list = page.getByTestId('log-list');
      await list.evaluate((el) => (el.scrollTop = el.scrollHeight / 3));
      await settled(page);
      const before = await renderedRows(page);
      const first = before.find((r) => r.bottom > 0);
      await stubEval(page, (stub) => { for (let i = 0; i < 300; i += 1) stub.log('INFO', `neu ${i} ${'lang '.repeat(i % 5 ? 1 : 60)}`); });
      await page.getByTestId('log-count').getByText('800 Zeilen').waitFor();
      await settled(page);
      const after = await renderedRows(page);
      const same = after.find((r) => r.seq === first.seq);
      assert.ok(same && Math.abs(same.top - first.top) < 1, `row ${first.seq} moved from ${first.top} to ${same && same.top}`);
      // switched back on, the list goes to the newest line
      await page.getByLabel('Auto-Scroll').check();
      await page.locator('[data-seq="800"]').waitFor();
      await page.waitForFunction(() => {
        const el = document.querySelector('[data-testid=log-list]');
        return Math.abs(el.scrollHeight - el.clientHeight - el.scrollTop) < 2;
      });
    },
  },
  {
    // What a burst costs is the rows it makes: with auto-scroll on only those
    // at the end, never first the ones at the old scroll position.
    name: 'a burst with auto-scroll on makes only the rows at the end of the list',
    async run({ open, stubEval }) {
      const { page } = await open();
      await page.getByTestId('status').getByText('Runtime bereit').waitFor();
      await page.getByTestId('log-list').evaluate((list) => {
        window.__madeRows = [];
        new MutationObserver((changes) => {
          for (const c of changes) {
            for (const n of c.addedNodes) {
              if (n instanceof HTMLElement) window.__madeRows.push(...[n, ...n.querySelectorAll('[data-seq]')].filter((e) => e.dataset.seq).map((e) => Number(e.dataset.seq)));
            }
          }
        }).observe(list, { childList: true, subtree: true });
      });
      await stubEval(page, (stub) => {
        stub.state.ringSize = 5000;
        stub.state.logs = [];
        for (let i = 0; i < 1000; i += 1) stub.log('INFO', `burst ${i}`);
      });
      const last = await stubEval(page, (stub) => stub.state.seq);
      await page.locator(`[data-seq="${last}"]`).waitFor();
      await settled(page);
      const made = await page.evaluate(() => window.__madeRows);
      const shown = (await renderedRows(page)).length;
      assert.ok(made.length > 0 && made.every((seq) => seq > last - 100), `rows made: ${made.slice(0, 20).join(', ')}${made.length > 20 ? ', …' : ''}`);
      assert.ok(made.length <= shown + 5, `${made.length} rows made for ${shown} shown`);
    },
  },
  {
    name: 'a hidden log keeps its lines and shows the newest again when shown',
    async run({ open, stubEval }) {
      const { page } = await open({ setup: (stub) => { for (let i = 1; i <= 200; i += 1) stub.log('INFO', `zeile ${i}`); } });
      await page.locator('[data-seq="200"]').waitFor();
      await page.getByRole('button', { name: 'Log ausblenden' }).click();
      await stubEval(page, (stub) => { for (let i = 0; i < 100; i += 1) stub.log('INFO', `verborgen ${i} ${'lang '.repeat(i % 4 ? 1 : 60)}`); });
      await page.getByTestId('log-list').and(page.locator('[data-rows="300"]')).waitFor({ state: 'attached' });
      await page.getByRole('button', { name: 'Log einblenden' }).click();
      await page.locator('[data-seq="300"]').waitFor();
      await stubEval(page, (stub) => stub.log('INFO', 'danach'));
      await page.locator('[data-seq="301"]').waitFor();
      await settled(page);
      const rows = await renderedRows(page);
      const last = rows[rows.length - 1];
      assert.equal(last.seq, 301);
      assert.ok(Math.abs(last.bottom - (last.view - 4)) < 2, `last row ends at ${last.bottom} of ${last.view}`);
      for (let i = 1; i < rows.length; i += 1) assert.ok(Math.abs(rows[i].top - rows[i - 1].bottom) < 1);
    },
  },
];
