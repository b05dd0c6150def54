// The variable-bitrate rate loop: the masking offset, the acceptance test,
// the budget bounds and bisection, the side channel's budget, the choice of
// the bitrate index, the scaling of the budgets and whole frames.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/frame_tables.h"
#include "engine/huffman.h"
#include "engine/krel.h"
#include "engine/quantize.h"
#include "engine/quantize_pvt.h"
#include "engine/quantize_testing.h"
#include "engine/reservoir.h"
#include "tests/support/engine_fixtures.h"

namespace krel {

using test::quant_state;
using test::reservoir_state;
namespace {

// MPEG-1 stereo at 44.1 kHz with VBR quality 4, bitrates 32 to 256 kbit/s,
// quality 2 switches (noise always measured).
EncoderConfig vbr_config() {
    EncoderConfig config = test::stream_config();
    config.vbr_enabled = 1;
    config.vbr_quality = 4;
    config.vbr_min_index = 1;
    config.vbr_max_index = 13;
    config.bitrate_index = 13;
    config.noise_measure_on = 1;
    config.exact_quantize = 1;
    config.region_search_mode = 1;
    return config;
}

// Fixture for tests that read or change the shared quantizer and reservoir states. Both are reset
// before and after each test, so no test starts from bits or gains left by another. A test may
// also call SetUp itself to start over in mid-test.
class Vbr : public ::testing::Test {
  protected:
    void SetUp() override {
        quant_state = QuantizerState{};
        reservoir_state = ReservoirState{};
        config = vbr_config();
        // The record is built from config as it stands here; tests that change the index limits
        // afterwards do not rebuild it.
        record = test::frame_of(config);
        std::memset(&side, 0, sizeof side);
    }
    void TearDown() override {
        quant_state = QuantizerState{};
        reservoir_state = ReservoirState{};
    }

    // Bits the next frame could use at `index` with the current reservoir
    // (call before the frame: its close changes the reservoir).
    int available_at(int index) {
        // A copy takes the trial index, so asking about several bitrates leaves the current
        // frame's record as it was.
        FrameRecord at = record;
        at.bitrate_index = index;
        int frame_bits = 0, granule_mean_bits = 0;
        compute_frame_bits(&config, &at, &frame_bits, &granule_mean_bits);
        return reservoir_open_frame(&reservoir_state, &config, &side, granule_mean_bits,
                                    frame_bits);
    }

    EncoderConfig config;
    SideInfo side;
    FrameRecord record{};  // the current frame's; the VBR loop writes its bitrate_index
};

// The offset in decibels is linear in the budget: 2q - 10 at 125 bits rising by 4 dB to 2q - 6 at
// 2500, a span of 2375 bits. For quality 4 and 1312 bits, 1187 / 2375 is just under one half, so
// the result lies just below 0 dB.
TEST(MaskingOffset, FollowsQualityAndBudgetInDecibels) {
    struct Case {
        int quality, bits;
        double db;
    } cases[] = {
        {4, 2500, 2.0},  // 2q - 6 at 2500 bits
        {4, 125, -2.0},  // 2q - 10 at 125 bits
        {4, 1312, 2.0 - 4.0 * (1 - 1187.0 / 2375.0)},
        {0, 2500, -6.0},
        {9, 125, 8.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.quality << " " << c.bits);
        set_masking_offset(&quant_state.search, c.quality, c.bits);
        const double want = std::pow(10.0, c.db / 10.0);
        // The tolerance is relative because the expected factors run from about 0.25 (-6 dB) to
        // about 6.3 (8 dB).
        EXPECT_NEAR(quant_state.search.masking_offset, want, want * 1e-6);
    }
    // Written-out factors for 2 dB and -2 dB check the same two ends without relying on the pow
    // expression above.
    set_masking_offset(&quant_state.search, 4, 2500);
    EXPECT_NEAR(quant_state.search.masking_offset, 1.585, 5e-4);
    set_masking_offset(&quant_state.search, 4, 125);
    EXPECT_NEAR(quant_state.search.masking_offset, 0.631, 5e-4);
    // A plain TEST has no TearDown, so the shared state is put back by hand.
    quant_state = QuantizerState{};
}

// Fault: 2q overflowed for a client's vbr_quality near the ends of int
// (undefined, and the offset wrapped round to a few dB).
TEST(MaskingOffset, ExtremeQualitiesKeepTheirOrderWithoutOverflow) {
    set_masking_offset(&quant_state.search, 9, 2500);
    const float at_nine = quant_state.search.masking_offset;
    set_masking_offset(&quant_state.search, 0, 125);
    const float at_zero = quant_state.search.masking_offset;
    // Each extreme is compared at the same budget as its reference, so only the quality differs.
    // Equality is accepted: holding the quality to 0..9 would pass, and so would an offset that
    // keeps growing or shrinking.
    set_masking_offset(&quant_state.search, INT_MAX, 2500);
    EXPECT_GE(quant_state.search.masking_offset, at_nine);
    set_masking_offset(&quant_state.search, INT_MIN, 125);
    EXPECT_LE(quant_state.search.masking_offset, at_zero);
    EXPECT_GE(quant_state.search.masking_offset, 0.0f);
    quant_state = QuantizerState{};
}

// Each rejected row has exactly one positive figure, so a check that skipped one of the four would
// fail on that figure's own row. The all-zero row shows that zero itself still passes.
TEST(AcceptableQuantization, EveryFigureAtMostZero) {
    struct Case {
        NoiseMeasure noise;
        int want;
    } cases[] = {
        {{0, 0, 0, 0}, 1},      {{0, -3, 0, -20}, 1},   {{1, -3, 0, -20}, 0},
        {{0, 0.01, 0, -20}, 0}, {{0, -3, 0.5, -20}, 0}, {{0, -3, 0, 0.1}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(is_acceptable_quantization(&c.noise), c.want);
}

// ---- Budget bounds and bisection ------------------------------------------------

TEST(VbrBudgetBounds, LeastBudget) {
    // The short-block rows add up as a base plus pe, with pe raised to at least 1100: 300 + 1250.7
    // = 1550.7 gives 1550, and 300 + 2000 is cut to 1800. With nothing audible the base is 125
    // instead of the share, hence 125 + 1100 = 1225.
    struct Case {
        int share, audible, block_type;
        double pe;
        int want;
        const char* what;
    } cases[] = {
        {300, 5, NORM_TYPE, 9000, 300, "the share at the lowest bitrate"},
        {100, 5, NORM_TYPE, 0, 125, "at least 125"},
        {300, 0, NORM_TYPE, 0, 125, "nothing audible: 125"},
        {300, 5, SHORT_TYPE, 2000, 1800, "short block: 2300 capped at 1800"},
        {300, 5, SHORT_TYPE, 500, 1400, "short block: pe below 1100 counts as 1100"},
        {300, 5, SHORT_TYPE, 1250.7, 1550, "short block: truncated"},
        {300, 0, SHORT_TYPE, 0, 1225, "inaudible short block"},
        {5600, 5, NORM_TYPE, 0, 4095, "a share beyond part2_3_length's 12 bits: 4095"},
        {5600, 0, NORM_TYPE, 0, 125, "nothing audible, whatever the share"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(vbr_min_bits(c.share, c.audible, c.block_type, c.pe), c.want);
    }
}

TEST_F(Vbr, LargestBudgetFromTheFrameAtTheHighestBitrate) {
    // 256 kbit/s, empty reservoir: 2 * (6680 - 288) / 2 = 6392 bits.
    const int available = available_at(13);
    EXPECT_EQ(available, 6392);
    EXPECT_EQ(vbr_max_bits(&config, available, 300), 2500) << "6392 / 4 + 1200 = 2798, capped";
    // 4000 / 4 + 1200 = 2200 lies under the cap of 2500, so this row shows the formula itself.
    // With 0 bits available the next row would get 1200, which the least budget of 1800 overrides.
    EXPECT_EQ(vbr_max_bits(&config, 4000, 300), 2200);
    EXPECT_EQ(vbr_max_bits(&config, 0, 1800), 1800) << "never below the least budget";
}

// A trial that succeeds for budgets of at least `threshold` and then uses
// at most `uses` bits; it records every budget it was given.
struct FakeTrial {
    // With these defaults every non-negative budget succeeds and is used whole.
    int threshold = 0;
    int uses = 1 << 30;
    std::vector<int> budgets;
    // Static, so that it can be passed as a plain function pointer; the search hands the trial
    // object back through `context`.
    static int run(void* context, int budget, int* used_bits) {
        FakeTrial* t = static_cast<FakeTrial*>(context);
        // Recorded before the verdict, so the list holds failed trials too.
        t->budgets.push_back(budget);
        // A failure leaves used_bits unwritten; the figure has a meaning only after a return of 1.
        if (budget < t->threshold) return 0;
        *used_bits = budget < t->uses ? budget : t->uses;
        return 1;
    }
};

TEST(VbrBudgetSearch, BisectionSequences) {
    // The first trial is the midpoint, and the first step a quarter of the range: 2200 / 4 = 550,
    // then halved each time. A success moves down and a failure up. With threshold 1000: 1400
    // passes, 850 fails, 1125 passes, 988 fails, 1056 passes, 1022 passes and is the result. The
    // step of 17 is too small to be tried.
    struct Case {
        int min_bits, max_bits, threshold, uses;
        std::vector<int> budgets;
        int best;
        const char* what;
    } cases[] = {
        {300,
         2500,
         0,
         1 << 30,
         {1400, 850, 575, 438, 370, 336},
         336,
         "every trial succeeds with its whole budget (steps 550, 275, 137, 68, 34, 17)"},
        {300,
         2500,
         0,
         600,
         {1400, 575, 438, 370, 336},
         336,
         "a success with 600 bits skips the trial at 850"},
        {300,
         2500,
         1 << 30,
         0,
         {1400, 1950, 2225, 2362, 2430, 2464},
         2501,
         "nothing succeeds: max_bits + 1"},
        {300,
         2500,
         1000,
         1 << 30,
         {1400, 850, 1125, 988, 1056, 1022},
         1022,
         "converges on the threshold from both sides"},
        {1000, 1043, 0, 1 << 30, {1021}, 1021, "a range below 44: one trial at the midpoint"},
        {1800, 1800, 0, 1 << 30, {1800}, 1800, "an empty range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeTrial trial;
        trial.threshold = c.threshold;
        trial.uses = c.uses;
        EXPECT_EQ(search_vbr_budget(c.min_bits, c.max_bits, FakeTrial::run, &trial), c.best);
        // The first two rows both return 336, so only the list of budgets tells whether the trial
        // at 850 was skipped.
        EXPECT_EQ(trial.budgets, c.budgets);
    }
}

// ---- Frame choice -------------------------------------------------------------

TEST(VbrSideChannel, BudgetFollowsTheMidChannel) {
    // The share is (1 - fac) / (1 + fac), with fac 0 at ratio 0.5 and 0.33 at ratio 0. For 1000
    // mid bits at ratio 0 that is 503.76, truncated to 503; for 200 it is about 100.8, raised to
    // 125.
    EXPECT_EQ(vbr_side_channel_bits(0.5, 1000), 1000) << "fac 0";
    EXPECT_EQ(vbr_side_channel_bits(0.0, 1000), 503) << "0.67 / 1.33 of it";
    EXPECT_EQ(vbr_side_channel_bits(0.0, 200), 125) << "at least 125";
    EXPECT_EQ(vbr_side_channel_bits(0.25, 0), 125);
}

TEST_F(Vbr, BitrateIndexIsTheLowestThatHoldsTheFrame) {
    config.vbr_min_index = 5;
    config.vbr_max_index = 9;
    int available[16] = {};
    for (int i = 1; i <= 9; i++) available[i] = 1000 * i;
    EXPECT_EQ(choose_vbr_bitrate_index(&config, 0, 100, available), 5) << "never below the minimum";
    // The second argument marks a silent granule and moves the start of the search to 1, even
    // though vbr_min_index is 5 here.
    EXPECT_EQ(choose_vbr_bitrate_index(&config, 1, 100, available), 1)
        << "a silent granule starts at 1";
    EXPECT_EQ(choose_vbr_bitrate_index(&config, 1, 3000, available), 3) << "exactly full fits";
    // One bit over the 7000 of index 7 moves the choice to 8.
    EXPECT_EQ(choose_vbr_bitrate_index(&config, 0, 7001, available), 8);
    // Index 9 holds only 9000 bits here, so the returned index does not prove that the frame fits;
    // the budgets must then be scaled down.
    EXPECT_EQ(choose_vbr_bitrate_index(&config, 0, 99999, available), 9) << "at most the maximum";
}

TEST_F(Vbr, ScalingGivesEveryGranuleTheSameShare) {
    int chosen[2][2] = {{2500, 2000}, {1500, 1000}};
    // The budgets are changed in place; 7000 is their sum before scaling.
    const int sum = scale_vbr_budgets(&config, chosen, 6392, 7000);
    EXPECT_EQ(chosen[0][0], 2282);  // 2500 * 6392 / 7000 = 2282.857
    EXPECT_EQ(chosen[0][1], 1826);
    EXPECT_EQ(chosen[1][0], 1369);
    EXPECT_EQ(chosen[1][1], 913);
    // The returned sum is that of the truncated budgets, 6390. Rounding each one down is what
    // keeps the total within 6392.
    EXPECT_EQ(sum, 2282 + 1826 + 1369 + 913);
    EXPECT_LE(sum, 6392);
}

// ---- Whole frames ---------------------------------------------------------------

using Frame = test::FrameArrays;

class VbrFrame : public Vbr {
  protected:
    // The base SetUp must run too, since it resets the shared states, config and record. Calling
    // this again also replaces the frame arrays, so anything filled in before is lost.
    void SetUp() override {
        Vbr::SetUp();
        frame = std::make_unique<Frame>();
    }
    void fill_loud(double peak) {
        for (int gr = 0; gr < 2; gr++) {
            for (int ch = 0; ch < 2; ch++) {
                for (int i = 0; i < 576; i++) {
                    const double v = peak * std::exp(-i / (120.0 + 30 * ch)) *
                                     (1 + 0.3 * std::sin(i * (0.5 + gr)));
                    frame->spectrum[gr][ch][i] = (i % 4 == 3) ? -v : v;
                }
                // The model allows a tenth of the band energy as noise.
                for (int sfb = 0; sfb < 22; sfb++) {
                    frame->masking[gr][ch].threshold.long_bands[sfb] = 0.1;
                    frame->masking[gr][ch].energy.long_bands[sfb] = 1.0;
                }
                frame->pe[gr][ch] = 1000;
            }
        }
    }
    // Encodes the current frame with the state left by the one before. Changes to config belong
    // before the first call, because the quantizer's setup runs only while record.number is 0.
    void encode_frame() {
        // The stream's quantizer setup, a function of config alone, as
        // encoder_prepare runs it.
        if (record.number == 0) quantizer_begin(&quant_state, &config);
        rate_loop_vbr(&config, &record, &quant_state, &reservoir_state, frame->pe,
                      frame->mid_side_ratio, frame->spectrum, frame->masking, &side,
                      frame->quantized, frame->scalefactors);
    }
    int used_bits() const {
        int used = 0;
        for (int gr = 0; gr < 2; gr++)
            for (int ch = 0; ch < 2; ch++) used += side.gr[gr][ch].part2_3_length;
        return used;
    }
    // To be called after encode_frame, once the reservoir holds its new level. resv_size counts
    // bits and main_data_begin bytes, hence the division by 8. Raising the number also keeps the
    // quantizer's setup from running again.
    void next_frame() {
        side.main_data_begin = reservoir_state.resv_size / 8;
        record.number += 1;
    }

    std::unique_ptr<Frame> frame;
};

TEST_F(VbrFrame, AFrameOfSilenceIsCodedAtBitrateIndex1) {
    // A minimum above 1 makes the result telling: index 1 can come only from the rule for silent
    // granules.
    config.vbr_min_index = 5;
    encode_frame();
    EXPECT_EQ(record.bitrate_index, 1);
    for (int gr = 0; gr < 2; gr++) {
        for (int ch = 0; ch < 2; ch++) {
            EXPECT_EQ(side.gr[gr][ch].part2_3_length, 0);
            // 210 is the gain of a quantizer step of 1, that is 2^((210 - 210) / 4).
            EXPECT_EQ(side.gr[gr][ch].global_gain, 210);
        }
    }
    EXPECT_GE(reservoir_state.resv_size, 0);
}

TEST_F(VbrFrame, ASilentGranuleStartsTheIndexSearchAt1) {
    // The same loud granule 0 with a loud and with a silent granule 1: only
    // the silent one lets the frame go below vbr_min_index.
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent);
        // The second pass needs its own reservoir, record and arrays. This has to come before the
        // minimum is set and the spectrum filled, since it resets both.
        SetUp();
        config.vbr_min_index = 9;
        fill_loud(30.0);
        if (silent) std::memset(frame->spectrum[1], 0, sizeof frame->spectrum[1]);
        // Entries 1 to 13 are the ones set, which covers each index the loop may choose with
        // vbr_max_index at 13.
        int available[16];
        for (int i = 1; i <= 13; i++) available[i] = available_at(i);
        encode_frame();
        if (silent) {
            EXPECT_LT(record.bitrate_index, 9);
        } else {
            EXPECT_GE(record.bitrate_index, 9);
        }
        EXPECT_LE(used_bits(), available[record.bitrate_index]);
        EXPECT_GT(used_bits(), 0) << "granule 0 still needs its bits";
    }
}

TEST_F(VbrFrame, LoudFramesChooseAnIndexThatHoldsThem) {
    fill_loud(3000.0);
    // Several frames in a row, so that the later ones start from the reservoir their predecessors
    // left; the available bits are worked out anew for each.
    for (int n = 0; n < 3; n++) {
        SCOPED_TRACE(n);
        int available[16];
        for (int i = 1; i <= 13; i++) available[i] = available_at(i);
        encode_frame();
        const int index = record.bitrate_index;
        EXPECT_GE(index, config.vbr_min_index);
        EXPECT_LE(index, config.vbr_max_index);
        EXPECT_LE(used_bits(), available[index]);
        EXPECT_GE(reservoir_state.resv_size, 0);
        for (int gr = 0; gr < 2; gr++)
            for (int ch = 0; ch < 2; ch++) EXPECT_LE(side.gr[gr][ch].part2_3_length, 2500);
        next_frame();
    }
}

// At most 40 kbit/s for a frame that wants far more: the budgets are scaled
// to the frame at vbr_max_index and every granule is quantized again.
TEST_F(VbrFrame, BudgetsAreScaledDownWhenTheLargestFrameIsTooSmall) {
    config.vbr_max_index = 2;
    fill_loud(3000.0);
    // Lowers the allowed noise from a tenth to a millionth of the band energy, so it must follow
    // fill_loud, which sets the tenth.
    for (int gr = 0; gr < 2; gr++)
        for (int ch = 0; ch < 2; ch++)
            for (int sfb = 0; sfb < 22; sfb++)
                frame->masking[gr][ch].threshold.long_bands[sfb] = 1e-6;
    // 40 kbit/s gives 1040 bits a frame, less 288: 752 bits with an empty reservoir. The check
    // below then asks for more than 676 of them to be used.
    const int available = available_at(2);
    encode_frame();
    EXPECT_EQ(record.bitrate_index, 2);
    EXPECT_LE(used_bits(), available);
    EXPECT_GT(used_bits(), available * 9 / 10) << "the frame is used, not left empty";
    EXPECT_GE(reservoir_state.resv_size, 0);
}

// Mid/side: only the mid channel is searched; the side channel is quantized
// with a budget derived from it.
TEST_F(VbrFrame, MidSideFramesCodeTheSideChannelWithinItsShare) {
    // Value 2 means mid/side on and intensity stereo off; channel 0 then carries mid and channel 1
    // side.
    record.mode_extension = 2;
    fill_loud(3000.0);
    // The two granules take the ends of the ratio range. At 0 the side channel gets about half the
    // mid budget, at most 1259 bits for a mid budget of 2500; at 0.5 it may have as much as the
    // mid channel, so only granule 0 gets the tighter check.
    frame->mid_side_ratio[0] = 0.0;
    frame->mid_side_ratio[1] = 0.5;
    int available[16];
    for (int i = 1; i <= 13; i++) available[i] = available_at(i);
    encode_frame();
    for (int gr = 0; gr < 2; gr++) {
        SCOPED_TRACE(gr);
        EXPECT_GT(side.gr[gr][0].part2_3_length, 0);
        EXPECT_GT(side.gr[gr][1].part2_3_length, 0) << "the side channel is quantized too";
    }
    // Ratio 0: at most 0.67 / 1.33 of the largest mid budget.
    EXPECT_LE(side.gr[0][1].part2_3_length, vbr_side_channel_bits(0.0, 2500));
    EXPECT_LE(used_bits(), available[record.bitrate_index]);
}

// A tone the model codes at vbr_min_index or above: the index search starts
// at the minimum the client set.
TEST_F(VbrFrame, AnAudibleToneStartsTheIndexSearchAtTheMinimum) {
    config.vbr_min_index = 9;
    // Sets the masking and pe but leaves the spectrum at zero, so the four lines written next are
    // the only sound.
    fill_loud(0.0);
    for (int gr = 0; gr < 2; gr++)
        for (int ch = 0; ch < 2; ch++)
            for (int i = 40; i < 44; i++) frame->spectrum[gr][ch][i] = 100.0;
    encode_frame();
    // Four lines per channel need few bits, so the search stops where it starts; an index below 9
    // would mean the granules were taken for silent.
    EXPECT_EQ(record.bitrate_index, 9);
}

}  // namespace
}  // namespace krel
