#!/usr/bin/python3
"""Encodes every clip of the corpus with krelenc, decodes it with libmpg123,
measures it with the meter and writes quality.md and PNG plots.

    quality.py KRELENC CORPUS_DIR OUT_DIR [--ladder DB]

Each model krelenc offers is measured at 128 kbit/s (64 at 32 kHz and
below). With a second model beside the classic one, the ladder gives for
each clip the classic model's bitrate whose mean NMR equals the other
model's at the nominal rate; --ladder DB asks it for a fixed NMR instead.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

import audio
import meter

MPEG1_KBPS = [32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320]
MPEG2_KBPS = [8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160]
SEARCH_SAMPLES = 4096  # how far the delay search looks either side


def legal_kbps(rate):
    return MPEG1_KBPS if rate >= 32000 else MPEG2_KBPS


def nominal_kbps(rate):
    return 128 if rate > 32000 else 64


def models(krelenc):
    """The models this krelenc offers, classic first."""
    text = subprocess.run([krelenc, '--help'], capture_output=True, text=True).stdout
    return ['classic', 'refined'] if '--model' in text else ['classic']


class Clip:
    def __init__(self, krelenc, path, work):
        self.krelenc, self.path, self.work = krelenc, path, work
        self.ref, self.rate = audio.read_wav(path)
        self.cache = {}

    def measure(self, model, kbps):
        """The meter's figures of the clip coded by `model` at `kbps`, and
        how the output was aligned."""
        key = (model, kbps)
        if key not in self.cache:
            out = os.path.join(self.work, '%s-%d.mp3' % (model, kbps))
            cmd = [self.krelenc, '--quiet', '-b', str(kbps), '--resample', str(self.rate)]
            if model != 'classic':
                cmd += ['--model', model]
            subprocess.run(cmd + [self.path, out], check=True, timeout=600)
            with open(out, 'rb') as f:
                data = f.read()
            decoded, rate = audio.decode_mp3(data)
            if rate != self.rate or decoded.shape[1] != self.ref.shape[1]:
                raise RuntimeError('%s: decoded as %d Hz, %d channels' %
                                   (out, rate, decoded.shape[1]))
            gapless = audio.info_frame_gapless(data)
            stated = audio.DECODER_DELAY + gapless[0] if gapless else None
            # The stated delay is checked against the signal itself.
            base = stated if stated is not None else 0
            found = base + meter.delay_search(self.ref, decoded[base:], SEARCH_SAMPLES)
            start = stated if stated is not None else found
            aligned = decoded[max(start, 0):max(start, 0) + len(self.ref)]
            figures = meter.measure(self.ref[:len(aligned)], aligned, self.rate)
            figures['delay_stated'] = stated
            figures['delay_found'] = found
            self.cache[key] = figures
        return self.cache[key]


def ladder(nmr_at, rates, target):
    """The bitrate (kbit/s, interpolated) at which nmr_at(kbps) equals
    target, by bisection over the legal rates, assuming the NMR falls as the
    bitrate rises. Returns (kbps, how): how is '=' when bracketed, '<' when
    even the lowest rate does better, '>' when even the highest does worse."""
    lo, hi = 0, len(rates) - 1
    if nmr_at(rates[lo]) <= target:
        return float(rates[lo]), '<'
    if nmr_at(rates[hi]) > target:
        return float(rates[hi]), '>'
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if nmr_at(rates[mid]) > target:
            lo = mid
        else:
            hi = mid
    a, b = nmr_at(rates[lo]), nmr_at(rates[hi])
    share = 0.0 if a == b else (a - target) / (a - b)
    return rates[lo] + share * (rates[hi] - rates[lo]), '='


def fmt(v, form='%.1f'):
    return '–' if v is None else form % v


def write_plots(name, results, out):
    import matplotlib
    matplotlib.use('Agg')
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(9, 3.5))
    for model, m in results:
        ax.plot(m['frame_seconds'], m['frame_nmr_db'], lw=0.8, label=model)
    ax.axhline(0.0, color='grey', lw=0.6, ls='--')
    ax.set(xlabel='time (s)', ylabel='NMR (dB)', title='%s: NMR over time' % name)
    ax.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(out, name + '-time.png'), dpi=90)
    plt.close(fig)
    fig, ax = plt.subplots(figsize=(7, 3.5))
    for model, m in results:
        ax.semilogx(m['band_hz'], m['band_nmr_db'], marker='o', ms=3, label=model)
    ax.axhline(0.0, color='grey', lw=0.6, ls='--')
    ax.set(xlabel='band centre (Hz)', ylabel='mean NMR (dB)',
           title='%s: NMR per critical band' % name)
    ax.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(out, name + '-bands.png'), dpi=90)
    plt.close(fig)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument('krelenc')
    p.add_argument('corpus')
    p.add_argument('out')
    p.add_argument('--ladder', type=float, metavar='DB',
                   help="the classic model's bitrate for this mean NMR, per clip")
    p.add_argument('--no-plots', action='store_true')
    args = p.parse_args(argv)
    with open(os.path.join(args.corpus, 'corpus.json')) as f:
        listing = json.load(f)
    os.makedirs(args.out, exist_ok=True)
    names = models(args.krelenc)
    rows, ladders, notes = [], [], []
    with tempfile.TemporaryDirectory() as work:
        for entry in listing:
            clip = Clip(args.krelenc, os.path.join(args.corpus, entry['file']),
                        os.path.join(work, entry['name']))
            os.makedirs(clip.work)
            kbps = nominal_kbps(clip.rate)
            results = [(model, clip.measure(model, kbps)) for model in names]
            for model, m in results:
                rows.append((entry, model, kbps, m))
                if m['delay_stated'] is not None and m['delay_found'] != m['delay_stated']:
                    notes.append('%s, %s: the stated delay is %d samples, the signal says %d' %
                                 (entry['name'], model, m['delay_stated'], m['delay_found']))
            targets = [(model, m['mean_nmr_db']) for model, m in results[1:]]
            if args.ladder is not None:
                targets.append(('%.1f dB' % args.ladder, args.ladder))
            for what, target in targets:
                worth, how = ladder(lambda b: clip.measure('classic', b)['mean_nmr_db'],
                                    legal_kbps(clip.rate), target)
                ladders.append((entry['name'], what, target, kbps, worth, how))
            if not args.no_plots:
                write_plots(entry['name'], results, args.out)
            print('quality: %s done' % entry['name'], file=sys.stderr)
    lines = ['# Quality of krelenc on the corpus', '',
             'Meter: NMR over one-Bark bands, ~20 ms frames, masking from the input '
             '(full-scale sine at %.0f dB SPL). Mean NMR: dB of the mean linear ratio; '
             'audible: share of frames with NMR > 0 dB in some band; worst 1 %%: the frame NMR '
             'that 1 %% of frames exceed; pre-echo: NMR of the noise 5–20 ms before each '
             'attack (attacks counted over the channels).' % meter.FULL_SCALE_SPL, '',
             '| clip | rate | model | kbit/s | mean NMR dB | audible % | worst 1 % dB '
             '| pre-echo dB (attacks) | bandwidth kHz |',
             '| --- | ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: |']
    for entry, model, kbps, m in rows:
        lines.append('| %s | %d | %s | %d | %.2f | %.1f | %.2f | %s (%d) | %.1f |' % (
            entry['name'], entry['rate'], model, kbps, m['mean_nmr_db'],
            100 * m['audible_share'], m['worst1_db'], fmt(m['pre_echo_db']), m['attacks'],
            m['bandwidth_hz'] / 1000))
    if ladders:
        lines += ['', '## Ladder: the classic model\'s bitrate for the same mean NMR', '',
                  '| clip | target | mean NMR dB | at kbit/s | worth classic kbit/s |',
                  '| --- | --- | ---: | ---: | ---: |']
        for name, what, target, kbps, worth, how in ladders:
            shown = {'=': '%.0f', '<': '≤ %.0f', '>': '> %.0f'}[how] % worth
            lines.append('| %s | %s | %.2f | %d | %s |' % (name, what, target, kbps, shown))
    lines += ['', '## Clips', '']
    for entry in listing:
        lines.append('- %s (%d Hz): %s; %s from %.1f s' % (
            entry['name'], entry['rate'], entry['why'], entry['source'], entry['offset_s']))
    if notes:
        lines += ['', '## Alignment', ''] + ['- ' + n for n in notes]
    with open(os.path.join(args.out, 'quality.md'), 'w') as f:
        f.write('\n'.join(lines) + '\n')
    print('quality: wrote %s' % os.path.join(args.out, 'quality.md'), file=sys.stderr)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
