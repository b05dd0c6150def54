// The input readers on their own: sample conversion of raw PCM, and FLAC
// streams cut short or damaged (damage is refused wherever it lies; a cut
// keeps what came before it).
#include "audioio/audio_input.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "audioio/portableio.h"
#include "tests/support/audio_files.h"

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

// ---- FLAC cut short or damaged -----------------------------------------------------

// Where the frames of a FLAC stream begin: after "fLaC" and its metadata
// blocks, each at the fixed-blocksize sync code 0xFFF8. (A false match in a
// frame's data only adds a place to damage or cut; the cases hold for it too.)
std::vector<size_t> flac_frame_starts(const std::string& flac) {
    size_t at = 4;
    for (bool last = false; !last;) {
        const unsigned char head = static_cast<unsigned char>(flac[at]);
        last = (head & 0x80) != 0;
        at += 4 + ((static_cast<size_t>(static_cast<unsigned char>(flac[at + 1])) << 16) |
                   (static_cast<size_t>(static_cast<unsigned char>(flac[at + 2])) << 8) |
                   static_cast<unsigned char>(flac[at + 3]));
    }
    std::vector<size_t> starts;
    for (; at + 1 < flac.size(); ++at) {
        if (static_cast<unsigned char>(flac[at]) == 0xFF &&
            static_cast<unsigned char>(flac[at + 1]) == 0xF8) {
            starts.push_back(at);
        }
    }
    return starts;
}

struct FlacOutcome {
    bool failed = false;
    std::string error;
    uint64_t samples = 0;
    bool ended_early = false;
    std::string warnings;
};

FlacOutcome read_flac(const std::string& bytes, bool through_errors) {
    FlacOutcome o;
    std::FILE* file = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
    if (file == nullptr) {
        o.failed = true;
        o.error = "fmemopen";
        return o;
    }
    InputSettings settings;
    settings.decode_through_errors = through_errors;
    AudioInput in;
    if (!input_open(&in, file, "test.flac", settings, &o.error)) {
        o.failed = true;
    } else {
        std::vector<int16_t> left(1000), right(1000);
        for (int n; (n = input_read(&in, left.data(), right.data(), 1000, &o.error)) != 0;) {
            if (n < 0) {
                o.failed = true;
                break;
            }
        }
        o.samples = in.samples_read;
        o.ended_early = in.ended_early;
        for (const std::string& w : in.warnings) o.warnings += w + "\n";
    }
    input_close(&in);
    std::fclose(file);
    return o;
}

// A decoding error is damage wherever it lies, even with no good frame after
// it (every frame damaged, or the last): refused, or with decoding through
// errors warned about and counted as a loss. A cut is a stream that ends early
// with no error: what came before it is kept either way.
TEST(FlacInput, DamageIsDamageWhereverItLiesAndACutKeepsWhatCameBefore) {
    const krel::test::Pcm pcm = krel::test::make_pcm(2, 44100, 1.0);
    const std::string flac = krel::test::make_flac(krel::test::widen(pcm, 16));
    const std::vector<size_t> frames = flac_frame_starts(flac);
    ASSERT_GE(frames.size(), 5u);
    const size_t last = frames.back();
    const uint64_t total = pcm.size();
    const auto flip = [](std::string* b, size_t at) {
        (*b)[at] = static_cast<char>((*b)[at] ^ 0x55);
    };
    enum Kind { WHOLE, DAMAGED, CUT };
    const struct Case {
        const char* name;
        std::function<std::string(std::string)> change;
        Kind kind;
        uint64_t min_samples, max_samples;  // of a read that goes on (through errors, or a cut)
    } cases[] = {
        {"whole", [](std::string b) { return b; }, WHOLE, total, total},
        {"every frame's sync damaged",
         [&](std::string b) {
             for (size_t at : frames) b[at] = 0;
             return b;
         },
         DAMAGED, 0, 0},
        {"a frame in the middle damaged",
         [&](std::string b) {
             flip(&b, (frames[frames.size() / 2] + frames[frames.size() / 2 + 1]) / 2);
             return b;
         },
         DAMAGED, total / 2, total},
        {"the last frame's sync damaged",
         [&](std::string b) {
             b[last] = 0;
             return b;
         },
         DAMAGED, total / 2, total - 1},
        {"the last frame's data damaged",
         [&](std::string b) {
             flip(&b, (last + b.size()) / 2);
             return b;
         },
         DAMAGED, total / 2, total},
        {"cut in the last frame", [&](std::string b) { return b.substr(0, (last + b.size()) / 2); },
         CUT, total / 2, total - 1},
        {"cut in a frame in the middle",
         [&](std::string b) {
             return b.substr(0, (frames[frames.size() / 2] + frames[frames.size() / 2 + 1]) / 2);
         },
         CUT, 1, total / 2 + total / 4},
        {"cut between frames", [&](std::string b) { return b.substr(0, last); }, CUT, total / 2,
         total - 1},
    };
    for (const Case& c : cases) {
        for (const bool through_errors : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (through_errors ? ", through errors" : ""));
            const FlacOutcome o = read_flac(c.change(flac), through_errors);
            if (c.kind == DAMAGED && !through_errors) {
                EXPECT_TRUE(o.failed) << o.warnings;
                EXPECT_NE(o.error.find("damaged FLAC data at sample "), std::string::npos)
                    << o.error;
                EXPECT_NE(o.error.find("--decode-through-errors"), std::string::npos) << o.error;
                continue;
            }
            ASSERT_FALSE(o.failed) << o.error;
            EXPECT_GE(o.samples, c.min_samples);
            EXPECT_LE(o.samples, c.max_samples);
            EXPECT_EQ(o.ended_early, c.kind != WHOLE);
            switch (c.kind) {
                case WHOLE:
                    EXPECT_EQ(o.warnings, "");
                    break;
                case DAMAGED:
                    EXPECT_NE(o.warnings.find("damaged FLAC data at sample "), std::string::npos)
                        << o.warnings;
                    EXPECT_EQ(o.warnings.find("the stream ends early"), std::string::npos)
                        << o.warnings;
                    break;
                case CUT:
                    EXPECT_NE(
                        o.warnings.find("the stream ends early (" + std::to_string(o.samples) +
                                        " of " + std::to_string(total) + " samples"),
                        std::string::npos)
                        << o.warnings;
                    EXPECT_EQ(o.warnings.find("damaged"), std::string::npos) << o.warnings;
                    break;
            }
        }
    }
}

}  // namespace
}  // namespace krel::audioio
