// The ID3 version 1 tag (with the track-number variant) appended to a
// finished file.
#pragma once

#include <cstdint>

namespace krel {

constexpr int ID3_TAG_BYTES = 128;
constexpr int ID3_GENRE_COUNT = 148;

// A stream's tag; a fresh (zero) record is disabled and empty.
struct Id3Tag {
    int32_t enabled;
    int32_t built;
    char title[31];
    char artist[31];
    char album[31];
    char year[5];
    char comment[31];
    unsigned char image[ID3_TAG_BYTES];
    unsigned char genre;  // 0xFF for none
    unsigned char track;  // 0 for none
};

extern const char* const ID3_GENRE_NAMES[ID3_GENRE_COUNT];

void id3_tag_reset(Id3Tag* tag);
void id3_tag_render(Id3Tag* tag);
// Pads text with spaces to width characters and terminates it; text must have
// room for width + 1 characters. A longer text is left as it is.
void space_pad(char* text, int width);
// Appends the rendered tag to the file. 0, or -1 (not rendered, cannot open,
// write failed).
[[nodiscard]] int id3_tag_append(const char* file_name, const Id3Tag* tag);

}  // namespace krel
