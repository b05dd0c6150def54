// The recorder's AudioWorklet: copies each render quantum's channels and
// posts them in blocks of about 100 ms, transferred.
class KrelCapture extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.channels = options.processorOptions.channels;
    this.block = options.processorOptions.blockFrames;
    this.fresh();
    this.port.onmessage = (e) => {
      if (e.data === 'flush') this.flush(true);
    };
  }

  fresh() {
    this.buffers = [];
    for (let c = 0; c < this.channels; ++c) this.buffers.push(new Float32Array(this.block));
    this.filled = 0;
  }

  flush(final) {
    if (this.filled > 0 || final) {
      const out = this.buffers.map((b) => b.slice(0, this.filled));
      this.port.postMessage({ samples: out, final }, out.map((b) => b.buffer));
      this.fresh();
    }
  }

  process(inputs) {
    const input = inputs[0];
    if (input && input.length > 0) {
      const n = input[0].length;
      for (let c = 0; c < this.channels; ++c) {
        // A mono source feeds both channels.
        this.buffers[c].set(input[Math.min(c, input.length - 1)], this.filled);
      }
      this.filled += n;
      if (this.filled + n > this.block) this.flush(false);
    }
    return true;
  }
}

registerProcessor('krel-capture', KrelCapture);
