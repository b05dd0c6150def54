// Stand-ins for the component-model services the server and the runtime
// call: the basic system types, GUID text, wide-to-narrow conversion and the
// interlocked counters. The identifiers, result codes and base interfaces
// are those of the client header's krelcom/comtypes.h (one definition).
#pragma once

#ifdef _WIN32

// The platform's own types, GUID text and conversions (ole32, kernel32).
#include <atomic>
#include <cstdint>

#include "krelcom/comtypes.h"

constexpr int GUID_TEXT_CHARS = 39;

// The counters are atomics on both platforms; their increment is the same
// locked add the platform's interlocked functions make.
inline LONG InterlockedIncrement(std::atomic<LONG>* target) { return target->fetch_add(1) + 1; }
inline LONG InterlockedDecrement(std::atomic<LONG>* target) { return target->fetch_sub(1) - 1; }

#else  // not _WIN32

#include <atomic>
#include <cstdint>

#include "krelcom/comtypes.h"

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using UINT = uint32_t;
using LONG = int32_t;
using WCHAR = char16_t;  // the component model's text is 16-bit
using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPCWSTR = const WCHAR*;
using LPVOID = void*;
using HANDLE = void*;
using HINSTANCE = void*;
using HMODULE = HINSTANCE;

// System error numbers (the ones a client sees are in comtypes.h).
constexpr LONG ERROR_SUCCESS = 0;
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_PATH_NOT_FOUND = 3;
constexpr LONG ERROR_ACCESS_DENIED = 5;
constexpr LONG ERROR_INVALID_HANDLE = 6;
constexpr LONG ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr LONG ERROR_WRITE_FAULT = 29;
constexpr LONG ERROR_READ_FAULT = 30;
constexpr LONG ERROR_INVALID_PARAMETER = 87;
constexpr LONG ERROR_DISK_FULL = 112;
constexpr LONG ERROR_BAD_PATHNAME = 161;
constexpr LONG ERROR_MORE_DATA = 234;
constexpr LONG ERROR_REGISTRY_CORRUPT = 1015;
constexpr LONG ERROR_KEY_DELETED = 1018;
constexpr LONG ERROR_INTERNAL_ERROR = 1359;

constexpr UINT CP_ACP = 0;  // the "ANSI" code page; here: ASCII, '?' for the rest
constexpr UINT CP_UTF8 = 65001;

// Length of a braced GUID text with its terminator: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
constexpr int GUID_TEXT_CHARS = 39;

// Writes the braced upper-case text of guid into text (capacity in
// characters). Returns the characters written including the terminator, or 0
// when the text does not fit (nothing is written then).
int StringFromGUID2(REFGUID guid, LPOLESTR text, int capacity);

// Converts wide text to narrow. wide_chars -1 = zero-terminated (the
// terminator is converted too). narrow_bytes 0 = return the size needed.
// Returns the bytes written (or needed), 0 on failure (invalid argument or
// the output does not fit). CP_ACP maps characters above 0x7F to
// default_char (or '?') and sets *used_default; CP_UTF8 encodes them.
int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR wide, int wide_chars, LPSTR narrow,
                        int narrow_bytes, LPCSTR default_char, BOOL* used_default);

// Interlocked counters; return the new value.
LONG InterlockedIncrement(std::atomic<LONG>* target);
LONG InterlockedDecrement(std::atomic<LONG>* target);

#endif  // _WIN32
