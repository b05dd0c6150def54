// A static server of web/ (the package, its page, its built files) on a
// loopback port, for the browser tests. Serves only files under root.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize, resolve, sep } from 'node:path';

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript',
  '.wasm': 'application/wasm', '.wav': 'audio/wav', '.css': 'text/css', '.json': 'application/json' };

// POST /upload/NAME keeps the body in uploads (a Map) for the tests.
export async function serve(root) {
  const base = resolve(root);
  const uploads = new Map();
  const server = createServer(async (req, res) => {
    if (req.method === 'POST' && req.url.startsWith('/upload/')) {
      const parts = [];
      for await (const p of req) parts.push(p);
      uploads.set(req.url.slice('/upload/'.length), Buffer.concat(parts));
      res.writeHead(204).end();
      return;
    }
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = normalize(join(base, path.endsWith('/') ? `${path}index.html` : path));
    if (file !== base && !file.startsWith(base + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-store' });
      res.end(body);
    } catch {
      res.writeHead(404).end('not found');
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, uploads, close: () => new Promise((r) => server.close(r)) };
}
