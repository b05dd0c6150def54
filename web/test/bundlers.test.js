// The packed package (npm pack) in throwaway projects built by Vite and by
// esbuild without configuration, run in headless Chromium: each page's
// stream equals the one this package gives under Node (which the Node tests
// hold to the native bytes). Skipped, saying why, where a tool is missing.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { encode } from '../src/index.js';
import { serve } from './server.js';
import { chromiumArgs, puppeteer, sparticuz } from './browsers.js';
import { firstDifference, signal } from './support.js';

const WEB = resolve(fileURLToPath(new URL('..', import.meta.url)));
const T = { timeout: 240000 };

const VITE = join(WEB, 'node_modules/vite/bin/vite.js');
const ESBUILD = join(WEB, 'node_modules/esbuild/bin/esbuild');

// The page's program: a generated signal, encoded whole, posted back.
const MAIN = (from) => `import { encode } from '${from}';
const rate = 48000;
const n = rate;
const left = new Float32Array(n);
const right = new Float32Array(n);
for (let i = 0; i < n; ++i) {
  left[i] = 0.4 * Math.sin(2 * Math.PI * 440 * i / rate);
  right[i] = 0.3 * Math.sin(2 * Math.PI * 660 * i / rate);
}
const bytes = await encode({ channels: [left, right], sampleRate: rate }, { bitrate: 128, outputRate: 44100 });
await fetch('/upload/' + location.pathname.split('/')[1], { method: 'POST', body: bytes });
`;

function expectedBytes() {
  const rate = 48000;
  const left = new Float32Array(rate).map((_, i) => 0.4 * Math.sin((2 * Math.PI * 440 * i) / rate));
  const right = new Float32Array(rate).map((_, i) => 0.3 * Math.sin((2 * Math.PI * 660 * i) / rate));
  return encode({ channels: [left, right], sampleRate: rate }, { bitrate: 128, outputRate: 44100 });
}

const why = !puppeteer || !sparticuz ? 'puppeteer-core or @sparticuz/chromium is not installed (npm ci in web/)'
  : !existsSync(VITE) || !existsSync(ESBUILD) ? 'vite or esbuild is not installed (npm ci in web/)'
    : !existsSync(join(WEB, 'dist/krel_simd.wasm')) ? 'the wasm is not built (make web)' : false;

describe('bundlers take the packed package without configuration', { skip: why }, () => {
  let dir;
  let site;
  let server;
  let browser;
  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'krel-bundlers-'));
    const tarball = execFileSync('npm', ['pack', '--silent', '--pack-destination', dir], { cwd: WEB, encoding: 'utf8' }).trim().split('\n').pop();
    site = join(dir, 'site');
    mkdirSync(site);
    for (const name of ['vite', 'esbuild']) {
      const project = join(dir, name);
      mkdirSync(project);
      writeFileSync(join(project, 'package.json'), JSON.stringify({ name: `try-${name}`, private: true, type: 'module' }));
      execFileSync('npm', ['install', '--no-audit', '--no-fund', '--offline', join(dir, tarball)], { cwd: project, stdio: 'pipe' });
    }
    server = await serve(site);
    browser = await puppeteer.launch({
      executablePath: await sparticuz.executablePath(), headless: 'shell',
      args: chromiumArgs(),
    });
  });
  after(async () => {
    await browser?.close();
    await server?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  async function run(name) {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    await page.goto(`${server.url}/${name}/index.html`);
    for (let waited = 0; !server.uploads.has(name) && waited < 60000 && errors.length === 0; waited += 100) {
      await new Promise((r) => setTimeout(r, 100));
    }
    await page.close();
    assert.deepEqual(errors, []);
    const bytes = server.uploads.get(name);
    assert.ok(bytes, `${name}: the page gave its stream`);
    const expected = await expectedBytes();
    assert.equal(firstDifference(new Uint8Array(bytes), expected), -1, `${name}: ${bytes.length} bytes against ${expected.length}`);
  }

  it('Vite', T, async () => {
    const project = join(dir, 'vite');
    writeFileSync(join(project, 'main.js'), MAIN('krelcom'));
    writeFileSync(join(project, 'index.html'), '<!doctype html><title>vite</title><script type="module" src="./main.js"></script>');
    execFileSync(process.execPath, [VITE, 'build', '--outDir', join(site, 'vite'), '--base', '/vite/', '--logLevel', 'warn'], { cwd: project, stdio: 'pipe' });
    await run('vite');
  });

  it('esbuild (the package\'s single-file module)', T, async () => {
    const project = join(dir, 'esbuild');
    writeFileSync(join(project, 'main.js'), MAIN('krelcom/inline'));
    mkdirSync(join(site, 'esbuild'));
    writeFileSync(join(site, 'esbuild', 'index.html'), '<!doctype html><title>esbuild</title><script type="module" src="./main.js"></script>');
    execFileSync(ESBUILD, ['main.js', '--bundle', '--format=esm', `--outfile=${join(site, 'esbuild', 'main.js')}`], { cwd: project, stdio: 'pipe' });
    await run('esbuild');
  });
});
