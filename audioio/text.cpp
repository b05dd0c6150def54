/*
 * Decodes UTF-8 one sequence at a time and builds checking, repair and message quoting for byte
 * strings. The validity check and the repair both walk the text with the same decoder, advancing
 * by the length it returns, and both treat NUL as bad although the decoder accepts it. Quoting
 * works byte by byte without decoding, so it relies on the caller to say whether high bytes are
 * valid text.
 */
#include "audioio/text.h"

#include <cstdio>

namespace krel::audioio {

size_t utf8_next(const std::string& text, size_t i, uint32_t* cp) {
    const size_t n = text.size();
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    // The lead byte gives the length and the least value a sequence of that
    // length may encode: anything smaller is an overlong form.
    const size_t len = c >= 0xC2 && c <= 0xDF   ? 2
                       : (c >> 4) == 0xE        ? 3
                       : c >= 0xF0 && c <= 0xF4 ? 4
                                                : 0;
    if (len == 0 || i + len > n) return 0;
    static const uint32_t LEAST[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Strips the length marker from the lead byte: the mask is 0x1F, 0x0F or 0x07 for 2, 3 or 4
    // bytes. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
    uint32_t v = c & (0x7Fu >> len);
    for (size_t k = 1; k < len; ++k) {
        const unsigned char cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        v = (v << 6) | (cc & 0x3Fu);
    }
    if (v < LEAST[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return len;
}

bool utf8_valid(const std::string& text) {
    uint32_t cp;
    for (size_t i = 0; i < text.size();) {
        const size_t len = utf8_next(text, i, &cp);
        // len is tested first because a failed decode leaves cp unset.
        if (len == 0 || cp == 0) return false;
        i += len;
    }
    return true;
}

std::string utf8_repaired(const std::string& text, size_t* replaced) {
    static const char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD
    std::string out;
    *replaced = 0;
    uint32_t cp;
    for (size_t i = 0; i < text.size();) {
        const size_t len = utf8_next(text, i, &cp);
        if (len > 0 && cp != 0) {
            out.append(text, i, len);
            i += len;
            continue;
        }
        // One bad sequence: its lead byte and the continuation bytes after it.
        ++*replaced;
        out += REPLACEMENT;
        ++i;
        // Only after a failed decode are continuation bytes skipped, so E2 82 41 gives one
        // replacement and then A. A NUL decodes with len 1, and a stray continuation byte after it
        // is counted separately.
        while (len == 0 && i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            ++i;
    }
    return out;
}

std::string printable(const std::string& bytes, bool utf8_text) {
    std::string out;
    for (const char ch : bytes) {
        const unsigned char b = static_cast<unsigned char>(ch);
        if ((b >= 0x20 && b < 0x7F && b != '\\') || (utf8_text && b >= 0x80)) {
            out.push_back(ch);
        } else {
            // Holds the backslash, x, two hex digits and the terminating NUL.
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02X", b);
            out += esc;
        }
    }
    return out;
}

}  // namespace krel::audioio
