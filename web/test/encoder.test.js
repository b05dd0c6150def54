// The wasm build against the native one: the same streams for a table of
// settings and inputs, whatever the blocks it is fed in; refusals with the
// parameter's name and allowed values; a failed allocation is an error and
// the next encoder works.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { createEncoder, encode, loadModule, KrelError, createWorkerEncoder } from '../src/index.js';
import { parameters } from '../src/options.js';
import { concat, firstDifference, interleave, lcg, nativeEncode, signal, toInt16 } from './support.js';

const T = { timeout: 120000 };

async function idValues(options) {
  const k = await loadModule();
  return parameters(options).list.map(([name, v]) => [k.ids[name], v]);
}

function assertSameBytes(actual, expected, what) {
  const at = firstDifference(actual, expected);
  assert.equal(at, -1, `${what}: ${actual.length} bytes against native ${expected.length}, first difference at byte ${at}`);
}

// Settings from the byte lock's table, and the cases a page meets (an
// AudioContext's 48 kHz to a 44.1 kHz file), on Int16 and Float32 input.
const CASES = [
  { name: 'm1_44100_joint_128_q5', options: { sampleRate: 44100, channels: 2, bitrate: 128 }, sig: 'music', int16: true },
  { name: 'm1_44100_stereo_320_q2', options: { sampleRate: 44100, channels: 2, bitrate: 320, mode: 'stereo', quality: 2 }, sig: 'music' },
  { name: 'm1_32000_mono_64_q9', options: { sampleRate: 32000, channels: 1, bitrate: 64, mode: 'mono', quality: 9 }, sig: 'music', int16: true },
  { name: 'm1_48000_dual_256', options: { sampleRate: 48000, channels: 2, bitrate: 256, mode: 'dual' }, sig: 'attacks' },
  { name: 'm2_22050_joint_64', options: { sampleRate: 22050, channels: 2, bitrate: 64 }, sig: 'music' },
  { name: 'm2_16000_joint_48_q1', options: { sampleRate: 16000, channels: 2, bitrate: 48, quality: 1 }, sig: 'tones', int16: true },
  { name: 'vbr_44100_q0', options: { sampleRate: 44100, channels: 2, vbr: true, vbrQuality: 0 }, sig: 'music' },
  { name: 'vbr_44100_q4_96_192', options: { sampleRate: 44100, channels: 2, vbr: true, vbrMin: 96, vbrMax: 192 }, sig: 'attacks', int16: true },
  { name: 'vbr_22050_mono_q4', options: { sampleRate: 22050, channels: 1, vbr: true, mode: 'mono' }, sig: 'music' },
  { name: 'crc_44100_128', options: { sampleRate: 44100, channels: 2, bitrate: 128, crc: true }, sig: 'music' },
  { name: 'resample_48000_to_44100_128', options: { sampleRate: 48000, channels: 2, bitrate: 128, outputRate: 44100 }, sig: 'music' },
  { name: 'resample_44100_to_32000_96', options: { sampleRate: 44100, channels: 2, bitrate: 96, outputRate: 32000 }, sig: 'music', int16: true },
  { name: 'filters_44100_128_lp12000_hp120', options: { sampleRate: 44100, channels: 2, bitrate: 128, lowpass: 12000, highpass: 120 }, sig: 'music' },
  { name: 'clipped_floats_44100_128', options: { sampleRate: 44100, channels: 1, bitrate: 128, mode: 'mono' }, sig: 'loud' },
];

function input(c, seconds = 1.5) {
  const planar = signal(c.sig, c.options.sampleRate, seconds, c.options.channels);
  return c.int16 ? toInt16(planar) : planar;
}

describe('the wasm build gives the native bytes', () => {
  for (const simd of [true, false]) {
    for (const c of CASES) {
      it(`${c.name} (${simd ? 'SIMD' : 'scalar'}, ${c.int16 ? 'Int16' : 'Float32'})`, T, async () => {
        const planar = input(c);
        const native = nativeEncode(planar, await idValues(c.options));
        const enc = await createEncoder({ ...c.options, simd });
        const stream = concat([enc.encode(planar), enc.finish()]);
        assertSameBytes(stream, native.stream, c.name);
        const frame = enc.infoFrame();
        assertSameBytes(frame ?? new Uint8Array(0), native.infoFrame, `${c.name} information frame`);
        const facts = enc.facts();
        assert.equal(facts.bytes, stream.length);
        enc.close();
      });
    }
  }

  it('encode() gives the whole file with the information frame in place', T, async () => {
    const c = CASES.find((x) => x.name === 'vbr_44100_q0');
    const planar = input(c);
    const native = nativeEncode(planar, await idValues(c.options));
    const { sampleRate, channels, ...rest } = c.options;
    assert.equal(channels, planar.length);
    const file = await encode({ channels: planar, sampleRate }, rest);
    const expected = native.stream.slice();
    assert.ok(native.infoFrame.length > 0);
    expected.set(native.infoFrame, 0);
    assertSameBytes(file, expected, 'encode()');
    // An AudioBuffer-like input gives the same file.
    const buffer = { numberOfChannels: 2, sampleRate, length: planar[0].length, getChannelData: (i) => planar[i] };
    assertSameBytes(await encode(buffer, rest), expected, 'encode(AudioBuffer)');
  });
});

describe('chunking does not change the bytes', () => {
  const c = { options: { sampleRate: 48000, channels: 2, bitrate: 128, outputRate: 44100 }, sig: 'music' };
  const planar = signal(c.sig, 48000, 0.6, 2, 7);
  let whole;
  const plans = [['1', () => 1], ['575', () => 575], ['1152', () => 1152], ['4096', () => 4096]];
  const seed = 20270104;
  const rnd = lcg(seed);
  plans.push([`random (seed ${seed})`, () => 1 + Math.floor(rnd() * 20000)]);
  for (const [label, size] of plans) {
    for (const layout of ['planar', 'interleaved']) {
      it(`blocks of ${label}, ${layout}`, T, async () => {
        whole ??= nativeEncode(planar, await idValues(c.options)).stream;
        const enc = await createEncoder(c.options);
        const inter = interleave(planar);
        const parts = [];
        for (let at = 0; at < planar[0].length;) {
          const n = Math.min(size(), planar[0].length - at);
          parts.push(layout === 'planar' ? enc.encode(planar.map((x) => x.subarray(at, at + n)))
            : enc.encode(inter.subarray(2 * at, 2 * (at + n))));
          at += n;
        }
        parts.push(enc.finish());
        assertSameBytes(concat(parts), whole, `blocks of ${label}`);
        enc.close();
      });
    }
  }

  it('the Worker encoder gives the same bytes', T, async () => {
    whole ??= nativeEncode(planar, await idValues(c.options)).stream;
    const enc = await createWorkerEncoder(c.options);
    try {
      // Refusals cross from the Worker with their class and text.
      await assert.rejects(enc.encode([new Float32Array(4)]), { name: 'RangeError', message: /channels=2/ });
      const parts = [];
      for (let at = 0; at < planar[0].length; at += 4096) {
        parts.push(await enc.encode(planar.map((x) => x.slice(at, at + 4096))));
      }
      parts.push(await enc.finish());
      assertSameBytes(concat(parts), whole, 'Worker');
      assert.equal((await enc.facts()).bytes, whole.length);
    } finally {
      await enc.close();
    }
  });
});

describe('bad options and samples are refused with the parameter and its values', () => {
  const refused = [
    [{ bitrate: 129 }, RangeError, /^bitrate=129: allowed are 32, 40, .* 320 kbit\/s at MPEG-1/],
    [{ bitrate: '128' }, TypeError, /^bitrate must be an integer, not "128"/],
    [{ sampleRate: 500 }, RangeError, /^sampleRate=500: allowed are 1000 to 192000 Hz/],
    [{ channels: 3 }, RangeError, /^channels=3: allowed are 1, 2/],
    [{ quality: 0 }, RangeError, /^quality=0: allowed are 1 \(best, slowest\) to 9/],
    [{ vbrQuality: 10, vbr: true }, RangeError, /^vbrQuality=10: allowed are 0 \(best\) to 9/],
    [{ vbr: 1 }, TypeError, /^vbr must be true or false, not number 1/],
    [{ mode: 'surround' }, RangeError, /^mode="surround": allowed are "stereo", "joint", "dual", "mono"/],
    [{ outputRate: 11025 }, RangeError, /^outputRate=11025: allowed are .*16000, 22050, 24000, 32000, 44100, 48000 Hz/],
    [{ outputRate: 22050, bitrate: 320 }, RangeError, /^bitrate=320: at outputRate=22050 allowed are 8, 16/],
    [{ vbrMin: 192, vbrMax: 96 }, RangeError, /vbrMin must not exceed vbrMax/],
    [{ lowpass: -5 }, RangeError, /^lowpass=-5: allowed are/],
    [{ bitrat: 128 }, TypeError, /^unknown option bitrat/],
  ];
  for (const [options, kind, text] of refused) {
    it(JSON.stringify(options), T, async () => {
      await assert.rejects(createEncoder(options), (e) => e instanceof kind && text.test(e.message));
    });
  }

  it('samples of the wrong shape or type', T, async () => {
    const enc = await createEncoder({ sampleRate: 44100, channels: 2 });
    assert.throws(() => enc.encode([new Float32Array(8)]), { name: 'RangeError', message: /1 channel arrays given.*channels=2/ });
    assert.throws(() => enc.encode([new Float32Array(8), new Float32Array(7)]), { name: 'RangeError', message: /differ in length \(8, 7\)/ });
    assert.throws(() => enc.encode(new Float32Array(7)), { name: 'RangeError', message: /not a whole number of frames/ });
    assert.throws(() => enc.encode([new Float64Array(8), new Float64Array(8)]), TypeError);
    assert.throws(() => enc.encode([new Float32Array(8), new Int16Array(8)]), TypeError);
    assert.throws(() => enc.encode('pcm'), TypeError);
    assert.equal(enc.encode([new Float32Array(0), new Float32Array(0)]).length, 0);
    // Refused samples (and an empty call) leave the stream intact: it still
    // gives the bytes of a stream without them.
    const planar = signal('music', 44100, 0.3, 2);
    const good = concat([enc.encode(planar), enc.finish()]);
    const ref = await createEncoder({ sampleRate: 44100, channels: 2 });
    assertSameBytes(good, concat([ref.encode(planar), ref.finish()]), 'after refusals');
    assert.throws(() => enc.encode(planar), /finished/);
    enc.close();
    ref.close();
    assert.throws(() => enc.finish(), /closed/);
  });

  it('a combination the component refuses is an Error with its result', T, async () => {
    // Each value is legal; the engine has no 8 kbit/s at MPEG-1 rates.
    await assert.rejects(createEncoder({ sampleRate: 44100, outputRate: 44100, bitrate: 8 }), RangeError);
    // Each value is legal alone; the engine has no 8 kbit/s frame at 44.1 kHz.
    await assert.rejects(createEncoder({ sampleRate: 44100, vbr: true, vbrMin: 8 }),
      (e) => e instanceof KrelError && /^createEncoder\(sampleRate=44100, vbr=true, vbrMin=8\): the encoder refused the settings: E_INVALIDARG/.test(e.message)
        && e.hresult === (0x80070057 | 0));
  });
});

describe('memory failures', () => {
  it('a failed allocation is an error and the next encoder works', T, async () => {
    const k = await loadModule();
    const planar = signal('music', 44100, 0.4, 2);
    const expected = nativeEncode(planar, await idValues({ sampleRate: 44100, channels: 2 })).stream;
    for (const after of [0, 1, 5]) {
      k.failAllocationsAfter(after);
      try {
        await assert.rejects(createEncoder({ sampleRate: 44100, channels: 2 }),
          (e) => e instanceof KrelError && /E_OUTOFMEMORY/.test(e.message), `failing after ${after}`);
      } finally {
        k.failAllocationsAfter(-1);
      }
      const enc = await createEncoder({ sampleRate: 44100, channels: 2 });
      assertSameBytes(concat([enc.encode(planar), enc.finish()]), expected, `after a failure at ${after}`);
      enc.close();
    }
  });

  it('a failed allocation inside a stream ends that stream only', T, async () => {
    const k = await loadModule();
    const planar = signal('music', 44100, 30, 2);
    const second = planar.map((c) => c.subarray(0, 44100));
    for (const vbr of [false, true]) {
      const enc = await createEncoder({ sampleRate: 44100, channels: 2, vbr });
      k.failAllocationsAfter(0);
      try {
        assert.throws(() => {
          for (let at = 0; at < planar[0].length; at += 44100) enc.encode(planar.map((c) => c.subarray(at, at + 44100)));
          enc.finish();
        }, (e) => e instanceof KrelError && /^encode: E_OUTOFMEMORY/.test(e.message), `vbr=${vbr}`);
      } finally {
        k.failAllocationsAfter(-1);
      }
      assert.throws(() => enc.encode(second), /the stream failed earlier/);
      enc.close();
      const options = { sampleRate: 44100, channels: 2, vbr };
      const next = await createEncoder(options);
      assertSameBytes(concat([next.encode(second), next.finish()]), nativeEncode(second, await idValues(options)).stream,
        `a stream after the failure (vbr=${vbr})`);
      next.close();
    }
  });
});
