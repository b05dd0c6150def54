// KrelCom in the browser and in Node: the engine and the encoder object
// built to WebAssembly, behind a small ES-module API.
//
//   const enc = await createEncoder({ sampleRate: 48000, channels: 2, bitrate: 128 });
//   const head = enc.encode([left, right]);   // Float32Array per channel
//   const tail = enc.finish();
//
// Float samples are read as the command line reads them: full scale is 1.0,
// rounded to the nearest 16-bit step with halves upward, values beyond full
// scale clipped, NaN read as 0.
import { parameters } from './options.js';

export { BITRATES_MPEG1, BITRATES_MPEG2, OUTPUT_RATES, MODES, RATE_RANGE, FILTER_RANGE } from './options.js';

// A module of one function that uses a SIMD instruction: validates only
// where the engine runs 128-bit SIMD.
const SIMD_PROBE = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0,
  10, 10, 1, 8, 0, 65, 0, 253, 15, 253, 98, 11]);

export function simdSupported() {
  try {
    return WebAssembly.validate(SIMD_PROBE);
  } catch {
    return false;
  }
}

// Frames a block of input holds: the heap's rooms are sized once for it.
const BLOCK_FRAMES = 8192;
// A block's MP3 bytes are at most 1.25 times its samples plus a frame's
// worth of reservoir and the bytes an earlier block kept back.
const OUT_ROOM = Math.ceil(BLOCK_FRAMES * 1.25) + 16384;
const FINISH_ROOM = 16384;
const INFO_ROOM = 2048;

const E_OUTOFMEMORY = 0x8007000e | 0;
const KREL_E_INSUFFICIENT_BUFFER = 0x8007007a | 0;
const S_FALSE = 1;

// A failure of the component: message is the result's text; hresult its code.
export class KrelError extends Error {
  constructor(message, hresult) {
    super(message);
    this.name = 'KrelError';
    this.hresult = hresult;
  }
}

const loaded = new Map();
// Set by inline.js: modules that carry their wasm inside.
let inlineSource = null;
export function useInlineModules(source) {
  inlineSource = source;
  loaded.clear();
}

function isNode() {
  return typeof process === 'object' && typeof process.versions?.node === 'string';
}

async function wasmBytes(url) {
  if (url.protocol === 'file:' && isNode()) {
    // Kept from bundlers' eyes: only Node reaches this.
    const fs = 'node:fs/promises';
    const { readFile } = await import(/* @vite-ignore */ fs);
    return new Uint8Array(await readFile(url));
  }
  const response = await fetch(url);
  if (!response.ok) throw new Error(`cannot load ${url}: ${response.status} ${response.statusText}`);
  return new Uint8Array(await response.arrayBuffer());
}

// The module for this engine: the SIMD build where it validates, else the
// scalar one. { simd: false } asks for the scalar build; wasmUrl for the
// wasm file served elsewhere (for a bundler that does not copy it).
export function loadModule({ simd = simdSupported(), wasmUrl } = {}) {
  const key = `${simd ? 'simd' : 'scalar'} ${wasmUrl ?? ''}`;
  if (!loaded.has(key)) {
    const promise = (async () => {
      const url = wasmUrl ? new URL(wasmUrl, globalThis.location?.href ?? import.meta.url)
        : simd ? new URL('../dist/krel_simd.wasm', import.meta.url)
          : new URL('../dist/krel_scalar.wasm', import.meta.url);
      if (inlineSource && !wasmUrl) return wrap(await inlineSource(simd), simd);
      const [glue, wasmBinary] = await Promise.all([
        simd ? import('../dist/krel_simd.js') : import('../dist/krel_scalar.js'), wasmBytes(url)]);
      const m = await glue.default({ wasmBinary, print: () => {}, printErr: () => {} });
      return wrap(m, simd);
    })();
    promise.catch(() => loaded.delete(key));
    loaded.set(key, promise);
  }
  return loaded.get(key);
}

function wrap(m, simd) {
  const ids = {};
  const meanings = {};
  for (let i = 0; i < m._krel_web_parameter_count(); ++i) {
    const name = m.UTF8ToString(m._krel_web_parameter_name(i));
    ids[name] = m._krel_web_parameter_id(i);
    meanings[name] = m.UTF8ToString(m._krel_web_parameter_meaning(i));
  }
  return {
    m,
    simd,
    ids,
    meanings,
    resultText: (hr) => m.UTF8ToString(m._krel_web_result_text(hr)),
    // Tests only: the next count engine allocations succeed, later ones
    // fail; negative: none fails.
    failAllocationsAfter: (count) => m._krel_web_fail_allocations_after(count),
  };
}

const cleanup = typeof FinalizationRegistry === 'function'
  ? new FinalizationRegistry(({ m, handle, blocks }) => {
    m._krel_web_release(handle);
    for (const b of blocks) m._free(b);
  }) : null;

function check(k, hr, what) {
  if (hr < 0) throw new KrelError(`${what}: ${k.resultText(hr)} (0x${(hr >>> 0).toString(16).toUpperCase()})`, hr);
  return hr;
}

// One stream: encode() any number of times, then finish() once.
export class Encoder {
  constructor(k, handle, settings) {
    this._k = k;
    this._h = handle;
    this.sampleRate = settings.sampleRate;
    this.channels = settings.channels;
    this.finished = false;
    this.closed = false;
    const m = k.m;
    // The rooms on the heap: two channels of floats (int16 share them), the
    // output, and four 32-bit words for counts.
    this._in = m._malloc(BLOCK_FRAMES * 8);
    this._outRoom = OUT_ROOM;
    this._out = m._malloc(this._outRoom);
    this._word = m._malloc(16);
    if (!this._in || !this._out || !this._word) {
      m._free(this._in); m._free(this._out); m._free(this._word);
      m._krel_web_release(handle);
      throw new KrelError('createEncoder: out of memory', E_OUTOFMEMORY);
    }
    this._token = {};
    cleanup?.register(this, { m, handle, blocks: [this._in, this._out, this._word] }, this._token);
  }

  _live(what) {
    if (this.closed) throw new Error(`${what}: the encoder is closed`);
    if (this._broken) throw new KrelError(`${what}: the stream failed earlier: ${this._broken}`, E_OUTOFMEMORY);
  }

  // MP3 bytes for these samples (possibly none yet). samples: an array of
  // Float32Array or Int16Array, one per channel; or one interleaved
  // Float32Array or Int16Array.
  encode(samples) {
    this._live('encode');
    if (this.finished) throw new Error('encode: the stream is finished');
    const { planar, interleaved, frames, float } = this._view(samples);
    const m = this._k.m;
    const parts = [];
    let total = 0;
    for (let at = 0; at < frames || (frames === 0 && at === 0); at += BLOCK_FRAMES) {
      const n = Math.min(BLOCK_FRAMES, frames - at);
      const size = float ? 4 : 2;
      const left = this._in;
      const right = this.channels === 2 ? this._in + BLOCK_FRAMES * 4 : 0;
      const heap = float ? new Float32Array(m.HEAPU8.buffer) : new Int16Array(m.HEAPU8.buffer);
      const l0 = left / size;
      const r0 = right / size;
      if (planar) {
        heap.set(planar[0].subarray(at, at + n), l0);
        if (right) heap.set(planar[1].subarray(at, at + n), r0);
      } else if (this.channels === 1) {
        heap.set(interleaved.subarray(at, at + n), l0);
      } else {
        for (let i = 0; i < n; ++i) {
          heap[l0 + i] = interleaved[2 * (at + i)];
          heap[r0 + i] = interleaved[2 * (at + i) + 1];
        }
      }
      const bytes = this._call(float ? '_krel_web_encode_f32' : '_krel_web_encode_i16', left, right, n);
      if (bytes.length) {
        parts.push(bytes);
        total += bytes.length;
      }
      if (frames === 0) break;
    }
    return join(parts, total);
  }

  _call(fn, left, right, n) {
    const m = this._k.m;
    for (;;) {
      const hr = m[fn](this._h, left, right, n, this._out, this._outRoom, this._word);
      this._fail(hr, 'encode');
      const count = m.HEAP32[this._word >> 2];
      if (count >= 0) return m.HEAPU8.slice(this._out, this._out + count);
      // The bytes kept back do not fit: the same call again, with more room.
      this._grow(this._outRoom * 2);
    }
  }

  _grow(size) {
    const m = this._k.m;
    const out = m._malloc(size);
    if (!out) throw new KrelError('encode: out of memory for the output', E_OUTOFMEMORY);
    m._free(this._out);
    this._out = out;
    this._outRoom = size;
    cleanup?.unregister(this._token);
    cleanup?.register(this, { m, handle: this._h, blocks: [this._in, this._out, this._word] }, this._token);
  }

  _fail(hr, what) {
    if (hr >= 0) return;
    if (hr === E_OUTOFMEMORY || hr === (0x80004005 | 0)) this._broken = this._k.resultText(hr);
    check(this._k, hr, what);
  }

  _view(samples) {
    const c = this.channels;
    if (Array.isArray(samples)) {
      if (samples.length !== c) {
        throw new RangeError(`samples: ${samples.length} channel arrays given, the encoder takes channels=${c}`);
      }
      const float = samples[0] instanceof Float32Array;
      for (const s of samples) {
        if (!(s instanceof Float32Array) && !(s instanceof Int16Array)) {
          throw new TypeError('samples: each channel must be a Float32Array or an Int16Array');
        }
        if ((s instanceof Float32Array) !== float) throw new TypeError('samples: the channels must be of one type');
        if (s.length !== samples[0].length) {
          throw new RangeError(`samples: the channels differ in length (${samples.map((x) => x.length).join(', ')})`);
        }
      }
      return { planar: samples, frames: samples[0].length, float };
    }
    if (samples instanceof Float32Array || samples instanceof Int16Array) {
      if (samples.length % c !== 0) {
        throw new RangeError(`samples: ${samples.length} interleaved samples are not a whole number of frames of channels=${c}`);
      }
      return { interleaved: samples, frames: samples.length / c, float: samples instanceof Float32Array };
    }
    throw new TypeError('samples must be a Float32Array or Int16Array (interleaved), or an array of them (one per channel)');
  }

  // Ends the stream: its last bytes.
  finish() {
    this._live('finish');
    if (this.finished) throw new Error('finish: the stream is finished');
    const m = this._k.m;
    if (this._outRoom < FINISH_ROOM) this._grow(FINISH_ROOM);
    for (;;) {
      const hr = m._krel_web_finish(this._h, this._out, this._outRoom, this._word);
      if (hr === KREL_E_INSUFFICIENT_BUFFER) {
        this._grow(this._outRoom * 2);
        continue;
      }
      this._fail(hr, 'finish');
      this.finished = true;
      return m.HEAPU8.slice(this._out, this._out + m.HEAP32[this._word >> 2]);
    }
  }

  // The completed information frame, to write over the head of the stream;
  // null when the stream reserved none.
  infoFrame() {
    this._live('infoFrame');
    if (!this.finished) throw new Error('infoFrame: the stream is not finished');
    const m = this._k.m;
    if (this._outRoom < INFO_ROOM) this._grow(INFO_ROOM);
    const hr = m._krel_web_info_frame(this._h, this._out, this._outRoom, this._word);
    check(this._k, hr, 'infoFrame');
    if (hr === S_FALSE) return null;
    return m.HEAPU8.slice(this._out, this._out + m.HEAP32[this._word >> 2]);
  }

  // { frames, bytes, delay, padding } of the finished stream.
  facts() {
    this._live('facts');
    if (!this.finished) throw new Error('facts: the stream is not finished');
    const m = this._k.m;
    check(this._k, m._krel_web_stream_facts(this._h, this._word), 'facts');
    const w = m.HEAP32.subarray(this._word >> 2, (this._word >> 2) + 4);
    return { frames: w[0], bytes: w[1], delay: w[2], padding: w[3] };
  }

  // Frees the encoder's memory now rather than when it is collected.
  close() {
    if (this.closed) return;
    this.closed = true;
    cleanup?.unregister(this._token);
    const m = this._k.m;
    m._krel_web_release(this._h);
    m._free(this._in);
    m._free(this._out);
    m._free(this._word);
  }
}

function join(parts, total) {
  if (parts.length === 1) return parts[0];
  const out = new Uint8Array(total);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// A new stream. options: sampleRate, channels, bitrate | vbr (+ vbrQuality,
// vbrMin, vbrMax), quality, mode, outputRate, lowpass, highpass, crc,
// infoFrame; plus simd / wasmUrl to choose the module.
export async function createEncoder(options = {}) {
  const { simd, wasmUrl, ...rest } = options ?? {};
  const settings = parameters(rest);
  const k = await loadModule({ ...(simd === undefined ? {} : { simd }), wasmUrl });
  const m = k.m;
  const handle = m._krel_web_create();
  if (!handle) throw new KrelError('createEncoder: out of memory', E_OUTOFMEMORY);
  try {
    for (const [name, value] of settings.list) {
      check(k, m._krel_web_set_parameter(handle, k.ids[name], value), `${name}=${value}`);
    }
    const hr = m._krel_web_initialize(handle);
    if (hr < 0) {
      const given = Object.entries(rest).map(([n, v]) => `${n}=${JSON.stringify(v)}`).join(', ');
      throw new KrelError(`createEncoder(${given}): the encoder refused the settings: ${k.resultText(hr)}`, hr);
    }
  } catch (e) {
    m._krel_web_release(handle);
    throw e;
  }
  return new Encoder(k, handle, settings);
}

function channelsOf(input) {
  if (input && typeof input.getChannelData === 'function') {
    const channels = [];
    for (let c = 0; c < Math.min(input.numberOfChannels, 2); ++c) channels.push(input.getChannelData(c));
    return { channels, sampleRate: input.sampleRate };
  }
  if (input && Array.isArray(input.channels)) return { channels: input.channels, sampleRate: input.sampleRate };
  throw new TypeError('encode: input must be an AudioBuffer or { channels: [Float32Array | Int16Array, ...], sampleRate }');
}

// A whole file: the stream with its information frame in place, so players
// know the exact duration and trim the encoder's delay and padding.
export async function encode(input, options = {}) {
  const { channels, sampleRate } = channelsOf(input);
  const enc = await createEncoder({ ...options, sampleRate, channels: channels.length });
  try {
    const head = enc.encode(channels);
    const tail = enc.finish();
    const file = join([head, tail], head.length + tail.length);
    const frame = enc.infoFrame();
    if (frame) file.set(frame, 0);
    return file;
  } finally {
    enc.close();
  }
}

export { createWorkerEncoder } from './worker_client.js';
export { Mp3Recorder } from './recorder.js';
