// Tags: the ID3 version 2.4 tag (UTF-8, rendered with TagLib) in front of the
// stream and the version 1 tag (ISO 8859-1, through the file layer) behind it.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "audioio/audio_input.h"
#include "audioio/text.h"
#include "filelayer/id3tag.h"

namespace krel::cli {

// The command line speaks of inputs in the readers' own names.
using namespace krel::audioio;

struct TagSet {
    std::string title, artist, album, date, track, genre, comment;  // UTF-8
    std::string picture_path;                                       // front cover, JPEG or PNG
    std::vector<unsigned char> picture;                             // its bytes, once loaded
    std::string picture_mime;
    std::set<std::string> from_input;  // the input's tag names the fields came from (TITLE, ...)
    // ID3v2 TXXX frames (description, value), such as the ReplayGain ones.
    std::vector<std::pair<std::string, std::string>> user_texts;
};

// Any of the fields both tag versions hold (TXXX frames are ID3v2's alone).
bool tags_any(const TagSet& tags);

// Fields the options left empty take the input's tags.
void tags_merge(TagSet* tags, const InputTags& from);

// "N" or "N/M" with N and M positive decimal numbers.
bool track_text_ok(const std::string& text);

// The genre's index in the version 1 list: a number 0..255 or a name (any
// case); -1 when the text is neither.
int genre_index(const std::string& text);

// UTF-8 to ISO 8859-1: characters it cannot hold become '?', as do bytes
// that are not UTF-8. At most max_chars characters; *cut says whether more
// were there.
std::string to_latin1(const std::string& utf8, size_t max_chars, bool* cut);

// Fills and enables the version 1 tag. Each field cut to its width
// adds a warning.
void id3v1_fill(const TagSet& tags, krel::Id3Tag* tag, std::vector<std::string>* warnings);

// Reads the picture file and recognises its type. false with *error.
bool load_picture(TagSet* tags, std::string* error);

// The version 2.4 tag as bytes, written in front of the stream.
// size: the bytes the tag must take exactly (its padding filling the rest),
// for a tag written again in place over an earlier one of that size once
// more is known; empty when the frames do not fit. 0: TagLib's own padding.
std::vector<unsigned char> id3v2_render(const TagSet& tags, size_t size = 0);

}  // namespace krel::cli
