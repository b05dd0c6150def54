// The model's Hartley transforms against the direct Hartley sum of the
// Hann-windowed block.
#include "engine/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace krel {
namespace {

constexpr double PI = 3.141592653589793;

// sum_m w(m) x(m) (cos + sin)(2 pi m k / n), w the Hann window at half-integer points.
std::vector<double> direct_hartley(const int16_t* x, int n) {
    std::vector<double> cas(n);
    for (int j = 0; j < n; ++j) cas[j] = std::cos(2 * PI * j / n) + std::sin(2 * PI * j / n);
    std::vector<double> out(n);
    for (int k = 0; k < n; ++k) {
        long double sum = 0;
        for (int m = 0; m < n; ++m) {
            const double w = 0.5 * (1 - std::cos(2 * PI * (m + 0.5) / n));
            sum += static_cast<long double>(w * x[m]) * cas[(static_cast<long>(m) * k) % n];
        }
        out[k] = static_cast<double>(sum);
    }
    return out;
}

// Single-precision rounding, scaled to the block: the error of every line may
// reach a few float ulps of the signal's total magnitude (measured: 2e-7).
void expect_matches_direct(const float* got, const int16_t* x, int n) {
    const std::vector<double> want = direct_hartley(x, n);
    double magnitude = 0;
    for (int m = 0; m < n; ++m) magnitude += std::fabs(static_cast<double>(x[m]));
    const double tolerance = 5e-7 * magnitude + 1e-6;
    double worst = 0;
    int worst_k = 0;
    for (int k = 0; k < n; ++k) {
        ASSERT_TRUE(std::isfinite(got[k])) << "line " << k;
        const double err = std::fabs(got[k] - want[k]);
        if (err > worst) worst = err, worst_k = k;
    }
    EXPECT_LE(worst, tolerance) << "n " << n << " line " << worst_k << " got " << got[worst_k]
                                << " want " << want[worst_k];
}

class FftTest : public ::testing::Test {};

// The four-lane butterflies repeat the scalar ones lane by lane: both widths
// give the same bits for both block sizes.
TEST_F(FftTest, EveryVectorWidthGivesTheSameLines) {
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> value(-30000.0f, 30000.0f);
    for (int n : {SHORT_BLKSIZE, BLKSIZE}) {
        for (int round = 0; round < 20; ++round) {
            std::vector<float> scalar(n), vector(n);
            for (int i = 0; i < n; ++i) scalar[i] = vector[i] = round % 4 == 3 ? 0.0f : value(rng);
            hartley_transform_lanes(scalar.data(), static_cast<int16_t>(n), 1);
            hartley_transform_lanes(vector.data(), static_cast<int16_t>(n), 4);
            for (int i = 0; i < n; ++i) {
                ASSERT_EQ(std::memcmp(&scalar[i], &vector[i], sizeof(float)), 0)
                    << "n " << n << " round " << round << " line " << i << ": " << vector[i]
                    << " against " << scalar[i];
            }
        }
    }
}

TEST_F(FftTest, RandomBlocksMatchDirectSum) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> sample(-32768, 32767);
        std::vector<int16_t> left(BLKSIZE), right(BLKSIZE);
        for (auto& v : left) v = static_cast<int16_t>(sample(rng));
        for (auto& v : right) v = static_cast<int16_t>(sample(rng) / 8);
        const int16_t* const samples[2] = {left.data(), right.data()};
        for (int channel = 0; channel < 2; ++channel) {
            SCOPED_TRACE("channel " + std::to_string(channel));
            const int16_t* x = samples[channel];
            float spectrum[BLKSIZE];
            transform_long_block(spectrum, channel, samples);
            expect_matches_direct(spectrum, x, BLKSIZE);
            float short_spectra[3][SHORT_BLKSIZE];
            transform_short_blocks(short_spectra, channel, samples);
            for (int b = 0; b < 3; ++b) {
                SCOPED_TRACE("short block " + std::to_string(b));
                expect_matches_direct(short_spectra[b], x + 192 * (b + 1), SHORT_BLKSIZE);
            }
        }
    }
}

TEST_F(FftTest, ZerosGiveZeroSpectrum) {
    std::vector<int16_t> zeros(BLKSIZE, 0);
    const int16_t* const samples[2] = {zeros.data(), zeros.data()};
    float spectrum[BLKSIZE];
    float short_spectra[3][SHORT_BLKSIZE];
    transform_long_block(spectrum, 0, samples);
    transform_short_blocks(short_spectra, 1, samples);
    for (float v : spectrum) ASSERT_EQ(v, 0.0f);
    for (auto& block : short_spectra) {
        for (float v : block) ASSERT_EQ(v, 0.0f);
    }
}

// All arithmetic is floating point, so the extremes of the 16-bit range
// neither wrap nor saturate; a constant gives H[0] = c sum w and leakage only.
TEST_F(FftTest, FullScaleExtremes) {
    struct Case {
        const char* name;
        int16_t even, odd;
    } cases[] = {
        {"all -32768", -32768, -32768},
        {"all 32767", 32767, 32767},
        {"alternating", -32768, 32767},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int16_t> x(BLKSIZE);
        for (int m = 0; m < BLKSIZE; ++m) x[m] = (m & 1) ? c.odd : c.even;
        const int16_t* const samples[2] = {x.data(), nullptr};
        float spectrum[BLKSIZE];
        transform_long_block(spectrum, 0, samples);
        expect_matches_direct(spectrum, x.data(), BLKSIZE);
        float short_spectra[3][SHORT_BLKSIZE];
        transform_short_blocks(short_spectra, 0, samples);
        for (int b = 0; b < 3; ++b)
            expect_matches_direct(short_spectra[b], x.data() + 192 * (b + 1), SHORT_BLKSIZE);
    }
}

// Short block b sees samples 192 (b + 1) .. 192 (b + 1) + 255 and nothing
// else; the buffer ends at sample 831, the last one any short block reads.
TEST_F(FftTest, ShortBlocksReadExactlyTheirRanges) {
    const unsigned seed = 7;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    constexpr int last_read = 192 * 3 + SHORT_BLKSIZE;  // 832
    std::vector<int16_t> base(last_read);
    for (auto& v : base) v = static_cast<int16_t>(sample(rng));
    const int16_t* const base_samples[2] = {nullptr, base.data()};
    float reference[3][SHORT_BLKSIZE];
    transform_short_blocks(reference, 1, base_samples);

    for (int b = 0; b < 3; ++b) {
        SCOPED_TRACE("short block " + std::to_string(b));
        const int begin = 192 * (b + 1), end = begin + SHORT_BLKSIZE;
        std::vector<int16_t> outside = base;
        for (int m = 0; m < last_read; ++m) {
            if (m < begin || m >= end) outside[m] = static_cast<int16_t>(sample(rng));
        }
        const int16_t* const outside_samples[2] = {nullptr, outside.data()};
        float changed[3][SHORT_BLKSIZE];
        transform_short_blocks(changed, 1, outside_samples);
        for (int k = 0; k < SHORT_BLKSIZE; ++k)
            ASSERT_EQ(changed[b][k], reference[b][k]) << "line " << k;

        for (int m : {begin, end - 1}) {
            std::vector<int16_t> inside = base;
            inside[m] = static_cast<int16_t>(inside[m] > 0 ? -20000 : 20000);
            const int16_t* const inside_samples[2] = {nullptr, inside.data()};
            transform_short_blocks(changed, 1, inside_samples);
            EXPECT_NE(changed[b][0], reference[b][0]) << "sample " << m << " not read";
        }
    }
}

// The tables as the transform defines them: the 8-bit reversal, the half
// windows evaluated in double and stored as floats, and the seed pairs of
// the float angle pi/8 quartered per stage.
TEST_F(FftTest, TablesHoldTheirDefiningValues) {
    for (int j = 0; j < 128; ++j) {
        int reversed = 0;
        for (int bit = 0; bit < 8; ++bit) reversed |= ((j >> bit) & 1) << (7 - bit);
        ASSERT_EQ(BIT_REVERSE_8[j], reversed) << "entry " << j;
    }
    const double two_pi = 6.283185307179586;
    for (int i = 0; i < BLKSIZE / 2; ++i)
        ASSERT_EQ(WINDOW_LONG[i],
                  static_cast<float>(0.5 * (1.0 - std::cos(two_pi * (i + 0.5) / 1024))))
            << i;
    for (int i = 0; i < SHORT_BLKSIZE / 2; ++i)
        ASSERT_EQ(WINDOW_SHORT[i],
                  static_cast<float>(0.5 * (1.0 - std::cos(two_pi * (i + 0.5) / 256))))
            << i;
    const double angles[4] = {PI / 8, PI / 32, PI / 128, PI / 512};
    for (int k = 0; k < 4; ++k) {
        const double angle = static_cast<float>(angles[k]);
        EXPECT_EQ(TWIDDLE_SEEDS[k][0], static_cast<float>(std::cos(angle))) << k;
        EXPECT_EQ(TWIDDLE_SEEDS[k][1], static_cast<float>(std::sin(angle))) << k;
    }
}

// A full-scale sinusoid at an exact bin of the long block: the Hann main
// lobe holds bins k - 1, k, k + 1; everything else is rounding.
TEST_F(FftTest, ExactBinSinusoidStaysInTheMainLobe) {
    for (int bin : {1, 37, 200, 511}) {
        SCOPED_TRACE("bin " + std::to_string(bin));
        std::vector<int16_t> x(BLKSIZE);
        for (int m = 0; m < BLKSIZE; ++m)
            x[m] = static_cast<int16_t>(
                std::lround(32767 * std::cos(2 * PI * bin * m / BLKSIZE + 0.3)));
        const int16_t* const samples[2] = {x.data(), nullptr};
        float h[BLKSIZE];
        transform_long_block(h, 0, samples);
        auto energy = [&](int k) {
            const double a = h[k], b = h[(BLKSIZE - k) % BLKSIZE];
            return k == 0 || k == BLKSIZE / 2 ? a * a : (a * a + b * b) / 2;
        };
        double lobe = 0, rest = 0;
        for (int k = 0; k <= BLKSIZE / 2; ++k) (std::abs(k - bin) <= 1 ? lobe : rest) += energy(k);
        EXPECT_GT(lobe, 0.0);
        EXPECT_LT(rest, 1e-8 * lobe);
        // Hann: each neighbour carries half the centre's amplitude (away from
        // lines 0 and 512, where the mirrored frequency adds in).
        if (bin > 1 && bin < 511) {
            EXPECT_NEAR(energy(bin - 1) / energy(bin), 0.25, 1e-4);
            EXPECT_NEAR(energy(bin + 1) / energy(bin), 0.25, 1e-4);
        }
    }
}

}  // namespace
}  // namespace krel
