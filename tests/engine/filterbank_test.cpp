// The analysis filterbank and MDCT against direct evaluation of their
// defining sums, frame after frame, with the subband history carried over.
#include "engine/filterbank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/krel.h"
#include "engine/testing.h"
#include "tests/support/reference.h"

namespace krel {
namespace {

// Checks the polyphase filterbank, the MDCTs and whole-frame spectra against slow sums written out
// here, and the vector widths against one another bit for bit. The oracle builds a granule of
// subband samples straight from the signal, with inversion and taper applied, then turns two
// consecutive granules into windowed, transformed and alias-reduced lines. It keeps no history and
// recomputes the predecessor granule from the signal, whereas run_frame leaves its history in the
// shared filterbank_state. A test must therefore reset that state before a new stream and run the
// frames in signal order.
constexpr double PI = 3.141592653589793;
// Butterfly coefficients c[i], where i counts outwards from the border between two subbands.
// direct_spectrum derives its cs and ca from them, and ButterflyAcrossTheCut uses them directly as
// ratios.
const double ALIAS_C[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};

// ---------------------------------------------------------------- oracle

double matrix_cos(int k, int i) { return std::cos((2 * k + 1) * ((i % 64) - 16) * PI / 64); }

// S[k] = sum_i cos((2k+1)((i mod 64)-16) pi/64) C[i] X[i], X[i] = x[511 - i].
void direct_subbands(const int16_t* x, double out[SBLIMIT]) {
    for (int k = 0; k < SBLIMIT; ++k) {
        double sum = 0;
        // The window runs backwards over the samples: C[0] meets x[511], the newest one, and
        // C[511] meets x[0]. The caller must supply 512 readable samples.
        for (int i = 0; i < 512; ++i) sum += matrix_cos(k, i) * ANALYSIS_WINDOW[i] * x[511 - i];
        out[k] = sum;
    }
}

// Window value at i in 0..35 for the 36-sample block. START_TYPE rises like the normal window,
// stays at 1 for i = 18..23, falls over 24..29 and is 0 from 30 on; STOP_TYPE is its mirror image,
// so START at i = 24 equals STOP at i = 11, both sin(82.5 degrees), about 0.991. Any other type
// gets the plain sine, so SHORT_TYPE must be handled before calling this.
double long_window(int block_type, int i) {
    const double normal = std::sin(PI / 36 * (i + 0.5));
    if (block_type == START_TYPE) {
        if (i < 18) return normal;
        if (i < 24) return 1;
        if (i < 30) return std::sin(PI / 12 * (i - 18 + 0.5));
        return 0;
    }
    if (block_type == STOP_TYPE) {
        if (i < 6) return 0;
        if (i < 12) return std::sin(PI / 12 * (i - 6 + 0.5));
        if (i < 18) return 1;
        return normal;
    }
    return normal;
}

// The filter fields of EncoderConfig, kept together so that the oracle and make_config work from
// the same values. Start and end are edges on a 0..1 scale where subband k sits at k / 31; the cut
// bands are subband indices, and subbands at or beyond them are zeroed.
struct Filter {
    int subband_filter_off;
    float lowpass_start, lowpass_end, highpass_start, highpass_end;
    int lowpass_cut_band, highpass_cut_band;
};

// Cuts at 32 and -1 lie outside 0..31, so no subband is dropped, and the empty ranges from 0 to 0
// taper nothing.
const Filter NO_FILTER = {0, 0, 0, 0, 0, 32, -1};

double subband_weight(const Filter& f, int k) {
    // Cut subbands get 1 here because direct_spectrum leaves them out by itself. This also means
    // that switching the taper off does not switch off the cuts.
    if (f.subband_filter_off || k <= f.highpass_cut_band || k >= f.lowpass_cut_band) return 1;
    const double x = k / 31.0, ls = f.lowpass_start, le = f.lowpass_end;
    const double hs = f.highpass_start, he = f.highpass_end;
    double w = 1;
    // The strict comparisons also guard the division: when start equals end no x lies between
    // them, so le - ls is never zero here.
    if (ls < x && x < le) w *= std::cos((ls - x) * (PI / 2) / (le - ls));
    if (hs < x && x < he) w *= std::cos((he - x) * (PI / 2) / (he - hs));
    return w;
}

// Subband samples [slot][subband] of the granule starting at sample start of
// signal s, filtered; granules before the signal are silent.
using Granule = std::vector<std::vector<double>>;
Granule direct_granule(const std::vector<int16_t>& s, long start, const Filter& f) {
    Granule g(SUBBAND_SLOTS, std::vector<double>(SBLIMIT, 0.0));
    // A negative start stands for the granule before the signal. Returning zeros also keeps the
    // pointer arithmetic below inside the vector.
    if (start < 0) return g;
    for (int t = 0; t < SUBBAND_SLOTS; ++t) {
        double sub[SBLIMIT];
        // Each slot moves on by 32 samples but reads 512, so the signal must reach 32 * 17 + 512 =
        // 1056 samples past start.
        direct_subbands(s.data() + start + 32 * t, sub);
        for (int k = 0; k < SBLIMIT; ++k) {
            // Odd subbands are negated in odd slots, the frequency inversion that undoes the
            // mirrored spectrum of odd subbands ahead of the MDCT.
            const double inverted = (t & 1) && (k & 1) ? -sub[k] : sub[k];
            g[t][k] = inverted * subband_weight(f, k);
        }
    }
    return g;
}

std::vector<double> direct_spectrum(const Granule& previous, const Granule& current, int block_type,
                                    const Filter& f) {
    std::vector<double> out(GRANULE_LINES, 0.0);
    for (int k = 0; k < SBLIMIT; ++k) {
        // Only the transform is skipped. The lines stay zero, but the butterflies below still run
        // over them and can carry energy in from a kept neighbour.
        if (k >= f.lowpass_cut_band || k <= f.highpass_cut_band) continue;
        double z[36];
        for (int i = 0; i < 18; ++i) {
            // The 36-sample block is the previous granule followed by the current one, scaled from
            // 16-bit range to about -1..1.
            z[i] = previous[i][k] / 32768;
            z[18 + i] = current[i][k] / 32768;
        }
        if (block_type == SHORT_TYPE) {
            // The three short windows start at z[6], z[12] and z[18] and overlap by half; z[0..5]
            // and z[30..35] are not used.
            for (int j = 0; j < 3; ++j) {
                for (int m = 0; m < 6; ++m) {
                    double sum = 0;
                    for (int i = 0; i < 12; ++i) {
                        sum += std::sin(PI / 12 * (i + 0.5)) * z[6 + 6 * j + i] *
                               std::cos(PI / 24 * (2 * i + 7) * (2 * m + 1));
                    }
                    out[18 * k + 3 * m + j] = sum / 3;
                }
            }
        } else {
            for (int m = 0; m < 18; ++m) {
                double sum = 0;
                for (int i = 0; i < 36; ++i) {
                    sum += long_window(block_type, i) * z[i] *
                           std::cos(PI / 72 * (2 * i + 19) * (2 * m + 1));
                }
                out[18 * k + m] = sum / 9;
            }
        }
    }
    if (block_type != SHORT_TYPE) {
        for (int k = 1; k < SBLIMIT; ++k) {
            for (int i = 0; i < 8; ++i) {
                // Since ca = c * cs, cs * cs + ca * ca is 1 and each butterfly is a plain
                // rotation. For c = -0.6, cs is about 0.857 and ca about -0.514.
                const double cs = 1 / std::sqrt(1 + ALIAS_C[i] * ALIAS_C[i]);
                const double ca = ALIAS_C[i] * cs;
                const double u = out[18 * (k - 1) + 17 - i], d = out[18 * k + i];
                out[18 * (k - 1) + 17 - i] = u * cs + d * ca;
                out[18 * k + i] = d * cs - u * ca;
            }
        }
    }
    return out;
}

// ---------------------------------------------------------------- helpers

EncoderConfig make_config(int granules, int channels, const Filter& f) {
    // Fields not set below stay zero.
    EncoderConfig c{};
    c.granules_per_frame = granules;
    c.coded_channels = channels;
    c.subband_filter_off = f.subband_filter_off;
    c.lowpass_start = f.lowpass_start;
    c.lowpass_end = f.lowpass_end;
    c.highpass_start = f.highpass_start;
    c.highpass_end = f.highpass_end;
    c.lowpass_cut_band = f.lowpass_cut_band;
    c.highpass_cut_band = f.highpass_cut_band;
    return c;
}

std::vector<int16_t> noise(std::mt19937& rng, size_t n, int amplitude) {
    // The range is one longer on the negative side, so 32767 covers all of int16_t, down to
    // -32768, and 3 gives -4..3.
    std::uniform_int_distribution<int> d(-amplitude - 1, amplitude);
    std::vector<int16_t> s(n);
    for (auto& v : s) v = static_cast<int16_t>(d(rng));
    return s;
}

// The samples one frame reads: 576 per granule plus the 512-sample window
// of the last slot, so that any read beyond them is caught by the sanitizer.
size_t frame_reach(int granules) { return 576 * (granules - 1) + 32 * 17 + 512; }

// Indexed [granule][channel][line], the layout compute_frame_spectrum fills.
struct Spectrum {
    double v[2][2][GRANULE_LINES];
};

// NaN marks lines nobody has written: isnan finds them in uncoded parts, and in coded parts
// ASSERT_NEAR fails on them.
void fill_nan(Spectrum& s) {
    for (auto& gr : s.v)
        for (auto& ch : gr)
            for (double& x : ch) x = std::numeric_limits<double>::quiet_NaN();
}

// The stream state run_frame carries from frame to frame.
FilterbankState filterbank_state;

// Runs one frame whose channels start at sample `at` of the signals.
void run_frame(const EncoderConfig& config, const std::vector<int16_t> signal[2], long at,
               const int block_types[2][2], Spectrum& out) {
    std::vector<int16_t> buffer[2];
    // Both signals are copied even for mono, so signal[1] must be as long as signal[0]. The copy
    // has exactly the length of frame_reach, 1632 samples for two granules.
    for (int ch = 0; ch < 2; ++ch) {
        buffer[ch].assign(signal[ch].begin() + at,
                          signal[ch].begin() + at + frame_reach(config.granules_per_frame));
    }
    SideInfo side{};
    for (int gr = 0; gr < 2; ++gr)
        for (int ch = 0; ch < 2; ++ch) side.gr[gr][ch].block_type = block_types[gr][ch];
    // The stream's setup writes only the taper, a function of the filters.
    filterbank_begin(&filterbank_state, &config);
    compute_frame_spectrum(&filterbank_state, &config, buffer[0].data(),
                           config.coded_channels == 2 ? buffer[1].data() : nullptr, out.v, &side);
}

// ---------------------------------------------------------------- tests

TEST(AnalysisWindow, EqualsTheReferenceTable) {
    KREL_REQUIRE_REFERENCE();
    const std::vector<double>& window = test::reference_listings()->analysis_window;
    // Must stop the test on a mismatch, because the loop indexes the table up to 511.
    ASSERT_EQ(window.size(), 512u);
    for (int i = 0; i < 512; ++i)
        EXPECT_EQ(ANALYSIS_WINDOW[i], window[static_cast<size_t>(i)]) << "C[" << i << "]";
}

class FilterbankTest : public ::testing::Test {
  protected:
    // The state is a global shared by all tests, so without this a test would start with the
    // subband history of the one before.
    void SetUp() override { filterbank_state = FilterbankState{}; }
};

// An impulse v at sample n reaches subband k as v C[511-n] cos((2k+1)(((511-n) mod 64)-16) pi/64);
// every window coefficient is visited once.
TEST_F(FilterbankTest, ImpulseAtEverySamplePicksItsWindowCoefficient) {
    double out[SBLIMIT];
    std::vector<int16_t> x(512, 0);
    for (int n = 0; n < 512; ++n) {
        // Alternates between the two ends of the 16-bit range, so both signs and the largest
        // magnitudes are covered.
        const int v = (n & 1) ? -32768 : 32767;
        x[n] = static_cast<int16_t>(v);
        polyphase_analysis(x.data(), out);
        // Cleared again at once, so the next round also sees a single impulse.
        x[n] = 0;
        const int i = 511 - n;
        for (int k = 0; k < SBLIMIT; ++k) {
            const double want = v * ANALYSIS_WINDOW[i] * matrix_cos(k, i);
            ASSERT_NEAR(out[k], want, 1e-12 * 32768) << "sample " << n << " subband " << k;
        }
    }
    // C[0] = 0: the oldest sample of a slot contributes nothing.
    x[511] = 32767;
    polyphase_analysis(x.data(), out);
    for (double v : out) EXPECT_EQ(v, 0.0);
}

// The vector paths keep every sum's order of additions: scalar, two-lane and
// four-lane analyses agree to the last bit (on full-scale noise, small
// values and silence, where the sign of a zero would show).
TEST_F(FilterbankTest, EveryVectorWidthGivesTheSameSubbands) {
    std::mt19937 rng(1313);
    std::uniform_int_distribution<int> full(-32768, 32767), small(-3, 3);
    std::vector<int16_t> x(512);
    for (int round = 0; round < 60; ++round) {
        for (auto& v : x) {
            v = static_cast<int16_t>(round % 3 == 0 ? full(rng) : round % 3 == 1 ? small(rng) : 0);
        }
        double out[3][SBLIMIT];
        const int lanes[3] = {1, 2, 4};
        // Width 1 fills out[0], the scalar result the other two are compared with.
        for (int w = 0; w < 3; ++w) polyphase_analysis_lanes(x.data(), out[w], lanes[w]);
        for (int k = 0; k < SBLIMIT; ++k) {
            for (int w = 1; w < 3; ++w) {
                // Compares bytes because == would accept -0.0 for 0.0.
                ASSERT_EQ(std::memcmp(&out[w][k], &out[0][k], sizeof(double)), 0)
                    << "round " << round << " subband " << k << " lanes " << lanes[w] << ": "
                    << out[w][k] << " against " << out[0][k];
            }
        }
    }
}

// The whole frame (slots, folds, MDCTs of every block type, butterflies)
// is the same to the last bit with the wide vector paths allowed and
// forbidden, on full-scale noise, small values and silence.
TEST_F(FilterbankTest, WideAndNarrowPathsGiveTheSameSpectra) {
    const unsigned seed = 77;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const int amplitudes[3] = {32767, 3, 0};
    const Filter filters[2] = {NO_FILTER,
                               {0, 21.25f / 31, 23.0f / 31, 2.0f / 31, 4.75f / 31, 23, 2}};
    for (int amplitude : amplitudes) {
        for (const Filter& filter : filters) {
            const EncoderConfig config = make_config(2, 2, filter);
            std::vector<int16_t> signal[2] = {noise(rng, 576 * 10 + 2048, amplitude),
                                              noise(rng, 576 * 10 + 2048, amplitude)};
            Spectrum got[2][4];
            for (int wide = 0; wide < 2; ++wide) {
                cpu_allow_wide_vectors(wide);
                // Both passes must start from the same empty history, otherwise the first granule
                // would differ for reasons unrelated to the vector paths.
                filterbank_state = FilterbankState{};
                for (int frame = 0; frame < 4; ++frame) {
                    // Every block type in every granule and channel over the frames.
                    int types[2][2];
                    // In frame 0 the types are 0 and 1 for channel 0 and 2 and 3 for channel 1;
                    // granule 1 of channel 1 then goes through 3, 0, 1, 2 over the four frames.
                    for (int gr = 0; gr < 2; ++gr)
                        for (int ch = 0; ch < 2; ++ch) types[gr][ch] = (frame + gr + 2 * ch) % 4;
                    run_frame(config, signal, 1152L * frame, types, got[wide][frame]);
                }
            }
            // Restored before the first ASSERT, which returns from the test on failure and would
            // otherwise leave wide vectors forbidden for later tests.
            cpu_allow_wide_vectors(1);
            for (int frame = 0; frame < 4; ++frame)
                for (int gr = 0; gr < 2; ++gr)
                    for (int ch = 0; ch < 2; ++ch)
                        for (int l = 0; l < GRANULE_LINES; ++l)
                            ASSERT_EQ(std::memcmp(&got[0][frame].v[gr][ch][l],
                                                  &got[1][frame].v[gr][ch][l], sizeof(double)),
                                      0)
                                << "amplitude " << amplitude << " frame " << frame << " granule "
                                << gr << " channel " << ch << " line " << l << ": "
                                << got[1][frame].v[gr][ch][l] << " against "
                                << got[0][frame].v[gr][ch][l];
        }
    }
}

TEST_F(FilterbankTest, MdctsMatchTheirSums) {
    const unsigned seed = 11;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(-1, 1);
    for (int trial = 0; trial < 20; ++trial) {
        double in[36], got_long[18], got_short[18];
        for (double& v : in) v = d(rng);
        // The transforms are tested bare: the expected sums contain no window and no scale factor,
        // unlike those in direct_spectrum.
        mdct_long(got_long, in);
        mdct_short(got_short, in);
        for (int m = 0; m < 18; ++m) {
            double sum = 0;
            for (int i = 0; i < 36; ++i)
                sum += in[i] * std::cos(PI / 72 * (2 * i + 19) * (2 * m + 1));
            EXPECT_NEAR(got_long[m], sum, 1e-13) << "long line " << m;
        }
        for (int j = 0; j < 3; ++j) {
            for (int m = 0; m < 6; ++m) {
                double sum = 0;
                // mdct_short takes its three windows as separate runs of 12 inputs, so the overlap
                // must already be laid out by the caller. Its output is interleaved, 3 * m + j.
                for (int i = 0; i < 12; ++i)
                    sum += in[12 * j + i] * std::cos(PI / 24 * (2 * i + 7) * (2 * m + 1));
                EXPECT_NEAR(got_short[3 * m + j], sum, 1e-13)
                    << "short window " << j << " line " << m;
            }
        }
    }
}

// Several frames of random full-scale input with random block types: every
// line equals the defining sums, with the predecessor granule taken from the
// subband history (both slots for two granules, the slot copy for one).
TEST_F(FilterbankTest, FramesMatchTheDefiningSums) {
    struct Case {
        const char* name;
        int granules, channels, frames;
        Filter filter;
    } cases[] = {
        {"two granules, stereo", 2, 2, 3, NO_FILTER},
        {"one granule, stereo", 1, 2, 4, NO_FILTER},
        {"two granules, mono", 2, 1, 2, NO_FILTER},
        {"lowpass and highpass transitions",
         2,
         2,
         2,
         {0, 21.25f / 31, 23.0f / 31, 2.0f / 31, 4.75f / 31, 23, 2}},
        {"one granule, cut bands", 1, 1, 3, {0, 19.25f / 31, 20.0f / 31, 0, 0.75f / 31, 20, 0}},
    };
    for (const Case& c : cases) {
        // The seed follows the position in the table, so inserting a case changes the input of
        // those after it.
        const unsigned seed = 100 + static_cast<unsigned>(&c - cases);
        SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        const long step = 576L * c.granules;
        std::vector<int16_t> signal[2] = {noise(rng, step * c.frames + 2048, 32767),
                                          noise(rng, step * c.frames + 2048, 9000)};
        const EncoderConfig config = make_config(c.granules, c.channels, c.filter);
        std::uniform_int_distribution<int> type(0, 3);

        // Whatever ran before, a fresh state makes the stream start from silence.
        Spectrum scratch;
        int norm[2][2] = {{0, 0}, {0, 0}};
        // Fills the state with real history first, so that the reset on the next line is itself
        // put to the test.
        run_frame(config, signal, step, norm, scratch);
        filterbank_state = FilterbankState{};

        std::vector<Granule> history[2];
        for (int frame = 0; frame < c.frames; ++frame) {
            int block_types[2][2];
            for (auto& gr : block_types)
                for (int& t : gr) t = type(rng);
            Spectrum got;
            fill_nan(got);
            run_frame(config, signal, step * frame, block_types, got);
            for (int ch = 0; ch < 2; ++ch) {
                for (int gr = 0; gr < 2; ++gr) {
                    SCOPED_TRACE("frame " + std::to_string(frame) + " granule " +
                                 std::to_string(gr) + " channel " + std::to_string(ch) +
                                 " block type " + std::to_string(block_types[gr][ch]));
                    // A missing channel or granule must be left alone, so its NaN marks have to
                    // survive the call.
                    if (ch >= c.channels || gr >= c.granules) {
                        for (double v : got.v[gr][ch])
                            ASSERT_TRUE(std::isnan(v)) << "uncoded part written";
                        continue;
                    }
                    const long at = step * frame + 576L * gr;
                    const Granule current = direct_granule(signal[ch], at, c.filter);
                    // For the first granule at - 576 is negative and yields silence. With two
                    // granules, frame 1 granule 0 starts at 1152 and its predecessor at 576 is
                    // granule 1 of frame 0, which the engine must have kept from the previous
                    // call.
                    const Granule previous = direct_granule(signal[ch], at - 576, c.filter);
                    const std::vector<double> want =
                        direct_spectrum(previous, current, block_types[gr][ch], c.filter);
                    for (int l = 0; l < GRANULE_LINES; ++l) {
                        ASSERT_NEAR(got.v[gr][ch][l], want[l], 1e-12) << "line " << l;
                    }
                }
            }
        }
    }
}

// With short blocks (no butterflies) each subband's 18 lines scale exactly by
// its weight: the ratio against an unfiltered run shows the taper.
TEST_F(FilterbankTest, SubbandWeights) {
    struct Case {
        const char* name;
        Filter filter;
        // For the highpass from 2/31 to 4.75/31, subband 3 gets cos(1.75 / 2.75 * pi/2), about
        // 0.5406. An empty list means that every subband left by the cuts keeps weight 1.
        std::vector<std::pair<int, double>> weights;  // subbands other than 1 or 0
    } cases[] = {
        {"16 kHz lowpass, 1 kHz wide",
         {0, 21.25f / 31, 23.0f / 31, 0, 0, 23, -1},
         {{22, 0.7818316}}},
        {"automatic lowpass at 128 kbit/s", {0, 21.25f / 31, 22.0f / 31, 0, 0, 22, -1}, {}},
        {"highpass", {0, 0, 0, 2.0f / 31, 4.75f / 31, 32, 2}, {{3, 0.5406408}, {4, 0.9096320}}},
        {"filter off keeps the cuts only",
         {1, 21.25f / 31, 23.0f / 31, 2.0f / 31, 4.75f / 31, 23, 2},
         {}},
    };
    const unsigned seed = 5;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::vector<int16_t> signal[2] = {noise(rng, 4096, 20000), noise(rng, 4096, 20000)};
    const int short_blocks[2][2] = {{2, 2}, {2, 2}};

    filterbank_state = FilterbankState{};
    Spectrum plain;
    run_frame(make_config(2, 1, NO_FILTER), signal, 0, short_blocks, plain);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reference run started from an empty history too; line by line comparison needs the
        // same start here.
        filterbank_state = FilterbankState{};
        Spectrum got;
        run_frame(make_config(2, 1, c.filter), signal, 0, short_blocks, got);
        for (int k = 0; k < SBLIMIT; ++k) {
            double want =
                (k >= c.filter.lowpass_cut_band || k <= c.filter.highpass_cut_band) ? 0.0 : 1.0;
            for (const auto& w : c.weights) {
                if (w.first == k) want = w.second;
            }
            for (int gr = 0; gr < 2; ++gr) {
                for (int m = 0; m < 18; ++m) {
                    const double p = plain.v[gr][0][18 * k + m];
                    // Compares products rather than ratios, so a plain line of zero needs no
                    // special case. The relative tolerance leaves room for weights given to seven
                    // decimals.
                    ASSERT_NEAR(got.v[gr][0][18 * k + m], want * p, 5e-7 * std::fabs(p) + 1e-15)
                        << "subband " << k << " granule " << gr << " line " << m;
                }
            }
        }
    }
}

// A zeroed subband still takes part in the butterfly with its neighbour:
// across a lowpass cut the first eight lines of the cut subband become
// -u ca[i] while the kept one keeps u cs[i], so their ratio is -c[i]; across
// a highpass cut the cut subband receives d ca[i] next to d cs[i].
TEST_F(FilterbankTest, ButterflyAcrossTheCut) {
    const unsigned seed = 9;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::vector<int16_t> signal[2] = {noise(rng, 4096, 32767), noise(rng, 4096, 32767)};
    for (int block_type : {NORM_TYPE, SHORT_TYPE}) {
        SCOPED_TRACE("block type " + std::to_string(block_type));
        const int types[2][2] = {{block_type, block_type}, {block_type, block_type}};
        filterbank_state = FilterbankState{};
        Spectrum got;
        // Keeps subbands 1 to 21. The highpass ramp ends at 0.75/31, below subband 1, so the kept
        // subbands all have weight 1 and only the cuts matter.
        run_frame(make_config(2, 1, {0, 0, 0, 0, 0.75f / 31, 22, 0}), signal, 576, types, got);
        for (int gr = 0; gr < 2; ++gr) {
            const double* s = got.v[gr][0];
            for (int l = 18 * 23; l < GRANULE_LINES; ++l) ASSERT_EQ(s[l], 0.0) << "line " << l;
            for (int i = 0; i < 18; ++i) {
                double low = 0, high = 0;
                if (block_type != SHORT_TYPE && i < 8) {
                    low = -ALIAS_C[i] * s[18 * 21 + 17 - i];
                    high = ALIAS_C[i] * s[18 + i];
                }
                EXPECT_NEAR(s[18 * 22 + i], low, 1e-15) << "subband 22 line " << i;
                EXPECT_NEAR(s[17 - i], high, 1e-15) << "subband 0 line " << 17 - i;
                if (i < 8 && block_type != SHORT_TYPE) {
                    // Rules out a trivial pass in which the kept and the cut line are both zero.
                    EXPECT_NE(s[18 * 22 + i], 0.0);
                    EXPECT_NE(s[17 - i], 0.0);
                }
            }
        }
    }
}

}  // namespace
}  // namespace krel
