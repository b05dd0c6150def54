// The experimental VBR quantizer: band noise against the defining sum, the
// per-band step search against a search over the whole step grid, the
// scalefactors against the smallest scalefactor that keeps each band's
// step, and whole frames.
#include "tests/engine/experimental/vbrquantize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/krel.h"
#include "engine/quantize_pvt.h"
#include "tests/support/context.h"
#include "tests/support/engine_fixtures.h"

namespace krel {

using test::bands;
using test::quant_state;
namespace {

// Fresh quantizer tables of a 44.1 kHz stream.
class VbrQuantize : public ::testing::Test {
  protected:
    void SetUp() override {
        quant_state = QuantizerState{};
        config = test::stream_config();
        std::memset(&side, 0, sizeof side);
        record = test::frame_of(config);
        quantizer_begin(&quant_state, &config);
        quantizer_prepare_frame(&quant_state, &config, &record, &side);
    }
    void TearDown() override { quant_state = QuantizerState{}; }

    EncoderConfig config;
    SideInfo side;
    FrameRecord record{};
};

// |x|^(3/4) as the quantizer forms it, through two square roots.
double pow34(double x) { return std::sqrt(std::fabs(x) * std::sqrt(std::fabs(x))); }

// Mean squared distance of each value to the nearest reconstruction level
// k^(4/3) step, k = 0..8206; -1 when a value would quantize above 8206.
double brute_noise(const std::vector<double>& band, double step) {
    double sum = 0;
    for (double v : band) {
        const double a = std::fabs(v);
        const double k0 = std::floor(std::pow(a / step, 0.75));
        if (k0 > MAX_CODED_VALUE) return -1;
        double best = 1e300;
        for (double k = std::fmax(0.0, k0 - 1); k <= std::fmin(k0 + 2, MAX_CODED_VALUE); k++)
            best = std::fmin(best, std::fabs(a - step * std::pow(k, 4.0 / 3.0)));
        sum += best * best;
    }
    return sum / static_cast<double>(band.size());
}

// The band's values spread at `stride` through an array whose other
// entries are far too large to code at any step: reading them shows.
struct StridedBand {
    std::vector<double> values;
    std::vector<double> pow;
    StridedBand(const std::vector<double>& band, int stride)
        : values(band.size() * stride, 1e30), pow(band.size() * stride, pow34(1e30)) {
        for (std::size_t i = 0; i < band.size(); i++) {
            values[i * stride] = band[i];
            pow[i * stride] = std::sqrt(std::fabs(band[i]) * std::sqrt(std::fabs(band[i])));
        }
    }
};

// --- Band noise -----------------------------------------------------------

TEST_F(VbrQuantize, BandNoiseIsTheMeanSquaredDistanceToTheNearestLevel) {
    const unsigned seed = 4501;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (int trial = 0; trial < 400; trial++) {
        const int width = 1 + static_cast<int>(rng() % 30);
        const int stride = trial % 2 == 0 ? 1 : 3;
        const double level = std::pow(10.0, -3 + 8 * uniform(rng));
        std::vector<double> band(width);
        for (double& v : band) v = level * gauss(rng);
        const double step = std::pow(2.0, -20 + 32 * uniform(rng));
        const StridedBand b(band, stride);
        const double expected = brute_noise(band, step);
        const double got = band_noise_at_step(b.values.data(), b.pow.data(), stride, width, step);
        if (expected < 0) {
            EXPECT_EQ(got, -1) << trial;
        } else {
            EXPECT_NEAR(got, expected, 1e-9 * expected + 1e-300) << trial;
        }
    }
}

TEST_F(VbrQuantize, BandNoiseRefusesOnlyValuesAbove8206Steps) {
    // At step 1, 8206^(4/3) is the largest reconstruction level.
    const double top_level = std::pow(8206.0, 4.0 / 3.0);
    const double next_level = std::pow(8207.0, 4.0 / 3.0);
    const StridedBand at_top({1.0, top_level * (1 + 1e-9)}, 1);
    EXPECT_GE(band_noise_at_step(at_top.values.data(), at_top.pow.data(), 1, 2, 1.0), 0);
    const StridedBand over({1.0, next_level * (1 + 1e-9)}, 1);
    EXPECT_EQ(band_noise_at_step(over.values.data(), over.pow.data(), 1, 2, 1.0), -1);
    // Just below the next level the value still codes, as 8206.
    const StridedBand below({next_level * (1 - 1e-9)}, 1);
    const double err = next_level * (1 - 1e-9) - top_level;
    EXPECT_NEAR(band_noise_at_step(below.values.data(), below.pow.data(), 1, 1, 1.0), err * err,
                1e-6 * err * err);
}

// --- Per-band step search -------------------------------------------------

constexpr double GRID_LOW = -52.0;    // lowest exponent the halving rounds reach
constexpr double GRID_HIGH = 11.75;   // highest the quarter steps reach
constexpr double ROUNDS_HIGH = 11.0;  // highest the halving rounds reach

// When "too noisy" holds from some exponent on (and "not codable" up to
// some exponent), the halving rounds end on the largest exponent within the
// allowance on their half-unit grid -52 .. 11, and the quarter steps then
// try 0.75 and 0.25 above it. The oracle tries every exponent.
TEST_F(VbrQuantize, StepSearchFindsTheLargestStepWithinTheAllowance) {
    const unsigned seed = 4502;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const int grid_points = static_cast<int>((GRID_HIGH - GRID_LOW) * 4) + 1;
    int checked = 0;
    const int trials = 600;
    for (int trial = 0; trial < trials; trial++) {
        const int widths[] = {1, 4, 8, 16, 26};
        const int width = widths[rng() % 5];
        const int stride = trial % 2 == 0 ? 1 : 3;
        const double level = std::pow(10.0, -4 + 11 * uniform(rng));
        std::vector<double> band(width);
        for (double& v : band) v = level * gauss(rng);
        std::vector<double> noise(grid_points);
        for (int k = 0; k < grid_points; k++)
            noise[k] = brute_noise(band, std::pow(2.0, GRID_LOW + 0.25 * k));
        // An allowance met at some random codable exponent.
        int anchor = static_cast<int>(rng() % (grid_points - 4));
        while (anchor < grid_points - 1 && noise[anchor] < 0) anchor++;
        const double allowed = noise[anchor] * (1 + 1e-6 + 0.3 * uniform(rng));

        bool noisy_seen = false;
        bool shaped = true;
        int best = -1;
        for (int k = 0; k < grid_points; k++) {
            const bool codable = noise[k] >= 0;
            if (codable && noise[k] > allowed) noisy_seen = true;
            if (noisy_seen && !(codable && noise[k] > allowed)) shaped = false;
            if (k > 0 && noise[k - 1] >= 0 && !codable) shaped = false;
            const bool half_grid = k % 2 == 0 && GRID_LOW + 0.25 * k <= ROUNDS_HIGH;
            if (half_grid && codable && noise[k] <= allowed) best = k;
        }
        const StridedBand b(band, stride);
        const double got = find_band_step(b.values.data(), b.pow.data(), stride, allowed, width);
        const double on_grid = (got - GRID_LOW) * 4;
        ASSERT_EQ(on_grid, std::floor(on_grid)) << trial << ": " << got;
        ASSERT_GE(got, GRID_LOW);
        ASSERT_LE(got, GRID_HIGH);
        if (!shaped || best < 0) continue;
        double expected = GRID_LOW + 0.25 * best;
        for (int above : {3, 1}) {  // quarter steps; a zero noise is not taken
            const double n = noise[best + above];
            if (n > 0 && n <= allowed) {
                expected += 0.25 * above;
                break;
            }
        }
        EXPECT_EQ(got, expected) << "trial " << trial << " width " << width << " level " << level;
        checked++;
    }
    EXPECT_GT(checked, trials / 4) << "too few searches could be checked";
}

TEST_F(VbrQuantize, StepSearchEdgeCases) {
    struct Case {
        const char* name;
        std::vector<double> band;
        double allowed;
        double expected;
    };
    const Case cases[] = {
        // Every step is silent and within: the rounds climb to 11, and the
        // quarter steps above take only a non-zero noise.
        {"silent band", std::vector<double>(8, 0.0), 1e-9, 11.0},
        // Nothing a step can do is above the band's own energy.
        {"band under its allowance", {0.3, -0.2, 0.25, 0.1}, 0.3 * 0.3, 11.75},
        // 1483 is within 2.1e6 at every step the rounds try and at 11.5,
        // not at 11.75: the quarter steps skip 11.5 (a point of the rounds'
        // grid) and take 11.25.
        {"quarter steps above the rounds", {1483.0}, 2.1e6, 11.25},
        // No step within: the first codable exponent met, the start.
        {"nothing within", {3e-4, -2e-4, 2.5e-4, 1e-4}, 0.0, -20.5},
        // The same louder: 2^-20.5 would need levels above 8206.
        {"nothing within, louder", {0.3, -0.2, 0.25, 0.1}, 0.0, -4.5},
        // 1e6 codes from 2^2.6 on: the rounds meet 3.5 first (then 3.0 and
        // coarser steps are all too noisy).
        {"codable only at coarse steps", {1e6}, 0.0, 3.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StridedBand b(c.band, 1);
        EXPECT_EQ(find_band_step(b.values.data(), b.pow.data(), 1, c.allowed,
                                 static_cast<int>(c.band.size())),
                  c.expected);
    }
}

TEST_F(VbrQuantize, BandCodableAtNoStepIsABrokenInvariant) {
    const StridedBand b({1e12, 1.0}, 1);
    EXPECT_CHECK_FAILS((void)find_band_step(b.values.data(), b.pow.data(), 1, 1.0, 2),
                       "sf_ok!=10000");
}

// --- Scalefactors from steps ----------------------------------------------

constexpr int PRE[21] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 3, 2};

// The smallest scalefactor whose step, with pre-emphasis, is at or below
// the band's: (sf + pre) / q >= -e.
int smallest_scalefactor(double e, int q, int pre) {
    int sf = 0;
    while ((sf + pre) < -e * q - 1e-9) sf++;
    return sf;
}

TEST_F(VbrQuantize, LongScalefactorsAreTheSmallestThatKeepEachStep) {
    const unsigned seed = 4503;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    int preflag_seen = 0;
    for (int trial = 0; trial < 2000; trial++) {
        GranuleInfo gi{};
        gi.scalefac_scale = trial % 2;
        const int q = gi.scalefac_scale == 0 ? 2 : 1;
        const int range = 1 + static_cast<int>(rng() % 80);  // quarter steps
        double e[21];
        for (double& v : e) v = -0.25 * static_cast<int>(rng() % range);
        if (trial % 3 == 0)  // upper bands deep enough for pre-emphasis
            for (int sfb = 11; sfb < 21; sfb++) e[sfb] -= 1.5;
        ScaleFactors sf;
        std::memset(&sf, 0x55, sizeof sf);
        gi.preflag = 7;
        const int fit = scalefactors_from_steps_long(e, &gi, &sf);

        bool pre_fits = true;
        for (int sfb = 11; sfb < 21; sfb++) pre_fits = pre_fits && -e[sfb] * q >= PRE[sfb];
        ASSERT_EQ(gi.preflag, pre_fits ? 1 : 0) << trial;
        preflag_seen += gi.preflag;
        int worst = 0;
        for (int sfb = 0; sfb < 21; sfb++) {
            const int pre = gi.preflag ? PRE[sfb] : 0;
            const int expected = smallest_scalefactor(e[sfb], q, pre);
            ASSERT_EQ(sf.long_bands[sfb], expected) << "trial " << trial << " band " << sfb;
            worst = std::max(worst, expected - (sfb <= 10 ? 15 : 7));
        }
        EXPECT_EQ(fit, worst) << trial;
        EXPECT_EQ(sf.long_bands[21], 0x55555555) << "band 21 carries no scalefactor";
        EXPECT_EQ(sf.short_bands[0][0], 0x55555555);
    }
    EXPECT_GT(preflag_seen, 100);
}

// The fit figure is positive only for a scalefactor over its limit; steps
// equal to the global gain's (relative 0) need no scalefactor at all.
TEST_F(VbrQuantize, FitFigureCountsOnlyScalefactorsOverTheirLimits) {
    struct Case {
        const char* name;
        int scalefac_scale;
        int sfb;
        double e;
        int expected_sf;
        int fit;
    };
    const Case long_cases[] = {
        {"all at the global gain", 0, 0, 0.0, 0, 0},
        {"band 0 at 15", 0, 0, -7.5, 15, 0},
        {"band 0 at 16", 0, 0, -8.0, 16, 1},
        {"band 10 at 15, scale 1", 1, 10, -15.0, 15, 0},
        {"band 10 at 16, scale 1", 1, 10, -15.25, 16, 1},
        {"band 11 at 7", 0, 11, -3.5, 7, 0},
        {"band 11 at 9", 0, 11, -4.5, 9, 2},
        {"band 20 at 8, scale 1", 1, 20, -7.75, 8, 1},
    };
    for (const Case& c : long_cases) {
        SCOPED_TRACE(c.name);
        double e[21] = {};
        e[c.sfb] = c.e;
        GranuleInfo gi{};
        gi.scalefac_scale = c.scalefac_scale;
        ScaleFactors sf{};
        EXPECT_EQ(scalefactors_from_steps_long(e, &gi, &sf), c.fit);
        EXPECT_EQ(gi.preflag, 0);
        EXPECT_EQ(sf.long_bands[c.sfb], c.expected_sf);
    }
    const Case short_cases[] = {
        {"all at the global gain", 0, 0, 0.0, 0, 0},
        {"band 5 at 15", 0, 5, -7.5, 15, 0},
        {"band 5 at 17, scale 1", 1, 5, -16.5, 17, 2},
        {"band 6 at 7", 0, 6, -3.5, 7, 0},
        {"band 6 at 8", 0, 6, -4.0, 8, 1},
        {"band 11 at 7, scale 1", 1, 11, -6.25, 7, 0},
    };
    for (const Case& c : short_cases) {
        for (int w = 0; w < 3; w++) {
            SCOPED_TRACE(std::string(c.name) + " window " + std::to_string(w));
            double e[12][3] = {};
            e[c.sfb][w] = c.e;
            GranuleInfo gi{};
            gi.scalefac_scale = c.scalefac_scale;
            ScaleFactors sf;
            std::memset(&sf, 0x55, sizeof sf);
            EXPECT_EQ(scalefactors_from_steps_short(e, &gi, &sf), c.fit);
            EXPECT_EQ(sf.short_bands[c.sfb][w], c.expected_sf);
            EXPECT_EQ(sf.short_bands[12][0], 0x55555555) << "band 12 carries no scalefactor";
            EXPECT_EQ(sf.long_bands[0], 0x55555555);
        }
    }
}

// With scalefac_scale 0 a pre-emphasis step is half an exponent unit; the
// decoded step of every upper band must stay the step the search found.
TEST_F(VbrQuantize, PreemphasisKeepsTheDecodedStepsAtHalfScale) {
    double e[21];
    for (double& v : e) v = -2.0;
    GranuleInfo gi{};
    ScaleFactors sf{};
    EXPECT_EQ(scalefactors_from_steps_long(e, &gi, &sf), 0);
    ASSERT_EQ(gi.preflag, 1);
    for (int sfb = 0; sfb < 21; sfb++) {
        SCOPED_TRACE(sfb);
        EXPECT_EQ(sf.long_bands[sfb] + PRE[sfb], 4);
    }
}

// --- Whole frames ---------------------------------------------------------

// Per band: a level and the ratio of masking threshold to energy, which
// makes the allowed distortion that ratio times the band's mean energy.
struct BandSetup {
    double level[21];
    double ratio[21];
};

void fill_granule(std::mt19937& rng, const BandSetup& setup, double spectrum[576],
                  MaskingRecord* masking) {
    std::uniform_real_distribution<double> uniform(0.5, 1.5);
    std::memset(spectrum, 0, 576 * sizeof(double));
    std::memset(masking, 0, sizeof *masking);
    for (int sfb = 0; sfb < 21; sfb++) {
        for (int i = bands->long_start[sfb]; i < bands->long_start[sfb + 1]; i++)
            spectrum[i] = setup.level[sfb] * uniform(rng) * ((rng() & 1) ? 1 : -1);
        masking->threshold.long_bands[sfb] = setup.ratio[sfb];
        masking->energy.long_bands[sfb] = 1.0;
    }
}

// Scalefactor needs of relative steps at q steps per unit, for a brute
// decision of the outcome: pre-emphasis when every upper band can take it,
// then the smallest scalefactors against 15 and 7.
bool long_steps_fit(const double rel[21], int q) {
    bool pre = true;
    for (int sfb = 11; sfb < 21; sfb++) pre = pre && -rel[sfb] * q >= PRE[sfb];
    for (int sfb = 0; sfb < 21; sfb++) {
        const int sf = smallest_scalefactor(rel[sfb], q, pre ? PRE[sfb] : 0);
        if (sf > (sfb <= 10 ? 15 : 7)) return false;
    }
    return true;
}

TEST_F(VbrQuantize, FramesGetGainFromTheCoarsestBandAndScalefactorsForTheRest) {
    const unsigned seed = 4504;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    int outcomes[3] = {0, 0, 0};  // scale 0, scale 1, do not fit
    for (int trial = 0; trial < 40; trial++) {
        const double spreads[] = {2, 7, 12, 20};  // 100 * 2^20 still codes at 2^11
        const double spread = spreads[trial % 4];
        static double spectrum[2][2][576];
        static double original[2][2][576];
        MaskingRecord masking[2][2];
        for (int gr = 0; gr < 2; gr++) {
            for (int ch = 0; ch < 2; ch++) {
                BandSetup setup;
                for (int sfb = 0; sfb < 21; sfb++) {
                    setup.level[sfb] = 100.0 * std::pow(2.0, spread * uniform(rng));
                    setup.ratio[sfb] = 1e-3 * (1 + uniform(rng));
                }
                fill_granule(rng, setup, spectrum[gr][ch], &masking[gr][ch]);
            }
        }
        std::memcpy(original, spectrum, sizeof spectrum);
        std::memset(&side, 0, sizeof side);
        ScaleFactors scalefactors[2][2];
        std::memset(scalefactors, 0, sizeof scalefactors);
        static int32_t quantized[2][2][576];
        std::memset(quantized, 0x5A, sizeof quantized);
        const double pe[2][2] = {};
        const double ms_ratio[2] = {};
        quant_state.search.masking_offset = 3.0f;

        // Expected outcome per granule and channel, in processing order.
        int expected_status = 0;
        int expected_scale[2][2] = {};
        double expected_top[2][2] = {};
        double steps[2][2][21];
        for (int gr = 0; gr < 2 && expected_status == 0; gr++) {
            for (int ch = 0; ch < 2 && expected_status == 0; ch++) {
                const double* x = original[gr][ch];
                double x_pow[576];
                for (int i = 0; i < 576; i++) x_pow[i] = pow34(x[i]);
                double top = 0;
                for (int sfb = 0; sfb < 21; sfb++) {
                    const int start = bands->long_start[sfb];
                    const int width = bands->long_start[sfb + 1] - start;
                    double energy = 0;
                    for (int i = start; i < start + width; i++) energy += x[i] * x[i];
                    const double allowed =
                        std::fmax(energy / width * masking[gr][ch].threshold.long_bands[sfb],
                                  quant_state.ath_long[sfb]);
                    steps[gr][ch][sfb] =
                        find_band_step(x + start, x_pow + start, 1, allowed, width);
                    top = std::fmax(top, steps[gr][ch][sfb]);
                }
                top = std::fmin(top, VBR_MAX_STEP_EXPONENT);
                expected_top[gr][ch] = top;
                double rel[21];
                for (int sfb = 0; sfb < 21; sfb++)
                    rel[sfb] = std::fmin(steps[gr][ch][sfb], top) - top;
                if (long_steps_fit(rel, 2))
                    expected_scale[gr][ch] = 0;
                else if (long_steps_fit(rel, 1))
                    expected_scale[gr][ch] = 1;
                else
                    expected_status = VBR_SCALEFACTORS_DO_NOT_FIT;
            }
        }

        const int status =
            vbr_quantize_experimental(&config, &record, &quant_state, pe, ms_ratio, spectrum,
                                      masking, &side, quantized, scalefactors);
        ASSERT_EQ(status, expected_status) << "trial " << trial;
        EXPECT_EQ(quant_state.search.masking_offset, 1.0f);
        EXPECT_EQ(std::memcmp(spectrum, original, sizeof spectrum), 0)
            << "left/right frame changed";
        for (int i = 0; i < 576; i++) ASSERT_EQ(quantized[1][1][i], 0x5A5A5A5A);
        if (status != 0) {
            outcomes[2]++;
            continue;
        }
        for (int gr = 0; gr < 2; gr++) {
            for (int ch = 0; ch < 2; ch++) {
                SCOPED_TRACE("trial " + std::to_string(trial) + " gr " + std::to_string(gr) +
                             " ch " + std::to_string(ch));
                const GranuleInfo& gi = side.gr[gr][ch];
                outcomes[gi.scalefac_scale]++;
                EXPECT_EQ(gi.global_gain, 4 * expected_top[gr][ch] + 210);
                EXPECT_LE(gi.global_gain, 255);
                EXPECT_EQ(gi.scalefac_scale, expected_scale[gr][ch]);
                // The decoded step of each band: at or below the band's own,
                // and less than one scalefactor step below it.
                const int shift = gi.scalefac_scale + 1;
                for (int sfb = 0; sfb < 21; sfb++) {
                    const int sf =
                        scalefactors[gr][ch].long_bands[sfb] + (gi.preflag ? PRE[sfb] : 0);
                    const double decoded = (gi.global_gain - (sf << shift) - 210) / 4.0;
                    const double wanted = std::fmin(steps[gr][ch][sfb], expected_top[gr][ch]);
                    EXPECT_LE(decoded, wanted) << sfb;
                    EXPECT_GT(decoded, wanted - (1 << shift) / 4.0) << sfb;
                }
            }
        }
    }
    EXPECT_GT(outcomes[0], 0) << "no frame fitted at scalefac_scale 0";
    EXPECT_GT(outcomes[1], 0) << "no frame needed scalefac_scale 1";
    EXPECT_GT(outcomes[2], 0) << "no frame failed to fit";
}

// A band whose every step stays under its allowance can take 2^11.75, but
// global_gain ends at 255 (2^11.25): the gain stays in its field and every
// band gets that step.
TEST_F(VbrQuantize, GainStaysWithinItsFieldWhenEveryBandIsMasked) {
    static double spectrum[2][2][576];
    MaskingRecord masking[2][2];
    std::mt19937 rng(4505);
    BandSetup setup;
    for (int sfb = 0; sfb < 21; sfb++) {
        setup.level[sfb] = 0.5;
        setup.ratio[sfb] = 2.0;
    }
    for (int gr = 0; gr < 2; gr++)
        for (int ch = 0; ch < 2; ch++) fill_granule(rng, setup, spectrum[gr][ch], &masking[gr][ch]);
    std::memset(spectrum[1][1], 0, sizeof spectrum[1][1]);  // and one silent granule
    ScaleFactors scalefactors[2][2];
    static int32_t quantized[2][2][576];
    const double pe[2][2] = {};
    const double ms_ratio[2] = {};
    ASSERT_EQ(vbr_quantize_experimental(&config, &record, &quant_state, pe, ms_ratio, spectrum,
                                        masking, &side, quantized, scalefactors),
              0);
    for (int gr = 0; gr < 2; gr++) {
        for (int ch = 0; ch < 2; ch++) {
            SCOPED_TRACE(gr * 2 + ch);
            const GranuleInfo& gi = side.gr[gr][ch];
            // A silent band stops at 11 (quarter steps above need noise).
            EXPECT_EQ(gi.global_gain, gr == 1 && ch == 1 ? 254 : 255);
            EXPECT_EQ(gi.scalefac_scale, 0);
            EXPECT_EQ(gi.preflag, 0);
            for (int sfb = 0; sfb < 21; sfb++) EXPECT_EQ(scalefactors[gr][ch].long_bands[sfb], 0);
        }
    }
}

// The decision that ended the host process is a status now, and the call
// returns at the granule that did not fit.
TEST_F(VbrQuantize, SilentBandBesideALoudOneDoesNotFitAndReturnsAStatus) {
    static double spectrum[2][2][576];
    MaskingRecord masking[2][2];
    std::mt19937 rng(4506);
    BandSetup setup;
    for (int sfb = 0; sfb < 21; sfb++) {
        setup.level[sfb] = 1000.0;
        setup.ratio[sfb] = 1e-6;
    }
    for (int gr = 0; gr < 2; gr++)
        for (int ch = 0; ch < 2; ch++) fill_granule(rng, setup, spectrum[gr][ch], &masking[gr][ch]);
    // Granule 0, channel 1: band 5 silent, so its step is 2^11 while the
    // others need steps below 2^0: over 11 units apart, more than the 7
    // scalefactors of bands 11..20 even at scale 1.
    for (int i = bands->long_start[5]; i < bands->long_start[6]; i++) spectrum[0][1][i] = 0;
    ScaleFactors scalefactors[2][2];
    std::memset(scalefactors, 0, sizeof scalefactors);
    std::memset(&side, 0, sizeof side);
    side.gr[1][0].global_gain = -7;
    static int32_t quantized[2][2][576];
    const double pe[2][2] = {};
    const double ms_ratio[2] = {};
    EXPECT_EQ(vbr_quantize_experimental(&config, &record, &quant_state, pe, ms_ratio, spectrum,
                                        masking, &side, quantized, scalefactors),
              VBR_SCALEFACTORS_DO_NOT_FIT);
    EXPECT_EQ(side.gr[0][1].global_gain, 254);
    EXPECT_EQ(side.gr[0][1].scalefac_scale, 1);
    EXPECT_EQ(side.gr[1][0].global_gain, -7) << "granules after the failure are not touched";
    EXPECT_GE(side.gr[0][0].global_gain, 210) << "granules before it are done";
    EXPECT_EQ(side.gr[0][0].scalefac_scale, 0);
}

TEST_F(VbrQuantize, ShortBlocksSearchEveryWindowOfTheTwelveBands) {
    static double spectrum[2][2][576];
    std::memset(spectrum, 0, sizeof spectrum);
    MaskingRecord masking[2][2];
    std::memset(masking, 0, sizeof masking);
    std::mt19937 rng(4507);
    std::uniform_real_distribution<double> uniform(0.5, 1.5);
    // Window w of band sfb at level 100 * 2^(w / 2 - sfb / 8): less than 3.5
    // units below the coarsest, within the limits at scale 0.
    for (int sfb = 0; sfb < 12; sfb++) {
        for (int w = 0; w < 3; w++) {
            for (int k = bands->short_start[sfb]; k < bands->short_start[sfb + 1]; k++)
                spectrum[0][0][3 * k + w] =
                    100.0 * std::pow(2.0, w / 2.0 - sfb / 8.0) * uniform(rng);
            masking[0][0].threshold.short_bands[sfb][w] = 1e-2;
            masking[0][0].energy.short_bands[sfb][w] = 1.0;
        }
    }
    std::memset(&side, 0, sizeof side);
    side.gr[0][0].block_type = SHORT_TYPE;
    side.gr[0][0].window_switching_flag = 1;
    side.gr[0][0].preflag = 1;  // pre-emphasis belongs to long blocks: left alone
    ScaleFactors scalefactors[2][2];
    std::memset(scalefactors, 0x55, sizeof scalefactors);
    static int32_t quantized[2][2][576];
    const double pe[2][2] = {};
    const double ms_ratio[2] = {};
    config.granules_per_frame = 1;
    config.coded_channels = 1;
    ASSERT_EQ(vbr_quantize_experimental(&config, &record, &quant_state, pe, ms_ratio, spectrum,
                                        masking, &side, quantized, scalefactors),
              0);
    const GranuleInfo& gi = side.gr[0][0];
    EXPECT_EQ(gi.preflag, 1);
    EXPECT_EQ(scalefactors[0][0].long_bands[0], 0x55555555) << "long scalefactors of a short block";
    const double* x = spectrum[0][0];
    double x_pow[576];
    for (int i = 0; i < 576; i++) x_pow[i] = pow34(x[i]);
    double steps[12][3];
    double top = 0;
    for (int sfb = 0; sfb < 12; sfb++) {
        const int start = bands->short_start[sfb];
        const int width = bands->short_start[sfb + 1] - start;
        for (int w = 0; w < 3; w++) {
            double energy = 0;
            for (int k = start; k < start + width; k++) energy += x[3 * k + w] * x[3 * k + w];
            const double allowed = std::fmax(energy / width * 1e-2, quant_state.ath_short[sfb]);
            steps[sfb][w] =
                find_band_step(x + 3 * start + w, x_pow + 3 * start + w, 3, allowed, width);
            top = std::fmax(top, steps[sfb][w]);
        }
    }
    EXPECT_EQ(gi.global_gain, 4 * top + 210);
    EXPECT_EQ(gi.scalefac_scale, 0);
    for (int sfb = 0; sfb < 12; sfb++) {
        for (int w = 0; w < 3; w++) {
            EXPECT_EQ(scalefactors[0][0].short_bands[sfb][w],
                      smallest_scalefactor(steps[sfb][w] - top, 2, 0))
                << sfb << " " << w;
        }
    }
    // The windows differ: a search that ignored the stride would not.
    EXPECT_NE(scalefactors[0][0].short_bands[0][0], scalefactors[0][0].short_bands[0][2]);
}

TEST_F(VbrQuantize, MidSideFramesAreConvertedInPlaceFirst) {
    static double spectrum[2][2][576];
    static double original[2][2][576];
    MaskingRecord masking[2][2];
    std::mt19937 rng(4508);
    BandSetup setup;
    for (int sfb = 0; sfb < 21; sfb++) {
        setup.level[sfb] = 300.0;
        setup.ratio[sfb] = 1e-2;
    }
    for (int gr = 0; gr < 2; gr++)
        for (int ch = 0; ch < 2; ch++) fill_granule(rng, setup, spectrum[gr][ch], &masking[gr][ch]);
    std::memcpy(original, spectrum, sizeof spectrum);
    record.mode_extension = 2;
    ScaleFactors scalefactors[2][2];
    static int32_t quantized[2][2][576];
    const double pe[2][2] = {};
    const double ms_ratio[2] = {};
    ASSERT_EQ(vbr_quantize_experimental(&config, &record, &quant_state, pe, ms_ratio, spectrum,
                                        masking, &side, quantized, scalefactors),
              0);
    for (int gr = 0; gr < 2; gr++) {
        for (int i = 0; i < 576; i++) {
            const double l = original[gr][0][i];
            const double r = original[gr][1][i];
            ASSERT_EQ(spectrum[gr][0][i], (l + r) * 0.7071067811865476) << gr << " " << i;
            ASSERT_EQ(spectrum[gr][1][i], (l - r) * 0.7071067811865476) << gr << " " << i;
        }
    }
}

}  // namespace
}  // namespace krel
