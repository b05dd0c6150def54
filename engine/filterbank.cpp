// Polyphase analysis filterbank (32 subbands, 18 slots per granule), the
// subband lowpass/highpass, the MDCT of each subband and the aliasing
// butterflies. The subband history holds the previous granule of every
// channel, because each MDCT spans two granules.
#include "engine/filterbank.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/assert.h"
#include "engine/cpu.h"

namespace krel {

namespace {

constexpr double PI = 3.141592653589793;

// Window, cosine and butterfly tables: the same for every stream, built once
// per process.
struct FilterbankTables {
    // Analysis window folded onto the 32 independent cosine phases, laid
    // out by tap so that consecutive phases sit side by side in a vector:
    // window[m][j] = sign(j) C[j + 64 m], added into phase |j - 16| (j <= 48)
    // or 80 - j (j > 48; 0 for j = 48, the phase that folds onto nothing).
    alignas(32) double window[8][64];
    // cosines[n - 1][k] = cos((2k + 1) n pi / 64), k = 0..15, n = 1..31;
    // subbands 31 - k follow from the same values with the odd phases negated.
    alignas(32) double cosines[31][16];
    // MDCT windows by block type, carrying 1/32768 and 1/9 (long) or 1/3
    // (short, row 2, first 12 entries).
    double mdct_window[4][36];
    // DCT-IV kernels the folded MDCT inputs go through, by input:
    // dct4_long[n][m] = cos(pi/72 (2n+1)(2m+1)), consecutive outputs side by
    // side (rows padded to 20 so that every row starts on a 32-byte boundary).
    alignas(32) double dct4_long[18][20];
    alignas(16) double dct4_short[6][6];
    double cs[8];
    double ca[8];
};

FilterbankTables build_filterbank_tables();

// Built on first use (thread-safe), then only read.
const FilterbankTables& filterbank_tables() {
    static const FilterbankTables t = build_filterbank_tables();
    return t;
}

const double ALIAS_COEFFICIENTS[8] = {-0.6,   -0.535, -0.33,   -0.185,
                                      -0.095, -0.041, -0.0142, -0.0037};

// MDCT folding: a 2N-point MDCT of x equals the N-point DCT-IV of u, with
// quarters q = N/2: u[n] = -x[3q-1-n] - x[3q+n] (n < q), x[n-q] - x[3q-1-n] (q <= n < 2q).
template <int N>
void mdct_fold(double u[N], const double* x) {
    constexpr int q = N / 2;
    for (int n = 0; n < q; ++n) u[n] = -x[3 * q - 1 - n] - x[3 * q + n];
    for (int n = q; n < N; ++n) u[n] = x[n - q] - x[3 * q - 1 - n];
}

// The DCT-IV out[m] = sum_n kernel[n][m] u[n * stride], every output's sum
// from 0.0 with n rising; the outputs sit side by side in vectors (ROW:
// the kernel's row length), so no sum changes its order.
template <int N, int ROW>
void dct4(double out[N], const double* u, int stride, const double (*kernel)[ROW]) {
#if defined(__SSE2__)
    static_assert(N % 2 == 0, "pairs of outputs");
    __m128d sum[N / 2];
    for (__m128d& s : sum) s = _mm_setzero_pd();
    for (int n = 0; n < N; ++n) {
        const __m128d un = _mm_set1_pd(u[n * stride]);
        for (int v = 0; v < N / 2; ++v)
            sum[v] = _mm_add_pd(sum[v], _mm_mul_pd(_mm_load_pd(&kernel[n][2 * v]), un));
    }
    for (int v = 0; v < N / 2; ++v) _mm_storeu_pd(out + 2 * v, sum[v]);
#else
    for (int m = 0; m < N; ++m) {
        double sum = 0.0;
        for (int n = 0; n < N; ++n) sum += kernel[n][m] * u[n * stride];
        out[m] = sum;
    }
#endif
}

#if defined(__x86_64__) && defined(__GNUC__)
#define KREL_MDCT_AVX 1
// The long DCT-IV with outputs 0..15 four to a vector and 16, 17 as a pair:
// the same products and sums as dct4<18>.
__attribute__((target("avx"))) void dct4_long_avx(double out[18], const double* u, int stride,
                                                  const double (*kernel)[20]) {
    __m256d sum[4];
    for (__m256d& s : sum) s = _mm256_setzero_pd();
    __m128d tail = _mm_setzero_pd();
    for (int n = 0; n < 18; ++n) {
        const double value = u[n * stride];
        const __m256d un = _mm256_set1_pd(value);
        for (int v = 0; v < 4; ++v)
            sum[v] = _mm256_add_pd(sum[v], _mm256_mul_pd(_mm256_load_pd(&kernel[n][4 * v]), un));
        tail = _mm_add_pd(tail, _mm_mul_pd(_mm_load_pd(&kernel[n][16]), _mm_set1_pd(value)));
    }
    for (int v = 0; v < 4; ++v) _mm256_storeu_pd(out + 4 * v, sum[v]);
    _mm_storeu_pd(out + 16, tail);
}
#endif

// Subbands inside a transition band are tapered with a quarter cosine: 1 at
// the start of the band, 0 at its end (lowpass) or the other way (highpass).
void compute_subband_weights(FilterbankState* state, const EncoderConfig* config) {
    const int first_kept = std::max(config->highpass_cut_band + 1, 0);
    const int end_kept = std::min(config->lowpass_cut_band, SBLIMIT);
    for (double& w : state->subband_weight) w = 1.0;
    if (config->subband_filter_off == 0) {
        const double lowpass_start = config->lowpass_start;
        const double lowpass_end = config->lowpass_end;
        const double highpass_start = config->highpass_start;
        const double highpass_end = config->highpass_end;
        for (int k = first_kept; k < end_kept; ++k) {
            const double f = k / 31.0;
            double& w = state->subband_weight[k];
            if (lowpass_start < f && f < lowpass_end) {
                w *= std::cos((lowpass_start - f) * (PI / 2) / (lowpass_end - lowpass_start));
            }
            if (highpass_start < f && f < highpass_end) {
                w *= std::cos((highpass_end - f) * (PI / 2) / (highpass_end - highpass_start));
            }
        }
    }
}

}  // namespace

void filterbank_begin(FilterbankState* state, const EncoderConfig* config) {
    compute_subband_weights(state, config);
}

// BEGIN ANALYSIS_WINDOW
// Generated by tools/gen_analysis_window.py; do not edit by hand.
const double ANALYSIS_WINDOW[512] = {
    0.000000000,  -0.000000477, -0.000000477, -0.000000477, -0.000000477, -0.000000477,
    -0.000000477, -0.000000954, -0.000000954, -0.000000954, -0.000000954, -0.000001431,
    -0.000001431, -0.000001907, -0.000001907, -0.000002384, -0.000002384, -0.000002861,
    -0.000003338, -0.000003338, -0.000003815, -0.000004292, -0.000004768, -0.000005245,
    -0.000006199, -0.000006676, -0.000007629, -0.000008106, -0.000009060, -0.000010014,
    -0.000011444, -0.000012398, -0.000013828, -0.000014782, -0.000016689, -0.000018120,
    -0.000019550, -0.000021458, -0.000023365, -0.000025272, -0.000027657, -0.000030041,
    -0.000032425, -0.000034809, -0.000037670, -0.000040531, -0.000043392, -0.000046253,
    -0.000049591, -0.000052929, -0.000055790, -0.000059605, -0.000062943, -0.000066280,
    -0.000070095, -0.000073433, -0.000076771, -0.000080585, -0.000083923, -0.000087261,
    -0.000090599, -0.000093460, -0.000096321, -0.000099182, 0.000101566,  0.000103951,
    0.000105858,  0.000107288,  0.000108242,  0.000108719,  0.000108719,  0.000108242,
    0.000106812,  0.000105381,  0.000102520,  0.000099182,  0.000095367,  0.000090122,
    0.000084400,  0.000077724,  0.000069618,  0.000060558,  0.000050545,  0.000039577,
    0.000027180,  0.000013828,  -0.000000954, -0.000017166, -0.000034332, -0.000052929,
    -0.000072956, -0.000093937, -0.000116348, -0.000140190, -0.000165462, -0.000191212,
    -0.000218868, -0.000247478, -0.000277042, -0.000307560, -0.000339031, -0.000371456,
    -0.000404358, -0.000438213, -0.000472546, -0.000507355, -0.000542164, -0.000576973,
    -0.000611782, -0.000646591, -0.000680923, -0.000714302, -0.000747204, -0.000779152,
    -0.000809669, -0.000838757, -0.000866413, -0.000891685, -0.000915051, -0.000935555,
    -0.000954151, -0.000968933, -0.000980854, -0.000989437, -0.000994205, -0.000995159,
    -0.000991821, -0.000983715, 0.000971317,  0.000953674,  0.000930786,  0.000902653,
    0.000868797,  0.000829220,  0.000783920,  0.000731945,  0.000674248,  0.000610352,
    0.000539303,  0.000462532,  0.000378609,  0.000288486,  0.000191689,  0.000088215,
    -0.000021458, -0.000137329, -0.000259876, -0.000388145, -0.000522137, -0.000661850,
    -0.000806808, -0.000956535, -0.001111031, -0.001269817, -0.001432419, -0.001597881,
    -0.001766682, -0.001937389, -0.002110004, -0.002283096, -0.002457142, -0.002630711,
    -0.002803326, -0.002974033, -0.003141880, -0.003306866, -0.003467083, -0.003622532,
    -0.003771782, -0.003914356, -0.004048824, -0.004174709, -0.004290581, -0.004395962,
    -0.004489899, -0.004570484, -0.004638195, -0.004691124, -0.004728317, -0.004748821,
    -0.004752159, -0.004737377, -0.004703045, -0.004649162, -0.004573822, -0.004477024,
    -0.004357815, -0.004215240, -0.004049301, -0.003858566, -0.003643036, -0.003401756,
    0.003134727,  0.002841473,  0.002521515,  0.002174854,  0.001800537,  0.001399517,
    0.000971317,  0.000515938,  0.000033379,  -0.000475883, -0.001011848, -0.001573563,
    -0.002161503, -0.002774239, -0.003411293, -0.004072189, -0.004756451, -0.005462170,
    -0.006189346, -0.006937027, -0.007703304, -0.008487225, -0.009287834, -0.010103703,
    -0.010933399, -0.011775017, -0.012627602, -0.013489246, -0.014358521, -0.015233517,
    -0.016112804, -0.016994476, -0.017876148, -0.018756866, -0.019634247, -0.020506859,
    -0.021372318, -0.022228718, -0.023074150, -0.023907185, -0.024725437, -0.025527000,
    -0.026310921, -0.027073860, -0.027815342, -0.028532982, -0.029224873, -0.029890060,
    -0.030526638, -0.031132698, -0.031706810, -0.032248020, -0.032754898, -0.033225536,
    -0.033659935, -0.034055710, -0.034412861, -0.034730434, -0.035007000, -0.035242081,
    -0.035435200, -0.035586357, -0.035694122, -0.035758972, 0.035780907,  0.035758972,
    0.035694122,  0.035586357,  0.035435200,  0.035242081,  0.035007000,  0.034730434,
    0.034412861,  0.034055710,  0.033659935,  0.033225536,  0.032754898,  0.032248020,
    0.031706810,  0.031132698,  0.030526638,  0.029890060,  0.029224873,  0.028532982,
    0.027815342,  0.027073860,  0.026310921,  0.025527000,  0.024725437,  0.023907185,
    0.023074150,  0.022228718,  0.021372318,  0.020506859,  0.019634247,  0.018756866,
    0.017876148,  0.016994476,  0.016112804,  0.015233517,  0.014358521,  0.013489246,
    0.012627602,  0.011775017,  0.010933399,  0.010103703,  0.009287834,  0.008487225,
    0.007703304,  0.006937027,  0.006189346,  0.005462170,  0.004756451,  0.004072189,
    0.003411293,  0.002774239,  0.002161503,  0.001573563,  0.001011848,  0.000475883,
    -0.000033379, -0.000515938, -0.000971317, -0.001399517, -0.001800537, -0.002174854,
    -0.002521515, -0.002841473, 0.003134727,  0.003401756,  0.003643036,  0.003858566,
    0.004049301,  0.004215240,  0.004357815,  0.004477024,  0.004573822,  0.004649162,
    0.004703045,  0.004737377,  0.004752159,  0.004748821,  0.004728317,  0.004691124,
    0.004638195,  0.004570484,  0.004489899,  0.004395962,  0.004290581,  0.004174709,
    0.004048824,  0.003914356,  0.003771782,  0.003622532,  0.003467083,  0.003306866,
    0.003141880,  0.002974033,  0.002803326,  0.002630711,  0.002457142,  0.002283096,
    0.002110004,  0.001937389,  0.001766682,  0.001597881,  0.001432419,  0.001269817,
    0.001111031,  0.000956535,  0.000806808,  0.000661850,  0.000522137,  0.000388145,
    0.000259876,  0.000137329,  0.000021458,  -0.000088215, -0.000191689, -0.000288486,
    -0.000378609, -0.000462532, -0.000539303, -0.000610352, -0.000674248, -0.000731945,
    -0.000783920, -0.000829220, -0.000868797, -0.000902653, -0.000930786, -0.000953674,
    0.000971317,  0.000983715,  0.000991821,  0.000995159,  0.000994205,  0.000989437,
    0.000980854,  0.000968933,  0.000954151,  0.000935555,  0.000915051,  0.000891685,
    0.000866413,  0.000838757,  0.000809669,  0.000779152,  0.000747204,  0.000714302,
    0.000680923,  0.000646591,  0.000611782,  0.000576973,  0.000542164,  0.000507355,
    0.000472546,  0.000438213,  0.000404358,  0.000371456,  0.000339031,  0.000307560,
    0.000277042,  0.000247478,  0.000218868,  0.000191212,  0.000165462,  0.000140190,
    0.000116348,  0.000093937,  0.000072956,  0.000052929,  0.000034332,  0.000017166,
    0.000000954,  -0.000013828, -0.000027180, -0.000039577, -0.000050545, -0.000060558,
    -0.000069618, -0.000077724, -0.000084400, -0.000090122, -0.000095367, -0.000099182,
    -0.000102520, -0.000105381, -0.000106812, -0.000108242, -0.000108719, -0.000108719,
    -0.000108242, -0.000107288, -0.000105858, -0.000103951, 0.000101566,  0.000099182,
    0.000096321,  0.000093460,  0.000090599,  0.000087261,  0.000083923,  0.000080585,
    0.000076771,  0.000073433,  0.000070095,  0.000066280,  0.000062943,  0.000059605,
    0.000055790,  0.000052929,  0.000049591,  0.000046253,  0.000043392,  0.000040531,
    0.000037670,  0.000034809,  0.000032425,  0.000030041,  0.000027657,  0.000025272,
    0.000023365,  0.000021458,  0.000019550,  0.000018120,  0.000016689,  0.000014782,
    0.000013828,  0.000012398,  0.000011444,  0.000010014,  0.000009060,  0.000008106,
    0.000007629,  0.000006676,  0.000006199,  0.000005245,  0.000004768,  0.000004292,
    0.000003815,  0.000003338,  0.000003338,  0.000002861,  0.000002384,  0.000002384,
    0.000001907,  0.000001907,  0.000001431,  0.000001431,  0.000000954,  0.000000954,
    0.000000954,  0.000000954,  0.000000477,  0.000000477,  0.000000477,  0.000000477,
    0.000000477,  0.000000477,
};
// END ANALYSIS_WINDOW

namespace {

FilterbankTables build_filterbank_tables() {
    FilterbankTables t{};
    // Phase (i mod 64) - 16 = p: cos is even in p, cos(...(64 - p)...) flips
    // the sign and p = 32 gives 0, so 32 phases 0..31 carry everything.
    for (int j = 0; j < 64; ++j) {
        const int p = j - 16;
        int target = p;
        double sign = 1.0;
        if (p < 0) {
            target = -p;
        } else if (p == 32) {
            target = -1;
        } else if (p > 32) {
            target = 64 - p;
            sign = -1.0;
        }
        for (int m = 0; m < 8; ++m) {
            t.window[m][j] = target < 0 ? 0.0 : sign * ANALYSIS_WINDOW[j + 64 * m];
        }
    }
    for (int k = 0; k < 16; ++k) {
        for (int n = 1; n < 32; ++n) t.cosines[n - 1][k] = std::cos((2 * k + 1) * n * PI / 64);
    }

    constexpr double long_scale = 1.0 / (9 * 32768.0);
    constexpr double short_scale = 1.0 / (3 * 32768.0);
    for (int i = 0; i < 36; ++i) {
        const double normal = std::sin(PI / 36 * (i + 0.5));
        t.mdct_window[NORM_TYPE][i] = normal * long_scale;
        double start = 0.0;
        if (i < 18)
            start = normal;
        else if (i < 24)
            start = 1.0;
        else if (i < 30)
            start = std::sin(PI / 12 * (i - 18 + 0.5));
        t.mdct_window[START_TYPE][i] = start * long_scale;
        double stop = 0.0;
        if (i >= 18)
            stop = normal;
        else if (i >= 12)
            stop = 1.0;
        else if (i >= 6)
            stop = std::sin(PI / 12 * (i - 6 + 0.5));
        t.mdct_window[STOP_TYPE][i] = stop * long_scale;
        t.mdct_window[SHORT_TYPE][i] = i < 12 ? std::sin(PI / 12 * (i + 0.5)) * short_scale : 0.0;
    }
    for (int m = 0; m < 18; ++m) {
        for (int n = 0; n < 18; ++n)
            t.dct4_long[n][m] = std::cos(PI / 72 * (2 * n + 1) * (2 * m + 1));
    }
    for (int m = 0; m < 6; ++m) {
        for (int n = 0; n < 6; ++n)
            t.dct4_short[n][m] = std::cos(PI / 24 * (2 * n + 1) * (2 * m + 1));
    }
    for (int i = 0; i < 8; ++i) {
        const double c = ALIAS_COEFFICIENTS[i];
        const double root = std::sqrt(1.0 + c * c);
        t.cs[i] = 1.0 / root;
        t.ca[i] = c / root;
    }
    return t;
}

const FilterbankTables& tables = filterbank_tables();

// Window sums (sums[j] = sum over m of window[m][j] X[j + 64 m], m rising)
// and cosine sums (even and odd phases, n rising) of one slot, W lanes of
// consecutive phases or subbands per vector.
#if defined(__SSE2__)
void polyphase_sums_sse2(const FilterbankTables& t, const double* X, double sums[64]) {
    for (int j = 0; j < 64; j += 2) {
        __m128d sum = _mm_setzero_pd();
        for (int m = 0; m < 8; ++m)
            sum = _mm_add_pd(
                sum, _mm_mul_pd(_mm_load_pd(&t.window[m][j]), _mm_loadu_pd(X + j + 64 * m)));
        _mm_storeu_pd(sums + j, sum);
    }
}

void polyphase_cosines_sse2(const FilterbankTables& t, const double folded[32], double even[16],
                            double odd[16]) {
    for (int k = 0; k < 16; k += 2) {
        __m128d e = _mm_set1_pd(folded[0]);
        __m128d o = _mm_setzero_pd();
        for (int n = 1; n < 32; n += 2) {
            o = _mm_add_pd(o,
                           _mm_mul_pd(_mm_load_pd(&t.cosines[n - 1][k]), _mm_set1_pd(folded[n])));
            if (n + 1 < 32)
                e = _mm_add_pd(
                    e, _mm_mul_pd(_mm_load_pd(&t.cosines[n][k]), _mm_set1_pd(folded[n + 1])));
        }
        _mm_storeu_pd(even + k, e);
        _mm_storeu_pd(odd + k, o);
    }
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define KREL_POLYPHASE_AVX 1
__attribute__((target("avx"))) void polyphase_sums_avx(const FilterbankTables& t, const double* X,
                                                       double sums[64]) {
    for (int j = 0; j < 64; j += 4) {
        __m256d sum = _mm256_setzero_pd();
        for (int m = 0; m < 8; ++m)
            sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_load_pd(&t.window[m][j]),
                                                   _mm256_loadu_pd(X + j + 64 * m)));
        _mm256_storeu_pd(sums + j, sum);
    }
}

__attribute__((target("avx"))) void polyphase_cosines_avx(const FilterbankTables& t,
                                                          const double folded[32], double even[16],
                                                          double odd[16]) {
    __m256d e[4], o[4];
    for (int v = 0; v < 4; ++v) {
        e[v] = _mm256_set1_pd(folded[0]);
        o[v] = _mm256_setzero_pd();
    }
    for (int n = 1; n < 32; n += 2) {
        const __m256d f = _mm256_set1_pd(folded[n]);
        for (int v = 0; v < 4; ++v)
            o[v] = _mm256_add_pd(o[v], _mm256_mul_pd(_mm256_load_pd(&t.cosines[n - 1][4 * v]), f));
        if (n + 1 < 32) {
            const __m256d g = _mm256_set1_pd(folded[n + 1]);
            for (int v = 0; v < 4; ++v)
                e[v] = _mm256_add_pd(e[v], _mm256_mul_pd(_mm256_load_pd(&t.cosines[n][4 * v]), g));
        }
    }
    for (int v = 0; v < 4; ++v) {
        _mm256_storeu_pd(even + 4 * v, e[v]);
        _mm256_storeu_pd(odd + 4 * v, o[v]);
    }
}
#endif

int widest_lanes() {
#if defined(KREL_POLYPHASE_AVX)
    if (cpu_has_avx()) return 4;
#endif
#if defined(__SSE2__)
    return 2;
#else
    return 1;
#endif
}

// The analysis of one slot from X[i] (i = 0..511, X[0] the newest sample)
// already in double: a granule converts its samples once for all 18 slots.
// Every sum keeps its own order of additions whatever the vector width
// (lanes 4, 2 or 1; a width the build or processor lacks falls back).
void polyphase_of_doubles(const double* X, double out32[SBLIMIT], int lanes) {
    const FilterbankTables& t = tables;
    double sums[64];
    double even[16];
    double odd[16];
    lanes = std::min(lanes, widest_lanes());
    if (lanes == 4) {
#if defined(KREL_POLYPHASE_AVX)
        polyphase_sums_avx(t, X, sums);
#endif
    } else if (lanes == 2) {
#if defined(__SSE2__)
        polyphase_sums_sse2(t, X, sums);
#endif
    } else {
        for (int j = 0; j < 64; ++j) {
            double sum = 0.0;
            for (int m = 0; m < 8; ++m) sum += t.window[m][j] * X[j + 64 * m];
            sums[j] = sum;
        }
    }
    // Phase n collects sums[16 - n] and sums[16 + n] (n <= 16), or sums[16 + n]
    // and sums[80 - n] (n > 16), from 0.0 in rising j.
    double folded[32];
    folded[0] = 0.0 + sums[16];
#if defined(__SSE2__)
    // Two phases per vector, the falling indices loaded as reversed pairs.
    const __m128d zero = _mm_setzero_pd();
    for (int n = 1; n <= 15; n += 2) {
        __m128d a = _mm_loadu_pd(&sums[15 - n]);
        a = _mm_shuffle_pd(a, a, 1);
        const __m128d b = _mm_loadu_pd(sums + 16 + n);
        _mm_storeu_pd(folded + n, _mm_add_pd(_mm_add_pd(zero, a), b));
    }
    for (int n = 17; n <= 29; n += 2) {
        const __m128d a = _mm_loadu_pd(sums + 16 + n);
        // sums[79 - n] and sums[80 - n]; the index is formed first, so that
        // no pointer outside the array is ever made.
        __m128d b = _mm_loadu_pd(&sums[79 - n]);
        b = _mm_shuffle_pd(b, b, 1);
        _mm_storeu_pd(folded + n, _mm_add_pd(_mm_add_pd(zero, a), b));
    }
    folded[31] = (0.0 + sums[47]) + sums[49];
#else
    for (int n = 1; n <= 16; ++n) folded[n] = (0.0 + sums[16 - n]) + sums[16 + n];
    for (int n = 17; n < 32; ++n) folded[n] = (0.0 + sums[16 + n]) + sums[80 - n];
#endif
    if (lanes == 4) {
#if defined(KREL_POLYPHASE_AVX)
        polyphase_cosines_avx(t, folded, even, odd);
#endif
    } else if (lanes == 2) {
#if defined(__SSE2__)
        polyphase_cosines_sse2(t, folded, even, odd);
#endif
    } else {
        for (int k = 0; k < 16; ++k) {
            double e = folded[0];
            double o = 0.0;
            for (int n = 2; n < 32; n += 2) e += t.cosines[n - 1][k] * folded[n];
            for (int n = 1; n < 32; n += 2) o += t.cosines[n - 1][k] * folded[n];
            even[k] = e;
            odd[k] = o;
        }
    }
    // Subbands k and 31 - k share the cosines; the odd phases change sign.
#if defined(__SSE2__)
    for (int k = 0; k < 16; k += 2) {
        const __m128d e = _mm_loadu_pd(even + k);
        const __m128d o = _mm_loadu_pd(odd + k);
        _mm_storeu_pd(out32 + k, _mm_add_pd(e, o));
        const __m128d d = _mm_sub_pd(e, o);
        _mm_storeu_pd(out32 + 30 - k, _mm_shuffle_pd(d, d, 1));
    }
#else
    for (int k = 0; k < 16; ++k) {
        out32[k] = even[k] + odd[k];
        out32[31 - k] = even[k] - odd[k];
    }
#endif
}

}  // namespace

namespace {

// out[i] = samples[count - 1 - i] as doubles (exact); count a multiple of 8.
void reverse_to_doubles(const int16_t* samples, int count, double* out) {
    int i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= count; i += 8) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + count - 8 - i));
        v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
        v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
        v = _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2));
        const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
        const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
        _mm_storeu_pd(out + i, _mm_cvtepi32_pd(lo));
        _mm_storeu_pd(out + i + 2, _mm_cvtepi32_pd(_mm_shuffle_epi32(lo, _MM_SHUFFLE(1, 0, 3, 2))));
        _mm_storeu_pd(out + i + 4, _mm_cvtepi32_pd(hi));
        _mm_storeu_pd(out + i + 6, _mm_cvtepi32_pd(_mm_shuffle_epi32(hi, _MM_SHUFFLE(1, 0, 3, 2))));
    }
#endif
    for (; i < count; ++i) out[i] = samples[count - 1 - i];
}

}  // namespace

void polyphase_analysis(const int16_t* samples, double out32[SBLIMIT]) {
    polyphase_analysis_lanes(samples, out32, 4);
}

void polyphase_analysis_lanes(const int16_t* samples, double out32[SBLIMIT], int lanes) {
    double X[512];
    reverse_to_doubles(samples, 512, X);
    polyphase_of_doubles(X, out32, lanes);
}

namespace {

// The long DCT-IV of u[n * stride], four outputs to a vector where the
// processor allows it (wide), else two.
void dct4_long_of(double out18[18], const double* u, int stride, bool wide) {
#if defined(KREL_MDCT_AVX)
    if (wide) {
        dct4_long_avx(out18, u, stride, tables.dct4_long);
        return;
    }
#endif
    (void)wide;
    dct4<18, 20>(out18, u, stride, tables.dct4_long);
}

// The folded long-block inputs of all 32 subbands at once, u[n][k] for the
// window over previous[0..17] then current[0..17] of subband k: each value
// the product and difference the single subband's fold forms (only the
// subbands side by side, so the compiler may put them in vectors).
void fold_long_subbands(const double* window, const double (*previous)[SBLIMIT],
                        const double (*current)[SBLIMIT], double u[18][SBLIMIT]) {
    for (int n = 0; n < 9; ++n) {
        const double w0 = window[26 - n];
        const double w1 = window[27 + n];
        const double* a = current[8 - n];
        const double* b = current[9 + n];
        for (int k = 0; k < SBLIMIT; ++k) u[n][k] = -(w0 * a[k]) - w1 * b[k];
    }
    for (int n = 9; n < 18; ++n) {
        const double w0 = window[n - 9];
        const double w1 = window[26 - n];
        const double* a = previous[n - 9];
        const double* b = previous[26 - n];
        for (int k = 0; k < SBLIMIT; ++k) u[n][k] = w0 * a[k] - w1 * b[k];
    }
}

}  // namespace

void mdct_long(double out18[18], const double in[36]) {
    double u[18];
    mdct_fold<18>(u, in);
    dct4_long_of(out18, u, 1, cpu_has_avx() != 0);
}

void mdct_short(double out18[18], const double in[36]) {
    for (int j = 0; j < 3; ++j) {
        double u[6];
        double lines[6];
        mdct_fold<6>(u, in + 12 * j);
        dct4<6, 6>(lines, u, 1, tables.dct4_short);
        for (int m = 0; m < 6; ++m) out18[3 * m + j] = lines[m];
    }
}

void compute_frame_spectrum(FilterbankState* state, const EncoderConfig* config,
                            const int16_t* channel0, const int16_t* channel1,
                            double spectrum[2][2][GRANULE_LINES], const SideInfo* l3_side) {
    const int first_kept = std::max(config->highpass_cut_band + 1, 0);
    const int end_kept = std::min(config->lowpass_cut_band, SBLIMIT);
    const double* weight = state->subband_weight;

    double windowed[36];
    for (int ch = 0; ch < config->coded_channels; ++ch) {
        const int16_t* samples = ch == 0 ? channel0 : channel1;
        for (int gr = 0; gr < config->granules_per_frame; ++gr) {
            double(*current)[SBLIMIT] = state->subband_history[ch][gr == 0 ? 1 : 0];
            double(*previous)[SBLIMIT] = state->subband_history[ch][gr == 0 ? 0 : 1];

            // The 18 slots read samples 576 gr .. 576 gr + 32 * 17 + 511, newest
            // first: slot t's X[i] is reversed[32 (17 - t) + i].
            constexpr int SPAN = 32 * (SUBBAND_SLOTS - 1) + 512;
            double reversed[SPAN];
            const int16_t* first = samples + 576 * gr;
            reverse_to_doubles(first, SPAN, reversed);
            for (int t = 0; t < SUBBAND_SLOTS; ++t) {
                polyphase_of_doubles(reversed + 32 * (SUBBAND_SLOTS - 1 - t), current[t], 4);
                // Frequency inversion of the odd subbands in odd slots.
                if (t & 1) {
                    for (int k = 1; k < SBLIMIT; k += 2) current[t][k] = -current[t][k];
                }
            }
            // Filtered values are kept, so the next granule's MDCT sees them filtered too.
            for (int k = first_kept; k < end_kept; ++k) {
                if (weight[k] == 1.0) continue;
                for (int t = 0; t < SUBBAND_SLOTS; ++t) current[t][k] *= weight[k];
            }

            const int block_type = l3_side->gr[gr][ch].block_type;
            KREL_CHECK(block_type >= NORM_TYPE && block_type <= STOP_TYPE);
            const double* window = tables.mdct_window[block_type];
            double* out = spectrum[gr][ch];
            const bool wide = cpu_has_avx() != 0;
            double folded[18][SBLIMIT];
            if (block_type != SHORT_TYPE) fold_long_subbands(window, previous, current, folded);
            for (int k = 0; k < SBLIMIT; ++k) {
                double* lines = out + 18 * k;
                if (k >= config->lowpass_cut_band || k <= config->highpass_cut_band) {
                    for (int m = 0; m < 18; ++m) lines[m] = 0.0;
                } else if (block_type == SHORT_TYPE) {
                    // Window j covers z(6 + 6j .. 17 + 6j) of the 36 samples.
                    for (int j = 0; j < 3; ++j) {
                        for (int i = 0; i < 12; ++i) {
                            const int zi = 6 + 6 * j + i;
                            const double z = zi < 18 ? previous[zi][k] : current[zi - 18][k];
                            windowed[12 * j + i] = window[i] * z;
                        }
                    }
                    mdct_short(lines, windowed);
                } else {
                    dct4_long_of(lines, &folded[0][k], SBLIMIT, wide);
                }
                // Aliasing reduction across the boundary to the subband below
                // (the inverse of the decoder's butterfly); zeroed subbands too.
                if (block_type != SHORT_TYPE && k > 0) {
                    double* below = lines - 18;
#if defined(__SSE2__)
                    // Two butterflies per vector, the lines below as reversed pairs.
                    for (int i = 0; i < 8; i += 2) {
                        __m128d u = _mm_loadu_pd(below + 16 - i);
                        u = _mm_shuffle_pd(u, u, 1);
                        const __m128d d = _mm_loadu_pd(lines + i);
                        const __m128d cs = _mm_loadu_pd(tables.cs + i);
                        const __m128d ca = _mm_loadu_pd(tables.ca + i);
                        const __m128d up = _mm_add_pd(_mm_mul_pd(u, cs), _mm_mul_pd(d, ca));
                        _mm_storeu_pd(below + 16 - i, _mm_shuffle_pd(up, up, 1));
                        _mm_storeu_pd(lines + i, _mm_sub_pd(_mm_mul_pd(d, cs), _mm_mul_pd(u, ca)));
                    }
#else
                    for (int i = 0; i < 8; ++i) {
                        const double u = below[17 - i];
                        const double d = lines[i];
                        below[17 - i] = u * tables.cs[i] + d * tables.ca[i];
                        lines[i] = d * tables.cs[i] - u * tables.ca[i];
                    }
#endif
                }
            }
        }
        // One granule per frame: the next frame's granule reads its predecessor from slot 0.
        if (config->granules_per_frame == 1) {
            std::memcpy(state->subband_history[ch][0], state->subband_history[ch][1],
                        sizeof state->subband_history[ch][1]);
        }
    }
}

}  // namespace krel
