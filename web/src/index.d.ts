// Types of the KrelCom web package.

export type Mode = 'stereo' | 'joint' | 'dual' | 'mono';

/** Settings of a stream; the names of the Python module's, in camelCase. */
export interface EncoderOptions {
  /** Input rate, 1000 to 192000 Hz (default 44100); an AudioContext's rate is fine. */
  sampleRate?: number;
  /** 1 or 2 (default 2). */
  channels?: 1 | 2;
  /** kbit/s for CBR: 32..320 at MPEG-1 rates, 8..160 at MPEG-2 ones (default 128 or 64). */
  bitrate?: number;
  /** 1 (best, slowest) to 9 (fastest), default 5. */
  quality?: number;
  /** Variable bitrate (default false). */
  vbr?: boolean;
  /** 0 (best) to 9, default 4. */
  vbrQuality?: number;
  vbrMin?: number;
  vbrMax?: number;
  /** Default 'joint'. */
  mode?: Mode;
  /** 16000, 22050, 24000, 32000, 44100 or 48000 Hz; the engine resamples. Default: chosen from the rate and bitrate. */
  outputRate?: number;
  /** Hz; 0 = none; default automatic. */
  lowpass?: number;
  /** Hz; 0 = none (default). */
  highpass?: number;
  /** A 16-bit CRC in every frame (default false). */
  crc?: boolean;
  /** Reserve the information frame (default true): exact duration and gapless playback. */
  infoFrame?: boolean;
}

export interface LoadOptions {
  /** The SIMD build (default: where WebAssembly SIMD validates) or the scalar one. */
  simd?: boolean;
  /** Where the .wasm is served, for a bundler that does not copy it. */
  wasmUrl?: string | URL;
}

/** Float32Array or Int16Array per channel, or one interleaved array. Floats: full scale 1.0, clipped beyond. */
export type Samples = Float32Array | Int16Array | Float32Array[] | Int16Array[];

export interface StreamFacts {
  frames: number;
  bytes: number;
  /** Samples a decoder's output holds before the first input sample, beyond its own 529. */
  delay: number;
  padding: number;
}

export class KrelError extends Error {
  hresult: number;
}

export class Encoder {
  readonly sampleRate: number;
  readonly channels: number;
  readonly finished: boolean;
  readonly closed: boolean;
  encode(samples: Samples): Uint8Array;
  finish(): Uint8Array;
  /** The completed information frame to write over the stream's head; null when none was reserved. */
  infoFrame(): Uint8Array | null;
  facts(): StreamFacts;
  close(): void;
}

export function createEncoder(options?: EncoderOptions & LoadOptions): Promise<Encoder>;

export interface AudioBufferLike {
  numberOfChannels: number;
  sampleRate: number;
  getChannelData(channel: number): Float32Array;
}

/** A whole file with its information frame in place. */
export function encode(
  input: AudioBufferLike | { channels: Float32Array[] | Int16Array[]; sampleRate: number },
  options?: Omit<EncoderOptions, 'sampleRate' | 'channels'> & LoadOptions,
): Promise<Uint8Array>;

export interface WorkerEncoder {
  readonly sampleRate: number;
  readonly channels: number;
  /** The samples' buffers are transferred to the Worker. */
  encode(samples: Samples): Promise<Uint8Array>;
  finish(): Promise<Uint8Array>;
  infoFrame(): Promise<Uint8Array | null>;
  facts(): Promise<StreamFacts>;
  close(): Promise<void>;
}

export function createWorkerEncoder(
  options?: EncoderOptions & LoadOptions & { workerUrl?: string | URL },
): Promise<WorkerEncoder>;

export interface Mp3RecorderOptions extends Omit<EncoderOptions, 'sampleRate'> {
  /** ms between dataavailable events. */
  timeslice?: number;
  audioContext?: AudioContext;
  workerUrl?: string | URL;
  workletUrl?: string | URL;
}

export class Mp3Recorder extends EventTarget {
  constructor(stream: MediaStream, options?: Mp3RecorderOptions);
  readonly state: 'inactive' | 'recording' | 'paused';
  readonly mimeType: 'audio/mpeg';
  /** After 'stop': the whole file with its information frame. */
  readonly blob?: Blob;
  readonly facts?: StreamFacts;
  ondataavailable: ((event: Event & { data: Blob }) => void) | null;
  onstop: ((event: Event & { data: Blob }) => void) | null;
  onerror: ((event: Event & { error: unknown }) => void) | null;
  start(timeslice?: number): Promise<void>;
  requestData(): void;
  pause(): void;
  resume(): void;
  stop(): Promise<void>;
}

export function loadModule(options?: LoadOptions): Promise<unknown>;
export function simdSupported(): boolean;

export const BITRATES_MPEG1: readonly number[];
export const BITRATES_MPEG2: readonly number[];
export const OUTPUT_RATES: readonly number[];
export const MODES: Readonly<Record<Mode, number>>;
export const RATE_RANGE: readonly [number, number];
export const FILTER_RANGE: readonly [number, number];
