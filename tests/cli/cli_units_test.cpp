// The command line's units on their own: the tags' text rules and output
// names.
#include <gtest/gtest.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tbytevectorstream.h>

#include <limits>
#include <string>
#include <vector>

#include "cli/batch.h"
#include "cli/progress.h"
#include "cli/tags.h"

namespace krel::cli {
namespace {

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
        {"a\xC0\xAF"
         "b",
         30, "a??b", false},  // an overlong '/' is no '/'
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

// Rates print exactly, as decimals of kilohertz: a float format once gave
// "2.14748e+06 kHz" for a header's largest rate.
TEST(RateText, KilohertzAreExactDecimals) {
    const struct Case {
        int hz;
        const char* text;
    } cases[] = {
        {44100, "44.1 kHz"},   {22050, "22.05 kHz"},
        {48000, "48 kHz"},     {11025, "11.025 kHz"},
        {8000, "8 kHz"},       {999, "0.999 kHz"},
        {1010, "1.01 kHz"},    {1, "0.001 kHz"},
        {0, "0 kHz"},          {2147483647, "2147483.647 kHz"},
        {-44100, "-44.1 kHz"}, {std::numeric_limits<int>::min(), "-2147483.648 kHz"},
    };
    for (const Case& c : cases) EXPECT_EQ(khz_text(c.hz), c.text) << c.hz;
}

}  // namespace
}  // namespace krel::cli
