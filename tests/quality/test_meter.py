"""The quality meter against signals whose figures are known by hand."""

import os
import subprocess

import numpy as np
import pytest

import audio
import meter


def tone(freq, amp, seconds, rate):
    t = np.arange(int(seconds * rate)) / rate
    return amp * np.sin(2 * np.pi * freq * t)


def music_like(rate, seconds=1.5, channels=2, seed=3):
    """Two tones, soft noise and a sharp burst half-way: something of everything."""
    rng = np.random.default_rng(seed)
    n = int(seconds * rate)
    x = np.zeros((n, channels))
    for c in range(channels):
        x[:, c] = tone(440 * (c + 1), 0.05, seconds, rate) + 0.01 * rng.standard_normal(n)
        start = n // 2
        env = np.exp(-np.arange(n - start) / (0.05 * rate))
        x[start:, c] += 0.25 * env * rng.standard_normal(n - start)
    return x


@pytest.mark.parametrize('rate,channels', [(16000, 1), (44100, 2), (48000, 2), (32000, 1)])
def test_identical_files_give_the_floor(rate, channels):
    x = music_like(rate, channels=channels)
    m = meter.measure(x, x.copy(), rate)
    floor = 10 * np.log10(meter.NMR_FLOOR)
    assert m['mean_nmr_db'] == pytest.approx(floor)
    assert m['worst1_db'] == pytest.approx(floor)
    assert m['audible_share'] == 0.0
    assert m['attacks'] >= channels  # the burst is an attack in every channel
    assert m['pre_echo_db'] == pytest.approx(floor)
    assert np.allclose(m['band_nmr_db'], floor)
    assert m['bandwidth_hz'] >= 0.95 * rate / 2


def band_of(freq, rate, n):
    """Index among the used bands and the bins of the band holding freq, from
    the Bark formula alone."""
    freqs = np.arange(n // 2 + 1) * rate / n
    z = np.floor(13 * np.arctan(0.00076 * freqs) + 3.5 * np.arctan((freqs / 7500) ** 2))
    z[0] = -1
    used = sorted(set(z[1:].astype(int)))
    b = int(np.floor(13 * np.arctan(0.00076 * freq) + 3.5 * np.arctan((freq / 7500) ** 2)))
    return used.index(b), np.nonzero(z == b)[0]


@pytest.mark.parametrize('noise_db', [-10.0, 0.0])
def test_white_noise_below_a_tone_measures_as_calculated(noise_db):
    rate, n = 48000, 2048
    assert meter.frame_size(rate) == n
    k = 43  # the tone sits on a bin: its spectrum leaves no other bins
    f0, amp = k * rate / n, 0.1
    tone_power = amp**2 / 2  # -20 dBFS: 72 dB SPL
    noise_power = tone_power * 10 ** (noise_db / 10)
    x = tone(f0, amp, 3.0, rate)
    rng = np.random.default_rng(7)
    y = x + np.sqrt(noise_power) * rng.standard_normal(len(x))
    m = meter.measure(x, y, rate)

    # The tone's own band: a tonal masker leaves (14.5 + z) dB below it, and
    # white noise of power s2 puts 2 s2 / n into each bin.
    b, bins = band_of(f0, rate, n)
    assert k - 1 in bins and k + 1 in bins
    zc = 13 * np.arctan(0.00076 * bins.mean() * rate / n) + 3.5 * np.arctan(
        (bins.mean() * rate / n / 7500) ** 2)
    mask = tone_power * 10 ** (-(14.5 + zc) / 10)
    noise = noise_power * 2 * len(bins) / n
    assert m['band_nmr_db'][b] == pytest.approx(10 * np.log10(noise / mask), abs=0.5)

    # Three bands up the mask falls by (24 + 230 / f - 0.2 L) dB per Bark,
    # L = 72 dB SPL the tone's level.
    fu = 2.2 * f0
    bu, bins_u = band_of(fu, rate, n)
    zu = 13 * np.arctan(0.00076 * bins_u.mean() * rate / n) + 3.5 * np.arctan(
        (bins_u.mean() * rate / n / 7500) ** 2)
    slope = 24 + 230 / (bins.mean() * rate / n) - 0.2 * 72.0
    mask_u = mask * 10 ** (-slope * (zu - zc) / 10)
    noise_u = noise_power * 2 * len(bins_u) / n
    assert m['band_nmr_db'][bu] == pytest.approx(10 * np.log10(noise_u / mask_u), abs=0.5)

    # White noise this loud is audible somewhere in every frame.
    assert m['audible_share'] == 1.0


def test_noise_masks_noise_better_than_a_tone_of_the_same_power():
    rate, n = 48000, 2048
    k = 43
    b, bins = band_of(k * rate / n, rate, n)
    rng = np.random.default_rng(8)
    length = 3 * rate
    # A masker of the band's width: white noise kept to the band's bins.
    spectrum = np.fft.rfft(rng.standard_normal(length))
    f = np.fft.rfftfreq(length, 1 / rate)
    lo, hi = bins[0] * rate / n, (bins[-1] + 1) * rate / n
    band_noise = np.fft.irfft(np.where((f >= lo) & (f < hi), spectrum, 0), length)
    band_noise *= np.sqrt(0.005 / np.mean(band_noise**2))  # the tone's power
    error = 0.005 * rng.standard_normal(length)
    under_tone = meter.measure(tone(k * rate / n, 0.1, 3.0, rate),
                               tone(k * rate / n, 0.1, 3.0, rate) + error, rate)
    under_noise = meter.measure(band_noise, band_noise + error, rate)
    # A tone leaves (14.5 + z) dB below it, noise 5.5 dB: about 17 dB apart at 1 kHz.
    gap = under_tone['band_nmr_db'][b] - under_noise['band_nmr_db'][b]
    assert 14.0 < gap < 20.0


def test_masking_lingers_after_a_loud_sound_and_fades():
    rate = 44100
    rng = np.random.default_rng(6)
    x = np.zeros(2 * rate)
    end = rate // 2
    x[:end] = 0.3 * rng.standard_normal(end)  # loud noise, then silence
    burst = 0.003 * rng.standard_normal(int(0.02 * rate))

    def nmr_of_noise_at(start):
        y = x.copy()
        y[start:start + len(burst)] += burst
        return meter.measure(x, y, rate)['mean_nmr_db']

    soon = nmr_of_noise_at(end + int(0.025 * rate))
    later = nmr_of_noise_at(end + int(0.5 * rate))
    # Forward masking hides the noise soon after the sound stops, not later.
    assert later - soon > 10.0


def test_nmr_follows_the_noise_level_decibel_for_decibel():
    rate = 44100
    x = music_like(rate, channels=1)[:, 0]
    rng = np.random.default_rng(11)
    e = rng.standard_normal(len(x))
    quiet = meter.measure(x, x + 1e-3 * e, rate)
    loud = meter.measure(x, x + 1e-2 * e, rate)
    assert loud['mean_nmr_db'] - quiet['mean_nmr_db'] == pytest.approx(20.0, abs=0.01)
    assert loud['audible_share'] > quiet['audible_share']


@pytest.mark.parametrize('shift', [1105, -317, 0, 1])
@pytest.mark.parametrize('channels', [1, 2])
def test_delay_search_finds_a_known_shift(shift, channels):
    rate = 44100
    x = music_like(rate, channels=channels)
    pad = 2000
    test = np.zeros((len(x) + 2 * pad, channels))
    test[pad + shift:pad + shift + len(x)] = x
    test += 0.01 * np.random.default_rng(5).standard_normal(test.shape)
    assert meter.delay_search(x, test[pad:], 1500) == shift


def attack_signal(rate, seconds=1.0):
    """Quiet noise, then a loud burst at half a second."""
    rng = np.random.default_rng(2)
    n = int(seconds * rate)
    x = 0.001 * rng.standard_normal(n)
    at = n // 2
    x[at:] += 0.5 * np.exp(-np.arange(n - at) / (0.1 * rate)) * rng.standard_normal(n - at)
    return x, at


def test_a_planted_pre_echo_is_found():
    rate = 44100
    x, at = attack_signal(rate)
    found = meter.attacks(x, rate)
    assert len(found) == 1 and abs(found[0] - at) <= 0.0025 * rate
    rng = np.random.default_rng(9)
    smear = 0.02 * rng.standard_normal(int(0.025 * rate))
    before = x.copy()
    before[at - len(smear):at] += smear  # the pre-echo: noise ahead of the attack
    after = x.copy()
    after[at + 1000:at + 1000 + len(smear)] += smear  # the same noise under the burst
    echo, count = meter.pre_echo(x, before, rate)
    hidden, _ = meter.pre_echo(x, after, rate)
    assert count == 1
    # Noise 26 dB above the quiet noise that masks it, which leaves 5.5 dB.
    assert echo > 20.0
    assert hidden < -50.0
    assert meter.measure(x, before, rate)['pre_echo_db'] == pytest.approx(echo)


def test_coded_bandwidth_is_the_lowpass_edge():
    rate = 44100
    x = np.random.default_rng(4).standard_normal(2 * rate) * 0.1
    spectrum = np.fft.rfft(x)
    freqs = np.fft.rfftfreq(len(x), 1 / rate)
    for cutoff in (10000.0, 16000.0):
        y = np.fft.irfft(np.where(freqs < cutoff, spectrum, 0), len(x))
        assert meter.coded_bandwidth(x, y, rate) == pytest.approx(cutoff, abs=150)
    # A stray tone above the edge (noise meeting weak input) moves nothing.
    stray = y + 0.01 * np.sin(2 * np.pi * 18000 * np.arange(len(y)) / rate)
    assert meter.coded_bandwidth(x, stray, rate) == pytest.approx(16000.0, abs=150)
    # Out-of-phase channels: their mix is silent, their content is not.
    wide = np.stack([x, -x], 1)
    narrowed = np.stack([y, -y], 1)
    assert meter.coded_bandwidth(wide, narrowed, rate) == pytest.approx(16000.0, abs=150)


def test_unequal_channel_counts_are_refused():
    x = np.zeros((1000, 2))
    with pytest.raises(ValueError, match='channel counts differ'):
        meter.measure(x, x[:, :1], 44100)


def test_wav_round_trip(tmp_path):
    x = music_like(22050, seconds=0.3)
    path = str(tmp_path / 'a.wav')
    audio.write_wav(path, x, 22050)
    y, rate = audio.read_wav(path)
    assert rate == 22050 and y.shape == x.shape
    assert np.max(np.abs(y - x)) <= 0.5 / 32768 + 1e-12


def krelenc():
    path = os.path.join(os.environ.get('KREL_BINARY_DIR', ''), 'krelenc')
    if not os.path.exists(path):
        pytest.skip('krelenc is not built')
    return path


def test_encoded_streams_align_by_their_stated_delay_and_rank_by_bitrate(tmp_path):
    rate = 44100
    x = music_like(rate, seconds=2.0)
    src = str(tmp_path / 'in.wav')
    audio.write_wav(src, x, rate)
    ref, _ = audio.read_wav(src)
    figures = {}
    for kbps in (96, 320):
        out = str(tmp_path / ('%d.mp3' % kbps))
        subprocess.run([krelenc(), '--quiet', '--resample', str(rate), '-b', str(kbps), src, out],
                       check=True,
                       timeout=60, stdout=subprocess.DEVNULL)
        with open(out, 'rb') as f:
            data = f.read()
        delay, _ = audio.info_frame_gapless(data)
        decoded, drate = audio.decode_mp3(data)
        assert drate == rate and decoded.shape[1] == 2
        start = audio.DECODER_DELAY + delay
        assert meter.delay_search(ref, decoded[start:], 1000) == 0
        figures[kbps] = meter.measure(ref, decoded[start:start + len(ref)], rate)
    assert figures[320]['mean_nmr_db'] < figures[96]['mean_nmr_db'] - 6.0
    assert figures[320]['bandwidth_hz'] > figures[96]['bandwidth_hz']


def test_a_stream_without_its_information_frame_is_aligned_by_the_search(tmp_path):
    rate = 48000
    x = music_like(rate, seconds=1.0)
    src = str(tmp_path / 'in.wav')
    audio.write_wav(src, x, rate)
    ref, _ = audio.read_wav(src)
    starts = []
    for extra in ([], ['--no-info-frame']):
        out = str(tmp_path / ('%d.mp3' % len(extra)))
        subprocess.run([krelenc(), '--quiet', '-b', '192'] + extra + [src, out], check=True,
                       timeout=60, stdout=subprocess.DEVNULL)
        with open(out, 'rb') as f:
            data = f.read()
        decoded, _ = audio.decode_mp3(data)
        gapless = audio.info_frame_gapless(data)
        if extra:
            assert gapless is None
            starts.append(meter.delay_search(ref, decoded, 4096))
        else:
            starts.append(audio.DECODER_DELAY + gapless[0])
    assert starts[0] == starts[1]


def test_what_is_no_mp3_stream_is_refused():
    with pytest.raises(RuntimeError, match='no audio'):
        audio.decode_mp3(b'RIFF' + bytes(4000))
    assert audio.info_frame_gapless(b'RIFF' + bytes(100)) is None
