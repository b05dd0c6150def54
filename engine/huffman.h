// Layer III Huffman tables, bit counting, the region-split search and
// scalefactor compaction.
#pragma once

#include <cstdint>

namespace krel {

struct HuffTable {
    uint32_t linbits;
    uint32_t linmax;
    const uint32_t* codes;
    const uint8_t* lengths;
};

constexpr int MAX_CODED_VALUE = 8206;

}  // namespace krel
