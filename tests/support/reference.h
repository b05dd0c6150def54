// The reference listings of the standard's tables, read once for all tests:
// the Huffman codes (huffman.txt), the scalefactor band starts
// (sfb_bands.txt) and the analysis window (analysis_window.txt). They are
// not part of the repository; they sit in the folder KREL_REFERENCE_DIR
// names (at build time ../shared/reference beside the source tree; the
// environment variable of the same name overrides it at run time).
//
// A test that needs them starts with KREL_REQUIRE_REFERENCE(): without the
// folder it is skipped with one message naming it. A listing that is there
// but malformed is an error, not a skip.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace krel::test {

struct ReferenceCode {
    uint32_t code;  // right-aligned, sent most significant bit first
    int length;
};

struct ReferenceListings {
    // Big-value tables 0..31 by (x, y): 16..23 hold table 16's codes, 24..31
    // table 24's; 0, 4 and 14 have none.
    std::map<std::pair<int, int>, ReferenceCode> big[32];
    int linbits[32] = {};
    // Count1 tables A (0) and B (1) by 8v + 4w + 2x + y.
    std::map<int, ReferenceCode> count1[2];
    // Band starts by sample rate: 23 long (0..576), 14 short (0..192).
    std::map<int, std::vector<int>> long_bands, short_bands;
    std::vector<double> analysis_window;  // C[0..511]
};

// The folder the listings are read from.
std::string reference_dir();
// The listings; null when the folder or one of its listings is missing.
// Throws std::runtime_error, naming file and line, for a malformed listing.
const ReferenceListings* reference_listings();
// What a test without the listings says.
std::string reference_missing_message();

}  // namespace krel::test

#define KREL_REQUIRE_REFERENCE()                                       \
    do {                                                               \
        if (::krel::test::reference_listings() == nullptr)             \
            GTEST_SKIP() << ::krel::test::reference_missing_message(); \
    } while (0)
