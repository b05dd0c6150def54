"""A noise-to-mask meter that knows nothing of the encoder's own model.

The masking threshold is computed from the input alone, per channel and per
frame of about 20 ms, over critical bands one Bark wide: band energies are
spread across the Bark scale with slopes that depend on the masker's level
and frequency, lowered by an offset that depends on how tonal the masker is
(a tone masks noise less well than noise does), held no lower than the
threshold in quiet at the playback level below, and carried forward and
backward in time (post- and pre-masking). The noise is the decoded output
minus the input; its energy in each band against the threshold there is the
band's noise-to-mask ratio (NMR).

Playback level: a full-scale sine plays at 92 dB SPL.
"""

import numpy as np

FULL_SCALE_SPL = 92.0  # dB SPL of a full-scale sine
NMR_FLOOR = 1e-10  # a band's ratio never reads lower: identical files give -100 dB
LOWER_SLOPE = 27.0  # dB per Bark towards lower frequencies
POST_MASK_DB_PER_MS = 0.5  # forward masking fades this fast
PRE_MASK_DB_PER_MS = 1.25  # backward masking is short
ATTACK_RISE_DB = 12.0  # an attack: a 2.5 ms block this much above the 20 ms before
ATTACK_MIN_DBFS = -50.0  # and itself no quieter than this


def bark(f):
    """Critical-band rate (Bark) of frequency f in Hz."""
    f = np.asarray(f, dtype=np.float64)
    return 13.0 * np.arctan(0.00076 * f) + 3.5 * np.arctan((f / 7500.0) ** 2)


def quiet_threshold_spl(f):
    """Threshold in quiet, dB SPL, of a tone at f Hz."""
    k = np.maximum(np.asarray(f, dtype=np.float64), 20.0) / 1000.0
    return 3.64 * k**-0.8 - 6.5 * np.exp(-0.6 * (k - 3.3) ** 2) + 1e-3 * k**4


def spl_to_power(spl):
    """Mean power (full-scale sine = 0.5) of a level in dB SPL."""
    return 0.5 * 10.0 ** ((np.asarray(spl) - FULL_SCALE_SPL) / 10.0)


def power_to_spl(p):
    return FULL_SCALE_SPL + 10.0 * np.log10(np.maximum(p, 1e-30) / 0.5)


def frame_size(rate):
    """The analysis window: the power of two nearest 40 ms; frames step half of it."""
    return 1 << int(round(np.log2(0.04 * rate)))


class Bands:
    """Critical bands one Bark wide over the bins of an n-point transform."""

    def __init__(self, rate, n):
        self.rate, self.n = rate, n
        freqs = np.arange(n // 2 + 1) * rate / n
        z = bark(freqs)
        index = np.floor(z).astype(int)
        index[0] = -1  # the DC bin belongs to no band
        self.count = int(index.max()) + 1
        self.bin_band = index
        self.lo = np.zeros(self.count, dtype=int)
        self.hi = np.zeros(self.count, dtype=int)
        for b in range(self.count):
            bins = np.nonzero(index == b)[0]
            self.lo[b], self.hi[b] = (bins[0], bins[-1] + 1) if len(bins) else (0, 0)
        used = self.hi > self.lo
        self.lo, self.hi = self.lo[used], self.hi[used]
        self.count = len(self.lo)
        self.centre_hz = np.array(
            [freqs[lo:hi].mean() for lo, hi in zip(self.lo, self.hi)])
        self.z = bark(self.centre_hz)
        self.quiet = np.array(
            [spl_to_power(quiet_threshold_spl(freqs[lo:hi]).min())
             for lo, hi in zip(self.lo, self.hi)])
        # Sum of bins per band as one matrix product.
        self.sum = np.zeros((len(freqs), self.count))
        for b, (lo, hi) in enumerate(zip(self.lo, self.hi)):
            self.sum[lo:hi, b] = 1.0

    def energies(self, power):
        """Band energies of power spectra, shape (..., bins) -> (..., bands)."""
        return power @ self.sum


def power_spectra(x, n, hop):
    """Hann-windowed power spectra of frames of x, scaled so that the bins of a
    frame add up to its mean power (a full-scale sine: 0.5)."""
    x = np.asarray(x, dtype=np.float64)
    frames = max(1, 1 + (len(x) - n) // hop) if len(x) >= n else 1
    padded = np.zeros((frames - 1) * hop + n)
    padded[:min(len(x), len(padded))] = x[:len(padded)]
    idx = np.arange(n)[None, :] + hop * np.arange(frames)[:, None]
    w = np.hanning(n + 1)[:n]
    spectrum = np.fft.rfft(padded[idx] * w, axis=1)
    p = np.abs(spectrum) ** 2 / (n * np.sum(w**2))
    p[:, 1:-1] *= 2.0
    return p


def tonality(power, bands):
    """Per band, 0 for noise-like to 1 for tonal, from the spectral flatness."""
    logp = np.log10(np.maximum(power, 1e-30))
    counts = (bands.hi - bands.lo).astype(float)
    geo = (logp @ bands.sum) / counts
    arith = np.log10(np.maximum(bands.energies(power) / counts, 1e-30))
    sfm_db = 10.0 * (geo - arith)
    # Gaussian noise's periodogram is -2.5 dB flat (e^-0.577); 30 dB less is a tone.
    alpha = np.clip((sfm_db + 2.5) / -27.5, 0.0, 1.0)
    alpha[:, counts < 3] = 0.5  # too few bins to tell
    return alpha


def simultaneous_threshold(power, bands):
    """Masking threshold per band (energies) of power spectra (frames, bins)."""
    energy = bands.energies(power)
    alpha = tonality(power, bands)
    level = power_to_spl(energy)
    dz = bands.z[None, :] - bands.z[:, None]  # [masker, maskee]
    # Upper slope flattens with the masker's level and at high frequencies.
    upper = 24.0 + 230.0 / bands.centre_hz[None, :] - 0.2 * level  # (frames, maskers)
    upper = np.maximum(upper, 5.0)
    spread_db = np.where(dz[None, :, :] < 0, LOWER_SLOPE * dz[None, :, :],
                         -upper[:, :, None] * dz[None, :, :])
    # Tonal maskers leave (14.5 + z) dB below them, noise maskers 5.5 dB.
    offset = alpha * (14.5 + bands.z[None, :]) + (1.0 - alpha) * 5.5
    weight = energy * 10.0 ** (-offset / 10.0)
    thr = np.einsum('fm,fmk->fk', weight, 10.0 ** (spread_db / 10.0))
    return np.maximum(thr, bands.quiet[None, :])


def temporal_spread(thr, hop_ms):
    """Carries each frame's threshold forward (fading) and back (briefly)."""
    post = 10.0 ** (-POST_MASK_DB_PER_MS * hop_ms / 10.0)
    pre = 10.0 ** (-PRE_MASK_DB_PER_MS * hop_ms / 10.0)
    out = thr.copy()
    for t in range(1, len(out)):
        out[t] = np.maximum(out[t], out[t - 1] * post)
    back = thr.copy()
    back[:-1] = thr[1:] * pre
    return np.maximum(out, back)


def band_nmr(ref, test, rate):
    """NMR per frame and band (linear) of one channel, and the bands."""
    n = frame_size(rate)
    hop = n // 2
    bands = Bands(rate, n)
    pr = power_spectra(ref, n, hop)
    pe = power_spectra(np.asarray(test, np.float64) - ref, n, hop)
    thr = temporal_spread(simultaneous_threshold(pr, bands), 1000.0 * hop / rate)
    nmr = np.maximum(bands.energies(pe) / thr, NMR_FLOOR)
    return nmr, bands, hop


def attacks(x, rate):
    """Sample positions where the signal's energy jumps: a 2.5 ms block at
    least ATTACK_RISE_DB above the mean of the 20 ms before the block ahead
    of it (so that an attack that starts late in a block still counts)."""
    block = max(1, int(round(0.0025 * rate)))
    blocks = len(x) // block
    if blocks < 10:
        return []
    e = np.mean(np.reshape(np.asarray(x[:blocks * block], np.float64) ** 2,
                           (blocks, block)), axis=1) + 1e-20
    found, last = [], -10**9
    for b in range(9, blocks):
        before = e[b - 9:b - 1].mean()
        if (10 * np.log10(e[b] / before) >= ATTACK_RISE_DB
                and 10 * np.log10(e[b] / 0.5) >= ATTACK_MIN_DBFS and b - last >= 8):
            found.append(b * block)
            last = b
    return found


def pre_echo(ref, test, rate):
    """Mean NMR (dB of the mean of linear ratios) of the noise in the 5-20 ms
    before each attack against the masking the input gives there; None
    without attacks. Also the number of attacks."""
    n = frame_size(rate)
    a, b = int(round(0.020 * rate)), int(round(0.005 * rate))
    ratios = []
    bands = Bands(rate, n)
    for pos in attacks(ref, rate):
        if pos - a < 0:
            continue
        seg_r = np.asarray(ref[pos - a:pos - b], np.float64)
        seg_e = np.asarray(test[pos - a:pos - b], np.float64) - seg_r
        w = np.hanning(len(seg_r) + 2)[1:-1]
        scale = 1.0 / (n * np.sum(w**2))

        def spectrum(s):
            p = np.abs(np.fft.rfft(s * w, n)) ** 2 * scale * n / len(s)
            p[1:-1] *= 2.0
            return p[None, :]

        thr = simultaneous_threshold(spectrum(seg_r), bands)
        r = np.maximum(bands.energies(spectrum(seg_e)) / thr, NMR_FLOOR)
        ratios.append(r.mean())
    if not ratios:
        return None, 0
    return 10 * np.log10(np.mean(ratios)), len(ratios)


def coded_bandwidth(ref, test, rate):
    """The highest frequency (Hz) up to which the output keeps the input's
    spectrum: where, over the 500 Hz below it, most bins in which the input
    holds anything keep at least a tenth of the input's long-term power.
    Stray bins above a lowpass (noise meeting weak input) do not count."""
    n = frame_size(rate)
    ref = np.atleast_2d(np.asarray(ref, np.float64).T).T
    test = np.atleast_2d(np.asarray(test, np.float64).T).T
    # The channels' power added, so that no channel's content cancels another's.
    pr = sum(power_spectra(ref[:, c], n, n // 2).mean(axis=0) for c in range(ref.shape[1]))
    pt = sum(power_spectra(test[:, c], n, n // 2).mean(axis=0) for c in range(test.shape[1]))
    freqs = np.arange(len(pr)) * rate / n
    present = pr > spl_to_power(0.0) * 1e-3
    kept = present & (pt >= pr * 0.1)
    span = max(2, int(round(500.0 * n / rate)))
    for top in range(len(pr) - 1, 0, -1):
        window = slice(max(1, top - span + 1), top + 1)
        have = np.count_nonzero(present[window])
        if kept[top] and have >= span // 4 and np.count_nonzero(kept[window]) * 2 > have:
            return float(freqs[top])
    return 0.0


def delay_search(ref, test, max_lag):
    """The shift d (|d| <= max_lag) for which test[i + d] best matches ref[i],
    by the peak of their cross-correlation."""
    ref = np.asarray(ref, np.float64)
    test = np.asarray(test, np.float64)
    if ref.ndim > 1:
        ref = ref.mean(axis=1)
    if test.ndim > 1:
        test = test.mean(axis=1)
    length = min(len(ref), len(test), 10 * 48000)
    size = 1 << int(np.ceil(np.log2(length + 2 * max_lag + 1)))
    r = np.fft.rfft(ref[:length], size)
    t = np.fft.rfft(test[:length + max_lag], size)
    xc = np.fft.irfft(np.conj(r) * t, size)
    lags = np.concatenate([np.arange(0, max_lag + 1), np.arange(-max_lag, 0)])
    values = np.concatenate([xc[:max_lag + 1], xc[size - max_lag:]])
    return int(lags[int(np.argmax(values))])


def measure(ref, test, rate):
    """Figures of a clip. ref and test: arrays (samples, channels), aligned,
    full scale 1.0. Returns a dict of the figures and the per-frame and
    per-band curves."""
    ref = np.atleast_2d(np.asarray(ref, np.float64).T).T
    test = np.atleast_2d(np.asarray(test, np.float64).T).T
    if ref.shape[1] != test.shape[1]:
        raise ValueError('channel counts differ: %d and %d' % (ref.shape[1], test.shape[1]))
    length = min(len(ref), len(test))
    ref, test = ref[:length], test[:length]
    per_frame, per_band, echoes, attacks_seen = [], [], [], 0
    hop = bands = None
    for c in range(ref.shape[1]):
        nmr, bands, hop = band_nmr(ref[:, c], test[:, c], rate)
        per_frame.append(nmr.mean(axis=1))
        per_band.append(nmr)
        figure, count = pre_echo(ref[:, c], test[:, c], rate)
        if figure is not None:
            echoes.append((10 ** (figure / 10), count))
            attacks_seen += count
    frames = np.stack(per_frame)  # (channels, frames), linear
    band = np.concatenate(per_band)  # (channels * frames, bands)
    audible = np.mean(band.max(axis=1) > 1.0)
    frame_db = 10 * np.log10(frames.ravel())
    pre = None
    if echoes:
        total = sum(c for _, c in echoes)
        pre = 10 * np.log10(sum(r * c for r, c in echoes) / total)
    return {
        'mean_nmr_db': float(10 * np.log10(frames.mean())),
        'audible_share': float(audible),
        'worst1_db': float(np.percentile(frame_db, 99)),
        'pre_echo_db': None if pre is None else float(pre),
        'attacks': attacks_seen,
        'bandwidth_hz': coded_bandwidth(ref, test, rate),
        'frame_nmr_db': 10 * np.log10(frames.mean(axis=0)),
        'frame_seconds': np.arange(frames.shape[1]) * hop / rate,
        'band_nmr_db': 10 * np.log10(band.mean(axis=0)),
        'band_hz': bands.centre_hz,
    }
