#!/usr/bin/env python3
"""Generates engine/psy_data.cpp: the psychoacoustic model's partition table.

Usage: tools/gen_psy_data.py > engine/psy_data.cpp   (stdlib Python 3)

Layout (4926 doubles): four sections (long partitions, short partitions, long
bands, short bands), each with six blocks for 48000, 44100, 32000, 24000,
22050 and 16000 Hz. A block is (rate, rows - 1) followed by rows of six values:

  long partitions:  index, lines, minimum value (dB), threshold in quiet, norm, Bark
  short partitions: index, lines, threshold in quiet, norm, SMR, Bark
  long bands:       band 0..20, partition steps, low, high, w1, w2
  short bands:      band 0..11, partition steps, low, high, w1, w2

Construction
------------
Bark scale. z(f) interpolates the critical-band edges linearly (0, 100, 200,
..., 12000, 15500 Hz are 0, 1, 2, ..., 23, 24 Bark); above 15500 Hz one Bark is
9000 Hz. Below 500 Hz this is f / 100.

Partitions. FFT line k (1024 points long, 256 short) sits at k * rate / N and
covers [k - 0.5, k + 0.5). The lines a block covers (per rate, below) are split
into the block's number of partitions so that all have about equal width on
the Bark scale (about a third of a critical band) and none is less than one
line: each partition takes the lines up to the Bark value that shares out the
remaining Bark range evenly over the remaining partitions. The low partitions
are therefore single lines. A partition's Bark value is z at its centre
frequency (mean of its lines' frequencies).

Threshold in quiet. Per line, the threshold of hearing
  ATH(f) = 3.64 (f/kHz)^-0.8 - 6.5 exp(-0.6 (f/kHz - 3.3)^2) + 1e-3 (f/kHz)^4 dB
shifted into the transform's energy scale (-19.3 dB long, -15.3 dB short; a
short line gathers the energy of four long lines) and capped at 9.56303 dB
(3 dB less below 1 kHz; 9.5 dB there for the three lower rates), so that the
extreme partitions are not starved. A partition's value is the sum over its
lines, in linear energy.

Minimum value (long, dB): 24.5 up to 2 Bark, falling linearly to 0 at 12 Bark.

Signal-to-mask ratio (short): -8.24 dB up to 14.44 Bark, rising by 0.3782 dB
per Bark above. Stored in dB for the three higher rates; for 24000, 22050 and
16000 Hz as a linear ratio, 0.15 rising linearly to 0.4 at the top partition.

Norm (not read by the encoder): 1 / (sum of the partition's spreading row),
the spreading function being the encoder's own.

Band mapping. MDCT line l of a scalefactor band sits at FFT position
l * 1024/1152 (long) or l * 256/384 (short). Band j = [A, B) with A, B from its
start lines: low = the partition that contains A, high = the one that contains
B, w1 = share of the low partition inside the band, w2 = share of the high
partition inside it (a partition [k0 - 0.5, k1 + 0.5), clipped below at 0).
Neighbouring bands share the partition at their boundary, so w1[j] + w2[j-1]
= 1. The last band (20 long, 11 short) ends at the top of the analysed range:
its high partition is the last threshold partition (w2 = 1), or one beyond the
partitions at the rates whose top band reaches past them.

Fixed rows. The rows in FIXED below are required of the table as given; they
replace the constructed rows. The construction reproduces some of them by
itself: long bands 0, 1 and 10 and short band 1 at 44100 Hz, the Bark values
and thresholds of the single-line partitions 0 and 1, the 24.5 dB minimum
values, the quiet-threshold caps of the top partitions, the -8.24 dB ratios.
Others differ from it slightly: Bark values by up to 0.16 (0.34 for long
partition 31, below), thresholds in quiet by up to 6 % (11 % for long
partition 31), signal-to-mask ratios by up to 0.06 dB, the unused norm
column. The rest cannot come from one overlap mapping together with the
fixed partition rows, at 44100 Hz:
  long band 20 (59, 61, 0.278, 0.96): w1 = 0.278 needs partition 59 to be
    7 lines ending at FFT position 373.5, so partition 60 would start at line
    374, where partition 61 must start (73 + 18 lines up to line 464); and the
    band ends at position 512, beyond every partition, not inside 61;
  short band 0 (0, 2, 1.0, 0.167): partitions 0 and 1 are single lines, so
    partition 2 is line 2, [1.5, 2.5), wholly inside the band's [0, 2.667);
    w2 = 0.167 is the share of line 3 (band 1 starts there with w1 0.833);
  short band 11 (36, 38, 0.833, 1.0): the band starts at position 90.67,
    inside partition 38 (19 lines from line 90), not in partition 36;
  the 73 + 18 lines of the two top long partitions, where an even Bark split
    gives 46 + 82.
Long band 10 (30, 33, 0.426, 0.537) fixes three-line partitions 30..33 at
lines 45, 48, 51 and 54 ((47.5 - 46.22) / 3 = 0.426, (55.11 - 53.5) / 3 =
0.537), so long partition 31 (3 lines) is placed at line 48; its Bark value
13.681 lies above this scale's 13.34 for that place (and its threshold 0.027
below the 0.030 summed there), so the row is written in. Fixed line counts
are honoured by the split. Where a fixed band row moves a boundary, its
neighbour is aligned so that the shares still add up to one.

Rounding: the three higher rates round to three decimals, the three lower
rates hold single-precision values.
"""
import math
import struct
import sys

RATES = [48000, 44100, 32000, 24000, 22050, 16000]
# rate: (long partitions, lines covered, short partitions, lines covered,
#        last long threshold partition, last short threshold partition)
LAYOUT = {
    48000: (62, 481, 38, 107, 60, 37),
    44100: (63, 465, 39, 109, 61, 38),
    32000: (59, 488, 42, 110, 58, 41),
    24000: (60, 491, 45, 127, 60, 45),
    22050: (60, 489, 45, 121, 60, 45),
    16000: (56, 509, 46, 121, 55, 46),
}
SFB_LONG = {
    44100: [0, 4, 8, 12, 16, 20, 24, 30, 36, 44, 52, 62, 74, 90, 110, 134, 162, 196, 238, 288, 342, 418, 576],
    48000: [0, 4, 8, 12, 16, 20, 24, 30, 36, 42, 50, 60, 72, 88, 106, 128, 156, 190, 230, 276, 330, 384, 576],
    32000: [0, 4, 8, 12, 16, 20, 24, 30, 36, 44, 54, 66, 82, 102, 126, 156, 194, 240, 296, 364, 448, 550, 576],
    22050: [0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576],
    24000: [0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 114, 136, 162, 194, 232, 278, 332, 394, 464, 540, 576],
    16000: [0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576],
}
SFB_SHORT = {
    44100: [0, 4, 8, 12, 16, 22, 30, 40, 52, 66, 84, 106, 136, 192],
    48000: [0, 4, 8, 12, 16, 22, 28, 38, 50, 64, 80, 100, 126, 192],
    32000: [0, 4, 8, 12, 16, 22, 30, 42, 58, 78, 104, 138, 180, 192],
    22050: [0, 4, 8, 12, 18, 24, 32, 42, 56, 74, 100, 132, 174, 192],
    24000: [0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 136, 180, 192],
    16000: [0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 134, 174, 192],
}

# (section, rate, row) -> the row's six values.
FIXED = {
    ('long', 44100, 0): [0, 1, 24.5, 4.532, 0.951, 0.0],
    ('long', 44100, 1): [1, 1, 24.5, 4.532, 0.7, 0.431],
    ('long', 44100, 31): [31, 3, 0.0, 0.027, 0.612, 13.681],
    ('long', 44100, 61): [61, 73, 0.0, 660.124, 0.475, 24.229],
    ('long', 44100, 62): [62, 18, 0.0, 162.77, 0.515, 24.442],
    ('short', 44100, 0): [0, 1, 4.532, 1.0, -8.24, 0.0],
    ('short', 44100, 1): [1, 1, 0.904, 0.983, -8.24, 1.723],
    ('short', 44100, 19): [19, 2, 0.018, 0.86, -7.447, 16.537],
    ('short', 44100, 38): [38, 19, 171.813, 0.447, -4.559, 24.173],
    ('short', 16000, 0): [0, 1, 8.91250896, 0.834739447, 0.150000006, 0.0],
    ('lband', 44100, 0): [0, 3, 0, 4, 1.0, 0.056],
    ('lband', 44100, 1): [1, 3, 4, 7, 0.944, 0.611],
    ('lband', 44100, 20): [20, 2, 59, 61, 0.278, 0.96],
    ('sband', 44100, 0): [0, 2, 0, 2, 1.0, 0.167],
    ('sband', 44100, 1): [1, 2, 3, 5, 0.833, 0.833],
    ('sband', 44100, 11): [11, 2, 36, 38, 0.833, 1.0],
}

# First lines of fixed partitions that are not placed by the construction:
# long partition 31 at 44100 Hz sits where long band 10's shares put it.
FIXED_START = {('long', 44100, 31): 48}

EDGES = [0, 100, 200, 300, 400, 510, 630, 770, 920, 1080, 1270, 1480, 1720, 2000,
         2320, 2700, 3150, 3700, 4400, 5300, 6400, 7700, 9500, 12000, 15500]


def bark(f):
    for i in range(len(EDGES) - 1):
        if f < EDGES[i + 1]:
            return i + (f - EDGES[i]) / (EDGES[i + 1] - EDGES[i])
    return 24.0 + (f - EDGES[-1]) / 9000.0


def ath_db(f):
    k = max(f, 1.0) / 1000.0
    return 3.64 * k ** -0.8 - 6.5 * math.exp(-0.6 * (k - 3.3) ** 2) + 1e-3 * k ** 4


def spreading(bi, bj):
    # The encoder's spreading function (same arithmetic as the model).
    x = 3.0 * (bi - bj) if bi >= bj else 1.5 * (bi - bj)
    z = 8.0 * ((x - 0.5) ** 2 - 2.0 * (x - 0.5)) if 0.5 <= x <= 2.5 else 0.0
    xp = x + 0.474
    y = 15.811389 + 7.5 * xp - 17.5 * math.sqrt(1.0 + xp * xp)
    return 0.0 if y <= -60.0 else math.exp((z + y) * 0.2302585093)


def split(lines, count, df, fixed_widths, fixed_starts):
    """Widths of `count` partitions covering `lines` lines of spacing df Hz,
    equal in Bark, at least one line each. fixed_widths maps index -> width,
    fixed_starts index -> first line (for some of the fixed partitions)."""
    def edge(k):  # Bark value of the lower edge of line k
        return 0.0 if k == 0 else bark((k - 0.5) * df)

    widths = []
    start = 0
    p = 0
    while p < count:
        if p in fixed_widths:
            widths.append(fixed_widths[p])
            start += fixed_widths[p]
            p += 1
            continue
        # free run up to the next fixed partition (or the end)
        nxt = min([q for q in fixed_widths if q > p] + [count])
        if nxt == count:
            end = lines
        elif nxt in fixed_starts:
            end = fixed_starts[nxt]
        else:
            # where an even split of the rest would put the fixed partition
            tail = sum(w for q, w in fixed_widths.items() if q > nxt)
            trial = split_run(start, lines - tail, count - p - len([q for q in fixed_widths if q > nxt]), edge)
            end = start + sum(trial[:nxt - p])
        if nxt < count and nxt + 1 == count:
            end = lines - fixed_widths[nxt]
        run = split_run(start, end, nxt - p, edge)
        widths.extend(run)
        start = end
        p = nxt
    assert sum(widths) == lines and len(widths) == count and min(widths) >= 1, widths
    return widths


def split_run(a, b, m, edge):
    widths = []
    c = a
    for r in range(m, 0, -1):
        if r == 1:
            widths.append(b - c)
            break
        target = edge(c) + (edge(b) - edge(c)) / r
        e = c + 1
        while e < b - (r - 1) and edge(e + 1) <= target:
            e += 1
        # take the nearer of e and e + 1 to the target
        if e + 1 <= b - (r - 1) and abs(edge(e + 1) - target) < abs(edge(e) - target):
            e += 1
        widths.append(e - c)
        c = e
    assert sum(widths) == b - a and min(widths) >= 1, (a, b, m, widths)
    return widths


def store(rate, v):
    if rate >= 32000:
        return round(v, 3) + 0.0
    return struct.unpack('f', struct.pack('f', v))[0]


def fixed_widths(section, rate):
    return {row: vals[1] for (s, r, row), vals in FIXED.items() if s == section and r == rate}


def partitions(rate, long_block):
    n_long, cov_long, n_short, cov_short, _, _ = LAYOUT[rate]
    count, lines = (n_long, cov_long) if long_block else (n_short, cov_short)
    df = rate / (1024.0 if long_block else 256.0)
    section = 'long' if long_block else 'short'
    starts = {row: line for (s, r, row), line in FIXED_START.items() if s == section and r == rate}
    widths = split(lines, count, df, fixed_widths(section, rate), starts)
    first = [sum(widths[:p]) for p in range(count)]
    barks = [bark((first[p] + (widths[p] - 1) / 2.0) * df) for p in range(count)]
    return widths, first, barks, df


def quiet_threshold(rate, long_block, first, width, df):
    offset = -19.3 if long_block else -15.3
    total = 0.0
    for k in range(first, first + width):
        f = k * df
        cap = 9.56303 if f >= 1000.0 else (6.56303 if rate >= 32000 else 9.5)
        total += 10.0 ** (min(ath_db(f) + offset, cap) / 10.0)
    return total


def partition_rows(rate, long_block):
    widths, first, barks, df = partitions(rate, long_block)
    count = len(widths)
    rows = []
    for p in range(count):
        norm = 1.0 / sum(spreading(barks[p], barks[j]) for j in range(count))
        qthr = quiet_threshold(rate, long_block, first[p], widths[p], df)
        z = barks[p]
        if long_block:
            minval = 24.5 if z <= 2.0 else max(0.0, 24.5 * (12.0 - z) / 10.0)
            row = [p, widths[p], minval, qthr, norm, z]
        else:
            if rate >= 32000:
                smr = -8.24 + 0.3782 * max(0.0, z - 14.44)
            else:
                smr = 0.15 + 0.25 * p / (count - 1)
            row = [p, widths[p], qthr, norm, smr, z]
        row = row[:2] + [store(rate, v) for v in row[2:]]
        key = ('long' if long_block else 'short', rate, p)
        if key in FIXED:
            row = list(FIXED[key])
        rows.append(row)
    return rows


def band_rows(rate, long_block):
    widths, first, _, _ = partitions(rate, long_block)
    count = len(widths)
    starts = SFB_LONG[rate] if long_block else SFB_SHORT[rate]
    nbands = 21 if long_block else 12
    scale = 1024.0 / 1152.0 if long_block else 256.0 / 384.0
    last_threshold = LAYOUT[rate][4] if long_block else LAYOUT[rate][5]
    lo_edge = [max(0.0, first[p] - 0.5) for p in range(count)]
    hi_edge = [first[p] + widths[p] - 0.5 for p in range(count)]

    def locate(x):
        for p in range(count):
            if x < hi_edge[p]:
                return p, (x - lo_edge[p]) / (hi_edge[p] - lo_edge[p])
        return count, 0.0

    rows = []
    for j in range(nbands):
        a = starts[j] * scale
        b = starts[j + 1] * scale
        lo, fa = locate(a)
        hi, fb = locate(b)
        w1, w2 = 1.0 - fa, fb
        if j == nbands - 1:
            hi, w2 = last_threshold, 1.0
        if lo == hi:  # a band inside one partition: its share, at the low end
            w1, w2 = fb - fa, 0.0
        rows.append([j, hi - lo, lo, hi, store(rate, w1), store(rate, w2)])
    section = 'lband' if long_block else 'sband'
    for j in range(nbands):
        key = (section, rate, j)
        if key not in FIXED:
            continue
        rows[j] = list(FIXED[key])
        if j > 0 and (section, rate, j - 1) not in FIXED:
            rows[j - 1][3] = rows[j][2]
            rows[j - 1][5] = store(rate, 1.0 - rows[j][4])
            rows[j - 1][1] = rows[j - 1][3] - rows[j - 1][2]
        if j + 1 < nbands and (section, rate, j + 1) not in FIXED:
            rows[j + 1][2] = rows[j][3]
            rows[j + 1][4] = store(rate, 1.0 - rows[j][5])
            rows[j + 1][1] = rows[j + 1][3] - rows[j + 1][2]
    return rows


def check(rate, prows, brows, limit, lines):
    assert len(prows) <= limit
    assert sum(r[1] for r in prows) <= lines
    for i, r in enumerate(prows):
        assert r[0] == i
    assert all(prows[i][5] < prows[i + 1][5] for i in range(len(prows) - 1)), rate
    for j, r in enumerate(brows):
        assert r[0] == j and 0 <= r[2] <= r[3] <= len(prows), (rate, r)
        assert r[3] < len(prows) or j == len(brows) - 1, (rate, r)
        if j > 0:
            assert abs(1.0 - r[4] - brows[j - 1][5]) <= 0.01, (rate, j, r, brows[j - 1])


def fmt(v):
    if float(v).is_integer():
        return '%d.0' % v if abs(v) < 1e15 else repr(float(v))
    return repr(float(v))


def main():
    sections = []
    for long_block in (True, False):
        sections.append([(r, partition_rows(r, long_block)) for r in RATES])
    for long_block in (True, False):
        sections.append([(r, band_rows(r, long_block)) for r in RATES])
    for r in RATES:
        check(r, sections[0][RATES.index(r)][1], sections[2][RATES.index(r)][1], 63, 513)
        check(r, sections[1][RATES.index(r)][1], sections[3][RATES.index(r)][1], 64, 129)

    names = ['long partitions', 'short partitions', 'long bands', 'short bands']
    out = []
    out.append('// Generated by tools/gen_psy_data.py; do not edit. The construction is')
    out.append('// documented in the generator.')
    out.append('#include "engine/psy_data.h"')
    out.append('')
    out.append('namespace krel {')
    out.append('')
    out.append('const double psy_data[PSY_DATA_SIZE] = {')
    total = 0
    for name, blocks in zip(names, sections):
        for rate, rows in blocks:
            out.append('    // %s, %d Hz' % (name, rate))
            out.append('    %s, %s,' % (fmt(rate), fmt(len(rows) - 1)))
            total += 2
            for row in rows:
                out.append('    ' + ', '.join(fmt(v) for v in row) + ',')
                total += 6
    out.append('};')
    out.append('')
    out.append('}  // namespace krel')
    assert total == 4926, total
    sys.stdout.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main()
