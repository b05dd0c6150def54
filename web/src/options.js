// Options of createEncoder, checked before anything reaches the engine, and
// turned into the component's parameters. The names follow the Python
// module's settings, in JavaScript's camelCase.

export const BITRATES_MPEG1 = Object.freeze([32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320]);
export const BITRATES_MPEG2 = Object.freeze([8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160]);
export const OUTPUT_RATES = Object.freeze([16000, 22050, 24000, 32000, 44100, 48000]);
export const MODES = Object.freeze({ stereo: 0, joint: 1, dual: 2, mono: 3 });
export const RATE_RANGE = Object.freeze([1000, 192000]);
export const FILTER_RANGE = Object.freeze([0, 96000]);
const BITRATES = [...new Set([...BITRATES_MPEG1, ...BITRATES_MPEG2])].sort((a, b) => a - b);

const KNOWN = new Set(['sampleRate', 'channels', 'bitrate', 'quality', 'vbr', 'vbrQuality', 'vbrMin',
  'vbrMax', 'mode', 'outputRate', 'lowpass', 'highpass', 'crc', 'infoFrame']);

// The parameter ids, by name in the component's list (read from the module).
function integer(name, value, { allowed, bounds, text }) {
  if (typeof value !== 'number' || !Number.isInteger(value)) {
    throw new TypeError(`${name} must be an integer, not ${describe(value)}`);
  }
  if (allowed && !allowed.includes(value)) {
    throw new RangeError(`${name}=${value}: allowed are ${text ?? allowed.join(', ')}`);
  }
  if (bounds && !(value >= bounds[0] && value <= bounds[1])) {
    throw new RangeError(`${name}=${value}: allowed are ${text ?? `${bounds[0]} to ${bounds[1]}`}`);
  }
  return value;
}

function flag(name, value) {
  if (typeof value !== 'boolean') throw new TypeError(`${name} must be true or false, not ${describe(value)}`);
  return value;
}

function describe(value) {
  if (value === null) return 'null';
  if (typeof value === 'string') return JSON.stringify(value);
  if (typeof value === 'object') return value.constructor?.name ?? 'object';
  return `${typeof value} ${String(value)}`;
}

function given(v) {
  return v !== undefined && v !== null;
}

// Checks options; returns [[parameterName, value], ...] in the order they are set.
export function parameters(options) {
  if (options === null || typeof options !== 'object') {
    throw new TypeError(`options must be an object, not ${describe(options)}`);
  }
  for (const key of Object.keys(options)) {
    if (!KNOWN.has(key)) throw new TypeError(`unknown option ${key}: allowed are ${[...KNOWN].join(', ')}`);
  }
  const o = { sampleRate: 44100, channels: 2, quality: 5, vbr: false, vbrQuality: 4, mode: 'joint',
    crc: false, infoFrame: true, ...options };
  const p = [];
  p.push(['PARAM_INPUT_RATE', integer('sampleRate', o.sampleRate, { bounds: RATE_RANGE, text: `${RATE_RANGE[0]} to ${RATE_RANGE[1]} Hz` })]);
  p.push(['PARAM_INPUT_CHANNELS', integer('channels', o.channels, { allowed: [1, 2] })]);
  const vbr = flag('vbr', o.vbr);
  if (given(o.outputRate)) {
    integer('outputRate', o.outputRate, { allowed: OUTPUT_RATES, text: `undefined (chosen from sampleRate and bitrate), ${OUTPUT_RATES.join(', ')} Hz` });
  }
  if (given(o.bitrate)) {
    integer('bitrate', o.bitrate, { allowed: BITRATES,
      text: `${BITRATES_MPEG1.join(', ')} kbit/s at MPEG-1 output rates (32000, 44100, 48000 Hz), ${BITRATES_MPEG2.join(', ')} at MPEG-2 ones (16000, 22050, 24000 Hz)` });
    if (given(o.outputRate)) {
      const table = o.outputRate >= 32000 ? BITRATES_MPEG1 : BITRATES_MPEG2;
      if (!table.includes(o.bitrate)) {
        throw new RangeError(`bitrate=${o.bitrate}: at outputRate=${o.outputRate} allowed are ${table.join(', ')} kbit/s`);
      }
    }
    if (!vbr) p.push(['PARAM_BITRATE', o.bitrate]);
  }
  p.push(['PARAM_QUALITY', integer('quality', o.quality, { bounds: [1, 9], text: '1 (best, slowest) to 9 (fastest)' })]);
  if (typeof o.mode !== 'string' || !(o.mode in MODES) || !Object.hasOwn(MODES, o.mode)) {
    throw new RangeError(`mode=${describe(o.mode)}: allowed are ${Object.keys(MODES).map((m) => `"${m}"`).join(', ')}`);
  }
  p.push(['PARAM_CHANNEL_MODE', MODES[o.mode]]);
  if (given(o.outputRate)) p.push(['PARAM_OUTPUT_RATE', o.outputRate]);
  if (given(o.lowpass)) {
    const hz = integer('lowpass', o.lowpass, { bounds: FILTER_RANGE, text: `undefined (automatic), 0 (none) or a cutoff of 1 to ${FILTER_RANGE[1]} Hz` });
    p.push(['PARAM_LOWPASS_FREQ', hz > 0 ? hz : -1]);
  }
  if (given(o.highpass)) {
    const hz = integer('highpass', o.highpass, { bounds: FILTER_RANGE, text: `undefined or 0 (none) or a cutoff of 1 to ${FILTER_RANGE[1]} Hz` });
    if (hz > 0) p.push(['PARAM_HIGHPASS_FREQ', hz]);
  }
  const crc = flag('crc', o.crc);
  const infoFrame = flag('infoFrame', o.infoFrame);
  // The VBR settings are checked for a CBR stream too, so that a mistyped
  // value is not passed over.
  const vbrQuality = integer('vbrQuality', o.vbrQuality, { bounds: [0, 9], text: '0 (best) to 9' });
  const bounds = [];
  for (const [name, id] of [['vbrMin', 'PARAM_VBR_MIN_BITRATE'], ['vbrMax', 'PARAM_VBR_MAX_BITRATE']]) {
    if (given(o[name])) {
      bounds.push([id, integer(name, o[name], { allowed: BITRATES, text: `undefined or a bitrate of the table: ${BITRATES.join(', ')}` })]);
    }
  }
  if (given(o.vbrMin) && given(o.vbrMax) && o.vbrMin > o.vbrMax) {
    throw new RangeError(`vbrMin=${o.vbrMin}, vbrMax=${o.vbrMax}: vbrMin must not exceed vbrMax`);
  }
  if (vbr) {
    p.push(['PARAM_VBR', 1], ['PARAM_VBR_QUALITY', vbrQuality], ...bounds, ['PARAM_VBR_INFO_FRAME', infoFrame ? 1 : 0]);
  } else {
    p.push(['PARAM_INFO_FRAME', infoFrame ? 1 : 0]);
  }
  if (crc) p.push(['PARAM_CRC', 1]);
  return { list: p, channels: o.channels, sampleRate: o.sampleRate };
}
