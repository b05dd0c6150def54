// The stream checker must itself be right before it can judge the writer:
// hand-made frames with one fault each.
#include "tests/support/stream_checker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/decoder.h"
#include "tests/support/encode.h"
#include "tests/support/reference.h"
#include "tests/support/signals.h"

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

// Writes the low n bits of value at bit `bit` of frame `frame` (417-byte
// frames), most significant first.
void set_bits(std::vector<unsigned char>& s, int frame, size_t bit, uint32_t value, int n) {
    for (int i = 0; i < n; ++i) {
        const size_t b = static_cast<size_t>(frame) * 417 * 8 + bit + static_cast<size_t>(i);
        const unsigned char mask = static_cast<unsigned char>(0x80u >> (b & 7));
        if ((value >> (n - 1 - i)) & 1u) {
            s[b >> 3] |= mask;
        } else {
            s[b >> 3] &= static_cast<unsigned char>(~mask);
        }
    }
}

// Bit positions in a frame without CRC: side information after the 32
// header bits; granule (gr, ch) of 59 bits after main_data_begin, the private
// bits and the eight scfsi bits.
constexpr size_t SIDE = 32;
constexpr size_t SCFSI = SIDE + 12;
size_t granule_bit(int gr, int ch) { return SIDE + 20 + static_cast<size_t>(gr * 2 + ch) * 59; }
constexpr size_t MAIN = 8 * (4 + 32);

std::vector<unsigned char> repeat(const std::vector<unsigned char>& frame, int n) {
    std::vector<unsigned char> s;
    for (int i = 0; i < n; ++i) s.insert(s.end(), frame.begin(), frame.end());
    return s;
}

TEST(StreamChecker, Crc16MatchesTheKnownCheckValue) {
    unsigned c = 0xFFFF;
    for (const char* p = "123456789"; *p; ++p)
        c = crc16_update(c, static_cast<unsigned char>(*p), 8);
    EXPECT_EQ(c, 0xAEE7u);
}

TEST(StreamChecker, AcceptsSilentFramesAndTheDecoderAgrees) {
    KREL_REQUIRE_REFERENCE();  // the stream checker reads the reference codes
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
    KREL_REQUIRE_REFERENCE();  // the stream checker reads the reference codes
    struct Case {
        const char* name;
        void (*damage)(std::vector<unsigned char>&);
        int frame;
        const char* field;
    };
    const Case cases[] = {
        {"crc", [](std::vector<unsigned char>& s) { s[417 * 2 + 5] ^= 1; }, 2, "crc_check"},
        {"truncated", [](std::vector<unsigned char>& s) { s.resize(417 * 3 - 10); }, 2,
         "frame length"},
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
    KREL_REQUIRE_REFERENCE();  // the stream checker reads the reference codes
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

// Faults the checker must find although a decoder would play the stream.
TEST(StreamChecker, StricterThanADecoder) {
    KREL_REQUIRE_REFERENCE();  // the stream checker reads the reference codes
    struct Case {
        const char* name;
        void (*damage)(std::vector<unsigned char>&);
        int frame;
        const char* field;
    };
    const Case cases[] = {
        // Everything after the granules is ancillary stuffing, which the
        // encoder writes as zeros; the fault belongs to the frame whose
        // stuffing it is, found when the next frame's main data begins.
        {"stuffing of frame 1", [](std::vector<unsigned char>& s) { s[417 + 4 + 32 + 100] = 0x01; },
         1, "ancillary data"},
        {"stuffing of the last frame", [](std::vector<unsigned char>& s) { s[417 * 4 - 1] = 0x80; },
         3, "ancillary data"},
        // scfsi belongs to long blocks: short blocks in either granule forbid it.
        {"scfsi with short granule 1",
         [](std::vector<unsigned char>& s) {
             set_bits(s, 1, SCFSI, 1, 1);
             set_bits(s, 1, granule_bit(1, 0) + 33, 0x6, 3);  // window_switching_flag, block_type 2
         },
         1, "scfsi"},
        {"scfsi with short granule 0",
         [](std::vector<unsigned char>& s) {
             set_bits(s, 2, SCFSI + 4 + 3, 1, 1);  // channel 1, last group
             set_bits(s, 2, granule_bit(0, 1) + 33, 0x6, 3);
         },
         2, "scfsi"},
        // Table 1, pair (1, 0): codeword 01 in 2 bits; its sign bit would be
        // the granule's third bit.
        {"sign beyond part2_3_length",
         [](std::vector<unsigned char>& s) {
             set_bits(s, 0, granule_bit(0, 0), 2, 12);      // part2_3_length
             set_bits(s, 0, granule_bit(0, 0) + 12, 1, 9);  // big_values
             set_bits(s, 0, granule_bit(0, 0) + 34, 1, 5);  // table_select[0]
             set_bits(s, 0, MAIN, 0x1, 2);
         },
         0, "part2_3_length"},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> s = repeat(silent_frame(false), 4);
        c.damage(s);
        const StreamCheck check = check_stream(s);
        EXPECT_FALSE(check.ok) << c.name;
        EXPECT_EQ(check.bad_frame, c.frame) << c.name << ": " << check.describe();
        EXPECT_EQ(check.field, c.field) << c.name << ": " << check.describe();
        EXPECT_TRUE(decode_mpg123(s).ok) << c.name << ": the decoder does not mind";
    }

    // Ancillary data is legal in the syntax; the option accepts it.
    std::vector<unsigned char> s = repeat(silent_frame(false), 4);
    cases[0].damage(s);
    cases[1].damage(s);
    CheckOptions o;
    o.allow_ancillary_data = true;
    EXPECT_TRUE(check_stream(s, o).ok) << check_stream(s, o).describe();
}

TEST(StreamChecker, ScfsiWithLongBlocksSharesGranule0Scalefactors) {
    KREL_REQUIRE_REFERENCE();  // the stream checker reads the reference codes
    std::vector<unsigned char> s = repeat(silent_frame(false), 2);
    // Frame 1, channel 0: granule 0 sends bands 0..20 with slen 1 (scalefac_compress 5),
    // granule 1 shares groups 0 and 2 and sends groups 1 and 3.
    set_bits(s, 1, SCFSI, 0xA, 4);
    set_bits(s, 1, granule_bit(0, 0), 21, 12);
    set_bits(s, 1, granule_bit(0, 0) + 29, 5, 4);
    set_bits(s, 1, granule_bit(1, 0), 10, 12);
    set_bits(s, 1, granule_bit(1, 0) + 29, 5, 4);
    const size_t main = 417 * 8 + MAIN;
    set_bits(s, 0, main, 0x1FFFFF, 21);    // granule 0: every scalefactor 1
    set_bits(s, 0, main + 21, 0x2AA, 10);  // granule 1, bands 6..10 and 16..20: 1, 0, 1, 0, ...
    const StreamCheck check = check_stream(s);
    ASSERT_TRUE(check.ok) << check.describe();
    const CheckedGranule& g1 = check.frames[1].gr[1][0];
    const int expected[21] = {1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0};
    for (int sfb = 0; sfb < 21; ++sfb)
        EXPECT_EQ(g1.scalefac_l[sfb], expected[sfb]) << "band " << sfb;
    EXPECT_EQ(check.frames[1].gr[0][0].part2_bits, 21);
    EXPECT_EQ(g1.part2_bits, 10);
}

TEST(StreamChecker, ReservedLeadingBytesAndTrailingTag) {
    KREL_REQUIRE_REFERENCE();  // the stream checker reads the reference codes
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

// Pieces of any size give the verdict of the whole stream, for good streams
// and for the first fault, at every place a piece can end.
TEST(StreamChecker, AStreamInPiecesGetsTheVerdictOfTheWhole) {
    KREL_REQUIRE_REFERENCE();  // the stream checker reads the reference codes
    std::vector<unsigned char> tagged(208, 0);
    const std::vector<unsigned char> two = repeat(silent_frame(false), 2);
    tagged.insert(tagged.end(), two.begin(), two.end());
    tagged.insert(tagged.end(), {'T', 'A', 'G'});
    tagged.resize(tagged.size() + 125, ' ');
    CheckOptions reserved_and_tag;
    reserved_and_tag.leading_zero_bytes = 208;
    reserved_and_tag.allow_trailing_id3 = true;
    std::vector<unsigned char> crc_fault = repeat(silent_frame(true), 4);
    crc_fault[417 * 2 + 5] ^= 1;
    std::vector<unsigned char> truncated = repeat(silent_frame(true), 3);
    truncated.resize(417 * 3 - 10);
    std::vector<unsigned char> back_pointer = repeat(silent_frame(false), 3);
    back_pointer[417 + 4] = 0x00;
    back_pointer[417 + 5] = 0x80;  // frame 1 reaches one byte back into frame 0's granules
    set_bits(back_pointer, 0, MAIN, 1, 1);
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        CheckOptions options;
    } cases[] = {
        {"good", repeat(silent_frame(true), 5), {}},
        {"reserved frame and tag", tagged, reserved_and_tag},
        {"tag not allowed", tagged,
         [] {
             CheckOptions o;
             o.leading_zero_bytes = 208;
             return o;
         }()},
        {"crc", crc_fault, {}},
        {"truncated", truncated, {}},
        {"back-pointer", back_pointer, {}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        const StreamCheck whole = check_stream(c.bytes, c.options);
        for (size_t piece : {size_t{1}, size_t{3}, size_t{416}, size_t{1000}}) {
            SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << piece);
            StreamWalk walk(c.options);
            for (size_t at = 0; at < c.bytes.size(); at += piece)
                walk.feed(c.bytes.data() + at, std::min(piece, c.bytes.size() - at));
            const StreamCheck pieces = walk.finish();
            EXPECT_EQ(pieces.ok, whole.ok) << pieces.describe();
            EXPECT_EQ(pieces.describe(), whole.describe());
            ASSERT_EQ(pieces.frames.size(), whole.frames.size());
            for (size_t i = 0; i < whole.frames.size(); ++i)
                EXPECT_EQ(pieces.frames[i].offset, whole.frames[i].offset);
        }
    }
}

// A real stream of more main data than the walk keeps (it drops what no
// back-pointer can reach any more), walked without keeping its frames.
TEST(StreamChecker, AWalkKeepsOnlyTheReachableMainData) {
    KREL_REQUIRE_REFERENCE();  // the stream checker reads the reference codes
    EncodeSetup setup;
    setup.input_channels = 1;
    setup.channel_mode = 3;
    setup.input_rate = 32000;
    setup.bitrate = 320;
    setup.quality = 9;
    const Encoded e =
        encode_with_engine(setup, make_signal(SignalShape{"music"}, 32000 * 40, 32000), {32000});
    ASSERT_TRUE(e.ok) << e.error;
    ASSERT_GT(e.bytes.size(), 3u << 19);  // past the 1 MB the walk trims at
    const StreamCheck whole = check_stream(e.bytes);
    ASSERT_TRUE(whole.ok) << whole.describe();
    StreamWalk walk({}, false);
    std::vector<size_t> offsets;
    walk.on_frame([&](const CheckedFrame& f) { offsets.push_back(f.offset); });
    for (size_t at = 0; at < e.bytes.size(); at += 65521)
        walk.feed(e.bytes.data() + at, std::min<size_t>(65521, e.bytes.size() - at));
    const StreamCheck pieces = walk.finish();
    EXPECT_TRUE(pieces.ok) << pieces.describe();
    EXPECT_TRUE(pieces.frames.empty());
    EXPECT_EQ(walk.audio_frames(), whole.audio_frames());
    ASSERT_EQ(offsets.size(), whole.frames.size());
    for (size_t i = 0; i < offsets.size(); ++i) ASSERT_EQ(offsets[i], whole.frames[i].offset);
}

TEST(ReferenceListings, AreComplete) {
    KREL_REQUIRE_REFERENCE();
    const ReferenceListings& ref = *reference_listings();
    EXPECT_EQ(ref.long_bands.at(44100).size(), 23u);
    EXPECT_EQ(ref.short_bands.at(16000).back(), 192);
    EXPECT_EQ(ref.big[1].size(), 4u);
    EXPECT_EQ(ref.big[31].size(), 256u);  // table 24's codes
    EXPECT_EQ(ref.linbits[31], 13);
    EXPECT_EQ(ref.count1[1].size(), 16u);
    EXPECT_EQ(ref.analysis_window.size(), 512u);
}

// Without the folder, a test that needs it is skipped and says which folder.
TEST(ReferenceListings, WithoutTheFolderTestsSkipNamingIt) {
    const std::string cmd =
        "KREL_REFERENCE_DIR=/nonexistent/reference /proc/" + std::to_string(getpid()) +
        "/exe --gtest_filter='ReferenceListings.AreComplete:StreamChecker.Crc16*'";
    const CommandResult run = run_command(cmd);
    const std::string& out = run.output;
    EXPECT_EQ(run.status, 0) << out;
    EXPECT_NE(out.find("[  SKIPPED ] ReferenceListings.AreComplete"), std::string::npos) << out;
    EXPECT_NE(out.find("not in /nonexistent/reference"), std::string::npos) << out;
    EXPECT_NE(out.find("[       OK ] StreamChecker.Crc16MatchesTheKnownCheckValue"),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace krel::test
