#include "engine/vbrtag.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/bitstream.h"
#include "engine/frame_tables.h"
#include "engine/krel.h"
#include "engine/status.h"
#include "engine/testing.h"
#include "tests/support/files.h"

namespace krel {
namespace {

// The information frame's stream record; tests release it before they start.
VbrTagState vbr_state;

// A resolved VBR stream's record at a rate code (MPEG-1 44.1, 48, 32 kHz;
// MPEG-2 the halves), as vbr_frame_reserve reads it.
EncoderConfig vbr_stream(int mpeg2, int channel_mode, int sfi) {
    static const int RATES[2][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}};
    EncoderConfig c{};
    encoder_set_defaults(&c);
    c.version_id = 1 - mpeg2;
    c.channel_mode = channel_mode;
    c.sampling_frequency_index = sfi;
    c.output_rate_hz = c.input_rate_hz = RATES[mpeg2 ? 1 : 0][sfi < 3 ? sfi : 0];
    c.vbr_enabled = 1;
    c.vbr_min_index = 1;
    c.bitrate_index = 9;
    return c;
}

int reserve(BitStream* bs, int mpeg2, int channel_mode, int sfi) {
    const EncoderConfig c = vbr_stream(mpeg2, channel_mode, sfi);
    return vbr_frame_reserve(&vbr_state, bs, &c);
}

struct StreamBytes {
    BitStream bs{};
    StreamBytes() { EXPECT_EQ(bitstream_init(&bs), 0); }
    ~StreamBytes() { bitstream_release(&bs); }
    std::vector<unsigned char> drain() {
        std::vector<unsigned char> out(BITSTREAM_BUFFER_SIZE);
        const int n = bitstream_drain(out.data(), static_cast<int>(out.size()), &bs);
        EXPECT_GE(n, 0);
        out.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return out;
    }
};

// A file of its own under /tmp, named with the suffix; removed with the
// object, also when an assertion ends the test early.
class TempFile {
  public:
    explicit TempFile(const std::string& suffix) {
        std::string name = "/tmp/krel-vbrtag-XXXXXX" + suffix;
        const int fd = mkstemps(name.data(), static_cast<int>(suffix.size()));
        EXPECT_GE(fd, 0) << name;
        if (fd >= 0) close(fd);
        path_ = name;
    }
    ~TempFile() { std::remove(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

void write_file(const std::string& path, const std::vector<unsigned char>& bytes) {
    ASSERT_TRUE(krel::test::write_file(path, bytes.data(), bytes.size())) << path;
}

int open_descriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

// A finished "file": the reserved frame, then frames starting with the given header.
std::vector<unsigned char> fake_stream(int reserved, const unsigned char header[4], int frames,
                                       int frame_bytes) {
    std::vector<unsigned char> bytes(static_cast<size_t>(reserved), 0);
    for (int f = 0; f < frames; ++f) {
        for (int i = 0; i < frame_bytes; ++i) {
            bytes.push_back(i < 4 ? header[i] : static_cast<unsigned char>(f + i));
        }
    }
    return bytes;
}

struct LayoutCase {
    const char* name;
    int mpeg2, channel_mode, sfi;
    int reserved, tag_offset;
    unsigned char first_header[4];
    unsigned char expected_header[4];
};
// gtest prints the case by its name, not as a dump of its bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class VbrLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(VbrLayout, ReserveThenRewriteGivesTheTaggedFrame) {
    const LayoutCase& c = GetParam();
    vbrtag_release(&vbr_state);
    StreamBytes s;
    ASSERT_EQ(reserve(&s.bs, c.mpeg2, c.channel_mode, c.sfi), 0);
    const std::vector<unsigned char> reserved = s.drain();
    ASSERT_EQ(static_cast<int>(reserved.size()), c.reserved);
    for (unsigned char b : reserved) ASSERT_EQ(b, 0);
    EXPECT_EQ(vbr_state.vbr_tag_offset, c.tag_offset);

    const int frames = 10, frame_bytes = 100;
    std::vector<unsigned char> file = fake_stream(c.reserved, c.first_header, frames, frame_bytes);
    for (int f = 1; f <= frames; ++f)
        EXPECT_EQ(vbr_frame_account(&vbr_state, c.reserved + f * frame_bytes), f);
    vbr_frame_note_delivered(&vbr_state, 0, file.data(), static_cast<int>(file.size()));
    vbr_frame_set_gapless(&vbr_state, 800, 1234);
    const TempFile temp(".mp3");
    const std::string& path = temp.path();
    write_file(path, file);

    ASSERT_EQ(vbr_frame_rewrite(&vbr_state, path.c_str(), 44, c.mpeg2, engine_version_text()), 0);
    const std::vector<unsigned char> out = krel::test::read_file(path);
    ASSERT_EQ(out.size(), file.size());
    EXPECT_EQ(0, std::memcmp(out.data(), c.expected_header, 4));
    const unsigned char* t = out.data() + c.tag_offset;
    EXPECT_EQ(0, std::memcmp(t, "Xing", 4));
    EXPECT_EQ(get_be32(t + 4), 15u);
    EXPECT_EQ(get_be32(t + 8), static_cast<uint32_t>(frames));
    EXPECT_EQ(get_be32(t + 12), static_cast<uint32_t>(file.size()));
    EXPECT_EQ(t[16], 0);
    EXPECT_EQ(get_be32(t + 116), 44u);
    EXPECT_STREQ(reinterpret_cast<const char*>(t + 120), "KREL3.70");
    for (int i = 4; i < c.tag_offset; ++i) EXPECT_EQ(out[i], 0) << i;
    // The extension: revision 1, method 3 (VBR), least bitrate 8 or 32
    // kbit/s (index 1), delay 800 = 0x320 and padding 1234 = 0x4D2, the mode
    // and source-rate byte, the music length.
    EXPECT_EQ(t[128], 0);
    EXPECT_EQ(t[129], 0x13);
    EXPECT_EQ(t[140], c.mpeg2 ? 8 : 32);
    EXPECT_EQ(t[141], 0x32);
    EXPECT_EQ(t[142], 0x04);
    EXPECT_EQ(t[143], 0xD2);
    const int stereo = c.channel_mode == 3 ? 0 : c.channel_mode == 0 ? 1 : 3;
    const int rate_class = c.sfi == 2 || c.mpeg2 ? 0 : c.sfi == 0 ? 1 : 2;
    EXPECT_EQ(t[144], stereo << 2 | rate_class << 6);
    EXPECT_EQ(get_be32(t + 148), static_cast<uint32_t>(file.size()));
    for (int i : {131, 132, 133, 134, 135, 136, 137, 138, 139, 145, 146, 147})
        EXPECT_EQ(t[i], 0) << i;
    for (int i = c.tag_offset + 156; i < c.reserved; ++i) EXPECT_EQ(out[i], 0) << i;
    // The audio frames are untouched.
    EXPECT_EQ(0, std::memcmp(out.data() + c.reserved, file.data() + c.reserved,
                             file.size() - c.reserved));

    VbrFrameInfo info{};
    ASSERT_EQ(vbr_frame_parse(&info, out.data(), out.size()), 1);
    EXPECT_EQ(info.mpeg1, 1 - c.mpeg2);
    EXPECT_EQ(info.frame_count, frames);
    EXPECT_EQ(info.byte_count, static_cast<int32_t>(file.size()));
    EXPECT_EQ(info.quality, 44);
    EXPECT_EQ(info.flags, 15);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, VbrLayout,
    ::testing::Values(
        // 44.1 kHz MPEG-1 joint stereo: tag at 36, encoder text at 156.
        LayoutCase{"mpeg1_stereo_44k",
                   0,
                   1,
                   0,
                   208,
                   36,
                   {0xFF, 0xFB, 0x90, 0x64},
                   {0xFF, 0xFB, 0x50, 0x64}},
        LayoutCase{
            "mpeg1_mono_48k", 0, 3, 1, 192, 21, {0xFF, 0xFB, 0x94, 0xC4}, {0xFF, 0xFB, 0x54, 0xC4}},
        // 16 kHz MPEG-2 mono: 288 bytes, header FF F3 88, tag at 13.
        LayoutCase{
            "mpeg2_mono_16k", 1, 3, 2, 288, 13, {0xFF, 0xF3, 0x48, 0xC4}, {0xFF, 0xF3, 0x88, 0xC4}},
        LayoutCase{"mpeg2_stereo_22k",
                   1,
                   0,
                   0,
                   208,
                   21,
                   {0xFF, 0xF3, 0x80, 0x04},
                   {0xFF, 0xF3, 0x80, 0x04}}),
    [](const ::testing::TestParamInfo<LayoutCase>& i) { return std::string(i.param.name); });

// A fresh 44.1 kHz MPEG-1 stream of channel_mode reserved in vbr_state, and
// its "file": the 208 reserved bytes and three frames of 417 bytes whose
// headers end in mode_byte.
std::vector<unsigned char> three_frame_stream(int channel_mode, unsigned char mode_byte) {
    vbrtag_release(&vbr_state);
    StreamBytes s;
    EXPECT_EQ(reserve(&s.bs, 0, channel_mode, 0), 0);
    const unsigned char header[4] = {0xFF, 0xFB, 0x90, mode_byte};
    return fake_stream(208, header, 3, 417);
}

TEST(VbrFrame, EncoderTextSitsAt156ForMpeg1Stereo) {
    const std::vector<unsigned char> file = three_frame_stream(0, 0x04);
    for (int f = 1; f <= 3; ++f) vbr_frame_account(&vbr_state, 208 + 417 * f);
    const TempFile temp(".mp3");
    const std::string& path = temp.path();
    write_file(path, file);
    ASSERT_EQ(vbr_frame_rewrite(&vbr_state, path.c_str(), 0, 0, engine_version_text()), 0);
    const std::vector<unsigned char> out = krel::test::read_file(path);
    EXPECT_EQ(0, std::memcmp(out.data() + 156, "KREL3.70", 9));
}

// A constant-bitrate stream's frame: "Info", the stream's own bitrate where
// its frame holds the fields (T + 156 bytes), else the next bitrate up.
TEST(VbrFrame, ConstantBitrateFrameTakesTheStreamsBitrateWhereItFits) {
    struct Case {
        int mpeg2, channel_mode, sfi, bitrate_index;
        int header_index, reserved;
    } cases[] = {
        {0, 1, 0, 9, 9, 417},     // 44.1 kHz 128 kbit/s: 417 bytes
        {0, 1, 1, 1, 5, 192},     // 48 kHz 32 kbit/s: 96 bytes; 56 kbit/s 168 < 192, 64 fits
        {0, 3, 2, 14, 14, 1440},  // 32 kHz 320 kbit/s: the largest frame
        {1, 1, 2, 1, 5, 180},     // 16 kHz 8 kbit/s: 36 bytes; 40 kbit/s (180) holds 21 + 156
        {1, 3, 0, 4, 7, 182},     // 22.05 kHz mono 32 kbit/s: 104 bytes; 56 kbit/s holds 13 + 156
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "mpeg2 " << k.mpeg2 << " sfi " << k.sfi << " index " << k.bitrate_index);
        vbrtag_release(&vbr_state);
        EncoderConfig c = vbr_stream(k.mpeg2, k.channel_mode, k.sfi);
        c.vbr_enabled = 0;
        c.bitrate_index = k.bitrate_index;
        StreamBytes s;
        ASSERT_EQ(vbr_frame_reserve(&vbr_state, &s.bs, &c), 0);
        EXPECT_EQ(static_cast<int>(s.drain().size()), k.reserved);
        EXPECT_EQ(vbr_state.header_bitrate_index, k.header_index);
        vbr_frame_account(&vbr_state, k.reserved + 1000);
        const unsigned char header[4] = {
            0xFF, static_cast<unsigned char>(k.mpeg2 ? 0xF3 : 0xFB),
            static_cast<unsigned char>(k.bitrate_index << 4 | k.sfi << 2),
            static_cast<unsigned char>(k.channel_mode << 6 | 4)};
        std::vector<unsigned char> frame(VBR_FRAME_BUFFER_BYTES);
        ASSERT_EQ(vbr_frame_build(&vbr_state, frame.data(), header, k.reserved + 1000, 0, k.mpeg2,
                                  engine_version_text()),
                  0);
        EXPECT_EQ(frame[2], k.header_index << 4 | k.sfi << 2);
        const unsigned char* t = frame.data() + vbr_state.vbr_tag_offset;
        EXPECT_EQ(0, std::memcmp(t, "Info", 4));
        EXPECT_EQ(t[129], 0x11);  // revision 1, constant bitrate
        EXPECT_EQ(t[140], std::min(255, BITRATE_TABLE[1 - k.mpeg2][k.bitrate_index]));
        VbrFrameInfo info{};
        ASSERT_EQ(vbr_frame_parse(&info, frame.data(), static_cast<size_t>(k.reserved)), 1);
        EXPECT_EQ(info.frame_count, 1);
    }
    vbrtag_release(&vbr_state);
}

TEST(VbrFrame, GainFieldAndCrc) {
    // Name 1 (radio) << 13 | originator 3 (automatic) << 10 | sign << 9 | tenths.
    EXPECT_EQ(info_frame_gain_field(5.0), 0x2000 | 0x0C00 | 50);
    EXPECT_EQ(info_frame_gain_field(-6.54), 0x2000 | 0x0C00 | 0x200 | 65);
    EXPECT_EQ(info_frame_gain_field(0.0), 0x2C00);
    EXPECT_EQ(info_frame_gain_field(80.0), 0x2C00 | 511);  // nine bits at most
    EXPECT_EQ(info_frame_gain_field(-80.0), 0x2C00 | 0x200 | 511);
    // The check value of this CRC (reflected 0x8005, start 0): 0xBB3D.
    const unsigned char digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(info_frame_crc16(0, digits, sizeof digits), 0xBB3D);
    // Running over pieces gives the CRC of the whole.
    EXPECT_EQ(info_frame_crc16(info_frame_crc16(0, digits, 4), digits + 4, 5), 0xBB3D);
}

// The CRC covers the bytes after the reserved frame, however they are
// delivered.
TEST(VbrFrame, MusicCrcSkipsTheReservedFrameAcrossDeliveries) {
    const std::vector<unsigned char> file = three_frame_stream(1, 0x64);
    for (size_t at = 0; at < file.size();) {
        const size_t n = std::min<size_t>(at % 3 == 0 ? 100 : 7, file.size() - at);
        vbr_frame_note_delivered(&vbr_state, static_cast<int64_t>(at), file.data() + at,
                                 static_cast<int>(n));
        at += n;
    }
    EXPECT_EQ(vbr_state.music_crc, info_frame_crc16(0, file.data() + 208, file.size() - 208));
    vbrtag_release(&vbr_state);
}

TEST(VbrFrame, TableGrowsByDoubling) {
    vbrtag_release(&vbr_state);
    StreamBytes s;
    ASSERT_EQ(reserve(&s.bs, 0, 1, 0), 0);
    std::vector<int> capacities;
    for (int f = 1; f <= 250; ++f) {
        ASSERT_EQ(vbr_frame_account(&vbr_state, f * 10), f);
        if (capacities.empty() || capacities.back() != vbr_state.capacity) {
            capacities.push_back(vbr_state.capacity);
        }
    }
    EXPECT_EQ(capacities, (std::vector<int>{100, 200, 400}));
    EXPECT_EQ(vbr_state.vbr_frames_recorded, 250);
    // A new stream forgets the old table.
    StreamBytes s2;
    ASSERT_EQ(reserve(&s2.bs, 0, 1, 0), 0);
    EXPECT_EQ(vbr_state.vbr_frames_recorded, 0);
    EXPECT_EQ(vbr_state.capacity, 0);
}

TEST(VbrFrame, SeekTableOfOneHundredLinearFrames) {
    vbrtag_release(&vbr_state);
    StreamBytes s;
    ASSERT_EQ(reserve(&s.bs, 0, 1, 0), 0);
    const int frames = 100, frame_bytes = 400;
    const unsigned char header[4] = {0xFF, 0xFB, 0x90, 0x64};
    const std::vector<unsigned char> file = fake_stream(208, header, frames, frame_bytes);
    std::vector<int32_t> sizes;
    for (int f = 1; f <= frames; ++f) {
        sizes.push_back(208 + f * frame_bytes);
        vbr_frame_account(&vbr_state, sizes.back());
    }
    const TempFile temp(".mp3");
    const std::string& path = temp.path();
    write_file(path, file);
    ASSERT_EQ(vbr_frame_rewrite(&vbr_state, path.c_str(), 44, 0, engine_version_text()), 0);
    const std::vector<unsigned char> out = krel::test::read_file(path);
    const unsigned char* toc = out.data() + 36 + 16;
    const double bytes = static_cast<double>(file.size());
    // i * 0.01 * 100 in double precision: 29 gives 28.999..., so entry 29 uses frame 29 (k = 28).
    EXPECT_EQ(toc[29], static_cast<int>(static_cast<float>(sizes[28] * 256.0 / bytes)));
    EXPECT_EQ(toc[30], static_cast<int>(static_cast<float>(sizes[30] * 256.0 / bytes)));
    EXPECT_NE(toc[29], static_cast<int>(static_cast<float>(sizes[29] * 256.0 / bytes)));
    for (int i = 1; i < 100; ++i) EXPECT_LE(toc[i - 1], toc[i]) << i;
    // After a rewrite the table is released.
    EXPECT_EQ(vbr_state.capacity, 0);
    EXPECT_EQ(vbr_frame_rewrite(&vbr_state, path.c_str(), 44, 0, engine_version_text()), -1);
}

// Streams of hours: past 512 MB the sizes no longer fit 32-bit bit counts,
// past 4 GiB not the frame's 32-bit byte count. The table still describes
// the stream, and the byte count holds what its field can. The files are
// sparse: only their head is ever written.
TEST(VbrFrame, StreamsOfGigabytesKeepTheirTableAndCount) {
    struct Case {
        int64_t frame_bytes;  // of each of 1000 frames
        bool saturates;
    } cases[] = {
        {600 << 10, false},        // 600 MB: past 2^32 bits
        {3 << 20, false},          // 3 GiB: past 2^31 bytes
        {int64_t{6} << 20, true},  // 6 GiB: past what the field holds
    };
    for (const Case& c : cases) {
        vbrtag_release(&vbr_state);
        StreamBytes s;
        ASSERT_EQ(reserve(&s.bs, 0, 1, 0), 0);
        const int frames = 1000;
        for (int f = 1; f <= frames; ++f) vbr_frame_account(&vbr_state, 208 + f * c.frame_bytes);
        const int64_t total = 208 + frames * c.frame_bytes;
        const TempFile temp(".mp3");
        const std::string& path = temp.path();
        const unsigned char header[4] = {0xFF, 0xFB, 0x90, 0x64};
        write_file(path, fake_stream(208, header, 1, 417));
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(total)), 0);
        ASSERT_EQ(vbr_frame_rewrite(&vbr_state, path.c_str(), 44, 0, engine_version_text()), 0);
        FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        unsigned char head[208];
        ASSERT_EQ(std::fread(head, 1, sizeof head, f), sizeof head);
        std::fclose(f);

        VbrFrameInfo info{};
        ASSERT_EQ(vbr_frame_parse(&info, head, sizeof head), 1);
        EXPECT_EQ(info.frame_count, frames);
        EXPECT_EQ(static_cast<uint32_t>(info.byte_count),
                  c.saturates ? 0xFFFFFFFFu : static_cast<uint32_t>(total))
            << total;
        // Frames of equal size: entry i lies at i % of the stream.
        for (int i = 1; i < 100; ++i) EXPECT_NEAR(info.seek_table[i], 2.56 * i, 1.0) << total;
    }
}

TEST(VbrFrame, SeekOffsetInterpolatesAndClamps) {
    unsigned char toc[100];
    for (int i = 0; i < 100; ++i) toc[i] = static_cast<unsigned char>(i * 2 + 10);
    struct Case {
        float percent;
        int32_t file_bytes;
        int32_t expected;
        const char* what;
    } cases[] = {
        {0.0f, 1000000, 39062, "0 %: 10 / 256 of the file"},
        {-5.0f, 1000000, 39062, "below 0 % counts as 0 %"},
        {50.5f, 1000000, 433593, "halfway between 110 and 112: 111 / 256"},
        {99.5f, 1000000, 906250, "between the last entry 208 and 256: 232 / 256"},
        {100.0f, 1000000, 1000000, "100 %: the whole file"},
        {250.0f, 1000000, 1000000, "above 100 % counts as 100 %"},
        // The single-precision size of these files rounds up past their end.
        {100.0f, 16777219, 16777219, "100 % of a file just above 2^24 bytes"},
        {100.0f, 2147483647, 2147483647, "100 % of the largest size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(vbr_seek_offset(toc, c.file_bytes, c.percent), c.expected);
    }
}

// When the table cannot grow, the entry is lost, the entries recorded stay
// intact, and the rewrite refuses to put a tag that would misdescribe the
// stream into the file (which it leaves as it was, and closed).
TEST(VbrFrame, ATableThatCannotGrowLosesTheTagNotTheStream) {
    // The table's first block (100 entries) cannot be had, or only it.
    for (int tables_had : {0, 1}) {
        SCOPED_TRACE(tables_had);
        vbrtag_release(&vbr_state);
        StreamBytes s;
        ASSERT_EQ(reserve(&s.bs, 0, 1, 0), 0);
        alloc_zeroed_fail_after(tables_had);
        const int kept = tables_had == 0 ? 0 : 100;
        const unsigned char header[4] = {0xFF, 0xFB, 0x90, 0x64};
        const std::vector<unsigned char> file = fake_stream(208, header, 150, 100);
        for (int f = 1; f <= 150; ++f)
            EXPECT_EQ(vbr_frame_account(&vbr_state, 208 + 100 * f), f <= kept ? f : kept) << f;
        EXPECT_EQ(vbr_state.vbr_frames_recorded, kept);
        EXPECT_EQ(vbr_state.capacity, kept);
        alloc_zeroed_fail_after(-1);

        const TempFile temp(".mp3");
        const std::string& path = temp.path();
        write_file(path, file);
        const int before = open_descriptors();
        EXPECT_EQ(vbr_frame_rewrite(&vbr_state, path.c_str(), 44, 0, engine_version_text()), -1);
        EXPECT_EQ(open_descriptors(), before);
        EXPECT_EQ(krel::test::read_file(path), file);

        // The next stream starts with a complete table again.
        StreamBytes s2;
        ASSERT_EQ(reserve(&s2.bs, 0, 1, 0), 0);
        for (int f = 1; f <= 150; ++f) vbr_frame_account(&vbr_state, 208 + 100 * f);
        EXPECT_EQ(vbr_frame_rewrite(&vbr_state, path.c_str(), 44, 0, engine_version_text()), 0);
        const std::vector<unsigned char> out = krel::test::read_file(path);
        EXPECT_EQ(0, std::memcmp(out.data() + 36, "Xing", 4));
        EXPECT_EQ(get_be32(out.data() + 44), 150u);
    }
    vbrtag_release(&vbr_state);
}

TEST(VbrFrame, ParseWithNoFlagsLeavesFieldsUnset) {
    unsigned char frame[208] = {0xFF, 0xFB, 0x50, 0x04};
    std::memcpy(frame + 36, "Xing", 4);
    VbrFrameInfo info;
    info.frame_count = 1234;
    info.byte_count = 5678;
    ASSERT_EQ(vbr_frame_parse(&info, frame, sizeof frame), 1);
    EXPECT_EQ(info.flags, 0);
    EXPECT_EQ(info.quality, -1);
    EXPECT_EQ(info.frame_count, 1234);
    EXPECT_EQ(info.byte_count, 5678);
    EXPECT_EQ(info.sample_rate, 44100);
    EXPECT_EQ(info.mpeg1, 1);
}

TEST(VbrFrame, ReaderNeverReadsPastTheBytesGiven) {
    // A complete tag, then every prefix of it in an exactly sized heap block:
    // the sanitizer build catches any read beyond.
    unsigned char full[208] = {0xFF, 0xFB, 0x50, 0x04};
    std::memcpy(full + 36, "Xing", 4);
    put_be32(full + 40, 15);
    const size_t complete = 36 + 8 + 4 + 4 + 100 + 4;
    for (size_t n = 0; n <= sizeof full; ++n) {
        std::vector<unsigned char> bytes(full, full + n);
        VbrFrameInfo info{};
        const int parsed = vbr_frame_parse(&info, bytes.empty() ? nullptr : bytes.data(), n);
        EXPECT_EQ(parsed, n >= complete ? 1 : 0) << n;
        EXPECT_EQ(vbr_frame_detect(bytes.empty() ? nullptr : bytes.data(), n), n >= 40 ? 1 : 0)
            << n;
    }
    const unsigned seed = 20261222u;
    std::mt19937 rng(seed);
    for (int iter = 0; iter < 20000; ++iter) {
        std::vector<unsigned char> bytes(rng() % 200 + 1);
        for (auto& b : bytes) b = static_cast<unsigned char>(rng());
        if (iter % 2 && bytes.size() >= 40) std::memcpy(bytes.data() + 36, "Xing", 4);
        VbrFrameInfo info{};
        if (vbr_frame_parse(&info, bytes.data(), bytes.size()) == 1) {
            // A tag is reported only when all its announced fields were inside the bytes.
            const int t = 4 + VBR_SIDE_INFO_BYTES[(bytes[1] >> 3) & 1 ? 0 : 1]
                                                 [((bytes[3] >> 6) & 3) == 3 ? 1 : 0];
            size_t need = static_cast<size_t>(t) + 8;
            if (info.flags & VBR_HAS_FRAMES) need += 4;
            if (info.flags & VBR_HAS_BYTES) need += 4;
            if (info.flags & VBR_HAS_TOC) need += 100;
            if (info.flags & VBR_HAS_QUALITY) need += 4;
            ASSERT_LE(need, bytes.size()) << "seed " << seed << " iteration " << iter;
        }
    }
}

TEST(VbrFrame, RewriteFailuresCloseTheFile) {
    vbrtag_release(&vbr_state);
    EXPECT_EQ(vbr_frame_rewrite(&vbr_state, "/nonexistent/file.mp3", 0, 0, engine_version_text()),
              -1);  // nothing recorded
    StreamBytes s;
    ASSERT_EQ(reserve(&s.bs, 0, 1, 0), 0);
    vbr_frame_account(&vbr_state, 1000);
    EXPECT_EQ(
        vbr_frame_rewrite(&vbr_state, "/nonexistent/dir/file.mp3", 0, 0, engine_version_text()),
        -1);
    const int before = open_descriptors();
    const TempFile empty_temp(".empty");
    const std::string& empty = empty_temp.path();
    write_file(empty, {});
    EXPECT_EQ(vbr_frame_rewrite(&vbr_state, empty.c_str(), 0, 0, engine_version_text()), -1);
    const TempFile short_temp(".short");
    const std::string& short_file = short_temp.path();
    write_file(short_file, std::vector<unsigned char>(100, 0));  // no audio frame after 208 bytes
    EXPECT_EQ(vbr_frame_rewrite(&vbr_state, short_file.c_str(), 0, 0, engine_version_text()), -1);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(krel::test::read_file(short_file), std::vector<unsigned char>(100, 0));
}

TEST(VbrFrame, BigEndianWords) {
    unsigned char b[4];
    put_be32(b, 0x01020304u);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[3], 4);
    EXPECT_EQ(get_be32(b), 0x01020304u);
    put_be32(b, 0xFFFFFFFEu);
    EXPECT_EQ(get_be32(b), 0xFFFFFFFEu);
}

TEST(VbrFrame, IllegalRateCodeIsAnErrorNotAnExit) {
    vbrtag_release(&vbr_state);
    StreamBytes s;
    testing::internal::CaptureStderr();
    EXPECT_EQ(reserve(&s.bs, 0, 1, 3), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "illegal sampling frequency index\n");
    EXPECT_TRUE(s.drain().empty());
}

}  // namespace
}  // namespace krel
