#!/usr/bin/python3
"""Builds the listening corpus of `make quality` from Debian packages of real
music that no one here wrote: Ogg Vorbis game music (decoded with
libvorbisfile) and MIDI files rendered with timidity through the FluidR3 GM
soundfont (lossless instruments). The packages are fetched with
`apt-get download` and unpacked with `dpkg-deb -x` into the cache folder;
the clips are 10 s cuts, chosen by measurable traits so that the choice is
the same on every machine, resampled here where a clip wants another rate.
Nothing of it is committed.

    corpus.py CACHE_DIR CORPUS_DIR
"""

import glob
import json
import os
import subprocess
import sys

import numpy as np

import audio
import meter

PACKAGES = ['hyperrogue-music', 'drascula-music', 'planetblupi-music-midi']
SOUNDFONT_CONFIG = '/etc/timidity/fluidr3_gm.cfg'
CLIP_SECONDS = 10.0
STEP_SECONDS = 5.0


def fetch(cache):
    debs = os.path.join(cache, 'debs')
    root = os.path.join(cache, 'root')
    os.makedirs(debs, exist_ok=True)
    for p in PACKAGES:
        if not glob.glob(os.path.join(debs, p + '_*.deb')):
            subprocess.run(['apt-get', '-qq', 'download', p], cwd=debs, check=True)
    stamp = os.path.join(root, '.unpacked')
    if not os.path.exists(stamp):
        os.makedirs(root, exist_ok=True)
        for deb in sorted(glob.glob(os.path.join(debs, '*.deb'))):
            subprocess.run(['dpkg-deb', '-x', deb, root], check=True)
        open(stamp, 'w').close()
    return root


def render_midi(path, rate, seconds, piano=False):
    """The first `seconds` of a MIDI file rendered by timidity, stereo."""
    cmd = ['timidity', '-c', SOUNDFONT_CONFIG, '-idq', '-Or1sl', '-s', str(rate),
           '--output-stereo', '-o', '-']
    if piano:  # every melodic channel on the grand piano, drums silent
        cmd += ['-EI0/%d' % ch for ch in range(1, 17) if ch != 10] + ['-Q', '10']
    want = int(rate * seconds) * 4
    proc = subprocess.Popen(cmd + [path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    data = b''
    while len(data) < want:
        chunk = proc.stdout.read(want - len(data))
        if not chunk:
            break
        data += chunk
    proc.kill()
    proc.wait()
    x = np.frombuffer(data[:len(data) // 4 * 4], '<i2').astype(np.float64) / 32768.0
    return x.reshape(-1, 2)


def resample(x, rate, new_rate):
    """Band-limited resampling of a whole clip through its spectrum."""
    if rate == new_rate:
        return x
    n = len(x)
    m = int(round(n * new_rate / rate))
    spectrum = np.fft.rfft(x, axis=0)
    keep = min(spectrum.shape[0], m // 2 + 1)
    out = np.zeros((m // 2 + 1, x.shape[1]), complex)
    out[:keep] = spectrum[:keep]
    return np.fft.irfft(out, m, axis=0) * (m / n)


def segments(x, rate):
    size, step = int(CLIP_SECONDS * rate), int(STEP_SECONDS * rate)
    for start in range(0, max(0, len(x) - size) + 1, step):
        yield start, x[start:start + size]


def traits(seg, rate):
    """Measurable traits of a stereo segment: loudness (dBFS), stereo width
    (side over mid energy, dB), attacks per second, spectral flatness (dB:
    low for tonal music) and the share of energy above 5 kHz."""
    mid = seg.mean(axis=1)
    side = (seg[:, 0] - seg[:, 1]) / 2
    p = meter.power_spectra(mid, 2048, 1024).mean(axis=0)[1:]
    freqs = np.arange(1, len(p) + 1) * rate / 2048
    return {
        'loudness': 10 * np.log10(np.mean(mid**2) + 1e-20),
        'width': 10 * np.log10((np.mean(side**2) + 1e-20) / (np.mean(mid**2) + 1e-20)),
        'attacks': len(meter.attacks(mid, rate)) / CLIP_SECONDS,
        'flatness': 10 * (np.mean(np.log10(p + 1e-30)) - np.log10(np.mean(p) + 1e-30)),
        'bright': float(p[freqs > 5000].sum() / (p.sum() + 1e-30)),
    }


# Each clip: its name, what it stands for, the rate it is coded at, and
# how it is chosen among the recorded segments (the best by the key).
ROLES = [
    ('wide-stereo', 'widest stereo image', 44100, lambda t: t['width']),
    ('percussive', 'most attacks per second', 44100, lambda t: t['attacks']),
    ('dense', 'loud and broadband (tutti)', 48000, lambda t: t['loudness'] + t['flatness']),
    ('tonal', 'most tonal (flattest spectrum lowest)', 44100, lambda t: -t['flatness']),
    ('bright-mpeg2', 'most energy above 5 kHz, at 22.05 kHz', 22050, lambda t: t['bright']),
    ('loud-32k', 'loudest, at 32 kHz', 32000, lambda t: t['loudness']),
]


def build(cache, out):
    root = fetch(cache)
    os.makedirs(out, exist_ok=True)
    candidates = []
    for path in sorted(glob.glob(os.path.join(root, 'usr/share/**/music/*.ogg'),
                                 recursive=True)
                       + glob.glob(os.path.join(root, 'usr/share/scummvm/**/*.ogg'),
                                   recursive=True)):
        x, rate = audio.decode_vorbis(path)
        if x.shape[1] != 2 or len(x) < CLIP_SECONDS * rate:
            continue
        for start, seg in segments(x, rate):
            t = traits(seg, rate)
            if t['loudness'] > -40:  # no near-silent stretches
                candidates.append((path, rate, start, t))
    clips, used = [], set()
    for name, why, rate, key in ROLES:
        best = max((c for c in candidates if (c[0], c[2]) not in used), key=lambda c: key(c[3]))
        used.add((best[0], best[2]))
        used.update((best[0], best[2] + d) for d in (-int(STEP_SECONDS * best[1]),
                                                     int(STEP_SECONDS * best[1])))
        x, src_rate = audio.decode_vorbis(best[0])
        seg = x[best[2]:best[2] + int(CLIP_SECONDS * src_rate)]
        clips.append((name, why, resample(seg, src_rate, rate), rate,
                      os.path.relpath(best[0], root), best[2] / src_rate))
    midis = sorted(glob.glob(os.path.join(root, 'usr/share/**/*.mid'), recursive=True))
    if midis:
        skip = 5.0  # past the opening bars
        x = render_midi(midis[0], 48000, skip + CLIP_SECONDS)[int(skip * 48000):]
        clips.append(('midi-ensemble', 'rendered MIDI, as written', x, 48000,
                      os.path.relpath(midis[0], root), skip))
        y = render_midi(midis[1 % len(midis)], 44100, skip + CLIP_SECONDS,
                        piano=True)[int(skip * 44100):]
        clips.append(('solo-piano', 'rendered MIDI, every voice on the piano', y, 44100,
                      os.path.relpath(midis[1 % len(midis)], root), skip))
    listing = []
    for name, why, x, rate, source, offset in clips:
        peak = np.max(np.abs(x))
        if peak > 0.999:  # resampling can overshoot: keep it clear of clipping
            x = x * (0.999 / peak)
        path = os.path.join(out, name + '.wav')
        audio.write_wav(path, x, rate)
        listing.append({'name': name, 'why': why, 'rate': rate, 'source': source,
                        'offset_s': round(offset, 2), 'file': name + '.wav'})
        print('corpus: %-14s %6d Hz  %s at %.1f s' % (name, rate, source, offset))
    with open(os.path.join(out, 'corpus.json'), 'w') as f:
        json.dump(listing, f, indent=1)


if __name__ == '__main__':
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    build(sys.argv[1], sys.argv[2])
