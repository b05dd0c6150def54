// Shared by the web package's Node tests: generated signals and the native
// reference encoder (web_reference, built by CMake).
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export { lcg, signal, toInt16 } from './signals.js';

const ROOT = resolve(fileURLToPath(new URL('../..', import.meta.url)));

export function referenceProgram() {
  const candidates = [process.env.KREL_WEB_REFERENCE, join(ROOT, 'build-dev/web_reference'),
    join(ROOT, 'build/web_reference')].filter(Boolean);
  const found = candidates.find((p) => existsSync(p));
  if (!found) throw new Error(`web_reference not built (looked for ${candidates.join(', ')}); set KREL_WEB_REFERENCE`);
  return found;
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
