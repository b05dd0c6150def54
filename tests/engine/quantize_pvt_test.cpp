// Band tables, quantizer tables, thresholds of hearing, allowed distortion,
// the two quantizers, granule reset and noise measurement.
#include "engine/quantize_pvt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/krel.h"
#include "tests/support/context.h"
#include "tests/support/engine_fixtures.h"
#include "tests/support/reference.h"

namespace krel {
namespace {

using test::bands;
using test::measure_granule_noise;
using test::quant_state;
using test::stream_config;

// Every test starts from a fresh unit and a prepared 44.1 kHz stream.
class QuantizePvt : public ::testing::Test {
  protected:
    // The order matters: quant_state is shared by the tests, so it is reset first. The side
    // information is zeroed before quantizer_prepare_frame reads its block types and fills in the
    // band limits. Tests that copy side.gr[0][0] therefore get a prepared long block without
    // setting those limits themselves.
    void SetUp() override {
        quant_state = QuantizerState{};
        config = stream_config(44100, 1, 0);
        std::memset(&side, 0, sizeof side);
        quantizer_begin(&quant_state, &config);
        const FrameRecord frame = test::frame_of(config);
        quantizer_prepare_frame(&quant_state, &config, &frame, &side);
    }
    // quant_state outlives the fixture object. Without this reset, a value such as the
    // masking_offset of 1.5 that one test writes would still be there for tests that do not use
    // the fixture.
    void TearDown() override { quant_state = QuantizerState{}; }

    EncoderConfig config;
    SideInfo side;
};

// --- Records ----------------------------------------------------------------

// The side-information records keep the field order every unit relies on:
// each field lies after the previous one, and GranuleInfo holds 28 values.
TEST(Records, SideInformationFieldsComeInTheirOrder) {
    // The offset is in bytes, while count is in 32-bit values, which is why the order check
    // multiplies it by 4.
    struct Field {
        size_t offset, count;
    };
    // The order of this list is itself the expectation. Moving an entry here changes what is
    // tested, so it has to follow the declared order of the record.
    const Field granule[] = {
        {offsetof(GranuleInfo, part2_3_length), 1},
        {offsetof(GranuleInfo, big_values), 1},
        {offsetof(GranuleInfo, count1_quads), 1},
        {offsetof(GranuleInfo, global_gain), 1},
        {offsetof(GranuleInfo, scalefac_compress), 1},
        {offsetof(GranuleInfo, window_switching_flag), 1},
        {offsetof(GranuleInfo, block_type), 1},
        {offsetof(GranuleInfo, mixed_block_flag), 1},
        {offsetof(GranuleInfo, table_select), 3},
        {offsetof(GranuleInfo, subblock_gain), 3},
        {offsetof(GranuleInfo, region0_count), 1},
        {offsetof(GranuleInfo, region1_count), 1},
        {offsetof(GranuleInfo, preflag), 1},
        {offsetof(GranuleInfo, scalefac_scale), 1},
        {offsetof(GranuleInfo, count1table_select), 1},
        {offsetof(GranuleInfo, part2_length), 1},
        {offsetof(GranuleInfo, long_sfb_count), 1},
        {offsetof(GranuleInfo, short_sfb_start), 1},
        {offsetof(GranuleInfo, count1_region_bits), 1},
        {offsetof(GranuleInfo, sfb_partition_table), 1},
        {offsetof(GranuleInfo, slen), 4},
    };
    // The comparison is "at least", so padding between two fields is allowed, but an overlap or a
    // swap is not. After table_select with its 3 values, for example, subblock_gain must start 12
    // bytes or more further on.
    size_t values = 0;
    for (size_t i = 0; i < sizeof granule / sizeof granule[0]; i++) {
        if (i > 0) {
            EXPECT_GE(granule[i].offset, granule[i - 1].offset + 4 * granule[i - 1].count) << i;
        }
        values += granule[i].count;
    }
    // The sum runs over the list above: 18 single values plus 3 for table_select, 3 for
    // subblock_gain and 4 for slen.
    EXPECT_EQ(values, 28u);
    EXPECT_EQ(sizeof(GranuleInfo::table_select), 3 * sizeof(int32_t));
    EXPECT_EQ(sizeof(GranuleInfo::slen), 4 * sizeof(int32_t));

    const size_t side[] = {offsetof(SideInfo, main_data_begin), offsetof(SideInfo, private_bits),
                           offsetof(SideInfo, drain_bits), offsetof(SideInfo, scfsi),
                           offsetof(SideInfo, gr)};
    for (size_t i = 1; i < sizeof side / sizeof side[0]; i++) EXPECT_GT(side[i], side[i - 1]) << i;
    // The 22 long scalefactors come first and the 13 rows of 3 windows follow without padding, 61
    // values or 244 bytes together.
    EXPECT_EQ(offsetof(ScaleFactors, short_bands), 22 * sizeof(int32_t));
    EXPECT_EQ(sizeof(ScaleFactors), (22 + 13 * 3) * sizeof(int32_t));
    EXPECT_EQ(sizeof(NoiseMeasure), 4 * sizeof(double));
}

// --- Band tables ----------------------------------------------------------

// Rate of each row (version_id * 3 + sampling_frequency_index).
constexpr int ROW_RATES[6] = {22050, 24000, 16000, 44100, 48000, 32000};

TEST(ScalefactorBands, EveryRowHasIncreasingStartsEndingAtTheGranuleSize) {
    for (int row = 0; row < 6; row++) {
        SCOPED_TRACE(ROW_RATES[row]);
        // A row stores band starts, and the start after the last band closes it: 22 long bands
        // need 23 entries and 13 short bands need 14. The short table counts lines of one window,
        // so it ends at 192, a third of 576.
        const ScalefactorBandRow& r = SCALEFACTOR_BANDS[row];
        EXPECT_EQ(r.long_start[0], 0);
        EXPECT_EQ(r.long_start[22], 576);
        EXPECT_EQ(r.short_start[0], 0);
        EXPECT_EQ(r.short_start[13], 192);
        for (int i = 1; i < 23; i++) EXPECT_LT(r.long_start[i - 1], r.long_start[i]) << i;
        for (int i = 1; i < 14; i++) EXPECT_LT(r.short_start[i - 1], r.short_start[i]) << i;
    }
}

TEST(ScalefactorBands, EqualTheReferenceListing) {
    // This has to come first, because the pointer to the listings is dereferenced on the next
    // line.
    KREL_REQUIRE_REFERENCE();
    const test::ReferenceListings& ref = *test::reference_listings();
    // Six rates with a long and a short table each make 12. This is an assertion that stops the
    // test, since the loop below looks up each rate and relies on all of them being there.
    ASSERT_EQ(ref.long_bands.size() + ref.short_bands.size(), 12u) << "incomplete band listing";
    for (int row = 0; row < 6; row++) {
        SCOPED_TRACE(ROW_RATES[row]);
        const auto& ref_long = ref.long_bands.at(ROW_RATES[row]);
        const auto& ref_short = ref.short_bands.at(ROW_RATES[row]);
        ASSERT_EQ(ref_long.size(), 23u);
        ASSERT_EQ(ref_short.size(), 14u);
        for (int i = 0; i < 23; i++)
            EXPECT_EQ(SCALEFACTOR_BANDS[row].long_start[i], ref_long[i]) << i;
        for (int i = 0; i < 14; i++) {
            EXPECT_EQ(SCALEFACTOR_BANDS[row].short_start[i], ref_short[i]) << i;
        }
    }
    // The 24 kHz long table is where copies are known to differ.
    EXPECT_EQ(ref.long_bands.at(24000)[18], 332);
}

TEST(ScalefactorBands, TheStreamsRowFollowsVersionAndRateCode) {
    for (int version_id = 0; version_id < 2; version_id++) {
        for (int sfi = 0; sfi < 3; sfi++) {
            // Pointers are compared, not contents, so the function must return the entry of the
            // shared table itself. Version 1 with rate code 0 gives row 1 * 3 + 0 = 3, the 44.1
            // kHz row.
            const ScalefactorBandRow* row = &SCALEFACTOR_BANDS[version_id * 3 + sfi];
            EXPECT_EQ(scalefactor_band_row(version_id, sfi), row);
            constexpr int RATES[2][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}};
            const int rate = RATES[version_id][sfi];
            // The second form takes the two codes from the stream's configuration and must arrive
            // at the same entry as the form with explicit codes.
            const EncoderConfig c = stream_config(rate, version_id, sfi);
            EXPECT_EQ(scalefactor_band_row(&c), row);
        }
    }
}

TEST(ScalefactorBandsCheck, AnUnresolvedRateIsABrokenInvariant) {
    // Both calls would compute index 6, one past the six rows: 2 * 3 + 0 and 1 * 3 + 3. The range
    // check therefore has to act on each code separately and before the table is indexed.
    EXPECT_CHECK_FAILS((void)scalefactor_band_row(2, 0), "version_id");
    EXPECT_CHECK_FAILS((void)scalefactor_band_row(1, 3), "sampling_frequency_index");
}

// --- State, set-up and tables -----------------------------------------------

TEST(QuantizePvtState, AFreshRecordHoldsTheStartOfAStream) {
    // No fixture is used here, so these are the values the record gets from its own initializers.
    // The band thresholds stay at 0 until quantizer_begin computes them for a sampling rate.
    const QuantizerState fresh{};
    EXPECT_EQ(fresh.search.masking_offset, 1.0f);
    EXPECT_EQ(fresh.search.gain_search_start[0], 180);
    EXPECT_EQ(fresh.search.gain_search_start[1], 180);
    EXPECT_EQ(fresh.search.gain_search_step, 4);
    EXPECT_EQ(fresh.mid_side_active, 0);
    EXPECT_EQ(fresh.side_budget_reduced, 0);
    EXPECT_EQ(fresh.ath_long[0], 0.0);
    // The shared tables are ready before any stream starts.
    EXPECT_EQ(step_size[210], 1.0);
    EXPECT_NEAR(pow_four_thirds[8], 16.0, 1e-12);
}

TEST_F(QuantizePvt, TablesFollowTheirDefinitions) {
    // Four steps of gain double the step size: index 210 gives 1, 214 gives 2 and 206 gives 0.5.
    for (int g = 0; g < Q_MAX; g++) {
        EXPECT_DOUBLE_EQ(step_size[g], std::pow(2.0, (g - 210) / 4.0)) << g;
        // The inverse of step^(3/4).
        EXPECT_NEAR(step_size_34_inverse[g] * std::pow(step_size[g], 0.75), 1.0, 1e-12) << g;
    }
    EXPECT_EQ(step_size[210], 1.0);
    EXPECT_EQ(step_size_34_inverse[210], 1.0);
    EXPECT_EQ(pow_four_thirds[0], 0.0);
    EXPECT_EQ(pow_four_thirds[1], 1.0);
    EXPECT_NEAR(pow_four_thirds[8], 16.0, 1e-12);
    // The expected value is computed as y * cbrt(y), a different route to y^(4/3) than a direct
    // power. The result is about 165,500, hence a wider absolute tolerance than for the small
    // entries.
    EXPECT_NEAR(pow_four_thirds[8207], std::cbrt(8207.0) * 8207.0, 1e-6);
    EXPECT_EQ(rounding_offset[0], 0.0);
    // Halfway between 0 and 1 after the 4/3 power is 0.5, which lies at 0.5^0.75 = 0.5946 in the
    // quantizer's domain. Adding this offset of about -0.0946 moves that threshold to 0.5, where
    // ordinary rounding switches from 0 to 1.
    EXPECT_NEAR(rounding_offset[1], 0.5 - std::pow(0.5, 0.75), 1e-15);
}

TEST_F(QuantizePvt, FirstFrameSetUpAndPerFrameFields) {
    SideInfo s;
    std::memset(&s, 0, sizeof s);
    // These values are planted before the call to tell two kinds of field apart: main_data_begin
    // must survive preparation, while drain_bits and every scfsi flag must come back as 0.
    s.main_data_begin = 7;
    s.drain_bits = 5;
    for (int ch = 0; ch < 2; ch++) {
        for (int i = 0; i < 4; i++) s.scfsi[ch][i] = 1;
    }
    // Short blocks sit on one diagonal and long ones on the other, so swapping the granule and
    // channel indices would exchange the expected limits. START_TYPE is included because it is
    // coded with long bands.
    s.gr[0][0].block_type = SHORT_TYPE;
    s.gr[0][1].block_type = NORM_TYPE;
    s.gr[1][0].block_type = START_TYPE;
    s.gr[1][1].block_type = SHORT_TYPE;
    FrameRecord frame = test::frame_of(config, 3);
    // Mode extension 2 is what turns on both mid_side_active and side_budget_reduced for this
    // frame.
    frame.mode_extension = 2;
    quantizer_prepare_frame(&quant_state, &config, &frame, &s);
    EXPECT_EQ(s.main_data_begin, 7);
    EXPECT_EQ(s.drain_bits, 0);
    EXPECT_EQ(quant_state.mid_side_active, 1);
    EXPECT_EQ(quant_state.side_budget_reduced, 1);
    const int expected_long[2][2] = {{0, 21}, {21, 0}};
    for (int gr = 0; gr < 2; gr++) {
        for (int ch = 0; ch < 2; ch++) {
            EXPECT_EQ(s.gr[gr][ch].long_sfb_count, expected_long[gr][ch]);
            // A long block has 21 long bands and starts its short bands at 12, which is the end of
            // the 12 coded ones, so it has none. A short block has 0 long bands and starts its
            // short bands at 0.
            EXPECT_EQ(s.gr[gr][ch].short_sfb_start, expected_long[gr][ch] == 21 ? 12 : 0);
        }
    }
    for (int ch = 0; ch < 2; ch++) {
        for (int i = 0; i < 4; i++) EXPECT_EQ(s.scfsi[ch][i], 0);
    }

    // A stream at 16 kHz takes the 16 kHz row; mono MPEG-2 touches only
    // granule 0, channel 0. main_data_begin is the frame assembly's.
    EncoderConfig mpeg2 = stream_config(16000, 0, 2);
    mpeg2.coded_channels = 1;
    // Marks placed in granule 1 and channel 1 show whether a frame with one granule and one
    // channel writes outside its own entries. They must still be there afterwards.
    s.gr[1][1].long_sfb_count = 99;
    s.scfsi[1][0] = 1;
    const FrameRecord mono = test::frame_of(mpeg2);
    quantizer_prepare_frame(&quant_state, &mpeg2, &mono, &s);
    EXPECT_EQ(s.main_data_begin, 7);
    // Both flags were 1 after the previous frame. They have to be set anew for each frame, or a
    // stereo frame's setting would stay in force for the mono one.
    EXPECT_EQ(quant_state.mid_side_active, 0);
    EXPECT_EQ(quant_state.side_budget_reduced, 0);
    EXPECT_EQ(scalefactor_band_row(&mpeg2)->long_start[1], 6);
    EXPECT_EQ(scalefactor_band_row(&mpeg2)->short_start[11], 134);
    EXPECT_EQ(s.gr[0][0].long_sfb_count, 0);  // still a short block
    EXPECT_EQ(s.gr[1][1].long_sfb_count, 99);
    EXPECT_EQ(s.scfsi[1][0], 1);
}

// --- Threshold of hearing ---------------------------------------------------

TEST_F(QuantizePvt, ThresholdOfHearingClampsLowFrequencies) {
    EXPECT_EQ(absolute_threshold(0.0), absolute_threshold(0.02));
    EXPECT_LT(absolute_threshold(0.03), absolute_threshold(0.02));
    // The hearing curve dips below its 1 kHz value around 3.3 kHz.
    EXPECT_LT(absolute_threshold(3.3), absolute_threshold(1.0));
}

TEST_F(QuantizePvt, BandThresholdsAreTheMinimumOverTheBandsLines) {
    struct Rate {
        int hz, version_id, sfi;
    };
    for (Rate rate : {Rate{44100, 1, 0}, Rate{16000, 0, 2}, Rate{48000, 1, 1}}) {
        SCOPED_TRACE(rate.hz);
        EncoderConfig c = stream_config(rate.hz, rate.version_id, rate.sfi);
        SideInfo s;
        std::memset(&s, 0, sizeof s);
        // Band thresholds belong to the stream and not to the frame, so quantizer_begin alone must
        // fill them and replace those of the previous rate in this loop.
        quantizer_begin(&quant_state, &c);
        const double khz = rate.hz / 1000.0;
        // This local name hides the test::bands used by the other tests, because each pass needs
        // the row of its own rate.
        const ScalefactorBandRow* bands = scalefactor_band_row(&c);
        for (int sfb = 0; sfb < 21; sfb++) {
            double lowest = 1e99;
            for (int i = bands->long_start[sfb]; i < bands->long_start[sfb + 1]; i++) {
                lowest = std::min(lowest, absolute_threshold(i * khz / 1152));
            }
            // The comparison is exact, so the frequency has to be formed with the same order of
            // operations on both sides. Regrouping i * khz / 1152 could change the last bit.
            EXPECT_EQ(quant_state.ath_long[sfb], lowest) << sfb;
        }
        for (int sfb = 0; sfb < 12; sfb++) {
            double lowest = 1e99;
            for (int i = bands->short_start[sfb]; i < bands->short_start[sfb + 1]; i++) {
                lowest = std::min(lowest, absolute_threshold(i * khz / 384));
            }
            EXPECT_EQ(quant_state.ath_short[sfb], lowest) << sfb;
        }
    }
    // 44.1 kHz, band 0: lines 0..3, line 0 clamped to 20 Hz.
    quantizer_begin(&quant_state, &config);
    double band0 = absolute_threshold(0.02);
    for (int i = 1; i < 4; i++) band0 = std::min(band0, absolute_threshold(i * 44.1 / 1152));
    EXPECT_EQ(quant_state.ath_long[0], band0);
}

// --- Allowed distortion -----------------------------------------------------

// Fills a masking record and a spectrum with reproducible values.
void random_granule(std::mt19937* rng, double spectrum[576], MaskingRecord* masking) {
    // Spectrum values have both signs, while levels start at 1 so that the expected distortion
    // never divides by an energy of 0. Tests that want a silent band set it afterwards. The order
    // of the draws is part of the data: one more draw changes all values after it for a given
    // seed.
    std::uniform_real_distribution<double> amp(-2000.0, 2000.0);
    std::uniform_real_distribution<double> level(1.0, 1e6);
    for (int i = 0; i < 576; i++) spectrum[i] = amp(*rng);
    for (int sfb = 0; sfb < 22; sfb++) {
        masking->threshold.long_bands[sfb] = level(*rng);
        masking->energy.long_bands[sfb] = level(*rng);
    }
    for (int sfb = 0; sfb < 13; sfb++) {
        for (int w = 0; w < 3; w++) {
            masking->threshold.short_bands[sfb][w] = level(*rng);
            masking->energy.short_bands[sfb][w] = level(*rng);
        }
    }
}

void fill_band_values(BandValues* v, double value) {
    // Writes every entry, including the bands a block type does not code. With -1, a value the
    // computation cannot produce, a test can see which entries were left untouched. With 0 or a
    // plain allowance it provides a base to adjust.
    for (double& x : v->long_bands) x = value;
    for (auto& row : v->short_bands) {
        for (double& x : row) x = value;
    }
}

TEST_F(QuantizePvt, AllowedDistortionOfLongBands) {
    const unsigned seed = 20240611;
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    double spectrum[576];
    MaskingRecord masking;
    random_granule(&rng, spectrum, &masking);
    // Band 3 silent in the masking energy, band 5 with a tiny spectrum (only
    // the threshold of hearing counts there), band 7 zero.
    masking.energy.long_bands[3] = 0.0;
    // Amplitudes of 1e-9 give a mean energy of 1e-18. The allowance derived from that falls below
    // the hearing threshold, so the threshold is what comes out.
    for (int i = bands->long_start[5]; i < bands->long_start[6]; i++) spectrum[i] = 1e-9;
    for (int i = bands->long_start[7]; i < bands->long_start[8]; i++) spectrum[i] = 0.0;
    // The offset scales the masking ratio. A value other than the initial 1 is needed here to show
    // that it is applied at all.
    quant_state.search.masking_offset = 1.5f;

    GranuleInfo gi = side.gr[0][0];  // long block: bands 0..20
    BandValues allowed;
    fill_band_values(&allowed, -1.0);
    const int audible =
        allowed_distortion_per_band(&quant_state, &config, spectrum, &masking, &gi, &allowed);

    int expected_audible = 0;
    for (int sfb = 0; sfb < 21; sfb++) {
        // The allowance is the band's mean energy times threshold over masking energy, times the
        // offset, and at least the threshold of hearing. With e = 100, threshold 20 and energy 200
        // it is 100 * 20 * 1.5 / 200 = 15. A masking energy of 0 gives 0, so the hearing threshold
        // takes over.
        double e = 0.0;
        for (int i = bands->long_start[sfb]; i < bands->long_start[sfb + 1]; i++) {
            e += spectrum[i] * spectrum[i];
        }
        e /= bands->long_start[sfb + 1] - bands->long_start[sfb];
        const double t = masking.threshold.long_bands[sfb];
        const double en = masking.energy.long_bands[sfb];
        const double a = en > 0 ? e * t * 1.5 / en : en;
        EXPECT_DOUBLE_EQ(allowed.long_bands[sfb], std::max(a, quant_state.ath_long[sfb])) << sfb;
        // Audibility compares the energy of the spectrum with the hearing threshold, not the
        // allowance. Band 3 therefore still counts although its masking energy is 0, which leaves
        // 21 - 2 = 19 bands.
        if (e > quant_state.ath_long[sfb]) expected_audible++;
    }
    EXPECT_EQ(allowed.long_bands[3], quant_state.ath_long[3]);
    EXPECT_EQ(allowed.long_bands[5], quant_state.ath_long[5]);
    EXPECT_EQ(allowed.long_bands[7], quant_state.ath_long[7]);
    EXPECT_EQ(audible, expected_audible);
    EXPECT_EQ(audible, 19);  // bands 5 and 7 are below hearing
    // Uncoded entries are left alone.
    EXPECT_EQ(allowed.long_bands[21], -1.0);
    for (int sfb = 0; sfb < 13; sfb++) EXPECT_EQ(allowed.short_bands[sfb][0], -1.0);
}

TEST_F(QuantizePvt, AllowedDistortionOfShortBandsReadsEachWindowsLines) {
    const unsigned seed = 77;
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    double spectrum[576];
    MaskingRecord masking;
    random_granule(&rng, spectrum, &masking);
    // Window 1 of band 2 silent: only its own lines 3k + 1 matter.
    for (int k = bands->short_start[2]; k < bands->short_start[3]; k++) spectrum[3 * k + 1] = 0.0;

    GranuleInfo gi = side.gr[0][0];
    // The fixture prepared a long block, so the limits are switched by hand: no long bands, and
    // short bands from 0. The functions under test go by these two fields.
    gi.long_sfb_count = 0;
    gi.short_sfb_start = 0;
    BandValues allowed;
    fill_band_values(&allowed, -1.0);
    const int audible =
        allowed_distortion_per_band(&quant_state, &config, spectrum, &masking, &gi, &allowed);
    for (int sfb = 0; sfb < 12; sfb++) {
        const int width = bands->short_start[sfb + 1] - bands->short_start[sfb];
        for (int w = 0; w < 3; w++) {
            double e = 0.0;
            for (int k = bands->short_start[sfb]; k < bands->short_start[sfb + 1]; k++) {
                // The three windows are interleaved line by line: line k of window w is stored at
                // 3k + w. Reading consecutive entries instead would mix the windows' energies.
                e += spectrum[3 * k + w] * spectrum[3 * k + w];
            }
            e /= width;
            // No offset factor appears here, because a fresh state has a masking_offset of 1.
            const double a =
                e * masking.threshold.short_bands[sfb][w] / masking.energy.short_bands[sfb][w];
            EXPECT_DOUBLE_EQ(allowed.short_bands[sfb][w], std::max(a, quant_state.ath_short[sfb]))
                << sfb << " " << w;
        }
    }
    EXPECT_EQ(allowed.short_bands[2][1], quant_state.ath_short[2]);
    // 12 bands times 3 windows make 36, less the one silenced window of band 2.
    EXPECT_EQ(audible, 35);
    for (int sfb = 0; sfb < 22; sfb++) EXPECT_EQ(allowed.long_bands[sfb], -1.0);
    EXPECT_EQ(allowed.short_bands[12][0], -1.0);
}

// --- Mid/side -----------------------------------------------------------------

TEST(MidSide, RotatesTheTwoChannelsByFortyFiveDegrees) {
    double spectrum[2][576];
    for (int i = 0; i < 576; i++) {
        spectrum[0][i] = i * 0.5 - 100;
        spectrum[1][i] = (i % 7) * 3.0;
    }
    double left[576], right[576];
    // The transform overwrites its input, so both channels must be saved first to form the
    // expected values.
    std::memcpy(left, spectrum[0], sizeof left);
    std::memcpy(right, spectrum[1], sizeof right);
    mid_side_transform(spectrum);
    for (int i = 0; i < 576; i++) {
        // Equality is exact, which fixes the order of operations: add or subtract first, then
        // scale once. Scaling each channel before adding could round differently.
        EXPECT_EQ(spectrum[0][i], (left[i] + right[i]) * 0.7071067811865476);
        EXPECT_EQ(spectrum[1][i], (left[i] - right[i]) * 0.7071067811865476);
    }
    // Equal channels leave no side signal.
    for (int i = 0; i < 576; i++) spectrum[0][i] = spectrum[1][i] = 2.0;
    mid_side_transform(spectrum);
    // Two channels of 2.0 give (2 + 2) * 0.7071 = 2.828 in the first, and exactly 0 in the second
    // because equal numbers subtract without error.
    EXPECT_NEAR(spectrum[0][0], 2.0 * std::sqrt(2.0), 1e-15);
    EXPECT_EQ(spectrum[1][575], 0.0);
}

// --- Quantizers ---------------------------------------------------------------

using Quantizer = void (*)(const double*, int32_t*, const GranuleInfo*);

// Quantizes one value at global gain 210 (step exactly 1).
int32_t quantize_one(Quantizer quantize, double y) {
    double spectrum_pow[576] = {};
    int32_t quantized[576];
    // The outputs start at -7, which no quantizer returns, so a line that is skipped shows up. The
    // 575 zero inputs must each produce a written 0.
    for (int32_t& q : quantized) q = -7;
    spectrum_pow[0] = y;
    GranuleInfo gi{};
    // At index 210 the scale factor is exactly 1, so y reaches the rounding step unchanged and the
    // cases can be stated directly in the quantizer's domain.
    gi.global_gain = 210;
    quantize(spectrum_pow, quantized, &gi);
    for (int i = 1; i < 576; i++) EXPECT_EQ(quantized[i], 0) << "every output is written";
    return quantized[0];
}

TEST_F(QuantizePvt, QuantizerEdgeCases) {
    // y is a magnitude already raised to the power 3/4. The other two values are the integers
    // expected from the plain quantizer and from the one with the rounding table.
    struct Case {
        double y;
        int32_t plain, table;
    };
    // The plain results follow from rounding y - 0.0946 to the nearest integer, with halves going
    // to the even one: 0.5946 becomes 0.5 and gives 0, 1.5946 becomes 1.5 and gives 2, 2.5946
    // becomes 2.5 and gives 2. The table moves its threshold with the integer, which is why the
    // two differ at 1.528 and 2.5946.
    const Case cases[] = {
        {0.0, 0, 0},    {0.5946, 0, 0},  // the exact tie of the plain quantizer goes to even
        {0.5947, 1, 1}, {1.5, 1, 1},     // the table's 1|2 threshold lies near 1.528
        {1.527, 1, 1},  {1.528, 1, 2},        {1.5946, 2, 2},  // tie to even
        {2.5, 2, 2},    {2.5946, 2, 3},  // tie to even; the table's 2|3 threshold is near 2.517
        {2.5947, 3, 3}, {8205.6, 8206, 8206}, {8206.0, 8206, 8206},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quantize_one(quantize_plain, c.y), c.plain) << c.y;
        EXPECT_EQ(quantize_one(quantize_table_rounding, c.y), c.table) << c.y;
    }
}

// The integer whose 4/3 power is nearest to y^(4/3), or -1 when the two
// candidates are too close to call.
int nearest_in_power_domain(double y) {
    // Only the integers on either side of y can be nearest. For y = 1.54 the target is about
    // 1.778; 1 is 0.778 away and 2, whose power is 2.520, is 0.742 away, so the answer is 2
    // although the plain quantizer gives 1.
    const double lo = std::floor(y);
    const double target = std::pow(y, 4.0 / 3.0);
    const double d_lo = target - std::pow(lo, 4.0 / 3.0);
    const double d_hi = std::pow(lo + 1, 4.0 / 3.0) - target;
    // The tolerance grows with the target, because the rounding error of the powers does. Near a
    // tie this function and the quantizer could each fall on either side, so no verdict is given.
    if (std::fabs(d_lo - d_hi) < 1e-9 * (target + 1)) return -1;
    return static_cast<int>(d_lo < d_hi ? lo : lo + 1);
}

// The vector paths of both quantizers give the values of the scalar one,
// over whole granules and odd line ranges, ties of the plain quantizer
// (y + 0.4054 exactly halfway) included.
TEST_F(QuantizePvt, EveryVectorWidthQuantizesAlike) {
    std::mt19937 rng(4242);
    std::uniform_int_distribution<int> gain(0, 255);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int round = 0; round < 100; round++) {
        const int g = gain(rng);
        const double s = step_size_34_inverse[g];
        double spectrum_pow[576];
        for (int i = 0; i < 576; i++) {
            // Every third line covers the full range up to 8206. The others stay below 6, where
            // the rounding thresholds vary most from one integer to the next.
            double y = i % 3 == 0 ? unit(rng) * 8206.0 : unit(rng) * 6.0;
            if (i % 7 == 0) y = std::floor(y) + 0.5946;  // the plain quantizer's tie
            // The quantizer multiplies by s again, so dividing here brings the intended y back for
            // any gain, up to rounding. All lane counts read the same stored input, so that
            // rounding cannot make them differ.
            spectrum_pow[i] = y / s;
        }
        const int begin = round % 5, end = 576 - round % 3;
        for (int exact = 0; exact <= 1; exact++) {
            // Cleared for each quantizer and compared over all 576 lines, so a vector path that
            // stores a nonzero value before begin or from end on differs from the scalar result as
            // well.
            int32_t got[3][576] = {};
            const int lanes[3] = {1, 2, 4};
            for (int w = 0; w < 3; w++)
                quantize_lines(exact, spectrum_pow, got[w], g, begin, end, lanes[w]);
            for (int i = 0; i < 576; i++) {
                ASSERT_EQ(got[1][i], got[0][i]) << "exact " << exact << " line " << i;
                ASSERT_EQ(got[2][i], got[0][i]) << "exact " << exact << " line " << i;
            }
        }
    }
}

TEST_F(QuantizePvt, QuantizersAgreeWithBruteForceOverTheWholeRange) {
    const unsigned seed = 9001;
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> gain(0, 255);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int round = 0; round < 200; round++) {
        GranuleInfo gi{};
        gi.global_gain = gain(rng);
        const double s = step_size_34_inverse[gi.global_gain];
        double spectrum_pow[576];
        for (int i = 0; i < 576; i++) {
            // Small values densely, large ones up to the codable limit.
            const double y = i % 2 ? unit(rng) * 4.0 : unit(rng) * 8206.0;
            spectrum_pow[i] = y / s;
        }
        int32_t plain[576], table[576];
        quantize_plain(spectrum_pow, plain, &gi);
        quantize_table_rounding(spectrum_pow, table, &gi);
        for (int i = 0; i < 576; i++) {
            // y is recomputed from the stored input instead of kept from the draw, so that the
            // expectation starts from the same product the quantizer sees.
            const double y = spectrum_pow[i] * s;
            const double shifted = y + 0.4054;
            // Close to an integer the floor formula is no guide: for y = 2.5946 it gives 3, while
            // the quantizer's tie goes to 2. Such lines are left to the edge cases.
            if (std::fabs(shifted - std::round(shifted)) > 1e-9) {
                ASSERT_EQ(plain[i], static_cast<int32_t>(std::floor(shifted)))
                    << "y=" << y << " gain=" << gi.global_gain;
            }
            const int nearest = nearest_in_power_domain(y);
            if (nearest >= 0) {
                ASSERT_EQ(table[i], nearest) << "y=" << y << " gain=" << gi.global_gain;
            }
        }
    }
}

// --- Granule reset ------------------------------------------------------------

TEST_F(QuantizePvt, ResetClearsTheCodingFieldsAndKeepsTheBlockFields) {
    GranuleInfo gi;
    // Filling with a nonzero byte makes every field start out wrong, so one that
    // reset_granule_info forgets is noticed. The five block fields are set afterwards to known
    // values, which must come back unchanged.
    std::memset(&gi, 0x5a, sizeof gi);
    gi.block_type = START_TYPE;
    gi.window_switching_flag = 1;
    gi.mixed_block_flag = 0;
    gi.long_sfb_count = 21;
    gi.short_sfb_start = 12;
    double spectrum[576] = {};
    // One negative line is enough for the return value 1, so the scan has to look at magnitudes
    // and at every line.
    spectrum[300] = -0.25;
    EXPECT_EQ(reset_granule_info(spectrum, &gi), 1);

    EXPECT_EQ(gi.global_gain, 210);
    // Pointers to the fields let one loop check them all, and the index printed on failure is the
    // position in this list.
    const int32_t* cleared[] = {&gi.part2_3_length,
                                &gi.big_values,
                                &gi.count1_quads,
                                &gi.scalefac_compress,
                                &gi.table_select[0],
                                &gi.table_select[1],
                                &gi.table_select[2],
                                &gi.subblock_gain[0],
                                &gi.subblock_gain[1],
                                &gi.subblock_gain[2],
                                &gi.region0_count,
                                &gi.region1_count,
                                &gi.preflag,
                                &gi.scalefac_scale,
                                &gi.count1table_select,
                                &gi.part2_length,
                                &gi.count1_region_bits,
                                &gi.slen[0],
                                &gi.slen[1],
                                &gi.slen[2],
                                &gi.slen[3]};
    for (size_t f = 0; f < sizeof cleared / sizeof cleared[0]; f++) EXPECT_EQ(*cleared[f], 0) << f;
    EXPECT_EQ(gi.sfb_partition_table, SFB_PARTITION_COUNTS[0][0]);
    EXPECT_EQ(gi.block_type, START_TYPE);
    EXPECT_EQ(gi.window_switching_flag, 1);
    EXPECT_EQ(gi.mixed_block_flag, 0);
    EXPECT_EQ(gi.long_sfb_count, 21);
    EXPECT_EQ(gi.short_sfb_start, 12);
}

TEST_F(QuantizePvt, SilenceDetection) {
    GranuleInfo gi{};
    double spectrum[576] = {};
    gi.block_type = NORM_TYPE;
    EXPECT_EQ(reset_granule_info(spectrum, &gi), 0);
    gi.block_type = SHORT_TYPE;
    EXPECT_EQ(reset_granule_info(spectrum, &gi), 0);
    gi.block_type = NORM_TYPE;
    spectrum[575] = 1e-99;  // not above the silence level
    EXPECT_EQ(reset_granule_info(spectrum, &gi), 0);
    // The sign is ignored and the magnitude must exceed 1e-99. The last line of the granule is
    // used, so a scan that stops early fails here too.
    spectrum[575] = -2e-99;
    EXPECT_EQ(reset_granule_info(spectrum, &gi), 1);
}

// Short blocks get no subblock gain, whatever their windows' energies.
TEST_F(QuantizePvt, ShortBlocksGetNoSubblockGain) {
    double spectrum[576] = {};
    // The windows get amplitudes of 1000, 62.5 and about 32.3 at the same line, so their energies
    // are far apart. The gains start at 7 to show that they are really cleared.
    for (int w = 0; w < 3; w++) spectrum[3 * 100 + w] = 1000.0 / (1 + 15 * w);
    GranuleInfo gi{};
    gi.block_type = SHORT_TYPE;
    for (int& g : gi.subblock_gain) g = 7;
    EXPECT_EQ(reset_granule_info(spectrum, &gi), 1);
    for (int w = 0; w < 3; w++) EXPECT_EQ(gi.subblock_gain[w], 0);
}

// --- Noise measurement ----------------------------------------------------

// Noise of one band from the defining formula: step 2^((g - 210) / 4),
// reconstruction step * q^(4/3).
double brute_band_noise(const double* spectrum, const int32_t* quantized, int first, int end,
                        int stride, int offset, int g) {
    // Magnitudes are compared because the quantized values carry no sign. At g = 210 a line of 3.0
    // quantized to 2 is rebuilt as 2.520 and adds 0.480 squared, about 0.231. Long bands use
    // stride 1 and offset 0, short ones stride 3 and the window as offset.
    const double step = std::pow(2.0, (g - 210) / 4.0);
    double sum = 0.0;
    for (int k = first; k < end; k++) {
        const int i = stride * k + offset;
        const double d = std::fabs(spectrum[i]) - step * std::pow(quantized[i], 4.0 / 3.0);
        sum += d * d;
    }
    // The sum is divided by the number of lines, which makes bands of different widths comparable.
    // The band must hold at least one line.
    return sum / (end - first);
}

struct NoiseTotals {
    // The maximum starts at -999, below the -30 dB that ratio_db can return at the least, so the
    // first band always replaces it.
    double over = 0, max_db = -999, over_db = 0, noise_db = 0;
    int count = 0;
    void add(double db) {
        // A band exactly at its allowance has 0 dB and is not over. Only bands above 0 enter
        // over_db, while noise_db sums all of them.
        if (db > 0) {
            over += 1;
            over_db += db;
        }
        noise_db += db;
        max_db = std::max(max_db, db);
        count++;
    }
};

double ratio_db(double noise, double allowed) {
    // The ratio is held at 0.001 or more. This limits the result to -30 dB and keeps a band
    // without noise from taking the logarithm of 0.
    return 10 * std::log10(std::max(noise / allowed, 0.001));
}

TEST_F(QuantizePvt, NoiseOfLongBandsWithScalefactorsAndPreemphasis) {
    const unsigned seed = 4242;
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> amp(-300.0, 300.0);
    std::uniform_int_distribution<int> sfs(0, 3);
    double spectrum[576];
    for (double& x : spectrum) x = amp(rng);
    GranuleInfo gi = side.gr[0][0];
    // The reset must come before the next three lines, because it sets the gain back to 210 and
    // clears preflag and scalefac_scale.
    ASSERT_EQ(reset_granule_info(spectrum, &gi), 1);
    gi.global_gain = 230;
    gi.preflag = 1;
    gi.scalefac_scale = 1;
    ScaleFactors sf{};
    for (int sfb = 0; sfb < 21; sfb++) sf.long_bands[sfb] = sfs(rng);

    double spectrum_pow[576];
    for (int i = 0; i < 576; i++) spectrum_pow[i] = std::pow(std::fabs(spectrum[i]), 0.75);
    int32_t quantized[576];
    // Quantization uses the global gain alone, while the noise is rebuilt with each band's own
    // step. The defining formula holds for any quantized integers, so the comparison stays valid.
    quantize_plain(spectrum_pow, quantized, &gi);

    BandValues allowed;
    fill_band_values(&allowed, 0.0);
    std::uniform_real_distribution<double> level(1.0, 2000.0);
    for (int sfb = 0; sfb < 21; sfb++) allowed.long_bands[sfb] = level(rng);

    // Row 0 holds the long bands and rows 1 to 3 the three windows of the short bands. Short bands
    // fill only the first 12 of the 21 columns.
    double band_noise[4][21], noise_db[4][21];
    const NoiseMeasure m =
        measure_granule_noise(bands, spectrum, quantized, &gi, &sf, &allowed, band_noise, noise_db);
    NoiseTotals t;
    for (int sfb = 0; sfb < 21; sfb++) {
        // With scalefac_scale 1, each unit of scalefactor plus preemphasis lowers the index by 4.
        // A sum of 3 gives 230 - 12 = 218, a step of 4 instead of the 32 at index 230.
        const int g = 230 - (sf.long_bands[sfb] + preemphasis_table[sfb]) * 4;
        const double noise = brute_band_noise(spectrum, quantized, bands->long_start[sfb],
                                              bands->long_start[sfb + 1], 1, 0, g);
        EXPECT_NEAR(band_noise[0][sfb], noise, 1e-9 * noise + 1e-12) << sfb;
        const double db = ratio_db(noise, allowed.long_bands[sfb]);
        EXPECT_NEAR(noise_db[0][sfb], db, 1e-9) << sfb;
        t.add(db);
    }
    // At least two bands must be over, or the average over them could not be told from their sum.
    // This also keeps the division below from dividing by 0.
    ASSERT_GT(t.over, 1);
    EXPECT_EQ(m.bands_over, t.over);
    EXPECT_NEAR(m.max_noise_db, t.max_db, 1e-9);
    EXPECT_NEAR(m.average_over_db, t.over_db / t.over, 1e-9);
    EXPECT_NEAR(m.average_noise_db, t.noise_db / t.count, 1e-9);
}

TEST_F(QuantizePvt, NoiseOfShortBandsWithSubblockGains) {
    const unsigned seed = 31337;
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> amp(-50.0, 50.0);
    std::uniform_int_distribution<int> sfs(0, 7);
    double spectrum[576];
    for (double& x : spectrum) x = amp(rng);
    GranuleInfo gi{};
    gi.block_type = SHORT_TYPE;
    gi.long_sfb_count = 0;
    gi.short_sfb_start = 0;
    gi.global_gain = 230;
    // A different gain for each window shows whether the measurement pairs the gains with the
    // right windows.
    gi.subblock_gain[0] = 0;
    gi.subblock_gain[1] = 1;
    gi.subblock_gain[2] = 2;
    ScaleFactors sf{};
    for (auto& band : sf.short_bands) {
        for (int& v : band) v = sfs(rng);
    }
    sf.long_bands[0] = 1000;  // long scalefactors are not read by a short block
    double spectrum_pow[576];
    for (int i = 0; i < 576; i++) spectrum_pow[i] = std::pow(std::fabs(spectrum[i]), 0.75);
    int32_t quantized[576];
    quantize_table_rounding(spectrum_pow, quantized, &gi);
    BandValues allowed;
    fill_band_values(&allowed, 0.0);
    for (int sfb = 0; sfb < 12; sfb++) {
        // The allowance rises with the band and with the window, so a swap of the two indices
        // changes the dB values.
        for (int w = 0; w < 3; w++) allowed.short_bands[sfb][w] = 5.0 + sfb + w;
    }
    double band_noise[4][21], noise_db[4][21];
    const NoiseMeasure m =
        measure_granule_noise(bands, spectrum, quantized, &gi, &sf, &allowed, band_noise, noise_db);
    NoiseTotals t;
    for (int w = 0; w < 3; w++) {
        for (int sfb = 0; sfb < 12; sfb++) {
            // scalefac_scale is 0 here, so a scalefactor counts 2 steps, and a subblock gain
            // counts 8. Scalefactor 5 in window 2 gives 230 - 10 - 16 = 204.
            const int g = 230 - sf.short_bands[sfb][w] * 2 - 8 * gi.subblock_gain[w];
            const double noise = brute_band_noise(spectrum, quantized, bands->short_start[sfb],
                                                  bands->short_start[sfb + 1], 3, w, g);
            EXPECT_NEAR(band_noise[1 + w][sfb], noise, 1e-9 * noise + 1e-12) << sfb << " " << w;
            const double db = ratio_db(noise, allowed.short_bands[sfb][w]);
            EXPECT_NEAR(noise_db[1 + w][sfb], db, 1e-9);
            t.add(db);
        }
    }
    EXPECT_EQ(m.bands_over, t.over);
    EXPECT_NEAR(m.max_noise_db, t.max_db, 1e-9);
    EXPECT_NEAR(m.average_noise_db, t.noise_db / 36, 1e-9);
    // With no band over its allowance the measurement reports an average of 0, and the expected
    // value has to avoid dividing by 0 in the same way.
    EXPECT_NEAR(m.average_over_db, t.over > 0 ? t.over_db / t.over : 0.0, 1e-9);
}

TEST_F(QuantizePvt, NoiseEqualToTheAllowedDistortionIsZeroDbAndNotOver) {
    // Quantized to all zeros, the noise of a band is its mean energy.
    double spectrum[576] = {};
    for (int i = bands->long_start[4]; i < bands->long_start[5]; i++)
        spectrum[i] = i % 2 ? 3.0 : -3.0;
    // With everything quantized to 0 the noise is the spectrum itself: each line of band 4
    // contributes 9, the mean is exactly 9 and equals the allowance. Small whole numbers keep this
    // exact, so equality can be tested without a tolerance.
    int32_t quantized[576] = {};
    GranuleInfo gi = side.gr[0][0];
    ASSERT_EQ(reset_granule_info(spectrum, &gi), 1);
    ScaleFactors sf{};
    BandValues allowed;
    fill_band_values(&allowed, 1.0);
    allowed.long_bands[4] = 9.0;
    allowed.long_bands[6] = 1e-3;  // silent band: ratio floored at -30 dB
    double band_noise[4][21], noise_db[4][21];
    const NoiseMeasure m =
        measure_granule_noise(bands, spectrum, quantized, &gi, &sf, &allowed, band_noise, noise_db);
    EXPECT_EQ(band_noise[0][4], 9.0);
    EXPECT_EQ(noise_db[0][4], 0.0);
    EXPECT_DOUBLE_EQ(noise_db[0][6], -30.0);
    EXPECT_EQ(m.bands_over, 0);
    EXPECT_EQ(m.average_over_db, 0);
    EXPECT_EQ(m.max_noise_db, 0.0);  // the largest band value, band 4
    // Band 4 contributes 0 dB and the other 20 bands the floor of -30 dB each, which gives -600 /
    // 21, about -28.57.
    EXPECT_NEAR(m.average_noise_db, (0.0 - 30.0 * 20) / 21, 1e-12);
}

TEST_F(QuantizePvt, NoiseMeasureWithAllBandsBelowTheirAllowance) {
    double spectrum[576] = {};
    for (int i = 0; i < 576; i++) spectrum[i] = 0.1;
    int32_t quantized[576] = {};
    GranuleInfo gi = side.gr[0][0];
    ASSERT_EQ(reset_granule_info(spectrum, &gi), 1);
    ScaleFactors sf{};
    BandValues allowed;
    fill_band_values(&allowed, 0.1);  // noise 0.01: -10 dB in every band
    allowed.long_bands[2] = 0.02;     // -3 dB, the largest
    double band_noise[4][21], noise_db[4][21];
    const NoiseMeasure m =
        measure_granule_noise(bands, spectrum, quantized, &gi, &sf, &allowed, band_noise, noise_db);
    EXPECT_EQ(m.bands_over, 0);
    EXPECT_EQ(m.average_over_db, 0);
    // The largest value is 10 log10(0.01 / 0.02), about -3.01 dB. It must come out negative, so
    // the search for the maximum may not start from 0.
    EXPECT_NEAR(m.max_noise_db, 10 * std::log10(0.5), 1e-12);
}

// A deferring measurement leaves out every logarithm on the strength of
// the sign of 10 log10(r): at most 0 for r <= 1, above 0 for r > 1. Near 1,
// where the result is smallest, every ratio is checked; beyond 2^20 steps
// either way the result is far from 0 against the logarithm's error.
TEST(NoiseDeferral, TheLogarithmKeepsItsSignAroundOne) {
    double up = 1.0;
    double down = 1.0;
    EXPECT_EQ(10.0 * std::log10(1.0), 0.0);
    for (int k = 0; k < (1 << 20); k++) {
        // Each call moves to the neighbouring representable number, so no ratio in the range is
        // passed over. The steps above 1 are twice as large as those below it.
        up = std::nextafter(up, 2.0);
        down = std::nextafter(down, 0.0);
        ASSERT_GT(10.0 * std::log10(up), 0.0) << k;
        ASSERT_LE(10.0 * std::log10(down), 0.0) << k;
    }
}

// The deferring measurement with its averages and completion taken
// afterwards gives exactly the figures and dB of the full one, for long and
// short bands over and under their allowance, measured afresh and again at
// the same gain with some bands changed (the kept bands' stored values).
TEST_F(QuantizePvt, DeferringMeasurementCompletesToTheFullOne) {
    struct Case {
        int block_type;
        unsigned seed;
    };
    for (const Case c : {Case{NORM_TYPE, 7u}, Case{SHORT_TYPE, 8u}}) {
        SCOPED_TRACE(c.seed);
        std::mt19937 rng(c.seed);
        std::uniform_real_distribution<double> amp(-200.0, 200.0);
        std::uniform_real_distribution<double> level(5.0, 400.0);
        std::uniform_int_distribution<int> sfs(0, 3);
        double spectrum[576];
        for (double& x : spectrum) x = amp(rng);
        GranuleInfo gi{};
        gi.block_type = c.block_type;
        // No frame is prepared for this record, so the band limits that quantizer_prepare_frame
        // would derive from the block type are set here.
        gi.long_sfb_count = c.block_type == SHORT_TYPE ? 0 : 21;
        gi.short_sfb_start = c.block_type == SHORT_TYPE ? 0 : 12;
        gi.global_gain = 220;
        ScaleFactors sf{};
        for (int& v : sf.long_bands) v = sfs(rng);
        for (auto& band : sf.short_bands) {
            for (int& v : band) v = sfs(rng);
        }
        BandValues allowed;
        fill_band_values(&allowed, 0.0);
        for (double& a : allowed.long_bands) a = level(rng);
        for (auto& band : allowed.short_bands) {
            for (double& a : band) a = level(rng);
        }
        double spectrum_pow[576];
        for (int i = 0; i < 576; i++) spectrum_pow[i] = std::pow(std::fabs(spectrum[i]), 0.75);
        int32_t quantized[576];
        quantize_table_rounding(spectrum_pow, quantized, &gi);

        // Each mode needs its own scratch, because the second round builds on the values kept from
        // the first. Both start zeroed, so neither holds results from an earlier measurement.
        NoiseScratch full{}, deferred{};
        for (NoiseScratch* s : {&full, &deferred}) {
            // The scratches hold pointers to the same inputs. A scalefactor changed between the
            // rounds is therefore seen by both without setting them up again.
            s->bands = bands;
            s->spectrum = spectrum;
            s->quantized = quantized;
            s->gi = &gi;
            s->scalefactors = &sf;
            s->allowed_distortion = &allowed;
        }
        // These are references into the scratches, not copies, so they show the current contents
        // after each measurement.
        NoiseReuse& full_reuse = full.reuse;
        NoiseReuse& deferred_reuse = deferred.reuse;
        const double(&full_db)[4][21] = full.noise_ratio_db;
        const double(&db)[4][21] = deferred.noise_ratio_db;
        const double(&ratio)[4][21] = deferred.band_ratio;
        // The first round measures every band afresh. The second measures the bands marked as
        // changed and takes the rest from what was kept.
        for (int round = 0; round < 2; round++) {
            const NoiseMeasure want = measure_noise(&full, NoiseMode::reusing);
            const NoiseMeasure got = measure_noise(&deferred, NoiseMode::deferring);
            // Bands on both sides of the allowance are required, or the averages and the sign
            // comparison would have nothing to tell apart.
            ASSERT_GT(want.bands_over, 1);
            ASSERT_LT(want.bands_over, c.block_type == SHORT_TYPE ? 36 : 21);  // and some under
            EXPECT_EQ(got.bands_over, want.bands_over);
            double db_copy[4][21];
            // The averaging and the completion work on a copy. The deferred values in db stay as
            // the measurement left them, for the sign check below and for the next round.
            std::memcpy(db_copy, db, sizeof db);
            EXPECT_EQ(over_average_db(&gi, ratio, db_copy, got.bands_over), want.average_over_db);
            const NoiseMeasure completed = complete_noise_measure(&gi, ratio, db_copy);
            EXPECT_EQ(completed.bands_over, want.bands_over);
            EXPECT_EQ(completed.max_noise_db, want.max_noise_db);
            EXPECT_EQ(completed.average_over_db, want.average_over_db);
            EXPECT_EQ(completed.average_noise_db, want.average_noise_db);
            // The comparison is bit for bit and covers the whole array, including entries this
            // block type does not use.
            EXPECT_EQ(std::memcmp(db_copy, full_db, sizeof db_copy), 0);
            // The noise search raises exactly the bands with a dB above 0.
            for (int row = 0; row < 4; row++) {
                // Before completion the deferred values need not equal the full ones. Only whether
                // they are above 0 has to agree.
                for (int sfb = 0; sfb < 21; sfb++)
                    EXPECT_EQ(db[row][sfb] > 0.0, full_db[row][sfb] > 0.0) << row << " " << sfb;
            }
            // Raise a few bands' scalefactors at the same gain: those are
            // measured again, the others kept.
            for (int sfb = 0; sfb < 21; sfb += 5) {
                sf.long_bands[sfb] += 1;
                // A changed scalefactor must be marked in both records. Otherwise the second round
                // would use the stored noise, which belongs to the old step.
                full_reuse.changed.long_bands[sfb] = deferred_reuse.changed.long_bands[sfb] = 1;
            }
            for (int sfb = 0; sfb < 12; sfb += 4) {
                // Only window 1 of bands 0, 4 and 8 changes, so kept and newly measured windows
                // occur within the same band.
                sf.short_bands[sfb][1] += 1;
                full_reuse.changed.short_bands[sfb][1] = 1;
                deferred_reuse.changed.short_bands[sfb][1] = 1;
            }
        }
    }
}

TEST_F(QuantizePvt, NoiseMeasureStepIndexOutOfRangeIsABrokenInvariant) {
    double spectrum[576] = {};
    int32_t quantized[576] = {};
    GranuleInfo gi = side.gr[0][0];
    // The granule is silent, so the reset reports 0, but it still sets the gain to 210 and
    // scalefac_scale to 0, and the index below is computed from these.
    ASSERT_EQ(reset_granule_info(spectrum, &gi), 0);
    BandValues allowed;
    fill_band_values(&allowed, 1.0);
    double band_noise[4][21], noise_db[4][21];
    ScaleFactors sf{};
    // 106 is the first value that fails: 105 would give index 0, which is still in the table.
    sf.long_bands[3] = 106;  // 210 - 106 * 2 < 0
    EXPECT_CHECK_FAILS((void)measure_granule_noise(bands, spectrum, quantized, &gi, &sf, &allowed,
                                                   band_noise, noise_db),
                       "s>=0");
    // The scalefactor goes back to 0 so that the gain is the only thing out of range and the upper
    // limit is what gets reported.
    sf.long_bands[3] = 0;
    gi.global_gain = 256;
    EXPECT_CHECK_FAILS((void)measure_granule_noise(bands, spectrum, quantized, &gi, &sf, &allowed,
                                                   band_noise, noise_db),
                       "s<Q_MAX");
}

}  // namespace
}  // namespace krel
