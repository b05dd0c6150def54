// The page and the recorder in real headless browsers: Firefox ESR
// (Debian's firefox-esr) and Chromium (the binary inside the npm package
// @sparticuz/chromium), driven by puppeteer-core. In each, the page encodes a
// generated WAV file in its Worker to the native bytes with the progress bar
// at 100 %, and the recorder records the browser's fake microphone (a known
// tone) to a file that libmpg123 decodes to its stated length with the tone
// at its frequency; no console error. Skipped, saying why, where a browser
// or the npm packages are missing.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { parameters } from '../src/options.js';
import { loadModule } from '../src/index.js';
import { serve } from './server.js';
import { chromiumArgs, puppeteer, sparticuz } from './browsers.js';
import { firstDifference, nativeEncode, signal, toInt16 } from './support.js';

const WEB = resolve(fileURLToPath(new URL('..', import.meta.url)));
const ROOT = resolve(WEB, '..');
const TONE_HZ = 1000;
const T = { timeout: 180000 };

const FIREFOX = ['/usr/bin/firefox-esr', '/usr/bin/firefox'].find((p) => existsSync(p));

function decoderProgram() {
  const candidates = [process.env.KREL_WEB_DECODE, join(ROOT, 'build-dev/web_decode'), join(ROOT, 'build/web_decode')].filter(Boolean);
  return candidates.find((p) => existsSync(p));
}

function wav(planar, rate) {
  const inter = new Int16Array(planar[0].length * planar.length);
  for (let i = 0; i < planar[0].length; ++i) for (let c = 0; c < planar.length; ++c) inter[i * planar.length + c] = planar[c][i];
  const data = Buffer.from(inter.buffer);
  const h = Buffer.alloc(44);
  h.write('RIFF', 0); h.writeUInt32LE(36 + data.length, 4); h.write('WAVE', 8); h.write('fmt ', 12);
  h.writeUInt32LE(16, 16); h.writeUInt16LE(1, 20); h.writeUInt16LE(planar.length, 22); h.writeUInt32LE(rate, 24);
  h.writeUInt32LE(rate * 2 * planar.length, 28); h.writeUInt16LE(2 * planar.length, 32); h.writeUInt16LE(16, 34);
  h.write('data', 36); h.writeUInt32LE(data.length, 40);
  return Buffer.concat([h, data]);
}

// The strongest frequency of x between 100 and 5000 Hz, in 5 Hz steps (Goertzel).
function strongest(x, rate) {
  let best = 0;
  let bestPower = -1;
  for (let f = 100; f <= 5000; f += 5) {
    const w = (2 * Math.PI * f) / rate;
    const k = 2 * Math.cos(w);
    let s1 = 0;
    let s2 = 0;
    for (let i = 0; i < x.length; ++i) {
      const s0 = x[i] + k * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const p = s1 * s1 + s2 * s2 - k * s1 * s2;
    if (p > bestPower) { bestPower = p; best = f; }
  }
  return best;
}

// The length of the frame a stream begins with (its information frame), from its header.
function frameLength(b) {
  assert.equal(b[0], 0xff, 'a frame header at the head');
  const mpeg1 = (b[1] & 0x18) === 0x18;
  const kbps = (mpeg1 ? [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320]
    : [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160])[b[2] >> 4];
  const rate = (mpeg1 ? [44100, 48000, 32000] : [22050, 24000, 16000])[(b[2] >> 2) & 3];
  return Math.floor(((mpeg1 ? 144000 : 72000) * kbps) / rate) + ((b[2] >> 1) & 1);
}

const dir = mkdtempSync(join(tmpdir(), 'krel-browser-'));
const toneWav = join(dir, 'tone.wav');
const tone = new Float32Array(48000 * 5).map((_, i) => 0.5 * Math.sin((2 * Math.PI * TONE_HZ * i) / 48000));
writeFileSync(toneWav, wav(toInt16([tone]), 48000));

// Firefox plays its AudioContext through ALSA: on a machine without a sound
// card it gets ALSA's null device (a home of its own with that .asoundrc),
// opened in the content process (audio sandboxing off), so the context runs.
const home = join(dir, 'home');
mkdirSync(home);
writeFileSync(join(home, '.asoundrc'), 'pcm.!default {\n  type plug\n  slave.pcm "null"\n}\n');

const BROWSERS = [
  {
    name: 'Firefox ESR',
    missing: !FIREFOX && 'firefox-esr is not installed (make deps)',
    launch: () => puppeteer.launch({
      browser: 'firefox', executablePath: FIREFOX, headless: true,
      env: { ...process.env, HOME: home },
      extraPrefsFirefox: { 'media.navigator.streams.fake': true, 'media.navigator.permission.disabled': true,
        'media.cubeb.backend': 'alsa', 'media.cubeb.sandbox': false, 'security.sandbox.content.level': 0,
        'media.autoplay.default': 0 },
    }),
  },
  {
    name: 'Chromium',
    missing: !sparticuz && 'the npm package @sparticuz/chromium is not installed (npm ci in web/)',
    launch: async () => puppeteer.launch({
      executablePath: await sparticuz.executablePath(), headless: 'shell',
      args: chromiumArgs(['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
        `--use-file-for-fake-audio-capture=${toneWav}`, '--autoplay-policy=no-user-gesture-required']),
    }),
  },
];

let server;
before(async () => { server = await serve(WEB); });
after(async () => {
  await server?.close();
  rmSync(dir, { recursive: true, force: true });
});

for (const b of BROWSERS) {
  const why = !puppeteer ? 'the npm package puppeteer-core is not installed (npm ci in web/)'
    : !existsSync(join(WEB, 'dist/krel_simd.wasm')) ? 'the wasm is not built (make web)'
      : !decoderProgram() ? 'web_decode is not built' : b.missing;
  describe(b.name, { skip: why || false }, () => {
    let browser;
    let page;
    const errors = [];
    before(async () => {
      browser = await b.launch();
      page = await browser.newPage();
      page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.goto(`${server.url}/demo/index.html`);
      await page.waitForFunction(() => window.krelDemo !== undefined, { timeout: 30000 });
    });
    after(async () => { await browser?.close(); });

    it('the page encodes a file in its Worker to the native bytes', T, async () => {
      const planar = toInt16(signal('music', 44100, 2.5, 2, 3));
      const file = join(dir, 'music.wav');
      writeFileSync(file, wav(planar, 44100));
      const input = await page.$('#file');
      await input.uploadFile(file);
      await page.waitForFunction(() => /KiB/.test(document.getElementById('status').textContent) || /Error/.test(document.getElementById('status').textContent), { timeout: 60000 });
      const status = await page.$eval('#status', (e) => e.textContent);
      assert.match(status, /KiB, 2\.50 s/);
      assert.equal(await page.$eval('#progress', (e) => e.value), 100);
      // Browsers decode 16-bit WAV to floats each their own way (not always
      // k / 32768): the native bytes are those of the samples as decoded.
      const decoded = await page.evaluate(() => window.krelDecoded.map((c) => [...c]));
      assert.equal(decoded[0].length, planar[0].length);
      const k = await loadModule();
      const native = nativeEncode(decoded.map((c) => Float32Array.from(c)),
        parameters({ sampleRate: 44100, channels: 2, bitrate: 128 }).list.map(([n, v]) => [k.ids[n], v]));
      const expected = native.stream.slice();
      expected.set(native.infoFrame, 0);
      const bytes = Buffer.from(await page.evaluate(async () => [...new Uint8Array(await (await fetch(document.getElementById('download').href)).arrayBuffer())]));
      const at = firstDifference(new Uint8Array(bytes), expected);
      assert.equal(at, -1, `${bytes.length} bytes against native ${expected.length}, first difference at byte ${at}`);
    });

    it('the recorder records the fake microphone\'s tone', T, async () => {
      // The page posts the recording here when its link appears: once the
      // recorder's worklet exists, Firefox's evaluate may land in the
      // worklet, and its blob URLs are not readable from another page.
      const name = b.name.replace(/\W/g, '');
      await page.evaluate((n) => {
        const link = document.getElementById('download');
        const old = link.href;
        new MutationObserver(async (_, observer) => {
          if (link.href === old) return;
          observer.disconnect();
          await fetch(`/upload/${n}.facts`, { method: 'POST', body: JSON.stringify({ ...window.krelDemo.recorder.facts, chunks: window.krelDemo.chunks.length }) });
          await fetch(`/upload/${n}.chunks`, { method: 'POST', body: new Blob(window.krelDemo.chunks) });
          await fetch(`/upload/${n}`, { method: 'POST', body: await (await fetch(link.href)).blob() });
        }).observe(link, { attributes: true });
      }, name);
      await page.click('#record');
      await page.waitForFunction(() => /Recording/.test(document.getElementById('status').textContent), { timeout: 30000 });
      await new Promise((r) => setTimeout(r, 3000));
      await page.click('#stop');
      for (let waited = 0; !server.uploads.has(name) && waited < 60000; waited += 100) {
        await new Promise((r) => setTimeout(r, 100));
      }
      const bytes = server.uploads.get(name);
      assert.ok(bytes, 'the page gave its recording');
      const file = join(dir, `recorded-${b.name.replace(/\W/g, '')}.mp3`);
      writeFileSync(file, bytes);
      const r = spawnSync(decoderProgram(), [file], { maxBuffer: 1 << 30, timeout: 120000 });
      assert.equal(r.status, 0, `libmpg123 refused the ${bytes.length} bytes recorded: ${r.stderr}`);
      const [rate, , frames] = String(r.stderr).trim().split(/\s+/).map(Number);
      const pcm = new Int16Array(new Uint8Array(r.stdout).buffer, 0, frames);
      // Gapless decoding gives the recorded length: the stream's frames less
      // the delay and padding it states. (Firefox's context on ALSA's null
      // device runs faster than real time: its few seconds hold more.)
      const facts = JSON.parse(server.uploads.get(`${name}.facts`));
      assert.equal(facts.bytes, bytes.length);
      // The timeslice's chunks join into the file: the same bytes but for the
      // information frame the file has completed at its head.
      const chunks = server.uploads.get(`${name}.chunks`);
      assert.ok(facts.chunks >= 3, `${facts.chunks} dataavailable events`);
      assert.equal(chunks.length, bytes.length);
      const head = frameLength(bytes);
      assert.ok(chunks.subarray(head).equals(bytes.subarray(head)), 'the chunks joined are the file beyond its head');
      assert.ok(!chunks.subarray(0, head).equals(bytes.subarray(0, head)), 'the file\'s head holds the completed frame');
      assert.equal(frames, facts.frames * 1152 - facts.delay - facts.padding, JSON.stringify(facts));
      assert.ok(frames > 2 * rate, `${frames} samples at ${rate} Hz`);
      const middle = Float64Array.from(pcm.subarray(Math.floor(frames / 2) - 4096, Math.floor(frames / 2) + 4096));
      assert.ok(Math.abs(strongest(middle, rate) - TONE_HZ) <= 10, `strongest at ${strongest(middle, rate)} Hz`);
    });

    it('no console error', () => {
      assert.deepEqual(errors, []);
    });
  });
}
