// GUID text, wide-to-narrow conversion and the interlocked counters.
#include "platform/com.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

std::string narrow(const WCHAR* text) {
    std::string s;
    for (; *text; ++text) s.push_back(static_cast<char>(*text));
    return s;
}

TEST(StringFromGUID2, BracedUpperCaseTextOfRandomGuids) {
    const uint32_t seed = 20261222;
    std::mt19937 rng(seed);
    // The fixed seed gives the same 200 GUIDs on each run, and the failure message names seed and
    // round.
    for (int round = 0; round < 200; ++round) {
        GUID g;
        g.Data1 = rng();
        g.Data2 = static_cast<uint16_t>(rng());
        g.Data3 = static_cast<uint16_t>(rng());
        for (auto& b : g.Data4) b = static_cast<uint8_t>(rng());
        char expected[64];
        std::snprintf(expected, sizeof expected,
                      "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                      g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                      g.Data4[5], g.Data4[6], g.Data4[7]);
        WCHAR text[GUID_TEXT_CHARS];
        // The return value counts the terminator along with the 38 visible characters.
        ASSERT_EQ(StringFromGUID2(g, text, GUID_TEXT_CHARS), GUID_TEXT_CHARS) << "seed " << seed;
        ASSERT_EQ(narrow(text), expected) << "seed " << seed << " round " << round;
    }
}

TEST(StringFromGUID2, RefusesShortBuffersWithoutWriting) {
    WCHAR text[GUID_TEXT_CHARS];
    // A marker that must survive the refused call, where the buffer is one character short.
    text[0] = u'#';
    EXPECT_EQ(StringFromGUID2(IID_IUnknown, text, GUID_TEXT_CHARS - 1), 0);
    EXPECT_EQ(text[0], u'#');
    EXPECT_EQ(StringFromGUID2(IID_IUnknown, nullptr, 100), 0);
    ASSERT_EQ(StringFromGUID2(IID_IClassFactory, text, GUID_TEXT_CHARS), GUID_TEXT_CHARS);
    // Small fields such as Data1 = 1 show that leading zeros are kept.
    EXPECT_EQ(narrow(text), "{00000001-0000-0000-C000-000000000046}");
}

TEST(GuidComparison, EveryByteCounts) {
    GUID a = IID_IClassFactory;
    EXPECT_TRUE(IsEqualGUID(a, IID_IClassFactory));
    for (int i = 0; i < 16; ++i) {
        // A fresh copy each round, so exactly one bit differs; the 16 rounds reach all four fields
        // of the GUID.
        GUID b = a;
        reinterpret_cast<uint8_t*>(&b)[i] ^= 0x01;
        EXPECT_FALSE(IsEqualGUID(a, b)) << "byte " << i;
    }
}

TEST(WideCharToMultiByte, SizesTerminatorsAndDefaults) {
    const WCHAR text[] = u"{AB}";
    char out[16];
    // -1: the terminator is converted and counted.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr), 5);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, out, sizeof out, nullptr, nullptr), 5);
    EXPECT_STREQ(out, "{AB}");
    // An explicit length converts just those characters.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, 2, out, sizeof out, nullptr, nullptr), 2);
    // No terminator is written for an explicit length, so the string is built from two characters
    // and not read as a C string.
    EXPECT_EQ(std::string(out, 2), "{A");
    // Too small: 0, as a failure.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, out, 4, nullptr, nullptr), 0);
    // Characters outside the code page become the default.
    const WCHAR accented[] = u"caf\u00E9";
    BOOL used = FALSE;
    // The accented letter becomes one '?', so the count is four characters plus the terminator.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, accented, -1, out, sizeof out, nullptr, &used), 5);
    EXPECT_STREQ(out, "caf?");
    EXPECT_EQ(used, TRUE);
    // In UTF-8 the same letter takes two bytes: 3 + 2 + 1 = 6.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, accented, -1, out, sizeof out, nullptr, nullptr), 6);
    EXPECT_STREQ(out, "caf\xC3\xA9");
    // This character is a surrogate pair in UTF-16. The two units must be joined into one
    // four-byte sequence, 5 with the terminator; converting them separately would give three bytes
    // each.
    const WCHAR clef[] = u"\U0001D11E";
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, clef, -1, out, sizeof out, nullptr, nullptr), 5);
    EXPECT_STREQ(out, "\xF0\x9D\x84\x9E");
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, nullptr, -1, out, sizeof out, nullptr, nullptr), 0);
}

TEST(Interlocked, ReturnsTheNewValue) {
    std::atomic<LONG> n{0};
    EXPECT_EQ(InterlockedIncrement(&n), 1);
    EXPECT_EQ(InterlockedIncrement(&n), 2);
    EXPECT_EQ(InterlockedDecrement(&n), 1);
    EXPECT_EQ(InterlockedDecrement(&n), 0);
    // The counter is signed and goes below zero without wrapping or stopping.
    EXPECT_EQ(InterlockedDecrement(&n), -1);
}

TEST(ResultCodes, BitPatternsOfTheWin32Wrapper) {
    // The wrapper puts the Win32 code in the low 16 bits under 0x8007: ERROR_BUSY is 170, or 0xAA.
    // The cast allows comparison with an unsigned literal, as a failing HRESULT is negative.
    EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_BUSY)), 0x800700AAu);
    EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)), 0x8007007Au);
    EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)), 0x8007007Eu);
    EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)), 0x8007007Fu);
    // Success is the exception and must stay zero, without the 0x8007 prefix.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SUCCESS), S_OK);
    EXPECT_TRUE(FAILED(E_UNEXPECTED));
    // S_FALSE is non-negative and so counts as success; telling it from S_OK takes a direct
    // comparison.
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
}

}  // namespace
