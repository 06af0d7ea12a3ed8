// The window at its minimum (960×640) and on a 1280×720 screen, log open and
// hidden: every view's controls can be reached, are not covered by something
// else, and button labels stay on one line.
import assert from 'node:assert/strict';

const SIZES = [
  { width: 960, height: 640 },
  { width: 1280, height: 720 },
];
const TABS = ['anchor', 'blocks', 'script', 'recorder', 'reference', 'diagnose', 'settings', 'help'];
const ROOT_KEY = 'qv_blockly_workspace:/home/user/Korvane/default';

const sample = (path) => ({ path, click_offset: { frac_x: 0.5, frac_y: 0.5 } });
const anchor = (name, n) => ({
  name,
  samples: Array.from({ length: n }, (_, i) => sample(`${name}/sample_${i}.png`)),
  search_region: null,
  threshold: 0.85,
  strategies: ['GrayscaleNcc'],
  prefilter: false,
});

// A stack of blocks at the workspace's top left, as an import leaves it.
const STACK = JSON.stringify({
  blocks: {
    languageVersion: 0,
    blocks: [
      {
        type: 'qv_click',
        x: 20,
        y: 20,
        fields: { ANCHOR: 'ok' },
        next: { block: { type: 'qv_double_click', fields: { ANCHOR: 'ok' }, next: { block: { type: 'qv_right_click', fields: { ANCHOR: 'ok' }, next: { block: { type: 'qv_middle_click', fields: { ANCHOR: 'ok' } } } } } } },
      },
    ],
  },
});

function setup(stub, arg) {
  stub.state.anchors = arg.anchors;
  if (arg.f8 !== undefined) stub.state.f8 = arg.f8;
  localStorage.setItem(arg.key, arg.workspace);
  for (let i = 0; i < 40; i++) stub.log('INFO', `Zeile ${i}`);
}

async function openAt(ctx, viewport, logOpen, extra = {}) {
  const opened = await ctx.open({ viewport, setup, arg: { anchors: [anchor('ok', 3)], key: ROOT_KEY, workspace: STACK, ...extra } });
  const { page } = opened;
  page.on('dialog', (d) => d.dismiss());
  await page.getByTestId('status').getByText('Runtime bereit').waitFor();
  if (!logOpen) await page.click('.log-toggle');
  return page;
}

/** In sight: inside every scrolling box around it as they are now, in the window, and not covered; else why not. */
const inSightOf = (page, sel) =>
  page.evaluate((s) => {
    const el = document.querySelector(s);
    if (!el) return `${s} missing`;
    const r = el.getBoundingClientRect();
    for (let box = el.parentElement; box; box = box.parentElement) {
      const st = getComputedStyle(box);
      if (!/(auto|scroll|hidden)/.test(st.overflowY + st.overflowX)) continue;
      const b = box.getBoundingClientRect();
      if (r.top < b.top - 0.5 || r.bottom > b.bottom + 0.5) return `${s} at ${Math.round(r.top)}–${Math.round(r.bottom)}, outside ${box.className} ${Math.round(b.top)}–${Math.round(b.bottom)}`;
    }
    if (r.bottom > window.innerHeight) return `${s} below the window`;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return hit && el.contains(hit) ? null : `${s} covered by ${hit && hit.className}`;
  }, sel);

async function showTab(page, tab) {
  await page.click(`[data-tab=${tab}]`);
  if (tab === 'anchor') {
    await page.click('[data-anchor=ok]');
    await page.locator('[data-pane=anchor] .strip .tile[data-sample]').first().waitFor();
  }
  if (tab === 'blocks') await page.locator('[data-pane=blocks] .blocklyZoom').first().waitFor();
  await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
}

// Every visible control of the top bar, the tab bar and the shown pane: scrolled
// into view by its own scroll containers it lies inside the viewport, the
// element at its centre is itself, and a button's label takes one line.
function problems() {
  const vw = window.innerWidth;
  const vh = window.innerHeight;
  const out = [];
  const pane = document.querySelector('.pane:not([hidden])');
  const roots = [document.querySelector('.topbar'), document.querySelector('.tabs'), pane].filter(Boolean);
  const sel = 'button, input, select, textarea, a[href], [role=tab], [role=button]';
  const name = (el) => `${el.tagName.toLowerCase()} "${(el.textContent || el.getAttribute('aria-label') || el.getAttribute('title') || el.getAttribute('data-testid') || '').trim().slice(0, 40)}"`;
  for (const root of roots) {
    for (const el of root.querySelectorAll(sel)) {
      if (el.closest('.blocklyWidgetDiv, .blocklyToolbox, .blocklyFlyout, .cm-editor')) continue;
      const before = el.getBoundingClientRect();
      if (before.width === 0 || before.height === 0 || getComputedStyle(el).visibility === 'hidden') continue;
      el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      const r = el.getBoundingClientRect();
      if (r.left < -0.5 || r.top < -0.5 || r.right > vw + 0.5 || r.bottom > vh + 0.5) {
        out.push(`${name(el)} outside the viewport at ${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}×${Math.round(r.height)}`);
        continue;
      }
      const x = Math.min(r.right - 1, Math.max(r.left + 1, r.left + r.width / 2));
      const y = Math.min(r.bottom - 1, Math.max(r.top + 1, r.top + r.height / 2));
      const hit = document.elementFromPoint(x, y);
      const label = el.closest('label');
      if (!hit || !(el.contains(hit) || hit.contains(el) || (label && label.contains(hit)))) {
        out.push(`${name(el)} covered by ${hit ? hit.tagName.toLowerCase() + '.' + hit.className : 'nothing'}`);
      }
      if (el.matches('button')) {
        // a wrapped label: one of its texts broken over lines
        const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        for (let t = walker.nextNode(); t; t = walker.nextNode()) {
          if (!t.textContent.trim()) continue;
          const range = document.createRange();
          range.selectNodeContents(t);
          const tops = new Set([...range.getClientRects()].filter((q) => q.width > 0).map((q) => Math.round(q.top)));
          if (tops.size > 1) out.push(`${name(el)} label "${t.textContent.trim()}" on ${tops.size} lines`);
        }
      }
    }
  }
  return out;
}

const overlap = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
const inside = (a, b) => a.x >= b.x - 0.5 && a.y >= b.y - 0.5 && a.x + a.width <= b.x + b.width + 0.5 && a.y + a.height <= b.y + b.height + 0.5;

export const tests = [
  ...SIZES.flatMap((viewport) =>
    [true, false].map((logOpen) => ({
      timeoutMs: 90000,
      name: `every view at ${viewport.width}×${viewport.height}, log ${logOpen ? 'open' : 'hidden'}: controls reachable, uncovered, labels on one line (screenshots)`,
      async run(ctx) {
        const found = [];
        const size = `${viewport.width}x${viewport.height}-${logOpen ? 'log' : 'nolog'}`;
        const page = await openAt(ctx, viewport, logOpen);
        const tabBar = await page.evaluate(() => {
          const t = document.querySelector('.tabs');
          return t.scrollWidth - t.clientWidth;
        });
        if (tabBar > 0) found.push(`the tab bar overflows by ${tabBar} px`);
        for (const tab of TABS) {
          await showTab(page, tab);
          await ctx.screenshot(page, `layout-${tab}-${size}`);
          for (const p of await page.evaluate(problems)) found.push(`${tab}: ${p}`);
        }
        // the project picker's menu
        await page.getByTestId('project-picker').click();
        await page.getByText('+ Neues Projekt anlegen…').waitFor();
        await ctx.screenshot(page, `layout-picker-${size}`);
        for (const p of await page.evaluate(() => {
          const out = [];
          for (const el of document.querySelectorAll('[data-path], [role=menu] button, [role=menuitem]')) {
            const r = el.getBoundingClientRect();
            if (r.width && (r.bottom > window.innerHeight || r.right > window.innerWidth)) out.push(`"${el.textContent.trim()}" outside the viewport`);
          }
          return out;
        })) found.push(`project picker: ${p}`);
        assert.deepEqual(found, []);
      },
    })),
  ),
  // A new anchor without a name: what to do first is in sight, and every
  // control of the empty canvas can be reached (its texts scroll on a low window).
  ...[...SIZES, { width: 1280, height: 650 }].map((viewport) => ({
    name: `a new anchor at ${viewport.width}×${viewport.height} with the log open: "Zuerst rechts einen Namen vergeben." in sight, the empty canvas reachable (screenshot)`,
    async run(ctx) {
      // no F8 device: the capture's longest explanation is there too
      const page = await openAt(ctx, viewport, true, { f8: false });
      await page.click('[data-tab=anchor]');
      await page.click('.btn.add');
      const hint = '[data-pane=anchor] [data-testid=name-hint-empty]';
      await page.locator(hint).waitFor();
      await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
      await ctx.screenshot(page, `empty-anchor-${viewport.width}x${viewport.height}`);
      const found = [await inSightOf(page, hint), ...(await page.evaluate(problems))];
      assert.deepEqual(found.filter(Boolean), []);
    },
  })),
  // 1280×650: the page of a window maximised on a 1280×720 screen (GNOME's top
  // bar and the window's title bar take the rest).
  ...[
    { width: 1280, height: 720 },
    { width: 1280, height: 650 },
  ].map((viewport) => ({
    name: `at ${viewport.width}×${viewport.height} with the log open, "Jetzt testen", "Cursor zum Klickpunkt" and "Aufnahme starten" are in sight without scrolling (screenshots)`,
    async run(ctx) {
      const page = await openAt(ctx, viewport, true);
      const size = `${viewport.width}x${viewport.height}`;
      const inSight = (sel) => inSightOf(page, sel);
      await showTab(page, 'anchor');
      await page.locator('[data-pane=anchor] [data-test-btn]').waitFor();
      await ctx.screenshot(page, `fold-anchor-${size}`);
      const found = [await inSight('[data-pane=anchor] [data-test-btn]'), await inSight('[data-pane=anchor] [data-move-btn]')];
      await showTab(page, 'recorder');
      await page.locator('[data-pane=recorder] [data-action=start]').waitFor();
      await ctx.screenshot(page, `fold-recorder-${size}`);
      found.push(await inSight('[data-pane=recorder] [data-action=start]'));
      assert.deepEqual(found.filter(Boolean), []);
    },
  })),
  {
    name: 'recorder at 1280×651 with the log open and no F8 device: the refusal\'s reason is scrolled into sight when it shows, and again at a refused Start (screenshot)',
    async run(ctx) {
      const page = await openAt(ctx, { width: 1280, height: 651 }, true, { f8: false });
      const reason = '[data-pane=recorder] [data-recorder-no-f8]';
      await showTab(page, 'recorder');
      await page.locator(reason).waitFor();
      // the F8 answer may come while the tab is still hidden: it is scrolled to once the tab shows
      await ctx.waitUntil(page, 'the reason in sight', (s) => {
        const r = document.querySelector(s).getBoundingClientRect();
        const pane = document.querySelector('[data-pane=recorder]').getBoundingClientRect();
        return r.top >= pane.top - 0.5 && r.bottom <= pane.bottom + 0.5;
      }, reason);
      await ctx.screenshot(page, 'fold-recorder-no-f8-1280x651');
      assert.equal(await inSightOf(page, reason), null);
      // back at the top, Start refused: the reason comes into sight again
      await page.locator('[data-pane=recorder]').evaluate((el) => (el.scrollTop = 0));
      assert.notEqual(await inSightOf(page, reason), null, 'at the top the reason is below the fold');
      await page.click('[data-pane=recorder] [data-action=start]');
      await ctx.waitUntil(page, 'the second F8 question, at Start', () => window.__stub.callsOf('get_hotkey_keys').length >= 2);
      await page.locator('[data-pane=recorder] [data-action=start]:not([disabled])').waitFor();
      assert.equal(await inSightOf(page, reason), null);
    },
  },
  {
    name: 'recorder at 1280×651 with the log open: a failed processing\'s long reason leaves „Erneut verarbeiten“ in sight (screenshot)',
    async run(ctx) {
      const page = await openAt(ctx, { width: 1280, height: 651 }, true);
      await showTab(page, 'recorder');
      const error =
        'Die Anchors der Aufnahme ließen sich nicht speichern: /home/user/Korvane/default/anchors/anchors.toml ist nicht beschreibbar. Übernommen wurde nichts; die Aufnahme selbst ist vollständig erhalten (/home/user/Korvane/default/recordings/1700000000). Bitte Schreibrecht auf die Datei (und den Ordner anchors/) herstellen oder Platz auf dem Datenträger schaffen und dann „Erneut verarbeiten“ wählen. (Fehler: toml write: Operation not permitted (os error 1))';
      await ctx.stubEval(page, (stub) => stub.emit('recording-started', { session_id: '1700000000' }));
      await ctx.stubEval(page, (stub, e) => stub.emit('recording-done', { error: e, session_id: '1700000000', reprocess: true }), error);
      const button = '[data-pane=recorder] [data-action=reprocess]';
      await page.locator(button).waitFor();
      await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
      await ctx.screenshot(page, 'fold-recorder-kept-recording-1280x651');
      assert.equal(await inSightOf(page, button), null);
    },
  },
  {
    name: 'block editor at 960×640 with the log open: zoom controls clear of the blocks, "Mehr ▾" on one line, the flyout reachable to its last block',
    async run(ctx) {
      const page = await openAt(ctx, SIZES[0], true);
      await showTab(page, 'blocks');
      const ws = await page.locator('[data-pane=blocks] [data-role=workspace]').boundingBox();
      // Blockly draws these from a sprite sheet under a clip path: their box is the clip's
      const clipped = (els) =>
        els.map((g) => {
          const m = g.getScreenCTM();
          const pts = [...g.querySelectorAll('clipPath rect')].flatMap((r) => {
            const [x, y, w, h] = ['x', 'y', 'width', 'height'].map((a) => Number(r.getAttribute(a) || 0));
            return [
              [m.a * x + m.c * y + m.e, m.b * x + m.d * y + m.f],
              [m.a * (x + w) + m.c * (y + h) + m.e, m.b * (x + w) + m.d * (y + h) + m.f],
            ];
          });
          const xs = pts.map((q) => q[0]);
          const ys = pts.map((q) => q[1]);
          return { x: Math.min(...xs), y: Math.min(...ys), width: Math.max(...xs) - Math.min(...xs), height: Math.max(...ys) - Math.min(...ys) };
        });
      const zoom = await page.locator('[data-pane=blocks] .blocklyZoom').evaluateAll(clipped);
      const [trash] = await page.locator('[data-pane=blocks] .blocklyTrash').evaluateAll(clipped);
      const blocks = await page.locator('[data-pane=blocks] .blocklyBlockCanvas > .blocklyDraggable').evaluateAll((els) =>
        els.map((e) => {
          const r = e.getBoundingClientRect();
          return { x: r.x, y: r.y, width: r.width, height: r.height };
        }),
      );
      assert.ok(blocks.length >= 1, 'the stored stack is shown');
      assert.equal(zoom.length, 3);
      for (const c of [...zoom, trash]) {
        assert.ok(inside(c, ws), `control ${JSON.stringify(c)} outside the workspace ${JSON.stringify(ws)}`);
        for (const b of blocks) assert.ok(!overlap(c, b), `control ${JSON.stringify(c)} over block ${JSON.stringify(b)}`);
      }

      const more = page.locator('[data-pane=blocks] [data-action=menu]');
      const box = await more.boundingBox();
      const lineHeight = await more.evaluate((el) => parseFloat(getComputedStyle(el).lineHeight));
      assert.ok(box.height < 2 * lineHeight, `"Mehr ▾" is ${box.height} px high`);
      assert.ok(inside(box, { x: 0, y: 0, width: 960, height: 640 }));

      await page.locator('.blocklyToolboxCategory', { hasText: 'Aktionen' }).first().click();
      const flyout = page.locator('[data-pane=blocks] .blocklyFlyout:not(.blocklyTrashcanFlyout)');
      await flyout.waitFor();
      // Wide blocks run past the workspace's right edge (as at any window size); what counts is
      // that the flyout spans the workspace's height and scrolls to its last block, whose grip
      // (its left end) is then shown.
      const bg = await flyout.locator('.blocklyFlyoutBackground').boundingBox();
      const fb = { x: bg.x, y: bg.y, width: Math.min(bg.x + bg.width, ws.x + ws.width) - bg.x, height: bg.height };
      assert.ok(inside(fb, ws), `flyout ${JSON.stringify(bg)} outside the workspace ${JSON.stringify(ws)}`);
      const last = flyout.locator('.blocklyBlockCanvas > .blocklyDraggable').last();
      const grip = async () => {
        const b = await last.boundingBox();
        return b && { x: b.x, y: b.y, width: Math.min(40, b.width), height: b.height };
      };
      for (let i = 0; i < 60; i++) {
        const g = await grip();
        if (g && inside(g, fb)) break;
        await page.mouse.move(fb.x + fb.width / 2, fb.y + fb.height / 2);
        await page.mouse.wheel(0, 120);
        await page.waitForTimeout(30);
      }
      const g = await grip();
      assert.ok(g && inside(g, fb), `last flyout block ${JSON.stringify(g)} not inside the flyout ${JSON.stringify(fb)}`);
      assert.ok(inside(fb, { x: 0, y: 0, width: 960, height: 640 }));
      await ctx.screenshot(page, 'layout-blocks-flyout-end-960x640');
    },
  },
  {
    name: 'block editor at 1280×720 with the log open: the toolbox\'s last block scrolled to and dragged into the workspace, in German and English (screenshots)',
    timeoutMs: 60000,
    async run(ctx) {
      const page = await openAt(ctx, SIZES[1], true);
      for (const lang of ['de', 'en']) {
        if (lang === 'en') {
          await page.click('[data-tab=settings]');
          await page.getByTestId('language').selectOption('en');
        }
        await showTab(page, 'blocks');
        await ctx.screenshot(page, `layout-blocks-1280x720-log-${lang}`);
      }
      const ws = await page.locator('[data-pane=blocks] [data-role=workspace]').boundingBox();
      await page.locator('.blocklyToolboxCategory').last().click();
      const flyout = page.locator('[data-pane=blocks] .blocklyFlyout:not(.blocklyTrashcanFlyout)');
      await flyout.waitFor();
      const bg = await flyout.locator('.blocklyFlyoutBackground').boundingBox();
      const fb = { x: bg.x, y: bg.y, width: Math.min(bg.x + bg.width, ws.x + ws.width) - bg.x, height: bg.height };
      const last = flyout.locator('.blocklyBlockCanvas > .blocklyDraggable').last();
      for (let i = 0; i < 60; i++) {
        const b = await last.boundingBox();
        if (b && inside({ x: b.x, y: b.y, width: 20, height: b.height }, fb)) break;
        await page.mouse.move(fb.x + fb.width / 2, fb.y + fb.height / 2);
        await page.mouse.wheel(0, 120);
        await page.waitForTimeout(30);
      }
      const from = await last.boundingBox();
      assert.ok(inside({ x: from.x, y: from.y, width: 20, height: from.height }, fb), `last block ${JSON.stringify(from)} not shown in the flyout ${JSON.stringify(fb)}`);
      await ctx.screenshot(page, 'layout-blocks-1280x720-log-flyout-end');
      // dragged sideways onto the workspace, as a user pulls a block out of the list
      await page.mouse.move(from.x + 8, from.y + from.height / 2);
      await page.mouse.down();
      await page.mouse.move(from.x + 60, from.y + from.height / 2 - 10, { steps: 5 });
      await page.mouse.move(ws.x + ws.width - 120, ws.y + ws.height / 2, { steps: 10 });
      await page.mouse.up();
      await page.waitForFunction((k) => JSON.parse(localStorage.getItem(k) ?? '{}').blocks?.blocks?.length === 2, ROOT_KEY);
      const stored = await page.evaluate((k) => JSON.parse(localStorage.getItem(k)), ROOT_KEY);
      assert.deepEqual(stored.blocks.blocks.map((b) => b.type), ['qv_click', 'qv_to_json_pretty']);
    },
  },
  {
    name: 'anchor editor at 960×640 with the log open: the sample strip whole, "Hinzufügen" included, without scrolling',
    async run(ctx) {
      const page = await openAt(ctx, SIZES[0], true);
      await showTab(page, 'anchor');
      const pane = await page.locator('[data-pane=anchor]').evaluate((el) => ({
        overflow: el.scrollHeight - el.clientHeight,
        box: (({ x, y, width, height }) => ({ x, y, width, height }))(el.getBoundingClientRect()),
      }));
      assert.ok(pane.overflow <= 0, `the editor needs ${pane.overflow} px more than its pane`);
      const add = page.locator('[data-pane=anchor] .strip .tile.add');
      const label = await add.evaluate((el) => {
        const r = document.createRange();
        r.selectNodeContents(el);
        const q = r.getBoundingClientRect();
        return { x: q.x, y: q.y, width: q.width, height: q.height };
      });
      const strip = await page.locator('[data-pane=anchor] .strip').boundingBox();
      const tile = await add.boundingBox();
      for (const [what, box] of [
        ['the add tile', tile],
        ['its label', label],
        ['the strip', strip],
      ]) {
        assert.ok(inside(box, pane.box), `${what} ${JSON.stringify(box)} outside the pane ${JSON.stringify(pane.box)}`);
      }
      assert.ok(inside(label, tile), `"Hinzufügen" ${JSON.stringify(label)} runs out of its tile ${JSON.stringify(tile)}`);
      for (const t of await page.locator('[data-pane=anchor] .strip .tile[data-sample]').all()) {
        const b = await t.boundingBox();
        assert.ok(inside(b, pane.box) && inside(b, strip), `sample tile ${JSON.stringify(b)} cut off`);
      }
      const canvas = await page.locator('[data-pane=anchor] .canvas').boundingBox();
      assert.ok(!overlap(canvas, strip), 'the canvas runs into the strip');
    },
  },
  {
    name: 'the tab bar at 960×640 in English shows every tab',
    async run(ctx) {
      const page = await openAt(ctx, SIZES[0], true);
      await page.click('[data-tab=settings]');
      await page.getByTestId('language').selectOption('en');
      await page.locator('[role=tab]').first().getByText('Anchor Editor').waitFor();
      for (const tab of ['diagnose', 'help']) {
        await page.click(`[data-tab=${tab}]`);
        const over = await page.evaluate(() => {
          const t = document.querySelector('.tabs');
          return t.scrollWidth - t.clientWidth;
        });
        assert.ok(over <= 0, `the tab bar overflows by ${over} px with ${tab} active`);
      }
    },
  },
];
