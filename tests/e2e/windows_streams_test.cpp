// The byte lock's streams as KrelCom.dll wrote them under Wine
// (scripts/windows-tests.sh sets KREL_WINDOWS_STREAMS to their folder, one
// NAME.mp3 per stream), judged on Linux as the Linux streams are: the same
// bytes as this build's engine, decoded by libmpg123 with every frame as
// configured, and walked by the stream checker. Without the folder there is
// nothing to judge and the tests are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/e2e/stream_hash_cases.h"
#include "tests/support/decoder.h"
#include "tests/support/reference.h"
#include "tests/support/stream_checker.h"

namespace krel::test {
namespace {

class WindowsStreams : public ::testing::TestWithParam<HashCase> {};

TEST_P(WindowsStreams, DecodeAndCheckAsTheLinuxStreams) {
    const char* folder = std::getenv("KREL_WINDOWS_STREAMS");
    if (folder == nullptr || folder[0] == 0)
        GTEST_SKIP() << "KREL_WINDOWS_STREAMS is not set: no streams of the Windows build to judge "
                        "(make test sets it when the Windows tests run)";
    const HashCase& c = GetParam();
    const std::string path = std::string(folder) + "/" + c.name + ".mp3";
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "the Windows build wrote no " << path;
    const std::vector<unsigned char> mp3{std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>()};

    SignalShape shape;
    shape.kind = c.signal;
    shape.seed = 7;
    const StereoSignal signal =
        make_signal(shape, static_cast<size_t>(c.seconds * c.setup.input_rate), c.setup.input_rate);
    const Encoded here = encode_with_engine(c.setup, signal);
    ASSERT_TRUE(here.ok) << here.error;
    const auto differ = std::mismatch(mp3.begin(), mp3.end(), here.bytes.begin(), here.bytes.end());
    EXPECT_TRUE(mp3 == here.bytes)
        << c.setup.describe() << ": " << mp3.size() << " bytes, Linux " << here.bytes.size()
        << ", first difference at byte " << (differ.first - mp3.begin());

    // A reserved information frame is zeros that the object's client fills.
    const size_t head = static_cast<size_t>(
        std::find_if(mp3.begin(), mp3.end(), [](unsigned char b) { return b != 0; }) - mp3.begin());
    EXPECT_EQ(head > 0, here.resolved.write_vbr_info != 0) << head << " leading zero bytes";
    const int channels = here.resolved.channel_mode == 3 ? 1 : 2;
    const Decoded d = decode_mpg123(mp3, head);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.rate, here.resolved.output_rate_hz);
    EXPECT_EQ(d.channels, channels);
    ASSERT_GT(d.frames, 0);
    EXPECT_EQ(d.frames, here.frames_encoded);
    const int framesize = here.resolved.output_rate_hz > 24000 ? 1152 : 576;
    EXPECT_EQ(d.samples_per_channel(), static_cast<size_t>(d.frames) * framesize);
    for (const DecodedFrameInfo& f : d.info) {
        ASSERT_EQ(f.layer, 3);
        ASSERT_EQ(f.crc, here.resolved.crc_protected != 0);
        ASSERT_EQ(f.mode, here.resolved.channel_mode);
        if (here.resolved.vbr_enabled == 0) {
            ASSERT_EQ(f.bitrate, here.resolved.bitrate_kbps);
        }
    }

    KREL_REQUIRE_REFERENCE();  // the stream checker reads the reference codes
    CheckOptions options;
    options.leading_zero_bytes = head;
    options.expect_protection_bit = here.resolved.crc_protected != 0 ? 0 : 1;
    options.expect_mode = here.resolved.channel_mode;
    const StreamCheck check = check_stream(mp3, options);
    EXPECT_TRUE(check.ok) << check.describe();
    EXPECT_EQ(check.audio_frames(), d.frames);
}

INSTANTIATE_TEST_SUITE_P(Table, WindowsStreams, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace krel::test
