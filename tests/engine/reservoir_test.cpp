/*
 * Exercises the bit reservoir through one frame's life: opening computes the cap and the bits
 * available, the budget call splits them into a target and an extra pool, accounting credits
 * unused bits, and closing drains what can't be carried over. The calls work on a single shared
 * state object, so they have to run in that order, and the state is cleared between tests and
 * between table rows. Expected values are worked out by hand from frame length, version and
 * channel count.
 */
#include "engine/reservoir.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/assert.h"
#include "engine/krel.h"
#include "tests/support/engine_fixtures.h"

namespace krel {

using test::reservoir_state;
namespace {

// Sets just the three fields these tests vary and leaves the rest zero. Version 1 has two granules
// per frame and any other id one, which is why opening a version 1 frame with a mean of 1524
// offers 2 * 1524 bits.
EncoderConfig make_config(int version_id, int channels) {
    EncoderConfig config{};
    config.version_id = version_id;
    config.granules_per_frame = version_id == 1 ? 2 : 1;
    config.coded_channels = channels;
    return config;
}

// Brings ResvSize to `bits` the way the rate loops do: one granule that used
// nothing of a share of `bits`.
void fill_reservoir(const EncoderConfig& config, int bits) {
    // The share is divided by the channel count, so a stereo config would credit only half of
    // `bits`; the mono copy makes the whole amount land. The call returns the change, not the
    // total, so ResvSize equals `bits` afterwards only if it was 0 before.
    GranuleInfo gi{};
    gi.part2_3_length = 0;
    EncoderConfig mono = config;
    mono.coded_channels = 1;
    EXPECT_EQ(reservoir_account_granule(&reservoir_state, &mono, &gi, bits), bits);
}

// The state outlives each test, so it is cleared on both sides: before, so that a test starts at
// ResvSize 0, and after, so that nothing leaks into other users of the same object.
class ReservoirTest : public ::testing::Test {
  protected:
    void SetUp() override { reservoir_state = ReservoirState{}; }
    void TearDown() override { reservoir_state = ReservoirState{}; }
};

TEST_F(ReservoirTest, FirstFrameOfMpeg1StereoAt128k) {
    // 44.1 kHz, 128 kbit/s, no padding: 417 bytes, 288 side bits.
    EncoderConfig config = make_config(1, 2);
    // The mean of 1524 passed below follows from the frame: 417 * 8 = 3336 bits, less 288 side
    // bits leaves 3048, halved over two granules.
    SideInfo side{};
    EXPECT_EQ(reservoir_open_frame(&reservoir_state, &config, &side, 1524, 3336), 2 * 1524);
    EXPECT_EQ(reservoir_state.reservoir_max, 4088);
    int target = -1;
    int extra = -1;
    reservoir_granule_budget(&reservoir_state, 1524, &target, &extra);
    EXPECT_EQ(target, 1424);  // 1524 - trunc(1524 / 15.2)
    EXPECT_EQ(extra, 0);
}

TEST_F(ReservoirTest, FirstFrameResetsWhatAnEarlierStreamLeft) {
    EncoderConfig config = make_config(1, 1);
    SideInfo side{};
    ASSERT_EQ(reservoir_open_frame(&reservoir_state, &config, &side, 1000, 3000), 2000);
    // 800 bits are 100 whole bytes and lie under the 4088 cap, so closing the frame keeps them
    // all.
    fill_reservoir(config, 800);
    reservoir_close_frame(&reservoir_state, &side);
    ASSERT_EQ(reservoir_state.resv_size, 800);
    // A new stream opens with a fresh reservoir and main_data_begin 0.
    reservoir_state = ReservoirState{};
    // `side` is reused from the closed frame, and opening requires main_data_begin * 8 to equal
    // ResvSize, so the back pointer must be 0 alongside the cleared state.
    side.main_data_begin = 0;
    EXPECT_EQ(reservoir_open_frame(&reservoir_state, &config, &side, 1000, 3000), 2000);
    EXPECT_EQ(reservoir_state.resv_size, 0);
}

// The cap is the smaller of the version's back-pointer limit and 7680 minus the frame length,
// never below 0. For 3336 bits, 7680 - 3336 = 4344, so 4088 wins; for 6000 bits in version 0, 1680
// is below 2040 and wins.
TEST_F(ReservoirTest, CapFollowsFrameLengthAndVersion) {
    struct Case {
        int version_id;
        int frame_bits;
        int expected_max;
    };
    const Case cases[] = {
        {1, 3336, 4088},                // MPEG-1 back-pointer limit
        {1, 3600, 4080},                // 7680 - frame
        {1, 7679, 1},    {1, 7680, 0},  // the frame alone fills the window
        {1, 7681, 0},    {1, 8360, 0},  // larger than the window: no reservoir
        {0, 1672, 2040},                // MPEG-2 back-pointer limit
        {0, 6000, 1680},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "version " << c.version_id << " frame_bits " << c.frame_bits);
        reservoir_state = ReservoirState{};
        EncoderConfig config = make_config(c.version_id, 2);
        SideInfo side{};
        (void)reservoir_open_frame(&reservoir_state, &config, &side, 100, c.frame_bits);
        EXPECT_EQ(reservoir_state.reservoir_max, c.expected_max);
    }
}

// Above 90 % the excess moves into the target and is taken off the 60 % pool: 4000 - 3679 = 321,
// leaving 2452 - 321 = 2131. Exactly 3679 is not above the limit, so the target is still lowered
// by mean / 15.2.
TEST_F(ReservoirTest, BudgetByFillLevel) {
    struct Case {
        int resv_size;
        int granule_mean_bits;
        int expected_target;
        int expected_extra;
    };
    // reservoir_max 4088: high = 3679, 60 % = 2452.
    const Case cases[] = {
        {4000, 1524, 1524 + 321, 2131},  // surplus above 90 % goes into the target
        {3679, 1524, 1424, 2452},        // at 90 %: hold back, full extra pool
        {1000, 1524, 1424, 1000},        // extra limited by what is there
        {4088, 760, 760 + 409, 2043},   {0, 152, 142, 0},  // 152 / 15.2 = 10 exactly
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ResvSize " << c.resv_size);
        // SetUp runs once per test, not per row. Without this reset, the previous row's fill would
        // disagree with the zero back pointer of the new SideInfo when the frame opens.
        reservoir_state = ReservoirState{};
        EncoderConfig config = make_config(1, 2);
        SideInfo side{};
        (void)reservoir_open_frame(&reservoir_state, &config, &side, c.granule_mean_bits, 3336);
        ASSERT_EQ(reservoir_state.reservoir_max, 4088);
        fill_reservoir(config, c.resv_size);
        // Starting from -1 exposes an output that is never written, which matters for the row
        // expecting an extra of 0.
        int target = -1;
        int extra = -1;
        reservoir_granule_budget(&reservoir_state, c.granule_mean_bits, &target, &extra);
        EXPECT_EQ(target, c.expected_target);
        EXPECT_EQ(extra, c.expected_extra);
    }
}

// Each of the two channels gets 1524 / 2 = 762 bits. Overspending gives a negative change, and the
// total is the running sum: 62 - 38 = 24.
TEST_F(ReservoirTest, AccountAddsShareMinusUse) {
    EncoderConfig config = make_config(1, 2);
    SideInfo side{};
    (void)reservoir_open_frame(&reservoir_state, &config, &side, 1524, 3336);
    GranuleInfo gi{};
    gi.part2_3_length = 700;
    EXPECT_EQ(reservoir_account_granule(&reservoir_state, &config, &gi, 1524),
              62);  // 762 - 700
    gi.part2_3_length = 800;
    EXPECT_EQ(reservoir_account_granule(&reservoir_state, &config, &gi, 1524), -38);
    EXPECT_EQ(reservoir_state.resv_size, 24);
}

// Bits above the cap go first, then the remainder below a whole byte: 5000 - 4088 = 912, while
// 1003 is under the cap and loses 1003 % 8 = 3. What is left must be a multiple of 8 because the
// back pointer counts bytes.
TEST_F(ReservoirTest, CloseTrimsToCapAndWholeBytes) {
    struct Case {
        int resv_size;
        int frame_bits;
        int expected_drain;
        int expected_left;
    };
    const Case cases[] = {
        {1003, 3336, 3, 1000}, {5000, 3336, 912, 4088}, {4095, 3336, 7, 4088},
        {1000, 3336, 0, 1000}, {1003, 8360, 1003, 0},  // a frame longer than the window: every
                                                       // unused bit is stuffing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "ResvSize " << c.resv_size << " frame_bits " << c.frame_bits);
        reservoir_state = ReservoirState{};
        EncoderConfig config = make_config(1, 2);
        SideInfo side{};
        (void)reservoir_open_frame(&reservoir_state, &config, &side, 1524, c.frame_bits);
        fill_reservoir(config, c.resv_size);
        // The -1 proves that closing writes drain_bits even when nothing has to be drained.
        side.drain_bits = -1;
        reservoir_close_frame(&reservoir_state, &side);
        EXPECT_EQ(side.drain_bits, c.expected_drain);
        EXPECT_EQ(reservoir_state.resv_size, c.expected_left);
    }
}

// A frame longer than the decoder's window (320 kbps at 44.1 kHz) keeps no
// reservoir: its unused bits are drained and the next frame opens empty.
TEST_F(ReservoirTest, AFrameLongerThanTheWindowLeavesTheNextOneEmpty) {
    EncoderConfig config = make_config(1, 2);
    SideInfo side{};
    (void)reservoir_open_frame(&reservoir_state, &config, &side, 1524, 8360);
    fill_reservoir(config, 333);
    reservoir_close_frame(&reservoir_state, &side);
    EXPECT_EQ(side.drain_bits, 333);
    side.main_data_begin = 0;
    // A return of exactly two means shows that none of the 333 bits were carried over.
    EXPECT_EQ(reservoir_open_frame(&reservoir_state, &config, &side, 1524, 8360), 2 * 1524);
}

TEST_F(ReservoirTest, BackPointerMismatchIsABrokenInvariant) {
    EncoderConfig config = make_config(1, 2);
    SideInfo side{};
    (void)reservoir_open_frame(&reservoir_state, &config, &side, 1524, 3336);
    fill_reservoir(config, 800);
    reservoir_close_frame(&reservoir_state, &side);
    side.main_data_begin = 99;  // the reservoir holds 100 bytes
    // The capture has to start before the throwing call and stays active until GetCapturedStderr.
    // EXPECT_THROW lets the test continue on failure, so the capture is still ended.
    testing::internal::CaptureStderr();
    EXPECT_THROW((void)reservoir_open_frame(&reservoir_state, &config, &side, 1524, 3336),
                 InvariantBroken);
    // Matches the literal expression and file path, so renaming either in the assertion breaks
    // this test. Here 99 * 8 = 792 differs from 800.
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Assertion failed: (l3_side->main_data_begin * 8) == ResvSize, file "
                  "engine/reservoir.cpp"),
              std::string::npos);
}

}  // namespace
}  // namespace krel
