/*
 * Follows a 128-byte ID3v1 tag from blank state to the end of a file. Fields are set on a tag that
 * has been reset, rendering turns them into the image, and appending writes that image, so the
 * calls must keep that order. The built flag links the last two steps: reset clears it, render
 * sets it, and an append without it returns -1.
 */
#include "filelayer/id3tag.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace krel {
namespace {

// The image has no terminating zero, so the width is passed explicitly; a zero byte inside the
// range stays in the string.
std::string image_text(const Id3Tag& tag, int offset, int width) {
    return std::string(reinterpret_cast<const char*>(tag.image) + offset,
                       static_cast<size_t>(width));
}

Id3Tag fresh_tag() {
    Id3Tag tag;
    std::memset(&tag, 0x5A, sizeof tag);  // garbage, so reset must do its work
    id3_tag_reset(&tag);
    return tag;
}

TEST(Id3Tag, EmptyFieldsRenderAsSpacesAndNoGenre) {
    Id3Tag tag = fresh_tag();
    EXPECT_EQ(tag.genre, 0xFF);
    EXPECT_EQ(tag.track, 0);
    EXPECT_EQ(tag.built, 0);
    id3_tag_render(&tag);
    EXPECT_EQ(tag.built, 1);
    EXPECT_EQ(image_text(tag, 0, 3), "TAG");
    // Bytes 3 to 126 hold title, artist, album, year and comment: 30 + 30 + 30 + 4 + 30 = 124.
    EXPECT_EQ(image_text(tag, 3, 124), std::string(124, ' '));
    EXPECT_EQ(tag.image[127], 0xFF);
}

TEST(Id3Tag, FieldsAreCutAndPlacedAtTheirOffsets) {
    Id3Tag tag = fresh_tag();
    std::strcpy(tag.title, "0123456789012345678901234567890");  // 31 characters
    std::strcpy(tag.artist, "Artist");
    std::strcpy(tag.album, "Album");
    std::strcpy(tag.year, "2026");
    std::strcpy(tag.comment, "Comment");
    tag.genre = 0;
    id3_tag_render(&tag);
    // The 31st character is dropped, so the artist still starts at 33.
    EXPECT_EQ(image_text(tag, 3, 30), "012345678901234567890123456789");
    EXPECT_EQ(image_text(tag, 33, 30), "Artist" + std::string(24, ' '));
    EXPECT_EQ(image_text(tag, 63, 30), "Album" + std::string(25, ' '));
    EXPECT_EQ(image_text(tag, 93, 4), "2026");
    EXPECT_EQ(image_text(tag, 97, 30), "Comment" + std::string(23, ' '));
    EXPECT_EQ(tag.image[127], 0);
    // Padding changes the stored fields themselves.
    EXPECT_STREQ(tag.artist, ("Artist" + std::string(24, ' ')).c_str());
}

TEST(Id3Tag, TrackNumberTakesTheLastTwoCommentBytes) {
    Id3Tag tag = fresh_tag();
    std::strcpy(tag.comment, "abcdefghijklmnopqrstuvwxyz1234");  // 30 characters
    tag.track = 7;
    tag.genre = 17;
    id3_tag_render(&tag);
    // The comment starts at 97, so 28 characters end at byte 124; the zero at 125 marks byte 126
    // as a track number.
    EXPECT_EQ(image_text(tag, 97, 28), "abcdefghijklmnopqrstuvwxyz12");
    EXPECT_EQ(tag.image[125], 0);
    EXPECT_EQ(tag.image[126], 7);
    EXPECT_EQ(tag.image[127], 17);
}

TEST(Id3Tag, SpacePad) {
    struct Case {
        const char* text;
        int width;
        const char* expected;
    };
    // Text already at or over the width must come back unchanged, not cut.
    const Case cases[] = {
        {"", 3, "   "}, {"ab", 4, "ab  "}, {"abcd", 4, "abcd"}, {"abcdef", 4, "abcdef"}};
    for (const Case& c : cases) {
        char buffer[16];
        std::strcpy(buffer, c.text);
        space_pad(buffer, c.width);
        EXPECT_STREQ(buffer, c.expected) << c.text << " " << c.width;
    }
}

TEST(Id3Tag, AppendWritesTheImageAtTheEnd) {
    char name[] = "/tmp/krel-id3-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "stream", 6), 6);
    close(fd);

    Id3Tag tag = fresh_tag();
    EXPECT_EQ(id3_tag_append(name, &tag), -1);  // not rendered: file unchanged
    FILE* f = std::fopen(name, "rb");
    std::fseek(f, 0, SEEK_END);
    EXPECT_EQ(std::ftell(f), 6);
    std::fclose(f);

    std::strcpy(tag.title, "Title");
    id3_tag_render(&tag);
    ASSERT_EQ(id3_tag_append(name, &tag), 0);
    // The spare byte exposes an overlong file: n would then be 135, not 134.
    std::vector<unsigned char> bytes(6 + 128 + 1);
    f = std::fopen(name, "rb");
    const size_t n = std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    ASSERT_EQ(n, 6u + 128u);
    EXPECT_EQ(0, std::memcmp(bytes.data(), "stream", 6));
    EXPECT_EQ(0, std::memcmp(bytes.data() + 6, tag.image, 128));
    EXPECT_EQ(id3_tag_append("/nonexistent/dir/x.mp3", &tag), -1);
    std::remove(name);
}

// Index 79 ends the original ID3v1 genre list and 80 starts the later extensions, so both sides of
// that join are sampled.
TEST(Id3Tag, GenreNames) {
    EXPECT_STREQ(ID3_GENRE_NAMES[0], "Blues");
    EXPECT_STREQ(ID3_GENRE_NAMES[17], "Rock");
    EXPECT_STREQ(ID3_GENRE_NAMES[79], "Hard Rock");
    EXPECT_STREQ(ID3_GENRE_NAMES[80], "Folk");
    EXPECT_STREQ(ID3_GENRE_NAMES[136], "Christian Gangsta");
    EXPECT_STREQ(ID3_GENRE_NAMES[140], "Contemporary C");
    EXPECT_STREQ(ID3_GENRE_NAMES[147], "SynthPop");
}

}  // namespace
}  // namespace krel
