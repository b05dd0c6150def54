// Speed of the wasm builds (SIMD and scalar) against the native build, in
// Node: ROUNDS encodes of SECONDS of a generated stereo signal at 44.1 kHz,
// 128 kbit/s, the best round of each. Native time is web_reference's own
// encode (the program's start and its reading of the input left out by
// timing one frame of input and subtracting). Usage:
//   node web/bench/speed.mjs [SECONDS] [ROUNDS]   (KREL_WEB_REFERENCE as in the tests)
import { spawnSync } from 'node:child_process';

import { createEncoder, loadModule } from '../src/index.js';
import { parameters } from '../src/options.js';
import { interleave, referenceProgram, signal } from '../test/support.js';

const seconds = Number(process.argv[2] ?? 20);
const rounds = Number(process.argv[3] ?? 3);
const options = { sampleRate: 44100, channels: 2, bitrate: 128 };
const planar = signal('music', 44100, seconds, 2, 5);

async function wasm(simd) {
  let best = Infinity;
  for (let r = 0; r < rounds; ++r) {
    const enc = await createEncoder({ ...options, simd });
    const t0 = performance.now();
    for (let at = 0; at < planar[0].length; at += 44100) enc.encode(planar.map((c) => c.subarray(at, at + 44100)));
    enc.finish();
    best = Math.min(best, performance.now() - t0);
    enc.close();
  }
  return best;
}

const k = await loadModule();
const args = parameters(options).list.map(([n, v]) => `${k.ids[n]}=${v}`);
function native(input) {
  let best = Infinity;
  for (let r = 0; r < rounds; ++r) {
    const t0 = performance.now();
    const p = spawnSync(referenceProgram(), ['-f', '2', ...args], { input, maxBuffer: 1 << 28 });
    if (p.status !== 0) throw new Error(String(p.stderr));
    best = Math.min(best, performance.now() - t0);
  }
  return best;
}
const inter = interleave(planar);
const nativeMs = native(Buffer.from(inter.buffer)) - native(Buffer.alloc(1152 * 2 * 4));
const simdMs = await wasm(true);
const scalarMs = await wasm(false);
console.log(`${seconds} s of stereo at 44.1 kHz, 128 kbit/s, best of ${rounds}:`);
console.log(`native ${nativeMs.toFixed(0)} ms (${(seconds * 1000 / nativeMs).toFixed(0)}x real time)`);
for (const [name, ms] of [['wasm SIMD', simdMs], ['wasm scalar', scalarMs]]) {
  console.log(`${name} ${ms.toFixed(0)} ms (${(seconds * 1000 / ms).toFixed(0)}x real time, ${(ms / nativeMs).toFixed(2)}x native)`);
}
