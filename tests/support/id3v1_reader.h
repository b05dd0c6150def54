// A reader of the ID3 version 1 tag (with the track-number variant) at the
// end of a file: the fields as stored, trailing spaces and zeros removed.
#pragma once

#include <cstring>
#include <string>
#include <vector>

namespace krel::test {

struct Id3v1Fields {
    std::string title, artist, album, year, comment;  // ISO 8859-1 bytes
    int track = 0;                                    // 0: none
    int genre = 255;
};

inline std::string id3v1_text(const unsigned char* p, size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    const size_t zero = s.find('\0');
    return zero == std::string::npos ? s : s.substr(0, zero);
}

// false when the file does not end in a tag.
inline bool read_id3v1(const std::vector<unsigned char>& file, Id3v1Fields* f) {
    if (file.size() < 128) return false;
    const unsigned char* t = file.data() + file.size() - 128;
    if (std::memcmp(t, "TAG", 3) != 0) return false;
    f->title = id3v1_text(t + 3, 30);
    f->artist = id3v1_text(t + 33, 30);
    f->album = id3v1_text(t + 63, 30);
    f->year = id3v1_text(t + 93, 4);
    const bool has_track = t[125] == 0 && t[126] != 0;
    f->comment = id3v1_text(t + 97, has_track ? 28 : 30);
    f->track = has_track ? t[126] : 0;
    f->genre = t[127];
    return true;
}

}  // namespace krel::test
