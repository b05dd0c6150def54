// The command line's units on their own: sample conversion of the input
// readers, the tags' text rules, and output names.
#include <gtest/gtest.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tbytevectorstream.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "cli/audio_input.h"
#include "cli/batch.h"
#include "cli/tags.h"
#include "filelayer/portableio.h"

namespace krel::cli {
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
        krel::float32_to_bytes(v, image);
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

TEST(Id3v1Text, Latin1ByCharactersWithQuestionMarks) {
    const struct Case {
        std::string utf8;
        size_t width;
        std::string latin1;
        bool cut;
    } cases[] = {
        {"plain", 30, "plain", false},
        {"caf\xC3\xA9 \xC3\xBC", 30, "caf\xE9 \xFC", false},      // é ü fit
        {"\xE2\x82\xAC 5 \xF0\x9F\x8E\xB5", 30, "? 5 ?", false},  // € and a note do not
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4, "\xE9\xE9\xE9\xE9", true},  // by characters
        {"ab\xFF\xC3", 30, "ab??", false},                                          // not UTF-8
        {"exactly4", 8, "exactly4", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        bool cut = !c.cut;
        EXPECT_EQ(to_latin1(c.utf8, c.width, &cut), c.latin1);
        EXPECT_EQ(cut, c.cut);
    }
    EXPECT_EQ(genre_index("rock"), 17);
    EXPECT_EQ(genre_index("ROCK"), 17);
    EXPECT_EQ(genre_index("255"), 255);
    EXPECT_EQ(genre_index("256"), -1);
    EXPECT_EQ(genre_index("Shoegaze Polka"), -1);
    for (const char* ok : {"1", "7/12", "255"}) EXPECT_TRUE(track_text_ok(ok)) << ok;
    for (const char* bad : {"", "0", "x", "3/", "/4", "3/0", "1/2/3", "-1"})
        EXPECT_FALSE(track_text_ok(bad)) << bad;
}

// Strict UTF-8: overlong forms, surrogates, values past U+10FFFF and cut
// sequences are no text (an overlong "\xC0\xAF" once became "/").
TEST(TagText, Utf8IsCheckedStrictlyAndRepairedBySequence) {
    const struct Case {
        std::string text;
        bool valid;
        std::string repaired;  // with "#" for U+FFFD
        size_t replaced;
    } cases[] = {
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", true,
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", 0},
        {"caf\xE9 latin1", false, "caf# latin1", 1},
        {"a\xC0\xAF"
         "b",
         false, "a#b", 1},                                  // overlong '/'
        {"\xE0\x80\xAF", false, "#", 1},                    // overlong, three bytes
        {"\xED\xA0\x80", false, "#", 1},                    // a surrogate
        {"\xF4\x90\x80\x80", false, "#", 1},                // past U+10FFFF
        {"ab\xE2\x82", false, "ab#", 1},                    // cut at the end
        {std::string("one\0two", 7), false, "one#two", 1},  // a NUL splits nothing
        {"\x80\x80x", false, "#x", 1},                      // stray continuation bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(printable(c.text));
        EXPECT_EQ(utf8_valid(c.text), c.valid);
        size_t replaced = 99;
        std::string repaired = utf8_repaired(c.text, &replaced);
        EXPECT_EQ(replaced, c.replaced);
        for (size_t at; (at = repaired.find("\xEF\xBF\xBD")) != std::string::npos;)
            repaired.replace(at, 3, "#");
        EXPECT_EQ(repaired, c.repaired);
    }
    bool cut = false;
    EXPECT_EQ(to_latin1("a\xC0\xAF"
                        "b",
                        30, &cut),
              "a??b");
    EXPECT_EQ(printable(std::string("\0'\\\xE5 ok\x1B", 8)), "\\x00'\\x5C\\xE5 ok\\x1B");
    EXPECT_EQ(printable("G\xC3\xA9nero\n", true), "G\xC3\xA9nero\\x0A");
}

// A version 2 tag can be rendered again at the size of an earlier one (so
// that it is rewritten in place in front of a finished stream), and reads
// back with the fields of the second rendering.
TEST(Id3v2Tag, RendersAtAGivenSizeOrNotAtAll) {
    TagSet first, second;
    first.title = "T";
    second.title = "A longer title, known only later";
    second.comment = "and a comment";
    const std::vector<unsigned char> a = id3v2_render(first);
    ASSERT_GT(a.size(), 10u);
    for (const size_t size : {a.size(), a.size() + 3000}) {
        SCOPED_TRACE(size);
        const std::vector<unsigned char> b = id3v2_render(second, size);
        ASSERT_EQ(b.size(), size);
        const TagLib::ByteVector bytes(reinterpret_cast<const char*>(b.data()),
                                       static_cast<unsigned>(b.size()));
        TagLib::ByteVectorStream stream(bytes);
        TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance());
        ASSERT_TRUE(file.hasID3v2Tag());
        EXPECT_EQ(file.ID3v2Tag()->title().to8Bit(true), second.title);
        EXPECT_EQ(file.ID3v2Tag()->comment().to8Bit(true), second.comment);
        EXPECT_EQ(file.ID3v2Tag()->header()->completeTagSize(), size);
    }
    second.comment.assign(a.size(), 'x');  // more than the earlier tag holds
    EXPECT_TRUE(id3v2_render(second, a.size()).empty());
}

TEST(OutputNames, TheExtensionBecomesMp3) {
    const struct Case {
        const char* input;
        const char* dir;
        const char* output;
    } cases[] = {
        {"song.wav", "", "song.mp3"},           {"dir/song.flac", "", "dir/song.mp3"},
        {"dir.v2/song", "", "dir.v2/song.mp3"}, {"a.b.aiff", "", "a.b.mp3"},
        {".hidden", "", ".hidden.mp3"},         {"dir/song.WAV", "out", "out/song.mp3"},
        {"song.wav", "out/", "out/song.mp3"},   {"-", "out", "-"},
    };
    for (const Case& c : cases) EXPECT_EQ(output_name_for(c.input, c.dir), c.output) << c.input;
}

}  // namespace
}  // namespace krel::cli
