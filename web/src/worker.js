// The Worker side of createWorkerEncoder: one stream per Worker. Messages
// carry { id, op, args }; answers { id, result } or { id, error }.
import { createEncoder } from './index.js';

let encoder = null;

async function handle(op, args) {
  switch (op) {
    case 'create':
      encoder = await createEncoder(args[0]);
      return null;
    case 'encode':
      return encoder.encode(args[0]);
    case 'finish':
      return encoder.finish();
    case 'infoFrame':
      return encoder.infoFrame();
    case 'facts':
      return encoder.facts();
    case 'close':
      encoder?.close();
      encoder = null;
      return null;
    default:
      throw new TypeError(`unknown operation ${op}`);
  }
}

function serve(post, receive) {
  receive(async ({ id, op, args }) => {
    try {
      const result = await handle(op, args);
      post({ id, result }, result instanceof Uint8Array ? [result.buffer] : []);
    } catch (e) {
      post({ id, error: { name: e.name, message: e.message, hresult: e.hresult } });
    }
  });
}

if (typeof WorkerGlobalScope !== 'undefined' && self instanceof WorkerGlobalScope) {
  serve((msg, transfer) => self.postMessage(msg, transfer), (fn) => { self.onmessage = (e) => fn(e.data); });
} else {
  const name = 'node:worker_threads';
  const { parentPort } = await import(/* @vite-ignore */ name);
  serve((msg, transfer) => parentPort.postMessage(msg, transfer), (fn) => parentPort.on('message', fn));
}
