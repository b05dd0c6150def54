#include "filelayer/file_completion.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/bitstream.h"
#include "engine/krel.h"
#include "engine/status.h"

namespace krel {
namespace {

// A resolved 44.1 kHz joint-stereo VBR stream's record, as the frame's
// reservation and completion read it.
EncoderConfig resolved_config() {
    EncoderConfig c{};
    encoder_set_defaults(&c);
    c.output_rate_hz = c.input_rate_hz = 44100;
    c.coded_channels = 2;
    c.bitrate_kbps = 128;
    c.bitrate_index = 9;
    c.channel_mode = 1;
    c.version_id = 1;
    c.sampling_frequency_index = 0;
    c.vbr_enabled = 1;
    c.vbr_min_index = 1;
    c.vbr_quality = 4;
    c.write_vbr_info = 0;  // each test says whether the frame is completed
    return c;
}

struct TempPath {
    std::string path;
    explicit TempPath(const std::vector<unsigned char>& bytes) {
        char name[] = "/tmp/krel-completion-XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        path = name;
    }
    ~TempPath() { std::remove(path.c_str()); }
    std::vector<unsigned char> bytes() const {
        std::vector<unsigned char> b(1 << 16);
        FILE* f = std::fopen(path.c_str(), "rb");
        b.resize(std::fread(b.data(), 1, b.size(), f));
        std::fclose(f);
        return b;
    }
};

// A reserved 208-byte head and three 417-byte frames of 44.1 kHz stereo.
struct FakeVbrStream {
    BitStream bs{};
    VbrTagState vbr{};
    std::vector<unsigned char> bytes;
    FakeVbrStream() {
        EXPECT_EQ(bitstream_init(&bs), 0);
        const EncoderConfig c = resolved_config();
        EXPECT_EQ(vbr_frame_reserve(&vbr, &bs, &c), 0);
        EXPECT_EQ(vbr.vbr_frame_size, 208);
        bytes.assign(208, 0);
        for (int f = 1; f <= 3; ++f) {
            const unsigned char header[4] = {0xFF, 0xFB, 0x90, 0x44};
            bytes.insert(bytes.end(), header, header + 4);
            bytes.resize(bytes.size() + 413, static_cast<unsigned char>(f));
            vbr_frame_account(&vbr, 208 + 417 * f);
        }
    }
    ~FakeVbrStream() {
        vbrtag_release(&vbr);
        bitstream_release(&bs);
    }
};

TEST(FileCompletion, FinishOutputFileAppendsTheTag) {
    const TempPath file({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    EncoderConfig c = resolved_config();
    c.output_name = file.path.c_str();
    Id3Tag tag{};
    VbrTagState vbr{};
    id3_tag_reset(&tag);
    std::strcpy(tag.title, "Demo");
    tag.enabled = 1;
    EXPECT_EQ(finish_output_file(&c, &vbr, &tag), 0);
    const std::vector<unsigned char> bytes = file.bytes();
    ASSERT_EQ(bytes.size(), 138u);
    EXPECT_EQ(0, std::memcmp(bytes.data() + 10, "TAGDemo ", 8));
    // A VBR stream with nothing recorded cannot be completed: reported, not hidden.
    c.write_vbr_info = 1;
    tag.enabled = 0;
    EXPECT_EQ(finish_output_file(&c, &vbr, &tag), -1);
    EXPECT_EQ(file.bytes().size(), 138u);
}

// The stream may sit behind a tag of the caller's: the frame is completed in
// place at that offset, with the stream's own length (neither tag counted).
TEST(FileCompletion, TheInformationFrameIsCompletedAtTheStreamsOffset) {
    FakeVbrStream stream;
    std::vector<unsigned char> head(37, 'h');
    std::vector<unsigned char> file_bytes = head;
    file_bytes.insert(file_bytes.end(), stream.bytes.begin(), stream.bytes.end());
    const TempPath file(file_bytes);
    EncoderConfig c = resolved_config();
    c.write_vbr_info = 1;
    Id3Tag tag{};
    id3_tag_reset(&tag);
    tag.enabled = 1;
    const int fd = open(file.path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(complete_stream_file(fd, 37, &c, &stream.vbr, &tag), 0);
    close(fd);

    unsigned char want[VBR_FRAME_BUFFER_BYTES] = {};
    const unsigned char first[4] = {0xFF, 0xFB, 0x90, 0x44};
    ASSERT_EQ(vbr_frame_build(&stream.vbr, want, first, 208 + 3 * 417, vbr_frame_quality(&c), 0,
                              engine_version_text()),
              0);
    const std::vector<unsigned char> got = file.bytes();
    ASSERT_EQ(got.size(), 37 + stream.bytes.size() + ID3_TAG_BYTES);
    EXPECT_EQ(std::vector<unsigned char>(got.begin(), got.begin() + 37), head);
    EXPECT_EQ(0, std::memcmp(got.data() + 37, want, 208));
    EXPECT_EQ(0, std::memcmp(got.data() + 37 + 208, stream.bytes.data() + 208, 3 * 417));
    EXPECT_EQ(0, std::memcmp(got.data() + got.size() - ID3_TAG_BYTES, "TAG", 3));
}

// A full device refuses the tag: the call says so instead of passing.
TEST(FileCompletion, AWriteThatFailsIsReported) {
    const int fd = open("/dev/full", O_RDWR);
    if (fd < 0) GTEST_SKIP() << "no /dev/full";
    EncoderConfig c = resolved_config();
    Id3Tag tag{};
    id3_tag_reset(&tag);
    tag.enabled = 1;
    errno = 0;
    EXPECT_EQ(complete_stream_file(fd, 0, &c, nullptr, &tag), -1);
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
}

// A stream too short to hold its first audio frame has nothing to complete.
TEST(FileCompletion, AStreamShorterThanItsHeadIsRefused) {
    FakeVbrStream stream;
    const TempPath file(std::vector<unsigned char>(100, 0));
    EncoderConfig c = resolved_config();
    c.write_vbr_info = 1;
    const int fd = open(file.path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(complete_stream_file(fd, 0, &c, &stream.vbr, nullptr), -1);
    close(fd);
    EXPECT_EQ(file.bytes(), std::vector<unsigned char>(100, 0));
}

}  // namespace
}  // namespace krel
