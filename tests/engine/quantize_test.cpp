// The constant-bitrate rate loop: bit targets, mid/side rebalancing, the
// global-gain search, the fitting loop, band amplification, the trial
// comparison rules and the noise-allocation loop.
#include "engine/quantize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/frame_tables.h"
#include "engine/huffman.h"
#include "engine/krel.h"
#include "engine/quantize_pvt.h"
#include "engine/quantize_testing.h"
#include "engine/reservoir.h"
#include "tests/support/decoder.h"
#include "tests/support/encode.h"
#include "tests/support/engine_fixtures.h"
#include "tests/support/reference.h"
#include "tests/support/signals.h"
#include "tests/support/stream_checker.h"

namespace krel {

using test::bands;
using test::measure_granule_noise;
using test::quant_state;
using test::reservoir_state;
namespace {

// MPEG-1 stereo at 44.1 kHz, 128 kbit/s, quality 5 switches: frame_bits
// 3336 and granule_mean_bits 1524 without padding.
EncoderConfig mpeg1_config() {
    // The configuration starts from the shared test defaults and changes two fields. Bitrate index
    // 9 is 128 kbit/s for MPEG-1 Layer III, which the bit counts expected below depend on.
    // noise_measure_on makes the noise-allocation loop judge its trials; one test further down
    // clears it to get a single plain fit.
    EncoderConfig config = test::stream_config();
    config.bitrate_index = 9;
    config.noise_measure_on = 1;
    return config;
}

// Fixture for a fresh 128 kbit/s stereo stream. The quantizer and reservoir states are shared
// objects that outlive a test, so SetUp clears both before use and TearDown clears them again.
// Without that, a gain-search start or leftover reservoir bits from one test would change the
// targets and gains of the next.
class RateLoop : public ::testing::Test {
  protected:
    // The order matters: the states and side info are zeroed first, then quantizer_begin sets up
    // the stream from config, and quantizer_prepare_frame follows for the first frame. A test that
    // changes the sample rate or MPEG version afterwards has to run the last two calls again, as
    // the 8 kbit/s frame test does.
    void SetUp() override {
        quant_state = QuantizerState{};
        reservoir_state = ReservoirState{};
        config = mpeg1_config();
        std::memset(&side, 0, sizeof side);
        quantizer_begin(&quant_state, &config);
        quantizer_prepare_frame(&quant_state, &config, frame_record(), &side);
    }
    void TearDown() override {
        quant_state = QuantizerState{};
        reservoir_state = ReservoirState{};
    }

    // Leaves ResvSize at `bits` (a multiple of 8, at most 4088) by running
    // one frame of granules that use less than their share.
    void fill_reservoir(int bits) {
        // The saving is spread greedily over the four granule-channels. At 1524 mean bits the
        // share is 762. For 800 bits the first granule saves 762 and reports length 0, the second
        // saves 38 and reports 724, and the last two report the full 762. With this configuration
        // four shares can save at most 3048 bits.
        int frame_bits = 0, granule_mean_bits = 0;
        compute_frame_bits(&config, frame_record(), &frame_bits, &granule_mean_bits);
        (void)reservoir_open_frame(&reservoir_state, &config, &side, granule_mean_bits, frame_bits);
        const int share = granule_mean_bits / config.coded_channels;
        int left = bits;
        for (int gr = 0; gr < 2; gr++) {
            for (int ch = 0; ch < 2; ch++) {
                GranuleInfo gi{};
                const int saved = left < share ? left : share;
                gi.part2_3_length = share - saved;
                left -= saved;
                (void)reservoir_account_granule(&reservoir_state, &config, &gi, granule_mean_bits);
            }
        }
        reservoir_close_frame(&reservoir_state, &side);
        // This assertion proves that closing the frame kept the requested amount without draining
        // any of it. A fatal assertion returns from this helper alone, so the calling test still
        // runs on after a failure here.
        ASSERT_EQ(reservoir_state.resv_size, bits);
        // main_data_begin counts bytes, hence the multiple of 8. For 3048 bits it becomes 381. The
        // following frame is then opened, so that callers compute their targets from a reservoir
        // that is already in use within a frame.
        side.main_data_begin = reservoir_state.resv_size / 8;
        (void)reservoir_open_frame(&reservoir_state, &config, &side, granule_mean_bits, frame_bits);
    }

    // The current frame's record, at config's bitrate.
    FrameRecord* frame_record() {
        // The bitrate index is copied at each call, so a test may change config.bitrate_index
        // after SetUp and the next frame-size calculation follows it.
        record.bitrate_index = config.bitrate_index;
        return &record;
    }

    EncoderConfig config;
    SideInfo side;
    FrameRecord record{};
};

// A long-block granule with a decaying spectrum of alternating signs.
std::vector<double> music_spectrum(double peak, double decay_lines) {
    // The ripple factor stays between 0.7 and 1.3, so v keeps the sign of peak and the sign of a
    // line depends on i % 3 alone. No line is zero for the peaks and decays used here, which lets
    // a test recognise cleared lines by their zeros.
    std::vector<double> x(576);
    for (int i = 0; i < 576; i++) {
        const double v = peak * std::exp(-i / decay_lines) * (1.0 + 0.3 * std::sin(i * 0.7));
        x[i] = (i % 3 == 1) ? -v : v;
    }
    return x;
}

// The counting and search functions take magnitudes raised to the power 3/4, the domain in which
// Layer III quantizes. The sign is lost here, so it has to come from the original spectrum when
// the final values are stored.
std::vector<double> pow34(const std::vector<double>& x) {
    std::vector<double> p(576);
    for (int i = 0; i < 576; i++) p[i] = std::pow(std::fabs(x[i]), 0.75);
    return p;
}

// Brute-force Huffman bits at every gain.
std::vector<int> bits_by_gain(const EncoderConfig& config, const std::vector<double>& spectrum_pow,
                              int block_type) {
    // This table is the reference for the gain searches: they may skip gains, while it counts all
    // 256. A new GranuleInfo per gain keeps the region and table choices of one count from
    // reaching the next. Entries can be as large as TOO_MANY_BITS, so a caller has to check for
    // that before taking one as a real length.
    std::vector<int> bits(256);
    int32_t q[576];
    for (int g = 0; g < 256; g++) {
        GranuleInfo gi{};
        gi.block_type = block_type;
        gi.global_gain = g;
        bits[g] = granule_bit_count(&config, q, spectrum_pow.data(), &gi);
    }
    return bits;
}

// ---- Bit targets ------------------------------------------------------------

TEST_F(RateLoop, FirstFrameTargetsIgnoreEntropyBecauseThePoolIsEmpty) {
    int frame_bits = 0, granule_mean_bits = 0;
    compute_frame_bits(&config, frame_record(), &frame_bits, &granule_mean_bits);
    (void)reservoir_open_frame(&reservoir_state, &config, &side, granule_mean_bits, frame_bits);
    // With a filled reservoir an entropy of 5000 would ask for trunc((5000 - 750) / 1.55) = 2741
    // extra bits, and the short block in channel 1 for at least 500. Both demands are set so that
    // the equal targets below can come only from the empty pool.
    const double pe[2][2] = {{5000, 5000}, {0, 0}};
    side.gr[0][1].block_type = SHORT_TYPE;
    int targets[2] = {-1, -1};
    target_bits_from_pe(&reservoir_state, &config, pe, &side, targets, granule_mean_bits, 0);
    // (1524 - trunc(1524 / 15.2)) / 2 each; no extra bits without a reservoir.
    EXPECT_EQ(targets[0], 712);
    EXPECT_EQ(targets[1], 712);
}

TEST_F(RateLoop, TargetsTakeExtraBitsByEntropyFromThePoolInChannelOrder) {
    // ResvSize 3048 of a 4088 cap: target 1424 per granule, pool
    // min(3048, 2452) = 2452.
    fill_reservoir(3048);
    // The extra bits are truncated and then limited by what the earlier channel left. In the last
    // case (3850.775 - 750) / 1.55 is 2000.5, far enough from a whole number that rounding cannot
    // change the 2000. Channel 0 takes that, and channel 1, which asks for the same, gets 2452 -
    // 2000 = 452.
    struct Case {
        double pe0, pe1;
        int block0, block1;
        int want0, want1;
        const char* what;
    } cases[] = {
        {750, 700, 0, 0, 712, 712, "750 or less earns nothing"},
        {1000, 1750, 0, 0, 712 + 161, 712 + 645, "trunc((pe - 750) / 1.55)"},
        {0, 800, 2, 0, 712 + 500, 712 + 32, "a short block gets at least 500"},
        {3000, 0, 0, 2, 712 + 1451, 712 + 500, "the short minimum also for channel 1"},
        {6000, 6000, 0, 0, 712 + 2452, 712, "channel 0 empties the pool"},
        {3850.775, 3850.775, 0, 0, 712 + 2000, 712 + 452, "channel 1 gets the rest"},
    };
    int frame_bits = 0, granule_mean_bits = 0;
    compute_frame_bits(&config, frame_record(), &frame_bits, &granule_mean_bits);
    // All cases run against the same filled reservoir. Computing targets must therefore reserve
    // nothing: the fifth case hands out the whole pool, and the sixth still expects to share out
    // 2452 bits.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const double pe[2][2] = {{c.pe0, c.pe1}, {0, 0}};
        side.gr[0][0].block_type = c.block0;
        side.gr[0][1].block_type = c.block1;
        // The value -1 cannot be a target, so an entry that was not written shows up at once.
        int targets[2] = {-1, -1};
        target_bits_from_pe(&reservoir_state, &config, pe, &side, targets, granule_mean_bits, 0);
        EXPECT_EQ(targets[0], c.want0);
        EXPECT_EQ(targets[1], c.want1);
    }
}

TEST_F(RateLoop, ATargetAboveTheFieldWidthIsCutTo4095) {
    // MPEG-1 mono at 32 kHz and 320 kbit/s: 11520-bit frames leave no
    // reservoir, and the share 5676 - 373 is above 4095.
    config.output_rate_hz = 32000;
    // Sampling index 2 means 32 kHz in MPEG-1, and bitrate index 14 means 320 kbit/s. Rate, index
    // and channel count have to change together, because the frame size and the side info size
    // both follow from them.
    config.sampling_frequency_index = 2;
    config.coded_channels = 1;
    config.bitrate_index = 14;
    int frame_bits = 0, granule_mean_bits = 0;
    compute_frame_bits(&config, frame_record(), &frame_bits, &granule_mean_bits);
    // The 11520 bits of the frame lose 32 for the header and 136 for the mono side info, which
    // leaves 11352, or 5676 for each of the two granules.
    ASSERT_EQ(granule_mean_bits, 5676);
    (void)reservoir_open_frame(&reservoir_state, &config, &side, granule_mean_bits, frame_bits);
    const double pe[2][2] = {{9000, 0}, {0, 0}};
    int targets[2] = {-1, -1};
    target_bits_from_pe(&reservoir_state, &config, pe, &side, targets, granule_mean_bits, 0);
    EXPECT_EQ(targets[0], MAX_PART2_3_LENGTH);
    EXPECT_EQ(targets[1], -1) << "only coded channels are written";
}

// The fraction moved from side to mid falls in a straight line with the ratio: 0.33 at 0, 0.165 at
// 0.25 and 0 at 0.5. The side channel is not pushed below 125 bits. With 500 and 150 bits the full
// move would leave side 100.5, so it gives up just 25 and mid gets 525. Finally both targets are
// capped at half the granule mean plus 1200, and at 4095.
TEST(MidSideRebalance, MovesSideBitsToMidAndCaps) {
    struct Case {
        int mid, side;
        double ratio;
        int granule_mean_bits;
        int want_mid, want_side;
        const char* what;
    } cases[] = {
        // fac = 0.33f = 0.33000001311...: 1000 * fac = 330.0000131.
        {1000, 1000, 0.0, 1524, 1330, 669, "one bit lost to truncation"},
        {500, 150, 0.0, 1524, 525, 125, "100.5 is not above 125: side keeps 125"},
        {500, 125, 0.0, 1524, 500, 125, "exactly the floor: nothing moves"},
        {500, 124, 0.0, 1524, 500, 124, "below the floor: nothing moves"},
        {1000, 1000, 0.25, 1524, 1165, 834, "fac 0.165f: 834.99999 truncates"},
        {3000, 3000, 0.5, 1524, 1962, 1962, "fac 0: only the cap 762 + 1200"},
        {5000, 300, 0.5, 8000, 4095, 300, "the cap is at most 4095"},
        {1000, 1000, 0.6, 1524, 1000, 1000, "a negative fac counts as 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The targets are changed in place, mid at index 0 and side at index 1. Both results are
        // truncated separately, so a bit can vanish from the sum: 1330 + 669 is 1999 where 2000
        // went in.
        int targets[2] = {c.mid, c.side};
        rebalance_mid_side_bits(targets, c.ratio, c.granule_mean_bits);
        EXPECT_EQ(targets[0], c.want_mid);
        EXPECT_EQ(targets[1], c.want_side);
    }
}

// ---- Comparison rules -------------------------------------------------------

TEST(BetterQuantization, FewerBandsOverThenTheAverageOver) {
    // {bands_over, max_noise_db, average_over_db, average_noise_db}
    struct Case {
        // The maximum and the average noise play no part in the decision. The second field is 9
        // against 0 in the first two cases, yet the current trial still wins on its band count or
        // on the tie. A result of 1 means that current replaces best, and a full tie goes to
        // current.
        NoiseMeasure best, current;
        int want;
        const char* what;
    } cases[] = {
        {{3, 0, 5, 0}, {2, 9, 9, 9}, 1, "fewer bands over"},
        {{3, 0, 5, 0}, {3, 9, 5, 9}, 1, "equal count, equal average over"},
        {{3, 0, 5, 0}, {3, 0, 4.9, 0}, 1, "equal count, smaller average over"},
        {{3, 0, 5, 0}, {3, 0, 5.1, 0}, 0, "equal count, larger average over"},
        {{3, 0, 5, 0}, {4, -9, 0, -9}, 0, "more bands over"},
        {{0, 0, 0, 0}, {0, -30, 0, -30}, 1, "none over either: the later trial"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(is_better_quantization(&c.best, &c.current), c.want);
    }
}

// ---- Global-gain search -------------------------------------------------------

class GainSearch : public RateLoop {
  protected:
    // The base SetUp has to run first, since the bit table is counted with the configuration it
    // creates. The spectrum peaks at a few thousand and decays over 120 lines, which places a
    // usable crossing between gains 150 and 199.
    void SetUp() override {
        RateLoop::SetUp();
        spectrum_pow = pow34(music_spectrum(3000.0, 120.0));
        bits = bits_by_gain(config, spectrum_pow, NORM_TYPE);
        // A crossing c where the bits fall by at least 2 and the count is
        // monotone around it: desired lies strictly between bits[c-1] and
        // bits[c].
        for (int g = 150; g < 200 && crossing < 0; g++) {
            // The window reaches from 40 gains below g to 40 above, more than the largest start
            // distance used in the tests, which is 30. With g from 150 to 199 the indexes stay
            // within 110 and 239, so the table is never read outside its 256 entries.
            bool monotone = true;
            for (int k = g - 40; k < g + 40; k++) monotone = monotone && bits[k + 1] <= bits[k];
            // The drop of at least 2 guarantees that a whole number fits strictly between the two
            // counts. With 1003 and 1000 bits, desired becomes 1001. With 1001 and 1000 the
            // integer division would give 1000, an exact hit, and the tests of the approach would
            // no longer test a crossing.
            if (monotone && bits[g - 1] - bits[g] >= 2 && bits[g] < TOO_MANY_BITS) crossing = g;
        }
        ASSERT_GE(crossing, 0);
        desired = (bits[crossing - 1] + bits[crossing]) / 2;
    }

    std::vector<double> spectrum_pow;
    std::vector<int> bits;
    int crossing = -1;
    int desired = 0;
};

TEST_F(GainSearch, EndsNextToTheCrossingFromEitherSideWithEitherStep) {
    const int c = crossing;
    // The start offsets mix even and odd distances on both sides, so that a search which could
    // only land on gains a whole first step apart would fail for some of them.
    for (int first_step : {4, 2}) {
        for (int start : {c + 30, c + 29, c + 1, c, c - 1, c - 2, c - 20, c - 21}) {
            SCOPED_TRACE(::testing::Message() << "start " << start << " step " << first_step);
            // The step is kept in the search state between calls and the search overwrites it at
            // the end, so it has to be set again for each start.
            quant_state.search.gain_search_step = first_step;
            GranuleInfo gi{};
            int32_t q[576];
            const int got = search_global_gain(&config, &quant_state.search, desired, start, q,
                                               spectrum_pow.data(), &gi);
            // Either neighbour of the crossing is a valid end. At c - 1 the count is still above
            // desired, so a caller that needs a real fit must raise the gain afterwards, which is
            // the job of raise_gain_until_fit.
            EXPECT_TRUE(gi.global_gain == c - 1 || gi.global_gain == c) << gi.global_gain;
            EXPECT_EQ(got, bits[gi.global_gain]);
            // The distance travelled sets the step for the next search: 4 after a move of at least
            // 4 gains, otherwise 2. A start at c + 30 leaves 4, a start at c + 1 leaves 2.
            EXPECT_EQ(quant_state.search.gain_search_step,
                      std::abs(start - gi.global_gain) >= 4 ? 4 : 2);
        }
    }
}

TEST_F(GainSearch, AnExactHitOrAStepOfOneCountsOnce) {
    GranuleInfo gi{};
    int32_t q[576];
    quant_state.search.gain_search_step = 4;
    // The target equals the count at the start gain, so the first count is accepted and the gain
    // does not move. A distance of 0 then lowers the stored step from 4 to 2.
    EXPECT_EQ(search_global_gain(&config, &quant_state.search, bits[crossing + 7], crossing + 7, q,
                                 spectrum_pow.data(), &gi),
              bits[crossing + 7]);
    EXPECT_EQ(gi.global_gain, crossing + 7);
    EXPECT_EQ(quant_state.search.gain_search_step, 2);

    // A step of 1 means that no refinement is left, so the search returns the count at the start
    // gain even though that gain is 30 away from the crossing.
    quant_state.search.gain_search_step = 1;
    EXPECT_EQ(search_global_gain(&config, &quant_state.search, desired, crossing + 30, q,
                                 spectrum_pow.data(), &gi),
              bits[crossing + 30]);
    EXPECT_EQ(gi.global_gain, crossing + 30);
    EXPECT_EQ(quant_state.search.gain_search_step, 2);
}

TEST_F(GainSearch, StopsAtTheEdgesOfTheGainRange) {
    GranuleInfo gi{};
    int32_t q[576];
    // Nothing fits 0 bits: the search climbs until the next step leaves the range.
    quant_state.search.gain_search_step = 4;
    // From 240 in steps of 4 the gains are 244, 248 and 252, and 256 would be outside the range.
    // The checks accept 252 to 255, so they require no particular last gain. The returned count
    // still has to belong to the gain that was kept.
    int got = search_global_gain(&config, &quant_state.search, 0, 240, q, spectrum_pow.data(), &gi);
    EXPECT_GE(gi.global_gain, 252);
    EXPECT_LE(gi.global_gain, 255);
    EXPECT_EQ(got, bits[gi.global_gain]);
    EXPECT_EQ(quant_state.search.gain_search_step, 4);
    // Everything stays below an enormous target: it falls to the bottom.
    const std::vector<double> quiet(576, 0.0);
    quant_state.search.gain_search_step = 4;
    // A silent spectrum costs 0 bits at any gain, so the count never stops the descent. From 10
    // the gains are 6 and 2, and the next step would be negative.
    got = search_global_gain(&config, &quant_state.search, 99999, 10, q, quiet.data(), &gi);
    EXPECT_GE(gi.global_gain, 0);
    EXPECT_LE(gi.global_gain, 3);
    EXPECT_EQ(quant_state.search.gain_search_step, 4);
    EXPECT_EQ(got, 0);
}

// ---- Fitting loop -------------------------------------------------------------

TEST_F(GainSearch, RaiseGainStopsAtTheFirstGainThatFits) {
    for (int from : {0, crossing - 10, crossing, crossing + 5}) {
        SCOPED_TRACE(from);
        // raise_gain_until_fit may clear lines of the spectrum it is given, so each start works on
        // a copy and the fixture's spectrum stays intact for the next one.
        std::vector<double> p = spectrum_pow;
        GranuleInfo gi{};
        gi.global_gain = from;
        int32_t q[576];
        const int got = raise_gain_until_fit(&config, p.data(), q, desired, &gi);
        // The expected gain is found by a plain walk through the table. From crossing + 5 the
        // count already fits and the gain must stay: this loop raises the gain but does not lower
        // it to use up spare bits. For the starts at or below the crossing the walk is sure to
        // end, because bits[crossing] is below desired.
        int want = from;
        while (bits[want] > desired) want++;
        EXPECT_EQ(gi.global_gain, want);
        EXPECT_EQ(got, bits[want]);
        EXPECT_EQ(p, spectrum_pow) << "a fit within the gain range leaves the spectrum alone";
    }
}

// Even gain 255 cannot bring a very loud granule within a small budget: the
// highest bands are cleared until it fits, never a gain of 256.
TEST_F(RateLoop, RaiseGainClearsTheTopBandsWhenGain255IsNotEnough) {
    // A decay over a million lines leaves the spectrum almost flat, so the top bands are as
    // expensive as the bottom ones. No line is zero, so the first zero found later marks exactly
    // where the clearing began.
    const std::vector<double> loud = pow34(music_spectrum(3.0e6, 1.0e6));
    ASSERT_GT(bits_by_gain(config, loud, NORM_TYPE)[255], 1000);
    for (int budget : {1000, 100, 0}) {
        SCOPED_TRACE(budget);
        std::vector<double> p = loud;
        GranuleInfo gi{};
        // Starting at 250 leaves five steps to the top of the range. After that the budget can be
        // met only by removing lines.
        gi.global_gain = 250;
        int32_t q[576];
        const int got = raise_gain_until_fit(&config, p.data(), q, budget, &gi);
        EXPECT_LE(got, budget);
        EXPECT_EQ(gi.global_gain, 255);
        // What was kept is the bottom of the spectrum, and the count is honest.
        int kept = 0;
        while (kept < 576 && p[kept] != 0) kept++;
        for (int i = kept; i < 576; i++) EXPECT_EQ(p[i], 0) << i;
        for (int i = 0; i < kept; i++) EXPECT_EQ(p[i], loud[i]) << i;
        // The count is repeated on copies, because granule_bit_count also writes to the
        // GranuleInfo and the quantized array it receives. Equal results show that the returned
        // length belongs to the spectrum after clearing, not to one from before it.
        GranuleInfo recount = gi;
        int32_t q2[576];
        EXPECT_EQ(granule_bit_count(&config, q2, p.data(), &recount), got);
        // Zero bits can hold nothing but an empty spectrum, so all lines must go. With 1000 bits
        // something has to survive, which rules out an implementation that clears everything at
        // once. For 100 bits the amount kept is left open.
        if (budget == 0) {
            EXPECT_EQ(kept, 0);
        } else if (budget == 1000) {
            EXPECT_GT(kept, 0);
        }
    }
}

// ---- Band amplification -----------------------------------------------------------

TEST_F(RateLoop, AmplifyRaisesEveryBandThatIsOver) {
    GranuleInfo gi{};
    // These two bounds describe a long block: long bands 0 to 20 carry scalefactors, and a short
    // start of 12 leaves no short band to visit. A short block uses 0 for both.
    gi.long_sfb_count = 21;
    gi.short_sfb_start = 12;
    ScaleFactors sf{};
    std::vector<double> p(576, 1.0);
    // Row 0 holds the long bands, rows 1 to 3 the three short windows. Values are relative to the
    // allowed distortion in dB, so a positive number means that the noise can be too loud.
    double db[4][21] = {};
    for (int sfb = 0; sfb < 21; sfb++) db[0][sfb] = -5;
    db[0][3] = 0.5;
    db[0][20] = 4;
    db[0][7] = 0;   // exactly at the allowed distortion: not over
    db[1][0] = 50;  // short rows are not coded in a long block
    amplify_noisy_bands(bands, p.data(), &gi, &sf, db);
    // The loop also covers band 21, the lines above the last scalefactor. That band has no
    // scalefactor to raise, so its lines must keep their value.
    for (int sfb = 0; sfb < 22; sfb++) {
        const bool raised = sfb == 3 || sfb == 20;
        EXPECT_EQ(sf.long_bands[sfb], raised ? 1 : 0) << sfb;
        // One scalefactor step at scale 0 is a factor of 2^(1/2) in amplitude. The lines are
        // already raised to the power 3/4, so the factor here is 2^(3/8) = 1.2968. Scalefactor and
        // lines have to change together, or the decoder would undo a gain that was never applied.
        for (int i = bands->long_start[sfb]; i < bands->long_start[sfb + 1]; i++)
            EXPECT_EQ(p[i], raised ? 1.2968395546510096 : 1.0) << i;
    }
    EXPECT_EQ(sf.short_bands[0][0], 0);
}

TEST_F(RateLoop, AmplifyWithNoBandOverRaisesThoseWithin5PercentOfTheLargest) {
    GranuleInfo gi{};
    gi.long_sfb_count = 21;
    gi.short_sfb_start = 12;
    // scalefac_scale 1 doubles the step to a factor of 2 in amplitude, which is 2^(3/4) = 1.6818
    // in the 3/4-power domain.
    gi.scalefac_scale = 1;
    ScaleFactors sf{};
    // Starting from 2.0 rather than 1.0 shows that the lines are multiplied by the factor and not
    // simply set to it.
    std::vector<double> p(576, 2.0);
    double db[4][21] = {};
    // With all bands below 0 dB the threshold is the largest value times 1.05. For negative
    // numbers this lies lower: -10 becomes -10.5, so -10.4 is raised and -10.6 is not.
    for (int sfb = 0; sfb < 21; sfb++) db[0][sfb] = -20;
    db[0][5] = -10;    // the largest
    db[0][6] = -10.4;  // within -10.5
    db[0][9] = -10.6;  // not
    amplify_noisy_bands(bands, p.data(), &gi, &sf, db);
    for (int sfb = 0; sfb < 21; sfb++) {
        const bool raised = sfb == 5 || sfb == 6;
        EXPECT_EQ(sf.long_bands[sfb], raised ? 1 : 0) << sfb;
        EXPECT_EQ(p[bands->long_start[sfb]], raised ? 2.0 * 1.6817928305074292 : 2.0) << sfb;
    }
}

// A largest value of exactly 0 dB would leave no band strictly above the
// threshold 0 and a full search would repeat the same trial: the bands at
// 0 dB are raised.
TEST_F(RateLoop, AmplifyAtExactlyZeroDbRaisesTheBandsAtZero) {
    GranuleInfo gi{};
    gi.long_sfb_count = 21;
    gi.short_sfb_start = 12;
    ScaleFactors sf{};
    std::vector<double> p(576, 1.0);
    double db[4][21] = {};
    for (int sfb = 0; sfb < 21; sfb++) db[0][sfb] = -3;
    // These two bands are raised here because nothing is above them. In the first amplification
    // test a band at 0 dB is left alone, since other bands there are really over.
    db[0][2] = 0;
    db[0][11] = 0;
    amplify_noisy_bands(bands, p.data(), &gi, &sf, db);
    for (int sfb = 0; sfb < 21; sfb++)
        EXPECT_EQ(sf.long_bands[sfb], (sfb == 2 || sfb == 11) ? 1 : 0);
}

TEST_F(RateLoop, AmplifyShortBandsPerWindowOnInterleavedLines) {
    GranuleInfo gi{};
    gi.block_type = SHORT_TYPE;
    gi.long_sfb_count = 0;
    gi.short_sfb_start = 0;
    ScaleFactors sf{};
    // In a short block line k of window w is stored at 3 * k + w. Raising band 4 of window 1 must
    // therefore change every third value of its range and leave the two neighbouring windows as
    // they were.
    std::vector<double> p(576, 1.0);
    double db[4][21] = {};
    for (int w = 0; w < 3; w++)
        for (int sfb = 0; sfb < 12; sfb++) db[1 + w][sfb] = -1;
    db[2][4] = 2;   // window 1, band 4
    db[3][11] = 1;  // window 2, band 11
    // If this row were read, its 40 dB would raise a long-band scalefactor, which the last check
    // of the test excludes.
    db[0][0] = 40;  // long row not coded in a short block
    amplify_noisy_bands(bands, p.data(), &gi, &sf, db);
    for (int w = 0; w < 3; w++) {
        // Band 12 is included although it has no scalefactor: its lines have to stay at 1.0 in all
        // three windows.
        for (int sfb = 0; sfb < 13; sfb++) {
            const bool raised = (w == 1 && sfb == 4) || (w == 2 && sfb == 11);
            EXPECT_EQ(sf.short_bands[sfb][w], raised ? 1 : 0) << sfb << " " << w;
            for (int k = bands->short_start[sfb]; k < bands->short_start[sfb + 1]; k++)
                EXPECT_EQ(p[3 * k + w], raised ? 1.2968395546510096 : 1.0) << k << " " << w;
        }
    }
    EXPECT_EQ(sf.long_bands[0], 0);
}

// ---- Noise-allocation loop ----------------------------------------------------

// Mean energy per line of each long band, in the order measure_noise sums.
BandValues band_energy(const std::vector<double>& x) {
    // The summing order matters because one test needs the ratio of noise to allowed distortion to
    // be exactly 1. When a band is quantized to zero its noise is its energy, and only the same
    // sequence of additions gives the same last bit.
    BandValues e{};
    for (int sfb = 0; sfb < 21; sfb++) {
        double sum = 0;
        for (int i = bands->long_start[sfb]; i < bands->long_start[sfb + 1]; i++)
            sum += x[i] * x[i];
        e.long_bands[sfb] = sum / (bands->long_start[sfb + 1] - bands->long_start[sfb]);
    }
    return e;
}

// Fixture for a single granule with one controllable problem band. make_granule builds spectrum
// and allowances, run performs the search, and expect_consistent recomputes from the kept output
// what the search reported.
class NoiseAllocation : public RateLoop {
  protected:
    // Loud lines 0..99, a quiet band 15 and silence elsewhere; every band may
    // carry 10 times its energy except band 15, which gets `strict` times
    // that.
    void make_granule(double strict) {
        // The quiet band is about a thousand times weaker than the loud lines, so a gain chosen
        // for the loud part leaves little of it. Whether that counts as over depends on strict
        // alone: 1e-4 allows a noise of 1e-3 of the band's energy, 1e-6 allows 1e-5, and 1e6
        // allows far more than the band contains.
        x.assign(576, 0.0);
        for (int i = 0; i < 100; i++) x[i] = 1000 * (1 + 0.3 * std::sin(i));
        for (int i = bands->long_start[15]; i < bands->long_start[16]; i++)
            x[i] = 1 + 0.3 * std::sin(i);
        // The energies are taken after the spectrum is complete. Silent bands get an allowance of
        // 1 instead of 10 * 0, so that no band has an allowed distortion of zero.
        const BandValues e = band_energy(x);
        allowed = BandValues{};
        for (int sfb = 0; sfb < 21; sfb++)
            allowed.long_bands[sfb] = e.long_bands[sfb] > 0 ? 10 * e.long_bands[sfb] : 1;
        allowed.long_bands[15] *= strict;
        // gi points into the frame's side info, so the results of a run are found there as well.
        // It has to be reset from the finished spectrum before a run.
        gi = &side.gr[0][0];
        ASSERT_EQ(reset_granule_info(x.data(), gi), 1);
    }

    NoiseMeasure run(int target) {
        // Both outputs are filled with a byte pattern first. A loop that left part of them
        // unwritten would then fail the checks instead of passing on zeros left by chance.
        std::memset(q, 0x55, sizeof q);
        std::memset(&sf, 0x55, sizeof sf);
        return noise_allocation_loop(&config, &quant_state.search, x.data(), target, &allowed, q,
                                     &sf, gi, 0);
    }

    // The kept result must be self-consistent: its noise figures, its
    // scalefactor length code and its bit count.
    void expect_consistent(const NoiseMeasure& got, int target) {
        EXPECT_LE(gi->part2_3_length, target);
        EXPECT_LT(gi->global_gain, 256);
        double band_noise[4][21], noise_db[4][21];
        // The noise is measured again from the kept values with the same function. The figures are
        // compared for exact equality: if the loop returned the figures of one trial with the
        // quantized data of another, they would differ here.
        const NoiseMeasure again =
            measure_granule_noise(bands, x.data(), q, gi, &sf, &allowed, band_noise, noise_db);
        EXPECT_EQ(again.bands_over, got.bands_over);
        EXPECT_EQ(again.max_noise_db, got.max_noise_db);
        EXPECT_EQ(again.average_over_db, got.average_over_db);
        EXPECT_EQ(again.average_noise_db, got.average_noise_db);
        // The length calculation writes its results into the structures it is given, so copies are
        // used and compared with the kept fields. A return value of 0 means that all scalefactors
        // fit an available length code.
        ScaleFactors sf_copy = sf;
        GranuleInfo count = *gi;
        ASSERT_EQ(scalefactor_bits_mpeg1(&sf_copy, &count), 0);
        EXPECT_EQ(count.part2_length, gi->part2_length);
        EXPECT_EQ(count.scalefac_compress, gi->scalefac_compress);
        // The quantized values are those of the kept gain and scalefactors.
        std::vector<double> p = pow34(x);
        for (int sfb = 0; sfb < 21; sfb++) {
            // The spectrum is amplified anew from the original lines. The exponent is the stored
            // scalefactor plus, when preflag is set, the fixed preemphasis of the band; without
            // that term the upper bands would come out too weak.
            const int raise = sf.long_bands[sfb] + (gi->preflag ? preemphasis_table[sfb] : 0);
            const double f =
                std::pow(gi->scalefac_scale ? 1.6817928305074292 : 1.2968395546510096, raise);
            for (int i = bands->long_start[sfb]; i < bands->long_start[sfb + 1]; i++) p[i] *= f;
        }
        GranuleInfo recount = *gi;
        int32_t q2[576];
        // part2_3_length is the sum of the scalefactor bits (part2_length) and the Huffman bits,
        // while granule_bit_count returns just the latter.
        EXPECT_EQ(granule_bit_count(&config, q2, p.data(), &recount) + gi->part2_length,
                  gi->part2_3_length);
        // The loop reaches its amplification by repeated multiplication, this check by a single
        // power. The two can differ in the last digit, which matters for a line lying right at a
        // rounding boundary.
        int mismatches = 0;
        for (int i = 0; i < 576; i++) mismatches += q2[i] != q[i];
        EXPECT_LE(mismatches, 2) << "amplification rounding may move a value at a boundary";
    }

    std::vector<double> x;
    BandValues allowed{};
    GranuleInfo* gi = nullptr;
    int32_t q[576];
    ScaleFactors sf;
};

TEST_F(NoiseAllocation, WithoutNoiseMeasurementOneTrialAtTheFirstGainThatFits) {
    // The strict allowance would put band 15 far over if noise were measured. Zero bands over and
    // untouched scalefactors therefore show that no measurement took place.
    make_granule(1e-6);
    config.noise_measure_on = 0;
    const int target = 1500;
    const NoiseMeasure got = run(target);
    EXPECT_EQ(got.bands_over, 0);
    for (int v : sf.long_bands) EXPECT_EQ(v, 0);
    EXPECT_EQ(gi->part2_length, 0);
    const std::vector<int> bits = bits_by_gain(config, pow34(x), NORM_TYPE);
    // No scalefactor bits are spent here, so the whole length is Huffman bits and can be looked up
    // directly in the brute-force table.
    EXPECT_EQ(gi->part2_3_length, bits[gi->global_gain]);
    EXPECT_LE(gi->part2_3_length, target);
    EXPECT_GT(bits[gi->global_gain - 1], target) << "one gain lower would not fit";
    // The next search starts from where this one ended (the fit may be one
    // gain higher).
    EXPECT_TRUE(quant_state.search.gain_search_start[0] == gi->global_gain ||
                quant_state.search.gain_search_start[0] == gi->global_gain - 1);
}

TEST_F(NoiseAllocation, AmplifiesTheBandThatIsOverAndKeepsAConsistentBest) {
    make_granule(1e-4);
    const NoiseMeasure got = run(1500);
    EXPECT_GT(sf.long_bands[15], 0) << "band 15 was over and has been raised";
    EXPECT_EQ(got.bands_over, 0);
    expect_consistent(got, 1500);
}

TEST_F(NoiseAllocation, ALenientGranuleStopsAfterTheFirstTrial) {
    // Here each band may carry at least ten times its own energy as noise. Even a band quantized
    // to zero stays within that, so there is nothing to amplify.
    make_granule(1e6);
    const NoiseMeasure got = run(1500);
    EXPECT_EQ(got.bands_over, 0);
    for (int v : sf.long_bands) EXPECT_EQ(v, 0);
    expect_consistent(got, 1500);
}

// Band 15 (lengths of bands 11..20 at most 3 bits) cannot be brought within
// its distortion: at scalefac_scale 0 it overflows at 8, and the search
// stops there with the best trial before it.
TEST_F(NoiseAllocation, AScalefactorPastItsLengthEndsTheSearch) {
    make_granule(1e-6);
    // Seven steps at scale 0 raise the band by 2^3.5, about 11.3 in amplitude. That is not enough
    // for an allowance of 1e-5 of its energy, so the band is still over in the kept result.
    const NoiseMeasure plain = run(1500);
    EXPECT_EQ(gi->scalefac_scale, 0);
    EXPECT_EQ(sf.long_bands[15], 7) << "the largest value of its length code";
    EXPECT_EQ(plain.bands_over, 1);
    expect_consistent(plain, 1500);
}

// With the full search a round whose largest noise is exactly 0 dB must
// still change something, or the same trial would repeat for ever.
TEST_F(NoiseAllocation, FullSearchEndsWhenTheNoisiestBandIsExactlyAtZeroDb) {
    x.assign(576, 0.0);
    for (int i = 0; i < 100; i++) x[i] = 1000 * (1 + 0.3 * std::sin(i));
    for (int i = bands->long_start[15]; i < bands->long_start[16]; i++) x[i] = 1e-3;
    const BandValues e = band_energy(x);
    allowed = BandValues{};
    // The loud bands have a mean energy below 2e6, so an allowance of 1e12 keeps them far below 0
    // dB and band 15 is certain to be the noisiest.
    for (int sfb = 0; sfb < 21; sfb++) allowed.long_bands[sfb] = 1e12;
    allowed.long_bands[15] = e.long_bands[15];  // quantized to 0: ratio exactly 1
    gi = &side.gr[0][0];
    ASSERT_EQ(reset_granule_info(x.data(), gi), 1);

    // The first trial alone (a search that stops once no band is over) has
    // its largest noise at exactly 0 dB.
    config.noise_search_full = 0;
    NoiseMeasure first = run(1500);
    EXPECT_EQ(first.max_noise_db, 0.0);
    EXPECT_EQ(first.bands_over, 0);

    // The first run left its gain and lengths in the granule. Resetting it gives the full search
    // the same starting point.
    ASSERT_EQ(reset_granule_info(x.data(), gi), 1);
    config.noise_search_full = 1;
    const NoiseMeasure got = run(1500);
    // A later trial is kept when no band is over in either one, so the best result can carry the
    // raised scalefactor although the first trial was already within all limits.
    EXPECT_GT(sf.long_bands[15], 0) << "later rounds raised the band at 0 dB";
    expect_consistent(got, 1500);
}

// ---- The frame loop -------------------------------------------------------------

// The frame's working arrays, as the driver owns them.
using Frame = test::FrameArrays;

// Fixture for whole frames. Spectra and entropies go into frame, encode_frame runs the rate loop
// and passes the reservoir on, and expect_codable checks the outcome. The working arrays are
// allocated on the heap because of their size.
class CbrFrame : public RateLoop {
  protected:
    void SetUp() override {
        RateLoop::SetUp();
        frame = std::make_unique<Frame>();
    }
    // Runs one frame the way the driver does and hands the reservoir's
    // back-pointer to the next frame as the frame assembly would.
    void encode_frame() {
        rate_loop_cbr(&config, frame_record(), &quant_state, &reservoir_state, frame->pe,
                      frame->mid_side_ratio, frame->spectrum, frame->masking, &side,
                      frame->quantized, frame->scalefactors);
        // This handoff is needed for a second frame: the back-pointer tells it how many bytes of
        // reservoir it may use. A silent frame that leaves 3048 bits gives 381.
        side.main_data_begin = reservoir_state.resv_size / 8;
        record.number += 1;
    }
    // What every frame must satisfy to be codable and decodable.
    void expect_codable(int available_bits) {
        // available_bits must be computed before the frame is coded, as its mean bits plus the
        // reservoir at that time, because coding changes the reservoir.
        int used = 0;
        for (int gr = 0; gr < config.granules_per_frame; gr++) {
            for (int ch = 0; ch < config.coded_channels; ch++) {
                SCOPED_TRACE(::testing::Message() << "granule " << gr << " channel " << ch);
                const GranuleInfo& gi = side.gr[gr][ch];
                EXPECT_GE(gi.global_gain, 0);
                EXPECT_LE(gi.global_gain, 255);
                EXPECT_GE(gi.part2_3_length, 0);
                EXPECT_LE(gi.part2_3_length, MAX_PART2_3_LENGTH);
                used += gi.part2_3_length;
                for (int i = 0; i < 576; i++) {
                    const int32_t v = frame->quantized[gr][ch][i];
                    // Larger values cannot be expressed by the Huffman tables together with their
                    // escape bits, so a granule containing one could not be written.
                    EXPECT_LE(std::abs(v), MAX_CODED_VALUE);
                    // A zero has no sign and is skipped. The comparison is with the spectrum after
                    // the rate loop, which for mid/side frames holds mid and side instead of left
                    // and right.
                    if (v != 0) {
                        EXPECT_EQ(v < 0, frame->spectrum[gr][ch][i] < 0) << i;
                    }
                }
            }
        }
        EXPECT_LE(used, available_bits);
        // A negative reservoir would mean that bits were spent which no earlier frame had left
        // over. It must also hold whole bytes, since main_data_begin cannot express a part of one.
        EXPECT_GE(reservoir_state.resv_size, 0);
        EXPECT_EQ(reservoir_state.resv_size % 8, 0);
    }

    std::unique_ptr<Frame> frame;
};

TEST_F(CbrFrame, ASilentFrameCostsNothingAndFillsTheReservoir) {
    encode_frame();
    for (int gr = 0; gr < 2; gr++) {
        for (int ch = 0; ch < 2; ch++) {
            const GranuleInfo& gi = side.gr[gr][ch];
            EXPECT_EQ(gi.global_gain, 210);
            EXPECT_EQ(gi.part2_3_length, 0);
            for (int i = 0; i < 576; i++) EXPECT_EQ(frame->quantized[gr][ch][i], 0);
            // Granule 1 may share granule 0's (zero) scalefactors (-1).
            for (int sfb = 0; sfb < 21; sfb++) {
                const int v = frame->scalefactors[gr][ch].long_bands[sfb];
                EXPECT_TRUE(v == 0 || (gr == 1 && v == -1)) << sfb;
            }
        }
    }
    // Each of the four granule-channels leaves its whole share of 762 bits.
    EXPECT_EQ(reservoir_state.resv_size, 4 * 762);
    // The 3048 saved bits are a whole number of bytes and lie below the 4088-bit cap, so nothing
    // has to be thrown away as padding.
    EXPECT_EQ(side.drain_bits, 0);
}

TEST_F(CbrFrame, LoudStereoFramesStayWithinTheirBudgets) {
    int available = 0;
    for (int n = 0; n < 4; n++) {
        SCOPED_TRACE(n);
        for (int gr = 0; gr < 2; gr++) {
            for (int ch = 0; ch < 2; ch++) {
                // Levels differ by channel and frame and the decay by granule: the peak grows from
                // 2000 in the first frame to 10000 in channel 1 of the last. The entropy rises
                // from 900 to 2400 along with it, so later frames ask for more of the reservoir.
                const std::vector<double> x =
                    music_spectrum(2000.0 * (1 + ch + n), 150.0 + 40 * gr);
                std::copy(x.begin(), x.end(), frame->spectrum[gr][ch]);
                frame->pe[gr][ch] = 900 + 500 * n;
            }
        }
        // One granule of the third frame is a short block, to mix both kinds in one stream. The
        // window switching flag has to agree with the block type.
        side.gr[1][1].block_type = n == 2 ? SHORT_TYPE : NORM_TYPE;
        side.gr[1][1].window_switching_flag = n == 2;
        int frame_bits = 0, granule_mean_bits = 0;
        compute_frame_bits(&config, frame_record(), &frame_bits, &granule_mean_bits);
        // For the first frame this is 2 * 1524 bits, as the reservoir is still empty.
        available = granule_mean_bits * 2 + reservoir_state.resv_size;
        encode_frame();
        expect_codable(available);
    }
}

TEST_F(CbrFrame, MidSideFramesAreTransformedInPlaceAndCoded) {
    // A mode extension of 2 selects mid/side coding with intensity stereo off.
    record.mode_extension = 2;
    // The rate loop overwrites the spectra, so the inputs are kept here to calculate the expected
    // result.
    double left[2][576], right[2][576];
    for (int gr = 0; gr < 2; gr++) {
        const std::vector<double> l = music_spectrum(3000.0, 100.0);
        const std::vector<double> r = music_spectrum(2500.0, 90.0 + gr);
        for (int i = 0; i < 576; i++) {
            frame->spectrum[gr][0][i] = left[gr][i] = l[i];
            frame->spectrum[gr][1][i] = right[gr][i] = r[i] * (i % 5 == 0 ? -1 : 1);
        }
        // At a ratio of 0.1 the fraction moved is 0.33 * 0.8 = 0.264. From equal targets of 712
        // bits, mid rises to 899 and side falls to 524.
        frame->mid_side_ratio[gr] = 0.1;
    }
    encode_frame();
    for (int gr = 0; gr < 2; gr++) {
        for (int i = 0; i < 576; i++) {
            // Scaling by 1 / sqrt(2) keeps the total energy of the pair. The comparison is exact,
            // so sum and product must be formed in the same order as in the engine.
            EXPECT_EQ(frame->spectrum[gr][0][i], (left[gr][i] + right[gr][i]) * 0.7071067811865476);
            EXPECT_EQ(frame->spectrum[gr][1][i], (left[gr][i] - right[gr][i]) * 0.7071067811865476);
        }
    }
    // The side channel's target was cut to help the mid channel.
    EXPECT_LT(side.gr[0][1].part2_3_length, side.gr[0][0].part2_3_length);
    // The reservoir was empty at the start, so the frame may spend no more than the mean bits of
    // its two granules.
    expect_codable(1524 * 2);
}

// Far too loud for 8 kbit/s: even global_gain 255 spends more than the
// 172-bit target of a granule. The top of the spectrum gives way; the
// granule stays within its budget, the gain within 0..255 and the reservoir
// never owes bits.
TEST_F(CbrFrame, AGranuleTooLoudForGain255StaysWithinTheReservoir) {
    // At version_id 0, sampling index 2 means 16 kHz and bitrate index 1 means 8 kbit/s. Such a
    // frame has a single granule of 576 lines, so framesize and granules_per_frame change along
    // with them.
    config.output_rate_hz = 16000;
    config.version_id = 0;
    config.sampling_frequency_index = 2;
    config.framesize = 576;
    config.granules_per_frame = 1;
    config.coded_channels = 1;
    config.bitrate_index = 1;
    // SetUp has already prepared the quantizer for 44.1 kHz stereo. Both setup calls are repeated
    // on a cleared state so that nothing derived from the old rate remains.
    quant_state = QuantizerState{};
    quantizer_begin(&quant_state, &config);
    quantizer_prepare_frame(&quant_state, &config, frame_record(), &side);
    int frame_bits = 0, granule_mean_bits = 0;
    compute_frame_bits(&config, frame_record(), &frame_bits, &granule_mean_bits);
    // A frame has 288 bits. The header takes 32 and the mono side info of the lower sample rates
    // 72, which leaves 184. Taking off trunc(184 / 15.2) = 12 gives the target of 172.
    ASSERT_EQ(granule_mean_bits, 184);

    std::vector<double> loud(576);
    for (int i = 0; i < 576; i++) loud[i] = (i % 2 ? -3.0e4 : 3.0e4) * (1 + 0.2 * std::sin(i));
    ASSERT_GT(bits_by_gain(config, pow34(loud), NORM_TYPE)[255], 1000);
    // Several frames in a row are needed because each one leaves its unused bits to the next, so a
    // small overdraft could build up unnoticed in a single-frame test.
    for (int n = 0; n < 5; n++) {
        SCOPED_TRACE(n);
        // The spectrum is supplied afresh each time, since the previous frame may have changed it
        // in place.
        std::copy(loud.begin(), loud.end(), frame->spectrum[0][0]);
        frame->pe[0][0] = 3000;
        const int available = granule_mean_bits + reservoir_state.resv_size;
        encode_frame();
        EXPECT_EQ(side.gr[0][0].global_gain, 255);
        EXPECT_GT(side.gr[0][0].part2_3_length, 0) << "the bottom of the spectrum is kept";
        expect_codable(available);
    }
}

// Full-scale noise at the lowest bitrate, through the whole engine: every
// granule is far over its share, the reservoir is tight, and the stream must
// still parse and decode.
TEST(RateLoopStream, FullScaleNoiseAt8KbpsDecodes) {
    KREL_REQUIRE_REFERENCE();  // the stream checker reads the reference codes
    test::EncodeSetup setup;
    // Channel mode 3 is mono. Together with the 16 kHz input this gives the small frames for which
    // the noise is far too expensive.
    setup.input_channels = 1;
    setup.input_rate = 16000;
    setup.channel_mode = 3;
    setup.bitrate = 8;
    test::SignalShape shape;
    shape.kind = "white";
    shape.level = 1.0;
    const test::Encoded encoded =
        test::encode_with_engine(setup, test::make_signal(shape, 16000, 16000));
    ASSERT_TRUE(encoded.ok) << encoded.error;
    test::CheckOptions options;
    // Index 1 is 8 kbit/s at this sample rate, so the checker also rejects a stream that escapes
    // the shortage by choosing a higher bitrate.
    options.expect_bitrate_index = 1;
    const test::StreamCheck check = test::check_stream(encoded.bytes, options);
    EXPECT_TRUE(check.ok) << check.describe();
    const test::Decoded decoded = test::decode_mpg123(encoded.bytes);
    EXPECT_TRUE(decoded.ok) << decoded.error;
    // One second at 16 kHz is about 27 frames of 576 samples, so a limit of 20 allows for frames
    // lost at the ends.
    EXPECT_GT(decoded.frames, 20);
}

// Loud noise with VBR capped at 48 kbit/s: frames are scaled down to the
// largest allowed bitrate and quantized again.
TEST(RateLoopStream, VbrCappedBelowTheNeedDecodes) {
    KREL_REQUIRE_REFERENCE();  // the stream checker reads the reference codes
    test::EncodeSetup setup;
    // For MPEG-1 the limits of 32 and 48 kbit/s are the bitrate indexes 1 and 3, which the checker
    // is given below.
    setup.vbr = 1;
    setup.quality = 2;
    setup.vbr_min = 32;
    setup.vbr_max = 48;
    setup.vbr_info = 0;
    test::SignalShape shape;
    shape.kind = "white";
    shape.level = 0.9;
    const test::Encoded encoded =
        test::encode_with_engine(setup, test::make_signal(shape, 44100, 44100));
    ASSERT_TRUE(encoded.ok) << encoded.error;
    test::CheckOptions options;
    options.min_bitrate_index = 1;
    options.max_bitrate_index = 3;
    const test::StreamCheck check = test::check_stream(encoded.bytes, options);
    EXPECT_TRUE(check.ok) << check.describe();
    // More than half of the audio frames must sit at the cap. This shows that the limit really
    // took effect and that the scaling down was exercised. Info frames are left out because their
    // bitrate says nothing about the signal.
    int at_max = 0;
    for (const test::CheckedFrame& f : check.frames)
        at_max += !f.info_frame && f.bitrate_index == 3;
    EXPECT_GT(at_max, check.audio_frames() / 2);
    const test::Decoded decoded = test::decode_mpg123(encoded.bytes);
    EXPECT_TRUE(decoded.ok) << decoded.error;
    EXPECT_GT(decoded.frames, 20);
}

// Random frames over both versions, channel counts, bitrates, block types,
// quality switches and signal levels from far below the threshold of hearing
// to far above what gain 255 can hold, through both rate loops: every
// granule stays codable and the reservoir never owes bits.
TEST(RateLoopRandom, EveryFrameStaysCodable) {
    // The seed is fixed and printed with a failure, so a failing stream and frame can be
    // reproduced exactly. Adding or removing a random draw anywhere in the loops changes all later
    // frames.
    const uint32_t seed = 20261222;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    auto frame = std::make_unique<Frame>();
    for (int stream = 0; stream < 36; stream++) {
        SCOPED_TRACE(::testing::Message() << "stream " << stream);
        quant_state = QuantizerState{};
        reservoir_state = ReservoirState{};
        EncoderConfig c{};
        // The switches are derived from the stream number instead of being drawn. Odd streams are
        // MPEG-1, and the channel count changes every two streams, so any four consecutive streams
        // cover all combinations of version and channel count.
        const bool mpeg1 = stream % 2;
        c.version_id = mpeg1;
        c.output_rate_hz = mpeg1 ? 44100 : 22050;
        c.framesize = mpeg1 ? 1152 : 576;
        c.granules_per_frame = mpeg1 ? 2 : 1;
        c.coded_channels = 1 + (stream / 2) % 2;
        c.bitrate_index = 1 + stream % 14;
        c.noise_measure_on = 1;
        c.noise_search_full = stream % 5 == 0;
        c.exact_quantize = stream % 3 == 0;
        c.region_search_mode = stream % 2;
        c.vbr_quality = stream % 10;
        c.vbr_min_index = 1 + stream % 3;
        // The remainder keeps the maximum between the minimum and 14, the last usable bitrate
        // index. Stream 5 has minimum 3 and 35 % 12 = 11, which gives 14.
        c.vbr_max_index = c.vbr_min_index + (stream * 7) % (15 - c.vbr_min_index);
        // Every third stream goes through the variable-bitrate loop. The minimum index above
        // depends on the same remainder, so all of these streams have a minimum of 3.
        const bool vbr = stream % 3 == 2;
        // The side info lives as long as the stream, because its back-pointer carries the
        // reservoir from one frame to the next.
        SideInfo side{};
        quantizer_begin(&quant_state, &c);
        for (int n = 0; n < 4; n++) {
            FrameRecord record = test::frame_of(c, n);
            // The exponent is drawn uniformly, so the level covers 23 powers of ten evenly. A
            // uniform draw of the level itself would almost never produce a quiet frame.
            const double level =
                std::pow(10.0, std::uniform_real_distribution<double>(-14, 9)(rng));
            record.mode_extension = (c.coded_channels == 2 && rng() % 2) ? 2 : 0;
            // Both granules and both channels are filled even when the stream codes fewer. The
            // rate loop is told through the configuration which of them count.
            for (int gr = 0; gr < 2; gr++) {
                frame->mid_side_ratio[gr] = std::uniform_real_distribution<double>(0, 0.5)(rng);
                const int block_type = rng() % 4;
                for (int ch = 0; ch < 2; ch++) {
                    // Mid/side frames have equal block types in a granule.
                    const int bt =
                        record.mode_extension == 2 ? block_type : static_cast<int>(rng() % 4);
                    side.gr[gr][ch].block_type = bt;
                    side.gr[gr][ch].window_switching_flag = bt != 0;
                    frame->pe[gr][ch] = std::uniform_real_distribution<double>(0, 5000)(rng);
                    std::normal_distribution<double> normal(0, 1);
                    for (int i = 0; i < 576; i++)
                        frame->spectrum[gr][ch][i] = level * normal(rng) * std::exp(-i / 200.0);
                    MaskingRecord& m = frame->masking[gr][ch];
                    // With an energy of 1 the threshold is directly the ratio of the two, here
                    // from one millionth up to equality, so some bands demand much precision and
                    // others hardly any.
                    for (int b = 0; b < 22; b++) {
                        m.threshold.long_bands[b] =
                            std::pow(10.0, std::uniform_real_distribution<double>(-6, 0)(rng));
                        m.energy.long_bands[b] = 1;
                    }
                    for (int b = 0; b < 13; b++) {
                        for (int w = 0; w < 3; w++) {
                            m.threshold.short_bands[b][w] = 0.01;
                            m.energy.short_bands[b][w] = 1;
                        }
                    }
                }
            }
            int frame_bits = 0, granule_mean_bits = 0;
            // A variable-bitrate frame may choose any size up to the maximum, so its budget is
            // calculated on a copy of the record set to the highest allowed bitrate. The copy
            // keeps the record passed to the rate loop unchanged.
            FrameRecord at_max = record;
            if (vbr) at_max.bitrate_index = c.vbr_max_index;
            compute_frame_bits(&c, &at_max, &frame_bits, &granule_mean_bits);
            // This has to be read before the rate loop runs, because the loop replaces the
            // reservoir size with what is left after the frame.
            const int most = granule_mean_bits * c.granules_per_frame + reservoir_state.resv_size;
            if (vbr) {
                rate_loop_vbr(&c, &record, &quant_state, &reservoir_state, frame->pe,
                              frame->mid_side_ratio, frame->spectrum, frame->masking, &side,
                              frame->quantized, frame->scalefactors);
            } else {
                rate_loop_cbr(&c, &record, &quant_state, &reservoir_state, frame->pe,
                              frame->mid_side_ratio, frame->spectrum, frame->masking, &side,
                              frame->quantized, frame->scalefactors);
            }
            int used = 0;
            for (int gr = 0; gr < c.granules_per_frame; gr++) {
                for (int ch = 0; ch < c.coded_channels; ch++) {
                    const GranuleInfo& gi = side.gr[gr][ch];
                    EXPECT_GE(gi.part2_3_length, 0);
                    EXPECT_LE(gi.part2_3_length, MAX_PART2_3_LENGTH);
                    EXPECT_LE(gi.global_gain, 255);
                    EXPECT_GE(gi.global_gain, 0);
                    used += gi.part2_3_length;
                }
            }
            EXPECT_LE(used, most);
            EXPECT_GE(reservoir_state.resv_size, 0);
            side.main_data_begin = reservoir_state.resv_size / 8;
        }
    }
    // This test has no fixture to clean up after it, so it clears the shared states itself before
    // other tests use them.
    quant_state = QuantizerState{};
    reservoir_state = ReservoirState{};
}

}  // namespace
}  // namespace krel
