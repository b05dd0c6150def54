// The host's byte order and 16-bit word swaps.
#pragma once

#include <cstdint>

namespace krel {

// 1 on a big-endian host, 2 on a little-endian host, 0 otherwise.
int byte_order_probe();

// Swaps the two bytes of each of count 16-bit words; returns count.
int swap_bytes_16(uint16_t* words, int count);

}  // namespace krel
