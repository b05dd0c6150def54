// Radix-4 decimation-in-time Hartley transform in single precision. The
// front ends window the 16-bit input and run the first radix-4 stage while
// loading in bit-reversed order, so no separate reordering pass is needed;
// the core rotates a seed pair per stage instead of calling sin/cos.
#include "engine/fft.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/assert.h"

namespace krel {

namespace {

constexpr double PI = 3.141592653589793;
constexpr double TWO_PI = 6.283185307179586;
constexpr double SQRT2 = 1.4142135623730951;

struct TransformTables {
    float window_long[BLKSIZE / 2];
    float window_short[SHORT_BLKSIZE / 2];
    float twiddle_seeds[4][2];
};

TransformTables build_transform_tables() {
    TransformTables t{};
    // The stage angle pi / (2 k1) for k1 = 4, 16, 64, 256; quartering a float is exact.
    float angle = static_cast<float>(PI / 8);
    for (auto& seed : t.twiddle_seeds) {
        seed[0] = static_cast<float>(std::cos(static_cast<double>(angle)));
        seed[1] = static_cast<float>(std::sin(static_cast<double>(angle)));
        angle *= 0.25f;
    }
    for (int i = 0; i < BLKSIZE / 2; ++i) {
        t.window_long[i] = static_cast<float>(0.5 * (1.0 - std::cos(TWO_PI * (i + 0.5) / BLKSIZE)));
    }
    for (int i = 0; i < SHORT_BLKSIZE / 2; ++i) {
        t.window_short[i] =
            static_cast<float>(0.5 * (1.0 - std::cos(TWO_PI * (i + 0.5) / SHORT_BLKSIZE)));
    }
    return t;
}

// Built once per process, on first use (thread-safe), then only read.
const TransformTables& transform_tables() {
    static const TransformTables t = build_transform_tables();
    return t;
}

const TransformTables& tables = transform_tables();

// Windowing, bit-reversed loading and the first radix-4 stage (butterflies of
// the samples a quarter block apart) for a block of n samples. br_stride
// picks every br_stride-th entry of the 8-bit reversal table, which yields
// the reversal needed for n / 8 indices.
#if defined(__SSE2__)
// Two samples x[p], x[p + 1] and two more x[r], x[r + 1] as floats, lanes in that order.
inline __m128 sample_pairs(const int16_t* x, int p, int r) {
    int32_t lo, hi;
    std::memcpy(&lo, x + p, sizeof lo);
    std::memcpy(&hi, x + r, sizeof hi);
    const __m128i v = _mm_unpacklo_epi32(_mm_cvtsi32_si128(lo), _mm_cvtsi32_si128(hi));
    return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16));
}

// Window values w[p], w[p + 1], w[r], w[r + 1].
inline __m128 window_pairs(const float* w, int p, int r) {
    const __m128 v = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(w + p));
    return _mm_loadh_pi(v, reinterpret_cast<const __m64*>(w + r));
}
#endif

void load_first_stage(float* out, const int16_t* x, const float* half_window, int n,
                      int br_stride) {
    const int quarter = n / 4;
    const int half = n / 2;
#if defined(__SSE2__)
    // Both values of p (i, i + 1) and the a/c and b/d products side by side:
    // lanes (a, a', c, c') and (b, b', d, d'), then the same sums and
    // differences as below, lane by lane.
    for (int j = n / 8 - 1; j >= 0; --j) {
        const int i = BIT_REVERSE_8[j * br_stride];
        const __m128 ac =
            _mm_mul_ps(window_pairs(half_window, i, i + quarter), sample_pairs(x, i, i + quarter));
        // The mirrored window indices half - 1 - p and quarter - 1 - p for
        // p = i + 1, i (i even), in the mask form the scalar code explains.
        __m128 wbd = window_pairs(half_window, (half - 1) ^ (i + 1), (quarter - 1) ^ (i + 1));
        wbd = _mm_shuffle_ps(wbd, wbd, _MM_SHUFFLE(2, 3, 0, 1));
        const __m128 bd = _mm_mul_ps(wbd, sample_pairs(x, i + half, i + 3 * quarter));
        const __m128 sum = _mm_add_ps(ac, bd);   // ab_sum, ab_sum', cd_sum, cd_sum'
        const __m128 diff = _mm_sub_ps(ac, bd);  // ab_diff, ab_diff', cd_diff, cd_diff'
        const __m128 ab = _mm_movelh_ps(sum, diff);
        const __m128 cd = _mm_movehl_ps(diff, sum);
        const __m128 plus = _mm_add_ps(ab, cd);   // o[0], o'[0], o[1], o'[1]
        const __m128 minus = _mm_sub_ps(ab, cd);  // o[2], o'[2], o[3], o'[3]
        _mm_storeu_ps(out + 4 * j, _mm_shuffle_ps(plus, minus, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(out + half + 4 * j, _mm_shuffle_ps(plus, minus, _MM_SHUFFLE(3, 1, 3, 1)));
    }
#else
    for (int j = n / 8 - 1; j >= 0; --j) {
        const int i = BIT_REVERSE_8[j * br_stride];
        for (int odd = 0; odd < 2; ++odd) {
            const int p = i + odd;
            // W(p), W(p + n/2), W(p + n/4), W(p + 3n/4) of the symmetric window.
            // The mirrored indices half - 1 - p and quarter - 1 - p are written
            // as masks (p < quarter): GCC 12 at -O1 and above turns the
            // subtraction form into an address it takes for a null dereference
            // and then drops the whole call as free of side effects.
            const float a = half_window[p] * static_cast<float>(x[p]);
            const float b = half_window[(half - 1) ^ p] * static_cast<float>(x[p + half]);
            const float c = half_window[p + quarter] * static_cast<float>(x[p + quarter]);
            const float d = half_window[(quarter - 1) ^ p] * static_cast<float>(x[p + 3 * quarter]);
            float* o = out + odd * half + 4 * j;
            const float ab_sum = a + b;
            const float ab_diff = a - b;
            const float cd_sum = c + d;
            const float cd_diff = c - d;
            o[0] = ab_sum + cd_sum;
            o[2] = ab_sum - cd_sum;
            o[1] = ab_diff + cd_diff;
            o[3] = ab_diff - cd_diff;
        }
    }
#endif
}

}  // namespace

const int16_t BIT_REVERSE_8[128] = {
    0,   128, 64,  192, 32,  160, 96,  224, 16,  144, 80,  208, 48,  176, 112, 240, 8,   136, 72,
    200, 40,  168, 104, 232, 24,  152, 88,  216, 56,  184, 120, 248, 4,   132, 68,  196, 36,  164,
    100, 228, 20,  148, 84,  212, 52,  180, 116, 244, 12,  140, 76,  204, 44,  172, 108, 236, 28,
    156, 92,  220, 60,  188, 124, 252, 2,   130, 66,  194, 34,  162, 98,  226, 18,  146, 82,  210,
    50,  178, 114, 242, 10,  138, 74,  202, 42,  170, 106, 234, 26,  154, 90,  218, 58,  186, 122,
    250, 6,   134, 70,  198, 38,  166, 102, 230, 22,  150, 86,  214, 54,  182, 118, 246, 14,  142,
    78,  206, 46,  174, 110, 238, 30,  158, 94,  222, 62,  190, 126, 254,
};

const float (&WINDOW_LONG)[BLKSIZE / 2] = transform_tables().window_long;
const float (&WINDOW_SHORT)[SHORT_BLKSIZE / 2] = transform_tables().window_short;
const float (&TWIDDLE_SEEDS)[4][2] = transform_tables().twiddle_seeds;

namespace {

// The general rotations of every stage, i = 1 .. k1/2 - 1, by the float
// recurrence from the stage's seed (TWIDDLE_SEEDS) that a loop over i would
// run. Stream-independent, built once per process.
// Entry k1/2 of each stage (and the few after it) stays 0: the last vector
// of a stage's butterflies reads it for its spare lane.
struct StageTwiddles {
    float c1[4][132], s1[4][132], c2[4][132], s2[4][132];
};

const StageTwiddles& stage_twiddles() {
    static const StageTwiddles twiddles = [] {
        StageTwiddles t{};
        for (int stage = 0, k1 = 4; stage < 4; ++stage, k1 *= 4) {
            const float c = TWIDDLE_SEEDS[stage][0];
            const float s = TWIDDLE_SEEDS[stage][1];
            float c1 = c;
            float s1 = s;
            for (int i = 1; i < k1 / 2; ++i) {
                t.c1[stage][i] = c1;
                t.s1[stage][i] = s1;
                t.c2[stage][i] = 1.0f - 2.0f * s1 * s1;
                t.s2[stage][i] = 2.0f * s1 * c1;
                const float rotated_c = c1 * c - s1 * s;
                s1 = c1 * s + s1 * c;
                c1 = rotated_c;
            }
        }
        return t;
    }();
    return twiddles;
}

// One general butterfly pair of a stage (f = data + g + i, h = data + g +
// k1 - i): the scalar form, which every lane of the vector form repeats.
inline void rotate_butterfly(float* f, float* h, int k1, float c1, float s1, float c2, float s2) {
    const int k2 = 2 * k1;
    const int k3 = 3 * k1;
    float b = s2 * f[k1] - c2 * h[k1];
    float a = c2 * f[k1] + s2 * h[k1];
    const float f1 = f[0] - a;
    const float f0 = f[0] + a;
    const float g1 = h[0] - b;
    const float g0 = h[0] + b;
    b = s2 * f[k3] - c2 * h[k3];
    a = c2 * f[k3] + s2 * h[k3];
    const float f3 = f[k2] - a;
    const float f2 = f[k2] + a;
    const float g3 = h[k2] - b;
    const float g2 = h[k2] + b;
    b = s1 * f2 - c1 * g3;
    a = c1 * f2 + s1 * g3;
    f[k2] = f0 - a;
    f[0] = f0 + a;
    h[k3] = g1 - b;
    h[k1] = g1 + b;
    b = c1 * g2 - s1 * f3;
    a = s1 * g2 + c1 * f3;
    h[k2] = g0 - a;
    h[0] = g0 + a;
    f[k3] = f1 - b;
    f[k1] = f1 + b;
}

#if defined(__SSE2__)
// Four consecutive i at once: the f lines rise with i, the h lines fall, so
// h is loaded and stored in reversed lane order.
inline __m128 load_reversed(const float* p) {
    const __m128 v = _mm_loadu_ps(p - 3);
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
}

inline void store_reversed(float* p, __m128 v) {
    _mm_storeu_ps(p - 3, _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)));
}

// The general butterfly on vectors of lines, lane by lane as
// rotate_butterfly: f[j] holds lines f[j k1], h[j] lines h[j k1].
inline void rotate_butterfly_lanes(__m128 c1, __m128 s1, __m128 c2, __m128 s2, __m128 f[4],
                                   __m128 h[4]) {
    __m128 b = _mm_sub_ps(_mm_mul_ps(s2, f[1]), _mm_mul_ps(c2, h[1]));
    __m128 a = _mm_add_ps(_mm_mul_ps(c2, f[1]), _mm_mul_ps(s2, h[1]));
    const __m128 f1 = _mm_sub_ps(f[0], a);
    const __m128 f0 = _mm_add_ps(f[0], a);
    const __m128 g1 = _mm_sub_ps(h[0], b);
    const __m128 g0 = _mm_add_ps(h[0], b);
    b = _mm_sub_ps(_mm_mul_ps(s2, f[3]), _mm_mul_ps(c2, h[3]));
    a = _mm_add_ps(_mm_mul_ps(c2, f[3]), _mm_mul_ps(s2, h[3]));
    const __m128 f3 = _mm_sub_ps(f[2], a);
    const __m128 f2 = _mm_add_ps(f[2], a);
    const __m128 g3 = _mm_sub_ps(h[2], b);
    const __m128 g2 = _mm_add_ps(h[2], b);
    b = _mm_sub_ps(_mm_mul_ps(s1, f2), _mm_mul_ps(c1, g3));
    a = _mm_add_ps(_mm_mul_ps(c1, f2), _mm_mul_ps(s1, g3));
    f[2] = _mm_sub_ps(f0, a);
    f[0] = _mm_add_ps(f0, a);
    h[3] = _mm_sub_ps(g1, b);
    h[1] = _mm_add_ps(g1, b);
    b = _mm_sub_ps(_mm_mul_ps(c1, g2), _mm_mul_ps(s1, f3));
    a = _mm_add_ps(_mm_mul_ps(s1, g2), _mm_mul_ps(c1, f3));
    h[2] = _mm_sub_ps(g0, a);
    h[0] = _mm_add_ps(g0, a);
    f[3] = _mm_sub_ps(f1, b);
    f[1] = _mm_add_ps(f1, b);
}

void rotate_butterflies4(float* f, float* h, int k1, const float* c1p, const float* s1p,
                         const float* c2p, const float* s2p) {
    __m128 fv[4], hv[4];
    for (int j = 0; j < 4; ++j) {
        fv[j] = _mm_loadu_ps(f + j * k1);
        hv[j] = load_reversed(h + j * k1);
    }
    rotate_butterfly_lanes(_mm_loadu_ps(c1p), _mm_loadu_ps(s1p), _mm_loadu_ps(c2p),
                           _mm_loadu_ps(s2p), fv, hv);
    for (int j = 0; j < 4; ++j) {
        _mm_storeu_ps(f + j * k1, fv[j]);
        store_reversed(h + j * k1, hv[j]);
    }
}
#endif

}  // namespace

void hartley_transform_in_place(float* data, int16_t n) { hartley_transform_lanes(data, n, 4); }

namespace {

#if defined(__SSE2__)
// The first stage (k1 = 4) of four consecutive groups of 16 lines at once:
// each group's angle-0 lines (0, 4, 8, 12), eighth-turn lines (2, 6, 10, 14)
// and the one general butterfly (i = 1: lines 1, 5, 9, 13 against 3, 7, 11,
// 15) sit in one lane per group after a transpose, so every line is computed
// by the scalar expressions, lane by lane.
void first_stage_four_groups(float* data, float c1s, float s1s, float c2s, float s2s) {
    __m128 v[4][4];  // v[j][group]: lines 4j .. 4j + 3 of the group
    for (int j = 0; j < 4; ++j) {
        for (int g = 0; g < 4; ++g) v[j][g] = _mm_loadu_ps(data + 16 * g + 4 * j);
        _MM_TRANSPOSE4_PS(v[j][0], v[j][1], v[j][2], v[j][3]);
        // Now v[j][lane]: line 4j + lane of each group, groups side by side.
    }
    // Angle 0: f[k * 4] = v[k][0].
    {
        const __m128 f1 = _mm_sub_ps(v[0][0], v[1][0]);
        const __m128 f0 = _mm_add_ps(v[0][0], v[1][0]);
        const __m128 f3 = _mm_sub_ps(v[2][0], v[3][0]);
        const __m128 f2 = _mm_add_ps(v[2][0], v[3][0]);
        v[2][0] = _mm_sub_ps(f0, f2);
        v[0][0] = _mm_add_ps(f0, f2);
        v[3][0] = _mm_sub_ps(f1, f3);
        v[1][0] = _mm_add_ps(f1, f3);
    }
    // Eighth turn: h[k * 4] = v[k][2]; the sqrt 2 products in double as the scalar form.
    {
        const __m128d root2 = _mm_set1_pd(SQRT2);
        const auto times_root2 = [root2](__m128 x) {
            const __m128d lo = _mm_mul_pd(root2, _mm_cvtps_pd(x));
            const __m128d hi = _mm_mul_pd(root2, _mm_cvtps_pd(_mm_movehl_ps(x, x)));
            return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
        };
        const __m128 g1 = _mm_sub_ps(v[0][2], v[1][2]);
        const __m128 g0 = _mm_add_ps(v[0][2], v[1][2]);
        const __m128 g3 = times_root2(v[3][2]);
        const __m128 g2 = times_root2(v[2][2]);
        v[2][2] = _mm_sub_ps(g0, g2);
        v[0][2] = _mm_add_ps(g0, g2);
        v[3][2] = _mm_sub_ps(g1, g3);
        v[1][2] = _mm_add_ps(g1, g3);
    }
    // i = 1: f[k * 4] = v[k][1], h[k * 4] = v[k][3].
    {
        __m128 f[4], h[4];
        for (int k = 0; k < 4; ++k) {
            f[k] = v[k][1];
            h[k] = v[k][3];
        }
        rotate_butterfly_lanes(_mm_set1_ps(c1s), _mm_set1_ps(s1s), _mm_set1_ps(c2s),
                               _mm_set1_ps(s2s), f, h);
        for (int k = 0; k < 4; ++k) {
            v[k][1] = f[k];
            v[k][3] = h[k];
        }
    }
    for (int j = 0; j < 4; ++j) {
        _MM_TRANSPOSE4_PS(v[j][0], v[j][1], v[j][2], v[j][3]);
        for (int g = 0; g < 4; ++g) _mm_storeu_ps(data + 16 * g + 4 * j, v[j][g]);
    }
}
#endif

// The butterflies at angle 0 of a group (lines f[0], f[k1], f[k2], f[k3]).
inline void angle_zero(float* f, int k1) {
    const int k2 = 2 * k1;
    const int k3 = 3 * k1;
    const float f1 = f[0] - f[k1];
    const float f0 = f[0] + f[k1];
    const float f3 = f[k2] - f[k3];
    const float f2 = f[k2] + f[k3];
    f[k2] = f0 - f2;
    f[0] = f0 + f2;
    f[k3] = f1 - f3;
    f[k1] = f1 + f3;
}

// The eighth turn of a group into h[0], h[k1], h[k2], h[k3] from those
// lines' values h0 .. hk3 (read by the caller, perhaps before other
// butterflies wrote there).
inline void eighth_turn(float* h, int k1, float h0, float hk1, float hk2, float hk3) {
    const float g1 = h0 - hk1;
    const float g0 = h0 + hk1;
    const float g3 = static_cast<float>(SQRT2 * hk3);
    const float g2 = static_cast<float>(SQRT2 * hk2);
    h[2 * k1] = g0 - g2;
    h[0] = g0 + g2;
    h[3 * k1] = g1 - g3;
    h[k1] = g1 + g3;
}

}  // namespace

void hartley_transform_lanes(float* data, int16_t n, int lanes) {
    KREL_CHECK(n == SHORT_BLKSIZE || n == BLKSIZE);
#if !defined(__SSE2__)
    (void)lanes;  // the plain path is one lane
#endif
    const StageTwiddles& tw = stage_twiddles();
    int stage = 0;
#if defined(__SSE2__)
    if (lanes >= 4) {
        // n is a multiple of 64: the first stage four groups at a time.
        for (int g = 0; g < n; g += 64)
            first_stage_four_groups(data + g, tw.c1[0][1], tw.s1[0][1], tw.c2[0][1], tw.s2[0][1]);
        stage = 1;
    }
#endif
    for (int k1 = stage == 0 ? 4 : 16; 4 * k1 <= n; k1 *= 4, ++stage) {
        const int k2 = 2 * k1;
        const int k3 = 3 * k1;
        const int k4 = 4 * k1;
        const int kx = k1 / 2;

#if defined(__SSE2__)
        if (lanes >= 4) {
            // kx - 1 butterflies (3 more than a multiple of 4, kx >= 8): the
            // last vector's spare lane (i = kx) reads and writes the eighth
            // turn's lines, which are read before and written after it.
            const float* c1 = tw.c1[stage];
            const float* s1 = tw.s1[stage];
            const float* c2 = tw.c2[stage];
            const float* s2 = tw.s2[stage];
            for (int g = 0; g < n; g += k4) {
                angle_zero(data + g, k1);
                float* h = data + g + kx;
                const float h0 = h[0], hk1 = h[k1], hk2 = h[k2], hk3 = h[k3];
                for (int i = 1; i < kx; i += 4)
                    rotate_butterflies4(data + g + i, data + g + k1 - i, k1, c1 + i, s1 + i, c2 + i,
                                        s2 + i);
                eighth_turn(h, k1, h0, hk1, hk2, hk3);
            }
            continue;
        }
#endif
        // Angle 0 and the eighth turn, which need no general rotation.
        for (int g = 0; g < n; g += k4) {
            angle_zero(data + g, k1);
            float* h = data + g + kx;
            eighth_turn(h, k1, h[0], h[k1], h[k2], h[k3]);
        }

        // The butterflies of different i touch different lines.
        const float* c1 = tw.c1[stage];
        const float* s1 = tw.s1[stage];
        const float* c2 = tw.c2[stage];
        const float* s2 = tw.s2[stage];
        for (int g = 0; g < n; g += k4) {
            for (int i = 1; i < kx; ++i)
                rotate_butterfly(data + g + i, data + g + k1 - i, k1, c1[i], s1[i], c2[i], s2[i]);
        }
    }
}

void transform_long_block(float out[BLKSIZE], int channel, const int16_t* const samples[2]) {
    KREL_CHECK(channel == 0 || channel == 1);
    load_first_stage(out, samples[channel], tables.window_long, BLKSIZE, 1);
    hartley_transform_in_place(out, BLKSIZE);
}

void transform_short_blocks(float out[3][SHORT_BLKSIZE], int channel,
                            const int16_t* const samples[2]) {
    KREL_CHECK(channel == 0 || channel == 1);
    for (int b = 0; b < 3; ++b) {
        load_first_stage(out[b], samples[channel] + 192 * (b + 1), tables.window_short,
                         SHORT_BLKSIZE, 4);
        hartley_transform_in_place(out[b], SHORT_BLKSIZE);
    }
}

}  // namespace krel
