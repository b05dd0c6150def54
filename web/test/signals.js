// Generated test signals, for Node and for pages alike (no Node modules).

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

