"""Sound in and out for the meter: WAV files, MP3 streams decoded by
libmpg123 (through ctypes, with the decoder's own gap removal off so that
the encoder's stated delay can be checked), the information frame's delay,
and Ogg Vorbis through libvorbisfile for the corpus."""

import ctypes
import ctypes.util
import struct

import numpy as np

DECODER_DELAY = 529  # samples a decoder adds ahead of the encoder's delay


def read_wav(path):
    """Samples (frames, channels) as float64, full scale 1.0, and the rate."""
    with open(path, 'rb') as f:
        data = f.read()
    if data[:4] != b'RIFF' or data[8:12] != b'WAVE':
        raise ValueError('%s: not a WAV file' % path)
    pos, fmt, pcm = 12, None, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack('<I', data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if cid == b'fmt ':
            fmt = struct.unpack('<HHIIHH', body[:16])
            if fmt[0] == 0xFFFE and len(body) >= 26:
                fmt = (struct.unpack('<H', body[24:26])[0],) + fmt[1:]
        elif cid == b'data':
            pcm = body
        pos += 8 + size + (size & 1)
    if fmt is None or pcm is None:
        raise ValueError('%s: no fmt or data chunk' % path)
    tag, channels, rate, _, _, bits = fmt
    width = bits // 8
    pcm = pcm[:len(pcm) // (width * channels) * width * channels]
    if tag == 3 and bits in (32, 64):
        x = np.frombuffer(pcm, '<f%d' % width).astype(np.float64)
    elif tag == 1 and bits == 8:
        x = (np.frombuffer(pcm, np.uint8).astype(np.float64) - 128.0) / 128.0
    elif tag == 1 and bits in (16, 32):
        x = np.frombuffer(pcm, '<i%d' % width).astype(np.float64) / 2.0 ** (bits - 1)
    elif tag == 1 and bits == 24:
        b = np.frombuffer(pcm, np.uint8).reshape(-1, 3).astype(np.int32)
        v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
        x = np.where(v >= 1 << 23, v - (1 << 24), v).astype(np.float64) / 2.0**23
    else:
        raise ValueError('%s: unsupported WAV format %d/%d bits' % (path, tag, bits))
    return x.reshape(-1, channels), rate


def write_wav(path, samples, rate):
    """Writes 16-bit PCM, rounded and clipped."""
    x = np.atleast_2d(np.asarray(samples, np.float64).T).T
    pcm = np.clip(np.round(x * 32768.0), -32768, 32767).astype('<i2').tobytes()
    channels = x.shape[1]
    with open(path, 'wb') as f:
        f.write(b'RIFF' + struct.pack('<I', 36 + len(pcm)) + b'WAVE')
        f.write(b'fmt ' + struct.pack('<IHHIIHH', 16, 1, channels, rate,
                                      rate * 2 * channels, 2 * channels, 16))
        f.write(b'data' + struct.pack('<I', len(pcm)) + pcm)


def _skip_id3v2(data):
    if data[:3] == b'ID3' and len(data) >= 10:
        size = 0
        for b in data[6:10]:
            size = (size << 7) | (b & 0x7F)
        return 10 + size + (10 if data[5] & 0x10 else 0)
    return 0


def info_frame_gapless(data):
    """(delay, padding) from the information frame at the head of an MP3
    stream, or None when it has none."""
    pos = _skip_id3v2(data)
    if len(data) < pos + 4 or data[pos] != 0xFF or (data[pos + 1] & 0xE0) != 0xE0:
        return None
    mpeg1 = (data[pos + 1] >> 3) & 3 == 3
    crc = not (data[pos + 1] & 1)
    mono = (data[pos + 3] >> 6) == 3
    side = (17 if mono else 32) if mpeg1 else (9 if mono else 17)
    tag = pos + 4 + (2 if crc else 0) + side
    if data[tag:tag + 4] not in (b'Xing', b'Info'):
        return None
    flags = struct.unpack('>I', data[tag + 4:tag + 8])[0]
    ext = tag + 8 + 4 * bool(flags & 1) + 4 * bool(flags & 2) + 100 * bool(flags & 4) \
        + 4 * bool(flags & 8)
    field = data[ext + 21:ext + 24]
    if len(field) < 3:
        return None
    return (field[0] << 4) | (field[1] >> 4), ((field[1] & 0xF) << 8) | field[2]


_mpg123 = None


def _lib():
    global _mpg123
    if _mpg123 is None:
        name = ctypes.util.find_library('mpg123') or 'libmpg123.so.0'
        lib = ctypes.CDLL(name)
        lib.mpg123_new.restype = ctypes.c_void_p
        lib.mpg123_new.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]
        lib.mpg123_param.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_long,
                                     ctypes.c_double]
        lib.mpg123_format_none.argtypes = [ctypes.c_void_p]
        lib.mpg123_format.argtypes = [ctypes.c_void_p, ctypes.c_long, ctypes.c_int,
                                      ctypes.c_int]
        lib.mpg123_open_feed.argtypes = [ctypes.c_void_p]
        lib.mpg123_decode.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                      ctypes.c_void_p, ctypes.c_size_t,
                                      ctypes.POINTER(ctypes.c_size_t)]
        lib.mpg123_getformat.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_long),
                                         ctypes.POINTER(ctypes.c_int),
                                         ctypes.POINTER(ctypes.c_int)]
        lib.mpg123_delete.argtypes = [ctypes.c_void_p]
        lib.mpg123_rates.argtypes = [ctypes.POINTER(ctypes.POINTER(ctypes.c_long)),
                                     ctypes.POINTER(ctypes.c_size_t)]
        if hasattr(lib, 'mpg123_init'):
            lib.mpg123_init()
        _mpg123 = lib
    return _mpg123


MPG123_FLAGS, MPG123_QUIET, MPG123_ENC_FLOAT_32 = 1, 0x20, 0x200
MPG123_OK, MPG123_DONE, MPG123_NEW_FORMAT, MPG123_NEED_MORE = 0, -12, -11, -10


def decode_mp3(data):
    """Decodes a whole MP3 stream with libmpg123, keeping every sample the
    decoder gives (no gap removal). Returns (samples (frames, channels)
    float64, rate)."""
    lib = _lib()
    err = ctypes.c_int(0)
    h = lib.mpg123_new(None, ctypes.byref(err))
    if not h:
        raise RuntimeError('mpg123_new failed (%d)' % err.value)
    try:
        lib.mpg123_param(h, MPG123_FLAGS, MPG123_QUIET, 0.0)
        lib.mpg123_format_none(h)
        rates, count = ctypes.POINTER(ctypes.c_long)(), ctypes.c_size_t()
        lib.mpg123_rates(ctypes.byref(rates), ctypes.byref(count))
        for i in range(count.value):
            lib.mpg123_format(h, rates[i], 3, MPG123_ENC_FLOAT_32)
        if lib.mpg123_open_feed(h) != MPG123_OK:
            raise RuntimeError('mpg123_open_feed failed')
        out = ctypes.create_string_buffer(1 << 16)
        done = ctypes.c_size_t()
        chunks, rate, channels = [], 0, 0
        feed, first = bytes(data), True
        while True:
            ret = lib.mpg123_decode(h, feed if first else None, len(feed) if first else 0,
                                    out, len(out), ctypes.byref(done))
            first = False
            if ret == MPG123_NEW_FORMAT:
                r, c, e = ctypes.c_long(), ctypes.c_int(), ctypes.c_int()
                lib.mpg123_getformat(h, ctypes.byref(r), ctypes.byref(c), ctypes.byref(e))
                if e.value != MPG123_ENC_FLOAT_32:
                    raise RuntimeError('libmpg123 gave encoding %#x' % e.value)
                rate, channels = r.value, c.value
            if done.value:
                chunks.append(out.raw[:done.value])
            if ret in (MPG123_NEED_MORE, MPG123_DONE):
                break
            if ret not in (MPG123_OK, MPG123_NEW_FORMAT):
                raise RuntimeError('libmpg123 failed (%d)' % ret)
    finally:
        lib.mpg123_delete(h)
    if not channels:
        raise RuntimeError('libmpg123 found no audio')
    x = np.frombuffer(b''.join(chunks), np.float32).astype(np.float64)
    return x.reshape(-1, channels), rate


def decode_vorbis(path):
    """An Ogg Vorbis file through libvorbisfile: (samples, rate)."""
    name = ctypes.util.find_library('vorbisfile') or 'libvorbisfile.so.3'
    lib = ctypes.CDLL(name)
    vf = ctypes.create_string_buffer(8192)  # room for an OggVorbis_File
    lib.ov_fopen.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
    lib.ov_info.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.ov_info.restype = ctypes.POINTER(ctypes.c_int * 4)  # version, channels, rate (long)
    lib.ov_read.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int,
                            ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
    lib.ov_read.restype = ctypes.c_long
    lib.ov_clear.argtypes = [ctypes.c_void_p]
    if lib.ov_fopen(path.encode(), vf) != 0:
        raise RuntimeError('%s: not an Ogg Vorbis file' % path)
    try:
        info = lib.ov_info(vf, -1).contents
        channels = info[1]
        rate = ctypes.cast(ctypes.addressof(info) + 8, ctypes.POINTER(ctypes.c_long))[0]
        buf = ctypes.create_string_buffer(1 << 16)
        section = ctypes.c_int()
        chunks = []
        while True:
            n = lib.ov_read(vf, buf, len(buf), 0, 2, 1, ctypes.byref(section))
            if n <= 0:
                break
            chunks.append(buf.raw[:n])
    finally:
        lib.ov_clear(vf)
    x = np.frombuffer(b''.join(chunks), '<i2').astype(np.float64) / 32768.0
    return x.reshape(-1, channels), int(rate)
