// The demo page: a file (decoded with decodeAudioData) or the microphone
// (Mp3Recorder), encoded in a Worker, played and offered for download.
import { createWorkerEncoder, Mp3Recorder } from '../src/index.js';

const $ = (id) => document.getElementById(id);
const CHUNK_SECONDS = 1;

function settings() {
  const vbr = $('mode').value === 'vbr';
  return vbr ? { vbr: true, vbrQuality: Number($('vbr-quality').value) } : { bitrate: Number($('bitrate').value) };
}

$('mode').onchange = () => {
  const vbr = $('mode').value === 'vbr';
  $('bitrate-label').hidden = vbr;
  $('vbr-label').hidden = !vbr;
};

function show(bytes, seconds, elapsed) {
  const blob = new Blob([bytes], { type: 'audio/mpeg' });
  const url = URL.createObjectURL(blob);
  $('player').src = url;
  $('download').href = url;
  $('download').hidden = false;
  const speed = elapsed > 0 ? ` at ${(seconds / elapsed).toFixed(1)}× real time` : '';
  $('status').textContent = `${(bytes.length / 1024).toFixed(1)} KiB, ${seconds.toFixed(2)} s${speed}`;
  $('status').className = '';
}

function fail(e) {
  $('status').textContent = `Error: ${e.message}`;
  $('status').className = 'error';
}

// A WAV file's own rate, so that decoding does not resample it; other
// formats decode at 48 kHz.
function fileRate(bytes) {
  const v = new DataView(bytes);
  const tag = (at) => String.fromCharCode(...new Uint8Array(bytes, at, 4));
  if (bytes.byteLength > 28 && tag(0) === 'RIFF' && tag(8) === 'WAVE' && tag(12) === 'fmt ') return v.getUint32(24, true);
  return 48000;
}

// Encodes planar channels in the Worker, a second at a time, for the bar.
export async function encodeChannels(channels, sampleRate, options = settings()) {
  const started = performance.now();
  const enc = await createWorkerEncoder({ ...options, sampleRate, channels: channels.length });
  const parts = [];
  const frames = channels[0].length;
  const step = Math.round(sampleRate * CHUNK_SECONDS);
  $('progress').value = 0;
  try {
    for (let at = 0; at < frames; at += step) {
      parts.push(await enc.encode(channels.map((c) => c.slice(at, at + step))));
      $('progress').value = Math.min(100, (100 * Math.min(frames, at + step)) / frames);
    }
    parts.push(await enc.finish());
    const frame = await enc.infoFrame();
    const bytes = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let o = 0;
    for (const p of parts) { bytes.set(p, o); o += p.length; }
    if (frame) bytes.set(frame, 0);
    $('progress').value = 100;
    show(bytes, frames / sampleRate, (performance.now() - started) / 1000);
    return bytes;
  } finally {
    await enc.close();
  }
}

async function encodeFile(file) {
  try {
    $('status').textContent = `Decoding ${file.name}…`;
    const data = await file.arrayBuffer();
    const context = new OfflineAudioContext(2, 1, fileRate(data));
    const audio = await context.decodeAudioData(data);
    const channels = [];
    for (let c = 0; c < Math.min(2, audio.numberOfChannels); ++c) channels.push(audio.getChannelData(c));
    // Kept for the console and the tests: the samples as this browser decoded them.
    window.krelDecoded = channels;
    $('status').textContent = 'Encoding…';
    await encodeChannels(channels, audio.sampleRate);
  } catch (e) {
    fail(e);
  }
}

$('file').onchange = () => $('file').files[0] && encodeFile($('file').files[0]);
const drop = $('drop');
drop.ondragover = (e) => { e.preventDefault(); drop.classList.add('over'); };
drop.ondragleave = () => drop.classList.remove('over');
drop.ondrop = (e) => {
  e.preventDefault();
  drop.classList.remove('over');
  if (e.dataTransfer.files[0]) encodeFile(e.dataTransfer.files[0]);
};

let recorder = null;
$('record').onclick = async () => {
  try {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    recorder = new Mp3Recorder(stream, { ...settings(), timeslice: 1000 });
    window.krelDemo.recorder = recorder;
    // The chunks as a MediaRecorder client would collect them.
    const chunks = [];
    window.krelDemo.chunks = chunks;
    recorder.addEventListener('dataavailable', (e) => chunks.push(e.data));
    let started = 0;
    recorder.addEventListener('stop', () => {
      stream.getTracks().forEach((t) => t.stop());
      recorder.blob.arrayBuffer().then((b) => show(new Uint8Array(b), (performance.now() - started) / 1000, 0));
    });
    recorder.addEventListener('error', (e) => fail(e.error));
    await recorder.start();
    started = performance.now();
    $('record').disabled = true;
    $('stop').disabled = false;
    $('status').textContent = 'Recording…';
  } catch (e) {
    fail(e);
  }
};
$('stop').onclick = async () => {
  $('stop').disabled = true;
  await recorder.stop();
  $('record').disabled = false;
};

// For the tests and the console.
window.krelDemo = { encodeChannels };
