/*
 * Turns one TagSet into two ID3 tags: fixed-width Latin-1 fields for version 1 and TagLib frames
 * rendered to bytes for version 2.4. tags_merge fills gaps from the input and records their names
 * in from_input, which id3v1_fill reads to name the source of a shortened field. load_picture has
 * to run before id3v2_render for a cover to appear, because the frames are built from the loaded
 * bytes and not from the path. Both tags resolve the genre through genre_index, so a number and a
 * name are understood alike.
 */
#include "cli/tags.h"

#include <strings.h>
#include <sys/stat.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/textidentificationframe.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace krel::cli {

// The picture counts by its path, so the answer is the same before and after load_picture.
bool tags_any(const TagSet& t) {
    return !t.title.empty() || !t.artist.empty() || !t.album.empty() || !t.date.empty() ||
           !t.track.empty() || !t.genre.empty() || !t.comment.empty() || !t.picture_path.empty();
}

void tags_merge(TagSet* t, const InputTags& from) {
    const struct {
        std::string* field;
        const std::string* value;
        const char* name;
    } fields[] = {{&t->title, &from.title, "TITLE"},       {&t->artist, &from.artist, "ARTIST"},
                  {&t->album, &from.album, "ALBUM"},       {&t->date, &from.date, "DATE"},
                  {&t->track, &from.track, "TRACKNUMBER"}, {&t->genre, &from.genre, "GENRE"},
                  {&t->comment, &from.comment, "COMMENT"}};
    for (const auto& f : fields) {
        // An option's value wins over the input's; an empty input value is not recorded as a
        // source.
        if (f.field->empty() && !f.value->empty()) {
            *f.field = *f.value;
            t->from_input.insert(f.name);
        }
    }
    // A container's track text need not be ours to check.
    if (!t->track.empty() && !track_text_ok(t->track)) t->track.clear();
}

namespace {

// Nine digits at most keep the value within a 32-bit long, so the atol calls on accepted text
// cannot overflow. Zero passes here; callers that need a positive number test for it themselves.
bool all_digits(const std::string& s) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

bool track_text_ok(const std::string& text) {
    const size_t slash = text.find('/');
    if (slash == std::string::npos) return all_digits(text) && std::atol(text.c_str()) > 0;
    // Splitting at the first slash leaves any further one in m, where all_digits rejects it:
    // "3/12" passes, while "3/", "/12" and "3/12/1" fail.
    const std::string n = text.substr(0, slash), m = text.substr(slash + 1);
    return all_digits(n) && all_digits(m) && std::atol(n.c_str()) > 0 && std::atol(m.c_str()) > 0;
}

int genre_index(const std::string& text) {
    if (all_digits(text)) {
        const long v = std::atol(text.c_str());
        // A number up to 255 is returned even when it lies past the end of the name list, so
        // callers must check the range before indexing ID3_GENRE_NAMES.
        return v <= 255 ? static_cast<int>(v) : -1;
    }
    for (int g = 0; g < krel::ID3_GENRE_COUNT; ++g) {
        if (strcasecmp(text.c_str(), krel::ID3_GENRE_NAMES[g]) == 0) return g;
    }
    return -1;
}

std::string to_latin1(const std::string& utf8, size_t max_chars, bool* cut) {
    std::string out;
    *cut = false;
    size_t i = 0;
    while (i < utf8.size()) {
        // Tested only while input remains, so a text of exactly max_chars characters is not
        // reported as cut.
        if (out.size() == max_chars) {
            *cut = true;
            break;
        }
        uint32_t cp = 0;
        const size_t len = utf8_next(utf8, i, &cp);
        if (len == 0) {
            out.push_back('?');  // not UTF-8: one byte, one character
            // The index must move on by hand here, since a length of 0 would keep the loop on the
            // same byte forever.
            ++i;
            continue;
        }
        // U+00E9 becomes the single byte 0xE9, while U+20AC becomes '?'. A NUL character is
        // replaced too, as it would end the zero-terminated field early.
        out.push_back(cp <= 0xFF && cp != 0 ? static_cast<char>(cp) : '?');
        i += len;
    }
    return out;
}

namespace {

// The field's name in a warning: the option, or the input's tag it came from.
std::string source_name(const TagSet& t, const char* option, const char* input_name) {
    return t.from_input.count(input_name) ? std::string("the FLAC comment ") + input_name
                                          : std::string(option);
}

// dest needs room for width + 1 bytes: to_latin1 returns at most width characters and the
// terminator follows them.
void put_field(char* dest, const std::string& text, size_t width, const std::string& source,
               std::vector<std::string>* warnings) {
    bool cut = false;
    const std::string latin1 = to_latin1(text, width, &cut);
    if (cut) {
        warnings->push_back(source + " cut to " + std::to_string(width) +
                            " characters in the ID3v1 tag");
    }
    std::memcpy(dest, latin1.data(), latin1.size());
    dest[latin1.size()] = '\0';
}

}  // namespace

void id3v1_fill(const TagSet& t, krel::Id3Tag* tag, std::vector<std::string>* warnings) {
    krel::id3_tag_reset(tag);
    int track = 0;
    if (!t.track.empty()) {
        const long n = std::atol(t.track.c_str());  // N of N/M
        // Track 0 stands for none: "7/12" gives 7, while 300 gives 0 with a warning, and the
        // comment then keeps its full 30 characters.
        track = n >= 1 && n <= 255 ? static_cast<int>(n) : 0;
        if (track == 0) warnings->push_back("the ID3v1 tag cannot hold track " + t.track);
    }
    put_field(tag->title, t.title, 30, source_name(t, "--title", "TITLE"), warnings);
    put_field(tag->artist, t.artist, 30, source_name(t, "--artist", "ARTIST"), warnings);
    put_field(tag->album, t.album, 30, source_name(t, "--album", "ALBUM"), warnings);
    bool cut = false;
    // The cut flag is ignored on purpose: "2021-05-03" shortened to "2021" is the expected result
    // and deserves no warning.
    const std::string year = to_latin1(t.date, 4, &cut);  // the year of a full date
    std::memcpy(tag->year, year.data(), year.size());
    tag->year[year.size()] = '\0';
    // The track number takes the comment's last two bytes.
    put_field(tag->comment, t.comment, track != 0 ? 28 : 30, source_name(t, "--comment", "COMMENT"),
              warnings);
    // 0xFF marks a tag without a genre, both for an empty text and for one that genre_index does
    // not know.
    int genre = 0xFF;
    if (!t.genre.empty()) {
        genre = genre_index(t.genre);
        if (genre < 0) {
            warnings->push_back("genre '" + printable(t.genre, true) +
                                "' has no ID3v1 number: the version 1 tag names none");
            genre = 0xFF;
        }
    }
    tag->genre = static_cast<unsigned char>(genre);
    tag->track = static_cast<unsigned char>(track);
    tag->enabled = 1;
}

// An empty path is a success with nothing loaded. picture and picture_mime are changed only after
// every check has passed, so a failure leaves them as they were.
bool load_picture(TagSet* t, std::string* error) {
    if (t->picture_path.empty()) return true;
    std::FILE* f = std::fopen(t->picture_path.c_str(), "rb");
    if (f == nullptr) {
        *error = t->picture_path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    // On systems such as Linux, fopen can open a directory for reading, so it is told apart here
    // to give a clear message before any read.
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(f);
        *error = t->picture_path + ": is a directory";
        return false;
    }
    std::vector<unsigned char> bytes;
    unsigned char buf[65536];
    size_t n;
    constexpr size_t PICTURE_MAX = 16u << 20;  // the tag's frames stay far below 256 MB
    // Reading stops once the limit is passed, so a huge file costs at most one buffer beyond 16
    // MiB in memory. A file of exactly 16 MiB is still accepted.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && bytes.size() <= PICTURE_MAX) {
        bytes.insert(bytes.end(), buf, buf + n);
    }
    const bool failed = std::ferror(f) != 0;
    // Saved before fclose, which may change errno.
    const int err = errno;
    std::fclose(f);
    if (failed) {
        *error = t->picture_path + ": " + std::strerror(err);
        return false;
    }
    if (bytes.size() > PICTURE_MAX) {
        *error = t->picture_path + ": larger than 16 MiB";
        return false;
    }
    // The type is taken from the leading bytes, so the file's extension plays no part.
    static const unsigned char JPEG[3] = {0xFF, 0xD8, 0xFF};
    static const unsigned char PNG[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (bytes.size() >= 3 && std::memcmp(bytes.data(), JPEG, 3) == 0) {
        t->picture_mime = "image/jpeg";
    } else if (bytes.size() >= 8 && std::memcmp(bytes.data(), PNG, 8) == 0) {
        t->picture_mime = "image/png";
    } else {
        *error = t->picture_path + ": not a JPEG or PNG picture";
        return false;
    }
    t->picture = std::move(bytes);
    return true;
}

namespace {

TagLib::String utf8(const std::string& s) { return TagLib::String(s, TagLib::String::UTF8); }

void add_text(TagLib::ID3v2::Tag* tag, const char* id, const std::string& value) {
    // An empty field produces no frame at all, rather than a frame with empty text.
    if (value.empty()) return;
    // Owned here until the tag takes it: memory running out in between
    // frees it (the tag's own failure would at worst leak it).
    auto frame = std::make_unique<TagLib::ID3v2::TextIdentificationFrame>(id, TagLib::String::UTF8);
    frame->setText(utf8(value));
    tag->addFrame(frame.release());
}

void fill_v2(const TagSet& t, TagLib::ID3v2::Tag* tag) {
    add_text(tag, "TIT2", t.title);
    add_text(tag, "TPE1", t.artist);
    add_text(tag, "TALB", t.album);
    add_text(tag, "TDRC", t.date);
    add_text(tag, "TRCK", t.track);
    std::string genre = t.genre;
    const int g = genre.empty() ? -1 : genre_index(genre);
    // A number or a name in another case becomes the list's own spelling. A number past the list,
    // or a genre it lacks, is written as given.
    if (g >= 0 && g < krel::ID3_GENRE_COUNT) genre = krel::ID3_GENRE_NAMES[g];
    add_text(tag, "TCON", genre);
    if (!t.comment.empty()) {
        auto frame = std::make_unique<TagLib::ID3v2::CommentsFrame>(TagLib::String::UTF8);
        frame->setLanguage("eng");
        frame->setText(utf8(t.comment));
        tag->addFrame(frame.release());
    }
    for (const auto& [description, value] : t.user_texts) {
        auto frame =
            std::make_unique<TagLib::ID3v2::UserTextIdentificationFrame>(TagLib::String::UTF8);
        frame->setDescription(utf8(description));
        frame->setText(utf8(value));
        tag->addFrame(frame.release());
    }
    if (!t.picture.empty()) {
        auto frame = std::make_unique<TagLib::ID3v2::AttachedPictureFrame>();
        frame->setTextEncoding(TagLib::String::UTF8);
        frame->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
        frame->setMimeType(t.picture_mime);
        frame->setPicture(TagLib::ByteVector(reinterpret_cast<const char*>(t.picture.data()),
                                             static_cast<unsigned>(t.picture.size())));
        tag->addFrame(frame.release());
    }
}

}  // namespace

std::vector<unsigned char> id3v2_render(const TagSet& t, size_t size) {
    constexpr size_t HEADER_BYTES = 10;
    TagLib::ID3v2::Tag tag;
    fill_v2(t, &tag);
    // Asked for a size, TagLib pads up to it when it can; zeros appended
    // to the padding and the header's size field do the rest.
    if (size > HEADER_BYTES) tag.header()->setTagSize(static_cast<unsigned>(size - HEADER_BYTES));
    const TagLib::ByteVector bytes = tag.render(TagLib::ID3v2::v4);
    std::vector<unsigned char> out(bytes.begin(), bytes.end());
    if (size == 0) return out;
    // Frames that need more than size cannot be shortened, so the result is empty. Together the
    // two tests also reject a size below ten, which keeps the subtraction below from wrapping.
    if (out.size() > size || out.size() < HEADER_BYTES) return {};
    out.resize(size, 0);
    const size_t body = size - HEADER_BYTES;  // syncsafe: seven bits a byte
    if (body >= (size_t{1} << 28)) return {};
    // Bytes 6 to 9 hold the size, highest part first. A size of 4106 gives a body of 4096, stored
    // as 0, 0, 0x20, 0, because 0x20 * 128 is 4096.
    for (int k = 0; k < 4; ++k) out[6 + static_cast<size_t>(k)] = (body >> (7 * (3 - k))) & 0x7F;
    return out;
}

}  // namespace krel::cli
