// The stream checker must itself be right before it can judge the writer:
// hand-made frames with one fault each.
#include "tests/support/stream_checker.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/decoder.h"

namespace krel::test {
namespace {

// One silent MPEG-1 Layer III frame at 44.1 kHz, 128 kbit/s, joint stereo: 417 bytes.
std::vector<unsigned char> silent_frame(bool crc) {
    std::vector<unsigned char> f(417, 0);
    f[0] = 0xFF;
    f[1] = crc ? 0xFA : 0xFB;
    f[2] = 0x90;
    f[3] = 0x44;  // joint stereo, original
    if (crc) {
        unsigned c = 0xFFFF;
        c = crc16_update(c, f[2], 8);
        c = crc16_update(c, f[3], 8);
        for (int i = 0; i < 32; ++i) c = crc16_update(c, 0, 8);
        f[4] = static_cast<unsigned char>(c >> 8);
        f[5] = static_cast<unsigned char>(c);
    }
    return f;
}

std::vector<unsigned char> repeat(const std::vector<unsigned char>& frame, int n) {
    std::vector<unsigned char> s;
    for (int i = 0; i < n; ++i) s.insert(s.end(), frame.begin(), frame.end());
    return s;
}

TEST(StreamChecker, Crc16MatchesTheKnownCheckValue) {
    unsigned c = 0xFFFF;
    for (const char* p = "123456789"; *p; ++p) c = crc16_update(c, static_cast<unsigned char>(*p), 8);
    EXPECT_EQ(c, 0xAEE7u);
}

TEST(StreamChecker, AcceptsSilentFramesAndTheDecoderAgrees) {
    for (bool crc : {false, true}) {
        const std::vector<unsigned char> s = repeat(silent_frame(crc), 5);
        const StreamCheck check = check_stream(s);
        ASSERT_TRUE(check.ok) << check.describe();
        EXPECT_EQ(check.audio_frames(), 5);
        EXPECT_EQ(check.frames[0].frame_bytes, 417);
        const Decoded d = decode_mpg123(s);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.frames, 5);
        EXPECT_EQ(d.samples_per_channel(), 5u * 1152u);
    }
}

TEST(StreamChecker, NamesTheFirstBadFrameAndField) {
    struct Case {
        const char* name;
        void (*damage)(std::vector<unsigned char>&);
        int frame;
        const char* field;
    };
    const Case cases[] = {
        {"crc", [](std::vector<unsigned char>& s) { s[417 * 2 + 5] ^= 1; }, 2, "crc_check"},
        {"truncated", [](std::vector<unsigned char>& s) { s.resize(417 * 3 - 10); }, 2, "frame length"},
        {"lost sync", [](std::vector<unsigned char>& s) { s[417 * 3] = 0x00; }, 3, "syncword"},
        {"layer", [](std::vector<unsigned char>& s) { s[417 * 1 + 1] = 0xFC; }, 1, "layer"},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> s = repeat(silent_frame(true), 4);
        c.damage(s);
        const StreamCheck check = check_stream(s);
        EXPECT_FALSE(check.ok) << c.name;
        EXPECT_EQ(check.bad_frame, c.frame) << c.name << ": " << check.describe();
        EXPECT_EQ(check.field, c.field) << c.name << ": " << check.describe();
    }
}

TEST(StreamChecker, BackPointerAndGranuleLengthsAreChecked) {
    // Without CRC, so only the main-data fields are wrong.
    std::vector<unsigned char> s = repeat(silent_frame(false), 3);
    s[4] = 0x00;
    s[5] = 0x80;  // frame 0: main_data_begin = 1: nothing precedes the first frame
    StreamCheck check = check_stream(s);
    EXPECT_EQ(check.bad_frame, 0) << check.describe();
    EXPECT_EQ(check.field, "main_data_begin");

    s = repeat(silent_frame(false), 3);
    // Frame 1, granule 0 channel 0: part2_3_length 4095 bits, more than the frame holds.
    // Side info bits: main_data_begin 9, private 3, scfsi 8 -> part2_3_length starts at bit 20.
    unsigned char* side = s.data() + 417 + 4;
    side[2] = 0x0F;
    side[3] = 0xFF;
    side[4] = 0x00;
    check = check_stream(s);
    EXPECT_EQ(check.bad_frame, 1) << check.describe();
    EXPECT_EQ(check.field, "part2_3_length") << check.describe();
}

TEST(StreamChecker, ReservedLeadingBytesAndTrailingTag) {
    std::vector<unsigned char> s(208, 0);
    const std::vector<unsigned char> frames = repeat(silent_frame(false), 2);
    s.insert(s.end(), frames.begin(), frames.end());
    EXPECT_FALSE(check_stream(s).ok);
    CheckOptions o;
    o.leading_zero_bytes = 208;
    EXPECT_TRUE(check_stream(s, o).ok) << check_stream(s, o).describe();
    std::vector<unsigned char> tag(128, ' ');
    tag[0] = 'T';
    tag[1] = 'A';
    tag[2] = 'G';
    s.insert(s.end(), tag.begin(), tag.end());
    EXPECT_FALSE(check_stream(s, o).ok);
    o.allow_trailing_id3 = true;
    EXPECT_TRUE(check_stream(s, o).ok);
}

TEST(StreamChecker, ReferenceBandsAreLoaded) {
    EXPECT_EQ(reference_long_bands(44100).size(), 23u);
    EXPECT_EQ(reference_long_bands(24000)[18], 332);
    EXPECT_EQ(reference_short_bands(16000).back(), 192);
}

}  // namespace
}  // namespace krel::test
