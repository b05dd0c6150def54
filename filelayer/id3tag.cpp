/*
 * Builds a fixed 128-byte tag image from the text fields of a record and appends it to a file. The
 * order is reset, fill in the fields, render, append: rendering sets built, and appending refuses
 * a record without it. A change made to a field after rendering reaches the file only after
 * another render.
 */
#include "filelayer/id3tag.h"

#include <cstdio>
#include <cstring>

namespace krel {

// clang-format off
const char* const ID3_GENRE_NAMES[ID3_GENRE_COUNT] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz",
    "Metal", "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno",
    "Industrial", "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno",
    "Ambient", "Trip-Hop", "Vocal", "Jazz+Funk", "Fusion", "Trance", "Classical", "Instrumental",
    "Acid", "House", "Game", "Sound Clip", "Gospel", "Noise", "AlternRock", "Bass", "Soul", "Punk",
    "Space", "Meditative", "Instrumental Pop", "Instrumental Rock", "Ethnic", "Gothic", "Darkwave",
    "Techno-Industrial", "Electronic", "Pop-Folk", "Eurodance", "Dream", "Southern Rock", "Comedy",
    "Cult", "Gangsta", "Top 40", "Christian Rap", "Pop/Funk", "Jungle", "Native American",
    "Cabaret", "New Wave", "Psychadelic", "Rave", "Showtunes", "Trailer", "Lo-Fi", "Tribal",
    "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical", "Rock & Roll", "Hard Rock",
    // The common extension, numbers 80 to 147.
    "Folk", "Folk-Rock", "National Folk", "Swing", "Fast Fusion", "Bebob", "Latin", "Revival",
    "Celtic", "Bluegrass", "Avantgarde", "Gothic Rock", "Progressive Rock", "Psychedelic Rock",
    "Symphonic Rock", "Slow Rock", "Big Band", "Chorus", "Easy Listening", "Acoustic", "Humour",
    "Speech", "Chanson", "Opera", "Chamber Music", "Sonata", "Symphony", "Booty Bass", "Primus",
    "Porn Groove", "Satire", "Slow Jam", "Club", "Tango", "Samba", "Folklore", "Ballad",
    "Power Ballad", "Rhythmic Soul", "Freestyle", "Duet", "Punk Rock", "Drum Solo", "A capella",
    "Euro-House", "Dance Hall", "Goa", "Drum & Bass", "Club-House", "Hardcore", "Terror", "Indie",
    "BritPop", "Negerpunk", "Polsk Punk", "Beat", "Christian Gangsta", "Heavy Metal",
    "Black Metal", "Crossover", "Contemporary C", "Christian Rock", "Merengue", "Salsa",
    "Thrash Metal", "Anime", "JPop", "SynthPop",
};
// clang-format on

namespace {

// Appends at most width characters of text at *out.
unsigned char* put_text(unsigned char* out, const char* text, int width) {
    // The returned position moves by the full width however short the text is, which keeps later
    // fields at their fixed places. Bytes past the text are not written here, so the renderer pads
    // each field first.
    const size_t n = strnlen(text, static_cast<size_t>(width));
    std::memcpy(out, text, n);
    return out + width;
}

}  // namespace

// Cutting each text at its first character is enough to empty it. The enabled flag and the old
// image stay, but clearing built keeps that image from being appended.
void id3_tag_reset(Id3Tag* tag) {
    tag->title[0] = tag->artist[0] = tag->album[0] = tag->year[0] = tag->comment[0] = '\0';
    tag->genre = 0xFF;
    tag->track = 0;
    tag->built = 0;
}

void space_pad(char* text, int width) {
    // "AB" at width 4 becomes "AB" and two spaces, with the terminator at index 4.
    int n = static_cast<int>(std::strlen(text));
    if (n >= width) return;
    while (n < width) text[n++] = ' ';
    text[n] = '\0';
}

// The record's own texts are padded in place, so they keep their trailing spaces afterwards;
// rendering again finds them at full width and gives the same bytes. Title starts at byte 3,
// artist at 33, album at 63, year at 93, comment at 97 and genre at 127.
void id3_tag_render(Id3Tag* tag) {
    unsigned char* out = tag->image;
    std::memcpy(out, "TAG", 3);
    out += 3;
    // Fields are cut to their width before padding so a long text never spills.
    tag->title[30] = tag->artist[30] = tag->album[30] = tag->comment[30] = '\0';
    tag->year[4] = '\0';
    space_pad(tag->title, 30);
    out = put_text(out, tag->title, 30);
    space_pad(tag->artist, 30);
    out = put_text(out, tag->artist, 30);
    space_pad(tag->album, 30);
    out = put_text(out, tag->album, 30);
    space_pad(tag->year, 4);
    out = put_text(out, tag->year, 4);
    space_pad(tag->comment, 30);
    out = put_text(out, tag->comment, 30);
    *out = tag->genre;
    // The comment fills bytes 97 to 126, so a track number costs it the last two characters and
    // leaves 28. The zero at 125 is what marks 126 as a track number instead of text.
    if (tag->track != 0) {
        tag->image[125] = 0;
        tag->image[126] = tag->track;
    }
    tag->built = 1;
}

// Only built is tested, not enabled: whether a tag is wanted is the caller's decision. Mode "rb+"
// keeps the contents and fails on a missing file instead of creating one.
int id3_tag_append(const char* file_name, const Id3Tag* tag) {
    if (!tag->built || file_name == nullptr) return -1;
    FILE* file = std::fopen(file_name, "rb+");
    if (file == nullptr) return -1;
    int result = 0;
    // A failed write is reported: a file without its tag must not pass for a tagged one.
    if (std::fseek(file, 0, SEEK_END) != 0 ||
        std::fwrite(tag->image, 1, ID3_TAG_BYTES, file) != ID3_TAG_BYTES) {
        result = -1;
    }
    // Buffered bytes may reach the disk only here, so a close that fails also counts as a failed
    // append.
    if (std::fclose(file) != 0) result = -1;
    return result;
}

}  // namespace krel
