// Speed of the wasm builds in headless Firefox ESR and Chromium (as the
// browser tests start them): SECONDS of a generated stereo signal at
// 44.1 kHz, 128 kbit/s (the signal of speed.mjs), best of ROUNDS, in the
// page's main thread.
//   node web/bench/browser_speed.mjs [SECONDS] [ROUNDS]
import puppeteer from 'puppeteer-core';
import chromium from '@sparticuz/chromium';

import { serve } from '../test/server.js';

const seconds = Number(process.argv[2] ?? 20);
const rounds = Number(process.argv[3] ?? 3);
const server = await serve(new URL('..', import.meta.url).pathname);
const browsers = [
  ['Firefox ESR', () => puppeteer.launch({ browser: 'firefox', executablePath: '/usr/bin/firefox-esr', headless: true })],
  ['Chromium', async () => puppeteer.launch({ executablePath: await chromium.executablePath(), headless: 'shell',
    args: [...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), '--disable-gpu', '--disable-background-networking'] })],
];
for (const [name, launch] of browsers) {
  const browser = await launch();
  const page = await browser.newPage();
  await page.goto(`${server.url}/demo/index.html`);
  const result = await page.evaluate(async (secs, n) => {
    const { createEncoder } = await import('/src/index.js');
    const { signal } = await import('/test/signals.js');
    const rate = 44100;
    const len = rate * secs;
    const ch = signal('music', rate, secs, 2, 5);
    const out = {};
    for (const simd of [true, false]) {
      let best = Infinity;
      for (let r = 0; r < n; ++r) {
        const enc = await createEncoder({ sampleRate: rate, channels: 2, bitrate: 128, simd });
        const t0 = performance.now();
        for (let at = 0; at < len; at += rate) enc.encode(ch.map((c) => c.subarray(at, at + rate)));
        enc.finish();
        best = Math.min(best, performance.now() - t0);
        enc.close();
      }
      out[simd ? 'SIMD' : 'scalar'] = best;
    }
    return out;
  }, seconds, rounds);
  for (const [k, ms] of Object.entries(result)) {
    console.log(`${name} wasm ${k}: ${ms.toFixed(0)} ms for ${seconds} s (${(seconds * 1000 / ms).toFixed(0)}x real time)`);
  }
  await browser.close();
}
await server.close();
