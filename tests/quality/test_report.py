"""The ladder and the report of `make quality`, on a small generated corpus."""

import json
import os
import re
import stat
import subprocess
import sys

import numpy as np
import pytest

import audio
import quality


@pytest.mark.parametrize('target,expected,how', [
    (-3.0, 160.0, '='),  # on a legal rate
    (-4.0, 176.0, '='),  # between 160 and 192, interpolated
    (5.0, 32.0, '<'),  # even the lowest rate does better
    (-30.0, 320.0, '>'),  # even the highest does worse
])
def test_ladder_bisects_the_legal_rates_and_interpolates(target, expected, how):
    curve = dict(zip(quality.MPEG1_KBPS, [4, 3, 2, 1, 0, -0.5, -1, -1.5, -2, -3, -5,
                                          -6, -7, -9]))
    asked = []

    def nmr_at(kbps):
        asked.append(kbps)
        return curve[kbps]

    worth, found_how = quality.ladder(nmr_at, quality.MPEG1_KBPS, target)
    assert found_how == how
    assert worth == pytest.approx(expected)
    assert len(set(asked)) <= 2 + int(np.ceil(np.log2(len(quality.MPEG1_KBPS))))


def test_legal_and_nominal_rates_follow_the_sample_rate():
    assert quality.nominal_kbps(44100) == 128 and quality.nominal_kbps(32000) == 64
    assert quality.nominal_kbps(16000) == 64
    assert 320 in quality.legal_kbps(32000) and max(quality.legal_kbps(24000)) == 160


def krelenc():
    path = os.path.join(os.environ.get('KREL_BINARY_DIR', ''), 'krelenc')
    if not os.path.exists(path):
        pytest.skip('krelenc is not built')
    return path


def small_corpus(tmp_path):
    rng = np.random.default_rng(1)
    corpus = tmp_path / 'corpus'
    corpus.mkdir()
    listing = []
    for name, rate in (('mix', 44100), ('low', 22050)):
        t = np.arange(int(1.5 * rate)) / rate
        x = np.stack([0.2 * np.sin(2 * np.pi * 330 * t), 0.2 * np.sin(2 * np.pi * 495 * t)], 1)
        x += 0.02 * rng.standard_normal(x.shape)
        audio.write_wav(str(corpus / (name + '.wav')), x, rate)
        listing.append({'name': name, 'why': 'test', 'rate': rate, 'source': 'generated',
                        'offset_s': 0.0, 'file': name + '.wav'})
    (corpus / 'corpus.json').write_text(json.dumps(listing))
    return corpus


def run_report(encoder, corpus, out, *extra):
    subprocess.run([sys.executable, quality.__file__, encoder, str(corpus), str(out)]
                   + list(extra), check=True, timeout=300, capture_output=True)
    return (out / 'quality.md').read_text()


def test_report_holds_the_meters_figures_and_the_plots(tmp_path):
    corpus = small_corpus(tmp_path)
    out = tmp_path / 'out'
    text = run_report(krelenc(), corpus, out)
    for name, rate, kbps in (('mix', 44100, 128), ('low', 22050, 64)):
        assert (out / (name + '-time.png')).stat().st_size > 1000
        assert (out / (name + '-bands.png')).stat().st_size > 1000
        clip = quality.Clip(krelenc(), str(corpus / (name + '.wav')), str(tmp_path))
        m = clip.measure('classic', kbps)
        assert m['delay_found'] == m['delay_stated']
        row = '| %s | %d | classic | %d | %.2f |' % (name, rate, kbps, m['mean_nmr_db'])
        assert row in text
    assert 'Ladder' not in text  # one model, no target asked: nothing to compare


def test_a_second_model_gets_its_rows_and_its_place_on_the_ladder(tmp_path):
    # A stand-in whose "refined" model is the classic one at 160 kbit/s: the
    # ladder must put it at 160 kbit/s of the classic model.
    real = krelenc()
    fake = tmp_path / 'krelenc'
    fake.write_text('#!/bin/sh\n'
                    'if [ "$1" = --help ]; then "%s" --help; echo "  --model NAME"; exit 0; fi\n'
                    'args=""; refined=0\n'
                    'for a in "$@"; do\n'
                    '  if [ "$a" = --model ]; then refined=1; continue; fi\n'
                    '  if [ "$a" = refined ]; then continue; fi\n'
                    '  args="$args $a"\n'
                    'done\n'
                    'if [ $refined = 1 ]; then args=$(echo "$args" | sed "s/-b 128/-b 160/"); fi\n'
                    'exec "%s" $args\n' % (real, real))
    fake.chmod(fake.stat().st_mode | stat.S_IXUSR)
    corpus = small_corpus(tmp_path)
    (corpus / 'corpus.json').write_text(json.dumps(
        [e for e in json.loads((corpus / 'corpus.json').read_text()) if e['name'] == 'mix']))
    text = run_report(str(fake), corpus, tmp_path / 'out')
    assert '| mix | 44100 | classic | 128 |' in text
    assert '| mix | 44100 | refined | 128 |' in text
    worth = re.search(r'\| mix \| refined \| [-\d.]+ \| 128 \| (\d+) \|', text)
    assert worth and int(worth.group(1)) == 160
