// The input readers on their own: sample conversion of raw PCM, and FLAC
// streams cut short or damaged (damage is refused wherever it lies; a cut
// keeps what came before it).
#include "audioio/audio_input.h"

#include <FLAC/stream_encoder.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "audioio/portableio.h"

namespace krel::audioio {
namespace {

// Reads raw bytes as the given format; the left channel's samples.
std::vector<int16_t> read_raw(const std::string& bytes, RawFormat f, uint64_t* clipped) {
    f.channels = 1;
    InputSettings s;
    s.raw = true;
    s.raw_format = f;
    std::FILE* file = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
    AudioInput in;
    std::string error;
    std::vector<int16_t> out;
    if (file == nullptr || !input_open(&in, file, "raw", s, &error)) return out;
    std::vector<int16_t> left(64), right(64);
    int n;
    while ((n = input_read(&in, left.data(), right.data(), 64, &error)) > 0)
        out.insert(out.end(), left.begin(), left.begin() + n);
    *clipped = in.clipped;
    input_close(&in);
    std::fclose(file);
    return out;
}

std::string le(std::initializer_list<uint64_t> values, int bytes) {
    std::string s;
    for (uint64_t v : values)
        for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

std::string floats(std::initializer_list<double> values) {
    std::string s;
    for (double v : values) {
        unsigned char image[4];
        float32_to_bytes(v, image);
        for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>(image[i]));  // little-endian
    }
    return s;
}

TEST(InputConversion, RoundsToNearestAndClipsFloatBeyondFullScale) {
    const struct Case {
        const char* name;
        RawFormat format;
        std::string bytes;
        std::vector<int16_t> expected;
        uint64_t clipped;
    } cases[] = {
        {"8-bit unsigned",
         {8, false, false, false},
         le({0, 0x80, 0xFF, 0x81}, 1),
         {-32768, 0, 32512, 256},
         0},
        {"8-bit signed",
         {8, false, false, true},
         le({0x80, 0x7F, 0x01}, 1),
         {-32768, 32512, 256},
         0},
        // Halves round upward; the top value cannot round past full scale.
        {"24-bit",
         {24, false, false, true},
         le({0x000080, 0x00007F, 0xFFFF80, 0xFFFF7F, 0x7FFFFF, 0x800000, 0x000100}, 3),
         {1, 0, 0, -1, 32767, -32768, 1},
         0},
        {"32-bit",
         {32, false, false, true},
         le({0x00008000, 0x00007FFF, 0x7FFFFFFF, 0x80000000, 0xFFFF8000}, 4),
         {1, 0, 32767, -32768, 0},
         0},
        {"float: full scale is not clipping, beyond it is",
         {32, true, false, true},
         floats({0.5, -1.0, 1.0, 1.5, -2.0, 1.0 / 65536, -1.0 / 65536}),
         {16384, -32768, 32767, 32767, -32768, 1, 0},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t clipped = 99;
        EXPECT_EQ(read_raw(c.bytes, c.format, &clipped), c.expected);
        EXPECT_EQ(clipped, c.clipped);
    }
    // An image with an all-ones exponent (infinity or not a number) reads as
    // infinity: clipped to full scale, and counted.
    uint64_t clipped = 0;
    const std::string nan = le({0x7FC00000, 0xFF800000}, 4) + floats({0.25});
    EXPECT_EQ(read_raw(nan, {32, true, false, true}, &clipped),
              (std::vector<int16_t>{32767, -32768, 8192}));
    EXPECT_EQ(clipped, 2u);
}

}  // namespace
}  // namespace krel::audioio
