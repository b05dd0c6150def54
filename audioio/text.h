// Text from files and from the command line: UTF-8 checked strictly, and
// bytes quoted printably for messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace krel::audioio {

// The UTF-8 sequence at text[i]: its length, with its code point in *cp, or
// 0 when the bytes there are no valid sequence (an overlong form, a
// surrogate, a value past U+10FFFF, a cut sequence).
size_t utf8_next(const std::string& text, size_t i, uint32_t* cp);

// True when text is UTF-8 without a NUL.
bool utf8_valid(const std::string& text);

// text with each bad sequence and each NUL replaced by U+FFFD; *replaced
// counts them.
std::string utf8_repaired(const std::string& text, size_t* replaced);

// Bytes a file supplied, quoted printably: ASCII as it is, every other byte
// (and the backslash) as \xHH, so that no message stops at a NUL or sends a
// terminal control. utf8_text: bytes from 0x80 up stay (text already known
// to be UTF-8).
std::string printable(const std::string& bytes, bool utf8_text = false);

}  // namespace krel::audioio
