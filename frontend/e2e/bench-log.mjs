#!/usr/bin/env node
// Frame cost of the log panel under a burst: 5000 lines in 1000-line slices,
// with the page built from the working tree (dist/, `npm run build` first) and
// with the log panel of an older commit built into a temporary copy, both
// measured in one Chromium session. Prints times and the ratio new/old.
//   node e2e/bench-log.mjs [old-rev]   (default: the last flat list, or BENCH_LOG_OLD_REV)
import { execFileSync } from 'node:child_process';
import { cpSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { distDir, frontendDir, launchBrowser, openPage, serveDist, stubEval } from './harness.mjs';

const OLD_REV = process.argv[2] ?? process.env.BENCH_LOG_OLD_REV ?? '450391a';
const PANEL = 'src/views/log/LogPanel.svelte';
const SLICES = 5;
const ROUNDS = Number(process.env.BENCH_LOG_ROUNDS ?? 3);

function buildOld() {
  const dir = mkdtempSync(join(tmpdir(), 'bench-log-'));
  for (const f of ['index.html', 'package.json', 'package-lock.json', 'tsconfig.json', 'svelte.config.js', 'vite.config.ts', 'notices.mjs', 'src', 'public']) {
    try {
      cpSync(join(frontendDir, f), join(dir, f), { recursive: true });
    } catch {
      // not every project has each of these
    }
  }
  symlinkSync(join(frontendDir, 'node_modules'), join(dir, 'node_modules'));
  const old = execFileSync('git', ['show', `${OLD_REV}:frontend/${PANEL}`], { cwd: frontendDir, encoding: 'utf8' });
  writeFileSync(join(dir, PANEL), old);
  execFileSync(join(frontendDir, 'node_modules/.bin/vite'), ['build', '--logLevel', 'error'], { cwd: dir, stdio: 'inherit' });
  return dir;
}

// In the page: per slice, the time from handing the poll its answer to the
// end of style and layout of the updated list (a forced layout in the task
// after), and the longest gap between animation frames while it is shown.
async function measure(browser, url) {
  const { page, context } = await openPage(browser, url);
  await page.getByTestId('status').getByText('Runtime bereit').waitFor();
  const result = [];
  await stubEval(page, (stub) => {
    stub.state.ringSize = 5000;
    const fetch = stub.handlers.get_log_lines;
    window.__sliceCost = [];
    stub.handlers.get_log_lines = (args, s) => {
      const out = fetch(args, s);
      if (out.length >= 1000) {
        const t0 = performance.now();
        const ch = new MessageChannel();
        ch.port1.onmessage = () => {
          void document.body.offsetHeight;
          window.__sliceCost.push(performance.now() - t0);
        };
        ch.port2.postMessage(null);
      }
      return out;
    };
  });
  for (let slice = 0; slice < SLICES; slice += 1) {
    const gap = await stubEval(page, (stub, n) => new Promise((done) => {
      const want = window.__sliceCost.length + 1;
      let last = performance.now();
      let worst = 0;
      let after = 0;
      const frame = (t) => {
        worst = Math.max(worst, t - last);
        last = t;
        if (window.__sliceCost.length >= want) after += 1;
        if (after > 3) done(worst);
        else requestAnimationFrame(frame);
      };
      requestAnimationFrame((t) => {
        last = t;
        for (let i = 0; i < 1000; i += 1) stub.log(i % 7 ? 'INFO' : 'WARN', `burst ${n * 1000 + i + 1} ${i % 40 ? '' : 'lang '.repeat(60)}`);
        requestAnimationFrame(frame);
      });
    }), slice);
    result.push({ gap });
  }
  const costs = await page.evaluate(() => window.__sliceCost);
  costs.forEach((c, i) => (result[i].cost = c));
  await context.close();
  return result;
}

const median = (a) => {
  const s = [...a].sort((x, y) => x - y);
  return s[Math.floor(s.length / 2)];
};

async function main() {
  const oldDir = buildOld();
  const newServer = await serveDist(distDir);
  const oldServer = await serveDist(join(oldDir, 'dist'));
  const browser = await launchBrowser();
  const runs = { old: [], new: [] };
  try {
    for (let r = 0; r < ROUNDS; r += 1) {
      runs.old.push(...(await measure(browser, oldServer.url)));
      runs.new.push(...(await measure(browser, newServer.url)));
    }
  } finally {
    await browser.close();
    await newServer.close();
    await oldServer.close();
    rmSync(oldDir, { recursive: true, force: true });
  }
  const row = (name, rs) => {
    const cost = median(rs.map((x) => x.cost));
    const gap = median(rs.map((x) => x.gap));
    console.log(`${name}: 1000-line slice: update+layout ${cost.toFixed(1)} ms (median of ${rs.length}, max ${Math.max(...rs.map((x) => x.cost)).toFixed(1)}), longest frame gap ${gap.toFixed(1)} ms`);
    return { cost, gap };
  };
  console.log(`old = log panel of ${OLD_REV}, new = working tree; ${SLICES} slices × ${ROUNDS} rounds`);
  const o = row('old', runs.old);
  const n = row('new', runs.new);
  console.log(`ratio new/old: update+layout ${(n.cost / o.cost).toFixed(3)}, frame gap ${(n.gap / o.gap).toFixed(3)}`);
  console.log(`target ≤ 16 ms per slice: ${n.cost <= 16 ? 'met' : 'NOT met'}`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
