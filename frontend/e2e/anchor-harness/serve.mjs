// Builds the harness page once per run and serves it on 127.0.0.1.
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';

const here = fileURLToPath(new URL('.', import.meta.url));
const outDir = fileURLToPath(new URL('../out/anchor-harness', import.meta.url));
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' };

let served = null;

export function harnessUrl() {
  served ??= (async () => {
    await build({ configFile: join(here, 'vite.config.mjs') });
    const server = createServer(async (req, res) => {
      const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
      const file = normalize(join(outDir, path.endsWith('/') ? `${path}index.html` : path));
      const st = file.startsWith(outDir) ? await stat(file).catch(() => null) : null;
      if (!st || !st.isFile()) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(await readFile(file));
    });
    await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
    server.unref();
    return `http://127.0.0.1:${server.address().port}/`;
  })();
  return served;
}
