// Mp3Recorder: records a MediaStream to MP3 as MediaRecorder records to its
// formats. An AudioWorklet takes the samples at the context's rate; the
// Worker encoder resamples them to the output rate and encodes. Chunks are
// one stream cut at timeslice boundaries, so their bytes joined are the
// bytes of one call; the last Blob of 'stop' has the information frame in
// place over the first chunk's head.
import { createWorkerEncoder } from './worker_client.js';

const BLOCK_FRAMES = 4096;

export class Mp3Recorder extends EventTarget {
  constructor(stream, options = {}) {
    super();
    this.stream = stream;
    this.options = options;
    this.state = 'inactive';
    this.mimeType = 'audio/mpeg';
    this._chunks = [];
    this._pending = Promise.resolve();
    this.ondataavailable = null;
    this.onstop = null;
    this.onerror = null;
    this.onstart = null;
  }

  _emit(type, init = {}) {
    const event = new Event(type);
    Object.assign(event, init);
    this.dispatchEvent(event);
    const handler = this[`on${type}`];
    if (typeof handler === 'function') handler.call(this, event);
  }

  _fail(error) {
    this._emit('error', { error });
  }

  // Starts recording; timeslice (ms) gives a dataavailable event about that often.
  async start(timeslice = this.options.timeslice) {
    if (this.state !== 'inactive') throw new DOMException('the recorder is not inactive', 'InvalidStateError');
    this.state = 'recording';
    const { timeslice: _t, audioContext, workerUrl, workletUrl, ...encoderOptions } = this.options;
    const context = audioContext ?? new AudioContext();
    this._context = context;
    this._ownsContext = !audioContext;
    const channels = Math.min(2, encoderOptions.channels ?? 2);
    this._encoder = await createWorkerEncoder({ ...encoderOptions, workerUrl, channels, sampleRate: context.sampleRate });
    await context.audioWorklet.addModule(workletUrl ?? new URL('./recorder_worklet.js', import.meta.url));
    this._source = context.createMediaStreamSource(this.stream);
    this._node = new AudioWorkletNode(context, 'krel-capture', {
      numberOfInputs: 1, numberOfOutputs: 0, channelCount: channels, channelCountMode: 'explicit',
      processorOptions: { channels, blockFrames: BLOCK_FRAMES },
    });
    this._node.port.onmessage = (e) => this._take(e.data);
    this._source.connect(this._node);
    // A context made outside a user's gesture may start suspended.
    if (context.state === 'suspended') await context.resume();
    this._paused = false;
    if (timeslice > 0) this._timer = setInterval(() => this.requestData(), timeslice);
    this._emit('start');
  }

  _take({ samples, final }) {
    if (!this._paused && samples[0].length > 0) {
      const enc = this._encoder;
      this._pending = this._pending.then(async () => {
        const bytes = await enc.encode(samples);
        if (bytes.length) this._chunks.push(bytes);
      }).catch((e) => this._fail(e));
    }
    if (final && this._onFinal) this._onFinal();
  }

  // Delivers what has been encoded since the last delivery.
  requestData() {
    if (this.state === 'inactive') return;
    this._pending = this._pending.then(() => this._deliver(false));
  }

  _deliver(last) {
    const parts = this._chunks;
    this._chunks = [];
    this._delivered = (this._delivered ?? []);
    this._delivered.push(...parts);
    const data = new Blob(parts, { type: this.mimeType });
    if (!last) this._emit('dataavailable', { data });
    return data;
  }

  pause() {
    if (this.state !== 'recording') return;
    this.state = 'paused';
    this._paused = true;
    this._emit('pause');
  }

  resume() {
    if (this.state !== 'paused') return;
    this.state = 'recording';
    this._paused = false;
    this._emit('resume');
  }

  // Stops: the last dataavailable, then 'stop' whose blob is the whole file
  // with its information frame.
  async stop() {
    if (this.state === 'inactive') return;
    clearInterval(this._timer);
    const flushed = new Promise((resolve) => { this._onFinal = resolve; });
    this._node.port.postMessage('flush');
    await flushed;
    this._source.disconnect();
    this._node.disconnect();
    this.state = 'inactive';
    await this._pending;
    const enc = this._encoder;
    try {
      const tail = await enc.finish();
      if (tail.length) this._chunks.push(tail);
      this._emit('dataavailable', { data: this._deliver(true) });
      const frame = await enc.infoFrame();
      const whole = new Uint8Array(await new Blob(this._delivered).arrayBuffer());
      if (frame) whole.set(frame, 0);
      this.blob = new Blob([whole], { type: this.mimeType });
      this.facts = await enc.facts();
    } catch (e) {
      this._fail(e);
    } finally {
      await enc.close();
      if (this._ownsContext) await this._context.close();
    }
    this._emit('stop', { data: this.blob });
  }
}
