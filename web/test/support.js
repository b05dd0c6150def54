// Shared by the web package's Node tests: generated signals and the native
// reference encoder (web_reference, built by CMake).
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = resolve(fileURLToPath(new URL('../..', import.meta.url)));

export function referenceProgram() {
  const candidates = [process.env.KREL_WEB_REFERENCE, join(ROOT, 'build-dev/web_reference'),
    join(ROOT, 'build/web_reference')].filter(Boolean);
  const found = candidates.find((p) => existsSync(p));
  if (!found) throw new Error(`web_reference not built (looked for ${candidates.join(', ')}); set KREL_WEB_REFERENCE`);
  return found;
}

// A seeded generator, so a failure names a reproducible input.
export function lcg(seed) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 4294967296;
  };
}

// Planar Float32 channels of a named signal: "music" (chords with a moving
// envelope and a little noise), "tones" (steady partials), "attacks"
// (decaying clicks over silence), "loud" (beyond full scale, to clip).
export function signal(kind, rate, seconds, channels, seed = 1) {
  const n = Math.round(rate * seconds);
  const rnd = lcg(seed);
  const out = [];
  for (let c = 0; c < channels; ++c) {
    const x = new Float32Array(n);
    for (let i = 0; i < n; ++i) {
      const t = i / rate;
      let v;
      switch (kind) {
        case 'tones':
          v = 0.3 * Math.sin(2 * Math.PI * (440 + 110 * c) * t) + 0.1 * Math.sin(2 * Math.PI * 3520 * t);
          break;
        case 'attacks': {
          const since = t % 0.25;
          v = since < 0.05 ? 0.8 * Math.exp(-since * 80) * (rnd() * 2 - 1) : 0;
          break;
        }
        case 'loud':
          v = 1.6 * Math.sin(2 * Math.PI * 220 * t);
          break;
        default: {
          const env = 0.5 + 0.5 * Math.sin(2 * Math.PI * 0.7 * t + c);
          v = env * (0.25 * Math.sin(2 * Math.PI * 261.6 * t) + 0.2 * Math.sin(2 * Math.PI * 329.6 * t + c)
            + 0.15 * Math.sin(2 * Math.PI * 392 * t) + 0.05 * Math.sin(2 * Math.PI * 5000 * t * (1 + 0.1 * Math.sin(t))))
            + 0.02 * (rnd() * 2 - 1);
        }
      }
      x[i] = v;
    }
    out.push(x);
  }
  return out;
}

export function toInt16(planar) {
  return planar.map((x) => Int16Array.from(x, (v) => Math.max(-32768, Math.min(32767, Math.round(v * 32767)))));
}

export function interleave(planar) {
  const n = planar[0].length;
  const c = planar.length;
  const out = new planar[0].constructor(n * c);
  for (let i = 0; i < n; ++i) for (let k = 0; k < c; ++k) out[i * c + k] = planar[k][i];
  return out;
}

// The native build's stream for these samples and parameters
// ([[id, value], ...]): { stream, infoFrame }.
export function nativeEncode(planar, idValues) {
  const inter = interleave(planar);
  const floats = inter instanceof Float32Array;
  const dir = mkdtempSync(join(tmpdir(), 'krel-web-'));
  try {
    const info = join(dir, 'info');
    const args = [...(floats ? ['-f'] : []), '-i', info, String(planar.length),
      ...idValues.map(([id, v]) => `${id}=${v}`)];
    const r = spawnSync(referenceProgram(), args, {
      input: Buffer.from(inter.buffer, inter.byteOffset, inter.byteLength), maxBuffer: 1 << 28, timeout: 60000,
    });
    if (r.status !== 0) throw new Error(`web_reference ${args.join(' ')}: ${r.stderr}`);
    return { stream: new Uint8Array(r.stdout), infoFrame: new Uint8Array(readFileSync(info)) };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

export function concat(parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// Where two byte arrays first differ, for messages; -1 when equal.
export function firstDifference(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; ++i) if (a[i] !== b[i]) return i;
  return a.length === b.length ? -1 : n;
}
