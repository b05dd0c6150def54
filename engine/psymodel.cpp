// The psychoacoustic model: masking thresholds per scalefactor band from
// windowed Hartley spectra, with tonality from line prediction, pre-echo
// control, perceptual entropy, attack detection and block-type switching.
#include "engine/psymodel.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/assert.h"
#include "engine/cpu.h"
#include "engine/fft.h"
#include "engine/frame_tables.h"
#include "engine/psy_data.h"

namespace krel {
namespace {

// Turns each granule of samples into masking thresholds, perceptual entropy and block types,
// handing results out one call late: analyze_granule_masking first returns the pending values of
// the call before, then overwrites them with the new granule's. For one channel the steps run in a
// fixed order (energies, unpredictability, partition energies, thresholds, block wish, bands),
// because each reads scratch arrays in PsyState that the step before filled and that the next
// channel overwrites. psymodel_setup must come first: it clears the history and points the state
// at the rate's tables. Those tables are built once per rate from psy_data and shared read-only
// between streams.
constexpr int ANALYSIS_CHANNELS = PSY_ANALYSIS_CHANNELS;
constexpr int MAX_TONALITY_LINE = 509;       // upper bound of tonality_line_limit
constexpr double LN10_TENTH = 0.2302585093;  // ln(10) / 10: dB to natural log of energy
constexpr float SQRT_HALF = 0.70710677f;     // mid = (l + r) / sqrt 2, side = (l - r) / sqrt 2

// A malformed block of the built-in table: a broken invariant, its message printed.
[[noreturn]] void table_error() { throw InvariantBroken{}; }

// Weighted sum over a band's partitions: w1 of the low one, w2 of the high
// one and everything strictly between.
double band_sum(const double* values, int lo, int hi, double w1, double w2) {
    // When lo equals hi the loop is empty and the one partition counts w1 + w2 times. With lo = 3
    // and hi = 6, partitions 4 and 5 count in full.
    double sum = w1 * values[lo] + w2 * values[hi];
    for (int p = lo + 1; p < hi; ++p) sum += values[p];
    return sum;
}

void fill_spreading(double matrix[PSY_MAX_PARTITIONS][PSY_MAX_PARTITIONS], const double* bark,
                    int n) {
    // Row i is the partition that receives the masking and column j the one that spreads it. The
    // function is not symmetric, so swapping the indices would swap the steep and the shallow
    // slope.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) matrix[i][j] = psy_spreading_function(bark[i], bark[j]);
}

void find_spreading_ranges(const double matrix[PSY_MAX_PARTITIONS][PSY_MAX_PARTITIONS], int rows,
                           int count, int range[PSY_MAX_PARTITIONS][2]) {
    // Records the first and last non-zero column of each row, both inclusive; zeros between them
    // stay inside. The test for exact zero works because psy_spreading_function returns 0.0 itself
    // below its cut-off, not a tiny number.
    for (int b = 0; b < rows; ++b) {
        int first = 0;
        while (first < count && matrix[b][first] == 0.0) ++first;
        // Column 0 is not scanned because it is the default. A row with nothing but column 0 gives
        // 0..0, while an all-zero row gives first = count and last = 0, an empty range that later
        // loops skip.
        int last = 0;
        for (int k = count - 1; k >= 1; --k) {
            if (matrix[b][k] != 0.0) {
                last = k;
                break;
            }
        }
        range[b][0] = first;
        range[b][1] = last;
    }
}

// Scales each row so that it sums to scale[row] over its non-zero range.
void normalise_rows(double matrix[PSY_MAX_PARTITIONS][PSY_MAX_PARTITIONS], int rows,
                    const int range[PSY_MAX_PARTITIONS][2], const double* scale) {
    for (int b = 0; b < rows; ++b) {
        // The sum must be complete before the first entry is scaled, hence two passes. An empty
        // range leaves s at 0, but then the second loop does not run either, so nothing is divided
        // by it.
        double s = 0.0;
        for (int k = range[b][0]; k <= range[b][1]; ++k) s += matrix[b][k];
        for (int k = range[b][0]; k <= range[b][1]; ++k) matrix[b][k] *= scale[b] / s;
    }
}

// Four doubles fill one AVX vector or two SSE2 vectors; the spreading kernels below are written
// for exactly this width.
constexpr int SPREAD_LANES = 4;  // receivers per group of interleaved spreading rows

// The rows of receivers 4i .. 4i + 3 interleaved over the union of their
// ranges. A column outside a row's range holds that row's own zero, whose
// product with a finite value adds nothing to a sum begun at +0.0, so each
// lane's sum equals the row's sum over its own range.
void group_spreading_rows(
    const double matrix[PSY_MAX_PARTITIONS][PSY_MAX_PARTITIONS], int rows,
    const int range[PSY_MAX_PARTITIONS][2],
    double groups[PSY_MAX_PARTITIONS / SPREAD_LANES][PSY_MAX_PARTITIONS][SPREAD_LANES],
    int group_range[PSY_MAX_PARTITIONS / SPREAD_LANES][2]) {
    for (int i = 0; SPREAD_LANES * i < rows; ++i) {
        // Start values that any real range replaces; if they survive, every row of the group was
        // empty.
        int first = PSY_MAX_PARTITIONS;
        int last = -1;
        for (int lane = 0; lane < SPREAD_LANES && SPREAD_LANES * i + lane < rows; ++lane) {
            const int* r = range[SPREAD_LANES * i + lane];
            if (r[1] < r[0]) continue;  // an empty row sums to +0.0 over any columns
            if (r[0] < first) first = r[0];
            if (r[1] > last) last = r[1];
        }
        // A group of empty rows still gets one column, filled with zeros below, so the kernels see
        // a count of 1 and produce 0.0 in each lane.
        if (last < first) first = last = 0;
        group_range[i][0] = first;
        // The second entry is a column count here, not a last index as in the per-row ranges. Rows
        // covering 2..5, 3..7, 3..8 and 4..9 give first = 2 and a count of 8.
        group_range[i][1] = last - first + 1;
        for (int k = first; k <= last; ++k) {
            for (int lane = 0; lane < SPREAD_LANES; ++lane) {
                const int b = SPREAD_LANES * i + lane;
                // The test b < rows pads the last group: with 62 rows, lanes 2 and 3 of group 15
                // have no receiver and are filled with zeros instead of being read from beyond the
                // rows in use.
                const bool inside = b < rows && k >= range[b][0] && k <= range[b][1];
                groups[i][k - first][lane] = inside ? matrix[b][k] : 0.0;
            }
        }
    }
}

// Complex product of the (re, im) pair with the previous granule's line
// (a2, b2): advances the prediction's phase by one more step.
void rotate_by(float* re, float* im, float a2, float b2) {
    // In Hartley form a line's complex value is ((a + b) / 2, (a - b) / 2). The result is the
    // product with the conjugate of (a2, b2)'s value, so its phase is subtracted. For re = 1, im =
    // 0, a2 = 3, b2 = 1: t = 2, giving 2 and -1. Both results read the old re and im, so neither
    // may be stored before both are computed.
    const float t = (*im + *re) * (a2 + b2) * 0.5f;
    const float re_new = t - b2 * *im;
    const float im_new = t - a2 * *re;
    *re = re_new;
    *im = im_new;
}

// Unpredictability of lines 0..5 from this granule's long spectrum and the
// channel's two previous granules.
void long_line_unpredictability(PsyState* psy, int c, const float* H) {
    for (int j = 0; j < TONALITY_LONG_LINES; ++j) {
        // Index 1 holds the granule before last and index 0 the last one. The older values are
        // read, then replaced by the newer ones, and only after that does index 0 take the current
        // granule; another order would lose a step of history.
        const float a2 = psy->history_hartley[c][1][j];
        const float b2 = psy->history_mirror[c][1][j];
        const float r2 = psy->history_magnitude[c][1][j];
        const float a1 = psy->history_hartley[c][0][j];
        const float b1 = psy->history_mirror[c][0][j];
        const float r1 = psy->history_magnitude[c][0][j];
        psy->history_hartley[c][1][j] = a1;
        psy->history_mirror[c][1][j] = b1;
        psy->history_magnitude[c][1][j] = r1;

        const float a = H[j];
        const float b = j == 0 ? H[0] : H[BLKSIZE - j];
        // line_energy is shared by all channels, so line_energies must have run for this very
        // channel just before.
        const float r = std::sqrt(psy->line_energy[j]);
        psy->history_hartley[c][0][j] = a;
        psy->history_mirror[c][0][j] = b;
        psy->history_magnitude[c][0][j] = r;

        float re, im, den;
        // Squares the last granule's complex value: a1 * b1 is the real part and half the
        // difference of squares the imaginary part, with length r1 * r1. This doubles the phase,
        // and rotate_by then subtracts the older one, which extrapolates the phase linearly. A
        // silent granule is replaced by the neutral factor 1, so den stays non-zero.
        if (r1 != 0.0f) {
            re = a1 * b1;
            im = (a1 * a1 - b1 * b1) * 0.5f;
            den = r1 * r1;
        } else {
            re = 1.0f;
            im = 0.0f;
            den = 1.0f;
        }
        if (r2 != 0.0f) {
            rotate_by(&re, &im, a2, b2);
            den = den * r2;
        }
        // The vector has length den, so dividing by it leaves the direction alone, and 2 * r1 - r2
        // extrapolates the magnitude: 2 then 3 predicts 4. With no history at all, q is 0 and the
        // prediction is zero.
        const float q = (2.0f * r1 - r2) / den;
        re = re * q;
        im = im * q;

        // The distance between the actual and the predicted value cannot exceed the sum of their
        // lengths, so dividing by that sum gives 0 for a perfect prediction and at most 1,
        // rounding aside. Where both lengths are 0 the line counts as fully predictable.
        const float d = r + std::fabs(2.0f * r1 - r2);
        if (d != 0.0f) {
            re = (a + b) * 0.5f - re;
            im = (a - b) * 0.5f - im;
            psy->unpredictability[j] = std::sqrt(re * re + im * im) / d;
        } else {
            psy->unpredictability[j] = 0.0f;
        }
    }
}

// Unpredictability of lines 6 .. tonality_line_limit - 1 in groups of four:
// the middle short block predicted from the first (previous) and the last
// (the one before).
// The unpredictability of line group j (lines j .. j + 3, short line k = (j + 2) / 4).
void short_group_unpredictability(PsyState* psy, const float (*S)[SHORT_BLKSIZE], int j) {
    // One short line stands for four long lines: j = 6 maps to k = 2, j = 10 to k = 3. The
    // arithmetic is that of long_line_unpredictability, but all three points in time come from the
    // current granule, so no per-channel history is read or written.
    const int k = (j + 2) / 4;
    float re, im, den, r1;
    // The energy already is the squared magnitude, so it serves directly as den and needs just one
    // square root for r1.
    const float e0 = psy->short_line_energy[0][k];
    if (e0 != 0.0f) {
        const float a1 = S[0][k];
        const float b1 = S[0][SHORT_BLKSIZE - k];
        re = a1 * b1;
        im = (a1 * a1 - b1 * b1) * 0.5f;
        den = e0;
        r1 = std::sqrt(e0);
    } else {
        re = 1.0f;
        im = 0.0f;
        den = 1.0f;
        r1 = 0.0f;
    }
    const float e2 = psy->short_line_energy[2][k];
    float r2 = e2;
    if (e2 != 0.0f) {
        rotate_by(&re, &im, S[2][k], S[2][SHORT_BLKSIZE - k]);
        r2 = std::sqrt(e2);
        den = den * r2;
    }
    const float q = (2.0f * r1 - r2) / den;
    re = re * q;
    im = im * q;

    const float d = std::sqrt(psy->short_line_energy[1][k]) + std::fabs(2.0f * r1 - r2);
    float u = 0.0f;
    if (d != 0.0f) {
        const float a = S[1][k];
        const float b = S[1][SHORT_BLKSIZE - k];
        re = (a + b) * 0.5f - re;
        im = (a - b) * 0.5f - im;
        u = std::sqrt(re * re + im * im) / d;
    }
    // The group is written whole even if the limit falls inside it, so up to three lines at or
    // above tonality_line_limit may be set here.
    psy->unpredictability[j] = u;
    psy->unpredictability[j + 1] = u;
    psy->unpredictability[j + 2] = u;
    psy->unpredictability[j + 3] = u;
}

#if defined(__SSE2__)
// mask ? a : b, lane by lane.
inline __m128 select(__m128 mask, __m128 a, __m128 b) {
    // Each mask lane must be all ones or all zeros, as the SSE comparisons produce; any other
    // pattern would mix bits of a and b.
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

// S[k .. k + 3] and the mirrored S[n - k .. n - k - 3], lanes in k order.
inline __m128 short_lines(const float* S, int k) { return _mm_loadu_ps(S + k); }
inline __m128 mirrored_short_lines(const float* S, int k) {
    // Loads S[n - k - 3] to S[n - k] in rising order, and the shuffle reverses them so that lane i
    // holds the mirror of line k + i. For k = 2 the lanes are n - 2, n - 3, n - 4 and n - 5.
    const __m128 v = _mm_loadu_ps(S + SHORT_BLKSIZE - k - 3);
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
}

// Four consecutive groups j, j + 4, j + 8, j + 12 (short lines k .. k + 3)
// at once: both sides of every branch, then the scalar form's pick, lane by lane.
void four_groups_unpredictability(PsyState* psy, const float (*S)[SHORT_BLKSIZE], int j) {
    const int k = (j + 2) / 4;
    const __m128 zero = _mm_setzero_ps();
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 two = _mm_set1_ps(2.0f);
    const __m128 e0 = _mm_loadu_ps(psy->short_line_energy[0] + k);
    const __m128 has0 = _mm_cmpneq_ps(e0, zero);
    const __m128 a1 = short_lines(S[0], k);
    const __m128 b1 = mirrored_short_lines(S[0], k);
    __m128 re = select(has0, _mm_mul_ps(a1, b1), one);
    __m128 im =
        select(has0, _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(a1, a1), _mm_mul_ps(b1, b1)), half), zero);
    // Lanes without energy get 1 here, as in the scalar branch, so the later division by den has
    // no zero divisor although no lane can branch.
    __m128 den = select(has0, e0, one);
    const __m128 r1 = select(has0, _mm_sqrt_ps(e0), zero);

    const __m128 e2 = _mm_loadu_ps(psy->short_line_energy[2] + k);
    const __m128 has2 = _mm_cmpneq_ps(e2, zero);
    const __m128 a2 = short_lines(S[2], k);
    const __m128 b2 = mirrored_short_lines(S[2], k);
    const __m128 t = _mm_mul_ps(_mm_mul_ps(_mm_add_ps(im, re), _mm_add_ps(a2, b2)), half);
    const __m128 re_rotated = _mm_sub_ps(t, _mm_mul_ps(b2, im));
    const __m128 im_rotated = _mm_sub_ps(t, _mm_mul_ps(a2, re));
    re = select(has2, re_rotated, re);
    im = select(has2, im_rotated, im);
    const __m128 root2 = _mm_sqrt_ps(e2);
    // Where has2 is false e2 is itself 0, so picking it gives the scalar form's r2 = 0.
    const __m128 r2 = select(has2, root2, e2);
    den = select(has2, _mm_mul_ps(den, root2), den);

    const __m128 predicted = _mm_sub_ps(_mm_mul_ps(two, r1), r2);
    const __m128 q = _mm_div_ps(predicted, den);
    re = _mm_mul_ps(re, q);
    im = _mm_mul_ps(im, q);
    // Clearing the sign bit, the one bit set in -0.0, is the absolute value.
    const __m128 magnitude = _mm_andnot_ps(_mm_set1_ps(-0.0f), predicted);
    const __m128 d =
        _mm_add_ps(_mm_sqrt_ps(_mm_loadu_ps(psy->short_line_energy[1] + k)), magnitude);
    const __m128 a = short_lines(S[1], k);
    const __m128 b = mirrored_short_lines(S[1], k);
    re = _mm_sub_ps(_mm_mul_ps(_mm_add_ps(a, b), half), re);
    im = _mm_sub_ps(_mm_mul_ps(_mm_sub_ps(a, b), half), im);
    // A lane with d = 0 computes 0 / 0; the comparison mask then wipes the resulting NaN to +0.0,
    // matching the scalar default.
    const __m128 u =
        _mm_and_ps(_mm_cmpneq_ps(d, zero),
                   _mm_div_ps(_mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im))), d));
    // Each of the four results is copied over its own four long lines, 16 floats in all.
    float* out = psy->unpredictability + j;
    _mm_storeu_ps(out, _mm_shuffle_ps(u, u, _MM_SHUFFLE(0, 0, 0, 0)));
    _mm_storeu_ps(out + 4, _mm_shuffle_ps(u, u, _MM_SHUFFLE(1, 1, 1, 1)));
    _mm_storeu_ps(out + 8, _mm_shuffle_ps(u, u, _MM_SHUFFLE(2, 2, 2, 2)));
    _mm_storeu_ps(out + 12, _mm_shuffle_ps(u, u, _MM_SHUFFLE(3, 3, 3, 3)));
}
#endif

void short_line_unpredictability(PsyState* psy, int slot) {
    const float(*S)[SHORT_BLKSIZE] = psy->short_spectrum[slot];
    int j = TONALITY_LONG_LINES;
#if defined(__SSE2__)
    // The condition asks that the fourth group, at j + 12, still starts below the limit, so this
    // loop writes no group that the scalar loop would not. With a limit of 509 the vector passes
    // start at 6, 22, up to 486, and the scalar loop below takes the groups at 502 and 506.
    for (; j + 12 < psy->tonality_line_limit; j += 16) four_groups_unpredictability(psy, S, j);
#endif
    for (; j < psy->tonality_line_limit; j += 4) short_group_unpredictability(psy, S, j);
}

// e[k] = (H[k]^2 + H[n - k]^2) / 2 for k = 1 .. lines - 1 (e[0] = H[0]^2) of
// an n-point Hartley spectrum; four lines per SSE vector, the mirrored values
// loaded in reversed order, each line computed exactly as alone.
#if defined(__x86_64__) && defined(__GNUC__)
#define KREL_ENERGIES_AVX 1
// Eight lines per vector from k = 1; returns the first line left.
__attribute__((target("avx"))) int hartley_energies_avx(const float* H, int n, int lines,
                                                        float* e) {
    const __m256 half = _mm256_set1_ps(0.5f);
    int k = 1;
    for (; k + 8 <= lines; k += 8) {
        // The mirrored values lie at H[n - k - 7] to H[n - k] in rising order. AVX cannot reverse
        // eight floats with one in-lane shuffle, so the two halves are swapped first and each half
        // is reversed after that.
        const __m256 a = _mm256_loadu_ps(H + k);
        __m256 b = _mm256_loadu_ps(H + n - k - 7);
        b = _mm256_permute2f128_ps(b, b, 1);
        b = _mm256_permute_ps(b, _MM_SHUFFLE(0, 1, 2, 3));
        const __m256 sum = _mm256_add_ps(_mm256_mul_ps(a, a), _mm256_mul_ps(b, b));
        _mm256_storeu_ps(e + k, _mm256_mul_ps(sum, half));
    }
    return k;
}
#endif

void hartley_energies(const float* H, int n, int lines, float* e) {
    e[0] = H[0] * H[0];
    int k = 1;
#if defined(KREL_ENERGIES_AVX)
    // The AVX function is compiled for that instruction set regardless of the build's baseline, so
    // it may run only after this check. k carries the progress on: with lines = 20 it does 1 to 16
    // and returns 17, no full SSE vector fits any more, and the scalar loop finishes 17 to 19.
    if (cpu_has_avx()) k = hartley_energies_avx(H, n, lines, e);
#endif
#if defined(__SSE2__)
    const __m128 half = _mm_set1_ps(0.5f);
    for (; k + 4 <= lines; k += 4) {
        const __m128 a = _mm_loadu_ps(H + k);
        __m128 b = _mm_loadu_ps(H + n - k - 3);
        b = _mm_shuffle_ps(b, b, _MM_SHUFFLE(0, 1, 2, 3));
        const __m128 sum = _mm_add_ps(_mm_mul_ps(a, a), _mm_mul_ps(b, b));
        _mm_storeu_ps(e + k, _mm_mul_ps(sum, half));
    }
#endif
    for (; k < lines; ++k) e[k] = (H[k] * H[k] + H[n - k] * H[n - k]) * 0.5f;
}

void line_energies(PsyState* psy, int c, int slot) {
    // Overwrites the one line_energy array, and the loop below the one set of short energies, so
    // the steps of a channel must be done before the next channel's energies are taken.
    hartley_energies(psy->long_spectrum[slot], BLKSIZE, PSY_LONG_LINES, psy->line_energy);
    // Only the mid/side channels' totals are read (their energy ratio).
    if (c >= 2) {
        float total = 0.0f;
        for (int k = 0; k < PSY_LONG_LINES; ++k) total += psy->line_energy[k];
        psy->channel_energy[c] = total;
    }
    for (int b = 0; b < 3; ++b) {
        hartley_energies(psy->short_spectrum[slot][b], SHORT_BLKSIZE, PSY_SHORT_LINES,
                         psy->short_line_energy[b]);
    }
}

void long_partition_energies(PsyState* psy) {
    const PsyTables& t = *psy->tables;
    int j = 0;
    int p = 0;
    // The limit stays within the partitions' lines (509 of 509 at 16000 Hz
    // at most); the walk never passes the last partition, where no line
    // counts are.
    while (j < psy->tonality_line_limit && p < t.long_partition_count) {
        double e = psy->line_energy[j];
        // Weighting by energy makes the later quotient of the two sums the energy-weighted mean
        // unpredictability, so loud lines decide a partition's tonality and quiet ones barely
        // count.
        double w = psy->line_energy[j] * psy->unpredictability[j];
        // A partition belongs to this loop if its first line lies below the limit, even when it
        // reaches beyond. The lines past the limit then use whatever unpredictability holds there,
        // which psymodel_setup filled with 0.4.
        for (int i = 1; i < t.long_partition_lines[p]; ++i) {
            e += psy->line_energy[j + i];
            w += psy->line_energy[j + i] * psy->unpredictability[j + i];
        }
        psy->partition_energy[p] = e;
        psy->partition_weighted_energy[p] = w;
        j += t.long_partition_lines[p];
        ++p;
    }
    for (; p < t.long_partition_count; ++p) {
        double e = psy->line_energy[j];
        for (int i = 1; i < t.long_partition_lines[p]; ++i) e += psy->line_energy[j + i];
        psy->partition_energy[p] = e;
        // Above the limit tonality is not measured and each line counts as 0.4 unpredictable. A
        // receiver fed by such partitions alone gets a masking ratio of about 0.77.
        psy->partition_weighted_energy[p] = 0.4 * e;
        j += t.long_partition_lines[p];
    }
}

// Masking ratio from the spread tonality w / e: tonal partitions mask
// weakly (10^-1.2), noise-like ones fully; log-linear between.
double masking_ratio(double e, double w) {
    // Without energy there is no quotient to form; the zero ratio makes the noise level 0 and
    // leaves the threshold to the quiet threshold.
    if (e == 0.0) return 0.0;
    const double t = w / e;
    // The two bounds are where the log-linear line meets the constants, so the ratio has no jump:
    // the line gives ln = -2.763 at 0.0488 and 0 at 0.4989.
    if (t <= 0.04875584301) return std::exp(-2.7631021116);
    if (t > 0.4989003827) return 1.0;
    // A straight line in the logarithms. For t = 0.2: ln t = -1.609, times 1.188 plus 0.826 gives
    // -1.086, a ratio of about 0.34.
    return std::exp(std::log(t) * 1.188133907988 + 0.8261675313684);
}

// The spread sums of one group of receivers from its interleaved rows:
// out[lane] = sum over k of group[k][lane] * x[first + k], each lane from 0.0
// with k rising, as the receiver's own sum adds; for `values` inputs x at
// once (partition energies, weighted energies), sharing the rows' loads.
// Two lanes per SSE2 vector, or four per AVX vector where allowed.
template <int values>
void spread_group_sse2(const double (*group)[SPREAD_LANES], int first, int count,
                       const double* const x[values], double out[values][SPREAD_LANES]) {
#if defined(__SSE2__)
    __m128d lo[values], hi[values];
    for (int v = 0; v < values; ++v) lo[v] = hi[v] = _mm_setzero_pd();
    for (int k = 0; k < count; ++k) {
        // These are aligned loads, so the interleaved tables must start on a 16-byte boundary. The
        // sums go out with unaligned stores and put no such demand on out.
        const __m128d s_lo = _mm_load_pd(group[k]);
        const __m128d s_hi = _mm_load_pd(group[k] + 2);
        for (int v = 0; v < values; ++v) {
            const __m128d xk = _mm_set1_pd(x[v][first + k]);
            lo[v] = _mm_add_pd(lo[v], _mm_mul_pd(s_lo, xk));
            hi[v] = _mm_add_pd(hi[v], _mm_mul_pd(s_hi, xk));
        }
    }
    for (int v = 0; v < values; ++v) {
        _mm_storeu_pd(out[v], lo[v]);
        _mm_storeu_pd(out[v] + 2, hi[v]);
    }
#else
    // The portable form adds in the same order of k, lane by lane, so the tables and callers need
    // no variant of their own.
    for (int v = 0; v < values; ++v) {
        for (int lane = 0; lane < SPREAD_LANES; ++lane) {
            double sum = 0.0;
            for (int k = 0; k < count; ++k) sum += group[k][lane] * x[v][first + k];
            out[v][lane] = sum;
        }
    }
#endif
}

#if defined(__x86_64__) && defined(__GNUC__)
#define KREL_SPREAD_AVX 1
template <int values>
__attribute__((target("avx"))) void spread_group_avx(const double (*group)[SPREAD_LANES], int first,
                                                     int count, const double* const x[values],
                                                     double out[values][SPREAD_LANES]) {
    __m256d sum[values];
    for (int v = 0; v < values; ++v) sum[v] = _mm256_setzero_pd();
    for (int k = 0; k < count; ++k) {
        // This aligned load needs the tables on a 32-byte boundary, stricter than the SSE2 form.
        // The product and the sum are separate operations with k rising, as in the two-lane form.
        const __m256d s = _mm256_load_pd(group[k]);
        for (int v = 0; v < values; ++v)
            sum[v] = _mm256_add_pd(sum[v], _mm256_mul_pd(s, _mm256_set1_pd(x[v][first + k])));
    }
    for (int v = 0; v < values; ++v) _mm256_storeu_pd(out[v], sum[v]);
}
#endif

// spread[v][b] for every receiver b < rows (and up to SPREAD_LANES - 1
// slots past them, which take the empty lanes' zeros).
template <int values>
void spread_all(const double (*groups)[PSY_MAX_PARTITIONS][SPREAD_LANES],
                const int (*group_range)[2], int rows, const double* const x[values],
                double spread[values][PSY_MAX_PARTITIONS + SPREAD_LANES]) {
    double out[values][SPREAD_LANES];
#if defined(KREL_SPREAD_AVX)
    // Asked once per call, not per group; the AVX kernel must not be entered on a processor
    // without it.
    const bool wide = cpu_has_avx() != 0;
#endif
    // Runs over whole groups: 62 rows take 16 passes and write 64 slots, which is why the spread
    // arrays carry SPREAD_LANES extra entries.
    for (int i = 0; SPREAD_LANES * i < rows; ++i) {
#if defined(KREL_SPREAD_AVX)
        if (wide) {
            spread_group_avx<values>(groups[i], group_range[i][0], group_range[i][1], x, out);
        } else
#endif
        {
            spread_group_sse2<values>(groups[i], group_range[i][0], group_range[i][1], x, out);
        }
        for (int v = 0; v < values; ++v)
            for (int lane = 0; lane < SPREAD_LANES; ++lane)
                spread[v][SPREAD_LANES * i + lane] = out[v][lane];
    }
}

void long_partition_thresholds(PsyState* psy, int c) {
    const PsyTables& t = *psy->tables;
    // The spread energies of every partition first, four receivers at a
    // time (each sum over its spreaders in their order).
    double spread[2][PSY_MAX_PARTITIONS + SPREAD_LANES];
    // Only partitions that a band reads get a threshold; build_psy_tables keeps this count within
    // long_partition_count, and the bands' upper ends below it.
    const int partitions = t.long_threshold_partitions;
    const double* const energies[2] = {psy->partition_energy, psy->partition_weighted_energy};
    spread_all<2>(t.long_spreading_groups, t.long_spreading_group_range, partitions, energies,
                  spread);
    const double* spread_energy = spread[0];
    const double* spread_weighted = spread[1];

    // The entropy is accumulated partition by partition, so it starts afresh here. The previous
    // granule's value must already have been handed out by analyze_granule_masking.
    psy->pending_pe[c] = 0.0;
    for (int p = 0; p < partitions; ++p) {
        const double e = spread_energy[p];
        const double w = spread_weighted[p];
        double ratio = masking_ratio(e, w);
        // The table value is an upper cap on the ratio, so even a noise-like partition masks no
        // more than the table allows.
        if (ratio > t.partition_min_ratio[p]) ratio = t.partition_min_ratio[p];
        const double nb = e * ratio;

        // Pre-echo control: the threshold may not jump above twice the last
        // granule's noise or sixteen times the one before.
        double limited = nb;
        // With 3 last time and 0.25 before that, the limits are 6 and 4, so a new level of 10 is
        // held at 4. Where the stored levels are 0 both limits are 0 and the quiet threshold takes
        // over.
        const double echo1 = 2.0 * psy->prev_partition_noise[c][p];
        const double echo2 = 16.0 * psy->prev2_partition_noise[c][p];
        if (echo1 < limited) limited = echo1;
        if (echo2 < limited) limited = echo2;
        psy->partition_threshold[p] =
            limited > t.long_quiet_threshold[p] ? limited : t.long_quiet_threshold[p];
        // The older slot must take the last value before that is replaced. What is kept is nb, the
        // level before limiting, so one limited granule does not also hold down the next ones.
        psy->prev2_partition_noise[c][p] = psy->prev_partition_noise[c][p];
        psy->prev_partition_noise[c][p] = nb;

        // Adds lines * ln(energy / threshold): 4 lines with energy 100 over a threshold of 10 add
        // about 9.2. The test keeps every term positive and excludes silent partitions, whose
        // energy would be a zero divisor.
        if (psy->partition_threshold[p] < psy->partition_energy[p])
            psy->pending_pe[c] -= t.long_partition_lines[p] *
                                  std::log(psy->partition_threshold[p] / psy->partition_energy[p]);
    }
}

// Wants long blocks unless the entropy is very high or the upper half of
// the short spectra jumps in energy within the granule.
int wants_long_blocks(PsyState* psy, int c) {
    const double pe = psy->pending_pe[c];
    if (pe > 3000.0) return 0;
    float energy[3];
    for (int b = 0; b < 3; ++b) {
        float s = 0.0f;
        for (int k = 64; k < PSY_SHORT_LINES; ++k) s += psy->short_line_energy[b][k];
        energy[b] = s;
    }
    float mn = energy[0];
    float mx = energy[0];
    for (int b = 1; b < 3; ++b) {
        if (energy[b] < mn) mn = energy[b];
        if (energy[b] > mx) mx = energy[b];
    }
    if (30.0f * mn < mx) return 0;
    if (10.0f * mn < mx && pe > 1000.0) return 0;
    return 1;
}

void long_bands(PsyState* psy, int c) {
    const PsyTables& t = *psy->tables;
    MaskingRecord& m = psy->pending_masking[c];
    for (int sb = 0; sb < PSY_LONG_BANDS; ++sb) {
        const int lo = t.long_band_low[sb];
        const int hi = t.long_band_high[sb];
        const double w1 = t.long_band_w1[sb];
        const double w2 = t.long_band_w2[sb];
        // Both sums use the same range and weights, so a band's energy and threshold stay
        // comparable. They land in the pending record, whose former content must have been copied
        // out by then.
        m.energy.long_bands[sb] = band_sum(psy->partition_energy, lo, hi, w1, w2);
        m.threshold.long_bands[sb] = band_sum(psy->partition_threshold, lo, hi, w1, w2);
    }
}

void short_blocks(PsyState* psy, int c) {
    const PsyTables& t = *psy->tables;
    MaskingRecord& m = psy->pending_masking[c];
    // The three blocks' partition energies first, so that their spreading
    // shares the rows' loads.
    double energy[3][PSY_MAX_PARTITIONS];
    for (int b = 0; b < 3; ++b) {
        int j = 0;
        for (int p = 0; p < t.short_partition_count; ++p) {
            // short_partition_lines holds the line count minus one, unlike the long table. A
            // stored 2 means lines j, j + 1 and j + 2, hence the <= in the loop and the + 1 in the
            // step to the next partition.
            float e = psy->short_line_energy[b][j];
            for (int i = 1; i <= t.short_partition_lines[p]; ++i)
                e += psy->short_line_energy[b][j + i];
            energy[b][p] = e;
            j += t.short_partition_lines[p] + 1;
        }
    }
    // Four receivers at a time, each sum over its spreaders in their order.
    double spread[3][PSY_MAX_PARTITIONS + SPREAD_LANES];
    const int partitions = t.short_threshold_partitions;
    const double* const energies[3] = {energy[0], energy[1], energy[2]};
    spread_all<3>(t.short_spreading_groups, t.short_spreading_group_range, partitions, energies,
                  spread);
    for (int b = 0; b < 3; ++b) {
        // The short spreading rows already contain the signal-to-mask ratio, so the spread sum is
        // the threshold itself; tonality and pre-echo control play no part here. The quiet
        // threshold is a floor.
        double threshold[PSY_MAX_PARTITIONS];
        for (int p = 0; p < partitions; ++p)
            threshold[p] = spread[b][p] > t.short_quiet_threshold[p] ? spread[b][p]
                                                                     : t.short_quiet_threshold[p];
        for (int sb = 0; sb < PSY_SHORT_BANDS; ++sb) {
            const int lo = t.short_band_low[sb];
            const int hi = t.short_band_high[sb];
            const double w1 = t.short_band_w1[sb];
            const double w2 = t.short_band_w2[sb];
            m.energy.short_bands[sb][b] = band_sum(energy[b], lo, hi, w1, w2);
            m.threshold.short_bands[sb][b] = band_sum(threshold, lo, hi, w1, w2);
        }
    }
}

// Where left and right are masked alike, the mid and side thresholds may
// rise towards the other channel's level (scaled by the band's factor),
// but never above the other channel's own threshold.
void adjust_ms_value(double* mid_t, double* side_t, double mid_e, double side_e, double left_t,
                     double right_t, double factor) {
    // Acts only where left and right thresholds differ by a factor of at most 1.58, about 2 dB.
    if (!(left_t <= 1.58 * right_t && right_t <= 1.58 * left_t)) return;
    // The factored energy is capped by the other channel's threshold, then raised to the channel's
    // own, so neither threshold falls. With mid_t = 1, side_t = 4, mid_e = 100, side_e = 50 and a
    // factor of 0.05, mid becomes 2.5 and side stays 4. Results wait in locals because the side's
    // bound needs the old mid threshold.
    double mid = factor * side_e;
    if (*side_t < mid) mid = *side_t;
    if (*mid_t > mid) mid = *mid_t;
    double side = factor * mid_e;
    if (*mid_t < side) side = *mid_t;
    if (*side_t > side) side = *side_t;
    *mid_t = mid;
    *side_t = side;
}

void adjust_mid_side_thresholds(PsyState* psy) {
    const PsyTables& t = *psy->tables;
    // Entries 0 to 3 are left, right, mid and side, all of the granule just analysed, so this must
    // run after the loop over all four. Left and right are read but not changed.
    MaskingRecord* m = psy->pending_masking;
    for (int sb = 0; sb < PSY_LONG_BANDS; ++sb)
        adjust_ms_value(&m[2].threshold.long_bands[sb], &m[3].threshold.long_bands[sb],
                        m[2].energy.long_bands[sb], m[3].energy.long_bands[sb],
                        m[0].threshold.long_bands[sb], m[1].threshold.long_bands[sb],
                        t.ms_level_difference_long[sb]);
    for (int sb = 0; sb < PSY_SHORT_BANDS; ++sb)
        for (int b = 0; b < 3; ++b)
            adjust_ms_value(&m[2].threshold.short_bands[sb][b], &m[3].threshold.short_bands[sb][b],
                            m[2].energy.short_bands[sb][b], m[3].energy.short_bands[sb][b],
                            m[0].threshold.short_bands[sb][b], m[1].threshold.short_bands[sb][b],
                            t.ms_level_difference_short[sb]);
}

// log10 of the left/right threshold ratio, 3 where one of them is (nearly) 0.
double lr_term(double a, double b) {
    const double mn = a < b ? a : b;
    const double mx = a < b ? b : a;
    // The comparison comes before the division, so a zero minimum, and two zeros as well, give 3.0
    // without dividing. The cap is continuous, since log10(1000) = 3; thresholds of 1 and 100 give
    // 2.
    return 1000.0 * mn > mx ? std::log10(mx / mn) : 3.0;
}

void mid_side_ratios(PsyState* psy, double* ms_long, double* ms_short) {
    const MaskingRecord* m = psy->pending_masking;
    double sum = 0.0;
    // The divisors below must match the terms added: 16 for bands 5 to 20 of 21 long bands, 27 for
    // three blocks of bands 3 to 11 of 12 short ones. An average of 0.5 gives 0.35; an average of
    // 1 gives 0.7 and is cut to 0.5.
    for (int sb = 5; sb < PSY_LONG_BANDS; ++sb)
        sum += lr_term(m[0].threshold.long_bands[sb], m[1].threshold.long_bands[sb]);
    *ms_long = 0.7 * (sum / 16.0);
    if (*ms_long >= 0.5) *ms_long = 0.5;

    sum = 0.0;
    for (int b = 0; b < 3; ++b)
        for (int sb = 3; sb < PSY_SHORT_BANDS; ++sb)
            sum += lr_term(m[0].threshold.short_bands[sb][b], m[1].threshold.short_bands[sb][b]);
    *ms_short = 0.7 * (sum / 27.0);
    if (*ms_short > 0.5) *ms_short = 0.5;
}

// One granule of look-ahead: a long block before a short one becomes a
// start block, the first long block after short ones a stop block.
void decide_block_types(PsyState* psy, const EncoderConfig* config, int wants_long[2],
                        int block_type[2]) {
    const int channels = config->coded_channels;
    if (channels == 2) {
        if (!(wants_long[0] && wants_long[1])) wants_long[0] = wants_long[1] = 0;
    }
    for (int c = 0; c < channels; ++c) {
        int next = NORM_TYPE;
        int& pending = psy->pending_block_type[c];
        if (wants_long[c]) {
            if (pending == SHORT_TYPE) {
                next = STOP_TYPE;
            } else if (pending == START_TYPE) {
                std::fprintf(stderr, "Error in block selecting\n");
                throw InvariantBroken{};
            }
        } else {
            next = SHORT_TYPE;
            if (pending == NORM_TYPE) pending = START_TYPE;
            if (pending == STOP_TYPE) pending = SHORT_TYPE;
        }
        block_type[c] = pending;
        pending = next;
    }
}

}  // namespace

double psy_spreading_function(double bark_i, double bark_j) {
    // The distance is stretched by 3 when the receiver lies above the spreader and by 1.5 when
    // below, so masking reaches further upwards or downwards by different amounts.
    const double x = bark_i >= bark_j ? 3.0 * (bark_i - bark_j) : 1.5 * (bark_i - bark_j);
    double z = 0.0;
    // A dip between 0.5 and 2.5, 0 dB at both ends and -8 dB at x = 1.5.
    if (x >= 0.5 && x <= 2.5) z = 8.0 * ((x - 0.5) * (x - 0.5) - 2.0 * (x - 0.5));
    const double xp = x + 0.474;
    const double y = 15.811389 + 7.5 * xp - 17.5 * std::sqrt(1.0 + xp * xp);
    // The cut-off tests the main curve alone and returns an exact zero, on which the range search
    // relies. At equal bark values the curve is about 0 dB, a factor of 1. A receiver 0.5 above
    // its spreader has x = 1.5 and about -8.1 - 8 = -16.1 dB, a factor near 0.025.
    if (y <= -60.0) return 0.0;
    return std::exp((z + y) * LN10_TENTH);
}

void load_psy_tables(double sample_rate, PsyTables* t) {
    const double* d = psy_data;
    const double* const end = psy_data + PSY_DATA_SIZE;
    double bark[PSY_MAX_PARTITIONS];

    for (int section = 0; section < 4; ++section) {
        for (int block = 0; block < 6; ++block) {
            KREL_CHECK(d + 2 <= end);
            const double rate = d[0];
            const int n = static_cast<int>(d[1]) + 1;
            d += 2;
            KREL_CHECK(n >= 1 && d + n * PSY_DATA_ROW <= end);
            if (rate != sample_rate) {
                d += n * PSY_DATA_ROW;
                continue;
            }
            switch (section) {
                case 0: {  // long partitions
                    KREL_CHECK(n <= PSY_MAX_PARTITIONS - 1);
                    int line = 0;
                    for (int j = 0; j < n; ++j, d += PSY_DATA_ROW) {
                        if (static_cast<int>(d[0]) != j) {
                            std::fprintf(stderr, "1. please check \"psy_data\"");
                            table_error();
                        }
                        t->long_partition_lines[j] = static_cast<int>(d[1]);
                        t->partition_min_ratio[j] = std::exp(-(d[2] - 6.0) * LN10_TENTH);
                        t->long_quiet_threshold[j] = d[3];
                        bark[j] = d[5];
                        for (int i = 0; i < t->long_partition_lines[j]; ++i) {
                            KREL_CHECK(line < PSY_LONG_LINES);
                            t->line_partition[line++] = j;
                        }
                    }
                    fill_spreading(t->long_spreading, bark, n);
                    break;
                }
                case 1: {  // short partitions
                    KREL_CHECK(n <= PSY_MAX_PARTITIONS);
                    int lines = 0;
                    for (int j = 0; j < n; ++j, d += PSY_DATA_ROW) {
                        t->short_partition_lines[j] = static_cast<int>(d[1]);
                        t->short_quiet_threshold[j] = d[2];
                        t->short_ratio[j] = d[4];
                        bark[j] = d[5];
                        if (static_cast<int>(d[0]) != j) {
                            std::fprintf(stderr, "3. please check \"psy_data\"");
                            table_error();
                        }
                        lines += t->short_partition_lines[j];
                        t->short_partition_lines[j] -= 1;
                    }
                    KREL_CHECK(lines <= PSY_SHORT_LINES);
                    t->short_partition_lines[n] = -1;
                    fill_spreading(t->short_spreading, bark, n);
                    break;
                }
                default: {  // long (2) or short (3) bands
                    const bool is_long = section == 2;
                    const int bands = is_long ? PSY_LONG_BANDS : PSY_SHORT_BANDS;
                    KREL_CHECK(n >= bands);
                    int* low = is_long ? t->long_band_low : t->short_band_low;
                    int* high = is_long ? t->long_band_high : t->short_band_high;
                    double* w1 = is_long ? t->long_band_w1 : t->short_band_w1;
                    double* w2 = is_long ? t->long_band_w2 : t->short_band_w2;
                    for (int j = 0; j < bands; ++j) {
                        const double* row = d + j * PSY_DATA_ROW;
                        low[j] = static_cast<int>(row[2]);
                        high[j] = static_cast<int>(row[3]);
                        w1[j] = row[4];
                        w2[j] = row[5];
                        if (static_cast<int>(row[0]) != j) {
                            std::fprintf(stderr, "30:please check \"psy_data\"\n");
                            table_error();
                        }
                        if (j > 0 && std::fabs(1.0 - w1[j] - w2[j - 1]) > 0.01) {
                            std::fprintf(stderr, is_long ? "31l: please check \"psy_data.\"\n"
                                                         : "31s: please check \"psy_data.\"\n");
                            std::fprintf(stderr, "w1,w2: %f %f \n", w1[j], w2[j - 1]);
                            table_error();
                        }
                        KREL_CHECK(low[j] >= 0 && high[j] >= low[j] &&
                                   high[j] <= PSY_MAX_PARTITIONS - 1);
                    }
                    d += n * PSY_DATA_ROW;
                    break;
                }
            }
        }
    }
}

namespace {

// Everything the model derives from the output rate alone.
void build_psy_tables(int rate, PsyTables* tables) {
    PsyTables& t = *tables;
    // Level-difference factors: 10^-2.5 at the lowest band rising towards 1.
    const double pi = 3.141592653589793;
    // The exponent runs along a cosine from -2.5 towards 0. Short band 6 gives (1 - 0) * 1.25 -
    // 2.5 = -1.25, a factor of about 0.056.
    for (int i = 0; i < PSY_SHORT_BANDS; ++i)
        t.ms_level_difference_short[i] =
            std::pow(10.0, (1.0 - std::cos(pi * i / 12.0)) * 1.25 - 2.5);
    for (int i = 0; i < PSY_LONG_BANDS; ++i)
        t.ms_level_difference_long[i] =
            std::pow(10.0, (1.0 - std::cos(pi * i / 21.0)) * 1.25 - 2.5);

    // Must precede the loading, because the partition count below is taken from the highest entry
    // found.
    for (int& p : t.line_partition) p = -1;
    load_psy_tables(rate, &t);

    int top = -1;
    for (int p : t.line_partition)
        if (p > top) top = p;
    t.long_partition_count = top + 1;
    t.short_partition_count = 0;
    while (t.short_partition_lines[t.short_partition_count] != -1) ++t.short_partition_count;

    // The top band may reach one partition beyond the table: clamp it.
    t.long_threshold_partitions = t.long_band_high[PSY_LONG_BANDS - 1] + 1;
    if (t.long_threshold_partitions > t.long_partition_count) {
        t.long_threshold_partitions = t.long_partition_count;
        t.long_band_high[PSY_LONG_BANDS - 1] = t.long_partition_count - 1;
        // The band now ends on the last real partition, which counts in full since no higher band
        // shares it.
        t.long_band_w2[PSY_LONG_BANDS - 1] = 1.0;
    }
    t.short_threshold_partitions = t.short_band_high[PSY_SHORT_BANDS - 1] + 1;
    if (t.short_threshold_partitions > t.short_partition_count) {
        t.short_threshold_partitions = t.short_partition_count;
        t.short_band_high[PSY_SHORT_BANDS - 1] = t.short_partition_count - 1;
        t.short_band_w2[PSY_SHORT_BANDS - 1] = 1.0;
    }

    // Needs the clamped counts from above. The steps from here depend on each other: ranges first,
    // then scaling within them, then the interleaved copies, which take the scaled values.
    find_spreading_ranges(t.long_spreading, t.long_threshold_partitions, t.long_partition_count,
                          t.long_spreading_range);
    find_spreading_ranges(t.short_spreading, t.short_threshold_partitions, t.short_partition_count,
                          t.short_spreading_range);

    // Long rows spread 10^-0.6 of the energy in total.
    double long_scale[PSY_MAX_PARTITIONS];
    for (double& s : long_scale) s = std::exp(-1.3815510558);
    normalise_rows(t.long_spreading, t.long_threshold_partitions, t.long_spreading_range,
                   long_scale);

    // Short rows carry each partition's signal-to-mask ratio (dB in the
    // table for the MPEG-1 rates).
    if (rate == 48000 || rate == 44100 || rate == 32000)
        for (int b = 0; b < t.short_threshold_partitions; ++b)
            t.short_ratio[b] = std::exp(t.short_ratio[b] * LN10_TENTH);
    // Uses the ratios as row sums, so the conversion from dB has to be finished by now.
    normalise_rows(t.short_spreading, t.short_threshold_partitions, t.short_spreading_range,
                   t.short_ratio);

    group_spreading_rows(t.long_spreading, t.long_threshold_partitions, t.long_spreading_range,
                         t.long_spreading_groups, t.long_spreading_group_range);
    group_spreading_rows(t.short_spreading, t.short_threshold_partitions, t.short_spreading_range,
                         t.short_spreading_groups, t.short_spreading_group_range);
}

}  // namespace

const PsyTables& psy_tables(CodedRate rate) {
    // One set per coded rate, built on first use (thread-safe) and then only
    // read by every stream of that rate.
    static PsyTables tables[CODED_RATES];
    static std::once_flag built[CODED_RATES];
    const int r = static_cast<int>(rate);
    // Threads asking for the same rate wait until the first has built it. If building throws, the
    // flag stays unset and the next call tries again.
    std::call_once(built[r], [r] { build_psy_tables(CODED_RATE_HZ[r], &tables[r]); });
    return tables[r];
}

void psymodel_setup(PsyState* psy, const EncoderConfig* config) {
    psy->pending_block_type[0] = psy->pending_block_type[1] = STOP_TYPE;

    const int rate = config->output_rate_hz;
    psy->tables = &psy_tables(coded_rate(config));

    std::memset(psy->history_hartley, 0, sizeof psy->history_hartley);
    std::memset(psy->history_mirror, 0, sizeof psy->history_mirror);
    std::memset(psy->history_magnitude, 0, sizeof psy->history_magnitude);
    std::memset(psy->pending_masking, 0, sizeof psy->pending_masking);

    // Tonality is measured up to about 8.9 kHz.
    const float limit_khz = 8.8717f;
    int limit = static_cast<int>(static_cast<double>(limit_khz) * 1000.0 * 1024.0 / rate);
    if (limit > MAX_TONALITY_LINE) limit = MAX_TONALITY_LINE;
    if (limit < TONALITY_LONG_LINES) limit = TONALITY_LONG_LINES;
    psy->tonality_line_limit = limit;

    for (float& u : psy->unpredictability) u = 0.4f;
}

void analyze_granule_masking(PsyState* psy, const EncoderConfig* config,
                             const int16_t* const samples[2], int granule, double* mid_side_ratio,
                             double* mid_side_ratio_next, double* side_energy_ratio,
                             MaskingRecord masking[2][2], MaskingRecord masking_ms[2][2],
                             double perceptual_entropy[2], double perceptual_entropy_ms[2],
                             int block_type[2]) {
    KREL_CHECK(granule == 0 || granule == 1);
    KREL_CHECK(config->coded_channels == 1 || config->coded_channels == 2);

    const bool joint = config->channel_mode == 1;
    const int channels = joint ? ANALYSIS_CHANNELS : config->coded_channels;
    int wants_long[2] = {1, 1};

    for (int c = 0; c < channels; ++c) {
        const int slot = c % 2;
        if (c < 2) {
            transform_long_block(psy->long_spectrum[slot], c, samples);
            transform_short_blocks(psy->short_spectrum[slot], c, samples);
            perceptual_entropy[c] = psy->pending_pe[c];
            masking[granule][c] = psy->pending_masking[c];
        } else {
            perceptual_entropy_ms[c - 2] = psy->pending_pe[c];
            masking_ms[granule][c - 2] = psy->pending_masking[c];
            if (c == 2) {
                // The transform is linear: mid and side spectra from left and right.
                for (int k = 0; k < BLKSIZE; ++k) {
                    const float l = psy->long_spectrum[0][k];
                    const float r = psy->long_spectrum[1][k];
                    psy->long_spectrum[0][k] = (l + r) * SQRT_HALF;
                    psy->long_spectrum[1][k] = (l - r) * SQRT_HALF;
                }
                for (int b = 0; b < 3; ++b)
                    for (int k = 0; k < SHORT_BLKSIZE; ++k) {
                        const float l = psy->short_spectrum[0][b][k];
                        const float r = psy->short_spectrum[1][b][k];
                        psy->short_spectrum[0][b][k] = (l + r) * SQRT_HALF;
                        psy->short_spectrum[1][b][k] = (l - r) * SQRT_HALF;
                    }
            }
        }

        line_energies(psy, c, slot);
        long_line_unpredictability(psy, c, psy->long_spectrum[slot]);
        short_line_unpredictability(psy, slot);
        long_partition_energies(psy);
        long_partition_thresholds(psy, c);
        if (c < 2) wants_long[c] = wants_long_blocks(psy, c);
        long_bands(psy, c);
        short_blocks(psy, c);
    }

    if (channels == ANALYSIS_CHANNELS) adjust_mid_side_thresholds(psy);

    double ms_long = 0.0;
    double ms_short = 0.0;
    if (joint) mid_side_ratios(psy, &ms_long, &ms_short);

    decide_block_types(psy, config, wants_long, block_type);

    *mid_side_ratio =
        block_type[0] == SHORT_TYPE ? psy->pending_ms_ratio_short : psy->pending_ms_ratio_long;
    psy->pending_ms_ratio_short = ms_short;
    psy->pending_ms_ratio_long = ms_long;
    *mid_side_ratio_next = ms_long;

    if (channels == ANALYSIS_CHANNELS) {
        *side_energy_ratio = psy->pending_side_energy_ratio;
        psy->pending_side_energy_ratio = 0.0;
        const float total = psy->channel_energy[2] + psy->channel_energy[3];
        if (total > 0.0f) psy->pending_side_energy_ratio = psy->channel_energy[3] / total;
    } else {
        *side_energy_ratio = 0.0;
    }
}

}  // namespace krel
