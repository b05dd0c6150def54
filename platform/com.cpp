/*
 * Formats GUIDs as text, converts UTF-16 to ASCII or UTF-8 and steps atomic counters. The
 * conversion decodes one character at a time, has encode_char put its bytes in a small local
 * buffer, and copies them out only if all of them fit. Measuring and writing share that loop, so
 * both arrive at the same size.
 */
#include "platform/com.h"

namespace {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

}  // namespace

int StringFromGUID2(REFGUID guid, LPOLESTR text, int capacity) {
    if (text == nullptr || capacity < GUID_TEXT_CHARS) return 0;
    int pos = 0;
    auto put_hex = [&](uint32_t value, int digits) {
        // Starts at the top digit so leading zeros are kept: 0x42E7 with 4 digits shifts by 12, 8,
        // 4 and 0, giving 42E7.
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
            text[pos++] = static_cast<WCHAR>(HEX_DIGITS[(value >> shift) & 0xF]);
    };
    text[pos++] = u'{';
    put_hex(guid.Data1, 8);
    text[pos++] = u'-';
    put_hex(guid.Data2, 4);
    text[pos++] = u'-';
    put_hex(guid.Data3, 4);
    text[pos++] = u'-';
    // The first two bytes of Data4 form the fourth group, the other six the last.
    put_hex(guid.Data4[0], 2);
    put_hex(guid.Data4[1], 2);
    text[pos++] = u'-';
    for (int i = 2; i < 8; ++i) put_hex(guid.Data4[i], 2);
    text[pos++] = u'}';
    text[pos++] = 0;
    return pos;
}

namespace {

// Bytes one character takes in the code page; code points from surrogate
// pairs are combined for UTF-8.
int encode_char(UINT code_page, uint32_t cp, char* dst, char default_char, bool* defaulted) {
    // ASCII is the same byte in both code pages, so it is settled before they part.
    if (cp < 0x80) {
        if (dst) dst[0] = static_cast<char>(cp);
        return 1;
    }
    if (code_page != CP_UTF8) {
        if (dst) dst[0] = default_char;
        *defaulted = true;
        return 1;
    }
    char tmp[4];
    int n;
    if (cp < 0x800) {
        tmp[0] = static_cast<char>(0xC0 | (cp >> 6));
        tmp[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        // For example U+20AC becomes E2 82 AC.
        tmp[0] = static_cast<char>(0xE0 | (cp >> 12));
        tmp[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        tmp[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        tmp[0] = static_cast<char>(0xF0 | (cp >> 18));
        tmp[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        tmp[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        tmp[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    if (dst)
        for (int i = 0; i < n; ++i) dst[i] = tmp[i];
    return n;
}

}  // namespace

int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR wide, int wide_chars, LPSTR narrow,
                        int narrow_bytes, LPCSTR default_char, BOOL* used_default) {
    (void)flags;
    if (wide == nullptr || wide_chars == 0 || wide_chars < -1 || narrow_bytes < 0) return 0;
    if (narrow_bytes > 0 && narrow == nullptr) return 0;
    if (code_page != CP_ACP && code_page != CP_UTF8) return 0;
    int length = wide_chars;
    if (length == -1) {
        length = 0;
        while (wide[length] != 0) ++length;
        ++length;  // the terminator is part of the conversion
    }
    // Only the first byte of default_char is used, so each replaced character takes one byte.
    const char fallback = (default_char != nullptr) ? default_char[0] : '?';
    bool defaulted = false;
    int written = 0;
    for (int i = 0; i < length; ++i) {
        uint32_t cp = wide[i];
        // The bound on i + 1 keeps a high surrogate at the end from reading past the input. D83D
        // DE00 combines to U+1F600.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < length && wide[i + 1] >= 0xDC00 &&
            wide[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(wide[i + 1]) - 0xDC00);
            // Skips the low half, so a pair yields one character, or one default under CP_ACP.
            ++i;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;  // a lone surrogate
        }
        char buf[4];
        const int n = encode_char(code_page, cp, buf, fallback, &defaulted);
        if (narrow_bytes > 0) {
            // Earlier characters are already in narrow and used_default is not set, so after a 0
            // the caller can rely on neither.
            if (written + n > narrow_bytes) return 0;  // does not fit
            for (int k = 0; k < n; ++k) narrow[written + k] = buf[k];
        }
        written += n;
    }
    if (used_default != nullptr) *used_default = defaulted ? TRUE : FALSE;
    return written;
}

// fetch_add returns the old value, so the result is this call's own step even if another thread
// changes the counter meanwhile.
LONG InterlockedIncrement(std::atomic<LONG>* target) { return target->fetch_add(1) + 1; }

LONG InterlockedDecrement(std::atomic<LONG>* target) { return target->fetch_sub(1) - 1; }
