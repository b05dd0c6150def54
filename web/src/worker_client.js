// createWorkerEncoder: the encoder's API on a Worker of its own, so that a
// page never encodes on its main thread. Sample buffers are transferred to
// the Worker (the caller's arrays are detached after encode()); MP3 bytes
// come back transferred.
import { parameters } from './options.js';
import { KrelErrorFromWorker } from './errors.js';

function nodeOnly(name) {
  return import(/* @vite-ignore */ name);
}

async function startWorker(url) {
  if (typeof Worker === 'function') {
    const w = new Worker(url, { type: 'module' });
    return {
      post: (msg, transfer) => w.postMessage(msg, transfer),
      listen: (fn) => {
        w.onmessage = (e) => fn(e.data);
        w.onerror = (e) => fn({ id: -1, error: { name: 'Error', message: e.message ?? 'worker failed' } });
      },
      end: () => w.terminate(),
    };
  }
  const { Worker: NodeWorker } = await nodeOnly('node:worker_threads');
  const w = new NodeWorker(url);
  return {
    post: (msg, transfer) => w.postMessage(msg, transfer),
    listen: (fn) => {
      w.on('message', fn);
      w.on('error', (e) => fn({ id: -1, error: { name: 'Error', message: e.message } }));
    },
    end: () => w.terminate(),
  };
}

function transferables(samples) {
  const list = Array.isArray(samples) ? samples : [samples];
  const seen = new Set();
  for (const s of list) if (s?.buffer instanceof ArrayBuffer) seen.add(s.buffer);
  return [...seen];
}

// Options as createEncoder's, checked here too so that errors are thrown
// where the caller is.
export async function createWorkerEncoder(options = {}) {
  const { simd, wasmUrl, workerUrl, ...rest } = options ?? {};
  const settings = parameters(rest);
  const worker = await startWorker(workerUrl ?? new URL('./worker.js', import.meta.url));
  const pending = new Map();
  let next = 1;
  worker.listen(({ id, result, error }) => {
    if (id === -1) {
      for (const p of pending.values()) p.reject(KrelErrorFromWorker(error));
      pending.clear();
      return;
    }
    const p = pending.get(id);
    pending.delete(id);
    if (error) p.reject(KrelErrorFromWorker(error));
    else p.resolve(result);
  });
  const call = (op, args = [], transfer = []) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    worker.post({ id, op, args }, transfer);
  });
  await call('create', [{ ...rest, ...(simd === undefined ? {} : { simd }), ...(wasmUrl ? { wasmUrl: String(wasmUrl) } : {}) }]);
  return {
    sampleRate: settings.sampleRate,
    channels: settings.channels,
    encode: (samples) => call('encode', [samples], transferables(samples)),
    finish: () => call('finish'),
    infoFrame: () => call('infoFrame'),
    facts: () => call('facts'),
    async close() {
      try {
        await call('close');
      } finally {
        worker.end();
      }
    },
  };
}
