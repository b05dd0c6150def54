// Radix-4 decimation-in-time Hartley transform in single precision. The
// front ends window the 16-bit input and run the first radix-4 stage while
// loading in bit-reversed order, so no separate reordering pass is needed;
// the core rotates a seed pair per stage instead of calling sin/cos.
#include "engine/fft.h"

#include <cmath>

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
void load_first_stage(float* out, const int16_t* x, const float* half_window, int n,
                      int br_stride) {
    const int quarter = n / 4;
    const int half = n / 2;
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

void hartley_transform_in_place(float* data, int16_t n) {
    KREL_ASSERT(n == SHORT_BLKSIZE || n == BLKSIZE);
    int stage = 0;
    for (int k1 = 4; 4 * k1 <= n; k1 *= 4, ++stage) {
        const int k2 = 2 * k1;
        const int k3 = 3 * k1;
        const int k4 = 4 * k1;
        const int kx = k1 / 2;
        const float c = tables.twiddle_seeds[stage][0];
        const float s = tables.twiddle_seeds[stage][1];

        // Angle 0 and the eighth turn, which need no general rotation.
        for (int g = 0; g < n; g += k4) {
            float* f = data + g;
            const float f1 = f[0] - f[k1];
            const float f0 = f[0] + f[k1];
            const float f3 = f[k2] - f[k3];
            const float f2 = f[k2] + f[k3];
            f[k2] = f0 - f2;
            f[0] = f0 + f2;
            f[k3] = f1 - f3;
            f[k1] = f1 + f3;

            float* h = data + g + kx;
            const float g1 = h[0] - h[k1];
            const float g0 = h[0] + h[k1];
            const float g3 = static_cast<float>(SQRT2 * h[k3]);
            const float g2 = static_cast<float>(SQRT2 * h[k2]);
            h[k2] = g0 - g2;
            h[0] = g0 + g2;
            h[k3] = g1 - g3;
            h[k1] = g1 + g3;
        }

        float c1 = c;
        float s1 = s;
        for (int i = 1; i < kx; ++i) {
            const float c2 = 1.0f - 2.0f * s1 * s1;
            const float s2 = 2.0f * s1 * c1;
            for (int g = 0; g < n; g += k4) {
                float* f = data + g + i;
                float* h = data + g + k1 - i;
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
            const float rotated_c = c1 * c - s1 * s;
            s1 = c1 * s + s1 * c;
            c1 = rotated_c;
        }
    }
}

void transform_long_block(float out[BLKSIZE], int channel, const int16_t* const samples[2]) {
    KREL_ASSERT(channel == 0 || channel == 1);
    load_first_stage(out, samples[channel], tables.window_long, BLKSIZE, 1);
    hartley_transform_in_place(out, BLKSIZE);
}

void transform_short_blocks(float out[3][SHORT_BLKSIZE], int channel,
                            const int16_t* const samples[2]) {
    KREL_ASSERT(channel == 0 || channel == 1);
    for (int b = 0; b < 3; ++b) {
        load_first_stage(out[b], samples[channel] + 192 * (b + 1), tables.window_short,
                         SHORT_BLKSIZE, 4);
        hartley_transform_in_place(out[b], SHORT_BLKSIZE);
    }
}

}  // namespace krel
